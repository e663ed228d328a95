#include "brightloom/base/decimal.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ios>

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

}  // namespace

std::optional<Decimal> try_parse(std::string_view text) {
  const std::string trimmed = loose::trim(text);
  if (!plain_number_text(trimmed)) return std::nullopt;
  try {
    Decimal value(trimmed);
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
  return parse(loose::number_text(value));
}

std::optional<Decimal> from_json(const Json& value) {
  if (value.is_string()) return try_parse(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return Decimal(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return Decimal(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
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

Decimal round_half_even(const Decimal& value, int places) {
  const Decimal scale = boost::multiprecision::pow(Decimal(10), places);
  return snap_half_even(value, Decimal(1) / scale);
}

Decimal snap_half_even(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  const Decimal quotient = value / step;
  Decimal whole = boost::multiprecision::floor(quotient);
  const Decimal fraction = quotient - whole;
  if (fraction > Decimal("0.5")) {
    whole += 1;
  } else if (fraction == Decimal("0.5")) {
    const Decimal half = whole / 2;
    if (half != boost::multiprecision::floor(half)) whole += 1;
  }
  return whole * step;
}

Decimal snap_half_away(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  const Decimal quotient = boost::multiprecision::abs(value / step);
  Decimal whole = boost::multiprecision::floor(quotient);
  if (quotient - whole >= Decimal("0.5")) whole += 1;
  return (value < 0 ? -whole : whole) * step;
}

Decimal floor_to_step(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  return boost::multiprecision::floor(value / step) * step;
}

Decimal ceil_to_step(const Decimal& value, const Decimal& step) {
  if (step <= 0) return value;
  return boost::multiprecision::ceil(value / step) * step;
}

std::string format(const Decimal& value, int places) {
  if (places >= 0) {
    const Decimal rounded = round_half_even(value, places);
    std::string text = rounded.str(places, std::ios_base::fixed);
    if (places == 0) {
      const auto point = text.find('.');
      if (point != std::string::npos) text.erase(point);
    }
    if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
    return text;
  }
  std::string text = value.str(40, std::ios_base::fixed);
  const auto point = text.find('.');
  if (point != std::string::npos) {
    const auto last = text.find_last_not_of('0');
    text.erase(last == point ? point : last + 1);
  }
  if (text == "-0") text = "0";
  return text;
}

}  // namespace brightloom::decimal
