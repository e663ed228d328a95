#pragma once
// A loopback fake of the public weekly economic-calendar feed ("/ff_calendar_thisweek.json").
//
// The feed starts out serving an empty list. A test scripts what it answers next: a good list of
// events, last week's list (well-formed but stale), a malformed body, JSON that is not a list, an
// error status or a broken connection; `unreachable_base_url()` names a port where nothing
// listens. Every request is recorded. Safe to script from the test thread while it answers.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

// One feed event as the feed writes it: `date` in a New York style offset ("2024-03-08T08:30:00-05:00").
Json calendar_event(std::string_view title, std::string_view country, Clock::WallTime when,
                    std::string_view impact = "High", std::string_view actual = "",
                    std::string_view forecast = "", std::string_view previous = "",
                    std::chrono::minutes utc_offset = std::chrono::hours(-5));
// `when` as "YYYY-MM-DDTHH:MM:SS±HH:MM" at `utc_offset`, seconds truncated.
std::string feed_date_text(Clock::WallTime when, std::chrono::minutes utc_offset);

class FakeCalendarFeed {
 public:
  FakeCalendarFeed();
  FakeCalendarFeed(const FakeCalendarFeed&) = delete;
  FakeCalendarFeed& operator=(const FakeCalendarFeed&) = delete;

  // The base URL to hand to EventContext.
  std::string base_url() const { return server_.base_url(); }
  // A base URL on a loopback port where nothing listens: every request is refused.
  static std::string unreachable_base_url();

  // Serves `events` (a JSON list) from now on.
  void serve_events(const Json& events);
  // Serves a well-formed list of last week's USD events relative to `now` (nothing nearby).
  void serve_stale(Clock::WallTime now);
  // Serves a 200 answer whose body is not JSON.
  void serve_malformed();
  // Serves a 200 answer holding a JSON object instead of a list.
  void serve_not_a_list();
  // Serves an empty answer with this status.
  void serve_status(int status);
  // Announces a body and closes the connection before sending it.
  void break_connection();

  std::size_t request_count() const { return server_.requests_to(kPath).size(); }
  std::vector<RecordedRequest> requests() const { return server_.requests_to(kPath); }
  FakeHttpServer& server() { return server_; }

  static constexpr std::string_view kPath = "/ff_calendar_thisweek.json";

 private:
  void serve(FakeResponse response);

  FakeHttpServer server_;
};

}  // namespace brightloom::testing
