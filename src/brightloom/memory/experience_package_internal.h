#pragma once
// What the parts of the experience package (discover and export, inspect, import, reset) share;
// other modules use experience_package.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zip.h>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/memory/experience_package.h"

namespace brightloom {
namespace detail {

// Every member: sorted keys, indent 2, non-ASCII kept.
inline constexpr loose::DumpStyle kMemberStyle{2, ",", ": ", false, true};

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kHashesName = "hashes.json";

template <std::size_t N>
const std::string_view* find_label(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                   std::string_view key) {
  for (const auto& [name, label] : table) {
    if (name == key) return &label;
  }
  return nullptr;
}

// One file or folder of the scope that an operation may change, and its copy in the backup.
struct SavedItem {
  std::filesystem::path live;
  std::filesystem::path backup_name;  // relative to the backup folder
  bool folder = false;
  bool existed = false;  // filled in by back_up
};

std::string text_of(const Json& object, std::string_view key);
ExperiencePackageError refusal(std::string_view text, std::string_view name = {});
// The bytes of the file, read until more than `limit` arrived (the caller then refuses it). Throws
// the OSError kind.
std::string read_binary(const std::filesystem::path& path, std::uintmax_t limit);

// Runs one change of the scope through the injected hook first.
void announce(const ExperienceOptions& options, const std::filesystem::path& path);
// A new backup folder (name `prefix` + local time + 8 hex) holding a copy of every item that
// exists. A failure removes the unfinished backup; the scope is untouched then.
std::filesystem::path back_up(const std::filesystem::path& data_root, std::string_view prefix, const Clock& clock,
                              std::vector<SavedItem>& items);
// Puts every item back as it was when the backup was made: a copy where it existed, nothing where
// it did not. A failing item is logged and the others are still restored.
void restore(const std::vector<SavedItem>& items, const std::filesystem::path& backup);

// A member name the package may carry.
bool whitelisted(std::string_view name);
// The text of a libzip error, which is released.
std::string zip_error_text(zip_error_t* error);

}  // namespace detail
}  // namespace brightloom
