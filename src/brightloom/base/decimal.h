#pragma once
// Exact decimals for prices, volumes and cash amounts: one `Decimal` type (50 significant decimal
// digits) and the helpers every caller shares to read it from text, write it back, and snap it to
// a tick grid or a volume step. Values built from the text form of their inputs stay exact, so a
// price that is an exact half tick away from two grid points is recognised as such.
//
// All functions are pure and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_dec_float.hpp>

#include "brightloom/base/loose.h"

namespace brightloom {

using Decimal = boost::multiprecision::cpp_dec_float_50;

namespace decimal {

// The decimal written in `text` (blanks trimmed; plain or exponent form such as "0.01", "-3",
// "1e-05"). Throws ValueError for empty text, anything that is not a finite number, NaN or
// infinity.
Decimal parse(std::string_view text);
// parse(text), or nullopt instead of throwing.
std::optional<Decimal> try_parse(std::string_view text);
// The decimal of a double's shortest round-trip text (0.1 reads as exactly 0.1, not as its binary
// value). Throws ValueError for NaN or infinity.
Decimal from_double(double value);
// The decimal of a JSON value read from its text form: a numeric text (trimmed) as parse reads it,
// an integer exactly, a finite float as from_double. Null, booleans, other texts, containers and
// non-finite numbers give nullopt.
std::optional<Decimal> from_json(const Json& value);
// The double nearest to `value` (correctly rounded).
double to_double(const Decimal& value);

// Plain text without an exponent: with `places` >= 0 exactly that many decimals (rounded half to
// even); with `places` < 0 up to 40 decimals without trailing zeros ("99.16", "3", "-0.5").
std::string format(const Decimal& value, int places = -1);

// a / b held to 40 significant digits (ties to even). The multiprecision type divides through a
// reciprocal, so 1.5 / 3 comes out a hair below 0.5; rounding the dust away keeps every quotient
// that terminates exact. Divide with this wherever a quotient is compared, floored or snapped.
Decimal divide(const Decimal& a, const Decimal& b);
// a / b held to `significant_digits` significant digits (ties to even), as a decimal context of
// that precision divides.
Decimal divide(const Decimal& a, const Decimal& b, int significant_digits);

// `value` rounded to `places` decimals, ties to even.
Decimal round_half_even(const Decimal& value, int places);
// The nearest multiple of `step`; an exact half goes to the even multiple. A step not above 0
// returns `value` unchanged.
Decimal snap_half_even(const Decimal& value, const Decimal& step);
// The nearest multiple of `step`; an exact half goes away from zero. A step not above 0 returns
// `value` unchanged.
Decimal snap_half_away(const Decimal& value, const Decimal& step);
// The largest multiple of `step` not above `value`. A step not above 0 returns `value` unchanged.
Decimal floor_to_step(const Decimal& value, const Decimal& step);
// The smallest multiple of `step` not below `value`. A step not above 0 returns `value` unchanged.
Decimal ceil_to_step(const Decimal& value, const Decimal& step);

// The exponent of a decimal text as General Decimal Arithmetic reads it, trailing zeros kept:
// "0.10" -> -2, "1e-05" -> -5, "100" -> 0, "1.5E+3" -> 2. Throws ValueError for text parse refuses.
int exponent_of(std::string_view text);
// The exponent of `value` with trailing zeros removed (1.30 -> -1, 100 -> 2, 0 -> 0).
int normal_exponent(const Decimal& value);
// The to-scientific-string text of `value` held at `exponent` (rounded half to even to a multiple
// of 10^exponent first): plain when exponent <= 0 and the adjusted exponent >= -6 ("1.30",
// "0.000001"), else exponent form ("1E-7", "1.5E+3").
std::string scientific_text(const Decimal& value, int exponent);

// The least common multiple of two positive steps, taken in whole numbers after scaling both by 10
// to the larger count of their decimals (0.002 and 0.003 -> 0.006). A step not above 0 gives 0.
Decimal step_lcm(const Decimal& a, const Decimal& b);

}  // namespace decimal
}  // namespace brightloom
