/*
 * Checks how exchange data is turned into text: symbol lookup, number formatting, position lines,
 * the cached symbol catalogue and the wording of errors. The formatting tests call functions
 * directly with rows shaped like the venues' JSON, where numbers mostly arrive as text. Number
 * formatting underlies the position lines, so a change to its rounding shows up in both groups.
 * The catalogue test runs against a local fake server and a fake clock, counting requests to tell
 * a cached answer from a new fetch.
 */
#include "brightloom/exchange/exchange_display.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/error_details.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_catalog.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"

namespace brightloom {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// The key is upper-cased and loses spaces and separators but keeps Chinese characters, which lets
// aliases such as "比特币" be looked up. The Binance list is unsorted and holds a lower-case and an
// empty name on purpose.
TEST(SymbolSearch, KeysAliasesAndResolution) {
  EXPECT_EQ(catalog::symbol_key("btc-usdt_swap"), "BTCUSDTSWAP");
  EXPECT_EQ(catalog::symbol_key("比特币 usdt"), "比特币USDT");
  const std::vector<std::string> binance = {"ethusdc", "ETHUSDT", "BTCUSDT", "DOGEUSDT", "1000DOGEUSDC", ""};
  const std::vector<std::string> okx = {"ETH-USDT-SWAP", "BTC-USD-SWAP", "BTC-USDT-SWAP", "BTC-USDC-SWAP"};
  EXPECT_EQ(resolve_symbol(binance, "btc"), "BTCUSDT");
  EXPECT_EQ(resolve_symbol(binance, " 比特币 "), "BTCUSDT");
  // Three contracts start with BTC, and the USDT one wins although it is not first in the list.
  EXPECT_EQ(resolve_symbol(okx, "btc"), "BTC-USDT-SWAP");
  EXPECT_EQ(resolve_symbol(okx, "比特币"), "BTC-USDT-SWAP");
  EXPECT_EQ(resolve_symbol(binance, "eth"), "ETHUSDT");
  EXPECT_EQ(resolve_symbol(binance, "ethusdc"), "ETHUSDC");
  // An unmatched query is not an error: it comes back in upper case.
  EXPECT_EQ(resolve_symbol(binance, "xyz"), "XYZ");
  EXPECT_EQ(resolve_symbol(okx, "eth"), "ETH-USDT-SWAP");  // a single prefix candidate

  // The alias leads to DOGE, which is also matched inside "1000DOGEUSDC", and the result is
  // sorted.
  EXPECT_EQ(filter_symbols(binance, "狗狗币"), (std::vector<std::string>{"1000DOGEUSDC", "DOGEUSDT"}));
  std::vector<std::string> many;
  // The names run downwards from S1400 to S1001. A blank query matches them all, and sorting must
  // come before the cut to 300, or the list would not begin with S1001 and end with S1300.
  for (int i = 400; i > 0; --i) many.push_back("S" + std::to_string(1000 + i));
  auto first = filter_symbols(many, "  ");
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(first.front(), "S1001");
  EXPECT_EQ(first.back(), "S1300");
}

// Without places the value is not rounded; trailing zeros after the point are dropped, but "120"
// keeps its own. A tie goes to the even digit, so 65100.25 gives 65100.2 and -2.5 gives -2. A
// value that rounds to zero loses its sign, 1e-7 is written without an exponent, and input that is
// no finite number becomes "-".
TEST(NumberText, FixedPointTiesToEvenNeverMinusZero) {
  struct Case {
    Json value;
    bool signed_text;
    std::optional<int> places;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"65100.25", false, 1, "65100.2"}, {"1.0049", true, 2, "+1"},   {"-0.001", true, 2, "0"},
      {"-0.001", false, 2, "0"},         {"0.010", false, {}, "0.01"}, {"abc", false, {}, "-"},
      {Json(), false, {}, "-"},          {"-2.5", true, 0, "-2"},      {1e-7, false, {}, "0.0000001"},
      {"Infinity", false, {}, "-"},      {"120", false, {}, "120"},
  };
  for (const Case& c : cases) EXPECT_EQ(_number(c.value, c.signed_text, c.places), c.expected) << c.value;
}

TEST(PositionLines, BinanceLineAndNoPositionLine) {
  Json row = {{"symbol", "BTCUSDT"},         {"positionAmt", "0.010"}, {"entryPrice", "65000.1"},
              {"markPrice", "65100.25"},     {"unRealizedProfit", "1.0049"}, {"leverage", "20"}};
  // The price step "0.10" means one decimal, its last zero not counting, so the mark price
  // 65100.25 becomes 65100.2.
  EXPECT_EQ(format_exchange_positions({row}, {}, "BTCUSDT", "USDT", "", std::nullopt, Json("0.10")),
            "BTCUSDT 多 | 数量 0.01 | 开仓 65000.1 | 标记价 65100.2 | 浮盈亏 +1 USDT | SL - | TP - | 杠杆 20x");
  EXPECT_EQ(format_exchange_positions({}, {}, "", "USDT"), "当前无交易所持仓和挂单 | 未选择品种");

  // The first stop has price 0 and must be passed over in favour of the second. At one decimal
  // 64000.05 is a tie that goes to 64000.0, printed as 64000.
  std::vector<Json> orders = {{{"type", "STOP_MARKET"}, {"stopPrice", "0"}},
                              {{"type", "STOP_MARKET"}, {"stopPrice", "64000.05"}},
                              {{"type", "LIMIT"}, {"reduceOnly", true}, {"price", "66000"}}};
  std::string line = format_exchange_positions({row}, orders, "BTCUSDT", "USDT", "", std::nullopt, Json("0.1"));
  EXPECT_NE(line.find("| SL 64000 | TP 66000 |"), std::string::npos) << line;
}

TEST(PositionLines, OkxContractsManyPositionsAndProfitSums) {
  // The negative size makes the position short, and 3 contracts of 0.01 BTC each give 0.03 BTC.
  // The empty leverage removes that part of the line instead of leaving a dash.
  Json okx = {{"instId", "BTC-USDT-SWAP"}, {"pos", "-3"}, {"avgPx", "65000"}, {"markPx", "64990"},
              {"upl", "-0.001"},           {"lever", ""}};
  std::string line = format_exchange_positions({okx}, {}, "BTC-USDT-SWAP", "USDT", "BTC", Json("0.01"), Json("0.1"));
  EXPECT_EQ(line, "BTC-USDT-SWAP 空 | 数量 0.03 BTC（3张） | 开仓 65000 | 标记价 64990 | 浮盈亏 0 USDT | SL - | TP -");

  // Six positions give five lines and a closing note that one more exists, hence five line breaks.
  std::vector<Json> six(6, okx);
  std::string text = format_exchange_positions(six, {}, "BTC-USDT-SWAP", "USDT");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "另有 1 个持仓，请在交易所查看");

  // No positions sum to a real zero. A blank unRealizedProfit falls back to upl, so 1.5 - 0.25 =
  // 1.25, while a row with no readable profit makes the whole sum empty rather than too small.
  EXPECT_EQ(*position_unrealized({}), 0);
  EXPECT_EQ(decimal::format(*position_unrealized({{{"unRealizedProfit", "1.5"}}, {{"unRealizedProfit", ""}, {"upl", "-0.25"}}})),
            "1.25");
  EXPECT_FALSE(position_unrealized({{{"upl", "n/a"}}}));
  EXPECT_FALSE(position_unrealized({{{"pos", "1"}}}));
}

// Only perpetual contracts in trading and live swaps may be listed, so the quarterly, settling and
// suspended entries must be missing from the results.
TEST(Catalog, ReadsBothVenuesAndCachesFor1800Seconds) {
  testing::ScopedNoProxy no_proxy;
  FakeHttpServer server;
  server.on("GET", "/fapi/v1/exchangeInfo",
            FakeResponse::json(R"({"symbols":[
              {"symbol":"ETHUSDT","status":"TRADING","contractType":"PERPETUAL"},
              {"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL"},
              {"symbol":"BTCUSDT_260327","status":"TRADING","contractType":"CURRENT_QUARTER"},
              {"symbol":"XRPUSDT","status":"SETTLING","contractType":"PERPETUAL"}]})"));
  server.on("GET", "/api/v5/public/instruments",
            FakeResponse::json(R"({"code":"0","msg":"","data":[
              {"instId":"ETH-USDT-SWAP","state":"live"},{"instId":"BTC-USDT-SWAP","state":"live"},
              {"instId":"LUNA-USDT-SWAP","state":"suspend"}]})"));
  testing::FakeClock clock;
  // Both venues share one server and are told apart by path, which allows requests to be counted
  // per venue.
  ExchangeCatalog catalog({.binance_base = server.base_url(), .okx_base = server.base_url(), .clock = &clock});
  EXPECT_EQ(catalog.symbols("Binance"), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(catalog.symbols("okx", " btc "), (std::vector<std::string>{"BTC-USDT-SWAP"}));
  ASSERT_EQ(server.requests_to("/api/v5/public/instruments").size(), 1u);
  EXPECT_EQ(server.requests_to("/api/v5/public/instruments")[0].param("instType"), "SWAP");
  // An age of exactly 1800 seconds still counts as fresh, so the count stays at 1; one second more
  // causes the second request.
  clock.advance(std::chrono::seconds(1800));
  catalog.symbols("binance");
  EXPECT_EQ(server.requests_to("/fapi/v1/exchangeInfo").size(), 1u);
  clock.advance(std::chrono::seconds(1));
  catalog.symbols("binance");
  EXPECT_EQ(server.requests_to("/fapi/v1/exchangeInfo").size(), 2u);

  server.on("GET", "/api/v5/public/instruments", FakeResponse::text("down", 503));
  // The OKX list fetched earlier has expired by now. The failed refetch must throw rather than
  // hand out the old list.
  clock.advance(std::chrono::seconds(1801));
  EXPECT_THROW(catalog.symbols("okx"), ExchangeAPIError);
}

// A venue's error is worded with the venue's advice: never the AI model's, whatever its text says.
TEST(ExchangeErrorWording, VenueErrorsGetTheVenuesAdvice) {
  struct Case {
    const char* name;
    std::function<std::string()> word;
    const char* tag;
  };
  auto venue = [](std::string text, int status, std::string code) {
    // Capturing by value is required: the parameters are gone by the time the returned function
    // runs.
    return [=] { return explain_exchange_error(ExchangeAPIError(text, "binance", status, code), "交易所循环"); };
  };
  // Status and code together choose the tag. Code 51000 is a refusal even with status 0, -1007 is
  // a service fault despite HTTP 400, and 429 is a rate limit whatever the code.
  const Case cases[] = {
      {"a refusal", venue("Binance HTTP 400: -1008 Server is currently overloaded", 400, "-1008"), "[交易所拒绝] "},
      {"an OKX row refusal", venue("OKX下单失败 51000: Parameter error", 0, "51000"), "[交易所拒绝] "},
      {"a server error", venue("Binance HTTP 503: Service Unavailable", 503, ""), "[交易所服务异常] "},
      {"a status unknown code", venue("Binance HTTP 400: -1007 Timeout waiting for response", 400, "-1007"),
       "[交易所服务异常] "},
      {"a body that is no JSON", venue("Binance返回了空内容或非JSON响应：响应内容为空", 200, ""), "[交易所服务异常] "},
      {"a rate limit", venue("Binance HTTP 429: Too many requests", 429, "-1003"), "[交易所限频] "},
      {"a network failure", venue("交易所网络连接失败：connection reset", 0, ""), "[网络连接错误] "},
      {"an unreadable answer", venue("Binance账户鉴权响应格式异常", 0, ""), "[交易所接口错误] "},
  };
  for (const Case& c : cases) {
    const std::string text = c.word();
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind(c.tag, 0), 0u) << c.name << ": " << text;
    // "JSON；" includes the semicolon because one venue message itself contains the word JSON.
    for (const char* word : {"模型", "AI", "JSON；", "中转站需兼容"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << c.name << ": " << word << " in " << text;
    }
  }
  const std::string refused = venue("Binance HTTP 400: -2019 Margin is insufficient", 400, "-2019")();
  EXPECT_EQ(refused,
            "[交易所拒绝] Binance HTTP 400: -2019 Margin is insufficient。请检查交易所API Key是否有效、是否开通合约交易权限，"
            "以及该品种的交易规则（最小数量、数量步长、价格精度、最小名义价值）。");
  // The program's own refusal carries no answer of the venue: the common wording, no advice on the
  // key, and no "no clear result" for a venue answer it only quotes.
  for (const char* own : {"止损距离小于正常波动缓冲（1.2 < 2）", "市价平仓已提交但10秒内未确认空仓，保护单继续保留",
                          "原保护单撤销失败，替代单已回滚：Binance HTTP 400: -2011 Unknown order sent."}) {
    // These errors carry neither status nor code. The third one quotes an HTTP 400 in its text,
    // yet must not be tagged as a venue refusal.
    const std::string text = explain_exchange_error(ExchangeAPIError(own, "binance"), "交易所循环");
    EXPECT_EQ(text,
              std::string("[交易所循环错误] ") + own + "。本轮不会执行新的交易；程序将按状态自动重试或等待处理。");
  }
  // Any other error keeps the common wording; a tagged text passes unchanged.
  EXPECT_EQ(explain_exchange_error(std::runtime_error("[AI HTTP错误] HTTP 401"), "交易所循环"), "[AI HTTP错误] HTTP 401");
  EXPECT_EQ(explain_exchange_error(std::runtime_error("boom"), "交易所循环"), explain_error(std::runtime_error("boom"), "交易所循环"));
}

}  // namespace
}  // namespace brightloom
