/*
 * Measures, cuts, trims and joins text by code point instead of by byte. The functions that build
 * text first replace invalid sequences, because the utf8 iterators they then use throw on
 * malformed input. Trimming and joining share one walk over the words.
 */
#include "brightloom/base/utf8_text.h"

#include <iterator>

#include <utf8.h>

namespace brightloom {

std::string valid_utf8(std::string_view text) {
  std::string out;
  // Just a first guess: U+FFFD takes three bytes, so replacing a single bad byte makes the text
  // longer.
  out.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::size_t character_count(std::string_view text) {
  // `utf8::distance` throws on invalid input, so validity is checked first and the byte count
  // stands in otherwise.
  if (utf8::is_valid(text.begin(), text.end())) {
    return static_cast<std::size_t>(utf8::distance(text.begin(), text.end()));
  }
  return text.size();
}

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::string valid = valid_utf8(text);
  auto it = valid.begin();
  // Whole code points are stepped over, so the cut never splits one; a limit beyond the length
  // keeps the full text.
  for (std::size_t count = 0; it != valid.end() && count < limit; ++count) utf8::next(it, valid.end());
  valid.erase(it, valid.end());
  return valid;
}


bool is_text_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Calls `word` with the byte range of every whitespace-separated word of valid UTF-8 `text`.
template <typename Visit>
void for_each_word(const std::string& text, Visit word) {
  auto it = text.begin();
  // `start` at the end means no word is open. Runs of blanks therefore produce no empty words.
  auto start = text.end();
  while (it != text.end()) {
    auto here = it;
    const char32_t c = utf8::next(it, text.end());
    if (is_text_space(c)) {
      if (start != text.end()) word(start, here);
      start = text.end();
    } else if (start == text.end()) {
      start = here;
    }
  }
  if (start != text.end()) word(start, text.end());
}

}  // namespace

std::string trim_text_space(std::string_view text) {
  const std::string valid = valid_utf8(text);
  auto first = valid.end();
  auto last = valid.end();
  for_each_word(valid, [&](auto begin, auto end) {
    // The first word fixes the start and each later word moves the end, so blanks between words
    // survive.
    if (first == valid.end()) first = begin;
    last = end;
  });
  return first == valid.end() ? std::string() : std::string(first, last);
}

std::string join_text_words(std::string_view text, std::string_view joiner) {
  const std::string valid = valid_utf8(text);
  std::string out;
  bool any = false;
  for_each_word(valid, [&](auto begin, auto end) {
    if (any) out += joiner;
    out.append(begin, end);
    any = true;
  });
  return out;
}

}  // namespace brightloom
