/*
 * Tests the life of add-on orders for a running basket: raw proposals are filtered into a short
 * queue, live adds then limit the basket's profit target, and a waiting add is turned into
 * concrete price, stop and volume when the basket can pay for it. The queue tests start from an
 * accepted proposal and spoil one property at a time. The terms tests share a fixture of plan,
 * status and order whose numbers are chosen so that each limit can be checked by hand.
 */
#include "brightloom/martingale/martingale_continuation.h"

#include <functional>

#include <gtest/gtest.h>

namespace brightloom::martingale {
namespace {

// Prices use a 0.01 tick throughout; only the volume limits vary between tests.
SymbolRules rules(double volume_min = 0.01, double volume_step = 0.01) {
  SymbolRules r;
  r.tick_size = 0.01;
  r.point = 0.01;
  r.volume_min = volume_min;
  r.volume_step = volume_step;
  return r;
}

// The default horizon and reason are acceptable ones, so a test that passes only prices is judged
// on prices. The horizon is a Json value and goes into the proposal as given.
Json proposal(const std::string& side, double entry, double stop, double take, Json minutes = 10,
              std::string reason = "突破回踩确认") {
  return Json{{"side", side},
              {"entry_price", entry},
              {"stop_price", stop},
              {"take_profit_price", take},
              {"forecast_minutes", minutes},
              {"reason", reason}};
}

std::vector<double> entries(const Json& queue) {
  std::vector<double> out;
  for (const Json& order : queue) out.push_back(order["entry_price"].get<double>());
  return out;
}

TEST(ContinuationQueue, KeepsThreeValidAddsNearestFirst) {
  Json raw = {{"continuation_orders",
               {proposal("LONG", 103.0, 102.0, 106.0), proposal("LONG", 102.0, 101.0, 105.0),
                proposal("LONG", 102.004, 101.0, 105.0), proposal("LONG", 101.0, 100.0, 104.0),
                proposal("LONG", 104.0, 103.0, 107.0), proposal("LONG", 105.0, 104.0, 108.0)}}};
  // The scan runs in input order: 103, 102, 102.004 (a repeat), 101, and then the queue is full,
  // so 104 and 105 are not reached. Sorting comes after the choice, which is why 101 leads
  // although it was proposed fourth.
  const Json queue = continuation_queue(raw, "LONG", 1700000600, 0.015, rules());
  // 102.004 lands on the tick of 102.0 and is skipped; the scan stops after three adds.
  EXPECT_EQ(entries(queue), (std::vector<double>{101.0, 102.0, 103.0}));
  const Json& first = queue[0];
  EXPECT_EQ(first["state"], "WAITING_FOR_PROFIT");
  // The requested 0.015 is rounded down to the 0.01 step, so an add is not made larger than asked.
  EXPECT_DOUBLE_EQ(first["volume"].get<double>(), 0.01);
  EXPECT_EQ(first["expires_at"], 1700000600);
  EXPECT_EQ(first["stop_loss"], 100.0);
  EXPECT_EQ(first["take_profit"], 104.0);

  // The list may also sit under "plan". For a SHORT the nearest add is the highest price, hence 98
  // before 97.
  Json shorts = {
      {"plan", {{"continuation_orders", {proposal("SHORT", 97.0, 98.0, 95.0), proposal("SHORT", 98.0, 99.0, 96.0)}}}}};
  EXPECT_EQ(entries(continuation_queue(shorts, "SHORT", 1700000600, 0.02, rules())), (std::vector<double>{98.0, 97.0}));
}

TEST(ContinuationQueue, DropsProposalsItMayNotPlace) {
  Json limit = proposal("LONG", 101.0, 100.0, 104.0);
  limit["entry_type"] = "LIMIT";
  // Each proposal differs from the accepted LONG at 101 / 100 / 104 in one respect. The SHORT row
  // is well formed in itself and is dropped only because the queue is built for LONG.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"horizon over 30 minutes", proposal("LONG", 101.0, 100.0, 104.0, 45)},
      {"empty reason", proposal("LONG", 101.0, 100.0, 104.0, 10, "  ")},
      {"limit entry", limit},
      {"stop above entry", proposal("LONG", 101.0, 101.5, 104.0)},
      {"other side", proposal("SHORT", 99.0, 100.0, 97.0)},
  };
  for (const auto& [name, order] : cases)
    EXPECT_TRUE(continuation_queue(Json{{"continuation_orders", {order}}}, "LONG", 1700000600, 0.01, rules()).empty())
        << name;
  const Json valid = {{"continuation_orders", {proposal("LONG", 101.0, 100.0, 104.0)}}};
  // 0.015 comes down to 0.01, which is under the minimum of 0.02; the add is dropped, not raised
  // to the minimum.
  EXPECT_TRUE(continuation_queue(valid, "LONG", 1700000600, 0.015, rules(0.02, 0.01)).empty());  // below volume_min
  EXPECT_TRUE(continuation_queue(valid, "BOTH", 1700000600, 0.01, rules()).empty());
  EXPECT_TRUE(continuation_queue(valid, "LONG", 0, 0.01, rules()).empty());
  // The control: with a usable side, expiry and volume the same proposal is queued, so the empty
  // results above come from the changed argument.
  EXPECT_EQ(continuation_queue(valid, "LONG", 1700000600, 0.01, rules()).size(), 1u);
}

TEST(ContinuationTarget, LiveAddsCapTheBasketTarget) {
  Json side_plan = {{"continuation_orders",
                     {{{"state", "ACKNOWLEDGED"}, {"execution_take_profit", 104.5}},
                      {{"state", "REQUESTED"}, {"execution_take_profit", 104.8}},
                      {{"state", "WAITING_FOR_PROFIT"}, {"execution_take_profit", 101.0}},
                      {{"state", "REJECTED"}, {"execution_take_profit", 100.0}}}}};
  // For LONG the lowest target wins: the smallest of 105.0, 104.5 and 104.8 is 104.5. The waiting
  // 101.0 and the rejected 100.0 must not count, or the basket would close far too early. For
  // SHORT the highest wins, so 103.0 gives way to 104.8.
  EXPECT_DOUBLE_EQ(continuation_target("LONG", side_plan, 105.0), 104.5);
  EXPECT_DOUBLE_EQ(continuation_target("SHORT", side_plan, 103.0), 104.8);
  EXPECT_DOUBLE_EQ(continuation_target("LONG", Json::object(), 105.0), 105.0);
  // Only an add still waiting is canceled; one already acknowledged keeps its state, because it
  // exists at the venue.
  retire_continuation(side_plan);
  EXPECT_EQ(side_plan["continuation_orders"][2]["state"], "CANCELED");
  EXPECT_EQ(side_plan["continuation_orders"][0]["state"], "ACKNOWLEDGED");
}

// A LONG basket of 1 lot at 100 whose stop at 100.40 locks 40 (100 per price unit and lot), a cap
// of 100 (allowance 25) of which 20 are reserved, on a quote of 100.80/100.82.
class ContinuationTermsTest : public ::testing::Test {
 protected:
  // The three exposure numbers repeat long_volume, long_weighted_open_price and long_positions of
  // the status below; the confirmed stop counts only while they agree.
  Json side_plan = {{"profit_target", 40.0},
                    {"basket_loss_cap", 100.0},
                    {"active_total_stop", 100.40},
                    {"tick_size", 0.01},
                    {"tick_value", 1.0},
                    {"minimum_stop_distance", 0.02},
                    {"continuation_reserved_loss", 20.0},
                    {"last_total_stop_exposure", {1.0, 100.0, 2}}};
  // The profit of 10.01 lies just above a quarter of the target of 40, the point up to which adds
  // are refused.
  Json status = {{"long_profit", 10.01}, {"long_volume", 1.0}, {"long_weighted_open_price", 100.0},
                 {"long_positions", 2},  {"bid", 100.80},      {"ask", 100.82}};
  Json order = {{"side", "LONG"},        {"entry_price", 101.0}, {"stop_loss", 100.50},
                {"take_profit", 101.80}, {"volume", 1.0},        {"volume_step", 0.01},
                {"volume_min", 0.01},    {"expires_at", 2000.0}, {"state", "WAITING_FOR_PROFIT"}};
};

TEST_F(ContinuationTermsTest, TheRemainingAllowanceFundsTheVolume) {
  const auto terms = continuation_terms(order, "LONG", side_plan, status, 102.0, 1000.0);
  ASSERT_TRUE(terms);
  EXPECT_DOUBLE_EQ(terms->price, 101.0);
  EXPECT_DOUBLE_EQ(terms->stop_loss, 100.50);  // the add's own stop is tighter than the basket's
  EXPECT_DOUBLE_EQ(terms->take_profit, 101.80);
  // One price unit is 100 ticks worth 1.0 each, so a stop 0.50 away risks 50 per lot, and 5 / 50
  // gives 0.1 lot instead of the 1.0 ordered.
  EXPECT_DOUBLE_EQ(terms->volume, 0.1);  // 5 left of the allowance at 0.50 risk
  EXPECT_NEAR(terms->reserved_loss, 5.0, 1e-9);

  order["take_profit"] = 103.0;
  // The fifth argument, 102.0, caps the add's own target of 103.0.
  EXPECT_DOUBLE_EQ(continuation_terms(order, "LONG", side_plan, status, 102.0, 1000.0)->take_profit, 102.0);
  order["volume_min"] = 0.2;
  EXPECT_FALSE(continuation_terms(order, "LONG", side_plan, status, 102.0, 1000.0));
}

TEST_F(ContinuationTermsTest, RefusesWhatTheBasketDoesNotCover) {
  // Every change breaks one condition. The boundaries are exact: a profit of 10.0 and an expiry
  // equal to the current time of 1000 are both refused, and an entry of 100.83 is only 0.01 above
  // the ask where 0.02 is required.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"profit at exactly a quarter of the target", [&] { status["long_profit"] = 10.0; }},
      {"stop below the weighted price locks nothing", [&] { side_plan["active_total_stop"] = 99.90; }},
      {"exposure changed since the stop was confirmed", [&] { status["long_positions"] = 3; }},
      {"allowance used up", [&] { side_plan["continuation_reserved_loss"] = 25.0; }},
      {"entry too close to the ask", [&] { order["entry_price"] = 100.83; }},
      {"expired", [&] { order["expires_at"] = 1000.0; }},
      {"already requested", [&] { order["state"] = "REQUESTED"; }},
      {"crossed quote", [&] { status["ask"] = 100.70; }},
  };
  for (const auto& [name, change] : cases) {
    // All three inputs are saved and put back around each change, otherwise one row's fault would
    // make the next row pass for the wrong reason.
    const Json plan_before = side_plan, status_before = status, order_before = order;
    change();
    EXPECT_FALSE(continuation_terms(order, "LONG", side_plan, status, 102.0, 1000.0)) << name;
    side_plan = plan_before;
    status = status_before;
    order = order_before;
  }
  // The restored inputs still give terms, so the refusals came from the changes and not from the
  // fixture.
  EXPECT_TRUE(continuation_terms(order, "LONG", side_plan, status, 102.0, 1000.0));
}

}  // namespace
}  // namespace brightloom::martingale
