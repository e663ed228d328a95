#include "brightloom/hybrid/hybrid_executors.h"

#include <utility>

namespace brightloom {

// ---- Trader executor ------------------------------------------------------------------------------

Json PureAITraderExecutor::execute_hybrid_plan(const Json& request, const Json& market, const AccountState& account) {
  return engine_.execute_hybrid_plan(request, market, account);
}

void PureAITraderExecutor::_open_mt5() { engine_._open_mt5(); }

AccountState PureAITraderExecutor::_wait_bridge() { return engine_._wait_bridge(); }

void PureAITraderExecutor::refresh_hybrid() { (void)engine_.refresh_hybrid(); }

void PureAITraderExecutor::disable() { engine_.disable(); }

void PureAITraderExecutor::set_plans_allowed(bool allowed) { engine_.set_hybrid_plans_allowed(allowed); }

Json PureAITraderExecutor::safe_close(const std::string& reason) {
  return engine_.safe_exit(SafeExitRequest{reason});
}

HybridTraderAi4 PureAITraderExecutor::last_ai4() const {
  const pure_ai::PureAIState state = engine_.status();
  HybridTraderAi4 out;
  out.review = loose::member(state.last_ai, "ai4");
  out.time = loose::member(state.last_ai_times, "ai4");
  return out;
}

std::shared_ptr<pure_ai::DeltaFeed> PureAITraderExecutor::delta() const { return engine_.delta(); }

Config& PureAITraderExecutor::settings() { return engine_.settings(); }

// ---- Ladder executor -------------------------------------------------------------------------------

martingale::HybridPendingResult ControllerMartingaleExecutor::execute_hybrid_pending_plan(
    const Json& request, const std::optional<BrokerMarketSnapshot>& market, const std::optional<AccountState>& account) {
  return controller_.execute_hybrid_pending_plan(request, market, account);
}

void ControllerMartingaleExecutor::refresh() { (void)controller_.refresh(); }

void ControllerMartingaleExecutor::disable_smart() { controller_.disable_smart(); }

void ControllerMartingaleExecutor::switch_off() { controller_.switch_off_smart(); }

bool ControllerMartingaleExecutor::holds_ladder() const { return !controller_.state().martingale_plan.is_null(); }

bool ControllerMartingaleExecutor::exit_pending() const { return controller_.state().exit_active(); }

Json ControllerMartingaleExecutor::safe_exit(const SafeExitRequest& request) { return controller_.safe_exit(request); }

Json ControllerMartingaleExecutor::last_ai4() const { return controller_.ai().last_ai4(); }

std::filesystem::path ControllerMartingaleExecutor::ai4_log_dir() const { return controller_.ai().ai4_log_dir(); }

Json ControllerMartingaleExecutor::recent_execution_feedback(int limit) const {
  return controller_.recent_execution_feedback(limit);
}

std::optional<martingale::LocalTimestamp> ControllerMartingaleExecutor::trading_until() const {
  return controller_.state().trading_until;
}

Config& ControllerMartingaleExecutor::settings() { return controller_.settings(); }

// ---- Factories ---------------------------------------------------------------------------------------

std::shared_ptr<HybridTraderExecutor> hybrid_trader_executor_for(TradingEngine* engine) {
  auto* trader = dynamic_cast<pure_ai::PureAIEngine*>(engine);
  if (!trader || !trader->is_hybrid()) return nullptr;
  return std::make_shared<PureAITraderExecutor>(*trader);
}

std::shared_ptr<HybridMartingaleExecutor> hybrid_martingale_executor_for(TradingEngine* engine) {
  auto* controller = dynamic_cast<martingale::Controller*>(engine);
  if (!controller || !controller->is_hybrid()) return nullptr;
  return std::make_shared<ControllerMartingaleExecutor>(*controller);
}

}  // namespace brightloom
