#include "brightloom/platform/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_faults.h"
#include "support/temp_dir.h"

namespace brightloom::platform {
namespace {

namespace fs = std::filesystem;

// The descriptor of the kernel watch this process holds on `folder`, or -1, as the inotify
// instance's fdinfo lists it (in hex): a watch removed and added again gets a new one.
int kernel_watch_of(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != "anon_inode:inotify") continue;
    std::ifstream fdinfo("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(fdinfo, line);) {
      unsigned descriptor = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%x ino:%llx", &descriptor, &inode) == 2 && inode == info.st_ino) {
        return static_cast<int>(descriptor);
      }
    }
  }
  return -1;
}

TEST(FolderWatch, ReportsEveryChangeOfTheListedFiles) {
  testing::TempDir root;
  const fs::path folder = root / "orders";
  FolderWatch watch(folder);
  EXPECT_TRUE(watch.changed());  // missing
  EXPECT_TRUE(watch.changed());
  testing::write_file(folder / "a.txt", "1");
  EXPECT_TRUE(watch.changed());  // now watched
  EXPECT_FALSE(watch.changed());

  // A second watch of the same folder outlives the first.
  auto other = std::make_unique<FolderWatch>(folder);
  EXPECT_TRUE(other->changed());
  EXPECT_FALSE(other->changed());
  other.reset();

  // A second watch alive through every change: the first one reading the events hides none of them.
  FolderWatch second(folder);
  EXPECT_TRUE(second.changed());
  EXPECT_FALSE(second.changed());

  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"written in place", [&] { testing::write_file(folder / "a.txt", "2"); }},
      {"touched", [&] { fs::last_write_time(folder / "a.txt", fs::file_time_type::clock::now()); }},
      {"added", [&] { testing::write_file(folder / "b.txt", "3"); }},
      {"renamed", [&] { fs::rename(folder / "b.txt", folder / "c.txt"); }},
      {"removed", [&] { fs::remove(folder / "c.txt"); }},
      {"replaced", [&] { fs::remove_all(folder), testing::write_file(folder / "a.txt", "4"); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_TRUE(watch.changed()) << what;
    EXPECT_FALSE(watch.changed()) << what;
    EXPECT_TRUE(second.changed()) << what;
    EXPECT_FALSE(second.changed()) << what;
  }
}

TEST(FolderWatch, KeepsItsKernelWatchWhileTheFolderStands) {
  testing::TempDir root;
  FolderWatch watch(root.path());
  EXPECT_TRUE(watch.changed());
  const int kernel_watch = kernel_watch_of(root.path());
  ASSERT_GE(kernel_watch, 0);
  for (const char* name : {"a.txt", "b.txt"}) {
    testing::write_file(root / name, "1");
    EXPECT_TRUE(watch.changed()) << name;
    EXPECT_EQ(kernel_watch_of(root.path()), kernel_watch) << name;
  }
}

TEST(FolderFiles, ListsRegularFilesOfOneExtensionAndReadsThemWithTheirVersion) {
  testing::TempDir root;
  for (const char* name : {"a.txt", "b.json", ".txt", "c.txt.tmp"}) testing::write_file(root / name, "12");
  fs::create_directories(root / "d.txt");
  ASSERT_EQ(::mkfifo((root / "e.txt").c_str(), 0600), 0);
  fs::create_symlink(root / "b.json", root / "f.txt");
  std::vector<std::string> names = list_folder_files(root.path(), ".txt").value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "f.txt"}));
  // No folder there is no files; a folder that cannot be listed now is not.
  EXPECT_EQ(list_folder_files(root / "missing", ".txt"), std::vector<std::string>{});
  EXPECT_EQ(list_folder_files(root / "a.txt", ".txt"), std::vector<std::string>{});
  {
    const auto exhausted = testing::exhaust_descriptors();
    EXPECT_EQ(list_folder_files(root.path(), ".txt"), std::nullopt);
  }

  const auto read = read_file_with_version(root / "a.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "12");
  EXPECT_EQ(read->version.size, 2u);
  EXPECT_TRUE(read->version.recent);
  EXPECT_TRUE(file_version(root / "a.txt")->same_as(read->version));
  testing::write_file(root / "a.txt", "345");
  EXPECT_FALSE(file_version(root / "a.txt")->same_as(read->version));
  EXPECT_FALSE(read_file_with_version(root / "e.txt"));  // a pipe: refused, not waited on
  EXPECT_FALSE(file_version(root / "d.txt"));

  // Rewritten in place keeping the size, the modification time put back: the status change time tells.
  const FileVersion before = *file_version(root / "a.txt");
  const timespec times[2] = {{0, UTIME_OMIT}, {before.modified_ns / 1'000'000'000, before.modified_ns % 1'000'000'000}};
  FileVersion after;
  do {  // the status change time moves in clock ticks: rewrite until one has passed
    testing::write_file(root / "a.txt", "678");
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
    after = *file_version(root / "a.txt");
  } while (after.changed_ns == before.changed_ns);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modified_ns, before.modified_ns);
  EXPECT_FALSE(after.same_as(before));

  // Whether a miss may pass: nothing regular there is final, a failure to look is not.
  testing::write_file(root / "locked" / "g.txt", "1");
  fs::create_symlink(root / "loop.txt", root / "loop.txt");
  const auto none = [] { return std::shared_ptr<void>(); };
  struct Miss {
    const char* what;
    fs::path file;
    std::function<std::shared_ptr<void>()> fault;
    bool read_failed;
    std::optional<bool> examine_failed;  // nullopt: examined all the same
  };
  const Miss misses[] = {
      {"missing", root / "none.txt", none, false, false},
      {"a pipe", root / "e.txt", none, false, false},
      {"a folder", root / "d.txt", none, false, false},
      {"a link loop", root / "loop.txt", none, false, false},
      {"in a folder that cannot be searched", root / "locked" / "g.txt",
       [&] { return testing::deny_access(root / "locked"); }, true, true},
      {"no descriptor free", root / "a.txt", testing::exhaust_descriptors, true, std::nullopt},
  };
  for (const Miss& miss : misses) {
    const auto fault = miss.fault();
    bool failed = !miss.read_failed;
    EXPECT_FALSE(read_file_with_version(miss.file, &failed)) << miss.what;
    EXPECT_EQ(failed, miss.read_failed) << miss.what;
    failed = !miss.examine_failed.value_or(false);
    EXPECT_EQ(file_version(miss.file, &failed).has_value(), !miss.examine_failed) << miss.what;
    EXPECT_EQ(failed, miss.examine_failed.value_or(false)) << miss.what;
  }
  fs::create_symlink(root / "locked" / "g.txt", root / "h.txt");
  {
    const auto denied = testing::deny_access(root / "locked");
    EXPECT_EQ(list_folder_files(root / "locked", ".txt"), std::nullopt);
    // A link whose target cannot be examined is listed: reading it meets the error.
    const auto names = list_folder_files(root.path(), ".txt");
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "h.txt"), names->end());
  }
}

}  // namespace
}  // namespace brightloom::platform
