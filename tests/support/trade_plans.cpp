/*
 * Builds a LONG plan from decimal text, with its confidence marked as given; fields not set here
 * keep the defaults of TradePlan.
 */
#include "support/trade_plans.h"

namespace brightloom::testing {

pure_ai::TradePlan long_plan(const char* type, const char* entry, const char* stop, const char* take,
                             double confidence) {
  pure_ai::TradePlan plan;
  plan.action = "PLAN_LONG";
  plan.side = "LONG";
  plan.entry_type = type;
  plan.entry_price = decimal::parse(entry);
  plan.stop_price = decimal::parse(stop);
  plan.take_profit_price = decimal::parse(take);
  plan.confidence = confidence;
  plan.confidence_given = true;
  return plan;
}

}  // namespace brightloom::testing
