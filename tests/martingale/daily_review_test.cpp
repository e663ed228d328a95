#include "brightloom/martingale/daily_review.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/martingale/ai_prompts.h"
#include "support/bar_fixtures.h"
#include "support/fake_ai_client.h"
#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;

// getline drops the newline and still returns a last line that lacks one. A missing file gives an
// empty vector, so callers that must tell missing from empty check existence first.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DailyReviewTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeClock clock{epoch_seconds(from_beijing(2026, 1, 7, 5, 30))};
};

// Both reviewers share one root, so the test shows that the mode alone separates their journals,
// and that constructing a reviewer is enough to create the folders.
TEST_F(DailyReviewTest, CreatesTheUnboundFoldersOfEachMode) {
  DailyReviewer martingale(tmp.path(), tmp / "provider.json", "martingale", &clock);
  EXPECT_EQ(martingale.folders().journal_dir, tmp / "analysis_journal_mode1");
  EXPECT_EQ(martingale.folders().review_dir, tmp.path() / "log_mode1" / "ai3");
  EXPECT_TRUE(fs::is_directory(martingale.folders().rolling_dir()));
  EXPECT_TRUE(fs::is_directory(martingale.folders().daily_dir()));
  EXPECT_EQ(martingale.folders().topic_memory_path, tmp.path() / "data" / "mode1_ai3_topic_memory.json");

  DailyReviewer hybrid(tmp.path(), tmp / "provider.json", "hybrid", &clock);
  EXPECT_EQ(hybrid.scope_mode(), "hybrid");
  EXPECT_NE(hybrid.folders().journal_dir, martingale.folders().journal_dir);
  EXPECT_TRUE(fs::is_directory(hybrid.folders().journal_dir));
}

TEST_F(DailyReviewTest, AppendsCompactUtf8LinesToTheTradingDayFile) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  reviewer.append_decision(Json{{"time_beijing", "t1"}, {"final_decision", {{"reason", "区间震荡"}}}});
  // 05:30 Beijing still belongs to the trading day that began the day before at 06:00.
  const fs::path first = reviewer.folders().journal_dir / (trading_day_key(clock) + ".jsonl");
  EXPECT_EQ(trading_day_key(clock), "2026-01-06");
  // This moves the clock from 05:30 to 06:30, past the 06:00 day change, so t2 and t3 share a new
  // file. The path in first was worked out before the move and still names the 2026-01-06 file.
  clock.advance(std::chrono::hours(1));
  reviewer.append_decision(Json{{"time_beijing", "t2"}});
  reviewer.append_decision(Json{{"time_beijing", "t3"}});

  EXPECT_EQ(lines_of(first), (std::vector<std::string>{R"({"time_beijing":"t1","final_decision":{"reason":"区间震荡"}})"}));
  EXPECT_EQ(lines_of(reviewer.folders().journal_dir / "2026-01-07.jsonl").size(), 2u);
}

TEST_F(DailyReviewTest, AnUnwritableJournalThrowsTheOsErrorKind) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  const fs::path blocked = reviewer.folders().journal_dir / (trading_day_key(clock) + ".jsonl");
  // A directory at the file's path makes the open fail even for a user who may write anywhere,
  // which removing write permission would not.
  fs::create_directories(blocked);  // a folder where the file should be
  EXPECT_THROW(reviewer.append_decision(Json{{"a", 1}}), OSError);
}

// The rebinding lands at an unpredictable point among the appends, so the test does not fix how
// many lines go to each folder. It requires only that the two folders together hold every line,
// and that each line is complete.
TEST_F(DailyReviewTest, RebindingWhileWorkersAppendKeepsEveryLineWhole) {
  DailyReviewer reviewer(tmp.path(), tmp / "provider.json", "martingale", &clock);
  DailyReviewer::Folders scoped{tmp / "journal_b", tmp / "ai3_b", tmp / "data_b" / "ai3_topic_memory.json",
                                tmp / "data_b" / "curve.csv"};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&reviewer, w] {
      // The 200-character padding makes each line long, so two writers mixing their output would
      // be likely to leave text that is not valid JSON.
      for (int i = 0; i < 50; ++i) reviewer.append_decision(Json{{"writer", w}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  reviewer.set_scope(scoped, "XAUUSDc", "martingale_ai");
  // The files may be read only after every writer has finished; otherwise the count could fall
  // short of 200.
  for (auto& writer : writers) writer.join();

  std::size_t total = 0;
  for (const fs::path& dir : {tmp / "analysis_journal_mode1", tmp / "journal_b"}) {
    const fs::path file = dir / (trading_day_key(clock) + ".jsonl");
    // If all appends fell on one side of the rebinding, the other folder has no file for the day,
    // which is a valid outcome.
    if (!fs::exists(file)) continue;
    for (const std::string& line : lines_of(file)) {
      // accept rejects both a cut line and two objects run together on one line, so it catches
      // either kind of interleaving.
      EXPECT_TRUE(Json::accept(line)) << line;
      ++total;
    }
  }
  // 4 writers times 50 appends. A lower total means lines were lost around the rebinding.
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(reviewer.execution_symbol(), "XAUUSDc");
  EXPECT_EQ(reviewer.strategy_context(), "martingale_ai");
  EXPECT_TRUE(fs::is_directory(scoped.rolling_dir()));
}

// Rolling review fixture: a journal at 10:00 Beijing, one-minute bars and a scripted AI3.
class RollingReviewTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: config_home uses tmp, and clock uses base, so
  // those pairs must keep their order.
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  Moment base = from_beijing(2026, 1, 7, 10, 0);
  // The clock stands at 11:00, an hour after base, which gives the review time and the 110000 in
  // the rolling file's name.
  testing::FakeClock clock{epoch_seconds(base + std::chrono::minutes(60))};
  std::shared_ptr<testing::ScriptedAiClient> client = std::make_shared<testing::ScriptedAiClient>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
  std::unique_ptr<DailyReviewer> reviewer;

  void SetUp() override {
    testing::write_provider_file(tmp.path(), Json{{"provider",
                                                   {{"name", "fake"},
                                                    {"base_url", "http://127.0.0.1:9"},
                                                    {"model", "m"},
                                                    {"api_key", "sk-test"}}}});
    reviewer = std::make_unique<DailyReviewer>(tmp.path(), tmp.path() / "private" / "provider.json", "martingale",
                                               &clock);
    reviewer->set_services({client, nullptr, std::make_shared<spdlog::logger>("ai3", sink)});
    // The answer deliberately names another symbol and leaves out most fields, so a test can tell
    // which values in the written file came from the market or were filled in by the reviewer.
    client->enqueue_answer(Json{{"ai1_prediction_score", 70}, {"data_symbol", "EURUSD"}});
  }

  static std::string at(Moment moment) { return beijing_iso_text(moment); }
  Moment minutes(int m) const { return base + std::chrono::minutes(m); }

  // Builds a decision that allows trading for 30 minutes. The market symbol differs from the
  // snapshot's XAUUSDc only in case, so a case-sensitive symbol check would drop these records.
  static Json record(const std::string& time, Json extra = Json::object()) {
    Json value{{"time_beijing", time},
               {"market_source", "MT5 Broker"},
               {"market_symbol", "xauusdc"},
               {"ai1", {{"summary", "区间"}, {"expected_range_width_usd_15m", 6.5}}},
               {"ai2", {{"action", "ALLOW_EA"}, {"duration_minutes", 30}}},
               {"final_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 30}}}};
    // Each extra key replaces the whole top-level value and is not merged into it, so a caller
    // that passes final_decision must supply both its action and its duration.
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
  }

  // Replaces the whole journal file for 2026-01-07, so a second call in one test starts from a
  // clean set of records. The torn text goes last without an added newline, like an append that
  // was cut off midway.
  void journal(const std::vector<Json>& records, const std::string& torn = {}) {
    std::string text;
    for (const Json& value : records) text += loose::dump_compact(value) + "\n";
    text += torn;
    testing::write_file(reviewer->folders().journal_dir / "2026-01-07.jsonl", text);
  }

  // Bars every minute from `base` to `base + until`, rising 0.1 a minute from 2000.
  BrokerMarketSnapshot market(int until, std::string source = "MT5 Broker") const {
    BrokerMarketSnapshot snapshot;
    snapshot.fields()["symbol"] = "XAUUSDc";
    // An empty source leaves the field out altogether instead of storing an empty string.
    if (!source.empty()) snapshot.fields()["source"] = source;
    BarSeries bars;
    const auto start = static_cast<std::int64_t>(epoch_seconds(base));
    // The upper bound is included, so market(60) holds 61 bars and market(40) holds 41.
    for (int m = 0; m <= until; ++m) {
      const double open = 2000 + 0.1 * m;
      bars.push_back(testing::make_bar(start + 60 * m, open, open + 0.5, open - 0.3, open + 0.1));
    }
    snapshot.set_bars(Timeframe::kM1, std::move(bars));
    return snapshot;
  }

  // Reads the latest request, so a run must have reached the client first. Tests assert that
  // run_rolling returned a path before calling this, since back() on an empty list is undefined.
  Json sent_audits() const { return client->calls().back().content["forecast_audits"]; }
};

TEST_F(RollingReviewTest, AuditsTheRecordsBeforeTheNewestAndWritesTheCompletedAnswer) {
  // The cut-off last line must not count as a record. If it did, it would become the newest one
  // and the record at minute 20 would be audited too, giving three audits instead of two.
  journal({record(at(minutes(0))), record(at(minutes(10))), record(at(minutes(20)))}, R"({"time_beijing":"20)");
  const auto path = reviewer->run_rolling(market(60), "a-1");
  ASSERT_TRUE(path);
  const Json audits = sent_audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["analysis_time_beijing"], at(minutes(0)));
  // The second is cut by the newest record's time.
  EXPECT_EQ(audits[1]["account_outcome"]["window_end_beijing"], at(minutes(20)));
  EXPECT_EQ(audits[0]["realized"]["15m"]["predicted_range_width_usd"], 6.5);
  // Bars 0 to 15 count, both ends included: bar 15 opens at 2001.5 and closes at 2001.6, and bar 0
  // opens at 2000, so the net move is 1.6.
  EXPECT_EQ(audits[0]["realized"]["15m"]["actual_net_displacement_usd"], 1.6);
  // No curve file exists in this test, and the audit says so instead of failing the run.
  EXPECT_EQ(audits[0]["account_outcome"]["curve_evidence_status"], "missing");

  const auto call = client->calls().back();
  EXPECT_EQ(call.prompt, ROLLING_REVIEW_PROMPT);
  EXPECT_EQ(call.content["current_analysis_id"], "a-1");
  EXPECT_EQ(call.content["frequency_review"]["frequency_observability"], "limited_bridge_history");
  EXPECT_EQ(path->filename(), "20260107_110000_AI3_rolling_validation.json");
  const Json written = read_json_object(*path);
  // The answer said EURUSD, so this value comes from the market snapshot and overrides the reply.
  EXPECT_EQ(written["data_symbol"], "XAUUSDc");
  EXPECT_EQ(written["data_source"], "MT5 Broker");
  EXPECT_EQ(written["review_time_beijing"], at(minutes(60)));
  // The scripted answer had no adjustment, so the neutral one was filled in before writing.
  EXPECT_EQ(written["next_cycle_frequency_adjustment"]["direction"], "neutral");
}

// Each case breaks one condition: a lone record has no newer one after it, the second market has a
// different source from the journal's, and the third market's bars stop at minute 10, before the
// 15-minute horizon ends.
TEST_F(RollingReviewTest, SendsNothingWithoutAnAuditableRecord) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    BrokerMarketSnapshot market;
  };
  const std::vector<Case> cases{
      {"one record", {record(at(minutes(0)))}, market(60)},
      {"another feed", {record(at(minutes(0))), record(at(minutes(50)))}, market(60, "external_gold")},
      {"only 10 minutes of bars", {record(at(minutes(0))), record(at(minutes(5)))}, market(10)},
  };
  for (const Case& c : cases) {
    journal(c.records);
    EXPECT_FALSE(reviewer->run_rolling(c.market, "a")) << c.name;
  }
  // One client serves all the cases, so a single check after the loop covers them together.
  EXPECT_EQ(client->call_count(), 0u);
}

TEST_F(RollingReviewTest, HorizonsCompleteOnlyWhenTheNewestBarReachesTheirEnd) {
  journal({record(at(minutes(0))), record(at(minutes(40)))});
  // A broker market without a source is the one the journal names by the execution source.
  ASSERT_TRUE(reviewer->run_rolling(market(40, ""), "a"));
  const Json realized = sent_audits()[0]["realized"];
  EXPECT_TRUE(realized["15m"]["complete"].get<bool>());
  EXPECT_TRUE(realized["30m"]["complete"].get<bool>());
  EXPECT_FALSE(realized["60m"]["complete"].get<bool>());
  // All 41 bars from minute 0 to 40 are counted even though the horizon is incomplete, so a
  // partial horizon still reports what was seen.
  EXPECT_EQ(realized["60m"]["bars_observed"], 41);
}

TEST_F(RollingReviewTest, DecisionWindowIsClampedAndCutByNextRecordAndExit) {
  // The file starts with a byte order mark and holds one malformed row; the reader must get past
  // both and still use the rows after them.
  testing::write_file(reviewer->folders().curve_path,
                      "\xEF\xBB\xBFtime,balance,equity,currency\n"
                      "2026.01.07 10:00:00,1000,990,usc\n"
                      "2026.01.07 10:03:00,1010,980,usc\n"
                      "bad row\n"
                      "2026.01.07 10:06:00,1005,1005,usc\n"
                      "2026.01.07 10:09:00,1200,1200,usc\n");
  const Json exit{{"trigger_time_beijing", at(minutes(6))},
                  {"completion_time_beijing", at(minutes(7))},
                  {"actual_realized_loss", -12.5}};
  // This exit finished half an hour before the first record, so it can be reported only as
  // background to that decision.
  const Json old_exit{{"completion_time_beijing", at(minutes(-30))}};
  const Json five{{"final_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 5}}}};
  // The 5-minute plan is raised to 10 minutes, which would end the window at minute 10, but the
  // next record at minute 4 ends it sooner.
  Json cut_by_next = record(at(minutes(0)), five);
  cut_by_next["recent_exit_event"] = old_exit;
  journal({cut_by_next, record(at(minutes(4))), record(at(minutes(30)), Json{{"recent_exit_event", exit}}),
           record(at(minutes(45)))});
  ASSERT_TRUE(reviewer->run_rolling(market(60), "a"));
  const Json audits = sent_audits();
  ASSERT_EQ(audits.size(), 3u);
  const Json first = audits[0]["account_outcome"];
  EXPECT_EQ(first["planned_duration_minutes"], 10.0);
  EXPECT_EQ(first["window_end_beijing"], at(minutes(4)));
  // Only the rows at 10:00 and 10:03 fall inside the four-minute window; the later rise to 1200
  // must not affect the result.
  EXPECT_EQ(first["curve_points"], 2);
  EXPECT_EQ(first["currency"], "USC");
  // The highest balance so far is 1010 and equity at 10:03 is 980, a drop of 30. The first row
  // gives only 1000 - 990 = 10.
  EXPECT_EQ(first["maximum_drawdown_from_peak_balance"], 30.0);
  EXPECT_EQ(first["recent_exit_context"]["relationship"], "context_only_not_attributable_to_this_decision");

  Json alone = record(at(minutes(0)), five);
  // Without the record at minute 4 the window could run to minute 10. The exit completed at minute
  // 7 ends it there, although the event is carried by the later record at minute 30.
  journal({alone, record(at(minutes(30)), Json{{"recent_exit_event", exit}}), record(at(minutes(45)))});
  ASSERT_TRUE(reviewer->run_rolling(market(60), "a"));
  const Json cut_by_exit = sent_audits()[0]["account_outcome"];
  EXPECT_EQ(cut_by_exit["window_end_beijing"], at(minutes(7)));
  EXPECT_TRUE(cut_by_exit["exit_event_occurred_in_window"].get<bool>());
  EXPECT_EQ(cut_by_exit["recent_exit_context"]["relationship"], "occurred_in_this_decision_window");
  EXPECT_EQ(cut_by_exit["recent_exit_context"]["actual_realized_loss"], -12.5);
  EXPECT_EQ(cut_by_exit["recent_exit_context"]["currency"], "USC");
}

TEST_F(RollingReviewTest, RefusedPermissionAsksNothing) {
  // These records would be audited with 60 minutes of bars, so the refused permission is the only
  // reason no request is made.
  journal({record(at(minutes(0))), record(at(minutes(30)))});
  EXPECT_FALSE(reviewer->run_rolling(market(60), "a", [] { return false; }));
  EXPECT_EQ(client->call_count(), 0u);
}

// Holds the first AI3 request until the test releases it.
class GatedClient final : public AiClient {
 public:
  Json request_json(const ProviderRecord&, std::string_view, const Json&, const AiRequestOptions&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets wait_entered and release take it while the request is
    // held.
    changed_.wait(lock, [this] { return released_; });
    return Json{{"ai1_prediction_score", 50}};
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

TEST_F(RollingReviewTest, AConcurrentRunIsSkippedAndARebindingDoesNotSplitARun) {
  auto gated = std::make_shared<GatedClient>();
  reviewer->set_services({gated, nullptr, std::make_shared<spdlog::logger>("ai3", sink)});
  // The worker needs an auditable record here. Without one it would return before sending a
  // request, and wait_entered would block forever.
  journal({record(at(minutes(0))), record(at(minutes(30)))});
  const fs::path first_rolling = reviewer->folders().rolling_dir();
  std::optional<fs::path> written;
  std::thread worker([&] { written = reviewer->run_rolling(market(60), "a"); });
  // Guarantees that the first run is inside its request before the second starts; otherwise either
  // run could be the one skipped.
  gated->wait_entered();
  // This has to return at once. If the second run reached the client, this thread would wait for a
  // release that only it can give.
  EXPECT_FALSE(reviewer->run_rolling(market(60), "b"));
  DailyReviewer::Folders other{tmp / "journal_b", tmp / "ai3_b", tmp / "data_b" / "ai3_topic_memory.json",
                               tmp / "data_b" / "curve.csv"};
  reviewer->set_scope(other, "XAUUSD", "martingale_ai");
  gated->release();
  // written is set by the worker thread, so it may be read only after the join.
  worker.join();
  ASSERT_TRUE(written);
  // The folders changed while the request was held, yet the result goes to the folder that was
  // bound when the run began.
  EXPECT_EQ(written->parent_path(), first_rolling);
  const auto logged = sink->last_formatted();
  // Formatted lines carry more than the message, so the test looks for the text within each line.
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.find("AI3 rolling validation skipped because a previous run is still active") != std::string::npos;
  }));
}

class EndOfDayReviewTest : public RollingReviewTest {
 protected:
  void SetUp() override {
    RollingReviewTest::SetUp();
    // The base fixture queued a rolling answer on its own client. A new client keeps that answer
    // from being served to the end-of-day request.
    client = std::make_shared<testing::ScriptedAiClient>();
    reviewer->set_services({client, nullptr, nullptr});
  }
  fs::path daily(const std::string& day) const {
    return reviewer->folders().daily_dir() / (day + "_AI3_end_of_day_summary.json");
  }
};

TEST_F(EndOfDayReviewTest, SendsTheDaysLatestEvidenceAndDecayedPriorSummaries) {
  std::vector<Json> records;
  // 120 records at one-minute steps, numbered so the test can see which were kept. The latest 80
  // start at n = 40; if the next day's record were counted as well, they would start at 41.
  for (int i = 0; i < 120; ++i) records.push_back(record(at(minutes(i)), Json{{"n", i}}));
  records.push_back(record(at(from_beijing(2026, 1, 8, 6, 30))));  // the next trading day
  journal(records, "{\"time_beijing\":\"2026-01-07T1\n");
  // 45 files, of which the latest 30 start at n = 15. Adding 100 keeps the numbers in the names at
  // three digits, so name order and time order agree.
  for (int i = 0; i < 45; ++i)
    testing::write_file(reviewer->folders().rolling_dir() / ("r" + std::to_string(100 + i) + "_AI3_rolling_validation.json"),
                        "\xEF\xBB\xBF" + loose::dump_compact(Json{{"review_time_beijing", at(minutes(i))}, {"n", i}}));
  // 2026-01-08 lies after the reviewed day and must not appear among the earlier summaries.
  // 2026-01-03 is dropped because three nearer days exist.
  for (const char* day : {"2026-01-03", "2026-01-04", "2026-01-05", "2026-01-08"})
    write_json_atomic(daily(day), Json{{"overall_grade", day}, {"main_problems", {1, 2, 3, 4, 5, 6}}});
  write_json_atomic(daily("2026-01-06"),
                    Json{{"overall_grade", "B"},
                         {"next_day_calibration", {{"risk_bias", "more_conservative"}, {"focus_points", {1, 2, 3, 4, 5, 6}}}}});
  // The two topics share a key, so they should end up as one entry in the cumulative memory. The
  // requested adjustment is not neutral, which shows whether the written file takes it over.
  client->enqueue_answer(Json{{"trading_day", "2026-01-07"},
                              {"next_cycle_frequency_adjustment", {{"direction", "slightly_more_active"}, {"strength", 10}}},
                              {"calibration_topics",
                               {{{"topic_key", "fast_v_activation"}, {"label", "a"}, {"daily_evidence_count", 2}},
                                {{"topic_key", "fast_v_activation"}, {"label", "b"}, {"daily_evidence_count", 1}}}}});

  const auto path = reviewer->run("2026-01-07", Json{{"points", 0}, {"max_balance_equity_gap", 0}});
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, daily("2026-01-07"));
  const auto call = client->calls().back();
  EXPECT_EQ(call.prompt, END_OF_DAY_PROMPT);
  const Json& content = call.content;
  ASSERT_EQ(content["decisions"].size(), 80u);
  EXPECT_EQ(content["decisions"][0]["n"], 40);
  ASSERT_EQ(content["rolling_validations"].size(), 30u);
  EXPECT_EQ(content["rolling_validations"][0]["n"], 15);
  EXPECT_EQ(content["curve_summary"]["points"], 0);
  const Json& priors = content["prior_daily_summaries_with_decay"];
  ASSERT_EQ(priors.size(), 3u);
  EXPECT_EQ(priors[0]["source_trading_day"], "2026-01-06");
  EXPECT_EQ(priors[0]["next_day_calibration"]["risk_bias"], "more_conservative");
  // Lists from earlier summaries are cut to five entries; six were written.
  EXPECT_EQ(priors[0]["next_day_calibration"]["focus_points"].size(), 5u);
  EXPECT_EQ(priors[2]["source_trading_day"], "2026-01-04");
  // The 2026-01-05 summary has no calibration section, so a neutral bias stands in for it.
  EXPECT_EQ(priors[1]["next_day_calibration"]["risk_bias"], "neutral");
  EXPECT_EQ(priors[1]["main_problems"].size(), 5u);
  std::vector<double> weights;
  for (const Json& prior : priors) weights.push_back(prior["recency_weight"].get<double>());
  // Weights fall with distance from the reviewed day: 1.0 for 2026-01-06, 0.6 for 2026-01-05 and
  // 0.35 for 2026-01-04.
  EXPECT_EQ(weights, (std::vector<double>{1.0, 0.6, 0.35}));

  const Json written = read_json_object(*path);
  // The answer asked for slightly_more_active at strength 10, but the file holds neutral at 0, so
  // the reply is not stored unchanged.
  EXPECT_EQ(written["next_cycle_frequency_adjustment"]["direction"], "neutral");
  EXPECT_EQ(written["next_cycle_frequency_adjustment"]["strength"], 0);
  EXPECT_EQ(written["next_day_frequency_reference"]["frequency_observability"], "limited_bridge_history");
  ASSERT_EQ(written["cumulative_topic_memory"].size(), 1u);

  // A reviewed day is final: the file comes back and AI3 is not asked again.
  EXPECT_EQ(reviewer->run("2026-01-07", Json::object()), path);
  EXPECT_EQ(client->call_count(), 1u);
}

TEST_F(EndOfDayReviewTest, NoJournalOrRefusedPermissionAsksNothing) {
  EXPECT_FALSE(reviewer->run("2026-01-07", Json::object()));
  // With a journal in place, the refused permission is what stops the second run.
  journal({record(at(minutes(0)))});
  EXPECT_FALSE(reviewer->run("2026-01-07", Json::object(), [] { return false; }));
  EXPECT_EQ(client->call_count(), 0u);
  // An existing summary makes a day final, so a refused run must leave no file behind or the day
  // could not be reviewed later.
  EXPECT_FALSE(fs::exists(daily("2026-01-07")));
}

}  // namespace
}  // namespace brightloom::martingale
