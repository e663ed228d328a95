/*
 * Checks how market JSON is parsed into a snapshot, moved onto the UTC clock and judged fit for
 * use. The clock and freshness tests build a market around the fixed time kNow with market_json,
 * parse it, and look at the derived fields, offsets and verdicts. The parser tests feed in literal
 * or generated text and compare the bars, ticks and re-rendered JSON with what was written. Where
 * one MarketParser serves several parses, lifetimes matter: it refills bar lists that earlier
 * snapshots have let go, so those tests control who holds a snapshot and for how long.
 */
#include "brightloom/bridge/market_snapshot.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/bridge/market_snapshot_internal.h"
#include "support/fake_bridge_service.h"

namespace brightloom {
namespace {
using testing::FakeMarket;
using testing::make_bar_rows;

constexpr double kNow = 1700000000.0;  // 2023-11-14T22:13:20Z

// A small market whose newest M1 bar opened `utc_age` seconds ago, stamped `shift` seconds ahead.
Json market_json(double utc_age, std::int64_t shift, bool milliseconds = false) {
  // With an age of 30 and a shift of 10800 this is 1700000000 - 30 + 10800 = 1700010770. A
  // negative age puts the bar in the future, which some tests rely on.
  const auto newest = static_cast<std::int64_t>(kNow - utc_age) + shift;
  // The M1 rows end exactly at newest, while the longer timeframes are floored to their own period
  // by integer division: 1700010770 / 300 * 300 gives 1700010600 for M5. No series therefore ends
  // later than M1, and the M1 bar decides the newest time.
  return Json{{"symbol", "XAUUSDc"},
              {"bid", 2350.1},
              {"ask", 2350.3},
              {"m1", make_bar_rows(5, newest, 60, 2350.0, 1, milliseconds)},
              {"m5", make_bar_rows(3, newest / 300 * 300, 300, 2350.0, 2, milliseconds)},
              {"m15", make_bar_rows(3, newest / 900 * 900, 900, 2350.0, 3, milliseconds)},
              {"h1", make_bar_rows(3, newest / 3600 * 3600, 3600, 2350.0, 4, milliseconds)}};
}

// Every call uses a parser of its own, so no bar list is reused between calls, and the returned
// snapshot has to outlive the parser that made it. Tests about reuse keep a MarketParser
// themselves instead.
BrokerMarketSnapshot parse(const Json& json) {
  MarketParser parser;
  return parser.parse(json.dump());
}

TEST(BrokerOffset, RepairsFromTheNewestBar) {
  struct Case {
    const char* label;
    double utc_age;
    std::int64_t shift;
    // nullopt leaves the key out of the JSON altogether, which is a different input from a key
    // that is present but unreadable, such as "abc".
    std::optional<Json> declared;
    bool inside_time_normalization;
    bool milliseconds;
    // Can differ from shift: a declared offset of 10000 is 800 s from the 10800 the bars show, so
    // it stands, whereas 7200 is 3600 s away and gives way to the bars.
    std::int64_t expected;
  };
  const Case cases[] = {
      {"broker time 3 h ahead, declared 0", 30, 10800, Json(0), false, false, 10800},
      {"declared 7200 but bars say 10800", 30, 10800, Json(7200), false, false, 10800},
      {"declared 10000 within 1800 s of 10800", 30, 10800, Json(10000), false, false, 10000},
      {"bars already in UTC", 30, 0, Json(0), false, false, 0},
      {"milliseconds reduced first", 30, 10800, std::nullopt, false, true, 10800},
      {"declared inside time_normalization", 30, 10800, Json(10800), true, false, 10800},
      {"unreadable declared counts as 0", 30, 10800, Json("abc"), false, false, 10800},
      {"declared beyond a day is clamped and repaired", 30, 10800, Json(999999), false, false, 10800},
      {"broker west of UTC", 30, -18000, Json(0), false, false, -18000},
      {"last resort: 20 min old broker bar", 1200, 10800, std::nullopt, false, false, 10800},
      {"last resort: 15 h ahead", 30, 54000, std::nullopt, false, false, 54000},
  };
  for (const Case& c : cases) {
    Json json = market_json(c.utc_age, c.shift, c.milliseconds);
    if (c.declared) {
      // The same offset can arrive nested or at the top level; writing it in one place per case
      // shows that each is read without help from the other.
      if (c.inside_time_normalization) json["time_normalization"] = Json{{"broker_utc_offset_seconds", *c.declared}};
      else json["broker_utc_offset_seconds"] = *c.declared;
    }
    const BrokerMarketSnapshot raw = parse(json);
    // The offset is worked out from the raw parse, before any conversion. Asking again after
    // normalizing would look at bars already moved to UTC.
    EXPECT_EQ(broker_utc_offset(raw, kNow), c.expected) << c.label;
    const BrokerMarketSnapshot snapshot = normalize_market_snapshot(raw, kNow, 1.0);
    const Json& tn = snapshot.fields()["time_normalization"];
    EXPECT_EQ(tn["broker_utc_offset_seconds"], c.expected) << c.label;
    EXPECT_EQ(tn["source"], c.expected != 0 ? "broker_server_epoch" : "utc_epoch") << c.label;
    EXPECT_EQ(tn["heartbeat_utc"], static_cast<std::int64_t>(kNow)) << c.label;
    // Conversion subtracts the chosen offset, not the true shift. For the declared 10000 case the
    // bar lands at 1699999970 + 10800 - 10000 = 1700000770, so the 800 s left over stay in the bar
    // time.
    EXPECT_EQ(snapshot.m1().back().time, static_cast<std::int64_t>(kNow - c.utc_age) + c.shift - c.expected) << c.label;
    // time_source keeps the stamp as the service wrote it, unit included, so a millisecond stamp
    // must be divided by 1000 before the offset is taken off.
    EXPECT_EQ(snapshot.m1().back().time, snapshot.m1().back().time_source / (c.milliseconds ? 1000 : 1) - c.expected)
        << c.label;
  }
}

TEST(BrokerOffset, InferenceNeedsAPlausibleAge) {
  // Newest bar 20 minutes old once corrected: no inference (the last resort still applies).
  EXPECT_FALSE(inferred_broker_offset(parse(market_json(1200, 10800)), kNow).has_value());
  // The bar is stamped 10770 s ahead of now; the nearest whole hour is 10800, which leaves a
  // believable age of 30 s. In the check above the lead is 9600 s, and the same 10800 would leave
  // an age of 1200 s.
  EXPECT_EQ(inferred_broker_offset(parse(market_json(30, 10800)), kNow), 10800);
  // Less than 2 minutes from now: no offset at all.
  EXPECT_FALSE(inferred_broker_offset(parse(market_json(60, 0)), kNow).has_value());
  // 30 minutes off a whole hour: none.
  EXPECT_FALSE(inferred_broker_offset(parse(market_json(-1800, 0)), kNow).has_value());
  // A text number is accepted and its fraction cut toward zero: -7200.9 becomes -7200, where
  // rounding down would give -7201.
  EXPECT_EQ(declared_broker_offset(parse(Json{{"broker_utc_offset_seconds", "-7200.9"}})), -7200);
  // A null at the top level counts as not declared, so the lookup goes on to the nested
  // time_normalization value instead of stopping at 0.
  EXPECT_EQ(declared_broker_offset(parse(Json{{"broker_utc_offset_seconds", nullptr},
                                              {"time_normalization", {{"broker_utc_offset_seconds", 3600}}}})),
            3600);
}

TEST(MarketClockFields, LatestBarAndBeijingTime) {
  const BrokerMarketSnapshot snapshot = normalize_market_snapshot(parse(market_json(30, 0)), kNow, 2.5);
  const Json& f = snapshot.fields();
  // The quote age is the last argument passed to normalize_market_snapshot; the bars have no part
  // in it.
  EXPECT_EQ(f["quote_age_seconds"], 2.5);
  EXPECT_EQ(f["latest_bar_age_seconds"], 30);
  EXPECT_EQ(f["bar_clock_skew_seconds"], 0);
  EXPECT_EQ(f["latest_bar_time_utc"], 1699999970);
  // 1699999970 is 22:12:50 UTC on 14 November, so adding eight hours also moves the date on to the
  // 15th.
  EXPECT_EQ(f["latest_bar_time_beijing"], "2023-11-15T06:12:50+08:00");
  EXPECT_EQ(f["bridge_timestamp_skew_seconds"], 0);
  EXPECT_EQ(f["source"], "MT5 Broker");
  const Bar& bar = snapshot.m1().back();
  EXPECT_TRUE(bar.has_time_utc);
  EXPECT_EQ(bar_to_json(bar)["time_utc"], 1699999970);
  EXPECT_EQ(bar_to_json(bar)["time_source"], 1699999970);

  // A bar 5 minutes in the future after conversion.
  const BrokerMarketSnapshot ahead = normalize_market_snapshot(parse(market_json(-300, 0)), kNow, 0.0);
  // A bar from the future has no meaningful age, so the age reads as 999999, which makes the bar
  // look very old rather than brand new. The signed distance goes into bar_clock_skew_seconds,
  // which stays 0 for the ordinary 30 s old bar above.
  EXPECT_EQ(ahead.fields()["latest_bar_age_seconds"], 999999);
  EXPECT_EQ(ahead.fields()["bar_clock_skew_seconds"], -300);
  // The nearest whole hour to a 300 s lead is zero, so the lead is reported as skew and not taken
  // for a broker offset.
  EXPECT_EQ(ahead.fields()["time_normalization"]["broker_utc_offset_seconds"], 0);

  // A negative file age (clock behind the file) reads as 0; a service-set source stays.
  Json json = market_json(30, 0);
  json["source"] = "BrightloomBridge";
  EXPECT_EQ(normalize_market_snapshot(parse(json), kNow, -3.0).fields()["quote_age_seconds"], 0.0);
  EXPECT_EQ(normalize_market_snapshot(parse(json), kNow, 0.0).fields()["source"], "BrightloomBridge");
}

TEST(MarketClockFields, PublicationSkew) {
  // A null here means the key is left out of the JSON. The rows cover milliseconds reduced to
  // seconds, a 30 s lag that reads as 0 while 200 s is reported, a zero timestamp that does not
  // hide timestamp_utc, and text that gives no skew. The sign is publication time minus now, so a
  // late publication is negative.
  struct Case {
    Json timestamp;
    Json timestamp_utc;
    std::int64_t expected;
  } cases[] = {
      {kNow + 600, nullptr, 600},
      {(kNow - 30) * 1000, nullptr, 0},
      {nullptr, kNow - 500, -500},
      {0, (kNow - 200) * 1000, -200},
      {"later", nullptr, 0},
  };
  for (const Case& c : cases) {
    Json json = market_json(30, 0);
    if (!c.timestamp.is_null()) json["timestamp"] = c.timestamp;
    if (!c.timestamp_utc.is_null()) json["timestamp_utc"] = c.timestamp_utc;
    EXPECT_EQ(normalize_market_snapshot(parse(json), kNow, 0.0).fields()["bridge_timestamp_skew_seconds"], c.expected)
        << c.timestamp << " " << c.timestamp_utc;
  }
}

TEST(MarketParser, RowsWithoutAUsableTimeKeepIt) {
  Json json = market_json(30, 0);
  Json rows = json["m1"];
  // Each insert goes to the front, so the rows end up in reverse: m1[0] has no time, m1[1] has -5,
  // m1[2] has "soon", and the five good bars start at m1[3].
  rows.insert(rows.begin(), Json{{"time", "soon"}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}});
  rows.insert(rows.begin(), Json{{"time", -5}, {"open", "2350.5"}, {"high", nullptr}, {"close", 1}});
  rows.insert(rows.begin(), Json{{"open", 1}});
  json["m1"] = rows;
  const BrokerMarketSnapshot snapshot = normalize_market_snapshot(parse(json), kNow, 0.0);
  const BarSeries& m1 = snapshot.m1();
  ASSERT_EQ(m1.size(), 8u);
  // An unusable time does not drop the row; the bar keeps its place and is only left without a UTC
  // time. A row that never had a time also renders without one, rather than with a made-up 0.
  EXPECT_FALSE(m1[0].has_time_utc);
  EXPECT_FALSE(bar_to_json(m1[0]).contains("time"));
  // The row's own keys in its own order: a missing price stays missing, a text price reads as a number.
  EXPECT_EQ(loose::dump_compact(bar_to_json(m1[1])), R"({"time":-5,"open":2350.5,"high":null,"close":1})");
  // Works on a copy, because the checks below still read the parsed bar. With key_order at 0 the
  // low price, which the row never had, is rendered as null next to the null high.
  Bar built = m1[1];
  built.key_order = 0;  // as if built in code: every price, in the standard order
  EXPECT_EQ(bar_to_json(built), (Json{{"time", -5}, {"open", 2350.5}, {"high", nullptr}, {"low", nullptr}, {"close", 1}}));
  EXPECT_EQ(m1[1].open, 2350.5);
  EXPECT_TRUE(std::isnan(m1[1].high));
  EXPECT_FALSE(m1[2].has_time_utc);
  // Text that is no number leaves the time at 0, unlike -5, which is kept although it is just as
  // unusable for conversion.
  EXPECT_EQ(m1[2].time, 0);
  EXPECT_TRUE(m1[3].has_time_utc);
}

TEST(MarketParser, ReadsBomRejectsGarbageAndKeepsKeyOrder) {
  MarketParser parser;
  const std::string text = R"({"a":1,"m1":[{"time":100,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3}],"b":"x",)"
                           R"("recent_ticks":[{"time_msc":5,"bid":1.0,"ask":1.5}],"m5":"not a list","c":null})";
  // The three bytes in front are the UTF-8 byte order mark, which must be skipped before the JSON
  // begins.
  const BrokerMarketSnapshot snapshot = parser.parse("\xEF\xBB\xBF" + text);
  EXPECT_EQ(snapshot.m1().size(), 1u);
  EXPECT_EQ(snapshot.m1()[0].volume, 3.0);
  // A timeframe key that holds something other than a list yields no bars, but its value stays
  // among the plain fields, so rendering the snapshot loses nothing.
  EXPECT_FALSE(snapshot.has_bars(Timeframe::kM5));
  EXPECT_EQ(snapshot.fields()["m5"], "not a list");
  ASSERT_EQ(snapshot.recent_ticks().size(), 1u);
  EXPECT_EQ(snapshot.recent_ticks()[0].time_msc, 5);
  EXPECT_EQ(snapshot.recent_ticks()[0].ask, 1.5);
  EXPECT_EQ(snapshot.to_json(), Json::parse(text));
  const Json whole = snapshot.to_json();
  std::vector<std::string> keys;
  // Comparing the keys as a list checks their order too: bars and ticks are held apart from the
  // plain fields, yet must return to the places they had in the text.
  for (const auto& [key, value] : whole.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "m1", "b", "recent_ticks", "m5", "c"}));

  // Empty input, text cut off in the middle of a row, control bytes, and a string that is not
  // valid UTF-8 all fail as parse errors. A well-formed document whose root is not an object fails
  // below with TypeError instead.
  for (const std::string& garbage : {std::string(), std::string("{\"m1\":[{\"time\":1"), std::string("\x01\x02zz"),
                                    std::string("{\"symbol\":\"\xFF\"}")}) {
    EXPECT_THROW(parser.parse(garbage), JsonParseError) << garbage;
  }
  EXPECT_THROW(parser.parse("[1,2]"), TypeError);
  // The parser stays usable after failures.
  EXPECT_EQ(parser.parse(text).m1().size(), 1u);
}

TEST(MarketParser, BarsKeepOrderFlowAndTheirOtherKeys) {
  const std::string text =
      R"({"m1":[{"time":100,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"delta":-2.5,"delta_ratio":0.25,)"
      R"("spread":17,"flags":{"gap":true,"src":["a"]},"cost":2.0,"tiny":1e-7},{"time":160,"open":1.5,"high":2.5,"low":0.5,"close":1.25,)"
      R"("delta":null,"delta_ratio":"x"}]})";
  const BrokerMarketSnapshot snapshot = MarketParser().parse(text);
  const Bar& first = snapshot.m1()[0];
  EXPECT_EQ(first.delta, -2.5);
  EXPECT_EQ(first.delta_ratio, 0.25);
  // Keys without a field of their own are kept as JSON in their original order. Numbers are
  // written anew, so 1e-7 comes back as 1e-07, but 2.0 does not turn into 2.
  EXPECT_EQ(loose::dump_compact(first.extra_fields()),
            R"({"spread":17,"flags":{"gap":true,"src":["a"]},"cost":2.0,"tiny":1e-07})");
  const Bar& second = snapshot.m1()[1];
  // An optional delta tells two cases apart: no value means the key was absent, while a value of
  // NaN means the key was there with null or something unreadable. Rendering needs the difference
  // to know whether to write the key.
  ASSERT_TRUE(second.delta && second.delta_ratio);
  EXPECT_TRUE(std::isnan(*second.delta));
  EXPECT_TRUE(second.extra_json.empty());

  Json expected = Json::parse(text);
  expected["m1"][1]["delta_ratio"] = nullptr;  // not a number: read as missing
  EXPECT_EQ(snapshot.to_json(), expected);
  // Converted bars keep them too, with the client's time copies last.
  const Json converted = convert_bar_times(snapshot, 0).to_json()["m1"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : converted.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "open", "high", "low", "close", "volume", "delta", "delta_ratio",
                                            "spread", "flags", "cost", "tiny", "time_utc", "time_source"}));
}

// A fresh parse is converted in place; a shared one is copied. Either way the result is the same,
// and a repeated bar key that is not a list gives way to the list, as when the bars are replaced.
TEST(MarketParser, ConvertingAFreshOrASharedParseGivesTheSameSnapshot) {
  const std::string text = R"({"m1":[{"time":100,"open":1,"high":2,"low":0.5,"close":1.5}],"m1":null,"bid":1})";
  BrokerMarketSnapshot shared = MarketParser().parse(text);
  // Passing the named snapshot forces a copy, since it is read again at the end of the test. The
  // next call passes a temporary, which nobody else holds, and so may be changed in place.
  const BrokerMarketSnapshot copied = convert_bar_times(shared, 3600);
  const BrokerMarketSnapshot in_place = convert_bar_times(MarketParser().parse(text), 3600);
  EXPECT_EQ(loose::dump_compact(in_place.to_json()), loose::dump_compact(copied.to_json()));
  // The second m1 was null. Had it survived next to the converted list, the rendered JSON would
  // have two claims to the same key.
  EXPECT_FALSE(in_place.fields().contains("m1"));
  EXPECT_EQ(in_place.m1()[0].time, copied.m1()[0].time);
  EXPECT_EQ(shared.m1()[0].time, 100);  // the shared parse is left as it was
}

TEST(MarketParser, BarsRenderInTheOrderTheServiceWroteThem) {
  const std::string row =
      R"({"time":100,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"tick_volume":30,"spread":17,"real_volume":0,"delta":2})";
  const BrokerMarketSnapshot snapshot = MarketParser().parse(R"({"m1":[)" + row + "]}");
  // spread has no field of its own but stands between tick_volume and real_volume here, so
  // comparing the exact text shows that such keys are woven back in place and not moved to the
  // end. It also shows that whole numbers keep their integer form.
  EXPECT_EQ(loose::dump_compact(bar_to_json(snapshot.m1()[0])), row);
  EXPECT_EQ(loose::dump_compact(bar_to_json(convert_bar_times(snapshot, 0).m1()[0])),
            row.substr(0, row.size() - 1) + R"(,"time_utc":100,"time_source":100})");
}

// Rows mostly repeat the keys of the row before and are read by that likeness; a row that differs
// anywhere still reads as it was written.
TEST(MarketParser, ARowUnlikeTheOneBeforeReadsAsWritten) {
  // Each row departs from the one before in one way: a key of the same length with one letter
  // changed, an integer turned into 20.0, a whole price, two keys swapped, a key dropped or added,
  // a nested or boolean value. The two long-key rows at the end check that such a key is also read
  // rightly when it repeats. Rows are compared by index, so inserting one moves the indexes
  // checked below.
  const std::vector<std::string> rows = {
      R"({"time":100,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":17})",
      R"({"time":160,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":18})",
      R"({"time":220,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spreax":19})",
      R"({"time":280,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":20.0})",
      R"({"time":340,"open":2,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":21})",
      R"({"time":400,"high":2.5,"open":1.5,"low":0.5,"close":1.25,"volume":3,"spread":22})",
      R"({"time":460,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3})",
      R"({"time":520,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":23,"delta":-2})",
      R"({"time":580,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":24,"delta":-2.5})",
      R"({"time":640,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":{"x":[1,"a"]}})",
      R"({"time":700,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":true})",
      R"({"time":760,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":25})",
      R"({"time":820,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":25,"a_key_long_enough_to_need_its_own_copy":1})",
      R"({"time":880,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":25,"a_key_long_enough_to_need_its_own_copy":2})",
  };
  std::string list;
  for (const std::string& row : rows) list += (list.empty() ? "" : ",") + row;
  // A text price reads as a number and renders as one; the other rows render as they came.
  const std::string text_price = R"({"time":940,"open":"1.5","high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":26})";
  const BrokerMarketSnapshot snapshot = MarketParser().parse(R"({"m1":[)" + list + "," + text_price + "]}");
  const BarSeries& m1 = snapshot.m1();
  ASSERT_EQ(m1.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(loose::dump_compact(bar_to_json(m1[i])), rows[i]) << i;
  EXPECT_EQ(loose::dump_compact(bar_to_json(m1.back())),
            R"({"time":940,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"spread":26})");
  // Delta is held as a double, so this bit is what records that -2 was written as an integer. It
  // must be clear for -2.5 in the next row, and row 6 shows that a missing delta stays without a
  // value.
  EXPECT_TRUE(m1[7].present & Bar::kWholeDelta);
  EXPECT_FALSE(m1[8].present & Bar::kWholeDelta);
  EXPECT_FALSE(m1[6].delta.has_value());
}

// A key repeated within a row reads as its last value, in every row that repeats the row before.
TEST(MarketParser, ARepeatedKeyReadsAsItsLastValue) {
  // delta goes from the integer 1 to 0.5, so whatever was noted about the first value has to be
  // replaced with it. The row is given three times so that the second and third are read as
  // repeats of the one before.
  const std::string row = R"({"time":100,"open":2,"high":3,"open":1.5,"delta":1,"delta":0.5})";
  const BrokerMarketSnapshot snapshot = MarketParser().parse(R"({"m1":[)" + row + "," + row + "," + row + "]}");
  ASSERT_EQ(snapshot.m1().size(), 3u);
  for (const Bar& bar : snapshot.m1()) {
    EXPECT_EQ(bar.open, 1.5);
    EXPECT_EQ(bar.delta, 0.5);
    // A repeated key is rendered once, in the place where it first appeared but with its last
    // value: open stays ahead of high and reads 1.5.
    EXPECT_EQ(loose::dump_compact(bar_to_json(bar)), R"({"time":100,"open":1.5,"high":3,"delta":0.5})");
  }
}

// A parser fills the bar lists of its earlier parses again once nothing holds them: what it reads
// later carries nothing of what they held, and a list still held is left as it is.
TEST(MarketParser, ALaterParseCarriesNothingOfAnEarlierOne) {
  const std::string rich =
      R"({"m1":[{"time":100,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"delta":2,"delta_ratio":0.5,"spread":17},)"
      R"({"time":160,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"delta":2,"delta_ratio":0.5,"spread":17,"note":"x"},)"
      R"({"time":220,"open":1.5,"high":2.5,"low":0.5,"close":1.25,"volume":3,"delta":2,"delta_ratio":0.5,"spread":17}]})";
  const std::string plain =
      R"({"m1":[{"time":100,"open":1,"high":2,"close":1.5},{"time":160,"open":1,"high":2,"close":1.5}]})";
  MarketParser parser;
  // The snapshot is a temporary that dies at the end of this statement, so its lists are free for
  // the parses that follow.
  const std::string rich_json = loose::dump_compact(parser.parse(rich).to_json());
  EXPECT_EQ(rich_json, loose::dump_compact(Json::parse(rich)));
  {
    // Converted in place, then let go.
    const BrokerMarketSnapshot converted = convert_bar_times(parser.parse(rich), 3600);
    EXPECT_TRUE(converted.m1()[0].has_time_utc);
  }
  // The plain rows leave out low, volume, delta and the extra keys, so a value left over from the
  // rich rows would show in the checks below. Absent fields have fixed readings: 0.0 for volume,
  // NaN for a price, no value for delta.
  const BrokerMarketSnapshot second = parser.parse(plain);
  ASSERT_EQ(second.m1().size(), 2u);
  for (const Bar& bar : second.m1()) {
    EXPECT_FALSE(bar.has_time_utc);
    EXPECT_FALSE(bar.delta || bar.delta_ratio);
    EXPECT_TRUE(bar.extra_json.empty());
    EXPECT_FALSE(bar.present & Bar::kVolume);
    EXPECT_EQ(bar.volume, 0.0);
    EXPECT_TRUE(std::isnan(bar.low));
  }
  EXPECT_EQ(second.m1()[1].time, 160);
  EXPECT_EQ(loose::dump_compact(second.to_json()), loose::dump_compact(Json::parse(plain)));

  // Held across the three parses below, which read rich, plain and rich again. If its list were
  // filled again while held, the plain parse would show up in the last check.
  const BrokerMarketSnapshot kept = parser.parse(rich);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loose::dump_compact(parser.parse(i % 2 ? plain : rich).to_json()), i % 2 ? loose::dump_compact(Json::parse(plain)) : rich_json);
  EXPECT_EQ(loose::dump_compact(kept.to_json()), rich_json);
}

// Snapshots parsed on one thread and let go on another: a list is filled again only once its last
// holder has let it go, so each snapshot reads as its own text for as long as it is held.
TEST(MarketParser, ListsLetGoOnAnotherThreadAreFilledOnlyOnceFree) {
  const std::vector<std::string> texts = {
      R"({"m1":[{"time":100,"open":1.5,"spread":17},{"time":160,"open":1.5,"spread":18}],"m5":[{"time":300,"close":2}]})",
      R"({"m1":[{"time":200,"high":2.5,"note":null}],"m5":[{"time":600,"close":3.5,"delta":-1},{"time":900,"close":4}]})"};
  std::vector<std::string> expected;
  // Filled completely before the reader thread starts and not changed afterwards, so the thread
  // can index it without taking the mutex.
  for (const std::string& text : texts) expected.push_back(loose::dump_compact(Json::parse(text)));
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<std::size_t, BrokerMarketSnapshot>> queue;
  bool done = false;
  std::thread reader([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      // The predicate is tested under the lock, so neither a spurious wake-up nor a notify sent
      // before the wait began can mislead the reader.
      ready.wait(lock, [&] { return done || !queue.empty(); });
      // An empty queue at this point means done is set. Testing the queue rather than done makes
      // the reader work off everything still waiting before it leaves.
      if (queue.empty()) return;
      // Moves the snapshot out of the queue into a local of this loop pass, so the reader's hold
      // ends on this thread at the end of the pass. That is the release from another thread that
      // the test is about.
      auto [which, snapshot] = std::move(queue.front());
      queue.pop_front();
      // Rendering happens without the lock, so the parsing thread can go on and fill lists while
      // this snapshot is being read.
      lock.unlock();
      EXPECT_EQ(loose::dump_compact(snapshot.to_json()), expected[which]);
    }
  });
  MarketParser parser;
  BrokerMarketSnapshot held = parser.parse(texts[0]);  // held throughout by this thread
  for (std::size_t i = 0; i < 300; ++i) {
    // The two texts alternate and differ in keys and row counts, so a list filled again too early
    // would render as the wrong text. Parsing is done before the lock is taken, and the parser
    // itself is used by this thread alone.
    BrokerMarketSnapshot snapshot = parser.parse(texts[i % 2]);
    std::lock_guard lock(mutex);
    queue.emplace_back(i % 2, std::move(snapshot));
    ready.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the change cannot fall between the reader's test of the
    // predicate and its going to sleep, which would leave join waiting forever.
    done = true;
    ready.notify_one();
  }
  // Must come before the queue, mutex and expected texts go out of scope, since the thread uses
  // them by reference; destroying a thread that is still joinable would also end the process.
  reader.join();
  EXPECT_EQ(loose::dump_compact(held.to_json()), expected[0]);
}

TEST(MarketParser, TickValuesReadAsNumbers) {
  const BrokerMarketSnapshot snapshot = MarketParser().parse(
      R"({"recent_ticks":[{"time_msc":5,"bid":1.0,"ask":1.5},{"time_msc":6,"bid":"2.5","ask":true},{"bid":null,"time_msc":7.9},3]})");
  const std::vector<Tick>& ticks = snapshot.recent_ticks();
  // The bare 3 is no object but still takes a slot, as a tick with time 0 and NaN prices, so ticks
  // keep the positions they had in the list.
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].time_msc, 5);
  EXPECT_EQ(ticks[0].ask, 1.5);
  EXPECT_EQ(ticks[1].time_msc, 6);
  EXPECT_EQ(ticks[1].bid, 2.5);
  // A boolean counts as a number here: true reads as 1.0. In the next tick 7.9 is cut to 7, and a
  // null bid and an absent ask both read as NaN.
  EXPECT_EQ(ticks[1].ask, 1.0);
  EXPECT_EQ(ticks[2].time_msc, 7);
  EXPECT_TRUE(std::isnan(ticks[2].bid));
  EXPECT_TRUE(std::isnan(ticks[2].ask));
  EXPECT_EQ(ticks[3].time_msc, 0);
  EXPECT_TRUE(std::isnan(ticks[3].bid));
}

// Every field of two bars, doubles by their bits (so NaN, -0.0 and 0.0 all count).
std::string bar_difference(const Bar& got, const Bar& want) {
  const auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
  // Presence is compared first, so two missing values match and neither optional is read while
  // empty.
  const auto same = [&](const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || bits(*a) == bits(*b));
  };
  // Collects the names of the fields that differ, so an empty result means equal and a failed
  // check says which fields are wrong.
  std::string out;
  auto check = [&](bool equal, const char* name) {
    if (!equal) out += std::string(out.empty() ? "" : ", ") + name;
  };
  check(got.time == want.time, "time");
  check(bits(got.open) == bits(want.open), "open");
  check(bits(got.high) == bits(want.high), "high");
  check(bits(got.low) == bits(want.low), "low");
  check(bits(got.close) == bits(want.close), "close");
  check(bits(got.volume) == bits(want.volume), "volume");
  check(bits(got.tick_volume) == bits(want.tick_volume), "tick_volume");
  check(bits(got.real_volume) == bits(want.real_volume), "real_volume");
  check(bits(got.time_source) == bits(want.time_source), "time_source");
  check(same(got.delta, want.delta), "delta");
  check(same(got.delta_ratio, want.delta_ratio), "delta_ratio");
  check(got.extra_json == want.extra_json, "extra_json");
  check(got.key_order == want.key_order, "key_order");
  check(got.has_time_utc == want.has_time_utc, "has_time_utc");
  check(got.present == want.present, "present");
  return out;
}

// Seeded snapshots of odd rows (repeated, escaped and non-ASCII keys, integers of every width,
// -0.0, literals in price keys, nested values, rows that keep or change the keys and value types
// of the row before, rows that are not objects) read by one parser read exactly as the field-by-field
// reading of each list reads them, in fresh lists and in lists an earlier parse filled.
TEST(MarketParser, ReadsEveryRowAsTheFieldByFieldReading) {
  const std::vector<std::string> keys = {
      R"("time")", R"("open")", R"("high")", R"("low")", R"("close")", R"("volume")", R"("tick_volume")",
      R"("real_volume")", R"("delta")", R"("delta_ratio")", R"("spread")", R"("tim")", R"("Time")",
      R"("sp\"read")", R"("\u0000")", R"("\u0074ime")", R"("\u00e9t\u00e9")", "\"点差\"", R"("")",
      R"("a_key_long_enough_to_need_its_own_copy_of_the_prefix")", R"("time_msc")", R"("bid")", R"("ask")"};
  // Values by the kind the row after keeps when it repeats the keys: floats, integers, integers
  // beyond int64, each literal, and what is not a scalar.
  const std::vector<std::vector<std::string>> kinds = {
      {"0.0", "-0.0", "1.5", "2.0", "2350.25", "1e2", "-2.5e-3", "1e300", "-1.7976931348623157e308", "5e-324", "1e-400"},
      {"0", "-0", "1", "-1", "7", "42", "99", "100", "9223372036854775807", "-9223372036854775808"},
      {"9223372036854775808", "18446744073709551615"},
      {"true"},
      {"false"},
      {"null"},
      {R"("1.5")", R"("")", R"("abc\n")", "[]", "{}", R"([1,"a",{"b":null}])", R"({"x":[1.0,{"y":-0}]})"}};
  const std::vector<std::string> not_objects = {"5", R"("row")", "null", "[]", "[1,2]", "true", "-0.0"};
  // The fixed seed gives the same texts on every run. All choices draw from this one generator, so
  // adding or removing a draw anywhere changes everything generated after it.
  std::mt19937 random(20240601);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto kind = [&] { return random() % 10 == 0 ? kinds.size() - 1 : random() % (kinds.size() - 1); };
  struct Field {
    std::string key;
    std::size_t kind;
  };
  auto row_of = [&](const std::vector<Field>& fields) {
    std::string row = "{";
    // Draws a new value for each field every time, so two rows made from the same fields share
    // keys and kinds of value but seldom the values themselves.
    for (const Field& field : fields) row += (row.size() > 1 ? "," : "") + field.key + ":" + pick(kinds[field.kind]);
    return row + "}";
  };
  // A list whose rows mostly repeat the keys and kinds of the row before.
  auto list = [&](bool ticks) {
    std::string out = "[";
    std::vector<Field> fields;
    const std::size_t rows = random() % 9;
    for (std::size_t i = 0; i < rows; ++i) {
      // One roll in 16 decides the row: 0 writes a non-object, 1 to 3 draw new fields, 4 adds one,
      // 5 swaps the first and last keys, 6 changes one kind, and the rest repeat the fields as
      // they are.
      const unsigned roll = random() % 16;
      if (roll == 0) {
        out += (i ? "," : "") + pick(not_objects);
        // The fields are left alone, so the next object can still resemble the last object with a
        // non-object lying in between.
        continue;
      }
      if (fields.empty() || roll < 4) {
        fields.clear();
        // One time in eight the row is long, with 16 to 29 fields; otherwise it has 0 to 8. A
        // count of 0 writes an empty object and leaves fields empty, so the next object draws
        // afresh.
        const std::size_t count = random() % 8 == 0 ? 16 + random() % 14 : random() % 9;
        // Now and then from three neighbouring keys only, so that keys come twice in a row.
        const bool few = random() % 3 == 0;
        // 20 is where the tick keys start. Otherwise a narrow draw starts at 0 to 8 and takes
        // three neighbours, for example 8, 9 and 10: delta, delta_ratio and spread.
        const std::size_t first = ticks && random() % 2 ? 20 : few ? random() % 9 : 0;
        const std::size_t choices = first == 20 || few ? 3 : keys.size();
        for (std::size_t k = 0; k < count; ++k) fields.push_back({keys[first + random() % choices], kind()});
      } else if (roll == 4) {
        fields.push_back({pick(keys), kind()});
      } else if (roll == 5 && fields.size() > 1) {
        // Only the keys change places; each position keeps its kind, so the order of value types
        // is that of the row before while the names differ.
        std::swap(fields.front().key, fields.back().key);
      } else if (roll == 6) {
        // The modulo is never by zero, because empty fields have already been sent to the branch
        // that draws new ones.
        fields[random() % fields.size()].kind = kind();
      }
      out += (i ? "," : "") + row_of(fields);
    }
    return out + "]";
  };

  MarketParser parser;
  std::vector<BrokerMarketSnapshot> kept;  // some snapshots stay held while later ones are parsed
  int compared = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::pair<std::string, std::string>> lists;  // key, list text
    std::string text = "{";
    auto add = [&](const std::string& key, const std::string& json) {
      text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":") + json;
    };
    if (random() % 2) add("symbol_rules", R"({"point":0.01,"nested":[{"a":"b"},[1,2.5]]})");
    const std::size_t count = 1 + random() % 4;
    for (std::size_t i = 0; i < count; ++i) {
      const bool ticks = random() % 4 == 0;
      const std::string key = ticks ? "recent_ticks" : std::string(timeframe_key(kTimeframes[random() % 6]));
      lists.emplace_back(key, list(ticks));
      add(key, lists.back().second);
      if (random() % 3 == 0) add("bid", random() % 2 ? R"("x")" : R"({"a":[1,{"b":2}]})");
    }
    text += "}";
    // A key that comes twice reads as its last list.
    std::vector<std::pair<std::string, std::string>> last;
    // Walks from the back and keeps the first list met for each key, which is the last one in the
    // text.
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
      if (std::none_of(last.begin(), last.end(), [&](const auto& seen) { return seen.first == it->first; })) last.push_back(*it);
    }
    BrokerMarketSnapshot snapshot = parser.parse(text);
    for (const auto& [key, json] : last) {
      if (key == "recent_ticks") {
        const std::vector<Tick> want = detail::read_ticks_field_by_field(json);
        const std::vector<Tick>& got = snapshot.recent_ticks();
        ASSERT_EQ(got.size(), want.size()) << json;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].time_msc, want[i].time_msc) << json;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].bid), std::bit_cast<std::uint64_t>(want[i].bid)) << json;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].ask), std::bit_cast<std::uint64_t>(want[i].ask)) << json;
        }
        continue;
      }
      const BarSeries want = detail::read_bars_field_by_field(json);
      // The key came from timeframe_key, so looking it up again finds a timeframe and the optional
      // can be dereferenced.
      const BarSeries& got = snapshot.bars(*timeframe_from_key(key));
      ASSERT_EQ(got.size(), want.size()) << json;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(bar_difference(got[i], want[i]), "") << "row " << i << " of " << json;
        ++compared;
      }
    }
    // Bars converted in place go back to the parser with UTC times on them.
    if (random() % 3 == 0) kept.push_back(random() % 2 ? std::move(snapshot) : convert_bar_times(std::move(snapshot), 3600));
    // Letting the oldest go frees lists that were filled several rounds ago, so reuse is not
    // limited to the lists of the parse just before.
    if (kept.size() > 3) kept.erase(kept.begin());
  }
  // Without this floor, a change to the generator that produced hardly any bars would let the test
  // pass while comparing almost nothing.
  EXPECT_GT(compared, 3000);  // the generator reaches the rows it is meant to
}

TEST(MarketFreshness, UsableMarkets) {
  const BrokerMarketSnapshot good = parse(market_json(30, 0));
  // The age limit includes 10 s itself. The checks below pass an age of 0, so what refuses the
  // market there is the empty list, the missing timeframe or the blank symbol.
  EXPECT_TRUE(market_is_usable(good, 10.0));
  EXPECT_FALSE(market_is_usable(good, 10.5));
  Json json = market_json(30, 0);
  json["h1"] = Json::array();
  EXPECT_FALSE(market_is_usable(parse(json), 0.0));
  json = market_json(30, 0);
  json.erase("m15");
  EXPECT_FALSE(market_is_usable(parse(json), 0.0));
  json = market_json(30, 0);
  json["symbol"] = "";
  EXPECT_FALSE(market_is_usable(parse(json), 0.0));
}

TEST(MarketFreshness, ExecutableQuotes) {
  // The symbol is compared without regard to case, but its suffix counts. Equal bid and ask are
  // accepted, a bid above the ask or of zero is not. An age of 5 s passes and 6 s fails, and an
  // absent or unreadable age refuses the quote instead of counting as fresh.
  struct Case {
    Json bid;
    Json ask;
    Json quote_age;  // null: absent
    const char* expected_symbol;
    bool expected;
  } cases[] = {
      {2350.1, 2350.3, 1.0, "XAUUSDc", true},  {2350.1, 2350.3, 1.0, "xauusdc", true},
      {2350.1, 2350.1, 5.0, "XAUUSDc", true},  {2350.1, 2350.3, 1.0, "XAUUSD", false},
      {0.0, 2350.3, 1.0, "XAUUSDc", false},    {2350.3, 2350.1, 1.0, "XAUUSDc", false},
      {2350.1, 2350.3, 6.0, "XAUUSDc", false}, {2350.1, 2350.3, nullptr, "XAUUSDc", false},
      {"abc", 2350.3, 1.0, "XAUUSDc", false},  {2350.1, 2350.3, "stale", "XAUUSDc", false},
  };
  for (const Case& c : cases) {
    Json json = market_json(30, 0);
    json["bid"] = c.bid;
    json["ask"] = c.ask;
    if (!c.quote_age.is_null()) json["quote_age_seconds"] = c.quote_age;
    EXPECT_EQ(has_executable_quote(parse(json), c.expected_symbol), c.expected)
        << c.bid << " " << c.ask << " " << c.quote_age << " " << c.expected_symbol;
  }
}

TEST(SymbolRulesTest, ReadsEveryKeyAndTheLossPerTick) {
  Json json = market_json(30, 0);
  json["symbol_rules"] = FakeMarket::default_symbol_rules();
  // A zero here means the loss is not known, so loss_per_tick() passes over it and takes
  // tick_value_loss, 0.02.
  json["symbol_rules"]["calculated_tick_loss"] = 0;
  json["symbol_rules"]["tick_value_loss"] = 0.02;
  json["symbol_rules"]["spread_points"] = "25";
  json["symbol_rules"]["commission_round_trip"] = 7.0;
  const SymbolRules rules = parse(json).symbol_rules();
  // Expected values for keys not set above depend on FakeMarket::default_symbol_rules(), so
  // changing that fake changes what has to be expected here.
  EXPECT_EQ(rules.digits, 2);
  EXPECT_EQ(rules.tick_size, 0.01);
  EXPECT_EQ(rules.volume_step, 0.01);
  EXPECT_EQ(rules.contract_size, 100.0);
  EXPECT_EQ(rules.spread_points, 25.0);
  EXPECT_EQ(rules.tick_value_profit, 0.01);
  EXPECT_EQ(rules.estimated_round_trip_cost, 0.2);
  EXPECT_EQ(rules.commission_round_trip, 7.0);
  EXPECT_EQ(rules.loss_per_tick(), 0.02);
  // With neither loss figure given, tick_value is the fallback. Rules read from something that is
  // not an object give 0.0, so a caller that divides by the loss per tick has to check for zero
  // first.
  SymbolRules none;
  none.tick_value = 0.5;
  EXPECT_EQ(none.loss_per_tick(), 0.5);
  EXPECT_EQ(SymbolRules::from_json("x").loss_per_tick(), 0.0);
}

}  // namespace
}  // namespace brightloom
