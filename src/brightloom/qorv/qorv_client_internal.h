#pragma once
// The endpoint and question checks of the decision-service client, for the planner and the tests.

#include <string>
#include <string_view>

#include "brightloom/qorv/qorv_client.h"

namespace brightloom {

// The full endpoint URL of a base URL: a path ending in /ulvaneone unchanged, /v1 gets
// /ulvaneone, any other path /v1/ulvaneone; an empty base URL gives the built-in endpoint.
std::string _qorv_endpoint(std::string_view base_url);

// `questions` unchanged, or ProviderError "[Qorv请求格式错误] ..." (no diagnostics) for the first
// malformed entry: not a non-empty object, an entry not an object, an unknown type, empty
// instructions, a score without non-empty levels, a choice without non-empty options, a noul
// with criteria.
const Json& _validate_qorv_questions(const Json& questions);

}  // namespace brightloom
