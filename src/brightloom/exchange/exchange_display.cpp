/*
 * Turns exchange data into text for the user and typed symbol names into catalogue rows. Symbol
 * lookups replace a Chinese alias, upper-case the text and compare letter-and-digit keys, so
 * separators and case do not matter. Position lines pick the first filled field of two venue
 * spellings, parse it as a decimal and print it through one number formatter that answers "-" for
 * unreadable input. Errors are sorted into tagged Chinese sentences by a chain of tests whose
 * order decides the wording. Nothing here keeps state between calls except the locale, which is
 * built once.
 */
#include "brightloom/exchange/exchange_display.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <set>

#include "brightloom/base/error_details.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_protection.h"

namespace brightloom {
namespace {

// Decodes to code points so the wide-character functions see whole characters. The lead byte gives
// the number of following bytes, and 0x3F >> extra keeps its payload bits: for C3 A9, extra is 1,
// C3 & 1F gives 3, and (3 << 6) | 29 gives E9. The text passes through valid_utf8 first because
// this loop does no checking of its own beyond the end of the string.
std::vector<char32_t> decode_utf8(std::string_view raw) {
  std::string text = valid_utf8(raw);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? byte : byte & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// The inverse of decode_utf8: the size of the code point selects one to four bytes. E9 gives C0 |
// 3 = C3 and then 80 | 29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// glibc's wide character classes under a UTF-8 locale, built once and never changed.
locale_t utf8_locale() {
  static locale_t locale = [] {
    // Falls back to the "C" locale when C.UTF-8 cannot be made. Case mapping then covers ASCII
    // only, so Chinese characters would no longer count as alphanumeric in symbol_key().
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return made ? made : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

std::string upper_text(std::string_view value) {
  std::string out;
  for (char32_t cp : decode_utf8(value)) append_utf8(out, static_cast<char32_t>(towupper_l(cp, utf8_locale())));
  return out;
}

// The alias has to match the whole trimmed text: "比特币" becomes "BTC", while "比特币USDT" comes back
// as typed.
std::string alias_or(std::string_view value) {
  std::string trimmed = loose::trim(value);
  auto found = SYMBOL_ALIASES.find(trimmed);
  return found == SYMBOL_ALIASES.end() ? trimmed : found->second;
}

// Upper-casing happens before the insert, so "btcusdt" and "BTCUSDT" collapse into one row. The
// set also fixes the byte order that filter_symbols() cuts at its limit and in which
// resolve_symbol() meets its candidates.
std::vector<std::string> catalog_rows(const std::vector<std::string>& catalog, bool drop_empty) {
  std::set<std::string> rows;
  for (const std::string& symbol : catalog) {
    std::string row = upper_text(symbol);
    if (drop_empty && row.empty()) continue;
    rows.insert(row);
  }
  return {rows.begin(), rows.end()};
}

// A missing key, a null and an empty string all count as no value, while a zero does count. This
// lets field_or() move on to the other venue's spelling when the first key is present but blank.
bool has_value(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return false;
  const Json& value = row[key];
  return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// Hands back a reference, not a copy, so the row must outlive the result.
const Json& field_or(const Json& row, const char* key, const char* fallback) {
  return has_value(row, key) ? row[key] : loose::member(row, fallback);
}

std::optional<Decimal> decimal_of(const Json& value) {
  if (value.is_string()) return decimal::try_parse(value.get_ref<const std::string&>());
  return decimal::from_json(value);
}

// The test is on the text, so the number 0 and the string "0" are both taken as no price, as is
// "-1".
bool counts(const Json& value) {
  if (value.is_null()) return false;
  std::string text = loose::text(value);
  return !text.empty() && text != "0" && text != "-1";
}

// The stop and take-profit values the orders give, as the venue wrote them (null when none).
std::pair<Json, Json> protection_prices(const std::vector<Json>& orders) {
  std::optional<Json> stop;
  std::optional<Json> take;
  for (const Json& order : orders) {
    if (!order.is_object()) continue;
    std::string type = loose::upper(loose::text(field_or(order, "type", "ordType")));
    const Json& stop_candidate = has_value(order, "stopPrice") ? order["stopPrice"] : loose::member(order, "slTriggerPx");
    // The first order that gives a price wins; later orders do not replace it.
    if (!stop && counts(stop_candidate)) stop = stop_candidate;
    const Json& take_candidate = loose::member(order, "tpTriggerPx");
    if (!take && counts(take_candidate)) take = take_candidate;
    if (!take && (type == "LIMIT" || type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET") &&
        loose::lower(loose::text(loose::member(order, "reduceOnly"))) == "true") {
      const Json& price = field_or(order, "price", "px");
      if (!price.is_null()) take = price;
    }
  }
  return {stop ? *stop : Json(), take ? *take : Json()};
}

// Counts the digits after the point in the tick: "0.001" gives 5 - 1 - 1 = 3, and "5" gives 0. A
// missing or unreadable tick gives 8, so prices still show with a generous number of places.
int tick_precision(const std::optional<Json>& tick) {
  if (!tick) return 8;
  std::optional<Decimal> value = decimal_of(*tick);
  if (!value) return 8;
  std::string text = decimal::format(*value);
  std::size_t point = text.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

}  // namespace

namespace catalog {
std::string symbol_key(std::string_view value) {
  std::string out;
  for (char32_t cp : decode_utf8(value)) {
    // Classified before upper-casing, so separators vanish: "btc-usdt-swap" becomes "BTCUSDTSWAP".
    // Both sides of a comparison must go through this function, or a dash in the catalogue row
    // would prevent the match.
    if (!iswalnum_l(static_cast<wint_t>(cp), utf8_locale())) continue;
    append_utf8(out, static_cast<char32_t>(towupper_l(cp, utf8_locale())));
  }
  return out;
}
}  // namespace catalog

using catalog::symbol_key;

std::vector<std::string> filter_symbols(const std::vector<std::string>& catalog, std::string_view query,
                                        std::size_t limit) {
  std::string key = symbol_key(alias_or(query));
  std::vector<std::string> out;
  for (const std::string& row : catalog_rows(catalog, true)) {
    // Checked before the row is added, so a limit of 0 gives an empty list. Rows arrive sorted,
    // which makes the cut the same for the same catalogue.
    if (out.size() >= limit) break;
    // A query with no letters or digits has an empty key and lists the catalogue up to the limit.
    // Otherwise the key may sit anywhere in the row: "USDT" finds "BTCUSDT".
    if (key.empty() || symbol_key(row).find(key) != std::string::npos) out.push_back(row);
  }
  return out;
}

std::string resolve_symbol(const std::vector<std::string>& catalog, std::string_view value) {
  std::string raw = upper_text(alias_or(value));
  std::string key = symbol_key(raw);
  std::vector<std::string> rows = catalog_rows(catalog, false);
  // An exact key wins before prefixes are looked at, so "btc-usdt" means "BTCUSDT" even when
  // longer rows start with the same letters.
  for (const std::string& row : rows) {
    if (symbol_key(row) == key) return row;
  }
  std::vector<std::string> candidates;
  for (const std::string& row : rows) {
    if (symbol_key(row).rfind(key, 0) == 0) candidates.push_back(row);
  }
  // With "BTC" typed and both "BTCUSDC" and "BTCUSDT" listed, the USDT row is chosen. The second
  // spelling covers rows such as "BTC-USDT-SWAP", whose key is "BTCUSDTSWAP".
  for (const std::string& row : candidates) {
    std::string row_key = symbol_key(row);
    if (row_key == key + "USDT" || row_key == key + "USDTSWAP") return row;
  }
  // Several prefix matches without a USDT row are ambiguous, so none is picked and the typed text
  // goes back upper-cased. A caller that needs a listed symbol must still check the result against
  // the catalogue.
  return candidates.size() == 1 ? candidates[0] : raw;
}

// The tests run from the most specific to the most general, and the first match decides. Rate
// limits come before refusals, refusals before other venue answers, and keyword guesses about the
// network last, so moving a branch changes the advice a user gets.
std::string explain_exchange_error(const std::exception& error, std::string_view area) {
  try {
    const auto* venue = dynamic_cast<const ExchangeAPIError*>(&error);
    const std::string text = loose::trim(error.what() ? error.what() : "");
    // A text starting with "[" already carries a tag, and a second one must not be put in front.
    if (venue == nullptr || text.empty() || text.starts_with("[")) return explain_error(error, area);
    // The keywords below are written in lower case because they are searched in this copy; the
    // user still sees the original text.
    const std::string lowered = loose::lower(text);
    auto has = [&lowered](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (dynamic_cast<const ExchangeRateLimitError*>(&error) || venue->http_status() == 429 ||
        venue->http_status() == 418) {
      return "[交易所限频] " + text + "。交易所暂时限制了请求频率；程序会按交易所要求等待后再继续。";
    }
    if (protection::venue_refused(error)) {
      return "[交易所拒绝] " + text +
             "。请检查交易所API Key是否有效、是否开通合约交易权限，以及该品种的交易规则（最小数量、数量步长、价格精度、最小名义价值）。";
    }
    // Only an answer of the venue itself is its service's: the program's own sentence may quote one.
    if (venue->http_status() != 0 || !venue->venue_code().empty() || has("非json") || has("空内容")) {
      return "[交易所服务异常] " + text +
             "。交易所没有给出明确结果（服务繁忙或响应异常）；程序会重新读取交易所的订单和持仓后再继续，请留意交易所服务状态。";
    }
    const bool unreadable = has("json") || has("格式");
    // The client's own network failure: the network wording, whose advice names no AI service.
    if (!unreadable) {
      // Skipped for unreadable answers, so a format error that also mentions a connection keeps
      // the interface wording.
      for (const char* word : {"timed out", "timeout", "超时", "connection", "dns", "ssl", "network", "网络", "连接"}) {
        if (has(word)) return explain_error(error, area);
      }
    }
    if (unreadable) {
      return "[交易所接口错误] " + text +
             "。请检查交易所API Key及其合约交易权限，以及该品种的交易规则（最小数量、数量步长、价格精度、最小名义价值）。";
    }
    // The program's own check or step (a price or risk refused before sending, a close not yet
    // confirmed): its text says what happened, and it is neither the key's nor the AI's fault.
    return "[" + std::string(area) + "错误] " + text + "。本轮不会执行新的交易；程序将按状态自动重试或等待处理。";
  } catch (...) {
    return explain_error(error, area);
  }
}

std::string _number(const Json& value, bool signed_text, std::optional<int> places) {
  std::optional<Decimal> number = decimal_of(value);
  if (!number) return "-";
  std::string text = decimal::format(places ? decimal::round_half_even(*number, *places) : *number, places ? *places : -1);
  if (text.find('.') != std::string::npos) {
    // Only runs when there is a point, so "100" keeps its zeros while "1.2500" becomes "1.25" and
    // "3.00" becomes "3". Rounding -0.001 to two places leaves "-0" at this stage, which the next
    // check turns into "0" before a sign is added.
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty() || text == "-0") text = "0";
  if (signed_text && text != "0" && text[0] != '-') text = "+" + text;
  return text;
}

std::optional<Decimal> position_unrealized(const std::vector<Json>& positions) {
  Decimal total = 0;
  for (const Json& row : positions) {
    std::optional<Decimal> value = decimal_of(field_or(row, "unRealizedProfit", "upl"));
    // One unreadable row voids the whole sum, since a partial total would pass for the full
    // profit.
    if (!value) return std::nullopt;
    total += *value;
  }
  return total;
}

std::string format_exchange_positions(const std::vector<Json>& positions, const std::vector<Json>& orders,
                                      std::string_view symbol, std::string_view currency,
                                      std::string_view base_currency, const std::optional<Json>& contract_value,
                                      const std::optional<Json>& tick, const ProtectionPriceText& protection_text) {
  std::string shown_symbol = symbol.empty() ? std::string("未选择品种") : std::string(symbol);
  if (positions.empty()) return "当前无交易所持仓和挂单 | " + shown_symbol;
  const int precision = tick_precision(tick);
  // Read once from all orders, so each position line shows the same stop and take-profit.
  const auto [stop_value, take_value] = protection_prices(orders);
  auto shown_price = [&](const Json& value) {
    // The inner call turns the venue's value into plain text and the outer one rounds it to the
    // tick. An unreadable value becomes "-" in the first step and stays "-" in the second.
    std::string text = value.is_null() ? std::string("-") : _number(Json(_number(value)), false, precision);
    return protection_text ? protection_text(value, text) : text;
  };
  const std::string stop = shown_price(stop_value);
  const std::string take = shown_price(take_value);
  std::optional<Decimal> contract;
  if (contract_value) {
    std::optional<Decimal> value = decimal_of(*contract_value);
    // A zero, negative or unreadable contract value is dropped, and the quantity then shows the
    // raw size instead of a false 0.
    if (value && *value > 0) contract = value;
  }

  std::string out;
  const std::size_t shown = std::min<std::size_t>(positions.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& row = positions[i];
    Decimal amount = decimal_of(field_or(row, "positionAmt", "pos")).value_or(Decimal(0));
    std::string side = loose::upper(loose::text(field_or(row, "positionSide", "posSide")));
    // One-way positions name neither LONG nor SHORT, so the sign decides: an amount of -0.5 is a
    // short. The size is printed without its sign, as the side already tells the direction.
    if (side != "LONG" && side != "SHORT") side = amount > 0 ? "LONG" : "SHORT";
    Decimal size = boost::multiprecision::abs(amount);
    std::string quantity = _number(Json(decimal::format(size)));
    if (contract) {
      // Converts contracts into coins: 3 contracts of 0.01 BTC show as "0.03 BTC（3张）". The count
      // in brackets is added only for rows that give their size as "pos".
      quantity = loose::trim(_number(Json(decimal::format(size * *contract))) + " " + std::string(base_currency));
      if (has_value(row, "pos") && !has_value(row, "positionAmt")) quantity += "（" + _number(Json(decimal::format(size))) + "张）";
    }
    // A list of one row reuses the field choice and parsing of the total, so a line and the sum
    // read the same field.
    std::optional<Decimal> pnl = position_unrealized({row});
    std::string pnl_text = pnl ? _number(Json(decimal::format(*pnl)), true, 2) : "-";
    std::string line = shown_symbol + " " + (side == "LONG" ? "多" : "空") + " | 数量 " + quantity + " | 开仓 " +
                       _number(field_or(row, "entryPrice", "avgPx"), false, precision) + " | 标记价 " +
                       _number(field_or(row, "markPrice", "markPx"), false, precision) + " | 浮盈亏 " + pnl_text +
                       " " + std::string(currency) + " | SL " + stop + " | TP " + take;
    std::string leverage = _number(field_or(row, "leverage", "lever"));
    if (leverage != "-") line += " | 杠杆 " + leverage + "x";
    if (!out.empty()) out += "\n";
    out += line;
  }
  if (positions.size() > 5) out += "\n另有 " + std::to_string(positions.size() - 5) + " 个持仓，请在交易所查看";
  return out;
}

}  // namespace brightloom
