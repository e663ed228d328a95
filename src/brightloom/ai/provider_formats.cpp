#include "brightloom/ai/provider_formats.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_formats_internal.h"
#include "brightloom/ai/provider_url.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {
namespace {

constexpr int kDefaultTokenLimit = 4096;
constexpr int kMinTokenLimit = 16;
constexpr int kMaxTokenLimit = 32768;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string record_text(const ProviderRecord& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it == record.end() ? std::string() : loose::trim(loose::text(*it));
}

[[noreturn]] void throw_unexpected_answer(std::string_view format) {
  throw ProviderError("[AI响应格式错误] AI服务返回的结构无法识别（协议=" + api_format_label(Json(std::string(format))) +
                      "）");
}

// The text of one part's `text` member; objects and arrays are unexpected.
std::string part_text(const Json& value, std::string_view format) {
  if (value.is_null()) return {};
  if (value.is_object() || value.is_array()) throw_unexpected_answer(format);
  return loose::text(value);
}

std::string join_lines(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

using loose::member;

// The array under `key` of an object: null when absent or null; unexpected when another kind.
const Json* array_member(const Json& object, std::string_view key, std::string_view format) {
  const Json& value = member(object, key);
  if (value.is_null()) return nullptr;
  if (!value.is_array()) throw_unexpected_answer(format);
  return &value;
}

// The first element of the array under `key` as an object, or null when there is none.
const Json* first_object(const Json& object, std::string_view key, std::string_view format) {
  const Json* list = array_member(object, key, format);
  if (!list || list->empty()) return nullptr;
  if (!list->front().is_object()) throw_unexpected_answer(format);
  return &list->front();
}

Json chat_value_text(const Json& value) {
  if (value.is_object() || value.is_string()) return value;
  if (value.is_array()) {
    std::vector<std::string> pieces;
    for (const auto& item : value) {
      if (item.is_object()) {
        pieces.push_back(loose::text(member(item, "text")));
      } else {
        pieces.push_back(loose::text(item));
      }
    }
    return join_lines(pieces);
  }
  return value.is_null() ? Json(std::string()) : Json(loose::text(value));
}

bool has_text(const Json& value) {
  if (value.is_object()) return true;
  if (value.is_string()) return !loose::trim(value.get<std::string>()).empty();
  return loose::truthy(value);
}

Json extract_chat(const Json& answer) {
  const std::string_view format = FORMAT_OPENAI_CHAT;
  const Json* choice = first_object(answer, "choices", format);
  if (!choice) return std::string();
  const Json& message = member(*choice, "message");
  if (message.is_null()) return std::string();
  if (!message.is_object()) throw_unexpected_answer(format);
  for (const char* key : {"content", "reasoning_content"}) {
    const Json& value = member(message, key);
    if (has_text(value)) return chat_value_text(value);
  }
  const Json& calls = member(message, "tool_calls");
  if (!calls.is_null()) {
    if (!calls.is_array()) throw_unexpected_answer(format);
    if (calls.empty()) return std::string();
    if (!calls.front().is_object()) throw_unexpected_answer(format);
    const Json& function = member(calls.front(), "function");
    if (function.is_null()) return std::string();
    if (!function.is_object()) throw_unexpected_answer(format);
    return chat_value_text(member(function, "arguments"));
  }
  return chat_value_text(member(message, "content"));
}

Json extract_responses(const Json& answer) {
  const std::string_view format = FORMAT_OPENAI_RESPONSES;
  const Json& output_text = member(answer, "output_text");
  if (output_text.is_string() && !output_text.get<std::string>().empty()) return output_text;
  std::vector<std::string> pieces;
  if (const Json* output = array_member(answer, "output", format)) {
    for (const auto& item : *output) {
      if (!item.is_object()) continue;
      const Json& content = member(item, "content");
      if (!content.is_array()) continue;
      for (const auto& part : content) {
        if (!part.is_object()) continue;
        const std::string type = loose::text(member(part, "type"));
        if (type != "text" && type != "output_text") continue;
        const Json& text = member(part, "text");
        pieces.push_back(text.is_object() ? part_text(member(text, "value"), format) : part_text(text, format));
      }
    }
  }
  return join_lines(pieces);
}

Json extract_anthropic(const Json& answer) {
  const std::string_view format = FORMAT_ANTHROPIC_MESSAGES;
  std::vector<std::string> pieces;
  if (const Json* content = array_member(answer, "content", format)) {
    for (const auto& part : *content) {
      if (!part.is_object()) throw_unexpected_answer(format);
      if (loose::text(member(part, "type")) == "text")
        pieces.push_back(part_text(member(part, "text"), format));
    }
  }
  return join_lines(pieces);
}

Json extract_google(const Json& answer) {
  const std::string_view format = FORMAT_GOOGLE_GENERATE_CONTENT;
  const Json* candidate = first_object(answer, "candidates", format);
  if (!candidate) return std::string();
  const Json& content = member(*candidate, "content");
  if (content.is_null()) return std::string();
  if (!content.is_object()) throw_unexpected_answer(format);
  std::vector<std::string> pieces;
  if (const Json* parts = array_member(content, "parts", format)) {
    for (const auto& part : *parts) {
      if (part.is_object()) pieces.push_back(part_text(member(part, "text"), format));
    }
  }
  return join_lines(pieces);
}

Json extract_completions(const Json& answer) {
  const Json* choice = first_object(answer, "choices", FORMAT_OPENAI_COMPLETIONS);
  if (!choice) return std::string();
  return part_text(member(*choice, "text"), FORMAT_OPENAI_COMPLETIONS);
}

// o1, o3, o4 alone or with "-...", and gpt-5 alone or with "." or "-": reasoning models that take
// max_completion_tokens and no temperature.
bool is_reasoning_chat_model(std::string_view model_in) {
  const std::string model = loose::lower(model_in);
  for (std::string_view prefix : {"o1", "o3", "o4"}) {
    if (model == prefix || model.rfind(std::string(prefix) + "-", 0) == 0) return true;
  }
  return model == "gpt-5" || model.rfind("gpt-5.", 0) == 0 || model.rfind("gpt-5-", 0) == 0;
}

HttpHeaders bearer_headers(const std::string& base_url, const std::string& key, const ProviderHosts& hosts) {
  const std::string host = split_provider_url(base_url).hostname();
  if (!hosts.azure_host_suffix.empty() && host.ends_with(loose::lower(hosts.azure_host_suffix))) {
    return {{"api-key", key}, {"Content-Type", "application/json"}};
  }
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

std::string google_url(const std::string& base_url, const std::string& model) {
  ProviderUrl url = split_provider_url(base_url);
  std::string path = without_trailing_slashes(url.path);
  if (path.ends_with(":generateContent")) return base_url;
  static const RE2 model_segment(R"re(/models/[^/]+$)re");
  if (!RE2::PartialMatch(path, model_segment)) path += "/models/" + loose::percent_encode(model);
  url.path = path + ":generateContent";
  return url.compose();
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& API_FORMATS() {
  static const std::vector<std::pair<std::string_view, std::string_view>> formats = {
      {FORMAT_AUTO, "自动识别（推荐）"},
      {FORMAT_OPENAI_CHAT, "OpenAI Chat Completions"},
      {FORMAT_OPENAI_RESPONSES, "OpenAI Responses"},
      {FORMAT_OPENAI_COMPLETIONS, "OpenAI Text Completions"},
      {FORMAT_ANTHROPIC_MESSAGES, "Anthropic Messages"},
      {FORMAT_GOOGLE_GENERATE_CONTENT, "Google Gemini GenerateContent"},
  };
  return formats;
}

const ProviderHosts& default_provider_hosts() {
  static const ProviderHosts hosts;
  return hosts;
}

std::string api_format_key(const Json& value) {
  const std::string text = value.is_null() ? std::string(FORMAT_AUTO) : loose::trim(loose::text(value));
  const std::string lowered = loose::lower(text);
  std::string key = lowered;
  for (const auto& [format, label] : API_FORMATS()) {
    if (loose::lower(label) == lowered) {
      key = std::string(format);
      break;
    }
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> aliases = {
      {"chat", FORMAT_OPENAI_CHAT},           {"chat_completions", FORMAT_OPENAI_CHAT},
      {"responses", FORMAT_OPENAI_RESPONSES}, {"response", FORMAT_OPENAI_RESPONSES},
      {"completions", FORMAT_OPENAI_COMPLETIONS}, {"completion", FORMAT_OPENAI_COMPLETIONS},
      {"anthropic", FORMAT_ANTHROPIC_MESSAGES}, {"messages", FORMAT_ANTHROPIC_MESSAGES},
      {"gemini", FORMAT_GOOGLE_GENERATE_CONTENT}, {"google", FORMAT_GOOGLE_GENERATE_CONTENT},
  };
  for (const auto& [alias, format] : aliases) {
    if (key == alias) key = std::string(format);
  }
  for (const auto& [format, label] : API_FORMATS()) {
    if (key == format) return key;
  }
  return std::string(FORMAT_AUTO);
}

std::string api_format_label(const Json& value) {
  const std::string key = api_format_key(value);
  for (const auto& [format, label] : API_FORMATS()) {
    if (key == format) return std::string(label);
  }
  return std::string(API_FORMATS().front().second);
}

std::string _configured_format(const ProviderRecord& record) {
  if (!record.is_object() || !record.contains("api_format")) return std::string(FORMAT_AUTO);
  return api_format_key(record["api_format"]);
}

bool _is_anthropic(const ProviderRecord& record, const ProviderHosts& hosts) {
  const std::string name = loose::lower(record_text(record, "name"));
  if (name.find("claude") != std::string::npos || name.find("anthropic") != std::string::npos) return true;
  const std::string base = loose::lower(normalize_base_url(record.is_object() ? record.value("base_url", Json()) : Json()));
  return !hosts.anthropic_domain.empty() && base.find(loose::lower(hosts.anthropic_domain)) != std::string::npos;
}

bool _is_google(const ProviderRecord& record, const ProviderHosts& hosts) {
  const std::string base = loose::lower(normalize_base_url(record.is_object() ? record.value("base_url", Json()) : Json()));
  if (!hosts.google_host.empty() && split_provider_url(base).hostname() == loose::lower(hosts.google_host)) return true;
  return base.find(":generatecontent") != std::string::npos;
}

std::optional<std::string> FormatCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = formats_.find(key);
  if (it == formats_.end()) return std::nullopt;
  return it->second;
}

void FormatCache::store(const std::string& key, const std::string& format) {
  std::lock_guard lock(mutex_);
  formats_[key] = format;
}

void FormatCache::clear() {
  std::lock_guard lock(mutex_);
  formats_.clear();
}

FormatCache& process_format_cache() {
  static FormatCache cache;
  return cache;
}

std::string format_cache_key(const ProviderRecord& record) {
  const Json base = record.is_object() ? record.value("base_url", Json()) : Json();
  const Json model = record.is_object() ? record.value("model", Json()) : Json();
  return loose::lower(normalize_base_url(base)) + "|" + loose::lower(normalize_provider_value(model)) + "|" +
         std::string(FORMAT_AUTO);
}

std::vector<std::string> _candidate_formats(const ProviderRecord& record, const FormatCache& cache,
                                            const ProviderHosts& hosts) {
  const std::string configured = _configured_format(record);
  if (configured != FORMAT_AUTO) return {configured};
  const std::string base = loose::lower(normalize_base_url(record.is_object() ? record.value("base_url", Json()) : Json()));
  const std::string path = without_trailing_slashes(split_provider_url(base).path);
  std::string preferred;
  if (_is_anthropic(record, hosts) || path.ends_with("/messages")) {
    preferred = FORMAT_ANTHROPIC_MESSAGES;
  } else if (_is_google(record, hosts) || path.ends_with(":generatecontent")) {
    preferred = FORMAT_GOOGLE_GENERATE_CONTENT;
  } else if (path.ends_with("/responses")) {
    preferred = FORMAT_OPENAI_RESPONSES;
  } else if (path.ends_with("/completions") && !path.ends_with("/chat/completions")) {
    preferred = FORMAT_OPENAI_COMPLETIONS;
  } else {
    preferred = FORMAT_OPENAI_CHAT;
  }
  std::vector<std::string> order;
  if (auto cached = cache.find(format_cache_key(record))) order.push_back(*cached);
  for (std::string_view format : {std::string_view(preferred), FORMAT_OPENAI_CHAT, FORMAT_OPENAI_RESPONSES,
                                  FORMAT_OPENAI_COMPLETIONS}) {
    if (std::find(order.begin(), order.end(), format) == order.end()) order.emplace_back(format);
  }
  return order;
}

void _remember_format(const ProviderRecord& record, const std::string& format, FormatCache& cache) {
  if (_configured_format(record) != FORMAT_AUTO) return;
  cache.store(format_cache_key(record), format);
}

std::vector<std::string> format_variants(std::string_view format) {
  if (format == FORMAT_OPENAI_CHAT) return {"structured", "plain", "minimal"};
  return {"standard"};
}

std::string _endpoint(std::string_view base_url, std::string_view suffix) {
  ProviderUrl url = split_provider_url(base_url);
  std::string path = without_trailing_slashes(url.path);
  const bool chat_path = path.ends_with("/chat/completions");
  if (path.ends_with(suffix) && !(suffix == "/completions" && chat_path)) {
    url.path = path;
    return url.compose();
  }
  for (std::string_view ending : {"/chat/completions", "/responses", "/completions", "/messages", ":generateContent"}) {
    if (path.ends_with(ending)) {
      path.erase(path.size() - ending.size());
      break;
    }
  }
  url.path = path + std::string(suffix);
  return url.compose();
}

int answer_token_limit(const ProviderRecord& record) {
  const Json value = record.is_object() ? record.value("max_tokens", Json()) : Json();
  std::optional<std::int64_t> limit;
  if (value.is_null()) {
    limit = kDefaultTokenLimit;
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number)) limit = static_cast<std::int64_t>(std::clamp(std::trunc(number), -1e15, 1e15));
  } else if (value.is_number() || value.is_boolean() || value.is_string()) {
    limit = loose::integer(value, false);
  }
  if (!limit) throw ProviderError("[AI配置错误] max_tokens必须是有效整数");
  return static_cast<int>(std::clamp<std::int64_t>(*limit, kMinTokenLimit, kMaxTokenLimit));
}

RequestParts _request_parts(const ProviderRecord& record, std::string_view format, std::string_view prompt_in,
                            const Json& content, const ProviderHosts& hosts) {
  const std::string base = record_text(record, "base_url");
  const std::string model = record_text(record, "model");
  const std::string key = record_text(record, "api_key");
  const int limit = answer_token_limit(record);
  const std::string prompt(prompt_in);
  const std::string user_text = loose::dump_spaced(content);

  RequestParts parts;
  Json& body = parts.body;
  body = Json::object();
  if (format == FORMAT_ANTHROPIC_MESSAGES) {
    const std::string path = without_trailing_slashes(split_provider_url(base).path);
    parts.url = _endpoint(base, path.ends_with("/v1") ? "/messages" : "/v1/messages");
    body["model"] = model;
    body["max_tokens"] = limit;
    body["temperature"] = 0;
    body["system"] = prompt;
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", user_text}}});
    parts.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  } else if (format == FORMAT_OPENAI_RESPONSES) {
    parts.url = _endpoint(base, "/responses");
    body["model"] = model;
    body["instructions"] = prompt;
    body["input"] = user_text;
    body["max_output_tokens"] = limit;
    parts.headers = bearer_headers(base, key, hosts);
  } else if (format == FORMAT_OPENAI_COMPLETIONS) {
    parts.url = _endpoint(base, "/completions");
    body["model"] = model;
    body["prompt"] = prompt + "\n\n用户输入：\n" + user_text + "\n\n只返回JSON对象：";
    body["temperature"] = 0;
    body["max_tokens"] = limit;
    parts.headers = bearer_headers(base, key, hosts);
  } else if (format == FORMAT_GOOGLE_GENERATE_CONTENT) {
    parts.url = google_url(base, model);
    body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", prompt}}})}};
    body["contents"] = Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", user_text}}})}}});
    body["generationConfig"] =
        Json{{"temperature", 0}, {"maxOutputTokens", limit}, {"responseMimeType", "application/json"}};
    parts.headers = {{"x-goog-api-key", key}, {"Content-Type", "application/json"}};
  } else {
    parts.url = _endpoint(base, "/chat/completions");
    body["model"] = model;
    if (is_reasoning_chat_model(model)) {
      body["max_completion_tokens"] = limit;
    } else {
      body["temperature"] = 0;
      body["max_tokens"] = limit;
    }
    body["messages"] = Json::array(
        {Json{{"role", "system"}, {"content", prompt}}, Json{{"role", "user"}, {"content", user_text}}});
    body["response_format"] = Json{{"type", "json_object"}};
    parts.headers = bearer_headers(base, key, hosts);
  }
  parts.headers.emplace_back("User-Agent", user_agent());
  return parts;
}

void apply_variant(Json& body, std::string_view variant) {
  if (variant == "plain" || variant == "minimal") body.erase("response_format");
  if (variant == "minimal") body.erase("temperature");
}

std::string serialize_request_body(const Json& body) { return loose::dump_ascii(body, loose::kSpaced); }

Json _extract_text(const Json& answer, std::string_view format) {
  if (!answer.is_object()) throw_unexpected_answer(format);
  if (format == FORMAT_ANTHROPIC_MESSAGES) return extract_anthropic(answer);
  if (format == FORMAT_OPENAI_RESPONSES) return extract_responses(answer);
  if (format == FORMAT_OPENAI_COMPLETIONS) return extract_completions(answer);
  if (format == FORMAT_GOOGLE_GENERATE_CONTENT) return extract_google(answer);
  return extract_chat(answer);
}

Json _json_object(std::string_view text_in) {
  std::string text = loose::trim(text_in);
  if (text.empty()) {
    throw ProviderError(
        "[AI空响应] AI服务未返回文本内容；可能是Gemini候选结果为空、代理中断或上游限流，程序将重试，不会执行交易");
  }
  static const RE2 opening_fence(R"re(^```(?i:json)?\s*)re");
  static const RE2 closing_fence(R"re(\s*```$)re");
  RE2::Replace(&text, opening_fence, "");
  RE2::Replace(&text, closing_fence, "");
  text = loose::trim(text);
  bool too_deep = false;
  try {
    Json whole = parse_json(text, kAnswerMaxDepth);
    if (whole.is_object()) return whole;
  } catch (const JsonParseError& refused) {
    too_deep = too_deep || dynamic_cast<const JsonTooDeepError*>(&refused) != nullptr;
  }
  const auto brace = text.find('{');
  if (brace != std::string::npos) {
    try {
      Json first = parse_json_prefix(std::string_view(text).substr(brace), kAnswerMaxDepth);
      if (first.is_object()) return first;
    } catch (const JsonParseError& refused) {
      too_deep = too_deep || dynamic_cast<const JsonTooDeepError*>(&refused) != nullptr;
    }
  }
  if (too_deep) throw ProviderError(std::string(ANSWER_TOO_DEEP_ERROR));
  throw ProviderError(
      "[AI响应格式错误] AI返回内容不是有效JSON对象；当前模型可能不是文本生成模型，或服务商没有按要求返回文本JSON");
}

}  // namespace brightloom
