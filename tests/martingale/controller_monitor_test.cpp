/*
 * Drives the controller's monitoring pass against a scripted bridge service and a clock moved by
 * hand, and checks what it cancels, closes, sends again or merely records. A typical test submits
 * a ladder or stores a plan, changes the plan, quote or fills, runs a pass, then reads the
 * commands, the runtime state and the plan left behind. Worker threads take part in sending, so
 * counts are usually read after waiting for them. Other tests call single steps with a local plan.
 * Order matters for submitted ladders: configure, start, submit, pass the start grace, then
 * monitor.
 */
#include "brightloom/martingale/controller_monitor.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/ladder_fixture.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::AccountBuilder;
using testing::AckScript;
using testing::LadderFixture;

// Counts events of one stage. With an empty reason the detail is not looked at; with a reason,
// each event of that stage is expected to hold a detail object.
std::size_t events_with(const Json& plan, const std::string& stage, const std::string& reason = "") {
  std::size_t n = 0;
  for (const Json& event : plan.value("lifecycle_events", Json::array())) {
    if (event.value("stage", "") != stage) continue;
    if (!reason.empty() && event["detail"].value("reason", "") != reason) continue;
    ++n;
  }
  return n;
}

// Lifetimes are held to whole minutes from 1 to 10: 25 gives 10 and 7.9 gives 7. A positive
// fraction such as 0.5 is raised to 1, while 0, null and text give no value. The send backoff
// doubles from 5 s, and the fifth step of 80 is capped at 60.
TEST(MonitorPieces, StoredLifetimesAreBounded) {
  EXPECT_EQ(bounded_expiry_minutes(25), 10);
  EXPECT_EQ(bounded_expiry_minutes(0.5), 1);
  EXPECT_EQ(bounded_expiry_minutes(7.9), 7);
  EXPECT_FALSE(bounded_expiry_minutes("abc"));
  EXPECT_FALSE(bounded_expiry_minutes(0));
  EXPECT_FALSE(bounded_expiry_minutes(nullptr));
  std::vector<double> waits;
  for (int failures = 1; failures <= 7; ++failures) waits.push_back(tp_failure_backoff(failures));
  EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 60, 60, 60}));
}

TEST(MonitorPieces, BreakoutZoneReadings) {
  // Direction is written in lower case and the lifetime exceeds the limit, so both the normalising
  // and the bounding are exercised.
  const Json zone = {{"armed", true}, {"confirmed", true}, {"direction", "long"}, {"lower", 100.0}, {"upper", 102.0},
                     {"expires_minutes", 45}};
  // A quote on the lower edge already counts as entered, and one on the upper edge as accepted:
  // both edges belong to the zone.
  const Json entered = breakout_exclusion_state(zone, 1000.0, 100.0, 100.2, 1000.0 + 60);
  EXPECT_EQ(entered["active"], true);
  EXPECT_EQ(entered["opposite_side"], "SHORT");
  EXPECT_EQ(entered["entered"], true);
  EXPECT_EQ(entered["accepted"], false);
  EXPECT_DOUBLE_EQ(entered["expires_at"].get<double>(), 1000.0 + 30 * 60);  // life bounded to 30 minutes
  EXPECT_EQ(breakout_exclusion_state(zone, 1000.0, 102.0, 102.2, 1100.0)["accepted"], true);
  // Start 1000 plus the bounded 1800 s ends at 2800, so 2801 is expired even though the stored 45
  // minutes would still run. An expired zone returns just these two keys.
  EXPECT_EQ(breakout_exclusion_state(zone, 1000.0, 100.0, 100.2, 1000.0 + 1801), (Json{{"active", false}, {"expired", true}}));
  Json unarmed = zone;
  unarmed["armed"] = false;
  EXPECT_EQ(breakout_exclusion_state(unarmed, 1000.0, 100.0, 100.2, 1001.0), (Json{{"active", false}}));
  // With the upper edge below the lower one there is no zone to enter, so it reads as inactive.
  Json inverted = zone;
  inverted["upper"] = 99.0;
  EXPECT_EQ(breakout_exclusion_state(inverted, 1000.0, 100.0, 100.2, 1001.0)["active"], false);
}

TEST(MonitorPieces, LifecycleRecordsAreCleanedAtEveryDepth) {
  Json long_list = Json::array();
  for (int i = 0; i < 150; ++i) long_list.push_back(i);
  const Json record = {{"Authorization", "Bearer x"},
                       {"sides", {{"LONG", {{"ack", {{"token", "t"}, {"nested", Json::array({Json{{"API_KEY", "k"}, {"ok", 1}}})}}}}}}},
                       {"list", long_list},
                       {"loss", std::numeric_limits<double>::infinity()}};
  const Json cleaned = clean_lifecycle_record(record);
  // Keys that hold credentials are removed whatever their letter case, inside nested objects and
  // arrays as well; neighbours such as ok stay.
  EXPECT_FALSE(cleaned.contains("Authorization"));
  EXPECT_FALSE(cleaned["sides"]["LONG"]["ack"].contains("token"));
  EXPECT_EQ(cleaned["sides"]["LONG"]["ack"]["nested"][0], (Json{{"ok", 1}}));
  ASSERT_EQ(cleaned["list"].size(), 100u);
  // Long lists keep their newest end: of 0 to 149 the last 100 remain, so the first entry is 50.
  EXPECT_EQ(cleaned["list"][0], 50);
  // JSON has no number for infinity, so it is stored as text.
  EXPECT_EQ(cleaned["loss"], "Infinity");
  EXPECT_EQ(lifecycle_file_id(" abc-1_Z "), "abc-1_Z");
  // The id becomes part of a file name, so a path separator makes it unusable. Outer blanks are
  // stripped, and long ids are cut to 96 characters.
  EXPECT_FALSE(lifecycle_file_id("../x"));
  EXPECT_FALSE(lifecycle_file_id(""));
  EXPECT_EQ(lifecycle_file_id(std::string(120, 'a'))->size(), 96u);
}

// ---- Passes over a live ladder -------------------------------------------------------------------

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};
// Nearest level first, with uneven gaps of 1.60 and 1.90. At the 2350.10 / 2350.30 quote used
// here, no level of either side is touched at the start.
const std::vector<double> kShort = {2352.10, 2353.70, 2355.60};

Json two_way_plan() { return testing::two_way_ladder_plan(kLong, kShort); }

class MonitorTest : public ::testing::Test {
 protected:
  // Submits a three-level ladder and returns only once it is active and past the start grace. The
  // limit and direction mode must be set before the start and the submission, since the plan is
  // built under them.
  void submit(bool two_way) {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    if (two_way) f.fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    f.start();
    f.submit(two_way ? two_way_plan() : LadderFixture::long_plan(kLong));
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    f.advance(11.0);  // past the start grace
  }
  // Reads the whole plan, changes one side and stores it back, which lets a test set up a state
  // that a normal submission would not produce.
  void edit_side(const std::string& side, const std::function<void(Json&)>& change) {
    Json plan = f.plan();
    change(plan["sides"][side]);
    f.set_plan(std::move(plan));
  }
  // Waits for the workers first; otherwise a command still on a worker thread would be missed and
  // the count would depend on timing.
  std::size_t sent(const std::string& name) {
    f.controller->wait_for_workers();
    return f.commands(name).size();
  }
  LadderFixture f;
};

TEST_F(MonitorTest, StoredLifetimesAndDeadlinesAreRepaired) {
  submit(false);
  const double t = f.now();
  Json plan = f.plan();
  plan["pending_expiry_minutes"] = 25;
  plan["created_at"] = t;
  // Text is no usable lifetime, so the side ends with 10, the same as the plan's bounded value.
  plan["sides"]["LONG"]["pending_expiry_minutes"] = "abc";
  plan["sides"]["LONG"]["first_fill_deadline"] = t + 900;
  f.set_plan(plan);
  f.monitor();
  plan = f.plan();
  EXPECT_EQ(plan["pending_expiry_minutes"], 10);
  EXPECT_EQ(plan["sides"]["LONG"]["pending_expiry_minutes"], 10);
  // The stored deadline of 900 s is pulled back to creation time plus the repaired ten minutes.
  EXPECT_DOUBLE_EQ(plan["sides"]["LONG"]["first_fill_deadline"].get<double>(), t + 600);
  plan["pending_expiry_minutes"] = "abc";
  f.set_plan(plan);
  f.monitor();
  // With no readable value at plan level either, the shortest lifetime of 1 minute applies.
  EXPECT_EQ(f.plan()["pending_expiry_minutes"], 1);
}

TEST_F(MonitorTest, ALevelStopAlreadyCrossedCancelsTheUnfilledSide) {
  submit(true);
  edit_side("LONG", [&](Json& side) {
    for (Json& level : side["levels"]) level["stop_loss"] = 2350.10;  // at the bid
    side["first_fill_deadline"] = f.now() - 1;                        // expired as well
  });
  f.monitor(false);  // no AI work: the refill of the cancelled side would replace the message
  EXPECT_EQ(sent("martingale_ai_cancel"), 1u);
  const Json plan = f.plan();
  EXPECT_FALSE(plan["sides"].contains("LONG"));
  EXPECT_TRUE(plan["sides"].contains("SHORT"));
  // Both conditions hold, yet the message names the crossed stop: that check wins over the expired
  // deadline.
  EXPECT_EQ(f.state().message, "LONG挂单预设SL已被行情越过，已确认撤销LONG挂单");
  EXPECT_EQ(events_with(plan, "broker_confirmed", "LONG挂单预设SL已被行情越过"), 1u);
}

TEST_F(MonitorTest, AShortTargetCancelsOnlyOnceArmed) {
  submit(true);
  edit_side("SHORT", [](Json& side) {
    // A SHORT target counts as reached when the ask falls to it. At an ask of 2350.30 it would
    // fire at once, so the side must first see the market above 2351.0.
    side["target_prices_by_filled_count"][0] = 2351.0;  // the ask already sat below it
    side["prefill_tp_armed"] = false;
  });
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_cancel"), 0u);
  // The ask of 2351.70 is above the target, so this pass arms the side without cancelling. Only
  // the later return to 2350.30 is a real crossing.
  f.set_quote(2351.50, 2351.70);
  f.monitor();
  EXPECT_EQ(f.plan()["sides"]["SHORT"]["prefill_tp_armed"], true);
  EXPECT_EQ(sent("martingale_ai_cancel"), 0u);
  f.set_quote(2350.10, 2350.30);
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_cancel"), 1u);
  EXPECT_FALSE(f.plan()["sides"].contains("SHORT"));
}

TEST_F(MonitorTest, ABoundaryTouchBesideHeldPositionsKeepsTheOrdersAndMakesTheReviewDue) {
  submit(true);
  f.mt5.service->fill_ladder("LONG", 1);
  // The line lies between the bid 2350.10 and the ask 2350.30, so the upper boundary is measured
  // on the ask.
  edit_side("SHORT", [](Json& side) { side["cancel_if_above"] = 2350.20; });
  f.monitor();
  const Json plan = f.plan();
  // Because a LONG position is held, the touch is only recorded with its reason and the review
  // time is moved to now; the SHORT orders stay with the broker.
  EXPECT_EQ(sent("martingale_ai_cancel"), 0u);
  EXPECT_TRUE(plan["sides"].contains("SHORT"));
  EXPECT_EQ(plan["boundary_breach_sides"]["SHORT"]["reason"], "SHORT补单触及上方结构边界");
  EXPECT_NEAR(plan["next_ai4_review_at"].get<double>(), f.now(), 2.0);  // due at the pass
}

TEST_F(MonitorTest, ACancelStillShownIsSentAgainAndTheLastSideClearsThePlan) {
  submit(false);
  edit_side("LONG", [&](Json& side) { side["first_fill_deadline"] = f.now() - 1; });
  f.mt5.service->set_ladder_book(false);  // acknowledged, but the terminal keeps the orders
  f.monitor();
  EXPECT_EQ(f.state().message, "LONG补单已超过计划有效期，撤单返回成功但仍检测到LONG挂单，等待确认后重试");
  // An acknowledgement alone does not retire the side. It stays in the plan until the orders are
  // gone from the account, so the next pass can try again.
  EXPECT_TRUE(f.plan()["sides"].contains("LONG"));
  f.mt5.service->set_ladder_book(true);
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_cancel"), 2u);
  const RuntimeState s = f.state();
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_EQ(s.mode, "ANALYZING");
  // Zero makes the next analysis due at once, now that no plan is left to manage.
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
  EXPECT_EQ(s.message, "AI马丁挂单计划已全部失效并确认撤销，立即重新分析");
}

TEST_F(MonitorTest, ALevelFilledWhileTheCancelWasOnItsWayKeepsTheSide) {
  submit(false);
  edit_side("LONG", [&](Json& side) { side["first_fill_deadline"] = f.now() - 1; });
  // The hook replaces the account while the cancel is handled: one open LONG position at 2348.40
  // and no pending orders. This reproduces a fill racing the cancel.
  f.mt5.service->on_command("martingale_ai_cancel", [](testing::FakeBridgeService& svc, const Json&, const Json&) {
    svc.set_account(testing::AccountBuilder().martingale_ai(
        testing::martingale_ai_block({1, 0, -1.0, 0.01, 2348.40}, {}, 2350.10, 2350.30,
                                     std::pair{testing::MartingaleSide{}, testing::MartingaleSide{}})));
  });
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_cancel"), 1u);
  const RuntimeState s = f.state();
  ASSERT_TRUE(s.martingale_plan.is_object());
  ASSERT_TRUE(s.martingale_plan["sides"].contains("LONG"));
  // The fill is remembered on the side. Dropping the side here would leave an open position
  // without anyone managing its exit.
  EXPECT_EQ(s.martingale_plan["sides"]["LONG"]["ever_filled"], true);
  EXPECT_EQ(s.mode, "AI_PENDING_ACTIVE");
  EXPECT_EQ(s.message, "LONG补单已超过计划有效期，已撤销LONG剩余挂单；撤单期间已有成交，继续管理该方向持仓");
}

TEST_F(MonitorTest, FilledSidesCloseAtTheTargetOfTheirFillCount) {
  submit(false);
  // Stored targets only (no tick value to reprice from): three fills, two targets -> the second.
  edit_side("LONG", [](Json& side) {
    side["tick_value"] = 0;
    // Three fills but two stored targets: the last target, 2349.0, is used rather than reading
    // past the list. The huge profit_target keeps the basket profit rule from closing first.
    side["target_prices_by_filled_count"] = Json::array({2360.0, 2349.0});
    side["profit_target"] = 1000.0;
  });
  f.mt5.service->fill_ladder("LONG", 3);
  f.set_quote(2349.00, 2349.20);
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_close_side"), 1u);
  EXPECT_EQ(f.state().message, "LONG已达到成交3层对应目标价2349.0，已平掉该方向全部AI马丁持仓并撤销该方向挂单");
  // LONG was the only side, so the whole plan goes with it.
  EXPECT_TRUE(f.state().martingale_plan.is_null());
}

TEST_F(MonitorTest, ManagementCommandsReachOnlyTheControllersOwnTickets) {
  submit(false);
  f.place_owned("LONG", 2340.00, 0.01, "hybrid");  // the hybrid executor's order on the same account
  // The terminal refuses a command without an origin that would reach the hybrid ticket.
  EXPECT_FALSE(f.venue.cancel_martingale_pending(f.mt5.session(), MartingaleSideRequest{"LONG", "", "", false}).success());
  edit_side("LONG", [](Json& side) {
    side["tick_value"] = 0;
    side["target_prices_by_filled_count"] = Json::array({2349.0});
    side["profit_target"] = 1000.0;
  });
  f.mt5.service->fill_ladder("LONG", 1);
  f.set_quote(2349.00, 2349.20);
  f.monitor();
  const std::vector<Json> closes = f.commands("martingale_ai_close_side");
  ASSERT_EQ(closes.size(), 1u);
  // The origin is what keeps the close away from the hybrid order on the same account; that order
  // is the one item left afterwards.
  EXPECT_EQ(closes[0]["strategy_origin"], "martingale");
  EXPECT_EQ(closes[0]["symbol"], f.fx.config.get(keys::trading_symbol));
  const auto items = f.mt5.service->ladder_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].origin, "hybrid");
}

// Every price a ladder's life sends (levels, stops, take-profit syncs, the close) lies on the
// symbol's tick and is written with its digits, also on a tick that its decimals alone do not meet.
TEST_F(MonitorTest, NoCommandOfALaddersLifeCarriesAPriceOffTheTick) {
  // Two decimals can express 2348.43, but a 0.05 tick cannot, so rounding to digits alone would
  // not pass this test.
  f.market_fixture.symbol_rules["tick_size"] = 0.05;
  f.set_quote(2350.10, 2350.30);
  f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
  f.fx.config.set(keys::martingale_ai_direction_mode, "two_way");
  f.start();
  f.submit(testing::two_way_ladder_plan({2348.43, 2346.91, 2345.17}, {2352.12, 2353.68, 2355.61}));
  ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
  f.advance(11.0);
  f.mt5.service->fill_ladder("LONG", 2);
  // Puts the quote below both filled LONG levels, so the following passes have an open losing
  // basket whose stops and targets they look after.
  f.set_quote(2346.00, 2346.20);
  f.monitor();
  f.controller->wait_for_workers();
  f.advance(30.0);
  f.monitor();
  f.controller->wait_for_workers();
  const double target = f.plan()["sides"]["LONG"]["target_prices_by_filled_count"][1].get<double>();
  // Lifts the bid just past the stored target for two fills, so the side's close joins the
  // commands being checked.
  f.set_quote(target + 0.10, target + 0.30);
  f.monitor();
  f.controller->wait_for_workers();

  const std::vector<Json> commands = f.commands();
  ASSERT_GE(f.commands("martingale_ai_place").size(), 4u);
  ASSERT_FALSE(f.commands("martingale_ai_close_side").empty());
  std::size_t prices = 0;
  for (const Json& command : commands) {
    for (const auto& [key, value] : command.items()) {
      const bool priced = key == "price" || key == "stop_loss" || key == "take_profit" || key == "sl" || key == "tp";
      // A zero in these fields is no price level, so it is left out of the tick check and the
      // count.
      if (!priced || !value.is_number() || value.get<double>() == 0.0) continue;
      ++prices;
      // Dividing by the tick must give nearly a whole number; the tolerance allows for binary
      // division. The text is checked as well, because a value within the tolerance could still
      // print with a long tail of decimals.
      const double steps = value.get<double>() / 0.05;
      EXPECT_NEAR(steps, std::round(steps), 1e-6) << command.dump();
      const std::string text = value.dump();
      const auto dot = text.find('.');
      EXPECT_TRUE(dot == std::string::npos || text.size() - dot - 1 <= 2) << key << " " << text;
    }
  }
  // A lower bound, so the loop cannot pass by finding hardly any prices.
  EXPECT_GE(prices, 12u);
}

TEST_F(MonitorTest, BasketProfitClosesShortOfTheTargetPrice) {
  submit(false);
  edit_side("LONG", [](Json& side) {
    side["tick_value"] = 0;
    side["target_prices_by_filled_count"] = Json::array({2360.0, 2360.0, 2360.0});
    side["profit_target"] = 0.5;
  });
  f.mt5.service->fill_ladder("LONG", 1);
  // From 2348.40 to 2349.20 is 0.80, worth 0.8 at 0.01 volume. That passes the 0.5 target although
  // the price is far from 2360.0.
  f.set_quote(2349.20, 2349.40);  // 0.8 profit on one level
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_close_side"), 1u);
}

TEST_F(MonitorTest, AnOverrideForTwoFillsIsDroppedAtThree) {
  submit(false);
  // The override belongs to a basket of exactly two fills. A third changes the average entry, so
  // its price no longer fits.
  edit_side("LONG", [](Json& side) { side["ai4_take_profit_override"] = Json{{"price", 2349.8}, {"filled_count", 2}}; });
  f.mt5.service->fill_ladder("LONG", 2);
  // The bid stays below 2349.8, so the override cannot close the side and only its removal is
  // tested.
  f.set_quote(2348.00, 2348.20);
  f.monitor();
  EXPECT_TRUE(f.plan()["sides"]["LONG"].contains("ai4_take_profit_override"));
  f.mt5.service->fill_ladder("LONG", 1);
  f.monitor();
  EXPECT_FALSE(f.plan()["sides"]["LONG"].contains("ai4_take_profit_override"));
  EXPECT_EQ(sent("martingale_ai_close_side"), 0u);
}

TEST_F(MonitorTest, UnreportedCountsRetireNothing) {
  submit(false);
  f.mt5.service->set_ladder_book(false);
  // The account reports quotes but no position or order counts. Missing counts must not be read as
  // zero, or a live side would be retired.
  f.mt5.service->set_account(AccountBuilder().martingale_ai(Json{{"bid", 2350.10}, {"ask", 2350.30}}));
  // Longer than the ten-minute maximum lifetime, so the side would otherwise be due for expiry.
  f.advance(700.0);
  f.monitor();
  EXPECT_TRUE(f.plan()["sides"].contains("LONG"));
  EXPECT_EQ(sent("martingale_ai_cancel"), 0u);
}

// ---- Take-profit upkeep --------------------------------------------------------------------------

TEST_F(MonitorTest, FailedTakeProfitSendsBackOffButAChangedTargetGoesNext) {
  submit(false);
  f.mt5.service->fill_ladder("LONG", 1);
  for (int i = 0; i < 3; ++i) f.mt5.service->script(AckScript::reject("tp busy").for_command("martingale_ai_sync_tp"));
  // Each wait equals the hold after the previous failure, so all three passes may send. Waiting
  // for the workers lets a rejection be recorded before the clock moves on.
  for (double wait : {0.0, 5.0, 10.0}) {
    f.advance(wait);
    f.monitor();
    f.controller->wait_for_workers();
  }
  EXPECT_EQ(sent("martingale_ai_sync_tp"), 3u);
  f.advance(19.0);  // inside the 20 s hold after the third failure
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_sync_tp"), 3u);
  // A new profit target changes the price to send. The hold belongs to the old target, so the new
  // one goes out at once.
  edit_side("LONG", [](Json& side) { side["profit_target"] = 12.0; });
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_sync_tp"), 4u);
  // A success is recorded on the side; the same target with nothing missing is not sent again.
  f.monitor();
  const Json side = f.plan()["sides"]["LONG"];
  EXPECT_DOUBLE_EQ(side["last_synced_tp"].get<double>(), f.commands("martingale_ai_sync_tp").back()["take_profit"].get<double>());
  f.advance(40.0);
  f.monitor();
  EXPECT_EQ(sent("martingale_ai_sync_tp"), 4u);
}

// ---- Active basket stop --------------------------------------------------------------------------

Json basket_side(double price, double volume, double stop) {
  return Json{{"levels", Json::array({Json{{"price", price}, {"volume", volume}, {"stop_loss", stop}, {"reason", "a"}}})},
              {"target_prices_by_filled_count", Json::array({price + 50})},
              {"tick_size", 0.01},
              {"tick_value", 1.0},
              {"remote_stop", stop},
              {"minimum_stop_distance", 0.2},
              {"profit_target", 10.0}};
}

// Fills in only the LONG figures; SHORT is reported as empty rather than left out, so its counts
// are known zeros.
Json status_of(double volume, double weighted, double profit, double bid, double ask, int positions = 1) {
  return Json{{"long_positions", positions}, {"long_orders", 0}, {"long_volume", volume},
              {"long_weighted_open_price", weighted}, {"long_profit", profit}, {"short_positions", 0},
              {"short_orders", 0}, {"bid", bid}, {"ask", ask}};
}

TEST_F(MonitorTest, TheBasketCapComesFromLevelOneWithinTheBudgetShare) {
  f.start();
  const AccountState account = f.venue.read_fresh_state();
  Json plan = {{"created_at", f.now()}, {"sides", {{"LONG", basket_side(100.0, 0.10, 95.0)}}}};
  f.controller->_apply_hybrid_active_total_stop(account, plan, "LONG", Json::object(), "long");
  // Level one at its stop loses (100 - 95) / 0.01 x 0.10 = 50. The cap is written even though the
  // status passed in is empty.
  EXPECT_NEAR(plan["sides"]["LONG"]["basket_loss_cap"].get<double>(), 50.0, 1e-9);
  plan = {{"created_at", f.now()}, {"risk_limit", 60.0},
          {"sides", {{"LONG", basket_side(100.0, 0.10, 95.0)}, {"SHORT", basket_side(110.0, 0.10, 115.0)}}}};
  f.controller->_apply_hybrid_active_total_stop(account, plan, "LONG", Json::object(), "long");
  // Two sides share the limit of 60, so each may lose 30; the smaller of 30 and 50 wins.
  EXPECT_NEAR(plan["sides"]["LONG"]["basket_loss_cap"].get<double>(), 30.0, 1e-9);
}

TEST_F(MonitorTest, AStopBarelyTighterIsSentOnlyForANewExposure) {
  f.start();
  f.mt5.service->set_enforce_tick_grid(false);  // the recorded stop is seeded between two ticks
  const AccountState account = f.venue.read_fresh_state();
  Json side = basket_side(100.0, 0.10, 90.0);
  // A cap of 50 at volume 0.10 allows a move of 5.0 from the open price of 100.0, which gives the
  // candidate stop of 95.00.
  side["basket_loss_cap"] = 50.0;
  side["active_total_stop"] = 94.996;  // the candidate 95.00 is 0.4 tick tighter
  side["last_total_stop_exposure"] = Json::array({0.1, 100.0, 1});
  Json plan = {{"created_at", f.now()}, {"sides", {{"LONG", side}}}};
  const Json status = status_of(0.1, 100.0, -10.0, 99.0, 99.2);
  // The exposure matches the last one recorded and the gain is under a tick, so 0.0 comes back and
  // nothing is sent.
  EXPECT_EQ(f.controller->_apply_hybrid_active_total_stop(account, plan, "LONG", status, "long"), 0.0);
  EXPECT_EQ(sent("martingale_ai_sync_sl"), 0u);
  // The recorded position count now differs from the status. The stop is sent again for the new
  // exposure, at the recorded 94.996 rather than the candidate, and the stored exposure is then
  // updated.
  plan["sides"]["LONG"]["last_total_stop_exposure"] = Json::array({0.1, 100.0, 2});
  EXPECT_DOUBLE_EQ(f.controller->_apply_hybrid_active_total_stop(account, plan, "LONG", status, "long"), 94.996);
  ASSERT_EQ(sent("martingale_ai_sync_sl"), 1u);
  EXPECT_DOUBLE_EQ(f.commands("martingale_ai_sync_sl")[0]["stop_loss"].get<double>(), 94.996);
  EXPECT_EQ(plan["sides"]["LONG"]["last_total_stop_exposure"], Json::array({0.1, 100.0, 1}));
}

TEST(ActiveStop, RecordingOnlyTightens) {
  Json side = {{"active_total_stop", 95.0}, {"last_total_stop_exposure", Json::array({0.1, 100.0, 1})}};
  const Json status = status_of(0.3, 98.0, 0.0, 99.0, 99.2, 3);
  testing::LadderController::_record_martingale_active_stop("LONG", side, 90.0, &status);
  // For LONG a tighter stop is a higher one, so 90.0 is refused. The exposure stays as well, since
  // it describes the stop that was kept.
  EXPECT_DOUBLE_EQ(side["active_total_stop"].get<double>(), 95.0);
  EXPECT_EQ(side["last_total_stop_exposure"], Json::array({0.1, 100.0, 1}));
  Json short_side = Json::object();
  // With no stop recorded yet there is nothing to compare against, so the first value is taken;
  // the status is optional.
  testing::LadderController::_record_martingale_active_stop("SHORT", short_side, 101.0);
  EXPECT_DOUBLE_EQ(short_side["active_total_stop"].get<double>(), 101.0);
}

TEST(HybridTotalStop, ALossAtTheCapClosesAndJustShortOfItTightens) {
  LadderFixture f("hybrid", 2345.0, 2345.2);
  f.fx.config.set(keys::hybrid_martingale_total_stop_enabled, true);
  f.fx.config.set(keys::hybrid_martingale_total_stop_loss, 50.0);
  f.start();
  f.place_owned("LONG", 2350.0, 0.1, "hybrid");
  f.mt5.service->fill_ladder("LONG", 1);
  Json side = basket_side(2350.0, 0.1, 2300.0);
  side["total_stop_enabled"] = true;
  side["total_stop_loss"] = 50.0;
  const Json plan = {{"created_at", f.now()}, {"sides", {{"LONG", side}}}};
  auto sent = [&](const std::string& name) { return f.commands(name).size(); };
  auto run = [&](double bid) {
    f.set_quote(bid, bid + 0.2);
    // Each run works on a fresh copy, so the stop recorded by the first cannot influence the
    // second.
    Json copy = plan;
    const AccountState account = f.venue.read_fresh_state();
    f.controller->_apply_hybrid_active_total_stop(account, copy, "LONG", f.controller->_martingale_status(account), "long");
    return copy;
  };
  // A fall of 4.999 at volume 0.1 loses 49.99, just under the cap of 50, so the stop is tightened
  // instead of closing.
  Json tightened = run(2345.001);  // -49.99
  EXPECT_EQ(sent("martingale_ai_close_side"), 0u);
  EXPECT_EQ(sent("martingale_ai_sync_sl"), 1u);
  EXPECT_GT(tightened["sides"]["LONG"]["active_total_stop"].get<double>(), 2300.0);
  // Exactly 50 already counts as a breach: the side is closed with the hybrid origin instead of
  // waiting for the broker's stop.
  Json breached = run(2345.0);  // -50
  ASSERT_EQ(sent("martingale_ai_close_side"), 1u);
  EXPECT_EQ(f.commands("martingale_ai_close_side")[0]["strategy_origin"], "hybrid");
  EXPECT_EQ(events_with(breached, "bridge_request", "hybrid_total_stop_breached"), 1u);
  EXPECT_EQ(breached["sides"]["LONG"]["close_state"], "ACKNOWLEDGED");
}

TEST(PlainController, NoActiveStopWithoutTheHybridCounts) {
  LadderFixture f;
  f.mt5.service->set_ladder_hybrid_keys(false);
  f.start();
  const AccountState account = f.venue.read_fresh_state();
  Json plan = {{"created_at", f.now()}, {"sides", {{"LONG", basket_side(100.0, 0.10, 90.0)}}}};
  // The status shows an open losing position, so only the missing hybrid fields explain why
  // nothing is sent and the plan stays untouched.
  EXPECT_EQ(f.controller->_apply_hybrid_active_total_stop(account, plan, "LONG", status_of(0.1, 100, -10, 99, 99.2), "long"), 0.0);
  EXPECT_FALSE(plan["sides"]["LONG"].contains("basket_loss_cap"));
}

// ---- Exit confirmation, breakout exclusion, lifecycle file -------------------------------------

TEST_F(MonitorTest, AnAcknowledgedExitStillOpenIsReleasedAfterFiveSeconds) {
  f.start();
  const double t = f.now();
  Json plan = {{"plan_id", "abcdef0123456789"},
               {"sides", {{"LONG", {{"close_state", "ACKNOWLEDGED"}, {"close_retry_at", t + 5}}},
                          {"SHORT", {{"close_state", "REQUESTED"}}}}}};
  EXPECT_FALSE(f.controller->_confirm_martingale_side_exit(plan, "LONG", 1, 0));
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "EXIT_SYNC");
  // One pending order with no positions is enough to keep the side open; the missing retry time is
  // set to five seconds ahead.
  EXPECT_FALSE(f.controller->_confirm_martingale_side_exit(plan, "SHORT", 0, 1));
  EXPECT_DOUBLE_EQ(plan["sides"]["SHORT"]["close_retry_at"].get<double>(), t + 5);
  f.advance(5.0);
  EXPECT_FALSE(f.controller->_confirm_martingale_side_exit(plan, "LONG", 1, 0));
  // At the retry time itself the state is cleared, which frees the side for another close. With no
  // exit in progress, the next call adds no second retry event.
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "");
  EXPECT_EQ(events_with(plan, "bridge_retry", "broker_state_still_open_after_ack"), 1u);
  EXPECT_FALSE(f.controller->_confirm_martingale_side_exit(plan, "LONG", 1, 0));  // nothing in progress now
  EXPECT_EQ(events_with(plan, "bridge_retry"), 1u);
}

TEST_F(MonitorTest, AConfirmedExitTakesItsResultOnlyFromTheMatchingDeal) {
  f.start();
  Json plan = {{"plan_id", "abcdef0123456789"},
               {"sides", {{"LONG", {{"close_state", "ACKNOWLEDGED"}}}, {"SHORT", {{"close_state", "EXIT_SYNC"}}}}}};
  const Json other = {{"plan_tag", "ffffff012345"}, {"side", "LONG"}, {"realized_pnl", 3.5}};
  // Zero positions and orders confirm the exit. The deal carries another plan's tag, so its 3.5 is
  // not used and the result stays pending.
  EXPECT_TRUE(f.controller->_confirm_martingale_side_exit(plan, "LONG", 0, 0, other));
  EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "CONFIRMED");
  EXPECT_EQ(plan["sides"]["LONG"]["terminal_pnl_source"], "pending_mt5_deal_history");
  // The tag is the first twelve characters of the plan id. The lower-case side still matches, and
  // the null fee is dropped from the recorded detail.
  const Json matching = {{"plan_tag", "abcdef012345"}, {"side", "short"}, {"realized_pnl", -2.25}, {"fee", nullptr}};
  EXPECT_TRUE(f.controller->_confirm_martingale_side_exit(plan, "SHORT", 0, 0, matching));
  EXPECT_EQ(plan["sides"]["SHORT"]["terminal_pnl_source"], "mt5_deal_history");
  EXPECT_DOUBLE_EQ(plan["sides"]["SHORT"]["terminal_pnl"].get<double>(), -2.25);
  const Json& last = plan["lifecycle_events"].back();
  EXPECT_EQ(last["detail"], (Json{{"plan_tag", "abcdef012345"}, {"side", "short"}, {"realized_pnl", -2.25}}));
}

TEST(HybridBreakout, AnEnteredZoneCancelsTheFadingSideAtMostEveryTenSeconds) {
  LadderFixture f("hybrid", 2350.10, 2350.30);
  f.start();
  auto place_short = [&] { f.place_owned("SHORT", 2356.0, 0.01, "hybrid"); };
  place_short();
  const double t = f.now();
  Json short_side = basket_side(2356.0, 0.01, 2365.0);
  // Target, stop and deadline are all set so that none of them is due at this quote; the breakout
  // zone is the only ground for a cancel.
  short_side["target_prices_by_filled_count"] = Json::array({2346.0});
  short_side["first_fill_deadline"] = t + 600;
  short_side["prefill_tp_armed"] = true;
  f.set_plan(Json{{"plan_id", "plan0123456789ab"},
                  {"created_at", t},
                  {"pending_expiry_minutes", 10},
                  {"authorization_deadline", t + 900},
                  {"breakout_exclusion_zone",
                   {{"armed", true}, {"confirmed", true}, {"direction", "LONG"}, {"lower", 2350.0}, {"upper", 2353.0},
                    {"expires_minutes", 20}}},
                  {"sides", {{"SHORT", short_side}}}});
  f.monitor();
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  EXPECT_EQ(f.state().message, "SHORT反向混合挂单已因突破排除区撤销，等待MT5状态确认后重新评估");
  EXPECT_EQ(f.plan()["sides"]["SHORT"]["breakout_exclusion"]["direction"], "LONG");
  // Puts the order back so there is again something to cancel. Three seconds after the first
  // cancel nothing is sent; at eleven seconds the second goes out.
  place_short();
  f.advance(3.0);
  f.monitor();
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  f.advance(8.0);
  f.monitor();
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 2u);
  // The lifecycle file followed every event.
  const auto file = f.controller->ai().log_root() / "lifecycle" / "martingale_plan0123456789ab.json";
  const Json written = parse_json(read_text_file(file));
  EXPECT_EQ(written["mode"], "hybrid");
  EXPECT_EQ(events_with(written, "broker_confirmed", "breakout_exclusion_zone"), 2u);
}

TEST(HybridLifecycleFile, HoldsNoCredentialsNoLongListsAndAFileSafeId) {
  LadderFixture f("hybrid");
  f.start();
  Json events = Json::array();
  // More than the limit of 100 events, each with a credential three levels down, so one write
  // covers both trimming and cleaning.
  for (int i = 0; i < 120; ++i) events.push_back(Json{{"stage", "bridge_ack"}, {"detail", {{"ack", {{"Token", "t"}}}}}});
  Json plan = {{"plan_id", "../x"},
               {"created_at", f.now()},
               {"sides", {{"LONG", {{"levels", Json::array()}, {"authorization", "Bearer s"}}}}},
               {"lifecycle_events", events}};
  f.controller->_persist_hybrid_martingale_lifecycle(plan);
  const std::string id = plan["lifecycle_file_id"].get<std::string>();
  // The plan id contains a path, so a new id of 32 characters names the file and also stands as
  // plan_id inside it.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(plan["plan_id"], "../x");  // kept for deal matching
  const auto folder = f.controller->ai().log_root() / "lifecycle";
  const std::string text = read_text_file(folder / ("martingale_" + id + ".json"));
  EXPECT_EQ(text.find("Token"), std::string::npos);
  EXPECT_EQ(text.find("authorization"), std::string::npos);
  const Json written = parse_json(text);
  EXPECT_EQ(written["plan_id"], id);
  EXPECT_EQ(written["lifecycle_events"].size(), 100u);
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "x.json"));
  // The same plan keeps writing the same file.
  f.controller->_persist_hybrid_martingale_lifecycle(plan);
  // The generated id is stored in the plan and reused, so later writes update one file instead of
  // starting another.
  EXPECT_EQ(plan["lifecycle_file_id"], id);
}

TEST(HybridGate, WithoutOwnershipFieldsTheExecutorOnlyWaits) {
  for (const int protocol : {2, 3}) {
    LadderFixture f("hybrid");
    f.mt5.service->set_account(AccountBuilder().protocol_version(protocol));
    f.mt5.service->set_ladder_hybrid_keys(false);
    f.start();
    // The stored side would normally be monitored. Because the bridge does not say which orders
    // belong to the hybrid mode, the pass sends nothing and tries again after 60 s.
    f.set_plan(Json{{"created_at", f.now()}, {"sides", {{"LONG", basket_side(2348.0, 0.01, 2340.0)}}}});
    f.monitor();
    const RuntimeState s = f.state();
    EXPECT_EQ(s.mode, "HYBRID_SYNC_WAIT");
    EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 60.0);
    // The protocol picks the advice: below 3 the message asks for the bridge to be restarted, from
    // 3 on it announces an automatic retry.
    EXPECT_EQ(s.message, protocol < 3 ? "当前MT5桥接服务未提供混合订单归属信息；请停止并重新启动BrightloomBridge后恢复交易"
                                      : "MT5桥接正在同步混合订单归属，暂不读取其他模式订单；60秒后自动重试");
    EXPECT_TRUE(f.commands().empty());

    // A safe exit under way keeps its mode while ownership is unreported.
    f.controller->request_safe_exit("用户请求安全退出");
    f.monitor();
    // The wait state must not overwrite a requested exit, or the request and its reason would be
    // lost.
    EXPECT_EQ(f.state().mode, "WAITING_EXIT");
    EXPECT_EQ(f.state().exit_reason, "用户请求安全退出");
  }
}

// ---- Threads -------------------------------------------------------------------------------------

TEST_F(MonitorTest, TakeProfitWorkersPublishBesideTicksAndReaders) {
  submit(true);
  f.mt5.service->fill_ladder("LONG", 2);
  f.mt5.service->fill_ladder("SHORT", 1);
  std::atomic<bool> done{false};
  // Reads state and status continuously while passes and workers change them. The thread uses
  // locals and the fixture by reference, so it must be joined before either goes away.
  std::thread reader([&] {
    while (!done) {
      (void)f.controller->state();
      (void)f.controller->status_record();
    }
  });
  for (int i = 0; i < 6; ++i) {
    // Each round asks for another profit target, which changes the price to sync and gives the
    // workers a fresh reason to send.
    edit_side("LONG", [i](Json& side) { side["profit_target"] = 10.0 + i; });
    f.controller->refresh();
    f.advance(1.0);
  }
  done = true;
  reader.join();
  f.controller->wait_for_workers();
  // Only a minimum is checked, because how many of the six changes lead to a send of their own
  // depends on thread timing.
  EXPECT_GE(f.commands("martingale_ai_sync_tp").size(), 2u);
  const Json plan = f.plan();
  ASSERT_TRUE(plan.is_object());
  EXPECT_TRUE(plan["sides"]["LONG"].contains("last_tp_sync_at"));
}

}  // namespace
}  // namespace brightloom::martingale
