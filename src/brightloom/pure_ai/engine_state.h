#pragma once
// The trader engine's run state `PureAIState`, the persisted run-state file `TraderRuntimeRecord`
// (runtime.json) and the fixed timeframe-profile table.
//
// Plain values: copies are independent. The nested records (`TraderPendingRecord`,
// `TraderPriceAlert`, `ScalpTriggerWatch`, the last plan and answers) stay JSON objects with the
// keys their writers give them, so a run-state file written by any version reads back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom::pure_ai {

inline constexpr std::string_view DEFAULT_TRADER_MESSAGE = "交易员模式未启动";

struct PureAIState {
  bool enabled = false;
  std::string mode = "IDLE";
  std::string message = std::string(DEFAULT_TRADER_MESSAGE);
  double next_analysis_at = 0.0;  // epoch seconds; 0 means now
  Json last_plan = nullptr;       // object or null
  Json last_ai = Json::object();  // ai1 .. ai4 -> answer
  Json pending = nullptr;         // TraderPendingRecord or null
  std::optional<double> position_opened_at;
  bool safety_locked = false;
  Json last_ai_times = Json::object();
  Json price_alert = nullptr;    // TraderPriceAlert or null
  Json scalp_trigger = nullptr;  // ScalpTriggerWatch or null
  // Which pending record object `pending` holds (memory only, never saved): a record read back by
  // restore() is a new object, so the unfilled-order guard starts its timers afresh.
  std::uint64_t pending_generation = 0;

  // The twelve fields in the order of runtime.json.
  Json to_json() const;
  // Sets every field whose key `record` holds; other fields keep their values. A value of the
  // wrong kind for its field is ignored. Non-object records change nothing.
  void restore(const Json& record);
};

// A process-wide fresh value for `PureAIState::pending_generation`.
std::uint64_t next_pending_generation();

// The keys of runtime.json in order: the state's twelve, then `entry_times`, the last five of
// `recent_pending_lifecycle`, `last_filter_ai3_key` and `last_daily_day` (the trading day whose
// end-of-day review was last started, so a restart does not start it again).
Json runtime_record(const PureAIState& state, const std::vector<double>& entry_times,
                    const std::vector<Json>& recent_pending_lifecycle, const std::string& last_filter_ai3_key,
                    const std::string& last_daily_day = {});

// What a runtime.json object restores beside the state.
struct RuntimeExtras {
  std::optional<std::vector<double>> entry_times;
  std::optional<std::vector<Json>> recent_pending_lifecycle;  // last five rows
  std::optional<std::string> last_filter_ai3_key;
  std::optional<std::string> last_daily_day;  // absent in files of older versions
};
RuntimeExtras runtime_extras(const Json& record);

// ---- Timeframe profiles ------------------------------------------------------------------------

// The profile key of a setting value: scalp, short, swing or position; anything else "short".
std::string timeframe_profile_key(const Json& value);
// The Chinese name shown for a profile key (短线, 中短线, 中线, 长线).
std::string timeframe_profile_name(std::string_view key);
// Maximum holding minutes: 360, 720, 1440, 4320.
int max_holding_minutes(std::string_view key);

// The completed profile record of the settings: the fixed table values of the selected profile,
// the trade-frequency policy and the derived review limits (short cut to 10 minutes), with the
// BTC/ETH short-profile replacements.
Json timeframe_profile(const Config& config);

}  // namespace brightloom::pure_ai
