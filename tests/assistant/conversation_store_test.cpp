// The chat window's conversation file: bounded loads and saves, atomic replacement, fresh ids.

#include "brightloom/assistant/conversation_store.h"

#include <set>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// Builds entries with ids c0, c1 and so on, whose messages carry their own index as content. After
// a trim, the ids and contents left therefore show which end was cut.
Json conversations(int count, int messages = 0) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    Json entry{{"id", "c" + std::to_string(i)}, {"title", "t"}, {"messages", Json::array()}};
    for (int m = 0; m < messages; ++m) entry["messages"].push_back({{"role", "user"}, {"content", std::to_string(m)}});
    list.push_back(entry);
  }
  return list;
}

TEST(ConversationStoreTest, LoadToleratesMissingBadAndForeignFiles) {
  testing::TempDir tmp;
  ConversationStore store(tmp.path());
  EXPECT_EQ(store.path(), tmp.path() / "data" / "assistant_conversations.json");
  EXPECT_EQ(store.load(), Json::array());
  // Valid JSON of the wrong top-level type, broken JSON and an empty file must all load as an
  // empty list rather than throw.
  for (const std::string& text : {std::string("{\"id\": 1}"), std::string("[broken"), std::string("")}) {
    testing::write_file(store.path(), text);
    EXPECT_EQ(store.load(), Json::array()) << text;
  }
  // The byte order mark has to be skipped before parsing. Of the 60 entries, load keeps the first
  // 50, c0 to c49.
  testing::write_file(store.path(), "\xEF\xBB\xBF" + conversations(60).dump());
  const Json loaded = store.load();
  ASSERT_EQ(loaded.size(), 50u);
  EXPECT_EQ(loaded[49]["id"], "c49");
}

// The chat window edits every loaded entry as a conversation object.
TEST(ConversationStoreTest, LoadSkipsEntriesThatAreNotConversations) {
  testing::TempDir tmp;
  ConversationStore store(tmp.path());
  Json list = conversations(2);
  // The stray text goes between c0 and c1, so a loader that stopped at the first bad entry would
  // lose c1.
  list.insert(list.begin() + 1, Json("stray text"));
  list.push_back(Json::array());
  list.push_back(7);
  testing::write_file(store.path(), list.dump());
  const Json loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]["id"], "c0");
  EXPECT_EQ(loaded[1]["id"], "c1");
}

TEST(ConversationStoreTest, SaveBoundsConversationsAndMessages) {
  testing::TempDir tmp;
  ConversationStore store(tmp.path());
  // One entry over the limit of 50. Entry 0 then gets 130 messages, and entry 1 loses its messages
  // key.
  Json list = conversations(51, 1);
  list[0]["messages"] = conversations(1, 130)[0]["messages"];
  list[1].erase("messages");
  store.save(list);
  const Json saved = parse_json(read_text_file(store.path()));
  ASSERT_EQ(saved.size(), 50u);
  ASSERT_EQ(saved[0]["messages"].size(), 100u);
  // Messages are cut from the front, unlike conversations: of 130, numbers 0 to 29 go and the
  // newest 100 stay, so the first one left is "30".
  EXPECT_EQ(saved[0]["messages"][0]["content"], "30");
  EXPECT_EQ(saved[1]["messages"], Json::array());
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "assistant_conversations.tmp"));
}

TEST(ConversationStoreTest, FailedSaveLeavesThePreviousFile) {
  testing::TempDir tmp;
  ConversationStore store(tmp.path());
  store.save(conversations(2));
  const std::string before = testing::read_file(store.path());
  // A non-empty directory on the temporary file's path makes the write fail before the real file
  // is replaced.
  fs::create_directories(tmp.path() / "data" / "assistant_conversations.tmp" / "blocker");
  EXPECT_ANY_THROW(store.save(conversations(5)));
  EXPECT_EQ(testing::read_file(store.path()), before);
}

TEST(ConversationStoreTest, NewConversationsHaveRandomVersionFourIds) {
  testing::TempDir tmp;
  ConversationStore store(tmp.path());
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const Json conversation = store.new_conversation();
    const std::string id = conversation["id"];
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens, the version digit of a UUID stands at index 12.
    EXPECT_EQ(id[12], '4');
    ids.insert(id);
    EXPECT_EQ(conversation["title"], "新对话");
    EXPECT_EQ(conversation["messages"], Json::array());
    EXPECT_EQ(conversation["created_at"], conversation["updated_at"]);
  }
  EXPECT_EQ(ids.size(), 20u);
  // Creating a conversation only returns the object; nothing reaches the disk until save is
  // called.
  EXPECT_FALSE(fs::exists(store.path()));
}

}  // namespace
}  // namespace brightloom
