#include "brightloom/utf8_text.h"

#include <iterator>

#include <utf8.h>

namespace brightloom {

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::size_t character_count(std::string_view text) {
  if (utf8::is_valid(text.begin(), text.end())) {
    return static_cast<std::size_t>(utf8::distance(text.begin(), text.end()));
  }
  return text.size();
}

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::string valid = valid_utf8(text);
  auto it = valid.begin();
  for (std::size_t count = 0; it != valid.end() && count < limit; ++count) utf8::next(it, valid.end());
  valid.erase(it, valid.end());
  return valid;
}

}  // namespace brightloom
