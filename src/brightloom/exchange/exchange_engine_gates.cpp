// The exchange trader's entry gates and trade guards: entry-type switches with the live-volatility
// exemption for stop entries, the sizing fingerprint, the plan filter, the multi-position limits,
// trade context and position selection, the safety pause and the analysis signature.
#include <algorithm>
#include <cmath>

#include "brightloom/base/decimal.h"
#include "brightloom/context/frequency.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/market/trader_volatility.h"
#include "brightloom/pure_ai/entry_policy.h"
#include "brightloom/pure_ai/order_policy.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/trader_state.h"

namespace brightloom {

namespace {

// Trims and upper-cases first, so " stop_limit " matches. Types outside these three cannot get the
// volatility exemption in _entry_disabled_reason.
bool stop_family(const std::string& entry_type) {
  const std::string type = loose::upper(loose::trim(entry_type));
  return type == "STOP" || type == "STOP_LIMIT" || type == "STOP_MARKET";
}

// The amount of a venue position row ("positionAmt", else "pos").
double row_amount(const Json& row) {
  // A row that has the "positionAmt" key is read from it even when the value is null or
  // unreadable, which then counts as 0; "pos" is consulted only when the key is absent.
  const Json& amount = row.contains("positionAmt") ? row["positionAmt"] : loose::member(row, "pos");
  return loose::finite_or(amount, 0.0);
}

// An explicit LONG or SHORT wins. Any other label, such as a one-way account's, leaves the sign of
// the amount to decide. A zero amount would read as SHORT, so _position_for_side drops flat rows
// before it asks.
std::string row_side(const Json& row) {
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string side = loose::upper_text(loose::member(row, key));
    if (side == "LONG" || side == "SHORT") return side;
  }
  return row_amount(row) > 0 ? "LONG" : "SHORT";
}

// Gives nullopt for an unreadable or non-finite value. The sign is not checked here: the caller
// compares the bid with zero itself.
std::optional<double> positive_decimal(const Json& value) {
  const auto parsed = decimal::from_json(value);
  if (!parsed) return std::nullopt;
  const double out = decimal::to_double(*parsed);
  return std::isfinite(out) ? std::optional<double>(out) : std::nullopt;
}

}  // namespace

bool ExchangeEngine::_rules_protection_enabled() const { return config_.get(keys::pure_ai_rule_protection_enabled); }

// Asks the entry policy for its verdict without high volatility first. Market data is fetched only
// when that verdict blocks a stop type and the same type would be allowed in high volatility, so
// the common cases cost no venue request.
std::string ExchangeEngine::_entry_disabled_reason(const std::string& entry_type) {
  const std::string reason = pure_ai::disabled_entry_reason(config_, entry_type, false);
  if (reason.empty() || !stop_family(entry_type) || !pure_ai::disabled_entry_reason(config_, entry_type, true).empty()) {
    return reason;
  }
  // From here on every failure, empty market or exception keeps the reason already found: the
  // exemption has to be proven by data, and missing data leaves the entry blocked.
  try {
    const Json market = _entry_volatility_market();
    if (!market.is_object() || market.empty()) return reason;
    BrokerMarketSnapshot snapshot;
    snapshot.fields()["quote_age_seconds"] = market["quote_age_seconds"];
    snapshot.fields()["time_normalization"] = market["time_normalization"];
    BarSeries bars;
    // Rebuilds the bars from JSON for the volatility calculation. An unreadable price becomes
    // Bar::kMissing instead of 0, which would look like a huge price move; an unreadable volume
    // becomes 0.
    for (const Json& row : market["m1"]) {
      Bar bar;
      bar.time = loose::integer_or(loose::member(row, "time"), 0);
      bar.open = loose::number_or(loose::member(row, "open"), Bar::kMissing);
      bar.high = loose::number_or(loose::member(row, "high"), Bar::kMissing);
      bar.low = loose::number_or(loose::member(row, "low"), Bar::kMissing);
      bar.close = loose::number_or(loose::member(row, "close"), Bar::kMissing);
      bar.volume = loose::finite_or(loose::member(row, "volume"), 0.0);
      bar.present = Bar::kTime | Bar::kVolume;
      bars.push_back(bar);
    }
    snapshot.set_bars(Timeframe::kM1, std::move(bars));
    const ExecutionVolatility volatility = execution_volatility(snapshot, clock_);
    // The policy is asked again with the measured verdict, so the answer is empty only if the
    // volatility really came out as high.
    return pure_ai::disabled_entry_reason(config_, entry_type, volatility.high_volatility == true);
  } catch (const std::exception&) {
    return reason;
  }
}

// Supplies M1 bars plus a quote age, or an empty object on any doubt. The bars may come from a
// short-lived cache, but the quote is requested on each call, because its age is part of what is
// judged.
Json ExchangeEngine::_entry_volatility_market() {
  const auto bound = binding();
  if (!bound || !bound->api) return Json::object();
  try {
    // A cached snapshot counts while it belongs to the same API object, account and symbol, is
    // under 10 seconds old, and its last bar is still running. A last bar stamped 1200 serves
    // until now() reaches 1260.
    auto fresh = [&](const VolatilitySnapshot& snap) {
      if (snap.api != bound->api || snap.account_id != bound->account_id || snap.symbol != bound->symbol) return false;
      if (monotonic_seconds(clock_) - snap.started_monotonic >= 10.0) return false;
      if (snap.m1.empty()) return false;
      return now() < loose::number_or(snap.m1.back()["time"], 0.0) + 60.0;
    };
    std::optional<VolatilitySnapshot> snap;
    {
      // The lock covers just the cache check and copy; the venue requests below run without it. A
      // snapshot that fails the test is dropped at once.
      std::lock_guard guard(state_mutex_);
      if (volatility_snapshot_ && fresh(*volatility_snapshot_)) snap = volatility_snapshot_;
      else volatility_snapshot_.reset();
    }
    if (!snap) {
      VolatilitySnapshot taken;
      taken.api = bound->api;
      taken.account_id = bound->account_id;
      taken.symbol = bound->symbol;
      // Stamped before the request, so the time the request takes counts towards the 10 seconds.
      taken.started_monotonic = monotonic_seconds(clock_);
      const ExchangeMarketSnapshot market = bound->api->market(bound->symbol);
      // A reply for another symbol or without M1 bars is not cached, so the next call asks again.
      if (loose::upper(market.symbol) != loose::upper(bound->symbol) || market.frame("m1").empty()) {
        return Json::object();
      }
      for (const ExchangeBar& bar : market.frame("m1")) {
        taken.m1.push_back(Json{{"time", bar.time}, {"open", bar.open}, {"high", bar.high},
                                {"low", bar.low}, {"close", bar.close}, {"volume", bar.volume}});
      }
      std::lock_guard guard(state_mutex_);
      volatility_snapshot_ = taken;
      snap = taken;
    }
    // The two venues name the same quote fields differently, so the branch picks the keys and the
    // checks below are shared. Any other venue gets no exemption.
    Json row;
    std::string symbol_key, bid_key, ask_key, time_key;
    if (bound->api->name() == "binance") {
      row = bound->api->request("GET", "/fapi/v1/ticker/bookTicker", Json{{"symbol", bound->symbol}}, false);
      symbol_key = "symbol", bid_key = "bidPrice", ask_key = "askPrice", time_key = "time";
    } else if (bound->api->name() == "okx") {
      const Json rows = bound->api->request("GET", "/api/v5/market/ticker", Json{{"instId", bound->symbol}}, false);
      // More or fewer than one row leaves it unclear which quote belongs to the symbol.
      if (!rows.is_array() || rows.size() != 1) return Json::object();
      row = rows[0];
      symbol_key = "instId", bid_key = "bidPx", ask_key = "askPx", time_key = "ts";
    } else {
      return Json::object();
    }
    if (loose::upper(loose::text(loose::member(row, symbol_key))) != loose::upper(bound->symbol)) return Json::object();
    const auto bid = positive_decimal(loose::member(row, bid_key));
    const auto ask = positive_decimal(loose::member(row, ask_key));
    // A positive bid that is not above the ask also proves the ask positive; a crossed quote is
    // refused.
    if (!bid || !ask || !(*bid > 0.0) || !(*bid <= *ask)) return Json::object();
    const auto stamp_ms = loose::number(loose::member(row, time_key));
    if (!stamp_ms || !std::isfinite(*stamp_ms)) return Json::object();
    // The venue stamps in milliseconds: 1700000000500 becomes 1700000000.5 seconds, the unit of
    // now().
    const double stamp = *stamp_ms / 1000.0;
    // The requests took time, so the account or symbol may have been switched and the bars may
    // have aged out. Both are tested again before bars and quote are combined.
    if (binding() != bound || !fresh(*snap)) return Json::object();
    return Json{{"m1", snap->m1},
                {"quote_age_seconds", now() - stamp},
                {"time_normalization", Json{{"heartbeat_utc", stamp}}}};
  } catch (const std::exception&) {
    return Json::object();
  }
}

void ExchangeEngine::_entry_settings_wait(const std::string& reason, const Json& plan) {
  const double at = now();
  set_state([&](ExchangeState& s) {
    // A null plan means the caller has none to show, so the previous one stays visible.
    if (!plan.is_null()) s.last_plan = plan;
    s.scalp_trigger = nullptr;
    s.price_alert = nullptr;
    // The 60-second retry is set only when no entry is pending and no position is open; a trade in
    // progress keeps its own schedule.
    if (s.pending.is_null() && !s.position_opened_at) s.next_analysis_at = at + 60.0;
    s.mode = "SETTINGS_WAIT";
    s.message = reason + "；60秒后重新检查设置";
  });
  _save();
}

// True means the entry is blocked and the waiting state has already been set and saved, so the
// caller only has to stop.
bool ExchangeEngine::_entry_disabled(const std::string& entry_type, const Json& plan) {
  const std::string reason = _entry_disabled_reason(entry_type);
  if (reason.empty()) return false;
  _entry_settings_wait(reason, plan);
  return true;
}

// The fixed order matters: two fingerprints are compared element by element, so the one taken when
// the quantity was planned must list the same keys in the same places.
std::vector<std::string> ExchangeEngine::_entry_budget_settings() const {
  std::vector<std::string> out;
  for (std::string_view key : {keys::pure_ai_sizing_mode.name, keys::pure_ai_fixed_volume.name,
                               keys::pure_ai_max_risk_pct.name, keys::pure_ai_absolute_max_risk_pct.name,
                               keys::pure_ai_auto_budget_mode.name, keys::pure_ai_risk_amount.name,
                               keys::pure_ai_risk_scope.name}) {
    out.push_back(config_.text(key));
  }
  return out;
}

// The last check before an order goes out. A changed budget throws the same exception type as a
// disabled entry type, so one handler can cover both; the quantity was computed from settings that
// no longer hold.
void ExchangeEngine::_check_entry_settings(const std::string& entry_type, const std::vector<std::string>& fingerprint) {
  const std::string reason = _entry_disabled_reason(entry_type);
  if (!reason.empty()) throw pure_ai::EntryTypeDisabled(reason);
  if (fingerprint != _entry_budget_settings()) {
    throw pure_ai::EntryTypeDisabled("仓位预算设置已变化，未提交旧数量计划；下一轮按新设置计算");
  }
}

Decimal ExchangeEngine::_validate_plan_rules(const pure_ai::TradePlan& plan, const Json& thresholds) const {
  pure_ai::detail::PlanGates gates;
  gates.market_min_confidence = loose::member(thresholds, "market_min_confidence");
  gates.pending_min_confidence = loose::member(thresholds, "pending_min_confidence");
  // Set only when the key is present; otherwise the gate keeps the default of PlanGates.
  if (thresholds.contains("stop_min_confidence")) gates.stop_min_confidence = thresholds["stop_min_confidence"];
  gates.profile_min_confidence = loose::finite_or(loose::member(thresholds, "profile_min_confidence"), 0.0);
  gates.minimum_reward_risk = loose::member(thresholds, "minimum_reward_risk");
  gates.maker_fee_pct = loose::finite_or(loose::member(thresholds, "maker_fee_pct"), 0.0);
  gates.taker_fee_pct = loose::finite_or(loose::member(thresholds, "taker_fee_pct"), 0.0);
  // Absent gates count as 0 here, not as the settings' defaults.
  if (gates.market_min_confidence.is_null()) gates.market_min_confidence = 0.0;
  if (gates.pending_min_confidence.is_null()) gates.pending_min_confidence = 0.0;
  return pure_ai::detail::_validate_plan_rules(config_, plan, gates);
}

bool ExchangeEngine::_multi_enabled() const { return config_.get(keys::pure_ai_multi_position_enabled); }

// A value that is no integer gives 2; others are clamped to 1 through 5, so 0 becomes 1 and 9
// becomes 5.
int ExchangeEngine::_max_positions() const {
  const auto value = loose::integer(config_.get(keys::pure_ai_max_positions.name), false);
  if (!value) return 2;
  return static_cast<int>(std::clamp<std::int64_t>(*value, 1, 5));
}

bool ExchangeEngine::_has_managed_trade_context() const {
  {
    // The state lock is released before the journal lock is taken, so this method does not hold
    // both at once.
    std::lock_guard guard(state_mutex_);
    if (!state_.pending.is_null() || state_.position_opened_at) return true;
  }
  std::lock_guard journal(journal_mutex_);
  return lifecycle_ && lifecycle_->active().has_value();
}

// Returns a row only when exactly one matches; none or several both throw, since acting on a guess
// could touch a position the user opened by hand. An empty side skips the side and amount tests,
// so every object row counts.
Json ExchangeEngine::_position_for_side(const std::vector<Json>& positions, std::string_view side) {
  std::vector<Json> rows;
  const std::string wanted = loose::upper(side);
  for (const Json& row : positions) {
    if (!row.is_object()) continue;
    if (!wanted.empty() && (row_amount(row) == 0.0 || row_side(row) != wanted)) continue;
    rows.push_back(row);
  }
  if (rows.size() != 1) throw ExchangeAPIError("交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  return rows.front();
}

pure_ai::TradePlan ExchangeEngine::_pending_plan_from_position(const std::vector<Json>& positions) const {
  const Json pending = status().pending;
  const Json& raw = loose::member(pending, "plan");
  const Json position = _position_for_side(positions, loose::upper_text(loose::member(raw, "side")));
  // Takes the first non-empty mark the row offers. Without one the plan is parsed with a price of
  // 0.
  Json mark = nullptr;
  for (const char* key : {"markPrice", "markPx", "last"}) {
    if (loose::truthy(loose::member(position, key))) {
      mark = position[key];
      break;
    }
  }
  const Decimal price = decimal::from_json(mark).value_or(Decimal(0));
  return pure_ai::parse_trade_plan(raw, price, true);
}

Json ExchangeEngine::_cancel_pending_entries() {
  const auto bound = binding();
  if (!bound || !bound->executor) return nullptr;
  return bound->executor->cancel_pending_entries(status().pending);
}

// Minutes to wait: 10 for the "short" profile, 30 for every other.
int ExchangeEngine::_safety_retry_minutes() const { return loose::text(_profile()["key"]) == "short" ? 10 : 30; }

// Identifies what an analysis was made for. The symbol is upper-cased so that a change of case
// alone does not make a running analysis stale.
std::vector<std::string> ExchangeEngine::_analysis_policy_signature() const {
  const Json profile = _profile();
  return {loose::text(profile["key"]), loose::text(loose::member(profile["trade_frequency"], "mode")), account_id(),
          loose::upper(symbol())};
}

// True means profile, frequency mode, account or symbol changed since the signature was taken; the
// state is then updated and saved, and the caller must drop its result.
bool ExchangeEngine::_discard_stale_analysis(const std::vector<std::string>& signature) {
  if (signature == _analysis_policy_signature()) return false;
  set_state([](ExchangeState& s) { discard_overtaken_analysis(s); });
  _save();
  return true;
}

}  // namespace brightloom
