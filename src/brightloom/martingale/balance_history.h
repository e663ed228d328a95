#pragma once
// The last account balance seen on each trading day of one martingale scope, and how today's
// balance compares with the previous trading day's, as account context for the AIs.
//
// File: one JSON object (indent 2, non-ASCII kept) keyed by trading day ("YYYY-MM-DD", days begin
// at 06:00 Beijing), each {last_balance, currency, updated_at_beijing}; the 40 latest days are kept.
// A damaged file is set aside as ".corrupt" and the history starts again from today.
//
// Threads: no lock of its own; one analysis of a scope calls it at a time.

#include <filesystem>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom::martingale {

inline constexpr std::string_view BALANCE_HISTORY_FILE = "daily_balance_history.json";
inline constexpr std::size_t BALANCE_HISTORY_DAYS = 40;
inline constexpr std::string_view BALANCE_USAGE_RULE =
    "Account outcome context only. It must not by itself make the market forecast more conservative or aggressive.";

class BalanceHistory {
 public:
  // Creates the file's folder (throws the OSError kind when it cannot). Trading days always come
  // from the 06:00 Beijing rollover; `rollover_hour` is kept for callers that name it.
  explicit BalanceHistory(std::filesystem::path path, int rollover_hour = 6, const Clock& clock = system_clock());

  const std::filesystem::path& path() const { return path_; }
  int rollover_hour() const { return rollover_hour_; }

  // Stores `balance` as today's last balance, rewrites the file and returns the comparison
  // {current_trading_day, current_balance, currency, previous_trading_day, previous_end_balance,
  // change_amount, change_percent, direction, usage_rule}. Throws the OSError kind when the file
  // cannot be written or a damaged one cannot be set aside.
  Json update_and_compare(double balance, std::string_view currency);

 private:
  std::filesystem::path path_;
  int rollover_hour_;
  const Clock& clock_;
};

}  // namespace brightloom::martingale
