// What a crash or a kill leaves in the data folder, and how the next start puts it right: the save
// journal rolled back, stale temporary files removed, migrated protected files kept private.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/save_journal.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SaveJournal, AJournalLeftByACrashPutsEveryFileBackAsItWas) {
  TempDir tmp;
  const fs::path config = tmp / "config.json";
  const fs::path provider = tmp / "private/provider.json";
  const fs::path telegram = tmp / "private/telegram.json";
  write_file(config, "{\"v\": 1}");
  write_file(provider, std::string("sealed-1\0\xff", 10));
  fs::permissions(provider, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path journal = tmp / std::string(SETTINGS_SAVE_JOURNAL);
  begin_save_journal(journal, {{config, read_file(config)}, {provider, read_file(provider)}, {telegram, std::nullopt}});
  EXPECT_EQ(mode_of(journal), 0600u);

  // The crash: config.json and the Telegram file of the new save are in place, the provider file
  // was replaced by a file with other permissions.
  write_file(config, "{\"v\": 2}");
  fs::remove(provider);
  write_file(provider, "sealed-2");
  fs::permissions(provider, fs::perms::all, fs::perm_options::replace);
  write_file(telegram, "sealed-new");

  const InterruptedSave undone = roll_back_interrupted_save(journal);
  EXPECT_TRUE(undone.found);
  EXPECT_EQ(undone.restored.size(), 3u);
  EXPECT_EQ(read_file(config), "{\"v\": 1}");
  EXPECT_EQ(read_file(provider), std::string("sealed-1\0\xff", 10));
  EXPECT_EQ(mode_of(provider), 0600u);
  EXPECT_FALSE(fs::exists(telegram));
  EXPECT_FALSE(fs::exists(journal));

  // Nothing to do without a journal, and a journal that is not one is set aside untouched.
  EXPECT_FALSE(roll_back_interrupted_save(journal).found);
  write_file(journal, "{\"files\": [{\"path\": 3}]}");
  EXPECT_TRUE(roll_back_interrupted_save(journal).found);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_file(config), "{\"v\": 1}");
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    set_aside = set_aside || entry.path().filename().string().ends_with(".corrupt");
  }
  EXPECT_TRUE(set_aside);
}

TEST(SaveJournal, AJournalWhoseFileCannotBePutBackStaysForTheNextStart) {
  TempDir tmp;
  const fs::path journal = tmp / "journal.json";
  const fs::path blocked = tmp / "blocked";
  write_file(blocked, "a file where a folder should be");
  begin_save_journal(journal, {{blocked / "config.json", std::string("{}")}});
  EXPECT_THROW(roll_back_interrupted_save(journal), OSError);
  EXPECT_TRUE(fs::exists(journal));
}

TEST(StartTidy, AStartRemovesTheWritersTemporariesAtOnceAndKeepsTheUsersFiles) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  ensure_runtime_layout(root);
  const std::string hex = "00112233445566778899aabbccddeeff";
  // What a save killed a moment ago left: its own temporaries are as new as can be.
  const std::vector<std::string> killed = {".config.json.139." + hex + ".tmp", "config.json.tmp",
                                           "private/provider.json.tmp", "private/telegram.json.tmp",
                                           "data/active_mode.tmp", "data/assistant_conversations.tmp",
                                           "data/scopes/pure_mt5/x/y/.state.json.1." + hex + ".tmp",
                                           "data/scopes/martingale_ai/x/y/runtime_state.json." + hex + ".tmp",
                                           "log_hybrid/XAUUSD/1/ai1/.c1.json.1." + hex + ".tmp",
                                           "log_exchange/BTCUSDT/1/ai1/.x.txt.2." + hex + ".tmp",
                                           "shared_knowledge/.manifest.json.5." + hex + ".tmp"};
  for (const auto& name : killed) write_file(root / name, "{");
  // The user's own files, two hours old, some of them with names like the writers'.
  const std::vector<std::string> users = {"notes.tmp", "data/export.json.tmp", "log_2step/XAUUSD/a.jsonl.tmp",
                                          "shared_knowledge/user/draft.tmp",
                                          "shared_knowledge/user/deep/.plan.md.1." + hex + ".tmp",
                                          "private/keys.tmp"};
  for (const auto& name : users) {
    write_file(root / name, "mine");
    fs::last_write_time(root / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  write_file(root / "config.json", "{\"saved\": \"new\"}");
  begin_save_journal(root / std::string(SETTINGS_SAVE_JOURNAL), {{root / "config.json", std::string("{\"saved\": \"old\"}")}});

  const StartTidyResult tidy = tidy_interrupted_writes(root);
  EXPECT_TRUE(tidy.settings_save_rolled_back);
  EXPECT_EQ(tidy.temp_files_removed, killed.size());
  for (const auto& name : killed) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const auto& name : users) EXPECT_EQ(read_file(root / name), "mine") << name;
  EXPECT_EQ(read_file(root / "config.json"), "{\"saved\": \"old\"}");

  const StartTidyResult again = tidy_interrupted_writes(root);
  EXPECT_FALSE(again.settings_save_rolled_back);
  EXPECT_EQ(again.temp_files_removed, 0u);
}

TEST(LegacyMigration, ProtectedFilesArriveOwnerOnlyWhateverTheOldInstallAllowed) {
  TempDir tmp;
  const fs::path old = tmp / "old";
  write_file(old / "private/provider.json", "sealed");
  write_file(old / "private/sub/exchange_accounts.json", "sealed");
  write_file(old / "data/active_mode.json", "{}");
  for (const char* name : {"private/provider.json", "private/sub/exchange_accounts.json", "data/active_mode.json"}) {
    fs::permissions(old / name, fs::perms(0644), fs::perm_options::replace);
  }
  const MigrationResult result = migrate_legacy_runtime(old, tmp / "data");
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(mode_of(tmp / "data/private/provider.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "data/private/sub/exchange_accounts.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "data/data/active_mode.json"), 0644u);  // other folders keep their modes
  EXPECT_EQ(read_file(tmp / "data/private/provider.json"), "sealed");
}

// A journal names its files relative to its folder; an entry that climbs out of it or names an
// absolute place is never written, whatever the journal holds.
TEST(SaveJournal, EntriesOutsideTheJournalsFolderAreSkipped) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  const fs::path journal = root / std::string(SETTINGS_SAVE_JOURNAL);
  write_file(root / "config.json", "{\"v\": 2}");
  write_file(tmp / "kept.txt", "the user's");
  auto entry = [](const std::string& path, const Json& bytes) {
    return Json{{"path", path}, {"bytes", bytes}, {"mode", 0600}};
  };
  write_json_atomic(journal, Json{{"files", Json::array({entry("config.json", "eyJ2IjogMX0="),  // {"v": 1}
                                                         entry("../outside.txt", "eA=="),
                                                         entry("private/../../kept.txt", nullptr),
                                                         entry((tmp / "absolute.txt").string(), "eA==")})}});
  const InterruptedSave undone = roll_back_interrupted_save(journal);
  EXPECT_TRUE(undone.found);
  EXPECT_EQ(undone.restored, std::vector<fs::path>{root / "config.json"});
  EXPECT_EQ(undone.skipped.size(), 3u);
  EXPECT_EQ(read_file(root / "config.json"), "{\"v\": 1}");
  EXPECT_FALSE(fs::exists(tmp / "outside.txt"));
  EXPECT_FALSE(fs::exists(tmp / "absolute.txt"));
  EXPECT_EQ(read_file(tmp / "kept.txt"), "the user's");
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace brightloom
