#pragma once
// The user's view of a venue: finding a symbol by part of its name or a Chinese coin name, and
// the compact position lines and floating profit the windows and the Telegram status show.
// Pure functions, safe from any thread; display functions never raise on odd venue values.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// Chinese names the user may type -> the base symbol they mean.
inline const std::map<std::string, std::string, std::less<>> SYMBOL_ALIASES = {
    {"比特币", "BTC"}, {"以太坊", "ETH"}, {"狗狗币", "DOGE"}, {"索尔", "SOL"}, {"沙盒", "SAND"}, {"闪迪", "SAND"},
};

namespace catalog {
// `value` upper-cased with everything but Unicode letters and digits removed (Chinese stays). The
// catalogue's own key, apart from the data-folder path key of runtime/scope.h.
std::string symbol_key(std::string_view value);
}  // namespace catalog
// The catalog (upper-cased, de-duplicated, sorted) rows whose key contains the query's key, at most `limit`.
std::vector<std::string> filter_symbols(const std::vector<std::string>& catalog, std::string_view query,
                                        std::size_t limit = 300);
// The one symbol the typed value means: an exact key, else the USDT perpetual among the prefix
// matches, else a single prefix match, else the typed value upper-cased.
std::string resolve_symbol(const std::vector<std::string>& catalog, std::string_view value);

// The one-line Chinese wording of an error met while trading on a venue. An error of the venue
// client (ExchangeAPIError) gets the venue's own advice, never the AI model's: a refusal the venue
// answered "[交易所拒绝]" with the exchange API key, its permissions and the symbol's trading rules;
// an answer without a clear result (a server error, a "status unknown" code, a body that is no JSON)
// "[交易所服务异常]"; a network failure of the client the network wording of `explain_error`; an answer
// the client could not read "[交易所接口错误]"; the program's own refusal or unfinished step, which
// carries no answer of the venue, "[{area}错误]" with the common hint and no advice on the key.
// Everything else, and a text that already carries its tag, is worded by `explain_error` with `area`.
// Pure; never throws.
std::string explain_exchange_error(const std::exception& error, std::string_view area);

// A venue number as display text: fixed point, `places` decimals (ties to even) when given,
// trailing zeros dropped, never "-0"; "-" when unreadable; `signed_text` puts "+" before a positive.
std::string _number(const Json& value, bool signed_text = false, std::optional<int> places = std::nullopt);

// The sum of "unRealizedProfit" (else "upl") over the rows; nullopt when any row's value is
// missing or unreadable; 0 for no rows.
std::optional<Decimal> position_unrealized(const std::vector<Json>& positions);

// How a position line shows its stop and take-profit: from the orders' value (null when no order
// gives one) and its text at the tick's precision ("-" when none or unreadable).
using ProtectionPriceText = std::function<std::string(const Json& value, const std::string& shown)>;

// One line per position (at most five, then a line for the rest), or the no-position line. The
// stop and take-profit show as `protection_text` words them, else as their text at the tick.
std::string format_exchange_positions(const std::vector<Json>& positions, const std::vector<Json>& orders,
                                      std::string_view symbol, std::string_view currency,
                                      std::string_view base_currency = {},
                                      const std::optional<Json>& contract_value = std::nullopt,
                                      const std::optional<Json>& tick = std::nullopt,
                                      const ProtectionPriceText& protection_text = {});

}  // namespace brightloom
