#include "brightloom/platform/folder_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brightloom::platform {
namespace {

namespace fs = std::filesystem;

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
  }
}

TEST(FolderFiles, ListsRegularFilesOfOneExtensionAndReadsThemWithTheirVersion) {
  testing::TempDir root;
  for (const char* name : {"a.txt", "b.json", ".txt", "c.txt.tmp"}) testing::write_file(root / name, "12");
  fs::create_directories(root / "d.txt");
  ASSERT_EQ(::mkfifo((root / "e.txt").c_str(), 0600), 0);
  fs::create_symlink(root / "b.json", root / "f.txt");
  std::vector<std::string> names = list_folder_files(root.path(), ".txt");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "f.txt"}));
  EXPECT_TRUE(list_folder_files(root / "missing", ".txt").empty());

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
}

}  // namespace
}  // namespace brightloom::platform
