/*
 * Turns the exchange trader's state and its runtime extras into one flat JSON record and reads
 * that record back. On writing, the extras are added at the same level as the state's own keys; on
 * reading, the state is restored first and the extras after it. Values are applied as they are
 * read, so a false result can arrive after earlier keys have already taken effect.
 */
#include "brightloom/exchange/exchange_engine_state.h"

#include <cmath>

#include "brightloom/trading/trader_state.h"

namespace brightloom {

namespace {

bool object_or_null(const Json& value) { return value.is_object() || value.is_null(); }

}  // namespace

Json ExchangeState::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["mode"] = mode;
  out["message"] = message;
  out["last_result_message"] = last_result_message;
  put_trader_state_tail(out, *this);
  return out;
}

// Goes through the keys present: an absent key keeps the current value, a known key of the wrong
// type rejects the record, and an unknown key is ignored. The last rule is needed because the
// extras' keys, such as entry_times, pass through here too.
bool ExchangeState::restore(const Json& record) {
  if (!record.is_object()) return false;
  for (const auto& [key, value] : record.items()) {
    if (key == "enabled") {
      if (!value.is_boolean()) return false;
      enabled = value.get<bool>();
    } else if (key == "mode" || key == "message" || key == "last_result_message") {
      if (!value.is_string()) return false;
      (key == "mode" ? mode : key == "message" ? message : last_result_message) = value.get<std::string>();
    } else if (key == "next_analysis_at") {
      if (!value.is_number()) return false;
      next_analysis_at = value.get<double>();
    } else if (key == "last_plan" || key == "pending" || key == "price_alert" || key == "scalp_trigger") {
      // Null is a valid value for these four and stands for an empty slot, whereas last_ai and
      // last_ai_times below must be objects.
      if (!object_or_null(value)) return false;
      (key == "last_plan" ? last_plan : key == "pending" ? pending : key == "price_alert" ? price_alert : scalp_trigger) =
          value;
    } else if (key == "last_ai" || key == "last_ai_times") {
      if (!value.is_object()) return false;
      (key == "last_ai" ? last_ai : last_ai_times) = value;
    } else if (key == "position_opened_at") {
      // Null clears the opening time, which differs from a missing key that leaves it unchanged.
      if (value.is_null()) {
        position_opened_at.reset();
      } else if (value.is_number()) {
        position_opened_at = value.get<double>();
      } else {
        return false;
      }
    } else if (key == "safety_locked") {
      if (!value.is_boolean()) return false;
      safety_locked = value.get<bool>();
    }
  }
  return true;
}

// Extends the state's record with the extras. The older own_entries list is only read on restore
// and is not written here.
Json exchange_runtime_record(const ExchangeState& state, const ExchangeRuntimeExtras& extras) {
  Json out = state.to_json();
  out["entry_times"] = extras.entry_times;
  out["last_filter_ai3_key"] = extras.last_filter_ai3_key;
  out["owned_order_ids"] = extras.owned_order_ids;
  out["own_ledger"] = extras.ledger.to_json();
  out["own_protection"] = extras.own_protection;
  return out;
}

bool restore_exchange_runtime(const Json& record, ExchangeState& state, ExchangeRuntimeExtras& extras) {
  if (!state.restore(record)) return false;
  if (const Json* times = loose::find_member(record, "entry_times")) {
    if (!times->is_array()) return false;
    // Values are collected locally and assigned after the loop, so one unreadable or non-finite
    // time rejects the record without replacing the current list.
    std::vector<double> values;
    for (const Json& item : *times) {
      const auto value = loose::number(item);
      if (!value || !std::isfinite(*value)) return false;
      values.push_back(*value);
    }
    extras.entry_times = values;
  }
  if (const Json* key = loose::find_member(record, "last_filter_ai3_key")) extras.last_filter_ai3_key = loose::text(*key);
  if (const Json* ids = loose::find_member(record, "owned_order_ids")) {
    if (!ids->is_array()) return false;
    std::vector<std::string> values;
    for (const Json& item : *ids) {
      const std::string text = loose::trim(loose::text(item));
      // Blank ids are dropped rather than rejected: "a1" and " " restore as the single id "a1".
      if (!text.empty()) values.push_back(text);
    }
    extras.owned_order_ids = values;
  }
  // Unlike the other extras, a missing ledger does not keep the current one.
  if (const Json* ledger = loose::find_member(record, "own_ledger")) {
    extras.ledger = protection::OwnLedger::from_json(*ledger);
  } else {
    extras.ledger = protection::OwnLedger::from_json(nullptr);  // nothing own until the venue proves it
  }
  if (const Json* protection_record = loose::find_member(record, "own_protection")) {
    // Anything but an object becomes null here, without rejecting the record.
    extras.own_protection = protection_record->is_object() ? *protection_record : Json(nullptr);
  }
  if (const Json* entries = loose::find_member(record, "own_entries")) {
    if (!entries->is_array()) return false;
    std::vector<protection::OwnOrder> values;
    for (const Json& item : *entries) {
      protection::OwnOrder entry;
      entry.client_id = loose::trim(loose::text(loose::member(item, "client_id")));
      const auto ordered = decimal::from_json(loose::member(item, "ordered"));
      const auto filled = decimal::from_json(loose::member(item, "filled"));
      // An order without a client id or with an unreadable quantity rejects the whole record
      // instead of being skipped.
      if (entry.client_id.empty() || !ordered || !filled) return false;
      entry.ordered = *ordered;
      entry.filled = *filled;
      const std::string outcome = loose::text(loose::member(item, "outcome"));
      // Any text other than "open" or "done", a missing one included, becomes unknown, so an order
      // is not taken as finished unless the record says so.
      entry.outcome = outcome == "open"   ? protection::OwnOrder::Outcome::open
                      : outcome == "done" ? protection::OwnOrder::Outcome::done
                                          : protection::OwnOrder::Outcome::unknown;
      values.push_back(entry);
    }
    extras.legacy_entries = values;
  }
  return true;
}

}  // namespace brightloom
