/*
 * Checks the journal that follows one trade from decision through fill and close to an archived
 * file, along with the helpers that clean its values. The active record lives in memory and is
 * mirrored to a file; a close writes it to the lifecycle folder without its price samples. Trades
 * closed early stay on an observation list until their 5 and 15 minute movements are measured.
 * Failed archive writes go to a deferred queue that outlives a restart. A fake clock and a
 * scriptable writer let the tests choose the times and the disk failures.
 */
#include "brightloom/trading/trade_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/trading/trade_lifecycle_internal.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr double kTen = 1741082400.0;  // 2025-03-04T10:00:00Z

// A writer that fails every target its predicate names and counts the attempts.
struct ScriptedWriter {
  std::function<bool(const fs::path&)> fail = [](const fs::path&) { return false; };
  int attempts = 0;
  // The returned function keeps a pointer to this object, so the object must outlive the journal
  // that uses it. In return fail is read at each write, and a test can break or repair the disk
  // while the journal is running. A refused write throws before the real writer runs, so it leaves
  // nothing on disk, but it still counts as an attempt.
  LifecycleWriter writer() {
    return [this](const fs::path& target, std::string_view bytes, const fs::path& temp) {
      ++attempts;
      if (fail(target)) throw OSError("disk refused " + target.filename().string());
      default_lifecycle_writer()(target, bytes, temp);
    };
  }
};

// Matches by folder name, so archive writes fail while the active file and the deferred queue,
// which live under data, still work.
bool in_archive_folder(const fs::path& target) { return target.parent_path().filename() == "lifecycle"; }

class TradeLifecycleTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::FakeClock clock_{kTen};
  ScriptedWriter scripted_;

  fs::path data() const { return dir_ / "data"; }
  fs::path logs() const { return dir_ / "logs"; }

  // Each call builds a new journal on the same directories, which is how the tests imitate a
  // restart. Passing false leaves the default writer in place.
  std::unique_ptr<TradeLifecycleJournal> journal(bool scripted = true) {
    LifecycleJournalEnvironment env;
    env.clock = &clock_;
    if (scripted) env.writer = scripted_.writer();
    return std::make_unique<TradeLifecycleJournal>(data(), logs(), env);
  }

  // The two direction texts in ai1 disagree on purpose: the first leg points up, while the day
  // forecast falls first and rises later. The expected LONG therefore shows that the first leg
  // takes precedence. The balance is text to show that it is converted to a number.
  static TradeDecision decision(std::string side = "long") {
    TradeDecision d;
    d.venue = "mt5";
    d.symbol = "XAUUSDc";
    d.profile = "short";
    d.ai1 = Json{{"first_leg_direction", "看涨"},
                 {"remaining_day_forecast", {{"direction", "先跌后涨"}}},
                 {"confidence", 55}};
    d.ai2 = Json{{"side", "BUY"}, {"confidence", 72}, {"entry_location_quality", "good"},
                 {"strategy_prototype", "pullback"}, {"trigger_confirmation", {{"m1", "reclaim"}}},
                 {"target_reachability", nullptr}};
    d.decision_price = 2000.0;
    d.planned_side = std::move(side);
    d.entry_type = "market";
    d.requested_entry = 2000.0;
    d.stop_loss = 1990.0;
    d.take_profit = 2010.0;
    d.account_balance = "1000.50";
    return d;
  }

  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(logs() / "lifecycle")) {
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    }
    // Directory order is unspecified. File names begin with the UTC close time, so sorting the
    // paths also puts them in time order. The iterator throws if the lifecycle folder does not
    // exist.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TradeLifecycleTest, ScriptedTradeRecordsEveryStateAndArchivesWithoutSamples) {
  auto j = journal();
  Json begun = j->begin(decision());
  std::vector<std::string> keys;
  // The key order is checked as well as the key set, so a new field has to be added here at its
  // place in the record.
  for (const auto& item : begun.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre(
      "schema_version", "trade_id", "venue", "symbol", "profile", "decision_time_utc", "decision_timestamp",
      "ai1_direction", "ai1_forecast", "ai2_direction", "planned_order_direction", "strategy_prototype",
      "market_structure_at_decision", "decision_quality", "trigger_confirmation", "entry_type", "decision_price",
      "requested_entry_price", "initial_stop_loss", "initial_take_profit", "account_balance_at_entry",
      "submitted_at", "filled_at", "filled_direction", "fill_price", "entry_slippage", "movement_after_5m",
      "movement_after_15m", "maximum_favorable_excursion", "maximum_adverse_excursion", "close_time_utc",
      "close_reason", "exit_price", "realized_pnl", "fees", "slippage", "plan_id", "bridge_events",
      "ai4_actions", "close_state", "close_requested_at", "close_acknowledged_at", "close_confirmed_at",
      "close_failed_at", "terminal_pnl", "samples", "fills"));
  EXPECT_EQ(keys.size(), 47u);
  const std::string id = begun["trade_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(begun["plan_id"], id);
  EXPECT_EQ(begun["decision_time_utc"], "2025-03-04T10:00:00+00:00");
  EXPECT_EQ(begun["ai1_direction"], "LONG");
  EXPECT_EQ(begun["ai1_forecast"], (Json{{"direction", "先跌后涨"}}));
  EXPECT_EQ(begun["ai2_direction"], "LONG");
  EXPECT_EQ(begun["planned_order_direction"], "LONG");
  EXPECT_EQ(begun["entry_type"], "MARKET");
  EXPECT_EQ(begun["strategy_prototype"], "pullback");
  // target_reachability was null in the decision, and null entries are left out of the quality
  // object.
  EXPECT_EQ(begun["decision_quality"], (Json{{"confidence", 72}, {"entry_location_quality", "good"}}));
  EXPECT_EQ(begun["account_balance_at_entry"], 1000.5);
  EXPECT_EQ(begun["market_structure_at_decision"], Json::object());
  EXPECT_EQ(read_json_object(j->active_path())["trade_id"], id);

  std::string entry_id = j->bridge_request("entry_submission", {{"volume", 0.02}});
  j->bridge_ack("entry_submission", {{"success", true}}, entry_id);
  j->submitted({{"ticket", 77}});
  clock_.advance(seconds(2));
  // The explicit fill time, 1.25 s after the decision, is used instead of the clock, which stands
  // at 2 s. The numeric broker id is stored as text, and the fill 0.50 above the requested price
  // becomes the entry slippage.
  j->filled("long", 2000.5, {.filled_at = kTen + 1.25, .broker_id = 123456, .quantity = "0.02"});
  auto open = *j->active();
  EXPECT_EQ(open["filled_at"], "2025-03-04T10:00:01.250000+00:00");
  EXPECT_EQ(open["broker_position_id"], "123456");
  EXPECT_DOUBLE_EQ(open["entry_slippage"].get<double>(), 0.5);
  // The fill itself is the first sample, so a filled trade has a price path before the first quote
  // arrives.
  EXPECT_EQ(open["samples"].size(), 1u);

  clock_.advance(seconds(60));
  // Requesting a close moves the state to REQUESTED, and the acknowledgement moves it to
  // ACKNOWLEDGED. Only close() makes it CONFIRMED, because an accepted request does not yet prove
  // that the position is gone.
  std::string close_id = j->bridge_request("close", {{"reason", "ai4_exit"}});
  EXPECT_EQ(j->active()->at("close_state"), "REQUESTED");
  EXPECT_EQ(j->active()->at("close_requested_reason"), "ai4_exit");
  j->bridge_ack("close", {{"success", true}}, close_id);
  EXPECT_EQ(j->active()->at("close_state"), "ACKNOWLEDGED");
  EXPECT_EQ(j->active()->at("bridge_events").back()["request_id"], close_id);

  // The fraction of a second matters: the archive name carries microseconds, which are compared
  // below.
  clock_.set_wall(from_epoch_seconds(kTen + 120.123456));
  auto closed = j->close("ai4_exit", {.exit_price = 2003.0, .realized_pnl = "5.5", .fees = 0.1});
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["close_state"], "CONFIRMED");
  EXPECT_EQ((*closed)["close_confirmed_at"], "2025-03-04T10:02:00.123456+00:00");
  EXPECT_EQ((*closed)["terminal_pnl"], 5.5);
  EXPECT_EQ((*closed)["slippage_scope"], "entry_only");
  EXPECT_EQ((*closed)["learning_eligible"], true);
  EXPECT_FALSE(closed->contains("learning_exclusion_reasons"));
  // Samples are dropped from the returned record as well as from the file. They serve only while
  // the trade is open.
  EXPECT_FALSE(closed->contains("samples"));
  EXPECT_FALSE(j->active());
  EXPECT_FALSE(fs::exists(j->active_path()));

  auto files = archives();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), "20250304_100200_123456_" + id + ".json");
  Json archived = read_json_object(files[0]);
  EXPECT_FALSE(archived.contains("samples"));
  EXPECT_EQ(archived["close_reason"], "ai4_exit");
  auto recent = j->recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["trade_id"], id);
}

// Late or stray calls with no open trade must neither fail nor create an active file, which a
// restart would read as an open trade.
TEST_F(TradeLifecycleTest, RecordingWithoutOpenRecordDoesNothing) {
  auto j = journal();
  EXPECT_EQ(j->bridge_request("close"), "");
  j->filled("LONG", 2000);
  j->sample(2001);
  EXPECT_FALSE(j->reconcile_fill_timestamp(kTen - 7200));
  EXPECT_FALSE(j->close("x"));
  EXPECT_FALSE(fs::exists(j->active_path()));
}

// A zero in number or text form means that the broker gave no id. Storing it as it stands would
// make unrelated trades appear to share one position.
TEST_F(TradeLifecycleTest, EmptyAndZeroBrokerIdsAreStoredAsNull) {
  for (const Json& id : {Json(0), Json("0"), Json(""), Json(nullptr), Json(0.0)}) {
    auto j = journal();
    j->begin(decision());
    j->filled("LONG", 2000.0, {.broker_id = id, .quantity = 1});
    j->add_fill("LONG", 2002.0, {.broker_id = id, .quantity = 1, .layer_index = 1});
    auto record = *j->active();
    EXPECT_TRUE(record["broker_position_id"].is_null()) << id.dump();
    EXPECT_TRUE(record["fills"][0]["broker_id"].is_null()) << id.dump();
    // The first fill is kept in the record's own fields; the fills list holds only the later
    // additions, so the added layer is at index 0.
    EXPECT_EQ(record["fills"][0]["layer_index"], 1);
  }
}

TEST_F(TradeLifecycleTest, ScaleInReaveragesAndRestartsThePricePath) {
  auto j = journal();
  j->begin(decision());
  j->filled("LONG", 2000.0, {.filled_at = kTen, .quantity = 1});
  // The sample comes after the 300 s mark, so it settles the 5 minute movement before the scale-in
  // changes the average price.
  j->sample(2003.0, kTen + 400);  // sets the 5-minute movement
  auto before = *j->active();
  ASSERT_FALSE(before["movement_after_5m"].is_null());
  EXPECT_EQ(before["maximum_favorable_excursion"], 3.0);

  // The new average is (2000 x 1 + 2006 x 2) / 3 = 2004. The old samples were measured from 2000:
  // a price of 2003 was 3.00 ahead then and would be 1.00 behind now. That is why path and
  // excursions restart.
  j->add_fill("long", 2006.0, {.filled_at = kTen + 410, .quantity = 2});
  auto after = *j->active();
  EXPECT_DOUBLE_EQ(after["fill_price"].get<double>(), 2004.0);
  EXPECT_EQ(after["filled_quantity"], 3.0);
  EXPECT_EQ(after["samples"], Json::array());
  EXPECT_EQ(after["maximum_favorable_excursion"], 0.0);
  EXPECT_EQ(after["maximum_adverse_excursion"], 0.0);
  EXPECT_EQ(after["filled_timestamp"], kTen);
  EXPECT_EQ(after["initial_fill_price"], 2000.0);
  // The settled movement and the first fill time stay as they were, since both belong to the
  // original entry.
  EXPECT_EQ(after["movement_after_5m"], before["movement_after_5m"]);
  EXPECT_EQ(after["last_scale_in_at"], "2025-03-04T10:06:50+00:00");

  // Without a quantity only the row is added.
  j->add_fill("LONG", 2010.0);
  auto unchanged = *j->active();
  EXPECT_DOUBLE_EQ(unchanged["fill_price"].get<double>(), 2004.0);
  EXPECT_EQ(unchanged["fills"].size(), 2u);
  EXPECT_TRUE(unchanged["fills"][1]["quantity"].is_null());
}

// An unfilled trade has no entry price to measure movements from, so nothing is queued for
// observation. It is still archived, yet recent() leaves it out because it is not eligible for
// learning.
TEST_F(TradeLifecycleTest, UnfilledCloseIsExcludedWithoutObservation) {
  auto j = journal();
  j->begin(decision());
  auto closed = j->close("entry_expired");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["learning_eligible"], false);
  EXPECT_EQ((*closed)["learning_exclusion_reasons"], (Json{"missing_or_invalid_fill_price"}));
  EXPECT_EQ((*closed)["slippage_scope"], "unavailable");
  EXPECT_FALSE(j->needs_observation());
  EXPECT_FALSE(fs::exists(j->observations_path()));
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_TRUE(j->recent().empty());
}

TEST_F(TradeLifecycleTest, MovementsAreMeasuredAfterAnEarlyClose) {
  auto j = journal();
  j->begin(decision("SHORT"));
  j->filled("SHORT", 2000.0, {.filled_at = kTen});
  // Closing after 180 s leaves both marks open, so the journal has to go on taking quotes after
  // the trade has ended.
  clock_.set_wall(from_epoch_seconds(kTen + 180));
  j->close("tp");
  ASSERT_TRUE(j->needs_observation());
  ASSERT_TRUE(fs::exists(j->observations_path()));
  const fs::path archive = archives().at(0);

  // A tenth of a second before the mark is still too early. The first quote at or after 300 s is
  // taken, and 300.7 is stored as 300 whole seconds.
  j->observe_price(1999.0, kTen + 299.9);
  EXPECT_TRUE(read_json_object(archive)["movement_after_5m"].is_null());
  j->observe_price(1998.5, kTen + 300.7);
  // For a SHORT the signs differ: the price fell by 1.50, so the raw change is -1.5 and the
  // favorable change is +1.5.
  Json five = read_json_object(archive)["movement_after_5m"];
  EXPECT_EQ(five, (Json{{"elapsed_seconds", 300}, {"price", 1998.5}, {"raw_price_change", -1.5},
                        {"favorable_price_change", 1.5}, {"direction", "FAVORABLE"}}));
  EXPECT_TRUE(j->needs_observation());

  j->observe_price(2001.0, kTen + 900);
  Json archived = read_json_object(archive);
  // The second measurement rewrites the same archive file and must not touch the first. With both
  // marks settled the observation entry and its file are removed.
  EXPECT_EQ(archived["movement_after_5m"], five);
  EXPECT_EQ(archived["movement_after_15m"]["direction"], "ADVERSE");
  EXPECT_EQ(archived["movement_after_15m"]["elapsed_seconds"], 900);
  EXPECT_FALSE(j->needs_observation());
  EXPECT_FALSE(fs::exists(j->observations_path()));
}

TEST_F(TradeLifecycleTest, MissingQuotesAreNoMeasurement) {
  // An offline bridge gives bid and ask 0, and the owner's mid price is then 0.
  auto j = journal();
  j->begin(decision());
  j->filled("LONG", 2000.0, {.filled_at = kTen});
  // These times lie past the 5 minute mark, so a bad price that was let through would settle the
  // movement for good and record an excursion of thousands.
  for (double price : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    j->sample(price, kTen + 320);
    j->observe_price(price, kTen + 330);
  }
  auto open = *j->active();
  EXPECT_EQ(open["samples"].size(), 1u);
  EXPECT_EQ(open["maximum_adverse_excursion"], 0.0);
  EXPECT_TRUE(open["movement_after_5m"].is_null());

  clock_.set_wall(from_epoch_seconds(kTen + 180));
  j->close("tp", {.exit_price = 2004, .realized_pnl = 4});
  const fs::path archive = archives().at(0);
  // The same rule holds after the close: the bad quote at 301 s does not use up the mark, and the
  // next usable one at 302 s fills it.
  j->observe_price(0.0, kTen + 301);
  EXPECT_TRUE(read_json_object(archive)["movement_after_5m"].is_null());
  EXPECT_TRUE(j->needs_observation());
  j->observe_price(2002.0, kTen + 302);
  EXPECT_EQ(read_json_object(archive)["movement_after_5m"]["price"], 2002.0);
  EXPECT_TRUE(j->recent().at(0)["learning_eligible"]);
}

TEST_F(TradeLifecycleTest, TradingDayRollsOverAtSixBeijing) {
  auto j = journal();
  std::vector<std::string> ids;
  // Beijing is eight hours ahead of UTC, so the day turns at 22:00Z. A close at 21:30Z is 05:30 on
  // 5 March there and still belongs to trading day 4 March; 22:30Z is 06:30 and starts the next.
  for (double close : {1741123800.0 /* 21:30Z */, 1741127400.0 /* 22:30Z */}) {
    clock_.set_wall(from_epoch_seconds(close - 600));
    ids.push_back(j->begin(decision())["trade_id"]);
    j->filled("LONG", 2000.0);
    clock_.set_wall(from_epoch_seconds(close));
    j->close("tp", {.exit_price = 2004, .realized_pnl = 4});
  }
  auto first = j->for_trading_day("2025-03-04");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["trade_id"], ids[0]);
  auto second = j->for_trading_day("2025-03-05");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["trade_id"], ids[1]);
  EXPECT_EQ(j->recent(1).at(0)["trade_id"], ids[1]);
}

TEST_F(TradeLifecycleTest, BridgeEventsKeepTheLastThirty) {
  auto j = journal();
  j->begin(decision());
  std::string first = j->bridge_request("modify_protection", {{"n", 0}});
  // With the first request this makes 31 events, one more than the list holds. The oldest, n = 0,
  // is dropped and n = 1 moves to the front.
  for (int n = 1; n <= 30; ++n) j->bridge_request("modify_protection", {{"n", n}});
  auto events = j->active()->at("bridge_events");
  ASSERT_EQ(events.size(), 30u);
  EXPECT_EQ(events[0]["request"]["n"], 1);
  EXPECT_NE(events[0]["event_id"], first);
  EXPECT_EQ(events[0]["stage"], "request");
}

TEST_F(TradeLifecycleTest, RefusedCloseStaysRequested) {
  auto j = journal();
  j->begin(decision());
  std::string id = j->bridge_request("close", {{"reason", "ai4"}});
  // Only the boolean true counts as success. A refusal, the text "true" and a null answer all
  // leave the close open, so the journal does not claim an acceptance that was not given.
  for (const Json& ack : {Json{{"success", false}, {"error", "market_closed"}}, Json{{"success", "true"}}, Json()}) {
    j->bridge_ack("close", ack, id);
    auto record = *j->active();
    EXPECT_EQ(record["close_state"], "REQUESTED") << ack.dump();
    EXPECT_TRUE(record["close_acknowledged_at"].is_null());
  }
  // One request and three acknowledgements: refused answers are logged too, with their error text.
  EXPECT_EQ(j->active()->at("bridge_events").size(), 4u);
  EXPECT_EQ(j->active()->at("bridge_events")[1]["ack"]["error"], "market_closed");
}

TEST_F(TradeLifecycleTest, SecondBeginArchivesTheFirstAsSupersededInItsOldState) {
  auto j = journal();
  std::string first = j->begin(decision())["trade_id"];
  j->filled("LONG", 2000.0);
  j->bridge_request("close", {{"reason", "ai4"}});
  std::string second = j->begin(decision("SHORT"))["trade_id"];
  EXPECT_EQ(j->active()->at("trade_id"), second);

  auto files = archives();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::EndsWith("_" + first + ".json"));
  Json old = read_json_object(files[0]);
  // Superseding files the trade away but does not prove that it was closed, so the state stays
  // where it was and no confirmation time is invented. Learning skips the trade for the same
  // reason.
  EXPECT_EQ(old["close_state"], "REQUESTED");
  EXPECT_TRUE(old["close_confirmed_at"].is_null());
  EXPECT_EQ(old["close_reason"], "superseded_by_new_trade");
  EXPECT_EQ(old["learning_eligible"], false);
  EXPECT_EQ(old["learning_exclusion_reasons"], (Json{"superseded_without_confirmed_close"}));
  EXPECT_TRUE(j->recent().empty());
}

TEST_F(TradeLifecycleTest, FailedArchiveWriteSurvivesARestart) {
  scripted_.fail = in_archive_folder;
  std::string id;
  {
    auto j = journal();
    id = j->begin(decision())["trade_id"];
    j->filled("LONG", 2000.0);
    ASSERT_TRUE(j->close("tp", {.exit_price = 2004, .realized_pnl = 4}));
    // The active file can go because the deferred queue now holds the record on disk. close()
    // still returns the record, so the caller sees a normal close.
    EXPECT_FALSE(fs::exists(j->active_path()));
    ASSERT_TRUE(fs::exists(j->deferred_path()));
    EXPECT_TRUE(archives().empty());

    // The back-off holds for 15 s even once the disk works again.
    scripted_.fail = [](const fs::path&) { return false; };
    // The count shows that no write was even tried: after 5 s of the 15 s wait the queue is not
    // touched.
    int attempts = scripted_.attempts;
    clock_.advance(seconds(5));
    j->observe_price(2001.0);
    EXPECT_EQ(scripted_.attempts, attempts);
  }
  Json deferred = *try_read_json(data() / "deferred_lifecycle_archives.json");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["record"]["trade_id"], id);

  // The clock has moved only 5 s since the failure, yet the record is archived by the first
  // observe_price(). The waiting time belongs to the old journal and is not carried over a
  // restart.
  auto restarted = journal(false);
  EXPECT_FALSE(restarted->active());
  restarted->observe_price(2001.0);
  auto files = archives();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(), ::testing::EndsWith("_" + id + ".json"));
  EXPECT_FALSE(fs::exists(restarted->deferred_path()));
  EXPECT_EQ(restarted->recent().at(0)["trade_id"], id);
}

TEST_F(TradeLifecycleTest, ArchiveRetriedInProcessAfterTheBackOff) {
  scripted_.fail = in_archive_folder;
  auto j = journal();
  j->begin(decision());
  j->filled("LONG", 2000.0);
  j->close("tp");
  scripted_.fail = [](const fs::path&) { return false; };
  // 16 s is just past the 15 s wait, so the next quote triggers the retry without a restart.
  clock_.advance(seconds(16));
  j->observe_price(2001.0);
  EXPECT_EQ(archives().size(), 1u);
  EXPECT_FALSE(fs::exists(j->deferred_path()));
}

TEST_F(TradeLifecycleTest, WhenNoWriteWorksTheActiveFileStaysAndIsArchivedAtTheNextBegin) {
  std::string id;
  {
    auto j = journal();
    id = j->begin(decision())["trade_id"];
    j->filled("LONG", 2000.0);
    // With both the archive and the queue refused, the active file is the only copy on disk.
    // Removing it would lose the trade.
    scripted_.fail = [](const fs::path& target) {
      return in_archive_folder(target) || target.filename() == "deferred_lifecycle_archives.json";
    };
    j->close("tp");
    EXPECT_TRUE(fs::exists(j->active_path()));
  }
  auto restarted = journal(false);
  ASSERT_TRUE(restarted->active());
  restarted->begin(decision());
  auto files = archives();
  ASSERT_EQ(files.size(), 1u);
  Json old = read_json_object(files[0]);
  EXPECT_EQ(old["trade_id"], id);
  // The restarted journal takes the leftover file for an open trade, so the next begin() archives
  // it as superseded and out of learning.
  EXPECT_EQ(old["learning_eligible"], false);
}

TEST_F(TradeLifecycleTest, ActiveFileOfAnArchivedTradeIsDroppedAtLoad) {
  std::string stale;
  {
    auto j = journal();
    j->begin(decision());
    j->filled("LONG", 2000.0);
    // Keeps the file as it was before the close, to be put back afterwards. The load must notice
    // that this trade already has an archive and not reopen it.
    stale = testing::read_file(j->active_path());
    j->close("tp");
  }
  // As if the clean-up after the archive write had failed.
  testing::write_file(data() / "active_trade_lifecycle.json", stale);
  auto restarted = journal();
  EXPECT_FALSE(restarted->active());
  EXPECT_FALSE(fs::exists(restarted->active_path()));
  restarted->begin(decision());
  EXPECT_EQ(archives().size(), 1u);  // no second, superseded copy
}

TEST_F(TradeLifecycleTest, FailedActiveWriteKeepsTheRecordInMemory) {
  scripted_.fail = [](const fs::path& target) { return target.filename() == "active_trade_lifecycle.json"; };
  auto j = journal();
  j->begin(decision());
  j->filled("LONG", 2000.0);
  EXPECT_FALSE(fs::exists(j->active_path()));
  EXPECT_EQ(j->active()->at("fill_price"), 2000.0);
  scripted_.fail = [](const fs::path&) { return false; };
  // Each update writes the whole record, so the next successful write also brings the earlier fill
  // to disk. Nothing has to be replayed.
  j->sample(2001.0);
  EXPECT_EQ(read_json_object(j->active_path())["fill_price"], 2000.0);
}

TEST_F(TradeLifecycleTest, RebindLoadsTheOtherScopeAndKeepsTheQueue) {
  scripted_.fail = in_archive_folder;
  auto j = journal();
  j->begin(decision());
  j->filled("LONG", 2000.0);
  j->close("tp");
  const fs::path old_logs = logs();
  // The failed archive is still queued when the scope changes. It must end up in the folder of the
  // scope it came from, not in the new one.
  j->rebind(dir_ / "data2", dir_ / "logs2");
  EXPECT_FALSE(j->active());
  EXPECT_TRUE(fs::is_directory(dir_ / "logs2" / "lifecycle"));
  scripted_.fail = [](const fs::path&) { return false; };
  clock_.advance(seconds(20));
  j->observe_price(2000.0);
  EXPECT_EQ(archives().size(), 1u);  // written to the first scope's folder
  // The queue file of the first scope is cleared as well; left behind, it would offer the same
  // record again when that scope is loaded.
  EXPECT_FALSE(fs::exists(data() / "deferred_lifecycle_archives.json"));
}

TEST_F(TradeLifecycleTest, DamagedFilesReadAsEmpty) {
  fs::create_directories(data());
  // Valid JSON of the wrong shape is treated like no file: the active record must be an object. In
  // the observation list each row is judged by itself, so one bad row does not cost the usable
  // one.
  testing::write_file(data() / "active_trade_lifecycle.json", "[1, 2]");
  testing::write_file(data() / "pending_lifecycle_observations.json", "[1, {\"trade_id\": \"x\"}, {\"path\": \"p\"}]");
  auto j = journal();
  EXPECT_FALSE(j->active());
  EXPECT_TRUE(j->needs_observation());  // only the row with a path is kept
}

// A stored fill time is replaced only when the difference looks like a time zone slip. 7500 s is
// two hours and 300 s, close enough to whole hours; 11800 s is three hours and 1000 s, which is
// not. A new value in the future is refused in any case.
TEST_F(TradeLifecycleTest, ReconcileFillTimestamp) {
  struct Case {
    double stored_offset;  // stored fill time relative to now
    double new_offset;
    bool corrected;
  };
  for (const Case& c : {Case{-7500, 0, true},     // 2 h 5 min off: hour-like
                        Case{-1800, 0, false},    // 30 min off
                        Case{1800, 0, true},      // stored value in the future
                        Case{-30, 0, false},      // within 60 s
                        Case{-7200, 120, false},  // new value in the future
                        Case{-10800 - 1000, 0, false}}) {
    auto j = journal();
    j->begin(decision());
    const double now = epoch_seconds(clock_.now());
    j->filled("LONG", 2000.0, {.filled_at = now + c.stored_offset});
    EXPECT_EQ(j->reconcile_fill_timestamp(now + c.new_offset), c.corrected) << c.stored_offset;
    auto record = *j->active();
    if (c.corrected) {
      EXPECT_EQ(record["filled_timestamp"], now + c.new_offset);
      // The replaced value is kept beside the new one, so a correction can be traced later.
      EXPECT_EQ(record["filled_timestamp_original"], now + c.stored_offset);
      EXPECT_EQ(record["filled_time_reconciled"], true);
    } else {
      EXPECT_EQ(record["filled_timestamp"], now + c.stored_offset);
    }
  }
}

// Broker clocks may run in another zone, so a raw time can be hours ahead. With both reference
// clocks given their difference is the offset: 7200 s turns now + 7100 into now - 100. Without
// them a lead of whole hours is removed. A value that stays in the future, is far too old or
// cannot be read becomes now.
TEST(NormalizeMt5Timestamp, Table) {
  const double now = kTen;
  struct Case {
    Json raw;
    Json broker;
    Json utc;
    double expected;
  };
  for (const Case& c : {
           Case{now + 3 * 3600, nullptr, nullptr, now},                // hour-like lead removed
           Case{now - 600 + 3 * 3600, nullptr, nullptr, now - 600},
           Case{now + 5400, nullptr, nullptr, now},                    // 90 minutes: not hour-like
           Case{now + 7200 - 100, now + 7200, now, now - 100},         // reference offset of 2 h
           Case{now - 100 + 15 * 3600, now + 15 * 3600, now, now},     // 15 h apart: ignored
           Case{915148800.0, nullptr, nullptr, now},                   // 1999
           Case{now + 30, nullptr, nullptr, now},                      // a few seconds ahead
           Case{"abc", nullptr, nullptr, now},
           Case{-5, nullptr, nullptr, now},
           Case{now - 50, "x", now, now - 50},                         // unreadable reference
       }) {
    EXPECT_DOUBLE_EQ(normalize_mt5_timestamp(c.raw, {.broker_time = c.broker, .utc_time = c.utc, .now = now}),
                     c.expected)
        << c.raw.dump() << " " << c.broker.dump();
  }
}

// A two-stage forecast counts by its first move, so up then down is LONG and down then up is
// SHORT. Case and outer spaces do not matter. A recognized sideways word such as range gives
// NEUTRAL, while an unlisted word or an answer that is not an object gives UNKNOWN.
TEST(ForecastDirection, Table) {
  struct Case {
    Json answer;
    std::string expected;
  };
  for (const Case& c : {
           Case{{{"first_leg_direction", "看涨"}, {"remaining_day_forecast", {{"direction", "先跌后涨"}}}}, "LONG"},
           Case{{{"remaining_day_forecast", {{"direction", "先涨后跌"}}}}, "LONG"},
           Case{{{"remaining_day_forecast", {{"direction", "先跌后涨"}}}}, "SHORT"},
           Case{{{"remaining_day_forecast", {{"direction", "震荡"}}}}, "NEUTRAL"},
           Case{{{"side", " sell "}}, "SHORT"},
           Case{{{"first_leg_direction", "range"}}, "NEUTRAL"},
           Case{{{"first_leg_direction", "sideways"}}, "UNKNOWN"},
           Case{Json::array({"LONG"}), "UNKNOWN"},
       }) {
    EXPECT_EQ(forecast_direction(c.answer), c.expected) << c.answer.dump();
  }
}

TEST(LearningValidity, EachReasonFromOneRecord) {
  const Json good{{"fill_price", 2000.0}, {"requested_entry_price", 2000.0}, {"initial_stop_loss", 1990.0},
                  {"initial_take_profit", 2010.0}, {"maximum_favorable_excursion", 3.0},
                  {"maximum_adverse_excursion", 1.0}, {"filled_timestamp", kTen},
                  {"close_time_utc", "2025-03-04T10:05:00Z"}};
  EXPECT_TRUE(detail::_learning_invalid_reasons(good).empty());
  struct Case {
    const char* key;
    Json value;
    std::vector<std::string> reasons;
  };
  // Each row changes one field of a valid record, so the expected list shows that this fault alone
  // causes its reason. Text and null in the same field differ: the first is not a number, the
  // second is missing. The close at 09:58 lies two minutes before the 10:00 fill.
  for (const Case& c : {
           Case{"fill_price", "n/a", {"non_numeric_lifecycle_price"}},
           Case{"fill_price", nullptr, {"missing_or_invalid_fill_price"}},
           Case{"requested_entry_price", 1500.0, {"fill_price_far_from_requested_entry"}},
           Case{"maximum_adverse_excursion", 600.0, {"excursion_inconsistent_with_trade_structure"}},
           Case{"close_time_utc", "2025-03-04T09:58:00", {"fill_time_after_close_time"}},
           Case{"close_time_utc", "yesterday", {"invalid_lifecycle_time"}},
       }) {
    Json record = good;
    record[c.key] = c.value;
    EXPECT_EQ(detail::_learning_invalid_reasons(record), c.reasons) << c.key << " " << c.value.dump();
  }
}

TEST(JournalValues, NumbersCopiesAndTexts) {
  EXPECT_EQ(detail::journal_number("1.25"), 1.25);
  EXPECT_EQ(detail::journal_number(3), 3.0);
  // Text is accepted if it holds a finite number. A boolean is refused although it could convert
  // to 1, and so is the text "NaN"; null then marks the value as unknown.
  for (const Json& bad : {Json("NaN"), Json(true), Json("abc"), Json(nullptr), Json(std::nan("")), Json::object()}) {
    EXPECT_TRUE(detail::journal_number(bad).is_null()) << bad.dump();
  }
  // JSON has no infinity, so the copy turns it into text, while the ordinary number beside it is
  // unchanged.
  EXPECT_EQ(detail::json_copy(Json{{"a", {std::numeric_limits<double>::infinity(), 1}}}),
            (Json{{"a", {"Infinity", 1}}}));
  EXPECT_EQ(detail::utc_text(kTen), "2025-03-04T10:00:00+00:00");
  EXPECT_EQ(detail::utc_text(kTen + 0.5), "2025-03-04T10:00:00.500000+00:00");
  // A double near 1.7 billion seconds has steps of about 0.24 microseconds, so six decimals are
  // the finest that can still be told apart.
  EXPECT_EQ(detail::utc_stamp(kTen + 7.123456), "20250304_100007_123456");
}

}  // namespace
}  // namespace brightloom
