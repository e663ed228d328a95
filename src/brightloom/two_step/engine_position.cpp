/*
 * Judges an open position against the current quote and recent bars. _position_evidence gathers
 * price barriers, closes since entry and an optional rule_close_reason into one record, and
 * _defer_early_model_close reads that record to decide whether a CLOSE choice has to wait.
 * _profit_progress keeps the profit peak and its times inside the plan and returns a reading that
 * _profit_stall_reason weighs against the plan's initial risk, so the progress has to be taken
 * first. The plan is the only argument changed here, and position times are compared with the
 * quote after the broker offset is applied.
 */
#include "brightloom/two_step/engine_position.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brightloom/base/trading_clock.h"
#include "brightloom/two_step/engine_evidence.h"

namespace brightloom::two_step {

Json TwoStepProfitProgress::to_json() const {
  return Json{{"earned_distance", earned_distance},
              {"peak_favorable_distance", peak_favorable_distance},
              {"peak_seen_at", peak_seen_at},
              {"first_profit_at", first_profit_at},
              {"quote_time", quote_time}};
}

namespace detail {
namespace {

using loose::round_half_even;

// The record rows of series[n - from_end .. n - until_end), as a slice counted from the newest bar.
BarSeries tail_slice(const BarSeries& series, std::size_t from_end, std::size_t until_end) {
  // Both counts are clamped to the series: with 10 bars, 9 and 3 select indexes 1 to 6, and with 2
  // bars nothing. Rows that are not records still use up a place, so the slice can be shorter than
  // its span.
  BarSeries out;
  const std::size_t n = series.size();
  const std::size_t begin = n > from_end ? n - from_end : 0;
  const std::size_t end = n > until_end ? n - until_end : 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (is_record(series[i])) out.push_back(series[i]);
  }
  return out;
}

std::string side_of(const Json& record) { return loose::upper_text(loose::member(record, "side")); }

double number_in(const Json& record, const char* key) {
  return record.is_object() ? _finite(record.value(key, Json(nullptr))) : 0.0;
}

// The executable exit price of the side: bid for LONG, ask otherwise.
double exit_price(const std::string& side, const BrokerMarketSnapshot& market) {
  return side == "LONG" ? market.bid() : market.ask();
}

}  // namespace

BarSeries _post_entry_m1_bars(const Json& owned, const BrokerMarketSnapshot& market) {
  BarSeries out;
  // The position time is in broker server time while bars and quote are in UTC, so the offset is
  // taken off before they are compared.
  const double open = number_in(owned, "position_time") - _broker_offset(market);
  const double now = quote_time_utc(market);
  if (open <= 0.0 || now <= 0.0 || open > now) return out;
  for (const Bar& bar : _closed_bars(market, Timeframe::kM1, 12)) {
    const auto start = static_cast<double>(bar.time);
    // Only bars lying wholly after the entry count. For an entry at 10:00:30 the 10:00 bar is
    // skipped, because its prices partly precede the position, and the 10:01 bar counts once the
    // quote time reaches 10:02.
    if (start > 0.0 && start >= open && start + 60.0 <= now) out.push_back(bar);
  }
  return out;
}

TwoStepPositionEvidence _position_evidence(const Json& owned, const BrokerMarketSnapshot& market) {
  const std::string side = side_of(owned);
  const bool is_long = side == "LONG";
  const double bid = market.bid();
  const double ask = market.ask();
  const double p = exit_price(side, market);
  const double s = ask - bid;
  const double entry = number_in(owned, "entry_price");
  const double earned = is_long ? p - entry : entry - p;
  const double offset = _broker_offset(market);

  Json age = nullptr;
  const double position_time = number_in(owned, "position_time");
  const double quote_time = quote_time_utc(market);
  if (position_time > 0.0 && quote_time > 0.0) {
    const double minutes = (quote_time + offset - position_time) / 60.0;
    // A negative age or one of 30 days (43200 minutes) or more is treated as unknown: the record
    // gets null, and the -1 below stays under every age threshold.
    if (minutes >= 0.0 && minutes < 43200.0) age = round_half_even(minutes, 2);
  }
  const bool has_age = age.is_number();
  const double age_minutes = has_age ? age.get<double>() : -1.0;

  const BarSeries& m1 = market.m1();
  const BarSeries& m5 = market.m5();
  // Leaves out the forming bar and the two before it, so the latest move cannot set the very
  // barrier it is measured against. Six M5 bars give a slice of three, nine or more give six;
  // below six M5 bars the slice comes from up to twelve M1 bars.
  const BarSeries structure = m5.size() >= 6 ? tail_slice(m5, 9, 3) : tail_slice(m1, 15, 3);
  std::optional<double> resistance;
  std::optional<double> support;
  for (const Bar& bar : structure) {
    const double high = px(bar.high);
    const double low = px(bar.low);
    // Keeps the nearest level on each side: the lowest high above the exit price and the highest
    // low below it. Either stays empty when price is outside all the bars.
    if (high > p && (!resistance || high < *resistance)) resistance = high;
    if (low > 0.0 && low < p && (!support || low > *support)) support = low;
  }
  const Json reversal = _m1_range_reversal(market);
  if (loose::truthy(reversal.value("m1_range_confirmed", Json(false)))) {
    const double upper = _finite(reversal.value("m1_range_upper", Json(nullptr)));
    const double lower = _finite(reversal.value("m1_range_lower", Json(nullptr)));
    // A confirmed M1 range replaces only the barrier on the profit side, and only while that edge
    // is still ahead of price.
    if (is_long && upper > p) resistance = upper;
    if (side == "SHORT" && lower > 0.0 && lower < p) support = lower;
  }

  const double noise = upper_median_range(tail_slice(m1, 12, 1));
  // The distance that counts as close, never under two spreads: a spread of 0.2 and a median range
  // of 1.0 give max(0.4, 0.35) = 0.4.
  const double approach = std::max(2.0 * std::max(s, 0.0), 0.35 * noise);

  const std::optional<double> barrier = is_long ? resistance : support;
  const bool has_barrier = barrier.has_value() && *barrier != 0.0;
  const double take_profit = number_in(owned, "take_profit");
  bool beyond = false;
  bool near = false;
  bool breakout = false;
  if (has_barrier) {
    const double b = *barrier;
    // The target must lie past the barrier by more than the spread. For a short, a take profit of
    // 0 means none is set and must not pass as a very low target.
    beyond = is_long ? take_profit > b + s : (take_profit > 0.0 && take_profit < b - s);
    near = is_long ? (b - p >= 0.0 && b - p <= approach) : (p - b >= 0.0 && p - b <= approach);
    // The last element is the forming bar, so these are the two newest closed ones. Both must
    // close past the barrier by more than the spread; a single spike does not count as a breakout.
    if (m1.size() >= 3 && is_record(m1[m1.size() - 2]) && is_record(m1[m1.size() - 3])) {
      auto beyond_barrier = [&](const Bar& bar) {
        return is_long ? px(bar.close) > b + s : px(bar.close) < b - s;
      };
      breakout = beyond_barrier(m1[m1.size() - 2]) && beyond_barrier(m1[m1.size() - 3]);
    }
  }

  const BarSeries post = _post_entry_m1_bars(owned, market);
  Json closes = Json::array();
  std::vector<double> last_closes;
  for (std::size_t i = post.size() > 3 ? post.size() - 3 : 0; i < post.size(); ++i) {
    last_closes.push_back(px(post[i].close));
    closes.push_back(px(post[i].close));
  }
  bool adverse = false;
  // Needs three closes since entry, each strictly worse than the one before. For a long, 10.3,
  // 10.2, 10.1 qualifies; two equal closes do not.
  if (last_closes.size() == 3) {
    adverse = is_long ? (last_closes[0] > last_closes[1] && last_closes[1] > last_closes[2])
                      : (last_closes[0] < last_closes[1] && last_closes[1] < last_closes[2]);
  }
  bool failed = false;
  // The last two closes since entry must both be worse than the entry by more than the approach
  // distance. For a long from 100 with 0.4, closes of 99.5 and 99.55 fail the entry, while 99.5
  // and 99.7 do not.
  if (post.size() >= 2 && entry > 0.0) {
    const double a = px(post[post.size() - 2].close);
    const double b = px(post.back().close);
    failed = is_long ? (a < entry - approach && b < entry - approach) : (a > entry + approach && b > entry + approach);
  }

  const double pnl = number_in(owned, "floating_profit");
  const std::string opposite = is_long ? "SHORT" : (side == "SHORT" ? "LONG" : "");
  // The first matching branch wins, and null means no rule asks for a close. Both profit branches
  // want at least two spreads earned; the range edge one works without a known age, the structure
  // one does not.
  Json reason = nullptr;
  if (pnl > 0.0 && earned >= 2.0 * s && loose::truthy(reversal.value("m1_range_confirmed", Json(false))) &&
      loose::truthy(reversal.value("m1_reversal_rejected", Json(false))) && !opposite.empty() &&
      loose::text(reversal.value("m1_reversal_side", Json(""))) == opposite) {
    reason = "range_profit_at_m1_edge";
  } else if (pnl > 0.0 && has_age && age_minutes >= 2.0 && earned >= 2.0 * s && beyond && near && !breakout) {
    reason = "profit_before_structure";
  } else if (pnl < 0.0 && has_age && age_minutes >= 1.5 && age_minutes < 3.0 && adverse && failed) {
    reason = "early_loss_structure_failure";
  } else if (pnl < 0.0 && has_age && earned < -approach && failed &&
             ((age_minutes >= 5.0 && adverse) || age_minutes >= 10.0)) {
    // From 5 to under 10 minutes the three worsening closes are required too; from 10 minutes on,
    // the failed entry and a loss beyond the approach distance are enough.
    reason = "aged_loss_adverse_structure";
  }
  // An unknown age is -1 here and so reads as normal.
  const char* weight = age_minutes >= 10.0 ? "high" : (age_minutes >= 5.0 ? "elevated" : "normal");

  auto optional_json = [](const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); };
  Json evidence{{"age_minutes", age},
                {"risk_weight", weight},
                {"support", optional_json(support)},
                {"resistance", optional_json(resistance)},
                {"approach_distance", approach},
                {"target_beyond_barrier", beyond},
                {"near_barrier", near},
                {"breakout_accepted", breakout},
                {"adverse_m1_closes", adverse},
                {"post_entry_m1_count", post.size()},
                {"post_entry_m1_closes", closes},
                {"entry_structure_failed", failed},
                {"rule_close_reason", reason}};
  // Both records are merged over the evidence, so a key of the same name takes their value, the
  // reversal's last.
  const Json structure_record = _market_structure(market);
  for (const auto& [key, value] : structure_record.items()) evidence[key] = value;
  for (const auto& [key, value] : reversal.items()) evidence[key] = value;
  return evidence;
}

// True means the close is held back. A choice other than CLOSE, or evidence that is not an object,
// gives false.
bool _defer_early_model_close(std::string_view choice, const Json& evidence, const Json& owned,
                              const BrokerMarketSnapshot& market, const Json& plan) {
  if (loose::upper(loose::trim(choice)) != "CLOSE" || !evidence.is_object()) return false;
  // A close that a rule also asks for is not held back.
  if (loose::truthy(evidence.value("rule_close_reason", Json(nullptr)))) return false;
  const bool failed = loose::truthy(evidence.value("entry_structure_failed", Json(false)));
  const bool adverse = loose::truthy(evidence.value("adverse_m1_closes", Json(false)));
  if (plan.is_object()) {
    const std::string side = side_of(owned);
    const double entry = number_in(plan, "entry");
    const double risk = std::fabs(entry - number_in(plan, "initial_stop_loss"));
    const double p = exit_price(side, market);
    const double adverse_distance = side == "LONG" ? entry - p : p - entry;
    const double approach = _finite(evidence.value("approach_distance", Json(nullptr)));
    const bool has_post = _finite(evidence.value("post_entry_m1_count", Json(nullptr))) >= 1.0;
    // Lets the close through once the loss reaches the initial risk, or 85% of it when a bar since
    // entry backs it up. With a risk of 10 and an approach of 2, a loss of 10 passes alone, while
    // 8.5 also needs a failed entry or worsening closes.
    if ((side == "LONG" || side == "SHORT") && entry > 0.0 && risk > 0.0 && p > 0.0 &&
        (adverse_distance >= risk ||
         (adverse_distance >= std::max(0.85 * risk, approach) && has_post && (failed || adverse)))) {
      return false;
    }
  }
  // Without a usable plan, or with a smaller loss, both signs together are needed to let the close
  // through.
  if (failed && adverse) return false;
  return true;
}

ProfitProgressUpdate _profit_progress(Json& plan, const Json& owned, const BrokerMarketSnapshot& market,
                                      Clock::WallTime now) {
  ProfitProgressUpdate update;
  if (!plan.is_object()) return update;
  const std::string side = side_of(owned);
  const double entry = number_in(plan, "entry");
  const double p = exit_price(side, market);
  const double offset = _broker_offset(market);
  const double q = quote_time_utc(market) + offset;
  // Without a valid side, entry, price and quote time the plan stays untouched and the update
  // carries no new reading.
  if ((side != "LONG" && side != "SHORT") || entry <= 0.0 || p <= 0.0 || q <= 0.0) return update;

  const double earned = side == "LONG" ? p - entry : entry - p;
  double peak = std::max(0.0, number_in(plan, "peak_favorable_distance"));
  const double open = number_in(plan, "position_time");
  const bool has_previous = plan.contains("progress_broker_offset") && !plan["progress_broker_offset"].is_null();
  const double previous = has_previous ? _finite(plan["progress_broker_offset"]) : 0.0;

  bool changed = false;
  for (const char* key : {"peak_seen_at", "first_profit_at"}) {
    const double stored = number_in(plan, key);
    if (!(stored > 0.0)) continue;
    double stamp = stored;
    // Stored stamps follow a change of the broker offset so that elapsed times stay right: going
    // from 7200 to 10800 moves them on by 3600 seconds.
    if (has_previous) stamp += offset - previous;
    // A stamp later than the quote or earlier than the opening cannot be right; it becomes the
    // current quote time, which restarts the time counted from it.
    if (stamp > q || (open > 0.0 && stamp < open)) stamp = q;
    if (stamp != stored) {
      plan[key] = stamp;
      changed = true;
    }
  }
  // Stored with the shifted stamps, so the next call does not shift them a second time.
  if (!has_previous || previous != offset) {
    plan["progress_broker_offset"] = offset;
    changed = true;
  }
  const double point = number_in(symbol_rules_of(market), "point");
  // A gain must beat the old peak by more than half a point, or rounding noise would keep renewing
  // peak_seen_at and the stall would never be reached. With a point of 0.01 and a peak of 1.20,
  // earned must exceed 1.205.
  if (earned > peak + 0.5 * std::max(point, 1e-9)) {
    peak = earned;
    plan["peak_favorable_distance"] = round_half_even(earned, 10);
    plan["peak_seen_at"] = q;
    changed = true;
  }
  // Set once and kept when the profit later vanishes and returns.
  if (earned > 0.0 && !(number_in(plan, "first_profit_at") > 0.0)) {
    plan["first_profit_at"] = q;
    changed = true;
  }
  if (changed) plan["progress_recorded_at"] = utc_iso_text(now);

  update.progress = TwoStepProfitProgress{earned, peak, number_in(plan, "peak_seen_at"),
                                          number_in(plan, "first_profit_at"), q};
  update.changed = changed;
  return update;
}

// Returns an empty string when there is no reason to act. The checks run in order: usable numbers,
// a peak worth protecting, enough time since that peak, then the share given back.
std::string _profit_stall_reason(const std::optional<TwoStepProfitProgress>& progress, const Json& evidence,
                                 const BrokerMarketSnapshot& market, const Json& plan) {
  if (!progress) return "";
  const double entry = number_in(plan, "entry");
  const double risk = std::fabs(entry - number_in(plan, "initial_stop_loss"));
  const double s = std::max(0.0, market.ask() - market.bid());
  const double peak = _finite(progress->peak_favorable_distance);
  const double earned = _finite(progress->earned_distance);
  const double q = _finite(progress->quote_time);
  const double peak_at = _finite(progress->peak_seen_at);
  const double first_at = _finite(progress->first_profit_at);
  const Json age_value = evidence.is_object() ? evidence.value("age_minutes", Json(nullptr)) : Json(nullptr);
  const double age = _finite(age_value, -1.0);
  if (!(risk > 0.0) || !(peak > 0.0) || !(earned > 0.0) || !(q > 0.0) || !(peak_at > 0.0)) return "";
  // With a spread of 0.3 and a risk of 4, the peak must reach max(0.9, 1.0) = 1.0 and the profit
  // still held max(0.6, 0.4) = 0.6.
  if (peak < std::max(3.0 * s, 0.25 * risk) || earned < std::max(2.0 * s, 0.1 * risk)) return "";

  const double stalled = q - peak_at;
  const double opened = number_in(plan, "position_time");
  // A position that first showed profit within 90 seconds of opening is measured against the early
  // stall time, others against the normal one.
  const bool fast = first_at > 0.0 && opened > 0.0 && first_at - opened >= 0.0 && first_at - opened <= 90.0;
  if (stalled < (fast ? EARLY_PROFIT_STALL_SECONDS : NORMAL_PROFIT_STALL_SECONDS)) return "";

  // The share of the peak given back: from a peak of 2.0, holding 1.2 gives 0.4, which counts only
  // with lost momentum, and holding 0.8 gives 0.6, which is enough by itself.
  const double retrace = std::clamp((peak - earned) / peak, 0.0, 1.0);
  const Json structure = _short_structure(market);
  // Momentum counts as kept only while the short structure is a trend in the plan's own direction;
  // a missing state or a range counts as lost.
  const bool momentum_lost = loose::text(structure.value("state", Json(""))) != "TREND" ||
                             loose::text(structure.value("direction", Json(""))) != side_of(plan);
  if (retrace >= 0.55) return "profit_peak_retraced";
  if (age >= 0.0 && momentum_lost && retrace >= 0.25) return "profit_stalled_after_peak";
  return "";
}

}  // namespace detail
}  // namespace brightloom::two_step
