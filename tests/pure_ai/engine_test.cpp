/*
 * Drives a PureAIEngine by hand against a fake MT5 service, a temporary folder and a fake clock,
 * and checks its state, its files and the commands that reach the broker side. The fixture builds
 * the engine without its loop thread, so tests call the underscore-named steps directly and in a
 * chosen order. Broker state flows from the fake service through the bridge into account(), and
 * the engine's answer comes back as a command count, the last command, status() or JSON files
 * under the temporary root. Activating a scope can load another state, so tests activate first and
 * then edit the state with update_state.
 */
#include "brightloom/pure_ai/engine.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/scope.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/temp_dir.h"

namespace brightloom::pure_ai {
namespace {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::AckScript;
using testing::FakeMt5;
using testing::TempDir;

AccountBuilder flat_account() { return AccountBuilder(); }

// Builds an account from two views of the same activity: the trader's own block, and the
// account-wide totals of positions and orders. The two must agree. A total of one order with an
// empty trader block is how other tests here describe somebody else's order.
AccountBuilder owning(Json pure, std::int64_t positions, std::int64_t orders) {
  return AccountBuilder().pure_ai(std::move(pure)).positions(positions).orders(orders);
}

class EngineTest : public ::testing::Test {
 protected:
  // Trading-hour limits are switched off so results don't depend on the wall time of the fake
  // clock; the session test turns them back on. The terminal file is created here, because the
  // configured executable path should point at something that exists under the temporary root.
  explicit EngineTest(AccountBuilder account = flat_account()) : mt5(std::move(account)) {
    root = root_dir.path();
    config = std::make_shared<Config>(Config::defaults(root));
    config->set(keys::time_constraints_enabled, false);
    config->set(keys::mt5_executable, (root / "terminal64.exe").string());
    testing::write_file(root / "terminal64.exe", "MZ");
    mt5.service->set_auto_heartbeat(true);
    set_active_mode("pure_ai");
    logger = log_text.logger();
  }

  // Writes the file that decides whether a saved enabled flag is honoured when an engine restores
  // its state. With any other mode in it, a restored engine comes up switched off.
  void set_active_mode(const std::string& mode) {
    testing::write_file(root / "data" / "active_mode.json", Json{{"active_mode", mode}}.dump());
  }

  // An engine made without its own settings shares the fixture's config, so a later config->set
  // reaches it while it runs. Tests that build a hybrid engine pass a copy instead, because that
  // engine changes its settings.
  std::unique_ptr<PureAIEngine> make(const std::string& scope_mode = {}, std::shared_ptr<Config> settings = nullptr) {
    PureAIEngineOptions options;
    // Engine and fake broker share one clock, and the engine's waits go through the service's
    // sleeper. Timeouts and ages can therefore be measured in fake time.
    options.clock = &mt5.clock;
    options.sleep = mt5.service->sleeper();
    options.start_loop = false;
    options.root = root;
    // Records the launch instead of starting a process. The list is guarded by the same mutex that
    // launches() takes, and the callback captures the fixture, so the engine must not outlive it.
    options.launch_terminal = [this](const fs::path& path) {
      std::lock_guard guard(launch_mutex);
      launched.push_back(path);
    };
    // The deleter does nothing because the fake owns the bridge. Without it, the last engine to
    // let go would delete an object that the fixture deletes again.
    std::shared_ptr<Mt5Bridge> bridge(mt5.bridge.get(), [](Mt5Bridge*) {});
    return std::make_unique<PureAIEngine>(settings ? settings : config, logger, nullptr, bridge, scope_mode, options);
  }

  // Reads through the bridge at every call, so a test that calls it again after a command sees
  // what the broker side shows by then.
  AccountState account() { return mt5.bridge->read_state(); }
  double now() const { return mt5.service->now(); }
  // Spells out the expected folder by hand instead of asking the engine, so a change to the
  // on-disk layout fails the tests. For "swing" and "52002" the path ends in
  // profiles/swing/mt5_demo-server_52002.
  fs::path trader_scope(const std::string& profile = "short", const std::string& login = "51001") const {
    return root / "data" / "scopes" / "pure_mt5" / "xauusd" / "profiles" / profile / ("mt5_demo-server_" + login);
  }
  // A broker-side MARKET LONG placed through the engine with its lifecycle begun.
  bool open_market_long(PureAIEngine& engine) {
    // The stop lies 10 below and the target 20 above the 2350 entry. A refused command returns
    // false before the journal is touched, so no lifecycle is begun for an order that was never
    // accepted.
    Json place{{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "MARKET"}, {"volume", 0.01},
               {"price", 2350.0}, {"stop_loss", 2340.0}, {"take_profit", 2370.0}};
    if (!engine._command("pure_ai_place", account(), place).success()) return false;
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
      TradeDecision decision;
      decision.venue = "mt5";
      decision.planned_side = "LONG";
      decision.entry_type = "MARKET";
      journal.begin(decision);
    });
    return true;
  }
  std::size_t launches() {
    std::lock_guard guard(launch_mutex);
    return launched.size();
  }

  // Members are destroyed in reverse order, so the logger is released before the captured log
  // behind it, and the fake broker goes last.
  FakeMt5 mt5;
  TempDir root_dir;
  fs::path root;
  std::shared_ptr<Config> config;
  testing::CapturedLog log_text{5000};
  LoggerPtr logger;
  std::mutex launch_mutex;
  std::vector<fs::path> launched;
};

// Returns the exception text so that a test can compare the exact refusal message. A call that
// doesn't throw gives a marker text, which makes the comparison fail with a readable value;
// anything not derived from std::exception passes through.
std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// ---- Binding -------------------------------------------------------------------------------------

TEST_F(EngineTest, RememberedAccountBindsItsScopeAtConstructionElseLegacyFolder) {
  {
    // With no remembered account the engine can't know its scope yet and works in the shared
    // folder. The inner block destroys this engine before the account is remembered.
    auto engine = make();
    EXPECT_EQ(engine->data_root(), root / "data" / "pure_ai");
    engine->_save();
    EXPECT_TRUE(fs::exists(root / "data" / "pure_ai" / "runtime.json"));
  }
  // The remembered account is what lets the next constructor choose the folder by itself. The zero
  // command count below shows that binding asks nothing of the broker.
  remember_mt5_account(root, account());
  fs::create_directories(trader_scope());
  testing::write_file(trader_scope() / "runtime.json", Json{{"mode", "WAITING"}}.dump());
  auto engine = make();
  EXPECT_EQ(engine->data_root(), trader_scope());
  EXPECT_EQ(engine->status().mode, "WAITING");
  EXPECT_EQ(mt5.service->command_count(), 0u);

  // The same account, symbol and profile again: nothing is replaced.
  engine->update_state([](PureAIState& s) { s.mode = "KEPT"; });
  // The runtime file still says WAITING, because update_state changes memory only. If activating
  // the same scope again reloaded the file, KEPT would be lost, and with it any unsaved run state.
  engine->_activate_scope(account());
  EXPECT_EQ(engine->status().mode, "KEPT");
}

// Old runtime state and old logs may be taken over once, by the first scope that is activated. A
// second profile and a second login must both start from IDLE, or one account's history would
// steer another's trading.
TEST_F(EngineTest, LegacyHistoryGoesOnlyToTheFirstGoldProfileAndNeverToTheExecutor) {
  testing::write_file(root / "data" / "pure_ai" / "runtime.json", Json{{"mode", "WAITING"}}.dump());
  testing::write_file(root / "log_mode2" / "ai1" / "old.txt", "{}");
  auto engine = make();
  engine->_activate_scope(account());
  EXPECT_EQ(engine->status().mode, "WAITING");
  EXPECT_TRUE(fs::exists(engine->log_root() / "ai1" / "old.txt"));

  config->set(keys::pure_ai_timeframe_profile, "swing");
  engine->_activate_scope(account());
  EXPECT_EQ(engine->data_root(), trader_scope("swing"));
  EXPECT_EQ(engine->status().mode, "IDLE");

  config->set(keys::pure_ai_timeframe_profile, "short");
  // Only the login changes here, while the profile is back to "short". The folder must therefore
  // differ by account alone, and the state must not come from the first login's folder.
  AccountState second = account();
  second.login = "52002";
  engine->_activate_scope(second);
  EXPECT_EQ(engine->data_root(), trader_scope("short", "52002"));
  EXPECT_EQ(engine->status().mode, "IDLE");

  // The executor gets a copy of the settings because it sets the budget mode to ai_dynamic for
  // itself. On the shared config that change would also reach the trader engine.
  auto settings = std::make_shared<Config>(*config);
  auto executor = make("hybrid", settings);
  AccountState third = account();
  third.login = "53003";
  // Removing the migration record reopens the way for a takeover. The executor's runtime file must
  // still not appear, so it is the hybrid scope and not the earlier migration that keeps the
  // history out.
  fs::remove(root / "data" / "scope_migrations" / "pure_mt5.json");
  executor->_activate_scope(third);
  EXPECT_NE(executor->data_root().string().find("/hybrid/"), std::string::npos);
  EXPECT_FALSE(fs::exists(executor->runtime_path()));
  EXPECT_EQ(settings->get(keys::pure_ai_auto_budget_mode), "ai_dynamic");
}

// The saved flag alone must not resume trading: the mode file has to name this engine as well.
// Another mode's name or unparsable text leaves the engine off, yet the saved mode ANALYZING is
// restored in every case, so only the flag is filtered.
TEST_F(EngineTest, EnabledFlagSurvivesOnlyWhenTheModeFileNamesThisEngine) {
  struct Case {
    std::string file;
    bool enabled;
  } cases[] = {{R"({"active_mode": "pure_ai"})", true},
               {R"({"active_mode": "martingale"})", false},
               {"{broken", false},
               {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case gets its own folder, so no mode file from the fixture or an earlier case can
    // decide the result. The engine is declared later in the loop body and is destroyed before the
    // folder is removed.
    TempDir fresh;
    root = fresh.path();
    config = std::make_shared<Config>(Config::defaults(root));
    if (!c.file.empty()) testing::write_file(root / "data" / "active_mode.json", c.file);
    remember_mt5_account(root, account());
    fs::create_directories(trader_scope());
    testing::write_file(trader_scope() / "runtime.json", Json{{"enabled", true}, {"mode", "ANALYZING"}}.dump());
    auto engine = make();
    EXPECT_EQ(engine->status().enabled, c.enabled);
    EXPECT_EQ(engine->status().mode, "ANALYZING");
  }
}

// ---- Run state and role logs ----------------------------------------------------------------------

TEST_F(EngineTest, RuntimeFileKeepsItsKeysInOrderAndRestoresPartially) {
  auto engine = make();
  engine->update_state([](PureAIState& s) {
    s.enabled = true;
    s.position_opened_at = 1700000000.5;
    s.pending = Json{{"ticket", 8001}, {"expires_at", 1700000600.0}};
  });
  engine->set_entry_times({1700000000.0});
  engine->_save();
  // Reads the file back from disk rather than from memory. The comparison below fixes the order of
  // the keys as well as their names, so a new state field has to be added to this list at its
  // place.
  const Json saved = *try_read_json(engine->runtime_path());
  std::vector<std::string> keys;
  for (const auto& item : saved.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "mode", "message", "next_analysis_at", "last_plan", "last_ai",
                                            "last_ai_times", "pending", "position_opened_at", "safety_locked",
                                            "price_alert", "scalp_trigger", "entry_times", "recent_pending_lifecycle",
                                            "last_filter_ai3_key", "last_daily_day"}));

  // A file holding just one key stands for a partial or older record. Loading must change that key
  // alone: mode becomes WAITING, while message, the opening time and ticket 8001 keep their values
  // in memory.
  testing::write_file(engine->runtime_path(), R"({"mode": "WAITING"})");
  engine->update_state([](PureAIState& s) { s.message = "before"; });
  engine->_load();
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "WAITING");
  EXPECT_EQ(state.message, "before");
  EXPECT_EQ(state.position_opened_at, 1700000000.5);
  EXPECT_EQ(state.pending["ticket"], 8001);
}

// Two records written at the same instant must end up as two entries, so a time-based name alone
// can't be enough to tell them apart. The fake clock makes the collision certain instead of rare.
TEST_F(EngineTest, RoleRecordsStartWithBeijingTimeAndNeverReplaceEachOther) {
  auto engine = make();
  engine->_log("ai1", Json{{"input", 1}, {"output", 2}});
  engine->_log("ai1", Json{{"input", 3}, {"output", 4}});  // same microsecond on the fake clock
  const auto records = engine->_recent("ai1", 10);
  ASSERT_EQ(records.size(), 2u);
  for (const Json& record : records) EXPECT_EQ(record.begin().key(), "time_beijing");
  // Compared as a set because the order of two records with equal times is not part of the rule.
  std::set<int> inputs{records[0]["input"].get<int>(), records[1]["input"].get<int>()};
  EXPECT_EQ(inputs, (std::set<int>{1, 3}));
  const std::string day = trading_day_key(mt5.clock);
  EXPECT_EQ(engine->_day_records("ai1", day).size(), 2u);
}

// A repeated failure of one kind is reported again only after its quiet period, so a broken disk
// doesn't flood the log. Log failures at 0, 30 and 61 seconds give two warnings. The runtime
// failure at 30 seconds is still reported, because each category has its own period.
TEST_F(EngineTest, PersistenceWarningsAreThrottledPerCategory) {
  auto engine = make();
  // A plain file named "blocked" makes it impossible to create the folder blocked/ai1, which
  // forces the write to fail without relying on file permissions.
  testing::write_file(engine->log_root() / "blocked", "a file where a folder should be");
  fs::remove(engine->runtime_path());
  // The folder gets a child so that it isn't empty; some platforms let a rename replace an empty
  // directory.
  fs::create_directories(engine->runtime_path() / "inside");  // the rename cannot replace a folder
  engine->_log("blocked/ai1", Json::object());
  mt5.clock.advance(std::chrono::seconds(30));
  engine->_log("blocked/ai1", Json::object());
  engine->_save();
  mt5.clock.advance(std::chrono::seconds(31));
  engine->_log("blocked/ai1", Json::object());
  // Flush before reading, so buffered lines are counted too.
  logger->flush();
  const std::string text = log_text.text();
  auto occurrences = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("Trader analysis_log persistence deferred"), 2u);
  EXPECT_EQ(occurrences("Trader runtime persistence deferred"), 1u);
}

// A start hour later than the end hour means a session across midnight. With 22 to 6, 05:59 is
// still open and 06:00 is closed, so the end is exclusive. The weekend filter is off so that the
// weekday of the chosen dates plays no part.
TEST_F(EngineTest, SessionsWrapMidnightAndOneAi3ClaimPerClosedWindow) {
  config->set(keys::time_constraints_enabled, true);
  config->set(keys::weekend_filter_enabled, false);
  config->set(keys::trading_start_hour_beijing, 22);
  config->set(keys::trading_end_hour_beijing, 6);
  remember_mt5_account(root, account());
  auto engine = make();
  struct Case {
    int hour, minute;
    bool open;
  } cases[] = {{23, 0, true}, {5, 59, true}, {6, 0, false}, {21, 59, false}};
  for (const auto& c : cases) {
    mt5.clock.set_wall(from_beijing(2025, 3, 4, c.hour, c.minute));
    EXPECT_EQ(engine->_in_trading_session(), c.open) << c.hour << ":" << c.minute;
  }
  // Noon lies in the closed window from 06:00 to 22:00. The first claim wins and the second is
  // refused. The restarted engine refuses too, so the claim must have been written to disk;
  // otherwise each restart would trigger another review in the same window.
  mt5.clock.set_wall(from_beijing(2025, 3, 4, 12, 0));
  EXPECT_TRUE(engine->_claim_filter_ai3_review());
  EXPECT_FALSE(engine->_claim_filter_ai3_review());
  auto restarted = make();
  EXPECT_FALSE(restarted->_claim_filter_ai3_review());
  mt5.clock.set_wall(from_beijing(2025, 3, 5, 12, 0));  // the next closed window
  EXPECT_TRUE(restarted->_claim_filter_ai3_review());
}

// ---- Commands --------------------------------------------------------------------------------------

TEST_F(EngineTest, AnalysisOnlyRefusesEveryCommandBeforeTheMailbox) {
  auto engine = make();
  // Set after the engine exists, which shows that the switch is read when a command is issued and
  // not just at construction. The refusal happens inside _command, so no caller can get round it
  // by skipping a check of its own.
  config->set(keys::analysis_only, true);
  EXPECT_EQ(what_of([&] { engine->_command("pure_ai_cancel", account()); }), "只看分析模式禁止执行MT5交易命令");
  mt5.service->settle();
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

// The entry-type switch binds the trader's own entries. The same STOP_MARKET order that throws for
// the trader passes through the hybrid executor when it carries strategy_origin "hybrid".
TEST_F(EngineTest, EntryGatesApplyToTraderEntriesOnly) {
  auto engine = make();
  const Json stop{{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"volume", 0.01}};
  EXPECT_THROW(engine->_command("pure_ai_place", account(), stop), EntryTypeDisabled);
  EXPECT_EQ(mt5.service->command_count(), 0u);

  auto executor = make("hybrid", std::make_shared<Config>(*config));
  Json hybrid = stop;
  hybrid["strategy_origin"] = "hybrid";
  EXPECT_TRUE(executor->_command("pure_ai_place", account(), hybrid).success());
  EXPECT_EQ(mt5.service->command_count(), 1u);

  Json market{{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"entry_type", "MARKET"}, {"volume", 0.01}};
  // The plan carries the budget settings it was sized with, and _command compares them with the
  // current ones. The snapshot is removed before sending, so the broker side never sees the key.
  market["_entry_budget_settings"] = engine->_entry_budget_settings();
  EXPECT_TRUE(engine->_command("pure_ai_place", account(), market).success());
  EXPECT_EQ(mt5.service->last_command()->dump().find("_entry_budget_settings"), std::string::npos);
  // Changing the fixed volume makes the snapshot stale, so the old size must not be sent. The
  // count stays at two: one executor order and one market order.
  config->set(keys::pure_ai_fixed_volume, 0.05);
  EXPECT_EQ(what_of([&] { engine->_command("pure_ai_place", account(), market); }),
            "仓位预算设置已变化，未提交旧手数计划；下一轮按新设置计算");
  EXPECT_EQ(mt5.service->command_count(), 2u);
}

// Reaching the holding limit closes the position but isn't a reason to stop trading: enabled stays
// true, the mode returns to ANALYZING and the opening time is cleared so that the next position
// starts its own count.
TEST_F(EngineTest, PositionHeldToTheProfileLimitIsClosedWithTradingLeftOn) {
  const Json position = testing::pure_ai_position("SHORT", 0.01, 2350.0, 2349.0, 2360.0, 2330.0);
  mt5.service->set_account(owning(position, 1, 0));
  auto engine = make();
  engine->_activate_scope(account());
  engine->update_state([&](PureAIState& s) {
    s.enabled = true;
    // The short profile holds for 720 minutes, or 43,200 seconds. Placing the opening exactly that
    // far back shows that reaching the limit is enough.
    s.position_opened_at = now() - 720 * 60;
  });
  // The broker accepts the close and then shows a flat account. Both matter, since the engine
  // looks at the account again before it treats a close as finished.
  mt5.service->script(AckScript::accept().switching_account(flat_account()));
  EXPECT_TRUE(engine->_apply_position_rules(account(), position));
  ASSERT_EQ(mt5.service->command_count(), 1u);
  EXPECT_EQ(mt5.service->last_command()->value("command", ""), "pure_ai_close");
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_FALSE(state.position_opened_at);
}

TEST_F(EngineTest, ReadinessFlowIssuesAndSmallSettingReaders) {
  auto engine = make();
  AccountState flat = account();
  const Json fresh_quote{{"bid", 2350.1}, {"ask", 2350.3}, {"quote_age_seconds", 1}};
  EXPECT_EQ(engine->_execution_readiness(flat, Json::object(), fresh_quote)["status"], "VERIFIED_FLAT_READY");
  // One order in the account total with an empty trader block is foreign activity, so the account
  // isn't ready for an entry even though the trader itself owns nothing.
  AccountState manual = flat;
  manual.orders = 1;
  EXPECT_EQ(engine->_execution_readiness(manual, Json::object(), fresh_quote)["status"], "NOT_READY");
  Json stale = fresh_quote;
  // A quote one second old passes and one six seconds old doesn't, so a price that has stopped
  // moving can't be traded on.
  stale["quote_age_seconds"] = 6;
  EXPECT_EQ(engine->_execution_readiness(flat, Json::object(), stale)["status"], "NOT_READY");

  // Each profile names the timeframes it needs, and the issue lists those that are absent, joined
  // by commas. Swing has m15 here and lacks only h1; scalp has nothing and reports m1,m5. A feed
  // marked unavailable is reported as a lost connection instead.
  const Json swing_flow{{"available", true}, {"timeframes", {{"m15", {{"bars", Json::array({1})}}}}}};
  EXPECT_EQ(PureAIEngine::_flow_issue(swing_flow, "swing"), "实时订单流缺少时间框架：h1");
  EXPECT_EQ(PureAIEngine::_flow_issue(Json{{"timeframes", Json::object()}}, "scalp"), "实时订单流缺少时间框架：m1,m5");
  EXPECT_EQ(PureAIEngine::_flow_issue(Json{{"available", false}}, "short"), "实时订单流连接中断");

  // The limit is forced into 1 to 5: 9 becomes 5 and 0 becomes 1. A value that isn't a number
  // falls back to 2 instead of failing.
  for (auto [value, expected] : {std::pair<Json, int>{9, 5}, {"x", 2}, {0, 1}}) {
    config->set(keys::pure_ai_max_positions, value);
    EXPECT_EQ(engine->_max_positions(), expected);
  }
  // The broker's own description is used when the error field says nothing, and a fixed text is
  // used when both are absent, so a refusal always has something to show.
  EXPECT_EQ(PureAIEngine::_ack_error(BridgeAck(Json{{"error", ""}, {"retcode_description", "no money"}})), "no money");
  EXPECT_EQ(PureAIEngine::_ack_error(BridgeAck(Json::object())), "MT5桥接拒绝命令");
}

TEST_F(EngineTest, ProfitStopOnTwoPositionsModifiesAllAndKeepsTheTarget) {
  // Entry 2350, price 2366, stop 2340 and target 2370: the trade has gained 16 against an initial
  // risk of 10. That is 1.6 times the risk and 80% of the way to the target, enough for the engine
  // to pull the stop up.
  Json two = testing::pure_ai_position("LONG", 0.02, 2350.0, 2366.0, 2340.0, 2370.0, 9001);
  two["positions"] = 2;
  mt5.service->set_account(owning(two, 2, 0));
  auto engine = make();
  engine->_activate_scope(account());
  // The journal supplies the entry, the first stop and the fill ten minutes ago. It is filled in
  // after the scope is activated, so that it belongs to the scope the rules will read.
  engine->with_lifecycle([&](TradeLifecycleJournal& journal) {
    TradeDecision decision;
    decision.venue = "mt5";
    decision.symbol = "XAUUSDc";
    decision.profile = "short";
    decision.planned_side = "LONG";
    decision.entry_type = "MARKET";
    decision.decision_price = decision.requested_entry = 2350.0;
    decision.stop_loss = 2340.0;
    decision.take_profit = 2370.0;
    journal.begin(decision);
    journal.filled("LONG", 2350.0, FillDetails{now() - 600, Json("9001"), Json(0.02), nullptr});
  });
  EXPECT_TRUE(engine->_apply_position_rules(account(), two));
  ASSERT_EQ(mt5.service->command_count(), 1u);
  const Json command = *mt5.service->last_command();
  // With two positions a change to one ticket would leave the other with its old stop, so the
  // modify-all form is expected. It repeats the 2370 target along with the new stop, which must
  // lie above the 2350 entry.
  EXPECT_EQ(command["command"], "pure_ai_modify_all") << command.dump();
  // Accepts both shapes of command, with the arguments nested or at the top level, so the checks
  // are about the values.
  const Json& args = command.contains("arguments") ? command["arguments"] : command;
  EXPECT_DOUBLE_EQ(args["take_profit"].get<double>(), 2370.0);
  EXPECT_GT(args["stop_loss"].get<double>(), 2350.0);
  EXPECT_EQ(args["ticket"], 9001);
}

// ---- AI-input pieces ------------------------------------------------------------------------------

TEST_F(EngineTest, ProfilesAndUserSettingsFollowTheSettings) {
  auto engine = make();
  config->set(keys::trading_symbol, "BTCUSD");
  Json profile = engine->_profile();
  EXPECT_EQ(profile["minimum_decision_timeframe"], "M5");
  EXPECT_EQ(profile["timeframe_weights"]["m1"], "execution-confirmation-only");
  EXPECT_EQ(profile["max_wait_minutes"], 10);
  config->set(keys::trading_symbol, "XAUUSDc");
  config->set(keys::pure_ai_trade_frequency, "every_analysis");
  // The review time follows the profile: 45 minutes for swing, 2 for scalp, 10 for short. An
  // unknown profile name gets the same 10 minutes as short instead of an error.
  for (auto [key, review] : {std::pair<const char*, int>{"swing", 45}, {"scalp", 2}, {"short", 10}, {"bogus", 10}}) {
    config->set(keys::pure_ai_timeframe_profile, key);
    EXPECT_EQ(engine->_profile()["max_no_trade_review_minutes"], review) << key;
  }
  // Out-of-range settings are brought to the nearest bound before the model sees them: 80% risk
  // becomes 50, nine positions become five, and 0% risk becomes 0.1. With every_analysis there is
  // no daily trade target to hand over, so the key is left out.
  config->set(keys::pure_ai_max_risk_pct, 80);
  config->set(keys::pure_ai_max_positions, 9);
  Json settings = engine->_user_trading_settings(engine->_profile());
  EXPECT_EQ(settings["max_risk_pct"], 50.0);
  EXPECT_EQ(settings["pure_ai_max_positions"], 5);
  EXPECT_FALSE(settings["trade_frequency"].contains("target_trades_per_day"));
  config->set(keys::pure_ai_max_risk_pct, 0);
  EXPECT_EQ(engine->_user_trading_settings(engine->_profile())["max_risk_pct"], 0.1);
}

// A review counts as fresh for up to 180 minutes inclusive; at 181 it is ignored. Once returned it
// is not returned again, so one review can't influence several analyses.
TEST_F(EngineTest, FeedbackIsHandedOutOnceAndDailyWeightsKeepTheirPlaces) {
  auto engine = make();
  auto review_at = [&](double minutes_ago) {
    const Moment at = from_epoch_seconds(now() - minutes_ago * 60);
    std::string text = utc_iso_text(at);
    text = text.substr(0, text.find('+'));  // no zone: read as UTC
    write_json_atomic(engine->data_root() / "latest_ai3.json", Json{{"review_time", text}, {"summary", "x"}});
  };
  review_at(181);
  EXPECT_TRUE(engine->_latest_feedback().is_null());
  review_at(180);
  EXPECT_EQ(engine->_latest_feedback()["summary"], "x");
  EXPECT_TRUE(engine->_latest_feedback().is_null());

  const fs::path daily = engine->log_root() / "ai3" / "daily";
  // Day 7 is the newest file and is then made unreadable. The five newest are taken, days 7 to 3,
  // and the broken one still uses up its place: four entries come back, and day 6 keeps the
  // second-place weight 0.6 instead of moving up.
  for (int day = 1; day <= 7; ++day) {
    write_json_atomic(daily / ("2025-03-0" + std::to_string(day) + ".json"), Json{{"grade", day}});
  }
  testing::write_file(daily / "2025-03-07.json", "{broken");
  const auto history = engine->_daily_history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["trading_day"], "2025-03-06");
  EXPECT_EQ(history[0]["recency_weight"], 0.6);
  EXPECT_EQ(history[3]["trading_day"], "2025-03-03");
}

TEST_F(EngineTest, MemoriesCarryTheLastPlanForward) {
  auto engine = make();
  EXPECT_TRUE(engine->_decision_memory().is_null());
  // The 500-character reason is cut to 420. Of the seven observation entries the blank one is
  // dropped first and the cap of five applied afterwards, giving a to e; capping first would have
  // left only four. Blank text such as the thesis produces no key at all.
  engine->update_state([](PureAIState& s) {
    s.last_plan = Json{{"action", "NO_TRADE"},
                       {"reason", std::string(500, 'r')},
                       {"observation_plan", Json::array({"a", "", "b", "c", "d", "e", "f"})},
                       {"thesis", ""},
                       {"current_market_path_summary", "range"}};
  });
  const Json observation = engine->_observation_memory();
  EXPECT_EQ(observation["reason"].get<std::string>().size(), 420u);
  EXPECT_EQ(observation["observation_plan"], Json::array({"a", "b", "c", "d", "e"}));
  const Json memory = engine->_decision_memory();
  EXPECT_EQ(memory["continuity_contract"]["prior_market_path"], "range");
  EXPECT_EQ(memory["continuity_contract"]["review_contract"], observation["observation_plan"]);
  EXPECT_FALSE(memory["continuity_contract"].contains("prior_thesis"));
}

// A compact record carries only what a later review reads. The 1300-character reason is cut to
// 1200, raw and the command id are dropped, and an absent plan isn't invented. A quote field that
// the input lacks is shown as null.
TEST_F(EngineTest, CompactRecordsKeepWhatReviewsRead) {
  const Json record{{"time_beijing", "2025-03-04T10:00:00+08:00"},
                    {"input", {{"mt5_market", {{"symbol", "XAUUSDc"}, {"bid", 1.0}, {"bars", Json::array()}}}}},
                    {"output", {{"action", "PLAN_LONG"}, {"reason", std::string(1300, 'x')}, {"raw", 1}}},
                    {"ack", {{"success", true}, {"pure_ai", {{"orders", 1}}}, {"id", "c1"}}}};
  const Json compact = PureAIEngine::_compact_review_record(record);
  EXPECT_EQ(compact["output"]["reason"].get<std::string>().size(), 1200u);
  EXPECT_FALSE(compact["output"].contains("raw"));
  EXPECT_FALSE(compact.contains("plan"));
  EXPECT_FALSE(compact["ack"].contains("id"));
  EXPECT_EQ(compact["market_snapshot"]["symbol"], "XAUUSDc");
  EXPECT_TRUE(compact["market_snapshot"]["ask"].is_null());
}

TEST_F(EngineTest, OrderFlowZonesNeedTenMatchedBarsAndSkipTheNewestTwo) {
  auto engine = make();
  // Makes five-minute bars that end 300 seconds ago, with order flow at the same timestamps, since
  // the two series are matched by time. Bar spike_at gets a delta of 500 against 10 elsewhere, and
  // closes rise from 100 to 101 after it.
  auto build = [&](int count, int spike_at) {
    Json bars = Json::array(), flow = Json::array();
    for (int i = 0; i < count; ++i) {
      const std::int64_t t = static_cast<std::int64_t>(now()) - 300 * (count - i);
      bars.push_back(Json{{"time", t}, {"high", 101.0}, {"low", 99.0}, {"close", 100.0 + (i > spike_at ? 1.0 : 0.0)}});
      flow.push_back(Json{{"mt5_bar_time", t}, {"external_delta", i == spike_at ? 500.0 : 10.0}});
    }
    return std::pair{Json{{"timeframes", {{"m5", bars}}}, {"timeframe_features", {{"m5", {{"atr14", 2.0}}}}}},
                     Json{{"source", "Binance Futures"}, {"timeframes", {{"m5", {{"bars", flow}}}}}}};
  };
  // Twelve bars less the newest two leave ten candidates, just enough. Bar 5 has a large positive
  // delta, so the side is buy. Price then gains 1.0, half of the ATR of 2.0, which is read as
  // follow-through.
  auto [context, flow] = build(12, 5);
  const Json zones = engine->_significant_order_flow_zones(context, flow);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["aggressive_side"], "buy");
  EXPECT_EQ(zones[0]["event_interpretation"], "initiative_follow_through");
  EXPECT_EQ(zones[0]["source"], "MT5 price + time-aligned Binance Futures taker Delta");
  auto [few, few_flow] = build(11, 5);  // nine candidates with flow
  EXPECT_TRUE(engine->_significant_order_flow_zones(few, few_flow).empty());
  auto [late, late_flow] = build(12, 10);  // the spike is among the newest two
  EXPECT_TRUE(engine->_significant_order_flow_zones(late, late_flow).empty());
}

// ---- Fills -----------------------------------------------------------------------------------------

TEST_F(EngineTest, OneFillPerPositionAndTheHourlyLimitHoldsTheNextEntry) {
  remember_mt5_account(root, account());
  auto engine = make();
  // The same position is recorded twice, in the lifecycle folder and five seconds later in the
  // order log. The shared broker id 777 makes it one fill; counted twice, it would use up the
  // hourly allowance too early.
  const double t = now() - 600;
  write_json_atomic(engine->log_root() / "lifecycle" / "a.json", Json{{"filled_timestamp", t}, {"broker_position_id", "777"}});
  engine->_log("orders", Json{{"event", "entry_filled"}, {"broker_position_id", "777"}, {"filled_timestamp", t + 5}});
  engine->_log("orders", Json{{"event", "entry_filled"}, {"filled_timestamp", now() - 3660}});  // too old
  EXPECT_EQ(engine->_reconcile_entry_times().size(), 1u);

  config->set(keys::pure_ai_trade_frequency, "low");
  // Clears both sources, so that only the three fills written below count.
  fs::remove_all(engine->log_root() / "lifecycle");
  fs::remove_all(engine->log_root() / "orders");
  mt5.clock.set_wall(from_beijing(2025, 3, 4, 10, 41));
  int id = 1;
  // At 10:41 the fills of 10:00, 10:20 and 10:40 all lie within the last hour. The next entry has
  // to wait until the first is an hour old, at 11:00, when two remain. Distinct ids keep them from
  // being merged.
  for (int minute : {0, 20, 40}) {
    engine->_log("orders", Json{{"event", "entry_filled"},
                                {"broker_position_id", std::to_string(id++)},
                                {"filled_timestamp", epoch_seconds(from_beijing(2025, 3, 4, 10, minute))}});
  }
  EXPECT_DOUBLE_EQ(engine->_next_entry_allowed(), epoch_seconds(from_beijing(2025, 3, 4, 11, 0)));
}

// ---- Controls --------------------------------------------------------------------------------------

TEST_F(EngineTest, EnableRefusesInOrder) {
  auto engine = make();
  // The venue is checked first: the refusal comes with no terminal launched. From the next step
  // on, the count of one shows that the account is judged only after the launch.
  config->set(keys::pure_ai_venue, "exchange");
  EXPECT_EQ(what_of([&] { engine->enable(); }), "交易所执行器尚未完成启动自检，已安全阻止开启；不会误用MT5执行");
  EXPECT_EQ(launches(), 0u);
  config->set(keys::pure_ai_venue, "mt5");

  mt5.service->set_account(flat_account().orders(1));
  EXPECT_EQ(what_of([&] { engine->enable(); }), "账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户");
  EXPECT_EQ(launches(), 1u);

  // These positions belong to the trader itself, so the foreign-activity check lets them through.
  // They are refused because multi-position trading is off and the engine would have more than it
  // may manage.
  Json two = testing::pure_ai_position("LONG", 0.01, 2350, 2351, 2340, 2370);
  two["positions"] = 2;
  mt5.service->set_account(owning(two, 2, 0));
  config->set(keys::pure_ai_multi_position_enabled, false);
  EXPECT_EQ(what_of([&] { engine->enable(); }), "检测到多个交易员模式仓位或挂单；关闭多仓位时已拒绝启动");
  EXPECT_FALSE(engine->status().enabled);

  // A single position of its own is adopted. Enabling also lifts the lock and sets an opening
  // time, without which the holding limit would have nothing to count from.
  mt5.service->set_account(owning(testing::pure_ai_position("LONG", 0.01, 2350, 2351, 2340, 2370), 1, 0));
  engine->update_state([](PureAIState& s) { s.safety_locked = true; });
  engine->enable();
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.enabled);
  EXPECT_FALSE(state.safety_locked);
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_TRUE(state.position_opened_at);
}

// The stop is final: a switch-on after it starts no terminal and saves no switched-on state.
TEST_F(EngineTest, EnableAfterTheStopIsRefused) {
  auto engine = make();
  engine->_activate_scope(account());
  engine->stop();
  EXPECT_EQ(what_of([&] { engine->enable(); }), "交易员模式已停止，未开启智能交易");
  EXPECT_EQ(launches(), 0u);
  EXPECT_FALSE(engine->status().enabled);
  // A second engine on the same account reads what the first one left on disk. The mode file names
  // pure_ai, so a wrongly saved enabled flag would be restored and would show up here.
  auto next = make();
  next->_activate_scope(account());
  EXPECT_FALSE(next->status().enabled);
}

TEST_F(EngineTest, SafeCloseKeepsTheLifecycleWhileTheBrokerStillShowsAnOrder) {
  // The fake account keeps showing the limit order after the close is acknowledged. An
  // acknowledgement says that the request was taken, not that the order is gone.
  mt5.service->set_account(owning(testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01), 0, 1));
  auto engine = make();
  engine->_activate_scope(account());
  engine->with_lifecycle([](TradeLifecycleJournal& journal) {
    TradeDecision decision;
    decision.venue = "mt5";
    decision.symbol = "XAUUSDc";
    decision.planned_side = "LONG";
    decision.entry_type = "LIMIT";
    journal.begin(decision);
  });
  engine->safe_close();
  const PureAIState state = engine->status();
  // The engine switches trading off at once but stays in EXIT_SYNC and looks again in about ten
  // seconds. The lifecycle stays active with its close marked ACKNOWLEDGED, so the final outcome
  // can still be recorded in it.
  EXPECT_EQ(state.mode, "EXIT_SYNC");
  EXPECT_FALSE(state.enabled);
  EXPECT_NEAR(state.next_analysis_at, now() + 10, 1.0);
  engine->with_lifecycle([](TradeLifecycleJournal& journal) {
    ASSERT_TRUE(journal.active());
    EXPECT_EQ((*journal.active())["close_state"], "ACKNOWLEDGED");
  });
}

TEST_F(EngineTest, ConfirmedSafeCloseFinishesTheLifecycleWithTheBrokerDetails) {
  // With the broker model on, the fake account changes in response to commands, so the close can
  // be confirmed from the account itself instead of from a scripted reply.
  mt5.service->set_trader_broker_model(true);
  auto engine = make();
  engine->_activate_scope(account());
  engine->update_state([](PureAIState& s) { s.enabled = true; });
  ASSERT_TRUE(open_market_long(*engine));
  // The fill is taken from what the broker reports after the placement, so it needs the position
  // to be visible already. It writes the entry_filled record and the single entry time checked at
  // the end.
  engine->_record_fill(PureAIEngine::_pure_state(account()));
  engine->safe_close();
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.message, "交易员模式仓位与挂单已清理，MT5保持开启，智能交易已人工关闭");
  engine->with_lifecycle([](TradeLifecycleJournal& journal) {
    EXPECT_FALSE(journal.active());
    const auto closed = journal.recent(5);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["close_reason"], "EXPERT");  // the broker's deal reason of this position
  });
  const auto archives = engine->_recent("orders", 10);
  ASSERT_FALSE(archives.empty());
  EXPECT_EQ(archives.back()["event"], "entry_filled");
  EXPECT_EQ(archives.back()["broker_position_id"], "9001");
  EXPECT_EQ(engine->entry_times().size(), 1u);
}

TEST_F(EngineTest, SafeCloseWithTheBridgeOfflineWaitsThenSendsNothing) {
  auto engine = make();
  // Stopping the heartbeat isn't enough, as the last one would still look recent; moving the clock
  // on by a minute makes it stale.
  mt5.service->set_auto_heartbeat(false);
  mt5.clock.advance(std::chrono::seconds(60));
  const double before = now();
  EXPECT_EQ(what_of([&] { engine->safe_close(); }), "MT5桥接未上线");
  // The engine gives the bridge at least 30 seconds of fake time to come back before it gives up.
  // It then throws and leaves no close command behind that could run unexpectedly when the bridge
  // returns.
  EXPECT_GE(now() - before, 30.0);
  EXPECT_EQ(mt5.service->command_count(), 0u);
}

TEST_F(EngineTest, DisplayStatusKinds) {
  auto engine = make();
  const double t = now();
  Json watch{{"side", "SHORT"},
             {"expires_at", t + 90},
             {"candidates", Json::array({Json{{"status", "DONE"}, {"entry_price", 1}},
                                         Json{{"status", "WAITING"}, {"entry_price", 2}, {"stop_price", 3}}})}};
  // Each case combines what the broker shows (pure) with what the engine remembers (state).
  // Reported positions and orders come from the broker side; the local record is used when that
  // side is empty.
  struct Case {
    const char* name;
    Json pure;
    std::function<void(PureAIState&)> state;
    std::string kind;
    std::function<void(const Json&)> check;
  } cases[] = {
      {"position", testing::pure_ai_position("LONG", 0.01, 2350, 2352, 2340, 2370),
       [&](PureAIState& s) { s.position_opened_at = t - 60; }, "position",
       [](const Json& d) {
         EXPECT_EQ(d["remaining_seconds"], 720 * 60 - 60);
         EXPECT_EQ(d["current_price"], 2352);
       }},
      {"order", testing::pure_ai_pending("LONG", "BUY_STOP_LIMIT", 2340, 0.01), [](PureAIState&) {}, "pending",
       [](const Json& d) {
         EXPECT_EQ(d["entry_type"], "LIMIT");
         EXPECT_EQ(d["remaining_seconds"], 0);
       }},
      {"record only", Json::object(),
       [&](PureAIState& s) {
         s.mode = "ENTRY_PENDING";
         s.pending = Json{{"expires_at", t + 100}, {"plan", {{"entry_type", "LIMIT"}, {"trigger_price", 2339}}}};
       },
       "pending_sync",
       [](const Json& d) {
         EXPECT_EQ(d["reason"], "MT5当前未报告持仓或挂单，正在复核订单实际状态，暂不进行挂单AI4判断");
         EXPECT_EQ(d["entry_price"], 2339);
         EXPECT_EQ(d["remaining_seconds"], 100);
       }},
      {"watch", Json::object(), [&](PureAIState& s) { s.scalp_trigger = watch; }, "scalp_confirmation",
       [](const Json& d) {
         EXPECT_EQ(d["entry_price"], 2);
         EXPECT_EQ(d["entry_type"], "本地确认后市价");
         EXPECT_EQ(d["remaining_seconds"], 90);
       }},
      {"waiting", Json::object(), [](PureAIState& s) { s.mode = "FREQUENCY_WAIT"; }, "waiting",
       [](const Json& d) { EXPECT_FALSE(d.contains("side")); }},
      {"flat", Json::object(), [](PureAIState&) {}, "flat", [](const Json& d) { EXPECT_FALSE(d["show_history"]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh state, so a pending record or watch set by an earlier case
    // can't change the kind of a later one.
    engine->update_state([&](PureAIState& s) {
      s = PureAIState{};
      c.state(s);
    });
    // The local variable hides the fixture's method of the same name, hence this->.
    AccountState account = this->account();
    account.pure_ai = c.pure;
    const Json shown = engine->display_status(account);
    EXPECT_EQ(shown["kind"], c.kind);
    c.check(shown);
  }
}

// ---- The common engine surface ----------------------------------------------------------------------

TEST_F(EngineTest, CallersReachTheTraderThroughTheEngineInterface) {
  mt5.service->set_trader_broker_model(true);
  auto owned = make();
  TradingEngine& engine = *owned;
  // Callers hold a TradingEngine and ask for a capability, which yields nothing when the engine
  // doesn't implement it. The false checks matter as much as the true ones: offering a capability
  // by accident would make callers take a path this engine isn't meant for.
  EXPECT_TRUE(capability<Mt5Attached>(engine));
  EXPECT_TRUE(capability<TimeframeProfileSwitch>(engine));
  EXPECT_TRUE(capability<FrequencyChange>(engine));
  EXPECT_TRUE(capability<ScopeActivation>(engine));
  EXPECT_TRUE(capability<TradingSession>(engine));
  EXPECT_TRUE(capability<MemoryReset>(engine));
  EXPECT_TRUE(capability<StateSaving>(engine));
  EXPECT_TRUE(capability<BrokerSymbolAdoption>(engine));
  EXPECT_TRUE(capability<DisplayHistory>(engine));
  EXPECT_FALSE(capability<Reconfigurable>(engine));
  EXPECT_FALSE(capability<Ai4Switch>(engine));
  EXPECT_FALSE(capability<ExchangeTraderActivity>(engine));
  EXPECT_EQ(&engine.settings(), config.get());
  EXPECT_EQ(&capability<Mt5Attached>(engine)->mt5_bridge(), mt5.bridge.get());

  engine.enable();
  EXPECT_TRUE(engine.is_enabled());
  EngineState state = engine.engine_state();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.record["mode"], "ANALYZING");
  EXPECT_EQ(state.attributes["data_root"], trader_scope().string());
  EXPECT_EQ(state.attributes["last_account"]["login"], "51001");
  EXPECT_TRUE(capability<StateSaving>(engine)->save_state());
  EXPECT_TRUE(fs::exists(trader_scope() / "runtime.json"));

  // The router's start-up switch-off touches the flag alone.
  engine.switch_off();
  state = engine.refresh_step();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "ANALYZING");

  owned->update_state([](PureAIState& s) { s.last_plan = Json{{"side", "LONG"}}; });
  capability<MemoryReset>(engine)->reset_ai_memory();
  EXPECT_TRUE(owned->status().last_plan.is_null());

  // The broker's own spelling of the gold symbol is adopted into the settings. A different
  // instrument is refused with an exception, so the engine can't be moved to another market by a
  // symbol lookup.
  capability<BrokerSymbolAdoption>(engine)->_adopt_broker_symbol("XAUUSDm");
  EXPECT_EQ(config->get(keys::trading_symbol), "XAUUSDm");
  EXPECT_ANY_THROW(capability<BrokerSymbolAdoption>(engine)->_adopt_broker_symbol("EURUSD"));
}

TEST_F(EngineTest, SafeExitThroughTheInterfaceClosesAndAnswersTheAcknowledgement) {
  mt5.service->set_trader_broker_model(true);
  auto owned = make();
  TradingEngine& engine = *owned;
  owned->_activate_scope(account());
  owned->update_state([](PureAIState& s) { s.enabled = true; });
  ASSERT_TRUE(open_market_long(*owned));

  const Json ack = engine.safe_exit(SafeExitRequest{"mode_switch", false, false});
  EXPECT_TRUE(BridgeAck(ack).success());
  EXPECT_FALSE(engine.is_enabled());
  EXPECT_EQ(engine.engine_state().mode, "IDLE");
  // Compared with a default-constructed activity, meaning that the broker side shows nothing left
  // that belongs to the trader.
  EXPECT_EQ(trader_activity(account()), OwnedActivity{});
  owned->with_lifecycle([](TradeLifecycleJournal& journal) { EXPECT_FALSE(journal.active()); });
}

TEST_F(EngineTest, BreakoutGateTakesTheUsersStopGate) {
  auto engine = make();
  config->set(keys::pure_ai_stop_min_confidence, 90.0);
  TradePlan plan;
  plan.side = "LONG";
  plan.entry_type = "STOP_MARKET";
  const Json raw{{"confidence", 85}};
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Confidence 85 against the user's 90 is refused, and the user's number appears in the text.
  EXPECT_EQ(engine->_breakout_rejection(raw, plan).rfind("总置信度低于设置门槛90%", 0), 0u);
}

// ---- Safety lock -----------------------------------------------------------------------------------

TEST_F(EngineTest, ForeignOrderKeepsTheLockAndRebuiltOrdersExpireWithinTenMinutes) {
  auto engine = make();
  engine->update_state([](PureAIState& s) { s.safety_locked = true; });
  // The trader owns nothing, but the account total shows one order. The lock stays until the
  // account is empty, and the message says what is in the way.
  AccountState foreign = account();
  foreign.orders = 1;
  const auto [unlocked, reason] = engine->_reconcile_safety_lock(foreign);
  EXPECT_FALSE(unlocked);
  EXPECT_EQ(reason, "MT5仍有1个挂单");
  EXPECT_EQ(engine->status().message, "安全锁定未解除：MT5仍有1个挂单。清空后保持桥接在线，程序会自动复核");
  EXPECT_EQ(engine->status().mode, "SAFETY_LOCK");

  // The order was set 120 seconds ago and would expire at the broker after 1800 seconds. The
  // rebuilt record takes the shorter limit of 600 seconds from setup, leaving 480, and keeps the
  // broker's own time separately. Counting from setup stops a restart from renewing the order's
  // life.
  const double setup = std::floor(now()) - 120;
  Json pure = testing::pure_ai_pending("SHORT", "SELL_LIMIT", 2360.0, 0.01, 8123);
  pure["order_time"] = setup;
  pure["order_expiration"] = setup + 1800;
  // Equal broker and UTC times mean no clock offset, so the order's times can be compared
  // directly.
  pure["broker_time"] = now();
  pure["utc_time"] = now();
  engine->_recover_pending_from_mt5(pure);
  const PureAIState state = engine->status();
  EXPECT_DOUBLE_EQ(state.pending["expires_at"].get<double>(), setup + 600);
  EXPECT_DOUBLE_EQ(state.pending["broker_expiry_at"].get<double>(), setup + 1800);
  EXPECT_EQ(state.mode, "ENTRY_PENDING");
  EXPECT_EQ(state.last_plan["action"], "PLAN_SHORT");
  EXPECT_EQ(state.message, "已从MT5恢复交易员模式挂单 #8123，继续按原计划管理");
}

// ---- Threads ---------------------------------------------------------------------------------------

TEST_F(EngineTest, ControlsAndReadersRunBesideTheLoopThread) {
  remember_mt5_account(root, account());
  // Built without make(), which turns the loop thread off. Here the loop runs while other threads
  // switch the engine, change its profile and read its state.
  PureAIEngineOptions options;
  options.clock = &mt5.clock;
  options.sleep = mt5.service->sleeper();
  options.root = root;
  options.launch_terminal = [](const fs::path&) {};
  std::shared_ptr<Mt5Bridge> bridge(mt5.bridge.get(), [](Mt5Bridge*) {});
  auto engine = std::make_shared<PureAIEngine>(config, logger, nullptr, bridge, "", options);
  std::atomic<bool> done{false};
  std::thread controls([&] {
    for (int i = 0; i < 20; ++i) {
      engine->enable();
      engine->set_analysis_only(i % 2 == 0);
      engine->disable();
      config->set(keys::pure_ai_timeframe_profile, i % 2 ? "short" : "swing");
    }
    done = true;
  });
  std::thread readers([&] {
    // The readers run until the controls finish, which is why the flag is atomic. An exception
    // leaving either thread would end the whole process, so a refusal from enable() in this loop
    // can't go unnoticed.
    while (!done) {
      (void)engine->status();
      (void)engine->display_status();
      (void)engine->data_root();
    }
  });
  controls.join();
  readers.join();
  // Stopped after both joins, so no later enable() or disable() can affect the final check.
  engine->stop();
  EXPECT_FALSE(engine->status().enabled);
}

}  // namespace
}  // namespace brightloom::pure_ai
