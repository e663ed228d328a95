/*
 * Exercises KnowledgeBase against real files in a temporary folder, with the AI client scripted
 * and the time taken from a fake clock. The fixture builds knowledge bases over one directory, so
 * a second instance sees what the first left on disk; the seeding and concurrency tests rely on
 * that. Documents go in as plain files, then come back ranked from retrieve() or pass through
 * distillation, which writes one JSON reference per content hash plus a manifest. Preferences take
 * a separate path: they are clamped and stamped on writing, and their fading weight is computed on
 * reading. Expected scores, sizes and timestamps are exact, so changing a constant or the clock's
 * start breaks them.
 */
#include "brightloom/memory/knowledge_base.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/memory/knowledge_base_internal.h"
#include "support/fake_ai_client.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Holds what the knowledge bases of one test share. They keep a pointer to the clock and work in
// the folder, so both fixture members have to outlive them, which they do for objects local to a
// test body.
class KnowledgeBaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock{1700000000.0};  // 2023-11-14T22:13:20Z

  KnowledgeBase make() const {
    KnowledgeBaseOptions options;
    // The address is passed, not a copy, so a later clock.advance() is seen by a knowledge base
    // that already exists.
    options.clock = &clock;
    return KnowledgeBase(dir.path(), options);
  }
  fs::path knowledge(const std::string& relative = {}) const {
    fs::path base = dir.path() / "shared_knowledge";
    // The empty case returns the base itself, because appending an empty path would add a trailing
    // separator and the result would no longer compare equal.
    return relative.empty() ? base : base / relative;
  }
  void put(const std::string& relative, const std::string& text) const {
    // Parent folders are created here so that a test can place a file before any knowledge base
    // exists, as the seeding test does with user/kept.md.
    fs::create_directories(knowledge(relative).parent_path());
    testing::write_file(knowledge(relative), text);
  }
  // A knowledge base without the built-in playbook, so scores come from the test's files alone.
  KnowledgeBase bare() const {
    KnowledgeBase kb = make();
    // Removal has to follow construction, since the constructor writes the playbook when it is
    // missing. Calling make() again in the same test would bring it back and disturb the scores.
    fs::remove(kb.builtin_dir() / std::string(CORE_PLAYBOOK_FILE));
    return kb;
  }
};

// Keeps the order of the results, so one comparison checks both which files came back and how they
// ranked.
std::vector<std::string> sources(const std::vector<KnowledgeChunk>& chunks) {
  std::vector<std::string> out;
  for (const KnowledgeChunk& chunk : chunks) out.push_back(chunk.source);
  return out;
}

// ---- Folders and seeding ---------------------------------------------------------------------------

TEST_F(KnowledgeBaseTest, ConstructionCreatesTheFoldersAndWritesThePlaybookWhenMissing) {
  const KnowledgeBase kb = make();
  for (const fs::path& folder : {kb.root(), kb.user_dir(), kb.builtin_dir(), kb.distilled_dir()}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  // Both paths sit under shared_knowledge, the preferences file directly in it and the manifest
  // among the distilled references. Retrieval therefore has to leave them out by name, which a
  // later test checks.
  EXPECT_EQ(kb.feedback_path(), knowledge("ai5_user_preferences.json"));
  EXPECT_EQ(kb.distilled_manifest(), knowledge(".distilled/manifest.json"));

  const fs::path playbook = kb.builtin_dir() / std::string(CORE_PLAYBOOK_FILE);
  EXPECT_EQ(testing::read_file(playbook), std::string(CORE_PLAYBOOK));
  std::vector<std::string> headings;
  std::string line;
  // Braces are needed here: with parentheses this line would declare a function named lines
  // instead of a stream.
  std::istringstream lines{std::string(CORE_PLAYBOOK)};
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"# 交易策略适用性与证据链", "## 趋势延续与回撤限价", "## 突破STOP",
                                                "## 假突破与反转", "## 震荡与双边拍卖", "## 显著订单流区",
                                                "## 止损止盈与时间框架", "## 复盘与方向惯性"}));

  // An existing playbook is left alone whatever it contains, so a user's edit survives the next
  // construction; only a deleted one is written again with the built-in text.
  testing::write_file(playbook, "my own edit");
  make();
  EXPECT_EQ(testing::read_file(playbook), "my own edit");
  fs::remove(playbook);
  make();
  EXPECT_EQ(testing::read_file(playbook), std::string(CORE_PLAYBOOK));
}

// Seeding runs in the constructor and decides file by file: text files are copied with their
// subfolders, an existing target wins over the seed, and other file types stay behind. The
// upper-case .TXT shows that the extension is compared without regard to case.
TEST_F(KnowledgeBaseTest, SeedFilesAreCopiedWithTheirTimeOnlyWhereMissing) {
  const fs::path seed = dir.path() / "knowledge_seed";
  fs::create_directories(seed / "builtin");
  fs::create_directories(seed / "user" / "deep");
  testing::write_file(seed / "builtin" / "ref.md", "builtin seed");
  testing::write_file(seed / "user" / "deep" / "notes.TXT", "user seed");
  testing::write_file(seed / "user" / "kept.md", "seed version");
  testing::write_file(seed / "user" / "chart.pdf", "not text");
  // Two days back, so a copy that took the current time could not pass the comparison below by
  // chance.
  const auto old_time = fs::file_time_type::clock::now() - hours(48);
  fs::last_write_time(seed / "builtin" / "ref.md", old_time);
  // Must be in place before make(), because the constructor is what copies the seeds.
  put("user/kept.md", "user version");

  make();
  EXPECT_EQ(testing::read_file(knowledge("builtin/ref.md")), "builtin seed");
  EXPECT_EQ(fs::last_write_time(knowledge("builtin/ref.md")), old_time);
  EXPECT_EQ(testing::read_file(knowledge("user/deep/notes.TXT")), "user seed");
  EXPECT_EQ(testing::read_file(knowledge("user/kept.md")), "user version");
  EXPECT_FALSE(fs::exists(knowledge("user/chart.pdf")));

  // Seeding is not a one-time step: a seeded file that was deleted returns with the next
  // construction.
  fs::remove(knowledge("builtin/ref.md"));
  make();
  EXPECT_EQ(testing::read_file(knowledge("builtin/ref.md")), "builtin seed");
}

// ---- Terms and chunks --------------------------------------------------------------------------------

TEST(KnowledgeTermsTest, EnglishWordsAndChineseWindows) {
  using Terms = std::set<std::string>;
  // English terms are lower-cased, start with a letter and need three characters, so "ab" and "a1"
  // vanish and "9lives" leaves "lives". Hyphens and plus signs belong to the word. A
  // four-character Chinese run equals its own four-character window, so it appears once beside its
  // three pairs.
  EXPECT_EQ(_terms("ICT突破确认 ab x-ray C++ 9lives a1 Delta背离"),
            (Terms{"ict", "x-ray", "c++", "lives", "delta", "突破确认", "突破", "破确", "确认", "背离"}));
  // Whole run, two- and four-character windows, never three.
  EXPECT_EQ(_terms("假突破回落"), (Terms{"假突破回落", "假突", "突破", "破回", "回落", "假突破回", "突破回落"}));
  // A single Chinese character yields no term, and the full-width comma ends a run instead of
  // joining it.
  EXPECT_EQ(_terms("中 a 单字，"), (Terms{"单字"}));
  EXPECT_TRUE(_terms("").empty());
}

// A blank line, even one holding spaces or tabs, separates paragraphs. Neighbours are joined with
// one empty line while they fit, and outer whitespace is trimmed.
TEST(KnowledgeChunksTest, ParagraphsJoinUpToTheChunkSize) {
  EXPECT_EQ(_chunks("  first\n\n \t\n second\nline \n\n\n"), (std::vector<std::string>{"first\n\nsecond\nline"}));
  EXPECT_TRUE(_chunks(" \n\n \n").empty());

  const std::string p700(700, 'a');
  const std::string q700(700, 'b');
  const std::string p701(701, 'c');
  // The two cases sit on either side of the limit: 700 + 700 characters still share a chunk, 700 +
  // 701 do not.
  EXPECT_EQ(_chunks(p700 + "\n\n" + q700), (std::vector<std::string>{p700 + "\n\n" + q700}));
  EXPECT_EQ(_chunks(p700 + "\n\n" + p701), (std::vector<std::string>{p700, p701}));
  const std::string long_paragraph(2000, 'd');
  // A paragraph above the limit is kept whole as its own chunk, not split, and the short ones
  // around it are not attached to it.
  EXPECT_EQ(_chunks("x\n\n" + long_paragraph + "\n\ny"), (std::vector<std::string>{"x", long_paragraph, "y"}));

  // Sizes count characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 700; ++i) chinese += "震";
  // Each of these characters takes three bytes in UTF-8, so the text is over 4,200 bytes but only
  // 1,402 characters and still fits one chunk.
  EXPECT_EQ(_chunks(chinese + "\n\n" + chinese).size(), 1u);
}

// ---- Retrieval ---------------------------------------------------------------------------------------

TEST_F(KnowledgeBaseTest, ScoresCountQueryAndRoleTermsPlusFolderBonuses) {
  const KnowledgeBase kb = bare();
  put("builtin/ref.md", "Quokka 蝾螈出没 alpha");
  put("user/notes.md", "QUOKKA 蝾螈出没 bravo");
  put(".distilled/abc.json", "quokka 蝾螈出没 charlie");
  put("builtin/other.md", "nothing to see");

  // quokka, 蝾螈出没, 蝾螈, 螈出, 出没: five query matches.
  const std::vector<KnowledgeChunk> chunks = kb.retrieve("zz", "Quokka 蝾螈出没");
  ASSERT_EQ(chunks.size(), 3u);
  // A query match counts 5, so five matches give 25. The user folder adds 30 for 55 and the
  // distilled folder adds 34 for 59, while builtin adds nothing. The role "zz" contributes no
  // points, which keeps the sums readable.
  EXPECT_EQ(chunks[0], (KnowledgeChunk{".distilled/abc.json", 1, 59, std::string(USER_REFERENCE_TRUST),
                                       "quokka 蝾螈出没 charlie"}));
  EXPECT_EQ(chunks[1], (KnowledgeChunk{"user/notes.md", 1, 55, std::string(USER_REFERENCE_TRUST),
                                       "QUOKKA 蝾螈出没 bravo"}));
  EXPECT_EQ(chunks[2], (KnowledgeChunk{"builtin/ref.md", 1, 25, std::string(UNTRUSTED_REFERENCE_TRUST),
                                       "Quokka 蝾螈出没 alpha"}));
  EXPECT_EQ(chunks[0].to_json(), (Json{{"source", ".distilled/abc.json"}, {"section", 1}, {"score", 59},
                                       {"trust", USER_REFERENCE_TRUST}, {"content", "quokka 蝾螈出没 charlie"}}));

  // Role words count once each, and the role in the file name adds 3.
  put("builtin/ai1_levels.md", "支撑 阻力 Delta");
  put("builtin/levels.md", "支撑 阻力 delta again");
  const std::vector<KnowledgeChunk> role = kb.retrieve("AI1", "");
  ASSERT_EQ(role.size(), 2u);
  EXPECT_EQ(role[0].source, "builtin/ai1_levels.md");
  // Three role words at one point each plus 3 for "ai1" in the file name make 6; the second file
  // has only the three words. The role is passed in upper case and still matches the lower-case
  // name.
  EXPECT_EQ(role[0].score, 6);
  EXPECT_EQ(role[1].score, 3);

  // User and distilled files exist at this point, so the empty result shows that a folder bonus
  // alone does not qualify a chunk: at least one term has to match.
  EXPECT_TRUE(kb.retrieve("zz", "wombat 袋熊").empty());
  EXPECT_TRUE(kb.retrieve("zz", "quokka", 0).empty());
}

// Section numbers start at 1 and count every chunk of the file, including those that do not match.
// The 1,500-character fillers are over the chunk limit, so they stand alone as sections 1 and 3
// and push the matches to 2 and 4.
TEST_F(KnowledgeBaseTest, SectionsNumberTheChunksOfAFile) {
  const KnowledgeBase kb = bare();
  put("user/long.md", std::string(1500, 'x') + "\n\nquokka one\n\n" + std::string(1500, 'y') + "\n\nquokka two");
  const std::vector<KnowledgeChunk> chunks = kb.retrieve("zz", "quokka");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].section, 2);
  EXPECT_EQ(chunks[0].content, "quokka one");
  EXPECT_EQ(chunks[1].section, 4);
  EXPECT_EQ(chunks[1].content, "quokka two");
}

TEST_F(KnowledgeBaseTest, PreferencesManifestOversizedAndForeignFilesAreNotSearched) {
  const KnowledgeBase kb = bare();
  put("ai5_user_preferences.json", R"([{"summary": "quokka"}])");
  put(".distilled/manifest.json", R"({"quokka.md": "00"})");
  put("user/chart.pdf", "quokka");
  // "quokka " takes 7 bytes, so this file is one byte over the limit and the next one exactly on
  // it. The limit itself is still accepted.
  put("user/big.md", "quokka " + std::string(MAX_KNOWLEDGE_FILE_BYTES + 1 - 7, 'z'));
  put("user/fits.md", "quokka " + std::string(MAX_KNOWLEDGE_FILE_BYTES - 7, 'z'));
  // The budget of 20 characters keeps the returned text short; the matching file is otherwise as
  // large as a knowledge file may be.
  const std::vector<KnowledgeChunk> chunks = kb.retrieve("zz", "quokka", 6, 20);
  EXPECT_EQ(sources(chunks), (std::vector<std::string>{"user/fits.md"}));
}

TEST_F(KnowledgeBaseTest, TheBudgetCutsAndRepeatedParagraphsAreReturnedOnce) {
  const KnowledgeBase kb = bare();
  const std::string best = "quokka quokka-run " + std::string(282, 'q');  // 300 characters
  put("user/best.md", best);
  put("builtin/second.md", "quokka and more");
  std::vector<KnowledgeChunk> chunks = kb.retrieve("zz", "quokka quokka-run", 6, 100);
  // The best chunk alone has 300 characters and uses up the whole budget of 100, so it is cut and
  // nothing is left for the second file.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, best.substr(0, 100));

  // Equal after removing whitespace and case: the second copy is left out.
  put("builtin/copy.md", "  QUOKKA quokka-RUN\n" + std::string(282, 'Q'));
  chunks = kb.retrieve("zz", "quokka quokka-run");
  // The copy matches two query terms and scores 10, ahead of second.md with 5. It is missing
  // because its text repeats best.md, which came first with 40, not because it ranked too low.
  EXPECT_EQ(sources(chunks), (std::vector<std::string>{"user/best.md", "builtin/second.md"}));

  // Chinese text is cut by characters.
  put("user/cn.md", "蝾螈" + std::string(3, ' ') + std::string("出没出没出没"));
  chunks = kb.retrieve("zz", "蝾螈", 6, 4);
  ASSERT_EQ(chunks.size(), 1u);
  // Four characters are the two Chinese ones and two of the three spaces. The cut neither splits a
  // multi-byte character nor trims the blanks it ends on.
  EXPECT_EQ(chunks[0].content, "蝾螈  ");
}

TEST_F(KnowledgeBaseTest, WindowsAndOldMacLineEndsReadAsLineFeeds) {
  const KnowledgeBase kb = bare();
  put("user/crlf.md", "quokka one\r\nsame paragraph\r\n\r\nquokka two");
  put("user/cr.md", "wombat one\r\rwombat two");
  std::vector<KnowledgeChunk> chunks = kb.retrieve("zz", "quokka");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "quokka one\nsame paragraph\n\nquokka two");
  // The budget counts one character per line end.
  chunks = kb.retrieve("zz", "quokka", 6, 25);
  // "quokka one" has 10 characters, the line end 1 and "same paragraph" 14, which is exactly 25.
  // Counting the carriage return as well would lose the final letter.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "quokka one\nsame paragraph");

  // A lone carriage return ends a line too, so a doubled one separates paragraphs.
  chunks = kb.retrieve("zz", "wombat");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "wombat one\n\nwombat two");
}

// Only the best limit x 3 chunks are looked at, and repeats are dropped afterwards. With a limit
// of 2 the six twins fill all six places, so z_last.md is never reached; with 3 there are nine
// places and it is. Equal scores come in path order here, which puts dup0.md first.
TEST_F(KnowledgeBaseTest, AtMostThreeCandidatesPerResultAreConsidered) {
  const KnowledgeBase kb = bare();
  for (int i = 0; i < 6; ++i) put("builtin/dup" + std::to_string(i) + ".md", "quokka twin");
  put("builtin/z_last.md", "quokka other");
  EXPECT_EQ(sources(kb.retrieve("zz", "quokka", 2)), (std::vector<std::string>{"builtin/dup0.md"}));
  EXPECT_EQ(sources(kb.retrieve("zz", "quokka", 3)),
            (std::vector<std::string>{"builtin/dup0.md", "builtin/z_last.md"}));
}

// ---- Distillation ------------------------------------------------------------------------------------

TEST_F(KnowledgeBaseTest, EachDocumentContentIsDistilledOnce) {
  const KnowledgeBase kb = make();
  put("user/a.md", "first document");
  put("user/sub/b.txt", "second document");
  put("user/c.pdf", "not a text document");
  put("user/big.md", std::string(MAX_KNOWLEDGE_FILE_BYTES + 1, 'x'));
  testing::ScriptedAiClient client;
  client.enqueue_answer(Json{{"title", "A"}, {"source", "from the model"}});
  client.enqueue_answer(Json{{"title", "B"}});
  const ProviderRecord record{{"name", "test"}};

  // Documents are handled in path order and named relative to the user folder. The PDF and the
  // file one byte over the size limit use no request, so the two queued answers are enough.
  EXPECT_EQ(kb.distill_new_user_documents(client, record), (std::vector<std::string>{"a.md", "sub/b.txt"}));
  ASSERT_EQ(client.call_count(), 2u);
  const auto calls = client.calls();
  EXPECT_EQ(calls[0].prompt, std::string(DISTILLATION_PROMPT));
  EXPECT_EQ(calls[0].content, (Json{{"source", "a.md"}, {"document", "first document"}}));
  EXPECT_EQ(calls[1].content["source"], "sub/b.txt");
  EXPECT_DOUBLE_EQ(calls[0].options.timeout_seconds, 180.0);
  EXPECT_EQ(calls[0].record, record);

  const std::string hash_a = sha256_hex("first document");
  const std::string hash_b = sha256_hex("second document");
  // The "source" the model supplied is replaced by the real path, so an answer cannot claim
  // another origin. Here the path carries the user/ prefix, unlike the manifest keys.
  EXPECT_EQ(read_json_object(kb.distilled_dir() / (hash_a + ".json")),
            (Json{{"title", "A"},
                  {"source", "user/a.md"},
                  {"source_sha256", hash_a},
                  {"trust", USER_REFERENCE_TRUST}}));
  EXPECT_EQ(read_json_object(kb.distilled_manifest()), (Json{{"a.md", hash_a}, {"sub/b.txt", hash_b}}));

  // The manifest hash and the reference file both match, so an unchanged document costs no further
  // request.
  EXPECT_TRUE(kb.distill_new_user_documents(client, record).empty());
  EXPECT_EQ(client.call_count(), 2u);

  // An edit is a new content: distilled again; the reference of the old content stays.
  put("user/a.md", "first document, edited");
  EXPECT_EQ(kb.distill_new_user_documents(client, record), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(client.call_count(), 3u);
  const std::string hash_edit = sha256_hex("first document, edited");
  EXPECT_TRUE(fs::exists(kb.distilled_dir() / (hash_a + ".json")));
  EXPECT_TRUE(fs::exists(kb.distilled_dir() / (hash_edit + ".json")));
  EXPECT_EQ(read_json_object(kb.distilled_manifest())["a.md"], hash_edit);

  // A lost reference file is made again.
  fs::remove(kb.distilled_dir() / (hash_b + ".json"));
  // The manifest still lists the hash of b.txt. A matching entry is therefore not enough to skip a
  // document; its reference file has to exist too.
  EXPECT_EQ(kb.distill_new_user_documents(client, record), (std::vector<std::string>{"sub/b.txt"}));
}

TEST_F(KnowledgeBaseTest, DocumentsAreSentWithoutBomAndCutToFortyThousandCharacters) {
  const KnowledgeBase kb = make();
  std::string text = "\xEF\xBB\xBF";
  for (int i = 0; i < 40001; ++i) text += "震";
  // Adds one character over the limit, a leading byte order mark and a final byte that is not
  // valid UTF-8, so removing the mark, cutting and decoding are all covered by one document.
  put("user/long.md", text + "\xFF");
  std::vector<Json> seen;
  kb.distill_new_user_documents([&](std::string_view, const Json& content, double) {
    seen.push_back(content);
    return Json::object();
  });
  ASSERT_EQ(seen.size(), 1u);
  const std::string document = seen[0]["document"].get<std::string>();
  EXPECT_EQ(character_count(document), 40000u);
  EXPECT_TRUE(document.starts_with("震"));
  // The hash covers the raw bytes of the file, with the mark, the invalid byte and the part that
  // was cut off. An edit beyond the 40,000 characters therefore still counts as new content.
  EXPECT_EQ(read_json_object(kb.distilled_manifest())["long.md"], sha256_hex(text + "\xFF"));
}

TEST_F(KnowledgeBaseTest, AFailureEndsTheRunButKeepsWhatWasFinished) {
  const KnowledgeBase kb = make();
  put("user/a.md", "one");
  put("user/b.md", "two");
  put("user/c.md", "three");
  testing::ScriptedAiClient client;
  client.enqueue_answer(Json{{"title", "one"}});
  client.enqueue_answer(Json::array({"not", "an", "object"}));
  // Caught by hand instead of with EXPECT_THROW because the message is checked as well.
  try {
    kb.distill_new_user_documents(client, Json::object());
    FAIL() << "a non-object answer must end the run";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Knowledge distillation must return a JSON object");
  }
  EXPECT_EQ(client.call_count(), 2u);
  // The manifest already holds a.md although the run threw, so progress has to be saved after each
  // document and not at the end of the run.
  EXPECT_EQ(read_json_object(kb.distilled_manifest()), (Json{{"a.md", sha256_hex("one")}}));

  testing::ScriptedAiClient failing;
  failing.enqueue_error("[AI网络超时] 连接超时");
  EXPECT_THROW(kb.distill_new_user_documents(failing, Json::object()), ProviderError);
  EXPECT_EQ(failing.call_count(), 1u);
  // The next run resumes at b.md: a.md is recorded and is not paid for twice, and the failed
  // document is still open.
  EXPECT_EQ(failing.calls()[0].content["source"], "b.md");

  testing::ScriptedAiClient working;
  working.enqueue_answer(Json{{"title", "ok"}});
  EXPECT_EQ(kb.distill_new_user_documents(working, Json::object()), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(working.call_count(), 2u);
}

TEST_F(KnowledgeBaseTest, ASkippedRequestRecordsNothing) {
  const KnowledgeBase kb = make();
  put("user/a.md", "one");
  testing::ScriptedAiClient client;
  client.enqueue_answer(skipped_request("纯Qorv模式不调用常规AI"));
  // A skipped request is neither an error nor an answer. No reference and no manifest entry may be
  // written, or the document would count as done and the later run below would pass over it.
  EXPECT_TRUE(kb.distill_new_user_documents(client, Json::object()).empty());
  EXPECT_EQ(read_json_object(kb.distilled_manifest()), Json::object());
  EXPECT_FALSE(fs::exists(kb.distilled_dir() / (sha256_hex("one") + ".json")));

  testing::ScriptedAiClient later;
  later.enqueue_answer(Json{{"title", "one"}});
  EXPECT_EQ(kb.distill_new_user_documents(later, Json::object()), (std::vector<std::string>{"a.md"}));
}

// The two instances share only the folder, so the lock has to be held per process and not per
// object. The second run reads the manifest after the first has finished and finds nothing left to
// do.
TEST_F(KnowledgeBaseTest, OneDistillationRunAtATimeInTheProcess) {
  const KnowledgeBase first = make();
  const KnowledgeBase second = make();
  put("user/a.md", "one");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto slow = [&](std::string_view, const Json&, double) {
    // Only the first call signals and waits. Setting the promise a second time would throw, and a
    // second call has to get through so that the counter can expose it.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return Json{{"title", "one"}};
  };
  std::vector<std::string> first_done;
  std::vector<std::string> second_done;
  std::thread a([&] { first_done = first.distill_new_user_documents(slow); });
  // Waiting here guarantees that the first run is inside its request, and so holds the lock,
  // before the second thread starts.
  entered.get_future().wait();
  std::thread b([&] { second_done = second.distill_new_user_documents(slow); });
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(first_done, (std::vector<std::string>{"a.md"}));
  EXPECT_TRUE(second_done.empty());
}

// ---- Preferences -------------------------------------------------------------------------------------

TEST_F(KnowledgeBaseTest, AddedPreferencesAreClampedAndStamped) {
  const KnowledgeBase kb = make();
  struct Case {
    std::vector<std::string> targets;
    double weight, hours;
    Json stored_targets;
    int stored_weight;
    const char* expires_at;
  };
  // Weights are held between 5 and 40 and lose their fraction, so 20.9 is stored as 20. Lifetimes
  // are held between 1 and 720 hours: 0 expires one hour later and 1000 after 30 days. Targets are
  // lower-cased, unknown ones are dropped, and an empty remainder becomes "all".
  const Case cases[] = {
      {{"AI2", "ai9"}, 100, 0, Json::array({"ai2"}), 40, "2023-11-14T23:13:20+00:00"},
      {{"ai9"}, 1, 1000, Json::array({"all"}), 5, "2023-12-14T22:13:20+00:00"},
      {{"ai1", "all"}, 20.9, 72, Json::array({"ai1", "all"}), 20, "2023-11-17T22:13:20+00:00"},
      {{}, 20, 1.5, Json::array({"all"}), 20, "2023-11-14T23:43:20+00:00"},
  };
  for (const Case& c : cases) {
    const PreferenceRecord record = kb.add_preference(c.targets, "neutral", "[pure_ai] 少追单", c.weight, c.hours);
    EXPECT_EQ(record, (Json{{"targets", c.stored_targets},
                            {"direction", "neutral"},
                            {"summary", "[pure_ai] 少追单"},
                            {"initial_weight", c.stored_weight},
                            {"created_at", "2023-11-14T22:13:20+00:00"},
                            {"expires_at", c.expires_at},
                            {"decay", "linear_to_zero"},
                            {"rule", "secondary_preference_only_never_override_market_or_safety"}}));
  }
  Json list = *try_read_json(kb.feedback_path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["initial_weight"], 20);

  std::string summary;
  for (int i = 0; i < 301; ++i) summary += "稳";
  const PreferenceRecord cut = kb.add_preference({"ai1"}, "slightly_more_conservative", summary);
  EXPECT_EQ(character_count(cut["summary"].get<std::string>()), 300u);
  // The call leaves out weight and lifetime, so these two lines pin the defaults of 20 and 72
  // hours.
  EXPECT_EQ(cut["initial_weight"], 20);
  EXPECT_EQ(cut["expires_at"], "2023-11-17T22:13:20+00:00");
}

TEST_F(KnowledgeBaseTest, TheFiftyFirstPreferencePushesOutTheOldest) {
  const KnowledgeBase kb = make();
  for (int i = 0; i < 51; ++i) kb.add_preference({"all"}, "neutral", "p" + std::to_string(i));
  const Json list = *try_read_json(kb.feedback_path());
  // The list is capped at 50 and trimmed from the front: p0 goes and p1 becomes the oldest.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["summary"], "p1");
  EXPECT_EQ(list.back()["summary"], "p50");
}

// The current weight is the initial weight times remaining time over total lifetime. After 5 hours
// that is 20 x 5/10 = 10 and 30 x 15/20 = 22.5. At 10 hours the first record has no time left and
// drops out.
TEST_F(KnowledgeBaseTest, ActiveWeightsFadeLinearlyUntilExpiry) {
  const KnowledgeBase kb = make();
  kb.add_preference({"ai2"}, "slightly_less_conservative", "half", 20, 10);
  kb.add_preference({"ai1"}, "neutral", "other role", 20, 10);
  kb.add_preference({"all"}, "neutral", "everyone", 30, 20);

  std::vector<PreferenceRecord> active = kb.active_ai2_preferences();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_DOUBLE_EQ(active[0]["current_weight"].get<double>(), 20.0);

  clock.advance(hours(5));
  active = kb.active_preferences("ai2");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["summary"], "half");
  EXPECT_DOUBLE_EQ(active[0]["current_weight"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(active[1]["current_weight"].get<double>(), 22.5);
  // The faded weight is added to the returned copies only. Storing it would leave a value in the
  // file that is wrong as soon as time moves on.
  EXPECT_FALSE(try_read_json(kb.feedback_path())->at(0).contains("current_weight"));

  clock.advance(hours(5));
  active = kb.active_preferences("ai2");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["summary"], "everyone");
}

TEST_F(KnowledgeBaseTest, OlderAndMalformedPreferenceRecordsAreReadLeniently) {
  const KnowledgeBase kb = make();
  // Two of the six entries survive. The older names "target" and "strength" are accepted, and an
  // empty "targets" falls back to "target". Times without an offset, an unreadable creation time,
  // a missing expiry and a non-object entry each drop that entry alone, not the list.
  const Json list = Json::array({
      Json{{"target", "ai2"}, {"strength", 30}, {"summary", "older record"},
           {"created_at", "2023-11-14T12:13:20+00:00"}, {"expires_at", "2023-11-15T08:13:20Z"}},
      Json{{"targets", Json::array({"ai2"})}, {"summary", "no offset"}, {"initial_weight", 10},
           {"created_at", "2023-11-14T20:00:00"}, {"expires_at", "2023-11-15T20:00:00"}},
      Json{{"targets", Json::array({"ai2"})}, {"summary", "bad created"}, {"initial_weight", 10},
           {"created_at", "yesterday"}, {"expires_at", "2023-11-15T20:00:00+00:00"}},
      Json{{"targets", Json::array({"ai2"})}, {"summary", "no expiry"}, {"created_at", "2023-11-14T20:00:00+00:00"}},
      Json{{"targets", Json::array()}, {"target", "all"}, {"summary", "default weight"},
           {"created_at", "2023-11-14T21:13:20+00:00"}, {"expires_at", "2023-11-14T23:13:20+00:00"}},
      "not a record",
  });
  write_json_atomic(kb.feedback_path(), list);
  const std::vector<PreferenceRecord> active = kb.active_preferences("ai2");
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["summary"], "older record");
  EXPECT_DOUBLE_EQ(active[0]["current_weight"].get<double>(), 15.0);  // 30 x 10 h / 20 h
  EXPECT_EQ(active[1]["summary"], "default weight");
  // Without any weight the reader assumes 10, not the 20 that add_preference stores by default;
  // one of two hours is left, which gives 5.
  EXPECT_DOUBLE_EQ(active[1]["current_weight"].get<double>(), 5.0);

  testing::write_file(kb.feedback_path(), "{broken");
  EXPECT_TRUE(kb.active_preferences("ai2").empty());
  testing::write_file(kb.feedback_path(), R"({"not": "a list"})");
  EXPECT_TRUE(kb.active_preferences("ai2").empty());
}

// The cut to five comes before the mode filter. "[martingale] also old" would suit the martingale
// scope but is already gone, so a scoped list can be shorter than five. Blanks before the prefix
// are ignored, and a summary without a prefix passes in any mode.
TEST_F(KnowledgeBaseTest, OnlyTheLastFiveActivePreferencesAreReturnedThenScoped) {
  const KnowledgeBase kb = make();
  kb.add_preference({"ai1"}, "neutral", "[pure_ai] oldest");
  kb.add_preference({"ai1"}, "neutral", "[martingale] also old");
  kb.add_preference({"ai1"}, "neutral", "  [martingale] blanks first");
  kb.add_preference({"ai1"}, "neutral", "[pure_ai] chase less");
  kb.add_preference({"ai1"}, "neutral", "no prefix applies everywhere");
  kb.add_preference({"ai1"}, "neutral", "[hybrid] other mode");
  kb.add_preference({"ai1"}, "neutral", "[martingale] newest");

  std::vector<std::string> summaries;
  for (const PreferenceRecord& record : kb.active_preferences("ai1")) {
    summaries.push_back(record["summary"].get<std::string>());
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"  [martingale] blanks first", "[pure_ai] chase less",
                                                 "no prefix applies everywhere", "[hybrid] other mode",
                                                 "[martingale] newest"}));
  summaries.clear();
  for (const PreferenceRecord& record : kb.active_scoped_preferences("ai1", "martingale")) {
    summaries.push_back(record["summary"].get<std::string>());
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"  [martingale] blanks first", "no prefix applies everywhere",
                                                 "[martingale] newest"}));
}

TEST_F(KnowledgeBaseTest, ADamagedPreferenceFileIsSetAsideNotOverwritten) {
  const KnowledgeBase kb = make();
  testing::write_file(kb.feedback_path(), "[{\"summary\": \"kept\"},");
  kb.add_preference({"ai2"}, "neutral", "new");
  // The name carries the fake clock's time in UTC, and the damaged text is kept unchanged so that
  // it can still be recovered by hand.
  const fs::path aside = knowledge("ai5_user_preferences.json.20231114T221320Z.corrupt");
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(testing::read_file(aside), "[{\"summary\": \"kept\"},");
  const Json list = *try_read_json(kb.feedback_path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["summary"], "new");
  // The set-aside copy is not a knowledge document.
  EXPECT_TRUE(kb.retrieve("zz", "kept").empty());
}

// Adding a preference reads the list, appends and writes it back, so two instances on one file
// would overwrite each other's entries without a common lock. The 40 records stay below the cap of
// 50, so a missing one cannot be explained by trimming.
TEST_F(KnowledgeBaseTest, ConcurrentPreferenceWritersLoseNothing) {
  const KnowledgeBase chat = make();
  const KnowledgeBase telegram = make();
  auto writer = [](const KnowledgeBase& kb, const std::string& name) {
    for (int i = 0; i < 20; ++i) kb.add_preference({"all"}, "neutral", name + std::to_string(i));
  };
  // std::thread copies its arguments, so std::cref is needed to hand over the knowledge base
  // itself.
  std::thread a(writer, std::cref(chat), "chat");
  std::thread b(writer, std::cref(telegram), "telegram");
  a.join();
  b.join();
  EXPECT_EQ(try_read_json(chat.feedback_path())->size(), 40u);
}

}  // namespace
}  // namespace brightloom
