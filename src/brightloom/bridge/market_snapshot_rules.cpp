// The symbol rules of a market snapshot: what the terminal reports of the traded symbol's ticks,
// volumes and costs, read leniently.
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {

// ---- SymbolRules -------------------------------------------------------------------------------

SymbolRules SymbolRules::from_json(const Json& rules) {
  SymbolRules out;
  if (!rules.is_object()) return out;
  // A key that is absent leaves the field at its default, whereas a key that is present overwrites
  // it, with 0.0 as the fallback when no finite number can be read.
  auto read = [&](const char* key, double& into) {
    auto it = rules.find(key);
    if (it != rules.end()) into = loose::finite_or(*it, 0.0);
  };
  read("point", out.point);
  read("tick_size", out.tick_size);
  if (auto it = rules.find("digits"); it != rules.end()) out.digits = loose::integer_or(*it, 0);
  read("stops_level_points", out.stops_level_points);
  read("freeze_level_points", out.freeze_level_points);
  read("volume_min", out.volume_min);
  read("volume_step", out.volume_step);
  read("volume_max", out.volume_max);
  read("tick_value", out.tick_value);
  read("tick_value_loss", out.tick_value_loss);
  read("tick_value_profit", out.tick_value_profit);
  read("calculated_tick_loss", out.calculated_tick_loss);
  read("contract_size", out.contract_size);
  read("spread_points", out.spread_points);
  read("estimated_round_trip_cost", out.estimated_round_trip_cost);
  read("commission_round_trip", out.commission_round_trip);
  read("commission", out.commission);
  return out;
}

// Takes the first non-zero figure, so the order of the list is the order of preference. With 0,
// 0.95 and 1.0 in the three fields it returns 0.95.
double SymbolRules::loss_per_tick() const {
  for (double value : {calculated_tick_loss, tick_value_loss, tick_value}) {
    if (value != 0.0) return value;
  }
  // Zero means that none of the three figures is set, so a caller has to check for it before
  // dividing.
  return 0.0;
}

}  // namespace brightloom
