/*
 * Exercises the store of intraday price zones and the functions that produce zones for it. A day
 * document lives in one file per trading day, which runs from 06:00 to 06:00 Beijing time; update
 * merges candidate zones into it, update_session_vwap collects bar samples, and fallback hands out
 * the stored zones when live order flow is missing. The free functions build candidates from bars,
 * order-flow rows, market structure and AI1 notes without touching the store. The fixture binds a
 * store to a temporary folder and a fake clock, so moving the clock moves the current trading day.
 * The last test runs the steps in sequence, ending with a second fallback.
 */
#include "brightloom/context/intraday_focus.h"

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "support/bar_fixtures.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// Beijing wall time of March 2024.
Moment bj(int day, int hour, int minute = 0, int second = 0) { return from_beijing(2024, 3, day, hour, minute, second); }
// Bar times in these tests are whole seconds, so the value is cast to an integer before it goes
// into Json or is compared.
std::int64_t epoch(Moment moment) { return static_cast<std::int64_t>(epoch_seconds(moment)); }

Json zone(double low, double high, const std::string& kind = "structure", const std::string& timeframe = "h1") {
  return Json{{"zone_low", low}, {"zone_high", high}, {"kind", kind}, {"timeframe", timeframe}};
}
// A candidate with one price instead of two bounds. The store turns it into a zone of zero width,
// with `zone_low` and `zone_high` both equal to the price.
Json point(double price, const std::string& kind = "structure", const std::string& timeframe = "h1") {
  return Json{{"price", price}, {"kind", kind}, {"timeframe", timeframe}};
}

// M1 rows from `start`: close 2000 + i, range 2 on even and 4 on odd rows (typical = close),
// volume 10. Their VWAP is the mean close; sorted ranges are half 2s, half 4s.
Json vwap_rows(Moment start, int count, int first_index = 0) {
  Json rows = Json::array();
  for (int i = first_index; i < first_index + count; ++i) {
    const double close = 2000.0 + i;
    // Row 1, for example, closes at 2001 with half 2, so high is 2003, low 1999 and the range 4.
    // As the bounds lie evenly around the close, (high + low + close) / 3 is the close itself.
    const double half = (i % 2 == 0) ? 1.0 : 2.0;
    rows.push_back(Json{{"time", epoch(start) + 60 * i},
                        {"high", close + half},
                        {"low", close - half},
                        {"close", close},
                        {"volume", 10}});
  }
  return rows;
}

std::vector<double> lows_of(const Json& zones) {
  std::vector<double> lows;
  for (const Json& z : zones) lows.push_back(z["zone_low"].get<double>());
  return lows;
}

// Members are initialised in declaration order, so the folder, clock, logger and log root must
// stay above `focus`, whose constructor uses them. They are destroyed in reverse, which keeps the
// log stream alive until the sink that writes to it is gone.
class IntradayFocusTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // 10:00 Beijing time on 5 March, four hours into trading day 2024-03-05.
  testing::FakeClock clock{epoch_seconds(bj(5, 10))};
  std::ostringstream log_text;
  LoggerPtr logger =
      std::make_shared<spdlog::logger>("intraday-focus-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  fs::path log_root = dir.path() / "logs" / "pure_mt5" / "xauusdc";
  IntradayFocus focus{log_root, "XAUUSDc", "MT5 Broker", clock, logger};

  // Spells out the expected location by hand, so a wrong path in the store cannot hide behind its
  // own path().
  fs::path day_file(const std::string& key) const { return log_root / "intraday_focus" / (key + ".txt"); }
};

// ---- Scope and day documents ---------------------------------------------------------------------

TEST_F(IntradayFocusTest, BindingWritesTodaysEmptyDocument) {
  // No call on `focus` comes before this read: constructing it in the fixture must already have
  // written the file. The day runs from 06:00 to 06:00, and the update time is the fake clock's.
  const Json document = read_json_object(day_file("2024-03-05"));
  EXPECT_EQ(document, (Json{{"trading_day", "2024-03-05"},
                            {"valid_from_beijing", "2024-03-05T06:00:00+08:00"},
                            {"valid_until_beijing", "2024-03-06T06:00:00+08:00"},
                            {"execution_source", "MT5 Broker"},
                            {"execution_symbol", "XAUUSDc"},
                            {"price_authority", "execution_source_only"},
                            {"zones", Json::array()},
                            {"updated_at_beijing", "2024-03-05T10:00:00+08:00"}}));
  EXPECT_EQ(focus.path(), day_file("2024-03-05"));

  // A new scope: new folder, texts cut to 64 characters, today's document created there.
  const fs::path other = dir.path() / "logs" / "exchange" / "btc";
  // Both texts are over the limit: the symbol has 70 characters and the source 16 + 60 = 76.
  focus.set_scope(other, std::string(70, 'S'), "Binance exchange" + std::string(60, '.'));
  EXPECT_EQ(focus.folder(), other / "intraday_focus");
  EXPECT_EQ(focus.symbol(), std::string(64, 'S'));
  EXPECT_EQ(character_count(focus.execution_source()), 64u);
  EXPECT_EQ(read_json_object(other / "intraday_focus" / "2024-03-05.txt")["execution_symbol"], std::string(64, 'S'));

  // Binding with only a log root keeps the symbol and source.
  focus.set_scope(log_root);
  EXPECT_EQ(focus.symbol(), std::string(64, 'S'));
}

// The date changes at 06:00, not at midnight. 05:59:59 on the 6th still belongs to the 5th, and
// 00:30 on the 5th belongs to the 4th.
TEST_F(IntradayFocusTest, TradingDayRollsOverAtSixBeijing) {
  EXPECT_EQ(focus.trading_day(bj(6, 5, 59, 59)), "2024-03-05");
  EXPECT_EQ(focus.trading_day(bj(6, 6)), "2024-03-06");
  EXPECT_EQ(focus.trading_day(bj(5, 0, 30)), "2024-03-04");
  EXPECT_EQ(focus.path(bj(6, 6)), day_file("2024-03-06"));

  focus.update(Json::array({zone(1999, 2001)}), 2000.0);
  // A moment passed to load selects the day it falls in; without one, as below, the store asks its
  // clock.
  EXPECT_EQ(focus.load(bj(6, 5, 59, 59))["zones"].size(), 1u);

  clock.set_wall(bj(6, 6));
  const Json next_day = focus.load();
  EXPECT_EQ(next_day["trading_day"], "2024-03-06");
  EXPECT_TRUE(next_day["zones"].empty());
  // A new day starts with the time of this load as its update time, not with yesterday's.
  EXPECT_EQ(next_day["updated_at_beijing"], "2024-03-06T06:00:00+08:00");
  // The older file is kept for the controller's clean-up.
  EXPECT_EQ(read_json_object(day_file("2024-03-05"))["zones"].size(), 1u);
}

// A stored document counts when the day and symbol written inside it match, whatever the file name
// says. The symbol is compared without regard to case. A rejected document gives an empty one for
// today instead of an error, so the trading day is right in all five cases.
TEST_F(IntradayFocusTest, LoadAcceptsOnlyThisDayAndSymbol) {
  Json stored = focus.load();
  stored["zones"] = Json::array({Json{{"kind", "vwap"}, {"timeframe", "m5"}, {"zone_low", 1999.0}, {"zone_high", 2001.0}}});

  struct Case {
    const char* name;
    Json document;
    bool kept;
  };
  Json yesterday = stored;
  yesterday["trading_day"] = "2024-03-04";
  Json other_symbol = stored;
  other_symbol["execution_symbol"] = "XAUUSD";
  Json other_case = stored;
  other_case["execution_symbol"] = "xauusdC";
  const Case cases[] = {{"same day and symbol", stored, true},
                        {"yesterday", yesterday, false},
                        {"another symbol", other_symbol, false},
                        {"symbol in another case", other_case, true},
                        {"not an object", Json::array({stored}), false}};
  for (const Case& c : cases) {
    write_json_atomic(day_file("2024-03-05"), c.document);
    const Json loaded = focus.load();
    EXPECT_EQ(loaded["zones"].size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(loaded["trading_day"], "2024-03-05") << c.name;
  }
}

TEST_F(IntradayFocusTest, JsonTwinIsReadWhenTheTextFileIsMissing) {
  // Loading a day that has no file gives an empty document to build the twin from. It must not
  // create the text file, or the existence check below would fail.
  Json twin = focus.load(bj(6, 8));
  twin["zones"] = Json::array({Json{{"kind", "vwap"}, {"timeframe", "m5"}, {"zone_low", 1999.0}, {"zone_high", 2001.0}}});
  write_json_atomic(log_root / "intraday_focus" / "2024-03-06.json", twin);

  // Binding on that day must not hide the twin behind an empty text file.
  clock.set_wall(bj(6, 8));
  focus.set_scope(log_root);
  EXPECT_FALSE(fs::exists(day_file("2024-03-06")));
  EXPECT_EQ(focus.load()["zones"].size(), 1u);

  // The first change is written to the text file and keeps the twin's zones.
  focus.update(Json::array({zone(2049, 2051)}), 2000.0);
  // One zone comes from the twin and one from this update. Without reading the twin first, the new
  // text file would hold a single zone and shadow the rest.
  EXPECT_EQ(read_json_object(day_file("2024-03-06"))["zones"].size(), 2u);
}

// Unreadable text loads as an empty document, and the next update can write a good file. The
// damaged bytes must survive unchanged in exactly one file with the extension `.corrupt`.
TEST_F(IntradayFocusTest, DamagedDayFileIsSetAsideBeforeItIsReplaced) {
  testing::write_file(day_file("2024-03-05"), "{\"zones\": [tor");
  EXPECT_TRUE(focus.load()["zones"].empty());

  focus.update(Json::array({zone(1999, 2001)}), 2000.0);
  EXPECT_EQ(read_json_object(day_file("2024-03-05"))["zones"].size(), 1u);
  int corrupt = 0;
  for (const auto& entry : fs::directory_iterator(log_root / "intraday_focus")) {
    if (entry.path().extension() == ".corrupt") {
      ++corrupt;
      EXPECT_EQ(testing::read_file(entry.path()), "{\"zones\": [tor");
    }
  }
  EXPECT_EQ(corrupt, 1);
}

TEST_F(IntradayFocusTest, FailedWritesAreLoggedAndTheChangeIsStillReturned) {
  // A plain file now sits where the folder should be, so no day file can be created beneath it.
  // This makes the write fail without relying on file permissions, which may not hold for a
  // privileged user.
  fs::remove_all(log_root / "intraday_focus");
  testing::write_file(log_root / "intraday_focus", "not a folder");

  const Json document = focus.update(Json::array({zone(1999, 2001)}), 2000.0);
  // The caller still gets the merged zones for this pass, although nothing reached the disk; the
  // failure shows up in the log alone.
  EXPECT_EQ(document["zones"].size(), 1u);
  logger->flush();
  EXPECT_NE(log_text.str().find("Intraday focus document"), std::string::npos) << log_text.str();
  EXPECT_NE(log_text.str().find("could not be written"), std::string::npos);

  // Clears the earlier message, so the next search can match just what set_scope logs.
  log_text.str("");
  focus.set_scope(log_root / "intraday_focus");  // a folder under a file
  logger->flush();
  EXPECT_NE(log_text.str().find("Intraday focus folder"), std::string::npos) << log_text.str();
}

// ---- update ----------------------------------------------------------------------------------------

TEST_F(IntradayFocusTest, CandidatesFarFromThePriceAreDropped) {
  struct Case {
    const char* name;
    Json candidate;
    bool kept;
  };
  // The price is 2000 in each case. A single price is kept up to 500 away, while the limit of a
  // zone grows with its width: 2600-2700 is 100 wide, so 20 widths allow 2000. Text is accepted
  // when it reads as a number, and a price must be above zero.
  const Case cases[] = {
      {"single price 600 away, limit 500", point(2600), false},
      {"zone 2600-2700, limit 20 widths", zone(2600, 2700), true},
      {"single price 499 away", point(2499), true},
      {"zero price", point(0), false},
      {"negative price", point(-5), false},
      {"text price", Json{{"price", "abc"}}, false},
      {"numeric text price", Json{{"price", "2001.5"}}, true},
      {"not an object", Json("2000"), false},
  };
  for (const Case& c : cases) {
    // A new folder and store per case, so a zone kept by one case cannot be counted or merged in
    // the next.
    testing::TempDir fresh;
    IntradayFocus store(fresh.path(), "XAUUSDc", "MT5 Broker", clock, logger);
    EXPECT_EQ(store.update(Json::array({c.candidate}), 2000.0)["zones"].size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST_F(IntradayFocusTest, NearbyZonesOfOneKindAndTimeframeMerge) {
  struct Case {
    const char* name;
    Json first;
    Json second;
    std::size_t zones;
  };
  // The tolerance follows the new zone, not the stored one, which makes the order matter. A point
  // at 2005 lies 5 from the centre of the stored 1990-2010 and stays separate, because a point
  // reaches just 0.16. The new 1995-2015, with its centre also 5 away from the stored point, is
  // wide enough to absorb it. Kind and timeframe must match as well.
  const Case cases[] = {
      {"0.1 apart, tolerance 0.16", point(2000.0), point(2000.1), 1},
      {"0.2 apart", point(2000.0), point(2000.2), 2},
      {"another timeframe", point(2000.0), point(2000.1, "structure", "m5"), 2},
      {"another kind", point(2000.0), point(2000.1, "liquidity"), 2},
      {"stored zone wide, new one a point", zone(1990, 2010), point(2005), 2},
      {"new zone wide enough to reach the stored centre", point(2000), zone(1995, 2015), 1},
  };
  for (const Case& c : cases) {
    testing::TempDir fresh;
    IntradayFocus store(fresh.path(), "XAUUSDc", "MT5 Broker", clock, logger);
    // Two updates and not one, so that it is clear which zone is stored and which is new.
    store.update(Json::array({c.first}), 2000.0);
    EXPECT_EQ(store.update(Json::array({c.second}), 2000.0)["zones"].size(), c.zones) << c.name;
  }
}

// A repeated zone replaces the stored one whole but keeps its place in the list. The second
// candidate brings no `observed_at`, so the old 09:00 is not carried over and the current time,
// 10:05, takes its place.
TEST_F(IntradayFocusTest, DuplicateTakesAllNewValuesInPlace) {
  Json first = point(2000.0);
  first["reason"] = "old";
  first["observed_at"] = "2024-03-05T09:00:00+08:00";
  focus.update(Json::array({first, point(2100.0)}), 2000.0);

  clock.advance(std::chrono::minutes(5));
  Json again = point(2000.1);
  again["reason"] = "new";
  again["side"] = "support";
  const Json zones = focus.update(Json::array({again}), 2000.0)["zones"];
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0], (Json{{"kind", "structure"},
                            {"timeframe", "h1"},
                            {"zone_low", 2000.1},
                            {"zone_high", 2000.1},
                            {"side", "support"},
                            {"reason", "new"},
                            {"source", "AI1"},
                            {"observed_at", "2024-03-05T10:05:00+08:00"},
                            {"last_confirmed_at_beijing", "2024-03-05T10:05:00+08:00"}}));
  // The zone at 2100 is not part of the second update and must keep both its slot and its value.
  EXPECT_EQ(zones[1]["zone_low"], 2100.0);
}

TEST_F(IntradayFocusTest, CandidatesAreNormalised) {
  // Bounds arrive swapped and are put in order, and the long one is rounded. `kind` is trimmed and
  // lowered, H4 is not a focus timeframe and becomes `multi`, and the order-flow names
  // `aggressive_side`, `event_interpretation` and `event_time` fill `side`, `reason` and
  // `observed_at`. Unknown keys are dropped.
  const Json candidate{{"zone_high", 2000.5},
                       {"zone_low", 2001.123456789},
                       {"kind", " VWAP "},
                       {"timeframe", "H4"},
                       {"aggressive_side", "buy"},
                       {"event_interpretation", "  initiative \n follow\tthrough "},
                       {"event_time", 1709600000},
                       {"ignored", true}};
  // This character takes three bytes in UTF-8, so 400 of them show whether the limit of 300 counts
  // characters; a cut by bytes would keep far fewer.
  std::string long_reason;
  for (int i = 0; i < 400; ++i) long_reason += "支";
  const Json odd{{"price", 2002}, {"kind", "orderblock"}, {"reason", long_reason}, {"source", std::string(90, 'x')},
                 {"side", "resistance-side-long"}};
  const Json zones = focus.update(Json::array({candidate, odd}), 2000.0)["zones"];
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0], (Json{{"kind", "vwap"},
                            {"timeframe", "multi"},
                            {"zone_low", 2000.5},
                            {"zone_high", 2001.12345679},
                            {"side", "buy"},
                            {"reason", "initiative follow through"},
                            {"source", "AI1"},
                            {"observed_at", "1709600000"},
                            {"last_confirmed_at_beijing", "2024-03-05T10:00:00+08:00"}}));
  EXPECT_EQ(zones[1]["kind"], "important_zone");
  EXPECT_EQ(character_count(zones[1]["reason"].get<std::string>()), 300u);
  EXPECT_EQ(zones[1]["source"], std::string(80, 'x'));
  // Cut after 16 characters. The side is shortened like other text and not checked against a list
  // of known sides.
  EXPECT_EQ(zones[1]["side"], "resistance-side-");
}

TEST_F(IntradayFocusTest, TwentyFifthZonePushesOutTheOldest) {
  Json candidates = Json::array();
  // The points are 1.0 apart, far beyond the merge tolerance of 0.16, so all 24 remain separate
  // and fill the list exactly.
  for (int i = 0; i < 24; ++i) candidates.push_back(point(1990.0 + i));
  focus.update(candidates, 2000.0);
  const Json zones = focus.update(Json::array({point(2050.0)}), 2000.0)["zones"];
  ASSERT_EQ(zones.size(), 24u);
  // 1990 was the first one in and is the one that goes, so the list now starts at 1991. The
  // returned zones and those in the file must agree.
  EXPECT_EQ(zones.front()["zone_low"], 1991.0);
  EXPECT_EQ(zones.back()["zone_low"], 2050.0);
  EXPECT_EQ(read_json_object(day_file("2024-03-05"))["zones"], zones);
}

TEST_F(IntradayFocusTest, PriceThatIsNotPositiveChangesNothing) {
  focus.update(Json::array({zone(1999, 2001)}), 2000.0);
  const std::string before = testing::read_file(day_file("2024-03-05"));
  // Moving the clock matters: if the file were rewritten, its update time would differ and the
  // byte comparison at the end would fail.
  clock.advance(std::chrono::minutes(1));
  // NaN is listed because comparisons with it are false, so a plain `price <= 0` test would let it
  // through.
  for (double price : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(focus.update(Json::array({zone(1995, 1996)}), price)["zones"].size(), 1u);
  }
  EXPECT_EQ(testing::read_file(day_file("2024-03-05")), before);
}

// ---- Session VWAP ----------------------------------------------------------------------------------

TEST_F(IntradayFocusTest, SessionSamplesRebuildThePreviousDayVwapAfterRollover) {
  struct Case {
    int rows;
    bool zone;
  };
  // 29 and 30 rows lie on either side of the minimum needed for a previous-session zone.
  for (const Case c : {Case{29, false}, Case{30, true}}) {
    testing::TempDir fresh;
    IntradayFocus store(fresh.path(), "XAUUSDc", "MT5 Broker", clock, logger);
    // Trading day 2024-03-04, just before the rollover.
    clock.set_wall(bj(5, 5, 59, 59));
    Json day_one = store.update_session_vwap(vwap_rows(bj(4, 20), c.rows), 2010.0);
    EXPECT_EQ(day_one["trading_day"], "2024-03-04");
    EXPECT_EQ(day_one["session_vwap_samples"].size(), static_cast<std::size_t>(c.rows));
    // Row 1 is an odd row, hence the range 4.0. A sample keeps the typical price and the range
    // instead of the full bar, which is enough to work out the VWAP and its width after the
    // rollover.
    EXPECT_EQ(day_one["session_vwap_samples"][1],
              (Json{{"time", epoch(bj(4, 20, 1))}, {"typical", 2001.0}, {"volume", 10.0}, {"range", 4.0}}));

    // 06:00: a new, empty day that rebuilds yesterday's VWAP zone from yesterday's samples.
    clock.set_wall(bj(5, 6));
    Json rows = vwap_rows(bj(4, 20), c.rows);  // yesterday's rows are not today's samples
    for (const Json& row : vwap_rows(bj(5, 6), 3)) rows.push_back(row);
    const Json today = store.update_session_vwap(rows, 2010.0);
    EXPECT_EQ(today["trading_day"], "2024-03-05");
    // The clock stands at 06:00:00, yet the rows of 06:01 and 06:02 are sampled too: a row is
    // chosen by its trading day, not by whether its time has passed.
    EXPECT_EQ(today["session_vwap_samples"].size(), 3u);
    if (!c.zone) {
      EXPECT_TRUE(today["zones"].empty()) << c.rows;
      continue;
    }
    ASSERT_EQ(today["zones"].size(), 1u);
    const Json& vwap = today["zones"][0];
    EXPECT_EQ(vwap["kind"], "previous_session_vwap");
    EXPECT_EQ(vwap["timeframe"], "session");
    // VWAP 2014.5; half-width a quarter of the sorted range at index 15 (4.0).
    EXPECT_EQ(vwap["zone_low"], 2013.5);
    // Closes 2000 to 2029 average 2014.5. Fifteen ranges of 2 fill indices 0 to 14, so index 15
    // holds 4 and the half-width is 1.0. previous_session_vwap_zone uses the true median of 3
    // instead and gives a narrower zone for the same bars.
    EXPECT_EQ(vwap["zone_high"], 2015.5);
    EXPECT_EQ(vwap["reason"], "上一完整06:00交易日累计VWAP结束区间");
    EXPECT_EQ(vwap["source"], "local_execution_bars");
    EXPECT_EQ(store.load()["zones"], today["zones"]);

    // Another pass refreshes the same zone instead of adding one.
    clock.advance(std::chrono::minutes(1));
    // No new rows are needed for this: yesterday's samples are already on disk, and the rebuilt
    // zone lands on the stored one.
    EXPECT_EQ(store.update_session_vwap(Json::array(), 2010.0)["zones"].size(), 1u);
  }
}

TEST_F(IntradayFocusTest, SessionSamplesSkipBadRowsAndKeepTheLatest1800) {
  Json rows = Json::array();
  // Half-minute steps fit 1805 distinct times into one trading day; the last falls at 21:02 on the
  // 5th, well before the next 06:00.
  for (int i = 0; i < 1805; ++i) {
    rows.push_back(Json{{"time", epoch(bj(5, 6)) + 30 * i}, {"high", 2001}, {"low", 1999}, {"close", 2000}, {"volume", 5}});
  }
  // Four rows that must leave no sample: zero volume, a high that is not a number, a row that is
  // not an object, and a negative volume with high and low swapped.
  rows.push_back(Json{{"time", epoch(bj(5, 9))}, {"high", 2001}, {"low", 1999}, {"close", 2000}, {"volume", 0}});
  rows.push_back(Json{{"time", epoch(bj(5, 9, 1))}, {"high", "x"}, {"low", 1999}, {"close", 2000}, {"volume", 5}});
  rows.push_back(Json("row"));
  rows.push_back(Json{{"time", epoch(bj(5, 9, 2))}, {"high", 1999}, {"low", 2001}, {"close", 2000}, {"volume", -3}});
  const Json samples = focus.update_session_vwap(rows, 2000.0)["session_vwap_samples"];
  ASSERT_EQ(samples.size(), 1800u);
  // 1805 good rows against a limit of 1800 drop the first five, so the oldest one left is row 5.
  EXPECT_EQ(samples.front()["time"], epoch(bj(5, 6)) + 30 * 5);
  EXPECT_EQ(samples.back()["time"], epoch(bj(5, 6)) + 30 * 1804);

  // A later bar of the same time replaces its sample.
  const Json newer = Json::array(
      {Json{{"time", epoch(bj(5, 6)) + 30 * 1804}, {"high", 2010}, {"low", 2000}, {"close", 2005}, {"volume", 7}}});
  // Samples are keyed by time, so the count stays at 1800. The new values are (2010 + 2000 + 2005)
  // / 3 = 2005 for the typical price and 2010 - 2000 = 10 for the range.
  const Json replaced = focus.update_session_vwap(newer, 2000.0)["session_vwap_samples"];
  EXPECT_EQ(replaced.size(), 1800u);
  EXPECT_EQ(replaced.back(), (Json{{"time", epoch(bj(5, 6)) + 30 * 1804},
                                   {"typical", 2005.0},
                                   {"volume", 7.0},
                                   {"range", 10.0}}));
}

TEST_F(IntradayFocusTest, BrokerBarsFeedTheSessionSamples) {
  // Bar rows are given as low, high, close. The second one therefore has the typical price (2000 +
  // 2004 + 2002) / 3 = 2002 and the range 4; the volume of 100 comes from the fixture helper.
  BarSeries bars = testing::bars_from({{1999, 2001, 2000}, {2000, 2004, 2002}}, epoch(bj(5, 9)));
  const Json samples = focus.update_session_vwap(bars, 2000.0)["session_vwap_samples"];
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1], (Json{{"time", epoch(bj(5, 9, 1))}, {"typical", 2002.0}, {"volume", 100.0}, {"range", 4.0}}));
}

TEST(PreviousSessionVwapZone, NeedsThirtyRowsOfThePreviousTradingDay) {
  const Moment now = bj(5, 10);
  for (int count : {29, 30}) {
    Json rows = vwap_rows(bj(4, 20), count);
    // These two rows lie just outside the previous trading day: 05:59 on the 4th belongs to the
    // 3rd, and 06:00 on the 5th to the current day. Counting either would lift 29 rows to the
    // minimum of 30, and their volume of 1000 would pull the VWAP far from 2014.5.
    rows.push_back(Json{{"time", epoch(bj(4, 5, 59))}, {"high", 9000}, {"low", 1}, {"close", 5000}, {"volume", 1000}});
    rows.push_back(Json{{"time", epoch(bj(5, 6))}, {"high", 9000}, {"low", 1}, {"close", 5000}, {"volume", 1000}});
    const Json zones = previous_session_vwap_zone(Json{{"m1", rows}}, now);
    if (count == 29) {
      EXPECT_TRUE(zones.empty());
      continue;
    }
    // VWAP 2014.5; half-width a quarter of the true median range (3.0).
    EXPECT_EQ(zones, (Json::array({Json{{"kind", "previous_session_vwap"},
                                        {"timeframe", "session"},
                                        {"zone_low", 2013.75},
                                        {"zone_high", 2015.25},
                                        {"reason", "上一交易日06:00至本交易日06:00的执行场所成交量加权均价"},
                                        {"source", "local_execution_bars"}}})));
    // Exchange markets nest their bars under `timeframes`.
    EXPECT_EQ(previous_session_vwap_zone(Json{{"timeframes", {{"m1", rows}}}}, now), zones);
  }
}

TEST(PreviousSessionVwapZone, UsesTheLast120RowsForTheWidthAndIgnoresNegativeVolume) {
  // Closes run from 2000 to 2129, so the VWAP over all 130 rows is 2064.5.
  Json rows = vwap_rows(bj(4, 7), 130);
  for (int i = 0; i < 10; ++i) {
    // The first ten rows get a range of 100, but their typical price stays the close, so the VWAP
    // does not move. Only the width could show them: with all 130 ranges the median would be 4,
    // whereas the last 120 hold sixty 2s and sixty 4s and give 3.
    rows[i]["high"] = rows[i]["close"].get<double>() + 50;
    rows[i]["low"] = rows[i]["close"].get<double>() - 50;
  }
  Json with_negative = rows;
  with_negative.push_back(Json{{"time", epoch(bj(4, 23))}, {"high", 3001}, {"low", 2999}, {"close", 3000}, {"volume", -50}});
  const Json zones = previous_session_vwap_zone(Json{{"m1", rows}}, bj(5, 7));
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["zone_low"], 2063.75);  // VWAP 2064.5, median range of the last 120: 3.0
  EXPECT_EQ(zones[0]["zone_high"], 2065.25);
  // The negative-volume row weighs nothing but is one of the last 120 rows (range 2).
  const Json negative = previous_session_vwap_zone(Json{{"m1", with_negative}}, bj(5, 7));
  // The sum of the two bounds is twice the centre, whatever the half-width. This isolates the
  // VWAP, which a negative weight at 3000 would have shifted.
  EXPECT_DOUBLE_EQ(negative[0]["zone_low"].get<double>() + negative[0]["zone_high"].get<double>(), 2 * 2064.5);

  // Forty rows pass the minimum count, but with a total volume of zero there is nothing to weight
  // by, so no zone results.
  Json silent = vwap_rows(bj(4, 7), 40);
  for (Json& row : silent) row["volume"] = 0;
  EXPECT_TRUE(previous_session_vwap_zone(Json{{"m1", silent}}, bj(5, 7)).empty());
}

// The typed snapshot and the Json market are two ways in to the same calculation. The same forty
// bars go through both, and the results must be equal.
TEST(PreviousSessionVwapZone, BrokerSnapshotGivesTheSameZone) {
  BarSeries bars;
  const Json rows = vwap_rows(bj(4, 20), 40);
  for (const Json& row : rows) {
    bars.push_back(testing::make_bar(row["time"].get<std::int64_t>(), row["close"].get<double>(),
                                     row["high"].get<double>(), row["low"].get<double>(), row["close"].get<double>(),
                                     10.0));
  }
  BrokerMarketSnapshot market;
  market.set_bars(Timeframe::kM1, bars);
  const Json zones = previous_session_vwap_zone(market, bj(5, 10));
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones, previous_session_vwap_zone(Json{{"m1", rows}}, bj(5, 10)));
}

// ---- Large-Delta zones -----------------------------------------------------------------------------

// Twelve M1 bars with closes 2000 x 7, 2000, 2001, 2001, 1999, 1998 (range 2, typical = close);
// the last is still forming.
BarSeries delta_bars() {
  const double closes[] = {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2001, 2001, 1999, 1998};
  std::vector<testing::BarRow> rows;
  for (double close : closes) rows.push_back({close - 1, close + 1, close});
  return testing::bars_from(rows);
}

// Builds an order-flow document from Deltas given by bar index. Each row copies the time of its
// bar, which is what lets the zones be matched to prices. The map iterates in ascending index
// order, so in the m1 frame of the next test row 6 is also bar 6.
Json flow_of(const std::map<std::string, std::map<int, double>>& deltas_by_frame, const BarSeries& bars) {
  Json frames = Json::object();
  for (const auto& [frame, deltas] : deltas_by_frame) {
    Json rows = Json::array();
    for (const auto& [index, delta] : deltas) {
      rows.push_back(Json{{"mt5_bar_time", bars[static_cast<std::size_t>(index)].time},
                          {"binance_volume", 100.0},
                          {"binance_delta", delta},
                          {"delta_ratio", delta / 100.0}});
    }
    frames[frame] = Json{{"requested_mt5_bars", bars.size()}, {"aligned_bars", rows.size()}, {"bars", rows}};
  }
  return Json{{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"timeframes", frames}};
}

// The threshold is the larger of two figures taken from the sorted absolute Deltas, and each case
// lets a different one win. A Delta equal to the threshold still counts: the 20 of bar 7 is an
// event, the 10 of bar 6 is not. Buying followed by a lower close reads as absorption, selling
// followed by a lower close as follow-through.
TEST(TimeAlignedDeltaZones, ThresholdPicksLargeClosedBarDeltas) {
  const BarSeries bars = delta_bars();
  struct Case {
    const char* name;
    std::map<int, double> deltas;  // by bar index, 10 rows
    std::vector<std::int64_t> event_bars;  // largest first
    std::vector<std::string> readings;
  };
  const Case cases[] = {
      // Sorted sizes 1 x 6, 10, 20, 30, 50: index 7 (20) beats 3 x index 5 (3). The forming bar's
      // 50 opens no event.
      {"85th percentile",
       {{0, 1}, {1, -1}, {2, 1}, {3, -1}, {4, 1}, {5, -1}, {6, 10}, {7, -20}, {8, 30}, {11, 50}},
       {8, 7},
       {"possible_absorption_or_trapped_aggression", "initiative_follow_through"}},
      // Sorted sizes 2 x 5, 4, 4, 5, 13, 14: 3 x index 5 (12) beats index 7 (5).
      {"three times the median",
       {{0, 2}, {1, 2}, {2, -2}, {3, 2}, {4, 2}, {5, 4}, {6, -4}, {7, 5}, {8, 13}, {9, -14}},
       {9, 8},
       {"initiative_follow_through", "possible_absorption_or_trapped_aggression"}},
  };
  // An empty market and an empty flow document give an empty list, not an error.
  EXPECT_TRUE(time_aligned_delta_zones(BrokerMarketSnapshot{}, Json::object()).empty());
  for (const Case& c : cases) {
    BrokerMarketSnapshot market;
    market.set_bars(Timeframe::kM1, bars);
    const Json found = time_aligned_delta_zones(market, flow_of({{"m1", c.deltas}}, bars));
    ASSERT_EQ(found.size(), c.event_bars.size()) << c.name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Order is checked along with content: event 0 must belong to the bar with the largest
      // absolute Delta.
      EXPECT_EQ(found[i]["event_time"], bars[static_cast<std::size_t>(c.event_bars[i])].time) << c.name;
      EXPECT_EQ(found[i]["event_interpretation"], c.readings[i]) << c.name;
    }
  }
}

TEST(TimeAlignedDeltaZones, ZoneShapeFrameRulesAndLimit) {
  const BarSeries bars = delta_bars();
  Json market = Json::object();
  Json rows = Json::array();
  for (const Bar& bar : bars) rows.push_back(bar_to_json(bar));
  market["m1"] = rows;
  // m5 gets the very same bars as m1, so nothing but the number of its order-flow rows can explain
  // why it yields no zone.
  market["m5"] = rows;

  const std::map<int, double> m1 = {{0, 1}, {1, -1}, {2, 1}, {3, -1}, {4, 1}, {5, -1}, {6, 10}, {7, -20}, {8, 30}, {11, 50}};
  // Seven rows only: the frame is skipped however large its Delta.
  const std::map<int, double> m5 = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {8, 900}};
  Json flow = flow_of({{"m1", m1}, {"m5", m5}}, bars);
  // `external_delta` wins over `binance_delta` (10) on the same row: sorted sizes 1 x 6, 20, 25,
  // 30, 50 put the threshold at 25.
  flow["timeframes"]["m1"]["bars"][6]["external_delta"] = -25.0;

  const Json zones = time_aligned_delta_zones(market, flow);
  ASSERT_EQ(zones.size(), 2u);
  // Bar 8 closes at 2001 and spans 2000 to 2002; the zone reaches 0.7 to either side of the close.
  // Follow-through is the final close of 1998 minus 2001, that is -3.0, against a positive Delta,
  // hence the absorption reading. `delta` keeps its sign, while `magnitude` is the absolute value
  // by which events are ranked.
  EXPECT_EQ(zones[0], (Json{{"kind", "large_delta"},
                            {"timeframe", "m1"},
                            {"zone_low", 2000.3},
                            {"zone_high", 2001.7},
                            {"event_time", bars[8].time},
                            {"aggressive_side", "buy"},
                            {"delta", 30.0},
                            {"follow_through", -3.0},
                            {"event_interpretation", "possible_absorption_or_trapped_aggression"},
                            {"source", "Binance Futures"},
                            {"magnitude", 30.0}}));
  EXPECT_EQ(zones[1]["event_time"], bars[6].time);
  // The negative `external_delta` flips the side of bar 6, whose `binance_delta` of 10 meant
  // buying. Its size of 25 equals the threshold and passes; the 20 of bar 7 no longer does.
  EXPECT_EQ(zones[1]["aggressive_side"], "sell");
  EXPECT_EQ(zones[1]["magnitude"], 25.0);

  // The third argument caps the number of zones returned.
  EXPECT_EQ(time_aligned_delta_zones(market, flow, 1).size(), 1u);
  Json no_source = flow;
  no_source.erase("source");
  EXPECT_EQ(time_aligned_delta_zones(market, no_source)[0]["source"], "time_aligned_order_flow");

  // Times beyond any whole-second range are unreadable: neither the row nor the bar takes part.
  Json far = market;
  // Converting a double outside the range of the integer type is undefined behaviour in C++, so
  // such times have to be refused before the cast. If the 5000 row took part, it could raise the
  // threshold or lead the list; the top magnitude stays 30.
  far["m1"][9]["time"] = -1e300;
  Json far_flow = flow;
  far_flow["timeframes"]["m1"]["bars"].push_back(Json{{"mt5_bar_time", 1e300}, {"binance_delta", 5000.0}});
  const Json far_zones = time_aligned_delta_zones(far, far_flow);
  ASSERT_EQ(far_zones.size(), 2u);
  EXPECT_EQ(far_zones[0]["magnitude"], 30.0);
}

// ---- Focus zones and the fallback ------------------------------------------------------------------

Json feature_snapshot() {
  // The leading entry has no price and must be skipped without using up a place. The nine that
  // follow run from 1996 to 2004.
  Json consolidated = Json::array({Json{{"price", nullptr}, {"role", "support"}}});
  for (int i = 0; i < 9; ++i) {
    consolidated.push_back(Json{{"price", 1996.0 + i},
                                {"role", i % 2 ? "resistance" : "support"},
                                {"timeframes", i == 0 ? Json::array({"h4", "m5", "m15"}) : Json::array({"h4"})},
                                {"evidence_types", Json::array({"support", "volume"})}});
  }
  // Index 2 is the entry at 1997, as the one without a price sits at index 0. Its empty timeframe
  // list is what yields `multi` later.
  consolidated[2]["timeframes"] = Json::array();
  // h1 offers more supports than are taken: the null entry and 1980 are left out. d1 is there to
  // show that its level is not picked up.
  return Json{{"symbol", "XAUUSDc"},
              {"timeframes",
               {{"h1",
                 {{"nearest_support", Json::array({Json{{"price", nullptr}}, Json{{"price", 1990.0}},
                                                   Json{{"price", 1985.0}}, Json{{"price", 1980.0}}})},
                  {"nearest_resistance", Json::array({Json{{"price", 2010.0}}})}}},
                {"m15", {{"nearest_support", Json::array({Json{{"price", 1995.0}}})}}},
                {"d1", {{"nearest_support", Json::array({Json{{"price", 1900.0}}})}}}}},
              {"consolidated_key_zones", consolidated}};
}

TEST(FocusZones, CollectsStructureOrderFlowAndAi1Notes) {
  Json order_flow = Json::array();
  for (int i = 0; i < 9; ++i) {
    order_flow.push_back(Json{{"zone_low", 1999.0 + i}, {"zone_high", 1999.5 + i},
                              {"event_interpretation", "initiative_follow_through"}});
  }
  order_flow[1]["source"] = "Binance Futures";
  Json notes = Json::array({"not a note"});
  for (int i = 0; i < 10; ++i) notes.push_back(Json{{"kind", "liquidity"}, {"zone_low", 2001.0 + i}, {"zone_high", 2002.0 + i}});
  const Json ai1{{"intraday_key_notes", notes}};

  const Json zones = focus_zones(ai1, feature_snapshot(), order_flow);
  // The blocks come in a fixed order: four structure levels (0-3), eight key zones (4-11), eight
  // order-flow zones (12-19) and eight notes (20-27). The last three sources offer more than
  // eight, so each is cut, and the text among the notes is skipped.
  ASSERT_EQ(zones.size(), 4u + 8u + 8u + 8u);
  EXPECT_EQ(zones[0], (Json{{"kind", "structure"},
                            {"timeframe", "h1"},
                            {"price", 1990.0},
                            {"side", "support"},
                            {"reason", "h1 support"},
                            {"source", "local_market_structure"}}));
  EXPECT_EQ(zones[1]["price"], 1985.0);
  EXPECT_EQ(zones[2]["reason"], "h1 resistance");
  EXPECT_EQ(zones[3]["timeframe"], "m15");
  EXPECT_EQ(zones[4], (Json{{"kind", "structure"},
                            {"timeframe", "m15"},  // h1, then m15, then m5 are preferred
                            {"price", 1996.0},
                            {"reason", "support / support,volume"},
                            {"source", "local_market_structure"}}));
  EXPECT_EQ(zones[5]["timeframe"], "multi");
  // h4 is passed on as it is here. Narrowing it to `multi` happens when the store normalises the
  // candidate.
  EXPECT_EQ(zones[6]["timeframe"], "h4");
  EXPECT_EQ(zones[11]["price"], 2003.0);  // the ninth key zone is left out
  EXPECT_EQ(zones[12]["kind"], "large_delta");
  EXPECT_EQ(zones[12]["reason"], "initiative_follow_through");
  EXPECT_EQ(zones[12]["source"], "time_aligned_order_flow");
  // A source named by the order-flow row itself is kept; the generic name above is filled in where
  // the row has none.
  EXPECT_EQ(zones[13]["source"], "Binance Futures");
  EXPECT_EQ(zones[20], (Json{{"kind", "liquidity"}, {"zone_low", 2001.0}, {"zone_high", 2002.0}, {"source", "AI1"}}));
  EXPECT_EQ(zones[27]["zone_low"], 2008.0);

  // A trader context carries its features under `timeframe_features`, which wins.
  Json context = feature_snapshot();
  // The `timeframes` key is still present with its four levels, so the single m5 level in the
  // result shows that it is ignored once `timeframe_features` exists. The key zones are read
  // either way.
  context["timeframe_features"] = {{"m5", {{"nearest_resistance", Json::array({Json{{"price", 2004.0}}})}}}};
  const Json from_context = focus_zones(Json::object(), context);
  EXPECT_EQ(from_context[0]["reason"], "m5 resistance");
  EXPECT_EQ(from_context.size(), 1u + 8u);
}

TEST_F(IntradayFocusTest, FallbackGivesTheLastSixteenValidOfTheLastTwentyFour) {
  // Without a reason argument the default text is used, and a day without zones still gives a
  // complete, active document.
  EXPECT_EQ(focus.fallback(), (Json{{"active", true},
                                    {"reason", "实时订单流数据缺失"},
                                    {"trading_day", "2024-03-05"},
                                    {"valid_until_beijing", "2024-03-06T06:00:00+08:00"},
                                    {"execution_source", "MT5 Broker"},
                                    {"execution_symbol", "XAUUSDc"},
                                    {"zones", Json::array()},
                                    {"usage_rule", INTRADAY_FOCUS_USAGE_RULE}}));

  // The document is written straight to disk, since update would cap the list at 24 and normalise
  // each zone. This way fallback has to deal with 30 zones, an unknown kind, swapped bounds and a
  // zero bound.
  Json document = focus.load();
  for (int i = 0; i < 30; ++i) {
    document["zones"].push_back(Json{{"kind", i == 29 ? "WEIRD" : "structure"},
                                     {"timeframe", "m5"},
                                     {"zone_low", 1000.0 + i},
                                     {"zone_high", i == 28 ? 900.0 : 1000.5 + i},
                                     {"side", "support"},
                                     {"reason", "r"},
                                     {"source", "AI1"},
                                     {"observed_at", "x"},
                                     {"last_confirmed_at_beijing", "2024-03-05T09:00:00+08:00"}});
  }
  document["zones"][20]["zone_low"] = 0;
  write_json_atomic(day_file("2024-03-05"), document);

  const Json fallback = focus.fallback("  实时订单流缺少时间框架：m15 ");
  EXPECT_EQ(fallback["reason"], "实时订单流缺少时间框架：m15");
  const Json& zones = fallback["zones"];
  std::vector<double> expected;
  // Counting back from zone 29 and skipping 20, whose low is 0, the sixteenth valid zone is 13.
  // Zone 28 lists its bounds as 1028 and 900, so its low after ordering is 900.
  for (int i = 13; i < 30; ++i) {
    if (i != 20) expected.push_back(i == 28 ? 900.0 : 1000.0 + i);
  }
  EXPECT_EQ(lows_of(zones), expected);
  EXPECT_EQ(zones[14]["zone_high"], 1028.0);  // low and high put in order
  EXPECT_EQ(zones[15]["kind"], "important_zone");
  // `observed_at` is stored but not handed out; the time of the last confirmation is.
  EXPECT_EQ(zones[0], (Json{{"kind", "structure"},
                            {"timeframe", "m5"},
                            {"zone_low", 1013.0},
                            {"zone_high", 1013.5},
                            {"side", "support"},
                            {"reason", "r"},
                            {"source", "AI1"},
                            {"last_confirmed_at_beijing", "2024-03-05T09:00:00+08:00"}}));
  EXPECT_EQ(character_count(focus.fallback(std::string(400, 'r'))["reason"].get<std::string>()), 300u);
}

// One analysis without live order flow, as an engine runs it.
TEST_F(IntradayFocusTest, AnalysisWithoutOrderFlowRefreshesTheFallback) {
  const std::string issue = "实时订单流连接中断";
  Json content = Json::object();
  // Taken before anything is stored, so it holds no zones. The same key is overwritten after the
  // update, and without that second call the content would keep this empty list.
  content[std::string(INTRADAY_FOCUS_FALLBACK_KEY)] = focus.fallback(issue);
  EXPECT_TRUE(content["intraday_focus_fallback"]["zones"].empty());

  const Json ai1{{"intraday_key_notes",
                  Json::array({Json{{"kind", "vwap"}, {"timeframe", "m15"}, {"zone_low", 2003.0}, {"zone_high", 2004.0},
                                    {"side", "resistance"}, {"reason", "morning VWAP"}}})}};
  // Five rows of the current day become samples but no zone, since a VWAP zone is built from the
  // previous trading day.
  focus.update_session_vwap(vwap_rows(bj(5, 7), 5), 2000.0);
  Json zones = focus_zones(ai1, feature_snapshot());  // no order-flow zones while the flow has an issue
  // Adds nothing in this run: the rows start at 07:00 on the 5th, which is the current trading day
  // at 10:00, and so do not belong to the previous session.
  for (const Json& z : previous_session_vwap_zone(Json{{"m1", vwap_rows(bj(5, 7), 5)}}, clock.now())) zones.push_back(z);
  focus.update(zones, 2000.0);
  content[std::string(INTRADAY_FOCUS_FALLBACK_KEY)] = focus.fallback(issue);

  const Json& fallback = content["intraday_focus_fallback"];
  EXPECT_EQ(fallback["reason"], issue);
  // No two candidates merge. The structure levels and key zones are at least 1.0 apart, and the
  // note at 2003-2004 has the kind `vwap`, so it stays apart from the key zone at 2003. Thirteen
  // is also under the sixteen that fallback hands out, so nothing is cut.
  ASSERT_EQ(fallback["zones"].size(), 13u);  // 4 levels + 8 key zones + 1 note
  EXPECT_EQ(fallback["zones"].back()["kind"], "vwap");
  EXPECT_EQ(fallback["zones"].back()["source"], "AI1");
  EXPECT_EQ(fallback["zones"][4]["timeframe"], "m15");
  EXPECT_EQ(fallback["zones"][6]["timeframe"], "multi");  // h4 is not a focus timeframe
}

}  // namespace
}  // namespace brightloom
