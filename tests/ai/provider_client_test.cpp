/*
 * Drives ProviderClient against loopback fakes and checks what goes over the wire, what the caller
 * gets back and what is remembered between calls. The fixture hands the client a fake clock, a
 * back-off table, a format cache and a sleeper that records pauses, so retries run without real
 * waiting. Tests script the fake's replies, make calls through call() or failure(), then compare
 * request counts, waits, messages and recorded failures. Within one test the back-off table and
 * cache outlive each call, so the order of calls matters. A global environment collects the
 * program's log and searches it for keys at the end.
 */
#include "brightloom/ai/provider_client.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_client_internal.h"
#include "brightloom/ai/provider_settings_internal.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/runtime/secret_store.h"
#include "brightloom/runtime/versioning.h"
#include "support/fake_ai_client.h"
#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/fake_decision_service.h"
#include "support/fake_proxy.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::FakeClock;
using testing::FakeForwardProxy;
using testing::FakeResponse;
using testing::ScopedEnv;
using testing::ScopedNoProxy;
using testing::TempDir;
using testing::write_file;

// Every key in these tests carries this mark, so the log can be searched for any of them.
constexpr std::string_view kKeyMark = "KEYMARK";
const std::string kKey = "sk-KEYMARKclient0001";

// Sends the whole program's log to a fresh folder and, when the tests end, checks that no key
// ever reached it.
class LogScanEnvironment : public ::testing::Environment {
 public:
  // Logging is reset before it is configured, so the log goes to this folder and no earlier setup
  // stays in force.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    reset_logging_for_tests();
    configure_logging(dir_->path(), 0, 0);
  }
  // The flush comes first so that buffered lines are in the file when it is read. A log that was
  // never created counts as empty text and passes. Logging is reset before the folder object is
  // destroyed, since the log file lives inside it.
  void TearDown() override {
    application_logger()->flush();
    const fs::path log = dir_->path() / "logs/brightloom.log";
    const std::string text = fs::exists(log) ? testing::read_file(log) : std::string();
    EXPECT_EQ(text.find(kKeyMark), std::string::npos) << "a key reached the log:\n" << text;
    reset_logging_for_tests();
    dir_.reset();
  }
  // Returns the whole log so far, including lines from tests that ran earlier in the same program.
  // Flushes first, so a line written just before the call is found.
  static std::string log_text(const TempDir& dir) {
    application_logger()->flush();
    return testing::read_file(dir.path() / "logs/brightloom.log");
  }
  const TempDir& dir() const { return *dir_; }

 private:
  std::unique_ptr<TempDir> dir_;
};
// Registration happens during static initialisation, before the tests are run. GoogleTest takes
// ownership of the environment and deletes it, so this pointer is for access and must not be
// deleted here.
LogScanEnvironment* const log_environment =
    static_cast<LogScanEnvironment*>(::testing::AddGlobalTestEnvironment(new LogScanEnvironment));

// What a failed call told its caller. The diagnostics stay empty when the call was turned down
// before any request, as with configuration errors and back-off pauses.
struct Failure {
  std::string message;
  std::optional<ProviderDiagnostics> diagnostics;
};

// GoogleTest builds a new fixture for each test, so the back-off table, cache and recorded waits
// start empty every time. Here tmp must stay the first member, because config_home and root are
// initialised from its path.
class ProviderClientTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  ScopedNoProxy no_proxy;
  fs::path root = tmp / "data";
  FakeClock clock;
  FailureBackoff backoff;
  FormatCache cache;
  // Pauses the client asked for, in seconds and in order; an empty list means that it went on or
  // gave up without waiting.
  std::vector<double> waits;
  // Runs inside a pause, after the wait is recorded and the clock moved. Tests use it to change
  // the settings or request a stop between two attempts.
  std::function<void()> on_wait;
  ProviderClientOptions options;

  void SetUp() override {
    options.data_root = root;
    options.clock = &clock;
    options.backoff = &backoff;
    options.format_cache = &cache;
    // Replaces real sleeping: a wait of 1.5 is noted and moves the fake clock by 1.5 seconds, so
    // the back-off table sees the time pass.
    options.sleeper = [this](double seconds) {
      waits.push_back(seconds);
      clock.advance(std::chrono::duration<double>(seconds));
      if (on_wait) on_wait();
    };
  }

  // Without a format the record names the one the fake speaks. Passing "auto" makes the client
  // work the protocol out for itself, and any other name is used as given.
  static ProviderRecord record_for(const FakeAiProvider& fake, std::string format = {}) {
    return Json{{"name", "自动识别"},
                {"base_url", fake.base_url()},
                {"model", fake.model()},
                {"api_key", kKey},
                {"api_format", format.empty() ? testing::fake_format_key(fake.format()) : format}};
  }

  // Builds a new client for each call, so whatever carries over from one call to the next does so
  // through the objects in options. The content holds a Chinese key and value so that character
  // escaping is exercised too.
  Json call(const ProviderRecord& record, const AiRequestOptions& call_options = {}) {
    ProviderClient client(options);
    return client.request_json(record, "SYSTEM PROMPT", Json{{"symbol", "XAUUSDc"}, {"说明", "黄金"}}, call_options);
  }

  // Expects the call to fail with ProviderError and returns its details; exceptions of other types
  // pass through to the test. An unexpected answer marks the test failed and yields an empty
  // Failure. Each message that passes here is also searched for the key mark.
  Failure failure(const ProviderRecord& record, const AiRequestOptions& call_options = {}) {
    try {
      Json answer = call(record, call_options);
      ADD_FAILURE() << "no error; answer " << answer.dump();
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()).find(kKeyMark), std::string::npos) << e.what();
      return {e.what(), e.provider_diagnostics()};
    }
    return {};
  }

  // A missing entry reads as 0, so this cannot tell a provider that never failed from one whose
  // entry was cleared; tests that need the difference look at backoff.entry directly.
  int failures_recorded(const ProviderRecord& record) {
    auto entry = backoff.entry(provider_failure_key(record));
    return entry ? entry->failures : 0;
  }

  // Writes the settings file that load_settings reads back, so a test calls this first and then
  // draws its role records from the loaded settings.
  void save_provider_settings(const FakeAiProvider& fake, std::string mode) {
    Json settings = {{"ai_provider_mode", mode}, {"provider", record_for(fake, "openai_chat")}};
    save_secret_json(root / "private/provider.json", settings);
  }
  ProviderSettings load_settings() { return load_provider_settings(root / "private/provider.json", root); }
};

// One plan goes through five protocols. The fake wraps it in the format's own reply shape, and
// getting the same plan back shows that the client unwrapped it.
TEST_F(ProviderClientTest, EachFormatSendsItsHeadersAndBodyAndParsesTheAnswer) {
  const Json plan = {{"action", "PLAN_LONG"}, {"reason", "突破确认"}};
  for (FakeAiFormat format : {FakeAiFormat::kOpenAiChat, FakeAiFormat::kOpenAiResponses,
                              FakeAiFormat::kOpenAiCompletions, FakeAiFormat::kAnthropicMessages,
                              FakeAiFormat::kGoogleGenerateContent}) {
    const std::string key = testing::fake_format_key(format);
    SCOPED_TRACE(key);
    FakeAiProvider fake(format, format == FakeAiFormat::kGoogleGenerateContent ? "/v1beta" : "/v1", "model-1");
    fake.answer(fake.success(plan));
    EXPECT_EQ(call(record_for(fake)), plan);

    ASSERT_EQ(fake.request_count(), 1u);
    const auto request = fake.requests()[0];
    const Json body = Json::parse(request.body);
    EXPECT_EQ(request.header("User-Agent"), user_agent());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The content holds Chinese text, so it has to travel as JSON escapes. Parsing the body turns
    // the escapes back into characters, which is why the comparisons below can use the plain text.
    for (unsigned char c : request.body) ASSERT_LT(c, 0x80) << "non-ASCII byte on the wire";
    // Compared as a string, not as JSON: the space after each colon and comma and the order of the
    // keys are part of what is checked.
    const std::string user_text = R"({"symbol": "XAUUSDc", "说明": "黄金"})";
    switch (format) {
      case FakeAiFormat::kOpenAiChat:
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
        EXPECT_EQ(body["messages"][1]["content"], user_text);
        EXPECT_EQ(body["response_format"]["type"], "json_object");
        break;
      case FakeAiFormat::kOpenAiResponses:
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
        EXPECT_EQ(body["instructions"], "SYSTEM PROMPT");
        EXPECT_EQ(body["input"], user_text);
        break;
      case FakeAiFormat::kOpenAiCompletions:
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
        EXPECT_EQ(body["prompt"], "SYSTEM PROMPT\n\n用户输入：\n" + user_text + "\n\n只返回JSON对象：");
        break;
      case FakeAiFormat::kAnthropicMessages:
        EXPECT_EQ(request.header("x-api-key"), kKey);
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_EQ(body["system"], "SYSTEM PROMPT");
        break;
      case FakeAiFormat::kGoogleGenerateContent:
        EXPECT_EQ(request.header("x-goog-api-key"), kKey);
        EXPECT_FALSE(request.header("Authorization"));
        // The key travels in a header for this format, so the address must carry no query at all.
        EXPECT_TRUE(request.query.empty()) << request.target;
        EXPECT_EQ(body["contents"][0]["parts"][0]["text"], user_text);
        break;
    }
    // A body without a "model" field passes through the default value, while a body that has one
    // must name model-1.
    EXPECT_EQ(body.value("model", "model-1"), "model-1");
  }
}

// With the host taken for Azure, the key moves from the Authorization header to "api-key", and the
// record's format is "auto", so the client picks the protocol as well.
TEST_F(ProviderClientTest, AzureHostsGetTheApiKeyHeader) {
  options.hosts.azure_host_suffix = "127.0.0.1";  // the loopback fake plays an Azure resource
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat, "/openai/v1");
  EXPECT_EQ(call(record_for(fake, "auto")), (Json{{"ok", true}}));
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.header("api-key"), kKey);
  EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(ProviderClientTest, AutoFormatMovesOnFromOtherProtocolsAndRemembersTheWinner) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiResponses);  // the chat endpoint answers 404 "unknown endpoint"
  const ProviderRecord record = record_for(fake, "auto");
  EXPECT_EQ(call(record), (Json{{"ok", true}}));
  // Two requests: the chat attempt that got 404 and the one in the responses format that
  // succeeded. Moving on to another protocol costs no wait.
  EXPECT_EQ(fake.total_request_count(), 2u);
  EXPECT_EQ(cache.find(format_cache_key(record)), "openai_responses");
  EXPECT_TRUE(waits.empty());

  EXPECT_EQ(call(record), (Json{{"ok", true}}));
  EXPECT_EQ(fake.total_request_count(), 3u);  // straight to the remembered format
}

// The 429 reply stands for every request, so all three attempts are used up. There are waits of
// 1.5 and 3.0 seconds between them and none after the last.
TEST_F(ProviderClientTest, RateLimitsAreRetriedWithGrowingWaitsThenReported) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(429, R"({"error":"slow down"})"));
  const Failure f = failure(record_for(fake, "openai_chat"));
  EXPECT_EQ(f.message,
            R"([AI HTTP错误] HTTP 429；协议=OpenAI Chat Completions；调用过于频繁或额度受限；服务返回：{"error":"slow down"})");
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(waits, (std::vector<double>{1.5, 3.0}));
  ASSERT_TRUE(f.diagnostics);
  EXPECT_EQ(f.diagnostics->error_class, "http");
  EXPECT_EQ(f.diagnostics->http_status, 429);
}

TEST_F(ProviderClientTest, ServerErrorsAreRetriedAndASuccessClearsTheBackoff) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  const ProviderRecord record = record_for(fake, "openai_chat");
  // Without this earlier failure the final check would pass on an empty table. A single failure
  // brings no pause, so the call still goes out.
  backoff.record_failure(provider_failure_key(record), clock.monotonic());  // one earlier failed call
  // Replies are used in order: the first request gets the 500 and the second the success, hence
  // exactly one wait of 1.5 seconds.
  fake.answer(FakeAiProvider::status(500));
  fake.enqueue(fake.success(Json{{"recovered", true}}));
  EXPECT_EQ(call(record), (Json{{"recovered", true}}));
  EXPECT_EQ(waits, std::vector<double>{1.5});
  EXPECT_FALSE(backoff.entry(provider_failure_key(record)));
}

// Only a successful answer can be too large: a huge error page is an HTTP error like any other.
TEST_F(ProviderClientTest, LargeErrorPagesGoDownTheErrorStatusPath) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  // 9 MiB of filler is more than the 8MB allowed for a successful answer, so a size check applied
  // too early would change the error message.
  const std::string page = "<html>" + std::string(9 * 1024 * 1024, 'x');
  fake.answer(FakeAiProvider::status(500, page));
  const Failure server_error = failure(record_for(fake, "openai_chat"));
  // rfind with position 0 finds the text only at the very start, so a result of 0 means that the
  // message begins with it. The rest of the page is left out of the comparison.
  EXPECT_EQ(server_error.message.rfind("[AI HTTP错误] HTTP 500；协议=OpenAI Chat Completions；上游服务暂时异常；服务返回：<html>xxx", 0),
            0u)
      << server_error.message.substr(0, 200);
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(waits, (std::vector<double>{1.5, 3.0}));

  clock.advance(std::chrono::minutes(10));  // past the failure back-off
  waits.clear();
  fake.answer(FakeAiProvider::status(401, page));
  const Failure refused = failure(record_for(fake, "openai_chat"));
  EXPECT_EQ(refused.message.rfind("[AI HTTP错误] HTTP 401；", 0), 0u) << refused.message.substr(0, 200);
  // Three requests came from the 500 case and one from this call: a 401 is not retried, however
  // large its page is.
  EXPECT_EQ(fake.request_count(), 4u);
  EXPECT_TRUE(waits.empty());
}

// Although the format is "auto", a 401 ends the call after one request, because trying another
// protocol would not make the key valid. The role "AI2" comes out in lower case in the
// diagnostics.
TEST_F(ProviderClientTest, AnInvalidKeyIsReportedAtOnceWithSafeDiagnostics) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(401, R"({"error":{"message":"Incorrect API key provided"}})"));
  ProviderRecord record = record_for(fake, "auto");
  record["_role"] = "AI2";
  const Failure f = failure(record);
  // "API key" reads as a credential name, so the word after it is hidden too.
  EXPECT_EQ(f.message, "[AI HTTP错误] HTTP 401；协议=OpenAI Chat Completions；API Key无效；服务返回："
                       R"({"error":{"message":"Incorrect API key ***"}})");
  EXPECT_EQ(fake.total_request_count(), 1u);
  EXPECT_TRUE(waits.empty());
  ASSERT_TRUE(f.diagnostics);
  const Json diagnostics = f.diagnostics->to_json();
  EXPECT_EQ(diagnostics["provider"], "regular");
  EXPECT_EQ(diagnostics["role"], "ai2");
  EXPECT_EQ(diagnostics["endpoint_host"], "127.0.0.1");
  EXPECT_EQ(diagnostics["model"], "fake-model");
  EXPECT_EQ(diagnostics["error_class"], "http");
  EXPECT_EQ(diagnostics["http_status"], 401);
  // Counts the bytes of the body as sent, so it must equal what the fake received.
  EXPECT_EQ(diagnostics["payload_bytes"], static_cast<std::int64_t>(fake.requests()[0].body.size()));
  EXPECT_EQ(diagnostics.dump().find(kKeyMark), std::string::npos);
  EXPECT_EQ(failures_recorded(record), 1);
}

TEST_F(ProviderClientTest, EchoedKeysAndAuthorizationHeadersAreRedacted) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  // One reply with several kinds of leak: the client's own key inside a sentence, nested
  // credential fields, an "api_key=" pair and a loose word starting with "sk-". The expected text
  // keeps the JSON around them readable.
  fake.answer(FakeAiProvider::status(
      403, R"({"error":"key )" + kKey + R"( has no access","echo":{"Authorization":"Bearer )" + kKey +
               R"(","x-api-key":"other-secret"},"hint":"api_key=abc123 sk-proj-abcdefgh12"})"));
  const Failure f = failure(record_for(fake, "openai_chat"));
  EXPECT_EQ(f.message, "[AI HTTP错误] HTTP 403；协议=OpenAI Chat Completions；API Key没有模型权限；服务返回："
                       R"({"error":"key *** has no access","echo":{"Authorization":"***","x-api-key":"***"},)"
                       R"("hint":"api_key=*** sk-***"})");

  // A key that straddles the 1000-character cut of the details is hidden whole, not cut in half.
  const std::string filler(990, 'x');
  // The key has 20 characters and starts after 990 others, so it ends at 1010, past the cut.
  // Cutting first would leave its first ten characters in the message, where a search for the
  // whole key misses them. Hidden first, the text is 990 + 3 + 5 = 998 characters long and " tail"
  // survives.
  fake.answer(FakeAiProvider::status(403, filler + kKey + " tail"));
  EXPECT_EQ(failure(record_for(fake, "openai_chat")).message,
            "[AI HTTP错误] HTTP 403；协议=OpenAI Chat Completions；API Key没有模型权限；服务返回：" + filler + "*** tail");
}

// Tokens that are not ours, echoed by a proxy or the provider, go with their scheme word.
TEST_F(ProviderClientTest, EchoedForeignTokensLoseTheirValueNotOnlyTheSchemeWord) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(
      401, "upstream said: Authorization: Bearer ghp_FOREIGNtoken77 Proxy-Authorization: Basic dXNlcjpzM2NyZXQ="));
  const Failure echoed = failure(record_for(fake, "openai_chat"));
  // The check at the end of the program looks for the key mark alone, so these foreign tokens need
  // a search of their own.
  const std::string log = LogScanEnvironment::log_text(log_environment->dir());
  for (const char* token : {"ghp_FOREIGNtoken77", "dXNlcjpzM2NyZXQ="}) {
    EXPECT_EQ(echoed.message.find(token), std::string::npos) << echoed.message;
    EXPECT_EQ(log.find(token), std::string::npos) << token;
  }
  EXPECT_NE(echoed.message.find("Authorization: *** Proxy-Authorization: ***"), std::string::npos) << echoed.message;

}

TEST(RedactTest, RemovesSecretsCredentialFieldsAndKeyLookingWords) {
  // The cases also fix where hiding stops. A value ends at a comma or space, so "apikey=q1,w2"
  // keeps ",w2". An opening quote stays but a closing one after an unquoted name goes with the
  // value. "Digest  d2" stays because "x" is no credential name. "ask-12345678" does not start
  // with "sk-", and "sk-short" has too few characters after the dash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"token secret123 in text", "token *** in text"},
      {"Authorization: Bearer abc", "Authorization: ***"},
      {"Proxy-Authorization: Basic dXNlcjpzM2NyZXQ= next", "Proxy-Authorization: *** next"},
      {R"({"authorization": "bearer ghp_abc", "AUTHORIZATION":"TOKEN t1", "x": "Digest  d2"})",
       R"({"authorization": "***", "AUTHORIZATION":"***", "x": "Digest  d2"})"},
      {"authorization=Bearerless", "authorization=***"},
      {R"({"API-KEY": "zzz", "n": 1})", R"({"API-KEY": "***", "n": 1})"},
      {"apikey=q1,w2 x-goog-api-key:'g' api key  v", "apikey=***,w2 x-goog-api-key:'*** api key  ***"},
      {"sk-12345678 and ask-12345678 and sk-short", "sk-*** and ask-12345678 and sk-short"},
  };
  // The second argument is the known secret. It occurs in the first case alone; the others are
  // recognised by a field name or by the form of the word.
  for (const auto& [text, expected] : cases) EXPECT_EQ(_redact(text, "secret123"), expected) << text;
}

TEST(ProviderErrorKindsTest, ProtocolMismatchAndProxyMarks) {
  struct Mismatch {
    int status;
    std::string details;
    bool expected;
  };
  // A mismatch means that another protocol may work. 405 and 415 count with empty details, and 404
  // counts unless the details blame the model. For 400 and 422 the wording decides: an unknown
  // "messages" parameter counts, an exceeded context length does not. A 401 does not count even
  // when its text speaks of an unknown endpoint.
  const std::vector<Mismatch> mismatches = {
      {404, "Not Found", true},
      {404, R"({"error":{"code":"model_not_found"}})", false},
      {404, "The model `x` does not exist", false},
      {405, "", true},
      {415, "", true},
      {400, "This is not a chat model and thus not supported in the v1/chat/completions endpoint", true},
      {422, "Unknown parameter: 'messages'", true},
      {400, "context length exceeded", false},
      {401, "unknown endpoint", false},
  };
  for (const auto& m : mismatches) EXPECT_EQ(_protocol_mismatch(m.status, m.details), m.expected) << m.details;

  // Each positive case gives one sign by itself: the status, a header added on the way, or a
  // proxy's name in the text. The last two show that an ordinary provider refusal is not taken for
  // a proxy's.
  EXPECT_TRUE(_looks_like_proxy_http_error(504, {}, ""));
  EXPECT_TRUE(_looks_like_proxy_http_error(401, {{"Via", "1.1 corp-gw"}}, ""));
  EXPECT_TRUE(_looks_like_proxy_http_error(403, {{"X-Cache", "MISS"}}, ""));
  EXPECT_TRUE(_looks_like_proxy_http_error(400, {}, "squid: access denied"));
  EXPECT_FALSE(_looks_like_proxy_http_error(401, {{"Content-Type", "application/json"}}, "invalid api key"));
  EXPECT_FALSE(_looks_like_proxy_http_error(404, {}, "model not found"));

  // Plain HTTP is accepted for loopback hosts, in any letter case and in bracketed IPv6 form. An
  // address whose host part is empty is refused, also when an "@" stands in its place.
  EXPECT_NO_THROW(_validate_base_url("http://[::1]:8080/v1"));
  EXPECT_NO_THROW(_validate_base_url("HTTP://LOCALHOST:8080/v1"));
  EXPECT_THROW(_validate_base_url("https:///v1"), ProviderError);
  EXPECT_THROW(_validate_base_url("https://@"), ProviderError);
}

// Walks one record through the whole back-off: two failures start a pause of 10 seconds, a third
// makes it 20, and a success clears the entry. The fake clock moves by hand, so the remaining
// seconds in the messages are exact.
TEST_F(ProviderClientTest, ConsecutiveFailuresPauseTheProviderAndSendNothing) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(401));
  const ProviderRecord record = record_for(fake, "openai_chat");
  failure(record);
  failure(record);
  EXPECT_EQ(failures_recorded(record), 2);

  // Refused without a request, so there are no diagnostics, the fake still has two requests and
  // the failure count stays at 2. If refusals counted, repeated calls would keep lengthening the
  // pause.
  Failure refused = failure(record);
  EXPECT_EQ(refused.message, "[AI请求熔断] 上游连续失败，暂停重试10秒，避免请求风暴");
  EXPECT_FALSE(refused.diagnostics);
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(failures_recorded(record), 2);

  // Display work passes the pause and never lengthens it.
  AiRequestOptions display;
  display.display_only = true;
  failure(record, display);
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(failures_recorded(record), 2);

  // 10 seconds less 4 leaves 6, and the refused call in between has not restarted the pause.
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(failure(record).message, "[AI请求熔断] 上游连续失败，暂停重试6秒，避免请求风暴");
  // At exactly 10 seconds the pause has ended and the call goes out. It fails as the third failure
  // in a row, so the next call finds a pause of 20 seconds.
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(failure(record).message.rfind("[AI HTTP错误]", 0), 0u);  // the pause is over
  EXPECT_EQ(failure(record).message, "[AI请求熔断] 上游连续失败，暂停重试20秒，避免请求风暴");
  clock.advance(std::chrono::seconds(20));
  fake.answer(fake.success(Json{{"ok", 1}}));
  EXPECT_EQ(call(record), (Json{{"ok", 1}}));
  EXPECT_FALSE(backoff.entry(provider_failure_key(record)));
}

TEST(FailureBackoffTest, PausesEscalateAndConcurrentFailuresAllCount) {
  // Indexed by the number of failures minus one: the first costs nothing, the second 10 seconds,
  // the third 20, and from the fourth on it stays at 40.
  const std::vector<int> expected = {0, 10, 20, 40, 40, 40};
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(FailureBackoff::pause_after(n).count(), expected[n - 1]) << n;

  // Eight threads add 50 failures each to one key, so the count must be 8 x 50 = 400; an update
  // lost between threads would leave it lower.
  FailureBackoff table;
  const Clock::SteadyTime now{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) table.record_failure("k|m", now);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.entry("k|m")->failures, 400);
  // All failures were recorded at the same moment, so the full 40 seconds remain. At exactly 40
  // seconds later the pause is over and remaining gives no value.
  EXPECT_DOUBLE_EQ(*table.remaining("k|m", now), 40.0);
  EXPECT_FALSE(table.remaining("k|m", now + std::chrono::seconds(40)));
}

TEST_F(ProviderClientTest, AProxysBadGatewayIsFollowedByOneDirectProbe) {
  FakeForwardProxy proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(fake.success(Json{{"direct", true}}));
  EXPECT_EQ(call(record_for(fake, "openai_chat")), (Json{{"direct", true}}));
  ASSERT_EQ(proxy.request_count(), 1u);
  // A client talking to a forward proxy puts the whole address in the request line, so this shows
  // that the first request really went by way of the proxy. The fake's single request is then the
  // direct one.
  EXPECT_EQ(proxy.requests()[0].target, fake.server().url(fake.endpoint_path()));
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ProviderClientTest, AFailedDirectProbeIsAddedToTheMessage) {
  FakeForwardProxy proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(401));
  ProviderRecord record = record_for(fake, "openai_chat");
  // With a single attempt no later error replaces this one, so the probe's own failure appears in
  // the final message.
  record["request_attempts"] = 1;
  const Failure f = failure(record);
  EXPECT_EQ(f.message,
            "[AI HTTP错误] HTTP 502；协议=OpenAI Chat Completions；上游服务暂时异常；服务返回："
            "<html><body>Bad Gateway</body></html>；直连备用路径也失败：HTTP 401 Unauthorized");
  ASSERT_TRUE(f.diagnostics);
  EXPECT_EQ(f.diagnostics->error_class, "direct_fallback");
  // The status reported is the proxy's 502, the first failure; the 401 from the direct probe
  // appears in the message text alone.
  EXPECT_EQ(f.diagnostics->http_status, 502);
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(fake.request_count(), 1u);
}

// A 404 normally sends "auto" on to the next protocol, but one that names a missing model ends the
// call, since the model would be missing under the other formats too.
TEST_F(ProviderClientTest, AMissingModelIsReportedAtOnceEvenWithAutoFormat) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(404, R"({"error":{"code":"model_not_found"}})"));
  const Failure f = failure(record_for(fake, "auto"));
  EXPECT_EQ(f.message.rfind("[AI HTTP错误] HTTP 404；协议=OpenAI Chat Completions；API地址、接口路径或模型不存在；", 0), 0u);
  EXPECT_EQ(fake.total_request_count(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ProviderClientTest, ChatVariantsStepDownOnIncompatibleRequests) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(400, R"({"error":"response_format is not supported"})"));
  const Failure f = failure(record_for(fake, "openai_chat"));
  EXPECT_EQ(f.message, "[AI HTTP错误] HTTP 400；协议=OpenAI Chat Completions；请求参数、模型类型、上下文长度或接口协议不兼容；"
                       R"(服务返回：{"error":"response_format is not supported"})");
  const auto bodies = fake.bodies();
  // Three bodies for one failed call: the first asks for response_format, the second drops it but
  // keeps temperature, and the third drops both. The steps follow one another without a wait
  // because the request changes each time.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0].contains("response_format"));
  EXPECT_FALSE(bodies[1].contains("response_format"));
  EXPECT_TRUE(bodies[1].contains("temperature"));
  EXPECT_FALSE(bodies[2].contains("response_format") || bodies[2].contains("temperature"));
  EXPECT_TRUE(waits.empty());

  // An unsupported media type on an explicitly chosen format ends the call at once.
  FakeAiProvider strict(FakeAiFormat::kOpenAiChat);
  strict.answer(FakeAiProvider::status(415));
  EXPECT_EQ(failure(record_for(strict, "openai_chat")).message.rfind("[AI HTTP错误] HTTP 415；", 0), 0u);
  EXPECT_EQ(strict.request_count(), 1u);
}

TEST_F(ProviderClientTest, UnreadableAnswersAreRetriedOnceThenReportedAsRequestFailures) {
  // The expected message is compared as a prefix, because a parser's own words may follow it.
  struct Case {
    FakeResponse response;
    std::string message;
  };
  // The oversized case is valid JSON behind nine million spaces, so its size is the sole reason to
  // refuse it. The last two are valid JSON as well, but one is an array at the top level and the
  // other holds no JSON object in its text.
  const std::vector<Case> cases = {
      {FakeAiProvider::malformed(), "[AI请求失败] [AI响应格式错误] AI服务返回的内容不是有效JSON："},
      {FakeAiProvider::empty(),
       "[AI请求失败] [AI空响应] AI服务返回了空内容；可能是Gemini服务暂时掉线、代理中断或上游限流，程序将重试，不会执行交易"},
      {FakeResponse::json(std::string(9'000'000, ' ') + "{}"),
       "[AI请求失败] [AI响应过大] AI服务返回内容超过8MB，已停止读取以保护程序稳定性"},
      {FakeResponse::json("[1, 2]"), "[AI请求失败] [AI响应格式错误] AI服务返回的顶层内容不是JSON对象"},
      {FakeResponse::json(R"({"output_text": "no json here"})"),
       "[AI请求失败] [AI响应格式错误] AI返回内容不是有效JSON对象；当前模型可能不是文本生成模型，或服务商没有按要求返回文本JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    waits.clear();
    backoff.reset();  // a later fake may reuse an earlier one's port
    FakeAiProvider fake(FakeAiFormat::kOpenAiResponses);
    fake.answer(c.response);
    const ProviderRecord record = record_for(fake, "openai_responses");
    const Failure f = failure(record);
    EXPECT_EQ(f.message.rfind(c.message, 0), 0u) << f.message;
    // These errors get two requests with a wait of 1.0 second, unlike the three requests and
    // longer waits after an error status.
    EXPECT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(waits, std::vector<double>{1.0});
    ASSERT_TRUE(f.diagnostics);
    EXPECT_EQ(f.diagnostics->error_class, "request");
    // Failures are counted per call, not per request: two unreadable answers add one.
    EXPECT_EQ(failures_recorded(record), 1);
  }

  // With one attempt the wait still happens, then the loop moves on.
  waits.clear();
  FakeAiProvider single(FakeAiFormat::kOpenAiResponses);
  single.answer(FakeAiProvider::malformed());
  ProviderRecord record = record_for(single, "openai_responses");
  // The number of attempts is also accepted as text.
  record["request_attempts"] = "1";
  failure(record);
  EXPECT_EQ(single.request_count(), 1u);
  EXPECT_EQ(waits, std::vector<double>{1.0});
}

// The port has no listener, so the connection is refused at once. The three calls cover a probe
// used on an earlier attempt, a probe on the last attempt, and no probe when the connection is
// direct already.
TEST_F(ProviderClientTest, RefusedConnectionsProbeDirectlyUnlessAlreadyDirect) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/v1";
  const ProviderRecord record = {{"base_url", base}, {"model", "m"}, {"api_key", kKey}, {"request_attempts", 2}};
  const std::string guidance = "；目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行";

  Failure f = failure(record);
  EXPECT_EQ(f.message.rfind("[AI连接被拒绝] ", 0), 0u) << f.message;
  EXPECT_NE(f.message.find(guidance), std::string::npos) << f.message;
  // The probe was used on the first attempt; the second attempt's error stands alone.
  EXPECT_EQ(f.message.find("直连备用路径也失败"), std::string::npos) << f.message;
  EXPECT_EQ(waits, std::vector<double>{1.5});
  EXPECT_EQ(f.diagnostics->error_class, "network");
  // No answer arrived, so there is no status to report.
  EXPECT_FALSE(f.diagnostics->http_status);

  ProviderRecord once = record;
  once["request_attempts"] = 1;
  // A new model name gives the call its own failure count. On a shared count the third call below
  // would meet the 10-second pause that follows two failures instead of a network error.
  once["model"] = "other";
  f = failure(once);
  EXPECT_NE(f.message.find(guidance + "；直连备用路径也失败："), std::string::npos) << f.message;
  EXPECT_EQ(f.diagnostics->error_class, "direct_fallback");

  AiRequestOptions direct;
  direct.direct_connection = true;
  once["model"] = "third";
  f = failure(once, direct);
  EXPECT_EQ(f.message.find("直连备用路径也失败"), std::string::npos) << f.message;
  EXPECT_EQ(f.diagnostics->error_class, "network");
}

// The HTTP layer notices a silent answer only after a few seconds, whatever the limit.
TEST_F(ProviderClientTest, ASlowProviderTimesOut) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  // The delay of 20 seconds is far beyond the 0.2-second limit, so the answer cannot arrive before
  // the client gives up. The direct connection and the single attempt keep the timeout from being
  // followed by a probe or a retry.
  fake.answer(FakeAiProvider::slow(fake.success(Json{{"late", true}}), std::chrono::seconds(20)));
  ProviderRecord record = record_for(fake, "openai_chat");
  record["request_attempts"] = 1;
  AiRequestOptions quick;
  quick.timeout_seconds = 0.2;
  quick.direct_connection = true;
  const Failure f = failure(record, quick);
  EXPECT_EQ(f.message.rfind("[AI网络超时] ", 0), 0u) << f.message;
  EXPECT_NE(f.message.find("；请检查系统代理/TUN、网络质量、中转站稳定性及服务商响应速度"), std::string::npos);
}

TEST_F(ProviderClientTest, NameResolutionAndTlsFailuresGetTheirOwnWords) {
  // Pairs of the text thrown by the transport and the full message expected. The "for url" part is
  // dropped, and the remaining words decide among refused connection, name resolution, TLS and the
  // general network error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The host's own name ("ssl-relay") says nothing about the kind of failure.
      {"Connection failed for url https://ssl-relay.example.invalid/v1/chat/completions: Couldn't connect to server "
       "(Failed to connect to ssl-relay.example.invalid port 443 after 2 ms: Connection refused)",
       "[AI连接被拒绝] Connection failed: Couldn't connect to server (Failed to connect to ssl-relay.example.invalid "
       "port 443 after 2 ms: Connection refused)"
       "；目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行"},
      {"Connection failed for url https://api.example.invalid/v1/chat/completions: Couldn't resolve host name "
       "(Could not resolve host: api.example.invalid)",
       "[AI DNS解析错误] Connection failed: Couldn't resolve host name (Could not resolve host: api.example.invalid)"
       "；请检查DNS、代理的DNS接管或API域名；可用浏览器访问该服务商官网确认网络出口"},
      {"Connection failed for url https://api.example.invalid/v1/chat/completions: SSL peer certificate or SSH remote "
       "key was not OK",
       "[AI TLS证书错误] Connection failed: SSL peer certificate or SSH remote key was not OK"
       "；请检查系统时间、代理的HTTPS解密/证书、企业安全软件或API地址是否为HTTPS"},
      {"Connection failed for url https://api.example.invalid/v1/chat/completions: Recv failure: Connection reset by peer",
       "[AI网络连接错误] Connection failed: Recv failure: Connection reset by peer"
       "；请检查系统代理、DNS、TLS证书、API地址和中转站是否可从当前网络访问"},
  };
  for (const auto& [thrown, expected] : cases) {
    // The init-capture copies the text into the transport, so it does not depend on the loop
    // variable. No network is touched in this test.
    options.transport = [thrown = thrown](const HttpRequest&) -> HttpResponse { throw HttpConnectionError(thrown); };
    AiRequestOptions direct;
    direct.direct_connection = true;
    // Three of the cases use the same host and model. Without the reset the third of them would be
    // turned away by the pause that follows two failures.
    backoff.reset();
    const std::string host = thrown.find("ssl-relay") != std::string::npos ? "ssl-relay" : "api";
    ProviderRecord record = {{"base_url", "https://" + host + ".example.invalid/v1"},
                             {"model", "m"},
                             {"api_key", kKey},
                             {"request_attempts", 1}};
    EXPECT_EQ(failure(record, direct).message, expected);
  }
  // The second argument supplies the words for the message, while the type of the exception is
  // enough to call it a timeout.
  EXPECT_EQ(transport_failure_text(HttpTimeoutError("Request timed out: x"), "stalled").rfind("[AI网络超时] stalled；", 0), 0u);
  // Only the host as a whole name is set aside, never the same letters inside other words.
  EXPECT_EQ(transport_failure_text(HttpConnectionError("x"), "peer certificate was not OK", "cert").rfind("[AI TLS证书错误] ", 0),
            0u);
}

TEST_F(ProviderClientTest, ConfigurationErrorsSendNothing) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  const std::string incomplete = "[AI配置错误] AI供应商、模型、API地址或API Key尚未完整配置";
  // Each case changes one field of a working record. A key made of spaces and a zero-width space,
  // or a model that is just a pair of quotes, is empty once cleaned and counts as missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"api_key", " \xE2\x80\x8B "}}, incomplete},
      {{{"model", "''"}}, incomplete},
      {{{"base_url", ""}}, incomplete},
      {{{"base_url", "ftp://files.example"}}, "[AI配置错误] AI API地址必须是有效的HTTP或HTTPS地址"},
      {{{"base_url", "https://user:pw@relay.example/v1"}}, "[AI配置错误] AI API地址不能内嵌用户名、密码或密钥"},
      {{{"base_url", "http://relay.example/v1"}}, "[AI配置错误] 公网AI API必须使用HTTPS，避免API Key和交易分析明文传输"},
      {{{"model", "text-embedding-3-small"}},
       "[AI模型类型错误] 当前模型属于图片、Embedding、语音或审核模型；Quillmarsh只接受能够生成文本的语言模型"},
      {{{"max_tokens", "many"}}, "[AI配置错误] max_tokens必须是有效整数"},
  };
  for (const auto& [change, message] : cases) {
    ProviderRecord record = record_for(fake, "openai_chat");
    for (const auto& [key, value] : change.items()) record[key] = value;
    const Failure f = failure(record);
    EXPECT_EQ(f.message, message) << change.dump();
    EXPECT_FALSE(f.diagnostics);
    // A mistake in the settings is not the provider's failure, so correcting it must not leave the
    // user waiting out a pause.
    EXPECT_EQ(failures_recorded(record), 0);
  }
  EXPECT_EQ(fake.total_request_count(), 0u);
}

TEST_F(ProviderClientTest, PastedValuesAreCleanedBeforeSending) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  ProviderRecord record = record_for(fake, "openai_chat");
  // Quotes around the key and a zero-width space at its end, as copying from a web page may leave
  // them. The header must carry the bare key, and the doubled slash below must not change the
  // endpoint path.
  record["api_key"] = "\"" + kKey + "\xE2\x80\x8B\"";
  record["model"] = " 'fake-model' ";
  record["base_url"] = fake.base_url() + "//";
  EXPECT_EQ(call(record), (Json{{"ok", true}}));
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(fake.bodies().at(0)["model"], "fake-model");
}

TEST_F(ProviderClientTest, TheSavedQorvModeSkipsOrRoutesBeforeAnyTraffic) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  save_provider_settings(fake, "regular");
  const ProviderSettings settings = load_settings();
  const ProviderRecord assistant = provider_for_role(settings, "assistant", "assistant");
  const ProviderRecord trader_ai2 = provider_for_role(settings, "ai2", "trader");
  // Written after the records were made under "regular", so the client has to read the mode at the
  // time of the call and cannot rely on what the records say.
  write_file(root / "config.json", R"({"ai_provider_mode": "qorv"})");

  EXPECT_EQ(call(assistant), _skipped_regular_request());
  ProviderRecord connection_test = record_for(fake, "openai_chat");  // no role: counts as the assistant
  // The hand-built record lacks the settings path, so it is copied in from the loaded settings.
  connection_test["_provider_config_path"] = settings["_provider_config_path"];
  EXPECT_EQ(call(connection_test), _skipped_regular_request());

  // A trading role now belongs to the decision service, whose settings here are incomplete.
  const Failure f = [&] {
    const testing::ScopedQorvRoute route;
    return failure(trader_ai2);
  }();
  EXPECT_EQ(f.message.rfind("[Qorv配置错误] ", 0), 0u) << f.message;
  ASSERT_TRUE(f.diagnostics);
  EXPECT_EQ(f.diagnostics->provider, "qorv");
  EXPECT_EQ(f.diagnostics->role, "ai2");
  EXPECT_EQ(fake.total_request_count(), 0u);
}

TEST_F(ProviderClientTest, SwitchingToQorvBetweenAttemptsEndsTheCallAsSkipped) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(429));
  save_provider_settings(fake, "regular");
  const ProviderRecord record = provider_for_role(load_settings(), "ai1", "trader");
  // The mode changes during the wait after the first 429, so the client must look at it again
  // before the second attempt. The outcome is a skipped call, not an error, and nothing is added
  // to the failure count.
  on_wait = [&] { write_file(root / "config.json", R"({"ai_provider_mode": "qorv"})"); };
  EXPECT_EQ(call(record), _skipped_regular_request());
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(failures_recorded(record), 0);

  // A settings file that cannot be read any more stops the call too.
  write_file(root / "config.json", R"({"ai_provider_mode": "regular"})");
  on_wait = [&] { write_file(root / "config.json", "{not json"); };
  EXPECT_EQ(failure(record).message, PROVIDER_CONFIG_READ_ERROR);
  EXPECT_EQ(fake.request_count(), 2u);
}

// The callback in options takes the whole call, so the provider at base_url sees no traffic.
TEST_F(ProviderClientTest, DecisionServiceRecordsGoThroughTheirOwnPath) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  ProviderRecord record = _qorv_provider(Json{{"qorv", {{"base_url", fake.base_url()}, {"api_key", " 'qk-1' "}}}});
  record["_role"] = "AI2";
  record["_scope"] = "martingale";
  std::vector<std::string> seen;
  options.decision_service = [&](const ProviderRecord& r, const std::string& role, const std::string& scope,
                                 const Json& content, const AiRequestOptions& call_options) {
    seen = {r["api_key"].get<std::string>(), role, scope, content["symbol"].get<std::string>(),
            loose::number_text(call_options.timeout_seconds)};
    return Json{{"regime", "RANGE"}, {"_provider", "qorv"}};
  };
  AiRequestOptions call_options;
  call_options.timeout_seconds = 35;
  EXPECT_EQ(call(record, call_options), (Json{{"regime", "RANGE"}, {"_provider", "qorv"}}));
  // By the time the callback runs, the quotes and spaces around the key are gone and the role is
  // in lower case; scope, content and the timeout of 35 seconds arrive as the caller gave them.
  EXPECT_EQ(seen, (std::vector<std::string>{"qk-1", "ai2", "martingale", "XAUUSDc", "35.0"}));
  EXPECT_EQ(fake.total_request_count(), 0u);
}

TEST_F(ProviderClientTest, DecisionServiceRecordsUseTheInstalledRouteOrFail) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  ProviderRecord record = _qorv_provider(Json{{"qorv", {{"base_url", fake.base_url()}, {"api_key", "qk-1"}}}});
  record["_role"] = "ai1";
  // With no callback in options and no route installed, the call must fail with an error that
  // carries the service's own mark.
  try {
    call(record);
    ADD_FAILURE() << "no error without a route";
  } catch (const ProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("[Qorv"), std::string::npos) << e.what();
  }

  set_decision_service_route([](const ProviderRecord&, const std::string& role, const std::string&, const Json&,
                                const AiRequestOptions&) { return Json{{"role", role}}; });
  EXPECT_EQ(call(record), (Json{{"role", "ai1"}}));
  // The route is set for the whole process, not for the fixture, so it is cleared again to keep it
  // from reaching later tests.
  set_decision_service_route({});
  EXPECT_EQ(fake.total_request_count(), 0u);
}

TEST_F(ProviderClientTest, NoKeyReachesTheLog) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  fake.answer(FakeAiProvider::status(401, R"({"echo":"Authorization: Bearer )" + kKey + R"("})"));
  failure(record_for(fake, "openai_chat"));
  fake.answer(FakeAiProvider::status(429, kKey));
  ProviderRecord other = record_for(fake, "openai_chat");
  // A second model keeps the two failures on separate counts. The key is echoed once inside a
  // header and once as the entire error body.
  other["model"] = "m2";
  failure(other);
  const std::string log = LogScanEnvironment::log_text(log_environment->dir());
  // Shows first that both failures were written to the log; otherwise the search for the key would
  // pass on an empty file.
  EXPECT_NE(log.find("AI request failed"), std::string::npos) << log;
  EXPECT_NE(log.find("status=429"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKeyMark), std::string::npos) << log;
}

// Calls the free function, which does not see the fixture's options, so the remembered format must
// turn up in the process-wide cache instead of the fixture's.
TEST_F(ProviderClientTest, TheProcessClientUsesTheSharedTables) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiResponses);
  const ProviderRecord record = record_for(fake, "auto");
  EXPECT_EQ(request_json(record, "p", Json::object()), (Json{{"ok", true}}));
  EXPECT_EQ(process_format_cache().find(format_cache_key(record)), "openai_responses");
}

// Once the thread's engine is asked to stop, the call ends: no retry, no pause, no direct route,
// and the stop is not a failure of the provider.
TEST_F(ProviderClientTest, AStoppedThreadGetsNoRetryNoDirectRouteAndNoBackoff) {
  FakeAiProvider fake(FakeAiFormat::kOpenAiChat);
  const ProviderRecord record = record_for(fake, "openai_chat");
  auto http = std::make_shared<HttpClient>();

  // A 503 would be probed directly and retried; the stop comes with the answer.
  {
    StopSource stop;
    ScopedRequestStop scope(stop);
    fake.answer(FakeAiProvider::status(503));
    // Sends the request for real and sets the stop before handing back the 503, so the client
    // meets the error and the stop together.
    options.transport = [&](const HttpRequest& request) {
      HttpResponse response = http->request(request);
      stop.request_stop();
      return response;
    };
    EXPECT_THROW(call(record), RequestStoppedError);
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(failures_recorded(record), 0);
  }

  // The stop set during the pause before the second attempt: nothing more is sent.
  {
    // Clears the requests of the block before, so the count below belongs to this block alone.
    fake.server().clear_requests();
    StopSource stop;
    ScopedRequestStop scope(stop);
    fake.answer(FakeAiProvider::status(429));
    // Replaces the transport of the first block, which refers to a stop source that no longer
    // exists.
    options.transport = [http](const HttpRequest& request) { return http->request(request); };
    on_wait = [&] { stop.request_stop(); };
    EXPECT_THROW(call(record), RequestStoppedError);
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(waits, std::vector<double>{1.5});
    EXPECT_EQ(failures_recorded(record), 0);
    // The hook refers to this block's stop source, so it is removed before that goes out of scope.
    on_wait = nullptr;
    waits.clear();
  }

  // A request in flight ends soon after the stop, whatever the answer's delay, and is not tried again.
  {
    fake.server().clear_requests();
    StopSource stop;
    ScopedRequestStop scope(stop);
    fake.answer(FakeAiProvider::slow(fake.success(Json{{"late", true}}), std::chrono::seconds(60)));
    // Waits up to 2000 x 5 ms = 10 seconds for the request to reach the fake before stopping, so
    // the stop falls while the answer is pending and not before the call starts.
    std::thread stopper([&] {
      for (int i = 0; i < 2000 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(call(record), RequestStoppedError);
    stopper.join();
    // The answer would take 60 seconds, so ending within 20 shows that the call was broken off;
    // the margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(failures_recorded(record), 0);
  }

  // A thread already stopped sends nothing at all.
  {
    fake.server().clear_requests();
    StopSource stop;
    // Stopped before the scope begins, so the call finds the stop already set and must give up
    // before its first request.
    stop.request_stop();
    ScopedRequestStop scope(stop);
    EXPECT_THROW(call(record), RequestStoppedError);
    EXPECT_EQ(fake.request_count(), 0u);
  }
  // Another thread's stop changes nothing here.
  fake.answer(fake.success(Json{{"ok", true}}));
  EXPECT_EQ(call(record), (Json{{"ok", true}}));
}

TEST(ScriptedAiClientTest, RecordsCallsAndRepeatsTheLastReply) {
  testing::ScriptedAiClient client;
  client.enqueue_answer(Json{{"n", 1}});
  client.enqueue_error("[AI网络超时] scripted");
  AiClient& ai = client;
  EXPECT_EQ(ai.request_json(Json{{"_role", "ai1"}}, "p", Json{{"c", 1}}), (Json{{"n", 1}}));
  // The scripted error is the last reply, so it answers this call and the next one too. Failed
  // calls are recorded like successful ones, which makes three in total.
  EXPECT_THROW(ai.request_json(Json::object(), "p", Json::object()), ProviderError);
  EXPECT_THROW(ai.request_json(Json::object(), "p", Json::object()), ProviderError);
  ASSERT_EQ(client.call_count(), 3u);
  EXPECT_EQ(client.calls()[0].record["_role"], "ai1");
  EXPECT_EQ(client.calls()[0].content, (Json{{"c", 1}}));
}

}  // namespace
}  // namespace brightloom
