#pragma once
// Adaptive exit signals: the deterministic profit protection of one open, filled trade, read from
// the trade's own price samples and a per-profile `ExitPolicy`. A signal only proposes a market
// close or a stop moved into profit; the owner sends the command, and the broker-side stop-loss and
// take-profit stay in force whatever is decided here.
//
// Units are the trade's own: progress is the share (percent) of the fill-to-target distance already
// covered, R the favourable move over the initial risk distance, noise an adaptive measure of
// ordinary jitter taken from recent bar ranges. Everything here is pure and safe from any thread;
// `TradeLifecycleJournal::adaptive_exit_signal` records the sample and then calls
// `evaluate_adaptive_exit` on its open record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// One stagnation row: a progress threshold (percent), a window (seconds) and a radius multiple.
struct StagnationLevel {
  double progress;
  double window_seconds;
  double radius_multiple;
};
// One retracement row: a peak-progress threshold (percent), a noise multiple and a peak fraction.
struct RetraceLevel {
  double progress;
  double noise_multiple;
  double peak_fraction;
};

// Exit parameters of one timeframe profile.
struct ExitPolicy {
  double minimum_progress;
  double failed_push_progress;
  double minimum_retrace_age;
  double minimum_failed_push_age;
  double sample_window_seconds;
  double stagnation_without_adverse_progress;
  double profit_lock_progress;
  double close_if_lock_illegal_progress;
  double risk_activation_r;
  double profit_lock_r;
  double close_if_lock_illegal_r;
  double profit_lock_r_fraction;
  double risk_retrace_noise_multiple;
  double risk_retrace_fraction;
  double peak_decay_seconds;
  double peak_decay_giveback_fraction;
  std::vector<StagnationLevel> stagnation_levels;  // highest threshold first
  std::vector<RetraceLevel> retrace_levels;        // highest threshold first
};

// The row of `profile` ("scalp", "short", "swing", "position"; any other name, case ignored, gets
// the "short" row).
const ExitPolicy& exit_policy(std::string_view profile);

// Inputs of one protection check. Prices are in price units, money in account currency.
struct AdaptiveExitInputs {
  std::string profile{};          // used when the record names none
  double current_price = 0.0;   // where the position would close: bid for a long, ask for a short
  double take_profit = 0.0;
  double atr = 0.0;             // average true range of the profile's bar frame
  double spread = 0.0;
  double tick_size = 0.0;
  std::vector<double> recent_ranges{};          // recent bar ranges; non-finite or non-positive skipped
  std::optional<double> current_stop{};         // live stop-loss; absent or 0: none
  double minimum_stop_distance = 0.0;         // broker's minimum stop distance
  std::optional<double> net_profit{};           // floating profit of the position
  double estimated_exit_cost = 0.0;           // account currency
  double estimated_cost_price_distance = 0.0; // price units
  std::optional<double> now{};                  // epoch seconds; absent: the journal's clock
};

// `AdaptiveExitSignal`: {action "MARKET_CLOSE" | "MOVE_STOP", reason, profile, progress_pct,
// peak_progress_pct, adaptive_noise, ...the reason's own keys}. Absent means: do nothing.
using AdaptiveExitSignal = Json;

// Decides on `record` (an open lifecycle record whose latest sample is already recorded) at `now`
// (epoch seconds). Absent without a fill, without a quote (a current price that is not finite and
// above 0), with a zero target distance, a side other than LONG or SHORT, a position not in
// profit, a profit that does not beat the exit cost, or when no rule fires.
std::optional<AdaptiveExitSignal> evaluate_adaptive_exit(const Json& record, const AdaptiveExitInputs& inputs,
                                                         double now);

}  // namespace brightloom
