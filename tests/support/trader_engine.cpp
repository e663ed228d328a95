#include "support/trader_engine.h"

namespace brightloom::testing {

pure_ai::PureAIEngineOptions trader_engine_options(FakeMt5& mt5, const std::filesystem::path& root, bool start_loop) {
  pure_ai::PureAIEngineOptions options;
  options.clock = &mt5.clock;
  options.sleep = mt5.service->sleeper();
  options.start_loop = start_loop;
  options.root = root;
  options.launch_terminal = [](const std::filesystem::path&) {};
  options.analyze = [](const AccountState&) {};
  const std::string closed = "http://127.0.0.1:1";
  options.calendar_base_url = closed;
  options.delta_hosts.binance_base_urls = {closed};
  options.delta_hosts.hyperliquid_base_url = closed;
  return options;
}

std::shared_ptr<Mt5Bridge> shared_bridge(FakeMt5& mt5) {
  return std::shared_ptr<Mt5Bridge>(mt5.bridge.get(), [](Mt5Bridge*) {});
}

}  // namespace brightloom::testing
