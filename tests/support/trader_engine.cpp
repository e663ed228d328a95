#include "support/trader_engine.h"

namespace brightloom::testing {

pure_ai::PureAIEngineOptions trader_engine_options(FakeMt5& mt5, const std::filesystem::path& root, bool start_loop) {
  pure_ai::PureAIEngineOptions options;
  options.clock = &mt5.clock;
  options.sleep = mt5.service->sleeper();
  options.start_loop = start_loop;
  options.root = root;
  options.launch_terminal = [](const std::filesystem::path&) {};
  return options;
}

std::shared_ptr<Mt5Bridge> shared_bridge(FakeMt5& mt5) {
  return std::shared_ptr<Mt5Bridge>(mt5.bridge.get(), [](Mt5Bridge*) {});
}

}  // namespace brightloom::testing
