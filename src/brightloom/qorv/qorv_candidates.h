#pragma once
// The decision service's local candidate catalogue. Before an `ai2` or `ai4` question the program
// builds a small set of complete, broker-legal candidates from the role's AI input (trader entry
// plans, martingale ladders, or position-management actions); the service only picks one by its
// `candidate_id`, and every price in a result comes from here or from the caller's content.
//
// Every function is pure: it reads only the quotes, bars, symbol rules and settings inside the
// content it is given, keeps nothing between calls, never changes its inputs and never throws on
// content (missing or malformed members read as absent). Any thread may call any of them at any
// time. The same content always gives the same catalogue (identifiers, prices and order).
//
// The content is the role's AI input as JSON: the trader engine's AI2 input, the hybrid role
// payload or the martingale AI input. Members read: `broker_market` / `market` / `mt5_market` /
// `market_features` (the market, the first that is an object; else the content itself),
// `broker_execution_quote`, `constraints` (`selected_profile`, `minimum_reward_risk`), `ai1`,
// `strategy_route` (else `deterministic_classifier`.`strategy_route`), `deterministic_classifier`
// .`range_edge_breakout`, `active_hybrid_activity`, `martingale_ai_settings`,
// `probability_trajectory`.`martingale_ai_settings`, `hybrid_controls`; for `ai4` also
// `setting_scope`, `pending_lifecycle`, `original_ai2_plan`, `position_context`, `position`,
// `account_exposure`, `configured_recovery_target`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// One catalogue row: a plain string-keyed JSON object whose keys come in a fixed order. Trader
// rows carry candidate_id, action, execution, strategy_kind, direction, side, entry_type,
// entry_price, trigger_price, stop_price, take_profit_price, expires_minutes, confidence,
// estimated_fill_probability, estimated_target_before_stop_probability, pending_expected_path,
// pending_invalidation, pre_entry_confirmation_state, candidate_zone_market_authorized, reason
// and their kind's marks; ladder rows carry pending_orders / entries (levels with side,
// entry_type "LIMIT", entry_price, price, volume, level, reason), planned_levels_per_side, the
// expiry fields, cancel_if_below / cancel_if_above, plan, and, in their "_PROFIT_STOP" form,
// continuation_orders; management rows carry candidate_id = action, urgency, reason and the new
// stop or target of MOVE_STOP / MOVE_TAKE_PROFIT.
using QorvCandidate = Json;
using QorvCatalogue = std::vector<QorvCandidate>;

inline constexpr std::size_t kQorvMaxCandidates = 24;

// The catalogue for `role` (compared in lower case) and `scope` (lower case; "" by default):
//  - "ai4": the management catalogue (_ai4_candidates);
//  - "ai2", scope "martingale": the martingale ladders (_martingale_candidates, not hybrid);
//  - "ai2", any other scope: the trader entry kinds, in the scope "hybrid" preceded by the hybrid
//    ladders when MARTINGALE is among the route's allowed strategies (only as many ladders as
//    leave room for every trader row within 24);
//  - "ai1" and every other role: empty.
// A mid price not above 0 gives an empty ai2 catalogue. At most 24 rows.
QorvCatalogue build_candidates_for_role(std::string_view role, const Json& content, std::string_view scope = "");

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
// True when the last two completed M1 bars of `market` (timeframes.m1, else m1, else
// timeframe_features.m1 / its recent_bars / bars; the last bar is forming and dropped) confirm
// `side`: LONG when the latest close is above both the previous close and the latest open, SHORT
// when below both. False for any other side, a non-object market or missing/non-positive prices.
bool price_supports_continuation(const Json& market, std::string_view side);

// ---- Management (ai4) and selection ----

// "martingale_pending", "trader_pending", "martingale_position", "martingale_closing",
// "hybrid_position" or "trader_position", first match wins (scope compared in lower case).
std::string ai4_context_kind(const Json& content, std::string_view scope = "");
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

// The first row whose candidate_id equals `identifier` (any JSON value, turned to text), both
// trimmed and case-folded; nullopt for an empty identifier or no match. Returns a copy.
std::optional<QorvCandidate> candidate_by_id(const QorvCatalogue& candidates, const Json& identifier);
// One already protected row by fixed preferences, when the service gave no usable choice; never
// builds a plan. `allowed` is an array of strategy names (anything else counts as none; a set
// containing WAIT filters nothing); `direction` LONG/SHORT keeps rows of that direction or BOTH.
// Preference: `preferred` first, then DIRECT_MARKET, TRADER_BREAKOUT, TRADER_PULLBACK,
// CANDIDATE_ZONE_PULLBACK, CANDIDATE_ZONE_MARKET (and outside "trader" HEDGE_STOP,
// ANTI_MARTINGALE, MARTINGALE); ties by order-type presence, higher confidence, then id.
// Returns a copy, or nullopt when no legal row remains.
std::optional<QorvCandidate> select_primary_candidate(const QorvCatalogue& candidates, std::string_view scope = "",
                                                      const Json& allowed = Json(), std::string_view preferred = "",
                                                      std::string_view direction = "");

}  // namespace brightloom
