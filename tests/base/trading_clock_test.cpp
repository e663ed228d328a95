/*
 * Fixes the rules of a trading day that runs from 06:00 Beijing time to 06:00 the next day, and of
 * a weekend lock from Saturday 06:00 to Monday 06:00. Expected moments are built with bj from
 * Beijing wall times, so the tests do not depend on the machine's time zone. The calendar
 * conversions come first, and then the day keys, hour windows, session search and record times
 * that rest on them. Edges are tested on both sides, since the intervals include their start and
 * leave out their end.
 */
#include "brightloom/base/trading_clock.h"

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/fake_clock.h"

namespace brightloom {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Beijing wall times around the weekend of 2024-03-09 (Saturday).
Moment bj(int y, int mo, int d, int h, int mi = 0, int s = 0) { return from_beijing(y, mo, d, h, mi, s); }

TEST(TradingClock, BeijingCivilTime) {
  // 2024-03-08T16:00Z is midnight on Saturday in Beijing.
  auto sat = to_beijing(*parse_iso_moment("2024-03-08T16:00:00.25Z"));
  // The last field is the weekday, counted from Monday as 0, so Saturday is 5. The one before it
  // holds microseconds: .25 s is 250000.
  EXPECT_EQ(sat, (BeijingTime{2024, 3, 9, 0, 0, 0, 250000, 5}));
  EXPECT_EQ(to_beijing(bj(2024, 3, 11, 6)).weekday, 0);
  // Before the epoch the day must floor, not truncate toward zero.
  EXPECT_EQ(to_beijing(from_epoch_seconds(-1)), (BeijingTime{1970, 1, 1, 7, 59, 59, 0, 3}));
  // Adding the eight hours to -28801 s leaves -1 s, which is the last second of 1969-12-31 and not
  // the first of 1970.
  EXPECT_EQ(to_beijing(from_epoch_seconds(-8 * 3600 - 1)), (BeijingTime{1969, 12, 31, 23, 59, 59, 0, 2}));
  // The offset must not overflow at the ends of the representable range.
  EXPECT_EQ(to_beijing(Moment::max()).year, 2262);
  EXPECT_EQ(to_beijing(Moment::min()).year, 1677);

  // The 999 ms are cut off, not rounded up to :10.
  EXPECT_EQ(beijing_iso_text(bj(2024, 3, 8, 23, 5, 9) + milliseconds(999)), "2024-03-08T23:05:09+08:00");
  EXPECT_EQ(beijing_compact_date(*parse_iso_moment("2024-12-31T16:00Z")), "20250101");
  EXPECT_EQ(utc_iso_micro_text(*parse_iso_moment("2024-03-08T16:00:00.000250Z")), "2024-03-08T16:00:00.000250+00:00");
  EXPECT_EQ(utc_iso_micro_text(from_epoch_seconds(-0.5)), "1969-12-31T23:59:59.500000+00:00");
  // Half a second before the epoch floors to :59; cutting toward zero would give
  // 1970-01-01T00:00:00.
  EXPECT_EQ(utc_iso_text(from_epoch_seconds(-0.5)), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(iso_date_text(beijing_date(bj(2024, 1, 2, 0))), "2024-01-02");
}

TEST(TradingClock, TradingDayAndWeekendLock) {
  struct Case {
    Moment at;
    const char* key;
    bool locked;
  } cases[] = {
      {bj(2024, 3, 8, 12), "2024-03-08", false},          // Friday
      {bj(2024, 3, 9, 5, 59, 59), "2024-03-08", false},   // Saturday night session still Friday's day
      {bj(2024, 3, 9, 6), "2024-03-09", true},
      {bj(2024, 3, 10, 0), "2024-03-09", true},           // Sunday
      {bj(2024, 3, 10, 23), "2024-03-10", true},
      {bj(2024, 3, 11, 5, 59), "2024-03-10", true},       // Monday before 06:00
      {bj(2024, 3, 11, 6), "2024-03-11", false},
      {bj(2025, 1, 1, 5), "2024-12-31", false},           // rollover across the year end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(beijing_iso_text(c.at));
    EXPECT_EQ(trading_day_key(c.at), c.key);
    EXPECT_EQ(traditional_weekend_locked(c.at), c.locked);
    // The start computed from a moment must agree with the one computed from its key, or a record
    // could fall between two days.
    EXPECT_EQ(trading_day_start(c.at), trading_day_bounds(c.key).start);
  }
}

TEST(TradingClock, DefaultNowReadsTheGivenClock) {
  testing::FakeClock clock;
  clock.set_wall(bj(2024, 3, 9, 5, 59));
  EXPECT_EQ(trading_day_key(clock), "2024-03-08");
  EXPECT_EQ(trading_day_start(clock), bj(2024, 3, 8, 6));
  EXPECT_FALSE(traditional_weekend_locked(clock));
  // One minute, from 05:59 to 06:00 on Saturday, starts a new trading day and the weekend lock
  // together.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(trading_day_key(clock), "2024-03-09");
  EXPECT_TRUE(traditional_weekend_locked(clock));
}

TEST(TradingClock, HourWindow) {
  struct Case {
    std::int64_t start, end;
    int hour, minute;
    bool open;
  } cases[] = {
      {8, 3, 2, 59, true},   {8, 3, 3, 0, false},    {8, 3, 7, 59, false}, {8, 3, 8, 0, true},
      {8, 3, 23, 0, true},   {8, 24, 23, 59, true},  {8, 24, 0, 0, false}, {8, 24, 7, 59, false},
      {5, 5, 0, 0, true},    {5, 5, 4, 59, true},    {5, 5, 13, 0, true},  {9, 17, 17, 0, false},
      {9, 17, 9, 0, true},   {-16, 27, 2, 0, true},  {-16, 27, 5, 0, false},  // -16 -> 8, 27 -> 3
  };
  for (const auto& c : cases) {
    // Hours are taken modulo 24, and the window is open from start up to but not including end.
    // With start above end it runs over midnight: 8 to 3 is open at 02:59 and closed at 03:00. An
    // end of 24 becomes 0, so 8 to 24 closes at midnight. Equal hours, such as 5 and 5, mean open
    // all day.
    EXPECT_EQ(hour_window_open(bj(2024, 3, 12, c.hour, c.minute), c.start, c.end), c.open)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
}

TEST(TradingClock, NextAllowedSessionTime) {
  struct Case {
    Moment at;
    std::int64_t start, end;
    bool filter;
    Moment expected;
  } cases[] = {
      // Inside the window and before the lock: the moment itself, fractions kept.
      {bj(2024, 3, 8, 23, 30) + milliseconds(250), 8, 3, true, bj(2024, 3, 8, 23, 30) + milliseconds(250)},
      {bj(2024, 3, 9, 2, 30), 8, 3, true, bj(2024, 3, 9, 2, 30)},
      // Monday 00:00 to 02:59 is in the window but still locked.
      {bj(2024, 3, 9, 4, 30), 8, 3, true, bj(2024, 3, 11, 8)},
      {bj(2024, 3, 9, 12), 8, 3, true, bj(2024, 3, 11, 8)},
      {bj(2024, 3, 10, 23, 59), 0, 24, true, bj(2024, 3, 11, 6)},
      // The first whole hour strictly after the moment.
      {bj(2024, 3, 12, 3), 8, 3, true, bj(2024, 3, 12, 8)},
      {bj(2024, 3, 12, 3) + milliseconds(1), 8, 3, true, bj(2024, 3, 12, 8)},
      {bj(2024, 3, 12, 7, 59, 59), 8, 3, true, bj(2024, 3, 12, 8)},
      // Without the filter only the window counts.
      {bj(2024, 3, 9, 12), 8, 3, false, bj(2024, 3, 9, 12)},
      {bj(2024, 3, 9, 4, 30), 8, 3, false, bj(2024, 3, 9, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(beijing_iso_text(c.at));
    // A moment that is already allowed comes back unchanged; otherwise the answer is a whole hour.
    // For Saturday 04:30 with window 8 to 3, the hour 05:00 is outside the window, the lock covers
    // the rest of the weekend and Monday's first hours, and 08:00 is the first hour that passes
    // both tests.
    EXPECT_EQ(next_allowed_session_time(c.at, c.start, c.end, c.filter), c.expected);
  }
}

TEST(TradingClock, BoundsAndFilenamePrefixes) {
  EXPECT_EQ(trading_day_bounds("2024-12-31"), (TradingDayBounds{bj(2024, 12, 31, 6), bj(2025, 1, 1, 6)}));
  // A trading day covers parts of two calendar dates, so files of either date may hold its records
  // and both prefixes are needed.
  EXPECT_EQ(trading_day_filename_prefixes("2024-12-31"), (TradingDayPrefixes{"20241231", "20250101"}));
  using namespace std::chrono;
  EXPECT_EQ(trading_day_filename_prefixes(2024y / February / 29d), (TradingDayPrefixes{"20240229", "20240301"}));
  EXPECT_EQ(trading_day_bounds(2024y / March / 8d), trading_day_bounds("2024-03-08"));
}

TEST(TradingClock, BadTradingDayTextRaisesValueError) {
  const Json record = {{"time", "2024-03-08 23:00"}};
  // The text has to be exactly YYYY-MM-DD and a real date. Missing zeros, a leading space or a
  // time after the date are refused, and so is 30 February.
  for (const char* bad : {"", "2024-3-08", "20240308", "2024-02-30", "2024-03-08T00:00", " 2024-03-08", "0000-01-01",
                          "key"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(trading_day_bounds(bad), ValueError);
    EXPECT_THROW(trading_day_filename_prefixes(bad), ValueError);
    EXPECT_THROW(record_belongs_to_trading_day(record, bad), ValueError);
  }
  using namespace std::chrono;
  // The chrono date type can hold a day that does not exist, so this overload has to check as
  // well.
  EXPECT_THROW(trading_day_bounds(2023y / February / 29d), ValueError);
  // A well-formed date whose bounds lie past the year 2262, where the range of Moment ends.
  EXPECT_THROW(trading_day_bounds("9999-01-01"), ValueError);
}

TEST(TradingClock, RecordTime) {
  struct Case {
    Json record;
    std::optional<Moment> expected;
  } cases[] = {
      {{{"time", "2024-03-08 23:00"}}, bj(2024, 3, 8, 23)},
      {{{"time", "2024-03-08T23:00:00Z"}}, bj(2024, 3, 9, 7)},
      {{{"time", "2024-03-08T23:00:00+08:00"}}, bj(2024, 3, 8, 23)},
      {{{"time", "2024-03-08T10:00-0500"}}, bj(2024, 3, 8, 23)},
      {{{"time", "2024-03-08T15:00:00+00"}}, bj(2024, 3, 8, 23)},
      {{{"time", "2024-03-08T23:00:01.5"}}, bj(2024, 3, 8, 23, 0, 1) + milliseconds(500)},
      {{{"time", "  2024-03-08  "}}, bj(2024, 3, 8, 0)},
      // First non-empty field wins, in the order time_beijing, time, timestamp.
      {{{"timestamp", "2024-03-01T00:00"}, {"time", "2024-03-02T00:00"}, {"time_beijing", "2024-03-03T00:00"}},
       bj(2024, 3, 3, 0)},
      {{{"time_beijing", ""}, {"time", nullptr}, {"timestamp", "2024-03-01T00:00"}}, bj(2024, 3, 1, 0)},
      // An epoch number is not read, and it hides the fields after it.
      {{{"timestamp", 1709900000}}, std::nullopt},
      {{{"time_beijing", 1709900000}, {"time", "2024-03-02T00:00"}}, std::nullopt},
      {{{"time", "2024-03-08 24:00"}}, std::nullopt},
      {{{"time", "2024-03-08T23"}}, std::nullopt},
      {{{"time", "2024-03-08T23:00+08:00x"}}, std::nullopt},
      {{{"time", "2024-03-08T23:00+25:00"}}, std::nullopt},
      {{{"time", "yesterday"}}, std::nullopt},
      {{{"time", "9999-12-31T23:59:59Z"}}, std::nullopt},  // beyond what a moment can hold
      {{{"time", "0001-01-01"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({"2024-03-08"}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Text without an offset is read as Beijing time, and text with one is converted. 10:00-0500
    // is 15:00 UTC and so 23:00 in Beijing. Whatever cannot be read in full gives nullopt: hour
    // 24, an hour without minutes, trailing characters or an offset of 25 hours.
    EXPECT_EQ(record_time_beijing(c.record), c.expected) << c.record.dump();
  }
}

TEST(TradingClock, RecordBelongsToTradingDay) {
  const Json naive = {{"time", "2024-03-08 23:00"}};
  const Json utc = {{"time", "2024-03-08T23:00:00Z"}};  // 07:00 Beijing on the 9th
  // The same clock text lands on different days. 23:00 without an offset is still the 8th, while
  // 23:00Z is 07:00 on the 9th, past the 06:00 change.
  EXPECT_TRUE(record_belongs_to_trading_day(naive, "2024-03-08"));
  EXPECT_FALSE(record_belongs_to_trading_day(naive, "2024-03-09"));
  EXPECT_TRUE(record_belongs_to_trading_day(utc, "2024-03-09"));
  EXPECT_FALSE(record_belongs_to_trading_day(utc, "2024-03-08"));

  // [06:00, next 06:00): the start belongs, the end does not.
  EXPECT_TRUE(record_belongs_to_trading_day({{"time_beijing", "2024-03-08T06:00:00"}}, "2024-03-08"));
  EXPECT_TRUE(record_belongs_to_trading_day({{"time_beijing", "2024-03-09T05:59:59.999"}}, "2024-03-08"));
  EXPECT_FALSE(record_belongs_to_trading_day({{"time_beijing", "2024-03-09T06:00:00"}}, "2024-03-08"));
  EXPECT_FALSE(record_belongs_to_trading_day({{"time_beijing", "2024-03-08T05:59:59"}}, "2024-03-08"));

  // A record whose time cannot be read is left out of the day and raises nothing; a bad day text
  // does raise, as tested above.
  EXPECT_FALSE(record_belongs_to_trading_day({{"timestamp", 1709900000}}, "2024-03-08"));
  EXPECT_FALSE(record_belongs_to_trading_day(Json(), "2024-03-08"));
}

}  // namespace
}  // namespace brightloom
