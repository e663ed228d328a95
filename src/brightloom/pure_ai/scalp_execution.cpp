/*
 * Turns an AI answer about a short-term trade into a locally confirmed market entry. Guards judge
 * a direct entry against recent M1 bars and against a recent losing trade; a waiting answer
 * instead becomes a JSON watch of candidate zones, which build_scalp_trigger_watch validates and
 * update_scalp_trigger_watch advances one quote at a time. That watch is the shared state: a
 * candidate goes from WAITING to a detected pause, then to CONFIRMED, or to
 * PASSED_WITHOUT_CONFIRMATION when price runs through its zone. A confirmed candidate becomes a
 * plan through market_plan_from_candidate, and the closing helpers word the arming, ending and
 * filling of a watch.
 */
#include "brightloom/pure_ai/scalp_execution.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {
namespace {

// A real that reads from the value and is finite.
std::optional<double> real(const Json& value) {
  // Booleans are turned away before loose::number is asked, so a JSON true can't pass as a price
  // or a confidence.
  if (value.is_boolean()) return std::nullopt;
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}
double real_or(const Json& value, double fallback) { return real(value).value_or(fallback); }
// The first of `keys` present with a readable real.
double first_real(const Json& record, std::initializer_list<const char*> keys, double fallback) {
  // The key order is the precedence. A key whose value can't be read is passed over like an absent
  // one, and a readable value wins even if it is 0.
  for (const char* key : keys) {
    if (auto value = real(loose::member(record, key))) return *value;
  }
  return fallback;
}

// Strict on purpose of the checks built on it: only a JSON true counts, so the text "true" or the
// number 1 leaves a confirmation flag unset.
bool flag(const Json& record, const char* key) {
  const Json& value = loose::member(record, key);
  return value.is_boolean() && value.get<bool>();
}

double wall_now(std::optional<double> now) { return now ? *now : epoch_seconds(system_clock().now()); }

// Prefers timeframes.m1 and falls back to a top-level m1 list. The result need not be an array, so
// callers test it before indexing. The code below treats the last bar as the newest.
const Json& m1_list(const Json& market) {
  const Json& frames = loose::member(market, "timeframes");
  const Json& nested = loose::member(frames, "m1");
  if (nested.is_array()) return nested;
  return loose::member(market, "m1");
}

// A bar needs all four prices; one unreadable price discards the bar as a whole. Signs and
// high/low order are not judged here, _m1_rows does that.
std::optional<M1Row> bar_row(const Json& bar) {
  if (!bar.is_object()) return std::nullopt;
  const auto open = real(loose::member(bar, "open"));
  const auto high = real(loose::member(bar, "high"));
  const auto low = real(loose::member(bar, "low"));
  const auto close = real(loose::member(bar, "close"));
  if (!open || !high || !low || !close) return std::nullopt;
  return M1Row{*open, *high, *low, *close};
}

// The mean high - low of the last five readable bars with a positive range (0 without any).
double average_m1_range(const Json& market) {
  const Json& bars = m1_list(market);
  if (!bars.is_array()) return 0.0;
  double total = 0.0;
  int count = 0;
  // The window is cut by position before bars are filtered. A skipped bar therefore shrinks the
  // sample and doesn't draw in an older one: with two unreadable bars among the last five, the
  // mean is taken over three.
  const std::size_t start = bars.size() > 5 ? bars.size() - 5 : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const Json& bar = bars[i];
    const auto high = real(loose::member(bar, "high"));
    const auto low = real(loose::member(bar, "low"));
    if (!high || !low) continue;
    const double range = std::fabs(*high - *low);
    if (range <= 0) continue;
    total += range;
    ++count;
  }
  return count ? total / count : 0.0;
}

// Needs all three flags plus both numbers within the caller's limits. The limits are inclusive:
// with 65 and 35, a confidence of 65 and a risk of 35 still pass.
bool breakout_confirmed(const Json& answer, double minimum_confidence, double maximum_risk) {
  const Json& breakout = loose::member(answer, "breakout_confirmation");
  if (!flag(breakout, "pre_breakout_compression_confirmed") || !flag(breakout, "directional_order_flow_confirmed") ||
      !flag(breakout, "trigger_beyond_structure_and_noise")) {
    return false;
  }
  const Json& confidence = loose::member(breakout, "confirmation_confidence");
  const Json& risk = loose::member(breakout, "false_breakout_risk_pct");
  // Silence counts against the breakout: a null or unreadable confidence becomes 0 and a null or
  // unreadable risk becomes 100, so neither can meet the limits used here (65/35 and 70/30).
  const double confidence_value = confidence.is_null() ? 0.0 : real_or(confidence, 0.0);
  const double risk_value = risk.is_null() ? 100.0 : real_or(risk, 100.0);
  return confidence_value >= minimum_confidence && risk_value <= maximum_risk;
}

// All four flags must be true; a reversal claimed by "confirmed" alone, without structure break,
// retest and fresh evidence, doesn't count.
bool reversal_flags(const Json& answer) {
  const Json& reversal = loose::member(answer, "countertrend_reversal");
  return flag(reversal, "confirmed") && flag(reversal, "structure_break_confirmed") &&
         flag(reversal, "retest_or_reclaim_confirmed") && flag(reversal, "fresh_price_action_or_order_flow_confirmation");
}

std::string side_of(std::string_view side) { return loose::upper(loose::trim(side)); }

// Close time of an ISO text; a time without zone counts as UTC.
std::optional<double> utc_close_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = loose::trim(value.get<std::string>());
  if (text.size() > 10) {
    // Only the part after the ten-character date is searched, because the hyphens of the date
    // would otherwise look like a zone offset. "2024-05-01T10:00:00" has no zone mark in its tail
    // and gets a "Z"; "2024-05-01T10:00:00+08:00" is left as it stands.
    const std::string time = text.substr(10);
    if (time.find_first_of("Zz+-") == std::string::npos) text += "Z";
  }
  const auto moment = parse_iso_moment(text);
  if (!moment) return std::nullopt;
  return epoch_seconds(*moment);
}

double round_to(double value, int digits) { return loose::round_half_even(value, digits); }

// At most eight significant digits, no trailing zeros.
std::string price_text(double value) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.8g", value);
  return buffer.data();
}

Json sample(double at, double price) { return Json{{"timestamp", at}, {"price", price}}; }

// One row per profile, with dwell and expiry growing from scalp to position. In each row the
// sample window exceeds the longest dwell (35 over 30, 110 over 90, 210 over 180, 330 over 300),
// so samples can span the dwell before they are dropped. Row order matters:
// scalp_confirmation_policy falls back to the second row by index.
constexpr std::array<ScalpConfirmationPolicy, 4> kPolicies{{
    {"scalp", 1.0, 30, 60, 180, 300, 35, 3},
    {"short", 2.5, 90, 180, 600, 900, 110, 4},
    {"swing", 5.0, 180, 300, 1200, 1800, 210, 4},
    {"position", 8.0, 300, 600, 1800, 3600, 330, 4},
}};

}  // namespace

// ---- Market metrics --------------------------------------------------------------------------------

ScalpMarketMetrics scalp_market_metrics(const Json& market) {
  // Collects spread, M1 ATR and tick size for the distance rules below. Each result is at least 0,
  // and 0 means unknown; since those rules take the largest of several terms, an unknown one
  // simply drops out.
  ScalpMarketMetrics out;
  const auto bid = real(loose::member(market, "bid"));
  const auto ask = real(loose::member(market, "ask"));
  out.spread = bid && ask ? std::fabs(*ask - *bid) : 0.0;

  const Json& features = loose::member(loose::member(market, "timeframe_features"), "m1");
  out.atr_m1 = real_or(loose::member(features, "atr14"), 0.0);
  // Without a positive atr14 the ATR is rebuilt from raw bars as a mean true range. Fifteen bars
  // are read for fourteen ranges, because the oldest one is there to supply a previous close.
  if (!(out.atr_m1 > 0)) {
    out.atr_m1 = 0.0;
    const Json& bars = m1_list(market);
    std::vector<double> ranges;
    if (bars.is_array()) {
      std::optional<double> previous_close;
      const std::size_t start = bars.size() > 15 ? bars.size() - 15 : 0;
      for (std::size_t i = start; i < bars.size(); ++i) {
        const auto high = real(loose::member(bars[i], "high"));
        const auto low = real(loose::member(bars[i], "low"));
        const auto close = real(loose::member(bars[i], "close"));
        if (!high || !low || !close) continue;
        double range = *high - *low;
        if (previous_close) {
          // True range also covers the gap from the previous close: high 10, low 9 and previous
          // close 8 give 2, not 1. The first readable bar has no predecessor and keeps its plain
          // high - low.
          range = std::max({range, std::fabs(*high - *previous_close), std::fabs(*low - *previous_close)});
        }
        ranges.push_back(range);
        previous_close = *close;
      }
    }
    if (!ranges.empty()) {
      // Keeps the newest fourteen ranges. With fifteen readable bars this drops the first, gapless
      // range; with fewer bars it stays in the mean.
      const std::size_t from = ranges.size() > 14 ? ranges.size() - 14 : 0;
      double total = 0.0;
      for (std::size_t i = from; i < ranges.size(); ++i) total += ranges[i];
      out.atr_m1 = total / static_cast<double>(ranges.size() - from);
    }
  }
  const Json& rules = loose::member(market, "symbol_rules");
  // The symbol rules come first, tick_size before point, and the market's own tick_size is used
  // only when neither can be read.
  out.tick_size = first_real(rules, {"tick_size", "point"}, real_or(loose::member(market, "tick_size"), 0.0));
  out.spread = std::max(0.0, out.spread);
  out.atr_m1 = std::max(0.0, out.atr_m1);
  out.tick_size = std::max(0.0, out.tick_size);
  return out;
}

// Smallest price change that counts as a real distance, taken as the largest of broker limits,
// tick size, recent bar range, ATR and a fraction of price. With tick and point 0.01, a stops
// level of 50, a mean range of 0.9, ATR 1.0 and price 2000 the terms are 0.5, 0.08, 0.6, 0.2 and
// 0.02, so the result is 0.6.
double scalp_minimum_price_distance(const Json& market, double current_price, double atr_m1, double tick_size) {
  const Json& rules = loose::member(market, "symbol_rules");
  double broker = 2.0 * tick_size;
  if (rules.is_object()) {
    const double point = first_real(rules, {"point"}, tick_size);
    const auto stops = loose::integer(loose::member(rules, "stops_level_points"));
    const auto freeze = loose::integer(loose::member(rules, "freeze_level_points"));
    // Stops and freeze levels are counted in points, so the stricter of the two is multiplied by
    // the point size: 50 points of 0.01 are 0.5. An absent level counts as 0, which leaves the
    // two-tick floor in charge.
    const double levels = static_cast<double>(std::max(stops.value_or(0), freeze.value_or(0)));
    broker = std::max(levels * point, 2.0 * (tick_size > 0 ? tick_size : point));
  }
  return std::max({broker, 8.0 * tick_size, 2.0 / 3.0 * average_m1_range(market), 0.2 * atr_m1,
                   0.00001 * std::fabs(current_price), 0.0});
}

// Returns usable bars in their list order, newest last. A limit below 1 is read as 1. The window
// is cut first and filtered afterwards, so fewer than `limit` rows may come back, and callers must
// check the size. Non-positive prices and bars with high below low are dropped.
std::vector<M1Row> _m1_rows(const Json& market, int limit) {
  std::vector<M1Row> rows;
  const Json& bars = m1_list(market);
  if (!bars.is_array()) return rows;
  const auto take = static_cast<std::size_t>(std::max(1, limit));
  const std::size_t start = bars.size() > take ? bars.size() - take : 0;
  for (std::size_t i = start; i < bars.size(); ++i) {
    const auto row = bar_row(bars[i]);
    if (!row || row->high < row->low || row->open <= 0 || row->high <= 0 || row->low <= 0 || row->close <= 0) continue;
    rows.push_back(*row);
  }
  return rows;
}

// ---- Guards ------------------------------------------------------------------------------------------

std::string scalp_market_entry_guard(const Json& answer, const Json& market, double entry_price, std::string_view side_in) {
  // Returns the reason against a market entry now, or an empty text when there is no objection.
  // Empty is also the answer when the guard can't judge: an unknown side, a price that isn't
  // positive, or fewer than four usable bars.
  const std::string side = side_of(side_in);
  if ((side != "LONG" && side != "SHORT") || !(entry_price > 0)) return {};
  const std::vector<M1Row> rows = _m1_rows(market, 10);
  if (rows.size() < 4) return {};
  const ScalpMarketMetrics metrics = scalp_market_metrics(market);
  double atr = metrics.atr_m1;
  // Without an ATR the mean range of up to five recent rows stands in, so the displacement limits
  // below still scale with the market.
  if (!(atr > 0)) {
    const std::size_t count = std::min<std::size_t>(5, rows.size());
    double total = 0.0;
    for (std::size_t i = rows.size() - count; i < rows.size(); ++i) total += rows[i].high - rows[i].low;
    atr = total / static_cast<double>(count);
  }
  // Noise is the floor under each displacement limit below. With tick 0.01, spread 0.2, ATR 1.0
  // and price 2000 the terms are 0.08, 0.2, 0.035 and 0.02, so noise is 0.2. The price term keeps
  // it above 0, which also keeps the division by span valid.
  const double noise = std::max({8.0 * metrics.tick_size, metrics.spread, 0.035 * atr, 0.00001 * std::fabs(entry_price)});
  // The sign makes both displacements positive when price moves the planned way, so one set of
  // comparisons serves LONG and SHORT. The impulse runs from the open of the fourth-last row to
  // the last close, the latest turn from the open of the second-last row.
  const double sign = side == "LONG" ? 1.0 : -1.0;
  const M1Row& last = rows.back();
  const double impulse = sign * (last.close - rows[rows.size() - 4].open);
  const double latest_turn = sign * (last.close - rows[rows.size() - 2].open);
  double high = rows.front().high;
  double low = rows.front().low;
  for (const M1Row& row : rows) {
    high = std::max(high, row.high);
    low = std::min(low, row.low);
  }
  const double span = std::max(high - low, noise);
  // Place of the entry in the window's range, 0 at the low and 1 at the high. It isn't clamped: an
  // entry beyond the window gives a value below 0 or above 1 and still counts as being at the
  // extreme.
  const double position = (entry_price - low) / span;

  const std::string prototype = loose::lower(loose::trim(loose::text(loose::member(answer, "strategy_prototype"))));
  // A reversal excuses a move against the plan only if three things agree: one of two named
  // prototypes, all four reversal flags, and bars that have already turned by at least 0.12 ATR or
  // the noise. The flags alone are not enough, since the answer could claim them while price still
  // runs the other way.
  const bool reversal = (prototype == "range_edge_rejection" || prototype == "liquidity_sweep_reclaim") &&
                        reversal_flags(answer) && latest_turn >= std::max(0.12 * atr, noise);
  // With ATR 1.0 and noise 0.2 the limit is the larger of 1.05 and 1.0, so a LONG is refused after
  // a fall of 1.05 or more. A confirmed breakout does not lift this check; only the reversal does.
  if (impulse <= -std::max(1.05 * atr, 5.0 * noise) && !reversal) {
    return "最近三根M1仍在向计划反方向位移，尚无完成的扫流动性、结构破坏与收复确认";
  }
  const bool continuation = breakout_confirmed(answer, 65.0, 35.0);
  const bool at_extreme = side == "LONG" ? position >= 0.88 : position <= 0.12;
  // Refuses chasing: a strong move the planned way with the entry in the outer 12% of the range.
  // In a window from 1998 to 2003 a LONG at 2002.6 sits at 0.92, past 0.88, and is refused once
  // the impulse reaches 1.2 (the larger of 1.15 and 6 x 0.2), unless a breakout is confirmed.
  if (impulse >= std::max(1.15 * atr, 6.0 * noise) && at_extreme && !continuation) {
    return "最近M1顺势位移已扩展到十根K线区间边缘，市价入场属于追逐已消耗行情";
  }
  const double buffer = std::max(0.1 * atr, noise);
  bool opposing = false;
  // Looks for a zone that stands in the way of the trade: support for a SHORT, resistance for a
  // LONG. Zones are recognised by English or Chinese words in their type or reason, and one hit
  // ends the search in both lists.
  for (const char* list : {"key_zones", "intraday_key_notes"}) {
    const Json& zones = loose::member(answer, list);
    if (!zones.is_array() || opposing) continue;
    for (const Json& zone : zones) {
      const auto zone_low = real(loose::member(zone, "zone_low"));
      const auto zone_high = real(loose::member(zone, "zone_high"));
      if (!zone_low || !zone_high) continue;
      const std::string label =
          loose::lower(loose::text(loose::member(zone, "type")) + " " + loose::text(loose::member(zone, "reason")));
      const bool against = side == "SHORT"
                               ? label.find("support") != std::string::npos || label.find("支撑") != std::string::npos
                               : label.find("resistance") != std::string::npos || label.find("阻力") != std::string::npos;
      if (!against) continue;
      // The bounds may come in either order, hence min and max. The buffer widens the zone so that
      // an entry just short of it counts as inside.
      const double lower = std::min(*zone_low, *zone_high) - buffer;
      const double upper = std::max(*zone_low, *zone_high) + buffer;
      if (entry_price >= lower && entry_price <= upper) {
        opposing = true;
        break;
      }
    }
  }
  // Being in an opposing zone is no objection by itself; price must also have been carried there
  // by an impulse. That limit is lower than in the chase check above, 0.85 ATR against 1.15 ATR,
  // because the zone adds evidence of its own.
  if (opposing && impulse >= std::max(0.85 * atr, 5.0 * noise) && !continuation) {
    return "价格已随短时冲量进入AI标注的对手方结构区，必须等待回抽或真实突破接受，不能市价追入";
  }
  return {};
}

// Tells whether a new entry would repeat a recent scalp loss on the same side. Records are read
// from the end, and the first one that qualifies decides the result, so older losses are not
// weighed. Without such a record the neutral object is returned; it has no "blocked" key, and
// scalp_failed_location_end relies on that reading as not blocked.
Json scalp_recent_failure_guard(const Json& records, const Json& market, double price, std::string_view side_in,
                                const Json& raw, std::optional<double> now_in, double window_minutes) {
  const std::string side = side_of(side_in);
  Json neutral{{"status", "neutral"}, {"side", side}, {"hard_safety_unchanged", true}};
  if ((side != "LONG" && side != "SHORT") || !(price > 0)) return neutral;
  const double now = wall_now(now_in);
  // Evidence is judged more strictly here than in the entry guard, 70/30 instead of 65/35.
  // Reversal flags also count, without the prototype and turn tests made there.
  const bool fresh_evidence = breakout_confirmed(raw, 70.0, 30.0) || reversal_flags(raw);
  const ScalpMarketMetrics metrics = scalp_market_metrics(market);
  const double minimum = scalp_minimum_price_distance(market, price, metrics.atr_m1, metrics.tick_size);
  // How far price must have moved from the failed fill to count as a new location. With a minimum
  // of 0.6, ATR 1.0, spread 0.2 and tick 0.01 the terms are 0.6, 0.65, 0.2 and 0.12, so 0.65 is
  // required.
  const double required = std::max({minimum, 0.65 * metrics.atr_m1, metrics.spread, 12.0 * metrics.tick_size});
  const double window = std::max(5.0, window_minutes) * 60.0;
  if (!records.is_array()) return neutral;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const Json& record = *it;
    if (!record.is_object()) continue;
    if (loose::lower(loose::trim(loose::text(loose::member(record, "profile")))) != "scalp") continue;
    // The direction really filled goes before the planned one, which is consulted only when the
    // first is empty.
    std::string direction = loose::upper_text(loose::member(record, "filled_direction"));
    if (direction.empty()) direction = loose::upper_text(loose::member(record, "planned_order_direction"));
    if (direction != side) continue;
    const auto pnl = real(loose::member(record, "realized_pnl"));
    const Json& fill_value = loose::member(record, "fill_price").is_null() ? loose::member(record, "initial_fill_price")
                                                                           : loose::member(record, "fill_price");
    // Null and unreadable differ here. A null fill becomes 0 and is dropped by the positive-price
    // test, a null excursion counts as no favourable move, and a null stop is set to the fill so
    // its distance is 0. A value that is present but unreadable drops the record.
    const auto fill = fill_value.is_null() ? std::optional<double>(0.0) : real(fill_value);
    const Json& mfe_value = loose::member(record, "maximum_favorable_excursion");
    const auto mfe = mfe_value.is_null() ? std::optional<double>(0.0) : real(mfe_value);
    const Json& stop_value = loose::member(record, "initial_stop_loss");
    const auto stop = stop_value.is_null() ? fill : real(stop_value);
    const auto closed = utc_close_time(loose::member(record, "close_time_utc"));
    if (!pnl || !fill || !mfe || !stop || !closed) continue;
    if (*pnl >= 0 || !(*fill > 0)) continue;
    // Close times in the future are ignored as well as those older than the window, which is never
    // shorter than five minutes.
    if (*closed > now || now - *closed > window) continue;
    const double excursion = std::max(0.0, *mfe);
    const double stop_distance = std::fabs(*stop - *fill);
    // Only a loss that hardly ever moved the right way marks its location as failed. With ATR 1.0,
    // a stop 2.0 away, spread 0.2 and tick 0.01 the limit is 0.24: an excursion of 0.1 qualifies,
    // one of 0.3 is skipped and the search goes on to older records.
    if (excursion > std::max({0.15 * metrics.atr_m1, 0.12 * stop_distance, metrics.spread, 8.0 * metrics.tick_size})) {
      continue;
    }
    const double change = std::fabs(price - *fill);
    // After a fill at 2000 with 0.65 required, a price of 2000.3 is still the same setup and is
    // blocked, while 2000.7 is a new location. Fresh evidence lifts the block but is named as the
    // reason only when distance alone would have blocked.
    bool blocked = change < required;
    std::string status;
    if (blocked && fresh_evidence) {
      status = "released_new_evidence";
      blocked = false;
    } else {
      status = blocked ? "blocked_same_setup" : "released_new_location";
    }
    const std::string instruction =
        status == "blocked_same_setup"
            ? "上一笔同方向交易几乎没有有利波动便亏损；当前仍在同一区域，禁止重复原入场。等待价格到达明显不同的位置或形成新的突破接受。"
        : status == "released_new_evidence"
            ? "当前已出现完整的新突破接受或扫流动性后收复证据，可独立评估；不得因上一笔亏损机械反向。"
            : "价格已离开上一失败入场区域，可按当前全新证据独立判断；不得因上一笔亏损机械反向。";
    return Json{{"status", status},
                {"blocked", blocked},
                {"side", side},
                {"failed_trade_id", loose::member(record, "trade_id")},
                {"failed_entry_price", *fill},
                {"failed_mfe", excursion},
                {"age_minutes", round_to((now - *closed) / 60.0, 1)},
                {"required_location_change", required},
                {"current_location_change", change},
                {"instruction", instruction},
                {"hard_safety_unchanged", true}};
  }
  return neutral;
}

// ---- Texts -------------------------------------------------------------------------------------------

std::string scalp_candidate_zone_text(const Json& plan, int limit) {
  // Accepts both shapes: a raw AI answer keeps its zones in entry_candidates, a built watch in
  // candidates. Entries without a readable price are left out, yet they still use up a place
  // within the limit.
  const Json* candidates = loose::find_member(plan, "entry_candidates");
  if (!candidates || !candidates->is_array()) candidates = loose::find_member(plan, "candidates");
  if (!candidates || !candidates->is_array()) return {};
  std::string out;
  const std::size_t count = std::min<std::size_t>(candidates->size(), static_cast<std::size_t>(std::max(1, limit)));
  for (std::size_t i = 0; i < count; ++i) {
    const Json& candidate = (*candidates)[i];
    const auto centre = real(loose::member(candidate, "entry_price"));
    if (!centre) continue;
    std::string zone = loose::general_text(*centre);
    const double radius = std::fabs(real_or(loose::member(candidate, "zone_radius"), 0.0));
    if (radius > 0) zone += "±" + loose::general_text(radius);
    out += (out.empty() ? "" : "、") + zone;
  }
  return out;
}

// Words the status line for one AI answer. Only a plan action with one of the two known execution
// modes gets a plan message; any other combination, including a plan with an unknown mode, falls
// through to the waiting text.
std::string scalp_analysis_status(const Json& answer) {
  const std::string action = loose::text_or(loose::upper_text(loose::member(answer, "action")), "NO_TRADE");
  std::string side = loose::upper_text(loose::member(answer, "side"));
  if (side.empty()) side = loose::upper_text(loose::member(answer, "first_leg_direction"));
  if (side.empty()) side = "NEUTRAL";
  const std::string shown = side == "LONG"      ? "看涨/做多"
                            : side == "SHORT"   ? "看跌/做空"
                            : side == "NEUTRAL" ? "中性"
                                                : side;
  const double confidence = real_or(loose::member(answer, "confidence"), 0.0);
  const std::string confidence_shown = std::to_string(static_cast<long long>(round_to(confidence, 0)));
  const std::string mode = loose::upper_text(loose::member(answer, "execution_mode"));
  const bool plan = action == "PLAN_LONG" || action == "PLAN_SHORT";
  if (plan && mode == "ENTER_NOW") {
    return "短线AI1已完成：" + shown + "，置信度" + confidence_shown + "%，当前位置合适，正在校验市价入场";
  }
  if (plan && mode == "WAIT_FOR_LOCAL_CONFIRMATION") {
    std::string zones = scalp_candidate_zone_text(answer);
    if (zones.empty()) zones = "等待AI1候选区校验";
    return "短线AI1已完成：" + shown + "，置信度" + confidence_shown + "%；候选等待区：" + zones;
  }
  // The shown wait stays within 1 to 15 minutes whatever the answer says: 0 is shown as 1 and 60
  // as 15.
  const auto wait = std::clamp<std::int64_t>(loose::integer_or(loose::member(answer, "wait_minutes"), 1), 1, 15);
  std::string reason = loose::trim(loose::text(loose::member(answer, "reason")));
  if (reason.empty()) reason = "当前没有合法的短线优势";
  return "短线AI1已完成：暂不入场，最多" + std::to_string(wait) + "分钟后复核；" + cut_characters(reason, 160);
}

// ---- Confirmation watch ------------------------------------------------------------------------------

const ScalpConfirmationPolicy& scalp_confirmation_policy(std::string_view profile_key) {
  for (const auto& policy : kPolicies) {
    if (policy.key == profile_key) return policy;
  }
  // An unknown profile gets the "short" row. Its key stays as given in the watch, so it is also
  // treated as non-scalp wherever the code compares with "scalp".
  return kPolicies[1];
}

// Validates an AI answer that wants to wait for confirmation and builds the watch from it. The
// order matters: the side is settled first, unusable candidates are dropped, the rest are sorted
// by distance, and only then can the shared stop and the cancel price be derived from the
// survivors. Throws PlanValidationError when no workable plan remains, so a returned watch holds
// at least one WAITING candidate.
Json build_scalp_trigger_watch(const Json& answer, double current_price, const Json& market,
                               std::optional<double> now_in, std::string_view profile_key_in) {
  const double now = wall_now(now_in);
  std::string profile_key = loose::lower(loose::trim(profile_key_in));
  if (profile_key.empty()) profile_key = "scalp";
  const ScalpConfirmationPolicy& policy = scalp_confirmation_policy(profile_key);
  const bool scalp = profile_key == "scalp";

  const Json& list = loose::member(answer, "entry_candidates");
  if (!list.is_array()) throw PlanValidationError("短线等待确认需要返回entry_candidates");
  // Only the first five entries are considered, both when a side is sought and when zones are
  // checked.
  const std::size_t looked = std::min<std::size_t>(5, list.size());

  std::string side = loose::upper_text(loose::member(answer, "side"));
  if (side != "LONG" && side != "SHORT") side = loose::upper_text(loose::member(answer, "first_leg_direction"));
  if (side != "LONG" && side != "SHORT") {
    side.clear();
    // With no side on the answer, the most confident candidate that names one decides. Starting
    // from minus infinity lets a candidate with confidence 0 win when it is the only one, and the
    // strict comparison keeps the earlier candidate on a tie.
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < looked; ++i) {
      const Json& candidate = list[i];
      if (!candidate.is_object()) continue;
      std::string named;
      for (const char* key : {"side", "direction", "first_leg_direction"}) {
        const std::string value = loose::upper_text(loose::member(candidate, key));
        if (value == "LONG" || value == "SHORT") {
          named = value;
          break;
        }
      }
      if (named.empty()) continue;
      const double confidence = real_or(loose::member(candidate, "confidence"), 0.0);
      if (confidence > best) {
        best = confidence;
        side = named;
      }
    }
    if (side.empty()) throw PlanValidationError("短线观察计划缺少明确的第一段方向");
  }
  const bool is_long = side == "LONG";

  const ScalpMarketMetrics metrics = scalp_market_metrics(market);
  const double minimum = scalp_minimum_price_distance(market, current_price, metrics.atr_m1, metrics.tick_size);
  // Includes a share of the minimum distance, so zones keep a workable width even when spread and
  // ATR are tiny. With a minimum of 0.6, tick 0.01, spread 0.2 and ATR 1.0 it is 0.35 x 0.6 =
  // 0.21.
  const double noise = std::max({8.0 * metrics.tick_size, metrics.spread, 0.035 * metrics.atr_m1, 0.35 * minimum});

  // Null means no confidence and gives 0, but a value that is present and unreadable throws and
  // ends the whole build, unlike a bad price, which only drops its candidate. Non-finite numbers
  // become 0.
  const auto confidence_of = [](const Json& value) {
    if (value.is_null()) return 0.0;
    const auto number = loose::number(value);
    if (!number || value.is_boolean()) throw ValueError("could not convert confidence to float: " + loose::text(value));
    return std::clamp(std::isfinite(*number) ? *number : 0.0, 0.0, 100.0);
  };
  const std::string answer_style = loose::upper_text(loose::member(answer, "confirmation_style"));

  std::vector<Json> kept;
  for (std::size_t i = 0; i < looked; ++i) {
    const Json& item = list[i];
    if (!item.is_object()) continue;
    const auto entry = real(loose::member(item, "entry_price"));
    // A candidate without its own stop or target inherits the one on the answer.
    const Json& stop_value = loose::member(item, "stop_price").is_null() ? loose::member(answer, "stop_price")
                                                                          : loose::member(item, "stop_price");
    const Json& target_value = loose::member(item, "take_profit_price").is_null()
                                   ? loose::member(answer, "take_profit_price")
                                   : loose::member(item, "take_profit_price");
    const auto stop = real(stop_value);
    const auto target = real(target_value);
    if (!entry || !stop || !target || *entry <= 0 || *stop <= 0 || *target <= 0) continue;
    // Stop, entry and target must stand in trade order, stop < entry < target for LONG and the
    // reverse for SHORT. Equal prices fail.
    if (is_long ? !(*stop < *entry && *entry < *target) : !(*target < *entry && *entry < *stop)) continue;
    // Drops a candidate whose target price has already reached or come within the noise of. This
    // also leaves room for the cancel price computed further down.
    if (is_long ? *target <= current_price + noise : *target >= current_price - noise) continue;
    // The zone is at least as wide as the noise and, with a known ATR, at most 0.35 ATR unless
    // noise is larger. With noise 0.21 and ATR 1.0 a requested radius of 0.1 becomes 0.21 and one
    // of 0.8 becomes 0.35.
    double radius = std::max(noise, std::fabs(real_or(loose::member(item, "zone_radius"), 0.0)));
    if (metrics.atr_m1 > 0) radius = std::min(radius, std::max(noise, 0.35 * metrics.atr_m1));
    std::string style = loose::upper_text(loose::member(item, "confirmation_style"));
    if (style.empty()) style = answer_style;
    if (style.empty()) style = "REACTION";
    if (style != "REACTION") continue;
    // The whole zone must still lie on the pullback side of price, clear of the noise. For a LONG
    // at 2000 with noise 0.21 and radius 0.35, an entry of 1999.4 ends at 1999.75 and is kept;
    // 1999.5 ends at 1999.85, above 1999.79, and is dropped.
    if (is_long ? *entry + radius > current_price - noise : *entry - radius < current_price + noise) continue;
    const Json& own_confidence = loose::member(item, "confidence");
    const double confidence = confidence_of(own_confidence.is_null() ? loose::member(answer, "confidence") : own_confidence);
    // Lower confidence demands a longer pause: 14 seconds up to 55, 10 up to 65, 6 above. The
    // profile scales it, so the "short" row turns these into 35, 25 and 15.
    const int base_dwell = confidence <= 55 ? 14 : confidence <= 65 ? 10 : 6;
    const auto profile_dwell = static_cast<std::int64_t>(std::llround(base_dwell * policy.dwell_scale));
    std::int64_t dwell = loose::integer_or(loose::member(item, "dwell_seconds"), 0);
    // A dwell of 0 counts as not given. Scalp takes the answer's own dwell as it is, while other
    // profiles may only lengthen the derived one. The clamp then applies to both.
    if (dwell == 0) dwell = profile_dwell;
    else if (!scalp) dwell = std::max(dwell, profile_dwell);
    dwell = std::clamp<std::int64_t>(dwell, 6, policy.longest_dwell);
    std::string reason = loose::trim(loose::text(loose::member(item, "reason")));
    if (reason.empty()) reason = "短线结构反应候选区";
    // The index is the place in the AI's list, counted from 1. It survives filtering and sorting,
    // so later texts name the same zone the answer did.
    kept.push_back(Json{{"index", static_cast<std::int64_t>(i + 1)},
                        {"entry_price", *entry},
                        {"zone_radius", radius},
                        {"stop_price", *stop},
                        {"shared_structural_stop", true},
                        {"take_profit_price", *target},
                        {"dwell_seconds", dwell},
                        {"confidence", confidence},
                        {"confirmation_style", "REACTION"},
                        {"reason", reason},
                        {"status", "WAITING"},
                        {"samples", Json::array()},
                        {"post_pause_samples", Json::array()}});
  }
  // Nearest zone first: price falls into LONG zones from above, so the highest entry leads, and
  // the reverse holds for SHORT. The code below depends on this order, taking front() as the
  // nearest and back() as the deepest. Equal entries keep the answer's order.
  std::stable_sort(kept.begin(), kept.end(), [&](const Json& a, const Json& b) {
    return is_long ? a["entry_price"].get<double>() > b["entry_price"].get<double>()
                   : a["entry_price"].get<double>() < b["entry_price"].get<double>();
  });
  std::vector<Json> candidates;
  for (Json& candidate : kept) {
    if (candidates.empty()) {
      candidates.push_back(std::move(candidate));
      continue;
    }
    // Profiles other than scalp watch the nearest zone only.
    if (!scalp) break;
    const double confidence = candidate["confidence"].get<double>();
    // A deeper zone must earn its place with at least 65 confidence and 5 more than the nearest
    // one: after a nearest zone of 62 it needs 67, after 55 it needs 65. It must also lie the
    // minimum distance away from each zone already taken.
    if (confidence < std::max(65.0, candidates.front()["confidence"].get<double>() + 5.0)) continue;
    const double entry = candidate["entry_price"].get<double>();
    const bool apart = std::all_of(candidates.begin(), candidates.end(), [&](const Json& other) {
      return std::fabs(entry - other["entry_price"].get<double>()) >= minimum;
    });
    if (apart) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) throw PlanValidationError("AI未返回位于当前价格路径上的有效短线候选入场区");

  // The candidates share one stop, the farthest among them, so that a later fill in a deeper zone
  // isn't already beyond it. The nearest target is used only to place the cancel price; each
  // candidate keeps its own target.
  double stop = candidates.front()["stop_price"].get<double>();
  double nearest_target = candidates.front()["take_profit_price"].get<double>();
  for (const Json& candidate : candidates) {
    const double own = candidate["stop_price"].get<double>();
    const double target = candidate["take_profit_price"].get<double>();
    stop = is_long ? std::min(stop, own) : std::max(stop, own);
    nearest_target = is_long ? std::min(nearest_target, target) : std::max(nearest_target, target);
  }
  const Json& deepest = candidates.back();
  // The shared stop must clear the far edge of the deepest zone by this buffer. For a LONG entry
  // at 1999 with radius 0.35 and a buffer of 0.21, the stop may be no higher than 1998.44;
  // otherwise price could hit it while still being observed.
  const double structural = std::max(noise, 0.25 * minimum);
  const double deep_entry = deepest["entry_price"].get<double>();
  const double deep_radius = deepest["zone_radius"].get<double>();
  if (is_long ? !(stop <= deep_entry - deep_radius - structural) : !(stop >= deep_entry + deep_radius + structural)) {
    throw PlanValidationError("短线止损必须位于最深候选观察区和正常波动缓冲之外");
  }
  // Written only after the check has passed; from here each candidate carries the common stop and
  // its own no longer exists.
  for (Json& candidate : candidates) candidate["stop_price"] = stop;

  std::int64_t expiry = loose::integer_or(loose::member(answer, "confirmation_expires_seconds"), 0);
  // A missing or non-positive lifetime takes the profile default, anything else is pulled into the
  // profile's range: for scalp 20 becomes 60 and 900 becomes 300.
  if (expiry <= 0) expiry = policy.default_expiry;
  expiry = std::clamp<std::int64_t>(expiry, policy.shortest_expiry, policy.longest_expiry);

  const double target_distance = std::fabs(nearest_target - current_price);
  const double invalidation = 2.0 * minimum;
  // Favourable move after which waiting no longer makes sense. With noise 0.21, minimum 0.6, ATR
  // 1.0 and a target 10 away the terms are 0.63, 1.2, 0.25 and 2.2, so a LONG decided at 2000 is
  // cancelled at 2002.2.
  const double derived = std::max({3.0 * noise, invalidation, 0.25 * metrics.atr_m1, 0.22 * target_distance});
  const auto supplied = real(loose::member(answer, "cancel_if_price_reaches"));
  double escape = 0.0;
  if (is_long) {
    const double lower = current_price + invalidation;
    const double upper = nearest_target - noise;
    // The AI's own cancel price is used only between the minimum move and the target less noise.
    // In the example above that is beyond 2001.2 and up to 2009.79. Outside that band the derived
    // price is used, and the target side wins if the two bounds cross.
    if (supplied && *supplied > lower && *supplied <= upper) {
      escape = *supplied;
    } else {
      escape = std::min(std::max(current_price + derived, lower), upper);
    }
    if (!(escape > current_price)) throw PlanValidationError("短线候选计划的顺势走掉失效线无有效空间");
  } else {
    const double lower = nearest_target + noise;
    const double upper = current_price - invalidation;
    if (supplied && *supplied >= lower && *supplied < upper) {
      escape = *supplied;
    } else {
      escape = std::max(std::min(current_price - derived, upper), lower);
    }
    if (!(escape < current_price)) throw PlanValidationError("短线候选计划的顺势走掉失效线无有效空间");
  }

  // The watch carries all that later steps need. created_at also serves as its identity in
  // same_scalp_watch, and analysis keeps the full answer for the plan built on confirmation.
  // update_scalp_trigger_watch reads confirmation_policy back from here, so the longest dwell must
  // stay the last element of dwell_seconds_range.
  Json watch{{"side", side},
             {"profile_key", profile_key},
             {"entry_semantics", SCALP_ENTRY_SEMANTICS},
             {"created_at", now},
             {"expires_at", now + static_cast<double>(expiry)},
             {"decision_price", current_price},
             {"decision_confidence", std::clamp(real_or(loose::member(answer, "confidence"), 0.0), 0.0, 100.0)},
             {"analysis", answer},
             {"candidates", candidates},
             {"base_noise", noise},
             {"minimum_price_distance", minimum},
             {"invalidation_distance", invalidation},
             {"initial_spread", metrics.spread},
             {"atr_m1", metrics.atr_m1},
             {"tick_size", metrics.tick_size},
             {"cancel_if_price_reaches", escape},
             {"invalidation_reason", "价格未先到达候选反应区便已消耗约22%的目标路径，原入场优势失效"},
             {"confirmation_policy",
              Json{{"minimum_samples", policy.minimum_samples},
                   {"dwell_seconds_range", Json::array({6, policy.longest_dwell})},
                   {"sample_window_seconds", policy.sample_window},
                   {"range_basis", "max(1.35x实时噪声, min(1.5x候选半径, 0.12x M1 ATR))"},
                   {"reaction_rule",
                    "窄幅停顿只进入待确认状态；随后必须向计划方向离开停顿边界并短暂保持，静止吸收不能单独成交"}}}};
  return watch;
}

namespace {

// Returns a candidate to the sampling phase. The presence of pause_ready_at is what marks a
// pending pause, so the keys are erased, not set to null.
void clear_pause(Json& candidate) {
  for (const char* key : {"pause_ready_at", "pause_low", "pause_high", "release_buffer", "pause_observation"}) {
    candidate.erase(key);
  }
}

// Despite its name it returns the lowest price when `highest` is false. An empty list gives an
// infinity, so callers pass samples that have already been counted.
double max_price(const Json& samples, bool highest) {
  double out = highest ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  for (const Json& s : samples) {
    const double price = real_or(loose::member(s, "price"), 0.0);
    out = highest ? std::max(out, price) : std::min(out, price);
  }
  return out;
}

}  // namespace

// Feeds one quote into the watch and changes it in place. The result holds a confirmed candidate,
// an end reason, or neither, which means keep watching. Expiry and the cancel price are tested
// before zones, so a quote that ends the watch can't also confirm an entry.
ScalpWatchUpdate update_scalp_trigger_watch(Json& watch, double price, double spread, double atr_m1, double tick_size,
                                            std::optional<double> now_in) {
  const double now = wall_now(now_in);
  ScalpWatchUpdate out;
  if (!watch.is_object()) {
    out.end_reason = "invalid_confirmation_state";
    return out;
  }
  // A missing or unreadable expiry reads as 0 and therefore as expired, so a damaged watch ends
  // here instead of running on without a limit.
  if (now >= real_or(loose::member(watch, "expires_at"), 0.0)) {
    out.end_reason = "confirmation_expired";
    return out;
  }
  const std::string side = loose::upper_text(loose::member(watch, "side"));
  if ((side != "LONG" && side != "SHORT") || !(price > 0)) {
    out.end_reason = "invalid_confirmation_state";
    return out;
  }
  const bool is_long = side == "LONG";
  const double escape = real_or(loose::member(watch, "cancel_if_price_reaches"), 0.0);
  if (escape > 0 && (is_long ? price >= escape : price <= escape)) {
    out.end_reason = "price_moved_to_target_without_entry";
    return out;
  }
  // The larger of the live and the stored value is used, so a missing live reading of 0 can't
  // shrink the noise and loosen the tests.
  const double atr = std::max(atr_m1, real_or(loose::member(watch, "atr_m1"), 0.0));
  const double tick = std::max(tick_size, real_or(loose::member(watch, "tick_size"), 0.0));
  const double noise = std::max({8.0 * tick, 1.25 * spread, 0.035 * atr, 0.00001 * std::fabs(price)});
  const double initial_spread = real_or(loose::member(watch, "initial_spread"), 0.0);
  // During a spread spike the quote is ignored: nothing is sampled and no candidate is marked as
  // passed, but the watch lives on. With an initial spread of 0.2, ATR 1.0 and tick 0.01 the limit
  // is 0.5, so a spread of 0.6 is skipped.
  if (spread > 0 && spread > std::max({2.5 * initial_spread, 0.12 * atr, 20.0 * tick})) return out;

  const Json& policy = loose::member(watch, "confirmation_policy");
  const double sample_window = real_or(loose::member(policy, "sample_window_seconds"), 35.0);
  const Json& range = loose::member(policy, "dwell_seconds_range");
  const double longest_dwell = range.is_array() && !range.empty() ? real_or(range.back(), 30.0) : 30.0;
  std::int64_t minimum_samples = loose::integer_or(loose::member(policy, "minimum_samples"), 4);
  const bool scalp = loose::lower(loose::text(loose::member(watch, "profile_key"))) == "scalp";
  // The stored count may raise the number of samples but never lower it below 3 for scalp and 4
  // for the rest.
  minimum_samples = std::max<std::int64_t>(minimum_samples, scalp ? 3 : 4);

  Json& candidates = watch["candidates"];
  // A malformed list becomes an empty one; nothing is then waiting, and the watch ends at the
  // bottom of this function.
  if (!candidates.is_array()) candidates = Json::array();
  for (Json& candidate : candidates) {
    if (!candidate.is_object() || loose::text(loose::member(candidate, "status")) != "WAITING") continue;
    const double centre = real_or(loose::member(candidate, "entry_price"), 0.0);
    const double radius = std::max(real_or(loose::member(candidate, "zone_radius"), 0.0), noise);
    const double lower = centre - radius;
    const double upper = centre + radius;
    const double pass_buffer = std::max(noise, 0.35 * radius);
    // Price has run through the zone and out of its far side, so the reaction failed. With centre
    // 1999, radius 0.35 and noise 0.25 a LONG zone is given up below 1998.4. The test also applies
    // while a pause is pending, and the status is final, because only WAITING candidates are
    // processed.
    if (is_long ? price < lower - pass_buffer : price > upper + pass_buffer) {
      candidate["status"] = "PASSED_WITHOUT_CONFIRMATION";
      candidate["samples"] = Json::array();
      continue;
    }
    const double own_dwell = real_or(loose::member(candidate, "dwell_seconds"), 10.0);
    const bool pause_pending = candidate.contains("pause_ready_at");
    const bool inside = price >= lower && price <= upper;
    // Keys are added before any reference into the record is taken: an insert moves its members.
    if (!pause_pending && inside && !candidate.contains("touched_at")) candidate["touched_at"] = now;
    if (!candidate["samples"].is_array()) candidate["samples"] = Json::array();
    Json& samples = candidate["samples"];
    // First phase: collect prices inside the zone until they show a pause. Once pause_ready_at
    // exists this block is skipped and the release test further down takes over.
    if (!pause_pending) {
      if (inside) {
        samples.push_back(sample(now, price));
        // The window always exceeds the candidate's own dwell by at least 8 seconds. A scalp dwell
        // of 30 stretches it from 35 to 38, so samples old enough to prove the dwell aren't
        // trimmed away first.
        const double keep_from = now - std::max(sample_window, own_dwell + 8.0);
        Json kept_samples = Json::array();
        for (const Json& s : samples) {
          if (real_or(loose::member(s, "timestamp"), 0.0) >= keep_from) kept_samples.push_back(s);
        }
        // Limits how far the stored state can grow under fast quotes; the newest 400 samples stay.
        if (kept_samples.size() > 400) kept_samples.erase(kept_samples.begin(), kept_samples.end() - 400);
        samples = std::move(kept_samples);
      } else if (!samples.empty() && now - real_or(loose::member(samples.back(), "timestamp"), 0.0) > 8.0) {
        // A short step out of the zone is forgiven and the samples are kept, but after more than 8
        // seconds without an inside quote the observation starts afresh.
        samples = Json::array();
      }
      const double dwell = std::clamp(own_dwell, 6.0, longest_dwell);
      if (static_cast<std::int64_t>(samples.size()) < minimum_samples) continue;
      const double first_at = real_or(loose::member(samples.front(), "timestamp"), now);
      // The dwell runs from the oldest sample still kept, so both conditions must hold: enough
      // samples and enough time between the first one and now.
      if (now - first_at < dwell) continue;
      const double high = max_price(samples, true);
      const double low = max_price(samples, false);
      const double observed = high - low;
      // Widest range that still counts as a pause. With noise 0.25, radius 0.35 and ATR 1.0 the
      // first term is 0.3375 and the second 0.12, so 0.3375 applies; with ATR 4.0 the second
      // becomes 0.48 and takes over. A wider range isn't final: old samples leave the window and
      // the test is repeated.
      const double narrow =
          std::max(1.35 * noise, atr > 0 ? std::min(1.5 * radius, 0.12 * atr) : 1.5 * radius);
      if (observed > narrow) continue;
      // The pause is frozen here and the second phase begins with the next quote. These inserts
      // may move the record's members, so `samples` must not be used from here on; high and low
      // were read out before.
      candidate["pause_ready_at"] = now;
      candidate["pause_low"] = low;
      candidate["pause_high"] = high;
      candidate["release_buffer"] = std::max({2.0 * tick, 0.5 * spread, 0.35 * noise, 0.02 * atr});
      candidate["post_pause_samples"] = Json::array();
      candidate["pause_observation"] = Json{{"dwell_seconds", round_to(now - first_at, 2)},
                                            {"observed_range", observed},
                                            {"narrow_limit", narrow}};
      continue;  // a pause never confirms on the observation that detects it
    }

    // The buffer can only grow: the stored value is one of the terms, so a spread that narrows
    // later doesn't make the release easier. With tick 0.01, spread 0.2, noise 0.25 and ATR 1.0 it
    // is 0.1.
    const double release_buffer = std::max({real_or(loose::member(candidate, "release_buffer"), 0.0), 2.0 * tick,
                                            0.5 * spread, 0.35 * noise, 0.02 * atr});
    candidate["release_buffer"] = release_buffer;
    const double pause_low = real_or(loose::member(candidate, "pause_low"), 0.0);
    const double pause_high = real_or(loose::member(candidate, "pause_high"), 0.0);
    const double reset = std::max(noise, release_buffer);
    // Price broke the pause on the wrong side by more than noise. The pause is void, but the
    // candidate stays WAITING and may form a new one, as long as price hasn't passed the zone
    // altogether.
    if (is_long ? price < pause_low - reset : price > pause_high + reset) {
      clear_pause(candidate);
      candidate["samples"] = Json::array();
      candidate["post_pause_samples"] = Json::array();
      continue;
    }
    Json& post = candidate["post_pause_samples"];
    if (!post.is_array()) post = Json::array();
    post.push_back(sample(now, price));
    if (post.size() > 8) post.erase(post.begin(), post.end() - 8);
    // Price must leave the pause in the planned direction. For a LONG with a pause high of 1999.2
    // and a buffer of 0.1 the release level is 1999.3, and a single quote counts as strong from
    // 1999.375.
    const double release_level = is_long ? pause_high + release_buffer : pause_low - release_buffer;
    std::int64_t accepted = 0;
    for (const Json& s : post) {
      const double p = real_or(loose::member(s, "price"), 0.0);
      if (is_long ? p >= release_level : p <= release_level) ++accepted;
    }
    const bool strong = is_long ? price >= pause_high + 1.75 * release_buffer : price <= pause_low - 1.75 * release_buffer;
    std::vector<double> recent;
    for (std::size_t i = post.size() > 4 ? post.size() - 4 : 0; i < post.size(); ++i) {
      recent.push_back(real_or(loose::member(post[i], "price"), 0.0));
    }
    std::int64_t steps = 0;
    for (std::size_t i = 1; i < recent.size(); ++i) {
      if (is_long ? recent[i] > recent[i - 1] : recent[i] < recent[i - 1]) ++steps;
    }
    const double net = recent.size() < 2 ? 0.0 : is_long ? recent.back() - recent.front() : recent.front() - recent.back();
    // Two quotes beyond the release level, or one strong one, and in addition a rise in the
    // planned direction across the last four quotes. Because a step needs two quotes, the first
    // one after the pause can't confirm, however far it jumps.
    if (!((accepted >= 2 || strong) && steps >= 1 && net > 0)) continue;

    // Taken as a copy: the assignments below add keys to the candidate, which may move its members
    // and would leave a reference dangling.
    const Json observation = loose::member(candidate, "pause_observation");
    const double observed = real_or(loose::member(observation, "observed_range"), 0.0);
    const double turn = is_long ? price - pause_low : pause_high - price;
    // The confidence gain is 1 to 2 points, scaled by how far the turn exceeds the pause's own
    // range. With a pause from 1998.9 to 1999.2, a buffer of 0.1 and a price of 1999.4 the excess
    // is 0.5 - 0.3 = 0.2 against 0.3, so the boost is about 1.67. The tiny floor avoids dividing
    // by zero.
    const double ratio = std::min(1.0, std::max(0.0, turn - observed) / std::max(3.0 * release_buffer, 1e-12));
    const double boost = 1.0 + ratio;
    const double confidence = real_or(loose::member(candidate, "confidence"), 0.0);
    const double confirmed_confidence = std::min(100.0, confidence + boost);
    candidate["status"] = "CONFIRMED";
    candidate["confirmed_at"] = now;
    candidate["confirmation"] = Json{{"dwell_seconds", loose::member(observation, "dwell_seconds")},
                                     {"observed_range", observed},
                                     {"narrow_limit", loose::member(observation, "narrow_limit")},
                                     {"favorable_turn", turn},
                                     {"favorable_steps", steps},
                                     {"recent_net_turn", net},
                                     {"stable_absorption", false},
                                     {"pause_low", pause_low},
                                     {"pause_high", pause_high},
                                     {"release_level", release_level},
                                     {"release_buffer", release_buffer},
                                     {"accepted_release_samples", accepted},
                                     {"strong_release", strong},
                                     {"confirmed_price", price},
                                     {"confirmation_boost", round_to(boost, 2)},
                                     {"confirmed_confidence", round_to(confirmed_confidence, 2)},
                                     {"confirmation_style", "REACTION"}};
    // The first confirmation ends the pass. Candidates are ordered nearest first, so deeper ones
    // don't see this quote; they stay WAITING for a later call.
    out.confirmed = candidate;
    return out;
  }
  const bool waiting = std::any_of(candidates.begin(), candidates.end(), [](const Json& c) {
    return loose::text(loose::member(c, "status")) == "WAITING";
  });
  if (!waiting) out.end_reason = "all_candidates_passed_without_confirmation";
  return out;
}

// Checks a stored watch before it is used again; an empty text means it can be continued. The
// shape of all candidates is checked before the style of any, and a missing style counts as
// REACTION, as it does when a watch is built.
std::string scalp_trigger_watch_compatibility_reason(const Json& watch) {
  if (!watch.is_object()) return "候选区观察状态格式无效";
  if (loose::text(loose::member(watch, "entry_semantics")) != SCALP_ENTRY_SEMANTICS) {
    return "候选区观察计划来自旧版本，需要按最新报价重新分析";
  }
  const Json& candidates = loose::member(watch, "candidates");
  if (!candidates.is_array() || candidates.empty()) return "候选区观察计划缺少有效候选区";
  for (const Json& candidate : candidates) {
    if (!candidate.is_object()) return "候选区观察计划包含无效候选区";
  }
  for (const Json& candidate : candidates) {
    const std::string style = loose::text_or(loose::upper_text(loose::member(candidate, "confirmation_style")), "REACTION");
    if (style != "REACTION") return "候选区观察计划使用了已废弃的突破确认语义";
  }
  return {};
}

// Builds a market plan from a confirmed candidate. The entry is the live price, not the zone's
// centre, while stop and target stay as planned, so the plan's distances differ from those the AI
// gave. Any side other than LONG becomes PLAN_SHORT, so the watch must come from the builder,
// which allows no third value.
Json market_plan_from_candidate(const Json& watch, const Json& candidate, double live_price) {
  const std::string side = loose::upper_text(loose::member(watch, "side"));
  const Json& analysis = loose::member(watch, "analysis");
  std::int64_t holding = loose::integer_or(loose::member(analysis, "expected_holding_minutes"), 0);
  if (holding == 0) holding = 30;
  const Json& risk = loose::member(analysis, "recommended_risk_pct_total_balance");
  const Json& confirmation = loose::member(candidate, "confirmation");
  // Takes the first confidence that isn't null: the boosted one, then the candidate's, then the
  // answer's, then 0.
  Json confidence = loose::member(confirmation, "confirmed_confidence");
  if (confidence.is_null()) confidence = loose::member(candidate, "confidence");
  if (confidence.is_null()) confidence = loose::member(watch, "decision_confidence");
  if (confidence.is_null()) confidence = 0;
  Json plan{{"action", side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT"},
            {"side", side},
            {"entry_type", "MARKET"},
            {"entry_price", live_price},
            {"stop_price", loose::member(candidate, "stop_price")},
            {"take_profit_price", loose::member(candidate, "take_profit_price")},
            {"expires_minutes", 1},
            {"expected_holding_minutes", holding},
            {"recommended_risk_pct_total_balance", risk.is_null() ? Json(0) : risk},
            {"confidence", confidence},
            {"reason", "候选区" + loose::text(loose::member(candidate, "index")) + "完成停顿观察后向计划方向有效离开并保持：" +
                           loose::text(loose::member(candidate, "reason"))},
            {"trigger_confirmation", confirmation}};
  // The AI's quality judgements and evidence are carried over from the original answer, so that
  // checks made on this plan see the same fields as on a direct one. scalp_market_entry_guard, for
  // one, reads strategy_prototype, breakout_confirmation and countertrend_reversal.
  for (const char* key : {"evidence_quality", "directional_thesis_quality", "entry_location_quality",
                          "target_reachability", "stop_invalidation_quality", "regime_alignment", "countertrend_risk",
                          "latency_staleness", "thesis", "strategy_prototype", "breakout_confirmation",
                          "countertrend_reversal"}) {
    plan[key] = loose::member(analysis, key);
  }
  return plan;
}

std::string scalp_price_text(double value) { return price_text(value); }

// ---- Watch steps both trader engines take -------------------------------------------------------

ArmedScalpWatch arm_scalp_trigger_watch(const Json& answer, double current_price, const Json& market, double now,
                                        std::string_view profile_key, std::string_view profile_name) {
  // Builds the watch and everything that announces it. Errors from the builder pass through to the
  // caller, so an ArmedScalpWatch is returned only for a valid plan. The zones in the message come
  // from the watch, not the answer, and so show the adjusted radii and only the zones that were
  // kept.
  ArmedScalpWatch armed;
  armed.watch = build_scalp_trigger_watch(answer, current_price, market, now, profile_key);
  // Starts the count that record_scalp_layer_fill raises with each filled zone.
  armed.watch["filled_count"] = 0;
  const std::string zones = scalp_candidate_zone_text(armed.watch);
  const std::string cancel =
      scalp_price_text(loose::finite_or(loose::member(armed.watch, "cancel_if_price_reaches"), 0.0));
  const std::string name(profile_name);
  armed.message =
      loose::text(loose::member(armed.watch, "side")) == "LONG"
          ? name + "做多候选回踩区：" + zones + "；价格回落进入该区后，观察停顿与向上承接，确认后市价做多；价格先涨至" +
                cancel + "则本轮失效"
          : name + "做空候选反抽区：" + zones + "；价格反抽进入该区后，观察停顿与向下拒绝，确认后市价做空；价格先跌至" +
                cancel + "则本轮失效";
  armed.expires_at = loose::finite_or(loose::member(armed.watch, "expires_at"), 0.0);
  armed.log = Json{{"event", "scalp_confirmation_armed"}, {"watch", armed.watch}};
  return armed;
}

// Two watches are the same if their creation times agree, compared as text. The other fields can't
// be used for this, since status and samples change with the quotes.
bool same_scalp_watch(const Json& current, const Json& watch) {
  return current.is_object() &&
         loose::text(loose::member(current, "created_at")) == loose::text(loose::member(watch, "created_at"));
}

// These four end helpers return nothing while the watch may go on, otherwise the log event and the
// message for the user. This one catches stored watches that no longer fit the current rules.
std::optional<ScalpWatchEnd> scalp_watch_incompatible_end(const Json& watch) {
  const std::string reason = scalp_trigger_watch_compatibility_reason(watch);
  if (reason.empty()) return std::nullopt;
  return ScalpWatchEnd{Json{{"event", "scalp_confirmation_replaced"}, {"reason", reason}, {"watch", watch}},
                       reason + "，立即按最新行情重新分析"};
}

// The limit itself counts as expired, the same comparison as in the update, but the reason is
// logged under another name, confirmation_expired_without_entry.
std::optional<ScalpWatchEnd> scalp_watch_expired_end(const Json& watch, double now) {
  if (now < loose::finite_or(loose::member(watch, "expires_at"), 0.0)) return std::nullopt;
  return ScalpWatchEnd{
      Json{{"event", "scalp_confirmation_ended"}, {"reason", "confirmation_expired_without_entry"}, {"watch", watch}},
      "短线候选观察已到期，立即重新分析"};
}

// Only the run to the target gets its own message; the remaining end reasons, invalid state
// included, share the second text, and the log keeps the exact one.
std::optional<ScalpWatchEnd> scalp_watch_update_end(const Json& watch, const ScalpWatchUpdate& update) {
  if (update.end_reason.empty()) return std::nullopt;
  return ScalpWatchEnd{Json{{"event", "scalp_confirmation_ended"}, {"reason", update.end_reason}, {"watch", watch}},
                       update.end_reason == "price_moved_to_target_without_entry"
                           ? "价格未回踩便已向目标走掉，短线计划失效并立即重新分析，不追价"
                           : "短线候选区未形成有效停顿确认，立即重新分析，不追价"};
}

// Last look before a confirmed zone is traded: a good local confirmation still gives way if the
// same area has just produced a loss without favourable movement. `closed` is the list of finished
// trades. The neutral guard result has no "blocked" key and lets the entry proceed.
std::optional<ScalpWatchEnd> scalp_failed_location_end(const Json& closed, const Json& market, double price,
                                                       const Json& raw, const Json& candidate, double now) {
  const std::string side = loose::text(loose::member(raw, "side"));
  const Json guard = scalp_recent_failure_guard(closed, market, price, side, raw, now);
  if (!loose::truthy(loose::member(guard, "blocked"))) return std::nullopt;
  // The closing 30.0 goes with the 30 seconds named in the message; change them together.
  return ScalpWatchEnd{
      Json{{"event", "scalp_repeated_failed_location_blocked"}, {"candidate", candidate}, {"guard", guard}},
      "候选区虽完成局部确认，但与近期零有利波动亏损处于同一区域；30秒后按新位置重新分析，不机械反向", 30.0};
}

ScalpWatchEnd scalp_entry_rejected_end(const Json& candidate, const std::string& error) {
  return ScalpWatchEnd{Json{{"event", "scalp_confirmation_rejected"}, {"candidate", candidate}, {"error", error}},
                       "短线确认后价格/保护条件已变化，本次不追价：" + error + "；立即重新分析"};
}

// Records the entry with both the price at decision time and the price requested, so the two can
// be compared. A plan without stop or target is stored with 0 in that field.
TradeDecision scalp_entry_decision(const Json& watch, const Json& analysis, const TradePlan& plan,
                                   double decision_price, double requested_entry) {
  TradeDecision decision;
  decision.profile = loose::text_or(loose::member(watch, "profile_key"), "scalp");
  decision.ai1 = analysis;
  // In the scalp profile one answer covers forecast and decision, so there is no second one to
  // store; other profiles have the same analysis entered in both places.
  decision.ai2 = decision.profile == "scalp" ? Json(nullptr) : analysis;
  decision.decision_price = decision_price;
  decision.planned_side = plan.side;
  decision.entry_type = "MARKET";
  decision.requested_entry = requested_entry;
  decision.stop_loss = decimal::to_double(plan.stop_price.value_or(Decimal(0)));
  decision.take_profit = decimal::to_double(plan.take_profit_price.value_or(Decimal(0)));
  return decision;
}

// Marks one zone as filled and tells whether the watch should continue for another. That takes
// both a zone still WAITING and a count below the maximum: with a maximum of 2, the first fill may
// go on and the second never does. It also writes the plan's prices into `raw` and marks that the
// decision came from local confirmation.
ScalpLayerFill record_scalp_layer_fill(Json& watch, Json& candidate, Json& raw, const TradePlan& plan, int maximum) {
  candidate["status"] = "FILLED";
  ScalpLayerFill fill;
  fill.filled = loose::integer_or(loose::member(watch, "filled_count"), 0) + 1;
  watch["filled_count"] = fill.filled;
  bool waiting = false;
  for (const Json& item : loose::member(watch, "candidates")) {
    waiting = waiting || loose::text(loose::member(item, "status")) == "WAITING";
  }
  fill.more = waiting && fill.filled < maximum;
  write_plan_prices(raw, plan);
  raw["_decision_role"] = "SCALP_LOCAL_CONFIRMATION";
  return fill;
}

}  // namespace brightloom::pure_ai
