#pragma once
// Continuation adds of a martingale ladder: optional same-direction STOP_MARKET entries that AI2
// may propose beside the recovery LIMIT levels, placed later only when the basket is in profit.
//
// An add is a plain map in its side plan's `continuation_orders` (a ContinuationOrder record:
// side, entry_price, stop_loss, take_profit, volume, volume_step, volume_min, reason,
// forecast_minutes, expires_at, state, and once requested execution_take_profit and ack), so it is
// saved with the run state as it is. The functions below are pure and hold no lock: the controller
// changes side plans only under its own lock.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::martingale {

// The rule paragraph the AI2 ladder prompts (and the hybrid AI2 prompts) append after a blank line.
extern const std::string_view CONTINUATION_PLAN_RULE;

// States of ContinuationOrder::state. EXPIRED, CANCELED, PERSISTENCE_FAILED, ACKNOWLEDGED and
// REJECTED are final; REQUESTED and ACKNOWLEDGED may be live at the broker.
inline constexpr std::string_view CONTINUATION_WAITING = "WAITING_FOR_PROFIT";
inline constexpr std::string_view CONTINUATION_EXPIRED = "EXPIRED";
inline constexpr std::string_view CONTINUATION_CANCELED = "CANCELED";
inline constexpr std::string_view CONTINUATION_REQUESTED = "REQUESTED";
inline constexpr std::string_view CONTINUATION_PERSISTENCE_FAILED = "PERSISTENCE_FAILED";
inline constexpr std::string_view CONTINUATION_ACKNOWLEDGED = "ACKNOWLEDGED";
inline constexpr std::string_view CONTINUATION_REJECTED = "REJECTED";

inline constexpr int MAX_CONTINUATION_ORDERS = 3;
inline constexpr double CONTINUATION_CHECK_SECONDS = 10.0;

// The waiting adds of `side` from AI2's answer `raw` (its `continuation_orders`, else those of its
// `plan` map): at most 3 valid proposals of the first 12, prices on the tick grid, the volume
// `base_volume` snapped down to the step, sorted nearest the quote first. An unusable side, rule,
// volume or expiry gives [].
Json continuation_queue(const Json& raw, std::string_view side, std::int64_t expires_at, double base_volume,
                        const SymbolRules& rules);

// The basket take-profit kept inside the execution take-profit of every add that may be live
// (REQUESTED or ACKNOWLEDGED): the smallest for LONG, the largest for SHORT.
double continuation_target(std::string_view side, const Json& side_plan, double target);

// Every waiting add of the side plan becomes CANCELED.
void retire_continuation(Json& side_plan);

// What one add would be placed with.
struct ContinuationTerms {
  double price = 0.0;
  double volume = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  double reserved_loss = 0.0;  // the add's loss at its stop, account currency

  Json to_json() const;
};

// The terms of `order` for the side's basket in `status` (an owned view) at `now`, or nullopt when
// the add may not be placed now: the basket must be in profit above a quarter of its target, its
// stop confirmed for exactly this exposure and locking profit, and the add's loss within both a
// quarter of the basket's loss cap and that locked profit, less what earlier adds reserved.
std::optional<ContinuationTerms> continuation_terms(const Json& order, std::string_view side, const Json& side_plan,
                                                    const Json& status, double target, double now);

}  // namespace brightloom::martingale
