#pragma once
// The trader engine's entry chain between a parsed plan and the bridge: the plan gate, the 2R line
// of unfilled STOP orders and the execution band, volumes and the AI's sizing context, the symbol
// rules, price snapping and repair, the hard price checks and the cash-risk checks.
//
// Functions of the settings record, the instance kind (the trader-mode engine or the hybrid
// executor), the symbol rules (the snapshot's `symbol_rules` record), the engine's market context,
// the account and closed lifecycle records; no threads, files or bridge. The engine wraps them,
// hence `detail`. Any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom::pure_ai {

enum class InstanceKind { kTrader, kHybridExecutor };

namespace detail {

// ---- Plan guards -------------------------------------------------------------------------------

bool _rules_protection_enabled(const Config& config);

struct PlanGates {
  // Gate values as the settings hold them; null, non-numeric or non-finite gates take their
  // setting's default. A stop gate not given is the pending gate.
  Json market_min_confidence = nullptr;
  Json pending_min_confidence = nullptr;
  std::optional<Json> stop_min_confidence;
  double profile_min_confidence = 0.0;
  Json minimum_reward_risk = nullptr;  // outside 0.5..10 (or unreadable): 1
  double maker_fee_pct = 0.0;
  double taker_fee_pct = 0.0;
  bool qorv_trader = false;
};
// The fee-adjusted reward/risk of `plan` after the confidence and reward/risk gates, or 0 without
// any check while rule protection is off.
Decimal _validate_plan_rules(const Config& config, const TradePlan& plan, const PlanGates& gates);

// The 2R line of an unfilled STOP_MARKET plan record: one risk unit beyond its stop on the adverse
// side; nothing for other plans or bad prices.
std::optional<Decimal> _stop_pending_boundary(const Json& plan);
// The record's `pending_guard` with its adverse edge moved to the 2R line of its plan or layers
// (`stop_invalidation_r_multiple` 2), or the stored guard unchanged when no line exists.
Json _stop_pending_guard(const Json& pending);
// The band of a new unfilled order: the AI's own band widened to the noise margin, else a
// fallback band around the current and entry prices; with `stop_invalidation_2r` a STOP_MARKET
// plan whose quote has already crossed its 2R line is refused.
Json _execution_pending_guard(const Json& raw_plan, const Decimal& current_price, const Decimal& entry_price,
                              const Json& context, const Json& symbol_rules, const Decimal& minimum_distance,
                              bool stop_invalidation_2r = false);

// ---- Sizing ------------------------------------------------------------------------------------

// The account-currency loss of one tick for one volume unit: the first positive of
// calculated_tick_loss, tick_value_loss, tick_value, tick_value_profit; 0 when none.
Decimal _tick_loss_value(const Json& symbol_rules);

// The volume of one plan or layer, floored to the volume step and held under the broker maximum.
// A volume below the broker minimum is a PlanValidationError; missing risk or tick data a
// RuntimeError; budget settings errors ValueError.
Decimal _volume(const Config& config, InstanceKind kind, const TradePlan& plan, const AccountState& account,
                const Json& symbol_rules, std::int64_t budget_entries = 1, bool recommendation_divided = false);

// The `SizingContext` for AI1 and AI2: the neutral reference volume from the profile's typical
// stop. `market_rules` is the snapshot's own `symbol_rules` (empty when absent); `profile` is the
// profile record or its key; `closed_records` the journal's recent learning-eligible records.
Json _position_sizing_context(const Config& config, const Json& context, const Json& market_rules,
                              const AccountState& account, const Json& profile, const Json& closed_records);

// ---- Prices ------------------------------------------------------------------------------------

// The snapshot's `symbol_rules`, or the defaults (digits 2, point and tick 0.01, volumes
// 0.01..100 by 0.01, no stops level or spread) when it has none.
Json _symbol_rules(const BrokerMarketSnapshot& snapshot);

struct PlanPrices {
  Decimal entry;
  Decimal stop;
  Decimal take;
};
// The three prices on the tick grid (halves to even); with a tick below 1, prices on a whole
// number move 7 ticks away (entries deeper or farther beyond the quote; stop and take away from the
// entry). RuntimeError("经纪商Tick Size无效") without a positive tick.
PlanPrices _snap_prices(std::string_view side, std::string_view entry_type, const Decimal& entry, const Decimal& stop,
                        const Decimal& take, const Json& symbol_rules);

// A pending entry moved away from the quote when it sits inside the noise floor: (entry, repaired).
std::pair<Decimal, bool> _repair_limit_entry(const Config& config, std::string_view side, std::string_view entry_type,
                                             const Decimal& entry, const Decimal& stop, const Decimal& take,
                                             const Decimal& bid, const Decimal& ask, const Json& symbol_rules,
                                             const Json& context = Json::object(), bool qorv_trader = false);

// A decision-service plan's stop and target moved out to the broker minimum: (stop, take).
std::pair<Decimal, Decimal> _repair_qorv_protection(std::string_view side, const Decimal& entry, const Decimal& stop,
                                                    const Decimal& take, const Decimal& bid, const Decimal& ask,
                                                    const Json& symbol_rules, bool qorv_trader = false);

// The hard price checks (order, side of the quote, broker minimum, reward/risk 0.5: RuntimeError),
// then with rule protection on the noise floors (PlanValidationError).
void _validate_prices(const Config& config, std::string_view side, std::string_view entry_type, const Decimal& entry,
                      const Decimal& stop, const Decimal& take, const Decimal& bid, const Decimal& ask,
                      const Json& symbol_rules, const Json& context = Json::object(), bool qorv_trader = false);

// ---- Cash risk ---------------------------------------------------------------------------------

// The loss at the stop of one entry against the account risk cap (RuntimeError above it). Returns
// the warning for the log when a fixed-volume order is accepted without the broker's tick data,
// else empty text.
std::string _validate_account_risk(const Config& config, InstanceKind kind, const Decimal& entry, const Decimal& stop,
                                   const Decimal& volume, const AccountState& account, const Json& symbol_rules);

struct RiskEntry {
  Decimal entry;
  Decimal stop;
  Decimal volume;
};
// The combined loss at the stops of every layer of one idea against the total risk cap.
void _validate_total_account_risk(const Config& config, InstanceKind kind, const std::vector<RiskEntry>& entries,
                                  const AccountState& account, const Json& symbol_rules);

}  // namespace detail
}  // namespace brightloom::pure_ai
