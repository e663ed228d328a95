#pragma once
// Execution volatility: whether M1 volatility is unusually high right now against the last few
// hours. The current 14-bar average true range of completed bars is ranked against its own rolling
// history; a high rank with a clear expansion over the typical level is HIGH. Only fresh, gap-free
// data is judged; anything else is UNKNOWN, which never counts as high volatility.
//
// Pure apart from the clock; never throws on market data; callable from any thread.

#include <cstdint>
#include <string>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

struct ExecutionVolatility {
  std::string state = "UNKNOWN";  // HIGH, MODERATE, LOW, or UNKNOWN when not judged
  bool high_volatility = false;   // true only for HIGH
  bool fresh = false;             // true when judged
  // Only when judged:
  double percentile = 0.0;        // share of the history at or below the current value, %, 1 decimal
  double expansion_ratio = 0.0;   // current / median of the history, 3 decimals
  double atr_m1_14 = 0.0;         // current 14-bar average true range, unrounded
  std::int64_t history_samples = 0;
  double observed_at = 0.0;       // the heartbeat used, epoch seconds

  // state, high_volatility, fresh, and when judged percentile, expansion_ratio, atr_m1_14,
  // history_samples, observed_at (an integer when the heartbeat is whole).
  Json to_json() const;
};

// Judges the market's M1 bars (`time`, `high`, `low`, `close`), `quote_age_seconds` and
// `time_normalization.heartbeat_utc` at the clock's current time. Needs at least 136 M1 bars,
// 0..10 s quote age, a heartbeat and a forming bar between 5 s ahead of the clock and 10 s
// (heartbeat) or 120 s (bar) behind it, valid closed bars and at least 134 true ranges of bars at
// most 90 s apart since the last gap; else the UNKNOWN form.
ExecutionVolatility execution_volatility(const BrokerMarketSnapshot& market, const Clock& clock = system_clock());
// The same at `now` (epoch seconds).
ExecutionVolatility execution_volatility(const BrokerMarketSnapshot& market, double now);

}  // namespace brightloom
