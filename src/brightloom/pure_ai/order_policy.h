#pragma once
// The user's per-entry-type switches: whether a new entry of one order type may be sent now. A
// switched-off type is never replaced by another.

#include <string>
#include <string_view>

#include "brightloom/runtime/config.h"

namespace brightloom::pure_ai {

// Empty text when a new entry of `entry_type` may be sent, else "用户已关闭{family}新开仓，本轮计划保留
// 分析，不替换订单类型". The families are MARKET, LIMIT and STOP (STOP, STOP_LIMIT, STOP_MARKET; any
// case, blanks trimmed); other types are always allowed. A switched-off STOP family passes while
// `high_volatility` and `pure_ai_stop_allow_high_volatility` are both on. Never throws.
std::string disabled_entry_reason(const Config& config, std::string_view entry_type, bool high_volatility = false);

}  // namespace brightloom::pure_ai
