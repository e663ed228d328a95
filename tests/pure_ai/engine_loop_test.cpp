/*
 * Drives the engine's loop one pass at a time: a test arranges the fake MT5 account, quotes,
 * config or engine state, calls run_loop_pass directly, then reads status(), the commands the
 * bridge received, the journal and the files on disk. Time comes from the fake service's clock,
 * which tests can jump forward, so waits of minutes or hours cost no real time. The first pass
 * binds the engine to its account's folders, so state is changed only after it. A few tests call
 * the loop's free functions for trust, errors and review days with tables of inputs instead.
 */
#include "brightloom/pure_ai/engine_loop.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/runtime/scope.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/file_watch.h"
#include "support/temp_dir.h"
#include "support/trader_ai_fixture.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::AckScript;
using testing::FakeMt5;
using testing::TempDir;

using testing::trader_account;

// Both counts must be present and zero for an account to pass as flat; a block without the orders
// key is not trusted.
Json flat_block() { return Json{{"positions", 0}, {"orders", 0}}; }
AccountBuilder flat_account() { return trader_account(flat_block()); }
// The last two numbers are the stop loss (2340) and the take profit (2370). A position with both
// is monitored normally, while 0.0 in the stop's place leads to the safety lock.
Json protected_long() { return testing::pure_ai_position("LONG", 0.01, 2350.0, 2351.0, 2340.0, 2370.0); }
Json buy_limit() { return testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01); }

// The fake clock starts on Wednesday 2023-11-15 06:13 Beijing time.
const double kSessionOpensAt = epoch_seconds(from_beijing(2023, 11, 15, 8, 0));

// Fixture for a trader engine on a flat account with the time filter off. Tests change the account
// through mt5, the settings through config and the engine's state through update_state, then run
// passes. The engine shares the config object, so a setting changed after make() takes effect on
// the next pass.
class EngineLoopTest : public ::testing::Test {
 protected:
  EngineLoopTest() : mt5(flat_account()) {
    root = root_dir.path();
    config = std::make_shared<Config>(Config::defaults(root));
    // The clock starts at 06:13, outside the default trading hours, so with the filter on a flat
    // pass would end in SESSION_WAIT before reaching what most tests look at.
    config->set(keys::time_constraints_enabled, false);
    mt5.service->set_auto_heartbeat(true);
    set_active_mode("pure_ai");
    logger = log_text.logger();
  }

  void set_active_mode(const std::string& mode) {
    testing::write_file(root / "data" / "active_mode.json", Json{{"active_mode", mode}}.dump());
  }
  // Trading hours 08:00 to 03:00 Beijing: closed at the clock's start.
  void close_session() {
    // The weekend filter is switched off so that the daily hours alone decide. From 06:13 the next
    // start is then 08:00 the same day, which is kSessionOpensAt.
    config->set(keys::time_constraints_enabled, true);
    config->set(keys::weekend_filter_enabled, false);
  }

  // Reads root and config at the time of the call, so a test that replaces them must do so first.
  // Without an AI client the engine can still be used for passes that end before an analysis. The
  // empty mode argument gives the trader's own engine; the hybrid test passes "hybrid" in that
  // place.
  std::unique_ptr<PureAIEngine> make(std::shared_ptr<AiClient> ai = nullptr,
                                     std::shared_ptr<KnowledgeBase> knowledge = nullptr) {
    PureAIEngineOptions options = testing::trader_engine_options(mt5, root);
    options.ai = std::move(ai);
    return std::make_unique<PureAIEngine>(config, logger, std::move(knowledge), testing::shared_bridge(mt5), "",
                                          options);
  }
  // The binding pass runs with the engine still off, so a position or order already on the account
  // is left untouched. Only passes after this call act on it, and commands they send are therefore
  // the test's own doing.
  std::unique_ptr<PureAIEngine> make_enabled() {
    auto engine = make();
    engine->run_loop_pass();  // binds the scope
    engine->update_state([](PureAIState& s) { s.enabled = true; });
    return engine;
  }

  static void passes(PureAIEngine& engine, int count) {
    for (int i = 0; i < count; ++i) engine.run_loop_pass();
  }
  double now() const { return mt5.service->now(); }
  AccountState account() { return mt5.bridge->read_state(); }
  // The last folder joins the server name in lower case with the login. Keep this path in step
  // with the engine's scope layout: it is used to check that nothing exists there, and an outdated
  // path would pass that check too.
  fs::path trader_scope(const std::string& profile = "short") const {
    return root / "data" / "scopes" / "pure_mt5" / "xauusd" / "profiles" / profile / "mt5_demo-server_51001";
  }
  // Writes the trade straight into the journal, with no order going through the bridge. With
  // filled set, the journal also holds a 0.01 lot fill at 2350, which later decides whether the
  // trade ends as a position or as a cancelled order.
  static void begin_trade(PureAIEngine& engine, const std::string& entry_type, bool filled = false) {
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
      TradeDecision decision;
      decision.venue = "mt5";
      decision.symbol = "XAUUSDc";
      decision.profile = "short";
      decision.planned_side = "LONG";
      decision.entry_type = entry_type;
      decision.decision_price = decision.requested_entry = 2350.0;
      decision.stop_loss = 2340.0;
      decision.take_profit = 2370.0;
      journal.begin(decision);
      if (filled) journal.filled("LONG", 2350.0, FillDetails{std::nullopt, Json("9001"), Json(0.01), nullptr});
    });
  }
  // The record is copied out of the callback; an empty result means no trade is open.
  static std::optional<Json> active_lifecycle(PureAIEngine& engine) {
    std::optional<Json> active;
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active(); });
    return active;
  }
  // Reads the finished trades, one JSON file each, and skips a file that cannot be parsed. The
  // lifecycle folder must already exist, since directory_iterator throws on a missing one.
  static std::vector<Json> archives(PureAIEngine& engine) {
    std::vector<Json> out;
    for (const auto& entry : fs::directory_iterator(engine.log_root() / "lifecycle")) {
      if (auto record = try_read_json(entry.path())) out.push_back(*record);
    }
    return out;
  }
  static std::vector<std::string> order_events(PureAIEngine& engine) {
    std::vector<std::string> out;
    for (const Json& record : engine._recent("orders", 100)) out.push_back(record.value("event", ""));
    return out;
  }
  // The list covers the whole test and is not reset between passes, so a repeated command shows up
  // as a second entry.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const Json& command : mt5.service->commands()) out.push_back(command.value("command", ""));
    return out;
  }

  FakeMt5 mt5;
  TempDir root_dir;
  // Kept apart from root_dir so that a test can point the fixture at another folder, as the
  // session close test does for each case.
  fs::path root;
  std::shared_ptr<Config> config;
  testing::CapturedLog log_text{5000};
  LoggerPtr logger;
};

// ---- Idle and bridge waits -----------------------------------------------------------------------

TEST_F(EngineLoopTest, WithoutItsModeFileTheLoopIdlesAndWritesNothing) {
  // The three cases are no file at all, text that is not JSON, and valid JSON with an unknown
  // mode. None of them may fall back to trading.
  for (const std::string file : {"", "{broken", R"({"active_mode": "martingale"})"}) {
    SCOPED_TRACE(file);
    // The fixture's constructor wrote a valid mode file, so it has to go before the case without a
    // file means anything.
    fs::remove(root / "data" / "active_mode.json");
    if (!file.empty()) testing::write_file(root / "data" / "active_mode.json", file);
    auto engine = make();
    const double before = now();
    passes(*engine, 3);
    // Three passes move the fake clock by 6 seconds, 2 seconds each: an idle loop still waits
    // between passes instead of spinning.
    EXPECT_DOUBLE_EQ(now() - before, 6.0);
    EXPECT_FALSE(fs::exists(trader_scope()));
    EXPECT_FALSE(fs::exists(engine->runtime_path()));
    // No account on record means the idle engine did not get as far as watching one.
    EXPECT_FALSE(engine->last_account());
  }
}

TEST_F(EngineLoopTest, FreshSnapshotsProveAFlatAccountOnlyForTheSameLoginServerAndSession) {
  AccountState plain;
  plain.online = true;
  plain.login = "51001";
  plain.server = "Demo-Server";
  plain.bridge_session = "session-1";
  // fresh edits a copy of the plain snapshot, and owned is the program's own block of counts. Each
  // untrusted row spoils one thing only, so a failure names the check that was lost.
  struct Case {
    const char* name;
    std::function<void(AccountState&)> fresh;
    Json owned;
    bool trusted;
  } cases[] = {
      {"same", [](AccountState&) {}, flat_block(), true},
      {"offline", [](AccountState& a) { a.online = false; }, flat_block(), false},
      {"other session", [](AccountState& a) { a.bridge_session = "session-2"; }, flat_block(), false},
      {"other server", [](AccountState& a) { a.server = "Live-Server"; }, flat_block(), false},
      {"no orders key", [](AccountState&) {}, Json{{"positions", 0}}, false},
      {"negative positions", [](AccountState&) {}, Json{{"positions", -1}, {"orders", 0}}, false},
      {"unreadable orders", [](AccountState&) {}, Json{{"positions", 0}, {"orders", "many"}}, false},
      {"not an object", [](AccountState&) {}, Json::array(), false},
  };
  for (const auto& c : cases) {
    AccountState fresh = plain;
    c.fresh(fresh);
    EXPECT_EQ(trusted_fresh_snapshot(plain, fresh, c.owned), c.trusted) << c.name;
  }
  // Two empty logins are equal, yet they identify no account, so equality alone must not be
  // enough.
  AccountState anonymous = plain;
  anonymous.login.clear();
  EXPECT_FALSE(trusted_fresh_snapshot(anonymous, anonymous, flat_block()));
}

TEST_F(EngineLoopTest, EnabledAndFlatWaitsForTheBridgeUntilASnapshotCanBeTrusted) {
  auto engine = make_enabled();
  // A reached alert line shows when a pass gets as far as the flat account's work.
  testing::FakeMarket market;
  mt5.service->set_market(market);
  mt5.bridge->request_market_symbol(market.symbol);
  // A quote under 2400 reaches this line, and a pass that handles it clears the alert. An alert
  // still set after a pass therefore proves that the pass stopped earlier. It must be armed again
  // before each such check.
  auto arm_alert = [&] {
    engine->update_state([&](PureAIState& s) {
      s.price_alert = Json{{"price", 2400}, {"direction", "BELOW"}, {"expires_at", now() + 60}};
    });
  };

  mt5.service->restart("session-2");  // the display read keeps the old session for one read
  arm_alert();
  const double before = now();
  engine->run_loop_pass();
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "BRIDGE_WAIT");
  EXPECT_EQ(state.message, "正在自动核对绑定MT5的真实订单状态；桥接恢复后继续，不会重复下单");
  EXPECT_NEAR(state.next_analysis_at, before + 2.0, 0.5);
  EXPECT_FALSE(state.price_alert.is_null());
  EXPECT_EQ((*try_read_json(engine->runtime_path()))["mode"], "BRIDGE_WAIT");
  // By now the earlier snapshot comes from session-2 as well, so both reads agree, the flat
  // account is trusted and the alert is handled.
  engine->run_loop_pass();
  EXPECT_EQ(engine->status().mode, "ANALYZING");
  EXPECT_TRUE(engine->status().price_alert.is_null());

  // Corrupt counts never skip the check: a negative count is no flat account.
  mt5.service->set_account(trader_account(Json{{"positions", -1}, {"orders", 0}}).session("session-2"));
  arm_alert();
  engine->run_loop_pass();
  EXPECT_EQ(engine->status().mode, "BRIDGE_WAIT");
  EXPECT_FALSE(engine->status().price_alert.is_null());
  // Neither the waits nor the recovery sent anything to the broker.
  EXPECT_TRUE(mt5.service->commands().empty());
}

// ---- Engine off and analysis-only ------------------------------------------------------------------

TEST_F(EngineLoopTest, SwitchedOffOnlyShowsWhatTheTraderOwns) {
  struct Case {
    AccountBuilder account;
    const char* mode;
  } cases[] = {{trader_account(protected_long()), "MONITORING_POSITION"},
               {trader_account(buy_limit()), "MONITORING_ORDER"},
               {flat_account(), "IDLE"}};
  // One engine goes through all the cases, so each pass has to replace the mode shown for the
  // previous account.
  auto engine = make();
  for (auto& c : cases) {
    mt5.service->set_account(c.account);
    passes(*engine, 3);
    EXPECT_EQ(engine->status().mode, c.mode);
    EXPECT_EQ(engine->status().message, "智能交易已关闭：仅显示仓位和挂单，不会平仓或撤单");
  }
  // An old position without protection is shown, never locked, closed or changed.
  mt5.service->set_account(trader_account(testing::pure_ai_position("LONG", 0.01, 2350.0, 2351.0)));
  passes(*engine, 2);
  EXPECT_EQ(engine->status().mode, "MONITORING_POSITION");
  EXPECT_FALSE(engine->status().safety_locked);
  EXPECT_TRUE(mt5.service->commands().empty());
}

TEST_F(EngineLoopTest, SwitchedOffPassesWriteNoStateFileUntilSomethingChanges) {
  auto engine = make();
  passes(*engine, 2);  // binds the scope and saves its first state
  ASSERT_TRUE(fs::exists(engine->runtime_path()));
  // The workers those passes started (knowledge distiller, reviews) write files of their own: they
  // finish first, however slowly a loaded machine runs them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // This waits in real time, because the worker runs on its own thread and does not follow the
  // fake clock.
  while (engine->distiller_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(engine->distiller_running());
  engine->join_reviews();
  // The watch starts only after the workers have ended; a file they wrote later would be counted
  // as written by the idle passes.
  const testing::FileWatch watch(root);
  passes(*engine, 6);
  EXPECT_EQ(engine->status().mode, "IDLE");
  EXPECT_EQ(watch.written(), std::vector<std::string>{});

  // A changed state is still saved at once.
  mt5.service->set_account(trader_account(protected_long()));
  engine->run_loop_pass();
  EXPECT_EQ((*try_read_json(engine->runtime_path()))["mode"], "MONITORING_POSITION");
  // Exactly one file is expected, so saving the state must not touch anything else under root. The
  // watch reports paths relative to root, hence the conversion.
  EXPECT_EQ(watch.written(), std::vector<std::string>{engine->runtime_path().lexically_relative(root).string()});
}

TEST_F(EngineLoopTest, HybridExecutorWatchesItsOwnPartWhileTheTraderIdles) {
  set_active_mode("hybrid");
  // The trader's own counts stay at zero while the long sits in the nested hybrid block. An engine
  // that read the wrong part would show the wrong mode.
  Json block = flat_block();
  block["hybrid"] = protected_long();
  mt5.service->set_account(AccountBuilder().pure_ai(block).positions(1));
  auto trader = make();
  // The executor gets its own copy of the settings; the two engines share only the bridge, the
  // logger and the files under root.
  auto executor =
      std::make_unique<PureAIEngine>(std::make_shared<Config>(*config), logger, nullptr, testing::shared_bridge(mt5),
                                     "hybrid", testing::trader_engine_options(mt5, root));
  passes(*trader, 2);
  passes(*executor, 2);
  // With hybrid as the active mode the trader engine idles and records no account, while the
  // executor, built for that mode, does.
  EXPECT_FALSE(trader->last_account());
  EXPECT_TRUE(executor->last_account());
  EXPECT_EQ(executor->status().mode, "MONITORING_POSITION");
  EXPECT_TRUE(mt5.service->commands().empty());
}

TEST_F(EngineLoopTest, AnalysisOnlyWaitsForTheSessionAndNeverTouchesOwnedOrders) {
  close_session();
  config->set(keys::analysis_only, true);
  // The same order would be cancelled at the session close in normal trading, so the empty command
  // list at the end shows that analysis-only comes first.
  mt5.service->set_account(trader_account(buy_limit()));
  auto engine = make_enabled();
  engine->run_loop_pass();
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "SESSION_WAIT");
  EXPECT_EQ(state.message, "只看分析：当前处于时间过滤区间，不调用AI；到交易时段自动恢复分析");
  EXPECT_DOUBLE_EQ(state.next_analysis_at, kSessionOpensAt);

  config->set(keys::time_constraints_enabled, false);
  // The next analysis lies ten minutes ahead, so this pass only waits; the engine has no AI client
  // to call.
  engine->update_state([&](PureAIState& s) { s.next_analysis_at = now() + 600; });
  engine->run_loop_pass();
  EXPECT_EQ(engine->status().mode, "ANALYSIS_ONLY");
  EXPECT_EQ(engine->status().message, "只看分析：等待下一轮预计决策刷新，不会下单、撤单或平仓");
  EXPECT_TRUE(mt5.service->commands().empty());
}

// ---- Positions -------------------------------------------------------------------------------------

TEST_F(EngineLoopTest, PositionWithoutStopLossLocksForTheProfilesSafetyPeriodThenIsTakenOver) {
  // The position taken over is reviewed by AI4 at once (the default answer holds it).
  testing::TraderAiFixture ai(root / "data");
  ai.save_settings(testing::TraderAiMode::kRegular);
  mt5.service->set_market(testing::FakeMarket{});
  // The profile is part of the scope path, so the swing round starts with its own state and not
  // with what the short round saved.
  for (auto [profile, minutes] : {std::pair<const char*, int>{"short", 10}, {"swing", 30}}) {
    SCOPED_TRACE(profile);
    config->set(keys::pure_ai_timeframe_profile, profile);
    mt5.service->set_account(trader_account(testing::pure_ai_position("LONG", 0.01, 2350.0, 2351.0, 0.0, 2370.0)));
    auto engine = make(std::make_shared<AiClient>(ai.client()));
    engine->run_loop_pass();  // binds the scope
    engine->update_state([](PureAIState& s) { s.enabled = true; });
    const double locked_at = now();
    engine->run_loop_pass();
    PureAIState state = engine->status();
    EXPECT_TRUE(state.safety_locked);
    EXPECT_EQ(state.mode, "SAFETY_WAIT");
    // The pause is 10 * 60 = 600 seconds for short and 30 * 60 = 1800 for swing, counted from the
    // pass that found the missing stop.
    EXPECT_NEAR(state.next_analysis_at, locked_at + minutes * 60, 1.0);
    EXPECT_EQ(state.message, "交易员模式仓位缺少止损或止盈；程序暂不改动或平掉这笔程序自有仓位，安全暂停" +
                                 std::to_string(minutes) + "分钟后自动自检，智能交易保持开启");

    engine->run_loop_pass();  // still inside the pause: the message stays
    EXPECT_EQ(engine->status().message, state.message);

    // The broker-side stop is back; after the pause the one owned position is taken over.
    mt5.service->set_account(trader_account(protected_long()));
    // The full pause is added after the lock was already set, so the clock ends at or beyond the
    // end of the pause.
    mt5.clock.advance(std::chrono::minutes(minutes));
    mt5.service->settle();  // a fresh heartbeat after the jump
    engine->run_loop_pass();
    state = engine->status();
    EXPECT_FALSE(state.safety_locked);
    EXPECT_EQ(state.mode, "POSITION_OPEN");
    EXPECT_TRUE(state.position_opened_at);
    EXPECT_TRUE(mt5.service->commands().empty());
  }
  // One takeover review in each profile makes two. A pass during the pause that asked AI4 would
  // raise the count.
  EXPECT_EQ(ai.count(testing::TraderPrompt::kAi4Position), 2u);
}

TEST_F(EngineLoopTest, BrokerSideExitFinishesTheLifecycleOnTheFifthFlatPass) {
  mt5.service->set_account(trader_account(protected_long()));
  auto engine = make_enabled();
  // The trade is journalled without a fill, so the filled_timestamp checked below must come from
  // the pass that first sees the position.
  begin_trade(*engine, "MARKET");
  engine->run_loop_pass();
  const auto opened = engine->status().position_opened_at;
  ASSERT_TRUE(opened);
  ASSERT_TRUE(active_lifecycle(*engine)->contains("filled_timestamp"));

  // A fill time an hour off the known one (a broker offset repaired later) is taken again.
  engine->update_state([&](PureAIState& s) { s.position_opened_at = *opened - 3600; });
  engine->run_loop_pass();
  EXPECT_NEAR(*engine->status().position_opened_at, *opened, 60.0);

  // The mode is set to an open position so that the end of the trade also has to clear the
  // leftover wait.
  engine->update_state([](PureAIState& s) { s.mode = "POSITION_OPEN"; });
  mt5.service->set_account(flat_account());
  // Four flat passes must leave the trade open, so that a short gap in the broker's data does not
  // close a position that still exists. The fifth one below ends it.
  passes(*engine, 4);
  EXPECT_TRUE(active_lifecycle(*engine));
  EXPECT_TRUE(engine->status().position_opened_at);
  engine->run_loop_pass();
  EXPECT_FALSE(active_lifecycle(*engine));
  const PureAIState state = engine->status();
  EXPECT_FALSE(state.position_opened_at);
  EXPECT_EQ(state.mode, "ANALYZING");  // the orphaned POSITION_OPEN wait ended
  // Other events may be in the log as well, so the finished one is looked up by name instead of by
  // position.
  const auto records = engine->_recent("orders", 10);
  const auto finished = std::find_if(records.begin(), records.end(),
                                     [](const Json& r) { return r.value("event", "") == "position_finished"; });
  ASSERT_NE(finished, records.end());
  EXPECT_EQ((*finished)["lifecycle"]["close_reason"], "broker_side_exit");
  ASSERT_EQ(archives(*engine).size(), 1u);
  EXPECT_TRUE(mt5.service->commands().empty());
}

TEST_F(EngineLoopTest, RemainingOrdersBesideAFilledLayerAreCancelledUnlessTheGuardOwnsThem) {
  // One filled layer and one order that is still waiting, both on the program's own account block.
  Json mixed = protected_long();
  mixed["orders"] = 1;
  mt5.service->set_account(trader_account(mixed));
  config->set(keys::pure_ai_multi_position_enabled, false);
  auto engine = make_enabled();
  engine->update_state([&](PureAIState& s) {  // the position is known and its AI4 review not due
    // Without a known opening time and a later analysis time, the pass would have takeover or
    // review work to do, and the cancel could not be seen on its own.
    s.position_opened_at = now();
    s.next_analysis_at = now() + 600;
  });
  engine->run_loop_pass();
  EXPECT_EQ(commands(), std::vector<std::string>{"pure_ai_cancel"});
  EXPECT_EQ(engine->status().message, "入场已成交，剩余合法同向层继续等待确认");

  // Multi-position on with a pending record: the unfilled-order guard decides instead.
  config->set(keys::pure_ai_multi_position_enabled, true);
  engine->update_state([](PureAIState& s) { s.pending = Json{{"ticket", 8001}}; });
  engine->run_loop_pass();
  // The count covers both passes, so 1 means that the second pass sent no cancel although the
  // account still lists an order.
  EXPECT_EQ(commands().size(), 1u);
}

// ---- Orders at the session close ---------------------------------------------------------------------

TEST_F(EngineLoopTest, OrdersAtTheSessionCloseAreCancelledAndTheirLifecycleClosed) {
  close_session();
  // The rows separate three outcomes of an accepted cancel: the order is gone, the order is gone
  // but part of the trade had filled, and the order is still listed by the broker.
  struct Case {
    const char* name;
    bool broker_model;  // false: the order is still shown after the accepted cancel
    bool filled;
    const char* close_reason;  // null: the lifecycle stays open
  } cases[] = {{"cancelled", true, false, "pending_canceled_by_session_filter"},
               {"a layer had filled", true, true, "broker_side_exit"},
               {"still shown", false, false, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so journals and archives do not mix. It is declared before
    // the engine and is therefore removed after the engine is destroyed.
    TempDir fresh;
    root = fresh.path();
    // The config and the mode file belong to the old root, so the setup done by the constructor is
    // repeated for the new one.
    config = std::make_shared<Config>(Config::defaults(root));
    close_session();
    set_active_mode("pure_ai");
    mt5.service->set_trader_broker_model(c.broker_model);
    mt5.service->set_account(trader_account(buy_limit()));
    auto engine = make_enabled();
    engine->update_state([](PureAIState& s) {
      s.pending = Json{{"ticket", 8001}};
      s.price_alert = Json{{"price", 2300}};
    });
    begin_trade(*engine, "LIMIT", c.filled);
    // The fake service is shared by all cases and keeps its commands, so the check compares
    // against the count just before the pass.
    const std::size_t sent = mt5.service->command_count();
    engine->run_loop_pass();
    ASSERT_EQ(mt5.service->command_count(), sent + 1);
    EXPECT_EQ(mt5.service->last_command()->value("command", ""), "pure_ai_cancel");
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "SESSION_WAIT");
    EXPECT_EQ(state.message, "时间过滤开始，未成交挂单已确认撤销；智能交易保持开启，届时自动恢复分析");
    EXPECT_DOUBLE_EQ(state.next_analysis_at, kSessionOpensAt);
    EXPECT_TRUE(state.pending.is_null());
    EXPECT_TRUE(state.price_alert.is_null());
    // The state already says the order was cancelled, but the journal waits for the broker to stop
    // showing it. Closing the trade now would lose an order that may still fill.
    if (!c.close_reason) {
      EXPECT_TRUE(active_lifecycle(*engine));
      EXPECT_TRUE(archives(*engine).empty());
      continue;
    }
    EXPECT_FALSE(active_lifecycle(*engine));
    const auto closed = archives(*engine);
    ASSERT_EQ(closed.size(), 1u);
    // A recorded fill changes the ending: the trade is archived as a position closed at the
    // broker, not as a cancelled order.
    EXPECT_EQ(closed[0]["close_reason"], c.close_reason);
    // A trade that never filled keeps the reply to the cancel command as its closing details.
    if (!c.filled) {
      EXPECT_EQ(closed[0]["broker_close_details"]["success"], true);
    }
    const auto events = order_events(*engine);
    // Only a trade that held a position is reported as position_finished; a cancelled order is
    // archived without that event.
    EXPECT_EQ(std::count(events.begin(), events.end(), "position_finished"), c.filled ? 1 : 0);
  }
}

TEST_F(EngineLoopTest, RefusedSessionCancelEndsAtTheErrorEdgeAndIsRetried) {
  close_session();
  mt5.service->set_account(trader_account(buy_limit()));
  auto engine = make_enabled();
  begin_trade(*engine, "LIMIT");
  // Only one refusal is scripted, so the cancel sent by the second pass is accepted.
  mt5.service->script(AckScript::reject("market closed"));
  const double before = now();
  engine->run_loop_pass();
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ERROR_WAIT");
  // rfind with position 0 looks only at the start of the text, so this is a prefix check.
  EXPECT_EQ(state.message.rfind("本轮未下单，系统正在自动恢复：", 0), 0u) << state.message;
  EXPECT_NE(state.message.find("时间过滤开始，但未成交挂单撤销失败：market closed"), std::string::npos);
  EXPECT_NEAR(state.next_analysis_at, before + 60, 1.0);
  EXPECT_EQ((*try_read_json(engine->runtime_path()))["mode"], "ERROR_WAIT");
  // A refused cancel must leave the trade open, because the order can still fill.
  EXPECT_TRUE(active_lifecycle(*engine));
  logger->flush();
  EXPECT_NE(log_text.text().find("Pure AI cycle failed"), std::string::npos);

  // The clock is not moved past the 60 second wait first: the cancel is repeated although
  // next_analysis_at has been set ahead.
  engine->run_loop_pass();  // the order is still there: cancelled again
  EXPECT_EQ(commands(), (std::vector<std::string>{"pure_ai_cancel", "pure_ai_cancel"}));
  EXPECT_EQ(engine->status().mode, "SESSION_WAIT");
}

// ---- Flat passes ---------------------------------------------------------------------------------------

TEST_F(EngineLoopTest, FlatOutsideTheSessionDropsTheWatchAndWaitsForTheNextStart) {
  close_session();
  auto engine = make_enabled();
  engine->update_state([](PureAIState& s) { s.scalp_trigger = Json{{"side", "LONG"}}; });
  engine->run_loop_pass();
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "SESSION_WAIT");
  EXPECT_EQ(state.message, "当前处于设置的休市/时间过滤区间，交易员模式不会下单");
  EXPECT_DOUBLE_EQ(state.next_analysis_at, kSessionOpensAt);
  EXPECT_TRUE(state.scalp_trigger.is_null());
  const auto records = engine->_recent("orders", 5);
  // Exactly one record is expected, so dropping the watch is logged once and the session wait
  // itself adds no event.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "scalp_confirmation_ended");
  EXPECT_EQ(records[0]["reason"], "trading_session_filter_started");
  // The record carries a copy of the dropped watch, since the state no longer has it.
  EXPECT_EQ(records[0]["watch"]["side"], "LONG");
}

TEST_F(EngineLoopTest, PriceAlertWakesAnAnalysisAndAStaleQuoteWaits) {
  auto engine = make_enabled();
  testing::FakeMarket market;
  // Bid 2349.9 and ask 2350.1 both lie under the 2350.5 line, so the BELOW alert is reached
  // whichever of them is compared.
  market.bid = 2349.9;
  market.ask = 2350.1;
  mt5.service->publish_market(market);

  engine->update_state([&](PureAIState& s) {
    s.mode = "WAITING";
    // The planned analysis is ten minutes away, so only the alert can wake the engine on this
    // pass.
    s.next_analysis_at = now() + 600;
    s.price_alert = Json{{"price", 2350.5}, {"direction", "BELOW"}, {"expires_at", now() + 60}};
  });
  engine->run_loop_pass();
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message, "价格到达提醒线 2350.5，立即重新分析原观察逻辑");
  EXPECT_TRUE(state.price_alert.is_null());
  // A next analysis time of zero is always in the past, which makes the analysis due at once.
  EXPECT_DOUBLE_EQ(state.next_analysis_at, 0.0);

  // An expired alert is dropped without reading the market.
  engine->update_state([&](PureAIState& s) {
    s.mode = "WAITING";
    s.price_alert = Json{{"price", 2350.5}, {"direction", "BELOW"}, {"expires_at", now() - 1}};
  });
  engine->run_loop_pass();
  EXPECT_TRUE(engine->status().price_alert.is_null());
  // The quote is still under the line, so a wake-up here would mean that the expiry was checked
  // too late.
  EXPECT_EQ(engine->status().mode, "WAITING");

  // A quote whose bars stopped is no reason to wake: the pass ends at the error edge.
  market.latest_bar_age = 200;
  mt5.service->publish_market(market);
  engine->update_state([&](PureAIState& s) {
    s.price_alert = Json{{"price", 2350.5}, {"direction", "BELOW"}, {"expires_at", now() + 60}};
  });
  engine->run_loop_pass();
  state = engine->status();
  EXPECT_EQ(state.mode, "ERROR_WAIT");
  EXPECT_NE(state.message.find("行情未更新"), std::string::npos) << state.message;
  // The alert was not used up by the stale quote, so a later pass can still act on it.
  EXPECT_FALSE(state.price_alert.is_null());
}

TEST_F(EngineLoopTest, OrphanedWaitIsEndedOnceTheBrokerShowsNothing) {
  auto engine = make_enabled();
  engine->update_state([](PureAIState& s) {
    s.mode = "ENTRY_PENDING";
    // This time is far in the future, so the wait can end only through the recovery and not by
    // running out.
    s.next_analysis_at = 1e12;
    s.last_ai = Json{{"ai1", {{"summary", "x"}}}, {"ai4", {{"action", "HOLD"}}}};
    s.last_ai_times = Json{{"ai4", "t"}};
  });
  engine->run_loop_pass();
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_DOUBLE_EQ(state.next_analysis_at, 0.0);
  EXPECT_EQ(state.message, "MT5已确认无持仓和挂单，已自动结束残留等待并恢复分析");
  // The AI4 answer concerns a position that no longer exists, so it is removed together with its
  // time, while the AI1 market view stays. With no trade in the journal a single pass is enough,
  // unlike the five flat passes for a filled trade.
  EXPECT_FALSE(state.last_ai.contains("ai4"));
  EXPECT_TRUE(state.last_ai.contains("ai1"));
  EXPECT_FALSE(state.last_ai_times.contains("ai4"));
  const auto records = engine->_recent("orders", 5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "orphaned_trade_wait_recovered");
  EXPECT_EQ(records[0]["previous_mode"], "ENTRY_PENDING");
}

// ---- Error edge --------------------------------------------------------------------------------------------

TEST_F(EngineLoopTest, ErrorEdgeTakesTheFirstMatchingRow) {
  // The parameter is taken by its own type, so the pointer keeps the concrete exception class,
  // which the error rows depend on.
  auto error = [](auto exception) { return std::make_exception_ptr(exception); };
  // Some rows match more than one rule on purpose. A plan refusal that mentions 402 counts as a
  // payment problem, and an AI service error that says the bridge is offline counts as a bridge
  // wait, so reordering the rules breaks them. message_start is only the beginning of the expected
  // text.
  struct Case {
    const char* name;
    std::exception_ptr error;
    double delay;
    const char* mode;
    std::string message_start;
    spdlog::level::level_enum level;
  } cases[] = {
      {"payment", error(HttpStatusError("[AI HTTP错误] 402 Payment Required", 402)), 1800, "AI_SERVICE_WAIT",
       "AI接口余额或额度不足，30分钟后重试；请检查AI服务商账户", spdlog::level::warn},
      {"payment before a plan refusal", error(PlanValidationError("code 402")), 1800, "AI_SERVICE_WAIT", "AI接口余额",
       spdlog::level::warn},
      {"bridge offline in words", error(RuntimeError("MT5桥接离线")), 60, "BRIDGE_WAIT",
       "MT5桥接离线，等待桥接恢复后重试", spdlog::level::warn},
      {"bridge offline before AI", error(RuntimeError("[AI服务错误] bridge is Offline")), 60, "BRIDGE_WAIT",
       "MT5桥接离线", spdlog::level::warn},
      {"chart symbol", error(RuntimeError("MT5当前图表品种为EURUSD")), 120, "CONFIG_WAIT", "[", spdlog::level::warn},
      {"AI failure", error(RuntimeError("[AI请求失败] 没有预设的AI答复")), 60, "AI_SERVICE_WAIT",
       "本轮未下单，AI服务响应异常，程序将自动重试：[AI请求失败] 没有预设的AI答复", spdlog::level::warn},
      {"plan refused", error(PlanValidationError("止损距离过近")), 60, "PLAN_REJECTED",
       "[交易计划校验错误] 止损距离过近", spdlog::level::info},
      {"anything else", error(RuntimeError("disk full")), 60, "ERROR_WAIT", "本轮未下单，系统正在自动恢复：[",
       spdlog::level::err},
      {"not an exception", std::make_exception_ptr(7), 60, "ERROR_WAIT", "本轮未下单，系统正在自动恢复：",
       spdlog::level::err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the profile's retry time in minutes and is used for the payment row:
    // 30 * 60 = 1800 seconds. The other rows keep 60 or 120 seconds whatever it is.
    const LoopErrorWait wait = loop_error_wait(c.error, 30);
    EXPECT_EQ(wait.delay_seconds, c.delay);
    EXPECT_EQ(wait.mode, c.mode);
    EXPECT_EQ(wait.message.rfind(c.message_start, 0), 0u) << wait.message;
    EXPECT_EQ(wait.level, c.level);
  }
  // The table checks only the opening bracket of the chart symbol message, so its wording is
  // checked here.
  EXPECT_NE(loop_error_wait(cases[4].error, 10).message.find("当前图表品种"), std::string::npos);
  EXPECT_EQ(loop_error_wait(cases[0].error, 10).delay_seconds, 600);

  // The retry of the payment row follows the profile: 30 minutes in swing, 10 in short.
  auto engine = make();
  config->set(keys::pure_ai_timeframe_profile, "swing");
  // The retry time is read from the shared config at each call, so a profile change applies
  // without a new engine.
  EXPECT_EQ(loop_error_wait(cases[0].error, engine->_safety_retry_minutes()).delay_seconds, 1800);
  config->set(keys::pure_ai_timeframe_profile, "short");
  EXPECT_EQ(engine->_safety_retry_minutes(), 10);
}

// ---- Housekeeping ----------------------------------------------------------------------------------------

TEST_F(EngineLoopTest, DailyReviewOfThePreviousDayStartsFromSixBeijing) {
  EXPECT_FALSE(daily_review_day(from_beijing(2025, 3, 4, 5, 59), ""));
  // The second argument is the day on which a review was last started, and the result is the day
  // to review. At 06:00 on 4 March that is 3 March; one minute earlier there is none.
  EXPECT_EQ(daily_review_day(from_beijing(2025, 3, 4, 6, 0), ""), "2025-03-03");
  // The last start was on 28 February and it is now 1 March, so a review is due, and the day
  // before is again 28 February. Equal strings do not mean that it is done.
  EXPECT_EQ(daily_review_day(from_beijing(2025, 3, 1, 23, 0), "2025-02-28"), "2025-02-28");
  // A review was already started on 4 March, so nothing more is due that day.
  EXPECT_FALSE(daily_review_day(from_beijing(2025, 3, 4, 6, 0), "2025-03-04"));

  auto engine = make();
  engine->run_loop_pass();  // 06:13: today's review is started once
  EXPECT_EQ(engine->last_daily_day(), "2023-11-15");
  // The date has changed but it is not yet six, so the stored day must stay the same.
  mt5.clock.set_wall(from_beijing(2023, 11, 16, 5, 59));
  engine->run_loop_pass();
  EXPECT_EQ(engine->last_daily_day(), "2023-11-15");
  mt5.clock.set_wall(from_beijing(2023, 11, 16, 6, 0));
  engine->run_loop_pass();
  EXPECT_EQ(engine->last_daily_day(), "2023-11-16");
}

TEST_F(EngineLoopTest, HourlyPruningKeepsTheNewestArchivesAndWhatObservationsRead) {
  // The account is remembered before the engine is made, so log_root() and data_root() already
  // name its folders before any pass has run.
  remember_mt5_account(root, account());
  auto engine = make();
  const fs::path folder = engine->log_root() / "lifecycle";
  // Writes the file first and sets its age afterwards, because writing would renew the time. The
  // age is measured back from the fake clock, not from the real date.
  auto age_file = [&](const fs::path& path, double days_old) {
    testing::write_file(path, R"({"trade_id": "x"})");
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  from_epoch_seconds(now() - days_old * 86400.0))));
  };
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "a%03d.json", i);
    // The ages run from 42.5 days for a000 down to 40.01 for a249. All are older than 40 days, so
    // the archives that survive do so by rank or by the observation, not by being recent.
    age_file(folder / name, 40.0 + (250 - i) / 100.0);  // a249 is the newest
  }
  age_file(engine->log_root() / "ai1" / "old.txt", 40.0);
  age_file(engine->log_root() / "ai1" / "new.txt", 1.0);
  write_json_atomic(engine->data_root() / std::string(PENDING_OBSERVATIONS_FILE),
                    Json::array({Json{{"trade_id", "x"}, {"path", (folder / "a000.json").string()}}}));
  engine = make();  // the journal reads the observation at binding

  engine->run_loop_pass();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  // The 200 newest are a050 to a249, and a000 is kept for its observation, which makes 201. a049
  // is the first one beyond the limit.
  EXPECT_EQ(left.size(), 201u);
  EXPECT_TRUE(left.count("a000.json"));  // named by a pending observation
  EXPECT_TRUE(left.count("a050.json"));
  EXPECT_FALSE(left.count("a049.json"));
  EXPECT_FALSE(fs::exists(engine->log_root() / "ai1" / "old.txt"));
  EXPECT_TRUE(fs::exists(engine->log_root() / "ai1" / "new.txt"));

  // The next pruning waits an hour.
  age_file(engine->log_root() / "ai1" / "old.txt", 40.0);
  passes(*engine, 3);
  EXPECT_TRUE(fs::exists(engine->log_root() / "ai1" / "old.txt"));
  mt5.clock.advance(std::chrono::hours(1));
  engine->run_loop_pass();
  EXPECT_FALSE(fs::exists(engine->log_root() / "ai1" / "old.txt"));

  // A scope switch caught halfway (the journal already on the new folders): the folder pruned is
  // the one whose archives are kept, never the old scope's without its keep rule.
  const fs::path switched = root / "switched" / "logs";
  // Only the journal moves to the new folders here; the engine itself still has the old scope.
  engine->with_lifecycle([&](TradeLifecycleJournal& journal) { journal.rebind(root / "switched" / "data", switched); });
  age_file(switched / "ai1" / "old.txt", 40.0);
  mt5.clock.advance(std::chrono::hours(1));
  engine->run_loop_pass();
  // The old folder still holds its 201 archives, while the old text file in the journal's new
  // folder is gone: the pruning followed the journal.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 201);
  EXPECT_FALSE(fs::exists(switched / "ai1" / "old.txt"));
}

TEST_F(EngineLoopTest, KnowledgeIsDistilledInTheSessionByOneWorkerEveryFiveMinutes) {
  testing::TraderAiFixture ai(root / "data");
  ai.save_settings(testing::TraderAiMode::kRegular);
  auto knowledge = std::make_shared<KnowledgeBase>(root);
  testing::write_file(knowledge->user_dir() / "notes.md", "Gold reacts to the London fix.");
  auto engine = make(std::make_shared<AiClient>(ai.client()), knowledge);
  // Waits up to 2000 * 5 ms, about ten seconds of real time, for the worker thread. ASSERT inside
  // a lambda leaves only the lambda, so after a timeout the test is marked as failed but goes on.
  auto wait_idle = [&] {
    for (int i = 0; i < 2000 && engine->distiller_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(engine->distiller_running());
  };

  close_session();
  engine->run_loop_pass();
  wait_idle();
  // In this test the kOther prompts count the distilling requests; outside the session there must
  // be none, although a new note is waiting.
  EXPECT_EQ(ai.count(testing::TraderPrompt::kOther), 0u);

  config->set(keys::time_constraints_enabled, false);
  // The request goes out without a clock jump, so the pass in the closed session did not start the
  // five minute interval.
  engine->run_loop_pass();
  wait_idle();
  EXPECT_EQ(ai.count(testing::TraderPrompt::kOther), 1u);

  testing::write_file(knowledge->user_dir() / "more.md", "Second note.");
  passes(*engine, 3);  // within five minutes of the last scan
  wait_idle();
  EXPECT_EQ(ai.count(testing::TraderPrompt::kOther), 1u);
  // The five minutes are over, so the scan runs again and finds the second note.
  mt5.clock.advance(std::chrono::minutes(5));
  engine->run_loop_pass();
  wait_idle();  // a stop would cut the worker's request short
  engine->stop();
  EXPECT_EQ(ai.count(testing::TraderPrompt::kOther), 2u);
  logger->flush();
  // Only more.md is named, so notes.md was not distilled a second time. The logger is flushed
  // first so that buffered lines reach the captured text.
  EXPECT_NE(log_text.text().find("Distilled new user knowledge: [\"more.md\"]"), std::string::npos) << log_text.text();
}

}  // namespace
}  // namespace brightloom::pure_ai
