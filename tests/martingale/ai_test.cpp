/*
 * Runs the AI controller against local fakes for the provider, the broker bridge and the decision
 * service, and checks what it sends, returns and stores. A fixture builds the controller on a
 * temporary data folder and a fake clock; tests route canned answers by role, call the controller,
 * then read back the recorded request bodies, the last outputs and the JSON records on disk. An
 * analysis goes from AI1 to AI2 under one analysis id, while the ladder, protection and closing
 * calls each send a request of their own. The last outputs and log folders are shared state, which
 * two tests exercise from several threads.
 */
#include "brightloom/martingale/ai.h"

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/market/market_features.h"
#include "brightloom/martingale/ai_documents.h"
#include "brightloom/martingale/ai_prompts.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_decision_service.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace brightloom::martingale {
namespace {
namespace fs = std::filesystem;
using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::FakeMarket;
using testing::FakeMt5;

// Kept distinctive so that a plain text search of reasons and files finds it wherever it turns up.
constexpr const char* kKey = "sk-martingale-test-key-9f3c";
// Opening words of the role prompts. They serve as route keys for the fake provider and as search
// text to tell recorded requests apart, so they must match the start of the real prompts.
constexpr const char* kAi1 = "You are AI1";
constexpr const char* kAi2 = "You are AI2";
constexpr const char* kAi4 = "You are AI4";

// The content document of a recorded chat request (the user message is the JSON text).
Json content_of(const Json& body) {
  // Stops at the first user message. Without one the result is a null document, which the checks
  // on its keys then report.
  for (const Json& message : body["messages"]) {
    if (message["role"] == "user") return Json::parse(message["content"].get<std::string>());
  }
  return nullptr;
}

// Keys come out in the order the document stores them. The expected lists in the tests are not
// alphabetical, so comparing them also pins the order in which the controller writes the fields.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Compares the tail of a document without listing the market fields in front of it. If the first
// key is missing, find returns the end and the result is empty, so the comparison fails cleanly.
std::vector<std::string> keys_from(const Json& object, const std::string& first) {
  std::vector<std::string> keys = keys_of(object);
  auto it = std::find(keys.begin(), keys.end(), first);
  return std::vector<std::string>(it, keys.end());
}

// Directory iteration has no fixed order, hence the sort. Everything in the folder is listed, so a
// leftover temporary file would also break the checks on names and counts. A folder that does not
// exist counts as empty.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts eight digits, an underscore, six digits, an underscore and six digits, as in
// 20240102_030405_123456: 8 + 1 + 6 + 1 + 6 = 22 characters. Only the shape is checked, so
// impossible dates pass too.
bool is_analysis_id(const std::string& id) {
  if (id.size() != 22 || id[8] != '_' || id[15] != '_') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// Order flow with one bar per frame. Leaving out m15 is enough to make it incomplete and trigger
// the intraday fallback, while the source still reports itself as available.
Json flow(bool with_m15) {
  const Json bars = Json::array({{{"mt5_bar_time", 1}, {"external_delta", 5.0}, {"volume", 10.0}, {"delta_ratio", 0.5}}});
  Json frames = {{"m1", {{"bars", bars}}}, {"m5", {{"bars", bars}}}};
  if (with_m15) frames["m15"] = {{"bars", bars}};
  return {{"source", "Binance Futures"}, {"symbol", "XAUUSDT"}, {"available", true}, {"timeframes", frames}};
}

// The number formats are mixed on purpose to exercise normalisation: fractions, a value just above
// 1, a value above 100 and a number held in a string.
const Json kAi1Answer = {{"summary", "区间轮动延续"},
                         {"trend_risk", 0.7},
                         {"range_score", 70},
                         {"scenario_probabilities",
                          {{"next_30m_large_trend_probability", 0.355},
                           {"range_30m_probability", 1.5},
                           {"sustained_trend_probability", 140},
                           {"two_sided_reversion_probability", "0.42"},
                           {"probability_reasoning", "两侧轮动"}}},
                         {"intraday_key_notes", Json::array()}};

// Member order is part of the design. The controller is declared last and so destroyed first,
// before the bridge, clock, backoff and cache that it or its client points to; the temporary
// folder comes first and outlives them all.
class AiControllerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  fs::path root = tmp / "data";
  FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
  FakeMt5 mt5;
  Mt5MartingaleBridge venue{*mt5.bridge};
  FailureBackoff backoff;
  FormatCache cache;
  fs::path provider_path;
  std::unique_ptr<AiController> ai;

  void SetUp() override {
    provider_path = testing::write_provider_file(root, testing::fake_provider_settings(fake, kKey));
    ai = make_controller();
  }

  // Further controllers made here share the same data folder, clock, backoff state and format
  // cache as the main one.
  std::unique_ptr<AiController> make_controller(std::string scope_mode = {}) {
    ProviderClientOptions client;
    client.data_root = root;
    client.clock = &mt5.clock;
    client.backoff = &backoff;
    client.format_cache = &cache;
    // Returns at once, so a wait requested by the client costs the test no real time.
    client.sleeper = [](double) {};
    AiControllerOptions options;
    options.client = std::make_shared<ProviderClient>(client);
    options.clock = &mt5.clock;
    // Points the calendar lookup at a loopback port picked as unused, so the test does not depend
    // on an outside calendar service.
    options.calendar_base_url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    return std::make_unique<AiController>(provider_path, &venue, nullptr, "XAUUSDc", scope_mode, options);
  }

  BrokerMarketSnapshot market(FakeMarket fixture = {}) {
    mt5.service->set_market(fixture);
    auto snapshot = mt5.bridge->read_market(fixture.symbol, 2.0);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; on failure
    // the default snapshot goes back to the caller.
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(BrokerMarketSnapshot());
  }

  BrokerMarketSnapshot market_with_flow(bool with_m15 = true) {
    BrokerMarketSnapshot snapshot = market();
    snapshot.fields()["external_time_aligned_order_flow"] = flow(with_m15);
    return snapshot;
  }

  // The account is read from the bridge when the request is built, so a test that needs other
  // account data must set it before this call. The settings passed as probability context reappear
  // in the AI1 document as martingale_ai_settings.
  AnalyzeRequest request_for(const BrokerMarketSnapshot& snapshot, bool mt5_open = false) {
    AnalyzeRequest request;
    request.market = snapshot;
    request.mt5_open = mt5_open;
    request.account = mt5.bridge->read_state();
    request.probability_context = Json{{"martingale_ai_settings", {{"execution_mode", "ai_pending"}}}};
    return request;
  }

  // Calling this again replaces both answers for later requests, which the duration check at the
  // end of the first test relies on.
  void answer_roles(const Json& ai2_answer) {
    fake.route(kAi1, fake.success(kAi1Answer));
    fake.route(kAi2, fake.success(ai2_answer));
  }

  // Stores an AI3 review whose age is measured on the fake clock, not on real time. The whole
  // minutes go into the file name, so two reviews of the same age would overwrite each other.
  void write_rolling(double minutes_ago, const std::string& source = "MT5 Broker", const std::string& symbol = "xauusdc") {
    const fs::path folder = ai->log_root() / "ai3" / "rolling_validation";
    const Moment reviewed = mt5.clock.now() - std::chrono::seconds(static_cast<long long>(minutes_ago * 60));
    write_json_atomic(folder / ("r" + std::to_string(static_cast<int>(minutes_ago)) + "_AI3_rolling_validation.json"),
                      Json{{"data_source", source},
                           {"data_symbol", symbol},
                           {"review_time_beijing", beijing_iso_text(reviewed)},
                           {"overly_conservative_calls", 2},
                           {"modification_suggestions", "缩短观察"}});
  }

  // Every file under the data folder that holds `text` (the secret key must never be written).
  std::vector<std::string> files_containing(const std::string& text) {
    std::vector<std::string> hits;
    // Covers the tree under root only. Scopes that a test binds elsewhere in the temporary folder
    // are not searched.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      if (testing::read_file(entry.path()).find(text) != std::string::npos) hits.push_back(entry.path().string());
    }
    return hits;
  }
};

// Follows one complete analysis: decision, both request documents, normalised outputs, then the
// stored records. The checks on key order make it the place to update when a field is added to
// either document.
TEST_F(AiControllerTest, AnalysisAsksAi1ThenAi2AndBuildsBothDocuments) {
  answer_roles(Json{{"action", "ALLOW_EA"}, {"duration_minutes", 5}, {"confidence", 72}, {"reason", "双边吸收"}});
  const BrokerMarketSnapshot snapshot = market_with_flow();
  write_rolling(181);

  const Decision decision = ai->analyze(request_for(snapshot));
  EXPECT_EQ(decision.action, "ALLOW_EA");
  // The model asked for 5 minutes and the controller raises that to 10; the second run at the end
  // asks for 400 and gets 180.
  EXPECT_EQ(decision.duration_minutes, 10);
  EXPECT_EQ(decision.confidence, 72);
  EXPECT_EQ(decision.reason, "AI1：区间轮动延续；AI2：双边吸收");

  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].dump().find(kAi1), std::string::npos);
  EXPECT_NE(bodies[1].dump().find(kAi2), std::string::npos);

  const Json ai1_doc = content_of(bodies[0]);
  const Json features = summarize_market(snapshot, mt5.clock);
  // Proves that the local features do contain these levels, so their absence from the AI1 document
  // below shows that they were removed and not merely never computed.
  ASSERT_TRUE(features["timeframes"]["m5"].contains("nearest_support"));
  for (const auto& [frame, entry] : ai1_doc["timeframes"].items()) {
    SCOPED_TRACE(frame);
    EXPECT_FALSE(entry.contains("nearest_support"));
    EXPECT_FALSE(entry.contains("nearest_resistance"));
    EXPECT_FALSE(entry.contains("significant_volume_zones"));
    EXPECT_TRUE(entry.contains("atr14"));
  }
  // A review 181 minutes old is no feedback; a first scope day has no digests.
  EXPECT_EQ(keys_from(ai1_doc, "intraday_focus_fallback"),
            (std::vector<std::string>{"intraday_focus_fallback", "instrument_context", "martingale_ai_settings",
                                      "regime_outlook_usage", "time_and_news_context",
                                      "balance_change_vs_previous_trading_day", "cumulative_ai3_topic_memory",
                                      "imported_ai_experience", "relevant_shared_knowledge", "ai5_user_preferences"}));
  // Null because the flow holds both m5 and m15. The key is still sent, so the document keeps its
  // shape whether or not the fallback is active.
  EXPECT_TRUE(ai1_doc["intraday_focus_fallback"].is_null());
  EXPECT_EQ(ai1_doc["martingale_ai_settings"]["execution_mode"], "ai_pending");
  EXPECT_EQ(ai1_doc["balance_change_vs_previous_trading_day"]["current_balance"], 1000.0);

  const Json ai2_doc = content_of(bodies[1]);
  EXPECT_EQ(keys_of(ai2_doc),
            (std::vector<std::string>{
                "instrument_context", "analysis_source", "analysis_symbol", "execution_symbol", "mt5_open",
                "prices_are_not_interchangeable", "broker_execution_quote", "market_analysis",
                "intraday_focus_fallback", "probability_trajectory", "recent_exit_event", "account_exposure",
                "recent_15m_context", "deterministic_forward_outlook", "regime_outlook", "micro_regime",
                "ai3_calibration_feedback", "ai3_daily_summary_history", "time_and_news_context",
                "balance_change_vs_previous_trading_day", "cumulative_ai3_topic_memory", "imported_ai_experience",
                "relevant_shared_knowledge", "ai5_user_preferences"}));
  // The AI2 document keeps this key with a null value when no usable review exists, whereas the
  // AI1 document leaves the key out altogether.
  EXPECT_TRUE(ai2_doc["ai3_calibration_feedback"].is_null());
  EXPECT_EQ(ai2_doc["ai3_daily_summary_history"], Json::array());
  EXPECT_EQ(ai2_doc["broker_execution_quote"]["available"], true);
  EXPECT_EQ(ai2_doc["account_exposure"]["online"], true);
  // AI2 receives the normalised figure, not the 0.7 that AI1 answered.
  EXPECT_EQ(ai2_doc["market_analysis"]["trend_risk"], 70.0);

  const Json ai1 = ai->last_ai1();
  EXPECT_EQ(ai1["trend_risk"], 70.0);
  EXPECT_EQ(ai1["range_score"], 70);
  // Fractions become percentages: 0.355 gives 35.5 and the string "0.42" gives 42. A value of 1.5
  // is already taken as a percentage and stays, and 140 is capped at 100. The reasoning text
  // passes through untouched.
  EXPECT_EQ(ai1["scenario_probabilities"]["next_30m_large_trend_probability"], 35.5);
  EXPECT_EQ(ai1["scenario_probabilities"]["range_30m_probability"], 1.5);
  EXPECT_EQ(ai1["scenario_probabilities"]["sustained_trend_probability"], 100.0);
  EXPECT_EQ(ai1["scenario_probabilities"]["two_sided_reversion_probability"], 42.0);
  EXPECT_EQ(ai1["scenario_probabilities"]["probability_reasoning"], "两侧轮动");
  EXPECT_EQ(ai1["_local_features_note"], LOCAL_FEATURES_NOTE);
  EXPECT_EQ(ai->last_ai2()["reason"], "双边吸收");

  const std::string id = ai->active_analysis_id();
  EXPECT_TRUE(is_analysis_id(id)) << id;
  // Both records carry the id of the analysis as their file name, which is what links an AI2
  // decision to the AI1 answer behind it.
  EXPECT_EQ(file_names(ai->ai1_log_dir()), std::vector<std::string>{id + ".json"});
  EXPECT_EQ(file_names(ai->ai2_log_dir()), std::vector<std::string>{id + ".json"});
  const Json ai2_record = read_json_object(ai->ai2_log_dir() / (id + ".json"));
  EXPECT_EQ(keys_of(ai2_record).front(), "time_beijing");
  EXPECT_EQ(ai2_record["analysis_id"], id);
  EXPECT_EQ(ai2_record["ai1_summary"], "区间轮动延续");
  EXPECT_EQ(read_json_object(ai->ai1_log_dir() / (id + ".json"))["input_context"].size(), 7u);
  EXPECT_TRUE(files_containing(kKey).empty());

  answer_roles(Json{{"action", "ALLOW_EA"}, {"duration_minutes", 400}});
  EXPECT_EQ(ai->analyze(request_for(snapshot)).duration_minutes, 180);
}

// Walks through the refusals in the order they can occur, on one controller. The request counter
// is never reset, so each later count also proves that the earlier refusals sent nothing.
TEST_F(AiControllerTest, FixedRefusalsSendNothing) {
  EXPECT_EQ(ai->analyze(AnalyzeRequest{}), (Decision{"PAUSE_EA", 0, "行情数据不可用", 0}));

  AnalyzeRequest skipped = request_for(market_with_flow());
  skipped.request_allowed = [] { return false; };
  EXPECT_EQ(ai->analyze(skipped).reason, "时间过滤已生效，跳过本轮AI请求");
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(ai->last_ai2().is_null());

  // A session that ends while AI1 answers skips AI2 and keeps the AI1 answer and record.
  answer_roles(Json{{"action", "ALLOW_EA"}});
  AnalyzeRequest late = request_for(market_with_flow());
  int checks = 0;
  std::vector<std::string> progress;
  // The first check yields 1 and lets AI1 go out; the second yields 2 and stops the run before
  // AI2. The test therefore depends on the callback being asked once before AI1 and again before
  // AI2; an additional check before AI1 would stop the run too early.
  late.request_allowed = [&checks] { return ++checks < 2; };
  late.progress_callback = [&progress](const std::string& text) { progress.push_back(text); };
  EXPECT_EQ(ai->analyze(late), (Decision{"PAUSE_EA", 0, "时间过滤已生效，已跳过AI2请求", 0}));
  EXPECT_EQ(fake.request_count(), 1u);
  // The second progress text is reported even though AI2 is then skipped, so it announces the
  // stage and does not prove that a request was sent.
  EXPECT_EQ(progress, (std::vector<std::string>{"正在请求 AI1 研判市场结构、震荡与单边风险",
                                                "AI1 已完成，正在请求 AI2 制定本轮执行决策"}));
  EXPECT_TRUE(ai->last_ai2().is_null());
  EXPECT_EQ(ai->last_ai1()["summary"], "区间轮动延续");
  EXPECT_EQ(file_names(ai->ai1_log_dir()).size(), 1u);

  // The file changes while the controller lives, and the next call already refuses on the new
  // settings. They must therefore be read for each analysis and not kept from construction.
  testing::write_provider_file(root, testing::fake_provider_settings(fake, ""));
  EXPECT_EQ(ai->analyze(request_for(market_with_flow())).reason, "DeepSeek API key未配置");
  EXPECT_EQ(fake.request_count(), 1u);
}

// An AI1 answer alone is not enough to act on. With MT5 open the failure turns into SAFE_EXIT,
// while the provider failure test, run with MT5 closed, gets PAUSE_EA.
TEST_F(AiControllerTest, MissingAi2KeyWithMt5OpenIsASafeExitAfterAi1) {
  Json settings = testing::fake_provider_settings(fake, "");
  // Gives AI1 connection settings of its own, so the first request succeeds and the missing key
  // shows up only at the AI2 stage.
  settings["provider"]["advanced"] = {
      {"ai1", {{"base_url", fake.base_url()}, {"model", fake.model()}, {"api_key", kKey}}}};
  testing::write_provider_file(root, settings);
  answer_roles(Json{{"action", "ALLOW_EA"}});

  const Decision decision = ai->analyze(request_for(market_with_flow(), /*mt5_open=*/true));
  EXPECT_EQ(decision.action, "SAFE_EXIT");
  EXPECT_EQ(decision.duration_minutes, 0);
  EXPECT_EQ(decision.reason, "AI分析失败：AI2 API Key未配置");
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(ai->last_ai2(), (Json{{"action", "ERROR"}, {"reason", "AI2 API Key未配置"}}));
  // The failure record is stored under the same id as the AI1 record, which stays in place.
  const std::string id = ai->active_analysis_id();
  EXPECT_EQ(file_names(ai->ai1_log_dir()), std::vector<std::string>{id + ".json"});
  const Json failed = read_json_object(ai->ai2_log_dir() / (id + ".json"));
  EXPECT_EQ(failed["stage"], "ai2");
  EXPECT_EQ(failed["status"], "ERROR");
}

TEST_F(AiControllerTest, ProviderFailuresNeverCarryTheKeyIntoRecordsOrReasons) {
  fake.route(kAi1, fake.success(kAi1Answer));
  // The fake provider echoes the key inside its error message, so a reason or record that copied
  // the response text unchanged would fail the checks below.
  fake.route(kAi2, FakeAiProvider::status(401, std::string(R"({"error":{"message":"invalid key )") + kKey + "\"}}"));
  const Decision decision = ai->analyze(request_for(market_with_flow()));
  EXPECT_EQ(decision.action, "PAUSE_EA");
  EXPECT_TRUE(decision.reason.starts_with("AI分析失败：[")) << decision.reason;
  EXPECT_EQ(decision.reason.find(kKey), std::string::npos);
  EXPECT_EQ(ai->last_ai2()["action"], "ERROR");
  EXPECT_EQ(read_json_object(ai->ai2_log_dir() / (ai->active_analysis_id() + ".json"))["status"], "ERROR");
  EXPECT_TRUE(files_containing(kKey).empty());
}

// Without a symbol the analysis fails before AI2 is reached. The error then belongs to the AI1
// record: one file under the active id, with stage and status but no output, and nothing in the
// AI2 folder.
TEST_F(AiControllerTest, FailureBeforeTheAi2StageReplacesTheAi1Record) {
  answer_roles(Json{{"action", "ALLOW_EA"}});
  BrokerMarketSnapshot snapshot = market_with_flow();
  snapshot.fields().erase("symbol");
  const Decision decision = ai->analyze(request_for(snapshot));
  EXPECT_EQ(decision.action, "PAUSE_EA");
  EXPECT_TRUE(decision.reason.starts_with("AI分析失败：")) << decision.reason;
  const std::string id = ai->active_analysis_id();
  const Json record = read_json_object(ai->ai1_log_dir() / (id + ".json"));
  EXPECT_EQ(record["stage"], "ai1");
  EXPECT_EQ(record["status"], "ERROR");
  EXPECT_FALSE(record.contains("output"));
  EXPECT_TRUE(file_names(ai->ai2_log_dir()).empty());
}

TEST_F(AiControllerTest, IncompleteOrderFlowSendsTheIntradayFallbackToBothRoles) {
  answer_roles(Json{{"action", "PAUSE_EA"}, {"duration_minutes", 3}});
  ai->analyze(request_for(market_with_flow(/*with_m15=*/false)));
  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const Json& body : bodies) {
    const Json fallback = content_of(body)["intraday_focus_fallback"];
    ASSERT_TRUE(fallback.is_object());
    // Only m15 is named, since m1 and m5 were supplied.
    EXPECT_EQ(fallback["reason"], "实时订单流缺少时间框架：m15");
    EXPECT_EQ(fallback["active"], true);
  }
  EXPECT_EQ(ai->intraday_fallback()["reason"], "实时订单流缺少时间框架：m15");

  // Three causes in turn: an empty document counts as a lost connection, an unavailable source
  // passes on its own error text, and an available source without frames lists what is missing.
  // The list names m5 and m15 but not m1.
  EXPECT_EQ(order_flow_issue(Json::object()), "实时订单流连接中断");
  EXPECT_EQ(order_flow_issue(Json{{"available", false}, {"error", "feed down"}}), "feed down");
  EXPECT_EQ(order_flow_issue(Json{{"available", true}, {"timeframes", Json::object()}}),
            "实时订单流缺少时间框架：m5,m15");
}

TEST_F(AiControllerTest, FreshFeedbackOfTheSameSourceReachesBothRoles) {
  answer_roles(Json{{"action", "PAUSE_EA"}});
  // Of the three reviews only the last fits: this one is too old, the next comes from another data
  // source, and the one from 20 minutes ago matches in source, symbol and age.
  write_rolling(400, "MT5 Broker", "XAUUSDc");
  write_rolling(30, "Binance", "XAUUSDc");
  write_rolling(20, "MT5 Broker", "XAUUSDc");
  ai->analyze(request_for(market_with_flow()));
  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json feedback = content_of(bodies[0])["ai3_calibration_feedback"];
  EXPECT_EQ(feedback["feedback_age_minutes"], 20.0);
  EXPECT_EQ(feedback["advisory_only"], true);
  // AI2 gets a shortened form of the same review, which keeps the counts but drops the exit event
  // boundary.
  const Json compact = content_of(bodies[1])["ai3_calibration_feedback"];
  EXPECT_EQ(compact["overly_conservative_calls"], 2);
  EXPECT_FALSE(compact.contains("exit_event_boundary"));
}

// Covers the three ladder calls without a preceding analysis, so no active id exists when they
// run. That decides the file names checked at the end.
TEST_F(AiControllerTest, LadderRequestsUseTheActiveIdOrTheirOwn) {
  fake.route(kAi2, fake.success(Json{{"action", "ALLOW_EA"}, {"pending_orders", Json::array()}}));
  fake.route(kAi4, fake.success(Json{{"action", "KEEP_PENDING"}, {"confidence", 40}}));
  FakeMarket fixture;
  // More bars than any limit below, so the 80, 48 and 24 bars of the plan request and the 60 of
  // the review show real trimming.
  fixture.bars = 500;
  const BrokerMarketSnapshot snapshot = market(fixture);

  const Json completion = ai->complete_martingale_pending_plan(snapshot, Json{{"execution_mode", "ai_pending"}});
  EXPECT_EQ(completion["action"], "ALLOW_EA");
  // Picks the latest request by a phrase from its prompt, because the plan, refill and other AI2
  // calls share one route.
  const Json plan_doc = content_of(fake.bodies_with("completing an already-authorized").back());
  EXPECT_EQ(keys_of(plan_doc), (std::vector<std::string>{"instrument_context", "broker_market", "current_ai1",
                                                         "authorization", "martingale_ai_settings", "distance_policy",
                                                         "setting_scope"}));
  EXPECT_EQ(plan_doc["broker_market"]["m1"].size(), 80u);
  EXPECT_EQ(plan_doc["broker_market"]["m5"].size(), 48u);
  EXPECT_EQ(plan_doc["broker_market"]["m15"].size(), 24u);
  EXPECT_EQ(plan_doc["distance_policy"], Json::object());

  EXPECT_THROW(ai->replenish_martingale_side(snapshot, "BOTH", Json::object(), Json::object()), ValueError);
  EXPECT_THROW(ai->replenish_martingale_side(snapshot, "", Json::object(), Json::object()), ValueError);
  // Taken after the two rejected calls and compared after a third, so it shows that the side is
  // validated before a request goes out.
  const std::size_t before = fake.request_count();
  try {
    ai->replenish_martingale_side(snapshot, "BOTH", Json::object(), Json::object());
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "补单方向无效");
  }
  EXPECT_EQ(fake.request_count(), before);
  // The side is accepted in lower case: the document carries LONG, while the record name below
  // uses long.
  ai->replenish_martingale_side(snapshot, "long", Json{{"plan_id", "p1"}}, Json::object());
  const Json refill_doc = content_of(fake.bodies_with("refreshing exactly one completed side").back());
  EXPECT_EQ(refill_doc["target_side"], "LONG");
  EXPECT_EQ(refill_doc["surviving_plan"]["plan_id"], "p1");

  // The deadline lies 10 seconds in the past, which would be about -0.17 minutes, yet the
  // remaining time is reported as 0. The plan has no creation time either, and its age then also
  // becomes 0.
  Json plan = {{"expected_path", "回踩后反弹"}, {"first_fill_deadline", epoch_seconds(mt5.clock.now()) - 10}};
  const Json verdict = ai->review_martingale_pending_plan(snapshot, plan);
  EXPECT_EQ(verdict["action"], "KEEP_PENDING");
  EXPECT_EQ(ai->last_ai4(), verdict);
  const Json review_doc = content_of(fake.bodies_with("still-unfilled").back());
  EXPECT_EQ(review_doc["pending_lifecycle"], (Json{{"age_minutes", 0.0}, {"remaining_first_fill_minutes", 0.0}}));
  EXPECT_EQ(review_doc["broker_market"]["m1"].size(), 60u);
  // The supplied plan has no such counter; the controller fills in 0 before sending it.
  EXPECT_EQ(review_doc["original_ai2_plan"]["one_way_rising_count"], 0);

  // With no active id the plan and review names start directly with the underscore, while the
  // refill makes an id of its own and does not set the active one. Digits sort before the
  // underscore, so the refill record comes first.
  const auto ai2_names = file_names(ai->ai2_log_dir());
  ASSERT_EQ(ai2_names.size(), 2u);
  EXPECT_EQ(ai2_names[1], "_pending_plan.json");
  EXPECT_TRUE(is_analysis_id(ai2_names[0].substr(0, 22))) << ai2_names[0];
  EXPECT_EQ(ai2_names[0].substr(22), "_replenish_long_1700000000.json");
  const auto ai4_names = file_names(ai->ai4_log_dir());
  ASSERT_EQ(ai4_names.size(), 1u);
  EXPECT_TRUE(ai4_names[0].starts_with("_pending_review_")) << ai4_names[0];
}

// The field names keep minus_60 whatever target is configured, so the actual target has to be read
// from target_floating_profit.
TEST_F(AiControllerTest, ClosingAssessmentIsNormalisedAgainstTheConfiguredTarget) {
  testing::AccountBuilder account;
  // Must be in place before the fresh account read below, which carries this price into the state.
  account.set("target_price_to_minus_60", 2361.5);
  mt5.service->set_account(account);
  const AccountState state = mt5.bridge->read_fresh_state();
  const BrokerMarketSnapshot snapshot = market();

  fake.route(kAi4, fake.success(Json{{"recovery_to_minus_60_probability", "0.35"},
                                     {"recommended_exit_floating_profit", 250}}));
  // The probability "0.35" becomes 35, and the suggested exit of 250 is cut to 100.
  Json at_60 = ai->analyze_closing(snapshot, state, 60, -60.0);
  EXPECT_EQ(at_60["recovery_to_minus_60_probability"], 35.0);
  EXPECT_EQ(at_60["recommended_exit_floating_profit"], 100.0);
  EXPECT_EQ(at_60["target_floating_profit"], -60.0);
  EXPECT_EQ(at_60["configured_target_price"], 2361.5);
  EXPECT_EQ(at_60["most_likely_recovery_price"], 2361.5);
  EXPECT_EQ(at_60["symbol"], "XAUUSDc");
  EXPECT_EQ(ai->last_ai4(), at_60);
  const Json doc = content_of(fake.bodies_with("exit-timing probability assessor").back());
  EXPECT_NE(doc["important_commercial_override"].get<std::string>().find("target is -60 account"), std::string::npos);
  EXPECT_EQ(keys_of(doc["market"]["timeframes"]), (std::vector<std::string>{"m1", "m5", "m15"}));
  EXPECT_LE(doc["market"]["timeframes"]["m1"]["recent_bars"].size(), 30u);

  // Record names depend on the time. Moving the clock gives the second assessment a file of its
  // own, which the count of two at the end needs.
  mt5.clock.advance(std::chrono::seconds(1));
  fake.route(kAi4, fake.success(Json{{"recovery_to_minus_60_probability", 250}, {"recommended_exit_floating_profit", -500}}));
  Json at_30 = ai->analyze_closing(snapshot, state, 60, -30.5);
  // Limits apply at both ends: a probability of 250 becomes 100, and an exit of -500 is raised to
  // the target of -30.5.
  EXPECT_EQ(at_30["recovery_to_minus_60_probability"], 100.0);
  EXPECT_EQ(at_30["recommended_exit_floating_profit"], -30.5);
  // The broker's price was stated for the -60 target, so it is left out when the configured target
  // differs.
  EXPECT_FALSE(at_30.contains("configured_target_price"));
  EXPECT_FALSE(at_30.contains("most_likely_recovery_price"));
  const Json doc_30 = content_of(fake.bodies_with("exit-timing probability assessor").back());
  EXPECT_NE(doc_30["important_commercial_override"].get<std::string>().find("target is -30.5 account"),
            std::string::npos);

  // A probability that is not a number raises an error instead of being replaced by a default. The
  // last output and the two stored records stay as they were.
  fake.route(kAi4, fake.success(Json{{"recovery_to_minus_60_probability", "high"}}));
  try {
    ai->analyze_closing(snapshot, state);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "AI4未返回有效恢复概率");
  }
  EXPECT_EQ(ai->last_ai4(), at_30);
  EXPECT_EQ(file_names(ai->ai4_log_dir()).size(), 2u);
}

// Checks first that a protection answer is stamped with the clock's time, then that binding
// another scope reloads the last outputs from that scope's records.
TEST_F(AiControllerTest, ProtectionAnswerIsStampedAndScopeBindingRestoresOutputs) {
  fake.route(kAi4, fake.success(Json{{"action", "HOLD_STOP"}, {"side", "LONG"}}));
  const Json verdict = ai->review_martingale_position_protection(market(), Json{{"side", "LONG"}});
  EXPECT_EQ(verdict["_generated_at"], utc_iso_text(mt5.clock.now()));
  EXPECT_NE(file_names(ai->ai4_log_dir()).front().find("_position_protection_"), std::string::npos);

  // A new scope with an AI1 answer, an older AI2 answer and a newer error record.
  const fs::path log_root = tmp / "scope/log";
  fs::create_directories(log_root / "ai1");
  fs::create_directories(log_root / "ai2");
  write_json_atomic(log_root / "ai1/a.json", Json{{"output", {{"summary", "新范围"}}}});
  write_json_atomic(log_root / "ai2/old.json", Json{{"output", {{"action", "PAUSE_EA"}}}});
  write_json_atomic(log_root / "ai2/new.json", Json{{"status", "error"}, {"error", "x"}});
  // Back-dated so that the error record is clearly the newer file. Binding must pass over that
  // record, which has no output, and over the unparsable file, and still find the older answer.
  fs::last_write_time(log_root / "ai2/old.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  testing::write_file(log_root / "ai2/broken.json", "{not json");
  ai->set_scope(log_root, tmp / "scope/data");
  EXPECT_EQ(ai->last_ai1(), (Json{{"summary", "新范围"}}));
  EXPECT_EQ(ai->last_ai2(), (Json{{"action", "PAUSE_EA"}}));
  EXPECT_EQ(ai->last_ai4(), verdict);  // no AI4 record here: the previous scope's answer stays
  // Only the ai1 and ai2 folders were created above, so this one was made by set_scope.
  EXPECT_TRUE(fs::is_directory(log_root / "ai4"));
  EXPECT_EQ(ai->ai4_log_dir(), log_root / "ai4");

  ai->clear_last_outputs();
  EXPECT_TRUE(ai->last_ai1().is_null());
  EXPECT_TRUE(ai->last_ai4().is_null());
}

// Four threads make 15 calls each while the fake clock stands still, so 60 answers are written to
// the same record name.
TEST_F(AiControllerTest, SameSecondRecordsOfBothSidesNeverTearOrFail) {
  // Both sides' protection workers may answer within one second: they share the record id.
  fake.route(kAi4, fake.success(Json{{"action", "HOLD_STOP"}}));
  const BrokerMarketSnapshot snapshot = market();
  std::atomic<int> failures{0};
  std::vector<std::thread> sides;
  for (const char* side : {"LONG", "SHORT", "LONG", "SHORT"}) {
    sides.emplace_back([&, side] {
      for (int i = 0; i < 15; ++i) {
        // An exception that escaped a thread would end the whole test program. It is counted here
        // instead, and only the first message is printed to keep the report short.
        try {
          ai->review_martingale_position_protection(snapshot, Json{{"side", side}});
        } catch (const std::exception& error) {
          if (failures++ == 0) ADD_FAILURE() << error.what();
        }
      }
    });
  }
  for (auto& worker : sides) worker.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> names = file_names(ai->ai4_log_dir());
  // One file means that the calls shared the record and left no temporary files behind; parsing it
  // then shows that the surviving content is complete.
  ASSERT_EQ(names.size(), 1u);
  const auto record = try_read_json(ai->ai4_log_dir() / names.front());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["stage"], "ai4_martingale_position_protection");
}

// Before any scope is bound, the mode picks the folders. Martingale mode writes to log_mode1 and a
// mode1 memory file under the data root, while hybrid uses the scope paths with an unbound account
// part.
TEST_F(AiControllerTest, UnboundFoldersFollowTheScopeMode) {
  EXPECT_EQ(ai->scope_mode(), "martingale");
  EXPECT_EQ(ai->log_root(), root / "log_mode1");
  EXPECT_EQ(ai->topic_memory_path(), root / "data/mode1_ai3_topic_memory.json");
  EXPECT_TRUE(fs::is_directory(root / "log_mode1/ai4"));

  // Surrounding blanks and capitals in the mode are normalised, as the comparison with hybrid
  // shows.
  const auto hybrid = make_controller("  Hybrid ");
  const ScopePaths unbound(root, "hybrid", "XAUUSDc", "unbound", "medium");
  EXPECT_EQ(hybrid->scope_mode(), "hybrid");
  EXPECT_EQ(hybrid->log_root(), unbound.log_root());
  EXPECT_EQ(hybrid->topic_memory_path(), unbound.data_root() / "ai3_topic_memory.json");
  EXPECT_TRUE(fs::is_directory(unbound.log_root() / "ai1"));
}

// Switches the provider file to the decision service and sends AI4 work there. The final counts
// confirm it: three requests at the service and none at the chat provider.
TEST_F(AiControllerTest, DecisionServiceModeAnswersAi4Requests) {
  const testing::ScopedQorvRoute route;
  testing::FakeDecisionService service;
  testing::write_provider_file(
      root, Json{{"ai_provider_mode", "qorv"},
                 {"qorv", {{"base_url", service.base_url()}, {"model", "qorv-latest"}, {"api_key", kKey}}}});
  const BrokerMarketSnapshot snapshot = market();
  const Json plan = {{"expected_path", "区间回踩"}, {"created_at", epoch_seconds(mt5.clock.now()) - 120},
                     {"sides", {{"LONG", {{"levels", Json::array()}}}}}};

  // An answer without a choice leaves the pending orders alone; cancelling needs an explicit
  // candidate, as in the next request.
  service.answer(testing::FakeDecisionService::answers(Json::object()));
  EXPECT_EQ(ai->review_martingale_pending_plan(snapshot, plan)["action"], "KEEP_PENDING");
  service.answer(testing::FakeDecisionService::answers(
      Json{{"candidate_id", testing::qorv_choice_answer("CANCEL_PENDING")}}));
  EXPECT_EQ(ai->review_martingale_pending_plan(snapshot, plan)["action"], "CANCEL_PENDING");

  service.answer(testing::FakeDecisionService::answers(Json{{"recovery_probability", testing::qorv_score_answer(40)}}));
  const Json closing = ai->analyze_closing(snapshot, mt5.bridge->read_fresh_state(), 30, -30.0);
  EXPECT_TRUE(closing["recovery_to_minus_60_probability"].is_number());
  EXPECT_EQ(closing["target_floating_profit"], -30.0);
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(files_containing(kKey).empty());
}

// Runs analysis, review and plan completion side by side while one thread reads the shared state
// and another moves the scope. Most calls have no check on their result; an exception in a thread
// or a crash would end the run.
TEST_F(AiControllerTest, RolesRunConcurrentlyWithReadersAndScopeChanges) {
  answer_roles(Json{{"action", "ALLOW_EA"}, {"duration_minutes", 20}});
  fake.route(kAi4, fake.success(Json{{"action", "KEEP_PENDING"}}));
  const BrokerMarketSnapshot snapshot = market_with_flow();
  const AnalyzeRequest request = request_for(snapshot);
  std::atomic<bool> done{false};

  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ai->analyze(request).action, "ALLOW_EA");
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 2; ++i) ai->review_martingale_pending_plan(snapshot, Json::object());
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 2; ++i) ai->complete_martingale_pending_plan(snapshot, Json::object());
  });
  std::thread reader([&] {
    while (!done) {
      (void)ai->last_ai1();
      (void)ai->last_ai2();
      (void)ai->last_ai4();
      (void)ai->intraday_fallback();
      (void)ai->ai4_log_dir();
    }
  });
  std::thread binder([&] {
    // Each round binds a new log folder, so records of one analysis may land in different scopes.
    // That is why no file counts are checked here.
    for (int i = 0; i < 3; ++i) ai->set_scope(tmp / ("bound" + std::to_string(i)) / "log", tmp / "bound-data");
  });
  // The reader keeps going until the workers and the binder have finished. The flag must be set
  // before joining the reader, or the join would never return.
  for (auto& worker : workers) worker.join();
  binder.join();
  done = true;
  reader.join();
  // The newly bound folders may hold no AI1 record, and binding then keeps the previous answer, so
  // an object is expected whatever the timing.
  EXPECT_TRUE(ai->last_ai1().is_object());
  EXPECT_EQ(fake.bodies_with(kAi1).size(), 2u);
}

}  // namespace
}  // namespace brightloom::martingale
