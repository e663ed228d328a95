/*
 * Feeds hand-built plan and order records to build_direction_context and checks the summary it
 * returns, both as fields and through to_json. Plan records yield side counts, entry-type counts,
 * a streak and a short sequence, while order records yield the list of realised results. Both
 * lists are given oldest first, and the summary reads only their tail, so the position of a record
 * in a list matters as much as its content. The helpers build records with only the keys a test
 * needs, since absent keys are part of what is checked.
 */
#include "brightloom/context/direction_context.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

Json ai2(const std::string& time, Json output) { return Json{{"time_beijing", time}, {"output", std::move(output)}}; }

// A null side or entry type leaves the key out altogether rather than storing a JSON null, so
// tests can cover plans that lack the field.
Json plan(const char* action, const char* side = nullptr, const char* entry_type = nullptr) {
  Json output = Json{{"action", action}};
  if (side) output["side"] = side;
  if (entry_type) output["entry_type"] = entry_type;
  return output;
}

// A step with no side shows as "-", which lets one vector comparison check both the order of the
// steps and the gaps.
std::vector<std::string> sides(const DirectionContext& context) {
  std::vector<std::string> out;
  for (const auto& step : context.recent_plan_sequence) out.push_back(step.side.value_or("-"));
  return out;
}

TEST(DirectionContextTest, NoRecordsGiveAnEmptySummary) {
  DirectionContext context = build_direction_context({});
  Json record = context.to_json();
  EXPECT_EQ(record, (Json{{"sample_size", 0},
                          {"plan_direction_counts", {{"LONG", 0}, {"SHORT", 0}}},
                          {"no_trade_count", 0},
                          {"entry_type_counts", {{"MARKET", 0}, {"LIMIT", 0}, {"STOP_MARKET", 0}}},
                          {"same_direction_plan_streak", {{"side", nullptr}, {"count", 0}}},
                          {"recent_plan_sequence", Json::array()},
                          {"explicit_trade_outcomes", Json::array()},
                          {"outcome_evidence_limit", std::string(OUTCOME_EVIDENCE_LIMIT)}}));
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(record["outcome_evidence_limit"].get<std::string>().rfind("Only explicit realized PnL", 0), 0u);
}

TEST(DirectionContextTest, CountsSidesEntryTypesAndTheStreak) {
  // Read from the newest back: LONG, LONG, a skipped NO_TRADE, then SHORT ends the streak at 2.
  // ICEBERG has no counter, so the entry counts add up to 4 for 5 records, yet the sequence still
  // shows it.
  std::vector<Json> records = {
      ai2("2024-03-08T09:00:00+08:00", plan("PLAN_LONG", "LONG", "LIMIT")),
      ai2("2024-03-08T09:10:00+08:00", plan("PLAN_SHORT", "SHORT", "stop_market")),
      ai2("2024-03-08T09:20:00+08:00", plan("NO_TRADE", nullptr, "MARKET")),
      ai2("2024-03-08T09:30:00+08:00", plan("plan_long", "buy", "market")),  // side derived from the action
      ai2("2024-03-08T09:40:00+08:00", plan("PLAN_LONG", "long", "ICEBERG")),
  };
  DirectionContext context = build_direction_context(records);

  EXPECT_EQ(context.sample_size, 5);
  EXPECT_EQ(context.long_plans, 3);
  EXPECT_EQ(context.short_plans, 1);
  EXPECT_EQ(context.no_trade_count, 1);
  EXPECT_EQ(context.market_entries, 2);  // counted whatever the action
  EXPECT_EQ(context.limit_entries, 1);
  EXPECT_EQ(context.stop_market_entries, 1);
  EXPECT_EQ(context.streak_side, "LONG");
  EXPECT_EQ(context.streak_count, 2);  // NO_TRADE does not break it, SHORT does

  ASSERT_EQ(context.recent_plan_sequence.size(), 5u);
  EXPECT_EQ(sides(context), (std::vector<std::string>{"LONG", "SHORT", "-", "LONG", "LONG"}));
  Json last = context.to_json()["recent_plan_sequence"][4];
  EXPECT_EQ(last, (Json{{"time", "2024-03-08T09:40:00+08:00"},
                        {"action", "PLAN_LONG"},
                        {"side", "LONG"},
                        {"entry_type", "ICEBERG"}}));
  EXPECT_TRUE(context.to_json()["recent_plan_sequence"][2]["side"].is_null());
}

TEST(DirectionContextTest, PlanShortWithoutSideAndOddRecords) {
  std::vector<Json> records = {
      ai2("t1", plan("PLAN_SHORT")),
      Json{{"time", "t2"}, {"output", "not an object"}},           // no action: not in the sample
      Json{{"time", "t3"}, {"output", {{"side", "LONG"}}}},        // a side without an action still counts
      Json{{"time_beijing", ""}, {"time", "t4"}, {"output", plan("WAIT")}},
      "not a record",
  };
  DirectionContext context = build_direction_context(records);
  EXPECT_EQ(context.sample_size, 2);
  EXPECT_EQ(context.short_plans, 1);
  EXPECT_EQ(context.long_plans, 1);
  EXPECT_EQ(context.no_trade_count, 0);
  // The LONG at t3 is newer than the SHORT at t1 but has no action. It raises long_plans, yet
  // stays out of the sample, the sequence and the streak. WAIT carries no side and leaves the
  // streak alone.
  EXPECT_EQ(context.streak_side, "SHORT");
  EXPECT_EQ(context.streak_count, 1);
  ASSERT_EQ(context.recent_plan_sequence.size(), 2u);
  EXPECT_EQ(context.recent_plan_sequence[0].side, "SHORT");
  // An empty time_beijing counts as missing, so the time comes from the "time" key.
  EXPECT_EQ(context.recent_plan_sequence[1].time, "t4");
  EXPECT_FALSE(context.recent_plan_sequence[1].entry_type);
}

TEST(DirectionContextTest, ReadsTheLastTwentyAndShowsTheLastTwelve) {
  std::vector<Json> records;
  for (int i = 0; i < 30; ++i) {
    // The ten oldest are SHORT, so a reader that looks further back would count them.
    records.push_back(ai2("t" + std::to_string(i), plan(i < 10 ? "PLAN_SHORT" : "PLAN_LONG")));
  }
  DirectionContext context = build_direction_context(records);
  EXPECT_EQ(context.sample_size, 20);
  EXPECT_EQ(context.short_plans, 0);
  EXPECT_EQ(context.long_plans, 20);
  // The streak covers all 20 records read, not just the 12 shown. Of t0 to t29, t10 to t29 are
  // read and t18 to t29 shown.
  EXPECT_EQ(context.streak_count, 20);
  ASSERT_EQ(context.recent_plan_sequence.size(), 12u);
  EXPECT_EQ(context.recent_plan_sequence.front().time, "t18");
  EXPECT_EQ(context.recent_plan_sequence.back().time, "t29");
}

TEST(DirectionContextTest, OnlyExplicitRealisedResultsAreOutcomes) {
  // A result of 0 counts, while null does not. In o4 the null pnl is passed over for
  // realized_profit, and the side comes from the nested plan. The text "3.2" in o5 is passed on as
  // text, not turned into a number.
  std::vector<Json> orders = {
      Json{{"time_beijing", "o1"}, {"event", "position_closed"}, {"side", "LONG"}, {"realized_pnl", 0}},
      Json{{"time", "o2"}, {"event", "entry_submitted"}, {"plan", {{"side", "SHORT"}}}},  // no result
      Json{{"time", "o3"}, {"event", "position_finished"}, {"side", "SHORT"}, {"realized_pnl", nullptr}},
      Json{{"time", "o4"}, {"event", "position_closed"}, {"plan", {{"side", "SHORT"}}}, {"pnl", nullptr},
           {"realized_profit", -12.5}},
      Json{{"time", "o5"}, {"event", "position_closed"}, {"side", "LONG"}, {"pnl", "3.2"}},
      "not a record",
  };
  DirectionContext context = build_direction_context({}, orders);
  Json outcomes = context.to_json()["explicit_trade_outcomes"];
  EXPECT_EQ(outcomes, (Json::array({
                          Json{{"time", "o1"}, {"side", "LONG"}, {"realized_pnl", 0}, {"event", "position_closed"}},
                          Json{{"time", "o4"}, {"side", "SHORT"}, {"realized_pnl", -12.5}, {"event", "position_closed"}},
                          Json{{"time", "o5"}, {"side", "LONG"}, {"realized_pnl", "3.2"}, {"event", "position_closed"}},
                      })));
}

TEST(DirectionContextTest, ReadsTheLastFortyOrdersAndShowsTheLastTwelve) {
  auto closed = [](int i, bool with_result) {
    Json record = Json{{"time", "o" + std::to_string(i)}, {"event", "position_closed"}, {"side", "LONG"}};
    if (with_result) record["realized_pnl"] = i;
    return record;
  };
  std::vector<Json> orders;
  // Results sit at o0 to o9, o45 and o47. The cut to the last 40 records comes before the search
  // for results: searching first would bring the old ones back and give 12 outcomes instead of 2.
  for (int i = 0; i < 50; ++i) orders.push_back(closed(i, i < 10 || i == 45 || i == 47));
  // o0..o9 lie before the last 40 records.
  DirectionContext context = build_direction_context({}, orders);
  ASSERT_EQ(context.explicit_trade_outcomes.size(), 2u);
  EXPECT_EQ(context.explicit_trade_outcomes[0].time, "o45");
  EXPECT_EQ(context.explicit_trade_outcomes[1].time, "o47");

  orders.clear();
  // All 30 fit within the 40 read, so only the display limit of 12 applies here.
  for (int i = 0; i < 30; ++i) orders.push_back(closed(i, true));
  context = build_direction_context({}, orders);
  ASSERT_EQ(context.explicit_trade_outcomes.size(), 12u);
  EXPECT_EQ(context.explicit_trade_outcomes.front().time, "o18");
  EXPECT_EQ(context.explicit_trade_outcomes.back().time, "o29");
}

}  // namespace
}  // namespace brightloom
