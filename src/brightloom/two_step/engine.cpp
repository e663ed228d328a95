/*
 * Runs the two-step strategy as one worker thread plus control calls that may come from other
 * threads. Each pass reads an MT5 snapshot, binds files to the account and symbol, records a newly
 * seen close, and then picks one branch: review or monitor a held position, wait on a stored entry
 * intent or block, or ask for a new decision. The controls and the worker meet in state_, the
 * entry intent and block, the paths and the remembered identifiers, which are read and written
 * under lock_. Shutdown sets the stop source first, then disables, then clears running_ and wakes
 * the waits, so nothing new goes out while the worker ends.
 */
#include "brightloom/two_step/engine.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/two_step/engine_evidence.h"

namespace brightloom::two_step {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdleMessage = "2step模式未启动";
constexpr std::string_view kStoppedMessage = "2step已停止；现有仓位继续由券商SL/TP保护，不自动平仓";
constexpr std::string_view kBridgeWaitMessage = "等待MT5桥接，未发送交易命令";
constexpr std::string_view kWeekendMessage = "2step周末休市：暂停Qorv分析及新开仓；已有仓位仍由券商SL/TP保护";
constexpr std::string_view kHeldMessage = "2step持仓由券商SL/TP保护；等待下一次Qorv持仓复核";
constexpr std::string_view kOwnershipMessage = "发现2step未识别挂单，停止新开仓并等待状态同步";
constexpr std::string_view kForeignActivity = "账户存在其他模式、手工或未知仓位/挂单；2step要求账户隔离后启动";
// Delay before the next analysis after a failed pass. The loop itself still runs again after one
// second, so closes and held positions are followed in the meantime.
constexpr double kErrorRetrySeconds = 15.0;
// Lifetime of the entry block that _capture_closed sets after a close.
constexpr double kClosePauseSeconds = 60.0;

// Falls back to 0, so a zero here does not tell an absent count from a real zero.
// _supports_two_step makes that distinction and has to pass before the counts are used to allow an
// entry.
std::int64_t count_of(const Json& owned, std::string_view key) {
  return loose::integer_or(loose::member(owned, key), 0);
}

// Linux allows 15 characters plus the terminator. The name used by loop(), "two-step-engine", is
// exactly 15 long; a longer one would be rejected, and the result is not looked at here.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// next_analysis_at is in epoch seconds, and 0.0 means due at once. A plan that was never set
// becomes null, so the key is present either way.
Json TwoStepState::to_json() const {
  return Json{{"enabled", enabled},
              {"mode", mode},
              {"message", message},
              {"last_plan", last_plan ? *last_plan : Json(nullptr)},
              {"last_ai", last_ai},
              {"next_analysis_at", next_analysis_at},
              {"safety_locked", safety_locked}};
}

// Weekdays count from Monday as 0. The closed span runs from Saturday 05:00 to Monday 06:00
// Beijing time: Saturday 04:59 is open, 05:00 is closed, Monday 05:59 is closed and 06:00 is open.
// Symbols marked as 24x7 candidates leave before the calendar is looked at.
bool _weekend_closed(const Config& config, Moment now) {
  const InstrumentContext instrument = instrument_context(config.get(keys::trading_symbol));
  if (loose::truthy(loose::member(instrument, "is_24x7_candidate"))) return false;
  const bool gold = loose::text(loose::member(instrument, "base_asset")) == "XAU";
  // Gold is held to the closed span whatever the filter setting says; the setting decides only for
  // the other symbols.
  if (!gold && !config.get(keys::weekend_filter_enabled)) return false;
  const BeijingTime beijing = to_beijing(now);
  if (beijing.weekday == 5) return beijing.hour >= 5;
  if (beijing.weekday == 6) return true;
  if (beijing.weekday == 0) return beijing.hour < 6;
  return false;
}

// ---- Construction and controls ------------------------------------------------------------------

TwoStepEngine::TwoStepEngine(Config& config, LoggerPtr logger, Mt5Bridge& bridge, fs::path root,
                             TwoStepEngineOptions options)
    : config_(config),
      logger_(logger ? std::move(logger) : application_logger()),
      bridge_(bridge),
      root_(std::move(root)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      qorv_(options_.qorv) {
  const fs::path calendar = root_ / "data" / "economic_calendar_cache.json";
  event_context_ = options_.calendar_base_url.empty()
                       ? std::make_unique<EventContext>(calendar, clock_)
                       : std::make_unique<EventContext>(calendar, clock_, options_.calendar_base_url);
  delta_ = pure_ai::delta_feed_for(loose::trim(config_.get(keys::trading_symbol)), clock_, options_.delta_hosts);
  // Until an online snapshot with a login arrives, files go to this "unbound" folder, so records
  // made before the account is known do not mix with those of a real account.
  set_paths(root_ / "log_2step", root_ / "data" / "scopes" / "two_step" / "unbound");
  // Started last, because loop() uses the paths, the feeds and the clock as soon as it runs.
  if (options_.start_worker) worker_ = std::thread([this] { loop(); });
}

// stop() waits only for a bounded time, while the join here has no limit, since members must not
// be destroyed under a running worker. The thread id check keeps the worker from joining itself.
TwoStepEngine::~TwoStepEngine() {
  stop();
  // A worker that outlived stop()'s bound still uses this engine; its requests end soon after the stop.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// Holds lock_ throughout while _activate_scope and set_paths take it again, so lock_ has to be a
// recursive mutex. state_ is written only after the last check, so a refusal leaves the flag, mode
// and message as they were.
void TwoStepEngine::enable() {
  std::lock_guard guard(lock_);
  const fs::path executable = config_.get(keys::mt5_executable);
  std::error_code error;
  if (executable.empty() || !fs::is_regular_file(executable, error)) {
    throw RuntimeError("2step需要先配置MT5程序和数据目录");
  }
  const AccountState account = bridge_.read_fresh_state();
  if (!account.online || account.bridge_session.empty()) throw RuntimeError("MT5桥接尚未就绪");
  if (!_supports_two_step(account)) throw RuntimeError(_bridge_capability_message(account));
  // Comes before the entry state is cleared and the flag is set, so the first enabled pass already
  // writes to this account's files.
  _activate_scope(account);
  const Json owned = _owned(account);
  // The account-wide totals must equal what the two-step block claims. With 2 positions on the
  // account and 1 owned, the other belongs to someone else and enabling is refused; 1 and 1
  // passes, and the worker then takes up the held position.
  if (account.positions != count_of(owned, "positions") || account.orders != count_of(owned, "orders")) {
    throw RuntimeError(std::string(kForeignActivity));
  }
  state_.enabled = true;
  state_.mode = "ANALYZING";
  state_.message = "2step已开启，Qorv正在检查行情";
  // Makes the analysis due on the worker's next pass. A disabled pass pauses for one second, so
  // the worker notices the flag without being woken.
  state_.next_analysis_at = 0.0;
  entry_intent_.reset();
  entry_block_.reset();
}

// Sends no close. Dropping the intent and block keeps a later enable() from acting on an entry
// planned before the switch-off.
void TwoStepEngine::disable() {
  {
    std::lock_guard guard(lock_);
    state_.enabled = false;
    entry_intent_.reset();
    entry_block_.reset();
    state_.mode = "IDLE";
    state_.message = std::string(kStoppedMessage);
  }
  // Called after lock_ is released by this scope. It wakes a provider wait in progress; pause()
  // sleeps on, since its condition is running_ and not the enable flag.
  wake_waiters();
}

void TwoStepEngine::stop() {
  // First: requests on their way end and nothing new is sent while the worker winds down.
  stop_source_.request_stop();
  disable();
  // Must be cleared before the second wake, because pause() ends only when it sees running_ false;
  // the wake inside disable() came too early for that.
  running_ = false;
  wake_waiters();
  // Waits for the flag that loop() sets as its last act, up to the deadline. If the worker is
  // slower, stop() returns with only a warning and the destructor does the final join.
  if (!join_when_ended(worker_, [this] { return worker_ended_.load(); }, deadline_in(STOP_JOIN_SECONDS))) {
    logger_->warn("2step stopped; its worker is still ending on its own");
  }
}

// Answers true when the caller must discard the AI answer it just received, because the stop came
// while the request was under way.
bool TwoStepEngine::answer_dropped_after_stop(std::string_view role) const {
  if (!stop_source_.stop_requested()) return false;
  logger_->info("2step {} answer dropped: the engine was stopped", role);
  return true;
}

void TwoStepEngine::set_analysis_only(bool enabled) { config_.set(keys::analysis_only, Json(enabled)); }

TwoStepState TwoStepEngine::status() const {
  std::lock_guard guard(lock_);
  return state_;
}

// Reads the bridge before taking lock_, so a slow read does not block the other callers. Unlike
// pass(), it stores the snapshot even when it is offline.
TwoStepState TwoStepEngine::refresh() {
  AccountState account = bridge_.read_state();
  std::lock_guard guard(lock_);
  last_account_ = std::move(account);
  return state_;
}

// Works in four steps: check that a close may be sent, switch trading off, send it, then confirm
// it from a fresh snapshot. A throw after the switch-off leaves the engine disabled, so a failed
// or unconfirmed close is not followed by a new entry.
BridgeAck TwoStepEngine::safe_close() {
  // A close the user started before the stop finishes on its own thread; none starts after it.
  if (stop_source_.stop_requested()) throw RuntimeError("2step已停止，未发送平仓命令；现有仓位继续由券商SL/TP保护");
  // A dry-run setting must never turn a manual close into a real one, nor report a close as done.
  if (config_.get(keys::dry_run)) throw RuntimeError("2step处于演练模式（dry_run），未发送平仓命令");
  const AccountState before = bridge_.read_fresh_state();
  if (!before.online || before.bridge_session.empty()) throw RuntimeError("无法确认MT5桥接状态，未发送平仓命令");
  // The user asked out: from here no pass of the loop may open a new entry, whatever the close gives.
  switch_off();
  const BridgeAck ack = bridge_.execute("two_step_close", before.bridge_session, Json::object(), false);
  // Only a JSON boolean true counts as confirmed. A missing field, the number 1 or the text "true"
  // is treated as a refusal.
  if (!ack.get("success").is_boolean() || !ack.get("success").get<bool>()) {
    throw RuntimeError("2step平仓未确认：" + ack.reason("桥接拒绝"));
  }
  const AccountState after = bridge_.read_fresh_state();
  // An offline read shows nothing either way; only a fresh online snapshot can confirm the close.
  if (!after.online) throw RuntimeError("2step平仓未确认：平仓后无法读取MT5状态，请检查订单状态");
  // The acknowledgement alone is not enough: a position still shown by the terminal turns the
  // result into an error, and then neither the record nor disable() below is reached.
  if (count_of(_owned(after), "positions") > 0) {
    throw RuntimeError("桥接已确认命令，但MT5仍报告2step持仓；请检查订单状态");
  }
  _record(Json{{"event", "manual_close_acknowledged"}, {"before", _owned(before)}, {"ack", ack.record()}});
  disable();
  return ack;
}

// ---- The common engine surface --------------------------------------------------------------------

EngineState TwoStepEngine::engine_state() const {
  // The state, scope, account and intent are copied under one lock, so the caller sees them as
  // they stood at the same moment.
  std::lock_guard guard(lock_);
  Json attributes = Json::object();
  if (scope_) {
    attributes["scope"] = Json{{"log_root", scope_->log_root().string()},
                               {"data_root", scope_->data_root().string()},
                               {"journal_root", scope_->journal_root().string()},
                               {"curve_path", scope_->curve_path().string()}};
  }
  if (last_account_) attributes["last_account"] = account_state_to_json(*last_account_);
  if (entry_intent_) {
    attributes["entry_intent"] = Json{{"choice", loose::member(*entry_intent_, "choice")},
                                      {"trigger", loose::member(*entry_intent_, "trigger")},
                                      {"expires_at", loose::member(*entry_intent_, "expires_at")}};
  }
  return engine_state_from_record(state_.to_json(), "enabled", std::move(attributes));
}

// Leaves mode, message, intent and block untouched, unlike disable(). safe_close() relies on this
// to stop entries before the outcome of the close is known.
void TwoStepEngine::switch_off() {
  {
    std::lock_guard guard(lock_);
    state_.enabled = false;
  }
  wake_waiters();
}

Json TwoStepEngine::safe_exit(const SafeExitRequest&) { return safe_close().record(); }

EngineState TwoStepEngine::refresh_step() {
  refresh();
  return engine_state();
}

Json TwoStepEngine::open_venue() { throw RuntimeError("2step模式没有自己的交易端"); }

Json TwoStepEngine::display_status(const std::optional<AccountState>&) {
  const TwoStepState state = status();
  return Json{{"mode", state.mode}, {"message", state.message}};
}

// ---- Accessors ------------------------------------------------------------------------------------

std::optional<ScopePaths> TwoStepEngine::scope() const {
  std::lock_guard guard(lock_);
  return scope_;
}

std::optional<AccountState> TwoStepEngine::last_account() const {
  std::lock_guard guard(lock_);
  return last_account_;
}

// A numeric member that is missing or not finite reads as 0.0 in the view; entry_intent_record()
// gives the unconverted record.
std::optional<EntryIntentView> TwoStepEngine::entry_intent() const {
  std::lock_guard guard(lock_);
  if (!entry_intent_) return std::nullopt;
  return EntryIntentView{loose::text(loose::member(*entry_intent_, "choice")),
                         loose::finite_or(loose::member(*entry_intent_, "trigger"), 0.0),
                         loose::finite_or(loose::member(*entry_intent_, "expires_at"), 0.0)};
}

std::optional<TwoStepEntryIntent> TwoStepEngine::entry_intent_record() const {
  std::lock_guard guard(lock_);
  return entry_intent_;
}

std::optional<TwoStepEntryBlock> TwoStepEngine::entry_block() const {
  std::lock_guard guard(lock_);
  return entry_block_;
}

// Returns the whole set in one copy. The single accessors below each lock separately, so a caller
// that needs several paths of one scope should call this once; a scope change could fall between
// two accessor calls.
TwoStepEngine::Paths TwoStepEngine::paths() const {
  std::lock_guard guard(lock_);
  return paths_;
}

fs::path TwoStepEngine::log_root() const { return paths().log_root; }
fs::path TwoStepEngine::data_root() const { return paths().data_root; }
fs::path TwoStepEngine::history_path() const { return paths().history; }
fs::path TwoStepEngine::terminal_ledger_path() const { return paths().ledger; }
fs::path TwoStepEngine::account_path() const { return paths().account; }
fs::path TwoStepEngine::position_plan_path() const { return paths().position_plan; }
fs::path TwoStepEngine::events_path() const { return paths().log_root / "events.jsonl"; }

std::string TwoStepEngine::identity() const {
  std::lock_guard guard(lock_);
  return identity_;
}

double TwoStepEngine::now_seconds() const { return epoch_seconds(clock_.now()); }

bool TwoStepEngine::enabled() const {
  std::lock_guard guard(lock_);
  return state_.enabled;
}

// ---- Status writes --------------------------------------------------------------------------------

void TwoStepEngine::set_mode(std::string mode, std::string message) {
  std::lock_guard guard(lock_);
  state_.mode = std::move(mode);
  state_.message = std::move(message);
}

void TwoStepEngine::set_next_analysis_in(double seconds) { set_next_analysis_at(now_seconds() + seconds); }

void TwoStepEngine::set_next_analysis_at(double epoch_seconds) {
  std::lock_guard guard(lock_);
  state_.next_analysis_at = epoch_seconds;
}

void TwoStepEngine::set_last_plan(TwoStepDecision plan) {
  std::lock_guard guard(lock_);
  state_.last_plan = std::move(plan);
}

void TwoStepEngine::set_last_ai(Json last_ai) {
  std::lock_guard guard(lock_);
  state_.last_ai = std::move(last_ai);
}

void TwoStepEngine::set_entry_intent(std::optional<TwoStepEntryIntent> intent) {
  std::lock_guard guard(lock_);
  entry_intent_ = std::move(intent);
}

void TwoStepEngine::set_entry_block(std::optional<TwoStepEntryBlock> block) {
  std::lock_guard guard(lock_);
  entry_block_ = std::move(block);
}

void TwoStepEngine::clear_entry_state() {
  std::lock_guard guard(lock_);
  entry_intent_.reset();
  entry_block_.reset();
}

// ---- Account readings -----------------------------------------------------------------------------

TwoStepActivity TwoStepEngine::_owned(const AccountState& account) {
  return account.two_step.is_object() ? account.two_step : Json::object();
}

bool TwoStepEngine::_automatic_execution_enabled() const {
  // A dry-run setting would otherwise let real orders out, since the two-step commands always
  // go with dry_run false.
  return running() && enabled() && !config_.get(keys::analysis_only) && !config_.get(keys::dry_run);
}

// Needs both count keys, even when their values are 0. Without this check an older bridge that
// sends no block would look like a flat account and allow an entry.
bool TwoStepEngine::_supports_two_step(const AccountState& account) {
  return account.two_step.is_object() && account.two_step.contains("positions") && account.two_step.contains("orders");
}

std::string TwoStepEngine::_bridge_capability_message(const AccountState& account) {
  // From protocol 3 on, the text asks to check the data folder and wait for the sync; below it,
  // for example 2, it asks to replace the bridge files.
  if (account.bridge_protocol_version >= 3) {
    return "MT5桥接尚未提供完整2step订单归属；请检查运行的MT5是否对应设置中的数据目录，等待同步；若持续缺失，空仓后重新启动"
           "BrightloomBridge";
  }
  return "运行中的MT5桥接不支持2step订单归属；请复制安装包中的桥接文件，并在空仓后停止并重新启动BrightloomBridge（仅刷新导航器不会"
         "生效）";
}

void TwoStepEngine::_activate_scope(const AccountState& account) {
  if (!account.online || account.login.empty()) return;
  const std::string symbol = config_.get(keys::trading_symbol);
  const std::string account_key = mt5_account_key(account);
  // The symbol is lowercased, so a change of letter case alone keeps the scope and the entry
  // state. A different account or symbol gives a new identity.
  const std::string identity = account_key + "|" + loose::lower(symbol);
  std::lock_guard guard(lock_);
  if (identity == identity_) return;
  ScopePaths scope(root_, "two_step", symbol, account_key);
  // Done before any member changes: if the folders cannot be prepared and this throws, the old
  // identity stays and the next pass tries again.
  scope.ensure();
  scope_ = scope;
  identity_ = identity;
  set_paths(scope.log_root(), scope.data_root());
  // These identifiers and the entry state belong to the previous account or symbol. Kept, they
  // could suppress the first close or position plan of the new scope, or carry a planned entry
  // over to it.
  last_closed_id_.clear();
  last_position_identifier_.clear();
  last_protection_check_at_ = 0.0;
  entry_intent_.reset();
  entry_block_.reset();
}

void TwoStepEngine::set_paths(const fs::path& log_root, const fs::path& data_root) {
  std::lock_guard guard(lock_);
  paths_.log_root = log_root;
  paths_.data_root = data_root;
  paths_.history = data_root / "history.jsonl";
  paths_.ledger = data_root / "recent_terminal_trades.jsonl";
  paths_.account = data_root / "daily_account.json";
  paths_.position_plan = data_root / "active_position_plan.json";
}

bool TwoStepEngine::_is_weekend_closed() const { return _weekend_closed(config_, clock_.now()); }

// Tells whether a fresh snapshot still shows the position an earlier decision was about. Login,
// server, identifier, ticket and symbol must match and exactly one position must be open; with 0
// or 2 the answer is false, as the decision may no longer fit.
bool TwoStepEngine::_same_position(const AccountState& account, const AccountState& fresh,
                                   const TwoStepActivity& owned) const {
  if (!fresh.online || fresh.bridge_session.empty()) return false;
  if (fresh.login != account.login || fresh.server != account.server) return false;
  const Json current = _owned(fresh);
  if (count_of(current, "positions") != 1) return false;
  for (const char* key : {"position_identifier", "position_ticket"}) {
    if (loose::text(loose::member(current, key)) != loose::text(loose::member(owned, key))) return false;
  }
  std::string held_symbol = loose::text(loose::member(owned, "symbol"));
  // An owned block without a symbol is taken to hold the configured one, compared without regard
  // to case.
  if (held_symbol.empty()) held_symbol = config_.get(keys::trading_symbol);
  return loose::lower(loose::text(loose::member(current, "symbol"))) == loose::lower(held_symbol);
}

// ---- The worker -----------------------------------------------------------------------------------

void TwoStepEngine::loop() {
  name_this_thread("two-step-engine");
  {
    // Puts the stop flag over this thread's requests, so they are refused or ended once stop()
    // sets it.
    const ScopedRequestStop scope(stop_source_);
    while (running()) {
      const double next_pause = run_once();
      if (!running()) break;
      pause(next_pause);
    }
  }
  // Set last, since stop() takes it to mean that a join will return almost at once.
  worker_ended_ = true;
}

void TwoStepEngine::pause(double seconds) {
  if (!running()) return;
  // A supplied sleeper replaces the wait entirely, so wake_waiters() does not cut it short.
  if (options_.sleeper) {
    options_.sleeper(seconds);
    return;
  }
  std::unique_lock wait(wait_mutex_);
  // The condition is tested again after each wake, so spurious wakes and the notify from disable()
  // or switch_off() do not shorten the pause.
  wait_cv_.wait_for(wait, std::chrono::duration<double>(seconds), [this] { return !running(); });
}

void TwoStepEngine::wake_waiters() {
  std::shared_ptr<ProviderSlot> slot;
  {
    std::lock_guard guard(lock_);
    // Copies the shared pointer so the slot stays alive after lock_ is released, even if the
    // waiting side lets go of it.
    slot = waiting_slot_;
  }
  { std::lock_guard wait(wait_mutex_); }
  wait_cv_.notify_all();
  if (slot) wake_slot(*slot);
}

void TwoStepEngine::wake_slot(ProviderSlot& slot) {
  {
    std::lock_guard guard(slot.mutex);
    // Set under the slot's own mutex before the notify, so a waiter that has not yet gone to sleep
    // still finds it.
    slot.wake = true;
  }
  slot.cv.notify_all();
}

// Keeps an exception derived from std::exception from ending the worker thread, and returns the
// seconds to pause before the next pass.
double TwoStepEngine::run_once() {
  try {
    return pass();
  } catch (const std::exception& exc) {
    const std::string text = exc.what();
    if (stop_source_.stop_requested()) {
      // The stop cut this pass short: the state keeps what stop() left.
      logger_->info("2step pass ended: the engine was stopped ({})", text);
      return 1.0;
    }
    {
      std::lock_guard guard(lock_);
      state_.mode = "ERROR";
      state_.message = "2step本轮未执行：" + text;
      // Moves only the analysis back. With a failure at 1000.0 it is next due at 1015.0, while
      // passes go on about every second.
      state_.next_analysis_at = now_seconds() + kErrorRetrySeconds;
    }
    logger_->warn("2step cycle failed: {}", text);
    return 1.0;
  }
}

// The order of the checks is the priority: connection, ownership support, weekend, held position,
// stray orders, entry intent, entry block, new analysis. The first that applies ends the pass, and
// the return value is the pause in seconds.
double TwoStepEngine::pass() {
  const AccountState account = bridge_.read_state();
  if (account.online) {
    {
      std::lock_guard guard(lock_);
      last_account_ = account;
    }
    // Scope first, then the close, so the close is written to the files of the account it came
    // from. Both run before the enabled check, because the broker's stop loss or take profit can
    // close a position while the engine is off.
    _activate_scope(account);
    _capture_closed(account);
  }
  if (!enabled()) return 1.0;
  if (!account.online || account.bridge_session.empty()) {
    set_mode("BRIDGE_WAIT", std::string(kBridgeWaitMessage));
    return 1.0;
  }
  if (!_supports_two_step(account)) {
    set_mode("BRIDGE_WAIT", _bridge_capability_message(account));
    return 1.0;
  }
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", std::string(kWeekendMessage));
    return 2.0;
  }
  const Json owned = _owned(account);
  const double next_analysis_at = status().next_analysis_at;
  if (count_of(owned, "positions") >= 1) {
    // An open position makes any planned entry obsolete; left in place, the intent could be acted
    // on after this position closes.
    clear_entry_state();
    const std::string identifier = loose::text(loose::member(owned, "position_identifier"));
    std::string remembered;
    {
      std::lock_guard guard(lock_);
      remembered = last_position_identifier_;
    }
    // The identifier is stored only when the plan was remembered, so a failed attempt is repeated
    // on the next pass.
    if (!identifier.empty() && identifier != remembered && _remember_position_plan(owned)) {
      std::lock_guard guard(lock_);
      last_position_identifier_ = identifier;
    }
    if (now_seconds() >= next_analysis_at) {
      _review_position(account, owned);
    } else if (!_monitor_position(account, owned)) {
      set_mode("POSITION_HELD", std::string(kHeldMessage));
    }
    return 1.0;
  }
  // Reached only without a position. Orders alone match no entry this loop is waiting for, so it
  // opens nothing until they disappear from the snapshot.
  if (count_of(owned, "orders") >= 1) {
    clear_entry_state();
    set_mode("OWNERSHIP_REVIEW", std::string(kOwnershipMessage));
    return 2.0;
  }
  bool has_intent = false;
  bool has_block = false;
  {
    std::lock_guard guard(lock_);
    has_intent = entry_intent_.has_value();
    has_block = entry_block_.has_value();
  }
  // An intent or block holds back _open_decision even when the analysis is already due. Of the
  // two, the intent is checked first.
  if (has_intent) {
    _check_entry_intent(account);
  } else if (has_block) {
    _check_entry_block();
  } else if (now_seconds() >= next_analysis_at) {
    {
      std::lock_guard guard(lock_);
      last_position_identifier_.clear();
    }
    _open_decision(account);
  }
  return 1.0;
}

// ---- Terminal closes ------------------------------------------------------------------------------

void TwoStepEngine::_capture_closed(const AccountState& account) {
  // Kept as a named local because closed may refer into it; reading the member from a temporary
  // could leave a dangling reference.
  const Json owned = _owned(account);
  const Json& closed = loose::member(owned, "last_closed");
  if (!closed.is_object()) return;
  const std::string identifier = loose::text(loose::member(closed, "position_identifier"));
  {
    std::lock_guard guard(lock_);
    if (identifier.empty() || identifier == last_closed_id_) return;
    // Remembered before the work below, because the bridge repeats last_closed in later snapshots
    // and each close should be recorded once.
    last_closed_id_ = identifier;
  }
  Json trade = closed;
  if (!trade.contains("duration_minutes")) {
    // The stored plan supplies the opening time only if it carries the same identifier; a plan
    // left from another position would give a wrong duration.
    if (auto plan = try_read_json(position_plan_path());
        plan && plan->is_object() && loose::text(loose::member(*plan, "position_identifier")) == identifier) {
      const double opened = loose::finite_or(loose::member(*plan, "position_time"), 0.0);
      const double closed_at = loose::finite_or(loose::member(trade, "close_time"), 0.0);
      // Missing times read as 0.0 and fail this test, so no duration is written. Opened at 1000
      // and closed at 1400 gives 400 / 60, stored as 6.67 minutes.
      if (opened > 0 && closed_at >= opened) trade["duration_minutes"] = loose::round_half_even((closed_at - opened) / 60.0, 2);
    }
  }
  _record(Json{{"event", "terminal_close"}, {"trade", trade}});

  std::string symbol = loose::trim(loose::text(loose::member(trade, "symbol")));
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);
  double bar_time = 0.0;
  // The bar time is optional: if the market read fails or has no closed one-minute bar with a UTC
  // time, it stays 0.0 and the entry block below is still set.
  try {
    if (auto market = bridge_.read_market(symbol, 0.0)) {
      const BarSeries bars = detail::_closed_bars(*market, Timeframe::kM1, 1);
      if (!bars.empty() && bars.back().has_time_utc) bar_time = static_cast<double>(bars.back().time);
    }
  } catch (const std::exception&) {
    bar_time = 0.0;
  }
  Json midpoint = loose::member(trade, "exit_price");
  if (midpoint.is_null()) midpoint = loose::member(trade, "close_price");
  // Holds back a new entry right after a close. A close handled at 5000.0 gives an expiry of
  // 5060.0; midpoint takes the exit price, else the close price, and is null when the trade has
  // neither.
  set_entry_block(Json{{"symbol", symbol},
                       {"bar_time", bar_time},
                       {"midpoint", midpoint},
                       {"spread", 0.0},
                       {"move", 0.0},
                       {"until_new_bar", true},
                       {"expires_at", now_seconds() + kClosePauseSeconds}});
}

}  // namespace brightloom::two_step
