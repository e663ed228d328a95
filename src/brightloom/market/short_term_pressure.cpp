/*
 * Scores short-term one-sided movement from bars and from stored JSON records. micro_shock
 * measures the newest M1 bars against an earlier baseline. short_term_pressure reads such a record
 * from its snapshot, so it has to be stored there first; it adds M5 and M15 readings from
 * frame_pressure and the signs of M1 deltas, then turns the points into a state, a preferred
 * execution and a reason. forward_market_outlook stands apart and weighs range evidence against
 * one-way evidence for 30 minutes ahead. No state is kept between calls.
 */
#include "brightloom/market/short_term_pressure.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace brightloom {
namespace {

constexpr const char* kMicroShockUnavailableReason = "M1数据不足，无法判断急速单边";
constexpr const char* kMicroShockQuietReason = "最近M1未形成足够独立证据的急速单边";
constexpr const char* kNoPressureReason = "未形成独立短线方向压力证据";
// The text names the output keys pretrend_watch and confirmed_one_way, so renaming either key
// means editing it as well.
constexpr const char* kOutlookInterpretation =
    "证据摘要供AI综合判断；单个分数不能直接决定交易。pretrend_watch只缩短复核或减少新层，confirmed_one_way才可触发窄范围保护。";

double r(double value, int digits) { return loose::round_half_even(value, digits); }

using loose::member;

// A stored finite number; nullopt when the key is missing or does not read as one.
std::optional<double> stored(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (value.is_null()) return std::nullopt;
  auto read = loose::number(value);
  if (!read || !std::isfinite(*read)) return std::nullopt;
  return read;
}

// NaN or infinity would spread through the sums below, and an inverted bar would give a negative
// range. Open and close are not checked against high and low.
bool usable(const FeatureBar& bar) {
  return std::isfinite(bar.open) && std::isfinite(bar.high) && std::isfinite(bar.low) && std::isfinite(bar.close) &&
         bar.high >= bar.low;
}

struct Run {
  double displacement = 0.0;
  double efficiency = 0.0;
  double range = 0.0;
};

// Last close minus first open, its share of the summed bodies, and the high-low span.
Run run_of(const std::vector<const FeatureBar*>& bars, size_t count) {
  Run run;
  // count must lie between 1 and bars.size(), or this unsigned index wraps or points past the end.
  const size_t from = bars.size() - count;
  double bodies = 0.0;
  double high = bars[from]->high, low = bars[from]->low;
  for (size_t i = from; i < bars.size(); ++i) {
    bodies += std::fabs(bars[i]->close - bars[i]->open);
    high = std::max(high, bars[i]->high);
    low = std::min(low, bars[i]->low);
  }
  run.displacement = bars.back()->close - bars[from]->open;
  // Bodies leave out the gaps between bars while displacement includes them, so this can exceed 1.
  // Bars going 10 to 12 and 12 to 11 give 1 / 3 = 0.33; bars going 10 to 11 and 13 to 14 give 4 /
  // 2 = 2.
  run.efficiency = bodies == 0.0 ? 0.0 : std::fabs(run.displacement) / bodies;
  run.range = high - low;
  return run;
}

std::string side_of(double value) { return value > 0.0 ? "LONG" : value < 0.0 ? "SHORT" : "NONE"; }

// Holds each key that short_term_pressure reads through a const Json, where operator[] on a
// missing key is undefined behaviour. net_displacement_price_units exists only in the available
// form.
Json unavailable_frame_pressure() {
  Json out = Json::object();
  out["available"] = false;
  out["direction"] = "NONE";
  out["efficiency"] = 0.0;
  out["displacement_atr"] = 0.0;
  out["same_direction_ratio"] = 0.0;
  return out;
}

std::string percent_text(double share) {
  // Rounds before the cast, which would otherwise cut the fraction off: 0.6667 gives 67%, not 66%.
  return std::to_string(static_cast<long long>(r(share * 100.0, 0))) + "%";
}

}  // namespace

// Compares the last one, three and up to five usable bars with the average range of earlier ones.
// The flags build on each other: reversal and severe both require rapid. Bars must run from oldest
// to newest, because the tail is taken as the most recent.
Json micro_shock(std::span<const FeatureBar> m1) {
  std::vector<const FeatureBar*> bars;
  bars.reserve(m1.size());
  for (const FeatureBar& bar : m1) {
    if (usable(bar)) bars.push_back(&bar);
  }
  // The three-bar run and the n - 3 indexes below need this minimum.
  if (bars.size() < 3) {
    Json out = Json::object();
    out["available"] = false;
    out["direction"] = "UNKNOWN";
    out["rapid_directional_move"] = false;
    out["reversal_risk"] = false;
    out["blocks_martingale"] = false;
    out["martingale_restricted_side"] = "NONE";
    out["reason"] = kMicroShockUnavailableReason;
    return out;
  }

  const size_t n = bars.size();
  const size_t window = std::min<size_t>(5, n);
  size_t baseline_end = n - window;  // baseline bars are [0, baseline_end)
  // With five bars or fewer the window takes them all, so the baseline uses what precedes the last
  // three: two bars for n = 5, one for n = 4 and none for n = 3.
  if (baseline_end == 0) baseline_end = n - 3;
  double baseline = 0.0;
  if (baseline_end > 0) {
    // At most 14 bars are averaged: n = 25 gives baseline_end 20 and uses indexes 6 to 19. The
    // result is a mean of high minus low, so gaps between bars do not enter it.
    const size_t from = baseline_end > 14 ? baseline_end - 14 : 0;
    double sum = 0.0;
    for (size_t i = from; i < baseline_end; ++i) sum += bars[i]->high - bars[i]->low;
    baseline = sum / static_cast<double>(baseline_end - from);
  }

  const Run one = run_of(bars, 1);
  const Run three = run_of(bars, 3);
  const Run five = run_of(bars, window);
  const FeatureBar& last = *bars.back();
  const double body = last.close - last.open;
  const double reference = std::max(std::fabs(last.close), 1e-9);
  // This is 0.08% of the last close, or 1.6 at a price of 2000. It keeps tiny moves from counting
  // as rapid when the baseline is zero or very small.
  const double floor = 0.0008 * reference;

  // The last bar sets the side once it has moved at least 55% as far as the three-bar run, so a
  // sharp turn shows at once: -3 against +5 passes the 2.75 limit and gives SHORT.
  const double direction_value =
      std::fabs(one.displacement) >= 0.55 * std::fabs(three.displacement) ? one.displacement : three.displacement;
  const std::string direction = side_of(direction_value);
  int same = 0;
  for (size_t i = n - 3; i < n; ++i) {
    if ((bars[i]->close - bars[i]->open) * direction_value > 0.0) ++same;
  }
  const double same_ratio = same / 3.0;

  double displacement_ratio = 0.0, one_bar_ratio = 0.0, expansion = 0.0;
  // Without a baseline the ratios stay 0, and only the tests that use floor can still fire.
  if (baseline > 0.0) {
    displacement_ratio = std::fabs(three.displacement) / baseline;
    one_bar_ratio = std::max(std::fabs(body), one.range) / baseline;
    expansion = one.range / baseline;
  }
  // 0 is a close at the low and 1 a close at the high; a bar without range gets the middle.
  const double close_location = one.range == 0.0 ? 0.5 : (last.close - last.low) / one.range;

  const bool directional = direction == "LONG" || direction == "SHORT";
  // Either one large body or an efficient three-bar move is enough. With baseline 1 and floor 1.6
  // the body needs 3.5, or the three-bar run needs 4.0 at an efficiency of 0.62.
  const bool rapid = directional && (std::fabs(body) >= std::max(3.5 * baseline, floor) ||
                                     (std::fabs(three.displacement) >= std::max(4.0 * baseline, 1.5 * floor) &&
                                      three.efficiency >= 0.62));
  const bool extended =
      displacement_ratio >= 6.0 || one_bar_ratio >= 8.0 || (expansion >= 4.0 && three.efficiency >= 0.72);
  // Reversal risk means the rapid move is already very large, or the last close has pulled back
  // from the extreme: more than 35% up from the low in a SHORT, or below 65% in a LONG.
  const bool reversal = rapid && (extended || (direction == "SHORT" && close_location > 0.35) ||
                                  (direction == "LONG" && close_location < 0.65));
  // In the five-bar test two agreeing bars out of three are enough, since 0.667 passes 0.66.
  const bool severe = rapid && (displacement_ratio >= 8.0 || one_bar_ratio >= 10.0 ||
                                (std::fabs(five.displacement) >= std::max(7.0 * baseline, 2.0 * floor) &&
                                 five.efficiency >= 0.7 && same_ratio >= 0.66));

  Json out = Json::object();
  out["available"] = true;
  out["window_1m"] = 1;
  out["window_3m"] = 3;
  // Can be 3 or 4 when bars are short; the _5m values then cover that many bars.
  out["window_5m"] = static_cast<int>(window);
  out["net_displacement_1m"] = r(one.displacement, 8);
  out["net_displacement_3m"] = r(three.displacement, 8);
  out["net_displacement_5m"] = r(five.displacement, 8);
  out["range_1m"] = r(one.range, 8);
  out["range_3m"] = r(three.range, 8);
  out["range_5m"] = r(five.range, 8);
  out["baseline_atr"] = r(baseline, 8);
  out["displacement_atr_ratio"] = r(displacement_ratio, 4);
  out["one_bar_atr_ratio"] = r(one_bar_ratio, 4);
  out["range_expansion_ratio"] = r(expansion, 4);
  out["directional_efficiency_3m"] = r(three.efficiency, 4);
  out["same_direction_ratio_3m"] = r(same_ratio, 4);
  out["last_candle_body"] = r(body, 8);
  out["last_candle_close_location"] = r(close_location, 4);
  out["direction"] = direction;
  out["rapid_directional_move"] = rapid;
  out["reversal_risk"] = reversal;
  out["blocks_martingale"] = severe;
  // Set for each rapid move, while blocks_martingale needs the severe one, so a side can be named
  // with blocking off.
  out["martingale_restricted_side"] = rapid ? direction : "NONE";
  out["reason"] = rapid ? "最近M1出现" + direction + "方向快速位移，优先防止同向马丁继续摊平" : kMicroShockQuietReason;
  return out;
}

// Measures the newest rows of recent_bars from first open to last close, against their summed
// bodies and atr14. A bars value below 2 is raised to 2, and a missing end price or atr14 gives
// the unavailable form.
Json frame_pressure(const Json& feature, std::size_t bars) {
  std::vector<const Json*> rows;
  if (const Json& recent = member(feature, "recent_bars"); recent.is_array()) {
    for (const Json& row : recent) {
      if (row.is_object()) rows.push_back(&row);
    }
  }
  const size_t keep = std::max<size_t>(2, bars);
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(keep));
  if (rows.size() < 2) return unavailable_frame_pressure();
  const auto start = stored(*rows.front(), "open");
  const auto end = stored(*rows.back(), "close");
  const auto atr = stored(feature, "atr14");
  if (!start || !end || !atr) return unavailable_frame_pressure();

  const double net = *end - *start;
  const std::string direction = side_of(net);
  double bodies = 0.0;
  int same = 0;
  for (const Json* row : rows) {
    const double body = stored(*row, "close").value_or(0.0) - stored(*row, "open").value_or(0.0);
    bodies += std::fabs(body);
    if ((direction == "LONG" && body > 0.0) || (direction == "SHORT" && body < 0.0)) ++same;
  }
  const double same_ratio = direction == "NONE" ? 0.0 : static_cast<double>(same) / static_cast<double>(rows.size());

  Json out = Json::object();
  out["available"] = true;
  out["direction"] = direction;
  out["efficiency"] = r(bodies == 0.0 ? 0.0 : std::fabs(net) / bodies, 4);
  // A zero or negative atr14 keeps the frame available but gives 0 here, so it cannot earn the
  // bonus for 1.5 ATR in short_term_pressure.
  out["displacement_atr"] = r(*atr > 0.0 ? std::fabs(net) / *atr : 0.0, 4);
  out["same_direction_ratio"] = r(same_ratio, 4);
  out["net_displacement_price_units"] = r(net, 8);
  return out;
}

// Settles the direction before scoring, because the M5, M15 and delta points go only to sources
// that agree with it. The side comes from the shock record, then M5, then M15, and last from a
// persistent delta.
Json short_term_pressure(const Json& snapshot) {
  const Json& frames = member(snapshot, "timeframes");
  const Json& m1 = member(frames, "m1");
  const Json& shock = member(snapshot, "micro_shock");
  const Json m5 = frame_pressure(member(frames, "m5"), 3);
  const Json m15 = frame_pressure(member(frames, "m15"), 3);

  auto is_side = [](const std::string& side) { return side == "LONG" || side == "SHORT"; };
  std::string direction = loose::upper(loose::text(member(shock, "direction")));
  if (!is_side(direction)) {
    const std::string m5_direction = loose::text(m5["direction"]);
    direction = is_side(m5_direction) ? m5_direction : loose::text(m15["direction"]);
  }

  // M1 order flow over the last 8 recent bars.
  int observations = 0, positive = 0, negative = 0;
  if (const Json& recent = member(m1, "recent_bars"); recent.is_array()) {
    const size_t from = recent.size() > 8 ? recent.size() - 8 : 0;
    for (size_t i = from; i < recent.size(); ++i) {
      const Json& row = recent[i];
      if (!row.is_object() || !row.contains("delta")) continue;
      const Json& value = row["delta"];
      // A null delta counts as an observation without a sign, while an unreadable one is skipped,
      // so observations can exceed signs.
      std::optional<double> delta = value.is_null() ? std::optional<double>(0.0) : loose::number(value);
      if (!delta || !std::isfinite(*delta)) continue;
      ++observations;
      if (*delta > 0.0) ++positive;
      if (*delta < 0.0) ++negative;
    }
  }
  const int signs = positive + negative;
  std::string delta_direction = "NONE";
  double persistence = 0.0;
  if (signs > 0) {
    // A tie goes to LONG with a persistence of 0.5, which is below the 0.6 needed for points.
    if (positive >= negative && positive > 0) {
      delta_direction = "LONG";
      persistence = static_cast<double>(positive) / signs;
    } else if (negative > 0) {
      delta_direction = "SHORT";
      persistence = static_cast<double>(negative) / signs;
    }
  }
  const bool delta_available = loose::truthy(member(m1, "delta_available")) || signs >= 1;
  const bool sufficient = observations >= 3;
  const bool directional_sufficient = signs >= 3;
  // Three of four signs, 0.75, make pressure. Two of three, 0.667, do not, but can still earn the
  // smaller 8 points below.
  const bool delta_pressure = directional_sufficient && is_side(delta_direction) && persistence >= 0.7;
  if (!is_side(direction) && delta_pressure) direction = delta_direction;

  double score = 0.0;
  std::vector<std::string> evidence;
  if (loose::truthy(member(shock, "rapid_directional_move"))) {
    score += 55;
    evidence.push_back("M1出现快速单边位移");
  }
  const bool reversal = loose::truthy(member(shock, "reversal_risk"));
  if (reversal) {
    score += 10;
    evidence.push_back("快速位移后存在超跌/超涨反转风险");
  }
  // Two NONE directions would match here, but NONE means no net move, so the efficiency is 0 and
  // the minimum turns it away.
  auto follow_through = [&](const Json& frame, const char* label, double min_efficiency, double points) {
    if (!loose::truthy(frame["available"]) || loose::text(frame["direction"]) != direction) return;
    if (loose::number_or(frame["efficiency"], 0.0) < min_efficiency) return;
    score += points;
    if (loose::number_or(frame["displacement_atr"], 0.0) >= 1.5) score += 8;
    evidence.push_back(std::string(label) + "与短线方向一致且路径效率偏高");
  };
  follow_through(m5, "M5", 0.68, 18);
  follow_through(m15, "M15", 0.6, 12);
  if (delta_pressure && delta_direction == direction) {
    score += 18;
    evidence.push_back("M1 Delta最近" + std::to_string(signs) + "根有" + percent_text(persistence) + "持续" +
                       delta_direction + "压力");
  } else if (sufficient && delta_direction == direction && persistence >= 0.6) {
    score += 8;
    evidence.push_back("M1 Delta有" + percent_text(persistence) + "同向性，但尚未达到持续压力确认");
  }
  // All sources together would give 55 + 10 + 26 + 20 + 18 = 129, hence the cap.
  score = std::min(score, 100.0);
  if (evidence.size() > 6) evidence.resize(6);

  // SHOCK needs the rapid flag, since the other sources reach 74 at most. A rapid move alone
  // scores 55 and is DIRECTIONAL_PRESSURE; an aligned M5 frame with the ATR bonus lifts it to 55 +
  // 26 = 81.
  const std::string state = score >= 78   ? "SHOCK"
                            : score >= 52 ? "DIRECTIONAL_PRESSURE"
                            : score >= 32 ? "PRESSURE_WATCH"
                                          : "NORMAL";
  std::string preferred;
  // Reversal risk changes the choice only in SHOCK; in the lower states it has added its 10 points
  // and nothing more.
  if (state == "SHOCK" && reversal) preferred = "BOTTOM_CONFIRMATION";
  else if (state == "SHOCK" || state == "DIRECTIONAL_PRESSURE") preferred = "TRADER_BREAKOUT_OR_PULLBACK";
  else if (state == "PRESSURE_WATCH") preferred = "REDUCED_MARTINGALE_OR_TRADER_SETUP";
  else preferred = "MARTINGALE_OR_TRADER_SETUP";

  std::string reason;
  for (const std::string& sentence : evidence) reason += (reason.empty() ? "" : "；") + sentence;
  if (reason.empty()) reason = kNoPressureReason;

  Json out = Json::object();
  out["state"] = state;
  out["score"] = r(score, 2);
  out["direction"] = direction;
  out["preferred_execution"] = preferred;
  out["m5"] = m5;
  out["m15"] = m15;
  out["delta_available"] = delta_available;
  out["delta_observations"] = observations;
  out["delta_evidence_sufficient"] = sufficient;
  out["delta_directional_observations"] = signs;
  out["delta_directional_evidence_sufficient"] = directional_sufficient;
  out["delta_direction"] = delta_direction;
  out["delta_persistence"] = r(persistence, 4);
  out["delta_pressure"] = delta_pressure;
  out["evidence"] = evidence;
  out["reason"] = reason;
  return out;
}

// Adds up two separate scores and derives the flags and the hint from them. Missing numbers take
// defaults, and some of those count towards the range: with no input at all the range gets 24 + 16
// + 16 = 56 and one-way gets 0, so the hint is short_authorization.
Json forward_market_outlook(const Json& timeframes, const Json& short_horizon, const Json& regime_30m,
                            std::span<const FeatureBar> m5, std::span<const FeatureBar> m15) {
  const Json& last_30m = member(short_horizon, "last_30m");
  const Json& last_60m = member(short_horizon, "last_60m");
  const double eff30 = stored(last_30m, "directional_efficiency")
                           .value_or(stored(regime_30m, "close_path_efficiency").value_or(0.0));
  const double eff60 = stored(last_60m, "directional_efficiency").value_or(0.0);
  const double overlap = stored(regime_30m, "average_consecutive_range_overlap").value_or(0.0);
  const double alternation = stored(regime_30m, "close_direction_alternation_ratio").value_or(0.0);
  const double expansion = stored(regime_30m, "recent_range_expansion_ratio").value_or(1.0);
  const double location = stored(regime_30m, "close_location_in_window").value_or(0.5);
  const double same = stored(last_30m, "same_direction_closes_ratio").value_or(0.0);

  auto frame_efficiency = [&](const char* frame, std::span<const FeatureBar> bars, size_t window) {
    // The stored value is the fallback. When bars are given they are measured again, over at most
    // window of them, and a finite result replaces it.
    double efficiency = stored(member(timeframes, frame), "directional_efficiency").value_or(0.0);
    if (!bars.empty()) {
      const Json metrics = regime_metrics(bars, std::min(window, bars.size()));
      if (auto recent = stored(metrics, "close_path_efficiency")) efficiency = *recent;
    }
    return efficiency;
  };
  const double m5_efficiency = frame_efficiency("m5", m5, 12);
  const double m15_efficiency = frame_efficiency("m15", m15, 8);

  double range_score = 0.0;
  std::vector<std::string> range_evidence;
  // The tiers exclude each other, so a step adds one set of points at most. A null text adds
  // points without a sentence.
  auto range_step = [&](bool top, bool second, double top_points, double second_points, const char* top_text,
                        const char* second_text) {
    if (top) {
      range_score += top_points;
      if (top_text) range_evidence.push_back(top_text);
    } else if (second) {
      range_score += second_points;
      if (second_text) range_evidence.push_back(second_text);
    }
  };
  range_step(eff30 <= 0.35, eff30 <= 0.5, 24, 14, "30分钟方向效率低", "30分钟方向效率中低");
  range_step(eff60 <= 0.35, eff60 <= 0.5, 16, 9, "60分钟净位移未持续扩大", nullptr);
  range_step(overlap >= 0.45, overlap >= 0.3, 20, 10, "相邻K线重叠较多", nullptr);
  range_step(alternation >= 0.45, alternation >= 0.3, 16, 8, "收盘方向交替", nullptr);
  range_step(expansion <= 1.15, expansion <= 1.45, 16, 8, "近期波幅未扩张", nullptr);
  range_score = std::min(range_score, 100.0);

  double one_way = 0.0;
  std::vector<std::string> one_way_evidence;
  // The weaker tier adds points but no sentence, so the score can be above 0 with no evidence
  // listed.
  auto one_way_step = [&](bool top, bool second, double top_points, double second_points, const char* text) {
    if (top) {
      one_way += top_points;
      one_way_evidence.push_back(text);
    } else if (second) {
      one_way += second_points;
    }
  };
  const bool at_boundary = location <= 0.18 || location >= 0.82;
  const bool frames_aligned = m5_efficiency >= 0.58 && m15_efficiency >= 0.52;
  one_way_step(eff30 >= 0.62, eff30 >= 0.5, 24, 12, "30分钟方向效率持续偏高");
  one_way_step(eff60 >= 0.58, eff60 >= 0.48, 16, 8, "60分钟净位移占比偏高");
  one_way_step(same >= 0.72, same >= 0.62, 16, 8, "同向收盘占比偏高");
  one_way_step(expansion >= 1.55, expansion >= 1.3, 18, 9, "近期真实波幅明显扩张");
  // With second set to false this step is all or nothing, as is the next one.
  one_way_step(at_boundary && (eff30 >= 0.48 || same >= 0.62), false, 12, 0, "价格贴近窗口边界且回撤变浅");
  one_way_step(frames_aligned, false, 14, 0, "M5/M15方向效率同步偏高");
  one_way = std::min(one_way, 100.0);

  // The second route covers a steady move without range expansion or M5/M15 alignment: its
  // efficiency, same-close and boundary conditions alone give 24 + 16 + 16 + 12 = 68, which passes
  // 65.
  const bool confirmed =
      (one_way >= 76 && (frames_aligned || expansion >= 1.55 || eff60 >= 0.58)) ||
      (one_way >= 65 && eff30 >= 0.75 && eff60 >= 0.75 && same >= 0.72 && at_boundary);
  // Watch and confirmation exclude each other, so a confirmed score of 80 does not also raise the
  // watch.
  const bool pretrend = one_way >= 48 && !confirmed;
  std::string hint;
  if (confirmed) hint = "pause_new_ladder";
  else if (range_score >= 58 && one_way < 48) hint = "tradeable_rotation";
  else if (range_score >= 45 && one_way < 60) hint = "short_authorization";
  else hint = "observe_transition";

  if (range_evidence.size() > 5) range_evidence.resize(5);
  // Six steps can each add a sentence, so when all reach their top tier the last one, on M5/M15
  // alignment, is cut; its 14 points remain in the score.
  if (one_way_evidence.size() > 5) one_way_evidence.resize(5);

  Json out = Json::object();
  out["horizon_minutes"] = 30;
  out["range_case_strength"] = static_cast<int>(r(range_score, 0));
  out["one_way_risk_strength"] = static_cast<int>(r(one_way, 0));
  out["range_evidence"] = range_evidence;
  out["one_way_evidence"] = one_way_evidence;
  out["pretrend_watch"] = pretrend;
  out["confirmed_one_way"] = confirmed;
  out["authorization_hint"] = hint;
  out["interpretation"] = kOutlookInterpretation;
  return out;
}

}  // namespace brightloom
