// The exchange trader's record files, its runtime.json and the clock questions of the loop.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/direction_context.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_internal.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace fs = std::filesystem;

using exchange_engine_detail::files_with_extension;

namespace {

// Fixed widths with leading zeros make names sort by time: hour 9 becomes "09" and microsecond 123
// becomes "000123". The underscore after the day is part of what _day_records matches, so the two
// must change together.
std::string stamp_name(const BeijingTime& t) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u_%02d%02d%02d_%06d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.microsecond);
  return buffer;
}

// The offset is fixed text, so the argument must already be Beijing time; nothing is converted
// here.
std::string beijing_micro_iso(const BeijingTime& t) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06d+08:00", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.microsecond);
  return buffer;
}

// Writes `bytes` under `folder`/`stem`.txt through a temporary file; a name already taken gets
// "_1", "_2", ... so two records of one microsecond are both kept.
void write_record(const fs::path& folder, const std::string& stem, const std::string& bytes) {
  fs::create_directories(folder);
  const fs::path first = folder / (stem + ".txt");
  // The bytes are written in full to a staging file first, so a record appears under its final
  // name only when it is complete.
  const fs::path temp = unique_temp_sibling(first);
  AtomicWriteOptions options;
  options.temp_path = unique_temp_sibling(temp);
  options.tidy_siblings = false;  // the staging name is new each time
  write_file_atomic(temp, bytes, options);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const fs::path target = attempt == 0 ? first : folder / (stem + "_" + std::to_string(attempt) + ".txt");
    // A hard link fails with EEXIST when the name is taken, whereas a rename would replace the
    // older record. Checking and claiming are thus one step, even with several writers. A second
    // record with the same stem becomes stem_1.txt.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return;
    }
    // Only a taken name is worth another attempt; any other error would come back under the next
    // name too.
    if (errno != EEXIST) break;
  }
  // errno is copied before the cleanup, which may overwrite it.
  const int err = errno;
  std::error_code ignored;
  fs::remove(temp, ignored);
  throw_os_error(err, "无法写入交易所记录：" + first.string());
}

// Keys the source lacks are left out and not set to null, which keeps compact records short.
Json copy_if_present(const Json& source, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) {
    if (source.contains(key)) out[key] = source[key];
  }
  return out;
}

// An instrument that cannot be classified is treated as one with a weekend break, so a failed
// lookup leads to less trading and not more.
bool weekend_filter_applies(const Config& config, const std::string& symbol) {
  if (!config.get(keys::weekend_filter_enabled)) return false;
  try {
    return !loose::truthy(instrument_context(symbol)["is_24x7_candidate"]);
  } catch (const std::exception&) {
    return true;
  }
}

// An ISO time without a zone read as UTC.
std::optional<Moment> parse_utc_default(const std::string& text) {
  // The search for a sign starts at index 10, behind the date, whose own hyphens stand at indexes
  // 4 and 7. Without that offset each plain ISO time would look as if it had a zone.
  const bool zoned = text.size() > 10 && (text.back() == 'Z' || text.back() == 'z' ||
                                          text.find('+', 10) != std::string::npos ||
                                          text.find('-', 10) != std::string::npos);
  return parse_iso_moment(zoned ? text : text + "+00:00");
}

}  // namespace

// ---- Record files --------------------------------------------------------------------------------------

void ExchangeEngine::_record_ai(const std::string& role, const Json& output, const Json& input) {
  // The state keeps only the latest answer of each role, while the log file keeps the history with
  // its input. runtime.json is not written here; that is left to the caller.
  const std::string at = beijing_iso_text(clock_.now());
  set_state([&](ExchangeState& s) {
    s.last_ai[role] = output;
    s.last_ai_times[role] = at;
  });
  _log(role, Json{{"input", input}, {"output", output}});
}

// Without an account folder the record is dropped silently. Payload keys are copied last and
// replace time, account_id or symbol if they carry the same name.
void ExchangeEngine::_log(const std::string& role, const Json& payload) {
  const auto folder = account_log();
  if (!folder) return;
  // One clock reading serves both the time field and the file name, so the two agree to the
  // microsecond.
  const BeijingTime at = to_beijing(clock_.now());
  const auto bound = binding();
  Json record = Json::object();
  record["time"] = beijing_micro_iso(at);
  record["account_id"] = bound ? bound->account_id : std::string();
  record["symbol"] = bound ? bound->symbol : std::string();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) record[key] = value;
  }
  write_record(*folder / role, stamp_name(at), loose::dump_indented(record));
}

// Picks the newest files by modification time but returns them oldest first. An unreadable file
// still uses up a place: with a limit of 20 and one bad file, 19 records come back.
std::vector<Json> ExchangeEngine::_recent(const std::string& role, std::size_t limit, bool compact) const {
  const auto folder = account_log();
  if (!folder) return {};
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const fs::path& file : files_with_extension(*folder / role, ".txt")) {
    std::error_code error;
    // If the time cannot be read, the call yields the earliest possible value, so the file sorts
    // as the oldest and does not stop the listing.
    files.emplace_back(fs::last_write_time(file, error), file);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<Json> out;
  for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
    if (auto record = try_read_json(files[i].second)) out.push_back(compact ? _compact_log(*record) : *record);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The four head fields are always present, null when the record lacks them. The output, by
// contrast, holds only the listed keys that exist, and an output that is no object is passed on
// whole.
Json ExchangeEngine::_compact_log(const Json& record) {
  if (!record.is_object()) return Json::object();
  Json out = Json::object();
  for (const char* key : {"time", "account_id", "symbol", "event"}) out[key] = loose::member(record, key);
  const Json& output = loose::member(record, "output");
  if (output.is_object()) {
    out["output"] = copy_if_present(
        output, {"action", "side", "confidence", "reason", "summary", "thesis", "entry_type", "wait_minutes",
                 "expires_minutes", "entry_price", "trigger_price", "stop_price", "take_profit_price",
                 "estimated_fill_probability", "pending_expected_path", "pending_invalidation",
                 "expected_path_alignment", "path_divergence_signals"});
  } else {
    out["output"] = output;
  }
  // Trigger and review come from the orders records that the pending-order cancels write; they are
  // added only when they are objects.
  if (const Json& trigger = loose::member(record, "trigger"); trigger.is_object()) {
    Json row = Json::object();
    for (const char* key : {"boundary", "threshold", "current_price", "reason"}) row[key] = loose::member(trigger, key);
    out["trigger"] = row;
  }
  if (const Json& review = loose::member(record, "review"); review.is_object()) {
    Json row = Json::object();
    for (const char* key : {"action", "confidence", "expected_path_alignment", "path_divergence_signals", "reason"}) {
      row[key] = loose::member(review, key);
    }
    out["review"] = row;
  }
  return out;
}

std::vector<Json> ExchangeEngine::_day_records(const std::string& role, const std::string& day) const {
  const auto folder = account_log();
  if (!folder) return {};
  // A trading day can touch two calendar dates, so files are first narrowed by both name prefixes
  // and the record itself then decides. This avoids parsing the whole folder.
  const TradingDayPrefixes prefixes = trading_day_filename_prefixes(day);
  // The set orders the paths by name, which is by time, and holds a file once even if both
  // prefixes match it.
  std::set<fs::path> names;
  for (const fs::path& file : files_with_extension(*folder / role, ".txt")) {
    const std::string name = file.filename().string();
    if (name.starts_with(prefixes.start + "_") || name.starts_with(prefixes.end + "_")) names.insert(file);
  }
  std::vector<Json> out;
  for (const fs::path& file : names) {
    if (auto record = try_read_json(file); record && record_belongs_to_trading_day(*record, day)) out.push_back(*record);
  }
  // Names ascend in time, so erasing from the front keeps the newest: of 130 records the first 30
  // go.
  if (out.size() > 100) out.erase(out.begin(), out.end() - 100);
  return out;
}

// Hands out each review once and only while it is between 0 and 180 minutes old, both ends
// included. A missing, unreadable, undated or future review gives null, as does one already used.
Json ExchangeEngine::_feedback() {
  const fs::path path = feedback_path();
  if (path.empty()) return nullptr;
  const auto review = try_read_json(path);
  if (!review || !review->is_object()) return nullptr;
  const Json& stamp = loose::member(*review, "review_time_utc");
  if (!stamp.is_string()) return nullptr;
  const std::string time = loose::trim(stamp.get<std::string>());
  const auto moment = time.empty() ? std::nullopt : parse_utc_default(time);
  if (!moment) return nullptr;
  const double age_minutes = (now() - epoch_seconds(*moment)) / 60.0;
  if (age_minutes < 0 || age_minutes > 180) return nullptr;
  {
    // The comparison and the mark share one lock, so two threads cannot both receive the same
    // review. From here on it counts as used, whatever the caller does with it.
    std::lock_guard guard(state_mutex_);
    if (time == last_feedback_used_) return nullptr;
    last_feedback_used_ = time;
  }
  Json out = Json::object();
  for (const char* key :
       {"review_time_utc", "feedback_scope", "latest_review", "aggregate", "repeated_loss_pattern", "direction_audit",
        "ai1_score", "ai2_score", "execution_score", "outcome_score", "calibration_direction", "calibration_confidence",
        "suggestions", "attribution_limits", "frequency_review", "next_cycle_frequency_adjustment",
        "execution_failure_feedback", "temporary_constraint"}) {
    if (!review->contains(key)) continue;
    Json value = (*review)[key];
    const std::string_view name = key;
    if ((name == "latest_review" || name == "aggregate" || name == "repeated_loss_pattern" ||
         name == "direction_audit") &&
        value.is_object()) {
      Json kept = Json::object();
      for (const auto& [k, v] : value.items()) {
        // At most twelve entries of such a block are kept, in the object's own order, and only
        // strings directly inside it are shortened.
        if (kept.size() >= 12) break;
        kept[k] = v.is_string() ? Json(cut_characters(v.get<std::string>(), 900)) : v;
      }
      value = kept;
    } else if ((name == "suggestions" || name == "attribution_limits") && value.is_string()) {
      value = cut_characters(value.get<std::string>(), 1200);
    }
    out[key] = value;
  }
  out["feedback_age_minutes"] = loose::round_half_even(age_minutes, 1);
  out["usage_rule"] = "Advisory only, current same-exchange market evidence dominates; do not compound feedback.";
  return out;
}

Json ExchangeEngine::_recent_direction_context() const {
  return build_direction_context(_recent("ai2", 20, true), _recent("orders", 40)).to_json();
}

std::vector<Json> ExchangeEngine::_preferences() const {
  std::vector<Json> all;
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
    try {
      // A role whose preferences cannot be read is skipped, and the others still count.
      for (const auto& preference : knowledge_->active_scoped_preferences(role, "pure_ai")) all.push_back(preference);
    } catch (const std::exception&) {
      continue;
    }
  }
  // The last eight remain, so the earlier roles lose first: with three preferences for each of the
  // four roles, all three of ai1 and the first of ai2 are dropped.
  if (all.size() > 8) all.erase(all.begin(), all.end() - 8);
  return all;
}

std::vector<Json> ExchangeEngine::_daily_history(std::size_t limit) const {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  const auto folder = account_log();
  if (!folder) return {};
  std::vector<fs::path> files = files_with_extension(*folder / "ai3" / "daily", ".json");
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  std::vector<Json> out;
  // A limit of 0 still looks at one file, and the loop stops at five, the number of weights.
  const std::size_t take = std::max<std::size_t>(1, limit);
  for (std::size_t i = 0; i < files.size() && i < take && i < 5; ++i) {
    const auto review = try_read_json(files[i]);
    if (!review || !review->is_object()) continue;  // keeps its place in the weights
    Json row = Json::object();
    row["trading_day"] = review->contains("trading_day") ? (*review)["trading_day"] : Json(files[i].stem().string());
    for (const char* key : {"grade", "serious_problems", "next_day_reference", "next_day_frequency_reference"}) {
      row[key] = loose::member(*review, key);
    }
    // The weight follows the file's place and not the count of rows: if the second newest file is
    // unreadable, the rows carry 1.0, 0.35 and so on.
    row["recency_weight"] = kWeights[i];
    out.push_back(row);
  }
  return out;
}

// ---- runtime.json --------------------------------------------------------------------------------------

void ExchangeEngine::_save() {
  // Held from the snapshot to the end of the write, so an older snapshot cannot overwrite a newer
  // one and two saves never share runtime.tmp. The state lock is released before the main write,
  // so readers of the state do not wait for the disk.
  std::lock_guard write(save_mutex_);
  fs::path folder;
  Json record;
  bool damaged = false;
  {
    std::lock_guard guard(state_mutex_);
    if (account_data_.empty()) return;
    folder = account_data_;
    record = exchange_runtime_record(state_, extras_);
    damaged = runtime_damaged_;
  }
  const fs::path path = folder / "runtime.json";
  if (damaged) {
    // The unreadable file may still hold a pending entry; it is kept beside the new one.
    std::error_code error;
    if (fs::exists(path, error)) set_aside_damaged_file(path, clock_);
    std::lock_guard guard(state_mutex_);
    // The flag is cleared only after the old file was set aside; if that throws, the next save
    // tries again before it replaces the file.
    runtime_damaged_ = false;
  }
  AtomicWriteOptions options;
  options.temp_path = folder / "runtime.tmp";
  write_file_atomic_if_changed(path, loose::dump_indented(record), options);
}

void ExchangeEngine::_load() {
  const fs::path path = runtime_path();
  if (path.empty()) return;
  std::error_code error;
  bool trade_open = false;
  {
    // The journal is asked first and its lock released before the state lock is taken, in the same
    // order as in close_unfilled.
    std::lock_guard journal(journal_mutex_);
    trade_open = lifecycle_ && lifecycle_->active().has_value();
  }
  if (!fs::exists(path, error)) {
    // A trade whose records are lost: nothing of it is the program's until the venue proves it.
    if (trade_open) {
      std::lock_guard guard(state_mutex_);
      extras_.ledger.set_trusted(false);
    }
    return;
  }
  const auto record = try_read_json(path);
  {
    std::lock_guard guard(state_mutex_);
    if (!record || !restore_exchange_runtime(*record, state_, extras_)) {
      logger_->warn("Exchange runtime file unreadable, kept aside before the next save: {}", path.string());
      // Nothing is moved while loading; the flag makes the next _save keep the unreadable file
      // before writing a new one.
      runtime_damaged_ = true;
      if (trade_open) extras_.ledger.set_trusted(false);
    }
  }
  start_untrusted_ledger();
}

// ---- Clock questions ----------------------------------------------------------------------------------------

bool ExchangeEngine::_active() const {
  // Reads the stored mode on each call. A mode that cannot be read counts as inactive.
  const auto mode = read_active_mode(root_);
  return mode && *mode == MODE_PURE_AI && config_.get(keys::pure_ai_venue) == VENUE_EXCHANGE;
}

// With time constraints off the session is always open and the weekend filter has no effect
// either. Otherwise the weekend lock is tested before the daily hours. Until a symbol is bound,
// the configured one is used.
bool ExchangeEngine::_in_trading_session() const {
  if (!config_.get(keys::time_constraints_enabled)) return true;
  const Moment at = clock_.now();
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);
  if (weekend_filter_applies(config_, symbol) && traditional_weekend_locked(at)) return false;
  return hour_window_open(at, config_.get(keys::trading_start_hour_beijing), config_.get(keys::trading_end_hour_beijing));
}

// With time constraints off the answer is the current time, which matches _in_trading_session
// reporting an open session.
Moment ExchangeEngine::_next_session_start() const {
  std::string symbol = this->symbol();
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);
  const bool weekend = config_.get(keys::time_constraints_enabled) && weekend_filter_applies(config_, symbol);
  if (!config_.get(keys::time_constraints_enabled)) return clock_.now();
  return next_allowed_session_time(clock_.now(), config_.get(keys::trading_start_hour_beijing),
                                   config_.get(keys::trading_end_hour_beijing), weekend);
}

bool ExchangeEngine::_claim_filter_ai3_review() {
  // Inside the session each call is allowed and nothing is claimed; the claim below matters only
  // while the time filter holds.
  if (std::as_const(*this)._in_trading_session()) return true;
  std::string next = "unknown";
  try {
    next = beijing_iso_text(_next_session_start());
  } catch (const std::exception&) {
    next = "unknown";
  }
  std::lock_guard control(lock_);
  // The key allows one review per account, symbol and closed period: a second call before the same
  // session start gets false. If the start cannot be worked out, "unknown" takes its place and
  // further failures share that one claim.
  const std::string key = account_id() + "|" + symbol() + "|" + next;
  {
    std::lock_guard guard(state_mutex_);
    if (key == extras_.last_filter_ai3_key) return false;
    extras_.last_filter_ai3_key = key;
  }
  save_logged();
  return true;
}

}  // namespace brightloom
