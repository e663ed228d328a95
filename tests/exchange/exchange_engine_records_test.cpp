// The exchange trader's record files, AI3 feedback, day summaries and clock questions.
#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ExchangeEngineFixture;

// The order of the members matters: they are initialised as declared, and engine refers to an
// object made by fixture. log() dereferences an optional, so it may be called only while the
// engine has an account folder.
struct RecordsTest : ::testing::Test {
  ExchangeEngineFixture fixture{"binance"};
  ExchangeEngine& engine = fixture.make();
  fs::path log() { return *engine.account_log(); }
};

TEST_F(RecordsTest, RecordFilesCarryTheScopeAndTwoOfOneMicrosecondAreBothKept) {
  engine._record_ai("ai1", Json{{"action", "WAIT"}}, Json{{"market", "m"}});
  // A symbol in the record itself wins over the one the engine would add from its scope.
  engine._log("orders", Json{{"event", "entry_submitted"}, {"symbol", "OVERRIDE"}});
  engine._log("orders", Json{{"event", "entry_submitted"}});
  const std::vector<Json> ai1 = fixture.records("ai1");
  ASSERT_EQ(ai1.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ai1[0].items()) keys.push_back(key);
  // The scope fields come first and the payload last; the comparison fixes that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "account_id", "symbol", "input", "output"}));
  EXPECT_EQ(ai1[0]["time"], "2023-11-15T06:13:20.000000+08:00");
  EXPECT_EQ(engine.status().last_ai["ai1"]["action"], "WAIT");
  const std::vector<Json> orders = fixture.records("orders");
  ASSERT_EQ(orders.size(), 2u);  // same instant of a still clock
  EXPECT_EQ(orders[0]["symbol"], "OVERRIDE");
  // The second record of the same microsecond gets the suffix _1 instead of overwriting the first.
  EXPECT_TRUE(fs::exists(log() / "orders" / "20231115_061320_000000_1.txt"));
}

// A limit of 20 picks the files numbered 5 to 24. The corrupt 10 and 20 use up places within that
// limit and are not replaced by older files, which leaves 18.
TEST_F(RecordsTest, RecentSkipsCorruptFilesWithinTheLimitOldestFirst) {
  const auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    const fs::path file = log() / "ai2" / ("r" + std::to_string(100 + i) + ".txt");
    const bool corrupt = i == 10 || i == 20;
    testing::write_file(file, corrupt ? "{broken" : Json{{"n", i}, {"output", {{"action", "WAIT"}, {"extra", 1}}}}.dump());
    // Explicit times one second apart make the age order certain, however fast the files are
    // written.
    fs::last_write_time(file, base + std::chrono::seconds(i));
  }
  const std::vector<Json> recent = engine._recent("ai2", 20);
  ASSERT_EQ(recent.size(), 18u);
  EXPECT_EQ(recent.front()["n"], 5);
  EXPECT_EQ(recent.back()["n"], 24);
  // The compact form trims the output to the fields it knows, so extra disappears, and a field the
  // file lacks shows up as null.
  const std::vector<Json> compact = engine._recent("ai2", 1, true);
  EXPECT_EQ(compact[0]["output"], (Json{{"action", "WAIT"}}));
  EXPECT_TRUE(compact[0]["event"].is_null());
}

// A record at 05:59 still belongs to the day before, even though its file name carries the new
// date. The 06:00 record opens the new day, and its time without an offset is read as Beijing
// time.
TEST_F(RecordsTest, DayRecordsFollowTheSixOClockTradingDay) {
  testing::write_file(log() / "orders" / "20240302_055900_000000.txt", R"({"time": "2024-03-02T05:59:00+08:00", "n": 1})");
  testing::write_file(log() / "orders" / "20240302_060000_000000.txt", R"({"time": "2024-03-02T06:00:00", "n": 2})");
  const std::vector<Json> first = engine._day_records("orders", "2024-03-01");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["n"], 1);
  const std::vector<Json> second = engine._day_records("orders", "2024-03-02");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["n"], 2);
}

TEST_F(RecordsTest, AiThreeFeedbackReachesOneAnalysisWithinThreeHours) {
  // Cutting the text to 19 characters leaves date and time to the second, with no zone mark, so
  // the reader has to take it as UTC.
  auto write_review = [&](double minutes_ago) {
    const Moment at = from_epoch_seconds(fixture.now() - minutes_ago * 60.0);
    write_json_atomic(engine.feedback_path(), Json{{"review_time_utc", utc_iso_text(at).substr(0, 19)},
                                                    {"suggestions", std::string(1500, 'x')},
                                                    {"unlisted", 1}});
  };
  // One minute beyond the three-hour limit, so the review is too old to use.
  write_review(181);
  EXPECT_TRUE(engine._feedback().is_null());
  write_review(10);
  const Json feedback = engine._feedback();
  ASSERT_TRUE(feedback.is_object());
  EXPECT_EQ(feedback["feedback_age_minutes"], 10.0);
  // Long text is cut from 1500 to 1200 characters, and keys outside the accepted set are dropped.
  EXPECT_EQ(feedback["suggestions"].get<std::string>().size(), 1200u);
  EXPECT_FALSE(feedback.contains("unlisted"));
  // The first read used the review up; a second analysis gets null although the file is still
  // recent.
  EXPECT_TRUE(engine._feedback().is_null());
  testing::write_file(engine.feedback_path(), "not json");
  EXPECT_TRUE(engine._feedback().is_null());
}

TEST_F(RecordsTest, DailyHistoryWeighsTheNewestFiveDays) {
  for (int day = 1; day <= 10; ++day) {
    char name[32];
    // Zero-padded days make the names sort in date order.
    std::snprintf(name, sizeof name, "2024-03-%02d.json", day);
    write_json_atomic(log() / "ai3" / "daily" / name, Json{{"grade", day}});
  }
  const std::vector<Json> rows = engine._daily_history(10);
  // Ten days are requested and ten exist, yet five come back, newest first, with the weight
  // falling by position.
  ASSERT_EQ(rows.size(), 5u);
  std::vector<double> weights;
  for (const Json& row : rows) weights.push_back(row["recency_weight"].get<double>());
  EXPECT_EQ(weights, (std::vector<double>{1, 0.6, 0.35, 0.2, 0.1}));
  EXPECT_EQ(rows[0]["trading_day"], "2024-03-10");
  EXPECT_EQ(rows[0]["grade"], 10);
}

TEST_F(RecordsTest, TradingSessionHoursAndTheWeekendLock) {
  fixture.config.set(keys::time_constraints_enabled, true);
  struct Case {
    int start, end, hour, minute;
    bool open;
  };
  // 2024-03-04 is a Monday.
  for (const Case& c : std::vector<Case>{{8, 3, 2, 30, true}, {8, 3, 3, 0, false}, {8, 3, 8, 0, true},
                                         {8, 8, 5, 0, true}, {8, 8, 23, 0, true}, {8, 24, 7, 59, false}}) {
    fixture.config.set(keys::trading_start_hour_beijing, c.start);
    fixture.config.set(keys::trading_end_hour_beijing, c.end);
    fixture.set_time(from_beijing(2024, 3, 5, c.hour, c.minute, 0));
    EXPECT_EQ(std::as_const(engine)._in_trading_session(), c.open) << c.start << "-" << c.end << " " << c.hour;
  }
  fixture.config.set(keys::trading_start_hour_beijing, 8);
  fixture.config.set(keys::trading_end_hour_beijing, 8);
  fixture.set_time(from_beijing(2024, 3, 3, 12, 0, 0));  // Sunday
  // The default symbol trades through the weekend, so this Sunday noon is open.
  EXPECT_TRUE(std::as_const(engine)._in_trading_session());
  fixture.config.set(keys::pure_ai_exchange_symbol, "XAUUSDT");
  // The engine takes up the new symbol only through this call.
  engine.reconfigure();
  EXPECT_EQ(engine.symbol(), "XAUUSDT");
  EXPECT_FALSE(std::as_const(engine)._in_trading_session());
  // Weekday 0 is Monday, the first day after the lock.
  EXPECT_EQ(to_beijing(engine._next_session_start()).weekday, 0);
}

TEST_F(RecordsTest, OneAiThreeReviewPerClosedWindowAlsoAcrossARestart) {
  fixture.config.set(keys::time_constraints_enabled, true);
  fixture.config.set(keys::trading_start_hour_beijing, 8);
  fixture.config.set(keys::trading_end_hour_beijing, 20);
  fixture.set_time(from_beijing(2024, 3, 5, 22, 0, 0));
  EXPECT_TRUE(engine._claim_filter_ai3_review());
  EXPECT_FALSE(engine._claim_filter_ai3_review());
  // A new engine on the same files stands for a restart. The claim must be refused from the saved
  // key, as this object has no memory of the first one.
  ExchangeEngine& again = fixture.make();
  EXPECT_FALSE(again._claim_filter_ai3_review());
  // Nine o'clock lies inside the 8 to 20 session, where the claim goes through. The evening that
  // follows is a new closed window with a claim of its own.
  fixture.set_time(from_beijing(2024, 3, 6, 9, 0, 0));
  EXPECT_TRUE(again._claim_filter_ai3_review());
  fixture.set_time(from_beijing(2024, 3, 6, 21, 0, 0));
  EXPECT_TRUE(again._claim_filter_ai3_review());
  // The key joins account, symbol and the next session start, so it stays the same throughout one
  // closed window and changes with the next.
  EXPECT_EQ(read_json_object(again.runtime_path())["last_filter_ai3_key"],
            fixture.account_id + "|BTCUSDT|2024-03-07T08:00:00+08:00");
}

TEST_F(RecordsTest, TheActiveEngineIsTraderModeOnTheExchangeVenue) {
  EXPECT_TRUE(engine._active());
  fixture.config.set(keys::pure_ai_venue, "mt5");
  EXPECT_FALSE(engine._active());
  // The venue is restored first, so the damaged mode file alone accounts for the last result:
  // unreadable counts as inactive.
  fixture.config.set(keys::pure_ai_venue, "exchange");
  testing::write_file(fixture.root() / "data" / "active_mode.json", "{oops");
  EXPECT_FALSE(engine._active());
}

}  // namespace
}  // namespace brightloom
