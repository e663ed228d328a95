/*
 * Plays the terminal side of a file mailbox for tests: it writes status, market, ack and instance
 * lock files and reads the command and market request files. A background thread repeats pass(),
 * which runs due actions, refreshes the status, takes a new command, releases due acks and serves
 * market requests. Time comes from the fake clock, so sleeper() advances it and then waits through
 * settle() until the service has reacted. Scripts decide how a command is answered, and the
 * optional trader and ladder models change the published account as a broker would. Shared state
 * is guarded by mutex_, which the methods ending in _locked expect to be held, while loop_mutex_
 * guards only the thread's own flags.
 */
#include "support/fake_bridge_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge_protocol.h"

namespace brightloom::testing {
namespace fs = std::filesystem;

namespace {

// Bar periods in seconds by market file key. publish_market_locked raises its seed by one per
// entry, so reordering or inserting entries changes the generated prices of the frames that
// follow.
constexpr std::array<std::pair<const char*, int>, 6> kFrames = {
    {{"m1", 60}, {"m5", 300}, {"m15", 900}, {"h1", 3600}, {"h4", 14400}, {"d1", 86400}}};

// Rounds to two decimals, for example 2350.126 to 2350.13, so that generated prices and money
// carry no long binary tails into the JSON.
double cents(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

// ---- AccountBuilder ----------------------------------------------------------------------------

AccountBuilder::AccountBuilder() : fields_(Json::object()), session_("session-1") {
  fields_["login"] = "51001";
  fields_["server"] = "Demo-Server";
  fields_["currency"] = "USD";
  fields_["balance"] = 1000.0;
  fields_["equity"] = 1000.0;
  fields_["floating_profit"] = 0.0;
  fields_["positions"] = 0;
  fields_["orders"] = 0;
  fields_["net_direction"] = "HEDGED";
  fields_["bridge_protocol_version"] = 3;
  fields_["bridge_build"] = "1.0.0";
  fields_["pure_ai"] = Json::object();
  fields_["martingale_ai"] = Json::object();
}

AccountBuilder& AccountBuilder::login(std::string value) { return set("login", std::move(value)); }
AccountBuilder& AccountBuilder::server(std::string value) { return set("server", std::move(value)); }
// The session is kept outside fields_. The status writers add it as bridge_session only when no
// field of that name was put in with set(), so a test can publish a session that differs from
// session_id().
AccountBuilder& AccountBuilder::session(std::string value) {
  session_ = std::move(value);
  return *this;
}
AccountBuilder& AccountBuilder::currency(std::string value) { return set("currency", std::move(value)); }
AccountBuilder& AccountBuilder::balance(double value) { return set("balance", value); }
AccountBuilder& AccountBuilder::equity(double value) { return set("equity", value); }
AccountBuilder& AccountBuilder::floating_profit(double value) { return set("floating_profit", value); }
AccountBuilder& AccountBuilder::positions(std::int64_t value) { return set("positions", value); }
AccountBuilder& AccountBuilder::orders(std::int64_t value) { return set("orders", value); }
AccountBuilder& AccountBuilder::protocol_version(Json value) { return set("bridge_protocol_version", std::move(value)); }
AccountBuilder& AccountBuilder::build(std::string value) { return set("bridge_build", std::move(value)); }
// Sets both sides of the quote together, so a published status does not mix a new bid with an old
// ask.
AccountBuilder& AccountBuilder::quote(double bid, double ask) {
  set("current_symbol_bid", bid);
  return set("current_symbol_ask", ask);
}
AccountBuilder& AccountBuilder::pure_ai(Json block) { return set("pure_ai", std::move(block)); }
AccountBuilder& AccountBuilder::martingale_ai(Json block) { return set("martingale_ai", std::move(block)); }
AccountBuilder& AccountBuilder::two_step(Json block) { return set("two_step", std::move(block)); }
// Writes any key, known or not, with any JSON type. The named setters go through here, so a later
// call for the same key replaces the earlier value.
AccountBuilder& AccountBuilder::set(const std::string& key, Json value) {
  fields_[key] = std::move(value);
  return *this;
}
// Takes a field out of the status altogether, which a reader can tell apart from one that is null
// or zero.
AccountBuilder& AccountBuilder::erase(const std::string& key) {
  fields_.erase(key);
  return *this;
}

// Raises the account wide counts to match the strategy block, so the two agree in the status. A
// negative count stays as given inside the block but becomes 0 at account level.
AccountBuilder trader_account(Json pure_ai) {
  // Both counts are read before pure_ai is moved into the builder below; afterwards its content
  // would be gone.
  const std::int64_t positions = loose::integer_or(loose::member(pure_ai, "positions"), 0);
  const std::int64_t orders = loose::integer_or(loose::member(pure_ai, "orders"), 0);
  return AccountBuilder().pure_ai(std::move(pure_ai)).positions(std::max<std::int64_t>(positions, 0))
      .orders(std::max<std::int64_t>(orders, 0));
}

// Builds the block of one open position. Profit is the price move in the position's direction
// times volume times 100: LONG 0.10 from 2350 to 2352 gives 2 * 0.10 * 100 = 20.00, and SHORT
// gives -20.00. A side other than "SHORT" counts as long, and the ticket also serves as the
// position identifier.
Json pure_ai_position(const std::string& side, double volume, double entry_price, double current_price,
                      double stop_loss, double take_profit, std::int64_t ticket) {
  const double direction = side == "SHORT" ? -1.0 : 1.0;
  return Json{{"positions", 1},
              {"orders", 0},
              {"side", side},
              {"volume", volume},
              {"entry_price", entry_price},
              {"current_price", current_price},
              {"stop_loss", stop_loss},
              {"take_profit", take_profit},
              {"floating_profit", cents((current_price - entry_price) * direction * volume * 100.0)},
              {"position_ticket", ticket},
              {"position_identifier", ticket}};
}

// Builds the block of one waiting order. It has no stop_loss or take_profit keys;
// apply_trader_command_locked adds them when the order stands alone.
Json pure_ai_pending(const std::string& side, const std::string& order_type, double order_price, double volume,
                     std::int64_t ticket) {
  return Json{{"positions", 0},     {"orders", 1},          {"side", side},
              {"volume", volume},   {"order_type", order_type}, {"order_price", order_price},
              {"order_ticket", ticket}};
}

// The exit price is written under two keys, exit_price and close_price, so a reader of either
// finds it.
Json ClosedTrade::to_json() const {
  Json trade = Json{{"position_identifier", position_identifier},
                    {"side", side},
                    {"symbol", symbol},
                    {"entry_price", entry_price},
                    {"exit_price", exit_price},
                    {"close_price", exit_price},
                    {"volume", volume},
                    {"realized_pnl", realized_pnl},
                    {"commission", commission},
                    {"swap", swap},
                    {"fee", fee},
                    {"close_time", close_time},
                    {"deal_reason", deal_reason}};
  // The duration key is left out when unset, so a reader meets a missing value and not a zero.
  if (duration_minutes) trade["duration_minutes"] = *duration_minutes;
  // The tag is cut to its first 12 characters, and an empty tag leaves the key out. Code that
  // matches a trade to a plan by this tag has to compare the same 12 characters.
  if (!plan_tag.empty()) trade["plan_tag"] = plan_tag.substr(0, 12);
  return trade;
}

Json two_step_position(const std::string& side, double volume, double entry_price, double current_price,
                       double stop_loss, double take_profit, std::int64_t ticket, std::int64_t position_time) {
  Json block = pure_ai_position(side, volume, entry_price, current_price, stop_loss, take_profit, ticket);
  block["symbol"] = "XAUUSDc";
  block["position_time"] = position_time;
  return block;
}

// Flattens the sides into one object by key prefix: long_side.positions becomes long_positions,
// and the hybrid one hybrid_long_positions. Without `hybrid` none of the hybrid keys exist, which
// differs from having them at zero.
Json martingale_ai_block(const MartingaleSide& long_side, const MartingaleSide& short_side, double bid, double ask,
                         const std::optional<std::pair<MartingaleSide, MartingaleSide>>& hybrid,
                         bool foreign_positions) {
  Json block = Json::object();
  auto put = [&](const std::string& prefix, const MartingaleSide& side) {
    block[prefix + "positions"] = side.positions;
    block[prefix + "orders"] = side.orders;
    block[prefix + "profit"] = side.profit;
    block[prefix + "volume"] = side.volume;
    block[prefix + "weighted_open_price"] = side.weighted_open_price;
    block[prefix + "oldest_position_time"] = side.oldest_position_time;
    block[prefix + "missing_tp"] = side.missing_tp;
    block[prefix + "orders_missing_tp"] = side.orders_missing_tp;
  };
  put("long_", long_side);
  put("short_", short_side);
  if (hybrid) {
    put("hybrid_long_", hybrid->first);
    put("hybrid_short_", hybrid->second);
    block["hybrid_realized_pnl_today"] = 0.0;
    block["hybrid_realized_history_available"] = true;
  }
  block["bid"] = bid;
  block["ask"] = ask;
  block["foreign_positions"] = foreign_positions;
  return block;
}

// Generates a repeatable random walk, oldest row first: the same arguments give the same rows.
// Each bar opens at the close of the one before. A count of 0 or less gives an empty list.
Json make_bar_rows(int count, std::int64_t newest_open, int period, double start_price, std::uint32_t seed,
                   bool milliseconds) {
  Json rows = Json::array();
  // The arithmetic is on 32-bit unsigned values, so overflow wraps in a defined way and the
  // sequence is the same on each run.
  std::uint32_t state = seed * 2654435761u + 1u;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The remainder lies in 0..2000, so dividing by 1000 and subtracting 1 gives steps of 0.001:
    // 500 becomes -0.5.
    return static_cast<double>((state >> 8) % 2001u) / 1000.0 - 1.0;  // -1..1
  };
  double price = start_price;
  for (int i = 0; i < count; ++i) {
    // Counts back from the newest bar. With count 3, newest_open 600 and period 60 the rows open
    // at 480, 540 and 600. The cast keeps the product in 64 bits for long histories of large
    // periods.
    const std::int64_t open_time = newest_open - static_cast<std::int64_t>(count - 1 - i) * period;
    const double open = cents(price);
    // The close moves at most 0.8 from the open. The order of the next() calls here and in the two
    // lines below fixes the sequence, so swapping them changes the generated data.
    const double close = cents(open + next() * 0.8);
    // The absolute value keeps the wick outside the body, so high is never below open or close,
    // and low never above them. Rounding cannot break this because open and close are already
    // whole cents.
    const double high = cents(std::max(open, close) + std::fabs(next()) * 0.3);
    const double low = cents(std::min(open, close) - std::fabs(next()) * 0.3);
    // Takes the volume from the current state without drawing again, which gives 50 to 249 and
    // leaves the price sequence untouched.
    const auto volume = static_cast<std::int64_t>(50 + (state % 200u));
    Json row = Json::object();
    row["time"] = milliseconds ? open_time * 1000 : open_time;
    row["open"] = open;
    row["high"] = high;
    row["low"] = low;
    row["close"] = close;
    row["volume"] = volume;
    rows.push_back(std::move(row));
    price = close;
  }
  return rows;
}

// The tick_size given here is the grid that off_tick_grid_locked measures prices against while a
// market with these rules is the current one.
Json FakeMarket::default_symbol_rules() {
  return Json{{"point", 0.01},
              {"tick_size", 0.01},
              {"digits", 2},
              {"stops_level_points", 10},
              {"freeze_level_points", 0},
              {"volume_min", 0.01},
              {"volume_step", 0.01},
              {"volume_max", 100.0},
              {"tick_value", 0.01},
              {"tick_value_loss", 0.01},
              {"tick_value_profit", 0.01},
              {"calculated_tick_loss", 0.01},
              {"contract_size", 100.0},
              {"spread_points", 20},
              {"estimated_round_trip_cost", 0.2},
              {"commission_round_trip", 0.0},
              {"commission", 0.0}};
}

// ---- AckScript ---------------------------------------------------------------------------------

AckScript AckScript::accept(Json fields) {
  AckScript script;
  script.fields = std::move(fields);
  return script;
}

// Unlike retcode_only(), the ack carries an error text. A null retcode leaves the retcode key out
// of the ack.
AckScript AckScript::reject(std::string error, Json retcode, Json fields) {
  AckScript script;
  script.kind = Kind::kReject;
  script.error = std::move(error);
  script.retcode = std::move(retcode);
  script.fields = std::move(fields);
  return script;
}

// The ack says success false with a retcode but gets no error key, so a client has to work from
// the code alone.
AckScript AckScript::retcode_only(std::int64_t retcode, Json fields) {
  AckScript script;
  script.kind = Kind::kRetcodeOnly;
  script.retcode = retcode;
  script.fields = std::move(fields);
  return script;
}

// Forces a session_mismatch ack even when the sessions agree or enforcement is off. The command
// then reaches neither broker model.
AckScript AckScript::session_mismatch() {
  AckScript script;
  script.kind = Kind::kSessionMismatch;
  script.retcode = nullptr;
  return script;
}

// Gives no ack and no effect on the broker models. A restart or account switch attached to the
// script still happens, because both run before the kind is looked at.
AckScript AckScript::none() {
  AckScript script;
  script.kind = Kind::kNone;
  return script;
}

// The command takes its full effect but its ack is dropped, so the client times out over something
// that was carried out.
AckScript AckScript::lost_answer() {
  AckScript script;
  script.lost = true;
  return script;
}

// With the trader broker model on, the ack says success but carries the old pure_ai block, and the
// account stays as it was.
AckScript AckScript::accepted_not_yet_visible(Json fields) {
  AckScript script = accept(std::move(fields));
  script.effect_not_yet_visible = true;
  return script;
}

// The delay counts in seconds of the fake clock, so the ack appears only after a test advances the
// clock that far.
AckScript& AckScript::after(double seconds) {
  delay = seconds;
  return *this;
}

AckScript& AckScript::restarting(std::string session) {
  restart_session = std::move(session);
  return *this;
}

AckScript& AckScript::switching_account(AccountBuilder account) {
  switch_account = std::move(account);
  return *this;
}

// Limits the script to one command name. Other commands pass it over, and it stays queued until
// its own command comes.
AckScript& AckScript::for_command(std::string command) {
  only_command = std::move(command);
  return *this;
}

// ---- FakeBridgeService -------------------------------------------------------------------------

FakeBridgeService::FakeBridgeService(fs::path mailbox_root, std::string terminal_id, FakeClock& clock)
    : clock_(clock), terminal_id_(std::move(terminal_id)), paths_(MailboxPaths::at(std::move(mailbox_root))) {
  // The directory has to exist before the first write, because write_file_locked puts its
  // temporary file there and creates no directories.
  fs::create_directories(paths_.root);
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
FakeBridgeService::~FakeBridgeService() { stop(); }

// Writes the instance lock file and starts the thread. A second call while it runs renews the lock
// file but starts no second thread.
void FakeBridgeService::start() {
  {
    std::lock_guard state(mutex_);
    // After a close_all that shut the terminal down the lock file stays away, until restart()
    // brings the terminal back.
    if (!terminal_stopped_) write_file_locked(paths_.instance_lock, "", 0.0);
  }
  std::lock_guard lock(loop_mutex_);
  if (running_) return;
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// Returns only after the thread has ended. It is a no-op when nothing runs, so an explicit stop
// followed by the destructor is fine.
void FakeBridgeService::stop() {
  {
    std::lock_guard lock(loop_mutex_);
    if (!running_) return;
    // The flag is set under loop_mutex_, so the loop cannot miss it between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  loop_cv_.notify_all();
  // The join happens without loop_mutex_: the thread needs that mutex to finish its current round,
  // and holding it here would block both.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(loop_mutex_);
  running_ = false;
}

double FakeBridgeService::now() const { return epoch_seconds(clock_.now()); }

void FakeBridgeService::run() {
  std::unique_lock lock(loop_mutex_);
  while (!stopping_) {
    // pass() runs with loop_mutex_ released, so settle() and stop() can post their requests while
    // a pass is working.
    lock.unlock();
    pass();
    lock.lock();
    ++passes_;
    loop_cv_.notify_all();
    // Waits at most 1 ms of real time, so files written by the client are noticed without a
    // signal. A wake that arrived during pass() skips the wait.
    if (!wake_) loop_cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_ || wake_; });
    wake_ = false;
  }
}

// Blocks until the service has seen everything done before the call. It must not be called on the
// service thread, which would then wait for passes that only it can make.
void FakeBridgeService::settle() {
  std::unique_lock lock(loop_mutex_);
  // Without a thread the pass runs on the caller's own thread, so a test can drive the service
  // step by step.
  if (!running_) {
    lock.unlock();
    pass();
    return;
  }
  // Two passes are needed because one may be half done already. With passes_ at 7 the pass that
  // ends as 8 may have begun before the caller's change; the one that ends as 9 began after it.
  const std::uint64_t target = passes_ + 2;
  while (passes_ < target && !stopping_) {
    wake_ = true;
    loop_cv_.notify_all();
    // The 30 seconds are real time, not fake clock time. They turn a stuck service into an error
    // in place of a test that hangs.
    if (!loop_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return passes_ >= target || stopping_; })) {
      throw std::runtime_error("fake bridge service stopped answering");
    }
  }
}

// Stands in for a real sleep: the client's pause moves the fake clock, and the files show the new
// time before the client looks again. The returned function holds `this`, so it must not outlive
// the service.
std::function<void(std::chrono::duration<double>)> FakeBridgeService::sleeper() {
  return [this](std::chrono::duration<double> pause) {
    clock_.advance(pause);
    settle();
  };
}

// The action runs on the first pass at or after its time. A time already past means the next pass.
void FakeBridgeService::at(double epoch_seconds, std::function<void(FakeBridgeService&)> action) {
  std::lock_guard lock(mutex_);
  scheduled_.push_back(Scheduled{epoch_seconds, std::move(action)});
}

// One round of the service. The order matters: actions come first so they can change what the rest
// sees, and acks come after the command so that one without delay goes out in the same pass.
void FakeBridgeService::pass() {
  std::vector<Scheduled> due;
  {
    std::lock_guard lock(mutex_);
    const double t = now();
    // Entries still in the future stay in front and the due ones move behind the split. The
    // partition is stable, so due actions run in the order they were added, not by time: one added
    // for 20 runs before one added later for 10 if both are due.
    auto split = std::stable_partition(scheduled_.begin(), scheduled_.end(), [&](const Scheduled& s) { return s.due > t; });
    std::move(split, scheduled_.end(), std::back_inserter(due));
    scheduled_.erase(split, scheduled_.end());
  }
  // The actions run without mutex_ held, so they may call the public methods. One that calls at()
  // schedules for a later pass, because `due` has already been taken out.
  for (Scheduled& s : due) s.action(*this);

  std::lock_guard lock(mutex_);
  const double t = now();
  // The heartbeat follows the fake clock: while the clock stands still no new status is written,
  // however many passes run.
  if (auto_heartbeat_ && t - last_heartbeat_ >= 1.0) publish_status_locked(0.0, 0.0);

  if (auto command = try_read_json(paths_.command); command && command->is_object()) {
    const std::string id = loose::text(command->value("id", Json("")));
    // The command file stays on disk and is read again on each pass, so the set of ids makes a
    // command run once. A command without an id is ignored, and one that reuses an id is not run
    // again.
    if (!id.empty() && handled_ids_.insert(id).second) handle_command_locked(*command);
  }

  // Splits off the acks whose delay is over, keeping their order. If several are due in one pass
  // they go to the same file and the last one remains there, while acks_ records each of them.
  auto ready = std::stable_partition(pending_acks_.begin(), pending_acks_.end(),
                                     [&](const PendingAck& a) { return a.due > now(); });
  for (auto it = ready; it != pending_acks_.end(); ++it) {
    write_file_locked(paths_.ack, loose::dump(it->ack, loose::kCompact), 0.0);
    acks_.push_back(it->ack);
  }
  pending_acks_.erase(ready, pending_acks_.end());

  try {
    const FileStamp stamp = stat_file(paths_.market_symbol);
    // A changed file stamp marks a new request, so rewriting the same symbol counts again in
    // market_requests_, while an untouched file is not read again.
    if (!market_request_stamp_ || *market_request_stamp_ != stamp) {
      market_request_stamp_ = stamp;
      if (auto request = try_read_json(paths_.market_symbol); request && request->is_object()) {
        requested_symbol_ = loose::text(request->value("symbol", Json("")));
        market_requests_.push_back(requested_symbol_);
        auto market = markets_.find(loose::lower(requested_symbol_));
        // A symbol that is already on show is not published again for a repeated request. Names
        // are compared in lower case, so "XAUUSD" finds a market stored as "xauusd".
        const bool already = current_market_ && loose::lower(current_market_->symbol) == loose::lower(requested_symbol_);
        if (market != markets_.end() && !already) publish_market_locked(market->second);
      }
    }
  } catch (const std::exception&) {
    // No request yet.
  }
  // Keeps the current market fresh once a second of fake time. A publication just made in this
  // pass has reset the timer, so the file is not written twice.
  if (auto_heartbeat_ && current_market_ && t - last_market_publish_ >= 1.0) publish_market_locked(*current_market_);
}

// Carries out one new command: picks the script, applies session changes, decides the ack, lets
// the models act and queues the answer. It is recorded first, so commands() also shows commands
// that get no ack.
void FakeBridgeService::handle_command_locked(const Json& command) {
  commands_.push_back(command);
  const std::string name = loose::text(command.value("command", Json("")));
  AckScript script = default_ack_;
  // The first queued script that fits is used up. With one for "pure_ai_close" and then a general
  // one, a "pure_ai_place" takes the general one and leaves the first waiting. The default ack is
  // never used up.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->only_command.empty() || it->only_command == name) {
      script = *it;
      scripts_.erase(it);
      break;
    }
  }
  // The restart comes before the session check, so with enforcement on a command carrying the old
  // session is answered with session_mismatch. restart() takes mutex_ again while pass() holds it,
  // so the code needs a mutex that its holder can lock again.
  if (script.restart_session) restart(*script.restart_session);
  if (script.switch_account) {
    account_ = *script.switch_account;
    publish_status_locked(0.0, 0.0);
  }
  if (script.kind == AckScript::Kind::kNone) return;

  const std::string command_session = loose::text(command.value("bridge_session", Json("")));
  Json ack = Json::object();
  ack["id"] = command.value("id", Json(""));
  ack["command_session"] = command_session;
  ack["bridge_session"] = account_.session_id();
  ack["terminal_id"] = terminal_id_;
  const auto expires_at = loose::number(command.value("expires_at", Json(nullptr)));
  if (script.kind == AckScript::Kind::kSessionMismatch || (enforce_session_ && command_session != account_.session_id())) {
    ack["success"] = false;
    ack["error"] = "session_mismatch";
  } else if (enforce_expiry_ && expires_at && *expires_at < now()) {
    // A command whose expires_at equals the current time is still accepted; only an earlier one is
    // refused.
    ack["success"] = false;
    ack["error"] = "command expired";
  } else if (const auto off_grid = enforce_tick_grid_ ? off_tick_grid_locked(command) : std::nullopt) {
    ack["success"] = false;
    ack["error"] = off_grid->first;
    ack["retcode"] = off_grid->second;
    ack["retcode_description"] = off_grid->first;
  } else {
    switch (script.kind) {
      case AckScript::Kind::kAccept:
        ack["success"] = true;
        ack["error"] = "";
        break;
      case AckScript::Kind::kReject:
        ack["success"] = false;
        ack["error"] = script.error;
        break;
      default:
        ack["success"] = false;
        break;
    }
    if (!script.retcode.is_null()) ack["retcode"] = script.retcode;
    ack["retcode_description"] = script.kind == AckScript::Kind::kAccept ? "done" : "rejected";
    if (script.fields.is_object()) {
      // Script fields are written last and may replace anything set above, including "success",
      // which decides below whether the models act.
      for (const auto& [key, value] : script.fields.items()) ack[key] = value;
    }
  }
  // The models see only accepted commands, and may still turn the ack into a refusal. That is why
  // "success" is read again before each later step.
  if (trader_broker_model_ && ack.value("success", false)) {
    if (script.effect_not_yet_visible) {
      ack["pure_ai"] = account_.fields().value("pure_ai", Json::object());
    } else {
      apply_trader_command_locked(name, command, ack);
    }
  }
  if (ladder_book_ && ack.value("success", false)) apply_ladder_command_locked(name, command, ack);
  // Evaluated after the models, so a close_all that ended in a refusal or was a dry run leaves the
  // terminal running.
  const bool shut_down = name == "close_all" && close_all_shuts_down_ && ack.value("success", false) &&
                         !loose::truthy(command.value("dry_run", Json(false)));
  // The delay starts now, on the fake clock. Effects on the account are already published at this
  // point, so a late or lost ack does not hold them back.
  if (!script.lost) pending_acks_.push_back(PendingAck{now() + script.delay, ack});
  // The reaction runs for refused commands and lost answers too, but not for a script of kind
  // kNone, which has returned above.
  if (auto reaction = reactions_.find(name); reaction != reactions_.end()) reaction->second(*this, command, ack);
  if (shut_down) {
    // Looks like a terminal that has gone: no more heartbeats and no lock file. restart() brings
    // the lock file back and writes one status; regular heartbeats need set_auto_heartbeat(true).
    auto_heartbeat_ = false;
    terminal_stopped_ = true;
    std::error_code ignored;
    fs::remove(paths_.instance_lock, ignored);
  }
}

// Returns the refusal text and code for the first price that is not a whole number of ticks, or
// nullopt. A dry run is not checked.
std::optional<std::pair<std::string, int>> FakeBridgeService::off_tick_grid_locked(const Json& command) const {
  if (loose::truthy(command.value("dry_run", Json(false)))) return std::nullopt;
  double tick = 0.01;
  // Uses the rules of the market on show, or 0.01 when there is none or its tick size is unusable.
  if (current_market_) tick = loose::finite_or(current_market_->symbol_rules.value("tick_size", Json(0.01)), 0.01);
  if (!(tick > 0)) return std::nullopt;
  const auto off = [&](const Json& value) {
    if (!value.is_number()) return false;
    const double price = value.get<double>();
    if (price == 0.0) return false;  // none: no stop or no target
    const double steps = price / tick;
    // The tolerance absorbs binary rounding in the division. With tick 0.01, 2350.15 gives about
    // 235015 steps and passes, while 2350.155 gives about 235015.5 and is refused.
    return std::fabs(steps - std::round(steps)) > 1e-6;
  };
  const auto check = [&](const Json& record) -> std::optional<std::pair<std::string, int>> {
    // A market entry fills at the quote; the price it carries is not the order's.
    const bool market = loose::upper(loose::text(record.value("entry_type", Json("")))) == "MARKET";
    for (const char* key : {"price", "entry_price", "trigger_price"}) {
      if (!market && record.contains(key) && off(record[key])) return std::make_pair(std::string("Invalid price"), 10015);
    }
    for (const char* key : {"stop_loss", "take_profit"}) {
      if (record.contains(key) && off(record[key])) return std::make_pair(std::string("Invalid stops"), 10016);
    }
    return std::nullopt;
  };
  if (auto refused = check(command)) return refused;
  // Each layer is checked by its own entry_type, not that of the enclosing command, so a layer
  // without one has its price checked.
  if (const auto layers = command.find("layers"); layers != command.end() && layers->is_array()) {
    for (const Json& layer : *layers) {
      if (!layer.is_object()) continue;
      if (auto refused = check(layer)) return refused;
    }
  }
  return std::nullopt;
}

void FakeBridgeService::set_enforce_tick_grid(bool on) {
  std::lock_guard lock(mutex_);
  enforce_tick_grid_ = on;
}

void FakeBridgeService::set_trader_broker_model(bool on) {
  std::lock_guard lock(mutex_);
  trader_broker_model_ = on;
}

// Applies an accepted trader command to the account's pure_ai block, publishes the status and puts
// the new block into the ack. Other command names change nothing here.
void FakeBridgeService::apply_trader_command_locked(const std::string& name, const Json& command, Json& ack) {
  if (name != "pure_ai_place" && name != "pure_ai_cancel" && name != "pure_ai_close" && name != "pure_ai_modify" &&
      name != "pure_ai_modify_all") {
    return;
  }
  Json pure = account_.fields().value("pure_ai", Json::object());
  if (!pure.is_object()) pure = Json::object();
  const bool hybrid = loose::lower(loose::text(command.value("strategy_origin", Json("")))) == "hybrid";
  // A command of hybrid origin works on the nested "hybrid" block, others on the outer one. Both
  // share the account wide counts, which is why those are changed by differences and not
  // overwritten.
  Json block = hybrid ? pure.value("hybrid", Json{{"positions", 0}, {"orders", 0}}) : pure;
  // Kept aside because the outer block may be replaced as a whole below, which would drop the
  // hybrid part nested in it.
  const Json hybrid_part = pure.value("hybrid", Json(nullptr));
  std::int64_t positions = loose::integer_or(account_.fields().value("positions", Json(0)), 0);
  std::int64_t orders = loose::integer_or(account_.fields().value("orders", Json(0)), 0);
  const std::int64_t had_positions = loose::integer_or(block.value("positions", Json(0)), 0);
  const std::int64_t had_orders = loose::integer_or(block.value("orders", Json(0)), 0);
  if (name == "pure_ai_place") {
    const std::string side = loose::upper(loose::text(command.value("side", Json("LONG"))));
    const std::string type = loose::upper(loose::text(command.value("entry_type", Json("MARKET"))));
    const double volume = loose::finite_or(command.value("volume", Json(0.01)), 0.01);
    const double price = loose::finite_or(command.value("price", Json(0.0)), 0.0);
    const double stop = loose::finite_or(command.value("stop_loss", Json(0.0)), 0.0);
    const double take = loose::finite_or(command.value("take_profit", Json(0.0)), 0.0);
    if (type == "MARKET" && had_positions > 0) {
      // The view sums the strategy's positions: total volume at the volume-weighted entry.
      const double had_volume = loose::finite_or(block.value("volume", Json(0.0)), 0.0);
      const double had_entry = loose::finite_or(block.value("entry_price", Json(price)), price);
      const double total = had_volume + volume;
      block["positions"] = had_positions + 1;
      block["volume"] = std::round(total * 100.0) / 100.0;
      // Weighted by volume: 0.10 at 2000 joined by 0.30 at 2004 gives (200 + 601.2) / 0.40 = 2003.
      // The new command's stop and target then hold for the whole position.
      block["entry_price"] = total > 0 ? (had_entry * had_volume + price * volume) / total : price;
      block["stop_loss"] = stop;
      block["take_profit"] = take;
      ++positions;
    } else if (type == "MARKET") {
      // The first position opens with the current price equal to its entry, so its floating profit
      // starts at 0.
      block = pure_ai_position(side, volume, price, price, stop, take, 9001 + had_positions);
      block["positions"] = had_positions + 1;
      ++positions;
    } else {
      // An entry type other than MARKET or LIMIT is taken as a stop order, so LONG with LIMIT
      // gives BUY_LIMIT and LONG with STOP gives BUY_STOP.
      const std::string order_type = (side == "LONG" ? "BUY_" : "SELL_") + std::string(type == "LIMIT" ? "LIMIT" : "STOP");
      Json order = pure_ai_pending(side, order_type, price, volume, 8001 + had_orders);
      if (had_positions > 0) {
        // An order beside a position: the view keeps the position and adds the order's fields.
        for (const char* key : {"order_type", "order_price", "order_ticket"}) block[key] = order[key];
      } else {
        block = order;
        block["stop_loss"] = stop;
        block["take_profit"] = take;
      }
      block["orders"] = had_orders + 1;
      ++orders;
    }
  } else if (name == "pure_ai_cancel") {
    block["orders"] = 0;
    // Only this strategy's own orders leave the account total; those of the other block stay
    // counted.
    orders -= had_orders;
  } else if (name == "pure_ai_modify" || name == "pure_ai_modify_all") {
    // As the terminal: the named position of the sender, stops on their own side of the price
    // (0 removes one); a refusal changes nothing.
    const auto refuse = [&](const std::string& error) {
      // Overturns the ack that was already marked as success. The caller returns straight after,
      // before anything is written back or published.
      ack["success"] = false;
      ack["error"] = error;
      ack["retcode_description"] = "rejected";
    };
    const double stop = loose::finite_or(command.value("stop_loss", Json(0.0)), 0.0);
    const double take = loose::finite_or(command.value("take_profit", Json(0.0)), 0.0);
    const double current = loose::finite_or(block.value("current_price", Json(0.0)), 0.0);
    const bool is_long = loose::upper(loose::text(block.value("side", Json("")))) == "LONG";
    const bool named = loose::integer_or(command.value("ticket", Json(0)), 0) ==
                       loose::integer_or(block.value("position_ticket", Json(0)), 0);
    // pure_ai_modify has to name the ticket of the position on show, while pure_ai_modify_all
    // needs only some position to exist.
    if (had_positions <= 0 || (name == "pure_ai_modify" && !named)) return refuse("position not found");
    if (stop < 0 || take < 0) return refuse("invalid stops");
    // A stop equal to the current price is refused as well: for LONG at 2350, a stop of 2350 fails
    // and 2349 passes. A zero stop means none, and an unknown current price skips the check.
    if (stop > 0 && current > 0 && (is_long ? stop >= current : stop <= current)) {
      return refuse("stop loss is on the wrong side of the price");
    }
    if (take > 0 && current > 0 && (is_long ? take <= current : take >= current)) {
      return refuse("take profit is on the wrong side of the price");
    }
    block["stop_loss"] = stop;
    block["take_profit"] = take;
  } else {
    if (had_positions > 0) {
      ClosedTrade closed;
      closed.position_identifier = loose::integer_or(block.value("position_identifier", Json(70001)), 70001);
      closed.side = loose::text(block.value("side", Json("LONG")));
      closed.entry_price = loose::finite_or(block.value("entry_price", Json(0.0)), 0.0);
      closed.exit_price = loose::finite_or(block.value("current_price", Json(0.0)), 0.0);
      closed.deal_reason = "EXPERT";
      // The replaced block keeps only the closed trade, so stale prices and tickets do not show up
      // beside a position count of 0. Waiting orders of the same strategy go with it.
      block = Json{{"positions", 0}, {"orders", 0}, {"last_closed", closed.to_json()}};
    } else {
      block = Json{{"positions", 0}, {"orders", 0}};
    }
    positions -= had_positions;
    orders -= had_orders;
  }
  if (hybrid) {
    pure["hybrid"] = block;
  } else {
    pure = block;
    if (!hybrid_part.is_null()) pure["hybrid"] = hybrid_part;
  }
  // The totals are kept at 0 or above, since a test may have set account counts lower than those
  // inside the block.
  account_.pure_ai(pure).positions(std::max<std::int64_t>(0, positions)).orders(std::max<std::int64_t>(0, orders));
  publish_status_locked(0.0, 0.0);
  ack["pure_ai"] = pure;
}

// Turns the ladder model on or off. `money_per_price_lot` is the money one lot gains per 1.0 of
// price movement. Turning it off keeps the items and the last published status.
void FakeBridgeService::set_ladder_book(bool on, double money_per_price_lot) {
  std::lock_guard lock(mutex_);
  ladder_book_ = on;
  ladder_money_ = money_per_price_lot;
  if (on) publish_ladder_locked();
}

void FakeBridgeService::set_ladder_hybrid_keys(bool on) {
  std::lock_guard lock(mutex_);
  ladder_hybrid_keys_ = on;
  if (ladder_book_) publish_ladder_locked();
}

void FakeBridgeService::set_user_positions(std::vector<double> volumes) {
  std::lock_guard lock(mutex_);
  user_positions_ = std::move(volumes);
  publish_ladder_locked();
}

void FakeBridgeService::set_ladder_quote(double bid, double ask) {
  std::lock_guard lock(mutex_);
  ladder_bid_ = bid;
  ladder_ask_ = ask;
  if (ladder_book_) publish_ladder_locked();
}

// Fills the `count` waiting orders of a side that the market would reach first; a count above the
// number waiting fills them all.
void FakeBridgeService::fill_ladder(const std::string& side, int count) {
  std::lock_guard lock(mutex_);
  std::vector<LadderItem*> waiting;
  for (LadderItem& item : ladder_)
    if (item.side == side && !item.filled) waiting.push_back(&item);
  const bool is_long = side == "LONG";
  std::stable_sort(waiting.begin(), waiting.end(), [&](const LadderItem* a, const LadderItem* b) {
    // A falling price meets the highest buy order first, a rising one the lowest sell order. With
    // LONG orders at 2335, 2345 and 2340, a count of 2 fills 2345 and 2340.
    return is_long ? a->price > b->price : a->price < b->price;
  });
  // The pointers lead into ladder_ itself, which holds as long as no item is added or removed
  // between collecting and filling them.
  for (int i = 0; i < count && i < static_cast<int>(waiting.size()); ++i) waiting[static_cast<std::size_t>(i)]->filled = true;
  publish_ladder_locked();
}

void FakeBridgeService::close_ladder_position(std::int64_t ticket) {
  std::lock_guard lock(mutex_);
  // Only a filled item counts as a position, so the ticket of a waiting order is left alone.
  std::erase_if(ladder_, [&](const LadderItem& item) { return item.ticket == ticket && item.filled; });
  publish_ladder_locked();
}

std::vector<FakeBridgeService::LadderItem> FakeBridgeService::ladder_items() const {
  std::lock_guard lock(mutex_);
  return ladder_;
}

void FakeBridgeService::apply_ladder_command_locked(const std::string& name, const Json& command, Json& ack) {
  if (loose::truthy(command.value("dry_run", Json(false)))) return;
  const std::string side = loose::upper(loose::text(command.value("side", Json(""))));
  const std::string origin = loose::lower(loose::text(command.value("strategy_origin", Json(""))));
  auto matches = [&](const LadderItem& item) {
    // An empty side or origin matches everything, which is why the ownership check below has to
    // come before any change.
    return (side.empty() || item.side == side) && (origin.empty() || item.origin == origin);
  };
  // Like the terminal, a management command reaches only the sender's tickets: one without an
  // origin that would touch another strategy's order is refused whole.
  const bool management = name == "martingale_ai_cancel" || name == "martingale_ai_close_side" ||
                          name == "martingale_ai_sync_tp" || name == "martingale_ai_sync_sl";
  if (management && origin.empty()) {
    // One foreign ticket on the side refuses the whole command, and nothing is changed or
    // published. With a side given, items of the other side do not matter.
    for (const LadderItem& item : ladder_) {
      if ((side.empty() || item.side == side) && item.origin != "martingale") {
        ack["success"] = false;
        ack["error"] = "ticket " + std::to_string(item.ticket) + " is not owned by the sender";
        ack["retcode_description"] = "rejected";
        return;
      }
    }
  }
  if (name == "martingale_ai_place") {
    LadderItem item;
    item.ticket = ladder_next_ticket_++;
    item.side = side;
    item.origin = origin.empty() ? std::string("martingale") : origin;
    item.plan_id = loose::text(command.value("plan_id", Json("")));
    item.price = loose::finite_or(command.value("price", Json(0.0)), 0.0);
    item.volume = loose::finite_or(command.value("volume", Json(0.0)), 0.0);
    item.stop_loss = loose::finite_or(command.value("stop_loss", Json(0.0)), 0.0);
    item.take_profit = loose::finite_or(command.value("take_profit", Json(0.0)), 0.0);
    ladder_.push_back(item);
    // A ticket number supplied by the script's fields wins over the ladder's own, so the ack may
    // name a ticket that ladder_items() does not have.
    if (!ack.contains("broker_order_ticket")) ack["broker_order_ticket"] = item.ticket;
  } else if (name == "martingale_ai_cancel") {
    std::erase_if(ladder_, [&](const LadderItem& item) { return !item.filled && matches(item); });
  } else if (name == "martingale_ai_close_side") {
    double realized = 0.0;
    std::string tag;
    bool closed_hybrid = false;
    for (const LadderItem& item : ladder_) {
      if (!item.filled || !matches(item)) continue;
      // A LONG closes at the bid and a SHORT at the ask. LONG 0.10 from 2340 with a bid of 2345
      // and 100 per price and lot gives 5 * 0.10 * 100 = 50.
      realized += (item.side == "LONG" ? ladder_bid_ - item.price : item.price - ladder_ask_) * item.volume * ladder_money_;
      if (item.origin == "hybrid") {
        closed_hybrid = true;
        tag = item.plan_id.substr(0, 12);
      }
    }
    // Only hybrid closings are reported as a last closed trade. Hybrid items get this far only
    // when the sender's origin is "hybrid", so the realized sum then holds no other strategy's
    // money.
    if (closed_hybrid) {
      ClosedTrade closed;
      closed.side = side;
      closed.realized_pnl = std::round(realized * 100.0) / 100.0;
      closed.plan_tag = tag;
      ladder_last_closed_ = closed.to_json();
    }
    // Removes waiting orders along with the filled positions that match, unlike
    // martingale_ai_cancel, which spares the filled ones.
    std::erase_if(ladder_, matches);
  } else if (name == "martingale_ai_sync_tp") {
    // The target goes to positions and waiting orders alike and replaces whatever they had.
    const double tp = loose::finite_or(command.value("take_profit", Json(0.0)), 0.0);
    for (LadderItem& item : ladder_)
      if (matches(item)) item.take_profit = tp;
  } else if (name == "martingale_ai_sync_sl") {
    const double sl = loose::finite_or(command.value("stop_loss", Json(0.0)), 0.0);
    for (LadderItem& item : ladder_) {
      if (!matches(item)) continue;
      // An existing stop moves only up for LONG and only down for SHORT. With a LONG stop at 2330,
      // a sync to 2335 moves it and one to 2325 leaves it; an item without a stop takes the new
      // one.
      const bool tighter = item.stop_loss <= 0 || (item.side == "LONG" ? sl > item.stop_loss : sl < item.stop_loss);
      if (tighter) item.stop_loss = sl;
    }
  } else {
    return;
  }
  publish_ladder_locked();
}

// Rebuilds the martingale_ai block and the account totals from ladder_ each time, so any change to
// an item or the quote has to end with this call to become visible.
void FakeBridgeService::publish_ladder_locked() {
  auto side_of = [&](const std::string& side, bool hybrid_only) {
    MartingaleSide out;
    double weighted = 0.0;
    for (const LadderItem& item : ladder_) {
      if (item.side != side || (hybrid_only && item.origin != "hybrid")) continue;
      if (item.filled) {
        ++out.positions;
        out.volume += item.volume;
        weighted += item.price * item.volume;
        out.profit += (side == "LONG" ? ladder_bid_ - item.price : item.price - ladder_ask_) * item.volume * ladder_money_;
        if (item.take_profit <= 0) ++out.missing_tp;
      } else {
        ++out.orders;
        if (item.take_profit <= 0) ++out.orders_missing_tp;
      }
    }
    // Divides by the volume before that is rounded below. 0.01 at 2340 with 0.03 at 2336 gives
    // 93.48 / 0.04 = 2337. The test for a positive volume avoids dividing by zero when nothing is
    // filled.
    if (out.volume > 0) out.weighted_open_price = std::round(weighted / out.volume * 100000.0) / 100000.0;
    out.volume = std::round(out.volume * 100.0) / 100.0;
    out.profit = std::round(out.profit * 100.0) / 100.0;
    return out;
  };
  // These sides hold the items of all origins, hybrid ones included. The hybrid keys repeat part
  // of them, so adding the two would count hybrid items twice.
  const MartingaleSide long_side = side_of("LONG", false);
  const MartingaleSide short_side = side_of("SHORT", false);
  std::optional<std::pair<MartingaleSide, MartingaleSide>> hybrid;
  if (ladder_hybrid_keys_) hybrid = std::pair{side_of("LONG", true), side_of("SHORT", true)};
  Json block = martingale_ai_block(long_side, short_side, ladder_bid_, ladder_ask_, hybrid);
  if (ladder_hybrid_keys_) block["hybrid_last_closed"] = ladder_last_closed_;
  // User positions raise the account's position count but are missing from the martingale_ai
  // block, so the two counts differ by exactly that number.
  account_.martingale_ai(block)
      .positions(long_side.positions + short_side.positions + static_cast<std::int64_t>(user_positions_.size()))
      .orders(long_side.orders + short_side.orders)
      .floating_profit(std::round((long_side.profit + short_side.profit) * 100.0) / 100.0);
  // These volumes cover user positions and filled ladder items together: a user's 0.50 beside
  // ladder fills of 0.01 and 0.02 gives a total of 0.53 and a largest of 0.50.
  if (!user_positions_.empty()) {
    double total = 0.0;
    double largest = 0.0;
    for (double volume : user_positions_) {
      total += volume;
      largest = std::max(largest, volume);
    }
    for (const LadderItem& item : ladder_) {
      if (!item.filled) continue;
      total += item.volume;
      largest = std::max(largest, item.volume);
    }
    account_.set("total_position_volume", std::round(total * 100.0) / 100.0).set("largest_position_volume", largest);
  }
  // Until a quote has been set, the account's own bid and ask stay as they are.
  if (ladder_bid_ > 0) account_.quote(ladder_bid_, ladder_ask_);
  publish_status_locked(0.0, 0.0);
}

void FakeBridgeService::set_account(AccountBuilder account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
  publish_status_locked(0.0, 0.0);
}

AccountBuilder FakeBridgeService::account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

std::string FakeBridgeService::session() const {
  std::lock_guard lock(mutex_);
  return account_.session_id();
}

// A negative file_age means the file is as old as its heartbeat. Giving both separately allows a
// fresh file with an old timestamp, or the reverse.
void FakeBridgeService::publish_status(double heartbeat_age, double file_age) {
  std::lock_guard lock(mutex_);
  publish_status_locked(heartbeat_age, file_age < 0.0 ? heartbeat_age : file_age);
}

void FakeBridgeService::publish_status_locked(double heartbeat_age, double file_age) {
  const double t = now();
  Json status = Json::object();
  status["terminal_id"] = terminal_id_;
  status["timestamp"] = static_cast<std::int64_t>(std::floor(t - heartbeat_age));
  // Account fields are copied after the terminal id and timestamp, so a field of the same name
  // overrides them.
  for (const auto& [key, value] : account_.fields().items()) status[key] = value;
  if (!account_.fields().contains("bridge_session")) status["bridge_session"] = account_.session_id();
  write_file_locked(paths_.status, loose::dump(status, loose::kCompact), file_age);
  // The age counts for the automatic heartbeat as well: after publish_status(30) the next pass
  // sees 30 seconds gone and writes a fresh status. A test that needs the stale one to stay has to
  // switch the automatic heartbeat off.
  last_heartbeat_ = t - heartbeat_age;
}

void FakeBridgeService::publish_status_at(std::int64_t timestamp, std::optional<std::int64_t> revision_ns) {
  std::lock_guard lock(mutex_);
  publish_status_at_locked(timestamp, revision_ns);
}

void FakeBridgeService::publish_status_at_locked(std::int64_t timestamp, std::optional<std::int64_t> revision_ns) {
  const double t = now();
  Json status = Json::object();
  status["terminal_id"] = terminal_id_;
  status["timestamp"] = timestamp;
  for (const auto& [key, value] : account_.fields().items()) status[key] = value;
  // Set a second time because the copy above may have replaced it with a "timestamp" field of the
  // account; here the argument has to win.
  status["timestamp"] = timestamp;
  if (!account_.fields().contains("bridge_session")) status["bridge_session"] = account_.session_id();
  // The file time lands close to revision_ns but not exactly on it: the value goes through a
  // double, and write_file_locked adds its own few nanoseconds.
  const double file_age = revision_ns ? t - static_cast<double>(*revision_ns) / 1e9 : 0.0;
  write_file_locked(paths_.status, loose::dump(status, loose::kCompact), file_age);
  last_heartbeat_ = static_cast<double>(timestamp);
}

void FakeBridgeService::script_publications(std::vector<Publication> publications) {
  for (Publication& publication : publications) {
    // Each action owns a copy of its publication, since the vector is gone when it runs. It locks
    // mutex_ itself because pass() runs actions unlocked.
    at(publication.at, [publication](FakeBridgeService& service) {
      std::lock_guard lock(service.mutex_);
      if (publication.account) service.account_ = *publication.account;
      service.publish_status_at_locked(publication.timestamp.value_or(static_cast<std::int64_t>(std::floor(service.now()))),
                                       publication.revision_ns);
    });
  }
}

// Gives the account a new session and publishes it at once. Fields, queued scripts and handled ids
// carry over, so an id used before the restart is still ignored after it.
void FakeBridgeService::restart(std::string new_session) {
  std::lock_guard lock(mutex_);
  if (terminal_stopped_) {
    terminal_stopped_ = false;
    write_file_locked(paths_.instance_lock, "", 0.0);
  }
  account_.session(std::move(new_session));
  publish_status_locked(0.0, 0.0);
}

void FakeBridgeService::set_auto_heartbeat(bool on) {
  std::lock_guard lock(mutex_);
  auto_heartbeat_ = on;
}

// Puts any bytes under a mailbox name, such as broken JSON. An automatic heartbeat may soon
// overwrite a status or market file written this way.
void FakeBridgeService::write_raw(const std::string& name, const std::string& bytes, double file_age) {
  std::lock_guard lock(mutex_);
  write_file_locked(paths_.root / name, bytes, file_age);
}

void FakeBridgeService::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  fs::remove(paths_.root / name, ignored);
}

// Writes to a temporary file and renames it, so a reader sees either the old content or the new
// and never half of one. The temporary file sits in the same directory because a rename has to
// stay within one file system.
void FakeBridgeService::write_file_locked(const fs::path& path, const std::string& bytes, double file_age) {
  const std::uint64_t counter = ++write_counter_;
  const fs::path temp = path.parent_path() / (".fake." + path.filename().string() + "." + std::to_string(counter) + ".tmp");
  {
    // The block closes the stream before the time is stamped; a later flush would set the
    // modification time to the real clock again.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("fake bridge service cannot write " + temp.string());
  }
  // A distinct nanosecond per write, so two writes at one fake instant still differ.
  const auto mtime_ns = static_cast<std::int64_t>(std::llround((now() - file_age) * 1e9)) +
                        static_cast<std::int64_t>(counter % 1000000);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
  // Stamped before the rename, so the file never appears under its final name with a real clock
  // time.
  if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) throw std::runtime_error("fake bridge service cannot stamp " + temp.string());
  fs::rename(temp, path);
}

void FakeBridgeService::set_market(FakeMarket market) {
  std::lock_guard lock(mutex_);
  const std::string key = loose::lower(market.symbol);
  markets_[key] = market;
  // A client may ask for a symbol before the test provides it. The request is remembered, so the
  // market goes out as soon as it is set.
  if (loose::lower(requested_symbol_) == key) publish_market_locked(market);
}

void FakeBridgeService::publish_market(const FakeMarket& market) {
  std::lock_guard lock(mutex_);
  publish_market_locked(market);
}

// Writes the market file from `market`, filling in what it leaves open from the account, and makes
// it the current market that pass() keeps refreshing.
void FakeBridgeService::publish_market_locked(const FakeMarket& market) {
  const double t = now();
  const Json& account = account_.fields();
  Json out = Json::object();
  out["terminal_id"] = market.terminal_id.value_or(terminal_id_);
  // Session, terminal, login and server can each be overridden, so a market file can seem to
  // belong to another account than the status.
  out["bridge_session"] = market.session.value_or(account_.session_id());
  out["login"] = market.login ? Json(*market.login) : account.value("login", Json(""));
  out["server"] = market.server ? Json(*market.server) : account.value("server", Json(""));
  out["symbol"] = market.symbol;
  out["bid"] = market.bid;
  out["ask"] = market.ask;
  const auto newest_m1 = static_cast<std::int64_t>(std::floor(t - market.latest_bar_age));
  std::uint32_t seed = 1;
  for (const auto& [key, period] : kFrames) {
    // Raised before a frame can be skipped, so omitting one frame or scripting its rows leaves the
    // generated prices of the others unchanged.
    ++seed;
    if (market.omit_frames.count(key)) continue;
    if (auto rows = market.frame_rows.find(key); rows != market.frame_rows.end()) {
      // Rows given by the test are written as they are, without the broker offset or a conversion
      // to milliseconds.
      out[key] = rows->second;
      continue;
    }
    // Integer division rounds down to the start of the period: for m5, 1700000123 becomes
    // 1700000100. The m1 frame is not aligned, so its newest bar opens exactly latest_bar_age
    // seconds before now.
    const std::int64_t newest = period == 60 ? newest_m1 : newest_m1 / period * period;
    out[key] = make_bar_rows(market.bars, newest + market.broker_offset, period, 2350.0, seed, market.millisecond_times);
  }
  out["symbol_rules"] = market.symbol_rules;
  Json ticks = Json::array();
  const auto now_msc = static_cast<std::int64_t>(std::floor((t + static_cast<double>(market.broker_offset)) * 1000.0));
  for (int i = 0; i < market.ticks; ++i) {
    // Ticks are 250 ms apart and end at the present: three ticks lie 500, 250 and 0 ms back. Their
    // times carry the broker offset, as the generated bars do.
    ticks.push_back(Json{{"time_msc", now_msc - static_cast<std::int64_t>(market.ticks - 1 - i) * 250},
                         {"bid", market.bid},
                         {"ask", market.ask}});
  }
  out["recent_ticks"] = std::move(ticks);
  out["tick_age_seconds"] = 0.25;
  if (market.timestamp_age) out["timestamp"] = static_cast<std::int64_t>(std::floor(t - *market.timestamp_age));
  // The declared offset is separate from broker_offset, which shifts the actual times, so a test
  // can declare a wrong offset or none.
  if (market.declared_offset) {
    if (market.declared_in_time_normalization) {
      out["time_normalization"] = Json{{"broker_utc_offset_seconds", *market.declared_offset}};
    } else {
      out["broker_utc_offset_seconds"] = *market.declared_offset;
    }
  }
  if (market.extra.is_object()) {
    // Written last, so an extra key can replace any part of the file, including the symbol or the
    // session.
    for (const auto& [key, value] : market.extra.items()) out[key] = value;
  }
  write_file_locked(paths_.market, loose::dump(out, loose::kCompact), market.file_age);
  current_market_ = market;
  last_market_publish_ = t;
}

std::vector<std::string> FakeBridgeService::market_requests() const {
  std::lock_guard lock(mutex_);
  return market_requests_;
}

void FakeBridgeService::script(AckScript ack) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(ack));
}

// One reaction is kept per command name; setting another replaces it. It is called in the middle
// of handling the command, while pass() holds mutex_.
void FakeBridgeService::on_command(std::string command, CommandReaction reaction) {
  std::lock_guard lock(mutex_);
  reactions_[std::move(command)] = std::move(reaction);
}

void FakeBridgeService::set_default_ack(AckScript ack) {
  std::lock_guard lock(mutex_);
  default_ack_ = std::move(ack);
}

void FakeBridgeService::set_enforce_session(bool on) {
  std::lock_guard lock(mutex_);
  enforce_session_ = on;
}

void FakeBridgeService::set_enforce_expiry(bool on) {
  std::lock_guard lock(mutex_);
  enforce_expiry_ = on;
}

void FakeBridgeService::set_close_all_shuts_down(bool on) {
  std::lock_guard lock(mutex_);
  close_all_shuts_down_ = on;
}

bool FakeBridgeService::terminal_stopped() const {
  std::lock_guard lock(mutex_);
  return terminal_stopped_;
}

std::vector<Json> FakeBridgeService::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t FakeBridgeService::command_count() const {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

// Gives the newest command taken, or nullopt before the first one.
std::optional<Json> FakeBridgeService::last_command() const {
  std::lock_guard lock(mutex_);
  if (commands_.empty()) return std::nullopt;
  return commands_.back();
}

// Holds only acks that were actually written. Delayed ones appear once they are due, and lost ones
// not at all.
std::vector<Json> FakeBridgeService::acks() const {
  std::lock_guard lock(mutex_);
  return acks_;
}

// ---- FakeMt5 -----------------------------------------------------------------------------------

FakeMt5::FakeMt5(AccountBuilder account, BridgeOptions options) {
  data_dir = temp.path() / "MetaQuotes" / "Terminal" / "0123456789ABCDEF";
  fs::create_directories(data_dir);
  const fs::path common = temp.path() / "Common" / "Files";
  // The service and the bridge have to meet in the same mailbox, so the id is derived from the
  // same data directory that the bridge is given below.
  const std::string id = terminal_binding_id(data_dir);
  service = std::make_unique<FakeBridgeService>(MailboxPaths::for_terminal(common, id).root, id, clock);
  // The account is set before the thread starts, so the first status on disk already shows it and
  // not the defaults.
  service->set_account(std::move(account));
  service->start();
  options.clock = &clock;
  // A sleep supplied by the test is kept. Otherwise waiting in the bridge advances the fake clock
  // and lets the service answer, so timeouts pass without real delay.
  if (!options.sleep) options.sleep = service->sleeper();
  options.common_files_dir = common;
  bridge = std::make_unique<Mt5Bridge>(data_dir, std::move(options));
}

FakeMt5::~FakeMt5() {
  // The bridge goes first because its sleep function may hold a pointer to the service, and it may
  // still use the mailbox while it shuts down.
  bridge.reset();
  if (service) service->stop();
}

}  // namespace brightloom::testing
