#pragma once
// The economic-calendar and clock context that every market prompt carries.
//
// `EventContext` downloads the public weekly economic calendar (a JSON list of events), keeps it
// in memory and in a cache file that every instance of the process shares, and turns it into an
// `EventSnapshot`: the USD events around now with their actual-versus-forecast verdict and a
// weight that fades after release, plus clock nodes (nearest hour or half hour, the New York cash
// open). Feed, parse and file problems never reach the caller; they show in the snapshot's
// `calendar_freshness`, and with neither network nor cache the snapshot says
// "unavailable_do_not_assume_no_news", which prompts read as unknown news, not as no news.
//
// Threads: one instance may be used from several threads; the download and the cache read run
// outside its lock, so a caller whose refresh is not due never waits for another's download.
// Instances share only the cache file, which each replaces atomically through its own temporary
// sibling, so a reader sees either the old or the new list.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom {

// The public mirror of the weekly calendar; not a setting, replaceable through the constructor.
inline constexpr std::string_view CALENDAR_FEED_BASE_URL = "https://nfs.faireconomy.media";
inline constexpr std::string_view CALENDAR_FEED_PATH = "/ff_calendar_thisweek.json";
inline constexpr std::string_view CALENDAR_USER_AGENT = "Brightloom/1.0";
inline constexpr std::chrono::seconds CALENDAR_FEED_TIMEOUT{12};
inline constexpr std::string_view ECONOMIC_CALENDAR_CACHE_FILE = "economic_calendar_cache.json";

// The refresh cadence: quick around a high-impact USD release, slow otherwise.
inline constexpr std::chrono::seconds CALENDAR_REFRESH_NEAR_HIGH_IMPACT{120};
inline constexpr std::chrono::seconds CALENDAR_REFRESH_NORMAL{1800};
inline constexpr double CALENDAR_HIGH_IMPACT_WINDOW_MINUTES = 60.0;

// The window of nearby events around now, both ends included, and how many are kept.
inline constexpr double NEARBY_EVENTS_PAST_MINUTES = 360.0;
inline constexpr double NEARBY_EVENTS_FUTURE_MINUTES = 1440.0;
inline constexpr std::size_t NEARBY_EVENTS_LIMIT = 12;
// A released event's weight is e^(-minutes since release / this).
inline constexpr double POST_RELEASE_DECAY_MINUTES = 120.0;

inline constexpr std::string_view ECONOMIC_CALENDAR_SOURCE = "Forex Factory public weekly calendar mirror";
inline constexpr std::string_view CALENDAR_DECISION_RULE =
    "News and clock nodes are secondary context. Only an imminent or recent high-impact event with "
    "credible volatility risk may by itself justify a pause or exit; ordinary hour and half-hour nodes "
    "need supporting market evidence; a released event's influence decays with time.";
inline constexpr std::string_view EVENT_INTERPRETATION_RULE =
    "AI must infer gold/USD direction from indicator meaning; higher-than-forecast is not universally "
    "bullish or bearish.";
inline constexpr std::string_view TIME_NODES_NOTE =
    "Hour/half-hour boundaries and New York open are possible volatility windows, not standalone trade "
    "signals.";

// Freshness statuses; the two prefixed ones are followed by an error class name or an age in hours.
inline constexpr std::string_view CALENDAR_NOT_LOADED = "not_loaded";
inline constexpr std::string_view CALENDAR_FRESH = "fresh_network_data";
inline constexpr std::string_view CALENDAR_USING_CACHE_PREFIX = "network_unavailable_using_cache:";
inline constexpr std::string_view CALENDAR_CACHED_AGE_PREFIX = "cached_data_age_hours:";
inline constexpr std::string_view CALENDAR_UNAVAILABLE = "unavailable_do_not_assume_no_news";

// root / data / economic_calendar_cache.json: the one cache file every engine's instance uses.
std::filesystem::path economic_calendar_cache_path(const std::filesystem::path& root);

// One USD event near now.
struct NearbyUsdEvent {
  std::string title;
  std::string impact;        // as in the feed ("High", "Holiday", ...)
  std::string time_beijing;  // ISO-8601 at +08:00
  double minutes_from_now = 0.0;  // one decimal; negative after release
  std::optional<std::string> actual;    // null when the feed's text is empty
  std::optional<std::string> forecast;
  std::optional<std::string> previous;
  std::string actual_vs_forecast;          // above_forecast, below_forecast, in_line, unavailable
  double post_release_recency_weight = 1.0;  // 1.0 before release, three decimals

  // Keys in prompt order, with `interpretation_rule`.
  Json to_json() const;
};

struct TimeNodes {
  int nearest_hour_or_half_hour_minutes = 0;  // 0..15
  std::string new_york_cash_open_beijing;     // ISO-8601 at +08:00
  double minutes_to_new_york_cash_open = 0.0;  // one decimal; negative after the open

  // Keys in prompt order, with `note`.
  Json to_json() const;
};

struct EventSnapshot {
  std::string current_time_beijing;
  std::string calendar_freshness;
  std::optional<double> calendar_age_seconds;  // one decimal, >= 0; null before any load
  std::vector<NearbyUsdEvent> nearby_usd_events;  // at most 12, nearest first
  TimeNodes time_nodes;

  // The record sent to the AIs as `time_and_news_context`, keys in order, fixed texts included.
  Json to_json() const;
};

// ---- Pure pieces of the snapshot (safe from any thread) --------------------------------------

// A calendar figure: commas and "%" removed, trimmed, upper-cased, a final K, M or B read as a
// thousand, million or billion; nullopt unless the rest reads as a finite number.
std::optional<double> calendar_figure(std::string_view text);
// "above_forecast", "below_forecast", "in_line" or "unavailable" (either figure unreadable).
// Figures equal within a relative 1e-9 are in line, so 250K and 0.25M compare equal.
std::string compare_actual_forecast(std::string_view actual, std::string_view forecast);

// New York's offset from UTC at `moment`: -4 h from the second Sunday of March 07:00 UTC until the
// first Sunday of November 06:00 UTC, else -5 h.
std::chrono::seconds new_york_utc_offset(Moment moment);
// The New York 09:30 cash open relevant at `now`: that of the current New York date, or of the
// next date once it lies more than 6 hours in the past. Weekends are not skipped; each open uses
// the offset in force on its own date, so the change of clocks is followed.
Moment new_york_cash_open(Moment now);
TimeNodes time_nodes_at(Moment now);

// The refresh interval for `events` (a feed list) at `now`: 120 s when a USD event of impact HIGH
// (any case) lies within 60 minutes of now, else 1800 s. Undated events are skipped.
std::chrono::seconds calendar_refresh_interval(const Json& events, Moment now);

// The USD events of `events` from 360 minutes before to 1440 minutes after `now`, nearest first
// (equal distances keep feed order), at most 12. Elements that are not objects or whose `date`
// does not parse are skipped.
std::vector<NearbyUsdEvent> nearby_usd_events(const Json& events, Moment now);

// ---- The feed and its cache ------------------------------------------------------------------

class EventContext {
 public:
  // Creates the cache file's folder (a failure shows later as a cache problem); loads nothing yet.
  // `base_url` is the calendar host; tests point it at a loopback fake.
  explicit EventContext(std::filesystem::path cache_path, const Clock& clock = system_clock(),
                        std::string base_url = std::string(CALENDAR_FEED_BASE_URL));
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  // Refreshes the feed when due, then builds the snapshot at the clock's now. A refresh is due
  // at first use and once the interval has passed since the last attempt (failed attempts count).
  // A downloaded list replaces the events and the cache file; a failed download or cache write
  // sets "network_unavailable_using_cache:<error class>"; a JSON answer that is not a list changes
  // nothing. Only an instance without events reads the cache file. Never throws for the feed or
  // the cache.
  EventSnapshot snapshot();

  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  void refresh(Moment now);

  const std::filesystem::path cache_path_;
  const Clock& clock_;
  const HttpClient http_;

  std::mutex mutex_;  // guards the members below
  Json events_ = Json::array();
  std::optional<Clock::SteadyTime> last_attempt_;
  std::optional<Moment> last_success_;
  std::string status_{CALENDAR_NOT_LOADED};
};

}  // namespace brightloom
