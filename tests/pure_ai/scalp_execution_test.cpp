/*
 * Exercises the short-term entry code from raw quotes to a finished market plan, with hand-built
 * bars and a fixed time in place of live data. Small builders make market records, entry
 * candidates and AI answers, and the expected numbers follow from their defaults, so changing one
 * default moves expectations in several tests. The entry guard and the failure guard are called as
 * plain functions on such records. The watch tests follow one path: build_scalp_trigger_watch
 * turns an answer into a JSON watch, update_scalp_trigger_watch changes that watch in place with
 * each price sample, and market_plan_from_candidate makes the plan from a confirmed candidate.
 */
#include "brightloom/pure_ai/scalp_execution.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/clock.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {
namespace {

// Fixed epoch seconds passed in as the current time, so ages and expiries come out the same on
// each run.
constexpr double kNow = 1700000000.0;

// A high or low of 0 means "not given": the bar then reaches 0.05 beyond its body on that side.
// bar(100.5, 99.9) gets high 100.55 and low 99.85.
Json bar(double open, double close, double high = 0.0, double low = 0.0) {
  return Json{{"open", open},
              {"high", high > 0 ? high : std::max(open, close) + 0.05},
              {"low", low > 0 ? low : std::min(open, close) - 0.05},
              {"close", close}};
}

// M1 ATR 1.0, tick 0.01, no broker levels; the quote gives the spread.
Json market(double bid, double ask, Json bars = Json::array()) {
  // The ATR is supplied ready-made under timeframe_features, so the bars in timeframes.m1 can be
  // shaped for impulse and range without moving the noise scale.
  return Json{{"bid", bid},
              {"ask", ask},
              {"timeframe_features", Json{{"m1", Json{{"atr14", 1.0}}}}},
              {"timeframes", Json{{"m1", std::move(bars)}}},
              {"symbol_rules", Json{{"tick_size", 0.01}, {"point", 0.01}, {"stops_level_points", 0},
                                    {"freeze_level_points", 0}}}};
}

// Quiet history with a range of 0.2 around one price. Six of these plus four tail bars make the
// ten bars whose range the entry guard looks at.
Json flat_bars(int count, double price) {
  Json bars = Json::array();
  for (int i = 0; i < count; ++i) bars.push_back(bar(price, price, price + 0.1, price - 0.1));
  return bars;
}

// Takes the bars by value and appends the tail in order, so the last row given becomes the latest
// bar.
Json with(Json bars, std::initializer_list<Json> tail) {
  for (const Json& row : tail) bars.push_back(row);
  return bars;
}

// The complete evidence for a reversal against the prevailing move. It lifts the counter-move
// refusal in the entry guard and releases the failure guard.
Json four_reversal_flags() {
  return Json{{"confirmed", true},
              {"structure_break_confirmed", true},
              {"retest_or_reclaim_confirmed", true},
              {"fresh_price_action_or_order_flow_confirmation", true}};
}

// ---- Metrics -------------------------------------------------------------------------------------

TEST(ScalpMarketMetrics, FallsBackToBarsAndRestsTheDistanceOnBrokerTickAndPrice) {
  // There are neither bars nor an ATR feature yet, so the spread comes from 100.2 - 100.0 and the
  // ATR reads 0 instead of failing.
  Json record{{"bid", 100.0}, {"ask", 100.2}, {"symbol_rules", Json{{"tick_size", 0.01}, {"stops_level_points", 30}}}};
  ScalpMarketMetrics metrics = scalp_market_metrics(record);
  EXPECT_NEAR(metrics.spread, 0.2, 1e-9);
  EXPECT_EQ(metrics.atr_m1, 0.0);
  EXPECT_EQ(metrics.tick_size, 0.01);
  // 30 points of 0.01 outweigh 8 ticks and 0.00001 x price.
  EXPECT_NEAR(scalp_minimum_price_distance(record, 100.0, 0.0, 0.01), 0.3, 1e-9);

  // The bars sit in a top-level m1 list, not in timeframes.m1, and no atr14 is given, so the ATR
  // has to be computed from these two bars.
  record["m1"] = Json::array({bar(100, 101, 101, 100), bar(101, 100.5, 101.5, 100.5)});
  metrics = scalp_market_metrics(record);
  // True ranges 1.0 and max(1.0, 0.5, 0.5): mean 1.0.
  EXPECT_NEAR(metrics.atr_m1, 1.0, 1e-9);
}

// ---- Market entry guard ------------------------------------------------------------------------------

TEST(ScalpMarketEntryGuard, RefusesCounterMovesExhaustionAndOpposingZones) {
  // Impulse -1.2 x ATR into the entry, with a latest turn of +0.15.
  const Json counter = market(99.99, 100.01,
                              with(flat_bars(6, 101.2), {bar(101.2, 100.5), bar(100.5, 99.9), bar(99.85, 99.9),
                                                         bar(99.9, 100.0)}));
  // Impulse +1.2 x ATR to range position 0.90 (low 99.0, high 101.0, entry 100.8).
  const Json stretched = market(100.79, 100.81,
                                with(flat_bars(6, 99.1), {bar(99.6, 99.9), bar(99.9, 100.2), bar(100.2, 100.5),
                                                          bar(100.5, 100.8, 101.0, 100.45)}));
  // A drop of 0.9 x ATR into an AI support zone.
  const Json falling = market(100.09, 100.11,
                              with(flat_bars(6, 101.0), {bar(101.0, 100.8), bar(100.8, 100.5), bar(100.5, 100.3),
                                                         bar(100.3, 100.1)}));
  // Paired with the counter market: with the four flags and this prototype the same LONG at 100.0
  // is let through.
  const Json reversal{{"strategy_prototype", "LIQUIDITY_SWEEP_RECLAIM"}, {"countertrend_reversal", four_reversal_flags()}};
  // Three confirmations together with confidence 65 and false-breakout risk 35 are enough to enter
  // at the range edge, where the same entry without them counts as chasing.
  const Json breakout{{"breakout_confirmation", Json{{"pre_breakout_compression_confirmed", true},
                                                     {"directional_order_flow_confirmed", true},
                                                     {"trigger_beyond_structure_and_noise", true},
                                                     {"confirmation_confidence", 65},
                                                     {"false_breakout_risk_pct", 35}}}};
  // The zone ends at 100.05 and the entry is 100.10, so the price need not be inside the zone for
  // a short into support to be refused.
  const Json support{{"key_zones", Json::array({Json{{"zone_low", 99.9}, {"zone_high", 100.05}, {"type", "support"}}})}};
  struct Case {
    const char* name;
    Json answer;
    // Points at one of the three markets above, which are shared between cases and outlive the
    // table.
    const Json* market;
    double entry;
    const char* side;
    // The exact text the guard returns; an empty string means the entry is allowed.
    std::string refusal;
  };
  // The cases come in pairs on one market: first the refusal, then the same prices with evidence
  // or the other side. The impulses run from the open of the first tail bar to the last close. For
  // the stretched market that is 99.6 to 100.8, or +1.2; starting from the flat close of 99.1
  // would give 1.7.
  const std::vector<Case> cases{
      {"counter-move", Json::object(), &counter, 100.0, "LONG",
       "最近三根M1仍在向计划反方向位移，尚无完成的扫流动性、结构破坏与收复确认"},
      {"counter-move with a confirmed reversal", reversal, &counter, 100.0, "LONG", ""},
      {"exhausted at the range edge", Json::object(), &stretched, 100.8, "LONG",
       "最近M1顺势位移已扩展到十根K线区间边缘，市价入场属于追逐已消耗行情"},
      {"exhausted but a confirmed breakout", breakout, &stretched, 100.8, "LONG", ""},
      {"into an opposing zone", support, &falling, 100.1, "SHORT",
       "价格已随短时冲量进入AI标注的对手方结构区，必须等待回抽或真实突破接受，不能市价追入"},
      {"the same zone for a long", support, &falling, 100.1, "LONG", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalp_market_entry_guard(c.answer, *c.market, c.entry, c.side), c.refusal);
  }
  // Fewer than four valid bars never refuse.
  EXPECT_EQ(scalp_market_entry_guard(Json::object(), market(99.99, 100.01, flat_bars(3, 101)), 100.0, "LONG"), "");
}

// ---- Failure guard -----------------------------------------------------------------------------------

Json failed_long(double minutes_ago, double excursion = 0.05, const char* profile = "scalp",
                 const char* side = "LONG") {
  // A losing trade filled at 100.0 with its stop 2.0 away, whose best favourable move was only
  // 0.05 by default. The close time is written as UTC text, so the guard has to parse it to get
  // the age.
  return Json{{"trade_id", "t-1"},
              {"profile", profile},
              {"filled_direction", side},
              {"realized_pnl", -3},
              {"fill_price", 100.0},
              {"initial_stop_loss", 98.0},
              {"maximum_favorable_excursion", excursion},
              {"close_time_utc", utc_iso_text(from_epoch_seconds(kNow - minutes_ago * 60.0))}};
}

TEST(ScalpRecentFailureGuard, BlocksTheSameLocationUntilPriceOrEvidenceMoves) {
  // One loss, ten minutes old. With ATR 1.0 the guard asks for a move of 0.65 from the failed fill
  // at 100.0; an entry at 100.30 has moved 0.30 and stays blocked. The side is given in lower case
  // on purpose and still matches the stored LONG.
  const Json records = Json::array({failed_long(10)});
  const Json record = market(100.29, 100.31);
  Json guard = scalp_recent_failure_guard(records, record, 100.30, "long", nullptr, kNow);
  EXPECT_EQ(guard["status"], "blocked_same_setup");
  EXPECT_EQ(guard["blocked"], true);
  EXPECT_NEAR(guard["required_location_change"].get<double>(), 0.65, 1e-9);
  EXPECT_EQ(guard["age_minutes"], 10.0);
  EXPECT_EQ(guard["failed_trade_id"], "t-1");

  // 100.80 is 0.80 from the failed fill, more than the required 0.65, so the new location alone
  // releases the block.
  guard = scalp_recent_failure_guard(records, record, 100.80, "LONG", nullptr, kNow);
  EXPECT_EQ(guard["status"], "released_new_location");
  EXPECT_EQ(guard["blocked"], false);

  // The price is back at the blocked 100.30. This time the answer carries the four reversal flags,
  // and that evidence releases the block without a change of location.
  guard = scalp_recent_failure_guard(records, record, 100.30, "LONG",
                                     Json{{"countertrend_reversal", four_reversal_flags()}}, kNow);
  EXPECT_EQ(guard["status"], "released_new_evidence");
  EXPECT_EQ(guard["blocked"], false);

  // Each record differs from the blocking one in a single respect: too old, a favourable move of
  // 0.5, another profile, or the other side.
  for (const Json& ignored : {failed_long(50), failed_long(10, 0.5), failed_long(10, 0.05, "short"),
                              failed_long(10, 0.05, "scalp", "SHORT")}) {
    guard = scalp_recent_failure_guard(Json::array({ignored}), record, 100.30, "LONG", nullptr, kNow);
    // Comparing the whole object shows that a neutral result carries no "blocked" key, so a reader
    // has to cope with its absence.
    EXPECT_EQ(guard, (Json{{"status", "neutral"}, {"side", "LONG"}, {"hard_safety_unchanged", true}})) << ignored;
  }
}

// ---- Texts ---------------------------------------------------------------------------------------------

TEST(ScalpTexts, ZoneTextAndStatusLine) {
  // Covers a negative radius, which is shown by its size, a price given as text without a radius,
  // and an unreadable price, which is left out of the joined text.
  const Json plan{{"entry_candidates",
                   Json::array({Json{{"entry_price", 345.5}, {"zone_radius", -0.8}}, Json{{"entry_price", "340"}},
                                Json{{"entry_price", "x"}}})}};
  EXPECT_EQ(scalp_candidate_zone_text(plan), "345.5±0.8、340");
  // The 40 minutes in the answer are shown as 15, the longest wait the text announces.
  EXPECT_EQ(scalp_analysis_status(Json{{"action", "NO_TRADE"}, {"wait_minutes", 40}, {"confidence", 0.8}}),
            "短线AI1已完成：暂不入场，最多15分钟后复核；当前没有合法的短线优势");
  EXPECT_EQ(scalp_analysis_status(Json{{"action", "PLAN_SHORT"}, {"side", "short"}, {"confidence", 0.8}, {"execution_mode", "ENTER_NOW"}}),
            "短线AI1已完成：看跌/做空，置信度1%，当前位置合适，正在校验市价入场");
  // Binary floating-point residue must not reach the text shown to the user.
  EXPECT_EQ(scalp_price_text(100.40000000001), "100.4");
}

// ---- Watch building ------------------------------------------------------------------------------------

// At current 100.00 with spread 0.10 and M1 ATR 1.0 the base noise is 0.10.
const Json kMarket = market(99.95, 100.05);

// A long zone by default, with its stop at 98.5 and its target at 101.5. Keys in extra overwrite
// the defaults, which is how a test spoils one field or turns the candidate into a short.
Json candidate(double entry, double radius, double confidence = 80, Json extra = Json::object()) {
  Json out{{"entry_price", entry}, {"zone_radius", radius}, {"confidence", confidence},
           {"stop_price", 98.5},   {"take_profit_price", 101.5}, {"reason", "回踩前低"}};
  for (const auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// An answer that waits for local confirmation. As in candidate(), extra is applied last and wins
// over the defaults.
Json long_answer(Json candidates, Json extra = Json::object()) {
  Json out{{"action", "PLAN_LONG"}, {"side", "LONG"}, {"confidence", 80},
           {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"}, {"entry_candidates", std::move(candidates)}};
  for (const auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// Returns the refusal text, or an empty string when a watch was built. Other exception types are
// not caught here, so an unreadable field fails the test instead of passing as a refusal.
std::string refusal(const Json& answer, const std::string& profile = "scalp") {
  try {
    build_scalp_trigger_watch(answer, 100.0, kMarket, kNow, profile);
  } catch (const PlanValidationError& error) {
    return error.what();
  }
  return {};
}

TEST(BuildScalpTriggerWatch, KeepsOnlyZonesOnThePullBackPath) {
  // The first zone reaches up to 99.95, just 0.05 below the price and within the base noise of
  // 0.10. The second, 99.30 to 99.70, is a real pull-back. The third lies far enough away, but its
  // target of 100.05 leaves almost no room above the current price.
  const Json watch = build_scalp_trigger_watch(
      long_answer(Json::array({candidate(99.85, 0.10), candidate(99.50, 0.20),
                               candidate(99.70, 0.1, 80, Json{{"take_profit_price", 100.05}})})),
      100.0, kMarket, kNow);
  EXPECT_NEAR(watch["base_noise"].get<double>(), 0.10, 1e-9);
  ASSERT_EQ(watch["candidates"].size(), 1u);
  // The index is the candidate's one-based place in the answer, not its place in the filtered
  // list; the survivor is first here but was second there.
  EXPECT_EQ(watch["candidates"][0]["index"], 2);
  EXPECT_EQ(watch["candidates"][0]["status"], "WAITING");
  EXPECT_EQ(watch["entry_semantics"], "REACTION_MARKET_AFTER_CONFIRMATION");
  EXPECT_EQ(watch["candidates"][0]["shared_structural_stop"], true);
  EXPECT_NEAR(watch["cancel_if_price_reaches"].get<double>(), 100.4, 1e-9);

  const std::string none = "AI未返回位于当前价格路径上的有效短线候选入场区";
  // The two dropped kinds are tried alone, so that each is seen to be refused for itself. With no
  // zone left, building throws instead of returning an empty watch.
  EXPECT_EQ(refusal(long_answer(Json::array({candidate(99.85, 0.10)}))), none);
  EXPECT_EQ(refusal(long_answer(Json::array({candidate(99.50, 0.2, 80, Json{{"take_profit_price", 100.05}})}))), none);
  EXPECT_EQ(refusal(Json{{"side", "LONG"}}), "短线等待确认需要返回entry_candidates");
  EXPECT_EQ(refusal(Json{{"entry_candidates", Json::array({candidate(99.5, 0.2)})}}), "短线观察计划缺少明确的第一段方向");
  // The zone's lower edge is 99.50 - 0.20 = 99.30. A stop at 99.25 lies beyond it, but by 0.05,
  // which is less than the noise buffer.
  EXPECT_EQ(refusal(long_answer(Json::array({candidate(99.50, 0.2, 80, Json{{"stop_price", 99.25}})}))),
            "短线止损必须位于最深候选观察区和正常波动缓冲之外");
  // A breakout-style candidate is dropped like an unreachable zone, so the refusal is the general
  // one about missing candidates.
  EXPECT_EQ(refusal(long_answer(Json::array({candidate(99.50, 0.2, 80, Json{{"confirmation_style", "BREAKOUT"}})}))),
            none);
  // An unreadable confidence is an input error with its own exception type, not a refusal of the
  // plan.
  EXPECT_THROW(build_scalp_trigger_watch(long_answer(Json::array({candidate(99.5, 0.2, 80, Json{{"confidence", "high"}})})),
                                         100.0, kMarket, kNow),
               ValueError);
}

TEST(BuildScalpTriggerWatch, SideSecondCandidatesExpiryAndDwellFollowThePolicy) {
  // No side: the most confident named candidate decides, the earlier on a tie.
  const Json unnamed = Json::array({candidate(99.5, 0.2, 70, Json{{"side", "LONG"}}),
                                    candidate(100.5, 0.2, 80, Json{{"side", "SHORT"}, {"stop_price", 101.5},
                                                                   {"take_profit_price", 98.5}})});
  EXPECT_EQ(build_scalp_trigger_watch(Json{{"entry_candidates", unnamed}}, 100.0, kMarket, kNow)["side"], "SHORT");

  // A second zone needs max(65, first + 5); outside the scalp profile only the first stays.
  const Json pair = Json::array({candidate(99.5, 0.2, 70), candidate(99.0, 0.2, 72)});
  // The first zone has 70, so the second needs 75: 72 is dropped, and exactly 75 in the next case
  // is kept.
  EXPECT_EQ(build_scalp_trigger_watch(long_answer(pair), 100.0, kMarket, kNow)["candidates"].size(), 1u);
  const Json strong = Json::array({candidate(99.5, 0.2, 70), candidate(99.0, 0.2, 75)});
  EXPECT_EQ(build_scalp_trigger_watch(long_answer(strong), 100.0, kMarket, kNow)["candidates"].size(), 2u);
  EXPECT_EQ(build_scalp_trigger_watch(long_answer(strong), 100.0, kMarket, kNow, "short")["candidates"].size(), 1u);

  struct ExpiryCase {
    Json seconds;
    double expected;
  };
  // The requested seconds are held between 60 and 300, and 180 applies when the key is absent. A
  // null in the table means the key is not written at all.
  for (const ExpiryCase& c : {ExpiryCase{20, 60}, ExpiryCase{1000, 300}, ExpiryCase{nullptr, 180}}) {
    Json answer = long_answer(Json::array({candidate(99.5, 0.2)}));
    if (!c.seconds.is_null()) answer["confirmation_expires_seconds"] = c.seconds;
    const Json watch = build_scalp_trigger_watch(answer, 100.0, kMarket, kNow);
    EXPECT_EQ(watch["expires_at"].get<double>() - kNow, c.expected) << c.seconds;
  }

  struct DwellCase {
    const char* profile;
    double confidence;
    int given;
    int expected;
  };
  // The dwell time depends on profile and confidence as well as on the request: 3, 20 and 0
  // seconds are raised to 6, 50 and 14.
  for (const DwellCase& c : {DwellCase{"scalp", 80, 3, 6}, DwellCase{"swing", 60, 20, 50}, DwellCase{"scalp", 50, 0, 14}}) {
    const Json answer = long_answer(Json::array({candidate(99.5, 0.2, c.confidence, Json{{"dwell_seconds", c.given}})}));
    const Json watch = build_scalp_trigger_watch(answer, 100.0, kMarket, kNow, c.profile);
    EXPECT_EQ(watch["candidates"][0]["dwell_seconds"], c.expected) << c.profile << " " << c.given;
  }

  // A supplied escape at the exclusive lower end gives way to the derived one.
  Json answer = long_answer(Json::array({candidate(99.5, 0.2)}), Json{{"cancel_if_price_reaches", 100.4}});
  EXPECT_NEAR(build_scalp_trigger_watch(answer, 100.0, kMarket, kNow)["cancel_if_price_reaches"].get<double>(), 100.4,
              1e-9);
  // 100.9 lies above the lower end, so the supplied escape price is kept as given.
  answer["cancel_if_price_reaches"] = 100.9;
  EXPECT_NEAR(build_scalp_trigger_watch(answer, 100.0, kMarket, kNow)["cancel_if_price_reaches"].get<double>(), 100.9,
              1e-9);
}

// ---- Watch updates -------------------------------------------------------------------------------------

class ScalpWatchUpdateTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh watch on one zone, 99.30 to 99.70, built at kNow with price
  // 100.00 and spread 0.10.
  ScalpWatchUpdateTest() : watch(build_scalp_trigger_watch(long_answer(Json::array({candidate(99.5, 0.2)})), 100.0,
                                                           kMarket, kNow)) {}
  // Moves the time on by three seconds before handing over the sample, so the first one arrives at
  // kNow + 3. The ATR and tick size stay fixed; price and spread are what the tests vary.
  ScalpWatchUpdate observe(double price, double spread = 0.1) {
    t += 3.0;
    return update_scalp_trigger_watch(watch, price, spread, 1.0, 0.01, t);
  }
  // Three in-zone prices within the narrow limit over six seconds: a pause.
  void pause() {
    // The first and third samples are six seconds apart. A failed ASSERT in this helper leaves the
    // helper alone, not the calling test.
    observe(99.50);
    observe(99.52);
    EXPECT_TRUE(observe(99.51).confirmed.is_null());
    ASSERT_TRUE(watch["candidates"][0].contains("pause_ready_at"));
  }
  // Changed in place by each observe() call; the tests read the candidate's state from here.
  Json watch;
  double t = kNow;
};

TEST_F(ScalpWatchUpdateTest, APauseThenARisingReleaseConfirms) {
  pause();
  EXPECT_NEAR(watch["candidates"][0]["release_buffer"].get<double>(), 0.05, 1e-9);
  // 99.58 is 0.06 above the highest pause price of 99.52, just more than the release buffer of
  // 0.05.
  EXPECT_TRUE(observe(99.58).confirmed.is_null());  // one accepted sample, no step yet
  // A second accepted sample that is higher than the first completes the release.
  const ScalpWatchUpdate update = observe(99.60);
  ASSERT_TRUE(update.confirmed.is_object());
  EXPECT_EQ(update.end_reason, "");
  // Refers into update, which therefore has to stay alive while the confirmation is read.
  const Json& confirmation = update.confirmed["confirmation"];
  const double confirmed = confirmation["confirmed_confidence"].get<double>();
  EXPECT_GT(confirmed, 81.0);
  EXPECT_LT(confirmed, 82.0);
  EXPECT_EQ(confirmation["stable_absorption"], false);
  EXPECT_EQ(watch["candidates"][0]["status"], "CONFIRMED");

  // The plan takes the confidence raised by the confirmation, not the candidate's original 80, and
  // expires after one minute because the reaction is fresh only briefly.
  const Json plan = market_plan_from_candidate(watch, update.confirmed, 99.6);
  EXPECT_EQ(plan["entry_type"], "MARKET");
  EXPECT_EQ(plan["expires_minutes"], 1);
  EXPECT_EQ(plan["expected_holding_minutes"], 30);
  EXPECT_EQ(plan["confidence"], confirmation["confirmed_confidence"]);
  EXPECT_EQ(plan["reason"], "候选区1完成停顿观察后向计划方向有效离开并保持：回踩前低");
}

TEST_F(ScalpWatchUpdateTest, AnAdverseMoveResetsThePauseAndASpreadSpikeFreezesTheWatch) {
  pause();
  // A full copy, so the comparison below also notices a stored sample or a changed timestamp.
  const Json paused = watch;
  EXPECT_TRUE(observe(99.60, 0.3).confirmed.is_null());
  EXPECT_EQ(watch, paused);  // three times the initial spread: nothing changes

  // The pause low is 99.50 and the larger buffer is 0.10, so the limit is 99.40. 99.30 breaks it
  // while still touching the zone's lower edge, so the candidate starts over instead of being
  // passed.
  observe(99.30);  // below pause low - max(noise, release buffer)
  const Json& reset = watch["candidates"][0];
  EXPECT_FALSE(reset.contains("pause_ready_at"));
  EXPECT_TRUE(reset["samples"].empty());
  EXPECT_EQ(reset["status"], "WAITING");
}

TEST_F(ScalpWatchUpdateTest, EndsOnTheEscapeOnExpiryAndWhenEveryZonePassed) {
  // Reaching the escape price exactly already ends the watch.
  EXPECT_EQ(observe(100.4).end_reason, "price_moved_to_target_without_entry");
  // 99.0 is below the zone's lower edge of 99.30. The only candidate is passed, and with it the
  // whole watch.
  EXPECT_EQ(observe(99.0).end_reason, "all_candidates_passed_without_confirmation");
  EXPECT_EQ(watch["candidates"][0]["status"], "PASSED_WITHOUT_CONFIRMATION");
  // Expiry holds at the exact second, and it is reported even though the candidate is already
  // marked as passed, so it takes precedence over the candidate states.
  EXPECT_EQ(update_scalp_trigger_watch(watch, 99.5, 0.1, 1.0, 0.01, kNow + 180).end_reason, "confirmation_expired");
}

TEST(ScalpTriggerWatchCompatibility, EveryReason) {
  // A freshly built watch is compatible, which the function reports with an empty string. The
  // variants below are copies of it with one thing spoiled.
  Json good = build_scalp_trigger_watch(long_answer(Json::array({candidate(99.5, 0.2)})), 100.0, kMarket, kNow);
  EXPECT_EQ(scalp_trigger_watch_compatibility_reason(good), "");
  struct Case {
    Json watch;
    const char* reason;
  };
  Json old_form = good;
  old_form["entry_semantics"] = "BREAKOUT_OR_REACTION";
  Json empty = good;
  empty["candidates"] = Json::array();
  Json broken = good;
  // The valid candidate stays in the list: a single malformed entry is enough to make the stored
  // watch unusable.
  broken["candidates"].push_back(7);
  Json breakout = good;
  // Written in lower case to show that the style is recognised regardless of case.
  breakout["candidates"][0]["confirmation_style"] = "breakout";
  for (const Case& c : {Case{Json("x"), "候选区观察状态格式无效"},
                        Case{old_form, "候选区观察计划来自旧版本，需要按最新报价重新分析"},
                        Case{empty, "候选区观察计划缺少有效候选区"},
                        Case{broken, "候选区观察计划包含无效候选区"},
                        Case{breakout, "候选区观察计划使用了已废弃的突破确认语义"}}) {
    EXPECT_EQ(scalp_trigger_watch_compatibility_reason(c.watch), c.reason);
  }
  // The watch survives a JSON round trip unchanged, as runtime.json stores it.
  EXPECT_EQ(Json::parse(good.dump()), good);
}

}  // namespace
}  // namespace brightloom::pure_ai
