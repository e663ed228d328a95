/*
 * Holds the run state of one martingale engine and the operations that change it: binding to an
 * account, switching smart trading, requesting exits, saving, and starting or ending worker
 * threads. Changes to state_ are made inside a Section, and when the outermost one closes a copy
 * is published for readers, who need not wait for the main lock. An analysis epoch and stop flags
 * separate current work from work that was switched off or belongs to an earlier scope. The
 * constructor builds the bridge, the AI and the reviewer first, then loads the unbound state file,
 * and last may bind the remembered account, which loads that account's own file.
 */
#include "brightloom/martingale/controller.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLegacyGroup = "martingale";

// Whatever is not LONG, in either letter case, is read as short, including an empty string.
std::string side_prefix(std::string_view side) { return loose::upper(side) == "LONG" ? "long" : "short"; }

// A missing or non-finite number reads as 0, so callers treat 0 as "not reported".
double number_member(const Json& object, const std::string& key) {
  return loose::finite_or(loose::member(object, key), 0.0);
}
}  // namespace

// ---- Lock sections and the published copy ------------------------------------------------------

Controller::Section::Section(const Controller& owner) : owner_(owner) {
  // Sections nest on one thread, as when enable_smart saves the state, so the same thread takes
  // this lock again. The depth counts the open sections and is touched only while the lock is
  // held.
  owner_._lock.lock();
  ++owner_.lock_depth_;
}

Controller::Section::~Section() {
  // Publishing waits for the outermost section, so readers never see a change that is half done.
  // It comes before the unlock, so copies are published in the order in which the changes were
  // made.
  if (--owner_.lock_depth_ == 0) owner_.publish();
  owner_._lock.unlock();
}

void Controller::publish() const {
  std::lock_guard guard(published_mutex_);
  // A section that changed nothing leaves the readers' copy (and its version) as it is.
  if (published_ == state_) return;
  published_ = state_;
  ++published_version_;
}

// Returns the copy last published, without waiting for a section that may be held for long. Code
// inside an open section that calls this gets the state from before that section's changes; it
// must read state_ to see them.
RuntimeState Controller::state() const {
  std::lock_guard guard(published_mutex_);
  return published_;
}

void Controller::update_state(const std::function<void(RuntimeState&)>& change) {
  Section section(*this);
  change(state_);
}

// ---- Construction --------------------------------------------------------------------------------

Controller::Controller(Config& config, LoggerPtr logger, MartingaleBridge* bridge, std::string runtime_mode,
                       ControllerOptions options)
    : config_(config),
      logger_(logger ? std::move(logger) : application_logger()),
      runtime_mode_(std::move(runtime_mode)),
      options_(std::move(options)),
      root_(options_.data_root.empty() ? ROOT() : options_.data_root),
      clock_(options_.clock ? options_.clock : &system_clock()),
      bridge_(bridge) {
  // Without a bridge from the caller the controller owns both layers. The martingale bridge is
  // built on a reference to the MT5 one, so owned_mt5_ has to exist first and outlive it.
  if (!bridge_) {
    owned_mt5_ = std::make_unique<Mt5Bridge>(config_.get(keys::mt5_data_dir));
    owned_bridge_ = std::make_unique<Mt5MartingaleBridge>(*owned_mt5_);
    bridge_ = owned_bridge_.get();
  }
  AiControllerOptions ai_options = options_.ai;
  if (!ai_options.clock) ai_options.clock = clock_;
  ai_ = std::make_unique<AiController>(config_.get(keys::provider_config), bridge_, logger_, trading_symbol(),
                                       is_hybrid() ? std::string(RUNTIME_MODE_HYBRID) : std::string(), ai_options);
  daily_reviewer_ = std::make_unique<DailyReviewer>(root_, config_.get(keys::provider_config),
                                                    is_hybrid() ? "hybrid" : "martingale", clock_);
  daily_reviewer_->set_services(
      {options_.ai.client, std::make_shared<const KnowledgeBase>(root_, options_.ai.knowledge), logger_});
  // Held to the end of the constructor: loading and scope binding below open nested sections, so
  // readers get one copy with the finished state instead of the steps in between.
  Section section(*this);
  const std::string external_symbol = config_.get(keys::external_gold_symbol);
  external_market_ = options_.external_market_base_url.empty()
                         ? std::make_shared<ExternalGoldMarket>(external_symbol)
                         : std::make_shared<ExternalGoldMarket>(external_symbol, options_.external_market_base_url, logger_);
  order_flow_ = pure_ai::delta_feed_for(trading_symbol(), *clock_, options_.delta_hosts);
  _ai4_lock_dir = root_ / "data" / "ai4_locks";
  std::error_code ec;
  fs::create_directories(_ai4_lock_dir, ec);
  // The shared settings name both symbols; the exchange controller's copy no longer knows the MT5 one.
  const bool withheld = options_.bind_remembered_mt5_account && sort_shared_runtime_state(root_, config_, *logger_);
  if (!options_.unbound_state_file.empty()) {
    _state_path = root_ / options_.unbound_state_file;
  } else {
    _state_path = is_hybrid() ? root_ / HYBRID_UNBOUND_STATE_FILE : root_ / RUNTIME_STATE_FILE;
  }
  _load_runtime_state();
  if (withheld && !is_hybrid())
    state_.message = "旧版共享运行状态中的智能交易开关或安全退出请求无法确认属于本引擎，未执行；请核对账户持仓后再操作";
  if (options_.bind_remembered_mt5_account) {
    if (auto remembered = remembered_mt5_account(root_)) Controller::_activate_scope(*remembered);
  }
}

Controller::~Controller() {
  // A controller that goes sends nothing more: its workers' requests end at once.
  stop_source_.request_stop();
  wait_for_workers();
}

// ---- Workers ----------------------------------------------------------------------------------------

void Controller::start_worker(std::string name, std::function<void()> work) {
  // After the stop the work is dropped with a log line and the caller gets no error, so work that
  // must happen may not rely on a worker started this late.
  if (stop_source_.stop_requested()) {
    logger_->info("Martingale worker {} not started: the engine was asked to stop", name.empty() ? "unnamed" : name);
    return;
  }
  // Shared between the thread and its list entry, so the thread can still set it while the entry
  // is being moved to another list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard guard(workers_mutex_);
  // Finished threads are joined here so the list does not grow with each start. The join is short,
  // because setting the flag is the last thing a worker does.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // The stop flag is fetched while the thread is being created, not inside it, so the worker
  // belongs to the run that started it even if that run is ended before its first statement.
  std::thread thread([this, name, work = std::move(work), done, stop = worker_stop_flag()] {
    // Every request of the worker ends soon after the controller's stop; none is sent after it.
    ScopedRequestStop scope(stop);
    // An exception leaving a thread function would end the whole process, so failures stop here
    // and are logged under the worker's name.
    try {
      work();
    } catch (const std::exception& error) {
      logger_->error("Martingale worker {} failed: {}", name.empty() ? "unnamed" : name, error.what());
    } catch (...) {
      logger_->error("Martingale worker {} failed", name.empty() ? "unnamed" : name);
    }
    done->store(true);
  });
  workers_.push_back(Worker{std::move(thread), std::move(done), name.empty() ? std::string("unnamed") : name});
}

// Returns true once no worker is running, false when the time is up. The list is checked before
// the deadline, so a timeout of 0 still collects finished workers. They are moved out and joined
// without the mutex, so start_worker is not held up by a join.
bool Controller::wait_for_workers_for(double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    std::vector<Worker> finished;
    bool running = false;
    {
      std::lock_guard guard(workers_mutex_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = workers_.erase(it);
        } else {
          running = true;
          ++it;
        }
      }
    }
    for (auto& worker : finished)
      if (worker.thread.joinable()) worker.thread.join();
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

StopFlag Controller::worker_stop_flag() {
  std::lock_guard guard(run_stop_mutex_);
  return run_stop_.flag();
}

// Stops the requests of the workers started so far, then installs a fresh source so that workers
// started later can send again. After the engine's final stop the old source stays, and a later
// worker would get a flag that is already set.
void Controller::end_requests_under_way() {
  std::lock_guard guard(run_stop_mutex_);
  run_stop_.request_stop();
  if (!stop_source_.stop_requested()) run_stop_ = StopSource();
}

void Controller::throw_if_stopping() const {
  // Two stops are tested: the engine's final one and the one in force for the current request. The
  // second also covers a run that was ended by an exit or a switch-off while the engine itself
  // goes on.
  if (stop_source_.stop_requested() || request_stop_requested())
    throw RequestStoppedError("交易已停止，命令未发送");
}

void Controller::request_stop() noexcept {
  // Set before the run stop on purpose. If end_requests_under_way swaps in a fresh source before
  // this, the lines below stop that fresh one; if it runs after, it sees the stop and installs
  // none. Either way no unstopped source remains.
  stop_source_.request_stop();
  // The workers send under the run stop: a quit that only asks must reach them too.
  std::lock_guard guard(run_stop_mutex_);
  run_stop_.request_stop();
}

void Controller::stop() {
  // First and without the lock: a pass that holds it sends nothing more from here on.
  request_stop();
  {
    Section section(*this);
    if (state_.exit_active()) {
      // Kept in the run state: the next start resumes it.
      state_.message = std::string(EXIT_SAVED_AT_STOP_MESSAGE) + state_.exit_reason;
      logger_->warn("Safe exit not finished at stop (mode={} reason={}); it resumes at the next start", state_.mode,
                    state_.exit_reason);
    }
    _save_runtime_state();
  }
  // The section above is closed before this wait, since a worker that needs the lock to finish
  // could otherwise not end. The wait is limited: workers still running afterwards are named in
  // the log and left for wait_for_workers.
  if (wait_for_workers_for(STOP_WORKER_WAIT_SECONDS)) return;
  logger_->warn("Martingale workers still running at stop: {}", fmt::join(running_worker_names(), ", "));
}

std::vector<std::string> Controller::running_worker_names() {
  std::vector<std::string> names;
  std::lock_guard guard(workers_mutex_);
  for (const Worker& worker : workers_)
    if (!worker.done->load()) names.push_back(worker.name);
  return names;
}

void Controller::wait_for_workers() {
  // After a stop, a limited wait comes first just so that slow workers can be named in the log.
  // The loop below then waits for as long as it takes.
  if (stop_source_.stop_requested() && !wait_for_workers_for(STOP_WORKER_WAIT_SECONDS)) {
    logger_->warn("Martingale workers still running after the stop, waiting for them to end: {}",
                  fmt::join(running_worker_names(), ", "));
  }
  for (;;) {
    std::vector<Worker> running;
    {
      std::lock_guard guard(workers_mutex_);
      // The list is swapped out so the joins run without the mutex, which a worker may need to
      // start another one. The loop repeats until it finds the list empty, so workers added during
      // the joins are waited for too.
      running.swap(workers_);
    }
    if (running.empty()) return;
    for (auto& worker : running)
      if (worker.thread.joinable()) worker.thread.join();
  }
}

// ---- Small readings ------------------------------------------------------------------------------

double Controller::now_seconds() const { return epoch_seconds(clock_->now()); }

void Controller::sleep_for(double seconds) {
  if (options_.sleeper) {
    options_.sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

std::string Controller::trading_symbol() const { return config_.get(keys::trading_symbol); }
// Trimmed and lower-cased, so " AI_Pending " in the settings still matches the "ai_pending" that
// other methods compare with.
std::string Controller::execution_mode() const { return loose::lower(loose::trim(config_.get(keys::martingale_execution_mode))); }
bool Controller::live_ai_pending() const { return execution_mode() == "ai_pending" && !config_.get(keys::analysis_only); }
std::string Controller::currency_of(const AccountState& account) const {
  return account.currency.empty() ? config_.get(keys::account_currency) : account.currency;
}

fs::path Controller::state_path() const {
  Section section(*this);
  return _state_path;
}
std::string Controller::scope_identity() const {
  Section section(*this);
  return _scope_identity;
}
std::string Controller::last_filter_ai3_key() const {
  Section section(*this);
  return _last_filter_ai3_key;
}
std::shared_ptr<ExternalGoldMarket> Controller::external_market() const {
  Section section(*this);
  return external_market_;
}
std::shared_ptr<pure_ai::DeltaFeed> Controller::order_flow() const {
  Section section(*this);
  return order_flow_;
}

// ---- Persistence ------------------------------------------------------------------------------

bool Controller::_save_runtime_state() {
  Section section(*this);
  // No version is passed, because inside an outer section the state may differ from the published
  // copy. The next _save_runtime_state_if_changed therefore compares the whole record once.
  return write_runtime_record(runtime_state_record(state_, _last_filter_ai3_key), std::nullopt);
}

bool Controller::_save_runtime_state_if_changed() {
  Section section(*this);
  // The version of the published copy when the state is still that copy: a state unchanged since
  // the save of that version gives the record that save wrote, without building it again.
  std::optional<std::uint64_t> version;
  {
    std::lock_guard guard(published_mutex_);
    if (published_ == state_) version = published_version_;
  }
  const auto file_kept = [this] {
    // The remembered save counts only for the same path and an unchanged file stamp. After a scope
    // change, or when something else replaced or removed the file, it is written again even if the
    // state is the same.
    if (!saved_record_ || saved_record_->path != _state_path) return false;
    try {
      return stat_file(_state_path) == saved_record_->stamp;
    } catch (const std::exception&) {
      return false;  // gone or unreadable: written again
    }
  };
  if (version && saved_record_ && saved_record_->version == version &&
      saved_record_->filter_key == _last_filter_ai3_key && file_kept())
    return true;
  Json record = runtime_state_record(state_, _last_filter_ai3_key);
  if (saved_record_ && saved_record_->record == record && file_kept()) {
    // The state moved on in a way the record does not show. Noting the new version lets the next
    // call return at the first test without building the record.
    saved_record_->version = version;
    saved_record_->filter_key = _last_filter_ai3_key;
    return true;
  }
  return write_runtime_record(std::move(record), version);
}

bool Controller::write_runtime_record(Json record, std::optional<std::uint64_t> version) {
  // Forgotten before the write, so a failed save leaves no claim that the file is up to date and
  // the next attempt writes again.
  saved_record_.reset();
  const std::string text = runtime_state_text(record);
  AtomicWriteOptions write;
  // A random part in the name keeps two writers of the same state file from sharing a temporary
  // file. It lies beside the target, and the error path below removes it.
  write.temp_path = fs::path(_state_path.string() + "." + random_hex32() + ".tmp");
  write.create_parent = false;
  try {
    write_file_atomic_if_changed(_state_path, text, write);
    try {
      // Remembering the save only serves the shortcuts above. If the file cannot be read back for
      // its stamp, the save still counts as done and the next check simply writes again.
      saved_record_ = SavedRecord{_state_path, std::move(record), stat_file(_state_path), version, _last_filter_ai3_key};
    } catch (const std::exception&) {
    }
    return true;
  } catch (const std::exception& error) {
    logger_->warn("Could not save runtime state: {}", error.what());
    std::error_code ec;
    fs::remove(write.temp_path, ec);
    return false;
  }
}

void Controller::_load_runtime_state() {
  Section section(*this);
  std::error_code ec;
  // With no file, or one that cannot be read, the state stays as the caller set it up;
  // _activate_scope relies on this for an account seen for the first time.
  if (!fs::exists(_state_path, ec)) return;
  std::string text;
  try {
    text = read_text_file(_state_path);
  } catch (const std::exception&) {
    return;
  }
  RuntimeStateLoad load;
  try {
    // The record is applied directly to state_, so a failure midway leaves the fields restored up
    // to then. That is why the repairs further down run whether or not the load was complete.
    load = apply_runtime_state_record(state_, _last_filter_ai3_key, parse_json(text), config_);
  } catch (const std::exception&) {
    load = RuntimeStateLoad{false, "<not JSON>"};
  }
  if (!load.complete) {
    // The next save rewrites the file; keep the stored plan and exit state where a person can find them.
    try {
      const fs::path aside = set_aside_damaged_file(_state_path, *clock_);
      logger_->warn("Runtime state stopped at {}; the file was kept as {}", load.failed_key, aside.string());
    } catch (const std::exception& error) {
      logger_->warn("Runtime state stopped at {}; could not keep the file aside: {}", load.failed_key, error.what());
    }
  }
  // Even a partial restore must not leave a close-all in flight without a way to resend it.
  restore_committed_close(state_);
  // A ladder that was still being placed when the last run ended is taken up as placed so far
  // (this process's own submission in flight keeps its draft).
  const bool own_draft = !submitting_plan_id_.empty() &&
                         loose::text(loose::member(state_.martingale_plan, "plan_id")) == submitting_plan_id_;
  if (!own_draft && restore_interrupted_submission(state_))
    logger_->info("Partly placed ladder of the last run taken up plan_id={}",
                  loose::text(loose::member(state_.martingale_plan, "plan_id")));
  // Likewise a refill's levels on their way, unless a refill of this process is sending them.
  std::unique_lock refill(_replenishment_lock, std::try_to_lock);
  // The refill lock is tried, not waited for, because the state lock is already held here. If a
  // refill of this process has it, the levels on their way are its own and are left alone.
  if (refill.owns_lock() && restore_interrupted_refills(state_))
    logger_->info("Partly placed refill of the last run taken up plan_id={}",
                  loose::text(loose::member(state_.martingale_plan, "plan_id")));
  logger_->info("Runtime state restored smart={} mode={}", state_.smart_enabled ? "True" : "False", state_.mode);
}

// ---- Scope binding ----------------------------------------------------------------------------------

void Controller::rebuild_market_feeds(const std::string& symbol) {
  // A symbol without an external counterpart leaves external_market_ null, so users of
  // external_market() must check for that. Feeds are replaced, not changed, and a worker that
  // already took the old pointer keeps a valid object.
  Section section(*this);
  const auto external_symbol = delta_symbol_for(symbol);
  if (external_symbol) {
    external_market_ = options_.external_market_base_url.empty()
                           ? std::make_shared<ExternalGoldMarket>(*external_symbol)
                           : std::make_shared<ExternalGoldMarket>(*external_symbol, options_.external_market_base_url,
                                                                  logger_);
  } else {
    external_market_.reset();
  }
  order_flow_ = pure_ai::delta_feed_for(symbol, *clock_, options_.delta_hosts);
}

void Controller::_activate_scope(const AccountState& account) {
  Section section(*this);
  // An offline account or one without a login changes nothing: the current scope, its state and
  // its file stay in use.
  if (!account.online || loose::trim(account.login).empty()) return;
  remember_mt5_account(root_, account, *clock_);
  const std::string symbol = trading_symbol();
  const std::string account_key = mt5_account_key(account);
  std::optional<ScopePaths> scope;
  std::string identity;
  if (is_hybrid()) {
    // The frequency profile is part of the hybrid identity, so changing it counts as a change of
    // scope and each profile keeps its own folders and saved state.
    const std::string profile = normalize_hybrid_frequency(Json(config_.get(keys::hybrid_trade_frequency)));
    scope.emplace(root_, "hybrid", symbol, account_key, profile);
    identity = scope->symbol_key() + "|" + account_key + "|" + profile;
  } else {
    scope.emplace(root_, execution_mode() == "ai_pending" ? "martingale_ai" : "martingale_ea", symbol, account_key);
    identity = scope->symbol_key() + "|" + account_key;
  }
  // Repeated calls for the scope in use end here; going on would replace the live state with a
  // fresh one loaded from disk.
  if (identity == _scope_identity) return;
  // Must come before _state_path changes, or the old scope's state would be written into the new
  // scope's file.
  if (!_scope_identity.empty()) _save_runtime_state();
  scope->ensure();
  // The older files without a scope are taken over by a plain gold engine, and only if the claim
  // succeeds for this identity. This has to come before the load below, because the copied runtime
  // state is the file that load reads.
  if (!is_hybrid() && base_asset(symbol) == "XAU" && claim_legacy_scope(root_, kLegacyGroup, identity)) {
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"})
      copy_legacy_tree_once(root_ / "log_mode1" / role, scope->log_root() / role);
    copy_legacy_root_files_once(root_ / "analysis_journal_mode1", scope->journal_root());
    copy_legacy_file_once(root_ / RUNTIME_STATE_FILE, scope->data_root() / RUNTIME_STATE_FILE);
    copy_legacy_file_once(root_ / "data" / "daily_balance_history.json", scope->data_root() / "daily_balance_history.json");
    copy_legacy_file_once(root_ / "data" / "mode1_ai3_topic_memory.json", scope->data_root() / "ai3_topic_memory.json");
    copy_legacy_file_once(root_ / "data" / "mt5_account_curve.csv", scope->curve_path());
  }
  _state_path = scope->data_root() / RUNTIME_STATE_FILE;
  ai_->set_execution_symbol(symbol);
  ai_->set_scope(scope->log_root(), scope->data_root());
  daily_reviewer_->set_scope({scope->journal_root(), scope->log_root() / "ai3", scope->data_root() / "ai3_topic_memory.json",
                              scope->curve_path()},
                             symbol, scope->mode());
  rebuild_market_feeds(symbol);
  const auto external_symbol = delta_symbol_for(symbol);
  // The fresh state continues the epoch count, so a worker of the old scope can never publish here.
  RuntimeState fresh;
  // Starting from an empty state keeps the plan, exit and decision of the previous account out of
  // this one, even where the new file is missing or lacks a field.
  fresh.account = account;
  fresh.analysis_epoch = state_.analysis_epoch + 1;
  state_ = std::move(fresh);
  _scope_identity = identity;
  _load_runtime_state();
  // Without a readable mode file this value stays, neither test below matches, and a restored
  // smart trading switch is turned off.
  std::string active_mode = "pure_ai";
  if (auto file = try_read_json(root_ / "data" / "active_mode.json"); file && file->is_object()) {
    active_mode = loose::text(loose::member(*file, "active_mode"));
  }
  const bool mode_active = active_mode == "martingale" || (active_mode == "hybrid" && is_hybrid());
  // A flag restored for a venue the user has not chosen stays off: choosing the venue later must
  // not start trading without the user switching it on.
  const bool venue_chosen = is_hybrid() || _venue_chosen();
  if (mode_active && !venue_chosen && state_.smart_enabled) {
    state_.message = "马丁交易场所当前不是" + _venue_label() + "，已保存的智能交易开关未执行；选择该场所后请重新开启智能交易";
    logger_->info("Martingale smart trading restored for {} left off: the chosen venue is another one", _venue_label());
  }
  if (!(mode_active && venue_chosen) && state_.smart_enabled) switch_smart_off_locked();
  if (!(mode_active && venue_chosen)) state_.smart_enabled = false;
  // Set again after the load, so the account just seen stands whatever the record restored.
  state_.account = account;
  const Json last_ai2 = ai_->last_ai2();
  // The last AI2 answer fills in only when the saved state brought no decision. One that cannot be
  // normalized is dropped, and the binding goes on without it.
  if (!last_ai2.is_null() && !state_.latest_decision) {
    try {
      state_.latest_decision = normalize_ai_decision(last_ai2);
    } catch (const std::exception&) {
      state_.latest_decision.reset();
    }
  }
  logger_->info("Martingale scope selected symbol={} account={} external={}", symbol, account_key,
                external_symbol ? *external_symbol : std::string("disabled"));
}

bool Controller::_venue_chosen() const {
  // Any value other than "exchange" selects this venue, including an empty or unknown one.
  return loose::lower(loose::trim(config_.get(keys::martingale_venue))) != "exchange";
}

// ---- Control operations -------------------------------------------------------------------------

void Controller::switch_smart_off_locked() {
  state_.smart_enabled = false;
  // Raising the epoch makes a running analysis fail _analysis_epoch_is_current, so its result is
  // discarded although its thread may go on for a while. The busy mark is cleared at once and does
  // not wait for that thread.
  ++state_.analysis_epoch;
  state_.analysis_busy = false;
}

void Controller::switch_off_smart() {
  Section section(*this);
  switch_smart_off_locked();
}

// False has two meanings. After a stop nothing was changed; under the safety lock the switch is on
// and saved, but the caller must leave mode and message alone so they keep showing the lock.
bool Controller::switch_smart_on_locked() {
  // The stop is final: an enable that comes in during the quit starts nothing.
  if (stop_source_.stop_requested()) {
    logger_->info("Smart trading not enabled: the engine was asked to stop");
    return false;
  }
  ai_->set_execution_symbol(trading_symbol());
  // A failed rollback's lock survives a re-enable: only a confirmed flat account or an exit ends it.
  const bool safety_locked = _submission_safety_locked();
  state_.smart_enabled = true;
  if (safety_locked) _save_runtime_state();
  return !safety_locked;
}

void Controller::enable_smart() {
  Section section(*this);
  if (!switch_smart_on_locked()) return;
  const std::string symbol = trading_symbol();
  if (live_ai_pending()) open_mt5();
  if (_in_trading_session()) {
    state_.mode = std::string(MODE_ANALYZING);
    // Zero lies before any real time, so the analysis is due at once. Outside the session the
    // start of the next one is stored instead.
    state_.next_analysis_at = 0.0;
    state_.message = config_.get(keys::analysis_only) ? "只看分析已开启，立即分析但不会打开MT5或交易"
                                                      : "智能交易已开启，立即使用" + symbol + "行情启动两个AI分析";
  } else {
    const bool weekend = _weekend_locked();
    state_.mode = std::string(weekend ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION);
    state_.next_analysis_at = epoch_seconds(_next_session_start());
    state_.message = weekend ? "智能交易已开启；周末过滤持续到周一北京时间06:00，之后按每日交易时段自动分析"
                             : "智能交易已开启，当前在每日交易时段外，到达开始时间后自动分析";
  }
  logger_->info("Smart trading enabled");
  _save_runtime_state();
}

void Controller::disable_smart() {
  Section section(*this);
  // Nothing of this run to unwind: switched off at start or never enabled, no ladder, no exit.
  // An exit request here would close the user's positions at the next start with no request.
  const bool never_traded = !state_.smart_enabled && !state_.martingale_plan.is_object() && !state_.exit_active();
  // Comes after never_traded is worked out, because it clears the very switch that test reads.
  switch_smart_off_locked();
  state_.next_analysis_at = 0.0;
  state_.trading_until.reset();
  if (never_traded) {
    logger_->info("Smart trading disabled; nothing to unwind");
    _save_runtime_state();
    return;
  }
  end_requests_under_way();
  if (execution_mode() == "ai_pending") {
    request_safe_exit("用户关闭AI挂单模式智能交易：安全退出AI马丁持仓并撤销AI马丁挂单，MT5保持开启", false, true);
    bool flat = false;
    try {
      // The account is read anew, since a cached one could miss orders placed a moment ago. All
      // four counts must be present and 0: a missing long_orders, an offline account or a failed
      // read leaves the exit running.
      const AccountState fresh = bridge_->read_fresh_state();
      const Json view = _martingale_status(fresh);
      // Flat only when the owned counts are reported: a venue that cannot show them proves nothing.
      flat = fresh.online;
      for (const char* key : {"long_positions", "short_positions", "long_orders", "short_orders"}) {
        const auto count = loose::integer(loose::member(view, key));
        flat = flat && count && *count == 0;
      }
    } catch (const std::exception&) {
      flat = false;
    }
    if (flat) {
      // Nothing is left to close, so the exit requested above is ended here along with its plan
      // and command id. Otherwise it would be saved as unfinished and taken up again at the next
      // start.
      state_.martingale_plan = nullptr;
      state_.exit_committed = false;
      state_.adaptive_closing = false;
      state_.closing_ai_busy = false;
      state_.close_command_id.clear();
      state_.mode = std::string(MODE_IDLE);
      state_.next_analysis_at = 0.0;
      state_.message = "马丁AI挂单模式已关闭，当前没有Quillmarsh持仓或挂单";
    } else {
      state_.message = "已停止新挂单，正在安全退出AI马丁持仓和挂单；MT5将保持开启";
    }
    _save_runtime_state();
    return;
  }
  request_safe_exit("用户关闭旧版马丁EA模式", false, true);
  state_.message = "已停止旧版马丁EA：正在全平、撤销全部挂单，并在账户确认空仓空单后关闭MT5";
  _save_runtime_state();
}

void Controller::set_analysis_only(bool enabled) {
  Section section(*this);
  config_.set(keys::analysis_only, enabled);
  state_.trading_until.reset();
  // Switching analysis-only off returns to analyzing if smart trading is still on, otherwise to
  // idle. The smart switch itself is not touched.
  state_.mode = std::string(enabled ? MODE_ANALYSIS_ONLY : (state_.smart_enabled ? MODE_ANALYZING : MODE_IDLE));
  state_.next_analysis_at = 0.0;
  state_.message = enabled ? "只看分析已开启：不会打开MT5、不会执行EA，仅输出AI分析与决策" : "只看分析已关闭：恢复正常执行逻辑";
  _save_runtime_state();
}

void Controller::set_ai4_enabled(bool enabled) {
  Section section(*this);
  config_.set(keys::ai4_enabled, enabled);
  // The setting is stored in every case, but a running exit changes only when AI4 is turned off
  // before the close is committed. A committed close goes on as it is.
  if (enabled || !state_.exit_active() || state_.exit_committed) return;
  drop_to_fixed_line();
  state_.closing_level = std::string(LEVEL_FIXED_LIMIT);
  state_.message = fmt::format("AI4已关闭，安全退出恢复固定浮亏线 {:g} {}", state_.closing_loss_limit,
                               config_.get(keys::account_currency));
  _save_runtime_state();
}

bool Controller::_claim_filter_ai3_review() {
  Section section(*this);
  if (_in_trading_session()) return true;
  // The key joins scope, symbol and the start of the next session, so one closed period gives one
  // claim. It is saved with the state, so a restart in the same period does not claim again.
  // Inside a session every call succeeds and no key is stored.
  std::string key = _scope_identity + "|" + trading_symbol();
  try {
    key += "|" + beijing_iso_text(_next_session_start());
  } catch (const std::exception&) {
    key += "|filtered";
  }
  if (key == _last_filter_ai3_key) return false;
  _last_filter_ai3_key = key;
  _save_runtime_state();
  return true;
}

void Controller::reset_ai_memory() {
  Section section(*this);
  ai_->clear_last_outputs();
  // Clears what the AIs said and the trend readings taken from it. The ladder plan, the exit state
  // and the smart switch stay, so open orders are still known afterwards.
  state_.latest_decision.reset();
  state_.recent_exit_event = nullptr;
  state_.large_trend_probability = 0.0;
  state_.large_trend_rising_count = 0;
  state_.observation_until.reset();
  state_.next_analysis_at = 0.0;
  state_.mode = std::string(MODE_IDLE);
  _save_runtime_state();
}

EngineState Controller::engine_state() const {
  Json attributes = Json::object();
  attributes["ai"] = Json{{"last_ai1", ai_->last_ai1()}, {"last_ai2", ai_->last_ai2()}, {"last_ai4", ai_->last_ai4()}};
  return engine_state_from_record(status_record(), "smart_enabled", std::move(attributes));
}

bool Controller::is_enabled() const { return state().smart_enabled; }

Json Controller::safe_exit(const SafeExitRequest& request) {
  // The user's exit ends what the run has under way: no AI request, retry or order of it after this.
  end_requests_under_way();
  Section section(*this);
  request_safe_exit(request.reason, request.adaptive, request.immediate);
  // The user's exit ends trading for this engine once it is confirmed; an exit already under way
  // (a loss line's) becomes the user's too.
  if (exit_request_running()) {
    // The request may not have led to an exit, so the user's mark is set only when one is running.
    // It is saved at once so that it survives a restart.
    mark_user_exit();
    _save_runtime_state();
  }
  return Json();
}

EngineState Controller::refresh_step() {
  refresh();
  return engine_state();
}

Json Controller::open_venue() {
  open_mt5();
  return Json();
}

Json Controller::display_status(const std::optional<AccountState>&) {
  const RuntimeState s = state();
  return Json{{"mode", s.mode}, {"message", s.message}};
}

Json Controller::status_record() const {
  // One copy serves all fields, so mode, message and plan belong to the same moment. Absent
  // values, and an account still at its defaults, are given as null.
  const RuntimeState s = state();
  Json out = Json::object();
  out["mode"] = s.mode;
  out["message"] = s.message;
  out["smart_enabled"] = s.smart_enabled;
  out["mt5_open"] = s.mt5_open;
  out["account_online"] = s.account.online;
  out["account"] = s.account == AccountState{} ? Json(nullptr) : account_state_to_json(s.account);
  out["latest_decision"] = s.latest_decision ? s.latest_decision->to_json() : Json(nullptr);
  out["trading_until"] = s.trading_until ? Json(s.trading_until->iso_text()) : Json(nullptr);
  out["next_analysis_at"] = s.next_analysis_at;
  out["analysis_busy"] = s.analysis_busy;
  out["closing_ai_busy"] = s.closing_ai_busy;
  out["large_trend_probability"] = s.large_trend_probability;
  out["large_trend_rising_count"] = s.large_trend_rising_count;
  out["martingale_plan"] = s.martingale_plan;
  return out;
}

// ---- Helpers ----------------------------------------------------------------------------------------

bool Controller::_bridge_ack_success(const Json& ack) {
  if (!ack.is_object()) return false;
  const Json& success = loose::member(ack, "success");
  // Only a real boolean true counts: a missing field, the number 1 or the text "true" is taken as
  // failure, so an unclear answer is never read as a confirmed command.
  return success.is_boolean() && success.get<bool>();
}

std::string Controller::_bridge_ack_detail(const Json& ack, std::string_view fallback) {
  if (!ack.is_object()) return std::string(fallback);
  // The first field with text wins, in this order, and is cut to 300 characters. The fallback is
  // used when all three are empty or the answer is not an object.
  for (const char* key : {"error", "retcode_description", "last_error"}) {
    const std::string text = loose::text(loose::member(ack, key));
    if (!text.empty()) return cut_characters(text, 300);
  }
  return cut_characters(fallback, 300);
}

Json Controller::_martingale_status(const AccountState& account) const {
  const Json& block = account.martingale_ai;
  if (!block.is_object()) return Json::object();
  if (!is_hybrid()) return block;
  static const char* const kHybridKeys[] = {
      "hybrid_long_positions", "hybrid_short_positions", "hybrid_long_orders", "hybrid_short_orders",
      "hybrid_long_profit",    "hybrid_short_profit",    "hybrid_long_volume", "hybrid_short_volume",
      "hybrid_long_weighted_open_price", "hybrid_short_weighted_open_price"};
  // One missing field makes the whole view unavailable, so unknown is not mistaken for zero. The
  // counts are then absent too, and the flat check in disable_smart fails as it should.
  for (const char* key : kHybridKeys)
    if (!block.contains(key)) return Json{{"hybrid_status_available", false}};
  Json view = block;
  for (const char* side : {"long", "short"}) {
    for (const char* field : {"positions", "orders", "profit", "volume", "weighted_open_price"}) {
      // The hybrid figures replace the plain ones under the plain names, so later code reads one
      // set: hybrid_long_orders 3 becomes long_orders 3.
      view[fmt::format("{}_{}", side, field)] = block[fmt::format("hybrid_{}_{}", side, field)];
    }
    const Json& oldest = loose::member(block, fmt::format("hybrid_{}_oldest_position_time", side));
    view[fmt::format("{}_oldest_position_time", side)] = oldest.is_null() ? Json(0) : oldest;
  }
  const Json& last_closed = loose::member(block, "hybrid_last_closed");
  view["hybrid_last_closed"] = last_closed.is_object() ? last_closed : Json(nullptr);
  view["hybrid_status_available"] = true;
  return view;
}

bool hybrid_ownership_unreported(const Json& view) {
  const Json& available = loose::member(view, "hybrid_status_available");
  // True only for an explicit false. A plain engine's view or an empty one has no such flag and
  // gives false.
  return available.is_boolean() && !available.get<bool>();
}

Json Controller::_martingale_position_timing(const Json& view, std::string_view side, const Json& side_plan,
                                             std::optional<double> now_value) const {
  const double now = now_value ? *now_value : now_seconds();
  const std::string p = side_prefix(side);
  const double opened = number_member(view, p + "_oldest_position_time");
  double age = 0.0;
  // An unknown opening time or one ahead of this clock gives age 0. Longer ages are capped at
  // 43200 minutes, which is 30 days.
  if (opened > 0.0 && opened <= now + 120.0) age = std::clamp((now - opened) / 60.0, 0.0, 43200.0);
  const double profit = number_member(view, p + "_profit");
  const double loss_since = number_member(side_plan, "floating_loss_since");
  double loss_minutes = 0.0;
  // Counts only while the side is losing now; a stored start is ignored once the profit is back at
  // zero or above.
  if (profit < 0.0 && loss_since > 0.0 && loss_since <= now) loss_minutes = std::min((now - loss_since) / 60.0, 43200.0);
  // A side open for 60 minutes and losing for 40 scores 30 + 20 + 10 = 60. The three caps, 55, 35
  // and 10, add up to 100. The age part jumps at ten minutes, from just under 2 to 5, and a losing
  // side gains the 10 at the same point.
  const double age_part = age >= 10.0 ? std::min(55.0, age * 0.5) : age * 0.2;
  const double loss_part = std::min(35.0, loss_minutes * 0.5);
  const double bonus = profit < 0.0 && age >= 10.0 ? 10.0 : 0.0;
  const double score = loose::round_half_even(std::min(100.0, age_part + loss_part + bonus));
  Json out = Json::object();
  out["position_age_minutes"] = loose::round_half_even(age, 1);
  out["position_age_seconds"] = loose::round_half_even(age * 60.0, 1);
  out["floating_loss_duration_minutes"] = loose::round_half_even(loss_minutes, 1);
  out["time_risk_score"] = static_cast<std::int64_t>(score);
  out["time_risk_factors"] = Json{{"age_over_10_minutes", age >= 10.0}, {"loss_persisting", loss_minutes > 0.0}};
  return out;
}

MartingaleSideRequest Controller::_martingale_management_request(std::string side) const {
  MartingaleSideRequest request;
  request.side = std::move(side);
  request.dry_run = config_.get(keys::dry_run);
  // Each engine touches only the orders tagged with its own origin: on a shared account a cancel or
  // close of the plain controller must never reach a hybrid ladder, nor the reverse.
  request.symbol = trading_symbol();
  request.strategy_origin = is_hybrid() ? "hybrid" : "martingale";
  return request;
}

bool Controller::_analysis_epoch_is_current(std::int64_t epoch) {
  Section section(*this);
  // After the stop no run is current: nothing it found out is published, nothing it planned is sent.
  return !stop_source_.stop_requested() && state_.smart_enabled && state_.analysis_epoch == epoch;
}

void Controller::_set_analysis_progress(std::int64_t epoch, const std::string& message) {
  Section section(*this);
  // Progress text from an older epoch is dropped, so a late worker cannot overwrite the message
  // that a switch-off or a scope change has just set.
  if (state_.smart_enabled && state_.analysis_epoch == epoch) state_.message = message;
}


}  // namespace brightloom::martingale
