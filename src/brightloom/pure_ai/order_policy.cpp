/*
 * Decides from the settings whether new entries of an order type are switched off, returning the
 * user-facing reason, or empty text when nothing blocks them.
 */
#include "brightloom/pure_ai/order_policy.h"

namespace brightloom::pure_ai {

std::string disabled_entry_reason(const Config& config, std::string_view entry_type, bool high_volatility) {
  const std::string type = loose::upper(loose::trim(entry_type));
  std::string family;
  keys::BooleanKey key = keys::pure_ai_disable_stop;
  if (type == "STOP" || type == "STOP_LIMIT" || type == "STOP_MARKET") {
    family = "STOP";
  } else if (type == "MARKET") {
    family = "MARKET";
    key = keys::pure_ai_disable_market;
  } else if (type == "LIMIT") {
    family = "LIMIT";
    key = keys::pure_ai_disable_limit;
  } else {
    return {};
  }
  if (!config.get(key)) return {};
  // High volatility lifts the block for the stop family only, and only if its own setting allows
  // it.
  if (family == "STOP" && high_volatility && config.get(keys::pure_ai_stop_allow_high_volatility)) return {};
  return "用户已关闭" + family + "新开仓，本轮计划保留分析，不替换订单类型";
}

}  // namespace brightloom::pure_ai
