// A settings save killed part-way: the next start finds config.json, the provider file and the
// Telegram file all of one save. The save runs in a child process that dies where a kill would
// strike, with no destructor or roll-back of its own running.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/base64.h"
#include "brightloom/base/json_file.h"
#include "brightloom/desktop/settings_save.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/save_journal.h"
#include "brightloom/runtime/secret_store.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

enum class KillAt { kNever, kSecondFile, kThirdFile, kAfterLastFile };

class SettingsSaveCrashTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  fs::path root = tmp / "data";
  fs::path config = root / "config.json";
  fs::path provider = root / "private/provider.json";
  fs::path telegram = root / "private/telegram.json";

  static Json config_of(int save) { return Json{{"save", save}, {"analysis_interval_minutes", 10 + save}}; }
  static Json provider_of(int save) { return Json{{"provider", {{"model", "m-" + std::to_string(save)}}}}; }
  static Json telegram_of(int save) { return Json{{"BotToken", "token-" + std::to_string(save)}}; }

  // Runs the save of `save` in a child process that exits at `kill_at` without unwinding.
  void save_in_child(int save, KillAt kill_at) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsFileWriters writers;
      writers.write_secret = [&](const fs::path& path, const Json& value) {
        if (kill_at == KillAt::kSecondFile && path == provider) ::_exit(9);
        if (kill_at == KillAt::kThirdFile && path == telegram) ::_exit(9);
        save_secret_json(path, value);
        if (kill_at == KillAt::kAfterLastFile && path == telegram) ::_exit(9);
      };
      SettingsTransaction transaction(config, provider, telegram, writers);
      const auto refusal = transaction.commit(config_of(save), provider_of(save), telegram_of(save));
      ::_exit(refusal ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kill_at == KillAt::kNever ? 0 : 9);
  }

  // Moves the data folder to `moved` and points the fixture's paths there.
  void move_data_folder(const fs::path& moved) {
    fs::rename(root, moved);
    root = moved;
    config = moved / "config.json";
    provider = moved / "private/provider.json";
    telegram = moved / "private/telegram.json";
  }

  // The save whose files the data folder holds after the next start; -1 when they are mixed.
  int save_after_start() {
    tidy_interrupted_writes(root);
    const int from_config = static_cast<int>(loose::integer_or(read_json_object(config)["save"], -2));
    const bool provider_matches = load_secret_json(provider) == provider_of(from_config);
    const bool telegram_matches = load_secret_json(telegram) == telegram_of(from_config);
    const bool whole = read_json_object(config) == config_of(from_config) && provider_matches && telegram_matches;
    return whole ? from_config : -1;
  }
};

TEST_F(SettingsSaveCrashTest, AKillAnywhereInTheSaveLeavesTheFilesOfOneSave) {
  save_in_child(1, KillAt::kNever);
  EXPECT_FALSE(fs::exists(root / std::string(SETTINGS_SAVE_JOURNAL)));
  EXPECT_EQ(save_after_start(), 1);

  // Killed between the first and second file: config.json of save 2 is on disk until the start.
  save_in_child(2, KillAt::kSecondFile);
  EXPECT_EQ(read_json_object(config), config_of(2));
  EXPECT_EQ(save_after_start(), 1);

  save_in_child(3, KillAt::kThirdFile);
  EXPECT_EQ(save_after_start(), 1);
  // After the last file but before the save ended: the save never reported success, so the
  // previous one is what comes back.
  save_in_child(4, KillAt::kAfterLastFile);
  EXPECT_EQ(save_after_start(), 1);

  save_in_child(5, KillAt::kNever);
  EXPECT_EQ(save_after_start(), 5);
}

// The data folder moved between the kill and the next start: the journal is put right in the
// moved folder, and nothing is recreated where the folder used to be.
TEST_F(SettingsSaveCrashTest, AKilledSaveInAMovedFolderIsPutRightThereAndNowhereElse) {
  save_in_child(1, KillAt::kNever);
  save_in_child(2, KillAt::kThirdFile);
  const fs::path journal = root / std::string(SETTINGS_SAVE_JOURNAL);
  ASSERT_TRUE(fs::exists(journal));
  const Json recorded = read_json_object(journal);
  for (const Json& file : recorded["files"]) EXPECT_FALSE(fs::path(file["path"].get<std::string>()).is_absolute());

  const fs::path old_root = root;
  const fs::path moved = tmp / "moved" / "data";
  fs::create_directories(moved.parent_path());
  move_data_folder(moved);
  EXPECT_EQ(save_after_start(), 1);
  EXPECT_FALSE(fs::exists(moved / std::string(SETTINGS_SAVE_JOURNAL)));
  EXPECT_FALSE(fs::exists(old_root));
}

// A journal of an older version names absolute paths: read relative to its first entry's folder,
// it still puts the moved folder right, and an entry outside that folder is never written.
TEST_F(SettingsSaveCrashTest, AnOldJournalOfAbsolutePathsIsReadInsideTheFolderOnly) {
  save_in_child(1, KillAt::kNever);
  const std::string config_1 = testing::read_file(config);
  const std::string provider_1 = testing::read_file(provider);
  const std::string telegram_1 = testing::read_file(telegram);
  save_in_child(2, KillAt::kAfterLastFile);
  const fs::path journal = root / std::string(SETTINGS_SAVE_JOURNAL);
  const fs::path outside = tmp / "elsewhere" / "notes.txt";
  auto entry = [](const fs::path& path, const std::string& bytes) {
    return Json{{"path", path.string()}, {"bytes", base64_encode(bytes)}, {"mode", 0600}};
  };
  write_json_atomic(journal, Json{{"files", Json::array({entry(config, config_1), entry(provider, provider_1),
                                                         entry(telegram, telegram_1), entry(outside, "not here")})}});

  const fs::path old_root = root;
  const fs::path moved = tmp / "moved";
  move_data_folder(moved);
  EXPECT_EQ(save_after_start(), 1);
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(moved / std::string(SETTINGS_SAVE_JOURNAL)));
}

TEST_F(SettingsSaveCrashTest, AFirstSaveKilledPartWayLeavesTheFirstRunFilesAfterTheNextStart) {
  fs::create_directories(root);
  save_in_child(1, KillAt::kSecondFile);
  tidy_interrupted_writes(root);
  EXPECT_FALSE(fs::exists(config));  // the first-run step writes its defaults next
  EXPECT_FALSE(fs::exists(provider));
  const DefaultConfigResult first_run = ensure_default_config(root);
  EXPECT_TRUE(first_run.config_written);
  EXPECT_TRUE(first_run.provider_written);
}

}  // namespace
}  // namespace brightloom
