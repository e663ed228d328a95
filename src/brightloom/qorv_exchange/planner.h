#pragma once
// The candidate planner of the decision-service exchange engine: from closed bar structure alone it
// builds at most 16 broker-legal, fee-checked entry plans (LIMIT, MARKET and STOP_MARKET, both
// sides on equal terms) among which the decision service chooses, and the two fixed plans of the
// one-off demo execution test. It also owns the small decimal price functions that the engine and
// the executor share.
//
// Prices, distances, fees and ratios are exact decimals made from each value's text form; quotients
// carry 28 significant digits (ties to even) and published texts follow the to-scientific-string
// rule, so a snapped price shows the tick's decimals. Everything is stateless, deterministic for a
// given market, rules, settings and time, and safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_api.h"

namespace brightloom::qorv_exchange {

// The finite decimal of a value's text form (a float through its shortest text, so 0.1 is exactly
// 0.1). NaN and infinities raise ExchangeAPIError "Non-finite exchange instrument data"; anything
// that is no number at all raises ValueError.
Decimal number(const Json& value);
// The positive price tick: Binance PRICE_FILTER tickSize, else the OKX tick_size. Raises
// ExchangeAPIError "Exchange price tick is unavailable" when it is 0 or less or missing.
Decimal tick_size(const ExchangeRules& rules);
// The exponent of the tick as written ("0.10" -> -2): snapped prices are published with it.
int tick_exponent(const ExchangeRules& rules);
// `value` rounded to a whole number of ticks, toward +inf when `up`, else toward -inf.
Decimal snap(const Decimal& value, const Decimal& tick, bool up = false);
// The fee-adjusted net reward-to-risk (fees as fractions; the stop exit pays the taker fee, the
// take-profit the maker fee); 0 when the loss is not above 0. `entry_fee` defaults to the maker fee.
Decimal net_reward_risk(const Decimal& entry, const Decimal& stop, const Decimal& target, const Decimal& maker_fee,
                        const Decimal& taker_fee, std::optional<Decimal> entry_fee = std::nullopt);

// Swing highs and lows of rows with `high` and `low` (a row equal to the extreme of its five-row
// window; ties count) and the range edges; ascending and distinct. Fewer than five rows give only
// the edges, no rows nothing.
struct StructuralLevels {
  std::vector<Decimal> highs;
  std::vector<Decimal> lows;
};
StructuralLevels structural_levels(const Json& rows);

// One plan offered to the decision service; every price is decimal text.
struct ExchangeCandidate {
  std::string candidate_id;  // "X" + building number
  std::string action;        // PLAN_LONG / PLAN_SHORT
  std::string side;          // LONG / SHORT
  std::string entry_type;    // LIMIT / MARKET / STOP_MARKET
  std::string entry_price;
  std::optional<std::string> trigger_price;  // STOP_MARKET only
  std::string stop_price;
  std::string take_profit_price;
  int expires_minutes = 60;
  int expected_holding_minutes = 240;
  std::string structure_frame;  // m15 / h1
  std::string structure_atr;
  std::vector<std::string> stop_distance_bounds;    // [floor, ceiling]
  std::vector<std::string> target_distance_bounds;  // [floor, ceiling]
  std::string reward_risk;
  std::string invalidation_low;
  std::string invalidation_high;

  Json to_json() const;
};

// One plan of the demo execution test: no trigger and no reward-to-risk.
struct DemoCandidate {
  std::string candidate_id;  // DEMO_LONG / DEMO_SHORT
  std::string action;
  std::string side;
  std::string entry_type;  // LIMIT / MARKET
  std::string entry_price;
  std::string stop_price;
  std::string take_profit_price;
  std::string invalidation_low;
  std::string invalidation_high;
  int expires_minutes = 1;

  Json to_json() const;  // with `_demo_smoke_test` true
};

// What build_candidates saw and why it offered what it did.
struct CandidateDiagnostics {
  std::string frame;
  std::size_t received_bars = 0;
  std::map<std::string, int> rejected;  // reason -> count
  std::map<std::string, int> family_counts;
  std::string reason;  // insufficient_closed_bars / ok / no_valid_structure_after_costs
  std::optional<std::size_t> closed_bars;
  // Set once enough bars were there.
  std::optional<std::string> atr;
  std::optional<std::string> spread;
  std::vector<std::string> stop_distance_bounds;
  std::vector<std::string> target_distance_bounds;
  std::optional<std::string> minimum_net_rr;

  Json to_json() const;
};

// The fee-checked plans of `market` (the planning market: bid, ask, timeframes, timeframe_features)
// for the analysis profile of `profile`, at most 16, interleaved LIMIT, MARKET, STOP_MARKET with
// their building ids. Too few closed bars or no surviving plan give an empty list and say so in
// `diagnostics`. Raises ExchangeAPIError "Exchange bid/ask is invalid", "Exchange candle structure
// is invalid", "Invalid exchange fee configuration", the tick's and closed_market's errors.
std::vector<ExchangeCandidate> build_candidates(const Json& market, const ExchangeRules& rules, std::string_view profile,
                                                double minimum_reward_risk, double maker_fee_pct = 0.0,
                                                double taker_fee_pct = 0.0, std::optional<double> now = std::nullopt,
                                                CandidateDiagnostics* diagnostics = nullptr);

// The two fixed demo plans (LONG first), marketable at once. Raises ExchangeAPIError "Immediate
// demo test requires MARKET or IOC LIMIT" for another entry type and "Invalid demo quote".
std::vector<DemoCandidate> build_demo_candidates(const Json& market, const ExchangeRules& rules, std::string_view profile,
                                                 double minimum_reward_risk, double maker_fee_pct = 0.0,
                                                 double taker_fee_pct = 0.0, std::string_view entry_type = "LIMIT",
                                                 std::optional<double> now = std::nullopt);

}  // namespace brightloom::qorv_exchange
