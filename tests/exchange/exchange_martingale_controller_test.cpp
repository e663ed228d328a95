#include "brightloom/exchange/exchange_martingale_controller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/config_keys.h"
#include "support/controller_fixture.h"
#include "support/exchange_martingale_fixture.h"
#include "support/ladder_fixture.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using martingale::MODE_ANALYZING;
using martingale::MODE_IDLE;
using martingale::MODE_OUT_OF_SESSION;
using martingale::MODE_SAFETY_LOCK;
using martingale::MODE_WEEKEND_LOCK;
using testing::ExchangeMartingaleFixture;

constexpr const char* kForeignLock =
    "检测到交易所品种出现超出Quillmarsh策略所有权的仓位，已停止自动操作；请人工核对后清空或重新启动独立账户";

std::string other_symbol(const ExchangeMartingaleFixture& f) { return f.okx() ? "ETH-USDT-SWAP" : "ETHUSDT"; }

// A gold perpetual listed on the fixture's venue.
std::string gold_symbol(ExchangeMartingaleFixture& f) {
  if (!f.okx()) return "XAUUSDT";
  f.okx_venue.add_instrument("XAU-USDT-SWAP");
  f.okx_venue.set_ticker("XAU-USDT-SWAP", "2350", "2349.9", "2350.1");
  return "XAU-USDT-SWAP";
}

// A controller connected to the fixture's symbol.
ExchangeMartingaleController& connected(ExchangeMartingaleFixture& f) {
  ExchangeMartingaleController& controller = f.make_controller();
  controller.open_mt5();
  EXPECT_TRUE(controller._mt5_running());
  return controller;
}

// One owned ladder level placed through the bridge, so its ledger counts it.
void place_level(ExchangeMartingaleController& controller, const std::string& symbol, double volume) {
  MartingalePendingOrder order;
  order.symbol = symbol;
  order.side = "LONG";
  order.entry_type = "LIMIT";
  order.volume = volume;
  order.price = 90.0;
  if (controller.exchange_bridge().binding()->exchange == "okx") order.stop_loss = 80.0;  // OKX levels need their stop
  const BridgeAck ack =
      controller.exchange_bridge().place_martingale_pending(controller.exchange_bridge().binding()->session, order);
  ASSERT_TRUE(martingale::Controller::_bridge_ack_success(ack)) << ack.record().dump();
}

// Table tests build one fixture per case, so no case reads another's saved state.
class ExchangeMartingaleControllerTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExchangeMartingaleControllerTest, BeforeConnectNothingIsBoundAndEmptySettingsRefuseWithoutARequest) {
  ExchangeMartingaleFixture f{GetParam()};
  f.config.set(keys::martingale_exchange_account_id, "");
  ExchangeMartingaleController& controller = f.make_controller();
  EXPECT_FALSE(controller._mt5_running());
  EXPECT_FALSE(controller.refresh().account.online);

  try {
    controller.enable_smart();
    FAIL() << "enable_smart connected without an account";
  } catch (const Error& refusal) {
    EXPECT_STREQ(refusal.what(), "请在通用设置中选择马丁交易所账户和品种");
  }
  EXPECT_FALSE(controller.state().smart_enabled);
  EXPECT_EQ(f.venue_requests(), 0u);
}

TEST_P(ExchangeMartingaleControllerTest, EnableConnectsAndShowsTheSessionMessage) {
  struct Case {
    const char* name;
    bool gold;
    bool analysis_only;
    std::string_view mode;
    std::string message;  // "{symbol}" stands for the bound symbol
  };
  const Case cases[] = {
      {"in session", false, false, MODE_ANALYZING, "智能交易已开启，立即使用{symbol}行情启动AI分析"},
      {"analysis only", false, true, MODE_ANALYZING, "只看分析已开启，立即分析但不会执行交易"},
      {"out of session", true, false, MODE_OUT_OF_SESSION, "智能交易已开启，当前在交易时段外，到时自动分析"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMartingaleFixture f{GetParam()};
    const std::string symbol = c.gold ? gold_symbol(f) : f.symbol;
    f.config.set(keys::martingale_exchange_symbol, symbol);
    f.config.set(keys::analysis_only, c.analysis_only);
    f.config.set(keys::time_constraints_enabled, true);
    f.config.set(keys::trading_start_hour_beijing, 8);
    f.config.set(keys::trading_end_hour_beijing, 22);
    f.set_beijing(2026, 1, 7, 3);  // a Wednesday
    ExchangeMartingaleController& controller = f.make_controller();
    controller.enable_smart();

    const martingale::RuntimeState state = controller.state();
    EXPECT_TRUE(controller._mt5_running());
    EXPECT_TRUE(state.smart_enabled);
    EXPECT_EQ(state.mode, c.mode);
    std::string expected = c.message;
    if (auto at = expected.find("{symbol}"); at != std::string::npos) expected.replace(at, 8, symbol);
    EXPECT_EQ(state.message, expected);
    EXPECT_EQ(controller.ai().execution_symbol(), symbol);
    EXPECT_EQ(f.scope_runtime_record().value("smart_enabled", false), true);
  }
}

TEST_P(ExchangeMartingaleControllerTest, CryptoTradesAroundTheClockWhileOtherSymbolsKeepTheHours) {
  struct Case {
    const char* name;
    bool gold;
    int day;   // January 2026: the 7th is a Wednesday, the 10th a Saturday
    int hour;  // Beijing
    std::string_view mode;
  };
  const Case cases[] = {
      {"crypto at night", false, 7, 3, MODE_ANALYZING},
      {"gold at night", true, 7, 3, MODE_OUT_OF_SESSION},
      {"crypto on Saturday", false, 10, 12, MODE_ANALYZING},
      {"gold on Saturday", true, 10, 12, MODE_OUT_OF_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMartingaleFixture f{GetParam()};
    f.config.set(keys::martingale_exchange_symbol, c.gold ? gold_symbol(f) : f.symbol);
    f.config.set(keys::time_constraints_enabled, true);
    f.config.set(keys::weekend_filter_enabled, true);
    f.config.set(keys::trading_start_hour_beijing, 8);
    f.config.set(keys::trading_end_hour_beijing, 22);
    f.set_beijing(2026, 1, c.day, c.hour);
    ExchangeMartingaleController& controller = f.make_controller();
    controller.enable_smart();
    EXPECT_EQ(controller.state().mode, c.mode);
    EXPECT_EQ(controller._in_trading_session(), c.mode == MODE_ANALYZING);
    if (c.gold && c.day == 7) {
      EXPECT_DOUBLE_EQ(controller.state().next_analysis_at, epoch_seconds(from_beijing(2026, 1, 7, 8)));
    }
    if (c.gold && c.day == 10) {
      // The enable itself says "out of session"; the next refresh shows the weekend lock.
      EXPECT_TRUE(controller._weekend_locked());
      EXPECT_EQ(f.refresh_now().mode, MODE_WEEKEND_LOCK);
    }
  }
}

TEST_P(ExchangeMartingaleControllerTest, ReconfigureIsRefusedWhileSmartTradingRuns) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = connected(f);
  controller.enable_smart();
  f.config.set(keys::martingale_exchange_symbol, other_symbol(f));
  try {
    controller.reconfigure(&f.config);
    FAIL() << "reconfigure went through while smart trading runs";
  } catch (const RuntimeError& refusal) {
    EXPECT_STREQ(refusal.what(), "马丁交易所智能交易运行中，关闭后才能修改场所或品种");
  }
  EXPECT_TRUE(controller._mt5_running());
  EXPECT_EQ(controller.exchange_bridge().binding()->symbol, f.symbol);
  EXPECT_EQ(controller.exchange_config().get(keys::trading_symbol), f.symbol);
}

TEST_P(ExchangeMartingaleControllerTest, ConnectWhileTheLadderRunsKeepsItsBinding) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = connected(f);
  place_level(controller, f.symbol, 2.0);
  controller.enable_smart();
  const std::string session = controller.exchange_bridge().binding()->session;
  f.add_user_limit("BUY", "80", "0.1");  // a fresh connect refuses the symbol from now on

  EXPECT_NO_THROW(controller.open_mt5());
  ASSERT_TRUE(controller._mt5_running());
  EXPECT_EQ(controller.exchange_bridge().binding()->session, session);
  EXPECT_TRUE(controller.state().smart_enabled);

  // The exit that switching off starts keeps the binding too; once it is done, connecting checks
  // the symbol afresh.
  controller.disable_smart();
  ASSERT_TRUE(controller.state().exit_active());
  EXPECT_NO_THROW(controller.open_mt5());
  for (int pass = 0; pass < 5 && controller.state().mode != MODE_IDLE; ++pass) f.refresh_now();
  controller.wait_for_workers();
  ASSERT_EQ(controller.state().mode, MODE_IDLE) << controller.state().message;
  EXPECT_THROW(controller.open_mt5(), Error);
  EXPECT_FALSE(controller._mt5_running());
}

TEST_P(ExchangeMartingaleControllerTest, ReconfigureRebindsTheNewSymbolWithItsOwnFeedAndState) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = connected(f);
  ASSERT_EQ(controller.order_flow()->symbol(), "BTCUSDT");
  const std::string old_identity = controller.scope_identity();
  // A plan left on the old symbol must not follow the controller to the new one.
  controller.update_state([](martingale::RuntimeState& state) { state.martingale_plan = Json{{"sides", Json::object()}}; });
  controller._save_runtime_state();

  f.config.set(keys::martingale_exchange_symbol, " " + loose::lower(other_symbol(f)) + " ");
  controller.reconfigure(&f.config);
  // The window keeps refreshing and reading while the reconnection runs.
  for (int pass = 0; pass < 20; ++pass) {
    controller.refresh();
    EXPECT_FALSE(controller.engine_state().enabled);
  }
  controller.wait_for_workers();

  EXPECT_EQ(controller.state().message, "交易所API在线，马丁模式已准备（AI挂单模式）");
  EXPECT_EQ(controller.exchange_bridge().binding()->symbol, other_symbol(f));
  EXPECT_EQ(controller.exchange_config().get(keys::trading_symbol), other_symbol(f));
  EXPECT_EQ(controller.exchange_config().get(keys::martingale_execution_mode), "ai_pending");
  EXPECT_EQ(controller.ai().execution_symbol(), other_symbol(f));
  EXPECT_EQ(controller.order_flow()->symbol(), "ETHUSDT");
  EXPECT_NE(controller.scope_identity(), old_identity);
  EXPECT_TRUE(controller.state().martingale_plan.is_null());
  EXPECT_EQ(controller.engine_state().attributes["exchange_bridge"]["symbol"], other_symbol(f));
}

TEST_P(ExchangeMartingaleControllerTest, AFailedReconnectLeavesTheControllerUnboundWithTheReason) {
  struct Case {
    const char* name;
    std::string account;  // empty: the fixture's
    bool empty_symbol;
    std::string message;
    std::size_t warnings;  // a reconnection with nothing selected was never attempted
  };
  const Case cases[] = {
      {"unknown account", "0123456789abcdef0123456789abcdef", false,
       "交易所连接失败：马丁交易所账户不存在，请重新选择账户", 1},
      {"empty symbol", "", true, "交易所连接失败：请在通用设置中选择马丁交易所账户和品种", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMartingaleFixture f{GetParam()};
    ExchangeMartingaleController& controller = connected(f);
    Config settings = f.config;
    if (!c.account.empty()) settings.set(keys::martingale_exchange_account_id, c.account);
    if (c.empty_symbol) settings.set(keys::martingale_exchange_symbol, "");
    controller.reconfigure(&settings);
    controller.wait_for_workers();
    EXPECT_FALSE(controller._mt5_running());
    EXPECT_FALSE(controller.state().mt5_open);
    EXPECT_EQ(controller.state().message, c.message);
    EXPECT_EQ(f.sink->count("warning", "Exchange martingale reconnect failed"), c.warnings);
    // An empty exchange symbol keeps the trading symbol the copy had.
    EXPECT_EQ(controller.exchange_config().get(keys::trading_symbol), f.symbol);
  }
}

TEST_P(ExchangeMartingaleControllerTest, RefreshesOfOneScopeBindTheAiLayerOnce) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = connected(f);
  const auto memory = controller.ai().topic_memory();
  const std::string identity = controller.scope_identity();
  for (int pass = 0; pass < 2; ++pass) {
    const martingale::RuntimeState state = f.refresh_now();
    EXPECT_TRUE(state.mt5_open);
    EXPECT_TRUE(state.account.online);
  }
  EXPECT_EQ(controller.ai().topic_memory(), memory);
  EXPECT_EQ(controller.scope_identity(), identity);
  EXPECT_EQ(f.sink->count("info", "Exchange martingale scope bound"), 1u);
  const auto scope = controller.exchange_bridge().scope();
  ASSERT_TRUE(scope);
  EXPECT_EQ(controller.ai().log_root(), scope->log_root());
  EXPECT_EQ(controller.state_path(), scope->data_root() / "runtime_state.json");
}

// Stop sends nothing and leaves the venue as it is. A flat controller saves smart trading off; one
// with a live ladder keeps the flag in its saved state, so the next start takes the ladder up again.
TEST_P(ExchangeMartingaleControllerTest, StopLeavesEveryOrderAndKeepsTheFlagOnlyForALiveLadder) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live ladder" : "flat");
    ExchangeMartingaleFixture f{GetParam()};
    ExchangeMartingaleController& controller = connected(f);
    if (live) place_level(controller, f.symbol, 2.0);
    controller.enable_smart();
    f.refresh_now();
    controller.wait_for_workers();
    EXPECT_EQ(controller.holds_live_ladder(), live);
    const std::size_t changes = f.order_changes();

    controller.stop();
    controller.stop();  // an update's stop, then the quit's: the saved flag stays as the first left it

    EXPECT_EQ(f.order_changes(), changes);
    // The stop is final whatever the flag: the flag only tells the next start to take the ladder up.
    EXPECT_EQ(controller.state().smart_enabled, live);
    EXPECT_EQ(f.scope_runtime_record().value("smart_enabled", !live), live);
    EXPECT_EQ(controller.read_exchange_fresh_state()->orders, live ? 1 : 0);
    // Nothing new goes out after the stop.
    MartingalePendingOrder order;
    order.symbol = f.symbol;
    order.side = "LONG";
    order.volume = 2.0;
    order.price = 90.0;
    order.stop_loss = 80.0;
    const BridgeAck ack =
        controller.exchange_bridge().place_martingale_pending(controller.exchange_bridge().binding()->session, order);
    EXPECT_EQ(ack.error(), "engine_stopped");
    // Nor from the window's refresh, with the flag left on for the next start.
    for (int pass = 0; pass < 24; ++pass) f.refresh_now();  // two minutes of refreshes
    controller.wait_for_workers();
    EXPECT_EQ(f.order_changes(), changes);
    EXPECT_THROW(controller.enable_smart(), RuntimeError);
  }
}

TEST_P(ExchangeMartingaleControllerTest, DisableCancelsTheOwnLadderAndFinishesWithoutATerminal) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = connected(f);
  place_level(controller, f.symbol, 2.0);
  controller.enable_smart();
  f.add_user_limit("BUY", "80", "0.1");  // placed later by the user: must stay

  controller.disable_smart();
  for (int pass = 0; pass < 5 && controller.state().mode != MODE_IDLE; ++pass) f.refresh_now();
  controller.wait_for_workers();

  const AccountState fresh = *controller.read_exchange_fresh_state();
  EXPECT_EQ(controller.state().mode, MODE_IDLE) << controller.state().message;
  EXPECT_EQ(fresh.orders, 0);
  EXPECT_EQ(loose::integer(loose::member(fresh.martingale_ai, "foreign_orders")).value_or(-1), 1);
}

TEST_P(ExchangeMartingaleControllerTest, VolumeBeyondTheLedgerLocksTheController) {
  struct Case {
    const char* name;
    double placed;  // ledger volume placed through the bridge first; 0: none
    std::string position;
    bool enabled;
    bool locked;
  };
  const Case cases[] = {
      {"manual position", 0.0, "0.5", true, true},
      {"more than was placed", 2.0, "4", true, true},
      {"covered by the ledger", 4.0, "4", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMartingaleFixture f{GetParam()};
    ExchangeMartingaleController& controller = connected(f);
    if (c.placed > 0.0) place_level(controller, f.symbol, c.placed);
    if (c.enabled) controller.enable_smart();
    f.set_position(c.position, "100");

    const martingale::RuntimeState state = f.refresh_now();
    if (c.locked) {
      EXPECT_EQ(state.mode, MODE_SAFETY_LOCK);
      EXPECT_EQ(state.message, kForeignLock);
      EXPECT_FALSE(state.smart_enabled);
      EXPECT_EQ(f.scope_runtime_record().value("mode", ""), MODE_SAFETY_LOCK);
    } else {
      EXPECT_EQ(state.mode, MODE_IDLE);
    }
    controller.wait_for_workers();
  }
}

TEST_P(ExchangeMartingaleControllerTest, AnAnalysisReadsTheVenueMarketAndAsksTheAiForTheExchangeSymbol) {
  ExchangeMartingaleFixture f{GetParam()};
  f.set_ranging_market(100.0);
  f.ai_provider.route("You are AI1", f.ai_provider.success(Json{{"summary", "区间轮动"},
                                                                 {"trend_risk", 0.4},
                                                                 {"range_score", 70},
                                                                 {"intraday_key_notes", Json::array()}}));
  f.ai_provider.route("You are AI2", f.ai_provider.success(Json{{"action", "PAUSE_EA"},
                                                                 {"duration_minutes", 0},
                                                                 {"confidence", 55},
                                                                 {"reason", "等待更清晰的区间"}}));
  ExchangeMartingaleController& controller = f.make_controller();
  controller.enable_smart();
  f.refresh_now();
  controller.wait_for_workers();

  const martingale::RuntimeState state = controller.state();
  ASSERT_TRUE(state.latest_decision) << state.message;
  EXPECT_EQ(state.latest_decision->action, "PAUSE_EA");
  const std::vector<Json> ai1 = f.ai_provider.bodies_with("You are AI1");
  ASSERT_FALSE(ai1.empty());
  EXPECT_NE(ai1.front().dump().find(f.symbol), std::string::npos);
  EXPECT_EQ(f.order_changes(), 0u);
}

// Each controller keeps its own run state before it binds a scope: a smart flag saved by one is
// never restored by the other after a restart.
TEST_P(ExchangeMartingaleControllerTest, ASmartFlagOfOneVenueNeverReachesTheOtherAfterARestart) {
  for (const bool exchange_first : {true, false}) {
    SCOPED_TRACE(exchange_first ? "exchange flag, MT5 restarts" : "MT5 flag, exchange restarts");
    ExchangeMartingaleFixture f{GetParam()};
    testing::FakeVenue terminal;
    martingale::ControllerOptions mt5_options;
    mt5_options.data_root = f.root();
    auto mt5_controller = [&] {
      return std::make_unique<martingale::Controller>(f.config, f.logger, &terminal, "martingale", mt5_options);
    };
    auto smart_on_and_saved = [](martingale::Controller& c) {
      c.update_state([](martingale::RuntimeState& s) { s.smart_enabled = true; });
      ASSERT_TRUE(c.save_state());
    };
    if (exchange_first) {
      smart_on_and_saved(f.make_controller());
      f.drop_controller();
      EXPECT_FALSE(mt5_controller()->state().smart_enabled);
      continue;
    }
    smart_on_and_saved(*mt5_controller());
    ExchangeMartingaleController& restarted = f.make_controller();
    EXPECT_FALSE(restarted.state().smart_enabled);
    restarted.refresh();
    EXPECT_FALSE(restarted._mt5_running());
    EXPECT_EQ(f.venue_requests(), 0u);
  }
}

// The old shared file written by this controller (its AI3 key names the exchange symbol) moves to
// its own file: the MT5 controller starts without the flag, this one keeps it.
TEST_P(ExchangeMartingaleControllerTest, ItsRecordOfTheOldSharedFileMovesToItsOwnFile) {
  ExchangeMartingaleFixture f{GetParam()};
  const std::string symbol = f.config.get(keys::martingale_exchange_symbol);
  testing::write_file(f.root() / "runtime_state.json",
                      Json{{"smart_enabled", true}, {"mode", "ANALYZING"},
                           {"last_filter_ai3_key", "|" + symbol + "|2026-03-02T08:00:00+08:00"}}.dump());
  testing::FakeVenue terminal;
  martingale::ControllerOptions mt5_options;
  mt5_options.data_root = f.root();
  martingale::Controller mt5(f.config, f.logger, &terminal, "martingale", mt5_options);
  EXPECT_FALSE(mt5.state().smart_enabled);
  EXPECT_TRUE(f.make_controller().state().smart_enabled);
}

// An AI1 range read and an AI2 two-level long ladder, answered once smart mode is on.
ExchangeMartingaleController& submit_ai_ladder(ExchangeMartingaleFixture& f, double start_volume) {
  f.set_ranging_market(100.0);
  f.config.set(keys::martingale_execution_mode, "ai_pending");
  f.config.set(keys::martingale_ai_max_pending_per_side, 2);
  f.config.set(keys::martingale_ai_start_volume, start_volume);
  f.config.set(keys::max_single_position_volume_safe_exit, 10.0);  // a filled level stays below the exit line
  Json plan = testing::LadderFixture::long_plan({98.0, 96.0});
  plan["cancel_if_below"] = 90.0;
  plan["cancel_if_above"] = 110.0;
  plan["confidence"] = 75;
  plan["reason"] = "区间往返";
  f.ai_provider.route("You are AI1", f.ai_provider.success(Json{{"summary", "区间轮动"},
                                                                 {"trend_risk", 0.4},
                                                                 {"range_score", 70},
                                                                 {"intraday_key_notes", Json::array()}}));
  f.ai_provider.route("You are AI2", f.ai_provider.success(plan));
  ExchangeMartingaleController& controller = f.make_controller();
  controller.enable_smart();
  f.refresh_now();
  controller.wait_for_workers();
  return controller;
}

// The ladder goes to the exchange, and the status says so rather than naming the MT5 terminal.
TEST_P(ExchangeMartingaleControllerTest, AnAiLadderIsReportedAsSubmittedToTheExchange) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = submit_ai_ladder(f, 1.5);  // above the venue's minimum notional at 100
  const std::string message = controller.state().message;
  EXPECT_TRUE(message.starts_with("AI挂单计划已提交交易所：共1层；")) << message;  // AI1's risk keeps one level
  EXPECT_EQ(message.find("MT5"), std::string::npos) << message;
  EXPECT_GT(f.order_changes(), 0u);
}

// A controller whose AI placed one ladder level on the exchange (as the submission test above).
ExchangeMartingaleController& with_ai_ladder(ExchangeMartingaleFixture& f) {
  ExchangeMartingaleController& controller = submit_ai_ladder(f, f.okx() ? 150.0 : 1.5);  // 1.5 BTC on both venues
  EXPECT_TRUE(controller.state().martingale_plan.is_object()) << controller.state().message;
  return controller;
}

// The client ids of the venue's open limit orders (the ladder's levels).
std::vector<std::string> open_level_ids(ExchangeMartingaleFixture& f) {
  std::vector<std::string> ids;
  const Json rows = f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders(f.symbol);
  for (const Json& row : rows) ids.push_back(loose::text(row[f.okx() ? "clOrdId" : "clientOrderId"]));
  return ids;
}

// Fills the resting level of client id `id` at its price, on either venue.
void fill_level(ExchangeMartingaleFixture& f, const std::string& id) {
  if (!f.okx()) {
    f.binance.fill_order(id);
    return;
  }
  for (const Json& row : f.okx_venue.pending_orders()) {
    if (loose::text(row["clOrdId"]) == id) f.okx_venue.fill_order(loose::text(row["ordId"]));
  }
}

// One pass as the window's refresh runs it (through the router's refresh step), five seconds on.
void window_pass(ExchangeMartingaleFixture& f) {
  f.advance(5);
  f.controller().exchange_bridge().read_fresh_state();
  f.controller().refresh_step();
}

// The user's safe exit ends trading for this engine: once the exit is confirmed smart trading is
// off, and for the next minute no AI is asked and nothing is sent.
TEST_P(ExchangeMartingaleControllerTest, TheUsersSafeExitSwitchesSmartTradingOffOnceConfirmed) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = with_ai_ladder(f);
  ASSERT_FALSE(open_level_ids(f).empty());

  controller.safe_exit(SafeExitRequest{"用户安全退出"});
  for (int pass = 0; pass < 10 && controller.state().exit_active(); ++pass) {
    window_pass(f);
    controller.wait_for_workers();
  }
  const martingale::RuntimeState done = controller.state();
  ASSERT_FALSE(done.exit_active()) << done.message;
  EXPECT_FALSE(done.smart_enabled) << done.message;
  EXPECT_EQ(done.mode, MODE_IDLE);
  EXPECT_EQ(f.scope_runtime_record().value("smart_enabled", true), false);
  EXPECT_EQ(controller.read_exchange_fresh_state()->orders, 0);

  const std::size_t asked = f.ai_provider.total_request_count();
  const std::size_t changes = f.order_changes();
  for (int pass = 0; pass < 12; ++pass) window_pass(f);
  controller.wait_for_workers();
  EXPECT_EQ(f.ai_provider.total_request_count(), asked);
  EXPECT_EQ(f.order_changes(), changes);
  EXPECT_FALSE(controller.engine_state().enabled);
}

// A smart flag restored while the user's venue is MT5 stays off: a settings save neither enables
// the controller nor sends anything, and when the user picks the exchange venue again the old flag
// still does not trade until the user switches it on.
TEST_P(ExchangeMartingaleControllerTest, ARestoredFlagWithTheMt5VenueNeverTrades) {
  ExchangeMartingaleFixture f{GetParam()};
  connected(f).enable_smart();
  ASSERT_EQ(f.scope_runtime_record().value("smart_enabled", false), true);
  const fs::path scope_file = f.controller().state_path();
  f.drop_controller();  // ended without a stop: the flag stays in the scope's file
  testing::write_file(f.root() / std::string(EXCHANGE_MARTINGALE_UNBOUND_STATE_FILE),
                      Json{{"smart_enabled", true}, {"mode", "ANALYZING"}}.dump());
  f.config.set(keys::martingale_venue, "mt5");
  const std::size_t requests = f.venue_requests();

  ExchangeMartingaleController& restarted = f.make_controller();
  EXPECT_FALSE(restarted.state().smart_enabled);
  EXPECT_EQ(restarted.state().message, EXCHANGE_MARTINGALE_VENUE_NOT_CHOSEN);
  restarted.reconfigure(&f.config);  // the settings save
  restarted.wait_for_workers();
  for (int pass = 0; pass < 3; ++pass) window_pass(f);
  restarted.wait_for_workers();
  EXPECT_FALSE(restarted.engine_state().enabled);
  EXPECT_FALSE(restarted._mt5_running());
  EXPECT_THROW(restarted.enable_smart(), RuntimeError);
  EXPECT_EQ(f.venue_requests(), requests);

  f.config.set(keys::martingale_venue, "exchange");
  restarted.reconfigure(&f.config);
  restarted.wait_for_workers();
  ASSERT_TRUE(restarted._mt5_running()) << restarted.state().message;
  for (int pass = 0; pass < 3; ++pass) window_pass(f);
  restarted.wait_for_workers();
  EXPECT_FALSE(restarted.state().smart_enabled);
  EXPECT_EQ(try_read_json(scope_file).value_or(Json::object()).value("smart_enabled", true), false);
  EXPECT_EQ(f.order_changes(), 0u);
  EXPECT_EQ(f.ai_provider.total_request_count(), 0u);
}

// A ladder live on the exchange at the quit is connected and monitored again at the next start:
// its expiry still cancels its levels. One saved with smart trading off is connected and read, and
// the status says plainly that it waits unmanaged.
TEST_P(ExchangeMartingaleControllerTest, ALiveLadderIsTakenUpAgainAfterARestart) {
  for (const bool smart_saved : {true, false}) {
    SCOPED_TRACE(smart_saved ? "saved with smart trading on" : "saved with smart trading off");
    ExchangeMartingaleFixture f{GetParam()};
    with_ai_ladder(f);
    const std::vector<std::string> levels = open_level_ids(f);
    ASSERT_FALSE(levels.empty());
    f.controller().stop();
    const fs::path scope_file = f.controller().state_path();
    f.drop_controller();
    if (!smart_saved) {
      Json record = *try_read_json(scope_file);
      record["smart_enabled"] = false;
      write_json_atomic(scope_file, record);
    }

    ExchangeMartingaleController& restarted = f.make_controller();
    restarted.wait_for_workers();  // the start's connect
    const martingale::RuntimeState state = restarted.state();
    EXPECT_TRUE(restarted._mt5_running()) << state.message;
    EXPECT_EQ(state.smart_enabled, smart_saved);
    EXPECT_TRUE(state.martingale_plan.is_object());
    EXPECT_EQ(state.message, smart_saved ? EXCHANGE_MARTINGALE_RESUMED : EXCHANGE_MARTINGALE_WAITS_UNMANAGED);
    EXPECT_TRUE(restarted.holds_live_ladder());
    if (!smart_saved) continue;

    f.advance(11 * 60);  // past the levels' expiry
    for (int pass = 0; pass < 6; ++pass) {
      window_pass(f);
      restarted.wait_for_workers();
    }
    for (const std::string& id : open_level_ids(f)) {
      EXPECT_EQ(std::find(levels.begin(), levels.end(), id), levels.end()) << id << " outlived its expiry";
    }
  }
}

// What the settings save asks before the venue may move: a ladder saved at the quit counts as live
// while its connect at start fails, and a plan left in the file stops counting once a live read of
// the venue shows nothing of the ladder.
TEST_P(ExchangeMartingaleControllerTest, ASavedLadderCountsAsLiveUntilALiveReadShowsTheVenueClear) {
  ExchangeMartingaleFixture f{GetParam()};
  with_ai_ladder(f);
  ASSERT_FALSE(open_level_ids(f).empty());
  f.controller().stop();
  const fs::path scope_file = f.controller().state_path();
  f.drop_controller();
  Json record = *try_read_json(scope_file);
  record["smart_enabled"] = false;
  write_json_atomic(scope_file, record);
  const std::string listing = f.okx() ? "/api/v5/public/instruments" : "/fapi/v1/exchangeInfo";
  if (f.okx()) {
    f.okx_venue.add_fault(listing, testing::FakeResponse::json(Json{{"code", "50001"}, {"msg", "busy"}}.dump(), 503), std::nullopt, -1);
  } else {
    f.binance.add_fault(listing, testing::FakeResponse::json(Json{{"code", -1001}, {"msg", "busy"}}.dump(), 503), std::nullopt, -1);
  }

  ExchangeMartingaleController& restarted = f.make_controller();
  restarted.wait_for_workers();  // the start's connect, refused
  ASSERT_FALSE(restarted._mt5_running());
  EXPECT_TRUE(restarted.holds_live_ladder()) << restarted.state().message;
  EXPECT_TRUE(loose::truthy(loose::member(loose::member(restarted.engine_state().attributes, "exchange_bridge"),
                                          "live_ladder")));

  if (f.okx()) f.okx_venue.clear_faults(); else f.binance.clear_faults();
  restarted.reconfigure(&f.config);  // a settings save with nothing changed connects again
  restarted.wait_for_workers();
  ASSERT_TRUE(restarted._mt5_running()) << restarted.state().message;
  window_pass(f);
  EXPECT_TRUE(restarted.holds_live_ladder());

  // The ladder's orders leave the venue; the plan stays in the saved state with smart trading off.
  const BridgeAck canceled = restarted.exchange_bridge().cancel_martingale_pending(
      restarted.exchange_bridge().binding()->session, MartingaleSideRequest{});
  ASSERT_TRUE(martingale::Controller::_bridge_ack_success(canceled)) << canceled.record().dump();
  window_pass(f);
  restarted.wait_for_workers();
  ASSERT_TRUE(restarted.state().martingale_plan.is_object());
  EXPECT_FALSE(restarted.holds_live_ladder()) << restarted.state().account.orders;
}

// The window and the settings save read the state while a refresh may hold the controller lock
// over venue requests: reading it never waits for that lock.
TEST_P(ExchangeMartingaleControllerTest, ReadingTheStateNeverWaitsForTheControllerLock) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = with_ai_ladder(f);
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    controller.update_state([&](martingale::RuntimeState&) {
      held.set_value();
      released.wait_for(std::chrono::seconds(30));
    });
  });
  held.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return controller.engine_state(); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "engine_state waited for the controller lock";
  EXPECT_TRUE(loose::truthy(loose::member(loose::member(read.get().attributes, "exchange_bridge"), "live_ladder")));
}

// The user adds by hand to a side the ladder holds: the controller locks, and the ladder's
// close-position stop becomes a reduce-only stop of the ladder's own volume, so when it fires the
// user's addition is still open.
TEST_P(ExchangeMartingaleControllerTest, AUsersAdditionLocksTheControllerAndTheStopShrinksToTheOwnVolume) {
  if (GetParam() == "okx") GTEST_SKIP() << "OKX stops ride on their own levels";
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = with_ai_ladder(f);
  const std::vector<std::string> levels = open_level_ids(f);
  ASSERT_EQ(levels.size(), 1u);
  f.binance.fill_order(levels.front());
  window_pass(f);
  controller.wait_for_workers();
  auto side_stops = [&] {
    std::vector<Json> stops;
    for (const Json& row : f.binance.algo_orders(f.symbol)) stops.push_back(row);
    return stops;
  };
  ASSERT_EQ(side_stops().size(), 1u);
  ASSERT_EQ(loose::lower(loose::text(side_stops().front()["closePosition"])), "true");

  const Decimal own = decimal::from_json(Json(f.binance.position_amount(f.symbol))).value_or(Decimal(0));
  ASSERT_GT(own, 0);
  f.binance.set_position(f.symbol, decimal::format(Decimal(own + Decimal("0.2"))), "98");  // the user adds 0.2
  for (int pass = 0; pass < 3; ++pass) {
    window_pass(f);
    controller.wait_for_workers();
  }
  EXPECT_EQ(controller.state().mode, MODE_SAFETY_LOCK) << controller.state().message;
  const std::vector<Json> stops = side_stops();
  ASSERT_EQ(stops.size(), 1u) << Json(stops).dump();
  EXPECT_NE(loose::lower(loose::text(stops.front()["closePosition"])), "true") << stops.front().dump();
  EXPECT_EQ(decimal::from_json(stops.front()["quantity"]).value_or(Decimal(0)), own) << stops.front().dump();

  const std::string id = loose::text(stops.front()["algoId"]);
  f.binance.trigger_algo_order(id);
  f.binance.trigger_algo_order(id);
  EXPECT_EQ(decimal::from_json(Json(f.binance.position_amount(f.symbol))).value_or(Decimal(0)), Decimal("0.2"));
}

// A ladder whose levels are below the venue's minimum notional never reaches it: the plan is
// refused locally with the reason, and the next analysis after the retry wait sends nothing either.
TEST_P(ExchangeMartingaleControllerTest, ALadderBelowTheMinimumNotionalIsRefusedLocally) {
  if (GetParam() == "okx") GTEST_SKIP() << "OKX has no minimum notional";
  ExchangeMartingaleFixture f{GetParam()};
  f.set_ranging_market(100.0);
  f.config.set(keys::martingale_ai_max_pending_per_side, 2);
  f.config.set(keys::martingale_ai_start_volume, 1.0);  // about 80 USDT a level, the venue asks 100
  Json plan = testing::LadderFixture::long_plan({98.0, 96.0});
  plan["cancel_if_below"] = 90.0;
  plan["cancel_if_above"] = 110.0;
  plan["confidence"] = 75;
  plan["reason"] = "区间往返";
  f.ai_provider.route("You are AI1", f.ai_provider.success(Json{{"summary", "区间轮动"},
                                                                 {"trend_risk", 0.4},
                                                                 {"range_score", 70},
                                                                 {"intraday_key_notes", Json::array()}}));
  f.ai_provider.route("You are AI2", f.ai_provider.success(plan));
  ExchangeMartingaleController& controller = f.make_controller();
  controller.enable_smart();
  f.refresh_now();
  controller.wait_for_workers();
  EXPECT_NE(controller.state().message.find("最小名义价值100"), std::string::npos) << controller.state().message;
  EXPECT_EQ(f.order_changes(), 0u);

  f.advance(30 * 60);  // past the retry wait of a rejected plan
  f.set_ranging_market(100.0);  // bars up to the new time
  for (int pass = 0; pass < 3; ++pass) {
    f.refresh_now();
    controller.wait_for_workers();
  }
  // The plan was asked for again.
  EXPECT_GE(f.ai_provider.bodies_with("You are AI2").size(), 2u) << controller.state().mode << " " << controller.state().message;
  EXPECT_EQ(f.order_changes(), 0u);
  EXPECT_TRUE(f.binance.requests_to("POST", "/fapi/v1/order").empty());
}

// The safe-exit volume line reads the base asset: 2 BTC is 2 on Binance and 200 contracts of
// 0.01 BTC on OKX, and both venues decide alike.
TEST_P(ExchangeMartingaleControllerTest, TheVolumeLineDecidesAlikeOnBothVenuesInTheBaseAsset) {
  for (const double line : {2.0, 4.0}) {
    SCOPED_TRACE(line);
    ExchangeMartingaleFixture f{GetParam()};
    f.config.set(keys::max_single_position_volume_safe_exit, line);
    ExchangeMartingaleController& controller = connected(f);
    const double venue_volume = f.okx() ? 200.0 : 2.0;
    place_level(controller, f.symbol, venue_volume);
    controller.enable_smart();
    if (f.okx()) {
      f.okx_venue.fill_order(loose::text(f.okx_venue.pending_orders().front()["ordId"]));
    } else {
      f.binance.fill_order(loose::text(f.binance.open_orders(f.symbol).front()["clientOrderId"]));
    }
    const martingale::RuntimeState state = f.refresh_now();
    controller.wait_for_workers();
    EXPECT_NEAR(state.account.largest_position_volume, 2.0, 1e-12);
    // At the line the exit closes the ladder's position (the fakes fill at once); below it stays.
    const bool exited = line <= 2.0;
    f.advance(10);
    EXPECT_EQ(controller.read_exchange_fresh_state()->positions, exited ? 0 : 1);
  }
}

// A stop asked while the window's refresh worker (a plain thread with no request stop of its own)
// closes the two sides of a ladder: the first command of the exit is answered, nothing after it goes.
TEST_P(ExchangeMartingaleControllerTest, AStopDuringTheExitPassEndsItsCommandsOnTheWindowsThread) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = with_ai_ladder(f);
  const std::vector<std::string> levels = open_level_ids(f);
  ASSERT_EQ(levels.size(), 1u);
  fill_level(f, levels.front());
  window_pass(f);
  controller.wait_for_workers();
  controller.safe_exit(SafeExitRequest{"用户安全退出"});

  std::atomic<int> commands{0};
  std::atomic<int> after_stop{0};
  std::atomic<bool> first_answered{false};
  std::thread stopper;
  std::mutex stopper_mutex;
  auto on_command = [&](const std::string& method) {
    if (method == "GET") return;
    if (first_answered) {
      ++after_stop;  // sent after the stop was asked and the first command answered
      return;
    }
    // Protection requests go out side by side: one already on its way beside the first may arrive.
    if (++commands != 1) return;
    // The quit's stop, on its own thread; the answer goes back only once the stop is asked and
    // whatever was already on its way has arrived.
    std::lock_guard lock(stopper_mutex);
    stopper = std::thread([&] { controller.stop(); });
    while (!controller.exchange_stop_requested()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first_answered = true;
  };
  if (f.okx()) {
    f.okx_venue.set_on_request([&](const testing::FakeOkxRequest& call) { on_command(call.request.method); });
  } else {
    f.binance.set_on_request([&](const testing::FakeVenueRequest& call) { on_command(call.request.method); });
  }
  f.advance(5);
  controller.exchange_bridge().read_fresh_state();
  std::thread window([&] { controller.refresh_step(); });
  window.join();
  {
    std::lock_guard lock(stopper_mutex);
    if (stopper.joinable()) stopper.join();
  }
  f.binance.set_on_request({});
  f.okx_venue.set_on_request({});

  EXPECT_GE(commands.load(), 1);
  EXPECT_EQ(after_stop.load(), 0);
  // Later passes of the window send nothing either.
  const std::size_t changes = f.order_changes();
  for (int pass = 0; pass < 6; ++pass) window_pass(f);
  controller.wait_for_workers();
  EXPECT_EQ(f.order_changes(), changes);
}

INSTANTIATE_TEST_SUITE_P(Venues, ExchangeMartingaleControllerTest, ::testing::Values("binance", "okx"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace brightloom

namespace brightloom {
namespace {

using testing::ExchangeMartingaleFixture;
using testing::FakeResponse;

// A request of the protection change, how it fails once, on one venue.
struct ProtectionFault {
  const char* name;
  bool on_cancel;  // the cancel of an old stop fails, else the placement of the new one
  enum class Kind { refused, unknown, lost, dropped } kind;
};

// The own orders of the ladder's session on the venue: regular and conditional rows.
Json own_rows(ExchangeMartingaleFixture& f) {
  const std::string session = f.controller().exchange_bridge().binding()->session;
  Json rows = f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders(f.symbol);
  for (const Json& row : f.okx() ? f.okx_venue.algo_orders() : f.binance.algo_orders(f.symbol)) rows.push_back(row);
  Json mine = Json::array();
  for (const Json& row : rows) {
    if (exchange_martingale_owns(row, session)) mine.push_back(row);
  }
  return mine;
}

bool is_algo(const ExchangeMartingaleFixture& f, const Json& row) {
  return f.okx() ? row.contains("algoId") && !row.contains("ordId") : row.contains("algoId");
}

Decimal size_of(const ExchangeMartingaleFixture& f, const Json& row) {
  if (f.okx()) return decimal::from_json(row["sz"]).value_or(Decimal(0));
  const Json& size = row.contains("origQty") ? row["origQty"] : loose::member(row, "quantity");
  return decimal::from_json(size).value_or(Decimal(0));
}

Decimal position_amount(ExchangeMartingaleFixture& f) {
  const std::string amount = f.okx() ? f.okx_venue.position_of(f.symbol) : f.binance.position_amount(f.symbol);
  return decimal::from_json(Json(amount)).value_or(Decimal(0));
}

void set_long(ExchangeMartingaleFixture& f, const Decimal& amount) {
  if (f.okx()) {
    f.okx_venue.set_position(f.symbol, decimal::format(amount), "net", "97");
  } else {
    f.binance.set_position(f.symbol, decimal::format(amount), "97");
  }
}

void pass(ExchangeMartingaleFixture& f) {
  f.advance(5);
  f.controller().exchange_bridge().read_fresh_state();
  f.controller().refresh_step();
  f.controller().wait_for_workers();
}

// The fault on the venue's stop request of the change: a refusal, "status unknown" (Binance -1007,
// OKX 50004), an answer lost after the venue acted (500 without a body) or a dropped connection.
void inject(ExchangeMartingaleFixture& f, const ProtectionFault& fault, const std::string& old_stop) {
  using Kind = ProtectionFault::Kind;
  std::string path;
  if (f.okx()) {
    path = fault.on_cancel ? "/api/v5/trade/cancel-algos" : "POST /api/v5/trade/order-algo";
  } else {
    path = fault.on_cancel ? "/fapi/v1/algoOrder?algoId=" + old_stop : "/fapi/v1/algoOrder?reduceOnly=true";
  }
  FakeResponse dropped = FakeResponse::text("{}", 200);
  dropped.break_connection = true;
  switch (fault.kind) {
    case Kind::refused: {
      const std::string body =
          f.okx() ? R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51000","sMsg":"Parameter error"}]})"
          : fault.on_cancel ? R"({"code":-2011,"msg":"Unknown order sent."})"
                            : R"({"code":-2021,"msg":"Order would immediately trigger."})";
      if (f.okx()) f.okx_venue.add_fault(path, FakeResponse::json(body, 200)); else f.binance.add_fault(path, FakeResponse::json(body, 400));
      break;
    }
    case Kind::unknown: {
      const std::string body = f.okx() ? R"({"code":"50004","msg":"API endpoint request timeout","data":[]})"
                                       : R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
      if (f.okx()) f.okx_venue.add_fault(path, FakeResponse::json(body, 200)); else f.binance.add_fault(path, FakeResponse::json(body, 408));
      break;
    }
    case Kind::lost:
      if (f.okx()) f.okx_venue.add_lost_answer(path); else f.binance.add_lost_answer(path);
      break;
    case Kind::dropped:
      if (f.okx()) f.okx_venue.add_lost_answer(path, dropped); else f.binance.add_lost_answer(path, dropped);
      break;
  }
}

// The user adds to the long side of a filled ladder level while a second level of the ladder fills:
// the side's protection must become one stop of exactly the ladder's own two levels (Binance: the
// close-position stop gives way to a sized one; OKX: the two levels' attached stops give way to one)
// while each request of that change fails once. Through the controller's own passes, within three
// passes one own stop of the own quantity stands and no own order closes more; when it fires the
// position left is the user's, and within one more pass no own order stands and the side has ended.
TEST_P(ExchangeMartingaleControllerTest, EachFailedRequestOfAProtectionChangeBesideTheUsersVolumeIsFinished) {
  using Kind = ProtectionFault::Kind;
  const ProtectionFault faults[] = {
      {"placement refused", false, Kind::refused},   {"placement status unknown", false, Kind::unknown},
      {"placement answer lost", false, Kind::lost},  {"placement connection dropped", false, Kind::dropped},
      {"cancel refused", true, Kind::refused},       {"cancel status unknown", true, Kind::unknown},
      {"cancel answer lost", true, Kind::lost},      {"cancel connection dropped", true, Kind::dropped},
  };
  for (const ProtectionFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ExchangeMartingaleFixture f{GetParam()};
    ExchangeMartingaleController& controller = with_ai_ladder(f);
    const std::vector<std::string> levels = open_level_ids(f);
    ASSERT_EQ(levels.size(), 1u);
    fill_level(f, levels.front());
    pass(f);
    pass(f);
    const Decimal unit = position_amount(f);  // the ladder's first level, as the AI sized it
    ASSERT_GT(unit, 0);
    std::string old_stop;
    for (const Json& row : own_rows(f)) {
      if (is_algo(f, row)) old_stop = loose::text(row["algoId"]);
    }
    ASSERT_FALSE(old_stop.empty()) << own_rows(f).dump();

    const std::vector<std::string> before = open_level_ids(f);  // the take-profit
    place_level(controller, f.symbol, decimal::to_double(unit));
    for (const std::string& id : open_level_ids(f)) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      if (f.okx()) {
        for (const Json& row : f.okx_venue.pending_orders()) {
          if (loose::text(row["clOrdId"]) == id) f.okx_venue.fill_order(loose::text(row["ordId"]));
        }
      } else {
        f.binance.fill_order(id);
      }
    }
    const Decimal own = unit * 2;
    const Decimal user = unit / 2;
    set_long(f, own + user);  // the user adds half a level by hand
    inject(f, fault, old_stop);
    for (int round = 0; round < 3; ++round) pass(f);

    EXPECT_EQ(controller.state().mode, MODE_SAFETY_LOCK) << controller.state().message;
    std::vector<Json> stops;
    for (const Json& row : own_rows(f)) {
      EXPECT_LE(size_of(f, row), own) << row.dump();
      if (is_algo(f, row)) stops.push_back(row);
    }
    ASSERT_EQ(stops.size(), 1u) << Json(stops).dump();
    EXPECT_NE(loose::lower(loose::text(stops.front()["closePosition"])), "true") << stops.front().dump();
    EXPECT_EQ(size_of(f, stops.front()), own) << stops.front().dump();

    const std::string id = loose::text(stops.front()["algoId"]);
    for (int step = 0; step < 2; ++step) {
      if (f.okx()) f.okx_venue.trigger_algo(id); else f.binance.trigger_algo_order(id);
    }
    EXPECT_EQ(position_amount(f), user);

    // The ladder's own part is gone: within one pass nothing of it stands over the user's volume.
    pass(f);
    EXPECT_TRUE(own_rows(f).empty()) << own_rows(f).dump();
    EXPECT_EQ(decimal::format(controller.exchange_bridge().expected_volume().long_volume), "0");
    EXPECT_EQ(position_amount(f), user);
  }
}

// The saved plan lists a second level that was cancelled before it filled, and the user adds half a
// level by hand while the program is off. Through the controller's start (connect and resume) and
// its passes, no close-position stop covers the side, no own order can close more than the one
// filled level, and nothing of the user's volume is closed; so also when the ladder's own records
// are lost or damaged meanwhile, and then the status says only what the venue proves is managed.
TEST_P(ExchangeMartingaleControllerTest, ARestartBesideTheUsersAdditionCountsOnlyWhatTheLadderFilled) {
  for (const std::string records : {"kept", "removed", "damaged"}) {
    SCOPED_TRACE("own records " + records);
    ExchangeMartingaleFixture f{GetParam()};
    f.config.set(keys::max_single_position_volume_safe_exit, 10.0);  // levels of 1.2 BTC stay below the volume line
    // 1.5 BTC asked: a first level of 1.2 at 98 clears Binance's minimum notional.
    ExchangeMartingaleController& controller = submit_ai_ladder(f, f.okx() ? 150.0 : 1.5);
    ASSERT_TRUE(controller.state().martingale_plan.is_object()) << controller.state().message;
    const std::vector<std::string> levels = open_level_ids(f);
    ASSERT_EQ(levels.size(), 1u);
    fill_level(f, levels.front());
    f.set_ranging_market(97.0);  // below the fill: the ladder's profit target is not reached
    pass(f);
    pass(f);
    const Decimal unit = position_amount(f);
    ASSERT_GT(unit, 0) << controller.state().message;

    // A second level of twice the first goes out and is cancelled unfilled.
    const Decimal second = unit * 2;
    place_level(controller, f.symbol, decimal::to_double(second));
    int cancelled = 0;
    for (const Json& row : own_rows(f)) {
      const std::string id = loose::text(loose::member(row, f.okx() ? "clOrdId" : "clientOrderId"));
      if (id.empty() || std::find(levels.begin(), levels.end(), id) != levels.end() || is_algo(f, row)) continue;
      if (loose::lower(loose::text(loose::member(row, "side"))) != "buy") continue;  // the take-profit sells
      controller.exchange_bridge().binding()->api->cancel(
          f.symbol, Json(loose::text(loose::member(row, f.okx() ? "ordId" : "orderId"))));
      ++cancelled;
    }
    ASSERT_EQ(cancelled, 1) << own_rows(f).dump();
    controller.stop();
    const fs::path scope_file = controller.state_path();
    f.drop_controller();
    Json record = *try_read_json(scope_file);
    Json& saved_levels = record["martingale_plan"]["sides"]["LONG"]["levels"];
    ASSERT_TRUE(saved_levels.is_array()) << record["martingale_plan"].dump();
    ASSERT_EQ(saved_levels.size(), 1u);
    saved_levels.push_back(Json{{"volume", decimal::to_double(second)}});  // the plan still lists it
    write_json_atomic(scope_file, record);
    const Decimal user = unit / 2;
    set_long(f, unit + user);  // the user's half level, added while the program is off
    const fs::path own_records = scope_file.parent_path() / EXCHANGE_MARTINGALE_OWN_ORDERS_FILE;
    if (records == "removed") fs::remove(own_records);
    if (records == "damaged") std::ofstream(own_records) << "{\"own_ledger\": [";

    ExchangeMartingaleController& restarted = f.make_controller();
    restarted.wait_for_workers();  // the start's connect
    ASSERT_TRUE(restarted._mt5_running()) << restarted.state().message;
    EXPECT_EQ(restarted.state().message.find(EXCHANGE_MARTINGALE_RECORDS_REBUILT) != std::string::npos,
              records != "kept")
        << restarted.state().message;
    for (int round = 0; round < 3; ++round) pass(f);

    EXPECT_EQ(position_amount(f), unit + user);
    std::size_t stops = 0;
    for (const Json& row : own_rows(f)) {
      EXPECT_NE(loose::lower(loose::text(loose::member(row, "closePosition"))), "true") << row.dump();
      EXPECT_LE(size_of(f, row), unit) << row.dump();
      if (is_algo(f, row)) ++stops;
    }
    EXPECT_EQ(stops, 1u) << own_rows(f).dump();
  }
}

}  // namespace
}  // namespace brightloom

namespace brightloom {
namespace {

using testing::ExchangeMartingaleFixture;

// The user's own orders on the venue: every open row, regular or conditional, without the session.
Json users_rows(ExchangeMartingaleFixture& f, const std::string& session) {
  Json rows = f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders(f.symbol);
  for (const Json& row : f.okx() ? f.okx_venue.algo_orders() : f.binance.algo_orders(f.symbol)) rows.push_back(row);
  Json theirs = Json::array();
  for (const Json& row : rows) {
    if (!exchange_martingale_owns(row, session)) theirs.push_back(row);
  }
  return theirs;
}

// While the program is off the user places a limit order and a stop of their own on the symbol and
// adds to the ladder's side by hand. The restart takes the ladder up beside them (the status says
// so), keeps one own stop and one take-profit of the ladder's part, cancels both once the own stop
// fires, and never cancels, counts or amends the user's orders. With the ladder gone, a fresh start
// beside them is refused as before.
TEST_P(ExchangeMartingaleControllerTest, ARestartTakesUpTheLadderBesideTheUsersOrdersAndVolume) {
  ExchangeMartingaleFixture f{GetParam()};
  ExchangeMartingaleController& controller = with_ai_ladder(f);
  const std::vector<std::string> levels = open_level_ids(f);
  ASSERT_EQ(levels.size(), 1u);
  fill_level(f, levels.front());
  pass(f);
  pass(f);
  const Decimal own = position_amount(f);
  ASSERT_GT(own, 0);
  const std::string session = controller.exchange_bridge().binding()->session;
  controller.stop();
  f.drop_controller();

  f.add_user_limit("BUY", "80", f.okx() ? "10" : "1");
  f.add_user_protection("85", "120");
  const Decimal user = own / 2;
  set_long(f, own + user);
  const Json theirs = users_rows(f, session);
  ASSERT_EQ(theirs.size(), f.okx() ? 2u : 3u) << theirs.dump();
  if (f.okx())
    f.okx_venue.clear_requests();
  else
    f.binance.clear_requests();

  ExchangeMartingaleController& restarted = f.make_controller();
  restarted.wait_for_workers();  // the start's connect
  ASSERT_TRUE(restarted._mt5_running()) << restarted.state().message;
  EXPECT_EQ(restarted.state().message, EXCHANGE_MARTINGALE_RESUMED_BESIDE_USER);
  for (int round = 0; round < 3; ++round) pass(f);
  EXPECT_EQ(restarted.state().mode, MODE_SAFETY_LOCK);
  EXPECT_TRUE(restarted.state().message.ends_with(EXCHANGE_MARTINGALE_LOCKED_BESIDE_USER_TAIL))
      << restarted.state().message;
  std::vector<Json> stops;
  std::vector<Json> targets;
  for (const Json& row : own_rows(f)) {
    EXPECT_NE(loose::lower(loose::text(loose::member(row, "closePosition"))), "true") << row.dump();
    EXPECT_LE(size_of(f, row), own) << row.dump();
    if (exchange_martingale_is_take_profit(row, session)) {
      targets.push_back(row);
    } else if (is_algo(f, row)) {
      stops.push_back(row);
    }
  }
  ASSERT_EQ(stops.size(), 1u) << own_rows(f).dump();
  EXPECT_EQ(size_of(f, stops.front()), own);
  ASSERT_EQ(targets.size(), 1u) << own_rows(f).dump();
  EXPECT_EQ(size_of(f, targets.front()), own);

  const std::string stop_id = loose::text(stops.front()["algoId"]);
  for (int step = 0; step < 2; ++step) {
    if (f.okx())
      f.okx_venue.trigger_algo(stop_id);
    else
      f.binance.trigger_algo_order(stop_id);
  }
  EXPECT_EQ(position_amount(f), user);
  pass(f);
  EXPECT_TRUE(own_rows(f).empty()) << own_rows(f).dump();
  EXPECT_EQ(position_amount(f), user);
  // The user's orders stand as they were, and nothing was asked of them.
  EXPECT_EQ(users_rows(f, session).dump(), theirs.dump());
  for (const Json& row : theirs) {
    const std::string id = loose::text(exchange_martingale_field(row, f.okx() ? "ordId" : "orderId", "algoId"));
    const std::string algo = loose::text(loose::member(row, "algoId"));
    if (f.okx()) {
      for (const auto& call : f.okx_venue.requests()) {
        if (call.request.method != "POST") continue;
        const std::string body = call.body.dump();
        EXPECT_EQ(body.find("\"" + (algo.empty() ? id : algo) + "\""), std::string::npos) << call.request.path << body;
      }
    } else {
      for (const auto& call : f.binance.requests()) {
        if (call.request.method == "GET" || call.request.method == "POST") continue;
        for (const auto& [key, value] : call.params) {
          EXPECT_TRUE(value != id && value != algo) << call.request.method << " " << call.request.path;
        }
      }
    }
  }

  // With nothing of the ladder's left, a fresh start beside the user's orders and volume is refused.
  restarted.stop();
  f.drop_controller();
  ExchangeMartingaleController& fresh = f.make_controller();
  fresh.wait_for_workers();
  EXPECT_FALSE(fresh._mt5_running());
  try {
    fresh.open_mt5();
    ADD_FAILURE() << "a fresh start beside the user's orders was bound";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), EXCHANGE_MARTINGALE_NOT_OWNED);
  }
  EXPECT_EQ(users_rows(f, session).dump(), theirs.dump());
}

}  // namespace
}  // namespace brightloom
