// The exchange trader's local confirmation watch on the fake Binance venue: arming, the ways a
// watch ends without an order, the market entry of a confirmed zone (also a second same-side
// layer), and uncertain entries that must never lead to a second order.
#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/pure_ai/scalp_execution.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;
using testing::FakeResponse;
using testing::FakeVenueRequest;

constexpr double kMid = 2000.5;

FakeResponse venue_error(int status, const char* body) {
  FakeResponse response;
  response.status = status;
  response.body = body;
  return response;
}

Json candidate(double entry, double confidence) {
  return Json{{"entry_price", entry}, {"confidence", confidence}, {"reason", "回踩承接"}};
}

// A LONG plan waiting for a reaction at 1998 (and, when given, a deeper zone at 1996).
Json waiting_long(std::vector<Json> candidates) {
  return Json{{"action", "PLAN_LONG"},
              {"side", "LONG"},
              {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"},
              {"stop_price", 1993.0},
              {"take_profit_price", 2006.0},
              {"confidence", 60},
              {"entry_candidates", candidates}};
}

class ScalpOn : public ::testing::Test {
 protected:
  explicit ScalpOn(const char* venue) : f{venue} {}
  ExchangeEngine& armed(std::vector<Json> candidates = {candidate(1998.0, 54)}) {
    f.config.set(keys::pure_ai_timeframe_profile, "scalp");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_market_min_confidence, 70.0);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.config.set(keys::pure_ai_stop_min_confidence, 50.0);
    if (!f.okx()) f.config.set(keys::pure_ai_fixed_volume, 0.1);  // 200 USDT: above Binance's minimum notional
    f.set_ranging_market(kMid, 0.6, "10000");
    ExchangeEngine& engine = f.make();
    engine.enable();
    const Json market{{"bid", kMid - 0.1}, {"ask", kMid + 0.1}, {"symbol_rules", {{"tick_size", 0.1}}}};
    engine.set_last_compact_market(market);
    engine._arm_scalp_trigger(waiting_long(std::move(candidates)), market, decimal::parse("2000.5"));
    EXPECT_EQ(engine.status().mode, "SCALP_CONFIRMATION_WAIT") << engine.status().message;
    return engine;
  }
  void quote(double mid) {
    if (f.okx()) {
      f.okx_venue.set_ticker(f.symbol, loose::number_text(mid), loose::number_text(mid - 0.1), loose::number_text(mid + 0.1));
      f.okx_venue.set_mark(f.symbol, loose::number_text(mid));
      return;
    }
    f.binance.set_book("BTCUSDT", loose::number_text(mid - 0.1), loose::number_text(mid + 0.1));
    f.binance.set_mark_price("BTCUSDT", loose::number_text(mid));
  }
  void step(ExchangeEngine& engine, double mid) {
    quote(mid);
    f.advance(3);
    engine._monitor_scalp_trigger();
  }
  // Pauses in the zone around `centre`, then leaves it upwards until the watch confirms.
  void confirm(ExchangeEngine& engine, double centre) {
    const std::size_t before = orders_sent();
    for (int i = 0; i < 12 && orders_sent() == before && engine.status().mode == "SCALP_CONFIRMATION_WAIT"; ++i) {
      step(engine, centre);
    }
    for (double lift : {0.3, 0.6, 0.9}) {
      if (orders_sent() != before || engine.status().mode != "SCALP_CONFIRMATION_WAIT") break;
      step(engine, centre + lift);
    }
  }
  // Entry orders only: the reduce-only take-profit goes the same way.
  std::size_t orders_sent() const {
    std::size_t n = 0;
    if (f.okx()) return f.okx_venue.requests_to("POST", "/api/v5/trade/order").size();
    for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order")) n += request.param("reduceOnly") ? 0 : 1;
    return n;
  }
  bool watching(ExchangeEngine& engine) { return engine.status().scalp_trigger.is_object(); }
  // The venue took the entry `call` sent although its answer was lost: the order stands under its
  // client id and, with `quantity`, fills (all of it when empty).
  void filled_behind_the_lost_answer(const FakeVenueRequest& call, std::optional<std::string> quantity = {}) {
    const std::string client = call.param("newClientOrderId").value_or("");
    f.binance.add_order(Json{{"symbol", "BTCUSDT"},
                             {"side", call.param("side").value_or("BUY")},
                             {"type", "LIMIT"},
                             {"status", "NEW"},
                             {"price", "1998.6"},
                             {"origQty", quantity.value_or(call.param("quantity").value_or("0"))},
                             {"executedQty", "0"},
                             {"clientOrderId", client},
                             {"reduceOnly", false}});
    if (quantity) f.binance.fill_order(client);
  }
  ExchangeEngineFixture f;
};

class Scalp : public ScalpOn {
 protected:
  Scalp() : ScalpOn("binance") {}
};

class ScalpOkx : public ScalpOn {
 protected:
  ScalpOkx() : ScalpOn("okx") {}
};

// The stop sent with or right after the market entry is hit before the loop reads the orders again:
// the trade still closes with its exit fill and its result.
void expect_closed_with_its_result(ExchangeEngineFixture& f, ExchangeEngine& engine) {
  for (int i = 0; i < 3; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  EXPECT_FALSE(f.trade_active()) << engine.status().message;
  const std::vector<Json> archived = f.archived_trades();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.front()["close_reason"], "exchange_protective_or_manual_exit");
  ASSERT_TRUE(archived.front()["realized_pnl"].is_number()) << archived.front().dump();
  EXPECT_LT(archived.front()["realized_pnl"].get<double>(), 0.0);
}

TEST_F(Scalp, ArmingShowsTheZonesAndTheEscapePrice) {
  ExchangeEngine& engine = armed();
  const ExchangeState s = engine.status();
  const double escape = s.scalp_trigger["cancel_if_price_reaches"].get<double>();
  const std::string name = loose::text(engine._profile()["name"]);
  EXPECT_EQ(s.message.rfind(name + "做多候选回踩区：", 0), 0u) << s.message;
  EXPECT_NE(s.message.find("价格先涨至" + pure_ai::scalp_price_text(escape) + "则本轮失效"), std::string::npos);
  EXPECT_LE(pure_ai::scalp_price_text(escape).size(), 9u);  // eight significant digits at most
  EXPECT_DOUBLE_EQ(s.next_analysis_at, s.scalp_trigger["expires_at"].get<double>());
  EXPECT_EQ(s.scalp_trigger["filled_count"], 0);
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "scalp_confirmation_armed"), events.end());
}

TEST_F(Scalp, AWatchEndsWithoutAnOrder) {
  struct Case {
    const char* name;
    std::function<void(ExchangeEngineFixture&, ExchangeEngine&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stored by an older version",
       [](ExchangeEngineFixture&, ExchangeEngine& e) {
         e.update_state([](ExchangeState& s) { s.scalp_trigger["entry_semantics"] = "BREAKOUT_STOP"; });
       },
       "候选区观察计划来自旧版本，需要按最新报价重新分析，立即按最新行情重新分析"},
      {"expired",
       [](ExchangeEngineFixture& fx, ExchangeEngine&) { fx.advance(400); },
       "短线候选观察已到期，立即重新分析"},
      {"escaped towards the target",
       [](ExchangeEngineFixture& fx, ExchangeEngine& e) {
         const double escape = e.status().scalp_trigger["cancel_if_price_reaches"].get<double>();
         fx.binance.set_book("BTCUSDT", loose::number_text(escape + 0.1), loose::number_text(escape + 0.3));
       },
       "价格未回踩便已向目标走掉，短线计划失效并立即重新分析，不追价"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.drop();
    ExchangeEngine& engine = armed();
    c.act(f, engine);
    f.advance(3);
    engine._monitor_scalp_trigger();
    const ExchangeState s = engine.status();
    EXPECT_EQ(s.mode, "ANALYZING");
    EXPECT_EQ(s.message, c.message);
    EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
    EXPECT_FALSE(watching(engine));
    EXPECT_EQ(orders_sent(), 0u);
  }
}

// 55 clears the pending-entry threshold of 50 though the market-entry one is 70.
TEST_F(Scalp, AConfirmedZoneEntersAtMarketWithProtection) {
  ExchangeEngine& engine = armed();
  confirm(engine, 1998.0);
  const ExchangeState s = engine.status();
  ASSERT_EQ(orders_sent(), 1u) << s.message;
  EXPECT_EQ(s.mode, "POSITION_OPEN") << s.message;
  EXPECT_EQ(s.message, "短线候选区1已确认，交易所市价LONG成交，服务器保护单已提交");
  EXPECT_TRUE(s.position_opened_at);
  EXPECT_TRUE(s.pending.is_null());
  EXPECT_EQ(s.last_plan["_decision_role"], "SCALP_LOCAL_CONFIRMATION");
  EXPECT_EQ(f.binance.requests_to("POST", "/fapi/v1/order").front().param("type"), "MARKET");
  EXPECT_FALSE(f.binance.algo_orders("BTCUSDT").empty());
  EXPECT_FALSE(watching(engine));  // no zone left waiting
  // The buy fills at the ask: the entry is priced (and so sized against its stop) there, not at the mid.
  const double ask = engine.api()->book_quote(f.symbol).ask;
  bool entered = false;
  for (const Json& record : f.records("orders")) {
    if (record.value("event", "") != "scalp_confirmation_entered") continue;
    entered = true;
    EXPECT_NEAR(loose::finite_or(record["result"]["plan"]["entry_price"], 0.0), ask, 1e-6) << record.dump();
  }
  EXPECT_TRUE(entered);
}

TEST_F(Scalp, AStopHitBeforeTheNextPassStillClosesTheTradeWithItsResult) {
  ExchangeEngine& engine = armed();
  confirm(engine, 1998.0);
  ASSERT_EQ(engine.status().mode, "POSITION_OPEN") << engine.status().message;
  std::string stop;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) stop = loose::text(loose::member(row, "clientAlgoId"));
  ASSERT_EQ(stop.rfind("qms", 0), 0u);
  quote(1992.8);
  f.binance.trigger_algo_order(stop);
  ASSERT_NE(f.binance.trigger_algo_order(stop), 0);
  expect_closed_with_its_result(f, engine);
}

TEST_F(ScalpOkx, AStopHitBeforeTheNextPassStillClosesTheTradeWithItsResult) {
  ExchangeEngine& engine = armed();
  confirm(engine, 1998.0);
  ASSERT_EQ(engine.status().mode, "POSITION_OPEN") << engine.status().message;
  ASSERT_EQ(f.okx_venue.algo_orders().size(), 1u);
  quote(1992.0);  // through the attached stop
  ASSERT_EQ(f.okx_venue.fills().size(), 2u) << f.okx_venue.algo_orders().dump();
  expect_closed_with_its_result(f, engine);
}

TEST_F(Scalp, AForeignOrderOnTheSymbolRefusesTheEntry) {
  ExchangeEngine& engine = armed();
  f.binance.add_user_order("BTCUSDT", "SELL", "2030", "0.01");
  confirm(engine, 1998.0);
  const ExchangeState s = engine.status();
  EXPECT_EQ(orders_sent(), 0u);
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_NE(s.message.find("确认入场前检测到账户已有仓位或挂单"), std::string::npos) << s.message;
  EXPECT_FALSE(watching(engine));
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "scalp_confirmation_rejected"), events.end());
  EXPECT_FALSE(f.trade_active());
}

TEST_F(Scalp, ASecondConfirmationAddsASameSideLayerUpToTheMaximum) {
  f.config.set(keys::pure_ai_multi_position_enabled, true);
  f.config.set(keys::pure_ai_max_positions, 2);
  ExchangeEngine& engine = armed({candidate(1998.0, 60), candidate(1996.0, 70)});
  ASSERT_EQ(engine.status().scalp_trigger["candidates"].size(), 2u);
  confirm(engine, 1998.0);
  ASSERT_EQ(orders_sent(), 1u) << engine.status().message;
  EXPECT_TRUE(watching(engine));
  const std::string first = f.binance.position_amount("BTCUSDT");

  engine.update_state([](ExchangeState& s) { s.mode = "SCALP_CONFIRMATION_WAIT"; });
  confirm(engine, 1996.0);
  EXPECT_EQ(orders_sent(), 2u) << engine.status().message;
  EXPECT_FALSE(watching(engine));
  EXPECT_GT(decimal::parse(f.binance.position_amount("BTCUSDT")), decimal::parse(first));
  for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order")) {
    if (!request.param("reduceOnly")) {
      EXPECT_EQ(request.param("side"), "BUY");
    }
  }
}

// The venue answers the market entry before its fill, and the read behind the fill's protection
// fails: the fill stays the entry's, and the next pass puts its stop on instead of closing it.
TEST_F(Scalp, AFillWhoseProtectionReadFailedIsProtectedNextPassNotClosed) {
  ExchangeEngine& engine = armed();
  f.binance.add_fault("/fapi/v1/order", FakeResponse::json(R"({"orderId":8199000001,"symbol":"BTCUSDT","status":"NEW",
      "clientOrderId":"qmanswerednew1","side":"BUY","type":"MARKET","origQty":"0.5","executedQty":"0"})"));
  int reads = -1;
  f.binance.set_on_request([&](const FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order" && reads < 0) {
      reads = 0;
      f.binance.set_position("BTCUSDT", call.param("quantity").value_or("0"), "2000.6");  // it fills at once
    } else if (reads >= 0 && call.request.method == "GET" && call.request.path == "/fapi/v2/positionRisk" && ++reads == 1) {
      f.binance.add_fault("/fapi/v2/positionRisk", venue_error(500, R"({"code":-1000,"msg":"busy"})"));
    }
  });
  confirm(engine, 1998.0);
  f.binance.set_on_request({});
  ASSERT_EQ(reads, 2) << engine.status().message;
  const std::string held = f.binance.position_amount("BTCUSDT");
  ASSERT_NE(held, "0");
  EXPECT_NE(engine.status().message.find("止损尚未确认"), std::string::npos) << engine.status().message;
  for (int i = 0; i < 2; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  const ExchangeState s = engine.status();
  EXPECT_EQ(f.binance.position_amount("BTCUSDT"), held) << s.message;
  EXPECT_FALSE(s.safety_locked) << s.message;
  ASSERT_EQ(f.binance.algo_orders("BTCUSDT").size(), 1u);
  EXPECT_TRUE(f.trade_active());
}

TEST_F(Scalp, ALostAnswerWithAFailedReadWaitsWithoutASecondOrder) {
  ExchangeEngine& engine = armed();
  FakeResponse lost;
  lost.break_connection = true;
  f.binance.add_fault("/fapi/v1/order", lost, std::nullopt, -1);
  f.binance.set_on_request([this](const FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order") {
      f.binance.add_fault("/fapi/v2/positionRisk", venue_error(500, R"({"code":-1000,"msg":"busy"})"), std::nullopt, -1);
    }
  });
  confirm(engine, 1998.0);
  f.binance.set_on_request({});
  ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_SYNC") << s.message;
  EXPECT_EQ(s.message, "短线入场回执暂时未知，正在复核交易所仓位，期间不会重复下单");
  EXPECT_EQ(s.pending["submission_status"], "UNKNOWN");
  EXPECT_DOUBLE_EQ(s.pending["expires_at"].get<double>() - s.pending["submitted_at"].get<double>(), 30.0);
  EXPECT_FALSE(watching(engine));
  const std::size_t sent = orders_sent();
  for (int i = 0; i < 4; ++i) {
    f.advance(5);
    engine.run_pass();
  }
  EXPECT_EQ(orders_sent(), sent);

  // Past its life and the settle window the entry is looked up by its client id: while neither the
  // venue nor its trade history can answer nothing is concluded; once the venue says it holds no
  // such order and its history shows no fill, the entry counts as not placed.
  f.advance(40);
  f.binance.clear_faults();
  f.binance.add_fault("/fapi/v1/order", venue_error(500, R"({"code":-1000,"msg":"busy"})"), std::nullopt, -1);
  f.binance.add_fault("/fapi/v1/userTrades", venue_error(500, R"({"code":-1000,"msg":"busy"})"), std::nullopt, -1);
  engine.run_pass();
  s = engine.status();
  EXPECT_TRUE(s.pending.is_object()) << s.message;
  EXPECT_TRUE(f.trade_active());
  f.binance.clear_faults();
  f.advance(40);
  engine.run_pass();
  s = engine.status();
  EXPECT_TRUE(s.pending.is_null()) << s.message;
  EXPECT_FALSE(f.trade_active());
  EXPECT_EQ(orders_sent(), sent);
}

TEST_F(Scalp, AFillBehindALostAnswerWithoutProtectionIsClosedAndPaused) {
  ExchangeEngine& engine = armed();
  FakeResponse lost;
  lost.break_connection = true;
  f.binance.add_fault("/fapi/v1/order", lost, std::nullopt, 1);
  f.binance.set_on_request([this](const FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order" && !call.param("reduceOnly")) {
      f.binance.set_on_request({});
      filled_behind_the_lost_answer(call, "0.5");
      f.binance.add_fault("/fapi/v1/algoOrder", venue_error(400, R"({"code":-2021,"msg":"Order would immediately trigger."})"),
                          std::nullopt, -1);
    }
  });
  confirm(engine, 1998.0);
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "SAFETY_WAIT") << s.message;
  EXPECT_TRUE(s.safety_locked);
  EXPECT_EQ(s.message.rfind("短线订单可能成交但保护单确认失败，已紧急平仓并暂停", 0), 0u) << s.message;
  EXPECT_EQ(decimal::parse(f.binance.position_amount("BTCUSDT")), Decimal(0));
  EXPECT_FALSE(watching(engine));
  EXPECT_FALSE(f.trade_active());
  const std::vector<Json> archived = f.archived_trades();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.front()["close_reason"], "protection_failed_emergency_close");
}

// The venue takes the market entry but its answer is lost, and the fill lands only after the first
// positions read: the entry is found by its client id, so the fill is the program's own, protected
// on the next pass and managed, never waited out as a stranger's position.
TEST_F(Scalp, ALostAnswerWhoseFillLandsLaterIsFoundByItsClientIdProtectedAndManaged) {
  ExchangeEngine& engine = armed();
  FakeResponse lost;
  lost.break_connection = true;
  f.binance.add_fault("/fapi/v1/order", lost, std::nullopt, 1);
  std::string client;
  bool read_after_send = false;
  f.binance.set_on_request([&](const FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order" && !call.param("reduceOnly")) {
      client = call.param("newClientOrderId").value_or("");
      filled_behind_the_lost_answer(call);  // resting, not yet filled
    } else if (!client.empty() && !read_after_send && call.request.path == "/fapi/v2/positionRisk") {
      read_after_send = true;
      EXPECT_EQ(decimal::parse(f.binance.position_amount("BTCUSDT")), Decimal(0));  // that read saw no position
      f.binance.fill_order(client);
    }
  });
  confirm(engine, 1998.0);
  f.binance.set_on_request({});
  ASSERT_FALSE(client.empty());
  ASSERT_TRUE(read_after_send);
  ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_SYNC") << s.message;
  EXPECT_EQ(s.pending["client_order_id"], client);
  EXPECT_EQ(s.pending["submission_status"], "FOUND_BY_CLIENT_ID");
  EXPECT_TRUE(f.trade_active());
  const std::size_t sent = orders_sent();
  ASSERT_GT(decimal::parse(f.binance.position_amount("BTCUSDT")), Decimal(0));

  f.advance(3);
  engine.run_pass();
  s = engine.status();
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_TRUE(s.position_opened_at) << s.message;
  EXPECT_EQ(orders_sent(), sent);  // no second entry
  bool stop = false;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) {
    stop = stop || loose::text(loose::member(row, "clientAlgoId")).rfind("qms", 0) == 0;
  }
  EXPECT_TRUE(stop) << f.binance.algo_orders("BTCUSDT").dump();
  const auto stops = f.binance.requests_to("POST", "/fapi/v1/algoOrder");
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(decimal::parse(stops.front().param("stopPrice").value_or(stops.front().param("triggerPrice").value_or("0"))),
            decimal::parse("1993"));
  // Managed: the fill is recorded as the trade's own and the next passes hold it as the engine's.
  Json active;
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = *journal.active(); });
  EXPECT_TRUE(active["filled_timestamp"].is_number()) << active.dump();
  f.advance(3);
  engine.run_pass();
  EXPECT_NE(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_TRUE(engine.status().position_opened_at);
}

}  // namespace
}  // namespace brightloom
