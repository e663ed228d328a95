// The hand-off context of the hybrid engine.

#include "brightloom/hybrid/hybrid_bundle.h"
#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

HybridBundleContext hybrid_bundle_context(const HybridEngine& engine, Json controls) {
  HybridBundleContext context{
      engine.config(), engine.hybrid_trader_executor(), engine.hybrid_martingale_executor(), {}, std::move(controls),
      engine.logger(), {}};
  if (std::shared_ptr<Mt5Bridge> bridge = engine.bridge()) {
    context.read_fresh_account = [bridge] { return bridge->read_fresh_state(); };
  }
  return context;
}

}  // namespace brightloom
