#include "brightloom/martingale/daily_review.h"

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DailyReviewTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeClock clock{epoch_seconds(from_beijing(2026, 1, 7, 5, 30))};
};

TEST_F(DailyReviewTest, CreatesTheUnboundFoldersOfEachMode) {
  DailyReviewer martingale(tmp.path(), tmp / "provider.json", "martingale", &clock);
  EXPECT_EQ(martingale.folders().journal_dir, tmp / "analysis_journal_mode1");
  EXPECT_EQ(martingale.folders().review_dir, tmp.path() / "log_mode1" / "ai3");
  EXPECT_TRUE(fs::is_directory(martingale.folders().rolling_dir()));
  EXPECT_TRUE(fs::is_directory(martingale.folders().daily_dir()));
  EXPECT_EQ(martingale.folders().topic_memory_path, tmp.path() / "data" / "mode1_ai3_topic_memory.json");

  DailyReviewer hybrid(tmp.path(), tmp / "provider.json", "hybrid", &clock);
  EXPECT_EQ(hybrid.scope_mode(), "hybrid");
  EXPECT_NE(hybrid.folders().journal_dir, martingale.folders().journal_dir);
  EXPECT_TRUE(fs::is_directory(hybrid.folders().journal_dir));
}

TEST_F(DailyReviewTest, AppendsCompactUtf8LinesToTheTradingDayFile) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  reviewer.append_decision(Json{{"time_beijing", "t1"}, {"final_decision", {{"reason", "区间震荡"}}}});
  // 05:30 Beijing still belongs to the trading day that began the day before at 06:00.
  const fs::path first = reviewer.folders().journal_dir / (trading_day_key(clock) + ".jsonl");
  EXPECT_EQ(trading_day_key(clock), "2026-01-06");
  clock.advance(std::chrono::hours(1));
  reviewer.append_decision(Json{{"time_beijing", "t2"}});
  reviewer.append_decision(Json{{"time_beijing", "t3"}});

  EXPECT_EQ(lines_of(first), (std::vector<std::string>{R"({"time_beijing":"t1","final_decision":{"reason":"区间震荡"}})"}));
  EXPECT_EQ(lines_of(reviewer.folders().journal_dir / "2026-01-07.jsonl").size(), 2u);
}

TEST_F(DailyReviewTest, AnUnwritableJournalThrowsTheOsErrorKind) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  const fs::path blocked = reviewer.folders().journal_dir / (trading_day_key(clock) + ".jsonl");
  fs::create_directories(blocked);  // a folder where the file should be
  EXPECT_THROW(reviewer.append_decision(Json{{"a", 1}}), OSError);
}

TEST_F(DailyReviewTest, RebindingWhileWorkersAppendKeepsEveryLineWhole) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  DailyReviewer::Folders scoped{tmp / "journal_b", tmp / "ai3_b", tmp / "data_b" / "ai3_topic_memory.json",
                                tmp / "data_b" / "curve.csv"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&reviewer, w] {
      for (int i = 0; i < 50; ++i) reviewer.append_decision(Json{{"writer", w}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  reviewer.set_scope(scoped, "XAUUSDc", "martingale_ai");
  for (auto& writer : writers) writer.join();

  std::size_t total = 0;
  for (const fs::path& dir : {tmp / "analysis_journal_mode1", tmp / "journal_b"}) {
    const fs::path file = dir / (trading_day_key(clock) + ".jsonl");
    if (!fs::exists(file)) continue;
    for (const std::string& line : lines_of(file)) {
      EXPECT_TRUE(Json::accept(line)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(reviewer.execution_symbol(), "XAUUSDc");
  EXPECT_EQ(reviewer.strategy_context(), "martingale_ai");
  EXPECT_TRUE(fs::is_directory(scoped.rolling_dir()));
}

}  // namespace
}  // namespace brightloom::martingale
