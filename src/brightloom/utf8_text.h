#pragma once
// Lengths and cuts of UTF-8 text by code point, so limits on Chinese text count characters, not bytes.
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace brightloom {

// `text` with every invalid byte sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// Code points of `text`; invalid sequences count one per byte.
std::size_t character_count(std::string_view text);
// The first `limit` code points of `text` (made valid first).
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace brightloom
