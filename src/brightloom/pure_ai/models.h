#pragma once
// The trade plan every trader engine carries for one AI idea once it is parsed and validated, and
// the two refusal kinds of the plan rules and submission gates.
//
// A `TradePlan` is a plain value: callers overwrite its prices after snapping and repair and its
// recommended risk when they split a budget over layers. Prices are exact decimals in the
// instrument's own units; absent prices are empty.

#include <cstdint>
#include <optional>
#include <string>

#include "brightloom/base/decimal.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom::pure_ai {

// A plan, price, pending guard or AI4 action refused by a deterministic rule; the message is the
// user-facing text. Nothing is sent to a broker for a refused plan.
BRIGHTLOOM_ERROR_KIND(PlanValidationError, ValueError);
// A submission that the user's settings forbid at the moment of sending.
BRIGHTLOOM_ERROR_KIND(EntryTypeDisabled, RuntimeError);

// The AI plan object as it arrives (AI2 answer, scalp AI1 answer, hybrid request, exchange AI2
// answer); the parser reads the keys it knows and ignores the rest.
using RawTradePlan = Json;

struct TradePlan {
  std::string action;      // "NO_TRADE", "PLAN_LONG" or "PLAN_SHORT"
  std::string side;        // "LONG" or "SHORT"; empty for NO_TRADE
  std::string entry_type;  // "LIMIT", "MARKET" or "STOP_MARKET"; empty for NO_TRADE
  std::optional<Decimal> entry_price;
  std::optional<Decimal> stop_price;
  std::optional<Decimal> take_profit_price;
  std::optional<Decimal> trigger_price;  // STOP_MARKET only
  // Life of an unfilled order; for NO_TRADE the wait before the next analysis.
  std::int64_t expires_minutes = 10;
  double confidence = 0.0;  // percent 0..100
  // Whether the answer carried a confidence at all (absent, null or empty text: not given), so
  // that a missing confidence never passes a gate as if it were 0 or more.
  bool confidence_given = false;
  double sizing_confidence = 0.0;  // percent 0..100, automatic sizing only
  Decimal recommended_risk_pct = 0;
  std::int64_t expected_holding_minutes = 30;
  std::string reason;
  std::optional<Decimal> alert_price;
  std::string alert_direction;  // "ABOVE", "BELOW" or empty
  std::string alert_reason;
  // Up to five extra entries of the same idea: {entry_type, entry_price?, trigger_price?,
  // stop_price?, take_profit_price?, thesis?, confirmation? (texts), confidence (number)}.
  Json additional_entries = Json::array();

  bool is_trade() const { return action == "PLAN_LONG" || action == "PLAN_SHORT"; }
  // The plan as a record (prices as decimal text, absent ones null), in field order.
  Json to_json() const;
};

}  // namespace brightloom::pure_ai
