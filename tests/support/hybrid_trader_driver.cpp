#include "support/hybrid_trader_driver.h"

#include <algorithm>
#include <exception>

#include "brightloom/runtime/config_keys.h"

namespace brightloom::testing {

Json HybridExecutorSettings::changes() const {
  return Json{{keys::trading_symbol.name, symbol},
              {keys::pure_ai_fixed_volume.name, std::clamp(base_volume, 0.000001, 1000.0)},
              {keys::pure_ai_sizing_mode.name, sizing_mode},
              {keys::pure_ai_max_risk_pct.name, max_risk_pct},
              {keys::pure_ai_absolute_max_risk_pct.name, absolute_max_risk_pct},
              {keys::pure_ai_market_min_confidence.name, market_min_confidence},
              {keys::pure_ai_pending_min_confidence.name, pending_min_confidence},
              {keys::pure_ai_stop_min_confidence.name, stop_min_confidence},
              {keys::pure_ai_min_reward_risk.name, min_reward_risk},
              {keys::pure_ai_timeframe_profile.name, timeframe_profile},
              {keys::analysis_only.name, false},
              {keys::pure_ai_venue.name, "mt5"}};
}

Json hybrid_trader_request(const std::string& side, const std::string& entry_type, const std::string& entry,
                           const std::string& stop, const std::string& take, double confidence) {
  const std::string type = entry_type == "STOP" ? "STOP_MARKET" : entry_type;
  Json request{{"action", side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT"},
               {"side", side},
               {"entry_type", type},
               {"entry_price", entry},
               {"stop_price", stop},
               {"take_profit_price", take},
               {"expires_minutes", 10},
               {"confidence", confidence},
               {"reason", "混合模式趋势计划"},
               {"cycle_id", "hybrid-cycle-1"},
               {"strategy_kind", "TREND"},
               {"_provider", "regular"}};
  if (type == "STOP_MARKET") request["trigger_price"] = entry;
  return request;
}

Json hedge_stop_request(const std::string& side, const std::string& entry, const std::string& stop,
                        const std::string& take, Json expires_minutes) {
  Json request = hybrid_trader_request(side, "STOP", entry, stop, take);
  request["strategy_kind"] = "HEDGE_STOP";
  request["hedge_stop"] = true;
  request["hedge_for_cycle_id"] = "hybrid-cycle-0";
  request["size_factor_cap"] = 0.5;
  request["maximum_entries"] = 1;
  request["expires_minutes"] = std::move(expires_minutes);
  return request;
}

Json anti_martingale_request(const std::string& side, const std::string& entry, const std::string& stop,
                             const std::string& take) {
  Json request = hybrid_trader_request(side, "STOP", entry, stop, take);
  request["strategy_kind"] = "ANTI_MARTINGALE";
  request["anti_martingale_add_on_authorized"] = true;
  request["anti_martingale_max_entries"] = 2;
  request["anti_martingale_add_size_cap"] = 0.75;
  return request;
}

HybridTraderDriver::HybridTraderDriver(pure_ai::PureAIEngine& executor, HybridExecutorSettings settings)
    : executor_(executor), settings_(std::move(settings)) {
  thread_ = std::thread([this] { work(); });
}

HybridTraderDriver::~HybridTraderDriver() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HybridTraderDriver::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    task = nullptr;
    // Handed over under the lock, so the caller alone holds the error from here on.
    {
      std::lock_guard guard(mutex_);
      error_ = std::move(error);
      ++finished_;
    }
    done_.notify_all();
  }
}

void HybridTraderDriver::run(const std::function<void()>& task) {
  std::exception_ptr error;
  {
    std::unique_lock guard(mutex_);
    tasks_.push_back(task);
    const std::uint64_t ticket = ++queued_;
    wake_.notify_all();
    done_.wait(guard, [&] { return finished_ >= ticket; });
    error = std::move(error_);
    error_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

Json HybridTraderDriver::submit(const Json& request, const std::optional<AccountState>& account) {
  Json result;
  const Json changes = settings_.changes();
  run([&] {
    executor_.config()->set_many(changes);
    const AccountState given = account ? *account : executor_.mt5_bridge().read_state();
    result = executor_.execute_hybrid_plan(request, Json::object(), given);
  });
  return result;
}

std::string HybridTraderDriver::refusal(const Json& request, const std::optional<AccountState>& account) {
  try {
    submit(request, account);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

pure_ai::PureAIState HybridTraderDriver::refresh() {
  pure_ai::PureAIState state;
  run([&] { state = executor_.refresh_hybrid(); });
  return state;
}

}  // namespace brightloom::testing
