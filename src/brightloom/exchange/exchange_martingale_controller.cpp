#include "brightloom/exchange/exchange_martingale_controller.h"

#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {

namespace fs = std::filesystem;
using martingale::MODE_ANALYZING;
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
    : exchange_config_(exchange_martingale_settings(settings, false)),
      exchange_bridge_(root, exchange_config_, accounts, logger ? logger : application_logger(), std::move(options)) {}

ExchangeMartingaleController::ExchangeMartingaleController(const Config& settings, LoggerPtr logger,
                                                           ExchangeAccountStore& accounts,
                                                           ExchangeMartingaleControllerOptions options)
    : detail::ExchangeMartingaleParts(settings, root_of(options.controller), accounts, logger,
                                      bridge_options(std::move(options.bridge), options.controller)),
      martingale::Controller(exchange_config_, logger, &exchange_bridge_, std::string(martingale::RUNTIME_MODE_MARTINGALE),
                             base_options(std::move(options.controller))) {}

// The workers call this class's hooks, so they end before any part of it goes.
ExchangeMartingaleController::~ExchangeMartingaleController() { wait_for_workers(); }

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
    ai_->set_execution_symbol(binding->symbol);
    ai_->set_scope(scope.log_root(), scope.data_root());
    // The AI must never read another instrument's order flow after a reconfiguration.
    rebuild_market_feeds(binding->symbol);
    _scope_identity = identity;
    logger_->info("Exchange martingale scope bound symbol={} account={}", binding->symbol, scope.account());
  } else {
    _state_path = scope.data_root() / martingale::RUNTIME_STATE_FILE;
  }
  if (with_reviewer) {
    daily_reviewer_->set_scope({scope.journal_root(), scope.log_root() / "ai3",
                                scope.data_root() / "ai3_topic_memory.json", scope.curve_path()},
                               binding->symbol, std::string(EXCHANGE_MARTINGALE_STRATEGY_CONTEXT));
  }
  return true;
}

void ExchangeMartingaleController::_activate_scope(const AccountState&) { bind_exchange_scope(false); }

// ---- Connection -----------------------------------------------------------------------------------

bool ExchangeMartingaleController::_mt5_running() { return exchange_bridge_.available(); }

void ExchangeMartingaleController::open_mt5() {
  {
    Section section(*this);
    // A running ladder or exit keeps its binding: a refused reconnect would leave it without its venue.
    if (exchange_bridge_.available() && (state_.smart_enabled || state_.exit_active())) return;
  }
  exchange_bridge_.connect();
  Section section(*this);
  const std::string before = _scope_identity;
  if (!bind_exchange_scope(true)) return;  // unbound again by a reconfiguration meanwhile
  if (_scope_identity == before) {
    _load_runtime_state();
    if (read_active_mode(root_).value_or("") != MODE_MARTINGALE) state_.smart_enabled = false;
  }
  state_.mt5_open = true;
  state_.account = exchange_bridge_.read_state();
}

void ExchangeMartingaleController::_stop_mt5(bool) {}

bool ExchangeMartingaleController::_wait_mt5_closed(double) { return true; }

void ExchangeMartingaleController::reconfigure(const Config* settings) {
  std::uint64_t generation = 0;
  bool selected = false;  // without an account and a symbol nothing is connected, so nothing fails
  {
    Section section(*this);
    if (state_.smart_enabled) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_RUNNING));
    Config copy = exchange_martingale_settings(settings ? *settings : exchange_config_, true);
    // Without an exchange symbol the copy keeps the symbol it traded, never the terminal's.
    if (loose::trim(copy.get(keys::martingale_exchange_symbol)).empty())
      copy.set(keys::trading_symbol, exchange_config_.get(keys::trading_symbol));
    exchange_config_ = copy;
    selected = !loose::trim(copy.get(keys::martingale_exchange_account_id)).empty() &&
               !loose::trim(copy.get(keys::martingale_exchange_symbol)).empty();
    state_.mt5_open = false;
    generation = ++connect_generation_;
  }
  // Outside the lock: unbinding waits for a connect in flight.
  exchange_bridge_.unbind();
  start_worker("exchange-martingale-connect", [this, generation, selected] {
    std::string message;
    try {
      open_mt5();
      message = std::string(EXCHANGE_MARTINGALE_READY);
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
  open_mt5();
  Section section(*this);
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
  logger_->info("Exchange martingale smart trading enabled");
  _save_runtime_state();
}

void ExchangeMartingaleController::stop() {
  {
    Section section(*this);
    switch_smart_off_locked();
    _save_runtime_state();
  }
  martingale::Controller::stop();
}

// ---- Reads ------------------------------------------------------------------------------------------

std::optional<AccountState> ExchangeMartingaleController::read_exchange_fresh_state() {
  return exchange_bridge_.read_fresh_state();
}

EngineState ExchangeMartingaleController::engine_state() const {
  EngineState out = martingale::Controller::engine_state();
  const auto binding = exchange_bridge_.binding();
  out.attributes["exchange_bridge"] = Json{{"symbol", binding ? binding->symbol : std::string()}};
  return out;
}

}  // namespace brightloom
