/*
 * Runs one analysis cycle of the trading engine against a fake AI client and a fake MT5 bridge,
 * then checks which prompts were asked, which commands went out and what state was left. A typical
 * fixture test sets config, account and scripted answers, builds an engine with make(), calls
 * _analyze(account()) and reads the results from status(), requests and commands. Config, AI
 * client and bridge belong to the fixture, so counts carry over between engines built in one test.
 * Two stop tests run the loop thread and stop it during a request; plain tests cover pure helpers.
 */
#include "brightloom/pure_ai/engine_analysis.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/pure_ai/market_context.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/fake_ai_client.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;

// ---- The whole cycle ----------------------------------------------------------------------------

TEST_F(AnalysisEngineTest, FlatEngineAsksAi1ThenAi2AndSubmitsThreeLimitLayers) {
  // limit_long_plan(2) ends in three place commands below, so the position limit has to leave room
  // for three entries.
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  auto engine = make();
  engine->_analyze(account());

  // These two are ASSERTs because requests[0] and requests[1] are indexed next; with fewer
  // requests the test must end here instead of reading past the list.
  ASSERT_EQ(ai.count(TraderPrompt::kAi1), 1u);
  ASSERT_EQ(ai.count(TraderPrompt::kAi2), 1u);
  const auto requests = ai.requests();
  EXPECT_EQ(requests[0].prompt, TraderPrompt::kAi1);
  const Json& constraints = requests[1].content["constraints"];
  EXPECT_EQ(constraints["execution_risk_budget"]["scope"], "whole_idea");
  EXPECT_EQ(constraints["minimum_pending_minutes"], 1);
  EXPECT_EQ(constraints["pending_guard_distance_timeframe"], "M5");
  EXPECT_EQ(constraints["execution_risk_budget"]["amount"], 50.0);  // 5 % of 1000

  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_PENDING") << state.message;
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 3u) << state.message;
  // The first layer must find the account empty, so it may not join existing orders. The second
  // and third are sent while the first already stands, and would be refused without the flag. A
  // missing key reads as false here, so the first layer may also leave it out.
  const std::vector<bool> allow_existing{false, true, true};
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(places[i].value("allow_existing", false), allow_existing[i]);
    // The layers belong to one idea: they share one stop and one expiry, so no layer can outlive
    // the others or carry a different invalidation price.
    EXPECT_EQ(places[i]["stop_loss"], places[0]["stop_loss"]);
    EXPECT_EQ(places[i]["pending_expiry_at"], places[0]["pending_expiry_at"]);
    EXPECT_EQ(places[i]["entry_type"], "LIMIT");
    EXPECT_EQ(places[i]["maximum_entries"], 3);
    // The budget settings serve the sizing inside the engine and must be gone from the command by
    // the time it reaches the bridge.
    EXPECT_FALSE(places[i].contains("_entry_budget_settings"));
  }
  ASSERT_TRUE(state.pending.is_object());
  // The broker expiry is a whole second: submitted_at is cut to an integer first, then ten minutes
  // are added. A submission at 1000.7 therefore expires at 1600, not 1600.7.
  EXPECT_EQ(places[0]["pending_expiry_at"], static_cast<std::int64_t>(state.pending["submitted_at"].get<double>()) + 600);
  const auto events_seen = events(*engine);
  EXPECT_NE(std::find(events_seen.begin(), events_seen.end(), "entry_submitted"), events_seen.end());
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.pending["layers"].size(), 3u);
  // The next cycle is tied to the review time of the pending record, so the two must be changed
  // together.
  EXPECT_DOUBLE_EQ(state.next_analysis_at, state.pending["next_review_at"].get<double>());
}

TEST_F(AnalysisEngineTest, Ai1InputCarriesTheScopeMemoriesAndTheAi2BodyTheConstraintsInOrder) {
  auto engine = make();
  engine->_analyze(account());
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> ai1_keys;
  // The keys are compared in iteration order, which works because this Json type does not sort
  // them. Moving a field in the AI1 body fails the test just as removing one does.
  for (const auto& [key, value] : requests[0].content.items()) ai1_keys.push_back(key);
  const std::vector<std::string> expected_ai1{
      "instrument_context", "timeframe_profile", "user_trading_settings", "position_sizing_context",
      "deterministic_execution_feedback", "recent_failed_location_guards", "mt5_market", "mt5_execution_readiness",
      "external_time_aligned_order_flow", "intraday_focus_fallback", "previous_observation_to_verify",
      "time_and_news_context", "ai3_feedback", "cumulative_ai3_topic_memory", "imported_ai_experience",
      "prior_daily_summaries_with_decay", "assistant_preferences", "relevant_shared_knowledge"};
  EXPECT_EQ(ai1_keys, expected_ai1);
  // The order-flow host is closed: the fallback zones stand in, labelled as such.
  EXPECT_EQ(requests[0].content["intraday_focus_fallback"]["active"], true);
  // The news context must be an object and the topic memory an array even when the test has
  // supplied nothing for them, so the prompt keeps its shape.
  EXPECT_TRUE(requests[0].content["time_and_news_context"].is_object());
  EXPECT_TRUE(requests[0].content["cumulative_ai3_topic_memory"].is_array());

  const Json& constraints = requests[1].content["constraints"];
  std::vector<std::string> tail;
  // Collecting starts at fee_policy, so the user settings in front of it may grow without touching
  // this list. A key added, removed or moved after fee_policy does fail the comparison.
  bool after_settings = false;
  for (const auto& [key, value] : constraints.items()) {
    if (key == "fee_policy") after_settings = true;
    if (after_settings) tail.push_back(key);
  }
  const std::vector<std::string> expected_tail{
      "fee_policy", "timeframe_profile", "timeframe_weights", "minimum_entry_quality", "price_horizon_instruction",
      "maximum_holding_minutes", "minimum_pending_minutes", "maximum_pending_minutes", "maximum_wait_minutes",
      "minimum_no_trade_review_minutes", "maximum_no_trade_review_minutes", "pending_guard_minimum_boundary_distance",
      "pending_guard_distance_timeframe", "pending_guard_rule", "execution_risk_budget", "stop_constraints"};
  EXPECT_EQ(tail, expected_tail);
  EXPECT_TRUE(constraints.contains("analysis_only"));  // the user settings come first
  EXPECT_EQ(constraints["minimum_no_trade_review_minutes"], 1);
  // This is the same 50.0 that the first test reads from execution_risk_budget: the loss allowed
  // at the stop and the budget of the idea have to agree.
  EXPECT_EQ(constraints["stop_constraints"]["maximum_loss_amount"], 50.0);
  EXPECT_TRUE(constraints["pending_guard_minimum_boundary_distance"].is_string());
  EXPECT_TRUE(constraints["stop_constraints"]["reference_volume"].is_null());  // fixed sizing
  EXPECT_EQ(requests[1].content["ai1"]["usage_rule"], std::string(AI1_THESIS_CARD_USAGE_RULE));
}

// ---- Guards before any AI call -----------------------------------------------------------------

struct GuardCase {
  const char* name;
  // Runs after the engine is built and its pending record cleared, so a case can change either the
  // bridge's account or the engine's own state.
  std::function<void(AnalysisEngineTest&, PureAIEngine&)> setup;
  const char* mode;
  double retry;  // seconds after now; < 0: the pending record's review time
};

TEST_F(AnalysisEngineTest, EachGuardWaitsVisiblyWithoutAskingTheAis) {
  const std::vector<GuardCase> cases{
      {"live pending record",
       [](AnalysisEngineTest& t, PureAIEngine& e) {
         const double review_at = t.now() + 120;
         // Both times lie ahead of the clock, with the review at 120 s and the expiry at 420 s, so
         // the record is neither due nor expired when _analyze looks at it.
         e.update_state([&](PureAIState& s) { s.pending = Json{{"next_review_at", review_at}, {"expires_at", review_at + 300}}; });
       },
       "ENTRY_PENDING", -1},
      {"balance 0",
       [](AnalysisEngineTest& t, PureAIEngine&) { t.mt5.service->set_account(AccountBuilder().balance(0).equity(0)); },
       "ACCOUNT_SYNC_WAIT", 60},
      {"one foreign order",
       [](AnalysisEngineTest& t, PureAIEngine&) { t.mt5.service->set_account(AccountBuilder().orders(1)); },
       "ACCOUNT_SYNC_WAIT", 5},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bridge service is shared by the cases; without this reset the zero balance of one case
    // would still be there in the next.
    mt5.service->set_account(AccountBuilder());
    auto engine = make();
    // Clears the record so that a wait on a pending entry can come from the setup of this case
    // alone.
    engine->update_state([](PureAIState& s) { s.pending = nullptr; });
    c.setup(*this, *engine);
    // Bridge work started by the setup is let through before the reads are counted, so that it is
    // not mistaken for a market read made by _analyze.
    mt5.service->settle();
    const std::size_t market_reads = mt5.service->market_requests().size();
    engine->_analyze(account());
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, c.mode) << state.message;
    // The AI client is shared too, so a total of 0 after the last case covers the earlier cases as
    // well.
    EXPECT_EQ(ai.total(), 0u);
    if (c.retry < 0) {
      EXPECT_DOUBLE_EQ(state.next_analysis_at, state.pending["next_review_at"].get<double>());
      mt5.service->settle();
      EXPECT_EQ(mt5.service->market_requests().size(), market_reads);  // no bridge read either
    } else {
      // now() is read after the cycle, during which the fake clock may have moved a little, hence
      // the tolerance of one second around the retry time.
      EXPECT_NEAR(state.next_analysis_at, now() + c.retry, 1.0);
    }
  }
}

TEST_F(AnalysisEngineTest, OutsideTheSessionNoAiIsAskedUntilItOpens) {
  config->set(keys::time_constraints_enabled, true);  // the fake clock reads 06:13 Beijing; hours 8..3
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  // The allowed hours run over midnight, from 8 to 3, so 06:13 falls into the closed gap between 3
  // and 8.
  EXPECT_EQ(state.mode, "SESSION_WAIT");
  EXPECT_EQ(state.message, "分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复");
  EXPECT_GT(state.next_analysis_at, now());
  EXPECT_EQ(ai.total(), 0u);
}

// The reward-risk minimum is lowered to 0.5 because equal risk and target at the mid give a ratio
// just under 1 once the ask is paid. The ratio check then lets the plan through, and the stop
// distance is what refuses it.
TEST_F(AnalysisEngineTest, EveryAnalysisFrequencyTurnsAConfirmationWaitIntoAFallbackCheckedLikeAnyPlan) {
  config->set(keys::pure_ai_trade_frequency, "every_analysis");
  // One base of risk and one of target at the mid; the ask then costs the spread.
  config->set(keys::pure_ai_min_reward_risk, 0.5);
  Json plan = limit_long_plan(0);
  plan["execution_mode"] = "WAIT_FOR_LOCAL_CONFIRMATION";
  plan["confidence"] = 75;
  ai.answer(TraderPrompt::kAi2, plan);
  auto engine = make();
  // The refusal arrives as an exception. error_of turns it into text, so the state that the cycle
  // left behind can still be examined.
  const std::string error = error_of([&] { engine->_analyze(account()); });
  const PureAIState state = engine->status();
  EXPECT_EQ(state.last_plan["_execution_status"], "mandatory_frequency_fallback");
  EXPECT_EQ(state.last_plan["execution_mode"], "DIRECT_MARKET_FALLBACK");
  EXPECT_EQ(state.last_plan["entry_type"], "MARKET");
  // The wait was replaced by a market plan, so no confirmation watch may remain; one left behind
  // could start a second entry from the same plan.
  EXPECT_TRUE(state.scalp_trigger.is_null());
  // One M5 ATR of stop is inside this market's noise floor: the fallback gets no exemption.
  EXPECT_NE(error.find("结构止损过紧"), std::string::npos) << error;
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

TEST_F(AnalysisEngineTest, BareGoldSettingAdoptsTheBrokersSuffixedSymbolOnlyOnAnEmptyAccount) {
  config->set(keys::trading_symbol, "xauusd");
  // The terminal has no "xauusd": the service keeps publishing its own gold symbol.
  mt5.service->publish_market(FakeMarket{});
  {
    // The inner block ends this engine before the setting is put back, so two engines do not work
    // on the same config and bridge at once.
    auto engine = make();
    engine->_analyze(account());
    EXPECT_EQ(config->get(keys::trading_symbol), "XAUUSDc");
    EXPECT_EQ(ai.count(TraderPrompt::kAi1), 1u);  // the cycle went on with the broker's symbol
    EXPECT_EQ(ai.count(TraderPrompt::kAi2), 1u);
  }
  // The first cycle rewrote the setting to the broker's name, so the bare name has to be restored
  // before the second half means anything.
  config->set(keys::trading_symbol, "xauusd");
  mt5.service->set_account(AccountBuilder()
                               .pure_ai(testing::pure_ai_position("LONG", 0.01, 2350.0, 2350.2, 2340.0, 2370.0))
                               .positions(1));
  auto engine = make();
  const std::string error = error_of([&] { engine->_analyze(account()); });
  // With a position open the symbol is not adopted: the mismatch is raised as an error and the
  // setting stays as the user wrote it.
  EXPECT_NE(error.find("MT5桥接当前品种与设置不一致：设置为 xauusd，桥接读取到 XAUUSDc"), std::string::npos) << error;
  EXPECT_EQ(config->get(keys::trading_symbol), "xauusd");
}

TEST_F(AnalysisEngineTest, ABarOlderThan120SecondsStopsTheCycle) {
  // The two ages sit on either side of the limit: a bar aged exactly 120 seconds is still
  // accepted, and 121 is refused.
  for (const double age : {120.0, 121.0}) {
    SCOPED_TRACE(age);
    FakeMarket market;
    market.latest_bar_age = age;
    mt5.service->set_market(market);
    auto engine = make();
    const std::string error = error_of([&] { engine->_analyze(account()); });
    if (age > 120) {
      EXPECT_NE(error.find("XAUUSDc的MT5最新K线已超过120秒未更新"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "<no error>");
    }
  }
  // One AI1 request over both passes: the cycle with the stale bar stopped before asking.
  EXPECT_EQ(ai.count(TraderPrompt::kAi1), 1u);
}

TEST_F(AnalysisEngineTest, ScalpWithARegularAi1MakesOneRequestAndMarksAi2NotCalled) {
  config->set(keys::pure_ai_timeframe_profile, "scalp");
  auto engine = make();
  engine->_analyze(account());
  EXPECT_EQ(ai.total(), 1u);
  // The scalp profile has its own AI1 prompt, and its answer already is the plan. That is why ai2
  // holds a marker instead of an answer and the plan names AI1 as its source.
  EXPECT_EQ(ai.count(TraderPrompt::kScalpAi1), 1u);
  const PureAIState state = engine->status();
  EXPECT_EQ(state.last_ai["ai2"]["_decision_role"], "NOT_CALLED_SCALP");
  EXPECT_EQ(state.last_plan["_decision_role"], "AI1_SCALP_DIRECT");
  EXPECT_EQ(state.mode, "WAITING") << state.message;
  EXPECT_EQ(state.message, "短线AI1决定最多等待1分钟：等待确认");
}

TEST_F(AnalysisEngineTest, ScalpAi1SeesTheBlockOfARecentLossWithoutExcursionAtThisPrice) {
  config->set(keys::pure_ai_timeframe_profile, "scalp");
  config->set(keys::pure_ai_minimum_entry_interval_minutes, 0);  // the loss's fill does not hold the cycle
  auto engine = make();
  // The scope is bound before the loss is recorded, so that the record lands in the journal that
  // the cycle below reads.
  engine->_activate_scope(account());
  engine->with_lifecycle(testing::record_scalp_long_loss);
  engine->_analyze(account());
  const auto requests = ai.requests();
  ASSERT_FALSE(requests.empty()) << engine->status().message;
  const Json guards = requests.front().content["recent_failed_location_guards"];
  // The guard is kept per direction: a lost LONG blocks the same LONG setup at this price and
  // leaves SHORT neutral.
  EXPECT_EQ(guards["LONG"]["status"], "blocked_same_setup") << guards.dump();
  EXPECT_EQ(guards["SHORT"]["status"], "neutral") << guards.dump();
}

TEST_F(AnalysisEngineTest, ScalpConfirmationWithMarketEntriesOffWaitsForSettingsWithoutAWatch) {
  config->set(keys::pure_ai_timeframe_profile, "scalp");
  config->set(keys::pure_ai_disable_market, true);
  Json plan = limit_long_plan(0);
  plan["entry_type"] = "MARKET";
  plan["execution_mode"] = "WAIT_FOR_LOCAL_CONFIRMATION";
  ai.answer(TraderPrompt::kScalpAi1, plan);
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "SETTINGS_WAIT");
  EXPECT_EQ(state.message, "用户已关闭MARKET新开仓，本轮计划保留分析，不替换订单类型");
  // A confirmed watch would end in a MARKET entry, which the user has switched off, so none may be
  // set up. The plan is not turned into another order type either.
  EXPECT_TRUE(state.scalp_trigger.is_null());
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

TEST_F(AnalysisEngineTest, AProfileSwitchDuringAi2KeepsNoPlan) {
  ai.answer(TraderPrompt::kAi2, limit_long_plan(0));
  // The hook runs once AI2 has been asked and before its answer is delivered, so the profile
  // changes in the middle of a cycle that was prepared for the old one.
  ai.before_answer(TraderPrompt::kAi2, [this] { config->set(keys::pure_ai_timeframe_profile, "swing"); });
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.last_plan.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  // A time of 0 lies in the past for any clock, so the next cycle is due at once and can start
  // under the new profile.
  EXPECT_EQ(state.next_analysis_at, 0.0);
  EXPECT_EQ(mt5.service->command_count(), 0u);
  EXPECT_EQ(records(*engine, "ai2").size(), 1u);  // the answer is still logged
}

TEST_F(AnalysisEngineTest, AnalysisOnlyWithoutADirectionShowsANeutralPreview) {
  config->set(keys::analysis_only, true);
  ai.answer(TraderPrompt::kAi1, Json{{"summary", "区间"}, {"first_leg_direction", "NEUTRAL"}});
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ANALYSIS_ONLY") << state.message;
  EXPECT_EQ(state.last_plan["entry_type"], "PREVIEW");
  EXPECT_EQ(state.last_plan["side"], "NEUTRAL");
  EXPECT_EQ(state.last_plan["_preview_only"], true);
  // The prices are compared as decimals parsed from their text. With doubles the equality of the
  // two distances below could fail on rounding alone.
  const Decimal entry = decimal::parse(loose::text(state.last_plan["entry_price"]));
  const Decimal stop = decimal::parse(loose::text(state.last_plan["stop_price"]));
  const Decimal take = decimal::parse(loose::text(state.last_plan["take_profit_price"]));
  EXPECT_EQ(decimal::format(entry), "2350.2");
  // Without a direction the preview is symmetric: stop and target lie equally far from the entry,
  // which is the mid of the fake quote.
  EXPECT_EQ(entry - stop, take - entry);
  EXPECT_GT(entry - stop, 0);
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

// ---- Pure pieces --------------------------------------------------------------------------------

TEST(AnalysisInputs, BudgetAndGuardFrame) {
  // 5 % of 1000 is 50. The next lines pin the edges: 80 % is cut to 50 %, giving 500, while a
  // negative percentage, a negative balance or a text that is no number gives 0 instead of an
  // error.
  EXPECT_EQ(decimal::format(analysis_risk_budget(Json(1000.0), Json(5.0))), "50");
  EXPECT_EQ(decimal::format(analysis_risk_budget(Json(1000.0), Json(80.0))), "500");  // at most 50 %
  EXPECT_EQ(decimal::format(analysis_risk_budget(Json(1000.0), Json(-3.0))), "0");
  EXPECT_EQ(decimal::format(analysis_risk_budget(Json(-10.0), Json(5.0))), "0");
  EXPECT_EQ(decimal::format(analysis_risk_budget(Json("n/a"), Json(5.0))), "0");
  // An unknown profile key falls back to M5, the same frame as "short".
  for (const auto& [key, frame] : std::vector<std::pair<std::string, std::string>>{
           {"scalp", "M1"}, {"short", "M5"}, {"swing", "M15"}, {"position", "H1"}, {"other", "M5"}}) {
    EXPECT_EQ(pending_guard_distance_timeframe(key), frame);
  }
}

TEST(AnalysisInputs, Ai2KnowledgeQueryIsTheJsonOfTheAi1Thesis) {
  const std::string query = ai2_knowledge_query("XAUUSDc", "short", Json{{"summary", "上行"}, {"regime", "trend"}});
  const Json parsed = Json::parse(query);
  EXPECT_EQ(parsed["ai1_summary"], "上行");
  // The thesis passed in has no forecast, yet the key is there with null: the query keeps a fixed
  // set of fields whatever AI1 left out.
  EXPECT_TRUE(parsed["forecast"].is_null());
  EXPECT_EQ(parsed["concepts"], std::string(AI2_KNOWLEDGE_CONCEPTS));
  EXPECT_NE(query.find("上行"), std::string::npos);  // non-ASCII kept
}

// ---- Stop ----------------------------------------------------------------------------------------

// The loop thread's pauses advance the fake clock and yield a little real time, so the loop runs
// as it does in the program without spinning.
PureAIEngineOptions running_loop(PureAIEngineOptions options, FakeMt5& mt5) {
  options.start_loop = true;
  // The sleeper is stored in the lambda itself, because the loop thread calls it long after this
  // function has returned.
  options.sleep = [service = mt5.service->sleeper()](std::chrono::duration<double> pause) {
    service(pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  return options;
}

// Saves an enabled run state in the account's scope, which a new engine's loop binds and loads.
void save_enabled_state(AnalysisEngineTest& test) {
  test.mt5.service->set_account(testing::trader_account(Json{{"positions", 0}, {"orders", 0}}));
  auto engine = test.make();
  // The state is saved in the scope of the account, so the scope must be bound before the change
  // and the save.
  engine->_activate_scope(test.account());
  engine->update_state([](PureAIState& s) { s.enabled = true; });
  // ASSERT_TRUE returns from the function it stands in, which is why this helper has to be void.
  ASSERT_TRUE(engine->save_state());
}

// Measured on the real steady clock: the fake clock is moved forward by the loop's own pauses and
// says nothing about how long stop() blocked.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stop while an AI answer is on its way (a valid plan 30 s later, or never): the request is cut,
// stop() returns within its bound, and no order goes out, then or later.
TEST_F(AnalysisEngineTest, AStopWhileAnAiAnswerIsOnItsWayEndsTheLoopAndSendsNothing) {
  struct Case {
    const char* label;
    TraderPrompt slow;
    std::chrono::milliseconds delay;
  };
  for (const Case& c : {Case{"AI2 plan after 30 s", TraderPrompt::kAi2, std::chrono::seconds(30)},
                        Case{"AI1 never answers", TraderPrompt::kAi1, std::chrono::hours(1)}}) {
    SCOPED_TRACE(c.label);
    ai.answer(TraderPrompt::kAi1, long_forecast());
    const Json reply = c.slow == TraderPrompt::kAi2 ? limit_long_plan(0) : long_forecast();
    // The delayed reply is a valid one, so a request that was not cut could go on to a real order.
    // An invalid reply would hide that.
    ai.fail(c.slow, testing::FakeAiProvider::slow(ai.provider().success(reply), c.delay));
    // Both counts are taken before the engine starts, because the AI client and the bridge keep
    // their totals from the previous case.
    const std::size_t asked_before = ai.count(c.slow);
    const std::size_t commands_before = mt5.service->command_count();
    save_enabled_state(*this);
    auto engine = std::make_unique<PureAIEngine>(config, logger, nullptr, shared_bridge(), std::string(),
                                                 running_loop(engine_options(), mt5));
    // Waits at most 4000 times 5 ms, about 20 seconds of real time, until the slow prompt has been
    // asked; stopping earlier would test an idle loop.
    for (int i = 0; i < 4000 && ai.count(c.slow) == asked_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(ai.count(c.slow), asked_before) << engine->status().message;

    const auto started = std::chrono::steady_clock::now();
    engine->stop();
    EXPECT_LT(seconds_since(started), 4.0);
    engine.reset();  // every worker has ended
    EXPECT_EQ(mt5.service->command_count(), commands_before);
    EXPECT_TRUE(log_text.contains("the engine was stopped")) << log_text.text();
  }
  // Neither cut request was tried again.
  EXPECT_EQ(ai.count(TraderPrompt::kAi1), 2u);
  // AI1 was asked once in each case, which makes 2. AI2 was reached only in the first case, as AI1
  // never answered in the second.
  EXPECT_EQ(ai.count(TraderPrompt::kAi2), 1u);
}

// An answer that still comes back after the stop (a client that did not notice it) is dropped
// with a log line and never acted on.
TEST_F(AnalysisEngineTest, AnAnswerArrivingAfterTheStopIsDropped) {
  auto scripted = std::make_shared<testing::ScriptedAiClient>();
  scripted->enqueue_answer(long_forecast());
  // The mutex, the condition and both flags are used by reference inside the hook. They are
  // declared before the engine, so the engine and its thread are gone first when the test ends.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, release = false;
  scripted->set_on_call([&](std::size_t call) {
    // The call number starts at 1, hence the minus one. Calls with another prompt return at once;
    // AI1 alone is held.
    if (testing::trader_prompt_of(scripted->calls().at(call - 1).prompt) != TraderPrompt::kAi1) return;
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    // Waiting gives the mutex back, so the test thread can take it to set release. The condition
    // is checked again after each wake-up, so a spurious one does not let the answer out early.
    changed.wait(lock, [&] { return release; });
  });
  PureAIEngineOptions options = running_loop(engine_options(), mt5);
  // The engine gets the scripted client here, so its calls are read from scripted->calls() and not
  // from the fixture's AI counts.
  options.ai = std::make_shared<AiClient>(ai.provider_path(), scripted, ai.data_root());
  save_enabled_state(*this);
  auto engine = std::make_unique<PureAIEngine>(config, logger, nullptr, shared_bridge(), std::string(), options);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
  }
  const auto started = std::chrono::steady_clock::now();
  engine->stop();  // the loop thread is held inside the call: stop() does not wait for it
  EXPECT_LT(seconds_since(started), 4.0);
  {
    std::lock_guard lock(mutex);
    // The answer must be released before the engine is destroyed: reset() waits for the loop
    // thread, which is still held in the hook until then.
    release = true;
  }
  changed.notify_all();
  engine.reset();
  EXPECT_TRUE(log_text.contains("Pure AI AI1 answer dropped: the engine was stopped")) << log_text.text();
  for (const auto& call : scripted->calls()) EXPECT_NE(testing::trader_prompt_of(call.prompt), TraderPrompt::kAi2);
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

// After the stop no thread gets a command through this engine, and no new safe close starts.
TEST_F(AnalysisEngineTest, AfterTheStopNoCommandIsSentFromAnyThread) {
  auto engine = make();
  engine->stop();
  // A complete order with stop and target on the correct sides, so that the refusal can come from
  // the stop and not from a faulty payload.
  const Json place{{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "MARKET"}, {"volume", 0.01},
                   {"price", 2350.0}, {"stop_loss", 2340.0}, {"take_profit", 2370.0}};
  const BridgeAck ack = engine->_command("pure_ai_place", account(), place);
  EXPECT_FALSE(ack.success());
  // The two entry points report differently: _command returns a failed acknowledgement with this
  // code, while safe_close throws.
  EXPECT_EQ(ack.error(), "engine_stopped");
  EXPECT_NE(error_of([&] { engine->safe_close(); }).find("交易员模式已停止"), std::string::npos);
  EXPECT_EQ(mt5.service->command_count(), 0u);
  // The one exception: the close of a user's safe exit that began before the stop.
  {
    // The object is not used by name; having it alive is what lets the close through after the
    // stop.
    const engine_detail::UserSafeClose user_close;
    EXPECT_TRUE(engine->_command("pure_ai_close", account()).success());
  }
  EXPECT_EQ(commands_named("pure_ai_close").size(), 1u);
  EXPECT_EQ(mt5.service->command_count(), 1u);
}

}  // namespace
}  // namespace brightloom::pure_ai
