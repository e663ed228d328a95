/*
 * Exercises the hybrid regime classifier and the range-edge breakout detector with small hand-made
 * snapshots whose expected scores can be worked out by hand. Most tests take a calm baseline
 * snapshot, change a few fields and classify it at a pinned time, so results do not depend on the
 * wall clock. The range-edge tests call the detector directly with an M5 frame scaled to make
 * distances easy to read. The last tests run fixture markets and check that the same market
 * classifies alike whichever form it arrives in. No state is shared between tests; each builds its
 * own snapshots.
 */
#include "brightloom/hybrid/hybrid_classifier.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/market/market_features.h"
#include "support/fake_clock.h"
#include "support/hybrid_fixtures.h"

namespace brightloom {
namespace {

// Ages in the previous-state tests are written relative to this instant, 2023-11-14T22:13:20 UTC,
// so an elapsed time is exact and repeatable.
constexpr double kNow = 1700000000.0;

// Collects keys in iteration order without sorting, so comparing the result with a fixed list
// checks the order of fields as well as their presence.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// Matches a whole evidence entry, not a substring, so a change in wording or number formatting
// makes the lookup fail.
bool has_evidence(const Json& classification, std::string_view text) {
  for (const Json& item : classification["evidence"]) {
    if (item == text) return true;
  }
  return false;
}

// A feature snapshot with a valid fresh quote; `outlook` strengths give the base scores.
Json features(double trend = 0.0, double range = 0.0) {
  // With both strengths at zero this baseline has no blockers and classifies as TRANSITION. The
  // empty timeframes object makes its data quality PARTIAL and adds the incomplete-higher-frames
  // evidence; tests that need better quality must add frames themselves.
  return Json{{"bid", 100.0},
              {"ask", 100.1},
              {"quote_age_seconds", 1.0},
              {"latest_bar_age_seconds", 20},
              {"bar_clock_skew_seconds", 0},
              {"timeframes", Json::object()},
              {"forward_market_outlook", {{"one_way_risk_strength", trend}, {"range_case_strength", range}}}};
}

// A null previous means there is no earlier state to hold, so the candidate regime shows through.
// Pass a previous record to exercise the 900-second hold.
HybridRegimeClassification classify(const Json& snapshot, Json previous = nullptr, double now = kNow,
                                    double hold = 900.0) {
  HybridClassifyOptions options;
  options.previous = std::move(previous);
  options.now = now;
  options.minimum_hold_seconds = hold;
  return classify_hybrid_regime(snapshot, options);
}

TEST(HybridClassifier, EmptySnapshotIsADataSafetyState) {
  // An empty object, a bare number and an empty array must all end in the same blocked result
  // rather than an exception, because none of them yields a readable quote.
  for (const Json& snapshot : {Json::object(), Json(3), Json::array()}) {
    const Json c = classify(snapshot);
    EXPECT_EQ(c["regime"], "EXTREME_RISK");
    EXPECT_EQ(c["confidence"], 100.0);
    EXPECT_EQ(c["reason"], "实时报价无效");
    EXPECT_EQ(c["data_quality"], "BLOCKED");
    EXPECT_EQ(c["hard_data_blockers"], Json::array({"实时报价无效"}));
    // Probabilities describe the scores, not the regime: with both scores at zero, TRANSITION
    // takes the full 100 even though the regime is EXTREME_RISK.
    EXPECT_EQ(loose::dump_compact(c["probabilities"]), R"({"TREND":0.0,"RANGE":0.0,"TRANSITION":100.0})");
    EXPECT_EQ(c["trend_score"], 0.0);
    EXPECT_EQ(c["range_score"], 0.0);
    EXPECT_TRUE(has_evidence(c, "高周期数据尚未完整"));
    EXPECT_EQ(c["strategy_route"]["allowed_strategies"], Json::array({"WAIT"}));
    EXPECT_EQ(c["strategy_route"]["state"], "WAIT_DATA");
  }
  // The vector comparison is order-sensitive, so adding, removing or moving a classification field
  // requires updating this list.
  EXPECT_EQ(keys_of(classify(Json::object())),
            (std::vector<std::string>{"regime", "confidence", "probabilities", "trend_score", "range_score",
                                      "one_way_risk", "micro_shock", "short_term_pressure", "martingale_guard",
                                      "range_edge_breakout", "data_quality", "hard_data_blockers", "spread_context",
                                      "state_held", "evidence", "reason", "as_of_utc", "strategy_route"}));
}

TEST(HybridClassifier, HardDataBlockersAtTheirLimits) {
  struct Case {
    const char* key;
    Json value;
    std::vector<std::string> blockers;
  };
  // Pairs sit on either side of each limit: a quote age of 10 passes and 11 blocks, a bar age of
  // 240 passes and 241 blocks. Clock skew counts in both directions, so -121 blocks while 120
  // passes. An ask of 99.9 lies below the bid of 100 and makes the quote invalid.
  const std::vector<Case> cases = {
      {"quote_age_seconds", 11, {"实时报价过期"}},
      {"quote_age_seconds", 10, {}},
      {"quote_age_seconds", nullptr, {}},
      {"latest_bar_age_seconds", 241, {"最新K线过期"}},
      {"latest_bar_age_seconds", 240, {}},
      {"bar_clock_skew_seconds", 120, {}},
      {"bar_clock_skew_seconds", -121, {"K线时钟偏移异常"}},
      {"ask", 99.9, {"实时报价无效"}},
  };
  for (const Case& c : cases) {
    Json snapshot = features(0, 0);
    // A null value in the table means the key is removed, which checks that a missing quote age
    // does not block on its own.
    if (c.value.is_null()) snapshot.erase(c.key);
    else snapshot[c.key] = c.value;
    const Json got = classify(snapshot);
    EXPECT_EQ(got["hard_data_blockers"], Json(c.blockers)) << c.key << "=" << c.value;
    // The baseline scores are 0 and 0, so without a blocker the regime falls to TRANSITION; any
    // blocker overrides it with EXTREME_RISK.
    EXPECT_EQ(got["regime"], c.blockers.empty() ? "TRANSITION" : "EXTREME_RISK") << c.key;
    EXPECT_EQ(got["data_quality"], c.blockers.empty() ? "PARTIAL" : "BLOCKED") << c.key;
  }
  // Two blockers at once are both reported, quote before bar, joined by a full-width semicolon.
  // The strong trend score cannot win the regime but stays visible in the output.
  Json both = features(80, 0);
  both["quote_age_seconds"] = 30;
  both["latest_bar_age_seconds"] = 999999;
  const Json got = classify(both);
  EXPECT_EQ(got["reason"], "实时报价过期；最新K线过期");
  EXPECT_EQ(got["confidence"], 100.0);
  EXPECT_EQ(got["trend_score"], 80.0);  // the evidence is still reported
}

TEST(HybridClassifier, CandidateRegimeThresholds) {
  struct Case {
    double trend, range;
    const char* regime;
    double confidence;
  };
  // TREND confidence follows 55 plus 0.8 per point of separation: 62 against 50 gives 55 + 9.6 =
  // 64.6, and 100 against 0 would give 135 but stops at 100. The TRANSITION values match 45 plus
  // 0.35 per point of absolute separation, rounded to one decimal: 14 points give 49.9 and 11.99
  // points give 49.2.
  const std::vector<Case> cases = {
      {62, 50, "TREND", 64.6},         // separation 12
      {61.99, 50, "TRANSITION", 49.2},
      {48, 58, "RANGE", 61},           // separation -10
      {66, 80, "TRANSITION", 49.9},    // trend score not below 66
      {100, 0, "TREND", 100},
  };
  for (const Case& c : cases) {
    const Json got = classify(features(c.trend, c.range));
    EXPECT_EQ(got["regime"], c.regime) << c.trend << "/" << c.range;
    EXPECT_DOUBLE_EQ(got["confidence"].get<double>(), c.confidence) << c.trend << "/" << c.range;
  }
  // Each score is halved here, 62 to 31 and 50 to 25, and TRANSITION takes the remaining 44, so
  // the three add up to 100.
  const Json p = classify(features(62, 50))["probabilities"];
  EXPECT_EQ(loose::dump_compact(p), R"({"TREND":31.0,"RANGE":25.0,"TRANSITION":44.0})");
}

TEST(HybridClassifier, HigherFramesSetQualityAndAlignment) {
  Json one = features(62, 50);
  // A single higher frame is enough to earn the alignment bonus and drop the incomplete-data
  // evidence, but not enough to lift the quality from PARTIAL to OK.
  one["timeframes"]["m5"] = {{"directional_efficiency", 0.7}};
  const Json partial = classify(one);
  EXPECT_EQ(partial["data_quality"], "PARTIAL");
  EXPECT_DOUBLE_EQ(partial["trend_score"].get<double>(), 69.0);  // aligned share 1: +7
  EXPECT_TRUE(has_evidence(partial, "高周期方向效率多数同步"));
  EXPECT_FALSE(has_evidence(partial, "高周期数据尚未完整"));

  Json two = one;
  // The regime record's path efficiency comes first; one of two aligned leaves the score alone.
  two["timeframes"]["m15"] = {{"directional_efficiency", 0.9}, {"regime", {{"close_path_efficiency", 0.2}}}};
  // If the frame's own 0.9 were used, both frames would be aligned and the score would rise to 69
  // as before. It stays at 62, which shows that the nested 0.2 took precedence.
  const Json ok = classify(two);
  EXPECT_EQ(ok["data_quality"], "OK");
  EXPECT_DOUBLE_EQ(ok["trend_score"].get<double>(), 62.0);
  EXPECT_FALSE(has_evidence(ok, "高周期方向效率多数同步"));
  // Separation is back to 12, giving 55 + 9.6, and the two higher frames add 3 points each, for
  // 70.6.
  EXPECT_DOUBLE_EQ(ok["confidence"].get<double>(), 55 + 0.8 * 12 + 3 * 2);
}

TEST(HybridClassifier, MinimumHoldKeepsADirectSwitch) {
  const Json trend = features(80, 20);
  // RANGE is 600 seconds old, under the 900-second hold, so the switch to TREND is put off. The
  // reason keeps the waiting TREND explanation after the hold notice.
  const Json held = classify(trend, Json{{"regime", "RANGE"}, {"regime_since", kNow - 600}});
  EXPECT_EQ(held["regime"], "RANGE");
  EXPECT_EQ(held["state_held"], true);
  EXPECT_EQ(held["reason"], "当前证据准备切换，但仍在最短状态保持期内：多周期方向效率和波幅扩张支持趋势状态");
  // Holding changes the regime label but not the confidence, which still measures the new
  // evidence. The strategy route, in contrast, follows the held label.
  EXPECT_EQ(held["confidence"], classify(trend)["confidence"]);
  EXPECT_EQ(held["strategy_route"]["background_regime"], "RANGE");

  // The limit is exclusive: at exactly 900 seconds the old state no longer holds.
  const Json switched = classify(trend, Json{{"regime", "RANGE"}, {"regime_since", kNow - 900}});
  EXPECT_EQ(switched["regime"], "TREND");
  EXPECT_EQ(switched["state_held"], false);

  // TRANSITION and EXTREME_RISK are one second old and still give way, so those states are not
  // protected by the hold. A start time of zero and an empty record do not hold anything either.
  for (const Json& previous : {Json{{"regime", "TRANSITION"}, {"regime_since", kNow - 1}},
                               Json{{"regime", "EXTREME_RISK"}, {"regime_since", kNow - 1}},
                               Json{{"regime", "RANGE"}, {"regime_since", 0}}, Json::object()}) {
    EXPECT_EQ(classify(trend, previous)["regime"], "TREND") << previous;
  }
  // Held the other way, and never into TRANSITION.
  EXPECT_EQ(classify(features(20, 80), Json{{"regime", "trend"}, {"regime_since", kNow - 10}})["regime"], "TREND");
  // Weak evidence ends a trend at once, even one that is ten seconds old; the hold delays a direct
  // swap between TREND and RANGE, not a fall back to TRANSITION.
  EXPECT_EQ(classify(features(50, 50), Json{{"regime", "TREND"}, {"regime_since", kNow - 10}})["regime"], "TRANSITION");
  // A negative hold does not fall back to 900 seconds: RANGE is ten seconds old and would
  // otherwise have been kept.
  EXPECT_EQ(classify(trend, Json{{"regime", "RANGE"}, {"regime_since", kNow - 10}}, kNow, -5)["regime"], "TREND");
}

TEST(HybridClassifier, RapidMoveWithoutFollowThrough) {
  // Equal scores of 50 would give TRANSITION on their own, so the RANGE result below comes from
  // the shock.
  Json transition = features(50, 50);
  transition["micro_shock"] = {{"rapid_directional_move", true}, {"reversal_risk", true}, {"reason", ""},
                               {"martingale_restricted_side", "LONG"}};
  const Json got = classify(transition);
  EXPECT_EQ(got["regime"], "RANGE");
  EXPECT_EQ(got["confidence"], 45.0);
  EXPECT_EQ(got["reason"], "M1快速单边尚未获高周期确认，保留震荡候选并降低受冲击方向风险");
  EXPECT_TRUE(has_evidence(got, "M1快速单边冲击"));
  EXPECT_TRUE(has_evidence(got, "快速位移后存在超跌/超涨反转风险"));
  // The restricted side travels from the shock record into the martingale guard, which is how a
  // fast move limits one direction while the regime stays RANGE.
  EXPECT_EQ(got["martingale_guard"]["restricted_side"], "LONG");

  // A clear trend is not downgraded by the shock. The regime and the capped confidence stay, a
  // note is appended to the reason, and the shock's own text becomes the guard's reason.
  Json trend = features(90, 10);
  trend["micro_shock"] = {{"rapid_directional_move", true}, {"reason", "M1三根急涨"}};
  const Json kept = classify(trend);
  EXPECT_EQ(kept["regime"], "TREND");
  EXPECT_EQ(kept["confidence"], 100.0);
  EXPECT_EQ(kept["reason"], "多周期方向效率和波幅扩张支持趋势状态；M1快速单边仅作为马丁降权信号，仍需执行层复核");
  EXPECT_EQ(kept["martingale_guard"]["reason"], "M1三根急涨");

  // M5 and M15 follow-through leaves the candidate alone.
  transition["timeframes"] = {{"m5", {{"directional_efficiency", 0.6}}}, {"m15", {{"directional_efficiency", 0.6}}}};
  EXPECT_EQ(classify(transition)["regime"], "TRANSITION");
}

TEST(HybridClassifier, DeltaPressureAndAbsorption) {
  Json sustained = features(40, 40);
  sustained["short_term_pressure"] = {{"score", 55}, {"delta_pressure", true}, {"delta_direction", "short"},
                                      {"evidence", {"a", "b", "c", "d"}}};
  const Json got = classify(sustained);
  // The risk ends at 65, above both the trend score of 40 and the pressure score of 55, so
  // confirmed delta pressure adds to the risk instead of merely setting a floor.
  EXPECT_EQ(got["one_way_risk"], 65.0);
  EXPECT_EQ(got["martingale_guard"]["blocks_new_martingale"], true);
  EXPECT_EQ(got["martingale_guard"]["reason"], "持续同向Delta与价格路径确认单边压力，等待突破/回撤重新确认");
  // At most three pressure evidence entries are taken over: c is third and kept, d is fourth and
  // dropped. The pressure record itself is passed through whole, as the last check here shows.
  EXPECT_TRUE(has_evidence(got, "c"));
  EXPECT_FALSE(has_evidence(got, "d"));
  EXPECT_EQ(got["short_term_pressure"], sustained["short_term_pressure"]);

  Json burst = features(56, 40);
  burst["timeframes"]["m1"] = {{"latest_delta_ratio", -0.4}, {"latest_volume_vs_median", 1.5}};
  burst["martingale_micro_regime"] = {{"regime_30m", {{"recent_range_expansion_ratio", 1.3}}}};
  // Strong delta on raised volume with an expansion of 1.3 adds 8 to the trend score, 56 to 64.
  // The delta is negative, so the bonus depends on its size, not on an upward direction.
  EXPECT_EQ(classify(burst)["trend_score"], 64.0);
  EXPECT_TRUE(has_evidence(classify(burst), "放量Delta与真实波幅扩张同向"));
  burst["martingale_micro_regime"]["regime_30m"]["recent_range_expansion_ratio"] = 1.1;
  // The same delta with expansion of 1.1 reads as absorption: the move did not widen the range, so
  // the range score gains 4 instead, 40 to 44.
  EXPECT_EQ(classify(burst)["range_score"], 44.0);
}

TEST(HybridClassifier, SpreadIsACostNotAState) {
  Json wide = features(62, 50);
  wide["bid"] = 100.0;
  wide["ask"] = 100.9;
  wide["timeframes"]["m1"] = {{"atr14", 1.0}};
  const Json got = classify(wide);
  // The spread is 100.9 - 100.0 = 0.9 against an M1 ATR of 1.0, hence 0.9 here and 0.90倍 in the
  // evidence text.
  EXPECT_DOUBLE_EQ(got["spread_context"]["spread_to_m1_atr"].get<double>(), 0.9);
  EXPECT_EQ(got["spread_context"]["warning"], true);
  EXPECT_EQ(got["spread_context"]["policy"], "cost_only_until_execution_net_reward_fails");
  EXPECT_TRUE(has_evidence(got, "当前点差约为M1 ATR的0.90倍，将作为执行成本而非行情状态"));
  EXPECT_EQ(got["regime"], "TREND");
  // Equal confidence with the narrow-spread baseline shows that neither the wide spread nor the
  // added M1 frame moves the result; M1 does not earn the per-frame bonus of the higher frames.
  EXPECT_EQ(got["confidence"], classify(features(62, 50))["confidence"]);
}

TEST(HybridClassifier, EvidenceIsDistinctAndCapped) {
  Json many = features(0, 0);
  many["forward_market_outlook"]["one_way_evidence"] = {"x", "x", "a", "b", "c"};
  many["forward_market_outlook"]["range_evidence"] = {"d", "e", "f", "g", "h"};
  const Json evidence = classify(many)["evidence"];
  // The result fits a limit of four entries per list applied before duplicates are removed: x, x,
  // a, b use up the first list's places, so c is lost although three distinct entries remain. The
  // second list keeps d to g, and the data notice comes last.
  EXPECT_EQ(evidence, Json::array({"x", "a", "b", "d", "e", "f", "g", "高周期数据尚未完整"}));
}

TEST(HybridClassifier, ClassificationTime) {
  EXPECT_EQ(classify(features(), nullptr, 1700000000.0)["as_of_utc"], "2023-11-14T22:13:20+00:00");
  // Whole seconds print without a fraction, while a fractional time prints six digits.
  EXPECT_EQ(classify(features(), nullptr, 1700000000.25)["as_of_utc"], "2023-11-14T22:13:20.250000+00:00");
  // A finite time far outside the calendar range must not throw; what text it yields is left open.
  EXPECT_NO_THROW(classify(features(), nullptr, 1e300));
  testing::FakeClock clock(1700000060.0);
  HybridClassifyOptions options;
  options.clock = &clock;
  // NaN stands for no usable time, so the classifier reads the supplied clock instead: 1700000060
  // is 60 seconds after the pinned time, hence 22:14:20. The clock is held by pointer and must
  // outlive the call.
  options.now = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(classify_hybrid_regime(features(), options)["as_of_utc"], "2023-11-14T22:14:20+00:00");
}

TEST(HybridClassifier, HostileFieldsNeverThrow) {
  // Puts the wrong type in nearly every frame field, including text where numbers belong and bars
  // that are not records, so each reader must cope with bad input by itself.
  const Json odd_frame = {{"directional_efficiency", "high"},
                          {"regime", "x"},
                          {"atr14", "inf"},
                          {"nearest_resistance", {"x", nullptr}},
                          {"nearest_support", "none"},
                          {"recent_bars", {1, "a", {{"open", "x"}, {"close", {1}}}}},
                          {"latest_delta_ratio", Json::object()},
                          {"delta_available", "no"}};
  const Json hostile = {{"bid", "1e400"},
                        {"ask", {1, 2}},
                        {"quote_age_seconds", "nan"},
                        {"timeframes", {{"m1", odd_frame}, {"m5", odd_frame}, {"m15", "x"}, {"h1", {1}}}},
                        {"forward_market_outlook", {{"one_way_evidence", "not a list"}, {"range_evidence", {{{"a", 1}}}}}},
                        {"micro_shock", {{"rapid_directional_move", "yes"}, {"reason", {{"x", 1}}}}},
                        {"short_term_pressure", {{"score", {1}}, {"delta_pressure", 1}, {"delta_direction", 5}}},
                        {"martingale_micro_regime", "x"},
                        {"regime_outlook", {{"quality", 1}, {"breakout", "x"}}},
                        {"micro_regime", 3}};
  // The previous state comes from outside the snapshot and can be malformed too: once as a plain
  // string, once as a record with unusable fields.
  for (const Json& previous : {Json("x"), Json{{"regime", {1}}, {"regime_since", "x"}}}) {
    // Declared before the macro because ASSERT_NO_THROW runs its statement in an inner scope, and
    // the checks below need the result.
    Json got;
    ASSERT_NO_THROW(got = classify(hostile, previous));
    EXPECT_EQ(got["regime"], "EXTREME_RISK");  // an unreadable quote is a blocker
    Json route;
    // The route builder gets the hostile data as well, not just the classifier's output, and must
    // settle on WAIT without throwing.
    ASSERT_NO_THROW(route = build_hybrid_strategy_route(hostile, got, Json::object(), hostile));
    EXPECT_EQ(route["allowed_strategies"], Json::array({"WAIT"}));
  }
}

// ---- Range-edge breakout -------------------------------------------------------------------------

// Price 100 (exactly, with the default quote), M5 edge frame with ATR 1.
Json edge_summary(Json m5, double bid = 99.5, double ask = 100.5) {
  Json summary = features();
  // The baseline quote of 100.0 and 100.1 has its midpoint at 100.05, which would break the tie
  // cases; 99.5 and 100.5 are exact in binary and centre on 100.
  summary["bid"] = bid;
  summary["ask"] = ask;
  // With an ATR of 1, a price distance equals its distance in ATR: a level at 100.5 is 0.5 away.
  // This overwrites any atr14 the caller put in the frame.
  m5["atr14"] = 1.0;
  summary["timeframes"]["m5"] = std::move(m5);
  return summary;
}

// Bars carry just open and close, listed in time order, so the structure checks built on them
// depend on candle bodies and not on highs or lows.
Json bars(const std::vector<std::pair<double, double>>& open_close) {
  Json out = Json::array();
  for (auto [open, close] : open_close) out.push_back({{"open", open}, {"close", close}});
  return out;
}

TEST(RangeEdgeBreakout, PicksTheNearestEdgeAndTheUpperOnATie) {
  // Both edges are exactly 0.5 ATR from 100. The upper one must win so that the outcome does not
  // depend on chance ordering.
  const Json tie = range_edge_breakout(edge_summary(
      {{"nearest_resistance", {{{"price", 100.5}}}}, {"nearest_support", {{{"price", 99.5}}}}}));
  EXPECT_EQ(tie["at_edge"], true);
  EXPECT_EQ(tie["level"], 100.5);
  EXPECT_EQ(tie["distance_atr"], 0.5);
  EXPECT_EQ(tie["reason"], "已到震荡边缘，但Delta方向或成交量未达到突破确认条件");
  const Json lower = range_edge_breakout(edge_summary(
      {{"nearest_resistance", {{{"price", 100.6}}}}, {"nearest_support", {{{"price", 99.5}}}}}));
  EXPECT_EQ(lower["level"], 99.5);

  // A level 0.8 ATR away is too far to count as an edge, and the distance field is then left out
  // rather than set to zero.
  const Json none = range_edge_breakout(edge_summary({{"nearest_resistance", {{{"price", 100.8}}}}}));
  EXPECT_EQ(none["at_edge"], false);
  EXPECT_EQ(none["reason"], "缺少可验证的震荡边缘或Delta证据");
  EXPECT_FALSE(none.contains("distance_atr"));
  EXPECT_EQ(range_edge_breakout(edge_summary({{"nearest_resistance", {{{"price", "x"}}}}}))["at_edge"], false);
  // The level is just 0.2 ATR away, yet an unreadable delta ratio cancels the edge. A missing
  // ratio does not, as the tie case above shows.
  EXPECT_EQ(range_edge_breakout(edge_summary({{"nearest_resistance", {{{"price", 100.2}}}},
                                              {"latest_delta_ratio", "bad"}}))["at_edge"],
            false);
  EXPECT_EQ(range_edge_breakout(Json::object())["at_edge"], false);
}

TEST(RangeEdgeBreakout, DeltaAndPriceStructureVerdicts) {
  // The price is 0.2 ATR below resistance with a positive ratio, a positive five-bar sum and
  // raised volume, so delta alone can confirm an upward break.
  Json delta = {{"nearest_resistance", {{{"price", 100.2}}}}, {"latest_delta_ratio", 0.4},
                {"delta_sum_5_bars", 12}, {"latest_volume_vs_median", 1.5}};
  const Json confirmed = range_edge_breakout(edge_summary(delta));
  EXPECT_EQ(confirmed["eligible"], true);
  EXPECT_EQ(confirmed["delta_confirmed"], true);
  EXPECT_EQ(confirmed["direction"], "LONG");
  EXPECT_EQ(confirmed["direction_source"], "DELTA");
  EXPECT_EQ(confirmed["delta_ratio"], 0.4);
  EXPECT_EQ(confirmed["reason"], "震荡边缘出现同向放量Delta，等待AI确认结构突破");
  // An explicit false on delta_available outranks the numbers, which are left in place to prove
  // it.
  delta["delta_available"] = false;
  EXPECT_EQ(range_edge_breakout(edge_summary(delta))["delta_confirmed"], false);

  // Three rising M1 and M5 bodies with efficient paths below an unbroken resistance.
  Json summary = edge_summary({{"nearest_resistance", {{{"price", 100.2}}}},
                               {"directional_efficiency", 0.6},
                               {"recent_bars", bars({{99, 99.2}, {99.2, 99.5}, {99.5, 99.9}})}},
                              99.99, 100.01);
  summary["timeframes"]["m1"] = {{"directional_efficiency", 0.8},
                                 {"recent_bars", bars({{99.7, 99.8}, {99.8, 99.9}, {99.9, 100.0}})}};
  // No delta is supplied here, so direction and eligibility must come from the price structure
  // alone.
  const Json structure = range_edge_breakout(summary);
  EXPECT_EQ(structure["price_structure_confirmed"], true);
  EXPECT_EQ(structure["prebreak_ready"], true);
  EXPECT_EQ(structure["direction_source"], "PRICE_STRUCTURE");
  EXPECT_EQ(structure["eligible"], true);
  EXPECT_EQ(structure["direction"], "LONG");

  // Lowering M1 efficiency from 0.8 to 0.6 loses the confirmation but keeps the pre-break state.
  // That state names a direction source yet is not eligible, so callers must not treat it as a
  // confirmed breakout.
  summary["timeframes"]["m1"]["directional_efficiency"] = 0.6;
  const Json prebreak = range_edge_breakout(summary);
  EXPECT_EQ(prebreak["price_structure_confirmed"], false);
  EXPECT_EQ(prebreak["prebreak_ready"], true);
  EXPECT_EQ(prebreak["eligible"], false);
  EXPECT_EQ(prebreak["direction_source"], "PREBREAK_PRICE_STRUCTURE");
  EXPECT_EQ(prebreak["reason"], "M1/M5同向逼近未突破的结构位，可评估短效期条件STOP；尚非突破确认");

  summary["micro_shock"] = {{"reversal_risk", true}};
  EXPECT_EQ(range_edge_breakout(summary)["prebreak_ready"], false);
  // Clearing the shock restores the pre-break conditions, so the next failure can be put down to
  // the flat bar alone: its open and close are both 99.8.
  summary["micro_shock"] = Json::object();
  summary["timeframes"]["m1"]["recent_bars"] = bars({{99.7, 99.8}, {99.8, 99.8}, {99.9, 100.0}});  // a flat body
  EXPECT_EQ(range_edge_breakout(summary)["prebreak_ready"], false);
}

// ---- Market fixtures ------------------------------------------------------------------------------

TEST(HybridClassifier, FixtureMarkets) {
  // Each fixture carries its own time. Classifying it at kNow instead could make its quote or bars
  // look stale or skewed.
  const auto range = testing::hybrid_range_ladder();
  const Json ranged = classify(range.features, nullptr, range.now);
  EXPECT_EQ(ranged["regime"], "RANGE");
  EXPECT_EQ(ranged["data_quality"], "OK");
  EXPECT_EQ(ranged["strategy_route"]["preferred_execution"], "MARTINGALE");

  const auto trend = testing::hybrid_trend_breakout();
  const Json trended = classify(trend.features, nullptr, trend.now);
  EXPECT_EQ(trended["regime"], "TREND");
  EXPECT_EQ(trended["strategy_route"]["preferred_execution"], "TRADER_BREAKOUT");

  const auto stale = testing::hybrid_stale_quote();
  EXPECT_EQ(classify(stale.features, nullptr, stale.now)["reason"], "实时报价过期");
  const auto invalid = testing::hybrid_extreme_risk();
  EXPECT_EQ(classify(invalid.features, nullptr, invalid.now)["hard_data_blockers"], Json::array({"实时报价无效"}));

  const auto shock = testing::hybrid_shock();
  const Json shocked = classify(shock.features, nullptr, shock.now);
  EXPECT_EQ(shocked["micro_shock"]["rapid_directional_move"], true);
  EXPECT_EQ(shocked["strategy_route"]["state"], "HEDGE_STOP_ARMED");

  // A broker snapshot, its record form and its feature snapshot classify alike.
  HybridClassifyOptions options;
  options.now = range.now;
  // The typed snapshot, its JSON form and the prepared features must agree in the full record, not
  // just in the regime, so a field read by one path alone shows up here.
  EXPECT_EQ(classify_hybrid_regime(range.market, options), ranged);
  EXPECT_EQ(classify_hybrid_regime(range.market.to_json(), options), ranged);
}

TEST(HybridClassifier, ABuiltFeatureSnapshotClassifiesLikeItsMarket) {
  const auto range = testing::hybrid_range_ladder();
  // Works on a copy because the order flow is written into the market's fields below.
  BrokerMarketSnapshot market = range.market;
  // Order flow whose age comes from the clock: fresh at the classification time, stale an hour on.
  Json rows = Json::array();
  const BarSeries& m1 = market.m1();
  // The subtraction is unsigned, so the fixture must hold at least five M1 bars.
  for (std::size_t i = m1.size() - 5; i < m1.size(); ++i) {
    // Rows reuse the bars' own times so that the order flow lines up with the last five M1 bars.
    rows.push_back(Json{{"mt5_bar_time", m1[i].time}, {"binance_delta", 5.0}, {"delta_ratio", 0.1}});
  }
  market.fields()["external_time_aligned_order_flow"] =
      Json{{"generated_at", range.now - 5}, {"timeframes", {{"m1", {{"bars", rows}}}}}};
  HybridClassifyOptions options;
  options.now = range.now;
  // Serves as the reference: the market is classified directly, with the order flow five seconds
  // old at the classification time.
  const Json expected = classify_hybrid_regime(market, options);

  const Json later = summarize_market(market, testing::FakeClock(range.now + 3600));
  // Guards the check below: if the hour made no difference to the outlook, equal classifications
  // would prove nothing.
  ASSERT_NE(later["regime_outlook"], summarize_market(market, testing::FakeClock(range.now))["regime_outlook"]);
  // The prepared features carry an outlook from an hour later, yet the result must match the
  // reference, so time-dependent parts have to follow options.now and not the age of the features.
  EXPECT_EQ(classify_hybrid_regime(market, later, options), expected);
}

TEST(HybridClassifier, MalformedBarsFallBackToTheRawSnapshot) {
  Json market = features(70, 0);
  // Without timeframes the record looks like a raw market, so the classifier has to try the bar
  // lists, which are unusable: one holds a string and a bar with a text open, the other is a
  // number.
  market.erase("timeframes");
  market["m1"] = Json::array({"not a bar", {{"open", "x"}}});
  market["m5"] = 7;
  Json got;
  ASSERT_NO_THROW(got = classify(market));
  EXPECT_EQ(got["regime"], "TREND");  // the raw record's own outlook is read as it stands
  EXPECT_TRUE(has_evidence(got, "高周期数据尚未完整"));
  // Broken bars are not a hard blocker; the quote is still valid and fresh, so the regime may be
  // decided from the outlook.
  EXPECT_EQ(got["hard_data_blockers"], Json::array());
}

}  // namespace
}  // namespace brightloom
