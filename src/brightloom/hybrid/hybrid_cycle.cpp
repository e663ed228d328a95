#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

HybridCycleResult HybridEngine::analyze_once(std::optional<BrokerMarketSnapshot>, std::optional<AccountState>,
                                             std::optional<double>, std::optional<HybridActivity>) {
  std::string regime;
  update_state([&](HybridEngineState& state) { regime = state.runtime.regime; });
  return HybridCycleResult::disabled_form(regime, "混合模式未开启，不调用AI");
}

}  // namespace brightloom
