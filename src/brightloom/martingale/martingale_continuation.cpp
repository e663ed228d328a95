#include "brightloom/martingale/martingale_continuation.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {

constinit const std::string_view CONTINUATION_PLAN_RULE =
    "CONTINUATION ORDERS (optional, separate from the ladder):\n"
    "- Keep the recovery LIMIT entries in pending_orders unchanged and separate from the optional "
    "continuation_orders list; a continuation add never replaces, moves or blocks a valid LIMIT level.\n"
    "- Only when AI1's current structure and the next 1-30 minute path support a rising or falling rotation or "
    "an accepted same-direction continuation, propose at most three same-direction STOP_MARKET adds per side. "
    "Each item has side (LONG or SHORT, the ladder side), entry_price, stop_price, take_profit_price, "
    "forecast_minutes (1-30) and reason.\n"
    "- Explain the acceptance you expect, the invalidation, and the false-break or reversal evidence. Never claim "
    "a guaranteed forecast. Never propose an add in a flat range or into an adverse trend.\n"
    "- A proposal is not a submitted order: the controller waits for actual basket profit, two completed M1 "
    "directional closes and broker-confirmed profit protection before it places one add at a time.\n"
    "- Every add has its own structural stop, which may be tighter than the basket stop but never looser.\n"
    "- Adds use a non-increasing base volume, at least 1:1 gross reward to risk, and the one loss budget of the "
    "basket they join: all adds together use at most 25% of that budget and never more than the basket profit "
    "already protected by its stop.\n"
    "- Adds expire with the pending plan they came with (at most 10 minutes), are never renewed by a second "
    "analysis and never replace or block valid LIMIT entries.\n"
    "- The take_profit_price stays inside attainable structure and is never stretched to fit an add.\n"
    "- AI4 only reduces risk; new entries belong to AI1 and AI2. The native expert-advisor path does not use this "
    "schema. Return an empty continuation_orders list when no add is justified.";

namespace {

using loose::member;

double num(const Json& record, std::string_view key) { return loose::finite_or(member(record, key), 0.0); }

// The first of `keys` the map holds with a non-null value, read as a finite number (0 otherwise).
double first_number(const Json& record, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = member(record, key);
    if (!value.is_null()) return loose::finite_or(value, 0.0);
  }
  return 0.0;
}

double on_grid(double price, double tick) {
  return loose::round_half_even(loose::round_half_even(price / tick, 0) * tick, 10);
}

bool ordered(bool is_long, double stop, double entry, double take) {
  return is_long ? (stop < entry && entry < take) : (take < entry && entry < stop);
}

std::string state_of(const Json& order) { return loose::upper_text(member(order, "state")); }

}  // namespace

Json continuation_queue(const Json& raw, std::string_view side_in, std::int64_t expires_at, double base_volume,
                        const SymbolRules& rules) {
  Json out = Json::array();
  const std::string side = loose::upper(loose::trim(side_in));
  if (side != "LONG" && side != "SHORT") return out;
  const bool is_long = side == "LONG";
  const Json& proposals = raw.is_object() && raw.contains("continuation_orders")
                              ? raw["continuation_orders"]
                              : member(member(raw, "plan"), "continuation_orders");
  if (!proposals.is_array()) return out;

  const double tick = rules.tick_size > 0 ? rules.tick_size : rules.point;
  const double step = rules.volume_step > 0 ? rules.volume_step : rules.volume_min;
  const double minimum = rules.volume_min;
  for (double value : {tick, step, minimum, base_volume, static_cast<double>(expires_at)})
    if (!std::isfinite(value) || !(value > 0)) return out;
  const double volume = loose::round_half_even(std::floor((base_volume + step * 1e-8) / step) * step, 10);
  if (volume < minimum) return out;

  std::vector<double> taken;
  const std::size_t scan = std::min<std::size_t>(proposals.size(), 12);
  for (std::size_t i = 0; i < scan && out.size() < static_cast<std::size_t>(MAX_CONTINUATION_ORDERS); ++i) {
    const Json& proposal = proposals[i];
    if (!proposal.is_object() || loose::upper_text(member(proposal, "side")) != side) continue;
    const Json& type_value = member(proposal, "entry_type");
    const std::string type = type_value.is_null() ? std::string("STOP_MARKET") : loose::upper_text(type_value);
    if (type != "STOP" && type != "STOP_MARKET") continue;
    const std::string reason = cut_characters(loose::trim(loose::text(member(proposal, "reason"))), 300);
    if (reason.empty()) continue;
    const auto horizon = loose::number(member(proposal, "forecast_minutes"));
    if (!horizon || !std::isfinite(*horizon) || *horizon < 1 || *horizon > 30) continue;
    double entry = first_number(proposal, {"entry_price", "price"});
    double stop = first_number(proposal, {"stop_price", "stop_loss"});
    double take = first_number(proposal, {"take_profit_price", "take_profit"});
    if (!(entry > 0) || !(stop > 0) || !(take > 0) || !ordered(is_long, stop, entry, take)) continue;
    entry = on_grid(entry, tick);
    stop = on_grid(stop, tick);
    take = on_grid(take, tick);
    if (!ordered(is_long, stop, entry, take)) continue;
    if (std::find(taken.begin(), taken.end(), entry) != taken.end()) continue;
    taken.push_back(entry);
    Json order = Json::object();
    order["side"] = side;
    order["entry_price"] = entry;
    order["stop_loss"] = stop;
    order["take_profit"] = take;
    order["volume"] = volume;
    order["volume_step"] = step;
    order["volume_min"] = minimum;
    order["reason"] = reason;
    if (*horizon == std::trunc(*horizon)) {
      order["forecast_minutes"] = static_cast<std::int64_t>(*horizon);
    } else {
      order["forecast_minutes"] = *horizon;
    }
    order["expires_at"] = expires_at;
    order["state"] = CONTINUATION_WAITING;
    out.push_back(std::move(order));
  }
  std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) {
    return is_long ? a["entry_price"].get<double>() < b["entry_price"].get<double>()
                   : a["entry_price"].get<double>() > b["entry_price"].get<double>();
  });
  return out;
}

double continuation_target(std::string_view side, const Json& side_plan, double target) {
  const Json& orders = member(side_plan, "continuation_orders");
  if (!orders.is_array()) return target;
  const bool is_long = loose::upper(side) == "LONG";
  double out = target;
  for (const Json& order : orders) {
    const std::string state = state_of(order);
    if (state != CONTINUATION_REQUESTED && state != CONTINUATION_ACKNOWLEDGED) continue;
    const double take = num(order, "execution_take_profit");
    if (take > 0) out = is_long ? std::min(out, take) : std::max(out, take);
  }
  return out;
}

void retire_continuation(Json& side_plan) {
  if (!side_plan.is_object() || !side_plan.contains("continuation_orders") ||
      !side_plan["continuation_orders"].is_array())
    return;
  for (Json& order : side_plan["continuation_orders"])
    if (order.is_object() && state_of(order) == CONTINUATION_WAITING) order["state"] = CONTINUATION_CANCELED;
}

Json ContinuationTerms::to_json() const {
  return Json{{"price", price},
              {"volume", volume},
              {"stop_loss", stop_loss},
              {"take_profit", take_profit},
              {"reserved_loss", reserved_loss}};
}

std::optional<ContinuationTerms> continuation_terms(const Json& order, std::string_view side_in, const Json& sp,
                                                    const Json& status, double target, double now) {
  const std::string side = loose::upper(side_in);
  if ((side != "LONG" && side != "SHORT") || !order.is_object()) return std::nullopt;
  const bool is_long = side == "LONG";
  const std::string p = is_long ? "long" : "short";
  // 1.
  if (state_of(order) != CONTINUATION_WAITING || !(num(order, "expires_at") > now)) return std::nullopt;
  // 2.
  if (!(num(status, p + "_profit") > std::max(0.0, 0.25 * num(sp, "profit_target")))) return std::nullopt;
  // 3. A stop confirmed for exactly this basket.
  const double volume = num(status, p + "_volume");
  const double weighted = num(status, p + "_weighted_open_price");
  const std::int64_t positions = loose::integer_or(member(status, p + "_positions"), 0);
  const Json& exposure = member(sp, "last_total_stop_exposure");
  if (!exposure.is_array() || exposure.size() != 3 || loose::finite_or(exposure[0], -1.0) != volume ||
      loose::finite_or(exposure[1], -1.0) != weighted || loose::integer_or(exposure[2], -1) != positions)
    return std::nullopt;
  // 4.
  const double cap =
      loose::truthy(member(sp, "total_stop_enabled")) ? num(sp, "total_stop_loss") : num(sp, "basket_loss_cap");
  const double active = num(sp, "active_total_stop");
  const double basket_stop = active > 0 ? active : num(sp, "remote_stop");
  const double bid = num(status, "bid");
  const double ask = num(status, "ask");
  if (ask < bid) return std::nullopt;
  const double entry_quote = is_long ? ask : bid;
  const double protective_quote = is_long ? bid : ask;
  const double tick = num(sp, "tick_size");
  const double tick_value = num(sp, "tick_value");
  const double minimum = std::max(num(sp, "minimum_stop_distance"), 2.0 * tick);
  const double entry = num(order, "entry_price");
  const double order_volume = num(order, "volume");
  // 5.
  for (double value : {volume, weighted, tick, tick_value, cap, basket_stop, entry_quote, protective_quote, entry,
                       order_volume, target})
    if (!(value > 0)) return std::nullopt;
  // 6.
  if (is_long ? !(basket_stop < protective_quote - minimum) : !(basket_stop > protective_quote + minimum))
    return std::nullopt;
  if (is_long ? !(entry > entry_quote + minimum) : !(entry < entry_quote - minimum)) return std::nullopt;
  // 7. The tighter stop and the nearer take-profit.
  const double own_stop = num(order, "stop_loss");
  if (!(own_stop > 0)) return std::nullopt;
  const double stop = is_long ? std::max(basket_stop, own_stop) : std::min(basket_stop, own_stop);
  const double own_take = num(order, "take_profit");
  const double take = is_long ? std::min(target, own_take) : std::max(target, own_take);
  // 8.
  const double risk = is_long ? entry - stop : stop - entry;
  const double reward = is_long ? take - entry : entry - take;
  if (!(risk > minimum) || !(reward > minimum) || reward < risk) return std::nullopt;
  // 9. The profit the basket stop locks, and what is left of a quarter of the cap.
  const double locked = (is_long ? basket_stop - weighted : weighted - basket_stop) * volume / tick * tick_value;
  const double allowance = std::min(0.25 * cap, locked);
  const double reserved = num(sp, "continuation_reserved_loss");
  const double available = allowance - reserved;
  if (!(available > 0)) return std::nullopt;
  const double step = num(order, "volume_step");
  const double volume_min = num(order, "volume_min");
  if (!(step > 0) || !(volume_min > 0)) return std::nullopt;
  // 10.
  const double funded = available * tick / (risk * tick_value);
  const double add_volume =
      loose::round_half_even(std::floor((std::min(order_volume, funded) + step * 1e-8) / step) * step, 10);
  if (add_volume < volume_min) return std::nullopt;
  // 11.
  const double loss = risk * add_volume / tick * tick_value;
  if (!(locked > 0) || loss + reserved > allowance + 1e-8) return std::nullopt;
  return ContinuationTerms{entry, add_volume, stop, take, loss};
}

}  // namespace brightloom::martingale
