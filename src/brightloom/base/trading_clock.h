#pragma once
// The Beijing trading calendar: the one place for Beijing-time helpers.
//
// Trading hours, trading days and day-based file names are counted in Beijing time, a fixed UTC+8
// offset without daylight saving. A trading day runs from 06:00 to 06:00 of the next calendar day, so
// a night session belongs to the day on which it began; its key is the ISO date ("YYYY-MM-DD") of the
// calendar day whose 06:00 starts it.
//
// Moments are UTC instants (`Moment`); "a Beijing time" is such an instant read through `to_beijing`.
// Every function is pure and safe to call from any thread; those that default to "now" read the
// injectable `Clock` they are given (the process clock when none is).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

using Moment = Clock::WallTime;
using TradingDate = std::chrono::year_month_day;

// A zone at a fixed offset from UTC, and the suffix ISO-8601 texts give it.
struct FixedOffsetZone {
  std::chrono::seconds offset;
  std::string_view iso_suffix;
};
inline constexpr FixedOffsetZone BEIJING{std::chrono::hours(8), "+08:00"};

inline constexpr int TRADING_DAY_ROLLOVER_HOUR = 6;
// Weekdays count from 0 = Monday; the weekend lock runs from Saturday 06:00 to Monday 06:00.
inline constexpr int WEEKEND_START_WEEKDAY = 5;
inline constexpr int WEEKEND_END_WEEKDAY = 0;
inline constexpr int WEEKEND_BOUNDARY_HOUR = 6;

// ---- Beijing civil time ----------------------------------------------------------------------

// The Beijing wall-clock reading of one moment.
struct BeijingTime {
  int year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  int hour = 0;         // 0..23
  int minute = 0;
  int second = 0;
  int microsecond = 0;  // sub-second part, truncated
  int weekday = 0;      // 0 = Monday .. 6 = Sunday

  TradingDate date() const;
  bool operator==(const BeijingTime&) const = default;
};

BeijingTime to_beijing(Moment moment);
// The moment at which Beijing clocks show `date` at hour:minute:second. `date` must be valid
// (`ok()`); hours, minutes and seconds outside their ranges carry over as plain durations. Throws
// ValueError when the result lies outside what a Moment can hold (about the years 1678 to 2261).
Moment from_beijing(TradingDate date, int hour = 0, int minute = 0, int second = 0);
Moment from_beijing(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The Beijing calendar date of `moment` (not its trading day).
TradingDate beijing_date(Moment moment);

// "YYYY-MM-DD" and "YYYYMMDD" of a date.
std::string iso_date_text(TradingDate date);
std::string compact_date_text(TradingDate date);
// `moment` in Beijing time as "YYYY-MM-DDTHH:MM:SS+08:00" (seconds truncated), and its Beijing
// calendar date as "YYYYMMDD".
std::string beijing_iso_text(Moment moment);
// `moment` in UTC as "YYYY-MM-DDTHH:MM:SS+00:00" (seconds truncated).
std::string utc_iso_text(Moment moment);
// `moment` in UTC with microseconds, "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (always six digits).
std::string utc_iso_micro_text(Moment moment);
std::string beijing_compact_date(Moment moment);

// A strict ISO calendar date "YYYY-MM-DD" (year 0001..9999, a real day), else nullopt.
std::optional<TradingDate> parse_iso_date(std::string_view text);
// parse_iso_date, failing with ValueError on a text that is not an ISO date.
TradingDate trading_date_from_key(std::string_view key);

// An ISO-8601 date or date-time, blanks around it ignored: "YYYY-MM-DD", or the date, "T" or a space,
// "HH:MM", optional ":SS" and fraction (up to nine digits), then an optional zone "Z", "±HH", "±HH:MM"
// or "±HHMM". A text without a zone is Beijing time. Anything else, or an instant outside what a
// Moment can hold, gives nullopt; never throws.
std::optional<Moment> parse_iso_moment(std::string_view text);

// ---- Session window and weekend lock -----------------------------------------------------------

// True from Saturday 06:00 to Monday 06:00, Beijing time.
bool traditional_weekend_locked(Moment moment);
bool traditional_weekend_locked(const Clock& clock = system_clock());

// Whether the Beijing hour of `moment` lies in the daily window [start_hour, end_hour). Both hours
// are taken modulo 24 (non-negative); equal hours mean the whole day; a start above the end wraps
// past midnight (8 and 3 give 08:00 to 03:00 of the next morning; 8 and 24 give 08:00 to midnight).
bool hour_window_open(Moment moment, std::int64_t start_hour, std::int64_t end_hour);

// `moment` itself when the hour window is open and, with `weekend_filter`, the weekend lock is off;
// otherwise the first whole hour strictly after it that passes both tests, trying at most 192 hours.
// Throws RuntimeError "unable to find the next trading session within eight days" when none does.
Moment next_allowed_session_time(Moment moment, std::int64_t start_hour, std::int64_t end_hour,
                                 bool weekend_filter);

// ---- Trading days ----------------------------------------------------------------------------

// The Beijing 06:00 that begins the trading day containing `moment`: the same calendar day's 06:00
// from 06:00 on, else the previous day's.
Moment trading_day_start(Moment moment);
Moment trading_day_start(const Clock& clock = system_clock());
// The date of trading_day_start, as a date and as its key "YYYY-MM-DD".
TradingDate trading_day_date(Moment moment);
std::string trading_day_key(Moment moment);
std::string trading_day_key(const Clock& clock = system_clock());

// [start, end) of one trading day: 06:00 Beijing of its date and of the next date.
struct TradingDayBounds {
  Moment start;
  Moment end;
  bool operator==(const TradingDayBounds&) const = default;
};
// The key overloads throw ValueError on a text that is not an ISO date; both throw ValueError on an
// invalid date or one outside what a Moment can hold.
TradingDayBounds trading_day_bounds(TradingDate day);
TradingDayBounds trading_day_bounds(std::string_view key);

// The calendar dates a trading day spans, as "YYYYMMDD": a day's files carry either of them.
struct TradingDayPrefixes {
  std::string start;
  std::string end;
  bool operator==(const TradingDayPrefixes&) const = default;
};
TradingDayPrefixes trading_day_filename_prefixes(TradingDate day);
TradingDayPrefixes trading_day_filename_prefixes(std::string_view key);

// ---- Records ---------------------------------------------------------------------------------

// The time of a record: its first non-empty `time_beijing`, `time` or `timestamp`, read with
// parse_iso_moment. A value that is not a text (an epoch number), unparsable text, a record without
// any of them or a record that is not an object gives nullopt. Never throws.
std::optional<Moment> record_time_beijing(const Json& record);

// Whether the record's time lies in the trading day's [start, end); false without a readable time.
// Throws ValueError only for a bad day (see trading_day_bounds), never for the record's content.
bool record_belongs_to_trading_day(const Json& record, TradingDate day);
bool record_belongs_to_trading_day(const Json& record, std::string_view key);

}  // namespace brightloom
