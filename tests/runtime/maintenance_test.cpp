/*
 * Runs prune_files against a real temporary folder tree: a test lays down files of chosen size and
 * age, prunes, then compares the surviving relative paths and the lines that reached the log. Ages
 * count back from a fake clock fixed at kNow, so results do not depend on the real date. The log
 * file sits beside the history folder, not in it, so it is neither a prune candidate nor a
 * survivor. The permission tests prune in a child process when started as root, because root is
 * not bound by the mode bits they rely on.
 */
#include "brightloom/runtime/maintenance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

constexpr double kNow = 1700000000.0;
constexpr double kDay = 86400.0;
constexpr std::uintmax_t kMiB = 1048576;

class PruneTest : public ::testing::Test {
 protected:
  // A sparse file of `size` bytes under the history folder, last modified `age_seconds` ago.
  fs::path make_file(const std::string& relative, std::uintmax_t size, double age_seconds) {
    const fs::path path = history_ / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
    const auto when = from_epoch_seconds(kNow - age_seconds);
    // The time is set last because the resize would itself update it. The file clock may use
    // another epoch than the system clock, hence the conversion.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                  std::chrono::time_point_cast<std::chrono::nanoseconds>(when)));
    return path;
  }

  std::set<std::string> remaining() const {
    std::set<std::string> names;
    // Folders are left out, so a test that cares about an emptied folder has to look for it
    // directly.
    for (const auto& entry : fs::recursive_directory_iterator(history_))
      if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), history_).string());
    return names;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    if (!fs::exists(warnings_path_)) return lines;
    std::istringstream in(testing::read_file(warnings_path_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void prune(double days, double mib) {
    prune_files(history_, days, mib, logger(), clock_);
  }

  // Runs `prune` where file permissions hold: as root, in a child process that has given up
  // its rights (user nobody) over a tree handed to that user.
  void prune_unprivileged(double days, double mib) {
    if (::geteuid() != 0) return prune(days, mib);
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    // The recursive iterator yields what lies below the folder but not the folder itself, so it is
    // handed over separately.
    ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, since after setuid the process may no longer change it. Leaving
      // through _exit keeps the child from running the parent's teardown and exit handlers a
      // second time.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      prune(days, mib);
      ::_exit(0);
    }
    // The parent waits so that the tree and the log are final before the test looks at them.
    // Warnings get across because they travel through a file, not through memory.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  LoggerPtr logger() const {
    auto logger = std::make_shared<spdlog::logger>(
        "prune-test", std::make_shared<spdlog::sinks::basic_file_sink_st>(warnings_path_.string()));
    // Only level and message are written, so expected lines need no timestamp.
    logger->set_pattern("%l %v");
    logger->flush_on(spdlog::level::info);
    return logger;
  }

  // Members are initialised in declaration order, and both paths below are built from this folder.
  TempDir dir_;
  fs::path history_ = dir_ / "history";
  fs::path warnings_path_ = dir_ / "warnings.log";
  FakeClock clock_{kNow};
};

TEST_F(PruneTest, MissingFolderDoesNothing) {
  prune_files(history_, 14, 512, logger(), clock_);
  prune_files(history_, 14, 512, nullptr, clock_);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PruneTest, DeletesFilesOlderThanTheAgeLimitAtAnyDepthAndKeepsFolders) {
  make_file("ai1/old.json", 10, 15 * kDay);
  make_file("ai1/deep/older.json", 10, 30 * kDay);
  make_file("ai2/fresh.json", 10, 13 * kDay);
  // One second short of fourteen days, so it must survive.
  make_file("top.json", 10, 14 * kDay - 1);
  prune(14, 512);
  EXPECT_EQ(remaining(), (std::set<std::string>{"ai2/fresh.json", "top.json"}));
  EXPECT_TRUE(fs::is_directory(history_ / "ai1/deep"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PruneTest, RetentionBelowOneDayKeepsTheLastDaysFiles) {
  // All three limits act as one day: 86340 seconds old stays, 86460 goes.
  for (double days : {0.0, -3.0, 0.5}) {
    make_file("recent.json", 10, kDay - 60);
    make_file("stale.json", 10, kDay + 60);
    prune(days, 512);
    EXPECT_EQ(remaining(), std::set<std::string>{"recent.json"}) << days;
  }
}

TEST_F(PruneTest, SizeLimitBelowThirtyTwoMiBStillAllowsThirtyTwo) {
  make_file("a.bin", 16 * kMiB, 300);
  make_file("b.bin", 16 * kMiB, 200);
  prune(14, 10);
  EXPECT_EQ(remaining().size(), 2u);  // exactly 32 MiB is within the limit

  // One more byte makes 32 MiB + 1, so the oldest file, a.bin at 300 seconds, has to go.
  make_file("c.bin", 1, 100);
  prune(14, 10);
  EXPECT_EQ(remaining(), (std::set<std::string>{"b.bin", "c.bin"}));
}

TEST_F(PruneTest, OversizedFolderLosesItsOldestFilesFirst) {
  // The files rotate through three folders, so age must be compared across the whole tree. From 50
  // MiB, dropping f0 to f2 leaves 35, still too much; dropping f3 leaves 30 and stops the pass.
  for (int i = 0; i < 10; ++i)  // f0 oldest ... f9 newest, all younger than the age limit
    make_file("ai" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".json", 5 * kMiB,
              1000.0 - i);
  prune(14, 32);
  EXPECT_EQ(remaining(), (std::set<std::string>{"ai1/f4.json", "ai2/f5.json", "ai0/f6.json",
                                                "ai1/f7.json", "ai2/f8.json", "ai0/f9.json"}));
}

TEST_F(PruneTest, KeepRuleSparesItsFilesFromAgeAndSizeWhileTheyStillCountTowardsTheTotal) {
  make_file("lifecycle/kept_old.json", 10, 40 * kDay);
  make_file("lifecycle/kept_big.json", 20 * kMiB, 900);  // the oldest of the large files
  make_file("lifecycle/other_old.json", 10, 40 * kDay);
  make_file("ai1/a.bin", 10 * kMiB, 800);
  make_file("ai1/b.bin", 10 * kMiB, 700);
  make_file("ai1/c.bin", 1, 600);
  const PruneKeep keep = [](const fs::path& file) { return file.filename().string().rfind("kept_", 0) == 0; };
  // After the age pass 40 MiB + 11 bytes remain. kept_big is older but spared, so a.bin goes and
  // 30 MiB + 11 bytes fit. Had the kept files not counted, the total would be 20 MiB + 1 byte and
  // a.bin would have stayed.
  prune_files(history_, 14, 32, logger(), clock_, keep);
  // 20 MiB kept plus 10 + 10 + 1 byte is over 32 MiB: the oldest unprotected file goes.
  EXPECT_EQ(remaining(), (std::set<std::string>{"lifecycle/kept_old.json", "lifecycle/kept_big.json", "ai1/b.bin",
                                                "ai1/c.bin"}));

  // A rule that cannot answer keeps the file.
  prune_files(history_, 1, 512, logger(), clock_, [](const fs::path&) -> bool { throw std::runtime_error("x"); });
  // kept_old.json is far past the one-day limit used here, yet it stays, and the exception neither
  // escapes nor logs a warning.
  EXPECT_EQ(remaining().size(), 4u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PruneTest, UndeletableFilesAreWarnedAboutAndTheNextOneIsTried) {
  make_file("locked/old.json", 10, 20 * kDay);
  make_file("locked/big.bin", 20 * kMiB, 500);
  make_file("open/big.bin", 20 * kMiB, 400);
  make_file("open/new.bin", 1, 100);
  // Deleting an entry needs write access to its folder; read and execute still let the prune list
  // and measure the files.
  fs::permissions(history_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  prune_unprivileged(14, 32);
  fs::permissions(history_ / "locked", fs::perms::owner_all);

  // A failed delete must not count as freed space. The total stays at 40 MiB + 11 bytes past both
  // locked files, so open/big.bin goes; 20 MiB + 11 bytes then fit and new.bin is spared.
  EXPECT_EQ(remaining(), (std::set<std::string>{"locked/old.json", "locked/big.bin", "open/new.bin"}));
  // The old file stays listed, so it is also the first candidate of the size pass.
  const std::string old_file = (history_ / "locked/old.json").string();
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "warning Could not prune old file " + old_file,
                            "warning Could not prune oversized history file " + old_file,
                            "warning Could not prune oversized history file " +
                                (history_ / "locked/big.bin").string()}));
}

TEST_F(PruneTest, UnlistableFolderIsWarnedAboutAndLeftAlone) {
  make_file("old.json", 10, 20 * kDay);
  // Without read access the folder cannot be listed at all, and exactly one warning is expected
  // for the whole run.
  fs::permissions(history_, fs::perms::owner_write);
  prune_unprivileged(14, 32);
  fs::permissions(history_, fs::perms::owner_all);
  EXPECT_EQ(remaining(), std::set<std::string>{"old.json"});
  EXPECT_EQ(warnings(), std::vector<std::string>{"warning Could not enumerate history directory " +
                                                  history_.string()});
}

}  // namespace
}  // namespace brightloom
