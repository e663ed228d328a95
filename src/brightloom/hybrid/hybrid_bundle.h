#pragma once
// The hybrid plan bundle and its serial hand-off to the two MT5 executors.
//
// A settled AI2 answer becomes a bundle: at most one primary plan (a ladder or a trader plan) and
// at most four add-on trader plans, each add-on judged on its own. The hand-off gives each plan a
// share of the approved size, reads the account afresh before every plan, copies the hybrid
// settings onto the executor's own settings copy and sends the plan as a `HybridTraderRequest` or
// a `HybridMartingaleRequest`. Nothing here widens a user limit; both executors validate every
// request again against their own fresh broker read.
//
// Everything runs on the analysis cycle's thread under the engine's cycle lock. The functions keep
// no state of their own: they change the AI2 answer they are given and the executors' settings
// copies. The hand-off never throws for a plan's failure; each becomes a row of the outcome.
//
// The cycle calls _normalize_hybrid_plan_bundle once it has settled AI2 and, when the guard
// allows, _execute_hybrid_plan_bundle with hybrid_bundle_context(engine, controls).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

class HybridTraderExecutor;
class HybridMartingaleExecutor;

// One plan of the bundle: `role` "primary" (at most one, always first) or "async" (an add-on).
struct HybridPlanBundleItem {
  std::string role;
  Json plan;

  Json to_json() const { return Json{{"role", role}, {"plan", plan}}; }
};
using HybridPlanBundle = std::vector<HybridPlanBundleItem>;

inline constexpr std::string_view HYBRID_BUNDLE_PRIMARY = "primary";
inline constexpr std::string_view HYBRID_BUNDLE_ASYNC = "async";
inline constexpr std::size_t HYBRID_BUNDLE_MAX_ASYNC_PLANS = 4;
inline constexpr std::size_t HYBRID_BUNDLE_ANSWER_REJECTIONS = 3;

// The result of the serial hand-off, merged by the cycle into its result record.
struct HybridBundleOutcome {
  bool executed = false;
  Json plan_results = Json::array();  // one row per plan, in hand-off order
  std::int64_t executed_plan_count = 0;
  std::int64_t failed_plan_count = 0;
  std::string primary_execution = "WAIT";
  std::string effective_execution = "WAIT";  // "ASYNC_PLANS" when only add-ons went through
  std::vector<std::string> executed_strategy_kinds;
  bool primary_plan_submitted = false;
  std::string message;
  // True for the outcome of a bundle without a valid plan, which carries only executed, message,
  // plan_results, primary_execution, effective_execution and executed_strategy_kinds.
  bool no_valid_plan = false;

  Json to_json() const;
};

// What the hand-off works with. The engine builds one per hand-off; every reference must outlive it.
struct HybridBundleContext {
  // The engine's settings, copied key by key onto each executor's own settings copy.
  const Config& settings;
  // Null when that executor is not available: its plans are refused.
  HybridTraderExecutor* trader = nullptr;
  HybridMartingaleExecutor* martingale = nullptr;
  // The authoritative account read before each plan (Mt5Bridge::read_fresh_state); empty when the
  // engine has no bridge, in which case the cycle's account is used as it is.
  std::function<AccountState()> read_fresh_account;
  // The cycle's `hybrid_controls` record: `base_volume` and `max_pending_per_side` are read.
  Json controls = Json::object();
  // Null: application_logger().
  LoggerPtr logger;
  // Whether the engine still trades (enabled, same generation); asked before each plan. Empty:
  // always.
  std::function<bool()> trading_on;
};

class HybridEngine;
// The context of one hand-off on `engine`: its settings, both executors, a fresh read through its
// bridge (none without a bridge), its logger and the cycle's `controls` record.
HybridBundleContext hybrid_bundle_context(const HybridEngine& engine, Json controls);

// Splits the AI2 answer into a bundle. `route` is the cycle's route, `classifier` the
// classification carrying it under `strategy_route`, `market` the compact feature snapshot and
// `news` the event snapshot the gates read. The answer's `async_plans` becomes the accepted add-on
// plans and, when any was refused, `async_plan_rejections` the first three rejection rows; the
// second result holds every rejection row.
std::pair<HybridPlanBundle, Json> _normalize_hybrid_plan_bundle(Json& ai2, const Json& route, std::string_view cycle_id,
                                                                const Json& ai1, const Json& classifier,
                                                                const Json& market, const Json& news,
                                                                const Config& settings);

// Hands the bundle to the executors plan by plan. `ai3` is the cycle's execution guard, `market`
// the broker market as the cycle read it (with its order flow), `account` the cycle's account.
HybridBundleOutcome _execute_hybrid_plan_bundle(const HybridBundleContext& context, const HybridPlanBundle& bundle,
                                                const Json& ai3, const BrokerMarketSnapshot& market,
                                                const AccountState& account, const Json& ai1, const Json& classifier,
                                                const Json& news);

namespace detail {

// (strategy kind, direction, entry with eight decimals or "invalid"): two plans of one identity
// would place the same order twice.
using HybridPlanIdentity = std::tuple<std::string, std::string, std::string>;
HybridPlanIdentity plan_identity(const Json& plan, std::string_view execution);

// A guard's `size_factor`: 1 when absent, 0 when empty or not a number, within 0..1.
double _guard_size_factor(const Json& guard);
// The guard's approved factor split over the valid items: one item takes it all, a primary 70 %
// and its add-ons 30 % between them, add-ons alone equal parts.
std::vector<double> _hybrid_bundle_shares(const HybridPlanBundle& bundle, const Json& ai3);

// The fresh account for the next plan and an error text; an empty text means it may be used.
std::pair<AccountState, std::string> _fresh_execution_account(const HybridBundleContext& context,
                                                              const AccountState& expected);

// One plan: settings copy, forced values and volumes onto the executors' copies, then the trader
// or ladder path. Returns {executed, execution_adapter, message, order_result}, or {executed false,
// message} for a plan refused before any executor call; throws a Chinese sentence otherwise.
Json _execute(const HybridBundleContext& context, const Json& plan, const Json& ai3, const BrokerMarketSnapshot& market,
              const AccountState& account, const Json& lineage, const Json& ai1, const Json& classifier);

// The whole-number part of a value (`fallback` when it is not a finite number) within low..high.
std::int64_t _whole_within(const Json& value, double fallback, std::int64_t low, std::int64_t high);

// `hybrid_base_volume` (0.01 when empty or not a number) within 0.000001..1000: the start volume
// of both executors.
double _hybrid_execution_volume(const Config& settings);

// The base of a HybridTraderRequest; throws ValueError "趋势计划方向无效" or
// "趋势计划缺少入场、止损或止盈".
Json _trader_raw_plan(const Json& plan);
// The base of a HybridMartingaleRequest; `market` is a market record (bid, ask and, when present,
// `timeframe_features`). Throws ValueError "震荡计划方向无效".
Json _martingale_raw_plan(const Json& plan, const Json& market, const Json& ai1, const Json& classifier,
                          const Json& controls, const Config& settings);
// ({LONG, SHORT} collective take-profit targets, policy record): the configured amount on both
// sides; AI2's own targets never change them.
std::pair<Json, Json> _hybrid_martingale_profit_targets(const Json& ai1, const Json& plan, const Json& classifier,
                                                        const Config& settings);

}  // namespace detail
}  // namespace brightloom
