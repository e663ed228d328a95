#pragma once
// The deterministic rules around a scalp AI answer and the local confirmation watch, shared by the
// MT5 trader engine and the exchange trader engine:
//   - market metrics and the movement buffer read from either venue's compact market record;
//   - the last check before a scalp market entry and the repeated-failure guard;
//   - the status line and zone text shown when the scalp AI1 answer arrives;
//   - `ScalpTriggerWatch`: built from the answer's candidate zones, advanced by one price
//     observation at a time, checked after a restore, and turned into a market plan once a zone
//     confirms;
//   - the steps both engines take with a watch: arming it, the ways a pass ends it, the journal
//     decision of a confirmed entry and the bookkeeping of an accepted layer.
//
// Functions in doubles over plain JSON (the watch is persisted in runtime.json); each changes only
// what it is handed. The watch steps that take an engine's state record run inside that engine's
// state lock; the rest may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/trading/trade_lifecycle.h"

namespace brightloom::pure_ai {

// ---- Market metrics ------------------------------------------------------------------------------

struct ScalpMarketMetrics {
  double spread = 0.0;
  double atr_m1 = 0.0;
  double tick_size = 0.0;
};
// Spread |ask - bid|, the M1 ATR (features, else the mean true range of the last 15 bars) and the
// tick size (rules' tick, else point, else the record's tick); each floored at 0.
ScalpMarketMetrics scalp_market_metrics(const Json& market);

// The movement a scalp level must clear: broker distance, 8 ticks, 2/3 of the mean M1 range,
// 0.2 x M1 ATR and 0.00001 x price, whichever is largest.
double scalp_minimum_price_distance(const Json& market, double current_price, double atr_m1, double tick_size);

struct M1Row {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
};
// The valid bars among the last max(1, limit) one-minute bars (`timeframes`.`m1`, else `m1`).
std::vector<M1Row> _m1_rows(const Json& market, int limit = 12);

// ---- Guards --------------------------------------------------------------------------------------

// Empty text when a scalp market entry at `entry_price` may go ahead, else why not.
std::string scalp_market_entry_guard(const Json& answer, const Json& market, double entry_price, std::string_view side);

// The `ScalpFailureGuard` of `side` at `price` over closed trade records (oldest first). `now`
// absent: the system clock.
Json scalp_recent_failure_guard(const Json& records, const Json& market, double price, std::string_view side,
                                const Json& raw = nullptr, std::optional<double> now = std::nullopt,
                                double window_minutes = 45.0);

// ---- Texts ---------------------------------------------------------------------------------------

// The candidate zones of `entry_candidates` (else `candidates`): each centre, with "±radius" when
// the radius is positive, joined by "、"; at most max(1, limit) elements looked at.
std::string scalp_candidate_zone_text(const Json& plan, int limit = 4);
// The one-line Chinese status shown as soon as the scalp AI1 answer arrives.
std::string scalp_analysis_status(const Json& answer);
// A price in messages: at most eight significant digits, no trailing zeros.
std::string scalp_price_text(double value);

// ---- Confirmation watch --------------------------------------------------------------------------

inline constexpr std::string_view SCALP_ENTRY_SEMANTICS = "REACTION_MARKET_AFTER_CONFIRMATION";

struct ScalpConfirmationPolicy {
  std::string_view key;
  double dwell_scale;
  int longest_dwell;
  int shortest_expiry;
  int default_expiry;
  int longest_expiry;
  int sample_window;
  int minimum_samples;
};
// The row of a profile key; any other key uses the "short" row.
const ScalpConfirmationPolicy& scalp_confirmation_policy(std::string_view profile_key);

// Builds the watch over the answer's reaction candidates; PlanValidationError when none is usable.
Json build_scalp_trigger_watch(const Json& answer, double current_price, const Json& market,
                               std::optional<double> now = std::nullopt, std::string_view profile_key = "scalp");

struct ScalpWatchUpdate {
  Json confirmed = nullptr;  // a copy of the candidate confirmed by this observation, or null
  std::string end_reason;    // empty: the watch goes on
};
// Advances `watch` (changed in place) by one price observation.
ScalpWatchUpdate update_scalp_trigger_watch(Json& watch, double price, double spread = 0.0, double atr_m1 = 0.0,
                                            double tick_size = 0.0, std::optional<double> now = std::nullopt);

// Empty text, or why a stored watch must be rebuilt before it may be used.
std::string scalp_trigger_watch_compatibility_reason(const Json& watch);

// The MARKET plan at `live_price` with the confirmed candidate's protection.
Json market_plan_from_candidate(const Json& watch, const Json& candidate, double live_price);

// ---- Watch steps both trader engines take -------------------------------------------------------

struct ArmedScalpWatch {
  Json watch;           // the new watch, no layer filled yet
  std::string message;  // the status line while it waits
  Json log;             // the "orders" log record
  double expires_at = 0.0;
};
// The watch over the answer's candidates for the profile `profile_key`, announced under
// `profile_name`; throws what build_scalp_trigger_watch throws.
ArmedScalpWatch arm_scalp_trigger_watch(const Json& answer, double current_price, const Json& market, double now,
                                        std::string_view profile_key, std::string_view profile_name);
// Puts the armed watch into an engine's state record `s` (anything with `scalp_trigger`, `mode`,
// `message` and `next_analysis_at`): the engine waits for a confirmation until the watch expires.
template <class State>
void enter_scalp_watch(State& s, const ArmedScalpWatch& armed) {
  s.scalp_trigger = armed.watch;
  s.mode = "SCALP_CONFIRMATION_WAIT";
  s.message = armed.message;
  s.next_analysis_at = armed.expires_at;
}

// Whether `current` (the state's watch now) is still the watch a pass began with: the controls may
// drop or replace it between passes.
bool same_scalp_watch(const Json& current, const Json& watch);

// How a pass ends a watch: the "orders" log record, the status line, and the seconds until the next
// analysis (0: at once). The engine goes back to ANALYZING.
struct ScalpWatchEnd {
  Json log;
  std::string message;
  double retry_in = 0.0;
};
// A stored watch that must be rebuilt first.
std::optional<ScalpWatchEnd> scalp_watch_incompatible_end(const Json& watch);
// A watch past its expiry at `now`.
std::optional<ScalpWatchEnd> scalp_watch_expired_end(const Json& watch, double now);
// A watch the latest observation ended (price ran to the target, or no zone confirmed).
std::optional<ScalpWatchEnd> scalp_watch_update_end(const Json& watch, const ScalpWatchUpdate& update);
// A confirmed candidate in the zone where recent trades (`closed`, oldest first) failed, judged by
// scalp_recent_failure_guard for the side of `raw` at `price`: retried after 30 seconds.
std::optional<ScalpWatchEnd> scalp_failed_location_end(const Json& closed, const Json& market, double price,
                                                       const Json& raw, const Json& candidate, double now);
// A confirmed entry refused on its way (prices, protection or the venue moved): no chasing.
ScalpWatchEnd scalp_entry_rejected_end(const Json& candidate, const std::string& error);

// Ends `watch` in an engine's state record `s` (anything with `scalp_trigger`, `mode`, `message`
// and `next_analysis_at`) unless the controls dropped or replaced it meanwhile; true when ended.
template <class State>
bool end_scalp_watch(State& s, const Json& watch, const ScalpWatchEnd& end, double next_analysis_at) {
  if (!same_scalp_watch(s.scalp_trigger, watch)) return false;
  s.scalp_trigger = nullptr;
  s.mode = "ANALYZING";
  s.message = end.message;
  s.next_analysis_at = next_analysis_at;
  return true;
}

// The journal decision of a confirmed MARKET entry of `plan`: the watch's profile, `analysis` as the
// AI1 answer (and as AI2 outside the scalp profile). The caller adds venue, symbol and balance.
TradeDecision scalp_entry_decision(const Json& watch, const Json& analysis, const TradePlan& plan,
                                   double decision_price, double requested_entry);

struct ScalpLayerFill {
  std::int64_t filled = 0;  // layers entered from this watch, this one included
  bool more = false;        // a waiting candidate is left and fewer than `maximum` layers are in
};
// An accepted layer: `candidate` (the confirmed copy) becomes FILLED, the watch counts the layer,
// and `raw` takes the plan's final prices and the local-confirmation role.
ScalpLayerFill record_scalp_layer_fill(Json& watch, Json& candidate, Json& raw, const TradePlan& plan, int maximum);

}  // namespace brightloom::pure_ai
