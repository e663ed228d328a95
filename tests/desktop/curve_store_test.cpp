/*
 * These tests fix the behaviour of an equity curve kept in a CSV file and shown from memory.
 * Appending writes rows to the file; refresh() reads the file into a point list, and the ranges,
 * gaps, thinning and compaction work from that list, so a test refreshes between writing and
 * inspecting. A store may be bound to one account identity, which filters both what it accepts
 * from snapshots and what it loads. A fake clock drives sample spacing, trading days, retention
 * and backup names.
 */
#include "brightloom/desktop/curve_store.h"

#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brightloom/base/csv.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeClock;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Files are compared byte for byte in places, so the line ending must be CRLF, as the store writes
// it.
const std::string kHeader = std::string(CURVE_HEADER) + "\r\n";

// Expected times are given in Beijing time, the zone of the file's time column, whatever the zone
// of the machine.
Moment bj(int y, int mo, int d, int h, int mi = 0, int s = 0) { return from_beijing(y, mo, d, h, mi, s); }

// The defaults form a snapshot that a store bound to "Broker-Live|12345" accepts; the refusal
// cases change one part at a time.
AccountState snapshot(double balance = 1000.0, double equity = 990.0, std::string login = "12345",
                      std::string server = "Broker-Live") {
  AccountState s;
  s.online = true;
  s.balance = balance;
  s.equity = equity;
  s.login = std::move(login);
  s.server = std::move(server);
  s.currency = "USD";
  return s;
}

// A nine-column file of `count` points one minute apart from `first`; balance rises by 1 a point,
// equity sits `gap(i)` below it.
std::string curve_file(Moment first, int count, double (*gap)(int) = nullptr) {
  std::string text = kHeader;
  for (int i = 0; i < count; ++i) {
    const double balance = 1000.0 + i;
    // Balance is 1000 plus the index, so a surviving row can be traced to its position: 1007 is
    // the row of minute seven.
    text += fmt::format("{},1,srv,USD,{:.8f},{:.8f},account_snapshot,unattributed,\r\n",
                        curve_time_text(first + std::chrono::minutes(i)), balance, balance - (gap ? gap(i) : 0.0));
  }
  return text;
}

struct CurveStoreFile : ::testing::Test {
  TempDir dir;
  // The clock stands still until a test moves it, so row times and backup names are exact.
  FakeClock clock{epoch_seconds(bj(2025, 3, 4, 10))};
  fs::path path = dir / "curves/account_curve.csv";

  CurveStore store(std::string_view identity = {}, std::int64_t display = 300) {
    return CurveStore(display, path, false, identity, clock);
  }
};

TEST_F(CurveStoreFile, AppendWritesHeaderThenRowsAtMostEvery8Seconds) {
  CurveStore s = store("Broker-Live|12345");
  ASSERT_TRUE(s.append_account(snapshot(1000.123456789, 990.5)));
  // Numbers are stored with eight decimals, so 1000.123456789 is rounded to 1000.12345679. A plain
  // sample also gets default texts in the last three columns.
  EXPECT_EQ(read_file(path), kHeader +
                                 "2025.03.04 10:00:00,12345,Broker-Live,USD,1000.12345679,990.50000000,"
                                 "account_snapshot,unattributed,需要MT5成交/余额流水回执归因\r\n");
  ASSERT_TRUE(s.refresh("all"));
  // Five seconds after the first row a plain sample is refused; three more make eight, which is
  // enough. The "fill" row written in between does not restart that wait.
  clock.advance(seconds(5));
  EXPECT_FALSE(s.append_account(snapshot()));
  // Samples carrying their own attribution are never held back.
  EXPECT_TRUE(s.append_account(snapshot(), "fill", "attributed", "order 7"));
  clock.advance(seconds(3));
  EXPECT_TRUE(s.append_account(snapshot()));
  ASSERT_TRUE(s.refresh("all"));
  ASSERT_EQ(s.points()->size(), 3u);
  EXPECT_EQ(s.points()->at(1).change_source, "fill");
  EXPECT_EQ(s.points()->at(1).source_detail, "order 7");
  EXPECT_EQ(s.points()->back().time, bj(2025, 3, 4, 10, 0, 8));
}

TEST_F(CurveStoreFile, RefusedSnapshotsWriteNothing) {
  // Reasons for refusal, in order: no snapshot, offline, zero balance, zero equity, not a number,
  // another login, another server.
  auto offline = snapshot();
  offline.online = false;
  const std::optional<AccountState> cases[] = {
      std::nullopt,          offline,
      snapshot(0.0, 10.0),   snapshot(10.0, 0.0),
      snapshot(std::nan(""), 10.0),
      snapshot(10.0, 9.0, "54321"), snapshot(10.0, 9.0, "12345", "Broker-Demo"),
  };
  CurveStore s = store("Broker-Live|12345");
  for (const auto& c : cases) EXPECT_FALSE(s.append_account(c));
  // A refused sample must not even create the file with its header.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(s.append_values(0.0, 5.0, "acct"));
  EXPECT_FALSE(s.append_values(5.0, -1.0, "acct"));
  EXPECT_FALSE(fs::exists(path));

  // Case and blanks around the parts do not make another account.
  CurveStore live = store("Broker-Live|88");
  // The identity is stored in lower case, so "broker-live " with a trailing blank still matches
  // once trimmed.
  EXPECT_EQ(live.account_identity(), "broker-live|88");
  EXPECT_TRUE(live.append_account(snapshot(10.0, 9.0, "88", "broker-live ")));
}

// The form is server, bar, login, trimmed and in lower case. With no server, a login that already
// contains a bar is taken as the whole identity, so "Srv|7" becomes "srv|7". With a server, the
// bar stays part of the login, giving "x|a|b". A lone bar counts as empty, but a server without a
// login keeps its bar.
TEST(CurveIdentity, CanonicalForm) {
  EXPECT_EQ(canonical_curve_identity(" 88 ", "Broker-LIVE"), "broker-live|88");
  EXPECT_EQ(canonical_curve_identity("Srv|7", ""), "srv|7");
  EXPECT_EQ(canonical_curve_identity("a|b", "x"), "x|a|b");
  EXPECT_EQ(canonical_curve_identity("", ""), "");
  EXPECT_EQ(canonical_curve_identity("|", ""), "");
  EXPECT_EQ(canonical_curve_identity("", "exchange"), "exchange|");
}

TEST_F(CurveStoreFile, ExchangeSamplesCarryIdentityAndCurrency) {
  CurveStore s = store();
  ASSERT_TRUE(s.append_values(500.0, 480.25, "martingale", "USDC"));
  ASSERT_TRUE(s.refresh("all"));
  const CurvePoint& p = s.points()->front();
  EXPECT_EQ(p.login, "martingale");
  EXPECT_EQ(p.server, "exchange");
  EXPECT_EQ(p.currency, "USDC");
  EXPECT_EQ(p.source_detail, CURVE_EXCHANGE_DETAIL);
  // The gap is balance minus equity: 500 - 480.25 = 19.75.
  EXPECT_DOUBLE_EQ(p.gap(), 19.75);
}

TEST_F(CurveStoreFile, LegacySixColumnFileIsUpgradedOnFirstAppend) {
  fs::create_directories(path.parent_path());
  // The columns are out of order, one is unknown and the second row is short. The upgrade must
  // place values by column name, drop the note column and leave out the short row.
  write_file(path,
             "equity,time,login,server,currency,balance,note\n"
             "99.5,2025.03.04 09:00:00,12345,Broker-Live,USD,100,x\n"
             "short,row\n");
  CurveStore s = store();
  ASSERT_TRUE(s.append_account(snapshot()));
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".migrate")));
  const auto records = csv::read_file(path);
  // Header, one upgraded row and the new sample. The old numbers keep their text, "100" and
  // "99.5", without being reformatted.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], csv::parse(std::string(CURVE_HEADER)).front());
  EXPECT_EQ(records[1], (csv::Record{"2025.03.04 09:00:00", "12345", "Broker-Live", "USD", "100", "99.5",
                                     "account_snapshot", "unattributed", ""}));
  EXPECT_EQ(records[2][0], "2025.03.04 10:00:00");
  ASSERT_TRUE(s.refresh("all"));
  EXPECT_EQ(s.points()->size(), 2u);

  // Without a currency column the file cannot be upgraded and is never appended to.
  const std::string old = "time,login,server,balance,equity\n2025.03.04 09:00:00,1,s,100,100\n";
  write_file(path, old);
  CurveStore other = store();
  EXPECT_FALSE(other.append_account(snapshot()));
  // A refused upgrade must leave the user's old file byte for byte as it was.
  EXPECT_EQ(read_file(path), old);
}

TEST_F(CurveStoreFile, ReloadFiltersIdentitySkipsBadRowsAndKeepsPointsOfADeletedFile) {
  fs::create_directories(path.parent_path());
  write_file(path, kHeader +
                       "2025.03.04 09:00:00,,,USD,100,100,,,\r\n"                       // no identity
                       "2025.03.04 09:01:00,12345,BROKER-live,USD,101,100.5,,,\r\n"     // ours
                       "2025.03.04 09:02:00,999,Broker-Live,USD,102,102,,,\r\n"         // another login
                       "2025-03-04 09:03:00,12345,Broker-Live,USD,103,103,,,\r\n"       // wrong time format
                       "2025.03.04 09:04:00,12345,Broker-Live,USD,abc,103,,,\r\n"       // not a number
                       "2025.03.04 09:05:00,12345,Broker-Live,USD,105\r\n"              // missing equity
                       "2025.03.04 09:06:00,12345,Broker-Live\r\n");                    // missing balance
  CurveStore plain = store();
  ASSERT_TRUE(plain.refresh("all"));
  // An unbound store keeps the rows of 09:00, 09:01 and 09:02, whoever they belong to; the other
  // four are malformed and skipped one by one without failing the load.
  EXPECT_EQ(plain.points()->size(), 3u);
  CurveStore scoped = store("Broker-Live|12345");
  ASSERT_TRUE(scoped.refresh("all"));
  // Bound to an account, the same file yields only the 09:01 row. The row without any identity is
  // dropped too, and the server name matches despite its case.
  ASSERT_EQ(scoped.points()->size(), 1u);
  const CurvePoint& p = scoped.points()->front();
  EXPECT_EQ(p.time, bj(2025, 3, 4, 9, 1));
  EXPECT_EQ(p.change_source, "account_snapshot");  // empty text takes the default
  EXPECT_EQ(p.attribution_status, "unattributed");
  EXPECT_EQ(p.source_detail, "");

  EXPECT_FALSE(scoped.refresh("all"));  // unchanged file: not read again
  fs::remove(path);
  // A missing file is not read as an empty curve: refresh() reports no change and the loaded
  // points stay.
  EXPECT_FALSE(scoped.refresh("all"));
  EXPECT_EQ(scoped.points()->size(), 1u);
}

TEST_F(CurveStoreFile, RangesFollowTheTradingDay) {
  fs::create_directories(path.parent_path());
  std::string text = kHeader;
  // A trading day runs from 06:00 to 05:59:59 Beijing time, so the points sit on both sides of
  // that edge.
  for (Moment t : {bj(2025, 2, 24, 12), bj(2025, 2, 26, 12), bj(2025, 3, 3, 5, 59, 59), bj(2025, 3, 3, 6),
                   bj(2025, 3, 4, 5, 59, 59), bj(2025, 3, 4, 6, 30)}) {
    text += fmt::format("{},1,s,USD,{},{},,,\r\n", curve_time_text(t), 100 + (t.time_since_epoch().count() % 7),
                        100);
  }
  write_file(path, text);
  CurveStore s = store();
  ASSERT_TRUE(s.refresh("all"));
  auto times = [&](std::string_view range) {
    std::vector<Moment> out;
    for (const CurvePoint& p : s.selected(range)) out.push_back(p.time);
    return out;
  };
  EXPECT_EQ(times("date:2025-03-03"), (std::vector<Moment>{bj(2025, 3, 3, 6), bj(2025, 3, 4, 5, 59, 59)}));
  // 05:59:59 on 3 March still belongs to the trading day of 2 March.
  EXPECT_EQ(times("date:2025-03-02"), (std::vector<Moment>{bj(2025, 3, 3, 5, 59, 59)}));
  // A date that does not exist and a text that is no date both select nothing, without an error.
  EXPECT_TRUE(times("date:2025-02-30").empty());
  EXPECT_TRUE(times("date:soon").empty());
  EXPECT_EQ(times("day"), (std::vector<Moment>{bj(2025, 3, 4, 6, 30)}));
  // The week starts six trading days before the current one, so only the point of 24 February
  // falls out.
  EXPECT_EQ(times("week").size(), 5u);  // from 2025-02-26 06:00
  EXPECT_EQ(times("all").size(), 6u);
  EXPECT_EQ(times("month").size(), 6u);

  // A profit needs two points, so a single one gives zero.
  EXPECT_DOUBLE_EQ(s.range_pnl("day"), 0.0);  // one point
  EXPECT_DOUBLE_EQ(s.day_pnl(), 0.0);
  const auto week = s.selected("week");
  // Range profit is the last balance minus the first; equity plays no part.
  EXPECT_DOUBLE_EQ(s.range_pnl("week"), week.back().balance - week.front().balance);
  EXPECT_DOUBLE_EQ(s.max_gap("date:2025-02-30"), 0.0);

  // Before 06:00 the trading day is still yesterday's.
  clock.set_wall(bj(2025, 3, 4, 5, 0));
  // The day now starts on 3 March at 06:00. It has a start but no end, so the 06:30 point is
  // included although it lies after the clock.
  EXPECT_EQ(times("day"), (std::vector<Moment>{bj(2025, 3, 3, 6), bj(2025, 3, 4, 5, 59, 59), bj(2025, 3, 4, 6, 30)}));
}

TEST(CurveThinning, KeepsTheWidestGapOfEachGroupAndTheNewestPoint) {
  // Points are one second apart with a fixed balance, so the index can be read from the time and
  // the gap alone decides what survives.
  auto make = [](int count, auto gap) {
    CurvePoints points;
    for (int i = 0; i < count; ++i) {
      CurvePoint p;
      p.time = from_epoch_seconds(1.7e9 + i);
      p.balance = 100.0;
      p.equity = 100.0 - gap(i);
      points.push_back(p);
    }
    return points;
  };
  // 1,001 points at 300 make groups of 4: 251 groups.
  auto widest_first = make(1001, [](int i) { return i % 4 == 0 ? 5.0 : 1.0; });
  auto thinned = thin_curve_points(widest_first, 300);
  ASSERT_EQ(thinned.size(), 251u);  // the last group is the newest point alone
  // 1003 points also make groups of four, 251 in all. The last group holds indexes 1000 to 1002
  // and its widest is 1001, so the newest point, 1002, is added as an extra: 252.
  auto widest_second = make(1003, [](int i) { return i % 4 == 1 ? 5.0 : 1.0; });
  thinned = thin_curve_points(widest_second, 300);
  ASSERT_EQ(thinned.size(), 252u);  // 251 widest points plus the newest
  EXPECT_EQ(thinned[0].time, widest_second[1].time);
  EXPECT_EQ(thinned.back().time, widest_second.back().time);
  // Among equal gaps the earliest wins.
  thinned = thin_curve_points(make(400, [](int) { return 2.0; }), 200);
  // 400 points at 200 make pairs; the second pair starts at index 2, which wins the tie.
  EXPECT_EQ(thinned[1].time, from_epoch_seconds(1.7e9 + 2));
  // A list within the limit is returned whole.
  EXPECT_EQ(thin_curve_points(make(10, [](int) { return 0.0; }), 300).size(), 10u);
}

TEST_F(CurveStoreFile, DisplayLimitIsAtLeast100) {
  fs::create_directories(path.parent_path());
  write_file(path, curve_file(bj(2025, 3, 4, 6), 250));
  // The requested 20 is raised to 100. Groups are then 3 points wide, since 250 / 100 rounds up to
  // 3: 83 full groups and one single point make 84.
  CurveStore s = store({}, 20);
  EXPECT_EQ(s.max_display_points(), 100u);
  ASSERT_TRUE(s.refresh("all"));
  EXPECT_EQ(s.display_points("all").size(), 84u);  // groups of 3, the last one the newest point alone
}

TEST_F(CurveStoreFile, CompactionBoundsTheFile) {
  fs::create_directories(path.parent_path());
  const Moment old = bj(2024, 1, 1, 6);
  // Within the limit age alone never trims.
  write_file(path, curve_file(old, 40000));
  CurveStore s = store();
  ASSERT_TRUE(s.refresh("all"));
  // 40,000 points are below the limit of 50,000, so nothing is trimmed although all of them are
  // far older than 30 days.
  EXPECT_FALSE(s.compact(50000, 30));
  // All older than the retention: the newest points remain.
  write_file(path, curve_file(old, 60000));
  ASSERT_TRUE(s.refresh("all"));
  ASSERT_TRUE(s.compact(50000, 30));
  EXPECT_FALSE(fs::exists(dir / "curves/account_curve.compact.tmp"));
  ASSERT_TRUE(s.refresh("all"));
  ASSERT_EQ(s.points()->size(), 50000u);
  // Dropping the oldest 10,000 of 60,000 makes minute 10,000 the new first point.
  EXPECT_EQ(s.points()->front().time, old + std::chrono::minutes(10000));
  EXPECT_DOUBLE_EQ(s.points()->back().balance, 1000.0 + 59999);

  // Recent points are kept and thinned to the limit; older ones go.
  write_file(path, curve_file(bj(2025, 3, 4, 9), 10));
  CurveStore recent = store();
  ASSERT_TRUE(recent.refresh("all"));
  // One day back from here is 4 March 09:04:30, so the points of 09:05 to 09:09 stay, with
  // balances 1005 to 1009.
  clock.set_wall(bj(2025, 3, 5, 9, 4, 30));  // one day later: the last five points are recent
  ASSERT_TRUE(recent.compact(3, 1));
  ASSERT_TRUE(recent.refresh("all"));
  std::vector<double> balances;
  for (const CurvePoint& p : *recent.points()) balances.push_back(p.balance);
  // Five points at a limit of 3 make pairs: 1005 beats 1006, 1007 beats 1008, both by being
  // earlier at equal gaps, and 1009 stands alone as the newest.
  EXPECT_EQ(balances, (std::vector<double>{1005.0, 1007.0, 1009.0}));
}

TEST_F(CurveStoreFile, CompactionWritesTwoDecimalsAndOnlyLoadedRows) {
  CurveStore s = store("Broker-Live|12345");
  clock.set_wall(bj(2025, 3, 4, 9));
  // Ten seconds between rounds exceed the eight-second spacing. append_values() takes the foreign
  // login that append_account() would refuse, so the file holds six rows while three are loaded.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.append_account(snapshot(1.23456789, 1.2)));
    ASSERT_TRUE(s.append_values(50.0, 50.0, "other"));  // another identity: dropped by compaction
    ASSERT_TRUE(s.refresh("all"));
    clock.advance(seconds(10));
  }
  ASSERT_TRUE(s.compact(2, 30));
  ASSERT_TRUE(s.refresh("all"));
  ASSERT_EQ(s.points()->size(), 2u);
  EXPECT_DOUBLE_EQ(s.points()->front().balance, 1.23);
  // Compaction rewrites the file from the loaded points alone: a header and two rows remain, and
  // the rows of "other" are gone for good.
  EXPECT_EQ(csv::read_file(path).size(), 3u);
}

TEST_F(CurveStoreFile, ClearBacksUpAndLeavesTheHeader) {
  CurveStore s = store();
  // With no file there is nothing to back up, so no path comes back and no backup folder is made.
  EXPECT_EQ(s.clear(dir / "backups"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "backups"));

  ASSERT_TRUE(s.append_values(10.0, 9.0));
  const std::string before = read_file(path);
  const auto written = fs::last_write_time(path);
  ASSERT_TRUE(s.refresh("all"));
  const auto backup = s.clear(dir / "backups");
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, dir / "backups/curve_20250304_100000.csv");
  EXPECT_EQ(read_file(*backup), before);
  // The backup keeps the write time of the curve file, so its age still tells when the data was
  // last written; the name holds the time of clearing.
  EXPECT_EQ(fs::last_write_time(*backup), written);
  EXPECT_EQ(read_file(path), kHeader);
  // Memory is emptied by clear() itself, before the next refresh reads the bare header.
  EXPECT_TRUE(s.points()->empty());
  EXPECT_TRUE(s.refresh("all"));
  EXPECT_TRUE(s.points()->empty());
}

TEST_F(CurveStoreFile, ClockSetBackHoldsPlainSamplesUntilPastTheNewestPoint) {
  CurveStore s = store();
  ASSERT_TRUE(s.append_values(10.0, 10.0));
  ASSERT_TRUE(s.refresh("all"));
  const Moment newest = s.points()->back().time;
  // The spacing is measured from the newest loaded point, not from the last call: an hour before
  // it, at it and seven seconds after it are all refused, eight seconds is accepted.
  for (int offset : {-3600, 0, 7}) {
    clock.set_wall(newest + seconds(offset));
    EXPECT_FALSE(s.append_values(10.0, 10.0)) << offset;
  }
  clock.set_wall(newest + seconds(8));
  EXPECT_TRUE(s.append_values(10.0, 10.0));
}

TEST_F(CurveStoreFile, ReadersSeeWholeListsWhileTheOwnerReloadsAndCompacts) {
  fs::create_directories(path.parent_path());
  CurveStore s = store({}, 100);
  std::atomic<bool> stop{false};
  // The reader runs against a single owner thread that does all the reloading and compacting; only
  // read calls are made from here.
  std::thread reader([&] {
    while (!stop) {
      const auto shown = s.display_points("all");
      // The limit of 100 allows one extra entry for the newest point.
      EXPECT_LE(shown.size(), 101u);
      (void)s.max_gap("week");
      (void)s.day_pnl();
      // The list is taken once and then used throughout, so emptiness check and last element refer
      // to the same points even if the owner replaces the list meanwhile.
      const auto list = s.points();
      if (!list->empty()) {
        EXPECT_GT(list->back().balance, 0.0);
      }
    }
  });
  for (int round = 0; round < 30; ++round) {
    // The row count grows every round, so the file differs in size from the last one and has more
    // points than the compaction limit of 150.
    write_file(path, curve_file(bj(2025, 3, 4, 6), 200 + round, [](int i) { return i % 5 * 1.0; }));
    s.refresh("all");
    s.compact(150, 30);
  }
  stop = true;
  reader.join();
  // The last round loaded 229 points and no refresh follows its compaction, so the list in memory
  // must have been cut as well: at most 150 plus the newest.
  EXPECT_LE(s.points()->size(), 151u);
}

}  // namespace
}  // namespace brightloom
