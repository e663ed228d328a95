#include "brightloom/trading/entry_evidence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/platform/folder_watch.h"
#include "support/file_faults.h"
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

  EntryEvidenceIndex index(mt5_entry_identity());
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

TEST(EntryEvidenceIndex, ReadsAgainAKnownFileChangedBehindItsModificationTime) {
  const double now = 1'700'000'000;
  const double t = now - 1000;
  // Each change keeps the size and puts the old modification time back.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&, const std::string&)>>> changes{
      {"rewritten in place (touch -r)",
       [](const fs::path& file, const std::string& bytes) {
         const auto before = platform::file_version(file);
         const auto stamp = fs::last_write_time(file);
         do {  // the status change time moves in clock ticks: rewrite until one has passed
           testing::write_file(file, bytes);
           fs::last_write_time(file, stamp);
         } while (platform::file_version(file)->changed_ns == before->changed_ns);
       }},
      {"replaced by a rename",
       [](const fs::path& file, const std::string& bytes) {
         const fs::path temporary = file.string() + ".tmp";
         testing::write_file(temporary, bytes);
         fs::last_write_time(temporary, fs::last_write_time(file));
         fs::rename(temporary, file);
       }},
  };
  for (const auto& [what, change] : changes) {
    testing::TempDir root;
    const fs::path file = root / "orders" / "x.txt";
    testing::write_file(file, order("entry_filled", t + 100));
    age(file);
    EntryEvidenceIndex index(exchange_entry_identity());
    EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), (Times{t + 100})) << what;
    change(file, order("entry_filled", t + 200));
    EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), (Times{t + 200})) << what;
    EXPECT_EQ(index.files_read(), 2u) << what;
  }
}

TEST(EntryEvidenceIndex, KeepsEvidenceItCannotLookAtNowAndLooksAgainAtTheNextCall) {
  const double now = 1'700'000'000;
  const double t = now - 1000;
  // The archive is a link into a folder no watch sees, so taking its access away and giving it back
  // leaves no change signal: only the index's own retry can find it again.
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<void>(const fs::path&)>>> faults{
      {"the folder cannot be listed", [](const fs::path&) { return testing::exhaust_descriptors(); }},
      {"the file cannot be examined", [](const fs::path& vault) { return testing::deny_access(vault); }},
      {"the file cannot be read", [](const fs::path& vault) { return testing::deny_access(vault / "a.json"); }},
  };
  for (const auto& [what, fault] : faults) {
    testing::TempDir root;
    const fs::path vault = root / "vault";
    write_json_atomic(vault / "a.json", Json{{"trade_id", "T1"}, {"filled_timestamp", t}});
    age(vault / "a.json");
    fs::create_directories(root / "lifecycle");
    fs::create_symlink(vault / "a.json", root / "lifecycle" / "a.json");
    testing::write_file(root / "orders" / "x.txt", order("entry_filled", t + 600));
    age(root / "orders" / "x.txt");
    EntryEvidenceIndex index(exchange_entry_identity());
    EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), (Times{t, t + 600})) << what;

    write_json_atomic(vault / "a.json", Json{{"trade_id", "T1"}, {"filled_timestamp", t + 5}});
    age(vault / "a.json");
    testing::write_file(root / "lifecycle" / "note.tmp", "");  // a change signal, and no evidence
    {
      const auto denied = fault(vault);
      EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), (Times{t, t + 600})) << what;
    }
    EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), (Times{t + 5, t + 600})) << what;
  }
}

// The engines' identity fields as their records carry them: an order named by any of them is the
// archived entry's, one named otherwise is another entry.
TEST(EntryEvidenceIndex, EachTraderKnowsAnEntryByItsVenuesIdentityFields) {
  const double now = 1'700'000'000;
  const double t = now - 1000;
  struct Case {
    const char* trader;
    const EntryIdentityFields& fields;
    const char* archive_key;
    const char* order_key;
    bool same_entry;
  };
  const Case cases[] = {
      {"mt5", mt5_entry_identity(), "broker_position_id", "broker_position_id", true},
      {"mt5", mt5_entry_identity(), "broker_position_id", "position_identifier", true},
      {"mt5", mt5_entry_identity(), "broker_position_id", "position_ticket", true},
      {"mt5", mt5_entry_identity(), "trade_id", "trade_id", true},
      {"mt5", mt5_entry_identity(), "broker_position_id", "broker_trade_id", false},
      {"exchange", exchange_entry_identity(), "trade_id", "trade_id", true},
      {"exchange", exchange_entry_identity(), "trade_id", "broker_trade_id", true},
      {"exchange", exchange_entry_identity(), "broker_trade_id", "broker_position_id", true},
      {"exchange", exchange_entry_identity(), "trade_id", "position_ticket", false},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    write_json_atomic(root / "lifecycle" / "a.json", Json{{c.archive_key, "E1"}, {"filled_timestamp", t}});
    write_json_atomic(root / "orders" / "x.txt",
                      Json{{"event", "entry_filled"}, {c.order_key, "E1"}, {"filled_timestamp", t + 30}});
    EntryEvidenceIndex index(c.fields);
    EXPECT_EQ(index.entry_times(root.path(), std::nullopt, now), c.same_entry ? Times{t} : (Times{t, t + 30}))
        << c.trader << " " << c.archive_key << " / " << c.order_key;
  }
}

}  // namespace
}  // namespace brightloom
