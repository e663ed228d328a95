/*
 * Drives the two-step engine end to end against a fake bridge service, a fake clock and scripted
 * decision answers, and checks modes, messages, pauses, commands sent and history rows. Most of
 * the earlier tests build an engine without a worker and step it with run_once(), whose return
 * value is the pause in seconds, so time moves when a test advances it. The worker and stop tests
 * run the real thread instead, and there real-time deadlines bound the waiting while the engine
 * itself lives on the fake clock. Hooks replace single steps of a pass to count or order them, and
 * a scripted terminal answers commands by changing the account the next read sees. A refused or
 * dropped action is proved by the command count as well as by its message.
 */
#include "brightloom/two_step/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/two_step/engine_protection.h"
#include "brightloom/two_step/prompts.h"
#include "support/bar_fixtures_two_step.h"
#include "support/captured_log.h"
#include "support/trade_plans.h"
#include "support/two_step_engine_fixture.h"

namespace brightloom::two_step {
namespace {

namespace fs = std::filesystem;

using testing::AccountBuilder;
using testing::AckScript;
using testing::ClosedTrade;
using testing::FakeBridgeService;
using testing::two_step_flat;
using testing::two_step_position;
using testing::TwoStepEngineFixture;

std::string error_of(const std::function<void()>& action) { return testing::error_text<std::exception>(action); }
std::string enable_error(TwoStepEngine& engine) { return error_of([&] { engine.enable(); }); }
std::string close_error(TwoStepEngine& engine) { return error_of([&] { engine.safe_close(); }); }

// The tests compare these texts exactly, so a wording change in the engine has to be repeated
// here. Which of the two capability texts appears depends on the bridge's protocol number: 3 and 4
// give the first, 2 gives the second.
constexpr std::string_view kCapability3 =
    "MT5桥接尚未提供完整2step订单归属；请检查运行的MT5是否对应设置中的数据目录，等待同步；若持续缺失，空仓后重新启动BrightloomBridge";
constexpr std::string_view kCapability2 =
    "运行中的MT5桥接不支持2step订单归属；请复制安装包中的桥接文件，并在空仓后停止并重新启动BrightloomBridge（仅刷新导航器不会生效）";
constexpr std::string_view kForeign = "账户存在其他模式、手工或未知仓位/挂单；2step要求账户隔离后启动";

// The cases follow the checks enable() makes: configured terminal, live bridge, order-ownership
// capability, then account isolation. Each block builds a fresh fixture, so no state from one
// refusal reaches the next, and each spoils one condition so that the message identifies the check
// that refused.
TEST(TwoStepEngineEnable, RefusesInOrderAndLeavesTheEngineOff) {
  {
    TwoStepEngineFixture f;
    // The path lies inside the fixture's temporary directory but is not created, so the setting is
    // filled in and still names no program. It is set before make() so the engine starts with it.
    f.config.set(keys::mt5_executable, Json((f.temp.path() / "missing.exe").string()));
    TwoStepEngine& engine = f.make();
    EXPECT_EQ(enable_error(engine), "2step需要先配置MT5程序和数据目录");
    EXPECT_FALSE(engine.status().enabled);
    EXPECT_EQ(engine.status().mode, "IDLE");
  }
  {
    TwoStepEngineFixture f;
    TwoStepEngine& engine = f.make();
    // The automatic heartbeat is switched off first; otherwise a fresh status could replace the
    // stale one before enable() reads it.
    f.mt5.service->set_auto_heartbeat(false);
    f.mt5.service->publish_status(60.0);  // heartbeat a minute old
    EXPECT_EQ(enable_error(engine), "MT5桥接尚未就绪");
  }
  struct Capability {
    int protocol;
    std::string_view message;
  };
  for (const Capability& c : {Capability{3, kCapability3}, Capability{4, kCapability3}, Capability{2, kCapability2}}) {
    TwoStepEngineFixture f(AccountBuilder().protocol_version(c.protocol));
    TwoStepEngine& engine = f.make();
    // The protocol number is streamed into the failure text because the three cases share one
    // assertion.
    EXPECT_EQ(enable_error(engine), c.message) << c.protocol;
    EXPECT_FALSE(engine.status().enabled);
  }
  {
    // A manual position: the account counts one, the two-step block none.
    TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_flat()));
    TwoStepEngine& engine = f.make();
    EXPECT_EQ(enable_error(engine), kForeign);
    EXPECT_FALSE(engine.status().enabled);
    ASSERT_TRUE(engine.scope().has_value());  // the binding step ran before the refusal
    EXPECT_EQ(engine.scope()->account(), "mt5_demo-server_51001");
  }
}

// The bridge reports protocol 2 here and enable() still succeeds once the two-step block is
// present. The block is therefore what admits the engine, and the number only selects the message
// when the block is absent.
TEST(TwoStepEngineEnable, CapabilityMessageHoldsTheLoopInBridgeWait) {
  TwoStepEngineFixture f(AccountBuilder().protocol_version(2));
  TwoStepEngine& engine = f.make();
  f.set_two_step(two_step_flat());
  engine.enable();
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_EQ(engine.status().message, "2step已开启，Qorv正在检查行情");
  AccountBuilder without = f.mt5.service->account();
  // Removing the key, rather than publishing an empty block, reproduces a bridge that stops
  // reporting ownership after the engine was enabled. The engine stays on and waits one second per
  // pass in BRIDGE_WAIT.
  without.erase("two_step");
  f.set_account(without);
  EXPECT_EQ(engine.run_once(), 1.0);
  EXPECT_EQ(engine.status().mode, "BRIDGE_WAIT");
  EXPECT_EQ(engine.status().message, kCapability2);
}

// An intent is armed before the switches are tried, so there is something for disable() to drop.
// Analysis-only must leave the mode at ANALYZING and merely turn automatic execution off; clearing
// it turns execution back on. The zero command count at the end shows that neither disable() nor
// stop() tries to flatten the account.
TEST(TwoStepEngineControls, DisableAndStopCloseNothingAndAnalysisOnlyOnlySetsTheFlag) {
  TwoStepEngineFixture f;
  TwoStepEngine& engine = f.make();
  engine.enable();
  engine.set_entry_intent(Json{{"choice", "LONG"}, {"trigger", 2350.5}, {"expires_at", f.now() + 20}});
  engine.set_analysis_only(true);
  EXPECT_TRUE(f.config.get(keys::analysis_only));
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_FALSE(engine._automatic_execution_enabled());
  engine.set_analysis_only(false);
  EXPECT_TRUE(engine._automatic_execution_enabled());
  engine.disable();
  EXPECT_FALSE(engine.status().enabled);
  EXPECT_EQ(engine.status().mode, "IDLE");
  EXPECT_EQ(engine.status().message, "2step已停止；现有仓位继续由券商SL/TP保护，不自动平仓");
  EXPECT_FALSE(engine.entry_intent().has_value());
  engine.stop();
  EXPECT_FALSE(engine._automatic_execution_enabled());
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

// The same object is used through two types: two_step for what belongs to this engine, and the
// TradingEngine reference for the surface shared with other engines. The shared calls must work
// without knowing the concrete type.
TEST(TwoStepEngineControls, CommonEngineSurfaceHandsOutCopies) {
  TwoStepEngineFixture f;
  TwoStepEngine& two_step = f.make();
  TradingEngine& engine = two_step;
  engine.enable();
  // The intent carries a fourth key, invalid, which must not show up in the state handed out
  // further down: the comparison there expects exactly choice, trigger and expires_at.
  two_step.set_entry_intent(Json{{"choice", "LONG"}, {"trigger", 2350.5}, {"expires_at", 1700000020.0}, {"invalid", 1.0}});
  // The refresh reads the account and binds the scope, which the last_account and scope attributes
  // checked below depend on.
  two_step.refresh();
  const EngineState state = engine.engine_state();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.record["message"], "2step已开启，Qorv正在检查行情");
  EXPECT_EQ(state.attributes["entry_intent"], (Json{{"choice", "LONG"}, {"trigger", 2350.5}, {"expires_at", 1700000020.0}}));
  EXPECT_EQ(state.attributes["last_account"]["login"], "51001");
  EXPECT_EQ(state.attributes["scope"]["data_root"], two_step.data_root().string());
  EXPECT_EQ(engine.display_status(std::nullopt), (Json{{"mode", "ANALYZING"}, {"message", "2step已开启，Qorv正在检查行情"}}));
  // The bridge is reached through a capability lookup on the common interface. Equal terminal ids
  // show that the engine hands out the fixture's bridge and not another one.
  EXPECT_EQ(capability<Mt5Attached>(engine)->mt5_bridge().terminal_id(), f.mt5.bridge->terminal_id());
  EXPECT_THROW(engine.open_venue(), RuntimeError);
  engine.switch_off();
  EXPECT_FALSE(engine.is_enabled());
  EXPECT_EQ(engine.engine_state().mode, "ANALYZING");  // the flag alone
  // safe_exit() sends the close command even though the account is flat and the engine has been
  // switched off. Success comes from the confirmation, not from skipping the command.
  EXPECT_EQ(engine.safe_exit({})["success"], true);  // a flat account: the close is confirmed at once
  EXPECT_EQ(f.mt5.service->last_command().value()["command"], "two_step_close");
}

// Calls the weekend rule directly with explicit moments, so no engine or clock takes part. The
// symbol and the filter setting are written before each check because the rule reads both from the
// configuration.
TEST(TwoStepEngineWeekend, GoldIgnoresTheFilterCryptoNeverClosesTheEdgesAreExact) {
  Config config = Config::defaults("/tmp/unused-two-step-root");
  struct Case {
    std::string symbol;
    bool filter;
    Moment at;
    bool closed;
  };
  const Moment saturday_0530 = from_beijing(2026, 1, 3, 5, 30);
  const Moment saturday_0459 = from_beijing(2026, 1, 3, 4, 59);
  // The rows pin three behaviours. XAUUSDc closes at Saturday 05:30 Beijing time even with the
  // filter off, EURUSD closes then only with the filter on, and BTCUSD stays open in both of its
  // rows. For XAUUSDc, Saturday 04:59 is still open, Monday 05:59 is still closed and Monday 06:00
  // is open, so shifting the reopening by a minute fails a row.
  const Case cases[] = {
      {"XAUUSDc", false, saturday_0530, true},
      {"XAUUSDc", true, saturday_0459, false},
      {"EURUSD", true, saturday_0530, true},
      {"EURUSD", false, saturday_0530, false},
      {"BTCUSD", true, saturday_0530, false},
      {"BTCUSD", true, from_beijing(2026, 1, 4, 12, 0), false},
      {"XAUUSDc", true, from_beijing(2026, 1, 4, 12, 0), true},
      {"XAUUSDc", true, from_beijing(2026, 1, 5, 5, 59), true},
      {"XAUUSDc", true, from_beijing(2026, 1, 5, 6, 0), false},
  };
  for (const Case& c : cases) {
    config.set(keys::trading_symbol, Json(c.symbol));
    config.set(keys::weekend_filter_enabled, Json(c.filter));
    // Symbol and local time are added to the failure text, since a bare true/false mismatch would
    // not say which row broke.
    EXPECT_EQ(_weekend_closed(config, c.at), c.closed) << c.symbol << " " << beijing_iso_text(c.at);
  }
}

TEST(TwoStepEngineLoop, WeekendPausesTwoSecondsWithoutDispatching) {
  TwoStepEngineFixture f;
  int decisions = 0;
  TwoStepEngineOptions options;
  options.hooks.open_decision = [&](TwoStepEngine&, const AccountState&) { ++decisions; };
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  // The clock moves to Saturday after enable(), so the engine is already running when the market
  // closes. The status is published again after the jump so that the pass meets a heartbeat from
  // the new time and stops at the weekend check, not at a stale bridge.
  f.mt5.clock.set_wall(from_beijing(2026, 1, 3, 5, 30));
  f.mt5.service->publish_status();
  EXPECT_EQ(engine.run_once(), 2.0);
  EXPECT_EQ(engine.status().mode, "MARKET_CLOSED");
  EXPECT_EQ(decisions, 0);
}

// An order in the two-step block without a position is something the engine cannot match to its
// own work. It must stop opening trades and forget the armed trigger, since firing it could add a
// second exposure beside the unknown order.
TEST(TwoStepEngineLoop, TwoStepOrderWithoutPositionHoldsOwnershipReviewAndDropsTheTrigger) {
  TwoStepEngineFixture f;
  int decisions = 0;
  int intent_checks = 0;
  TwoStepEngineOptions options;
  options.hooks.open_decision = [&](TwoStepEngine&, const AccountState&) { ++decisions; };
  options.hooks.check_entry_intent = [&](TwoStepEngine&, const AccountState&) { ++intent_checks; };
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  engine.set_entry_intent(Json{{"choice", "SHORT"}, {"trigger", 2350.0}, {"expires_at", f.now() + 20}});
  f.set_two_step(Json{{"positions", 0}, {"orders", 1}});
  EXPECT_EQ(engine.run_once(), 2.0);
  EXPECT_EQ(engine.status().mode, "OWNERSHIP_REVIEW");
  EXPECT_EQ(engine.status().message, "发现2step未识别挂单，停止新开仓并等待状态同步");
  EXPECT_FALSE(engine.entry_intent().has_value());
  // The second pass runs with the order still present, to show that the hold lasts and that
  // neither the decision nor the trigger check slips in once the intent is gone.
  engine.run_once();
  EXPECT_EQ(decisions, 0);
  EXPECT_EQ(intent_checks, 0);
  // Once the order has vanished a single pass reaches the decision, so the hold leaves no extra
  // delay behind it.
  f.set_two_step(two_step_flat());
  engine.run_once();
  EXPECT_EQ(decisions, 1);
}

// Each hook appends a word to one list, which makes the order of steps within and across passes
// visible. With a position held, a pass asks for the plan until it is on file, then either reviews
// or monitors. When flat, it either checks the entry block or asks for a decision.
TEST(TwoStepEngineLoop, PassDispatchesHeldPositionsAndFlatStates) {
  TwoStepEngineFixture f;
  std::vector<std::string> calls;
  bool plan_ready = false;
  TwoStepEngineOptions options;
  options.hooks.remember_position_plan = [&](TwoStepEngine&, const Json&) {
    calls.push_back("plan");
    // Returning false means the plan is not stored yet, so the engine must not remember the
    // position identifier and has to ask again. The flag turns true between the first and second
    // pass.
    return plan_ready;
  };
  options.hooks.review_position = [&](TwoStepEngine& e, const AccountState&, const Json&) {
    calls.push_back("review");
    // The review moves the next analysis 30 seconds ahead. The clock is not advanced here, so the
    // second and third pass find no review due and go to the monitor.
    e.set_next_analysis_in(30);
  };
  options.hooks.monitor_position = [&](TwoStepEngine&, const AccountState&, const Json&) {
    calls.push_back("monitor");
    return false;
  };
  options.hooks.check_entry_block = [&](TwoStepEngine&) { calls.push_back("block"); };
  options.hooks.open_decision = [&](TwoStepEngine&, const AccountState&) { calls.push_back("decision"); };
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  f.set_two_step(two_step_position("LONG", 0.01, 2350.0, 2351.0, 2345.0, 2360.0, 9101));
  // An entry block is set while a position is held, to check that the held branch discards it: a
  // pause on new entries left from earlier must not outlive the position.
  engine.set_entry_block(Json{{"expires_at", f.now() + 20}});
  engine.run_once();  // plan not yet on file: asked again next pass
  plan_ready = true;
  engine.run_once();
  engine.run_once();  // identifier remembered: no further plan request
  // Pass one gives plan and review, pass two plan and monitor, pass three monitor alone. A third
  // "plan" would mean that the identifier was not remembered.
  EXPECT_EQ(calls, (std::vector<std::string>{"plan", "review", "plan", "monitor", "monitor"}));
  EXPECT_EQ(engine.status().mode, "POSITION_HELD");
  EXPECT_FALSE(engine.entry_block().has_value());

  calls.clear();
  f.set_two_step(two_step_flat());
  engine.set_entry_block(Json{{"expires_at", f.now() + 20}});
  engine.run_once();
  engine.set_entry_block(std::nullopt);
  // The 30 seconds set by the review are still running on the unmoved clock. Resetting the time to
  // zero makes the analysis due, so removing the entry block is enough for the decision to follow.
  engine.set_next_analysis_at(0);
  engine.run_once();
  EXPECT_EQ(calls, (std::vector<std::string>{"block", "decision"}));
}

// The failing pass still returns one second, so the loop keeps its normal rhythm. The 15 second
// delay sits in next_analysis_at instead, which lets the passes in between do their other work
// without asking for a decision.
TEST(TwoStepEngineLoop, AnExceptionInAPassShowsErrorAndRetriesFifteenSecondsLater) {
  TwoStepEngineFixture f;
  int decisions = 0;
  TwoStepEngineOptions options;
  options.hooks.open_decision = [&](TwoStepEngine&, const AccountState&) {
    ++decisions;
    throw std::runtime_error("行情读取失败");
  };
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  const double started = f.now();
  EXPECT_EQ(engine.run_once(), 1.0);
  EXPECT_EQ(engine.status().mode, "ERROR");
  EXPECT_EQ(engine.status().message, "2step本轮未执行：行情读取失败");
  EXPECT_NEAR(engine.status().next_analysis_at, started + 15.0, 1e-6);
  // The loop covers seconds 1 to 14, fourteen passes that must not retry. The single advance after
  // it reaches second 15, where the second decision is due.
  for (int second = 1; second < 15; ++second) {
    f.mt5.clock.advance(std::chrono::seconds(1));
    engine.run_once();
  }
  EXPECT_EQ(decisions, 1);
  f.mt5.clock.advance(std::chrono::seconds(1));
  engine.run_once();
  EXPECT_EQ(decisions, 2);
}

// Binding and bookkeeping do not depend on the engine being enabled: a trade closed at the
// terminal while it is off still gets its history row and its entry pause.
TEST(TwoStepEngineLoop, DisabledEngineBindsTheScopeAndRecordsATerminalCloseOnce) {
  TwoStepEngineFixture f;
  TwoStepEngine& engine = f.make();
  // Before the first account read there is no identity to name a directory, so the data root ends
  // in "unbound". After one pass it is built from the symbol and then the account identity, and
  // the log root follows the same two levels.
  const fs::path unbound = engine.data_root();
  EXPECT_EQ(unbound, f.temp.path() / "root" / "data" / "scopes" / "two_step" / "unbound");
  Json block = two_step_flat();
  ClosedTrade trade;
  trade.close_time = 1700000300;
  block["last_closed"] = trade.to_json();
  f.set_two_step(block);
  EXPECT_EQ(engine.run_once(), 1.0);
  EXPECT_EQ(engine.status().mode, "IDLE");
  ASSERT_TRUE(engine.scope().has_value());
  EXPECT_EQ(engine.data_root(), f.temp.path() / "root" / "data" / "scopes" / "two_step" / "xauusd" / "mt5_demo-server_51001");
  EXPECT_EQ(engine.log_root(), f.temp.path() / "root" / "log_2step" / "xauusd" / "mt5_demo-server_51001");
  // The bridge reports the same last close on the second pass as well. The history must stay at
  // one row, so the engine has to recognise a close it has already written.
  engine.run_once();
  const Json history = f.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["event"], "terminal_close");
  EXPECT_EQ(history[0]["trade"]["position_identifier"], 70001);
  EXPECT_TRUE(fs::exists(engine.terminal_ledger_path()));
  EXPECT_TRUE(fs::exists(engine.events_path()));
  const auto pause = engine.entry_block();
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ((*pause)["until_new_bar"], true);
  EXPECT_EQ((*pause)["midpoint"], 2352.0);
  // The pause waits for a new bar but also carries an expiry about 60 seconds ahead, so a missing
  // bar cannot block entries for long. The tolerance allows for small clock movement during the
  // passes.
  EXPECT_NEAR((*pause)["expires_at"].get<double>(), f.now() + 60.0, 2.0);
}

TEST(TwoStepEngineLoop, ARestartRecordsTheBridgesLastCloseOnceMoreAndWaitsForTheNextBar) {
  TwoStepEngineFixture f;
  f.mt5.service->set_market(testing::FakeMarket{});
  Json block = two_step_flat();
  ClosedTrade trade;
  trade.close_time = 1700000300;
  block["last_closed"] = trade.to_json();
  f.set_two_step(block);
  // The first engine exists just long enough to record the close and leave its files behind; the
  // second one then starts on the same directories.
  f.make().run_once();

  int decisions = 0;
  TwoStepEngineOptions options;
  options.hooks.open_decision = [&](TwoStepEngine&, const AccountState&) { ++decisions; };
  TwoStepEngine& engine = f.make(options);  // the restarted program
  ASSERT_TRUE(engine.bridge().read_market("XAUUSDc", 1.0));  // the terminal serves the symbol once asked
  engine.enable();
  engine.run_once();
  engine.run_once();
  const Json history = f.history();
  // Two rows are expected: one from the first engine and one from the second. The second engine
  // ran two passes, so a third row would mean that it repeats itself within one run.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["event"], "terminal_close");
  EXPECT_EQ(history[1]["trade"], history[0]["trade"]);
  const auto pause = engine.entry_block();
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ((*pause)["until_new_bar"], true);
  // The market was read before enabling, so the pause can note the bar it started in. Without a
  // positive bar time there would be nothing to compare the next bar with.
  EXPECT_GT((*pause)["bar_time"].get<double>(), 0.0);
  EXPECT_EQ(decisions, 0);

  // After 59 seconds the 60 second expiry has not been reached, so the block can disappear only
  // because of the new bar. The market is published again after the advance so that its bars
  // belong to the new time.
  f.mt5.clock.advance(std::chrono::seconds(59));  // a new M1 bar has closed just before the pause expires
  f.mt5.service->set_market(testing::FakeMarket{});
  f.mt5.service->settle();  // a fresh heartbeat
  engine.run_once();
  EXPECT_FALSE(engine.entry_block().has_value());
  engine.run_once();
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(f.history().size(), 2u);

  // A close the bridge reports without an identifier is never recorded.
  block["last_closed"].erase("position_identifier");
  // The close time is newer than the recorded one, so the report cannot be passed over as the old
  // close. What keeps it out of the history is the missing identifier.
  block["last_closed"]["close_time"] = 1700000900;
  f.set_two_step(block);
  engine.run_once();
  EXPECT_EQ(f.history().size(), 2u);
}

// The account login is part of the identity, so changing it must move the engine to another
// directory. A trigger armed for the first account must not fire on the second. The pass before
// the change is the control: with the same identity the intent survives.
TEST(TwoStepEngineLoop, ScopeChangeRepointsEveryFileAndDropsAnArmedTrigger) {
  TwoStepEngineFixture f;
  TwoStepEngineOptions options;
  options.hooks.check_entry_intent = [](TwoStepEngine&, const AccountState&) {};  // keep the bare intent armed
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  const fs::path first = engine.data_root();
  engine.set_entry_intent(Json{{"choice", "LONG"}, {"trigger", 2350.5}, {"expires_at", f.now() + 20}});
  engine.run_once();
  ASSERT_TRUE(engine.entry_intent().has_value());  // same identity: kept
  EXPECT_EQ(engine.entry_intent()->choice, "LONG");

  f.set_account(AccountBuilder().login("77002").two_step(two_step_flat()));
  engine.run_once();
  EXPECT_FALSE(engine.entry_intent().has_value());
  const fs::path second = engine.data_root();
  EXPECT_NE(first, second);
  EXPECT_EQ(second.filename(), "mt5_demo-server_77002");
  // Four files are checked against the new data root, and the event log separately below because
  // it lives under the log root. One path left behind would mix the records of two accounts.
  for (const fs::path& file : {engine.history_path(), engine.terminal_ledger_path(), engine.account_path(),
                               engine.position_plan_path()}) {
    EXPECT_EQ(file.parent_path(), second);
  }
  EXPECT_EQ(engine.events_path().parent_path(), engine.log_root());
  EXPECT_EQ(engine.identity(), "mt5_demo-server_77002|xauusdc");
  EXPECT_EQ(engine.last_account()->login, "77002");
}

// A close counts as done when the bridge is reachable, the acknowledgement succeeds and a later
// read shows no two-step position. The blocks break these conditions one at a time and expect a
// different message for each.
TEST(TwoStepEngineSafeClose, RefusesUnlessTheBridgeConfirmsAFlatAccount) {
  {
    TwoStepEngineFixture f;
    TwoStepEngine& engine = f.make();
    f.mt5.service->set_auto_heartbeat(false);
    f.mt5.service->publish_status(60.0);
    EXPECT_EQ(close_error(engine), "无法确认MT5桥接状态，未发送平仓命令");
    EXPECT_EQ(f.mt5.service->command_count(), 0u);
  }
  struct Refusal {
    AckScript ack;
    std::string message;
  };
  // An empty rejection reason falls back to the word "rejected". The third row has no reason to
  // show, so its message is given up to the colon only.
  const Refusal refusals[] = {
      {AckScript::reject("market closed"), "2step平仓未确认：market closed"},
      {AckScript::reject(""), "2step平仓未确认：rejected"},
      // Truthy but not the boolean true: not a success.
      {AckScript::accept(Json{{"success", "true"}}), "2step平仓未确认："},
  };
  for (const Refusal& r : refusals) {
    TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
    TwoStepEngine& engine = f.make();
    f.mt5.service->script(r.ack);
    // rfind with position 0 returns 0 exactly when the text starts with the expected message,
    // which makes this a prefix test. The streamed close_error(engine) runs only if the assertion
    // fails, so a passing row sends one close.
    EXPECT_EQ(close_error(engine).rfind(r.message, 0), 0u) << close_error(engine);
  }
  {
    // Acknowledged, but the terminal still reports the position.
    TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
    TwoStepEngine& engine = f.make();
    EXPECT_EQ(close_error(engine), "桥接已确认命令，但MT5仍报告2step持仓；请检查订单状态");
  }
  {
    // Acknowledged, then the terminal goes silent: an offline read confirms nothing.
    TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
    f.mt5.service->on_command("two_step_close", [](FakeBridgeService& service, const Json&, const Json&) {
      service.set_auto_heartbeat(false);
      service.publish_status(60.0);
    });
    TwoStepEngine& engine = f.make();
    EXPECT_EQ(close_error(engine), "2step平仓未确认：平仓后无法读取MT5状态，请检查订单状态");
    // An unconfirmed close must leave no history row, or the record would claim a result nobody
    // saw.
    EXPECT_FALSE(fs::exists(engine.history_path()));
  }
}

// The command handler flattens the account as part of handling the close, so the engine's
// verifying read finds no position. The history row must hold the block as it was before the
// command, which means the engine has to keep it before sending.
TEST(TwoStepEngineSafeClose, ConfirmedCloseIsRecordedWithTheBlockBeforeAndTheAck) {
  const Json held = two_step_position("SHORT", 0.02, 2350, 2349, 2355, 2340, 9101);
  TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(held));
  f.mt5.service->on_command("two_step_close", [](FakeBridgeService& service, const Json&, const Json&) {
    // The handler edits a copy of the current account and puts it back, so fields it does not
    // touch, such as login and protocol, stay as the fixture made them.
    AccountBuilder account = service.account();
    account.positions(0).two_step(two_step_flat());
    service.set_account(account);
  });
  TwoStepEngine& engine = f.make();
  const BridgeAck ack = engine.safe_close();
  EXPECT_TRUE(ack.success());
  const Json command = *f.mt5.service->last_command();
  EXPECT_EQ(command["command"], "two_step_close");
  const Json history = f.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["event"], "manual_close_acknowledged");
  EXPECT_EQ(history[0]["before"], held);
  EXPECT_EQ(history[0]["ack"]["success"], true);
  EXPECT_EQ(f.mt5.service->command_count(), 1u);
}

// Dry run does not stop the engine from being enabled; it blocks what would reach the terminal.
// Automatic execution reports off, and a manual close is refused with a message of its own before
// a command is written.
TEST(TwoStepEngineSafeClose, DryRunSendsNothingAndBlocksAutomaticExecution) {
  TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
  f.config.set(keys::dry_run, Json(true));
  TwoStepEngine& engine = f.make();
  engine.enable();
  EXPECT_FALSE(engine._automatic_execution_enabled());
  EXPECT_EQ(close_error(engine), "2step处于演练模式（dry_run），未发送平仓命令");
  EXPECT_TRUE(f.mt5.service->commands().empty());
}

// ---- The real worker --------------------------------------------------------------------------

// A rejected lower M1 edge high in a wide M5 box: a HALF_UPPER shape where only SHORT prices a
// stop and a target, and a SHORT waits for a local rejection trigger one distance above the quote.
testing::TwoStepMarketFixture half_upper_market(double bid) {
  testing::TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
  fixture.m5 = testing::alternating_rows(14, 2001.0, 3.0, 0.5);
  fixture.bid = bid;
  // The spread is fixed at 0.1, so a bid of 1999.15 gives an ask of 1999.25 and a midpoint of
  // 1999.20. The tests name bids and rely on this when they move the midpoint.
  fixture.ask = bid + 0.1;
  return fixture;
}

// The same box after M1 slid down to the quote: no M1 range left to give a rule close.
testing::TwoStepMarketFixture sliding_market(double bid) {
  testing::TwoStepMarketFixture fixture = half_upper_market(bid);
  // Sixteen rows make fifteen steps of -0.15, so the start is placed 15 * 0.15 = 2.25 above the
  // ask. For a bid of 1999.15 the drift runs from 2001.50 down to 1999.25, which is the ask.
  fixture.m1 = testing::drifting_rows(16, bid + 0.1 + 15 * 0.15, -0.15, 0.05);
  return fixture;
}

TEST(TwoStepEngineSafeClose, AConfirmedCloseDisablesTheEngineAndNoEntryFollows) {
  TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
  f.mt5.service->on_command("two_step_close", [](FakeBridgeService& service, const Json&, const Json&) {
    AccountBuilder account = service.account();
    account.positions(0).two_step(two_step_flat());
    service.set_account(account);
  });
  TwoStepEngine& engine = f.make();
  engine.enable();  // an isolated account holding one own position
  EXPECT_TRUE(engine.safe_close().success());
  EXPECT_FALSE(engine.status().enabled);
  EXPECT_EQ(engine.status().mode, "IDLE");
  // Minutes of passes on a flat account with the decision service ready to answer: nothing is
  // asked, nothing is placed.
  f.publish_market(half_upper_market(1999.15));
  f.qorv.answer(testing::FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer("SHORT")}}));
  // Sixty passes with five seconds between them cover five minutes of engine time, well past a
  // one-minute entry pause. The bid alternates between 1999.32 and 1999.2, the two quotes the
  // session test below uses to touch and confirm a trigger, so an engine that was still entering
  // would have every chance to do so.
  for (int pass = 0; pass < 60; ++pass) {
    engine.run_once();
    f.mt5.clock.advance(std::chrono::seconds(5));
    f.publish_market(half_upper_market(pass % 2 == 0 ? 1999.32 : 1999.2));
  }
  EXPECT_EQ(f.qorv.request_count(), 0u);
  std::vector<std::string> commands;
  for (const Json& command : f.mt5.service->commands()) commands.push_back(command.value("command", ""));
  // Comparing the whole command list, and not just its length, shows that the one command is the
  // close itself.
  EXPECT_EQ(commands, std::vector<std::string>{"two_step_close"});
}

std::vector<std::string> event_names(const Json& history) {
  std::vector<std::string> names;
  // A row without an event becomes an empty name instead of throwing, so a malformed history shows
  // up as a readable difference between lists.
  for (const Json& row : history) names.push_back(row.value("event", ""));
  return names;
}

TEST(TwoStepEngineWorker, OneSessionFromTheDecisionToTheEntryPauseAfterTheClose) {
  TwoStepEngineFixture f;
  // This moment is one second past a full minute, since 1700000040 is a multiple of 60, which
  // leaves 59 seconds before the bar changes. A bar change during the session could end the entry
  // pause before it is examined.
  f.mt5.clock.set_wall(from_epoch_seconds(1700000041.0));  // the session stays inside one M1 bar
  f.mt5.service->settle();
  f.publish_market(half_upper_market(1999.15));
  // Checks the fixture before the engine uses it. If this market stopped allowing a priced SHORT,
  // the test would fail here at once and not as a 60 second timeout.
  ASSERT_TRUE(detail::_entry_structure(testing::two_step_snapshot(half_upper_market(1999.2)), "SHORT").usable());
  f.qorv.answer(testing::FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer("SHORT")}}));
  f.qorv.enqueue(testing::FakeDecisionService::answers(Json{{"position_action", testing::qorv_choice_answer("HOLD")}}));

  // The terminal, on its own thread: a SHORT opens at the order's prices and the market slides 60 %
  // of the way to its target; a stop change is applied; 6 s later the quote is 96 % there; a close
  // flattens the account and reports the trade.
  std::mutex terminal_mutex;
  Json held;
  f.mt5.service->on_command("two_step_place", [&](FakeBridgeService& service, const Json& command, const Json&) {
    std::lock_guard guard(terminal_mutex);
    const double entry = command["price"].get<double>();
    const double target = command["take_profit"].get<double>();
    held = two_step_position("SHORT", command["volume"].get<double>(), entry, entry, command["stop_loss"].get<double>(),
                             target, 9101, static_cast<std::int64_t>(service.now()));
    service.set_account(AccountBuilder().positions(1).two_step(held));
    // The trailing -0.1 cancels the spread, so it is the ask, the price at which a SHORT is
    // closed, that lies 60 % of the way to the target. With entry 1999 and target 1996 the bid is
    // 1997.1 and the ask 1997.2, which is 1.8 of 3.0.
    f.publish_market(sliding_market(entry - 0.6 * (entry - target) - 0.1));
    // entry and target are captured by value because this callback runs six seconds later, when
    // the handler's locals are gone. The move to 96 % passes the 95 % mark that the protective
    // close reports as its reason; in the example above the ask becomes 1996.12.
    service.at(service.now() + 6.0, [&f, entry, target](FakeBridgeService&) {
      f.publish_market(sliding_market(entry - 0.96 * (entry - target) - 0.1));
    });
  });
  f.mt5.service->on_command("two_step_sync_sl", [&](FakeBridgeService& service, const Json& command, const Json&) {
    std::lock_guard guard(terminal_mutex);
    // Storing the new stop and publishing the account again lets the engine read back the value it
    // asked for. The confirmed flag in the protective_sl_update row depends on that.
    held["stop_loss"] = command["stop_loss"];
    service.set_account(AccountBuilder().positions(1).two_step(held));
  });
  f.mt5.service->on_command("two_step_close", [&](FakeBridgeService& service, const Json&, const Json&) {
    std::lock_guard guard(terminal_mutex);
    ClosedTrade trade;
    // The identifier must match the one the position was opened with, so that the terminal close
    // belongs to the same trade in the history.
    trade.position_identifier = 9101;
    trade.side = "SHORT";
    trade.entry_price = held["entry_price"].get<double>();
    trade.exit_price = trade.entry_price - 4.0;
    trade.realized_pnl = 4.0;
    trade.close_time = static_cast<std::int64_t>(service.now());
    Json flat = two_step_flat();
    // The flat block and the closed trade are published together. The engine can confirm its close
    // from the first and then record terminal_close and start the entry pause from the second.
    flat["last_closed"] = trade.to_json();
    service.set_account(AccountBuilder().two_step(flat));
  });

  // The second argument starts the real worker, so there are no run_once() calls here. From now on
  // the test only schedules market changes and watches the state.
  TwoStepEngine& engine = f.make({}, true);
  engine.enable();
  const double enabled_at = f.now();
  // The quote touches the trigger a distance above the midpoint, then falls back.
  f.mt5.service->at(enabled_at + 3.0, [&f](FakeBridgeService&) { f.publish_market(half_upper_market(1999.32)); });
  // The midpoint goes from 1999.20 up to 1999.37 and back to 1999.25. The rise touches the trigger
  // and the fall supplies the price confirmation that fires the entry, so both moves are needed
  // and in this order.
  f.mt5.service->at(enabled_at + 5.0, [&f](FakeBridgeService&) { f.publish_market(half_upper_market(1999.2)); });

  // The deadline uses the real clock, because the engine's clock is moved by the worker's own
  // pauses and says nothing about how long the test has been running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto paused = [&] {
    // The block is copied once and then tested, so the worker cannot clear it between the null
    // check and the key lookup.
    const auto block = engine.entry_block();
    return block && (*block)["until_new_bar"] == true;
  };
  while (!paused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pause is taken before stop(), so the checks see it as the session left it. Stopping before
  // the history is read keeps the worker from appending while the file is parsed.
  const std::optional<Json> pause = engine.entry_block();
  engine.stop();

  const Json history = f.history();
  // The list is one trade told in order: decision, trigger armed and fired, entry acknowledged,
  // position seen, stop tightened at 60 %, review answered HOLD, close near the target, and the
  // terminal's own report. Three of these steps match the three commands checked below.
  EXPECT_EQ(event_names(history),
            (std::vector<std::string>{"entry_decision", "entry_trigger_armed", "entry_trigger_fired", "entry_ack",
                                      "position_open_snapshot", "protective_sl_update", "position_decision",
                                      "protective_close", "terminal_close"}));
  std::vector<std::string> commands;
  for (const Json& command : f.mt5.service->commands()) commands.push_back(command.value("command", ""));
  EXPECT_EQ(commands, (std::vector<std::string>{"two_step_place", "two_step_sync_sl", "two_step_close"}));
  EXPECT_EQ(f.qorv.request_count(), 2u);
  // A fatal assertion, because the lines below index up to row 8 and a shorter history must end
  // the test before that.
  ASSERT_EQ(history.size(), 9u);
  EXPECT_EQ(history[0]["choice"], "SHORT");
  EXPECT_EQ(history[1]["kind"], "LOCAL_REJECTION");
  EXPECT_EQ(history[2]["confirmation"], "price_confirmation");
  EXPECT_EQ(history[3]["ack"]["success"], true);
  EXPECT_EQ(history[5]["confirmed"], true);
  EXPECT_EQ(history[6]["choice"], "HOLD");
  EXPECT_EQ(history[7]["reason"], "ninety_five_percent_reward_reached");
  EXPECT_EQ(history[7]["verified_remaining"], 0);
  EXPECT_EQ(history[8]["trade"]["position_identifier"], 9101);
  // New entries wait for the next M1 bar after the close, at most a minute.
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ((*pause)["until_new_bar"], true);
  EXPECT_GT((*pause)["bar_time"].get<double>(), 0.0);
}

// Three threads meet here: the worker reviewing the position, a reader copying state without
// pause, and the test thread closing, refreshing, disabling and stopping. The outcome of the close
// is left open; what counts is that the calls finish and the engine ends up disabled.
TEST(TwoStepEngineWorker, ProviderThreadSafeCloseDisableAndReadersShareTheEngineSafely) {
  TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
  f.mt5.service->set_market(testing::FakeMarket{});
  f.qorv.answer(testing::FakeDecisionService::answers(Json{{"position_action", testing::qorv_choice_answer("HOLD")}}));
  std::atomic<int> reviews{0};
  TwoStepEngineOptions options;
  options.hooks.remember_position_plan = [](TwoStepEngine&, const Json&) { return true; };
  options.hooks.review_position = [&](TwoStepEngine& e, const AccountState& account, const Json& owned) {
    auto [market, delta] = e._market_context();
    const Json context = e._common_context(account, owned, market, delta);
    auto [choice, response] = e._call("position", context,
                                      _qorv_choice_question(POSITION_ACTION_INSTRUCTIONS, Json::array({"HOLD", "CLOSE"})));
    e.set_last_ai(Json{{"position", response}});
    // Answer and plan are stored before the counter goes up. When the test sees two reviews,
    // last_plan is therefore already set and can be checked without another wait.
    e.set_last_plan(Json{{"action", choice}});
    // One second keeps the reviews coming, so the worker is likely to be busy with a question when
    // the close and stop calls arrive.
    e.set_next_analysis_in(1);
    ++reviews;
  };
  options.hooks.monitor_position = [](TwoStepEngine& e, const AccountState&, const Json&) {
    e.set_mode("POSITION_PROTECTED", "2step已收紧止损；继续等待Qorv持仓复核");
    return true;
  };
  TwoStepEngine& engine = f.make(options, true);
  engine.enable();

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      const TwoStepState state = engine.status();
      const auto intent = engine.entry_intent();
      const auto scope = engine.scope();
      const auto account = engine.last_account();
      (void)state.to_json();
      (void)intent;
      (void)scope;
      (void)account;
      std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reviews < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This check is not fatal on purpose to the flow below: returning early would destroy a reader
  // thread that was never joined, and that terminates the program.
  EXPECT_GE(reviews.load(), 2);
  // A missing plan becomes an empty Json value, so the comparison fails normally instead of
  // reading an empty optional.
  EXPECT_EQ(engine.status().last_plan.value_or(Json())["action"], "HOLD");
  (void)close_error(engine);  // races the worker; either outcome is fine
  engine.refresh();
  // The close above may have failed and left the engine on, so it is disabled explicitly before
  // the final check.
  engine.disable();
  engine.stop();
  // The flag has to drop before join(), as the reader's loop has no other way to end.
  reading = false;
  reader.join();
  EXPECT_FALSE(engine.status().enabled);
}

// The answer is held behind a gate, so the position question is still pending when stop() is
// called. The stop has to cut the question short and let the hook return with a cancelled result.
TEST(TwoStepEngineWorker, StopDuringAPendingPositionQuestionReturnsPromptly) {
  TwoStepEngineFixture f(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351)));
  f.mt5.service->set_market(testing::FakeMarket{});
  f.answer_behind_gate(Json{{"position_action", testing::qorv_choice_answer("CLOSE")}});
  std::atomic<bool> asked{false};
  std::atomic<bool> cancelled{false};
  TwoStepEngineOptions options;
  // A pause on the real clock, so stop has to cut the wait short.
  options.sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  options.hooks.review_position = [&](TwoStepEngine& e, const AccountState& account, const Json& owned) {
    asked = true;
    const Json context{{"position", owned}, {"account", account.login}};
    auto [choice, response] = e._call("position", context,
                                      _qorv_choice_question(POSITION_ACTION_INSTRUCTIONS, Json::array({"HOLD", "CLOSE"})));
    // Both signs are required: the response is marked cancelled and the choice is empty. A
    // cancelled response that still carried a choice could be taken for a real answer.
    cancelled = loose::truthy(loose::member(response, "cancelled")) && choice.empty();
    // The next review is put an hour away, so the worker does not ask a second question if the
    // first one returns early.
    e.set_next_analysis_in(3600);
  };
  TwoStepEngine& engine = f.make(options, true);
  engine.enable();
  const auto until_asked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waiting for the gate and not for the asked flag matters: asked is set before the call, while
  // an entered gate shows that the request has reached the decision service.
  while (!f.gate.entered() && std::chrono::steady_clock::now() < until_asked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(f.gate.entered());
  const auto before = std::chrono::steady_clock::now();
  engine.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(asked);
  // Read straight after stop() returns, so the hook must have finished by then. Merely signalling
  // the worker and returning would leave this false.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

// ---- Stop ----------------------------------------------------------------------------------------

// An engine like the fixture's with its worker running and its lines in `log`. The worker's pauses
// move the fake clock and yield a little real time.
std::unique_ptr<TwoStepEngine> running_engine(TwoStepEngineFixture& f, const LoggerPtr& log,
                                              TwoStepEngineOptions options = {}) {
  options.start_worker = true;
  options.clock = &f.mt5.clock;
  // The fake service's sleeper is captured by value, and its fake seconds are followed by two real
  // milliseconds. Without that real pause the worker would spin and race the fake clock far ahead
  // of the test thread.
  options.sleeper = [sleeper = f.mt5.service->sleeper()](double seconds) {
    sleeper(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // The calendar and market-data hosts point at the local machine, so the worker contacts no
  // public service and its results do not depend on the network.
  options.calendar_base_url = "http://127.0.0.1:1";
  options.delta_hosts.binance_base_urls = {"http://127.0.0.1:1"};
  options.delta_hosts.hyperliquid_base_url = "http://127.0.0.1:1";
  // The decision client's own waits are made empty, so a second attempt would follow immediately
  // and show up in the request count.
  options.qorv.sleeper = [](double) {};
  // The engine is given a pointer to the fixture's clock along with its bridge, so the fixture has
  // to outlive it. The callers declare the fixture first for that reason.
  return std::make_unique<TwoStepEngine>(f.config, log, *f.mt5.bridge, f.temp.path() / "root", std::move(options));
}

// A flat account and a market on which a SHORT entry can be priced: the next pass asks for a direction.
void ready_for_an_entry_question(TwoStepEngineFixture& f) {
  // The clock is set first, then the heartbeat refreshed and the market published, so both carry
  // the new time. Starting one second into the minute leaves most of the bar for the question.
  f.mt5.clock.set_wall(from_epoch_seconds(1700000041.0));
  f.mt5.service->settle();
  f.publish_market(half_upper_market(1999.15));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  // Measured on the real steady clock, since the engine's clock is simulated and cannot show how
  // long stop() blocked.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stop while the direction question is on its way (a valid answer 30 s later, or none): the
// request is cut, stop() returns within its bound, and nothing is sent, then or later.
TEST(TwoStepEngineStop, AStopDuringTheEntryQuestionEndsTheWorkerAndSendsNothing) {
  // The seconds and hours are converted to milliseconds so that the list has one element type. The
  // trace then prints 30000 or 3600000 to tell the two runs apart.
  for (const auto delay : {std::chrono::milliseconds(std::chrono::seconds(30)), std::chrono::milliseconds(std::chrono::hours(1))}) {
    SCOPED_TRACE(delay.count());
    TwoStepEngineFixture f;
    testing::CapturedLog log(2000);
    ready_for_an_entry_question(f);
    testing::FakeResponse late = testing::FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer("SHORT")}});
    late.delay = delay;
    f.qorv.answer(late);
    auto engine = running_engine(f, log.logger());
    engine->enable();
    const auto until_asked = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The stop is meant to hit a request in flight, so the test waits until the service has
    // counted one. Stopping earlier would test an idle worker instead.
    while (f.qorv.request_count() == 0 && std::chrono::steady_clock::now() < until_asked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(f.qorv.request_count(), 1u) << engine->status().message;

    const auto started = std::chrono::steady_clock::now();
    engine->stop();
    // Four seconds is far below both delays, so a stop that waited for the answer would fail in
    // either run.
    EXPECT_LT(seconds_since(started), 4.0);
    EXPECT_EQ(engine->status().mode, "IDLE");
    engine.reset();  // the worker has ended
    EXPECT_EQ(f.mt5.service->command_count(), 0u);
    EXPECT_EQ(f.qorv.request_count(), 1u);  // no second attempt
    EXPECT_TRUE(log.contains("2step pass ended: the engine was stopped")) << log.text();
  }
}

// An answer that still comes back after the stop (a transport that did not notice it) is dropped
// with a log line; no close starts after the stop either.
TEST(TwoStepEngineStop, AnEntryAnswerArrivingAfterTheStopIsDropped) {
  TwoStepEngineFixture f;
  testing::CapturedLog log(2000);
  ready_for_an_entry_question(f);
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, release = false;
  TwoStepEngineOptions options;
  // This transport ignores the stop on purpose and blocks until the test releases it. It announces
  // itself through asked and then waits; waiting gives up the mutex, which the test needs to read
  // asked and to set release.
  options.qorv.transport = [&](const HttpRequest& request) {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    const std::string body = Json{{"answers", Json{{"direction", testing::qorv_choice_answer("SHORT")}}}}.dump();
    // The body goes out through the request's sink when there is one, and the response object
    // carries just the status.
    if (request.sink) request.sink(body);
    HttpResponse response;
    response.status = 200;
    return response;
  };
  // The transport refers to the mutex, the condition variable and both flags by reference. They
  // are declared before the engine and so are destroyed after it.
  auto engine = running_engine(f, log.logger(), options);
  engine->enable();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
  }
  const auto started = std::chrono::steady_clock::now();
  engine->stop();  // the worker is held inside the request: stop() does not wait for it
  EXPECT_LT(seconds_since(started), 4.0);
  // A manual close is tried while the old request is still held. It must be refused because the
  // engine was stopped, which shows that the refusal does not depend on the worker having
  // finished.
  EXPECT_NE(close_error(*engine).find("2step已停止"), std::string::npos);
  {
    std::lock_guard lock(mutex);
    // The release has to come before reset(): the worker sits in the transport until the flag is
    // true, and destroying the engine waits for the worker to end.
    release = true;
  }
  changed.notify_all();
  engine.reset();
  EXPECT_TRUE(log.contains("2step entry answer dropped: the engine was stopped")) << log.text();
  // Checked after the engine is gone, so the count is final: the SHORT answer arrived complete and
  // valid, yet led to no order.
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

}  // namespace
}  // namespace brightloom::two_step
