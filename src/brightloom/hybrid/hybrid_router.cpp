/*
 * Turns a market summary, a classifier result, a configured level limit and an optional AI1 record
 * into one route record: which strategies are allowed, which is preferred, how many levels each
 * side may hold, and why. Control runs once from top to bottom. The inputs give a working
 * direction and pressure flags, these feed the scores and risks, and the scores decide level
 * limits, the allowed list, the preference and the state. Later steps reuse earlier values, so
 * moving a step or changing a threshold affects all that follows it. The code here keeps nothing
 * between calls; holding a state over time is left to the stabiliser.
 */
#include "brightloom/hybrid/hybrid_router.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom {
namespace {

using namespace hybrid_fields;

// A missing, unreadable or non-finite setting gives 5. Otherwise the fraction is dropped and the
// result held to 1 to 100: 7.9 gives 7, 0 gives 1, 250 gives 100. Clamping before the cast
// matters, since casting a double that does not fit the integer is undefined.
std::int64_t configured_maximum(const Json& value) {
  const std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number)) return 5;
  return static_cast<std::int64_t>(std::clamp(std::trunc(*number), 1.0, 100.0));
}

// The net move of a frame's recent bars (last close minus first open), from three rows on.
std::string_view path_direction(const Json& frame) {
  // Entries that are not objects are skipped and do not count towards the three rows needed.
  std::vector<const Json*> rows;
  for (const Json& row : list_of(frame, "recent_bars")) {
    if (row.is_object()) rows.push_back(&row);
  }
  // An empty view stands for "no direction" here and also covers an unreadable price or a net move
  // of zero. The route record later writes it as kNone.
  if (rows.size() < 3) return {};
  const std::optional<double> close = loose::number(loose::member(*rows.back(), "close"));
  const std::optional<double> open = loose::number(loose::member(*rows.front(), "open"));
  double move = 0.0;
  if (close && open && std::isfinite(*close) && std::isfinite(*open)) move = *close - *open;
  if (move > 0.0) return kLong;
  if (move < 0.0) return kShort;
  return {};
}

Json side_values(std::int64_t long_value, std::int64_t short_value) {
  Json out = Json::object();
  out["LONG"] = long_value;
  out["SHORT"] = short_value;
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Holds the full key set with neutral values, so readers find the same keys whether or not a zone
// is armed. The route builder starts from this and overwrites each key when it arms the zone, so a
// key added here needs a value there too.
BreakoutExclusionZone unarmed_breakout_exclusion_zone() {
  Json out = Json::object();
  out["armed"] = false;
  out["confirmed"] = false;
  out["direction"] = kNone;
  out["level"] = 0.0;
  out["lower"] = 0.0;
  out["upper"] = 0.0;
  out["accepted_at_route"] = false;
  out["expires_minutes"] = 0;
  out["reason"] = "未形成突破排除区";
  return out;
}

// The AI1 record can lift scores, raise the reversal risk and unlock the confirmed breakout stage,
// but the level limits and one-way flags do not read it directly. A higher reversal risk can in
// turn remove strategies.
HybridStrategyRoute build_hybrid_strategy_route(const Json& summary_value, const Json& classifier_value,
                                                const Json& configured_max_levels, const Json& ai1_value) {
  const Json& summary = as_record(summary_value);
  const Json& classifier = as_record(classifier_value);
  const Json& ai1 = as_record(ai1_value);
  const Json& m1 = frame_of(summary, "m1");
  const Json& m5 = frame_of(summary, "m5");
  const Json& m15 = frame_of(summary, "m15");
  const double eff1 = frame_efficiency(m1);
  const double eff5 = frame_efficiency(m5);
  const double eff15 = frame_efficiency(m15);
  const bool structure1 = has_structure(m1);
  const bool structure5 = has_structure(m5);
  const bool structure15 = has_structure(m15);

  // 1. Background and outlook.
  const std::string background = upper_of(classifier, "regime", "TRANSITION");
  // Gates the pullback, direct-market and candidate-zone strategies and adds 25 to the execution
  // confidence. TRANSITION, the fallback regime, does not pass it.
  const bool range_or_trend = background == "RANGE" || background == "TREND";
  const bool extreme = background == "EXTREME_RISK";
  const Json& pressure = record_of(classifier, "short_term_pressure");
  const Json& shock = record_of(classifier, "micro_shock");
  const std::string pressure_state = upper_of(pressure, "state", "NORMAL");
  const bool shock_state = pressure_state == "SHOCK";
  const double pressure_score = percent_of(pressure, "score");
  const bool delta_available = flag_of(pressure, "delta_available");
  const std::int64_t delta_observations = loose::integer_or(loose::member(pressure, "delta_observations"), 0);
  const std::int64_t delta_directional_observations =
      loose::integer_or(loose::member(pressure, "delta_directional_observations"), 0);
  const bool delta_evidence_sufficient = flag_of(pressure, "delta_evidence_sufficient");
  const bool delta_directional_sufficient = flag_of(pressure, "delta_directional_evidence_sufficient");
  const std::string delta_direction = upper_of(pressure, "delta_direction", kNone);
  const double delta_persistence = number_of(pressure, "delta_persistence");
  const bool delta_confirmed = flag_of(pressure, "delta_pressure");

  const Json& outlook = record_of(summary, "regime_outlook");
  // An outlook whose quality is not OK counts as UNKNOWN, which switches off both watch states.
  // Its direction and flow are still copied to the record.
  const std::string outlook_state =
      loose::text(loose::member(outlook, "quality")) == "OK" ? upper_of(outlook, "state", "UNKNOWN") : "UNKNOWN";
  const std::string outlook_direction = upper_of(outlook, "direction", kNone);
  const std::string outlook_flow = upper_of(record_of(outlook, "breakout"), "flow_confirmation", "UNAVAILABLE");
  const Json& micro = record_of(summary, "micro_regime");
  const std::string outlook_opposite = opposite_side(outlook_direction);
  // A sweep that was reclaimed against the outlook direction contradicts the expected breakout and
  // cancels the watch. The emptiness test keeps two empty direction strings from passing as a
  // match.
  const bool sweep_reclaimed = loose::text(loose::member(micro, "quality")) == "OK" &&
                               loose::text(loose::member(micro, "event")) == "SWEEP_RECLAIM" &&
                               !outlook_opposite.empty() &&
                               loose::text(loose::member(micro, "direction")) == outlook_opposite;
  // When true, this removes MARTINGALE from the allowed list and limits the side against the
  // outlook to one level: a LONG outlook caps SHORT.
  const bool watch_confirmed = outlook_state == "RANGE_TO_TREND_WATCH" && outlook_flow == "ALIGNED" && !sweep_reclaimed;

  // 2. Martingale score: range evidence.
  const Json& m1_regime = record_of(m1, "regime");
  const double overlap = number_of(m1_regime, "average_consecutive_range_overlap");
  const double alternation = number_of(m1_regime, "close_direction_alternation_ratio");
  // The fallback of 1.0 means that a missing expansion ratio passes the 1.6 test below.
  const double expansion = number_of(record_of(record_of(summary, "martingale_micro_regime"), "regime_30m"),
                                     "recent_range_expansion_ratio", 1.0);
  int points = 0;
  // Seven tests worth one point each; an absent M5 or M15 frame passes its test instead of
  // counting against the range. Five points give 71.43, which becomes 83.43 in a RANGE and 51.43
  // in a TREND.
  points += eff1 <= 0.45;
  points += !frame_present(m5) || eff5 <= 0.55;
  points += !frame_present(m15) || eff15 <= 0.55;
  points += overlap >= 0.3;
  points += alternation >= 0.3;
  points += expansion <= 1.6;
  points += structure5 || structure15 || structure1;
  double martingale_score = points / 7.0 * 100.0;
  if (background == "RANGE") martingale_score = std::min(100.0, martingale_score + 12.0);
  if (background == "TREND") martingale_score = std::max(0.0, martingale_score - 20.0);

  // 3. Working direction: pressure, then shock, then the M5 move since its first recent bar.
  std::string working = upper_of(pressure, "direction", "");
  if (!is_side(working)) working = upper_of(shock, "direction", "");
  if (!is_side(working)) {
    const Json& m5_bars = list_of(m5, "recent_bars");
    const double first_open = m5_bars.empty() ? 0.0 : number_of(m5_bars[0], "open");
    const double move = number_of(m5, "current_price_source_only") - first_open;
    working = move > 0.0 ? std::string(kLong) : move < 0.0 ? std::string(kShort) : std::string(kNone);
  }
  const bool working_side = is_side(working);
  // Only a candidate at this point: it becomes the blocked side in the record when one-way
  // pressure proves effective.
  const std::string blocked_candidate = opposite_side(working);

  // 4. Sustained one-way Delta pressure.
  const bool sustained = delta_confirmed && is_side(delta_direction) && delta_direction == working &&
                         (eff1 >= 0.55 || eff5 >= 0.6 || eff15 >= 0.55 || pressure_score >= 52.0);

  // 5. Price path.
  const std::string_view path1 = path_direction(m1);
  const std::string_view path5 = path_direction(m5);
  // The path counts only when M1 and M5 agree; a frame without a direction leaves it empty.
  const std::string_view path = !path1.empty() && path1 == path5 ? path1 : std::string_view{};
  const double displacement = number_of(shock, "displacement_atr_ratio");
  // The counterpart of the Delta test that needs no Delta at all: the agreed path must match the
  // working direction, and either both efficiencies, the pressure score or the displacement must
  // be strong enough.
  const bool price_one_way = working_side && path == working &&
                             ((eff1 >= 0.62 && eff5 >= 0.55) || pressure_score >= 45.0 || displacement >= 1.5);
  // The main switch for what follows. It limits the counter side to one level, blocks that side in
  // the record, turns MARTINGALE into a probe and asks for a trader reassessment.
  const bool effective = sustained || price_one_way;

  // 6. Risks and shock tiers.
  const bool rapid_move = flag_of(shock, "rapid_directional_move");
  // The strongest of the three readings counts, not their sum. A rapid move then adds 6, or 12 if
  // the shock blocks martingale: 60 becomes 66 and leaves two levels at most, or 72 and leaves
  // one.
  double continuation = std::max({percent_of(classifier, "one_way_risk"), percent_of(classifier, "trend_score"),
                                  pressure_score});
  if (rapid_move) continuation = std::min(100.0, continuation + (flag_of(shock, "blocks_martingale") ? 12.0 : 6.0));
  // The three tiers below build on this and are nested: acute implies protective_stop, which
  // implies early_breakout. Loosening the limits of an upper tier alone would break that, and
  // later if-else chains that test the strongest tier first rely on it.
  const bool price_impulse = displacement >= 1.5 && eff1 >= 0.72 && working_side;
  const bool early_breakout = price_impulse && (rapid_move || pressure_state == "SHOCK" ||
                                                pressure_state == "DIRECTIONAL_PRESSURE" || eff1 >= 0.78);
  const bool protective_stop = price_impulse && displacement >= 2.5 && eff1 >= 0.78;
  const bool acute = price_impulse && displacement >= 3.25 && eff1 >= 0.9;
  double reversal = 0.0;
  // The reversal sources set floors rather than adding up, so the highest one stands.
  if (flag_of(shock, "reversal_risk")) reversal = std::max(reversal, 72.0);
  const double close_location = number_of(shock, "last_candle_close_location", 0.5);
  // Tests whether the last candle closed away from the extreme of the move: a SHORT move closing
  // at 0.40 of the range raises the risk, one closing at 0.20 does not. The fallback of 0.5 trips
  // the test for either side, so a missing reading counts as a reversal sign.
  if (rapid_move && (displacement >= 4.0 || (working == kShort && close_location > 0.35) ||
                     (working == kLong && close_location < 0.65))) {
    reversal = std::max(reversal, 62.0);
  }
  if (!ai1.empty()) reversal = std::max(reversal, percent_of(ai1, "reversal_risk"));

  // 7. Breakout score and stage.
  const Json& edge = record_of(classifier, "range_edge_breakout");
  const std::string edge_direction = upper_of(edge, "direction", kNone);
  const Json& ai1_breakout = record_of(ai1, "range_edge_breakout");
  const bool ai1_structure = detail::_plan_flag_of(ai1_breakout, "structure_confirmed");  // written by a model
  double edge_score = 0.0;
  // Only the strongest confirmation scores, because the next three tests form one chain. At the
  // edge with Delta confirmed and eligible set, the sum is 35 + 30 + 25 = 90.
  if (flag_of(edge, "at_edge")) edge_score += 35.0;
  if (flag_of(edge, "delta_confirmed")) edge_score += 30.0;
  else if (flag_of(edge, "price_structure_confirmed")) edge_score += 22.0;
  else if (flag_of(edge, "prebreak_ready") && is_side(edge_direction)) edge_score += 15.0;
  if (flag_of(edge, "eligible")) edge_score += 25.0;
  if (pressure_score >= 52.0 && working == edge_direction) edge_score += 10.0;
  // This alone reaches the 65 needed for a confirmed breakout, so a strong trend does not depend
  // on a range edge.
  if (background == "TREND" && eff1 >= 0.7) edge_score += 65.0;
  if (upper_of(ai1_breakout, "direction", kNone) == edge_direction && ai1_structure) {
    edge_score = std::min(100.0, edge_score + 10.0);
  }
  // The additions can total 165 before AI1 is considered, so the cap is needed here as well as in
  // the AI1 branch.
  const double trader_breakout = std::min(100.0, edge_score);
  std::string stage = "EARLY_OBSERVE";
  if (trader_breakout >= 45.0) stage = "BREAKOUT_PREPARE";
  // A high score is not enough: without AI1's structure confirmation, a score of 90 stays at
  // BREAKOUT_PREPARE.
  if (trader_breakout >= 65.0 && ai1_structure) stage = "BREAKOUT_CONFIRMED";

  // 8. Candidate-zone market score.
  const Json& zone = record_of(ai1, "candidate_zone");
  const bool zone_structure = flag_of(zone, "structure_confirmed");
  const bool zone_entry = flag_of(zone, "entry_confirmed");
  // The probability contributes at most 30 points; a reading of 80 adds 24.
  const double zone_probability = std::min(30.0, 0.3 * percent_of(zone, "probability"));
  double candidate_market = 0.0;
  // Without a zone the score stays 0; otherwise the 10 points for calm conditions would be given
  // for nothing. Confirmed structure with a probability of 70 gives 30 + 21 + 10 = 61, just over
  // the 60 needed in step 12.
  if (!zone.empty()) {
    candidate_market = std::min(100.0, 30.0 * zone_structure + 30.0 * zone_entry + zone_probability +
                                           (shock_state ? 0.0 : 10.0));
  }

  // 9. Further scores.
  double direct_market = 0.0;
  // Stays 0 during a shock. An efficient trend with high continuation scores 45 + 25 = 70 and
  // passes the limit of 55, while a reversal risk of 70 or more pulls it down to 35. The final
  // clamp catches negative sums such as 20 - 35.
  if (range_or_trend && !shock_state) {
    if (background == "TREND" && eff1 >= 0.55) direct_market += 45.0;
    if (continuation >= 45.0) direct_market += 25.0;
    if (structure1 || structure5 || structure15) direct_market += 20.0;
    if (reversal >= 70.0) direct_market -= 35.0;
    if (upper_of(ai1, "preferred_execution", "") == "DIRECT_MARKET") direct_market += 15.0;
    direct_market = clamp_percent(direct_market);
  }
  // Confirmed structure outside a shock gives 35 + 10 = 45, exactly the limit for
  // CANDIDATE_ZONE_PULLBACK.
  const double candidate_pullback =
      clamp_percent(35.0 * zone_structure + 25.0 * zone_entry + zone_probability + (shock_state ? 0.0 : 10.0));
  // In a TREND the base of 35 already meets the limit of step 12; elsewhere the base of 20 needs
  // one more piece of evidence.
  const double trader_pullback = clamp_percent((background == "TREND" ? 35.0 : 20.0) +
                                               (pressure_score >= 32.0 ? 25.0 : 0.0) +
                                               (structure5 || structure15 ? 20.0 : 0.0) + (zone_structure ? 20.0 : 0.0));

  // 10. Level limits.
  const std::int64_t maximum = configured_maximum(configured_max_levels);
  // With a configured maximum of 5, a continuation risk of 72 leaves one level, 55 leaves two and
  // 40 keeps all five, provided no shock, early breakout or reversal risk intervenes.
  std::int64_t cap = maximum;
  if (continuation >= 70.0 || shock_state || early_breakout) cap = 1;
  else if (continuation >= 52.0 || reversal >= 62.0) cap = std::min<std::int64_t>(maximum, 2);
  cap = std::max<std::int64_t>(cap, 1);
  std::int64_t long_cap = cap;
  std::int64_t short_cap = cap;
  // Lowers one side to a single level and ignores text that is not a side, so an empty or NONE
  // direction changes nothing.
  auto cap_side = [&](std::string_view side) {
    if (side == kLong) long_cap = 1;
    if (side == kShort) short_cap = 1;
  };
  if (effective) cap_side(blocked_candidate);
  if (watch_confirmed && is_side(outlook_direction)) cap_side(outlook_opposite);
  // A minimum of 2 is given only where the side's cap is at least 3, so the minimum cannot exceed
  // the maximum. Call it after both cap_side() steps.
  auto minimum_for = [&](std::int64_t side_max) -> std::int64_t {
    return side_max <= 2 || continuation >= 52.0 ? 1 : 2;
  };

  // 11. Range re-entry and the breakout exclusion zone.
  const bool price_reentry = background == "RANGE" && eff1 <= 0.45 && eff5 <= 0.55 && overlap >= 0.3 &&
                             alternation >= 0.25 && !rapid_move;
  // Pressure counts as released if there is no Delta to consult, or if enough observations exist
  // and either none is directional or the directional ones are sufficient and no longer press.
  // Confirmed pressure with persistence 0.7 holds the release back; 0.6 lets it go. Available but
  // insufficient Delta does not release.
  const bool delta_released =
      !delta_available ||
      (delta_evidence_sufficient &&
       (delta_directional_observations == 0 ||
        (delta_directional_sufficient && (!delta_confirmed || delta_persistence <= 0.6))));
  const bool range_reentry = price_reentry && delta_released;

  // Stays 0 when a quote is unreadable or not finite, and the fallback in step 12 then refuses to
  // run.
  double midpoint = 0.0;
  {
    const Json& bid = loose::member(summary, "bid");
    const Json& ask = loose::member(summary, "ask");
    const std::optional<double> bid_read = bid.is_null() ? std::optional<double>(0.0) : loose::number(bid);
    const std::optional<double> ask_read = ask.is_null() ? std::optional<double>(0.0) : loose::number(ask);
    if (bid_read && ask_read && std::isfinite(*bid_read) && std::isfinite(*ask_read)) {
      midpoint = (*bid_read + *ask_read) / 2.0;
    }
  }
  const double atr = std::max(number_of(m1, "atr14"), number_of(m5, "atr14"));
  const double level = number_of(edge, "level");
  // The edge's own direction comes first; the working direction fills in when the edge names no
  // side.
  const std::string zone_direction = is_side(edge_direction) ? edge_direction : working;
  const bool edge_price_structure = flag_of(edge, "price_structure_confirmed");
  const bool edge_delta = flag_of(edge, "delta_confirmed");
  // A positive level and ATR are required because the band is placed at the level and scaled by
  // the ATR.
  const bool armed = is_side(zone_direction) && level > 0.0 && atr > 0.0 &&
                     (edge_price_structure || edge_delta || flag_of(edge, "prebreak_ready") || early_breakout);
  BreakoutExclusionZone exclusion = unarmed_breakout_exclusion_zone();
  if (armed) {
    // For a level of 2000 and an ATR of 5, the band runs from 1999.4 to 2001.2, or up to 2001.9
    // when the protective tier is reached.
    const double lower = rounded(level - 0.12 * atr, 8);
    const double upper = rounded(level + (protective_stop ? 0.38 : 0.24) * atr, 8);
    exclusion["armed"] = true;
    // Stricter than armed: a prebreak signal or an early breakout can arm the zone, but confirming
    // it takes the protective tier plus Delta or price structure.
    exclusion["confirmed"] = protective_stop && (edge_delta || edge_price_structure);
    exclusion["direction"] = zone_direction;
    exclusion["level"] = rounded(level, 8);
    exclusion["lower"] = lower;
    exclusion["upper"] = upper;
    // The band is the same for both directions; only the acceptance side differs.
    exclusion["accepted_at_route"] = zone_direction == kLong ? midpoint >= upper : midpoint <= lower;
    exclusion["expires_minutes"] = protective_stop ? 10 : 6;
    exclusion["reason"] = "价格结构/Delta突破观察期间，禁止边界及延续侧的反向回撤LIMIT";
  }

  // 12. Allowed strategies.
  const bool at_edge = flag_of(edge, "at_edge");
  // Under extreme risk this list receives nothing here or in the fallback, so it ends as WAIT
  // alone.
  std::vector<std::string> allowed;
  if (!extreme) {
    // The limit of 30 lies below the 45 of BREAKOUT_PREPARE, so the strategy can be allowed while
    // the stage is still EARLY_OBSERVE.
    if (trader_breakout >= 30.0 && (at_edge || flag_of(edge, "prebreak_ready") || structure1 || structure5)) {
      allowed.emplace_back("TRADER_BREAKOUT");
    }
    if (range_or_trend && trader_pullback >= 35.0) allowed.emplace_back("TRADER_PULLBACK");
    if (range_or_trend && candidate_market >= 60.0 && !shock_state) allowed.emplace_back("CANDIDATE_ZONE_MARKET");
    if (range_or_trend && direct_market >= 55.0 && reversal < 70.0) allowed.emplace_back("DIRECT_MARKET");
    if (range_or_trend && candidate_pullback >= 45.0 && !shock_state) allowed.emplace_back("CANDIDATE_ZONE_PULLBACK");
    // Effective one-way pressure does not ban martingale outright: a score of at least 65 without
    // shock and with reversal risk below 72 still passes, and is marked as probe only further
    // down. Without that pressure 45 is enough.
    if (background == "RANGE" && martingale_score >= 45.0 && !acute &&
        (!effective || (martingale_score >= 65.0 && !shock_state && reversal < 72.0)) && !watch_confirmed) {
      allowed.emplace_back("MARTINGALE");
    }
    if (protective_stop && (at_edge || structure1 || structure5)) allowed.emplace_back("HEDGE_STOP");
    if (stage == "BREAKOUT_CONFIRMED" && reversal < 62.0) allowed.emplace_back("ANTI_MARTINGALE");
  }
  // Applies when no strategy qualified although price and ATR are known. Any structure gives a
  // pullback; without structure a direct market entry is allowed unless the market is in shock.
  if (allowed.empty() && !extreme && midpoint > 0.0 && atr > 0.0) {
    if (structure1 || structure5 || structure15) allowed.emplace_back("TRADER_PULLBACK");
    else if (!acute && !shock_state) allowed.emplace_back("DIRECT_MARKET");
  }
  // Keeps the list from being empty, so readers can rely on at least one entry.
  if (allowed.empty()) allowed.emplace_back("WAIT");
  const bool martingale_allowed = contains(allowed, "MARTINGALE");
  const bool probe_only = martingale_allowed && effective;

  // 13. Preferred execution.
  std::string preferred = "WAIT";
  const double best_other = std::max({trader_breakout, trader_pullback, candidate_market, direct_market, candidate_pullback});
  // The chain is a fixed priority, not a ranking by score. Martingale comes early only when it
  // matches or beats the best other score without one-way pressure; otherwise it waits until the
  // end. WAIT can remain beside a non-empty list, for example when only TRADER_PULLBACK is allowed
  // in a RANGE with continuation risk 30.
  if (contains(allowed, "HEDGE_STOP")) preferred = "HEDGE_STOP";
  else if (martingale_allowed && (frame_present(m5) || frame_present(m15)) && martingale_score >= 55.0 &&
           martingale_score >= best_other && !effective && !acute) preferred = "MARTINGALE";
  else if (contains(allowed, "TRADER_BREAKOUT")) preferred = "TRADER_BREAKOUT";
  else if (contains(allowed, "CANDIDATE_ZONE_MARKET")) preferred = "CANDIDATE_ZONE_MARKET";
  else if (contains(allowed, "DIRECT_MARKET")) preferred = "DIRECT_MARKET";
  else if (contains(allowed, "CANDIDATE_ZONE_PULLBACK")) preferred = "CANDIDATE_ZONE_PULLBACK";
  else if (contains(allowed, "TRADER_PULLBACK") && (continuation >= 45.0 || background == "TREND")) preferred = "TRADER_PULLBACK";
  else if (martingale_allowed) preferred = "MARTINGALE";

  // 14. Strategy state.
  std::string state;
  // The first match wins, so a TRANSITION background hides breakout states, and HEDGE_STOP_ARMED
  // appears only when pressure is neither effective nor acute.
  if (extreme) state = "WAIT_DATA";
  else if (background == "TRANSITION") state = reversal >= 62.0 ? "BOTTOM_CONFIRMATION" : "PRESSURE_WATCH";
  else if (effective) state = contains(allowed, "TRADER_BREAKOUT") ? "BREAKOUT_ACTIVE" : "PRESSURE_WATCH";
  else if (acute) state = "BREAKOUT_ACTIVE";
  else if (protective_stop && contains(allowed, "HEDGE_STOP")) state = "HEDGE_STOP_ARMED";
  else if (early_breakout) state = "BREAKOUT_WATCH";
  else if (pressure_state == "SHOCK" || pressure_state == "DIRECTIONAL_PRESSURE") {
    state = contains(allowed, "TRADER_BREAKOUT")   ? "TRADER_BREAKOUT_ARMED"
            : contains(allowed, "TRADER_PULLBACK") ? "TRADER_PULLBACK_READY"
                                                   : "PRESSURE_WATCH";
  } else if (martingale_allowed) state = "MARTINGALE_ACTIVE";
  else state = contains(allowed, "TRADER_PULLBACK") ? "TRADER_PULLBACK_READY" : "PRESSURE_WATCH";

  // 15. Execution confidence.
  const double best = std::max(martingale_score, best_other);
  // A best score of 80 in a RANGE gives 60 + 25 = 85. The cap of 95 takes effect from a best score
  // of about 93.4 with that bonus.
  const double execution_confidence = std::clamp(0.75 * best + (range_or_trend ? 25.0 : 0.0), 0.0, 95.0);

  // 16. Reasons.
  std::vector<std::string> reasons;
  if (pressure_score >= 32.0) {
    reasons.push_back(fmt::format("短线压力{:.0f}%/{}，马丁最多保留受控近端层", pressure_score, pressure_state));
  }
  if (effective) {
    reasons.push_back(fmt::format("{}价格路径确认{}方向压力，限制逆势{}马丁为近端单层，等待突破/回撤重新确认",
                                  sustained ? "Delta与" : "", working, blocked_candidate));
  } else if (background == "RANGE" && !range_reentry) {
    reasons.emplace_back("震荡恢复证据不足，若刚结束单边仍保持观察，不能因一根反向K线立即恢复马丁");
  }
  if (reversal >= 62.0) reasons.emplace_back("快速位移后存在V型反转风险，禁止追击式完整阶梯");
  if (acute) reasons.emplace_back("急速单边冲击已触发，暂停新增马丁层，等待交易员方向重新评估");
  else if (early_breakout) reasons.emplace_back("分级突破观察已触发，缩减逆势马丁层并评估突破保护单");
  if (protective_stop && contains(allowed, "HEDGE_STOP")) {
    reasons.emplace_back("突破保护STOP满足初步动量和结构条件，仅允许一次小仓位、短有效期计划");
  }
  if (outlook_state == "RANGE_TO_TREND_WATCH") {
    reasons.emplace_back("已收盘K线提示边界突破观察；复核逆势仓位与远端层，STOP还需独立确认和有效期");
  } else if (outlook_state == "TREND_TO_RANGE_WATCH") {
    reasons.emplace_back("趋势动能衰减，避免无确认追价；等待区间反应再评估回归");
  }
  if (trader_breakout >= 30.0) reasons.push_back(fmt::format("震荡边缘突破评分{:.0f}%，阶段{}", trader_breakout, stage));
  if (reasons.empty()) reasons.emplace_back("当前没有足够独立证据把等待升级为高风险策略");

  // The record.
  const std::string blocked = effective && !blocked_candidate.empty() ? blocked_candidate : std::string(kNone);
  Json allowed_sides = Json::array();
  for (std::string_view side : {kLong, kShort}) {
    if (side != blocked) allowed_sides.push_back(side);
  }
  std::string breakout_pressure_stage = "NORMAL";
  // Tested from the strongest tier down, since an acute shock also satisfies the two weaker tiers.
  if (acute) breakout_pressure_stage = "ACUTE";
  else if (protective_stop) breakout_pressure_stage = "PROTECTIVE_STOP";
  else if (early_breakout) breakout_pressure_stage = "WATCH";
  std::string risk_event;
  if (effective) risk_event = "SUSTAINED_ONE_WAY_PRESSURE";
  else if (acute) risk_event = "ACUTE_DIRECTIONAL_SHOCK";

  // Direction, size cap and expiry are filled in even when the strategy is not allowed, so readers
  // must check eligible first.
  Json hedge = Json::object();
  hedge["eligible"] = contains(allowed, "HEDGE_STOP");
  hedge["direction"] = working;
  hedge["max_per_plan"] = 1;
  hedge["size_factor_cap"] = 0.35;
  hedge["expiry_minutes"] = 10;
  hedge["requires"] = Json::array({"range_or_structure_edge", "short_trend_pressure", "momentum_confirmation"});

  Json regime_outlook = Json::object();
  regime_outlook["state"] = outlook_state;
  regime_outlook["direction"] = outlook_direction;
  regime_outlook["flow_confirmation"] = outlook_flow;
  regime_outlook["forecast_is_calibrated"] = false;

  Json delta_pressure = Json::object();
  delta_pressure["available"] = delta_available;
  delta_pressure["observations"] = delta_observations;
  delta_pressure["directional_observations"] = delta_directional_observations;
  delta_pressure["evidence_sufficient"] = delta_evidence_sufficient;
  delta_pressure["directional_evidence_sufficient"] = delta_directional_sufficient;
  delta_pressure["direction"] = delta_direction;
  // Only the exported figure is clamped and rounded; the release test in step 11 used the value as
  // read.
  delta_pressure["persistence"] = rounded(std::clamp(delta_persistence, 0.0, 1.0), 4);
  delta_pressure["confirmed"] = delta_confirmed;

  const Json levels = side_values(long_cap, short_cap);
  // Copies at most count reasons; the min keeps the iterator within a shorter list.
  auto first = [&](std::size_t count) {
    return Json(std::vector<std::string>(reasons.begin(), reasons.begin() + std::min(count, reasons.size())));
  };
  Json exits = Json::array();
  for (const char* text : kHybridRouteExitConditions) exits.push_back(text);

  HybridStrategyRoute out = Json::object();
  // Its 44 keys and state_held, which the stabiliser adds (a growing object copies its members).
  loose::reserve_members(out, 45);
  out["background_regime"] = background;
  out["regime_outlook"] = std::move(regime_outlook);
  out["pressure_state"] = pressure_state;
  out["pressure_direction"] = working;
  out["delta_pressure"] = std::move(delta_pressure);
  out["sustained_one_way"] = sustained;
  out["price_one_way_pressure"] = price_one_way;
  out["effective_one_way_pressure"] = effective;
  out["path_direction"] = path.empty() ? kNone : path;
  out["blocked_martingale_side"] = blocked;
  out["martingale_allowed_sides"] = std::move(allowed_sides);
  // Can be true while MARTINGALE is still allowed: under effective pressure it then runs as a
  // probe, so this flag should be read together with martingale_probe_only.
  out["martingale_suppressed"] = effective || acute || watch_confirmed;
  out["martingale_probe_only"] = probe_only;
  out["price_reentry_confirmed"] = price_reentry;
  out["delta_pressure_released"] = delta_released;
  out["range_reentry_confirmed"] = range_reentry;
  out["martingale_score"] = rounded(martingale_score, 2);
  out["trader_pullback_score"] = rounded(trader_pullback, 2);
  out["trader_breakout_score"] = rounded(trader_breakout, 2);
  out["candidate_market_score"] = rounded(candidate_market, 2);
  out["direct_market_score"] = rounded(direct_market, 2);
  out["candidate_pullback_score"] = rounded(candidate_pullback, 2);
  out["continuation_risk"] = rounded(continuation, 2);
  out["reversal_risk"] = rounded(reversal, 2);
  out["execution_confidence"] = rounded(execution_confidence, 2);
  out["preferred_execution"] = preferred;
  out["allowed_strategies"] = allowed;
  out["max_levels_by_side"] = levels;
  out["minimum_levels_by_side"] = side_values(minimum_for(long_cap), minimum_for(short_cap));
  out["max_orders_by_side"] = levels;
  out["breakout_stage"] = stage;
  out["breakout_exclusion_zone"] = std::move(exclusion);
  out["price_impulse"] = price_impulse;
  out["breakout_pressure_stage"] = breakout_pressure_stage;
  out["hedge_stop"] = std::move(hedge);
  out["risk_event"] = risk_event;
  out["requires_trader_reassessment"] = effective || acute;
  out["state"] = state;
  // The three pressure states get a shorter hold of 180 seconds, so the route can change sooner
  // while the market is moving; other states get 300.
  out["minimum_hold_seconds"] = pressure_state == "SHOCK" || pressure_state == "PRESSURE_WATCH" ||
                                        pressure_state == "DIRECTIONAL_PRESSURE"
                                    ? 180
                                    : 300;
  out["cooldown_seconds"] = 60;
  out["next_wakeup"] = 0.0;
  out["entry_conditions"] = first(4);
  out["exit_conditions"] = std::move(exits);
  out["reasons"] = first(6);
  return out;
}

}  // namespace brightloom
