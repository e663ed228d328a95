/*
 * Checks how JSON market contexts become support and resistance contacts, and how those contacts
 * hold back entries. The first four tests pass crafted bars, quotes and zones through
 * build_market_structure_map and read the price, buffer and contacts it returns. The later tests
 * skip that step: map_with fills a map by hand for entry_structure_block or ai3_temporary_block,
 * so the gates are tested apart from the bar reading. Several cases sit on or just beside a limit,
 * so a small change in the numbers can flip the expected result.
 */
#include "brightloom/market/market_structure.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

struct Ohlc {
  double open, high, low, close;
};

// Bar times are in seconds and rise by step from start; the default of 300 suits M5, while callers
// pass 60 for M1 and 900 for M15.
Json bars_json(const std::vector<Ohlc>& bars, long long start = 1700000000, long long step = 300) {
  Json out = Json::array();
  for (size_t i = 0; i < bars.size(); ++i) {
    out.push_back(Json{{"time", start + static_cast<long long>(i) * step},
                       {"open", bars[i].open},
                       {"high", bars[i].high},
                       {"low", bars[i].low},
                       {"close", bars[i].close}});
  }
  return out;
}

// Ten M1 bars with a high-low range of 0.25 around `price`: M1 noise 0.25.
Json quiet_m1(double price) {
  std::vector<Ohlc> bars(10, Ohlc{price, price + 0.125, price - 0.125, price});
  return bars_json(bars, 1700000000, 60);
}

Json zone(double price, const std::string& role, double importance, Json frames = Json::array({"h1"})) {
  return Json{{"price", price}, {"role", role}, {"importance_score", importance}, {"timeframes", std::move(frames)}};
}

// A context whose buffer is 1.5 exactly (spread 0.5 x 3 dominates M1 noise 0.25 x 0.66) and whose
// current price is `mid`.
Json context(double mid, const std::vector<Ohlc>& m5, Json zones) {
  // The quote lies 0.25 either side of mid, so the spread is 0.5 and the midpoint is mid. The M15
  // list stays empty so that no M15 pivot competes with the zones passed in.
  return Json{{"bid", mid - 0.25},
              {"ask", mid + 0.25},
              {"timeframes", {{"m1", quiet_m1(mid)}, {"m5", bars_json(m5)}, {"m15", Json::array()}}},
              {"consolidated_key_zones", std::move(zones)}};
}

// One row of the contact table: the quote and bars to build, the zone levels to offer, and the
// state expected on each side. A level of 0 must go with an empty expected state.
struct ContactCase {
  const char* name;
  double mid;
  std::vector<Ohlc> m5;  // at most four bars, so M5 forms no pivots
  double support;        // zone levels (0: none)
  double resistance;
  const char* support_state;  // expected ("" when no contact)
  const char* resistance_state;
};

// Buffer B = 1.5 throughout; support at 100, resistance at 110 unless stated.
const ContactCase kContactCases[] = {
    {"both away", 105.0, {{105, 105.5, 104.5, 105}, {105, 105.5, 104.5, 105}}, 100.0, 110.0, "AWAY", "AWAY"},
    {"breakdown accepted: last two M5 closes below level - B", 99.0,
     {{100, 100.2, 98.0, 98.4}, {98.4, 99.2, 98.1, 98.3}}, 100.0, 110.0, "BREAKDOWN_ACCEPTED", "AWAY"},
    {"one close below is not acceptance", 99.0, {{100, 100.2, 99.0, 99.5}, {99.5, 99.6, 98.1, 98.3}}, 100.0, 110.0,
     "UNRESOLVED_LOW_CONTACT", "AWAY"},
    {"reclaimed low: dipped below level - B and back above the level", 100.2,
     {{100.5, 100.6, 98.0, 99.0}, {99.0, 100.4, 98.9, 100.1}, {100.1, 100.3, 99.9, 100.2}}, 100.0, 110.0,
     "RECLAIMED_LOW", "AWAY"},
    {"dip without reclaim stays unresolved", 99.8,
     {{100.5, 100.6, 98.0, 99.0}, {99.0, 100.4, 98.9, 99.6}, {99.6, 99.9, 99.5, 99.8}}, 100.0, 110.0,
     "UNRESOLVED_LOW_CONTACT", "AWAY"},
    {"breakout accepted: last two M5 closes above level + B", 111.0,
     {{110, 112.0, 109.8, 111.6}, {111.6, 111.9, 110.8, 111.7}}, 100.0, 110.0, "AWAY", "BREAKOUT_ACCEPTED"},
    {"rejected high: poked above level + B and back at or below the level", 109.8,
     {{109.5, 112.0, 109.4, 111.0}, {111.0, 111.1, 109.6, 110.0}, {110.0, 110.1, 109.7, 109.8}}, 100.0, 110.0,
     "AWAY", "REJECTED_HIGH"},
    {"touching the resistance unresolved", 109.6, {{109.0, 110.2, 108.9, 109.5}, {109.5, 109.9, 109.3, 109.6}}, 100.0,
     110.0, "AWAY", "UNRESOLVED_HIGH_CONTACT"},
    // |current - L| = 3.0 = 2 x B exactly: near, although the recent low stays above L + B.
    {"support exactly two buffers away is near", 100.75, {{100.75, 101.0, 100.5, 100.75}}, 97.75, 0.0,
     "UNRESOLVED_LOW_CONTACT", ""},
    {"just beyond two buffers with the low above L + B is away", 100.75, {{100.75, 101.0, 99.5, 100.75}}, 97.5, 0.0,
     "AWAY", ""},
    // A single M5 bar: no acceptance (two closes needed) but a reclaim can be read.
    {"one M5 bar can show a reclaim", 100.2, {{100.5, 100.6, 98.0, 100.2}}, 100.0, 0.0, "RECLAIMED_LOW", ""},
    {"one M5 bar never shows acceptance", 98.0, {{99.0, 99.2, 97.8, 98.0}}, 100.0, 0.0, "UNRESOLVED_LOW_CONTACT", ""},
};

// With B = 1.5, support 100 has its lower limit at 98.5: closes of 98.4 and 98.3 are an accepted
// breakdown, while 99.5 and 98.3 are not. A low of 98.0 followed by a last close of 100.2 reads as
// reclaimed, but a last close of 99.8 leaves the contact unresolved. Resistance 110 mirrors this
// with its limit at 111.5.
TEST(MarketStructureMap, ContactStatesFromCraftedBars) {
  for (const ContactCase& c : kContactCases) {
    SCOPED_TRACE(c.name);
    Json zones = Json::array();
    if (c.support > 0) zones.push_back(zone(c.support, "support", 4.5));
    if (c.resistance > 0) zones.push_back(zone(c.resistance, "resistance", 4.5));
    const MarketStructureMap map = build_market_structure_map(context(c.mid, c.m5, zones));
    EXPECT_DOUBLE_EQ(map.noise_buffer_price_units, 1.5);
    EXPECT_DOUBLE_EQ(map.current_price, c.mid);
    // The optional must be set exactly when a state is expected. ASSERT leaves the test function
    // at the first mismatch, so later rows are not run after such a failure.
    ASSERT_EQ(map.support_contact.has_value(), *c.support_state != '\0');
    ASSERT_EQ(map.resistance_contact.has_value(), *c.resistance_state != '\0');
    if (map.support_contact) {
      EXPECT_EQ(map.support_contact->state, c.support_state);
    }
    if (map.resistance_contact) {
      EXPECT_EQ(map.resistance_contact->state, c.resistance_state);
    }
  }
}

// The inputs carry more digits than the record keeps: 100.123456789 is stored as 100.12345679, the
// distance 101 - 100.123456789 as 0.87654321, and importance 4.567 as 4.57. The role is given in
// capitals to show that its case does not matter.
TEST(MarketStructureMap, RecordShapeAndRounding) {
  Json zones = Json::array({zone(100.123456789, "SUPPORT", 4.567, Json::array({"h1", "m15"}))});
  const MarketStructureMap map =
      build_market_structure_map(context(101.0, {{101, 101.2, 100.9, 101}}, std::move(zones)));
  const Json record = map.to_json();
  // Key order is part of the record's form. This order is not alphabetical, so the JSON type has
  // to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"current_price", "noise_buffer_price_units", "support_contact",
                                            "resistance_contact", "rule"}));
  EXPECT_EQ(record["rule"], std::string(kStructureContactRule));
  EXPECT_TRUE(record["resistance_contact"].is_null());
  const Json& support = record["support_contact"];
  EXPECT_EQ(loose::dump_compact(support),
            R"({"price":100.12345679,"state":"UNRESOLVED_LOW_CONTACT","distance_price_units":0.87654321,)"
            R"("importance":4.57,"timeframes":["h1","m15"]})");
  // Round trip through the stored form.
  EXPECT_EQ(MarketStructureMap::from_json(record).to_json(), record);
}

// A pivot needs two bars on each side, so of five bars only the middle one can qualify. That one
// bar supplies both a high and a low pivot, hence one resistance and one support candidate.
TEST(MarketStructureMap, PivotCandidatesAndChoice) {
  // M5 pivots (window 2): a high of 103 and a low of 97 in the middle of five bars.
  const std::vector<Ohlc> m5 = {{100, 100.5, 99.5, 100},
                                {100, 101, 99, 100},
                                {100, 103, 97, 100},
                                {100, 101, 99, 100},
                                {100, 100.5, 99.5, 100}};
  // M15 pivots at the same prices weigh 3.0, so they win the price tie.
  const std::vector<Ohlc> m15 = m5;
  // Without a consolidated_key_zones entry the contacts can come from pivots alone.
  Json ctx{{"bid", 100.0},
           {"ask", 100.0},
           {"timeframes", {{"m1", quiet_m1(100.0)}, {"m5", bars_json(m5)}, {"m15", bars_json(m15, 1700000000, 900)}}}};
  MarketStructureMap map = build_market_structure_map(ctx);
  ASSERT_TRUE(map.support_contact && map.resistance_contact);
  EXPECT_DOUBLE_EQ(map.support_contact->price, 97.0);
  EXPECT_DOUBLE_EQ(map.support_contact->importance, 3.0);
  EXPECT_EQ(map.support_contact->timeframes, Json::array({"m15"}));
  EXPECT_DOUBLE_EQ(map.resistance_contact->price, 103.0);
  EXPECT_EQ(map.resistance_contact->timeframes, Json::array({"m15"}));

  // Without M15 the M5 pivots stand, with importance 2.0.
  ctx["timeframes"]["m15"] = Json::array();
  map = build_market_structure_map(ctx);
  ASSERT_TRUE(map.support_contact);
  EXPECT_DOUBLE_EQ(map.support_contact->importance, 2.0);
  EXPECT_EQ(map.support_contact->timeframes, Json::array({"m5"}));

  // The highest support below price wins over a more important lower one; a zero price is no zone.
  ctx["consolidated_key_zones"] = Json::array({zone(98.0, "support", 9.0), zone(0.0, "support", 9.0)});
  // The candidates below 100 are now the M5 pivot at 97.0 and the zone at 98.0, and the nearer one
  // is taken. The zone at 0.0 has the same importance of 9.0 as the chosen one and is still passed
  // over.
  map = build_market_structure_map(ctx);
  EXPECT_DOUBLE_EQ(map.support_contact->price, 98.0);
}

TEST(MarketStructureMap, QuotesAndBarsMissing) {
  // No quotes: the last M1 close is the price and the buffer comes from M1 noise alone.
  Json ctx{{"bid", 0}, {"ask", 0}, {"timeframes", {{"m1", quiet_m1(50.0)}}}};
  MarketStructureMap map = build_market_structure_map(ctx);
  EXPECT_DOUBLE_EQ(map.current_price, 50.0);
  // 0.25 x 0.66 = 0.165; with no spread to compare against, the M1 part sets the buffer.
  EXPECT_DOUBLE_EQ(map.noise_buffer_price_units, loose::round_half_even(0.25 * 0.66, 8));
  EXPECT_FALSE(map.support_contact);
  EXPECT_FALSE(map.resistance_contact);

  // Nothing at all: price 0 and buffer 1e-08; any non-negative zone qualifies as resistance.
  map = build_market_structure_map(Json{{"consolidated_key_zones", Json::array({zone(5.0, "support", 1.0)})}});
  EXPECT_DOUBLE_EQ(map.current_price, 0.0);
  EXPECT_DOUBLE_EQ(map.noise_buffer_price_units, 1e-08);
  EXPECT_FALSE(map.resistance_contact);  // a support-role zone is never a resistance
  // A role other than support or resistance is placed by its position: 5.0 lies above the price 0,
  // so it becomes the resistance. Its distance of 5 is far beyond two buffers of 1e-08, hence
  // AWAY.
  map = build_market_structure_map(Json{{"consolidated_key_zones", Json::array({zone(5.0, "volume", 1.0)})}});
  ASSERT_TRUE(map.resistance_contact);
  EXPECT_EQ(map.resistance_contact->state, "AWAY");

  // Unreadable values count as 0 and never throw.
  EXPECT_NO_THROW(build_market_structure_map(Json{{"bid", "x"}, {"timeframes", {{"m5", Json::array({1, "a"})}}}}));
  EXPECT_NO_THROW(build_market_structure_map(Json("not a context")));
}

// Builds a map without bars, so the gate tests do not depend on how states are classified. An
// empty state leaves that contact unset. Distances are price minus level: 100 - 99 = 1.0 for
// support and 100 - 101 = -1.0 for resistance.
MarketStructureMap map_with(const char* support_state, const char* resistance_state) {
  MarketStructureMap map;
  map.current_price = 100.0;
  map.noise_buffer_price_units = 0.5;
  if (*support_state) map.support_contact = StructureContact{99.0, support_state, 1.0, 2.0, Json::array({"m5"})};
  if (*resistance_state) {
    map.resistance_contact = StructureContact{101.0, resistance_state, -1.0, 2.0, Json::array({"m5"})};
  }
  return map;
}

// A reclaimed low argues against selling and a rejected high against buying, so RECLAIMED_LOW
// stops SHORT but leaves LONG open. The side may be given in lower case and comes back in
// capitals.
TEST(EntryStructureBlock, BlocksOnlyConfirmedAdverseReactions) {
  auto block = entry_structure_block(map_with("RECLAIMED_LOW", "AWAY"), "short");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->side, "SHORT");
  EXPECT_EQ(block->zone.state, "RECLAIMED_LOW");
  EXPECT_EQ(block->required_evidence, "M5有效跌破并在该低点下方接受，或失败回收后的重新测试失败");
  EXPECT_FALSE(entry_structure_block(map_with("RECLAIMED_LOW", "AWAY"), "LONG"));

  block = entry_structure_block(map_with("AWAY", "REJECTED_HIGH"), "LONG");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->required_evidence, "M5有效突破并在该高点上方接受，或回踩后保持在上方");
  EXPECT_EQ(block->to_json()["zone"]["state"], "REJECTED_HIGH");

  // Unresolved contacts are observations only.
  EXPECT_FALSE(entry_structure_block(map_with("UNRESOLVED_LOW_CONTACT", "UNRESOLVED_HIGH_CONTACT"), "SHORT"));
  EXPECT_FALSE(entry_structure_block(map_with("UNRESOLVED_LOW_CONTACT", "UNRESOLVED_HIGH_CONTACT"), "LONG"));
  EXPECT_FALSE(entry_structure_block(MarketStructureMap{}, "SHORT"));
}

Json feedback(Json constraint) { return Json{{"temporary_constraint", std::move(constraint)}}; }

// The zone spans 100.2 +- 0.8, that is 99.4 to 101.0, and so holds the map's price of 100. Two
// distinct evidence ids are enough for a block, one is not.
Json short_constraint() {
  return Json{{"type", "block_same_side_at_zone"},
              {"side", "short"},
              {"zone_price", 100.2},
              {"zone_radius", 0.8},
              {"evidence_ids", Json::array({"lc-1", "lc-2"})},
              {"required_release_evidence", "M5收盘跌破99.5"},
              {"expires_after_cycles", 2}};
}

TEST(Ai3TemporaryBlock, ZoneBlockRules) {
  const MarketStructureMap map = map_with("UNRESOLVED_LOW_CONTACT", "AWAY");  // price 100, noise 0.5

  auto block = ai3_temporary_block(feedback(short_constraint()), map, "SHORT");
  ASSERT_TRUE(block);
  EXPECT_EQ(loose::dump_compact(block->to_json()),
            R"({"side":"SHORT","zone_price":100.2,"zone_radius":0.8,"evidence_ids":["lc-1","lc-2"],)"
            R"("required_evidence":"M5收盘跌破99.5"})");

  // change edits a fresh constraint; its lambdas capture nothing, which lets them convert to a
  // plain function pointer. An empty entry means the map's current price is used, and radius is
  // compared only when a block is expected.
  struct Case {
    const char* name;
    void (*change)(Json&);
    std::optional<double> entry;
    bool blocks;
    double radius;
  };
  // The radius is held between one and three times the noise of 0.5, so 0.5 to 1.5, and the limit
  // itself counts as inside. A radius of 0 becomes 0.5 and reaches a zone at 100.4 but not 100.6.
  // A radius of -5.0 loses its sign and is cut to 1.5, which just reaches 101.5 but not 101.6.
  // With entry 101.5 the distance to 100.2 is 1.3, over 0.8, so there is no block.
  const Case cases[] = {
      {"two equal ids are one", [](Json& c) { c["evidence_ids"] = Json::array({"lc-1", " lc-1 ", ""}); }, {}, false, 0},
      {"wrong type", [](Json& c) { c["type"] = "block_zone"; }, {}, false, 0},
      {"other side", [](Json& c) { c["side"] = "LONG"; }, {}, false, 0},
      {"zone price unreadable", [](Json& c) { c["zone_price"] = "abc"; }, {}, false, 0},
      {"radius 0 widened to the noise buffer", [](Json& c) { c["zone_radius"] = 0; }, {}, true, 0.5},
      {"radius missing widened too", [](Json& c) { c.erase("zone_radius"); c["zone_price"] = 100.4; }, {}, true, 0.5},
      {"just outside the widened radius", [](Json& c) { c["zone_radius"] = 0; c["zone_price"] = 100.6; }, {}, false, 0},
      {"radius of 10 noise narrowed to 3", [](Json& c) { c["zone_radius"] = -5.0; c["zone_price"] = 101.5; }, {}, true,
       1.5},
      {"narrowed radius no longer reaches", [](Json& c) { c["zone_radius"] = 5.0; c["zone_price"] = 101.6; }, {}, false,
       0},
      {"planned entry replaces the current price", [](Json&) {}, 101.5, false, 0},
      {"planned entry inside the zone", [](Json& c) { c["zone_price"] = 103.0; }, 102.5, true, 0.8},
      {"non-positive zone", [](Json& c) { c["zone_price"] = -100.0; c["zone_radius"] = 500; }, -100.0, false, 0},
      {"default release evidence", [](Json& c) { c["required_release_evidence"] = ""; }, {}, true, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json constraint = short_constraint();
    c.change(constraint);
    auto result = ai3_temporary_block(feedback(constraint), map, "SHORT", c.entry);
    ASSERT_EQ(result.has_value(), c.blocks);
    if (result) {
      EXPECT_DOUBLE_EQ(result->zone_radius, c.radius);
    }
  }
  // Numeric ids are turned into text, and of eight ids the first six are kept. An empty release
  // text is replaced by the default sentence.
  block = ai3_temporary_block(feedback([] {
                                Json c = short_constraint();
                                c["required_release_evidence"] = "";
                                c["evidence_ids"] = Json::array({1, 2, 3, 4, 5, 6, 7, 8});
                                return c;
                              }()),
                              map, "short");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->required_evidence, "fresh accepted break/retest evidence");
  EXPECT_EQ(block->evidence_ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

  EXPECT_FALSE(ai3_temporary_block(Json(nullptr), map, "SHORT"));
  EXPECT_FALSE(ai3_temporary_block(Json{{"temporary_constraint", "x"}}, map, "SHORT"));
}

// An accepted break in the direction of the blocked side is the release: a breakdown frees SHORT,
// a breakout frees LONG. The constraint itself would still block at price 100.
TEST(Ai3TemporaryBlock, ReleasedByAcceptedBreakOfTheSameSide) {
  EXPECT_FALSE(ai3_temporary_block(feedback(short_constraint()), map_with("BREAKDOWN_ACCEPTED", "AWAY"), "SHORT"));
  // A breakout above does not release a SHORT block.
  EXPECT_TRUE(ai3_temporary_block(feedback(short_constraint()), map_with("AWAY", "BREAKOUT_ACCEPTED"), "SHORT"));

  // At 99.8 with radius 0.8 the zone reaches from 99.0 to 100.6, so the price 100 is inside and
  // the contact state decides the outcome.
  Json long_constraint = short_constraint();
  long_constraint["side"] = "LONG";
  long_constraint["zone_price"] = 99.8;
  EXPECT_TRUE(ai3_temporary_block(feedback(long_constraint), map_with("BREAKDOWN_ACCEPTED", "AWAY"), "long"));
  EXPECT_FALSE(ai3_temporary_block(feedback(long_constraint), map_with("AWAY", "BREAKOUT_ACCEPTED"), "LONG"));
}

}  // namespace
}  // namespace brightloom
