/*
 * These tests check which curve file is active for a trading mode and account. CurveSelection
 * starts on a default store; a select call with a usable account moves active() to that account's
 * own store and returns it with a status line, while a call without one returns no store and
 * leaves active() alone. Stores are kept and reused, so choosing the same account again gives the
 * same object. Further cases cover the demo file, which overrides account stores, and the one-time
 * copy of older files into the first matching account.
 */
#include "brightloom/desktop/curve_selection.h"

#include <gtest/gtest.h>

#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// Both money values are positive and the account is online, so a store bound to the same login and
// server accepts it as a sample.
AccountState account(std::string login, std::string server = "Broker-Live") {
  AccountState a;
  a.online = true;
  a.login = std::move(login);
  a.server = std::move(server);
  a.currency = "USD";
  a.balance = 1000;
  a.equity = 990;
  return a;
}

class CurveSelectionTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeClock clock{1'800'000'000.0};
  Config settings = Config::defaults(tmp.path());
  // The symbol is part of the MT5 status lines checked below, so it has to be set before a
  // selection is made.
  void SetUp() override { settings.set(keys::trading_symbol, "XAUUSDc"); }
};

TEST_F(CurveSelectionTest, Mt5StoresByAccount) {
  CurveSelection selection(tmp.path(), settings, {}, clock);
  EXPECT_EQ(selection.active(), selection.default_store());
  EXPECT_EQ(selection.default_store()->path(), tmp / "data" / "mt5_account_curve.csv");

  auto first = selection.select_mt5("pure_mt5", account("12345"));
  ASSERT_TRUE(first.store);
  EXPECT_TRUE(first.switched);
  EXPECT_EQ(first.status, "交易员模式 · MT5独立曲线 · XAUUSDc · 12345");
  EXPECT_EQ(selection.active(), first.store);
  EXPECT_EQ(selection.mt5_curves(), first.store);

  // Repeating the choice must return the same store with switched false, so a caller can tell a
  // real change from a refresh.
  auto again = selection.select_mt5("pure_mt5", account("12345"));
  EXPECT_EQ(again.store, first.store);
  EXPECT_FALSE(again.switched);

  auto second = selection.select_mt5("pure_mt5", account("67890"));
  ASSERT_TRUE(second.store);
  EXPECT_NE(second.store->path(), first.store->path());
  EXPECT_EQ(selection.mt5_store_count(), 2u);
  // Each store writes only its own account.
  EXPECT_TRUE(second.store->append_account(account("67890")));
  // The second store is bound to 67890, so a snapshot of 12345 is refused instead of mixing two
  // accounts in one file.
  EXPECT_FALSE(second.store->append_account(account("12345")));

  // The same login under another mode changes the label at the front of the status line.
  auto two_step = selection.select_mt5("two_step", account("12345"));
  EXPECT_EQ(two_step.status, "2step · MT5独立曲线 · XAUUSDc · 12345");
  auto martingale = selection.select_mt5("martingale", account("12345"));
  EXPECT_EQ(martingale.status, "马丁独立曲线 · XAUUSDc · 12345");
}

TEST_F(CurveSelectionTest, NoLoginUsesTheRememberedAccountElseNothing) {
  CurveSelection selection(tmp.path(), settings, {}, clock);
  // Nothing has been remembered in this fresh directory yet, so there is no account to fall back
  // on.
  EXPECT_FALSE(selection.select_mt5("pure_mt5", std::nullopt).store);
  EXPECT_EQ(selection.active(), selection.default_store());
  remember_mt5_account(tmp.path(), account("555"), clock);
  // The default snapshot carries no login; the 555 in the status can only come from the account
  // remembered one step earlier.
  AccountState offline;
  auto picked = selection.select_mt5("pure_mt5", offline);
  ASSERT_TRUE(picked.store);
  EXPECT_EQ(picked.status, "交易员模式 · MT5独立曲线 · XAUUSDc · 555");
}

TEST_F(CurveSelectionTest, DemoCurveShowsTheDemoFile) {
  settings.set(keys::demo_curve_enabled, true);
  settings.set(keys::demo_curve_path, (tmp / "demo.csv").string());
  CurveSelection selection(tmp.path(), settings, {}, clock);
  EXPECT_TRUE(selection.default_store()->demo_mode());
  EXPECT_EQ(selection.default_store()->path(), tmp / "demo.csv");
  // Demo mode refuses every mode in this list even with a valid login, so the demo file stays on
  // screen.
  for (const char* mode : {"martingale", "pure_mt5", "hybrid", "two_step"}) {
    EXPECT_FALSE(selection.select_mt5(mode, account("12345")).store) << mode;
  }
  EXPECT_EQ(selection.active(), selection.default_store());
}

TEST_F(CurveSelectionTest, LegacyFilesAreCopiedOnce) {
  // The mailbox copy of the pre-scope file lands in data/ when it is missing there.
  testing::write_file(tmp / "mailbox" / "mt5_account_curve.csv", "legacy\r\n");
  // Constructing the selection already does the first copy, from the mailbox into data/; the
  // per-account copy waits for a select call.
  CurveSelection selection(tmp.path(), settings, tmp / "mailbox", clock);
  EXPECT_EQ(testing::read_file(tmp / "data" / "mt5_account_curve.csv"), "legacy\r\n");

  // The first martingale account claims the old data, so its file starts with the legacy bytes.
  auto first = selection.select_mt5("martingale", account("1"));
  EXPECT_EQ(testing::read_file(first.store->path()), "legacy\r\n");
  // The group is claimed: another account's scope starts empty; two-step never takes it.
  auto other = selection.select_mt5("martingale", account("2"));
  EXPECT_FALSE(fs::exists(other.store->path()));
  auto two_step = selection.select_mt5("two_step", account("3"));
  EXPECT_FALSE(fs::exists(two_step.store->path()));
}

TEST_F(CurveSelectionTest, ExchangeStores) {
  CurveSelection selection(tmp.path(), settings, {}, clock);
  auto before = selection.active();
  // An empty account gives no store, and the previous choice must stay active.
  EXPECT_FALSE(selection.select_exchange_trader({}).store);
  EXPECT_EQ(selection.active(), before);

  CurveSelection::ExchangeAccount bound;
  bound.account_id = "acct-1234567890";
  bound.symbol = "BTCUSDT";
  auto trader = selection.select_exchange_trader(bound);
  ASSERT_TRUE(trader.store);
  // The status shows the first eight characters of the account id: "acct-1234567890" becomes
  // "acct-123". No currency was set in the request, yet USDT appears.
  EXPECT_EQ(trader.status, "交易所独立曲线 · acct-123 · USDT · BTCUSDT");
  EXPECT_EQ(selection.active(), trader.store);

  // The martingale side takes its account id and symbol from the settings, while the trader side
  // gets them as an argument.
  settings.set(keys::martingale_exchange_account_id, "mart-abcdefgh9");
  settings.set(keys::martingale_exchange_symbol, "ETHUSDT");
  AccountState snapshot = account("x", "exchange");
  // Lower case goes in and "USDT" is expected in the status, so the currency is normalised on the
  // way.
  snapshot.currency = "usdt";
  auto martingale = selection.select_exchange_martingale(snapshot);
  EXPECT_EQ(martingale.status, "马丁交易所独立曲线 · mart-abc · USDT · ETHUSDT");
  EXPECT_EQ(selection.active(), martingale.store);
  // Selecting with a live snapshot also records it and loads it, so one point exists without an
  // append or refresh here.
  ASSERT_EQ(martingale.store->points()->size(), 1u);
  // The point carries the full configured account id, not the snapshot's login "x" and not the
  // shortened form of the status line.
  EXPECT_EQ(martingale.store->points()->front().login, "mart-abcdefgh9");
}

}  // namespace
}  // namespace brightloom
