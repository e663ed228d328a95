/*
 * Turns closed M1 and M5 bars plus the live quote into one regime verdict with the numbers behind
 * it, and renders that verdict as JSON. Both public entry points feed assess and differ only in
 * where the order flow comes from. assess leaves early through short_form when bars are too few or
 * the quote is stale; otherwise it measures range, direction and efficiency, picks a state, then
 * fills range and breakout. flow_confirmation runs last because it needs the final direction and
 * the time of the newest closed M1 bar.
 */
#include "brightloom/market/regime_outlook.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "brightloom/market/micro_regime.h"

namespace brightloom {

// A short form leaves the range and breakout keys out altogether, while an absent number inside a
// present block is written as null, so a reader must handle both. The horizons are copied by
// index, so a fourth entry in kHorizonsMinutes would not show up here by itself.
Json RegimeOutlook::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["current"] = current;
  out["direction"] = direction;
  out["quality"] = quality;
  out["horizons_minutes"] = Json::array({kHorizonsMinutes[0], kHorizonsMinutes[1], kHorizonsMinutes[2]});
  out["forecast_is_calibrated"] = forecast_is_calibrated;
  out["reason"] = reason;
  if (range) {
    out["range"] = Json{{"lower", range->lower},
                        {"upper", range->upper},
                        {"width_to_spread", range->width_to_spread ? Json(*range->width_to_spread) : Json(nullptr)},
                        {"location", range->location},
                        {"shape", range->shape}};
  }
  if (breakout) {
    out["breakout"] = Json{{"level", breakout->level ? Json(*breakout->level) : Json(nullptr)},
                           {"buffer", breakout->buffer},
                           {"accepted", breakout->accepted},
                           {"m1_efficiency", breakout->m1_efficiency},
                           {"m5_efficiency", breakout->m5_efficiency},
                           {"range_expansion", breakout->range_expansion},
                           {"flow_confirmation", breakout->flow_confirmation}};
  }
  return out;
}

namespace {

constexpr const char* kUnavailableReason = "已收盘M1/M5数据不足";
constexpr const char* kStaleReason = "报价或K线过期";
constexpr const char* kFullReason = "历史结构证据与短周期转换观察，非未来胜率";
constexpr double kMaxFlowAge = 60.0;

struct ClosedBar {
  std::int64_t time = 0;
  BarPrices p;
};

// The newest `keep` usable bars but the forming one, in their order (fewer when there are fewer):
// the assessment reads no older bar.
std::vector<ClosedBar> closed_bars(const BarSeries& bars, std::size_t keep) {
  std::vector<ClosedBar> out;
  if (bars.empty()) return out;
  // The size is unsigned, so the empty check has to come first or the subtraction would wrap.
  out.reserve(std::min(keep, bars.size() - 1));
  // Unusable bars are skipped and older ones take their place: with 25 bars, keep 20 and one bad
  // bar among the newest, the result reaches back to index 3 and has a gap in time.
  for (std::size_t i = bars.size() - 1; i > 0 && out.size() < keep;) {
    --i;
    if (auto prices = usable_bar(bars[i])) out.push_back({bars[i].time, *prices});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// State, direction, range and breakout stay at their defaults: UNKNOWN, NONE and two empty
// optionals.
RegimeOutlook short_form(const char* quality, const char* reason) {
  RegimeOutlook out;
  out.quality = quality;
  out.reason = reason;
  return out;
}

// Also replaces NaN and infinity. The fallbacks passed in are chosen to fail the later check: a
// missing bid becomes 0 and a missing age 999, and both end as STALE.
double field_or(const BrokerMarketSnapshot& market, const char* key, double fallback) {
  const auto value = market.number(key);
  return value && std::isfinite(*value) ? *value : fallback;
}

std::vector<double> closes_of(const std::vector<ClosedBar>& bars, std::size_t first, std::size_t count) {
  std::vector<double> out;
  for (std::size_t i = first; i < first + count && i < bars.size(); ++i) out.push_back(bars[i].p.close);
  return out;
}

std::vector<double> ranges_of(const std::vector<ClosedBar>& bars, std::size_t first, std::size_t count) {
  std::vector<double> out;
  for (std::size_t i = first; i < first + count && i < bars.size(); ++i) out.push_back(bars[i].p.high - bars[i].p.low);
  return out;
}

RegimeOutlook assess(const BrokerMarketSnapshot& market, const Json& flow, const Clock& clock) {
  // M1: the last 20 closed bars; M5: the last 8 and the 12 before the last closed one.
  const std::vector<ClosedBar> m1 = closed_bars(market.m1(), 20);
  const std::vector<ClosedBar> m5 = closed_bars(market.m5(), 13);
  // The fixed offsets below rely on these minimums, since an unsigned size() - 16 or size() - 8
  // would otherwise wrap. Ten M5 bars leave nine for the boundary.
  if (m1.size() < 20 || m5.size() < 10) return short_form("INSUFFICIENT", kUnavailableReason);

  const double bid = field_or(market, "bid", 0.0);
  const double ask = field_or(market, "ask", 0.0);
  const double quote_age = field_or(market, "quote_age_seconds", 999.0);
  const double bar_age = field_or(market, "latest_bar_age_seconds", 999.0);
  // Equal bid and ask pass, so the spread can be 0 from here on.
  if (bid <= 0.0 || ask < bid || quote_age > 10.0 || bar_age > 120.0) return short_form("STALE", kStaleReason);
  const double spread = ask - bid;
  const double mid = (ask + bid) / 2.0;

  // The boundary comes from the 12 closed M5 bars before the last closed one.
  const std::size_t boundary_end = m5.size() - 1;
  const std::size_t boundary_first = boundary_end > 12 ? boundary_end - 12 : 0;
  double lower = m5[boundary_first].p.low;
  double upper = m5[boundary_first].p.high;
  for (std::size_t i = boundary_first; i < boundary_end; ++i) {
    lower = std::min(lower, m5[i].p.low);
    upper = std::max(upper, m5[i].p.high);
  }
  const double width = upper - lower;
  // The division by width for the location relies on this exit. The negated form also rejects NaN.
  if (!(width > 0.0)) return short_form("INSUFFICIENT", kUnavailableReason);

  const std::size_t last20 = m1.size() - 20;
  const std::vector<double> ranges20 = ranges_of(m1, last20, 20);
  const double noise = median_of(ranges20);
  // How far past the boundary a close must go to count as outside. A spread of 0.2 and a median M1
  // range of 2.0 give max(0.2, 0.36) = 0.36.
  const double buffer = std::max(spread, 0.18 * noise);

  const std::vector<double> recent = closes_of(m1, m1.size() - 6, 6);
  // Equal first and last closes count as SHORT. This is a working side only: it becomes NONE
  // further down unless a trend or a breakout watch is found.
  std::string direction = recent.back() > recent.front() ? "LONG" : "SHORT";
  const double sign = direction == "LONG" ? 1.0 : -1.0;
  const double side_level = direction == "LONG" ? upper : lower;
  // Positive while mid is inside the boundary on the move's side, negative once it is past it.
  const double distance = direction == "LONG" ? side_level - mid : mid - side_level;

  int same_closes = 0;
  int alternations = 0;
  double previous_sign = 0.0;
  for (std::size_t i = 1; i < recent.size(); ++i) {
    const double change = recent[i] - recent[i - 1];
    if (change * sign > 0.0) ++same_closes;
    // An unchanged close neither counts as a turn nor resets the last sign, so changes of +1, 0,
    // -1, +1 give two alternations.
    if (change != 0.0) {
      const double change_sign = change > 0.0 ? 1.0 : -1.0;
      if (previous_sign != 0.0 && change_sign != previous_sign) ++alternations;
      previous_sign = change_sign;
    }
  }
  const double m1_efficiency = path_efficiency(recent);
  const std::vector<double> m5_closes = closes_of(m5, m5.size() - 8, 8);
  const double m5_move = m5_closes.back() - m5_closes.front();
  const double m5_efficiency = path_efficiency(m5_closes);

  const double earlier_median = median_of(std::vector<double>(ranges20.begin(), ranges20.begin() + 15));
  // Compares the newest 5 ranges with the 15 before them: medians of 1.3 and 1.0 give 1.3, above
  // the 1.12 that the breakout watch needs. With medians, one spike bar does not decide it.
  const double expansion =
      earlier_median > 0.0 ? median_of(std::vector<double>(ranges20.begin() + 15, ranges20.end())) / earlier_median : 1.0;

  // Captures direction by reference, so it has to be called before direction is set to NONE; after
  // that it would test the lower side.
  const auto outside = [&](double close) {
    return direction == "LONG" ? close > upper + buffer : close < lower - buffer;
  };
  // The two newest M1 closes must be outside, backed by the last closed M5 close or by a third M1
  // close on an efficient path.
  const bool accepted = outside(recent[4]) && outside(recent[5]) &&
                        (outside(m5.back().p.close) || (outside(recent[3]) && m1_efficiency >= 0.72));
  const bool m5_aligned = m5_move * sign > 0.0;
  const bool trending = m5_aligned && m5_efficiency >= 0.65 && m1_efficiency >= 0.52 && std::abs(m5_move) >= 0.32 * width;
  const std::vector<double> last5(recent.begin() + 1, recent.end());
  // A strong M5 move whose latest M1 closes go nowhere: at least three turns, low efficiency and,
  // for a width of 10, a net change under 1.4.
  const bool stalled = m5_aligned && m5_efficiency >= 0.65 && alternations >= 3 && path_efficiency(last5) <= 0.34 &&
                       std::abs(recent[5] - recent[1]) < 0.14 * width;
  // Mid may be up to one buffer past the boundary, or short of it by the larger allowance: width
  // 10 and noise 1 give max(1.8, 1.5) = 1.8.
  const bool breakout_watch = !accepted && !trending && same_closes >= 4 && m1_efficiency >= 0.58 && expansion >= 1.12 &&
                              distance >= -buffer && distance <= std::max(0.18 * width, 1.5 * noise);
  const bool range_confirmed = m5_efficiency <= 0.58 && (m1_efficiency <= 0.55 || alternations >= 2);

  RegimeOutlook out;
  out.reason = kFullReason;
  if (accepted || trending || stalled) {
    // Stalling takes priority, so bars that also meet accepted or trending are reported as a
    // watch.
    out.state = stalled ? "TREND_TO_RANGE_WATCH" : "TREND_CONTINUES";
    out.current = "TREND";
  } else if (breakout_watch) {
    out.state = "RANGE_TO_TREND_WATCH";
    out.current = "RANGE";
  } else if (range_confirmed) {
    out.state = "RANGE_CONTINUES";
    out.current = "RANGE";
    direction = "NONE";
  } else {
    // No rule matched: state and current stay UNKNOWN, yet range and breakout are still filled in
    // below.
    direction = "NONE";
  }
  out.direction = direction;
  out.quality = out.state != "UNKNOWN" ? "OK" : "INSUFFICIENT";

  int lower_touches = 0;
  int upper_touches = 0;
  // For a range of 100 to 110 the zones are closes up to 102.8 and from 107.2; closes beyond the
  // boundary count too.
  for (double close : closes_of(m1, m1.size() - 16, 16)) {
    if (close <= lower + 0.28 * width) ++lower_touches;
    if (close >= upper - 0.28 * width) ++upper_touches;
  }
  RegimeOutlook::Range range;
  range.lower = loose::round_half_even(lower, 8);
  range.upper = loose::round_half_even(upper, 8);
  if (spread != 0.0) range.width_to_spread = loose::round_half_even(width / spread, 2);
  // Not clamped: mid below lower gives a negative value, and mid above upper gives more than 1.
  range.location = loose::round_half_even((mid - lower) / width, 3);
  // Order matters: a narrow width wins before touches are looked at, and FULL wins over the half
  // shapes, which need 8 of the 16 closes in one zone.
  if (width <= std::max(5.0 * spread, 1.3 * noise)) range.shape = "NARROW";
  else if (lower_touches >= 2 && upper_touches >= 2) range.shape = "FULL";
  else if (upper_touches >= 8) range.shape = "HALF_UPPER";
  else if (lower_touches >= 8) range.shape = "HALF_LOWER";
  else range.shape = "UNCONFIRMED";
  out.range = range;

  RegimeOutlook::Breakout breakout;
  if (direction != "NONE") breakout.level = loose::round_half_even(side_level, 8);
  breakout.buffer = loose::round_half_even(buffer, 8);
  breakout.accepted = accepted;
  breakout.m1_efficiency = loose::round_half_even(m1_efficiency, 3);
  breakout.m5_efficiency = loose::round_half_even(m5_efficiency, 3);
  breakout.range_expansion = loose::round_half_even(expansion, 3);
  // With direction NONE the answer can only be UNAVAILABLE, STALE or INSUFFICIENT.
  breakout.flow_confirmation = flow_confirmation(flow, direction, m1.back().time, clock);
  out.breakout = breakout;
  return out;
}

}  // namespace

std::string flow_confirmation(const Json& flow, const std::string& direction, std::int64_t last_closed_m1_time,
                              const Clock& clock) {
  if (!flow.is_object()) return "UNAVAILABLE";
  // Only an explicit boolean false stops the flow here; a missing or non-boolean value lets it
  // through.
  if (const auto it = flow.find("available"); it != flow.end() && it->is_boolean() && !it->get<bool>()) {
    return "UNAVAILABLE";
  }
  if (const auto it = flow.find("degraded"); it != flow.end() && loose::truthy(*it)) return "UNAVAILABLE";

  std::optional<double> age;
  // A present cache_age_seconds settles the age even when it cannot be read: the result is then
  // STALE, with no fallback to generated_at. A generated_at ahead of the clock gives a negative
  // age, which is STALE too.
  if (const auto it = flow.find("cache_age_seconds"); it != flow.end()) {
    age = loose::number(*it);
  } else if (const auto generated = flow.find("generated_at"); generated != flow.end()) {
    if (const auto at = loose::number(*generated)) age = epoch_seconds(clock.now()) - *at;
  }
  if (!age || !std::isfinite(*age) || *age < 0.0 || *age > kMaxFlowAge) return "STALE";

  const Json* bars = nullptr;
  if (const auto frames = flow.find("timeframes"); frames != flow.end() && frames->is_object()) {
    if (const auto m1 = frames->find("m1"); m1 != frames->end() && m1->is_object()) {
      if (const auto list = m1->find("bars"); list != m1->end() && list->is_array()) bars = &*list;
    }
  }
  if (bars == nullptr) return "INSUFFICIENT";
  if (last_closed_m1_time <= 0) return "STALE";

  const auto t_last = static_cast<double>(last_closed_m1_time);
  std::map<int, double> by_minute;  // minutes back from the last closed bar -> delta evidence
  for (const Json& entry : bars->get_ref<const Json::array_t&>()) {
    if (!entry.is_object()) continue;
    // One pass over the row's keys: its time, and its evidence by preference delta_ratio,
    // external_delta, binance_delta.
    const Json* time_value = nullptr;
    const Json* evidence[3] = {nullptr, nullptr, nullptr};
    for (const auto& [name, value] : entry.get_ref<const Json::object_t&>()) {
      const std::string_view key = name;
      if (key == std::string_view("mt5_bar_time")) {
        if (time_value == nullptr) time_value = &value;
      } else if (key == std::string_view("delta_ratio")) {
        if (evidence[0] == nullptr) evidence[0] = &value;
      } else if (key == std::string_view("external_delta")) {
        if (evidence[1] == nullptr) evidence[1] = &value;
      } else if (key == std::string_view("binance_delta")) {
        if (evidence[2] == nullptr) evidence[2] = &value;
      }
    }
    const auto time = time_value != nullptr ? loose::number(*time_value) : std::nullopt;
    if (!time || !std::isfinite(*time)) continue;
    const double back = t_last - *time;
    // Keeps the last closed minute and the three before it. With t_last 1200, a row at 1080 is 120
    // back and becomes minute 2, while one at 1090 is off the minute grid and is skipped.
    if (back < 0.0 || back > 180.0 || std::fmod(back, 60.0) != 0.0) continue;
    double value = 0.0;
    // The first key present wins even if its value cannot be read; it then counts as 0.0 and the
    // next key is not tried.
    for (const Json* found : evidence) {
      if (found != nullptr) {
        value = loose::finite_or(*found, 0.0);
        break;
      }
    }
    // emplace ignores a minute that is already filled, so the first of several duplicate rows is
    // kept.
    by_minute.emplace(static_cast<int>(back / 60.0), value);
  }
  if (!by_minute.contains(0)) return "STALE";
  if (by_minute.size() < 3 || (direction != "LONG" && direction != "SHORT")) return "INSUFFICIENT";
  const double sign = direction == "LONG" ? 1.0 : -1.0;
  int agreeing = 0;
  for (const auto& [minute, value] : by_minute) {
    if (value * sign > 0.0) ++agreeing;
  }
  // A zero agrees with neither side. With three minutes all must agree; with four, one may differ.
  return agreeing >= 3 ? "ALIGNED" : "MIXED";
}

RegimeOutlook assess_regime_outlook(const BrokerMarketSnapshot& market, const Clock& clock) {
  const auto& fields = market.fields();
  const auto it = fields.find("external_time_aligned_order_flow");
  // A null flow makes flow_confirmation answer UNAVAILABLE, so a snapshot without the field can
  // still get a full outlook.
  static const Json kNone;
  return assess(market, it != fields.end() ? *it : kNone, clock);
}

RegimeOutlook assess_regime_outlook(const BrokerMarketSnapshot& market, const Json& external_flow, const Clock& clock) {
  return assess(market, external_flow, clock);
}

}  // namespace brightloom
