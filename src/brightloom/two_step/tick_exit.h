#pragma once
// Tick-burst profit capture: recognises, in the broker's recent ticks of a held two-step position,
// a fast nearly one-way favourable run within three seconds followed by a fresh plateau of at least
// 1.5 s, while the position is already well in profit. The protection pass then closes the position
// with the reason "tick_burst_profit_plateau".
//
// Pure: no input, output or state; safe to call from any thread. Every threshold is part of the rule.

#include <cstdint>
#include <optional>
#include <string>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::two_step {

struct TwoStepBurstExit {
  std::string reason = "tick_burst_profit_plateau";
  std::int64_t tick_time_msc = 0;  // newest tick sample, broker clock
  double burst_distance = 0.0;     // favourable advance over the burst (8 decimals)
  double plateau_seconds = 0.0;
  double earned_distance = 0.0;    // favourable distance of the newest sample from entry (8 decimals)
  double plateau_width = 0.0;      // highest - lowest favourable price in the plateau (8 decimals)

  Json to_json() const;
};

// `owned` is the TwoStepActivity of the held position, `plan` its position plan (side, entry,
// initial_stop_loss, initial_take_profit, position_time). Nothing when any condition fails.
std::optional<TwoStepBurstExit> burst_plateau_exit(const BrokerMarketSnapshot& market, const Json& owned,
                                                   const Json& plan);

}  // namespace brightloom::two_step
