/*
 * These tests drive the martingale controller through whole ticks with a controllable clock, a
 * fake venue, scripted AI answers and a throwaway data folder. Most cases follow one path: put a
 * saved record or an account snapshot in place, build a controller, let refresh() bind it to the
 * account and act, then check the returned state, the file on disk and the commands the venue
 * received. State passes between two controllers through files under the root, so a restart is
 * played by destroying one controller and building another over the same folder. The order of
 * calls matters: the first refresh binds the account and may replace the state, so flags are set
 * after it. Cases that need several independent worlds build their own fixture inside a loop.
 */
#include "brightloom/martingale/controller.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/platform/processes.h"
#include "brightloom/runtime/scope.h"
#include "support/controller_fixture.h"
#include "support/fake_bridge_service.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;

// Shared setup for the controller cases. Methods that start with start() or bound() keep their
// controller in the member, where TearDown can wait for its workers. Cases that build further
// controllers on their own have to wait for those themselves.
class ControllerTest : public ::testing::Test {
 protected:
  testing::ControllerFixture fx;
  // Declared after fx, so it is destroyed before it: the controller works on the config, venue,
  // clock and folder that the fixture owns. Swapping the two members would leave it with dangling
  // objects during destruction.
  std::unique_ptr<Controller> controller;

  // The new controller is built before the assignment destroys the previous one, so for a moment
  // both exist over the same folder. Tests that mean a real restart therefore call
  // controller.reset() first.
  Controller& start(const std::string& runtime_mode = "martingale") {
    controller = fx.make(runtime_mode);
    return *controller;
  }
  // Started and bound to the venue's account by a first tick (binding starts a fresh state).
  Controller& bound(const std::string& runtime_mode = "martingale") {
    start(runtime_mode).refresh();
    return *controller;
  }
  // An analysis or closing worker may still be running when the test body ends. Waiting here keeps
  // it from touching the fixture while that is torn down.
  void TearDown() override {
    if (controller) controller->wait_for_workers();
  }
  double now() const { return epoch_seconds(fx.clock.now()); }
  // A data folder whose root run-state file is already the MT5 controller's own.
  void own_root_file() { testing::write_file(shared_runtime_state_marker(fx.root), R"({"owner": "none"})"); }
  // Rebuilds the expected path from the same parts the controller uses: root, mode, symbol and
  // account key. A different login therefore gives a different file, which the binding tests rely
  // on.
  fs::path scope_state_path(const std::string& mode, const std::string& login) const {
    return ScopePaths(fx.root, mode, "XAUUSDc", mt5_account_key(fx.account(login))).data_root() / RUNTIME_STATE_FILE;
  }
  // Sets the bare flag. enable_smart() would also change the mode and message and could start the
  // terminal, which most of these tests don't want.
  void smart_on() {
    controller->update_state([](RuntimeState& s) { s.smart_enabled = true; });
  }
  // An account holding positions with the given floating profit.
  AccountState loaded_account(double floating, std::int64_t positions = 2) const {
    // Fills the account-wide figures and leaves the martingale_ai block as the fixture made it.
    // That suits the "ea" mode, whose lines read the whole account, whereas the AI pending mode
    // reads the per-side profits in martingale_ai.
    AccountState a = fx.account();
    a.floating_profit = floating;
    a.positions = positions;
    a.largest_position_volume = 0.02;
    return a;
  }
};

// ---- Run state file --------------------------------------------------------------------------

TEST_F(ControllerTest, RestoresACommittedCloseAsAnImmediateExit) {
  own_root_file();
  // Infinity is not part of standard JSON, yet an unlimited loss limit is saved this way, so the
  // reader has to accept it. The check with std::isinf below covers that.
  testing::write_file(fx.root / "runtime_state.json",
                      R"({"smart_enabled": true, "mode": "CLOSING", "exit_committed": true, "closing_loss_limit": Infinity})");
  const RuntimeState s = start().state();
  // A close that was under way is not resumed as CLOSING. It comes back as a waiting exit with
  // exit_committed cleared, and the commitment lives on in closing_immediate_exit, so the
  // restarted controller need not wait for a profit line again.
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_EQ(s.closing_level, "RECOVER_COMMITTED_EXIT");
  EXPECT_TRUE(s.closing_immediate_exit);
  EXPECT_FALSE(s.exit_committed);
  EXPECT_TRUE(std::isinf(s.closing_loss_limit));
}

TEST_F(ControllerTest, ADamagedFieldRestoresWhatCameBeforeAndKeepsTheBytesAside) {
  // Fields are restored in a set order and restoring stops at the first bad one. Here
  // smart_enabled and mode come before the broken trading_until and are kept, while
  // next_analysis_at and martingale_plan come after it and stay at their defaults.
  const std::string bytes =
      R"({"smart_enabled": true, "mode": "TRADING", "trading_until": "not a time", "next_analysis_at": 99, "martingale_plan": {"plan_id": "p"}})";
  own_root_file();
  testing::write_file(fx.root / "runtime_state.json", bytes);
  Controller& c = start();
  const RuntimeState s = c.state();
  EXPECT_TRUE(s.smart_enabled);
  EXPECT_EQ(s.mode, "TRADING");
  // The file says 99, but that field lies behind the damaged one, so the state shows the default
  // of 0.
  EXPECT_EQ(s.next_analysis_at, 0.0);
  EXPECT_TRUE(s.martingale_plan.is_null());
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(fx.root))
    if (entry.path().extension() == ".corrupt") aside.push_back(entry.path());
  // An assertion that ends the test, because the next line indexes the first element and would
  // read past an empty vector.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), bytes);
  EXPECT_EQ(fx.sink->count("warning", "trading_until"), 1u);
}

// Checks how the writer of an old shared record is told from its contents. A single clear sign
// decides, while signs that several writers share, or that contradict each other, give kUnknown.
TEST(SharedRunState, TheRecordTellsItsWriterOnlyWhenItCan) {
  // The plain and the exchange plan carry the same risk_limit_source and differ in the symbol
  // alone, which shows that this source needs the symbol beside it. The hybrid source decides by
  // its own text.
  const Json plain_plan = {{"symbol", "XAUUSD"}, {"risk_limit_source", "legacy_high_drawdown_safe_exit"}};
  const Json hybrid_plan = {{"symbol", "XAUUSD"}, {"risk_limit_source", "hybrid_equity_1.5_percent"}};
  const Json exchange_plan = {{"symbol", "XAUUSDT"}, {"risk_limit_source", "legacy_high_drawdown_safe_exit"}};
  // Symbols are compared without regard to case: the plan's XAUUSDT and the key's xauusdt both
  // match the exchange symbol passed in as "xauusdt". The last row joins an exchange plan with a
  // key for the MT5 symbol, and this conflict has to end as kUnknown instead of letting the first
  // match win.
  const std::vector<std::pair<Json, SharedStateOwner>> cases = {
      {Json{{"smart_enabled", true}, {"martingale_plan", plain_plan}}, SharedStateOwner::kMartingale},
      {Json{{"martingale_plan", hybrid_plan}}, SharedStateOwner::kHybrid},
      {Json{{"martingale_plan", {{"symbol", "XAUUSD"}, {"hybrid_lineage", Json::object()}}}}, SharedStateOwner::kHybrid},
      {Json{{"mode", "HYBRID_SYNC_WAIT"}}, SharedStateOwner::kHybrid},
      {Json{{"martingale_plan", exchange_plan}}, SharedStateOwner::kExchange},
      {Json{{"smart_enabled", true}, {"last_filter_ai3_key", "|xauusdt|2026-03-02T08:00:00+08:00"}}, SharedStateOwner::kExchange},
      // The MT5 symbol alone is the hybrid executor's too.
      {Json{{"smart_enabled", true}, {"last_filter_ai3_key", "|XAUUSD|2026-03-02T08:00:00+08:00"}}, SharedStateOwner::kUnknown},
      // Every controller writes this exit reason; nothing else names a writer.
      {Json{{"mode", "WAITING_EXIT"}, {"exit_reason", "用户关闭AI挂单模式智能交易：安全退出AI马丁持仓并撤销AI马丁挂单，MT5保持开启"}},
       SharedStateOwner::kUnknown},
      {Json{{"martingale_plan", {{"symbol", "BTCUSDT"}}}}, SharedStateOwner::kUnknown},
      {Json{{"martingale_plan", exchange_plan}, {"last_filter_ai3_key", "|XAUUSD|t"}}, SharedStateOwner::kUnknown},
  };
  // The record is printed on failure, since the rows have no names and the enum value alone would
  // not tell which one broke.
  for (const auto& [record, owner] : cases)
    EXPECT_EQ(shared_runtime_state_owner(record, "XAUUSD", "xauusdt"), owner) << record.dump();
}

// The root file every controller once shared: sorted once, before any controller acts on it.
TEST_F(ControllerTest, AnExitOfTheOldSharedFileWhoseWriterIsUnknownIsNeverCarriedOut) {
  // No ownership marker is written here, unlike in the restore tests above, so starting the
  // controller sorts the old root file first.
  fx.venue.set_account(fx.account());
  fx.set_active_mode("martingale");
  const std::string original =
      R"({"smart_enabled": true, "mode": "WAITING_EXIT", "closing_immediate_exit": true, "exit_reason": "用户关闭AI挂单模式智能交易：安全退出AI马丁持仓并撤销AI马丁挂单，MT5保持开启", "consecutive_stop_losses": 3})";
  testing::write_file(fx.root / "runtime_state.json", original);
  // A sort killed before its rewrite left its copy aside and the root file as it was.
  const fs::path aside = fx.root / ("runtime_state.json" + std::string(UNKNOWN_OWNER_ORIGINAL_SUFFIX));
  // The name for the kept copy is already taken. The sort must not overwrite it, so its own copy
  // goes to the same name with "-1" added, and both are compared with the original bytes below.
  testing::write_file(aside, original);
  Controller& c = start();
  // The record as its unknown writer left it is kept aside, byte for byte, beside the earlier copy.
  EXPECT_EQ(testing::read_file(aside), original);
  EXPECT_EQ(testing::read_file(fs::path(aside.string() + "-1")), original);
  EXPECT_NE(testing::read_file(fx.root / "runtime_state.json"), original);
  // The sort strips what could act, meaning the smart flag and the exit request, and keeps plain
  // bookkeeping such as the stop-loss count of 3.
  RuntimeState s = c.state();
  EXPECT_FALSE(s.exit_active());
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_EQ(s.consecutive_stop_losses, 3) << "what acts on nothing stays";
  EXPECT_EQ(s.message, "旧版共享运行状态中的智能交易开关或安全退出请求无法确认属于本引擎，未执行；请核对账户持仓后再操作");
  EXPECT_EQ(fx.sink->count("warning", "Shared runtime state of unknown owner"), 1u);
  // The hybrid executor must not pick up the request either. An exit without a known owner is
  // carried out by neither of the two.
  EXPECT_FALSE(fx.make("hybrid")->state().exit_active());
  EXPECT_TRUE(fs::exists(shared_runtime_state_marker(fx.root)));

  // Sorted once: from now on the root file is the MT5 controller's own.
  controller.reset();
  // Nearly the same record as before, but the marker now exists, so the controller takes the root
  // file as its own and the exit is active after the start.
  testing::write_file(fx.root / "runtime_state.json", R"({"smart_enabled": true, "mode": "WAITING_EXIT"})");
  EXPECT_TRUE(start().state().exit_active());
}

TEST_F(ControllerTest, AHybridRecordOfTheOldSharedFileMovesToTheExecutor) {
  fx.set_active_mode("hybrid");
  // The symbol is taken from the config so that the plan matches the configured instrument. What
  // marks the record as the executor's is the hybrid risk source.
  const Json plan = {{"plan_id", "p"}, {"symbol", fx.config.get(keys::trading_symbol)},
                     {"risk_limit_source", "hybrid_equity_1_percent"}, {"sides", Json::object()}};
  testing::write_file(fx.root / "runtime_state.json",
                      Json{{"smart_enabled", true}, {"mode", "AI_PENDING_ACTIVE"}, {"martingale_plan", plan}}.dump());
  // The executor isn't running yet: it is the martingale controller's start that sorts the file,
  // starts empty itself and leaves the record under a name the executor looks for.
  Controller& c = start();
  EXPECT_FALSE(c.state().smart_enabled);
  EXPECT_TRUE(c.state().martingale_plan.is_null());
  EXPECT_FALSE(fs::exists(fx.root / "runtime_state.json"));
  EXPECT_TRUE(fs::exists(fx.root / "runtime_state.json.carried_to_hybrid"));
  // Built after the sort, the executor reads the carried record and gets both the smart flag and
  // the plan.
  auto executor = fx.make("hybrid");
  EXPECT_TRUE(executor->state().smart_enabled);
  EXPECT_EQ(executor->state().martingale_plan["plan_id"], "p");
}

TEST_F(ControllerTest, AFailedSaveReportsFalseWithOneWarningAndNoTemporaryFile) {
  Controller& c = start();
  // A target that cannot be replaced (works whatever the test user's rights).
  fs::create_directories(fx.root / "runtime_state.json" / "busy");
  // No account is bound yet, so the target is the root file. A non-empty directory stands at that
  // path, and a file can't replace it, which makes the save fail on its last step, when a
  // temporary file could be left behind.
  EXPECT_FALSE(c._save_runtime_state());
  EXPECT_EQ(fx.sink->count("warning", "Could not save runtime state"), 1u);
  for (const auto& entry : fs::directory_iterator(fx.root))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  // With the obstacle gone, the same controller saves normally, so one failed save does not block
  // later ones.
  fs::remove_all(fx.root / "runtime_state.json");
  EXPECT_TRUE(c._save_runtime_state());
  EXPECT_EQ(parse_json(testing::read_file(fx.root / "runtime_state.json"))["mode"], "IDLE");
}

TEST_F(ControllerTest, TheTickRewritesTheStateFileOnlyWhenItsRecordChanges) {
  fx.venue.set_account(fx.account());
  Controller& c = bound();
  // Taken after binding, because binding moves the state file from the root to the account's own
  // folder.
  const fs::path path = c.state_path();
  const RuntimeState first = c.refresh();
  const FileStamp written = stat_file(path);
  const RuntimeState second = c.refresh();
  // An equal stamp shows that the second tick did not rewrite the file. Comparing contents would
  // not show this, as a rewrite with the same text would pass.
  EXPECT_EQ(stat_file(path), written);
  EXPECT_EQ(runtime_state_text(second, ""), runtime_state_text(first, ""));
  EXPECT_EQ(second.account, first.account);

  // A new status still reaches the state; a changed record reaches the file.
  fx.venue.set_account(loaded_account(-1.25));
  EXPECT_EQ(c.refresh().account.floating_profit, -1.25);
  // update_state() changes the record in memory, and the tick after it has to bring the change to
  // disk.
  c.update_state([](RuntimeState& s) { s.large_trend_probability = 0.7; });
  c.refresh();
  EXPECT_NE(stat_file(path), written);
  EXPECT_EQ(parse_json(testing::read_file(path))["large_trend_probability"], 0.7);

  // A file removed or replaced behind the controller's back is written again.
  fs::remove(path);
  c.refresh();
  EXPECT_EQ(parse_json(testing::read_file(path))["large_trend_probability"], 0.7);
  // The replacement is valid JSON, yet the running controller does not adopt it. Memory wins over
  // the file, and 0.7 is written back over it.
  testing::write_file(path, R"({"mode": "IDLE"})");
  c.refresh();
  EXPECT_EQ(parse_json(testing::read_file(path))["large_trend_probability"], 0.7);
}

// ---- Scope binding ----------------------------------------------------------------------------

TEST_F(ControllerTest, BindsTheSameAccountOnceAndRemembersIt) {
  fx.venue.set_account(fx.account());
  Controller& c = start();
  c.refresh();
  // The epoch rises when another account is bound and when trading is switched off or locked. If a
  // repeat tick on the same account raised it too, each tick would look like such a break.
  const auto epoch = c.state().analysis_epoch;
  c.refresh();
  EXPECT_EQ(c.state().analysis_epoch, epoch);
  EXPECT_EQ(fx.sink->count("info", "Martingale scope selected"), 1u);
  EXPECT_EQ(c.state_path(), scope_state_path("martingale_ai", "51001"));
  // A restart binds the remembered account before any snapshot.
  controller.reset();
  // An empty snapshot names no login. The right path after the restart can therefore come from the
  // remembered account alone, and start() is called without a refresh to prove it.
  fx.venue.set_account(AccountState());
  EXPECT_EQ(start().state_path(), scope_state_path("martingale_ai", "51001"));
}

TEST_F(ControllerTest, ANewLoginSavesTheOldScopeAndRestoresTheNewOne) {
  // The second account's folder is filled beforehand, so the test can tell a restored state (12.5)
  // from a fresh one and from values carried over from the first account (42).
  write_json_atomic(scope_state_path("martingale_ai", "62002"),
                    Json{{"smart_enabled", true}, {"mode", "OBSERVING"}, {"large_trend_probability", 12.5}});
  fx.venue.set_account(fx.account("51001"));
  Controller& c = start();
  c.refresh();
  // Changed in memory with no tick in between. The value reaches the first account's file if the
  // switch saves the old scope before it loads the new one; the reverse order would lose it or
  // write it into the wrong folder.
  c.update_state([](RuntimeState& s) { s.large_trend_probability = 42.0; });
  const auto old_epoch = c.state().analysis_epoch;
  fx.venue.set_account(fx.account("62002"));
  c.refresh();
  EXPECT_EQ(read_json_object(scope_state_path("martingale_ai", "51001"))["large_trend_probability"], 42.0);
  const RuntimeState s = c.state();
  EXPECT_EQ(s.large_trend_probability, 12.5);
  EXPECT_TRUE(s.smart_enabled);
  EXPECT_EQ(s.account.login, "62002");
  // The switch has to raise the epoch, so work begun for the first account can be told from work
  // for the second.
  EXPECT_GT(s.analysis_epoch, old_epoch);
  EXPECT_EQ(c.state_path(), scope_state_path("martingale_ai", "62002"));
  // Changing only the execution mode keeps the bound folders.
  fx.config.set(keys::martingale_execution_mode, "ea");
  c.refresh();
  // The execution mode is no part of the folder key, so a change of it must not look like a new
  // scope and reload the state.
  EXPECT_EQ(c.state_path(), scope_state_path("martingale_ai", "62002"));
}

TEST_F(ControllerTest, AnotherActiveModeSwitchesTheRestoredSmartFlagOff) {
  // An active-mode file that can't be parsed is treated like one naming another mode: the restored
  // flag goes off. Trading resumes on a clear match, not on doubt.
  for (const std::string mode : {"pure_ai", "unreadable"}) {
    testing::ControllerFixture local;
    if (mode == "unreadable") {
      testing::write_file(local.root / "data" / "active_mode.json", "{not json");
    } else {
      local.set_active_mode(mode);
    }
    const AccountState account = local.account();
    write_json_atomic(ScopePaths(local.root, "martingale_ai", "XAUUSDc", mt5_account_key(account)).data_root() /
                          RUNTIME_STATE_FILE,
                      Json{{"smart_enabled", true}, {"mode", "ANALYZING"}});
    local.venue.set_account(account);
    auto c = local.make();
    c->refresh();
    EXPECT_FALSE(c->state().smart_enabled) << mode;
    // This controller is local, so TearDown does not wait for it. Its workers have to end before
    // the fixture goes away at the end of the loop body.
    c->wait_for_workers();
  }
}

// The MT5 controller obeys a restored smart flag only while the user's martingale venue is MT5:
// choosing MT5 again later must not start trading without the user switching it on.
TEST_F(ControllerTest, ARestoredSmartFlagStaysOffWhileTheChosenVenueIsTheExchange) {
  for (const std::string venue : {"exchange", "mt5"}) {
    SCOPED_TRACE(venue);
    testing::ControllerFixture local;
    // The "mt5" pass is the control: the same saved record keeps its flag there, which shows that
    // the venue, and not some other part of the setup, switches it off.
    local.config.set(keys::martingale_venue, Json(venue));
    const AccountState account = local.account();
    write_json_atomic(ScopePaths(local.root, "martingale_ai", "XAUUSDc", mt5_account_key(account)).data_root() /
                          RUNTIME_STATE_FILE,
                      Json{{"smart_enabled", true}, {"mode", "ANALYZING"}});
    local.venue.set_account(account);
    auto c = local.make();
    c->refresh();
    const RuntimeState s = c->state();
    EXPECT_EQ(s.smart_enabled, venue == "mt5");
    if (venue == "exchange") {
      EXPECT_EQ(s.message, "马丁交易场所当前不是MT5，已保存的智能交易开关未执行；选择该场所后请重新开启智能交易");
      local.config.set(keys::martingale_venue, Json("mt5"));
      c->refresh();
      EXPECT_FALSE(c->state().smart_enabled) << "choosing the venue again does not switch trading on";
      // No AI request was made either, so the flag was off before the tick could start an analysis
      // on it.
      EXPECT_EQ(local.ai_client->call_count(), 0u);
    }
    c->wait_for_workers();
  }
}

TEST_F(ControllerTest, CopiesOlderHistoryOnceIntoTheClaimingGoldScope) {
  // Puts history in the older places directly under the root: two AI log folders, a journal and a
  // topic memory whose name still has the mode1_ prefix.
  testing::write_file(fx.root / "log_mode1" / "ai1" / "a.json", "old-ai1");
  testing::write_file(fx.root / "log_mode1" / "ai2" / "b.json", "old-ai2");
  testing::write_file(fx.root / "analysis_journal_mode1" / "2026-01-06.jsonl", "old-journal");
  testing::write_file(fx.root / "data" / "mode1_ai3_topic_memory.json", "{}");
  const ScopePaths first(fx.root, "martingale_ai", "XAUUSDc", mt5_account_key(fx.account("51001")));
  // A file already present in the scope must survive, so the copy skips names that exist. The old
  // ai2/b.json says "old-ai2" and must not replace "kept".
  testing::write_file(first.log_root() / "ai2" / "b.json", "kept");
  fx.venue.set_account(fx.account("51001"));
  Controller& c = start();
  c.refresh();
  EXPECT_EQ(testing::read_file(first.log_root() / "ai1" / "a.json"), "old-ai1");
  EXPECT_EQ(testing::read_file(first.log_root() / "ai2" / "b.json"), "kept");
  EXPECT_EQ(testing::read_file(first.journal_root() / "2026-01-06.jsonl"), "old-journal");
  // The topic memory loses its mode1_ prefix on the way into the account's folder.
  EXPECT_TRUE(fs::exists(first.data_root() / "ai3_topic_memory.json"));
  fx.venue.set_account(fx.account("62002"));
  c.refresh();
  const ScopePaths second(fx.root, "martingale_ai", "XAUUSDc", mt5_account_key(fx.account("62002")));
  // The first account has claimed the history. A second login must not receive it, or the AI
  // records of one account would appear under another.
  EXPECT_FALSE(fs::exists(second.log_root() / "ai1" / "a.json"));
  EXPECT_FALSE(fs::exists(second.journal_root() / "2026-01-06.jsonl"));
}

// ---- The tick ---------------------------------------------------------------------------------

TEST_F(ControllerTest, ForeignPositionsOnTheExchangeVenueLockTheEngine) {
  fx.config.set(keys::martingale_venue, "exchange");
  AccountState a = fx.account();
  a.martingale_ai["foreign_positions"] = true;
  fx.venue.set_account(a);
  Controller& c = start();
  c.refresh();
  c.update_state([](RuntimeState& s) {
    // Set after binding, because the first refresh replaces the state. The busy flag stands for a
    // running analysis, so the test can see the lock clear it.
    s.smart_enabled = true;
    s.analysis_busy = true;
  });
  const auto epoch = c.state().analysis_epoch;
  const RuntimeState s = c.refresh();
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_EQ(s.mode, "SAFETY_LOCK");
  EXPECT_EQ(s.next_analysis_at, now() + 60.0);
  EXPECT_EQ(s.message, "检测到交易所品种出现超出Quillmarsh策略所有权的仓位，已停止自动操作；请人工核对后清空或重新启动独立账户");
  EXPECT_FALSE(s.analysis_busy);
  // Clearing the busy flag and raising the epoch go together: the flag makes room for a new
  // analysis, and the epoch sets the interrupted one apart from it.
  EXPECT_GT(s.analysis_epoch, epoch);
  // The strange position is reported and left alone. A close sent here could hit something the
  // strategy does not own.
  EXPECT_TRUE(fx.venue.side_closes().empty());
}

TEST_F(ControllerTest, TheDrawdownLineStartsAnAi4GradedExitAndUpgradesOnlyFixedWaits) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  // Exactly on the line: a floating loss of 100 meets the limit of -100, so the comparison
  // includes the limit itself.
  fx.venue.set_account(loaded_account(-100.0));
  // The first tick sees the same loss while smart trading is still off. The exit is expected on
  // the next tick, after the flag is set.
  Controller& c = bound();
  smart_on();
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_TRUE(s.adaptive_closing);
  EXPECT_TRUE(s.high_drawdown_exit_active);
  EXPECT_EQ(s.exit_reason, "浮亏达到高风险观察线 -100 USD");
  EXPECT_EQ(s.recent_exit_event["trigger_floating_profit"], -100.0);

  // A fixed-limit wait is upgraded and its trigger refreshed; an AI4-graded one keeps its reason.
  testing::ControllerFixture other;
  other.config.set(keys::martingale_execution_mode, "ea");
  // A loss of 50 stays above the -100 line, so the manual request gives a plain fixed-limit exit
  // for the drawdown check to upgrade.
  other.venue.set_account(loaded_account(-50.0));
  auto d = other.make();
  d->refresh();
  d->update_state([](RuntimeState& st) { st.smart_enabled = true; });
  d->request_safe_exit("电脑端手动请求");
  EXPECT_EQ(d->state().closing_level, "FIXED_LIMIT");
  // Now at -120, past the line. The running exit switches to AI4 grading, and its reason and
  // trigger profit are replaced by those of the drawdown.
  other.venue.set_account(loaded_account(-120.0));
  s = d->refresh();
  EXPECT_TRUE(s.adaptive_closing);
  EXPECT_EQ(s.exit_reason, "浮亏达到高风险观察线 -100 USD");
  EXPECT_EQ(s.recent_exit_event["trigger_floating_profit"], -120.0);
  d->request_safe_exit("AI4 graded", true);
  // Written directly, because request_safe_exit() leaves the reason of a running exit as it was.
  // The next tick is still past the line but must not put the drawdown reason back.
  d->update_state([](RuntimeState& st) { st.exit_reason = "AI4 graded"; });
  s = d->refresh();
  EXPECT_EQ(s.exit_reason, "AI4 graded");
  d->wait_for_workers();
}

TEST_F(ControllerTest, OutsideTheSessionPositionsStayAndTheSessionStartAnalysesAtOnce) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  // One hour before the session opens at 08:00 Beijing time, on a Wednesday, so the weekend rules
  // play no part.
  fx.set_beijing(2026, 1, 7, 7, 0);
  AccountState a = loaded_account(-3.0);
  a.orders = 3;
  fx.venue.set_account(a);
  Controller& c = bound();
  smart_on();
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, "OUT_OF_SESSION");
  EXPECT_EQ(s.message, "交易时段外：保留现有仓位和挂单，不执行新交易");
  // The next analysis is set to the opening at 08:00 of the same day, not to a regular interval
  // from now.
  EXPECT_EQ(s.next_analysis_at, epoch_seconds(from_beijing(2026, 1, 7, 8)));
  EXPECT_TRUE(fx.venue.side_closes().empty());
  EXPECT_TRUE(fx.venue.close_alls().empty());
  fx.set_beijing(2026, 1, 7, 8, 0);
  // A worker already busy keeps the analysis from starting and rewriting the state under the test.
  c.update_state([](RuntimeState& st) { st.analysis_busy = true; });
  s = c.refresh();
  EXPECT_EQ(s.mode, "ANALYZING");
  // Zero is in the past for any clock used here, so the analysis is due at once.
  EXPECT_EQ(s.next_analysis_at, 0.0);
  EXPECT_EQ(s.message, "北京时间08:00交易时段开始，立即启动两个AI分析");
}

TEST_F(ControllerTest, DisablingAiPendingTradingWhenFlatIdlesAtOnce) {
  fx.venue.set_account(fx.account());
  Controller& c = start();
  c.refresh();
  c.update_state([](RuntimeState& s) {
    s.smart_enabled = true;
    s.analysis_busy = true;
    // The plan, the busy flag and the smart flag are all set, so the flat switch-off has something
    // to clear in each.
    s.martingale_plan = Json{{"plan_id", "p"}};
  });
  const auto epoch = c.state().analysis_epoch;
  c.disable_smart();
  RuntimeState s = c.state();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_EQ(s.message, "马丁AI挂单模式已关闭，当前没有Quillmarsh持仓或挂单");
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_GT(s.analysis_epoch, epoch);

  AccountState holding = fx.account();
  // Raises just the strategy's own long count. That is enough to turn the switch-off into an exit,
  // so the decision rests on the strategy's positions.
  holding.martingale_ai["long_positions"] = 1;
  fx.venue.set_account(holding);
  c.update_state([](RuntimeState& st) { st.smart_enabled = true; });
  // No tick runs between the new snapshot and this call. The result changes all the same, so
  // disable_smart() asks the venue itself and does not rely on the account held in the state.
  c.disable_smart();
  s = c.state();
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_TRUE(s.closing_immediate_exit);
  EXPECT_EQ(s.message, "已停止新挂单，正在安全退出AI马丁持仓和挂单；MT5将保持开启");
}

// Start, never enable, exit (the hybrid engine's stop disables its executor, the window stops the
// controller), start again in martingale mode: no exit is pending and no terminal start is tried.
TEST_F(ControllerTest, AStartAndExitThatNeverTradedLeavesNoExitForTheNextStart) {
  fx.set_active_mode("martingale");
  {
    auto mt5 = fx.make("martingale");
    auto hybrid = fx.make("hybrid");
    // Both are switched off without a flag ever having been on. If this recorded an exit, the next
    // start would find a request with nothing behind it and might open the terminal to carry it
    // out.
    hybrid->disable_smart();
    mt5->disable_smart();
    EXPECT_FALSE(hybrid->state().exit_active());
    EXPECT_FALSE(mt5->state().exit_active());
    hybrid->stop();
    mt5->stop();
  }
  // The block above has ended, so both earlier controllers are destroyed and this one sees nothing
  // but what they left on disk.
  Controller& again = start();
  EXPECT_FALSE(again.state().exit_active());
  EXPECT_FALSE(again.state().smart_enabled);
  again.refresh();
  EXPECT_FALSE(again.state().exit_active());
  EXPECT_TRUE(fx.launches(0).empty());
}

// An exit the hybrid executor records before it binds an account stays its own.
TEST_F(ControllerTest, TheHybridExecutorsUnboundExitNeverReachesTheMartingaleController) {
  fx.set_active_mode("martingale");
  {
    auto hybrid = fx.make("hybrid");
    // With the flag on and no account known, the executor can't tell that it is flat, so the
    // switch-off has to record an exit. This is the counterpart of the test above, where the flag
    // was off.
    hybrid->update_state([](RuntimeState& s) { s.smart_enabled = true; });
    hybrid->disable_smart();
    ASSERT_TRUE(hybrid->state().exit_active());
    // The unbound executor has a file of its own. Written to the root file, the request would be
    // read by the martingale controller as its own.
    EXPECT_TRUE(fs::exists(fx.root / HYBRID_UNBOUND_STATE_FILE));
  }
  Controller& again = start();
  EXPECT_FALSE(again.state().exit_active());
  again.refresh();
  EXPECT_TRUE(fx.launches(0).empty());
  EXPECT_TRUE(fx.make("hybrid")->state().exit_active()) << "the executor keeps its own request";
}

TEST_F(ControllerTest, TheCommonEngineInterfaceReachesTheControllerOperations) {
  fx.venue.set_account(fx.account());
  TradingEngine& engine = bound();
  EXPECT_FALSE(engine.is_enabled());
  EXPECT_EQ(&engine.settings(), &fx.config);
  // Optional abilities are asked for by type, and a null result means that the engine doesn't
  // offer them. This controller offers the AI4 switch and the memory reset, but not Mt5Attached.
  EXPECT_NE(capability<Ai4Switch>(engine), nullptr);
  EXPECT_NE(capability<MemoryReset>(engine), nullptr);
  EXPECT_EQ(capability<Mt5Attached>(engine), nullptr);

  // Analysis-only is set before enabling because enable() then does not start a terminal.
  engine.set_analysis_only(true);
  engine.enable();
  EngineState s = engine.engine_state();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.record["mode"], s.mode);
  EXPECT_EQ(s.record["smart_enabled"], true);
  EXPECT_EQ(engine.display_status(std::nullopt), (Json{{"mode", s.mode}, {"message", s.message}}));

  engine.switch_off();
  EXPECT_FALSE(engine.is_enabled());
  // The request returns a null JSON value and works although smart trading is off: a safe exit
  // does not depend on the flag.
  EXPECT_TRUE(engine.safe_exit({"测试退出", false, true}).is_null());
  EXPECT_EQ(controller->state().mode, "WAITING_EXIT");
  const EngineState after = engine.refresh_step();
  // refresh_step() runs a tick and returns the state it left, so its mode has to agree with the
  // controller's own.
  EXPECT_EQ(after.mode, controller->state().mode);
  EXPECT_TRUE(capability<StateSaving>(engine)->save_state());
}

TEST_F(ControllerTest, EnablingAfterTheForeignPositionLockStartsAnAnalysis) {
  fx.config.set(keys::martingale_venue, "exchange");
  fx.config.set(keys::martingale_execution_mode, "ea");
  AccountState a = fx.account();
  a.martingale_ai["foreign_positions"] = true;
  fx.venue.set_account(a);
  Controller& c = bound();
  smart_on();
  c.update_state([](RuntimeState& s) { s.analysis_busy = true; });  // a worker that never returns
  // The lock moves the next analysis 60 seconds ahead. The clock stays still in this test, so an
  // analysis can start below only if enabling also drops that wait.
  c.refresh();
  a.martingale_ai["foreign_positions"] = false;
  fx.venue.set_account(a);
  c.enable_smart();
  c.refresh();
  c.wait_for_workers();
  // The base engine's analysis hands the busy flag back; it can only have run if the tick started it.
  EXPECT_FALSE(c.state().analysis_busy);
  EXPECT_EQ(c.state().mode, "ANALYZING");
}

TEST_F(ControllerTest, EnableAnalysisOnlyAndAFailedTerminalStart) {
  fx.venue.set_account(fx.account());
  Controller& c = bound();
  // Kept to prove later that a failed enable does not reach the saved state.
  const std::string saved = testing::read_file(c.state_path());
  fx.config.set(keys::mt5_executable, Json((fx.tmp / "missing" / "terminal64.exe").string()));
  ControllerOptions options = fx.options();
  options.terminal_launcher.clear();  // the platform's own start, which finds no executable
  Controller direct(fx.config, fx.logger, &fx.venue, "martingale", options);
  // Offline, so the terminal does not count as running and enabling has to launch it. The
  // configured executable doesn't exist, and the launch throws.
  fx.venue.set_account(AccountState());
  EXPECT_THROW(direct.enable_smart(), OSError);
  // The exception leaves the flag on in memory with the mode still IDLE, while the file keeps its
  // earlier text. A caller that catches the error has to expect this mixed state.
  EXPECT_TRUE(direct.state().smart_enabled);
  EXPECT_EQ(direct.state().mode, "IDLE");
  EXPECT_EQ(testing::read_file(c.state_path()), saved);
  fx.venue.set_account(fx.account());

  c.set_analysis_only(true);
  EXPECT_EQ(c.state().mode, "ANALYSIS_ONLY");
  c.enable_smart();  // analysis-only never starts the terminal
  EXPECT_EQ(c.state().message, "只看分析已开启，立即分析但不会打开MT5或交易");
  c.set_analysis_only(false);
  EXPECT_EQ(c.state().mode, "ANALYZING");
  // A Saturday at noon. Enabling is accepted, but the mode becomes WEEKEND_LOCK and the next
  // analysis waits for Monday 08:00.
  fx.set_beijing(2026, 1, 10, 12, 0);
  c.enable_smart();
  EXPECT_EQ(c.state().mode, "WEEKEND_LOCK");
  EXPECT_EQ(c.state().next_analysis_at, epoch_seconds(from_beijing(2026, 1, 12, 8)));
}

TEST_F(ControllerTest, PositionTimingScores) {
  Controller& c = start();
  // Passed to the scoring as its current time, so ages are exact and do not depend on the
  // fixture's clock.
  const double t = 1'800'000'000.0;
  struct Case {
    double opened_ago_minutes;
    double profit;
    double loss_minutes;
    std::int64_t score;
    double age;
  };
  // Each row gives minutes since opening, profit, minutes in loss, then the expected score and
  // age. A young winning position scores 1, an old one long in loss reaches 100, and an opening
  // time 3 minutes in the future counts as age 0 instead of a negative one.
  for (const Case& k : {Case{20, -5, 8, 24, 20.0}, Case{5, 3, 0, 1, 5.0}, Case{200, -9, 100, 100, 200.0},
                        Case{-3, -1, 0, 0, 0.0}}) {
    const Json view{{"long_oldest_position_time", t - k.opened_ago_minutes * 60}, {"long_profit", k.profit}};
    // Zero stands for a plan with no start of a loss on record.
    const Json plan{{"floating_loss_since", k.loss_minutes > 0 ? t - k.loss_minutes * 60 : 0.0}};
    const Json timing = c._martingale_position_timing(view, "long", plan, t);
    EXPECT_EQ(timing["time_risk_score"], k.score) << k.opened_ago_minutes;
    EXPECT_EQ(timing["position_age_minutes"], k.age) << k.opened_ago_minutes;
  }
  // One hybrid_ field alone is an incomplete report. The view then says that the status is
  // unavailable instead of showing the missing sides as empty, which could be mistaken for a flat
  // account.
  const Json hybrid = fx.make("hybrid")->_martingale_status([&] {
    AccountState a = fx.account();
    a.martingale_ai = Json{{"hybrid_long_positions", 1}};
    return a;
  }());
  EXPECT_EQ(hybrid, (Json{{"hybrid_status_available", false}}));
  AccountState tagged = fx.account();
  // The untagged count of 9 belongs to the plain martingale side. The hybrid view must show the 1
  // from hybrid_long_positions instead, so the two strategies don't count each other's positions.
  tagged.martingale_ai = Json{{"long_positions", 9}, {"hybrid_last_closed", "x"}};
  for (const char* side : {"long", "short"})
    for (const char* field : {"positions", "orders", "profit", "volume", "weighted_open_price"})
      tagged.martingale_ai[std::string("hybrid_") + side + "_" + field] = 1;
  const Json view = fx.make("hybrid")->_martingale_status(tagged);
  EXPECT_EQ(view["long_positions"], 1);
  // The loop above leaves out the oldest position time. It is optional: a missing one becomes 0
  // and does not make the whole status unavailable.
  EXPECT_EQ(view["short_oldest_position_time"], 0);
  EXPECT_TRUE(view["hybrid_last_closed"].is_null());
  EXPECT_EQ(view["hybrid_status_available"], true);
  // An empty error text is passed over in favour of the return code's description. A reply that is
  // not an object falls back to the fixed sentence.
  EXPECT_EQ(Controller::_bridge_ack_detail(Json{{"error", ""}, {"retcode_description", "Invalid price"}}), "Invalid price");
  EXPECT_EQ(Controller::_bridge_ack_detail(Json("text")), "bridge returned no detail");
}

// "Unreported" is a narrow finding: the field has to be present and a real boolean false. The
// number 0, a missing field and a non-object view do not count.
TEST(HybridOwnershipTest, OnlyAnExplicitFalseIsUnreported) {
  const std::pair<Json, bool> cases[] = {
      {Json{{"hybrid_status_available", false}}, true},
      {Json{{"hybrid_status_available", true}}, false},
      {Json{{"hybrid_status_available", 0}}, false},
      {Json{{"long_positions", 1}}, false},
      {Json::object(), false},
      {Json::array(), false},
  };
  for (const auto& [view, unreported] : cases) EXPECT_EQ(hybrid_ownership_unreported(view), unreported) << view.dump();
}

TEST_F(ControllerTest, TradingSessionsAndTheNextStart) {
  Controller& c = start();
  // Covers three kinds of window. 8 to 24 includes its first minute; 22 to 6 wraps past midnight,
  // so 05:59 is inside and 06:00 outside; equal hours (9 to 9) mean the whole day, with just the
  // weekend cut out from Saturday 06:00 to Monday 06:00.
  struct Case {
    int start, end, day, hour, minute;
    bool inside;
  };
  // 2026-01-07 is a Wednesday, 2026-01-10 a Saturday, 2026-01-12 a Monday.
  for (const Case& k : {Case{8, 24, 7, 7, 59, false}, Case{8, 24, 7, 8, 0, true}, Case{8, 24, 7, 23, 59, true},
                        Case{22, 6, 7, 23, 0, true}, Case{22, 6, 7, 5, 59, true}, Case{22, 6, 7, 6, 0, false},
                        Case{9, 9, 7, 3, 0, true}, Case{9, 9, 10, 5, 59, true}, Case{9, 9, 10, 6, 0, false},
                        Case{9, 9, 12, 5, 59, false}, Case{9, 9, 12, 6, 0, true}}) {
    fx.config.set(keys::trading_start_hour_beijing, k.start);
    fx.config.set(keys::trading_end_hour_beijing, k.end);
    fx.set_beijing(2026, 1, k.day, k.hour, k.minute);
    EXPECT_EQ(c._in_trading_session(), k.inside) << k.start << "-" << k.end << " day " << k.day << " " << k.hour;
  }
  fx.set_beijing(2026, 1, 10, 12, 0);
  fx.config.set(keys::trading_symbol, "BTCUSDT");
  // The weekend lock depends on the symbol: on the same Saturday noon BTCUSDT is free and XAUUSDc
  // is locked.
  EXPECT_FALSE(c._weekend_locked());
  fx.config.set(keys::trading_symbol, "XAUUSDc");
  EXPECT_TRUE(c._weekend_locked());
  // Switching the time constraints off overrides the weekend as well, as it is still Saturday
  // noon.
  fx.config.set(keys::time_constraints_enabled, false);
  EXPECT_TRUE(c._in_trading_session());
  fx.config.set(keys::time_constraints_enabled, true);

  fx.config.set(keys::trading_start_hour_beijing, 8);
  fx.config.set(keys::trading_end_hour_beijing, 23);
  // Friday 23:30 is past the 23:00 end. The next 08:00 would fall on Saturday, which the weekend
  // closes, so the search goes on to Monday.
  fx.set_beijing(2026, 1, 9, 23, 30);
  EXPECT_EQ(c._next_session_start(), from_beijing(2026, 1, 12, 8));
}

TEST_F(ControllerTest, StartsTheTerminalInItsFolderAndPortableOnlyForItsOwnDataFolder) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  Controller& c = start();
  const fs::path exe = fx.config.get(keys::mt5_executable);
  c.open_mt5();
  EXPECT_EQ(c.state().message, "正在打开 MT5");
  // The first launch counts as a running terminal until its process has ended.
  ASSERT_EQ(fx.launches(1).size(), 1u);
  // Polls in real time for up to 5 seconds, because the launched process is a real one and the
  // fake clock has no hold on it. A second open_mt5() before it ends would find a running terminal
  // and launch nothing.
  for (int i = 0; i < 500 && !platform::find_processes(exe).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The added "/." names the same folder in different text. The portable switch therefore needs a
  // comparison of normalized paths, not of strings.
  fx.config.set(keys::mt5_data_dir, Json((exe.parent_path() / ".").string()));
  c.open_mt5();
  const auto lines = fx.launches(2);
  ASSERT_EQ(lines.size(), 2u);
  // The recorded line holds the working folder, a bar and the command. The first launch has no
  // switch, the second ends in /portable.
  EXPECT_EQ(lines[0], exe.parent_path().string() + "|" + exe.string());
  EXPECT_EQ(lines[1], exe.parent_path().string() + "|" + exe.string() + " /portable");

  // An observation window after a drawdown exit keeps the EA terminal closed.
  c.update_state([&](RuntimeState& s) { s.observation_until = local_timestamp(fx.clock.now() + std::chrono::minutes(5)); });
  c.open_mt5();
  EXPECT_EQ(c.state().mode, "OBSERVING");
  // Still two launches: within the observation time the request changes the mode but starts
  // nothing.
  EXPECT_EQ(fx.launches(0).size(), 2u);
}

TEST_F(ControllerTest, TheTerminalCountsAsRunningWhileItsProcessLives) {
  // A real mailbox client without a service: offline snapshots, no instance lock.
  Mt5Bridge mailbox(fx.root / "mt5data");
  // Without a service behind the mailbox the bridge has no sign of life to offer, so the process
  // list has to give the answer.
  Mt5MartingaleBridge venue(mailbox);
  Controller c(fx.config, fx.logger, &venue, "martingale", fx.options());
  EXPECT_FALSE(c._mt5_running());
  // What Wine shows of a terminal: a process whose arguments name the executable.
  const fs::path exe = fx.config.get(keys::mt5_executable);
  testing::write_file(fx.tmp / "hold.sh", "sleep 30\n");
  // The shell ignores the extra argument. It is passed so that the executable's path shows up in
  // the process's command line, which is what the search looks at.
  const long pid = platform::launch_detached({{"/bin/sh", (fx.tmp / "hold.sh").string(), exe.string()}, fx.tmp.path()});
  bool seen = false;
  // Up to 3 seconds in steps of 10 ms, since the process needs a moment to appear in the list. The
  // wait for its end below has the same limit, and the 30 second sleep outlasts the first one by
  // far.
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = c._mt5_running();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(platform::terminate_process(pid));
  ::kill(-pid, SIGTERM);  // the shell's sleep too: it leads its own process group
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !c._mt5_running();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ControllerTest, OutsideTheSessionOneAi3ReviewIsClaimedPerWindow) {
  fx.venue.set_account(fx.account());
  Controller& c = bound();
  // The fixture's starting time lies inside the session, where a claim is granted.
  EXPECT_TRUE(c._claim_filter_ai3_review());
  fx.set_beijing(2026, 1, 7, 3, 0);
  EXPECT_TRUE(c._claim_filter_ai3_review());
  // The second claim in the same night is refused, since the key of this window was stored by the
  // first.
  EXPECT_FALSE(c._claim_filter_ai3_review());
  // The key also goes into the state file at once, so a restart during the night would not grant a
  // second claim.
  EXPECT_EQ(read_json_object(c.state_path())["last_filter_ai3_key"], c.last_filter_ai3_key());
  fx.set_beijing(2026, 1, 8, 3, 0);
  EXPECT_TRUE(c._claim_filter_ai3_review());
}

TEST_F(ControllerTest, ResettingAiMemoryClearsTheDisplayFieldsAndSaves) {
  Controller& c = start();
  // The last AI2 answer lives in the AI engine and not in the run state, so the reset has to clear
  // both places.
  c.ai().set_last_ai2(Json{{"action", "ALLOW_EA"}});
  c.update_state([&](RuntimeState& s) {
    s.mode = "OBSERVING";
    s.latest_decision = Decision{};
    s.recent_exit_event = Json{{"status", "EXIT_COMPLETED"}};
    s.large_trend_probability = 70;
    s.observation_until = local_timestamp(fx.clock.now());
  });
  c.reset_ai_memory();
  const RuntimeState s = c.state();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_FALSE(s.latest_decision);
  EXPECT_TRUE(s.recent_exit_event.is_null());
  EXPECT_FALSE(s.observation_until);
  EXPECT_TRUE(c.ai().last_ai2().is_null());
  // Read from disk: the reset saves by itself, or a restart would bring the cleared fields back.
  EXPECT_EQ(read_json_object(c.state_path())["mode"], "IDLE");
}

// ---- Safe exit ----------------------------------------------------------------------------------

TEST_F(ControllerTest, RequestsStartUpgradeEscalateOrLeaveAnExit) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  fx.venue.set_account(loaded_account(-30.0));
  Controller& c = bound();
  c.request_safe_exit("电脑端手动请求");
  RuntimeState s = c.state();
  EXPECT_EQ(s.closing_level, "FIXED_LIMIT");
  EXPECT_EQ(s.message, "等待浮动盈亏达到 -10 USC：电脑端手动请求");
  // A second plain request while an exit runs changes nothing, and the first reason stays.
  c.request_safe_exit("Telegram 手动请求");
  EXPECT_EQ(c.state().exit_reason, "电脑端手动请求");
  // Asking for AI4 grading does change a running fixed exit: it moves to AI4_PENDING until a
  // probability arrives.
  c.request_safe_exit("drawdown", true);
  EXPECT_EQ(c.state().closing_level, "AI4_PENDING");
  c.update_state([](RuntimeState& st) { st.smart_enabled = true; });
  // Switching trading off outranks both earlier kinds. The exit becomes immediate and drops the
  // AI4 grading, so no line has to be reached any more.
  c.disable_smart();
  s = c.state();
  EXPECT_EQ(s.closing_level, "HARD_RISK_IMMEDIATE");
  EXPECT_EQ(s.closing_recovery_probability, 0.0);
  EXPECT_TRUE(s.closing_immediate_exit);
  EXPECT_FALSE(s.adaptive_closing);

  testing::ControllerFixture off;
  off.config.set(keys::ai4_enabled, false);
  auto d = off.make();
  // With AI4 disabled, the wish for a graded exit falls back to the fixed line; otherwise the exit
  // would wait for a grade that can't come.
  d->request_safe_exit("drawdown", true);
  EXPECT_EQ(d->state().closing_level, "FIXED_LIMIT");
  EXPECT_FALSE(d->state().adaptive_closing);
}

TEST_F(ControllerTest, AiPendingFixedExitWaitsForItsLineAndClosesBothSides) {
  AccountState a = loaded_account(-40.0);
  // The sides add up to -12.00, which is below -10, so the exit waits. The account's -40 must
  // appear neither in the decision nor in the message.
  a.martingale_ai["long_profit"] = -7.0;
  a.martingale_ai["short_profit"] = -5.0;
  fx.venue.set_account(a);
  Controller& c = bound();
  c.request_safe_exit("电脑端手动请求");
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.message, "AI挂单模式安全退出等待：AI马丁浮动盈亏-12.00，达到-10后退出；其他订单不参与计算");
  EXPECT_TRUE(fx.venue.side_closes().empty());

  // Now -4.99 and -5.00 add up to -9.99, just above the -10 line, and the close is sent.
  a.martingale_ai["long_profit"] = -4.99;
  fx.venue.set_account(a);
  fx.venue.queue_side_ack(Json{{"success", true}});
  // One side confirms and the other is rejected. The exit counts as finished after both have
  // confirmed, so the mode stays WAITING_EXIT and the next tick tries again.
  fx.venue.queue_side_ack(Json{{"success", false}, {"error", "rejected"}});
  s = c.refresh();
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  EXPECT_EQ(s.message, "AI挂单安全退出尚未全部确认，下一轮继续重试；MT5保持开启");
  s = c.refresh();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_EQ(s.message, "AI马丁持仓和挂单已安全退出；MT5保持开启，EA及用户手动订单未处理");
  const auto closes = fx.venue.side_closes();
  // Two passes with two sides each: the retry sends the side that was already confirmed as well,
  // so a repeated close has to be acceptable to the venue.
  ASSERT_EQ(closes.size(), 4u);
  EXPECT_EQ(closes[0].side, "LONG");
  EXPECT_EQ(closes[1].side, "SHORT");
  EXPECT_TRUE(fx.venue.close_alls().empty());
}

// A ladder answers for its own positions. With the user's own losing SHORT beside it, the drawdown
// line, the exit's loss line and its status count only the ladder's sides, and the user's safe exit
// completes once the ladder's own positions and orders are gone, switching smart trading off.
TEST_F(ControllerTest, TheLaddersExitAndLinesCountItsOwnPositionsBesideTheUsers) {
  fx.config.set(keys::martingale_execution_mode, "ai_pending");
  fx.config.set(keys::ai4_enabled, true);
  fx.config.set(keys::high_drawdown_safe_exit, 50.0);
  // The user's SHORT loses 120 in the account; the ladder's own sides as given.
  auto account_with = [&](std::int64_t own_long, double own_profit) {
    AccountState a = fx.account();
    a.positions = 1 + own_long;
    a.sell_positions = 1;
    a.floating_profit = -120.0 + own_profit;
    a.martingale_ai = Json{{"long_positions", own_long}, {"short_positions", 0}, {"long_orders", 0},
                           {"short_orders", 0},        {"long_profit", own_profit}, {"short_profit", 0.0}};
    return a;
  };

  struct Line {
    std::int64_t own_long;
    double own_profit;
    bool exit;
  };
  // The account loses 130, 180 and 120 in the three rows, each far past the 50 limit. Just the
  // middle one may exit, because there the ladder's own loss is 60.
  for (const Line& line : {Line{1, -10.0, false}, Line{1, -60.0, true}, Line{0, 0.0, false}}) {
    SCOPED_TRACE(line.own_profit);
    testing::ControllerFixture local;
    local.config.set(keys::martingale_execution_mode, "ai_pending");
    local.config.set(keys::ai4_enabled, true);
    local.config.set(keys::high_drawdown_safe_exit, 50.0);
    local.venue.set_account(account_with(line.own_long, line.own_profit));
    auto c = local.make();
    c->refresh();
    c->update_state([](RuntimeState& s) { s.smart_enabled = true; });
    EXPECT_EQ(c->refresh().mode == "WAITING_EXIT", line.exit) << "the drawdown line reads the ladder's own profit";
  }

  // An AI4-graded exit waits on the ladder's own profit and says so.
  fx.venue.set_account(account_with(1, -30.0));
  Controller& c = bound();
  smart_on();
  // The drawdown request comes first and sets the grading. The user's request that follows leaves
  // the grade in place but makes completion switch smart trading off.
  c.request_safe_exit("浮亏达到高风险观察线 -50 USD", true);
  c.safe_exit(SafeExitRequest{"电脑端手动请求"});
  // Plays an AI4 grade that has already arrived. The next closing analysis is put far into the
  // future, so no worker replaces these values before the tick reads them.
  c.update_state([](RuntimeState& s) {
    s.closing_recovery_probability = 30.0;
    s.closing_loss_limit = -10.0;
    s.next_closing_analysis_at = 1e12;
  });
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, "WAITING_EXIT");
  // The account as a whole stands at -150 here. The message has to show the -30 that the exit
  // really waits on.
  EXPECT_EQ(s.message, "等待退出：当前浮盈亏 -30.00 USD");

  // The ladder's side stopped out: only the user's SHORT is left, and the exit is complete.
  fx.venue.set_account(account_with(0, 0.0));
  s = c.refresh();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_EQ(s.recent_exit_event["status"], "EXIT_COMPLETED");
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_TRUE(fx.venue.side_closes().empty()) << "nothing of the user's is closed";
}

// The stop is final: a safe exit still running at application exit is not driven on. It stays
// saved, the message and a warning say so, no pass sends a close after the stop, and the next
// start resumes it.
TEST_F(ControllerTest, StopLeavesARunningExitSavedAndSendsNothing) {
  AccountState a = fx.account();
  a.positions = 1;
  a.martingale_ai["long_positions"] = 1;
  fx.venue.set_account(a);
  auto c = fx.make();
  c->refresh();
  c->update_state([](RuntimeState& s) { s.smart_enabled = true; });
  // The ladder holds a position, so switching off starts an exit that is still waiting when the
  // application stops.
  c->disable_smart();
  ASSERT_EQ(c->state().mode, "WAITING_EXIT");
  const std::size_t closes_before = fx.venue.side_closes().size();
  c->stop();
  // A tick may still arrive after the stop. It must neither send a close nor disturb the saved
  // request.
  c->refresh();
  EXPECT_EQ(fx.venue.side_closes().size(), closes_before) << "nothing is sent after the stop";
  EXPECT_EQ(c->state().mode, "WAITING_EXIT");
  EXPECT_EQ(c->state().message,
            "程序退出时安全退出尚未完成，已保存退出请求，下次启动后继续执行：用户关闭AI挂单模式智能交易：安全退出AI马丁持仓并撤销AI马丁挂单，MT5保持开启");
  EXPECT_EQ(fx.sink->count("warning", "Safe exit not finished at stop"), 1u);
  c.reset();
  // The stopped controller was destroyed just before, so the new one can know about the exit from
  // the file alone.
  EXPECT_TRUE(fx.make()->state().exit_active()) << "the saved request resumes at the next start";
}

TEST_F(ControllerTest, Ai4ProbabilitiesChooseTheClosingLevel) {
  fx.venue.set_account(loaded_account(-30.0));
  struct Case {
    double probability;
    const char* level;
    double line;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Both edges of each band are tried: 50 and up waits for recovery without a loss limit, 25 to 49
  // allows -50, 5 to 24 allows -100, and below 5 the exit is immediate.
  for (const Case& k : {Case{50, "TARGET_RECOVERY", inf}, Case{49, "EXPANDED_LEVEL_1", -50}, Case{25, "EXPANDED_LEVEL_1", -50},
                        Case{24, "EXPANDED_LEVEL_2", -100}, Case{5, "EXPANDED_LEVEL_2", -100}, Case{4, "IMMEDIATE", -10}}) {
    // A new fixture for each row, because a limit widened in one assessment carries over to later
    // ones of the same exit, as the second half shows.
    testing::ControllerFixture local;
    local.venue.set_account(loaded_account(-30.0));
    auto c = local.make();
    c->update_state([](RuntimeState& s) { s.smart_enabled = true; });
    c->request_safe_exit("drawdown", true);
    local.queue_closing_answer(Json{{"recovery_to_minus_60_probability", k.probability}});
    // Called directly and not through a worker, so the result is in the state when the call
    // returns.
    c->_run_closing_ai(local.market(), local.account(), 60, true, "");
    const RuntimeState s = c->state();
    EXPECT_EQ(s.closing_level, k.level) << k.probability;
    EXPECT_EQ(s.closing_loss_limit, k.line) << k.probability;
    EXPECT_EQ(s.closing_immediate_exit, std::string(k.level) == "IMMEDIATE");
    EXPECT_FALSE(s.closing_ai_busy);
  }
  Controller& c = start();
  smart_on();
  c.request_safe_exit("drawdown", true);
  const auto assess = [&](Json answer) {
    fx.queue_closing_answer(std::move(answer));
    c._run_closing_ai(fx.market(), fx.account(), 60, false, "");
    return c.state();
  };
  EXPECT_EQ(assess(Json{{"recovery_to_minus_60_probability", 10}}).closing_loss_limit, -100.0);
  // On its own a probability of 30 gives -50. After the earlier 10 had widened the limit to -100,
  // the milder answer does not pull it back in.
  EXPECT_EQ(assess(Json{{"recovery_to_minus_60_probability", 30}}).closing_loss_limit, -100.0);
  // The recommended target is held between -10 and 100: the 250 here becomes 100, and the -30 in
  // the next answer becomes -10.
  RuntimeState s = assess(Json{{"recovery_to_minus_60_probability", 80}, {"recommended_exit_floating_profit", 250}});
  EXPECT_EQ(s.closing_target_floating_profit, 100.0);
  s = assess(Json{{"recovery_to_minus_60_probability", 80}, {"recommended_exit_floating_profit", -30}});
  EXPECT_EQ(s.closing_target_floating_profit, -10.0);
  EXPECT_EQ(s.message, "AI4级别 TARGET_RECOVERY，回到 -10 概率 80%，退出目标 实时浮盈亏达到 -10 USC");
  // The second argument makes the provider fail. The exit then falls back to the fixed -10 line
  // and asks again after 60 seconds, so a dead provider can't leave it on an old wide limit.
  fx.queue_closing_answer("provider down", true);
  c._run_closing_ai(fx.market(), fx.account(), 60, false, "");
  s = c.state();
  EXPECT_EQ(s.closing_level, "FIXED_LIMIT_AI4_RETRY");
  EXPECT_EQ(s.closing_loss_limit, -10.0);
  EXPECT_EQ(s.next_closing_analysis_at, now() + 60.0);
}

TEST_F(ControllerTest, FinishedExitsKeepTheStopLossStreak) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  Controller& c = start();
  struct Case {
    const char* reason;
    double completion_balance;
    std::int64_t before, after;
  };
  // The starting balance is 1000. A stop-loss reason with a real loss (988) adds one; the same
  // reason without a loss (1000) resets the streak, and so does a manual exit even at 900. The
  // last row stays at 20, the upper bound.
  for (const Case& k : {Case{"AI4 止损 触发", 988, 0, 1}, Case{"AI4 止损 触发", 1000, 3, 0}, Case{"电脑端手动请求", 900, 3, 0},
                        Case{"SL hit on long", 950, 20, 20}}) {
    fx.venue.set_account(fx.account());
    // The request takes its starting balance from the account held in the state, so the state is
    // given 1000 before each round.
    c.update_state([&](RuntimeState& s) {
      s.account = fx.account();
      s.consecutive_stop_losses = k.before;
    });
    c.request_safe_exit(k.reason);
    AccountState after = fx.account();
    after.balance = k.completion_balance;
    fx.venue.set_account(after);
    c._finish_safe_exit();
    const RuntimeState s = c.state();
    EXPECT_EQ(s.consecutive_stop_losses, k.after) << k.reason << " " << k.completion_balance;
    EXPECT_EQ(s.recent_exit_event["status"], "EXIT_COMPLETED");
    // A balance that has grown gives a realized loss of 0, not a negative loss.
    EXPECT_EQ(s.recent_exit_event["actual_realized_loss"], std::max(0.0, 1000.0 - k.completion_balance));
    EXPECT_EQ(s.mode, "IDLE");
  }
}

TEST_F(ControllerTest, RecentExitContextFadesAfterTwoHours) {
  Controller& c = start();
  // Writes an exit that ended the given number of minutes ago and asks for its context. A negative
  // number puts the end into the future.
  const auto at = [&](double minutes_ago) {
    c.update_state([&](RuntimeState& s) {
      s.recent_exit_event = Json{{"completion_time_beijing",
                                  beijing_iso_text(fx.clock.now() - std::chrono::seconds(static_cast<int>(minutes_ago * 60)))}};
    });
    return c._recent_exit_context();
  };
  // 119 minutes is just inside the limit of 120 and 121 just outside. An event from the future is
  // refused too, instead of counting as brand new.
  const auto fresh = at(119);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["event_age_minutes"], 119.0);
  EXPECT_EQ((*fresh)["maximum_effective_age_minutes"], 120);
  EXPECT_FALSE(at(121));
  EXPECT_FALSE(at(-5));
}

TEST_F(ControllerTest, Ai4LockFilesGoStaleAfter900Seconds) {
  Controller& c = start();
  // The parts are reduced to a key of 64 characters, which keeps the lock's file name at one
  // length whatever the login or symbol looks like.
  const std::string key = Controller::_ai4_key({"closing", "51001", "XAUUSDc", "adaptive_closing"});
  EXPECT_EQ(key.size(), 64u);
  const fs::path file = fx.root / "data" / "ai4_locks" / (key + ".lock");
  for (const auto& [age, acquired] : {std::pair{899, false}, std::pair{901, true}}) {
    testing::write_file(file, "1 1.000000");
    // The file's content is the same in both rounds and just its modification time differs, so
    // staleness is judged by that time: 899 seconds still blocks, 901 lets the lock be taken over.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(fx.clock.now() - std::chrono::seconds(age)));
    EXPECT_EQ(c._acquire_ai4_lock(key), acquired) << age;
  }
  EXPECT_NE(testing::read_file(file), "1 1.000000");
  // The lock is not reentrant: even the controller that holds it is refused until it releases.
  EXPECT_FALSE(c._acquire_ai4_lock(key));
  c._release_ai4_lock(key);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ControllerTest, ExpertAdvisorExitResendsCloseAllAndWaitsForTheTerminal) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  fx.venue.set_account(loaded_account(-5.0));
  fx.venue.set_terminal_exits_when_flat(false);
  Controller& c = bound();
  smart_on();
  // The flag is set both before and after the request, so it surely stands while the exit runs.
  // The last check then proves that completion clears it.
  c.update_state([](RuntimeState& s) { s.high_drawdown_exit_active = true; });
  c.request_safe_exit("电脑端手动请求");
  c.update_state([](RuntimeState& s) { s.high_drawdown_exit_active = true; });
  // -5 is already better than the -10 line, so the tick commits the exit and sends the close in
  // one go.
  RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, "CLOSING");
  EXPECT_TRUE(s.exit_committed);
  EXPECT_EQ(s.close_command_id, "close-1");
  // After 3 seconds the command is still given time. After 6 it counts as unanswered and a second
  // close_all goes out, so the resend interval lies between the two.
  fx.clock.advance(std::chrono::seconds(3));
  c.refresh();
  EXPECT_EQ(fx.venue.close_alls().size(), 1u);
  fx.clock.advance(std::chrono::seconds(3));
  s = c.refresh();
  EXPECT_EQ(fx.venue.close_alls().size(), 2u);
  EXPECT_EQ(s.message, "退出已锁定：持续全平撤单并关闭MT5，不再等待浮亏返回");

  // Flat, but the terminal does not exit: the wait runs its 15 s on the fake clock.
  fx.venue.set_account(fx.account());
  const auto before = fx.clock.now();
  s = c.refresh();
  // The controller's waiting moves the fake clock. The measured 15 seconds are simulated and cost
  // no real time.
  EXPECT_GE(fx.clock.now() - before, std::chrono::seconds(15));
  EXPECT_EQ(s.mode, "CLOSING");
  EXPECT_EQ(s.message, "仓位已清空，但MT5尚未退出，继续重试关闭");
  fx.venue.set_terminal_exits_when_flat(true);
  s = c.refresh();
  // Smart trading is still on, so a finished exit leads back to ANALYZING. With the flag off it
  // ends in IDLE, as the mailbox test below shows.
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "仓位与挂单已清空，MT5 已确认关闭");
  EXPECT_FALSE(s.high_drawdown_exit_active);
}

TEST_F(ControllerTest, ExpertAdvisorExitOverTheMailboxResendsUntilAcceptedAndShutsTheTerminal) {
  testing::FakeMt5 mt5(testing::AccountBuilder().positions(2).orders(1).floating_profit(-5.0).balance(1000));
  mt5.service->set_auto_heartbeat(true);
  mt5.service->set_close_all_shuts_down(false);
  // The terminal reads close_all but doesn't answer, which forces the resend under test.
  mt5.service->script(testing::AckScript::none().for_command("close_all"));
  fx.config.set(keys::martingale_execution_mode, "ea");
  fx.config.set(keys::mt5_data_dir, Json(mt5.data_dir.string()));
  Mt5MartingaleBridge venue(*mt5.bridge);
  ControllerOptions options = fx.options();
  // The controller and its AI part both have to run on the fake terminal's clock. With two clocks,
  // the heartbeat and the resend time would drift apart.
  options.clock = &mt5.clock;
  options.ai.clock = &mt5.clock;
  auto pause = mt5.service->sleeper();
  // The service provides the sleep, so the terminal can go on working while the controller waits.
  // The lambda turns the controller's plain seconds into the duration it expects.
  options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
  Controller c(fx.config, fx.logger, &venue, "martingale", options);
  c.refresh();
  c.request_safe_exit("电脑端手动请求");
  RuntimeState s = c.refresh();
  ASSERT_EQ(s.mode, "CLOSING");
  const std::string first = s.close_command_id;
  pause(std::chrono::seconds(6));
  s = c.refresh();
  // A resend is a new command with its own id, so an acknowledgement can be matched to the attempt
  // it belongs to.
  EXPECT_NE(s.close_command_id, first);
  mt5.service->settle();  // the close is sent without waiting; let the terminal read it
  std::size_t close_alls = 0;
  // Adds 1 for each true comparison. The empty default covers commands without that field.
  for (const Json& command : mt5.service->commands()) close_alls += command.value("command", "") == "close_all";
  EXPECT_EQ(close_alls, 2u);

  // The second close was accepted and the account is flat: the terminal is told to close and waited for.
  mt5.service->set_account(testing::AccountBuilder().balance(990));
  mt5.service->set_close_all_shuts_down(true);
  pause(std::chrono::seconds(1));
  s = c.refresh();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_EQ(s.message, "仓位与挂单已清空，MT5 已确认关闭");
  EXPECT_TRUE(mt5.service->terminal_stopped());
  // The completion balance is that of the flat account (990), not the 1000 from the start of the
  // exit.
  EXPECT_EQ(s.recent_exit_event["completion_balance"], 990.0);
}

TEST_F(ControllerTest, DryRunFinishesWhenFlatAndNeverStopsTheTerminal) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  fx.config.set(keys::dry_run, true);
  fx.venue.set_account(fx.account());
  Controller& c = bound();
  c.request_safe_exit("电脑端手动请求");
  const RuntimeState s = c.refresh();
  EXPECT_EQ(s.mode, "IDLE");
  EXPECT_EQ(s.message, "演练模式：账户已空仓空单");
  EXPECT_TRUE(fx.venue.close_alls().empty());
  // Dry run has to leave the terminal up: the account is still online after the exit has finished.
  EXPECT_TRUE(fx.venue.account().online);
}

TEST_F(ControllerTest, Ai4SwitchOffReturnsAnUncommittedExitToTheFixedLine) {
  fx.venue.set_account(loaded_account(-30.0));
  Controller& c = start();
  // Starts a graded exit that isn't committed yet, which is the one kind that switching AI4 off
  // may change.
  c.request_safe_exit("drawdown", true);
  c.set_ai4_enabled(false);
  RuntimeState s = c.state();
  EXPECT_FALSE(s.adaptive_closing);
  EXPECT_EQ(s.closing_level, "FIXED_LIMIT");
  EXPECT_EQ(s.message, "AI4已关闭，安全退出恢复固定浮亏线 -10 USC");
  // A committed exit is marked with the made-up level "X". If the switch touched it, this text
  // would be gone.
  c.update_state([](RuntimeState& st) {
    st.exit_committed = true;
    st.closing_level = "X";
  });
  // Switched on first, so that the call after it is a real change from on to off.
  c.set_ai4_enabled(true);
  c.set_ai4_enabled(false);
  EXPECT_EQ(c.state().closing_level, "X");
  // The switch is also stored in the config, not just held by the running controller.
  EXPECT_FALSE(fx.config.get(keys::ai4_enabled));
}

// ---- Threads ----------------------------------------------------------------------------------

TEST_F(ControllerTest, TicksControlOperationsReadersAndTheClosingWorkerShareTheState) {
  fx.config.set(keys::martingale_execution_mode, "ea");
  // Past the drawdown line, so the ticks start a graded exit and with it the closing worker, the
  // fourth party in this test.
  fx.venue.set_account(loaded_account(-150.0));
  fx.venue.set_market(fx.market());
  for (int i = 0; i < 50; ++i) fx.queue_closing_answer(Json{{"recovery_to_minus_60_probability", 30}});
  Controller& c = bound();
  smart_on();
  std::atomic<bool> stop{false};
  // Copies the state again and again while others change it. A mode caught halfway through a
  // change could show up as empty, and a thread sanitizer run would report unguarded access.
  std::thread reader([&] {
    while (!stop) {
      const RuntimeState s = c.state();
      EXPECT_FALSE(s.mode.empty());
      (void)c.status_record();
    }
  });
  std::thread operator_thread([&] {
    for (int i = 0; i < 50; ++i) {
      c.set_analysis_only(i % 2 == 0);
      c.request_safe_exit("电脑端手动请求", true);
      // The uneven step (every third round off) makes the AI4 switch and the analysis-only switch
      // meet in changing combinations.
      c.set_ai4_enabled(i % 3 != 0);
    }
  });
  for (int i = 0; i < 100; ++i) {
    c.refresh();
    // The jump of 200 seconds makes further closing assessments due between ticks. The market is
    // set again afterwards, so that its data is stamped with the new time and isn't old.
    fx.clock.advance(std::chrono::seconds(200));
    fx.venue.set_market(fx.market());
  }
  // The operator ends first while the reader still runs, and the reader is stopped after that.
  // Both have to be joined before the test ends, since destroying a joinable std::thread
  // terminates the program.
  operator_thread.join();
  stop = true;
  reader.join();
  c.wait_for_workers();
  // With all workers finished, a busy flag that still stood with no call made would mean that it
  // was set for a worker that never ran.
  EXPECT_FALSE(c.state().closing_ai_busy && fx.closing_calls() == 0);
}

}  // namespace
}  // namespace brightloom::martingale
