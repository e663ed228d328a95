#include "brightloom/exchange/exchange_martingale_controller.h"

#include <limits>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {

namespace fs = std::filesystem;
using martingale::MODE_ANALYZING;
using martingale::MODE_CLOSING;
using martingale::MODE_WAITING_EXIT;
using martingale::MODE_OUT_OF_SESSION;
using martingale::RuntimeState;

Config exchange_martingale_settings(const Config& settings, bool upper_case_symbol) {
  Config copy(settings);
  copy.set(keys::martingale_execution_mode, "ai_pending");
  // This engine trades only the exchange: the base's exchange branches must never depend on a stale copy.
  copy.set(keys::martingale_venue, std::string(VENUE_EXCHANGE));
  std::string symbol = loose::trim(copy.get(keys::martingale_exchange_symbol));
  if (upper_case_symbol) symbol = loose::upper(symbol);
  if (!symbol.empty()) copy.set(keys::trading_symbol, symbol);
  return copy;
}

namespace {

fs::path root_of(const martingale::ControllerOptions& options) {
  return options.data_root.empty() ? ROOT() : options.data_root;
}

ExchangeMartingaleOptions bridge_options(ExchangeMartingaleOptions bridge, const martingale::ControllerOptions& base) {
  if (!bridge.clock) bridge.clock = base.clock;
  return bridge;
}

ExchangeMartingaleOptions with_stop(ExchangeMartingaleOptions bridge, StopFlag stop) {
  bridge.stop = std::move(stop);
  return bridge;
}

std::string venue_of(const Config& settings) { return loose::lower(loose::trim(settings.get(keys::martingale_venue))); }

martingale::ControllerOptions base_options(martingale::ControllerOptions options) {
  options.bind_remembered_mt5_account = false;
  // Its own file until connected: a flag left by the MT5 controller must never make it connect.
  if (options.unbound_state_file.empty()) options.unbound_state_file = std::string(EXCHANGE_MARTINGALE_UNBOUND_STATE_FILE);
  return options;
}

}  // namespace

detail::ExchangeMartingaleParts::ExchangeMartingaleParts(const Config& settings, const fs::path& root,
                                                         ExchangeAccountStore& accounts, const LoggerPtr& logger,
                                                         ExchangeMartingaleOptions options)
    : user_venue_(venue_of(settings)),
      exchange_config_(exchange_martingale_settings(settings, false)),
      exchange_bridge_(root, exchange_config_, accounts, logger ? logger : application_logger(),
                       with_stop(std::move(options), exchange_stop_.flag())) {}

ExchangeMartingaleController::ExchangeMartingaleController(const Config& settings, LoggerPtr logger,
                                                           ExchangeAccountStore& accounts,
                                                           ExchangeMartingaleControllerOptions options)
    : detail::ExchangeMartingaleParts(settings, root_of(options.controller), accounts, logger,
                                      bridge_options(std::move(options.bridge), options.controller)),
      martingale::Controller(exchange_config_, logger, &exchange_bridge_, std::string(martingale::RUNTIME_MODE_MARTINGALE),
                             base_options(std::move(options.controller))) {
  {
    Section section(*this);
    restored_flag_trusted_ = user_venue_ == VENUE_EXCHANGE;
    apply_venue_choice_locked();
  }
  resume_saved_ladder();
}

// The workers call this class's hooks, so they end before any part of it goes.
ExchangeMartingaleController::~ExchangeMartingaleController() { wait_for_workers(); }

// ---- Venue choice and live ladder ---------------------------------------------------------------

bool ExchangeMartingaleController::venue_is_exchange() const {
  Section section(*this);
  return user_venue_ == VENUE_EXCHANGE;
}

void ExchangeMartingaleController::apply_venue_choice_locked() {
  if ((user_venue_ == VENUE_EXCHANGE && restored_flag_trusted_) || !state_.smart_enabled) return;
  // A flag of a venue the user left must never make this controller trade when the venue returns.
  switch_smart_off_locked();
  state_.message = std::string(EXCHANGE_MARTINGALE_VENUE_NOT_CHOSEN);
  logger_->warn("Exchange martingale smart flag restored while the martingale venue is {}: kept off", user_venue_);
  _save_runtime_state();
}

namespace {

// `venue_settles`: a live read of the binding taken after the plan was made decides, so a plan left
// in the file over a venue the user has since cleared refuses nothing. Otherwise a plan counts too
// (its levels may be newer than the last read).
bool holds_live_ladder_in(const RuntimeState& state, bool venue_settles) {
  if (state.exit_active()) return true;
  const AccountState& account = state.account;
  const bool read = account.online && !account.bridge_session.empty();
  const bool holds = read && (account.positions > 0 || account.orders > 0);
  if (!state.martingale_plan.is_object()) return holds;
  const double made = loose::finite_or(loose::member(state.martingale_plan, "created_at"),
                                       std::numeric_limits<double>::infinity());
  if (venue_settles && read && static_cast<double>(account.timestamp) > made) return holds;
  return true;
}

}  // namespace

bool ExchangeMartingaleController::holds_live_ladder_locked() const { return holds_live_ladder_in(state_, false); }

// From the published copy: the window and the settings save read it while a refresh may hold the
// lock over venue requests.
bool ExchangeMartingaleController::holds_live_ladder() const {
  return saved_ladder_unbound_.load() || holds_live_ladder_in(state(), true);
}

void ExchangeMartingaleController::resume_saved_ladder() {
  std::uint64_t generation = 0;
  {
    Section section(*this);
    if (user_venue_ != VENUE_EXCHANGE) return;
    const std::string account_id = loose::trim(exchange_config_.get(keys::martingale_exchange_account_id));
    const std::string symbol = loose::upper(loose::trim(exchange_config_.get(keys::martingale_exchange_symbol)));
    if (account_id.empty() || symbol.empty()) return;
    const ScopePaths scope(root_, std::string(EXCHANGE_MARTINGALE_SCOPE_MODE), symbol, exchange_account_key(account_id));
    const std::optional<Json> saved = try_read_json(scope.data_root() / martingale::RUNTIME_STATE_FILE);
    if (!saved || !saved->is_object()) return;
    const std::string mode = loose::text(loose::member(*saved, "mode"));
    const bool exit = mode == MODE_CLOSING || mode == MODE_WAITING_EXIT;
    if (!exit && !loose::member(*saved, "martingale_plan").is_object()) return;
    state_.message = std::string(EXCHANGE_MARTINGALE_RESUMING);
    // Until its scope is bound, the saved ladder is live for whoever asks (the settings save).
    saved_ladder_path_ = scope.data_root() / martingale::RUNTIME_STATE_FILE;
    saved_ladder_unbound_ = true;
    generation = ++connect_generation_;
    logger_->info("Exchange martingale found a live ladder of the last run symbol={}; connecting", symbol);
  }
  start_worker("exchange-martingale-connect", [this, generation] {
    ScopedRequestStop scope(exchange_stop_);
    std::string message;
    try {
      open_mt5();
      Section section(*this);
      // An exit goes on without smart trading; a ladder is managed only while smart trading is on.
      const bool managed = state_.smart_enabled || state_.exit_active();
      const bool beside = last_connection_ && last_connection_->beside_user;
      message = std::string(!managed ? EXCHANGE_MARTINGALE_WAITS_UNMANAGED
                            : beside ? EXCHANGE_MARTINGALE_RESUMED_BESIDE_USER
                                     : EXCHANGE_MARTINGALE_RESUMED);
      if (!managed && beside) message += "；该品种上用户自己的挂单和仓位保持不动";
      if (const std::string note = connection_note_locked(); !note.empty()) message += "；" + note;
    } catch (const std::exception& error) {
      // The refresh connects again while smart trading is on; otherwise the status says what waits.
      message = std::string(EXCHANGE_MARTINGALE_CONNECT_FAILED) + error.what();
      logger_->warn("Exchange martingale could not take up the last run's ladder: {}", error.what());
    }
    Section section(*this);
    if (generation == connect_generation_) state_.message = message;
  });
}

// ---- Scope ----------------------------------------------------------------------------------------

bool ExchangeMartingaleController::bind_exchange_scope(bool with_reviewer) {
  Section section(*this);
  const auto binding = exchange_bridge_.binding();
  if (!binding) return false;
  // Built from the one binding snapshot, so a concurrent connect cannot mix two scopes.
  const ScopePaths scope(root_, std::string(EXCHANGE_MARTINGALE_SCOPE_MODE), binding->symbol,
                         exchange_account_key(binding->account_id));
  scope.ensure();
  const std::string identity = scope.symbol_key() + "|" + scope.account();
  if (identity != _scope_identity) {
    if (!_scope_identity.empty()) _save_runtime_state();
    _state_path = scope.data_root() / martingale::RUNTIME_STATE_FILE;
    // Another instrument's plan and exit state must never carry over into this scope; the fresh
    // state continues the epoch count so a worker of the old scope cannot publish here.
    RuntimeState fresh;
    fresh.analysis_epoch = state_.analysis_epoch + 1;
    state_ = std::move(fresh);
    _load_runtime_state();
    if (read_active_mode(root_).value_or("") != MODE_MARTINGALE) state_.smart_enabled = false;
    apply_venue_choice_locked();
    ai_->set_execution_symbol(binding->symbol);
    ai_->set_scope(scope.log_root(), scope.data_root());
    // The AI must never read another instrument's order flow after a reconfiguration.
    rebuild_market_feeds(binding->symbol);
    _scope_identity = identity;
    logger_->info("Exchange martingale scope bound symbol={} account={}", binding->symbol, scope.account());
  } else {
    _state_path = scope.data_root() / martingale::RUNTIME_STATE_FILE;
  }
  if (_state_path == saved_ladder_path_) saved_ladder_unbound_ = false;  // its state is loaded now
  if (with_reviewer) {
    daily_reviewer_->set_scope({scope.journal_root(), scope.log_root() / "ai3",
                                scope.data_root() / "ai3_topic_memory.json", scope.curve_path()},
                               binding->symbol, std::string(EXCHANGE_MARTINGALE_STRATEGY_CONTEXT));
  }
  return true;
}

void ExchangeMartingaleController::_activate_scope(const AccountState&) {
  if (!venue_is_exchange()) return;
  bind_exchange_scope(false);
}

// ---- Connection -----------------------------------------------------------------------------------

bool ExchangeMartingaleController::_mt5_running() { return exchange_bridge_.available(); }

void ExchangeMartingaleController::open_mt5() {
  if (exchange_stop_.stop_requested()) return;  // a stopped controller connects nothing
  {
    Section section(*this);
    // A running ladder or exit keeps its binding: a refused reconnect would leave it without its venue.
    if (exchange_bridge_.available() && (state_.smart_enabled || state_.exit_active())) return;
  }
  const ExchangeMartingaleConnection connection = exchange_bridge_.connect();
  Section section(*this);
  last_connection_ = connection;
  const std::string before = _scope_identity;
  if (!bind_exchange_scope(true)) return;  // unbound again by a reconfiguration meanwhile
  if (_scope_identity == before) {
    _load_runtime_state();
    if (read_active_mode(root_).value_or("") != MODE_MARTINGALE) state_.smart_enabled = false;
    apply_venue_choice_locked();
  }
  state_.mt5_open = true;
  state_.account = exchange_bridge_.read_state();
}

std::string ExchangeMartingaleController::connection_note_locked() const {
  if (!last_connection_ || !last_connection_->records_rebuilt) return {};
  return std::string(EXCHANGE_MARTINGALE_RECORDS_REBUILT);
}

void ExchangeMartingaleController::_stop_mt5(bool) {}

bool ExchangeMartingaleController::_wait_mt5_closed(double) { return true; }

void ExchangeMartingaleController::reconfigure(const Config* settings) {
  std::uint64_t generation = 0;
  bool connect = true;
  bool selected = false;  // without an account and a symbol nothing is connected, so nothing fails
  {
    Section section(*this);
    if (state_.smart_enabled) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_RUNNING));
    if (settings) user_venue_ = venue_of(*settings);
    if (user_venue_ != VENUE_EXCHANGE) restored_flag_trusted_ = false;
    // Connecting would restore the scope's saved flags for a venue the user did not choose.
    connect = user_venue_ == VENUE_EXCHANGE && !exchange_stop_.stop_requested();
    Config copy = exchange_martingale_settings(settings ? *settings : exchange_config_, true);
    // Without an exchange symbol the copy keeps the symbol it traded, never the terminal's.
    if (loose::trim(copy.get(keys::martingale_exchange_symbol)).empty())
      copy.set(keys::trading_symbol, exchange_config_.get(keys::trading_symbol));
    exchange_config_ = copy;
    selected = !loose::trim(copy.get(keys::martingale_exchange_account_id)).empty() &&
               !loose::trim(copy.get(keys::martingale_exchange_symbol)).empty();
    state_.mt5_open = false;
    generation = ++connect_generation_;
    if (!connect) state_.message = std::string(EXCHANGE_MARTINGALE_NOT_CONNECTED_MT5);
  }
  // Outside the lock: unbinding waits for a connect in flight.
  exchange_bridge_.unbind();
  if (!connect) return;
  start_worker("exchange-martingale-connect", [this, generation, selected] {
    ScopedRequestStop scope(exchange_stop_);
    std::string message;
    try {
      open_mt5();
      message = std::string(EXCHANGE_MARTINGALE_READY);
      Section section(*this);
      if (const std::string note = connection_note_locked(); !note.empty()) message += "；" + note;
    } catch (const std::exception& error) {
      message = std::string(EXCHANGE_MARTINGALE_CONNECT_FAILED) + error.what();
      if (selected) logger_->warn("Exchange martingale reconnect failed: {}", error.what());
    }
    Section section(*this);
    if (generation == connect_generation_) state_.message = message;
  });
}

// ---- Sessions -------------------------------------------------------------------------------------

bool ExchangeMartingaleController::around_the_clock() const {
  const std::string symbol = loose::trim(config_.get(keys::martingale_exchange_symbol));
  return loose::truthy(loose::member(instrument_context(symbol), "is_24x7_candidate"));
}

bool ExchangeMartingaleController::_in_trading_session() {
  return around_the_clock() || martingale::Controller::_in_trading_session();
}

bool ExchangeMartingaleController::_weekend_locked() {
  return !around_the_clock() && martingale::Controller::_weekend_locked();
}

// ---- Control ----------------------------------------------------------------------------------------

void ExchangeMartingaleController::enable_smart() {
  if (exchange_stop_.stop_requested()) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_STOPPED_MESSAGE));
  {
    Section section(*this);
    if (user_venue_ != VENUE_EXCHANGE) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_ENABLE_WRONG_VENUE));
    restored_flag_trusted_ = true;  // the user's own switch
  }
  open_mt5();
  Section section(*this);
  if (!_mt5_running()) return;  // stopped meanwhile
  if (!switch_smart_on_locked()) return;
  const std::string symbol = trading_symbol();
  if (_in_trading_session()) {
    state_.mode = std::string(MODE_ANALYZING);
    state_.next_analysis_at = 0.0;
    state_.message = config_.get(keys::analysis_only) ? "只看分析已开启，立即分析但不会执行交易"
                                                      : "智能交易已开启，立即使用" + symbol + "行情启动AI分析";
  } else {
    state_.mode = std::string(MODE_OUT_OF_SESSION);
    state_.next_analysis_at = epoch_seconds(_next_session_start());
    state_.message = "智能交易已开启，当前在交易时段外，到时自动分析";
  }
  if (const std::string note = connection_note_locked(); !note.empty()) state_.message += "；" + note;
  logger_->info("Exchange martingale smart trading enabled");
  _save_runtime_state();
}

void ExchangeMartingaleController::stop() {
  // First, so that a connect, analysis or submission under way sends nothing new.
  request_stop();
  if (!stop_settled_.exchange(true)) {
    // Once: a second stop (an update's, then the quit's) must not overwrite the flag kept for the next start.
    Section section(*this);
    if (state_.smart_enabled && holds_live_ladder_locked()) {
      // The ladder stays live on the venue: the next start takes it up again, as it was. The
      // flag stays on; the base's stop is final, so nothing new is traded in this run.
      logger_->info("Exchange martingale stopped with a live ladder; smart trading resumes at the next start");
      state_.message = std::string(EXCHANGE_MARTINGALE_STOPPED_MESSAGE);
    } else {
      switch_smart_off_locked();
    }
  }
  // Saves the run state first, then waits for the workers.
  martingale::Controller::stop();
}

void ExchangeMartingaleController::request_stop() noexcept {
  exchange_stop_.request_stop();
  martingale::Controller::request_stop();
}

Json ExchangeMartingaleController::safe_exit(const SafeExitRequest& request) {
  {
    Section section(*this);
    user_exit_pending_ = true;
  }
  return martingale::Controller::safe_exit(request);
}

void ExchangeMartingaleController::protect_own_volume_when_locked() {
  std::string session;
  Json plan;
  {
    Section section(*this);
    if (state_.mode != martingale::MODE_SAFETY_LOCK || !state_.martingale_plan.is_object()) return;
    if (!state_.account.online || !loose::truthy(loose::member(state_.account.martingale_ai, "foreign_positions")))
      return;
    if (config_.get(keys::dry_run) || exchange_stop_.stop_requested()) return;
    const double now = now_seconds();
    if (last_lock_protection_ > 0.0 && now - last_lock_protection_ < 5.0) return;
    last_lock_protection_ = now;
    session = state_.account.bridge_session;
    plan = state_.martingale_plan;
  }
  if (session.empty()) return;
  const BridgeAck ack = exchange_bridge_.ensure_martingale_stops(session, plan);
  if (!_bridge_ack_success(ack)) {
    logger_->warn("Exchange martingale could not size its stops to its own volume: {}", ack.record().dump());
  }
}

EngineState ExchangeMartingaleController::refresh_step() {
  refresh();
  protect_own_volume_when_locked();
  {
    Section section(*this);
    // A ladder taken up beside the user's volume is locked and protects only its own part: the
    // status says so, besides the lock.
    if (state_.mode == martingale::MODE_SAFETY_LOCK && last_connection_ && last_connection_->resumed &&
        last_connection_->beside_user && !state_.message.ends_with(EXCHANGE_MARTINGALE_LOCKED_BESIDE_USER_TAIL)) {
      state_.message += std::string(EXCHANGE_MARTINGALE_LOCKED_BESIDE_USER_TAIL);
    }
    if (user_exit_pending_ && !state_.exit_active()) {
      user_exit_pending_ = false;
      if (state_.smart_enabled) {
        // A safe exit ends trading for this engine: the user switches it on again for a new ladder.
        switch_smart_off_locked();
        state_.mode = std::string(martingale::MODE_IDLE);
        state_.next_analysis_at = 0.0;
        state_.message = "安全退出已完成，交易所马丁智能交易已关闭；如需继续请重新开启";
        logger_->info("Exchange martingale safe exit confirmed; smart trading switched off");
        _save_runtime_state();
      }
    }
  }
  return engine_state();
}

// ---- Reads ------------------------------------------------------------------------------------------

std::optional<AccountState> ExchangeMartingaleController::read_exchange_fresh_state() {
  return exchange_bridge_.read_fresh_state();
}

EngineState ExchangeMartingaleController::engine_state() const {
  EngineState out = martingale::Controller::engine_state();
  const auto binding = exchange_bridge_.binding();
  out.attributes["exchange_bridge"] = Json{{"symbol", binding ? binding->symbol : std::string()},
                                           {"exchange", binding ? binding->exchange : std::string()},
                                           {"live_ladder", holds_live_ladder()}};
  return out;
}

}  // namespace brightloom
