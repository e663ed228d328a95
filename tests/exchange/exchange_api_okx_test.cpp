#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/config.h"
#include "brightloom/exchange/exchange_okx.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"

namespace brightloom {
namespace {

using testing::FakeClock;
using testing::FakeOkxSwap;
using testing::FakeResponse;

constexpr const char* kBtc = "BTC-USDT-SWAP";

struct OkxTest : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  FakeOkxSwap venue;
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  std::vector<double> sleeps;
  std::mutex sleeps_mutex;

  OKXSwapOptions options(std::vector<std::string> bases = {}) {
    OKXSwapOptions o;
    if (bases.empty()) bases = venue.base_urls();
    o.region_bases = {{"global", bases}, {"eu", {bases[0]}}, {"us_au", {bases[0]}}};
    o.clock = &clock;
    o.rate_limits = &limits;
    o.sleeper = [this](double s) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(s);
    };
    return o;
  }
  std::unique_ptr<OKXSwapAPI> client(bool demo = false, std::string region = "global",
                                     std::string key = std::string(FakeOkxSwap::kApiKey)) {
    return std::make_unique<OKXSwapAPI>(key, std::string(FakeOkxSwap::kSecret), std::string(FakeOkxSwap::kPassphrase),
                                        demo, region, options());
  }
  template <typename F>
  static std::string error_of(F&& call) {
    try {
      call();
    } catch (const Error& error) {
      return error.what();
    }
    return "no error";
  }
  void TearDown() override { EXPECT_TRUE(venue.refused_setting_requests().empty()); }
};

TEST(OkxSigning, MatchesTheDocumentedExampleAndStampFormat) {
  EXPECT_EQ(okx_signature("22582BD0CFF14C41EDBF1AB98506286D", "2020-12-08T09:08:57.715Z", "GET",
                          "/api/v5/account/balance?ccy=BTC", ""),
            "HiZhvSfMtWJA3uUIVXV3a/bSXNPCWvYFXoGCVS8V4zY=");
  EXPECT_EQ(okx_timestamp(1607418537715), "2020-12-08T09:08:57.715Z");
  EXPECT_EQ(okx_timestamp(1700000000005), "2023-11-14T22:13:20.005Z");
}

TEST_F(OkxTest, CredentialChecksAndRegions) {
  auto make = [&](std::string key, std::string region = "global") {
    return error_of([&] { OKXSwapAPI api(key, "s", "p", false, region, options()); });
  };
  EXPECT_EQ(make("key "), "no error");  // a pasted trailing space is trimmed
  EXPECT_EQ(make("ke y"), "OKX API Key含空格或不可见字符；请从OKX API管理页重新复制");
  EXPECT_EQ(make("ｋey"),
            "OKX API Key含中文、全角符号或不可见的非英文字符；请从OKX API管理页重新复制，不要手动输入或复制字段名称");
  EXPECT_EQ(make(" "), "OKX API Key不能为空");
  EXPECT_EQ(error_of([&] { OKXSwapAPI api("k", "s", "", false, "global", options()); }), "OKX Passphrase不能为空");
  EXPECT_EQ(make("k", "asia"), "请选择正确的OKX账户注册区域");

  OKXSwapAPI builtin("k", "s", "p", false, "global");
  EXPECT_EQ(builtin.base_urls(), std::vector<std::string>(3, "https://www.okx.com"));
  EXPECT_EQ(OKXSwapAPI("k", "s", "p", true, "eu").base_urls(), std::vector<std::string>{"https://my.okx.com"});
  EXPECT_EQ(OKXSwapAPI("k", "s", "p", false, "us_au").base_urls(), std::vector<std::string>{"https://app.okx.com"});
}

TEST_F(OkxTest, SignedRequestsPassTheVenueChecksAndPostsSignTheExactBody) {
  auto api = client();
  EXPECT_EQ(api->validate_credentials().position_mode, "net_mode");
  Json sent = {{"instId", kBtc}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "net"},
               {"ordType", "limit"}, {"sz", "1"}, {"px", "64000.5"}, {"clOrdId", "qm1"}};
  Json row = api->place(sent);
  EXPECT_EQ(row["sCode"], "0");
  auto posts = venue.requests_to("POST", "/api/v5/trade/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].request.body, loose::dump_compact(sent));
  EXPECT_EQ(posts[0].request.header("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].request.header("x-simulated-trading"));

  auto demo = client(true, "global", std::string(FakeOkxSwap::kDemoKey));
  EXPECT_NO_THROW(demo->balance());
  EXPECT_EQ(venue.requests().back().request.header("x-simulated-trading"), "1");
}

TEST_F(OkxTest, AuthenticationAnswersGiveTheirTexts) {
  const std::string auth = "请核对账户注册区域、API密钥和正式/模拟盘选项；不会自动切换交易环境";
  EXPECT_EQ(error_of([&] { client(false, "global", "unknown-key")->balance(); }), "OKX 50111: " + auth);
  EXPECT_EQ(error_of([&] { client(false, "global", std::string(FakeOkxSwap::kDemoKey))->balance(); }),
            "OKX 50101: " + auth);
  OKXSwapAPI wrong_secret(std::string(FakeOkxSwap::kApiKey), "other", std::string(FakeOkxSwap::kPassphrase), false,
                          "eu", options());
  EXPECT_EQ(error_of([&] { wrong_secret.balance(); }), R"(OKX HTTP 401: {"msg":"Invalid Sign","code":"50113"})");
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/account/balance").size(), 3u);  // eu: one try each
}

TEST_F(OkxTest, StaleClockResyncsOnGetAndRefusesToResendAPost) {
  auto api = client();
  api->balance();  // first signed call syncs
  venue.set_server_time_ms(FakeOkxSwap::kDefaultServerTimeMs + 31000);
  venue.clear_requests();
  api->clear_balance_cache();
  EXPECT_NO_THROW(api->positions(kBtc, false));
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/public/time").size(), 1u);
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/account/positions").size(), 2u);
  EXPECT_EQ(api->offset_ms(), 31000);

  venue.set_server_time_ms(FakeOkxSwap::kDefaultServerTimeMs + 62000);
  venue.clear_requests();
  EXPECT_EQ(error_of([&] { api->place({{"instId", kBtc}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"}}); }),
            "OKX 50102: 请求时间已过期，下轮校时后重查订单；本次不重复发送");
  EXPECT_EQ(venue.requests_to("POST", "/api/v5/trade/order").size(), 1u);
  EXPECT_TRUE(venue.positions().empty());
  // The cleared sync makes the next signed call sync first.
  EXPECT_NO_THROW(api->balance());
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/public/time").size(), 1u);
}

TEST_F(OkxTest, GetsTryEveryGlobalBaseAndOtherRegionsOnce) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  OKXSwapAPI global("k", "s", "p", false, "global", options({dead, dead, venue.base_urls()[0]}));
  EXPECT_EQ(global.symbols(), (std::vector<std::string>{"BTC-USDT-SWAP", "ETH-USDT-SWAP"}));
  EXPECT_EQ(sleeps, (std::vector<double>{0.5, 1.0}));
  OKXSwapAPI eu("k", "s", "p", false, "eu", options({dead}));
  EXPECT_EQ(error_of([&] { eu.symbols(); }).rfind("OKX网络连接失败（已尝试官方线路 1/1）：", 0), 0u);

  venue.add_fault("/api/v5/public/instruments", FakeResponse::text("gateway", 502), 0);
  auto api = client();
  EXPECT_EQ(api->rules(kBtc).tick_size, "0.1");
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/public/instruments").back().port_index, 1);
  EXPECT_EQ(error_of([&] { api->rules("NOPE-USDT-SWAP"); }), "OKX 51001: Instrument ID does not exist");
  venue.add_fault("/api/v5/market/ticker", FakeResponse::text("<html>", 200));
  EXPECT_EQ(error_of([&] { api->quote(kBtc); }).rfind("OKX响应格式错误：", 0), 0u);
}

TEST_F(OkxTest, RowCodesRateCodesAndOverallCodes) {
  auto api = client();
  auto order = [](Json extra) {
    Json body = {{"instId", kBtc}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"}};
    body.update(extra);
    return body;
  };
  EXPECT_EQ(error_of([&] { api->place(order({{"sz", "0"}})); }), "OKX下单失败 51000: Parameter sz error");
  EXPECT_EQ(error_of([&] { api->place(order({{"ordType", "post_only"}, {"px", "65001"}})); }),
            "OKX下单失败 51019: Post only order would take");
  // The venue's "All operations failed" carries the reason in its row: the error keeps it and its code.
  try {
    api->place(order({{"sz", "1.005"}}));
    FAIL();
  } catch (const ExchangeAPIError& error) {
    EXPECT_EQ(std::string(error.what()), "OKX下单失败 51121: Order quantity must be a multiple of the lot size.");
    EXPECT_EQ(error.venue_code(), "51121");
  }
  try {
    api->cancel(kBtc, "424242");
    FAIL();
  } catch (const ExchangeAPIError& error) {
    EXPECT_EQ(error.venue_code(), "51400");
    EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos);
  }
  EXPECT_EQ(error_of([&] { api->place(Json{{"instId", kBtc}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"}}); }),
            "OKX 50014: Parameter tdMode can not be empty.");

  venue.add_fault("/api/v5/trade/order",
                  FakeResponse::json(R"({"code":"0","data":[{"sCode":"50011","sMsg":"Too Many Requests"}]})"));
  try {
    api->place({{"instId", kBtc}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"}});
    FAIL();
  } catch (const ExchangeRateLimitError& error) {
    EXPECT_DOUBLE_EQ(error.retry_after(), 30.0);
  }
  EXPECT_THROW(api->balance(), ExchangeRateLimitError);  // the scope stays closed
}

TEST_F(OkxTest, StaleReadsServeWithinTheirLimitButNeverAfterARateLimit) {
  venue.set_position(kBtc, "2", "net", "65000");
  auto api = client();
  ASSERT_EQ(api->positions(kBtc).size(), 1u);
  venue.add_fault("/api/v5/account/positions", FakeResponse::text("down", 503), std::nullopt, -1);
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(api->positions(kBtc).at(0)["pos"], "2");
  clock.advance(std::chrono::seconds(20));
  EXPECT_THROW(api->positions(kBtc), ExchangeAPIError);

  api->balance();
  clock.advance(std::chrono::seconds(9));
  venue.add_fault("/api/v5/account/balance", FakeResponse::json(R"({"msg":"busy","code":"50011"})", 429));
  EXPECT_THROW(api->balance(), ExchangeRateLimitError);
}

TEST_F(OkxTest, PendingOrdersPageByHundredAndStopOnARepeatedCursor) {
  for (int i = 0; i < 100; ++i) venue.add_user_order(kBtc, "buy", "60000", "1");
  auto api = client();
  EXPECT_EQ(api->orders(kBtc, false).size(), 100u);
  auto pages = venue.requests_to("GET", "/api/v5/trade/orders-pending");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_FALSE(pages[0].request.param("after"));
  EXPECT_EQ(pages[1].request.param("after"), venue.pending_orders().back()["ordId"]);
  EXPECT_EQ(pages[1].request.param("limit"), "100");

  Json full = Json::array();
  for (int i = 0; i < 100; ++i) full.push_back({{"instId", kBtc}, {"ordId", "same"}});
  venue.add_fault("/api/v5/trade/orders-pending",
                  FakeResponse::json(loose::dump_compact(Json{{"code", "0"}, {"data", full}})), std::nullopt, 2);
  EXPECT_EQ(error_of([&] { api->orders(kBtc, false); }), "OKX挂单分页未能完整确认，暂不重复开仓");
}

TEST_F(OkxTest, OneFailingAlgoTypeFallsBackToStoredConditionalRows) {
  std::string sl = venue.add_algo_order({{"instId", kBtc}, {"ordType", "conditional"}, {"slTriggerPx", "60000"},
                                         {"algoClOrdId", "qmabcp"}});
  std::string oco = venue.add_algo_order({{"instId", kBtc}, {"ordType", "oco"}, {"slTriggerPx", "59000"},
                                          {"tpTriggerPx", "70000"}});
  std::string trigger = venue.add_algo_order({{"instId", kBtc}, {"ordType", "trigger"}, {"triggerPx", "71000"}});
  auto api = client();
  auto first = api->orders(kBtc);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["orderId"], sl);
  EXPECT_EQ(first[0]["type"], "STOP_MARKET");
  EXPECT_EQ(first[1]["_algo"], true);
  // "conditional" and "oco" come in one read; the other types one read each.
  std::vector<std::string> types;
  for (const auto& call : venue.requests_to("GET", "/api/v5/trade/orders-algo-pending")) {
    types.push_back(call.request.param("ordType").value_or(""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"conditional,oco", "trigger", "move_order_stop"}));

  std::string tp = venue.add_algo_order({{"instId", kBtc}, {"ordType", "conditional"}, {"tpTriggerPx", "72000"}});
  venue.add_fault("/api/v5/trade/orders-algo-pending?ordType=trigger", FakeResponse::text("down", 503), std::nullopt, -1);
  clock.advance(std::chrono::seconds(7));
  auto second = api->orders(kBtc);
  std::vector<std::string> ids;
  for (const Json& row : second) ids.push_back(loose::text(row["orderId"]));
  EXPECT_EQ(ids, (std::vector<std::string>{sl, oco, tp, trigger}));
  EXPECT_EQ(second[2]["type"], "TAKE_PROFIT");

  auto fresh = client();
  EXPECT_EQ(error_of([&] { fresh->orders(kBtc); }), "OKX网络临时中断，策略保护单暂时无法查询，状态未知，稍后自动重试");
  EXPECT_THROW(fresh->orders(kBtc, false), ExchangeAPIError);
}

TEST_F(OkxTest, CancelRoutesAmendAndCloseForms) {
  auto api = client();
  EXPECT_EQ(api->order_position_side("SELL"), "net");
  std::string user = venue.add_user_order(kBtc, "buy", "60000", "1");
  std::string algo = venue.add_algo_order({{"instId", kBtc}, {"ordType", "conditional"}, {"slTriggerPx", "60000"}});
  api->cancel(kBtc, algo);
  auto algo_cancel = venue.requests_to("POST", "/api/v5/trade/cancel-algos");
  ASSERT_EQ(algo_cancel.size(), 1u);
  EXPECT_EQ(algo_cancel[0].body, Json::array({Json{{"instId", kBtc}, {"algoId", algo}}}));
  api->cancel(kBtc, std::stoll(user));
  EXPECT_EQ(venue.requests_to("POST", "/api/v5/trade/cancel-order").at(0).body,
            (Json{{"instId", kBtc}, {"ordId", user}}));
  EXPECT_TRUE(venue.pending_orders().empty());

  std::string stop = venue.add_algo_order({{"instId", kBtc}, {"ordType", "oco"}, {"slTriggerPx", "60000"},
                                           {"tpTriggerPx", "70000"}});
  Json row = api->orders(kBtc, false).at(0);
  Json result = api->amend_protection(kBtc, row, "MOVE_STOP", "61000.5");
  EXPECT_EQ(result["new_price"], "61000.5");
  EXPECT_EQ(venue.requests_to("POST", "/api/v5/trade/amend-algos").at(0).body,
            (Json{{"instId", kBtc}, {"algoId", stop}, {"newSlTriggerPx", "61000.5"}, {"newSlOrdPx", "-1"}}));
  EXPECT_EQ(venue.algo_orders()[0]["slTriggerPx"], "61000.5");
  EXPECT_EQ(error_of([&] { api->amend_protection(kBtc, Json::object(), "MOVE_TP", "1"); }),
            "OKX保护单缺少Algo ID，原保护保持不变");

  venue.set_position(kBtc, "-2", "net");
  api->close_market(kBtc, api->positions(kBtc, false).at(0));
  Json net_close = venue.requests_to("POST", "/api/v5/trade/order").back().body;
  EXPECT_EQ(net_close["side"], "buy");
  EXPECT_EQ(net_close["sz"], "2");
  EXPECT_EQ(net_close["reduceOnly"], true);
  EXPECT_TRUE(venue.positions().empty());

  venue.set_position_mode("long_short_mode");
  auto hedged = client();
  EXPECT_EQ(hedged->order_position_side("SELL"), "short");
  EXPECT_EQ(hedged->order_position_side("long"), "long");
  EXPECT_EQ(api->order_position_side("SELL"), "net");  // learned once for the client's life
  venue.set_position(kBtc, "3", "short");
  hedged->close_market(kBtc, hedged->positions(kBtc, false).at(0));
  Json short_close = venue.requests_to("POST", "/api/v5/trade/order").back().body;
  EXPECT_EQ(short_close["side"], "buy");
  EXPECT_EQ(short_close["posSide"], "short");
  EXPECT_FALSE(short_close.contains("reduceOnly"));
  EXPECT_EQ(hedged->trade_history(kBtc, -5).size(), 2u);
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/trade/fills-history").back().request.param("begin"), "0");
}

TEST_F(OkxTest, AttachedProtectionBecomesAnAlgoOrderOnceTheEntryFills) {
  auto api = client();
  Json row = api->place({{"instId", kBtc}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "net"},
                         {"ordType", "limit"}, {"sz", "1"}, {"px", "64000"}, {"clOrdId", "qmentry"},
                         {"attachAlgoOrds", Json::array({Json{{"attachAlgoClOrdId", "qmentryp"},
                                                              {"tpTriggerPx", "70000"}, {"tpOrdPx", "-1"},
                                                              {"slTriggerPx", "60000"}, {"slOrdPx", "-1"}}})}});
  EXPECT_TRUE(venue.algo_orders().empty());
  venue.fill_order(loose::text(row["ordId"]));
  auto orders = api->orders(kBtc, false);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["algoClOrdId"], "qmentryp");
  EXPECT_EQ(api->positions(kBtc, false).at(0)["pos"], "1");

  venue.set_mark(kBtc, "59990");  // the stop triggers and closes at market
  EXPECT_TRUE(api->positions(kBtc, false).empty());
  EXPECT_TRUE(api->orders(kBtc, false).empty());
  auto fills = api->trade_history(kBtc, 0);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["fillPnl"], "-40.1");  // newest first: (59990 - 64000) × 1 × 0.01
  EXPECT_EQ(fills[0]["feeCcy"], "USDT");
  EXPECT_EQ(fills[1]["fillPnl"], "0");
}

TEST_F(OkxTest, MarketSnapshotReversesCandlesAndReadsTheBook) {
  Json rows = Json::array();
  for (int i = 0; i < 3; ++i) {
    rows.push_back(Json::array({std::to_string((1700000000 - i * 60) * 1000LL), "1", "2", "0.5", std::to_string(10 + i),
                                "5", "0.05", "50", i == 0 ? "0" : "1"}));
  }
  for (const char* bar : {"1m", "5m", "15m", "1H", "4H", "1D"}) venue.set_candles(kBtc, bar, rows);
  auto api = client();
  ExchangeMarketSnapshot snapshot = api->market(kBtc);
  const ExchangeBarSeries& m1 = snapshot.frame("m1");
  ASSERT_EQ(m1.size(), 3u);
  EXPECT_EQ(m1.back().time, 1700000000);
  EXPECT_DOUBLE_EQ(m1.front().close, 12);
  EXPECT_FALSE(*m1.back().confirmed);
  EXPECT_TRUE(*m1.front().confirmed);
  EXPECT_DOUBLE_EQ(snapshot.ask, 65000.1);
  EXPECT_EQ(venue.requests_to("GET", "/api/v5/market/candles").at(3).request.param("bar"), "1H");
  venue.set_candles(kBtc, "4H", Json::array());
  EXPECT_EQ(error_of([&] { api->market(kBtc); }), "OKX 4H K线为空");
}

TEST_F(OkxTest, OneClientServesCachedReadsPlacesAndCancelsFromSeveralThreads) {
  auto api = client();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 3; ++i) {
          api->balance();
          api->book_quote(kBtc);
          Json row = api->place({{"instId", kBtc}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "limit"},
                                 {"px", std::to_string(60000 + t)},
                                 {"sz", "1"}, {"clOrdId", "qm" + std::to_string(t) + std::to_string(i)}});
          api->cancel(kBtc, row["ordId"]);
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(venue.pending_orders().empty());
}

TEST_F(OkxTest, FactoryBuildsEitherClientFromARecord) {
  ExchangeAccountRecord okx{"id1", "okx", "Main", true,
                            Json{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}, {"api_region", "eu"}}};
  auto api = create_exchange_api(okx);
  EXPECT_EQ(api->name(), "okx");
  EXPECT_TRUE(api->testnet());
  EXPECT_EQ(api->base_url(), "https://my.okx.com");
  ExchangeAccountRecord binance{"id2", "binance", "B", false, Json{{"api_key", "k"}, {"api_secret", "s"}}};
  EXPECT_EQ(create_exchange_api(binance)->name(), "binance");
  ExchangeAccountRecord other{"id3", "kraken", "K", false, std::nullopt};
  EXPECT_EQ(error_of([&] { create_exchange_api(other); }), "不支持的交易所");
  ExchangeAccountRecord bare{"id4", "okx", "O", false, std::nullopt};
  EXPECT_EQ(error_of([&] { create_exchange_api(bare); }), "OKX API Key不能为空");
}

TEST_F(OkxTest, TheSettingsBaseUrlsReplaceTheBuiltInHostsOnly) {
  Config settings;
  OKXSwapOptions okx;
  BinanceFuturesOptions binance;
  apply_exchange_base_urls(settings, okx, binance);  // the defaults are the built-in hosts
  EXPECT_TRUE(okx.region_bases.empty());
  EXPECT_TRUE(binance.base_urls.empty());

  settings.set(keys::okx_base_url, venue.base_urls()[0] + "/");
  settings.set(keys::binance_base_url, "http://127.0.0.1:9");
  OKXSwapOptions local = options();
  local.region_bases.clear();
  apply_exchange_base_urls(settings, local, binance);
  EXPECT_EQ(binance.base_urls, (std::vector<std::string>{"http://127.0.0.1:9"}));
  for (const char* region : {"global", "eu"}) {
    ExchangeAccountRecord account{"id1", "okx", "Main", false,
                                  Json{{"api_key", FakeOkxSwap::kApiKey}, {"api_secret", FakeOkxSwap::kSecret},
                                       {"passphrase", FakeOkxSwap::kPassphrase}, {"api_region", region}}};
    auto api = create_exchange_api(account, local);
    EXPECT_EQ(api->base_url(), venue.base_urls()[0]) << region;
    EXPECT_EQ(api->validate_credentials().position_mode, "net_mode") << region;
  }
}

}  // namespace
}  // namespace brightloom
