/*
 * These tests pin down how a bundled bridge file is copied into an MT5 terminal folder, and what
 * notice the user then sees. The fixture builds a fake install folder and a fake terminal under
 * one temporary directory, points the settings at the terminal, and captures the log. Each staging
 * test arranges the two copies, calls sync(), then checks its result against the files and log
 * lines left behind. The last test needs no files: it compares the build reported by an account
 * snapshot with the expected build.
 */
#include "brightloom/desktop/bridge_staging.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Staging : ::testing::Test {
  TempDir tmp;
  CapturedLog log;
  Config settings = Config::defaults(tmp.path());
  fs::path install = tmp / "install";
  fs::path terminal = tmp / "terminal";
  fs::path target = terminal / "MQL5" / "Services" / "BrightloomBridge.ex5";

  // The MQL5 folder is the precondition for staging: a test that wants the no-terminal case has to
  // remove it again.
  void SetUp() override {
    settings.set(keys::mt5_data_dir, terminal.string());
    write_file(install / "mql5" / "BrightloomBridge.ex5", "new build");
    fs::create_directories(terminal / "MQL5");
  }
  bool sync() { return sync_bundled_bridge(settings, log.logger(), install); }
};

TEST_F(Staging, WithoutAnMql5FolderNothingIsTouched) {
  fs::remove_all(terminal);
  EXPECT_FALSE(sync());
  EXPECT_FALSE(fs::exists(terminal));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Staging, ADifferentFileIsStagedWithItsTimestampAndLogged) {
  write_file(target, "old build");
  // Five hours in the past keeps the source stamp apart from the time of the copy, so equal stamps
  // later can only mean the stamp was carried over.
  const auto stamp = fs::last_write_time(install / "mql5" / "BrightloomBridge.ex5") - std::chrono::hours(5);
  fs::last_write_time(install / "mql5" / "BrightloomBridge.ex5", stamp);
  EXPECT_TRUE(sync());
  EXPECT_EQ(read_file(target), "new build");
  EXPECT_EQ(fs::last_write_time(target), stamp);
  // The ".updating" name beside the target must not survive a successful run.
  EXPECT_FALSE(fs::exists(target.string() + ".updating"));
  EXPECT_TRUE(log.contains("Bundled MT5 bridge update staged in " + target.parent_path().string() +
                           "; it becomes active after the service restarts"));
}

TEST_F(Staging, IdenticalBytesOrNoShippedFileWriteNothing) {
  write_file(target, "new build");
  // Equal content must leave the target unwritten, which the unchanged write time shows where a
  // content check could not.
  const auto before = fs::last_write_time(target);
  EXPECT_FALSE(sync());
  EXPECT_EQ(fs::last_write_time(target), before);

  fs::remove(install / "mql5" / "BrightloomBridge.ex5");
  fs::remove(target);
  EXPECT_FALSE(sync());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(target.parent_path()));  // the service folder is made either way
}

TEST_F(Staging, AFileErrorIsAWarningAndGivesFalse) {
  // A non-empty folder where the file should go cannot be replaced by a rename.
  write_file(target / "inside", "x");
  EXPECT_FALSE(sync());
  // Only the prefix is compared, because the rest of the line is the error text.
  EXPECT_TRUE(log.contains("warning Could not stage bundled MT5 bridge update: ")) << log.lines().size();
}

TEST(StagedBridgeNotice, TextsByTheRunningService) {
  const fs::path folder = "/t/MQL5/Services";
  AccountState online;
  online.online = true;
  online.bridge_build = "1.2.3";
  EXPECT_FALSE(staged_bridge_notice(online, "1.2.3", folder));

  online.bridge_build = "1.2.2";
  const auto stale = staged_bridge_notice(online, "1.2.3", folder);
  ASSERT_TRUE(stale);
  // rfind with position 0 matches only at the start, so a result of 0 means the notice begins with
  // this text.
  EXPECT_EQ(stale->rfind("Quillmarsh已自动把新版桥接文件安装到：\n/t/MQL5/Services\n\n桥接文件已更新；", 0), 0u)
      << *stale;
  EXPECT_NE(stale->find("\n\n请先确认账户空仓且无挂单"), std::string::npos);

  AccountState offline;
  offline.bridge_build = "1.2.3";  // an offline snapshot never counts as the new service
  const auto absent = staged_bridge_notice(offline, "1.2.3", folder);
  ASSERT_TRUE(absent);
  EXPECT_NE(absent->find("\n\n当前未收到绑定MT5的新版桥接状态。"), std::string::npos);
  EXPECT_NE(absent->find("只刷新不会加载新版。"), std::string::npos);
}

}  // namespace
}  // namespace brightloom
