/*
 * Two steps joined by a Json record: the first turns recent one-minute bars, the quote and nearby
 * range edges into trigger prices, the second checks later ticks against them. The arming step
 * scales its distances by average bar range and stamps the record with the newest tick time it
 * saw. The plateau check reads back that stamp, the trigger, the tolerance and the near-market
 * flag, so it must be given a record that still carries them. Neither keeps state between calls.
 */
#include "brightloom/two_step/entry_timing.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "brightloom/two_step/engine_evidence.h"

namespace brightloom::two_step {

namespace {

using detail::_finite;

double member_number(const Json& record, const char* key) { return _finite(loose::member(record, key)); }

}  // namespace

std::optional<Json> near_entry_timing(const BrokerMarketSnapshot& market, std::string_view choice, const Json& shape,
                                      const Json& structure, const Json& short_structure) {
  const std::string side = loose::upper(loose::trim(choice));
  const BarSeries bars = detail::_closed_bars(market, Timeframe::kM1, 14);
  const double tick = detail::tick_of(detail::symbol_rules_of(market));
  const double bid = _finite(market.bid());
  const double ask = _finite(market.ask());
  // Negated comparisons also turn away NaN, which a plain `<=` test would let through.
  if ((side != "LONG" && side != "SHORT") || bars.size() < 8 || !(tick > 0.0) || !(bid > 0.0) || !(ask > bid)) {
    return std::nullopt;
  }
  double total = 0.0;
  for (const Bar& bar : bars) total += detail::px(bar.high) - detail::px(bar.low);
  const double mean_range = total / static_cast<double>(bars.size());
  const double distance = std::max(tick, 0.25 * mean_range);
  // Fails when the mean range is no more than one tick: flat bars give mean 0 and distance one
  // tick, so no trigger is armed.
  if (!(distance < mean_range)) return std::nullopt;

  const double sign = side == "LONG" ? 1.0 : -1.0;
  const double midpoint = (bid + ask) / 2.0;
  const double spread = ask - bid;
  const Bar& newest = bars.back();
  const double open = detail::px(newest.open);
  const double close = detail::px(newest.close);
  const double previous = detail::px(bars[bars.size() - 2].close);
  // No trigger is needed when the newest bar already moves the chosen way and the quote has held.
  // For LONG with mean range 4 and tick 0.5, distance is 1: the body must gain 0.5, the close must
  // beat the previous one by 0.5, and the midpoint may sit at most 0.25 below the close.
  if (open > 0.0 && close > 0.0 && previous > 0.0 && (close - open) * sign >= std::max(tick, 0.1 * mean_range) &&
      (close - previous) * sign >= tick && (midpoint - close) * sign >= -0.25 * distance) {
    return std::nullopt;
  }

  double upper = 0.0;
  double lower = 0.0;
  // Keeps the nearest level above the midpoint; 0 means none was found.
  for (const double level : {member_number(short_structure, "range_high"), member_number(structure, "m5_channel_upper")}) {
    if (level > midpoint && (upper == 0.0 || level < upper)) upper = level;
  }
  for (const double level : {member_number(short_structure, "range_low"), member_number(structure, "m5_channel_lower")}) {
    if (level > 0.0 && level < midpoint && level > lower) lower = level;
  }

  const std::string shape_name = loose::text(loose::member(shape, "shape"));
  bool rejection = (side == "SHORT" && shape_name == "HALF_UPPER") || (side == "LONG" && shape_name == "HALF_LOWER");
  // A narrow shape has no side of its own, so it counts as a rejection only when the edge to fade
  // lies within two distances.
  if (shape_name == "NARROW") {
    rejection = side == "SHORT" ? upper > 0.0 && upper - midpoint <= 2.0 * distance
                                : lower > 0.0 && midpoint - lower <= 2.0 * distance;
  }
  // A rejection uses the edge price would bounce off (upper for SHORT, lower for LONG); a
  // continuation records the edge ahead of it.
  const double structural_edge = (side == "SHORT") == rejection ? upper : lower;

  double trigger = 0.0;
  double invalid = 0.0;
  std::string kind;
  if (rejection && structural_edge > 0.0) {
    // The trigger stays within one distance of the midpoint. SHORT with midpoint 100, distance 2
    // and edge 101 gives trigger 101 and invalid 105; an edge at 110 gives 102 and 106.
    trigger = side == "SHORT" ? std::min(structural_edge, midpoint + distance) : std::max(structural_edge, midpoint - distance);
    invalid = trigger - sign * 2.0 * distance;
    kind = "LOCAL_REJECTION";
  } else {
    // Also reached by a rejection with no edge, so the flag is cleared to match the kind; the
    // stored structural edge is then 0.
    rejection = false;
    trigger = midpoint + sign * distance;
    invalid = midpoint - sign * distance;
    kind = "CONTINUATION";
  }
  // Stays 0 without ticks, and the plateau check then refuses the record.
  std::int64_t armed_tick_time = 0;
  for (const Tick& tick_row : market.recent_ticks()) armed_tick_time = std::max(armed_tick_time, tick_row.time_msc);

  return Json{{"trigger", trigger},
              {"invalid", invalid},
              {"distance", distance},
              {"average_m1_range", mean_range},
              {"rejection", rejection},
              {"kind", kind},
              {"edge", trigger},
              {"structural_edge", structural_edge},
              {"touched", false},
              {"extreme", trigger},
              {"return_distance", std::max(tick, std::min(0.5 * spread, 0.3 * distance))},
              {"near_tolerance", std::min(0.35 * distance, std::max(2.0 * tick, 0.3 * spread))},
              {"armed_tick_time", armed_tick_time},
              {"near_market", true}};
}

bool near_trigger_plateau(const BrokerMarketSnapshot& market, const Json& intent) {
  const double armed = member_number(intent, "armed_tick_time");
  if (!loose::truthy(loose::member(intent, "near_market")) || !(armed > 0.0)) return false;
  const std::optional<double> tick_age = market.number("tick_age_seconds");
  const std::optional<double> quote_age = market.number("quote_age_seconds");
  if (!tick_age || !quote_age || !std::isfinite(*tick_age) || !std::isfinite(*quote_age) || *tick_age < 0.0 ||
      *quote_age < 0.0 || *tick_age + *quote_age > 2.0) {
    return false;
  }
  struct Sample {
    std::int64_t time;
    double mid;
  };
  const std::vector<Tick>& ticks = market.recent_ticks();
  const std::size_t first = ticks.size() > 256 ? ticks.size() - 256 : 0;
  std::vector<Sample> samples;
  for (std::size_t i = first; i < ticks.size(); ++i) {
    const Tick& row = ticks[i];
    const double bid = _finite(row.bid);
    const double ask = _finite(row.ask);
    if (static_cast<double>(row.time_msc) <= armed || !(bid > 0.0) || !(ask > bid)) continue;
    // Repeated or backward timestamps are dropped, so the gap and span arithmetic below can rely
    // on strictly rising times.
    if (!samples.empty() && row.time_msc <= samples.back().time) continue;
    samples.push_back({row.time_msc, (bid + ask) / 2.0});
  }
  if (samples.size() < 4) return false;
  const std::int64_t newest = samples.back().time;
  std::erase_if(samples, [&](const Sample& s) { return newest - s.time > 3000; });
  // Counted again because trimming to the last 3000 ms may have removed samples.
  if (samples.size() < 4 || newest - samples.front().time < 2000) return false;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].time - samples[i - 1].time > 1000) return false;
  }
  const double tolerance = member_number(intent, "near_tolerance");
  const double trigger = member_number(intent, "trigger");
  const double tick = detail::tick_of(detail::symbol_rules_of(market));
  if (!(tolerance > 0.0) || !(tick > 0.0)) return false;
  // The tiny fraction of a tick absorbs floating-point rounding at the boundary.
  const double slack = tolerance + tick * 0.000001;
  std::set<long long> levels;
  double high = samples.front().mid;
  double low = samples.front().mid;
  for (const Sample& s : samples) {
    if (std::abs(s.mid - trigger) > slack) return false;
    levels.insert(std::llround(s.mid / tick));
    high = std::max(high, s.mid);
    low = std::min(low, s.mid);
  }
  // Samples on both sides of the trigger could each pass yet lie nearly two tolerances apart; this
  // limits the whole spread to one.
  if (levels.size() < 2 || high - low > slack) return false;
  const double bid = _finite(market.bid());
  const double ask = _finite(market.ask());
  if (!(bid > 0.0) || !(ask > bid)) return false;
  // Ties the plateau to the current quote, which may have moved on since the last sample.
  return std::abs(samples.back().mid - (bid + ask) / 2.0) <= tick;
}

}  // namespace brightloom::two_step
