#pragma once
// What a test needs to build a PureAIEngine on a FakeMt5: the engine options (the fake's clock and
// sleeper, a data folder, a launcher that starts nothing) and the fake's bridge as the engine
// takes it.

#include <filesystem>
#include <memory>

#include "brightloom/pure_ai/engine.h"
#include "support/fake_bridge_service.h"

namespace brightloom::testing {

// The loop thread is left unstarted unless `start_loop`; tests then drive run_loop_pass(), whose
// pauses advance the fake clock. The analysis cycle is replaced by a step that does nothing (the
// loop's own judgements stay visible), and the order-flow and calendar hosts are a closed loopback
// port.
pure_ai::PureAIEngineOptions trader_engine_options(FakeMt5& mt5, const std::filesystem::path& root,
                                                   bool start_loop = false);
// `mt5.bridge` shared without ownership: the FakeMt5 must outlive the engine.
std::shared_ptr<Mt5Bridge> shared_bridge(FakeMt5& mt5);

// A trader decision on the fake's symbol (XAUUSDc, venue mt5) for the lifecycle journal.
TradeDecision trader_decision(const std::string& profile, const std::string& entry_type, double entry, double stop,
                              double take, const std::string& side = "LONG");
// Archives a scalp MARKET LONG filled at 2350.2 (stop 2340, target 2375) that closed at 2347.2 for
// -3 without any favourable excursion: the repeated-failure guard's case at the fake's mid.
void record_scalp_long_loss(TradeLifecycleJournal& journal);

}  // namespace brightloom::testing
