#include "support/hybrid_fixtures.h"

#include "support/bar_fixtures.h"
#include "support/fake_clock.h"

namespace brightloom::testing {
namespace {

HybridFixture from_fixture(const MarketRecipe& fixture) {
  HybridFixture out;
  out.market = market_snapshot(fixture);
  out.now = fixture.now;
  out.features = summarize_market(out.market, FakeClock(fixture.now));
  return out;
}

HybridFixture refeatured(HybridFixture fixture) {
  fixture.features = summarize_market(fixture.market, FakeClock(fixture.now));
  return fixture;
}

BarSeries frame(std::int64_t step, double now, double price, double drift) {
  BarRecipe fixture;
  fixture.step = step;
  fixture.count = 200;
  fixture.start = series_start(now, step, fixture.count);
  fixture.price = price;
  return trending_bars(fixture, drift);
}

}  // namespace

HybridFixture hybrid_range_ladder() { return from_fixture(MarketRecipe{}); }

HybridFixture hybrid_stale_quote() {
  HybridFixture fixture = hybrid_range_ladder();
  fixture.market.fields()["quote_age_seconds"] = 11.0;
  return refeatured(std::move(fixture));
}

HybridFixture hybrid_extreme_risk() {
  HybridFixture fixture = hybrid_range_ladder();
  fixture.market.fields()["bid"] = 0.0;
  return refeatured(std::move(fixture));
}

HybridFixture hybrid_trend_breakout() {
  MarketRecipe fixture;
  fixture.frames[Timeframe::kM1] = frame(60, fixture.now, 2000.0, 0.5);
  fixture.frames[Timeframe::kM5] = frame(300, fixture.now, 1950.0, 1.5);
  fixture.frames[Timeframe::kM15] = frame(900, fixture.now, 1900.0, 3.0);
  fixture.frames[Timeframe::kH1] = frame(3600, fixture.now, 1800.0, 5.0);
  return from_fixture(fixture);
}

HybridFixture hybrid_shock() {
  MarketRecipe fixture;
  BarRecipe quiet;
  quiet.count = 196;
  quiet.start = series_start(fixture.now, 60, 200);
  BarSeries m1 = ranging_bars(quiet, 0.4);
  BarRecipe burst;
  burst.count = 4;
  burst.start = quiet.start + 196 * 60;
  burst.price = m1.back().close;
  burst.wick = 0.05;
  for (const Bar& bar : trending_bars(burst, 5.0)) m1.push_back(bar);
  fixture.frames[Timeframe::kM1] = std::move(m1);
  return from_fixture(fixture);
}

MarketFeatureSnapshot hybrid_empty_features() { return summarize_market(Json::object(), FakeClock(kFixtureStart)); }

HybridRouteInput hybrid_armed_short_zone(double level, double atr, double mid) {
  HybridRouteInput out;
  // A zero spread keeps the quote midpoint exactly at `mid`.
  out.summary =
      Json{{"bid", mid}, {"ask", mid}, {"timeframes", {{"m1", {{"atr14", atr}, {"current_price_source_only", mid}}}}}};
  out.classification = Json{{"regime", "RANGE"},
                            {"range_edge_breakout",
                             {{"eligible", false},
                              {"at_edge", true},
                              {"direction", "SHORT"},
                              {"delta_confirmed", false},
                              {"level", level},
                              {"price_structure_confirmed", false},
                              {"prebreak_ready", true}}}};
  return out;
}

}  // namespace brightloom::testing
