// The unfilled-order guard against the fake bridge service: reconciliation on trusted snapshots,
// the order's life, the take-profit/stop/2R lines, the AI4 reachability review and verified cancels.

#include <cmath>

#include "pure_ai/engine_analysis_fixture.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;
using testing::trader_account;

Json flat() { return Json{{"positions", 0}, {"orders", 0}}; }
Json buy_limit(std::int64_t ticket = 8001) { return testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01, ticket); }

// A LIMIT LONG at 2340 that stands well inside the fake quote (2350.10/2350.30).
Json limit_plan(const char* take = "2370.00") {
  return Json{{"action", "PLAN_LONG"}, {"side", "LONG"},          {"entry_type", "LIMIT"},
              {"entry_price", "2340.00"}, {"stop_price", "2330.00"}, {"take_profit_price", take},
              {"confidence", 72},          {"reason", "回踩支撑"}};
}

class PendingGuardTest : public AnalysisEngineTest {
 protected:
  // The quote checks read the market without waiting: it is on the mailbox from the start.
  PendingGuardTest() { mt5.service->publish_market(FakeMarket{}); }
  // A pending record submitted `age` seconds ago, its lifecycle begun, in the engine's state.
  void place(PureAIEngine& engine, double age, Json plan = limit_plan(), Json extra = Json::object()) {
    engine._activate_scope(account());
    const double at = now();
    Json pending{{"submitted_at", at - age},
                 {"expires_at", at - age + 600.0},
                 {"hard_expires_at", at - age + 600.0},
                 {"broker_expiry_at", static_cast<std::int64_t>(at - age + 600.0)},
                 {"next_review_at", at + 600.0},
                 {"ticket", 8001},
                 {"plan", plan},
                 {"pending_guard", nullptr}};
    for (const auto& [key, value] : extra.items()) pending[key] = value;
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
      journal.begin(testing::trader_decision("short", loose::text(plan["entry_type"]), 2340.0, 2330.0, 2370.0));
    });
    engine.update_state([&](PureAIState& s) {
      s.enabled = true;
      s.pending = pending;
      s.mode = "ENTRY_PENDING";
    });
  }
  void pass(PureAIEngine& engine) { engine._monitor_pending(account(), PureAIEngine::_pure_state(account())); }
  void wait(double seconds) {
    mt5.clock.advance(std::chrono::duration<double>(seconds));
    mt5.service->settle();
  }
  int count_events(PureAIEngine& engine, const std::string& name) {
    const auto all = events(engine);
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
};

// ---- Reconciliation -----------------------------------------------------------------------------

TEST_F(PendingGuardTest, AFlatSnapshotInsideTheGraceClosesNothing) {
  mt5.service->set_account(trader_account(flat()));
  auto engine = make();
  place(*engine, 5);
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_SYNC");
  EXPECT_EQ(state.message, "MT5当前无该策略持仓和挂单，正在确认交易是否已经结束");
  EXPECT_TRUE(state.pending.is_object());
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(PendingGuardTest, TwoDistinctFlatPublicationsEndTheOrder) {
  mt5.service->set_auto_heartbeat(false);
  mt5.service->set_account(trader_account(flat()));
  const auto start = static_cast<std::int64_t>(std::floor(now())) - 1000;  // publication stamps count from here
  mt5.service->publish_status_at(start + 1000);
  auto engine = make();
  place(*engine, 30);
  pass(*engine);
  EXPECT_EQ(engine->status().mode, "ENTRY_SYNC");
  mt5.service->script_publications({{now() + 2.0, start + 1003, std::nullopt, std::nullopt}});
  wait(2.0);
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message, "MT5已确认该策略无持仓和挂单，旧挂单等待已结束，重新分析");
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_absent_confirmed"});
  EXPECT_EQ(count_events(*engine, "pending_broker_confirmed_ended"), 1);
  const auto remembered = engine->recent_pending_lifecycle();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0]["outcome"], "broker_confirmed_ended");
  EXPECT_EQ(remembered[0]["final_review"]["reason"], "broker_confirmed_flat");
}

TEST_F(PendingGuardTest, TheSamePublicationEndsTheOrderOnlyThroughTheWatchdog) {
  mt5.service->set_auto_heartbeat(false);
  mt5.service->set_account(trader_account(flat()));
  // Stamped ahead of the clock so the one publication stays trusted for the whole minute.
  mt5.service->publish_status_at(static_cast<std::int64_t>(now()) + 90);
  const AccountState given = account();
  auto engine = make();
  place(*engine, 30);
  std::string message_at_20s;
  for (int i = 0; i < 22; ++i) {  // 0 .. 42 s of guard time
    engine->_monitor_pending(given, PureAIEngine::_pure_state(given));
    if (i == 10) message_at_20s = engine->status().message;
    ASSERT_TRUE(engine->status().pending.is_object()) << "ended at pass " << i;
    wait(2.0);
  }
  EXPECT_EQ(message_at_20s, "MT5订单快照尚未更新，正在自动重连核对；确认前不会重复下单或调用挂单AI4");
  EXPECT_EQ(count_events(*engine, "pending_sync_watchdog_confirmed_flat"), 0);
  wait(2.0);  // 46 s
  engine->_monitor_pending(given, PureAIEngine::_pure_state(given));
  EXPECT_TRUE(engine->status().pending.is_null());
  EXPECT_EQ(count_events(*engine, "pending_sync_watchdog_confirmed_flat"), 1);
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_absent_confirmed"});
}

TEST_F(PendingGuardTest, AnotherSessionWaitsThenRetriesTheWatchdogEveryFifteenSeconds) {
  mt5.service->set_account(trader_account(buy_limit()));
  const AccountState given = account();
  mt5.service->restart("session-2");
  auto engine = make();
  place(*engine, 30);
  engine->_monitor_pending(given, Json::object());
  EXPECT_EQ(engine->status().mode, "ENTRY_SYNC");
  EXPECT_EQ(engine->status().message, "正在等待同一MT5账户的有效订单快照，暂不判断挂单能否成交");
  std::vector<double> retries;
  for (int i = 0; i < 32; ++i) {  // up to 64 s
    wait(2.0);
    const int before = count_events(*engine, "pending_sync_watchdog_retry");
    engine->_monitor_pending(given, Json::object());
    if (count_events(*engine, "pending_sync_watchdog_retry") > before) {
      retries.push_back((i + 1) * 2.0);
      EXPECT_EQ(engine->status().mode, "BRIDGE_WAIT");
      EXPECT_EQ(engine->status().message, "MT5订单快照连续异常，已自动重新核对；确认桥接恢复前不会重复下单或调用挂单AI4");
    }
  }
  EXPECT_EQ(retries, (std::vector<double>{46.0, 62.0}));
  EXPECT_TRUE(engine->status().pending.is_object());
  EXPECT_TRUE(closed_lifecycles(*engine).empty());

  // The same record read back from runtime.json is a new record: its guard time starts again.
  engine->_load();
  const int before = count_events(*engine, "pending_sync_watchdog_retry");
  for (int i = 0; i < 20; ++i) {  // 40 s
    wait(2.0);
    engine->_monitor_pending(given, Json::object());
  }
  EXPECT_EQ(count_events(*engine, "pending_sync_watchdog_retry"), before);
}

TEST_F(PendingGuardTest, AFillHandsOverToThePosition) {
  mt5.service->set_account(trader_account(testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.0, 2330.0, 2370.0)));
  auto engine = make();
  place(*engine, 30);
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "MT5已确认挂单成交，立即转入持仓保护与AI4持仓管理");
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_TRUE(state.position_opened_at.has_value());
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE((*active)["filled_timestamp"].is_null());
}

// ---- Expiry ----------------------------------------------------------------------------------------

TEST_F(PendingGuardTest, DeadlinesOfTheRecord) {
  auto engine = make();
  const double at = now();
  struct Case {
    const char* name;
    Json record;
    bool expired;
  };
  for (const Case& c : {
           Case{"ten-minute life", Json{{"submitted_at", at - 700}, {"expires_at", at + 300}}, true},
           Case{"inside every deadline", Json{{"submitted_at", at - 100}, {"expires_at", at + 300}}, false},
           Case{"expires_at 0", Json{{"submitted_at", at}, {"expires_at", 0}}, true},
           Case{"unreadable deadline", Json{{"expires_at", "soon"}}, true},
           Case{"empty and null deadlines", Json{{"submitted_at", at}, {"expires_at", ""}, {"broker_expiry_at", nullptr}},
                false},
           Case{"broker expiry passed", Json{{"broker_expiry_at", at - 1}}, true},
           Case{"no deadline", Json::object(), false},
           Case{"not a record", Json("x"), false},
       }) {
    EXPECT_EQ(engine->_pending_expired(c.record, at), c.expired) << c.name;
  }
}

TEST_F(PendingGuardTest, AnExpiredCancelIsVerifiedOnAFreshSnapshot) {
  mt5.service->set_account(trader_account(buy_limit()));
  auto engine = make();
  place(*engine, 700);
  // The acknowledgement says yes, but the broker still shows the order.
  mt5.service->script(AckScript::accepted_not_yet_visible().for_command("pure_ai_cancel"));
  pass(*engine);
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_PENDING");
  EXPECT_EQ(state.message, "挂单已到期但MT5仍有该策略挂单，2秒后重试撤单");
  EXPECT_TRUE(state.pending.is_object());
  EXPECT_TRUE(closed_lifecycles(*engine).empty());

  wait(2.0);
  pass(*engine);  // the broker model now removes the order
  state = engine->status();
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message, "挂单到期已确认撤销，立即重新调用AI1/AI2分析");
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_expired_unfilled"});
  EXPECT_EQ(count_events(*engine, "pending_expired_canceled_verified"), 1);
  EXPECT_EQ(engine->recent_pending_lifecycle().back()["outcome"], "expired_canceled");
}

TEST_F(PendingGuardTest, AFillFoundWhileCancellingHandsOverToThePosition) {
  mt5.service->set_trader_broker_model(false);
  mt5.service->set_account(trader_account(buy_limit()));
  auto engine = make();
  place(*engine, 0, limit_plan(), Json{{"expires_at", 0}});
  mt5.service->script(AckScript::accept(
      Json{{"pure_ai", testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.0, 2330.0, 2370.0)}}));
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "挂单到期撤单时订单已成交，立即转入持仓保护与AI4管理");
  EXPECT_TRUE(state.pending.is_object());  // the next reconciliation records the fill
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

// An accepted cancel whose fresh snapshot cannot be trusted, or shows a fill, ends nothing.
TEST_F(PendingGuardTest, OnlyATrustedFreshSnapshotConfirmsACancel) {
  struct Case {
    const char* name;
    double age;              // 700: expired; 30: the take-profit is reached
    testing::AccountBuilder after;  // what the terminal publishes once it executed the cancel
    const char* message;     // the start of the message
  };
  const Json position = testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.0, 2330.0, 2350.0);
  const std::vector<Case> cases{
      {"expiry, another session", 700, trader_account(flat()).session("session-2"),
       "挂单已到期，已发送撤单但等待MT5确认，2秒后重试："},
      {"expiry, no counts", 700, trader_account(Json::object()), "挂单已到期，已发送撤单但等待MT5确认，2秒后重试："},
      {"rule, another session", 30, trader_account(flat()).session("session-2"),
       "结构失效线已触发，但撤单结果尚未完成二次确认，15秒后重试："},
      {"rule, filled meanwhile", 30, trader_account(position), "结构失效线触发撤单时订单已成交"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt5.service->set_trader_broker_model(false);
    mt5.service->set_account(trader_account(buy_limit()));
    const testing::AccountBuilder after = c.after;
    mt5.service->on_command("pure_ai_cancel", [after](testing::FakeBridgeService& service, const Json&, const Json&) {
      service.set_account(after);
    });
    mt5.service->script(AckScript::accept(Json{{"pure_ai", flat()}}));
    auto engine = make();
    place(*engine, c.age, limit_plan("2350.00"));
    const std::size_t closed_before = closed_lifecycles(*engine).size();  // earlier cases' records
    pass(*engine);
    const PureAIState state = engine->status();
    EXPECT_EQ(state.message.rfind(c.message, 0), 0u) << state.message;
    EXPECT_TRUE(state.pending.is_object());
    EXPECT_EQ(closed_lifecycles(*engine).size(), closed_before);
  }
}

// ---- Take-profit, stop and 2R lines -----------------------------------------------------------------

TEST_F(PendingGuardTest, TheStopLineOfAnUnfilledStopOrderIsTwoRisksBeyondTheEntry) {
  const Json pending{{"plan", Json{{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "100"},
                                   {"stop_price", "98"}, {"take_profit_price", "110"}}}};
  const auto quote = [](double bid) { return Json{{"bid", bid}, {"ask", bid + 0.1}}; };
  EXPECT_TRUE(PureAIEngine::_pending_protection_trigger(pending, quote(97.0), true).is_null());
  const Json two_r = PureAIEngine::_pending_protection_trigger(pending, quote(96.0), true);
  EXPECT_EQ(two_r["boundary"], "STOP_2R");
  EXPECT_EQ(two_r["threshold"], "96");
  EXPECT_EQ(two_r["reason"], "未成交STOP价格反向越过入场价外2R失效线");
  // The hybrid executor's order keeps its own stop.
  EXPECT_EQ(PureAIEngine::_pending_protection_trigger(pending, quote(98.0), false)["boundary"], "SL");
  EXPECT_EQ(PureAIEngine::_pending_protection_trigger(pending, quote(110.0), true)["boundary"], "TP");
  EXPECT_TRUE(PureAIEngine::_pending_protection_trigger(pending, Json{{"bid", 0}, {"ask", 1}}, true).is_null());
}

TEST_F(PendingGuardTest, ATakeProfitReachedBeforeTheFillCancelsTheOrder) {
  mt5.service->set_account(trader_account(buy_limit()));
  auto engine = make();
  place(*engine, 30, limit_plan("2350.00"));
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message.rfind("价格TP触发AI2结构失效线2350", 0), 0u) << state.message;
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_canceled_by_rule_guard"});
  EXPECT_EQ(engine->recent_pending_lifecycle().back()["outcome"], "canceled_by_rule_guard");
  EXPECT_EQ(count_events(*engine, "pending_canceled_by_rule_guard"), 1);
}

TEST_F(PendingGuardTest, AnUnconfirmedRuleCancelIsNotResentForFifteenSeconds) {
  mt5.service->set_account(trader_account(buy_limit()));
  mt5.service->set_default_ack(AckScript::reject("Broker busy"));
  auto engine = make();
  place(*engine, 30, limit_plan("2350.00"));
  pass(*engine);
  EXPECT_EQ(engine->status().message, "AI2结构失效线已触发，但撤单尚未确认，15秒后重试：Broker busy");
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 1u);
  for (int i = 0; i < 7; ++i) {  // 2 .. 14 s
    wait(2.0);
    pass(*engine);
  }
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 1u);
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Pending), 0u);
  wait(2.0);  // 16 s
  pass(*engine);
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 2u);
  EXPECT_TRUE(engine->status().pending.is_object());
}

// ---- AI4 reachability review -------------------------------------------------------------------------

class PendingReviewTest : public PendingGuardTest {
 protected:
  void SetUp() override { mt5.service->set_account(trader_account(buy_limit())); }
  // A record whose review is due now.
  void place_due(PureAIEngine& engine) {
    place(engine, 30);
    engine.update_state([&](PureAIState& s) { s.pending["next_review_at"] = now(); });
  }
};

TEST_F(PendingReviewTest, ACancelRequestAtEightyPercentCancelsTheOrder) {
  ai.answer(TraderPrompt::kAi4Pending, Json{{"action", "CANCEL_PENDING"}, {"confidence", 0.8}, {"reason", "远离入场价"}});
  auto engine = make();
  place_due(*engine);
  pass(*engine);
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message, "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：远离入场价");
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_canceled_by_ai4"});
  const auto reviews = records(*engine, "ai4");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["review_type"], "pending_reachability");
  EXPECT_EQ(reviews[0]["input"]["entry_price"], 2340.0);
  EXPECT_EQ(engine->recent_pending_lifecycle().back()["outcome"], "canceled_by_ai4");
  const auto request = ai.requests().back();
  EXPECT_EQ(request.content["owned_order_state"], (Json{{"positions", 0}, {"orders", 1}}));
}

TEST_F(PendingReviewTest, AnAi4CancelIsNotTakenOnTheAcknowledgementAlone) {
  ai.answer(TraderPrompt::kAi4Pending, Json{{"action", "CANCEL_PENDING"}, {"confidence", 90}, {"reason", "远离入场价"}});
  mt5.service->set_trader_broker_model(false);  // the order stays published
  mt5.service->script(AckScript::accept(Json{{"pure_ai", flat()}}).for_command("pure_ai_cancel"));
  auto engine = make();
  place_due(*engine);
  const double at = now();
  pass(*engine);
  const PureAIState state = engine->status();
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.message, "AI4要求撤单但MT5仍报告挂单，15秒后重试");
  EXPECT_NEAR(state.pending["expires_at"].get<double>(), at, 0.5);  // the next pass cancels it as expired
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(PendingReviewTest, AWeakCancelRequestKeepsTheOrderForAnotherMinute) {
  ai.answer(TraderPrompt::kAi4Pending, Json{{"action", "CANCEL_PENDING"}, {"confidence", 74}, {"reason", "仍在区间"}});
  auto engine = make();
  place_due(*engine);
  const double at = now();
  pass(*engine);
  const PureAIState state = engine->status();
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.mode, "ENTRY_PENDING");
  EXPECT_EQ(state.message, "AI4认为剩余时间仍可能成交，继续挂单：仍在区间");
  EXPECT_NEAR(state.pending["next_review_at"].get<double>(), at + 60.0, 0.5);
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 0u);
  EXPECT_EQ(state.last_ai["ai4"]["reason"], "仍在区间");
}

TEST_F(PendingReviewTest, OutsideTheSessionNoAi4ButTheLifeAndTheBandStillAct) {
  config->set(keys::time_constraints_enabled, true);  // trading hours 08:00 to 03:00; the clock starts at 06:13
  config->set(keys::weekend_filter_enabled, false);
  auto engine = make();
  place_due(*engine);
  pass(*engine);
  EXPECT_EQ(engine->status().mode, "SESSION_WAIT");
  EXPECT_EQ(engine->status().message, "时间过滤期间不调用AI4，保留规则失效线和到期撤单；交易时段恢复复核");
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Pending), 0u);

  // The band: the mid (2350.20) is above its upper line.
  engine->update_state([&](PureAIState& s) {
    s.pending["pending_guard"] = Json{{"cancel_if_below", "2330.00"}, {"cancel_if_above", "2350.00"},
                                      {"lower_reason", "支撑失效"}, {"upper_reason", "未回踩直接上行"}};
  });
  wait(2.0);
  pass(*engine);
  EXPECT_TRUE(engine->status().pending.is_null());
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_canceled_by_rule_guard"});
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Pending), 0u);

  // The life: an expired order is cancelled without any AI.
  mt5.service->set_account(trader_account(buy_limit()));
  place(*engine, 700);
  wait(2.0);
  pass(*engine);
  EXPECT_TRUE(engine->status().pending.is_null());
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Pending), 0u);
}

TEST_F(PendingReviewTest, AnAnswerAboutAnOrderThatChangedIsDroppedUnlogged) {
  ai.answer(TraderPrompt::kAi4Pending, Json{{"action", "CANCEL_PENDING"}, {"confidence", 90}, {"reason", "x"}});
  ai.before_answer(TraderPrompt::kAi4Pending, [this] { mt5.service->set_account(trader_account(buy_limit(8002))); });
  auto engine = make();
  place_due(*engine);
  pass(*engine);
  const PureAIState state = engine->status();
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.message, "MT5订单状态已变化，已丢弃旧挂单AI4结论并重新复核");
  EXPECT_DOUBLE_EQ(state.next_analysis_at, 0.0);
  EXPECT_FALSE(state.last_ai.contains("ai4"));
  const fs::path reviews = engine->log_root() / "ai4";
  EXPECT_TRUE(!fs::exists(reviews) || fs::is_empty(reviews));
  EXPECT_EQ(commands_named("pure_ai_cancel").size(), 0u);
}

TEST_F(PendingGuardTest, TheLastFiveEndedOrdersAreRemembered) {
  auto engine = make();
  for (int i = 1; i <= 7; ++i) {
    engine->_remember_pending(Json{{"plan", Json{{"n", i}}}}, Json::object(), Json::object(), "expired_canceled");
  }
  const auto remembered = engine->recent_pending_lifecycle();
  ASSERT_EQ(remembered.size(), 5u);
  EXPECT_EQ(remembered.front()["plan"]["n"], 3);
  EXPECT_EQ(remembered.back()["plan"]["n"], 7);
  ASSERT_TRUE(engine->save_state());
  EXPECT_EQ((*try_read_json(engine->runtime_path()))["recent_pending_lifecycle"].size(), 5u);
}

}  // namespace
}  // namespace brightloom::pure_ai
