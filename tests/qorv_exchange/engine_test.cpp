#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/planner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/file_watch.h"
#include "support/qorv_exchange_engine_fixture.h"
#include "support/trade_plans.h"

namespace brightloom::qorv_exchange {
namespace {

namespace fs = std::filesystem;
using brightloom::testing::QorvExchangeEngineFixture;

std::string error_of(const std::function<void()>& call) { return brightloom::testing::error_text<std::exception>(call); }

// Exposes the control lock so a test can stand in for a running pass.
struct LockProbe : ExchangeEngine {
  using ExchangeEngine::ExchangeEngine;
  std::recursive_mutex& control() { return lock_; }
};

// A limit-plan choice of the decision service (defined with the planner cases below).
Json limit_choice(const std::string& type = "LIMIT", const std::string& entry = "99");

struct QorvEngine : ::testing::TestWithParam<std::string> {
  QorvExchangeEngineFixture f{GetParam()};

  ExchangeEngine& bound_and_verified() {
    ExchangeEngine& engine = f.make_qorv();
    engine.enable();
    engine.run_pass();
    EXPECT_TRUE(engine.isolated_binding()->executor) << engine.status().message;
    return engine;
  }

  // A fixed quantity both venues accept (Binance's minimum notional, OKX's contract size).
  ExchangeEngine& bound_with_fixed_sizing() {
    f.config.set(keys::pure_ai_sizing_mode, "fixed");
    f.config.set(keys::pure_ai_fixed_volume, f.okx() ? 1.0 : 2.0);
    return bound_and_verified();
  }

  // Flat, enabled, with bars to plan on: the first pass starts an entry job (script Qorv first).
  ExchangeEngine& flat_and_analysing() {
    f.set_ranging_market(100.0, 0.6, "1000");
    if (f.config.get(keys::pure_ai_min_reward_risk) < 10.0) f.config.set(keys::pure_ai_min_reward_risk, 0.0);
    return bound_with_fixed_sizing();
  }

  // An own LONG LIMIT entry working at the venue (filled when asked), the engine enabled on bars.
  ExchangeEngine& with_own_entry(const std::string& suffix, bool filled) {
    f.set_ranging_market(100.0, 0.6, "1000");
    f.make_qorv();
    const std::string id = f.prefix() + "e" + suffix;
    const std::string order = f.rest_entry(id);
    ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
    if (filled) f.fill_entry(order);
    engine.enable();
    return engine;
  }

  // Lets the current job's worker finish, then runs the pass that applies its result.
  void apply_result() {
    ASSERT_TRUE(f.wait_for_result()) << f.qorv().status().message;
    f.pass_after(3.1);
  }

  // An own STOP_MARKET entry at 101 working at the venue, placed on a bound engine with fixed sizing.
  ExchangeEngine& with_own_stop_entry() {
    f.config.set(keys::pure_ai_disable_stop, false);
    f.config.set(keys::pure_ai_min_reward_risk, 0.0);
    ExchangeEngine& engine = bound_with_fixed_sizing();
    EntryJobData job;
    job.started_monotonic = monotonic_seconds(f.clock);
    engine._place_limit(limit_choice("STOP_MARKET", "101"), job);
    EXPECT_TRUE(engine.status().pending.is_object()) << engine.status().message;
    return engine;
  }
  // Fires the pending own stop entry at the venue and makes its child order unreadable (and the
  // open-orders list too, when asked); returns the child's id.
  std::string fire_with_unreadable_child(ExchangeEngine& engine, bool orders_unreadable = false) {
    const std::string id = engine.status().pending["client_id"];
    std::string child;
    if (f.okx()) {
      f.okx_venue.trigger_algo(id);
      child = f.okx_venue.trigger_algo(id);
      fail_forever("/api/v5/trade/order?ordId=" + child);
      if (orders_unreadable) fail_forever("/api/v5/trade/orders-pending");
    } else {
      f.binance.trigger_algo_order(id);
      child = std::to_string(f.binance.trigger_algo_order(id));
      fail_forever("/fapi/v1/order?orderId=" + child);
      if (orders_unreadable) fail_forever("/fapi/v1/openOrders");
    }
    EXPECT_FALSE(child.empty());
    EXPECT_NE(child, "0");
    return child;
  }

  // Every request to `path` ("path?key=value": with that parameter) fails until the faults are cleared.
  void fail_forever(const std::string& path) {
    brightloom::testing::FakeResponse failure;
    failure.status = 500;
    failure.body = f.okx() ? R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})"
                           : R"({"code":-1001,"msg":"Internal error"})";
    if (f.okx()) {
      f.okx_venue.add_fault(path, failure, std::nullopt, -1);
    } else {
      f.binance.add_fault(path, failure, std::nullopt, -1);
    }
  }
  void clear_faults() {
    if (f.okx()) {
      f.okx_venue.clear_faults();
    } else {
      f.binance.clear_faults();
    }
  }
  // The program's stops as the venue holds them, read there directly.
  std::vector<Json> own_stops_at_venue(const std::string& prefix) {
    std::vector<Json> out;
    for (const Json& row : f.okx() ? f.okx_venue.algo_orders() : f.binance.algo_orders()) {
      if (loose::text(loose::member(row, f.okx() ? "algoClOrdId" : "clientAlgoId")).rfind(prefix + "s", 0) == 0) {
        out.push_back(row);
      }
    }
    return out;
  }
  // The venue holds one position and an own stop at `stop` covers it (callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so a missing position still ends the test).
  void expect_own_stop_covers(ExchangeEngine& engine, const Decimal& stop) {
    auto executor = engine.isolated_binding()->executor;
    const auto [positions, orders] = executor->snapshot();
    ASSERT_EQ(positions.size(), 1u);
    bool covered = false;
    for (const Json& row : executor->_protective(orders, "s")) {
      covered = covered || executor->_covers(row, positions[0], "s", stop);
    }
    EXPECT_TRUE(covered) << engine.status().message;
  }
  // The venue's quantity of the symbol (contracts on OKX).
  Decimal venue_quantity() {
    const auto [positions, orders] = f.qorv().isolated_binding()->executor->snapshot();
    if (positions.empty()) return Decimal(0);
    const Json& row = positions[0];
    return abs(number(row.contains("pos") ? loose::member(row, "pos") : loose::member(row, "positionAmt")));
  }
};

// ---- Isolation and controls ------------------------------------------------------------------------------

TEST_P(QorvEngine, EnableRefusalsAndConnecting) {
  f.config.set(keys::pure_ai_exchange_account_id, "");
  ExchangeEngine& unbound = f.make_qorv();
  EXPECT_TRUE(unbound.isolated());
  EXPECT_EQ(error_of([&] { unbound.enable(); }), "请先选择交易所账户和可交易的线性永续品种");

  f.config.set(keys::pure_ai_exchange_account_id, f.account_id);
  ExchangeEngine& engine = f.make_qorv();
  EXPECT_EQ(engine.status().mode, "IDLE");
  EXPECT_EQ(engine.status().message, "交易所已配置，开启后后台验证合约与账户");
  f.config.set(keys::ai_provider_mode, "regular");
  EXPECT_EQ(error_of([&] { engine.enable(); }), "AI运行模式已变化，请保存设置后重新开启");
  f.config.set(keys::ai_provider_mode, "QORV");
  const std::size_t before = f.okx() ? f.okx_venue.requests().size() : f.binance.requests().size();
  engine.enable();
  EXPECT_EQ(engine.status().mode, "CONNECTING");
  EXPECT_EQ(engine.status().message, "已开启，后台核验交易所；网络恢复后自动继续，尚未发送订单");
  EXPECT_EQ(f.okx() ? f.okx_venue.requests().size() : f.binance.requests().size(), before);
}

TEST_P(QorvEngine, StartLeavesSmartTradingOffAndRenewsTheEpoch) {
  ExchangeEngine& engine = f.make_qorv();
  engine.enable();
  const std::string epoch = engine.context_epoch();
  ExchangeEngine& again = f.make_qorv();
  EXPECT_FALSE(again.status().enabled);
  EXPECT_NE(again.context_epoch(), epoch);
  const std::string before = again.context_epoch();
  again.disable();
  EXPECT_NE(again.context_epoch(), before);
  EXPECT_EQ(again.status().mode, "IDLE");
  EXPECT_EQ(again.status().message, "智能交易已关闭，已有订单和服务器端保护保留");
}

TEST_P(QorvEngine, DisableDoesNotWaitForARunningPass) {
  LockProbe& engine = f.make_as<LockProbe>();
  engine.enable();
  engine.run_pass();  // verifies the venue
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread pass([&] {
    std::lock_guard guard(engine.control());
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  const std::string shown = engine.status().mode;
  engine.disable();  // returns although the lock stays held
  EXPECT_FALSE(engine.status().enabled);
  EXPECT_EQ(engine.status().mode, shown);
  release = true;
  pass.join();
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "IDLE");
}

TEST_P(QorvEngine, DemoSmokeTestRefusalsInOrder) {
  ExchangeEngine& live = f.make_qorv();
  EXPECT_EQ(error_of([&] { live.start_demo_smoke_test(); }), "单次链路测试只适用于纯Qorv交易员的测试网/模拟盘账户");

  const std::string demo = f.store->save(f.exchange, "demo", *f.store->get(f.account_id, true)->credentials, true);
  f.config.set(keys::pure_ai_exchange_account_id, demo);
  ExchangeEngine& engine = f.make_qorv();
  ASSERT_TRUE(engine.demo_account());
  engine.enable();
  EXPECT_EQ(error_of([&] { engine.start_demo_smoke_test(); }), "请先关闭智能交易并结束已有订单，再启动单次测试");
  engine.disable();
  f.config.set(keys::analysis_only, true);
  EXPECT_EQ(error_of([&] { engine.start_demo_smoke_test(); }), "当前为仅分析模式，不发送测试订单");
  f.config.set(keys::analysis_only, false);
  f.config.set(keys::time_constraints_enabled, true);
  f.config.set(keys::trading_start_hour_beijing, 10);  // the fake clock stands at 06:13 Beijing
  f.config.set(keys::trading_end_hour_beijing, 12);
  EXPECT_EQ(error_of([&] { engine.start_demo_smoke_test(); }), "当前不在设置允许的交易时段，请先调整交易时段再测试");
  f.config.set(keys::time_constraints_enabled, false);
  f.config.set(keys::pure_ai_disable_market, true);
  f.config.set(keys::pure_ai_disable_limit, true);
  EXPECT_EQ(error_of([&] { engine.start_demo_smoke_test(); }), "即时测试需要允许市价或LIMIT入场；不会绕过类型开关发送突破单");
  f.config.set(keys::pure_ai_disable_market, false);
  engine.start_demo_smoke_test();
  EXPECT_TRUE(engine.startup_test_armed());
  EXPECT_TRUE(engine.status().enabled);
  engine.disable();
  EXPECT_FALSE(engine.startup_test_armed());
}

TEST_P(QorvEngine, ProfileSwitchAndSafeCloseRefusals) {
  ExchangeEngine& fresh = f.make_qorv();
  EXPECT_EQ(error_of([&] { fresh.safe_close(); }), "交易所连接尚未核验，无法确认可安全退出的本策略订单");

  ExchangeEngine& engine = bound_and_verified();
  EXPECT_EQ(error_of([&] { engine.safe_close(); }), "缺少本策略的订单归属，不操作其他持仓");
  engine.disable();
  EXPECT_EQ(error_of([&] { engine.switch_timeframe_profile("weekly"); }), "Unknown exchange timeframe profile");
  f.add_user_limit("BUY", "90", "1");
  EXPECT_EQ(error_of([&] { engine.switch_timeframe_profile("swing"); }), "请先结束已有交易，再切换交易周期");
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_P(QorvEngine, ProfileAndCurvePath) {
  f.config.set(keys::pure_ai_timeframe_profile, "swing");
  ExchangeEngine& engine = f.make_qorv();
  const Json profile = engine._profile();
  EXPECT_EQ(profile["key"], "swing");
  EXPECT_EQ(profile["name"], "M15");
  EXPECT_EQ(profile["analysis_profile"], "swing");
  EXPECT_EQ(profile["max_pending_minutes"], 60);
  EXPECT_GE(profile["max_holding_minutes"].get<int>(), 240);
  const fs::path path = engine.curve_path("USDT");
  EXPECT_EQ(path.filename(), "account_curve_usdt.csv");
  EXPECT_EQ(path.parent_path().filename(), "swing");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "profiles");
  EXPECT_EQ(path.parent_path().parent_path().parent_path().filename(), "qorv_limit");

  f.config.set(keys::ai_provider_mode, "regular");
  ExchangeEngine& base = f.make_qorv();
  EXPECT_FALSE(base.isolated());
  const fs::path plain = base.curve_path("USDT");
  EXPECT_EQ(plain.filename(), "account_curve_usdt.csv");
  EXPECT_EQ(plain.string().find("qorv_limit"), std::string::npos);
}

// ---- Persistence -----------------------------------------------------------------------------------------

Json read(const fs::path& path) { return *try_read_json(path); }

TEST_P(QorvEngine, TwinFilesAndTheNewestValidCopy) {
  ExchangeEngine& engine = f.make_qorv();
  const fs::path data = engine.isolated_data();
  engine.update_state([](ExchangeState& s) { s.last_result_message = "newer"; });
  engine._save();
  const std::string text = read_text_file(data / "runtime.json");
  EXPECT_EQ(text, read_text_file(data / "runtime-recovery.json"));
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  EXPECT_NE(text.find("newer"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(data)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

  // The main rename lost: runtime.json holds an older record.
  Json older = read(data / "runtime.json");
  older["last_result_message"] = "older";
  older["saved_at_ns"] = older["saved_at_ns"].get<std::int64_t>() - 1000;
  write_file_atomic(data / "runtime.json", loose::dump_compact(older));
  EXPECT_EQ(f.make_qorv().status().last_result_message, "newer");

  // A copy with a price that is no number is ignored as a whole.
  Json bad = read(data / "runtime-recovery.json");
  bad["pending"] = f.intent("qmqx", f.now(), f.now() + 60);
  bad["pending"]["plan"]["stop_price"] = "abc";
  write_file_atomic(data / "runtime-recovery.json", loose::dump_compact(bad));
  ExchangeEngine& reloaded = f.make_qorv();
  EXPECT_TRUE(reloaded.status().pending.is_null());
  EXPECT_EQ(reloaded.status().last_result_message, "older");

  write_file_atomic(data / "runtime.json", "{not json");
  write_file_atomic(data / "runtime-recovery.json", "[]");
  ExchangeEngine& empty = f.make_qorv();
  EXPECT_TRUE(empty.status().pending.is_null());
  EXPECT_EQ(empty.status().last_result_message, "");
}

TEST_P(QorvEngine, AnUnchangedRecordRewritesNeitherCopy) {
  ExchangeEngine& engine = f.make_qorv();
  const fs::path data = engine.isolated_data();
  engine.update_state([](ExchangeState& s) { s.last_result_message = "kept"; });
  engine._save();
  {
    const brightloom::testing::FileWatch watch(data);
    f.advance(5);  // a later save carries a later stamp, which alone is no change
    engine._save();
    EXPECT_EQ(watch.written(), std::vector<std::string>{});
  }
  // A copy that differs (the main rename lost a race) has both rewritten.
  Json older = read(data / "runtime.json");
  older["last_result_message"] = "older";
  write_file_atomic(data / "runtime.json", loose::dump_compact(older));
  const brightloom::testing::FileWatch watch(data);
  engine._save();
  EXPECT_EQ(watch.written(), (std::vector<std::string>{"runtime-recovery.json", "runtime.json"}));
  EXPECT_EQ(read(data / "runtime.json")["last_result_message"], "kept");
}

TEST_P(QorvEngine, RequiredSaveFailureIsAnError) {
  ExchangeEngine& engine = f.make_qorv();
  const fs::path data = engine.isolated_data();
  fs::remove(data / "runtime-recovery.json");
  fs::create_directories(data / "runtime-recovery.json" / "blocker");
  EXPECT_NO_THROW(engine._save());
  EXPECT_EQ(error_of([&] { engine._save(true); }), "无法安全保存订单意图，本次未发送订单");
  for (const auto& entry : fs::directory_iterator(data)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// The closed lifecycle records in the engine's archive folder.
std::vector<Json> archived(ExchangeEngine& engine) {
  std::vector<Json> out;
  for (const auto& entry : fs::recursive_directory_iterator(*engine.isolated_log() / "lifecycle")) {
    if (!entry.is_regular_file()) continue;
    if (auto record = try_read_json(entry.path()); record && record->contains("close_reason")) out.push_back(*record);
  }
  return out;
}

Json limit_choice(const std::string& type, const std::string& entry) {
  return Json{{"candidate_id", "X1"}, {"action", "PLAN_LONG"}, {"side", "LONG"},         {"entry_type", type},
              {"entry_price", entry}, {"stop_price", "95"},     {"take_profit_price", "110"}, {"confidence", 70},
              {"pending_minutes", 30}};
}

// ---- The cycle --------------------------------------------------------------------------------------------

TEST_P(QorvEngine, RestartWithAnIntentReconcilesProtectsAndCloses) {
  f.make_qorv();
  const std::string id = f.prefix() + "e0123456789abcdef";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  EXPECT_FALSE(engine.status().enabled);
  ASSERT_TRUE(engine.status().pending.is_object());

  f.fill_entry(order);
  engine.run_pass();  // smart trading stays off, yet the own fill is protected
  EXPECT_EQ(engine.status().mode, "IDLE");
  EXPECT_EQ(f.own_protection(), 2u);
  EXPECT_TRUE(engine.status().position_opened_at.has_value());
  EXPECT_EQ(engine.status().pending["first_fill_seen"], true);

  // The position ends (Binance: the own take-profit fills; OKX: closed by hand, no exit fill); own
  // leftovers are cleaned and the trade ends after two flat reads.
  if (f.okx()) {
    f.set_position("0", "0");
  } else {
    const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
    const auto takes = engine.isolated_binding()->executor->_protective(orders, "t");
    ASSERT_EQ(takes.size(), 1u);
    f.binance.fill_order(client_id(takes.front()));
  }
  for (int i = 0; i < 12 && engine.status().pending.is_object(); ++i) f.pass_after(3.1);
  EXPECT_TRUE(engine.status().pending.is_null()) << engine.status().message;
  EXPECT_FALSE(engine.status().position_opened_at.has_value());
  EXPECT_EQ(f.own_protection(), 0u);
  bool open = true;
  engine.with_isolated_lifecycle([&](TradeLifecycleJournal& journal) { open = journal.active().has_value(); });
  EXPECT_FALSE(open);
  const std::vector<Json> closed = archived(engine);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "exchange_position_finished");
  const bool complete = !f.okx();  // only the owned fills of both legs attribute the result
  EXPECT_EQ(closed[0]["broker_close_details"]["attribution_complete"], complete);
  EXPECT_EQ(closed[0]["realized_pnl"].is_null(), !complete) << closed[0].dump();
}

TEST_P(QorvEngine, NeverPublishedIntentClosesAsNotFound) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000aa";
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  engine.run_pass();
  EXPECT_EQ(engine.status().message, "正在核对成交与持仓快照，不重复入场");
  f.pass_after(20);
  EXPECT_TRUE(engine.status().pending.is_object());
  f.pass_after(11);  // settled: the first flat observation
  EXPECT_TRUE(engine.status().pending.is_object());
  f.pass_after(3.1);
  EXPECT_TRUE(engine.status().pending.is_null());
  const std::vector<Json> closed = archived(engine);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["close_reason"], "limit_unfilled_not_found");
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_P(QorvEngine, WorkingEntryDeadlineAndInvalidation) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000bb";
  f.rest_entry(id);
  // An intent lifetime of 70 minutes still ends 3600 s after submission.
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 4200));
  engine.enable();
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "PENDING");
  EXPECT_NE(engine.status().message.find("剩余有效期3600秒"), std::string::npos) << engine.status().message;

  Json pending = engine.status().pending;
  pending["plan"]["invalidation_high"] = "100";  // the mark (100) touches the band
  engine.update_state([&](ExchangeState& s) { s.pending = pending; });
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().message, "挂单已到期或结构失效，正在确认撤单/成交状态");
  EXPECT_EQ(engine.status().pending["cancel_requested"], true);
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  EXPECT_TRUE(orders.empty());
}

TEST_P(QorvEngine, PartlyFilledAtTheDeadlineKeepsTheFilledPartProtected) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000cc";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now() - 3590, f.now() + 10));
  engine.enable();
  f.fill_entry(order, f.okx() ? "0.4" : "0.4");
  f.pass_after(11);  // past the deadline: the remainder is cancelled first
  for (int i = 0; i < 4; ++i) f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  EXPECT_EQ(f.own_protection(), 2u);
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  for (const Json& row : orders) EXPECT_EQ(client_id(row).find(f.prefix() + "e"), std::string::npos);
}

TEST_P(QorvEngine, WindowStateShowsTheIsolatedAccount) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000ff";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u);
  const Json a = engine.engine_state().attributes;
  EXPECT_EQ(a["connected"], true);
  EXPECT_EQ(a["cached_positions"].size(), 1u);
  EXPECT_EQ(a["cached_orders"].size(), 2u);
  EXPECT_TRUE(a["cached_balance"].contains("balance")) << a["cached_balance"].dump();
  EXPECT_EQ(a["cached_balance"]["currency"], "USDT");
  EXPECT_EQ(engine.account_log(), engine.isolated_log());

  // The window's connect reads the isolated account, not the unbound base engine.
  const Json balance = engine.open_venue();
  EXPECT_EQ(balance["currency"], "USDT");
  EXPECT_TRUE(balance["balance"].is_number()) << balance.dump();
  EXPECT_EQ(engine.status().message, "交易所API连接成功：" + f.symbol + " / USDT");
  EXPECT_EQ(engine.engine_state().attributes["cached_positions"].size(), 1u);
}

TEST_P(QorvEngine, QuantityAddedAfterTheFirstFillReachesTheJournal) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000fa";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  // On file: the first part of the fill was already journalled before the restart.
  engine.with_isolated_lifecycle([&](TradeLifecycleJournal& journal) {
    FillDetails details;
    details.filled_at = f.now();
    details.quantity = 0.4;
    journal.filled("LONG", 99.0, details);
  });
  engine.update_state([&](ExchangeState& s) {
    s.position_opened_at = f.now();
    s.pending["first_fill_seen"] = true;
  });
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u) << engine.status().message;
  Json active;
  engine.with_isolated_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active().value_or(Json()); });
  ASSERT_TRUE(active.is_object());
  EXPECT_NEAR(loose::finite_or(active["filled_quantity"], 0.0), 1.0, 1e-9) << active.dump();
  EXPECT_NEAR(loose::finite_or(active["fill_price"], 0.0), 99.0, 1e-6);
  const std::vector<std::string> events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "additional_entry_filled"), events.end());
  engine.run_pass();  // the same quantity is not added twice
  engine.with_isolated_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active().value_or(Json()); });
  EXPECT_NEAR(loose::finite_or(active["filled_quantity"], 0.0), 1.0, 1e-9);
}

TEST_P(QorvEngine, ForeignPositionIsNeverTouched) {
  ExchangeEngine& engine = bound_and_verified();
  f.set_position(f.okx() ? "2" : "0.5", "100");
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(engine.status().message, f.symbol + "存在1笔非本策略合约持仓，不接管；每3秒重查");
  f.set_position("0", "0");
  f.add_user_limit("BUY", "90", "1");
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "EXTERNAL_ORDER_WAIT");
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_P(QorvEngine, FailedPassesBackOff) {
  ExchangeEngine& engine = bound_and_verified();
  const std::string path = f.okx() ? "/api/v5/account/positions" : "/fapi/v2/positionRisk";
  brightloom::testing::FakeResponse failure;
  failure.status = 500;
  failure.body = "{}";
  if (f.okx()) {
    f.okx_venue.add_fault(path, failure, std::nullopt, -1);
  } else {
    f.binance.add_fault(path, failure, std::nullopt, -1);
  }
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_NE(engine.status().message.find("约6秒后自动重查"), std::string::npos) << engine.status().message;
  f.pass_after(6.1);
  EXPECT_NE(engine.status().message.find("约12秒后自动重查"), std::string::npos) << engine.status().message;
  EXPECT_EQ(engine.network_failures(), 2);
}

TEST_P(QorvEngine, RateLimitWaitsAsLongAsTheVenueSays) {
  ExchangeEngine& engine = bound_and_verified();
  brightloom::testing::FakeResponse limited;
  limited.status = 429;
  limited.body = "{}";
  limited.headers = {{"Retry-After", "120"}};
  if (f.okx()) {
    f.okx_venue.add_fault("/api/v5/account/positions", limited);
  } else {
    f.binance.add_fault("/fapi/v2/positionRisk", limited);
  }
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_NEAR(engine.network_retry_at() - monotonic_seconds(f.clock), 120.0, 1.0) << engine.status().message;
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 120.0, 1.0);
}

TEST_P(QorvEngine, ProviderModeSwitchedAwayWaitsUntilFlat) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000dd";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  f.config.set(keys::ai_provider_mode, "regular");
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "CONTEXT_WAIT");
  EXPECT_TRUE(engine.isolated());
  EXPECT_EQ(f.own_protection(), 2u);
}

TEST_P(QorvEngine, ProviderModeSwitchedToQorvWaitsForTheBaseEngineToBeFlat) {
  f.config.set(keys::ai_provider_mode, "regular");
  ExchangeEngine& engine = f.make_qorv();
  ASSERT_FALSE(engine.isolated());
  f.set_position(f.okx() ? "2" : "0.5", "100");
  f.config.set(keys::ai_provider_mode, "qorv");
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "CONTEXT_WAIT");
  EXPECT_FALSE(engine.isolated());
  f.set_position("0", "0");
  f.pass_after(3.1);
  EXPECT_TRUE(engine.isolated());
  EXPECT_TRUE(engine.isolated_binding());
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_P(QorvEngine, StopMovesOnlyTowardProfitAndInsideTheBook) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000000ee";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u);
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  const std::size_t before = f.order_changes();
  for (const char* price : {"101", "94"}) {  // beyond the bid; behind the current stop
    engine._apply_management(positions.front(), orders, Json{{"action", "MOVE_STOP"}, {"new_price", price}});
  }
  EXPECT_EQ(f.order_changes(), before);
  EXPECT_EQ(engine.status().pending["plan"]["stop_price"], "95");
}

TEST_P(QorvEngine, NoPlaceableStopClosesThePositionAtOnce) {
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000002a1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  f.fill_entry(order);
  brightloom::testing::FakeResponse refused;
  refused.status = 400;
  refused.body = f.okx() ? R"({"code":"51000","msg":"Parameter error","data":[]})" : R"({"code":-2010,"msg":"rejected"})";
  if (f.okx()) {
    f.okx_venue.add_fault("/api/v5/trade/order-algo", refused, std::nullopt, -1);
  } else {
    f.binance.add_fault("/fapi/v1/algoOrder", refused, std::nullopt, -1);
  }
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  // Said as it is: no stop could be placed and the own quantity was closed.
  EXPECT_EQ(engine.status().message.rfind("未能放置任何止损，已按本策略数量市价平仓，约6秒后核对：", 0), 0u)
      << engine.status().message;
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  EXPECT_TRUE(positions.empty()) << positions.size();
  EXPECT_TRUE(engine.status().pending.is_object());  // the flat reconciliation still ends the trade
}

// OKX only: its order reads can be told apart from placements by their query.
TEST(QorvEngineOkx, RejectedTakeProfitBesideAConfirmedStopRetries) {
  QorvExchangeEngineFixture f{"okx"};
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000002b1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();  // a disabled engine shows IDLE at the end of every pass
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u);
  auto executor = engine.isolated_binding()->executor;
  const auto [positions, orders] = executor->snapshot();
  executor->cancel(executor->_protective(orders, "t").front());  // the venue lost the take-profit
  ASSERT_EQ(f.own_protection(), 1u);

  brightloom::testing::FakeResponse status;
  status.body = Json{{"code", "0"},
                     {"msg", ""},
                     {"data", Json::array({Json{{"instId", f.symbol}, {"ordId", order}, {"clOrdId", id},
                                                {"state", "filled"}, {"accFillSz", "1"}, {"sz", "1"},
                                                {"avgPx", "99"}, {"px", "99"}, {"side", "buy"}, {"ordType", "limit"}}})}}
                    .dump();
  brightloom::testing::FakeResponse refused;
  refused.status = 200;
  refused.body = R"({"code":"1","msg":"","data":[{"sCode":"51000","sMsg":"take-profit rejected"}]})";
  f.okx_venue.add_fault("/api/v5/trade/order?clOrdId=" + id, status, std::nullopt, -1);
  f.okx_venue.add_fault("/api/v5/trade/order", refused, std::nullopt, -1);
  for (int i = 0; i < 2; ++i) {
    f.pass_after(15.1);
    EXPECT_EQ(engine.status().mode, "PROTECTION_RETRY") << engine.status().message;
    EXPECT_EQ(engine.status().message.rfind("止损已确认，限价止盈待复核，将自动重试：", 0), 0u) << engine.status().message;
    EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 15.0, 1.0);
    EXPECT_EQ(f.own_protection(), 1u);  // the stop stays; the position is not closed
  }
  const auto [still, rows] = executor->snapshot();
  EXPECT_EQ(still.size(), 1u);
}

TEST_P(QorvEngine, TriggerSettlingBlocksEntriesAndReconciliation) {
  f.config.set(keys::pure_ai_disable_stop, false);
  f.config.set(keys::pure_ai_min_reward_risk, 0.0);
  f.script_all();
  ExchangeEngine& engine = bound_with_fixed_sizing();
  EntryJobData job;
  job.started_monotonic = monotonic_seconds(f.clock);
  Json choice = limit_choice("STOP_MARKET", "101");
  engine._place_limit(choice, job);
  const Json pending = engine.status().pending;
  ASSERT_TRUE(pending.is_object()) << engine.status().message;
  const std::string id = pending["client_id"];
  if (f.okx()) {
    f.okx_venue.trigger_algo(id);
  } else {
    f.binance.trigger_algo_order(id);
  }
  ASSERT_EQ(engine.isolated_binding()->executor->entry_status(id)["status"], "TRIGGER_SETTLING");
  for (int i = 0; i < 15; ++i) f.pass_after(3.1);
  EXPECT_TRUE(engine.status().pending.is_object());
  EXPECT_EQ(engine.status().pending["client_id"], id);
  bool open = false;
  engine.with_isolated_lifecycle([&](TradeLifecycleJournal& journal) { open = journal.active().has_value(); });
  EXPECT_TRUE(open);
  EXPECT_TRUE(f.asked().empty());
  EXPECT_NE(engine.current_job_kind(), "entry");
}

// ---- Placement --------------------------------------------------------------------------------------------


TEST_P(QorvEngine, PlacementPersistsTheIntentBeforePublishing) {
  ExchangeEngine& engine = bound_with_fixed_sizing();
  EntryJobData job;
  job.started_monotonic = monotonic_seconds(f.clock);
  engine._place_limit(limit_choice(), job);
  const Json pending = engine.status().pending;
  ASSERT_TRUE(pending.is_object()) << engine.status().message;
  EXPECT_EQ(pending["client_id"].get<std::string>().rfind(f.prefix() + "e", 0), 0u);
  EXPECT_EQ(engine.status().mode, "PENDING");
  EXPECT_EQ(engine.status().message, "LIMIT已提交，正在核对成交与保护单；有效期30分钟，每5分钟复核");
  const Json on_file = *try_read_json(engine.isolated_data() / "runtime.json");
  EXPECT_EQ(on_file["pending"]["client_id"], pending["client_id"]);
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(client_id(orders[0]), pending["client_id"].get<std::string>());
}

// Every order the program sends (its entry, stop, take-profit and close) is in the ledger on file
// before it leaves: a crash right after any send still finds its record at the restart.
TEST_P(QorvEngine, EveryOwnOrderIsOnFileBeforeItIsSent) {
  ExchangeEngine& engine = bound_with_fixed_sizing();
  const fs::path file = engine.isolated_data() / "runtime.json";
  const std::string prefix = f.prefix();
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> missing;
  const auto check = [&](const std::string& id) {
    if (id.rfind(prefix, 0) != 0) return;
    bool found = false;
    const Json record = try_read_json(file).value_or(Json::object());
    for (const Json& order : loose::member(loose::member(record, "own_ledger"), "orders")) {
      found = found || order["client_id"] == id;
    }
    std::lock_guard guard(mutex);
    sent.push_back(id);
    if (!found) missing.push_back(id);
  };
  if (f.okx()) {
    f.okx_venue.set_on_request([&](const brightloom::testing::FakeOkxRequest& call) {
      if (call.request.method != "POST") return;
      if (call.request.path == "/api/v5/trade/order") check(loose::text(loose::member(call.body, "clOrdId")));
      if (call.request.path == "/api/v5/trade/order-algo") check(loose::text(loose::member(call.body, "algoClOrdId")));
    });
  } else {
    f.binance.set_on_request([&](const brightloom::testing::FakeVenueRequest& call) {
      if (call.request.method != "POST") return;
      if (call.request.path == "/fapi/v1/order") check(call.param("newClientOrderId").value_or(""));
      if (call.request.path == "/fapi/v1/algoOrder") check(call.param("clientAlgoId").value_or(""));
    });
  }
  EntryJobData job;
  job.started_monotonic = monotonic_seconds(f.clock);
  engine._place_limit(limit_choice(), job);
  ASSERT_TRUE(engine.status().pending.is_object()) << engine.status().message;
  f.fill_entry(loose::text(engine.status().pending["order_id"]));
  f.pass_after(3.1);
  ASSERT_EQ(f.own_protection(), 2u) << engine.status().message;
  EXPECT_EQ(engine.safe_close()["verified_flat"], true);
  if (f.okx()) {
    f.okx_venue.set_on_request({});
  } else {
    f.binance.set_on_request({});
  }
  std::lock_guard guard(mutex);
  EXPECT_EQ(sent.size(), 4u);  // entry, stop, take-profit, close
  std::string names;
  for (const std::string& id : missing) names += id.substr(prefix.size()) + " ";
  EXPECT_TRUE(missing.empty()) << names;
}

TEST_P(QorvEngine, PlacementRefusalsSendNothing) {
  ExchangeEngine& engine = bound_with_fixed_sizing();
  EntryJobData job;
  job.started_monotonic = monotonic_seconds(f.clock);
  const std::size_t before = f.order_changes();

  f.config.set(keys::pure_ai_pending_min_confidence, 80);
  engine._place_limit(limit_choice(), job);
  EXPECT_EQ(engine.status().mode, "CONFIDENCE_WAIT");
  EXPECT_EQ(engine.status().message, "LIMIT置信度低于用户设置，本轮不执行");
  f.config.set(keys::pure_ai_pending_min_confidence, 0);

  EXPECT_EQ(error_of([&] { engine._place_limit(limit_choice("MARKET", "99"), job); }),
            "Market candidate moved beyond its execution buffer; reanalysis required");

  f.config.set(keys::analysis_only, true);
  EXPECT_EQ(error_of([&] { engine._place_limit(limit_choice(), job); }), "交易上下文已变化，未发送旧交易所计划");
  f.config.set(keys::analysis_only, false);

  EntryJobData old = job;
  old.started_monotonic -= 181;
  EXPECT_EQ(error_of([&] { engine._place_limit(limit_choice(), old); }), "Analysis expired before submission");

  f.config.set(keys::pure_ai_min_reward_risk, 5.0);
  EXPECT_EQ(error_of([&] { engine._place_limit(limit_choice(), job); }),
            "Fee-adjusted reward/risk is below the configured minimum");
  f.config.set(keys::pure_ai_min_reward_risk, 0.0);

  // No durable intent, no order.
  const fs::path data = engine.isolated_data();
  fs::remove(data / "runtime-recovery.json");
  fs::create_directories(data / "runtime-recovery.json" / "blocker");
  EXPECT_EQ(error_of([&] { engine._place_limit(limit_choice(), job); }), "无法安全保存订单意图，本次未发送订单");
  EXPECT_TRUE(engine.status().pending.is_null());
  EXPECT_EQ(f.order_changes(), before);
}

// ---- Analysis jobs ----------------------------------------------------------------------------------------

TEST_P(QorvEngine, EntryJobAsksQorvAboutLocalCandidatesAndPlacesTheChoice) {
  f.script_all("$STOP_MARKET");  // the ranging fixture leaves only breakout plans after costs
  f.config.set(keys::pure_ai_disable_stop, false);
  ExchangeEngine& engine = flat_and_analysing();
  EXPECT_EQ(engine.current_job_kind(), "entry");
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  apply_result();
  ASSERT_EQ(f.asked(), (std::vector<std::string>{"ai1", "ai2"}));
  const Json ai1 = f.asked_state(0);
  EXPECT_TRUE(ai1["candidate_catalog"].empty());
  const Json ai2 = f.asked_state(1);
  ASSERT_FALSE(ai2["candidate_catalog"].empty());
  EXPECT_EQ(ai2["content"]["ai1"]["regime"], "RANGE");
  EXPECT_EQ(ai2["content"]["timeframe_profile"], "swing");
  EXPECT_EQ(ai2["content"]["owned_order_state"], (Json{{"positions", 0}, {"orders", 0}}));
  for (const char* frame : {"m1", "m5"}) EXPECT_FALSE(ai2["content"]["market"]["timeframes"].contains(frame));

  const Json pending = engine.status().pending;
  ASSERT_TRUE(pending.is_object()) << engine.status().mode << " " << engine.status().message;
  EXPECT_EQ(pending["plan"]["entry_type"], "STOP_MARKET");
  EXPECT_EQ(engine.status().mode, "PENDING");
  EXPECT_EQ(engine.status().last_plan["candidate_id"], pending["plan"]["candidate_id"]);
  ASSERT_EQ(f.records("ai1").size(), 1u);
  ASSERT_EQ(f.records("ai2").size(), 1u);
  EXPECT_EQ(f.records("ai2")[0]["input"]["isolated_qorv_exchange"], true);
  EXPECT_EQ(f.records("ai2")[0]["output"]["_provider"], "qorv");
  for (const char* role : {"ai1", "ai2"}) {
    EXPECT_EQ(f.records(role)[0]["account_id"], f.account_id) << role;
    EXPECT_EQ(f.records(role)[0]["symbol"], f.symbol) << role;
  }
}

TEST_P(QorvEngine, WaitingOrUnmatchedChoicesPlaceNothing) {
  struct Case {
    const char* choice;
    const char* mode;
    const char* text;
  };
  for (const Case& c : {Case{"NONE", "QORV_WAIT", "Qorv主动等待，未选择计划；候选分布：{'LIMIT': "},
                        Case{"$first_lower", "QORV_RESPONSE_INVALID", "Qorv返回的计划编号缺失或无效，本轮不下单；候选分布：{'LIMIT': "}}) {
    f.script_all(c.choice);
    ExchangeEngine& engine = flat_and_analysing();
    const std::size_t before = f.order_changes();
    apply_result();
    EXPECT_EQ(engine.status().mode, c.mode) << c.choice;
    EXPECT_EQ(engine.status().message.rfind(c.text, 0), 0u) << engine.status().message;
    EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 300.0, 1.0);
    EXPECT_TRUE(engine.status().pending.is_null());
    EXPECT_EQ(f.order_changes(), before);
  }
}

TEST_P(QorvEngine, NoCandidateMeansQorvIsNotAsked) {
  f.script_all();
  f.config.set(keys::pure_ai_min_reward_risk, 50.0);  // nothing survives the costs
  ExchangeEngine& engine = flat_and_analysing();
  apply_result();
  EXPECT_EQ(engine.status().mode, "CANDIDATES_EMPTY");
  EXPECT_EQ(engine.status().message.rfind("候选为空：", 0), 0u) << engine.status().message;
  EXPECT_TRUE(f.asked().empty());
  EXPECT_TRUE(f.records("ai1").empty());
  ASSERT_EQ(f.records("ai2").size(), 1u);
  EXPECT_EQ(f.records("ai2")[0]["output"]["_wait_kind"], "CANDIDATES_EMPTY");
}

TEST_P(QorvEngine, ResultsOfAChangedContextAreDiscarded) {
  struct Case {
    const char* change;
    const char* mode;
    const char* message;
  };
  for (const Case& c : {Case{"disabled", "IDLE", "智能交易已关闭，已有订单和服务器端保护保留"},
                        Case{"session ended", "SESSION_WAIT", "当前不在允许交易时段，不调用Qorv"},
                        Case{"wall clock jumped", "STALE_ANALYSIS", "分析已超过计划时效，重新读取行情"}}) {
    f.config.set(keys::time_constraints_enabled, false);
    f.script_all();
    ExchangeEngine& engine = flat_and_analysing();
    ASSERT_EQ(engine.current_job_kind(), "entry");
    const std::string change = c.change;
    if (change == "disabled") engine.disable();
    if (change == "session ended") {
      f.config.set(keys::time_constraints_enabled, true);
      f.config.set(keys::trading_start_hour_beijing, 10);  // the fake clock stands at 06:13 Beijing
      f.config.set(keys::trading_end_hour_beijing, 12);
    }
    ASSERT_TRUE(f.wait_for_result());
    if (change == "wall clock jumped") f.set_time(f.clock.now() + std::chrono::seconds(200));
    const std::size_t before = f.order_changes();
    f.pass_after(3.1);
    EXPECT_EQ(engine.status().mode, c.mode) << change;
    EXPECT_EQ(engine.status().message, c.message) << change;
    EXPECT_TRUE(engine.status().pending.is_null()) << change;
    EXPECT_EQ(f.order_changes(), before) << change;
    EXPECT_EQ(engine.queued_results(), 0u) << change;
    EXPECT_TRUE(f.records("ai2").empty()) << change;  // nothing of the old analysis is applied
  }
}

TEST_P(QorvEngine, RateLimitInsideAJobBacksTheCycleOff) {
  brightloom::testing::FakeResponse limited;
  limited.status = 429;
  limited.body = "{}";
  limited.headers = {{"Retry-After", "120"}};
  if (f.okx()) {
    f.okx_venue.add_fault("/api/v5/market/candles", limited, std::nullopt, -1);
  } else {
    f.binance.add_fault("/fapi/v1/klines", limited, std::nullopt, -1);
  }
  f.script_all();
  ExchangeEngine& engine = flat_and_analysing();
  apply_result();
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT") << engine.status().message;
  // The venue's 120 s count from its answer, which came one pass earlier.
  EXPECT_NEAR(engine.network_retry_at() - monotonic_seconds(f.clock), 120.0 - 3.1, 1.0);
  EXPECT_TRUE(f.asked().empty());
}

TEST_P(QorvEngine, HungCallsAreDroppedAndTwoHungWorkersStopNewJobs) {
  f.hang("ai1");
  ExchangeEngine& engine = flat_and_analysing();
  ASSERT_EQ(engine.current_job_kind(), "entry");
  ASSERT_TRUE(f.wait_for_asks(1));
  f.pass_after(181);
  EXPECT_EQ(engine.status().mode, "ANALYSIS_RECOVERY");
  EXPECT_EQ(engine.status().message, "分析超时，旧结论作废；重新核对行情，已有订单保护继续");
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 30.0, 1.0);
  EXPECT_EQ(engine.current_job_kind(), "");

  f.set_ranging_market(100.0, 0.6, "1000");  // fresh bars for the next plan
  f.pass_after(31);  // a second job, hung as well
  ASSERT_EQ(engine.current_job_kind(), "entry");
  ASSERT_TRUE(f.wait_for_asks(2));
  f.pass_after(181);
  f.pass_after(31);
  EXPECT_EQ(engine.live_workers(), 2u);
  EXPECT_EQ(engine.current_job_kind(), "");
  EXPECT_EQ(engine.status().mode, "ANALYSIS_RECOVERY");
  EXPECT_EQ(engine.status().message, "正在回收超时分析连接；已有持仓保护继续，每60秒复核");
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 60.0, 1.0);
}

TEST_P(QorvEngine, PendingReviewOffersHoldAndCancelAndKeepsTheEntryOnNone) {
  f.script_all("NONE");
  ExchangeEngine& engine = with_own_entry("00000000000001a1", false);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "PENDING") << engine.status().message;
  ASSERT_EQ(engine.current_job_kind(), "pending");
  apply_result();
  ASSERT_EQ(f.asked(), (std::vector<std::string>{"ai4"}));
  const Json state = f.asked_state(0);
  std::vector<std::string> offered;
  for (const Json& candidate : state["candidate_catalog"]) offered.push_back(candidate["candidate_id"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"HOLD", "CANCEL"}));
  EXPECT_EQ(state["content"]["pending_lifecycle"]["review_does_not_expire_order"], true);
  EXPECT_EQ(engine.status().pending["cancel_requested"].is_null() || engine.status().pending["cancel_requested"] == false,
            true);
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 300.0, 1.0);
  EXPECT_EQ(f.records("ai4").size(), 1u);
  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  EXPECT_EQ(orders.size(), 1u);  // the entry still works
}

TEST_P(QorvEngine, CancelAnsweredAfterTheFillCancelsNothing) {
  f.script("ai4", {Json{{"candidate_id", brightloom::testing::qorv_choice_answer("CANCEL")}}});
  f.set_ranging_market(100.0, 0.6, "1000");
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000001b1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  engine.run_pass();
  ASSERT_EQ(engine.current_job_kind(), "pending");
  ASSERT_TRUE(f.wait_for_result());
  f.fill_entry(order);
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  EXPECT_EQ(f.own_protection(), 2u);
  EXPECT_NE(engine.status().pending["cancel_requested"], true);
}

TEST_P(QorvEngine, ManageReviewOffersOnlyWhatTheProtectionAllows) {
  f.script_all("$first");
  ExchangeEngine& engine = with_own_entry("00000000000001c1", true);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  ASSERT_EQ(engine.current_job_kind(), "manage");  // the first review is due at the fill
  apply_result();
  ASSERT_EQ(f.asked(), (std::vector<std::string>{"ai4"}));
  const Json state = f.asked_state(0);
  EXPECT_EQ(state["candidate_catalog"][0]["candidate_id"], "HOLD");
  EXPECT_EQ(state["candidate_catalog"].back()["candidate_id"], "EXIT_LIMIT");
  EXPECT_EQ(state["content"]["owned_order_state"]["positions"], 1);
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 300.0, 1.0);
  EXPECT_EQ(f.own_protection(), 2u);

  const auto [positions, orders] = engine.isolated_binding()->executor->snapshot();
  const ExchangeRules rules = engine.isolated_binding()->executor->rules();
  Json few = Json{{"bid", "99.9"}, {"ask", "100.1"}, {"timeframes", {{"m15", Json::array()}}}};
  for (int i = 0; i < 10; ++i) {
    const double open = std::floor(f.now() / 900) * 900 - 900.0 * (10 - i);
    few["timeframes"]["m15"].push_back(Json{{"time", open}, {"open", 100}, {"high", 101}, {"low", 99}, {"close", 100}});
  }
  const auto short_history = engine._management_candidates(positions.front(), orders, few, rules);
  ASSERT_EQ(short_history.size(), 1u);
  EXPECT_EQ(short_history[0]["candidate_id"], "EXIT_LIMIT");
  EXPECT_EQ(short_history[0]["new_price"], "100.1");
  EXPECT_TRUE(engine._management_candidates(positions.front(), {}, few, rules).empty());
}


// ---- Protection first, own quantity, truthful statuses --------------------------------------------------------

TEST_P(QorvEngine, FiredStopEntryWhoseChildCannotBeReadHasThePlansStopInOnePass) {
  ExchangeEngine& engine = with_own_stop_entry();
  ASSERT_TRUE(engine.status().pending.is_object());
  fire_with_unreadable_child(engine);
  const Decimal stop = number(engine.status().pending["plan"]["stop_price"]);
  f.pass_after(3.1);
  ASSERT_NO_FATAL_FAILURE(expect_own_stop_covers(engine, stop));
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_NE(engine.status().message.find("保留已有保护"), std::string::npos) << engine.status().message;
  // Once the child can be read the trade is confirmed and held as usual.
  clear_faults();
  f.pass_after(6.1);
  EXPECT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  EXPECT_EQ(f.own_protection(), 2u);
}

// The entry's time ran out as it fired: its cancel cannot read the child either, yet the
// position that the fired entry proves is the program's gets its stop in that pass.
TEST_P(QorvEngine, AFiredStopEntryPastItsTimeWhoseChildCannotBeReadStillGetsItsStop) {
  ExchangeEngine& engine = with_own_stop_entry();
  ASSERT_TRUE(engine.status().pending.is_object());
  fire_with_unreadable_child(engine);
  const Decimal stop = number(engine.status().pending["plan"]["stop_price"]);
  f.pass_after(31 * 60.0);  // past the entry's 30 minutes
  ASSERT_NO_FATAL_FAILURE(expect_own_stop_covers(engine, stop));
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
}

// The pass cannot list the orders and the fired entry's child cannot be read: the recovery stop
// still goes on, sized to the fill the fired entry shows.
TEST_P(QorvEngine, AFiredStopEntryGetsItsRecoveryStopWhileOrdersAndItsChildCannotBeRead) {
  ExchangeEngine& engine = with_own_stop_entry();
  ASSERT_TRUE(engine.status().pending.is_object());
  const std::string prefix = f.prefix();
  fire_with_unreadable_child(engine, true);
  f.pass_after(3.1);
  const std::vector<Json> stops = own_stops_at_venue(prefix);
  ASSERT_EQ(stops.size(), 1u) << engine.status().message;
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_EQ(loose::text(loose::member(stops[0], "reduceOnly")), "true");
  // Once the reads come back the trade is confirmed and held as usual, with one stop.
  clear_faults();
  EXPECT_EQ(number(Json(loose::text(stops[0][f.okx() ? "sz" : "quantity"]))), venue_quantity());  // in venue units
  f.pass_after(6.1);
  EXPECT_TRUE(engine.status().position_opened_at.has_value()) << engine.status().message;
  EXPECT_EQ(own_stops_at_venue(prefix).size(), 1u);
}

TEST_P(QorvEngine, NoStatusSaysProtectionIsKeptWhileNoneIsOnTheVenue) {
  f.make_qorv();
  const std::string prefix = f.prefix();
  const std::string id = prefix + "e00000000000003a1";
  const std::string order = f.rest_entry(id);
  Json pending = f.intent(id, f.now(), f.now() + 3600);
  pending["order_id"] = order;
  ExchangeEngine& engine = f.restart_with(pending);
  engine.enable();
  engine.run_pass();  // verifies the venue; the entry still works
  f.fill_entry(order);
  const std::string status_read = f.okx() ? "/api/v5/trade/order?clOrdId=" + id : "/fapi/v1/order?origClientOrderId=" + id;
  // Neither the positions nor the entry can be read: nothing is known, and nothing is claimed.
  fail_forever(f.okx() ? "/api/v5/account/positions" : "/fapi/v2/positionRisk");
  fail_forever(status_read);
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_EQ(engine.status().message.find("保留已有保护"), std::string::npos) << engine.status().message;
  EXPECT_NE(engine.status().message.find("尚未确认本策略持仓与止损"), std::string::npos) << engine.status().message;
  EXPECT_TRUE(own_stops_at_venue(prefix).empty());
  engine.disable();  // the idle status says the same
  EXPECT_EQ(engine.status().message.find("保护保留"), std::string::npos) << engine.status().message;

  // The positions come back while the entry's read still fails: the own fill in the trade history
  // proves the position, its stop goes on in that pass, and only then is protection said to be kept.
  clear_faults();
  fail_forever(status_read);
  engine.enable();
  engine.run_pass();
  EXPECT_EQ(own_stops_at_venue(prefix).size(), 1u) << engine.status().message;
  EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT");
  EXPECT_NE(engine.status().message.find("保留已有保护"), std::string::npos) << engine.status().message;
}

// A position the user added to: OKX counts contracts, the entry was one of them.
TEST_P(QorvEngine, AUsersAdditionIsToldNeverCoveredAndOutlivesTheOwnStop) {
  f.script_all("HOLD");
  f.set_ranging_market(100.0, 0.6, "1000");
  f.make_qorv();
  const std::string prefix = f.prefix();
  const std::string id = prefix + "e00000000000003b1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  f.set_position(f.okx() ? "3" : "1.5", "99");
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "HOLDING");
  EXPECT_NE(engine.status().message.find("多于本策略成交"), std::string::npos) << engine.status().message;
  const std::vector<std::string> events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "position_surplus_not_owned"), events.end());
  auto executor = engine.isolated_binding()->executor;
  const auto [positions, orders] = executor->snapshot();
  const auto stops = executor->_protective(orders, "s");
  const auto takes = executor->_protective(orders, "t");
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_NE(loose::text(loose::member(stops[0], "closePosition")), "true");
  const auto size = [](const Json& row) {
    for (const char* key : {"sz", "origQty", "quantity"}) {
      if (row.contains(key) && !loose::text(row[key]).empty()) return number(row[key]);
    }
    return Decimal(0);
  };
  EXPECT_EQ(size(stops[0]), Decimal(1)) << stops[0].dump();
  EXPECT_EQ(size(takes[0]), Decimal(1)) << takes[0].dump();

  // The own stop fires: the user's part stays open and gets no stop of the program's.
  const std::string stop_id = client_id(stops[0]);
  for (int i = 0; i < 2; ++i) {
    if (f.okx()) {
      f.okx_venue.trigger_algo(stop_id);
    } else {
      f.binance.trigger_algo_order(stop_id);
    }
  }
  ASSERT_EQ(venue_quantity(), number(Json(f.okx() ? "2" : "0.5")));
  f.pass_after(3.1);
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(engine.status().message.rfind("本策略仓位已结束", 0), 0u) << engine.status().message;
  for (int i = 0; i < 3; ++i) f.pass_after(3.1);
  EXPECT_EQ(f.own_protection(), 0u);
  EXPECT_EQ(venue_quantity(), number(Json(f.okx() ? "2" : "0.5")));
  EXPECT_TRUE(engine.status().pending.is_object());  // reconciled once the user's part is gone too
}

TEST_P(QorvEngine, SafeCloseBesideAUsersAdditionClosesOnlyTheOwnQuantity) {
  f.script_all("HOLD");
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000003c1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u) << engine.status().message;
  f.set_position(f.okx() ? "3" : "1.5", "99");  // added by hand after the program's own read
  const Json closed = engine.safe_close();
  EXPECT_EQ(closed["own_closed"], true) << closed.dump();
  EXPECT_EQ(venue_quantity(), number(Json(f.okx() ? "2" : "0.5")));
  EXPECT_EQ(f.own_protection(), 0u);
  f.pass_after(3.1);  // smart trading went off with the exit; the status says whose the rest is
  EXPECT_NE(engine.status().message.find("本策略仓位已结束"), std::string::npos) << engine.status().message;
  EXPECT_EQ(f.own_protection(), 0u);
  EXPECT_EQ(venue_quantity(), number(Json(f.okx() ? "2" : "0.5")));
}

// A stop entry fires just before the quit and its child cannot be read: the fired entry proves
// the fill, and the exit's own pass puts the stop on.
TEST_P(QorvEngine, AStopEntryFiredJustBeforeTheStopWithAnUnreadableChildIsProtectedFirst) {
  ExchangeEngine& engine = with_own_stop_entry();
  ASSERT_TRUE(engine.status().pending.is_object());
  f.pass_after(3.1);
  ASSERT_EQ(f.own_protection(), 0u);
  fire_with_unreadable_child(engine);
  const Decimal stop = number(engine.status().pending["plan"]["stop_price"]);
  engine.stop();
  ASSERT_NO_FATAL_FAILURE(expect_own_stop_covers(engine, stop));
}

INSTANTIATE_TEST_SUITE_P(Venues, QorvEngine, ::testing::Values("binance", "okx"));

// ---- The own part beside the user's volume ------------------------------------------------------------------

// The program's orders at the venue, read there directly: client id, what is left to fill (none
// for a close-position stop, which closes whatever stands) and whether it is a stop.
struct VenueOwnOrder {
  std::string client_id;
  Decimal left{0};
  bool stop = false;
  bool whole = false;  // a close-position stop
};

struct QorvBeside : QorvEngine {
  std::vector<VenueOwnOrder> own_orders_at_venue() {
    const std::string prefix = f.prefix();
    std::vector<VenueOwnOrder> out;
    const auto decimal_or_zero = [](const Json& row, const char* key) {
      const std::string text = loose::text(loose::member(row, key));
      return text.empty() ? Decimal(0) : decimal::parse(text);
    };
    if (f.okx()) {
      for (const Json& row : f.okx_venue.algo_orders()) {
        const std::string id = loose::text(loose::member(row, "algoClOrdId"));
        if (id.rfind(prefix, 0) == 0) out.push_back({id, decimal_or_zero(row, "sz"), true, false});
      }
      for (const Json& row : f.okx_venue.pending_orders()) {
        const std::string id = loose::text(loose::member(row, "clOrdId"));
        if (id.rfind(prefix, 0) == 0) {
          out.push_back({id, decimal_or_zero(row, "sz") - decimal_or_zero(row, "accFillSz"), false, false});
        }
      }
    } else {
      for (const Json& row : f.binance.algo_orders()) {
        const std::string id = loose::text(loose::member(row, "clientAlgoId"));
        if (id.rfind(prefix, 0) != 0) continue;
        const bool whole = loose::text(loose::member(row, "closePosition")) == "true";
        out.push_back({id, decimal_or_zero(row, "quantity"), true, whole});
      }
      for (const Json& row : f.binance.open_orders()) {
        const std::string id = loose::text(loose::member(row, "clientOrderId"));
        if (id.rfind(prefix, 0) == 0) {
          out.push_back({id, decimal_or_zero(row, "origQty") - decimal_or_zero(row, "executedQty"), false, false});
        }
      }
    }
    return out;
  }

  // Exactly one own stop of `own`, and no own order that can close more than `own`.
  void expect_protected_to(const Decimal& own, const std::string& what) {
    std::size_t stops = 0;
    for (const VenueOwnOrder& order : own_orders_at_venue()) {
      EXPECT_FALSE(order.whole) << what << ": a close-position stop " << order.client_id;
      EXPECT_LE(order.left, own) << what << ": " << order.client_id;
      if (order.stop) {
        ++stops;
        EXPECT_EQ(order.left, own) << what << ": " << order.client_id;
      }
    }
    EXPECT_EQ(stops, 1u) << what << " " << f.qorv().status().message << " " << f.qorv().status().pending.dump();
  }

  void fire_own_stops() {
    for (const VenueOwnOrder& order : own_orders_at_venue()) {
      if (!order.stop) continue;
      for (int i = 0; i < 2; ++i) {
        if (f.okx()) {
          f.okx_venue.trigger_algo(order.client_id);
        } else {
          f.binance.trigger_algo_order(order.client_id);
        }
      }
    }
  }

  std::string own_take_profit_order_id() {
    auto executor = f.qorv().isolated_binding()->executor;
    const auto takes = executor->_protective(executor->snapshot().second, "t");
    EXPECT_EQ(takes.size(), 1u);
    return takes.empty() ? std::string() : order_id(takes[0]);
  }

  // An own long of 1, filled and protected; the user adds 0.5 beside it, and the own take-profit
  // then takes 0.4: the own part is 0.6 of the venue's 1.1.
  ExchangeEngine& own_part_shrunk_beside_the_user(const std::string& suffix) {
    ExchangeEngine& engine = own_one_beside_users_half(suffix);
    const std::string take = own_take_profit_order_id();
    if (f.okx()) {
      f.okx_venue.fill_order_partially(take, "0.4");
    } else {
      f.binance.fill_order(take, "0.4");
    }
    EXPECT_EQ(venue_quantity(), decimal::parse("1.1"));
    return engine;
  }

  // An own long of 1, filled and protected, and the user's 0.5 beside it: the venue holds 1.5.
  ExchangeEngine& own_one_beside_users_half(const std::string& suffix) {
    f.script_all("HOLD");
    f.make_qorv();
    const std::string id = f.prefix() + "e" + suffix;
    const std::string order = f.rest_entry(id);
    ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
    engine.enable();
    f.fill_entry(order);
    engine.run_pass();
    EXPECT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
    f.set_position("1.5", "99");
    f.pass_after(3.1);
    expect_protected_to(Decimal(1), "beside the user's 0.5");
    return engine;
  }

  // Market closes the program sent (Binance: market orders; OKX: market orders with an own id).
  std::size_t market_closes() {
    std::size_t count = 0;
    if (f.okx()) {
      for (const auto& call : f.okx_venue.requests_to("POST", "/api/v5/trade/order")) {
        count += loose::text(loose::member(call.body, "ordType")) == "market";
      }
      return count + f.okx_venue.requests_to("POST", "/api/v5/trade/close-position").size();
    }
    for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) count += call.param("type") == "MARKET";
    return count;
  }

  // Sends `call` again through the engine's own client, as if the venue had carried out the
  // request whose answer was lost.
  void replay(const std::string& method, const std::string& path, const Json& params) {
    f.qorv().isolated_binding()->api->request(method, path, params);
  }
  // A cancel replayed after the engine's own second try already took the order away: the venue
  // answers that it does not know the order.
  void replay_unless_gone(const std::string& method, const std::string& path, const Json& params) {
    try {
      replay(method, path, params);
    } catch (const ExchangeAPIError& error) {
      if (std::string(error.what()).find("-2011") == std::string::npos) throw;
    }
  }
};

enum class Fault { refused, status_unknown, lost_after_acting };

// Each request of the protection change that the shrunk own part asks for (Binance: the new sized
// stop, then the old one's cancel; OKX: the stop's amendment) fails once in each way.
TEST_P(QorvBeside, EachRequestOfAProtectionChangeFailingOnceStillEndsWithOneStopOfTheOwnPart) {
  struct Request {
    std::string method;
    std::string path;
  };
  std::vector<Request> requests;
  if (f.okx()) {
    requests.push_back(Request{"POST", "/api/v5/trade/amend-algos"});
  } else {
    requests.push_back(Request{"POST", "/fapi/v1/algoOrder"});
    requests.push_back(Request{"DELETE", "/fapi/v1/algoOrder"});
  }
  const Decimal own = decimal::parse("0.6");
  const Decimal venue_held = decimal::parse("1.1");
  const Decimal users = decimal::parse("0.5");
  const std::vector<Fault> faults = {Fault::refused, Fault::status_unknown, Fault::lost_after_acting};
  for (std::size_t index = 0; index < requests.size(); ++index) {
    for (const Fault fault : faults) {
      const std::string what = requests[index].method + " " + requests[index].path + " fault " +
                               std::to_string(static_cast<int>(fault));
      ExchangeEngine& engine = own_part_shrunk_beside_the_user("0000000000000" + std::to_string(index) +
                                                               std::to_string(static_cast<int>(fault)) + "a");
      brightloom::testing::FakeResponse failure;
      if (fault == Fault::refused) {
        failure.status = 400;
        failure.body = f.okx() ? R"({"code":"51000","msg":"Parameter error","data":[]})"
                               : R"({"code":-2010,"msg":"Order would immediately trigger."})";
      } else {
        failure.status = f.okx() ? 500 : 503;
        failure.body = f.okx() ? R"({"code":"50004","msg":"API endpoint request timeout","data":[]})"
                               : R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
      }
      std::string path = requests[index].path;
      if (!f.okx()) {
        // Placing and cancelling share the path; the parameter tells them apart.
        std::string old_stop;
        for (const VenueOwnOrder& order : own_orders_at_venue()) {
          if (order.stop) old_stop = order.client_id;
        }
        std::string algo;
        for (const Json& row : f.binance.algo_orders()) {
          if (loose::text(row["clientAlgoId"]) == old_stop) algo = loose::text(row["algoId"]);
        }
        path += requests[index].method == "POST" ? "?type=STOP_MARKET" : "?algoId=" + algo;
      }
      if (f.okx()) {
        f.okx_venue.add_fault(path, failure);
        f.okx_venue.clear_requests();
      } else {
        f.binance.add_fault(path, failure);
        f.binance.clear_requests();
      }
      f.pass_after(3.1);
      if (fault == Fault::lost_after_acting) {
        // The venue carried the request out; only its answer was lost. (A cancel the pass sent
        // again once its first answer failed has already taken the order away.)
        if (f.okx()) {
          const auto calls = f.okx_venue.requests_to(requests[index].method, requests[index].path);
          ASSERT_FALSE(calls.empty()) << what;
          replay(requests[index].method, requests[index].path, calls.front().body);
        } else {
          const auto calls = f.binance.requests_to(requests[index].method, requests[index].path);
          ASSERT_FALSE(calls.empty()) << what;
          Json params = Json::object();
          for (const auto& [key, value] : calls.front().params) {
            if (key != "timestamp" && key != "signature" && key != "recvWindow") params[key] = value;
          }
          if (requests[index].method == "DELETE") {
            EXPECT_NO_THROW(replay_unless_gone(requests[index].method, requests[index].path, params)) << what;
          } else {
            replay(requests[index].method, requests[index].path, params);
          }
        }
      }
      f.pass_after(3.1);
      f.pass_after(3.1);
      expect_protected_to(own, what);
      EXPECT_EQ(venue_quantity(), venue_held) << what;
      // Once the own stop fires, what stays is the user's, and nothing of the program's is left over it.
      fire_own_stops();
      EXPECT_EQ(venue_quantity(), users) << what;
      f.pass_after(3.1);
      f.pass_after(3.1);
      EXPECT_TRUE(own_orders_at_venue().empty()) << what;
      EXPECT_EQ(venue_quantity(), users) << what;
      EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT") << what << " " << engine.status().message;
    }
  }
}

// The own sized stop fires beside the user's addition and the program restarts before it sees
// that: the venue's record of the stop says the own part ended, so the user's volume stays
// uncovered and unclosed and the old take-profit goes.
TEST_P(QorvBeside, ARestartAfterTheOwnStopFiredBesideTheUsersAdditionLeavesTheUsersVolumeAlone) {
  f.script_all("HOLD");
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000005a1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  f.set_position("1.5", "99");
  f.pass_after(3.1);
  expect_protected_to(Decimal(1), "beside the user's 0.5");
  fire_own_stops();
  ASSERT_EQ(venue_quantity(), decimal::parse("0.5"));
  f.drop();
  ExchangeEngine& again = f.make_qorv();
  for (int i = 0; i < 3; ++i) f.pass_after(3.1);
  EXPECT_TRUE(own_orders_at_venue().empty()) << again.status().message;
  EXPECT_EQ(venue_quantity(), decimal::parse("0.5"));
  // Smart trading is off after a start; the status says whose the rest is, and claims no protection.
  EXPECT_NE(again.status().message.find("本策略仓位已结束"), std::string::npos) << again.status().message;
  EXPECT_EQ(again.status().message.find("限价止盈和STOP保护已确认"), std::string::npos) << again.status().message;
  const std::size_t closes = f.okx() ? f.okx_venue.requests_to("POST", "/api/v5/trade/close-position").size() : 0;
  EXPECT_EQ(closes, 0u);
  for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) EXPECT_NE(call.param("type"), "MARKET");
}

// The safe close sends the own 1; the user opens 0.7 by hand as it fills: nothing more is sent and
// the own stop and take-profit go. The user flips to a short of 0.7 before the close goes out:
// nothing is sent at all.
TEST(QorvBesideBinance, SafeCloseSendsNothingOverTheUsersNewPositionOrAFlippedSide) {
  for (const std::string user : {"0.7", "-0.7"}) {
    QorvExchangeEngineFixture f{"binance"};
    f.script_all("HOLD");
    f.make_qorv();
    const std::string id = f.prefix() + "e00000000000006a1";
    const std::string order = f.rest_entry(id);
    ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
    engine.enable();
    f.fill_entry(order);
    engine.run_pass();
    ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
    const bool flip = user.front() == '-';
    std::size_t position_reads = 0;
    f.binance.set_on_request([&](const brightloom::testing::FakeVenueRequest& call) {
      if (!flip && call.request.method == "POST" && call.request.path == "/fapi/v1/order" &&
          call.param("type") == "MARKET") {
        f.binance.set_position(f.symbol, user, "99");  // opened by hand right after the close filled
      }
      // The safe close read the long; the user flips it before the close reads the position again.
      if (flip && call.request.path == "/fapi/v2/positionRisk" && ++position_reads == 1) {
        f.binance.set_position(f.symbol, user, "99");
      }
    });
    const Json closed = engine.safe_close();
    f.binance.set_on_request({});
    std::size_t markets = 0;
    for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) markets += call.param("type") == "MARKET";
    EXPECT_EQ(markets, flip ? 0u : 1u) << user << " " << closed.dump();
    EXPECT_EQ(closed["own_closed"], true) << user << " " << closed.dump();
    EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), decimal::parse(user));
    EXPECT_EQ(f.own_protection(), 0u) << user;
    f.pass_after(3.1);
    EXPECT_EQ(f.own_protection(), 0u) << user;
    EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), decimal::parse(user));
  }
}

std::string binance_close_id(QorvExchangeEngineFixture& f);

// An older file's own order whose venue id no venue read can resolve yet stays unproven: the own 1
// the entry's fill proves keeps its stop, nothing more is covered, and the status says that what
// is not proven counts as the user's; once the read answers, the note goes.
TEST_P(QorvBeside, AnOlderFilesOwnOrderNotYetProvenIsToldAndCountsForNothing) {
  own_one_beside_users_half("0000000000000a31");
  const fs::path data = f.qorv().isolated_data();
  Json record = read(data / "runtime.json");
  std::set<std::string> listed;
  for (const Json& row : f.okx() ? f.okx_venue.algo_orders() : f.binance.algo_orders()) {
    listed.insert(loose::text(row["algoId"]));
  }
  for (const Json& row : f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders()) {
    listed.insert(loose::text(row[f.okx() ? "ordId" : "orderId"]));
  }
  std::string replaced;
  for (const Json& item : record["pending"]["owned_order_ids"]) {
    const std::string id = loose::text(item);
    if (id != loose::text(record["pending"]["order_id"]) && !listed.count(id)) replaced = id;
  }
  ASSERT_FALSE(replaced.empty()) << record["pending"].dump();
  f.drop();
  for (const char* name : {"runtime.json", "runtime-recovery.json"}) {
    Json copy = read(data / name);
    copy.erase("own_ledger");
    write_file_atomic(data / name, loose::dump_compact(copy));
  }
  fail_forever(f.okx() ? "/api/v5/trade/order?ordId=" + replaced : "/fapi/v1/order?orderId=" + replaced);
  ExchangeEngine& again = f.make_qorv();
  for (int i = 0; i < 3; ++i) f.pass_after(3.1);
  expect_protected_to(Decimal(1), "while the replaced stop's venue id is unread");
  EXPECT_NE(again.status().message.find(ExchangeEngine::kUnprovenNote), std::string::npos) << again.status().message;
  clear_faults();
  for (int i = 0; i < 3; ++i) f.pass_after(6.1);
  expect_protected_to(Decimal(1), "once it is read");
  EXPECT_EQ(again.status().message.find(ExchangeEngine::kUnprovenNote), std::string::npos) << again.status().message;
  EXPECT_EQ(venue_quantity(), decimal::parse("1.5"));
}


// The program's own long of 1 beside the user's 0.5; the user closes 1.2 by hand (0.3 left), then
// buys 1.0: the program's part was at most 0.3 after the hand close and a later buy never raises it.
TEST_P(QorvBeside, AHandCloseBelowTheOwnPartLowersItAndALaterHandBuyNeverRaisesIt) {
  ExchangeEngine& engine = own_one_beside_users_half("0000000000000c11");
  const Decimal left = decimal::parse("0.3");
  f.set_position("0.3", "99");
  f.pass_after(3.1);
  std::size_t stops = 0;
  for (const VenueOwnOrder& order : own_orders_at_venue()) {
    EXPECT_LE(order.left, left) << order.client_id;  // a close-position stop: the 0.3 is all the program's
    stops += order.stop;
  }
  EXPECT_EQ(stops, 1u) << engine.status().message;
  f.set_position("1.3", "99");
  f.pass_after(3.1);
  expect_protected_to(left, "after the user's buy of 1.0");
  EXPECT_NE(engine.status().message.find("多于本策略成交0.3"), std::string::npos) << engine.status().message;
  f.pass_after(3.1);
  expect_protected_to(left, "a pass later");
  const Json closed = engine.safe_close();
  EXPECT_EQ(closed["own_closed"], true) << closed.dump();
  EXPECT_EQ(venue_quantity(), Decimal(1));
  EXPECT_TRUE(own_orders_at_venue().empty());
}

// The safe close's answer is lost after the venue carried it out (the user's 0.5 is left) and its
// lookup fails with HTTP 500 for 62 s, with the trade history readable or failing too: meanwhile
// nothing of the program's stands over the user's 0.5 (no close-position stop, no sized one) and
// nothing more is closed; afterwards the user's 0.5 is still whole.
TEST_P(QorvBeside, WhileALostCloseCannotBeLookedUpNothingOfTheProgramsStandsOverTheUsersVolume) {
  for (const bool history_fails : {false, true}) {
    clear_faults();
    const std::string what = history_fails ? "history failing" : "history readable";
    ExchangeEngine& engine = own_one_beside_users_half(history_fails ? "0000000000000c21" : "0000000000000c22");
    brightloom::testing::FakeResponse lost = brightloom::testing::FakeResponse::text("", 500);
    std::string close_id;
    if (f.okx()) {
      f.okx_venue.clear_requests();
      f.okx_venue.add_fault_at("POST", "/api/v5/trade/order", 0, lost, true);
    } else {
      f.binance.clear_requests();
      f.binance.add_fault_after_acting("/fapi/v1/order?type=MARKET", lost);
    }
    EXPECT_FALSE(error_of([&] { engine.safe_close(false); }).empty()) << what;
    if (f.okx()) {
      for (const auto& call : f.okx_venue.requests_to("POST", "/api/v5/trade/order")) {
        if (loose::text(loose::member(call.body, "ordType")) == "market") close_id = loose::text(call.body["clOrdId"]);
      }
    } else {
      close_id = binance_close_id(f);
    }
    ASSERT_FALSE(close_id.empty()) << what;
    ASSERT_EQ(venue_quantity(), decimal::parse("0.5")) << what;  // the venue carried the close out
    fail_forever(f.okx() ? "GET /api/v5/trade/order?clOrdId=" + close_id : "/fapi/v1/order?origClientOrderId=" + close_id);
    if (history_fails) fail_forever(f.okx() ? "/api/v5/trade/fills-history" : "/fapi/v1/userTrades");
    // The first pass takes the own stop away; the venue refuses that cancel once, and it goes
    // again within the pass.
    brightloom::testing::FakeResponse refused;
    refused.status = 400;
    refused.body = f.okx() ? R"({"code":"51000","msg":"Parameter error","data":[]})"
                           : R"({"code":-1102,"msg":"Mandatory parameter was not sent."})";
    if (f.okx()) {
      f.okx_venue.add_fault("POST /api/v5/trade/cancel-algos", refused);
    } else {
      f.binance.add_fault_at("DELETE", "/fapi/v1/algoOrder", 0, refused);
    }
    const std::size_t closes = market_closes();
    for (double waited = 0; waited < 62.0; waited += 3.1) {
      f.pass_after(3.1);
      EXPECT_TRUE(own_orders_at_venue().empty()) << what << " after " << waited << " s: " << engine.status().message;
      EXPECT_EQ(engine.status().message.find("保护已确认"), std::string::npos) << what << " " << engine.status().message;
    }
    EXPECT_EQ(market_closes(), closes) << what;
    clear_faults();
    for (int i = 0; i < 2; ++i) f.pass_after(3.1);
    EXPECT_TRUE(own_orders_at_venue().empty()) << what;
    EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT") << what << " " << engine.status().message;
    engine.safe_close();
    EXPECT_EQ(market_closes(), closes) << what;
    EXPECT_EQ(venue_quantity(), decimal::parse("0.5")) << what;
    EXPECT_TRUE(own_orders_at_venue().empty()) << what;
  }
}

// The user buys 1 more beside the program's own 1 (the venue holds 2.5); then the own take-profit
// fills whole, or the own stop fires. The venue still holds more than the own part was, so only
// the venue's record of that order tells whether the own part is gone. While its lookup fails,
// nothing of the program's stands over the user's 1.5 and nothing is placed again; once it is
// read, the own part has ended and the safe close leaves the user's 1.5.
TEST_P(QorvBeside, AnOwnExitThatLeftTheBookUnreadBesideTheUsersLargerVolumeCoversNothing) {
  for (const bool stop : {false, true}) {
    clear_faults();
    const std::string what = stop ? "stop fired" : "take-profit filled";
    ExchangeEngine& engine = own_one_beside_users_half(stop ? "0000000000000e12" : "0000000000000e11");
    f.set_position("2.5", "99");
    f.pass_after(3.1);
    expect_protected_to(Decimal(1), what + ", after the user's buy");
    std::string exit_id;
    for (const VenueOwnOrder& order : own_orders_at_venue()) {
      if (order.stop == stop) exit_id = order.client_id;
    }
    ASSERT_FALSE(exit_id.empty()) << what;
    if (stop) {
      fire_own_stops();
    } else if (f.okx()) {
      for (const Json& row : f.okx_venue.pending_orders()) {
        if (loose::text(row["clOrdId"]) == exit_id) f.okx_venue.fill_order_partially(loose::text(row["ordId"]));
      }
    } else {
      f.binance.fill_order(exit_id);
    }
    ASSERT_EQ(venue_quantity(), decimal::parse("1.5")) << what;
    if (f.okx()) {
      fail_forever((stop ? "GET /api/v5/trade/order-algo?algoClOrdId=" : "GET /api/v5/trade/order?clOrdId=") + exit_id);
    } else {
      fail_forever((stop ? "/fapi/v1/algoOrder?clientAlgoId=" : "/fapi/v1/order?origClientOrderId=") + exit_id);
    }
    for (double waited = 0; waited < 27.0; waited += 3.1) {
      f.pass_after(3.1);
      EXPECT_TRUE(own_orders_at_venue().empty()) << what << " after " << waited << " s: " << engine.status().message;
      EXPECT_EQ(engine.status().message.find("保护已确认"), std::string::npos)
          << what << " " << engine.status().message;
    }
    clear_faults();
    for (int i = 0; i < 2; ++i) f.pass_after(3.1);
    EXPECT_TRUE(own_orders_at_venue().empty()) << what;
    EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT") << what << " " << engine.status().message;
    engine.safe_close();
    EXPECT_EQ(venue_quantity(), decimal::parse("1.5")) << what;
  }
}

// The own entry keeps filling after its first protection (its remainder's cancel fails once), so
// the take-profit of the first 0.4 is amended to the whole own 1. The user then buys 1.5 and the
// take-profit fills whole while its lookup fails: it counts with what it was amended to, so
// nothing of the program's stands over the user's 1.5.
TEST_P(QorvBeside, AnAmendedTakeProfitThatLeftTheBookUnreadCountsWithItsAmendedSize) {
  f.script_all("HOLD");
  f.make_qorv();
  const std::string id = f.prefix() + "e0000000000000e21";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  brightloom::testing::FakeResponse failure = brightloom::testing::FakeResponse::text("", 500);
  if (f.okx()) {
    f.okx_venue.add_fault("POST /api/v5/trade/cancel-order", failure);
  } else {
    f.binance.add_fault_at("DELETE", "/fapi/v1/order", 0, failure);
  }
  f.fill_entry(order, "0.4");
  engine.run_pass();
  ASSERT_EQ(f.own_protection(), 2u) << engine.status().message;
  f.fill_entry(order);
  f.pass_after(6.1);
  f.set_position("2.5", "99");
  f.pass_after(3.1);
  expect_protected_to(Decimal(1), "after the user's buy");
  std::string take;
  for (const VenueOwnOrder& row : own_orders_at_venue()) {
    if (!row.stop) take = row.client_id;
  }
  ASSERT_FALSE(take.empty());
  if (f.okx()) {
    for (const Json& row : f.okx_venue.pending_orders()) {
      if (loose::text(row["clOrdId"]) == take) f.okx_venue.fill_order_partially(loose::text(row["ordId"]));
    }
    fail_forever("GET /api/v5/trade/order?clOrdId=" + take);
  } else {
    f.binance.fill_order(take);
    fail_forever("/fapi/v1/order?origClientOrderId=" + take);
  }
  ASSERT_EQ(venue_quantity(), decimal::parse("1.5"));
  for (int i = 0; i < 3; ++i) {
    f.pass_after(3.1);
    EXPECT_TRUE(own_orders_at_venue().empty()) << i << ": " << engine.status().message;
  }
}

// The own stop is taken off the book (not filled: the position stays) and the program restarts
// before it sees that, while the stop's lookup fails: the position did not fall since the last
// read on file, so the stop cannot have taken the own part, which gets its stop again.
TEST_P(QorvBeside, AnOwnStopGoneWithoutAFallKeepsTheOwnPartProtectedAfterARestart) {
  own_one_beside_users_half("0000000000000e41");
  auto executor = f.qorv().isolated_binding()->executor;
  std::string stop_id;
  for (const Json& row : executor->_protective(executor->snapshot().second, "s")) {
    stop_id = client_id(row);
    executor->cancel(row);
  }
  ASSERT_FALSE(stop_id.empty());
  f.drop();
  fail_forever(f.okx() ? "GET /api/v5/trade/order-algo?algoClOrdId=" + stop_id
                       : "/fapi/v1/algoOrder?clientAlgoId=" + stop_id);
  ExchangeEngine& again = f.make_qorv();
  for (int i = 0; i < 2; ++i) f.pass_after(3.1);
  expect_protected_to(Decimal(1), "after the restart");
  EXPECT_EQ(venue_quantity(), decimal::parse("1.5"));
  EXPECT_EQ(again.status().message.find("待交易所确认"), std::string::npos) << again.status().message;
}

// The resting own entry leaves the book unfilled (cancelled at the venue) while its own lookup
// keeps failing: past the settle window the trade history settles it as not filled, and the trade
// is reconciled flat although the entry's last read said it was resting.
TEST_P(QorvBeside, AnEntrySettledFromTheHistoryEndsTheTradeWhileItsLookupFails) {
  f.script_all("HOLD");
  ExchangeEngine& engine = bound_with_fixed_sizing();
  EntryJobData job;
  job.started_monotonic = monotonic_seconds(f.clock);
  engine._place_limit(limit_choice(), job);
  const std::string id = loose::text(engine.status().pending["client_id"]);
  ASSERT_FALSE(id.empty()) << engine.status().message;
  f.pass_after(3.1);
  ASSERT_EQ(engine.status().mode, "PENDING") << engine.status().message;
  fail_forever(f.okx() ? "GET /api/v5/trade/order?clOrdId=" + id : "/fapi/v1/order?origClientOrderId=" + id);
  auto executor = engine.isolated_binding()->executor;
  for (const Json& row : executor->snapshot().second) {
    if (client_id(row) == id) executor->cancel(row);
  }
  for (int i = 0; i < 30 && engine.status().pending.is_object(); ++i) {
    f.advance(std::max(3.1, engine.network_retry_at() - monotonic_seconds(f.clock) + 0.1));
    engine.run_pass();
  }
  EXPECT_TRUE(engine.status().pending.is_null()) << engine.status().mode << " " << engine.status().message;
  EXPECT_TRUE(own_orders_at_venue().empty());
}

// A stop entry fired and its child order cannot be read; the own stop then closes the position:
// within one pass of the flat position no own order stands and no status claims protection,
// while the child read keeps failing.
TEST_P(QorvBeside, AFlatSideEndsTheOwnPartWhileTheFiredEntrysChildCannotBeRead) {
  ExchangeEngine& engine = with_own_stop_entry();
  ASSERT_TRUE(engine.status().pending.is_object());
  fire_with_unreadable_child(engine);
  f.pass_after(3.1);
  ASSERT_FALSE(own_orders_at_venue().empty()) << engine.status().message;
  fire_own_stops();
  ASSERT_EQ(venue_quantity(), Decimal(0));
  f.pass_after(6.1);  // the next pass, after the back-off of the pass that protected from other evidence
  EXPECT_TRUE(own_orders_at_venue().empty()) << engine.status().message;
  EXPECT_EQ(engine.status().message.find("保护"), std::string::npos) << engine.status().message;
  f.pass_after(3.1);
  EXPECT_TRUE(own_orders_at_venue().empty()) << engine.status().message;
  EXPECT_EQ(engine.status().message.find("保护"), std::string::npos) << engine.status().message;
  EXPECT_TRUE(engine.status().pending.is_object());  // the entry's last word is still to be read
  // Once the child can be read the trade is reconciled flat.
  clear_faults();
  for (int i = 0; i < 8; ++i) f.pass_after(3.1);
  EXPECT_TRUE(engine.status().pending.is_null()) << engine.status().message;
}

// The user's hand close leaves 0.6 of the own 1 beside the user's 0.5: the pass places the stop
// of the 0.6 and amends the take-profit. While the amendment's answer is held back, the replaced
// stop's cancel goes as soon as its successor stands; refused once, it goes again within the pass.
// Only the Binance stop is replaced (OKX amends both orders in place).
struct QorvBesideOrder : QorvBeside {};

TEST_P(QorvBesideOrder, TheReplacedStopGoesAsSoonAsItsSuccessorStandsAndARefusedCancelAgain) {
  for (const bool refuse_once : {false, true}) {
    clear_faults();
    own_one_beside_users_half(refuse_once ? "0000000000000d12" : "0000000000000d11");
    f.set_position("0.6", "99");
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    bool held = false;
    bool cancel_while_held = false;
    f.binance.set_on_request([&](const brightloom::testing::FakeVenueRequest& call) {
      std::unique_lock lock(mutex);
      if (call.request.method == "DELETE" && call.request.path == "/fapi/v1/algoOrder") {
        cancelled = true;
        changed.notify_all();
      }
      if (call.request.method == "PUT" && call.request.path == "/fapi/v1/order" && !held) {
        held = true;  // this answer waits until the stop's cancel came, or 5 s at most
        cancel_while_held = changed.wait_for(lock, std::chrono::seconds(5), [&] { return cancelled; });
      }
    });
    if (refuse_once) {
      brightloom::testing::FakeResponse refused;
      refused.status = 400;
      refused.body = R"({"code":-1102,"msg":"Mandatory parameter was not sent."})";
      f.binance.add_fault_at("DELETE", "/fapi/v1/algoOrder", 0, refused);
    }
    f.binance.clear_requests();
    f.pass_after(3.1);
    f.binance.set_on_request({});
    EXPECT_TRUE(held) << refuse_once;
    EXPECT_TRUE(cancel_while_held) << refuse_once;
    EXPECT_EQ(f.binance.requests_to("DELETE", "/fapi/v1/algoOrder").size(), refuse_once ? 2u : 1u);
    // The 0.6 is all the venue holds and all the program's: one stop, a close-position one.
    std::size_t stops = 0;
    for (const VenueOwnOrder& order : own_orders_at_venue()) {
      EXPECT_LE(order.left, decimal::parse("0.6")) << refuse_once << " " << order.client_id;
      stops += order.stop;
    }
    EXPECT_EQ(stops, 1u) << refuse_once;
  }
}

INSTANTIATE_TEST_SUITE_P(Binance, QorvBesideOrder, ::testing::Values("binance"));

// The cases whose faults only the Binance fake can aim at one request (a market close by its type).
struct QorvBesideLostClose : QorvBeside {};

brightloom::testing::FakeResponse binance_status_unknown() {
  brightloom::testing::FakeResponse failure;
  failure.status = 503;
  failure.body = R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
  return failure;
}

// The client id of the one market close the program sent.
std::string binance_close_id(QorvExchangeEngineFixture& f) {
  std::string id;
  for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) {
    if (call.param("type") == "MARKET") id = call.param("newClientOrderId").value_or("");
  }
  return id;
}

std::size_t binance_market_orders(QorvExchangeEngineFixture& f) {
  std::size_t markets = 0;
  for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) markets += call.param("type") == "MARKET";
  return markets;
}

// The first safe close's answer is lost (the venue did not act) and its lookup keeps failing: a
// second safe close sends nothing and keeps the own stop, says it waits; once the venue shows the
// close never came and the settle time has passed, the own part is closed, never the user's.
TEST_P(QorvBesideLostClose, ASecondCloseWhileTheFirstIsUnknownSendsNothingAndKeepsTheStop) {
  ExchangeEngine& engine = own_one_beside_users_half("00000000000007a1");
  f.binance.clear_requests();
  f.binance.add_fault("/fapi/v1/order?type=MARKET", binance_status_unknown());
  EXPECT_FALSE(error_of([&] { engine.safe_close(); }).empty());
  const std::string close = binance_close_id(f);
  ASSERT_FALSE(close.empty());
  fail_forever("/fapi/v1/order?origClientOrderId=" + close);
  const Json second = engine.safe_close();
  EXPECT_EQ(second["awaiting_confirmation"], true) << second.dump();
  EXPECT_NE(second.value("own_closed", false), true) << second.dump();
  EXPECT_EQ(binance_market_orders(f), 1u);
  EXPECT_EQ(engine.status().message, ExchangeEngine::kCloseAwaitingConfirmation);
  for (int i = 0; i < 2; ++i) {
    f.pass_after(3.1);
    expect_protected_to(Decimal(1), "while the close is unknown");
    EXPECT_EQ(venue_quantity(), decimal::parse("1.5"));
    EXPECT_NE(engine.status().mode, "EXTERNAL_POSITION_WAIT") << engine.status().message;
  }
  clear_faults();  // the venue now answers that the close does not exist
  f.pass_after(3.1);
  EXPECT_NE(engine.safe_close().value("awaiting_confirmation", false), false);  // still inside the settle time
  f.pass_after(31.0);
  const Json third = engine.safe_close();
  EXPECT_EQ(third["own_closed"], true) << third.dump();
  EXPECT_EQ(binance_market_orders(f), 2u);
  EXPECT_EQ(venue_quantity(), decimal::parse("0.5"));
  EXPECT_TRUE(own_orders_at_venue().empty());
}

// The close's answer is lost but the venue filled it, and the first lookup answers "not found"
// once: the close stays unknown, the next lookup finds the fill, and the user's 0.5 is left bare
// and unclosed.
TEST_P(QorvBesideLostClose, ANotFoundRightAfterALostCloseIsNotFinal) {
  ExchangeEngine& engine = own_one_beside_users_half("00000000000008a1");
  f.binance.clear_requests();
  f.binance.add_fault("/fapi/v1/order?type=MARKET", binance_status_unknown());
  EXPECT_FALSE(error_of([&] { engine.safe_close(); }).empty());
  const auto calls = f.binance.requests_to("POST", "/fapi/v1/order");
  ASSERT_FALSE(calls.empty());
  Json params = Json::object();
  for (const auto& [key, value] : calls.back().params) {
    if (key != "timestamp" && key != "signature" && key != "recvWindow") params[key] = value;
  }
  replay("POST", "/fapi/v1/order", params);  // the venue carried the close out
  ASSERT_EQ(venue_quantity(), decimal::parse("0.5"));
  brightloom::testing::FakeResponse missing;
  missing.status = 400;
  missing.body = R"({"code":-2013,"msg":"Order does not exist."})";
  f.binance.add_fault("/fapi/v1/order?origClientOrderId=" + binance_close_id(f), missing);
  for (int i = 0; i < 3; ++i) f.pass_after(3.1);
  EXPECT_TRUE(own_orders_at_venue().empty()) << engine.status().message;
  const std::size_t markets = binance_market_orders(f);
  engine.safe_close();
  EXPECT_EQ(binance_market_orders(f), markets);
  EXPECT_EQ(venue_quantity(), decimal::parse("0.5"));
  EXPECT_TRUE(own_orders_at_venue().empty());
}

// Without an own intent a failed pass says nothing about protection: flat with nothing of the
// program's at the venue, or before any read has answered.
TEST_P(QorvEngine, AFailedPassWithoutAnOwnIntentClaimsNoProtection) {
  for (const bool read_before : {true, false}) {
    f.drop();
    clear_faults();
    ExchangeEngine& engine = f.make_qorv();
    engine.enable();
    if (read_before) {
      engine.run_pass();
      f.pass_after(3.1);
      ASSERT_TRUE(engine.isolated_binding()->executor);
    }
    fail_forever(f.okx() ? "/api/v5/account/positions" : "/fapi/v2/positionRisk");
    f.pass_after(3.1);
    EXPECT_EQ(engine.status().mode, "RECOVERY_WAIT") << read_before;
    EXPECT_EQ(engine.status().message.find("保护"), std::string::npos) << read_before << " " << engine.status().message;
  }
}

// A snapshot fails once the own part ended beside the user's volume, or after the own take-profit
// took 0.4 of it: the recovery stop covers at most what is still the program's.
TEST_P(QorvBeside, TheRecoveryStopNeverCoversMoreThanTheOwnPartLeft) {
  for (const bool ended : {true, false}) {
    clear_faults();
    if (ended) {
      own_one_beside_users_half("00000000000009a1");
      fire_own_stops();
      f.pass_after(3.1);
      ASSERT_EQ(f.qorv().status().mode, "EXTERNAL_POSITION_WAIT") << f.qorv().status().message;
    } else {
      own_part_shrunk_beside_the_user("00000000000009b1");
      f.pass_after(3.1);
      expect_protected_to(decimal::parse("0.6"), "after the take-profit took 0.4");
    }
    fail_forever(f.okx() ? "/api/v5/trade/orders-pending" : "/fapi/v1/openOrders");
    f.pass_after(3.1);
    EXPECT_EQ(f.qorv().status().mode, "RECOVERY_WAIT") << ended;
    clear_faults();
    const Decimal own = ended ? Decimal(0) : decimal::parse("0.6");
    for (const VenueOwnOrder& order : own_orders_at_venue()) {
      EXPECT_FALSE(order.whole) << ended << " " << order.client_id;
      EXPECT_LE(order.left, own) << ended << " " << order.client_id;
    }
    EXPECT_EQ(venue_quantity(), ended ? decimal::parse("0.5") : decimal::parse("1.1")) << ended;
  }
}

// A state file of an older version keeps no ledger: the intent's own exit records (the last
// version) or only the venue ids of its own orders (the one before). Its own orders are looked up
// at the venue at the restart: an own stop that fired beside the user's addition while the program
// was off leaves the user's volume uncovered and unclosed; one still standing keeps protecting the
// own 1 and nothing more.
TEST_P(QorvBeside, AnOlderFileWithoutTheLedgerTakesTheOwnPartFromTheVenuesRecords) {
  for (const bool with_exit_records : {true, false}) {
    for (const bool fired : {true, false}) {
      const std::string what = std::string(with_exit_records ? "exit records" : "venue ids") + (fired ? ", fired" : "");
      clear_faults();
      own_one_beside_users_half(std::string("0000000000000a") + (with_exit_records ? "1" : "2") + (fired ? "1" : "2"));
      if (fired) fire_own_stops();
      ASSERT_EQ(venue_quantity(), decimal::parse(fired ? "0.5" : "1.5")) << what;
      const fs::path data = f.qorv().isolated_data();
      f.drop();
      for (const char* name : {"runtime.json", "runtime-recovery.json"}) {
        Json record = read(data / name);
        ASSERT_TRUE(record.contains("own_ledger")) << what;
        ASSERT_GE(record["pending"]["owned_order_ids"].size(), 2u) << what;
        if (with_exit_records) {
          Json exits = Json::array();
          for (const Json& order : record["own_ledger"]["orders"]) {
            if (order["role"] != "exit") continue;
            exits.push_back(Json{{"client_id", order["client_id"]}, {"ordered", order["ordered"]}, {"filled", "0"},
                                 {"outcome", "unknown"}});
          }
          ASSERT_FALSE(exits.empty()) << what;
          record["pending"]["own_exits"] = exits;
        }
        record.erase("own_ledger");
        write_file_atomic(data / name, loose::dump_compact(record));
      }
      ExchangeEngine& again = f.make_qorv();
      for (int i = 0; i < 3; ++i) f.pass_after(3.1);
      if (fired) {
        EXPECT_TRUE(own_orders_at_venue().empty()) << what << " " << again.status().message;
        EXPECT_EQ(venue_quantity(), decimal::parse("0.5")) << what;
        EXPECT_NE(again.status().message.find("本策略仓位已结束"), std::string::npos) << what << again.status().message;
      } else {
        expect_protected_to(Decimal(1), what);
        EXPECT_EQ(venue_quantity(), decimal::parse("1.5")) << what;
      }
      EXPECT_TRUE(read(data / "runtime.json").contains("own_ledger")) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Venues, QorvBeside, ::testing::Values("binance", "okx"));
// The user flips the own long to a short of 0.7 while AI4's exit-limit answer is applied, and the
// book moves up: nothing of the program's is changed over the user's short.
TEST(QorvEngineBinance, AManagementAnswerIsNeverAppliedToAFlippedPosition) {
  QorvExchangeEngineFixture f{"binance"};
  f.script_all("EXIT_LIMIT");
  f.set_ranging_market(100.0, 0.6, "1000");
  f.make_qorv();
  const std::string id = f.prefix() + "e0000000000000ba1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  ASSERT_EQ(engine.current_job_kind(), "manage");
  ASSERT_TRUE(f.wait_for_result());
  bool flipped = false;
  f.binance.set_on_request([&](const brightloom::testing::FakeVenueRequest& call) {
    if (!flipped && call.request.path == "/fapi/v2/positionRisk") {
      flipped = true;  // the pass read the long; every later read shows the user's short
      f.binance.set_position(f.symbol, "-0.7", "100");
      f.binance.set_book(f.symbol, "100.5", "100.7");
    }
  });
  f.binance.clear_requests();
  f.pass_after(3.1);
  f.binance.set_on_request({});
  ASSERT_TRUE(flipped);
  EXPECT_TRUE(f.binance.requests_to("PUT", "/fapi/v1/order").empty());
  EXPECT_EQ(engine.status().pending["plan"]["take_profit_price"], "110");
  EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), decimal::parse("-0.7"));
}

INSTANTIATE_TEST_SUITE_P(Binance, QorvBesideLostClose, ::testing::Values("binance"));


// Beside the user's close-position stop the venue takes no second one: the own stop is sized.
TEST(QorvEngineBinance, BesideTheUsersCloseStopTheOwnStopIsSizedAndNothingIsClosed) {
  QorvExchangeEngineFixture f{"binance"};
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000003d1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.binance.add_algo_order(Json{{"clientAlgoId", "web_close"}, {"orderType", "STOP_MARKET"}, {"side", "SELL"},
                                {"triggerPrice", "90"}, {"closePosition", true}});
  f.fill_entry(order);
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  EXPECT_EQ(f.own_protection(), 2u);
  for (const Json& row : f.binance.algo_orders()) {
    if (loose::text(row["clientAlgoId"]) == "web_close") continue;
    EXPECT_NE(loose::text(loose::member(row, "closePosition")), "true");
    EXPECT_EQ(loose::text(loose::member(row, "reduceOnly")), "true");
  }
  EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), Decimal(1));
  for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) EXPECT_NE(call.param("type"), "MARKET");
}

// The own take-profit already took part of the fill; then the user adds: only what the program
// still holds is its own, for its stop and for the exit.
TEST(QorvEngineBinance, WhatTheOwnTakeProfitClosedIsNotCountedAsOwnBesideTheUsersAddition) {
  QorvExchangeEngineFixture f{"binance"};
  f.script_all("HOLD");
  f.make_qorv();
  const std::string id = f.prefix() + "e00000000000003f1";
  const std::string order = f.rest_entry(id);
  ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
  engine.enable();
  f.fill_entry(order);
  engine.run_pass();
  ASSERT_EQ(engine.status().mode, "HOLDING") << engine.status().message;
  ASSERT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), Decimal(1));
  auto executor = engine.isolated_binding()->executor;
  const auto takes = executor->_protective(executor->snapshot().second, "t");
  ASSERT_EQ(takes.size(), 1u);
  f.binance.fill_order(client_id(takes[0]), "0.4");
  ASSERT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), decimal::parse("0.6"));
  f.pass_after(3.1);
  f.set_position("1.1", "99");  // the user adds 0.5 to the 0.6 the program still holds
  f.pass_after(3.1);
  EXPECT_NE(engine.status().message.find("多于本策略成交0.6"), std::string::npos) << engine.status().message;
  const auto stops = executor->_protective(executor->snapshot().second, "s");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(decimal::parse(loose::text(stops[0]["quantity"])), decimal::parse("0.6")) << stops[0].dump();
  const Json closed = engine.safe_close();
  EXPECT_EQ(closed["own_closed"], true) << closed.dump();
  EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), decimal::parse("0.5"));
}

// ---- Stop --------------------------------------------------------------------------------------------------

brightloom::testing::CapturedLog* g_engine_log = nullptr;

// The engine on a captured log.
struct LoggedEngine : ExchangeEngine {
  LoggedEngine(fs::path root, Config& config, LoggerPtr, ExchangeAccountStore& accounts, ExchangeEngineOptions options)
      : ExchangeEngine(std::move(root), config, g_engine_log->logger(), accounts, std::move(options)) {}
};

TEST(QorvEngineStop, StopWhileTheDecisionServiceIsAskedEndsSoonAndSendsNothingAfter) {
  for (const bool never : {false, true}) {
    brightloom::testing::CapturedLog log;
    g_engine_log = &log;
    QorvExchangeEngineFixture f{"binance"};
    f.script_all();
    if (never) {
      f.hang("ai1");
    } else {
      brightloom::testing::QorvRoleScript late;
      late.answers = Json{{"regime", brightloom::testing::qorv_choice_answer("RANGE")},
                          {"direction", brightloom::testing::qorv_choice_answer("NEUTRAL")},
                          {"confidence", brightloom::testing::qorv_score_answer(60)}};
      late.delay = std::chrono::seconds(30);
      f.script("ai1", late);
    }
    f.set_ranging_market(100.0, 0.6, "1000");
    f.config.set(keys::pure_ai_min_reward_risk, 0.0);
    f.config.set(keys::pure_ai_sizing_mode, "fixed");
    f.config.set(keys::pure_ai_fixed_volume, 2.0);
    ExchangeEngine& engine = f.make_as<LoggedEngine>();
    engine.enable();
    engine.run_pass();
    ASSERT_EQ(engine.current_job_kind(), "entry") << engine.status().message;
    ASSERT_TRUE(f.wait_for_asks(1));
    const std::size_t sent = f.binance.requests().size();
    const auto started = std::chrono::steady_clock::now();
    engine.stop();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 2.0) << (never ? "never" : "30 s");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains("after the engine's stop") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(log.contains("Dropping the entry analysis")) << log.text();
    f.pass_after(3.1);  // a pass after the stop sends nothing either
    EXPECT_EQ(f.binance.requests().size(), sent) << (never ? "never" : "30 s");
    EXPECT_TRUE(engine.status().pending.is_null());
    EXPECT_EQ(f.asked().size(), 1u);
  }
  g_engine_log = nullptr;
}

// An own entry that filled after the last pass gets its stop before the engine lets go.
TEST(QorvEngineStop, AFillJustBeforeTheStopIsProtectedFirst) {
  for (const char* venue : {"binance", "okx"}) {
    QorvExchangeEngineFixture f{venue};
    f.make_qorv();
    const std::string id = f.prefix() + "e00000000000003e1";
    const std::string order = f.rest_entry(id);
    ExchangeEngine& engine = f.restart_with(f.intent(id, f.now(), f.now() + 3600));
    engine.enable();
    engine.run_pass();
    ASSERT_EQ(engine.status().mode, "PENDING") << engine.status().message;
    f.fill_entry(order);
    const auto started = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 6.0) << venue;
    EXPECT_EQ(f.own_protection(), 2u) << venue;
    const std::size_t changes = f.order_changes();
    engine.stop();  // a second stop sends nothing
    f.pass_after(3.1);
    EXPECT_EQ(f.order_changes(), changes) << venue;
  }
}

// The demo test needs a test-network client; the Binance fake serves as the test network. A demo
// account on the fake, bars to plan on, fixed sizing and the test armed.
ExchangeEngine& armed_demo(QorvExchangeEngineFixture& f) {
  const std::string demo = f.store->save(f.exchange, "demo", *f.store->get(f.account_id, true)->credentials, true);
  f.config.set(keys::pure_ai_exchange_account_id, demo);
  f.config.set(keys::pure_ai_sizing_mode, "fixed");
  f.config.set(keys::pure_ai_fixed_volume, 2.0);
  f.set_ranging_market(100.0, 0.6, "1000");
  ExchangeEngineOptions options;
  options.binance.testnet_base_url = f.binance.base_urls().front();
  ExchangeEngine& engine = f.make_qorv(options);
  engine.start_demo_smoke_test();
  return engine;
}

TEST(QorvEngineDemo, DemoJobPlacesAProtectedMarketOrderWithoutAskingQorv) {
  QorvExchangeEngineFixture f{"binance"};
  ExchangeEngine& engine = armed_demo(f);
  engine.run_pass();
  EXPECT_FALSE(engine.startup_test_armed());
  ASSERT_TRUE(f.wait_for_result()) << engine.status().message;
  f.pass_after(3.1);
  EXPECT_TRUE(f.asked().empty());
  ASSERT_TRUE(engine.status().pending.is_object()) << engine.status().mode << " " << engine.status().message;
  EXPECT_EQ(engine.status().pending["demo_smoke_test"], true);
  EXPECT_EQ(engine.status().pending["plan"]["entry_type"], "MARKET");
  EXPECT_NEAR(engine.status().pending["expires_at"].get<double>() - engine.status().pending["submitted_at"].get<double>(),
              60.0, 1e-6);
  ASSERT_EQ(f.records("ai1").size(), 1u);
  EXPECT_EQ(f.records("ai1")[0]["output"]["demo_execution_test"], true);
  EXPECT_EQ(f.own_protection(), 2u);  // the market fill was protected in the same pass
}

// A demo account whose client is not a test-network client never gets a test order.
TEST(QorvEngineDemo, DemoTestOnANonTestClientIsRejectedAndDisarmed) {
  QorvExchangeEngineFixture f{"binance"};
  f.script_all();
  const std::string live = f.account_id;
  ExchangeEngine& engine = armed_demo(f);
  // The bound client turns out to be a live one (the account record says demo).
  BinanceFuturesOptions production;
  production.base_urls = f.binance.base_urls();
  production.clock = &f.clock;
  production.sleeper = [](double) {};
  engine.isolated_binding()->api =
      std::shared_ptr<ExchangeAPI>(create_exchange_api(*f.store->get(live, true), {}, production));
  ASSERT_FALSE(engine.isolated_binding()->api->testnet());
  const std::size_t before = f.order_changes();
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "TEST_REJECTED") << engine.status().message;
  EXPECT_EQ(engine.status().message, "测试环境不匹配，未发送测试订单");
  EXPECT_FALSE(engine.startup_test_armed());
  EXPECT_TRUE(engine.current_job_kind().empty());
  EXPECT_NEAR(engine.status().next_analysis_at - f.now(), 60.0, 1.0);
  EXPECT_EQ(f.order_changes(), before);
  EXPECT_TRUE(f.asked().empty());
}

// ---- Threads ----------------------------------------------------------------------------------------------

// The loop thread is held between passes and the clock moved by the test, so the jobs' ages (and
// the workers' request budgets) follow the test, not the machine's speed.
TEST(QorvEngineThreads, LoopWorkersDisableAndSafeCloseFromAnotherThread) {
  QorvExchangeEngineFixture f{"binance"};
  f.set_ranging_market(100.0, 0.6, "1000");
  f.config.set(keys::pure_ai_min_reward_risk, 0.0);
  f.hang("ai1");  // every job's worker stays alive until the service stops
  f.hold_loop();
  ExchangeEngine& engine = f.make_qorv({}, true);
  ASSERT_TRUE(f.run_passes(0));
  engine.enable();
  // A jthread, so an assertion that ends the test early still stops and joins it.
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const ExchangeState copy = engine.status();
      (void)engine.engine_state();
      (void)copy;
    }
  });
  // The first enabled pass starts an entry job; its worker waits on AI1.
  ASSERT_TRUE(f.run_passes(1));
  EXPECT_EQ(engine.current_job_kind(), "entry") << engine.status().message;
  ASSERT_TRUE(f.wait_for_asks(1)) << engine.status().message;
  // Past the job's maximum age (180 s) the next pass drops the job but keeps its worker.
  f.advance(181);
  ASSERT_TRUE(f.run_passes(1));
  EXPECT_EQ(engine.current_job_kind(), "");
  EXPECT_EQ(engine.status().mode, "ANALYSIS_RECOVERY");
  EXPECT_EQ(engine.live_workers(), 1u);
  // After the 30 s recovery wait a second job starts beside the dropped one.
  f.advance(30);
  ASSERT_TRUE(f.run_passes(1));
  EXPECT_EQ(engine.current_job_kind(), "entry") << engine.status().message;
  ASSERT_TRUE(f.wait_for_asks(2)) << engine.status().message;
  EXPECT_EQ(engine.live_workers(), 2u);  // dropped jobs' workers are owned until they end
  // With two workers alive no third job starts once the second is dropped.
  f.advance(181);
  ASSERT_TRUE(f.run_passes(1));
  EXPECT_EQ(engine.current_job_kind(), "");
  f.advance(30);
  ASSERT_TRUE(f.run_passes(1));
  EXPECT_EQ(engine.current_job_kind(), "");
  EXPECT_EQ(engine.status().mode, "ANALYSIS_RECOVERY");
  EXPECT_EQ(engine.status().message, "正在回收超时分析连接；已有持仓保护继续，每60秒复核");
  EXPECT_EQ(engine.live_workers(), 2u);
  EXPECT_EQ(f.asked().size(), 2u);
  // The controls from another thread while the loop runs freely again.
  f.free_loop();
  for (int i = 0; i < 20; ++i) {
    engine.disable();
    engine.enable();
    (void)error_of([&] { engine.safe_close(); });
  }
  engine.disable();
  reader.request_stop();
  reader.join();
  EXPECT_LE(engine.live_workers(), 2u);
}

}  // namespace
}  // namespace brightloom::qorv_exchange
