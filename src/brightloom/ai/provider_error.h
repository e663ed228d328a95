#pragma once
// The one error of every AI failure, its key-free diagnostics record, and the redaction that every
// provider text passes before it may reach a message, a window, a log line or a file.
//
// A `ProviderError` message is a Simplified Chinese sentence that starts with a bracketed tag
// ("[AI HTTP错误] ...") and is shown unchanged by engines. Its diagnostics never hold credentials,
// authorization headers, response bodies or market content, so they may be logged and stored.
// Everything here is pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// What may be said about a failed AI call without revealing anything secret.
struct ProviderDiagnostics {
  std::string provider;     // "qorv" for the decision-service path, else "regular"
  std::string role;         // lower case, at most 16 characters
  std::string endpoint_host;  // host of the normalised base URL, at most 255 characters
  std::string model;        // normalised model name, at most 160 characters
  std::string error_class;  // request, http, network, direct_fallback, configuration, response_format
  std::optional<int> http_status;
  std::optional<std::int64_t> payload_bytes;  // request body size, never below 0

  // {"provider", "role", "endpoint_host", "model", "error_class"[, "http_status"][, "payload_bytes"]}
  Json to_json() const;
  // "provider=regular role=ai1 host=... model=... class=http status=401 payload_bytes=123": for logs.
  std::string summary() const;
};

class ProviderError : public RuntimeError {
 public:
  explicit ProviderError(const std::string& message, std::optional<ProviderDiagnostics> diagnostics = std::nullopt)
      : RuntimeError(message), diagnostics_(std::move(diagnostics)) {}
  std::string_view type_name() const noexcept override { return "ProviderError"; }
  // Present when the error was built by _provider_error.
  const std::optional<ProviderDiagnostics>& provider_diagnostics() const noexcept { return diagnostics_; }

 private:
  std::optional<ProviderDiagnostics> diagnostics_;
};

// A ProviderError carrying diagnostics built from `record` (a ProviderRecord): the host of its
// normalised `base_url`, its normalised `model`, and `role` (else the record's `_role`, else "ai1").
// `provider_name` "qorv" marks the decision-service path; anything else counts as "regular".
// A negative payload size counts as 0. Never throws.
ProviderError _provider_error(const std::string& message, const Json& record, std::string_view provider_name,
                              std::string_view role, std::optional<int> http_status,
                              std::optional<std::int64_t> payload_bytes, std::string_view error_class);

// The text form of `value` with every non-empty secret replaced by "***", the value after any
// credential name (authorization, api-key, api_key, "api key", apikey, x-api-key, x-goog-api-key,
// any case, followed by quotes, "=", ":" or blanks), together with an authentication scheme word
// before it (Bearer, Basic, Token, Digest, any case), replaced by "***", and every word that looks
// like an OpenAI-style secret key ("sk-" and at least eight more key characters) cut to "sk-***".
std::string _redact(std::string_view value, const std::vector<std::string>& secrets = {});
std::string _redact(std::string_view value, std::string_view secret);


}  // namespace brightloom
