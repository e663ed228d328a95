#include "brightloom/platform/folder_watch.h"

#include <filesystem>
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

TEST(ListFolderFiles, RegularFilesOfOneExtension) {
  testing::TempDir root;
  for (const char* name : {"a.txt", "b.json", ".txt", "c.txt.tmp"}) testing::write_file(root / name, "12");
  fs::create_directories(root / "d.txt");
  const std::vector<FolderFile> files = list_folder_files(root.path(), ".txt");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[0].size, 2u);
  EXPECT_TRUE(files[0].recent);
  EXPECT_TRUE(list_folder_files(root / "missing", ".txt").empty());
}

}  // namespace
}  // namespace brightloom::platform
