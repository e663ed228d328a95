#pragma once
// Local pricing of a two-step entry: the structural stop-loss beyond the nearest invalidation level,
// the take-profit inside the nearest reachable barrier, the net reward-to-risk after friction, and
// the guard against re-entering at once on the side that has just lost.
//
// Pure functions over one market snapshot; they never throw on bad data and are safe to call from
// any thread. The broker receives exactly the prices computed here.

#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::two_step::detail {

// Either a protection record {stop_loss, take_profit, structure_barrier, net_rr, risk_distance,
// gross_reward, spread, estimated_friction} with an empty reason, or null with one of
// "structure_unavailable", "invalidation_too_far", "target_structure_unavailable",
// "insufficient_net_room", "broker_minimum_distance".
struct EntryStructure {
  Json protection = nullptr;
  std::string reason;
  bool usable() const { return reason.empty() && protection.is_object(); }
};

// Protection of an entry on `side` ("LONG" or "SHORT") of `volume` lots.
EntryStructure _entry_structure(const BrokerMarketSnapshot& market, std::string_view side, double volume = 0.01);

// True when a new entry on `choice` must wait for fresh M1 evidence because that side lost less
// than two minutes ago. Reads only `recent_closed_trade` of the decision context.
bool _same_side_loss_without_new_evidence(std::string_view choice, const Json& context,
                                          const BrokerMarketSnapshot& market);

}  // namespace brightloom::two_step::detail
