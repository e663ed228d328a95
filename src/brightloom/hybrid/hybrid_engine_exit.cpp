// The user's safe exit of hybrid mode: it ends the requests the run has under way, asks both
// executors out and drives their exits on a thread of its own until the broker shows nothing of
// theirs standing.
#include <chrono>
#include <exception>
#include <utility>

#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

Json HybridEngine::safe_exit(const SafeExitRequest& request) {
  // The user asked out: hybrid trading ends here, so no cycle hands either executor a new plan
  // or ladder while the exits run; only enable() starts it again.
  {
    std::lock_guard lock(mutex_);
    ++_analysis_generation;
    state_.enabled = false;
    user_exit_requested_ = true;
    if (execution_available_) {
      exit_by_user_ = true;
      exit_request_ = request;
      state_.mode = std::string(hybrid_modes::WAITING_EXIT);
      state_.message = std::string(hybrid_messages::EXITING);
    } else {
      state_.mode = std::string(hybrid_modes::IDLE);
      state_.message = std::string(hybrid_messages::DISABLED);
    }
  }
  // The cycle's AI roles, their retries and direct routes and a hand-off's commands end now: the
  // exit never waits behind them.
  end_requests_under_way();
  if (trader_executor_) trader_executor_->set_plans_allowed(false);
  Json results = Json::array();
  // One executor's failure must not keep the other from closing.
  if (martingale_executor_) {
    try {
      results.push_back(martingale_executor_->safe_exit(request));
    } catch (const std::exception& error) {
      results.push_back(Json{{"success", false}, {"error", error.what()}});
    }
  }
  // The ladders' exit moves on at once, before the trader's close, which may wait for the bridge.
  if (execution_available_) start_exit_runner();
  if (trader_executor_) {
    try {
      results.push_back(trader_executor_->safe_close(request.reason));
    } catch (const std::exception& error) {
      results.push_back(Json{{"success", false}, {"error", error.what()}});
    }
  }
  logger_->info("Hybrid safe exit requested reason={}", request.reason);
  return Json{{"action", "SAFE_EXIT"}, {"reason", request.reason}, {"results", std::move(results)}};
}

StopFlag HybridEngine::run_stop_flag() {
  std::lock_guard guard(run_stop_mutex_);
  return run_stop_.flag();
}

void HybridEngine::end_requests_under_way() {
  std::lock_guard guard(run_stop_mutex_);
  run_stop_.request_stop();
  if (!stop_source_.stop_requested()) run_stop_ = StopSource();
}

void HybridEngine::start_exit_runner() {
  if (!execution_available_ || stop_source_.stop_requested()) return;
  std::lock_guard thread_guard(exit_thread_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stop_source_.stop_requested()) return;  // a stop that joined the runner meanwhile
    exit_wanted_ = true;
    // A runner still in its loop takes the new request up at its next look.
    if (exit_runner_running_) return;
    exit_runner_running_ = true;
  }
  // A runner that left its loop is only returning; joining it takes no time.
  if (exit_thread_.joinable()) exit_thread_.join();
  exit_thread_ = std::thread([this] { run_exit(); });
}

void HybridEngine::supersede_exit_runner() {
  {
    std::lock_guard lock(mutex_);
    exit_wanted_ = false;
    exit_by_user_ = false;
  }
  exit_wake_.notify_all();
}

void HybridEngine::join_exit_runner() {
  std::lock_guard thread_guard(exit_thread_mutex_);
  if (exit_thread_.joinable()) exit_thread_.join();
}

void HybridEngine::run_exit() {
  // Its commands and reads end with the engine's stop only: a later exit of the user's must not
  // cut the exit's own closes short.
  ScopedRequestStop scope(stop_source_);
  logger_->info("Hybrid exit runner started");
  double retry_at = now() + EXIT_RETRY_SECONDS;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!exit_wanted_ || stop_source_.stop_requested()) {
        exit_runner_running_ = false;
        return;
      }
    }
    bool finished = false;
    try {
      finished = exit_step(retry_at);
    } catch (const std::exception& error) {
      logger_->warn("Hybrid exit step failed, retried at the next tick: {}", error.what());
    }
    // An exit asked for again since this one ended is taken up at once by the next look.
    if (finished) continue;
    exit_pause(EXIT_TICK_SECONDS);
  }
}

bool HybridEngine::exit_step(double& retry_at) {
  // The ladder's own exit moves on: its tick closes its sides and cancels its orders. The trader's
  // reconciliation stays with the refreshes, since it may ask AI4 and nothing here waits on an AI.
  try {
    martingale_executor_->refresh();
  } catch (const std::exception& error) {
    logger_->warn("Hybrid martingale exit refresh failed: {}", error.what());
  }
  const HybridActivity activity = _bridge_hybrid_activity();
  const bool ladder_exit = martingale_executor_->exit_pending();
  bool by_user = false;
  SafeExitRequest request;
  {
    std::lock_guard lock(mutex_);
    if (!exit_wanted_) return true;
    by_user = exit_by_user_;
    request = exit_request_;
  }
  const std::int64_t ladder_items = activity.martingale_positions + activity.martingale_orders;
  const std::int64_t trader_items = activity.trader_positions + activity.trader_orders;
  // Complete only on the broker's word: nothing of the ladders stands, nor of the trader when the
  // user asked out (a plain disable leaves the trader's item under its protection).
  if (activity.available && !ladder_exit && ladder_items == 0 && (!by_user || trader_items == 0)) {
    {
      std::lock_guard lock(mutex_);
      if (!exit_wanted_) return true;
      if (exit_by_user_ != by_user) return false;  // the user asked out meanwhile: judge again on a fresh read
      if (exit_by_user_) {
        state_.mode = std::string(hybrid_modes::IDLE);
        state_.message = std::string(hybrid_messages::EXIT_COMPLETE);
      }
      exit_wanted_ = false;
      exit_by_user_ = false;
    }
    logger_->info("Hybrid exit complete: no hybrid position or order stands");
    return true;
  }

  // What still stands after its executor's own exit ended is asked out again, at a calm pace.
  const double at = now();
  const auto still_wanted = [&] {
    std::lock_guard lock(mutex_);
    return exit_wanted_ && !state_.enabled;
  };
  if (activity.available && at >= retry_at && still_wanted()) {
    retry_at = at + EXIT_RETRY_SECONDS;
    if (ladder_items > 0 && !ladder_exit) {
      logger_->warn("Hybrid ladder items still stand after its exit ({}); asking it out again", ladder_items);
      try {
        martingale_executor_->safe_exit(SafeExitRequest{request.reason, false, true});
      } catch (const std::exception& error) {
        logger_->warn("Hybrid ladder exit request failed: {}", error.what());
      }
    }
    // The trader's close waits for its own lock, so it is asked only once the ladders are out.
    if (by_user && trader_items > 0 && ladder_items == 0 && !ladder_exit) {
      logger_->warn("Hybrid trader items still stand after its close ({}); closing again", trader_items);
      try {
        trader_executor_->safe_close(request.reason);
      } catch (const std::exception& error) {
        logger_->warn("Hybrid trader close failed, retried later: {}", error.what());
      }
    }
  }

  if (by_user) {
    std::string ladder_message;
    if (TradingEngine* ladder = martingale_executor(); ladder && ladder_exit)
      ladder_message = ladder->engine_state().message;
    std::lock_guard lock(mutex_);
    if (exit_wanted_ && exit_by_user_ && !state_.enabled) {
      state_.mode = std::string(hybrid_modes::WAITING_EXIT);
      state_.message = activity.available
                           ? hybrid_messages::exit_remaining(activity.positions, activity.orders, ladder_message)
                           : std::string(hybrid_messages::EXIT_BRIDGE_WAIT);
    }
  }
  return false;
}

void HybridEngine::exit_pause(double seconds) {
  if (options_.exit_pause) {
    options_.exit_pause(seconds);
    return;
  }
  std::unique_lock lock(mutex_);
  exit_wake_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this] { return !exit_wanted_ || stop_source_.stop_requested(); });
}

}  // namespace brightloom
