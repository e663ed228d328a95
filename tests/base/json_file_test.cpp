/*
 * Checks how files are replaced atomically, left alone when nothing changed, and set aside when
 * damaged. The tests work in temporary folders and compare exact bytes together with the folder
 * listing, so a leftover temporary file counts as a failure just as wrong content does. Failures
 * are provoked for real, with a file size limit and a target that cannot be replaced, and a second
 * thread rewrites a file while it is being read.
 */
#include "brightloom/base/json_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order, while the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Caps the size of any file this process writes, so a write fails half-way like on a full disk.
class ScopedFileSizeLimit {
 public:
  // Going over the limit raises SIGXFSZ, which by default kills the process. It is ignored before
  // the limit drops, so the write call reports an error instead.
  explicit ScopedFileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    // Only the soft limit is lowered; the untouched hard limit lets the destructor raise it again
    // without privileges. The cap holds for the whole process, so keep the scope short.
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler comes back last, so the signal stays ignored for as long as the low limit is in
    // force.
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporarySibling) {
  testing::TempDir tmp;
  // The "state" folder does not exist yet, so the first write has to create it.
  const fs::path target = tmp / "state/config.json";
  write_json_atomic(target, Json{{"a", "金"}});
  write_json_atomic(target, Json{{"a", 2}});
  EXPECT_EQ(testing::read_file(target), "{\n  \"a\": 2\n}");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});

  // A named temporary file is used and consumed the same way.
  AtomicWriteOptions options;
  options.temp_path = tmp / "state/config.json.tmp";
  write_file_atomic(target, "{}", options);
  EXPECT_EQ(testing::read_file(target), "{}");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, AFailedWriteKeepsTheOldTargetAndRemovesItsTemporaryFile) {
  testing::TempDir tmp;
  const fs::path target = tmp / "journal.json";
  // The byte-order mark and CR LF would not survive a read and rewrite, so equal bytes later mean
  // the file was left alone.
  const std::string old_bytes = "\xEF\xBB\xBF{\"kept\": [1, 2, 3]}\r\n";
  testing::write_file(target, old_bytes);
  {
    ScopedFileSizeLimit limit(4096);  // the new bytes stop at 4 KiB
    EXPECT_THROW(write_file_atomic(target, std::string(64 * 1024, 'x')), OSError);
  }
  EXPECT_EQ(testing::read_file(target), old_bytes);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"journal.json"});

  // A rename that cannot land (the target is a folder with content) fails the same clean way.
  const fs::path folder_target = tmp / "busy";
  testing::write_file(folder_target / "inner.txt", "inner");
  // This time the new bytes are written in full and only the last step fails, so the clean-up has
  // to cover the rename as well as the write.
  EXPECT_THROW(write_file_atomic(folder_target, "{}"), OSError);
  EXPECT_EQ(testing::read_file(folder_target / "inner.txt"), "inner");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"busy", "journal.json"}));
}

TEST(AtomicWrite, AReaderNeverSeesATornFileWhileAnotherThreadRewritesIt) {
  testing::TempDir tmp;
  const fs::path target = tmp / "market.json";
  // Two versions of different sizes, each far larger than one write call of the reader's buffer.
  const std::string first = "{\"v\": \"" + std::string(300 * 1024, 'a') + "\"}";
  const std::string second = "{\"v\": \"" + std::string(200 * 1024, 'b') + "\"}";
  write_file_atomic(target, first);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The file starts as first, and even rounds write second, so each round changes the content;
    // the 60th leaves first in place.
    for (int i = 0; i < 60; ++i) write_file_atomic(target, i % 2 == 0 ? second : first);
    done = true;
  });
  int reads = 0;
  int torn = 0;
  // At least ten reads are made even when the writer finishes early.
  while (!done || reads < 10) {
    const std::string seen = read_text_file(target);  // the target is always there
    // A cut or mixed file equals neither version.
    if (seen != first && seen != second) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"market.json"});
}

// The inode and modification time of a file: what an untouched file keeps.
std::pair<ino_t, fs::file_time_type> identity_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Replacing by rename brings in another inode. The time is compared too, since a file system may
  // reuse a freed inode number.
  return {st.st_ino, fs::last_write_time(path)};
}

TEST(AtomicWriteIfChanged, WritesOnlyBytesThatDifferFromTheFile) {
  testing::TempDir tmp;
  const fs::path target = tmp / "state/runtime.json";
  EXPECT_TRUE(write_json_atomic_if_changed(target, Json{{"mode", "IDLE"}}));  // a missing file is written
  const auto first = identity_of(target);
  // Moving the time back an hour makes a rewrite visible even where the file system's clock is
  // coarse.
  fs::last_write_time(target, first.second - std::chrono::hours(1));
  const auto aged = identity_of(target);

  EXPECT_FALSE(write_json_atomic_if_changed(target, Json{{"mode", "IDLE"}}));
  EXPECT_EQ(identity_of(target), aged);

  // Same size, other bytes; then a byte-order mark the new bytes lack; then a new permission.
  EXPECT_TRUE(write_json_atomic_if_changed(target, Json{{"mode", "BUSY"}}));
  EXPECT_EQ(testing::read_file(target), "{\n  \"mode\": \"BUSY\"\n}");
  testing::write_file(target, "\xEF\xBB\xBF{}");
  EXPECT_TRUE(write_file_atomic_if_changed(target, "{}"));
  EXPECT_EQ(testing::read_file(target), "{}");
  AtomicWriteOptions private_file;
  private_file.file_mode = 0600;
  fs::permissions(target, fs::perms(0644));
  // The bytes already match; the mode 0644 against the requested 0600 is reason enough to write.
  // Once both agree, the next call does nothing.
  EXPECT_TRUE(write_file_atomic_if_changed(target, "{}", private_file));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(write_file_atomic_if_changed(target, "{}", private_file));
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"runtime.json"});
}

TEST(AtomicWriteIfChanged, JsonFileMatchesIgnoresOnlyTheNamedTopLevelMembers) {
  testing::TempDir tmp;
  const fs::path target = tmp / "runtime.json";
  EXPECT_FALSE(json_file_matches(target, Json::object()));  // missing
  testing::write_file(target, R"({"mode":"IDLE","times":[1.5,2],"saved_at_ns":17})");
  EXPECT_TRUE(json_file_matches(target, Json{{"mode", "IDLE"}, {"times", {1.5, 2}}}, {"saved_at_ns"}));
  // An ignored member may differ, as 99 against 17 here, or be missing from the value, as in the
  // line above; without the ignore list the extra member is a difference.
  EXPECT_TRUE(json_file_matches(target, Json{{"mode", "IDLE"}, {"times", {1.5, 2}}, {"saved_at_ns", 99}}, {"saved_at_ns"}));
  EXPECT_FALSE(json_file_matches(target, Json{{"mode", "IDLE"}, {"times", {1.5, 2}}}));
  EXPECT_FALSE(json_file_matches(target, Json{{"mode", "BUSY"}, {"times", {1.5, 2}}}, {"saved_at_ns"}));
  testing::write_file(target, "{not json");
  // Text that does not parse counts as no match and does not throw, so a caller can go on to
  // write.
  EXPECT_FALSE(json_file_matches(target, Json::object()));
}

TEST(DamagedFiles, AreSetAsideWithTheirTimeAndReported) {
  testing::TempDir tmp;
  // The fraction is dropped in the file name: the .75 leaves 221320.
  const testing::FakeClock clock(1700000000.75);  // 2023-11-14 22:13:20 UTC
  const fs::path path = tmp / "memory.json";
  std::vector<std::string> told;
  const SetAsideNotice notice = [&](const fs::path& damaged, const fs::path& moved) {
    told.push_back(damaged.filename().string() + " -> " + moved.filename().string());
  };

  testing::write_file(path, "{not json");
  EXPECT_EQ(read_json_for_rewrite(path, [](const Json& v) { return v.is_object(); }, clock, notice), std::nullopt);
  testing::write_file(path, "[1]");
  // Valid JSON of the wrong shape is treated like broken text: the predicate rejects the array,
  // the file is moved away and nullopt is returned.
  EXPECT_EQ(read_json_for_rewrite(path, [](const Json& v) { return v.is_object(); }, clock, notice), std::nullopt);
  testing::write_file(path, "{\"ok\": 1}");
  // An accepted file is returned and stays in place, so told gains no third entry.
  EXPECT_EQ(read_json_for_rewrite(path, [](const Json& v) { return v.is_object(); }, clock, notice),
            (Json{{"ok", 1}}));

  // Both files were set aside in the same second, so the second name gets "-1" and does not
  // overwrite the first copy.
  EXPECT_EQ(told, (std::vector<std::string>{"memory.json -> memory.json.20231114T221320Z.corrupt",
                                            "memory.json -> memory.json.20231114T221320Z-1.corrupt"}));
  EXPECT_EQ(testing::read_file(tmp / "memory.json.20231114T221320Z.corrupt"), "{not json");
  EXPECT_EQ(testing::read_file(tmp / "memory.json.20231114T221320Z-1.corrupt"), "[1]");
}

}  // namespace
}  // namespace brightloom
