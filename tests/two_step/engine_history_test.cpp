/*
 * Checks how the two-step engine writes, rotates and reads back its history on disk. _record
 * stamps a Json event and appends it to the history and the event log, and a terminal_close also
 * reaches the terminal ledger. _tail_history, _recent_history and _recent_trades then read those
 * files, the last one building the ledger from history when it is absent. The tests run the engine
 * once first, then fix the clock, file sizes or contents by hand to reach the limits. _atomic_json
 * is tested on its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "brightloom/base/json_file.h"
#include "brightloom/two_step/engine.h"
#include "support/two_step_engine_fixture.h"

namespace brightloom::two_step {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TwoStepEngineFixture;
using testing::write_file;

// Matches names that begin with the prefix, in this folder only. Directory order is unspecified,
// so callers must not take the first entry for the oldest archive.
std::vector<fs::path> archives(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

Json terminal_line(const Json& trade) { return Json{{"event", "terminal_close"}, {"trade", trade}}; }

// The single run_once comes before any path is used. It leaves no history file behind, which the
// tests comparing whole files or counting lines depend on.
struct History : TwoStepEngineFixture {
  History() { make().run_once(); }  // bound to the account's scope
};

// The time comes first whatever the event holds, and the fraction of a second appears only when it
// isn't zero: .25 becomes .250000, while a whole second has none. The event log receives the same
// bytes.
TEST(TwoStepHistory, LineFormatIsCompactTimeFirstAndKeepsNonAscii) {
  History f;
  f.mt5.clock.set_wall(from_epoch_seconds(1700000000.0));
  f.engine()._record(Json{{"event", "entry_skipped"}, {"reason", "trigger_price_stale"}, {"note", "触发价过期"}});
  f.mt5.clock.set_wall(from_epoch_seconds(1700000000.25));
  f.engine()._record(Json{{"event", "entry_skipped"}, {"reason", "x"}});
  EXPECT_EQ(read_file(f.engine().history_path()),
            "{\"time\":\"2023-11-14T22:13:20+00:00\",\"event\":\"entry_skipped\",\"reason\":\"trigger_price_stale\","
            "\"note\":\"触发价过期\"}\n"
            "{\"time\":\"2023-11-14T22:13:20.250000+00:00\",\"event\":\"entry_skipped\",\"reason\":\"x\"}\n");
  EXPECT_EQ(read_file(f.engine().events_path()), read_file(f.engine().history_path()));
  // Neither event is a terminal_close, so no ledger may appear; an empty one would keep
  // _recent_trades from seeding it out of the history.
  EXPECT_FALSE(fs::exists(f.engine().terminal_ledger_path()));
}

// The stored context is a fixed selection in a fixed order: symbol is last in the input but second
// in the output. Bulky parts such as bars, zones and news are dropped, and the market keeps 8 of
// its 10 fields.
TEST(TwoStepHistory, DecisionContextIsStoredInItsAuditForm) {
  History f;
  Json market{{"symbol", "XAUUSDc"}, {"bid", 2350.1}, {"ask", 2350.3}, {"timestamp_utc", 1700000000},
              {"broker_utc_offset_seconds", 7200}, {"tick_age_seconds", 0.2}, {"quote_age_seconds", 0.4},
              {"latest_bar_age_seconds", 30}, {"m1", Json::array({1, 2})}, {"symbol_rules", Json::object()}};
  const Json context{{"mode", "2step"},
                     {"regime_outlook", Json::object()},
                     {"news", Json::object()},
                     {"goal", "g"},
                     {"market", market},
                     {"delta", Json{{"available", true}, {"delta", -3.5}, {"source", "Binance Futures"},
                                    {"raw", "x"}, {"bars", Json::array()}, {"zones", Json::array()}}},
                     {"executable_directions", Json::array({"LONG"})},
                     {"symbol", "XAUUSDc"}};
  f.engine()._record(Json{{"event", "position_decision"}, {"choice", "HOLD"}, {"context", context}});
  const Json stored = f.history()[0]["context"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "symbol", "goal", "market", "delta"}));
  EXPECT_EQ(stored["market"].size(), 8u);
  EXPECT_FALSE(stored["market"].contains("m1"));
  EXPECT_EQ(stored["delta"], (Json{{"available", true}, {"delta", -3.5}, {"source", "Binance Futures"}}));

  // Market and delta are written as empty objects when absent, while other absent keys are left
  // out. A context that isn't an object passes through unchanged.
  const Json empty = detail::_audit_context(Json{{"mode", "2step"}});
  EXPECT_EQ(empty, (Json{{"mode", "2step"}, {"market", Json::object()}, {"delta", Json::object()}}));
  EXPECT_EQ(detail::_audit_context(Json("plain")), Json("plain"));
}

// The size is checked before a line is appended, so a file may end up longer than the limit by one
// line. At the limit minus one byte the line still goes in; at exactly the limit the file is
// archived and the new line starts a fresh one.
TEST(TwoStepHistory, FullFilesRotateBeforeTheNextLineWithDistinctArchiveNames) {
  History f;
  TwoStepEngine& engine = f.engine();
  engine._record(Json{{"event", "first"}});
  fs::resize_file(engine.history_path(), DETAILED_HISTORY_ROTATE_BYTES - 1);
  engine._record(Json{{"event", "second"}});  // one byte short before this line: no rotation
  EXPECT_TRUE(archives(engine.data_root(), "history-archive-").empty());

  // The second line pushed the file past the limit, so this cuts it back to exactly the limit to
  // test the boundary itself.
  fs::resize_file(engine.history_path(), DETAILED_HISTORY_ROTATE_BYTES);
  engine._record(Json{{"event", "third"}});
  ASSERT_EQ(archives(engine.data_root(), "history-archive-").size(), 1u);
  EXPECT_EQ(f.history().size(), 1u);
  EXPECT_EQ(f.history()[0]["event"], "third");
  EXPECT_TRUE(archives(engine.log_root(), "events-archive-").empty());  // the event log has its own size

  fs::resize_file(engine.history_path(), DETAILED_HISTORY_ROTATE_BYTES);
  fs::resize_file(engine.events_path(), DETAILED_HISTORY_ROTATE_BYTES);
  engine._record(Json{{"event", "fourth"}});  // same second as the first rotation
  const auto history_archives = archives(engine.data_root(), "history-archive-");
  ASSERT_EQ(history_archives.size(), 2u);
  EXPECT_NE(history_archives[0], history_archives[1]);
  // The timestamp resolves only to seconds and both rotations share one, so the eight hex digits
  // are what keep the second archive from taking the first one's name.
  const std::regex name(R"(history-archive-20231114_221320-[0-9a-f]{8}\.jsonl)");
  for (const fs::path& archive : history_archives) EXPECT_TRUE(std::regex_match(archive.filename().string(), name));
  EXPECT_EQ(archives(engine.log_root(), "events-archive-").size(), 1u);
}

TEST(TwoStepHistory, TailReadStartsAtTheFirstWholeLineOfTheLast32MiB) {
  History f;
  const fs::path path = f.engine().history_path();
  constexpr std::size_t kLine = 1000;
  constexpr std::size_t kLines = 34000;  // about 32.4 MiB
  {
    // Binary mode keeps the newline at one byte on Windows too; otherwise lines would be 1001
    // bytes and the offsets worked out below would be wrong.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < kLines; ++i) {
      std::string line = Json{{"event", "filler"}, {"i", i}, {"pad", ""}}.dump();
      // The filler goes before the closing quote and brace, inside the empty pad string, so the
      // line stays valid JSON. It brings the text to 999 bytes, and the newline makes 1000.
      line.insert(line.size() - 2, std::string(kLine - line.size() - 1, 'x'));
      out << line << '\n';
    }
  }
  const std::uintmax_t start = fs::file_size(path) - 33554432;
  const std::size_t first_whole = (start + kLine - 1) / kLine;
  const auto lines = f.engine()._tail_history(kLines);
  ASSERT_EQ(lines.size(), kLines - first_whole);
  EXPECT_EQ(Json::parse(lines.front())["i"], first_whole);
  EXPECT_EQ(lines.back().back(), '\n');
  // Here the requested count is the limit, not the byte window.
  EXPECT_EQ(f.engine()._tail_history(3).size(), 3u);
}

TEST(TwoStepHistory, RecentHistorySummarisesParsableLinesAndToleratesAMissingFile) {
  History f;
  TwoStepEngine& engine = f.engine();
  // A missing file means an empty list here, while _tail_history underneath throws, so direct
  // callers of that one have to handle the failure.
  EXPECT_EQ(engine._recent_history(12), Json::array());
  EXPECT_THROW(engine._tail_history(12), std::exception);
  engine._record(Json{{"event", "entry_ack"}, {"choice", "LONG"}, {"volume", 0.01}, {"ack", Json::object()},
                      {"stop_loss", 2345.0}});
  // The temporary stream closes at the end of the statement, so the unfinished line is on disk
  // before the read. It must be skipped without losing the valid line before it.
  std::ofstream(engine.history_path(), std::ios::app) << "{\"torn\":";
  const Json recent = engine._recent_history(12);
  ASSERT_EQ(recent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : recent[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "choice", "volume", "stop_loss"}));
}

// Seeding drops other events and trades without a key, and trims fields such as symbol and
// deal_reason. A repeated trade takes the place of its last line, so the trade closed at 100
// follows the one closed at 200: the order is that of recording, not of close_time.
TEST(TwoStepHistory, RecentTradesSeedTheLedgerThenReadIt) {
  History f;
  TwoStepEngine& engine = f.engine();
  const Json a{{"position_identifier", 1}, {"side", "LONG"}, {"realized_pnl", 2.0}, {"close_time", 100},
               {"symbol", "XAUUSDc"}, {"deal_reason", "TP"}};
  const Json b{{"side", "SHORT"}, {"realized_pnl", -1.0}, {"close_time", 200}};  // keyed by close_time
  const Json nameless{{"side", "SHORT"}};                                         // neither key: skipped
  std::string text;
  for (const Json& row : {terminal_line(a), Json{{"event", "entry_ack"}}, terminal_line(b), terminal_line(nameless),
                          terminal_line(a)}) {
    text += row.dump() + "\n";
  }
  write_file(engine.history_path(), text);
  ASSERT_FALSE(fs::exists(engine.terminal_ledger_path()));

  const Json trades = engine._recent_trades();
  ASSERT_EQ(trades.size(), 2u);  // the position recorded twice counts once
  EXPECT_EQ(trades[0], (Json{{"side", "SHORT"}, {"realized_pnl", -1.0}, {"close_time", 200}}));
  EXPECT_EQ(trades[1], (Json{{"position_identifier", 1}, {"side", "LONG"}, {"realized_pnl", 2.0}, {"close_time", 100}}));
  EXPECT_EQ(read_file(engine.terminal_ledger_path()),
            "{\"event\":\"terminal_close\",\"trade\":{\"side\":\"SHORT\",\"realized_pnl\":-1.0,\"close_time\":200}}\n"
            "{\"event\":\"terminal_close\",\"trade\":{\"position_identifier\":1,\"side\":\"LONG\",\"realized_pnl\":2.0,"
            "\"close_time\":100}}\n");

  // With a ledger present the history is no longer read.
  write_file(engine.history_path(), terminal_line(Json{{"position_identifier", 9}}).dump() + "\n");
  EXPECT_EQ(engine._recent_trades(), trades);
  // Recording a terminal_close extends the ledger directly, so the trade is found although the
  // history is no longer consulted. A limit of 1 keeps the end of the ledger, the newest line.
  engine._record(terminal_line(Json{{"position_identifier", 3}, {"close_time", 300}}));
  const Json after = engine._recent_trades(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["position_identifier"], 3);
}

// The missing parent folder is created, and a second write replaces the whole content instead of
// appending. The text has a space after the colon and no final newline, unlike the compact history
// lines.
TEST(TwoStepHistory, AtomicJsonWritesOneSpacedLineAndLeavesNoTemporaryFile) {
  TempDir temp;
  const fs::path target = temp.path() / "nested" / "active_position_plan.json";
  TwoStepEngine::_atomic_json(target, Json{{"position_identifier", "9101"}, {"note", "计划"}});
  TwoStepEngine::_atomic_json(target, Json{{"position_identifier", "9102"}});
  EXPECT_EQ(read_file(target), R"({"position_identifier": "9102"})");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path(), target);
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace brightloom::two_step
