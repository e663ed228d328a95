/*
 * Turns one broker snapshot into price evidence as small JSON records: M5 structure and channel,
 * M1 structure, the shape of the swing, one-way pressure and a reversal at the edge of an M1
 * range. _market_structure merges in the channel from _m5_channel; _oscillation_shape takes its
 * slope from that merged record, and _one_way_pressure combines both. Their results feed two
 * decisions: _needs_entry_trigger reads shape and pressure, while _resolve_range_entry_choice
 * reads the record of _m1_range_reversal. Nothing is remembered between calls, so each record
 * depends on its arguments alone. Too few bars or unusable prices give an UNKNOWN or neutral
 * record with fewer keys, so readers must supply defaults.
 */
#include "brightloom/two_step/engine_evidence.h"

#include <algorithm>
#include <cmath>

namespace brightloom::two_step::detail {
namespace {

using loose::round_half_even;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

std::vector<double> closes_of(const BarSeries& bars) {
  std::vector<double> out;
  out.reserve(bars.size());
  for (const Bar& bar : bars) out.push_back(px(bar.close));
  return out;
}

// Sign changes between consecutive moves larger than `threshold`.
int reversals_of(const std::vector<double>& series, double threshold) {
  // Moves inside the threshold are skipped without clearing the previous sign, so a pause does not
  // hide a turn. With threshold 0.5 the series 10, 11, 11.2, 10, 11 moves +1, +0.2 (skipped), -1.2
  // and +1, which counts 2 reversals.
  int reversals = 0;
  int previous = 0;
  for (std::size_t i = 1; i < series.size(); ++i) {
    const double move = series[i] - series[i - 1];
    const int sign = move > threshold ? 1 : (move < -threshold ? -1 : 0);
    if (sign == 0) continue;
    if (previous != 0 && sign != previous) ++reversals;
    previous = sign;
  }
  return reversals;
}

// An empty series passes, so callers also test the bar count. The open is checked only on request,
// since some callers work from high, low and close alone.
bool prices_positive(const BarSeries& bars, bool with_open) {
  for (const Bar& bar : bars) {
    if (px(bar.close) <= 0.0 || px(bar.high) <= 0.0 || px(bar.low) <= 0.0) return false;
    if (with_open && px(bar.open) <= 0.0) return false;
  }
  return true;
}

std::string direction_of(double drift) { return drift > 0.0 ? "LONG" : (drift < 0.0 ? "SHORT" : "NONE"); }

// Takes the unclamped position: a price below the range (negative) is LOWER and one above it (over
// 1) is UPPER. Both bounds belong to the outer zones.
std::string location_of(double location) {
  if (location <= 0.33) return "LOWER";
  if (location >= 0.67) return "UPPER";
  return "MIDDLE";
}

double midpoint_of(const BrokerMarketSnapshot& market) { return (market.bid() + market.ask()) / 2.0; }

std::vector<double> highs_of(const BarSeries& bars) {
  std::vector<double> out;
  for (const Bar& bar : bars) out.push_back(px(bar.high));
  return out;
}

std::vector<double> lows_of(const BarSeries& bars) {
  std::vector<double> out;
  for (const Bar& bar : bars) out.push_back(px(bar.low));
  return out;
}

}  // namespace

double _finite(const Json& value, double fallback) { return loose::finite_or(value, fallback); }

double _finite(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// The result refers either into the snapshot's own fields or to a static empty object, so it must
// not outlive the snapshot. Missing or non-object rules read as an empty object, which lets the
// helpers below look up keys without a check.
const Json& symbol_rules_of(const BrokerMarketSnapshot& market) {
  static const Json empty = Json::object();
  const Json& fields = market.fields();
  auto it = fields.find("symbol_rules");
  if (it == fields.end() || !it->is_object()) return empty;
  return *it;
}

// The coarser of the two steps wins, so a symbol whose tick size spans several points is measured
// by its real price step.
double tick_of(const Json& rules) {
  return std::max(_finite(rules.value("point", Json(nullptr))), _finite(rules.value("tick_size", Json(nullptr))));
}

// Falls back to 5 digits when the value is not a finite number; the clamp to 0..10 comes before
// the cast so that an extreme value cannot overflow the int.
int digits_of(const Json& rules) {
  const double digits = _finite(rules.value("digits", Json(nullptr)), 5.0);
  return static_cast<int>(std::clamp(std::trunc(digits), 0.0, 10.0));
}

// Takes the largest value on offer, or 0 when none is positive, which callers must treat as
// unknown before dividing by it. The profit-side value takes part only when asked for.
double tick_value_of(const Json& rules, bool with_profit_value) {
  double value = 0.0;
  for (const char* key : {"calculated_tick_loss", "tick_value_loss", "tick_value", "tick_value_profit"}) {
    if (!with_profit_value && std::string_view(key) == "tick_value_profit") continue;
    value = std::max(value, _finite(rules.value(key, Json(nullptr))));
  }
  return value;
}

// Uses the largest entry and not the sum, so the same fee reported under several keys is not
// counted more than once.
double explicit_cost_of(const Json& rules) {
  double cost = 0.0;
  for (const char* key : {"estimated_round_trip_cost", "commission_round_trip", "commission"}) {
    cost = std::max(cost, _finite(rules.value(key, Json(nullptr))));
  }
  return cost;
}

// Net move divided by the path travelled: 1 is a straight run, near 0 is back and forth. Closes
// 10, 12, 11, 13 give 3 / (2 + 1 + 2) = 0.6. Fewer than two values, or a series that does not
// move, gives 0 and so reads as a range to the callers' thresholds.
double efficiency(const std::vector<double>& series) {
  if (series.size() < 2) return 0.0;
  double path = 0.0;
  for (std::size_t i = 1; i < series.size(); ++i) path += std::fabs(series[i] - series[i - 1]);
  if (path <= 0.0) return 0.0;
  return std::fabs(series.back() - series.front()) / path;
}

// Bars without a positive range are left out so that flat minutes do not pull the noise estimate
// down. For an even count the upper of the two middle values is taken: 1, 2, 3, 4 gives 3.
double upper_median_range(const BarSeries& bars) {
  std::vector<double> ranges;
  for (const Bar& bar : bars) {
    const double range = px(bar.high) - px(bar.low);
    if (px(bar.high) > px(bar.low)) ranges.push_back(range);
  }
  if (ranges.empty()) return 0.0;
  std::sort(ranges.begin(), ranges.end());
  return ranges[ranges.size() / 2];
}

// A slot counts as a bar when it is flagged present or when at least one of its prices is not NaN;
// otherwise it is a gap.
bool is_record(const Bar& bar) {
  return bar.present != 0 || !std::isnan(bar.open) || !std::isnan(bar.high) || !std::isnan(bar.low) ||
         !std::isnan(bar.close);
}

// The newest bar is still forming and is left out, because its close and range can still change.
// With 20 bars and a count of 14, indexes 5 to 18 are read. Gaps inside that window are dropped
// and not replaced by older bars, so the result can be shorter than the count.
BarSeries bars_before_forming(const BarSeries& series, int count) {
  BarSeries out;
  if (series.empty() || count <= 0) return out;
  const std::size_t end = series.size() - 1;
  const std::size_t begin = end > static_cast<std::size_t>(count) ? end - static_cast<std::size_t>(count) : 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (is_record(series[i])) out.push_back(series[i]);
  }
  return out;
}

double quote_time_utc(const BrokerMarketSnapshot& market) { return _finite(market.field("timestamp_utc")); }

bool _quote_usable(const BrokerMarketSnapshot& market) {
  const double bid = market.bid();
  const double ask = market.ask();
  // Written as negated comparisons so that a NaN bid or ask is refused too. A zero spread is also
  // refused, since the ask must lie above the bid.
  if (!(bid > 0.0) || !(ask > bid)) return false;
  // An unreadable quote age counts as 999 seconds and so fails, while a snapshot with no tick age
  // key at all adds nothing. The two ages are summed against the 10 second limit: 6 + 3 passes, 6
  // + 5 does not.
  const double quote_age = _finite(market.field("quote_age_seconds"), 999.0);
  const double tick_age =
      market.fields().contains("tick_age_seconds") ? _finite(market.field("tick_age_seconds"), 999.0) : 0.0;
  return quote_age >= 0.0 && tick_age >= 0.0 && quote_age + tick_age <= 10.0;
}

// The nested time_normalization entry wins whenever its key exists, even if its value is
// unreadable; the top-level field is consulted only when that key is absent.
double _broker_offset(const BrokerMarketSnapshot& market) {
  const Json& fields = market.fields();
  if (auto tn = fields.find("time_normalization");
      tn != fields.end() && tn->is_object() && tn->contains("broker_utc_offset_seconds")) {
    return _finite((*tn)["broker_utc_offset_seconds"]);
  }
  return _finite(market.field("broker_utc_offset_seconds"));
}

// Interpolates linearly between the two nearest sorted values: 1, 2, 3, 4 at fraction 0.7 gives
// position 2.1 and the result 3.1. The vector is taken by value because it is filtered and sorted
// here. NaN has to go before the sort, which needs a consistent ordering. An empty input gives 0.
double _quantile(std::vector<double> values, double fraction) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double p = (std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0) *
                   static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  return values[lo] + (values[hi] - values[lo]) * (p - static_cast<double>(lo));
}

// Stricter than bars_before_forming: bars without a range or with a non-positive low are dropped
// after the window is cut. The result may hold fewer than count bars, and neighbours in it need
// not be adjacent in time.
BarSeries _closed_bars(const BrokerMarketSnapshot& market, Timeframe frame, int count) {
  BarSeries out;
  for (const Bar& bar : bars_before_forming(market.bars(frame), count)) {
    if (px(bar.high) > px(bar.low) && px(bar.low) > 0.0) out.push_back(bar);
  }
  return out;
}

// The median of the true ranges, so one spike bar has little effect. A bar that gaps counts the
// gap: high 105, low 103 after a close of 100 gives max(2, 5, 3) = 5. The first bar has no
// predecessor here and uses high minus low.
double _typical_true_range(const BarSeries& bars) {
  std::vector<double> ranges;
  ranges.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double high = px(bars[i].high);
    const double low = px(bars[i].low);
    double range = high - low;
    if (i > 0 && px(bars[i - 1].close) > 0.0) {
      const double previous = px(bars[i - 1].close);
      range = std::max({range, std::fabs(high - previous), std::fabs(low - previous)});
    }
    ranges.push_back(range);
  }
  return _quantile(std::move(ranges), 0.5);
}

// The price distance a profit has to cover before it outweighs trading costs: the larger of two
// spreads and the fee converted to price plus two ticks. With spread 0.02, tick 0.01, tick value
// 1, volume 0.1 and fee 0.7, the fee is 0.7 * 0.01 / 0.1 = 0.07, so the floor is max(0.04, 0.09) =
// 0.09. A known fee below 0.05 is raised to 0.05; if tick, value or volume is missing, one spread
// stands in for the fee.
double _profit_cost_floor(const BrokerMarketSnapshot& market, const Json& owned) {
  const Json& rules = symbol_rules_of(market);
  const double spread = std::max(0.0, market.ask() - market.bid());
  const double tick = tick_of(rules);
  const double value = tick_value_of(rules, true);
  const double volume = owned.is_object() ? _finite(owned.value("volume", Json(nullptr))) : 0.0;
  const double fee = explicit_cost_of(rules);
  const double fee_distance =
      tick > 0.0 && value > 0.0 && volume > 0.0 ? std::max(fee, 0.05) * tick / (value * volume) : spread;
  return std::max(2.0 * spread, fee_distance + 2.0 * tick);
}

// Fits a least-squares line through the closes of up to 20 bars and sets the channel edges from
// how far highs and lows lie off that line. Expects closed bars only. The UNKNOWN record carries
// no edges, and TOO_NARROW carries edges but no slope or position.
Json _m5_channel(const BarSeries& input, double midpoint, double spread) {
  BarSeries bars;
  const std::size_t begin = input.size() > 20 ? input.size() - 20 : 0;
  for (std::size_t i = begin; i < input.size(); ++i) {
    if (is_record(input[i])) bars.push_back(input[i]);
  }
  if (bars.size() < 8 || !prices_positive(bars, false)) {
    return Json{{"m5_channel_state", "UNKNOWN"}, {"m5_entry_bias", "NEUTRAL"}};
  }
  const auto n = bars.size();
  const std::vector<double> closes = closes_of(bars);
  const double mean_x = static_cast<double>(n - 1) / 2.0;
  double mean_y = 0.0;
  for (double c : closes) mean_y += c;
  mean_y /= static_cast<double>(n);
  double sxx = 0.0;
  double sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(i) - mean_x;
    sxx += dx * dx;
    sxy += dx * (closes[i] - mean_y);
  }
  const double slope = sxx > 0.0 ? sxy / sxx : 0.0;
  auto line = [&](double x) { return mean_y + slope * (x - mean_x); };
  std::vector<double> above;
  std::vector<double> below;
  std::vector<double> residuals;
  for (std::size_t i = 0; i < n; ++i) {
    const double fitted = line(static_cast<double>(i));
    above.push_back(px(bars[i].high) - fitted);
    below.push_back(px(bars[i].low) - fitted);
    residuals.push_back(closes[i] - fitted);
  }
  // Bars sit at x = 0 to n - 1, so x = n extends the line to the bar now forming, where the
  // midpoint is compared. The 0.7 and 0.3 quantiles let single wicks stick out without widening
  // the channel.
  const double projected = line(static_cast<double>(n));
  const double upper = projected + _quantile(std::move(above), 0.7);
  const double lower = projected + _quantile(std::move(below), 0.3);
  const double width = upper - lower;
  // A channel no wider than the spread cannot be traded across; the 1e-9 floor also protects the
  // division by width below when the spread is 0.
  if (width <= std::max(spread, 1e-9)) {
    return Json{{"m5_channel_state", "TOO_NARROW"},
                {"m5_entry_bias", "NEUTRAL"},
                {"m5_channel_upper", upper},
                {"m5_channel_lower", lower}};
  }
  const double position = clamp01((midpoint - lower) / width);
  // Measured on the distances from the line, not on the closes, so a steadily sloping channel can
  // still show as mean-reverting. Turns smaller than 2 percent of the width are ignored as noise.
  const double residual_efficiency = efficiency(residuals);
  const int reversals = reversals_of(residuals, 0.02 * width);
  const double buffer = std::max(spread, 0.08 * width);
  std::string state = "DIRECTIONAL_OR_UNCONFIRMED";
  std::string bias = "NEUTRAL";
  // Breakouts are tested first, so a price outside the channel gets no fade bias however often it
  // reversed before. With edges 100 and 110 and spread 0.5 the buffer is 0.8: 110.5 is still
  // inside, 111 is an upward breakout, and 102.5 (position 0.25) leans LONG if the channel is
  // mean-reverting.
  if (midpoint > upper + buffer) {
    state = "UPWARD_BREAKOUT_RISK";
  } else if (midpoint < lower - buffer) {
    state = "DOWNWARD_BREAKOUT_RISK";
  } else if (residual_efficiency <= 0.58 && reversals >= 3) {
    state = "MEAN_REVERSION_CHANNEL";
    if (position <= 0.3) bias = "LONG";
    else if (position >= 0.7) bias = "SHORT";
  }
  return Json{{"m5_channel_state", state},
              {"m5_entry_bias", bias},
              {"m5_channel_upper", round_half_even(upper, 8)},
              {"m5_channel_lower", round_half_even(lower, 8)},
              {"m5_channel_width", round_half_even(width, 8)},
              {"m5_channel_position", round_half_even(position, 4)},
              {"m5_channel_slope_per_bar", round_half_even(slope, 8)},
              {"m5_residual_efficiency", round_half_even(residual_efficiency, 4)},
              {"m5_residual_reversals", reversals}};
}

// Classifies up to 14 closed M5 bars by the efficiency of their closes: 0.55 or more is TREND,
// 0.38 or less is RANGE, and TRANSITION lies between. TRANSITION keeps the direction of the drift,
// while RANGE resets it to NONE. With fewer than 4 bars the record is UNKNOWN and has no channel
// keys.
Json _market_structure(const BrokerMarketSnapshot& market) {
  const BarSeries bars = bars_before_forming(market.m5(), 14);
  const double midpoint = midpoint_of(market);
  const Json channel = _m5_channel(bars, midpoint, std::max(0.0, market.ask() - market.bid()));
  const std::vector<double> closes = closes_of(bars);
  const bool closes_positive = std::all_of(closes.begin(), closes.end(), [](double c) { return c > 0.0; });
  if (closes.size() < 4 || !closes_positive) {
    return Json{{"market_structure", "UNKNOWN"}, {"range_location", "UNKNOWN"}, {"trend_direction", "NONE"}};
  }
  const std::vector<double> highs = highs_of(bars);
  const std::vector<double> lows = lows_of(bars);
  const double high = *std::max_element(highs.begin(), highs.end());
  const double low = *std::min_element(lows.begin(), lows.end());
  const double span = std::max(0.0, high - low);
  const double eff = efficiency(closes);
  // The live midpoint can lie outside the closed bars' range. The label is taken from this raw
  // value, whereas range_position is clamped to 0..1. A range of zero height counts as the middle.
  const double location = span > 0.0 ? (midpoint - low) / span : 0.5;
  const double drift = closes.back() - closes.front();
  std::string structure = "TRANSITION";
  std::string direction = direction_of(drift);
  if (eff >= 0.55 && span > 0.0) {
    structure = "TREND";
  } else if (eff <= 0.38) {
    structure = "RANGE";
    direction = "NONE";
  }
  Json record{{"market_structure", structure},
              {"range_location", location_of(location)},
              {"trend_direction", direction},
              {"range_high", high},
              {"range_low", low},
              {"directional_efficiency", round_half_even(eff, 4)},
              {"range_position", round_half_even(clamp01(location), 4)}};
  for (const auto& [key, value] : channel.items()) record[key] = value;
  return record;
}

// Applies the same efficiency thresholds as _market_structure to up to 12 closed M1 bars, but
// needs at least 8 of them and a valid quote. Unlike there, direction is reported even when the
// state is RANGE.
Json _short_structure(const BrokerMarketSnapshot& market) {
  const BarSeries bars = bars_before_forming(market.m1(), 12);
  const double bid = market.bid();
  const double ask = market.ask();
  if (bars.size() < 8 || !prices_positive(bars, true) || !(bid > 0.0) || !(ask > bid)) {
    return Json{{"state", "UNKNOWN"}, {"location", "UNKNOWN"}};
  }
  const std::vector<double> closes = closes_of(bars);
  const std::vector<double> highs = highs_of(bars);
  const std::vector<double> lows = lows_of(bars);
  const double high = *std::max_element(highs.begin(), highs.end());
  const double low = *std::min_element(lows.begin(), lows.end());
  const double eff = efficiency(closes);
  const double location = high > low ? ((bid + ask) / 2.0 - low) / (high - low) : 0.5;
  const std::string state = eff >= 0.55 ? "TREND" : (eff <= 0.38 ? "RANGE" : "TRANSITION");
  return Json{{"state", state},
              {"direction", direction_of(closes.back() - closes.front())},
              {"efficiency", round_half_even(eff, 3)},
              {"location", location_of(location)},
              {"range_low", low},
              {"range_high", high},
              {"range_position", round_half_even(clamp01(location), 3)}};
}

// Compares the recent M1 swing with the wider M5 band to tell whether price uses the full band,
// sits in one half, or is squeezed. FULL and UNKNOWN allow immediate entry; the other shapes ask
// for a nearby trigger.
Json _oscillation_shape(const BrokerMarketSnapshot& market) {
  const Json unknown{{"shape", "UNKNOWN"}, {"slope", "FLAT"}, {"entry_timing", "IMMEDIATE"}};
  const BarSeries m1 = bars_before_forming(market.m1(), 16);
  const BarSeries m5 = bars_before_forming(market.m5(), 14);
  const double spread = market.ask() - market.bid();
  if (m1.size() < 12 || m5.size() < 10 || !prices_positive(m1, true) || !prices_positive(m5, true) ||
      !(spread > 0.0)) {
    return unknown;
  }
  // Trimming to the 0.2 and 0.8 quantiles keeps a few extreme bars from stretching the band that
  // each M1 close is placed in.
  const double m5_lower = _quantile(lows_of(m5), 0.2);
  const double m5_upper = _quantile(highs_of(m5), 0.8);
  const double m5_width = m5_upper - m5_lower;
  if (!(m5_width > 0.0)) return unknown;
  const double m1_width = _quantile(highs_of(m1), 0.8) - _quantile(lows_of(m1), 0.2);
  const double noise = upper_median_range(m1);

  std::vector<double> positions;
  for (const Bar& bar : m1) positions.push_back(clamp01((px(bar.close) - m5_lower) / m5_width));
  const std::size_t half = positions.size() / 2;
  // Both halves of the window must pass separately, so a late move into a zone does not count as
  // holding it. With 16 closes, 6 of the older 8 and 6 of the newer 8 have to qualify.
  auto held = [&](auto test) {
    auto share = [&](std::size_t begin, std::size_t end) {
      if (end <= begin) return 0.0;
      std::size_t hits = 0;
      for (std::size_t i = begin; i < end; ++i) hits += test(positions[i]) ? 1 : 0;
      return static_cast<double>(hits) / static_cast<double>(end - begin);
    };
    return share(0, half) >= 0.75 && share(half, positions.size()) >= 0.75;
  };
  const bool upper_held = held([](double p) { return p >= 0.58; });
  const bool lower_held = held([](double p) { return p <= 0.42; });

  std::string shape = "FULL";
  // NARROW is checked before the half shapes because a squeezed market may also sit in one half.
  // With noise 1 and spread 0.3 it needs an M1 width of at most 1.5 and an M5 width of at most 3.
  if (m1_width <= std::max(spread, 1.5 * noise) && m5_width <= std::max(spread, 3.0 * noise)) {
    shape = "NARROW";
  } else if (m1_width <= 0.68 * m5_width && upper_held) {
    shape = "HALF_UPPER";
  } else if (m1_width <= 0.68 * m5_width && lower_held) {
    shape = "HALF_LOWER";
  }
  const Json structure = _market_structure(market);
  // Slope per bar times the number of steps gives the fitted move over the window. A slope of 0.2
  // over 14 bars is 2.6; with width 10 and spread 0.5 the threshold is 1.8, so the result is UP.
  const double drift = _finite(structure.value("m5_channel_slope_per_bar", Json(nullptr))) *
                       static_cast<double>(m5.size() - 1);
  const double threshold = std::max(spread, 0.18 * m5_width);
  const std::string slope = drift > threshold ? "UP" : (drift < -threshold ? "DOWN" : "FLAT");

  Json recent = Json::array();
  for (std::size_t i = m1.size() - 4; i < m1.size(); ++i) recent.push_back(round_half_even(px(m1[i].close), 8));
  const double last = positions.back();
  return Json{{"shape", shape},
              {"slope", slope},
              {"entry_timing", shape == "FULL" ? "IMMEDIATE" : "TRIGGER_NEAR"},
              {"m1_width", round_half_even(m1_width, 5)},
              {"m5_width", round_half_even(m5_width, 5)},
              {"noise", round_half_even(noise, 5)},
              {"spread", round_half_even(spread, 5)},
              {"m1_position", round_half_even(last, 4)},
              {"m1_position_delta_3", round_half_even(last - positions[positions.size() - 4], 4)},
              {"m1_recent_closes", recent},
              {"upper_held", upper_held},
              {"lower_held", lower_held}};
}

// Reports pressure when the last closed M1 bars run one way; otherwise the neutral defaults stay
// and only m5_slope is filled in.
Json _one_way_pressure(const BrokerMarketSnapshot& market) {
  Json record{{"direction", "NONE"},   {"strength", "NONE"}, {"m1_efficiency", 0.0},
              {"m1_aligned_closes", 0}, {"m5_slope", "FLAT"}, {"accepted_breakout", false}};
  const Json structure = _market_structure(market);
  const Json shape = _oscillation_shape(market);
  const BarSeries bars = _closed_bars(market, Timeframe::kM1, 6);
  if (bars.size() >= 4) {
    const std::vector<double> closes = closes_of(bars);
    const double eff = efficiency(closes);
    const std::string direction =
        closes.back() > closes.front() ? "LONG" : (closes.back() < closes.front() ? "SHORT" : "NONE");
    int aligned = 0;
    // Counts how many of the last three bars have a body in the direction of the overall move. Two
    // are required below, so an unchanged close, whose direction is NONE, cannot pass.
    for (std::size_t i = bars.size() - 3; i < bars.size(); ++i) {
      const double close = px(bars[i].close);
      const double open = px(bars[i].open);
      if ((direction == "LONG" && close > open) || (direction == "SHORT" && close < open)) ++aligned;
    }
    const std::string channel = loose::text(structure.value("m5_channel_state", Json("")));
    const std::string location = loose::text(structure.value("range_location", Json("")));
    const bool accepted = (direction == "LONG" && channel == "UPWARD_BREAKOUT_RISK" && location == "UPPER") ||
                          (direction == "SHORT" && channel == "DOWNWARD_BREAKOUT_RISK" && location == "LOWER");
    // Closes 10, 11, 10.5, 12 give an efficiency of 2 / 3. That clears 0.58, but STRONG also needs
    // agreement with the M5 drift or an accepted breakout; without either it stays BUILDING. The
    // drift direction also counts in a TRANSITION market.
    if (eff >= 0.4 && aligned >= 2) {
      const bool with_trend = direction == loose::text(structure.value("trend_direction", Json("")));
      record["direction"] = direction;
      record["strength"] = eff >= 0.58 && (with_trend || accepted) ? "STRONG" : "BUILDING";
      record["m1_efficiency"] = round_half_even(eff, 4);
      record["m1_aligned_closes"] = aligned;
      record["accepted_breakout"] = accepted;
    }
  }
  record["m5_slope"] = shape.value("slope", Json("FLAT"));
  return record;
}

// Waiting for a trigger applies to TRIGGER_NEAR shapes only. It is waived when STRONG pressure
// points the same way as the choice and the breakout is accepted; strong pressure without a
// breakout still waits. An unreadable pressure record means waiting.
bool _needs_entry_trigger(const Json& shape, const Json& pressure, std::string_view choice) {
  if (!shape.is_object() || loose::text(shape.value("entry_timing", Json(""))) != "TRIGGER_NEAR") return false;
  if (!pressure.is_object()) return true;
  const bool strong_break = loose::text(pressure.value("strength", Json(""))) == "STRONG" &&
                            loose::text(pressure.value("direction", Json(""))) == loose::upper(loose::trim(choice)) &&
                            loose::truthy(pressure.value("accepted_breakout", Json(false)));
  return !strong_break;
}

// Looks for a fresh turn at the edge of an M1 range and relates it to the last closed trade. A
// side is named only when the M5 picture is a range as well and is not breaking out.
Json _m1_range_reversal(const BrokerMarketSnapshot& market, const Json& closed_trade) {
  const BarSeries bars = bars_before_forming(market.m1(), 16);
  const double bid = market.bid();
  const double ask = market.ask();
  if (bars.size() < 8 || !(bid > 0.0) || !(ask > bid) || !prices_positive(bars, false)) {
    return Json{{"m1_range_confirmed", false},
                {"m1_reversal_side", "NEUTRAL"},
                {"m1_reversal_rejected", false},
                {"immediate_profitable_exit_reversal", false}};
  }
  const Json structure = _market_structure(market);
  const std::string channel = loose::text(structure.value("m5_channel_state", Json("")));
  const bool m5_range = channel != "UPWARD_BREAKOUT_RISK" && channel != "DOWNWARD_BREAKOUT_RISK" &&
                        (loose::text(structure.value("market_structure", Json(""))) == "RANGE" ||
                         channel == "MEAN_REVERSION_CHANNEL");
  const double spread = ask - bid;
  const double midpoint = (bid + ask) / 2.0;
  const std::vector<double> closes = closes_of(bars);
  const double eff = efficiency(closes);
  const int reversals = reversals_of(closes, spread / 2.0);
  // The quartiles place the edges inside the extremes, so wicks and single closes can overshoot
  // them. The buffer is how far such an overshoot may go.
  const double lower = _quantile(lows_of(bars), 0.25);
  const double upper = _quantile(highs_of(bars), 0.75);
  const double width = upper - lower;
  const double noise = upper_median_range(bars);
  const double buffer = std::max(spread, 0.35 * noise);
  const double position = width > 0.0 ? (midpoint - lower) / width : 0.5;
  const double last = closes.back();
  const double before = closes[closes.size() - 2];
  // A breakout counts as accepted when the last two closes both lie more than one spread beyond
  // the edge; a single close outside may be a false break.
  const bool upper_accepted = last > upper + spread && before > upper + spread;
  const bool lower_accepted = last < lower - spread && before < lower - spread;
  const Bar& newest = bars.back();
  // With edges 100 and 110, spread 0.5 and noise 2 the buffer is 0.7. A lower rejection then needs
  // a midpoint from 99.3 to 103.5, a newest low of at most 100.7, and a last close from 100 to
  // 104.5 that is above the close before it. The upper test mirrors this.
  const bool lower_rejection = -buffer <= midpoint - lower && midpoint - lower <= 0.35 * width &&
                               px(newest.low) <= lower + buffer && lower <= last && last <= lower + 0.45 * width &&
                               last > before && !lower_accepted;
  const bool upper_rejection = -buffer <= upper - midpoint && upper - midpoint <= 0.35 * width &&
                               px(newest.high) >= upper - buffer && upper - 0.45 * width <= last && last <= upper &&
                               last < before && !upper_accepted;
  const bool confirmed = m5_range && width > std::max(spread, 1e-9) && eff <= 0.68 && reversals >= 2;
  // A named side means the edge turned price back, so m1_reversal_rejected is true exactly when
  // this is not NEUTRAL; it does not say that the reversal was refused.
  std::string side = "NEUTRAL";
  if (confirmed && lower_rejection) side = "LONG";
  else if (confirmed && upper_rejection) side = "SHORT";

  std::string closed_side;
  double closed_pnl = 0.0;
  double closed_time = 0.0;
  Json age = nullptr;
  if (closed_trade.is_object()) {
    closed_side = loose::upper(loose::trim(loose::text(closed_trade.value("side", Json("")))));
    closed_pnl = _finite(closed_trade.value("realized_pnl", Json(nullptr)));
    closed_time = _finite(closed_trade.value("close_time", Json(nullptr)));
    const double now = quote_time_utc(market);
    if (now > 0.0 && closed_time > 0.0) {
      // The close time is on the broker's clock, so the offset is added to the UTC quote time
      // first. With now 10000, offset 7200 and close time 17080 the age is 120 seconds, or 2
      // minutes. Ages below 0 or above 60 minutes stay null.
      const double minutes = (now + _broker_offset(market) - closed_time) / 60.0;
      if (minutes >= 0.0 && minutes <= 60.0) age = round_half_even(minutes, 2);
    }
  }
  const bool opposite = (side == "LONG" && closed_side == "SHORT") || (side == "SHORT" && closed_side == "LONG");
  // The number check must come before the read, since the age may be null. Only a profitable trade
  // on the opposite side, closed at most 5 minutes ago, qualifies.
  const bool immediate = opposite && closed_pnl > 0.0 && age.is_number() && age.get<double>() <= 5.0;
  return Json{{"m1_range_confirmed", confirmed},
              {"m1_range_lower", round_half_even(lower, 8)},
              {"m1_range_upper", round_half_even(upper, 8)},
              {"m1_range_position", round_half_even(clamp01(position), 4)},
              {"m1_directional_efficiency", round_half_even(eff, 4)},
              {"m1_reversals", reversals},
              {"m1_upper_breakout_accepted", upper_accepted},
              {"m1_lower_breakout_accepted", lower_accepted},
              {"m1_reversal_side", side},
              {"m1_reversal_rejected", side != "NEUTRAL"},
              {"last_closed_side", closed_side},
              {"last_closed_realized_pnl", closed_pnl},
              {"last_closed_time", closed_time},
              {"last_closed_age_minutes", age},
              {"immediate_profitable_exit_reversal", immediate}};
}

// Returns the side to trade and the reason for it. A SHORT choice becomes LONG when a profitable
// SHORT was closed 2 minutes ago and price has just turned up at the lower edge. Choices other
// than LONG or SHORT are not overridden, only trimmed and upper-cased, and a reversal that agrees
// with the choice keeps the reason model_choice.
std::pair<std::string, std::string> _resolve_range_entry_choice(std::string_view choice, const Json& reversal) {
  std::string picked = loose::upper(loose::trim(choice));
  if ((picked == "LONG" || picked == "SHORT") && reversal.is_object() &&
      loose::truthy(reversal.value("immediate_profitable_exit_reversal", Json(false)))) {
    const std::string side = loose::text(reversal.value("m1_reversal_side", Json("")));
    if ((side == "LONG" || side == "SHORT") && side != picked) return {side, "fresh_profitable_m1_range_reversal"};
  }
  return {picked, "model_choice"};
}

}  // namespace brightloom::two_step::detail
