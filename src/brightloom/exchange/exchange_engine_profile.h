#pragma once
// The exchange trader's fixed strategy vocabulary: the four timeframe profiles (scalp, medium-short,
// medium, long) with their pending, holding, waiting and review limits and the weights and
// instructions its AI prompts carry; the user-settings block that AI1 receives and that opens AI2's
// constraints; and the extra confidence gate of breakout (STOP_MARKET) entries.
//
// Every function reads the settings afresh and builds a new record, so a settings change applies
// at the next call and callers may change what they get. Pure apart from the settings read, which
// is thread-safe; any thread may call them. They are the exchange engine's own helpers, hence
// `detail`.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/context/frequency.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

// The profile selected by `pure_ai_timeframe_profile`, completed with its trade-frequency policy
// and the review limits derived from it.
struct ExchangeTimeframeProfile {
  std::string key;   // "scalp", "short", "swing" or "position"
  std::string name;  // 短线, 中短线, 中线, 长线
  int max_pending_minutes = 0;
  int max_holding_minutes = 0;
  int max_wait_minutes = 0;
  std::optional<int> min_no_trade_review_minutes;  // swing and position only
  int base_max_no_trade_review_minutes = 0;
  int normal_review_minutes = 0;
  int base_rejected_retry_minutes = 0;
  std::optional<int> minimum_confidence_floor;  // swing and position only
  Json timeframe_weights = Json::object();      // frame -> role, in the profile's order
  std::string minimum_entry_quality;
  std::string price_horizon_instruction;
  // BTC and ETH in the short profile only: "M5" and "m5".
  std::optional<std::string> minimum_decision_timeframe;
  std::optional<std::string> risk_distance_timeframe;

  TradeFrequencyPolicy trade_frequency;
  // max(min_no_trade_review_minutes or 1, floor(base x wait_review_multiplier + 0.999)); short: at most 10.
  int max_no_trade_review_minutes = 0;
  // max(1, floor(base x wait_review_multiplier + 0.999)); short: at most 10.
  int rejected_retry_minutes = 0;
  std::string target_completed_trades_per_day;  // the policy's daily target range
  std::string frequency_instruction;            // the policy's instruction

  // The record the AI roles and the records read: key, name, the table values in the order above
  // (optional ones only when present), then trade_frequency, max_no_trade_review_minutes,
  // rejected_retry_minutes, target_completed_trades_per_day and frequency_instruction.
  Json to_json() const;
};

namespace detail {

// The profile of the settings for `symbol` (the engine's bound symbol; its base asset decides the
// BTC/ETH short variant). An unknown profile setting selects "short".
ExchangeTimeframeProfile _profile(const Config& config, std::string_view symbol);

// The user-settings block `ExchangeUserTradingSettings`, 23 keys in their fixed order, with the
// confidence, risk and fee settings held to their ranges. `venue` is the client's name ("binance"
// or "okx": OKX offers no STOP_MARKET entry).
Json _user_trading_settings(const Config& config, const ExchangeTimeframeProfile& profile, std::string_view venue,
                            std::string_view symbol, std::string_view settlement_currency);

// The reasons a STOP_MARKET plan fails the breakout gate, joined by "；"; empty text when it passes
// or is no STOP_MARKET entry. Scores read leniently (unreadable 0, fractions scaled by 100); a
// confirmation flag counts only when it is exactly true.
std::string _breakout_rejection(const Config& config, const Json& raw_plan, const pure_ai::TradePlan& plan);

}  // namespace detail
}  // namespace brightloom
