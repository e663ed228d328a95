/*
 * Exercises the preparation of a runtime data folder and the search for an installed MetaTrader 5
 * terminal, using real files below a temporary folder. The migration tests build an old install
 * and a data folder, run the copy, then compare both the returned result and the files left on
 * disk, often over several runs because a marker file ends the process. The detection tests plant
 * fake programs and data folders whose ages and origin files decide the winner. The last group
 * checks the folders and files written on a first start. The shared fixture redirects the
 * environment variables before each test body runs.
 */
#include "brightloom/runtime/commercial_setup.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/secret_store.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Builds the bytes by hand, low byte first, so the result does not depend on the byte order of the
// machine. For example "C" (0x43) becomes 43 00 after the FF FE mark. A character outside the
// basic plane takes two units, and so four bytes.
std::string utf16le_with_bom(const std::string& utf8_text) {
  std::u16string units;
  utf8::utf8to16(utf8_text.begin(), utf8_text.end(), std::back_inserter(units));
  std::string out = "\xFF\xFE";
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Sets the modification time relative to the present, so a larger number means an older entry.
// Call it after the last change inside a folder, since adding an entry there refreshes the
// folder's time.
void set_age(const fs::path& p, int hours_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

// Every known folder of the program points inside one temporary folder.
class SetupTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp must stay first: the paths and
  // environment values below are built from it. It is also destroyed last, after the ScopedEnv
  // members. The paths are just names at this point; a test creates the folders it needs, and some
  // tests depend on their absence.
  TempDir tmp;
  fs::path program_files = tmp / "pf";
  fs::path program_files_x86 = tmp / "pf86";
  fs::path roaming = tmp / "roaming";
  fs::path terminals = roaming / "MetaQuotes" / "Terminal";
  fs::path data = tmp / "userdata";
  // Root against which Windows drive letters in an origin file are resolved; OriginTextDecoding
  // expects its results below this folder.
  ScopedEnv wine{"WINEPREFIX", (tmp / "wine").c_str()};
  ScopedEnv pf{"ProgramFiles", program_files.c_str()};
  ScopedEnv pf86{"ProgramFiles(x86)", program_files_x86.c_str()};
  ScopedEnv appdata{"APPDATA", roaming.c_str()};
  // Code that follows the XDG convention for per-user files looks here instead of in the real home
  // folder.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp / "xdg").c_str()};

  // A two-byte file is enough, because detection is expected to find the program by its name and
  // place. The returned path is the executable itself, so tests take parent_path() to get the
  // folder an origin file names.
  fs::path install_terminal(const fs::path& folder) {
    write_file(folder / "terminal64.exe", "MZ");
    return folder / "terminal64.exe";
  }
  // A terminal data folder whose origin.txt (UTF-16, as the terminal writes it) names `origin`.
  fs::path add_data_folder(const std::string& name, const std::optional<fs::path>& origin, int hours_ago) {
    // The config sub-folder is what makes this count as a data folder; the EEEE folder in the
    // detection test lacks it and is passed over.
    fs::path folder = terminals / name;
    fs::create_directories(folder / "config");
    // With nullopt no origin.txt exists at all, which is a different case from an origin that
    // names a folder without a terminal. The trailing line end has to be trimmed by the reader
    // before the path can match.
    if (origin) write_file(folder / "origin.txt", utf16le_with_bom(origin->string() + "\r\n"));
    // Comes last because creating config and origin.txt has just refreshed the folder's
    // modification time, which detection uses to rank folders.
    set_age(folder, hours_ago);
    return folder;
  }
};

// ---------------------------------------------------------------- migration

TEST_F(SetupTest, FreshInstallWithoutOldFolderCopiesNothingAndRepeatsQuietly) {
  // A missing source and an existing but empty one must behave alike. Each is tried twice: with no
  // marker written, the second run is not skipped either, so an old install that turns up later
  // can still be migrated.
  for (const fs::path& old : {tmp / "no_such_install", tmp / "empty_install"}) {
    if (old.filename() == "empty_install") fs::create_directories(old);
    for (int run = 0; run < 2; ++run) {
      MigrationResult r = migrate_legacy_runtime(old, data);
      EXPECT_FALSE(r.skipped);
      EXPECT_FALSE(r.source_seen);
      EXPECT_TRUE(r.errors.empty());
      EXPECT_FALSE(r.marker_written);
      EXPECT_TRUE(fs::is_directory(data));
      // Rules out a marker or temporary file left behind, as well as copied items.
      EXPECT_TRUE(fs::is_empty(data));
    }
  }
}

// Covers a complete migration: config.json and provider.json exist on both sides and keep the new
// contents, while files missing from the target are filled in. The source mixes single files,
// nested folders, non-ASCII names and one folder that is not on the list of items to copy.
TEST_F(SetupTest, MigrationKeepsExistingFilesCopiesMissingOnesAndMarksOnce) {
  const fs::path old = tmp / "旧版安装";
  write_file(old / "config.json", R"({"trading_symbol": "OLD"})");
  write_file(old / "runtime_state.json", "{}");
  write_file(old / "private" / "provider.json", "old provider");
  write_file(old / "private" / "telegram.json", "old telegram");
  write_file(old / "data" / "active_mode.json", R"({"mode": "pure_ai"})");
  write_file(old / "shared_knowledge" / "docs" / "笔记.md", "notes");
  write_file(old / "unlisted" / "x.txt", "not copied");
  // Three days of age make the later time comparison meaningful: a copy that did not carry the
  // time over would be stamped with the present and differ.
  set_age(old / "data" / "active_mode.json", 72);
  write_file(data / "config.json", R"({"trading_symbol": "NEW"})");
  write_file(data / "private" / "provider.json", "new provider");

  MigrationResult r = migrate_legacy_runtime(old, data);
  EXPECT_TRUE(r.source_seen);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.marker_written);

  EXPECT_EQ(read_file(data / "config.json"), R"({"trading_symbol": "NEW"})");
  EXPECT_EQ(read_file(data / "private" / "provider.json"), "new provider");
  EXPECT_EQ(read_file(data / "private" / "telegram.json"), "old telegram");
  EXPECT_EQ(read_file(data / "runtime_state.json"), "{}");
  EXPECT_EQ(read_file(data / "data" / "active_mode.json"), R"({"mode": "pure_ai"})");
  EXPECT_EQ(fs::last_write_time(data / "data" / "active_mode.json"),
            fs::last_write_time(old / "data" / "active_mode.json"));
  EXPECT_EQ(read_file(data / "shared_knowledge" / "docs" / "笔记.md"), "notes");
  EXPECT_FALSE(fs::exists(data / "unlisted"));
  // Copies go through a sibling with the suffix .migrating and the marker through a .tmp file;
  // neither may remain after a successful run.
  EXPECT_FALSE(fs::exists(data / "private" / "telegram.json.migrating"));
  EXPECT_FALSE(fs::exists(data / ".legacy_install_migrated_v1.tmp"));
  // The old folder is left as it was.
  EXPECT_EQ(read_file(old / "config.json"), R"({"trading_symbol": "OLD"})");
  EXPECT_FALSE(fs::exists(old / LEGACY_MIGRATION_MARKER));

  EXPECT_EQ(read_file(data / LEGACY_MIGRATION_MARKER),
            "{\"source\": \"" + old.string() + "\", \"completed\": true}");

  // Once marked, neither this folder nor the next old folder is looked at again.
  write_file(old / "logs" / "late.log", "late");
  // The first run found no logs folder, so late.log would be copied if the old folder were
  // examined again. The second install shows that the marker belongs to the data folder and not to
  // one particular source.
  const fs::path second = tmp / "second_install";
  write_file(second / "runtime_state.json", "second");
  for (const fs::path& source : {old, second}) {
    MigrationResult again = migrate_legacy_runtime(source, data);
    EXPECT_TRUE(again.skipped);
    EXPECT_FALSE(again.marker_written);
  }
  EXPECT_FALSE(fs::exists(data / "logs" / "late.log"));
  EXPECT_EQ(read_file(data / "runtime_state.json"), "{}");
}

TEST_F(SetupTest, MigrationIntoItselfDoesNothing) {
  write_file(data / "config.json", "{}");
  // Four spellings of one folder: as is, with a trailing separator, through a parent step, and
  // relative to the working directory. data/private does not exist here, so the third matches only
  // if the path is normalised without needing each part on disk.
  for (const fs::path& same : {data, data / "", data / "private" / "..", fs::relative(data, fs::current_path())}) {
    MigrationResult r = migrate_legacy_runtime(same, data);
    EXPECT_TRUE(r.skipped) << same;
    // A marker written here would make a later migration from a real old install be skipped.
    EXPECT_FALSE(fs::exists(data / LEGACY_MIGRATION_MARKER));
  }
}

// Failures are collected per listed item instead of ending the run. Each case breaks one item and
// leaves private/telegram.json good, so the test can see both the recorded error and the work that
// still went on.
TEST_F(SetupTest, FailedItemsAreRecordedByNameAndWithholdTheMarker) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& old, const fs::path& data)> arrange;
    // Name of the top-level item, not of the nested path that failed: a blocked data/sub is
    // reported under "data".
    std::string failed_item;
  };
  const std::vector<Case> cases = {
      {"folder blocked by a file at the target",
       [](const fs::path& old, const fs::path& data) {
         write_file(old / "data" / "sub" / "b.json", "b");
         write_file(data / "data" / "sub", "a file where a folder must go");
       },
       "data"},
      {"dangling link in a copied folder",
       [](const fs::path& old, const fs::path&) {
         fs::create_directories(old / "logs");
         // The link target does not exist, so the entry is listed in the folder but has no
         // contents to copy. It must count as an error and not be passed over silently.
         fs::create_symlink(old / "gone.log", old / "logs" / "brightloom.log");
       },
       "logs"},
      {"listed file that is a folder in the old install",
       [](const fs::path& old, const fs::path&) { fs::create_directories(old / "runtime_state.json"); },
       "runtime_state.json"},
      {"listed folder that is a file in the old install",
       [](const fs::path& old, const fs::path&) { write_file(old / "curve_backups", "x"); }, "curve_backups"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Every case gets its own pair of folders, so files or errors from one cannot affect the next.
    const fs::path old = tmp / ("old" + std::to_string(i));
    const fs::path target = tmp / ("data" + std::to_string(i));
    write_file(old / "private" / "telegram.json", "t");
    c.arrange(old, target);
    MigrationResult r = migrate_legacy_runtime(old, target);
    // Stops the test on a wrong count, because the next line indexes the first element.
    ASSERT_EQ(r.errors.size(), 1u) << c.label;
    // rfind with start position 0 can match only at the beginning, so this checks that the message
    // starts with the item name, a colon and a blank.
    EXPECT_EQ(r.errors[0].rfind(c.failed_item + ": ", 0), 0u) << c.label << ": " << r.errors[0];
    EXPECT_FALSE(r.marker_written) << c.label;
    EXPECT_FALSE(fs::exists(target / LEGACY_MIGRATION_MARKER)) << c.label;
    // Items that did not fail are still copied.
    EXPECT_EQ(read_file(target / "private" / "telegram.json"), "t") << c.label;
  }
}

// Follows one data folder through three starts: a partial failure, a completed retry and a skipped
// run. The retry relies on the withheld marker, and on existing target files being kept, so work
// already done is neither lost nor overwritten.
TEST_F(SetupTest, HalfFailedCopyIsCompletedByTheNextStart) {
  const fs::path old = tmp / "old";
  write_file(old / "config.json", "old config");
  write_file(old / "data" / "a.json", "a");
  write_file(old / "data" / "sub" / "b.json", "b");
  write_file(old / "data" / "sub" / "deeper" / "c.json", "c");
  // A regular file where the folder sub must go. Both b.json and deeper/c.json lie behind it, yet
  // a single error is expected for the whole item.
  write_file(data / "data" / "sub", "blocker");

  MigrationResult first = migrate_legacy_runtime(old, data);
  ASSERT_EQ(first.errors.size(), 1u);
  EXPECT_NE(first.errors[0].find("sub"), std::string::npos) << first.errors[0];
  EXPECT_FALSE(first.marker_written);
  // The blocked neighbour does not stop the rest of the same folder from being copied.
  EXPECT_EQ(read_file(data / "data" / "a.json"), "a");

  // The user edits a copied file meanwhile, and an interrupted copy left its hidden sibling behind.
  write_file(data / "config.json", "edited config");
  fs::remove(data / "data" / "sub");
  // A leftover .migrating file must not be taken for a finished copy. The retry has to produce
  // b.json with the full contents and leave no such sibling.
  write_file(data / "data" / "sub" / "b.json.migrating", "partial");

  MigrationResult second = migrate_legacy_runtime(old, data);
  EXPECT_TRUE(second.errors.empty()) << second.errors.front();
  EXPECT_TRUE(second.marker_written);
  EXPECT_EQ(read_file(data / "config.json"), "edited config");
  EXPECT_EQ(read_file(data / "data" / "sub" / "b.json"), "b");
  EXPECT_FALSE(fs::exists(data / "data" / "sub" / "b.json.migrating"));
  EXPECT_EQ(read_file(data / "data" / "sub" / "deeper" / "c.json"), "c");

  MigrationResult third = migrate_legacy_runtime(old, data);
  EXPECT_TRUE(third.skipped);
}

// Here the target lies inside work, one of the folders being copied. Without leaving the target
// out, the copy would meet its own output and nest work/userdata inside itself again and again;
// notes.txt shows that the rest of work is still copied.
TEST_F(SetupTest, DataFolderInsideACopiedFolderIsNotCopiedIntoItself) {
  const fs::path old = tmp / "old";
  const fs::path nested = old / "work" / "userdata";
  write_file(old / "work" / "notes.txt", "n");
  MigrationResult r = migrate_legacy_runtime(old, nested);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(read_file(nested / "work" / "notes.txt"), "n");
  EXPECT_FALSE(fs::exists(nested / "work" / "userdata"));
}

TEST_F(SetupTest, MigrationDoesNotWriteThroughALinkAtTheTarget) {
  const fs::path old = tmp / "old";
  write_file(old / "private" / "telegram.json", "secret");
  fs::create_directories(data / "private");
  // The link dangles, and fs::exists follows links, so a plain existence check would report the
  // file as missing. Writing to that path would then create elsewhere.json outside the data
  // folder. The test accepts the link being kept or replaced, as long as nothing appears at its
  // destination.
  fs::create_symlink(tmp / "elsewhere.json", data / "private" / "telegram.json");
  MigrationResult r = migrate_legacy_runtime(old, data);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.json"));
}

// A data folder cannot be made below a regular file. Unlike a failed item this is thrown, since
// without a target folder there is nowhere to copy to or to record progress.
TEST_F(SetupTest, MigrationFailsWhenTheDataFolderCannotBeCreated) {
  write_file(tmp / "blocked", "file");
  write_file(tmp / "old" / "config.json", "{}");
  EXPECT_THROW(migrate_legacy_runtime(tmp / "old", tmp / "blocked" / "data"), OSError);
}

// ---------------------------------------------------------------- detection

TEST_F(SetupTest, NewestDataFolderWithAValidOriginWinsWithItsTerminal) {
  const fs::path standard = install_terminal(program_files / "MetaTrader 5");
  const fs::path broker = install_terminal(program_files / "Broker MT5");
  // Ages in hours are EEEE 0, CCCC 1, DDDD 2, AAAA 5 and BBBB 10. The three newest are unusable,
  // so AAAA wins, and its origin selects the broker's program even though a terminal also sits in
  // the standard folder.
  const fs::path a = add_data_folder("AAAA", broker.parent_path(), 5);
  const fs::path b = add_data_folder("BBBB", standard.parent_path(), 10);
  add_data_folder("CCCC", std::nullopt, 1);         // newer, no origin
  add_data_folder("DDDD", tmp / "uninstalled", 2);  // origin without a terminal
  fs::create_directories(terminals / "EEEE");       // no config folder: not a data folder
  set_age(terminals / "EEEE", 0);

  Mt5Installation found = detect_mt5_installation();
  EXPECT_EQ(found.executable, broker);
  EXPECT_EQ(found.data_dir, a);

  // At 3 hours BBBB is now newer than AAAA at 5, so both values must switch together. CCCC and
  // DDDD are still newer and still passed over.
  set_age(b, 3);
  found = detect_mt5_installation();
  EXPECT_EQ(found.executable, standard);
  EXPECT_EQ(found.data_dir, b);
}

TEST_F(SetupTest, WithoutAnyOriginTheFirstProgramAndTheNewestDataFolderAreTaken) {
  // The standard folder is looked at before the other sub-folders, which come in name order.
  install_terminal(program_files / "Alpha MT5");
  const fs::path standard = install_terminal(program_files / "MetaTrader 5");
  install_terminal(program_files_x86 / "MetaTrader 5");
  add_data_folder("OLD", std::nullopt, 9);
  // Its origin names a folder that does not exist, so no data folder can vouch for a program. The
  // two values are then chosen separately: the program by search order, the data folder by age, 1
  // hour against 9.
  const fs::path newest = add_data_folder("NEW", tmp / "nowhere", 1);

  Mt5Installation found = detect_mt5_installation();
  EXPECT_EQ(found.executable, standard);
  EXPECT_EQ(found.data_dir, newest);
}

TEST_F(SetupTest, NothingInstalledGivesTwoEmptyValues) {
  fs::create_directories(program_files / "Empty");
  EXPECT_EQ(detect_mt5_installation().executable, std::nullopt);
  EXPECT_EQ(detect_mt5_installation().data_dir, std::nullopt);
  // Repeats the search with the Terminal folder present but empty; before this line it did not
  // exist. Both must give empty values without an exception.
  fs::create_directories(terminals);
  Mt5Installation found = detect_mt5_installation();
  EXPECT_FALSE(found.executable);
  EXPECT_FALSE(found.data_dir);
}

// Feeds raw bytes to the decoder and compares the resulting folder, covering the choice of
// encoding, the trimming and the mapping of drive letters. No files are needed, because the result
// is expected even for folders that do not exist.
TEST_F(SetupTest, OriginTextDecoding) {
  const fs::path prefix = tmp / "wine";
  auto be = [](const std::string& ascii) {
    std::string out = "\xFE\xFF";
    // The zero byte is built with a count because a "\0" literal converts to an empty string. Each
    // ASCII character becomes 00 followed by its code, high byte first.
    for (char c : ascii) out += std::string(1, '\0') + c;
    return out;
  };
  auto le_no_bom = [](const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    return out;
  };
  // For the unpaired surrogate case the six bytes 2F 61 62 D8 A7 63 read as the little-endian
  // units 612F, D862, 63A7. D862 needs a low surrogate after it and 63A7 is none, so UTF-16 is
  // rejected; the same bytes are valid UTF-8. The literal is split before "c" because a hex escape
  // would otherwise take that letter as another digit.
  struct Case {
    std::string label;
    std::string bytes;
    // nullopt means the bytes give no usable folder: undecodable text, nothing but padding, or a
    // drive path that climbs above its root.
    std::optional<fs::path> folder;
  } cases[] = {
      {"UTF-16 LE with mark and line end", utf16le_with_bom("/opt/mt5\r\n"), fs::path("/opt/mt5")},
      {"UTF-16 LE padded with NUL and blanks", utf16le_with_bom(std::string(" /opt/mt5 \0\0", 12)), fs::path("/opt/mt5")},
      {"UTF-16 BE with mark", be("/opt/mt5"), fs::path("/opt/mt5")},
      {"UTF-16 LE without mark", le_no_bom(u"/opt/终端"), fs::path("/opt/终端")},
      {"UTF-8 with mark, odd length", "\xEF\xBB\xBF/opt/mt5", fs::path("/opt/mt5")},
      {"UTF-8 odd length", "/opt/mt", fs::path("/opt/mt")},
      {"unpaired surrogate falls back to UTF-8", "/ab\xD8\xA7" "c", fs::path("/ab\xD8\xA7" "c")},
      {"neither encoding", "/a\xFF", std::nullopt},
      {"only padding", utf16le_with_bom("\r\n  "), std::nullopt},
      {"empty file", "", std::nullopt},
      {"drive C into the prefix", utf16le_with_bom("C:\\Program Files\\MetaTrader 5"),
       prefix / "drive_c" / "Program Files" / "MetaTrader 5"},
      {"other drive through dosdevices", utf16le_with_bom("d:/MT5/"), prefix / "dosdevices" / "d:" / "MT5"},
      {"drive path leaving its root", utf16le_with_bom("C:\\..\\..\\etc"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_folder_from_bytes(c.bytes), c.folder) << c.label;
  }
}

// ---------------------------------------------------------------- first-run files

TEST_F(SetupTest, RuntimeLayoutIsCreatedAndABlockedFolderFails) {
  ensure_runtime_layout(data);
  for (std::string_view name : RUNTIME_LAYOUT_DIRECTORIES) EXPECT_TRUE(fs::is_directory(data / name)) << name;
  ensure_runtime_layout(data);  // existing folders are fine

  // The file takes the name of a folder the layout needs, so creation has to fail with an
  // exception instead of leaving an incomplete layout unnoticed.
  write_file(tmp / "other" / "logs", "a file");
  EXPECT_THROW(ensure_runtime_layout(tmp / "other"), OSError);
}

TEST_F(SetupTest, FirstRunWritesDefaultsWithoutAnyTerminalBinding) {
  // Even a terminal that is really installed is the user's to choose: it is not written.
  const fs::path program = install_terminal(program_files / "MetaTrader 5");
  add_data_folder("HASH", program.parent_path(), 1);

  DefaultConfigResult r = ensure_default_config(data);
  EXPECT_TRUE(r.config_written);
  EXPECT_TRUE(r.provider_written);
  EXPECT_TRUE(r.telegram_written);
  for (std::string_view name : RUNTIME_LAYOUT_DIRECTORIES) EXPECT_TRUE(fs::is_directory(data / name)) << name;
  EXPECT_FALSE(fs::exists(data / "config.json.tmp"));

  const std::string text = read_file(data / "config.json");
  // Pins the start of the file exactly: two-space indentation and telegram_config as the first
  // key.
  EXPECT_EQ(text.rfind("{\n  \"telegram_config\": ", 0), 0u);
  Json config = parse_json(text);
  // The expected keys come from the field table in table order, and the vectors are compared as
  // sequences, so a changed order fails as well as a missing key.
  std::vector<std::string> expected_keys;
  for (const ConfigField& f : config_fields()) {
    if (f.first_run && !is_terminal_binding_key(f.name)) expected_keys.emplace_back(f.name);
  }
  std::vector<std::string> keys;
  for (const auto& item : config.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, expected_keys);
  // The expected list follows the table by itself; the fixed count makes a field added to or
  // removed from the first-run set show up here.
  EXPECT_EQ(keys.size(), 73u);
  EXPECT_FALSE(config.contains("mt5_executable"));
  EXPECT_FALSE(config.contains("mt5_data_dir"));
  EXPECT_EQ(config["provider_config"], "private/provider.json");
  EXPECT_EQ(config["telegram_config"], "private/telegram.json");
  EXPECT_EQ(config["demo_curve_path"], "demo_data/demo_curve.csv");
  EXPECT_EQ(config["trading_end_hour_beijing"], 3);
  EXPECT_EQ(config["trading_symbol"], "XAUUSD");
  EXPECT_EQ(config["log_max_bytes"], 1048576);
  EXPECT_EQ(config["dry_run"], false);
  EXPECT_EQ(config["pure_ai_market_min_confidence"], 88.0);
  EXPECT_FALSE(config.contains("two_step_fixed_volume"));
  EXPECT_FALSE(config.contains("hybrid_max_pending_per_side"));

  // The protected files are sealed envelopes, and open to the first-run contents.
  for (const auto& [file, expected] : {std::pair{"provider.json", first_run_provider_settings()},
                                       std::pair{"telegram.json", first_run_telegram_settings()}}) {
    const fs::path path = data / "private" / file;
    Json envelope = parse_json(read_file(path));
    EXPECT_EQ(envelope.value("_secret_format", ""), SECRET_FORMAT) << file;
    // Finding such a word in the raw file would mean the contents were written in plain text
    // beside or instead of the sealed data.
    EXPECT_EQ(read_file(path).find("BotToken"), std::string::npos) << file;
    EXPECT_EQ(read_file(path).find("deepseek"), std::string::npos) << file;
    EXPECT_EQ(load_secret_json(path), expected) << file;
  }
  Json provider = first_run_provider_settings()["provider"];
  EXPECT_EQ(provider["name"], "自动识别");
  EXPECT_EQ(provider["api_key"], "");
  EXPECT_EQ(provider["qorv"]["_provider_kind"], "qorv_ulvane_one");
  const std::string qorv_url = provider["qorv"]["base_url"];
  // The suffix is 13 characters long. A shorter URL would make the unsigned subtraction wrap and
  // substr throw, so the test would still fail.
  EXPECT_EQ(qorv_url.substr(qorv_url.size() - 13), "/v1/ulvaneone");
  EXPECT_EQ(qorv_url.rfind("https://", 0), 0u);

  // Everything present: nothing is looked at or written again.
  const auto stamp = fs::last_write_time(data / "config.json");
  DefaultConfigResult again = ensure_default_config(data);
  EXPECT_FALSE(again.config_written || again.provider_written || again.telegram_written);
  // An unchanged time shows the file was not rewritten, which comparing contents alone would miss
  // if the same defaults were written again.
  EXPECT_EQ(fs::last_write_time(data / "config.json"), stamp);
}

TEST_F(SetupTest, DetectionForTheSettingsWindowNeverRaises) {
  const fs::path program = install_terminal(program_files / "MetaTrader 5");
  EXPECT_EQ(try_detect_mt5_installation().executable, program);
  // The detector can be passed in, which lets the test raise a listing error on demand; the
  // wrapper must turn it into two empty values. The explicit return type is needed because a body
  // that just throws would otherwise be deduced as void.
  const Mt5Installation none = try_detect_mt5_installation(
      []() -> Mt5Installation { throw PermissionError("cannot list Terminal: Permission denied"); });
  EXPECT_FALSE(none.executable);
  EXPECT_FALSE(none.data_dir);
}

TEST_F(SetupTest, ProtectedFilesAreTheOwnersAloneAfterAFirstStart) {
  fs::create_directories(data / "private");
  // The folder already exists with mode 0777, so creating it with a strict mode would change
  // nothing. Its permissions have to be tightened explicitly to reach 0700.
  fs::permissions(data / "private", fs::perms::all);  // as an older version may have left it
  ensure_default_config(data);
  struct stat st {};
  ASSERT_EQ(::stat((data / "private").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"provider.json", "telegram.json"}) {
    ASSERT_EQ(::stat((data / "private" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(SetupTest, OnlyTheMissingFirstRunFileIsWritten) {
  install_terminal(program_files / "MetaTrader 5");
  // Neither existing file can be parsed, so the run succeeds only if their presence is checked
  // without reading them as settings.
  write_file(data / "config.json", "not even JSON");
  write_file(data / "private" / "provider.json", "someone's provider file");

  DefaultConfigResult r = ensure_default_config(data);
  EXPECT_FALSE(r.config_written);
  EXPECT_FALSE(r.provider_written);
  EXPECT_TRUE(r.telegram_written);
  EXPECT_EQ(read_file(data / "config.json"), "not even JSON");
  EXPECT_EQ(read_file(data / "private" / "provider.json"), "someone's provider file");
  EXPECT_EQ(load_secret_json(data / "private" / "telegram.json"), first_run_telegram_settings());

  // The fixed paths are used whatever an existing settings file names.
  fs::remove(data / "private" / "provider.json");
  write_file(data / "config.json", R"({"provider_config": "elsewhere/p.json"})");
  r = ensure_default_config(data);
  EXPECT_TRUE(r.provider_written);
  EXPECT_TRUE(fs::exists(data / "private" / "provider.json"));
  // Had the path in config.json been followed, the provider file would have gone into this folder.
  EXPECT_FALSE(fs::exists(data / "elsewhere"));
}

}  // namespace
}  // namespace brightloom
