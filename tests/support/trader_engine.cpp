/*
 * Sets up trader-engine tests on fake time and closed loopback hosts. The options borrow the
 * FakeMt5's clock and sleeper, shared_bridge() hands out its bridge, and the last two functions
 * prepare input for the lifecycle journal. Options and bridge point into the FakeMt5, so it has to
 * outlive the engine built from them.
 */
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
  // The empty deleter leaves the bridge to mt5.bridge; the default one would delete it a second
  // time.
  return std::shared_ptr<Mt5Bridge>(mt5.bridge.get(), [](Mt5Bridge*) {});
}

TradeDecision trader_decision(const std::string& profile, const std::string& entry_type, double entry, double stop,
                              double take, const std::string& side) {
  TradeDecision decision;
  decision.venue = "mt5";
  decision.symbol = "XAUUSDc";
  decision.profile = profile;
  decision.planned_side = side;
  decision.entry_type = entry_type;
  decision.decision_price = decision.requested_entry = entry;
  decision.stop_loss = stop;
  decision.take_profit = take;
  return decision;
}

void record_scalp_long_loss(TradeLifecycleJournal& journal) {
  journal.begin(trader_decision("scalp", "MARKET", 2350.2, 2340.0, 2375.0));
  journal.filled("LONG", 2350.2, FillDetails{std::nullopt, Json("9001"), Json(0.01), nullptr});
  CloseDetails details;
  // 2347.2 is 3.0 below the 2350.2 entry but still above the 2340 stop.
  details.exit_price = 2347.2;
  details.realized_pnl = -3.0;
  journal.close("broker_side_exit", details);
}

}  // namespace brightloom::testing
