#pragma once
// Small readers shared by the trader engine's frame files (engine*.cpp).

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::pure_ai::engine_detail {

// The first value that is present and not empty (null, "" and 0 count as absent).
Json first_of(std::initializer_list<Json> values);
// The regular files directly in `folder` whose extension is `extension` (".json"); none when unreadable.
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& folder,
                                                        std::string_view extension);

// Marks this thread as running a user's safe close that began before the engine's stop: its
// commands still go out after the stop, which refuses every other command.
class UserSafeClose {
 public:
  UserSafeClose();
  ~UserSafeClose();
  UserSafeClose(const UserSafeClose&) = delete;
  UserSafeClose& operator=(const UserSafeClose&) = delete;
  static bool running();
};

}  // namespace brightloom::pure_ai::engine_detail
