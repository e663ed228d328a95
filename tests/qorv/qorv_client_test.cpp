/*
 * Runs the Qorv client against a local fake decision service and checks both the requests that go
 * out and what comes back as a reply or an error. The fixture owns the service and a list of
 * pauses; its clients add to that list instead of sleeping, so the retry tests can compare request
 * counts and waits without delay. Expected errors pass through a helper that turns a thrown
 * ProviderError into a plain value. Where a test needs to see the raw request or act between
 * attempts, it puts in its own transport. The last tests call the question builders and answer
 * readers directly, with no service.
 */
#include "brightloom/qorv/qorv_client.h"

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_formats.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/qorv/qorv_client_internal.h"
#include "brightloom/qorv/qorv_state.h"
#include "brightloom/qorv/qorv_state_internal.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/versioning.h"
#include "support/fake_decision_service.h"
#include "support/fake_http_server.h"

namespace brightloom {
namespace {

using testing::FakeDecisionService;
using testing::FakeResponse;
using testing::ScopedNoProxy;

const std::string kKey = "qk-KEYMARK-decision-0001";

// The parts of a caught ProviderError that tests compare. The diagnostics stay empty for errors
// that carry none, such as a refused question set.
struct Failure {
  std::string message;
  std::optional<ProviderDiagnostics> diagnostics;
};

// GoogleTest builds a fresh fixture for each test, so requests and pauses start empty; a test that
// loops over cases and checks totals per case has to clear both itself.
class QorvClientTest : public ::testing::Test {
 protected:
  ScopedNoProxy no_proxy;
  FakeDecisionService fake;
  // Seconds the client asked to wait, in order. An empty list means that no retry pause took
  // place.
  std::vector<double> pauses;

  // The sleeper captures this, so a client must not outlive the fixture.
  QorvClient client() {
    QorvClientOptions options;
    options.sleeper = [this](double seconds) { pauses.push_back(seconds); };
    return QorvClient(std::move(options));
  }

  ProviderRecord record() const { return Json{{"base_url", fake.base_url()}, {"model", "qorv-test"}, {"api_key", kKey}}; }

  // The smallest valid question set. It is static because a default argument of failure() calls
  // it, which a non-static member could not do.
  static Json questions() {
    return Json{{"regime", _qorv_choice_question("Pick one.", Json::array({"RANGE", "TREND"}))}};
  }

  Json call(const ProviderRecord& provider, const Json& state = Json::object(), const QorvCallOptions& options = {}) {
    return client().request(provider, "ai2", state, questions(), options);
  }

  Failure failure(const ProviderRecord& provider, const QorvCallOptions& options = {},
                  const Json& question_set = questions()) {
    // Only ProviderError is turned into a value; another exception type leaves the helper and
    // fails the test.
    try {
      client().request(provider, "ai2", Json::object(), question_set, options);
    } catch (const ProviderError& e) {
      return {e.what(), e.provider_diagnostics()};
    }
    // Reached only when the request succeeded. ADD_FAILURE is used since the fatal assertions
    // return void and cannot stand in a function that returns a Failure.
    ADD_FAILURE() << "no ProviderError";
    return {};
  }
};

TEST_F(QorvClientTest, SendsTheExactBodyAndHeadersAndReturnsTheWholeReply) {
  fake.answer(FakeDecisionService::answers(Json{{"regime", testing::qorv_choice_answer("RANGE")}},
                                           Json{{"request_id", "r-1"}}));
  ProviderRecord provider = record();
  provider["model"] = "";  // the built-in model name
  // The key is wrapped in spaces, quotes and a zero-width space, as a pasted key may be; the
  // Authorization check below expects the bare key.
  provider["api_key"] = " '" + kKey + "\xE2\x80\x8B' ";
  const Json state = Json{{"role", "ai2"}, {"content", {{"note", "黄金区间震荡"}, {"api_key", "leak"}}}};

  const Json reply = call(provider, state);
  // The reply keeps the service's own top-level fields, here request_id, and gains _provider and
  // _role.
  EXPECT_EQ(reply, (Json{{"answers", {{"regime", {{"choice", "RANGE"}}}}},
                         {"request_id", "r-1"},
                         {"_provider", "qorv"},
                         {"_role", "ai2"}}));

  ASSERT_EQ(fake.request_count(), 1u);
  const auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/ulvaneone");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), user_agent());

  // This expectation uses the client's own serializer and body(), so it cannot notice a mistake in
  // those; the raw text checks after it pin the format independently.
  QorvRequest expected;
  expected.state = _serialize_qorv_state(state);
  expected.model = "qorv-latest";
  expected.questions = questions();
  EXPECT_EQ(sent.body, expected.body());
  // Offset 2 is just past the opening brace and quote, so state is the first key. The escaped
  // quotes show that the state travels as a JSON string, not as a nested object.
  EXPECT_EQ(sent.body.find("state\":\"{\\\"role\\\":\\\"ai2\\\""), 2u) << sent.body;
  EXPECT_NE(sent.body.find("黄金区间震荡"), std::string::npos) << "non-ASCII must travel unescaped";
  EXPECT_EQ(sent.body.find("leak"), std::string::npos);
  std::vector<std::string> keys;
  const Json sent_body = fake.body();
  for (const auto& [key, value] : sent_body.items()) keys.push_back(key);
  // The order counts here, not just the set of keys: sorted keys would come out as model,
  // questions, state.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "model", "questions"}));
}

TEST_F(QorvClientTest, StateTextsAreParsedBoundedOrExcerpted) {
  struct Case {
    Json state;
    std::string sent;
  };
  const std::string big(60000, 'x');
  // Text that parses as JSON is filtered like an object, so the password is dropped even though
  // the state came as a string. Text that does not parse is sent as it is, and null counts as an
  // empty object. The 60000-character text is replaced by an object with its first 12000
  // characters and a truncation flag.
  const std::vector<Case> cases = {
      {Json("42"), "42"},
      {Json::object(), "{}"},
      {Json(), "{}"},
      {Json("plain words, not JSON"), "plain words, not JSON"},
      {Json(R"({"role":"ai1","content":{"password":"p","x":1}})"), R"({"role":"ai1","content":{"x":1}})"},
      {Json(big), loose::dump_compact(Json{{"context_excerpt", std::string(12000, 'x')}, {"context_truncated", true}})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    call(record(), cases[i].state);
    // Requests are not cleared between cases, so index i matches only while each call sends
    // exactly one request.
    EXPECT_EQ(fake.state_text(i), cases[i].sent) << cases[i].state.dump().substr(0, 80);
  }
}

TEST_F(QorvClientTest, EndpointPathsFollowTheBaseUrl) {
  // The base may stop at the host, at /v1 or at the full endpoint, and the missing part is added
  // without doubling what is there. A bare host gets https, a trailing slash goes, and a query
  // stays behind the path: /gw/?tenant=a becomes /gw/v1/ulvaneone?tenant=a.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://q.example/v1", "https://q.example/v1/ulvaneone"},
      {"https://q.example/v1/ulvaneone/", "https://q.example/v1/ulvaneone"},
      {"https://q.example/api", "https://q.example/api/v1/ulvaneone"},
      {"q.example", "https://q.example/v1/ulvaneone"},
      {"https://q.example/gw/?tenant=a", "https://q.example/gw/v1/ulvaneone?tenant=a"},
      {"", std::string(DEFAULT_QORV_BASE_URL)},
  };
  for (const auto& [base, endpoint] : cases) EXPECT_EQ(_qorv_endpoint(base), endpoint) << base;
}

// A 200 reply whose answers nest `depth` arrays deep.
FakeResponse deep_reply(std::size_t depth) {
  FakeResponse response;
  // A depth of 2 gives {"answers":{"a":[[]]}}. The brackets balance, so the text is well-formed
  // JSON and only its depth can get it refused.
  response.body = "{\"answers\":{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  return response;
}

TEST_F(QorvClientTest, RetriesOnceWithTheDocumentedPauses) {
  struct Case {
    // Replies in the order they are served. A script with one reply and two expected requests
    // relies on that reply being served again.
    std::vector<FakeResponse> script;
    bool display_only;
    std::size_t requests;
    std::vector<double> pauses;
    std::string message;  // empty: success
    // Empty together with a message means that the error must carry no diagnostics.
    std::string error_class;
  };
  const auto ok = FakeDecisionService::answers(Json::object());
  // Retried HTTP statuses wait 1.5 seconds, while unreadable, too deep or answerless replies wait
  // 1.0. A 401 is not retried, and display_only allows a single attempt. When both attempts fail,
  // the last one is reported: 500 then 504 gives HTTP 504.
  const std::vector<Case> cases = {
      {{FakeDecisionService::status(503), ok}, false, 2, {1.5}, "", ""},
      {{FakeDecisionService::status(429), ok}, false, 2, {1.5}, "", ""},
      {{FakeDecisionService::status(500), FakeDecisionService::status(504)}, false, 2, {1.5}, "[Qorv HTTP错误] HTTP 504；", "http"},
      {{FakeDecisionService::status(401)}, false, 1, {}, "[Qorv HTTP错误] HTTP 401；", "http"},
      // A huge error page is an HTTP error, not an over-size answer.
      {{FakeDecisionService::status(401, std::string(9 * 1024 * 1024, 'x'))}, false, 1, {}, "[Qorv HTTP错误] HTTP 401；xxx", "http"},
      {{FakeDecisionService::status(500, std::string(9 * 1024 * 1024, 'x')), FakeDecisionService::status(502)},
       false, 2, {1.5}, "[Qorv HTTP错误] HTTP 502；", "http"},
      {{FakeDecisionService::status(503)}, true, 1, {}, "[Qorv HTTP错误] HTTP 503；", "http"},
      {{FakeDecisionService::without_answers(), ok}, false, 2, {1.0}, "", ""},
      {{FakeDecisionService::without_answers()}, false, 2, {1.0}, std::string(QORV_MISSING_ANSWERS_ERROR), "response_format"},
      {{FakeDecisionService::without_answers(Json{{"result", "ok"}})}, true, 1, {}, std::string(QORV_MISSING_ANSWERS_ERROR), "response_format"},
      {{FakeDecisionService::malformed()}, false, 2, {1.0}, "[AI响应格式错误] AI服务返回的内容不是有效JSON：", ""},
      // A reply nested past the answer bound is refused like an unreadable one, never built.
      {{deep_reply(30000)}, false, 2, {1.0}, std::string(ANSWER_TOO_DEEP_ERROR), ""},
      {{deep_reply(100000), ok}, false, 2, {1.0}, "", ""},
  };
  for (const auto& c : cases) {
    // Counts and pauses are checked per case, so both records are emptied before each one.
    fake.server().clear_requests();
    fake.answer(c.script.front());
    for (std::size_t i = 1; i < c.script.size(); ++i) fake.enqueue(c.script[i]);
    pauses.clear();
    QorvCallOptions options;
    options.display_only = c.display_only;
    const std::string label = std::to_string(c.script.front().status) + " display_only=" + std::to_string(c.display_only);
    if (c.message.empty()) {
      EXPECT_EQ(call(record(), Json::object(), options).at("_provider"), "qorv") << label;
    } else {
      const Failure f = failure(record(), options);
      // rfind from position 0 tests for a prefix; the rest of the message may hold text from the
      // reply body.
      EXPECT_EQ(f.message.rfind(c.message, 0), 0u) << label << ": " << f.message;
      if (c.error_class.empty()) {
        EXPECT_FALSE(f.diagnostics) << label;
      } else {
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(f.diagnostics) << label;
        EXPECT_EQ(f.diagnostics->provider, "qorv");
        EXPECT_EQ(f.diagnostics->role, "ai2");
        EXPECT_EQ(f.diagnostics->model, "qorv-test");
        EXPECT_EQ(f.diagnostics->endpoint_host, "127.0.0.1");
        EXPECT_EQ(f.diagnostics->error_class, c.error_class) << label;
        EXPECT_EQ(f.diagnostics->payload_bytes, static_cast<std::int64_t>(fake.requests().at(0).body.size()));
        if (c.error_class == "http") {
          EXPECT_EQ(f.diagnostics->http_status, c.script.back().status);
        }
      }
    }
    EXPECT_EQ(fake.request_count(), c.requests) << label;
    EXPECT_EQ(pauses, c.pauses) << label;
  }
}

TEST_F(QorvClientTest, NetworkFailuresAreRetriedAfterOneSecondAndNameNoKey) {
  ProviderRecord provider = record();
  // Nothing listens on this port, so the connection fails before any HTTP status exists. The body
  // was built by then, which is why payload_bytes is set and http_status is not.
  provider["base_url"] = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  const Failure f = failure(provider);
  EXPECT_EQ(f.message.rfind("[Qorv网络错误] ", 0), 0u) << f.message;
  ASSERT_TRUE(f.diagnostics);
  EXPECT_EQ(f.diagnostics->error_class, "network");
  EXPECT_FALSE(f.diagnostics->http_status);
  EXPECT_TRUE(f.diagnostics->payload_bytes);
  EXPECT_EQ(pauses, std::vector<double>{1.0});
}

// A stopped thread gets no second attempt: the stop is no decision-service failure to report.
TEST_F(QorvClientTest, AStoppedThreadGetsNoSecondAttempt) {
  auto http = std::make_shared<HttpClient>();
  StopSource stop;
  ScopedRequestStop scope(stop);
  QorvClientOptions options;
  options.sleeper = [this](double seconds) { pauses.push_back(seconds); };
  // The real request finishes before the stop is set, so the client holds a complete 503, which it
  // would otherwise retry, when it meets the stop.
  options.transport = [&](const HttpRequest& request) {
    HttpResponse response = http->request(request);
    stop.request_stop();
    return response;
  };
  fake.answer(FakeDecisionService::status(503));
  EXPECT_THROW(QorvClient(options).request(record(), "ai2", Json::object(), questions()), RequestStoppedError);
  EXPECT_EQ(fake.request_count(), 1u);
  // The stop takes effect before the pause, so a stopped thread does not wait first.
  EXPECT_TRUE(pauses.empty());

  // The stop set during the pause ends the call before the second attempt.
  fake.server().clear_requests();
  // The scope still refers to this source, so without the reset the second half would begin
  // already stopped.
  stop.reset();
  options.transport = [http](const HttpRequest& request) { return http->request(request); };
  options.sleeper = [&](double seconds) {
    pauses.push_back(seconds);
    stop.request_stop();
  };
  EXPECT_THROW(QorvClient(options).request(record(), "ai2", Json::object(), questions()), RequestStoppedError);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(pauses, std::vector<double>{1.5});
}

TEST_F(QorvClientTest, ErrorBodiesAreRedactedAndCut) {
  // The body echoes the key near its start, inside the part that survives the cut, so the checks
  // below exercise the masking and not just the truncation.
  fake.answer(FakeDecisionService::status(400, R"({"echo":"Bearer )" + kKey + R"(","pad":")" + std::string(3000, 'p') + "\"}"));
  const Failure f = failure(record());
  EXPECT_EQ(f.message.find(kKey), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("***"), std::string::npos);
  const std::string prefix = "[Qorv HTTP错误] HTTP 400；";
  ASSERT_EQ(f.message.rfind(prefix, 0), 0u);
  // Only the excerpt after the prefix is measured. It is plain ASCII, so 800 bytes are also 800
  // characters.
  EXPECT_EQ(f.message.size() - prefix.size(), 800u);
  EXPECT_EQ(pauses, std::vector<double>{});
}

TEST_F(QorvClientTest, ConfigurationAndQuestionErrorsSendNothing) {
  ProviderRecord keyless = record();
  // A key made only of blanks counts as no key. The error comes before a body is built, so
  // payload_bytes stays empty.
  keyless["api_key"] = "  ";
  Failure f = failure(keyless);
  EXPECT_EQ(f.message, QORV_CONFIGURATION_ERROR);
  ASSERT_TRUE(f.diagnostics);
  EXPECT_EQ(f.diagnostics->error_class, "configuration");
  EXPECT_FALSE(f.diagnostics->payload_bytes);

  ProviderRecord public_http = record();
  // Plain http is refused for a public host, whereas the network test above gets past this check
  // with http on 127.0.0.1.
  public_http["base_url"] = "http://qorv.example";
  EXPECT_EQ(failure(public_http).message, "[AI配置错误] 公网AI API必须使用HTTPS，避免API Key和交易分析明文传输");

  const Json choice = _qorv_choice_question("Pick.", Json::array({"A"}));
  // Each entry breaks one rule, so the exact message shows which check fired. For noul even an
  // empty criteria array is refused, while the null criteria further down are accepted.
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json::object(), "[Qorv请求格式错误] questions必须是非空对象"},
      {Json(), "[Qorv请求格式错误] questions必须是非空对象"},
      {Json::array({choice}), "[Qorv请求格式错误] questions必须是非空对象"},
      {Json{{"q", "text"}}, "[Qorv请求格式错误] questions.q必须是对象"},
      {Json{{"q", {{"type", "essay"}, {"instructions", "x"}}}}, "[Qorv请求格式错误] questions.q.type不受支持"},
      {Json{{"q", {{"type", "noul"}, {"instructions", "  "}}}}, "[Qorv请求格式错误] questions.q.instructions不能为空"},
      {Json{{"q", {{"type", "score"}, {"instructions", "x"}, {"criteria", Json::array({"low", " "})}}}},
       "[Qorv请求格式错误] questions.q.criteria必须是非空数组"},
      {Json{{"q", {{"type", "choice"}, {"instructions", "x"}, {"criteria", Json::object()}}}},
       "[Qorv请求格式错误] questions.q.criteria必须是非空选项对象"},
      {Json{{"q", {{"type", "choice"}, {"instructions", "x"}, {"criteria", {{"A", ""}}}}}},
       "[Qorv请求格式错误] questions.q.criteria必须是非空选项对象"},
      {Json{{"q", {{"type", "noul"}, {"instructions", "x"}, {"criteria", Json::array()}}}},
       "[Qorv请求格式错误] questions.q为noul时不应包含criteria"},
  };
  for (const auto& [question_set, message] : bad) {
    const Failure q = failure(record(), {}, question_set);
    EXPECT_EQ(q.message, message) << question_set.dump();
    EXPECT_FALSE(q.diagnostics);
  }
  // One total at the end covers the configuration errors as well as the question sets.
  EXPECT_EQ(fake.total_request_count(), 0u);

  // Accepted as written, never rewritten.
  const Json fine = {{"a", {{"type", " Choice "}, {"instructions", "x"}, {"criteria", {{"A", "The a option."}}}}},
                     {"b", {{"type", "noul"}, {"instructions", "yes or no"}, {"criteria", nullptr}}}};
  // Comparing addresses proves that the validator hands back its argument and not a normalised
  // copy. The type " Choice " passes despite its blanks and capital, and must reach the service in
  // that form.
  EXPECT_EQ(&_validate_qorv_questions(fine), &fine);
  client().request(record(), "ai1", Json::object(), fine);
  EXPECT_EQ(fake.body()["questions"], fine);
}

TEST_F(QorvClientTest, TimeOutsAreWholeSecondsWithinBoundsAndDirectModeSkipsTheProxy) {
  std::vector<HttpRequest> seen;
  QorvClientOptions options;
  options.transport = [&](const HttpRequest& request) {
    seen.push_back(request);
    // The body is delivered through the sink; the returned response carries just the status.
    request.sink(R"({"answers":{}})");
    HttpResponse response;
    response.status = 200;
    return response;
  };
  const QorvClient recording(std::move(options));
  // Seconds are cut to whole numbers and held between 5 and 180: 12.9 gives 12000 ms, 1 rises to
  // 5000 and 500 falls to 180000.
  const std::vector<std::pair<double, long long>> cases = {{90, 90000}, {1, 5000}, {500, 180000}, {12.9, 12000}};
  for (const auto& [timeout, millis] : cases) {
    QorvCallOptions call;
    call.timeout_seconds = timeout;
    call.direct_connection = timeout == 1;
    recording.request(record(), "ai1", Json::object(), questions(), call);
    EXPECT_EQ(seen.back().stall_timeout, std::chrono::milliseconds(millis)) << timeout;
    EXPECT_EQ(seen.back().connect_timeout, std::chrono::milliseconds(millis)) << timeout;
    EXPECT_EQ(seen.back().proxy, timeout == 1 ? ProxyMode::kDirect : ProxyMode::kSystem);
    EXPECT_EQ(seen.back().follow_redirects, false);
  }
}

TEST(QorvQuestionBuilders, ChoicesAreListedOnceInOrderAndScoresKeepTheirLevels) {
  const Json choice = _qorv_choice_question("Pick.", Json::array({"LONG", "SHORT", "LONG", "CANDIDATE_ZONE_MARKET"}));
  // Comparing the dumped text pins the order of the options too. The second LONG is dropped, and
  // each description is the name in lower case with underscores as spaces.
  EXPECT_EQ(choice.dump(), Json({{"type", "choice"},
                                 {"instructions", "Pick."},
                                 {"criteria",
                                  {{"LONG", "The long option."},
                                   {"SHORT", "The short option."},
                                   {"CANDIDATE_ZONE_MARKET", "The candidate zone market option."}}}})
                               .dump());
  EXPECT_EQ(_qorv_score_question("Rate.", Json::array({"low", "high"})),
            (Json{{"type", "score"}, {"instructions", "Rate."}, {"criteria", Json::array({"low", "high"})}}));
}

TEST(QorvAnswerReaders, ScoresChoicesAndNumbers) {
  const Json five = testing::qorv_level_answer(3)["probabilities"];
  const Json two = Json{{"no", 0.2}, {"yes", 0.8}};
  struct ScoreCase {
    Json answer;
    double expected;
  };
  // With probabilities present, a score is a level index scaled by the highest level: 3 of five
  // levels gives 3 / 4 * 100 = 75, and 1 of two gives 100. Without them 0.62 is a fraction and
  // becomes 62, and results are held within 0 to 100. With probabilities alone, the share of "yes"
  // or "high" is used. A score that is not a number ends at 50.
  const std::vector<ScoreCase> scores = {
      {{{"score", 3}, {"probabilities", five}}, 75},
      {{{"score", 1}, {"probabilities", two}}, 100},
      {{{"value", 0}, {"probabilities", five}}, 0},
      {{{"score", 0.62}}, 62},
      {{{"confidence", "0.5"}}, 50},
      {{{"score", 250}}, 100},
      {{{"score", -3}}, 0},
      {{{"probabilities", {{"yes", 0.8}}}}, 80},
      {{{"probabilities", {{"high", 0.3}, {"low", 0.7}}}}, 30},
      {{{"score", "high"}, {"probabilities", five}}, 50},
      {Json::object(), 50},
      {Json("not an object"), 50},
  };
  for (const auto& c : scores) {
    EXPECT_DOUBLE_EQ(_qorv_score(Json{{"q", c.answer}}, "q"), c.expected) << c.answer.dump();
  }
  EXPECT_DOUBLE_EQ(_qorv_score(Json::array(), "q", 7), 7);

  // Values up to 1 are read as fractions and multiplied by 100, larger ones are kept: 1 becomes
  // 100 but 1.5 stays 1.5.
  EXPECT_DOUBLE_EQ(_qorv_number(Json(0.62)), 62);
  EXPECT_DOUBLE_EQ(_qorv_number(Json(1)), 100);
  EXPECT_DOUBLE_EQ(_qorv_number(Json(1.5)), 1.5);
  EXPECT_DOUBLE_EQ(_qorv_number(Json("x"), 40), 40);
  // This reader neither scales nor limits; it only replaces what is not finite, so 250 passes
  // through.
  EXPECT_DOUBLE_EQ(_qorv_finite_number(Json(std::nan("")), 9), 9);
  EXPECT_DOUBLE_EQ(_qorv_finite_number(Json(250), 9), 250);
  // The index reader returns the raw level, 2.5, and ignores confidence, so the second call gets
  // its fallback of 2.
  EXPECT_DOUBLE_EQ(_qorv_score_index(Json{{"q", {{"score", 2.5}, {"probabilities", five}}}}, "q"), 2.5);
  EXPECT_DOUBLE_EQ(_qorv_score_index(Json{{"q", {{"confidence", 3}}}}, "q", 2), 2);

  // Blanks, a byte order mark and quotes around a choice are stripped, but its case is kept. Entry
  // h is nothing but quotes, so it is empty after stripping and takes the fallback, as do the
  // non-string choices.
  const Json answers = {{"a", {{"choice", " \"TREND\" "}}},   {"b", {{"choice", "\xEF\xBB\xBF'long'"}}},
                        {"c", {{"choice", ""}}},              {"d", {{"choice", 0}}},
                        {"e", {{"choice", false}}},           {"f", {{"choice", nullptr}}},
                        {"g", "RANGE"},                       {"h", {{"choice", "\"\""}}}};
  EXPECT_EQ(_qorv_choice(answers, "a", "X"), "TREND");
  EXPECT_EQ(_qorv_choice(answers, "b", "X"), "long");
  for (const char* name : {"c", "d", "e", "f", "g", "h", "missing"}) EXPECT_EQ(_qorv_choice(answers, name, "X"), "X") << name;
  // An answer that is not an object reads as an empty one, so a lookup in it finds nothing instead
  // of failing.
  EXPECT_EQ(_qorv_answer(answers, "g"), Json::object());
}

}  // namespace
}  // namespace brightloom
