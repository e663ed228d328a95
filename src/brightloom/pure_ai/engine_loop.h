#pragma once
// The deterministic judgements of the trader engine's loop (PureAIEngine::run_loop_pass): which
// broker snapshot may prove an account flat, which wait a failed pass turns into, and when the
// end-of-day review of the previous trading day is due. Pure functions, safe from any thread.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "brightloom/base/loose.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom::pure_ai {

// Whether a fresh snapshot may stand for the broker's real state next to the loop's plain one:
// online, login, server and bridge session of both non-empty and equal, and its owned activity
// `fresh_owned` an object whose `positions` and `orders` are both present, readable and not negative.
bool trusted_fresh_snapshot(const AccountState& plain, const AccountState& fresh, const Json& fresh_owned);

// What a failed pass shows and logs.
struct LoopErrorWait {
  double delay_seconds = 60.0;  // until the next analysis or AI4 review
  std::string mode;
  std::string message;
  spdlog::level::level_enum level = spdlog::level::err;
  std::string log_line;  // English
};

// The wait of the first matching row, judged on the worded error (explain_error with the area
// "交易员模式循环"): a payment or credit refusal pauses `safety_retry_minutes`; an offline bridge,
// an AI failure, a refused plan or anything else 60 s; a wrong chart symbol 120 s.
LoopErrorWait loop_error_wait(const std::exception_ptr& error, int safety_retry_minutes);

// The calendar day ("YYYY-MM-DD") whose end-of-day review is due at `now`: the day before the
// current trading day, once the Beijing hour is 6 or later and `last_daily_day` is not that
// trading day already; else nothing.
std::optional<std::string> daily_review_day(Moment now, std::string_view last_daily_day);

}  // namespace brightloom::pure_ai
