/*
 * Checks that a day's balance is stored and compared with the previous trading day. The tests move
 * a fake clock and build a new BalanceHistory over the same path for every update, so whatever is
 * remembered from one step to the next has to come from the JSON file. They judge the returned
 * comparison and, in places, the file read back.
 */
#include "brightloom/martingale/balance_history.h"

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

class BalanceHistoryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeClock clock;
  // Must stay below tmp, because members are initialised in declaration order and this path is
  // built from it.
  fs::path path = tmp / "scope/data/daily_balance_history.json";

  Json update_at(Moment moment, double balance) {
    clock.set_wall(moment);
    return BalanceHistory(path, 6, clock).update_and_compare(balance, "USC");
  }
};

TEST_F(BalanceHistoryTest, ComparesWithThePreviousTradingDay) {
  Json first = update_at(from_beijing(2026, 3, 2, 10), 200.0);
  EXPECT_EQ(first["direction"], "unavailable");
  EXPECT_TRUE(first["previous_trading_day"].is_null());
  EXPECT_TRUE(first["previous_end_balance"].is_null());
  EXPECT_TRUE(first["change_amount"].is_null());
  EXPECT_TRUE(first["change_percent"].is_null());

  // The change is 202.5 - 200.0 = 2.5, and 2.5 / 200.0 gives 1.25 percent.
  Json up = update_at(from_beijing(2026, 3, 3, 10), 202.5);
  EXPECT_EQ(up["current_trading_day"], "2026-03-03");
  EXPECT_EQ(up["previous_trading_day"], "2026-03-02");
  EXPECT_EQ(up["previous_end_balance"], 200.0);
  EXPECT_EQ(up["change_amount"], 2.5);
  EXPECT_EQ(up["change_percent"], 1.25);
  EXPECT_EQ(up["direction"], "increased");
  EXPECT_EQ(up["usage_rule"], BALANCE_USAGE_RULE);

  // The same trading day overwrites today's balance and keeps comparing with yesterday.
  Json down = update_at(from_beijing(2026, 3, 3, 23), 199.0);
  // Measured from the 200.0 of 2 March, not from the 202.5 it replaces: 199.0 - 200.0 = -1.0, or
  // -0.5 percent.
  EXPECT_EQ(down["change_amount"], -1.0);
  EXPECT_EQ(down["change_percent"], -0.5);
  EXPECT_EQ(down["direction"], "decreased");
  const Json file = read_json_object(path);
  EXPECT_EQ(file["2026-03-03"]["last_balance"], 199.0);
  EXPECT_EQ(file["2026-03-03"]["currency"], "USC");
  EXPECT_EQ(file["2026-03-03"]["updated_at_beijing"], "2026-03-03T23:00:00+08:00");
  EXPECT_EQ(file["2026-03-02"]["last_balance"], 200.0);
}

TEST_F(BalanceHistoryTest, PreviousZeroBalanceCountsAsNone) {
  update_at(from_beijing(2026, 3, 2, 10), 0.0);
  Json result = update_at(from_beijing(2026, 3, 3, 10), 50.0);
  // The earlier day is still named, but a zero balance is no base for a change, so the figures
  // stay null.
  EXPECT_EQ(result["previous_trading_day"], "2026-03-02");
  EXPECT_TRUE(result["previous_end_balance"].is_null());
  EXPECT_TRUE(result["change_amount"].is_null());
  EXPECT_EQ(result["direction"], "unavailable");
}

TEST_F(BalanceHistoryTest, TradingDayTurnsAtSixBeijing) {
  // 05:59 on 3 March still belongs to 2 March; one minute later the day turns.
  EXPECT_EQ(update_at(from_beijing(2026, 3, 3, 5, 59), 100.0)["current_trading_day"], "2026-03-02");
  Json next = update_at(from_beijing(2026, 3, 3, 6, 0), 101.0);
  EXPECT_EQ(next["current_trading_day"], "2026-03-03");
  EXPECT_EQ(next["previous_trading_day"], "2026-03-02");
}

TEST_F(BalanceHistoryTest, KeepsTheLatestFortyDays) {
  // The days run from 1 January to 14 February, so the oldest five, 1 to 5 January, must go.
  for (int day = 0; day < 45; ++day) update_at(from_beijing(2026, 1, 1, 12) + std::chrono::days(day), 100.0 + day);
  const Json file = read_json_object(path);
  EXPECT_EQ(file.size(), 40u);
  EXPECT_FALSE(file.contains("2026-01-05"));
  EXPECT_TRUE(file.contains("2026-01-06"));
  EXPECT_TRUE(file.contains("2026-02-14"));
}

TEST_F(BalanceHistoryTest, DamagedFileIsSetAsideAndHistoryRestarts) {
  fs::create_directories(path.parent_path());
  // Cut off in the middle of a number, as an interrupted write would leave it.
  testing::write_file(path, "{\"2026-03-02\": {\"last_balance\": 2");
  Json result = update_at(from_beijing(2026, 3, 3, 10), 120.0);
  EXPECT_EQ(result["direction"], "unavailable");
  const Json file = read_json_object(path);
  EXPECT_EQ(file.size(), 1u);
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().extension() == ".corrupt") ++set_aside;
    EXPECT_NE(entry.path().extension(), ".tmp");
  }
  EXPECT_EQ(set_aside, 1);
}

}  // namespace
}  // namespace brightloom::martingale
