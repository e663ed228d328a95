/*
 * Keeps one balance record per trading day and reports how the balance given now differs from the
 * latest earlier day on file. A call reads the file into a sorted map, replaces today's entry,
 * drops the oldest days beyond the limit and rewrites the file. The comparison is built after the
 * write, so a write that throws returns nothing.
 */
#include "brightloom/martingale/balance_history.h"

#include <map>
#include <string>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom::martingale {

BalanceHistory::BalanceHistory(std::filesystem::path path, int rollover_hour, const Clock& clock)
    : path_(std::move(path)), rollover_hour_(rollover_hour), clock_(clock) {
  std::error_code error;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), error);
  if (error) throw_os_error(error.value(), "无法创建余额历史目录：" + path_.parent_path().string());
}

Json BalanceHistory::update_and_compare(double balance, std::string_view currency) {
  const Moment now = clock_.now();
  const std::string today = trading_day_key(now);

  const auto loaded = read_json_for_rewrite(path_, [](const Json& value) { return value.is_object(); }, clock_);
  // Days sort as ISO text; non-record entries count as absent.
  std::map<std::string, Json> days;
  if (loaded) {
    for (const auto& [day, record] : loaded->items()) {
      if (record.is_object()) days[day] = record;
    }
  }

  Json previous = nullptr;
  // The last day before today wins, so days without a record are skipped: with records for the 3rd
  // and the 6th and today the 7th, the 6th is used. Entries dated after today are passed over.
  for (auto it = days.begin(); it != days.end() && it->first < today; ++it) previous = it->second;

  const double current = loose::round_half_even(balance, 8);
  days[today] = Json{{"last_balance", current},
                     {"currency", std::string(currency)},
                     {"updated_at_beijing", beijing_iso_text(now)}};
  while (days.size() > BALANCE_HISTORY_DAYS) days.erase(days.begin());

  Json document = Json::object();
  for (const auto& [day, record] : days) document[day] = record;
  AtomicWriteOptions options;
  options.temp_path = std::filesystem::path(path_).replace_extension(".tmp");
  write_json_atomic(path_, document, loose::kIndented, options);

  Json previous_day = nullptr;
  for (auto it = days.begin(); it != days.end() && it->first < today; ++it) previous_day = it->first;

  std::optional<double> previous_balance;
  if (previous.is_object()) {
    // A missing, unreadable or zero balance counts as no previous balance, which also keeps zero
    // out of the division below.
    const double value = loose::finite_or(previous.value("last_balance", Json(nullptr)), 0.0);
    if (value != 0.0) previous_balance = value;
  }

  Json result = Json::object();
  result["current_trading_day"] = today;
  result["current_balance"] = current;
  result["currency"] = std::string(currency);
  result["previous_trading_day"] = previous_day;
  result["previous_end_balance"] = previous_balance ? Json(*previous_balance) : Json(nullptr);
  if (previous_balance) {
    // From 1000 to 1025.5 the change is 25.5, the percentage 2.55 and the direction "increased".
    const double change = loose::round_half_even(balance - *previous_balance, 8);
    result["change_amount"] = change;
    result["change_percent"] = loose::round_half_even(change / *previous_balance * 100.0, 4);
    result["direction"] = change > 0 ? "increased" : (change < 0 ? "decreased" : "unchanged");
  } else {
    result["change_amount"] = nullptr;
    result["change_percent"] = nullptr;
    result["direction"] = "unavailable";
  }
  result["usage_rule"] = BALANCE_USAGE_RULE;
  return result;
}

}  // namespace brightloom::martingale
