/*
 * Turns one market feature summary into a regime verdict with scores, blockers, evidence and a
 * martingale guard. The public overloads differ in how they obtain the summary and its outlook;
 * they all end in `classify_summary`, with the classification time fixed once per call. There the
 * trend and range scores are adjusted first, then blockers or score thresholds choose a regime,
 * and the minimum hold may put the previous one back. The range-edge context is worked out
 * separately from the same summary. The route comes last because its builder reads the finished
 * classification. No state is kept here: the regime in force arrives through the options.
 */
#include "brightloom/hybrid/hybrid_classifier.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/hybrid/hybrid_member_loan.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/market/market_features.h"
#include "brightloom/market/regime_outlook.h"

namespace brightloom {
namespace {

using namespace hybrid_fields;

// A bar array under any of these keys marks a snapshot as raw, even when it also has a
// `timeframes` record.
constexpr std::array<std::string_view, 6> kBarKeys = {"m1", "m5", "m15", "h1", "h4", "d1"};

bool is_feature_snapshot(const Json& snapshot) {
  if (!loose::member(snapshot, "timeframes").is_object()) return false;
  return std::none_of(kBarKeys.begin(), kBarKeys.end(),
                      [&](std::string_view key) { return loose::member(snapshot, key).is_array(); });
}

// Evidence texts in order of arrival without duplicates. The order matters because the output is
// cut to the first entries, so a text added late is the first to be dropped.
class Evidence {
 public:
  void add(std::string text) {
    if (std::find(items_.begin(), items_.end(), text) == items_.end()) items_.push_back(std::move(text));
  }
  // The limit counts entries of the source list, not texts actually added: a duplicate among the
  // first `count` uses up its place.
  void add_first(const Json& list, std::size_t count) {
    if (!list.is_array()) return;
    for (std::size_t i = 0; i < std::min(count, list.size()); ++i) add(loose::text(list[i]));
  }
  Json first(std::size_t count) const {
    Json out = Json::array();
    for (std::size_t i = 0; i < std::min(count, items_.size()); ++i) out.push_back(items_[i]);
    return out;
  }

 private:
  std::vector<std::string> items_;
};

// The direction of the last three closed-or-forming bodies: all up "LONG", all down "SHORT".
std::string_view close_direction(const Json& bars) {
  // Pointers into `bars`, valid only while the caller's JSON lives. Entries that are not objects
  // are dropped before the last three are chosen, so they do not take a bar's place.
  std::vector<const Json*> rows;
  if (bars.is_array()) {
    for (const Json& row : bars) {
      if (row.is_object()) rows.push_back(&row);
    }
  }
  const std::size_t from = rows.size() > 3 ? rows.size() - 3 : 0;
  std::vector<double> bodies;
  for (std::size_t i = from; i < rows.size(); ++i) {
    auto read = [&](std::string_view key) -> std::optional<double> {
      const Json& value = loose::member(*rows[i], key);
      // An absent price reads as 0, while a present but unreadable one drops the whole bar from
      // the vote.
      if (value.is_null()) return 0.0;
      const std::optional<double> number = loose::number(value);
      if (!number || !std::isfinite(*number)) return std::nullopt;
      return number;
    };
    const std::optional<double> close = read("close");
    const std::optional<double> open = read("open");
    if (!close || !open) continue;
    bodies.push_back(*close - *open);
  }
  // Two usable bodies are enough, so a caller that needs three bars has to check the count itself.
  // A flat body breaks unanimity: bodies of 0.4, 0.1 and 0.0 give no direction.
  if (bodies.size() < 2) return kNone;
  if (std::all_of(bodies.begin(), bodies.end(), [](double b) { return b > 0.0; })) return kLong;
  if (std::all_of(bodies.begin(), bodies.end(), [](double b) { return b < 0.0; })) return kShort;
  return kNone;
}

// A member that is absent (or null) reads as 0; one that is present and unreadable gives nullopt.
std::optional<double> strict_number(const Json& parent, std::string_view key) {
  const Json& value = loose::member(parent, key);
  if (value.is_null()) return 0.0;
  const std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The shared answer of every early exit in `range_edge_breakout`. It carries the same keys as the
// full answer except `distance_atr`, which exists only at an edge, so readers need no separate
// case for the others.
RangeEdgeBreakout no_edge() {
  return Json{{"eligible", false},
              {"at_edge", false},
              {"direction", kNone},
              {"delta_confirmed", false},
              {"level", 0.0},
              {"delta_ratio", 0.0},
              {"price_structure_confirmed", false},
              {"prebreak_ready", false},
              {"price_impulse", false},
              {"direction_source", kNone},
              {"reason", "缺少可验证的震荡边缘或Delta证据"}};
}

}  // namespace

HybridFixedClock::HybridFixedClock(double seconds) : wall_(from_epoch_seconds(seconds)) {}

Clock::SteadyTime HybridFixedClock::monotonic() const { return std::chrono::steady_clock::now(); }

std::string hybrid_utc_iso_text(double seconds) {
  // Within what a clock time point can hold (about the years 1678 to 2261).
  seconds = std::clamp(seconds, -9.0e9, 9.0e9);
  // At the clamp limit the product is 9e15, which fits a `long long` and stays below 2^53, so a
  // double still holds whole microseconds there.
  const long long micros = std::llround(seconds * 1e6);
  long long whole = micros / 1000000;
  long long fraction = micros % 1000000;
  // Integer division truncates toward zero, so times before 1970 need a borrow. For -0.25 s the
  // parts are 0 and -250000, which become -1 and 750000, the last quarter of the second before the
  // epoch.
  if (fraction < 0) {
    fraction += 1000000;
    whole -= 1;
  }
  std::string text = utc_iso_text(from_epoch_seconds(static_cast<double>(whole)));
  // The fraction goes in front of the six-character "+00:00" suffix. The size test keeps the
  // unsigned subtraction from wrapping on a shorter text.
  if (fraction != 0 && text.size() > 6) text.insert(text.size() - 6, fmt::format(".{:06d}", fraction));
  return text;
}

// Finds the closest structure level, then weighs Delta, price structure and an approach before the
// break as separate evidence. Delta or price structure makes the edge eligible; the approach alone
// only sets `prebreak_ready` and a direction.
RangeEdgeBreakout range_edge_breakout(const Json& summary) {
  const Json& m1 = frame_of(summary, "m1");
  const Json& m5 = frame_of(summary, "m5");
  // Without M5 both references name the same M1 frame, so the later M1-against-edge comparisons
  // test one frame with itself.
  const Json& edge = frame_present(m5) ? m5 : m1;
  const Json& shock = record_of(summary, "micro_shock");

  // R1: price and ATR of the edge frame.
  const std::optional<double> bid_read = strict_number(summary, "bid");
  const std::optional<double> ask_read = strict_number(summary, "ask");
  if (!bid_read || !ask_read) return no_edge();
  const double bid = *bid_read;
  const double ask = *ask_read;
  std::optional<double> price;
  // A missing or crossed quote does not end the test: the edge frame's own price stands in. A
  // positive bid with `ask >= bid` also ensures a positive ask.
  if (bid > 0.0 && ask >= bid) {
    price = (bid + ask) / 2.0;
  } else {
    price = strict_number(edge, "current_price_source_only");
  }
  const std::optional<double> atr = strict_number(edge, "atr14");
  // A positive ATR is required here because every later distance limit scales with it and
  // `distance_atr` divides by it.
  if (!price || !atr || *price <= 0.0 || *atr <= 0.0) return no_edge();

  // R2: the nearest of the first resistance and the first support; the upper one on a tie.
  auto first_level = [&](std::string_view key) -> std::optional<double> {
    // Only the first entry is read; an unusable first entry means no level on that side, and later
    // entries are not tried.
    const Json& list = list_of(edge, key);
    if (list.empty() || !list[0].is_object()) return std::nullopt;
    const std::optional<double> level = loose::number(loose::member(list[0], "price"));
    if (!level || !std::isfinite(*level) || *level <= 0.0) return std::nullopt;
    return level;
  };
  const std::optional<double> upper_level = first_level("nearest_resistance");
  const std::optional<double> lower_level = first_level("nearest_support");
  if (!upper_level && !lower_level) return no_edge();
  bool upper = upper_level.has_value();
  // With price 2000, resistance 2002 and support 1999, the distances are 2 and 1, so the support
  // is the edge and the expected break is down.
  if (upper_level && lower_level) upper = std::fabs(*upper_level - *price) <= std::fabs(*lower_level - *price);
  const double level = upper ? *upper_level : *lower_level;

  // R3
  const double distance = std::fabs(level - *price);
  const std::optional<double> delta_ratio = strict_number(edge, "latest_delta_ratio");
  const std::optional<double> delta_sum = strict_number(edge, "delta_sum_5_bars");
  const std::optional<double> volume_ratio = strict_number(edge, "latest_volume_vs_median");
  // Unreadable order-flow fields end the test, whereas absent ones read as 0 and merely leave
  // Delta unconfirmed, so price evidence can still count.
  if (!delta_ratio || !delta_sum || !volume_ratio) return no_edge();
  // With an ATR of 4 the level must lie within 3.0 of the price, the limit included.
  if (distance > 0.75 * *atr) return no_edge();

  // R4, R5
  std::string_view delta_direction = kNone;
  // The latest ratio and the five-bar sum must both push outward through the edge: up at
  // resistance, down at support. Flow back into the range leaves the direction empty.
  if (upper && *delta_ratio > 0.0 && *delta_sum > 0.0) delta_direction = kLong;
  if (!upper && *delta_ratio < 0.0 && *delta_sum < 0.0) delta_direction = kShort;
  const Json& delta_available_value = loose::member(edge, "delta_available");
  // A missing flag counts as available; only a present value that reads as false switches Delta
  // off.
  const bool delta_available = delta_available_value.is_null() || loose::truthy(delta_available_value);
  const bool delta_confirmed = delta_direction != kNone && std::fabs(*delta_ratio) >= 0.35 && *volume_ratio >= 1.4 &&
                               delta_available;

  // R6: price evidence.
  const Json& m1_bars = list_of(m1, "recent_bars");
  const Json& edge_bars = list_of(edge, "recent_bars");
  const std::string_view m1_direction = close_direction(m1_bars);
  const std::string_view edge_direction = close_direction(edge_bars);
  const double m1_efficiency = frame_efficiency(m1);
  const double edge_efficiency = frame_efficiency(edge);
  const double impulse = number_of(shock, "displacement_atr_ratio");
  const std::string_view expected = upper ? kLong : kShort;
  // The whole quote must still be inside the level: a resistance above the ask, a support below
  // the bid.
  const bool unbroken = upper ? level > ask : level < bid;
  // M1 must point outward; the edge frame may be undecided but not opposed.
  const bool aligned = m1_direction == expected && (edge_direction == expected || edge_direction == kNone);
  // Unavailable Delta cannot veto the approach, and a five-bar sum of exactly 0 does not count as
  // against it.
  const bool delta_not_against = !delta_available || (upper ? *delta_sum >= 0.0 : *delta_sum <= 0.0);
  // The bar counts are checked because `close_direction` already answers on two bodies. The
  // distance limit is tighter than the edge's own: with an ATR of 4 it is 2.4 instead of 3.0.
  const bool prebreak_ready = unbroken && aligned && m1_bars.size() >= 3 && edge_bars.size() >= 3 &&
                              m1_efficiency >= 0.55 && (edge_efficiency >= 0.4 || edge_direction == kNone) &&
                              distance <= 0.6 * *atr && !flag_of(shock, "reversal_risk") && delta_not_against;
  // Stricter efficiencies than the approach test, plus either a strong shock or a price very near
  // the level, within 1.2 for an ATR of 4. It does not require the level to be unbroken.
  const bool structure_confirmed = aligned && m1_efficiency >= 0.72 && edge_efficiency >= 0.58 &&
                                   (impulse >= 1.5 || distance <= 0.3 * *atr);
  // Reported for readers of the result; it takes no part in the direction or eligibility below.
  const bool price_impulse = impulse >= 1.5 && m1_efficiency >= 0.72;

  // R7
  std::string_view direction = kNone;
  // A confirmed Delta direction equals `expected`, since both follow from the chosen side, so this
  // order cannot produce conflicting directions.
  if (delta_confirmed) {
    direction = delta_direction;
  } else if (structure_confirmed || prebreak_ready) {
    direction = expected;
  }
  std::string_view source = "NONE";
  if (delta_confirmed && structure_confirmed) source = "DELTA_AND_PRICE";
  else if (delta_confirmed) source = "DELTA";
  else if (structure_confirmed) source = "PRICE_STRUCTURE";
  else if (prebreak_ready) source = "PREBREAK_PRICE_STRUCTURE";

  // R8
  bool eligible = false;
  std::string_view reason = "已到震荡边缘，但Delta方向或成交量未达到突破确认条件";
  if (delta_confirmed) {
    eligible = true;
    reason = "震荡边缘出现同向放量Delta，等待AI确认结构突破";
  } else if (structure_confirmed) {
    eligible = true;
    reason = "Delta不可用或不足，但M1/M5连续收盘与方向效率支持价格结构突破观察";
  } else if (prebreak_ready) {
    // `eligible` stays false here: an approach is an early signal and not a confirmed breakout.
    reason = "M1/M5同向逼近未突破的结构位，可评估短效期条件STOP；尚非突破确认";
  }
  // Rounding applies to the output only; the tests above used the full values.
  return Json{{"eligible", eligible},
              {"at_edge", true},
              {"direction", direction},
              {"delta_confirmed", delta_confirmed},
              {"level", rounded(level, 8)},
              {"delta_ratio", rounded(*delta_ratio, 6)},
              {"price_structure_confirmed", structure_confirmed},
              {"prebreak_ready", prebreak_ready},
              {"price_impulse", price_impulse},
              {"direction_source", source},
              {"reason", reason},
              {"distance_atr", rounded(distance / *atr, 4)}};
}

namespace {

// Scores are computed and reported even when a blocker decides the regime. `now` serves the
// minimum hold and the time stamp; it does not influence the scores.
HybridRegimeClassification classify_summary(const Json& summary, double now, const HybridClassifyOptions& options) {
  const Json& timeframes = record_of(summary, "timeframes");
  const Json& outlook = record_of(summary, "forward_market_outlook");
  const Json& shock = record_of(summary, "micro_shock");
  const Json& pressure = record_of(summary, "short_term_pressure");
  const Json& m1 = record_of(timeframes, "m1");
  const Json& m5 = record_of(timeframes, "m5");
  const Json& m15 = record_of(timeframes, "m15");
  Evidence evidence;

  // Base scores and the outlook's evidence.
  double trend = clamp_percent(number_of(outlook, "one_way_risk_strength"));
  double range = clamp_percent(number_of(outlook, "range_case_strength"));
  evidence.add_first(loose::member(outlook, "one_way_evidence"), 4);
  evidence.add_first(loose::member(outlook, "range_evidence"), 4);
  // A shock on M1 leaves the trend and range scores unchanged. It can alter the candidate regime
  // further down and supplies the guard's reason.
  const bool rapid_move = flag_of(shock, "rapid_directional_move");
  if (rapid_move) {
    const std::string reason = loose::text(loose::member(shock, "reason"));
    evidence.add(reason.empty() ? "M1快速单边冲击" : reason);
    if (flag_of(shock, "reversal_risk")) evidence.add("快速位移后存在超跌/超涨反转风险");
  }
  evidence.add_first(loose::member(pressure, "evidence"), 3);

  // Higher-timeframe alignment.
  int available = 0;
  std::vector<double> efficiencies;
  for (std::string_view name : {"m5", "m15", "h1"}) {
    const Json& frame = record_of(timeframes, name);
    if (!frame_present(frame)) continue;
    ++available;
    const double efficiency = frame_efficiency(frame, /*prefer_regime=*/true);
    // A present frame without a positive efficiency still counts toward `available`, and so toward
    // confidence and data quality, but it does not vote on alignment.
    if (efficiency > 0.0) efficiencies.push_back(efficiency);
  }
  if (!efficiencies.empty()) {
    const auto aligned = std::count_if(efficiencies.begin(), efficiencies.end(), [](double e) { return e >= 0.55; });
    const double share = static_cast<double>(aligned) / static_cast<double>(efficiencies.size());
    // The share moves the trend score by at most 7 points either way: all frames aligned gives +7,
    // half gives 0, none gives -7, and two of three about +2.3.
    trend = clamp_percent(trend + (share - 0.5) * 14.0);
    if (share >= 0.67) evidence.add("高周期方向效率多数同步");
  }
  if (available == 0) evidence.add("高周期数据尚未完整");

  // M1 Delta against range expansion.
  const double delta_ratio = std::fabs(number_of(m1, "latest_delta_ratio"));
  const double volume_ratio = number_of(m1, "latest_volume_vs_median");
  const double expansion = number_of(record_of(record_of(summary, "martingale_micro_regime"), "regime_30m"),
                                     "recent_range_expansion_ratio", 1.0);
  // With Delta 0.4 and volume 1.5, an expansion of 1.3 adds 8 to trend, 1.1 adds 4 to range, and
  // 1.2 falls between the limits and changes nothing. A missing expansion reads as 1.0, which is
  // the unexpanded case.
  if (delta_ratio >= 0.35 && volume_ratio >= 1.4 && expansion >= 1.25) {
    trend = clamp_percent(trend + 8.0);
    evidence.add("放量Delta与真实波幅扩张同向");
  } else if (delta_ratio >= 0.35 && expansion <= 1.15) {
    range = clamp_percent(range + 4.0);
    evidence.add("Delta放大但波幅未扩张，暂作吸收证据");
  }

  // One-way risk.
  const double pressure_score = clamp_percent(number_of(pressure, "score"));
  // The outlook's strength is listed again because alignment may have lowered `trend` below it:
  // from a base of 60 with no aligned frame, trend drops to 53 while the risk stays at 60.
  double one_way_risk =
      clamp_percent(std::max({trend, pressure_score, number_of(outlook, "one_way_risk_strength")}));
  const std::string delta_direction = upper_of(pressure, "delta_direction", "");
  // Sustained pressure needs the Delta flag, a named side and at least one sign that price follows
  // it. The result raises the risk score and also blocks new martingale in the guard.
  const bool sustained = flag_of(pressure, "delta_pressure") && is_side(delta_direction) &&
                         (number_of(m1, "directional_efficiency") >= 0.55 ||
                          number_of(m5, "directional_efficiency") >= 0.6 || pressure_score >= 52.0);
  if (sustained) {
    one_way_risk = clamp_percent(one_way_risk + 10.0);
    evidence.add("Delta持续同向且价格路径未回到可交易震荡，暂停新增逆势马丁");
  }
  // M5 and M15 must both confirm; this is used only to judge whether a rapid M1 move has
  // higher-timeframe backing.
  const bool follow_through =
      number_of(m5, "directional_efficiency") >= 0.58 && number_of(m15, "directional_efficiency") >= 0.52;

  // Hard data blockers; quote and bar ages default to -1, which never blocks.
  const double bid = number_of(summary, "bid");
  const double ask = number_of(summary, "ask");
  std::vector<std::string> blockers;
  // Absent quotes read as 0 and block here. The age and skew limits below are strict, so a quote
  // exactly 10 s old still passes.
  if (bid <= 0.0 || ask <= 0.0 || ask < bid) blockers.emplace_back("实时报价无效");
  if (number_of(summary, "quote_age_seconds", -1.0) > 10.0) blockers.emplace_back("实时报价过期");
  if (number_of(summary, "latest_bar_age_seconds", -1.0) > 240.0) blockers.emplace_back("最新K线过期");
  if (std::fabs(number_of(summary, "bar_clock_skew_seconds")) > 120.0) blockers.emplace_back("K线时钟偏移异常");

  // The spread is an execution cost, never a market state.
  const double spread = std::max(0.0, ask - bid);
  const double m1_atr = number_of(m1, "atr14");
  // An ATR of 0 gives a ratio of 0 and so no warning, instead of a division by zero. A spread of
  // 0.3 on an ATR of 0.4 is 0.75 and just warns.
  const double spread_ratio = spread > 0.0 && m1_atr > 0.0 ? spread / m1_atr : 0.0;
  const bool spread_warning = spread_ratio >= 0.75;
  if (spread_warning) {
    evidence.add(fmt::format("当前点差约为M1 ATR的{:.2f}倍，将作为执行成本而非行情状态", spread_ratio));
  }

  // Candidate regime.
  std::string regime;
  double confidence = 0.0;
  std::string reason;
  if (!blockers.empty()) {
    regime = "EXTREME_RISK";
    confidence = 100.0;
    for (std::size_t i = 0; i < blockers.size(); ++i) reason += (i ? "；" : "") + blockers[i];
  } else {
    const double separation = trend - range;
    // Trend 70 and range 50 with three frames present give a separation of 20 and a confidence of
    // 55 + 16 + 9 = 80.
    if (trend >= 62.0 && separation >= 12.0) {
      regime = "TREND";
      confidence = clamp_percent(55.0 + 0.8 * separation + 3.0 * available);
      reason = "多周期方向效率和波幅扩张支持趋势状态";
    } else if (range >= 58.0 && separation <= -10.0 && trend < 66.0) {
      // The separation is negative here, so subtracting it raises confidence: trend 44 and range
      // 64 with two frames give 55 + 12 + 6 = 73. The cap on trend sends two high scores, such as
      // 68 and 80, to TRANSITION.
      regime = "RANGE";
      confidence = clamp_percent(55.0 - 0.6 * separation + 3.0 * available);
      reason = "方向效率低、K线重叠和交替收盘支持震荡状态";
    } else {
      regime = "TRANSITION";
      confidence = clamp_percent(45.0 + 0.35 * std::fabs(separation));
      reason = "趋势与震荡证据尚未形成足够分离";
    }
    // This runs before the minimum hold, so a RANGE produced here is still held back when a recent
    // TREND is in force.
    if (rapid_move && !follow_through) {
      if (regime == "TRANSITION") {
        regime = "RANGE";
        confidence = std::min(confidence, 55.0);
        reason = "M1快速单边尚未获高周期确认，保留震荡候选并降低受冲击方向风险";
      } else {
        reason += "；M1快速单边仅作为马丁降权信号，仍需执行层复核";
      }
    }
  }

  // Minimum regime hold: a direct RANGE/TREND switch waits; TRANSITION and EXTREME_RISK never do.
  bool state_held = false;
  if (options.previous.is_object() && !options.previous.empty() && (regime == "RANGE" || regime == "TREND")) {
    const std::string previous = normalize_hybrid_regime(loose::member(options.previous, "regime"));
    const double since = number_of(options.previous, "regime_since");
    // A hold that is not finite counts as 0, which switches the hold off.
    const double hold = std::isfinite(options.minimum_hold_seconds) ? std::max(0.0, options.minimum_hold_seconds) : 0.0;
    const bool contrary = (regime == "RANGE" && previous == "TREND") || (regime == "TREND" && previous == "RANGE");
    // With a TREND since 1000, a hold of 900 and `now` at 1600, only 600 s have passed and TREND
    // stays; from 1900 on the switch is free. A missing or zero `regime_since` gives no hold.
    if (contrary && since > 0.0 && now - since < hold) {
      // Only the regime is put back. Confidence and scores still describe the new evidence, so
      // they need not fit the held regime.
      regime = previous;
      state_held = true;
      reason = "当前证据准备切换，但仍在最短状态保持期内：" + reason;
    }
  }

  // Probabilities.
  const double transition = std::max(1.0, 100.0 - std::fabs(trend - range));
  const double parts[3] = {std::max(0.0, trend), std::max(0.0, range), std::max(0.0, transition)};
  const double total = parts[0] + parts[1] + parts[2];
  Json probabilities = Json::object();
  // The shares come from the scores alone, so a held or blocked regime need not be the most
  // probable one. Each is rounded separately, and their sum can miss 100 slightly.
  probabilities["TREND"] = rounded(parts[0] / total * 100.0, 2);
  probabilities["RANGE"] = rounded(parts[1] / total * 100.0, 2);
  probabilities["TRANSITION"] = rounded(parts[2] / total * 100.0, 2);

  Json guard = Json::object();
  // Only sustained pressure blocks new martingale outright; a rapid move alone can name a
  // restricted side and a reason without setting this.
  guard["blocks_new_martingale"] = sustained;
  const Json& restricted = loose::member(shock, "martingale_restricted_side");
  guard["restricted_side"] = restricted.is_null() ? std::string(kNone) : loose::text(restricted);
  if (sustained) {
    guard["reason"] = "持续同向Delta与价格路径确认单边压力，等待突破/回撤重新确认";
  } else if (rapid_move) {
    guard["reason"] = loose::text(loose::member(shock, "reason"));
  } else {
    guard["reason"] = "";
  }

  Json spread_context = Json::object();
  spread_context["spread"] = rounded(spread, 8);
  spread_context["m1_atr"] = rounded(m1_atr, 8);
  spread_context["spread_to_m1_atr"] = rounded(spread_ratio, 4);
  spread_context["warning"] = spread_warning;
  spread_context["policy"] = "cost_only_until_execution_net_reward_fails";

  std::string quality = "OK";
  if (!blockers.empty()) quality = "BLOCKED";
  else if (available < 2) quality = "PARTIAL";

  HybridRegimeClassification out = Json::object();
  // Its eighteen keys, strategy_route included (a growing object copies its members).
  loose::reserve_members(out, 18);
  out["regime"] = regime;
  out["confidence"] = rounded(confidence, 2);
  out["probabilities"] = std::move(probabilities);
  out["trend_score"] = rounded(trend, 2);
  out["range_score"] = rounded(range, 2);
  out["one_way_risk"] = rounded(one_way_risk, 2);
  out["micro_shock"] = shock;
  out["short_term_pressure"] = pressure;
  out["martingale_guard"] = std::move(guard);
  out["range_edge_breakout"] = range_edge_breakout(summary);
  out["data_quality"] = quality;
  out["hard_data_blockers"] = blockers;
  out["spread_context"] = std::move(spread_context);
  out["state_held"] = state_held;
  out["evidence"] = evidence.first(8);
  out["reason"] = reason;
  out["as_of_utc"] = hybrid_utc_iso_text(now);
  if (options.route) {
    // The builder receives `out`, so this has to follow the assignment of the other keys it may
    // read.
    Json route = build_hybrid_strategy_route(summary, out, Json(5));
    out["strategy_route"] = std::move(route);
  }
  return out;
}

// Callers take the time once and reuse it for the summary, the outlook and the verdict, so all
// parts of one classification refer to the same instant.
double classification_time(const HybridClassifyOptions& options) {
  if (options.now && std::isfinite(*options.now)) return *options.now;
  return epoch_seconds((options.clock ? *options.clock : system_clock()).now());
}

}  // namespace

HybridRegimeClassification classify_hybrid_regime(const Json& snapshot_value, const HybridClassifyOptions& options) {
  const Json& snapshot = as_record(snapshot_value);
  const double now = classification_time(options);
  // An already built summary is used as it stands, its outlook included, even if it was built at
  // another time.
  if (is_feature_snapshot(snapshot)) return classify_summary(snapshot, now, options);
  Json summary;
  try {
    summary = summarize_market(snapshot, HybridFixedClock(now));
  } catch (const Error&) {
    // The raw record still holds the quote and age fields, so the hard blockers keep working when
    // no features could be built. Exceptions of other types pass through.
    summary = snapshot;
  } catch (const Json::exception&) {
    summary = snapshot;
  }
  return classify_summary(summary, now, options);
}

HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot, Json summary,
                                                  const HybridClassifyOptions& options) {
  // `summary` is a by-value parameter, so replacing its outlook leaves an lvalue passed by the
  // caller unchanged.
  const double now = classification_time(options);
  summary["regime_outlook"] = assess_regime_outlook(snapshot, HybridFixedClock(now)).to_json();
  return classify_summary(summary, now, options);
}

HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot, Json& summary,
                                                  double summary_time, const HybridClassifyOptions& options) {
  const double now = classification_time(options);
  // Exact equality is required for reuse: the slightest difference in time has the outlook
  // assessed again.
  if (now == summary_time) return classify_summary(summary, now, options);
  // The loan puts the original member back when it leaves scope, after the result is built or
  // while an exception unwinds. Until then the caller's `summary` really is altered, so no other
  // thread may read it during this call.
  detail::MemberLoan outlook(summary);
  outlook.put("regime_outlook", assess_regime_outlook(snapshot, HybridFixedClock(now)).to_json());
  return classify_summary(summary, now, options);
}

// Builds the summary itself at the classification time; if that fails, the verdict rests on the
// snapshot's own fields, with the same `now` in both cases.
HybridRegimeClassification classify_hybrid_regime(const BrokerMarketSnapshot& snapshot,
                                                  const HybridClassifyOptions& options) {
  const double now = classification_time(options);
  Json summary;
  try {
    summary = summarize_market(snapshot, HybridFixedClock(now));
  } catch (const Error&) {
    // Without a feature build only the quote and age fields are left to judge.
    summary = snapshot.fields();
  } catch (const Json::exception&) {
    summary = snapshot.fields();
  }
  return classify_summary(summary, now, options);
}

}  // namespace brightloom
