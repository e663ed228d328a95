#pragma once
// The topic key reading of the topic memory, for its tests; other modules use topic_memory.h.

#include <string>

#include "brightloom/base/loose.h"

namespace brightloom::detail {

// The normalised topic key of a value: its text, trimmed, lower case, "-" read as a blank,
// whitespace runs joined by one "_", cut to 80 characters. Empty means no topic.
std::string _key(const Json& value);

}  // namespace brightloom::detail
