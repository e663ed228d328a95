/*
 * Parses, divides, rounds and prints decimal numbers. Text and JSON strings pass a syntax check
 * before they reach the multiprecision type, and doubles enter through their text form. Division
 * rounds its result on decimal digits, and most of the step functions build on that before taking
 * a floor or ceiling. The formatting functions in turn use the half-even snapping, so a change to
 * divide reaches nearly all the rounding and printing here.
 */
#include "brightloom/base/decimal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ios>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom::decimal {
namespace {

bool plain_number_text(std::string_view text) {
  // Digits with an optional sign, point and exponent; rejects "nan", "inf" and hex forms up front
  // so that the multiprecision reader never sees them.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." and "-" do not.
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exponent = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, exponent = true;
    if (!exponent) return false;
  }
  return i == text.size();
}

// `value` to `kDigits` significant digits, ties to even, done on its digit text so that no further
// division is involved.
Decimal round_significant(const Decimal& value, int kDigits = 40) {
  // Asks for spare digits beyond kDigits; they decide below whether the kept part is rounded up.
  std::string text = value.str(kDigits + 5, std::ios_base::scientific);  // d.ddd...e+NN
  const auto exponent_at = text.find('e');
  const bool negative = text[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < std::min(exponent_at, text.size()); ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  if (exponent_at == std::string::npos) return value;
  const int exponent = std::stoi(text.substr(exponent_at + 1));
  // Guarantees at least one digit after the kept ones, so that rest[0] exists.
  if (digits.size() <= static_cast<std::size_t>(kDigits)) digits.resize(kDigits + 1, '0');
  std::string kept = digits.substr(0, kDigits);
  const std::string rest = digits.substr(kDigits);
  const bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
  const bool half = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
  // An exact half rounds up only after an odd digit: at two digits 12|500 stays 12, while 13|500
  // becomes 14.
  int carry = above_half || (half && (kept.back() - '0') % 2 == 1) ? 1 : 0;
  for (std::size_t i = kept.size(); carry && i-- > 0;) {
    if (kept[i] == '9') {
      kept[i] = '0';
    } else {
      ++kept[i];
      carry = 0;
    }
  }
  // The kept digits are written back as a whole number, so the exponent drops by the digits that
  // stood after the point: 1.3e0 at two digits becomes 13e-1.
  const int shifted = exponent - (kDigits - 1);
  // A carry left over means every kept digit was 9. At two digits, 99.7 turns "99" into "00" and
  // then "100", still with the right exponent.
  if (carry) kept.insert(kept.begin(), '1');
  return Decimal((negative ? "-" : "") + kept + "e" + std::to_string(shifted));
}

}  // namespace

std::optional<Decimal> try_parse(std::string_view text) {
  const std::string trimmed = loose::trim(text);
  if (!plain_number_text(trimmed)) return std::nullopt;
  try {
    Decimal value(trimmed);
    // Text can be well formed and still give no finite value, so the result is checked as well.
    if (!boost::multiprecision::isfinite(value)) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Decimal parse(std::string_view text) {
  auto value = try_parse(text);
  if (!value) throw ValueError("not a decimal number: '" + std::string(text) + "'");
  return *value;
}

Decimal from_double(double value) {
  if (!std::isfinite(value)) throw ValueError("not a finite number: " + loose::number_text(value));
  // Going through text gives the decimal the digits that number_text writes, not the long binary
  // expansion of the double.
  return parse(loose::number_text(value));
}

std::optional<Decimal> from_json(const Json& value) {
  if (value.is_string()) return try_parse(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return Decimal(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return Decimal(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Tested here because from_double throws on such values, while this function answers with
    // nullopt.
    if (!std::isfinite(number)) return std::nullopt;
    return from_double(number);
  }
  return std::nullopt;
}

double to_double(const Decimal& value) {
  // strtod rounds the full decimal text correctly, which convert_to<double> does not promise.
  const std::string text = value.str(0, std::ios_base::scientific);
  return std::strtod(text.c_str(), nullptr);
}

Decimal divide(const Decimal& a, const Decimal& b) {
  const Decimal quotient = a / b;
  // Zero needs no rounding, and a non-finite quotient has no digit text to round.
  if (quotient == 0 || !boost::multiprecision::isfinite(quotient)) return quotient;
  return round_significant(quotient);
}

Decimal divide(const Decimal& a, const Decimal& b, int significant_digits) {
  const Decimal quotient = a / b;
  if (quotient == 0 || !boost::multiprecision::isfinite(quotient)) return quotient;
  // The first pass drops the digits past the fortieth, so the tie test of the second pass is not
  // swayed by them.
  return round_significant(round_significant(quotient), significant_digits);
}

Decimal round_half_even(const Decimal& value, int places) {
  // Two places give a step of 1e-2; negative places work too, -2 rounding to whole hundreds.
  return snap_half_even(value, Decimal("1e" + std::to_string(-places)));
}

Decimal snap_half_even(const Decimal& value, const Decimal& step) {
  // A step of zero or less means no grid, and the value comes back unchanged. The other step
  // functions keep the same rule.
  if (step <= 0) return value;
  const Decimal quotient = divide(value, step);
  // Floor goes down for negative numbers too, so the fraction is never negative. For -2.5, whole
  // is -3 and the fraction 0.5; -3 is odd, so the result is -2.
  Decimal whole = boost::multiprecision::floor(quotient);
  const Decimal fraction = quotient - whole;
  if (fraction > Decimal("0.5")) {
    whole += 1;
  } else if (fraction == Decimal("0.5")) {
    // Half of an even number is whole, so a difference from its floor marks an odd one.
    const Decimal half = divide(whole, 2);
    if (half != boost::multiprecision::floor(half)) whole += 1;
  }
  return whole * step;
}

Decimal snap_half_away(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  // Working on the absolute value and restoring the sign at the end sends ties away from zero:
  // -2.5 with step 1 gives -3.
  const Decimal quotient = boost::multiprecision::abs(value / step);
  Decimal whole = boost::multiprecision::floor(quotient);
  if (quotient - whole >= Decimal("0.5")) whole += 1;
  return (value < 0 ? -whole : whole) * step;
}

Decimal floor_to_step(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  // Rounds towards negative infinity, not zero: -0.15 with step 0.1 gives -0.2. The rounded
  // quotient matters, since one a hair below a whole number would lose a full step.
  return boost::multiprecision::floor(divide(value, step)) * step;
}

Decimal ceil_to_step(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  // The mirror case: 0.11 with step 0.1 gives 0.2, and -0.15 gives -0.1. Here a quotient a hair
  // above a whole number would gain a step.
  return boost::multiprecision::ceil(divide(value, step)) * step;
}

std::string format(const Decimal& value, int places) {
  // Zero or more places give a fixed number of decimals; a negative count selects the shortest
  // plain form below.
  if (places >= 0) {
    const Decimal rounded = round_half_even(value, places);
    std::string text = rounded.str(places, std::ios_base::fixed);
    if (places == 0) {
      // A precision of 0 asks str for all its digits, so a point may remain; the value is already
      // whole and the tail can go.
      const auto point = text.find('.');
      if (point != std::string::npos) text.erase(point);
    }
    // A small negative value may round to "-0.00"; the sign is dropped when no other digit than
    // zero is left.
    if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
    return text;
  }
  std::string text = value.str(40, std::ios_base::fixed);
  const auto point = text.find('.');
  if (point != std::string::npos) {
    const auto last = text.find_last_not_of('0');
    // Strips trailing zeros, and the point as well when nothing follows it: "1.500" becomes "1.5"
    // and "2.000" becomes "2".
    text.erase(last == point ? point : last + 1);
  }
  if (text == "-0") text = "0";
  return text;
}

// Works on the text as written, so trailing zeros count: "1.50" gives -2, "1.5e3" gives 3 - 1 = 2
// and "100" gives 0.
int exponent_of(std::string_view text) {
  const std::string trimmed = loose::trim(text);
  if (!try_parse(trimmed)) throw ValueError("not a decimal number: '" + std::string(text) + "'");
  int exponent = 0;
  std::size_t mantissa_end = trimmed.find_first_of("eE");
  if (mantissa_end != std::string::npos) exponent = std::stoi(trimmed.substr(mantissa_end + 1));
  const std::string mantissa = trimmed.substr(0, mantissa_end);
  const auto point = mantissa.find('.');
  if (point != std::string::npos) exponent -= static_cast<int>(mantissa.size() - point - 1);
  return exponent;
}

// Depends on the value alone, unlike exponent_of: 0.50 gives -1 and 1200 gives 2, because trailing
// zeros are not significant.
int normal_exponent(const Decimal& value) {
  if (value == 0) return 0;
  std::string text = format(boost::multiprecision::abs(value));
  const auto point = text.find('.');
  if (point != std::string::npos) return -static_cast<int>(text.size() - point - 1);
  const auto last = text.find_last_not_of('0');
  return static_cast<int>(text.size() - last - 1);
}

std::string scientific_text(const Decimal& value, int exponent) {
  const Decimal scale = Decimal("1e" + std::to_string(exponent));
  // The coefficient is the value counted in units of the scale: 1.5 at exponent -2 becomes 150,
  // which keeps the trailing zero.
  const Decimal coefficient = snap_half_even(value, scale) / scale;
  std::string digits = format(boost::multiprecision::abs(coefficient), 0);
  const bool negative = value < 0 && digits != "0";
  const int length = static_cast<int>(digits.size());
  const int adjusted = exponent + length - 1;
  std::string text;
  // Plain notation serves exponents up to 0 whose leading digit stands no lower than the sixth
  // decimal; 1500 at exponent 2 becomes "1.5E+3", and 5e-7 at exponent -7 becomes "5E-7".
  if (exponent <= 0 && adjusted >= -6) {
    if (exponent == 0) {
      text = digits;
    } else if (length > -exponent) {
      text = digits.substr(0, length + exponent) + "." + digits.substr(length + exponent);
    } else {
      // Zeros fill the gap between the point and the digits: 0.005 at exponent -3 has one digit
      // and gets two zeros.
      text = "0." + std::string(-exponent - length, '0') + digits;
    }
  } else {
    text = digits.substr(0, 1);
    if (length > 1) text += "." + digits.substr(1);
    text += "E" + std::string(adjusted >= 0 ? "+" : "") + std::to_string(adjusted);
  }
  return negative ? "-" + text : text;
}

Decimal step_lcm(const Decimal& a, const Decimal& b) {
  if (a <= 0 || b <= 0) return 0;
  // Takes the larger count of decimals so both steps become whole numbers: 0.25 and 0.1 scale to
  // 25 and 10, their multiple is 50, and the result is 0.5.
  const int places = std::max(-std::min(0, normal_exponent(a)), -std::min(0, normal_exponent(b)));
  const Decimal scale = Decimal("1e" + std::to_string(places));
  const boost::multiprecision::cpp_int whole_a(format(a * scale, 0));
  const boost::multiprecision::cpp_int whole_b(format(b * scale, 0));
  const boost::multiprecision::cpp_int multiple = boost::multiprecision::lcm(whole_a, whole_b);
  return Decimal(multiple.str()) / scale;
}

}  // namespace brightloom::decimal
