#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/hashing.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_binance.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::binance_kline;
using testing::binance_klines;
using testing::FakeBinanceFutures;
using testing::FakeClock;
using testing::FakeResponse;
using testing::ScopedNoProxy;

// A minute-aligned start, so the newest M1 bar opens exactly "now".
constexpr double kStart = 1699999980.0;

struct Binance : ::testing::Test {
  ScopedNoProxy no_proxy;
  FakeBinanceFutures venue;
  FakeClock clock{kStart};
  RateLimitTable limits;
  std::mutex sleeps_mutex;
  std::vector<double> sleeps;

  Binance() { venue.set_server_time_ms(static_cast<std::int64_t>(kStart) * 1000); }

  BinanceFuturesOptions options() {
    BinanceFuturesOptions o;
    o.base_urls = venue.base_urls();
    o.testnet_base_url = venue.base_url(0);
    o.clock = &clock;
    o.rate_limits = &limits;
    o.sleeper = [this](double seconds) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(seconds);
    };
    return o;
  }
  std::unique_ptr<BinanceFuturesAPI> client(bool testnet = false, std::string key = std::string(FakeBinanceFutures::kApiKey),
                                            std::string secret = std::string(FakeBinanceFutures::kSecret)) {
    return std::make_unique<BinanceFuturesAPI>(std::move(key), std::move(secret), testnet, options());
  }
  std::size_t count(std::string_view method, std::string_view path) const {
    return venue.requests_to(method, path).size();
  }
};

// The venue's error, or a failure when the call succeeds.
template <typename Call>
ExchangeAPIError failure_of(Call call) {
  try {
    call();
  } catch (const ExchangeAPIError& error) {
    return error;
  }
  ADD_FAILURE() << "the call should have failed";
  return ExchangeAPIError("");
}

Json limit_order() {
  Json order = Json::object();
  order["symbol"] = "BTCUSDT";
  order["side"] = "BUY";
  order["type"] = "LIMIT";
  order["quantity"] = "1";
  order["price"] = "9000";
  order["timeInForce"] = "GTC";
  return order;
}

TEST_F(Binance, SignsThePublishedOrderAndTheVenueAcceptsItInQueryAndBody) {
  const std::string secret = "2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9";
  EXPECT_EQ(hmac_sha256_hex(secret,
                            "symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=9000&timeInForce=GTC&recvWindow=5000&"
                            "timestamp=1591702613943"),
            "3c661234138461fcc7a7d8746c6558c9842d4e10870d2ecbedf7777cad694af9");

  venue.add_account("published-key", secret);
  venue.set_server_time_ms(1591702613943);
  clock.set_wall(Clock::WallTime(std::chrono::milliseconds(1591702613943)));
  auto api = client(false, "published-key", secret);

  const std::string signed_text =
      "symbol=BTCUSDT&side=BUY&type=LIMIT&quantity=1&price=9000&timeInForce=GTC&timestamp=1591702613943&recvWindow=5000";
  const std::string signature = "60812c3140e642134fd0b25627abf025774afc1075d87a704aeeca45cadae4aa";
  EXPECT_EQ(api->sign(signed_text), signature);

  Json placed = api->request("POST", "/fapi/v1/order", limit_order());
  EXPECT_EQ(placed["status"], "NEW");
  auto posts = venue.requests_to("POST", "/fapi/v1/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].request.body, signed_text + "&signature=" + signature);
  EXPECT_EQ(posts[0].request.header("X-MBX-APIKEY"), "published-key");
  EXPECT_EQ(posts[0].request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].request.header("User-Agent").value_or("").rfind("Quillmarsh/", 0), 0u);
  EXPECT_EQ(count("GET", "/fapi/v1/time"), 1u);  // the first signed call synced the clock
  EXPECT_EQ(api->offset_ms(), 0);

  // The same fields as a query: the signature is accepted and the venue judges the order itself.
  for (const char* method : {"GET", "DELETE"}) {
    ExchangeAPIError error = failure_of([&] { api->request(method, "/fapi/v1/order", limit_order()); });
    EXPECT_EQ(error.venue_code(), std::string(method) == "GET" ? "-2013" : "-2011") << method;
    EXPECT_EQ(error.http_status(), 400);
    auto sent = venue.requests_to(method, "/fapi/v1/order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.target, "/fapi/v1/order?" + signed_text + "&signature=" + signature);
  }
  EXPECT_TRUE(is_binance_order_not_found(failure_of([&] { api->request("GET", "/fapi/v1/order", limit_order()); })));
}

TEST_F(Binance, NullFieldsAreLeftOutAndCallerFieldsKeepTheirOrder) {
  auto api = client();
  Json params = Json::object();
  params["symbol"] = "BTCUSDT";
  params["orderId"] = nullptr;
  params["limit"] = 5;
  params["quantity"] = 0.00001;  // numbers go out in plain decimals: the venue refuses exponents
  params["price"] = 9000.1;
  api->request("GET", "/fapi/v1/openOrders", params);
  auto sent = venue.requests_to("GET", "/fapi/v1/openOrders");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.target.find("/fapi/v1/openOrders?symbol=BTCUSDT&limit=5&quantity=0.00001&price=9000.1&timestamp="),
            0u)
      << sent[0].request.target;
}

TEST_F(Binance, VenueRefusesBadKeysSignaturesTimesAndSymbols) {
  auto api = client();
  api->sync_time();
  const std::int64_t server = venue.server_time_ms();
  struct Case {
    const char* name;
    std::string key;
    std::string secret;
    std::int64_t timestamp;
    std::string symbol;
    int status;
    std::string code;
    std::string message;
  };
  const std::string key(FakeBinanceFutures::kApiKey);
  const std::string secret(FakeBinanceFutures::kSecret);
  const Case cases[] = {
      {"accepted at the window's edge", key, secret, server - 5000, "BTCUSDT", 200, "", ""},
      {"accepted just below the ahead limit", key, secret, server + 999, "BTCUSDT", 200, "", ""},
      {"unknown key", "other-key", secret, server, "BTCUSDT", 401, "-2015",
       "Invalid API-key, IP, or permissions for action."},
      {"wrong secret", key, "wrong", server, "BTCUSDT", 400, "-1022", "Signature for this request is not valid."},
      {"6 s old", key, secret, server - 6000, "BTCUSDT", 400, "-1021",
       "Timestamp for this request is outside of the recvWindow."},
      {"1 s ahead", key, secret, server + 1000, "BTCUSDT", 400, "-1021",
       "Timestamp for this request was 1000ms ahead of the server's time."},
      {"unknown symbol", key, secret, server, "NOPEUSDT", 400, "-1121", "Invalid symbol."},
  };
  for (const Case& c : cases) {
    std::string query = "symbol=" + c.symbol + "&timestamp=" + std::to_string(c.timestamp) + "&recvWindow=5000";
    query += "&signature=" + hmac_sha256_hex(c.secret, query);
    HttpClient http;
    HttpRequest request;
    request.url = venue.base_url(1) + "/fapi/v2/positionRisk?" + query;
    request.headers = {{"X-MBX-APIKEY", c.key}};
    HttpResponse response = http.request(request);
    EXPECT_EQ(response.status, c.status) << c.name;
    if (c.status != 200) {
      Json body = Json::parse(response.body);
      EXPECT_EQ(loose::text(body["code"]), c.code) << c.name;
      EXPECT_EQ(body["msg"], c.message) << c.name;
    }
  }
  ExchangeAPIError error = failure_of([&] { api->positions("NOPEUSDT"); });
  EXPECT_EQ(error.venue_code(), "-1121");
  EXPECT_EQ(std::string(error.what()), R"(Binance HTTP 400: {"code":-1121,"msg":"Invalid symbol."})");
}

TEST_F(Binance, TimeWindowRefusalResyncsOnceAndSignatureRefusalIsNeverResent) {
  auto api = client();
  EXPECT_TRUE(api->live_positions("BTCUSDT").empty());
  EXPECT_EQ(count("GET", "/fapi/v1/time"), 1u);

  venue.set_server_time_ms(venue.server_time_ms() + 6000);  // our clock is now 6 s behind
  EXPECT_TRUE(api->live_positions("BTCUSDT").empty());
  EXPECT_EQ(count("GET", "/fapi/v2/positionRisk"), 3u);
  EXPECT_EQ(count("GET", "/fapi/v1/time"), 2u);
  EXPECT_EQ(api->offset_ms(), 6000);

  const std::string refusal = R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})";
  venue.add_fault("/fapi/v2/positionRisk", FakeResponse::json(refusal, 400), std::nullopt, 2);
  ExchangeAPIError twice = failure_of([&] { api->live_positions("BTCUSDT"); });
  EXPECT_EQ(twice.venue_code(), "-1021");
  EXPECT_EQ(count("GET", "/fapi/v2/positionRisk"), 5u);

  clock.advance(std::chrono::seconds(301));  // an old sync is renewed before the next signed call
  venue.set_server_time_ms(venue.server_time_ms() + 301000);
  api->live_positions("BTCUSDT");
  EXPECT_EQ(count("GET", "/fapi/v1/time"), 4u);

  auto wrong = client(false, std::string(FakeBinanceFutures::kApiKey), "wrong-secret");
  ExchangeAPIError bad = failure_of([&] { wrong->place(limit_order()); });
  EXPECT_EQ(bad.venue_code(), "-1022");
  EXPECT_EQ(count("POST", "/fapi/v1/order"), 1u);
  EXPECT_EQ(std::string(bad.what()).find("wrong-secret"), std::string::npos);
  EXPECT_EQ(std::string(bad.what()).find("signature="), std::string::npos);
}

TEST_F(Binance, RateLimitClosesTheEnvironmentForEveryClientButNotTheTestNetwork) {
  auto first = client();
  auto second = client();
  auto test_network = client(true);
  FakeResponse limited = FakeResponse::json(R"({"code":-1003,"msg":"Too many requests."})", 429);
  limited.headers = {{"Retry-After", "90"}};
  venue.add_fault("/fapi/v1/premiumIndex", limited);

  try {
    first->quote("BTCUSDT");
    FAIL() << "429 must raise";
  } catch (const ExchangeRateLimitError& error) {
    EXPECT_STREQ(error.what(), "交易所限流，90秒后自动恢复请求");
    EXPECT_DOUBLE_EQ(error.retry_after(), 90);
    EXPECT_EQ(error.http_status(), 429);
  }
  const std::size_t sent = venue.requests().size();
  clock.advance(std::chrono::seconds(10));
  for (BinanceFuturesAPI* api : {first.get(), second.get()}) {
    try {
      api->symbols();
      FAIL() << "closed scope must refuse";
    } catch (const ExchangeRateLimitError& error) {
      EXPECT_STREQ(error.what(), "交易所请求已退避，约80秒后自动恢复");
      EXPECT_EQ(error.venue(), "binance");
    }
  }
  EXPECT_EQ(venue.requests().size(), sent);  // nothing went out
  EXPECT_EQ(test_network->symbols().size(), 3u);
  clock.advance(std::chrono::seconds(81));
  EXPECT_DOUBLE_EQ(second->quote("BTCUSDT"), 50000.05);
}

TEST_F(Binance, BannedAnswerHoldsTheScopeUntilTheStamp) {
  auto api = client();
  const long long until_ms = static_cast<long long>(kStart + 400) * 1000;
  venue.add_fault("/fapi/v1/exchangeInfo",
                  FakeResponse::json(R"({"code":-1003,"msg":"Way too many requests; IP banned until )" +
                                         std::to_string(until_ms) + R"(."})",
                                     418));
  try {
    api->symbols();
    FAIL();
  } catch (const ExchangeRateLimitError& error) {
    EXPECT_NEAR(error.retry_after(), 400, 1);
  }
  clock.advance(std::chrono::seconds(200));
  EXPECT_THROW(api->symbols(), ExchangeRateLimitError);
  clock.advance(std::chrono::seconds(201));
  EXPECT_NO_THROW(api->symbols());
}

TEST_F(Binance, SpentBudgetSendsNothing) {
  auto api = client();
  auto budget = exchange_request_budget(*api, 1.0);
  clock.advance(std::chrono::seconds(2));
  ExchangeAPIError error = failure_of([&] { api->symbols(); });
  EXPECT_STREQ(error.what(), "本轮交易所请求已超时，将重新核对状态；不会重复提交订单");
  EXPECT_TRUE(venue.requests().empty());
}

TEST_F(Binance, ThirdConcurrentCallAndSecondTimeSyncAreRefusedAsBusy) {
  constexpr std::chrono::milliseconds kWait{200};
  BinanceFuturesOptions o = options();
  o.busy_wait = kWait;
  BinanceFuturesAPI api(std::string(FakeBinanceFutures::kApiKey), std::string(FakeBinanceFutures::kSecret), false, o);
  FakeResponse slow = FakeResponse::json(R"({"symbol":"BTCUSDT","markPrice":"1.5"})");
  slow.delay = std::chrono::milliseconds(1000);
  venue.add_fault("/fapi/v1/premiumIndex", slow, std::nullopt, 2);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (api.quote("BTCUSDT") == 1.5) ++answered;
    });
  }
  while (venue.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto started = std::chrono::steady_clock::now();
  ExchangeAPIError error = failure_of([&] { api.quote("BTCUSDT"); });
  EXPECT_STREQ(error.what(), "交易所连接繁忙，稍后自动重试");
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWait / 2);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(venue.requests().size(), 2u);

  // A time sync that cannot take the lock in time fails the same way instead of queueing.
  FakeResponse slow_time = FakeResponse::json(R"({"serverTime":1699999980000})");
  slow_time.delay = std::chrono::milliseconds(1000);
  venue.add_fault("/fapi/v1/time", slow_time);
  std::thread syncing([&] { api.sync_time(); });
  while (count("GET", "/fapi/v1/time") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_STREQ(failure_of([&] { api.sync_time(); }).what(), "交易所连接繁忙，稍后自动重试");
  syncing.join();
  EXPECT_EQ(count("GET", "/fapi/v1/time"), 1u);
}

TEST_F(Binance, ReadsMoveToTheNextEndpointAndStayWritesDoNot) {
  auto api = client();
  venue.add_fault("/fapi/v1/exchangeInfo", FakeResponse::text("bad gateway", 502), 0, -1);
  EXPECT_EQ(api->symbols(), (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "XAUUSDT"}));
  EXPECT_EQ(sleeps, std::vector<double>{0.5});
  EXPECT_EQ(api->base_url(), venue.base_url(1));
  api->symbols();
  auto infos = venue.requests_to("GET", "/fapi/v1/exchangeInfo");
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].port_index, 0);
  EXPECT_EQ(infos[1].port_index, 1);
  EXPECT_EQ(infos[2].port_index, 1);

  venue.add_fault("/fapi/v1/order", FakeResponse::text("upstream down", 502), std::nullopt, -1);
  ExchangeAPIError post = failure_of([&] { api->place(limit_order()); });
  EXPECT_STREQ(post.what(), "Binance HTTP 502: upstream down");
  EXPECT_EQ(post.http_status(), 502);
  EXPECT_EQ(count("POST", "/fapi/v1/order"), 1u);

  auto test_network = client(true);
  venue.add_fault("/fapi/v1/premiumIndex", FakeResponse::text("bad gateway", 502), std::nullopt, -1);
  sleeps.clear();
  EXPECT_THROW(test_network->quote("BTCUSDT"), ExchangeAPIError);
  EXPECT_EQ(count("GET", "/fapi/v1/premiumIndex"), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Binance, NetworkFailureAndEmptyBodyTexts) {
  BinanceFuturesOptions o = options();
  o.base_urls = {"http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()),
                 "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())};
  BinanceFuturesAPI unreachable("k", "s", false, o);
  ExchangeAPIError network = failure_of([&] { unreachable.symbols(); });
  EXPECT_EQ(std::string(network.what()).rfind("Binance网络连接失败（已尝试官方线路 2/2）：", 0), 0u) << network.what();
  EXPECT_EQ(sleeps, std::vector<double>{0.5});

  auto api = client();
  for (const char* body : {"", "  \n", "<html>blocked</html>"}) {
    venue.add_fault("/fapi/v1/exchangeInfo", FakeResponse::text(body, 200), std::nullopt, 2);
    ExchangeAPIError error = failure_of([&] { api->symbols(); });
    EXPECT_EQ(std::string(error.what())
                  .rfind("Binance返回了空内容或非JSON响应（通常是代理节点、地区拦截或官方线路临时异常）：", 0),
              0u)
        << error.what();
  }
  venue.add_fault("/fapi/v1/exchangeInfo", FakeResponse::text("", 200), 1);
  FakeResponse broken = FakeResponse::json(R"({"symbols":[]})");
  broken.break_connection = true;
  venue.add_fault("/fapi/v1/exchangeInfo", broken, 0);
  EXPECT_EQ(api->symbols().size(), 3u);  // a broken read on one endpoint, then the other answers
}

TEST_F(Binance, SymbolsRulesAndSettlement) {
  auto api = client();
  ExchangeRules rules = api->rules("BTCUSDT");
  EXPECT_EQ(rules.raw["contractType"], "PERPETUAL");
  EXPECT_EQ(rules.filters["PRICE_FILTER"]["tickSize"], "0.10");
  EXPECT_EQ(rules.filters["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(decimal::format(rules.market_max_qty), "120");  // MARKET_LOT_SIZE, below LOT_SIZE's 1000
  EXPECT_EQ(api->settlement_currency("BTCUSDT"), "USDT");
  EXPECT_EQ(count("GET", "/fapi/v1/exchangeInfo"), 1u);  // cached for an hour
  clock.advance(std::chrono::seconds(3601));
  api->rules("BTCUSDT");
  EXPECT_EQ(count("GET", "/fapi/v1/exchangeInfo"), 2u);
  EXPECT_STREQ(failure_of([&] { api->rules("btcusdt"); }).what(), "品种不可交易");
}

TEST_F(Binance, MarketSnapshotFramesDeltaAndAge) {
  auto api = client();
  const auto now = static_cast<std::int64_t>(kStart);
  venue.set_all_klines("BTCUSDT", now);
  Json m1 = binance_klines(60, now - 60, 239);
  m1.push_back(binance_kline(now, 60, 0.0, 0.0, 2000, 2001, 1999, 2000.25));
  m1[238][5] = "10";
  m1[238][9] = "6";
  venue.set_klines("BTCUSDT", "1m", m1);
  clock.advance(std::chrono::seconds(75));

  ExchangeMarketSnapshot snapshot = api->market("BTCUSDT");
  EXPECT_EQ(snapshot.source, "Binance Futures");
  const std::pair<const char*, const char*> expected[] = {{"1m", "240"}, {"5m", "180"}, {"15m", "160"},
                                                          {"1h", "120"}, {"4h", "90"},  {"1d", "45"}};
  auto klines = venue.requests_to("GET", "/fapi/v1/klines");
  ASSERT_EQ(klines.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(klines[i].param("interval"), expected[i].first);
    EXPECT_EQ(klines[i].param("limit"), expected[i].second);
    EXPECT_EQ(snapshot.frame(kExchangeFrames[i]).size(), std::stoul(expected[i].second));
  }
  const ExchangeBarSeries& bars = snapshot.frame("m1");
  EXPECT_EQ(bars.back().time, now);
  EXPECT_DOUBLE_EQ(*bars[238].delta, 2.0);
  EXPECT_DOUBLE_EQ(*bars[238].delta_ratio, 0.2);
  EXPECT_DOUBLE_EQ(*bars.back().delta_ratio, 0.0);  // no volume
  EXPECT_DOUBLE_EQ(snapshot.bid, 50000.0);
  EXPECT_DOUBLE_EQ(snapshot.ask, 50000.1);
  EXPECT_DOUBLE_EQ(snapshot.latest_bar_age_seconds, 15.0);
}

TEST_F(Binance, MarketRejectsBadKlines) {
  auto api = client();
  const auto now = static_cast<std::int64_t>(kStart);
  venue.set_all_klines("BTCUSDT", now);
  struct Case {
    const char* name;
    Json rows;
    const char* error;
  };
  Json duplicate = binance_klines(60, now, 3);
  duplicate[2][0] = duplicate[1][0];
  Json bad_price = binance_klines(60, now, 3);
  bad_price[1][4] = "abc";
  Json far_time = binance_klines(60, now, 3);
  far_time[0][0] = 1e30;
  const Case cases[] = {
      {"duplicate time", duplicate, "Binance 1m K线时间顺序或重复数据异常"},
      {"short row", Json::array({Json::array({1, "1", "1", "1", "1"})}), "Binance 1m K线字段数量不足"},
      {"not a list", Json::object(), "Binance 1m K线响应格式异常：应为数组"},
      {"empty M1", Json::array(), "Binance 1m K线为空"},
  };
  for (const Case& c : cases) {
    venue.set_klines("BTCUSDT", "1m", c.rows);
    EXPECT_STREQ(failure_of([&] { api->market("BTCUSDT"); }).what(), c.error) << c.name;
  }
  for (const Json& rows : {bad_price, far_time}) {
    venue.set_klines("BTCUSDT", "1m", rows);
    EXPECT_EQ(std::string(failure_of([&] { api->market("BTCUSDT"); }).what()).rfind("Binance 1m K线字段无效：", 0), 0u);
  }

  venue.set_klines("BTCUSDT", "1m", Json::array());
  venue.add_fault("/fapi/v1/ticker/bookTicker", FakeResponse::text("oops", 500), std::nullopt, -1);
  EXPECT_STREQ(failure_of([&] { api->market("BTCUSDT"); }).what(), "Binance盘口和M1 K线均为空");
}

TEST_F(Binance, MarketFallsBackToYoungCachedBarsAndToTheLastCloseForTheBook) {
  auto api = client();
  const auto now = static_cast<std::int64_t>(kStart);
  venue.set_all_klines("BTCUSDT", now);
  ExchangeMarketSnapshot fresh = api->market("BTCUSDT");

  venue.add_fault("/fapi/v1/klines", FakeResponse::text("down", 500), std::nullopt, -1);
  venue.add_fault("/fapi/v1/ticker/bookTicker", FakeResponse::json("[]"), std::nullopt, -1);
  clock.advance(std::chrono::seconds(100));
  ExchangeMarketSnapshot cached = api->market("BTCUSDT");
  EXPECT_EQ(cached.frame("m1").size(), 240u);
  EXPECT_EQ(cached.frame("m1").back().time, fresh.frame("m1").back().time);
  EXPECT_DOUBLE_EQ(cached.bid, fresh.frame("m1").back().close);
  EXPECT_DOUBLE_EQ(cached.ask, cached.bid);
  EXPECT_DOUBLE_EQ(cached.latest_bar_age_seconds, 40.0);

  clock.advance(std::chrono::seconds(100));  // the newest cached M1 bar is now 200 s old
  EXPECT_STREQ(failure_of([&] { api->market("BTCUSDT"); }).what(), "Binance HTTP 500: down");
}

TEST_F(Binance, BalancesPositionsAndClose) {
  auto api = client();
  ExchangeBalance balance = api->balance("usdt");
  EXPECT_EQ(balance.currency, "USDT");
  EXPECT_DOUBLE_EQ(balance.balance, 1000);
  EXPECT_DOUBLE_EQ(balance.equity, 1000);
  venue.add_fault("/fapi/v2/balance", FakeResponse::json(R"([{"asset":"BNB","balance":"2"}])"));
  clock.advance(std::chrono::seconds(4));
  ExchangeBalance none = api->balance();
  EXPECT_DOUBLE_EQ(none.balance, 0);
  EXPECT_DOUBLE_EQ(none.available, 0);

  venue.set_wallet("USDT", "1000", "-25.5", "900");
  std::optional<ExchangeBalance> account = api->account_balance();
  ASSERT_TRUE(account);
  EXPECT_DOUBLE_EQ(account->equity, 974.5);
  EXPECT_DOUBLE_EQ(account->unrealized, -25.5);
  EXPECT_STREQ(failure_of([&] { api->account_balance("BNB"); }).what(), "Binance未返回所选结算币种的合约余额");

  EXPECT_TRUE(api->positions("BTCUSDT").empty());  // the venue's flat row "0.000" is dropped
  venue.set_position("BTCUSDT", "0.010", "49000");
  EXPECT_TRUE(api->positions("BTCUSDT").empty());  // served from the 1.5 s cache
  std::vector<Json> rows = api->live_positions("BTCUSDT");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["positionAmt"], "0.010");

  Json closed = api->close_market("BTCUSDT", rows[0]);
  EXPECT_EQ(closed["status"], "FILLED");
  auto posts = venue.requests_to("POST", "/fapi/v1/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].param("side"), "SELL");
  EXPECT_EQ(posts[0].param("quantity"), "0.01");
  EXPECT_EQ(posts[0].param("reduceOnly"), "true");
  EXPECT_FALSE(posts[0].param("positionSide"));
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0");
  std::vector<Json> fills = api->trade_history("BTCUSDT", -5);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(venue.requests_to("GET", "/fapi/v1/userTrades")[0].param("startTime"), "0");
}

TEST_F(Binance, CredentialsAndPositionMode) {
  auto api = client();
  ExchangeCredentialCheck check = api->validate_credentials();
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.endpoint, venue.base_url(0));
  EXPECT_EQ(check.position_mode, "one_way");
  EXPECT_EQ(check.account_assets, 1);
  venue.set_dual_side(true);
  EXPECT_EQ(api->position_mode(), "hedge");
  Json order = limit_order();
  order["type"] = "MARKET";
  order.erase("price");
  order.erase("timeInForce");
  EXPECT_EQ(failure_of([&] { api->place(order); }).venue_code(), "-4061");  // hedge mode fails closed
  venue.set_can_trade(false);
  EXPECT_STREQ(failure_of([&] { api->validate_credentials(); }).what(),
               "Binance API没有合约交易权限；请开启合约交易权限并保持提现权限关闭");
}

TEST_F(Binance, StopMarketGoesToTheConditionalEndpointAndCancelsThere) {
  auto api = client();
  const std::int64_t user_order = venue.add_user_order("BTCUSDT", "BUY", "40000", "0.002");
  Json stop = Json::object();
  stop["symbol"] = "BTCUSDT";
  stop["side"] = "SELL";
  stop["type"] = "STOP_MARKET";
  stop["quantity"] = "0.010";
  stop["stopPrice"] = "48000.0";
  stop["reduceOnly"] = "true";
  stop["workingType"] = "CONTRACT_PRICE";
  stop["newClientOrderId"] = "qms_1700000000_a";
  stop["newOrderRespType"] = "RESULT";
  Json placed = api->place(stop);
  EXPECT_EQ(placed["type"], "STOP_MARKET");
  EXPECT_EQ(placed["orderId"], placed["algoId"]);
  const std::string algo_id = loose::text(placed["algoId"]);
  EXPECT_TRUE(api->algo_ids().contains(algo_id));

  auto sent = venue.requests_to("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("algoType"), "CONDITIONAL");
  EXPECT_EQ(sent[0].param("clientAlgoId"), "qms_1700000000_a");
  EXPECT_EQ(sent[0].param("triggerPrice"), "48000.0");
  EXPECT_FALSE(sent[0].param("stopPrice"));
  EXPECT_FALSE(sent[0].param("newClientOrderId"));
  EXPECT_FALSE(sent[0].param("newOrderRespType"));
  EXPECT_EQ(count("POST", "/fapi/v1/order"), 0u);

  std::vector<Json> rows = api->orders("BTCUSDT");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(is_quillmarsh_order(rows[0]));
  EXPECT_EQ(loose::text(rows[1]["orderId"]), algo_id);
  EXPECT_EQ(rows[1]["stopPrice"], "48000.0");
  EXPECT_EQ(rows[1]["type"], "STOP_MARKET");
  EXPECT_EQ(rows[1]["_algo"], true);
  EXPECT_TRUE(is_quillmarsh_order(rows[1]));

  api->cancel("BTCUSDT", placed["orderId"]);
  auto cancels = venue.requests_to("DELETE", "/fapi/v1/algoOrder");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].param("algoId"), algo_id);
  EXPECT_FALSE(api->algo_ids().contains(algo_id));
  EXPECT_TRUE(venue.algo_orders().empty());

  api->cancel("BTCUSDT", user_order);
  EXPECT_EQ(venue.requests_to("DELETE", "/fapi/v1/order").at(0).param("orderId"), std::to_string(user_order));
  EXPECT_TRUE(api->live_orders("BTCUSDT").empty());
  EXPECT_EQ(count("DELETE", "/fapi/v1/allOpenOrders"), 0u);
}

TEST_F(Binance, ConditionalReadFailureOnAFreshClientVersusAForcedRead) {
  venue.add_user_order("BTCUSDT", "BUY", "40000", "0.003", "qm_entry");
  auto api = client();
  venue.add_fault("/fapi/v1/openAlgoOrders", FakeResponse::text("busy", 503), std::nullopt, -1);
  std::vector<Json> rows = api->orders("BTCUSDT");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["clientOrderId"], "qm_entry");
  EXPECT_STREQ(failure_of([&] { api->live_orders("BTCUSDT"); }).what(), "Binance HTTP 503: busy");

  // After one good read, a failing conditional read serves the rows it saw, whatever their age.
  venue.clear_faults();
  Json stop = {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"quantity", "0.003"},
               {"stopPrice", "39000"}, {"newClientOrderId", "qms_x"}};
  api->place(stop);
  EXPECT_EQ(api->live_orders("BTCUSDT").size(), 2u);
  venue.add_fault("/fapi/v1/openAlgoOrders", FakeResponse::text("busy", 503), std::nullopt, -1);
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(api->orders("BTCUSDT").size(), 2u);
  venue.clear_faults();
  venue.add_fault("/fapi/v1/openAlgoOrders", FakeResponse::json("{}", 429));
  clock.advance(std::chrono::seconds(5));
  EXPECT_THROW(api->orders("BTCUSDT"), ExchangeRateLimitError);  // a rate limit is never papered over
}

TEST_F(Binance, ThreadsShareOneClientWhileAnotherClientIsRateLimited) {
  auto api = client();
  auto other = client();
  venue.set_all_klines("BTCUSDT", static_cast<std::int64_t>(kStart), 30);
  std::atomic<int> unexpected{0};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        try {
          switch ((t + i) % 4) {
            case 0: api->live_positions("BTCUSDT"); break;
            case 1: api->orders("BTCUSDT", i % 2 == 0); break;
            case 2: {
              Json order = limit_order();
              order["newClientOrderId"] = "qm_" + std::to_string(t) + "_" + std::to_string(i);
              Json placed = api->place(order);
              api->cancel("BTCUSDT", placed["orderId"]);
              break;
            }
            default: api->market("BTCUSDT"); break;
          }
        } catch (const ExchangeAPIError&) {
          // busy gates and the shared back-off are expected answers here
        } catch (...) {
          ++unexpected;
        }
        clock.advance(std::chrono::milliseconds(200));
      }
      ++done;
    });
  }
  venue.add_fault("/fapi/v1/premiumIndex", FakeResponse::json("{}", 429));
  EXPECT_THROW(other->quote("BTCUSDT"), ExchangeRateLimitError);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(done.load(), 4);
  EXPECT_THROW(api->symbols(), ExchangeRateLimitError);  // the whole environment backs off
}

}  // namespace
}  // namespace brightloom
