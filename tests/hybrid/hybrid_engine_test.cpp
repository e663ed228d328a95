/*
 * Drives HybridEngine through its controls and some underscore-named steps, on a fake MT5 bridge
 * with recording executors and an AI requester that throws. All tests but the hour-window one
 * build EngineOnMt5, shape what the broker or the executors report, call the engine, and then
 * check its status copy, the log or the executors' call counts. Two kinds of time are in play:
 * schedules and heartbeat age follow the fake clock that the tests move, while the exit runner
 * works on its own thread in real time and is awaited with eventually.
 */
#include "brightloom/hybrid/hybrid_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/fake_clock.h"
#include "support/fake_hybrid_executors.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom {
namespace {

using testing::AccountBuilder;
using testing::CapturedLog;
using testing::FakeClock;
using testing::FakeHybridMartingaleExecutor;
using testing::FakeHybridTraderExecutor;
using testing::FakeMt5;
using testing::MartingaleSide;
using testing::TempDir;

// Gives epoch seconds for a Beijing wall-clock time, the unit the fake clock and next_analysis_at
// use; 08:00 in Beijing is 00:00 UTC.
double beijing(int year, int month, int day, int hour, int minute = 0) {
  return epoch_seconds(from_beijing(year, month, day, hour, minute));
}

// Both hybrid ownership blocks: two long ladder positions, one short ladder order and one trader
// position.
AccountBuilder hybrid_account() {
  // Later tests depend on these counts: 2 ladder positions plus the trader's 1 make 3 positions,
  // and the short side adds 1 order.
  MartingaleSide hybrid_long;
  hybrid_long.positions = 2;
  hybrid_long.volume = 0.02;
  hybrid_long.weighted_open_price = 2350.0;
  MartingaleSide hybrid_short;
  hybrid_short.orders = 1;
  // The side is lower case on purpose of the check further down, where the activity must report it
  // as "LONG".
  const Json trader{{"positions", 1},        {"orders", 0},          {"side", "long"},
                    {"floating_profit", 1.5}, {"stop_loss", 2349.0},   {"entry_price", 2350.0},
                    {"current_price", 2350.2}, {"take_profit", 2353.0}};
  return AccountBuilder()
      .quote(2350.1, 2350.3)
      .martingale_ai(testing::martingale_ai_block({}, {}, 2350.1, 2350.3, std::pair{hybrid_long, hybrid_short}))
      .pure_ai(Json{{"positions", 0}, {"orders", 0}, {"hybrid", trader}});
}

// Every AI request fails at once, so no test ever reaches a provider.
HybridRequester offline_requester() {
  // The return type has to be spelled out: a body that only throws would be deduced as void and
  // would not fit a requester that yields Json.
  return [](const ProviderRecord&, std::string_view, const Json&, const AiRequestOptions&) -> Json {
    throw RuntimeError("AI offline in tests");
  };
}

// An engine on a FakeMt5 with the two recording executors.
struct EngineOnMt5 {
  // With `executors` false the engine gets two null executors and can only analyse. The fakes are
  // built all the same, so `ladder` and `trader` can be dereferenced either way.
  explicit EngineOnMt5(AccountBuilder account = hybrid_account(), bool executors = true)
      : mt5(std::move(account)),
        config(std::make_shared<Config>(Config::defaults(mt5.temp.path()))),
        ladder(std::make_shared<FakeHybridMartingaleExecutor>(mt5.temp.path())),
        trader(std::make_shared<FakeHybridTraderExecutor>(mt5.temp.path())) {
    // Switched off so that a refresh does not depend on the hour the fake clock shows; the session
    // test turns it on again.
    config->set(keys::time_constraints_enabled, false);
    HybridEngineOptions options;
    // Engine and bridge share one clock, so advancing it ages the heartbeat and moves the engine's
    // schedule together.
    options.clock = &mt5.clock;
    engine = std::make_unique<HybridEngine>(
        config, log.logger(), testing::shared_bridge(mt5), mt5.temp.path(),
        offline_requester(), executors ? ladder : nullptr, executors ? trader : nullptr, options);
  }

  // Declaration order matters. The config and both fakes are initialised from the temp directory
  // in `mt5`, so it comes first; `engine` comes last and is destroyed first, while the log, bridge
  // and executors it uses still exist.
  FakeMt5 mt5;
  CapturedLog log;
  std::shared_ptr<Config> config;
  std::shared_ptr<FakeHybridMartingaleExecutor> ladder;
  std::shared_ptr<FakeHybridTraderExecutor> trader;
  std::unique_ptr<HybridEngine> engine;
};

// ---- Trading hours ----------------------------------------------------------------------------------

struct SessionCase {
  const char* name;
  int start_hour;
  int end_hour;
  const char* symbol;
  // Epoch seconds at which the fake clock stands for this case.
  double at;
  bool in_session;
  double next_start;  // 0: not checked
};

// The window includes its start hour and excludes its end hour, and a start above the end wraps
// past midnight. With 22 to 3, 02:00 is inside, while 03:00 is outside and the next start is 22:00
// the same day. Equal hours mean no limit. On Saturday gold waits for Monday 08:00, while BTCUSD
// trades on.
TEST(HybridEngineSession, HourWindowAndWeekendLock) {
  // 2026-12-23 is a Wednesday, 2026-12-26 a Saturday.
  const std::vector<SessionCase> cases = {
      {"before the window", 8, 24, "XAUUSDc", beijing(2026, 12, 23, 7, 30), false, beijing(2026, 12, 23, 8)},
      {"late evening", 8, 24, "XAUUSDc", beijing(2026, 12, 23, 23, 30), true, 0},
      {"across midnight, inside", 22, 3, "XAUUSDc", beijing(2026, 12, 23, 2), true, 0},
      {"across midnight, at the end", 22, 3, "XAUUSDc", beijing(2026, 12, 23, 3), false, beijing(2026, 12, 23, 22)},
      {"across midnight, before the start", 22, 3, "XAUUSDc", beijing(2026, 12, 23, 21, 59), false, 0},
      {"equal hours", 5, 5, "XAUUSDc", beijing(2026, 12, 23, 4), true, 0},
      {"gold on Saturday", 8, 24, "XAUUSDc", beijing(2026, 12, 26, 9), false, beijing(2026, 12, 28, 8)},
      {"crypto on Saturday", 8, 24, "BTCUSD", beijing(2026, 12, 26, 9), true, 0},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock(c.at);
    auto config = std::make_shared<Config>(Config::defaults(dir.path()));
    config->set(keys::trading_start_hour_beijing, c.start_hour);
    config->set(keys::trading_end_hour_beijing, c.end_hour);
    config->set(keys::trading_symbol, c.symbol);
    HybridEngineOptions options;
    options.clock = &clock;
    // The session checks need only the config and the clock, so logger, bridge, requester and
    // executors stay empty.
    HybridEngine engine(config, nullptr, nullptr, dir.path(), {}, nullptr, nullptr, options);
    EXPECT_EQ(engine._in_trading_session(), c.in_session);
    if (c.in_session) {
      // Inside the session the next start is the present moment, not the start of the following
      // window.
      EXPECT_DOUBLE_EQ(epoch_seconds(engine._next_session_start()), c.at);
    }
    if (c.next_start > 0) {
      EXPECT_DOUBLE_EQ(epoch_seconds(engine._next_session_start()), c.next_start);
    }
  }
}

TEST(HybridEngineSession, OutOfSessionRefreshWaitsAndKeepsTheExecutorsRefreshed) {
  EngineOnMt5 f;
  f.config->set(keys::time_constraints_enabled, true);
  f.config->set(keys::trading_start_hour_beijing, 8);
  f.config->set(keys::trading_end_hour_beijing, 9);
  // 07:30 lies before the 8 to 9 window, so the next analysis must land on 08:00 exactly.
  f.mt5.clock.set_wall(from_beijing(2026, 12, 23, 7, 30));
  // The wall clock has just been moved, so the status is published afresh; an old heartbeat would
  // make the account count as offline.
  f.mt5.service->publish_status();
  f.engine->enable();
  const HybridEngineState state = f.engine->refresh();
  EXPECT_EQ(state.mode, "SESSION_WAIT");
  EXPECT_EQ(state.message, "当前处于休市/时间过滤区间，不调用AI；已有保护单继续由执行层管理");
  EXPECT_DOUBLE_EQ(state.next_analysis_at, beijing(2026, 12, 23, 8));
  // Waiting for the session pauses the AI only. Each executor is still refreshed once, which keeps
  // open positions and orders managed.
  EXPECT_EQ(f.ladder->count("refresh"), 1);
  EXPECT_EQ(f.trader->count("refresh_hybrid"), 1);
}

TEST(HybridEngineRefresh, AReachedPriceAlertIsClearedForAnImmediateLook) {
  EngineOnMt5 f;
  f.engine->enable();
  f.engine->update_state([](HybridEngineState& state) {
    // The quote is 2350.1 / 2350.3, so a price of 2350.2 with direction EITHER counts as reached.
    state.price_alert = Json{{"price", 2350.2}, {"direction", "EITHER"}};
    // A time far in the future: any smaller value afterwards proves that the refresh rescheduled
    // the analysis.
    state.next_analysis_at = 1e12;
  });
  const HybridEngineState state = f.engine->refresh();
  EXPECT_TRUE(state.price_alert.is_null());
  EXPECT_LT(state.next_analysis_at, 1e12);
  EXPECT_EQ(f.ladder->count("refresh"), 1);

  f.engine->update_state([](HybridEngineState& state) {
    // 2300.0 is about 50 below the quote, so this BELOW alert is not reached and must survive the
    // refresh.
    state.price_alert = Json{{"price", 2300.0}, {"direction", "BELOW"}};
    state.next_analysis_at = 1e12;
    // A marker text: finding it unchanged shows that a refresh with nothing due leaves the message
    // alone.
    state.message = "等待";
  });
  const HybridEngineState waiting = f.engine->refresh();
  EXPECT_EQ(waiting.price_alert["price"], 2300.0);
  EXPECT_EQ(waiting.message, "等待");
  EXPECT_DOUBLE_EQ(waiting.next_analysis_at, 1e12);
}

// ---- Activity ---------------------------------------------------------------------------------------

TEST(HybridEngineActivity, CountsOnlyTheBrokerConfirmedHybridItems) {
  EngineOnMt5 f;
  const HybridActivity activity = f.engine->_bridge_hybrid_activity();
  ASSERT_TRUE(activity.available) << activity.reason;
  // Two ladder positions and one trader position; the per-executor counts below must add up to the
  // totals.
  EXPECT_EQ(activity.positions, 3);
  EXPECT_EQ(activity.orders, 1);
  EXPECT_EQ(activity.martingale_positions, 2);
  EXPECT_EQ(activity.martingale_orders, 1);
  EXPECT_EQ(activity.trader_positions, 1);
  EXPECT_EQ(activity.trader_orders, 0);
  EXPECT_EQ(activity.trader_position["side"], "LONG");
  EXPECT_DOUBLE_EQ(activity.trader_position["stop_loss"].get<double>(), 2349.0);
  // Reading the activity also stores the account it was read from, which last_account then hands
  // out.
  ASSERT_TRUE(f.engine->last_account());
  EXPECT_TRUE(f.engine->last_account()->online);
}

// "Cannot tell" must stay distinct from "nothing open": an unconfirmed read reports available =
// false with a reason, so its zero counts are not taken for a flat account.
TEST(HybridEngineActivity, UnconfirmedOwnershipIsNeverAnEmptyAccount) {
  {
    SCOPED_TRACE("no hybrid object in pure_ai");
    // This replaces the pure_ai block with one that has counts but no hybrid object, so the
    // trader's ownership cannot be confirmed.
    EngineOnMt5 f(hybrid_account().pure_ai(Json{{"positions", 0}, {"orders", 0}}));
    const HybridActivity activity = f.engine->_bridge_hybrid_activity();
    EXPECT_FALSE(activity.available);
    EXPECT_EQ(activity.reason,
              "当前MT5桥接尚未提供混合订单归属，未把其他模式或旧状态当作混合持仓；请重启BrightloomBridge后恢复");

    f.engine->enable();
    const double now = f.engine->now();
    const HybridEngineState state = f.engine->refresh();
    EXPECT_EQ(state.mode, "HYBRID_SYNC_WAIT");
    EXPECT_EQ(state.message, activity.reason);
    EXPECT_DOUBLE_EQ(state.next_analysis_at, now + 15.0);
    // Not due again until the retry: no second sync-wait stamp.
    f.mt5.clock.advance(std::chrono::seconds(5));
    // Five seconds later the retry still stands at now + 15, not now + 20. If each refresh pushed
    // it back, frequent refreshes would keep the retry from ever coming due.
    EXPECT_DOUBLE_EQ(f.engine->refresh().next_analysis_at, now + 15.0);
  }
  {
    SCOPED_TRACE("offline account");
    EngineOnMt5 f;
    f.mt5.clock.advance(std::chrono::seconds(30));  // the heartbeat goes stale
    const HybridActivity activity = f.engine->_bridge_hybrid_activity();
    EXPECT_FALSE(activity.available);
    EXPECT_EQ(activity.reason, "MT5桥接状态暂不可确认，未把本地历史误判为持仓；15秒后自动重试");
    EXPECT_EQ(activity.positions, 0);
  }
  {
    SCOPED_TRACE("without executors the engine only analyses");
    EngineOnMt5 f(hybrid_account(), false);
    // The same 30 seconds of silence as above, yet without executors the activity stays available.
    f.mt5.clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(f.engine->_bridge_hybrid_activity().available);
  }
}

// ---- Enable, disable, analysis-only -------------------------------------------------------------

TEST(HybridEngineLifecycle, EnableAndDisableTexts) {
  {
    EngineOnMt5 f;
    f.engine->enable();
    HybridEngineState state = f.engine->status();
    EXPECT_TRUE(state.enabled);
    EXPECT_FALSE(state.analysis_only);
    EXPECT_EQ(state.mode, "HYBRID_ANALYZING");
    EXPECT_EQ(state.message, "混合模式已开启，正在识别趋势或震荡并准备受保护执行");
    // The order is part of the check: the terminal is opened first, and only then does enable wait
    // for its bridge.
    EXPECT_EQ(f.trader->calls(), (std::vector<std::string>{"_open_mt5", "_wait_bridge"}));

    f.engine->_bridge_hybrid_activity();  // the broker shows hybrid ladder positions
    f.engine->disable();
    state = f.engine->status();
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.mode, "IDLE");
    EXPECT_EQ(state.message, "混合模式已关闭");
    // With ladder positions standing, disable goes through disable_smart, which asks the ladders
    // out. An engine with nothing open uses switch_off instead, as a later test shows.
    EXPECT_EQ(f.ladder->count("disable_smart"), 1);
    EXPECT_EQ(f.trader->count("disable"), 1);
  }
  {
    EngineOnMt5 f(hybrid_account(), false);
    f.engine->enable();
    const HybridEngineState state = f.engine->status();
    EXPECT_TRUE(state.analysis_only);
    EXPECT_EQ(state.message, "混合模式分析已开启（执行适配器不可用，仅显示分析）");
    // Analysis-only cannot be lifted while there is no executor to place anything, so the flag
    // stays set.
    f.engine->set_analysis_only(false);
    EXPECT_TRUE(f.engine->status().analysis_only);
  }
  {
    EngineOnMt5 f;
    // A failed bridge wait does not undo the enable: the engine stays on and appends the reason to
    // its message.
    f.trader->fail_wait("MT5桥接未上线");
    f.engine->enable();
    const HybridEngineState state = f.engine->status();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.message, "混合模式已开启，正在等待MT5桥接就绪：MT5桥接未上线");
  }
}

TEST(HybridEngineLifecycle, SwitchedOffAtStartItShowsTheIdleStateOfADisable) {
  EngineOnMt5 f;
  EXPECT_EQ(f.engine->status().mode, "HYBRID_ANALYZING");  // a new engine, before the router
  f.engine->switch_off();
  HybridEngineState state = f.engine->status();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "混合模式已关闭");
  // The account does show ladder positions, yet switching off at start must not ask them out as a
  // disable would.
  EXPECT_EQ(f.ladder->count("disable_smart"), 0);
  f.engine->enable();
  EXPECT_EQ(f.engine->status().mode, "HYBRID_ANALYZING");
}

TEST(HybridEngineLifecycle, ExecutorFailuresOnDisableAreLoggedAndTheRestGoesOn) {
  EngineOnMt5 f;
  f.engine->enable();
  f.ladder->set_open_items(1);
  // The ladder's shutdown throws. The trader must still be disabled and the mode must still reach
  // IDLE, with the failure left in the log.
  f.ladder->fail_disable("ladder busy");
  f.engine->disable();
  EXPECT_EQ(f.trader->count("disable"), 1);
  EXPECT_TRUE(f.log.contains("Hybrid executor shutdown deferred: ladder busy"));
  EXPECT_EQ(f.engine->status().mode, "IDLE");
}

TEST(HybridEngineLifecycle, AnalysisOnlyMessageOnlyWhileEnabled) {
  EngineOnMt5 f;
  f.engine->set_analysis_only(true);
  // While the engine is off the switch changes no visible text; its value is kept and takes effect
  // at the next enable.
  EXPECT_EQ(f.engine->status().message, "混合模式尚未分析");
  f.engine->enable();  // starts from the setting the switch wrote
  EXPECT_TRUE(f.engine->status().analysis_only);
  f.engine->set_analysis_only(false);
  EXPECT_FALSE(f.engine->status().analysis_only);
  EXPECT_EQ(f.engine->status().message, "混合模式已开启，正在识别趋势或震荡并准备受保护执行");
  f.engine->set_analysis_only(true);
  EXPECT_EQ(f.engine->status().mode, "HYBRID_ANALYZING");
  EXPECT_EQ(f.engine->status().message, "混合模式只看分析已开启，不会提交新订单");
}

TEST(HybridEngineLifecycle, DisableDuringTheBridgeWaitWins) {
  EngineOnMt5 f;
  // The hook runs disable in the middle of enable's bridge wait, so disable completes first and
  // enable resumes afterwards. Enable must then notice it was overtaken and not write its own
  // state over the newer one.
  f.trader->on_wait_bridge([&] { f.engine->disable(); });
  f.engine->enable();
  const HybridEngineState state = f.engine->status();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "混合模式已关闭");
}

// Whichever of an overlapping enable and disable comes second wins whole: never an enabled engine
// showing "IDLE", nor a switched-off one showing the enable text.
TEST(HybridEngineLifecycle, OverlappingEnableAndDisableEndInOneConsistentState) {
  EngineOnMt5 f;
  // One round may happen to run the two calls one after the other, so many rounds are needed to
  // hit a real overlap.
  for (int round = 0; round < 3000; ++round) {
    // The latch lets both threads go at the same moment; without it the first thread could be done
    // before the second has started.
    std::latch start(2);
    std::thread on([&] {
      start.arrive_and_wait();
      f.engine->enable();
    });
    std::thread off([&] {
      start.arrive_and_wait();
      f.engine->disable();
    });
    on.join();
    off.join();
    const HybridEngineState state = f.engine->status();
    // Either call may win, so the check ties the two fields together instead of expecting a fixed
    // result.
    ASSERT_EQ(state.enabled, state.mode != "IDLE") << "round " << round << ": " << state.message;
  }
}

// Waits (real time, bounded) until `done` holds; the exit runner paces itself on the real clock here.
bool eventually(const std::function<bool()>& done) {
  // This uses the real steady clock, since the fake clock moves only when a test advances it and
  // would not reach a deadline here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // The deadline is looked at only after the condition failed, so the condition is tested at
    // least once. Callers turn a false result into a test failure.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A disable that asks the ladders out drives their exit on its own thread: no refresh is needed,
// and the trader's position stays under its protection.
TEST(HybridEngineLifecycle, DisableRunsTheLaddersExitOnItsOwnThread) {
  EngineOnMt5 f;
  f.engine->enable();
  // This sets only the ladder executor's own count; the account published by the bridge is not
  // changed by it.
  f.ladder->set_open_items(3);
  f.engine->disable();
  ASSERT_TRUE(f.ladder->exit_requested());
  EXPECT_TRUE(eventually([&] { return f.ladder->open_items() == 0; }));
  const HybridEngineState state = f.engine->status();
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "混合模式已关闭");
  // Switching off asks only the ladders out. A safe_close here would end a trader position that
  // should stay protected.
  EXPECT_EQ(f.trader->count("safe_close"), 0);
}

// The user's exit shows as under way until the broker shows nothing of the hybrid executors
// standing, whatever the executors report of themselves.
TEST(HybridEngineLifecycle, TheUsersExitIsCompleteOnlyOnceTheBrokerShowsNothingStanding) {
  EngineOnMt5 f;
  f.engine->enable();
  f.ladder->set_open_items(2);
  f.engine->safe_exit(SafeExitRequest{"手动安全退出"});
  // Waiting for three ladder refreshes after the executor reports itself done gives the exit loop
  // several chances to declare completion too early.
  EXPECT_TRUE(eventually([&] { return !f.ladder->exit_pending() && f.ladder->count("refresh") >= 3; }));
  HybridEngineState state = f.engine->status();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "WAITING_EXIT") << "the broker still shows two ladder positions, an order and a trade";
  // The numbers come from the broker's account, not from set_open_items(2): 2 ladder positions
  // plus 1 trader position are 3, and the short ladder order is the 1.
  EXPECT_EQ(state.message, "混合模式正在安全退出：尚有混合持仓3个、挂单1个，继续平仓撤单");

  // The broker now shows the ladders gone and only the trader's position left, then nothing.
  const auto without_ladders = [](int trader_positions) {
    const auto no_ladder = std::pair{MartingaleSide{}, MartingaleSide{}};
    return AccountBuilder()
        .quote(2350.1, 2350.3)
        .martingale_ai(testing::martingale_ai_block({}, {}, 2350.1, 2350.3, no_ladder))
        .pure_ai(Json{{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", trader_positions}, {"orders", 0}}}});
  };
  // No refresh is called from here on; the exit thread has to pick up each changed account by
  // itself.
  f.mt5.service->set_account(without_ladders(1));
  const std::string one_left = "混合模式正在安全退出：尚有混合持仓1个、挂单0个，继续平仓撤单";
  EXPECT_TRUE(eventually([&] { return f.engine->status().message == one_left; })) << f.engine->status().message;
  EXPECT_EQ(f.engine->status().mode, "WAITING_EXIT");

  f.mt5.service->set_account(without_ladders(0));
  EXPECT_TRUE(eventually([&] { return f.engine->status().mode == "IDLE"; }));
  state = f.engine->status();
  EXPECT_EQ(state.message, "混合模式已安全退出：混合马丁与交易员的持仓和挂单均已清空，智能交易已关闭");
}

TEST(HybridEngineLifecycle, AnEngineThatNeverTradedRequestsNoExitOnDisableOrStop) {
  // The ladder's hybrid sides are given but empty, so the account confirms that no ladder is open
  // instead of leaving it unknown.
  EngineOnMt5 f(AccountBuilder().quote(2350.1, 2350.3).martingale_ai(testing::martingale_ai_block(
      {}, {}, 2350.1, 2350.3, std::pair{MartingaleSide{}, MartingaleSide{}})));
  f.engine->disable();  // as the router switches engines off at start
  f.engine->enable();
  f.engine->refresh();
  f.engine->disable();
  f.engine->stop();
  EXPECT_EQ(f.ladder->count("disable_smart"), 0);
  // Two disables and one stop, each ending in a switch_off that requests no exit.
  EXPECT_EQ(f.ladder->count("switch_off"), 3);
  EXPECT_FALSE(f.ladder->exit_requested());
  EXPECT_EQ(f.trader->count("disable"), 3);  // keeps its position under protection, closes nothing
  EXPECT_EQ(f.trader->count("safe_close"), 0);
  EXPECT_EQ(f.engine->status().mode, "IDLE");
}

TEST(HybridEngineLifecycle, StopPressesOnlyAnExitTheUserAskedFor) {
  {
    // Ladders open, no exit asked: the application's exit leaves them under their protection.
    EngineOnMt5 f;
    f.engine->enable();
    f.ladder->set_open_items(2);
    f.engine->stop();
    EXPECT_EQ(f.ladder->count("disable_smart"), 0);
    EXPECT_FALSE(f.ladder->exit_requested());
    EXPECT_FALSE(f.engine->status().enabled);
  }
  {
    // The user's safe exit still runs at the application's exit: it is made immediate.
    EngineOnMt5 f;
    f.engine->enable();
    f.ladder->set_open_items(2);
    // A ladder that cannot refresh cannot finish its exit, so stop is sure to find it pending.
    // Otherwise the exit thread might complete first and the count below would vary between runs.
    f.ladder->fail_refresh("the terminal does not answer");  // its exit cannot move on
    f.engine->safe_exit(SafeExitRequest{"手动安全退出"});
    f.engine->stop();
    // Making the running exit immediate goes through disable_smart, so one call means stop pressed
    // it exactly once.
    EXPECT_EQ(f.ladder->count("disable_smart"), 1);
  }
  {
    // That exit already finished: nothing is left to press on.
    EngineOnMt5 f;
    f.engine->enable();
    f.ladder->set_open_items(1);
    f.engine->safe_exit(SafeExitRequest{"手动安全退出"});
    // The wait is needed before stop: while the exit is still pending, stop would press it and the
    // expected count of 0 would fail.
    EXPECT_TRUE(eventually([&] { return !f.ladder->exit_pending(); }));  // the ladder's last item closes
    f.engine->stop();
    EXPECT_EQ(f.ladder->count("disable_smart"), 0);
  }
}

TEST(HybridEngineLifecycle, AfterASafeExitADueCycleHandsNothingToEitherExecutor) {
  EngineOnMt5 f;
  f.engine->enable();
  f.engine->safe_exit(SafeExitRequest{"手动安全退出"});
  HybridEngineState state = f.engine->status();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "WAITING_EXIT");
  EXPECT_EQ(f.trader->count("safe_close"), 1);
  // The block sits in the executor as well as in the engine, so a plan handed over by a late cycle
  // would be turned down too.
  EXPECT_FALSE(f.trader->plans_allowed());
  for (int pass = 0; pass < 5; ++pass) f.engine->refresh();  // the analysis is due all along
  EXPECT_EQ(f.trader->count("execute_hybrid_plan"), 0);
  EXPECT_EQ(f.ladder->count("execute_hybrid_pending_plan"), 0);
  EXPECT_TRUE(eventually([&] { return f.ladder->count("refresh") >= 3; }));  // the exits themselves keep running
  // The executor itself refuses while hybrid trading is off, and takes plans again once enabled.
  const AccountState online = f.mt5.bridge->read_fresh_state();
  // Calling the executor directly bypasses the engine, which shows that the refusal is the
  // executor's own. Enabling again must lift it.
  EXPECT_THROW(f.trader->execute_hybrid_plan(Json::object(), Json::object(), online), RuntimeError);
  f.engine->enable();
  EXPECT_NO_THROW(f.trader->execute_hybrid_plan(Json::object(), Json::object(), online));
}

TEST(HybridEngineLifecycle, ExecutorRefreshFailuresAreLogged) {
  EngineOnMt5 f;
  f.ladder->fail_refresh("tick failed");
  f.trader->fail_refresh("reconcile failed");
  // Both executors fail in one pass, and both log lines are expected: the ladder's exception must
  // not skip the trader's refresh.
  f.engine->_refresh_execution_adapters();
  EXPECT_TRUE(f.log.contains("Hybrid martingale lifecycle refresh failed: tick failed"));
  EXPECT_TRUE(f.log.contains("Hybrid trader lifecycle refresh failed: reconcile failed"));
}

// ---- Scope ------------------------------------------------------------------------------------------

TEST(HybridEngineScope, BindsTheAccountAndLoadsTheFilterKey) {
  EngineOnMt5 f;
  AccountState account = f.mt5.bridge->read_fresh_state();
  // Without an account the scope falls back to the account name "unbound" and keeps the profile
  // "medium".
  const ScopePaths unbound = f.engine->set_scope();
  EXPECT_EQ(unbound.account(), "unbound");
  EXPECT_EQ(unbound.profile(), "medium");

  // Built from the same parts the engine should use: root, mode, symbol, account key and profile.
  // Equality with the bound scope below therefore checks the whole path.
  const ScopePaths expected(f.mt5.temp.path(), "hybrid", "XAUUSDc", mt5_account_key(account), "medium");
  // The file has to exist before the scope is bound, because binding is what loads the key into
  // the state.
  write_json_atomic(expected.data_root() / "hybrid_runtime.json", Json{{"last_filter_ai3_key", "2026-12-23"}});
  const ScopePaths bound = f.engine->set_scope(account);
  EXPECT_EQ(bound, expected);
  EXPECT_TRUE(std::filesystem::is_directory(bound.log_root()));
  EXPECT_EQ(f.engine->scope(), expected);
  EXPECT_EQ(f.engine->status().last_filter_ai3_key, "2026-12-23");

  // A runtime file that does not parse must neither fail the binding nor leave the previously
  // loaded key in place.
  testing::write_file(expected.data_root() / "hybrid_runtime.json", "{not json");
  f.engine->set_scope(account);
  EXPECT_EQ(f.engine->status().last_filter_ai3_key, "");
}

// ---- AI4 display copy ---------------------------------------------------------------------------------

TEST(HybridEngineAi4Copy, TheLaterReviewWinsAndTheTraderOnEqualTimes) {
  struct Case {
    const char* name;
    // Both review times are offsets in seconds from 10:00 Beijing time; for example 5 against 3
    // makes the trader's review the later one.
    double trader_seconds;
    double ladder_seconds;
    const char* source;
  };
  const double ten = beijing(2026, 12, 23, 10);
  for (const Case& c : {Case{"trader newer", 5, 3, "交易员持仓管理"}, Case{"ladder newer", 3, 5, "马丁持仓管理"},
                        Case{"equal times", 4, 4, "交易员持仓管理"}}) {
    SCOPED_TRACE(c.name);
    EngineOnMt5 f;
    f.trader->set_ai4(Json{{"action", "HOLD"}}, utc_iso_text(from_epoch_seconds(ten + c.trader_seconds)));
    f.ladder->set_ai4(Json{{"action", "TIGHTEN"}});
    // The trader's review is given its time directly, while the ladder's comes with the log entry
    // written here.
    f.ladder->write_ai4_log("review.json", ten + c.ladder_seconds);
    f.engine->_refresh_execution_adapters();
    const Json copy = f.engine->last_ai4();
    EXPECT_EQ(copy["_hybrid_source"], c.source);
    if (std::string(c.source) == "马丁持仓管理") {
      EXPECT_EQ(copy["action"], "TIGHTEN");
      // The copy carries the time of the ladder's log entry, so with 3 against 5 it reads 10:00:05
      // Beijing time in UTC form.
      EXPECT_EQ(copy["_generated_at"], utc_iso_text(from_epoch_seconds(ten + c.ladder_seconds)));
    } else {
      EXPECT_EQ(copy["action"], "HOLD");
    }
  }
}

TEST(HybridEngineAi4Copy, AGoneTraderReviewClearsOnlyItsOwnCopy) {
  EngineOnMt5 f;
  f.trader->set_ai4(Json{{"action", "HOLD"}}, "2026-12-23T02:00:05Z");
  f.engine->_refresh_execution_adapters();
  EXPECT_EQ(f.engine->last_ai4()["_hybrid_source"], "交易员持仓管理");
  // The trader withdraws its review and the ladder has none, so the copy that was labelled as the
  // trader's has nothing to replace it and must become null.
  f.trader->set_ai4(nullptr, nullptr);
  f.engine->_refresh_execution_adapters();
  EXPECT_TRUE(f.engine->last_ai4().is_null());
}

// ---- Shared with the window ---------------------------------------------------------------------------

TEST(HybridEngineShared, EngineStateCarriesTheAttributesTheWindowReads) {
  EngineOnMt5 f;
  // The scope and the activity are read first because the log_root and last_account attributes
  // checked below are filled by these two calls.
  f.engine->set_scope(f.mt5.bridge->read_fresh_state());
  f.engine->_bridge_hybrid_activity();
  const EngineState state = f.engine->engine_state();
  EXPECT_EQ(state.mode, "HYBRID_ANALYZING");
  EXPECT_TRUE(state.attributes["execution_available"].get<bool>());
  EXPECT_TRUE(state.attributes["scope"]["log_root"].is_string());
  EXPECT_TRUE(state.attributes["last_account"]["online"].get<bool>());
  EXPECT_THROW(f.engine->open_venue(), RuntimeError);
  const Json exit = f.engine->safe_exit(SafeExitRequest{"手动安全退出"});
  // One result per executor: the ladder is asked through safe_exit and the trader through
  // safe_close, once each.
  EXPECT_EQ(exit["results"].size(), 2u);
  EXPECT_EQ(f.ladder->count("safe_exit"), 1);
  EXPECT_EQ(f.trader->count("safe_close"), 1);
}

TEST(HybridEngineShared, OrderFlowIsTheTradersFeedElseOneForTheCurrentSymbol) {
  EngineOnMt5 without(hybrid_account(), false);
  EXPECT_EQ(without.engine->order_flow()->symbol(), "XAUUSDT");
  // The symbol is changed on a living engine, so the feed must follow the current config rather
  // than the symbol seen at construction.
  without.config->set(keys::trading_symbol, "BTCUSD");
  EXPECT_EQ(without.engine->order_flow()->symbol(), "BTCUSDT");

  EngineOnMt5 with;
  const auto feed = pure_ai::delta_feed_for("ETHUSD");
  with.trader->set_delta(feed);
  // The feeds are compared by pointer: the engine must hand out the trader's own feed, not a
  // second one for the same symbol.
  EXPECT_EQ(with.engine->order_flow(), feed);
}

// Refresh on one thread while others switch the engine and copy its state.
TEST(HybridEngineThreads, RefreshRacesControlsAndReaders) {
  EngineOnMt5 f;
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    // This loop alone bounds the test. The other threads run until `stop` is set after the 60
    // refreshes, each of which moves the fake clock one second.
    for (int i = 0; i < 60; ++i) {
      f.engine->refresh();
      f.mt5.clock.advance(std::chrono::seconds(1));
    }
    stop = true;
  });
  std::thread switcher([&] {
    while (!stop) {
      // Enable and disable are called back to back with no pause, so refreshes meet the engine in
      // both states and in between.
      f.engine->enable();
      f.engine->disable();
    }
  });
  std::thread analysis_only([&] {
    bool on = false;
    while (!stop) f.engine->set_analysis_only(on = !on);
  });
  std::thread reader([&] {
    while (!stop) {
      // The reader works on copies, so a mode string caught in the middle of a write would show up
      // here or in a thread checker.
      const HybridEngineState state = f.engine->status();
      const EngineState copy = f.engine->engine_state();
      (void)f.engine->last_ai4();
      (void)f.engine->scope();
      EXPECT_FALSE(state.mode.empty());
      EXPECT_FALSE(copy.mode.empty());
    }
  });
  refresher.join();
  switcher.join();
  analysis_only.join();
  reader.join();
  // Whatever order the threads ran in, a further disable must still bring the engine to rest.
  f.engine->disable();
  EXPECT_EQ(f.engine->status().mode, "IDLE");
}

}  // namespace
}  // namespace brightloom
