#pragma once
// The two-step engine's reading of one broker market snapshot: shared number helpers and the
// evidence records (M5 channel and structure, short M1 structure, oscillation shape, one-way
// pressure, M1 range reversal) that go into every decision-service question and local decision.
//
// Every function is pure, reads nothing but its arguments and never throws on bad data: missing
// or malformed values give the neutral records. Records are ordered JSON with the wire keys and
// enumerated values the decision service knows. Safe to call from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::two_step::detail {

// The value as a finite number, else `fallback` (also for values that cannot be converted).
double _finite(const Json& value, double fallback = 0.0);
double _finite(double value, double fallback = 0.0);

// An executable, fresh quote: bid > 0, ask > bid, quote age (999 when missing) and tick age (0 when
// absent, 999 when not a number) both at least 0 and together at most 10 s.
bool _quote_usable(const BrokerMarketSnapshot& market);

// Seconds to add to a UTC time to get the broker's server time: the offset inside
// `time_normalization` when that record has it, else the top-level one; 0 when not a number.
double _broker_offset(const BrokerMarketSnapshot& market);

// Linear-interpolated quantile of the finite values (fraction clamped to 0..1); 0.0 for none.
double _quantile(std::vector<double> values, double fraction);

// Up to `count` closed bars of the frame (just before the forming one) with high > low > 0.
BarSeries _closed_bars(const BrokerMarketSnapshot& market, Timeframe frame, int count);

// Median true range of the bars.
double _typical_true_range(const BarSeries& bars);

// The least profit distance worth protecting for the held position (`owned`, TwoStepActivity):
// max(2 x spread, commission distance + 2 ticks).
double _profit_cost_floor(const BrokerMarketSnapshot& market, const Json& owned);

// M5 regression channel of up to the last 20 bars.
Json _m5_channel(const BarSeries& bars, double midpoint, double spread);
// M5 market structure of the 14 closed M5 bars, with the channel keys merged in.
Json _market_structure(const BrokerMarketSnapshot& market);
// Short structure of the 12 closed M1 bars.
Json _short_structure(const BrokerMarketSnapshot& market);
// Whether the M1 oscillation sits in a narrow or half box of the M5 range (entries then wait for a
// local trigger).
Json _oscillation_shape(const BrokerMarketSnapshot& market);
// One-way pressure of the last closed M1 bars.
Json _one_way_pressure(const BrokerMarketSnapshot& market);
// True when an entry in `choice` must wait for the local trigger.
bool _needs_entry_trigger(const Json& shape, const Json& pressure, std::string_view choice);
// M1 range reversal; `closed_trade` is the bridge's last closed two-step trade or null.
Json _m1_range_reversal(const BrokerMarketSnapshot& market, const Json& closed_trade = nullptr);
// (choice, reason): a fresh profitable exit at a confirmed M1 range edge overrides the model's side.
std::pair<std::string, std::string> _resolve_range_entry_choice(std::string_view choice, const Json& reversal);

// ---- Small shared readings ------------------------------------------------------------------------

// The snapshot's `symbol_rules` object, or an empty one.
const Json& symbol_rules_of(const BrokerMarketSnapshot& market);
// max(point, tick size) of the rules.
double tick_of(const Json& rules);
// Decimals of the rules' digits: 5 by default, clamped to 0..10.
int digits_of(const Json& rules);
// The largest tick value key and the largest explicit cost key (0 when none is above 0).
double tick_value_of(const Json& rules, bool with_profit_value);
double explicit_cost_of(const Json& rules);
// |last - first| / sum of |step| of the series; 0 when nothing moved.
double efficiency(const std::vector<double>& series);
// Element at index n/2 of the sorted positive high-low ranges; 0 for none.
double upper_median_range(const BarSeries& bars);
// A bar price read as a finite number (0 otherwise).
inline double px(double value) { return _finite(value); }
// Whether a bar came from a record row (a row that was not an object has no key at all).
bool is_record(const Bar& bar);
// The record rows among the `count` bars before the forming (last) one, oldest first.
BarSeries bars_before_forming(const BarSeries& series, int count);
// The snapshot's quote time `timestamp_utc` (0 when not a number).
double quote_time_utc(const BrokerMarketSnapshot& market);

}  // namespace brightloom::two_step::detail
