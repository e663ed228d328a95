/*
 * Turns a provider record, a state and named questions into one POST to the decision service, and
 * reads single answers back out of the reply. QorvClient::request normalises the record on a copy,
 * bounds the state, checks the questions and builds the body once, so a second attempt sends the
 * same bytes. An attempt ends in an Outcome, and the loop around it chooses between returning,
 * pausing for a retry and throwing. The question builders serve the time before a call and the
 * answer readers the time after it; the readers give the caller's fallback for a missing or
 * unusable answer.
 */
#include "brightloom/qorv/qorv_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_url.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/qorv/qorv_client_internal.h"
#include "brightloom/qorv/qorv_state.h"
#include "brightloom/qorv/qorv_state_internal.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {
namespace {

constexpr int kAttempts = 2;
constexpr double kRetryableStatusPause = 1.5;
constexpr double kOtherFailurePause = 1.0;
constexpr std::size_t kErrorBodyBytes = 4096;
constexpr std::size_t kErrorBodyCharacters = 800;
// The pause before the second attempt looks at the thread's stop this often.
constexpr double kStopPollSeconds = 0.1;

// Throttling and server trouble may pass within the pause. Another status, such as 401 or 404, is
// thrown after the first attempt, since a retry would send the same key and body.
bool retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string member_text(const Json& object, std::string_view key) {
  return loose::text(loose::member(object, key));
}

// The fraction is cut before clamping: 90.7 gives 90000 ms, while 0.9 becomes 0 and then 5000 ms.
// NaN has to be caught first, because std::clamp hands it through and casting it to an integer is
// undefined.
std::chrono::milliseconds clamp_timeout(double seconds) {
  double whole = std::isfinite(seconds) ? std::trunc(seconds) : QORV_DEFAULT_TIMEOUT_SECONDS;
  whole = std::clamp(whole, 5.0, 180.0);
  return std::chrono::milliseconds(static_cast<long long>(whole) * 1000);
}

// The state text of the body.
std::string state_text(const Json& state) {
  // A text is tried as JSON first, so a state that was already serialised is bounded in the same
  // way as an object. Text that does not parse is an ordinary case here, hence the swallowed
  // exception.
  if (state.is_string()) {
    const std::string& text = state.get_ref<const std::string&>();
    std::optional<Json> parsed;
    try {
      parsed = parse_json(text);
    } catch (const std::exception&) {
      parsed.reset();
    }
    if (parsed) return _serialize_qorv_state(*parsed);
    // The bound counts bytes but the excerpt counts characters, so text in a multi-byte script
    // reaches the bound with fewer characters.
    if (text.size() <= _QORV_STATE_MAX_BYTES) return text;
    Json excerpt = Json::object();
    excerpt["context_excerpt"] = cut_characters(text, QORV_TEXT_EXCERPT_CHARACTERS);
    excerpt["context_truncated"] = true;
    return loose::dump_compact(excerpt);
  }
  return _serialize_qorv_state(loose::truthy(state) ? state : Json::object());
}

enum class Outcome { kReply, kHttpError, kTransport, kOther, kUnreadable };

// What one attempt leaves for the retry loop. `outcome` tells which other members are filled:
// `reply` for kReply, `status` and `body` for kHttpError, `cause` for kTransport and kOther,
// `unreadable` for kUnreadable.
struct Attempt {
  Outcome outcome = Outcome::kReply;
  Json reply;
  int status = 0;
  std::string body;    // kHttpError: the first bytes of the error body
  std::string cause;   // kTransport, kOther: the failure's own text
  std::optional<ProviderError> unreadable;
};

std::string quote_stripped_choice(const Json& choice) { return normalize_provider_value(choice); }

// Takes the first member that is present and not null, in the order of `keys`: {"score": null,
// "value": 3} gives 3. The pointer leads into `object`, which must outlive it.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

}  // namespace

Json QorvRequest::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["model"] = model;
  out["questions"] = questions;
  return out;
}

std::string QorvRequest::body() const { return loose::dump_compact(to_json()); }

std::string _qorv_endpoint(std::string_view base_url) {
  std::string base = normalize_base_url(Json(std::string(base_url)));
  if (base.empty()) base = normalize_base_url(Json(std::string(DEFAULT_QORV_BASE_URL)));
  ProviderUrl url = split_provider_url(base);
  std::string path = url.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/v1/" counts as "/v1" and becomes "/v1/ulvaneone", while
  // "/api" becomes "/api/v1/ulvaneone". Without this first case a complete endpoint would get the
  // suffix twice.
  if (path.ends_with("/ulvaneone")) {
    // used as it stands
  } else if (path.ends_with("/v1")) {
    path += "/ulvaneone";
  } else {
    path += QORV_ENDPOINT_PATH;
  }
  url.path = path;
  return url.compose();
}

QorvQuestion _qorv_choice_question(std::string_view instructions, const Json& options) {
  Json criteria = Json::object();
  // Anything but an array leaves the criteria empty, which _validate_qorv_questions refuses before
  // sending.
  if (options.is_array()) {
    for (const auto& option : options) {
      const std::string name = loose::text(option);
      if (criteria.contains(name)) continue;
      std::string words = loose::lower(name);
      std::replace(words.begin(), words.end(), '_', ' ');
      criteria[name] = "The " + words + " option.";
    }
  }
  QorvQuestion question = Json::object();
  question["type"] = "choice";
  question["instructions"] = std::string(instructions);
  question["criteria"] = std::move(criteria);
  return question;
}

QorvQuestion _qorv_score_question(std::string_view instructions, const Json& levels) {
  QorvQuestion question = Json::object();
  question["type"] = "score";
  question["instructions"] = std::string(instructions);
  question["criteria"] = levels.is_array() ? levels : Json::array();
  return question;
}

// Stops at the first bad entry, so the error names one question. The result is the argument itself
// and not a copy: a caller passing a temporary must copy the result within the same statement.
const Json& _validate_qorv_questions(const Json& questions) {
  if (!questions.is_object() || questions.empty()) {
    throw ProviderError("[Qorv请求格式错误] questions必须是非空对象");
  }
  for (const auto& [name, question] : questions.items()) {
    const std::string prefix = "[Qorv请求格式错误] questions." + name;
    if (!question.is_object()) throw ProviderError(prefix + "必须是对象");
    // Letter case and outer blanks are forgiven in this comparison, but the question is not
    // rewritten and travels with the spelling it came with.
    const std::string type = loose::lower(loose::trim(member_text(question, "type")));
    if (type != "noul" && type != "score" && type != "choice") throw ProviderError(prefix + ".type不受支持");
    if (loose::trim(member_text(question, "instructions")).empty()) {
      throw ProviderError(prefix + ".instructions不能为空");
    }
    const auto criteria = question.find("criteria");
    if (type == "score") {
      bool ok = criteria != question.end() && criteria->is_array() && !criteria->empty();
      if (ok) {
        ok = std::all_of(criteria->begin(), criteria->end(),
                         [](const Json& level) { return !loose::trim(loose::text(level)).empty(); });
      }
      if (!ok) throw ProviderError(prefix + ".criteria必须是非空数组");
    } else if (type == "choice") {
      bool ok = criteria != question.end() && criteria->is_object() && !criteria->empty();
      if (ok) {
        for (const auto& [option, description] : criteria->items()) {
          if (loose::trim(option).empty() || loose::trim(loose::text(description)).empty()) ok = false;
        }
      }
      if (!ok) throw ProviderError(prefix + ".criteria必须是非空选项对象");
    } else if (criteria != question.end() && !criteria->is_null()) {
      throw ProviderError(prefix + "为noul时不应包含criteria");
    }
  }
  return questions;
}

// Returns a copy. The readers below hold it in a local variable because the iterators and pointers
// they take lead into it.
QorvAnswer _qorv_answer(const Json& answers, std::string_view name) {
  if (!answers.is_object()) return Json::object();
  auto it = answers.find(name);
  if (it == answers.end() || !it->is_object()) return Json::object();
  return *it;
}

std::string _qorv_choice(const Json& answers, std::string_view name, std::string_view fallback) {
  const QorvAnswer answer = _qorv_answer(answers, name);
  auto it = answer.find("choice");
  if (it == answer.end() || !loose::truthy(*it)) return std::string(fallback);
  std::string choice = quote_stripped_choice(*it);
  return choice.empty() ? std::string(fallback) : choice;
}

double _qorv_finite_number(const Json& value, double fallback) {
  const std::optional<double> number = loose::number(value);
  return number && std::isfinite(*number) ? *number : fallback;
}

// The fallback is read by the same rule: a fraction given as fallback comes back as a percentage.
double _qorv_number(const Json& value, double fallback) {
  return loose::percent_of(_qorv_finite_number(value, fallback));
}

double _qorv_score(const Json& answers, std::string_view name, double fallback) {
  const QorvAnswer answer = _qorv_answer(answers, name);
  const auto probabilities = answer.find("probabilities");
  const bool has_levels = probabilities != answer.end() && probabilities->is_object();
  const Json* picked = first_present(answer, {"score", "value", "confidence"});
  // With two or more levels the number is a position counted from 0, not a percentage: 3 on five
  // levels gives 3 / 4 * 100 = 75, and 7 would give 175 and is held at 100. An unreadable or
  // infinite position returns `fallback` as it is, without the percentage rule.
  if (has_levels && probabilities->size() >= 2 && picked) {
    const std::optional<double> index = loose::number(*picked);
    if (!index || !std::isfinite(*index)) return fallback;
    const double steps = std::max(1.0, static_cast<double>(probabilities->size()) - 1.0);
    return std::clamp(*index / steps * 100.0, 0.0, 100.0);
  }
  if (picked) return _qorv_number(*picked, fallback);
  if (has_levels) {
    // Named probabilities count when the answer has no number of its own: {"yes": 0.8} gives 80.
    if (const Json* level = first_present(*probabilities, {"yes", "true", "high"})) return _qorv_number(*level, fallback);
  }
  return fallback;
}

double _qorv_score_index(const Json& answers, std::string_view name, double fallback) {
  const QorvAnswer answer = _qorv_answer(answers, name);
  // `confidence` is not looked at here, unlike in _qorv_score, because it is no level index.
  if (const Json* picked = first_present(answer, {"score", "value"})) return _qorv_finite_number(*picked, fallback);
  return fallback;
}

QorvClient::QorvClient(QorvClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) {
    // The lambda holds the shared pointer by value, so copies of the transport use the same
    // HttpClient and keep it alive.
    auto http = std::make_shared<HttpClient>();
    options_.transport = [http](const HttpRequest& request) { return http->request(request); };
  }
}

Json QorvClient::request(const ProviderRecord& provider, std::string_view role_in, const Json& state,
                         const Json& questions, const QorvCallOptions& call) const {
  // A copy with the values normalised; diagnostics read it.
  ProviderRecord record = provider.is_object() ? provider : Json::object();
  const std::string key = normalize_provider_value(record.value("api_key", Json()));
  std::string model = normalize_provider_value(record.value("model", Json()));
  if (model.empty()) model = std::string(DEFAULT_QORV_MODEL);
  std::string base_url = normalize_base_url(record.value("base_url", Json()));
  if (base_url.empty()) base_url = normalize_base_url(Json(std::string(DEFAULT_QORV_BASE_URL)));
  record["api_key"] = key;
  record["model"] = model;
  record["base_url"] = base_url;
  const std::string role(role_in);
  const auto& log = options_.logger ? options_.logger : application_logger();

  // Thrown before anything is serialised or sent, so there is neither a status nor a payload size
  // to report.
  if (key.empty() || model.empty()) {
    throw _provider_error(std::string(QORV_CONFIGURATION_ERROR), record, "qorv", role, std::nullopt, std::nullopt,
                          "configuration");
  }
  _validate_base_url(base_url);

  QorvRequest body;
  body.state = state_text(state);
  body.model = model;
  // The conditional makes a temporary that lives to the end of this statement, long enough for the
  // returned reference to be copied. Null questions become {} and are then refused as empty.
  body.questions = _validate_qorv_questions(questions.is_null() ? Json::object() : questions);
  const std::string payload = body.body();
  const auto payload_bytes = static_cast<std::int64_t>(payload.size());

  const std::string endpoint = _qorv_endpoint(base_url);
  const auto limit = clamp_timeout(call.timeout_seconds);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Authorization", "Bearer " + key},
                     {"Content-Type", "application/json"},
                     {"User-Agent", user_agent()}};
  request.body = payload;
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = limit;
  request.stall_timeout = limit;
  // A redirect would carry the bearer key to wherever the answer points.
  request.follow_redirects = false;
  request.proxy = call.direct_connection ? ProxyMode::kDirect : ProxyMode::kSystem;
  request.display_url = redacted_url(endpoint);

  // Folds the result of one send into an Attempt, so that a single place below chooses between
  // retry and throw. Texts taken from exceptions lose the key here; the error body is redacted
  // later, when its message is built.
  auto attempt_once = [&]() {
    Attempt result;
    CappedAnswer answer;
    // The stop is named first among the handlers so that no broader one below can turn it into a
    // failure that gets retried.
    try {
      answer = send_capped(options_.transport, request, kErrorBodyBytes);
    } catch (const RequestStoppedError&) {
      throw;  // the engine's stop: no second attempt
    } catch (const Error& failure) {
      result.outcome = Outcome::kTransport;
      result.cause = _redact(transport_cause(failure, request), key);
      return result;
    } catch (const std::exception& failure) {
      result.outcome = Outcome::kOther;
      result.cause = _redact(failure.what(), key);
      return result;
    }
    if (!answer.over_limit && (answer.response.status < 200 || answer.response.status >= 300)) {
      result.outcome = Outcome::kHttpError;
      result.status = answer.response.status;
      result.body = answer.body.substr(0, kErrorBodyBytes);
      return result;
    }
    try {
      result.reply = _read_json_response(answer.body, answer.over_limit);
      result.outcome = Outcome::kReply;
    } catch (const ProviderError& unreadable) {
      result.outcome = Outcome::kUnreadable;
      result.unreadable = ProviderError(_redact(unreadable.what(), key), unreadable.provider_diagnostics());
    }
    return result;
  };

  const int attempts = call.display_only ? 1 : kAttempts;
  // The loop has no exit condition and ends by return or throw. With two attempts, a retryable
  // failure of the first pauses and comes round again; a failure of the second meets `attempt >=
  // attempts` and is thrown.
  for (int attempt = 1;; ++attempt) {
    throw_if_request_stopped("no Qorv request after the engine's stop");
    Attempt result = attempt_once();
    std::optional<ProviderError> failure;
    double pause = kOtherFailurePause;
    bool retry = true;
    switch (result.outcome) {
      case Outcome::kReply: {
        // A readable reply without an `answers` object is a failure and may be retried. An empty
        // object passes, and the readers then give their fallbacks.
        const auto answers = result.reply.find("answers");
        if (answers != result.reply.end() && answers->is_object()) {
          result.reply["_provider"] = "qorv";
          result.reply["_role"] = role;
          return result.reply;
        }
        failure = _provider_error(std::string(QORV_MISSING_ANSWERS_ERROR), record, "qorv", role, std::nullopt,
                                  payload_bytes, "response_format");
        break;
      }
      case Outcome::kHttpError: {
        // The order matters: the byte limit may have split a character, so the text is repaired
        // first, and the key is removed before the cut, which could otherwise leave part of a key
        // that no longer matches.
        const std::string details = cut_characters(_redact(valid_utf8(result.body), key), kErrorBodyCharacters);
        failure = _provider_error("[Qorv HTTP错误] HTTP " + std::to_string(result.status) + "；" + details, record, "qorv",
                                  role, result.status, payload_bytes, "http");
        retry = retryable_status(result.status);
        pause = kRetryableStatusPause;
        break;
      }
      case Outcome::kTransport:
        failure = _provider_error("[Qorv网络错误] " + result.cause, record, "qorv", role, std::nullopt, payload_bytes,
                                  "network");
        break;
      case Outcome::kOther:
        failure = _provider_error("[Qorv请求失败] " + result.cause, record, "qorv", role, std::nullopt, payload_bytes,
                                  "request");
        break;
      case Outcome::kUnreadable:
        failure = *result.unreadable;
        break;
    }
    const auto& diagnostics = failure->provider_diagnostics();
    const std::string summary = diagnostics ? diagnostics->summary() : std::string("provider=qorv role=" + role);
    // Tested before the stop, so a failed last attempt reaches the caller as ProviderError even if
    // the engine was stopped meanwhile.
    if (!retry || attempt >= attempts) {
      log->warn("Qorv request failed ({}): {}", summary, _redact(failure->what(), key));
      throw *failure;
    }
    if (request_stop_requested()) {
      log->info("Qorv request attempt {}/{} failed ({}); no retry: the engine was stopped", attempt, attempts, summary);
      throw_if_request_stopped("no Qorv retry after the engine's stop");
    }
    log->info("Qorv request attempt {}/{} failed ({}); retrying in {:.1f} s", attempt, attempts, summary, pause);
    if (options_.sleeper) {
      options_.sleeper(pause);
    } else {
      // Sleeping in slices lets a stop during the 1.5 s pause be noticed after about 0.1 s. Taking
      // the smaller value keeps the last slice from running past the pause.
      for (double left = pause; left > 0 && !request_stop_requested(); left -= kStopPollSeconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, kStopPollSeconds)));
      }
    }
    // Needed after both kinds of pause: the polling loop merely ends early on a stop and does not
    // report it.
    throw_if_request_stopped("no Qorv retry after the engine's stop");
  }
}

Json request_qorv_decisions(const ProviderRecord& provider, std::string_view role, const Json& state,
                            const Json& questions, const QorvCallOptions& options) {
  // Built on the first call, which C++ makes safe between threads, and then shared by later calls;
  // request() is const and leaves nothing behind in the client.
  static const QorvClient client;
  return client.request(provider, role, state, questions, options);
}

}  // namespace brightloom
