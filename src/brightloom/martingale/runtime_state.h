#pragma once
// RuntimeState: the martingale controller's run state (mode, operator message, analysis schedule,
// safe-exit and AI4 closing state, the live ladder plan, the cadence history), and its file
// `runtime_state.json`.
//
// The file is one JSON line with ", " and ": ", non-ASCII as \u escapes, null for absent values,
// ISO times with their offset and the bare token Infinity for an open loss line. Loading applies
// the keys one by one in a fixed order and stops at the first value that fails its conversion;
// what was applied before stays.
//
// A RuntimeState is a plain value. The controller keeps the live one under its lock and hands out
// copies only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/martingale/decision.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom::martingale {

// Mode codes of RuntimeState::mode.
inline constexpr std::string_view MODE_IDLE = "IDLE";
inline constexpr std::string_view MODE_ANALYZING = "ANALYZING";
inline constexpr std::string_view MODE_ANALYSIS_ONLY = "ANALYSIS_ONLY";
inline constexpr std::string_view MODE_TRADING = "TRADING";
inline constexpr std::string_view MODE_PAUSED = "PAUSED";
inline constexpr std::string_view MODE_OBSERVING = "OBSERVING";
inline constexpr std::string_view MODE_WAITING_EXIT = "WAITING_EXIT";
inline constexpr std::string_view MODE_CLOSING = "CLOSING";
inline constexpr std::string_view MODE_BRIDGE_WAIT = "BRIDGE_WAIT";
inline constexpr std::string_view MODE_DATA_STALE = "DATA_STALE";
inline constexpr std::string_view MODE_SAFETY_LOCK = "SAFETY_LOCK";
inline constexpr std::string_view MODE_WEEKEND_LOCK = "WEEKEND_LOCK";
inline constexpr std::string_view MODE_OUT_OF_SESSION = "OUT_OF_SESSION";
inline constexpr std::string_view MODE_PLAN_VALIDATING = "PLAN_VALIDATING";
inline constexpr std::string_view MODE_HYBRID_SYNC_WAIT = "HYBRID_SYNC_WAIT";
inline constexpr std::string_view MODE_AI_PENDING_ACTIVE = "AI_PENDING_ACTIVE";

// Closing levels of RuntimeState::closing_level.
inline constexpr std::string_view LEVEL_FIXED_LIMIT = "FIXED_LIMIT";
inline constexpr std::string_view LEVEL_AI4_PENDING = "AI4_PENDING";
inline constexpr std::string_view LEVEL_HARD_RISK_IMMEDIATE = "HARD_RISK_IMMEDIATE";
inline constexpr std::string_view LEVEL_RECOVER_COMMITTED_EXIT = "RECOVER_COMMITTED_EXIT";
inline constexpr std::string_view LEVEL_FIXED_LIMIT_AI4_RETRY = "FIXED_LIMIT_AI4_RETRY";
inline constexpr std::string_view LEVEL_TARGET_RECOVERY = "TARGET_RECOVERY";
inline constexpr std::string_view LEVEL_EXPANDED_1 = "EXPANDED_LEVEL_1";
inline constexpr std::string_view LEVEL_EXPANDED_2 = "EXPANDED_LEVEL_2";
inline constexpr std::string_view LEVEL_IMMEDIATE = "IMMEDIATE";

inline constexpr std::string_view DEFAULT_STATE_MESSAGE = "等待操作";
inline constexpr std::string_view RUNTIME_STATE_FILE = "runtime_state.json";
inline constexpr std::size_t FREQUENCY_OUTCOME_LIMIT = 100;
inline constexpr std::size_t FREQUENCY_CYCLE_LIMIT = 120;
inline constexpr std::size_t EXECUTION_FEEDBACK_LIMIT = 8;
inline constexpr std::int64_t CONSECUTIVE_STOP_LOSS_LIMIT = 20;

struct RuntimeState {
  bool smart_enabled = false;
  std::string mode = std::string(MODE_IDLE);
  bool mt5_open = false;
  AccountState account;
  std::optional<Decision> latest_decision;
  std::optional<LocalTimestamp> trading_until;
  double next_analysis_at = 0.0;  // epoch seconds; 0: at once
  bool analysis_busy = false;
  double analysis_completed_at = 0.0;
  std::int64_t analysis_epoch = 0;
  std::string close_command_id;
  std::string message = std::string(DEFAULT_STATE_MESSAGE);
  double large_trend_probability = 0.0;
  std::int64_t large_trend_rising_count = 0;
  std::optional<LocalTimestamp> observation_until;
  bool high_drawdown_exit_active = false;
  bool exit_committed = false;
  bool adaptive_closing = false;
  double closing_loss_limit = -10.0;  // may be +infinity
  bool closing_ai_busy = false;
  double next_closing_analysis_at = 0.0;
  std::optional<double> closing_recovery_probability;
  bool closing_immediate_exit = false;
  std::string closing_level;
  std::optional<double> closing_target_floating_profit;
  std::optional<double> closing_target_price;
  std::string exit_reason;
  Json recent_exit_event = nullptr;  // RecentExitEvent object, or null
  Json martingale_plan = nullptr;    // MartingalePlan record, or null
  std::int64_t consecutive_stop_losses = 0;
  std::vector<int> martingale_frequency_outcomes;       // 0/1
  Json martingale_frequency_cycles = Json::array();     // MartingaleFrequencyCycle rows
  Json execution_feedback = Json::array();              // MartingaleExecutionFeedback rows
  // The account a "SAFETY_LOCK" was set on (not saved: a restored lock belongs to its scope's account).
  std::string safety_lock_login;
  std::string safety_lock_server;

  bool exit_active() const { return mode == MODE_CLOSING || mode == MODE_WAITING_EXIT; }
  bool operator==(const RuntimeState&) const = default;
};

// The saved fields in file order, lists cut to their newest entries.
Json runtime_state_record(const RuntimeState& state, const std::string& last_filter_ai3_key);
// The record as the file's one line.
std::string runtime_state_text(const RuntimeState& state, const std::string& last_filter_ai3_key);
std::string runtime_state_text(const Json& record);

// A stored frequency-cycle row and execution-feedback row rebuilt with defaults and bounds.
Json restore_frequency_cycle(const Json& row);
Json restore_execution_feedback(const Json& row);

struct RuntimeStateLoad {
  bool complete = true;
  std::string failed_key;  // the key whose value failed, or "<top level>"
};
// Applies `record` to `state` in the fixed key order; stops at the first value that fails its
// conversion (or at once when `record` is not an object). Unknown keys are ignored. Does not apply
// the restart rule of a saved CLOSING (see restore_committed_close).
RuntimeStateLoad apply_runtime_state_record(RuntimeState& state, std::string& last_filter_ai3_key, const Json& record,
                                            const Config& config);
// A close-all that was in flight when the program stopped is resumed as an immediate exit.
void restore_committed_close(RuntimeState& state);

// The mark of a plan whose submission was still sending levels when it was saved: its sides hold
// every level that may stand at the broker.
inline constexpr std::string_view PLAN_SUBMISSION_MARK = "submission_in_progress";
// A marked plan restored from the file is a partly placed ladder of a run that ended while it was
// being placed: it loses the mark, is noted as "partially_placed" and is managed like any live
// ladder (a submission's mode becomes AI_PENDING_ACTIVE). True when the state held one.
bool restore_interrupted_submission(RuntimeState& state);
// Where a one-side refill keeps, by side, the levels it is sending: saved before each level goes
// out, dropped when the refill ends (its levels then stand in `sides` or were withdrawn).
inline constexpr std::string_view PLAN_REFILL_MARK = "refill_in_progress";
// A refill of a run that ended while it was sending: each of its sides that the plan does not hold
// otherwise becomes a side of the plan with the levels on file (noted "partially_placed"), managed
// like any live side; no refill of that run is running any more. True when the state held one.
bool restore_interrupted_refills(RuntimeState& state);

// ISO-8601 text with an offset to a timestamp keeping that offset (no offset: Beijing time).
std::optional<LocalTimestamp> parse_zoned_timestamp(std::string_view text);

// ---- Each controller's own file before it binds a scope ------------------------------------------
//
// Relative to the data folder. The MT5 controller keeps RUNTIME_STATE_FILE at the root, which every
// controller once shared; the other two keep their own.
inline constexpr std::string_view HYBRID_UNBOUND_STATE_FILE = "data/hybrid_martingale_runtime_state.json";
inline constexpr std::string_view EXCHANGE_UNBOUND_STATE_FILE = "data/exchange_martingale_runtime_state.json";

// Who wrote a record of the once-shared root file, from what the record itself shows: hybrid
// marks of its plan (lineage, an equity-percentage budget, the hybrid collective target) or mode;
// the symbol of its plan and of its AI3 filter key against the MT5 trading symbol and the exchange
// symbol. kUnknown when nothing tells the writers apart.
enum class SharedStateOwner { kMartingale, kHybrid, kExchange, kUnknown };
SharedStateOwner shared_runtime_state_owner(const Json& record, std::string_view mt5_symbol,
                                            std::string_view exchange_symbol);

// `record` with the smart flag off and no exit request, live plan or trading window left in it
// (key order and every other key kept): what may stay of a record whose owner is unknown.
Json without_run_requests(const Json& record);

// Sorts the once-shared root file once per data folder (a marker under data/scope_migrations
// records it): a record of the hybrid executor or of the exchange controller moves to that
// controller's own file (unless it already has one) and is set aside beside the root file; one
// whose owner cannot be told is first kept aside under a second name (UNKNOWN_OWNER_ORIGINAL_SUFFIX,
// "-N" added when taken), then the root
// file rewritten with only what acts on nothing (without_run_requests). True when this
// call set aside or neutralised a smart flag or exit request the MT5 controller would otherwise
// have taken. Never throws; a failure leaves the marker unwritten, so the next start tries again.
// `settings` is the shared record (its trading_symbol is the MT5 one). Serialised within the process.
bool sort_shared_runtime_state(const std::filesystem::path& root, const Config& settings, spdlog::logger& logger);
// Beside the root file, the name of the untouched original of a record whose owner is unknown.
inline constexpr std::string_view UNKNOWN_OWNER_ORIGINAL_SUFFIX = ".original_unknown_owner";
// The marker of that sort: data/scope_migrations/shared_runtime_state.json.
std::filesystem::path shared_runtime_state_marker(const std::filesystem::path& root);

}  // namespace brightloom::martingale
