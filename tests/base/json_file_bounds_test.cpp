// Bounded reading of outside JSON, stack-free writing of deep values, and the cleanup of the
// temporary files that interrupted atomic writes leave behind.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// `depth` levels of alternating arrays and objects around `inner`.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i % 2) {
      open += "{\"k\":";
      close += '}';
    } else {
      open += '[';
      close += ']';
    }
  }
  std::reverse(close.begin(), close.end());
  return open + std::string(inner) + close;
}

TEST(BoundedJson, NestingUpToTheBoundReadsAndDeeperIsRefusedBeforeAnyValueIsBuilt) {
  EXPECT_NO_THROW(parse_json(nested(64), 64));
  EXPECT_THROW(parse_json(nested(65), 64), JsonTooDeepError);
  // The default bound holds for every reader, and a refusal never quotes the text.
  EXPECT_NO_THROW(parse_json(nested(kJsonMaxDepth)));
  for (std::size_t depth : {30000u, 100000u}) {
    try {
      parse_json(nested(depth, "\"secret-value\""));
      ADD_FAILURE() << depth;
    } catch (const JsonTooDeepError& refused) {
      EXPECT_EQ(std::string(refused.what()).find("secret"), std::string::npos);
    }
  }
  // Brackets inside strings are text, not nesting; an escaped quote does not end a string.
  EXPECT_NO_THROW(parse_json("{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}", 2));
  // Extra closers are a plain parse error, never a negative depth that lets more openers pass.
  EXPECT_THROW(parse_json("]]]]" + nested(10), 5), JsonTooDeepError);
}

TEST(BoundedJson, ThePrefixReaderTakesTheFirstContainerAndIgnoresWhatFollows) {
  EXPECT_EQ(parse_json_prefix(" {\"a\":[1,{\"b\":\"}\"}]} and then [[[[[[ prose", 3),
            (Json{{"a", Json::array({1, Json{{"b", "}"}}})}}));
  EXPECT_EQ(parse_json_prefix("[1,2] {", 2), Json::array({1, 2}));
  EXPECT_THROW(parse_json_prefix("{\"a\":1", 5), JsonParseError);   // never closed
  EXPECT_THROW(parse_json_prefix("12 {}", 5), JsonParseError);      // no container first
  EXPECT_THROW(parse_json_prefix("{\"a\":}", 5), JsonParseError);    // closed but not JSON
  EXPECT_THROW(parse_json_prefix(nested(100000), 64), JsonTooDeepError);
}

TEST(BoundedJson, AnyDepthIsWrittenWithoutGrowingTheCallStack) {
  // Built by hand: the reader would refuse it. Far deeper than any call stack could recurse.
  Json deep = 1;
  for (int i = 0; i < 200000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::string compact = loose::dump(deep, loose::kCompact);
  EXPECT_EQ(compact.size(), 400001u);
  EXPECT_EQ(compact.substr(199998, 5), "[[1]]");

  Json shallow = Json{{"b", Json::array({1, Json::object(), Json{{"c", nullptr}}})}, {"a", Json::array()}};
  EXPECT_EQ(loose::dump(shallow, loose::kIndented),
            "{\n  \"b\": [\n    1,\n    {},\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": []\n}");
  loose::DumpStyle sorted = loose::kSpaced;
  sorted.sort_keys = true;
  EXPECT_EQ(loose::dump(shallow, sorted), "{\"a\": [], \"b\": [1, {}, {\"c\": null}]}");
}

void make_old(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

TEST(StaleTemporaryFiles, AWriteRemovesOnlyItsOwnWritersOldSiblings) {
  testing::TempDir tmp;
  const fs::path target = tmp / "state.json";
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> stale = {".state.json.140." + hex + ".tmp", ".state.json.77.140." + hex + ".tmp",
                                          "state.json." + hex + ".tmp", "state.json.tmp"};
  for (const auto& name : stale) {
    testing::write_file(tmp / name, "{\"half\":");
    make_old(tmp / name);
  }
  const std::vector<std::string> kept = {
      ".state.json.140.fedcba9876543210fedcba9876543210.tmp",  // a live writer's file
      ".other.json.140." + hex + ".tmp",                      // another target's
      ".statement.json.140." + hex + ".tmp",                  // a longer name
      "state.json.backup.tmp", "state.tmp", "state.json.ab12.tmp",  // not names of the program's writers
      ".state.json.x1." + hex + ".tmp", ".state.json.140." + hex.substr(1) + ".tmp"};
  for (const auto& name : kept) {
    testing::write_file(tmp / name, "{}");
    if (name.find("fedcba") == std::string::npos) make_old(tmp / name);
  }
  fs::create_directory(tmp / ("state.json." + hex + ".tmp.d"));

  write_json_atomic(target, Json{{"ok", true}});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_EQ(read_json_object(target), (Json{{"ok", true}}));
  EXPECT_TRUE(is_write_temp_name(".a.json.1." + hex + ".tmp"));
  EXPECT_FALSE(is_write_temp_name_of(".a.json.1." + hex + ".tmp", ""));
}

TEST(StaleTemporaryFiles, ARecordWithANewNameLeavesItsFolderUnlisted) {
  testing::TempDir tmp;
  const fs::path old = tmp / ".20261228_101500.json.140.0123456789abcdef0123456789abcdef.tmp";
  testing::write_file(old, "{\"half\":");
  make_old(old);
  AtomicWriteOptions record;
  record.tidy_siblings = false;
  write_json_atomic(tmp / "20261228_101500.json", Json{{"ok", true}}, loose::kIndented, record);
  EXPECT_TRUE(fs::exists(old));  // left to the start-up sweep
  EXPECT_EQ(read_json_object(tmp / "20261228_101500.json"), (Json{{"ok", true}}));
  write_json_atomic(tmp / "20261228_101500.json", Json{{"ok", false}});
  EXPECT_FALSE(fs::exists(old));
}

TEST(StaleTemporaryFiles, AFolderSweepTakesTheWritersFilesOfAnyAgeAndNothingElse) {
  testing::TempDir tmp;
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::vector<std::string> written = {".x.json.1." + hex + ".tmp", "a/.y.json.1." + hex + ".tmp",
                                            "a/b/z.csv." + hex + ".tmp", "skip/deeper/.w.json.2." + hex + ".tmp"};
  for (const auto& name : written) testing::write_file(tmp / name, "{");  // just now: a killed writer's
  const std::vector<std::string> users = {"x.json.tmp", "a/notes.tmp", "a/b/.z.json.1.ab.tmp", "a/keep.json"};
  for (const auto& name : users) {
    testing::write_file(tmp / name, "{");
    make_old(tmp / name);
  }

  EXPECT_EQ(remove_write_temp_files(tmp.path(), false), 1u);
  EXPECT_TRUE(fs::exists(tmp / written[1]));
  EXPECT_EQ(remove_write_temp_files(tmp.path(), true, {tmp / "skip"}), 2u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(tmp / written[i])) << written[i];
  EXPECT_TRUE(fs::exists(tmp / written[3])) << "a skipped folder is not entered";
  for (const auto& name : users) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  EXPECT_EQ(remove_write_temp_files(tmp / "missing", true), 0u);
}

}  // namespace
}  // namespace brightloom
