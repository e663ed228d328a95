#pragma once
// The deterministic steps of one hybrid analysis cycle that need no engine state: the activity
// record and payloads sent to the AIs, the completion of AI1 from the route, the gate chain an
// AI2 answer passes, the judgement of its one correction, the frequency confidence floor, the
// wording of a waiting answer and the execution guard record.
//
// Pure: they change only the answers they are handed and never throw on malformed AI output.
// The engine runs them on the cycle's thread inside its cycle lock.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/hybrid/hybrid_member_loan.h"
#include "brightloom/runtime/config.h"

namespace brightloom::detail {

// What the gates read besides the answer. `market` is the compact market, `controls` the
// HybridControls record (allow_two_way_martingale, max_pending_per_side, frequency_quality_floor).
struct HybridGateInputs {
  const Json& ai1;
  const Json& classification;  // carries the current route under `strategy_route`
  const Json& market;
  const Json& news;
  const Json& controls;
  const Config& settings;
};

// The activity record as sent to the AIs: whole non-negative counts, a copy of the trader
// position, `has_activity` and its `source`.
Json _active_hybrid_activity(const Json& activity);

// {balance, equity, positions, orders} of the analysis account; equity falls back to the balance.
Json _account_exposure(double balance, double equity, std::int64_t positions, std::int64_t orders);

// The AI2 request is the payload with AI1, the route and the planning constraints lent in.
void _lend_ai2_members(MemberLoan& sent, Json& ai1, Json& route, Json constraints);
// Its planning_constraints member.
Json _ai2_planning_constraints(const Json& payload, const Json& route, const Json& controls);
// The correction request is the payload with AI1, the route, the conflict and the fixed
// instruction lent in.
void _lend_correction_members(MemberLoan& sent, Json& ai1, Json& route, std::string_view conflict);
inline constexpr std::string_view kCorrectionInstruction =
    "只在allowed_strategies内修正，并优先按strategy_route.preferred_execution生成具体计划；本轮明确偏离优势首选时，"
    "必须依首选策略重算一次，不得重复提交另一种策略。交易员计划必须先满足结构化STOP/LIMIT/候选区条件和trader_plan_"
    "requirements的盈亏比，再交给执行层；无法满足时返回WAIT，不得改写硬风控";

// Normalises AI1's regime (EXTREME_RISK when the classifier says so), stores the route under
// `strategy_route` and fills its absent risk, probability, preference and level keys from the
// route. Throws when the route lacks one of them.
void _complete_ai1(Json& ai1, const Json& classification, const Json& route);

// AI1's one-way risk in percent (`one_way_risk`, else `trend_probability`, else 0).
double _ai1_one_way_risk(const Json& ai1);
// Whether AI1 reports a trend, extreme risk or a one-way risk of at least 65.
bool _ai1_directional_risk(const Json& ai1);

// Puts `prefix`, "；" and the answer's reason into `reason`; `drop_separators` also drops a "；"
// left at either end.
void _prefix_reason(Json& answer, std::string_view prefix, bool drop_separators = false);

// The gate chain from the market-entry evidence to the two-way setting, on `answer` with the
// working `execution`; returns the working execution afterwards.
std::string _apply_hybrid_plan_gates(Json& answer, std::string execution, const HybridGateInputs& in);
// The first route conflict of a first answer ("" when none).
std::string _hybrid_route_conflict(const Json& answer, std::string_view execution, const HybridGateInputs& in);
// The route tests a correction must pass before it replaces the first answer ("" when none).
std::string _hybrid_correction_conflict(const Json& correction, std::string_view execution,
                                        const HybridGateInputs& in);

// Settles the one correction of a conflicting first answer. `correction` is the second answer
// (anything that is not an object is an invalid one), nullopt when no call was made because the
// cycle was no longer current. Replaces `answer` when the correction is accepted; returns the
// working execution.
std::string _settle_hybrid_correction(Json& answer, std::string_view conflict, const std::optional<Json>& correction,
                                      const HybridGateInputs& in);

// Whether an answer is a protected candidate of the decision service or the local catalogue.
bool _is_protected_local_candidate(const Json& answer);
// The frequency confidence floor; returns the working execution afterwards.
std::string _apply_frequency_floor(Json& answer, std::string execution, const Json& controls);
// A WAIT without a reason gets the route's own (at most three of its reasons).
void _explain_blank_wait(Json& answer, std::string_view execution, const Json& route);

// The deterministic execution guard ("ai3") of the final answer. `generated_at` is ISO-8601 UTC.
Json _hybrid_execution_guard(const Json& answer, std::string_view execution, bool executable,
                             const Json& classification, double equity, std::string_view generated_at);

}  // namespace brightloom::detail
