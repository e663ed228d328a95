/*
 * Tests the layer that asks the AI roles for hybrid decisions, from the request down to the text a
 * user sees. Fixture tests send a role call through the real provider and decision-service clients
 * to loopback fakes, so retries, time-outs and error bodies behave as on the wire. Other tests
 * call the helpers directly: the local answer that replaces a briefly failing decision service,
 * the trimming of market evidence, the role logs and the wording of errors. Keys and marker texts
 * are planted in the fake replies, and the tests check that none of them reaches an answer, a
 * diagnostic or the role log.
 */
#include "brightloom/hybrid/hybrid_roles.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/base/json_file.h"
#include "brightloom/hybrid/hybrid_prompts.h"
#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/qorv/qorv_planner.h"
#include "support/bar_fixtures.h"
#include "support/captured_log.h"
#include "support/fake_ai_provider.h"
#include "support/fake_clock.h"
#include "support/fake_decision_service.h"
#include "support/hybrid_fixtures.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using detail::_safe_runtime_error;
using testing::CapturedLog;
using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::FakeDecisionService;
using testing::TempDir;

// The two keys differ, so a failed leak check shows which credential got through.
constexpr const char* kRegularKey = "sk-regularSECRET0123456789";
constexpr const char* kQorvKey = "qk-qorvSECRET-777";

// A route that prefers a martingale ladder in a range.
Json range_route() {
  // The scores are all different, which lets a test trace every number of the fallback answer back
  // to its source in the route.
  return {{"state", "MARTINGALE_ACTIVE"},
          {"allowed_strategies", {"MARTINGALE", "TRADER_PULLBACK"}},
          {"preferred_execution", "MARTINGALE"},
          {"continuation_risk", 35},
          {"reversal_risk", 42},
          {"martingale_score", 71},
          {"trader_breakout_score", 18},
          {"max_levels_by_side", {{"LONG", 4}, {"SHORT", 3}}}};
}

Json ai1_payload(Json route = range_route(), std::string regime = "RANGE") {
  // For AI1 the route sits inside the classifier record. The AI2 payloads further down carry it at
  // the top level instead.
  return {{"cycle_id", "c0ffee"},
          {"instrument", "XAUUSDc"},
          {"deterministic_classifier", {{"regime", regime}, {"strategy_route", std::move(route)}}}};
}

// The ranging fixture's feature snapshot, whose local catalogue holds a trader breakout row.
Json catalogue_features() { return testing::hybrid_range_ladder().features; }

ProviderError qorv_failure(std::optional<int> status, std::string error_class, std::string role = "ai1") {
  const Json record = {{"base_url", "https://qorv.example"}, {"model", "qorv-latest"}, {"api_key", kQorvKey}};
  // With a status the failure reads as an HTTP error, without one as a connection reset. The
  // record handed on contains the key, so diagnostics built from it must pick their fields and not
  // copy the record.
  const std::string text = status ? "[Qorv HTTP错误] HTTP " + std::to_string(*status) : "[Qorv网络错误] reset";
  return _provider_error(text, record, "qorv", role, status, 321, error_class);
}

// A loopback-faked AI setup: the provider file, the settings record and a requester through the
// real provider client and decision-service route (no real waits between attempts).
class HybridRolesTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, and the config directory, the data root and the Config
  // depend on the temporary directory, so it has to stay first.
  TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  FakeAiProvider text_model{FakeAiFormat::kOpenAiChat};
  FakeDecisionService qorv;
  std::filesystem::path root = tmp / "data";
  Config config = Config::defaults(root);
  CapturedLog log;         // the role layer's lines
  CapturedLog client_log;  // the provider and decision-service clients' own lines
  testing::FakeClock clock;
  // Back-off and format cache belong to the fixture and not to a single request, so what one call
  // leaves in them is still there for the next call of the same test.
  FailureBackoff backoff;
  FormatCache formats;

  // What the caller handed the requester.
  struct Sent {
    // Held by value, because the requester receives references that need not outlive the call.
    ProviderRecord record;
    std::string prompt;
    Json content;
    AiRequestOptions options;
  };
  mutable std::mutex sent_mutex;
  std::vector<Sent> sent;
  // Each network exchange of the provider client is cut to this (the caller asks for 90 s).
  double wire_timeout = 10.0;
  // Empty until a test assigns it or the role layer asks for the unbound scope. The caller reads
  // it through a function, so a later assignment takes effect without building a new caller.
  std::optional<ScopePaths> scope;

  // Writes the mode into both the provider file and config.json, so the two agree. It may be
  // called again in the middle of a test: an existing caller picks up the new mode on its next
  // call.
  void write_settings(const std::string& mode, bool qorv_key = true) {
    Json settings = testing::fake_provider_settings(text_model, kRegularKey, mode);
    settings["qorv"] = {{"base_url", qorv.base_url()}, {"model", "qorv-test"}, {"api_key", qorv_key ? kQorvKey : ""}};
    testing::write_provider_file(root, settings);
    testing::write_file(root / "config.json", Json{{"ai_provider_mode", mode}}.dump());
  }

  HybridRequester requester() {
    // Captures the fixture by pointer, so the returned function must not be used after the test
    // has ended.
    return [this](const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options) {
      {
        // The lock covers the push alone and is released before the network exchange starts.
        std::lock_guard lock(sent_mutex);
        sent.push_back({record, std::string(prompt), content, options});
      }
      ProviderClientOptions client;
      client.data_root = root;
      client.clock = &clock;
      // Replaces the wait between attempts with nothing, so retries still happen but take no time.
      client.sleeper = [](double) {};
      client.logger = client_log.logger();
      client.backoff = &backoff;
      client.format_cache = &formats;
      client.decision_service = [this](const ProviderRecord& r, const std::string& role, const std::string& scope_name,
                                       const Json& c, const AiRequestOptions& call) {
        QorvClientOptions qorv_options;
        qorv_options.sleeper = [](double) {};
        qorv_options.logger = client_log.logger();
        // Lives on the stack of this callback; the pointer passed in the next line is valid for
        // that one call.
        const QorvClient qorv_client(std::move(qorv_options));
        return qorv_role_decision(r, role, scope_name, c, call, &qorv_client);
      };
      // The time limit is shortened on a copy. The recorded options keep what the role layer asked
      // for, which lets a test check the 90 seconds while the exchange itself ends much sooner.
      AiRequestOptions wire = options;
      wire.timeout_seconds = wire_timeout;
      return ProviderClient(std::move(client)).request_json(record, prompt, content, wire);
    };
  }

  HybridRoleCaller caller() {
    HybridRoleContext context;
    context.config = &config;
    context.root = root;
    context.requester = requester();
    context.logger = log.logger();
    context.clock = &clock;
    context.scope = [this] { return scope; };
    // Stores the new scope in the fixture before returning it, so the scope function above finds
    // it from then on and a test can inspect it.
    context.bind_unbound_scope = [this] {
      scope = ScopePaths(root, "hybrid", config.get(keys::trading_symbol), "unbound", "medium");
      scope->ensure();
      return *scope;
    };
    return HybridRoleCaller(std::move(context));
  }

  void expect_no_secret(const std::string& text) {
    // Besides the keys, this looks for the word Bearer and for two markers planted in fake
    // replies, so a leaked piece of an error body is noticed even when it holds no key.
    for (const char* secret : {kRegularKey, kQorvKey, "Bearer", "HEADER-LEAK", "BODY-LEAK"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }
  // The role layer logs no part of a failure's text; the clients below it never log a key.
  void expect_log_clean() {
    for (const std::string& line : log.lines()) expect_no_secret(line);
    for (const std::string& line : client_log.lines()) {
      for (const char* key : {kRegularKey, kQorvKey}) EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
  }
};

// ---- Role calls on the loopback fakes ------------------------------------------------------------

TEST_F(HybridRolesTest, QorvTransientFailureToAi1AnswersFromTheRoute) {
  write_settings("qorv");
  // The same 503 meets both attempts, so the client gives up and the role layer has to answer from
  // the route.
  qorv.answer(FakeDecisionService::status(503, R"({"error":"BODY-LEAK overloaded"})"));
  const Json answer = caller()._call("ai1", HYBRID_AI1_PROMPT, ai1_payload());

  EXPECT_EQ(qorv.request_count(), 2u);  // the decision-service client's own two attempts
  EXPECT_EQ(answer["_provider"], "qorv_local_fallback");
  EXPECT_EQ(answer["_fallback"], true);
  EXPECT_EQ(answer["preferred_execution"], "MARTINGALE");
  EXPECT_EQ(answer["preferred_order_type"], "WAIT");
  EXPECT_EQ(answer["confidence"], 50);
  EXPECT_EQ(answer["regime"], "RANGE");
  // The route's scores reappear under the names of an AI1 answer: continuation risk 35 becomes the
  // trend probability, martingale score 71 the range probability and breakout score 18 the
  // breakout probability.
  EXPECT_EQ(answer["trend_probability"], 35.0);
  EXPECT_EQ(answer["range_probability"], 71.0);
  EXPECT_EQ(answer["reversal_risk"], 42.0);
  EXPECT_EQ(answer["breakout_probability"], 18.0);
  EXPECT_EQ(answer["martingale_max_levels"], (Json{{"LONG", 4}, {"SHORT", 3}}));
  // The summary mentions the status and nothing from the reply's body.
  EXPECT_EQ(answer["summary"], "Qorv暂时异常（503），使用本周期确定性路由进行受保护分析");
  EXPECT_EQ(answer["contrary_evidence"], Json::array({"Qorv本周期未返回独立判断"}));
  EXPECT_EQ(answer["_fallback_diagnostics"]["http_status"], 503);
  EXPECT_EQ(answer["_fallback_diagnostics"]["provider"], "qorv");
  expect_no_secret(answer.dump());
  expect_log_clean();
}

TEST_F(HybridRolesTest, QorvRefusalToAi1IsNotAnsweredLocally) {
  write_settings("qorv");
  // The error body repeats the key, as a careless server might, so the checks below have something
  // to find.
  qorv.answer(FakeDecisionService::status(401, std::string(R"({"error":"BODY-LEAK bad key )") + kQorvKey + "\"}"));
  try {
    caller()._call("ai1", HYBRID_AI1_PROMPT, ai1_payload());
    // Records a failure and returns from the test, so reaching it is not mistaken for the expected
    // exception.
    FAIL() << "no error";
  } catch (const std::exception& failure) {
    EXPECT_EQ(_safe_runtime_error(failure), "Qorv AI1 服务拒绝请求：API Key 或当前模型无权限");
    const Json diagnostics = detail::_safe_provider_failure_diagnostics(failure);
    EXPECT_EQ(diagnostics["http_status"], 401);
    EXPECT_EQ(diagnostics["role"], "ai1");
    expect_no_secret(diagnostics.dump());
  }
  // A refusal is not retried, unlike the 503 above, which takes two requests.
  EXPECT_EQ(qorv.request_count(), 1u);
  expect_log_clean();
}

TEST_F(HybridRolesTest, RegularAi2TimeOutIsWordedAsNetwork) {
  write_settings("regular");
  // The fake waits 2000 ms before it replies, well beyond these 0.3 seconds, so the exchange
  // reliably runs into the time limit.
  wire_timeout = 0.3;
  text_model.answer(FakeAiProvider::slow(text_model.success({{"execution", "WAIT"}}), std::chrono::milliseconds(2000)));
  try {
    caller()._call("ai2", HYBRID_AI2_PROMPT, Json{{"cycle_id", "c1"}});
    FAIL() << "no error";
  } catch (const std::exception& failure) {
    const Json diagnostics = detail::_safe_provider_failure_diagnostics(failure);
    EXPECT_EQ(diagnostics["provider"], "regular");
    EXPECT_EQ(_safe_runtime_error(failure), "常规 AI AI2 网络暂不可用，系统将在下一轮重试");
  }
  ASSERT_EQ(sent.size(), 1u);  // one attempt; no local answer for a regular provider
  // The role layer itself limits the regular provider to one attempt by writing that into the
  // record.
  EXPECT_EQ(sent[0].record["request_attempts"], 1);
  EXPECT_EQ(sent[0].options.timeout_seconds, 90.0);
  EXPECT_FALSE(sent[0].options.display_only);
  expect_log_clean();
}

TEST_F(HybridRolesTest, PromptFollowsTheProviderModeAndExperienceJoinsABoundScope) {
  write_settings("hybrid");
  qorv.answer(FakeDecisionService::answers({{"regime", testing::qorv_choice_answer("RANGE")}}));
  text_model.answer(text_model.success({{"execution", "WAIT"}, {"reason", "测试"}}));
  HybridRoleCaller roles = caller();

  // In this mixed mode the two roles go different ways: AI1 to the decision service, AI2 to the
  // text model with the compact prompt.
  const Json ai1 = roles._call("ai1", HYBRID_AI1_PROMPT, ai1_payload());
  EXPECT_EQ(ai1["_provider"], "qorv");  // AI1 goes to the decision service when its key is set
  // The role name is accepted in upper case too.
  const Json ai2 = roles._call("AI2", HYBRID_AI2_PROMPT, Json{{"cycle_id", "c2"}});
  EXPECT_EQ(ai2["execution"], "WAIT");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].prompt, HYBRID_AI2_COMPACT_PROMPT);
  EXPECT_FALSE(sent[1].content.contains("imported_ai_experience"));  // no scope bound yet

  write_settings("regular");
  // Two things change before the third call: the mode becomes regular, which brings back the full
  // AI2 prompt, and a scope is bound, which adds the stored experience to the payload.
  scope = ScopePaths(root, "hybrid", "XAUUSDc", "unbound", "short");
  roles._call("ai2", HYBRID_AI2_PROMPT, Json{{"cycle_id", "c3"}});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].prompt, HYBRID_AI2_PROMPT);
  ASSERT_TRUE(sent[2].content.contains("imported_ai_experience"));
  // The built-in gold reference of the short profile comes first.
  EXPECT_TRUE(sent[2].content["imported_ai_experience"].is_object()) << sent[2].content["imported_ai_experience"];
}

TEST_F(HybridRolesTest, IncompleteProviderFailsBeforeAnyRequest) {
  // Without a key the decision-service record is incomplete. The failure must come before the
  // requester runs, so neither the recorded calls nor the fake's counter may move.
  write_settings("qorv", /*qorv_key=*/false);
  try {
    caller()._call("ai1", HYBRID_AI1_PROMPT, ai1_payload());
    FAIL() << "no error";
  } catch (const ProviderError& failure) {
    EXPECT_STREQ(failure.what(), "AI1 API配置不完整");
    // The internal message about the configuration is not passed on; the user sees the general
    // line.
    EXPECT_EQ(_safe_runtime_error(failure), "AI 服务暂不可用，系统将在下一轮重试");
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(qorv.total_request_count(), 0u);
}

TEST_F(HybridRolesTest, SecretsInsideAFailureReachNoLogResultOrText) {
  write_settings("regular");
  const std::string body =
      std::string(R"({"error":{"message":"BODY-LEAK echo Authorization: Bearer )") + kRegularKey + R"( HEADER-LEAK"}})";
  text_model.answer(FakeAiProvider::status(401, body));
  try {
    caller()._call("ai1", HYBRID_AI1_PROMPT, ai1_payload());
    FAIL() << "no error";
  } catch (const std::exception& failure) {
    const std::string line = _safe_runtime_error(failure);
    EXPECT_EQ(line, "常规 AI AI1 服务拒绝请求：API Key 或当前模型无权限");
    expect_no_secret(line);
    // The second argument selects the wording for failures in the execution step, which must be
    // just as free of secrets as the plain one.
    expect_no_secret(_safe_runtime_error(failure, true));
    expect_no_secret(detail::_safe_provider_failure_diagnostics(failure).dump());
  }
  // A failure of no known kind that carries a key in its text: the fixed lines only.
  const std::runtime_error raw(std::string("upstream said: Authorization: Bearer ") + kRegularKey + " BODY-LEAK");
  expect_no_secret(_safe_runtime_error(raw));
  expect_no_secret(_safe_runtime_error(raw, true));
  // The log names the role whose request failed, without the failure's text.
  EXPECT_TRUE(log.contains("Hybrid ai1 request failed"));
  expect_log_clean();
}

// ---- The decision-service stand-in ----------------------------------------------------------------

TEST(HybridQorvFallback, Ai1PreferenceFollowsTheAllowedStrategies) {
  // Rows vary the allowed strategies, the preference and the regime. A preference that is not
  // allowed is dropped: with HEDGE_STOP and TRADER_PULLBACK allowed and MARTINGALE preferred, the
  // result is TRADER_PULLBACK, so the order of the list does not decide. HEDGE_STOP is taken when
  // nothing else is allowed. EXTREME_RISK forces WAIT whatever the route permits. Breakout and
  // hedge answers ask for a stop order, the others for WAIT.
  struct Case {
    Json allowed;
    std::string preferred;
    std::string regime;
    std::string expected;
    std::string order_type;
  } cases[] = {
      {{"HEDGE_STOP", "TRADER_PULLBACK"}, "MARTINGALE", "RANGE", "TRADER_PULLBACK", "WAIT"},
      {{"HEDGE_STOP", "MARTINGALE"}, "DIRECT_MARKET", "RANGE", "MARTINGALE", "WAIT"},
      {{"TRADER_BREAKOUT"}, "TRADER_BREAKOUT", "TREND", "TRADER_BREAKOUT", "STOP_MARKET"},
      {{"HEDGE_STOP"}, "", "RANGE", "HEDGE_STOP", "STOP_MARKET"},
      {{"WAIT"}, "WAIT", "TRANSITION", "WAIT", "WAIT"},
      {{"TRADER_PULLBACK"}, "TRADER_PULLBACK", "EXTREME_RISK", "WAIT", "WAIT"},
  };
  for (const Case& c : cases) {
    Json route = {{"allowed_strategies", c.allowed}, {"preferred_execution", c.preferred}};
    const auto answer =
        detail::_qorv_transient_fallback("ai1", ai1_payload(route, c.regime), qorv_failure(std::nullopt, "network"));
    ASSERT_TRUE(answer) << c.expected;
    EXPECT_EQ((*answer)["preferred_execution"], c.expected) << c.allowed;
    EXPECT_EQ((*answer)["preferred_order_type"], c.order_type) << c.allowed;
    // No status is known for this failure, so the summary shows the error class in its place.
    EXPECT_EQ((*answer)["summary"], "Qorv暂时异常（network），使用本周期确定性路由进行受保护分析");
    // Route values absent: the documented defaults.
    EXPECT_EQ((*answer)["continuation_risk"], 50.0);
    EXPECT_EQ((*answer)["mean_reversion_probability"], 0.0);
    EXPECT_EQ((*answer)["martingale_max_levels"], Json::object());
  }
}

TEST(HybridQorvFallback, OnlyTransientDecisionServiceFailures) {
  const Json payload = ai1_payload();
  // Rate limiting and these server errors may pass by the next cycle, so a local answer can bridge
  // them. 501 is missing on purpose from this list and is checked among the refusals below.
  for (int status : {429, 500, 502, 503, 504}) {
    EXPECT_TRUE(detail::_qorv_transient_fallback("ai1", payload, qorv_failure(status, "http"))) << status;
  }
  EXPECT_TRUE(detail::_qorv_transient_fallback("ai1", payload, qorv_failure(std::nullopt, "timeout")));
  for (int status : {400, 401, 403, 404, 501}) {
    EXPECT_FALSE(detail::_qorv_transient_fallback("ai1", payload, qorv_failure(status, "http"))) << status;
  }
  // The service did reply here, but in a form that could not be read, which does not count as a
  // brief outage.
  EXPECT_FALSE(detail::_qorv_transient_fallback("ai1", payload, qorv_failure(std::nullopt, "response_format")));
  EXPECT_FALSE(detail::_qorv_transient_fallback("ai4", payload, qorv_failure(503, "http", "ai4")));
  const Json record = {{"base_url", "https://text.example"}, {"model", "m"}};
  EXPECT_FALSE(detail::_qorv_transient_fallback(
      "ai1", payload, _provider_error("[AI HTTP错误] HTTP 503", record, "regular", "ai1", 503, 10, "http")));
  // The decision rests on the attached diagnostics and not on the text, so a plain exception that
  // mentions 503 is not enough.
  EXPECT_FALSE(detail::_qorv_transient_fallback("ai1", payload, std::runtime_error("HTTP 503")));
}

TEST(HybridQorvFallback, Ai2TakesOneCatalogueCandidateAtMostAt55) {
  // The preferred pullback has no catalogue row here, so the walk goes on to the breakout kind.
  const Json route = {{"allowed_strategies", {"TRADER_PULLBACK", "TRADER_BREAKOUT"}},
                      {"preferred_execution", "TRADER_PULLBACK"}};
  const Json content = {{"market_features", catalogue_features()}, {"strategy_route", route}};
  // Uses the catalogue builder directly to work out which row the fallback should find, so the
  // test does not hard-code prices from the fixture.
  const QorvCatalogue catalogue = build_candidates_for_role("ai2", content, "hybrid");
  const Json* expected = nullptr;
  for (const QorvCandidate& row : catalogue) {
    // A pullback row would satisfy the preference at once, and the step on to the next allowed
    // kind would go untested.
    ASSERT_NE(row["strategy_kind"], "TRADER_PULLBACK");
    if (!expected && row["strategy_kind"] == "TRADER_BREAKOUT") expected = &row;
  }
  ASSERT_NE(expected, nullptr);
  // The row has to start above 55, otherwise the cap checked below would change nothing.
  ASSERT_GT((*expected)["confidence"].get<double>(), 55.0);

  const auto answer = detail::_qorv_transient_fallback("ai2", content, qorv_failure(503, "http", "ai2"));
  ASSERT_TRUE(answer);
  // The candidate's identity and its prices pass through unchanged; the confidence is what gets
  // lowered.
  EXPECT_EQ((*answer)["candidate_id"], (*expected)["candidate_id"]);
  EXPECT_EQ((*answer)["stop_price"], (*expected)["stop_price"]);
  EXPECT_EQ((*answer)["confidence"], 55.0);
  EXPECT_EQ((*answer)["reason"], "Qorv暂时异常（503），使用本周期本地受保护候选");
  EXPECT_EQ((*answer)["_provider"], "qorv_local_fallback");
  EXPECT_EQ((*answer)["_fallback"], true);
  EXPECT_EQ((*answer)["_fallback_diagnostics"]["role"], "ai2");

  // Kinds outside the route, or a market without a usable quote, find nothing.
  Json hedge_only = content;
  // The preference is changed along with the allowed list, so neither of them still points to the
  // breakout row.
  hedge_only["strategy_route"]["allowed_strategies"] = {"HEDGE_STOP"};
  hedge_only["strategy_route"]["preferred_execution"] = "HEDGE_STOP";
  EXPECT_FALSE(detail::_qorv_transient_fallback("ai2", hedge_only, qorv_failure(503, "http", "ai2")));
  EXPECT_FALSE(
      detail::_qorv_transient_fallback("ai2", Json{{"strategy_route", route}}, qorv_failure(503, "http", "ai2")));
}

TEST(HybridQorvFallback, Ai2ChoiceAndConfidenceCapOnAFixtureCatalogue) {
  // Each row settles one point of the choice. The ladder has an empty kind and can be recognised
  // by its execution alone. The lower-case b80 comes before b2, which has the higher confidence. A
  // confidence of 0 tests the default, and 40 shows that a value below the cap is left alone.
  const QorvCatalogue catalogue = {
      {{"candidate_id", "ladder"}, {"execution", "MARTINGALE_TWO_WAY"}, {"strategy_kind", ""}, {"confidence", 56}},
      {{"candidate_id", "b80"}, {"strategy_kind", "trader_breakout"}, {"confidence", 80}},
      {{"candidate_id", "b2"}, {"execution", "TRADER"}, {"strategy_kind", "TRADER_BREAKOUT"}, {"confidence", 90}},
      {{"candidate_id", "p0"}, {"strategy_kind", "TRADER_PULLBACK"}, {"confidence", 0}},
      {{"candidate_id", "z40"}, {"strategy_kind", "CANDIDATE_ZONE_MARKET"}, {"confidence", 40}},
  };
  const Json diagnostics = {{"provider", "qorv"}, {"http_status", 503}};
  // Runs the choice on the fixed catalogue with a given route, so the cases below differ in the
  // allowed list and the preference alone.
  auto pick = [&](Json allowed, std::string preferred) {
    const Json content = {{"strategy_route", {{"allowed_strategies", allowed}, {"preferred_execution", preferred}}}};
    return detail::_qorv_ai2_fallback(content, catalogue, "原因", diagnostics);
  };
  struct Case {
    Json allowed;
    std::string preferred;
    std::string id;
    double confidence;
  } cases[] = {
      {Json::array(), "", "b80", 55.0},  // the first breakout row in catalogue order, 80 capped at 55
      {{"MARTINGALE", "TRADER_BREAKOUT"}, "MARTINGALE", "ladder", 55.0},  // a ladder by its execution
      {{"TRADER_PULLBACK"}, "TRADER_PULLBACK", "p0", 50.0},               // 0 reads as 50
      {{"MARTINGALE", "CANDIDATE_ZONE_MARKET"}, "CANDIDATE_ZONE_MARKET", "z40", 40.0},
  };
  for (const Case& c : cases) {
    const auto answer = pick(c.allowed, c.preferred);
    ASSERT_TRUE(answer) << c.id;
    EXPECT_EQ((*answer)["candidate_id"], c.id);
    // The cap works downwards only: 80 and 56 become 55, while 40 stays 40.
    EXPECT_EQ((*answer)["confidence"], c.confidence) << c.id;
    EXPECT_EQ((*answer)["reason"], "原因");
    EXPECT_EQ((*answer)["_provider"], "qorv_local_fallback");
    EXPECT_EQ((*answer)["_fallback_diagnostics"], diagnostics);
  }
  // A row without execution, action or probabilities gets the stand-in defaults.
  const auto defaults = pick(Json::array(), "");
  // The row chosen without any restriction is b80 again, which carries no execution, action or
  // probabilities of its own.
  EXPECT_EQ((*defaults)["execution"], "TRADER");
  EXPECT_EQ((*defaults)["action"], "ALLOW_EA");
  EXPECT_EQ((*defaults)["estimated_fill_probability"], 45);
  EXPECT_EQ((*defaults)["estimated_target_before_stop_probability"], 55);
  // Strategies are allowed, but no row offers them. The result is empty, and the choice does not
  // fall back to some other row.
  EXPECT_FALSE(pick({"HEDGE_STOP", "ANTI_MARTINGALE"}, "HEDGE_STOP"));
}

TEST_F(HybridRolesTest, Ai2FallbackOnTheLoopbackServiceCapsConfidence) {
  write_settings("qorv");
  qorv.answer(FakeDecisionService::status(502));
  const Json route = {{"allowed_strategies", {"TRADER_BREAKOUT"}}, {"preferred_execution", "TRADER_BREAKOUT"}};
  // The same choice as in the direct tests, now reached through a real failed exchange: a 502
  // meets both attempts, and the answer then comes from the local catalogue.
  const Json answer = caller()._call("ai2", HYBRID_AI2_PROMPT,
                                     Json{{"market_features", catalogue_features()}, {"strategy_route", route}});
  EXPECT_EQ(answer["_provider"], "qorv_local_fallback");
  EXPECT_EQ(answer["strategy_kind"], "TRADER_BREAKOUT");
  EXPECT_EQ(answer["confidence"], 55.0);
  EXPECT_EQ(answer["reason"], "Qorv暂时异常（502），使用本周期本地受保护候选");
  EXPECT_EQ(qorv.request_count(), 2u);
  expect_log_clean();
}

// ---- Evidence --------------------------------------------------------------------------------------

class RecordingFeed final : public pure_ai::DeltaFeed {
 public:
  explicit RecordingFeed(std::string symbol) : symbol_(std::move(symbol)) {}
  const std::string& symbol() const override { return symbol_; }
  std::string_view source() const override { return "Recording"; }
  pure_ai::TimeAlignedOrderFlow enrich(const BrokerMarketSnapshot& market) override {
    // The market is stored before the failure is raised, so a test can inspect what was sent even
    // when the feed throws.
    seen = market;
    if (failure) throw std::runtime_error(*failure);
    return answer;
  }
  std::string symbol_;
  Json answer = Json::object();
  std::optional<std::string> failure;
  BrokerMarketSnapshot seen;
};

BrokerMarketSnapshot long_market() {
  testing::MarketRecipe market;
  market.count = 500;  // every frame, so each bound shows
  return testing::market_snapshot(market);
}

HybridRoleCaller flow_caller(const Config& config, std::shared_ptr<pure_ai::DeltaFeed> feed, bool bridge = true) {
  HybridRoleContext context;
  context.config = &config;
  context.bridge_available = [bridge] { return bridge; };
  // The lambda holds its own shared pointer, so the feed lives as long as the caller. The config
  // is referred to by address and must outlive it.
  context.order_flow = [feed] { return feed; };
  return HybridRoleCaller(std::move(context));
}

TEST(HybridEvidence, OrderFlowGetsOnlyTheRecentBars) {
  const Config config = Config::defaults(std::filesystem::temp_directory_path());
  auto feed = std::make_shared<RecordingFeed>("XAUUSDT");
  // The answer does not say whether it is available. That has to be derived from the aligned bars
  // of its timeframes.
  feed->answer = {{"source", "Recording"},
                  {"timeframes", {{"m1", {{"aligned_bars", 7}}}, {"m5", {{"aligned_bars", 2}}}}}};
  const BrokerMarketSnapshot market = long_market();
  const Json flow = flow_caller(config, feed)._enrich_order_flow(market);

  // From 500 bars per frame the feed receives 60, 24, 12 and 12. Counted in time, that is one hour
  // of m1, two hours of m5, three hours of m15 and half a day of h1.
  EXPECT_EQ(feed->seen.m1().size(), 60u);
  EXPECT_EQ(feed->seen.m5().size(), 24u);
  EXPECT_EQ(feed->seen.m15().size(), 12u);
  EXPECT_EQ(feed->seen.h1().size(), 12u);
  EXPECT_EQ(feed->seen.m1().back().time, market.m1().back().time);  // the newest bars
  EXPECT_TRUE(feed->seen.fields().empty());                         // no other key of the market
  // Seven aligned m1 bars and two m5 bars are enough to call the flow available, and then no
  // reason is added.
  EXPECT_EQ(flow["available"], true);
  EXPECT_FALSE(flow.contains("reason"));
}

TEST(HybridEvidence, OrderFlowReplacements) {
  const Config config = Config::defaults(std::filesystem::temp_directory_path());
  const BrokerMarketSnapshot market = long_market();
  auto feed = std::make_shared<RecordingFeed>("XAUUSDT");

  // Without a bridge the result is fixed, although a working feed was supplied.
  EXPECT_EQ(flow_caller(config, feed, false)._enrich_order_flow(market),
            (Json{{"source", "unavailable"}, {"available", false}, {"reason", "未连接行情桥接"}}));
  EXPECT_EQ(flow_caller(config, std::make_shared<RecordingFeed>("UNAVAILABLE"))._enrich_order_flow(market),
            (Json{{"source", "unavailable"}, {"available", false}, {"reason", "当前品种没有可映射的订单流市场"}}));
  // A missing feed and a feed whose symbol is UNAVAILABLE give the same reason, so readers need
  // not tell them apart.
  EXPECT_EQ(flow_caller(config, nullptr)._enrich_order_flow(market)["reason"], "当前品种没有可映射的订单流市场");

  // An array instead of an object is not passed on. The replacement names the feed's symbol as its
  // source, since the feed was in fact asked.
  feed->answer = Json::array();
  EXPECT_EQ(flow_caller(config, feed)._enrich_order_flow(market),
            (Json{{"source", "XAUUSDT"}, {"available", false}, {"reason", "订单流返回格式无效"}}));

  // The m1 frame has no aligned bars and the other entry is no record at all. Neither counts, so
  // the flow is unavailable even though the feed replied without an error.
  feed->answer = {{"timeframes", {{"m1", {{"aligned_bars", 0}}}, {"bad", 3}}}};
  const Json empty = flow_caller(config, feed)._enrich_order_flow(market);
  EXPECT_EQ(empty["available"], false);
  EXPECT_EQ(empty["reason"], "外部订单流响应正常，但没有与当前经纪商K线对齐的Delta柱");
  // When the feed states its own availability and reason, both are kept and nothing is derived,
  // even with no timeframes present.
  feed->answer = {{"available", true}, {"reason", "feed's own"}, {"timeframes", Json::object()}};
  const Json own = flow_caller(config, feed)._enrich_order_flow(market);
  EXPECT_EQ(own["available"], true);
  EXPECT_EQ(own["reason"], "feed's own");

  // An exception from the feed becomes part of the record instead of ending the analysis. Its text
  // is cut to 300 characters, so a long error cannot swell the payload.
  feed->failure = std::string(400, 'x');
  const Json failed = flow_caller(config, feed)._enrich_order_flow(market);
  EXPECT_EQ(failed["source"], "XAUUSDT");
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["error"].get<std::string>().size(), 300u);
  EXPECT_EQ(failed["usage"], "MT5价格保持权威，Delta暂不可用时仅降低辅助证据权重");
}

TEST(HybridEvidence, CompactMarketKeepsTwelveRecentBarsPerTimeframe) {
  const testing::FakeClock clock;
  const Json compact = detail::_compact_market(long_market(), clock);
  for (const char* raw : {"m1", "m5", "m15", "h1", "h4", "d1", "recent_bars"})
    EXPECT_FALSE(compact.contains(raw)) << raw;
  ASSERT_TRUE(compact["timeframes"].is_object());
  // An empty record would let the loop below pass without checking a single frame.
  ASSERT_FALSE(compact["timeframes"].empty());
  for (const auto& [name, frame] : compact["timeframes"].items()) {
    ASSERT_TRUE(frame["recent_bars"].is_array()) << name;
    EXPECT_LE(frame["recent_bars"].size(), 12u) << name;
  }
  EXPECT_EQ(compact["timeframes"]["m1"]["recent_bars"].size(), 12u);
  EXPECT_TRUE(compact.contains("regime_outlook"));

  // A record the feature snapshot cannot read goes out as it is, without bars.
  const Json odd = {{"symbol", "X"},
                    {"m1", {{{"open", "a"}}}},
                    {"recent_bars", {1, 2}},
                    {"timeframes",
                     {{"m5", {{"recent_bars", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})}}},
                      {"x", 3},
                      {"m15", {{"atr", 1}}}}}};
  // The text in place of an opening price makes the snapshot fail, so the plain trimming takes
  // over. Thirteen bars lose the oldest, which leaves 2 in front. A frame without bars gets an
  // empty list, and the entry x, which is a number, is dropped.
  const Json fallback = detail::_compact_market(odd, clock);
  EXPECT_EQ(fallback["symbol"], "X");
  EXPECT_FALSE(fallback.contains("m1"));
  EXPECT_FALSE(fallback.contains("recent_bars"));
  EXPECT_EQ(fallback["timeframes"]["m5"]["recent_bars"].front(), 2);
  EXPECT_EQ(fallback["timeframes"]["m5"]["recent_bars"].size(), 12u);
  EXPECT_EQ(fallback["timeframes"]["m15"]["recent_bars"], Json::array());
  EXPECT_FALSE(fallback["timeframes"].contains("x"));
  // Input that is not an object gives an empty object, so callers can look up keys without
  // checking first.
  EXPECT_EQ(detail::_compact_market(Json::array(), clock), Json::object());
}

TEST(HybridEvidence, ExecutionFeedbackKeepsTheNewestThreeObjects) {
  const Config config = Config::defaults(std::filesystem::temp_directory_path());
  // Builds a caller around one feedback source. Passing nullptr leaves the function empty, which
  // stands for an executor that is not there.
  auto with = [&](std::function<Json(std::size_t)> rows) {
    HybridRoleContext context;
    context.config = &config;
    context.execution_feedback = std::move(rows);
    return HybridRoleCaller(std::move(context))._recent_execution_feedback();
  };
  std::size_t asked = 0;
  const Json rows = with([&](std::size_t limit) {
    asked = limit;
    // Returns more rows than were asked for, with a string among them. Non-objects are removed and
    // the last three of the rest remain, so row 1 goes as the oldest.
    return Json::array({{{"n", 1}}, "noise", {{"n", 2}}, {{"n", 3}}, {{"n", 4}}});
  });
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(rows, Json::array({{{"n", 2}}, {{"n", 3}}, {{"n", 4}}}));
  // Feedback is optional evidence: a source that throws, returns the wrong type or is absent gives
  // an empty list and does not stop the cycle.
  EXPECT_EQ(with([](std::size_t) -> Json { throw std::runtime_error("executor down"); }), Json::array());
  EXPECT_EQ(with([](std::size_t) { return Json::object(); }), Json::array());
  EXPECT_EQ(with(nullptr), Json::array());
}

TEST(HybridEvidence, LineageCarriesBoundedCopies) {
  // The texts are longer than their limits: the summary of 700 is cut to 600, the invalidation of
  // 500 to 400 and the cycle id of 80 to 64. The news setup has the wrong type and must turn into
  // an empty object.
  const Json ai1 = {{"regime", "RANGE"},
                    {"confidence", 66},
                    {"summary", std::string(700, 's')},
                    {"invalidation", std::string(500, 'i')},
                    {"news_trade_setup", "not an object"},
                    {"strategy_route", {{"state", "RANGE_REVERSION"}}}};
  const Json plan = {{"cycle_id", std::string(80, 'c')},
                     {"execution", "TRADER"},
                     {"direction", "LONG"},
                     {"reason", "理由"},
                     {"expires_minutes", 15}};
  const Json news = {{"calendar_freshness", "fresh_network_data"},
                     {"calendar_age_seconds", 12.5},
                     {"nearby_usd_events", {{{"title", "a"}}, {{"title", "b"}}, {{"title", "c"}}, {{"title", "d"}}}}};
  const HybridLineage lineage = detail::_hybrid_lineage(ai1, plan, news);

  std::vector<std::string> keys;
  for (const auto& [key, value] : lineage.items()) keys.push_back(key);
  // The order of the keys is checked too, with the origin and the cycle id in front.
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy_origin", "cycle_id", "strategy_route", "ai1", "ai2", "news"}));
  EXPECT_EQ(lineage["strategy_origin"], "hybrid");
  EXPECT_EQ(lineage["cycle_id"].get<std::string>().size(), 64u);
  EXPECT_EQ(lineage["strategy_route"], ai1["strategy_route"]);
  EXPECT_EQ(lineage["ai1"]["summary"].get<std::string>().size(), 600u);
  EXPECT_EQ(lineage["ai1"]["invalidation"].get<std::string>().size(), 400u);
  EXPECT_EQ(lineage["ai1"]["news_trade_setup"], Json::object());
  EXPECT_EQ(lineage["ai2"]["reason"], "理由");
  // The plan has no such handoff, yet the key is present with an empty object, so a reader finds
  // the same shape each time.
  EXPECT_EQ(lineage["ai2"]["range_edge_breakout_handoff"], Json::object());
  // Of the four events three are kept, which bounds the record however full the calendar is.
  EXPECT_EQ(lineage["news"]["nearby_usd_events"].size(), 3u);
  EXPECT_EQ(lineage["news"]["calendar_age_seconds"], 12.5);

  // None of the three inputs is a record here, and the lineage still has its full shape with empty
  // values.
  const HybridLineage empty = detail::_hybrid_lineage("x", nullptr, 3);
  EXPECT_EQ(empty["strategy_route"], Json::object());
  EXPECT_EQ(empty["cycle_id"], "");
}

// ---- Role logs ------------------------------------------------------------------------------------

TEST_F(HybridRolesTest, RoleLogBindsTheUnboundScopeAndWritesIndentedUtf8) {
  HybridRoleCaller roles = caller();
  const Json record =
      detail::hybrid_role_log_record("0123abcd", {{"classifier", {{"regime", "RANGE"}}}}, {{"summary", "震荡"}});
  // No scope is set at this point, so writing the log first has to bind the unbound one through
  // the caller's context.
  roles._write_role_log("ai1", "0123abcd", record);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->account(), "unbound");
  // One file per role and cycle: the role names the directory and the cycle id names the file.
  const std::filesystem::path file = scope->log_root() / "ai1" / "0123abcd.json";
  const std::string text = testing::read_file(file);
  EXPECT_EQ(text, loose::dump_indented(record));
  // Chinese text is written as it is and not as escape sequences, so the log can be read directly.
  EXPECT_NE(text.find("震荡"), std::string::npos);
  EXPECT_EQ(parse_json(text)["cycle_id"], "0123abcd");

  // AI4 is not among the roles that this writer accepts. The cycle id becomes part of a path, so
  // an id that would climb out of the directory, or an empty one, is refused with an error.
  EXPECT_THROW(roles._write_role_log("ai4", "0123abcd", record), ValueError);
  EXPECT_THROW(roles._write_role_log("errors", "../escape", record), ValueError);
  EXPECT_THROW(roles._write_role_log("errors", "", record), ValueError);
}

// ---- Wording --------------------------------------------------------------------------------------

TEST(HybridWording, RulesInOrder) {
  // Each row gives a raw text, its plain wording and its wording for the execution step. Reasons
  // about quotes, ladder risk, spacing, margin or stops are spelled out in the execution wording
  // alone, while the plain one falls back to the general line. Network, bridge and provider rules
  // read the same in both. An empty text shows the two final fallbacks.
  struct Case {
    std::string text;
    std::string plain;
    std::string execution;
  } cases[] = {
      {"Entry price 2300.5 is below bid 2301.0", "AI 服务暂不可用，系统将在下一轮重试",
       "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验"},
      {"[Qorv配置错误] 缺少API Key", "Qorv 配置不完整或地址无效，未提交交易", "Qorv 配置不完整或地址无效，未提交交易"},
      {"Read timed out after 90 s", "AI 服务网络超时，系统将在下一轮重试", "AI 服务网络超时，系统将在下一轮重试"},
      {"ack rejected: session_mismatch", "MT5 桥接状态暂不可用，系统将在下一轮重试",
       "MT5 桥接状态暂不可用，系统将在下一轮重试"},
      {"混合模式缺少行情桥接", "MT5 桥接状态暂不可用，系统将在下一轮重试", "MT5 桥接状态暂不可用，系统将在下一轮重试"},
      {"混合模式行情不可用", "AI 服务暂不可用，系统将在下一轮重试", "执行层拒绝本轮计划，系统将在下一轮重新分析"},
      {"[Qorv HTTP错误] HTTP 503；busy", "Qorv 服务暂时异常，系统将在下一轮重试",
       "Qorv 服务暂时异常，系统将在下一轮重试"},
      {"[Qorv HTTP错误] HTTP 403", "Qorv 服务拒绝请求：API Key 或当前模型无权限",
       "Qorv 服务拒绝请求：API Key 或当前模型无权限"},
      {"[Qorv HTTP错误] HTTP 418", "Qorv 服务拒绝请求，系统将在下一轮重试", "Qorv 服务拒绝请求，系统将在下一轮重试"},
      {"[Qorv响应格式错误] 缺少answers对象", "Qorv 返回格式无效，系统将在下一轮重试",
       "Qorv 返回格式无效，系统将在下一轮重试"},
      {"[Qorv请求失败] boom", "Qorv 服务网络不可用，系统将在下一轮重试", "Qorv 服务网络不可用，系统将在下一轮重试"},
      {"Forbidden", "AI 服务拒绝请求：当前 API Key 或模型无权限", "AI 服务拒绝请求：当前 API Key 或模型无权限"},
      {"AI1返回不是JSON对象", "AI 服务返回格式无效，系统将在下一轮重试", "AI 服务返回格式无效，系统将在下一轮重试"},
      {"完整阶梯理论止损超过风险预算", "AI 服务暂不可用，系统将在下一轮重试",
       "完整阶梯风险超过当前账户保护线，未提交计划"},
      {"挂单层距过大", "AI 服务暂不可用，系统将在下一轮重试", "挂单层距超过当前短线结构上限，未提交计划"},
      {"Not enough MARGIN", "AI 服务暂不可用，系统将在下一轮重试", "账户保证金不足以安全提交计划"},
      {"止损价格无效", "AI 服务暂不可用，系统将在下一轮重试", "止损保护校验未通过，未提交计划"},
      {"", "AI 服务暂不可用，系统将在下一轮重试", "执行层拒绝本轮计划，系统将在下一轮重新分析"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_safe_runtime_error(c.text), c.plain) << c.text;
    EXPECT_EQ(_safe_runtime_error(c.text, true), c.execution) << c.text;
    // An exception without diagnostics must read exactly like its bare text.
    EXPECT_EQ(_safe_runtime_error(std::runtime_error(c.text)), c.plain) << c.text;
  }
}

TEST(HybridWording, DiagnosticsComeFirst) {
  const Json record = {{"base_url", "https://api.example"}, {"model", "m"}};
  // The default text "x" says nothing about the cause, so the line has to come from the provider,
  // role, status and error class in the diagnostics.
  auto line = [&](std::string provider, std::optional<int> status, std::string error_class, std::string text = "x") {
    return _safe_runtime_error(_provider_error(text, record, provider, "ai2", status, 10, error_class));
  };
  // The status is looked at before the general error class: 429, 422, 404 and 502 share the class
  // http but get four different lines.
  EXPECT_EQ(line("qorv", 429, "http"), "Qorv AI2 调用过于频繁或额度受限，系统将在下一轮重试");
  EXPECT_EQ(line("regular", 422, "http"), "常规 AI AI2 请求格式或模型配置不兼容，未提交交易；请检查对应模型与接口地址");
  EXPECT_EQ(line("regular", 404, "http"), "常规 AI AI2 接口地址或模型不存在，未提交交易；请检查对应 API 地址");
  EXPECT_EQ(line("qorv", 502, "http"), "Qorv AI2 服务暂时异常（HTTP 502），系统将在下一轮重试");
  EXPECT_EQ(line("regular", std::nullopt, "response_format"), "常规 AI AI2 返回格式无效，系统将在下一轮重试");
  EXPECT_EQ(line("regular", std::nullopt, "direct_fallback"), "常规 AI AI2 网络暂不可用，系统将在下一轮重试");
  // Diagnostics that word nothing hand over to the text rules.
  EXPECT_EQ(line("regular", std::nullopt, "request", "read timed out"), "AI 服务网络超时，系统将在下一轮重试");
}

TEST(HybridWording, DiagnosticsWhitelist) {
  // The host and the model name are longer than their limits, and the URL has a scheme and a path
  // that do not belong to the host.
  const Json record = {{"base_url", "https://" + std::string(300, 'h') + ".example/v1"},
                       {"model", std::string(200, 'm')}};
  const Json safe =
      detail::_safe_provider_failure_diagnostics(_provider_error("text", record, "regular", "ai4", 42, 20000000, ""));
  EXPECT_EQ(safe["provider"], "regular");
  EXPECT_EQ(safe["role"], "ai4");
  EXPECT_EQ(safe["endpoint_host"].get<std::string>().size(), 255u);
  EXPECT_EQ(safe["model"].get<std::string>().size(), 160u);
  EXPECT_EQ(safe["error_class"], "request");
  EXPECT_FALSE(safe.contains("http_status"));
  EXPECT_FALSE(safe.contains("payload_bytes"));

  // The decision service with role ai3 is not an accepted pair, so the whole record is dropped,
  // including the valid status 500.
  EXPECT_EQ(detail::_safe_provider_failure_diagnostics(_provider_error("t", record, "qorv", "ai3", 500, 1, "http")),
            Json::object());
  EXPECT_EQ(detail::_safe_provider_failure_diagnostics(ProviderError("no diagnostics")), Json::object());
  EXPECT_EQ(detail::_safe_provider_failure_diagnostics(std::runtime_error("plain")), Json::object());
}

TEST(HybridPipelineStatus, StoredSubmissionFailureIsAppended) {
  HybridEngineState state;
  detail::_set_pipeline_status(state, hybrid_modes::HYBRID_AI1_ANALYZING, hybrid_messages::AI1_ANALYZING);
  EXPECT_EQ(state.mode, "HYBRID_AI1_ANALYZING");
  EXPECT_EQ(state.message, "AI1正在分析多周期结构、波动与单边风险");
  // The stored failure comes from the previous round. It is appended to the status text and leaves
  // the mode as it is, so the user still sees why nothing was submitted while the next analysis
  // runs.
  state.last_execution_failure = "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验";
  detail::_set_pipeline_status(state, hybrid_modes::HYBRID_AI1_ANALYZING, hybrid_messages::AI1_ANALYZING);
  EXPECT_EQ(state.message,
            "AI1正在分析多周期结构、波动与单边风险；上一轮未提交：最新报价或经纪商最小挂单距离拒绝计划，等待重新校验");
}

}  // namespace
}  // namespace brightloom
