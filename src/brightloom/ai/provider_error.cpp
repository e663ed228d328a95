#include "brightloom/ai/provider_error.h"

#include "brightloom/base/utf8_text.h"

#include <re2/re2.h>


#include <algorithm>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/ai/provider_url.h"

namespace brightloom {
namespace {

const RE2& credential_field_pattern() {
  static const RE2 pattern(
      R"re((?i)(x-goog-api-key|x-api-key|authorization|api-key|api_key|api key|apikey)(["'=:\s]+))re"
      // An authentication scheme word goes with the token after it, or the token would stay.
      R"re((?:(?:bearer|basic|token|digest)\s+)?[^\s",}]+)re");
  return pattern;
}

const RE2& secret_key_pattern() {
  // The prefix of OpenAI-style secret keys, as a whole word.
  static const RE2 pattern(R"re(\bsk-[A-Za-z0-9_\-]{8,})re");
  return pattern;
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + with.size())) {
    text.replace(pos, needle.size(), with);
  }
}

}  // namespace

Json ProviderDiagnostics::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["role"] = role;
  out["endpoint_host"] = endpoint_host;
  out["model"] = model;
  out["error_class"] = error_class;
  if (http_status) out["http_status"] = *http_status;
  if (payload_bytes) out["payload_bytes"] = *payload_bytes;
  return out;
}

std::string ProviderDiagnostics::summary() const {
  std::string out = "provider=" + provider + " role=" + role + " host=" + endpoint_host + " model=" + model +
                    " class=" + error_class;
  if (http_status) out += " status=" + std::to_string(*http_status);
  if (payload_bytes) out += " payload_bytes=" + std::to_string(*payload_bytes);
  return out;
}

ProviderError _provider_error(const std::string& message, const Json& record, std::string_view provider_name,
                              std::string_view role, std::optional<int> http_status,
                              std::optional<std::int64_t> payload_bytes, std::string_view error_class) {
  ProviderDiagnostics diagnostics;
  diagnostics.provider = provider_name == "qorv" ? "qorv" : "regular";
  std::string role_text = loose::trim(role);
  if (role_text.empty() && record.is_object() && record.contains("_role")) role_text = loose::trim(loose::text(record["_role"]));
  if (role_text.empty()) role_text = "ai1";
  diagnostics.role = cut_characters(loose::lower(role_text), 16);
  const Json base = record.is_object() && record.contains("base_url") ? record["base_url"] : Json();
  const Json model = record.is_object() && record.contains("model") ? record["model"] : Json();
  diagnostics.endpoint_host = cut_characters(split_provider_url(normalize_base_url(base)).hostname(), 255);
  diagnostics.model = cut_characters(normalize_provider_value(model), 160);
  diagnostics.error_class = cut_characters(error_class, 32);
  diagnostics.http_status = http_status;
  if (payload_bytes) diagnostics.payload_bytes = std::max<std::int64_t>(0, *payload_bytes);
  return ProviderError(message, std::move(diagnostics));
}

std::string _redact(std::string_view value, const std::vector<std::string>& secrets) {
  std::string text(value);
  for (const auto& secret : secrets) replace_all(text, secret, "***");
  RE2::GlobalReplace(&text, credential_field_pattern(), R"(\1\2***)");
  RE2::GlobalReplace(&text, secret_key_pattern(), "sk-***");
  return text;
}

std::string _redact(std::string_view value, std::string_view secret) {
  return _redact(value, std::vector<std::string>{std::string(secret)});
}

}  // namespace brightloom
