#include "support/martingale_checks.h"

#include <filesystem>
#include <sstream>

#include "brightloom/base/secret_keys.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom::testing {
namespace {

double number_of(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? loose::number_or(record[key], 0.0) : 0.0;
}

bool has_secret_key(const Json& record) {
  if (!record.is_object()) return false;
  for (const auto& [key, value] : record.items())
    if (is_secret_key_name(key)) return true;
  return false;
}

}  // namespace

::testing::AssertionResult martingale_plan_invariants(const Json& plan, double bid, double ask) {
  std::ostringstream faults;
  if (!plan.is_object()) return ::testing::AssertionFailure() << "the plan is not a map";
  if (!plan.contains("created_at") || !plan["created_at"].is_number()) faults << "created_at is not a number; ";
  if (has_secret_key(plan)) faults << "the plan has a credential key; ";
  if (plan.contains("lifecycle_events") && plan["lifecycle_events"].is_array()) {
    for (const Json& event : plan["lifecycle_events"])
      if (event.is_object() && has_secret_key(event.value("detail", Json(nullptr))))
        faults << "an event detail has a credential key; ";
  }
  const bool quoted = bid > 0 && ask > 0;
  if (quoted && !(number_of(plan, "cancel_if_below") < bid && bid <= ask && ask < number_of(plan, "cancel_if_above")))
    faults << "the lines do not enclose the quote; ";

  const Json sides = plan.value("sides", Json::object());
  for (const auto& [side, side_plan] : sides.items()) {
    const bool is_long = side == "LONG";
    if (side != "LONG" && side != "SHORT") faults << side << " is not a side; ";
    const Json levels = side_plan.value("levels", Json::array());
    if (!levels.is_array() || levels.empty()) {
      faults << side << " has no levels; ";
      continue;
    }
    const Json targets = side_plan.value("target_prices_by_filled_count", Json::array());
    if (!targets.is_array() || targets.size() != levels.size()) faults << side << " targets != levels; ";
    const double stop = number_of(levels[0], "stop_loss");
    const double line = number_of(side_plan.contains(is_long ? "cancel_if_below" : "cancel_if_above") ? side_plan : plan,
                                  is_long ? "cancel_if_below" : "cancel_if_above");
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double price = number_of(levels[i], "price");
      if (number_of(levels[i], "stop_loss") != stop) faults << side << " level " << i + 1 << " has another stop; ";
      if (i > 0) {
        const double previous = number_of(levels[i - 1], "price");
        if (is_long ? !(price < previous) : !(price > previous)) faults << side << " level " << i + 1 << " is out of order; ";
        if (number_of(levels[i], "volume") < number_of(levels[i - 1], "volume"))
          faults << side << " level " << i + 1 << " has a smaller volume; ";
      }
      if (quoted && (is_long ? !(price > line && price <= bid) : !(price < line && price >= ask)))
        faults << side << " level " << i + 1 << " lies outside its line and the quote; ";
    }
    const double farthest = number_of(levels[levels.size() - 1], "price");
    if (stop != 0 && (is_long ? !(stop < farthest) : !(stop > farthest))) faults << side << " stop is not beyond the ladder; ";
  }
  const std::string text = faults.str();
  if (text.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

std::string ladder_refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const martingale::LadderRuleError& error) {
    return error.what();
  }
  return {};
}

Config default_settings() { return Config::defaults(std::filesystem::temp_directory_path()); }

}  // namespace brightloom::testing
