/*
 * Sends one AI request to a configured provider and returns the JSON object found in its answer,
 * or throws with a message for the user. request_json settles the record first: it may reload it
 * from the saved settings, return a skipped answer, or hand it to the decision service. Other
 * records are validated and go to a RegularCall, whose run() walks formats, body variants and
 * attempts. Each attempt is one exchange(), which reduces the HTTP result to an Outcome that run()
 * turns into a return, a retry, a switch or a failure. Calls share the failure back-off and the
 * format cache unless the options supply others.
 */
#include "brightloom/ai/provider_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <thread>

#include "brightloom/ai/provider_client_internal.h"
#include "brightloom/ai/provider_formats_internal.h"
#include "brightloom/ai/provider_settings_internal.h"
#include "brightloom/ai/provider_url.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {
namespace {

constexpr std::size_t kErrorDetailBytes = 8192;
// Applied after redaction. The searches for proxy and protocol marks see only these characters of
// the error body, not all the bytes kept.
constexpr std::size_t kErrorDetailCharacters = 1000;
// A pause between attempts looks at the thread's stop this often.
constexpr double kStopPollSeconds = 0.1;

// Thrown by the body sink to stop reading an answer that is larger than the cap.
struct AnswerTooLarge : std::exception {
  const char* what() const noexcept override { return "answer too large"; }
};

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

template <typename List>
bool contains_any(std::string_view text, const List& pieces) {
  return std::any_of(std::begin(pieces), std::end(pieces), [&](std::string_view piece) { return contains(text, piece); });
}

std::string text_member(const Json& record, std::string_view key) {
  return loose::trim(loose::text(loose::member(record, key)));
}

// Drops a trailing ".0", so a pause of 3.0 is logged as "3" while 1.5 stays as it is.
std::string format_seconds(double seconds) {
  std::string text = loose::number_text(seconds);
  if (text.size() > 2 && text.substr(text.size() - 2) == ".0") text.resize(text.size() - 2);
  return text;
}

void erase_all(std::string& text, std::string_view piece) {
  // find() with an empty piece matches at every position and erases nothing, so without this
  // return the loop would never end.
  if (piece.empty()) return;
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos)) text.erase(pos, piece.size());
}

// Knows lower-case letters only, so erase_host needs text and host lowered beforehand. A dot is
// not a host character and therefore ends a token.
bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// `text` without the places where it names `host` as a whole token.
void erase_host(std::string& text, std::string_view host) {
  if (host.empty()) return;
  for (auto pos = text.find(host); pos != std::string::npos; pos = text.find(host, pos)) {
    const std::size_t end = pos + host.size();
    // Both neighbours must be outside the token. For the host "api", the text "api.example" loses
    // its "api", while "myapi" keeps it because of the "y" in front.
    if ((pos == 0 || !host_character(text[pos - 1])) && (end == text.size() || !host_character(text[end]))) {
      text.erase(pos, host.size());
    } else {
      ++pos;
    }
  }
}

// kSuccess means that a JSON object was extracted, not merely that the status was 2xx; a 2xx
// answer that cannot be read is kUnreadable.
enum class Outcome { kSuccess, kHttpError, kTransport, kUnreadable };

struct Exchange {
  Outcome outcome = Outcome::kSuccess;
  Json answer;                         // kSuccess
  int status = 0;                      // kHttpError
  HttpHeaders headers;                 // kHttpError
  std::string body;                    // kHttpError: the first bytes of the error body
  std::string transport_text;          // kTransport: the category sentence
  std::string cause;                   // kTransport: the failure's own text
  std::optional<ProviderError> error;  // kUnreadable
};

// The state of one regular call.
class RegularCall {
 public:
  RegularCall(const ProviderClientOptions& options, ProviderTransport transport, ProviderRecord record,
              std::string_view prompt, const Json& content, const AiRequestOptions& call)
      : options_(options),
        transport_(std::move(transport)),
        record_(std::move(record)),
        prompt_(prompt),
        content_(content),
        call_(call),
        key_(text_member(record_, "api_key")),
        role_(text_member(record_, "_role")),
        provider_key_(provider_failure_key(record_)) {}

  Json run();

 private:
  // A null option falls back to the object shared by the whole process, so calls made with default
  // options see each other's back-off entries and remembered formats.
  const Clock& clock() const { return options_.clock ? *options_.clock : system_clock(); }
  FailureBackoff& backoff() const { return options_.backoff ? *options_.backoff : process_failure_backoff(); }
  FormatCache& cache() const { return options_.format_cache ? *options_.format_cache : process_format_cache(); }
  spdlog::logger& log() const { return options_.logger ? *options_.logger : *application_logger(); }

  bool blocked() const { return _regular_request_blocked(record_, options_.data_root); }
  void wait(double seconds) const;
  Exchange exchange(const RequestParts& parts, const std::string& body, const std::string& format, bool direct) const;
  ProviderError error(const std::string& message, std::optional<int> status, std::string_view error_class) const;
  Json succeed(const std::string& format, Json answer);
  [[noreturn]] void fail(const ProviderError& error);
  // The direct probe after a failure; returns the answer, or extends `last_` with the probe's failure.
  std::optional<Json> probe(const RequestParts& parts, const std::string& body, const std::string& format,
                            std::optional<int> status);
  std::string probe_failure_text(const Exchange& result) const;

  // Held by reference, like content_, so the object must not outlive the request_json call that
  // creates it.
  const ProviderClientOptions& options_;
  ProviderTransport transport_;
  // Must stay declared before key_, role_ and provider_key_: members are initialised in
  // declaration order, and those three are computed from the record.
  ProviderRecord record_;
  std::string prompt_;
  const Json& content_;
  AiRequestOptions call_;
  std::string key_;
  std::string role_;
  std::string provider_key_;
  // The latest failure, which becomes the final error once all options are used up. probe()
  // dereferences it, so it must be set before a probe starts.
  std::optional<ProviderError> last_;
  std::int64_t payload_bytes_ = 0;
  // Limits the call to one direct probe across all its formats, variants and attempts.
  bool direct_used_ = false;
};

// A stopped thread gets no further attempt: the pause is not begun, or is cut short, and ends the call.
void RegularCall::wait(double seconds) const {
  throw_if_request_stopped("no AI retry after the engine's stop");
  if (options_.sleeper) {
    options_.sleeper(seconds);
  } else {
    // Sleeps in short slices so that a stop is noticed within about one slice: 0.25 s is slept as
    // 0.1, 0.1 and 0.05. An injected sleeper gets the whole pause at once, and a stop is then seen
    // only after it returns.
    for (double left = seconds; left > 0 && !request_stop_requested(); left -= kStopPollSeconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kStopPollSeconds)));
    }
  }
  throw_if_request_stopped("no AI retry after the engine's stop");
}

ProviderError RegularCall::error(const std::string& message, std::optional<int> status,
                                 std::string_view error_class) const {
  return _provider_error(_redact(message, key_), record_, "regular", role_, status, payload_bytes_, error_class);
}

Exchange RegularCall::exchange(const RequestParts& parts, const std::string& body, const std::string& format,
                               bool direct) const {
  // Rounds to whole milliseconds with a floor of 1, so zero, negative and tiny timeouts never
  // become a limit of 0. The value bounds connecting and stalling, while the overall timeout below
  // is set to 0, so a long answer that keeps arriving is not measured against it.
  const auto limit = std::chrono::milliseconds(
      std::max<long long>(1, std::llround(std::max(0.0, call_.timeout_seconds) * 1000.0)));
  HttpRequest request;
  request.method = "POST";
  request.url = parts.url;
  request.headers = parts.headers;
  request.body = body;
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = limit;
  request.stall_timeout = limit;
  // A redirect would carry the key's header to wherever the answer points.
  request.follow_redirects = false;
  request.proxy = direct ? ProxyMode::kDirect : ProxyMode::kSystem;
  // transport_cause() removes exactly this string from failure messages, so it has to be set
  // before the request is sent.
  request.display_url = redacted_url(parts.url);
  Exchange result;
  CappedAnswer answer;
  try {
    answer = send_capped(transport_, request, kErrorDetailBytes);
  } catch (const RequestStoppedError&) {
    throw;  // the engine's stop, not a provider failure: no retry, no probe, no back-off
  } catch (const Error& failure) {
    const std::string cause = transport_cause(failure, request);
    result.outcome = Outcome::kTransport;
    result.cause = _redact(cause, key_);
    result.transport_text = transport_failure_text(failure, result.cause, split_provider_url(parts.url).hostname());
    return result;
  }
  const HttpResponse& response = answer.response;
  // An over-limit answer goes past this check because send_capped never received a response for
  // it, which leaves the status meaningless. _read_json_response below then rejects it as
  // unreadable.
  if (!answer.over_limit && (response.status < 200 || response.status >= 300)) {
    result.outcome = Outcome::kHttpError;
    result.status = response.status;
    result.headers = std::move(answer.response.headers);
    result.body = answer.body.substr(0, kErrorDetailBytes);
    return result;
  }
  try {
    Json object = _read_json_response(answer.body, answer.over_limit);
    Json text = _extract_text(object, format);
    // The extracted content may already be an object; otherwise its text is parsed as the model's
    // JSON. A ProviderError from any of these steps makes the answer unreadable, which run()
    // handles apart from HTTP and network failures.
    result.answer = text.is_object() ? std::move(text) : _json_object(loose::text(text));
    result.outcome = Outcome::kSuccess;
  } catch (const ProviderError& unreadable) {
    result.outcome = Outcome::kUnreadable;
    result.error = ProviderError(_redact(unreadable.what(), key_), unreadable.provider_diagnostics());
  }
  return result;
}

Json RegularCall::succeed(const std::string& format, Json answer) {
  _remember_format(record_, format, cache());
  // Display-only calls neither clear nor record failures, so they cannot end or lengthen a pause
  // that the other calls depend on. The working format is remembered for both kinds.
  if (!call_.display_only) backoff().clear(provider_key_);
  return answer;
}

// Ends the call, and is the only place that counts a failure: three failed attempts within one
// call add one to the back-off, not three. Skipped, stopped and refused calls do not come through
// here and leave the count unchanged.
void RegularCall::fail(const ProviderError& failure) {
  if (!call_.display_only) backoff().record_failure(provider_key_, clock().monotonic());
  const auto& diagnostics = failure.provider_diagnostics();
  log().warn("AI request failed ({}): {}", diagnostics ? diagnostics->summary() : std::string("no diagnostics"),
             _redact(failure.what(), key_));
  throw failure;
}

std::string RegularCall::probe_failure_text(const Exchange& result) const {
  switch (result.outcome) {
    case Outcome::kHttpError: {
      std::string text = "HTTP " + std::to_string(result.status);
      const auto phrase = http_reason_phrase(result.status);
      if (!phrase.empty()) text += " " + std::string(phrase);
      return text;
    }
    case Outcome::kTransport:
      return result.cause;
    case Outcome::kUnreadable:
      return result.error ? std::string(result.error->what()) : std::string();
    case Outcome::kSuccess:
      break;
  }
  return {};
}

// Repeats the same body once without the proxy, to tell a broken proxy from a broken provider. A
// returned value ends the call, whether it is the answer or a skipped result. On nullopt the
// caller goes on judging the original failure.
std::optional<Json> RegularCall::probe(const RequestParts& parts, const std::string& body, const std::string& format,
                                       std::optional<int> status) {
  // Set before the checks and the exchange, so a failed probe is not repeated on later attempts.
  direct_used_ = true;
  throw_if_request_stopped("no direct AI route after the engine's stop");
  if (blocked()) return _skipped_regular_request();
  log().info("AI request trying a direct route without proxy (host={})", split_provider_url(parts.url).hostname());
  Exchange result = exchange(parts, body, format, true);
  if (result.outcome == Outcome::kSuccess) return succeed(format, std::move(result.answer));
  // Appends the probe's failure to the first one, and keeps the original status, so the final
  // message shows both routes.
  last_ = error(std::string(last_->what()) + "；直连备用路径也失败：" + _redact(probe_failure_text(result), key_), status,
                "direct_fallback");
  return std::nullopt;
}

// Tries each candidate format, each body variant of it, and up to `attempts` sends of each
// variant. For example, with one variant, three attempts and a dead network, there are three
// normal sends plus one probe after the first, with pauses of 1.5 s and 3 s between them.
Json RegularCall::run() {
  if (!call_.display_only) {
    if (auto remaining = backoff().remaining(provider_key_, clock().monotonic())) {
      // Whole seconds for the message, cut down but at least 1: 9.7 shows as 9 and 0.4 as 1. The
      // refusal is thrown directly rather than through fail(), so a refused call does not extend
      // the pause.
      const auto seconds = std::max<long long>(1, static_cast<long long>(*remaining));
      log().warn("AI request refused by failure back-off ({} s left, host={})", seconds,
                 split_provider_url(text_member(record_, "base_url")).hostname());
      throw ProviderError("[AI请求熔断] 上游连续失败，暂停重试" + std::to_string(seconds) + "秒，避免请求风暴");
    }
  }
  const std::vector<std::string> formats = _candidate_formats(record_, cache(), options_.hosts);
  // Only an automatically chosen format may be given up for another when the server seems to speak
  // a different protocol.
  const bool auto_chosen = _configured_format(record_) == FORMAT_AUTO;
  int attempts = 3;
  if (record_.contains("request_attempts")) {
    const Json& value = record_["request_attempts"];
    std::optional<std::int64_t> number;
    if (value.is_number_float()) {
      // Clamped before the cast because converting an out-of-range double to an integer is
      // undefined. Infinity and NaN are passed over, so the default of 3 stays.
      if (std::isfinite(value.get<double>())) number = static_cast<std::int64_t>(std::clamp(value.get<double>(), -1e6, 1e6));
    } else if (!value.is_null()) {
      number = loose::integer(value, false);
    }
    // The final range is 1 to 3: a setting of 0 still sends once, 10 gives 3, and 2.7 was already
    // cut to 2.
    if (number) attempts = static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
  }
  // A call that is already direct has no other route to try, so it starts with the probe marked as
  // used.
  direct_used_ = call_.direct_connection;

  for (const auto& format : formats) {
    bool next_format = false;
    for (const auto& variant : format_variants(format)) {
      for (int attempt = 1; attempt <= attempts; ++attempt) {
        throw_if_request_stopped("no AI request after the engine's stop");
        if (blocked()) return _skipped_regular_request();
        // Built anew for each attempt because apply_variant changes the body in place.
        RequestParts parts = _request_parts(record_, format, prompt_, content_, options_.hosts);
        apply_variant(parts.body, variant);
        const std::string body = serialize_request_body(parts.body);
        // Recorded before sending, since error() puts this size into the diagnostics of whatever
        // failure follows.
        payload_bytes_ = static_cast<std::int64_t>(body.size());
        // Asked again once the body is ready, so that a block which begins in the meantime still
        // stops this send.
        if (blocked()) return _skipped_regular_request();
        Exchange result = exchange(parts, body, format, call_.direct_connection);

        if (result.outcome == Outcome::kSuccess) return succeed(format, std::move(result.answer));

        if (result.outcome == Outcome::kHttpError) {
          const int status = result.status;
          // Redacted before the cut, so a key that straddles the cut cannot show half of itself.
          const std::string details = cut_characters(_redact(valid_utf8(result.body), key_), kErrorDetailCharacters);
          last_ = error("[AI HTTP错误] HTTP " + std::to_string(status) + "；协议=" + api_format_label(Json(format)) + "；" +
                            http_status_reason(status) + "；服务返回：" + details,
                        status, "http");
          // Only errors that look like a proxy's own are worth a direct attempt; a plain 401 would
          // be the same on either route.
          if (!direct_used_ && _looks_like_proxy_http_error(status, result.headers, details)) {
            if (auto answer = probe(parts, body, format, status)) return *answer;
          }
          const bool mismatch = _protocol_mismatch(status, details);
          // The server rejected the body rather than the protocol, so the next chat variant is
          // tried at once, with its attempts counted from 1 again. After "minimal" no simpler body
          // is left and the checks below decide.
          if (format == FORMAT_OPENAI_CHAT && variant != "minimal" && (status == 400 || status == 415 || status == 422) &&
              !mismatch) {
            log().info("AI request HTTP {} with chat variant {}; trying the next variant", status, variant);
            break;
          }
          if (auto_chosen && mismatch) {
            log().info("AI request HTTP {} looks like another protocol than {}; trying the next format", status, format);
            next_format = true;
            break;
          }
          // Rate limits and server errors may pass, so they are retried after 1.5 s and then 3 s.
          // Other statuses that reach this point, such as 401, fail on the first attempt, because
          // sending the same request again would not help.
          if ((status == 429 || (status >= 500 && status <= 599)) && attempt < attempts) {
            const double pause = 1.5 * attempt;
            log().info("AI request HTTP {} (attempt {}/{}); retrying in {} s", status, attempt, attempts,
                       format_seconds(pause));
            wait(pause);
            continue;
          }
          fail(*last_);
        }

        // No answer arrived, so nothing suggests that another format would do better: the attempts
        // are repeated with the same body, and the last one ends the call without a format switch.
        if (result.outcome == Outcome::kTransport) {
          last_ = error(result.transport_text, std::nullopt, "network");
          if (!direct_used_) {
            if (auto answer = probe(parts, body, format, std::nullopt)) return *answer;
          }
          if (attempt < attempts) {
            const double pause = 1.5 * attempt;
            log().info("AI request network failure (attempt {}/{}); retrying in {} s", attempt, attempts,
                       format_seconds(pause));
            wait(pause);
            continue;
          }
          fail(*last_);
        }

        // An unreadable answer: once more after a short wait, then the next variant or format.
        last_ = result.error;
        // The limit here is two sends even when three attempts are allowed. Leaving the loop moves
        // on to the next variant, and from there to the next format even if the format was
        // configured.
        if (attempt >= 2) break;
        wait(1.0);
      }
      if (next_format) break;
    }
  }

  // Reached when the formats run out without a fatal error, that is after unreadable answers or a
  // mismatch on the last automatic format. The last failure's diagnostics are kept if it has any;
  // otherwise new ones are built.
  const std::string last_text = last_ ? std::string(last_->what()) : std::string();
  if (last_ && last_->provider_diagnostics()) {
    fail(ProviderError("[AI请求失败] " + last_text, last_->provider_diagnostics()));
  }
  fail(error("[AI请求失败] " + last_text, std::nullopt, "request"));
}

}  // namespace

namespace {

// A function-local static, like the route below, is created on first use, so a route can be
// installed during static initialisation in any order.
std::mutex& route_mutex() {
  static std::mutex mutex;
  return mutex;
}

DecisionServicePath& installed_route() {
  static DecisionServicePath route;
  return route;
}

}  // namespace

// Replaces the earlier route; an empty one uninstalls it, and later requests then fail with the
// configuration error.
void set_decision_service_route(DecisionServicePath route) {
  const std::lock_guard lock(route_mutex());
  installed_route() = std::move(route);
}

Json decision_service_request(const ProviderRecord& record, const std::string& role, const std::string& scope,
                              const Json& content, const AiRequestOptions& options) {
  DecisionServicePath route;
  {
    // Copies the route under the lock and calls the copy after releasing it, so a slow request
    // does not hold up other callers, and replacing the route does not disturb a call in progress.
    const std::lock_guard lock(route_mutex());
    route = installed_route();
  }
  if (!route) throw ProviderError("[Qorv配置错误] 决策服务通道尚未接入");
  return route(record, role, scope, content, options);
}

ProviderClient::ProviderClient(ProviderClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) {
    // The shared pointer lets every copy of the transport, including the one each RegularCall
    // takes, use the same HttpClient and keep it alive.
    auto http = std::make_shared<HttpClient>();
    options_.transport = [http](const HttpRequest& request) { return http->request(request); };
  }
}

Json ProviderClient::request_json(const ProviderRecord& record_in, std::string_view prompt, const Json& content,
                                  const AiRequestOptions& call) {
  ProviderRecord record = record_in.is_object() ? record_in : Json::object();

  // A blocked record that names its settings file is looked up again there, so that the saved
  // settings decide what it is now. The scope becomes "assistant" only if both scope and role are
  // empty.
  if (!text_member(record, "_provider_config_path").empty() && _regular_request_blocked(record, options_.data_root)) {
    const std::string role = text_member(record, "_role");
    std::string scope = text_member(record, "_scope");
    if (scope.empty() && role.empty()) scope = "assistant";
    const ProviderSettings settings =
        load_provider_settings(text_member(record, "_provider_config_path"), options_.data_root);
    record = provider_for_role(settings, role, scope);
  }

  // Tested after the reload, which may have added the mark, and before validation, so a disabled
  // provider with an empty key returns a skipped answer instead of a configuration error.
  if (record.contains("_request_disabled")) {
    const auto& logger = options_.logger ? options_.logger : application_logger();
    logger->info("AI request skipped: the saved provider mode forbids it (role={})", text_member(record, "_role"));
    return skipped_request(loose::text(record["_request_disabled"]));
  }

  // Writes all three fields back as normalised values; the get<std::string>() calls below depend
  // on them being present and strings.
  record["api_key"] = normalize_provider_value(record.value("api_key", Json()));
  record["model"] = normalize_provider_value(record.value("model", Json()));
  record["base_url"] = normalize_base_url(record.value("base_url", Json()));

  // Leaves before the key, model and address checks, which therefore do not apply to this kind
  // here. The prompt is not passed on, and the service from the options takes precedence over the
  // installed route.
  if (text_member(record, "_provider_kind") == QORV_PROVIDER_KIND) {
    std::string role = loose::lower(text_member(record, "_role"));
    if (role.empty()) role = "ai1";
    const std::string scope = text_member(record, "_scope");
    if (options_.decision_service) return options_.decision_service(record, role, scope, content, call);
    return decision_service_request(record, role, scope, content, call);
  }

  if (record["api_key"].get<std::string>().empty() || record["model"].get<std::string>().empty() ||
      record["base_url"].get<std::string>().empty()) {
    throw ProviderError("[AI配置错误] AI供应商、模型、API地址或API Key尚未完整配置");
  }
  _validate_base_url(record["base_url"].get<std::string>());
  _reject_non_text_model(record["model"].get<std::string>());

  // The record is moved into the call and must not be used after this line.
  RegularCall regular(options_, options_.transport, std::move(record), prompt, content, call);
  try {
    return regular.run();
  } catch (const RequestStoppedError& stopped) {
    const auto& logger = options_.logger ? options_.logger : application_logger();
    logger->info("AI request ended without retry: {}", stopped.what());
    throw;
  }
}

Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options) {
  // One client for all callers, built on the first call and kept until the process ends.
  static ProviderClient client;
  return client.request_json(record, prompt, content, options);
}

// Normalises both parts, so that spellings which normalise alike share one back-off entry. The API
// key and the role are not part of it: two roles using the same address and model wait out the
// same pause.
std::string provider_failure_key(const ProviderRecord& record) {
  const Json base = record.is_object() ? record.value("base_url", Json()) : Json();
  const Json model = record.is_object() ? record.value("model", Json()) : Json();
  return normalize_base_url(base) + "|" + normalize_provider_value(model);
}

void _validate_base_url(std::string_view base_url) {
  const ProviderUrl url = split_provider_url(base_url);
  const std::string scheme = loose::lower(url.scheme);
  const std::string host = url.hostname();
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    throw ProviderError("[AI配置错误] AI API地址必须是有效的HTTP或HTTPS地址");
  }
  if (url.has_credentials()) throw ProviderError("[AI配置错误] AI API地址不能内嵌用户名、密码或密钥");
  // Plain HTTP is accepted only for these three exact loopback names, since the API key travels in
  // the request. A machine on the local network needs HTTPS just like a public one.
  if (scheme == "http" && host != "localhost" && host != "::1" && host != "127.0.0.1") {
    throw ProviderError("[AI配置错误] 公网AI API必须使用HTTPS，避免API Key和交易分析明文传输");
  }
}

void _reject_non_text_model(std::string_view model) {
  static constexpr std::array<std::string_view, 8> kMarks = {"embedding",        "text-embedding", "dall-e", "gpt-image",
                                                             "image-generation", "whisper",        "tts-",   "moderation"};
  // Matches anywhere in the lower-cased name: "TTS-1" is refused because it contains "tts-". A
  // text model whose name happens to contain one of these marks would be refused too.
  if (contains_any(loose::lower(model), kMarks)) {
    throw ProviderError(
        "[AI模型类型错误] 当前模型属于图片、Embedding、语音或审核模型；Quillmarsh只接受能够生成文本的语言模型");
  }
}

// Collects the answer through the request's sink. For a 2xx answer only bytes given to the sink
// count, so a replacement transport must feed it and must let the sink's exception pass through.
CappedAnswer send_capped(const std::function<HttpResponse(const HttpRequest&)>& transport, HttpRequest request,
                         std::size_t error_body_limit) {
  CappedAnswer answer;
  request.error_body_limit = std::max<std::size_t>(error_body_limit, 1);
  request.sink = [&answer](std::string_view piece) {
    // Leaves room for one byte beyond the cap: an answer of exactly the cap is accepted, and the
    // first extra byte raises the exception. The body thus never grows past cap + 1, which also
    // keeps this subtraction from wrapping around.
    const std::size_t room = MAX_PROVIDER_ANSWER_BYTES + 1 - answer.body.size();
    answer.body.append(piece.substr(0, room));
    if (answer.body.size() > MAX_PROVIDER_ANSWER_BYTES) throw AnswerTooLarge();
  };
  try {
    answer.response = transport(request);
  } catch (const AnswerTooLarge&) {
    // The response was never assigned, so callers must look at over_limit before they read the
    // status.
    answer.over_limit = true;
    return answer;
  }
  const int status = answer.response.status;
  if (status < 200 || status >= 300) {
    // The client keeps an error answer's body itself; a transport that streamed it anyway is cut too.
    if (answer.body.empty()) answer.body = std::move(answer.response.body);
    if (answer.body.size() > request.error_body_limit) answer.body.resize(request.error_body_limit);
  }
  return answer;
}

std::string transport_cause(const Error& failure, const HttpRequest& request) {
  std::string cause = failure.what();
  erase_all(cause, " for url " + request.display_url);
  return cause;
}

Json _read_json_response(std::string_view body, bool over_limit) {
  // Comes first because a cut-off body would otherwise be reported as invalid JSON, hiding the
  // real reason.
  if (over_limit || body.size() > MAX_PROVIDER_ANSWER_BYTES) {
    throw ProviderError("[AI响应过大] AI服务返回内容超过8MB，已停止读取以保护程序稳定性");
  }
  if (loose::trim(body).empty()) {
    throw ProviderError(
        "[AI空响应] AI服务返回了空内容；可能是Gemini服务暂时掉线、代理中断或上游限流，程序将重试，不会执行交易");
  }
  Json parsed;
  try {
    parsed = parse_json(body, kAnswerMaxDepth);
  } catch (const JsonTooDeepError&) {
    throw ProviderError(std::string(ANSWER_TOO_DEEP_ERROR));
  } catch (const std::exception& e) {
    throw ProviderError(std::string("[AI响应格式错误] AI服务返回的内容不是有效JSON：") + e.what());
  }
  if (!parsed.is_object()) throw ProviderError("[AI响应格式错误] AI服务返回的顶层内容不是JSON对象");
  return parsed;
}

// Tells a wrong endpoint from a wrong request. A 404 saying that the model does not exist is no
// mismatch, since another format would not find the model either, while a bare 404 is one. 400 and
// 422 count only when the text carries one of the marks.
bool _protocol_mismatch(int status, std::string_view details_in) {
  const std::string details = loose::lower(details_in);
  if (status == 404 && (contains(details, "model_not_found") || contains(details, "no such model") ||
                        (contains(details, "model") && (contains(details, "not found") || contains(details, "does not exist"))))) {
    return false;
  }
  if (status == 404 || status == 405 || status == 415) return true;
  if (status != 400 && status != 422) return false;
  static constexpr std::array<std::string_view, 10> kMarks = {
      "not a chat model",   "not supported in the v1/chat/completions", "use /v1/completions",
      "use the responses api", "unsupported endpoint",                  "unknown endpoint",
      "method not allowed", "messages is required",                     "unknown parameter: 'messages'",
      "unknown parameter \"messages\""};
  return contains_any(details, kMarks);
}

bool _looks_like_proxy_http_error(int status, const HttpHeaders& headers, std::string_view details) {
  if (status == 407 || status == 502 || status == 503 || status == 504) return true;
  std::string text;
  // Flattens the headers to "name: value " so that a mark like "via:" can match a header name. A
  // 403 with a Via header therefore counts as coming from a proxy, although its status alone would
  // not.
  for (const auto& [name, value] : headers) text += name + ": " + value + " ";
  text = loose::lower(text) + " " + loose::lower(details);
  static constexpr std::array<std::string_view, 10> kMarks = {
      "proxy-authenticate", "proxy-agent", "via:",           "x-cache",     "squid",
      "connect tunnel",     "proxy error", "upstream connect error", "bad gateway", "gateway timeout"};
  return contains_any(text, kMarks);
}

std::string http_status_reason(int status) {
  switch (status) {
    case 400: return "请求参数、模型类型、上下文长度或接口协议不兼容";
    case 401: return "API Key无效";
    case 402: return "账户余额或额度不足";
    case 403: return "API Key没有模型权限";
    case 404: return "API地址、接口路径或模型不存在";
    case 413: return "请求上下文过长";
    case 415: return "接口不接受当前请求格式";
    case 422: return "请求格式不兼容";
    case 429: return "调用过于频繁或额度受限";
    // Redirects end up here as well, because exchange() does not follow them: 302 reads as a
    // refusal by the provider, 503 as an upstream fault.
    default: return status >= 500 ? "上游服务暂时异常" : "服务商拒绝请求";
  }
}

std::string transport_failure_text(const std::exception& failure, std::string_view cause, std::string_view host) {
  std::string text = loose::lower(cause);
  // The host is removed before the search, or a server named "dns.example" would turn each of its
  // failures into a DNS error.
  erase_host(text, loose::lower(host));
  static constexpr std::array<std::string_view, 6> kDns = {"resolve host", "resolve proxy", "getaddrinfo",
                                                           "name or service not known", "nodename nor servname", "dns"};
  static constexpr std::array<std::string_view, 4> kTls = {"certificate", "ssl", "tls", "wrong version number"};
  static constexpr std::array<std::string_view, 2> kRefused = {"connection refused", "couldn't connect to server"};
  static constexpr std::array<std::string_view, 2> kTimeout = {"timed out", "timeout"};
  std::string category;
  std::string guidance;
  // The first match wins, so the order matters: "SSL connection timeout" is reported as a TLS
  // problem, and a name lookup that timed out as DNS. The exception type is consulted only after
  // these more specific texts.
  if (contains_any(text, kDns)) {
    category = "AI DNS解析错误";
    guidance = "请检查DNS、代理的DNS接管或API域名；可用浏览器访问该服务商官网确认网络出口";
  } else if (contains_any(text, kTls)) {
    category = "AI TLS证书错误";
    guidance = "请检查系统时间、代理的HTTPS解密/证书、企业安全软件或API地址是否为HTTPS";
  } else if (contains_any(text, kRefused)) {
    category = "AI连接被拒绝";
    guidance = "目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行";
  } else if (dynamic_cast<const TimeoutError*>(&failure) || contains_any(text, kTimeout)) {
    category = "AI网络超时";
    guidance = "请检查系统代理/TUN、网络质量、中转站稳定性及服务商响应速度";
  } else {
    category = "AI网络连接错误";
    guidance = "请检查系统代理、DNS、TLS证书、API地址和中转站是否可从当前网络访问";
  }
  // Shows the cause as it was passed in, with its host and letter case; the lowered copy served
  // only to choose the category.
  return "[" + category + "] " + std::string(cause) + "；" + guidance;
}

}  // namespace brightloom
