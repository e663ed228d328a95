/*
 * Checks the lookups that turn a trader engine or a martingale controller into a hybrid executor,
 * and what the executor then gives access to. Two tests build a plain and a hybrid instance: the
 * plain one must yield null, the hybrid one an executor that works on that same instance and
 * refuses plans it cannot run. The third test runs a safe exit on an account that holds a trader
 * position and a hybrid position, and reads the account back through the fake MT5 bridge.
 */
#include "brightloom/hybrid/hybrid_executors.h"

#include <gtest/gtest.h>

#include "brightloom/runtime/config_keys.h"
#include "support/controller_fixture.h"
#include "support/fake_bridge_service.h"
#include "support/trader_engine.h"

namespace brightloom {
namespace {

using testing::ControllerFixture;
using testing::FakeMt5;

// Returns the message of a std::exception so that a test can compare it word for word. An empty
// result means the call did not throw, so a match with a non-empty text also proves the throw.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

TEST(HybridExecutorAdapters, OnlyTheHybridTraderIsAnExecutor) {
  FakeMt5 mt5;
  auto config = std::make_shared<Config>(Config::defaults(mt5.temp.path()));
  pure_ai::PureAIEngine plain(config, nullptr, nullptr, testing::shared_bridge(mt5), {},
                              testing::trader_engine_options(mt5, mt5.temp.path()));
  // The hybrid engine has a Config object of its own, so the address comparison on settings()
  // below cannot be met by the plain engine's record.
  auto own = std::make_shared<Config>(Config::defaults(mt5.temp.path()));
  pure_ai::PureAIEngine hybrid(own, nullptr, nullptr, testing::shared_bridge(mt5), "hybrid",
                               testing::trader_engine_options(mt5, mt5.temp.path()));
  EXPECT_EQ(hybrid_trader_executor_for(nullptr), nullptr);
  EXPECT_EQ(hybrid_trader_executor_for(&plain), nullptr);
  const auto executor = hybrid_trader_executor_for(&hybrid);
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(executor->engine(), &hybrid);
  EXPECT_EQ(&executor->settings(), own.get());
  EXPECT_EQ(executor->delta(), hybrid.delta());
  EXPECT_TRUE(executor->last_ai4().review.is_null());

  // Set after the executor was made, on the Config that it shares with the engine. The refusal
  // names the analysis-only state although both plan objects are empty, so that check comes before
  // any complaint about the plan.
  own->set(keys::analysis_only, true);
  EXPECT_EQ(error_of([&] { executor->execute_hybrid_plan(Json::object(), Json::object(), AccountState{}); }),
            "混合模式执行器处于只看分析状态");
}

// The router's safe exit reaches the hybrid trader through TradingEngine::safe_exit: it must close
// the hybrid items and leave the trader mode's own position alone.
TEST(HybridExecutorAdapters, TheHybridTradersSafeExitClosesOnlyHybridItems) {
  Json pure = testing::pure_ai_position("SHORT", 0.01, 2351.0, 2350.2, 2360.0, 2340.0, 9100);
  // The hybrid long is nested under the trader's own short, which gives the account the two
  // positions announced in the next line.
  pure["hybrid"] = testing::pure_ai_position("LONG", 0.01, 2345.0, 2350.1, 2340.0, 2370.0);
  FakeMt5 mt5(testing::trader_account(pure).positions(2));
  mt5.service->set_trader_broker_model(true);
  auto own = std::make_shared<Config>(Config::defaults(mt5.temp.path()));
  pure_ai::PureAIEngine hybrid(own, nullptr, nullptr, testing::shared_bridge(mt5), "hybrid",
                               testing::trader_engine_options(mt5, mt5.temp.path()));
  TradingEngine& engine = hybrid;
  engine.safe_exit(SafeExitRequest{"mode_switch"});

  const auto close = mt5.service->last_command();
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["command"], "pure_ai_close");
  EXPECT_EQ((*close)["strategy_origin"], "hybrid");
  const AccountState after = mt5.bridge->read_fresh_state();
  EXPECT_EQ(hybrid_trader_activity(after), OwnedActivity{});
  EXPECT_EQ(trader_activity(after), (OwnedActivity{1, 0}));
}

TEST(HybridExecutorAdapters, OnlyTheHybridControllerIsAnExecutor) {
  ControllerFixture fixture;
  auto plain = fixture.make("martingale");
  EXPECT_EQ(hybrid_martingale_executor_for(plain.get()), nullptr);
  // The plain controller is destroyed before the same fixture makes the hybrid one, so the two are
  // never alive together.
  plain.reset();
  auto hybrid = fixture.make("hybrid");
  const auto executor = hybrid_martingale_executor_for(hybrid.get());
  ASSERT_NE(executor, nullptr);
  EXPECT_EQ(executor->engine(), hybrid.get());
  EXPECT_EQ(&executor->settings(), &hybrid->settings());
  EXPECT_EQ(executor->ai4_log_dir(), hybrid->ai().ai4_log_dir());
  EXPECT_EQ(executor->recent_execution_feedback(3), Json::array());
  // A null plan ends in a fixed message, and nothing is executed.
  EXPECT_EQ(error_of([&] { executor->execute_hybrid_pending_plan(nullptr, std::nullopt, std::nullopt); }),
            "混合模式马丁计划不可用");
  executor->disable_smart();
  EXPECT_FALSE(executor->trading_until());
  // The switch made through the executor shows up in the controller's own state, so the executor
  // acts on the engine and not on a copy.
  EXPECT_FALSE(hybrid->state().smart_enabled);
}

}  // namespace
}  // namespace brightloom
