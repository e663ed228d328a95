/*
 * Keeps the assistant's conversations as one JSON array in a file under the root folder. The
 * constructor prepares the folder, load hands the caller a bounded list, and the caller edits it,
 * perhaps adding an entry from new_conversation, and gives the whole list back to save. Both
 * directions apply the conversation limit from the front of the list, while messages are trimmed
 * from their old end on saving.
 */
#include "brightloom/assistant/conversation_store.h"

#include <array>

#include <openssl/rand.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom {

namespace fs = std::filesystem;

std::string random_uuid_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw RuntimeError("random source unavailable");
  // The high half of byte 6 is the 13th digit of the text: 0xab becomes 0x4b, so that digit reads
  // 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

ConversationStore::ConversationStore(const fs::path& root, std::size_t max_conversations, std::size_t max_messages,
                                     const Clock* clock)
    : path_(root / "data" / "assistant_conversations.json"),
      max_conversations_(max_conversations),
      max_messages_(max_messages),
      clock_(clock ? *clock : system_clock()) {
  // The error_code overload reports failure without throwing a filesystem exception, and a folder
  // that already exists is no error.
  std::error_code error;
  fs::create_directories(path_.parent_path(), error);
  if (error) throw OSError("无法创建数据文件夹：" + path_.parent_path().string());
}

Json ConversationStore::load() const {
  const std::optional<Json> stored = try_read_json(path_);
  Json list = Json::array();
  if (!stored || !stored->is_array()) return list;
  for (const Json& entry : *stored) {
    if (list.size() >= max_conversations_) break;
    // The window edits each entry as a conversation; anything else in the file is dropped.
    if (entry.is_object()) list.push_back(entry);
  }
  return list;
}

Json ConversationStore::new_conversation() const {
  // The clock is read once, so created_at and updated_at start out equal.
  const std::string now = utc_iso_text(clock_.now());
  return Json{{"id", random_uuid_hex()},
              {"title", "新对话"},
              {"created_at", now},
              {"updated_at", now},
              {"messages", Json::array()}};
}

void ConversationStore::save(const Json& conversations) const {
  Json kept = Json::array();
  if (conversations.is_array()) {
    for (const Json& entry : conversations) {
      // Entries past the limit vanish from the file with this save, so the order of the caller's
      // list decides which conversations survive.
      if (kept.size() >= max_conversations_) break;
      Json copy = entry;
      if (copy.is_object()) {
        const Json& messages = loose::member(entry, "messages");
        Json cut = Json::array();
        if (messages.is_array()) {
          // The comparison guards the unsigned subtraction from wrapping. With 120 messages and a
          // limit of 100, skip is 20 and messages 20 to 119 are kept.
          const std::size_t skip = messages.size() > max_messages_ ? messages.size() - max_messages_ : 0;
          for (std::size_t i = skip; i < messages.size(); ++i) cut.push_back(messages[i]);
        }
        copy["messages"] = std::move(cut);
      }
      kept.push_back(std::move(copy));
    }
  }
  AtomicWriteOptions options;
  options.temp_path = path_.parent_path() / "assistant_conversations.tmp";
  write_json_atomic(path_, kept, loose::kIndented, options);
}

}  // namespace brightloom
