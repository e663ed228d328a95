#pragma once
// The account snapshot that the MT5 bridge service publishes in status.json, as the bridge client
// hands it to every engine.
//
// A plain value: copies are independent, and a copy may be changed freely. The client fills the
// fields that are not in the file (`online`, `command_ready`, `heartbeat_revision`,
// `heartbeat_age_seconds`, `terminal_id`); every other field comes from the file, absent keys at
// the defaults below. A default-constructed record is the "empty" snapshot: offline, no session.
// Conversion from and to JSON lives in bridge/bridge_protocol.h.

#include <cstdint>
#include <string>

#include "brightloom/base/loose.h"

namespace brightloom {

struct AccountState {
  bool online = false;
  std::int64_t timestamp = 0;  // UTC epoch seconds of the publication; 0 when unknown
  std::string login;
  std::string server;
  std::string currency;
  double balance = 0.0;
  double equity = 0.0;
  double floating_profit = 0.0;
  std::int64_t positions = 0;  // whole account
  std::int64_t orders = 0;     // whole account
  double total_position_volume = 0.0;
  double largest_position_volume = 0.0;
  std::int64_t buy_positions = 0;
  std::int64_t sell_positions = 0;
  double buy_volume = 0.0;
  double sell_volume = 0.0;
  double net_volume = 0.0;
  std::string net_direction = "HEDGED";  // LONG, SHORT or HEDGED
  double buy_weighted_open_price = 0.0;
  double sell_weighted_open_price = 0.0;
  double buy_floating_profit = 0.0;
  double sell_floating_profit = 0.0;
  // The price move at which the account's floating profit comes back to -60 account units.
  std::string required_move_direction_to_minus_60 = "UNAVAILABLE";
  double required_price_move_to_minus_60 = 0.0;
  double current_symbol_bid = 0.0;
  double current_symbol_ask = 0.0;
  double recovery_reference_price_to_minus_60 = 0.0;
  double target_price_to_minus_60 = 0.0;
  std::string bridge_session;  // empty: no session
  std::string terminal_id;     // the client's binding id once the file matched
  std::int64_t bridge_protocol_version = 0;
  std::string bridge_build;
  std::int64_t heartbeat_revision = 0;        // status.json modification time, nanoseconds
  double heartbeat_age_seconds = 999999.0;
  bool command_ready = false;
  // Owned-activity blocks, passed through as the service wrote them.
  Json pure_ai = Json::object();       // PureAIActivity
  Json martingale_ai = Json::object(); // MartingaleAiActivity
  Json two_step = nullptr;             // TwoStepActivity; null: the service does not report it

  bool operator==(const AccountState&) const = default;
};

}  // namespace brightloom
