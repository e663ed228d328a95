/*
 * Checks how broker market data, order flow, reviews and AI answers are cut down to bounded JSON,
 * and how a detected broker symbol is written back to the settings. A snapshot becomes a full
 * context first; forecast, decision and review views are then cut from that context by profile,
 * keeping the newest bars. Other helpers pick out listed keys and shorten text by characters
 * rather than bytes. The last group works on a real config file in a temporary directory, where
 * the settings in memory and on disk must agree and concurrent writers must not lose each other's
 * keys.
 */
#include "brightloom/pure_ai/market_context.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "support/bar_fixtures.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::pure_ai::detail {
namespace {

using testing::TempDir;

constexpr const char* kFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};

// The default of 300 bars is more than the largest window of 240, so each list is really cut.
// Tests that need short history pass a smaller count.
BrokerMarketSnapshot full_snapshot(int bars = 300) {
  testing::MarketRecipe fixture;
  fixture.count = bars;
  return testing::market_snapshot(fixture);
}

// Appends whole pieces, so a multi-byte character is never split and the count equals the number
// of characters when the piece is one character.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A context whose bar lists hold the numbers 0..299, so a cut shows which bars it kept.
Json numbered_context() {
  Json frames = Json::object();
  for (const char* frame : kFrames) {
    Json bars = Json::array();
    for (int i = 0; i < 300; ++i) bars.push_back(i);
    frames[frame] = std::move(bars);
  }
  return Json{{"source", "MT5 Broker"},
              {"symbol", "XAUUSDc"},
              {"bid", 2000.1},
              {"timeframes", std::move(frames)},
              {"market_structure_map", {{"state", "x"}}}};
}

// Sizes of the lists under `timeframes`, by frame; a frame left out is absent.
std::map<std::string, std::size_t> sizes(const Json& frames) {
  std::map<std::string, std::size_t> out;
  // Market bars are plain arrays, while order-flow frames are objects that hold the array under
  // "bars"; both shapes are measured here.
  for (const auto& [key, value] : frames.items()) out[key] = value.is_array() ? value.size() : value["bars"].size();
  return out;
}

using Sizes = std::map<std::string, std::size_t>;

TEST(TraderContext, FullContextCutsBarsAndCopiesTheEvidence) {
  const BrokerMarketSnapshot snapshot = full_snapshot();
  const Json context = _context(snapshot, testing::FakeClock());
  // Comparing the keys as a vector fixes their order as well as the set, so an added, dropped or
  // reordered key fails the test.
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "symbol", "bid", "ask", "latest_bar_age_seconds", "timeframes",
                                            "market_evolution", "regime_outlook", "micro_regime",
                                            "consolidated_key_zones", "timeframe_features"}));
  EXPECT_EQ(context["source"], "MT5 Broker");
  EXPECT_EQ(context["symbol"], "XAUUSDc");
  EXPECT_EQ(context["bid"], snapshot.field("bid"));
  EXPECT_EQ(context["latest_bar_age_seconds"], snapshot.field("latest_bar_age_seconds"));
  EXPECT_EQ(sizes(context["timeframes"]),
            (Sizes{{"m1", 240}, {"m5", 180}, {"m15", 160}, {"h1", 120}, {"h4", 90}, {"d1", 45}}));
  // The last bar of the cut list equals the snapshot's newest bar, which shows that old bars are
  // dropped from the front.
  EXPECT_EQ(context["timeframes"]["m1"].back(), bar_to_json(snapshot.m1().back()));
  ASSERT_EQ(context["timeframe_features"].size(), 6u);
  for (const auto& [frame, feature] : context["timeframe_features"].items()) {
    // The features keep indicators such as atr14 but carry no bar list of their own; the bars stay
    // under "timeframes".
    EXPECT_FALSE(feature.contains("recent_bars")) << frame;
    EXPECT_TRUE(feature.contains("atr14")) << frame;
  }
  EXPECT_TRUE(context["market_evolution"].contains("past_4_hours"));
  EXPECT_TRUE(context["consolidated_key_zones"].is_array());
  EXPECT_FALSE(context.contains("symbol_rules"));
}

TEST(TraderContext, MissingQuotesFallBackToTheLastM1CloseAndMissingBasicsFail) {
  // Forty bars are fewer than the smallest window of 45, so this also shows that a short history
  // is accepted.
  BrokerMarketSnapshot snapshot = full_snapshot(40);
  // A zero quote counts as missing, just like an absent one, and both are replaced by the close of
  // the newest M1 bar.
  snapshot.fields()["bid"] = 0;
  snapshot.fields().erase("ask");
  const Json context = _context(snapshot, testing::FakeClock());
  EXPECT_EQ(context["bid"], snapshot.m1().back().close);
  EXPECT_EQ(context["ask"], snapshot.m1().back().close);

  BrokerMarketSnapshot no_symbol = full_snapshot(40);
  no_symbol.fields().erase("symbol");
  EXPECT_THROW(_context(no_symbol, testing::FakeClock()), KeyError);

  // This snapshot still has a zero bid and no ask. Once the M1 bars are gone there is no close to
  // fall back on, so the context fails rather than carry an invented price.
  snapshot.set_bars(Timeframe::kM1, BarSeries{});
  EXPECT_THROW(_context(snapshot, testing::FakeClock()), KeyError);
}

TEST(TraderContext, ForecastAndDecisionWindowsByProfile) {
  const Json context = numbered_context();
  struct Case {
    Json profile;
    Sizes forecast;
    Sizes decision;
  };
  // These windows also serve as the default: the unknown key "intraday" and a null profile get the
  // same cuts as "short".
  const Sizes short_forecast{{"m1", 120}, {"m5", 90}, {"m15", 60}, {"h1", 30}, {"h4", 12}, {"d1", 6}};
  const Sizes short_decision{{"m1", 60}, {"m5", 52}, {"m15", 30}, {"h1", 15}, {"h4", 8}, {"d1", 4}};
  const std::vector<Case> cases = {
      {Json{{"key", "scalp"}},
       {{"m1", 100}, {"m5", 60}, {"m15", 32}, {"h1", 12}, {"h4", 6}, {"d1", 3}},
       {{"m1", 75}, {"m5", 45}, {"m15", 24}, {"h1", 10}, {"h4", 6}, {"d1", 3}}},
      {Json{{"key", "short"}}, short_forecast, short_decision},
      {Json{{"key", "swing"}},
       {{"m1", 50}, {"m5", 90}, {"m15", 120}, {"h1", 90}, {"h4", 45}, {"d1", 18}},
       {{"m1", 25}, {"m5", 45}, {"m15", 60}, {"h1", 45}, {"h4", 24}, {"d1", 9}}},
      {Json{{"key", "position"}},
       {{"m1", 25}, {"m5", 45}, {"m15", 90}, {"h1", 120}, {"h4", 90}, {"d1", 36}},
       {{"m1", 15}, {"m5", 24}, {"m15", 45}, {"h1", 60}, {"h4", 45}, {"d1", 18}}},
      {Json{{"key", "intraday"}}, short_forecast, short_decision},
      {Json(), short_forecast, short_decision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    const Json forecast = _forecast_context(context, c.profile);
    EXPECT_EQ(sizes(forecast["timeframes"]), c.forecast);
    // The bars are numbered 0 to 299, so a last value of 299 proves that the newest end was kept.
    EXPECT_EQ(forecast["timeframes"]["m1"].back(), 299);
    EXPECT_EQ(sizes(_decision_context(context, c.profile)["timeframes"]), c.decision);
    // Every other key stays, bar lists come last.
    EXPECT_EQ(forecast["market_structure_map"], context["market_structure_map"]);
    // The input has "timeframes" before "market_structure_map", yet the result puts it last. The
    // expected order would catch an in-place replacement of the bar lists.
    std::vector<std::string> keys;
    for (const auto& [key, value] : forecast.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"source", "symbol", "bid", "market_structure_map", "timeframes"}));
  }
}

TEST(TraderContext, DecisionContextFocusInstructionAndM5Floor) {
  const Json context = numbered_context();
  // An M5 floor reduces the M1 window from the usual 60 bars to 12 and leaves the 52 M5 bars
  // alone. The first remaining M1 bar is therefore 300 - 12 = 288.
  const Json btc_short{{"key", "short"},
                       {"minimum_decision_timeframe", "m5"},
                       {"decision_floor_instruction", "M5 decides, M1 only confirms."}};
  const Json decision = _decision_context(context, btc_short);
  EXPECT_EQ(decision["timeframes"]["m1"].size(), 12u);
  EXPECT_EQ(decision["timeframes"]["m1"].front(), 288);
  EXPECT_EQ(decision["timeframes"]["m5"].size(), 52u);
  // The profile's own instruction is used word for word; without one, as for swing below, a
  // general sentence is built around the profile key.
  EXPECT_EQ(decision["focus_instruction"], "M5 decides, M1 only confirms.");

  const Json swing = _decision_context(context, Json{{"key", "swing"}});
  EXPECT_EQ(swing["focus_instruction"],
            "Use the selected swing profile: executable timing still needs fresh lower-timeframe confirmation, while "
            "profile-appropriate higher timeframes determine thesis and horizon.");

  // The review view takes no profile, so its windows are fixed.
  const Json review = _review_market(context);
  EXPECT_EQ(sizes(review["timeframes"]),
            (Sizes{{"m1", 20}, {"m5", 20}, {"m15", 20}, {"h1", 15}, {"h4", 8}, {"d1", 4}}));
  EXPECT_EQ(review["timeframes"]["m1"].back(), 299);
  EXPECT_TRUE(review.contains("focus_instruction"));
}

TEST(TraderContext, OrderFlowBarsByProfile) {
  const BrokerMarketSnapshot snapshot = full_snapshot(150);
  struct Case {
    Json profile;
    Sizes kept;
  };
  // Each profile also chooses which frames are present at all: swing drops M1 and D1, for example.
  // An unknown or null profile shares one set of windows, and unlike the forecast windows it is
  // not the same as "short".
  const std::vector<Case> cases = {
      {Json{{"key", "scalp"}}, {{"m1", 100}, {"m5", 60}, {"m15", 32}}},
      {Json{{"key", "short"}}, {{"m1", 100}, {"m5", 90}, {"m15", 60}, {"h1", 15}}},
      {Json{{"key", "swing"}}, {{"m5", 90}, {"m15", 120}, {"h1", 75}, {"h4", 30}}},
      {Json{{"key", "position"}}, {{"m15", 90}, {"h1", 120}, {"h4", 75}, {"d1", 30}}},
      {Json{{"key", "other"}}, {{"m1", 80}, {"m5", 72}, {"m15", 48}, {"h1", 12}}},
      {Json(), {{"m1", 80}, {"m5", 72}, {"m15", 48}, {"h1", 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.dump());
    const BrokerMarketSnapshot cut = _market_for_delta(snapshot, c.profile);
    Sizes kept;
    for (Timeframe frame : kTimeframes) {
      // A dropped frame has no entry in the cut snapshot, so it is skipped here and must also be
      // absent from the expected map.
      if (!cut.has_bars(frame)) continue;
      kept[std::string(timeframe_key(frame))] = cut.bars(frame).size();
      EXPECT_EQ(cut.bars(frame).back().time, snapshot.bars(frame).back().time);
    }
    EXPECT_EQ(kept, c.kept);
    // Only bars are carried over. Code that receives the cut snapshot cannot read the quote or the
    // symbol from it.
    EXPECT_TRUE(cut.fields().empty());
  }
}

TEST(TraderContext, CompactOrderFlow) {
  Json frames = Json::object();
  for (const char* frame : kFrames) {
    Json bars = Json::array();
    for (int i = 0; i < 100; ++i) bars.push_back(Json{{"mt5_bar_time", i}, {"binance_delta", i}});
    frames[frame] = Json{{"requested_mt5_bars", 100}, {"aligned_bars", 100}, {"bars", std::move(bars)}};
  }
  const Json flow{{"source", "Binance Futures"}, {"available", true}, {"timeframes", frames}, {"generated_at", 5}};

  const Json short_flow = _compact_delta(flow, Json{{"key", "short"}});
  EXPECT_EQ(sizes(short_flow["timeframes"]), (Sizes{{"m1", 65}, {"m5", 52}, {"m15", 30}, {"h1", 10}}));
  // aligned_bars is rewritten to the number of bars kept, while requested_mt5_bars still tells how
  // many were asked for originally.
  EXPECT_EQ(short_flow["timeframes"]["m1"]["aligned_bars"], 65);
  EXPECT_EQ(short_flow["timeframes"]["m1"]["requested_mt5_bars"], 100);
  EXPECT_EQ(short_flow["timeframes"]["m1"]["bars"].back()["mt5_bar_time"], 99);
  EXPECT_EQ(short_flow["generated_at"], 5);
  EXPECT_EQ(sizes(_compact_delta(flow, Json{{"key", "position"}})["timeframes"]),
            (Sizes{{"m15", 45}, {"h1", 60}, {"h4", 36}, {"d1", 18}}));
  // There is no default here: an unknown or null profile yields no frames at all, in contrast to
  // the market windows above.
  EXPECT_EQ(_compact_delta(flow, Json{{"key", "weekly"}})["timeframes"], Json::object());
  EXPECT_EQ(_compact_delta(flow, Json())["timeframes"], Json::object());

  // Flow marked as unavailable, or a value that is not an object, passes through unchanged, so the
  // stated reason reaches the reader.
  const Json unavailable{{"available", false}, {"usage", "no_compatible_delta_symbol_mt5_prices_only"}};
  EXPECT_EQ(_compact_delta(unavailable, Json{{"key", "short"}}), unavailable);
  EXPECT_EQ(_compact_delta(Json("offline"), Json{{"key", "short"}}), Json("offline"));
}

TEST(TraderContext, FeedbackKeepsOnlyTheFeedbackKeys) {
  // Selection is by key and not by value, so temporary_constraint is kept although it is null.
  // Unlisted keys, such as the full review list, are dropped.
  const Json review{{"reviews", Json::array({1, 2})},
                    {"latest_review", "ok"},
                    {"temporary_constraint", nullptr},
                    {"review_time", "2026-01-01T00:00:00Z"},
                    {"secret_notes", "x"}};
  EXPECT_EQ(
      _compact_feedback(review),
      (Json{{"latest_review", "ok"}, {"review_time", "2026-01-01T00:00:00Z"}, {"temporary_constraint", nullptr}}));
  EXPECT_TRUE(_compact_feedback(Json::array()).is_null());
}

TEST(TraderContext, BriefTextCutsByCharacter) {
  EXPECT_EQ(_brief_ai_text(Json()), "");
  // Trimming covers the full-width space U+3000 as well as ASCII whitespace.
  EXPECT_EQ(_brief_ai_text(Json("  \u3000保持结构 \n")), "保持结构");
  // The default limit is 520 characters. Each one takes three bytes in UTF-8, so a cut by bytes
  // would keep far fewer.
  EXPECT_EQ(_brief_ai_text(Json(repeat("涨", 600))), repeat("涨", 520));
  // A limit of 0 is raised to 1, so text that is present does not vanish altogether.
  EXPECT_EQ(_brief_ai_text(Json("abc"), 0), "a");
  EXPECT_EQ(_brief_ai_text(Json(12.5)), "12.5");
}

TEST(TraderContext, Ai1ThesisCardBoundsEveryGroup) {
  // The input goes over each limit at once: too many keys, an overlong text, and a list with too
  // many items whose first text is too long as well.
  Json scenario = Json::object();
  for (int i = 0; i < 20; ++i) scenario["k" + std::to_string(i)] = i;
  scenario["k0"] = repeat("路", 400);
  scenario["k1"] = Json::array({repeat("a", 300), 2, 3, 4, 5, 6, 7, 8});
  Json evidence = Json::array();
  for (int i = 0; i < 8; ++i) evidence.push_back(repeat("证", 300));
  const Json ai1{{"summary", repeat("总", 2000)},
                 {"regime", ""},
                 {"symbol", "XAUUSDc"},
                 {"news_risk_status", nullptr},
                 {"confidence", 64},
                 {"bullish_scenario", scenario},
                 {"first_leg_direction", "LONG"},
                 {"supporting_evidence", "只有一句"},
                 {"contrary_evidence", evidence},
                 {"unlisted", "dropped"}};
  // The card follows its own key order, so the symbol comes before the summary. Null values and
  // unlisted keys are dropped, and so is supporting_evidence, because it is a single text where a
  // list is expected.
  const Json card = _compact_ai1_for_execution(ai1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : card.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "summary", "first_leg_direction", "confidence",
                                            "bullish_scenario", "contrary_evidence", "usage_rule"}));
  EXPECT_EQ(character_count(card["summary"].get<std::string>()), 620u);
  // The limits are nested: 14 of 20 keys remain, text in a group is cut to 360 characters, a list
  // inside it to 6 items, and each text in that list to 220.
  EXPECT_EQ(card["bullish_scenario"].size(), 14u);
  EXPECT_EQ(character_count(card["bullish_scenario"]["k0"].get<std::string>()), 360u);
  EXPECT_EQ(card["bullish_scenario"]["k1"].size(), 6u);
  EXPECT_EQ(card["bullish_scenario"]["k1"][0].get<std::string>().size(), 220u);
  EXPECT_EQ(card["contrary_evidence"].size(), 6u);
  EXPECT_EQ(character_count(card["contrary_evidence"][0].get<std::string>()), 260u);
  EXPECT_EQ(card["usage_rule"], std::string(AI1_THESIS_CARD_USAGE_RULE));
  EXPECT_EQ(_compact_ai1_for_execution(Json("text")), Json::object());
}

TEST(TraderContext, ReviewRecordKeepsTheSummaries) {
  const Json orders{{"time_beijing", "2026-01-05T10:00:00+08:00"},
                    {"event", "entry_submitted"},
                    {"side", "LONG"},
                    {"plan", {{"action", "PLAN_LONG"}, {"thesis", repeat("因", 1000)}, {"stages", Json::array()}}},
                    {"ack", {{"success", true}, {"retcode", 10009}, {"order", 7}, {"pure_ai", {{"orders", 1}}}}},
                    {"debug", "x"}};
  // Lists of allowed keys apply at each level: side and debug go from the record, stages from the
  // plan, order from the ack. The thesis is cut from 1000 to 900 characters.
  EXPECT_EQ(_compact_review_record(orders),
            (Json{{"time_beijing", "2026-01-05T10:00:00+08:00"},
                  {"event", "entry_submitted"},
                  {"plan", {{"action", "PLAN_LONG"}, {"thesis", repeat("因", 900)}}},
                  {"ack", {{"success", true}, {"retcode", 10009}, {"pure_ai", {{"orders", 1}}}}}}));

  const Json ai2{
      {"time_beijing", "t"},
      {"input", {{"mt5_market", {{"symbol", "XAUUSDc"}, {"bid", 1.5}, {"timeframes", Json::object()}}}}},
      {"output",
       {{"action", "NO_TRADE"}, {"reason", repeat("r", 1500)}, {"evidence", Json::array({1})}, {"extra", 1}}}};
  const Json compact = _compact_review_record(ai2);
  EXPECT_EQ(compact["output"],
            (Json{{"action", "NO_TRADE"}, {"reason", repeat("r", 1200)}, {"evidence", Json::array({1})}}));
  // The snapshot summary has a fixed set of five keys. Values the input lacks appear as null, so a
  // reader can tell "not recorded" from a changed layout; the bars are left out.
  EXPECT_EQ(compact["market_snapshot"], (Json{{"source", nullptr},
                                              {"symbol", "XAUUSDc"},
                                              {"bid", 1.5},
                                              {"ask", nullptr},
                                              {"latest_bar_age_seconds", nullptr}}));
  EXPECT_EQ(_compact_review_record(Json(3)), Json::object());
}

// Gives each test its own data directory and a config in memory set to XAUUSD. The file is not
// created here, since each test writes the content it needs. The members depend on their order:
// root is built from tmp, and config from root.
class AdoptBrokerSymbolTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path root = tmp / "data";
  Config config = Config::defaults(root);

  void SetUp() override {
    std::filesystem::create_directories(root);
    config.set(keys::trading_symbol, "XAUUSD");
  }
  std::filesystem::path file() const { return root / "config.json"; }
};

TEST_F(AdoptBrokerSymbolTest, AdoptsInRecordAndFileKeepingOtherKeys) {
  // The extra keys show that adoption rewrites trading_symbol alone. A key the program does not
  // know must survive the save too.
  testing::write_file(file(), R"({"trading_symbol": "XAUUSD", "unknown_key": [1, 2], "analysis_interval_minutes": 7})");
  _adopt_broker_symbol(config, root, "XAUUSDc");
  EXPECT_EQ(config.get(keys::trading_symbol), "XAUUSDc");
  EXPECT_EQ(read_json_object(file()),
            (Json{{"trading_symbol", "XAUUSDc"}, {"unknown_key", {1, 2}}, {"analysis_interval_minutes", 7}}));
}

// GOLD is not accepted as a variant of the configured XAUUSD. The refusal has to come before any
// change, so both memory and file are compared afterwards.
TEST_F(AdoptBrokerSymbolTest, RefusesAnotherSymbolAndChangesNothing) {
  testing::write_file(file(), R"({"trading_symbol": "XAUUSD"})");
  try {
    _adopt_broker_symbol(config, root, "GOLD");
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "无法自动识别经纪商黄金品种");
  }
  EXPECT_EQ(config.get(keys::trading_symbol), "XAUUSD");
  EXPECT_EQ(read_json_object(file()), (Json{{"trading_symbol", "XAUUSD"}}));
}

TEST_F(AdoptBrokerSymbolTest, AnUnreadableFileKeepsTheNewSymbolInMemoryAndReportsTheSaveFailure) {
  testing::write_file(file(), "{not json");
  try {
    // The symbol is kept in the broker's own spelling, lower case included.
    _adopt_broker_symbol(config, root, "xauusdm");
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("已识别经纪商品种 xauusdm，但无法保存到设置：")) << error.what();
  }
  // Memory is updated even though the call throws, so a caller that catches this error must not
  // assume the old symbol is still in use. The damaged file is left as it was and not replaced
  // with a fresh one.
  EXPECT_EQ(config.get(keys::trading_symbol), "xauusdm");
  EXPECT_EQ(testing::read_file(file()), "{not json");
}

// The engine adopts while the settings window saves other keys: neither write may lose the other.
TEST_F(AdoptBrokerSymbolTest, AdoptingBesideASettingsSaveLosesNoKey) {
  testing::write_file(file(), R"({"trading_symbol": "XAUUSD", "analysis_interval_minutes": 1})");
  // Each key has a single writer, so its final value is that thread's last write. The file is
  // read, changed and written as a whole, which means the two savers must exclude each other or
  // one would restore the other's old value.
  constexpr int kRounds = 30;
  std::thread engine([&] {
    // The last round has i = 29, which is odd, so the run ends on XAUUSDm.
    for (int i = 0; i < kRounds; ++i) _adopt_broker_symbol(config, root, i % 2 ? "XAUUSDm" : "XAUUSDc");
  });
  std::thread window([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Both threads also write to the same Config object, so the test relies on its access being
      // synchronised as well as on the file update.
      config.set(keys::analysis_interval_minutes, i);
      update_config_file(root, Json{{"analysis_interval_minutes", i}});
    }
  });
  // Both threads must finish before the results are read; destroying a std::thread that was not
  // joined would also end the program.
  engine.join();
  window.join();
  const Json saved = read_json_object(file());
  EXPECT_EQ(saved["trading_symbol"], "XAUUSDm");
  EXPECT_EQ(saved["analysis_interval_minutes"], kRounds - 1);
  EXPECT_EQ(config.get(keys::trading_symbol), "XAUUSDm");
  EXPECT_EQ(config.get(keys::analysis_interval_minutes), kRounds - 1);
}

}  // namespace
}  // namespace brightloom::pure_ai::detail
