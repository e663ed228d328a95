/*
 * Turns loosely typed review, market and position records into proposals for an open position: a
 * market close, a graded response to an adverse breakout, or a nearer stop. The small readers at
 * the top map missing or unreadable values to nothing, zero or a stated fallback, and the rules
 * then test plain numbers. The record built by the M1/M5 pressure summary is what the hybrid
 * response expects as its `delta_breakout_risk`, so the summary has to be made first. No state is
 * kept between calls, and a rule that cannot decide answers with an absent value or 0.0.
 */
#include "brightloom/trading/trade_lifecycle_tail_risk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "brightloom/trading/trade_lifecycle_internal.h"

namespace brightloom {

namespace detail {

std::optional<double> _probability_percent(const Json& value, std::optional<double> fallback) {
  auto number = loose::number(value);
  // Text that is no number, NaN, -5 and 130 all give the caller's fallback; none is clamped into
  // range. The boundary matters below: 1 is read as a whole fraction and gives 100, while 1.5
  // stays 1.5 percent.
  if (!number || !std::isfinite(*number) || *number < 0 || *number > 100) return fallback;
  // Scaling a fraction leaves binary noise (0.57 -> 56.99999999999999) that would tip the
  // whole-point gap tests; nine decimals is far finer than any answer states.
  double percent = *number <= 1.0 ? loose::round_half_even(*number * 100.0, 9) : *number;
  return std::clamp(percent, 0.0, 100.0);
}

}  // namespace detail

namespace {

using detail::_probability_percent;
using loose::member;

bool present(const Json& record, const char* key) { return !member(record, key).is_null(); }

std::optional<double> finite_number(const Json& value) {
  auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// A frame value that may be missing (read as 0) but must be numeric when given.
std::optional<double> optional_number(const Json& value) {
  // Null and garbage part ways here: a missing figure becomes 0, which the thresholds below then
  // judge, while a figure that is given but unreadable gives nullopt and makes the caller reject
  // the whole frame or proposal.
  if (value.is_null()) return 0.0;
  return finite_number(value);
}

std::string urgency_text(const Json& review) {
  // `protective_urgency` wins whenever it holds visible text, so a LOW there hides a HIGH in
  // `urgency`. Trimming and upper-casing let " high " match the list in `urgent`.
  std::string urgency = loose::trim(loose::text(member(review, "protective_urgency")));
  if (urgency.empty()) urgency = loose::trim(loose::text(member(review, "urgency")));
  return loose::upper(urgency);
}

// Compares the whole label, so it relies on `urgency_text` having normalised it; a phrase that
// merely contains HIGH does not count.
bool urgent(const std::string& urgency) {
  static constexpr std::array<std::string_view, 5> kUrgent = {"HIGH", "URGENT", "CRITICAL", "高", "紧急"};
  return std::find(kUrgent.begin(), kUrgent.end(), urgency) != kUrgent.end();
}

double round_to(double value, int digits) { return loose::round_half_even(value, digits); }

// Entries that are not objects are dropped before callers cut the list to the newest five, so a
// stray entry does not use up one of the five places.
std::vector<Json> bar_records(const Json& frame) {
  std::vector<Json> rows;
  const Json& bars = member(frame, "recent_bars");
  if (bars.is_array()) {
    for (const auto& bar : bars) {
      if (bar.is_object()) rows.push_back(bar);
    }
  }
  return rows;
}

// Limits for one timeframe: `minimum_efficiency` applies when Delta supports the move, and the
// higher `fallback_efficiency` when price alone has to carry the case.
struct FrameRule {
  const char* key;
  const char* name;
  double minimum_efficiency;
  double fallback_efficiency;
};

}  // namespace

std::optional<Json> ai4_tail_risk_escalation(const Json& review, const TailRiskContext& context) {
  // `target_reach_probability` is preferred and `tp_reachability` serves only when it is null. A
  // preferred value that is present but unreadable does not fall through to the other key; it ends
  // the rule.
  const Json target_value =
      present(review, "target_reach_probability") ? member(review, "target_reach_probability") : member(review, "tp_reachability");
  auto target_read = target_value.is_null() ? std::nullopt : _probability_percent(target_value, std::nullopt);
  auto stop_value = member(review, "stop_hit_probability");
  auto stop_read = stop_value.is_null() ? std::nullopt : _probability_percent(stop_value, std::nullopt);
  auto profit_read = finite_number(context.floating_profit);
  auto age_read = finite_number(context.position_age_seconds);
  if (!target_read || !stop_read || !profit_read || !age_read) return std::nullopt;
  const double target = *target_read, stop = *stop_read, profit = *profit_read, age = *age_read;

  // The gap is a test of its own for an aging loss: stop 55 with target 45 meets both single
  // limits, yet the gap of 10 is under 15. Stop 60 with target 45 passes from 600 seconds on.
  const double gap = stop - target;
  const bool aging_loss = age >= 600 && stop >= 55 && target <= 45 && gap >= 15;
  const bool persistent_loss = age >= 300 && stop >= 62 && target <= 38 && gap >= 20;
  const std::string urgency = urgency_text(review);
  // The loss test is strict, so a break-even position is left alone whatever the probabilities
  // say.
  if (!(profit < 0) || !urgent(urgency) || !(aging_loss || persistent_loss)) return std::nullopt;
  return Json{{"action", "MARKET_CLOSE"},
              {"reason", TAIL_RISK_REASON},
              {"stop_hit_probability", round_to(stop, 2)},
              {"target_reach_probability", round_to(target, 2)},
              {"position_age_seconds", round_to(age, 1)},
              {"protective_urgency", urgency},
              {"cancel_pending_before_exit", true}};
}

Json ai4_adverse_delta_breakout_risk(std::string_view side, const Json& market_summary) {
  const std::string position_side = loose::upper(loose::trim(side));
  // The sign points towards the position's stop: for a LONG a fall of 2 gives -2 x -1 = 2, so a
  // positive product means adverse for either side. An unknown side gets 0, which fails every
  // alignment test.
  const double sign = position_side == "LONG" ? -1.0 : position_side == "SHORT" ? 1.0 : 0.0;
  const Json& timeframes = member(market_summary, "timeframes");
  static constexpr std::array<FrameRule, 2> kFrames = {FrameRule{"m1", "M1", 0.5, 0.68},
                                                       FrameRule{"m5", "M5", 0.42, 0.6}};
  Json frames = Json::object();
  Json evidence = Json::array();
  bool all_aligned = true;
  bool all_fallback = true;
  for (const FrameRule& rule : kFrames) {
    const Json& frame = member(timeframes, rule.key);
    std::vector<Json> rows = bar_records(frame);
    // Bars are taken as oldest first: the front is cut away, and the move runs from the first open
    // kept to the last close.
    if (rows.size() > 5) rows.erase(rows.begin(), rows.end() - 5);

    // One bad bar or figure discards the whole frame: its numbers stay 0, and a zero price move
    // cannot align. This also keeps the partly filled open and close lists out of the calculation.
    bool readable = true;
    std::vector<double> opens;
    std::vector<double> closes;
    for (const Json& row : rows) {
      auto open = finite_number(member(row, "open"));
      auto close = finite_number(member(row, "close"));
      if (!open || !close) {
        readable = false;
        break;
      }
      opens.push_back(*open);
      closes.push_back(*close);
    }
    auto delta = optional_number(member(frame, "delta_sum_5_bars"));
    auto ratio = optional_number(member(frame, "latest_delta_ratio"));
    auto volume = optional_number(member(frame, "latest_volume_vs_median"));
    auto efficiency = optional_number(member(frame, "directional_efficiency"));
    readable = readable && delta && ratio && volume && efficiency;

    double price_move = 0, delta_sum = 0, delta_ratio = 0, volume_ratio = 0, path_efficiency = 0;
    int directional = 0;
    if (readable) {
      price_move = rows.size() >= 3 ? closes.back() - opens.front() : 0.0;
      delta_sum = *delta;
      delta_ratio = *ratio;
      volume_ratio = *volume;
      path_efficiency = *efficiency;
      // Counts close-to-close steps against the position. For a LONG, closes of 100, 99, 99.5, 98,
      // 97 give three of four; an unchanged close counts for neither direction.
      for (std::size_t x = 1; x < closes.size(); ++x) {
        if ((closes[x] - closes[x - 1]) * sign > 0) ++directional;
      }
    }
    const bool path_aligned = sign != 0 && rows.size() >= 3 && price_move * sign > 0 &&
                              path_efficiency >= rule.minimum_efficiency && directional >= 2;
    const Json& available = member(frame, "delta_available");
    // Delta must be marked available by a real boolean true; text or a number is not accepted.
    // Price, summed Delta and the latest ratio must all point the adverse way, and a missing
    // volume figure reads as 0 and fails the 1.05 test.
    const bool delta_aligned = sign != 0 && available.is_boolean() && available.get<bool>() && price_move * sign > 0 &&
                               delta_sum * sign > 0 && delta_ratio * sign > 0 && volume_ratio >= 1.05 &&
                               path_efficiency >= rule.minimum_efficiency;
    // Price alone needs stronger proof: three adverse steps, hence at least four bars, and an
    // efficiency of 0.68 on M1 or 0.6 on M5.
    const bool fallback_aligned = path_aligned && directional >= 3 && path_efficiency >= rule.fallback_efficiency;
    if (delta_aligned) {
      evidence.push_back(std::string(rule.name) + "价格、Delta与放量同向指向持仓止损侧");
    } else if (fallback_aligned) {
      evidence.push_back(std::string(rule.name) + "连续收盘和方向效率同向，Delta不可用，采用价格路径保守替代证据");
    }
    // M1 and M5 must agree by the same route. If one aligns only through Delta and the other only
    // through the price path, both totals turn false and the risk is not high.
    all_aligned = all_aligned && delta_aligned;
    all_fallback = all_fallback && fallback_aligned;
    // Rounding affects only the reported record; the tests above used the full values.
    frames[rule.key] = Json{{"aligned", delta_aligned},
                            {"path_aligned", path_aligned},
                            {"fallback_aligned", fallback_aligned},
                            {"directional_closes", directional},
                            {"price_move", round_to(price_move, 8)},
                            {"delta_sum_5_bars", round_to(delta_sum, 4)},
                            {"latest_delta_ratio", round_to(delta_ratio, 4)},
                            {"latest_volume_vs_median", round_to(volume_ratio, 3)},
                            {"directional_efficiency", round_to(path_efficiency, 3)}};
  }
  const bool sided = sign != 0;
  const bool delta_confirmed = sided && all_aligned;
  const bool price_fallback = sided && all_fallback;
  return Json{{"available", true},
              {"high_risk", delta_confirmed || price_fallback},
              {"delta_confirmed", delta_confirmed},
              {"price_fallback", price_fallback},
              {"position_side", position_side},
              {"adverse_direction", position_side == "LONG" ? "SHORT" : position_side == "SHORT" ? "LONG" : "UNKNOWN"},
              {"frames", frames},
              {"evidence", evidence},
              {"instruction", DELTA_BREAKOUT_INSTRUCTION}};
}

std::optional<Json> hybrid_adverse_breakout_response(const Json& review, const TailRiskContext& context) {
  auto age_value = finite_number(context.position_age_seconds);
  auto profit = finite_number(context.floating_profit);
  if (!age_value || !profit) return std::nullopt;
  // A negative age, as from clocks that disagree, counts as just opened.
  const double age = std::max(0.0, *age_value);
  auto head = [&](const char* phase, std::string_view reason, const char* source) {
    return Json{{"phase", phase},
                {"reason", reason},
                {"position_age_seconds", round_to(age, 1)},
                {"floating_profit", round_to(*profit, 8)},
                {"cancel_pending_before_protection", true},
                {"source", source}};
  };

  const Json& exclusion = context.breakout_exclusion;
  // An accepted and confirmed exclusion is handled before the Delta gate and needs no high risk.
  // It also covers break-even, unlike the strict loss tests further down.
  if (loose::truthy(member(exclusion, "accepted")) && loose::truthy(member(exclusion, "confirmed")) && *profit <= 0) {
    Json out = head("EXIT", "confirmed_breakout_exclusion_accepted_against_open_basket",
                    "deterministic_hybrid_breakout_exclusion");
    out["breakout_exclusion"] = exclusion;
    return out;
  }
  const Json& risk = context.delta_breakout_risk;
  if (!loose::truthy(member(risk, "high_risk"))) return std::nullopt;

  const Json& shock = context.micro_shock;
  // Missing shock figures read as 0 and fail their limits, so an incomplete record cannot count as
  // a shock.
  Json shock_efficiency = present(shock, "directional_efficiency") ? member(shock, "directional_efficiency")
                                                                   : member(shock, "efficiency");
  const bool shock_event = loose::truthy(member(shock, "rapid_directional_move")) &&
                           loose::finite_or(member(shock, "displacement_atr_ratio"), 0.0) >= 3.25 &&
                           loose::finite_or(shock_efficiency, 0.0) >= 0.9;
  // The fallbacks lean away from EXIT: an unreadable stop probability becomes 0 and an unreadable
  // target 100. Since a fallback is always given, the dereference has a value.
  const double stop = *_probability_percent(member(review, "stop_hit_probability"), 0.0);
  // The key preference is the reverse of the one in `ai4_tail_risk_escalation`, so a review
  // carrying both keys with different values can be judged on different targets.
  const Json target_value =
      present(review, "tp_reachability") ? member(review, "tp_reachability") : member(review, "target_reach_probability");
  const double target = *_probability_percent(target_value, 100.0);
  const std::string pressure = loose::upper(loose::trim(context.pressure_state));

  const char* phase = "WATCH";
  // With a loss, age 400, stop 70, target 30, urgency HIGH and a shock the phase is EXIT. Without
  // the shock it is REDUCE, and at age 100 without listed pressure it stays WATCH, as it does for
  // any position not losing.
  if (*profit < 0 && shock_event && urgent(urgency_text(review)) && age >= 300 && stop >= 65 && target <= 35 &&
      stop - target >= 25) {
    phase = "EXIT";
  } else if (*profit < 0 && (age >= 300 || pressure == "SHOCK" || pressure == "DIRECTIONAL_PRESSURE")) {
    phase = "REDUCE";
  }
  const bool confirmed = loose::truthy(member(risk, "delta_confirmed"));
  Json out = head(phase,
                  confirmed ? "M1/M5价格、Delta和放量已一致指向持仓止损侧"
                            : "M1/M5连续收盘和方向效率已一致指向持仓止损侧，Delta不可用采用保守保护",
                  "deterministic_hybrid_adverse_breakout");
  out["shock_event"] = shock_event;
  out["stop_hit_probability"] = round_to(stop, 2);
  out["target_reach_probability"] = round_to(target, 2);
  return out;
}

double hybrid_adverse_protective_stop(std::string_view side, double legacy_stop, const Json& market_summary,
                                      double tick_size, double minimum_distance, double bid, double ask) {
  const std::string direction = loose::upper(loose::trim(side));
  for (double value : {legacy_stop, tick_size, minimum_distance, bid, ask}) {
    if (!std::isfinite(value)) return 0.0;
  }
  const bool is_long = direction == "LONG";
  // The distance is at least one tick, even when the broker states 0 or a negative one.
  const double minimum = std::max(minimum_distance, tick_size);
  const double live = is_long ? bid : ask;
  if ((!is_long && direction != "SHORT") || legacy_stop <= 0 || tick_size <= 0 || live <= 0) return 0.0;

  const Json& m1 = member(member(market_summary, "timeframes"), "m1");
  std::vector<Json> rows = bar_records(m1);
  if (rows.size() < 3) return 0.0;
  if (rows.size() > 5) rows.erase(rows.begin(), rows.end() - 5);
  std::vector<double> highs;
  std::vector<double> lows;
  for (const Json& row : rows) {
    auto high = finite_number(member(row, "high"));
    auto low = finite_number(member(row, "low"));
    if (!high || !low) return 0.0;
    if (*high > 0) highs.push_back(*high);
    if (*low > 0) lows.push_back(*low);
  }
  auto atr14 = optional_number(member(m1, "atr14"));
  if (!atr14) return 0.0;
  // A missing or tiny ATR is lifted to four ticks, so the clearance and the anchor margin do not
  // collapse to nothing.
  const double atr = std::max(*atr14, tick_size * 4.0);
  const double spread = std::max(0.0, ask - bid);
  const double clearance = std::max({minimum, atr * 0.35, spread, tick_size * 3.0});
  const double gap = is_long ? live - legacy_stop : legacy_stop - live;
  if (gap <= minimum * 1.2) return 0.0;
  // The cap moves the stop over at least 55 percent of the gap. For a LONG at bid 2000 with stop
  // 1990, a clearance of 1.4 proposes 1998.6; with stop 1998 the cap of 0.9 proposes 1999.1.
  const double distance = std::min(clearance, gap * 0.45);

  if (is_long) {
    double candidate = live - distance;
    if (!lows.empty()) {
      double anchor = *std::min_element(lows.begin(), lows.end()) - atr * 0.1;
      // The recent low can only pull the stop nearer. With the proposal at 1998.6, ATR 4 and a
      // lowest low of 1999.5, the anchor is 1999.1 and wins; a low of 1996 changes nothing.
      if (legacy_stop < anchor && anchor < live - minimum) candidate = std::max(candidate, anchor);
    }
    // Snapping down moves away from the bid, so it cannot eat into the minimum distance, but it
    // may land on the old stop; hence the final check of both sides.
    candidate = detail::snap_to_tick(candidate, tick_size, true);
    return legacy_stop < candidate && candidate < bid && detail::distance_reaches(bid - candidate, minimum, bid)
               ? candidate
               : 0.0;
  }
  // Mirror of the LONG branch: the stop sits above the ask, the highest high anchors it, the
  // smaller candidate is nearer, and snapping goes up.
  double candidate = live + distance;
  if (!highs.empty()) {
    double anchor = *std::max_element(highs.begin(), highs.end()) + atr * 0.1;
    if (live + minimum < anchor && anchor < legacy_stop) candidate = std::min(candidate, anchor);
  }
  candidate = detail::snap_to_tick(candidate, tick_size, false);
  return ask < candidate && candidate < legacy_stop && detail::distance_reaches(candidate - ask, minimum, ask)
             ? candidate
             : 0.0;
}

}  // namespace brightloom
