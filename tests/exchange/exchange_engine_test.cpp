// The exchange trader's binding, controls and loop on both fake venues, and the real loop thread
// under concurrent controls.
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_protection.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "support/exchange_engine_fixture.h"
#include "support/file_watch.h"
#include "support/trade_plans.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ExchangeEngineFixture;
using testing::FakeResponse;

// Counts the hooks the loop reaches and fails passes on request.
class ProbeEngine : public ExchangeEngine {
 public:
  using ExchangeEngine::ExchangeEngine;
  // stop() has to run here, while the counters, fail_with and the overrides still exist. When the
  // base destructor runs, the derived part is already destroyed and a virtual call resolves to the
  // base class, so a loop still running then would reach the real hooks or dead fields.
  ~ProbeEngine() override { stop(); }
  // The counters are atomic because the hooks can run on another thread than the one that reads
  // them: the thread test starts the real loop, and the end-of-day review has a thread of its own.
  std::atomic<int> analyses{0};
  std::atomic<int> managed{0};
  std::atomic<int> daily{0};
  std::optional<std::string> fail_with;  // set by the test thread before the pass
  // Counts instead of asking the AI, so a test can tell that a pass got as far as the analysis. No
  // plan, order or state change follows from it, and mode and message stay as the loop left them.
  void _analyze() override { ++analyses; }
  // Stands in for the AI's work on an open position. The checks on protection and holding time are
  // not replaced, so they still act on the venue in tests that use this class.
  void _manage(const Json&, const std::vector<Json>&) override { ++managed; }
  void _daily_review(const std::string&) override { ++daily; }
  // The tests' way to make a pass fail with a chosen text: while fail_with is set, each pass that
  // gets here throws it as an ExchangeAPIError. Returning false lets the pass go on to its other
  // steps, which is how the analysis counter can still rise.
  bool _run_isolated_cycle() override {
    if (fail_with) throw ExchangeAPIError(*fail_with);
    return false;
  }
};

// Gives back the text of whatever std::exception the call throws, so a test can compare the exact
// message without depending on the exception's type.
std::string error_of(const std::function<void()>& call) { return testing::error_text<std::exception>(call); }

// A pending record as if a LIMIT long at 100 with stop 95 and target 110 had been sent. Tests put
// it into the state without submitting anything; first_fill_seen is false, so a fill that shows up
// next counts as the first one. The stop of 95 is what a later pass places for that fill.
Json pending_long() {
  return Json{{"order_id", "1"},
              {"plan",
               {{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", "LIMIT"},
                {"entry_price", "100"},
                {"stop_price", "95"},
                {"take_profit_price", "110"},
                {"confidence", 80},
                {"expires_minutes", 30}}},
              {"layers", Json::array()},
              {"first_fill_seen", false},
              {"filled_layers", 0}};
}

// One fixture per test, built for the venue named by the test parameter. make() returns a
// ProbeEngine, so the tests based on this struct run the real loop logic with the AI steps
// replaced by counters.
struct EngineTest : ::testing::TestWithParam<std::string> {
  ExchangeEngineFixture fixture{GetParam()};
  ProbeEngine& make() { return fixture.make_as<ProbeEngine>(); }
};

// Each TEST_P body runs once per name listed here. Where the venues differ in paths, field names
// or order forms, the body branches on fixture.okx(); everything outside those branches has to
// hold on both.
INSTANTIATE_TEST_SUITE_P(Venues, EngineTest, ::testing::Values("binance", "okx"));

// ---- Binding -----------------------------------------------------------------------------------------

TEST_P(EngineTest, BindsPerProfileScopesAndCopiesLegacyHistoryOnceIntoTheClaimingProfile) {
  // The legacy folders go straight from the symbol to the account key. The folders the engine
  // binds to have "profiles" and the profile name in between, so both layouts can stand side by
  // side under one root.
  const std::string key = exchange_account_key(fixture.account_id);
  const std::string sym = symbol_key(fixture.symbol);
  const fs::path legacy_log = fixture.root() / "log_exchange" / sym / key;
  const fs::path legacy_data = fixture.root() / "data" / "scopes" / "exchange" / sym / key;
  // The old files must exist before make(), because binding the account is the step that copies
  // them. Written later, they would not be there to claim.
  testing::write_file(legacy_log / "ai1" / "20240101_000000_000000.txt", R"({"time":"2024-01-01T00:00:00+08:00"})");
  testing::write_file(legacy_data / "latest_ai3.json", R"({"review_time_utc":"2024-01-01T00:00:00"})");
  // A second legacy place: an orders folder directly below the plain account id, with neither
  // symbol nor key in the path. Its content has to end up in the bound profile's orders folder as
  // well.
  testing::write_file(fixture.root() / "log_exchange" / fixture.account_id / "orders" / "old.txt", "{}");

  ExchangeEngine& engine = make();
  const fs::path log = fixture.root() / "log_exchange" / sym / "profiles" / "short" / key;
  const fs::path data = fixture.root() / "data" / "scopes" / "exchange" / sym / "profiles" / "short" / key;
  // An ASSERT, since the checks below look for files under this path and would say nothing useful
  // if the engine were bound elsewhere.
  ASSERT_EQ(engine.account_log(), log);
  EXPECT_EQ(engine.account_data(), data);
  EXPECT_EQ(engine.engine_state().attributes["connected"], true);
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", "orders"}) EXPECT_TRUE(fs::is_directory(log / role)) << role;
  EXPECT_TRUE(fs::exists(log / "ai1" / "20240101_000000_000000.txt"));
  EXPECT_TRUE(fs::exists(data / "latest_ai3.json"));
  EXPECT_TRUE(fs::exists(log / "orders" / "old.txt"));
  EXPECT_EQ(engine.settlement_currency(), "USDT");

  // A marker saved under the short profile. After the switch it must still be in short's
  // runtime.json and be gone from the live state, which shows that the two profiles do not share a
  // file and that the switch does not carry old state along.
  engine.update_state([](ExchangeState& s) { s.last_result_message = "short scope"; });
  engine._save();
  engine.switch_timeframe_profile("swing");
  const fs::path swing_log = fixture.root() / "log_exchange" / sym / "profiles" / "swing" / key;
  const fs::path swing_data = fixture.root() / "data" / "scopes" / "exchange" / sym / "profiles" / "swing" / key;
  EXPECT_EQ(engine.account_log(), swing_log);
  // The legacy files went to the first profile that was bound. A second profile must not receive
  // them too, or one account's history would be counted under both.
  EXPECT_FALSE(fs::exists(swing_log / "ai1" / "20240101_000000_000000.txt"));
  EXPECT_FALSE(fs::exists(swing_data / "latest_ai3.json"));
  EXPECT_FALSE(fs::exists(swing_log / "orders" / "old.txt"));
  EXPECT_EQ(read_json_object(swing_data / "runtime.json")["message"], "已切换为中线，上一时间框架策略已清除，将重新分析");
  EXPECT_EQ(read_json_object(data / "runtime.json")["last_result_message"], "short scope");
  EXPECT_EQ(engine.status().last_result_message, "");
}

TEST_P(EngineTest, AFailedBindingLeavesTheEngineUnboundWithTheReasonUntilReconfigure) {
  // The instrument list is read while binding, and the count of -1 keeps the fault in force for
  // every try. make() itself must not throw: the engine exists without an api() and carries the
  // reason in its message.
  if (fixture.okx()) {
    fixture.okx_venue.add_fault("/api/v5/public/instruments", FakeResponse::json("{}", 500), std::nullopt, -1);
  } else {
    fixture.binance.add_fault("/fapi/v1/exchangeInfo", FakeResponse::json("{}", 500), std::nullopt, -1);
  }
  ExchangeEngine& engine = make();
  EXPECT_EQ(engine.api(), nullptr);
  EXPECT_EQ(engine.engine_state().attributes["connected"], false);  // the window shows it as not configured
  EXPECT_EQ(engine.status().mode, "IDLE");
  EXPECT_EQ(engine.status().message.front(), '[');
  // With no api() there is nothing to trade on, so enable() refuses with a text for the user
  // instead of switching on an unbound engine.
  EXPECT_EQ(error_of([&] { engine.enable(); }), "请先在设置中选择并测试交易所账户和品种");
}

TEST_P(EngineTest, AnUnreadableRuntimeFileIsSetAsideBeforeTheNextSave) {
  // The first engine serves only to find out the runtime path. It has to be dropped before the
  // file is replaced, otherwise its own saves could overwrite the broken content.
  make();
  const fs::path runtime = fixture.engine().runtime_path();
  fixture.drop();
  // next_analysis_at holds text where a number belongs. Restoring stops at that value: enabled,
  // read before it, is kept, and pending, read after it, stays empty.
  testing::write_file(runtime, R"({"enabled": true, "mode": "ENTRY_PENDING", "next_analysis_at": "soon", "pending": {"order_id": "7"}})");
  ExchangeEngine& engine = make();
  EXPECT_TRUE(engine.status().enabled);         // restored before the bad value
  EXPECT_TRUE(engine.status().pending.is_null());  // after it: not restored
  engine._save();
  // The broken file still names order 7, which the restored state no longer knows. Saving over it
  // would lose that trace, so the old content has to survive beside it with the extension
  // .corrupt.
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(runtime.parent_path())) {
    if (entry.path().extension() == ".corrupt") {
      kept = testing::read_file(entry.path()).find("\"7\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(read_json_object(runtime).contains("owned_order_ids"));
}

// ---- Controls --------------------------------------------------------------------------------------------

TEST_P(EngineTest, EnableHasThreeOutcomes) {
  ExchangeEngine& engine = make();
  engine.enable();
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_EQ(engine.status().message, "交易员模式 · 交易所已开启，立即分析");

  // This order keeps resting while the position is added below. The third enable() therefore sees
  // both, and the position decides the mode and the message.
  fixture.add_user_limit("BUY", "90", "1");
  engine.enable();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_ORDER_WAIT");
  EXPECT_EQ(engine.status().message, "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析");

  fixture.set_position("1", "100");
  engine.enable();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(engine.status().message, "检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析");
  EXPECT_TRUE(engine.status().enabled);
  // The switch is saved as on even though the engine can only wait. A restart thus resumes the
  // wait instead of coming up switched off.
  EXPECT_EQ(read_json_object(engine.runtime_path())["enabled"], true);
}

TEST_P(EngineTest, DisableWithAPositionMonitorsAndCancelsNothing) {
  ExchangeEngine& engine = make();
  engine.enable();
  fixture.set_position("1", "100");
  // The stop at 95 matters for the text: the message about server-side protection is given when a
  // stop stands at the venue. The order count is taken after this setup, so a difference can only
  // come from disable().
  fixture.add_user_protection("95", "110");
  const std::size_t before = fixture.order_changes();
  engine.disable();
  EXPECT_FALSE(engine.status().enabled);
  EXPECT_EQ(engine.status().mode, "MONITORING_POSITION");
  EXPECT_EQ(engine.status().message, "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效");
  EXPECT_EQ(fixture.order_changes(), before);
}

// Without any stop on the venue the status does not speak of server-side protection: a
// conditional take-profit alone is no stop.
TEST_P(EngineTest, DisableWithABarePositionSaysItHasNoStop) {
  ExchangeEngine& engine = make();
  engine.enable();
  fixture.set_position("1", "100");
  // On OKX a conditional order can carry a stop trigger, a target trigger or both, so the order
  // type alone does not tell them apart. This row has tpTriggerPx and no slTriggerPx and must not
  // be taken for a stop; on Binance the order type itself says take-profit.
  if (fixture.okx()) {
    fixture.okx_venue.add_algo_order(Json{{"instId", fixture.symbol}, {"algoClOrdId", "webusertake"}, {"side", "sell"},
                                          {"ordType", "conditional"}, {"sz", "1"}, {"tpTriggerPx", "110"},
                                          {"posSide", "net"}, {"state", "live"}});
  } else {
    fixture.binance.add_algo_order(Json{{"clientAlgoId", "web_take"}, {"orderType", "TAKE_PROFIT_MARKET"},
                                        {"side", "SELL"}, {"triggerPrice", "110"}, {"quantity", "1"}});
  }
  engine.disable();
  EXPECT_EQ(engine.status().message, "智能交易已关闭：已有仓位和挂单保留；该持仓在交易所没有本程序的止损，请自行确认保护");
}

TEST_P(EngineTest, SafeCloseEndsTheOwnTradeEitherWay) {
  ProbeEngine& engine = make();
  engine.enable();
  // Three things make this the engine's trade: an active lifecycle record, a fill attributed to
  // the engine and the opening time. A bare position without them is the user's, and safe_close
  // refuses to touch it.
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now(); });
  // With false the trade ends but the engine stays on and goes straight back to analysing. Called
  // without an argument, as further down, safe_close also switches the engine off. The two ways
  // are recorded with different close reasons.
  engine.safe_close(false);
  ExchangeState state = engine.status();
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_EQ(state.message, "本笔交易已结束，智能交易保持开启，立即准备下一轮分析");
  EXPECT_FALSE(state.position_opened_at);
  Json last = fixture.records("orders").back();
  EXPECT_EQ(last["event"], "safe_close");
  EXPECT_EQ(last["disable_engine"], false);
  EXPECT_EQ(last["lifecycle"]["close_reason"], "ai_or_max_holding_close");
  EXPECT_TRUE(engine.api()->live_positions(fixture.symbol).empty());

  // The opening time stays empty this time, because the first close cleared it. The lifecycle
  // record and the fill are enough for the position to count as the engine's own.
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  engine.safe_close();
  state = engine.status();
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "交易所仓位与挂单已清理，智能交易已人工关闭");
  last = fixture.records("orders").back();
  EXPECT_EQ(last["disable_engine"], true);
  EXPECT_EQ(last["lifecycle"]["close_reason"], "manual_safe_close");
}

TEST_P(EngineTest, SafeCloseWithoutATradeOfItsOwnNeverClosesTheUsersPosition) {
  ExchangeEngine& engine = make();
  engine.enable();
  fixture.set_position("1", "100");
  const std::size_t before = fixture.order_changes();
  // The call throws and sends nothing, yet it still switches the engine off. The user asked for a
  // stop, and the refusal concerns only the position that is not the engine's.
  EXPECT_EQ(error_of([&] { engine.safe_close(); }),
            "检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析");
  EXPECT_EQ(fixture.order_changes(), before);
  EXPECT_FALSE(engine.status().enabled);
  EXPECT_FALSE(engine.api()->live_positions(fixture.symbol).empty());
}

TEST_P(EngineTest, ReconfigureAndProfileSwitchRefuseWhileBusy) {
  ExchangeEngine& engine = make();
  engine.enable();
  // Being switched on is reason enough to refuse, even with a flat account. After disable() the
  // same text comes from the resting order instead, so both reasons are covered one at a time.
  EXPECT_EQ(error_of([&] { engine.reconfigure(); }), "交易所账户运行或有仓位挂单时不能切换");
  engine.disable();
  fixture.add_user_limit("BUY", "90", "1");
  EXPECT_EQ(error_of([&] { engine.reconfigure(); }), "交易所账户运行或有仓位挂单时不能切换");
  EXPECT_EQ(error_of([&] { engine.switch_timeframe_profile("swing"); }),
            "交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");

  // A fresh and empty venue: here only the engine's own pending record speaks against a switch. An
  // entry the engine still follows must block it even if the venue shows no position and no order.
  ExchangeEngineFixture flat{GetParam()};
  ExchangeEngine& idle = flat.make();
  idle.update_state([](ExchangeState& s) { s.pending = pending_long(); });
  EXPECT_EQ(error_of([&] { idle.switch_timeframe_profile("swing"); }),
            "交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  // The refusal has to come before the setting is written. Otherwise the config would name swing
  // while the engine is still bound to the folders of short.
  EXPECT_EQ(flat.config.get(keys::pure_ai_timeframe_profile), "short");
  idle.update_state([](ExchangeState& s) { s.pending = nullptr; });
  idle.reconfigure();
  EXPECT_NE(idle.api(), nullptr);
}

TEST_P(EngineTest, FrequencyChangeReanalysesOnlyWhenFlatAndIdle) {
  ExchangeEngine& engine = make();
  engine.enable();
  // An armed trigger means the engine is in the middle of a confirmation, which a new frequency
  // must not throw away. The 42 is just a value other than zero, so the reset to 0 can be seen
  // once the trigger is gone.
  engine.update_state([](ExchangeState& s) {
    s.scalp_trigger = Json{{"armed", true}};
    s.next_analysis_at = 42;
    s.mode = "SCALP_CONFIRMATION_WAIT";
  });
  engine.apply_frequency_change();
  EXPECT_EQ(engine.status().mode, "SCALP_CONFIRMATION_WAIT");
  engine.update_state([](ExchangeState& s) { s.scalp_trigger = nullptr; });
  engine.apply_frequency_change();
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_EQ(engine.status().next_analysis_at, 0.0);
  EXPECT_NE(engine.status().message.find("交易频率已切换为"), std::string::npos);
}

// ---- The loop --------------------------------------------------------------------------------------------

TEST_P(EngineTest, SwitchedOffPassesWriteNoStateFileUntilSomethingChanges) {
  ProbeEngine& engine = make();
  // The first pass may write the file, and the watch starts after it. The five passes that follow
  // find nothing changed, so any write would show up in the watch as needless.
  engine.run_pass();
  ASSERT_TRUE(fs::exists(engine.runtime_path()));
  const testing::FileWatch watch(fixture.root());
  for (int i = 0; i < 5; ++i) {
    fixture.advance(3);
    EXPECT_EQ(engine.run_pass(), 3.0);
  }
  EXPECT_EQ(engine.status().mode, "IDLE");
  EXPECT_EQ(watch.written(), std::vector<std::string>{});

  // A change of mode must still reach the disk at once, and nothing else may be written with it:
  // the list holds the runtime file alone, as a path relative to the root.
  fixture.set_position("1", "100");
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ((*try_read_json(engine.runtime_path()))["mode"], "MONITORING_POSITION");
  EXPECT_EQ(watch.written(), std::vector<std::string>{engine.runtime_path().lexically_relative(fixture.root()).string()});
}

TEST_P(EngineTest, AManualPositionIsWaitedOutUntouched) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.set_position("1", "100");
  fixture.add_user_protection("95", "110");
  const std::size_t before = fixture.order_changes();
  EXPECT_EQ(engine.run_pass(), 3.0);
  ExchangeState state = engine.status();
  EXPECT_EQ(state.mode, "EXTERNAL_POSITION_WAIT");
  // The analysis is pushed 30 seconds ahead while the loop itself still returns 3 seconds, so the
  // account is looked at far more often than an analysis could start.
  EXPECT_DOUBLE_EQ(state.next_analysis_at, fixture.now() + 30.0);
  EXPECT_EQ(fixture.order_changes(), before);

  // Only the position goes; the user's stop and target stay listed. The next pass comes 3 seconds
  // later, well inside those 30 seconds, and still changes the mode, so the look for foreign
  // positions and orders does not wait for the analysis time.
  fixture.set_position("0", "0");
  fixture.advance(3);
  engine.run_pass();  // the user's orders still rest: foreign orders wait too
  EXPECT_EQ(engine.status().mode, "EXTERNAL_ORDER_WAIT");
  EXPECT_EQ(engine.analyses.load(), 0);
  EXPECT_EQ(fixture.order_changes(), before);
}

TEST_P(EngineTest, AnUnprotectedOwnFillIsClosedAfterTheGraceIntoASafetyPause) {
  // The pause depends on the profile, 10 minutes for short and 30 for swing. The profile has to be
  // set before the engine is made, so each round builds its own fixture.
  for (const std::string profile : {"short", "swing"}) {
    ExchangeEngineFixture local{GetParam()};
    local.config.set(keys::pure_ai_timeframe_profile, profile);
    ProbeEngine& engine = local.make_as<ProbeEngine>();
    engine.enable();
    local.add_user_protection("95", "110");  // a user's orders never count as protection
    // The venue acknowledges the protection, answers for it as resting, but never lists it.
    if (local.okx()) {
      local.okx_venue.add_fault(
          "POST /api/v5/trade/order-algo",
          FakeResponse::json(R"({"code":"0","msg":"","data":[{"algoId":"1","sCode":"0","sMsg":""}]})"), std::nullopt,
          -1);
      local.okx_venue.add_fault("GET /api/v5/trade/order-algo",
                                FakeResponse::json(R"({"code":"0","msg":"","data":[{"algoId":"1","state":"live"}]})"),
                                std::nullopt, -1);
    } else {
      // One fault answers for both placing and looking up, as Binance uses the same path for the
      // two. The order list is read elsewhere and stays truthful, so the acknowledged order is
      // missing there.
      local.binance.add_fault("/fapi/v1/algoOrder",
                              FakeResponse::json(R"({"algoId":1,"clientAlgoId":"qms1","algoStatus":"NEW"})"),
                              std::nullopt, -1);
    }
    local.begin_trade();
    // The pending record comes before the fill, so the pass sees its own entry filling rather than
    // a position out of nowhere.
    engine.update_state([](ExchangeState& s) { s.pending = pending_long(); });
    local.own_fill("LONG", "1");
    EXPECT_EQ(engine.run_pass(), 1.0) << profile;  // inside the 15 s grace
    EXPECT_EQ(engine.status().pending["first_fill_seen"], true);
    // 16 seconds are past the 15 second grace. Until then the pass asks to be repeated after 1
    // second instead of 3, and once the position is closed it returns 0, so the next pass follows
    // without a wait.
    local.advance(16);
    EXPECT_EQ(engine.run_pass(), 0.0);
    const ExchangeState state = engine.status();
    const int minutes = profile == "short" ? 10 : 30;
    EXPECT_EQ(state.mode, "SAFETY_WAIT");
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.safety_locked);
    EXPECT_DOUBLE_EQ(state.next_analysis_at, local.now() + minutes * 60.0);
    EXPECT_EQ(state.message, "检测到持仓缺少完整保护，已紧急退出；安全暂停" + std::to_string(minutes) +
                                 "分钟后自动自检并重新分析，智能交易保持开启");
    EXPECT_TRUE(engine.api()->live_positions(local.symbol).empty());
    EXPECT_EQ(local.events().back(), "missing_protection_emergency_close");
    bool active = true;
    // The record must be closed together with the position. Were it still active, a position
    // opened by hand during the pause would look like the engine's trade and would be closed too.
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active().has_value(); });
    EXPECT_FALSE(active) << "the closed trade is over";
    EXPECT_TRUE(state.pending.is_null());
    EXPECT_FALSE(state.position_opened_at);

    // A position the user opens by hand during the pause is not taken for the closed trade.
    local.set_position("1", "100");
    const std::size_t before = local.order_changes();
    local.advance(3);
    engine.run_pass();
    EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT") << profile;
    EXPECT_FALSE(engine.api()->live_positions(local.symbol).empty());
    EXPECT_EQ(local.order_changes(), before);
  }
}

TEST_P(EngineTest, ASafetyPauseEndsOnTimeOrAtOnceForAManualPosition) {
  ProbeEngine& engine = make();
  engine.enable();
  // A pause as an emergency close leaves it, with 600 seconds to go. The first pass must leave it
  // alone; 601 seconds later it is over.
  engine.update_state([&](ExchangeState& s) {
    s.safety_locked = true;
    s.mode = "SAFETY_WAIT";
    s.next_analysis_at = fixture.now() + 600;
  });
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "SAFETY_WAIT");
  fixture.advance(601);
  engine.run_pass();
  EXPECT_FALSE(engine.status().safety_locked);
  EXPECT_EQ(engine.status().message, "10分钟安全暂停结束，自检确认账户可交易，正在自动重新分析");
  EXPECT_EQ(engine.analyses.load(), 1);  // in the same pass

  // Locked again, this time with the full 600 seconds left. The user's position ends the pause at
  // once, since waiting for a foreign position already keeps the engine from trading.
  engine.update_state([&](ExchangeState& s) {
    s.safety_locked = true;
    s.next_analysis_at = fixture.now() + 600;
  });
  fixture.set_position("1", "100");
  engine.run_pass();
  EXPECT_FALSE(engine.status().safety_locked);
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
}

TEST_P(EngineTest, TransientFailuresBackOffAndOtherFailuresWaitFiveMinutes) {
  ProbeEngine& engine = make();
  engine.enable();
  // The mode is set so that the checks can show it unchanged: a dropped connection says nothing
  // about the trade, so only the message may report it.
  engine.update_state([](ExchangeState& s) { s.mode = "POSITION_OPEN"; });
  FakeResponse broken = FakeResponse::json("[]");
  broken.break_connection = true;
  if (fixture.okx()) {
    fixture.okx_venue.add_fault("/api/v5/account/positions", broken, std::nullopt, 1);
  } else {
    fixture.binance.add_fault("/fapi/v2/positionRisk", broken, std::nullopt, 1);
  }
  EXPECT_EQ(engine.run_pass(), 3.0) << engine.status().message;  // the client's own network failure
  EXPECT_EQ(engine.status().mode, "POSITION_OPEN");
  // The broken connection was used up by the pass before, so this one succeeds and resets the
  // back-off. Without it the list below would start at 6 instead of 3.
  engine.run_pass();
  std::vector<double> delays;
  engine.fail_with = "交易所网络连接失败：connection reset";
  for (int i = 0; i < 6; ++i) delays.push_back(engine.run_pass());
  // The delay doubles from 3 seconds and is capped at 30 for network failures: 3, 6, 12, 24, then
  // 48 is cut to 30.
  EXPECT_EQ(delays, (std::vector<double>{3, 6, 12, 24, 30, 30}));
  EXPECT_EQ(engine.status().mode, "POSITION_OPEN");
  EXPECT_NE(engine.status().message.find("交易所网络临时中断，30秒后自动重连"), std::string::npos);
  engine.fail_with.reset();
  engine.run_pass();
  // The venue's own ban answer gets the same doubling with a higher cap of 60: 48 still fits, and
  // 96 is cut to 60. The good pass before it sets the count back to the start.
  engine.fail_with = "Binance HTTP 418 banned";
  delays.clear();
  for (int i = 0; i < 6; ++i) delays.push_back(engine.run_pass());
  EXPECT_EQ(delays, (std::vector<double>{3, 6, 12, 24, 48, 60}));

  engine.fail_with.reset();
  const int analyses = engine.analyses.load();
  // A refusal with a body the client can read is not treated as a dropped connection. The mode
  // becomes ERROR_WAIT and the analysis waits 300 seconds, while the loop keeps its 3 second
  // rhythm.
  if (fixture.okx()) {
    fixture.okx_venue.add_fault("/api/v5/account/positions", FakeResponse::json(R"({"code":"50011","msg":"Too Many Requests"})", 429));
  } else {
    fixture.binance.add_fault("/fapi/v2/positionRisk", FakeResponse::json(R"({"code":-1003,"msg":"Too many requests"})", 429));
  }
  EXPECT_EQ(engine.run_pass(), 3.0);
  EXPECT_EQ(engine.status().mode, "ERROR_WAIT");
  EXPECT_NE(engine.status().message.find("本轮未下单，5分钟后自动重试。"), std::string::npos);
  const double retry = engine.status().next_analysis_at;
  EXPECT_DOUBLE_EQ(retry, fixture.now() + 300.0);
  // At 150 of 300 seconds the pass reads the account again but must neither start an analysis nor
  // move the retry time. If each pass moved it, the wait would not end.
  fixture.advance(150);  // past the venue's back-off
  EXPECT_EQ(engine.run_pass(), 3.0);
  EXPECT_EQ(engine.status().next_analysis_at, retry) << engine.status().message;
  EXPECT_EQ(engine.analyses.load(), analyses);
  EXPECT_FALSE(engine.cached_balance().empty());  // the pass read the venue again
}

TEST_P(EngineTest, AnalysisOnlyNeitherChecksProtectionNorClosesAtTheHoldingLimit) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  // Two reasons to close at once: no stop stands at the venue, and the opening time lies 100000
  // seconds back, which is more than 27 hours. In analysis-only mode neither may lead to an order.
  fixture.set_position("1", "100");
  engine.update_state([&](ExchangeState& s) {
    s.position_opened_at = fixture.now() - 100000;
    s.next_analysis_at = fixture.now() + 600;
  });
  engine.set_analysis_only(false);
  fixture.config.set(keys::analysis_only, true);
  // The analysis time is pushed out again after the switch, so that the pass is judged by its
  // position checks alone and not by an analysis that has come due.
  engine.update_state([&](ExchangeState& s) { s.next_analysis_at = fixture.now() + 600; });
  const std::size_t before = fixture.order_changes();
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "ANALYSIS_ONLY");
  EXPECT_EQ(fixture.order_changes(), before);
  EXPECT_FALSE(engine.api()->live_positions(fixture.symbol).empty());
}

TEST_P(EngineTest, PriceAlertsWakeTheAnalysisAndExpiredOnesAreDroppedUnread) {
  ProbeEngine& engine = make();
  engine.enable();
  // The regular analysis is 600 seconds away, so one that runs in this pass can only come from the
  // alert. A mark of exactly 100 counts as reached for BELOW 100.
  engine.update_state([&](ExchangeState& s) {
    s.next_analysis_at = fixture.now() + 600;
    s.price_alert = Json{{"price", 100}, {"direction", "BELOW"}, {"expires_at", fixture.now() + 60}};
  });
  fixture.set_mark("100");
  engine.run_pass();
  EXPECT_TRUE(engine.status().price_alert.is_null());
  EXPECT_EQ(engine.status().message, "价格到达提醒线100，立即重新分析");
  EXPECT_EQ(engine.analyses.load(), 1);

  // The alert ran out a second ago. It has to be dropped by its time alone, before any price is
  // asked for, which is why the requests are cleared first and the price paths of both venues must
  // stay empty.
  engine.update_state([&](ExchangeState& s) {
    s.next_analysis_at = fixture.now() + 600;
    s.price_alert = Json{{"price", 50}, {"direction", "BELOW"}, {"expires_at", fixture.now() - 1}};
  });
  fixture.advance(6);
  fixture.binance.clear_requests();
  fixture.okx_venue.clear_requests();
  engine.run_pass();
  EXPECT_TRUE(engine.status().price_alert.is_null());
  EXPECT_TRUE(fixture.binance.requests_to("GET", "/fapi/v1/premiumIndex").empty());
  EXPECT_TRUE(fixture.okx_venue.requests_to("GET", "/api/v5/market/ticker").empty());
}

TEST_P(EngineTest, AVanishedOwnPositionFinishesTheLifecycle) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  // The state and the lifecycle say a trade is open, while the venue holds no position. The engine
  // can't tell a protective exit from one by hand, so the recorded reason names both, and the next
  // analysis is due at once.
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now() - 60; });
  engine.run_pass();
  const ExchangeState state = engine.status();
  EXPECT_FALSE(state.position_opened_at);
  EXPECT_EQ(state.next_analysis_at, 0.0);
  const Json last = fixture.records("orders").back();
  EXPECT_EQ(last["event"], "position_finished");
  EXPECT_EQ(last["lifecycle"]["close_reason"], "exchange_protective_or_manual_exit");
  bool active = true;
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active().has_value(); });
  EXPECT_FALSE(active);
}

// The venue's stop ends the trade (on OKX the position is simply gone and the protection stays
// listed): the next pass cancels what is left of the engine's own orders and the one after analyses.
TEST_P(EngineTest, AFinishedTradeEndsAndTheLoopAnalysesAgain) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  fixture.set_mark("101");
  fixture.add_own_protection("95", "110");
  // A trade in full course: opened, protected, its entry seen as filled and the next analysis an
  // hour away. The first pass has to leave all of it as it is, so what changes later is due to the
  // exit.
  engine.update_state([&](ExchangeState& s) {
    s.position_opened_at = fixture.now() - 60;
    s.pending = pending_long();
    s.pending["first_fill_seen"] = true;
    s.next_analysis_at = fixture.now() + 3600;
  });
  engine.run_pass();
  ASSERT_TRUE(engine.status().position_opened_at);

  if (fixture.okx()) {
    fixture.set_position("0", "0");
  } else {
    fixture.binance.trigger_algo_order("qmsownstop1");
    ASSERT_NE(fixture.binance.trigger_algo_order("qmsownstop1"), 0);
    ASSERT_EQ(fixture.binance.position_amount(fixture.symbol), "0");
  }
  fixture.add_user_limit("BUY", "80", "1");  // the user's order is not the engine's to cancel
  fixture.advance(3);
  // This pass ends the trade in one go: the opening time, the pending record, the lifecycle and
  // the owned ids are cleared, and the mode goes to ANALYZING although the analysis time was an
  // hour ahead.
  engine.run_pass();
  ExchangeState state = engine.status();
  EXPECT_FALSE(state.position_opened_at);
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "ANALYZING");
  EXPECT_FALSE(fixture.trade_active());
  EXPECT_TRUE(engine.owned_order_ids().empty());
  // Own and foreign rows are counted apart. The target left over from the trade has to go, because
  // once the position is closed it could act on one the user opens later; the user's buy at 80
  // must still be there.
  std::size_t own_left = 0;
  std::size_t user_left = 0;
  for (const Json& row : engine.api()->live_orders(fixture.symbol)) (is_quillmarsh_order(row) ? own_left : user_left)++;
  EXPECT_EQ(own_left, 0u) << "the leftover take-profit stayed at the venue";
  EXPECT_EQ(user_left, 1u);

  // The user's order now rests alone: the engine waits it out rather than take it over.
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_ORDER_WAIT");
  // Cancelled through the client in the user's place, as a removal by hand would be. The id field
  // has a different name on each venue. The wait has moved the analysis time ahead, so it is set
  // to 0 before the next pass.
  engine.api()->cancel(fixture.symbol, Json(loose::text(loose::member(engine.api()->live_orders(fixture.symbol).front(),
                                                                       fixture.okx() ? "ordId" : "orderId"))));
  engine.update_state([](ExchangeState& s) { s.next_analysis_at = 0; });
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ(engine.analyses.load(), 1);
}

// The engine's own market LONG of 1 at 100.1, stop 95.3, take-profit 110.3.
void submit_market_long_of_one(ProbeEngine& engine) {
  // Goes straight to the executor, past the AI and the plan checks. The entry fills at once and
  // its protection is placed with it, but the engine's state learns nothing of this: callers open
  // the lifecycle before and set position_opened_at after.
  const pure_ai::TradePlan plan = testing::long_plan("MARKET", "100.1", "95.3", "110.3");
  engine.executor()->submit(plan, decimal::parse("1"));
}

// The engine's market LONG of 1 fills; the user then adds 0.5 by hand. Closing the trade takes the
// engine's 1 under a "qmc" client id and the user's 0.5 stays untouched, then waited out.
TEST_P(EngineTest, AClosingTradeTakesOnlyTheEnginesOwnFilledQuantity) {
  ProbeEngine& engine = make();
  fixture.set_ranging_market(100.0);
  engine.enable();
  fixture.begin_trade();
  submit_market_long_of_one(engine);
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now(); });
  // The venue shows one net position of 1.5, with nothing in it to say whose volume is whose. The
  // split into 1 and 0.5 can only come from the engine's knowledge of its own fills.
  fixture.set_position("1.5", "100.1", "100");
  const std::size_t before = fixture.order_changes();

  const Json result = engine.safe_close(false);
  EXPECT_EQ(result["kept_quantity"], "0.5") << result.dump();
  std::string client_id;
  std::string quantity;
  // The last order sent is the close, the ones before it belong to the entry. It must be
  // reduce-only and for exactly 1, so that it can't reach into the user's 0.5 or open a position
  // the other way.
  if (fixture.okx()) {
    const auto sent = fixture.okx_venue.requests_to("POST", "/api/v5/trade/order");
    ASSERT_FALSE(sent.empty());
    client_id = loose::text(sent.back().body["clOrdId"]);
    quantity = loose::text(sent.back().body["sz"]);
    EXPECT_EQ(sent.back().body["reduceOnly"], true);
  } else {
    const auto sent = fixture.binance.requests_to("POST", "/fapi/v1/order");
    ASSERT_FALSE(sent.empty());
    client_id = sent.back().param("newClientOrderId").value_or("");
    quantity = sent.back().param("quantity").value_or("");
    EXPECT_EQ(sent.back().param("reduceOnly"), "true");
  }
  EXPECT_TRUE(client_id.starts_with("qmc")) << client_id;
  EXPECT_EQ(quantity, "1");
  const auto left = engine.api()->live_positions(fixture.symbol);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(decimal::from_json(loose::member(left[0], fixture.okx() ? "pos" : "positionAmt")), decimal::parse("0.5"));
  for (const Json& row : engine.api()->live_orders(fixture.symbol)) {
    EXPECT_FALSE(is_quillmarsh_order(row)) << "the engine's protection would close the user's volume: " << row.dump();
  }
  EXPECT_FALSE(fixture.trade_active());

  // What stays is the user's: waited out, nothing sent for it.
  const std::size_t after_close = fixture.order_changes();
  EXPECT_GT(after_close, before);
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(fixture.order_changes(), after_close);
}

// The engine's long of 1 is gone and the user holds a short of 0.7 by hand when the safe close
// runs: the close reads the side right before it sends, finds it flipped and sends nothing.
TEST_P(EngineTest, ASafeCloseAfterTheUserFlippedTheSideSendsNothing) {
  ProbeEngine& engine = make();
  fixture.set_ranging_market(100.0);
  engine.enable();
  fixture.begin_trade();
  submit_market_long_of_one(engine);
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now(); });
  // The sign carries the side. Closing a long means selling, and a sell against a short of 0.7
  // would add to it if nothing held it back, so the side has to be read fresh before an order is
  // built.
  fixture.set_position("-0.7", "100.1", "100");
  const Json result = engine.safe_close(false);
  EXPECT_TRUE(loose::truthy(loose::member(result, "side_flipped"))) << result.dump();
  const auto left = engine.api()->live_positions(fixture.symbol);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(decimal::from_json(loose::member(left[0], fixture.okx() ? "pos" : "positionAmt")), decimal::parse("-0.7"));
  // The entry is in the request list as well, so the list can't be expected to be empty. What must
  // be missing is an order with the "qmc" prefix that marks a close.
  if (fixture.okx()) {
    for (const auto& sent : fixture.okx_venue.requests_to("POST", "/api/v5/trade/order")) {
      EXPECT_FALSE(loose::text(sent.body["clOrdId"]).starts_with("qmc")) << sent.body.dump();
    }
  } else {
    for (const auto& sent : fixture.binance.requests_to("POST", "/fapi/v1/order")) {
      EXPECT_FALSE(sent.param("newClientOrderId").value_or("").starts_with("qmc"));
    }
  }
}

// The engine's market LONG of 1 fills under a close-position stop; the user then adds 0.5 by hand.
// The next pass tells the user and turns the stop (and take-profit) into reduce-only orders for the
// engine's 1; when that stop fires, the user's 0.5 is still open and waited out untouched.
TEST(EngineOwnQuantity, AUsersAdditionIsToldAndKeptOpenWhenTheOwnStopFires) {
  ExchangeEngineFixture fixture{"binance"};
  ProbeEngine& engine = fixture.make_as<ProbeEngine>();
  fixture.set_ranging_market(100.0);
  engine.enable();
  fixture.begin_trade();
  submit_market_long_of_one(engine);
  engine.update_state([&](ExchangeState& s) {
    s.position_opened_at = fixture.now();
    s.next_analysis_at = fixture.now() + 3600;
  });
  // Picks the engine's rows out of the conditional orders. On Binance its target is an ordinary
  // reduce-only limit order in the other list, so what is found here are its stops.
  const auto own_stops = [&] {
    std::vector<Json> out;
    for (const Json& row : fixture.binance.algo_orders("BTCUSDT")) {
      if (is_quillmarsh_order(row)) out.push_back(row);
    }
    return out;
  };
  ASSERT_EQ(own_stops().size(), 1u);
  EXPECT_TRUE(own_stops().front().value("closePosition", false));  // wholly the program's: the close-position form
  engine.run_pass();
  EXPECT_EQ(own_stops().size(), 1u);

  // From here on a close-position stop would be wrong: it would take all 1.5 when it fires. A stop
  // with quantity 1 leaves the user's 0.5 standing.
  fixture.binance.set_position("BTCUSDT", "1.5", "100.1");
  fixture.advance(3);
  engine.run_pass();
  const ExchangeState told = engine.status();
  EXPECT_NE(told.message.find("多于本程序成交的1"), std::string::npos) << told.message;
  EXPECT_NE(told.message.find("用户手动仓位"), std::string::npos) << told.message;
  const std::vector<Json> stops = own_stops();
  ASSERT_EQ(stops.size(), 1u) << fixture.binance.algo_orders("BTCUSDT").dump();
  EXPECT_FALSE(stops.front().value("closePosition", false)) << stops.front().dump();
  EXPECT_EQ(decimal::parse(loose::text(stops.front()["quantity"])), Decimal(1));
  for (const Json& row : fixture.binance.open_orders("BTCUSDT")) {
    if (is_quillmarsh_order(row)) {
      EXPECT_EQ(decimal::parse(loose::text(row["origQty"])), Decimal(1)) << row.dump();
    }
  }
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount("BTCUSDT")), decimal::parse("1.5"));
  const auto events = fixture.events();
  // The extra volume must not be booked as a second layer filling. The engine would then protect
  // and close 1.5 as its own.
  EXPECT_EQ(std::count(events.begin(), events.end(), "additional_entry_filled"), 0) << "the user's 0.5 is no layer";

  // The stop fires: it takes the engine's 1, the user's 0.5 stays.
  const std::string stop_id = loose::text(stops.front()["clientAlgoId"]);
  // Both sides of the book are moved below the stop at 95.3 before it is triggered, so the fill
  // happens at a price that fits the stop.
  fixture.binance.set_book("BTCUSDT", "95.1", "95.2");
  fixture.binance.trigger_algo_order(stop_id);
  ASSERT_NE(fixture.binance.trigger_algo_order(stop_id), 0);
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount("BTCUSDT")), decimal::parse("0.5"));
  const std::size_t before = fixture.order_changes();
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount("BTCUSDT")), decimal::parse("0.5"));
  EXPECT_FALSE(fixture.trade_active());
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT") << engine.status().message;
  for (const Json& row : engine.api()->live_orders(fixture.symbol)) EXPECT_FALSE(is_quillmarsh_order(row)) << row.dump();
  // Looks through every request of the whole test, not just the last pass. A close with the "qmc"
  // prefix at any moment would have been aimed at the user's volume, as the engine's 1 left
  // through its stop.
  for (const auto& request : fixture.binance.requests()) {
    EXPECT_FALSE(request.param("newClientOrderId").value_or("").starts_with("qmc")) << "no close of the user's 0.5";
  }
  EXPECT_GT(fixture.order_changes(), before);  // the engine's leftover take-profit went
  const std::size_t settled = fixture.order_changes();
  fixture.advance(3);
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(fixture.order_changes(), settled);
}

// Two market layers of 1 of the engine's stand under their protection (Binance: one close-position
// stop and a take-profit of 1; OKX: each layer's OCO of 1); the user then adds 0.5 by hand.
struct TwoLayersBesideTheUser {
  // The order of these members matters: engine refers to an object that the fixture makes, so the
  // fixture has to be constructed first and destroyed last.
  ExchangeEngineFixture fixture;
  ProbeEngine& engine;
  explicit TwoLayersBesideTheUser(const std::string& venue)
      : fixture(venue), engine(fixture.make_as<ProbeEngine>()) {
    fixture.set_ranging_market(100.0);
    engine.enable();
    fixture.begin_trade();
    submit_market_long_of_one(engine);
    const pure_ai::TradePlan plan = testing::long_plan("MARKET", "100.1", "95.3", "110.3");
    fixture.advance(1);
    // The second layer is sent a second later, with layer number 2, under the same lifecycle
    // record as the first. The position set at the end is 1 + 1 of the engine's plus 0.5 of the
    // user's, so 2.5.
    engine.executor()->submit(plan, decimal::parse("1"), true, 2);
    engine.update_state([&](ExchangeState& s) {
      s.position_opened_at = fixture.now();
      s.next_analysis_at = fixture.now() + 3600;
    });
    fixture.set_position("2.5", "100.1", "100");
  }
  // Turns the rows of either venue into the same form with kind, quantity and close_position. The
  // checks that use it need no branches for a stop order on Binance or a combined order on OKX.
  std::vector<protection::StandingOrder> own() const {
    std::vector<Json> rows;
    for (const Json& row : engine.api()->live_orders(fixture.symbol)) {
      if (is_quillmarsh_order(row)) rows.push_back(row);
    }
    return protection::read_orders(rows, fixture.exchange);
  }
  Decimal held() const {
    return decimal::parse(fixture.okx() ? fixture.okx_venue.position_of(fixture.symbol)
                                        : fixture.binance.position_amount(fixture.symbol));
  }
  // Moves the price through the own stops (each fires once).
  void fire_stops() {
    // On OKX moving the mark to 95, below the stop at 95.3, is enough to set the stop off. On
    // Binance the book is moved and each stop is then triggered by its client id. own() returns a
    // copy, so the loop isn't disturbed when orders vanish during it.
    if (fixture.okx()) {
      fixture.okx_venue.set_mark(fixture.symbol, "95");
      return;
    }
    fixture.binance.set_book(fixture.symbol, "95.1", "95.2");
    for (const protection::StandingOrder& order : own()) {
      if (order.kind != protection::OrderKind::stop) continue;
      fixture.binance.trigger_algo_order(order.client_id);
      fixture.binance.trigger_algo_order(order.client_id);
    }
  }
};

// Beside the user's 0.5 the engine's protection becomes one stop and one take-profit of its own 2.
// Each request of that change fails once, on both venues: refused, status unknown, or carried out
// with its answer lost. Within three passes exactly one own stop stands, of the own 2, no own order
// can close more than 2, and when the own stop fires the user's 0.5 is what is left.
TEST(EngineOwnQuantity, EachRequestOfTheProtectionChangeFailingOnceStillEndsWithOneStopOfTheOwnQuantity) {
  // The three differ in what the venue really did. A refused request had no effect and is known to
  // have none; for unknown the answer itself leaves the effect open; for lost the request was
  // carried out but the caller sees an empty error.
  enum class Mode { refused, unknown, lost };
  struct Request {
    const char* name;
    const char* method;
    const char* path;
    // How many matching requests go through before the failure strikes. It tells apart requests
    // that share a path: on OKX the stop and the target are both placed through order-algo, so 0
    // hits the first and 1 the second.
    int skip;
  };
  const std::map<std::string, std::vector<Request>> requests = {
      {"binance",
       {{"place stop", "POST", "/fapi/v1/algoOrder", 0},
        {"place take-profit", "POST", "/fapi/v1/order", 0},
        {"cancel old stop", "DELETE", "/fapi/v1/algoOrder", 0},
        {"cancel old take-profit", "DELETE", "/fapi/v1/order", 0}}},
      {"okx",
       {{"place stop", "POST", "/api/v5/trade/order-algo", 0},
        {"place take-profit", "POST", "/api/v5/trade/order-algo", 1},
        {"cancel first layer's OCO", "POST", "/api/v5/trade/cancel-algos", 0},
        {"cancel second layer's OCO", "POST", "/api/v5/trade/cancel-algos", 1}}},
  };
  // Builds the venue's answer for a case. A lost answer looks the same on both venues. OKX reports
  // its errors inside the body, Binance through the HTTP status as well, and a refusal has a
  // different code for placing than for cancelling.
  const auto failure = [](const std::string& venue, Mode mode, bool cancel) {
    if (mode == Mode::lost) return FakeResponse::text("", 500);
    if (venue == "binance") {
      if (mode == Mode::unknown) {
        return FakeResponse::json(R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})", 408);
      }
      return cancel ? FakeResponse::json(R"({"code":-2011,"msg":"Unknown order sent."})", 400)
                    : FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400);
    }
    if (mode == Mode::unknown) return FakeResponse::json(R"({"code":"50004","msg":"Endpoint request timeout","data":[]})");
    return FakeResponse::json(cancel ? R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51400","sMsg":"Cancellation failed"}]})"
                                     : R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51000","sMsg":"Parameter error"}]})");
  };
  for (const std::string venue : {"binance", "okx"}) {
    for (const Request& request : requests.at(venue)) {
      // Two venues, four requests and three kinds of failure give 24 cases. Each builds its own
      // trade, so a fault that wasn't used up can't leak into the next one.
      for (const auto& [mode, mode_name] : std::vector<std::pair<Mode, const char*>>{
               {Mode::refused, "refused"}, {Mode::unknown, "status unknown"}, {Mode::lost, "answer lost after acting"}}) {
        SCOPED_TRACE(venue + ": " + request.name + " " + mode_name);
        TwoLayersBesideTheUser trade(venue);
        ExchangeEngineFixture& fixture = trade.fixture;
        const bool cancel = std::string(request.name).starts_with("cancel");
        const FakeResponse answer = failure(venue, mode, cancel);
        if (fixture.okx()) {
          fixture.okx_venue.add_fault_at(request.method, request.path, request.skip, answer, mode == Mode::lost);
        } else {
          fixture.binance.add_fault_at(request.method, request.path, request.skip, answer, mode == Mode::lost);
        }
        for (int pass = 0; pass < 3; ++pass) {
          fixture.advance(3);
          trade.engine.run_pass();
        }
        // Guards against a test that passes for nothing: if the failing request were not sent at
        // all, the checks below would still hold. A reconcile record with a non-empty failed list
        // shows that the failure was met.
        bool failure_met = false;
        for (const Json& record : fixture.records("orders")) {
          const Json& failed = loose::member(loose::member(record, "result"), "failed");
          failure_met = failure_met || (record.value("event", "") == "protection_reconciled" && failed.is_array() &&
                                        !failed.empty());
        }
        if (cancel && mode == Mode::refused) {
          // A cancel refused outright is sent once more within the pass.
          const std::size_t sent = fixture.okx() ? fixture.okx_venue.requests_to(request.method, request.path).size()
                                                 : fixture.binance.requests_to(request.method, request.path).size();
          // Without a retry, skip + 1 requests would have been sent up to the failing one. With
          // skip 1, for example, a third cancel shows that the refused one was sent again.
          failure_met = failure_met || sent > static_cast<std::size_t>(request.skip) + 1;
        }
        EXPECT_TRUE(failure_met) << "the injected failure was never met";
        int stops = 0;
        for (const protection::StandingOrder& order : trade.own()) {
          EXPECT_FALSE(order.close_position) << order.row.dump();
          // The bound of 2 holds for the target as well as the stop, as an own order for more
          // could cut into the user's part. The stop must be exactly 2: with less, a piece of the
          // engine's own would stay unprotected.
          EXPECT_LE(order.quantity, Decimal(2)) << order.row.dump();
          if (order.kind != protection::OrderKind::stop) continue;
          ++stops;
          EXPECT_EQ(order.quantity, Decimal(2)) << order.row.dump();
        }
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(trade.held(), decimal::parse("2.5"));
        EXPECT_NE(trade.engine.status().message.find("只减仓设置"), std::string::npos) << trade.engine.status().message;

        // The outcome that counts: the position goes from 2.5 to 0.5 when the stop fires. Two
        // stops left standing, or one that is too large, would show up here as a smaller rest.
        trade.fire_stops();
        EXPECT_EQ(trade.held(), decimal::parse("0.5"));
        fixture.advance(3);
        trade.engine.run_pass();
        EXPECT_EQ(trade.held(), decimal::parse("0.5"));
        EXPECT_EQ(trade.engine.status().mode, "EXTERNAL_POSITION_WAIT") << trade.engine.status().message;
        EXPECT_TRUE(trade.own().empty());
      }
    }
  }
}

// A pass beside the user's volume works the own quantity out once: the trade history is read at
// most once, on the pass that changes the protection and on a settled one, on both venues.
TEST(EngineOwnQuantity, APassBesideTheUsersVolumeReadsTheTradeHistoryAtMostOnce) {
  for (const std::string venue : {"binance", "okx"}) {
    SCOPED_TRACE(venue);
    TwoLayersBesideTheUser trade(venue);
    ExchangeEngineFixture& fixture = trade.fixture;
    // Counts the history requests sent so far. The count only grows, so the difference taken
    // around a pass gives the reads of that pass, without clearing the venue's request list.
    const auto history_reads = [&] {
      return fixture.okx() ? fixture.okx_venue.requests_to("GET", "/api/v5/trade/fills-history").size()
                           : fixture.binance.requests_to("GET", "/fapi/v1/userTrades").size();
    };
    // The first pass has to change the protection for the user's addition; the later ones find it
    // settled. The limit of one read holds for each of them.
    for (int pass = 0; pass < 3; ++pass) {
      const std::size_t before = history_reads();
      fixture.advance(3);
      trade.engine.run_pass();
      EXPECT_LE(history_reads() - before, 1u) << "pass " << pass;
    }
    EXPECT_NE(trade.engine.status().message.find("只减仓设置"), std::string::npos) << trade.engine.status().message;
  }
}

// The trade history cannot be read at all: the own part of layers 2.051 and 2.063 is exactly
// 4.114 from the venue's order records (decimals, no binary float sum), beside the user's 0.5 the
// stop is reduce-only 4.114, and the safe close takes 4.114 and leaves nothing of the program's.
TEST(EngineOwnQuantity, UnreadableHistoryStillGivesTheExactOwnQuantityOfTwoLayers) {
  ExchangeEngineFixture fixture{"binance"};
  ProbeEngine& engine = fixture.make_as<ProbeEngine>();
  fixture.set_ranging_market(100.0);
  engine.enable();
  fixture.begin_trade();
  const pure_ai::TradePlan plan = testing::long_plan("MARKET", "100.1", "95.3", "110.3");
  FakeResponse busy = FakeResponse::json(R"({"code":-1000,"msg":"busy"})", 500);
  // The fault is set before the first layer is sent, so the history is unreadable from the start
  // and the engine has nothing to fall back on but the order records.
  fixture.binance.add_fault("/fapi/v1/userTrades", busy, std::nullopt, -1);
  engine.executor()->submit(plan, decimal::parse("2.051"));
  fixture.advance(1);
  engine.executor()->submit(plan, decimal::parse("2.063"), true, 2);
  engine.update_state([&](ExchangeState& s) {
    s.position_opened_at = fixture.now();
    s.next_analysis_at = fixture.now() + 3600;
  });
  // 2.051 + 2.063 = 4.114 is the engine's part, and 0.5 on top gives 4.614. The digits are chosen
  // so that a rounded or inexact sum would not match the checks below.
  fixture.set_position("4.614", "100.1", "100");
  for (int pass = 0; pass < 2; ++pass) {
    fixture.advance(3);
    engine.run_pass();
  }
  EXPECT_NE(engine.status().message.find("本程序成交的4.114"), std::string::npos) << engine.status().message;
  EXPECT_NE(engine.status().message.find("只减仓设置"), std::string::npos) << engine.status().message;
  std::vector<Json> own;
  for (const Json& row : engine.api()->live_orders(fixture.symbol)) {
    if (is_quillmarsh_order(row)) own.push_back(row);
  }
  int stops = 0;
  for (const protection::StandingOrder& order : protection::read_orders(own, "binance")) {
    EXPECT_FALSE(order.close_position);
    // Applies to the stop and to the target alike: both carry the summed quantity of the two
    // layers and not one order for each layer.
    EXPECT_EQ(order.quantity, decimal::parse("4.114")) << order.row.dump();
    stops += order.kind == protection::OrderKind::stop;
  }
  EXPECT_EQ(stops, 1);

  const Json closed = engine.safe_close(false);
  EXPECT_EQ(closed["kept_quantity"], "0.5") << closed.dump();
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount(fixture.symbol)), decimal::parse("0.5"));
  for (const Json& row : engine.api()->live_orders(fixture.symbol)) EXPECT_FALSE(is_quillmarsh_order(row)) << row.dump();
}

// A pending entry of the engine's fills while the orders read keeps failing: the fill gets the
// plan's stop on that very pass, and the take-profit follows once the orders can be read.
TEST(EngineOwnQuantity, AFailingOrdersReadNeverHoldsBackTheStopOfAnOwnFill) {
  ExchangeEngineFixture fixture{"binance"};
  ProbeEngine& engine = fixture.make_as<ProbeEngine>();
  engine.enable();
  fixture.begin_trade();
  // The plan is taken from this record. With the order list unreadable, its stop of 95 is the one
  // known price to protect the fill with.
  engine.update_state([&](ExchangeState& s) { s.pending = pending_long(); });
  fixture.own_fill("LONG", "1");
  FakeResponse busy;
  busy.status = 500;
  busy.body = R"({"code":-1000,"msg":"busy"})";
  // Only the list of ordinary orders fails; conditional orders are placed and listed through other
  // paths. A pass that insisted on a full picture first would leave the fill without a stop for as
  // long as the fault lasts.
  fixture.binance.add_fault("/fapi/v1/openOrders", busy, std::nullopt, -1);
  engine.run_pass();
  const Json stops = fixture.binance.algo_orders("BTCUSDT");
  ASSERT_EQ(stops.size(), 1u) << engine.status().message;
  EXPECT_EQ(decimal::parse(loose::text(stops[0]["triggerPrice"])), decimal::parse("95"));
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount("BTCUSDT")), Decimal(1));

  fixture.binance.clear_faults();
  fixture.advance(3);
  engine.run_pass();
  EXPECT_TRUE(engine.status().position_opened_at) << engine.status().message;
  // Once the list can be read again, the stop placed blindly has to be recognised as the engine's
  // own. The pass then adds the missing target and no further stop.
  EXPECT_EQ(fixture.binance.algo_orders("BTCUSDT").size(), 1u);  // no second stop
  bool take = false;
  for (const Json& row : fixture.binance.open_orders("BTCUSDT")) take = take || is_quillmarsh_order(row);
  EXPECT_TRUE(take);
}

// The user keeps a close-position stop of their own on the symbol; the engine's entry fills beside
// it. The venue refuses a second close-position stop (-4130): the engine's stop goes reduce-only at
// its quantity, the trade goes on, and nothing is closed.
TEST(EngineOwnQuantity, BesideTheUsersClosePositionStopTheOwnStopIsReduceOnlyAndNothingCloses) {
  ExchangeEngineFixture fixture{"binance"};
  ProbeEngine& engine = fixture.make_as<ProbeEngine>();
  engine.enable();
  // The user's stop covers whatever the position holds, hence the quantity of 0. Its client id
  // lacks the engine's prefix, so the engine may neither count it as its own protection nor remove
  // it.
  fixture.binance.add_algo_order(Json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"orderType", "STOP_MARKET"},
                                      {"triggerPrice", "90"}, {"closePosition", true}, {"clientAlgoId", "web_sl"},
                                      {"quantity", "0"}});
  fixture.begin_trade();
  engine.update_state([&](ExchangeState& s) { s.pending = pending_long(); });
  fixture.own_fill("LONG", "1");
  engine.run_pass();
  fixture.advance(3);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_TRUE(s.position_opened_at) << s.message;
  // The refusal of the close-position form must not be read as a position without protection. That
  // would lead to an emergency close and the safety pause.
  EXPECT_NE(s.mode, "SAFETY_WAIT") << s.message;
  EXPECT_EQ(decimal::parse(fixture.binance.position_amount("BTCUSDT")), Decimal(1));
  std::vector<Json> own;
  for (const Json& row : fixture.binance.algo_orders("BTCUSDT")) {
    if (is_quillmarsh_order(row)) own.push_back(row);
  }
  ASSERT_EQ(own.size(), 1u) << fixture.binance.algo_orders("BTCUSDT").dump();
  EXPECT_FALSE(own[0].value("closePosition", false));
  EXPECT_TRUE(own[0].value("reduceOnly", false));
  EXPECT_EQ(decimal::parse(loose::text(own[0]["quantity"])), Decimal(1));
  EXPECT_EQ(fixture.binance.algo_orders("BTCUSDT").size(), 2u);  // the user's stop stays
  for (const auto& request : fixture.binance.requests()) {
    EXPECT_FALSE(request.param("newClientOrderId").value_or("").starts_with("qmc")) << "nothing is closed";
  }
}

// The emergency close of a position that lost its protection takes only the program's own fill:
// the 0.5 the user added stays.
TEST_P(EngineTest, AnEmergencyCloseTakesOnlyTheOwnFill) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  fixture.set_position("1.5", "100", "100");
  // Opened 60 seconds ago and without any stop, so the 15 second grace is already over and the
  // first pass closes. Of the 1.5 on the venue it may take 1.
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now() - 60; });
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "SAFETY_WAIT");
  EXPECT_EQ(fixture.okx() ? fixture.okx_venue.positions().at(0)["pos"] : Json(fixture.binance.position_amount(fixture.symbol)),
            "0.5");
}

// A SHORT far into its target would move its stop; without a usable mark it must not.
TEST_P(EngineTest, AShortWithoutAMarkGivesNoStopMove) {
  ProbeEngine& engine = make();
  fixture.begin_trade("SHORT", 100.0);
  // The journal needs a fill, because the signal is worked out from the trade's entry. The
  // position itself is passed in by hand below, so that its mark can be varied freely.
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
    journal.filled("SHORT", 100.0, {.filled_at = fixture.now() - 120});
  });
  const bool okx = fixture.okx();
  std::vector<Json> orders;
  // Both branches describe the same protection of a short from 100: stop at 105, target at 90. OKX
  // holds it in one combined order, Binance in a conditional stop and a reduce-only limit order.
  if (okx) {
    orders.push_back(Json{{"instId", fixture.symbol}, {"algoClOrdId", "qmownprotect1"}, {"algoId", "77"},
                          {"side", "buy"}, {"ordType", "oco"}, {"sz", "1"}, {"slTriggerPx", "105"},
                          {"tpTriggerPx", "90"}, {"posSide", "net"}, {"state", "live"}, {"_algo", true}});
  } else {
    orders.push_back(Json{{"clientAlgoId", "qmsownstop1"}, {"type", "STOP_MARKET"}, {"side", "BUY"},
                          {"stopPrice", "105"}, {"closePosition", true}, {"_algo", true}});
    orders.push_back(Json{{"clientOrderId", "qmtowntake1"}, {"type", "LIMIT"}, {"side", "BUY"}, {"price", "90"},
                          {"origQty", "1"}, {"reduceOnly", true}});
  }
  const auto position = [&](const Json& mark) {
    Json row = okx ? Json{{"instId", fixture.symbol}, {"pos", "-1"}, {"posSide", "net"}, {"avgPx", "100"}}
                   : Json{{"symbol", fixture.symbol}, {"positionAmt", "-1"}, {"entryPrice", "100"}};
    if (!mark.is_null()) row[okx ? "markPx" : "markPrice"] = mark;
    return row;
  };
  // The price has covered 100 - 91.5 = 8.5 of the 10 points to the target, which is 85%. This case
  // comes first to prove that the setup does give a signal, so its absence below is due to the
  // mark.
  const auto signal = engine._adaptive_exit_signal(position("91.5"), orders, "short");
  ASSERT_TRUE(signal) << "a usable mark at 85% of the target locks profit";
  EXPECT_EQ((*signal)["action"], "MOVE_STOP");
  // Missing, empty, zero and not a number. For a short the zero is the dangerous one: taken as a
  // price it would mean 100 points of a 10 point target, and the stop would be moved on a gain
  // that doesn't exist.
  for (const Json& mark : {Json(nullptr), Json(""), Json("0"), Json("nan")}) {
    EXPECT_FALSE(engine._adaptive_exit_signal(position(mark), orders, "short")) << mark.dump();
  }
}

TEST_P(EngineTest, AProtectedOwnPositionIsHeldAndReviewedInTheSession) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  fixture.set_mark("101");
  fixture.add_own_protection("95", "110");
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now() - 60; });
  EXPECT_EQ(engine.run_pass(), 3.0);
  EXPECT_FALSE(engine.api()->live_positions(fixture.symbol).empty());
  EXPECT_EQ(engine.managed.load(), 1);
  // The fill is recorded and nothing else: no protection was added or changed and no close was
  // sent, as the stop and the target already stood at the venue.
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"entry_filled"}));

  // Outside the trading hours only AI4 waits.
  fixture.config.set(keys::time_constraints_enabled, true);
  fixture.config.set(keys::trading_start_hour_beijing, 1);
  fixture.config.set(keys::trading_end_hour_beijing, 2);
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "SESSION_WAIT");
  EXPECT_EQ(engine.status().message, "时间过滤期间仅保留交易所止损、止盈和确定性保护，AI4将在交易时段恢复");
  // The count stays at 1, so the second pass kept away from the AI step while the position and its
  // venue orders remained in place.
  EXPECT_EQ(engine.managed.load(), 1);
}

TEST_P(EngineTest, TheMaximumHoldingTimeEndsTheTradeAndKeepsTradingOn) {
  ProbeEngine& engine = make();
  engine.enable();
  fixture.begin_trade();
  fixture.own_fill("LONG", "1");
  // The protection is there so that the close can only be put down to the holding time. Without it
  // the emergency close for a missing stop would come first and end in a safety pause.
  fixture.add_own_protection("95", "110");
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = fixture.now() - 720 * 60; });
  EXPECT_EQ(engine.run_pass(), 0.0);
  EXPECT_TRUE(engine.api()->live_positions(fixture.symbol).empty());
  EXPECT_TRUE(engine.status().enabled);
  EXPECT_EQ(fixture.records("orders").back()["lifecycle"]["close_reason"], "ai_or_max_holding_close");
}

TEST_P(EngineTest, TheEndOfDayReviewStartsOncePerDayAndAgainAfterARestart) {
  // The engine takes its day from Beijing time, so the clock is set through that zone. At 07:00
  // there the calendar day in UTC is still the one before, and a day taken from UTC would fail the
  // check.
  fixture.set_time(from_beijing(2024, 3, 4, 7, 0, 0));
  ProbeEngine& engine = make();
  engine.enable();
  engine.run_pass();
  engine.run_pass();
  EXPECT_EQ(engine.last_daily_day(), "2024-03-04");
  fixture.drop();  // joins the review thread
  ProbeEngine& again = make();
  EXPECT_TRUE(again.status().enabled);  // kept across the restart
  again.run_pass();
  EXPECT_EQ(again.last_daily_day(), "2024-03-04");
}

TEST_P(EngineTest, ALoopThatIsNotTheActiveEngineIdles) {
  ProbeEngine& engine = make();
  engine.enable();
  // The engine stays enabled but another mode now owns the trading. The pass must return before it
  // talks to the venue, so that two traders don't act on one account.
  fixture.set_active_mode("hybrid");
  fixture.binance.clear_requests();
  fixture.okx_venue.clear_requests();
  EXPECT_EQ(engine.run_pass(), 3.0);
  EXPECT_TRUE(fixture.binance.requests().empty());
  EXPECT_TRUE(fixture.okx_venue.requests().empty());
  EXPECT_EQ(engine.analyses.load(), 0);
}

// ---- Threads ----------------------------------------------------------------------------------------------

TEST(EngineThreads, TheRealLoopRunsBesideControlsStatusCopiesAndAReviewSaving) {
  ExchangeEngineFixture fixture{"binance"};
  ExchangeEngineOptions options;
  // Replaces the loop's wait, normally seconds long, by 2 milliseconds. The loop then makes many
  // passes while the other threads run, which is what brings them into each other's way.
  options.sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  ProbeEngine& engine = fixture.make_as<ProbeEngine>(options, true);
  std::atomic<bool> done{false};
  // A control may well be refused when it meets a pass at the wrong moment. The refusals are
  // swallowed, because the test is about consistent state and files and not about who wins.
  std::thread controls([&] {
    for (int i = 0; i < 20; ++i) {
      try {
        engine.enable();
        engine.apply_frequency_change();
        engine.disable();
      } catch (const std::exception&) {
      }
    }
  });
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      try {
        engine.set_analysis_only(i % 2 == 0);
        engine.reset_ai_memory();
      } catch (const std::exception&) {
      }
    }
  });
  std::thread reviewer([&] {
    for (int i = 0; i < 20; ++i) {
      engine._record_ai("ai3", Json{{"summary", i}}, Json{{"kind", "rolling"}});
      engine.save_state();
    }
  });
  // Reads copies of the state without a pause for as long as the writers run. A mode found empty
  // would mean that a half-written state had been handed out.
  std::thread reader([&] {
    while (!done) {
      const EngineState state = engine.engine_state();
      EXPECT_FALSE(state.mode.empty());
      (void)engine.cached_positions();
      (void)engine.entry_times();
    }
  });
  // The writers are joined first and the flag is set after them, so the reader covers their whole
  // run. Joining the reader before setting the flag would wait forever.
  controls.join();
  other.join();
  reviewer.join();
  done = true;
  reader.join();
  // The loop has to be stopped before the files are checked, so that no save is under way. All 20
  // records must be there: saving from several threads may not lose or overwrite one.
  engine.stop();
  EXPECT_TRUE(read_json_object(engine.runtime_path()).contains("owned_order_ids"));
  EXPECT_EQ(fixture.records("ai3").size(), 20u);
}

// A resting own LIMIT entry of 1.5 fills, but its order record cannot show it (the venue says
// "not found" for it), while the position already shows the fill plus 0.5 the user added. Within
// the settle window the entry counts for protection with what it ordered: no own stop or target
// over more than 1.5, none close-position, and nothing of it is closed as proven. Past the window
// its trade history settles it: the safe close takes 1.5 and leaves the user's 0.5.
TEST(EngineOwnQuantity, AnEntryWhoseRecordCannotBeReadCountsWithWhatItOrderedUntilItsHistorySettlesIt) {
  for (const std::string venue : {"binance", "okx"}) {
    SCOPED_TRACE(venue);
    ExchangeEngineFixture fixture{venue};
    ProbeEngine& engine = fixture.make_as<ProbeEngine>();
    fixture.set_ranging_market(100.0);
    engine.enable();
    fixture.begin_trade();
    const pure_ai::TradePlan plan = testing::long_plan("LIMIT", "99", "95", "110");
    // The limit of 99 lies below the market at 100, so the entry rests and the test can decide
    // when it fills.
    const ExchangeSubmitResult submitted = engine.executor()->submit(plan, decimal::parse("1.5"), false, 1, "AI2-own-cap");
    const Json& entry = submitted.entry;
    const std::string order_id = loose::text(loose::member(entry, fixture.okx() ? "ordId" : "orderId"));
    const std::string client_id = loose::text(loose::member(entry, fixture.okx() ? "clOrdId" : "clientOrderId"));
    ASSERT_FALSE(order_id.empty()) << entry.dump();
    ASSERT_FALSE(client_id.empty()) << entry.dump();
    // The record is completed with what the venue really returned: the order id and the entry of
    // the single layer. Without the entry's ids the passes could not tie the resting order to this
    // trade.
    Json pending = pending_long();
    pending["order_id"] = order_id;
    pending["plan"]["entry_price"] = "99";
    pending["layers"] = Json::array({Json{{"entry", entry}}});
    engine.update_state([&](ExchangeState& s) {
      s.pending = pending;
      s.next_analysis_at = fixture.now() + 3600;
    });
    // The order is filled first, and only then does the lookup by its client id start to deny it.
    // The position read stays truthful, so the two sources contradict each other, as they can
    // right after a fill.
    if (fixture.okx()) {
      fixture.okx_venue.fill_order(order_id);
      fixture.okx_venue.add_fault("GET /api/v5/trade/order?clOrdId=" + client_id,
                                  FakeResponse::json(R"({"code":"51603","msg":"Order does not exist","data":[]})"),
                                  std::nullopt, -1);
    } else {
      fixture.binance.fill_order(order_id);
      fixture.binance.add_fault("/fapi/v1/order?origClientOrderId=" + client_id,
                                FakeResponse::json(R"({"code":-2013,"msg":"Order does not exist."})", 400),
                                std::nullopt, -1);
    }
    fixture.set_position("2", "99.5", "100");
    // Three passes of 3 seconds reach 9 seconds after the fill, which is still inside the settle
    // window.
    for (int pass = 0; pass < 3; ++pass) {
      fixture.advance(3);
      engine.run_pass();
    }
    std::vector<Json> own;
    for (const Json& row : engine.api()->live_orders(fixture.symbol)) {
      if (is_quillmarsh_order(row)) own.push_back(row);
    }
    int stops = 0;
    for (const protection::StandingOrder& order : protection::read_orders(own, fixture.exchange)) {
      EXPECT_FALSE(order.close_position) << order.row.dump();
      EXPECT_LE(order.quantity, decimal::parse("1.5")) << order.row.dump();
      stops += order.kind == protection::OrderKind::stop;
    }
    EXPECT_EQ(stops, 1) << engine.status().message;
    EXPECT_NE(engine.status().message.find("本程序成交的1.5"), std::string::npos) << engine.status().message;
    // Two figures are kept apart on purpose. Protection already counts the 1.5 that was ordered,
    // because a missing stop is the greater risk; the ledger that a close goes by stays at 0 until
    // a fill is proven, so that no user volume is sold on a guess.
    EXPECT_EQ(engine.own_ledger().own("LONG"), Decimal(0)) << "not proven yet";

    // Another 30 seconds bring the total to 39, past the settle window. The lookup still fails, so
    // the 1.5 can now only come from the trade history. Of the 2 held, the close then leaves 0.5.
    for (int pass = 0; pass < 3; ++pass) {
      fixture.advance(10);
      engine.run_pass();
    }
    EXPECT_EQ(engine.own_ledger().own("LONG"), decimal::parse("1.5")) << engine.own_ledger().to_json().dump();
    const Json closed = engine.safe_close(false);
    EXPECT_EQ(closed["kept_quantity"], "0.5") << closed.dump();
    const auto left = engine.api()->live_positions(fixture.symbol);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(decimal::from_json(loose::member(left[0], fixture.okx() ? "pos" : "positionAmt")), decimal::parse("0.5"));
    for (const Json& row : engine.api()->live_orders(fixture.symbol)) EXPECT_FALSE(is_quillmarsh_order(row)) << row.dump();
  }
}

// Two market layers of 0.01 each at 10000 fill, the whole position the program's, while the trade
// history lags two passes behind and lists only the first. Once it catches up, the own quantity is
// 0.02: one own stop of exactly 0.02 (no more, no less), and the status calls nothing the user's;
// the safe close leaves nothing open. Also from a runtime.json of the version before the ledger
// (its own entries alone), whose entries are proven by looking them up.
TEST(EngineOwnQuantity, AHistoryLaggingBehindTwoLayersEndsAtTheWholeOwnQuantity) {
  for (const std::string venue : {"binance", "okx"}) {
    for (const bool older_file : {false, true}) {
      SCOPED_TRACE(venue + (older_file ? ": older runtime.json" : ": own entries kept"));
      ExchangeEngineFixture fixture{venue};
      // A pointer and not a reference, because the variant with the older file drops this engine
      // and makes a second one halfway through the test.
      ProbeEngine* engine = &fixture.make_as<ProbeEngine>();
      fixture.set_ranging_market(10000.0);
      fixture.set_mark("10000");
      engine->enable();
      fixture.begin_trade("LONG", 10000.0);
      const pure_ai::TradePlan plan = testing::long_plan("MARKET", "10000.1", "9530.3", "11030.3");
      engine->executor()->submit(plan, decimal::parse("0.01"));
      fixture.advance(1);
      engine->executor()->submit(plan, decimal::parse("0.01"), true, 2);
      engine->update_state([&](ExchangeState& s) {
        s.position_opened_at = fixture.now();
        s.next_analysis_at = fixture.now() + 3600;
      });
      // The engine is dropped before its file is rewritten, so that it can't save over the change.
      // Files without a ledger are passed over; the others lose the ledger and the protection
      // record and keep just a plain list of entries.
      if (older_file) {
        fixture.drop();
        for (const auto& file : fs::recursive_directory_iterator(fixture.root())) {
          if (file.path().filename() != "runtime.json") continue;
          Json saved = read_json_object(file.path());
          if (!saved.contains("own_ledger")) continue;
          Json entries = Json::array();
          for (const Json& order : saved["own_ledger"]["orders"]) {
            // The ledger holds the protection orders as well, while the older form knew entries
            // alone. Each of the two layers must give one, which the count of 2 below makes sure
            // of before the file is written.
            if (order["role"] != "entry") continue;
            entries.push_back(Json{{"client_id", order["client_id"]},
                                   {"ordered", order["ordered"]},
                                   {"filled", order["filled"]},
                                   {"outcome", "done"}});
          }
          ASSERT_EQ(entries.size(), 2u) << saved.dump();
          saved.erase("own_ledger");
          saved.erase("own_protection");
          saved["own_entries"] = entries;
          write_json_atomic(file.path(), saved);
        }
        engine = &fixture.make_as<ProbeEngine>();
      }
      // The history lists only the first layer's fill for two passes.
      if (fixture.okx()) {
        // Both fills exist at the venue, but the faulted answer hands out the first one alone. An
        // engine that trusted this list would see 0.01 as its own in a position of 0.02 and take
        // the other 0.01 for the user's.
        const Json fills = fixture.okx_venue.fills();
        ASSERT_EQ(fills.size(), 2u) << fills.dump();
        fixture.okx_venue.add_fault(
            "/api/v5/trade/fills-history",
            FakeResponse::json(Json{{"code", "0"}, {"msg", ""}, {"data", Json::array({fills[0]})}}.dump()),
            std::nullopt, -1);
      } else {
        const Json trades = fixture.binance.trades();
        ASSERT_EQ(trades.size(), 2u) << trades.dump();
        fixture.binance.add_fault("/fapi/v1/userTrades", FakeResponse::json(Json::array({trades[0]}).dump()),
                                  std::nullopt, -1);
      }
      for (int pass = 0; pass < 2; ++pass) {
        fixture.advance(3);
        engine->run_pass();
      }
      if (fixture.okx()) {
        fixture.okx_venue.clear_faults();
      } else {
        fixture.binance.clear_faults();
      }
      // The history is complete again. Any doubt raised while it lagged has to be cleared within
      // these two passes, with the stop brought up to the full 0.02 if it was set for less.
      for (int pass = 0; pass < 2; ++pass) {
        fixture.advance(3);
        engine->run_pass();
      }
      const ExchangeState state = engine->status();
      EXPECT_NE(state.mode, "EXTERNAL_POSITION_WAIT") << state.message;
      // The whole position is the program's, so the status must not mention a manual position of
      // the user at all, not even as a leftover from the passes with the short history.
      EXPECT_EQ(state.message.find("用户手动仓位"), std::string::npos) << state.message;
      std::vector<Json> own;
      for (const Json& row : engine->api()->live_orders(fixture.symbol)) {
        if (is_quillmarsh_order(row)) own.push_back(row);
      }
      int stops = 0;
      for (const protection::StandingOrder& order : protection::read_orders(own, fixture.exchange)) {
        if (order.kind != protection::OrderKind::stop) continue;
        ++stops;
        // Wholly the program's: a close-position stop covers exactly the 0.02 too.
        if (!order.close_position) {
          EXPECT_EQ(order.quantity, decimal::parse("0.02")) << order.row.dump();
        }
      }
      EXPECT_EQ(stops, 1) << Json(own).dump();

      const Json closed = engine->safe_close(false);
      // The key is there when something is left for the user. Here the close takes the full 0.02,
      // so the key must be missing altogether and the account flat.
      EXPECT_FALSE(closed.contains("kept_quantity")) << closed.dump();
      EXPECT_TRUE(engine->api()->live_positions(fixture.symbol).empty()) << closed.dump();
      for (const Json& row : engine->api()->live_orders(fixture.symbol)) EXPECT_FALSE(is_quillmarsh_order(row)) << row.dump();
    }
  }
}

}  // namespace
}  // namespace brightloom
