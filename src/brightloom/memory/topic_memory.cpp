/*
 * Keeps a JSON object of recurring topics keyed by a normalised name, and ranks them by a weight
 * that grows with days and evidence and shrinks with contradictions. An update reads the stored
 * object, folds in one trading day's topics, writes the whole object back and returns the ranked
 * rows. A snapshot reads the same file and ranks it the same way without changing it. The weight
 * is derived on each ranking and is not written back, so the file holds the counters and the
 * latest details.
 */
#include "brightloom/memory/topic_memory.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <utf8.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/memory/topic_memory_internal.h"

namespace brightloom {
namespace fs = std::filesystem;

// ---- Topic memory ----------------------------------------------------------------------------

namespace {

// Updates are read-modify-write; instances on the same file (the martingale controller and its
// reviewer) must not interleave.
std::mutex& update_mutex() {
  // One mutex serves the whole process, whatever path an instance has, so updates of different
  // files also wait for each other. It does not cover a second process writing the same file.
  static std::mutex mutex;
  return mutex;
}

Json load_memory(const fs::path& path) {
  std::optional<Json> value = try_read_json(path);
  if (!value || !value->is_object()) return Json::object();
  return *std::move(value);
}

// A value that is not a JSON number, such as the text "5", yields the fallback.
std::int64_t counter(const Json& record, const char* key, std::int64_t fallback) {
  auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return fallback;
  return loose::integer_or(*found, fallback);
}

using loose::member;

// "resolved" counts against a topic just as "invalid" does; a status not listed here, including an
// unknown one, counts as support.
bool contradicting(std::string_view status) {
  return status == "invalid" || status == "resolved" || status == "contradicted";
}

std::vector<TopicMemoryItem> snapshot_of(const Json& memory, std::size_t limit) {
  std::vector<TopicMemoryItem> rows;
  for (const auto& [key, record] : memory.items()) {
    if (!record.is_object()) continue;
    // The floors apply to the weight's inputs, not to the stored counters: a topic first reported
    // as contradicted has 0 days and 0 evidence on file but is weighted as 1 and 1.
    const std::int64_t days = std::max<std::int64_t>(1, counter(record, "days_mentioned", 1));
    const std::int64_t evidence = std::max<std::int64_t>(1, counter(record, "cumulative_evidence_count", 1));
    const std::int64_t contradictions = std::max<std::int64_t>(0, counter(record, "contradiction_count", 0));
    TopicMemoryItem row = record;
    row["base_weight"] = TopicMemory::BASE_WEIGHT;
    row["independent_occurrence_count"] = evidence;
    row["influence_weight"] =
        loose::round_half_even(TopicMemory::influence_weight(days, evidence, contradictions), 3);
    row["usage_rule"] = TOPIC_MEMORY_USAGE_RULE;
    rows.push_back(std::move(row));
  }
  auto last_day = [](const Json& row) {
    auto found = row.find("last_seen_day");
    return found == row.end() ? std::string() : loose::text(*found);
  };
  // Weights are compared after rounding to three decimals, so closer ones tie and the later day
  // goes first. Days are compared as text, which is chronological only for formats such as
  // year-month-day.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    const double wa = a["influence_weight"].get<double>();
    const double wb = b["influence_weight"].get<double>();
    if (wa != wb) return wa > wb;
    return last_day(a) > last_day(b);
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace

// A null clock selects the system clock. The pointer is kept, not owned, so a passed clock must
// outlive this object.
TopicMemory::TopicMemory(fs::path path, const Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &system_clock()) {
  if (!path_.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) throw_os_error(ec.value(), "cannot create the folder of " + path_.string());
  }
}

std::string detail::_key(const Json& value) {
  // Case and hyphens do not distinguish topics: "Break-Out" and "break out" both become
  // "break_out". Names that differ only beyond the length limit share one record.
  std::string text = loose::lower(loose::text(value));
  std::replace(text.begin(), text.end(), '-', ' ');
  return cut_characters(join_text_words(text, "_"), TOPIC_KEY_CHARS);
}

double TopicMemory::influence_weight(std::int64_t days, std::int64_t evidence, std::int64_t contradictions) {
  const double d = static_cast<double>(std::max<std::int64_t>(1, days));
  const double e = static_cast<double>(std::max<std::int64_t>(1, evidence));
  const double c = static_cast<double>(std::max<std::int64_t>(0, contradictions));
  // The logarithms make each doubling add a fixed step. With 4 days, 8 evidence and 3
  // contradictions the base gains 0.24 + 0.24 - 0.12 = 0.36 before clamping; the 1.0 added to c
  // makes zero contradictions cost nothing.
  const double weight = BASE_WEIGHT + 0.12 * std::log2(d) + 0.08 * std::log2(e) - 0.06 * std::log2(c + 1.0);
  return std::clamp(weight, MIN_WEIGHT, MAX_WEIGHT);
}

std::vector<TopicMemoryItem> TopicMemory::update(std::string_view trading_day, const Json& topics) {
  // Held from the read to the write; otherwise two updates could start from the same content and
  // the later write would drop the earlier one's topics.
  std::lock_guard lock(update_mutex());
  std::optional<Json> stored = read_json_for_rewrite(
      path_, [](const Json& value) { return value.is_object(); }, *clock_, damaged_file_warning());
  Json memory = stored ? *std::move(stored) : Json::object();
  const std::string day(trading_day);

  std::set<std::string> handled;
  if (topics.is_array()) {
    for (const Json& topic : topics) {
      if (!topic.is_object()) continue;
      const std::string key = detail::_key(member(topic, "topic_key"));
      // The first topic with a given key wins within one call; later duplicates are ignored, even
      // if their status differs.
      if (key.empty() || !handled.insert(key).second) continue;

      const std::int64_t evidence =
          std::clamp<std::int64_t>(loose::integer_or(member(topic, "daily_evidence_count"), 1), 1,
                                   MAX_DAILY_TOPIC_EVIDENCE);
      const std::string status = loose::lower(loose::text_or(member(topic, "status"), "candidate"));
      const std::string label = loose::trim(loose::text(member(topic, "label")));

      auto found = memory.find(key);
      if (found == memory.end() || !found->is_object()) {
        // The empty last_seen_day differs from any non-empty trading day, so the block below
        // counts the new topic at once. A stored value that is not an object is replaced here too.
        memory[key] = Json{{"topic_key", key},
                           {"label", label.empty() ? key : label},
                           {"days_mentioned", 0},
                           {"cumulative_evidence_count", 0},
                           {"contradiction_count", 0},
                           {"first_seen_day", day},
                           {"last_seen_day", ""},
                           {"today_evidence_count", 0},
                           {"last_status", ""},
                           {"applicable_setup", nullptr},
                           {"suggestion", nullptr},
                           {"invalidation", nullptr}};
      }
      Json& record = memory[key];

      // Counters move only when the day differs from the last one recorded, so repeating an update
      // for the same day does not inflate them. The first report of a day fixes its effect: a
      // later one with another status changes the fields below but not the counters.
      if (loose::text(member(record, "last_seen_day")) != day) {
        const std::int64_t cumulative = counter(record, "cumulative_evidence_count", 0);
        if (contradicting(status)) {
          record["contradiction_count"] = counter(record, "contradiction_count", 0) + evidence;
          // Contradicting evidence is also taken off the total, never below zero: 5 stored and 3
          // reported leave 2, while 8 reported leave 0. The day is not added to days_mentioned.
          record["cumulative_evidence_count"] = std::max<std::int64_t>(0, cumulative - evidence);
        } else {
          record["days_mentioned"] = counter(record, "days_mentioned", 0) + 1;
          record["cumulative_evidence_count"] = cumulative + evidence;
        }
      }

      const std::string stored_label = loose::trim(loose::text(member(record, "label")));
      record["label"] = !label.empty() ? label : (!stored_label.empty() ? stored_label : key);
      record["last_seen_day"] = day;
      record["today_evidence_count"] = evidence;
      record["last_status"] = status;
      // These details are replaced, not merged, so they describe the latest report even when the
      // counters stayed put.
      record["applicable_setup"] = member(topic, "applicable_setup");
      record["suggestion"] = member(topic, "suggestion");
      record["invalidation"] = member(topic, "invalidation");
    }
  }

  // Runs even when no topic was accepted, so the file is rewritten by every call that gets this
  // far.
  write_json_atomic(path_, memory);
  return snapshot_of(memory, DEFAULT_TOPIC_SNAPSHOT_LIMIT);
}

std::vector<TopicMemoryItem> TopicMemory::snapshot(std::size_t limit) const {
  // Takes no lock and relies on the writer replacing the file atomically.
  return snapshot_of(load_memory(path_), limit);
}

}  // namespace brightloom
