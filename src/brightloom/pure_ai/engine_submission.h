#pragma once
// The pure steps of the trader engine's layered submission: the confidence gates it checks every
// plan against, pricing one plan or layer on a quote (snap, move a pending entry away from the
// quote, repair decision-service protection), writing the final prices back into the AI's plan,
// the life of an unfilled order and the result line shown in the window.
//
// Functions of their arguments; any thread may call them. The submission itself runs inside
// PureAIEngine::_analyze (engine.h).

#include <cstdint>
#include <string>

#include "brightloom/base/loose.h"
#include "brightloom/pure_ai/entry_policy.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/runtime/config.h"

namespace brightloom::pure_ai {

// The user's market, pending and STOP gates and minimum reward/risk, no profile discount.
detail::PlanGates submission_gates(const Config& config, bool qorv_trader);

struct LayerQuote {
  const Config& config;
  const Json& context;       // `bid` and `ask` are the quote priced against
  const Json& symbol_rules;
  bool qorv_trader = false;
};
// Snaps the plan's three prices, moves a pending entry away from the quote when `repair_entry`,
// repairs decision-service protection and writes the results into `plan` (a STOP_MARKET trigger
// becomes its entry). True when the entry was moved. Throws what the price steps throw.
bool price_layer(TradePlan& plan, const LayerQuote& quote, bool repair_entry = true);

// `entry_price`, `stop_price`, `take_profit_price` (and a STOP_MARKET `trigger_price`) of `raw_plan`
// as the plan's decimal texts.
void write_plan_prices(Json& raw_plan, const TradePlan& plan);

// The life of an unfilled trader order in minutes: the plan's wish, at most 5 for a direct scalp
// STOP_MARKET or else the profile's maximum, and never above 10.
std::int64_t pending_life_minutes(std::int64_t requested, bool direct_scalp_stop, const Json& profile_max_minutes);

// "做多·限价挂单 入场… 止损… 止盈…；原因：…", with the later-layer settings refusal appended.
std::string entry_result_message(const TradePlan& plan, const std::string& settings_refusal = {});

}  // namespace brightloom::pure_ai
