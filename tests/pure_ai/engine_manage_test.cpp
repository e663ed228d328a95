// AI4 management of an open, protected position against the fake bridge service and the scripted
// trader AI: validation of the answer, the tail-risk override, stop and target moves, the close
// and the next review time.

#include "brightloom/trading/trade_lifecycle_tail_risk.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;
using testing::trader_account;

// A LONG from 2350 with its stop at 2340 and its target at 2370.
Json long_position(double current, std::int64_t positions = 1, std::int64_t orders = 0) {
  Json block = testing::pure_ai_position("LONG", 0.01, 2350.0, current, 2340.0, 2370.0);
  block["positions"] = positions;
  block["orders"] = orders;
  return block;
}

class PositionReviewTest : public AnalysisEngineTest {
 protected:
  PositionReviewTest() { mt5.service->publish_market(FakeMarket{}); }

  // The trader engine, or with scope "hybrid" the hybrid executor; bound to the fake account.
  std::unique_ptr<PureAIEngine> engine(const std::string& scope = {}) {
    PureAIEngineOptions options = testing::trader_engine_options(mt5, root);
    options.ai = std::make_shared<AiClient>(ai.client());
    auto made = std::make_unique<PureAIEngine>(config, logger, nullptr, testing::shared_bridge(mt5), scope, options);
    made->_activate_scope(account());
    return made;
  }
  // Shows `block` as the owned activity (the hybrid part for the hybrid executor).
  void hold(const Json& block, bool hybrid = false) {
    Json pure = block;
    if (hybrid) pure = Json{{"positions", 0}, {"orders", 0}, {"hybrid", block}};
    mt5.service->set_account(trader_account(pure)
                                 .positions(loose::integer_or(block["positions"], 0))
                                 .orders(loose::integer_or(block["orders"], 0)));
  }
  static void open_trade(PureAIEngine& engine) {
    engine.with_lifecycle([](TradeLifecycleJournal& journal) {
      journal.begin(testing::trader_decision("short", "MARKET", 2350.0, 2340.0, 2370.0));
      journal.filled("LONG", 2350.0, FillDetails{std::nullopt, Json("9001"), Json(0.01), nullptr});
    });
  }
  void review(PureAIEngine& engine, const std::string& origin = {}) {
    const AccountState state = account();
    engine._manage_position(state, PureAIEngine::_state_for_origin(state, origin), origin);
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Json& command : mt5.service->commands()) out.push_back(command.value("command", std::string()));
    return out;
  }
  // The close reason asked for, of every archived lifecycle.
  std::vector<std::string> requested_closes(PureAIEngine& engine) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(engine.log_root() / "lifecycle")) {
      if (auto record = try_read_json(entry.path()))
        out.push_back(record->value("close_requested_reason", std::string()));
    }
    return out;
  }
  // The action of each bridge event of the active lifecycle, as "stage:action".
  std::vector<std::string> bridge_events(PureAIEngine& engine) {
    std::vector<std::string> out;
    for (const Json& event : active_lifecycle(engine).value_or(Json::object()).value("bridge_events", Json::array())) {
      out.push_back(event.value("stage", std::string()) + ":" + event.value("action", std::string()));
    }
    return out;
  }
};

TEST_F(PositionReviewTest, AStopMovedAgainstTheLongIsRefusedAndHeld) {
  hold(long_position(2352.0));
  ai.answer(TraderPrompt::kAi4Position,
            Json{{"action", "MOVE_STOP"}, {"confidence", 80}, {"new_stop_price", 2335.0}, {"reason", "放宽止损"}});
  auto trader = engine();
  review(*trader);

  EXPECT_TRUE(sent().empty());
  const PureAIState state = trader->status();
  const Json answer = state.last_ai["ai4"];
  EXPECT_EQ(answer["action"], "HOLD");
  EXPECT_EQ(answer["confidence"], 0);
  const std::string reason = answer["reason"];
  EXPECT_EQ(reason, "AI4返回的管理动作未通过安全校验，保持原保护并尽快复核：long stop cannot move downward");
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "AI4 HOLD；约1分钟后复核。调度原因：" + reason);
  EXPECT_DOUBLE_EQ(state.next_analysis_at, now() + 60.0);
  ASSERT_EQ(records(*trader, "ai4").size(), 1u);
  EXPECT_EQ(records(*trader, "ai4")[0]["output"]["action"], "HOLD");
}

TEST_F(PositionReviewTest, AnUrgentHoldOnAnAgingLossClosesWhileAWinnerStaysHeld) {
  const Json urgent_hold{{"action", "HOLD"},
                         {"confidence", 55},
                         {"urgency", "HIGH"},
                         {"stop_hit_probability", 70},
                         {"target_reach_probability", 30},
                         {"reason", "继续观察"}};
  struct Case {
    double current;
    std::vector<std::string> commands;
    std::string action;
  };
  for (const Case& c : {Case{2346.0, {"pure_ai_cancel", "pure_ai_close"}, "MARKET_CLOSE"}, Case{2354.0, {}, "HOLD"}}) {
    SCOPED_TRACE(c.current);
    const std::size_t before = mt5.service->command_count();
    hold(long_position(c.current, 1, 1));
    ai.answer(TraderPrompt::kAi4Position, urgent_hold);
    auto trader = engine();
    open_trade(*trader);
    trader->update_state([&](PureAIState& s) {
      s.enabled = true;
      s.position_opened_at = now() - 660.0;
    });
    review(*trader);

    const std::vector<std::string> all = sent();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.commands);
    const Json answer = trader->status().last_ai["ai4"];
    EXPECT_EQ(answer["action"], c.action);
    if (c.action == "MARKET_CLOSE") {
      EXPECT_EQ(answer["deterministic_override"], true);
      EXPECT_EQ(answer["reason"], TAIL_RISK_REASON);
      EXPECT_FALSE(active_lifecycle(*trader).has_value());
      EXPECT_EQ(requested_closes(*trader), std::vector<std::string>{std::string(TAIL_RISK_REASON)});
    } else {
      EXPECT_FALSE(answer.contains("deterministic_override"));
      EXPECT_EQ(trader->status().mode, "POSITION_OPEN");
    }
    trader.reset();
    fs::remove_all(root / "data" / "scopes");
  }
}

// A refused or an unanswered cancel is logged, answered in the journal as a failure, and the close
// still goes out.
TEST_F(PositionReviewTest, ACancelFailedBeforeTheExitIsLoggedAndTheCloseStillGoesOut) {
  for (const AckScript& cancel : {AckScript::reject("订单已锁定"), AckScript::none()}) {
    SCOPED_TRACE(cancel.kind == AckScript::Kind::kNone ? "unanswered" : "refused");
    const std::size_t before = mt5.service->command_count();
    hold(long_position(2346.0, 1, 1));
    ai.answer(TraderPrompt::kAi4Position, Json{{"action", "MARKET_CLOSE"},
                                               {"confidence", 82},
                                               {"hard_invalidation_confirmed", true},
                                               {"adverse_acceptance_confirmed", "已确认"},
                                               {"evidence", Json::array({"跌破前低", "反抽无力"})},
                                               {"cancel_pending_before_exit", true},
                                               {"reason", "结构失效"}});
    mt5.service->script(AckScript(cancel).for_command("pure_ai_cancel"));
    auto trader = engine();
    open_trade(*trader);
    review(*trader);

    const std::vector<std::string> all = sent();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"pure_ai_cancel", "pure_ai_close"}));
    EXPECT_EQ(events(*trader), std::vector<std::string>{"ai4_pending_cancel_failed_before_exit"});
    EXPECT_EQ(requested_closes(*trader), std::vector<std::string>{"结构失效"});
    std::vector<Json> cancel_answers;
    for (const auto& entry : fs::directory_iterator(trader->log_root() / "lifecycle")) {
      for (const Json& event :
           try_read_json(entry.path()).value_or(Json::object()).value("bridge_events", Json::array())) {
        if (event.value("stage", std::string()) == "ack" && event.value("action", std::string()) == "cancel_pending")
          cancel_answers.push_back(loose::member(loose::member(event, "ack"), "success"));
      }
    }
    EXPECT_EQ(cancel_answers, std::vector<Json>{Json(false)});
    const fs::path logs = trader->log_root();
    trader.reset();
    fs::remove_all(logs);
  }
}

TEST_F(PositionReviewTest, ATargetMovedOnTwoPositionsModifiesAllWithTheStopKept) {
  hold(long_position(2352.0, 2));
  ai.answer(TraderPrompt::kAi4Position, Json{{"action", "MOVE_TAKE_PROFIT"},
                                             {"confidence", 70},
                                             {"new_take_profit_price", 2362.5},
                                             {"next_review_reason", "上方阻力"},
                                             {"reason", "拉近目标"}});
  auto trader = engine();
  open_trade(*trader);
  review(*trader);

  const std::vector<Json> modify = commands_named("pure_ai_modify_all");
  ASSERT_EQ(sent(), std::vector<std::string>{"pure_ai_modify_all"});
  EXPECT_EQ(modify[0]["ticket"], 9001);
  EXPECT_EQ(modify[0]["symbol"], "XAUUSDc");
  EXPECT_DOUBLE_EQ(modify[0]["stop_loss"].get<double>(), 2340.0);
  EXPECT_DOUBLE_EQ(modify[0]["take_profit"].get<double>(), 2362.5);
  EXPECT_EQ(bridge_events(*trader), (std::vector<std::string>{"request:modify_protection", "ack:modify_protection"}));
  EXPECT_EQ(trader->status().message, "AI4 MOVE_TAKE_PROFIT；约1分钟后复核。调度原因：上方阻力");
}

TEST_F(PositionReviewTest, AStopTightenedAtTheBrokerDuringTheAiCallIsNeverLoosened) {
  for (const std::string origin : {"", "hybrid"}) {
    SCOPED_TRACE("origin " + origin);
    const bool hybrid = origin == "hybrid";
    for (const double tightened : {2347.0, 2343.0}) {
      hold(long_position(2352.0), hybrid);
      ai.answer(TraderPrompt::kAi4Position,
                Json{{"action", "MOVE_STOP"}, {"confidence", 80}, {"new_stop_price", 2345.0}, {"reason", "收紧"}});
      // A monitor moves the broker's stop while AI4 answers.
      ai.before_answer(TraderPrompt::kAi4Position, [this, tightened, hybrid] {
        Json block = long_position(2352.0);
        block["stop_loss"] = tightened;
        hold(block, hybrid);
      });
      const std::size_t before = mt5.service->command_count();
      auto trader = engine(origin);
      review(*trader, origin);
      const std::vector<Json> modifies = commands_named("pure_ai_modify");
      if (tightened > 2345.0) {
        EXPECT_EQ(mt5.service->command_count(), before);
        const auto orders = records(*trader, "orders");
        ASSERT_FALSE(orders.empty());
        EXPECT_EQ(orders.back()["event"], "ai4_stop_move_skipped");
        EXPECT_DOUBLE_EQ(orders.back()["broker_stop"].get<double>(), 2347.0);
      } else {
        ASSERT_EQ(mt5.service->command_count(), before + 1);
        EXPECT_DOUBLE_EQ(modifies.back()["stop_loss"].get<double>(), 2345.0);
        EXPECT_DOUBLE_EQ(modifies.back()["take_profit"].get<double>(), 2370.0);
      }
      EXPECT_EQ(trader->status().mode, "POSITION_OPEN");
    }
  }
}

TEST_F(PositionReviewTest, ARefusedMoveRaisesTheBridgeReasonAndKeepsTheSchedule) {
  hold(long_position(2352.0));
  ai.answer(TraderPrompt::kAi4Position,
            Json{{"action", "MOVE_STOP"}, {"confidence", 80}, {"new_stop_price", 2345.0}, {"reason", "收紧"}});
  mt5.service->script(AckScript::reject("Invalid stops", 10016));
  auto trader = engine();
  trader->update_state([](PureAIState& s) {
    s.mode = "POSITION_OPEN";
    s.next_analysis_at = 123.0;
  });
  EXPECT_EQ(error_of([&] { review(*trader); }), "Invalid stops");
  EXPECT_EQ(sent(), std::vector<std::string>{"pure_ai_modify"});
  EXPECT_DOUBLE_EQ(trader->status().next_analysis_at, 123.0);
}

TEST_F(PositionReviewTest, TheNextReviewFollowsTheOriginAndTheProgress) {
  // Short profile: the hybrid cap is 30 minutes; entry 2350, target 2370.
  struct Case {
    std::string origin;
    double current;
    std::int64_t minutes;
  };
  for (const Case& c : {Case{"hybrid", 2352.0, 30}, Case{"", 2352.0, 1}, Case{"hybrid", 2365.0, 1}}) {
    SCOPED_TRACE(c.origin + " " + std::to_string(c.current));
    const bool hybrid = c.origin == "hybrid";
    hold(long_position(c.current), hybrid);
    ai.answer(TraderPrompt::kAi4Position, Json{{"action", "HOLD"},
                                               {"confidence", 66},
                                               {"next_review_minutes", 45},
                                               {"next_review_reason", "结构稳定"},
                                               {"reason", "继续持有"}});
    auto executor = engine(hybrid ? "hybrid" : "");
    review(*executor, c.origin);
    const PureAIState state = executor->status();
    EXPECT_DOUBLE_EQ(state.next_analysis_at, now() + 60.0 * static_cast<double>(c.minutes));
    EXPECT_EQ(state.message, "AI4 HOLD；约" + std::to_string(c.minutes) + "分钟后复核。调度原因：结构稳定");
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(PositionReviewTest, TheTraderLoopAsksAi4EveryMinuteWhateverItAsked) {
  hold(long_position(2352.0));
  ai.answer(TraderPrompt::kAi4Position,
            Json{{"action", "HOLD"}, {"confidence", 66}, {"next_review_minutes", 45}, {"reason", "继续持有"}});
  auto trader = engine();
  trader->update_state([](PureAIState& s) { s.enabled = true; });
  trader->run_loop_pass();
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 1u);
  mt5.clock.advance(std::chrono::seconds(50));
  mt5.service->settle();
  trader->run_loop_pass();
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 1u);
  mt5.clock.advance(std::chrono::seconds(10));
  mt5.service->settle();
  trader->run_loop_pass();
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 2u);
  EXPECT_TRUE(sent().empty());
}

// The loop's own road: a compact provider gets the compact AI4 text, and its close with the three
// flags and two evidence items passes validation and ends the position.
TEST_F(PositionReviewTest, ACompactCloseWithItsFlagsConfirmedClosesThePosition) {
  ai.save_settings(testing::TraderAiMode::kHybrid);
  ai.answer(TraderPrompt::kCompactAi4, Json{{"action", "MARKET_CLOSE"},
                                            {"confidence", 81},
                                            {"hard_invalidation_confirmed", true},
                                            {"adverse_acceptance_confirmed", true},
                                            {"protective_urgency", "HIGH"},
                                            {"evidence", Json::array({"M5跌破结构低点", "回抽失败"})},
                                            {"reason", "原判断失效"}});
  hold(long_position(2349.0));
  auto trader = engine();
  open_trade(*trader);
  trader->update_state([](PureAIState& s) { s.enabled = true; });
  trader->run_loop_pass();

  EXPECT_EQ(ai.count(TraderPrompt::kCompactAi4), 1u);
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 0u);
  EXPECT_EQ(sent(), std::vector<std::string>{"pure_ai_close"});
  EXPECT_EQ(requested_closes(*trader), std::vector<std::string>{"原判断失效"});
  EXPECT_TRUE(trader->status().enabled);
}

}  // namespace
}  // namespace brightloom::pure_ai
