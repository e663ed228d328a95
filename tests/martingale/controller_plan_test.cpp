#include "brightloom/martingale/controller_plan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/fake_clock.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using brightloom::testing::FakeClock;
using brightloom::testing::martingale_plan_invariants;
using detail::_martingale_plan_event;

SidePlanFields long_side() {
  SidePlanFields side;
  side.levels = {{"LONG", 1999.0, 0.01, 1990.0, "a"}, {"LONG", 1997.5, 0.02, 1990.0, "b"}};
  side.target_prices_by_filled_count = {2009.0, 2001.0};
  side.profit_target = 10.0;
  side.tick_size = 0.01;
  side.tick_value = 1.0;
  side.remote_stop = 1990.0;
  side.broker_expiry_at = 1700000600;
  side.first_fill_deadline = 1700000600;
  side.pending_expiry_minutes = 10;
  side.cancel_if_below = 1995.0;
  side.cancel_if_above = 2005.0;
  return side;
}

PlanFields plan_fields() {
  PlanFields fields;
  fields.plan_id = "0123456789abcdef0123456789abcdef";
  fields.symbol = "XAUUSDc";
  fields.created_at = 1700000010.5;
  fields.broker_expiry_at = 1700000600;
  fields.pending_expiry_minutes = 10;
  fields.authorization_minutes = authorization_minutes(5, 10);
  fields.cancel_if_below = 1995.0;
  fields.cancel_if_above = 2005.0;
  fields.sides["LONG"] = side_plan_record(long_side());
  fields.large_trend_probability = 35.0;
  fields.layer_count_reason = std::string(600, 'x');
  return fields;
}

TEST(MartingalePlanRecord, NewRecordsKeepTheirFieldOrderAndDerivedValues) {
  const Json plan = martingale_plan_record(plan_fields());
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "schema_version", "plan_id", "symbol", "created_at", "first_fill_deadline", "broker_expiry_at",
      "pending_expiry_minutes", "authorization_minutes", "authorization_deadline", "exit_requested",
      "next_ai4_review_at", "pending_review_minutes", "direction_mode", "replenishing_sides", "side_retry_at",
      "lifecycle_events", "ai4_actions", "sides", "distance_policy", "requested_levels_by_side",
      "ai_requested_levels_by_side", "forward_risk_adjustment", "forward_risk_trimmed_levels_by_side",
      "submitted_levels_by_side", "risk_trimmed_levels_by_side", "risk_trimmed_total", "risk_limit",
      "risk_limit_source", "hybrid_total_stop_enabled", "hybrid_total_stop_requested",
      "hybrid_total_stop_effective", "submitted_total", "expected_path", "cancel_if_below", "cancel_if_above",
      "profit_targets_by_side", "hybrid_profit_target_policy", "breakout_exclusion_zone", "planned_levels_per_side",
      "layer_count_reason", "hybrid_lineage", "one_way_risk_history", "one_way_rising_count",
      "boundary_breach_sides"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(plan["schema_version"], 2);
  EXPECT_EQ(plan["authorization_minutes"], 15);  // 10 minutes lifted to the window's floor
  EXPECT_DOUBLE_EQ(plan["authorization_deadline"].get<double>(), 1700000010.5 + 15 * 60);
  EXPECT_EQ(plan["first_fill_deadline"], 1700000600.0);
  EXPECT_EQ(plan["layer_count_reason"].get<std::string>().size(), 500u);
  EXPECT_EQ(plan["one_way_risk_history"],
            Json::array({Json{{"time", 1700000010.5}, {"probability", 35.0}, {"source", "ai1_initial"}}}));
  EXPECT_TRUE(martingale_plan_invariants(plan, 2000.0, 2000.2));

  const Json& side = plan["sides"]["LONG"];
  EXPECT_EQ(side["levels"][0], (Json{{"price", 1999.0}, {"volume", 0.01}, {"stop_loss", 1990.0}, {"reason", "a"}}));
  EXPECT_EQ(side["total_stop_pending_reservation"], side["total_stop_planned_loss"]);
  EXPECT_FALSE(side.contains("submitted_at"));  // the first ladder's sides use the plan's created_at
  EXPECT_FALSE(side.contains("budget_stop"));

  EXPECT_EQ(authorization_minutes(200, 10), 180);
  EXPECT_EQ(authorization_minutes(30, 10), 30);
}

TEST(MartingalePlanRecord, StoredPlansLoadUnchangedAndKeepUnknownKeys) {
  Json stored = martingale_plan_record(plan_fields());
  stored["written_by_a_newer_version"] = Json{{"x", 1}};
  const Json loaded = load_martingale_plan(Json::parse(loose::dump_indented(stored)));
  EXPECT_EQ(loaded, stored);
  EXPECT_EQ(loose::dump_compact(loaded), loose::dump_compact(stored));  // same keys in the same order
  EXPECT_TRUE(load_martingale_plan(Json::array()).is_null());
  EXPECT_TRUE(load_martingale_plan("plan").is_null());

  EXPECT_EQ(plan_side_names(loaded), std::vector<std::string>{"LONG"});
  ASSERT_NE(plan_side(loaded, "LONG"), nullptr);
  EXPECT_EQ(plan_side(loaded, "SHORT"), nullptr);
  const Json& side = *plan_side(loaded, "LONG");
  EXPECT_EQ(side_plan_levels(side, "LONG")[1], (PendingLevel{"LONG", 1997.5, 0.02, 1990.0, "b"}));
  EXPECT_NEAR(side_plan_volume(side), 0.03, 1e-12);
  EXPECT_EQ(side_plan_target(side, 2), 2001.0);
  EXPECT_EQ(side_plan_target(side, 3), 0.0);
  EXPECT_EQ(record_number(side, "remote_stop"), 1990.0);
}

TEST(MartingalePlanRecord, FirstAi4ReviewTime) {
  struct Case {
    double created, deadline;
    Json pending_minutes;
    const char* mode;
    double expected;
  } cases[] = {
      {1000, 1000 + 600, 10, "regular", 1540},   // 600 s review capped by the guard 60 s before the deadline
      {1000, 1000 + 600, 4, "regular", 1240},    // 4 minutes
      {1000, 1000 + 600, 0.5, "regular", 1060},  // at least 60 s
      {1000, 1000 + 600, 10, "qorv", 1060},      // the decision service reviews within a minute
      {1000, 1000 + 1800, nullptr, "regular", 1000 + 20 * 60},  // the normal review minutes
      {1005, 1000 + 60, 10, "regular", 0},       // a 1-minute expiry: the guard lies before creation
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_ai4_review_at(c.created, c.deadline, c.pending_minutes, 20, c.mode), c.expected)
        << c.pending_minutes << " " << c.mode;
}

TEST(MartingalePlanEvents, DetailsLoseTopLevelCredentialsOnly) {
  FakeClock clock(1700000000.25);
  Json plan = martingale_plan_record(plan_fields());
  int persisted = 0;
  const PlanEventHook hook = [&](const Json& seen) {
    ++persisted;
    EXPECT_EQ(seen["lifecycle_events"].size(), 1u);
  };
  const Json detail = {{"Password", "p"}, {"API_KEY", "k"}, {"price", 1999.0}, {"nested", {{"password", "kept"}}}};
  const std::string id = _martingale_plan_event(plan, "bridge_request", "place_pending", "long", detail, clock, hook);
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}"));
  EXPECT_EQ(persisted, 1);
  const Json& event = plan["lifecycle_events"][0];
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["timestamp"], "2023-11-14T22:13:20.250000+00:00");
  EXPECT_EQ(event["stage"], "bridge_request");
  EXPECT_EQ(event["side"], "LONG");
  EXPECT_EQ(event["detail"], (Json{{"price", 1999.0}, {"nested", {{"password", "kept"}}}}));
  EXPECT_TRUE(martingale_plan_invariants(plan));  // the helper sees only top-level keys as well

  Json not_a_plan = Json::array();
  EXPECT_EQ(_martingale_plan_event(not_a_plan, "bridge_ack", "place_pending", "", nullptr, clock, hook), "");
  EXPECT_EQ(persisted, 1);
  Json scalar_detail = Json::object();
  _martingale_plan_event(scalar_detail, "ai4_review", "HOLD", "", "text", clock);
  EXPECT_EQ(scalar_detail["lifecycle_events"][0]["detail"], "text");
}

TEST(MartingalePlanEvents, OnlyTheNewestHundredEventsRemain) {
  FakeClock clock;
  Json plan = martingale_plan_record(plan_fields());
  for (int level = 0; level < 120; ++level) {
    const std::string request_id =
        _martingale_plan_event(plan, "bridge_request", "place_pending", "LONG", Json{{"level", level}}, clock);
    _martingale_plan_event(plan, "bridge_ack", "place_pending", "LONG",
                           Json{{"request_id", request_id}, {"ack", {{"success", true}}}}, clock);
  }
  const Json& events = plan["lifecycle_events"];
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events[0]["detail"]["level"], 70);  // the last 50 levels' request and acknowledgement pairs
  EXPECT_EQ(events[1]["detail"]["request_id"], events[0]["event_id"]);
  EXPECT_EQ(events[99]["stage"], "bridge_ack");
}

TEST(MartingalePlanInvariants, TheHelperNamesEachBrokenRule) {
  Json plan = martingale_plan_record(plan_fields());
  EXPECT_TRUE(martingale_plan_invariants(plan, 2000.0, 2000.2));
  EXPECT_FALSE(martingale_plan_invariants(plan, 2006.0, 2006.2));  // the quote left the lines

  Json misordered = plan;
  misordered["sides"]["LONG"]["levels"][1]["price"] = 1999.5;
  EXPECT_FALSE(martingale_plan_invariants(misordered));
  Json mixed_stops = plan;
  mixed_stops["sides"]["LONG"]["levels"][1]["stop_loss"] = 1991.0;
  EXPECT_FALSE(martingale_plan_invariants(mixed_stops));
  Json missing_target = plan;
  missing_target["sides"]["LONG"]["target_prices_by_filled_count"].erase(1);
  EXPECT_FALSE(martingale_plan_invariants(missing_target));
  Json smaller_volume = plan;
  smaller_volume["sides"]["LONG"]["levels"][1]["volume"] = 0.001;
  EXPECT_FALSE(martingale_plan_invariants(smaller_volume));
  Json secret = plan;
  secret["api_key"] = "k";
  EXPECT_FALSE(martingale_plan_invariants(secret));
}

}  // namespace
}  // namespace brightloom::martingale
