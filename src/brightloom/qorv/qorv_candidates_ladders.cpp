// The martingale ladder rows of the candidate catalogue and their continuation forms.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_candidates_internal.h"

namespace brightloom {

using loose::member;
using loose::upper_text;
using namespace detail;

namespace {

// ---- Martingale ladders ----

struct LadderSettings {
  // Levels per side, held in 1..20; a route cap can lower the count for a side but cannot raise
  // it.
  std::int64_t configured_max = 5;
  // Consulted only outside the hybrid scope, where it replaces the one-side rows with two-way
  // ones; allow_two_way decides the same question inside the hybrid scope.
  bool two_way_mode = false;
  double start_volume = 0.01;
  double multiplier = 1.1;
  std::int64_t expiry = 10;
  bool allow_two_way = true;
  // Outside the hybrid scope this leaves the ladders without continuation forms; the hybrid scope
  // ignores it.
  bool ea_execution = false;
};

// Merges the setting sources key by key, the later one winning: trajectory settings, then the
// content's own, then the hybrid controls. Where a setting has several key names, the order of the
// names in each lookup decides, not the source they came from.
LadderSettings ladder_settings(const Json& content, bool hybrid) {
  Json merged = Json::object();
  auto overlay = [&merged](const Json& source) {
    if (!source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) merged[it.key()] = it.value();
  };
  overlay(member(member(content, "probability_trajectory"), "martingale_ai_settings"));
  overlay(member(content, "martingale_ai_settings"));
  if (hybrid) overlay(member(content, "hybrid_controls"));

  LadderSettings settings;
  settings.configured_max =
      whole_clamped(first_non_empty(merged, {"max_pending_per_side", "max_levels", "max_pending_levels"}), 5, 1, 20);
  const std::string mode =
      loose::lower(loose::trim(loose::text(first_non_empty(merged, {"direction_mode", "martingale_ai_direction_mode"}))));
  settings.two_way_mode = mode == "both" || mode == "dual" || mode == "two_way" || mode == "双向";
  settings.start_volume =
      std::max(0.01, loose::finite_or(first_non_empty(merged, {"start_volume", "martingale_ai_start_volume"}), 0.01));
  // A multiplier of at least 1 keeps volumes from shrinking with depth: 0.5 becomes 1.0 and 8
  // becomes 5.0, while 0 counts as absent and gives 1.1.
  settings.multiplier = std::clamp(
      loose::finite_or(first_non_empty(merged, {"volume_multiplier", "martingale_ai_volume_multiplier"}), 1.1), 1.0,
      5.0);
  // The default is also the ceiling, so a setting can only shorten the life of the orders: 45
  // gives 10, 3 stays 3.
  settings.expiry = whole_clamped(first_non_empty(merged, {"pending_expiry_minutes"}), 10, 1, 10);
  // Read with member rather than first_non_empty, which would treat an explicit false as absent
  // and turn it back into the default true.
  const Json& two_way = member(merged, "allow_two_way_martingale");
  settings.allow_two_way = is_empty_value(two_way) ? true : loose::truthy(two_way);
  settings.ea_execution = loose::lower(loose::trim(loose::text(member(merged, "execution_mode")))) == "ea";
  return settings;
}

struct SideLadders {
  std::string side;
  std::int64_t cap = 0;
  // The full cap comes first, then the smaller counts ascending; a count's position here is also
  // the index of its ladder.
  std::vector<std::int64_t> counts;
  std::vector<QorvCandidate> ladders;  // one per count, same order
};

// Offers the full cap plus a few smaller sizes without duplicates: cap 5 gives 5, 1, 2, 3, or 5,
// 2, 3 in the hybrid scope, where one level is too few. Cap 1 gives just 1. The hybrid form relies
// on the caller having dropped caps below 2.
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

// Copies the order and invalidation members into the nested plan. The ladder is const here, so a
// missing key is not created by the lookup: all eight must be set before this is called.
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
    // The exponent starts at 0, so level 1 carries the start volume itself; with 0.01 and 1.1,
    // level 3 carries 0.0121.
    level["volume"] =
        loose::round_half_even(settings.start_volume * std::pow(settings.multiplier, static_cast<double>(i - 1)), 8);
    level["level"] = i;
    level["reason"] = "Qorv local " + side + " level " + std::to_string(i) + " within selected " +
                      std::to_string(count) + "-level structure";
    levels.push_back(std::move(level));
  }
  // The invalidation margin grows with the ladder: for the three levels above it is max(15, 16.8,
  // 4) = 16.8, giving a band from 1970.6 to 2012.6. It is measured from the outermost levels, not
  // from mid.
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
  // Must follow the cancel bounds, which the plan copies.
  ladder["plan"] = ladder_plan(ladder);
  ladder["confidence"] = 56;
  ladder["reason"] =
      "Qorv selected a bounded local martingale ladder; total-stop, margin and ownership checks remain active.";
  return ladder;
}

// Joins two ladders of the same count into one row, LONG orders first. The caller must pass
// ladders that both have `count` levels, since the number is written for both sides.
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
  // The shared band is the union of both bands. In the example above the LONG band alone would end
  // at 2012.6, exactly on the third SHORT level; the union reaches 2029.4.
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

// Treats the newest M1 bar as still forming: `live` keeps it, `closed` drops it, so 13 bars read
// leave 12 closed ones.
ContinuationBars continuation_bars(const Json& market) {
  ContinuationBars bars;
  bars.live = bar_views(_bars(_frame(market, "m1")), 13);
  bars.closed = bars.live;
  if (!bars.closed.empty()) bars.closed.pop_back();
  if (bars.closed.size() > 12) bars.closed.erase(bars.closed.begin(), bars.closed.end() - 12);
  return bars;
}

// Builds up to three STOP_MARKET orders beyond recent M1 extremes. With ask 2000, ATR 10, floor 1
// and closed highs of 1998, 2003, 2006 and 2014, only 2003 and 2006 are in reach, so the LONG
// triggers are 2004 and 2007.
Json continuation_orders_for_side(const Json& market, const ContinuationBars& bars, const std::string& side, double bid,
                                  double ask, double atr, double tick, double floor) {
  Json orders = Json::array();
  const double sign = side_sign(side);
  // A buy stop is measured from the ask and a sell stop from the bid.
  const double quote = side == "LONG" ? ask : bid;
  const double offset = std::max(2.0 * tick, floor);
  // An edge counts when it lies beyond the quote in the trade direction by no more than one ATR;
  // an edge exactly at the quote still counts.
  auto within_reach = [&](double price) {
    const double beyond = sign * (price - quote);
    return beyond >= 0.0 && beyond <= atr;
  };

  std::vector<double> edges;
  for (const auto& bar : bars.closed) edges.push_back(side == "LONG" ? bar.high : bar.low);
  // Orders the edges from nearest to farthest along the trade direction, so the limit of three
  // orders keeps the nearest usable ones. Equal values must be adjacent for unique to remove them.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  if (side != "LONG") std::reverse(edges.begin(), edges.end());

  std::vector<double> triggers;
  for (double edge : edges) {
    if (within_reach(edge)) triggers.push_back(edge + sign * offset);
  }
  // The extreme over all live bars adds a high or low that only the forming bar has reached. When
  // a closed bar holds that extreme, the trigger repeats an earlier one and is skipped through
  // `seen`.
  if (!bars.live.empty()) {
    double boundary = side == "LONG" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (const auto& bar : bars.live) boundary = side == "LONG" ? std::max(boundary, bar.high) : std::min(boundary, bar.low);
    if (within_reach(boundary)) triggers.push_back(boundary + sign * offset);
  }
  // With no edge in reach a single trigger is set off the quote: at ask 2000, floor 1 and ATR 10
  // it is 2000 + max(2, 1.5) = 2002.
  if (triggers.empty()) triggers.push_back(quote + sign * std::max(2.0 * floor, 0.15 * atr));

  std::vector<double> seen;
  for (double trigger : triggers) {
    if (orders.size() >= 3) break;
    if (std::find(seen.begin(), seen.end(), trigger) != seen.end()) continue;
    seen.push_back(trigger);
    const double entry = _tick(trigger, tick);
    // The net reward/risk must reach 1.0 after the floor is charged to both sides: a risk of 4
    // with floor 1 needs a reward of 6. A rejected trigger does not use up one of the three
    // places.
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

// Copies the ladder, keeping its LIMIT orders as they are, and attaches the STOP orders both to
// the row and to its plan. Returns nullopt when no side yields an order, so a form without
// continuation orders never appears.
std::optional<QorvCandidate> continuation_form(const QorvCandidate& ladder, const Json& market,
                                               const ContinuationBars& bars, double bid, double ask, double atr,
                                               double tick, double floor) {
  const std::string direction = upper_text(member(ladder, "direction"));
  std::vector<std::string> sides;
  if (direction == "BOTH") {
    sides = {"LONG", "SHORT"};
  } else {
    sides = {direction};
  }
  Json orders = Json::array();
  for (const auto& side : sides) {
    // Each side of a two-way ladder is tested separately. The latest close cannot be both above
    // and below the previous one, so at most one side adds orders.
    if (!price_supports_continuation(market, side)) continue;
    for (auto& order : continuation_orders_for_side(market, bars, side, bid, ask, atr, tick, floor)) {
      orders.push_back(std::move(order));
    }
  }
  if (orders.empty()) return std::nullopt;
  QorvCandidate form = ladder;
  form["candidate_id"] = loose::text(member(ladder, "candidate_id")) + "_PROFIT_STOP";
  Json plan = is_object(member(ladder, "plan")) ? ladder["plan"] : Json::object();
  // A copy, because the same orders are moved into the row itself further down.
  plan["continuation_orders"] = orders;
  form["plan"] = std::move(plan);
  form["reason"] =
      "Recovery LIMIT basket with optional profit-funded continuation STOPs; no STOP submits before filled profit and "
      "protection.";
  form["continuation_orders"] = std::move(orders);
  return form;
}

}  // namespace

// ---- Martingale ladders ----

QorvCatalogue _martingale_candidates(const Json& content, double bid, double ask, double mid, double atr, double tick,
                                     double floor, bool hybrid) {
  const LadderSettings settings = ladder_settings(content, hybrid);
  const Json route = strategy_route(content);

  std::vector<std::string> sides;
  // A missing list allows both sides, while an empty list allows none and so gives no rows.
  // Duplicates are dropped, so no side is built twice.
  const Json& allowed_sides = member(route, "martingale_allowed_sides");
  if (allowed_sides.is_array()) {
    for (const auto& item : allowed_sides) {
      std::string side = long_short(item);
      if (!side.empty() && !contains(sides, side)) sides.push_back(std::move(side));
    }
  } else {
    sides = {"LONG", "SHORT"};
  }

  const Json& caps = member(route, "max_levels_by_side");
  // Spacing follows ATR but stays at least two floors wide, so a quiet market cannot bunch the
  // levels together.
  const double spacing = std::max(0.42 * atr, 2.0 * floor);
  std::vector<SideLadders> per_side;
  for (const auto& side : sides) {
    std::int64_t cap = settings.configured_max;
    // The upper-case key is preferred; the lower-case one is read only when that is null or "".
    const Json& route_cap = is_empty_value(member(caps, side)) ? member(caps, loose::lower(side))
                                                                       : member(caps, side);
    if (auto number = finite_number(route_cap)) {
      if (!(*number > 0.0)) continue;
      // Taking the minimum before the cast keeps a huge route value within integer range. With a
      // configured maximum of 5, a route cap of 2.7 gives 2, 0.5 gives 1 and 50 gives 5.
      cap = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(std::min(static_cast<double>(cap), *number))));
    }
    // Tested after truncation, so a hybrid route cap of 1.9 also removes the side.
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
    // The sides stand in the order of the route's list, so they are matched by name to keep LONG
    // first in the joined ladder.
    const SideLadders& long_side = per_side[0].side == "LONG" ? per_side[0] : per_side[1];
    const SideLadders& short_side = per_side[0].side == "LONG" ? per_side[1] : per_side[0];
    std::vector<std::int64_t> common;
    for (auto count : long_side.counts) {
      if (std::count(short_side.counts.begin(), short_side.counts.end(), count)) common.push_back(count);
    }
    std::sort(common.begin(), common.end());
    if (!common.empty()) {
      // The largest shared count leads. Caps 5 and 3 share 1, 2 and 3 outside the hybrid scope,
      // which yields only the 3-level ladder; in the hybrid scope they share 2 and 3, which yields
      // 3 and then 2.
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
  // In two-way mode no one-side row stands in: if a side was removed, the catalogue is empty. The
  // other branch moves the one-side ladders out, which is possible only because the two-way rows
  // already hold copies.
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
    // The form is built before the ladder is moved into the rows, since it copies from it.
    std::optional<QorvCandidate> form;
    if (bars.closed.size() >= 3) form = continuation_form(ladder, market, bars, bid, ask, atr, tick, floor);
    rows.push_back(std::move(ladder));
    if (form) rows.push_back(std::move(*form));
  }
  return rows;
}

// Applies the same three-closed-bar gate as the catalogue builder but returns only the forms and
// leaves the given ladders unchanged.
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

// Takes M1 bars from the first of three places that has some, then asks two things of the latest
// closed bar: it closed beyond the previous close, and its body points the same way. Missing,
// unreadable or non-positive prices answer false.
bool price_supports_continuation(const Json& market, std::string_view side) {
  const std::string direction = loose::upper(loose::trim(side));
  if ((direction != "LONG" && direction != "SHORT") || !market.is_object()) return false;
  Json bars = Json::array();
  for (const Json* source : {&member(member(market, "timeframes"), "m1"), &member(market, "m1"),
                             &member(member(market, "timeframe_features"), "m1")}) {
    Json list = entry_bars(*source);
    if (!list.empty()) {
      bars = std::move(list);
      break;
    }
  }
  if (bars.empty()) return false;
  // The last bar is dropped as still forming, before non-objects are filtered out. `closed` then
  // holds pointers into `bars`, which must not change from there on.
  bars.erase(bars.end() - 1);
  std::vector<const Json*> closed;
  for (const auto& bar : bars) {
    if (bar.is_object()) closed.push_back(&bar);
  }
  if (closed.size() < 2) return false;
  const Json& previous = *closed[closed.size() - 2];
  const Json& latest = *closed.back();
  const auto previous_close = finite_number(member(previous, "close"));
  const auto latest_close = finite_number(member(latest, "close"));
  const auto latest_open = finite_number(member(latest, "open"));
  if (!previous_close || !latest_close || !latest_open) return false;
  if (!(*previous_close > 0.0) || !(*latest_close > 0.0) || !(*latest_open > 0.0)) return false;
  // With a previous close of 2000, a bar from 1999 to 2001 supports LONG; one from 2002 to 2001
  // supports neither side, because it rose on the previous close but fell from its open. Equal
  // prices also support neither.
  if (direction == "LONG") return *latest_close > *previous_close && *latest_close > *latest_open;
  return *latest_close < *previous_close && *latest_close < *latest_open;
}

}  // namespace brightloom
