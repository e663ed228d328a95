// Ids, ownership and the side rules of order and position rows.
#include <array>

#include "brightloom/base/hashing.h"
#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom {
namespace {

constexpr std::size_t kIdLength = 36;
constexpr std::array<std::string_view, 5> kClientIdFields = {"clientOrderId", "origClientOrderId", "clOrdId",
                                                             "algoClOrdId", "clientAlgoId"};
constexpr std::array<std::string_view, 4> kTakeProfitFields = {"clientOrderId", "clOrdId", "clientAlgoId",
                                                               "algoClOrdId"};

std::string cut(std::string id) {
  if (id.size() > kIdLength) id.resize(kIdLength);
  return id;
}

std::string hex_digits(std::size_t count) { return random_hex32().substr(0, count); }

std::string explicit_side(const Json& row) {
  const Json* side = loose::find_member(row, "positionSide");
  if (!side || side->is_null()) side = loose::find_member(row, "posSide");
  const std::string text = side ? loose::upper(loose::text(*side)) : std::string();
  return text == "LONG" || text == "SHORT" ? text : std::string();
}

}  // namespace

std::string exchange_martingale_session(std::string_view account_id, std::string_view symbol) {
  return "QMM" + std::string(account_id.substr(0, 10)) + "_" + loose::upper(symbol).substr(0, 12);
}

std::string exchange_martingale_level_id(std::string_view session) {
  return cut(std::string(session) + "_" + hex_digits(10));
}

std::string exchange_martingale_take_profit_id(std::string_view session, std::string_view side) {
  return cut(std::string(session) + "_TP_" + std::string(side) + "_" + hex_digits(8));
}

std::string exchange_martingale_stop_id(std::string_view session, std::string_view side) {
  return cut(std::string(session) + "_SL_" + std::string(side) + "_" + hex_digits(8));
}

bool exchange_martingale_owns(const ExchangeOrderRow& row, std::string_view session) {
  if (!row.is_object() || session.empty()) return false;
  for (std::string_view field : kClientIdFields) {
    const Json* value = loose::find_member(row, field);
    if (value && value->is_string() && value->get_ref<const std::string&>().starts_with(session)) return true;
  }
  return false;
}

bool exchange_martingale_is_take_profit(const ExchangeOrderRow& row) {
  for (std::string_view field : kTakeProfitFields) {
    const Json* value = loose::find_member(row, field);
    if (value && value->is_string() && value->get_ref<const std::string&>().find("_TP_") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string exchange_martingale_order_side(const ExchangeOrderRow& row) {
  std::string joined;
  for (std::string_view field : kClientIdFields) {
    const Json* value = loose::find_member(row, field);
    if (value && !value->is_null()) joined += loose::text(*value);
  }
  joined = loose::upper(joined);
  for (std::string_view tag : {"_TP_", "_SL_"}) {
    if (joined.find(std::string(tag) + "LONG_") != std::string::npos) return "LONG";
  }
  for (std::string_view tag : {"_TP_", "_SL_"}) {
    if (joined.find(std::string(tag) + "SHORT_") != std::string::npos) return "SHORT";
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

}  // namespace brightloom
