#pragma once
// Decimal arithmetic as a 28-digit General Decimal Arithmetic context does it, exponent included,
// so that every published text (prices, distances, ratios) is the decimal's standard text. Shared
// by the planner and the executor; not for other callers.

#include <string>
#include <string_view>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom::qorv_exchange::detail {

inline constexpr int kContextDigits = 28;

// A decimal with the exponent its arithmetic history gives it (1.30 keeps exponent -2).
struct Exact {
  Decimal value = 0;
  int exp = 0;
};

// The decimal of a text as written ("0.10" keeps two places).
Exact exact_text(std::string_view text);
// The decimal of a JSON value's text form (floats through their shortest text). Raises
// ExchangeAPIError "Non-finite exchange instrument data" for NaN and infinities, ValueError for
// anything that is no number.
Exact exact_number(const Json& value);
// A plain Decimal at its normal exponent (no trailing zeros).
Exact exact_of(const Decimal& value);
// The standard text of the decimal.
std::string text(const Exact& value);

Exact operator+(const Exact& a, const Exact& b);
Exact operator-(const Exact& a, const Exact& b);
Exact operator-(const Exact& a);
Exact operator*(const Exact& a, const Exact& b);
Exact operator/(const Exact& a, const Exact& b);
inline bool operator<(const Exact& a, const Exact& b) { return a.value < b.value; }
inline bool operator>(const Exact& a, const Exact& b) { return a.value > b.value; }
inline bool operator<=(const Exact& a, const Exact& b) { return a.value <= b.value; }
inline bool operator>=(const Exact& a, const Exact& b) { return a.value >= b.value; }
inline bool operator==(const Exact& a, const Exact& b) { return a.value == b.value; }
Exact abs(const Exact& value);
// The first of the largest (smallest) operands, as a max over decimals returns it.
Exact max(const Exact& a, const Exact& b);
Exact min(const Exact& a, const Exact& b);
// value / tick rounded to a whole number toward +inf (`up`) or -inf, times the tick.
Exact snap(const Exact& value, const Exact& tick, bool up);

}  // namespace brightloom::qorv_exchange::detail

#include <vector>

namespace brightloom::qorv_exchange {
struct ExchangeCandidate;
namespace detail {
// Candidates grouped by family (LIMIT, MARKET, STOP_MARKET, each in building order) and dealt out
// one of each family per round, skipping a family that has run out; at most `limit` remain.
std::vector<ExchangeCandidate> interleave_families(const std::vector<ExchangeCandidate>& built, std::size_t limit = 16);
}  // namespace detail
}  // namespace brightloom::qorv_exchange
