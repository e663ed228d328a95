// A failed pass of the exchange trader on both fake venues: the status says what the pass did at
// the venue (placed, filled, closed) and whose error ended it, with the venue's own advice.
#include "brightloom/exchange/exchange_engine.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;
using testing::FakeResponse;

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

// The status of a pass that ended in a venue's refusal: venue advice, nothing of the AI model's.
void expect_venue_advice(const std::string& message) {
  EXPECT_NE(message.find("[交易所拒绝]"), std::string::npos) << message;
  EXPECT_NE(message.find("交易所API Key"), std::string::npos) << message;
  EXPECT_NE(message.find("交易规则"), std::string::npos) << message;
  for (const char* word : {"模型", "AI", "HTTP服务错误", "中转站"}) {
    EXPECT_EQ(message.find(word), std::string::npos) << word << " in " << message;
  }
}

struct PassError : ::testing::TestWithParam<std::string> {
  ExchangeEngineFixture f{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Venues, PassError, ::testing::Values("binance", "okx"));

// A pending entry fills; its protection cannot be confirmed and the program closes its own part at
// once. On Binance the venue refuses the take-profit (HTTP 400 -1008) and the close follows inside
// the protection step; on OKX the fill came without its attached protection, the own part is
// closed after the grace and the venue then refuses the order read that confirms the close.
TEST_P(PassError, AFillClosedForWantOfProtectionSaysSoWithTheVenuesAdvice) {
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.begin_trade();
  engine.update_state([](ExchangeState& s) { s.pending = pending_long(); });
  f.own_fill("LONG", "1");
  if (f.okx()) {
    // Nor can the program's own stop be placed in its place.
    f.okx_venue.add_fault(
        "POST /api/v5/trade/order-algo",
        FakeResponse::json(R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51000","sMsg":"Parameter error"}]})"),
        std::nullopt, -1);
    EXPECT_EQ(engine.run_pass(), 1.0) << engine.status().message;  // inside the protection grace
    FakeResponse refused = FakeResponse::json(
        R"({"code":"50120","msg":"Your APIKey does not have permission to use this endpoint","data":[]})", 401);
    f.okx_venue.set_on_request([this, refused](const testing::FakeOkxRequest& call) {
      if (call.request.method == "POST" && call.request.path == "/api/v5/trade/order") {
        f.okx_venue.set_on_request({});
        f.okx_venue.add_fault("/api/v5/trade/orders-pending", refused);
        f.okx_venue.add_fault("/api/v5/trade/orders-algo-pending", refused);
      }
    });
    f.advance(16);
  } else {
    f.binance.add_fault(
        "/fapi/v1/order?type=LIMIT",
        FakeResponse::json(R"({"code":-1008,"msg":"Server is currently overloaded with other requests."})", 400));
  }
  EXPECT_EQ(engine.run_pass(), 3.0);
  f.okx_venue.set_on_request({});

  EXPECT_TRUE(engine.api()->live_positions(f.symbol).empty()) << "the own part is closed";
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ERROR_WAIT");
  EXPECT_EQ(s.message.rfind("本程序持仓的止损止盈保护单未能在交易所确认，已按本程序数量市价平仓：仓位因缺少保护而平仓；"
                            "5分钟后自动重试。[交易所拒绝] ",
                            0),
            0u)
      << s.message;
  EXPECT_EQ(s.message.find("本轮未下单"), std::string::npos) << s.message;
  EXPECT_NE(s.message.find(f.okx() ? "OKX HTTP 401" : "Binance HTTP 400"), std::string::npos) << s.message;
  expect_venue_advice(s.message);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 300.0);
}

// What the venue refuses after a MARKET entry has filled, and how the status's error begins.
struct RefusedProtection {
  const char* name;
  const char* path;
  int times;
  const char* answer;
  const char* detail;
};

struct PassErrorEntry : ::testing::TestWithParam<RefusedProtection> {};

// The take-profit (the report's road), or the stop in both its forms, whose refusal the executor
// words itself and which still names the venue's refusal.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PassErrorEntry,
    ::testing::Values(RefusedProtection{"TakeProfit", "/fapi/v1/order?type=LIMIT", 1,
                                        R"({"code":-1008,"msg":"Server is currently overloaded with other requests."})",
                                        "[交易所拒绝] Binance HTTP 400"},
                      RefusedProtection{"BothStopForms", "/fapi/v1/algoOrder", 2,
                                        R"({"code":-2021,"msg":"Order would immediately trigger."})",
                                        "[交易所拒绝] 交易所拒绝了本程序的止损单"}),
    [](const ::testing::TestParamInfo<RefusedProtection>& info) { return std::string(info.param.name); });

// A MARKET entry is placed and filled, the venue refuses part of its protection, and the program
// closes its own position at once.
TEST_P(PassErrorEntry, AMarketEntryPlacedFilledAndClosedForWantOfProtection) {
  const RefusedProtection& refused = GetParam();
  ExchangeEngineFixture f{"binance"};
  f.config.set(keys::pure_ai_fixed_volume, 0.1);
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.config.set(keys::pure_ai_min_reward_risk, 0.5);
  f.config.set(keys::pure_ai_market_min_confidence, 50.0);
  f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
  f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.ai->enqueue_answer(
      Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}});
  f.ai->enqueue_answer(Json{{"action", "PLAN_LONG"},
                            {"side", "LONG"},
                            {"entry_type", "MARKET"},
                            {"entry_price", 2000.5},
                            {"stop_price", 1998.5},
                            {"take_profit_price", 2010.5},
                            {"confidence", 85},
                            {"wait_minutes", 10},
                            {"recommended_risk_pct_total_balance", 1},
                            {"reason", "突破回踩确认"}});
  f.binance.add_fault(refused.path, FakeResponse::json(refused.answer, 400), std::nullopt, refused.times);
  engine.run_pass();

  EXPECT_EQ(f.binance.position_amount("BTCUSDT"), "0");
  ASSERT_GE(f.binance.requests_to("POST", "/fapi/v1/order").size(), 2u);  // the entry and the close at least
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ERROR_WAIT");
  EXPECT_EQ(s.message.rfind(
                std::string(
                    "本轮已下单并成交，但止损止盈保护单未能在交易所确认，已按本程序数量市价平仓：仓位因缺少保护而平仓；"
                    "5分钟后自动重试。") +
                    refused.detail,
                0),
            0u)
      << s.message;
  expect_venue_advice(s.message);
}

// Two LIMIT layers: the venue refuses the second, the first is cancelled again. The status says the
// order was withdrawn, not that a pending entry is being followed.
TEST(PassErrorLayers, ARolledBackSubmissionSaysItsOrderWasWithdrawn) {
  ExchangeEngineFixture f{"binance"};
  f.config.set(keys::pure_ai_fixed_volume, 0.1);
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.config.set(keys::pure_ai_min_reward_risk, 0.5);
  f.config.set(keys::pure_ai_market_min_confidence, 50.0);
  f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
  f.config.set(keys::pure_ai_multi_position_enabled, true);
  f.config.set(keys::pure_ai_max_positions, 2);
  f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.ai->enqueue_answer(Json{
      {"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}});
  f.ai->enqueue_answer(testing::layered_long_plan());
  const FakeResponse refused = FakeResponse::json(
      R"({"code":-5022,"msg":"Due to the order could not be executed as maker, the Post Only order will be rejected."})",
      400);
  f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order") {
      f.binance.set_on_request({});
      f.binance.add_fault("/fapi/v1/order", refused);
    }
  });
  EXPECT_EQ(engine.run_pass(), 3.0);
  f.binance.set_on_request({});

  EXPECT_TRUE(f.binance.open_orders("BTCUSDT").empty());
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ERROR_WAIT");
  EXPECT_TRUE(s.pending.is_null());
  EXPECT_EQ(
      s.message.rfind("本轮已向交易所下单，但整组提交未完成，已撤回本程序的挂单；5分钟后自动重试。[交易所拒绝] ", 0),
      0u)
      << s.message;
  EXPECT_EQ(s.message.find("跟踪"), std::string::npos) << s.message;
}

// A pass that sent nothing keeps "本轮未下单"; a venue's refusal still gets the venue's advice.
TEST_P(PassError, APassThatSentNothingSaysSoAndNamesTheVenue) {
  ExchangeEngine& engine = f.make();
  engine.enable();
  if (f.okx()) {
    f.okx_venue.add_fault("/api/v5/account/positions",
                          FakeResponse::json(R"({"code":"50120","msg":"APIKey does not have permission"})", 401));
  } else {
    f.binance.add_fault("/fapi/v2/positionRisk",
                        FakeResponse::json(R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})", 401));
  }
  EXPECT_EQ(engine.run_pass(), 3.0);
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ERROR_WAIT");
  EXPECT_EQ(s.message.rfind("本轮未下单，5分钟后自动重试。[交易所拒绝] ", 0), 0u) << s.message;
  expect_venue_advice(s.message);
}

}  // namespace
}  // namespace brightloom
