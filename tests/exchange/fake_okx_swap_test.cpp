// The fake OKX venue refuses what the venue refuses, in the venue's shapes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/http.h"
#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_okx.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"

namespace brightloom {
namespace {

using testing::FakeOkxSwap;

constexpr const char* kBtc = "BTC-USDT-SWAP";

struct FakeOkxTest : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  FakeOkxSwap venue{1};

  // One signed call as a client sends it; the parsed answer (every answer here is HTTP 200).
  Json send(const std::string& method, const std::string& path, const Json& body = Json()) {
    const std::string text = method == "POST" ? loose::dump_compact(body) : std::string();
    const std::string stamp = okx_timestamp(FakeOkxSwap::kDefaultServerTimeMs);
    HttpRequest request;
    request.method = method;
    request.url = venue.base_urls()[0] + path;
    request.body = text;
    request.headers = {{"Content-Type", "application/json"},
                       {"OK-ACCESS-KEY", std::string(FakeOkxSwap::kApiKey)},
                       {"OK-ACCESS-SIGN", okx_signature(FakeOkxSwap::kSecret, stamp, method, path, text)},
                       {"OK-ACCESS-TIMESTAMP", stamp},
                       {"OK-ACCESS-PASSPHRASE", std::string(FakeOkxSwap::kPassphrase)}};
    HttpResponse response = HttpClient().request(request);
    EXPECT_EQ(response.status, 200) << response.body;
    return parse_json(response.body);
  }
  Json order(Json extra) {
    Json body = {{"instId", kBtc}, {"tdMode", "cross"}, {"side", "buy"}, {"ordType", "market"}, {"sz", "1"}};
    body.update(extra);
    return body;
  }
  // The refused row's sCode, after checking the venue's refusal shape.
  static std::string refused_code(const Json& answer) {
    EXPECT_EQ(answer["code"], "1") << answer.dump();
    EXPECT_EQ(answer["msg"], "All operations failed");
    if (!answer["data"].is_array() || answer["data"].size() != 1) return "no row";
    EXPECT_FALSE(loose::text(answer["data"][0]["sMsg"]).empty());
    return loose::text(answer["data"][0]["sCode"]);
  }
};

TEST_F(FakeOkxTest, OrdersTheVenueRefusesGetItsCodesInTheRefusedRow) {
  venue.set_ticker(kBtc, "65000", "64999.9", "65000.1");
  struct Case {
    const char* what;
    Json extra;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"size off the lot", {{"sz", "1.005"}}, "51121"},
      {"market size above maxMktSz", {{"sz", "5001"}}, "51202"},
      {"price off the tick", {{"ordType", "limit"}, {"px", "60000.05"}}, "51000"},
      {"a market order with a null price", {{"px", nullptr}}, "51000"},
      {"client id with a dash", {{"clOrdId", "qm-1"}}, "51000"},
      {"reduce-only while flat", {{"reduceOnly", true}}, "51169"},
      {"buy stop above the price", {{"attachAlgoOrds", Json::array({Json{{"slTriggerPx", "65100"}}})}}, "51280"},
      {"buy take-profit below the price", {{"attachAlgoOrds", Json::array({Json{{"tpTriggerPx", "64000"}}})}}, "51279"},
      {"sell stop below the price",
       {{"side", "sell"}, {"attachAlgoOrds", Json::array({Json{{"slTriggerPx", "64000"}}})}}, "51278"},
      {"sell take-profit above the price",
       {{"side", "sell"}, {"attachAlgoOrds", Json::array({Json{{"tpTriggerPx", "66000"}}})}}, "51277"},
      {"limit stop above its own price",
       {{"ordType", "limit"}, {"px", "60000"}, {"attachAlgoOrds", Json::array({Json{{"slTriggerPx", "61000"}}})}}, "51280"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_code(send("POST", "/api/v5/trade/order", order(c.extra))), c.code) << c.what;
  }
  EXPECT_TRUE(venue.positions().empty());
  EXPECT_TRUE(venue.pending_orders().empty());

  // The same size at the limit is accepted, and a second live order may not reuse a client id.
  EXPECT_EQ(send("POST", "/api/v5/trade/order", order({{"sz", "5000"}, {"side", "sell"}}))["code"], "0");
  Json resting = order({{"ordType", "limit"}, {"px", "60000"}, {"clOrdId", "qmdup1"}});
  EXPECT_EQ(send("POST", "/api/v5/trade/order", resting)["code"], "0");
  EXPECT_EQ(refused_code(send("POST", "/api/v5/trade/order", resting)), "51016");
}

TEST_F(FakeOkxTest, ReduceOnlyNeverOpensEnlargesOrFlips) {
  venue.set_position(kBtc, "2", "net", "65000");
  EXPECT_EQ(refused_code(send("POST", "/api/v5/trade/order", order({{"reduceOnly", true}}))), "51170");
  EXPECT_EQ(venue.position_of(kBtc), "2");
  EXPECT_EQ(send("POST", "/api/v5/trade/order", order({{"side", "sell"}, {"sz", "3"}, {"reduceOnly", true}}))["code"], "0");
  EXPECT_EQ(venue.position_of(kBtc), "0");  // closed, not flipped short
  EXPECT_EQ(venue.finished_orders().back()["accFillSz"], "2");

  venue.set_position_mode("long_short_mode");
  EXPECT_EQ(refused_code(send("POST", "/api/v5/trade/order", order({{"side", "sell"}, {"posSide", "long"}}))), "51169");
}

TEST_F(FakeOkxTest, MissingParametersAndUnknownCancelsAnswerAsTheVenue) {
  for (const char* field : {"instId", "tdMode", "side", "ordType", "sz"}) {
    Json body = order(Json::object());
    body.erase(field);
    Json answer = send("POST", "/api/v5/trade/order", body);
    EXPECT_EQ(answer["code"], "50014") << field;
    EXPECT_EQ(answer["msg"], std::string("Parameter ") + field + " can not be empty.");
  }
  EXPECT_EQ(send("POST", "/api/v5/trade/order", order({{"ordType", "limit"}}))["code"], "50014");

  Json cancel = send("POST", "/api/v5/trade/cancel-order", Json{{"instId", kBtc}, {"ordId", "424242"}});
  EXPECT_EQ(refused_code(cancel), "51400");
  EXPECT_EQ(cancel["data"][0]["ordId"], "424242");
  EXPECT_EQ(refused_code(send("POST", "/api/v5/trade/cancel-algos",
                              Json::array({Json{{"instId", kBtc}, {"algoId", "424242"}}}))),
            "51400");
  EXPECT_EQ(send("POST", "/api/v5/trade/cancel-order", Json{{"instId", kBtc}})["code"], "50014");
}

TEST_F(FakeOkxTest, PendingAlgoReadsTakeConditionalAndOcoTogetherOnly) {
  venue.add_algo_order({{"instId", kBtc}, {"ordType", "conditional"}, {"slTriggerPx", "60000"}});
  venue.add_algo_order({{"instId", kBtc}, {"ordType", "oco"}, {"slTriggerPx", "59000"}, {"tpTriggerPx", "70000"}});
  venue.add_algo_order({{"instId", kBtc}, {"ordType", "trigger"}, {"triggerPx", "71000"}});
  EXPECT_EQ(send("GET", "/api/v5/trade/orders-algo-pending?ordType=conditional,oco")["data"].size(), 2u);
  EXPECT_EQ(send("GET", "/api/v5/trade/orders-algo-pending?ordType=trigger")["data"].size(), 1u);
  EXPECT_EQ(send("GET", "/api/v5/trade/orders-algo-pending?ordType=trigger,oco")["code"], "51000");
  EXPECT_EQ(send("GET", "/api/v5/trade/orders-algo-pending?instType=SWAP")["code"], "50014");
}

TEST_F(FakeOkxTest, FillRowsCarryTheVenuesFieldsNewestFirst) {
  ASSERT_EQ(send("POST", "/api/v5/trade/order", order({{"clOrdId", "qmfill1"}}))["code"], "0");
  ASSERT_EQ(send("POST", "/api/v5/trade/order", order({{"side", "sell"}, {"reduceOnly", true}}))["code"], "0");
  Json fills = send("GET", "/api/v5/trade/fills-history?instType=SWAP&instId=BTC-USDT-SWAP&begin=0&limit=100")["data"];
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["side"], "sell");
  EXPECT_EQ(fills[1]["clOrdId"], "qmfill1");
  for (const char* key : {"instType", "instId", "tradeId", "billId", "ordId", "clOrdId", "side", "posSide", "fillPx",
                          "fillSz", "fillPnl", "fee", "feeCcy", "execType", "fillTime", "ts"}) {
    EXPECT_TRUE(fills[1].contains(key)) << key;
  }
  EXPECT_TRUE(send("GET", "/api/v5/trade/fills-history?instType=SWAP&instId=ETH-USDT-SWAP")["data"].empty());
  EXPECT_EQ(send("GET", "/api/v5/trade/fills-history?instId=BTC-USDT-SWAP")["code"], "50014");  // as OKX requires
}

}  // namespace
}  // namespace brightloom
