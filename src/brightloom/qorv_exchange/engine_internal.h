/*
 * Turns loosely typed venue rows into upper-case status text, finite doubles and decimals, where a
 * missing number reads as the fallback or zero, so callers can't tell it from a real zero.
 */
#pragma once
// Small readers the engine's cycle sources share. Not for other modules.

#include <cmath>
#include <initializer_list>
#include <set>
#include <string>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom::qorv_exchange::engine_detail {

inline const std::set<std::string> kWorking = {"NEW", "LIVE", "PARTIALLY_FILLED"};
// Compared with status_text, hence upper case; TRIGGERING is in neither set, so "not working" does
// not mean "ended".
inline const std::set<std::string> kTerminal = {"FILLED",    "EXPIRED",   "CANCELED",     "REJECTED",
                                                "CANCELLED", "NOT_FOUND", "MMP_CANCELED", "EXPIRED_IN_MATCH"};

inline constexpr const char* kNotOwn = "持仓数量与本策略成交回报不一致，不接管外部仓位";

inline std::string status_text(const Json& status) {
  std::string text = loose::text(loose::member(status, "status"));
  if (text.empty()) text = loose::text(loose::member(status, "state"));
  return loose::upper(text);
}

inline double double_of(const Json& value, double fallback = 0.0) {
  auto number = loose::number(value);
  // NaN or infinity would otherwise reach the callers' time arithmetic and integer casts.
  return number && std::isfinite(*number) ? *number : fallback;
}

// The first of `keys` that holds a decimal, else 0.
inline Decimal decimal_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    // A present zero also ends the search: executedQty "0" beside accFillSz "5" gives 0.
    if (auto value = decimal::from_json(loose::member(row, key))) return *value;
  }
  return Decimal(0);
}

// A short of -3 reads as 3, so the side must be read separately.
inline Decimal held_of(const Json& position) { return abs(decimal_of(position, {"positionAmt", "pos"})); }

inline void add_owned_id(Json& intent, const std::string& id) {
  if (id.empty()) return;
  // The set drops duplicates and sorts, so the stored list doesn't keep the order of adding.
  std::set<std::string> ids;
  for (const Json& item : loose::member(intent, "owned_order_ids")) ids.insert(loose::text(item));
  ids.insert(id);
  intent["owned_order_ids"] = Json(std::vector<std::string>(ids.begin(), ids.end()));
}

}  // namespace brightloom::qorv_exchange::engine_detail
