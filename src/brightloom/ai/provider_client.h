#pragma once
// The AI provider client: the one call through which every AI role of every engine asks a model
// for a JSON object.
//
// `request_json` takes a `ProviderRecord` (provider_settings.h), a system prompt and a content
// object. A record of the decision-service kind goes to the decision-service path; any other runs
// the regular loop: re-check the saved provider mode, check the configuration, honour the failure
// back-off, try the candidate formats and chat variants with bounded attempts and waits, probe a
// direct route without proxy once when a proxy seems in the way, and turn every failure into one
// ProviderError (provider_error.h) whose text never carries a key. The answer is returned
// unvalidated; callers validate it.
//
// On a thread whose engine was asked to stop (base/stop_token.h) the call ends within about a
// second: no further attempt, no pause and no direct route; RequestStoppedError passes through
// unchanged and is not counted as a failure of the provider.
//
// A ProviderClient holds only its options; the format cache and the back-off table it points at
// have their own locks, so one client may serve many threads. Every call blocks its thread for the
// whole loop, waits included: never call it on the UI thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_backoff.h"
#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_formats.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// Largest answer body read; a larger one is refused, not buffered.
inline constexpr std::size_t MAX_PROVIDER_ANSWER_BYTES = 8388608;
inline constexpr double DEFAULT_AI_TIMEOUT_SECONDS = 120.0;

struct AiRequestOptions {
  // Limit of each network exchange (connecting, and each wait for more of the answer).
  double timeout_seconds = DEFAULT_AI_TIMEOUT_SECONDS;
  // Optional interface work (display translation, connection tests): never consults, feeds or
  // clears the failure back-off.
  bool display_only = false;
  // Every attempt goes without any proxy from the start.
  bool direct_connection = false;
};

// What engines hold to ask a model; tests substitute a scripted one.
class AiClient {
 public:
  virtual ~AiClient() = default;
  // The model's JSON object, or a skipped-request answer (is_skipped_request) when the saved
  // provider mode forbids the call. Throws ProviderError for every failure.
  virtual Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                            const AiRequestOptions& options = {}) = 0;
};

// Answers a role whose record names the decision service: (record with normalised key, model and
// base URL, role, scope, content, options) -> the role's answer.
using DecisionServicePath = std::function<Json(const ProviderRecord& record, const std::string& role,
                                               const std::string& scope, const Json& content,
                                               const AiRequestOptions& options)>;

// The program's decision-service path, installed by the decision-service level at start-up
// (install_qorv_route, qorv/qorv_planner.h) so that AI access never depends on it; empty: none.
void set_decision_service_route(DecisionServicePath route);

// Answers through the installed decision-service path: the role's candidate catalogue, typed
// questions and bounded state go to the decision service, and its answers come back mapped onto
// the record the role expects. Throws ProviderError "[Qorv...] ..." (also when none is installed).
Json decision_service_request(const ProviderRecord& record, const std::string& role, const std::string& scope,
                              const Json& content, const AiRequestOptions& options);

// Sends one HTTP request; the default is the core's HttpClient.
using ProviderTransport = std::function<HttpResponse(const HttpRequest& request)>;

struct ProviderClientOptions {
  // The data folder whose config.json holds the saved provider mode; empty: ROOT().
  std::filesystem::path data_root;
  // Null: system_clock(). Read for the back-off only.
  const Clock* clock = nullptr;
  // Waits between attempts; empty: sleeps on the real clock.
  std::function<void(double seconds)> sleeper;
  // Null: application_logger().
  LoggerPtr logger;
  // Null: the process-wide tables.
  FailureBackoff* backoff = nullptr;
  FormatCache* format_cache = nullptr;
  // The hosts that mark Anthropic, Google and Azure endpoints.
  ProviderHosts hosts = default_provider_hosts();
  // Empty: decision_service_request.
  DecisionServicePath decision_service;
  // Empty: HttpClient.
  ProviderTransport transport;
};

class ProviderClient final : public AiClient {
 public:
  explicit ProviderClient(ProviderClientOptions options = {});

  Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                    const AiRequestOptions& options = {}) override;

  const ProviderClientOptions& options() const { return options_; }

 private:
  ProviderClientOptions options_;
};

// request_json of a process-wide ProviderClient with default options.
Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options = {});

// The back-off key of a normalised record: base URL without trailing "/", "|", model.
std::string provider_failure_key(const ProviderRecord& record);

// Throws ProviderError "[AI配置错误] ..." unless the URL is http or https with a host, carries no
// user name or password, and uses plain http only for localhost, ::1 or 127.0.0.1.
void _validate_base_url(std::string_view base_url);

// An answer read with the size cap: at most MAX_PROVIDER_ANSWER_BYTES + 1 bytes of a 2xx body are
// kept, and at most the error-body limit of any other.
struct CappedAnswer {
  HttpResponse response;  // empty when the body ran over the cap (the transfer was stopped)
  std::string body;
  bool over_limit = false;  // only ever for a 2xx answer
};
// Sends `request` through `transport`, collecting a 2xx body under the cap. An answer of another
// status keeps its first `error_body_limit` bytes and the rest is left unread, so a large error
// page goes down the error-status path. Transport failures reach the caller unchanged.
CappedAnswer send_capped(const std::function<HttpResponse(const HttpRequest&)>& transport, HttpRequest request,
                         std::size_t error_body_limit);
// The error text of a transport failure without the " for url <display_url>" that the HTTP client adds.
std::string transport_cause(const Error& failure, const HttpRequest& request);

// The answer object of a body read with the size cap (`over_limit`: more than
// MAX_PROVIDER_ANSWER_BYTES arrived). Throws ProviderError "[AI响应过大]", "[AI空响应]",
// ANSWER_TOO_DEEP_ERROR (nesting beyond kAnswerMaxDepth) or "[AI响应格式错误] ...".
Json _read_json_response(std::string_view body, bool over_limit = false);

// The user-facing reason of an HTTP error status.
std::string http_status_reason(int status);

// "[category] cause；guidance" of a transport failure, judged on the error's kind and text; the
// request's `host` named in the text does not count (a host called "ssl-relay" is no TLS error).
std::string transport_failure_text(const std::exception& error, std::string_view cause, std::string_view host = {});

}  // namespace brightloom
