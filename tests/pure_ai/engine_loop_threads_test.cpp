#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "brightloom/pure_ai/engine.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_bridge_service.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::FakeMt5;
using testing::TempDir;

// The loop thread works through positions, orders and flat passes while the window's thread
// switches the engine and reads its state.
TEST(EngineLoopThreadsTest, ControlsAndReadersRunBesideTheWorkingLoop) {
  FakeMt5 mt5(testing::trader_account(Json{{"positions", 0}, {"orders", 0}}));
  mt5.service->set_auto_heartbeat(true);
  mt5.service->set_trader_broker_model(true);
  TempDir root_dir;
  const fs::path root = root_dir.path();
  auto config = std::make_shared<Config>(Config::defaults(root));
  config->set(keys::time_constraints_enabled, false);
  testing::write_file(root / "data" / "active_mode.json", R"({"active_mode": "pure_ai"})");
  remember_mt5_account(root, mt5.bridge->read_state());

  auto logger = std::make_shared<spdlog::logger>("loop-threads", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto engine = std::make_shared<PureAIEngine>(config, logger, nullptr, testing::shared_bridge(mt5), "",
                                               testing::trader_engine_options(mt5, root, true));

  using testing::trader_account;
  const AccountBuilder accounts[] = {
      trader_account(testing::pure_ai_position("LONG", 0.01, 2350.0, 2351.0, 2340.0, 2370.0)),
      trader_account(testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01)),
      trader_account(testing::pure_ai_position("LONG", 0.01, 2350.0, 2351.0, 0.0, 2370.0)),
      trader_account(Json{{"positions", 0}, {"orders", 0}}),
  };
  // The window's thread: controls and readers while the loop thread works.
  std::thread window([&] {
    for (int i = 0; i < 24; ++i) {
      mt5.service->set_account(accounts[i % 4]);
      try {
        engine->enable();
      } catch (const std::exception&) {
        // a lock or a refusal of the moment; the next round tries again
      }
      engine->set_analysis_only(i % 3 == 0);
      for (int read = 0; read < 5; ++read) {
        (void)engine->status();
        (void)engine->display_status();
      }
      engine->disable();
    }
  });
  window.join();
  engine->stop();
  EXPECT_FALSE(engine->status().enabled);
}

}  // namespace
}  // namespace brightloom::pure_ai
