/*
 * Pins down exact decimal arithmetic: reading text, doubles and JSON, rounding, snapping to steps,
 * dividing and writing text. Most expectations compare formatted text, so a wrong digit or a
 * leftover trailing zero shows up. Ties go to the even neighbour, and division stays exact
 * wherever the quotient terminates within the precision. Unreadable input gives ValueError from
 * the parsing calls, but an empty result from try_parse and from_json.
 */
#include "brightloom/base/decimal.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace {

using decimal::format;
using decimal::parse;

TEST(Decimal, ParseAcceptsPlainAndExponentTextOnly) {
  EXPECT_EQ(parse(" 0.01 "), Decimal("0.01"));
  EXPECT_EQ(parse("-3"), Decimal(-3));
  EXPECT_EQ(parse("1e-05"), Decimal("0.00001"));
  EXPECT_EQ(parse("+2.5E2"), Decimal(250));
  // Blanks around a number are accepted, but blanks alone are not. The words for infinity and
  // not-a-number are refused too, although many number readers take them.
  for (const char* bad : {"", " ", "nan", "inf", "-Infinity", "0x10", "1.2.3", "1e", "abc", "."}) {
    EXPECT_THROW(parse(bad), ValueError) << bad;
    EXPECT_FALSE(decimal::try_parse(bad)) << bad;
  }
}

TEST(Decimal, DoublesTravelThroughTheirShortestText) {
  // 0.1 + 0.2 is not 0.3 in binary; from the shortest texts the decimals add up exactly.
  EXPECT_EQ(decimal::from_double(0.1) + decimal::from_double(0.2), Decimal("0.3"));
  // Exact comparison is right here: the conversion must give the double nearest to the text, which
  // is what the literal gives.
  EXPECT_EQ(decimal::to_double(Decimal("99.16")), 99.16);
  EXPECT_EQ(decimal::to_double(Decimal("0.3")), 0.3);
  EXPECT_THROW(decimal::from_double(std::numeric_limits<double>::quiet_NaN()), ValueError);
}

TEST(Decimal, FormatWithoutExponent) {
  EXPECT_EQ(format(Decimal("99.1600")), "99.16");
  EXPECT_EQ(format(Decimal(3)), "3");
  EXPECT_EQ(format(Decimal("-0.5")), "-0.5");
  EXPECT_EQ(format(Decimal("0.00000001")), "0.00000001");
  EXPECT_EQ(format(Decimal("2.675"), 2), "2.68");  // exact decimal: a true half, to even
  // 2.665 lies halfway between 2.66 and 2.67, and 6 is the even last digit.
  EXPECT_EQ(format(Decimal("2.665"), 2), "2.66");
  EXPECT_EQ(format(Decimal("7"), 2), "7.00");
  EXPECT_EQ(format(Decimal("12.5"), 0), "12");
  // The value rounds to zero and the minus sign goes with it, so no "-0.00" appears.
  EXPECT_EQ(format(Decimal("-0.001"), 2), "0.00");
}

TEST(Decimal, SnapToTickAndFloorToStep) {
  // The step is applied by counting multiples: 99.165 / 0.01 is 9916.5, which snaps to the even
  // 9916 (99.16), while 9917.5 snaps to 9918 (99.18). Floor goes towards minus infinity, so -1.005
  // floors to -1.01 and ceils to -1. A step of zero returns the value unchanged.
  struct Case {
    const char* value;
    const char* step;
    const char* snapped;
    const char* floored;
    const char* ceiled;
  };
  const std::vector<Case> cases = {
      {"99.165", "0.01", "99.16", "99.16", "99.17"},   {"99.175", "0.01", "99.18", "99.17", "99.18"},
      {"100.125", "0.25", "100", "100", "100.25"},     {"100.375", "0.25", "100.5", "100.25", "100.5"},
      {"-1.005", "0.01", "-1", "-1.01", "-1"},         {"0.0149", "0.001", "0.015", "0.014", "0.015"},
      {"5", "0", "5", "5", "5"},                       {"2.5", "0.5", "2.5", "2.5", "2.5"},
      // Exact multiples of steps whose reciprocal does not terminate stay where they are.
      {"0.09", "0.03", "0.09", "0.09", "0.09"},        {"6.3", "0.07", "6.3", "6.3", "6.3"},
      {"0.105", "0.07", "0.14", "0.07", "0.14"},       {"0.035", "0.07", "0", "0", "0.07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(decimal::snap_half_even(parse(c.value), parse(c.step))), c.snapped) << c.value << " " << c.step;
    EXPECT_EQ(format(decimal::floor_to_step(parse(c.value), parse(c.step))), c.floored) << c.value << " " << c.step;
    EXPECT_EQ(format(decimal::ceil_to_step(parse(c.value), parse(c.step))), c.ceiled) << c.value << " " << c.step;
  }
  EXPECT_EQ(format(decimal::round_half_even(Decimal("0.125"), 2)), "0.12");
  EXPECT_EQ(format(decimal::round_half_even(Decimal("0.135"), 2)), "0.14");
}

TEST(Decimal, DivideKeepsExactQuotientsExact) {
  EXPECT_EQ(decimal::divide(Decimal("1.5"), Decimal(3)), Decimal("0.5"));
  EXPECT_EQ(decimal::divide(Decimal("2.1"), Decimal(3)), Decimal("0.7"));
  // Multiplying by a rounded 1/3000 would leave this just off 0.01, and the percentage just off 1.
  EXPECT_EQ(decimal::divide(Decimal(30), Decimal(3000)) * 100, Decimal(1));
  EXPECT_EQ(decimal::divide(Decimal("0.09"), Decimal("0.03")), Decimal(3));
  EXPECT_EQ(decimal::divide(Decimal(1), Decimal(4)), Decimal("0.25"));
  EXPECT_EQ(decimal::divide(Decimal(-7), Decimal(2)), Decimal("-3.5"));
  EXPECT_EQ(decimal::divide(Decimal("999999.99"), Decimal("0.01")), Decimal(99999999));
  // A quotient that does not terminate keeps 40 significant digits.
  EXPECT_EQ(format(decimal::divide(Decimal(2), Decimal(3))), "0.6666666666666666666666666666666666666667");
}

TEST(Decimal, FromJsonReadsTheTextForm) {
  EXPECT_EQ(decimal::from_json(Json(0.1)), parse("0.1"));
  EXPECT_EQ(decimal::from_json(Json(" 2350.005 ")), parse("2350.005"));
  EXPECT_EQ(decimal::from_json(Json(-3)), parse("-3"));
  // A boolean is not read as 0 or 1, and an infinite double is refused although it is held as a
  // JSON number.
  for (const Json& unreadable : {Json(nullptr), Json(true), Json("abc"), Json("nan"), Json("inf"), Json::array(),
                                 Json(std::numeric_limits<double>::infinity())}) {
    EXPECT_FALSE(decimal::from_json(unreadable)) << unreadable.dump();
  }
}


TEST(Decimal, DivideToContextPrecision) {
  // The third argument counts significant digits, not decimal places: one digit before the point
  // and 27 after it make 28.
  EXPECT_EQ(decimal::format(decimal::divide(Decimal(10), decimal::parse("1.07"), 28)), "9.345794392523364485981308411");
  EXPECT_EQ(decimal::format(decimal::divide(Decimal(2), Decimal(3), 28)), "0.6666666666666666666666666667");
  // A tie at the 28th digit goes to the even neighbour.
  EXPECT_EQ(decimal::format(decimal::divide(decimal::parse("1000000000000000000000000000.5"), Decimal(1), 28)),
            "1000000000000000000000000000");
  EXPECT_EQ(decimal::format(decimal::divide(decimal::parse("1.5"), Decimal(3), 28)), "0.5");
}

TEST(Decimal, ExponentsOfTextAndValue) {
  struct Case {
    const char* text;
    int exponent;
  };
  // The exponent comes from the text as written, so trailing zeros count: "0.10" gives -2. In
  // "1.5E+3" one fraction digit and the exponent 3 give 2.
  for (const Case& c : std::vector<Case>{{"0.10", -2}, {"1e-05", -5}, {"100", 0}, {"1.5E+3", 2}, {"-3.250", -3}, {"7.", 0}}) {
    EXPECT_EQ(decimal::exponent_of(c.text), c.exponent) << c.text;
  }
  EXPECT_THROW(decimal::exponent_of("abc"), ValueError);
  // Here trailing zeros are dropped first: 1.30 becomes 1.3 with exponent -1, and 100 becomes 1
  // with exponent 2. Zero is fixed at 0.
  EXPECT_EQ(decimal::normal_exponent(decimal::parse("1.30")), -1);
  EXPECT_EQ(decimal::normal_exponent(Decimal(100)), 2);
  EXPECT_EQ(decimal::normal_exponent(Decimal(0)), 0);
}

TEST(Decimal, ScientificTextFollowsTheGeneralDecimalRule) {
  // Golden strings of the to-scientific-string rule.
  struct Case {
    const char* value;
    int exponent;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"123", 0, "123"},          {"-123", 0, "-123"},         {"1230", 1, "1.23E+3"}, {"123", 1, "1.2E+2"},   {"1.23", -2, "1.23"},
      {"0.00123", -5, "0.00123"}, {"0.000000123", -9, "1.23E-7"}, {"0", 0, "0"},       {"0", -2, "0.00"},
      {"1.3", -2, "1.30"},        {"0.000001", -6, "0.000001"}, {"0.0000001", -7, "1E-7"}, {"-0.05", -2, "-0.05"},
      {"1000", 2, "1.0E+3"},      {"100.05", -2, "100.05"},
  };
  // The exponent names the place of the last digit kept. For 1230 at exponent 1 the digits are
  // 123, giving "1.23E+3"; 123 at exponent 1 is first rounded to 12 tens. Plain notation needs an
  // exponent of at most zero and a leading digit no lower than the sixth decimal place, so
  // 0.000001 stays plain and 0.0000001 becomes "1E-7".
  for (const Case& c : cases) {
    EXPECT_EQ(decimal::scientific_text(decimal::parse(c.value), c.exponent), c.text) << c.value << " e" << c.exponent;
  }
}

// Scaling both steps to whole numbers turns 0.04 and 0.06 into 4 and 6, whose least common
// multiple 12 scales back to 0.12. With 0.5 and 2 the numbers are 5 and 20, giving 2. A zero step
// gives zero.
TEST(Decimal, StepLcmInScaledWholeNumbers) {
  EXPECT_EQ(decimal::format(decimal::step_lcm(decimal::parse("0.002"), decimal::parse("0.003"))), "0.006");
  EXPECT_EQ(decimal::format(decimal::step_lcm(decimal::parse("0.001"), decimal::parse("0.01"))), "0.01");
  EXPECT_EQ(decimal::format(decimal::step_lcm(decimal::parse("0.5"), Decimal(2))), "2");
  EXPECT_EQ(decimal::format(decimal::step_lcm(decimal::parse("0.04"), decimal::parse("0.06"))), "0.12");
  EXPECT_EQ(decimal::format(decimal::step_lcm(Decimal(0), Decimal(1))), "0");
}

}  // namespace
}  // namespace brightloom
