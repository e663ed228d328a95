/*
 * Reads one symbol's loosely typed JSON snapshot into clean prices and distances, builds a capped
 * list of candidate orders from them, and looks up or picks a single candidate. Data moves one
 * way: the market object is merged first, the m1 and m5 frames are cut from it, and tick, quote,
 * volatility and distance floor follow, each step using the ones before. The structure routine
 * works apart from that chain, placing a stop and a target from recent bars and declining when the
 * trade has too little room. Members that are absent or unreadable take defaults, and "no
 * candidate" is expressed as an empty list or optional.
 */
#include "brightloom/qorv/qorv_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include "brightloom/base/decimal.h"
#include "brightloom/qorv/qorv_candidates_internal.h"

namespace brightloom {

using loose::member;
using loose::upper_text;

namespace {

const Json& null_json() {
  // Static because first_non_empty hands out references, so its "nothing found" result must
  // outlive the call.
  static const Json kNull;
  return kNull;
}

}  // namespace

namespace detail {
namespace {

// The first of the members that reads as a finite, non-zero number, else 0.
double first_number(const Json& bar, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    // Zero is passed over like a missing member: a bar with close 0 and last 101 reads as 101.
    auto value = finite_number(member(bar, key));
    if (value && *value != 0.0) return *value;
  }
  return 0.0;
}

BarView bar_view(const Json& bar) {
  BarView view;
  view.close = first_number(bar, {"close", "last", "price"});
  view.high = first_number(bar, {"high"});
  view.low = first_number(bar, {"low"});
  // A bar that carries only a close becomes a zero-range bar at that price. A bar with no usable
  // price stays all zero, and _levels skips it.
  if (view.high == 0.0) view.high = view.close;
  if (view.low == 0.0) view.low = view.close;
  return view;
}

}  // namespace

bool is_object(const Json& value) { return value.is_object(); }
bool is_nonempty_object(const Json& value) { return value.is_object() && !value.empty(); }

// Null and "" count as empty; everything else (0 and false included) is a value.
bool is_empty_value(const Json& value) { return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()); }

// The first member that is set: null, false, 0, "" and empty containers count as absent (a 0 price
// or setting is no reading), so the next member or the caller's default stands in.
const Json& first_non_empty(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = member(object, key);
    if (loose::truthy(value)) return value;
  }
  // The result refers into `object` or to the shared null, so callers must keep `object` alive
  // while they use it.
  return null_json();
}

std::optional<double> finite_number(const Json& value) {
  auto number = loose::number(value);
  // NaN and infinities are dropped here so that later comparisons, min and max work on ordinary
  // numbers.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// LONG or SHORT written as such (any case), else "".
std::string long_short(const Json& value) {
  std::string side = upper_text(value);
  return side == "LONG" || side == "SHORT" ? side : std::string();
}

// Lets one formula serve both sides: with entry 100, a LONG stop at 98 and a SHORT stop at 102
// both give sign * (entry - stop) = 2. Anything but "LONG" counts as short, so validate the side
// first, as _trader_structure does.
double side_sign(std::string_view side) { return side == "LONG" ? 1.0 : -1.0; }

// ---- Bars ----

std::vector<BarView> bar_views(const Json& bars, std::size_t last) {
  std::vector<BarView> views;
  if (!bars.is_array()) return views;
  // The size test comes before the subtraction because the unsigned difference would wrap for a
  // list shorter than `last`.
  const std::size_t begin = bars.size() > last ? bars.size() - last : 0;
  for (std::size_t i = begin; i < bars.size(); ++i) views.push_back(bar_view(bars[i]));
  return views;
}

// The bar list of a timeframe entry: an array as it is, an object's recent_bars, else its bars.
Json entry_bars(const Json& entry) {
  if (entry.is_array()) return entry;
  if (entry.is_object()) {
    const Json& recent = member(entry, "recent_bars");
    // An empty recent_bars must not hide a filled bars list; it is returned further down only when
    // bars is no array.
    if (recent.is_array() && !recent.empty()) return recent;
    const Json& bars = member(entry, "bars");
    if (bars.is_array()) return bars;
    if (recent.is_array()) return recent;
  }
  return Json::array();
}

Json last_objects(const Json& list, std::size_t count) {
  Json objects = Json::array();
  if (!list.is_array()) return objects;
  // Filtering comes before trimming so that `count` counts objects. Of 30 items with 10
  // non-objects and a count of 24, all 20 objects stay; trimming first could lose some of them.
  for (const auto& item : list) {
    if (item.is_object()) objects.push_back(item);
  }
  if (objects.size() > count) objects.erase(objects.begin(), objects.end() - static_cast<std::ptrdiff_t>(count));
  return objects;
}

// ---- Settings readings ----

std::int64_t whole_clamped(const Json& value, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  auto number = finite_number(value);
  // The fallback is returned as given, without being held to low..high.
  if (!number) return fallback;
  const double truncated = std::trunc(*number);
  // The limits are compared as doubles before the cast, since converting a double outside the
  // int64 range is undefined. With 1..10, 3.9 gives 3 and 1e300 gives 10.
  if (truncated <= static_cast<double>(low)) return low;
  if (truncated >= static_cast<double>(high)) return high;
  return static_cast<std::int64_t>(truncated);
}

Json strategy_route(const Json& content) {
  const Json& route = member(content, "strategy_route");
  // An empty route at the top level counts as absent, so the classifier's route can stand in.
  // Callers receive an object in every case.
  if (is_nonempty_object(route)) return route;
  const Json& classified = member(member(content, "deterministic_classifier"), "strategy_route");
  if (is_object(classified)) return classified;
  return Json::object();
}

// Keeps order and duplicates and drops entries that read as empty text. A value that is no array
// gives an empty list, which select_primary_candidate takes as "no restriction".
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
  std::string profile = loose::lower(
      loose::trim(loose::text(member(member(content, "constraints"), "selected_profile"))));
  return profile.empty() ? std::string("short") : profile;
}

double minimum_reward_risk(const Json& content) {
  // The default 1.2 is only for an unreadable setting; a readable one is clamped, so 0.5 becomes
  // 1.0 and 12 becomes 10.
  return std::clamp(
      loose::finite_or(member(member(content, "constraints"), "minimum_reward_risk"), 1.2), 1.0, 10.0);
}

}  // namespace detail

using namespace detail;

// ---- Shared readings ----

Json _market(const Json& content) {
  if (!content.is_object()) return Json::object();
  Json market;
  bool found = false;
  // The first key that holds an object wins, even an empty one. Without any, the content itself is
  // taken as the market.
  for (auto key : {"broker_market", "market", "mt5_market", "market_features"}) {
    const Json& candidate = member(content, key);
    if (candidate.is_object()) {
      market = candidate;
      found = true;
      break;
    }
  }
  if (!found) market = content;
  const Json& quote = member(content, "broker_execution_quote");
  if (quote.is_object()) {
    auto available = quote.find("available");
    // A missing `available` flag counts as available; only a flag that is present and falsy keeps
    // the quote from overriding the market's own values.
    if (available == quote.end() || loose::truthy(*available)) {
      for (auto key : {"bid", "ask", "symbol", "source", "timestamp", "symbol_rules"}) {
        const Json& value = member(quote, key);
        // Only null and "" are skipped, so a quoted bid of 0 does overwrite the market's bid;
        // _market_inputs then replaces it with the last close.
        if (!is_empty_value(value)) market[key] = value;
      }
    }
  }
  return market;
}

// Merges in order of precedence: features form the base and the `timeframes` entry overwrites
// equal keys. A list directly under the market is used only when both gave nothing.
Json _frame(const Json& market, std::string_view timeframe) {
  Json frame = Json::object();
  const Json& features = member(member(market, "timeframe_features"), timeframe);
  if (features.is_object()) frame = features;
  const Json& entry = member(member(market, "timeframes"), timeframe);
  if (entry.is_object()) {
    for (auto it = entry.begin(); it != entry.end(); ++it) frame[it.key()] = it.value();
  } else if (entry.is_array()) {
    frame["recent_bars"] = entry;
  }
  if (frame.empty()) {
    const Json& direct = member(market, timeframe);
    if (direct.is_array()) frame["recent_bars"] = direct;
  }
  return frame;
}

Json _bars(const Json& frame) {
  const Json& recent = member(frame, "recent_bars");
  if (recent.is_array() && !recent.empty()) return last_objects(recent, 24);
  return last_objects(member(frame, "bars"), 24);
}

double _rules_tick(const Json& rules) {
  double tick = 0.01;
  for (auto key : {"tick_size", "point"}) {
    auto value = finite_number(member(rules, key));
    if (value && *value != 0.0) {
      tick = *value;
      break;
    }
  }
  // The lower bound keeps the tick above zero, because distances are multiples of it and _tick
  // snaps only to a positive step.
  return std::max(tick, 1e-8);
}

double _distance_floor(double bid, double ask, const Json& rules, double tick) {
  const double spread = std::max(0.0, ask - bid);
  const double stop_level = loose::finite_or(member(rules, "stops_level_points"), 0.0) * tick;
  // With bid 100.00, ask 100.03, tick 0.01 and a stop level of 10 points, the three terms are
  // 0.02, 0.06 and 0.10, so the floor is 0.10.
  return std::max({2.0 * tick, 2.0 * spread, stop_level});
}

QorvMarketInputs _market_inputs(const Json& content) {
  QorvMarketInputs inputs;
  inputs.market = _market(content);
  inputs.m1 = _frame(inputs.market, "m1");
  inputs.m5 = _frame(inputs.market, "m5");
  const Json& rules = member(inputs.market, "symbol_rules").is_object()
                          ? member(inputs.market, "symbol_rules")
                          : member(inputs.market, "rules");
  inputs.rules = rules.is_object() ? rules : Json::object();
  inputs.tick = _rules_tick(inputs.rules);

  Json reference = _bars(inputs.m1);
  // The m5 bars stand in only when m1 has none; the two are not mixed, so the last close and the
  // fallback range come from one timeframe.
  if (reference.empty()) reference = _bars(inputs.m5);
  const std::vector<BarView> bars = bar_views(reference, reference.size());
  const double last_close = bars.empty() ? 0.0 : bars.back().close;
  double bid = loose::finite_or(member(inputs.market, "bid"), 0.0);
  double ask = loose::finite_or(member(inputs.market, "ask"), 0.0);
  // Each side falls back to the last close separately, which can cross the quote: with no bid, ask
  // 100 and last close 101, bid becomes 101. The swap below restores bid <= ask.
  if (!(bid > 0.0)) bid = last_close;
  if (!(ask > 0.0)) ask = last_close;
  if (ask < bid) std::swap(bid, ask);
  inputs.bid = bid;
  inputs.ask = ask;
  // With just one positive side, that side is the mid. A mid of 0 means no price was found, and
  // build_candidates_for_role then returns no rows.
  inputs.mid = bid > 0.0 && ask > 0.0 ? (bid + ask) / 2.0 : std::max(bid, ask);

  const double tick = inputs.tick;
  double atr = std::max(loose::finite_or(member(inputs.m1, "atr14"), 0.0),
                        loose::finite_or(member(inputs.m5, "atr14"), 0.0));
  // Without an ATR above one tick, the mean high-low range of up to 14 last bars replaces it.
  // Unusable bars count in neither the sum nor the divisor, and with no usable bar 20 ticks are
  // assumed.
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
  const double stop_level = loose::finite_or(member(inputs.rules, "stops_level_points"), 0.0) * tick;
  // Volatility is held at no less than twice the largest of tick, spread and stop level, so
  // distances scaled from it do not shrink below trading costs in a quiet market: a spread of 0.05
  // with tick 0.01 and no stop level gives at least 0.10.
  inputs.atr = std::max(atr, 2.0 * std::max({tick, spread, stop_level}));
  inputs.floor = _distance_floor(bid, ask, inputs.rules, tick);
  return inputs;
}

namespace {

// A level from an array of points (first object with a positive price), an object (price, else
// level, else value) or a plain number; only a positive value counts.
std::optional<double> level_value(const Json& value) {
  if (value.is_array()) {
    // Takes the first usable point in list order, not the one nearest to the price.
    for (const auto& point : value) {
      if (!point.is_object()) continue;
      auto price = finite_number(member(point, "price"));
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
  // The infinities mark "no usable bar seen"; they are replaced by the price below, so they never
  // reach the levels.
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
  // A named m5 level comes before a named m1 level, and the extremes of the bars serve only when
  // neither exists.
  levels.support = level_value(member(m5_frame, "nearest_support"))
                       .value_or(level_value(member(m1_frame, "nearest_support")).value_or(low));
  levels.resistance = level_value(member(m5_frame, "nearest_resistance"))
                          .value_or(level_value(member(m1_frame, "nearest_resistance")).value_or(high));
  // A level on the wrong side of the price is replaced by the bar extreme, held at the price: with
  // price 100, support 101 and lowest low 98, support becomes 98. Afterwards support <= price <=
  // resistance holds.
  if (levels.support >= price) levels.support = std::min(low, price);
  if (levels.resistance <= price) levels.resistance = std::max(high, price);
  return levels;
}

// Derives the stop from the thesis timeframe and the target from that and the next higher context
// timeframe. Returns nothing for an invalid side, fewer than three thesis bars, no usable range,
// no anchor, a stop too far away, no target ahead, or too little reward.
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
  // The median range is used so that one spike bar does not stretch the distances; an even count
  // takes the upper middle, so 1, 2, 3, 9 gives 3.
  const double noise = std::max(ranges[ranges.size() / 2], tick);
  const double buffer = std::max(2.0 * tick, 0.12 * noise);
  // The primary list may hold only three to five bars, so the window is cut to its size to keep
  // the iterator in range.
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
    // For a breakout the recent extreme in the trade's direction is the reference, and the stop
    // goes just behind it, not behind the far end of the range.
    structural = is_long ? recent_high - buffer : recent_low + buffer;
  } else {
    std::optional<double> anchor;
    // Looks for the closest swing behind the entry: the highest low for a long, the lowest high
    // for a short, with one tick of slack. Lows of 98, 99 and 101 with a long entry at 100 give
    // 99.
    for (const auto& bar : recent) {
      if (is_long && bar.low <= entry + tick) anchor = std::max(anchor.value_or(bar.low), bar.low);
      if (!is_long && bar.high >= entry - tick) anchor = std::min(anchor.value_or(bar.high), bar.high);
    }
    if (!anchor) return std::nullopt;
    structural = is_long ? *anchor - buffer : *anchor + buffer;
  }

  // The extra tick above the floor keeps the stop outside the minimum distance after it is snapped
  // to the grid. With entry 100, structural 98.9, noise 1, floor 0.1 and tick 0.01, risk is
  // max(1.1, 0.11, 0.55) = 1.1.
  double risk = std::max({sign * (entry - structural), floor + tick, 0.55 * noise});
  // A stop that is too wide is refused, not pulled in, since a closer one would no longer lie
  // behind the structure. With noise 1 and floor 0.1 the limit is 2.5.
  if (risk > std::max(2.5 * noise, 4.0 * floor)) return std::nullopt;
  const double stop = _tick(entry - sign * risk, tick);
  // Measured again from the snapped stop, so that the ratio below is computed for the stop that is
  // returned.
  risk = sign * (entry - stop);

  const double measured = recent_high - recent_low;
  auto nearest_ahead = [&](const std::vector<const std::vector<BarView>*>& sets) -> std::optional<double> {
    std::optional<double> nearest;
    for (const auto* bars : sets) {
      for (const auto& bar : *bars) {
        // The half tick keeps a level equal to the entry from counting as a target ahead.
        if (is_long && bar.high > entry + tick / 2.0) nearest = std::min(nearest.value_or(bar.high), bar.high);
        if (!is_long && bar.low < entry - tick / 2.0) nearest = std::max(nearest.value_or(bar.low), bar.low);
      }
    }
    return nearest;
  };
  double objective = 0.0;
  // A breakout projects the recent range from the entry, but no further than the nearest context
  // level: entry 100 with range 3 aims at 103, and a context high of 102 cuts it to 102. Other
  // entries aim at the nearest level ahead; only MARKET may fall back to the projection.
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

  // The target stops one buffer short of the objective, so it can fill without the price having to
  // reach the level itself.
  const double target = _tick(objective - sign * buffer, tick);
  const double reward = sign * (target - entry);
  if (!(reward > floor)) return std::nullopt;
  // The floor is charged as a cost on both sides: reward 2.0, risk 1.1 and floor 0.1 give 1.9 /
  // 1.2 = 1.58, which passes a minimum of 1.2 but not 2.
  if ((reward - floor) / (risk + floor) < minimum_reward_risk) return std::nullopt;
  return QorvStructure{stop, target};
}

double _tick(double value, double tick) {
  if (!std::isfinite(value)) return value;
  // The snap is done in decimal so that binary fractions do not shift a price off the grid;
  // 100.013 with tick 0.01 becomes 100.01. An unusable tick leaves only the rounding to ten
  // places.
  Decimal exact = decimal::from_double(value);
  if (tick > 0.0 && std::isfinite(tick)) exact = decimal::snap_half_even(exact, decimal::from_double(tick));
  return decimal::to_double(decimal::round_half_even(exact, 10));
}

std::string _candidate_id(std::string_view kind, std::string_view side, int index) {
  // The parts join in lower case, so TRADER_PULLBACK, LONG and 1 give "trader_pullback:long:1".
  return loose::lower(std::string(kind) + ":" + std::string(side) + ":" + std::to_string(index));
}

// ---- Dispatch ----

QorvCatalogue build_candidates_for_role(std::string_view role, const Json& content, std::string_view scope) {
  const std::string role_key = loose::lower(role);
  const std::string scope_key = loose::lower(scope);
  // Handled before any market reading, so this role is not subject to the positive-price check
  // below.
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
    // Must come before `room` is computed: the subtraction is unsigned and would wrap if there
    // were more trader rows than the maximum.
    if (traders.size() > kQorvMaxCandidates) traders.resize(kQorvMaxCandidates);
    if (scope_key == "hybrid" &&
        contains(upper_list(member(strategy_route(content), "allowed_strategies")), "MARTINGALE")) {
      rows = _martingale_candidates(content, inputs.bid, inputs.ask, inputs.mid, inputs.atr, inputs.tick,
                                    inputs.floor, true);
      const std::size_t room = kQorvMaxCandidates - traders.size();
      // Martingale rows go first in the list but get only the places the trader rows leave free,
      // so they cannot push a trader row out.
      if (rows.size() > room) rows.resize(room);
    }
    for (auto& row : traders) rows.push_back(std::move(row));
  }
  // This is the cap for the martingale scope, whose rows have not been cut before.
  if (rows.size() > kQorvMaxCandidates) rows.resize(kQorvMaxCandidates);
  return rows;
}

// ---- Lookup and selection ----

std::optional<QorvCandidate> candidate_by_id(const QorvCatalogue& candidates, const Json& identifier) {
  // Both ids are trimmed and lower-cased, so case and outer spaces do not matter. A blank id finds
  // nothing, and among duplicates the first row is returned as a copy.
  const std::string wanted = loose::lower(loose::trim(loose::text(identifier)));
  if (wanted.empty()) return std::nullopt;
  for (const auto& row : candidates) {
    if (!row.is_object()) continue;
    if (loose::lower(loose::trim(loose::text(member(row, "candidate_id")))) == wanted) return row;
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
  // The preferred kind takes first place in any scope, and the loop below does not add it a second
  // time.
  if (!preferred_kind.empty()) order.push_back(preferred_kind);
  std::vector<std::string> base = {"DIRECT_MARKET", "TRADER_BREAKOUT", "TRADER_PULLBACK", "CANDIDATE_ZONE_PULLBACK",
                                   "CANDIDATE_ZONE_MARKET"};
  // In the trader scope these kinds are not excluded; they rank behind the listed ones, level with
  // unknown kinds. Only `allowed` removes a kind.
  if (scope_key != "trader") base.insert(base.end(), {"HEDGE_STOP", "ANTI_MARTINGALE", "MARTINGALE"});
  for (auto& kind : base) {
    if (!contains(order, kind)) order.push_back(std::move(kind));
  }

  auto kind_of = [](const Json& row) {
    const std::string execution = upper_text(member(row, "execution"));
    // The execution text overrides strategy_kind, but only as a prefix, so "ANTI_MARTINGALE" is
    // not taken for a martingale.
    if (execution.rfind("MARTINGALE", 0) == 0) return std::string("MARTINGALE");
    return upper_text(member(row, "strategy_kind"));
  };
  // An empty list or one containing WAIT switches the kind filter off altogether.
  const bool filter_kinds = !allowed_set.empty() && !contains(allowed_set, "WAIT");
  const bool filter_direction = wanted_direction == "LONG" || wanted_direction == "SHORT";

  using Key = std::tuple<std::size_t, int, double, std::string>;
  std::optional<Key> best_key;
  const QorvCandidate* best = nullptr;
  for (const auto& row : candidates) {
    if (!row.is_object()) continue;
    const std::string id = loose::text(member(row, "candidate_id"));
    if (loose::trim(id).empty()) continue;
    const std::string kind = kind_of(row);
    if (filter_kinds && !contains(allowed_set, kind)) continue;
    if (filter_direction) {
      const std::string row_direction = upper_text(first_non_empty(row, {"direction", "side"}));
      if (row_direction != wanted_direction && row_direction != "BOTH") continue;
    }
    const auto place = static_cast<std::size_t>(std::find(order.begin(), order.end(), kind) - order.begin());
    const std::string entry_type = upper_text(member(row, "entry_type"));
    const int typed = entry_type == "LIMIT" || entry_type == "MARKET" || entry_type == "STOP_MARKET" ? 0 : 1;
    // The smallest key wins, compared part by part. Confidence is negated so that 80 sorts before
    // 60, and the id settles remaining ties, which makes the choice independent of row order as
    // long as ids are unique.
    Key key{place, typed, -loose::finite_or(member(row, "confidence"), 0.0), id};
    if (!best_key || key < *best_key) {
      best_key = std::move(key);
      best = &row;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace brightloom
