// Switching the hybrid engine on and off, analysis-only, and the data scope.
#include <chrono>
#include <utility>

#include "brightloom/base/json_file.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

void HybridEngine::enable() {
  if (stop_source_.stop_requested()) {
    logger_->info("Hybrid trading not enabled: the engine was asked to stop");
    return;
  }
  // Trading again: the exit runner leaves the executors to the refreshes of this run.
  supersede_exit_runner();
  std::int64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // The generation moves with the flag, so an overlapping disable lies wholly before or after.
    generation = ++_analysis_generation;
    state_.enabled = true;
    state_.analysis_only = execution_available_ ? config_->get(keys::analysis_only) : true;
  }
  std::string failure;
  if (trader_executor_) trader_executor_->set_plans_allowed(true);
  if (execution_available_) {
    try {
      trader_executor_->_open_mt5();
      trader_executor_->_wait_bridge();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  std::lock_guard lock(mutex_);
  // A disable (or a later enable) during the bridge wait owns the state now.
  if (_analysis_generation.load() != generation) return;
  state_.mode = std::string(hybrid_modes::HYBRID_ANALYZING);
  if (!failure.empty()) {
    state_.message = hybrid_messages::enabled_bridge_wait(failure);
  } else if (execution_available_) {
    state_.message = std::string(hybrid_messages::ENABLED);
  } else {
    state_.message = std::string(hybrid_messages::ENABLED_WITHOUT_EXECUTORS);
  }
  state_.next_analysis_at = 0.0;
}

void HybridEngine::disable() { shut_down(false); }

// At exit only an exit the user already asked for is pressed on (made immediate); otherwise the
// ladders and the trader's position stay as they are, under their protection.
void HybridEngine::request_stop() noexcept {
  stop_source_.request_stop();
  {
    std::lock_guard guard(run_stop_mutex_);
    run_stop_.request_stop();
  }
  exit_wake_.notify_all();
  for (TradingEngine* executor : {martingale_executor(), trader_executor()}) {
    if (executor) executor->request_stop();
  }
}

void HybridEngine::stop() {
  // The executors' stops with this one: an executor's withdrawal runs under its own stop, which
  // must already hold, so nothing of it goes out after this stop and a refusal by it is no failure.
  request_stop();
  shut_down(true);
  // The executors' own stops end their workers; the ladder executor moves a requested exit on
  // within its bound, on this thread, which carries no stop of its own.
  for (TradingEngine* executor : {martingale_executor(), trader_executor()}) {
    if (!executor) continue;
    try {
      executor->stop();
    } catch (const std::exception& error) {
      logger_->warn("Hybrid executor stop failed: {}", error.what());
    }
  }
  // The exit runner ends at its next look, after the tick it may be in.
  join_exit_runner();
  std::unique_lock lock(mutex_);
  const bool idle = refresh_idle_.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_SECONDS),
                                           [this] { return refreshes_running_ == 0; });
  if (!idle) logger_->warn("Hybrid refresh still running at stop; it sends nothing more");
}

void HybridEngine::shut_down(bool at_exit) {
  std::int64_t generation = 0;
  bool user_exit = false;
  {
    std::lock_guard lock(mutex_);
    generation = ++_analysis_generation;
    state_.enabled = false;
    user_exit = user_exit_requested_;
  }
  if (trader_executor_) trader_executor_->set_plans_allowed(false);
  if (martingale_executor_) {
    try {
      // A ladder executor that holds nothing gets no exit request: it would outlive this run in
      // its run state and close positions at the next start that nobody asked to close.
      const bool pending = martingale_executor_->exit_pending();
      const bool request_exit = at_exit ? user_exit && pending
                                        : pending || martingale_executor_->holds_ladder() || ladder_seen_at_broker();
      if (request_exit) {
        martingale_executor_->disable_smart();
        {
          std::lock_guard lock(mutex_);
          user_exit_requested_ = true;
        }
        // The ladders' exit moves on at once on its own thread, never behind an AI call.
        if (!at_exit) start_exit_runner();
      } else {
        martingale_executor_->switch_off();
      }
    } catch (const std::exception& error) {
      logger_->warn("Hybrid executor shutdown deferred: {}", error.what());
    }
  }
  if (trader_executor_) {
    try {
      trader_executor_->disable();
    } catch (const std::exception& error) {
      logger_->warn("Hybrid executor shutdown deferred: {}", error.what());
    }
  }
  std::lock_guard lock(mutex_);
  if (_analysis_generation.load() != generation) return;
  if (!at_exit && exit_wanted_ && exit_by_user_) {
    // The user's exit goes on, now at once; the state says it is complete only once it is.
    state_.mode = std::string(hybrid_modes::WAITING_EXIT);
    state_.message = std::string(hybrid_messages::EXIT_MADE_IMMEDIATE);
    return;
  }
  state_.mode = std::string(hybrid_modes::IDLE);
  state_.message = std::string(hybrid_messages::DISABLED);
}

bool HybridEngine::ladder_seen_at_broker() const {
  std::lock_guard lock(mutex_);
  if (!_last_account) return false;
  const Json& ladder = _last_account->martingale_ai;
  for (const char* key : {"hybrid_long_positions", "hybrid_short_positions", "hybrid_long_orders", "hybrid_short_orders"}) {
    if (loose::integer_or(loose::member(ladder, key), 0) > 0) return true;
  }
  return false;
}

void HybridEngine::set_analysis_only(bool on) {
  // The setting is what the next enable starts from (in memory only).
  config_->set(keys::analysis_only, on);
  std::lock_guard lock(mutex_);
  state_.analysis_only = on || !execution_available_;
  if (state_.analysis_only && state_.enabled) state_.message = std::string(hybrid_messages::ANALYSIS_ONLY_ON);
}

ScopePaths HybridEngine::set_scope(const std::optional<AccountState>& account,
                                   const std::optional<std::string>& account_key) {
  std::string key;
  if (account_key) {
    key = *account_key;
  } else if (account && !loose::trim(account->login).empty()) {
    key = mt5_account_key(*account);
  } else {
    key = "unbound";
  }
  const std::string profile = normalize_hybrid_frequency(Json(config_->get(keys::hybrid_trade_frequency)));
  ScopePaths bound(root_, std::string(HYBRID_SCOPE), config_->get(keys::trading_symbol), key, profile);
  bound.ensure();
  std::string filter_key;
  if (const auto runtime = try_read_json(bound.data_root() / std::string(RUNTIME_FILE));
      runtime && runtime->is_object()) {
    if (const Json* value = loose::find_member(*runtime, "last_filter_ai3_key"); value && value->is_string()) {
      filter_key = value->get<std::string>();
    }
  }
  std::lock_guard lock(mutex_);
  scope_ = bound;
  state_.last_filter_ai3_key = std::move(filter_key);
  return bound;
}

}  // namespace brightloom
