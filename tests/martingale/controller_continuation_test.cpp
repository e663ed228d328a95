// Continuation adds of a filled LONG side against FakeMt5 with the ladder book: one level of 0.1 lot
// filled at 2348.40 (100 per price unit and lot), a basket target of 100 (2358.40 for one level).

#include <filesystem>

#include <gtest/gtest.h>

#include "support/ladder_fixture.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::LadderFixture;

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};

Json add(double entry, double stop, double take) {
  return Json{{"side", "LONG"},         {"entry_price", entry},
              {"stop_price", stop},     {"take_profit_price", take},
              {"forecast_minutes", 15}, {"reason", "上沿突破后回踩确认"}};
}

class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.fx.config.set(keys::martingale_ai_start_volume, 0.1);
    f.fx.config.set(keys::martingale_ai_single_side_profit_target, 100.0);
    f.fx.config.set(keys::high_drawdown_safe_exit, 1000.0);  // room for the full 0.1 ladder
    f.start();
    Json plan = LadderFixture::long_plan(kLong);
    // The first add's take-profit lies beyond the basket target; the second's entry is taken after rounding.
    plan["continuation_orders"] = {add(2353.00, 2352.00, 2360.00), add(2353.004, 2352.00, 2357.00),
                                   add(2354.00, 2353.00, 2357.00)};
    f.submit(plan);
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    const Json queue = f.plan()["sides"]["LONG"]["continuation_orders"];
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_DOUBLE_EQ(queue[0]["volume"].get<double>(), 0.1);
    f.advance(11.0);
    f.mt5.service->fill_ladder("LONG", 1);
    set_bars(true);
    f.set_quote(2352.00, 2352.20);
    // The first pass confirms the basket stop for this exposure; that stop locks nothing yet.
    pass();
    ASSERT_EQ(f.plan()["sides"]["LONG"]["last_total_stop_exposure"], (Json{0.1, 2348.4, 1}));
    EXPECT_TRUE(placed_adds().empty());
    // A trailing stop at 2349 locks 6; a quarter of the cap of 100 leaves that 6 as the allowance.
    Json live = f.plan();
    live["sides"]["LONG"]["active_total_stop"] = 2349.00;
    live["sides"]["LONG"]["basket_loss_cap"] = 100.0;
    f.set_plan(live);
    f.advance(11.0);
  }

  void pass() {
    f.monitor();
    f.controller->wait_for_workers();
  }

  // M1 bars whose last two closed bars rise (or fall); the newest bar is still forming.
  void set_bars(bool rising) {
    Json rows = testing::make_bar_rows(160, static_cast<std::int64_t>(f.now()) - 20, 60);
    Json& previous = rows[rows.size() - 3];
    Json& latest = rows[rows.size() - 2];
    previous["close"] = 2351.0;
    latest["open"] = 2351.2;
    latest["close"] = rising ? 2351.8 : 2350.5;
    for (Json* bar : {&previous, &latest}) {
      (*bar)["high"] = std::max((*bar)["open"].get<double>(), (*bar)["close"].get<double>()) + 0.1;
      (*bar)["low"] = std::min((*bar)["open"].get<double>(), (*bar)["close"].get<double>()) - 0.1;
    }
    f.market_fixture.frame_rows["m1"] = rows;
  }

  std::vector<Json> placed_adds() const {
    std::vector<Json> out;
    for (const Json& command : f.commands("martingale_ai_place"))
      if (command.value("entry_type", "") == "STOP_MARKET") out.push_back(command);
    return out;
  }

  Json adds() const { return f.plan()["sides"]["LONG"]["continuation_orders"]; }

  LadderFixture f;
};

TEST_F(ContinuationTest, WaitsForBarsAndProfitThenPlacesOneFundedAdd) {
  set_bars(false);
  f.set_quote(2352.00, 2352.20);
  pass();
  EXPECT_TRUE(placed_adds().empty()) << "the last closed M1 bar falls";

  set_bars(true);
  f.set_quote(2350.90, 2351.10);  // floating profit exactly 25 % of the target
  f.advance(11.0);
  pass();
  EXPECT_TRUE(placed_adds().empty());

  f.set_quote(2352.00, 2352.20);
  f.advance(11.0);
  pass();
  const std::vector<Json> sent = placed_adds();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0]["price"].get<double>(), 2353.00);
  EXPECT_DOUBLE_EQ(sent[0]["stop_loss"].get<double>(), 2352.00);    // its own stop is tighter than 2349
  EXPECT_DOUBLE_EQ(sent[0]["take_profit"].get<double>(), 2358.40);  // capped at the basket target
  EXPECT_NEAR(sent[0]["volume"].get<double>(), 0.06, 1e-9);         // 6 of locked profit at 1.0 risk
  const Json orders = adds();
  EXPECT_EQ(orders[0]["state"], "ACKNOWLEDGED");
  EXPECT_DOUBLE_EQ(orders[0]["execution_take_profit"].get<double>(), 2358.40);
  EXPECT_NEAR(f.plan()["sides"]["LONG"]["continuation_reserved_loss"].get<double>(), 6.0, 1e-9);
  std::size_t requests = 0, acks = 0;
  const Json plan = f.plan();
  for (const Json& event : plan["lifecycle_events"]) {
    if (event["action"] != "continuation_stop") continue;
    requests += event["stage"] == "bridge_request";
    acks += event["stage"] == "bridge_ack";
  }
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(acks, 1u);

  // The reservation used the whole allowance: the next add finds nothing left.
  f.advance(11.0);
  pass();
  EXPECT_EQ(placed_adds().size(), 1u);
  EXPECT_EQ(adds()[1]["state"], "WAITING_FOR_PROFIT");
  EXPECT_TRUE(testing::martingale_plan_invariants(f.plan()));
}

TEST_F(ContinuationTest, AFailedSaveMarksTheAddAndSendsNothing) {
  // A folder in place of the state file makes every save fail.
  const std::filesystem::path state = f.controller->state_path();
  std::filesystem::remove(state);
  std::filesystem::create_directories(state / "blocked");
  pass();
  EXPECT_TRUE(placed_adds().empty());
  EXPECT_EQ(adds()[0]["state"], "PERSISTENCE_FAILED");
  EXPECT_NEAR(f.plan()["sides"]["LONG"]["continuation_reserved_loss"].get<double>(), 6.0, 1e-9);
  std::filesystem::remove_all(state);
}

// A running safe exit places no add, however well the basket is protected.
TEST_F(ContinuationTest, NoAddDuringASafeExit) {
  f.controller->update_state([](RuntimeState& s) { s.mode = "WAITING_EXIT"; });
  pass();
  EXPECT_TRUE(placed_adds().empty());
  EXPECT_EQ(adds()[0]["state"], "WAITING_FOR_PROFIT");
}

// Ticks go on while the arming thread works: one run per side at a time, one add.
TEST_F(ContinuationTest, TicksRunBesideTheArming) {
  f.monitor();
  for (int i = 0; i < 3; ++i) f.controller->refresh();
  f.controller->wait_for_workers();
  EXPECT_EQ(placed_adds().size(), 1u);
  EXPECT_EQ(adds()[0]["state"], "ACKNOWLEDGED");
}

class ContinuationExpiryTest : public ContinuationTest,
                               public ::testing::WithParamInterface<std::pair<std::string, Json>> {};

TEST_P(ContinuationExpiryTest, AddsOnlyExpire) {
  f.fx.config.set(GetParam().first, GetParam().second);
  pass();
  EXPECT_TRUE(placed_adds().empty());
  EXPECT_EQ(adds()[0]["state"], "WAITING_FOR_PROFIT");
  f.advance(600.0);  // past the ladder's broker expiry
  pass();
  EXPECT_TRUE(placed_adds().empty());
  for (const Json& order : adds()) EXPECT_EQ(order["state"], "EXPIRED");
}

INSTANTIATE_TEST_SUITE_P(DryRunOrExchange, ContinuationExpiryTest,
                         ::testing::Values(std::pair{std::string(keys::dry_run.name), Json(true)},
                                           std::pair{std::string(keys::martingale_venue.name), Json("exchange")}));

}  // namespace
}  // namespace brightloom::martingale
