#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ladder_fixture.h"
#include "support/martingale_ai4_script.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::LadderFixture;

// The controller's protection steps, reached from a test.
struct Access : Controller {
  static double number(const Json& value) { return _martingale_stop_number(value); }
  static double rule(Controller& c, const std::string& side, const Json& status, const Json& side_plan) {
    return (c.*(&Access::_martingale_rule_stop_candidate))(side, status, side_plan);
  }
  static void schedule(Controller& c, const AccountState& account, Json& plan, const std::string& side,
                       const Json& status) {
    (c.*(&Access::_maybe_review_martingale_stop))(account, plan, side, status, 0.0, true);
  }
  static void review(Controller& c, const std::string& session, double created_at, const std::string& side,
                     const Json& context, double rule_candidate) {
    (c.*(&Access::_run_martingale_stop_review))(session, created_at, side, context, rule_candidate, "test-review");
  }
};

std::size_t events_of(const Json& plan, const std::string& stage, const std::string& action) {
  std::size_t n = 0;
  for (const Json& event : plan.value("lifecycle_events", Json::array()))
    if (event.value("stage", "") == stage && event.value("action", "") == action) ++n;
  return n;
}

// ---- Rule stop ---------------------------------------------------------------------------------

TEST(RuleStop, LocksPartOfTheBasketProfitAtItsPivot) {
  LadderFixture f;
  struct Case {
    std::string side;
    double profit;
    std::vector<double> levels;
    double structure;
    double target_profit;
    double expected;
  };
  // Weighted 100, quote 109 (LONG) or 91 (SHORT), target 10 away, tick 0.01: noise 0.5.
  const std::vector<Case> cases = {
      {"LONG", 90, {103, 97}, 0, 100, 104.0},  // ratio 0.4 beats the pivot 102.5
      {"LONG", 49, {103, 97}, 0, 100, 0.0},    // below half the target profit
      {"LONG", 50, {}, 0, 100, 101.0},         // ratio 0.1
      {"LONG", 50, {103, 97}, 0, 100, 102.5},  // the filled pivot below it is higher
      {"LONG", 50, {}, 103.5, 100, 104.0},     // structure line plus noise
      {"LONG", 99, {103, 97}, 0, 0, 0.0},      // no profit target: never
      {"LONG", 150, {}, 0, 100, 106.0},        // ratio 0.6
      {"SHORT", 90, {97, 103}, 0, 100, 96.0}, {"SHORT", 50, {97, 103}, 0, 100, 97.5},
  };
  for (const Case& c : cases) {
    const bool is_long = c.side == "LONG";
    const std::string p = is_long ? "long" : "short";
    const Json status = {{p + "_weighted_open_price", 100.0},
                         {"bid", is_long ? 109.0 : 90.8},
                         {"ask", is_long ? 109.2 : 91.0},
                         {p + "_positions", 2},
                         {p + "_profit", c.profit}};
    Json levels = Json::array();
    for (double price : c.levels) levels.push_back(Json{{"price", price}});
    Json side_plan = {{"target_prices_by_filled_count", Json::array({is_long ? 112.0 : 88.0, is_long ? 110.0 : 90.0})},
                      {"profit_target", c.target_profit},
                      {"tick_size", 0.01},
                      {"levels", levels}};
    if (c.structure > 0)
      side_plan[is_long ? "structure_invalidation_below" : "structure_invalidation_above"] = c.structure;
    EXPECT_NEAR(Access::rule(*f.controller, c.side, status, side_plan), c.expected, 1e-9)
        << c.side << " profit " << c.profit;
  }
  EXPECT_EQ(Access::number(Json("1e100")), 0.0);
  EXPECT_EQ(Access::number(Json("12.5")), 12.5);
}

TEST(RuleStop, LandsOnTheTickAwayFromTheMarketWithTheTicksDigits) {
  LadderFixture f;
  struct Case {
    std::string side;
    double weighted;
    double quote;
    double fill;
    double target;
    std::string expected;
  };
  // Half the target profit: the filled pivot plus its noise (5% of the target distance) decides.
  const std::vector<Case> cases = {
      {"SHORT", 2661.00, 2659.00, 2659.74, 2653.15, "2660.14"},  // 2660.1325 up, never below the noise
      {"LONG", 2650.00, 2652.00, 2651.26, 2657.85, "2650.86"},   // 2650.8675 down
      {"SHORT", 2661.00, 2659.00, 2659.69, 2653.00, "2660.09"},  // 2660.09 already on the grid stays
  };
  for (const Case& c : cases) {
    const bool is_long = c.side == "LONG";
    const std::string p = is_long ? "long" : "short";
    const Json status = {{p + "_weighted_open_price", c.weighted}, {"bid", c.quote}, {"ask", c.quote},
                         {p + "_positions", 1}, {p + "_profit", 50.0}};
    const Json side_plan = {{"target_prices_by_filled_count", Json::array({c.target})},
                            {"profit_target", 100.0},
                            {"tick_size", 0.01},
                            {"levels", Json::array({Json{{"price", c.fill}}})}};
    const double stop = Access::rule(*f.controller, c.side, status, side_plan);
    EXPECT_EQ(loose::number_text(stop), c.expected) << c.side;
    EXPECT_EQ(Json(stop).dump(), c.expected) << c.side;
  }
}

// ---- A ladder with filled LONG levels ----------------------------------------------------------

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};

// A live LONG ladder past its start grace with AI4 configured: hard stop 2344, targets 2352/2351/2350.
class ProtectedLadder {
 public:
  ProtectedLadder() {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.start();
    f.submit(LadderFixture::long_plan(kLong));
    EXPECT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    f.advance(11.0);
    testing::enable_scripted_ai4(f.fx.root);
    edit_long([](Json& side) {
      side["active_total_stop"] = 2344.0;
      side["target_prices_by_filled_count"] = Json::array({2352.0, 2351.0, 2350.0});
      side["profit_target"] = 50.0;
    });
  }
  void edit_long(const std::function<void(Json&)>& change) {
    Json plan = f.plan();
    change(plan["sides"]["LONG"]);
    f.set_plan(std::move(plan));
  }
  // Two levels filled with the bid below both (a floating loss), or one with the bid above it.
  void hold_loss() {
    f.mt5.service->fill_ladder("LONG", 2);
    f.set_quote(2347.00, 2347.20);
  }
  void hold_profit() {
    f.mt5.service->fill_ladder("LONG", 1);
    f.set_quote(2349.00, 2349.20);
  }
  // One review of the LONG side on the test thread, answered by `answer` (null: the next scripted one).
  void review(const Json& answer, double rule_candidate = 0.0, Json context = Json::object()) {
    if (!answer.is_null()) testing::script_ai4_verdicts(*f.fx.ai_client, {answer});
    if (!context.contains("position_age_seconds")) context["position_age_seconds"] = 120.0;
    Access::review(*f.controller, f.mt5.session(), f.plan()["created_at"].get<double>(), "LONG", context,
                   rule_candidate);
  }
  std::vector<double> stops_sent() const {
    std::vector<double> out;
    for (const Json& command : f.commands("martingale_ai_sync_sl")) out.push_back(command["stop_loss"].get<double>());
    return out;
  }
  std::size_t closes() const { return f.commands("martingale_ai_close_side").size(); }
  LadderFixture f;
};

class ProtectionTest : public ::testing::Test, public ProtectedLadder {};

TEST(Protection, LosingSideVerdictsPassOnlyTheirGates) {
  struct Case {
    Json answer;
    bool closes;
    std::vector<double> stops;
  };
  const std::vector<Case> cases = {
      {{{"action", "CLOSE_INVALIDATED"}, {"confidence", 82}, {"tp_reachability", 45}, {"structure_still_valid", false}},
       true,
       {}},
      {{{"action", "CLOSE_INVALIDATED"}, {"confidence", 81}, {"tp_reachability", 45}, {"structure_still_valid", false}},
       false,
       {}},
      // Invalidated without a broken structure needs evidence or adverse acceptance.
      {{{"action", "CLOSE_INVALIDATED"},
        {"confidence", 90},
        {"tp_reachability", 20},
        {"hard_invalidation_confirmed", "是"}},
       false,
       {}},
      {{{"action", "CLOSE_INVALIDATED"},
        {"confidence", 90},
        {"tp_reachability", 20},
        {"hard_invalidation_confirmed", "yes"},
        {"supporting_evidence", Json::array({"M5跌破支撑", " ", "Delta转负"})}},
       true,
       {}},
      // Confirmation flags given as the number 1 count as confirmed.
      {{{"action", "CLOSE_INVALIDATED"},
        {"confidence", 90},
        {"tp_reachability", 20},
        {"hard_invalidation_confirmed", 1},
        {"adverse_acceptance_confirmed", 1}},
       true,
       {}},
      {{{"action", "TAKE_PROFIT"}, {"confidence", 95}, {"tp_reachability", 5}}, false, {}},
      {{{"action", "MARKET_CLOSE"}, {"confidence", 99}}, false, {}},
      // Outside the hybrid executor a losing MOVE_STOP needs 80.
      {{{"action", "MOVE_STOP"},
        {"confidence", 70},
        {"adverse_acceptance_confirmed", true},
        {"new_stop_price", 2345.5}},
       false,
       {}},
      {{{"action", "MOVE_STOP"},
        {"confidence", 0.8},
        {"adverse_acceptance_confirmed", "已确认"},
        {"new_stop_price", 2345.5}},
       false,
       {2345.5}},
      {{{"action", "MOVE_STOP"}, {"confidence", 90}, {"new_stop_price", 2345.5}}, false, {}},
  };
  for (const Case& c : cases) {
    ProtectedLadder p;
    p.hold_loss();
    p.review(c.answer);
    EXPECT_EQ(p.closes(), c.closes ? 1u : 0u) << c.answer.dump();
    EXPECT_EQ(p.stops_sent(), c.stops) << c.answer.dump();
    const Json plan = p.f.plan();
    EXPECT_EQ(events_of(plan, "ai4_review", c.answer["action"]), 1u);
    if (c.closes) {
      EXPECT_EQ(events_of(plan, "bridge_request", "close"), 1u);
      EXPECT_EQ(events_of(plan, "bridge_ack", "close"), 1u);
      EXPECT_EQ(plan["sides"]["LONG"]["close_state"], "ACKNOWLEDGED");
      EXPECT_DOUBLE_EQ(plan["sides"]["LONG"]["close_retry_at"].get<double>(), p.f.now() + 5.0);
    }
    if (!c.stops.empty()) {
      EXPECT_DOUBLE_EQ(plan["sides"]["LONG"]["active_total_stop"].get<double>(), c.stops.back());
    }
  }
}

TEST(Protection, StopProposalsStayBetweenTheHardStopAndTheQuote) {
  struct Case {
    double proposal;
    double rule_candidate;
    std::vector<double> stops;
  };
  const std::vector<Case> cases = {
      {2349.50, 0.0, {}},             // above the bid
      {2343.00, 0.0, {}},             // below the hard stop 2344
      {2347.00, 0.0, {2347.00}},      // valid
      {2347.00, 2346.00, {2346.00}},  // the looser rule stop wins
      {2346.00, 2347.00, {2346.00}},
  };
  for (const Case& c : cases) {
    ProtectedLadder p;
    p.hold_profit();
    p.review({{"action", "MOVE_STOP"}, {"confidence", 60}, {"new_stop_price", c.proposal}}, c.rule_candidate);
    EXPECT_EQ(p.stops_sent(), c.stops) << c.proposal << " / " << c.rule_candidate;
  }
}

TEST_F(ProtectionTest, ProfitableSideTakesProfitOrShortensItsTarget) {
  hold_profit();
  testing::script_ai4_verdicts(
      *f.fx.ai_client,
      {{{"action", "MOVE_TAKE_PROFIT"}, {"confidence", 70}, {"new_take_profit_price", 2350.5}, {"reason", "上方压力"}},
       {{"action", "MOVE_TAKE_PROFIT"}, {"confidence", 90}, {"new_take_profit_price", 2353.0}},
       {{"action", "TAKE_PROFIT"}, {"confidence", 80}, {"tp_reachability", 0.35}}});
  // A nearer take-profit between the quote and the one-fill target 2352.
  review(nullptr);
  const std::vector<Json> tps = f.commands("martingale_ai_sync_tp");
  ASSERT_FALSE(tps.empty());
  EXPECT_DOUBLE_EQ(tps.back()["take_profit"].get<double>(), 2350.5);
  const Json side = f.plan()["sides"]["LONG"];
  EXPECT_DOUBLE_EQ(side["ai4_take_profit_override"]["price"].get<double>(), 2350.5);
  EXPECT_EQ(side["ai4_take_profit_override"]["filled_count"], 1);
  EXPECT_EQ(side["ai4_take_profit_override"]["reason"], "上方压力");
  EXPECT_DOUBLE_EQ(side["last_synced_tp"].get<double>(), 2350.5);
  // Farther than the target: never.
  review(nullptr);
  EXPECT_EQ(f.commands("martingale_ai_sync_tp").size(), tps.size());
  EXPECT_EQ(f.fx.sink->count("info", "Martingale AI4 TP reduction rejected side=LONG"), 1u);

  review(nullptr);
  EXPECT_EQ(closes(), 1u);
  EXPECT_EQ(f.plan()["sides"]["LONG"]["close_state"], "ACKNOWLEDGED");
}

TEST_F(ProtectionTest, TailRiskClosesWhateverAiFourSaid) {
  hold_loss();
  review({{"action", "MOVE_STOP"},
          {"confidence", 60},
          {"new_stop_price", 2345.0},
          {"stop_hit_probability", 0.70},
          {"target_reach_probability", 0.30},
          {"protective_urgency", "high"},
          {"reason", "继续观察"}},
         0.0, Json{{"position_age_seconds", 320.0}});
  EXPECT_EQ(closes(), 1u);
  EXPECT_TRUE(stops_sent().empty());
  const Json plan = f.plan();
  EXPECT_EQ(events_of(plan, "deterministic_override", "MARKET_CLOSE"), 1u);
  const Json& events = plan["lifecycle_events"];
  const auto request = std::find_if(events.begin(), events.end(), [](const Json& e) {
    return e["stage"] == "bridge_request" && e["action"] == "close";
  });
  ASSERT_NE(request, events.end());
  EXPECT_EQ((*request)["detail"]["reason"], "deterministic_tail_risk_stop_probability_dominates_target");
}

TEST_F(ProtectionTest, ARefusedCloseStaysRequestedAndAReplacedPlanGetsNothing) {
  hold_loss();
  f.mt5.service->script(testing::AckScript::reject("market closed").for_command("martingale_ai_close_side"));
  const Json invalidated = {
      {"action", "CLOSE_INVALIDATED"}, {"confidence", 90}, {"tp_reachability", 10}, {"structure_still_valid", false}};
  review(invalidated);
  Json side = f.plan()["sides"]["LONG"];
  EXPECT_EQ(side["close_state"], "REQUESTED");
  EXPECT_TRUE(side["close_retry_at"].is_null());
  EXPECT_EQ(events_of(f.plan(), "bridge_ack", "close"), 1u);

  // A new ladder generation while AI4 thinks: nothing is recorded or sent for the old one.
  const std::size_t before = closes();
  f.fx.ai_client->set_on_call([this](std::size_t) {
    Json plan = f.plan();
    plan["created_at"] = plan["created_at"].get<double>() + 1.0;
    f.set_plan(plan);
  });
  const double created_at = f.plan()["created_at"].get<double>();
  testing::script_ai4_verdicts(*f.fx.ai_client, {invalidated});
  Access::review(*f.controller, f.mt5.session(), created_at, "LONG", Json{{"position_age_seconds", 60.0}}, 0.0);
  EXPECT_EQ(closes(), before);
  EXPECT_EQ(events_of(f.plan(), "ai4_review", "CLOSE_INVALIDATED"), 1u);
}

// ---- Hybrid executor ---------------------------------------------------------------------------------

// A hybrid LONG holding one level at 2348.40 while the last M1 and M5 bars fall steadily (no Delta):
// the price-path fallback makes the Delta breakout risk high.
class HybridProtection {
 public:
  HybridProtection() : f("hybrid", 2347.00, 2347.20) {
    const auto now = static_cast<std::int64_t>(f.now());
    for (const auto& [frame, period] : std::vector<std::pair<std::string, int>>{{"m1", 60}, {"m5", 300}}) {
      const std::int64_t newest = period == 60 ? now - 30 : (now - 30) / period * period;
      Json rows = testing::make_bar_rows(160, newest, period);
      double price = 2363.0;
      for (Json& row : rows) {
        row["open"] = price;
        row["close"] = price - 0.1;
        row["high"] = price + 0.02;
        row["low"] = price - 0.12;
        price -= 0.1;
      }
      f.market_fixture.frame_rows[frame] = rows;
    }
    f.set_quote(2347.00, 2347.20);
    f.start();
    f.place_owned("LONG", 2348.40, 0.01, "hybrid");
    f.mt5.service->fill_ladder("LONG", 1);
    testing::enable_scripted_ai4(f.fx.root);
    Json side = {{"levels", Json::array({Json{{"price", 2348.40}, {"volume", 0.01}, {"stop_loss", 2340.0}}})},
                 {"active_total_stop", 2344.0},
                 {"target_prices_by_filled_count", Json::array({2352.0})},
                 {"profit_target", 50.0},
                 {"tick_size", 0.01},
                 {"submitted_at", f.now()},
                 {"execution_plan_id", "plan-h1"}};
    f.set_plan(Json{{"plan_id", "plan-h1"}, {"created_at", f.now()}, {"sides", {{"LONG", side}}}});
  }
  void review(const Json& answer) {
    testing::script_ai4_verdicts(*f.fx.ai_client, {answer});
    Access::review(*f.controller, f.mt5.session(), f.plan()["created_at"].get<double>(), "LONG",
                   Json{{"position_age_seconds", 400.0}, {"breakout_exclusion", Json::object()}}, 0.0);
  }
  LadderFixture f;
};

const Json kHybridMoveStop = {
    {"action", "MOVE_STOP"}, {"confidence", 70}, {"adverse_acceptance_confirmed", true}, {"new_stop_price", 2345.5}};

TEST(HybridProtectionReview, AdversePressureTightensToABrokerLegalStopFirst) {
  HybridProtection h;
  h.review(kHybridMoveStop);
  const Json plan = h.f.plan();
  EXPECT_EQ(events_of(plan, "deterministic_breakout_protection", "REDUCE"), 1u);
  const std::vector<Json> stops = h.f.commands("martingale_ai_sync_sl");
  ASSERT_EQ(stops.size(), 1u);
  const double stop = stops[0]["stop_loss"].get<double>();
  EXPECT_GT(stop, 2344.0);
  EXPECT_LT(stop, 2347.0);
  EXPECT_NE(stop, 2345.5);  // the deterministic stop ended the review
  EXPECT_EQ(stops[0]["strategy_origin"], "hybrid");
  const Json side = plan["sides"]["LONG"];
  EXPECT_DOUBLE_EQ(side["last_deterministic_protection_stop"].get<double>(), stop);
  EXPECT_DOUBLE_EQ(side["active_total_stop"].get<double>(), stop);
  EXPECT_EQ(side["deterministic_breakout_protection"]["phase"], "REDUCE");
  EXPECT_EQ(events_of(plan, "bridge_ack", "tighten_stop"), 1u);
  EXPECT_TRUE(h.f.commands("martingale_ai_close_side").empty());
}

TEST(HybridProtectionReview, WithoutALegalTighterStopPersistentPressureCloses) {
  HybridProtection h;
  h.f.mt5.service->script(testing::AckScript::reject("invalid stops").for_command("martingale_ai_sync_sl"));
  h.review(kHybridMoveStop);
  const Json plan = h.f.plan();
  ASSERT_EQ(h.f.commands("martingale_ai_close_side").size(), 1u);
  EXPECT_EQ(events_of(plan, "deterministic_override", "MARKET_CLOSE"), 1u);
  EXPECT_EQ(h.f.fx.sink->count("info", "Hybrid breakout protection stop sync deferred side=LONG"), 1u);
  for (const Json& event : plan["lifecycle_events"]) {
    if (event["stage"] == "bridge_request" && event["action"] == "close") {
      EXPECT_EQ(event["detail"]["reason"], "hybrid_persistent_adverse_pressure_no_legal_tight_stop");
    }
  }
}

// ---- Scheduling ----------------------------------------------------------------------------------

TEST_F(ProtectionTest, ReviewIntervalsFollowTheTimeRiskAndALockedKeyWaitsAMinute) {
  const AccountState account = f.venue.read_fresh_state();
  const double now = f.now();
  struct Case {
    double age_seconds;
    double loss_seconds;  // 0: in profit
    double interval;
  };
  const std::vector<Case> cases = {
      {1200, 3000, 90},  // score 45 in loss
      {1200, 0, 300},    // score 10 in profit
      {300, 1080, 120},  // score 10 in loss
      {3600, 3600, 60},  // score 70
  };
  for (const Case& c : cases) {
    Json plan = f.plan();
    Json& side = plan["sides"]["LONG"];
    side["next_stop_ai4_review_at"] = 0;
    if (c.loss_seconds > 0) side["floating_loss_since"] = now - c.loss_seconds;
    const Json status = {{"long_positions", 1},
                         {"long_profit", c.loss_seconds > 0 ? -5.0 : 5.0},
                         {"long_oldest_position_time", now - c.age_seconds},
                         {"bid", 2349.0},
                         {"ask", 2349.2}};
    Access::schedule(*f.controller, account, plan, "LONG", status);
    f.controller->wait_for_workers();
    EXPECT_DOUBLE_EQ(plan["sides"]["LONG"]["next_stop_ai4_review_at"].get<double>(), now + c.interval)
        << c.age_seconds << "/" << c.loss_seconds;
  }
  // Never for a side without a profit target.
  Json plan = f.plan();
  plan["sides"]["LONG"]["profit_target"] = 0;
  plan["sides"]["LONG"]["next_stop_ai4_review_at"] = 0;
  Access::schedule(*f.controller, account, plan, "LONG", Json{{"long_positions", 1}});
  EXPECT_EQ(plan["sides"]["LONG"]["next_stop_ai4_review_at"], 0);

  // Another program instance reviews the same side.
  plan = f.plan();
  const std::string key = Controller::_ai4_key({"martingale_stop", loose::text(plan["created_at"]), account.login,
                                                f.fx.config.get(keys::trading_symbol), "LONG"});
  const auto lock = testing::write_foreign_ai4_lock(f.fx.root, key);
  plan["sides"]["LONG"]["next_stop_ai4_review_at"] = 0;
  Access::schedule(*f.controller, account, plan, "LONG", Json{{"long_positions", 1}});
  EXPECT_DOUBLE_EQ(plan["sides"]["LONG"]["next_stop_ai4_review_at"].get<double>(), now + 60.0);
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(f.fx.ai_client->call_count(), 0u);
}

TEST_F(ProtectionTest, TheMonitorStartsOneReviewPerSideBesideItsTicks) {
  hold_loss();
  const Json invalidated = {
      {"action", "CLOSE_INVALIDATED"}, {"confidence", 82}, {"tp_reachability", 45}, {"structure_still_valid", false}};
  testing::script_ai4_verdicts(*f.fx.ai_client, {invalidated});
  std::promise<void> ticks_done;
  std::shared_future<void> released = ticks_done.get_future().share();
  f.fx.ai_client->set_on_call([released](std::size_t) { released.wait(); });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) (void)f.controller->state();
  });
  f.monitor();  // schedules the review; AI4 now waits
  for (int i = 0; i < 3; ++i) {
    f.advance(1.0);
    f.controller->refresh();
  }
  ticks_done.set_value();
  f.controller->wait_for_workers();
  reading = false;
  reader.join();
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
  EXPECT_EQ(closes(), 1u);
  const Json plan = f.plan();
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(events_of(plan, "bridge_request", "close"), 1u);
  EXPECT_EQ(events_of(plan, "bridge_ack", "close"), 1u);
  EXPECT_TRUE(testing::martingale_plan_invariants(plan));
  // The lock file went with the review.
  const std::string key =
      Controller::_ai4_key({"martingale_stop", loose::text(plan["created_at"]), f.venue.read_fresh_state().login,
                            f.fx.config.get(keys::trading_symbol), "LONG"});
  EXPECT_FALSE(std::filesystem::exists(f.fx.root / "data" / "ai4_locks" / (key + ".lock")));
}

}  // namespace
}  // namespace brightloom::martingale
