// Cost of the venue clients' local work: signing one order; reading a full-size exchangeInfo body
// (600 symbols, each with the venue's eight filters) into one symbol's rules and into the symbol
// list; and reading one market snapshot's six klines bodies (240 to 45 rows) into bars. For OKX:
// signing one order body and reading the six candles bodies of a snapshot. Each body is
// measured from its text, as it arrives, so the JSON parse is part of the figure.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "brightloom/base/http.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"

namespace {
using brightloom::Json;

constexpr int kSymbols = 600;

// Builds the body once as text. Names run from C1000USDT to C1599USDT, all nine characters long,
// so the first five characters give the base asset, for example C1000.
std::string exchange_info_text() {
  Json symbols = Json::array();
  for (int i = 0; i < kSymbols; ++i) {
    const std::string name = "C" + std::to_string(1000 + i) + "USDT";
    // Prices, steps and quantities are strings, as the venue sends them, so turning them into
    // numbers is part of what the rules benchmark measures. The two order-count limits are plain
    // numbers.
    Json filters = Json::array({
        Json{{"filterType", "PRICE_FILTER"}, {"minPrice", "0.000100"}, {"maxPrice", "200000"}, {"tickSize", "0.000100"}},
        Json{{"filterType", "LOT_SIZE"}, {"stepSize", "1"}, {"minQty", "1"}, {"maxQty", "10000000"}},
        Json{{"filterType", "MARKET_LOT_SIZE"}, {"stepSize", "1"}, {"minQty", "1"}, {"maxQty", "2000000"}},
        Json{{"filterType", "MAX_NUM_ORDERS"}, {"limit", 200}},
        Json{{"filterType", "MAX_NUM_ALGO_ORDERS"}, {"limit", 10}},
        Json{{"filterType", "MIN_NOTIONAL"}, {"notional", "5"}},
        Json{{"filterType", "PERCENT_PRICE"}, {"multiplierUp", "1.0500"}, {"multiplierDown", "0.9500"},
             {"multiplierDecimal", "4"}},
        Json{{"filterType", "POSITION_RISK_CONTROL"}, {"positionControlSide", "NONE"}},
    });
    // The list is mixed on purpose for the symbol reader: every 20th entry is a quarterly contract
    // (30 of 600) and every 37th is SETTLING (17 of 600). Only index 0 is both, which leaves 554
    // perpetual contracts in TRADING state.
    symbols.push_back(Json{{"symbol", name},
                           {"pair", name},
                           {"contractType", i % 20 == 0 ? "CURRENT_QUARTER" : "PERPETUAL"},
                           {"deliveryDate", 4133404800000LL},
                           {"onboardDate", 1569398400000LL},
                           {"status", i % 37 == 0 ? "SETTLING" : "TRADING"},
                           {"maintMarginPercent", "2.5000"},
                           {"requiredMarginPercent", "5.0000"},
                           {"baseAsset", name.substr(0, 5)},
                           {"quoteAsset", "USDT"},
                           {"marginAsset", "USDT"},
                           {"pricePrecision", 4},
                           {"quantityPrecision", 0},
                           {"baseAssetPrecision", 8},
                           {"quotePrecision", 8},
                           {"underlyingType", "COIN"},
                           {"underlyingSubType", Json::array({"Layer-1"})},
                           {"triggerProtect", "0.0500"},
                           {"liquidationFee", "0.012500"},
                           {"marketTakeBound", "0.05"},
                           {"maxMoveOrderLimit", 10000},
                           {"filters", filters},
                           {"orderTypes", Json::array({"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT",
                                                       "TAKE_PROFIT_MARKET", "TRAILING_STOP_MARKET"})},
                           {"timeInForce", Json::array({"GTC", "IOC", "FOK", "GTX", "GTD"})}});
  }
  Json info = {{"timezone", "UTC"}, {"serverTime", 1700000000000LL}, {"futuresType", "U_MARGINED"},
               {"rateLimits", Json::array()}, {"exchangeFilters", Json::array()}, {"assets", Json::array()},
               {"symbols", symbols}};
  return brightloom::loose::dump_compact(info);
}

// Builds a klines body with the oldest row first. The prices are the same in each row; only the
// times differ.
std::string klines_text(int rows, std::int64_t interval_seconds) {
  Json list = Json::array();
  // Integer division rounds the newest open time down to a multiple of the interval: 1700000000
  // becomes 1699999980 for 60 seconds and 1699999200 for 3600.
  const std::int64_t last = 1700000000 / interval_seconds * interval_seconds;
  // Counting i down to 0 puts the oldest row first and ends on the bar that opens at last.
  // okx_candles_text produces the opposite order.
  for (int i = rows - 1; i >= 0; --i) {
    const std::int64_t open_ms = (last - i * interval_seconds) * 1000;
    // The seventh field is the close time, one millisecond before the next bar opens: a one-minute
    // bar opened at 1699999980000 closes at 1700000039999.
    list.push_back(Json::array({open_ms, "2350.12", "2351.40", "2349.03", "2350.77", "1523.118",
                                open_ms + interval_seconds * 1000 - 1, "3579846.12345", 8123, "801.224",
                                "1883201.554", "0"}));
  }
  return brightloom::loose::dump_compact(list);
}

// The client is built once outside the loop, so an iteration covers encoding the query, signing it
// and joining the two. The timestamp is fixed, which makes the signed text identical each time.
void BM_SignOrder(benchmark::State& state) {
  brightloom::BinanceFuturesAPI api("bench-key", "2b5eb11e18796d12d88f13dc27dbbd02c2cc51ff7059765ed9821957d82bb4d9");
  for (auto _ : state) {
    std::string query = brightloom::encode_query({{"symbol", "BTCUSDT"},
                                                  {"side", "BUY"},
                                                  {"type", "LIMIT"},
                                                  {"quantity", "0.010"},
                                                  {"price", "50000.10"},
                                                  {"timeInForce", "GTX"},
                                                  {"newClientOrderId", "qm_1700000000_a1b2c3"},
                                                  {"newOrderRespType", "RESULT"},
                                                  {"timestamp", "1700000000123"},
                                                  {"recvWindow", "5000"}});
    // The signature covers the query as it stands before this append, so it has to be computed
    // first and added last.
    query += "&signature=" + api.sign(query);
    benchmark::DoNotOptimize(query);
  }
}
BENCHMARK(BM_SignOrder);

void BM_ExchangeInfoToRules(benchmark::State& state) {
  // The text is generated before timing starts; only parsing it and extracting the rules is
  // measured.
  const std::string text = exchange_info_text();
  state.counters["body_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    Json info = brightloom::parse_json(text);
    // C1500USDT is at index 500 of 600, so a search from the front would pass most of the list
    // before finding it. The name must stay within the range exchange_info_text generates.
    brightloom::ExchangeRules rules = brightloom::binance_rules_from_info(info, "C1500USDT");
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_ExchangeInfoToRules)->Unit(benchmark::kMillisecond);

// Works on the same body as BM_ExchangeInfoToRules and also parses it in each iteration, so the
// difference between the two figures comes from the extraction.
void BM_ExchangeInfoToSymbols(benchmark::State& state) {
  const std::string text = exchange_info_text();
  for (auto _ : state) {
    Json info = brightloom::parse_json(text);
    std::vector<std::string> symbols = brightloom::binance_symbols_from_info(info);
    benchmark::DoNotOptimize(symbols);
  }
}
BENCHMARK(BM_ExchangeInfoToSymbols)->Unit(benchmark::kMillisecond);

void BM_SnapshotKlinesToBars(benchmark::State& state) {
  // Each entry is an interval name with its row count and its length in seconds. The six frames
  // add up to 835 rows per iteration.
  const std::pair<const char*, std::pair<int, std::int64_t>> frames[] = {
      {"1m", {240, 60}}, {"5m", {180, 300}}, {"15m", {160, 900}}, {"1h", {120, 3600}}, {"4h", {90, 14400}},
      {"1d", {45, 86400}}};
  std::vector<std::pair<std::string, std::string>> bodies;
  // The bodies are kept as text beside their interval name, because the bar reader takes the
  // interval as a separate argument.
  for (const auto& [interval, shape] : frames) bodies.emplace_back(interval, klines_text(shape.first, shape.second));
  for (auto _ : state) {
    std::size_t bars = 0;
    for (const auto& [interval, text] : bodies) {
      // Summing the sizes gives one value that depends on all six results, so a single
      // DoNotOptimize after the inner loop is enough to keep the work.
      bars += brightloom::binance_bars_from_klines(brightloom::parse_json(text), interval).size();
    }
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_SnapshotKlinesToBars)->Unit(benchmark::kMicrosecond);

// The OKX counterpart of klines_text: newest row first, all fields as strings, and the rows
// wrapped in a reply object instead of being a bare array.
std::string okx_candles_text(int rows, std::int64_t seconds) {
  Json data = Json::array();
  // Not rounded to the interval, unlike in klines_text, so the open times do not fall on bar
  // boundaries.
  const std::int64_t newest = 1700000000;
  for (int i = 0; i < rows; ++i) {  // newest first, as the venue lists them
    const std::int64_t open = newest - i * seconds;
    // The last field tells whether the candle is complete. Only row 0, the newest, carries "0" for
    // a bar still forming; a reader that drops unfinished bars would return one fewer than rows.
    data.push_back(Json::array({std::to_string(open * 1000), "65000.1", "65010.5", "64990.2", "65005.3", "12.5",
                                "1250", "812500.5", i == 0 ? "0" : "1"}));
  }
  return brightloom::loose::dump_compact(Json{{"code", "0"}, {"msg", ""}, {"data", data}});
}

// The body is serialised once before the loop, so building the JSON is not in the figure; an
// iteration makes the timestamp text and the signature over it.
void BM_OkxSignOrder(benchmark::State& state) {
  const std::string body = brightloom::loose::dump_compact(
      Json{{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "net"},
           {"ordType", "limit"}, {"sz", "3"}, {"px", "64999.3"}, {"clOrdId", "qm0250102T03040512345678"},
           {"attachAlgoOrds", Json::array({Json{{"attachAlgoClOrdId", "qm0250102T03040512345678p"},
                                                {"tpTriggerPx", "67000.7"}, {"tpOrdPx", "-1"},
                                                {"slTriggerPx", "63999.3"}, {"slOrdPx", "-1"},
                                                {"tpTriggerPxType", "mark"}, {"slTriggerPxType", "mark"}}})}});
  for (auto _ : state) {
    std::string stamp = brightloom::okx_timestamp(1700000000123);
    // The stamp and body passed here are exactly what a request would have to send, since the
    // signature covers both along with the method and path.
    std::string sign = brightloom::okx_signature("22582BD0CFF14C41EDBF1AB98506286D", stamp, "POST",
                                                 "/api/v5/trade/order", body);
    benchmark::DoNotOptimize(sign);
  }
}
BENCHMARK(BM_OkxSignOrder);

void BM_OkxCandlesToBars(benchmark::State& state) {
  // The same six row counts and lengths as the Binance benchmark, so the two figures can be
  // compared. The hour and day names are upper case here, as OKX spells them.
  const std::pair<const char*, std::pair<int, std::int64_t>> frames[] = {
      {"1m", {240, 60}}, {"5m", {180, 300}}, {"15m", {160, 900}}, {"1H", {120, 3600}}, {"4H", {90, 14400}},
      {"1D", {45, 86400}}};
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& [bar, shape] : frames) bodies.emplace_back(bar, okx_candles_text(shape.first, shape.second));
  for (auto _ : state) {
    std::size_t bars = 0;
    for (const auto& [bar, text] : bodies) {
      // The parsed reply is a temporary that lives until the end of this full expression, so the
      // rows under "data" stay valid while the bars are built and counted.
      bars += brightloom::okx_bars_from_candles(brightloom::parse_json(text)["data"], bar).size();
    }
    benchmark::DoNotOptimize(bars);
  }
}
BENCHMARK(BM_OkxCandlesToBars)->Unit(benchmark::kMicrosecond);

}  // namespace
