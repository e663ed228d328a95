#pragma once
// Deterministic rules beside the AI4 review of an open losing position (or martingale side). They
// only narrow risk: a HOLD review whose own probabilities make the stop far likelier than the
// target becomes a market close, adverse M1/M5 pressure is summarised for the review, a confirmed
// adverse breakout of a hybrid basket is classed EXIT / REDUCE / WATCH, and a nearer protective
// stop may be proposed. Nothing here sends orders or widens protection; callers own the position,
// broker legality and terminal confirmation. All functions are pure and safe from any thread.
//
// Probabilities are percentages 0..100; a value of 1 or less is read as a fraction.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::string_view TAIL_RISK_REASON = "deterministic_tail_risk_stop_probability_dominates_target";
inline constexpr std::string_view DELTA_BREAKOUT_INSTRUCTION =
    "高风险时优先撤销扩展层并评估收紧SL、缩短TP或退出；不得扩大原始风险";

// What the caller knows of the position besides the review. Age and profit are read leniently;
// an unreadable or non-finite one makes the rules give nothing.
struct TailRiskContext {
  Json position_age_seconds{};    // seconds since the position (or side) opened
  Json floating_profit{};         // account currency
  std::string pressure_state{};   // short-term pressure, e.g. "SHOCK", "DIRECTIONAL_PRESSURE"
  Json micro_shock{};             // the feature snapshot's micro_shock record
  Json delta_breakout_risk{};     // a DeltaBreakoutRisk record
  Json breakout_exclusion{};      // {accepted, confirmed} of a hybrid martingale side
};

// `TailRiskEscalation` {action "MARKET_CLOSE", reason, stop_hit_probability,
// target_reach_probability (2 decimals), position_age_seconds (1 decimal), protective_urgency,
// cancel_pending_before_exit true} when the position is losing, the review is urgent and an aging
// (>= 600 s, stop >= 55, target <= 45, gap >= 15) or persistent (>= 300 s, stop >= 62,
// target <= 38, gap >= 20) loss holds; otherwise absent. The pressure state, micro-shock and
// Delta record do not change the result.
std::optional<Json> ai4_tail_risk_escalation(const Json& review, const TailRiskContext& context);

// `DeltaBreakoutRisk` of the last five M1 and M5 bars of `market_summary` (a feature snapshot)
// against a position of `side`; goes into the AI4 review context unchanged.
Json ai4_adverse_delta_breakout_risk(std::string_view side, const Json& market_summary);

// `HybridBreakoutResponse` {phase "EXIT" | "REDUCE" | "WATCH", reason, position_age_seconds,
// floating_profit, cancel_pending_before_protection, source, ...} or absent (no accepted breakout
// exclusion against a losing basket and no Delta high risk).
std::optional<Json> hybrid_adverse_breakout_response(const Json& review, const TailRiskContext& context);

// A nearer stop for an open hybrid side, never beyond the live quote (bid for LONG, ask for SHORT)
// and never wider than `legacy_stop`, on the tick grid; 0.0 for no proposal or unreadable inputs.
double hybrid_adverse_protective_stop(std::string_view side, double legacy_stop, const Json& market_summary,
                                      double tick_size, double minimum_distance, double bid, double ask);

}  // namespace brightloom
