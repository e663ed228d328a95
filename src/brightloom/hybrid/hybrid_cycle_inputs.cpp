// The reads and the deterministic evidence of a cycle: account, scope, market with its order
// flow, activity, classification, route and the AI payload.

#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/hybrid/hybrid_classifier.h"
#include "brightloom/hybrid/hybrid_cycle.h"
#include "brightloom/hybrid/hybrid_engine_gates.h"
#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace {

std::string folded_symbol(std::string_view symbol) { return loose::lower(loose::trim(symbol)); }

}  // namespace

void HybridCycle::read_account(std::optional<AccountState> given) {
  if (given) {
    account_ = std::move(given);
  } else if (engine_.bridge()) {
    try {
      account_ = engine_.bridge()->read_fresh_state();
    } catch (const std::exception&) {
      account_.reset();  // a failed read is no account
    }
  }
  online_ = account_ && account_->online && !loose::trim(account_->login).empty();
}

void HybridCycle::bind_scope() {
  const std::optional<ScopePaths> scope = engine_.scope();
  const std::string profile = normalize_hybrid_frequency(Json(engine_.config().get(keys::hybrid_trade_frequency)));
  bool rebind = !scope || scope->profile() != profile;
  // Another account online must not write its role logs and experience into the last one's scope.
  if (!rebind && online_) {
    rebind = scope->account() == kUnboundAccount || scope->account() != mt5_account_key(*account_);
  }
  if (!rebind) return;
  if (online_) {
    engine_.set_scope(account_);
  } else {
    engine_.set_scope(std::nullopt, std::string(kUnboundAccount));
  }
}

void HybridCycle::read_market(std::optional<BrokerMarketSnapshot> given) {
  const std::string symbol = engine_.config().get(keys::trading_symbol);
  if (given) {
    market_ = std::move(*given);
  } else {
    if (!engine_.bridge()) throw RuntimeError("混合模式缺少行情桥接");
    std::optional<BrokerMarketSnapshot> read = engine_.bridge()->read_market(symbol, 0.0);
    if (!read) throw RuntimeError("混合模式行情不可用");
    market_ = std::move(*read);
  }
  // The bridge may hand back the last snapshot of another symbol; never analyse it as this one.
  const std::string market_symbol = folded_symbol(market_.symbol());
  if (market_symbol.empty() || market_symbol != folded_symbol(symbol)) {
    throw RuntimeError("MT5桥接返回的行情不是设置品种" + symbol + "，本轮不分析");
  }
  market_.fields()["external_time_aligned_order_flow"] = engine_.roles()._enrich_order_flow(market_);
}

void HybridCycle::read_activity(std::optional<HybridActivity> given) {
  const HybridActivity activity = given ? std::move(*given) : engine_._bridge_hybrid_activity();
  activity_ = detail::_active_hybrid_activity(activity.to_json());
}

void HybridCycle::classify() {
  cycle_id_ = random_hex32();
  // One feature snapshot serves the classifier and then the compact market; one reading of the
  // clock serves the snapshot and, when the caller gave no time, the classification, whose regime
  // outlook is then the snapshot's own.
  const double clock_time = epoch_seconds(engine_.clock().now());
  std::optional<MarketFeatureSnapshot> features =
      engine_.roles()._market_features(market_, HybridFixedClock(clock_time));
  news_ = engine_.event_context().snapshot().to_json();

  HybridClassifyOptions options;
  engine_.update_state([&](HybridEngineState& state) {
    options.previous = Json{{"regime", state.runtime.regime}, {"regime_since", state.runtime.regime_since}};
  });
  options.now = given_now_ && std::isfinite(*given_now_) ? *given_now_ : clock_time;
  options.minimum_hold_seconds = detail::_regime_hold_seconds(engine_.config());
  options.clock = &engine_.clock();
  // The route of this cycle's compact market and controls takes its place below.
  options.route = false;
  if (features) {
    classification_ = classify_hybrid_regime(market_, *features, clock_time, options);
    compact_ = detail::_compact_market_of(std::move(*features));
  } else {
    classification_ = classify_hybrid_regime(market_, options);
    compact_ = engine_.roles()._compact_market(market_);
  }
  features.reset();

  controls_ = detail::_controls(engine_.config());
  controls_json_ = controls_.to_json();
  adopt_route(build_hybrid_strategy_route(compact_, classification_, Json(controls_.max_pending_per_side)), false);
}

void HybridCycle::build_payload() {
  double balance = 0.0, equity = 0.0;
  std::int64_t positions = 0, orders = 0;
  if (account_) {
    balance = account_->balance;
    equity = account_->equity;
    positions = account_->positions;
    orders = account_->orders;
  }
  payload_ = Json::object();
  // Its nine keys, the execution feedback AI1's step adds and the members a request lends in
  // (at most five): a growing object moves its members.
  loose::reserve_members(payload_, 15);
  payload_["cycle_id"] = cycle_id_;
  payload_["instrument"] = engine_.config().get(keys::trading_symbol);
  payload_["market_features"] = nullptr;           // compact_, lent
  payload_["deterministic_classifier"] = nullptr;  // classification_, lent
  payload_["account_exposure"] = detail::_account_exposure(balance, equity, positions, orders);
  payload_["hybrid_controls"] = controls_json_;
  payload_["active_hybrid_activity"] = activity_;
  payload_["trader_plan_requirements"] = detail::_trader_plan_requirements(engine_.config());
  payload_["time_and_news_context"] = news_;
}

void HybridCycle::adopt_route(Json route, bool same_cycle) {
  engine_.update_state([&](HybridEngineState& state) {
    route_ = engine_._last_strategy_route.stabilize(std::move(route), state.runtime.strategy_state_since, start_,
                                                    same_cycle);
    state.runtime.set_strategy_route(route_);
  });
  // The payload lends the classification itself: later requests see its current route.
  classification_["strategy_route"] = route_;
}

}  // namespace brightloom
