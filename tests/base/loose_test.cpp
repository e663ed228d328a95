/*
 * Pins down how loosely typed JSON values are read as truth values, numbers, integers, text and
 * percentages, and how numbers and JSON are written back as text. Most tests are tables of an
 * input and its exact result, so a changed rounding or formatting rule shows up as one failing
 * row. The readers share a pattern: a value that cannot be read gives nullopt or the caller's
 * fallback, not an exception.
 */
#include "brightloom/base/loose.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom::loose {
namespace {

TEST(LooseValues, Truthiness) {
  EXPECT_FALSE(truthy(nullptr));
  EXPECT_FALSE(truthy(false));
  EXPECT_FALSE(truthy(0));
  EXPECT_FALSE(truthy(0.0));
  EXPECT_FALSE(truthy(""));
  EXPECT_FALSE(truthy(Json::array()));
  EXPECT_FALSE(truthy(Json::object()));
  // Text is judged by its length and not by the number in it, so "0" is true while 0 is false. In
  // the same way an array holding a single 0 is true.
  EXPECT_TRUE(truthy("0"));
  EXPECT_TRUE(truthy(-1));
  EXPECT_TRUE(truthy(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(truthy(Json::array({0})));
}

TEST(LooseValues, NumberReadings) {
  struct Case {
    Json in;
    // An empty optional marks input that must not be read as a number at all, which keeps it apart
    // from a reading of 0.
    std::optional<double> out;
  } cases[] = {
      {2, 2.0},        {" 1.5 ", 1.5}, {"+3", 3.0},       {"1e3", 1000.0}, {true, 1.0},
      {"abc", {}},     {"", {}},       {nullptr, {}},     {"0x10", {}},    {Json::array(), {}},
      {"1.5x", {}},    {"--1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.in), c.out) << c.in.dump();
  EXPECT_TRUE(std::isinf(*number("-inf")));
  EXPECT_TRUE(std::isnan(*number("NaN")));
  // number lets infinities and NaN through, as the two checks above show; finite_or puts the
  // fallback in their place.
  EXPECT_EQ(finite_or("nan", 7.0), 7.0);
  EXPECT_EQ(number_or("x", 7.0), 7.0);
}

TEST(LooseValues, IntegerReadings) {
  EXPECT_EQ(integer("12"), 12);
  EXPECT_EQ(integer(" -3 "), -3);
  EXPECT_EQ(integer(2.9), 2);
  EXPECT_EQ(integer("2.9"), 2);
  // The flag set to false refuses a fraction instead of cutting it off.
  EXPECT_EQ(integer("2.9", false), std::nullopt);
  EXPECT_EQ(integer("nan"), std::nullopt);
  EXPECT_EQ(integer_or(nullptr, 5), 5);
}

TEST(LooseValues, TextReadings) {
  EXPECT_EQ(text(nullptr), "");
  EXPECT_EQ(text(1.0), "1.0");
  EXPECT_EQ(text(3), "3");
  EXPECT_EQ(text(true), "true");
  EXPECT_EQ(text_or("  ", "fb"), "fb");
  EXPECT_EQ(text_or(" a ", "fb"), "a");
}

TEST(LooseValues, MembersOfAnythingAndUpperText) {
  const Json record = {{"a", 1}, {"n", nullptr}, {"side", " buy "}};
  // Comparing addresses proves that the member itself is handed out and not a copy.
  EXPECT_EQ(&member(record, "a"), &record["a"]);
  EXPECT_EQ(find_member(record, "n"), &record["n"]);
  for (const Json& holder : {record, Json::array({1}), Json("a"), Json()}) {
    EXPECT_TRUE(member(holder, "missing").is_null());
    // A null pointer means the member is absent. The reference from member cannot tell that from a
    // member holding null, such as "n" above.
    EXPECT_EQ(find_member(holder, "missing"), nullptr);
  }
  EXPECT_EQ(find_member(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(upper_text(record["side"]), "BUY");
  EXPECT_EQ(upper_text(Json()), "");
  EXPECT_EQ(upper_text(1.5), "1.5");
}

TEST(LooseValues, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(percent_encode("a b+c", true), "a+b%2Bc");
  EXPECT_EQ(percent_encode("金"), "%E9%87%91");
  // The length is given explicitly because the zero byte would end a plain C string at once.
  EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(LooseValues, RoundHalfEvenOnTheExactBinaryValue) {
  struct Case {
    double in;
    int digits;
    double out;
  } cases[] = {
      {0.5, 0, 0.0},    {1.5, 0, 2.0},    {2.5, 0, 2.0},   {-2.5, 0, -2.0}, {0.125, 2, 0.12},
      {0.375, 2, 0.38}, {2.675, 2, 2.67}, {1.005, 2, 1.0}, {1234.5, -2, 1200.0}, {1250.0, -2, 1200.0},
  };
  // Exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 is no tie,
  // because its stored binary value lies just below, so it gives 2.67. Negative digits round left
  // of the point: 1250 lies midway between 1200 and 1300 and goes to 1200.
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in, c.digits), c.out) << c.in << " " << c.digits;
}

TEST(LooseValues, ShortestNumberText) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},         {-0.0, "-0.0"},   {1e-05, "1e-05"},  {0.0001, "0.0001"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"},  {1234567890123456.0, "1234567890123456.0"},
      {123.456, "123.456"}, {1e22, "1e+22"},    {5e-324, "5e-324"}, {100.0, "100.0"},
  };
  // The form changes with size: 0.0001 is written out but 1e-05 is not, and 1e16 already takes an
  // exponent. Whole values keep ".0", and negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(number_text(c.in), c.out);
}

TEST(LooseValues, GeneralNumberTextAndStepDecimals) {
  EXPECT_EQ(general_text(8.0), "8");
  EXPECT_EQ(general_text(0.3), "0.3");
  EXPECT_EQ(general_text(99.666666), "99.6667");
  EXPECT_EQ(general_text(1234567.0), "1.23457e+06");
  EXPECT_EQ(general_text(0.0000001), "1e-07");
  // 0.1 + 0.2 is stored as slightly more than 0.3 and must still give one decimal, while a step as
  // small as 1e-12 gives none.
  for (auto [step, decimals] : std::vector<std::pair<double, int>>{
           {0.01, 2}, {0.25, 2}, {1.0, 0}, {0.00001, 5}, {0.1 + 0.2, 1}, {1e-12, 0}})
    EXPECT_EQ(step_decimals(step), decimals) << step;
}

TEST(LooseValues, DumpStyles) {
  Json v = {{"b", 1}, {"a", {1.5, "é"}}, {"e", Json::object()}};
  EXPECT_EQ(dump_compact(v), R"({"b":1,"a":[1.5,"é"],"e":{}})");
  EXPECT_EQ(dump_spaced(v), R"({"b": 1, "a": [1.5, "é"], "e": {}})");
  EXPECT_EQ(dump_ascii(v), R"({"b":1,"a":[1.5,"\u00e9"],"e":{}})");
  EXPECT_EQ(dump_indented(v), "{\n  \"b\": 1,\n  \"a\": [\n    1.5,\n    \"é\"\n  ],\n  \"e\": {}\n}");
  DumpStyle sorted = kCompact;
  sorted.sort_keys = true;
  EXPECT_EQ(dump(v, sorted), R"({"a":[1.5,"é"],"b":1,"e":{}})");
  // A character beyond the 16-bit range needs two escapes, a surrogate pair.
  EXPECT_EQ(dump_ascii(Json("😀")), R"("\ud83d\ude00")");
  EXPECT_EQ(dump_compact(Json(std::numeric_limits<double>::infinity())), "null");
}

TEST(LooseValues, RoomForMembers) {
  const Json record = {{"b", 1}, {"a", {{"x", Json::array({1, 2})}}}};
  Json copy = copy_with_room(record, 2);
  EXPECT_EQ(copy, record);
  // Two members and room for two more. Within that capacity a new member does not move the ones
  // already stored.
  EXPECT_GE(copy.get_ref<const Json::object_t&>().capacity(), 4u);
  copy["c"] = 3;
  EXPECT_EQ(dump_compact(copy), R"({"b":1,"a":{"x":[1,2]},"c":3})");
  EXPECT_EQ(copy_with_room(Json::array({1}), 3), Json::array({1}));
  EXPECT_TRUE(copy_with_room(Json(), 3).is_null());

  Json empty;
  reserve_members(empty, 5);
  // Null becomes an empty object, while a value of another type, such as the text below, is left
  // as it is.
  EXPECT_EQ(empty, Json::object());
  Json text = "x";
  reserve_members(text, 5);
  EXPECT_EQ(text, "x");
}

TEST(LooseValues, MemberAndPercent) {
  const Json record = {{"a", 1}, {"b", nullptr}};
  EXPECT_EQ(member(record, "a"), 1);
  EXPECT_TRUE(member(record, "b").is_null());
  EXPECT_TRUE(member(record, "c").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());

  const std::vector<std::pair<Json, double>> scaled = {{0.8, 80.0}, {1, 100.0}, {0, 0.0}, {1.5, 1.5},
                                                        {150, 100.0}, {-3, 0.0}, {"0.5", 50.0}, {true, 100.0}};
  // Values from 0 to 1 are taken as fractions and multiplied by 100, larger ones as percentages
  // already, and the result is held within 0 to 100. So 1 gives 100, but 1.5 stays 1.5.
  for (const auto& [in, out] : scaled) EXPECT_EQ(percent(in), out) << in;
  EXPECT_EQ(percent("x", -1.0), -1.0);  // the fallback is returned as given
  EXPECT_EQ(percent(nullptr, 250.0), 250.0);
  EXPECT_EQ(percent("nan", 7.0), 7.0);
  EXPECT_EQ(percent_of(0.25), 25.0);  // the rule on a number already read
  EXPECT_EQ(percent_of(std::numeric_limits<double>::infinity()), 100.0);
  EXPECT_TRUE(std::isnan(percent_of(std::nan(""))));
  // Clamps without scaling, so 0.8 stays 0.8 where percent would give 80.
  EXPECT_EQ(bounded_percent(0.8), 0.8);
  EXPECT_EQ(bounded_percent(150), 100.0);
  EXPECT_EQ(bounded_percent("inf", 3.0), 3.0);
}

}  // namespace
}  // namespace brightloom::loose
