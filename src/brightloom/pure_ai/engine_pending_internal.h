#pragma once
// Small readers shared by the unfilled-order guard's files.

#include <cstdint>
#include <string>

#include "brightloom/base/loose.h"

namespace brightloom::pure_ai::pending_detail {

// A count of an owned-activity block (0 when unreadable).
std::int64_t owned_count(const Json& owned, const char* key);
// `submitted_at` and `ticket`: what tells one pending record from the next.
std::string record_identity(const Json& pending);
double number_or_zero(const Json& value);

}  // namespace brightloom::pure_ai::pending_detail
