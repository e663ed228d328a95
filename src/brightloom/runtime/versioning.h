#pragma once
// The installed version and the program's HTTP User-Agent.
//
// The version is the `version` text of product.json in an install folder (UTF-8, byte-order mark
// accepted); "0.0.0" stands for an unknown version. All functions are safe from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brightloom {

inline constexpr std::string_view UNKNOWN_VERSION = "0.0.0";

// The `version` of `folder`/product.json, read on every call. "0.0.0" when the value is empty or
// absent, or the file is missing, unreadable, not JSON or not an object. Never throws.
std::string current_version(const std::filesystem::path& folder);

// current_version(INSTALL_ROOT()) trimmed ("0.0.0" when that leaves nothing), read at the first
// call and remembered for the life of the process.
const std::string& app_version();

// "<product>/<app_version()>"; an empty or blank product counts as "Quillmarsh".
std::string user_agent(std::string_view product = "Quillmarsh");

// The comparison key of a version text: lower-cased, cut at the first "-", split at ".", each part
// a whole number (a part that is not one counts as 0), padded with zeros or cut to three numbers.
// Versions compare by these triples: 1.2.10-beta -> (1, 2, 10), v1.2 -> (0, 2, 0).
using VersionKey = std::array<std::int64_t, 3>;
VersionKey version_key(std::string_view text);

}  // namespace brightloom
