/*
 * Turns UTC instants into Beijing calendar readings and back, and builds the session window,
 * weekend lock and trading-day rules on those readings. Conversions shift an instant by the fixed
 * offset and then treat it as UTC, so the calendar arithmetic of std::chrono applies directly.
 * Texts are read by a cursor that moves strictly forward, and instants built from dates or texts
 * pass one range check before they become a Moment. Nothing here keeps state between calls; a
 * clock is read just in the overloads that take one, which hand its time to the Moment versions.
 */
#include "brightloom/base/trading_clock.h"

#include <fmt/format.h>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

// Eight days of hourly steps. The hour window and the weekend lock both repeat within a week, so a
// longer search would meet no new case.
constexpr int kSessionSearchHours = 192;

// A moment split into whole seconds (floored) and the non-negative rest, in integer arithmetic:
// std::chrono's floor compares through the finer unit and overflows near the ends of the range.
struct SplitMoment {
  std::chrono::sys_seconds whole;
  Moment::duration rest;
};
SplitMoment split_seconds(Moment moment) {
  constexpr auto kPerSecond = std::chrono::duration_cast<Moment::duration>(seconds(1)).count();
  auto ticks = moment.time_since_epoch().count();
  auto whole = ticks / kPerSecond;
  auto rest = ticks % kPerSecond;
  // Integer division truncates toward zero, so a moment before 1970 leaves a negative rest. At
  // nanosecond ticks, -1 gives whole 0 and rest -1, which becomes whole -1 and rest 999999999.
  if (rest < 0) {
    rest += kPerSecond;
    whole -= 1;
  }
  return {std::chrono::sys_seconds(seconds(whole)), Moment::duration(rest)};
}

// Beijing wall time in whole seconds as if it were UTC, so its calendar fields read straight off.
std::chrono::sys_seconds beijing_wall_seconds(Moment moment) { return split_seconds(moment).whole + BEIJING.offset; }

// A UTC instant as a Moment, or nullopt outside the range a Moment can hold (about 1678 to 2261).
std::optional<Moment> checked_moment(std::chrono::sys_seconds utc,
                                     std::chrono::nanoseconds subsecond = std::chrono::nanoseconds(0)) {
  // The limits are kept in whole seconds, so a far-off year is refused before the conversion to
  // the finer unit could overflow. The second held back at each end leaves room to add a fraction
  // below one second.
  constexpr auto kLowest = std::chrono::ceil<seconds>(Moment::min().time_since_epoch()) + seconds(1);
  constexpr auto kHighest = std::chrono::floor<seconds>(Moment::max().time_since_epoch()) - seconds(1);
  auto since_epoch = utc.time_since_epoch();
  if (since_epoch < kLowest || since_epoch > kHighest) return std::nullopt;
  return Moment(std::chrono::duration_cast<Moment::duration>(since_epoch) +
                std::chrono::duration_cast<Moment::duration>(subsecond));
}

// The remainder keeps the sign of `hour`, so negatives are lifted by 24: -1 becomes 23, while 24
// becomes 0 and 27 becomes 3.
int hour_mod_24(std::int64_t hour) {
  auto reduced = hour % 24;
  return static_cast<int>(reduced < 0 ? reduced + 24 : reduced);
}

// A small cursor over ASCII text for the ISO readers.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // The NUL returned at the end matches none of the separators asked for, so `take` needs no
  // bounds check of its own.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    // `pos_` never passes the end, so the subtraction cannot wrap. The position moves just on
    // success, so a failed read consumes nothing.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // One to nine digits of a fraction, as nanoseconds.
  std::optional<long long> fraction_nanos() {
    long long value = 0;
    std::size_t count = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      // A tenth digit fails the read instead of being rounded away.
      if (count == 9) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
      ++count;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with one digit and becomes
    // 500000000.
    for (; count < 9; ++count) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the ten characters of a date and leaves the cursor right behind them, so callers decide
// what may follow. Digit counts are fixed, so "2024-1-5" fails at the month.
std::optional<TradingDate> read_date(Cursor& in) {
  auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day || *year < 1) return std::nullopt;
  TradingDate date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                   std::chrono::day(static_cast<unsigned>(*day))};
  // Checks the day against its month and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) return std::nullopt;
  return date;
}

// "Z", "±HH", "±HH:MM" or "±HHMM" as an offset east of UTC.
std::optional<seconds> read_zone(Cursor& in) {
  if (in.take('Z') || in.take('z')) return seconds(0);
  int sign = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto hh = in.digits(2);
  if (!hh || *hh > 23) return std::nullopt;
  int mm = 0;
  // Minutes may be left out, but once anything follows the hours, two digits are required. "+08"
  // gives 28800 seconds, "+0530" gives 19800, and "+08:" fails.
  if (!in.done()) {
    in.take(':');
    auto read = in.digits(2);
    if (!read || *read > 59) return std::nullopt;
    mm = *read;
  }
  // The sign covers hours and minutes together, so "-05:30" is -19800 seconds.
  return sign * (hours(*hh) + minutes(mm));
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kBlanks);
  // A text of blanks becomes an empty view, which read_date then refuses.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---- Beijing civil time ----------------------------------------------------------------------

TradingDate BeijingTime::date() const {
  return TradingDate{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
}

BeijingTime to_beijing(Moment moment) {
  SplitMoment split = split_seconds(moment);
  auto wall = split.whole + BEIJING.offset;
  // Floor rather than truncation keeps `wall - day` between 0 and 24 hours for dates before 1970
  // as well, so the clock fields below are never negative.
  auto day = std::chrono::floor<days>(wall);
  TradingDate date{day};
  std::chrono::hh_mm_ss clock{wall - day};
  BeijingTime out;
  out.year = static_cast<int>(date.year());
  out.month = static_cast<unsigned>(date.month());
  out.day = static_cast<unsigned>(date.day());
  out.hour = static_cast<int>(clock.hours().count());
  out.minute = static_cast<int>(clock.minutes().count());
  out.second = static_cast<int>(clock.seconds().count());
  out.microsecond = static_cast<int>(std::chrono::floor<std::chrono::microseconds>(split.rest).count());
  // ISO numbers run from 1 for Monday to 7 for Sunday, so one is taken off. The epoch reads 08:00
  // on a Thursday in Beijing: ISO 4, weekday 3.
  out.weekday = static_cast<int>(std::chrono::weekday(day).iso_encoding()) - 1;
  return out;
}

Moment from_beijing(TradingDate date, int hour, int minute, int second) {
  // The sum is the wall reading held as if it were UTC; taking off the offset makes it a real
  // instant. 06:00 on 2024-01-02 becomes 22:00 UTC on 2024-01-01.
  auto wall = std::chrono::sys_seconds(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second);
  auto moment = checked_moment(wall - BEIJING.offset);
  if (!moment) throw ValueError(fmt::format("date outside the supported range: {}", iso_date_text(date)));
  return *moment;
}

Moment from_beijing(int year, int month, int day, int hour, int minute, int second) {
  return from_beijing(TradingDate{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))},
                      hour, minute, second);
}

TradingDate beijing_date(Moment moment) { return TradingDate{std::chrono::floor<days>(beijing_wall_seconds(moment))}; }

std::string iso_date_text(TradingDate date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string compact_date_text(TradingDate date) {
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string beijing_iso_text(Moment moment) {
  BeijingTime t = to_beijing(moment);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, BEIJING.iso_suffix);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" of `moment` in UTC, with ".ffffff" when asked, and "+00:00".
std::string utc_text(Moment moment, bool microseconds) {
  // Rounded down to microseconds first, so the subseconds of `clock` count microseconds and fit
  // the six digits printed below.
  auto micros = std::chrono::floor<std::chrono::microseconds>(moment);
  auto day = std::chrono::floor<std::chrono::days>(micros);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{micros - day};
  std::string fraction = microseconds ? fmt::format(".{:06d}", static_cast<long long>(clock.subseconds().count())) : "";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

}  // namespace

std::string utc_iso_text(Moment moment) { return utc_text(moment, false); }
std::string utc_iso_micro_text(Moment moment) { return utc_text(moment, true); }

std::string beijing_compact_date(Moment moment) { return compact_date_text(beijing_date(moment)); }

std::optional<TradingDate> parse_iso_date(std::string_view text) {
  Cursor in(text);
  auto date = read_date(in);
  // Anything behind the day is refused, and blanks are not trimmed here, unlike in
  // parse_iso_moment.
  if (!date || !in.done()) return std::nullopt;
  return date;
}

TradingDate trading_date_from_key(std::string_view key) {
  auto date = parse_iso_date(key);
  if (!date) throw ValueError(fmt::format("invalid trading day (expected YYYY-MM-DD): '{}'", key));
  return *date;
}

std::optional<Moment> parse_iso_moment(std::string_view text) {
  Cursor in(trim_blanks(text));
  auto date = read_date(in);
  if (!date) return std::nullopt;
  // Until the zone is known this is a wall reading, not yet a UTC instant; the last line of the
  // function converts it.
  auto wall = std::chrono::sys_seconds(sys_days(*date));
  std::chrono::nanoseconds fraction(0);
  std::optional<seconds> zone;
  if (!in.done()) {
    if (!(in.take('T') || in.take('t') || in.take(' '))) return std::nullopt;
    auto hh = in.digits(2);
    if (!hh || *hh > 23 || !in.take(':')) return std::nullopt;
    auto mm = in.digits(2);
    if (!mm || *mm > 59) return std::nullopt;
    wall += hours(*hh) + minutes(*mm);
    // Seconds are optional, and a fraction is accepted just behind them, after a point or a comma.
    // Hour 24 and second 60 are refused.
    if (in.take(':')) {
      auto ss = in.digits(2);
      if (!ss || *ss > 59) return std::nullopt;
      wall += seconds(*ss);
      if (in.take('.') || in.take(',')) {
        auto nanos = in.fraction_nanos();
        if (!nanos) return std::nullopt;
        fraction = std::chrono::nanoseconds(*nanos);
      }
    }
    // Whatever is left must be one complete zone, so trailing characters make the whole text
    // invalid.
    if (!in.done()) {
      zone = read_zone(in);
      if (!zone || !in.done()) return std::nullopt;
    }
  }
  // An eastern zone is ahead of UTC, so its offset is subtracted. "2024-01-02T06:00" falls back to
  // +8 hours and gives 22:00 UTC of the day before; with "Z" it stays 06:00 UTC.
  return checked_moment(wall - zone.value_or(BEIJING.offset), fraction);
}

// ---- Session window and weekend lock -----------------------------------------------------------

bool traditional_weekend_locked(Moment moment) {
  BeijingTime t = to_beijing(moment);
  if (t.weekday == WEEKEND_START_WEEKDAY) return t.hour >= WEEKEND_BOUNDARY_HOUR;
  if (t.weekday == WEEKEND_START_WEEKDAY + 1) return true;  // Sunday
  if (t.weekday == WEEKEND_END_WEEKDAY) return t.hour < WEEKEND_BOUNDARY_HOUR;
  return false;
}

bool traditional_weekend_locked(const Clock& clock) { return traditional_weekend_locked(clock.now()); }

bool hour_window_open(Moment moment, std::int64_t start_hour, std::int64_t end_hour) {
  int hour = to_beijing(moment).hour;
  int start = hour_mod_24(start_hour);
  int end = hour_mod_24(end_hour);
  // Tested after the reduction, so 0 and 24 both become 0 and mean the whole day, not an empty
  // window.
  if (start == end) return true;
  if (start < end) return start <= hour && hour < end;
  // The window wraps past midnight, so either side is enough: with 20 and 3, hour 21 passes the
  // first test, hour 1 the second, and hour 12 neither.
  return hour >= start || hour < end;
}

Moment next_allowed_session_time(Moment moment, std::int64_t start_hour, std::int64_t end_hour,
                                 bool weekend_filter) {
  auto allowed = [&](Moment t) {
    return hour_window_open(t, start_hour, end_hour) && (!weekend_filter || !traditional_weekend_locked(t));
  };
  // An allowed moment is returned with its minutes and seconds untouched; just the search below
  // yields whole hours.
  if (allowed(moment)) return moment;
  // Beijing is a whole number of hours from UTC, so whole UTC hours are whole Beijing hours.
  Moment candidate = std::chrono::floor<hours>(moment) + hours(1);
  // With hours 8 to 3 and the weekend filter, Saturday 06:30 starts at Saturday 07:00. The lock
  // ends on Monday at 06:00 but the window is still shut, so the result is Monday 08:00, after 49
  // steps.
  for (int i = 0; i < kSessionSearchHours; ++i, candidate += hours(1)) {
    if (allowed(candidate)) return candidate;
  }
  throw RuntimeError("unable to find the next trading session within eight days");
}

// ---- Trading days ----------------------------------------------------------------------------

TradingDate trading_day_date(Moment moment) {
  BeijingTime t = to_beijing(moment);
  sys_days day{t.date()};
  // Stepping back on a day count crosses months and years correctly: 05:59 on 2024-03-01 belongs
  // to 2024-02-29.
  if (t.hour < TRADING_DAY_ROLLOVER_HOUR) day -= days(1);
  return TradingDate{day};
}

Moment trading_day_start(Moment moment) { return from_beijing(trading_day_date(moment), TRADING_DAY_ROLLOVER_HOUR); }

Moment trading_day_start(const Clock& clock) { return trading_day_start(clock.now()); }

std::string trading_day_key(Moment moment) { return iso_date_text(trading_day_date(moment)); }

std::string trading_day_key(const Clock& clock) { return trading_day_key(clock.now()); }

TradingDayBounds trading_day_bounds(TradingDate day) {
  // The next day is reached through a day count, which is meaningful just for a valid date, so an
  // invalid one is refused first.
  if (!day.ok()) throw ValueError("invalid trading day date");
  return {from_beijing(day, TRADING_DAY_ROLLOVER_HOUR),
          from_beijing(TradingDate{sys_days(day) + days(1)}, TRADING_DAY_ROLLOVER_HOUR)};
}

TradingDayBounds trading_day_bounds(std::string_view key) { return trading_day_bounds(trading_date_from_key(key)); }

TradingDayPrefixes trading_day_filename_prefixes(TradingDate day) {
  if (!day.ok()) throw ValueError("invalid trading day date");
  // The end prefix is the next calendar date: 2024-12-31 gives "20241231" and "20250101".
  return {compact_date_text(day), compact_date_text(TradingDate{sys_days(day) + days(1)})};
}

TradingDayPrefixes trading_day_filename_prefixes(std::string_view key) {
  return trading_day_filename_prefixes(trading_date_from_key(key));
}

// ---- Records ---------------------------------------------------------------------------------

std::optional<Moment> record_time_beijing(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  // Keys are tried in this order, and falsy values are passed over. The first truthy value
  // decides: if it is not a string or cannot be parsed, later keys are not tried.
  for (const char* key : {"time_beijing", "time", "timestamp"}) {
    auto it = record.find(key);
    if (it == record.end() || !loose::truthy(*it)) continue;
    if (!it->is_string()) return std::nullopt;
    return parse_iso_moment(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

bool record_belongs_to_trading_day(const Json& record, TradingDate day) {
  // Worked out before the record is looked at, so a bad day throws even when the record has no
  // time.
  TradingDayBounds bounds = trading_day_bounds(day);
  auto time = record_time_beijing(record);
  // The end is exclusive, so a record at exactly 06:00 counts for the day that starts then and not
  // also for the one before.
  return time && bounds.start <= *time && *time < bounds.end;
}

bool record_belongs_to_trading_day(const Json& record, std::string_view key) {
  return record_belongs_to_trading_day(record, trading_date_from_key(key));
}

}  // namespace brightloom
