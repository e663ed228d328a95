/*
 * Drives the logging setup against real files in a temporary folder and reads the result back as
 * text, so what counts is the content on disk. A test calls configure_logging with a folder, a
 * size limit and a backup count, logs through the returned logger, then hands the path from
 * log_file to lines_of. The tests read straight after logging, with no flush or close, so a record
 * has to be in the file once the log call returns. The logger is shared by the whole process,
 * which is why the fixture resets it around each test.
 */
#include "brightloom/base/logging_setup.h"

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A missing file gives an empty list, so a test sees a wrong count rather than a failed read. The
// line break that ends the file adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path log_file(const TempDir& dir, const std::string& suffix = "") {
  return dir.path() / "logs" / ("brightloom.log" + suffix);
}

// The length in bytes of the line that `message` makes at INFO level.
std::size_t line_bytes(const std::string& message) {
  // The stamp with its level takes 29 bytes and the line break one, so a ten-character message
  // makes a 40-byte line.
  return std::string("2024-01-01 00:00:00,000 INFO ").size() + message.size() + 1;
}

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging_for_tests(); }
  // gtest calls this before it destroys dir_, so the reset happens while the fixture's folder
  // object still exists.
  void TearDown() override { reset_logging_for_tests(); }
  TempDir dir_;
};

TEST_F(LoggingTest, WritesOneFormattedLinePerRecordAtInfoAndAbove) {
  LoggerPtr logger = configure_logging(dir_.path(), 0, 0);
  ASSERT_EQ(logger->name(), "brightloom");
  EXPECT_EQ(logger, application_logger());
  logger->debug("hidden");
  logger->info("started {}", 1);
  logger->warn("slow 交易");
  // The line break has to come out as a space; otherwise the second half would stand in the file
  // as a record of its own.
  logger->error("broken\nforged 2024-01-01 00:00:00,000 INFO line");

  const auto lines = lines_of(log_file(dir_));
  // Must stop the test on a mismatch, because the loop below uses positions in lines to index
  // expected.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) (.*)$)");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "started 1"},
      {"WARNING", "slow 交易"},
      {"ERROR", "broken forged 2024-01-01 00:00:00,000 INFO line"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(m[1], expected[i].first);
    EXPECT_EQ(m[2], expected[i].second);
  }
}

TEST_F(LoggingTest, AppendsToAnExistingFile) {
  fs::create_directories(dir_.path() / "logs");
  testing::write_file(log_file(dir_), "earlier line\n");
  configure_logging(dir_.path(), 0, 0)->info("later");
  const auto lines = lines_of(log_file(dir_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(LoggingTest, RotatesBeforeALineWouldReachTheLimit) {
  const std::string message = "0123456789";
  const std::size_t line = line_bytes(message);
  // Two lines would make exactly the limit, so every file holds one line.
  LoggerPtr logger = configure_logging(dir_.path(), static_cast<std::int64_t>(2 * line), 2);
  // The limit is 80 bytes and a second 40-byte line would reach it, so rotation comes first. After
  // five messages the current file holds number 4, .1 holds 3 and .2 holds 2; numbers 0 and 1 are
  // dropped.
  for (int i = 0; i < 5; ++i) logger->info(message.substr(0, 9) + std::to_string(i));

  EXPECT_EQ(lines_of(log_file(dir_)).size(), 1u);
  EXPECT_TRUE(lines_of(log_file(dir_)).back().ends_with("0123456784"));
  EXPECT_TRUE(lines_of(log_file(dir_, ".1")).back().ends_with("0123456783"));
  EXPECT_TRUE(lines_of(log_file(dir_, ".2")).back().ends_with("0123456782"));
  EXPECT_FALSE(fs::exists(log_file(dir_, ".3")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "logs"), fs::directory_iterator()), 3);
}

TEST_F(LoggingTest, LimitOneByteAboveTwoLinesKeepsTwoLinesPerFile) {
  const std::string message = "abcdefghij";
  LoggerPtr logger =
      configure_logging(dir_.path(), static_cast<std::int64_t>(2 * line_bytes(message) + 1), 3);
  // With a limit of 81 the second line still fits, as 80 is below it. The third would make 120 and
  // rotates, so four lines fill two files.
  for (int i = 0; i < 4; ++i) logger->info(message);
  EXPECT_EQ(lines_of(log_file(dir_)).size(), 2u);
  EXPECT_EQ(lines_of(log_file(dir_, ".1")).size(), 2u);
  EXPECT_FALSE(fs::exists(log_file(dir_, ".2")));
}

TEST_F(LoggingTest, ExistingContentCountsTowardsTheLimit) {
  fs::create_directories(dir_.path() / "logs");
  testing::write_file(log_file(dir_), std::string(90, 'x') + "\n");
  // The 91 bytes already there and the 34 of this line make 125, past the limit of 100. Counting
  // from zero at opening would leave both lines in one file.
  configure_logging(dir_.path(), 100, 1)->info("next");
  EXPECT_EQ(lines_of(log_file(dir_, ".1")), std::vector<std::string>{std::string(90, 'x')});
  EXPECT_EQ(lines_of(log_file(dir_)).size(), 1u);
}

TEST_F(LoggingTest, FailedRotationKeepsAppendingToTheFile) {
  // A non-empty folder sits where the first backup belongs, and a rename cannot replace it.
  fs::create_directories(dir_.path() / "logs" / "brightloom.log.1" / "occupied");
  LoggerPtr logger = configure_logging(dir_.path(), 60, 1);
  // Each line is 36 bytes, so from the second one on the limit of 60 asks for a rotation that
  // fails.
  for (int i = 0; i < 5; ++i) logger->info("line {}", i);
  EXPECT_EQ(lines_of(log_file(dir_)).size(), 5u);
  EXPECT_TRUE(fs::is_directory(log_file(dir_, ".1") / "occupied"));
}

TEST_F(LoggingTest, LogFileDeletedWhileOpenIsRecreatedAndStillRotates) {
  const std::string message = "0123456789";
  LoggerPtr logger = configure_logging(dir_.path(), static_cast<std::int64_t>(2 * line_bytes(message)), 2);
  logger->info("{}", message);
  fs::remove(log_file(dir_));
  logger->info("{}", message.substr(0, 9) + "B");  // nothing left to rotate: a new file
  logger->info("{}", message.substr(0, 9) + "C");
  EXPECT_EQ(lines_of(log_file(dir_)).size(), 1u);
  ASSERT_EQ(lines_of(log_file(dir_, ".1")).size(), 1u);
  EXPECT_TRUE(lines_of(log_file(dir_, ".1")).back().ends_with("012345678B"));
}

TEST_F(LoggingTest, ZeroSizeOrZeroCountNeverRotates) {
  for (auto [max_bytes, count] : {std::pair<std::int64_t, int>{0, 3}, {50, 0}}) {
    // SetUp resets once per test, so without this the second pass would get the first pass's
    // logger and write to its folder.
    reset_logging_for_tests();
    TempDir dir;
    LoggerPtr logger = configure_logging(dir.path(), max_bytes, count);
    // A stamped line is 73 bytes, so in the second pair the zero count alone holds rotation back.
    for (int i = 0; i < 20; ++i) logger->info("a line longer than fifty bytes once stamped");
    EXPECT_EQ(lines_of(log_file(dir)).size(), 20u) << max_bytes << "/" << count;
    EXPECT_FALSE(fs::exists(log_file(dir, ".1")));
  }
}

TEST_F(LoggingTest, SecondCallKeepsTheFirstFileAndRotationValues) {
  LoggerPtr first = configure_logging(dir_.path(), 0, 0);
  TempDir other;
  LoggerPtr second = configure_logging(other.path(), 10, 5);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->sinks().size(), 1u);
  EXPECT_EQ(second->level(), spdlog::level::info);
  for (int i = 0; i < 3; ++i) second->info("once");

  EXPECT_EQ(lines_of(log_file(dir_)).size(), 3u);  // no second handler, no rotation at 10 bytes
  EXPECT_FALSE(fs::exists(log_file(dir_, ".1")));
  EXPECT_FALSE(fs::exists(log_file(other)));
}

TEST_F(LoggingTest, UncreatableFolderOrFileThrowsAndLeavesLoggingUnconfigured) {
  testing::write_file(dir_ / "not-a-folder", "x");
  EXPECT_THROW(configure_logging(dir_ / "not-a-folder", 0, 0), OSError);

  fs::create_directories(dir_.path() / "logs" / "brightloom.log");  // a folder where the file goes
  EXPECT_THROW(configure_logging(dir_.path(), 0, 0), OSError);

  TempDir good;
  // A failed call must not count as the first one, or this call would keep its settings and write
  // nothing here.
  configure_logging(good.path(), 0, 0)->info("works");
  EXPECT_EQ(lines_of(log_file(good)).size(), 1u);
}

TEST_F(LoggingTest, ConcurrentWritersWithRotationLoseAndMixNoLines) {
  // The 800 lines are 45 to 47 bytes long, so a full file takes at least 42 and the run needs no
  // more than 20 files. That is well under 100 backups, so none is dropped and the total can be
  // checked exactly.
  LoggerPtr logger = configure_logging(dir_.path(), 2000, 100);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger->info("thread {} line {}", t, i);
    });
  for (auto& thread : threads) thread.join();

  int total = 0;
  const std::regex shape(R"(^\S+ \S+ INFO thread \d line \d+$)");
  for (const auto& entry : fs::directory_iterator(dir_.path() / "logs")) {
    EXPECT_LT(fs::file_size(entry.path()), 2000u);
    for (const auto& line : lines_of(entry.path())) {
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace brightloom
