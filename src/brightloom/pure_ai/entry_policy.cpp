/*
 * Turns a parsed plan into order prices, a volume and a cancel band, or refuses it by throwing.
 * Plan gates come from the settings; prices are snapped to the tick, pushed away from the quote
 * where too close, then checked; the volume is the cash budget divided by the loss at the stop.
 * Prices must be final before sizing, because the stop distance sets the volume, and the cash
 * checks then measure that volume against the account cap. No state is kept between calls. The
 * small readers at the top turn absent or unreadable numbers into 0, so the code below tests for a
 * positive value before dividing by a tick or tick loss.
 */
#include "brightloom/pure_ai/entry_policy.h"

#include <algorithm>
#include <cmath>

#include "brightloom/pure_ai/validation.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom::pure_ai::detail {
namespace {

using decimal::format;

Decimal abs_of(const Decimal& value) { return value < 0 ? Decimal(-value) : value; }

Decimal rule(const Json& rules, std::string_view key) {
  const auto value = decimal::from_json(loose::member(rules, key));
  return value ? *value : Decimal(0);
}

// Falls back to the point when the tick size is absent or not positive. The result can still be 0,
// so callers check it before dividing or snapping.
Decimal tick_of(const Json& rules) {
  const Decimal tick = rule(rules, "tick_size");
  return tick > 0 ? tick : rule(rules, "point");
}

// Converts the broker's stop level from points to a price distance: 50 points of 0.01 make 0.5. An
// absent point counts as 0.01, whereas a point given as 0 stays 0 and leaves no broker minimum.
Decimal broker_minimum(const Json& rules) {
  const auto point = decimal::from_json(loose::member(rules, "point"));
  return rule(rules, "stops_level_points") * (point ? *point : Decimal("0.01"));
}

// A crossed quote, with ask below bid, gives 0 and not a negative spread.
Decimal spread_of(const Decimal& bid, const Decimal& ask) { return std::max(Decimal(0), Decimal(ask - bid)); }

// Text other than "fixed", after trimming and lowering, selects automatic sizing, an empty or
// misspelt mode included.
bool fixed_sizing(const Config& config) { return loose::lower(loose::trim(config.get(keys::pure_ai_sizing_mode))) == "fixed"; }

// A NaN or infinite setting becomes 0, so a broken risk limit closes the cap and does not open it.
Decimal setting(const Config& config, keys::NumberKey key) {
  const double value = config.get(key);
  return std::isfinite(value) ? decimal::from_double(value) : Decimal(0);
}

// A non-finite balance counts as 0, which leaves no cash budget for a loss at the stop.
Decimal balance_of(const AccountState& account) {
  return std::isfinite(account.balance) ? decimal::from_double(account.balance) : Decimal(0);
}

std::string currency_of(const Config& config, const AccountState& account) {
  return account.currency.empty() ? config.get(keys::account_currency) : account.currency;
}

// The configured cap of one entry: min(max risk, absolute); the hybrid executor is held under 50 as
// the budget operations are, since it sizes outside them.
Decimal configured_cap(const Config& config, InstanceKind kind) {
  // With limits of 60 and 80 the cap is 60 percent for the trader and 50 for the hybrid executor.
  Decimal cap = std::min(setting(config, keys::pure_ai_max_risk_pct), setting(config, keys::pure_ai_absolute_max_risk_pct));
  if (kind == InstanceKind::kHybridExecutor) cap = std::min(cap, Decimal(50));
  return cap;
}

// Accepts a bare key or a profile record. The "short" default applies to a record without a key; a
// bare string is returned as it is, even when empty.
std::string profile_key(const Json& profile) {
  if (profile.is_string()) return profile.get<std::string>();
  const std::string key = loose::text(loose::member(profile, "key"));
  return key.empty() ? "short" : key;
}

Decimal context_quote(const Json& context, std::string_view key) {
  const auto value = decimal::from_json(loose::member(context, key));
  return value ? *value : Decimal(0);
}

Decimal regular_stop_floor(const Config& config, const Json& context, const Decimal& entry, const Decimal& spread,
                           const Decimal& minimum) {
  return adaptive_distance_floors(context,
                                  config.get(keys::pure_ai_timeframe_profile), entry, spread, minimum)
      .stop_floor;
}

}  // namespace

// ---- Plan guards -------------------------------------------------------------------------------

bool _rules_protection_enabled(const Config& config) { return config.get(keys::pure_ai_rule_protection_enabled); }

Decimal _validate_plan_rules(const Config& config, const TradePlan& plan, const PlanGates& gates) {
  // With rule protection off the plan passes before a threshold is worked out, so the returned 0
  // means unchecked and not a reward/risk of zero.
  if (!_rules_protection_enabled(config)) return 0;
  const ProfileThresholds thresholds =
      effective_profile_thresholds(config.get(keys::pure_ai_timeframe_profile), gates.market_min_confidence,
                                   gates.pending_min_confidence, gates.stop_min_confidence, gates.qorv_trader);
  ExecutionThresholds execution;
  execution.market_min_confidence = thresholds.market;
  execution.pending_min_confidence = thresholds.pending;
  execution.stop_min_confidence = thresholds.stop;
  execution.minimum_reward_risk = gates.minimum_reward_risk;
  execution.maker_fee_pct = gates.maker_fee_pct;
  execution.taker_fee_pct = gates.taker_fee_pct;
  // The profile minimum goes straight to the validator, beside the three gates already adjusted
  // for the profile.
  execution.profile_min_confidence = gates.profile_min_confidence;
  return validate_execution_thresholds(plan, execution);
}

// Measures two stop distances from the entry towards the stop. LONG with entry 100 and stop 98
// gives 96; SHORT with entry 100 and stop 103 gives 106. A stop on the wrong side of the entry
// gives no line.
std::optional<Decimal> _stop_pending_boundary(const Json& plan) {
  if (loose::upper_text(loose::member(plan, "entry_type")) != "STOP_MARKET") return std::nullopt;
  auto entry = decimal::from_json(loose::member(plan, "entry_price"));
  // The trigger stands in when the entry is absent or unreadable. An entry of 0 was readable, so
  // it is not replaced and the plan gets no line.
  if (!entry) entry = decimal::from_json(loose::member(plan, "trigger_price"));
  const auto stop = decimal::from_json(loose::member(plan, "stop_price"));
  if (!entry || !stop || !(*entry > 0) || !(*stop > 0)) return std::nullopt;
  const std::string side = loose::upper_text(loose::member(plan, "side"));
  if (side == "LONG" && *stop < *entry) return *entry - 2 * (*entry - *stop);
  if (side == "SHORT" && *stop > *entry) return *entry + 2 * (*stop - *entry);
  return std::nullopt;
}

Json _stop_pending_guard(const Json& pending) {
  const Json& guard = loose::member(pending, "pending_guard");
  // A guard that is not an object has no edges to move and goes back untouched.
  if (!guard.is_object()) return guard;
  const Json& stored = loose::member(pending, "plan");
  const Json plan = stored.is_object() ? stored : Json::object();
  std::vector<Json> candidates;
  if (const Json& layers = loose::member(pending, "layers"); layers.is_array()) {
    for (const auto& layer : layers) {
      if (layer.is_object()) candidates.push_back(loose::member(layer, "plan"));
    }
  }
  // The parent plan is used when there are no layer records. A layer whose plan is not an object
  // still counts as a candidate, then drops out in the loop below.
  if (candidates.empty()) candidates.push_back(plan);
  std::vector<Decimal> lines;
  for (const auto& candidate : candidates) {
    if (!candidate.is_object()) continue;
    // Layer fields are laid over a copy of the parent plan, so a layer that holds just its own
    // prices still inherits the side and entry type that the boundary needs.
    Json merged = plan;
    for (const auto& [key, value] : candidate.items()) merged[key] = value;
    if (auto line = _stop_pending_boundary(merged)) lines.push_back(*line);
  }
  // The side is read from the parent plan, since one guard with one adverse edge covers the layers
  // together.
  const std::string side = loose::upper_text(loose::member(plan, "side"));
  if (lines.empty() || (side != "LONG" && side != "SHORT")) return guard;
  Json result = guard;
  const char* reason = "未成交STOP价格反向越过入场价外2R失效线";
  if (side == "LONG") {
    // The highest line is the first a falling price reaches. With LONG layers at 96 and 94 the
    // guard cancels below 96, before the deeper layer's own line. SHORT takes the lowest line for
    // the same reason. The opposite edge of the stored guard is kept.
    result["cancel_if_below"] = format(*std::max_element(lines.begin(), lines.end()));
    result["lower_reason"] = reason;
  } else {
    result["cancel_if_above"] = format(*std::min_element(lines.begin(), lines.end()));
    result["upper_reason"] = reason;
  }
  result["stop_invalidation_r_multiple"] = 2;
  return result;
}

Json _execution_pending_guard(const Json& raw_plan, const Decimal& current, const Decimal& entry, const Json& context,
                              const Json& symbol_rules, const Decimal& minimum_distance, bool stop_invalidation_2r) {
  const Decimal bid = context_quote(context, "bid");
  const Decimal ask = context_quote(context, "ask");
  // The midpoint needs a positive bid and an ask not below it; otherwise the caller's current
  // price stands in. It only feeds the relative part of the margin.
  const Decimal mid = bid > 0 && ask >= bid ? decimal::divide(bid + ask, 2) : current;
  const Decimal spread = std::max(Decimal(0), Decimal(ask - bid));
  // The tiny last value keeps the 20-point margin above zero when the symbol rules hold neither a
  // tick nor a point.
  const Decimal point = std::max({rule(symbol_rules, "tick_size"), rule(symbol_rules, "point"), Decimal("0.00000001")});
  const Json& features = loose::member(context, "timeframe_features");
  auto atr = [&](std::string_view frame) {
    const auto value = decimal::from_json(loose::member(loose::member(features, frame), "atr14"));
    return value ? *value : Decimal(0);
  };
  // The largest noise measure wins. With a minimum distance of 0.5, ATRs of 0.8 (m1) and 1.2 (m5),
  // a spread of 0.3, a point of 0.01 and a mid of 2000, the candidates are 0.5, 1.8, 0.3, 0.2 and
  // 0.002, so the margin is 1.8. A missing ATR counts as 0 and drops out.
  const Decimal margin = std::max({minimum_distance, Decimal(std::max(atr("m1"), atr("m5")) * Decimal("1.5")), spread,
                                   Decimal(point * 20), Decimal(abs_of(mid) * Decimal("0.000001"))});

  Json guard;
  try {
    guard = normalize_pending_guard(raw_plan, current, entry, margin, true);
  } catch (const ValueError&) {
    // The substitute band encloses both the quote and the entry. With current 100, entry 98 and
    // margin 1.8 it runs from 96.2 to 101.8.
    Decimal lower = std::min(current, entry) - margin;
    const Decimal upper_line = std::max(current, entry) + margin;
    // On a low-priced symbol the margin can exceed the price: a smaller price of 1 less a margin
    // of 1.5 is -0.5, so the edge becomes 0.5 and stays a usable positive price.
    if (lower <= 0) lower = decimal::divide(std::min(current, entry), 2);
    Json fallback = raw_plan.is_object() ? raw_plan : Json::object();
    // The confirmation state is taken from the raw plan, first at the top level and then inside
    // the expected path, because the path is replaced in the fallback copy just below and the
    // state would be lost with it.
    std::string state = loose::trim(loose::text(loose::member(raw_plan, "pre_entry_confirmation_state")));
    if (state.empty()) {
      const Json& path = loose::member(raw_plan, "pending_expected_path");
      if (path.is_object()) state = loose::trim(loose::text(loose::member(path, "pre_entry_confirmation_state")));
    }
    fallback["pending_expected_path"] = {{"summary", "价格离开入场与当前报价之间的短线结构保护带时，未成交计划失效"},
                                         {"stages", {"等待挂单成交", "价格触及任一边界时撤销并重新分析"}},
                                         {"required_confirmations", Json::array()},
                                         {"failure_signals", {"价格越过结构失效边界"}}};
    fallback["pending_invalidation"] = {{"cancel_if_below", format(lower)},
                                        {"cancel_if_above", format(upper_line)},
                                        {"lower_reason", "短线结构下边界失效"},
                                        {"upper_reason", "短线结构上边界失效"}};
    fallback["pre_entry_confirmation_state"] = state.empty() ? "CONFIRMED" : state;
    // This second attempt stands outside the try block, so an error here reaches the caller and no
    // guard is returned.
    guard = normalize_pending_guard(fallback, current, entry, margin, true);
  }

  if (stop_invalidation_2r && loose::upper_text(loose::member(raw_plan, "entry_type")) == "STOP_MARKET") {
    // The 2R line goes in after normalization, so the noise margin cannot widen it again. The
    // temporary record has no layers, which makes the raw plan itself the source of the line.
    guard = _stop_pending_guard(Json{{"plan", raw_plan}, {"pending_guard", guard}});
    // The quote is tested against the finished guard, both edges included, so an order that would
    // be cancelled at once is not submitted.
    if (pending_guard_trigger(guard, current)) {
      throw PlanValidationError("STOP挂单当前报价已越过2R失效线，不提交已失效计划");
    }
  }
  return guard;
}

// ---- Sizing ------------------------------------------------------------------------------------

Decimal _tick_loss_value(const Json& symbol_rules) {
  // The order of the keys is the order of preference; zero, negative and unreadable values are
  // passed over.
  for (const char* key : {"calculated_tick_loss", "tick_value_loss", "tick_value", "tick_value_profit"}) {
    const Decimal value = rule(symbol_rules, key);
    if (value > 0) return value;
  }
  return 0;
}

// Automatic sizing divides the cash budget by the loss of one volume unit. A balance of 10000 at 1
// percent risk allows 100; a stop distance of 5 with tick 0.01 and tick loss 1 is 500 ticks, or
// 500 per unit, so the volume is 0.2. Fixed mode skips this and needs no tick data.
Decimal _volume(const Config& config, InstanceKind kind, const TradePlan& plan, const AccountState& account,
                const Json& rules, std::int64_t budget_entries, bool recommendation_divided) {
  const Decimal step = rule(rules, "volume_step");
  const Decimal minimum = rule(rules, "volume_min");
  const Decimal maximum = rule(rules, "volume_max");
  if (!plan.entry_price || !plan.stop_price) throw RuntimeError("plan has no entry or stop price to size");
  const Decimal distance = abs_of(*plan.entry_price - *plan.stop_price);
  const Decimal balance = balance_of(account);
  const bool fixed = fixed_sizing(config);

  Decimal value = 0;
  Decimal tick = 0;
  Decimal tick_loss = 0;
  Decimal risk = 0;
  if (fixed) {
    value = setting(config, keys::pure_ai_fixed_volume);
  } else {
    // A positive sizing confidence takes precedence over the plan's general confidence.
    double confidence = plan.sizing_confidence > 0 ? plan.sizing_confidence : plan.confidence;
    // The plan holds percent already; the envelope reads 0..1 as a fraction, so 1 % would size as 100 %.
    if (confidence > 0 && confidence <= 1) confidence /= 100;
    // The hybrid executor sizes from its own capped percentage. The trader's risk comes from the
    // shared budget, which also takes the balance, the number of entries and whether the
    // recommendation has already been divided among them.
    if (kind == InstanceKind::kHybridExecutor) {
      risk = effective_auto_risk_pct(plan.recommended_risk_pct, configured_cap(config, kind), confidence);
    } else {
      risk = execution_auto_risk_pct(config, balance, plan.recommended_risk_pct, confidence, budget_entries,
                                     recommendation_divided);
    }
    if (!(risk > 0)) throw RuntimeError("自动仓位缺少有效风险比例");
    tick = tick_of(rules);
    tick_loss = _tick_loss_value(rules);
    if (!(tick > 0) || !(tick_loss > 0)) {
      throw RuntimeError("经纪商未提供可试算的品种盈亏参数；请在设置中重新安装并重启最新版MT5桥接服务");
    }
    const Decimal loss_per_unit = decimal::divide(distance, tick) * tick_loss;
    if (!(loss_per_unit > 0)) throw RuntimeError("stop distance is zero; the volume cannot be sized");
    value = decimal::divide(decimal::divide(balance * risk, 100), loss_per_unit);
  }

  // Rounding down keeps the loss at the stop within the budget; rounding to the nearest step could
  // exceed it. The user's fixed volume is put on the same step.
  value = decimal::floor_to_step(value, step);
  // A volume that is too small is refused, not raised to the minimum. With a budget of 10 and a
  // loss of 5000 per unit the result is 0.002, which floors to 0 on a 0.01 step; the 0.01 minimum
  // would lose 50.
  if (value < minimum) {
    // In fixed mode the tick was not read and is still 0, so the division must be skipped; the
    // message then shows both amounts as zero.
    const Decimal minimum_loss = fixed ? Decimal(0) : Decimal(decimal::divide(distance, tick) * tick_loss * minimum);
    const Decimal budget = fixed ? Decimal(0) : decimal::divide(balance * risk, 100);
    throw PlanValidationError("经纪商最小手数" + format(minimum) + "的预计止损" + format(minimum_loss, 2) +
                              "超过本单风险预算" + format(budget, 2) + " " + currency_of(config, account) +
                              "，本次不下单");
  }
  // The maximum is floored as well, in case it does not lie on the step. A maximum of 0 or none
  // sets no upper limit.
  if (maximum > 0 && value > maximum) value = decimal::floor_to_step(maximum, step);
  return value;
}

Json _position_sizing_context(const Config& config, const Json& context, const Json& market_rules,
                              const AccountState& account, const Json& profile, const Json& closed_records) {
  const Decimal configured =
      std::min(setting(config, keys::pure_ai_max_risk_pct), setting(config, keys::pure_ai_absolute_max_risk_pct));
  // Absent rules stay empty here instead of taking the defaults of _symbol_rules, so the AI's
  // context does not rest on assumed broker figures.
  const Json rules = market_rules.is_object() ? market_rules : Json::object();
  const Decimal bid = context_quote(context, "bid");
  const Decimal ask = context_quote(context, "ask");
  const Decimal spread = abs_of(ask - bid);
  const Decimal mid = decimal::divide(ask + bid, 2);
  // No plan exists yet, so the profile's stop floor at the mid price serves as the typical stop
  // distance.
  const Decimal typical_stop =
      adaptive_distance_floors(context, profile_key(profile), mid, spread,
                               broker_minimum(rules))
          .stop_floor;
  const Decimal tick = tick_of(rules);
  const Decimal tick_loss = _tick_loss_value(rules);
  // Without tick data the loss per unit is passed on as 0; building the context does not throw for
  // it here, unlike _volume.
  const Decimal loss_per_unit = tick > 0 && tick_loss > 0 ? Decimal(decimal::divide(typical_stop, tick) * tick_loss) : Decimal(0);
  const Decimal balance = balance_of(account);
  const Decimal reference = reference_position_size(balance, configured, loss_per_unit, rule(rules, "volume_step"),
                                                    rule(rules, "volume_min"), rule(rules, "volume_max"));
  SizingContextInputs inputs;
  inputs.current_balance = balance;
  inputs.configured_risk_pct = configured;
  inputs.reference_volume = reference;
  inputs.typical_stop_distance = typical_stop;
  inputs.sizing_mode = config.get(keys::pure_ai_sizing_mode);
  inputs.fixed_volume = setting(config, keys::pure_ai_fixed_volume);
  return sizing_context(closed_records, "mt5", config.get(keys::trading_symbol), inputs);
}

// ---- Prices ------------------------------------------------------------------------------------

Json _symbol_rules(const BrokerMarketSnapshot& snapshot) {
  const Json rules = snapshot.field("symbol_rules");
  if (rules.is_object() && !rules.empty()) return rules;
  // These defaults carry no tick value. Snapping and fixed volumes work with them, but automatic
  // sizing still stops in _volume for lack of a tick loss.
  return Json{{"digits", 2},          {"point", 0.01},      {"tick_size", 0.01},        {"volume_min", 0.01},
              {"volume_max", 100.0},  {"volume_step", 0.01}, {"stops_level_points", 0}, {"spread_points", 0}};
}

// Snaps first, then moves whole numbers, so 1999.996 on a 0.01 tick counts as 2000. A LONG LIMIT
// with entry 2000, stop 1990 and take 2020 becomes 1999.93, 1989.93 and 2020.07. A side other than
// LONG is handled as SHORT.
PlanPrices _snap_prices(std::string_view side_text, std::string_view type_text, const Decimal& entry,
                        const Decimal& stop, const Decimal& take, const Json& rules) {
  const Decimal tick = tick_of(rules);
  if (!(tick > 0)) throw RuntimeError("经纪商Tick Size无效");
  PlanPrices prices{decimal::snap_half_even(entry, tick), decimal::snap_half_even(stop, tick),
                    decimal::snap_half_even(take, tick)};
  // On a tick of 1 each grid price is a whole number, so the step away would shift them all
  // without avoiding anything.
  if (tick < 1) {
    const bool is_long = loose::upper(loose::trim(side_text)) == "LONG";
    const std::string type = loose::upper(loose::trim(type_text));
    const Decimal nudge = tick * 7;
    auto whole = [](const Decimal& value) { return value == boost::multiprecision::floor(value); };
    // Round numbers draw stops and orders; step off them in the direction that costs no protection.
    if ((type == "LIMIT" || type == "STOP_MARKET") && whole(prices.entry)) {
      // LONG LIMIT and SHORT STOP_MARKET entries wait below the quote and move down; SHORT LIMIT
      // and LONG STOP_MARKET entries wait above it and move up. A market entry is left where it
      // is.
      const bool down = (type == "LIMIT") == is_long;
      prices.entry += down ? Decimal(-nudge) : nudge;
    }
    if (whole(prices.stop)) prices.stop += is_long ? Decimal(-nudge) : nudge;
    if (whole(prices.take)) prices.take += is_long ? nudge : Decimal(-nudge);
    prices = {decimal::snap_half_even(prices.entry, tick), decimal::snap_half_even(prices.stop, tick),
              decimal::snap_half_even(prices.take, tick)};
  }
  return prices;
}

std::pair<Decimal, bool> _repair_limit_entry(const Config& config, std::string_view side_text,
                                             std::string_view type_text, const Decimal& entry, const Decimal& stop,
                                             const Decimal& take, const Decimal& bid, const Decimal& ask,
                                             const Json& rules, const Json& context, bool qorv_trader) {
  const std::string type = loose::upper(loose::trim(type_text));
  const std::string side = loose::upper(loose::trim(side_text));
  // Market entries have no waiting distance to repair, and with rule protection off the plan's
  // entry is respected as given.
  if ((type != "LIMIT" && type != "STOP_MARKET") || !_rules_protection_enabled(config)) return {entry, false};
  const Decimal tick = tick_of(rules);
  if (!(tick > 0) || (side != "LONG" && side != "SHORT")) return {entry, false};
  const Decimal spread = spread_of(bid, ask);
  const Decimal minimum = broker_minimum(rules);
  // Half the adaptive stop floor is the waiting distance _validate_prices also asks for, so the
  // two formulas should change together. A qorv_trader plan needs just the largest of broker
  // minimum, spread and tick.
  const Decimal floor = qorv_trader ? std::max({minimum, spread, tick})
                                    : std::max({minimum, spread,
                                                decimal::divide(regular_stop_floor(config, context, entry, spread, minimum), 2)});
  const bool is_long = side == "LONG";
  Decimal distance = 0;
  Decimal repaired = entry;
  if (type == "LIMIT") {
    // LONG is measured from the ask and SHORT from the bid. An entry on the wrong side of the
    // quote gives a negative distance, falls under the floor and is moved across to the right
    // side.
    distance = is_long ? Decimal(ask - entry) : Decimal(entry - bid);
    // Rounding goes away from the quote, so the tick grid cannot eat into the floor. With ask
    // 100.03, floor 0.5 and tick 0.25, the target 99.53 becomes 99.5, a distance of 0.53.
    repaired = is_long ? decimal::floor_to_step(ask - floor, tick) : decimal::ceil_to_step(bid + floor, tick);
  } else {
    distance = is_long ? Decimal(entry - ask) : Decimal(bid - entry);
    repaired = is_long ? decimal::ceil_to_step(ask + floor, tick) : decimal::floor_to_step(bid - floor, tick);
  }
  if (distance >= floor) return {entry, false};
  // A moved entry must stay strictly between stop and take; otherwise the original is returned for
  // _validate_prices to judge. A qorv_trader plan skips this, since _repair_qorv_protection can
  // set its stop and take anew around the moved entry.
  if (!qorv_trader) {
    const bool inside = is_long ? (stop < repaired && repaired < take) : (take < repaired && repaired < stop);
    if (!inside) return {entry, false};
  }
  return {repaired, repaired != entry};
}

std::pair<Decimal, Decimal> _repair_qorv_protection(std::string_view side_text, const Decimal& entry,
                                                    const Decimal& stop, const Decimal& take, const Decimal& bid,
                                                    const Decimal& ask, const Json& rules, bool qorv_trader) {
  if (!qorv_trader) return {stop, take};
  const Decimal tick = tick_of(rules);
  const Decimal minimum = std::max({broker_minimum(rules), spread_of(bid, ask), tick});
  const std::string side = loose::upper(loose::trim(side_text));
  if (!(tick > 0) || !(minimum > 0) || (side != "LONG" && side != "SHORT")) return {stop, take};
  Decimal new_stop = stop;
  Decimal new_take = take;
  if (side == "LONG") {
    // The stop is settled before the target because the target's minimum depends on the stop
    // distance. A stop already far enough out is left alone; a moved one is rounded away from the
    // entry.
    if (!(new_stop < entry) || entry - new_stop < minimum) new_stop = decimal::floor_to_step(entry - minimum, tick);
    // Half the stop distance matches the 0.5 reward/risk floor in _validate_prices. With entry
    // 100, stop 97 and a minimum of 0.5 the target needs 1.5, so a take of 101 moves to 101.5.
    const Decimal target_minimum = std::max(minimum, decimal::divide(entry - new_stop, 2));
    if (!(new_take > entry) || new_take - entry < target_minimum) {
      new_take = decimal::ceil_to_step(entry + target_minimum, tick);
    }
  } else {
    if (!(new_stop > entry) || new_stop - entry < minimum) new_stop = decimal::ceil_to_step(entry + minimum, tick);
    const Decimal target_minimum = std::max(minimum, decimal::divide(new_stop - entry, 2));
    if (!(new_take < entry) || entry - new_take < target_minimum) {
      new_take = decimal::floor_to_step(entry - target_minimum, tick);
    }
  }
  return {new_stop, new_take};
}

void _validate_prices(const Config& config, std::string_view side_text, std::string_view type_text,
                      const Decimal& entry, const Decimal& stop, const Decimal& take, const Decimal& bid,
                      const Decimal& ask, const Json& rules, const Json& context, bool qorv_trader) {
  const std::string side = loose::upper(loose::trim(side_text));
  const std::string type = loose::upper(loose::trim(type_text));
  const bool is_long = side == "LONG";
  // The strict order also rules out a zero stop distance, which the reward/risk division below
  // relies on.
  if (is_long && !(stop < entry && entry < take)) throw RuntimeError("多单价格顺序错误");
  if (!is_long && !(take < entry && entry < stop)) throw RuntimeError("空单价格顺序错误");
  if (type == "LIMIT" && (is_long ? entry >= ask : entry <= bid)) throw RuntimeError("限价单位于现价错误一侧");
  if (type == "STOP_MARKET" && (is_long ? entry <= ask : entry >= bid)) throw RuntimeError("突破Stop位于现价错误一侧");

  const Decimal tick = tick_of(rules);
  const Decimal spread = spread_of(bid, ask);
  const Decimal minimum = broker_minimum(rules);
  // The broker minimum applies whether or not rule protection is on; a qorv_trader plan must also
  // clear the spread and one tick.
  const Decimal protection = qorv_trader ? std::max({minimum, tick, spread}) : minimum;
  const Decimal stop_distance = abs_of(entry - stop);
  const Decimal target_distance = abs_of(take - entry);
  if (stop_distance < protection || target_distance < protection) throw RuntimeError("止损或止盈小于经纪商最小距离");
  // From here the checks depend on rule protection, the reward/risk floor included: a target of 2
  // against a stop of 5 is 0.4 and is refused only while it is on.
  const bool protect = _rules_protection_enabled(config);
  if (protect && decimal::divide(target_distance, stop_distance) < Decimal("0.5")) throw RuntimeError("盈亏比低于0.5");
  if (!protect) return;

  DistanceFloors floors;
  if (qorv_trader) {
    // A qorv_trader plan has no ATR-style floor; stop and target share the distance already
    // checked above, and the frame text is what the target message would show.
    floors = {protection, protection, "spread/broker"};
  } else {
    floors = adaptive_distance_floors(context,
                                      config.get(keys::pure_ai_timeframe_profile), entry, spread, minimum);
  }
  if (type == "LIMIT") {
    const Decimal distance = is_long ? Decimal(ask - entry) : Decimal(entry - bid);
    // The adaptive floor is worked out for the entry passed in, which may differ from the one
    // _repair_limit_entry started from.
    const Decimal floor = std::max({protection, spread, decimal::divide(floors.stop_floor, 2)});
    if (distance < floor) {
      throw PlanValidationError("限价挂单距离现价过近（" + format(distance, 4) + " < " + format(floor, 4) +
                                "），容易瞬间成交；本轮改为继续观察");
    }
  } else if (type == "STOP_MARKET") {
    const Decimal distance = is_long ? Decimal(entry - ask) : Decimal(bid - entry);
    const Decimal floor = std::max({protection, tick, spread, decimal::divide(floors.stop_floor, 2)});
    if (distance < floor) {
      throw PlanValidationError("突破触发位距离现价/结构噪声过近（" + format(distance, 4) + " < " + format(floor, 4) +
                                "），容易形成假突破后打损");
    }
  }
  if (stop_distance < floors.stop_floor) {
    throw PlanValidationError("结构止损过紧（" + format(stop_distance, 4) + " < " + format(floors.stop_floor, 4) +
                              "），容易被正常波动扫损；本轮不下单");
  }
  if (target_distance < floors.target_floor) {
    throw PlanValidationError("止盈距离小于" + loose::upper(floors.frame) + "正常波动/点差缓冲（" +
                              format(target_distance, 4) + " < " + format(floors.target_floor, 4) + "），本轮不下单");
  }
}

// ---- Cash risk ---------------------------------------------------------------------------------

std::string _validate_account_risk(const Config& config, InstanceKind kind, const Decimal& entry, const Decimal& stop,
                                   const Decimal& volume, const AccountState& account, const Json& rules) {
  const Decimal tick = tick_of(rules);
  const Decimal tick_loss = _tick_loss_value(rules);
  const bool fixed = fixed_sizing(config);
  if (!(tick > 0) || !(tick_loss > 0)) {
    // A fixed volume goes through with a warning because its loss cannot be estimated without tick
    // data; an automatic volume has no basis at all and is refused.
    if (fixed) return "Broker profit metadata unavailable; fixed-volume order uses user-selected volume and broker-side SL";
    throw RuntimeError("自动手数需要经纪商盈亏试算数据；请在设置中点击安装桥接程序，并在MT5服务中重启BrightloomBridge");
  }
  // Entry 100 and stop 95 on a 0.01 tick are 500 ticks; at a tick loss of 1 and volume 0.2 the
  // loss is 100. With a balance of 10000 and a cap of 1 percent the maximum is also 100, and a
  // loss equal to the cap passes.
  const Decimal estimated = decimal::divide(abs_of(entry - stop), tick) * tick_loss * volume;
  const Decimal balance = balance_of(account);
  Decimal cap = configured_cap(config, kind);
  // Automatic trader orders answer to the shared risk budget. Fixed volumes and the hybrid
  // executor keep the configured cap, so a fixed volume can still be refused when tick data
  // exists.
  if (!fixed && kind != InstanceKind::kHybridExecutor) cap = risk_budget_limit_pct(config, balance);
  const Decimal maximum = decimal::divide(balance * cap, 100);
  if (estimated > maximum) {
    throw RuntimeError("预计止损" + format(estimated, 2) + "超过账户风险上限" + format(maximum, 2) + " " +
                       currency_of(config, account));
  }
  return {};
}

void _validate_total_account_risk(const Config& config, InstanceKind kind, const std::vector<RiskEntry>& entries,
                                  const AccountState& account, const Json& rules) {
  const Decimal tick = tick_of(rules);
  const Decimal tick_loss = _tick_loss_value(rules);
  if (!(tick > 0) || !(tick_loss > 0)) {
    // Several layers cannot be added up without tick data, so they are refused even with fixed
    // volumes. A single entry returns without an estimate.
    if (entries.size() > 1) throw RuntimeError("多仓位需要经纪商可试算的Tick盈亏参数，无法安全确认组合风险");
    return;
  }
  Decimal estimated = 0;
  // Adds the losses as if each layer filled and hit its own stop: 60 and 50 make 110, which breaks
  // a maximum of 100 although each would pass alone.
  for (const auto& item : entries) estimated += decimal::divide(abs_of(item.entry - item.stop), tick) * tick_loss * item.volume;
  const Decimal balance = balance_of(account);
  Decimal cap = configured_cap(config, kind);
  if (!fixed_sizing(config) && kind != InstanceKind::kHybridExecutor) {
    // The budget limit is asked for with the number of layers, while fixed volumes and the hybrid
    // executor hold the whole group under the same cap as one entry.
    cap = risk_budget_limit_pct(config, balance, static_cast<std::int64_t>(entries.size()));
  }
  const Decimal maximum = decimal::divide(balance * cap, 100);
  if (estimated > maximum) {
    throw RuntimeError("多仓位组合预计止损" + format(estimated, 2) + "超过总风险上限" + format(maximum, 2) + " " +
                       currency_of(config, account));
  }
}

}  // namespace brightloom::pure_ai::detail
