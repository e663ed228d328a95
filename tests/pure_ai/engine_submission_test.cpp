/*
 * Runs whole analysis cycles against a scripted AI and a fake bridge, and checks which orders go
 * out, what state the engine is left in and how the trade journal ends. A test scripts the plan
 * and the acknowledgements first, because _analyze uses them within one call; hooks on the AI
 * answer or on the place command then change settings, quotes or the engine in the middle of that
 * call. Results are read from the engine status, the recorded commands and the journal. Blocks
 * inside one test build on what the earlier ones left, so they reset the account, the pending
 * entry and the lifecycle. The last tests call the submission helpers without an engine.
 */
#include "brightloom/pure_ai/engine_submission.h"

#include <atomic>
#include <cmath>
#include <thread>

#include "pure_ai/engine_analysis_fixture.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;

// Prices are passed as text, as an AI answer carries them, so a test can also hand in numbers that
// no double can hold. There is no entry price, since a market plan enters at the live quote.
Json market_long_plan(const char* stop, const char* take) {
  return Json{{"action", "PLAN_LONG"}, {"side", "LONG"},    {"entry_type", "MARKET"}, {"stop_price", stop},
              {"take_profit_price", take}, {"confidence", 80}, {"reason", "突破后回踩确认"}};
}

// Used where the journal or event list may hold other entries too, for example the reset a test
// has made itself; tests with a known history compare the whole list.
bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// ---- Bridge refusals and rollback -------------------------------------------------------------------

TEST_F(AnalysisEngineTest, ARefusedSecondLayerRollsTheIdeaBack) {
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  // Acknowledgements are used up one per command in the order they are scripted: the first layer
  // is accepted, the second is refused, and the third is never sent.
  mt5.service->script(AckScript::accept());
  mt5.service->script(AckScript::reject("Invalid price"));
  auto engine = make();
  // The refusal leaves the cycle as an exception carrying the broker's text, but only after the
  // rollback has been done, so the state below can be checked at once.
  const std::string error = error_of([&] { engine->_analyze(account()); });
  EXPECT_EQ(error, "Invalid price");
  EXPECT_EQ(commands_named("pure_ai_place").size(), 2u);
  // The rollback sends both a cancel and a close, one each, so the accepted layer is withdrawn
  // whether it still waits or has been filled meanwhile.
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 1u);
  EXPECT_EQ(commands_named("pure_ai_close").size(), 1u);
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"multi_layer_submission_rolled_back"});
  EXPECT_FALSE(active_lifecycle(*engine).has_value());
  EXPECT_TRUE(engine->status().pending.is_null());
}

TEST_F(AnalysisEngineTest, AnalysisOnlySwitchedOnAfterTheFirstLayerKeepsThatLayerTracked) {
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  // The user's switch lands while the first layer is at the broker.
  mt5.service->on_command("pure_ai_place", [this](testing::FakeBridgeService&, const Json&, const Json&) {
    config->set(keys::analysis_only, true);
  });
  auto engine = make();
  engine->_analyze(account());
  // A changed setting is not a broker refusal: the placed layer stays and is tracked, and only the
  // later layers are given up.
  expect_first_layer_kept(*engine, "；执行设置拒绝后续层：只看分析模式已开启，未提交等待中的计划",
                          "entry_settings_changed_after_partial_submission");
}

// The engine's stop lands while the first layer is at the broker: no later layer and no rollback
// can be sent, so the placed layer stays tracked under its protection instead of being journaled
// as rolled back.
TEST_F(AnalysisEngineTest, AStopAfterTheFirstLayerKeepsThatLayerTracked) {
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  // The hook is installed before the engine exists, so it gets the engine through this pointer,
  // filled in just before the cycle starts. It is atomic because the hook may run on another
  // thread than the test.
  std::atomic<PureAIEngine*> stopping{nullptr};
  mt5.service->on_command("pure_ai_place", [&stopping](testing::FakeBridgeService&, const Json&, const Json&) {
    // The exchange empties the pointer as it reads it, so stop() is called for the first layer
    // only, even if further place commands arrive.
    if (PureAIEngine* engine = stopping.exchange(nullptr)) engine->stop();
  });
  auto engine = make();
  stopping = engine.get();
  engine->_analyze(account());
  expect_first_layer_kept(*engine, "交易已停止，未提交后续层", "entry_stopped_after_partial_submission");
}

TEST_F(AnalysisEngineTest, EveryLayerOfADynamicBudgetSizesOnItsShareOfTheRecommendation) {
  config->set(keys::pure_ai_max_positions, 3);
  config->set(keys::pure_ai_sizing_mode, std::string("auto"));
  config->set(keys::pure_ai_auto_budget_mode, std::string("ai_dynamic"));
  config->set(keys::pure_ai_risk_scope, std::string("per_plan"));
  Json plan = limit_long_plan(2);
  // The risk is split over all layers of the plan, the first one and the two added ones, not given
  // to each in full.
  plan["recommended_risk_pct_total_balance"] = 0.6;  // 6 USD of the 1000 balance, 2 USD a layer
  ai.answer(TraderPrompt::kAi2, plan);
  auto engine = make();
  engine->_analyze(account());
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 3u) << engine->status().message;
  for (const Json& place : places) {
    // One tick of 0.01 loses 0.01 USD per lot.
    const double loss = place["volume"].get<double>() *
                        std::fabs(place["price"].get<double>() - place["stop_loss"].get<double>());
    // One lot loses as many dollars as the price moves, so volume times stop distance is the loss
    // in dollars. The upper bound allows for rounding in the floating-point product only.
    EXPECT_LE(loss, 2.0 + 1e-9) << place.dump();
    // The lower bound catches a budget that is divided twice: a third of the 2 dollar share would
    // be about 0.67 and would still pass the upper bound.
    EXPECT_GT(loss, 1.9) << place.dump();
  }
}

TEST_F(AnalysisEngineTest, AnUnansweredFirstLayerIsDecidedByAFreshSnapshot) {
  // With a single position allowed the plan has one layer, so every outcome below is about the
  // first layer alone and no rollback of others can blur it.
  config->set(keys::pure_ai_multi_position_enabled, false);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(0));
  {
    SCOPED_TRACE("the order stands at the broker");
    // The order reaches the broker but its answer is lost. The cycle times out, finds the order in
    // a newer snapshot and takes the ticket from there.
    mt5.service->script(AckScript::lost_answer());
    auto engine = make();
    engine->_analyze(account());
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "ENTRY_PENDING") << state.message;
    ASSERT_TRUE(state.pending.is_object());
    EXPECT_EQ(state.pending["layers"][0]["ack"]["confirmed_by"], "fresh_snapshot_after_timeout");
    EXPECT_EQ(state.pending["ticket"], 8001);
    EXPECT_TRUE(active_lifecycle(*engine).has_value());
    EXPECT_TRUE(closed_lifecycles(*engine).empty());
  }
  {
    SCOPED_TRACE("nothing came of it");
    // A fresh account removes the order which the block above left at the fake broker; otherwise
    // the snapshot would still show it.
    mt5.service->set_account(AccountBuilder());
    mt5.service->script(AckScript::none());
    auto engine = make();
    engine->update_state([](PureAIState& s) { s.pending = nullptr; });
    // The engine starts with the trade of the block above still open. It is closed under its own
    // reason so that it cannot be mistaken for a result of this cycle.
    engine->with_lifecycle([](TradeLifecycleJournal& journal) { journal.close("test_reset"); });
    const std::size_t before = mt5.service->command_count();
    const std::string error = error_of([&] { engine->_analyze(account()); });
    EXPECT_EQ(error.rfind("MT5桥接命令超时：", 0), 0u) << error;
    // Exactly one command, the place itself, was added. With no confirmed layer there is nothing
    // to cancel or close.
    EXPECT_EQ(mt5.service->command_count(), before + 1);  // no rollback without a confirmed layer
    EXPECT_TRUE(contains(closed_lifecycles(*engine), "entry_submission_rejected"));
    EXPECT_FALSE(active_lifecycle(*engine).has_value());
  }
  {
    SCOPED_TRACE("the terminal fell silent: no newer snapshot, so not judged unplaced");
    mt5.service->set_account(AccountBuilder());
    mt5.service->script(AckScript::none());
    auto engine = make();
    engine->update_state([](PureAIState& s) { s.pending = nullptr; });
    engine->with_lifecycle([](TradeLifecycleJournal& journal) { journal.close("test_reset"); });
    // Counted after the reset, so an equal count at the end shows that the cycle closed no
    // lifecycle of its own.
    const std::size_t closed = closed_lifecycles(*engine).size();
    // Without the heartbeat no snapshot newer than the command can arrive. A missing order in the
    // old one is no evidence, so the entry is kept as pending and its lifecycle stays open.
    mt5.service->set_auto_heartbeat(false);
    engine->_analyze(account());
    mt5.service->set_auto_heartbeat(true);
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "ENTRY_PENDING") << state.message;
    ASSERT_TRUE(state.pending.is_object());
    EXPECT_EQ(state.pending["layers"][0]["ack"]["confirmed_by"], "unconfirmed_after_timeout");
    EXPECT_NE(state.message.find("MT5回执超时，等待最新快照确认订单状态"), std::string::npos);
    EXPECT_TRUE(active_lifecycle(*engine).has_value());
    EXPECT_EQ(closed_lifecycles(*engine).size(), closed);
  }
  {
    SCOPED_TRACE("the order shows on another login of the same session");
    mt5.service->set_account(AccountBuilder());
    // The order does exist, but the snapshot that shows it belongs to another login. It must not
    // confirm an entry for the account the cycle started with, so the result is the same as for an
    // order that was never placed.
    mt5.service->script(AckScript::lost_answer().switching_account(AccountBuilder().login("51002")));
    auto engine = make();
    engine->update_state([](PureAIState& s) { s.pending = nullptr; });
    engine->with_lifecycle([](TradeLifecycleJournal& journal) { journal.close("test_reset"); });
    const std::string error = error_of([&] { engine->_analyze(account()); });
    EXPECT_EQ(error.rfind("MT5桥接命令超时：", 0), 0u) << error;
    EXPECT_TRUE(engine->status().pending.is_null());
    EXPECT_TRUE(contains(closed_lifecycles(*engine), "entry_submission_rejected"));
    EXPECT_FALSE(active_lifecycle(*engine).has_value());
  }
}

TEST_F(AnalysisEngineTest, ASizingChangeWhileAi2AnswersSubmitsNothing) {
  ai.answer(TraderPrompt::kAi2, limit_long_plan(0));
  // The fixed volume changes after the cycle has begun but before the plan is turned into an
  // order. A lot size worked out under the old setting must not be sent.
  ai.before_answer(TraderPrompt::kAi2, [this] { config->set(keys::pure_ai_fixed_volume, 0.02); });
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "SETTINGS_WAIT");
  EXPECT_EQ(state.message, "仓位预算设置已变化，未提交旧手数计划；下一轮按新设置计算");
  EXPECT_EQ(mt5.service->command_count(), 0u);
  // The lifecycle was already begun when the change was noticed, so it is closed with a reason
  // instead of being left open.
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"entry_disabled_by_settings"});
}

// ---- Outcomes without an order ---------------------------------------------------------------------

TEST_F(AnalysisEngineTest, AnAnalysisOnlyWaitWithAnAlertWakesAtTheLineWithinAMinute) {
  config->set(keys::analysis_only, true);
  // Without a first leg the preview stays a neutral NO_TRADE that keeps the AI's alert.
  ai.answer(TraderPrompt::kAi1, Json{{"summary", "区间"}, {"first_leg_direction", "NEUTRAL"}});
  ai.answer(TraderPrompt::kAi2, Json{{"action", "NO_TRADE"},
                                     {"wait_minutes", 30},
                                     {"reason", "等待突破2352"},
                                     {"price_alert", Json{{"direction", "ABOVE"}, {"price", "2352.00"}, {"reason", "突破确认"}}}});
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ANALYSIS_ONLY");
  EXPECT_EQ(state.message,
            "只看分析｜AI2决定最多等待1分钟；价格到达2352时提前唤醒：只看分析预览：本轮未形成方向，价格仅作中性参考，不会下单");
  EXPECT_NEAR(state.next_analysis_at, now() + 60, 1.0);  // the wait is a minute whatever the plan asks
  ASSERT_TRUE(state.price_alert.is_object());
  EXPECT_EQ(state.price_alert["direction"], "ABOVE");
  EXPECT_EQ(state.price_alert["reason"], "突破确认");
  // The alert lives as long as the shortened wait, 60 seconds, and not the 30 minutes the plan
  // asked for. It can therefore not outlast the cycle that set it.
  EXPECT_DOUBLE_EQ(state.price_alert["expires_at"].get<double>() - state.price_alert["created_at"].get<double>(), 60.0);

  // The loop's check: not reached at the current bid, reached once the bid is at the line.
  EXPECT_FALSE(engine->_price_alert_reached(account()));
  FakeMarket up;
  // Exactly on the line, not above it: for an ABOVE alert, a bid equal to 2352 already counts as
  // reached.
  up.bid = 2352.0;
  up.ask = 2352.2;
  mt5.service->set_market(up);
  EXPECT_TRUE(engine->_price_alert_reached(account()));
  // An expired alert is dropped without a market read (this stale market would raise).
  FakeMarket stale = up;
  stale.latest_bar_age = 500;
  mt5.service->set_market(stale);
  // Shows that reading this market raises. Only with that known does the quiet false below prove
  // that the expired alert was dropped before any market read.
  EXPECT_NE(error_of([&] { engine->_execution_market(0.0); }).find("行情未更新"), std::string::npos);
  engine->update_state([&](PureAIState& s) { s.price_alert["expires_at"] = now() - 1; });
  EXPECT_FALSE(engine->_price_alert_reached(account()));
  EXPECT_TRUE(engine->status().price_alert.is_null());
}

// ---- Re-pricing on the final quote ------------------------------------------------------------------

TEST_F(AnalysisEngineTest, APlanPriceThatIsNoRealDoubleSendsNothingAndSaysSo) {
  const auto short_limit = [](const char* take) {
    return Json{{"action", "PLAN_SHORT"},      {"side", "SHORT"}, {"entry_type", "LIMIT"},
                {"entry_price", "2352.40"},    {"stop_price", "2357.10"}, {"take_profit_price", take},
                {"confidence", 80},            {"reason", "反弹到阻力"}};
  };
  Json long_limit = limit_long_plan(0);
  // Well formed as text, but too large for a double, where it would become infinity. 1e-999 is the
  // opposite case: it is above zero as a decimal and becomes zero as a double.
  long_limit["take_profit_price"] = "1e999";
  Json long_stop = limit_long_plan(0);
  long_stop["stop_price"] = "1e-999";
  // Covers zero, underflow, a negative price and overflow, in the target and in the stop, for
  // limit and market plans. A check on only one field or one entry type would let some of them
  // through.
  const std::vector<Json> plans = {short_limit("0"), short_limit("1e-999"), short_limit("-5"), long_limit, long_stop,
                                   market_long_plan("2346.30", "1e999"), market_long_plan("1e-999", "2358.30")};
  for (const Json& plan : plans) {
    SCOPED_TRACE(plan.dump());
    ai.answer(TraderPrompt::kAi2, plan);
    auto engine = make();
    engine->_analyze(account());
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "PLAN_REJECTED");
    EXPECT_NE(state.message.find("入场、止损或止盈价格字段不是有效数字"), std::string::npos) << state.message;
    EXPECT_FALSE(active_lifecycle(*engine).has_value());
  }
  // The command count is not reset between the plans, so this single check stands for all of them.
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

TEST_F(AnalysisEngineTest, AMarketEntryWhoseTargetThePriceAlreadyReachedIsRefused) {
  FakeMarket decided;
  decided.bid = 2350.40;
  decided.ask = 2350.60;  // decision price 2350.5
  mt5.service->set_market(decided);
  ai.answer(TraderPrompt::kAi2, market_long_plan("2348.50", "2352.50"));
  // The quote moves while the AI is answering, so the plan is built on the mid 2350.5 and meets a
  // different market when it is about to be sent.
  ai.before_answer(TraderPrompt::kAi2, [this] {
    FakeMarket moved;
    moved.bid = 2352.50;
    moved.ask = 2352.60;
    mt5.service->set_market(moved);
  });
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "PLAN_REJECTED");
  EXPECT_EQ(state.message, "最新价格已到达原结构止盈目标，60秒后重新分析");
  // A refused plan does not trigger a new analysis at once; the next one comes after a minute.
  EXPECT_NEAR(state.next_analysis_at, now() + 60, 1.0);
  EXPECT_EQ(mt5.service->command_count(), 0u);
  const auto orders = records(*engine, "orders");
  ASSERT_FALSE(orders.empty());
  const Json& stale = orders.back();
  EXPECT_EQ(stale["event"], "market_entry_stale_rejected");
  EXPECT_EQ(stale["decision_price"], "2350.5");
  // For a long entry the live price is the ask, 2352.6, since that is where the order would fill.
  EXPECT_EQ(stale["live_price"], "2352.6");
  // The price has moved 2.1 from the decision price, 2352.6 less 2350.5, and the way to the target
  // was 2.0, 2352.5 less 2350.5. 2.1 / 2.0 is 1.05, and from 1 upwards nothing of the target is
  // left.
  EXPECT_EQ(stale["consumed_target_ratio"], "1.05");
}

TEST_F(AnalysisEngineTest, AMarketAcknowledgementShowingThePositionOpensItWithItsFill) {
  ai.answer(TraderPrompt::kAi2, market_long_plan("2346.30", "2358.30"));
  auto engine = make();
  engine->_analyze(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN") << state.message;
  // The acknowledgement already shows the position, so the entry skips the pending state
  // altogether.
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_TRUE(state.position_opened_at.has_value());
  EXPECT_EQ(state.next_analysis_at, 0.0);
  const auto seen = events(*engine);
  EXPECT_TRUE(contains(seen, "entry_filled"));
  EXPECT_TRUE(contains(seen, "entry_submitted"));
  EXPECT_EQ(state.message.rfind("做多·市价立即入场 入场2350.3", 0), 0u) << state.message;
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 1u);
  // A market order does not wait at the broker, so it must carry no expiry.
  EXPECT_TRUE(places[0]["pending_expiry_at"].is_null());
}

TEST_F(AnalysisEngineTest, AnUnfilledOrderNeverLivesLongerThanTenMinutes) {
  struct Case {
    const char* profile;
    Json plan;
    std::int64_t expected_seconds;
  };
  Json swing = limit_long_plan(0, 30);
  Json scalp_stop = long_pending_fields(Json{{"action", "PLAN_LONG"},
                                             {"side", "LONG"},
                                             {"entry_type", "STOP_MARKET"},
                                             {"trigger_price", "2351.60"},
                                             {"stop_price", "2348.10"},
                                             {"take_profit_price", "2358.70"},
                                             {"expires_minutes", 8},
                                             {"confidence", 80},
                                             {"entry_thesis_confidence", 80},
                                             {"estimated_target_before_stop_probability", 70},
                                             {"reason", "压缩后突破"}});
  // A stop entry also has to bring its breakout evidence. All the flags are set and the
  // confidences are high, so that the plan reaches the broker and only its lifetime is under test.
  scalp_stop["breakout_confirmation"] = Json{{"confirmation_confidence", 80},
                                             {"false_breakout_risk_pct", 20},
                                             {"pre_breakout_compression_confirmed", true},
                                             {"directional_order_flow_confirmed", true},
                                             {"trigger_beyond_structure_and_noise", true},
                                             {"continuation_expansion_confirmed", true},
                                             {"room_to_next_liquidity_target_confirmed", true}};
  // Stop entries have to be allowed explicitly, or the scalp plan would be turned away before it
  // gets an expiry.
  config->set(keys::pure_ai_disable_stop, false);
  // The scalp plan asks for 8 minutes and gets 300 seconds, so the shorter scalp limit applies
  // before the general ten minutes, which are the 600 seconds of the swing case.
  for (const Case& c : {Case{"swing", swing, 600}, Case{"scalp", scalp_stop, 300}}) {
    SCOPED_TRACE(c.profile);
    // Clears the order left by the previous case, so that each profile starts from an empty
    // account.
    mt5.service->set_account(AccountBuilder());
    config->set(keys::pure_ai_timeframe_profile, c.profile);
    // The scalp profile takes its plan from a different prompt than the swing profile, so the
    // answer has to be scripted for the one that will be asked.
    ai.answer(std::string(c.profile) == "scalp" ? TraderPrompt::kScalpAi1 : TraderPrompt::kAi2, c.plan);
    auto engine = make();
    engine->_analyze(account());
    const PureAIState state = engine->status();
    ASSERT_EQ(state.mode, "ENTRY_PENDING") << state.message;
    const auto places = commands_named("pure_ai_place");
    ASSERT_FALSE(places.empty());
    // The submission time has a fraction and the broker expiry is in whole seconds. Cutting the
    // fraction off first makes the difference exact.
    const auto submitted = static_cast<std::int64_t>(state.pending["submitted_at"].get<double>());
    EXPECT_EQ(places.back()["pending_expiry_at"].get<std::int64_t>() - submitted, c.expected_seconds);
    // The tracked expiry has to be the one sent to the broker, or the engine and the terminal
    // would end the order at different times.
    EXPECT_EQ(state.pending["broker_expiry_at"], places.back()["pending_expiry_at"]);
  }
}

TEST_F(AnalysisEngineTest, ControlsAndStatusStaySafeWhileACycleSubmits) {
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  auto engine = make();
  // Taken before the thread starts, so the cycle works on its own fixed account snapshot and the
  // test thread does not touch it.
  const AccountState snapshot = account();
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    engine->_analyze(snapshot);
    done = true;
  });
  int reads = 0;
  // The loop runs until the cycle has ended and at least three times, so the reads are made even
  // if the cycle finishes before the first one.
  while (!done || reads < 3) {
    const PureAIState state = engine->status();
    EXPECT_FALSE(state.mode.empty());
    EXPECT_TRUE(engine->display_status().is_object());
    engine->set_analysis_only(false);
    ++reads;
  }
  // Joined before the final checks, so they see the finished state. As long as the thread runs,
  // only EXPECT may be used, since an early return would destroy it unjoined.
  cycle.join();
  EXPECT_EQ(engine->status().pending["layers"].size(), 3u);  // the toggle only reshows the mode
  EXPECT_EQ(commands_named("pure_ai_place").size(), 3u);
}

// ---- Pure steps -------------------------------------------------------------------------------------

TEST(SubmissionSteps, PendingLifeIsTheSmallestOfWishProfileAndTenMinutes) {
  // The wish of 30 minutes is cut to the ten minute cap. The second and last lines differ only in
  // the flag: 8 minutes become 5 with it and stay 8 without it. The third shows that a wish below
  // every limit is kept.
  EXPECT_EQ(pending_life_minutes(30, false, Json(720)), 10);
  EXPECT_EQ(pending_life_minutes(8, true, Json(120)), 5);
  EXPECT_EQ(pending_life_minutes(3, false, Json(240)), 3);
  EXPECT_EQ(pending_life_minutes(8, false, Json(120)), 8);
}

TEST(SubmissionSteps, ResultMessageNamesSideTypeAndPrices) {
  TradePlan plan;
  plan.side = "SHORT";
  plan.entry_type = "STOP_MARKET";
  plan.entry_price = decimal::parse("2340.5");
  plan.stop_price = decimal::parse("2343");
  plan.take_profit_price = decimal::parse("2334.25");
  plan.reason = "跌破支撑";
  // Prices are printed without padding, 2343 and not 2343.00, because they come from decimals and
  // not from a fixed format.
  EXPECT_EQ(entry_result_message(plan), "做空·突破Stop挂单 入场2340.5 止损2343 止盈2334.25；原因：跌破支撑");
  // The optional second argument is added at the end, so the message of the placed layers stays
  // readable when later layers were refused.
  EXPECT_EQ(entry_result_message(plan, "用户已关闭LIMIT新开仓"),
            "做空·突破Stop挂单 入场2340.5 止损2343 止盈2334.25；原因：跌破支撑；执行设置拒绝后续层：用户已关闭LIMIT新开仓");
  Json raw = Json::object();
  write_plan_prices(raw, plan);
  // For a stop entry the price goes back into the trigger field, the field in which such a plan
  // carries its entry.
  EXPECT_EQ(raw["trigger_price"], "2340.5");
}

}  // namespace
}  // namespace brightloom::pure_ai
