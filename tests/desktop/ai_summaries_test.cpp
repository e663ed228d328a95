/*
 * Checks the text and times shown on four AI summary cards, and the background snapshot that feeds
 * them from log files. Card tests build an AiSources by hand, pass it with a snapshot to ai_cards,
 * and compare the summary and time of the cards. File tests write small JSON logs into a temporary
 * directory and read them back through the collecting functions. Scheduling tests drive
 * AiSummarySnapshots first with a captured job, then with a real thread. Expected ages depend on a
 * FakeClock, and the tests of local times also on a fixed time zone.
 */
#include "brightloom/desktop/ai_summaries.h"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;
using testing::write_file;

// Pins the process time zone to UTC+8 for one test and then puts the old setting back, so results
// do not depend on the host. The zone is process-wide state, so tests using this fixture must not
// share a process with threads that read local time.
class AiSummariesLocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may stop being valid once setenv changes the
    // variable.
    if (old) saved_ = old;
    had_ = old != nullptr;
    // POSIX zone strings count hours west of Greenwich as positive, so "CST-8" is eight hours
    // ahead of UTC. The tzset call makes the C library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  // Tells an unset TZ from one set to an empty string; the two are restored differently.
  bool had_ = false;
};

AiSources sources_in(const std::string& mode) {
  AiSources sources;
  sources.mode = mode;
  return sources;
}

// Stands in for a translator: it ignores the role and only applies the normal visible-text
// clean-up with the given fallback.
std::string identity(std::string_view, const Json& value, std::string_view fallback) {
  return display::visible_cn_text(value, fallback);
}

TEST(AiSummariesTest, CardsBeforeAnyAnalysis) {
  for (const std::string mode : {"martingale", "pure_ai", "two_step"}) {
    AiCards cards = ai_cards(sources_in(mode), AiSummarySnapshot{}, identity);
    EXPECT_EQ(cards.ai1, (AiCard{"等待首次市场分析", "尚无时间"})) << mode;
    EXPECT_EQ(cards.ai2, (AiCard{"等待首次控制决策", "尚无时间"})) << mode;
    EXPECT_EQ(cards.ai3, (AiCard{"尚无AI3复盘", "尚无时间"})) << mode;
    // AI4 is the one card whose waiting text depends on the mode; the others read the same in all
    // three modes.
    EXPECT_EQ(cards.ai4.summary, mode == "pure_ai" ? "等待交易员模式持仓管理评估" : "等待仓位管理评估") << mode;
    EXPECT_EQ(cards.ai4.time, "尚无时间");
  }
}

TEST(AiSummariesTest, Ai4Summary) {
  // Confidence is capped at 100, so 150 shows as 100%, and one that is not a number is left out. A
  // reason without an action falls back to the keep-protection wording, while an unknown action
  // with no reason gives the waiting text. An empty object or a non-object returns the caller's
  // fallback.
  const std::pair<Json, std::string> cases[] = {
      {{{"action", "MOVE_STOP"}, {"reason", "r"}, {"confidence", 72}}, "收紧止损保护：r（信心72%）"},
      {{{"action", "move_stop"}, {"confidence", 72}}, "收紧止损保护（信心72%）"},
      {{{"action", "MOVE_STOP"}, {"reason", "r"}, {"confidence", 72}, {"_hybrid_source", " S "}},
       "S：收紧止损保护：r（信心72%）"},
      // A fraction is not scaled: 0.72 shows as 1 per cent.
      {{{"动作", "CANCEL_PENDING"}, {"决策原因", "失效"}, {"confidence", 0.72}}, "建议撤销失效挂单：失效（信心1%）"},
      {{{"reason", "x"}, {"confidence", 150}}, "维持保护并继续监控：x（信心100%）"},
      {{{"action", "WHATEVER"}, {"confidence", "bad"}}, "等待仓位管理复核"},
      {Json::object(), "F"},
      {Json("text"), "F"},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(_ai4_summary(output, "F"), text) << output.dump();
  EXPECT_EQ(display::visible_cn_text(""), display::VISIBLE_TEXT_FALLBACK);
}

TEST(AiSummariesTest, SummaryPicksTheFirstMeaningfulKey) {
  // Empty or blank strings and zero numbers count as missing, so the second case passes over them
  // and reaches 动作. Codes inside a longer sentence are replaced in place. An object with only
  // unknown keys points to the log instead of using the fallback, which is kept for empty or null
  // output.
  const std::pair<Json, std::string> cases[] = {
      {{{"summary", ""}, {"reason", "ALLOW_EA then HOLD"}}, "允许EA运行 then 维持原计划"},
      {{{"confidence", 0}, {"action", 0}, {"direction", "long"}, {"动作", "PAUSE_EA"}}, "暂停EA"},
      {{{"direction", "SHORT"}, {"action", "NO_TRADE"}, {"summary", "  "}}, "看跌/做空；等待机会"},
      {{{"方向", "NEUTRAL"}}, "中性"},
      {{{"foo", 1}}, "已有记录，点击“四AI日志”查看"},
      {Json::object(), "F"},
      {nullptr, "F"},
  };
  for (const auto& [output, text] : cases) EXPECT_EQ(_summary(output, "F"), text) << output.dump();
  EXPECT_EQ(_summary({{"summary", std::string(300, 'a')}}, "F").size(), AI_CARD_LIMIT);
}

TEST_F(AiSummariesLocalTimeTest, AiTimeText) {
  // This instant is 16:00 in the fixture's zone.
  FakeClock clock(1'800'000'000.0);  // 2027-01-15T08:00:00Z
  const double now = 1'800'000'000.0;
  auto utc = [](double epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer);
  };
  EXPECT_EQ(_ai_time_text(utc(now - 30), clock), "刚刚");
  EXPECT_EQ(_ai_time_text(utc(now - 300), clock), "5分钟前");
  // Ages round down: three hours and five seconds is still three hours.
  EXPECT_EQ(_ai_time_text(utc(now - 3 * 3600 - 5), clock), "3小时前");
  // A time ten minutes ahead of the clock shows as just now, not as a negative age.
  EXPECT_EQ(_ai_time_text(utc(now + 600), clock), "刚刚");
  // Without an offset the text is local (here UTC+8) time.
  EXPECT_EQ(_ai_time_text("2027-01-15T15:55:00", clock), "5分钟前");
  EXPECT_EQ(_ai_time_text("2027-01-15T15:55:00+08:00", clock), "5分钟前");
  // Nearly five days old, so the text becomes a local date and time: 07:30 UTC plus eight hours is
  // 15:30.
  EXPECT_EQ(_ai_time_text("2027-01-10T07:30:00Z", clock), "01-10 15:30");
  EXPECT_EQ(_ai_time_text(nullptr, clock), "尚无时间");
  EXPECT_EQ(_ai_time_text("", clock), "尚无时间");
  // Null and empty mean no time was recorded; unreadable text or a bare number means the time is
  // unknown.
  EXPECT_EQ(_ai_time_text("garbage", clock), "时间未知");
  EXPECT_EQ(_ai_time_text(12345, clock), "时间未知");
}

TEST_F(AiSummariesLocalTimeTest, TraderCardsTakeTheRoutedEngineOutputsAndTimes) {
  FakeClock clock(1'800'000'000.0);
  AiSources sources = sources_in("pure_ai");
  sources.routed.record = {
      {"last_ai", {{"ai1", {{"summary", "偏多"}}}, {"ai2", {{"action", "ALLOW_EA"}}}, {"ai4", {{"action", "HOLD"}}}}},
      {"last_ai_times", {{"ai1", "2027-01-15T07:59:00Z"}, {"ai4", "2027-01-15T07:50:00Z"}}}};
  std::vector<std::string> roles;
  auto translate = [&](std::string_view role, const Json& value, std::string_view fallback) {
    roles.emplace_back(role);
    return display::visible_cn_text(value, fallback);
  };
  // The snapshot is empty, so the outputs and times here come from the routed record.
  AiCards cards = ai_cards(sources, AiSummarySnapshot{}, translate, clock);
  EXPECT_EQ(cards.ai1, (AiCard{"偏多", "1分钟前"}));
  EXPECT_EQ(cards.ai2, (AiCard{"允许运行", "尚无时间"}));  // the localised AI2 output
  EXPECT_EQ(cards.ai4, (AiCard{"维持保护并继续监控", "10分钟前"}));
  // AI3 has no output here, so the translator is not called for it.
  EXPECT_EQ(roles, (std::vector<std::string>{"AI1:card", "AI2:card", "AI4:card"}));
}

TEST(AiSummariesTest, ExchangeVenueMartingaleTakesAi3FromTheExchangeController) {
  TempDir tmp;
  const fs::path exchange_rolling = tmp / "exchange_rolling";
  const fs::path mt5_rolling = tmp / "mt5_rolling";
  write_file(exchange_rolling / "a.json", R"({"summary":"旧复盘"})");
  // Starts with a UTF-8 byte order mark, which the reader must accept before parsing.
  write_file(exchange_rolling / "b.json", "\xEF\xBB\xBF{\"summary\":\"交易所复盘\",\"review_time_utc\":\"garbage\"}");
  // Set back an hour so that b.json is clearly the newest, however coarse the file system's
  // timestamps are.
  fs::last_write_time(exchange_rolling / "a.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(mt5_rolling / "c.json", R"({"summary":"MT5复盘"})");
  AiSources sources = sources_in("martingale");
  sources.martingale.attributes = {{"daily_reviewer", {{"rolling_dir", exchange_rolling.string()}}},
                                   {"ai", {{"ai1_log_dir", (tmp / "ai1").string()}}}};
  sources.mt5_martingale.attributes = {{"daily_reviewer", {{"rolling_dir", mt5_rolling.string()}}}};
  // Placed one folder down: the ai1 time must be found by looking below the log directory itself.
  write_file(tmp / "ai1" / "deep" / "x.json", "{}");

  AiSummarySnapshot snapshot = collect_ai_summary_snapshot(sources);
  EXPECT_EQ(snapshot.ai3.value("summary", ""), "交易所复盘");
  EXPECT_TRUE(snapshot.times.contains("ai1"));
  EXPECT_TRUE(snapshot.times.contains("ai3"));
  EXPECT_FALSE(snapshot.times.contains("ai2"));
  AiCards cards = ai_cards(sources, snapshot, identity);
  EXPECT_EQ(cards.ai3.summary, "交易所复盘");
  EXPECT_EQ(cards.ai3.time, "时间未知");  // its own time wins over the folder's

  write_file(exchange_rolling / "b.json", "not json");
  fs::last_write_time(exchange_rolling / "b.json", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // The newest file decides alone. A broken b.json reports a read failure and does not fall back
  // to the valid a.json.
  EXPECT_EQ(_read_latest_ai3_log(sources), (Json{{"状态", "AI3日志读取失败"}}));
  sources.martingale.attributes = Json::object();
  // The MT5 folder still holds a review, but it is not used in place of the exchange controller's.
  EXPECT_EQ(_read_latest_ai3_log(sources), (Json{{"状态", "尚无AI3复盘"}}));
}

TEST(AiSummariesTest, TraderAi3ReadsTheNewestTextFile) {
  TempDir tmp;
  AiSources sources = sources_in("pure_ai");
  sources.mt5_trader.attributes = {{"log_root", (tmp / "mt5").string()}};
  EXPECT_EQ(_read_latest_ai3_log(sources), (Json{{"状态", "尚无交易员模式AI3复盘"}}));
  write_file(tmp / "mt5" / "ai3" / "r.txt", R"({"summary":"MT5"})");
  EXPECT_EQ(_read_latest_ai3_log(sources).value("summary", ""), "MT5");
  // Routed to the exchange trader with an account folder: that folder's reviews.
  sources.exchange_trader_routed = true;
  sources.routed.attributes = {{"log_root", (tmp / "acct").string()}};
  // Valid JSON but not an object, so it counts as no review; the MT5 review written above is not
  // used instead.
  write_file(tmp / "acct" / "ai3" / "r.txt", "[1]");
  EXPECT_EQ(_read_latest_ai3_log(sources), (Json{{"状态", "尚无交易员模式AI3复盘"}}));
  EXPECT_EQ(daily_reviews_folder(sources), tmp / "acct" / "ai3" / "daily");
  sources.mode = "martingale";
  sources.mt5_martingale.attributes = {{"daily_reviewer", {{"daily_dir", "/d"}}}};
  EXPECT_EQ(daily_reviews_folder(sources), fs::path("/d"));
}

TEST(AiSummariesTest, SnapshotRunsOneAtATimeAndFiveSecondsApart) {
  FakeClock clock;
  // Holds each job unrun, so the test decides when a refresh finishes and can see a second request
  // refused meanwhile.
  std::deque<std::function<void()>> started;
  std::vector<std::string> names;
  AiSummarySnapshots snapshots(clock, nullptr, [&](const std::string& name, std::function<void()> work) {
    names.push_back(name);
    started.push_back(std::move(work));
  });
  const AiSources sources = sources_in("martingale");
  EXPECT_EQ(snapshots.latest_ai3(), (Json{{"状态", "尚无AI3复盘"}}));
  EXPECT_TRUE(snapshots.schedule(sources));
  EXPECT_FALSE(snapshots.schedule(sources));  // one runs
  started.front()();
  started.pop_front();
  EXPECT_EQ(snapshots.latest_ai3(), (Json{{"状态", "尚无AI3复盘"}}));
  clock.advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(snapshots.schedule(sources));
  // Brings the total to exactly 5000 ms, which is already enough; 4900 ms was not.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(snapshots.schedule(sources));
  // Two names for four requests: a refused request starts nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"ai-summary-log-refresh", "ai-summary-log-refresh"}));
}

TEST(AiSummariesTest, SnapshotThreadHandsOverWhileTheWindowReads) {
  TempDir tmp;
  write_file(tmp / "rolling" / "r.json", R"({"summary":"复盘"})");
  AiSources sources = sources_in("two_step");
  sources.martingale.attributes = {{"daily_reviewer", {{"rolling_dir", (tmp / "rolling").string()}}}};
  FakeClock clock;
  // With an empty starter the class launches its own thread, so this test covers the real
  // hand-over between threads.
  AiSummarySnapshots snapshots(clock, nullptr, {});  // a detached thread
  ASSERT_TRUE(snapshots.schedule(sources));
  Json seen;
  // Polls in real time, up to 2000 rounds of at least 1 ms, so a lost result fails the test
  // instead of hanging it. The fake clock never advances, so the repeated schedule calls stay
  // inside the five-second gap and the first run has to deliver the review.
  for (int i = 0; i < 2000 && !seen.contains("summary"); ++i) {
    seen = snapshots.latest_ai3();
    (void)snapshots.schedule(sources);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen.value("summary", ""), "复盘");
  EXPECT_TRUE(snapshots.snapshot().times.contains("ai3"));
}

}  // namespace
}  // namespace brightloom
