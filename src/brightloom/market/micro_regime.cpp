/*
 * Judges a short run of completed M1 bars in stages: input checks, a range with its noise and
 * buffer, the shape of the recent drift, then the event made by the last two bars and the live
 * quote. Each stage relies on the one before, since the checks guarantee positive spread, width
 * and noise for the later comparisons and the division. A failed check, or a quote that
 * contradicts the bars, returns a fresh unassessed record, so half-filled results never leave. The
 * bar helpers at the top are also open to other callers.
 */
#include "brightloom/market/micro_regime.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace brightloom {

std::optional<BarPrices> usable_bar(const Bar& bar) {
  const BarPrices p{bar.open, bar.high, bar.low, bar.close};
  // Must come before the ordering tests, because comparisons with NaN are false and would let such
  // a bar through.
  if (!std::isfinite(p.open) || !std::isfinite(p.high) || !std::isfinite(p.low) || !std::isfinite(p.close)) {
    return std::nullopt;
  }
  if (!(p.low > 0.0) || p.low > std::min(p.open, p.close) || p.high < std::max(p.open, p.close)) return std::nullopt;
  return p;
}

// Takes its own copy because it sorts. Values 4, 1, 3, 2 give 2.5.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2.0;
}

// Closes 1, 3, 2, 4 travel 5 for a net move of 3, giving 0.6; a run that never turns gives 1.
double path_efficiency(const std::vector<double>& closes) {
  if (closes.size() < 2) return 0.0;
  double path = 0.0;
  for (std::size_t i = 1; i < closes.size(); ++i) path += std::abs(closes[i] - closes[i - 1]);
  if (path == 0.0) return 0.0;
  return std::abs(closes.back() - closes.front()) / path;
}

Json MicroRegime::to_json() const {
  Json out = Json::object();
  out["shape"] = shape;
  // Written here rather than with the later assessed-only fields so that it follows `shape` in the
  // output.
  if (assessed()) out["shape_direction"] = shape_direction;
  out["event"] = event;
  out["direction"] = direction;
  out["quality"] = quality;
  out["forecast_is_calibrated"] = forecast_is_calibrated;
  if (assessed()) {
    out["boundary"] = Json{{"lower", boundary.lower}, {"upper", boundary.upper}, {"buffer", boundary.buffer}};
    out["evidence"] = Json{{"m1_efficiency", evidence.m1_efficiency},
                           {"width_to_spread", evidence.width_to_spread},
                           {"center_shift", evidence.center_shift}};
  }
  return out;
}

namespace {

constexpr std::size_t kClosedBars = 16;  // the completed bars judged
constexpr std::size_t kRangeBars = 12;   // the range before the two event bars
constexpr std::size_t kBlockBars = 6;    // halves of the last 12 closed bars
// Both age limits are in seconds and inclusive: a quote aged exactly 10 still passes.
constexpr double kMaxQuoteAge = 10.0;
constexpr double kMaxBarAge = 120.0;

// Leaves every field but `quality` at its default, which is what the unassessed form consists of.
MicroRegime not_assessed(const char* quality) {
  MicroRegime out;
  out.quality = quality;
  return out;
}

struct Block {
  double center = 0.0;
  double low = 0.0;
  double high = 0.0;
};

// Medians keep one spike bar from moving a block. The caller must keep first + count within
// `bars`.
Block block_medians(const std::vector<BarPrices>& bars, std::size_t first, std::size_t count) {
  std::vector<double> mids, lows, highs;
  for (std::size_t i = first; i < first + count; ++i) {
    mids.push_back((bars[i].high + bars[i].low) / 2.0);
    lows.push_back(bars[i].low);
    highs.push_back(bars[i].high);
  }
  return {median_of(mids), median_of(lows), median_of(highs)};
}

bool within(double value, double centre, double radius) { return value >= centre - radius && value <= centre + radius; }

}  // namespace

MicroRegime assess_micro_regime(const BrokerMarketSnapshot& market) {
  const BarSeries& m1 = market.m1();
  // The extra bar is the forming one. This check also keeps the unsigned start index of the loop
  // below from wrapping.
  if (m1.size() < kClosedBars + 1) return not_assessed("INSUFFICIENT");
  std::vector<BarPrices> closed;
  closed.reserve(kClosedBars);
  // With 20 bars this reads indexes 3 to 18 and leaves out 19, the forming bar.
  for (std::size_t i = m1.size() - 1 - kClosedBars; i < m1.size() - 1; ++i) {
    auto prices = usable_bar(m1[i]);
    // One bad bar rejects the whole window, as the fixed indexes below need all sixteen in place.
    if (!prices) return not_assessed("INSUFFICIENT");
    closed.push_back(*prices);
  }

  const auto bid = market.number("bid");
  const auto ask = market.number("ask");
  const auto quote_age = market.number("quote_age_seconds");
  const auto bar_age = market.number("latest_bar_age_seconds");
  // An absent field counts as INSUFFICIENT; one that is present but not finite or out of range
  // counts as STALE.
  if (!bid || !ask || !quote_age || !bar_age) return not_assessed("INSUFFICIENT");
  for (double value : {*bid, *ask, *quote_age, *bar_age}) {
    if (!std::isfinite(value)) return not_assessed("STALE");
  }
  // Equal bid and ask are refused too, so the spread is above zero when the width is divided by
  // it.
  if (*bid <= 0.0 || *ask <= *bid) return not_assessed("STALE");
  if (*quote_age < 0.0 || *quote_age > kMaxQuoteAge || *bar_age < 0.0 || *bar_age > kMaxBarAge) {
    return not_assessed("STALE");
  }

  const double spread = *ask - *bid;
  // The range bars are closed[2..13]: the 12 just before the two event bars.
  const std::size_t range_first = kClosedBars - 2 - kRangeBars;
  double upper = closed[range_first].high;
  double lower = closed[range_first].low;
  std::vector<double> ranges;
  for (std::size_t i = range_first; i < range_first + kRangeBars; ++i) {
    upper = std::max(upper, closed[i].high);
    lower = std::min(lower, closed[i].low);
    ranges.push_back(closed[i].high - closed[i].low);
  }
  const double width = upper - lower;
  const double noise = median_of(ranges);
  if (!(width > 0.0) || !(noise > 0.0)) return not_assessed("INSUFFICIENT");
  // The range must clearly outgrow trading cost: with a spread of 0.5, a width of 1.5 is still
  // NOISY.
  if (spread >= noise || width <= 3.0 * spread) return not_assessed("NOISY");

  // With spread 0.2, noise 2 gives a buffer of 0.36, while noise 1 leaves the spread as the larger
  // term.
  const double buffer = std::max(spread, 0.18 * noise);

  // The last 12 closed bars: closed[4..15].
  const std::size_t recent_first = kClosedBars - 2 * kBlockBars;
  std::vector<double> closes;
  for (std::size_t i = recent_first; i < kClosedBars; ++i) closes.push_back(closed[i].close);
  const double efficiency = path_efficiency(closes);
  const char* micro_direction = closes.back() > closes.front() ? "LONG" : closes.back() < closes.front() ? "SHORT" : "NONE";

  const Block earlier = block_medians(closed, recent_first, kBlockBars);
  const Block later = block_medians(closed, recent_first + kBlockBars, kBlockBars);
  const double shift = later.center - earlier.center;
  // A buffer of 0.36 and a width of 5 give a floor of 0.72, so smaller centre shifts count as no
  // drift.
  const double shift_floor = std::max(2.0 * buffer, 0.12 * width);

  MicroRegime out;
  out.shape_direction = shift > shift_floor ? "LONG" : shift < -shift_floor ? "SHORT" : "NONE";
  // Tested before the rotations, so a NARROW range can still carry a LONG or SHORT
  // shape_direction.
  if (width <= std::max(5.0 * spread, 1.3 * noise)) {
    out.shape = "NARROW";
  } else if (shift > shift_floor && later.low > earlier.low + buffer && later.high > earlier.high + buffer) {
    // Median lows and highs must both rise beyond the buffer; a range that merely widens falls
    // through to ROTATION.
    out.shape = "RISING_ROTATION";
  } else if (shift < -shift_floor && later.low < earlier.low - buffer && later.high < earlier.high - buffer) {
    out.shape = "FALLING_ROTATION";
  } else {
    out.shape = "ROTATION";
  }

  const BarPrices& before = closed[kClosedBars - 2];
  const BarPrices& last = closed[kClosedBars - 1];
  const double mid = (*bid + *ask) / 2.0;
  // Two closes beyond the buffer are needed. The event bars are not part of `upper` and `lower`,
  // so they cannot move the edge they are judged against.
  const bool up_accepted = before.close > upper + buffer && last.close > upper + buffer;
  const bool down_accepted = before.close < lower - buffer && last.close < lower - buffer;
  // Only the last bar can sweep: its high passes the buffer but its close is back at the edge or
  // below.
  const bool up_sweep = last.high > upper + buffer && last.close <= upper;
  const bool down_sweep = last.low < lower - buffer && last.close >= lower;

  // The quote may have left the bars behind, for example by falling back inside after an accepted
  // break. The shape already worked out is then dropped as well.
  if ((up_accepted && mid < upper - buffer) || (down_accepted && mid > lower + buffer) ||
      (up_sweep && mid > upper + buffer) || (down_sweep && mid < lower - buffer)) {
    return not_assessed("CONFLICT");
  }

  if (up_accepted || down_accepted) {
    out.event = "ACCEPTED_BREAK";
    out.direction = up_accepted ? "LONG" : "SHORT";
  } else if (up_sweep && down_sweep) {
    // One bar pierced both edges and closed between them, so neither side is favoured.
    out.event = "SPIKE_UNKNOWN";
    out.direction = "NONE";
  } else if (up_sweep || down_sweep) {
    out.event = "SWEEP_RECLAIM";
    // Points away from the swept edge: a failed push above the range gives SHORT.
    out.direction = up_sweep ? "SHORT" : "LONG";
  } else if (last.high - last.low > 4.0 * noise && last.high - last.low > 4.0 * spread) {
    out.event = "SPIKE_UNKNOWN";
    out.direction = "NONE";
  } else if (within(mid, upper, buffer) || within(mid, lower, buffer)) {
    out.event = "EDGE_TEST";
    // The width is above three spreads and at least one noise, so the two edge bands cannot
    // overlap and this test tells which one was hit.
    out.direction = mid >= upper - buffer ? "LONG" : "SHORT";
  } else if (efficiency >= 0.62 && std::string_view(micro_direction) != "NONE") {
    out.event = "MICRO_TREND_IN_RANGE";
    out.direction = micro_direction;
  } else {
    out.event = "ROTATION";
    out.direction = "NONE";
  }

  out.quality = "OK";
  // Rounded only for the record; every decision above used full precision. The order must follow
  // the members lower, upper, buffer.
  out.boundary = {loose::round_half_even(lower, 8), loose::round_half_even(upper, 8), loose::round_half_even(buffer, 8)};
  out.evidence = {loose::round_half_even(efficiency, 3), loose::round_half_even(width / spread, 2),
                  loose::round_half_even(shift, 5)};
  return out;
}

}  // namespace brightloom
