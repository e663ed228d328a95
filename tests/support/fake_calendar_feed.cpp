/*
 * Builds calendar events as JSON and serves them, or deliberately bad answers, from a local HTTP
 * server. Event times become ISO 8601 text with an explicit offset. Event lists are serialized
 * first, and each scripted answer ends in the one serve call that registers it for GET on kPath.
 */
#include "support/fake_calendar_feed.h"

#include <cstdlib>

#include <fmt/format.h>

namespace brightloom::testing {

std::string feed_date_text(Clock::WallTime when, std::chrono::minutes utc_offset) {
  using namespace std::chrono;
  // Shifting by the offset makes the UTC date functions below yield local digits: 12:30 UTC at
  // -240 minutes prints as 08:30:00-04:00.
  auto local = floor<seconds>(when) + utc_offset;
  auto day = floor<days>(local);
  year_month_day date(day);
  hh_mm_ss clock(local - day);
  // The sign is printed separately, since -30 / 60 is 0 and would lose it; -210 gives -03:30.
  auto offset = std::abs(utc_offset.count());
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count(), utc_offset.count() < 0 ? '-' : '+', offset / 60, offset % 60);
}

Json calendar_event(std::string_view title, std::string_view country, Clock::WallTime when, std::string_view impact,
                    std::string_view actual, std::string_view forecast, std::string_view previous,
                    std::chrono::minutes utc_offset) {
  Json event = Json::object();
  event["title"] = title;
  event["country"] = country;
  event["date"] = feed_date_text(when, utc_offset);
  event["impact"] = impact;
  event["forecast"] = forecast;
  event["previous"] = previous;
  event["actual"] = actual;
  return event;
}

// Starts with an empty list, so a request before any scripting gets valid JSON.
FakeCalendarFeed::FakeCalendarFeed() { serve_events(Json::array()); }

std::string FakeCalendarFeed::unreachable_base_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port());
}

void FakeCalendarFeed::serve(FakeResponse response) { server_.on("GET", std::string(kPath), std::move(response)); }

void FakeCalendarFeed::serve_events(const Json& events) { serve(FakeResponse::json(loose::dump_spaced(events))); }

void FakeCalendarFeed::serve_stale(Clock::WallTime now) {
  using namespace std::chrono;
  Json events = Json::array();
  // Dates are relative to now, so the events stay a week or more old under any test clock.
  events.push_back(calendar_event("Non-Farm Employment Change", "USD", now - days(7), "High", "275K", "200K", "229K"));
  events.push_back(calendar_event("Unemployment Rate", "USD", now - days(7), "High", "3.9%", "3.7%", "3.7%"));
  events.push_back(calendar_event("ISM Services PMI", "USD", now - days(9), "Medium", "52.6", "53.0", "53.4"));
  serve_events(events);
}

void FakeCalendarFeed::serve_malformed() { serve(FakeResponse::json("[{\"title\": \"CPI m/m\", \"country\": ")); }

// Parses as JSON but is an object, unlike the truncated text of serve_malformed.
void FakeCalendarFeed::serve_not_a_list() {
  serve(FakeResponse::json("{\"error\": \"rate limited\"}"));
}

void FakeCalendarFeed::serve_status(int status) { serve(FakeResponse::text("", status)); }

void FakeCalendarFeed::break_connection() {
  FakeResponse response = FakeResponse::json("[]");
  response.break_connection = true;
  serve(std::move(response));
}

}  // namespace brightloom::testing
