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

// The code points that count as whitespace: ASCII blanks and controls \t \n \v \f \r, U+001C..U+001F,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_text_space(char32_t code_point);
// `text` (made valid UTF-8) without leading and trailing whitespace.
std::string trim_text_space(std::string_view text);
// The whitespace-separated words of `text` (made valid UTF-8) joined by `joiner`.
std::string join_text_words(std::string_view text, std::string_view joiner);

}  // namespace brightloom
