// Ids, ownership and the side rules of order and position rows.
#include <algorithm>
#include <array>

#include "brightloom/base/hashing.h"
#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom {
namespace {

constexpr std::size_t kIdLength = 36;
// OKX takes 1 to 32 case-sensitive letters and digits in every client id.
constexpr std::size_t kOkxIdLength = 32;
constexpr std::size_t kOkxSessionPart = 10;  // of the account id and of the symbol: the longest tag still fits
constexpr std::array<std::string_view, 5> kClientIdFields = {"clientOrderId", "origClientOrderId", "clOrdId",
                                                             "algoClOrdId", "clientAlgoId"};
constexpr std::array<std::string_view, 4> kTakeProfitFields = {"clientOrderId", "clOrdId", "clientAlgoId",
                                                               "algoClOrdId"};

bool okx_form(std::string_view exchange) { return loose::lower(exchange) == "okx"; }

std::string cut(std::string id, std::size_t length = kIdLength) {
  if (id.size() > length) id.resize(length);
  return id;
}

std::string hex_digits(std::size_t count) { return random_hex32().substr(0, count); }

// Binance client ids take only these characters.
bool binance_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '/' || c == '_' || c == '-';
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A symbol the ids cannot carry as it stands (a non-ASCII name) is represented by a short hash.
std::string symbol_hash(std::string_view symbol) { return sha256_hex(symbol).substr(0, 10); }

std::string letters_and_digits(std::string_view text, std::size_t count) {
  std::string kept;
  for (char c : text) {
    if (kept.size() == count) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  return kept;
}

// The tag of a take-profit or stop: kind and side in three letters right after the session (OKX)
// or after the session and "_" (Binance). Level ids continue with lower-case hex digits, so no
// level reads as a tag.
std::string okx_tag(std::string_view kind, std::string_view side) {
  return std::string(kind) + (side == "LONG" ? "L" : "S");
}

std::string explicit_side(const Json& row) {
  const Json* side = loose::find_member(row, "positionSide");
  if (!side || side->is_null()) side = loose::find_member(row, "posSide");
  const std::string text = side ? loose::upper(loose::text(*side)) : std::string();
  return text == "LONG" || text == "SHORT" ? text : std::string();
}

// The three letters after the session in the row's OKX-form client ids ("TPL", "SLS", ...), or
// empty when none of them carries a tag.
std::string okx_tag_of(const ExchangeOrderRow& row, std::string_view session, std::string_view kind) {
  if (session.empty()) return {};
  for (std::string_view field : kClientIdFields) {
    const Json* value = loose::find_member(row, field);
    if (!value || !value->is_string()) continue;
    const std::string& id = value->get_ref<const std::string&>();
    if (!id.starts_with(session)) continue;
    const std::size_t at = session.size() + (id.size() > session.size() && id[session.size()] == '_' ? 1 : 0);
    if (id.size() < at + 3) continue;
    const std::string tag = id.substr(at, 3);
    if (tag == okx_tag(kind, "LONG") || tag == okx_tag(kind, "SHORT")) return tag;
  }
  return {};
}

}  // namespace

std::string exchange_martingale_session(std::string_view exchange, std::string_view account_id,
                                        std::string_view symbol) {
  if (okx_form(exchange)) {
    return "QMM" + letters_and_digits(account_id, kOkxSessionPart) +
           (ascii(symbol) ? letters_and_digits(loose::upper(symbol), kOkxSessionPart) : symbol_hash(symbol));
  }
  std::string account;
  for (char c : account_id.substr(0, 10)) {
    if (binance_id_character(c)) account += c;
  }
  const std::string upper = loose::upper(symbol);
  const bool plain = std::all_of(upper.begin(), upper.end(), binance_id_character);
  return "QMM" + account + "_" + (plain ? upper.substr(0, 12) : symbol_hash(symbol));
}

std::string exchange_martingale_level_id(std::string_view exchange, std::string_view session) {
  if (okx_form(exchange)) return cut(std::string(session) + hex_digits(10), kOkxIdLength);
  return cut(std::string(session) + "_" + hex_digits(10));
}

std::string exchange_martingale_take_profit_id(std::string_view exchange, std::string_view session,
                                               std::string_view side) {
  if (okx_form(exchange)) return cut(std::string(session) + okx_tag("TP", side) + hex_digits(8), kOkxIdLength);
  return cut(std::string(session) + "_" + okx_tag("TP", side) + hex_digits(8));
}

std::string exchange_martingale_stop_id(std::string_view exchange, std::string_view session, std::string_view side) {
  if (okx_form(exchange)) return cut(std::string(session) + okx_tag("SL", side) + hex_digits(8), kOkxIdLength);
  return cut(std::string(session) + "_" + okx_tag("SL", side) + hex_digits(8));
}

bool exchange_martingale_owns(const ExchangeOrderRow& row, std::string_view session) {
  if (!row.is_object() || session.empty()) return false;
  for (std::string_view field : kClientIdFields) {
    const Json* value = loose::find_member(row, field);
    if (value && value->is_string() && value->get_ref<const std::string&>().starts_with(session)) return true;
  }
  return false;
}

bool exchange_martingale_is_take_profit(const ExchangeOrderRow& row, std::string_view session) {
  for (std::string_view field : kTakeProfitFields) {
    const Json* value = loose::find_member(row, field);
    if (value && value->is_string() && value->get_ref<const std::string&>().find("_TP_") != std::string::npos) {
      return true;
    }
  }
  return !okx_tag_of(row, session, "TP").empty();
}

std::string exchange_martingale_order_side(const ExchangeOrderRow& row, std::string_view session) {
  std::string joined;
  for (std::string_view field : kClientIdFields) {
    const Json* value = loose::find_member(row, field);
    if (value && !value->is_null()) joined += loose::text(*value);
  }
  joined = loose::upper(joined);
  const std::string okx_take_profit = okx_tag_of(row, session, "TP");
  const std::string okx_stop = okx_tag_of(row, session, "SL");
  for (std::string_view side : {"LONG", "SHORT"}) {
    for (std::string_view tag : {"_TP_", "_SL_"}) {
      if (joined.find(std::string(tag) + std::string(side) + "_") != std::string::npos) return std::string(side);
    }
    if (okx_take_profit == okx_tag("TP", side) || okx_stop == okx_tag("SL", side)) return std::string(side);
  }
  if (std::string side = explicit_side(row); !side.empty()) return side;
  return loose::upper(loose::text(loose::member(row, "side"))) == "BUY" ? "LONG" : "SHORT";
}

namespace {
Decimal signed_amount(const ExchangePositionRow& row) {
  const Json* amount = loose::find_member(row, "positionAmt");
  if (!amount || amount->is_null()) amount = loose::find_member(row, "pos");
  if (!amount) return Decimal(0);
  return decimal::from_json(*amount).value_or(Decimal(0));
}
}  // namespace

std::string exchange_martingale_position_side(const ExchangePositionRow& row) {
  if (std::string side = explicit_side(row); !side.empty()) return side;
  const Decimal amount = signed_amount(row);
  if (amount > 0) return "LONG";
  if (amount < 0) return "SHORT";
  return {};
}

Decimal exchange_martingale_position_volume(const ExchangePositionRow& row) {
  return boost::multiprecision::abs(signed_amount(row));
}

const Json& exchange_martingale_field(const Json& row, std::string_view first, std::string_view second) {
  const Json* value = loose::find_member(row, first);
  if (!value || value->is_null()) value = loose::find_member(row, second);
  static const Json kNull;
  return value ? *value : kNull;
}

}  // namespace brightloom
