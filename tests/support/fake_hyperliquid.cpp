#include "support/fake_hyperliquid.h"

#include <utility>

namespace brightloom::testing {

Json hyperliquid_trade(std::int64_t tid, std::int64_t time_ms, std::string_view side, double size, double price,
                       std::string_view coin) {
  Json trade = Json::object();
  trade["coin"] = coin;
  trade["side"] = side;
  trade["px"] = loose::number_text(price);
  trade["sz"] = loose::number_text(size);
  trade["time"] = time_ms;
  trade["hash"] = "0x" + std::to_string(tid);
  trade["tid"] = tid;
  trade["users"] = Json::array({"0x0000000000000000000000000000000000000001", "0x0000000000000000000000000000000000000002"});
  return trade;
}

FakeHyperliquid::FakeHyperliquid() { serve_trades(Json::array()); }

void FakeHyperliquid::serve_trades(const Json& trades) { serve(FakeResponse::json(loose::dump_compact(trades))); }

void FakeHyperliquid::serve(FakeResponse response) { server_.on("POST", std::string(kInfoPath), std::move(response)); }

}  // namespace brightloom::testing
