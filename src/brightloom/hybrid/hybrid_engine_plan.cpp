/*
 * Reads fields from an AI answer that may hold them at its top level or inside `plan`, under
 * several alternative names. The typed readers for direction, entry type and kind go through one
 * lookup that tries the top level first and then the plan body. Nothing here changes the answer,
 * and the functions that return references point into it, so it must outlive them.
 */
#include "brightloom/hybrid/hybrid_engine_plan.h"

#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom::detail {

const Json& _plan_body(const Json& answer) {
  const Json& plan = loose::member(answer, "plan");
  return plan.is_object() ? plan : hybrid_fields::as_record(answer);
}

const Json& _plan_object(const Json& answer) { return hybrid_fields::record_of(answer, "plan"); }

// Zero, false, "" and "0" count as missing so that a later name can supply the value. Other text
// such as "0.0", and even an empty array or object, counts as present.
bool _plan_value_present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return !text.empty() && text != "0";
  }
  return true;
}

// Key order is priority: with entry_price 0 and price 2350.5, asking for both in that order gives
// 2350.5.
Json _plan_value(const Json& record, std::initializer_list<std::string_view> keys, const Json& fallback) {
  for (std::string_view key : keys) {
    const Json& value = loose::member(record, key);
    if (_plan_value_present(value)) return value;
  }
  return fallback;
}

// A present value is never null, so null here means that no key matched at the top level.
Json _plan_value_on_answer(const Json& answer, std::initializer_list<std::string_view> keys) {
  Json value = _plan_value(answer, keys);
  if (!value.is_null()) return value;
  return _plan_value(_plan_body(answer), keys);
}

// Text is judged by content, not by being non-empty: " Yes " is true and "2" is false, though the
// number 2 is true.
bool _plan_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return false;
  const std::string text = loose::lower(loose::trim(value.get_ref<const std::string&>()));
  return text == "true" || text == "yes" || text == "1";
}

bool _plan_flag_of(const Json& record, std::string_view key) { return _plan_flag(loose::member(record, key)); }

std::string _plan_upper(const Json& answer, std::initializer_list<std::string_view> keys) {
  return loose::upper_text(_plan_value_on_answer(answer, keys));
}

// Folds both spellings into one, so callers need to compare with STOP_MARKET only.
std::string _plan_entry_type(const Json& answer) {
  std::string entry_type = _plan_upper(answer, {"entry_type"});
  return entry_type == "STOP" ? "STOP_MARKET" : entry_type;
}

std::string _plan_direction(const Json& answer) { return _plan_upper(answer, {"direction", "side"}); }

std::string _plan_declared_kind(const Json& answer) { return _plan_upper(answer, {"strategy_kind"}); }

// The caller's execution wins over the answer's, which is read from the top level only, never from
// `plan`.
std::string _plan_execution(const Json& answer, std::string_view execution) {
  std::string given = loose::upper(loose::trim(execution));
  if (!given.empty()) return given;
  return loose::upper_text(_plan_value(answer, {"execution"}));
}

const Json& _ladder_entries(const Json& answer) {
  // Static, so that the returned reference stays valid when neither list exists.
  static const Json none = nullptr;
  const Json& entries = loose::member(_plan_object(answer), "entries");
  if (entries.is_array()) return entries;
  const Json& pending = loose::member(answer, "pending_orders");
  return pending.is_array() ? pending : none;
}

Json _level_price(const Json& level) { return _plan_value(level, {"entry_price", "price", "entry"}); }

}  // namespace brightloom::detail
