#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ladder_fixture.h"
#include "support/martingale_ai4_script.h"

namespace brightloom::martingale {
namespace {

using testing::LadderFixture;

struct Access : Controller {
  static void expire(Controller& c, const AccountState& account, Json& plan, const Json& status) {
    (c.*(&Access::_monitor_expired_ai_martingale))(account, plan, status);
  }
  static double deadline(const Controller& c, const Json& plan) {
    return (c.*(&Access::_pending_review_deadline))(plan);
  }
};

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};

// A live, unfilled LONG ladder past its start grace, with AI4 configured.
class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.start();
    f.submit(LadderFixture::long_plan(kLong));
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    f.advance(11.0);
    testing::enable_scripted_ai4(f.fx.root);
  }
  void edit(const std::function<void(Json&)>& change) {
    Json plan = f.plan();
    change(plan);
    f.set_plan(std::move(plan));
  }
  // Makes the pending review due, runs one monitor pass and waits for the review, answered by
  // `verdict` (null: the next scripted one).
  void review(const Json& verdict = nullptr) {
    if (!verdict.is_null()) testing::script_ai4_verdicts(*f.fx.ai_client, {verdict});
    edit([this](Json& plan) { plan["next_ai4_review_at"] = f.now(); });
    f.monitor();
    f.controller->wait_for_workers();
  }
  static Json cancel(double confidence, double risk, const std::string& direction = "rising") {
    return Json{{"action", "CANCEL_PENDING"},
                {"confidence", confidence},
                {"next_30m_large_trend_probability", risk},
                {"probability_direction", direction},
                {"reason", "单边下破"}};
  }
  Json status(double long_profit, double short_profit, int long_orders = 0) const {
    return Json{{"long_positions", 1}, {"short_positions", 1},       {"long_orders", long_orders},
                {"short_orders", 0},   {"long_profit", long_profit}, {"short_profit", short_profit}};
  }
  std::size_t cancels() const { return f.commands("martingale_ai_cancel").size(); }
  LadderFixture f;
};

// ---- Expiry --------------------------------------------------------------------------------------

TEST_F(ExpiryTest, FlatExpiryCancelsTheRestAndAnalysesAgain) {
  f.mt5.service->script(testing::AckScript::reject("busy").for_command("martingale_ai_cancel"));
  edit([this](Json& plan) { plan["authorization_deadline"] = f.now() - 1; });
  f.monitor();
  EXPECT_EQ(f.state().message, "AI马丁授权已到期，MT5尚未确认撤销全部剩余挂单，正在重试");
  EXPECT_TRUE(f.plan().value("exit_requested", false));
  EXPECT_FALSE(f.plan().contains("pending_cancel_confirmed"));
  f.monitor();
  EXPECT_EQ(cancels(), 2u);
  const RuntimeState s = f.state();
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_FALSE(s.trading_until);
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
  EXPECT_EQ(s.message, "AI马丁授权时间已到，未持仓挂单已撤销，准备重新分析");
}

TEST_F(ExpiryTest, WithAiFourOffPositionsWaitForTheSafeLineThenBothSidesClose) {
  f.fx.config.set(keys::ai4_enabled, false);
  f.fx.config.set(keys::exit_max_floating_loss, -10.0);
  const AccountState account = f.venue.read_fresh_state();
  Json plan = f.plan();
  plan["exit_requested"] = true;
  plan["sides"] = Json::object();  // pending orders shown, but no side left to cancel
  Access::expire(*f.controller, account, plan, status(-6.0, -6.0, 2));
  EXPECT_EQ(cancels(), 0u);
  EXPECT_EQ(plan["pending_cancel_confirmed"], true);
  EXPECT_EQ(f.state().mode, "WAITING_EXIT");
  EXPECT_EQ(f.state().message,
            "AI马丁授权已到期，剩余挂单已撤；当前策略浮盈亏 -12.00，等待恢复到安全线 -10.00 后仅平AI马丁持仓");
  EXPECT_TRUE(f.commands("martingale_ai_close_side").empty());

  Access::expire(*f.controller, account, plan, status(-4.75, -4.75, 2));
  const std::vector<Json> closes = f.commands("martingale_ai_close_side");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0]["side"], "LONG");
  EXPECT_EQ(closes[1]["side"], "SHORT");
  const RuntimeState s = f.state();
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "AI马丁授权时间已到且已回到安全浮亏内，已仅平AI马丁持仓并重新分析");
}

TEST_F(ExpiryTest, WithAiFourOnPositionsGoToTheAdaptiveSafeExit) {
  const AccountState account = f.venue.read_fresh_state();
  Json plan = f.plan();
  plan["exit_requested"] = true;
  plan["pending_cancel_confirmed"] = true;
  Access::expire(*f.controller, account, plan, status(-30.0, 0.0));
  const RuntimeState s = f.state();
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_TRUE(s.adaptive_closing);
  EXPECT_TRUE(s.martingale_plan.is_object());
  EXPECT_TRUE(f.commands("martingale_ai_close_side").empty());
}

// ---- Pending review ------------------------------------------------------------------------------

TEST_F(ExpiryTest, ReviewDeadlineIsTheEarliestSideDeadline) {
  EXPECT_DOUBLE_EQ(
      Access::deadline(
          *f.controller,
          Json{{"sides", {{"LONG", {{"first_fill_deadline", 500}}}, {"SHORT", {{"first_fill_deadline", 400}}}}},
               {"first_fill_deadline", 300}}),
      400.0);
  EXPECT_DOUBLE_EQ(Access::deadline(*f.controller, Json{{"sides", {{"LONG", {{"first_fill_deadline", 0}}}}},
                                                        {"first_fill_deadline", "300"}}),
                   300.0);
  EXPECT_DOUBLE_EQ(Access::deadline(*f.controller, Json{{"first_fill_deadline", "soon"}}), 0.0);
}

TEST_F(ExpiryTest, ADeadlineAMinuteAwayGetsOneLastReview) {
  edit([this](Json& plan) { plan["sides"]["LONG"]["first_fill_deadline"] = f.now() + 50; });
  review({{"action", "KEEP_PENDING"}, {"confidence", 60}});
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
  EXPECT_EQ(f.plan()["next_ai4_review_at"], 0.0);
  EXPECT_EQ(f.state().message, "AI4复核后维持挂单：期望走势仍可能在剩余时效内完成");
  // The chain has ended.
  f.monitor();
  f.controller->wait_for_workers();
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
}

TEST_F(ExpiryTest, ReviewIntervalFollowsTheFrequencyAndTheProviderMode) {
  struct Case {
    std::string frequency;
    std::string provider_mode;
    std::int64_t minutes;
  };
  const std::vector<Case> cases = {
      {"low", "regular", 20}, {"high", "regular", 4}, {"continuous", "regular", 2}, {"low", "qorv", 1}};
  for (const Case& c : cases) {
    f.fx.config.set(keys::martingale_ai_trade_frequency, c.frequency);
    f.fx.config.set(keys::ai_provider_mode, c.provider_mode);
    review({{"action", "KEEP_PENDING"}, {"reason", "区间仍在"}});
    const Json plan = f.plan();
    EXPECT_EQ(plan["pending_review_minutes"], c.minutes) << c.frequency << "/" << c.provider_mode;
    const double deadline = plan["sides"]["LONG"]["first_fill_deadline"].get<double>();
    EXPECT_DOUBLE_EQ(plan["next_ai4_review_at"].get<double>(),
                     std::min(f.now() + static_cast<double>(c.minutes) * 60.0, deadline - 60.0));
  }
  EXPECT_EQ(f.state().message, "AI4复核后维持挂单：区间仍在");
}

TEST_F(ExpiryTest, ACancelRequestWaitsForThreeRisingReadings) {
  edit([](Json& plan) { plan["one_way_risk_history"] = Json::array({Json{{"probability", 66}}}); });
  testing::script_ai4_verdicts(*f.fx.ai_client, {cancel(80, 70), cancel(80, 74, "持平"), cancel(80, 78, "上升"),
                                                 cancel(80, 82), cancel(75, 86, "unknown")});
  review();
  Json plan = f.plan();
  EXPECT_EQ(plan["one_way_rising_count"], 1);
  EXPECT_EQ(f.state().message, "AI4检测到单边风险上升（第1/3次确认），挂单继续保留并复核：单边下破");
  EXPECT_EQ(plan["one_way_risk_history"].size(), 2u);
  EXPECT_EQ(plan["one_way_risk_history"][1]["source"], "ai4_pending_review");
  EXPECT_EQ(plan["one_way_risk_history"][1]["direction"], "rising");
  // A flat reading resets the count; two more rising ones are not yet three.
  review();
  EXPECT_EQ(f.plan()["one_way_rising_count"], 0);
  review();
  review();
  EXPECT_EQ(f.plan()["one_way_rising_count"], 2);
  EXPECT_EQ(cancels(), 0u);
  review();
  EXPECT_EQ(cancels(), 1u);
  const RuntimeState s = f.state();
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "AI4确认单边风险连续上升三次，已撤销整组挂单并立即重新分析：单边下破");
}

TEST_F(ExpiryTest, AConfirmedBreakoutCancelsAtOnce) {
  struct Case {
    Json confidence;
    Json confirmed;
    bool cancels;
  };
  const std::vector<Case> cases = {{85, "YES", true}, {0.9, "true", true}, {84, "yes", false}, {95, "是", false}};
  std::vector<Json> verdicts;
  for (const Case& c : cases) {
    Json verdict = cancel(0, 20, "falling");
    verdict["confidence"] = c.confidence;
    verdict["confirmed_one_way_breakout"] = c.confirmed;
    verdicts.push_back(verdict);
  }
  testing::script_ai4_verdicts(*f.fx.ai_client, verdicts);
  for (const Case& c : cases) {
    if (!f.plan().is_object()) {
      f.submit(LadderFixture::long_plan(kLong));
      f.advance(11.0);
    }
    const std::size_t before = cancels();
    review();
    EXPECT_EQ(cancels() - before, c.cancels ? 1u : 0u) << c.confidence << "/" << c.confirmed;
    if (c.cancels) {
      EXPECT_EQ(f.state().message, "AI4确认明确单边突破，已撤销整组挂单并立即重新分析：单边下破");
    }
  }
}

TEST_F(ExpiryTest, WithAiFourOffADueReviewAsksNothingAndCancelsNothing) {
  f.fx.config.set(keys::ai4_enabled, false);
  Json verdict = cancel(95, 90);
  verdict["confirmed_one_way_breakout"] = "yes";
  const std::size_t calls = f.fx.ai_client->call_count();
  review(verdict);
  EXPECT_EQ(f.fx.ai_client->call_count(), calls);
  EXPECT_EQ(cancels(), 0u);
  EXPECT_TRUE(f.plan().is_object());
  // The deterministic deadline still cancels the unfilled ladder.
  edit([this](Json& plan) { plan["sides"]["LONG"]["first_fill_deadline"] = f.now() - 1; });
  f.monitor();
  EXPECT_EQ(cancels(), 1u);
  EXPECT_EQ(f.fx.ai_client->call_count(), calls);
}

TEST_F(ExpiryTest, ALevelFilledWhileAiFourThinksCancelsNothing) {
  f.fx.ai_client->set_on_call([this](std::size_t) { f.mt5.service->fill_ladder("LONG", 1); });
  Json verdict = cancel(95, 90);
  verdict["confirmed_one_way_breakout"] = "yes";
  const Json history = f.plan().value("one_way_risk_history", Json::array());
  review(verdict);
  EXPECT_EQ(cancels(), 0u);
  EXPECT_TRUE(f.plan().is_object());
  EXPECT_EQ(f.plan().value("one_way_risk_history", Json::array()), history);
}

TEST_F(ExpiryTest, AFailedReviewRetriesInAMinuteAndALockedKeyInHalfOne) {
  review("[AI请求失败] 连接超时");
  EXPECT_DOUBLE_EQ(f.plan()["next_ai4_review_at"].get<double>(), f.now() + 60.0);
  EXPECT_EQ(f.state().message, "AI4挂单复核暂时失败，规则时效与失效线仍持续生效，1分钟后重试：[AI请求失败] 连接超时");
  EXPECT_EQ(f.fx.sink->count("warning", "AI4 martingale pending review failed"), 1u);

  const Json plan = f.plan();
  const std::string key =
      Controller::_ai4_key({"pending", loose::text(plan["created_at"]), f.venue.read_fresh_state().login,
                            f.fx.config.get(keys::trading_symbol)});
  const auto lock_dir = f.fx.root / "data" / "ai4_locks";
  EXPECT_FALSE(std::filesystem::exists(lock_dir / (key + ".lock")));  // released after the failure
  testing::write_foreign_ai4_lock(f.fx.root, key);
  const std::size_t calls = f.fx.ai_client->call_count();
  edit([this](Json& p) { p["next_ai4_review_at"] = f.now(); });
  f.monitor();
  f.controller->wait_for_workers();
  EXPECT_EQ(f.fx.ai_client->call_count(), calls);
  EXPECT_DOUBLE_EQ(f.plan()["next_ai4_review_at"].get<double>(), f.now() + 30.0);
}

TEST_F(ExpiryTest, OneReviewRunsWhileTicksGoOn) {
  std::promise<void> ticks_done;
  std::shared_future<void> released = ticks_done.get_future().share();
  f.fx.ai_client->set_on_call([released](std::size_t) { released.wait(); });
  testing::script_ai4_verdicts(*f.fx.ai_client, {Json{{"action", "KEEP_PENDING"}, {"reason", "区间仍在"}}});
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) (void)f.controller->status_record();
  });
  edit([this](Json& plan) { plan["next_ai4_review_at"] = f.now(); });
  f.monitor();
  for (int i = 0; i < 3; ++i) {
    edit([this](Json& plan) { plan["next_ai4_review_at"] = f.now(); });  // due again, but one is running
    f.controller->refresh();
    f.advance(1.0);
  }
  ticks_done.set_value();
  f.controller->wait_for_workers();
  reading = false;
  reader.join();
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
  EXPECT_EQ(f.state().message, "AI4复核后维持挂单：区间仍在");
}

}  // namespace
}  // namespace brightloom::martingale
