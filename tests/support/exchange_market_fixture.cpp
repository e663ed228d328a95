/*
 * Builds repeatable market snapshots from generated bars. exchange_market makes one series per
 * frame and passes each through exchange_bars, which adds the fields of the chosen venue. Bid, ask
 * and age come from the last M1 bar, so the frames are built before the quotes.
 */
#include "support/exchange_market_fixture.h"

#include <algorithm>
#include <cmath>

#include "support/bar_fixtures.h"

namespace brightloom::testing {

ExchangeBarSeries exchange_bars(const BarSeries& bars, ExchangeVenue venue) {
  ExchangeBarSeries out;
  out.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    ExchangeBar row;
    row.time = bar.time;
    row.open = bar.open;
    row.high = bar.high;
    row.low = bar.low;
    row.close = bar.close;
    row.volume = bar.volume;
    if (venue == ExchangeVenue::kBinance) {
      // A spread of shares between -45 % and +45 % of the volume, now and then a larger one.
      const double share = (static_cast<double>((i * 37) % 19) - 9.0) / 20.0;
      // Since 37 % 19 is 18, the share starts at -45 %, jumps to +45 % on bar 1, falls to +40 % on
      // bar 2 and repeats after 19 bars.
      row.delta = bar.volume * share;
      row.delta_ratio = bar.volume == 0.0 ? 0.0 : *row.delta / bar.volume;
    } else {
      row.volume_quote = bar.volume * bar.close;
      row.confirmed = i + 1 < bars.size();
    }
    out.push_back(row);
  }
  return out;
}

ExchangeMarketSnapshot exchange_market(const ExchangeMarketRecipe& recipe) {
  static constexpr std::int64_t kSteps[] = {60, 300, 900, 3600, 14400, 86400};
  ExchangeMarketSnapshot market;
  market.source = recipe.venue == ExchangeVenue::kBinance ? "Binance Futures" : "OKX Swap";
  market.symbol = recipe.symbol;
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    if (recipe.counts[i] <= 0) continue;
    BarRecipe fixture;
    fixture.step = kSteps[i];
    fixture.count = recipe.counts[i];
    fixture.start = series_start(recipe.now, kSteps[i], recipe.counts[i]);
    fixture.price = recipe.price;
    // Wicks grow with the square root of the step: at price 150 they are 0.12 on M1 and about 0.93
    // on H1.
    fixture.wick = recipe.price * 0.0008 * std::sqrt(static_cast<double>(kSteps[i]) / 60.0);
    fixture.seed = recipe.seed + i;
    const double half_width = fixture.wick * 4.0;
    market.timeframes[std::string(kExchangeFrames[i])] = exchange_bars(ranging_bars(fixture, half_width), recipe.venue);
  }
  const ExchangeBarSeries& m1 = market.frame("m1");
  const double mid = m1.empty() ? recipe.price : m1.back().close;
  market.bid = mid - recipe.spread / 2.0;
  market.ask = mid + recipe.spread / 2.0;
  // Age runs from the last M1 bar's time plus 60 seconds, so a bar still forming gives 0 instead
  // of a negative age.
  market.latest_bar_age_seconds =
      m1.empty() ? 999.0 : std::max(0.0, recipe.now - static_cast<double>(m1.back().time) - 60.0);
  return market;
}

}  // namespace brightloom::testing
