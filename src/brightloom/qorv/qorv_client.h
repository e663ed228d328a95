#pragma once
// The client of the Qorv decision service (Ulvane One API): typed questions in, typed answers out.
//
// The program sends a bounded state (qorv_state.h), a model name and named questions, each a
// choice among described options, a score on ordered levels, or a question without criteria
// ("noul"); the service answers each by name. Options are always identifiers of things built
// locally, so an answer can only pick, never invent (the mapping is in qorv_planner.h).
//
// The client keeps no state between calls: no back-off table, no format cache. A `QorvClient`
// holds only its options, so one client may serve many threads; every call blocks its thread for
// at most two attempts of the clamped time-out plus one pause. Never call it on the UI thread.
// Every failure is one ProviderError (provider_error.h) whose text and diagnostics never carry
// the key.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/http.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// One typed question as it travels: {"type": "choice"|"score"|"noul", "instructions",
// "criteria"}: an option -> description object for a choice, the level texts (lowest first) for
// a score, no criteria for noul.
using QorvQuestion = Json;
// The service's answer to one question: {"choice"} for a choice; {"score"|"value"|"confidence",
// "probabilities"} for a score. Other members travel along unread.
using QorvAnswer = Json;

// The body of every call, written in this key order as compact UTF-8 JSON with non-ASCII kept.
struct QorvRequest {
  std::string state;               // the serialised state, or the caller's plain text
  std::string model;               // "qorv-latest" when the record names none
  Json questions = Json::object();  // name -> QorvQuestion

  Json to_json() const;
  std::string body() const;
};

inline constexpr std::string_view QORV_ENDPOINT_PATH = "/v1/ulvaneone";
inline constexpr double QORV_DEFAULT_TIMEOUT_SECONDS = 90.0;
// First characters kept of a plain-text state over the byte bound.
inline constexpr std::size_t QORV_TEXT_EXCERPT_CHARACTERS = 12000;
inline constexpr std::string_view QORV_CONFIGURATION_ERROR = "[Qorv配置错误] Qorv API地址、模型名称和API Key必须完整";
inline constexpr std::string_view QORV_MISSING_ANSWERS_ERROR = "[Qorv响应格式错误] 缺少answers对象，未执行任何交易";

struct QorvCallOptions {
  // Taken as a whole number of seconds and held within 5..180; a non-finite value counts as 90.
  double timeout_seconds = QORV_DEFAULT_TIMEOUT_SECONDS;
  // Optional interface work (the connectivity test): one attempt only.
  bool display_only = false;
  // Send without any proxy, whatever the system's proxy settings say.
  bool direct_connection = false;
};

// Sends one HTTP request; the default is the core's HttpClient.
using QorvTransport = std::function<HttpResponse(const HttpRequest& request)>;

struct QorvClientOptions {
  // Empty: HttpClient.
  QorvTransport transport;
  // The pause before the second attempt; empty: sleeps on the real clock.
  std::function<void(double seconds)> sleeper;
  // Null: application_logger().
  LoggerPtr logger;
};

class QorvClient {
 public:
  explicit QorvClient(QorvClientOptions options = {});

  // Sends `state` and `questions` for `role` to the endpoint of `provider` ({base_url, model,
  // api_key}, normalised on a copy) and returns the reply object with `_provider` "qorv" and
  // `_role` added. `state`: a JSON text (parsed, then bounded), another text (sent unchanged up to
  // the byte bound, else as an excerpt object marked `context_truncated`), or any other value
  // (bounded; null or empty counts as {}). Two attempts (one when display_only): the second after
  // 1.5 s following HTTP 429/500/502/503/504, after 1.0 s following a transport failure or an
  // unreadable reply or one without an `answers` object; other statuses raise at once.
  // Throws ProviderError: "[Qorv配置错误] ..." (no key or model), the base-URL texts, the question
  // texts ("[Qorv请求格式错误] ..."), "[Qorv HTTP错误] HTTP {code}；{details}", "[Qorv网络错误] {error}",
  // the reply-reading texts, "[Qorv响应格式错误] 缺少answers对象，未执行任何交易".
  // On a thread whose engine was asked to stop (base/stop_token.h) nothing more is sent and the
  // pause is cut short: RequestStoppedError passes through unchanged, never a ProviderError.
  Json request(const ProviderRecord& provider, std::string_view role, const Json& state, const Json& questions,
               const QorvCallOptions& options = {}) const;

  const QorvClientOptions& options() const { return options_; }

 private:
  QorvClientOptions options_;
};

// QorvClient{}.request(...): the real network and the real clock.
Json request_qorv_decisions(const ProviderRecord& provider, std::string_view role, const Json& state,
                            const Json& questions, const QorvCallOptions& options = {});

// Typed questions and answer readings that every engine asking the service shares.
// {"type": "choice", "instructions", "criteria"}: each option once, in order, described as
// "The {option in lower case, underscores as blanks} option.".
QorvQuestion _qorv_choice_question(std::string_view instructions, const Json& options);

// {"type": "score", "instructions", "criteria": the levels in the order given}.
QorvQuestion _qorv_score_question(std::string_view instructions, const Json& levels);

// Answer readers. `answers` is the reply's `answers` object.
// The answer object under `name`, or {} when there is none.
QorvAnswer _qorv_answer(const Json& answers, std::string_view name);

// The answer's `choice`, normalised like a pasted provider value; absent, null, false, zero or
// empty gives `fallback`. Letter case is kept.
std::string _qorv_choice(const Json& answers, std::string_view name, std::string_view fallback);

// 0..100: a level index over probabilities of at least two levels, else score/value/confidence as
// a percentage or fraction, else the probability of yes/true/high, else `fallback`.
double _qorv_score(const Json& answers, std::string_view name, double fallback = 50);

// The raw score or value (a level index), else `fallback`.
double _qorv_score_index(const Json& answers, std::string_view name, double fallback = 0);

// A finite number of `value` with 0..1 read as a fraction (x 100), held within 0..100.
double _qorv_number(const Json& value, double fallback = 0);

// `value` as a finite number, else `fallback`; no scaling.
double _qorv_finite_number(const Json& value, double fallback = 0);

}  // namespace brightloom
