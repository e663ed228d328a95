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

TEST(StaleTemporaryFiles, AWriteRemovesItsTargetsOldSiblingsOnly) {
  testing::TempDir tmp;
  const fs::path target = tmp / "state.json";
  const std::vector<std::string> stale = {".state.json.140.0123456789abcdef0123456789abcdef.tmp", "state.json.tmp",
                                          "state.tmp", "state.json.ab12.tmp", "state.compact.tmp"};
  for (const auto& name : stale) {
    testing::write_file(tmp / name, "{\"half\":");
    make_old(tmp / name);
  }
  testing::write_file(tmp / "state.json.fresh.tmp", "{}");  // a live writer's file
  testing::write_file(tmp / "other.json.tmp", "{}");        // another target's
  make_old(tmp / "other.json.tmp");
  testing::write_file(tmp / "statement.json.tmp", "{}");    // a longer stem
  make_old(tmp / "statement.json.tmp");
  fs::create_directory(tmp / "state.dir.tmp");              // not a file
  make_old(tmp / "state.dir.tmp");

  write_json_atomic(target, Json{{"ok", true}});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const char* kept : {"state.json.fresh.tmp", "other.json.tmp", "statement.json.tmp", "state.dir.tmp"}) {
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
  }
  EXPECT_EQ(read_json_object(target), (Json{{"ok", true}}));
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

TEST(StaleTemporaryFiles, AFolderSweepTakesEveryOldTemporaryFileAndNothingElse) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  for (const char* name : {"x.json.tmp", "a/.y.json.1.ff.tmp", "a/b/z.tmp"}) {
    testing::write_file(tmp / name, "{");
    make_old(tmp / name);
  }
  testing::write_file(tmp / "a/keep.json", "{}");
  make_old(tmp / "a/keep.json");
  testing::write_file(tmp / "a/new.tmp", "{");

  EXPECT_EQ(remove_stale_temp_files(tmp.path(), false), 1u);
  EXPECT_TRUE(fs::exists(tmp / "a/.y.json.1.ff.tmp"));
  EXPECT_EQ(remove_stale_temp_files(tmp.path(), true), 2u);
  EXPECT_FALSE(fs::exists(tmp / "a/b/z.tmp"));
  EXPECT_TRUE(fs::exists(tmp / "a/keep.json"));
  EXPECT_TRUE(fs::exists(tmp / "a/new.tmp"));
  EXPECT_EQ(remove_stale_temp_files(tmp / "missing", true), 0u);
}

}  // namespace
}  // namespace brightloom
