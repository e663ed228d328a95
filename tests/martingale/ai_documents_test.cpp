/*
 * Checks the JSON built from an account snapshot and from market features for the martingale AI
 * documents. The cases cover derived figures, fallbacks for absent or zero input, number
 * formatting, and the trimming of timeframes and bars.
 */
#include "brightloom/martingale/ai_documents.h"

#include <gtest/gtest.h>

namespace brightloom::martingale {
namespace {

TEST(AccountExposure, OfflineIsTwoKeysAndOnlineFollowsTheSnapshot) {
  EXPECT_EQ(account_exposure(std::nullopt), (Json{{"online", false}, {"position_layers", 0}}));
  // An offline account gives the same answer as no account at all: its 3 positions are ignored and
  // the layers stay 0.
  AccountState offline;
  offline.positions = 3;
  EXPECT_EQ(account_exposure(offline), (Json{{"online", false}, {"position_layers", 0}}));

  AccountState account;
  account.online = true;
  account.positions = 3;
  account.orders = 2;
  account.balance = 200.0;
  account.equity = 190.0;
  account.floating_profit = -10.0;
  account.currency = "USC";
  const Json exposure = account_exposure(account);
  EXPECT_EQ(exposure.size(), 27u);
  // Json keeps insertion order; with sorted keys, balance_equity_gap would come before online.
  EXPECT_EQ(exposure.begin().key(), "online");
  EXPECT_EQ(exposure["position_layers"], 3);
  EXPECT_EQ(exposure["pending_orders"], 2);
  EXPECT_EQ(exposure["balance_equity_gap"], 10.0);
  // The loss of 10 over a balance of 200 is 5 percent, reported as a positive number.
  EXPECT_EQ(exposure["floating_loss_pct_of_balance"], 5.0);
  EXPECT_EQ(exposure["net_direction"], "HEDGED");
  EXPECT_EQ(exposure["required_move_direction_to_minus_60"], "UNAVAILABLE");
  EXPECT_EQ(exposure["currency"], "USC");

  account.balance = 0.0;
  // A zero balance has no percentage, so the key holds null.
  EXPECT_TRUE(account_exposure(account)["floating_loss_pct_of_balance"].is_null());
}

TEST(ClosingDocument, OverrideTextAndMarketFrames) {
  EXPECT_EQ(general_number(-60.0), "-60");
  EXPECT_EQ(general_number(-30.5), "-30.5");
  // Numbers keep six significant digits and drop trailing zeros.
  EXPECT_EQ(general_number(-123.456789), "-123.457");
  EXPECT_TRUE(closing_override_text(-30.5).starts_with("The user's configured recovery target is -30.5 account"));

  Json bars = Json::array();
  // Closes run from 0 to 39. The last 30 bars are kept, so the first one left has close 10.
  for (int i = 0; i < 40; ++i) bars.push_back(Json{{"close", i}});
  const Json features = {{"symbol", "XAUUSDc"},
                         {"timeframes", {{"h1", {{"atr14", 3}}}, {"m1", {{"atr14", 1}, {"recent_bars", bars}}}}},
                         {"micro_shock", Json::object()}};
  const Json market = closing_market(features);
  EXPECT_EQ(market.begin().key(), "symbol");
  EXPECT_EQ(market.back().size(), 3u);
  EXPECT_EQ(market["timeframes"]["m1"]["recent_bars"].size(), 30u);
  EXPECT_EQ(market["timeframes"]["m1"]["recent_bars"][0]["close"], 10);
  // The input has no m5, yet the result still lists it with an empty bar array; h1 is present in
  // the input but is left out.
  EXPECT_EQ(market["timeframes"]["m5"], (Json{{"recent_bars", Json::array()}}));
  EXPECT_FALSE(market["timeframes"].contains("h1"));
}

}  // namespace
}  // namespace brightloom::martingale
