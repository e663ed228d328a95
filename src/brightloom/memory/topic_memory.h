#pragma once
// The cumulative AI3 topic memory of one trading scope: how often, on how many distinct trading
// days and with how much independent evidence each recurring review lesson appeared, and how often
// it was contradicted or resolved. `snapshot` turns the counters into a bounded influence weight
// (0.05..0.75) that the engines send to AI1, AI2 and the next daily AI3 review.
//
// The memory file is a JSON object (UTF-8, indent 2, non-ASCII kept) mapping each topic key to its
// record. Updates are read-modify-write and serialised within the process; readers take no lock
// and see the old or the new file, because the file is replaced atomically. A file that exists but
// cannot be parsed is set aside as a ".corrupt" sibling before a new one is written, never
// overwritten.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// ---- Topic memory --------------------------------------------------------------------------------

// One snapshot row: the stored record plus `base_weight`, `independent_occurrence_count`,
// `influence_weight` and `usage_rule`.
using TopicMemoryItem = Json;

inline constexpr std::string_view TOPIC_MEMORY_USAGE_RULE =
    "Repeated independent occurrences raise bounded influence; contradictions/resolution lower it. "
    "Current matching evidence remains mandatory and deterministic safety always wins.";
inline constexpr std::size_t TOPIC_KEY_CHARS = 80;
inline constexpr std::int64_t MAX_DAILY_TOPIC_EVIDENCE = 50;
inline constexpr std::size_t DEFAULT_TOPIC_SNAPSHOT_LIMIT = 12;

class TopicMemory {
 public:
  static constexpr double BASE_WEIGHT = 0.15;
  static constexpr double MAX_WEIGHT = 0.75;
  static constexpr double MIN_WEIGHT = 0.05;

  // Remembers `path` and creates its parent folder (throws the OSError kind when it cannot).
  // `clock` (null: system_clock()) only stamps the names of set-aside damaged files.
  explicit TopicMemory(std::filesystem::path path, const Clock* clock = nullptr);

  const std::filesystem::path& path() const noexcept { return path_; }

  // Merges the AI3 answer's `calibration_topics` (anything but a list counts as empty) for the
  // trading day key `trading_day`: a topic changes its counters at most once per trading day, the
  // first element of a key within one call wins. Replaces the file atomically (a damaged file is
  // set aside first) and returns snapshot(). Throws the OSError kind when the file cannot be
  // written or a damaged file cannot be set aside; the old file then stays as it was.
  std::vector<TopicMemoryItem> update(std::string_view trading_day, const Json& topics);

  // The strongest `limit` topics, by influence weight and then by the later `last_seen_day`.
  // A missing or damaged file gives no topics. Never throws for the file's content.
  std::vector<TopicMemoryItem> snapshot(std::size_t limit = DEFAULT_TOPIC_SNAPSHOT_LIMIT) const;

  // 0.15 + 0.12 log2(days) + 0.08 log2(evidence) - 0.06 log2(contradictions + 1), held in
  // 0.05..0.75 and not rounded; days and evidence count as at least 1, contradictions as at least 0.
  static double influence_weight(std::int64_t days, std::int64_t evidence, std::int64_t contradictions);

 private:
  std::filesystem::path path_;
  const Clock* clock_;
};

}  // namespace brightloom
