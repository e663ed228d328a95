/*
 * Checks how a decision state is turned into JSON text that fits a byte bound. The serializer
 * tries up to three stages, each keeping less than the one before, and the helpers here build
 * states large enough to force a chosen stage. Most tests parse the text back and compare what
 * survived, since the cuts depend on key, position, depth and length. The later tests call the
 * market, catalogue and content helpers directly, where their rules show without the byte bound.
 */
#include "brightloom/qorv/qorv_state.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/secret_keys.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/qorv/qorv_state_internal.h"

namespace brightloom {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// Every key of `value`, at any depth.
void collect_keys(const Json& value, std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      keys.push_back(key);
      collect_keys(item, keys);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_keys(item, keys);
  }
}

// Bar i carries its index in every price and in its time, so an expected value tells which bars
// were kept: the last 24 of 30 start at index 6, which has open 106.0. The keys spread and
// tick_volume are extra, there to show where bars lose fields.
Json bars(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back(Json{{"time", 1700000000 + 60 * i}, {"open", 100.0 + i}, {"high", 101.0 + i}, {"low", 99.0 + i},
                       {"close", 100.5 + i}, {"volume", 10 + i}, {"spread", 2}, {"tick_volume", 7}});
  }
  return out;
}

// A long filler that no stage keeps.
Json filler(int entries) {
  // Each text has 1200 characters, the longest that stage one leaves whole, so 60 entries give
  // 72,000 characters and exceed the real bound of 49,152 bytes by themselves.
  Json out = Json::object();
  for (int i = 0; i < entries; ++i) out["note_" + std::to_string(i)] = std::string(1200, 'n');
  return out;
}

// The three stage texts of one state, forced with byte bounds just below the earlier stages.
struct Stages {
  std::string one, two, three;
};
Stages stages(const Json& state) {
  Stages s;
  // A bound of 2^30 bytes lets the first stage through whatever its size.
  s.one = _serialize_qorv_state(state, 1u << 30);
  // One byte too few rejects stage one. The result is stage two only if its text fits this bound,
  // so callers add filler that the second stage drops.
  s.two = _serialize_qorv_state(state, s.one.size() - 1);
  // Ten bytes are fewer than any stage needs; the last stage is returned even though it is over
  // the bound too.
  s.three = _serialize_qorv_state(state, 10);
  return s;
}

TEST(QorvState, TheByteBoundIsInclusiveAndTruncationIsMarked) {
  Json state = {{"role", "ai1"}, {"content", {{"ai1", {{"regime", "RANGE"}}}, {"history", filler(60)}}}};
  const std::string one = loose::dump_compact(_bounded_qorv_state(state));
  // A text exactly as long as the bound is returned unchanged; one byte less, below, switches to
  // the next stage and sets the marker.
  EXPECT_EQ(_serialize_qorv_state(state, one.size()), one);
  const Json cut = parse(_serialize_qorv_state(state, one.size() - 1));
  EXPECT_EQ(cut["context_truncated"], true);
  EXPECT_FALSE(cut["content"].contains("history"));
  EXPECT_EQ(cut["content"]["ai1"], (Json{{"regime", "RANGE"}}));

  // The real bound: pad a state so that its stage-one text is exactly 49,152 bytes.
  Json padded = {{"role", "ai1"}, {"content", {{"pad", ""}}}};
  // The size is measured on the bounded form, not on the raw state, because that is the text
  // compared with the bound.
  const std::size_t base = loose::dump_compact(_bounded_qorv_state(padded)).size();
  // This reference stays valid because the loop adds keys inside content and none to padded
  // itself.
  Json& content = padded["content"];
  std::size_t missing = _QORV_STATE_MAX_BYTES - base;
  for (int i = 0; missing > 0; ++i) {
    const std::string key = "p" + std::to_string(i);
    // The six extra bytes are the comma, the colon and four quotes, so key p0 costs 8 bytes before
    // its text.
    const std::size_t overhead = key.size() + 6;  // ,"key":""
    // A longer text would be cut to 1200 characters and add no more bytes. The subtraction cannot
    // wrap, since the loop goes on only while more than 1200 bytes are still needed.
    const std::size_t room = std::min<std::size_t>(missing - overhead, 1200);
    content[key] = std::string(room, 'x');
    missing = _QORV_STATE_MAX_BYTES - loose::dump_compact(_bounded_qorv_state(padded)).size();
    // The rest goes into pad, whose key and quotes are already counted, so each y adds exactly one
    // byte and the total lands on the bound.
    if (missing <= 1200) {
      content["pad"] = std::string(missing, 'y');
      break;
    }
  }
  const std::string exact = _serialize_qorv_state(padded);
  ASSERT_EQ(exact.size(), _QORV_STATE_MAX_BYTES);
  EXPECT_EQ(exact.find("context_truncated"), std::string::npos);
  // One more byte must tip the state into the next stage. This works only while pad is below the
  // 1200-character cut, which would otherwise swallow the added y.
  content["pad"] = content["pad"].get<std::string>() + "y";
  EXPECT_NE(_serialize_qorv_state(padded).find("\"context_truncated\":true"), std::string::npos);
}

TEST(QorvState, CredentialsNeverLeaveAtAnyDepthWhileMaxTokensStays) {
  // The names mix case, hyphens and underscores, and each value is unique so that a leak can be
  // traced. The key max_tokens contains "token" but is a plain setting, so a simple substring
  // match would wrongly drop it.
  const Json secrets = {{"api_key", "s1"},          {"Authorization", "s2"}, {"Bridge-Token", "s3"},
                        {"exchange_secret", "s4"},  {"user_token", "s5"},    {"PASSWORD", "s6"},
                        {"refresh_token", "s7"},    {"max_tokens", 512}};
  Json nested = secrets;
  nested["inner"] = Json::array({secrets, Json{{"deeper", secrets}}});
  // The credentials sit in sections that later stages keep, such as ai1, the market's micro_regime
  // and the catalogue. Placed only in dropped sections, they would vanish without testing the
  // filter.
  const Json state = {{"role", "ai2"},
                      {"content",
                       {{"ai1", nested},
                        {"account_exposure", nested},
                        {"market", {{"bid", 1.0}, {"ask", 1.1}, {"micro_regime", nested}}},
                        {"history", filler(60)}}},
                      {"candidate_catalog", Json::array({nested})}};
  const Stages s = stages(state);
  for (const std::string* text : {&s.one, &s.two, &s.three}) {
    std::vector<std::string> keys;
    collect_keys(parse(*text), keys);
    for (const auto& key : keys) EXPECT_FALSE(is_secret_key(key)) << key << " in " << text->substr(0, 120);
    // Searching for values as well as names catches a credential copied under a harmless key. The
    // quotes make it match a whole JSON string only.
    for (const char* value : {"\"s1\"", "\"s2\"", "\"s3\"", "\"s4\"", "\"s5\"", "\"s6\"", "\"s7\""}) {
      EXPECT_EQ(text->find(value), std::string::npos) << value;
    }
    // This also proves that the nested sections reached every stage, so the checks above did not
    // pass on an empty state.
    EXPECT_NE(text->find("\"max_tokens\":512"), std::string::npos) << text->substr(0, 200);
  }
}

TEST(QorvState, StageOneCutsObjectsArraysTextsAndDepth) {
  Json wide = Json::object();
  for (int i = 0; i < 100; ++i) wide["k" + std::to_string(100 + i)] = i;
  wide["k101"] = "ignored";  // existing key: order unchanged
  Json guarded = Json::object();
  // The credential comes first and uses one of the 80 places: token and v0 to v78 are looked at,
  // and 79 entries remain.
  guarded["token"] = "x";
  for (int i = 0; i < 90; ++i) guarded["v" + std::to_string(i)] = i;
  std::string chinese;
  // The character takes three bytes in UTF-8, so 1300 of them are 3900 bytes. The cut counts
  // characters, which leaves 1200 of them, or 3600 bytes, and never splits one.
  for (int i = 0; i < 1300; ++i) chinese += "金";
  Json deep = "bottom";
  for (int i = 0; i < 8; ++i) deep = Json{{"d", deep}};
  const Json state = {{"role", "ai1"},
                      {"content",
                       {{"wide", wide}, {"guarded", guarded}, {"bars", bars(30)}, {"reason", std::string(1500, 'r')},
                        {"chinese", chinese},
                        {"deep", deep}}}};
  // With the default bound this state still fits after the first cuts, so only stage one is seen
  // here.
  const Json one = parse(_serialize_qorv_state(state));
  const Json& content = one["content"];
  ASSERT_EQ(content["wide"].size(), 80u);
  EXPECT_EQ(content["wide"].begin().key(), "k100");
  EXPECT_EQ(content["wide"].items().begin().value(), 0);
  EXPECT_EQ(content["guarded"].size(), 79u) << "a dropped credential is not replaced by a later entry";
  ASSERT_EQ(content["bars"].size(), 24u);
  EXPECT_EQ(content["bars"][0]["time"], 1700000000 + 60 * 6);
  EXPECT_EQ(content["reason"].get<std::string>().size(), 1200u);
  EXPECT_EQ(character_count(content["chinese"].get<std::string>()), 1200u);
  // envelope 0, content 1, deep 2 ... the value at depth 7 is trimmed
  Json at = content["deep"];
  // The value of deep is at depth 2 and four steps lead to depth 6, whose own d is at depth 7 and
  // holds the marker in place of the remaining levels.
  for (int depth = 2; depth < 6; ++depth) at = at["d"];
  EXPECT_EQ(at, (Json{{"d", std::string(QORV_TRIMMED)}}));
}

TEST(QorvState, ReasonsShrinkStageByStageAndOnlyDecisionKeysSurvive) {
  const std::string reason(1500, 'r');
  Json catalog = Json::array();
  for (int i = 0; i < 24; ++i) {
    // Row 23 alone has an empty identifier. Stage two keeps rows 8 to 23, which is 16; stage three
    // also drops row 23 and keeps 15.
    catalog.push_back(Json{{"candidate_id", i == 23 ? "" : "trader_pullback:long:" + std::to_string(i)},
                           {"side", "LONG"},         {"entry_type", "LIMIT"},   {"execution", "TRADER"},
                           {"strategy_kind", "TRADER_PULLBACK"}, {"entry_price", 100.0 + i},
                           {"stop_price", 99.0},     {"take_profit_price", 102.0}, {"expires_minutes", 5},
                           {"pending_levels", 0},    {"summary", "s"}});
  }
  const Json state = {{"role", "ai2"},
                      {"content",
                       {{"cycle_id", "c-1"},
                        {"ai1", {{"reason", reason}}},
                        {"planning_constraints", {{"x", 1}}},
                        {"micro_regime", {{"state", "QUIET"}, {"list", Json::array({1, 2, 3, 4, 5, 6, 7, 8})}}},
                        {"unlisted", {{"y", 2}}},
                        {"history", filler(60)}}},
                      {"candidate_catalog", catalog}};
  const Stages s = stages(state);
  const Json one = parse(s.one), two = parse(s.two), three = parse(s.three);
  EXPECT_EQ(one["content"]["ai1"]["reason"].get<std::string>().size(), 1200u);
  EXPECT_EQ(two["content"]["ai1"]["reason"].get<std::string>().size(), 480u);
  EXPECT_EQ(three["content"]["ai1"]["reason"].get<std::string>().size(), 100u);

  EXPECT_EQ(two["role"], "ai2");
  std::vector<std::string> second_keys;
  for (const auto& [key, value] : two["content"].items()) second_keys.push_back(key);
  // The order matters as well as the set; unlisted and history are gone because only listed
  // sections pass.
  EXPECT_EQ(second_keys, (std::vector<std::string>{"cycle_id", "ai1", "planning_constraints", "micro_regime"}));
  EXPECT_EQ(two["content"]["micro_regime"]["list"], Json::array({3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(two["candidate_catalog"].size(), 16u);
  EXPECT_EQ(two["candidate_catalog"][0]["candidate_id"], "trader_pullback:long:8");
  EXPECT_EQ(two["candidate_catalog"][0].size(), 11u);

  std::vector<std::string> third_keys;
  for (const auto& [key, value] : three["content"].items()) third_keys.push_back(key);
  EXPECT_EQ(third_keys, (std::vector<std::string>{"ai1", "micro_regime"}));
  EXPECT_EQ(three["content"]["micro_regime"]["list"], Json::array({5, 6, 7, 8}));
  ASSERT_EQ(three["candidate_catalog"].size(), 15u) << "the row without an identifier is dropped";
  // Seven fields remain per row. Row 8 is first, hence the entry price 100.0 + 8 = 108.0.
  EXPECT_EQ(three["candidate_catalog"][0],
            (Json{{"candidate_id", "trader_pullback:long:8"}, {"side", "LONG"}, {"entry_type", "LIMIT"},
                  {"execution", "TRADER"}, {"entry_price", 108.0}, {"stop_price", 99.0}, {"take_profit_price", 102.0}}));
  EXPECT_EQ(three["context_truncated"], true);
}

TEST(QorvState, OversizedNonObjectsAndTwoStepContexts) {
  Json big_array = Json::array();
  // The 24 entries hold 3 × 1200 characters each, 86,400 in all. An oversized state that is no
  // object has no sections to pick from, so an empty ai1 envelope takes its place.
  for (int i = 0; i < 24; ++i) big_array.push_back(filler(3));
  EXPECT_EQ(parse(_serialize_qorv_state(big_array)),
            (Json{{"role", "ai1"}, {"content", Json::object()}, {"candidate_catalog", Json::array()}, {"context_truncated", true}}));

  Json context = {{"symbol", "XAUUSDc"},
                  {"account", {{"equity", 1000}}},
                  {"market_structure", {{"trend", "up"}}},
                  {"recent_two_step_history", Json::array({1, 2, 3, 4, 5, 6, 7})},
                  {"unlisted", 1},
                  {"market", {{"symbol", "XAUUSDc"}, {"bid", 1.0}, {"ask", 1.2}, {"m1", bars(20)}, {"h4", bars(3)}}},
                  {"journal", filler(60)}};
  const Json state = {{"role", "2step_entry"}, {"content", {{"prompt", std::string(1500, 'p')}, {"context", context}}}};
  const Stages s = stages(state);
  const Json two = parse(s.two), three = parse(s.three);
  EXPECT_FALSE(two.contains("candidate_catalog") && !two["candidate_catalog"].empty());
  EXPECT_LE(two["content"]["prompt"].get<std::string>().size(), 1800u);
  EXPECT_LE(three["content"]["prompt"].get<std::string>().size(), 1200u);
  const Json& compact = two["content"]["context"];
  EXPECT_FALSE(compact.contains("unlisted"));
  EXPECT_FALSE(compact.contains("journal"));
  EXPECT_EQ(compact["recent_two_step_history"], Json::array({3, 4, 5, 6, 7}));
  // Bars directly under m1 are cut from 20 to 8 but keep all eight fields, unlike bars under
  // timeframes in the market test below.
  ASSERT_EQ(compact["market"]["m1"].size(), 8u);
  EXPECT_FALSE(compact["market"].contains("h4"));
  EXPECT_EQ(compact["market"]["m1"][0].size(), 8u);
  std::vector<std::string> third;
  for (const auto& [key, value] : three["content"]["context"].items()) third.push_back(key);
  EXPECT_EQ(third, (std::vector<std::string>{"account", "market"}));
}

TEST(QorvState, MarketsKeepTheirLastBarsFromTimeframesOnly) {
  Json market = {{"symbol", "XAUUSDc"},
                 {"bid", 2300.1},
                 {"ask", 2300.3},
                 {"symbol_rules", {{"point", 0.01}, {"tick_size", 0.01}, {"volume_step", 0.01}}},
                 {"timeframe_features",
                  {{"m5", {{"atr14", 1.5}, {"trend", "up"},
                           {"nearest_support", Json::array({{{"price", 2299.0}, {"time", 1}, {"touches", 3}}, 5,
                                                            {{"price", 2298.0}}, {{"price", 2297.0}}})}}}}},
                 {"timeframes", {{"m1", {{"recent_bars", bars(30)}, {"atr14", 0.4}}}, {"m15", bars(10)}}},
                 {"m5", bars(12)},
                 {"consolidated_key_zones", Json::array({1, 2, 3, 4, 5, 6})}};
  const Json compact = _compact_qorv_market(market);
  EXPECT_EQ(compact["symbol_rules"], (Json{{"point", 0.01}, {"tick_size", 0.01}}));
  ASSERT_EQ(compact["timeframes"]["m1"].size(), 8u);
  // The last 8 of 30 bars start at index 22: time 1700000000 + 1320, open 122.0, volume 32. The
  // keys spread and tick_volume are dropped.
  EXPECT_EQ(compact["timeframes"]["m1"][0],
            (Json{{"time", 1700000000 + 60 * 22}, {"open", 122.0}, {"high", 123.0}, {"low", 121.0}, {"close", 122.5},
                  {"volume", 32}}));
  EXPECT_EQ(compact["timeframes"]["m15"].size(), 6u);
  EXPECT_FALSE(compact["timeframes"].contains("m5")) << "bars directly under m5 are not carried";
  // The atr14 value stood beside the bars in timeframes.m1 and is moved to the features, since the
  // compact timeframe is a bare array of bars.
  EXPECT_EQ(compact["timeframe_features"]["m1"], (Json{{"atr14", 0.4}}));
  // The number 5 is skipped as no object, touches is removed from the first level, and the level
  // at 2297.0 is not kept.
  EXPECT_EQ(compact["timeframe_features"]["m5"],
            (Json{{"atr14", 1.5}, {"nearest_support", Json::array({{{"price", 2299.0}, {"time", 1}}, {{"price", 2298.0}}})}}));
  EXPECT_EQ(compact["consolidated_key_zones"], Json::array({3, 4, 5, 6}));
  EXPECT_EQ(_compact_qorv_market(Json::array()), Json::object());
}

TEST(QorvState, CatalogueRowsAreShortFormsOfTheFirst24Candidates) {
  Json candidates = Json::array();
  candidates.push_back(Json{{"candidate_id", "martingale:long:3"},
                            {"execution", "MARTINGALE_SINGLE"},
                            {"strategy_kind", "MARTINGALE"},
                            {"direction", "LONG"},
                            {"pending_orders", Json::array({1, 2, 3})},
                            {"expires_minutes", 10},
                            {"reason", std::string(300, 'z')}});
  for (int i = 0; i < 30; ++i) candidates.push_back(Json{{"candidate_id", "x:" + std::to_string(i)}, {"side", "SHORT"}});
  const Json rows = _qorv_candidate_catalog(candidates);
  ASSERT_EQ(rows.size(), 24u);
  // The side comes from direction, the level count from the three pending orders, and the summary
  // from the reason cut to 240 characters. An absent entry type becomes empty text, absent prices
  // become null.
  EXPECT_EQ(rows[0], (Json{{"candidate_id", "martingale:long:3"}, {"side", "LONG"}, {"entry_type", ""},
                           {"execution", "MARTINGALE_SINGLE"}, {"strategy_kind", "MARTINGALE"}, {"entry_price", nullptr},
                           {"stop_price", nullptr}, {"take_profit_price", nullptr}, {"expires_minutes", 10},
                           {"pending_levels", 3}, {"summary", std::string(240, 'z')}}));
  // The martingale row takes the first place, so the 24th row is x:22 and not x:23.
  EXPECT_EQ(rows[23]["candidate_id"], "x:22");

  EXPECT_EQ(_qorv_content(Json{{"content", {{"a", 1}}}}), (Json{{"a", 1}}));
  // When content is no object, the whole state serves as content, its other keys included.
  EXPECT_EQ(_qorv_content(Json{{"content", "text"}, {"b", 2}}), (Json{{"content", "text"}, {"b", 2}}));
  EXPECT_EQ(_qorv_content(Json::array()), Json::object());
}

}  // namespace
}  // namespace brightloom
