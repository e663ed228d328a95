#pragma once
// The small rules that the ladder submission, the side refill and the hybrid executor share: per-side
// level caps, minimums and size factors of a hybrid request, the basket profit target, the hybrid
// basket total stop, the loss a pending side reserves, the plan's loss budget, and the execution
// feedback rows that tell AI2 why levels were trimmed or a plan was refused.
//
// Feedback rows never carry raw bridge, broker or provider text: a final failure is reduced to a
// fixed code and a fixed Chinese message. Everything here is a pure function of its arguments
// (settings are read through the given Config, which copies under its own lock); the controller
// keeps the feedback list in its run state and changes it only under its lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom::martingale {

inline constexpr std::size_t MAX_EXECUTION_FEEDBACK_ROWS = 8;

// A value per ladder side.
template <typename T>
struct BySide {
  T long_side{};
  T short_side{};
  T& operator[](std::string_view side) { return side == "SHORT" ? short_side : long_side; }
  const T& operator[](std::string_view side) const { return side == "SHORT" ? short_side : long_side; }
};

// ---- Execution feedback ------------------------------------------------------------------------

// The compact form of one feedback row (what reaches AI2 and what the run state keeps after a
// reload): time (whole seconds, 0 when missing), code (48 characters, "execution_feedback" when
// missing), side (8), requested_levels and kept_levels (whole, at least 0), hard_maximum_spacing and
// offending_gap as stored (null when missing), message (220). Non-objects give null.
Json compact_execution_feedback(const Json& row);

// Appends a copy of `feedback` with `time` = now to `rows` (replaced by an empty list when it is not
// one) and keeps the newest 8. Anything but an object is ignored.
void record_execution_feedback(Json& rows, const Json& feedback, double now);

// The newest `limit` rows (clamped to 1..3; 3 when unreadable) in compact form, oldest first.
Json recent_execution_feedback(const Json& rows, const Json& limit = 3);

// A classifier rule for final submission failures.
struct SubmissionFailureRule {
  std::vector<std::string_view> needles;
  bool lower_cased = false;  // tested against the lower-cased error text
  std::string_view code;
  std::string_view message;
};
// The rules in the order they are tested; the first match wins, no match gives
// SUBMISSION_FAILURE_FALLBACK.
const std::vector<SubmissionFailureRule>& submission_failure_rules();
inline constexpr std::string_view SUBMISSION_FAILURE_FALLBACK_CODE = "plan_validation_rejected";
inline constexpr std::string_view SUBMISSION_FAILURE_FALLBACK_MESSAGE =
    "执行层未接受本轮计划；下一轮必须基于最新账户、报价和结构重新生成受保护计划";

// ---- Hybrid limits -----------------------------------------------------------------------------

struct HybridSideLimits {
  BySide<std::int64_t> minimum_levels;
  BySide<double> size_factors;
};

struct ProfitTargetChoice {
  double target = 0.0;
  std::string source;
  Json policy = Json::object();
};

struct TotalStopSettings {
  bool enabled = false;
  double amount = 0.0;
};

struct RiskLimit {
  double limit = 0.0;
  std::string source;
};

namespace detail {

// Minimum levels (the request's `_hybrid_minimum_levels_by_side`, else the smallest acceptable ladder
// of `maximum`, within 1..maximum) and size factors (`_hybrid_side_size_factors`, else 1, within
// 0.05..1) per side.
HybridSideLimits _hybrid_side_limits(const Json& request, std::int64_t maximum_levels_per_side);

// A copy of the request whose `pending_orders` keep per side at most the cap of
// `_hybrid_side_level_caps` of quote-nearest levels; unchanged without caps or orders.
Json _apply_hybrid_side_level_caps(const Json& request, std::int64_t maximum_levels_per_side);

// The side's basket profit target: in the hybrid runtime always the hybrid setting, otherwise the
// given default within 0.01..1000000.
ProfitTargetChoice _hybrid_profit_target_for_side(const Json& request, std::string_view side,
                                                  const Json& default_target, const Config& config,
                                                  bool hybrid_runtime);

// The hybrid basket total stop from the settings; never in force outside the hybrid runtime.
TotalStopSettings _hybrid_total_stop_settings(const Config& config, bool hybrid_runtime);

// What a pending side reserves of the budget: with the total stop, the loss of level one at its
// stop (later levels are contingent), otherwise the loss of every level.
double _pending_side_risk(const std::vector<PendingLevel>& levels, double tick_size, double loss_per_tick,
                          bool total_stop_enabled = false, double total_stop_amount = 0.0);

// The submission's worst-case loss budget and where it came from.
RiskLimit _pending_plan_risk_limit(const Json& request, const AccountState& account, const Config& config,
                                   bool hybrid_runtime);

// The fixed feedback record {code, side (8 characters), message} of a final submission failure.
Json _submission_failure_feedback(std::string_view error, std::string_view side = {});

}  // namespace detail
}  // namespace brightloom::martingale
