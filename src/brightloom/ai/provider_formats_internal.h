#pragma once
// The request building and answer reading steps of the provider formats, for the provider client
// and the tests; other subsystems use provider_formats.h.

#include <string>
#include <string_view>
#include <vector>

#include "brightloom/ai/provider_formats.h"

namespace brightloom {

// api_format_key of the record's `api_format` (absent: "auto").
std::string _configured_format(const ProviderRecord& record);

bool _is_anthropic(const ProviderRecord& record, const ProviderHosts& hosts = default_provider_hosts());

bool _is_google(const ProviderRecord& record, const ProviderHosts& hosts = default_provider_hosts());

// The formats to try, in order: the configured one alone; or, for "auto", the cached one, the one
// the URL and provider kind suggest, then openai_chat, openai_responses, openai_completions,
// without repeats.
std::vector<std::string> _candidate_formats(const ProviderRecord& record, const FormatCache& cache,
                                            const ProviderHosts& hosts = default_provider_hosts());

// Stores `format` for a record configured as "auto"; other records leave the cache alone.
void _remember_format(const ProviderRecord& record, const std::string& format, FormatCache& cache);

// The URL of one endpoint below a base URL that may be a service root or a complete endpoint.
std::string _endpoint(std::string_view base_url, std::string_view suffix);

struct RequestParts {
  std::string url;
  Json body;  // an object
  HttpHeaders headers;
};

// URL, body and headers of one request in `format` (any unknown key is sent as openai_chat), the
// content serialised as the user message. The key travels only in a header. Throws the
// max_tokens ProviderError.
RequestParts _request_parts(const ProviderRecord& record, std::string_view format, std::string_view prompt,
                            const Json& content, const ProviderHosts& hosts = default_provider_hosts());

// The model's text (a string) out of an answer object, or the object the provider already gave.
// Throws ProviderError "[AI响应格式错误] ..." when the answer's parts have unexpected types.
Json _extract_text(const Json& answer, std::string_view format);

// The JSON object in a model text: the whole text without code fences, else the first value that
// starts at the first "{". Throws ProviderError "[AI空响应] ..." for blank text and
// "[AI响应格式错误] ..." when no object is found; ANSWER_TOO_DEEP_ERROR when the only object
// nests deeper than kAnswerMaxDepth.
Json _json_object(std::string_view text);

}  // namespace brightloom
