// The fake Binance USD-M venue refuses what the venue refuses, with its codes, so a client that
// misreads a rule fails here rather than on a real account.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_binance.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::FakeBinanceFutures;
using testing::FakeClock;
using testing::ScopedNoProxy;

constexpr double kStart = 1699999980.0;
constexpr const char* kOrder = "/fapi/v1/order";
constexpr const char* kAlgo = "/fapi/v1/algoOrder";

struct FakeBinance {
  ScopedNoProxy no_proxy;
  FakeBinanceFutures venue{1};
  FakeClock clock{kStart};
  RateLimitTable limits;
  std::unique_ptr<BinanceFuturesAPI> api;

  FakeBinance() {
    venue.set_server_time_ms(static_cast<std::int64_t>(kStart) * 1000);
    api = std::make_unique<BinanceFuturesAPI>(std::string(FakeBinanceFutures::kApiKey),
                                              std::string(FakeBinanceFutures::kSecret), false,
                                              venue.client_options(&clock, &limits));
  }

  // The venue's code for the request, or "accepted".
  std::string code_of(std::string_view path, const Json& params) {
    try {
      api->request("POST", path, params);
    } catch (const ExchangeAPIError& error) {
      return error.venue_code();
    }
    return "accepted";
  }
};

// BTCUSDT: tick 0.10, step 0.001 (precision 3), LOT max 1000, MARKET_LOT max 120, notional 100;
// book 50000.00 / 50000.10, mark 50000.05.
Json limit(std::string quantity = "0.010", std::string price = "49000.0") {
  return Json{{"symbol", "BTCUSDT"}, {"side", "BUY"},        {"type", "LIMIT"},
              {"quantity", quantity}, {"price", price},      {"timeInForce", "GTC"}};
}
Json market(std::string quantity = "0.010") {
  return Json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", quantity}};
}
Json stop(std::string trigger = "49000.0", std::string side = "SELL") {
  return Json{{"algoType", "CONDITIONAL"}, {"symbol", "BTCUSDT"},     {"side", side},
              {"type", "STOP_MARKET"},     {"triggerPrice", trigger}, {"closePosition", "true"},
              {"workingType", "MARK_PRICE"}};
}
Json with(Json order, const std::string& key, Json value) {
  if (value.is_null()) {
    order.erase(key);
  } else {
    order[key] = std::move(value);
  }
  return order;
}

struct RefusalCase {
  const char* rule;
  std::string path;
  Json params;
  std::string code;
  std::function<void(FakeBinance&)> before = {};
};

TEST(FakeBinanceVenue, RefusesEachRuleWithTheVenuesCode) {
  const std::vector<RefusalCase> cases = {
      {"quantity off the step", kOrder, limit("0.0015"), "-1111"},
      {"price off the tick", kOrder, limit("0.010", "49000.05"), "-4014"},
      {"trigger off the tick", kAlgo, stop("49000.05"), "-4014"},
      {"notional below the minimum", kOrder, limit("0.002", "49000.0"), "-4164"},
      {"LIMIT without timeInForce", kOrder, with(limit(), "timeInForce", Json()), "-1102"},
      {"MARKET with a price", kOrder, with(market(), "price", "50000.0"), "-1106"},
      {"closePosition with a quantity", kAlgo, with(stop(), "quantity", "0.010"), "-1106"},
      {"closePosition with reduceOnly", kAlgo, with(stop(), "reduceOnly", "true"), "-1106"},
      {"unknown parameter", kOrder, with(limit(), "stopLossPrice", "48000.0"), "-1104"},
      {"stopPrice on the conditional endpoint", kAlgo, with(stop(), "stopPrice", "49000.0"), "-1104"},
      {"crossing post-only", kOrder, with(limit("0.010", "50000.1"), "timeInForce", "GTX"), "-5022"},
      {"client id with other characters", kOrder, with(limit(), "newClientOrderId", "qm止损01"), "-4015"},
      {"client id with a space", kAlgo, with(stop(), "clientAlgoId", "qm stop"), "-4015"},
      {"client id of 37 characters", kOrder, with(limit(), "newClientOrderId", std::string(37, 'q')), "-4015"},
      {"client id in use", kOrder, with(limit(), "newClientOrderId", "qm-dup"), "-4116",
       [](FakeBinance& t) { t.api->request("POST", kOrder, with(limit(), "newClientOrderId", "qm-dup")); }},
      {"second closePosition stop", kAlgo, stop("48000.0"), "-4130",
       [](FakeBinance& t) {
         t.venue.set_position("BTCUSDT", "0.010", "50000");
         t.api->request("POST", kAlgo, stop("49000.0"));
       }},
      {"stop that fires at once", kAlgo, stop("50100.0"), "-2021"},
      {"take-profit that fires at once", kAlgo, with(stop("49000.0"), "type", "TAKE_PROFIT_MARKET"), "-2021"},
      {"MARKET above MARKET_LOT_SIZE", kOrder, market("121"), "-4005"},
      {"LIMIT above LOT_SIZE", kOrder, limit("1001"), "-4005"},
      {"STOP_MARKET on the regular path",
       kOrder,
       Json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "STOP_MARKET"}, {"stopPrice", "49000.0"},
            {"closePosition", "true"}},
       "-4120"},
      {"hedge account without positionSide", kOrder, limit(), "-4061",
       [](FakeBinance& t) { t.venue.set_dual_side(true); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.rule);
    FakeBinance fresh;
    if (c.before) c.before(fresh);
    EXPECT_EQ(fresh.code_of(c.path, c.params), c.code);
  }
}

TEST(FakeBinanceVenue, AcceptsWhatTheVenueAccepts) {
  FakeBinance t;
  auto& venue = t.venue;
  auto& api = t.api;
  auto code_of = [&](std::string_view path, const Json& params) { return t.code_of(path, params); };
  venue.set_position("BTCUSDT", "0.010", "50000");
  // A closePosition stop and a closePosition take-profit may stand together.
  EXPECT_EQ(code_of(kAlgo, stop("49000.0")), "accepted");
  EXPECT_EQ(code_of(kAlgo, with(stop("51000.0"), "type", "TAKE_PROFIT_MARKET")), "accepted");
  // Beside a closePosition stop, a reduce-only quantity stop is allowed.
  Json sized = with(with(stop("49500.0"), "closePosition", Json()), "quantity", "0.010");
  EXPECT_EQ(code_of(kAlgo, with(sized, "reduceOnly", "true")), "accepted");
  // Reduce-only orders are exempt from the minimum notional.
  Json small_close = with(with(market("0.001"), "side", "SELL"), "reduceOnly", "true");
  venue.set_book("BTCUSDT", "4000.0", "4000.1");
  venue.set_mark_price("BTCUSDT", "4000.0");
  EXPECT_EQ(code_of(kOrder, small_close), "accepted");
  // A notional of exactly the minimum is enough.
  EXPECT_EQ(code_of(kOrder, limit("0.025", "4000.0")), "accepted");
  // A client id that has left the book may be used again.
  api->request("POST", kOrder, with(limit(), "newClientOrderId", "qm-again"));
  Json open = venue.open_orders("BTCUSDT");
  api->request("DELETE", kOrder, Json{{"symbol", "BTCUSDT"}, {"orderId", open.back()["orderId"]}});
  EXPECT_EQ(code_of(kOrder, with(limit("0.030", "3900.0"), "newClientOrderId", "qm-again")), "accepted");
}

TEST(FakeBinanceVenue, RecordsPositionsLeftWithoutAStopPerRequest) {
  FakeBinance t;
  auto& venue = t.venue;
  auto& api = t.api;
  api->request("POST", kOrder, market("0.010"));
  ASSERT_EQ(venue.requests_to("POST", kOrder).back().unprotected, std::vector<std::string>{"BTCUSDT"});
  api->request("POST", kAlgo, stop("49000.0"));
  EXPECT_TRUE(venue.requests_to("POST", kAlgo).back().unprotected.empty());
  // A reduce-only stop covers only its quantity.
  Json sized = with(with(with(stop("49500.0"), "closePosition", Json()), "quantity", "0.005"), "reduceOnly", "true");
  api->request("POST", kAlgo, sized);
  const Json algo = venue.algo_orders("BTCUSDT");
  api->request("DELETE", kAlgo, Json{{"symbol", "BTCUSDT"}, {"algoId", algo.front()["algoId"]}});
  EXPECT_EQ(venue.requests_to("DELETE", kAlgo).back().unprotected, std::vector<std::string>{"BTCUSDT"});
}

}  // namespace
}  // namespace brightloom
