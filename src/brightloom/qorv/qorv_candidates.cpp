#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_candidates_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include "brightloom/base/decimal.h"

namespace brightloom {
namespace {

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

using loose::member_or_null;

bool is_object(const Json& value) { return value.is_object(); }
bool is_nonempty_object(const Json& value) { return value.is_object() && !value.empty(); }

// Null and "" count as empty; everything else (0 and false included) is a value.
bool is_empty_value(const Json& value) { return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()); }

// The first member that is set: null, false, 0, "" and empty containers count as absent (a 0 price
// or setting is no reading), so the next member or the caller's default stands in.
const Json& first_non_empty(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = member_or_null(object, key);
    if (loose::truthy(value)) return value;
  }
  return null_json();
}

std::optional<double> finite_number(const Json& value) {
  auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

using loose::upper_text;

// LONG or SHORT written as such (any case), else "".
std::string long_short(const Json& value) {
  std::string side = upper_text(value);
  return side == "LONG" || side == "SHORT" ? side : std::string();
}

double side_sign(std::string_view side) { return side == "LONG" ? 1.0 : -1.0; }

// ---- Bars ----

struct BarView {
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};

// The first of the members that reads as a finite, non-zero number, else 0.
double first_number(const Json& bar, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto value = finite_number(member_or_null(bar, key));
    if (value && *value != 0.0) return *value;
  }
  return 0.0;
}

BarView bar_view(const Json& bar) {
  BarView view;
  view.close = first_number(bar, {"close", "last", "price"});
  view.high = first_number(bar, {"high"});
  view.low = first_number(bar, {"low"});
  if (view.high == 0.0) view.high = view.close;
  if (view.low == 0.0) view.low = view.close;
  return view;
}

std::vector<BarView> bar_views(const Json& bars, std::size_t last) {
  std::vector<BarView> views;
  if (!bars.is_array()) return views;
  const std::size_t begin = bars.size() > last ? bars.size() - last : 0;
  for (std::size_t i = begin; i < bars.size(); ++i) views.push_back(bar_view(bars[i]));
  return views;
}

// The bar list of a timeframe entry: an array as it is, an object's recent_bars, else its bars.
Json entry_bars(const Json& entry) {
  if (entry.is_array()) return entry;
  if (entry.is_object()) {
    const Json& recent = member_or_null(entry, "recent_bars");
    if (recent.is_array() && !recent.empty()) return recent;
    const Json& bars = member_or_null(entry, "bars");
    if (bars.is_array()) return bars;
    if (recent.is_array()) return recent;
  }
  return Json::array();
}

Json last_objects(const Json& list, std::size_t count) {
  Json objects = Json::array();
  if (!list.is_array()) return objects;
  for (const auto& item : list) {
    if (item.is_object()) objects.push_back(item);
  }
  if (objects.size() > count) objects.erase(objects.begin(), objects.end() - static_cast<std::ptrdiff_t>(count));
  return objects;
}

// ---- Settings readings ----

std::int64_t whole_clamped(const Json& value, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  auto number = finite_number(value);
  if (!number) return fallback;
  const double truncated = std::trunc(*number);
  if (truncated <= static_cast<double>(low)) return low;
  if (truncated >= static_cast<double>(high)) return high;
  return static_cast<std::int64_t>(truncated);
}

Json strategy_route(const Json& content) {
  const Json& route = member_or_null(content, "strategy_route");
  if (is_nonempty_object(route)) return route;
  const Json& classified = member_or_null(member_or_null(content, "deterministic_classifier"), "strategy_route");
  if (is_object(classified)) return classified;
  return Json::object();
}

std::vector<std::string> upper_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    std::string value = upper_text(item);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string selected_profile(const Json& content) {
  std::string profile = loose::lower(loose::trim(loose::text(member_or_null(member_or_null(content, "constraints"), "selected_profile"))));
  return profile.empty() ? std::string("short") : profile;
}

double minimum_reward_risk(const Json& content) {
  return std::clamp(loose::finite_or(member_or_null(member_or_null(content, "constraints"), "minimum_reward_risk"), 1.2), 1.0, 10.0);
}

int profile_expiry_minutes(std::string_view profile) {
  if (profile == "scalp") return 3;
  if (profile == "short") return 5;
  if (profile == "swing") return 8;
  if (profile == "position") return 10;
  return 5;
}

// ---- Trader entry candidates ----

struct TraderContext {
  const QorvMarketInputs& in;   // quotes, ATR, tick, floor and the market
  std::string profile;          // the content's profile: expiry, and structure in the trader scope
  std::string structure_profile;
  double min_rr = 1.2;
  QorvLevels levels;
};

double legal_entry(const TraderContext& ctx, std::string_view side, std::string_view entry_type, double value) {
  const bool is_long = side == "LONG";
  double entry = value;
  if (entry_type == "STOP_MARKET" || entry_type == "STOP") {
    entry = is_long ? std::max(value, ctx.in.ask + ctx.in.floor) : std::min(value, ctx.in.bid - ctx.in.floor);
  } else if (entry_type == "LIMIT") {
    entry = is_long ? std::min(value, ctx.in.ask - ctx.in.floor) : std::max(value, ctx.in.bid + ctx.in.floor);
  } else if (entry_type == "MARKET") {
    entry = is_long ? ctx.in.ask : ctx.in.bid;
  }
  return _tick(entry, ctx.in.tick);
}

std::optional<QorvCandidate> trader_candidate(const TraderContext& ctx, std::string_view kind, std::string_view side,
                                              std::string_view entry_type, double value) {
  if (side != "LONG" && side != "SHORT") return std::nullopt;
  const double entry = legal_entry(ctx, side, entry_type, value);
  auto structure =
      _trader_structure(ctx.in.market, ctx.structure_profile, side, entry_type, entry, ctx.in.tick, ctx.in.floor, ctx.min_rr);
  if (!structure || !(entry > 0.0)) return std::nullopt;
  const double stop = _tick(structure->stop, ctx.in.tick);
  const double target = _tick(structure->target, ctx.in.tick);
  const bool is_long = side == "LONG";
  if (is_long ? !(stop < entry && entry < target) : !(target < entry && entry < stop)) return std::nullopt;
  if (entry_type == "STOP_MARKET" && (is_long ? !(entry > ctx.in.ask) : !(entry < ctx.in.bid))) return std::nullopt;
  if (entry_type == "LIMIT" && (is_long ? !(entry < ctx.in.ask) : !(entry > ctx.in.bid))) return std::nullopt;

  const double distance = std::max({1.25 * ctx.in.atr, 1.25 * std::fabs(entry - stop), 4.0 * ctx.in.floor});
  const double cancel_below =
      _tick(std::min(ctx.levels.support - ctx.in.floor, std::min(entry, ctx.in.bid) - distance), ctx.in.tick);
  const double cancel_above =
      _tick(std::max(ctx.levels.resistance + ctx.in.floor, std::max(entry, ctx.in.ask) + distance), ctx.in.tick);

  const std::string side_text(side);
  const std::string type_text(entry_type);
  QorvCandidate row = Json::object();
  row["candidate_id"] = _candidate_id(kind, side);
  row["action"] = is_long ? "PLAN_LONG" : "PLAN_SHORT";
  row["execution"] = kind == "ANTI_MARTINGALE" ? "ANTI_MARTINGALE" : "TRADER";
  row["strategy_kind"] = std::string(kind);
  row["direction"] = side_text;
  row["side"] = side_text;
  row["entry_type"] = type_text;
  row["entry_price"] = entry;
  row["trigger_price"] = entry;
  row["stop_price"] = stop;
  row["take_profit_price"] = target;
  row["expires_minutes"] = profile_expiry_minutes(ctx.profile);
  row["confidence"] = 58;
  row["estimated_fill_probability"] = 45;
  row["estimated_target_before_stop_probability"] = 62;
  row["pending_expected_path"] = {
      {"summary", side_text + " " + type_text + " candidate follows the local structure toward its protected target."},
      {"stages", Json::array({"current quote remains inside the valid structure band",
                              "entry is reached on the selected order path",
                              "target is attempted before structural invalidation"})},
      {"required_confirmations", Json::array({"fresh broker quote", "entry remains on the legal side of market"})},
      {"failure_signals", Json::array({"price leaves the cancellation band", "broker geometry becomes invalid"})},
  };
  row["pending_invalidation"] = {
      {"cancel_if_below", cancel_below},
      {"cancel_if_above", cancel_above},
      {"lower_reason", "local structure failed below the candidate band"},
      {"upper_reason", "local structure failed above the candidate band"},
  };
  row["pre_entry_confirmation_state"] = "CONFIRMED";
  row["candidate_zone_market_authorized"] = kind == "CANDIDATE_ZONE_MARKET";
  row["reason"] = "Local broker-valid candidate selected by Qorv; final execution checks remain authoritative.";
  return row;
}

constexpr std::array<std::string_view, 7> kTraderKinds = {"HEDGE_STOP",         "DIRECT_MARKET",
                                                          "ANTI_MARTINGALE",    "TRADER_BREAKOUT",
                                                          "TRADER_PULLBACK",    "CANDIDATE_ZONE_MARKET",
                                                          "CANDIDATE_ZONE_PULLBACK"};

QorvCatalogue trader_candidates(const Json& content, const QorvMarketInputs& inputs, const QorvLevels& levels,
                                const std::string& scope) {
  QorvCatalogue rows;
  const Json route = strategy_route(content);
  const std::vector<std::string> allowed = upper_list(member_or_null(route, "allowed_strategies"));
  if (!allowed.empty()) {
    bool any = false;
    for (auto kind : kTraderKinds) any = any || contains(allowed, kind);
    if (!any) return rows;
  }
  auto kind_allowed = [&](std::string_view kind) {
    if (allowed.empty()) return kind != "HEDGE_STOP" && kind != "ANTI_MARTINGALE";
    return contains(allowed, kind);
  };

  const bool trader_scope = scope == "trader";
  TraderContext ctx{inputs, selected_profile(content), "", minimum_reward_risk(content), levels};
  ctx.structure_profile = trader_scope ? ctx.profile : std::string("scalp");

  const Json ai1 = trader_scope && is_nonempty_object(member_or_null(content, "ai1")) ? member_or_null(content, "ai1") : Json::object();
  const bool has_ai1 = !ai1.empty();
  const Json& zone = member_or_null(ai1, "candidate_zone");

  std::string market_direction;
  {
    const Json* source = &member_or_null(ai1, "first_leg_direction");
    if (is_empty_value(*source)) source = &member_or_null(route, "pressure_direction");
    if (is_empty_value(*source)) source = &member_or_null(route, "path_direction");
    market_direction = long_short(*source);
  }

  const Json& timeframes = member_or_null(inputs.market, "timeframes");
  const std::vector<BarView> local_m1 = bar_views(last_objects(entry_bars(member_or_null(timeframes, "m1")), 8), 8);
  const std::vector<BarView> local_m5 = bar_views(last_objects(entry_bars(member_or_null(timeframes, "m5")), 4), 4);
  double trader_range = 0.0;
  if (local_m1.size() >= 6) {
    double sum = 0.0;
    for (const auto& bar : local_m1) sum += bar.high - bar.low;
    trader_range = sum / static_cast<double>(local_m1.size());
  }
  const double spread = std::max(0.0, ctx.in.ask - ctx.in.bid);
  auto add = [&rows](std::optional<QorvCandidate> row) {
    if (row) rows.push_back(std::move(*row));
  };
  const std::array<std::string, 2> both_sides = {"LONG", "SHORT"};

  // Continuation STOP beyond the local structure.
  if (kind_allowed("TRADER_BREAKOUT")) {
    const Json& range_edge = is_object(member_or_null(member_or_null(content, "deterministic_classifier"), "range_edge_breakout"))
                                 ? member_or_null(member_or_null(content, "deterministic_classifier"), "range_edge_breakout")
                                 : member_or_null(inputs.market, "range_edge_breakout");
    const std::string ai1_first_leg = long_short(member_or_null(ai1, "first_leg_direction"));
    for (const auto& side : both_sides) {
      if (trader_scope) {
        if (has_ai1) {
          if (upper_text(member_or_null(ai1, "regime")) == "EXTREME_RISK") continue;
          if (!ai1_first_leg.empty() && ai1_first_leg != side) continue;
        }
        if (local_m1.size() < 6 || local_m5.size() < 3) continue;
      }
      double level = 0.0;
      if (trader_scope) {
        level = side == "LONG" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        for (const auto* bars : {&local_m1, &local_m5}) {
          for (const auto& bar : *bars) level = side == "LONG" ? std::max(level, bar.high) : std::min(level, bar.low);
        }
      } else {
        level = side == "LONG" ? levels.resistance : levels.support;
      }
      if (scope == "hybrid" && is_object(range_edge) && loose::truthy(member_or_null(range_edge, "prebreak_ready"))) {
        const std::string edge_side = upper_text(member_or_null(range_edge, "direction"));
        if (edge_side == side) {
          level = loose::finite_or(member_or_null(range_edge, "level"), level);
        } else if (edge_side == "LONG" || edge_side == "SHORT") {
          continue;
        }
      }
      const double noise = trader_scope ? std::max({ctx.in.floor, 0.1 * ctx.in.atr, 0.15 * trader_range}) : 0.1 * ctx.in.atr;
      const double value = side == "LONG" ? level + noise + ctx.in.tick : level - noise - ctx.in.tick;
      auto row = trader_candidate(ctx, "TRADER_BREAKOUT", side, "STOP_MARKET", value);
      if (!row) continue;
      std::string hint = "local M1/M5 structure supports a bounded breakout candidate";
      if (trader_scope && has_ai1) {
        const Json& edge = member_or_null(ai1, "range_edge_breakout");
        const bool direction_ok =
            ai1_first_leg == side ||
            (member_or_null(edge, "structure_confirmed").is_boolean() && member_or_null(edge, "structure_confirmed").get<bool>() &&
             upper_text(member_or_null(edge, "direction")) == side);
        const bool execution_ok = upper_text(member_or_null(ai1, "preferred_execution")) == "TRADER_BREAKOUT" ||
                                  loose::finite_or(member_or_null(ai1, "breakout_probability"), 0.0) >= 40.0;
        hint = direction_ok && execution_ok ? "AI1 structure and direction support a breakout candidate"
                                            : "AI1 neutral/waiting; retained as a bounded breakout observation candidate";
      }
      (*row)["ai1_execution_hint"] = hint;
      if (trader_scope) {
        (*row)["local_breakout_guard"] = {
            {"side", side},
            {"structure", level},
            {"noise", noise},
            {"m1_bars", local_m1.size()},
            {"m5_bars", local_m5.size()},
            {"cost_distance", spread},
        };
      }
      rows.push_back(std::move(*row));
    }
  }

  // Retest LIMIT at the nearest level.
  if (kind_allowed("TRADER_PULLBACK")) {
    add(trader_candidate(ctx, "TRADER_PULLBACK", "LONG", "LIMIT", std::min(levels.support, ctx.in.ask - ctx.in.floor)));
    add(trader_candidate(ctx, "TRADER_PULLBACK", "SHORT", "LIMIT", std::max(levels.resistance, ctx.in.bid + ctx.in.floor)));
  }

  if (kind_allowed("CANDIDATE_ZONE_PULLBACK")) {
    const Json& zone_direction = member_or_null(zone, "direction");
    const std::string zone_side = long_short(is_empty_value(zone_direction) ? Json(market_direction) : zone_direction);
    std::vector<std::string> sides;
    if (zone_side.empty()) {
      sides = {"LONG", "SHORT"};
    } else {
      sides = {zone_side};
    }
    for (const auto& side : sides) {
      const double fallback = side == "LONG" ? levels.support : levels.resistance;
      const double value = loose::finite_or(first_non_empty(zone, {"entry_price", "price", "retest_price"}), fallback);
      auto row = trader_candidate(ctx, "CANDIDATE_ZONE_PULLBACK", side, "LIMIT", value);
      if (!row) continue;
      (*row)["candidate_zone_pullback"] = true;
      rows.push_back(std::move(*row));
    }
  }

  if (kind_allowed("DIRECT_MARKET")) {
    std::string side = market_direction;
    if (side.empty() && trader_scope) side = long_short(member_or_null(zone, "direction"));
    if (!side.empty()) {
      auto row = trader_candidate(ctx, "DIRECT_MARKET", side, "MARKET", ctx.in.mid);
      if (row) {
        (*row)["direct_market_authorized"] = true;
        rows.push_back(std::move(*row));
      }
    }
  }

  if (kind_allowed("CANDIDATE_ZONE_MARKET")) {
    for (const auto& side : both_sides) {
      if (trader_scope && has_ai1) {
        const Json& confirmed = member_or_null(zone, "entry_confirmed");
        if (long_short(member_or_null(zone, "direction")) != side) continue;
        if (!(confirmed.is_boolean() && confirmed.get<bool>())) continue;
        if (!(loose::finite_or(member_or_null(zone, "probability"), 0.0) >= 55.0)) continue;
      }
      add(trader_candidate(ctx, "CANDIDATE_ZONE_MARKET", side, "MARKET", ctx.in.mid));
    }
  }

  if (contains(allowed, "HEDGE_STOP")) {
    const Json& hedge = member_or_null(route, "hedge_stop");
    const std::string side = long_short(member_or_null(hedge, "direction"));
    if (is_object(hedge) && loose::truthy(member_or_null(hedge, "eligible")) && !side.empty()) {
      const double value = side == "LONG" ? levels.resistance + 0.12 * ctx.in.atr : levels.support - 0.12 * ctx.in.atr;
      auto row = trader_candidate(ctx, "HEDGE_STOP", side, "STOP_MARKET", value);
      if (row) {
        (*row)["expires_minutes"] = whole_clamped(member_or_null(hedge, "expiry_minutes"), 10, 5, 15);
        (*row)["hedge_stop"] = true;
        (*row)["maximum_entries"] = 1;
        (*row)["size_factor_cap"] = std::clamp(loose::finite_or(member_or_null(hedge, "size_factor_cap"), 0.35), 0.05, 0.35);
        rows.push_back(std::move(*row));
      }
    }
  }

  // Add to a profitable, protected hybrid trader position.
  if (contains(allowed, "ANTI_MARTINGALE")) {
    const Json& activity = member_or_null(content, "active_hybrid_activity");
    const Json& position = member_or_null(activity, "trader_position");
    const Json& orders = member_or_null(activity, "trader_orders");
    double order_count = 0.0;
    if (orders.is_array()) {
      order_count = static_cast<double>(orders.size());
    } else if (!orders.is_null()) {
      order_count = loose::finite_or(orders, 1.0);
    }
    const std::string side = long_short(member_or_null(position, "side"));
    const double existing_stop = loose::finite_or(member_or_null(position, "stop_loss"), 0.0);
    if (is_object(position) && loose::finite_or(member_or_null(position, "floating_profit"), 0.0) > 0.0 &&
        loose::truthy(member_or_null(position, "stop_loss")) && order_count == 0.0 && !side.empty()) {
      const double value = side == "LONG" ? levels.resistance + 0.12 * ctx.in.atr : levels.support - 0.12 * ctx.in.atr;
      auto row = trader_candidate(ctx, "ANTI_MARTINGALE", side, "STOP_MARKET", value);
      if (row) {
        const double entry = (*row)["entry_price"].get<double>();
        if (existing_stop > 0.0 && (side == "LONG" ? existing_stop < entry : existing_stop > entry)) {
          (*row)["execution"] = "ANTI_MARTINGALE";
          (*row)["strategy_kind"] = "ANTI_MARTINGALE";
          (*row)["stop_price"] = existing_stop;
          rows.push_back(std::move(*row));
        }
      }
    }
  }
  return rows;
}

// ---- Martingale ladders ----

struct LadderSettings {
  std::int64_t configured_max = 5;
  bool two_way_mode = false;
  double start_volume = 0.01;
  double multiplier = 1.1;
  std::int64_t expiry = 10;
  bool allow_two_way = true;
  bool ea_execution = false;
};

LadderSettings ladder_settings(const Json& content, bool hybrid) {
  Json merged = Json::object();
  auto overlay = [&merged](const Json& source) {
    if (!source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) merged[it.key()] = it.value();
  };
  overlay(member_or_null(member_or_null(content, "probability_trajectory"), "martingale_ai_settings"));
  overlay(member_or_null(content, "martingale_ai_settings"));
  if (hybrid) overlay(member_or_null(content, "hybrid_controls"));

  LadderSettings settings;
  settings.configured_max =
      whole_clamped(first_non_empty(merged, {"max_pending_per_side", "max_levels", "max_pending_levels"}), 5, 1, 20);
  const std::string mode =
      loose::lower(loose::trim(loose::text(first_non_empty(merged, {"direction_mode", "martingale_ai_direction_mode"}))));
  settings.two_way_mode = mode == "both" || mode == "dual" || mode == "two_way" || mode == "双向";
  settings.start_volume =
      std::max(0.01, loose::finite_or(first_non_empty(merged, {"start_volume", "martingale_ai_start_volume"}), 0.01));
  settings.multiplier = std::clamp(
      loose::finite_or(first_non_empty(merged, {"volume_multiplier", "martingale_ai_volume_multiplier"}), 1.1), 1.0, 5.0);
  settings.expiry = whole_clamped(first_non_empty(merged, {"pending_expiry_minutes"}), 10, 1, 10);
  const Json& two_way = member_or_null(merged, "allow_two_way_martingale");
  settings.allow_two_way = is_empty_value(two_way) ? true : loose::truthy(two_way);
  settings.ea_execution = loose::lower(loose::trim(loose::text(member_or_null(merged, "execution_mode")))) == "ea";
  return settings;
}

struct SideLadders {
  std::string side;
  std::int64_t cap = 0;
  std::vector<std::int64_t> counts;
  std::vector<QorvCandidate> ladders;  // one per count, same order
};

std::vector<std::int64_t> level_counts(std::int64_t cap, bool hybrid) {
  const std::int64_t minimum = hybrid ? 2 : 1;
  std::vector<std::int64_t> extra = {minimum, std::min<std::int64_t>(2, cap), std::max(minimum, (cap + 1) / 2)};
  std::sort(extra.begin(), extra.end());
  std::vector<std::int64_t> counts = {cap};
  for (auto count : extra) {
    if (count != cap && !std::count(counts.begin(), counts.end(), count)) counts.push_back(count);
  }
  return counts;
}

Json ladder_plan(const QorvCandidate& ladder) {
  Json plan = Json::object();
  for (auto key : {"entries", "pending_orders", "direction", "direction_mode", "planned_levels_per_side",
                   "expected_path", "cancel_if_below", "cancel_if_above"}) {
    plan[key] = ladder[key];
  }
  return plan;
}

QorvCandidate one_side_ladder(const std::string& side, std::int64_t count, std::int64_t cap, double mid, double spacing,
                              double atr, double floor, double tick, const LadderSettings& settings) {
  Json levels = Json::array();
  const double sign = side_sign(side);
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (std::int64_t i = 1; i <= count; ++i) {
    const double price = _tick(mid - sign * static_cast<double>(i) * spacing, tick);
    lowest = std::min(lowest, price);
    highest = std::max(highest, price);
    Json level = Json::object();
    level["side"] = side;
    level["entry_type"] = "LIMIT";
    level["entry_price"] = price;
    level["price"] = price;
    level["volume"] =
        loose::round_half_even(settings.start_volume * std::pow(settings.multiplier, static_cast<double>(i - 1)), 8);
    level["level"] = i;
    level["reason"] = "Qorv local " + side + " level " + std::to_string(i) + " within selected " +
                      std::to_string(count) + "-level structure";
    levels.push_back(std::move(level));
  }
  const double distance = std::max({1.5 * atr, spacing * static_cast<double>(count + 1), 4.0 * floor});

  QorvCandidate ladder = Json::object();
  ladder["candidate_id"] = _candidate_id("martingale", side, static_cast<int>(count));
  ladder["execution"] = "MARTINGALE_SINGLE";
  ladder["strategy_kind"] = "MARTINGALE";
  ladder["action"] = "ALLOW_EA";
  ladder["direction"] = side;
  ladder["direction_mode"] = "one_way";
  ladder["pending_orders"] = levels;
  ladder["entries"] = levels;
  ladder["planned_levels_per_side"] = {{side, count}};
  ladder["duration_minutes"] = settings.expiry;
  ladder["pending_expiry_minutes"] = settings.expiry;
  ladder["expires_minutes"] = settings.expiry;
  ladder["layer_count_reason"] = "Selected structure has " + std::to_string(count) + " of at most " +
                                 std::to_string(cap) + " available " + side + " levels.";
  ladder["expected_path"] = "Price rotates into independently bounded " + side + " reaction levels before invalidation.";
  ladder["cancel_if_below"] = _tick(lowest - distance, tick);
  ladder["cancel_if_above"] = _tick(highest + distance, tick);
  ladder["plan"] = ladder_plan(ladder);
  ladder["confidence"] = 56;
  ladder["reason"] =
      "Qorv selected a bounded local martingale ladder; total-stop, margin and ownership checks remain active.";
  return ladder;
}

QorvCandidate two_way_ladder(const QorvCandidate& long_ladder, const QorvCandidate& short_ladder, std::int64_t count,
                             std::int64_t configured) {
  Json levels = long_ladder["pending_orders"];
  for (const auto& level : short_ladder["pending_orders"]) levels.push_back(level);
  const auto expiry = std::min(long_ladder["expires_minutes"].get<std::int64_t>(),
                               short_ladder["expires_minutes"].get<std::int64_t>());
  QorvCandidate ladder = Json::object();
  ladder["candidate_id"] = _candidate_id("martingale", "BOTH", static_cast<int>(count));
  ladder["execution"] = "MARTINGALE_TWO_WAY";
  ladder["strategy_kind"] = "MARTINGALE";
  ladder["action"] = "ALLOW_EA";
  ladder["direction"] = "BOTH";
  ladder["direction_mode"] = "two_way";
  ladder["pending_orders"] = levels;
  ladder["entries"] = levels;
  ladder["planned_levels_per_side"] = {{"LONG", count}, {"SHORT", count}};
  ladder["duration_minutes"] = expiry;
  ladder["pending_expiry_minutes"] = expiry;
  ladder["expires_minutes"] = expiry;
  ladder["layer_count_reason"] = "Both sides independently support " + std::to_string(count) + " of at most " +
                                 std::to_string(configured) + " levels.";
  ladder["expected_path"] =
      "Price remains rotational and can visit either bounded side before leaving the shared invalidation band.";
  ladder["cancel_if_below"] =
      std::min(long_ladder["cancel_if_below"].get<double>(), short_ladder["cancel_if_below"].get<double>());
  ladder["cancel_if_above"] =
      std::max(long_ladder["cancel_if_above"].get<double>(), short_ladder["cancel_if_above"].get<double>());
  ladder["plan"] = ladder_plan(ladder);
  ladder["confidence"] = 56;
  ladder["reason"] =
      "Qorv selected an atomic bounded local two-way ladder; downstream total-stop and broker checks remain active.";
  return ladder;
}

struct ContinuationBars {
  std::vector<BarView> live;
  std::vector<BarView> closed;
};

ContinuationBars continuation_bars(const Json& market) {
  ContinuationBars bars;
  bars.live = bar_views(_bars(_frame(market, "m1")), 13);
  bars.closed = bars.live;
  if (!bars.closed.empty()) bars.closed.pop_back();
  if (bars.closed.size() > 12) bars.closed.erase(bars.closed.begin(), bars.closed.end() - 12);
  return bars;
}

Json continuation_orders_for_side(const Json& market, const ContinuationBars& bars, const std::string& side, double bid,
                                  double ask, double atr, double tick, double floor) {
  Json orders = Json::array();
  const double sign = side_sign(side);
  const double quote = side == "LONG" ? ask : bid;
  const double offset = std::max(2.0 * tick, floor);
  auto within_reach = [&](double price) {
    const double beyond = sign * (price - quote);
    return beyond >= 0.0 && beyond <= atr;
  };

  std::vector<double> edges;
  for (const auto& bar : bars.closed) edges.push_back(side == "LONG" ? bar.high : bar.low);
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  if (side != "LONG") std::reverse(edges.begin(), edges.end());

  std::vector<double> triggers;
  for (double edge : edges) {
    if (within_reach(edge)) triggers.push_back(edge + sign * offset);
  }
  if (!bars.live.empty()) {
    double boundary = side == "LONG" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (const auto& bar : bars.live) boundary = side == "LONG" ? std::max(boundary, bar.high) : std::min(boundary, bar.low);
    if (within_reach(boundary)) triggers.push_back(boundary + sign * offset);
  }
  if (triggers.empty()) triggers.push_back(quote + sign * std::max(2.0 * floor, 0.15 * atr));

  std::vector<double> seen;
  for (double trigger : triggers) {
    if (orders.size() >= 3) break;
    if (std::find(seen.begin(), seen.end(), trigger) != seen.end()) continue;
    seen.push_back(trigger);
    const double entry = _tick(trigger, tick);
    auto structure = _trader_structure(market, "scalp", side, "STOP_MARKET", entry, tick, floor, 1.0);
    if (!structure) continue;
    Json order = Json::object();
    order["side"] = side;
    order["entry_type"] = "STOP_MARKET";
    order["entry_price"] = entry;
    order["stop_price"] = structure->stop;
    order["take_profit_price"] = structure->target;
    order["forecast_minutes"] = 5;
    order["reason"] =
        "Same-direction completed M1 closes support a short continuation; arm only from protected basket profit.";
    orders.push_back(std::move(order));
  }
  return orders;
}

std::optional<QorvCandidate> continuation_form(const QorvCandidate& ladder, const Json& market,
                                               const ContinuationBars& bars, double bid, double ask, double atr,
                                               double tick, double floor) {
  const std::string direction = upper_text(member_or_null(ladder, "direction"));
  std::vector<std::string> sides;
  if (direction == "BOTH") {
    sides = {"LONG", "SHORT"};
  } else {
    sides = {direction};
  }
  Json orders = Json::array();
  for (const auto& side : sides) {
    if (!price_supports_continuation(market, side)) continue;
    for (auto& order : continuation_orders_for_side(market, bars, side, bid, ask, atr, tick, floor)) {
      orders.push_back(std::move(order));
    }
  }
  if (orders.empty()) return std::nullopt;
  QorvCandidate form = ladder;
  form["candidate_id"] = loose::text(member_or_null(ladder, "candidate_id")) + "_PROFIT_STOP";
  Json plan = is_object(member_or_null(ladder, "plan")) ? ladder["plan"] : Json::object();
  plan["continuation_orders"] = orders;
  form["plan"] = std::move(plan);
  form["reason"] =
      "Recovery LIMIT basket with optional profit-funded continuation STOPs; no STOP submits before filled profit and "
      "protection.";
  form["continuation_orders"] = std::move(orders);
  return form;
}

// ---- Management ----

Json management_row(std::string_view action, int urgency, std::string_view reason) {
  Json row = Json::object();
  row["candidate_id"] = std::string(action);
  row["action"] = std::string(action);
  row["urgency"] = urgency;
  row["reason"] = std::string(reason);
  return row;
}

constexpr std::string_view kHoldReason = "Keep the existing broker protection and review again on fresh market data.";

double martingale_target_by_count(const Json& position) {
  const Json& targets = member_or_null(position, "target_prices_by_filled_count");
  if (!targets.is_array() || targets.empty()) return 0.0;
  const Json& raw = member_or_null(position, "current_position_count");
  std::int64_t count = 1;
  if (!is_empty_value(raw)) {
    auto number = finite_number(raw);
    count = number && *number == std::trunc(*number) && std::fabs(*number) < 1e15 ? static_cast<std::int64_t>(*number) : 0;
  }
  const std::int64_t last = static_cast<std::int64_t>(targets.size()) - 1;
  const std::int64_t index = std::clamp<std::int64_t>(count - 1, 0, last);
  return loose::finite_or(targets[static_cast<std::size_t>(index)], 0.0);
}

}  // namespace

// ---- Shared readings ----

Json _market(const Json& content) {
  if (!content.is_object()) return Json::object();
  Json market;
  bool found = false;
  for (auto key : {"broker_market", "market", "mt5_market", "market_features"}) {
    const Json& candidate = member_or_null(content, key);
    if (candidate.is_object()) {
      market = candidate;
      found = true;
      break;
    }
  }
  if (!found) market = content;
  const Json& quote = member_or_null(content, "broker_execution_quote");
  if (quote.is_object()) {
    auto available = quote.find("available");
    if (available == quote.end() || loose::truthy(*available)) {
      for (auto key : {"bid", "ask", "symbol", "source", "timestamp", "symbol_rules"}) {
        const Json& value = member_or_null(quote, key);
        if (!is_empty_value(value)) market[key] = value;
      }
    }
  }
  return market;
}

Json _frame(const Json& market, std::string_view timeframe) {
  Json frame = Json::object();
  const Json& features = member_or_null(member_or_null(market, "timeframe_features"), timeframe);
  if (features.is_object()) frame = features;
  const Json& entry = member_or_null(member_or_null(market, "timeframes"), timeframe);
  if (entry.is_object()) {
    for (auto it = entry.begin(); it != entry.end(); ++it) frame[it.key()] = it.value();
  } else if (entry.is_array()) {
    frame["recent_bars"] = entry;
  }
  if (frame.empty()) {
    const Json& direct = member_or_null(market, timeframe);
    if (direct.is_array()) frame["recent_bars"] = direct;
  }
  return frame;
}

Json _bars(const Json& frame) {
  const Json& recent = member_or_null(frame, "recent_bars");
  if (recent.is_array() && !recent.empty()) return last_objects(recent, 24);
  return last_objects(member_or_null(frame, "bars"), 24);
}

double _rules_tick(const Json& rules) {
  double tick = 0.01;
  for (auto key : {"tick_size", "point"}) {
    auto value = finite_number(member_or_null(rules, key));
    if (value && *value != 0.0) {
      tick = *value;
      break;
    }
  }
  return std::max(tick, 1e-8);
}

double _distance_floor(double bid, double ask, const Json& rules, double tick) {
  const double spread = std::max(0.0, ask - bid);
  const double stop_level = loose::finite_or(member_or_null(rules, "stops_level_points"), 0.0) * tick;
  return std::max({2.0 * tick, 2.0 * spread, stop_level});
}

QorvMarketInputs _market_inputs(const Json& content) {
  QorvMarketInputs inputs;
  inputs.market = _market(content);
  inputs.m1 = _frame(inputs.market, "m1");
  inputs.m5 = _frame(inputs.market, "m5");
  const Json& rules = member_or_null(inputs.market, "symbol_rules").is_object() ? member_or_null(inputs.market, "symbol_rules")
                                                                         : member_or_null(inputs.market, "rules");
  inputs.rules = rules.is_object() ? rules : Json::object();
  inputs.tick = _rules_tick(inputs.rules);

  Json reference = _bars(inputs.m1);
  if (reference.empty()) reference = _bars(inputs.m5);
  const std::vector<BarView> bars = bar_views(reference, reference.size());
  const double last_close = bars.empty() ? 0.0 : bars.back().close;
  double bid = loose::finite_or(member_or_null(inputs.market, "bid"), 0.0);
  double ask = loose::finite_or(member_or_null(inputs.market, "ask"), 0.0);
  if (!(bid > 0.0)) bid = last_close;
  if (!(ask > 0.0)) ask = last_close;
  if (ask < bid) std::swap(bid, ask);
  inputs.bid = bid;
  inputs.ask = ask;
  inputs.mid = bid > 0.0 && ask > 0.0 ? (bid + ask) / 2.0 : std::max(bid, ask);

  const double tick = inputs.tick;
  double atr = std::max(loose::finite_or(member_or_null(inputs.m1, "atr14"), 0.0), loose::finite_or(member_or_null(inputs.m5, "atr14"), 0.0));
  if (!(atr > tick)) {
    double sum = 0.0;
    std::size_t count = 0;
    const std::size_t begin = bars.size() > 14 ? bars.size() - 14 : 0;
    for (std::size_t i = begin; i < bars.size(); ++i) {
      if (bars[i].high >= bars[i].low && bars[i].low > 0.0) {
        sum += bars[i].high - bars[i].low;
        ++count;
      }
    }
    atr = count ? sum / static_cast<double>(count) : 20.0 * tick;
  }
  const double spread = std::max(0.0, ask - bid);
  const double stop_level = loose::finite_or(member_or_null(inputs.rules, "stops_level_points"), 0.0) * tick;
  inputs.atr = std::max(atr, 2.0 * std::max({tick, spread, stop_level}));
  inputs.floor = _distance_floor(bid, ask, inputs.rules, tick);
  return inputs;
}

namespace {

// A level from an array of points (first object with a positive price), an object (price, else
// level, else value) or a plain number; only a positive value counts.
std::optional<double> level_value(const Json& value) {
  if (value.is_array()) {
    for (const auto& point : value) {
      if (!point.is_object()) continue;
      auto price = finite_number(member_or_null(point, "price"));
      if (price && *price > 0.0) return price;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    auto price = finite_number(first_non_empty(value, {"price", "level", "value"}));
    if (price && *price > 0.0) return price;
    return std::nullopt;
  }
  if (value.is_number()) {
    auto price = finite_number(value);
    if (price && *price > 0.0) return price;
  }
  return std::nullopt;
}

}  // namespace

QorvLevels _levels(const Json& /*market*/, const Json& m1_frame, const Json& m5_frame, double price) {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const Json* frame : {&m1_frame, &m5_frame}) {
    for (const auto& bar : bar_views(_bars(*frame), 24)) {
      if (bar.low > 0.0) low = std::min(low, bar.low);
      if (bar.high > 0.0) high = std::max(high, bar.high);
    }
  }
  if (!std::isfinite(low)) low = price;
  if (!std::isfinite(high)) high = price;
  QorvLevels levels;
  levels.support = level_value(member_or_null(m5_frame, "nearest_support"))
                       .value_or(level_value(member_or_null(m1_frame, "nearest_support")).value_or(low));
  levels.resistance = level_value(member_or_null(m5_frame, "nearest_resistance"))
                          .value_or(level_value(member_or_null(m1_frame, "nearest_resistance")).value_or(high));
  if (levels.support >= price) levels.support = std::min(low, price);
  if (levels.resistance <= price) levels.resistance = std::max(high, price);
  return levels;
}

std::optional<QorvStructure> _trader_structure(const Json& market, std::string_view profile, std::string_view side,
                                               std::string_view entry_type, double entry, double tick,
                                               double floor, double minimum_reward_risk) {
  if (side != "LONG" && side != "SHORT") return std::nullopt;
  const bool is_long = side == "LONG";
  const double sign = side_sign(side);
  std::string_view thesis = "m5";
  std::string_view context = "m15";
  if (profile == "scalp") {
    thesis = "m1", context = "m5";
  } else if (profile == "swing") {
    thesis = "m15", context = "h1";
  } else if (profile == "position") {
    thesis = "h1", context = "h4";
  }
  const std::vector<BarView> primary = bar_views(_bars(_frame(market, thesis)), 12);
  if (primary.size() < 3) return std::nullopt;
  const std::vector<BarView> surrounding = bar_views(_bars(_frame(market, context)), 8);

  std::vector<double> ranges;
  for (const auto& bar : primary) {
    if (bar.high > bar.low && bar.low > 0.0) ranges.push_back(bar.high - bar.low);
  }
  if (ranges.empty()) return std::nullopt;
  std::sort(ranges.begin(), ranges.end());
  const double noise = std::max(ranges[ranges.size() / 2], tick);
  const double buffer = std::max(2.0 * tick, 0.12 * noise);
  const std::vector<BarView> recent(primary.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, primary.size())),
                                    primary.end());
  double recent_high = -std::numeric_limits<double>::infinity();
  double recent_low = std::numeric_limits<double>::infinity();
  for (const auto& bar : recent) {
    recent_high = std::max(recent_high, bar.high);
    recent_low = std::min(recent_low, bar.low);
  }

  const std::string type = entry_type == "STOP" ? std::string("STOP_MARKET") : std::string(entry_type);
  double structural = 0.0;
  if (type == "STOP_MARKET") {
    structural = is_long ? recent_high - buffer : recent_low + buffer;
  } else {
    std::optional<double> anchor;
    for (const auto& bar : recent) {
      if (is_long && bar.low <= entry + tick) anchor = std::max(anchor.value_or(bar.low), bar.low);
      if (!is_long && bar.high >= entry - tick) anchor = std::min(anchor.value_or(bar.high), bar.high);
    }
    if (!anchor) return std::nullopt;
    structural = is_long ? *anchor - buffer : *anchor + buffer;
  }

  double risk = std::max({sign * (entry - structural), floor + tick, 0.55 * noise});
  if (risk > std::max(2.5 * noise, 4.0 * floor)) return std::nullopt;
  const double stop = _tick(entry - sign * risk, tick);
  risk = sign * (entry - stop);

  const double measured = recent_high - recent_low;
  auto nearest_ahead = [&](const std::vector<const std::vector<BarView>*>& sets) -> std::optional<double> {
    std::optional<double> nearest;
    for (const auto* bars : sets) {
      for (const auto& bar : *bars) {
        if (is_long && bar.high > entry + tick / 2.0) nearest = std::min(nearest.value_or(bar.high), bar.high);
        if (!is_long && bar.low < entry - tick / 2.0) nearest = std::max(nearest.value_or(bar.low), bar.low);
      }
    }
    return nearest;
  };
  double objective = 0.0;
  if (type == "STOP_MARKET") {
    objective = entry + sign * measured;
    if (auto cap = nearest_ahead({&surrounding})) objective = is_long ? std::min(objective, *cap) : std::max(objective, *cap);
  } else if (auto nearest = nearest_ahead({&primary, &surrounding})) {
    objective = *nearest;
  } else if (type == "MARKET") {
    objective = entry + sign * measured;
  } else {
    return std::nullopt;
  }

  const double target = _tick(objective - sign * buffer, tick);
  const double reward = sign * (target - entry);
  if (!(reward > floor)) return std::nullopt;
  if ((reward - floor) / (risk + floor) < minimum_reward_risk) return std::nullopt;
  return QorvStructure{stop, target};
}

double _tick(double value, double tick) {
  if (!std::isfinite(value)) return value;
  Decimal exact = decimal::from_double(value);
  if (tick > 0.0 && std::isfinite(tick)) exact = decimal::snap_half_even(exact, decimal::from_double(tick));
  return decimal::to_double(decimal::round_half_even(exact, 10));
}

std::string _candidate_id(std::string_view kind, std::string_view side, int index) {
  return loose::lower(std::string(kind) + ":" + std::string(side) + ":" + std::to_string(index));
}

// ---- Dispatch ----

QorvCatalogue build_candidates_for_role(std::string_view role, const Json& content, std::string_view scope) {
  const std::string role_key = loose::lower(role);
  const std::string scope_key = loose::lower(scope);
  if (role_key == "ai4") return _ai4_candidates(content, scope_key);

  const QorvMarketInputs inputs = _market_inputs(content);
  if (!(inputs.mid > 0.0)) return {};
  const QorvLevels levels = _levels(inputs.market, inputs.m1, inputs.m5, inputs.mid);
  if (role_key != "ai2") return {};

  QorvCatalogue rows;
  if (scope_key == "martingale") {
    rows = _martingale_candidates(content, inputs.bid, inputs.ask, inputs.mid, inputs.atr, inputs.tick, inputs.floor,
                                  false);
  } else {
    QorvCatalogue traders = trader_candidates(content, inputs, levels, scope_key);
    if (traders.size() > kQorvMaxCandidates) traders.resize(kQorvMaxCandidates);
    if (scope_key == "hybrid" && contains(upper_list(member_or_null(strategy_route(content), "allowed_strategies")), "MARTINGALE")) {
      rows = _martingale_candidates(content, inputs.bid, inputs.ask, inputs.mid, inputs.atr, inputs.tick,
                                    inputs.floor, true);
      const std::size_t room = kQorvMaxCandidates - traders.size();
      if (rows.size() > room) rows.resize(room);
    }
    for (auto& row : traders) rows.push_back(std::move(row));
  }
  if (rows.size() > kQorvMaxCandidates) rows.resize(kQorvMaxCandidates);
  return rows;
}

// ---- Martingale ladders ----

QorvCatalogue _martingale_candidates(const Json& content, double bid, double ask, double mid, double atr, double tick,
                                     double floor, bool hybrid) {
  const LadderSettings settings = ladder_settings(content, hybrid);
  const Json route = strategy_route(content);

  std::vector<std::string> sides;
  const Json& allowed_sides = member_or_null(route, "martingale_allowed_sides");
  if (allowed_sides.is_array()) {
    for (const auto& item : allowed_sides) {
      std::string side = long_short(item);
      if (!side.empty() && !contains(sides, side)) sides.push_back(std::move(side));
    }
  } else {
    sides = {"LONG", "SHORT"};
  }

  const Json& caps = member_or_null(route, "max_levels_by_side");
  const double spacing = std::max(0.42 * atr, 2.0 * floor);
  std::vector<SideLadders> per_side;
  for (const auto& side : sides) {
    std::int64_t cap = settings.configured_max;
    const Json& route_cap = is_empty_value(member_or_null(caps, side)) ? member_or_null(caps, loose::lower(side)) : member_or_null(caps, side);
    if (auto number = finite_number(route_cap)) {
      if (!(*number > 0.0)) continue;
      cap = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(std::min(static_cast<double>(cap), *number))));
    }
    if (hybrid && cap < 2) continue;
    SideLadders ladders;
    ladders.side = side;
    ladders.cap = cap;
    ladders.counts = level_counts(cap, hybrid);
    for (auto count : ladders.counts) {
      ladders.ladders.push_back(one_side_ladder(side, count, cap, mid, spacing, atr, floor, tick, settings));
    }
    per_side.push_back(std::move(ladders));
  }

  QorvCatalogue two_way;
  const bool two_way_allowed = hybrid ? settings.allow_two_way : settings.two_way_mode;
  if (per_side.size() == 2 && two_way_allowed) {
    const SideLadders& long_side = per_side[0].side == "LONG" ? per_side[0] : per_side[1];
    const SideLadders& short_side = per_side[0].side == "LONG" ? per_side[1] : per_side[0];
    std::vector<std::int64_t> common;
    for (auto count : long_side.counts) {
      if (std::count(short_side.counts.begin(), short_side.counts.end(), count)) common.push_back(count);
    }
    std::sort(common.begin(), common.end());
    if (!common.empty()) {
      std::vector<std::int64_t> order = {common.back()};
      if (hybrid) order.insert(order.end(), common.begin(), common.end() - 1);
      auto ladder_of = [](const SideLadders& side, std::int64_t count) -> const QorvCandidate& {
        const auto at = std::find(side.counts.begin(), side.counts.end(), count) - side.counts.begin();
        return side.ladders[static_cast<std::size_t>(at)];
      };
      for (auto count : order) {
        two_way.push_back(
            two_way_ladder(ladder_of(long_side, count), ladder_of(short_side, count), count, settings.configured_max));
      }
    }
  }

  QorvCatalogue ladders;
  if (!hybrid && settings.two_way_mode) {
    ladders = std::move(two_way);
  } else {
    for (auto& side : per_side) {
      for (auto& ladder : side.ladders) ladders.push_back(std::move(ladder));
    }
    for (auto& ladder : two_way) ladders.push_back(std::move(ladder));
  }
  if (!hybrid && settings.ea_execution) return ladders;

  const Json market = _market(content);
  const ContinuationBars bars = continuation_bars(market);
  QorvCatalogue rows;
  for (auto& ladder : ladders) {
    std::optional<QorvCandidate> form;
    if (bars.closed.size() >= 3) form = continuation_form(ladder, market, bars, bid, ask, atr, tick, floor);
    rows.push_back(std::move(ladder));
    if (form) rows.push_back(std::move(*form));
  }
  return rows;
}

QorvCatalogue _martingale_continuation_variants(const QorvCatalogue& ladders, const Json& content, double bid,
                                                double ask, double atr, double tick, double floor) {
  QorvCatalogue forms;
  const Json market = _market(content);
  const ContinuationBars bars = continuation_bars(market);
  if (bars.closed.size() < 3) return forms;
  for (const auto& ladder : ladders) {
    if (auto form = continuation_form(ladder, market, bars, bid, ask, atr, tick, floor)) forms.push_back(std::move(*form));
  }
  return forms;
}

bool price_supports_continuation(const Json& market, std::string_view side) {
  const std::string direction = loose::upper(loose::trim(side));
  if ((direction != "LONG" && direction != "SHORT") || !market.is_object()) return false;
  Json bars = Json::array();
  for (const Json* source : {&member_or_null(member_or_null(market, "timeframes"), "m1"), &member_or_null(market, "m1"),
                             &member_or_null(member_or_null(market, "timeframe_features"), "m1")}) {
    Json list = entry_bars(*source);
    if (!list.empty()) {
      bars = std::move(list);
      break;
    }
  }
  if (bars.empty()) return false;
  bars.erase(bars.end() - 1);
  std::vector<const Json*> closed;
  for (const auto& bar : bars) {
    if (bar.is_object()) closed.push_back(&bar);
  }
  if (closed.size() < 2) return false;
  const Json& previous = *closed[closed.size() - 2];
  const Json& latest = *closed.back();
  const auto previous_close = finite_number(member_or_null(previous, "close"));
  const auto latest_close = finite_number(member_or_null(latest, "close"));
  const auto latest_open = finite_number(member_or_null(latest, "open"));
  if (!previous_close || !latest_close || !latest_open) return false;
  if (!(*previous_close > 0.0) || !(*latest_close > 0.0) || !(*latest_open > 0.0)) return false;
  if (direction == "LONG") return *latest_close > *previous_close && *latest_close > *latest_open;
  return *latest_close < *previous_close && *latest_close < *latest_open;
}

// ---- Management ----

std::string ai4_context_kind(const Json& content, std::string_view scope) {
  const std::string setting_scope = loose::lower(loose::text(member_or_null(content, "setting_scope")));
  const std::string scope_key = loose::lower(scope);
  if (setting_scope.find("pending_only") != std::string::npos ||
      (is_object(member_or_null(content, "pending_lifecycle")) && is_object(member_or_null(content, "original_ai2_plan")))) {
    return scope_key == "martingale" || setting_scope.find("martingale") != std::string::npos ? "martingale_pending"
                                                                                              : "trader_pending";
  }
  if (is_object(member_or_null(content, "position_context"))) return "martingale_position";
  if (is_object(member_or_null(content, "account_exposure")) && !member_or_null(content, "configured_recovery_target").is_null()) {
    return "martingale_closing";
  }
  return scope_key == "hybrid" ? "hybrid_position" : "trader_position";
}

QorvCatalogue _ai4_candidates(const Json& content, std::string_view scope) {
  const std::string kind = ai4_context_kind(content, scope);
  QorvCatalogue rows;
  if (kind == "martingale_closing") return rows;
  if (kind == "martingale_pending" || kind == "trader_pending") {
    rows.push_back(management_row("KEEP_PENDING", 0,
                                  "The pending plan remains protected by its expiry and invalidation guards."));
    rows.push_back(management_row("CANCEL_PENDING", 80,
                                  "Cancel only after current accepted one-way movement invalidates the pending path."));
    return rows;
  }

  const QorvMarketInputs inputs = _market_inputs(content);
  const double tick = inputs.tick;
  const double floor = _distance_floor(inputs.bid, inputs.ask, inputs.rules, tick);
  const bool martingale = kind == "martingale_position";
  const Json& position = martingale ? member_or_null(content, "position_context") : member_or_null(content, "position");
  const std::string side = _side(first_non_empty(position, {"side", "direction", "type"}));
  double mark = loose::finite_or(first_non_empty(position, {"current_price", "mark_price"}), 0.0);
  if (!(mark > 0.0)) mark = side == "LONG" ? inputs.bid : inputs.ask;
  const double stop = loose::finite_or(first_non_empty(position, {"hard_stop", "stop_loss", "stop_price", "sl"}), 0.0);
  double target = loose::finite_or(first_non_empty(position, {"take_profit", "take_profit_price", "tp"}), 0.0);
  if (martingale && !(target > 0.0)) target = martingale_target_by_count(position);

  rows.push_back(management_row(martingale ? "HOLD_STOP" : "HOLD", 0, kHoldReason));
  if (auto new_stop = _safe_tighter_stop(side, mark, stop, floor, tick)) {
    Json row = management_row("MOVE_STOP", 60, "Move the existing stop part-way toward the current quote without widening risk.");
    row["new_stop_price"] = *new_stop;
    row["new_stop"] = *new_stop;
    rows.push_back(std::move(row));
  }
  if (auto new_take = _safe_nearer_take(side, mark, target, floor, tick)) {
    Json row = management_row("MOVE_TAKE_PROFIT", 58,
                              "Move the existing target nearer while keeping it on the profitable side of the quote.");
    row["new_take_profit_price"] = *new_take;
    row["new_take_profit"] = *new_take;
    rows.push_back(std::move(row));
  }
  if (martingale) {
    rows.push_back(management_row("TAKE_PROFIT", 82,
                                  "Exit a profitable side only when target reachability has materially deteriorated."));
    rows.push_back(
        management_row("CLOSE_INVALIDATED", 92, "Close only this managed side after confirmed structural invalidation."));
  } else if (kind == "trader_position") {
    Json row = management_row("MARKET_CLOSE", 92,
                              "Close only the managed trader position after confirmed structural invalidation.");
    row["cancel_pending_before_exit"] = true;
    rows.push_back(std::move(row));
  } else {
    rows.push_back(management_row("TAKE_PROFIT", 82, "Take profit only on the reviewed hybrid side."));
    rows.push_back(
        management_row("CLOSE_INVALIDATED", 92, "Close only the reviewed hybrid side after confirmed invalidation."));
  }
  return rows;
}

std::optional<double> _safe_tighter_stop(std::string_view side, double mark, double stop, double floor, double tick) {
  if (side == "LONG" && stop > 0.0 && stop < mark - floor) {
    const double moved = _tick(std::min(mark - floor, stop + 0.45 * (mark - stop)), tick);
    if (stop < moved && moved < mark) return moved;
  } else if (side == "SHORT" && stop > mark + floor) {
    const double moved = _tick(std::max(mark + floor, stop - 0.45 * (stop - mark)), tick);
    if (mark < moved && moved < stop) return moved;
  }
  return std::nullopt;
}

std::optional<double> _safe_nearer_take(std::string_view side, double mark, double target, double floor, double tick) {
  if (side == "LONG" && target > mark + floor) {
    const double moved = _tick(mark + std::max(floor, 0.5 * (target - mark)), tick);
    if (mark < moved && moved < target) return moved;
  } else if (side == "SHORT" && target > 0.0 && target < mark - floor) {
    const double moved = _tick(mark - std::max(floor, 0.5 * (mark - target)), tick);
    if (target < moved && moved < mark) return moved;
  }
  return std::nullopt;
}

std::string _side(const Json& value) {
  const std::string side = upper_text(value);
  if (side == "BUY" || side == "LONG") return "LONG";
  if (side == "SELL" || side == "SHORT") return "SHORT";
  return {};
}

// ---- Lookup and selection ----

std::optional<QorvCandidate> candidate_by_id(const QorvCatalogue& candidates, const Json& identifier) {
  const std::string wanted = loose::lower(loose::trim(loose::text(identifier)));
  if (wanted.empty()) return std::nullopt;
  for (const auto& row : candidates) {
    if (!row.is_object()) continue;
    if (loose::lower(loose::trim(loose::text(member_or_null(row, "candidate_id")))) == wanted) return row;
  }
  return std::nullopt;
}

std::optional<QorvCandidate> select_primary_candidate(const QorvCatalogue& candidates, std::string_view scope,
                                                      const Json& allowed, std::string_view preferred,
                                                      std::string_view direction) {
  const std::vector<std::string> allowed_set = upper_list(allowed);
  const std::string wanted_direction = loose::upper(loose::trim(direction));
  const std::string scope_key = loose::lower(loose::trim(scope));

  std::vector<std::string> order;
  const std::string preferred_kind = loose::upper(loose::trim(preferred));
  if (!preferred_kind.empty()) order.push_back(preferred_kind);
  std::vector<std::string> base = {"DIRECT_MARKET", "TRADER_BREAKOUT", "TRADER_PULLBACK", "CANDIDATE_ZONE_PULLBACK",
                                   "CANDIDATE_ZONE_MARKET"};
  if (scope_key != "trader") base.insert(base.end(), {"HEDGE_STOP", "ANTI_MARTINGALE", "MARTINGALE"});
  for (auto& kind : base) {
    if (!contains(order, kind)) order.push_back(std::move(kind));
  }

  auto kind_of = [](const Json& row) {
    const std::string execution = upper_text(member_or_null(row, "execution"));
    if (execution.rfind("MARTINGALE", 0) == 0) return std::string("MARTINGALE");
    return upper_text(member_or_null(row, "strategy_kind"));
  };
  const bool filter_kinds = !allowed_set.empty() && !contains(allowed_set, "WAIT");
  const bool filter_direction = wanted_direction == "LONG" || wanted_direction == "SHORT";

  using Key = std::tuple<std::size_t, int, double, std::string>;
  std::optional<Key> best_key;
  const QorvCandidate* best = nullptr;
  for (const auto& row : candidates) {
    if (!row.is_object()) continue;
    const std::string id = loose::text(member_or_null(row, "candidate_id"));
    if (loose::trim(id).empty()) continue;
    const std::string kind = kind_of(row);
    if (filter_kinds && !contains(allowed_set, kind)) continue;
    if (filter_direction) {
      const std::string row_direction = upper_text(first_non_empty(row, {"direction", "side"}));
      if (row_direction != wanted_direction && row_direction != "BOTH") continue;
    }
    const auto place = static_cast<std::size_t>(std::find(order.begin(), order.end(), kind) - order.begin());
    const std::string entry_type = upper_text(member_or_null(row, "entry_type"));
    const int typed = entry_type == "LIMIT" || entry_type == "MARKET" || entry_type == "STOP_MARKET" ? 0 : 1;
    Key key{place, typed, -loose::finite_or(member_or_null(row, "confidence"), 0.0), id};
    if (!best_key || key < *best_key) {
      best_key = std::move(key);
      best = &row;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace brightloom
