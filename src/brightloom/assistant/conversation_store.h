#pragma once
// ConversationStore: the chat window's conversations in `assistant_conversations.json` in the
// `data` folder, bounded to 50 conversations of at most 100 messages each and replaced atomically
// on every save through the sibling "assistant_conversations.tmp".
//
// The store holds nothing in memory: the window owns the list it loaded and passes the whole list
// to every save, so the last save wins. Used from the UI thread only.

#include <cstddef>
#include <filesystem>
#include <string>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string random_uuid_hex();

class ConversationStore {
 public:
  // Creates the `data` folder of `root` when missing (OSError kind on failure).
  explicit ConversationStore(const std::filesystem::path& root, std::size_t max_conversations = 50,
                             std::size_t max_messages = 100, const Clock* clock = nullptr);

  const std::filesystem::path& path() const { return path_; }

  // The first max_conversations objects of the file's array, as they are (other entries are
  // skipped); a missing or unreadable
  // file, bad JSON or anything but an array gives an empty list. Never throws.
  Json load() const;
  // A fresh conversation {id, title "新对话", created_at, updated_at (UTC now), messages []},
  // not stored until the caller saves.
  Json new_conversation() const;
  // Writes the first max_conversations entries, each with its messages cut to the last
  // max_messages (a missing list becomes empty). Write errors are thrown; the previous file stays.
  void save(const Json& conversations) const;

 private:
  std::filesystem::path path_;
  std::size_t max_conversations_;
  std::size_t max_messages_;
  const Clock& clock_;
};

}  // namespace brightloom
