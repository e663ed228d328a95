/*
 * Writes a trade plan out as a JSON record, passing its prices through one helper so that exact
 * decimals leave as text and are not rounded through floating point.
 */
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {
namespace {

// Null keeps an absent price apart from a price of zero, which is written as text. The recommended
// risk skips this helper because it is a plain Decimal that always has a value.
Json price_json(const std::optional<Decimal>& price) {
  if (!price) return nullptr;
  return decimal::format(*price);
}

}  // namespace

Json TradePlan::to_json() const {
  return Json{{"action", action},
              {"side", side},
              {"entry_type", entry_type},
              {"entry_price", price_json(entry_price)},
              {"stop_price", price_json(stop_price)},
              {"take_profit_price", price_json(take_profit_price)},
              {"trigger_price", price_json(trigger_price)},
              {"expires_minutes", expires_minutes},
              {"confidence", confidence},
              {"confidence_given", confidence_given},
              {"sizing_confidence", sizing_confidence},
              {"recommended_risk_pct", decimal::format(recommended_risk_pct)},
              {"expected_holding_minutes", expected_holding_minutes},
              {"reason", reason},
              {"alert_price", price_json(alert_price)},
              {"alert_direction", alert_direction},
              {"alert_reason", alert_reason},
              {"additional_entries", additional_entries}};
}

}  // namespace brightloom::pure_ai
