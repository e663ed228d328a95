// The refresh driver: executor upkeep on every call, the session filter, the price alert, the
// ownership check and a due analysis cycle.
#include <exception>

#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

// Counts a refresh as running for `stop`'s wait.
class HybridRefreshMark {
 public:
  explicit HybridRefreshMark(HybridEngine& engine) : engine_(engine) {
    std::lock_guard lock(engine_.mutex_);
    ++engine_.refreshes_running_;
  }
  ~HybridRefreshMark() {
    std::lock_guard lock(engine_.mutex_);
    --engine_.refreshes_running_;
    engine_.refresh_idle_.notify_all();
  }
  HybridRefreshMark(const HybridRefreshMark&) = delete;
  HybridRefreshMark& operator=(const HybridRefreshMark&) = delete;

 private:
  HybridEngine& engine_;
};

HybridEngineState HybridEngine::refresh() {
  // Every request of this refresh, the cycle's AI calls and the executors' commands included,
  // ends soon after the engine's stop or the user's safe exit.
  ScopedRequestStop scope(run_stop_flag());
  HybridRefreshMark mark(*this);
  if (stop_source_.stop_requested()) return status();
  const std::int64_t generation = _analysis_generation.load();
  if (!is_enabled()) {
    // Switched off, the executors still need their ticks: the protection of what they hold, the
    // trader's close reconciliation (the exit runner drives the ladders' exit on its own thread).
    _refresh_execution_adapters();
    return status();
  }
  // Every write below stands only while no enable or disable came in between.
  auto write_if_current = [&](auto&& change) {
    std::lock_guard lock(mutex_);
    if (!state_.enabled || _analysis_generation.load() != generation) return;
    change(state_);
  };

  if (!_in_trading_session()) {
    const double next = next_session_start_or_fallback();
    write_if_current([&](HybridEngineState& state) {
      state.mode = std::string(hybrid_modes::SESSION_WAIT);
      state.message = std::string(hybrid_messages::SESSION_WAIT_REFRESH);
      state.next_analysis_at = next;
    });
    _refresh_execution_adapters();
    return status();
  }

  if (_price_alert_reached()) {
    write_if_current([&](HybridEngineState& state) {
      state.price_alert = nullptr;
      state.next_analysis_at = 0.0;
      state.message = std::string(hybrid_messages::PRICE_ALERT_REACHED);
    });
  }

  const HybridActivity activity = _refresh_execution_adapters();
  const double at = now();
  if (!activity.available && is_analysis_due(at)) {
    write_if_current([&](HybridEngineState& state) {
      state.mode = std::string(hybrid_modes::HYBRID_SYNC_WAIT);
      state.message = activity.reason;
      state.next_analysis_at = at + SYNC_RETRY_SECONDS;
    });
    return status();
  }

  if (is_analysis_due(at) && still_current(generation)) {
    try {
      analyze_once(std::nullopt, std::nullopt, std::nullopt, activity);
    } catch (const std::exception& error) {
      if (stop_source_.stop_requested() || request_stop_requested()) {
        logger_->info("Hybrid analysis ended by the engine's stop or the user's exit; its outcome is dropped: {}",
                      error.what());
        return status();
      }
      const std::string text = _safe_runtime_error(error);
      logger_->warn("Hybrid analysis cycle failed: {}", text);
      bool current = false;
      write_if_current([&](HybridEngineState& state) {
        state.mode = std::string(hybrid_modes::HYBRID_AI_SERVICE_WAIT);
        state.message = text;
        current = true;
      });
      if (current) _schedule_next(std::nullopt, now());
    }
  }
  return status();
}

// ---- Cadence and wording steps --------------------------------------------------------------------

bool HybridEngine::is_analysis_due(double at) const {
  std::lock_guard lock(mutex_);
  return brightloom::is_analysis_due(state_, at);
}

void HybridEngine::_schedule_next(std::optional<std::string> regime, double start) {
  std::lock_guard lock(mutex_);
  detail::_schedule_next(state_, *config_, regime.value_or(""), start);
}

bool HybridEngine::_price_alert_reached() {
  Json alert;
  {
    std::lock_guard lock(mutex_);
    alert = state_.price_alert;
  }
  if (alert.is_null()) return false;
  return detail::_price_alert_reached(alert, bridge_.get());
}

std::string HybridEngine::_safe_runtime_error(const std::exception& error, bool execution) {
  return detail::_safe_runtime_error(error, execution);
}

}  // namespace brightloom
