#pragma once
// The exchange trader's run state `ExchangeState` and its run-state file runtime.json.
//
// Plain values: copies are independent. The nested records (pending entry, plan, alert, scalp
// watch, AI answers) stay JSON objects with the keys their writers give them, so a file written by
// any version reads back unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/exchange/exchange_protection_ledger.h"

namespace brightloom {

inline constexpr std::string_view DEFAULT_EXCHANGE_MESSAGE = "交易所模式未启动";

struct ExchangeState {
  bool enabled = false;
  std::string mode = "IDLE";
  std::string message = std::string(DEFAULT_EXCHANGE_MESSAGE);
  double next_analysis_at = 0.0;  // epoch seconds; 0 means at once
  std::string last_result_message;
  Json last_plan = nullptr;           // raw plan object or null
  Json last_ai = Json::object();      // "ai1" .. "ai4" -> answer
  Json last_ai_times = Json::object();
  Json pending = nullptr;             // the engine's unfilled entry or null
  std::optional<double> position_opened_at;
  bool safety_locked = false;
  Json price_alert = nullptr;    // {price, direction, reason, expires_at} or null
  Json scalp_trigger = nullptr;  // armed confirmation watch or null

  // The thirteen fields in runtime.json order.
  Json to_json() const;
  // Sets the fields `record` names, in the record's key order, and stops at the first value of the
  // wrong kind: true when every named field was restored. Unknown keys are skipped.
  bool restore(const Json& record);
};

// What runtime.json holds beside the state.
struct ExchangeRuntimeExtras {
  std::vector<double> entry_times;
  std::string last_filter_ai3_key;
  // Venue order ids of the trade in progress, and the client ids of its own conditional orders
  // (those begin with "qm"), sorted.
  std::vector<std::string> owned_order_ids;
  // The program's own part of the symbol: the ledger of every order it sent, saved before each
  // send. Untrusted when the file did not keep one (an older version, a damaged or lost file).
  protection::OwnLedger ledger;
  // The entries an older version recorded ("own_entries"), read to start an untrusted ledger;
  // never written.
  std::vector<protection::OwnOrder> legacy_entries;
  // What should stand with the trade, so a restart places it again: {"side", "stop_price",
  // "take_profit_price"} (decimal text) and "grace_until" (epoch seconds until which a gap in the
  // program's protection is placed again before its own part is closed; 0: none). Null: nothing.
  Json own_protection = nullptr;
};

// The runtime record: the thirteen state fields, "entry_times", "last_filter_ai3_key",
// "owned_order_ids", "own_ledger" and "own_protection", in that order.
Json exchange_runtime_record(const ExchangeState& state, const ExchangeRuntimeExtras& extras);

// Restores `state` and `extras` from a parsed runtime.json; false when the record is not an object
// or loading stopped part-way (what was read before the bad value stays restored). A file without
// "owned_order_ids", "own_ledger" or "own_protection" (older versions) loads as complete; without
// "own_ledger" the ledger is untrusted and an older "own_entries" list is kept in `legacy_entries`.
bool restore_exchange_runtime(const Json& record, ExchangeState& state, ExchangeRuntimeExtras& extras);

}  // namespace brightloom
