/*
 * Follows one trade at a time from decision to close as a JSON record and keeps closed trades for
 * later learning. begin opens the record, and the order, fill and price calls extend it; each such
 * change rewrites the active file. close completes the record and hands it to the archive queue,
 * which falls back to a deferred list on disk when an archive cannot be written. observe_price
 * retries that queue and adds late price movements to archives. bind restores this state from
 * disk. The methods take no lock, so calls that change the journal must not overlap.
 */
#include "brightloom/trading/trade_lifecycle.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "brightloom/base/decimal.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/trading/trade_lifecycle_internal.h"

namespace brightloom {
namespace fs = std::filesystem;

// ---- Shared conversions ------------------------------------------------------------------------

namespace detail {

// Numbers and decimal texts both end as a finite double, so "1.5" becomes 1.5. Anything else,
// booleans included, becomes null, and readers of the record need to handle just these two cases.
Json journal_number(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    return std::isfinite(number) ? Json(number) : Json(nullptr);
  }
  if (value.is_string()) {
    auto parsed = decimal::try_parse(value.get_ref<const std::string&>());
    if (!parsed) return nullptr;
    double number = decimal::to_double(*parsed);
    return std::isfinite(number) ? Json(number) : Json(nullptr);
  }
  return nullptr;
}

// JSON has no form for NaN or infinity, so a non-finite float is kept as its text instead. Arrays
// and objects are copied recursively, and a discarded value becomes null.
Json json_copy(const Json& value) {
  if (value.is_number_float()) {
    double number = value.get<double>();
    return std::isfinite(number) ? value : Json(loose::number_text(number));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(json_copy(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = json_copy(item);
    return out;
  }
  if (value.is_discarded()) return nullptr;
  return value;
}

namespace {

struct UtcParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
  long long micros;
};

UtcParts utc_parts(double epoch_seconds) {
  using namespace std::chrono;
  // Rounding to whole microseconds happens before the split, so the carry reaches the seconds:
  // 1.9999999 gives 2 s and 0 microseconds, not 1 s and 1000000.
  auto total = static_cast<long long>(std::llround(epoch_seconds * 1e6));
  // Division must round down for times before 1970 so that the microseconds stay in 0..999999: a
  // total of -1 gives second -1 and 999999 microseconds.
  long long secs = total >= 0 ? total / 1000000 : -((-total + 999999) / 1000000);
  long long micros = total - secs * 1000000;
  sys_seconds at{seconds(secs)};
  auto day = floor<days>(at);
  return {year_month_day(day), hh_mm_ss<seconds>(at - day), micros};
}

}  // namespace

std::string utc_text(double epoch_seconds) {
  UtcParts p = utc_parts(epoch_seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                                static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                                p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
  // The fraction appears only when it is not zero, so a reader has to accept texts with and
  // without it.
  if (p.micros != 0) out += fmt::format(".{:06}", p.micros);
  return out + "+00:00";
}

// Here the microseconds are always written, unlike in utc_text. The fixed width lets archive names
// starting with this stamp sort by time for four-digit years.
std::string utc_stamp(double epoch_seconds) {
  UtcParts p = utc_parts(epoch_seconds);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:06}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                     p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count(), p.micros);
}

std::optional<double> parse_utc_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = loose::trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // The trading clock reads a zone-less text as Beijing time; lifecycle texts without one are UTC.
  if (text.size() == 10) {
    // Ten characters are taken as a bare date, which means midnight UTC.
    text += "T00:00:00+00:00";
  } else if (text.find_first_of("Zz+-", 10) == std::string::npos) {
    // The search for a zone starts at index 10 so that the hyphens of the date do not pass for an
    // offset sign: "2024-05-01T10:00" gets "+00:00", while a text ending in "+08:00" keeps its own
    // offset.
    text += "+00:00";
  }
  auto moment = parse_iso_moment(text);
  if (!moment) return std::nullopt;
  return epoch_seconds(*moment);
}

// The finiteness test also refuses infinity, which the comparison with 0 would let through.
bool usable_price(double price) { return std::isfinite(price) && price > 0; }

// Absent and null prices read as 0 and go through the checks, while a price that is present but
// unreadable ends the examination with a single reason. An empty result means that the record may
// be learned from.
std::vector<std::string> _learning_invalid_reasons(const Json& record) {
  auto read = [&](const char* key) -> std::optional<double> {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return 0.0;
    return loose::number(*it);
  };
  // This has to come before the reads below, because value() throws when it is called on something
  // that is not an object.
  if (!record.is_object()) return {"non_numeric_lifecycle_price"};
  auto fill = read("fill_price");
  auto requested = read("requested_entry_price");
  auto stop = read("initial_stop_loss");
  auto take = read("initial_take_profit");
  auto favorable = read("maximum_favorable_excursion");
  auto adverse = read("maximum_adverse_excursion");
  if (!fill || !requested || !stop || !take || !favorable || !adverse) return {"non_numeric_lifecycle_price"};

  std::vector<std::string> reasons;
  if (*fill <= 0) reasons.emplace_back("missing_or_invalid_fill_price");
  // The deviation is relative to the requested price: with 100 requested, a fill at 121 is 0.21
  // away and is reported, and one at 119 is not. Without a requested price the check is skipped.
  if (*fill > 0 && *requested > 0 && std::fabs(*fill - *requested) / *requested > 0.2) {
    reasons.emplace_back("fill_price_far_from_requested_entry");
  }
  // The scale of the trade is its wider side, stop or target. With fill 100, stop 98 and target
  // 104 it is 4, so an excursion above 200 is reported. The tiny share of the fill price keeps the
  // scale above 0 when stop and target both equal the fill.
  double structure = std::max({std::fabs(*fill - *stop), std::fabs(*take - *fill), std::fabs(*fill) * 1e-6});
  double excursion = std::max(std::fabs(*favorable), std::fabs(*adverse));
  if (*fill > 0 && excursion > 50.0 * structure) reasons.emplace_back("excursion_inconsistent_with_trade_structure");

  // A missing fill time becomes 0, which switches off the comparison with the close time below.
  double fill_time = loose::finite_or(record.value("filled_timestamp", Json(nullptr)), 0.0);
  auto close_it = record.find("close_time_utc");
  // A record that is still open has no close time and is not faulted for it. Once there is one, it
  // must parse, and the fill may lie at most 60 s after it.
  if (close_it != record.end() && !close_it->is_null()) {
    auto close_time = parse_utc_text(*close_it);
    if (!close_time) {
      reasons.emplace_back("invalid_lifecycle_time");
    } else if (fill_time != 0 && *close_time != 0 && fill_time > *close_time + 60.0) {
      reasons.emplace_back("fill_time_after_close_time");
    }
  }
  return reasons;
}

}  // namespace detail

using detail::journal_number;
using detail::json_copy;
using detail::utc_text;
using loose::member;

namespace {

// True for a difference within 15 minutes of a whole number of hours from 1 to 14, the sign of a
// clock read in another time zone. 10900 s is 3 hours and 100 s and passes; 5400 s is 1800 s away
// from 2 hours and fails.
bool is_hour_like(double difference) {
  double hours = std::nearbyint(difference / 3600.0);
  return hours >= 1 && hours <= 14 && std::fabs(difference - hours * 3600.0) <= 900.0;
}

using loose::upper_text;

// A broker identifier as text; none for absent, empty and zero identifiers.
Json broker_text(const Json& value) {
  if (value.is_null() || value.is_discarded()) return nullptr;
  // Zero is tested by value here because the text form of a numeric zero need not be "0".
  if (value.is_number() && value.get<double>() == 0.0) return nullptr;
  std::string text = loose::trim(loose::text(value));
  if (text.empty() || text == "0") return nullptr;
  return text;
}

// Any side other than "LONG" is measured as a short. A short filled at 100 with the price at 98
// has a raw change of -2 and a favourable change of 2.
Json movement(double price, double fill_price, const std::string& side, double age) {
  double raw = price - fill_price;
  double favorable = side == "LONG" ? raw : -raw;
  return Json{{"elapsed_seconds", static_cast<std::int64_t>(std::trunc(age))},
              {"price", price},
              {"raw_price_change", raw},
              {"favorable_price_change", favorable},
              {"direction", favorable > 0 ? "FAVORABLE" : favorable < 0 ? "ADVERSE" : "FLAT"}};
}

// A non-zero filled_timestamp is the one mark of a fill that the journal tests; fill_price and
// filled_at are not consulted.
bool has_fill(const Json& record) { return loose::finite_or(member(record, "filled_timestamp"), 0.0) != 0.0; }

// The temporary file sits in the target's own folder, so the final rename stays within one file
// system, and the random part keeps two writes from sharing a name.
fs::path random_temp(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + "." + random_hex32() + ".tmp");
}

std::string dump_file(const Json& value) { return loose::dump_indented(value); }

// The scores that begin copies from the deciding answer into decision_quality; absent and null
// ones are left out there.
constexpr std::array<const char*, 9> kQualityKeys = {
    "confidence",          "directional_thesis_quality", "entry_location_quality",
    "execution_confirmation_quality", "target_reachability", "stop_invalidation_quality",
    "regime_alignment",    "countertrend_risk",          "latency_staleness"};

}  // namespace

// ---- Free functions ----------------------------------------------------------------------------

double normalize_mt5_timestamp(const Json& raw_timestamp, const Mt5TimestampOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  double current = options.now && *options.now != 0 ? *options.now : epoch_seconds(clock.now());
  auto raw = loose::number(raw_timestamp);
  // An unreadable, zero or negative stamp yields the current time, so the caller gets a usable
  // time in any case.
  if (!raw || !std::isfinite(*raw) || *raw <= 0) return current;

  auto broker = loose::number(options.broker_time);
  auto utc = loose::number(options.utc_time);
  // The two clock readings count only as a pair. If either is unreadable both become 0, and the
  // offset branch below is skipped.
  double broker_time = broker && utc ? *broker : 0.0;
  double utc_time = broker && utc ? *utc : 0.0;
  double offset = broker_time - utc_time;
  double result = *raw;
  if (broker_time > 0 && utc_time > 0 && std::isfinite(offset) && std::fabs(offset) <= 50400.0) {
    // The measured difference of the two clocks is removed: a broker clock 10800 s ahead of UTC
    // moves the stamp back by 10800 s. Differences above 14 hours are not accepted as an offset.
    result = *raw - offset;
  } else if (*raw > current + 60.0) {
    double future = *raw - current;
    // Without a usable offset, a stamp in the future is moved back by whole hours if the distance
    // looks like a zone shift. A stamp 7250 s ahead is taken as 2 hours and lands 50 s ahead.
    if (is_hour_like(future)) result = *raw - std::nearbyint(future / 3600.0) * 3600.0;
  }
  // A result that is still more than a minute ahead or lies below the lower bound is given up in
  // favour of the current time.
  if (result > current + 60.0 || result < 946684800.0) return current;
  // A lead of up to a minute is cut off, so the returned time does not lie after the current one.
  return std::min(result, current);
}

// The first leg decides if it names a side; after that the forecast for the rest of the day is
// tried, and the answer's own side comes last. An answer that is not an object, or has no
// recognised word, gives "UNKNOWN".
std::string forecast_direction(const Json& answer) {
  if (!answer.is_object()) return "UNKNOWN";
  std::string first = upper_text(member(answer, "first_leg_direction"));
  Json remaining = member(answer, "remaining_day_forecast");
  std::string forecast = remaining.is_object() ? upper_text(member(remaining, "direction")) : std::string();
  auto one_of = [](const std::string& value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
  };
  if (one_of(first, {"BUY", "LONG", "BULLISH", "看涨"})) return "LONG";
  if (one_of(first, {"SELL", "SHORT", "BEARISH", "看跌"})) return "SHORT";
  // The forecast is searched for the phrase anywhere in its text, so "先跌后涨" counts as SHORT: the
  // direction that comes first is what matters.
  if (forecast.find("先跌") != std::string::npos) return "SHORT";
  if (forecast.find("先涨") != std::string::npos) return "LONG";
  // A first leg that names no side does not end the search: with a first leg of "RANGE" and a
  // forecast of "BUY" the result is LONG.
  if (one_of(forecast, {"BUY", "LONG", "BULLISH"})) return "LONG";
  if (one_of(forecast, {"SELL", "SHORT", "BEARISH"})) return "SHORT";
  // Only the first text that is not empty is examined from here on. The answer's side therefore
  // matters only when both the first leg and the forecast are empty.
  std::string value = !first.empty() ? first : !forecast.empty() ? forecast : upper_text(member(answer, "side"));
  if (one_of(value, {"BUY", "LONG", "BULLISH", "看涨"}) || value.starts_with("先涨")) return "LONG";
  if (one_of(value, {"SELL", "SHORT", "BEARISH", "看跌"}) || value.starts_with("先跌")) return "SHORT";
  if (one_of(value, {"RANGE", "NEUTRAL", "中性", "震荡"})) return "NEUTRAL";
  return "UNKNOWN";
}

// ---- Journal -----------------------------------------------------------------------------------

LifecycleWriter default_lifecycle_writer() {
  return [](const fs::path& target, std::string_view bytes, const fs::path& temp) {
    AtomicWriteOptions options;
    options.temp_path = temp;
    options.rename_attempts = 3;
    write_file_atomic(target, bytes, options);
  };
}

// Environment members that are not set fall back to the system clock, the application logger and
// the atomic file writer. Binding creates folders and can throw, in which case no journal is
// constructed.
TradeLifecycleJournal::TradeLifecycleJournal(fs::path data_root, fs::path log_root,
                                             LifecycleJournalEnvironment environment)
    : clock_(environment.clock ? *environment.clock : system_clock()),
      logger_(environment.logger ? std::move(environment.logger) : application_logger()),
      writer_(environment.writer ? std::move(environment.writer) : default_lifecycle_writer()) {
  bind(std::move(data_root), std::move(log_root));
}

// The active record and the pending observations are replaced by those of the new folders. The
// archive queue is not cleared: archives still waiting keep their full paths and their own
// deferred list, and are written to the old place later.
void TradeLifecycleJournal::rebind(fs::path data_root, fs::path log_root) {
  bind(std::move(data_root), std::move(log_root));
}

double TradeLifecycleJournal::now_epoch() const { return epoch_seconds(clock_.now()); }

void TradeLifecycleJournal::bind(fs::path data_root, fs::path log_root) {
  // Both folders are created before any member is assigned, so a failure throws while the journal
  // is still bound to its previous folders.
  for (const fs::path& folder : {data_root, log_root / LIFECYCLE_ARCHIVE_FOLDER}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec.value(), "cannot create the lifecycle folder " + folder.string() + ": " + ec.message());
  }
  data_root_ = std::move(data_root);
  log_root_ = std::move(log_root);
  active_path_ = data_root_ / ACTIVE_LIFECYCLE_FILE;
  observations_path_ = data_root_ / PENDING_OBSERVATIONS_FILE;
  deferred_path_ = data_root_ / DEFERRED_ARCHIVES_FILE;

  active_.reset();
  if (auto stored = try_read_json(active_path_); stored && stored->is_object()) active_ = std::move(*stored);

  pending_observations_.clear();
  if (auto stored = try_read_json(observations_path_); stored && stored->is_array()) {
    for (auto& row : *stored) {
      // A row without a path cannot be tied to an archive and is dropped.
      if (row.is_object() && row.contains("path")) pending_observations_.push_back(std::move(row));
    }
  }
  // The deferred list is loaded before the check of the active record below, because a copy
  // waiting in the queue also proves that the trade was closed.
  load_deferred(deferred_path_);

  // An active file left behind by a close whose clean-up failed holds a trade already on disk.
  if (active_) {
    std::string trade_id = loose::text(member(*active_, "trade_id"));
    bool queued_copy = std::any_of(queue_.begin(), queue_.end(), [&](const QueuedArchive& entry) {
      return loose::text(member(entry.record, "trade_id")) == trade_id;
    });
    // An empty trade id proves nothing, so such a record stays active. Otherwise a queued or
    // archived copy means that the close had finished, and resuming the record would count the
    // trade twice.
    if (!trade_id.empty() && (queued_copy || archived_elsewhere(trade_id))) {
      active_.reset();
      remove_file(active_path_, "Closed lifecycle cleanup deferred: {}");
    }
  }
}

// A missing, unreadable or malformed list adds nothing, and a malformed row is skipped without
// losing its neighbours.
void TradeLifecycleJournal::load_deferred(const fs::path& file) {
  auto stored = try_read_json(file);
  if (!stored || !stored->is_array()) return;
  for (auto& row : *stored) {
    if (!row.is_object() || !row.contains("path") || !row["path"].is_string()) continue;
    if (!row.contains("record") || !row["record"].is_object()) continue;
    fs::path path = row["path"].get<std::string>();
    // Binding to the same folder again reads entries that may still be in memory; this keeps each
    // archive path from being queued twice.
    if (queued(path)) continue;
    queue_.push_back({path, std::move(row["record"]), file});
  }
}

bool TradeLifecycleJournal::queued(const fs::path& archive) const {
  return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedArchive& entry) { return entry.path == archive; });
}

// Archive names are a time stamp followed by the trade id, and the stamp is not known here, so
// only the end of the name is compared. A folder that cannot be listed gives false, which keeps
// the active record.
bool TradeLifecycleJournal::archived_elsewhere(const std::string& trade_id) const {
  const std::string suffix = "_" + trade_id + ".json";
  std::error_code ec;
  for (fs::directory_iterator it(archive_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) return true;
  }
  return false;
}

void TradeLifecycleJournal::remove_file(const fs::path& path, std::string_view warning) {
  std::error_code ec;
  // Removing a file that does not exist is not an error, so callers need not check for it first.
  // Other failures are logged and do not stop the caller.
  fs::remove(path, ec);
  if (ec) logger_->warn(fmt::runtime(warning), path.filename().string() + ": " + ec.message());
}

std::optional<TradeLifecycleRecord> TradeLifecycleJournal::active() const { return active_; }

// A failed write is only logged, since trading goes on. The record in memory stays complete, and
// the next change writes the whole of it again.
void TradeLifecycleJournal::save_active() {
  if (!active_) return;
  try {
    writer_(active_path_, dump_file(*active_), random_temp(active_path_));
  } catch (const std::exception& error) {
    logger_->warn("Active lifecycle persistence deferred: {}", error.what());
  }
}

void TradeLifecycleJournal::save_observations() {
  // An empty list is represented by no file at all, so bind then starts without observations.
  if (pending_observations_.empty()) {
    remove_file(observations_path_, "Lifecycle observation persistence deferred: {}");
    return;
  }
  Json rows = Json::array();
  for (const auto& row : pending_observations_) rows.push_back(row);
  try {
    fs::path temp = observations_path_;
    writer_(observations_path_, dump_file(rows), temp.replace_extension(".tmp"));
  } catch (const std::exception& error) {
    logger_->warn("Lifecycle observation persistence deferred: {}", error.what());
  }
}

// Rebuilds each given list from the queue entries that name it as their deferred_file. An entry
// must therefore be marked before this is called, and one that has left the queue disappears from
// its list. The result is false if at least one list could not be written.
bool TradeLifecycleJournal::save_deferred(const std::vector<fs::path>& files) {
  bool all_saved = true;
  for (const fs::path& file : files) {
    if (file.empty()) continue;
    Json rows = Json::array();
    for (const auto& entry : queue_) {
      if (entry.deferred_file == file) rows.push_back(Json{{"path", entry.path.string()}, {"record", entry.record}});
    }
    if (rows.empty()) {
      // A list without entries is deleted. A failed deletion is logged but does not make the
      // result false, since no waiting record depends on it.
      remove_file(file, "Deferred lifecycle archive list cleanup failed: {}");
      continue;
    }
    try {
      writer_(file, dump_file(rows), random_temp(file));
    } catch (const std::exception& error) {
      logger_->warn("Deferred lifecycle archive list not saved: {}", error.what());
      all_saved = false;
    }
  }
  return all_saved;
}

// Writes waiting archives from the oldest on. After a failure, calls without force do nothing
// until the retry time has passed, so a broken disk does not slow down each price update.
void TradeLifecycleJournal::write_queue(bool force) {
  if (queue_.empty()) return;
  if (!force && clock_.monotonic() < retry_after_) return;
  std::vector<fs::path> touched;
  while (!queue_.empty()) {
    QueuedArchive& entry = queue_.front();
    try {
      writer_(entry.path, dump_file(entry.record), random_temp(entry.path));
    } catch (const std::exception& error) {
      retry_after_ = clock_.monotonic() + std::chrono::duration_cast<Clock::SteadyTime::duration>(
                                              std::chrono::duration<double>(ARCHIVE_RETRY_SECONDS));
      logger_->warn("Closed lifecycle archive deferred; trading continues: {}", error.what());
      // The first failure ends the round. The failed entry stays at the front and the ones behind
      // it keep their order.
      break;
    }
    if (!entry.deferred_file.empty() &&
        std::find(touched.begin(), touched.end(), entry.deferred_file) == touched.end()) {
      // The list name is noted before the entry is erased, because the reference to the entry is
      // not valid afterwards.
      touched.push_back(entry.deferred_file);
    }
    queue_.erase(queue_.begin());
  }
  // The lists are shortened only after the archives are on disk. A crash in between leaves a row
  // too many, not a lost trade.
  save_deferred(touched);
}

// The caller must have checked that a record is active. Payload keys are copied after the
// defaults, so a payload with its own "timestamp" or "event_id" replaces the generated one.
void TradeLifecycleJournal::append_event(const char* list, Json payload) {
  Json row{{"event_id", random_hex32()}, {"timestamp", utc_text(now_epoch())}};
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) row[key] = json_copy(value);
  }
  Json& rows = (*active_)[list];
  if (!rows.is_array()) rows = Json::array();
  rows.push_back(std::move(row));
  // Only the newest MAX_EVENTS rows are kept; the oldest are dropped from the front.
  if (rows.size() > MAX_EVENTS) rows.erase(rows.begin(), rows.begin() + static_cast<long>(rows.size() - MAX_EVENTS));
}

TradeLifecycleRecord TradeLifecycleJournal::begin(const TradeDecision& decision) {
  // A closed trade must reach its archive before a new active file is written over the old one.
  write_queue(true);
  double now = now_epoch();
  if (active_) {
    TradeLifecycleRecord previous = std::move(*active_);
    active_.reset();
    // A record still active here was never reported closed. It is finished without confirmation,
    // which keeps its close_state as it was and bars it from learning.
    finish_record(previous, SUPERSEDED_CLOSE_REASON, {}, now, false);
    if (!archive_closed(previous, now)) {
      logger_->warn("Superseded lifecycle {} could not be archived", loose::text(member(previous, "trade_id")));
    }
  }

  const Json& ai1 = decision.ai1;
  const bool ai2_given = !decision.ai2.is_null() && !decision.ai2.is_discarded();
  // An AI2 answer that is present but empty does not supply the quality scores; they then come
  // from AI1. The ai2_direction field below still depends on whether an AI2 answer was given at
  // all.
  const Json& answer = ai2_given && loose::truthy(decision.ai2) ? decision.ai2 : ai1;
  Json quality = Json::object();
  if (answer.is_object()) {
    for (const char* key : kQualityKeys) {
      auto it = answer.find(key);
      if (it != answer.end() && !it->is_null()) quality[key] = json_copy(*it);
    }
  }
  const std::string trade_id = random_hex32();
  Json ai1_forecast = ai1.is_object() ? json_copy(member(ai1, "remaining_day_forecast")) : Json(nullptr);
  Json structure = decision.market_structure.is_null() ? Json::object() : json_copy(decision.market_structure);

  Json record = Json::object();
  record["schema_version"] = LIFECYCLE_SCHEMA_VERSION;
  record["trade_id"] = trade_id;
  record["venue"] = decision.venue;
  record["symbol"] = decision.symbol;
  record["profile"] = decision.profile;
  record["decision_time_utc"] = utc_text(now);
  record["decision_timestamp"] = now;
  record["ai1_direction"] = forecast_direction(ai1);
  record["ai1_forecast"] = ai1_forecast;
  record["ai2_direction"] = ai2_given ? forecast_direction(decision.ai2) : std::string("NOT_CALLED_SCALP");
  record["planned_order_direction"] = loose::upper(loose::trim(decision.planned_side));
  record["strategy_prototype"] = loose::text(member(answer, "strategy_prototype"));
  record["market_structure_at_decision"] = structure;
  record["decision_quality"] = quality;
  record["trigger_confirmation"] = json_copy(member(answer, "trigger_confirmation"));
  record["entry_type"] = loose::upper(loose::trim(decision.entry_type));
  record["decision_price"] = decision.decision_price;
  record["requested_entry_price"] = decision.requested_entry;
  record["initial_stop_loss"] = decision.stop_loss;
  record["initial_take_profit"] = decision.take_profit;
  // latest_successful_reference reads this field later to show the balance that belonged to a
  // profitable volume.
  record["account_balance_at_entry"] = journal_number(decision.account_balance);
  // Fields without a value yet are stored as null, so the record has the same keys from the start
  // and sample can recognise a movement that is still missing.
  for (const char* key : {"submitted_at", "filled_at", "filled_direction", "fill_price", "entry_slippage",
                          "movement_after_5m", "movement_after_15m"}) {
    record[key] = nullptr;
  }
  // The excursions start at 0 because sample only ever raises them by taking the larger value.
  record["maximum_favorable_excursion"] = 0.0;
  record["maximum_adverse_excursion"] = 0.0;
  for (const char* key : {"close_time_utc", "close_reason", "exit_price", "realized_pnl", "fees", "slippage"}) {
    record[key] = nullptr;
  }
  // The plan shares the random id generated for the trade.
  record["plan_id"] = trade_id;
  record["bridge_events"] = Json::array();
  record["ai4_actions"] = Json::array();
  record["close_state"] = "OPEN";
  for (const char* key : {"close_requested_at", "close_acknowledged_at", "close_confirmed_at", "close_failed_at",
                          "terminal_pnl"}) {
    record[key] = nullptr;
  }
  record["samples"] = Json::array();
  record["fills"] = Json::array();

  active_ = std::move(record);
  save_active();
  return *active_;
}

// Logs a request to the bridge and returns the id of its event, which the caller can hand to
// bridge_ack to link the answer. Without an active record the id is empty. A close request also
// moves close_state to "REQUESTED".
std::string TradeLifecycleJournal::bridge_request(std::string_view action, const Json& request) {
  if (!active_) return {};
  Json payload{{"stage", "request"}, {"action", action}, {"request", request.is_object() ? request : Json::object()}};
  append_event("bridge_events", std::move(payload));
  // Trimming removes rows from the front, so the last row is the one just appended.
  std::string event_id = (*active_)["bridge_events"].back()["event_id"].get<std::string>();
  if (action == "close") {
    (*active_)["close_requested_at"] = utc_text(now_epoch());
    (*active_)["close_requested_reason"] = loose::text(member(request, "reason"));
    (*active_)["close_state"] = "REQUESTED";
  }
  save_active();
  return event_id;
}

void TradeLifecycleJournal::bridge_ack(std::string_view action, const Json& ack, std::string_view request_id) {
  if (!active_) return;
  Json payload{{"stage", "ack"}, {"action", action}, {"ack", ack}};
  // The link to the request is left out when the caller has no id.
  if (!request_id.empty()) payload["request_id"] = request_id;
  append_event("bridge_events", std::move(payload));
  // A refused close is no progress towards the close: only an explicit success moves the state.
  Json success = member(ack, "success");
  if (action == "close" && success.is_boolean() && success.get<bool>()) {
    (*active_)["close_acknowledged_at"] = utc_text(now_epoch());
    (*active_)["close_state"] = "ACKNOWLEDGED";
  }
  save_active();
}

void TradeLifecycleJournal::ai4_action_observed(const Json& result) {
  if (!active_) return;
  // A result that is not an object still leaves an event, holding just its id and time.
  append_event("ai4_actions", result.is_object() ? result : Json::object());
  save_active();
}

void TradeLifecycleJournal::submitted(const Json& result) {
  if (!active_) return;
  (*active_)["submitted_at"] = utc_text(now_epoch());
  (*active_)["submission_result"] = json_copy(result);
  save_active();
}

// Sets the entry price, time and quantity and replaces those of an earlier fill. Further layers
// therefore go through add_fill, which comes here only for the first one. A given fill time of 0
// counts as not given.
void TradeLifecycleJournal::filled(std::string_view side, double fill_price, const FillDetails& details) {
  if (!active_) return;
  double time = details.filled_at && *details.filled_at != 0 ? *details.filled_at : now_epoch();
  std::string direction = loose::upper(loose::trim(side));
  Json& record = *active_;
  record["filled_at"] = utc_text(time);
  record["filled_timestamp"] = time;
  record["filled_direction"] = direction;
  record["initial_fill_price"] = fill_price;
  record["fill_price"] = fill_price;
  record["filled_quantity"] = journal_number(details.quantity);
  record["broker_position_id"] = broker_text(details.broker_id);
  double requested = loose::finite_or(member(record, "requested_entry_price"), 0.0);
  if (requested > 0) {
    double slippage = fill_price - requested;
    // The sign is turned for shorts so that a positive slippage is a cost on both sides: with 100
    // requested and 101 filled, a long has 1 and a short -1.
    record["entry_slippage"] = direction == "SHORT" ? -slippage : slippage;
  }
  if (detail::usable_price(fill_price)) {
    // sample saves the record itself, so the other branch has to save explicitly.
    sample(fill_price, time);
  } else {
    save_active();
  }
}

void TradeLifecycleJournal::add_fill(std::string_view side, double fill_price, const FillDetails& details) {
  if (!active_) return;
  if (!has_fill(*active_)) {
    filled(side, fill_price, details);
  } else {
    Json& record = *active_;
    Json quantity = journal_number(details.quantity);
    double added = quantity.is_null() ? 0.0 : quantity.get<double>();
    double held = loose::finite_or(member(record, "filled_quantity"), 0.0);
    // The average changes only when both quantities are known and positive. Otherwise the price
    // stays, and the new layer is still listed in the fills below.
    if (added > 0 && held > 0) {
      double price = loose::finite_or(member(record, "fill_price"), fill_price);
      // The entry price becomes the average weighted by quantity: 2 held at 100 plus 1 at 103
      // gives 303 / 3 = 101.
      record["fill_price"] = (price * held + fill_price * added) / (held + added);
      record["filled_quantity"] = held + added;
      // Samples and excursions were measured against the old average price, so they start again
      // from the new one.
      record["samples"] = Json::array();
      record["maximum_favorable_excursion"] = 0.0;
      record["maximum_adverse_excursion"] = 0.0;
      double at = details.filled_at && *details.filled_at != 0 ? *details.filled_at : now_epoch();
      record["last_scale_in_at"] = utc_text(at);
    }
  }
  double at = details.filled_at && *details.filled_at != 0 ? *details.filled_at : now_epoch();
  // A layer index that is a boolean or not readable as an integer is stored as null.
  auto layer = loose::integer(details.layer_index, false);
  Json row{{"filled_at", utc_text(at)},
           {"side", loose::upper(loose::trim(side))},
           {"fill_price", fill_price},
           {"quantity", journal_number(details.quantity)},
           {"broker_id", broker_text(details.broker_id)},
           {"layer_index", layer && !details.layer_index.is_boolean() ? Json(*layer) : Json(nullptr)}};
  Json& fills = (*active_)["fills"];
  if (!fills.is_array()) fills = Json::array();
  fills.push_back(std::move(row));
  // Old rows are dropped from the list only; the averaged price and the total quantity still
  // include them.
  if (fills.size() > MAX_FILLS) fills.erase(fills.begin(), fills.begin() + static_cast<long>(fills.size() - MAX_FILLS));
  save_active();
}

void TradeLifecycleJournal::sample(double price, std::optional<double> timestamp) {
  // A missing quote would enter the excursions as a move of the whole price.
  if (!active_ || !has_fill(*active_) || !detail::usable_price(price)) return;
  Json& record = *active_;
  double time = timestamp ? *timestamp : now_epoch();
  double entry = loose::finite_or(member(record, "fill_price"), price);
  std::string side = loose::text(member(record, "filled_direction"));
  // The planned direction stands in when the fill reported no side.
  if (side.empty()) side = loose::text(member(record, "planned_order_direction"));
  double favorable = side == "LONG" ? price - entry : entry - price;
  // Both extremes only grow. A long entered at 100 with the price at 97 has a favourable move of
  // -3, which leaves that maximum alone, and an adverse move of 3.
  record["maximum_favorable_excursion"] =
      std::max(loose::finite_or(member(record, "maximum_favorable_excursion"), 0.0), favorable);
  record["maximum_adverse_excursion"] =
      std::max(loose::finite_or(member(record, "maximum_adverse_excursion"), 0.0), -favorable);

  Json& samples = record["samples"];
  if (!samples.is_array()) samples = Json::array();
  samples.push_back(Json{{"timestamp", time}, {"price", price}});
  // Age is measured from the time of this sample, not from the clock. The loop after it stops at
  // the first sample young enough, so it relies on samples arriving in time order.
  const double oldest = time - SAMPLE_RETENTION_SECONDS;
  std::size_t drop = 0;
  while (drop < samples.size() && loose::finite_or(member(samples[drop], "timestamp"), 0.0) < oldest) ++drop;
  // The count limit comes on top of the age limit and again drops the oldest.
  if (samples.size() - drop > MAX_SAMPLES) drop = samples.size() - MAX_SAMPLES;
  if (drop > 0) samples.erase(samples.begin(), samples.begin() + static_cast<long>(drop));

  double age = time - loose::finite_or(member(record, "filled_timestamp"), time);
  // The first sample at or after 5 minutes fills this field, and later ones leave it alone. The
  // exact age is stored with it, since the sample may come at 320 s instead of 300 s.
  if (age >= 300.0 && member(record, "movement_after_5m").is_null()) {
    record["movement_after_5m"] = movement(price, entry, side, age);
  }
  if (age >= 900.0 && member(record, "movement_after_15m").is_null()) {
    record["movement_after_15m"] = movement(price, entry, side, age);
  }
  save_active();
}

void TradeLifecycleJournal::profit_lock_applied(double stop_price, double progress_pct) {
  if (!active_) return;
  (*active_)["profit_lock_stop"] = stop_price;
  (*active_)["profit_lock_progress_pct"] = progress_pct;
  (*active_)["profit_lock_applied_at"] = utc_text(now_epoch());
  save_active();
}

// Replaces the stored fill time with a better one from the caller and tells whether it did.
// Differences below a minute, and times that are not positive or lie more than a minute ahead,
// change nothing.
bool TradeLifecycleJournal::reconcile_fill_timestamp(double timestamp) {
  if (!active_ || !has_fill(*active_)) return false;
  auto stored = loose::number(member(*active_, "filled_timestamp"));
  if (!stored || !std::isfinite(*stored)) return false;
  double now = now_epoch();
  if (!std::isfinite(timestamp) || timestamp <= 0 || timestamp > now + 60.0 ||
      std::fabs(*stored - timestamp) < 60.0) {
    return false;
  }
  // A stored time that is not in the future is plausible and is corrected only for a shift of
  // about whole hours: 10800 s is accepted, 1800 s is refused. A stored time more than a minute
  // ahead is wrong in any case and needs no such pattern.
  if (*stored <= now + 60.0 && !is_hour_like(std::fabs(*stored - timestamp))) return false;
  Json& record = *active_;
  // The replaced value is kept next to the new one, so the correction can be traced.
  record["filled_timestamp_original"] = *stored;
  record["filled_timestamp"] = timestamp;
  record["filled_at"] = utc_text(timestamp);
  record["filled_time_reconciled"] = true;
  save_active();
  return true;
}

void TradeLifecycleJournal::exit_signal_observed(const Json& signal) {
  if (!active_) return;
  (*active_)["rule_exit_signal"] = json_copy(signal);
  (*active_)["rule_exit_signal_at"] = utc_text(now_epoch());
  save_active();
}

// Does the periodic work: retries the archive queue, samples the open trade if asked, and
// completes the movements of trades that closed before their 5 or 15 minutes were over.
void TradeLifecycleJournal::observe_price(double price, std::optional<double> timestamp, bool sample_active) {
  write_queue();
  // Without a quote the pending movements wait for the next call that has one.
  if (!detail::usable_price(price)) return;
  double time = timestamp ? *timestamp : now_epoch();
  if (sample_active && active_ && has_fill(*active_)) sample(price, time);

  std::vector<Json> kept;
  for (const Json& observation : pending_observations_) {
    fs::path path = loose::text(member(observation, "path"));
    // While the archive is still in the queue there is no file to update at its path, so the
    // observation waits.
    if (queued(path)) {
      kept.push_back(observation);
      continue;
    }
    auto archive = try_read_json(path);
    if (!archive || !archive->is_object()) continue;
    auto filled_time = loose::number(member(*archive, "filled_timestamp"));
    auto fill_price = loose::number(member(*archive, "fill_price"));
    if (!filled_time || !fill_price) continue;
    std::string side = loose::text(member(*archive, "filled_direction"));
    double age = time - *filled_time;
    bool changed = false;
    // The two thresholds are tested separately. If the first price comes 20 minutes after the
    // fill, both movements are filled from it, with the same elapsed time.
    for (auto [threshold, key] : {std::pair{300.0, "movement_after_5m"}, std::pair{900.0, "movement_after_15m"}}) {
      if (age >= threshold && member(*archive, key).is_null()) {
        (*archive)[key] = movement(price, *fill_price, side, age);
        changed = true;
      }
    }
    if (changed) {
      try {
        fs::path temp = path;
        writer_(path, dump_file(*archive), temp.replace_extension(".tmp"));
      } catch (const std::exception& error) {
        logger_->warn("Lifecycle observation persistence deferred: {}", error.what());
        continue;
      }
    }
    // An observation ends once 15 minutes have passed and the later movement is there; until then
    // it stays for the next price.
    if (age < 900.0 || member(*archive, "movement_after_15m").is_null()) kept.push_back(observation);
  }
  // The list is written only when it differs, so a price update without progress costs no write.
  if (kept != pending_observations_) {
    pending_observations_ = std::move(kept);
    save_observations();
  }
}

std::optional<AdaptiveExitSignal> TradeLifecycleJournal::adaptive_exit_signal(const AdaptiveExitInputs& inputs) {
  if (!active_ || !has_fill(*active_) || !detail::usable_price(inputs.current_price)) return std::nullopt;
  double now = inputs.now ? *inputs.now : now_epoch();
  // The price is sampled first so that the evaluation sees excursions and samples that include it.
  // Calling this therefore changes and saves the record.
  sample(inputs.current_price, now);
  return evaluate_adaptive_exit(*active_, inputs, now);
}

// Fills in the outcome of a record that has already been taken out of active_. Nothing is written
// to disk here; archive_closed does that.
void TradeLifecycleJournal::finish_record(TradeLifecycleRecord& record, std::string_view reason,
                                          const CloseDetails& details, double now, bool confirmed) {
  record["close_time_utc"] = utc_text(now);
  record["close_reason"] = reason.empty() ? std::string("unknown") : std::string(reason);
  record["exit_price"] = journal_number(details.exit_price);
  record["realized_pnl"] = journal_number(details.realized_pnl);
  record["terminal_pnl"] = record["realized_pnl"];
  if (confirmed) {
    record["close_state"] = "CONFIRMED";
    record["close_confirmed_at"] = utc_text(now);
  }
  record["fees"] = journal_number(details.fees);
  Json slippage = journal_number(details.slippage);
  Json entry_slippage = journal_number(member(record, "entry_slippage"));
  // Without a total slippage the entry slippage takes its place, and slippage_scope tells the
  // reader which of the two the number is.
  record["slippage"] = slippage.is_null() ? entry_slippage : slippage;
  record["slippage_scope"] = !slippage.is_null() ? "total" : !entry_slippage.is_null() ? "entry_only" : "unavailable";
  if (loose::truthy(details.broker)) record["broker_close_details"] = json_copy(details.broker);
  // The check needs the close time and the final prices, so it must follow the assignments above.
  std::vector<std::string> reasons = detail::_learning_invalid_reasons(record);
  // A trade replaced before its close was confirmed has no outcome anyone may learn from.
  if (!confirmed) reasons.emplace_back(SUPERSEDED_EXCLUSION);
  record["learning_eligible"] = reasons.empty();
  if (!reasons.empty()) record["learning_exclusion_reasons"] = reasons;
  // The samples serve the open trade only, and dropping them keeps the archive small.
  record.erase("samples");
}

// Queues the closed record and tries to write it at once. True means that a copy is on disk,
// either as the archive or in the deferred list, so the caller may delete the active file.
bool TradeLifecycleJournal::archive_closed(TradeLifecycleRecord& record, double now) {
  const std::string trade_id = loose::text(member(record, "trade_id"));
  fs::path path = archive_folder() / (detail::utc_stamp(now) + "_" + trade_id + ".json");
  queue_.push_back({path, record, {}});
  // Without force a running retry pause is respected, and older entries go first. The new record
  // may therefore stay in the queue even though nothing is wrong with its own path.
  write_queue();
  bool on_disk = true;
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedArchive& entry) { return entry.path == path; });
  if (it != queue_.end()) {
    // The entry has to carry the list's name before the save, because save_deferred picks its rows
    // by that name.
    it->deferred_file = deferred_path_;
    if (!save_deferred({deferred_path_})) {
      it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedArchive& entry) { return entry.path == path; });
      // The mark is taken back when the list could not be written, so the entry does not claim a
      // copy that is not there.
      it->deferred_file.clear();
      on_disk = false;
    }
  }
  // A trade closed before its 5 or 15 minutes were over still lacks a movement, so observe_price
  // is asked to follow it. A trade that was never filled has no entry price to measure from.
  if (has_fill(record) &&
      (member(record, "movement_after_5m").is_null() || member(record, "movement_after_15m").is_null())) {
    pending_observations_.push_back(Json{{"trade_id", trade_id}, {"path", path.string()}});
    save_observations();
  }
  return on_disk;
}

std::optional<TradeLifecycleRecord> TradeLifecycleJournal::close(std::string_view reason, const CloseDetails& details) {
  if (!active_) return std::nullopt;
  double now = now_epoch();
  TradeLifecycleRecord record = std::move(*active_);
  active_.reset();
  finish_record(record, reason, details, now, true);
  if (archive_closed(record, now)) {
    // The active file goes only after another copy is on disk. If the program stops in between,
    // bind finds the same trade id in both places and drops the active one.
    remove_file(active_path_, "Closed lifecycle cleanup deferred: {}");
  } else {
    // Neither the archive nor the deferred list could be written: the active file is the only
    // copy on disk, and the next begin after a restart archives it.
    logger_->warn("Closed lifecycle {} kept in its active file until an archive write succeeds", 
                  loose::text(member(record, "trade_id")));
  }
  return record;
}

// Newest means last written, not last closed: observe_price rewrites an archive when it adds a
// movement, and that moves the file forward.
std::vector<fs::path> TradeLifecycleJournal::archive_files_newest_first() const {
  struct Entry {
    fs::file_time_type time;
    fs::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(archive_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".json") continue;
    // The time is read once for each file, so the sort compares fixed values even if a file
    // changes meanwhile. A file whose time cannot be read is left out.
    auto time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back({time, it->path()});
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    // Equal times are settled by file name, which begins with the close stamp, so the order does
    // not depend on the folder listing.
    return a.time != b.time ? a.time > b.time : a.path.filename() > b.path.filename();
  });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (Entry& file : files) out.push_back(std::move(file.path));
  return out;
}

// Archives that still wait for a movement are added even if they are older than the newest ones
// asked for. A path can appear twice when it belongs to both groups.
std::vector<fs::path> TradeLifecycleJournal::retained_archives(std::size_t newest) const {
  std::vector<fs::path> out = archive_files_newest_first();
  if (out.size() > newest) out.resize(newest);
  for (const Json& observation : pending_observations_) {
    const std::string path = loose::text(member(observation, "path"));
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

std::vector<TradeLifecycleRecord> TradeLifecycleJournal::recent(std::size_t limit) const {
  std::vector<TradeLifecycleRecord> out;
  for (const fs::path& file : archive_files_newest_first()) {
    // The limit counts records that passed the checks, so excluded or unreadable files do not use
    // up places.
    if (out.size() >= limit) break;
    auto record = try_read_json(file);
    if (!record || !record->is_object()) continue;
    Json eligible = member(*record, "learning_eligible");
    // Only an explicit false excludes a record here. One without the flag is still examined by the
    // next check, which is run again for the others too.
    if (eligible.is_boolean() && !eligible.get<bool>()) continue;
    if (!detail::_learning_invalid_reasons(*record).empty()) continue;
    out.push_back(std::move(*record));
  }
  // Files were visited newest first, and the result is turned round so that the newest record
  // comes last.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<TradeLifecycleRecord> TradeLifecycleJournal::for_trading_day(std::string_view day,
                                                                         std::size_t limit) const {
  std::vector<TradeLifecycleRecord> out;
  // The limit applies before the day is compared, so the result can hold fewer records of that day
  // than exist when the limit is small.
  for (auto& record : recent(limit)) {
    Json stamp = member(record, "close_time_utc");
    // A record without a close time is assigned to the day of its decision.
    if (loose::text(stamp).empty()) stamp = member(record, "decision_time_utc");
    auto time = detail::parse_utc_text(stamp);
    if (!time) continue;
    if (trading_day_key(from_epoch_seconds(*time)) == day) out.push_back(std::move(record));
  }
  return out;
}

}  // namespace brightloom
