/*
 * Checks how experience records shrink on their way from an import package to a role.
 * compact_import cuts a package down to stored references, imported_reference_excerpt picks what
 * one role needs from a reference, and the load functions gather such excerpts until a count or
 * character limit stops them. The bounding helpers are tested first on plain values, then the
 * import, the loading and the built-in reference that goes ahead of imported ones. Loader tests go
 * through a real file in a temporary directory of their own, so no state passes between tests.
 */
#include "brightloom/memory/imported_experience.h"

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::TempDir;

// The character takes three bytes in UTF-8, so a limit that counted bytes would cut at a third of
// the expected length and fail the checks.
std::string chinese(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "金";
  return out;
}

// Ids rise with the position, so an id in a result shows which end of the list was kept.
Json numbered(const std::string& prefix, int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back(Json{{"id", prefix + std::to_string(i)}});
  return out;
}

// Measures a value the way the budgets do: characters of its compact JSON text, punctuation and
// keys included.
std::size_t compact_chars(const Json& value) { return character_count(loose::dump_compact(value)); }

// A stored reference as the import writes it, with long texts so that excerpts must cut.
Json large_reference(const std::string& id) {
  Json lesson = {{"lesson", chinese(1000)}};
  Json lessons = Json::array();
  for (int i = 0; i < 8; ++i) lessons.push_back(lesson);
  return Json{
      {"package_id", id},
      {"source_scope", {{"mode", "pure_mt5"}, {"venue", "mt5"}, {"symbol_key", "xauusd"}}},
      {"role_file_counts", {{"ai1", 8}, {"ai2", 8}}},
      {"ai1_lessons", lessons},
      {"ai2_lessons", lessons},
      {"execution_history", lessons},
      {"error_history", lessons},
      {"role_records", {{"ai1", lessons}, {"ai2", lessons}}},
      {"influence_cap", 0.35},
  };
}

// Writes the stored file directly, without compact_import, so a test can use references of any
// shape, even invalid ones. The file name must match the one the loader reads; otherwise loads
// would give null and the null checks would pass for the wrong reason.
void write_imported(const TempDir& dir, const Json& references) {
  write_json_atomic(dir.path() / "imported_ai_experience.json",
                    Json{{"schema_version", 2}, {"references", references}});
}

TEST(ImportedExperienceBoundsTest, CutsByCodePointAndKeepsTheNewestListItems) {
  EXPECT_EQ(character_count("金a"), 2u);
  EXPECT_EQ(cut_characters("金银铜", 2), "金银");

  // The request bound keeps the end of a list: of l0 to l19 the last three stay, l17 to l19.
  const Json runtime = runtime_bounded(Json{{"lessons", numbered("l", 20)}, {"text", chinese(500)}});
  ASSERT_EQ(runtime["lessons"].size(), 3u);
  EXPECT_EQ(runtime["lessons"][0]["id"], "l17");
  EXPECT_EQ(runtime["lessons"][2]["id"], "l19");
  EXPECT_EQ(character_count(runtime["text"].get<std::string>()), 420u);

  // The storage bound keeps the front instead: twelve items from l0 on. A list whose newest items
  // stand last must therefore be cut to its newest part before it is stored.
  const Json stored = storage_bounded(Json{{"lessons", numbered("l", 20)}, {"text", chinese(1500)}});
  ASSERT_EQ(stored["lessons"].size(), 12u);
  EXPECT_EQ(stored["lessons"][0]["id"], "l0");
  EXPECT_EQ(character_count(stored["text"].get<std::string>()), 1000u);

  // Depth 4 (request) and 5 (storage) become text.
  const Json nested = {{"a", {{"b", {{"c", {{"d", {{"e", 1}}}}}}}}}};
  // The root counts as depth 0, so the value under "d" is at depth 4 and the one under "e" at
  // depth 5. Even the plain number 1 turns into text at the limit.
  EXPECT_TRUE(runtime_bounded(nested)["a"]["b"]["c"]["d"].is_string());
  EXPECT_TRUE(storage_bounded(nested)["a"]["b"]["c"]["d"].is_object());
  EXPECT_TRUE(storage_bounded(nested)["a"]["b"]["c"]["d"]["e"].is_string());

  Json wide = Json::object();
  // Each key has 104 characters and is cut to 80. The number stands in front so that the cut keys
  // stay distinct; at the end it would be lost and the entries would collide.
  for (int i = 0; i < 40; ++i) wide["k" + std::to_string(100 + i) + std::string(100, 'x')] = i;
  const Json cut = storage_bounded(wide);
  EXPECT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut.begin().key().size(), 80u);
  EXPECT_EQ(runtime_bounded(wide).size(), 14u);
}

TEST(ImportedExperienceBoundsTest, ExcerptTruncatesOnCompactCharacters) {
  const Json small = Json::array({"金"});
  EXPECT_EQ(experience_excerpt(small, 10), small);
  const Json big = Json::array({chinese(300)});
  // The compact text has over 300 characters, so the result is an object holding its first 100.
  // That excerpt is a fragment starting with the opening bracket and quote, and can't be parsed as
  // JSON again.
  const Json out = experience_excerpt(big, 100);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(character_count(out["excerpt"].get<std::string>()), 100u);
  EXPECT_EQ(out["excerpt"].get<std::string>().substr(0, 2), "[\"");
}

TEST(CompactImportTest, BuildsOneBoundedReferenceAndInheritsTwo) {
  ExperienceMembers members;
  members["experience/latest_ai3.json"] = {{"summary", chinese(1200)}};
  Json topics = Json::object();
  for (int i = 0; i < 15; ++i) topics["topic" + std::to_string(10 + i)] = {{"label", i}};
  members["experience/ai3_topic_memory.json"] = topics;
  // Seven days against a limit of five: days 7 to 3 must remain, newest first, unlike the role
  // records, which stay in rising order.
  for (int day = 1; day <= 7; ++day) {
    members["experience/daily/2026-08-0" + std::to_string(day) + ".json"] = {{"day", day}};
  }
  // Numbers start at 10 so that all names have two digits and sort as text in numeric order; r9
  // would sort after r10 and blur which record is newest.
  for (int i = 10; i < 30; ++i) members["experience/ai1/r" + std::to_string(i) + ".json"] = {{"n", i}};
  for (int i = 10; i < 20; ++i) members["experience/orders/o" + std::to_string(i) + ".jsonl"] = Json::array({i});
  for (int i = 10; i < 13; ++i) members["experience/lifecycle/l" + std::to_string(i) + ".json"] = {{"l", i}};
  // References the package had itself imported earlier. Two are inherited behind the new one, so
  // old3 drops out.
  members["experience/imported_ai_experience.json"] = {
      {"references",
       Json::array({Json{{"package_id", "old1"}}, Json{{"package_id", "old2"}}, Json{{"package_id", "old3"}}})}};
  // "other" is there to show that source_scope copies chosen manifest keys and not the whole
  // manifest.
  const Json manifest = {{"package_id", "p1"},     {"mode", "pure_mt5"}, {"venue", "mt5"}, {"strategy", "pure_ai"},
                         {"symbol_key", "xauusd"}, {"profile", "short"}, {"other", 1}};

  // The time is passed in, which lets the test compare the exact timestamp.
  const Json stored = compact_import(members, manifest, from_epoch_seconds(1786600000));
  EXPECT_EQ(stored["schema_version"], 2);
  ASSERT_EQ(stored["references"].size(), 3u);
  EXPECT_EQ(stored["references"][1]["package_id"], "old1");
  EXPECT_EQ(stored["references"][2]["package_id"], "old2");

  const Json& ref = stored["references"][0];
  EXPECT_EQ(ref["package_id"], "p1");
  EXPECT_EQ(ref["imported_at_utc"], "2026-08-13T05:46:40+00:00");
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(ref["source_scope"], (Json{{"mode", "pure_mt5"},
                                       {"venue", "mt5"},
                                       {"strategy", "pure_ai"},
                                       {"symbol_key", "xauusd"},
                                       {"profile", "short"}}));
  EXPECT_EQ(character_count(ref["latest_ai3"]["summary"].get<std::string>()), 1000u);
  // Fifteen topics arrive as an object and twelve remain as a list, starting with topic10, whose
  // label is 0.
  ASSERT_EQ(ref["topic_memory"].size(), 12u);
  EXPECT_EQ(ref["topic_memory"][0]["label"], 0);
  ASSERT_EQ(ref["daily_summaries"].size(), 5u);
  EXPECT_EQ(ref["daily_summaries"][0]["day"], 7);
  EXPECT_EQ(ref["daily_summaries"][4]["day"], 3);
  // Of r10 to r29 the last twelve stay, 18 to 29.
  ASSERT_EQ(ref["role_records"]["ai1"].size(), 12u);
  EXPECT_EQ(ref["role_records"]["ai1"][0]["n"], 18);
  EXPECT_EQ(ref["role_records"]["ai1"][11]["n"], 29);
  // The count covers the records kept, 12, not the 20 files in the package. A category without
  // files still gets an entry of 0.
  EXPECT_EQ(ref["role_file_counts"]["ai1"], 12);
  EXPECT_EQ(ref["role_file_counts"]["journal"], 0);
  // Lessons are a shorter cut from the same records: the last eight, 22 to 29.
  ASSERT_EQ(ref["ai1_lessons"].size(), 8u);
  EXPECT_EQ(ref["ai1_lessons"][0]["n"], 22);
  ASSERT_EQ(ref["execution_history"].size(), 9u);  // last 6 orders, then the 3 lifecycle records
  EXPECT_EQ(ref["execution_history"][0], Json::array({14}));
  EXPECT_EQ(ref["execution_history"][8]["l"], 12);
  EXPECT_EQ(ref["influence_cap"], 0.35);
}

TEST(LoadImportedExperienceTest, MissingOrBrokenFileGivesNull) {
  TempDir dir;
  EXPECT_TRUE(load_imported_experience(dir.path(), "ai1").is_null());
  testing::write_file(dir.path() / "imported_ai_experience.json", "{broken");
  EXPECT_TRUE(load_imported_experience(dir.path(), "ai1").is_null());
  // Valid JSON, but neither entry is an object, so no reference is usable and the result is null
  // rather than an empty list.
  write_imported(dir, Json::array({1, "x"}));
  EXPECT_TRUE(load_imported_experience(dir.path()).is_null());
}

TEST(LoadImportedExperienceTest, LargeReferencesStayWithinTheCharacterBudgets) {
  TempDir dir;
  write_imported(dir,
                 Json::array({large_reference("a"), large_reference("b"), large_reference("c"), large_reference("d")}));
  for (const char* role : {"ai1", "ai2", "ai3", "ai4", ""}) {
    const Json out = load_imported_experience(dir.path(), role);
    ASSERT_TRUE(out.is_object()) << role;
    const Json& refs = out["references"];
    ASSERT_GE(refs.size(), 1u) << role;
    ASSERT_LE(refs.size(), 3u) << role;
    std::size_t total = 0;
    for (const Json& ref : refs) {
      total += compact_chars(ref);
      if (ref.contains("excerpt")) {
        // Only the excerpt text is held to the limit here; the object around it adds its own keys,
        // so its compact size is larger.
        EXPECT_EQ(character_count(ref["excerpt"].get<std::string>()), RUNTIME_EXPERIENCE_REFERENCE_CHARS);
      } else {
        EXPECT_LE(compact_chars(ref), RUNTIME_EXPERIENCE_REFERENCE_CHARS);
      }
    }
    // A single reference may exceed the total, because the first one is taken whatever its size.
    if (refs.size() > 1) {
      EXPECT_LE(total, RUNTIME_EXPERIENCE_TOTAL_CHARS) << role;
    }
  }
}

TEST(LoadImportedExperienceTest, FirstReferenceIsAlwaysTakenAndLaterOnesOnlyWithinTheTotal) {
  TempDir dir;
  // Lessons just small enough to survive both bounds whole, so each excerpt has about 3000 characters.
  auto wide = [](int keys) {
    Json record = Json::object();
    for (int k = 0; k < keys; ++k) record["k" + std::to_string(k)] = std::string(50, 'a');
    return record;
  };
  // Three items per list and at most 13 keys stay within the request limits of 3 and 14, so
  // nothing is dropped. One wide(13) is about 760 characters, three make about 2280, and the
  // history adds about 650.
  const Json reference = {{"package_id", "w"},
                          {"ai2_lessons", Json::array({wide(13), wide(13), wide(13)})},
                          {"execution_history", Json::array({wide(4), wide(4), wide(3)})}};
  const Json excerpt = imported_reference_excerpt(reference, "ai2");
  ASSERT_FALSE(excerpt.contains("excerpt"));
  const std::size_t length = compact_chars(excerpt);
  // Over a third of the total means three excerpts can't fit; at most half means two do. The
  // expected count of 2 below rests on this pair.
  ASSERT_GT(length, RUNTIME_EXPERIENCE_TOTAL_CHARS / 3);
  ASSERT_LE(length, RUNTIME_EXPERIENCE_TOTAL_CHARS / 2);

  write_imported(dir, Json::array({reference, reference, reference}));
  const Json out = load_imported_experience(dir.path(), "ai2");
  ASSERT_EQ(out["references"].size(), 2u);
  EXPECT_EQ(out["usage_rule"], "Bounded external experience; matching current evidence is mandatory.");

  // Quote-heavy records double in length each time they are written as text: the first excerpt
  // leaves no room for the next one.
  const Json quotes = Json::array({std::string(420, '"'), std::string(420, '"'), std::string(420, '"')});
  Json records = Json::object();
  for (const char* category : {"ai1", "ai2", "ai3", "ai4", "errors", "orders", "lifecycle"}) records[category] = quotes;
  const Json heavy = {
      {"package_id", "q"}, {"role_records", records}, {"execution_history", quotes}, {"error_history", quotes}};
  ASSERT_GT(compact_chars(imported_reference_excerpt(heavy)) + length, RUNTIME_EXPERIENCE_TOTAL_CHARS);
  write_imported(dir, Json::array({heavy, reference}));
  const Json first_only = load_imported_experience(dir.path());
  ASSERT_EQ(first_only["references"].size(), 1u);
  EXPECT_EQ(first_only["references"][0]["truncated"], true);
}

TEST(ImportedReferenceExcerptTest, CarriesWhatEachRoleNeeds) {
  Json daily = Json::array();
  for (int day = 9; day >= 5; --day) daily.push_back(Json{{"day", day}});  // newest first, as stored
  const Json reference = {
      {"package_id", "p"},
      {"role_records", {{"ai1", numbered("r", 5)}, {"errors", numbered("e", 2)}}},
      {"ai2_lessons", numbered("a2_", 4)},
      {"daily_summaries", daily},
      {"topic_memory", numbered("t", 2)},
      {"execution_history", numbered("x", 2)},
      {"error_history", numbered("e", 1)},
  };

  // ai1_lessons missing: the ai1 role records stand in, newest three.
  const Json ai1 = imported_reference_excerpt(reference, " AI1 ");
  EXPECT_EQ(ai1["role"], "ai1");
  EXPECT_EQ(ai1["influence_cap"], 0.35);
  EXPECT_EQ(ai1["relevant_lessons"], (Json::array({Json{{"id", "r2"}}, Json{{"id", "r3"}}, Json{{"id", "r4"}}})));
  EXPECT_FALSE(ai1.contains("daily_summaries"));
  EXPECT_FALSE(ai1.contains("execution_lessons"));
  EXPECT_FALSE(ai1.contains("role_records"));

  const Json ai2 = imported_reference_excerpt(reference, "ai2");
  EXPECT_EQ(ai2["relevant_lessons"][2]["id"], "a2_3");
  // execution history followed by the error history, newest three
  EXPECT_EQ(ai2["execution_lessons"], (Json::array({Json{{"id", "x0"}}, Json{{"id", "x1"}}, Json{{"id", "e0"}}})));
  EXPECT_TRUE(imported_reference_excerpt(reference, "ai4").contains("execution_lessons"));

  // ai3 gets the three newest daily summaries, which are stored first.
  const Json ai3 = imported_reference_excerpt(reference, "ai3");
  // The first three must be picked before the request bound applies, since that bound keeps the
  // end of a list and would leave days 7, 6 and 5.
  EXPECT_EQ(ai3["daily_summaries"], (Json::array({Json{{"day", 9}}, Json{{"day", 8}}, Json{{"day", 7}}})));
  EXPECT_EQ(ai3["topic_memory"].size(), 2u);
  EXPECT_TRUE(ai3["relevant_lessons"].is_array());

  const Json general = imported_reference_excerpt(reference);
  EXPECT_EQ(general["role"], "general");
  // Without a role there are no role lessons, so the list is empty and the records and both
  // histories are carried under their own names.
  EXPECT_EQ(general["relevant_lessons"], Json::array());
  EXPECT_TRUE(general["role_records"].is_object());
  EXPECT_EQ(general["role_records"]["errors"].size(), 2u);
  EXPECT_TRUE(general.contains("execution_history"));
  EXPECT_TRUE(general.contains("error_history"));
  EXPECT_FALSE(general.contains("daily_summaries"));

  // Another role reads its own role records.
  EXPECT_EQ(imported_reference_excerpt(reference, "errors")["relevant_lessons"].size(), 2u);
}

TEST(BuiltinExperienceTest, AppliesOnlyToMt5GoldInTheShortProfile) {
  // Venue and profile match despite case and spaces, and the symbol may carry a suffix. The null
  // cases below each break one condition, venue, symbol or profile.
  const Json builtin = builtin_profile_experience(" MT5 ", "XAUUSDc", "Short ");
  ASSERT_TRUE(builtin.is_object());
  EXPECT_EQ(builtin["package_id"], "builtin-xau-short-20260813-14-v2");
  EXPECT_EQ(builtin["influence_cap"], 0.25);
  EXPECT_EQ(builtin["validated_process_lessons"].size(), 8u);
  EXPECT_EQ(builtin["prior_daily_summary_distillation"]["corrections_to_reuse"].size(), 6u);
  EXPECT_EQ(builtin["prior_daily_summary_distillation"]["strengths_to_preserve"].size(), 3u);
  EXPECT_EQ(builtin["known_failure_pattern"]["observations"], 2);
  EXPECT_TRUE(builtin_profile_experience("mt5", "GOLD", "short").is_object());
  EXPECT_TRUE(builtin_profile_experience("exchange", "XAUUSDT", "short").is_null());
  EXPECT_TRUE(builtin_profile_experience("mt5", "EURUSD", "short").is_null());
  EXPECT_TRUE(builtin_profile_experience("mt5", "XAUUSD", "swing").is_null());
}

TEST(BuiltinExperienceTest, EffectiveExperienceFallsBackToTheBuiltInReference) {
  TempDir dir;
  EXPECT_TRUE(load_effective_experience(dir.path(), "mt5", "EURUSD", "short", "ai1").is_null());

  const Json only_builtin = load_effective_experience(dir.path(), "mt5", "XAUUSDc", "short", "ai1");
  ASSERT_EQ(only_builtin["references"].size(), 1u);
  // The built-in reference passes through unbounded: its eight lessons would shrink to three under
  // the request bound.
  EXPECT_EQ(only_builtin["references"][0], builtin_profile_experience("mt5", "XAUUSDc", "short"));
  EXPECT_EQ(
      only_builtin["usage_rule"],
      "Bounded historical experience; matching current evidence is mandatory and current safety rules always win.");

  // These references are tiny, so the limit of three decides and not the character budget. i4 is
  // dropped, and the built-in one comes on top, which makes four.
  write_imported(dir, Json::array({Json{{"package_id", "i1"}}, Json{{"package_id", "i2"}}, Json{{"package_id", "i3"}},
                                   Json{{"package_id", "i4"}}}));
  const Json both = load_effective_experience(dir.path(), "mt5", "XAUUSDc", "short", "ai2");
  ASSERT_EQ(both["references"].size(), 4u);
  EXPECT_EQ(both["references"][0]["package_id"], "builtin-xau-short-20260813-14-v2");
  EXPECT_EQ(both["references"][1]["package_id"], "i1");
  EXPECT_EQ(both["references"][3]["package_id"], "i3");

  // No built-in reference applies here, yet the imported ones still load: they are not filtered by
  // venue or symbol.
  const Json imported_only = load_effective_experience(dir.path(), "exchange", "BTCUSDT", "short");
  ASSERT_EQ(imported_only["references"].size(), 3u);
  EXPECT_EQ(imported_only["references"][0]["role"], "general");
}

}  // namespace
}  // namespace brightloom
