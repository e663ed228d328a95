#pragma once
// The wire side of regular AI calls: the API formats the client speaks, which of them to try for a
// provider record, how each format's URL, body and headers are built, how the model's text is taken
// out of each format's answer, and how one JSON object is taken out of that text.
//
// Everything here is pure except the format cache, a process-wide map guarded by its own lock.
// The outside hosts that decide provider kinds are built-in defaults in `ProviderHosts`, which
// callers (and tests) may replace.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/http.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// Format keys.
inline constexpr std::string_view FORMAT_AUTO = "auto";
inline constexpr std::string_view FORMAT_OPENAI_CHAT = "openai_chat";
inline constexpr std::string_view FORMAT_OPENAI_RESPONSES = "openai_responses";
inline constexpr std::string_view FORMAT_OPENAI_COMPLETIONS = "openai_completions";
inline constexpr std::string_view FORMAT_ANTHROPIC_MESSAGES = "anthropic_messages";
inline constexpr std::string_view FORMAT_GOOGLE_GENERATE_CONTENT = "google_generate_content";

// The refusal of an answer whose JSON nests deeper than kAnswerMaxDepth (json_file.h): no plan
// needs that, and reading it would only cost memory and stack.
inline constexpr std::string_view ANSWER_TOO_DEEP_ERROR =
    "[AI响应格式错误] AI返回的JSON嵌套超过64层，已拒绝读取；本次分析视为失败，不会执行交易";

// Format key -> the label shown to the user and used in error messages, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& API_FORMATS();

// The hosts that mark a provider kind. Built-in values are the services' public ones.
struct ProviderHosts {
  std::string anthropic_domain = "api.anthropic.com";            // contained in the base URL
  std::string google_host = "generativelanguage.googleapis.com";  // the base URL's host
  std::string azure_host_suffix = ".openai.azure.com";           // the base URL's host ends with it
};
const ProviderHosts& default_provider_hosts();

// The key of a format value: a label (any case) gives its key, else the lower-cased text; the
// aliases chat, chat_completions, responses, response, completions, completion, anthropic,
// messages, gemini and google map to their keys; anything unknown (or null) is "auto".
std::string api_format_key(const Json& value);
std::string api_format_label(const Json& value);

// Which format last gave a usable answer for a (base URL, model) pair configured as "auto".
// Lives in memory only, never evicted; each operation takes the cache's own lock, so any thread
// may use it.
class FormatCache {
 public:
  FormatCache() = default;
  FormatCache(const FormatCache&) = delete;
  FormatCache& operator=(const FormatCache&) = delete;

  std::optional<std::string> find(const std::string& key) const;
  void store(const std::string& key, const std::string& format);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> formats_;
};
// The cache shared by the whole process.
FormatCache& process_format_cache();
// The cache key of a record: base URL lower case without trailing "/", "|", model lower case, "|auto".
std::string format_cache_key(const ProviderRecord& record);

// The variants a format is sent in: "structured", "plain", "minimal" for openai_chat, else "standard".
std::vector<std::string> format_variants(std::string_view format);

// `max_tokens` of the record (absent or null: 4096) clamped to 16..32768. Throws ProviderError
// "[AI配置错误] max_tokens必须是有效整数" when it is not an integer.
int answer_token_limit(const ProviderRecord& record);

// The body minus what a chat variant leaves out ("plain": response_format; "minimal": also temperature).
void apply_variant(Json& body, std::string_view variant);
// The body as it goes on the wire: one line, ", " and ": ", every non-ASCII character escaped.
std::string serialize_request_body(const Json& body);

}  // namespace brightloom
