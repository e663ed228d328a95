/*
 * Checks the topic memory through two doors: what update() and snapshot() return, and the JSON
 * file that lies on disk afterwards. Tests either feed topics through update(), which folds one
 * trading day's topics into the file and hands back ranked rows, or write the file themselves to
 * set counters or damage that updates would not produce. Each test gets its own folder and a clock
 * fixed at one second, so the names of set-aside files can be spelled out in full.
 */
#include "brightloom/memory/topic_memory.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/memory/topic_memory_internal.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

class TopicMemoryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock{1700000000.0};  // 2023-11-14T22:13:20Z
  // Nothing in the fixture creates scope/data; the first test finds the folder there, so
  // constructing TopicMemory makes it. The members are built in declaration order: path needs dir,
  // and memory needs both path and clock.
  fs::path path = dir.path() / "scope" / "data" / "ai3_topic_memory.json";
  TopicMemory memory{path, &clock};

  // Reads the file again on each call, so the checks see what was written to disk and not what the
  // object holds.
  Json stored() const { return read_json_object(path); }
};

Json topic(const std::string& key, Json evidence = nullptr, Json status = nullptr) {
  Json t{{"topic_key", key}, {"label", key + " label"}};
  // A null argument leaves the field out altogether, which is how the tests reach the defaults for
  // missing evidence and status.
  if (!evidence.is_null()) t["daily_evidence_count"] = evidence;
  if (!status.is_null()) t["status"] = status;
  return t;
}

TEST_F(TopicMemoryTest, KeysAreNormalisedAndCut) {
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_EQ(detail::_key("Late-Entry  Chase"), "late_entry_chase");
  EXPECT_EQ(detail::_key("  -Fade\tthe\u3000OPEN- "), "fade_the_open");
  EXPECT_EQ(detail::_key(nullptr), "");
  EXPECT_EQ(detail::_key(" - "), "");
  EXPECT_EQ(detail::_key(std::string(100, 'k')), std::string(80, 'k'));
  EXPECT_EQ(detail::_key(std::string(90, 'x') + "追"), std::string(80, 'x'));
  // The cut counts characters, not bytes: 79 x's and one Chinese character make 80 characters but
  // 82 bytes in UTF-8, and the character survives whole.
  EXPECT_EQ(detail::_key(std::string(79, 'x') + "追单过早"), std::string(79, 'x') + "追");
}

// The worked weights: (days, evidence, contradictions) -> influence weight.
TEST_F(TopicMemoryTest, InfluenceWeightsFollowDaysEvidenceAndContradictions) {
  struct Case {
    int days, evidence, contradictions;
    double weight;
  };
  // The values fit 0.15 + 0.12 log2(days) + 0.08 log2(evidence), rounded to three decimals. For 4
  // days and 8 pieces of evidence that is 0.15 + 0.24 + 0.24 = 0.63. For 8 and 16 the sum would be
  // 0.83, but the weight stops at 0.75. One contradiction takes {2, 3} from about 0.397 to 0.337,
  // and three bring {1, 1} down to 0.05.
  const Case cases[] = {{1, 1, 0, 0.15},  {2, 2, 0, 0.35},  {3, 3, 0, 0.467}, {4, 8, 0, 0.63},
                        {8, 16, 0, 0.75}, {2, 3, 1, 0.337}, {1, 1, 3, 0.05}};
  // The records are written straight to the file because combinations such as three contradictions
  // on one day are awkward to build up through update().
  Json file = Json::object();
  for (const Case& c : cases) {
    const std::string key = "t" + std::to_string(c.days) + "_" + std::to_string(c.evidence) + "_" +
                            std::to_string(c.contradictions);
    file[key] = Json{{"topic_key", key},
                     {"days_mentioned", c.days},
                     {"cumulative_evidence_count", c.evidence},
                     {"contradiction_count", c.contradictions}};
  }
  write_json_atomic(path, file);
  const std::vector<TopicMemoryItem> rows = memory.snapshot(20);
  ASSERT_EQ(rows.size(), 7u);
  for (const Case& c : cases) {
    const std::string key = "t" + std::to_string(c.days) + "_" + std::to_string(c.evidence) + "_" +
                            std::to_string(c.contradictions);
    // Without this flag a row missing from the snapshot would skip every check in the inner loop
    // and pass unnoticed.
    bool found = false;
    for (const Json& row : rows) {
      if (row["topic_key"] != key) continue;
      found = true;
      EXPECT_DOUBLE_EQ(row["influence_weight"].get<double>(), c.weight) << key;
      EXPECT_EQ(row["independent_occurrence_count"], c.evidence) << key;
      EXPECT_DOUBLE_EQ(row["base_weight"].get<double>(), 0.15);
      EXPECT_EQ(row["usage_rule"], std::string(TOPIC_MEMORY_USAGE_RULE));
    }
    EXPECT_TRUE(found) << key;
  }
  // Rows come heaviest first: 0.75 leads and 0.05 closes the list.
  EXPECT_EQ(rows.front()["topic_key"], "t8_16_0");
  EXPECT_EQ(rows.back()["topic_key"], "t1_1_3");
}

TEST_F(TopicMemoryTest, CountersThatAreNotNumbersCountAsTheirDefaults) {
  // The text and the negative number both read as 1 and the array as 0, so the row weighs the same
  // as one day with one piece of evidence, 0.15. An entry that is not an object yields no row at
  // all.
  write_json_atomic(path, Json{{"a", {{"days_mentioned", "many"}, {"cumulative_evidence_count", -4},
                                      {"contradiction_count", Json::array()}}},
                               {"broken", "not a record"}});
  const std::vector<TopicMemoryItem> rows = memory.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0]["influence_weight"].get<double>(), 0.15);
  EXPECT_EQ(rows[0]["independent_occurrence_count"], 1);
}

TEST_F(TopicMemoryTest, UpdatesCountOncePerTradingDayAndTheFirstElementWins) {
  // The first two keys normalise to the same late_entry_chase, and the first one supplies both
  // label and evidence: the count is 2, not 9 or 11. The string and the blank key are passed over
  // without spoiling the rest of the list.
  std::vector<TopicMemoryItem> rows = memory.update(
      "2024-03-04", Json::array({topic("Late-Entry  Chase", 2), topic("late entry chase", 9), "not an object",
                                 topic("   ", 3)}));
  ASSERT_EQ(rows.size(), 1u);
  Json record = stored()["late_entry_chase"];
  EXPECT_EQ(record["label"], "Late-Entry  Chase label");
  EXPECT_EQ(record["days_mentioned"], 1);
  EXPECT_EQ(record["cumulative_evidence_count"], 2);
  EXPECT_EQ(record["contradiction_count"], 0);
  EXPECT_EQ(record["first_seen_day"], "2024-03-04");
  EXPECT_EQ(record["last_status"], "candidate");
  EXPECT_EQ(record["applicable_setup"], nullptr);

  // Same day again: texts and today's evidence change, counters stay.
  Json again = topic("late_entry_chase", 5, "Validated");
  // An empty label must not wipe the stored one, while a suggestion that is sent is taken over
  // even on the same day.
  again["label"] = "";
  again["suggestion"] = "wait for the retest";
  memory.update("2024-03-04", Json::array({again}));
  record = stored()["late_entry_chase"];
  EXPECT_EQ(record["label"], "Late-Entry  Chase label");
  EXPECT_EQ(record["days_mentioned"], 1);
  EXPECT_EQ(record["cumulative_evidence_count"], 2);
  EXPECT_EQ(record["today_evidence_count"], 5);
  EXPECT_EQ(record["last_status"], "validated");
  EXPECT_EQ(record["suggestion"], "wait for the retest");

  // A new day adds a day and the evidence.
  rows = memory.update("2024-03-05", Json::array({topic("late_entry_chase", 3, "repeated")}));
  record = stored()["late_entry_chase"];
  EXPECT_EQ(record["days_mentioned"], 2);
  EXPECT_EQ(record["cumulative_evidence_count"], 5);
  EXPECT_EQ(record["first_seen_day"], "2024-03-04");
  EXPECT_EQ(record["last_seen_day"], "2024-03-05");
  // The topic of the new day carried no suggestion, so the old one is cleared rather than kept.
  EXPECT_EQ(record["suggestion"], nullptr);
  EXPECT_DOUBLE_EQ(rows[0]["influence_weight"].get<double>(), 0.456);  // 0.15 + 0.12 + 0.08 log2(5)
}

TEST_F(TopicMemoryTest, ResolvedAndContradictedEvidenceLowersTheCountNeverBelowZero) {
  memory.update("2024-03-04", Json::array({topic("fade", 2)}));
  // A resolved topic moves its evidence to the other side: contradictions rise by 3, the count
  // goes from 2 to 0 instead of -1, and the day is not added to days_mentioned.
  memory.update("2024-03-05", Json::array({topic("fade", 3, "Resolved")}));
  Json record = stored()["fade"];
  EXPECT_EQ(record["contradiction_count"], 3);
  EXPECT_EQ(record["cumulative_evidence_count"], 0);
  EXPECT_EQ(record["days_mentioned"], 1);
  EXPECT_EQ(record["last_status"], "resolved");

  memory.update("2024-03-06", Json::array({topic("fade", 1, "invalid")}));
  record = stored()["fade"];
  EXPECT_EQ(record["contradiction_count"], 4);
  EXPECT_EQ(record["cumulative_evidence_count"], 0);
}

TEST_F(TopicMemoryTest, DailyEvidenceIsHeldBetweenOneAndFifty) {
  // Numeric text is parsed, fractions are cut off (3.9 gives 3), and text without a number or a
  // missing field counts as 1. Each case has its own key, so the cumulative count equals that
  // single day's evidence.
  const std::vector<std::pair<Json, int>> cases = {{0, 1}, {99, 50}, {"many", 1}, {nullptr, 1}, {"7", 7}, {3.9, 3}};
  int day = 1;
  for (const auto& [given, expected] : cases) {
    const std::string key = "e" + std::to_string(day);
    Json t{{"topic_key", key}};
    if (!given.is_null()) t["daily_evidence_count"] = given;
    memory.update("2024-04-0" + std::to_string(day), Json::array({t}));
    EXPECT_EQ(stored()[key]["cumulative_evidence_count"], expected) << given.dump();
    EXPECT_EQ(stored()[key]["today_evidence_count"], expected) << given.dump();
    ++day;
  }
}

TEST_F(TopicMemoryTest, SnapshotsAreLimitedAndTiesGoToTheLaterDay) {
  for (int i = 0; i < 20; ++i) {
    // Each topic is seen on one day with one piece of evidence, so all twenty weigh the same and
    // the day alone decides the order. The zero is added up to i = 8, which is day 09.
    memory.update("2024-05-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1),
                  Json::array({topic("topic " + std::to_string(i), 1)}));
  }
  const std::vector<TopicMemoryItem> six = memory.snapshot(6);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[0]["topic_key"], "topic_19");
  EXPECT_EQ(six[5]["topic_key"], "topic_14");
  // update() returns at most 12 of the twenty rows, and does so even when the list is empty or is
  // no list.
  EXPECT_EQ(memory.update("2024-05-21", Json::array()).size(), 12u);
  EXPECT_EQ(memory.update("2024-05-21", "not a list").size(), 12u);
}

TEST_F(TopicMemoryTest, ADamagedFileIsSetAsideBeforeTheNextUpdateWritesANewOne) {
  testing::write_file(path, "{\"kept\": {\"days_mentioned\": 4,");
  EXPECT_TRUE(memory.snapshot().empty());

  const std::vector<TopicMemoryItem> rows = memory.update("2024-03-04", Json::array({topic("fresh", 1)}));
  ASSERT_EQ(rows.size(), 1u);
  // The name carries the fake clock's time, 1700000000, in UTC. The damaged bytes are kept
  // unchanged under it.
  const fs::path aside = path.parent_path() / "ai3_topic_memory.json.20231114T221320Z.corrupt";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(testing::read_file(aside), "{\"kept\": {\"days_mentioned\": 4,");
  EXPECT_TRUE(stored().contains("fresh"));

  // A top level that is not an object is set aside too; a second one in the same second gets a counter.
  testing::write_file(path, "[1, 2]");
  // The clock has not moved, so the plain name is already taken and the second file gets -1. An
  // update without topics is enough to trigger the move.
  memory.update("2024-03-05", Json::array());
  EXPECT_EQ(testing::read_file(path.parent_path() / "ai3_topic_memory.json.20231114T221320Z-1.corrupt"), "[1, 2]");
  EXPECT_EQ(stored(), Json::object());
}

TEST_F(TopicMemoryTest, AMissingFileStartsEmptyWithoutSettingAnythingAside) {
  EXPECT_TRUE(memory.snapshot().empty());
  memory.update("2024-03-04", Json::array({topic("a", 1)}));
  // Counting the entries catches a stray .corrupt or temporary file, and also a folder left empty,
  // which the loop alone would let pass.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "ai3_topic_memory.json");
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace brightloom
