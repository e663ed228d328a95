#pragma once
// A loopback fake of the public Binance USD-M futures market data: GET /fapi/v1/klines and
// GET /fapi/v1/time.
//
// Klines are scripted per interval as rows in Binance's own layout (see `binance_kline`). A klines
// request is answered like the exchange does: the scripted rows of its `interval` whose open time
// lies within startTime..endTime (milliseconds, either bound optional), the first `limit` of them
// when startTime is given, else the last `limit` (limit 500 when absent); an interval with no script
// gives an empty list. `override_klines` makes every klines request get one fixed answer instead
// (an error status, a broken connection, a body that is not a list). Every request is recorded.
// Safe to script from the test thread while the server answers.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

// One kline row: [open ms, "open", "high", "low", "close", "volume", close ms (open + interval in ms
// - 1), "quote volume", trades, "taker buy volume", "taker buy quote volume", "0"]; numbers other
// than times and the trade count as texts, as Binance writes them.
Json binance_kline(std::int64_t open_time_seconds, std::int64_t interval_seconds, double volume, double taker_buy,
                   double open = 2000.0, double high = 2001.0, double low = 1999.0, double close = 2000.5);

// `count` consecutive klines of `interval_seconds`, the last opening at `last_open_seconds`, each
// with the given volume and taker buy volume.
Json binance_klines(std::int64_t interval_seconds, std::int64_t last_open_seconds, int count, double volume = 10.0,
                    double taker_buy = 6.0);

class FakeBinancePublic {
 public:
  static constexpr std::string_view kKlinesPath = "/fapi/v1/klines";
  static constexpr std::string_view kTimePath = "/fapi/v1/time";

  FakeBinancePublic();
  FakeBinancePublic(const FakeBinancePublic&) = delete;
  FakeBinancePublic& operator=(const FakeBinancePublic&) = delete;

  std::string base_url() const { return server_.base_url(); }
  // A base URL on a loopback port where nothing listens: every request is refused.
  static std::string unreachable_base_url();

  // Serves `rows` (a JSON list of kline rows) for `interval` ("1m", "5m", ...).
  void set_klines(const std::string& interval, Json rows);
  // {"serverTime": ms} from now on (default 1700000000000).
  void set_server_time_ms(std::int64_t ms);
  // Every klines request gets `response` until clear_override().
  void override_klines(FakeResponse response);
  void clear_override();

  std::vector<RecordedRequest> klines_requests() const { return server_.requests_to(kKlinesPath); }
  std::vector<RecordedRequest> time_requests() const { return server_.requests_to(kTimePath); }
  // Every request in arrival order, whatever its path.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeResponse answer_klines(const RecordedRequest& request) const;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, Json> klines_;
  std::optional<FakeResponse> override_;
  std::int64_t server_time_ms_ = 1700000000000;

  FakeHttpServer server_;  // last: stops before the state its handlers read goes away
};

}  // namespace brightloom::testing
