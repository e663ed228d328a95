// The hand-off context of the hybrid engine.

#include "brightloom/hybrid/hybrid_bundle.h"
#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

HybridBundleContext hybrid_bundle_context(const HybridEngine& engine, Json controls) {
  HybridBundleContext context{engine.config()};
  context.trader = engine.hybrid_trader_executor();
  context.martingale = engine.hybrid_martingale_executor();
  if (std::shared_ptr<Mt5Bridge> bridge = engine.bridge()) {
    context.read_fresh_account = [bridge] { return bridge->read_fresh_state(); };
  }
  context.controls = std::move(controls);
  context.logger = engine.logger();
  return context;
}

}  // namespace brightloom
