#pragma once
// Deterministic venue market snapshots for tests and benchmarks of the exchange trader's market
// evidence: the six frames a venue client reads (m1 240, m5 180, m15 160, h1 120, h4 90, d1 45
// bars), built from the ranging bars of bar_fixtures.h, with taker Delta as Binance gives it or
// without Delta and with the confirmed flag as OKX gives it.
//
//   ExchangeMarketRecipe recipe;           // a Binance SOLUSDT snapshot around 150
//   recipe.venue = ExchangeVenue::kOkx;  // no Delta on any bar
//   ExchangeMarketSnapshot market = exchange_market(recipe);

#include <array>
#include <cstdint>
#include <string>

#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/exchange/exchange_api.h"

namespace brightloom::testing {

enum class ExchangeVenue { kBinance, kOkx };

struct ExchangeMarketRecipe {
  ExchangeVenue venue = ExchangeVenue::kBinance;
  std::string symbol = "SOLUSDT";
  double now = 1700000040.0 + 240 * 60 + 5;  // clock of the read; each frame ends in its forming bar
  double price = 150.0;
  double spread = 0.02;
  std::array<int, 6> counts{240, 180, 160, 120, 90, 45};  // m1 .. d1
  std::uint64_t seed = 7;
};

// The bars of `bars` as a venue client gives them: Binance bars with a Delta that varies in sign
// and size from bar to bar (taker buy minus sell volume, |Delta| below the volume) and its ratio;
// OKX bars without Delta, the last one unconfirmed.
ExchangeBarSeries exchange_bars(const BarSeries& bars, ExchangeVenue venue);

// A complete snapshot: source "Binance Futures" or "OKX Swap", the frames of `counts`, bid and ask
// around the last M1 close, latest_bar_age_seconds from the forming M1 bar.
ExchangeMarketSnapshot exchange_market(const ExchangeMarketRecipe& recipe);

}  // namespace brightloom::testing
