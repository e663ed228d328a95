#pragma once
// Market fixtures for the hybrid classifier and router: broker snapshots built from bar_fixtures,
// with their feature snapshots from summarize_market at the snapshot's own clock.
//
//   HybridFixture range = hybrid_range_ladder();   // RANGE, martingale ladder preferred
//   classify_hybrid_regime(range.features, {.now = range.now});

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/market_features.h"

namespace brightloom::testing {

struct HybridFixture {
  BrokerMarketSnapshot market;
  MarketFeatureSnapshot features;
  double now = 0.0;  // the clock of the read, for the classification time
};

// Ranging frames: a "RANGE" classification whose route prefers a martingale ladder.
HybridFixture hybrid_range_ladder();
// The ranging market with its quote 11 s old.
HybridFixture hybrid_stale_quote();
// The ranging market without a valid quote (bid 0): hard data blockers.
HybridFixture hybrid_extreme_risk();
// Trending M1 to H1: a "TREND" classification with price one-way pressure and a breakout route.
HybridFixture hybrid_trend_breakout();
// A quiet M1 range ending in four fast bars up: a rapid directional move with reversal risk.
HybridFixture hybrid_shock();
// summarize_market of an empty market record.
MarketFeatureSnapshot hybrid_empty_features();

// A feature snapshot and a classification whose route arms a "SHORT" exclusion zone at `level` with
// an M1 ATR of `atr` (prebreak-ready lower edge, no protective stop), the quote mid at `mid`.
struct HybridRouteInput {
  MarketFeatureSnapshot summary;
  Json classification;
};
HybridRouteInput hybrid_armed_short_zone(double level = 100.0, double atr = 1.0, double mid = 100.5);

}  // namespace brightloom::testing
