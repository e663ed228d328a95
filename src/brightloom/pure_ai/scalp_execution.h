#pragma once
// The deterministic rules around a scalp AI answer and the local confirmation watch, shared by the
// MT5 trader engine and the exchange trader engine:
//   - market metrics and the movement buffer read from either venue's compact market record;
//   - the last check before a scalp market entry and the repeated-failure guard;
//   - the status line and zone text shown when the scalp AI1 answer arrives;
//   - `ScalpTriggerWatch`: built from the answer's candidate zones, advanced by one price
//     observation at a time, checked after a restore, and turned into a market plan once a zone
//     confirms.
//
// Stateless functions in doubles; the watch is plain JSON (it is persisted in runtime.json) and is
// changed only by the update it is handed to. Any thread may call them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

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

}  // namespace brightloom::pure_ai
