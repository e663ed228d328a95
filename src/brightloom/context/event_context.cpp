/*
 * Keeps a cached economic calendar up to date and turns it into a snapshot of nearby US dollar
 * events and New York session times. EventContext::snapshot drives the flow: it calls refresh,
 * copies the shared state under the mutex, then hands the copy to the pure functions above it. The
 * events, status text, last success and last attempt are shared between threads and are touched
 * under that mutex, while network and disk work runs outside it. When a download fails, the list
 * in memory stays in use, and the cache file is read if that list is empty.
 */
#include "brightloom/context/event_context.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;

// Signed: positive when `to` lies after `from`, negative when it lies before.
double minutes_between(Moment from, Moment to) {
  return std::chrono::duration<double>(to - from).count() / 60.0;
}

using loose::upper_text;

// The time of a feed event of the US dollar, or nullopt for other currencies and unreadable dates.
std::optional<Moment> usd_event_time(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  if (upper_text(event.value("country", Json())) != "USD") return std::nullopt;
  auto date = event.find("date");
  if (date == event.end() || !date->is_string()) return std::nullopt;
  return parse_iso_moment(date->get_ref<const std::string&>());
}

// Values that loose::truthy rejects become nullopt, which optional_json later writes as null.
std::optional<std::string> optional_text(const Json& value) {
  if (!loose::truthy(value)) return std::nullopt;
  return loose::text(value);
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Daylight saving runs from the second Sunday of March to the first Sunday of November.
sys_days dst_start_day(std::chrono::year year) { return sys_days(year / std::chrono::March / std::chrono::Sunday[2]); }
sys_days dst_end_day(std::chrono::year year) { return sys_days(year / std::chrono::November / std::chrono::Sunday[1]); }

// Offsets are added to UTC to get New York time, and so subtracted to get back to UTC.
constexpr std::chrono::seconds kNewYorkSummer = -hours(4);
constexpr std::chrono::seconds kNewYorkWinter = -hours(5);

// 09:30 New York time on a New York calendar date; at 09:30 the date alone fixes the offset.
Moment cash_open_on(sys_days new_york_date) {
  auto year = std::chrono::year_month_day(new_york_date).year();
  bool summer = new_york_date >= dst_start_day(year) && new_york_date < dst_end_day(year);
  // Subtracting a negative offset moves the time later: 09:30 becomes 13:30 UTC in summer and
  // 14:30 UTC in winter.
  return Moment(new_york_date + hours(9) + minutes(30) - (summer ? kNewYorkSummer : kNewYorkWinter));
}

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null, since
// std::rethrow_exception requires a real exception.
std::string error_class_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return std::string(e.type_name());
  } catch (...) {
    return "Error";
  }
}

}  // namespace

fs::path economic_calendar_cache_path(const fs::path& root) { return root / "data" / ECONOMIC_CALENDAR_CACHE_FILE; }

// ---- Records ---------------------------------------------------------------------------------

Json NearbyUsdEvent::to_json() const {
  Json out = Json::object();
  out["title"] = title;
  out["impact"] = impact;
  out["time_beijing"] = time_beijing;
  out["minutes_from_now"] = minutes_from_now;
  out["actual"] = optional_json(actual);
  out["forecast"] = optional_json(forecast);
  out["previous"] = optional_json(previous);
  out["actual_vs_forecast"] = actual_vs_forecast;
  out["post_release_recency_weight"] = post_release_recency_weight;
  out["interpretation_rule"] = EVENT_INTERPRETATION_RULE;
  return out;
}

Json TimeNodes::to_json() const {
  Json out = Json::object();
  out["nearest_hour_or_half_hour_minutes"] = nearest_hour_or_half_hour_minutes;
  out["new_york_cash_open_beijing"] = new_york_cash_open_beijing;
  out["minutes_to_new_york_cash_open"] = minutes_to_new_york_cash_open;
  out["note"] = TIME_NODES_NOTE;
  return out;
}

Json EventSnapshot::to_json() const {
  Json events = Json::array();
  for (const auto& event : nearby_usd_events) events.push_back(event.to_json());
  Json out = Json::object();
  out["current_time_beijing"] = current_time_beijing;
  out["economic_calendar_source"] = ECONOMIC_CALENDAR_SOURCE;
  out["calendar_freshness"] = calendar_freshness;
  out["calendar_age_seconds"] = calendar_age_seconds ? Json(*calendar_age_seconds) : Json();
  out["nearby_usd_events"] = std::move(events);
  out["time_nodes"] = time_nodes.to_json();
  out["decision_rule"] = CALENDAR_DECISION_RULE;
  return out;
}

// ---- Pure pieces -----------------------------------------------------------------------------

std::optional<double> calendar_figure(std::string_view text) {
  // Grouping commas and percent signs are dropped before the suffix is examined, so "1,250K"
  // becomes 1250 times 1000, or 1250000, and "3.2%" becomes 3.2.
  std::string kept;
  for (char c : text) {
    if (c != ',' && c != '%') kept += c;
  }
  kept = loose::upper(loose::trim(kept));
  double scale = 1.0;
  if (!kept.empty()) {
    switch (kept.back()) {
      case 'K': scale = 1e3; break;
      case 'M': scale = 1e6; break;
      case 'B': scale = 1e9; break;
      default: break;
    }
    // A scale other than 1 shows that a suffix was matched; it has to go before the rest can be
    // read as a number.
    if (scale != 1.0) kept.pop_back();
  }
  auto value = loose::number(Json(kept));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value * scale;
}

// The tolerance is relative to the larger magnitude, so it works alike for small rates and for
// figures in billions. Two zeros compare as in_line because the test accepts equality. "0.3%"
// against "0.2%" gives above_forecast.
std::string compare_actual_forecast(std::string_view actual, std::string_view forecast) {
  auto a = calendar_figure(actual);
  auto f = calendar_figure(forecast);
  if (!a || !f) return "unavailable";
  // Suffixed figures are scaled in binary, so 0.51K and 0.00051M differ in the last bits.
  if (std::fabs(*a - *f) <= 1e-9 * std::max(std::fabs(*a), std::fabs(*f))) return "in_line";
  return *a > *f ? "above_forecast" : "below_forecast";
}

std::chrono::seconds new_york_utc_offset(Moment moment) {
  auto year = std::chrono::year_month_day(std::chrono::floor<days>(moment)).year();
  // Clocks change at 02:00 local time, which is 07:00 UTC while winter time still applies in March
  // and 06:00 UTC while summer time still applies in November. The year comes from the UTC date;
  // around New Year both candidate years give winter time.
  Moment start = dst_start_day(year) + hours(7);
  Moment end = dst_end_day(year) + hours(6);
  return moment >= start && moment < end ? kNewYorkSummer : kNewYorkWinter;
}

Moment new_york_cash_open(Moment now) {
  // Shifting by the offset before flooring gives the New York calendar date, which differs from
  // the UTC date during the New York evening.
  sys_days new_york_date = std::chrono::floor<days>(now + new_york_utc_offset(now));
  Moment open = cash_open_on(new_york_date);
  // An open stays the reference for six hours after it happens. In summer 19:30 UTC still refers
  // to that day's 13:30 open, and a moment later the next date's open is chosen.
  if (now - open > hours(6)) open = cash_open_on(new_york_date + days(1));
  return open;
}

TimeNodes time_nodes_at(Moment now) {
  TimeNodes nodes;
  // Distance to the closer mark on either side: minute 50 is 20 past the half hour and 10 before
  // the hour, giving 10. Seconds are ignored.
  int past_half = to_beijing(now).minute % 30;
  nodes.nearest_hour_or_half_hour_minutes = std::min(past_half, 30 - past_half);
  Moment open = new_york_cash_open(now);
  nodes.new_york_cash_open_beijing = beijing_iso_text(open);
  // Negative once the open has passed, down to -360 before new_york_cash_open moves on to the next
  // date.
  nodes.minutes_to_new_york_cash_open = loose::round_half_even(minutes_between(now, open), 1);
  return nodes;
}

std::chrono::seconds calendar_refresh_interval(const Json& events, Moment now) {
  if (events.is_array()) {
    for (const auto& event : events) {
      auto when = usd_event_time(event);
      if (!when || upper_text(event.value("impact", Json())) != "HIGH") continue;
      // The absolute value makes the window cover the time after a release as well as before it,
      // so that published figures are picked up quickly too.
      if (std::fabs(minutes_between(now, *when)) <= CALENDAR_HIGH_IMPACT_WINDOW_MINUTES) {
        return CALENDAR_REFRESH_NEAR_HIGH_IMPACT;
      }
    }
  }
  return CALENDAR_REFRESH_NORMAL;
}

std::vector<NearbyUsdEvent> nearby_usd_events(const Json& events, Moment now) {
  std::vector<NearbyUsdEvent> nearby;
  if (!events.is_array()) return nearby;
  for (const auto& event : events) {
    auto when = usd_event_time(event);
    if (!when) continue;
    double minutes_from_now = minutes_between(now, *when);
    // Both limits are inclusive, and past events have negative minutes, hence the negated past
    // limit.
    if (minutes_from_now < -NEARBY_EVENTS_PAST_MINUTES || minutes_from_now > NEARBY_EVENTS_FUTURE_MINUTES) continue;
    NearbyUsdEvent item;
    item.title = loose::text(event.value("title", Json()));
    item.impact = loose::text(event.value("impact", Json()));
    item.time_beijing = beijing_iso_text(*when);
    item.minutes_from_now = loose::round_half_even(minutes_from_now, 1);
    item.actual = optional_text(event.value("actual", Json()));
    item.forecast = optional_text(event.value("forecast", Json()));
    item.previous = optional_text(event.value("previous", Json()));
    item.actual_vs_forecast = compare_actual_forecast(item.actual.value_or(""), item.forecast.value_or(""));
    // Weight decays exponentially after release: one POST_RELEASE_DECAY_MINUTES later it is
    // exp(-1), or 0.368. Events still to come keep 1.0.
    item.post_release_recency_weight =
        minutes_from_now < 0 ? loose::round_half_even(std::exp(minutes_from_now / POST_RELEASE_DECAY_MINUTES), 3)
                             : 1.0;
    nearby.push_back(std::move(item));
  }
  // Closest first, in either direction. The stable sort keeps feed order for ties such as -5.0 and
  // 5.0 minutes, and sorting has to precede the cut below so that the farthest events are the ones
  // dropped.
  std::stable_sort(nearby.begin(), nearby.end(), [](const NearbyUsdEvent& a, const NearbyUsdEvent& b) {
    return std::fabs(a.minutes_from_now) < std::fabs(b.minutes_from_now);
  });
  if (nearby.size() > NEARBY_EVENTS_LIMIT) nearby.resize(NEARBY_EVENTS_LIMIT);
  return nearby;
}

// ---- EventContext ----------------------------------------------------------------------------

namespace {

HttpClientOptions feed_client_options(std::string base_url) {
  HttpClientOptions options;
  options.base_url = std::move(base_url);
  options.timeout = CALENDAR_FEED_TIMEOUT;
  options.user_agent = std::string(CALENDAR_USER_AGENT);
  return options;
}

}  // namespace

EventContext::EventContext(fs::path cache_path, const Clock& clock, std::string base_url)
    : cache_path_(std::move(cache_path)), clock_(clock), http_(feed_client_options(std::move(base_url))) {
  // A failure to create the folder is ignored here so that construction can go on without a cache.
  std::error_code ignored;
  if (cache_path_.has_parent_path()) fs::create_directories(cache_path_.parent_path(), ignored);
}

void EventContext::refresh(Moment now) {
  {
    std::lock_guard lock(mutex_);
    // The steady clock spaces the attempts, so a change of the wall clock can neither block nor
    // hasten a download.
    auto steady_now = clock_.monotonic();
    if (last_attempt_ && steady_now - *last_attempt_ < calendar_refresh_interval(events_, now)) return;
    // Recorded before the download starts, so other threads return early instead of fetching as
    // well, and a failed attempt also waits out the interval.
    last_attempt_ = steady_now;
  }

  std::exception_ptr failure;
  try {
    HttpRequest request;
    request.url = std::string(CALENDAR_FEED_PATH);
    request.raise_for_status = true;
    Json data = parse_json(http_.request(request).body);
    // Valid JSON that is not an array does not count as a failure: it falls through with `failure`
    // empty and leaves events_ as it was.
    if (data.is_array()) {
      {
        std::lock_guard lock(mutex_);
        events_ = data;
        status_ = std::string(CALENDAR_FRESH);
        last_success_ = now;
      }
      // Written after the lock is released, so readers do not wait for the disk.
      write_json_atomic(cache_path_, data, loose::kSpaced);
      return;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  {
    std::lock_guard lock(mutex_);
    if (failure) status_ = std::string(CALENDAR_USING_CACHE_PREFIX) + error_class_name(failure);
    // A list already in memory is preferred to the cache file.
    if (!events_.empty()) return;
  }

  // No events yet: fall back to whatever list another instance (or an earlier run) cached.
  std::optional<Json> cached;
  Moment modified{};
  try {
    Json data = parse_json(read_text_file(cache_path_));
    if (data.is_array()) {
      // The file's modification time stands in for the download time, converted from the file
      // clock so that it can be compared with `now`.
      modified = std::chrono::time_point_cast<Moment::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(cache_path_)));
      cached = std::move(data);
    }
  } catch (...) {
    // Missing, unreadable or not JSON: treated below like no cache at all.
  }

  std::lock_guard lock(mutex_);
  if (!events_.empty()) return;  // another thread's download landed meanwhile
  if (!cached) {
    // A cache that is not a list is as useless as a missing one: say the news is unknown.
    events_ = Json::array();
    status_ = std::string(CALENDAR_UNAVAILABLE);
    return;
  }
  events_ = std::move(*cached);
  // The clamp covers a file time ahead of `now`. A file 5400 seconds old is reported as 1.5 hours.
  double age_hours = std::max(0.0, std::chrono::duration<double>(now - modified).count() / 3600.0);
  status_ = std::string(CALENDAR_CACHED_AGE_PREFIX) + fmt::format("{:.1f}", age_hours);
  last_success_ = modified;
}

EventSnapshot EventContext::snapshot() {
  // One reading of the clock serves the whole snapshot, so its ages, distances and session times
  // agree with one another.
  Moment now = clock_.now();
  refresh(now);

  Json events;
  EventSnapshot snap;
  {
    std::lock_guard lock(mutex_);
    // Copying the list lets the filtering and sorting below run without holding the lock.
    events = events_;
    snap.calendar_freshness = status_;
    // Without a list from a download or the cache there is no last success, and the age stays
    // empty.
    if (last_success_) {
      double age = std::max(0.0, std::chrono::duration<double>(now - *last_success_).count());
      snap.calendar_age_seconds = loose::round_half_even(age, 1);
    }
  }
  snap.current_time_beijing = beijing_iso_text(now);
  snap.nearby_usd_events = nearby_usd_events(events, now);
  snap.time_nodes = time_nodes_at(now);
  return snap;
}

}  // namespace brightloom
