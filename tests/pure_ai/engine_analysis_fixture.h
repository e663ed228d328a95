/*
 * Supplies the analysis tests with ready-made AI answers, an engine wired to fakes, and readers
 * for what a cycle left behind. A test scripts the planner's answer on `ai`, adjusts the fakes or
 * the config, calls make() and drives a cycle. It then looks at three traces: the commands that
 * reached the bridge service, the engine's state, and the records in its log folder. Engines
 * borrow the fixture's clock and bridge, so they must be gone before the fixture is.
 */
#pragma once
// A flat, enabled trader engine on the fake bridge service (trader broker model on) and the
// scripted trader AI, for the tests that drive one analysis cycle with _analyze. The loop thread
// is not started; order flow and the calendar point at a closed loopback port.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "brightloom/base/json_file.h"
#include "brightloom/pure_ai/engine.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/temp_dir.h"
#include "support/trader_ai_fixture.h"

namespace brightloom::pure_ai::analysis_testing {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::AckScript;
using testing::FakeMarket;
using testing::FakeMt5;
using testing::TempDir;
using testing::TraderAiFixture;
using testing::TraderPrompt;

// AI1 sees an up-move first.
inline Json long_forecast() {
  return Json{{"summary", "回撤后上行"},
              {"regime", "trend"},
              {"first_leg_direction", "LONG"},
              {"forecast_direction", "LONG"},
              {"confidence", 72}};
}

// The band and path that let an unfilled LONG order stand around the fake market (2350.10/2350.30).
inline Json long_pending_fields(Json plan) {
  plan["pending_expected_path"] = Json{{"summary", "回踩支撑后上行"},
                                       {"stages", Json::array({"回踩2348附近", "重新站上2350"})},
                                       {"required_confirmations", Json::array({"M5收回"})},
                                       {"failure_signals", Json::array({"跌破2344"})},
                                       {"pre_entry_confirmation_state", "CONFIRMED"}};
  // The band from 2342.00 to 2356.00 holds the quote and every entry of limit_long_plan(), down to
  // 2345.40. Its lower edge lies below that plan's stop at 2343.10.
  plan["pending_invalidation"] = Json{{"cancel_if_below", "2342.00"},
                                      {"cancel_if_above", "2356.00"},
                                      {"lower_reason", "支撑失效"},
                                      {"upper_reason", "未回踩直接上行"}};
  return plan;
}

// A LIMIT LONG below the quote with `extras` deeper LIMIT layers (at most two).
inline Json limit_long_plan(int extras = 2, Json expires_minutes = 10) {
  // The first layer risks 2348.40 - 2343.10 = 5.30 for a gain of 2361.30 - 2348.40 = 12.90.
  // expires_minutes is taken as Json, so a test can also pass a value that is not a number.
  Json plan{{"action", "PLAN_LONG"},
            {"side", "LONG"},
            {"entry_type", "LIMIT"},
            {"entry_price", "2348.40"},
            {"stop_price", "2343.10"},
            {"take_profit_price", "2361.30"},
            {"expires_minutes", expires_minutes},
            {"confidence", 72},
            {"reason", "回踩结构支撑"}};
  Json more = Json::array();
  // Deeper layers share the stop and target of the first, so they risk less and gain more: the
  // entry at 2345.40 risks 2.30 for 15.90.
  const auto layer = [](const char* entry, int confidence) {
    return Json{{"entry_type", "LIMIT"}, {"entry_price", entry}, {"stop_price", "2343.10"},
                {"take_profit_price", "2361.30"}, {"confidence", confidence}};
  };
  // Zero extras still leave an empty additional_entries array in the plan, and a number above two
  // gives no more than two layers.
  if (extras > 0) more.push_back(layer("2346.90", 80));
  if (extras > 1) more.push_back(layer("2345.40", 82));
  plan["additional_entries"] = more;
  return long_pending_fields(plan);
}

class AnalysisEngineTest : public ::testing::Test {
 public:
  AnalysisEngineTest() : ai(root_dir.path() / "data") {
    root = root_dir.path();
    config = std::make_shared<Config>(Config::defaults(root));
    config->set(keys::time_constraints_enabled, false);
    // The mode file and the AI settings lie under the same root/data folder, and both are in place
    // before any engine is built.
    testing::write_file(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}}.dump());
    mt5.service->set_auto_heartbeat(true);
    mt5.service->set_trader_broker_model(true);
    mt5.service->set_market(FakeMarket{});
    ai.save_settings(testing::TraderAiMode::kRegular);
    // Only AI1 gets its answer here. A test that goes on to the planner scripts that answer
    // itself, for example with limit_long_plan().
    ai.answer(TraderPrompt::kAi1, long_forecast());
    logger = log_text.logger();
  }

  // Each call builds a new engine, but over the same config, bridge and root folder, so a second
  // engine meets the files the first one left.
  std::unique_ptr<PureAIEngine> make() {
    auto engine = std::make_unique<PureAIEngine>(config, logger, nullptr, shared_bridge(), std::string(), engine_options());
    engine->update_state([](PureAIState& s) { s.enabled = true; });
    return engine;
  }
  // The fake's clock and sleeper, the scripted AI, closed order-flow and calendar hosts.
  PureAIEngineOptions engine_options() {
    PureAIEngineOptions options;
    // A bare pointer into the fixture: the engine reads the same clock as the fake service, so
    // their times agree.
    options.clock = &mt5.clock;
    options.sleep = mt5.service->sleeper();
    options.start_loop = false;
    options.root = root;
    options.ai = std::make_shared<AiClient>(ai.client());
    const std::string closed = "http://127.0.0.1:1";
    options.calendar_base_url = closed;
    options.delta_hosts.binance_base_urls = {closed};
    options.delta_hosts.hyperliquid_base_url = closed;
    return options;
  }
  // The bridge belongs to mt5, hence the empty deleter: the engine needs a shared_ptr, but letting
  // it delete the bridge would free it twice. The pointer does not keep the bridge alive either.
  std::shared_ptr<Mt5Bridge> shared_bridge() { return std::shared_ptr<Mt5Bridge>(mt5.bridge.get(), [](Mt5Bridge*) {}); }

  AccountState account() { return mt5.bridge->read_state(); }
  double now() const { return mt5.service->now(); }

  std::vector<Json> commands_named(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& command : mt5.service->commands()) {
      if (command.value("command", std::string()) == name) out.push_back(command);
    }
    return out;
  }
  // The records of one role-log folder, oldest first.
  std::vector<Json> records(PureAIEngine& engine, const std::string& category) const {
    std::vector<fs::path> files;
    // Iterating over a category folder that does not exist throws, so ask only for categories that
    // have been written. The order of a directory listing is unspecified, which is why the files
    // are sorted by name.
    for (const auto& entry : fs::directory_iterator(engine.log_root() / category)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Json> out;
    for (const fs::path& file : files) {
      // A file that cannot be read as JSON is left out, so the result may be shorter than the
      // folder.
      if (auto record = try_read_json(file)) out.push_back(*record);
    }
    return out;
  }
  std::vector<std::string> events(PureAIEngine& engine) const {
    std::vector<std::string> out;
    // A record without an event adds an empty string, which keeps the positions in line with
    // records().
    for (const Json& record : records(engine, "orders")) out.push_back(record.value("event", std::string()));
    return out;
  }
  // close_reason of every archived lifecycle.
  std::vector<std::string> closed_lifecycles(PureAIEngine& engine) const {
    std::vector<std::string> out;
    const fs::path folder = engine.log_root() / "lifecycle";
    // No folder means that nothing has been archived yet, and gives an empty list. The reasons
    // found below come in directory order, so compare them without relying on it.
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".json") continue;
      if (auto record = try_read_json(entry.path())) out.push_back(record->value("close_reason", std::string()));
    }
    return out;
  }
  std::optional<Json> active_lifecycle(PureAIEngine& engine) {
    std::optional<Json> out;
    // The value is copied out inside the callback, so the caller holds no reference into the
    // journal.
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) { out = journal.active(); });
    return out;
  }
  // The first layer went out and no later one or rollback did: it stays the tracked entry, its
  // message carries `note` and the journal `event`.
  void expect_first_layer_kept(PureAIEngine& engine, const std::string& note, const std::string& event) {
    const PureAIState state = engine.status();
    EXPECT_EQ(commands_named("pure_ai_place").size(), 1u);
    EXPECT_TRUE(commands_named("pure_ai_cancel").empty());
    EXPECT_TRUE(commands_named("pure_ai_close").empty());
    EXPECT_EQ(state.mode, "ENTRY_PENDING") << state.message;
    // ASSERT leaves only this helper, before the layers of a missing pending entry are read; the
    // calling test carries on.
    ASSERT_TRUE(state.pending.is_object());
    EXPECT_EQ(state.pending["layers"].size(), 1u);
    EXPECT_NE(state.message.find(note), std::string::npos) << state.message;
    const std::vector<std::string> journaled = events(engine);
    EXPECT_NE(std::find(journaled.begin(), journaled.end(), event), journaled.end());
    // The trade must still be open: one active lifecycle and none archived.
    EXPECT_TRUE(active_lifecycle(engine).has_value());
    EXPECT_TRUE(closed_lifecycles(engine).empty());
  }

  FakeMt5 mt5;
  // root_dir must stay above ai, whose data folder is taken from it in the constructor's
  // initialiser list.
  TempDir root_dir;
  fs::path root;
  TraderAiFixture ai;
  std::shared_ptr<Config> config;
  testing::CapturedLog log_text{5000};
  LoggerPtr logger;
};

inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    // The text is copied into the returned string while the exception still exists. If nothing is
    // thrown, the fixed text below makes a search for an expected message fail visibly.
    return error.what();
  }
  return "<no error>";
}

}  // namespace brightloom::pure_ai::analysis_testing
