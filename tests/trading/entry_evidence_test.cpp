#include "brightloom/trading/entry_evidence.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using Times = std::vector<double>;

// An old modification time: a file whose version can be trusted without reading it again.
void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::string order(const char* event, double stamp, const char* trade = nullptr) {
  Json record{{"event", event}, {"filled_timestamp", stamp}};
  if (trade) record["trade_id"] = trade;
  return record.dump();
}

TEST(EntryEvidenceIndex, RereadsOnlyNewOrChangedFilesAndDropsRemovedOnes) {
  testing::TempDir root;
  const fs::path lifecycle = root / "lifecycle";
  const fs::path orders = root / "orders";
  const double now = 1'700'000'000;
  const double t = now - 1000;
  write_json_atomic(lifecycle / "a.json", Json{{"trade_id", "T1"}, {"filled_timestamp", t}});
  testing::write_file(lifecycle / "b.json", "{broken");
  testing::write_file(orders / "x.txt", order("entry_filled", t + 30, "T1"));  // the archive's trade
  testing::write_file(orders / "y.txt", order("entry_filled", t + 600));
  testing::write_file(orders / "z.txt", order("entry_filled", t + 801));  // within 2 s of the open trade
  testing::write_file(orders / "w.txt", order("entry_submitted", t + 900));
  for (const char* name : {"a.json", "b.json"}) age(lifecycle / name);
  for (const char* name : {"x.txt", "y.txt", "z.txt", "w.txt"}) age(orders / name);
  const Json active{{"trade_id", "T2"}, {"filled_timestamp", t + 800}};
  auto offsets = [&](Times times) {
    for (double& time : times) time -= t;
    return times;
  };

  EntryEvidenceIndex index({{"broker_position_id", "trade_id"}, {"broker_position_id", "position_ticket", "trade_id"}});
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{0, 600, 800}));
  EXPECT_EQ(index.files_read(), 6u);
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{0, 600, 800}));
  EXPECT_EQ(index.files_read(), 6u);  // unchanged files are not read again

  testing::write_file(orders / "v.txt", order("entry_filled", t + 300));
  age(orders / "v.txt");
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{0, 300, 600, 800}));
  EXPECT_EQ(index.files_read(), 7u);

  // Rewritten in place, same size.
  testing::write_file(orders / "y.txt", order("entry_passed", t + 600));
  ASSERT_EQ(fs::file_size(orders / "y.txt"), order("entry_filled", t + 600).size());
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{0, 300, 800}));
  EXPECT_EQ(index.files_read(), 8u);
  // Rewritten again within the same timestamp tick: size and time alone cannot tell, so a fresh
  // file is read again.
  const auto stamp = fs::last_write_time(orders / "y.txt");
  testing::write_file(orders / "y.txt", order("entry_filled", t + 600));
  fs::last_write_time(orders / "y.txt", stamp);
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{0, 300, 600, 800}));

  // A removed archive drops out; its trade now counts from its order record.
  fs::remove(lifecycle / "a.json");
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{30, 300, 600, 800}));

  // A folder removed and made again.
  fs::remove_all(orders);
  testing::write_file(orders / "u.txt", order("entry_filled", t + 100));
  EXPECT_EQ(offsets(index.entry_times(root.path(), active, now)), (Times{100, 800}));
  EXPECT_EQ(offsets(index.entry_times(root.path(), std::nullopt, now)), (Times{100}));
}

}  // namespace
}  // namespace brightloom
