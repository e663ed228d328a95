/*
 * Checks how trading inputs become structured questions for the decision service and how its
 * answers become plans built from local catalogue rows. The builders at the top make market inputs
 * and reply envelopes. The mapping tests pass these straight to the mappers without any network,
 * so each expectation isolates one rule about defaults, letter case or fallback. The end-to-end
 * fixture then writes settings to a temporary directory, resolves a provider record from them and
 * sends the request to a loopback server. That order matters, because the record takes its address
 * from the settings just written.
 */
#include "brightloom/qorv/qorv_planner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_client.h"
#include "brightloom/qorv/qorv_client_internal.h"
#include "brightloom/qorv/qorv_planner_internal.h"
#include "brightloom/qorv/qorv_state.h"
#include "brightloom/qorv/qorv_state_internal.h"
#include "brightloom/runtime/secret_store.h"
#include "support/fake_decision_service.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::FakeDecisionService;
using testing::qorv_choice_answer;
using testing::qorv_level_answer;
using testing::qorv_score_answer;

// Bars that rise and fall in steps of `amp` around `base`, one every `step` seconds.
Json wave_bars(int count, double base, double amp, int step) {
  // The phase runs 0, 1, 2, 3, 2, 1 and repeats every six bars, so 24 bars give four full waves.
  // With base 99.0 and amp 0.5 the mid price moves between 99.0 and 100.5, which leaves repeated
  // swing highs and lows for the catalogue builder to find.
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    const double phase = (i % 6) < 3 ? (i % 6) : 6 - (i % 6);
    const double mid = base + amp * phase;
    // Every bar closes 0.2 above its open, even on the falling side of the wave, and reaches 0.4
    // either side of mid. Direction therefore shows only across bars, not in a single one.
    out.push_back(Json{{"time", 1700000000 + step * i}, {"open", mid - 0.1}, {"high", mid + 0.4},
                       {"low", mid - 0.4},                 {"close", mid + 0.1}, {"volume", 10}});
  }
  return out;
}

// The quote of 100.0/100.2 lies inside both waves: m1 spans 98.6 to 100.9 and m5 spans 98.1 to
// 101.9. There is thus structure above and below the price. Changing a base or amp can add or
// remove candidates, and with them the identifiers the tests below spell out.
Json market() {
  return Json{{"bid", 100.0},
              {"ask", 100.2},
              {"symbol_rules", {{"tick_size", 0.01}}},
              {"timeframes",
               {{"m1", {{"recent_bars", wave_bars(24, 99.0, 0.5, 60)}}},
                {"m5", {{"recent_bars", wave_bars(24, 98.5, 1.0, 300)}}}}}};
}

// A martingale AI2 input whose catalogue is the 3-level ladders of both sides (no continuation
// forms): martingale:long:3, :long:1, :long:2, martingale:short:3, :short:1, :short:2.
Json martingale_content(Json allowed = Json::array()) {
  // LONG pressure matches the long ladders standing first in the catalogue. An empty allowed list
  // places no restriction on strategies, so the default argument keeps all six rows selectable.
  return Json{{"broker_market", market()},
              {"martingale_ai_settings", {{"max_pending_per_side", 3}, {"execution_mode", "ea"}}},
              {"strategy_route", {{"pressure_direction", "LONG"}, {"allowed_strategies", std::move(allowed)}}}};
}

// A hybrid AI2 input whose catalogue holds the 3-level ladders and the SHORT breakout.
Json hybrid_content() {
  Json content = martingale_content(Json::array({"MARTINGALE", "TRADER_BREAKOUT"}));
  content["hybrid_controls"] = {{"max_pending_per_side", 3}};
  return content;
}

// This is the shape the mappers receive. They hand the same object back under _raw_decisions, so a
// test can compare the two directly.
Json reply_with(const Json& answers) { return Json{{"answers", answers}, {"_provider", "qorv"}, {"_role", "ai2"}}; }

// A row without an identifier yields an empty string instead of throwing, so it shows up in the
// comparison as a blank entry.
std::vector<std::string> ids_of(const QorvCatalogue& candidates) {
  std::vector<std::string> ids;
  for (const auto& candidate : candidates) ids.push_back(candidate.value("candidate_id", ""));
  return ids;
}

// Keys come out in the Json type's own iteration order, and the expected lists are not
// alphabetical. The order in which options are offered is therefore part of what is tested.
std::vector<std::string> option_keys(const Json& question) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : question["criteria"].items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> names_of(const Json& questions) {
  std::vector<std::string> names;
  for (const auto& [key, value] : questions.items()) names.push_back(key);
  return names;
}

// Covers the question sets before any answer exists. The role picks the set, the scope widens or
// narrows the options, and for ai4 the content decides between closing an account exposure and
// managing a position.
TEST(QorvQuestions, EachRoleAsksItsFixedValidQuestions) {
  const Json trader = _qorv_questions("ai1", Json::object(), {}, "trader");
  EXPECT_EQ(names_of(trader),
            (std::vector<std::string>{"regime", "preferred_execution", "preferred_order_type", "first_leg_direction",
                                      "continuation_risk", "reversal_risk", "breakout_probability",
                                      "mean_reversion_probability", "candidate_zone_direction",
                                      "candidate_zone_probability", "candidate_zone_confirmation", "range_edge_direction",
                                      "range_edge_confirmation", "confidence"}));
  EXPECT_EQ(option_keys(trader["preferred_execution"]),
            (std::vector<std::string>{"DIRECT_MARKET", "TRADER_BREAKOUT", "TRADER_PULLBACK", "CANDIDATE_ZONE_PULLBACK",
                                      "CANDIDATE_ZONE_MARKET"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Text may follow the sentence, but nothing may come before it.
  EXPECT_EQ(trader["preferred_execution"]["instructions"].get<std::string>().rfind(
                "For the current trader strategy, choose one locally protected execution family: direct MARKET, "
                "structure-backed pullback LIMIT, continuation STOP, or a confirmed candidate-zone MARKET.",
                0),
            0u);
  EXPECT_EQ(trader["continuation_risk"]["criteria"][2], "41-60 percent; uncertain or balanced");
  EXPECT_EQ(trader["confidence"]["criteria"][4], "Very high confidence; strong and consistent evidence agrees");
  // The role name "market" leads to the same kind of assessment as "ai1". The hybrid scope puts
  // MARTINGALE first and raises the execution options from the trader scope's five to eight.
  const Json hybrid = _qorv_questions("market", Json::object(), {}, "hybrid");
  EXPECT_EQ(option_keys(hybrid["preferred_execution"]).front(), "MARTINGALE");
  EXPECT_EQ(option_keys(hybrid["preferred_execution"]).size(), 8u);

  const QorvCatalogue ladders = build_candidates_for_role("ai2", martingale_content(), "martingale");
  ASSERT_EQ(ids_of(ladders).size(), 6u);
  // Two rows are added to the six ladders to separate the two candidate questions. The trader row
  // must appear in both, while the row with an empty identifier must appear in neither, since
  // nobody could answer with it.
  QorvCatalogue mixed = ladders;
  mixed.push_back(Json{{"candidate_id", "trader_pullback:long:0"}, {"execution", "TRADER"}});
  mixed.push_back(Json{{"candidate_id", ""}, {"execution", "TRADER"}});
  const Json ai2 = _qorv_questions("ai2", Json::object(), mixed, "martingale");
  std::vector<std::string> expected = ids_of(ladders);
  expected.push_back("trader_pullback:long:0");
  // With rows present, the main question offers exactly those rows and no NONE. The add-on
  // question begins with NONE and leaves the martingale ladders out. When the catalogue is empty,
  // NONE is the only option of the main question, so a question still has something to choose.
  EXPECT_EQ(option_keys(ai2["candidate_id"]), expected);
  EXPECT_EQ(option_keys(ai2["async_candidate_id"]), (std::vector<std::string>{"NONE", "trader_pullback:long:0"}));
  EXPECT_EQ(option_keys(_qorv_questions("ai2", Json::object(), {}, "trader")["candidate_id"]),
            std::vector<std::string>{"NONE"});

  // Reports whether the low-volatility sentence reached the candidate instructions. It needs a LOW
  // state, a fresh flag that is a real boolean, and a scope that gets the advice: the text "true"
  // does not count as fresh, and hybrid gets no note even with valid data.
  const auto note = [](const Json& volatility, std::string scope) {
    const Json q = _qorv_questions("ai2", Json{{"trader_market_volatility", volatility}}, {}, scope);
    return q["candidate_id"]["instructions"].get<std::string>().find("In confirmed low volatility") != std::string::npos;
  };
  EXPECT_TRUE(note({{"state", "LOW"}, {"fresh", true}}, "pure_ai"));
  EXPECT_FALSE(note({{"state", "LOW"}, {"fresh", "true"}}, "trader"));
  EXPECT_FALSE(note({{"state", "LOW"}, {"fresh", true}}, "hybrid"));

  // An exposure together with a recovery target selects the closing questions, while a position
  // selects the management questions. The management set with no catalogue offers HOLD alone, for
  // both the action and the candidate.
  const Json closing = _qorv_questions(
      "ai4", Json{{"account_exposure", Json::object()}, {"configured_recovery_target", -60}}, {}, "martingale");
  EXPECT_EQ(names_of(closing), (std::vector<std::string>{"recovery_probability", "target_reachability",
                                                         "breakeven_probability", "adverse_move_risk",
                                                         "expected_recovery_minutes", "confidence"}));
  EXPECT_EQ(closing["expected_recovery_minutes"]["criteria"][4], "61-180 minutes");
  const Json manage = _qorv_questions("ai4", Json{{"position", Json::object()}}, {}, "trader");
  EXPECT_EQ(names_of(manage).size(), 10u);
  EXPECT_EQ(option_keys(manage["action"]), std::vector<std::string>{"HOLD"});
  EXPECT_EQ(option_keys(manage["candidate_id"]), std::vector<std::string>{"HOLD"});

  // The validator signals a bad set by throwing, so every set built above is passed through it,
  // including the one made from the mixed catalogue.
  for (const Json* set : {&trader, &hybrid, &ai2, &closing, &manage}) EXPECT_NO_THROW(_validate_qorv_questions(*set));
}

TEST(QorvQuestions, MartingaleLevelCapsMayOnlyLowerTheConfiguredDepth) {
  struct Case {
    Json content;
    Json expected;
  };
  // Each side gets the smaller of the configured depth and its route cap, with a floor of one. For
  // a depth of 8, a LONG cap of 3 gives 3, a cap of 20 leaves 8, a cap of 0 gives 1, and a missing
  // cap leaves 8. Fractions are cut, so "7.9" reads as 7 and 2.6 as 2. An unreadable cap is
  // ignored, and an unreadable or absent depth becomes 5. A depth of 500 is held to 100. The
  // fourth case also shows both settings being found in nested blocks.
  const std::vector<Case> cases = {
      {{{"hybrid_controls", {{"max_pending_per_side", 8}}}, {"strategy_route", {{"max_levels_by_side", {{"LONG", 3}}}}}},
       {{"LONG", 3}, {"SHORT", 8}}},
      {{{"martingale_ai_settings", {{"max_pending_per_side", 8}}},
        {"strategy_route", {{"max_levels_by_side", {{"LONG", 20}, {"SHORT", 0}}}}}},
       {{"LONG", 8}, {"SHORT", 1}}},
      {Json::object(), {{"LONG", 5}, {"SHORT", 5}}},
      {{{"probability_trajectory", {{"martingale_ai_settings", {{"max_pending_per_side", "7.9"}}}}},
        {"deterministic_classifier", {{"strategy_route", {{"max_levels_by_side", {{"SHORT", "x"}, {"LONG", 2.6}}}}}}}},
       {{"LONG", 2}, {"SHORT", 7}}},
      {{{"hybrid_controls", {{"max_pending_per_side", 500}}}}, {{"LONG", 100}, {"SHORT", 100}}},
      {{{"hybrid_controls", {{"max_pending_per_side", "many"}}}}, {{"LONG", 5}, {"SHORT", 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_qorv_martingale_level_limits(c.content), c.expected) << c.content.dump();
}

// The first half sends no answers at all, which exposes every default. The second half sends
// answers in mixed letter case and varies only the zone's probability level.
TEST(QorvAnswerMapping, Ai1DefaultsAndCandidateZoneEligibility) {
  const Json reply = reply_with(Json::object());
  const Json trader = qorv_regime_assessment(Json::object(), reply, "trader");
  EXPECT_EQ(trader["regime"], "TRANSITION");
  EXPECT_EQ(trader["preferred_execution"], "TRADER_PULLBACK");
  EXPECT_EQ(trader["preferred_order_type"], "LIMIT");
  EXPECT_EQ(trader["first_leg_direction"], "NEUTRAL");
  // These percentages fall back to an even 50. The candidate zone's probability falls back to 0
  // instead, so silence can never make a zone look likely enough for a market entry.
  for (const char* key : {"confidence", "trend_probability", "range_probability", "one_way_risk", "continuation_risk",
                          "reversal_risk", "breakout_probability", "mean_reversion_probability"}) {
    EXPECT_EQ(trader[key], 50.0) << key;
  }
  EXPECT_EQ(trader["candidate_zone"], (Json{{"direction", "NONE"}, {"probability", 0.0}, {"structure_confirmed", false},
                                            {"entry_confirmed", false}, {"market_entry_eligible", false}}));
  EXPECT_EQ(trader["range_edge_breakout"], (Json{{"direction", "NONE"}, {"structure_confirmed", false}, {"probability", 50.0}}));
  EXPECT_EQ(trader["martingale_max_levels"], (Json{{"LONG", 5}, {"SHORT", 5}}));
  EXPECT_EQ(trader["summary"], "Qorv结构化判断：TRANSITION，首选TRADER_PULLBACK，单边延续风险50%。");
  EXPECT_EQ(trader["supporting_evidence"], Json::array({"Qorv结构化评估已返回"}));
  EXPECT_EQ(trader["invalidation"], "由现有确定性结构和执行层继续复核");
  EXPECT_EQ(trader["_provider"], "qorv");
  EXPECT_EQ(trader["_raw_decisions"], reply);
  // The default execution follows the scope: the same empty reply gives TRADER_PULLBACK for trader
  // but MARTINGALE for hybrid.
  EXPECT_EQ(qorv_regime_assessment(Json::object(), reply, "hybrid")["preferred_execution"], "MARTINGALE");

  // Builds a confirmed LONG zone at the given level. A level counts 25 points, so 3 reads as 75
  // and 1 as 25, while the score 0.625 is taken as a fraction and becomes 62.5.
  const auto zone = [](int level) {
    const Json answers = {{"regime", qorv_choice_answer("trend")},
                          {"preferred_execution", qorv_choice_answer("direct_market")},
                          {"continuation_risk", qorv_score_answer(0.625)},
                          {"mean_reversion_probability", qorv_level_answer(1)},
                          {"candidate_zone_direction", qorv_choice_answer("LONG")},
                          {"candidate_zone_probability", qorv_level_answer(level)},
                          {"candidate_zone_confirmation", qorv_choice_answer("confirmed")},
                          {"range_edge_direction", qorv_choice_answer("UP")}};
    // An empty role with an upper-case scope and content wrapped one level deep still ends in the
    // regime mapping, so this call also covers role inference and scope normalisation.
    return _qorv_role_result(Json{{"_scope", "TRADER"}}, "", Json{{"content", Json::object()}}, reply_with(answers));
  };
  const Json eligible = zone(3);
  EXPECT_EQ(eligible["regime"], "TREND");
  // Trend probability is read from the continuation answer and range probability from the
  // mean-reversion answer; neither has a question of its own.
  EXPECT_EQ(eligible["trend_probability"], 62.5);
  EXPECT_EQ(eligible["range_probability"], 25.0);
  EXPECT_EQ(eligible["candidate_zone"]["probability"], 75.0);
  EXPECT_EQ(eligible["candidate_zone"]["market_entry_eligible"], true);
  EXPECT_EQ(eligible["candidate_zone"]["entry_confirmed"], true);
  // "UP" is not an accepted direction, so it is dropped to NONE rather than passed on to callers.
  EXPECT_EQ(eligible["range_edge_breakout"]["direction"], "NONE");
  EXPECT_EQ(eligible["summary"], "Qorv结构化判断：TREND，首选DIRECT_MARKET，单边延续风险62%。");
  // Direction and confirmation are unchanged here and only the probability drops from 75 to 50.
  // Confirmation alone is therefore not enough for a market entry.
  EXPECT_EQ(zone(2)["candidate_zone"]["market_entry_eligible"], false);
}

// Follows the choice from a direct match, through the local fallback, to a refusal. In every
// outcome prices and orders come from catalogue rows; the reply contributes an identifier, an
// execution and some estimates.
TEST(QorvAnswerMapping, Ai2ChoosesFallsBackOrRefuses) {
  const Json content = martingale_content();
  const auto choose = [&](const Json& answers, const Json& input, std::string scope = "martingale") {
    return qorv_plan_choice(input, reply_with(answers), scope);
  };

  // A direct choice in another letter case, with the execution answered.
  Json plan = choose({{"execution", qorv_choice_answer("ALLOW_EA")},
                      {"candidate_id", qorv_choice_answer("MARTINGALE:LONG:2")},
                      {"confidence", qorv_level_answer(4)}},
                     content);
  // The identifier matches regardless of case but is returned as it was answered. Code that
  // compares it with the catalogue later must ignore case too.
  EXPECT_EQ(plan["candidate_id"], "MARTINGALE:LONG:2");
  EXPECT_EQ(plan["execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(plan["action"], "ALLOW_EA");
  // The two-level ladder brings two orders, listed under both pending_orders and entries. The
  // expiry likewise appears under two names, and each pair has to stay equal.
  EXPECT_EQ(plan["pending_orders"].size(), 2u);
  EXPECT_EQ(plan["pending_orders"], plan["entries"]);
  EXPECT_EQ(plan["pending_expiry_minutes"], plan["expires_minutes"]);
  EXPECT_EQ(plan["confidence"], 100.0);
  EXPECT_EQ(plan["estimated_fill_probability"], 50.0);
  EXPECT_EQ(plan["estimated_target_before_stop_probability"], 55.0);
  EXPECT_FALSE(plan.contains("local_candidate_fallback"));
  EXPECT_FALSE(plan.contains("provider_pause_overridden"));
  EXPECT_EQ(plan["_provider"], "qorv");
  ASSERT_TRUE(plan.contains("_raw_decisions"));

  // No execution answer: the legacy pause value is overridden for a valid choice.
  plan = choose({{"candidate_id", qorv_choice_answer("martingale:short:3")}}, content);
  EXPECT_EQ(plan["provider_pause_overridden"], true);
  EXPECT_EQ(plan["reason"], "Qorv返回旧版暂停值，但本地已有完整受保护候选；已归一为执行并继续经过执行层复核");

  // An identifier outside the catalogue: the fallback row, under its own identifier.
  plan = choose({{"execution", qorv_choice_answer("ALLOW_EA")}, {"candidate_id", qorv_choice_answer("invented:long:9")}},
                content);
  EXPECT_EQ(plan["local_candidate_fallback"], true);
  // The expected identifier is computed with the selector instead of being written out, so a
  // change in ranking does not break this case. The dereference relies on the catalogue holding a
  // row that can be selected.
  EXPECT_EQ(plan["candidate_id"], select_primary_candidate(build_candidates_for_role("ai2", content, "martingale"),
                                                           "martingale", Json::array(), "", "NONE")
                                      ->at("candidate_id"));
  EXPECT_EQ(plan["reason"], "Qorv未直接选择候选，已按当前路由选择一个本地受保护计划；执行层继续复核");

  // SAFE_EXIT refuses even with a valid candidate, and runs no fallback.
  Json refusal = choose({{"execution", qorv_choice_answer("SAFE_EXIT")},
                         {"direction", qorv_choice_answer("short")},
                         {"candidate_id", qorv_choice_answer("martingale:long:3")}},
                        content);
  // Comparing the whole object proves that a refusal carries no price, order or expiry a caller
  // could act on. The raw reply is taken from the result itself, so the comparison pins the
  // remaining fields.
  EXPECT_EQ(refusal, (Json{{"execution", "SAFE_EXIT"}, {"action", "NO_TRADE"}, {"direction", "SHORT"},
                           {"confidence", 50.0}, {"reason", "Qorv请求安全退出当前风险"},
                           {"candidate_id", "martingale:long:3"}, {"_provider", "qorv"},
                           {"_raw_decisions", refusal["_raw_decisions"]}}));
  // The refusal's reason depends on whether the identifier matched: a known row gives the
  // safe-exit text above, an unknown one gives the no-candidate text.
  refusal = choose({{"execution", qorv_choice_answer("SAFE_EXIT")}, {"candidate_id", qorv_choice_answer("nope")}}, content);
  EXPECT_EQ(refusal["reason"], "没有可通过本地保护校验的候选；保持安全暂停");

  // The route's allowed strategies filter the choice; WAIT filters nothing.
  refusal = choose({{"execution", qorv_choice_answer("ALLOW_EA")}, {"candidate_id", qorv_choice_answer("martingale:long:3")}},
                   martingale_content(Json::array({"TRADER_PULLBACK"})));
  // The answer allowed trading, yet the execution becomes PAUSE_EA once the filter has removed the
  // martingale rows and the fallback finds nothing either. The answered identifier is kept so the
  // rejected choice remains readable.
  EXPECT_EQ(refusal["execution"], "PAUSE_EA");
  EXPECT_EQ(refusal["action"], "NO_TRADE");
  EXPECT_EQ(refusal["reason"], "没有可通过本地保护校验的候选；保持安全暂停");
  EXPECT_EQ(refusal["candidate_id"], "martingale:long:3");
  plan = choose({{"execution", qorv_choice_answer("ALLOW_EA")}, {"candidate_id", qorv_choice_answer("martingale:long:3")}},
                martingale_content(Json::array({"wait"})));
  EXPECT_EQ(plan["candidate_id"], "martingale:long:3");

  // Nothing to choose from: a refusal, never an invented plan.
  refusal = choose({{"execution", qorv_choice_answer("ALLOW_EA")}}, Json{{"broker_market", {{"bid", 0}}}}, "trader");
  EXPECT_EQ(refusal["execution"], "PAUSE_EA");
  EXPECT_EQ(refusal["candidate_id"], "");
  EXPECT_FALSE(refusal.contains("entry_price"));
}

// A hybrid reply can name a main candidate and an add-on. Depending on the main choice, the add-on
// travels alongside it, is dropped as a duplicate, or takes its place.
TEST(QorvAnswerMapping, Ai2HybridAddOnsArePromotedOrCarried) {
  const Json content = hybrid_content();
  const QorvCatalogue catalogue = build_candidates_for_role("ai2", content, "hybrid");
  const auto breakout = candidate_by_id(catalogue, Json("trader_breakout:short:0"));
  // Fatal on purpose: the breakout row is dereferenced further down, and without it the cases
  // would say nothing about add-ons.
  ASSERT_TRUE(breakout) << "fixture: the hybrid catalogue must hold the SHORT breakout";
  ASSERT_TRUE(candidate_by_id(catalogue, Json("martingale:long:3")));

  Json plan = qorv_plan_choice(content,
                               reply_with({{"execution", qorv_choice_answer("ALLOW_EA")},
                                           {"candidate_id", qorv_choice_answer("martingale:long:3")},
                                           {"async_candidate_id", qorv_choice_answer("trader_breakout:short:0")}}),
                               "hybrid");
  ASSERT_TRUE(plan.contains("async_plans"));
  // The add-on is carried as the complete catalogue row, so its entry and protection are the local
  // ones. The main plan keeps its own identifier and execution.
  EXPECT_EQ(plan["async_plans"], Json::array({*breakout}));
  EXPECT_EQ(plan["candidate_id"], "martingale:long:3");
  EXPECT_EQ(plan["execution"], "MARTINGALE_SINGLE");

  plan = qorv_plan_choice(content,
                          reply_with({{"candidate_id", qorv_choice_answer("trader_breakout:short:0")},
                                      {"async_candidate_id", qorv_choice_answer("TRADER_BREAKOUT:SHORT:0")}}),
                          "hybrid");
  // Both answers name the same row in different letter case. The duplicate check must ignore case,
  // otherwise one breakout would be planned twice.
  EXPECT_FALSE(plan.contains("async_plans"));

  plan = qorv_plan_choice(content,
                          reply_with({{"execution", qorv_choice_answer("PAUSE_EA")},
                                      {"candidate_id", qorv_choice_answer("NONE")},
                                      {"async_candidate_id", qorv_choice_answer("Trader_Breakout:Short:0")},
                                      {"estimated_fill_probability", qorv_score_answer(0.3)}}),
                          "hybrid");
  // With NONE as the main choice, the valid add-on is promoted before the local fallback is tried,
  // and it overrides the PAUSE_EA answer. It is then the plan itself, so async_plans has to be
  // absent. The entry price is the row's, while the fill estimate of 0.3 is read from the reply as
  // 30.
  EXPECT_EQ(plan["async_candidate_promoted"], true);
  EXPECT_FALSE(plan.contains("local_candidate_fallback"));
  EXPECT_EQ(plan["candidate_id"], "Trader_Breakout:Short:0");
  EXPECT_EQ(plan["entry_price"], (*breakout)["entry_price"]);
  EXPECT_EQ(plan["execution"], "TRADER");
  EXPECT_EQ(plan["estimated_fill_probability"], 30.0);
  EXPECT_EQ(plan["reason"], "Qorv主候选为空，已提升合法异步交易员候选；价格与风控仍由本地执行层决定");
  EXPECT_FALSE(plan.contains("async_plans"));
}

// Management rows are identified by their action, so a single word can answer both questions. The
// answers add urgency and structure readings, while a new stop price comes from the local row.
TEST(QorvAnswerMapping, Ai4ManagementReadsItsAnswersOntoLocalRows) {
  const Json position = {{"market", {{"bid", 100.0}, {"ask", 100.2}, {"symbol_rules", {{"tick_size", 0.01}}}}},
                         {"position", {{"side", "BUY"}, {"current_price", 100.0}, {"stop_loss", 98.0}, {"take_profit", 104.0}}}};
  ASSERT_EQ(ids_of(build_candidates_for_role("ai4", position, "trader")),
            (std::vector<std::string>{"HOLD", "MOVE_STOP", "MOVE_TAKE_PROFIT", "MARKET_CLOSE"}));

  Json choice = qorv_management_choice(position,
                                       reply_with({{"candidate_id", qorv_choice_answer("move_stop")},
                                                   {"urgency", qorv_score_answer(80)},
                                                   {"structure_status", qorv_choice_answer("weakening")}}),
                                       "trader");
  // The action takes the row's spelling and the identifier keeps the answer's. A score of 80 is
  // already a percentage and stays 80, unlike fractions such as 0.3.
  EXPECT_EQ(choice["action"], "MOVE_STOP");
  EXPECT_EQ(choice["new_stop_price"], 98.9);
  EXPECT_EQ(choice["candidate_id"], "move_stop");
  EXPECT_EQ(choice["urgency"], 80.0);
  EXPECT_EQ(choice["confidence"], 80.0);
  EXPECT_EQ(choice["next_review_minutes"], 1);
  EXPECT_EQ(choice["protective_urgency"], false);
  // A weakening structure still counts as valid; the INVALIDATED answer in the next case is what
  // confirms a hard invalidation.
  EXPECT_EQ(choice["structure_still_valid"], true);
  EXPECT_EQ(choice["original_thesis_status"], "weakening");
  EXPECT_EQ(choice["tp_reachability"], 50.0);
  EXPECT_EQ(choice["probability_direction"], "flat");
  EXPECT_EQ(choice["evidence"], Json::array());
  EXPECT_EQ(choice["_provider"], "qorv");

  // The action answer stands in for a missing candidate id; the row's own urgency is the default.
  choice = qorv_management_choice(position, reply_with({{"action", qorv_choice_answer("MARKET_CLOSE")},
                                                        {"structure_status", qorv_choice_answer("INVALIDATED")},
                                                        {"confirmed_one_way_breakout", qorv_choice_answer("CONFIRMED")},
                                                        {"stop_hit_probability", qorv_score_answer(40)}}),
                                  "trader");
  EXPECT_EQ(choice["candidate_id"], "MARKET_CLOSE");
  EXPECT_EQ(choice["urgency"], 92.0);
  // Urgency 80 on a stop move was not protective above, but closing an invalidated position is.
  // The structure, breakout and stop answers are given together, so the 75 and "rising"
  // expectations pin their combined effect.
  EXPECT_EQ(choice["protective_urgency"], true);
  EXPECT_EQ(choice["hard_invalidation_confirmed"], true);
  EXPECT_EQ(choice["original_thesis_status"], "invalidated");
  EXPECT_EQ(choice["next_30m_large_trend_probability"], 75.0);
  EXPECT_EQ(choice["probability_direction"], "rising");

  // An unknown answer on a martingale position: the HOLD_STOP row, the answered text kept.
  const Json martingale = {{"broker_market", {{"bid", 100.0}, {"ask", 100.2}}},
                           {"position_context", {{"side", "LONG"}, {"current_price", 100.0}, {"hard_stop", 98.0}}}};
  choice = qorv_management_choice(martingale, reply_with({{"candidate_id", qorv_choice_answer("DOUBLE_DOWN")}}), "martingale");
  EXPECT_EQ(choice["action"], "HOLD_STOP");
  EXPECT_EQ(choice["candidate_id"], "DOUBLE_DOWN");
  EXPECT_EQ(choice["urgency"], 0.0);
  EXPECT_EQ(choice["next_review_minutes"], 5);

  // A pending review without an answer: the KEEP_PENDING row under the default "HOLD".
  choice = qorv_management_choice(Json{{"setting_scope", "martingale_ai_pending_only; x"}}, reply_with(Json::object()), "");
  EXPECT_EQ(choice["action"], "KEEP_PENDING");
  EXPECT_EQ(choice["candidate_id"], "HOLD");

  // Lower bounds are inclusive: 80 and above means review in 1 minute, 55 up to just under 80
  // means 3, and anything lower means 5. The pairs sit on either side of each edge.
  const std::vector<std::pair<double, int>> reviews = {{80, 1}, {79.9, 3}, {55, 3}, {54.9, 5}};
  for (const auto& [urgency, minutes] : reviews) {
    choice = qorv_management_choice(position, reply_with({{"urgency", qorv_score_answer(urgency)}}), "trader");
    EXPECT_EQ(choice["next_review_minutes"], minutes) << urgency;
  }
}

// The exposure block holds prices worked out for a target of -60 only, as its key names say. The
// mapping may use them only when the configured target is that same value.
TEST(QorvAnswerMapping, Ai4ClosingAssessesTheConfiguredRecoveryTarget) {
  const Json exposure = {{"target_price_to_minus_60", 2310.5},
                         {"recovery_reference_price_to_minus_60", 2301.0},
                         {"required_price_move_to_minus_60", 9.5},
                         {"required_move_direction_to_minus_60", "UP"},
                         {"current_symbol_bid", 2300.0},
                         {"current_symbol_ask", 2300.2}};
  // The upper-case role is normalised, and the exposure plus target in the content lead to the
  // closing result instead of a management one.
  const auto closing = [&](double target, const Json& answers) {
    const Json content = {{"account_exposure", exposure},
                          {"configured_recovery_target", target},
                          {"analysis_source", "MT5"},
                          {"analysis_symbol", "XAUUSDc"}};
    return _qorv_role_result(Json{{"_scope", "martingale"}}, "AI4", content, reply_with(answers));
  };
  Json result = closing(-60, {{"recovery_probability", qorv_level_answer(3)}});
  EXPECT_EQ(result["source"], "MT5");
  EXPECT_EQ(result["symbol"], "XAUUSDc");
  EXPECT_EQ(result["configured_safe_loss_target"], -60.0);
  EXPECT_EQ(result["configured_target_price"], 2310.5);
  EXPECT_EQ(result["most_likely_recovery_price"], 2310.5);
  EXPECT_EQ(result["current_reference_price"], 2301.0);
  EXPECT_EQ(result["required_direction"], "UP");
  EXPECT_EQ(result["required_distance_usd"], 9.5);
  // One answer at level 3 fills three probabilities with 75: recovery, reachability and the
  // recommended target. Questions left unanswered take cautious values, here 0 for breakeven and
  // HIGH for adverse movement.
  EXPECT_EQ(result["recovery_to_minus_60_probability"], 75.0);
  EXPECT_EQ(result["target_reachability"], 75.0);
  EXPECT_EQ(result["recommended_target_reach_probability"], 75.0);
  EXPECT_EQ(result["recommended_exit_floating_profit"], -60.0);
  EXPECT_EQ(result["breakeven_or_profit_reach_probability"], 0.0);
  EXPECT_EQ(result["expected_recovery_minutes"], 30);
  EXPECT_EQ(result["adverse_move_risk"], "HIGH");
  EXPECT_EQ(result["retrospective_calibration_used"], false);
  EXPECT_EQ(result["reason"], "Qorv assessed the configured recovery target; the controller retains exit authority.");
  EXPECT_EQ(result["_provider"], "qorv");

  // At -40 the prepared prices do not apply. Target price and distance become 0 instead of
  // borrowing the -60 figures, and the reference falls back to the current bid of 2300.0.
  result = closing(-40, Json::object());
  EXPECT_EQ(result["configured_target_price"], 0.0);
  EXPECT_EQ(result["required_distance_usd"], 0.0);
  EXPECT_EQ(result["current_reference_price"], 2300.0);
  EXPECT_EQ(result["target_floating_profit"], -40.0);

  // A score between two levels gives minutes between them: 2.5 gives 45, and 1.5 gives 22 as a
  // whole number. Scores outside the range are held to its ends, so 9 gives 180 and -2 gives 5,
  // just like 0.
  const std::vector<std::pair<double, int>> minutes = {{2.5, 45}, {1.5, 22}, {0.5, 10}, {9, 180}, {0, 5}, {-2, 5}};
  for (const auto& [index, expected] : minutes) {
    // The probabilities stay those of level 0 in every row, so the changing minutes can come only
    // from the score.
    const Json answer = {{"score", index}, {"probabilities", qorv_level_answer(0)["probabilities"]}};
    EXPECT_EQ(closing(-60, {{"expected_recovery_minutes", answer}})["expected_recovery_minutes"], expected) << index;
  }
}

// The whole road: settings in the pure decision-service mode, a role resolved from them, and
// request_json through the installed route, against the loopback service.
class QorvEndToEnd : public ::testing::Test {
 protected:
  testing::ScopedQorvRoute route;
  // Declared before config_home and root because both are initialised from its path, and members
  // are built in declaration order. It is also destroyed after them, so the directory outlasts its
  // users.
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  FakeDecisionService fake;
  std::filesystem::path root = tmp / "data";

  // The private file says "regular" and holds a complete text provider, while config.json says
  // "qorv". Resolving to the decision service therefore shows that config.json decides the mode.
  // Both files must be written before the settings are loaded.
  ProviderRecord resolve(const std::string& role, const std::string& scope) {
    save_secret_json(root / "private/provider.json",
                     Json{{"ai_provider_mode", "regular"},
                          {"provider", {{"base_url", "https://text.example"}, {"model", "m"}, {"api_key", "t-key"}}},
                          {"qorv", {{"base_url", fake.base_url()}, {"api_key", "qk-e2e-KEYMARK"}}}});
    testing::write_file(root / "config.json", R"({"ai_provider_mode": "qorv"})");
    return provider_for_role(load_provider_settings(root / "private/provider.json", root), role, scope);
  }
  // No decision_service is set in the options, so the call depends on the route member having been
  // installed. The prompt is a marker that a test can search for in the sent body.
  Json ask(const ProviderRecord& record, const Json& content) {
    ProviderClientOptions options;
    options.data_root = root;
    return ProviderClient(options).request_json(record, "A TEXT PROMPT THAT IS NEVER SENT", content);
  }
};

TEST_F(QorvEndToEnd, Ai2GoesThroughTheDecisionServiceFromRequestJson) {
  Json content = martingale_content();
  // Secret names appear in snake case and in hyphenated mixed case. The max_tokens entry contains
  // the word token but is an ordinary setting, so it catches a filter that matches too broadly.
  const Json secrets = {{"api_key", "S-1"}, {"Bridge-Token", "S-2"}, {"exchange_secret", "S-3"}, {"max_tokens", 900}};
  content["account_exposure"] = secrets;
  content["account_exposure"]["nested"] = Json::array({secrets});
  content["ai1"] = {{"regime", "RANGE"}, {"limits", secrets}};
  // Sixty entries of 1200 characters add 72,000 characters, which forces the state to be trimmed.
  // The secrets are thus checked together with truncation.
  for (int i = 0; i < 60; ++i) content["journal"]["entry_" + std::to_string(i)] = std::string(1200, 'j');
  fake.answer(FakeDecisionService::answers({{"execution", qorv_choice_answer("ALLOW_EA")},
                                            {"candidate_id", qorv_choice_answer("martingale:long:2")},
                                            {"confidence", qorv_level_answer(3)}}));

  const ProviderRecord record = resolve("ai2", "martingale");
  // Fatal, because a record of another kind would send the request to the text provider's address
  // instead of the loopback service.
  ASSERT_EQ(record["_provider_kind"], QORV_PROVIDER_KIND);
  const Json answer = ask(record, content);

  ASSERT_EQ(fake.request_count(), 1u);
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer qk-e2e-KEYMARK");
  EXPECT_EQ(sent.body.find("A TEXT PROMPT"), std::string::npos);
  const Json body = fake.body();
  EXPECT_EQ(body["model"], "qorv-latest");
  // The options equal the catalogue built from the full content, so trimming the state must not
  // shorten what the service may choose from.
  EXPECT_EQ(option_keys(body["questions"]["candidate_id"]),
            ids_of(build_candidates_for_role("ai2", content, "martingale")));

  const std::string state_text = fake.state_text();
  EXPECT_LE(state_text.size(), _QORV_STATE_MAX_BYTES);
  const Json state = fake.state();
  EXPECT_EQ(state["role"], "ai2");
  EXPECT_EQ(state["context_truncated"], true);
  // The catalogue has to survive trimming as well, since the options are bare identifiers and the
  // rows describing them are in the state.
  EXPECT_EQ(state["candidate_catalog"][0]["candidate_id"], "martingale:long:3");
  // Key names are searched for as well as values, so masking a value while leaving its key would
  // fail here. The limits check that follows shows the filter removes single entries and keeps the
  // object around them.
  for (const char* leaked : {"S-1", "S-2", "S-3", "api_key", "Bridge-Token", "exchange_secret"}) {
    EXPECT_EQ(state_text.find(leaked), std::string::npos) << leaked;
  }
  EXPECT_EQ(state["content"]["ai1"]["limits"], (Json{{"max_tokens", 900}}));

  EXPECT_EQ(answer["_provider"], "qorv");
  EXPECT_EQ(answer["candidate_id"], "martingale:long:2");
  EXPECT_EQ(answer["action"], "ALLOW_EA");
  EXPECT_EQ(answer["pending_orders"].size(), 2u);
  EXPECT_EQ(answer["confidence"], 75.0);
  EXPECT_EQ(answer["_raw_decisions"]["_role"], "ai2");
  EXPECT_EQ(answer["_raw_decisions"]["answers"]["candidate_id"]["choice"], "martingale:long:2");
}

// First a reply with one answer, where defaults fill in the rest, then a reply without answers,
// which must surface as an error instead of a result made of defaults.
TEST_F(QorvEndToEnd, Ai1AndItsFailuresComeBackThroughRequestJson) {
  fake.answer(FakeDecisionService::answers({{"regime", qorv_choice_answer("RANGE")}}));
  const Json answer = ask(resolve("AI1", "trader"), Json{{"symbol", "XAUUSDc"}});
  EXPECT_EQ(answer["regime"], "RANGE");
  EXPECT_EQ(answer["preferred_execution"], "TRADER_PULLBACK");
  EXPECT_EQ(fake.state()["role"], "ai1");
  // This role chooses no candidate, so the state carries an empty array rather than leaving the
  // key out.
  EXPECT_EQ(fake.state()["candidate_catalog"], Json::array());
  EXPECT_EQ(names_of(fake.body()["questions"]).front(), "regime");

  // A reply without answers fails the call after the second attempt; nothing is mapped.
  fake.answer(FakeDecisionService::without_answers());
  ProviderClientOptions options;
  options.data_root = root;
  std::vector<double> pauses;
  // Replaces the installed route for this call so that the client can be given a recording
  // sleeper. The retry pause is noted instead of waited for, and the local client lives until the
  // decision returns.
  options.decision_service = [&](const ProviderRecord& record, const std::string& role, const std::string& scope,
                                 const Json& content, const AiRequestOptions& call) {
    QorvClientOptions client_options;
    client_options.sleeper = [&](double seconds) { pauses.push_back(seconds); };
    const QorvClient client(std::move(client_options));
    return qorv_role_decision(record, role, scope, content, call, &client);
  };
  try {
    ProviderClient(options).request_json(resolve("ai1", "trader"), "", Json::object());
    // Reached only if no exception was thrown. The failure is recorded without ending the test, so
    // the pause and request counts below are still reported.
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(std::string(e.what()), QORV_MISSING_ANSWERS_ERROR);
    ASSERT_TRUE(e.provider_diagnostics());
    EXPECT_EQ(e.provider_diagnostics()->role, "ai1");
    EXPECT_EQ(e.provider_diagnostics()->error_class, "response_format");
  }
  // A single one-second pause means exactly one retry. The server's count of 3 is the successful
  // request from the first half plus these two attempts.
  EXPECT_EQ(pauses, std::vector<double>{1.0});
  EXPECT_EQ(fake.request_count(), 3u);
}

}  // namespace
}  // namespace brightloom
