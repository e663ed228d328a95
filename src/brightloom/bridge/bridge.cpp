/*
 * Exchanges JSON files with an MT5 terminal through a mailbox folder: it reads the status and
 * market files the terminal side publishes, writes one command file and polls one ack file. A
 * command goes out after a fresh status read confirms the session, and its ack is matched by id,
 * terminal and sent session. One mutex keeps commands apart, since they share the same two files,
 * and a close-all reserves the channel until its ack or deadline. Status and market files are
 * parsed again just when their stamp changes, while ages and flags are worked out on each read.
 */
#include "brightloom/bridge/bridge.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// A new session of the same account must be seen twice in a row while the last good snapshot is
// younger than this.
constexpr double kSessionDebounceSeconds = 8.0;
// Seconds a published timestamp may lie ahead of this clock before it is ignored in favour of the
// file's age.
constexpr double kFutureTimestampLimit = 120.0;
constexpr int kReadAttempts = 3;
constexpr std::size_t kMaxSymbolLength = 64;
constexpr const char* kSessionChangedText = "绑定的MT5会话已变化，命令未发送";
constexpr const char* kCloseAllSessionChangedText = "绑定的MT5会话已变化，全平命令未发送";
constexpr const char* kRefusalDescription = "桥接会话已变化，命令未发送";
constexpr const char* kStoppedDescription = "交易已停止，命令未发送";

// Keeps caller-supplied waits finite, so a polling loop has a real deadline: NaN and infinity
// become 0, negatives become 0, and 9 with an upper limit of 5 becomes 5.
double clamped_wait(double seconds, double upper) {
  if (!std::isfinite(seconds)) return 0.0;
  return std::clamp(seconds, 0.0, upper);
}

}  // namespace

// The outcome of parsing one version of the status file. Failures are kept as well, so an
// unchanged bad file gives the same error again without being parsed. Just what depends on the
// file is stored; what depends on the time is added to a copy.
struct Mt5Bridge::StatusCache {
  enum class Kind { kState, kForeign, kParseError, kValueError };
  bool valid = false;
  FileStamp stamp;
  Kind kind = Kind::kForeign;
  AccountState base;
  std::string error;
};

// The parsed file has its bar times converted once, at the offset of the read that parsed it, in
// the same pass that made its series: converting converted bars again gives what converting the
// raw bars gives, and the checks of read_market read nothing that the conversion changes.
struct Mt5Bridge::MarketCache {
  enum class Kind { kSnapshot, kNotObject, kParseError };
  MarketParser parser;
  bool valid = false;
  FileStamp stamp;
  Kind kind = Kind::kNotObject;
  std::string error;
  std::shared_ptr<const BrokerMarketSnapshot> raw;  // as parsed, bars at the offset of that read
  std::int64_t converted_offset = 0;
  std::shared_ptr<const BrokerMarketSnapshot> converted;  // `raw` with bars at converted_offset
  // The storage of the last read's text, kept for the next read (a new file is read into pages
  // already there). Nothing parsed points into it.
  std::string text_buffer;
};

// What one load saw. Holding `raw` keeps that snapshot alive even if another thread replaces the
// cache meanwhile.
struct Mt5Bridge::MarketRead {
  FileStamp stamp;
  std::shared_ptr<const BrokerMarketSnapshot> raw;  // null: market.json is not an object
};

// Members are initialized in the order the class declares them. The clock and the paths read
// `options_`, and the paths also read `terminal_id_`, so those two must stay declared ahead of
// their users.
Mt5Bridge::Mt5Bridge(const fs::path& mt5_data_dir, BridgeOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      terminal_id_(terminal_binding_id(mt5_data_dir)),
      paths_(MailboxPaths::for_terminal(
          options_.common_files_dir.empty() ? mt5_common_files_dir() : options_.common_files_dir, terminal_id_)),
      status_cache_(std::make_unique<StatusCache>()),
      market_cache_(std::make_unique<MarketCache>()) {}

// Called right before a command is written, so the folder comes into being with the first command;
// one that already exists is not an error.
void Mt5Bridge::ensure_mailbox() const {
  std::error_code ec;
  fs::create_directories(paths_.root, ec);
  if (ec) throw_os_error(ec.value(), "cannot create the MT5 mailbox folder: " + ec.message());
}

// Defined here because destroying the caches needs their full types, which are known just in this
// file.
Mt5Bridge::~Mt5Bridge() = default;

double Mt5Bridge::now_seconds() const { return epoch_seconds(clock_.now()); }

// Deadlines are measured on this clock, so a change of the system time neither shortens nor
// stretches a wait. Heartbeat ages need `now_seconds`, as they are compared with file times and
// published timestamps.
double Mt5Bridge::monotonic_seconds() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

void Mt5Bridge::pause(double seconds) const {
  const std::chrono::duration<double> span(seconds);
  if (options_.sleep) options_.sleep(span);
  else std::this_thread::sleep_for(span);
}

void Mt5Bridge::log_info(const std::string& line) const {
  if (options_.logger) options_.logger->info(line);
}

// ---- State reads -------------------------------------------------------------------------------

AccountState Mt5Bridge::read_snapshot_once(double heartbeat_limit) {
  StatusCache& cache = *status_cache_;
  const FileStamp stamp = stat_file(paths_.status);
  if (!cache.valid || cache.stamp != stamp) {
    StableFile file = read_stable_file(paths_.status, "bridge snapshot changed during read");
    StatusCache fresh;
    fresh.valid = true;
    // The stamp comes from the read itself, not from the check above: the file may have been
    // replaced in between, and the cache must pair a text with its own stamp.
    fresh.stamp = file.stamp;
    try {
      const Json data = parse_json(file.text);
      auto terminal = data.is_object() ? data.find("terminal_id") : data.end();
      // A status file without this terminal's id is not an error; it yields an empty, offline
      // state and so is not retried.
      if (!data.is_object() || terminal == data.end() || loose::text(*terminal) != terminal_id_) {
        fresh.kind = StatusCache::Kind::kForeign;
      } else {
        fresh.base = account_state_from_status(data);
        fresh.kind = StatusCache::Kind::kState;
      }
    } catch (const JsonParseError& e) {
      fresh.kind = StatusCache::Kind::kParseError;
      fresh.error = e.what();
    } catch (const ValueError& e) {
      fresh.kind = StatusCache::Kind::kValueError;
      fresh.error = e.what();
    }
    cache = std::move(fresh);
  }
  switch (cache.kind) {
    case StatusCache::Kind::kForeign:
      return AccountState{};
    case StatusCache::Kind::kParseError:
      throw JsonParseError(cache.error);
    case StatusCache::Kind::kValueError:
      throw ValueError(cache.error);
    case StatusCache::Kind::kState:
      break;
  }
  // A copy, because the fields set below change with the time while the cached base must stay as
  // parsed.
  AccountState state = cache.base;
  state.terminal_id = terminal_id_;
  state.heartbeat_revision = cache.stamp.mtime_ns;
  const double now = now_seconds();
  const double file_age = std::max(0.0, now - cache.stamp.mtime_seconds());
  // The file's age is the fallback. A published timestamp replaces it unless it lies too far
  // ahead: 100 seconds ahead gives age 0, 200 seconds ahead keeps the file's age, and 5 seconds
  // behind gives age 5.
  double age = file_age;
  if (state.timestamp > 0) {
    const auto published = static_cast<double>(state.timestamp);
    if (published - now <= kFutureTimestampLimit) age = std::max(0.0, now - published);
  }
  state.heartbeat_age_seconds = age;
  const bool has_session = !state.bridge_session.empty();
  // The two flags may disagree: readiness for commands uses a fixed limit, while `online` uses the
  // caller's. Both need a session name.
  state.command_ready = has_session && age <= COMMAND_HEARTBEAT_TIMEOUT;
  state.online = has_session && age <= heartbeat_limit;
  return state;
}

// Retries because the file can change while it is read. Up to three attempts are made, with pauses
// of 10 and 20 ms between them. `failure` tells how the last attempt failed, and an empty state
// comes with it.
AccountState Mt5Bridge::read_snapshot(double heartbeat_limit, ReadFailure& failure) {
  for (int attempt = 1;; ++attempt) {
    ReadFailure kind = ReadFailure::kNone;
    try {
      AccountState state = read_snapshot_once(heartbeat_limit);
      failure = ReadFailure::kNone;
      return state;
    } catch (const OSError&) {
      kind = ReadFailure::kFile;
    } catch (const std::exception&) {
      kind = ReadFailure::kFormat;
    }
    if (attempt >= kReadAttempts) {
      failure = kind;
      return AccountState{};
    }
    pause(attempt == 1 ? 0.01 : 0.02);
  }
}

// Gives the state for display, smoothed over short read errors and session restarts. It may
// therefore return an older state; sending relies on `read_fresh_state` instead.
AccountState Mt5Bridge::read_state() {
  std::lock_guard lock(read_mutex_);
  ReadFailure failure = ReadFailure::kNone;
  AccountState snapshot = read_snapshot(DISPLAY_HEARTBEAT_TIMEOUT, failure);
  const double now = now_seconds();
  if (failure == ReadFailure::kFile) {
    if (last_good_time_ > 0.0 && now - last_good_time_ <= DISPLAY_READ_ERROR_GRACE) {
      AccountState held = last_good_state_;
      // The held state may be out of date, so it is shown but not offered as ready for commands.
      held.command_ready = false;
      return held;
    }
    return AccountState{};
  }
  if (failure == ReadFailure::kFormat) return AccountState{};
  // An offline snapshot is returned as it is and leaves the last good state alone, so that state
  // can still bridge a later read error.
  if (!snapshot.online) return snapshot;

  // Just a new session of the same login and server is debounced; a different account is taken
  // over at once.
  const bool restarted_same_account = !last_good_state_.bridge_session.empty() &&
                                      snapshot.bridge_session != last_good_state_.bridge_session &&
                                      snapshot.login == last_good_state_.login &&
                                      snapshot.server == last_good_state_.server;
  if (restarted_same_account) {
    if (snapshot.bridge_session != candidate_session_) {
      candidate_session_ = snapshot.bridge_session;
      candidate_count_ = 1;
    } else {
      ++candidate_count_;
    }
    // Suppose session A was good at second 100 and B appears at 101: the count is 1 and the gap 1
    // second, so A is returned. The next read that sees B raises the count to 2 and accepts it.
    // Had A been last seen 9 seconds ago, B would pass at first sight.
    if (candidate_count_ < 2 && now - last_good_time_ <= kSessionDebounceSeconds) return last_good_state_;
  } else {
    candidate_session_ = snapshot.bridge_session;
    // Marks the current session as already confirmed.
    candidate_count_ = 2;
  }
  last_good_state_ = snapshot;
  last_good_time_ = now;
  return snapshot;
}

// Bypasses the last good state and the debounce, so callers see what the file says now; an
// unreadable file counts as offline. The checks around sending depend on this.
AccountState Mt5Bridge::read_fresh_state() {
  std::lock_guard lock(read_mutex_);
  ReadFailure failure = ReadFailure::kNone;
  AccountState snapshot = read_snapshot(COMMAND_HEARTBEAT_TIMEOUT, failure);
  return failure == ReadFailure::kNone ? snapshot : AccountState{};
}

// ---- Sent sessions and acknowledgements --------------------------------------------------------

std::optional<std::string> Mt5Bridge::sent_session(const std::string& command_id) const {
  std::lock_guard lock(sent_mutex_);
  for (const auto& [id, session] : sent_sessions_) {
    if (id == command_id) return session;
  }
  return std::nullopt;
}

void Mt5Bridge::remember_sent(const std::string& command_id, const std::string& session) {
  std::lock_guard lock(sent_mutex_);
  // An id already known has its session updated in place, so the queue holds one entry per id.
  for (auto& entry : sent_sessions_) {
    if (entry.first == command_id) {
      entry.second = session;
      return;
    }
  }
  // The oldest entries fall out beyond the limit; for those `sent_session` returns nullopt, and
  // `matches_ack` passes that on.
  sent_sessions_.emplace_back(command_id, session);
  while (sent_sessions_.size() > SENT_SESSION_LIMIT) sent_sessions_.pop_front();
}

bool Mt5Bridge::matches_ack(const Json& ack, const std::string& command_id) const {
  return ack_matches(ack, command_id, terminal_id_, sent_session(command_id));
}

std::optional<Json> Mt5Bridge::read_ack_file() const { return try_read_json(paths_.ack); }

// Polls the ack file until one matches this command; acks of other commands are skipped, not
// consumed. The file is looked at before the deadline is tested, so a timeout of zero still gets
// one look. On a timeout the command file stays in place, so the exception does not say whether
// the terminal acted.
Json Mt5Bridge::wait_ack(const std::string& command_id, std::optional<double> timeout_seconds) {
  const double deadline = monotonic_seconds() + timeout_seconds.value_or(options_.ack_timeout_seconds);
  for (;;) {
    if (auto ack = read_ack_file(); ack && matches_ack(*ack, command_id)) return *ack;
    if (monotonic_seconds() >= deadline) break;
    pause(options_.ack_poll_seconds);
  }
  if (options_.logger) options_.logger->warn("MT5 bridge command timed out: " + command_id);
  throw TimeoutError("MT5桥接命令超时：" + command_id);
}

// ---- Close-all reservation ---------------------------------------------------------------------

bool Mt5Bridge::close_reservation_active_locked() {
  std::string reserved;
  double deadline = 0.0;
  {
    // Id and deadline are copied out under the lock, so it is not held during the file read below.
    std::lock_guard lock(reservation_mutex_);
    if (close_reservation_id_.empty()) return false;
    reserved = close_reservation_id_;
    deadline = close_reservation_deadline_;
  }
  auto ack = read_ack_file();
  if ((ack && matches_ack(*ack, reserved)) || monotonic_seconds() >= deadline) {
    std::lock_guard lock(reservation_mutex_);
    // Compared again because `acknowledged` can change the reservation meanwhile without the
    // command mutex; just the one judged above may be cleared.
    if (close_reservation_id_ == reserved) close_reservation_id_.clear();
    return false;
  }
  return true;
}

bool Mt5Bridge::close_reservation_active() {
  std::lock_guard lock(command_mutex_);
  return close_reservation_active_locked();
}

// Lets go of the command mutex between polls, so another thread can still send a close-all, which
// starts a new reservation and prolongs this wait.
void Mt5Bridge::wait_for_close_reservation() {
  for (;;) {
    {
      std::lock_guard lock(command_mutex_);
      if (!close_reservation_active_locked()) return;
    }
    pause(options_.reservation_poll_seconds);
  }
}

// A single look that does not wait. Any matching ack frees the reservation, even one that reports
// failure; the result is true just for success. False therefore covers both "no ack yet" and
// "refused".
bool Mt5Bridge::acknowledged(const std::string& command_id) {
  auto ack = read_ack_file();
  if (!ack || !matches_ack(*ack, command_id)) return false;
  {
    std::lock_guard lock(reservation_mutex_);
    if (close_reservation_id_ == command_id) close_reservation_id_.clear();
  }
  return normalize_mt5_ack(*ack, "close_all").success();
}

// ---- Sending -----------------------------------------------------------------------------------

std::string Mt5Bridge::send_command(const std::string& command, const std::string& bridge_session,
                                    const Json& arguments) {
  // Throws here, while `execute` runs the same check earlier and answers with a failed ack
  // instead.
  if (const auto refused = command_price_refusal(command, arguments)) throw ValueError(*refused);
  std::lock_guard lock(command_mutex_);
  // Tested after taking the mutex, because the stop may be set while this thread waits for another
  // command to finish.
  throw_if_request_stopped("no MT5 command is sent after the engine's stop");
  BridgeCommand record;
  record.id = new_uuid4();
  record.command = command;
  record.bridge_session = bridge_session;
  record.arguments = arguments.is_object() ? arguments : Json::object();
  record.terminal_id = terminal_id_;
  const bool entry = is_entry_command(command);
  const bool dry_run = loose::truthy(record.arguments.value("dry_run", Json(false)));
  // Real entry orders need their expiry as a whole number: 1500.9 becomes 1500. A missing or null
  // expiry is left alone, and a value that is not a finite number throws before anything is
  // written.
  if (entry && !dry_run) {
    auto expiry = record.arguments.find("pending_expiry_at");
    if (expiry != record.arguments.end() && !expiry->is_null()) {
      auto seconds = loose::number(*expiry);
      if (!seconds || !std::isfinite(*seconds)) throw ValueError("pending_expiry_at is not a number");
      *expiry = static_cast<std::int64_t>(std::trunc(*seconds));
    }
  }

  // The last look before the write: the terminal may have restarted since the caller read the
  // session.
  const AccountState fresh = read_fresh_state();
  if (!fresh.online || fresh.bridge_session != bridge_session) throw OSError(kSessionChangedText);

  auto stamp = static_cast<std::int64_t>(std::floor(now_seconds()));
  // Entry commands are stamped with this machine's clock. Others take the timestamp the status
  // file publishes, if the session still matches, so creation and expiry follow the publisher's
  // time: 1000 gives an expiry of 1030.
  if (!entry) {
    const AccountState again = read_fresh_state();
    if (again.online && again.bridge_session == bridge_session && again.timestamp > 0) stamp = again.timestamp;
  }
  record.created_at = stamp;
  record.expires_at = stamp + 30;
  ensure_mailbox();
  write_protocol_file(paths_.command, record.to_json());
  // Recorded after the write, so a failed write leaves no entry, and before the id is returned, so
  // the caller's `wait_ack` can match the session.
  remember_sent(record.id, bridge_session);
  return record.id;
}

// Returns right after writing; callers poll `acknowledged` for the outcome. It does not wait for
// an earlier reservation but replaces it with its own.
std::string Mt5Bridge::send_close_all(bool dry_run, const std::string& bridge_session) {
  std::lock_guard lock(command_mutex_);
  throw_if_request_stopped("no MT5 command is sent after the engine's stop");
  const std::string id = new_uuid4();
  auto stamp = static_cast<std::int64_t>(std::floor(now_seconds()));
  const AccountState fresh = read_fresh_state();
  if (!fresh.online || fresh.bridge_session != bridge_session) throw OSError(kCloseAllSessionChangedText);
  // The published timestamp is preferred, so the expiry is counted from the same time base as the
  // status file.
  if (fresh.timestamp > 0) stamp = fresh.timestamp;
  Json record = Json::object();
  record["id"] = id;
  record["command"] = "close_all";
  record["created_at"] = stamp;
  record["dry_run"] = dry_run;
  record["bridge_session"] = bridge_session;
  record["terminal_id"] = terminal_id_;
  record["expires_at"] = stamp + static_cast<std::int64_t>(CLOSE_RESERVATION_SECONDS);
  ensure_mailbox();
  write_protocol_file(paths_.command, record);
  remember_sent(id, bridge_session);
  // Set while `command_mutex_` is still held, so no other command can slip in between the write
  // and the reservation. This also fixes the lock order: command mutex first, reservation mutex
  // second.
  std::lock_guard reservation(reservation_mutex_);
  close_reservation_id_ = id;
  close_reservation_deadline_ = monotonic_seconds() + CLOSE_RESERVATION_SECONDS;
  return id;
}

// Builds locally the same kind of ack a session mismatch from the terminal would give, so callers
// handle both alike.
BridgeAck Mt5Bridge::refusal(const std::string& command, bool described) const {
  Json record = Json::object();
  record["success"] = false;
  record["error"] = "session_mismatch";
  if (described) record["retcode_description"] = kRefusalDescription;
  return normalize_mt5_ack(record, command);
}

// Sends one command and waits for its ack, reporting refusals as failed acks. A timeout or a
// failed write still leaves as an exception. With `allow_session_retry`, a non-entry command may
// follow the account into a new session.
BridgeAck Mt5Bridge::execute(const std::string& command, const std::string& bridge_session_in, const Json& arguments,
                             bool allow_session_retry) {
  const bool entry = is_entry_command(command);
  if (const auto refused = command_price_refusal(command, arguments)) {
    // Nothing is sent: the terminal must never see a price it could read as none or garbage.
    Json record{{"success", false}, {"error", *refused}, {"retcode_description", *refused}};
    return normalize_mt5_ack(record, command);
  }
  std::string bridge_session = bridge_session_in;
  bool retry_used = false;
  for (;;) {
    wait_for_close_reservation();
    // Remembers the account the command was meant for; later reads are compared with this one, so
    // a retry cannot land on another login or server.
    const AccountState initial = read_fresh_state();
    if (!initial.online || initial.bridge_session != bridge_session) return refusal(command, true);
    std::string session = bridge_session;

    Json raw;
    {
      std::unique_lock lock(command_mutex_);
      // Asked again under the mutex, since a close-all may have been sent after the wait above
      // returned.
      if (close_reservation_active_locked()) {
        // Released before the pause, so other threads can use the channel meanwhile; the loop then
        // repeats the checks from the start.
        lock.unlock();
        pause(options_.reservation_poll_seconds);
        continue;
      }
      const AccountState fresh = read_fresh_state();
      const bool same_account = fresh.login == initial.login && fresh.server == initial.server;
      // Entry orders keep to the exact session and account they were made for. So do other
      // commands when a retry is not allowed.
      if (entry || !allow_session_retry) {
        if (!fresh.online || fresh.bridge_session != bridge_session || (entry && !same_account)) {
          return refusal(command, true);
        }
      } else {
        if (!fresh.online || !same_account) return refusal(command, false);
        // The account is unchanged, so the command goes to whatever session it has now, even if
        // that differs from the one asked for.
        session = fresh.bridge_session;
      }
      // Answers a stop with an ack; without this test `send_command` would throw for it.
      if (request_stop_requested()) {
        log_info("MT5 bridge: " + command + " not sent, the engine was asked to stop");
        Json record{{"success", false}, {"error", "engine_stopped"}, {"retcode_description", kStoppedDescription}};
        return normalize_mt5_ack(record, command);
      }
      // `send_command` locks `command_mutex_` again on this thread, so the mutex has to be
      // recursive. The outer lock lasts through `wait_ack`, so no other command overwrites the
      // files before this one is answered.
      const std::string id = send_command(command, session, arguments);
      raw = wait_ack(id);
    }

    const auto error = raw.is_object() ? raw.find("error") : raw.end();
    const bool mismatch = raw.is_object() && error != raw.end() && loose::lower(loose::text(*error)) == "session_mismatch";
    if (!(allow_session_retry && mismatch)) return normalize_mt5_ack(raw, command);

    const AccountState after = read_fresh_state();
    // A resend needs a new, non-empty session of the same account and an unused retry. If session
    // A is refused and the file now shows B, the loop runs again with B; a second mismatch is
    // returned even if a session C has appeared.
    if (after.bridge_session.empty() || after.bridge_session == session || after.login != initial.login ||
        after.server != initial.server || retry_used) {
      return normalize_mt5_ack(raw, command);
    }
    retry_used = true;
    log_info("MT5 bridge session changed; resending " + command + " once to the new session");
    bridge_session = after.bridge_session;
  }
}

// Packs the order into the argument object and sends it without a session retry, so the order
// stays tied to the session it was planned for.
BridgeAck Mt5Bridge::place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order) {
  Json args = Json::object();
  args["symbol"] = order.symbol;
  args["side"] = order.side;
  args["entry_type"] = order.entry_type;
  args["volume"] = order.volume;
  args["price"] = order.price;
  args["stop_loss"] = order.stop_loss;
  args["take_profit"] = order.take_profit;
  args["strategy_origin"] = order.strategy_origin;
  args["plan_id"] = order.plan_id;
  // The key is present even without an expiry; a null passes through `send_command` unchanged.
  args["pending_expiry_at"] = order.pending_expiry_at ? Json(*order.pending_expiry_at) : Json(nullptr);
  args["dry_run"] = order.dry_run;
  return execute("martingale_ai_place", bridge_session, args, false);
}

BridgeAck Mt5Bridge::cancel_martingale_pending(const std::string& bridge_session, const MartingaleSideRequest& request) {
  Json args = {{"side", request.side},
               {"symbol", request.symbol},
               {"strategy_origin", request.strategy_origin},
               {"dry_run", request.dry_run}};
  return execute("martingale_ai_cancel", bridge_session, args, false);
}

BridgeAck Mt5Bridge::close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request) {
  Json args = {{"side", request.side},
               {"symbol", request.symbol},
               {"strategy_origin", request.strategy_origin},
               {"dry_run", request.dry_run}};
  return execute("martingale_ai_close_side", bridge_session, args, false);
}

BridgeAck Mt5Bridge::sync_martingale_take_profit(const std::string& bridge_session, const MartingaleTakeProfitSync& sync) {
  Json args = {{"symbol", sync.symbol},
               {"side", sync.side},
               {"take_profit", sync.take_profit},
               {"strategy_origin", sync.strategy_origin},
               {"dry_run", sync.dry_run}};
  return execute("martingale_ai_sync_tp", bridge_session, args, false);
}

BridgeAck Mt5Bridge::sync_martingale_stop_loss(const std::string& bridge_session, const MartingaleStopLossSync& sync) {
  Json args = {{"symbol", sync.symbol},
               {"side", sync.side},
               {"stop_loss", sync.stop_loss},
               {"strategy_origin", sync.strategy_origin},
               {"dry_run", sync.dry_run}};
  return execute("martingale_ai_sync_sl", bridge_session, args, false);
}

BridgeAck Mt5Bridge::sync_two_step_stop_loss(const std::string& bridge_session, const TwoStepStopLossSync& sync) {
  // Tickets travel as text, and a missing one must still be readable as a number: null, or a value
  // with empty text, becomes "0".
  auto ticket_text = [](const Json& value) {
    std::string text = loose::truthy(value) ? loose::text(value) : std::string();
    return text.empty() ? std::string("0") : text;
  };
  Json args = {{"symbol", sync.symbol},
               {"position_ticket", ticket_text(sync.position_ticket)},
               {"position_identifier", ticket_text(sync.position_identifier)},
               {"stop_loss", sync.stop_loss},
               {"dry_run", sync.dry_run}};
  return execute("two_step_sync_sl", bridge_session, args, false);
}

// Removes the command and ack files but leaves status and market alone; a file that is not there
// is no error. It takes no command lock, so calling it while a command is waiting would delete the
// ack that `wait_ack` polls for.
void Mt5Bridge::clear_protocol_files() {
  std::error_code ignored;
  fs::remove(paths_.command, ignored);
  fs::remove(paths_.ack, ignored);
}

InstanceLockState Mt5Bridge::instance_lock_state() const { return probe_instance_lock(paths_.instance_lock); }

// ---- Market ------------------------------------------------------------------------------------

void Mt5Bridge::request_market_symbol(const std::string& symbol) {
  // An unusable symbol is dropped silently: empty after trimming, longer than 64 code points, or
  // holding a control character.
  const std::string trimmed = loose::trim(symbol);
  if (trimmed.empty() || character_count(trimmed) > kMaxSymbolLength) return;
  // The cast matters: bytes of non-ASCII UTF-8 text are negative where char is signed and would
  // otherwise count as control characters.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) return;
  // No service has ever published in a folder that is not there: nothing would read the request.
  std::error_code ec;
  if (!fs::is_directory(paths_.root, ec)) return;
  Json record = Json::object();
  record["symbol"] = trimmed;
  record["terminal_id"] = terminal_id_;
  write_protocol_file(paths_.market_symbol, record);
}

Mt5Bridge::MarketRead Mt5Bridge::load_market() {
  const FileStamp stamp = stat_file(paths_.market);
  // Held through reading and parsing, because the parser and the text buffer in the cache are
  // shared. The stamp is compared under the lock, so threads arriving together parse a new file
  // once.
  std::lock_guard lock(market_mutex_);
  MarketCache& cache = *market_cache_;
  if (!cache.valid || cache.stamp != stamp) {
    StableFile file = read_stable_file(paths_.market, "market snapshot changed during read",
                                       MarketParser::kTextPadding, std::move(cache.text_buffer));
    cache.valid = true;
    cache.stamp = file.stamp;
    // Drops the results of the former file, so a failed parse cannot leave them paired with the
    // new stamp.
    cache.raw.reset();
    cache.converted.reset();
    cache.error.clear();
    try {
      BrokerMarketSnapshot parsed = cache.parser.parse(file.text);
      const std::int64_t offset = broker_utc_offset(parsed, now_seconds());
      cache.raw = std::make_shared<const BrokerMarketSnapshot>(convert_bar_times(std::move(parsed), offset));
      // Both pointers share one snapshot at first; `converted` departs from `raw` just when a
      // later read works out another offset.
      cache.converted = cache.raw;
      cache.converted_offset = offset;
      cache.kind = MarketCache::Kind::kSnapshot;
    } catch (const TypeError&) {
      cache.kind = MarketCache::Kind::kNotObject;
    } catch (const std::exception& e) {
      cache.kind = MarketCache::Kind::kParseError;
      cache.error = e.what();
    }
    // Hands the storage back after a failed parse too, so the next read can reuse it.
    cache.text_buffer = std::move(file.text);
  }
  // Thrown on each load until the file changes. A file that is not an object gives no error but a
  // null `raw`.
  if (cache.kind == MarketCache::Kind::kParseError) throw JsonParseError(cache.error);
  return MarketRead{cache.stamp, cache.raw};
}

// `market.raw` must not be null. The pointer itself identifies the file version, so a cached
// conversion is used just for the same parse and the same offset.
std::shared_ptr<const BrokerMarketSnapshot> Mt5Bridge::converted_market(const MarketRead& market, std::int64_t offset) {
  {
    std::lock_guard lock(market_mutex_);
    const MarketCache& cache = *market_cache_;
    if (cache.raw == market.raw && cache.converted && cache.converted_offset == offset) return cache.converted;
  }
  // Converted without the lock, so other readers are not held up; at worst two threads do the same
  // work.
  auto converted = std::make_shared<const BrokerMarketSnapshot>(convert_bar_times(*market.raw, offset));
  std::lock_guard lock(market_mutex_);
  MarketCache& cache = *market_cache_;
  // The cache may hold a newer file by now; the result then goes to the caller but is not stored.
  if (cache.raw == market.raw) {
    cache.converted = converted;
    cache.converted_offset = offset;
  }
  return converted;
}

// Waits up to five seconds for a usable snapshot of the expected symbol. At the deadline it
// returns the last usable one even if that is for another symbol, so callers must check the
// symbol.
std::optional<BrokerMarketSnapshot> Mt5Bridge::read_market(const std::string& expected_symbol, double wait_seconds) {
  const std::string expected = loose::trim(expected_symbol);
  if (!expected.empty()) {
    // Failing to ask for the symbol does not stop the read, as the file may already hold it.
    try {
      request_market_symbol(expected);
    } catch (const std::exception&) {
    }
  }
  const double deadline = monotonic_seconds() + clamped_wait(wait_seconds, 5.0);
  std::optional<BrokerMarketSnapshot> remembered;
  for (;;) {
    try {
      const MarketRead market = load_market();
      if (!market.raw) return std::nullopt;
      const BrokerMarketSnapshot& raw = *market.raw;
      const AccountState account = read_fresh_state();
      // The snapshot must come from the terminal, session and account that are online now. A
      // mismatch ends the call at once instead of waiting for a better file.
      if (loose::text(raw.field("terminal_id")) != terminal_id_ || !account.online ||
          loose::text(raw.field("bridge_session")) != account.bridge_session ||
          loose::text(raw.field("login")) != account.login || loose::text(raw.field("server")) != account.server) {
        return std::nullopt;
      }
      const double now = now_seconds();
      const double age = std::max(0.0, now - market.stamp.mtime_seconds());
      if (market_is_usable(raw, age)) {
        const std::int64_t offset = broker_utc_offset(raw, now);
        // A copy of the shared snapshot, because the clock fields added next belong to this call
        // alone.
        BrokerMarketSnapshot snapshot = *converted_market(market, offset);
        add_market_clock_fields(snapshot, offset, now, age);
        remembered = std::move(snapshot);
        if (expected.empty() || loose::lower(remembered->symbol()) == loose::lower(expected)) return remembered;
      }
    } catch (const std::exception&) {
      // A missing, half-written or unreadable market.json skips this pass.
    }
    // Tested after the pass, so a wait of zero still makes one full attempt.
    if (monotonic_seconds() >= deadline) return remembered;
    pause(options_.market_poll_seconds);
  }
}

// Stricter than `read_market`: it returns a snapshot with an executable quote for the symbol or
// nothing. The wait is capped at eight seconds.
std::optional<BrokerMarketSnapshot> Mt5Bridge::read_trade_market(const std::string& expected_symbol,
                                                                 double wait_seconds) {
  const std::string expected = loose::trim(expected_symbol);
  const double deadline = monotonic_seconds() + clamped_wait(wait_seconds, 8.0);
  for (;;) {
    // A zero wait makes this a single look per pass, so the deadline here governs the whole wait.
    // Each pass also writes the symbol request again.
    auto snapshot = read_market(expected, 0.0);
    if (snapshot && has_executable_quote(*snapshot, expected)) return snapshot;
    if (monotonic_seconds() >= deadline) return std::nullopt;
    pause(options_.market_poll_seconds);
  }
}

}  // namespace brightloom
