#pragma once
// Mt5Bridge: the program's one client of the MT5 mailbox (bridge/bridge_protocol.h).
//
// One instance serves every MT5 engine, the router, the windows and the assistant, from any thread.
// It reads the account snapshot two ways (a smoothed display read and an authoritative read before
// commands), sends one command at a time and waits for its acknowledgement, keeps a short
// reservation for close-all, and reads the market of one symbol.
//
// Locks: the command lock serialises sending, the close-all reservation and the whole
// send-and-wait of `execute` (so at most one command is in flight); the read lock serialises state
// reads and the session debounce. The command lock is always taken before the read lock, never the
// reverse; reads never take the command lock, so readers go on while a command waits up to 12 s for
// its answer. Both are re-entrant. Market reads take only a small lock of their own around the
// parse cache, never while holding another.
//
// Every time read goes through the injected Clock and every pause through the injected sleeper, so
// tests drive the waits without sleeping for real.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom {

struct BridgeOptions {
  // Time source; null means system_clock(). Must outlive the bridge.
  const Clock* clock = nullptr;
  // Pauses between polls; empty means std::this_thread::sleep_for. Called from any thread.
  std::function<void(std::chrono::duration<double>)> sleep;
  // The terminals' common files folder; empty means mt5_common_files_dir().
  std::filesystem::path common_files_dir;
  double ack_timeout_seconds = 12.0;
  double ack_poll_seconds = 0.1;
  double market_poll_seconds = 0.1;
  double reservation_poll_seconds = 0.05;
  // English lines about retries and time-outs; null logs nothing.
  LoggerPtr logger;
};

// Arguments of the martingale ladder and two-step wrappers (field names as the service reads them).
struct MartingalePendingOrder {
  std::string symbol;
  std::string side;        // LONG or SHORT
  std::string entry_type;  // LIMIT or STOP_MARKET
  double volume = 0.0;
  double price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string strategy_origin;
  std::string plan_id;
  std::optional<double> pending_expiry_at;  // UTC epoch seconds; null when absent
  bool dry_run = false;
};
struct MartingaleSideRequest {
  std::string side;  // empty: both sides (cancel only)
  std::string symbol;
  std::string strategy_origin;
  bool dry_run = false;
};
struct MartingaleTakeProfitSync {
  std::string symbol;
  std::string side;
  double take_profit = 0.0;
  std::string strategy_origin;
  bool dry_run = false;
};
struct MartingaleStopLossSync {
  std::string symbol;
  std::string side;
  double stop_loss = 0.0;
  std::string strategy_origin;
  bool dry_run = false;
};
struct TwoStepStopLossSync {
  std::string symbol;
  Json position_ticket = 0;      // sent as text, "0" when empty
  Json position_identifier = 0;  // sent as text, "0" when empty
  double stop_loss = 0.0;
  bool dry_run = false;
};

class Mt5Bridge {
 public:
  static constexpr double COMMAND_HEARTBEAT_TIMEOUT = 8.0;
  static constexpr double DISPLAY_HEARTBEAT_TIMEOUT = 20.0;
  static constexpr double DISPLAY_READ_ERROR_GRACE = 12.0;
  static constexpr std::size_t SENT_SESSION_LIMIT = 256;
  static constexpr double CLOSE_RESERVATION_SECONDS = 15.0;

  // Binds the client to the terminal of `mt5_data_dir`. Creates nothing: the mailbox folder is made
  // (with its parents) by the first command written to a live session of that terminal.
  explicit Mt5Bridge(const std::filesystem::path& mt5_data_dir, BridgeOptions options = {});
  ~Mt5Bridge();
  Mt5Bridge(const Mt5Bridge&) = delete;
  Mt5Bridge& operator=(const Mt5Bridge&) = delete;

  const std::string& terminal_id() const { return terminal_id_; }
  const std::filesystem::path& root() const { return paths_.root; }
  const MailboxPaths& paths() const { return paths_; }

  // The display snapshot: heartbeat up to 20 s, a new session of the same account accepted once
  // seen twice in a row (or when the last good snapshot is over 8 s old), and for 12 s after a file
  // error the last good snapshot with command_ready false. Never throws: a missing, locked,
  // malformed or foreign status file reads as an offline snapshot.
  AccountState read_state();
  // The authoritative snapshot before commands: heartbeat up to 8 s, no smoothing; any failure
  // gives an empty (offline) snapshot. Never throws.
  AccountState read_fresh_state();

  // Writes one command for `bridge_session` (making the mailbox folder when it is missing) and
  // remembers its id. Throws OSError
  // "绑定的MT5会话已变化，命令未发送" when the fresh snapshot is offline or of another session,
  // ValueError for an entry's `pending_expiry_at` that is not a number or for a price that
  // command_price_refusal refuses, and the OSError kind of a failed write. Returns the command id.
  std::string send_command(const std::string& command, const std::string& bridge_session,
                           const Json& arguments = Json::object());
  // Writes close_all (expiring 15 s after its stamp) and reserves the mailbox for 15 s. Throws
  // OSError "绑定的MT5会话已变化，全平命令未发送" when the session changed, or the write's error.
  std::string send_close_all(bool dry_run, const std::string& bridge_session);
  // True when ack.json answers `command_id` with success; any answer to the reserved close-all
  // clears the reservation. False on read or parse errors.
  bool acknowledged(const std::string& command_id);
  // True while a close-all sent less than 15 s ago has no matching acknowledgement.
  bool close_reservation_active();
  // Polls ack.json until `timeout_seconds` (default: the options' 12 s) pass and returns the first
  // record that answers `command_id`, as the service wrote it. Throws TimeoutError
  // "MT5桥接命令超时：<id>".
  Json wait_ack(const std::string& command_id, std::optional<double> timeout_seconds = std::nullopt);

  // Sends one command and waits for its answer, with session checks and, when allowed, one resend
  // to a new session of the same account. Refusals come back as acknowledgements (`success` false,
  // `error` "session_mismatch" when nothing was sent, kInvalidPriceText for a price that
  // command_price_refusal refuses). Throws only the time-out, the session change
  // of send_command and write failures.
  BridgeAck execute(const std::string& command, const std::string& bridge_session,
                    const Json& arguments = Json::object(), bool allow_session_retry = true);

  // The martingale and two-step wrappers: execute without the session retry.
  BridgeAck place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order);
  BridgeAck cancel_martingale_pending(const std::string& bridge_session, const MartingaleSideRequest& request = {});
  BridgeAck close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request);
  BridgeAck sync_martingale_take_profit(const std::string& bridge_session, const MartingaleTakeProfitSync& sync);
  BridgeAck sync_martingale_stop_loss(const std::string& bridge_session, const MartingaleStopLossSync& sync);
  BridgeAck sync_two_step_stop_loss(const std::string& bridge_session, const TwoStepStopLossSync& sync);

  // Deletes command.json and ack.json, ignoring errors.
  void clear_protocol_files();

  // Asks the service to publish `symbol` (trimmed). Does nothing for an empty symbol, one longer
  // than 64 characters or one with a character below code 32, or while the mailbox folder does not
  // exist (no service ever ran there). Throws the write's OSError kind.
  void request_market_symbol(const std::string& symbol);
  // The market of this terminal's live session and account, at most 10 s old, with m1, m5, m15 and
  // h1 bars and UTC bar times; polls up to `wait_seconds` (0..5) for `expected_symbol` (compared
  // without case; empty takes any). When the wait ends, the last usable snapshot of any symbol, or
  // nullopt. Nullopt at once for an offline account or a market of another terminal, session,
  // login or server. Never throws. An unchanged market.json is not parsed again.
  std::optional<BrokerMarketSnapshot> read_market(const std::string& expected_symbol = "", double wait_seconds = 0.0);
  // The first market of `expected_symbol` with an executable quote (bid > 0, ask >= bid, quote at
  // most 5 s old) within `wait_seconds` (0..8); nullopt when none arrives. Never throws.
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& expected_symbol, double wait_seconds = 3.0);

  // Whether a service holds bridge_instance.lock; on Linux kUnknown while the file exists.
  InstanceLockState instance_lock_state() const;

 private:
  struct StatusCache;
  struct MarketCache;
  enum class ReadFailure { kNone, kFile, kFormat };

  double now_seconds() const;
  double monotonic_seconds() const;
  void pause(double seconds) const;
  // Creates the mailbox folder with its parents; throws the OSError kind when it cannot.
  void ensure_mailbox() const;

  AccountState read_snapshot_once(double heartbeat_limit);
  AccountState read_snapshot(double heartbeat_limit, ReadFailure& failure);
  bool close_reservation_active_locked();
  void wait_for_close_reservation();
  struct MarketRead;
  MarketRead load_market();
  std::shared_ptr<const BrokerMarketSnapshot> converted_market(const MarketRead& market, std::int64_t offset);
  std::optional<std::string> sent_session(const std::string& command_id) const;
  void remember_sent(const std::string& command_id, const std::string& session);
  bool matches_ack(const Json& ack, const std::string& command_id) const;
  std::optional<Json> read_ack_file() const;
  BridgeAck refusal(const std::string& command, bool described) const;
  void log_info(const std::string& line) const;

  BridgeOptions options_;
  const Clock& clock_;
  std::string terminal_id_;
  MailboxPaths paths_;

  std::recursive_mutex command_mutex_;
  // The close-all reservation: set under the command lock; its own leaf lock lets `acknowledged`
  // clear it without waiting for a command in flight.
  std::mutex reservation_mutex_;
  std::string close_reservation_id_;
  double close_reservation_deadline_ = 0.0;

  std::recursive_mutex read_mutex_;
  AccountState last_good_state_;
  double last_good_time_ = 0.0;
  std::string candidate_session_;
  int candidate_count_ = 0;
  std::unique_ptr<StatusCache> status_cache_;

  mutable std::mutex sent_mutex_;
  std::deque<std::pair<std::string, std::string>> sent_sessions_;

  std::mutex market_mutex_;
  std::unique_ptr<MarketCache> market_cache_;
};

}  // namespace brightloom
