#pragma once
// The text splitting of the knowledge base, for its tests; other modules use knowledge_base.h.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/memory/knowledge_base.h"

namespace brightloom {

// Search terms of a text: every ASCII letter followed by at least two letters, digits, "_", "+" or
// "-", in lower case; and for every run of two or more CJK ideographs (U+4E00..U+9FFF) the whole
// run, each of its two-character windows and each of its four-character windows.
std::set<std::string> _terms(std::string_view text);

// The text split at blank lines into trimmed, non-empty paragraphs, joined by a blank line into
// chunks of at most `size` characters; a single longer paragraph stays one chunk.
std::vector<std::string> _chunks(std::string_view text, std::size_t size = KNOWLEDGE_CHUNK_CHARS);

}  // namespace brightloom
