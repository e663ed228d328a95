/*
 * Reads order and position rows of two venues, whose fields have different names, into text,
 * decimals, sides and ids. The lookup and protection code of the executor calls these helpers, so
 * a field name missing from a key list here is missed in both. They hold no state and change no
 * row. Unreadable input mostly becomes an empty string or zero instead of an exception, so a
 * caller that must tell absent from zero has to check has_text first.
 */
#pragma once
// Row readers the executor's source files share; not part of its interface.

#include <string>
#include <string_view>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_protection.h"

namespace brightloom::exchange_execution_detail {

inline ExchangeAPIError refusal(const std::string& message, std::string_view venue) {
  return ExchangeAPIError(message, std::string(venue));
}

inline std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

inline bool has_text(const Json& row, const char* key) { return protection::row_has_text(row, key); }

// Text that does not parse gives 0, the same as a real zero; text_decimal does likewise.
inline Decimal decimal_or_zero(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }
inline Decimal text_decimal(const std::string& text) { return decimal::try_parse(text).value_or(Decimal(0)); }

// The sign is kept, so a row with "-0.5" gives -0.5; callers that compare sizes wrap it in abs_of.
inline Decimal row_amount(const Json& row) {
  return decimal_or_zero(has_text(row, "positionAmt") ? row["positionAmt"] : loose::member(row, "pos"));
}

// A row whose side cannot be read counts as SHORT, which makes exit_side answer BUY.
inline std::string row_side(const Json& row) {
  const std::string side = protection::position_side_of(row);
  return side.empty() ? "SHORT" : side;
}

// The side that closes `position`.
inline std::string exit_side(const Json& position) { return row_side(position) == "LONG" ? "SELL" : "BUY"; }

inline bool is_conditional(const Json& row) { return loose::truthy(loose::member(row, "_algo")); }
inline bool is_reduce_only(const Json& row) { return loose::lower(text_of(row, "reduceOnly")) == "true"; }

// The first key with text wins: a row with both orderId and algoId yields the orderId, which is
// why look_up_own sets the algoId itself for Binance conditional orders.
inline std::string order_id_of(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    if (has_text(row, key)) return loose::text(row[key]);
  }
  return {};
}

inline std::string client_id_of(const Json& row) {
  for (const char* key : {"clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"}) {
    if (has_text(row, key)) return loose::trim(loose::text(row[key]));
  }
  return {};
}

inline bool valid_trigger(const Json& row, const char* key) { return protection::trigger_price(row, key).has_value(); }

inline std::string plain(const Decimal& value) { return decimal::format(value); }
inline std::string four(const Decimal& value) { return decimal::format(value, 4); }

inline Decimal abs_of(const Decimal& value) { return boost::multiprecision::abs(value); }

// The quantity of an order row (conditional rows carry "quantity", regular ones "origQty").
inline Decimal order_quantity(const Json& row) {
  for (const char* key : {"quantity", "origQty", "sz"}) {
    if (has_text(row, key)) return text_decimal(loose::text(row[key]));
  }
  return 0;
}

inline bool closes_position(const Json& row) { return loose::lower(text_of(row, "closePosition")) == "true"; }

}  // namespace brightloom::exchange_execution_detail
