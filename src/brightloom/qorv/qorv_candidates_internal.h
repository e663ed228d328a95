#pragma once
// The market readings and builders behind build_candidates_for_role, shared by the candidate
// sources and the tests; other subsystems use qorv_candidates.h.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/qorv/qorv_candidates.h"

namespace brightloom {

// ---- Shared market readings (also used by the ladder and management builders) ----

// A copy of the first object among the content's broker_market, market, mt5_market,
// market_features (else of the content), with an available `broker_execution_quote`'s bid, ask,
// symbol, source, timestamp and symbol_rules laid over it (each only when neither null nor "").
// A content that is not an object gives an empty object.
Json _market(const Json& content);

// The frame of `timeframe` ("m1" .. "h4"): the market's timeframe_features entry with its
// timeframes entry laid over (an array becomes `recent_bars`), else {recent_bars: market[tf]},
// else an empty object.
Json _frame(const Json& market, std::string_view timeframe);

// The frame's recent_bars (else bars): its last 24 objects, as a JSON array.
Json _bars(const Json& frame);

// The rules' tick_size, else point, as a number (0.01 when neither is), at least 1e-8.
double _rules_tick(const Json& rules);

// The largest of 2 ticks, twice the spread (not below 0) and stops_level_points x tick.
double _distance_floor(double bid, double ask, const Json& rules, double tick);

struct QorvMarketInputs {
  double bid = 0.0;
  double ask = 0.0;
  double mid = 0.0;
  double atr = 0.0;
  Json rules = Json::object();
  Json m1 = Json::object();  // M1 frame
  Json m5 = Json::object();  // M5 frame
  Json market = Json::object();  // _market(content)
  double tick = 0.01;        // _rules_tick(rules)
  double floor = 0.02;       // _distance_floor(bid, ask, rules, tick)
};

// Bid/ask (a side not above 0 takes the last M1, else M5, close; swapped when ask < bid), mid,
// ATR (larger M1/M5 atr14, else the mean reference-bar range, else 20 ticks; then at least twice
// the largest of tick, spread and stop level), rules and the M1/M5 frames.
QorvMarketInputs _market_inputs(const Json& content);

struct QorvLevels {
  double support = 0.0;
  double resistance = 0.0;
};

// Support and resistance around `price` from the M5, else M1, frame's nearest_support /
// nearest_resistance, else the lowest low / highest high of the M1 and M5 bars (else `price`);
// a support at or above the price or a resistance at or below it is pulled to the bar extreme.
QorvLevels _levels(const Json& market, const Json& m1_frame, const Json& m5_frame, double price);

struct QorvStructure {
  double stop = 0.0;
  double target = 0.0;
};

// The structural stop and target of an entry on the thesis bars of `profile` (scalp M1, short M5,
// swing M15, position H1, other M5) with the context bars one timeframe up. Entry types MARKET,
// LIMIT, STOP_MARKET (STOP accepted). nullopt when there are too few bars, the stop would be too
// far, or the net reward/risk ((reward - floor) / (risk + floor)) is below `minimum_reward_risk`.
std::optional<QorvStructure> _trader_structure(const Json& market, std::string_view profile, std::string_view side,
                                               std::string_view entry_type, double entry, double tick,
                                               double floor, double minimum_reward_risk);

// `value` on the tick grid: the nearest multiple of `tick` (an exact decimal half goes to the even
// multiple), then rounded to 10 decimals; with a tick not above 0 only the 10-decimal rounding.
double _tick(double value, double tick);

// "{kind}:{side}:{index}" in lower case, e.g. "trader_breakout:long:0", "martingale:both:3".
std::string _candidate_id(std::string_view kind, std::string_view side, int index = 0);

// ---- Martingale ladders ----

// The ladder rows (one-side, then two-way, each followed by its "_PROFIT_STOP" continuation form
// where one exists) from the content's ladder settings and strategy route. The per-side level
// count never exceeds the configured maximum (1..20) nor the route's cap for that side; a route cap
// not above 0 removes the side, and in the hybrid scope a cap below 2 does too.
QorvCatalogue _martingale_candidates(const Json& content, double bid, double ask, double mid, double atr, double tick,
                                     double floor, bool hybrid);

// The continuation forms of `ladders` (copies with "_PROFIT_STOP" appended to the id and up to 3
// continuation STOP_MARKET orders per side), for the ladders that get at least one order.
QorvCatalogue _martingale_continuation_variants(const QorvCatalogue& ladders, const Json& content, double bid,
                                                double ask, double atr, double tick, double floor);

// ---- Management (ai4) ----

// The management catalogue: nothing for martingale_closing; KEEP_PENDING, CANCEL_PENDING for the
// pending kinds; for positions the hold action, MOVE_STOP / MOVE_TAKE_PROFIT when a safe tighter
// stop / nearer target exists, then the kind's exit actions. Never widens protection.
QorvCatalogue _ai4_candidates(const Json& content, std::string_view scope = "");

// A tighter stop part-way (45 %) toward `mark`, never closer than `floor`, on the tick grid;
// nullopt unless it lies strictly between the current stop and the mark. `side` is LONG/SHORT.
std::optional<double> _safe_tighter_stop(std::string_view side, double mark, double stop, double floor, double tick);

// A nearer target half-way toward `mark`, at least `floor` from it, on the tick grid; nullopt
// unless it lies strictly between the mark and the current target.
std::optional<double> _safe_nearer_take(std::string_view side, double mark, double target, double floor, double tick);

// "LONG" for BUY/LONG, "SHORT" for SELL/SHORT (trimmed, any case), else "".
std::string _side(const Json& value);

// ---- Readings shared by the catalogue's sources (qorv_candidates*.cpp) ----

namespace detail {

bool is_object(const Json& value);
bool is_nonempty_object(const Json& value);
// Null and "" count as empty; everything else (0 and false included) is a value.
bool is_empty_value(const Json& value);
// The first member that is set: null, false, 0, "" and empty containers count as absent (a 0 price
// or setting is no reading), so the next member or the caller's default stands in.
const Json& first_non_empty(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<double> finite_number(const Json& value);
// LONG or SHORT written as such (any case), else "".
std::string long_short(const Json& value);
double side_sign(std::string_view side);

struct BarView {
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};
// The last `last` bars of a list: close (else last, else price), high and low (else the close).
std::vector<BarView> bar_views(const Json& bars, std::size_t last);
// The bar list of a timeframe entry: an array as it is, an object's recent_bars, else its bars.
Json entry_bars(const Json& entry);
// The last `count` objects of a list.
Json last_objects(const Json& list, std::size_t count);

// A finite number truncated and held within low..high, else `fallback`.
std::int64_t whole_clamped(const Json& value, std::int64_t fallback, std::int64_t low, std::int64_t high);
// The content's strategy_route, else the classifier's, else {}.
Json strategy_route(const Json& content);
// The non-empty upper-case texts of a list.
std::vector<std::string> upper_list(const Json& list);
bool contains(const std::vector<std::string>& list, std::string_view value);
// The constraints' selected_profile in lower case, "short" when blank.
std::string selected_profile(const Json& content);
// The constraints' minimum_reward_risk (1.2 when unreadable) within 1..10.
double minimum_reward_risk(const Json& content);

// The trader entry rows (qorv_candidates_entries.cpp) for the dispatch.
QorvCatalogue trader_candidates(const Json& content, const QorvMarketInputs& inputs, const QorvLevels& levels,
                                const std::string& scope);

}  // namespace detail

}  // namespace brightloom
