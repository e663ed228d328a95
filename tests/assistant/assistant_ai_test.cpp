// The assistant against a loopback provider and the fake engines: the request it sends, the answer
// and proposal it makes, the confirmed apply, the repairs, preferences and the log evidence.

#include "brightloom/assistant/assistant_ai.h"

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/desktop/settings_save.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/secret_store.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_engines.h"
#include "support/fake_http_server.h"
#include "support/scope_tree.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeAiFormat;
using testing::FakeAiProvider;

constexpr const char* kKey = "sk-assistant-provider-key-123456";

class AssistantTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  fs::path root = tmp / "data";
  FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
  testing::FakeMt5 mt5;
  std::unique_ptr<testing::FakeEngineSet> engines;
  std::unique_ptr<ModeRouter> router;
  std::unique_ptr<AssistantAI> ai;
  FailureBackoff backoff;
  FormatCache cache;
  fs::path provider_path;
  testing::ScopeTree tree{root};

  void SetUp() override {
    fs::create_directories(root / "data");
    provider_path = testing::write_provider_file(root, testing::fake_provider_settings(fake, kKey));
    write_json_atomic(root / "config.json", Json{{"trading_symbol", "XAUUSDc"}, {"pure_ai_min_reward_risk", 1.0}});
    engines = std::make_unique<testing::FakeEngineSet>(mt5, root);
    use_mode("pure_ai");
    fake.answer(fake.success(Json{{"answer", "好的"}, {"setting_changes", Json::array()}}));
  }

  // The router and assistant over the fake engines with `mode` active.
  void use_mode(const std::string& mode) {
    ai.reset();
    router.reset();
    write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", mode}});
    router = std::make_unique<ModeRouter>(root, engines->martingale, engines->pure_ai, &engines->exchange,
                                          &engines->martingale_exchange, &engines->hybrid, &engines->two_step);
    ProviderClientOptions client;
    client.data_root = root;
    client.clock = &mt5.clock;
    client.backoff = &backoff;
    client.format_cache = &cache;
    client.sleeper = [](double) {};
    AssistantOptions options;
    options.clock = &mt5.clock;
    options.client = std::make_shared<ProviderClient>(client);
    ai = std::make_unique<AssistantAI>(root, provider_path, *router, options);
  }

  // The context of the last request, parsed from the user message.
  Json last_context() {
    const std::vector<Json> bodies = fake.bodies();
    if (bodies.empty()) return nullptr;
    for (const Json& message : bodies.back()["messages"]) {
      if (message.value("role", "") != "user") continue;
      return parse_json(message["content"].get<std::string>());
    }
    return nullptr;
  }

  Json config_file() { return parse_json(read_text_file(root / "config.json")); }
};

TEST_F(AssistantTest, PureQorvAnswersFixedTextWithoutRequestAndMissingKeyRefuses) {
  provider_path = testing::write_provider_file(root, testing::fake_provider_settings(fake, kKey, "qorv"));
  use_mode("pure_ai");
  const AssistantAnswer answer = ai->ask_result("盈亏比 2", {});
  EXPECT_EQ(answer.answer, QORV_ONLY_ANSWER);
  EXPECT_TRUE(answer.setting_proposal.is_null());

  provider_path = testing::write_provider_file(root, testing::fake_provider_settings(fake, ""));
  use_mode("pure_ai");
  try {
    ai->ask_result("你好", {});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "请先在设置中填写并测试AI API");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AssistantTest, ContextCarriesFifteenKeysInOrderAndTheLastEightMessages) {
  std::vector<ChatMessage> history;
  for (int i = 0; i < 20; ++i) history.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  ai->ask_result("现在状态如何", history);
  const Json context = last_context();
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"question", "response_style", "recent_conversation", "software_paths",
                                            "latest_ai_outputs", "latest_log_records", "requested_scope_log_records",
                                            "runtime_state", "evidence_timeline", "sanitized_settings",
                                            "editable_setting_schema", "software_diagnostics",
                                            "relevant_shared_knowledge", "active_trading_mode",
                                            "active_user_preferences"}));
  ASSERT_EQ(context["recent_conversation"].size(), 8u);
  EXPECT_EQ(context["recent_conversation"][0]["content"], "m12");
  EXPECT_EQ(context["recent_conversation"][7]["content"], "m19");
  // The trader mode's schema holds the trader keys and those of every mode, never martingale keys.
  EXPECT_TRUE(context["editable_setting_schema"].contains("pure_ai_min_reward_risk"));
  EXPECT_FALSE(context["editable_setting_schema"].contains("ai4_enabled"));
  EXPECT_EQ(context["sanitized_settings"]["ai_api_configured"], true);
}

TEST_F(AssistantTest, LatestOutputsComeFromTheRoutedEngineOfEachMode) {
  engines->two_step.set_state(Json{{"last_ai", Json{{"direction", Json{{"choice", "LONG"}}}}},
                                   {"last_plan", Json{{"action", "ENTER_LONG"}}}});
  use_mode("two_step");
  ai->ask_result("二步模式怎么判断", {});
  Json context = last_context();
  EXPECT_EQ(context["latest_ai_outputs"],
            (Json{{"active_trading_mode", "two_step"}, {"qorv", Json{{"direction", Json{{"choice", "LONG"}}}}}}));
  EXPECT_EQ(context["runtime_state"]["latest_decision"]["action"], "ENTER_LONG");

  engines->config.set(keys::martingale_venue, "exchange");
  engines->martingale.set_attributes(Json{{"ai", Json{{"last_ai1", Json{{"summary", "mt5"}}}}}});
  engines->martingale_exchange.set_attributes(Json{{"ai", Json{{"last_ai1", Json{{"summary", "exchange"}}}}}});
  engines->martingale_exchange.set_state(
      Json{{"latest_decision", Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "交易所"}}}});
  use_mode("martingale");
  ai->ask_result("马丁为什么开启", {});
  context = last_context();
  EXPECT_EQ(context["latest_ai_outputs"]["ai1"]["summary"], "exchange");
  EXPECT_EQ(context["runtime_state"]["latest_decision"]["action"], "ALLOW_EA");
  EXPECT_EQ(context["runtime_state"]["latest_decision"]["reason"], "交易所");
  EXPECT_TRUE(context["editable_setting_schema"].contains("ai4_enabled"));

  engines->config.set(keys::martingale_venue, "mt5");
  use_mode("hybrid");
  ai->ask_result("混合模式", {});
  context = last_context();
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) EXPECT_TRUE(context["latest_ai_outputs"][role].is_null());
  EXPECT_TRUE(context["runtime_state"]["latest_decision"].is_null());
}

TEST_F(AssistantTest, OfflineBridgeShrinksDiagnosticsButTheQuestionIsAnswered) {
  mt5.service->publish_status(600.0);
  const AssistantAnswer answer = ai->ask_result("桥接在线吗", {});
  EXPECT_EQ(answer.answer, "好的");
  const Json diagnostics = last_context()["software_diagnostics"];
  EXPECT_EQ(diagnostics["bridge_online"], false);
  EXPECT_EQ(diagnostics["positions"], 0);
  EXPECT_EQ(diagnostics["orders"], 0);
  EXPECT_TRUE(diagnostics["bridge_symbol"].is_null());
  EXPECT_EQ(diagnostics["configured_symbol"], "XAUUSDc");
}

TEST_F(AssistantTest, EmptyAnswerFallsBackToTheQuestionsExplicitRequest) {
  fake.answer(fake.success(Json{{"answer", ""}, {"setting_changes", Json::array()}}));
  const AssistantAnswer answer = ai->ask_result("把盈亏比调到 2", {});
  EXPECT_EQ(answer.answer, "已完成分析。");
  ASSERT_TRUE(answer.setting_proposal.is_object());
  ASSERT_EQ(answer.setting_proposal["changes"].size(), 1u);
  const Json change = answer.setting_proposal["changes"][0];
  EXPECT_EQ(change["key"], "pure_ai_min_reward_risk");
  EXPECT_EQ(change["value"], 2.0);
  EXPECT_EQ(change["label"], "最低盈亏比");
  EXPECT_EQ(change["old_value"], 1.0);
}

TEST_F(AssistantTest, NoSecretReachesTheProvider) {
  const std::string log_secret = "tg-bot-token-987654321";
  save_secret_json(engines->config.get(keys::telegram_config), Json{{"BotToken", log_secret}, {"AllowedChatId", "42"}});
  Json provider = testing::fake_provider_settings(fake, kKey);
  provider["provider"]["qorv"] = Json{{"api_key", "qorv-secret-key-555"}};
  provider_path = testing::write_provider_file(root, provider);
  use_mode("pure_ai");
  const fs::path log_root = root / "log_mode2" / "XAUUSDc" / "acct";
  engines->pure_ai.set_attributes(Json{{"log_root", log_root.string()}});
  engines->pure_ai.set_state(Json{{"last_ai", Json{{"ai1", Json{{"summary", "token " + log_secret}}}}}});
  tree.role_log(log_root, "ai2", Json{{"time_beijing", beijing_iso_text(mt5.clock.now())},
                                      {"output", Json{{"reason", std::string("key ") + kKey}}}});
  ExchangeAccountStore(root).save("binance", "主账户",
                                  Json{{"api_key", "binance-public-key-777"}, {"api_secret", "binance-secret-888"}});
  tree.app_log({"2023-11-14 22:13:20,000 ERROR bridge failed with qorv-secret-key-555",
                "2023-11-14 22:13:21,000 ERROR exchange error signing binance-secret-888 binance-public-key-777"});

  ai->ask_result("为什么没有交易", {});
  const std::string body = fake.requests().back().body;
  for (const std::string& secret : {std::string(kKey), log_secret, std::string("qorv-secret-key-555"),
                                    std::string("binance-secret-888"), std::string("binance-public-key-777")}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(body.find("exchange error signing ***"), std::string::npos) << "the log line itself is sent";
  const Json context = last_context();
  EXPECT_EQ(context["sanitized_settings"]["telegram_bot_configured"], true);
  EXPECT_EQ(context["sanitized_settings"]["telegram_chat_bound"], true);
  EXPECT_EQ(context["sanitized_settings"]["qorv_configured"], true);
}

// ---- Normalisation and proposals ---------------------------------------------------------------

TEST_F(AssistantTest, ValuesNormaliseByTheirWhitelistRule) {
  struct Case {
    std::string key;
    Json value;
    Json expected;  // null: refused
  };
  const std::vector<Case> cases = {
      {"analysis_only", "true", true},          {"analysis_only", "开启", true},
      {"analysis_only", 1, true},               {"analysis_only", true, true},
      {"analysis_only", "maybe", nullptr},      {"analysis_only", "关闭", false},
      {"pure_ai_timeframe_profile", "中线", "swing"}, {"pure_ai_timeframe_profile", "weekly", nullptr},
      {"trading_start_hour_beijing", 7.9, 7},   {"trading_start_hour_beijing", 24, nullptr},
      {"pure_ai_min_reward_risk", "2", 2.0},    {"pure_ai_min_reward_risk", 11, nullptr},
      {"pure_ai_max_risk_pct", "abc", nullptr}, {"pure_ai_max_risk_pct", "nan", nullptr},
  };
  for (const Case& c : cases) {
    if (c.expected.is_null()) {
      EXPECT_THROW(AssistantAI::_normalize_setting_value(c.key, c.value), Error) << c.key << " " << c.value;
    } else {
      const Json value = AssistantAI::_normalize_setting_value(c.key, c.value);
      EXPECT_EQ(value, c.expected) << c.key << " " << c.value;
      EXPECT_EQ(value.type(), c.expected.type()) << c.key;
    }
  }
}

TEST_F(AssistantTest, ModelChangesKeepTwelveFirstValidPerKeyAndTheModeFilter) {
  Json raw = Json::array();
  raw.push_back({{"key", "ai4_enabled"}, {"value", false}});
  raw.push_back({{"key", "pure_ai_min_reward_risk"}, {"value", 99}});  // out of range: does not take the key
  raw.push_back({{"key", "pure_ai_min_reward_risk"}, {"value", 2}, {"reason", ""}});
  raw.push_back({{"key", "pure_ai_min_reward_risk"}, {"value", 3}});
  raw.push_back("not an object");
  Json changes = ai->_validated_setting_changes(raw);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["key"], "pure_ai_min_reward_risk");
  EXPECT_EQ(changes[0]["value"], 2.0);
  EXPECT_EQ(changes[0]["reason"], "用户请求调整");

  const std::vector<std::string> keys = {"analysis_only", "time_constraints_enabled", "weekend_filter_enabled",
                                         "pure_ai_timeframe_profile", "pure_ai_trade_frequency", "pure_ai_sizing_mode",
                                         "pure_ai_fixed_volume", "pure_ai_max_risk_pct",
                                         "pure_ai_market_min_confidence", "pure_ai_pending_min_confidence",
                                         "pure_ai_stop_min_confidence", "pure_ai_min_reward_risk",
                                         "pure_ai_exchange_maker_fee_pct"};
  const std::vector<Json> values = {true, false, false, "swing", "low", "auto", 0.5, 2, 60, 55, 60, 2, 0.01};
  raw = Json::array();
  for (std::size_t i = 0; i < keys.size(); ++i) raw.push_back({{"key", keys[i]}, {"value", values[i]}});
  changes = ai->_validated_setting_changes(raw);
  ASSERT_EQ(changes.size(), 12u);
  EXPECT_EQ(changes[11]["key"], "pure_ai_min_reward_risk");
  EXPECT_TRUE(ai->_validated_setting_changes(Json{{"key", "analysis_only"}}).empty());
}

TEST_F(AssistantTest, ExplicitRequestsFollowTheFivePatterns) {
  struct Case {
    std::string question;
    std::string key;
    Json value;  // null: no change
  };
  const std::vector<Case> cases = {
      {"盈亏比：2.5", "pure_ai_min_reward_risk", 2.5},
      {"盈亏比至少要调整到差不多 3", "pure_ai_min_reward_risk", 3.0},
      {"盈亏比再想想再想想再想想再想想 3", "", nullptr},  // thirteen characters before the number
      {"LIMIT 挂单置信度 65%", "pure_ai_pending_min_confidence", 65.0},
      {"突破单的信心调到 70", "pure_ai_stop_min_confidence", 70.0},
      {"市价入场置信度改成 80", "pure_ai_market_min_confidence", 80.0},
      {"单笔风险 3%", "pure_ai_max_risk_pct", 3.0},
      {"单笔风险 3", "", nullptr},  // the percent sign is required
  };
  for (const Case& c : cases) {
    const Json changes = ai->_explicit_setting_changes(c.question);
    if (c.value.is_null()) {
      EXPECT_TRUE(changes.empty()) << c.question;
      continue;
    }
    ASSERT_EQ(changes.size(), 1u) << c.question;
    EXPECT_EQ(changes[0]["key"], c.key) << c.question;
    EXPECT_EQ(changes[0]["value"], c.value) << c.question;
    EXPECT_EQ(changes[0]["reason"], "用户在对话中明确要求");
  }
  use_mode("hybrid");
  EXPECT_TRUE(ai->_explicit_setting_changes("盈亏比 2").empty());
}

TEST_F(AssistantTest, ProposalDropsUnchangedValues) {
  EXPECT_TRUE(ai->_build_setting_proposal(Json::array({Json{{"key", "pure_ai_min_reward_risk"}, {"value", 1.0}}})).is_null());
  EXPECT_TRUE(ai->_build_setting_proposal(Json::array()).is_null());
}

// ---- Apply -------------------------------------------------------------------------------------

TEST_F(AssistantTest, ApplyWritesOnlyTheChangedKeysAndConfirms) {
  const Json before = config_file();
  const Json proposal = ai->_build_setting_proposal(ai->_explicit_setting_changes("盈亏比 2"));
  const std::string result = ai->apply_setting_proposal(proposal);
  EXPECT_EQ(result, "已确认并保存：最低盈亏比=2.0。新设置从下一次相关分析或调度开始生效。");
  Json expected = before;
  expected["pure_ai_min_reward_risk"] = 2.0;
  EXPECT_EQ(config_file(), expected);
  EXPECT_EQ(engines->config.get(keys::pure_ai_min_reward_risk), 2.0);
  EXPECT_FALSE(fs::exists(root / "config.json.assistant.tmp"));
  // The exchange martingale's own copy follows the live settings.
  EXPECT_EQ(engines->martingale_exchange.count("reconfigure"), 1u);
}

TEST_F(AssistantTest, ProfileAndFrequencyChangesTakeTheSaveFollowUps) {
  const Json proposal = ai->_build_setting_proposal(Json::array(
      {Json{{"key", "pure_ai_timeframe_profile"}, {"value", "swing"}}, Json{{"key", "pure_ai_trade_frequency"}, {"value", "high"}}}));
  ASSERT_FALSE(proposal.is_null());
  ai->apply_setting_proposal(proposal);
  const Json file = config_file();
  EXPECT_EQ(file["pure_ai_maximum_holding_minutes"], 1440);
  EXPECT_EQ(file["pure_ai_maximum_entries_per_hour"], 10);
  EXPECT_EQ(engines->config.get(keys::pure_ai_maximum_holding_minutes), 1440);
  EXPECT_EQ(engines->pure_ai.count("switch_timeframe_profile"), 1u);
  EXPECT_EQ(engines->pure_ai.count("apply_frequency_change"), 1u);
  EXPECT_EQ(engines->exchange.count("apply_frequency_change"), 1u);
}

// The assistant's confirmed change and a settings save run at once, many times: neither loses the
// other's key, the live record ends as the file does, and a setting neither owns keeps its bare
// NaN. In odd rounds the user also typed the assistant's setting: the save's value stands, in both.
TEST_F(AssistantTest, ApplyAndSettingsSaveTogetherKeepBothChangesAndANaN) {
  fs::create_directories(mt5.data_dir / "config");
  fs::create_directories(mt5.data_dir / "MQL5");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const double reward = round % 2 == 0 ? 2.0 : 2.5;
    const int end_hour = round % 2 == 0 ? 20 : 21;
    testing::write_file(root / "config.json",
                        "{\"trading_symbol\": \"XAUUSDc\", \"pure_ai_min_reward_risk\": 1.0, "
                        "\"unowned_ratio\": NaN, \"trading_end_hour_beijing\": 3}");
    engines->config.set(keys::pure_ai_min_reward_risk, 1.0);
    engines->config.set(keys::trading_end_hour_beijing, 3);

    SettingsSaveInput input;
    input.form = load_settings_form(engines->config, {});
    for (const ConfigField& field : config_fields()) input.opened[std::string(field.name)] = engines->config.get(field.name);
    input.form.texts["model"] = "m-1";
    input.form.texts["base_url"] = "https://api.example.test";
    input.form.texts["api_key"] = "sk-1";
    input.form.texts["trading_end_hour"] = std::to_string(end_hour);
    const bool typed_by_user = round % 2 == 1;
    if (typed_by_user) input.form.texts["pure_ai_min_reward_risk"] = "3";
    SettingsSaveServices services;
    services.config = &engines->config;
    services.root = root;
    services.engines = {&engines->martingale,        &engines->pure_ai, &engines->exchange,
                        &engines->martingale_exchange, &engines->hybrid,  &engines->two_step,
                        &engines->hybrid_martingale, &engines->hybrid_trader};
    services.bridge = mt5.bridge.get();
    const Json proposal = ai->_build_setting_proposal(
        Json::array({Json{{"key", "pure_ai_min_reward_risk"}, {"value", reward}}}));
    ASSERT_FALSE(proposal.is_null());

    std::atomic<bool> go{false};
    SaveOutcome outcome;
    std::thread save([&] {
      while (!go) std::this_thread::yield();
      outcome = save_settings(input, services);
    });
    std::string applied;
    std::thread apply([&] {
      while (!go) std::this_thread::yield();
      try {
        applied = ai->apply_setting_proposal(proposal);
      } catch (const std::exception& error) {
        applied = std::string("refused: ") + error.what();
      }
    });
    go = true;
    save.join();
    apply.join();
    ASSERT_TRUE(outcome.saved) << outcome.refusal;
    const std::string text = testing::read_file(root / "config.json");
    const Json file = parse_json(text);
    EXPECT_EQ(file["trading_end_hour_beijing"], end_hour);
    EXPECT_EQ(engines->config.get(keys::trading_end_hour_beijing), end_hour);
    EXPECT_EQ(file["pure_ai_min_reward_risk"], engines->config.get(keys::pure_ai_min_reward_risk));
    if (!typed_by_user) {
      EXPECT_TRUE(applied.starts_with("已确认并保存")) << applied;
      EXPECT_EQ(file["pure_ai_min_reward_risk"], reward);
    } else {
      // The user's value, saved before the assistant's check or over its change.
      EXPECT_EQ(file["pure_ai_min_reward_risk"], 3.0);
      if (!applied.starts_with("已确认并保存")) {
        EXPECT_NE(applied.find("已在其他窗口改变"), std::string::npos) << applied;
      }
    }
    EXPECT_NE(text.find("\"unowned_ratio\": NaN"), std::string::npos) << text;
  }
}

TEST_F(AssistantTest, ApplyRefusesStaleAndInconsistentValues) {
  const Json proposal = ai->_build_setting_proposal(ai->_explicit_setting_changes("盈亏比 2"));
  engines->config.set(keys::pure_ai_min_reward_risk, 3.0);
  try {
    ai->apply_setting_proposal(proposal);
    FAIL() << "stale proposal applied";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "最低盈亏比已在其他窗口改变，请重新提出调整");
  }
  engines->config.set(keys::pure_ai_min_reward_risk, 1.0);
  engines->config.set(keys::ai4_recovery_probability, 50.0);
  engines->config.set(keys::ai4_expand_1_probability, 50.0);
  engines->config.set(keys::ai4_expand_2_probability, 5.0);
  try {
    ai->apply_setting_proposal(proposal);
    FAIL() << "inconsistent settings applied";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "AI4三个概率门槛必须逐级降低");
  }
  EXPECT_EQ(config_file()["pure_ai_min_reward_risk"], 1.0);
  EXPECT_THROW(ai->apply_setting_proposal(Json{{"changes", Json::array()}}), RuntimeError);
}

TEST_F(AssistantTest, FailedWriteAfterProfileSwitchSwitchesBack) {
  fs::create_directories(root / "config.json.assistant.tmp" / "blocker");
  const Json proposal = ai->_build_setting_proposal(
      ai->_validated_setting_changes(Json::array({Json{{"key", "pure_ai_timeframe_profile"}, {"value", "swing"}}})));
  ASSERT_TRUE(proposal.is_object());
  try {
    ai->apply_setting_proposal(proposal);
    FAIL() << "write did not fail";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("写入设置失败：", 0), 0u) << error.what();
  }
  std::vector<std::string> profiles;
  for (const auto& call : engines->pure_ai.calls()) {
    if (call.operation == "switch_timeframe_profile") profiles.push_back(call.arguments.get<std::string>());
  }
  EXPECT_EQ(profiles, (std::vector<std::string>{"swing", "short"}));
  EXPECT_EQ(engines->config.get(keys::pure_ai_timeframe_profile), "short");
}

TEST_F(AssistantTest, ApplyReachesAnalysisOnlyAndReportsADeferredExchangeMartingale) {
  engines->martingale_exchange.fail("reconfigure", "交易所账户运行或有仓位挂单时不能切换");
  const Json proposal = ai->_build_setting_proposal(
      ai->_validated_setting_changes(Json::array({Json{{"key", "analysis_only"}, {"value", "开启"}}})));
  const std::string result = ai->apply_setting_proposal(proposal);
  EXPECT_EQ(result, std::string("已确认并保存：只看分析=True。新设置从下一次相关分析或调度开始生效。") +
                        std::string(EXCHANGE_MARTINGALE_DEFERRED_TEXT));
  EXPECT_EQ(engines->pure_ai.count("set_analysis_only"), 1u);
  EXPECT_EQ(config_file()["analysis_only"], true);
}

// ---- Repairs and preferences -------------------------------------------------------------------

TEST_F(AssistantTest, RepairProposalsFollowModeAndKeywords) {
  EXPECT_EQ(ai->safe_repair_proposal("帮我修复 品种，交易员模式")->action, "sync_mt5_symbol");
  EXPECT_EQ(ai->safe_repair_proposal("修复交易员循环")->action, "reset_pure_ai_retry");
  EXPECT_EQ(ai->safe_repair_proposal("立即重试模型")->action, "retry_ai");
  EXPECT_FALSE(ai->safe_repair_proposal("模型为什么报错"));
  use_mode("hybrid");
  EXPECT_FALSE(ai->safe_repair_proposal("修复 品种"));
  EXPECT_THROW(ai->apply_safe_repair(*repair_proposal_for("retry_ai")), RuntimeError);
}

TEST_F(AssistantTest, RepairsCheckTheBridgeBeforeActing) {
  testing::FakeMarket market;
  market.symbol = "EURUSD";
  mt5.service->set_market(market);
  ASSERT_TRUE(mt5.bridge->read_market("EURUSD", 2.0));
  try {
    ai->apply_safe_repair(*ai->safe_repair_proposal("修复 品种"));
    FAIL() << "EURUSD adopted";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "桥接当前读取到 EURUSD，不是可确认的黄金品种");
  }
  EXPECT_EQ(engines->pure_ai.count("_adopt_broker_symbol"), 0u);

  market.symbol = "XAUUSDm";
  mt5.service->set_market(market);
  ASSERT_TRUE(mt5.bridge->read_market("XAUUSDm", 2.0));
  EXPECT_EQ(ai->apply_safe_repair(*repair_proposal_for("sync_mt5_symbol")), "已把交易员模式MT5品种同步为 XAUUSDm。");
  EXPECT_EQ(engines->config.get(keys::trading_symbol), "XAUUSDm");

  EXPECT_EQ(ai->apply_safe_repair(*repair_proposal_for("reset_pure_ai_retry")),
            "已清理交易员模式本地临时等待状态并安排重新分析；安全锁未被绕过。");
  EXPECT_EQ(engines->pure_ai.count("reset_retry_state"), 1u);
  EXPECT_EQ(ai->apply_safe_repair(*repair_proposal_for("retry_ai")),
            "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。");
  EXPECT_EQ(engines->pure_ai.count("reschedule_analysis"), 1u);

  mt5.service->publish_status(600.0);
  EXPECT_THROW(ai->apply_safe_repair(*repair_proposal_for("sync_mt5_symbol")), RuntimeError);
}

TEST_F(AssistantTest, PreferencesWeighUrgencyAndPoliteness) {
  Json record = ai->capture_preference("ai2 更谨慎!!");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["initial_weight"], 23);
  EXPECT_EQ(record["targets"], Json::array({"ai2"}));
  EXPECT_EQ(record["direction"], "slightly_more_conservative");
  const auto hours = [](const Json& r) {
    return (epoch_seconds(*parse_iso_moment(r["expires_at"].get<std::string>())) -
            epoch_seconds(*parse_iso_moment(r["created_at"].get<std::string>()))) / 3600.0;
  };
  EXPECT_DOUBLE_EQ(hours(record), 24.0);
  EXPECT_EQ(record["summary"], "[pure_ai] ai2 更谨慎!!");

  record = ai->capture_preference("全部AI 放宽一点");
  EXPECT_EQ(record["initial_weight"], 13);
  EXPECT_EQ(record["targets"], Json::array({"all"}));
  EXPECT_EQ(record["direction"], "slightly_less_conservative");
  EXPECT_DOUBLE_EQ(hours(record), 168.0);

  EXPECT_TRUE(ai->capture_preference("ai1 你好").is_null());
  EXPECT_TRUE(ai->capture_preference("更谨慎一点").is_null());
}

// ---- Log evidence ------------------------------------------------------------------------------

TEST_F(AssistantTest, TimeWindowsFromTheQuestion) {
  struct Case {
    std::string question;
    std::chrono::minutes window;
  };
  const std::vector<Case> cases = {{"过去 90 分钟发生了什么", std::chrono::minutes(90)},
                                   {"最近 0 天", std::chrono::hours(24)},
                                   {"999999 小时", std::chrono::hours(43200)},
                                   {"今天怎么样", std::chrono::hours(24)},
                                   {"为什么没有交易", std::chrono::hours(6)}};
  for (const Case& c : cases) EXPECT_EQ(ai->_requested_window(c.question), c.window) << c.question;
}

TEST_F(AssistantTest, OtherScopesByNamedSymbolAtMostThree) {
  const fs::path btc = tree.account_folder("log_exchange", "BTCUSDT", "exchange_a1");
  tree.role_log(btc, "ai2", Json{{"output", Json{{"action", "PLAN_LONG"}, {"reason", "r"}, {"input_secret", "x"}}}});
  Json scopes = ai->_requested_scope_logs("BTC?");
  ASSERT_TRUE(scopes.contains("pure_exchange/BTCUSDT/exchange_a1")) << scopes.dump();
  EXPECT_EQ(scopes["pure_exchange/BTCUSDT/exchange_a1"]["ai2"]["record"],
            (Json{{"action", "PLAN_LONG"}, {"reason", "r"}}));

  // Profiled trader scopes sit one level deeper and carry their profile in the key.
  tree.role_log(tree.account_folder("log_exchange", "BTCUSDT", "exchange_a3", "swing"), "ai1", Json{{"summary", "p"}});
  EXPECT_TRUE(ai->_requested_scope_logs("btc").contains("pure_exchange/BTCUSDT/swing/exchange_a3"));

  tree.role_log(tree.account_folder("log_exchange", "BTCUSDT", "exchange_a2"), "ai1", Json{{"summary", "s"}});
  tree.role_log(tree.account_folder("log_mode2", "BTCUSD", "mt5_x"), "ai1", Json{{"summary", "q"}});
  scopes = ai->_requested_scope_logs("btc 怎么样");
  EXPECT_EQ(scopes.size(), 3u);
  EXPECT_TRUE(ai->_requested_scope_logs("？！").empty());
}

TEST_F(AssistantTest, RoleLogsSkipUnreadableFilesWithinTheNewestFive) {
  const fs::path log_root = root / "log_mode2" / "XAUUSDc" / "acct";
  engines->pure_ai.set_attributes(Json{{"log_root", log_root.string()}});
  tree.role_log(log_root, "ai1", Json{{"summary", "older valid"}}, 100.0, "old.txt");
  tree.text_file(log_root / "ai1" / "new.txt", "{broken", 10.0);
  EXPECT_EQ(ai->_latest_mode_logs("pure_ai", router->controller().engine_state())["ai1"]["record"]["summary"],
            "older valid");
  for (int i = 0; i < 5; ++i) tree.text_file(log_root / "ai1" / ("bad" + std::to_string(i) + ".json"), "x", i);
  EXPECT_FALSE(ai->_latest_mode_logs("pure_ai", router->controller().engine_state()).contains("ai1"));
}

TEST_F(AssistantTest, TimelineReadsTraderRecordsWithinTheWindow) {
  const fs::path log_root = root / "log_exchange" / "BTCUSDT" / "acct";
  engines->pure_ai.set_attributes(Json{{"log_root", log_root.string()}});
  const Moment now = mt5.clock.now();
  tree.role_log(log_root, "ai2",
                Json{{"time_beijing", beijing_iso_text(now - std::chrono::hours(7))},
                     {"output", Json{{"action", "NO_TRADE"}, {"reason", "七小时前"}}}});
  // The exchange trader stamps its records under `time`.
  tree.role_log(log_root, "ai2",
                Json{{"time", beijing_iso_text(now - std::chrono::minutes(30))},
                     {"output", Json{{"action", "PLAN_LONG"}, {"reason", "半小时前"}}}});
  const EngineState state = router->controller().engine_state();
  Json events = ai->_evidence_timeline("为什么没有交易", "pure_ai", state);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["action"], "PLAN_LONG");
  events = ai->_evidence_timeline("最近 8 小时", "pure_ai", state);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["reason"], "七小时前");  // ordered by moment
}

TEST_F(AssistantTest, TimelineReadsMartingaleJournalsAndKeepsTheLatestEighty) {
  const fs::path journal_dir = root / "journal";
  engines->martingale.set_attributes(Json{{"daily_reviewer", Json{{"journal_dir", journal_dir.string()}}}});
  use_mode("martingale");
  const Moment now = mt5.clock.now();
  std::vector<Json> records;
  for (int i = 0; i < 90; ++i) {
    records.push_back(Json{{"time_beijing", beijing_iso_text(now - std::chrono::minutes(100 - i))},
                           {"final_decision", Json{{"action", "PAUSE_EA"}, {"duration_minutes", i},
                                                   {"reason", "第" + std::to_string(i) + "次"}}},
                           {"ai1", Json{{"summary", "震荡"}}},
                           {"recent_exit_event", nullptr}});
  }
  tree.journal(journal_dir / "2023-11-15.jsonl", records);
  // A log line stamped before the newest decisions is ordered by its moment, not its text.
  const std::time_t stamp = static_cast<std::time_t>(epoch_seconds(now - std::chrono::seconds(15 * 60 + 30)));
  std::tm local{};
  localtime_r(&stamp, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  tree.app_log({std::string(text) + ",000 WARNING bridge heartbeat late", "2000-01-01 00:00:00,000 INFO quiet"});

  const Json events = ai->_evidence_timeline("今天", "martingale", router->controller().engine_state());
  ASSERT_EQ(events.size(), 80u);
  EXPECT_EQ(events[0]["action"], "PAUSE_EA");
  EXPECT_EQ(events[0]["duration_minutes"], 11);
  EXPECT_EQ(events[0]["ai1_summary"], "震荡");
  EXPECT_EQ(events[79]["reason"], "第89次");
  bool log_seen = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] == "system_log") {
      log_seen = true;
      EXPECT_EQ(events[i - 1]["duration_minutes"], 84);
    }
  }
  EXPECT_TRUE(log_seen);
}

// ---- Threads -----------------------------------------------------------------------------------

TEST_F(AssistantTest, TwoQuestionsAtOnceWhileEnginesChange) {
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    for (int i = 0; !stop; ++i) {
      engines->pure_ai.set_state(Json{{"mode", i % 2 ? "ANALYZING" : "IDLE"},
                                      {"last_ai", Json{{"ai1", Json{{"summary", std::to_string(i)}}}}}});
      engines->config.set(keys::pure_ai_min_reward_risk, 1.0 + (i % 3));
    }
  });
  std::vector<std::string> answers(2);
  std::thread chat([&] { answers[0] = ai->ask("现在状态", {}); });
  std::thread telegram([&] { answers[1] = ai->ask("最近 2 小时", {}, "telegram_direct"); });
  chat.join();
  telegram.join();
  stop = true;
  engine.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"好的", "好的"}));
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace brightloom
