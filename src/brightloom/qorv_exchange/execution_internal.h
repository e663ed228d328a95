/*
 * Reads order and position rows whose field names differ between Binance and OKX, so that the
 * executor's sources can treat both alike. The field readers take a list of keys in order of
 * preference and build on has_text, which passes over missing, null and empty values. The side,
 * amount and stop checks rest on those readers, so a change to the key order or to what counts as
 * empty reaches sizing, closing side and coverage alike.
 */
#pragma once
// Row readers the executor's sources share (orders, protection, closes). Not for other modules.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/planner_internal.h"

namespace brightloom::qorv_exchange::execution_detail {

// Three reads with kProofWait seconds between them make two pauses, about 0.3 seconds plus the
// reads themselves.
constexpr int kProofTries = 3;
constexpr double kProofWait = 0.15;
constexpr double kExitSeconds = 10.0;

inline bool has_text(const Json& row, const char* key) {
  return row.is_object() && row.contains(key) && !row[key].is_null() && !loose::text(row[key]).empty();
}

inline std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return loose::text(row[key]);
  }
  return {};
}

// The first key with text wins even if it says zero: positionAmt "0" beside pos "5" gives 0. No
// usable key gives 0 as well, so callers cannot tell absent from zero.
inline Decimal decimal_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return number(row[key]);
  }
  return 0;
}

inline detail::Exact exact_of_row(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return detail::exact_number(row[key]);
  }
  return {};
}

inline Decimal position_amount(const Json& position) { return decimal_of(position, {"positionAmt", "pos"}); }

// A named side outranks the sign, so a SHORT row with a positive amount is short. Other values,
// such as BOTH or net, fall back to the sign, where zero counts as short.
inline bool long_position(const Json& position) {
  for (const char* key : {"positionSide", "posSide"}) {
    const std::string side = loose::upper(loose::text(loose::member(position, key)));
    if (side == "LONG") return true;
    if (side == "SHORT") return false;
  }
  return position_amount(position) > 0;
}

inline std::string closing_side(const Json& position) { return long_position(position) ? "SELL" : "BUY"; }

// A row cut to the program's own part of a larger position (own_part).
inline bool partial(const Json& position) { return loose::truthy(loose::member(position, "_partial")); }

inline bool close_position_row(const Json& row) { return loose::lower(loose::text(loose::member(row, "closePosition"))) == "true"; }

inline std::string upper_field(const Json& row, std::initializer_list<const char*> keys) {
  return loose::upper(first_text(row, keys));
}

// Whether any close-position stop (the user's too) closes `position`: the venue then refuses a second one.
inline bool whole_stop_standing(const std::vector<Json>& orders, const Json& position) {
  for (const Json& row : orders) {
    if (loose::lower(loose::text(loose::member(row, "closePosition"))) == "true" &&
        upper_field(row, {"type", "ordType"}) == "STOP_MARKET" &&
        loose::upper(loose::text(loose::member(row, "side"))) == closing_side(position)) {
      return true;
    }
  }
  return false;
}

// Drops spaces only, so that an error text matches whether or not its JSON has a space after the
// colon.
inline std::string compact_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Binance refuses a second close-position stop in one direction (the user's may already stand).
inline bool close_position_refused(const ExchangeAPIError& error) {
  return error.venue_code() == "-4130" || compact_text(error.what()).find("\"code\":-4130") != std::string::npos;
}

}  // namespace brightloom::qorv_exchange::execution_detail
