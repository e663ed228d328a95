/*
 * Drives EventContext::snapshot against a scripted calendar feed, a settable clock and a cache
 * file in a temporary folder, and checks the functions beneath it with fixed times. A snapshot
 * first decides whether a download is due; a good answer is kept in memory and written to the
 * cache, and a failed one falls back to memory, or to the file if memory holds nothing. Nearby USD
 * events and clock nodes are then worked out for the current time. Cache age comes from the file's
 * modification time, so tests that check it must set that time to match the fake clock.
 */
#include "brightloom/context/event_context.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/fake_calendar_feed.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::calendar_event;
using testing::FakeCalendarFeed;

Moment utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// Friday 2024-03-08 12:00 UTC (20:00 Beijing, 07:00 New York).
const Moment kNow = utc(2024, 3, 8, 12, 0);

// The offset counts from kNow, not from the fake clock, so advancing the clock brings the event
// nearer. A negative offset is an event already released.
Json usd(std::string_view title, std::chrono::minutes from_now, std::string_view impact = "High",
         std::string_view actual = "", std::string_view forecast = "") {
  return calendar_event(title, "USD", kNow + from_now, impact, actual, forecast, "");
}

// File times use their own clock, whose epoch may differ from the system clock's, hence the
// conversion.
void set_modified(const fs::path& path, Moment when) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// GoogleTest builds a new fixture for each test, so clock, feed and cache folder do not carry over
// between tests. Loops inside one test do share them and must reset what they change.
class EventContextTest : public ::testing::Test {
 protected:
  EventContextTest() { clock.set_wall(kNow); }

  // Each call gives an instance with no events in memory and no earlier attempt, so its first
  // snapshot goes to the network. The cache file is shared, which lets a test imitate a restart.
  EventContext context(const std::string& base_url) { return EventContext(cache, clock, base_url); }
  void write_cache(const Json& events, Moment modified) {
    write_json_atomic(cache, events);
    // Must follow the write, which stamps the file with the real time.
    set_modified(cache, modified);
  }

  testing::ScopedNoProxy no_proxy;
  testing::TempDir dir;
  // Members are initialised in the order they are declared, so this has to stay below dir, whose
  // path it uses.
  fs::path cache = economic_calendar_cache_path(dir.path());
  testing::FakeClock clock;
  FakeCalendarFeed feed;
};

// ---- Refresh cadence ------------------------------------------------------------------------

TEST(CalendarRefreshIntervalTest, QuickOnlyAroundHighImpactUsdEvents) {
  struct Case {
    const char* name;
    Json event;
    std::chrono::seconds expected;
  };
  Json undated = usd("NFP", 10min);
  undated["date"] = "soon";
  // The quick window reaches to both sides of the release and includes exactly 60 minutes ahead.
  // The event must be high impact, in USD and have a readable date; failing one of these gives the
  // slow 1800 s interval.
  Case cases[] = {
      {"high 45 min ahead", usd("CPI", 45min), 120s},
      {"high 60 min ahead", usd("CPI", 60min), 120s},
      {"high 45 min past", usd("CPI", -45min), 120s},
      {"high lower case", usd("CPI", 10min, "high"), 120s},
      {"high 90 min ahead", usd("CPI", 90min), 1800s},
      {"medium 10 min ahead", usd("PMI", 10min, "Medium"), 1800s},
      {"other currency", calendar_event("ECB", "EUR", kNow + 10min, "High"), 1800s},
      {"undated", undated, 1800s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_refresh_interval(Json::array({c.event}), kNow), c.expected) << c.name;
  }
  EXPECT_EQ(calendar_refresh_interval(Json::array(), kNow), 1800s);
}

TEST_F(EventContextTest, RefreshWaitsForTheIntervalSinceTheLastAttempt) {
  struct Case {
    std::chrono::minutes event_offset;
    std::chrono::seconds interval;
  };
  // With the event 90 minutes away, 1799 s later it is still 3601 s ahead, one second outside the
  // quick window. A nearer event could slip into that window during the wait and bring the second
  // request forward.
  for (auto c : {Case{45min, 120s}, Case{90min, 1800s}}) {
    clock.set_wall(kNow);
    // The feed outlives the loop pass, so its request log has to be emptied for the counts to
    // start from zero again.
    feed.server().clear_requests();
    feed.serve_events(Json::array({usd("Core CPI m/m", c.event_offset)}));
    auto events = context(feed.base_url());

    events.snapshot();
    EXPECT_EQ(feed.request_count(), 1u);
    clock.advance(c.interval - 1s);
    events.snapshot();
    EXPECT_EQ(feed.request_count(), 1u) << c.interval.count();
    clock.advance(1s);
    events.snapshot();
    EXPECT_EQ(feed.request_count(), 2u) << c.interval.count();
  }
}

// The wait runs from the last attempt, not the last success. Otherwise a feed that is down would
// be asked again on each snapshot.
TEST_F(EventContextTest, FailedAttemptAlsoWaitsForTheInterval) {
  feed.serve_status(503);
  auto events = context(feed.base_url());
  events.snapshot();
  clock.advance(1799s);
  events.snapshot();
  EXPECT_EQ(feed.request_count(), 1u);
  clock.advance(1s);
  events.snapshot();
  EXPECT_EQ(feed.request_count(), 2u);
}

// ---- Download and cache ---------------------------------------------------------------------

TEST_F(EventContextTest, FreshDownloadIsShownAndCached) {
  // The EUR event is there to show that the cache holds the whole answer, while the snapshot lists
  // only the USD one.
  Json list = Json::array({usd("非农就业 Non-Farm", 30min, "High", "", "200K"),
                           calendar_event("ECB", "EUR", kNow + 10min, "High")});
  feed.serve_events(list);
  auto events = context(feed.base_url());

  EventSnapshot snap = events.snapshot();
  EXPECT_EQ(snap.calendar_freshness, "fresh_network_data");
  EXPECT_EQ(snap.calendar_age_seconds, 0.0);
  ASSERT_EQ(snap.nearby_usd_events.size(), 1u);
  EXPECT_EQ(snap.nearby_usd_events[0].title, "非农就业 Non-Farm");
  EXPECT_EQ(parse_json(testing::read_file(cache)), list);
  EXPECT_NE(testing::read_file(cache).find("非农就业"), std::string::npos);  // non-ASCII kept

  auto requests = feed.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "Brightloom/1.0");

  // 30.25 is exact in binary and therefore a true tie; rounding halves up would give 30.3. It is
  // also well short of the 120 s interval, so no second download resets the age.
  clock.advance(30.25s);
  snap = events.snapshot();
  EXPECT_EQ(snap.calendar_age_seconds, 30.2);  // one decimal, ties to even
  EXPECT_EQ(snap.calendar_freshness, "fresh_network_data");
}

TEST_F(EventContextTest, FailureAfterAGoodLoadKeepsTheEventsAndNamesTheError) {
  struct Case {
    const char* name;
    std::function<void(FakeCalendarFeed&)> script;
    const char* error_class;
  };
  Case cases[] = {
      {"status", [](FakeCalendarFeed& f) { f.serve_status(503); }, "HttpStatusError"},
      {"malformed", [](FakeCalendarFeed& f) { f.serve_malformed(); }, "JsonParseError"},
      {"broken", [](FakeCalendarFeed& f) { f.break_connection(); }, "HttpConnectionError"},
  };
  for (const auto& c : cases) {
    // The previous pass moved the clock and broke the feed, so both are put back before the good
    // load.
    clock.set_wall(kNow);
    // 300 minutes ahead keeps the interval at 1800 s, and the event is still 270 minutes ahead
    // when the failure comes.
    feed.serve_events(Json::array({usd("Retail Sales m/m", 300min)}));
    auto events = context(feed.base_url());
    events.snapshot();

    c.script(feed);
    clock.advance(1800s);
    EventSnapshot snap = events.snapshot();
    EXPECT_EQ(snap.calendar_freshness, std::string("network_unavailable_using_cache:") + c.error_class) << c.name;
    // The age counts from the last good load; the failed attempt does not reset it.
    EXPECT_EQ(snap.calendar_age_seconds, 1800.0) << c.name;
    EXPECT_EQ(snap.nearby_usd_events.size(), 1u) << c.name;
  }
}

TEST_F(EventContextTest, AnswerThatIsNotAListChangesNothing) {
  feed.serve_events(Json::array({usd("Retail Sales m/m", 300min)}));
  auto events = context(feed.base_url());
  events.snapshot();
  // The answer is valid JSON of the wrong shape, so no error is named. The freshness text stays as
  // it was while the age goes on growing, and the request count proves that the second download
  // took place.
  feed.serve_not_a_list();
  clock.advance(1800s);
  EventSnapshot snap = events.snapshot();
  EXPECT_EQ(snap.calendar_freshness, "fresh_network_data");
  EXPECT_EQ(snap.calendar_age_seconds, 1800.0);
  EXPECT_EQ(snap.nearby_usd_events.size(), 1u);
  EXPECT_EQ(feed.request_count(), 2u);
}

TEST_F(EventContextTest, FirstStartWithoutNetworkReadsTheCacheWithItsAge) {
  Json list = Json::array({usd("FOMC Statement", 120min)});
  write_cache(list, kNow - 30h);
  auto events = context(FakeCalendarFeed::unreachable_base_url());

  EventSnapshot snap = events.snapshot();
  EXPECT_EQ(snap.calendar_freshness, "cached_data_age_hours:30.0");
  ASSERT_TRUE(snap.calendar_age_seconds);
  // The age is 30 h × 3600 = 108000 s. The tolerance allows for file systems that store times more
  // coarsely than the clock.
  EXPECT_NEAR(*snap.calendar_age_seconds, 108000.0, 0.1);
  ASSERT_EQ(snap.nearby_usd_events.size(), 1u);
  EXPECT_EQ(snap.nearby_usd_events[0].title, "FOMC Statement");

  // Once events are in memory, later failures keep them and no longer read the file.
  fs::remove(cache);
  clock.advance(1800s);
  snap = events.snapshot();
  EXPECT_EQ(snap.calendar_freshness, "network_unavailable_using_cache:HttpConnectionError");
  EXPECT_EQ(snap.nearby_usd_events.size(), 1u);
}

TEST_F(EventContextTest, ABadAnswerWithNoEventsFallsBackToTheCache) {
  // Neither bad answer may touch this file: the second pass still expects its age to be 90
  // minutes, shown as 1.5 hours.
  write_cache(Json::array({usd("FOMC Statement", 120min)}), kNow - 90min);
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the braced list needs one common type.
  for (auto script : {+[](FakeCalendarFeed& f) { f.serve_not_a_list(); },
                      +[](FakeCalendarFeed& f) { f.serve_malformed(); }}) {
    script(feed);
    EventSnapshot snap = context(feed.base_url()).snapshot();
    EXPECT_EQ(snap.calendar_freshness, "cached_data_age_hours:1.5");
    EXPECT_EQ(snap.nearby_usd_events.size(), 1u);
  }
}

TEST_F(EventContextTest, NeitherNetworkNorCacheSaysNewsIsUnknown) {
  auto events = context(FakeCalendarFeed::unreachable_base_url());
  EventSnapshot snap = events.snapshot();
  EXPECT_EQ(snap.calendar_freshness, "unavailable_do_not_assume_no_news");
  // With nothing loaded there is no age to report, so it is empty and becomes null in the record
  // rather than 0, which would read as brand new.
  EXPECT_FALSE(snap.calendar_age_seconds);
  EXPECT_TRUE(snap.nearby_usd_events.empty());
  EXPECT_TRUE(snap.to_json()["calendar_age_seconds"].is_null());
}

TEST_F(EventContextTest, UnreadableOrNonListCacheCountsAsNoCache) {
  // One is cut off in the middle of the JSON, the other is valid but an object instead of a list.
  // Both must end up like a missing file.
  for (const char* bytes : {"[{\"title\": ", "{\"events\": []}"}) {
    testing::write_file(cache, bytes);
    EventSnapshot snap = context(FakeCalendarFeed::unreachable_base_url()).snapshot();
    EXPECT_EQ(snap.calendar_freshness, "unavailable_do_not_assume_no_news") << bytes;
    EXPECT_TRUE(snap.nearby_usd_events.empty());
  }
}

TEST_F(EventContextTest, CacheWithByteOrderMarkIsRead) {
  // EF BB BF is the UTF-8 byte order mark, which must be skipped before parsing.
  testing::write_file(cache, "\xEF\xBB\xBF" + loose::dump_compact(Json::array({usd("GDP q/q", 60min)})));
  set_modified(cache, kNow);
  EventSnapshot snap = context(FakeCalendarFeed::unreachable_base_url()).snapshot();
  EXPECT_EQ(snap.calendar_freshness, "cached_data_age_hours:0.0");
  EXPECT_EQ(snap.nearby_usd_events.size(), 1u);
}

TEST_F(EventContextTest, CacheWriteFailureIsReportedButTheDownloadIsUsed) {
  // A regular file in place of the parent folder makes the write fail without depending on
  // permissions, which a privileged user could bypass.
  testing::write_file(dir / "blocker", "a file where the cache folder should be");
  EventContext events(dir / "blocker" / "economic_calendar_cache.json", clock, feed.base_url());
  feed.serve_events(Json::array({usd("CPI m/m", 60min)}));
  EventSnapshot snap = events.snapshot();
  // Only the prefix is fixed, and the next check asks that some error name follows it. The event
  // shown comes from the download held in memory, since nothing could be stored.
  EXPECT_EQ(snap.calendar_freshness.rfind("network_unavailable_using_cache:", 0), 0u) << snap.calendar_freshness;
  EXPECT_NE(snap.calendar_freshness, "network_unavailable_using_cache:");
  EXPECT_EQ(snap.nearby_usd_events.size(), 1u);
}

TEST_F(EventContextTest, InstancesShareTheCacheFile) {
  feed.serve_events(Json::array({usd("CPI m/m", 60min)}));
  context(feed.base_url()).snapshot();
  set_modified(cache, kNow);  // written on the real clock; pin it to the test's

  // Two hours on, the event is 60 minutes past, still within the six hours for which released
  // events are listed.
  clock.advance(2h);
  EventSnapshot snap = context(FakeCalendarFeed::unreachable_base_url()).snapshot();
  EXPECT_EQ(snap.calendar_freshness, "cached_data_age_hours:2.0");
  ASSERT_EQ(snap.nearby_usd_events.size(), 1u);
  EXPECT_EQ(snap.nearby_usd_events[0].title, "CPI m/m");
}

TEST_F(EventContextTest, LastWeeksCalendarLoadsFreshButShowsNothingNearby) {
  feed.serve_stale(kNow);
  EventSnapshot snap = context(feed.base_url()).snapshot();
  EXPECT_EQ(snap.calendar_freshness, "fresh_network_data");
  EXPECT_TRUE(snap.nearby_usd_events.empty());
}

TEST_F(EventContextTest, OneInstanceServesSeveralThreads) {
  feed.serve_events(Json::array({usd("CPI m/m", 30min)}));
  auto events = context(feed.base_url());
  std::vector<std::thread> workers;
  // The threads move the clock by 4 × 20 × 61 = 4880 s in all, so downloads fall due while other
  // threads take snapshots. The event ends about 51 minutes past and never leaves the window.
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EventSnapshot snap = events.snapshot();
        EXPECT_LE(snap.nearby_usd_events.size(), 1u);
        clock.advance(61s);
      }
    });
  }
  // The workers use events and clock by reference, so they must finish before the last check and
  // before either is destroyed.
  for (auto& w : workers) w.join();
  EXPECT_EQ(events.snapshot().calendar_freshness, "fresh_network_data");
}

// ---- Event window and comparison ------------------------------------------------------------

TEST(NearbyUsdEventsTest, WindowBoundsAndReleaseWeight) {
  Json bad_date = usd("bad date", 5min);
  bad_date["date"] = "2024-13-01T00:00:00Z";
  // Both ends of the window are included: 360 minutes past and 1440 ahead stay, one minute more
  // drops out. Currency is matched without regard to case, and the entry with month 13 and the
  // plain string are skipped without spoiling the rest.
  Json list = Json::array({usd("released 6h ago", -360min), usd("released 6h01 ago", -361min),
                           usd("in 24h", 1440min), usd("in 24h01", 1441min), usd("released 1h ago", -60min),
                           calendar_event("ECB", "eur", kNow + 5min, "High"), bad_date, "not an object",
                           calendar_event("lower-case usd", "usd", kNow + 10min, "Low")});

  auto nearby = nearby_usd_events(list, kNow);
  ASSERT_EQ(nearby.size(), 4u);
  EXPECT_EQ(nearby[0].title, "lower-case usd");
  EXPECT_EQ(nearby[0].post_release_recency_weight, 1.0);
  EXPECT_EQ(nearby[1].title, "released 1h ago");
  EXPECT_EQ(nearby[1].minutes_from_now, -60.0);
  // The weight is e^(-minutes/120) to three decimals: 60 minutes gives 0.607 and 360 gives 0.05.
  // Events still ahead keep 1.0.
  EXPECT_EQ(nearby[1].post_release_recency_weight, 0.607);  // e^-0.5
  EXPECT_EQ(nearby[2].title, "released 6h ago");
  EXPECT_EQ(nearby[2].post_release_recency_weight, 0.05);  // e^-3
  EXPECT_EQ(nearby[2].time_beijing, "2024-03-08T14:00:00+08:00");
  EXPECT_EQ(nearby[3].title, "in 24h");
  EXPECT_EQ(nearby[3].minutes_from_now, 1440.0);
  EXPECT_EQ(nearby[3].post_release_recency_weight, 1.0);
}

TEST(NearbyUsdEventsTest, KeepsTheTwelveNearestMixingPastAndFuture) {
  Json list = Json::array();
  // All 20 events lie inside the time window, so only the limit of twelve removes any. The last
  // one kept is 240 minutes away; the next would be "ahead 5" at 250.
  for (int i = 1; i <= 10; ++i) {
    list.push_back(usd("ahead " + std::to_string(i), std::chrono::minutes(i * 50)));
    list.push_back(usd("past " + std::to_string(i), std::chrono::minutes(-i * 30)));
  }
  auto nearby = nearby_usd_events(list, kNow);
  ASSERT_EQ(nearby.size(), 12u);
  std::vector<std::string> titles;
  for (const auto& e : nearby) titles.push_back(e.title);
  // Distances: past 30, 60, ..., 300 and ahead 50, 100, 150, ...; at 150 the earlier feed entry wins.
  std::vector<std::string> expected = {"past 1",  "ahead 1", "past 2",  "past 3", "ahead 2", "past 4",
                                       "ahead 3", "past 5",  "past 6",  "ahead 4", "past 7", "past 8"};
  EXPECT_EQ(titles, expected);
}

TEST(CompareActualForecastTest, ReadsPercentsSeparatorsAndSuffixes) {
  struct Case {
    const char* actual;
    const char* forecast;
    const char* verdict;
  };
  // Values are scaled before comparing, so 250K equals 0.25M. Decimals such as 0.00051 have no
  // exact binary form, so scaled values may differ in their last digits and must still count as in
  // line. T is not a known suffix, and "nan" must be refused because NaN is neither above nor
  // below anything.
  Case cases[] = {
      {"1.5%", "1.2%", "above_forecast"}, {"-0.3%", "0.1%", "below_forecast"},
      {"250K", "0.25M", "in_line"},       {"1,234K", "1.234M", "in_line"},
      {"0.51K", "0.00051M", "in_line"},    {"2.1B", "2100M", "in_line"},
      {" 3.9% ", "3.9%", "in_line"},      {"", "1.2%", "unavailable"},
      {"1.2T", "1.0", "unavailable"},     {"K", "1", "unavailable"},
      {"n/a", "1", "unavailable"},        {"1", "nan", "unavailable"},
      {"275k", "200k", "above_forecast"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_actual_forecast(c.actual, c.forecast), c.verdict) << c.actual << " vs " << c.forecast;
  }
}

TEST(NearbyUsdEventsTest, EmptyFiguresBecomeNull) {
  Json event = usd("CPI m/m", -10min, "High", "0.4%", "0.3%");
  event["previous"] = "";
  // A missing key and an empty string must give the same null, and without a forecast there is no
  // verdict even though the actual figure is known.
  event.erase("forecast");
  auto nearby = nearby_usd_events(Json::array({event, usd("PPI m/m", -20min, "High", "0.6%", "0.3%")}), kNow);
  ASSERT_EQ(nearby.size(), 2u);
  Json first = nearby[0].to_json();
  EXPECT_EQ(first["actual"], "0.4%");
  EXPECT_TRUE(first["forecast"].is_null());
  EXPECT_TRUE(first["previous"].is_null());
  EXPECT_EQ(first["actual_vs_forecast"], "unavailable");
  EXPECT_EQ(nearby[1].actual_vs_forecast, "above_forecast");
}

// ---- New York open and clock nodes ----------------------------------------------------------

TEST(NewYorkClockTest, OffsetChangesAtTheUsRules) {
  EXPECT_EQ(new_york_utc_offset(utc(2024, 1, 15, 12)), -5h);
  // Clocks go forward at 02:00 standard time on the second Sunday in March, which is 07:00 UTC,
  // and back at 02:00 daylight time on the first Sunday in November, which is 06:00 UTC. Each
  // change is checked one second before and at the moment itself.
  EXPECT_EQ(new_york_utc_offset(utc(2024, 3, 10, 6, 59, 59)), -5h);
  EXPECT_EQ(new_york_utc_offset(utc(2024, 3, 10, 7)), -4h);
  EXPECT_EQ(new_york_utc_offset(utc(2024, 7, 4, 12)), -4h);
  EXPECT_EQ(new_york_utc_offset(utc(2024, 11, 3, 5, 59, 59)), -4h);
  EXPECT_EQ(new_york_utc_offset(utc(2024, 11, 3, 6)), -5h);
  EXPECT_EQ(new_york_utc_offset(utc(2025, 3, 9, 7)), -4h);  // 2025: second Sunday is the 9th
  EXPECT_EQ(new_york_utc_offset(utc(2025, 3, 8, 7)), -5h);
}

TEST(NewYorkClockTest, CashOpenAcrossTheDayAndTheClockChanges) {
  struct Case {
    const char* name;
    Moment now;
    const char* open_beijing;
    double minutes;
  };
  // The open is 09:30 New York time: 22:30 in Beijing in winter, 21:30 in summer. Today's open is
  // reported until 360 minutes after it; at 361 the next day's takes over, 1440 - 361 = 1079
  // minutes ahead. The offset must be that of the opening day: on the night before spring forward
  // the open is at 13:30 UTC, 750 minutes away, where the current offset would give 810.
  Case cases[] = {
      {"15:29 New York, winter", utc(2024, 3, 8, 20, 29), "2024-03-08T22:30:00+08:00", -359.0},
      {"15:30 New York, winter", utc(2024, 3, 8, 20, 30), "2024-03-08T22:30:00+08:00", -360.0},
      {"15:31 New York, winter", utc(2024, 3, 8, 20, 31), "2024-03-09T22:30:00+08:00", 1079.0},
      {"Saturday night before spring forward", utc(2024, 3, 10, 1), "2024-03-10T21:30:00+08:00", 750.0},
      {"Monday after spring forward", utc(2024, 3, 11, 13), "2024-03-11T21:30:00+08:00", 30.0},
      {"15:29 New York, summer", utc(2024, 7, 1, 19, 29), "2024-07-01T21:30:00+08:00", -359.0},
      {"15:31 New York, summer", utc(2024, 7, 1, 19, 31), "2024-07-02T21:30:00+08:00", 1079.0},
      {"Saturday night before fall back", utc(2024, 11, 3, 0), "2024-11-03T22:30:00+08:00", 870.0},
  };
  for (const auto& c : cases) {
    TimeNodes nodes = time_nodes_at(c.now);
    EXPECT_EQ(nodes.new_york_cash_open_beijing, c.open_beijing) << c.name;
    EXPECT_EQ(nodes.minutes_to_new_york_cash_open, c.minutes) << c.name;
  }
}

TEST(NewYorkClockTest, NearestHourOrHalfHour) {
  struct Case {
    int minute;
    int expected;
  };
  for (auto c : {Case{0, 0}, Case{7, 7}, Case{15, 15}, Case{16, 14}, Case{23, 7}, Case{30, 0}, Case{45, 15},
                 Case{59, 1}}) {
    // The 40 seconds show that only the minute counts: 15:40 past the hour still gives 15. The
    // result is the smaller of m mod 30 and 30 minus that, so 16 gives 14 and 45 gives 15.
    EXPECT_EQ(time_nodes_at(utc(2024, 3, 8, 3, c.minute, 40)).nearest_hour_or_half_hour_minutes, c.expected)
        << c.minute;
  }
}

TEST_F(EventContextTest, SnapshotRecordCarriesClockAndFixedTexts) {
  // The extra 123 ms must vanish from the output: times are cut to whole seconds, and the
  // distances to the event and the open, just under 45 and 150 minutes, round back to one decimal.
  clock.set_wall(kNow + 123ms);
  feed.serve_events(Json::array({usd("CPI m/m", 45min, "High", "0.4%", "0.3%")}));
  Json record = context(feed.base_url()).snapshot().to_json();

  // Comparing a list of keys fixes their order in the record as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"current_time_beijing", "economic_calendar_source", "calendar_freshness",
                                            "calendar_age_seconds", "nearby_usd_events", "time_nodes",
                                            "decision_rule"}));
  EXPECT_EQ(record["current_time_beijing"], "2024-03-08T20:00:00+08:00");
  EXPECT_EQ(record["economic_calendar_source"], "Forex Factory public weekly calendar mirror");
  EXPECT_EQ(record["decision_rule"].get<std::string>().rfind("News and clock nodes are secondary context.", 0), 0u);

  const Json& event = record["nearby_usd_events"][0];
  EXPECT_EQ(event["time_beijing"], "2024-03-08T20:45:00+08:00");
  EXPECT_EQ(event["minutes_from_now"], 45.0);  // 44.998 to one decimal
  EXPECT_EQ(event["interpretation_rule"],
            "AI must infer gold/USD direction from indicator meaning; higher-than-forecast is not universally "
            "bullish or bearish.");

  const Json& nodes = record["time_nodes"];
  EXPECT_EQ(nodes["nearest_hour_or_half_hour_minutes"], 0);
  EXPECT_EQ(nodes["new_york_cash_open_beijing"], "2024-03-08T22:30:00+08:00");
  EXPECT_EQ(nodes["minutes_to_new_york_cash_open"], 150.0);
  EXPECT_EQ(nodes["note"],
            "Hour/half-hour boundaries and New York open are possible volatility windows, not standalone trade "
            "signals.");
}

}  // namespace
}  // namespace brightloom
