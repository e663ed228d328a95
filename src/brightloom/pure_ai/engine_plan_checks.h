#pragma once
// Deterministic checks that sit between the models' plans and the trader's orders: the confidence
// calibration (a plan's headline confidence capped by its weakest critical component) and the
// breakout confirmation gate of STOP_MARKET plans. Pure functions of their arguments.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {

// Lowers `confidence` of a raw plan to its weakest positive component when that is lower, and
// records `confidence_before_calibration` and `confidence_calibration`. NO_TRADE plans, plans
// without a readable confidence and plans with fewer than two positive components stay as they are.
void calibrate_plan_confidence(Json& raw_plan);

struct BreakoutGateInput {
  std::string_view profile_key;  // "scalp" tightens the model path
  double stop_gate = 0.0;        // the user's STOP_MARKET confidence gate, 0..100
  bool hybrid = false;           // the hybrid executor never takes the decision-service path
};

// The refusal text of a STOP_MARKET plan whose breakout evidence is too weak, else "". Other
// entry types are never refused here. Missing evidence never passes: an absent or unreadable
// confidence or false-breakout risk fails its check.
std::string breakout_rejection(const Json& raw_plan, const TradePlan& plan, const BreakoutGateInput& input);

struct FallbackInput {
  const Json& latest_ai1;         // the direction when the plan names no first leg
  const Json& context;            // the analysis context: `bid`, `ask`, `timeframe_features`
  Decimal decision_price = 0;     // the decimal mid the plan is priced from
  std::string_view profile_key;   // picks the ATR frame: scalp m1, short m5, swing m15, position h1
  double tick_size = 0.0;         // the live symbol's tick (else point), 0 when unknown
  Json minimum_reward_risk = 1.0; // the user's setting, normalised here
};

// The protected MARKET plan that replaces a wait when every valid analysis must trade (and the
// preview prices of analysis-only mode): along the first-leg direction, one volatility base of
// risk and base x reward/risk of target. Nothing when no direction, no volatility or bad data.
std::optional<Json> mandatory_market_fallback(const Json& raw_plan, const FallbackInput& input);

// A NO_TRADE price alert that has to be dropped without reading the market: none set, or
// `expires_at` (0 when missing) reached.
bool price_alert_expired(const Json& alert, double now);
// Whether `price` (the live bid, else ask, else the account's bid; 0 when none) has reached the
// alert line in its direction ("ABOVE": at or above, "BELOW": at or below). A zero price or line
// never counts.
bool price_alert_line_reached(const Json& alert, double price);

}  // namespace brightloom::pure_ai
