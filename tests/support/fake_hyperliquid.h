#pragma once
// A loopback fake of the Hyperliquid info API: POST /info with {"type": "recentTrades", "coin": ...}.
//
// The fake starts out answering an empty list. A test scripts the trades of the next answers (rows
// built with `hyperliquid_trade`, in the exchange's layout) or any other answer (an error status, a
// broken connection, a body that is not a list). Every request is recorded with its body. Safe to
// script from the test thread while the server answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

// One recent trade as Hyperliquid writes it: {"coin", "side" ("B" taker buy, "A" taker sell),
// "px", "sz" (texts), "time" (ms), "hash", "tid", "users"}.
Json hyperliquid_trade(std::int64_t tid, std::int64_t time_ms, std::string_view side, double size,
                       double price = 21000.0, std::string_view coin = "xyz:XYZ100");

class FakeHyperliquid {
 public:
  static constexpr std::string_view kInfoPath = "/info";

  FakeHyperliquid();
  FakeHyperliquid(const FakeHyperliquid&) = delete;
  FakeHyperliquid& operator=(const FakeHyperliquid&) = delete;

  std::string base_url() const { return server_.base_url(); }

  // Answers every query with `trades` (a JSON list) from now on.
  void serve_trades(const Json& trades);
  // Answers every query with `response` from now on.
  void serve(FakeResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests_to(kInfoPath); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
};

}  // namespace brightloom::testing
