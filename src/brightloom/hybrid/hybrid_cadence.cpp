/*
 * Decides when the next analysis runs, how quickly the strategy state may change between rounds,
 * and whether a price alert has been reached. Settings are read leniently: unusable values become
 * defaults and the rest are clamped. _schedule_next and a successful _apply_ai_wait both write
 * next_analysis_at, so the later call wins, and is_analysis_due reads it. The stabiliser compares
 * each route with the one it returned last, which it keeps in last_route_, so its calls must
 * follow the order of the rounds.
 */
#include "brightloom/hybrid/hybrid_cadence.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom {
namespace {

constexpr double kMinimumDelaySeconds = 60.0;
constexpr double kMaximumTransitionSeconds = 86400.0;
constexpr double kMaximumWaitMinutes = 1440.0;
constexpr double kDefaultHoldSeconds = 300.0;
constexpr double kEmergencyContinuationRisk = 85.0;
constexpr std::size_t kAlertDirectionCharacters = 12;
constexpr std::size_t kReentryReasonsKept = 3;
// Relative to the price: far above binary rounding error, far below any quote's tick.
constexpr double kPriceComparisonSlack = 1e-12;

// A settings value as a number that is not NaN; nothing when it does not read.
std::optional<double> setting_number(const Config& config, std::string_view key) {
  // Infinity passes through here, so callers have to clamp the result; finite_number rejects it.
  auto n = loose::number(config.get(key));
  if (!n || std::isnan(*n)) return std::nullopt;
  return n;
}

bool decision_service_mode(const Config& config) {
  return loose::lower(loose::trim(config.get(keys::ai_provider_mode))) == "qorv";
}

// The route's state for comparison: upper case, "WAIT_DATA" when absent or empty.
std::string state_of(const Json& route) { return hybrid_fields::upper_of(route, "state", "WAIT_DATA"); }

bool allows_martingale(const Json& route) {
  for (const Json& item : hybrid_fields::list_of(route, "allowed_strategies")) {
    if (loose::upper_text(item) == "MARTINGALE") return true;
  }
  return false;
}

// A finite number of an optional value, else nothing.
std::optional<double> finite_number(const Json& value) {
  auto n = loose::number(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The first member of `keys` that is present and truthy (neither null, empty nor 0).
const Json* first_given(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* found = loose::find_member(object, key);
    // A zero or empty member does not stop the search: a price of 0 beside a level of 5 yields the
    // level.
    if (found != nullptr && loose::truthy(*found)) return found;
  }
  return nullptr;
}

}  // namespace

Json HybridControls::to_json() const {
  Json out = Json::object();
  out["frequency"] = frequency;
  out["base_volume"] = base_volume;
  out["max_pending_per_side"] = max_pending_per_side;
  out["minimum_pending_levels_per_side"] = minimum_pending_levels_per_side;
  out["frequency_quality_floor"] = frequency_quality_floor;
  out["allow_two_way_martingale"] = allow_two_way_martingale;
  out["single_side_profit_target"] = single_side_profit_target;
  return out;
}

// A next_analysis_at of 0.0 means nothing is scheduled yet, so an enabled engine is due at once.
// The scheduled second itself already counts as due.
bool is_analysis_due(const HybridEngineState& state, double now) {
  return state.enabled && (state.next_analysis_at == 0.0 || now >= state.next_analysis_at);
}

std::string hybrid_state_hold_condition(std::int64_t seconds_left) {
  return "策略状态保持期剩余" + std::to_string(std::max<std::int64_t>(0, seconds_left)) +
         "秒，保留受控候选并禁止重复提交";
}

HybridStrategyRoute HybridRouteStabiliser::stabilize(HybridStrategyRoute route, double strategy_state_since,
                                                      double start, bool same_cycle) {
  Json out = route.is_object() ? std::move(route) : Json::object();
  // The stored copy is taken before the move, and it includes any hold or guard changes, so the
  // next round is compared with what was returned, not with what the router proposed.
  auto remember = [this](Json& given) {
    last_route_ = given;
    return std::move(given);
  };
  if (last_route_.is_null()) return remember(out);
  // This refers to last_route_ itself, so it must not be read as the old route once remember has
  // run.
  const Json& previous = last_route_;

  // Martingale waits for a confirmed range re-entry after the router lifted its suppression.
  if (hybrid_fields::flag_of(previous, "martingale_suppressed") && allows_martingale(out) &&
      !hybrid_fields::flag_of(previous, "martingale_probe_only") &&
      !hybrid_fields::flag_of(out, "range_reentry_confirmed")) {
    Json allowed = Json::array();
    for (const Json& item : hybrid_fields::list_of(out, "allowed_strategies")) {
      if (loose::upper_text(item) != "MARTINGALE") allowed.push_back(item);
    }
    // The list is never left empty: a route that allowed MARTINGALE alone falls back to
    // TRADER_PULLBACK.
    if (allowed.empty()) allowed.push_back("TRADER_PULLBACK");
    Json reasons = Json::array({HYBRID_REENTRY_GUARD_CONDITION});
    const Json& given_reasons = hybrid_fields::list_of(out, "reasons");
    for (std::size_t i = 0; i < given_reasons.size() && i < kReentryReasonsKept; ++i) reasons.push_back(given_reasons[i]);
    out["allowed_strategies"] = std::move(allowed);
    // Setting the flag again carries the guard into the next round; otherwise one round would be
    // enough to lift it.
    out["martingale_suppressed"] = true;
    out["state"] = "BOTTOM_CONFIRMATION";
    out["state_held"] = true;
    out["entry_conditions"] = Json::array({HYBRID_REENTRY_GUARD_CONDITION});
    out["reasons"] = std::move(reasons);
    return remember(out);
  }

  const std::string old_state = state_of(previous);
  const std::string new_state = state_of(out);
  if (old_state == new_state) return remember(out);

  // These starting values make an unreadable hold or time count as a state that has only just
  // begun, so the change is held back.
  double elapsed = 0.0;
  double hold = kDefaultHoldSeconds;
  const Json& held_for = loose::member(previous, "minimum_hold_seconds");
  auto hold_reading = held_for.is_null() ? std::optional<double>(0.0) : finite_number(held_for);
  if (hold_reading && std::isfinite(strategy_state_since) && std::isfinite(start)) {
    elapsed = std::max(0.0, start - strategy_state_since);
    // A null or zero hold means the default 300 seconds, while a negative one becomes 0 and holds
    // nothing.
    hold = std::max(0.0, *hold_reading == 0.0 ? kDefaultHoldSeconds : *hold_reading);
  }
  const bool emergency = hybrid_fields::upper_of(out, "background_regime", "") == "EXTREME_RISK" ||
                         hybrid_fields::number_of(out, "continuation_risk", 0.0) >= kEmergencyContinuationRisk;

  // With a state begun at 1000, a start of 1120 and a hold of 300, 120 seconds have passed, so the
  // old state stays and the condition reports 180 left. The same cycle, an emergency or a move to
  // WAIT_DATA goes through at once. Only the state and its explanations are replaced; the new
  // route's other members remain.
  if (elapsed < hold && !same_cycle && !emergency && new_state != "WAIT_DATA") {
    const std::string condition = hybrid_state_hold_condition(static_cast<std::int64_t>(hold - elapsed));
    out["state"] = old_state;
    out["state_held"] = true;
    out["entry_conditions"] = Json::array({condition});
    out["reasons"] = Json::array({condition, HYBRID_STATE_HOLD_REVIEW});
    return remember(out);
  }
  out["state_held"] = false;
  return remember(out);
}

namespace detail {

HybridControls _controls(const Config& config) {
  HybridControls controls;
  controls.frequency = normalize_hybrid_frequency(config.get(keys::hybrid_trade_frequency.name));

  auto volume = setting_number(config, keys::hybrid_base_volume.name);
  // Zero or unreadable gives 0.01, while a negative volume is raised to 0.000001.
  controls.base_volume = std::clamp(volume && *volume != 0.0 ? *volume : 0.01, 0.000001, 1000.0);

  Json pending = config.get(keys::hybrid_max_pending_per_side.name);
  // The martingale setting is consulted only when the hybrid one is null; an unreadable hybrid
  // value leads to 5 instead.
  if (pending.is_null()) pending = config.get(keys::martingale_ai_max_pending_per_side.name);
  auto levels = finite_number(pending);
  controls.max_pending_per_side =
      std::clamp<std::int64_t>(levels && *levels != 0.0 ? static_cast<std::int64_t>(std::clamp(*levels, -1e6, 1e6)) : 5,
                               1, 100);
  // Derived from the clamped maximum, so it has to come after it.
  controls.minimum_pending_levels_per_side = martingale::minimum_pending_levels(controls.max_pending_per_side);
  controls.frequency_quality_floor = hybrid_frequency_policy(controls.frequency).quality_floor;
  controls.allow_two_way_martingale = config.get(keys::hybrid_allow_two_way_martingale);

  auto target = finite_number(config.get(keys::hybrid_martingale_single_side_profit_target.name));
  // Same default and limits as _hybrid_martingale_profit_targets; change them together or the
  // reported control and the target used will differ.
  controls.single_side_profit_target = std::clamp(target && *target > 0.0 ? *target : 5.0, 0.01, 1000000.0);
  return controls;
}

double _regime_hold_seconds(const Config& config) {
  auto minutes = setting_number(config, keys::hybrid_regime_min_hold_minutes.name);
  // Zero or unreadable means 15 minutes, or 900 seconds; a negative setting clamps to no hold.
  double value = minutes && *minutes != 0.0 ? *minutes : 15.0;
  return std::clamp(value, 0.0, 1440.0) * 60.0;
}

std::int64_t _schedule_delay(const Config& config, std::string_view regime) {
  const std::string label = loose::upper(loose::trim(regime));
  double delay = next_hybrid_analysis_delay(config.get(keys::hybrid_trade_frequency.name), label);
  if (label == "TRANSITION") {
    const Json raw = config.get(keys::hybrid_transition_wait_minutes.name);
    auto minutes = raw.is_null() ? std::optional<double>(0.0) : loose::number(raw);
    // An unreadable wait leaves the frequency's own delay in place, while null or zero means 5
    // minutes. Half a minute is 30 seconds and is raised to 60.
    if (minutes && !std::isnan(*minutes)) {
      double seconds = (*minutes == 0.0 ? 5.0 : *minutes) * 60.0;
      delay = std::trunc(std::clamp(seconds, kMinimumDelaySeconds, kMaximumTransitionSeconds));
    }
  }
  // Together with the floor below, this makes the delay exactly 60 seconds in this mode.
  if (decision_service_mode(config)) delay = std::min(delay, kMinimumDelaySeconds);
  return static_cast<std::int64_t>(std::max(kMinimumDelaySeconds, delay));
}

double _schedule_next(HybridEngineState& state, const Config& config, std::string_view regime, double start) {
  state.next_analysis_at = start + static_cast<double>(_schedule_delay(config, regime));
  return state.next_analysis_at;
}

std::optional<double> _ai_wait_minutes(const Json& ai2) {
  for (std::string_view key : {"wait_minutes", "review_minutes", "next_review_minutes"}) {
    auto minutes = loose::number(loose::member(ai2, key));
    // The first positive reading wins, even if a later key holds another: 0.5 becomes 1 minute and
    // 2000 becomes 1440.
    if (minutes && *minutes > 0.0) return std::min(std::max(*minutes, 1.0), kMaximumWaitMinutes);
  }
  return std::nullopt;
}

// Lets AI2 choose the next time only when its execution is WAIT, the frequency is not continuous,
// the decision service mode is off and it gave a positive wait. On false the state is untouched,
// so an earlier schedule stands.
bool _apply_ai_wait(HybridEngineState& state, const Config& config, const Json& ai2, double start) {
  if (normalize_hybrid_execution(loose::member(ai2, "execution")) != "WAIT") return false;
  if (normalize_hybrid_frequency(config.get(keys::hybrid_trade_frequency.name)) == "continuous") return false;
  if (decision_service_mode(config)) return false;
  auto minutes = _ai_wait_minutes(ai2);
  if (!minutes) return false;
  state.next_analysis_at = start + std::max(kMinimumDelaySeconds, *minutes * 60.0);
  return true;
}

// Accepts a bare price or an object, and gives null unless the price is finite and positive. An
// object with level 2400 and when "above" becomes price 2400 with direction ABOVE; a bare number
// gets EITHER.
Json _normalize_price_alert(const Json& value) {
  const Json* price = &value;
  std::string direction = "EITHER";
  if (value.is_object()) {
    price = first_given(value, {"price", "level", "value"});
    if (const Json* given = first_given(value, {"direction", "when"})) direction = loose::upper_text(*given);
  }
  if (price == nullptr) return nullptr;
  auto reading = finite_number(*price);
  if (!reading || *reading <= 0.0) return nullptr;
  Json alert = Json::object();
  alert["price"] = *reading;
  alert["direction"] = cut_characters(valid_utf8(direction), kAlertDirectionCharacters);
  return alert;
}

Json _price_alert_from_ai2(const Json& ai2) {
  const Json* alert = loose::find_member(ai2, "price_alert");
  // Only an absent or null price_alert falls back to review_at_price; one that is present but
  // unusable gives null.
  if (alert == nullptr || alert->is_null()) return _normalize_price_alert(loose::member(ai2, "review_at_price"));
  return _normalize_price_alert(*alert);
}

bool _price_alert_reached(const Json& alert, const AccountState& account) {
  try {
    auto target = finite_number(loose::member(alert, "price"));
    if (!target || *target <= 0.0) return false;
    double bid = account.current_symbol_bid;
    double ask = account.current_symbol_ask;
    // Each side of the quote is replaced separately, so a bid from the account may be paired with
    // an ask from martingale_ai.
    if (!(bid > 0.0)) bid = hybrid_fields::number_of(account.martingale_ai, "bid", 0.0);
    if (!(ask > 0.0)) ask = hybrid_fields::number_of(account.martingale_ai, "ask", 0.0);
    double price = 0.0;
    if (bid > 0.0 && ask > 0.0) {
      price = (bid + ask) / 2.0;
    } else {
      // With one side missing the other stands in for the mid; with both missing the price is not
      // positive and the alert is not reached.
      price = bid > 0.0 ? bid : ask;
    }
    if (!(price > 0.0) || !std::isfinite(price)) return false;

    // Quotes are decimal but the mid and the band are binary: a price exactly on the line or the
    // band's edge must not fall outside it by a rounding error.
    const double slack = kPriceComparisonSlack * std::max(price, *target);
    const std::string direction = loose::upper_text(loose::member(alert, "direction"));
    if (direction == "UP" || direction == "LONG" || direction == "ABOVE") return price + slack >= *target;
    if (direction == "DOWN" || direction == "BELOW" || direction == "SHORT") return price - slack <= *target;
    // Any other direction, EITHER included, needs the price near the target from either side: 0.02
    // percent, so 0.4 at 2000.
    return std::fabs(price - *target) <= std::max(*target * 0.0002, 0.000000001) + slack;
  } catch (const std::exception&) {
    return false;
  }
}

// The target is checked before the bridge is asked, so an unusable alert costs no state read. A
// failed read counts as not reached instead of reaching the caller as an exception.
bool _price_alert_reached(const Json& alert, Mt5Bridge* bridge) {
  if (bridge == nullptr) return false;
  auto target = finite_number(loose::member(alert, "price"));
  if (!target || *target <= 0.0) return false;
  try {
    return _price_alert_reached(alert, bridge->read_fresh_state());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace detail
}  // namespace brightloom
