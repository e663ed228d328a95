#pragma once
// Ladder pricing and the loss budget: the step of the all-or-nothing submission that turns the
// grouped AI2 ladder into prepared sides ready to send — final prices on the tick grid at a safe
// distance from the quote, one common stop per side, martingale volumes, the hybrid total stop, a
// worst-case loss that fits the budget — and the values of each side plan.
//
// Levels are only ever removed from the remote end and volumes only scaled down; the budget is never
// raised. A side without a broker stop (remote stop switched off) is still measured at the common
// stop the rules would place, so the budget holds for every ladder. Every refusal throws
// LadderRuleError with the user's text; feedback rows go to `record_feedback` as they arise, so rows
// written before a refusal survive it. Pure apart from the log lines and the two callbacks.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/martingale/controller_ladder_budget.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/runtime/config.h"

namespace brightloom::martingale {

// One side ready to send.
struct PreparedLadderSide {
  std::string side;
  std::vector<double> prices;      // nearest first
  double stop = 0.0;               // the common stop the orders carry; 0 = none
  double budget_stop = 0.0;        // where the budget measures the side (= stop unless the stop is off)
  std::vector<PendingLevel> levels;
  double tick_value = 0.0;
  double start_volume = 0.0;       // before any budget scaling
  std::int64_t minimum_levels = 1;
  std::vector<std::string> reasons;
  std::vector<Json> orders;        // the AI2 orders kept, `entry_price` = the final price
  Json side_plan = Json::object(); // the MartingaleSidePlan values of this side
};

struct LadderPricingInput {
  std::string symbol;
  GroupedLadder grouped;             // after the forward-risk trim
  double bid = 0.0;
  double ask = 0.0;
  double tick_size = 0.0;
  double minimum_distance = 0.0;     // broker minimum distance of the market
  LadderSpacingPolicy policy;
  double volume_min = 0.01;
  double volume_step = 0.01;
  double volume_max = 100.0;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
  std::int64_t broker_expiry_at = 0;
  std::int64_t pending_expiry_minutes = 0;
  std::string expected_path;
  double start_volume = 0.0;         // effective start volume
  BySide<double> size_factors{1.0, 1.0};
  BySide<std::int64_t> minimum_levels{1, 1};
  Json plan = Json::object();        // the AI2 plan
  SymbolRules rules;
  double risk_limit = 0.0;
  std::string currency;
  bool hybrid_runtime = false;
  // The market of the final quote, for the hybrid structural stop; none skips that tightening.
  const BrokerMarketSnapshot* market = nullptr;
  // Builds a side's continuation queue (side, expiry, base volume, rules); none gives [].
  std::function<Json(const std::string& side, std::int64_t broker_expiry_at, double base_volume,
                     const SymbolRules& rules)>
      continuation_orders;
  // Receives each feedback row (without `time`) when it arises.
  std::function<void(const Json& row)> record_feedback;
  LoggerPtr logger;  // application_logger() when empty
};

struct LadderPreparation {
  std::vector<PreparedLadderSide> sides;  // LONG before SHORT; skipped sides absent
  Json requested_levels_by_side = Json::object();
  Json submitted_levels_by_side = Json::object();
  Json risk_trimmed_levels_by_side = Json::object();
  std::int64_t risk_trimmed_total = 0;
  std::int64_t sides_with_levels = 0;  // n of the budget split
  bool hybrid_total_stop_enabled = false;
  double hybrid_total_stop_requested = 0.0;
  double hybrid_total_stop_effective = 0.0;
  double total_worst_case_loss = 0.0;  // of the prepared sides, after trims and scaling
};

// A prepared side's worst-case loss as the budget counts it: 0 without levels or a measuring stop;
// with the total stop, level one alone; otherwise every level at the stop.
double prepared_side_risk(const PreparedLadderSide& side, double tick_size, const TotalStopSettings& total_stop);

// Prices, stops, volumes, budget trims and side plans of one submission. Settings read:
// martingale_ai_volume_multiplier, martingale_ai_remote_stop_buffer, martingale_ai_stop_enabled,
// the profit targets and, in the hybrid runtime, the hybrid total stop.
LadderPreparation prepare_ladder_sides(const LadderPricingInput& input, const Config& config);

}  // namespace brightloom::martingale
