#pragma once
// An exchange martingale controller on the exchange fixture's temporary data folder, sealed test
// account and fake venues (Binance USD-M "BTCUSDT" or OKX "BTC-USDT-SWAP", one-way unless a test
// switches them), with the routed AI fake as every role's provider and a logger whose lines tests
// can read. The venues' server clocks follow the fixture's clock. The martingale mode on the
// exchange venue is active, dry run is off and time constraints are off unless a test changes them.
// Nothing is connected until a test asks.

#include <memory>
#include <string>

#include "brightloom/ai/provider_backoff.h"
#include "brightloom/ai/provider_formats.h"
#include "brightloom/exchange/exchange_martingale_controller.h"
#include "support/controller_fixture.h"
#include "support/exchange_engine_fixture.h"
#include "support/fake_ai_provider.h"

namespace brightloom::testing {

struct ExchangeMartingaleFixture : ExchangeEngineFixture {
  // `exchange`: "binance" or "okx".
  explicit ExchangeMartingaleFixture(std::string exchange = "binance");
  ~ExchangeMartingaleFixture();

  // Builds the controller on `config` (an earlier one is dropped first, its workers joined).
  ExchangeMartingaleController& make_controller();
  ExchangeMartingaleController& controller() { return *controller_; }
  void drop_controller() { controller_.reset(); }

  // Moves the clock and the venues' server clocks to a Beijing wall time.
  void set_beijing(int year, int month, int day, int hour, int minute = 0);
  // Every request either venue received.
  std::size_t venue_requests() const;
  // Five seconds on, one refresh whose bridge state is read fresh first, past the clients' short
  // read caches, so it sees the venue as it is now.
  martingale::RuntimeState refresh_now();
  // The runtime file of the bound scope; null when unbound or missing.
  Json scope_runtime_record() const;

  FakeAiProvider ai_provider{FakeAiFormat::kOpenAiChat};
  FailureBackoff backoff;
  FormatCache formats;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  LoggerPtr logger;

 private:
  ExchangeMartingaleControllerOptions controller_options();

  std::unique_ptr<ExchangeMartingaleController> controller_;
};

}  // namespace brightloom::testing
