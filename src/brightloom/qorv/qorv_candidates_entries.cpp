// The trader entry rows of the candidate catalogue.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_candidates_internal.h"

namespace brightloom {

using loose::member;
using loose::upper_text;
using namespace detail;

namespace {

// Case-sensitive match on the content's profile; an unknown or empty profile gets 5 minutes, the
// same as "short". HEDGE_STOP rows replace the result with their own expiry.
int profile_expiry_minutes(std::string_view profile) {
  if (profile == "scalp") return 3;
  if (profile == "short") return 5;
  if (profile == "swing") return 8;
  if (profile == "position") return 10;
  return 5;
}

// ---- Trader entry candidates ----

struct TraderContext {
  // Held by reference, so a context must not outlive the inputs it was built from;
  // trader_candidates keeps it on its own stack.
  const QorvMarketInputs& in;   // quotes, ATR, tick, floor and the market
  std::string profile;          // the content's profile: expiry, and structure in the trader scope
  // Equal to `profile` in the trader scope and "scalp" in any other, so a hybrid row takes its
  // stop and target from scalp structure while its expiry still follows the profile.
  std::string structure_profile;
  double min_rr = 1.2;
  QorvLevels levels;
};

// Moves a wanted price to the side of the market its order type needs, at least `floor` from the
// quote. With ask 100.00 and floor 0.50, a LONG stop wanted at 100.20 becomes 100.50 and one at
// 101.00 stays, while a LONG limit wanted at 99.80 becomes 99.50. MARKET ignores the value and
// takes ask for LONG, bid for SHORT. An unknown type only goes through the tick step.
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

// Builds one complete row or nothing. The entry is settled first because the structure's stop and
// target are worked out from it, then the ticked prices are tested again. Callers treat nullopt as
// "this side has no row" and carry on.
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
  // The order is strict, so a stop or target that lands on the entry after the tick step drops the
  // row. Testing the negated form also drops it when one of the prices is NaN.
  if (is_long ? !(stop < entry && entry < target) : !(target < entry && entry < stop)) return std::nullopt;
  // Checked after the tick step: a stop order at or through the quote would trigger at once
  // instead of waiting for the breakout.
  if (entry_type == "STOP_MARKET" && (is_long ? !(entry > ctx.in.ask) : !(entry < ctx.in.bid))) return std::nullopt;
  // The mirror rule: a limit at or through the quote would fill immediately rather than on a
  // retest.
  if (entry_type == "LIMIT" && (is_long ? !(entry < ctx.in.ask) : !(entry > ctx.in.bid))) return std::nullopt;

  // The widest of three distances, so the cancellation band cannot be tighter than the stop. With
  // ATR 2, entry 100, stop 97 and floor 0.1 the terms are 2.5, 3.75 and 0.4, giving 3.75.
  const double distance = std::max({1.25 * ctx.in.atr, 1.25 * std::fabs(entry - stop), 4.0 * ctx.in.floor});
  // Takes the farther of two edges. With that 3.75, bid 101 and support 98, the choice is between
  // 97.9 and 96.25; 96.25 wins and lies under the stop at 97, so the band is not left before the
  // stop level is reached.
  const double cancel_below =
      _tick(std::min(ctx.levels.support - ctx.in.floor, std::min(entry, ctx.in.bid) - distance), ctx.in.tick);
  const double cancel_above =
      _tick(std::max(ctx.levels.resistance + ctx.in.floor, std::max(entry, ctx.in.ask) + distance), ctx.in.tick);

  const std::string side_text(side);
  const std::string type_text(entry_type);
  QorvCandidate row = Json::object();
  // Made from kind and side alone, so a kind may add at most one row per side; with a repeated
  // identifier candidate_by_id would only find the first.
  row["candidate_id"] = _candidate_id(kind, side);
  row["action"] = is_long ? "PLAN_LONG" : "PLAN_SHORT";
  // HEDGE_STOP also runs as TRADER; its strategy_kind and its own marks tell it apart.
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
  // This and the two probabilities are constants, not measured from the bars, so confidence does
  // not separate trader rows when select_primary_candidate breaks ties.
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

// Serves only the early exit in trader_candidates; its order does not set the row order. A new
// kind needs an entry here as well as its own block, or a route allowing only that kind returns no
// rows.
constexpr std::array<std::string_view, 7> kTraderKinds = {"HEDGE_STOP",         "DIRECT_MARKET",
                                                          "ANTI_MARTINGALE",    "TRADER_BREAKOUT",
                                                          "TRADER_PULLBACK",    "CANDIDATE_ZONE_MARKET",
                                                          "CANDIDATE_ZONE_PULLBACK"};

}  // namespace

// Runs one block per kind in a fixed order, LONG before SHORT, which fixes the row order. Each
// block picks a raw price, trader_candidate makes it legal or refuses it, and the block then adds
// its marks. At most 11 rows can result: two each for breakout, pullback, zone pullback and zone
// market, one each for direct market, hedge and anti-martingale.
QorvCatalogue detail::trader_candidates(const Json& content, const QorvMarketInputs& inputs, const QorvLevels& levels,
                                        const std::string& scope) {
  QorvCatalogue rows;
  const Json route = strategy_route(content);
  const std::vector<std::string> allowed = upper_list(member(route, "allowed_strategies"));
  // An empty list means no restriction, not a ban. A list that names no trader kind, such as one
  // holding only MARTINGALE, ends here with no rows.
  if (!allowed.empty()) {
    bool any = false;
    for (auto kind : kTraderKinds) any = any || contains(allowed, kind);
    if (!any) return rows;
  }
  auto kind_allowed = [&](std::string_view kind) {
    // Without a list these two kinds stay closed: they need to be named by the route, and their
    // blocks test the list directly.
    if (allowed.empty()) return kind != "HEDGE_STOP" && kind != "ANTI_MARTINGALE";
    return contains(allowed, kind);
  };

  const bool trader_scope = scope == "trader";
  TraderContext ctx{inputs, selected_profile(content), "", minimum_reward_risk(content), levels};
  ctx.structure_profile = trader_scope ? ctx.profile : std::string("scalp");

  // Outside the trader scope this stays an empty object, so later reads of it and of its zone come
  // out absent and the direction rests on the route.
  const Json ai1 = trader_scope && is_nonempty_object(member(content, "ai1")) ? member(content, "ai1")
                                                                                      : Json::object();
  const bool has_ai1 = !ai1.empty();
  const Json& zone = member(ai1, "candidate_zone");

  std::string market_direction;
  {
    // The first non-empty source decides. A filled value that long_short cannot read as a side is
    // not retried with the next source.
    const Json* source = &member(ai1, "first_leg_direction");
    if (is_empty_value(*source)) source = &member(route, "pressure_direction");
    if (is_empty_value(*source)) source = &member(route, "path_direction");
    market_direction = long_short(*source);
  }

  const Json& timeframes = member(inputs.market, "timeframes");
  const std::vector<BarView> local_m1 = bar_views(last_objects(entry_bars(member(timeframes, "m1")), 8), 8);
  const std::vector<BarView> local_m5 = bar_views(last_objects(entry_bars(member(timeframes, "m5")), 4), 4);
  double trader_range = 0.0;
  // Six is also the least the breakout block accepts in the trader scope, so the noise there
  // always rests on a real average and not on the initial 0.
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
    const Json& range_edge =
        is_object(member(member(content, "deterministic_classifier"), "range_edge_breakout"))
            ? member(member(content, "deterministic_classifier"), "range_edge_breakout")
            : member(inputs.market, "range_edge_breakout");
    // Kept apart from market_direction, which may come from the route: only AI1's own first leg
    // may rule out a breakout side.
    const std::string ai1_first_leg = long_short(member(ai1, "first_leg_direction"));
    for (const auto& side : both_sides) {
      if (trader_scope) {
        if (has_ai1) {
          if (upper_text(member(ai1, "regime")) == "EXTREME_RISK") continue;
          if (!ai1_first_leg.empty() && ai1_first_leg != side) continue;
        }
        // Only the trader scope reads its level from these bars; other scopes use the ready-made
        // support and resistance and need no minimum.
        if (local_m1.size() < 6 || local_m5.size() < 3) continue;
      }
      double level = 0.0;
      if (trader_scope) {
        // Starting from infinity lets the first bar replace it; the size check above guarantees at
        // least nine bars in this branch.
        level = side == "LONG" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        for (const auto* bars : {&local_m1, &local_m5}) {
          for (const auto& bar : *bars) level = side == "LONG" ? std::max(level, bar.high) : std::min(level, bar.low);
        }
      } else {
        level = side == "LONG" ? levels.resistance : levels.support;
      }
      // In the hybrid scope a ready range edge supplies the level for its own side and removes the
      // opposite side. An edge without a readable direction changes nothing.
      if (scope == "hybrid" && is_object(range_edge) && loose::truthy(member(range_edge, "prebreak_ready"))) {
        const std::string edge_side = upper_text(member(range_edge, "direction"));
        if (edge_side == side) {
          level = loose::finite_or(member(range_edge, "level"), level);
        } else if (edge_side == "LONG" || edge_side == "SHORT") {
          continue;
        }
      }
      // With floor 0.2, ATR 3 and average range 1 the trader noise is max(0.2, 0.3, 0.15) = 0.3; a
      // LONG level of 100 and tick 0.01 then ask for a stop at 100.31.
      const double noise = trader_scope ? std::max({ctx.in.floor, 0.1 * ctx.in.atr, 0.15 * trader_range}) : 0.1 * ctx.in.atr;
      const double value = side == "LONG" ? level + noise + ctx.in.tick : level - noise - ctx.in.tick;
      auto row = trader_candidate(ctx, "TRADER_BREAKOUT", side, "STOP_MARKET", value);
      if (!row) continue;
      std::string hint = "local M1/M5 structure supports a bounded breakout candidate";
      if (trader_scope && has_ai1) {
        const Json& edge = member(ai1, "range_edge_breakout");
        // structure_confirmed counts only as a JSON true; text or a number does not.
        const bool direction_ok = ai1_first_leg == side || (member(edge, "structure_confirmed").is_boolean() &&
                                                            member(edge, "structure_confirmed").get<bool>() &&
                                                            upper_text(member(edge, "direction")) == side);
        const bool execution_ok = upper_text(member(ai1, "preferred_execution")) == "TRADER_BREAKOUT" ||
                                  loose::finite_or(member(ai1, "breakout_probability"), 0.0) >= 40.0;
        // The hint is a label for the reader of the row; the row is kept with either wording.
        hint = direction_ok && execution_ok ? "AI1 structure and direction support a breakout candidate"
                                            : "AI1 neutral/waiting; retained as a bounded breakout observation candidate";
      }
      (*row)["ai1_execution_hint"] = hint;
      // Records the level and noise before legal_entry acts, so the row's entry may lie farther
      // out than their sum.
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
    const Json& zone_direction = member(zone, "direction");
    // The zone's own direction wins and market_direction fills in only when it is empty; if
    // neither gives a side, both are offered.
    const std::string zone_side = long_short(is_empty_value(zone_direction) ? Json(market_direction) : zone_direction);
    std::vector<std::string> sides;
    if (zone_side.empty()) {
      sides = {"LONG", "SHORT"};
    } else {
      sides = {zone_side};
    }
    for (const auto& side : sides) {
      const double fallback = side == "LONG" ? levels.support : levels.resistance;
      // A missing or non-numeric zone price falls back to the side's level. When both sides are
      // tried they share the zone price, and legal_entry moves it below ask or above bid for each.
      const double value = loose::finite_or(first_non_empty(zone, {"entry_price", "price", "retest_price"}), fallback);
      auto row = trader_candidate(ctx, "CANDIDATE_ZONE_PULLBACK", side, "LIMIT", value);
      if (!row) continue;
      (*row)["candidate_zone_pullback"] = true;
      rows.push_back(std::move(*row));
    }
  }

  if (kind_allowed("DIRECT_MARKET")) {
    std::string side = market_direction;
    if (side.empty() && trader_scope) side = long_short(member(zone, "direction"));
    // A market order has no neutral form, so no known direction means no row.
    if (!side.empty()) {
      // The mid is only a placeholder, since legal_entry replaces it with ask or bid.
      auto row = trader_candidate(ctx, "DIRECT_MARKET", side, "MARKET", ctx.in.mid);
      if (row) {
        (*row)["direct_market_authorized"] = true;
        rows.push_back(std::move(*row));
      }
    }
  }

  if (kind_allowed("CANDIDATE_ZONE_MARKET")) {
    for (const auto& side : both_sides) {
      // With AI1 present the side must match the zone, be confirmed by a JSON true and have a
      // probability of at least 55; a missing probability counts as 0. Otherwise both sides are
      // tried and only trader_candidate filters them.
      if (trader_scope && has_ai1) {
        const Json& confirmed = member(zone, "entry_confirmed");
        if (long_short(member(zone, "direction")) != side) continue;
        if (!(confirmed.is_boolean() && confirmed.get<bool>())) continue;
        if (!(loose::finite_or(member(zone, "probability"), 0.0) >= 55.0)) continue;
      }
      add(trader_candidate(ctx, "CANDIDATE_ZONE_MARKET", side, "MARKET", ctx.in.mid));
    }
  }

  if (contains(allowed, "HEDGE_STOP")) {
    const Json& hedge = member(route, "hedge_stop");
    const std::string side = long_short(member(hedge, "direction"));
    if (is_object(hedge) && loose::truthy(member(hedge, "eligible")) && !side.empty()) {
      // Places the stop order 0.12 ATR beyond the level: resistance 100 and ATR 5 give 100.6
      // before the legal minimum is applied.
      const double value = side == "LONG" ? levels.resistance + 0.12 * ctx.in.atr : levels.support - 0.12 * ctx.in.atr;
      auto row = trader_candidate(ctx, "HEDGE_STOP", side, "STOP_MARKET", value);
      if (row) {
        (*row)["expires_minutes"] = whole_clamped(member(hedge, "expiry_minutes"), 10, 5, 15);
        (*row)["hedge_stop"] = true;
        (*row)["maximum_entries"] = 1;
        (*row)["size_factor_cap"] =
            std::clamp(loose::finite_or(member(hedge, "size_factor_cap"), 0.35), 0.05, 0.35);
        rows.push_back(std::move(*row));
      }
    }
  }

  // Add to a profitable, protected hybrid trader position.
  if (contains(allowed, "ANTI_MARTINGALE")) {
    const Json& activity = member(content, "active_hybrid_activity");
    const Json& position = member(activity, "trader_position");
    const Json& orders = member(activity, "trader_orders");
    double order_count = 0.0;
    if (orders.is_array()) {
      order_count = static_cast<double>(orders.size());
    } else if (!orders.is_null()) {
      // A value that is neither an array nor a number counts as one order, so unreadable content
      // blocks the add instead of allowing it.
      order_count = loose::finite_or(orders, 1.0);
    }
    const std::string side = long_short(member(position, "side"));
    const double existing_stop = loose::finite_or(member(position, "stop_loss"), 0.0);
    // Requires a floating profit above zero, a stop already set, no trader orders outstanding and
    // a readable side; a missing profit counts as 0 and blocks the add.
    if (is_object(position) && loose::finite_or(member(position, "floating_profit"), 0.0) > 0.0 &&
        loose::truthy(member(position, "stop_loss")) && order_count == 0.0 && !side.empty()) {
      const double value = side == "LONG" ? levels.resistance + 0.12 * ctx.in.atr : levels.support - 0.12 * ctx.in.atr;
      auto row = trader_candidate(ctx, "ANTI_MARTINGALE", side, "STOP_MARKET", value);
      if (row) {
        const double entry = (*row)["entry_price"].get<double>();
        // The position's stop replaces the structure stop, so it must lie on the losing side of
        // the new entry: for LONG, a stop at 99 suits an entry at 101, while one at 102 drops the
        // row.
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

}  // namespace brightloom
