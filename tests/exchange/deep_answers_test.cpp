// Answers nested far beyond any plan (30 000 and 100 000 brackets) reach the trader, martingale,
// hybrid and exchange roles through the real provider client: each ends as a refused role call,
// never a crash, and nothing the role writes or logs comes near a megabyte.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_formats.h"
#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/hybrid/hybrid_prompts.h"
#include "brightloom/hybrid/hybrid_roles.h"
#include "brightloom/martingale/ai.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/captured_log.h"
#include "support/exchange_engine_fixture.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeAiFormat;
using testing::FakeAiProvider;

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr const char* kKey = "sk-deep-answer-test";

// A model text of `depth` nested arrays inside a plan-looking object.
std::string deep_answer(std::size_t depth) {
  return "{\"action\":\"PLAN_LONG\",\"notes\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
}

const std::vector<std::size_t>& depths() {
  static const std::vector<std::size_t> values = {30000, 100000};
  return values;
}

// Every file under `root` and every captured line stays under a megabyte.
void expect_records_small(const fs::path& root, const std::vector<std::string>& lines = {}) {
  std::size_t total = 0;
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), kMegabyte);
    total += line.size();
  }
  EXPECT_LT(total, kMegabyte);
  if (!fs::exists(root)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      EXPECT_LT(entry.file_size(), kMegabyte) << entry.path();
    }
  }
}

ProviderClientOptions client_options(const fs::path& root, const Clock* clock, LoggerPtr logger = nullptr) {
  ProviderClientOptions options;
  options.data_root = root;
  options.clock = clock;
  options.sleeper = [](double) {};
  options.logger = std::move(logger);
  return options;
}

// ---- The shared readers --------------------------------------------------------------------------

TEST(DeepAnswers, TheProviderClientRefusesThemAsAFailedCall) {
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
  testing::CapturedLog log;
  testing::FakeClock clock;
  // A fresh back-off table per call, so each refusal is the reader's and not the back-off's.
  auto request = [&](const ProviderRecord& record) {
    FailureBackoff backoff;
    FormatCache cache;
    ProviderClientOptions options = client_options(tmp / "data", &clock, log.logger());
    options.backoff = &backoff;
    options.format_cache = &cache;
    return ProviderClient(options).request_json(record, "You are AI1", Json::object(), {});
  };
  ProviderRecord record = Json{{"base_url", fake.base_url()}, {"model", fake.model()}, {"api_key", kKey},
                               {"api_format", "openai_chat"}, {"request_attempts", 1}};
  for (std::size_t depth : depths()) {
    fake.answer(fake.model_text(deep_answer(depth)));
    try {
      request(record);
      ADD_FAILURE() << depth;
    } catch (const ProviderError& refused) {
      EXPECT_TRUE(std::string(refused.what()).ends_with(ANSWER_TOO_DEEP_ERROR)) << refused.what();
    }
    // The whole envelope nested that deep: refused the same way.
    testing::FakeResponse envelope;
    envelope.status = 200;
    envelope.body = std::string(depth, '[') + std::string(depth, ']');
    fake.answer(envelope);
    try {
      request(record);
      ADD_FAILURE() << depth;
    } catch (const ProviderError& refused) {
      EXPECT_TRUE(std::string(refused.what()).ends_with(ANSWER_TOO_DEEP_ERROR)) << refused.what();
    }
  }
  // A plan of ordinary depth still reads.
  fake.answer(fake.model_text(deep_answer(8)));
  EXPECT_EQ(request(record)["action"], "PLAN_LONG");
  expect_records_small(tmp.path(), log.lines());
}

// ---- Trader -----------------------------------------------------------------------------------------

class TraderDeepAnswers : public pure_ai::analysis_testing::AnalysisEngineTest {
 protected:
  void TestBody() override {}
};

TEST(DeepAnswers, TheTraderRefusesTheAnalysisAndPlacesNothing) {
  for (std::size_t depth : depths()) {
    for (auto prompt : {testing::TraderPrompt::kAi1, testing::TraderPrompt::kAi2}) {
      TraderDeepAnswers t;
      t.ai.answer(testing::TraderPrompt::kAi2, pure_ai::analysis_testing::limit_long_plan());
      t.ai.fail(prompt, t.ai.provider().model_text(deep_answer(depth)));
      auto engine = t.make();
      // The refused call leaves the analysis as the loop's edge receives it (and shows as a wait).
      std::string refusal;
      try {
        engine->_analyze(t.account());
      } catch (const ProviderError& refused) {
        refusal = refused.what();
      }
      EXPECT_TRUE(refusal.ends_with(ANSWER_TOO_DEEP_ERROR)) << depth << ": " << refusal;
      EXPECT_GE(t.ai.count(prompt), 1u) << depth;
      EXPECT_TRUE(t.commands_named("pure_ai_place").empty()) << depth;
      expect_records_small(t.root, {t.log_text.text(), refusal});
    }
  }
}

// ---- Exchange trader ----------------------------------------------------------------------------

TEST(DeepAnswers, TheExchangeTraderRefusesTheAnalysisAndChangesNoOrder) {
  for (std::size_t depth : depths()) {
    // The engine's threads use the provider, its back-off and format tables: they outlive it.
    testing::ScopedNoProxy no_proxy;
    FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
    FailureBackoff backoff;
    FormatCache cache;
    testing::ExchangeEngineFixture f{"binance"};
    fake.answer(fake.model_text(deep_answer(depth)));
    const fs::path provider_file = testing::write_provider_file(f.root(), testing::fake_provider_settings(fake, kKey));
    f.config.set(keys::provider_config, provider_file);
    ProviderClientOptions client = client_options(f.root(), &f.clock);
    client.backoff = &backoff;
    client.format_cache = &cache;
    ExchangeEngineOptions options;
    options.ai = std::make_shared<pure_ai::AiClient>(provider_file, std::make_shared<ProviderClient>(client), f.root());
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    ExchangeEngine& engine = f.make(std::move(options));
    engine.enable();
    engine.run_pass();
    const ExchangeState state = engine.status();
    EXPECT_NE(state.message.find("64"), std::string::npos) << state.message;
    EXPECT_GE(fake.request_count(), 1u) << depth;
    EXPECT_EQ(f.order_changes(), 0u) << depth;
    EXPECT_FALSE(f.trade_active());
    expect_records_small(f.root());
  }
}

// ---- Martingale -----------------------------------------------------------------------------------

TEST(DeepAnswers, TheMartingaleAnalysisEndsInAPauseWithASmallRecord) {
  for (std::size_t depth : depths()) {
    for (const char* marker : {"You are AI1", "You are AI2"}) {
      testing::TempDir tmp;
      testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
      testing::ScopedNoProxy no_proxy;
      const fs::path root = tmp / "data";
      FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
      fake.set_unrouted(fake.model_text(deep_answer(depth)));
      if (std::string(marker) == "You are AI2") fake.route("You are AI1", fake.success(Json{{"summary", "区间"}}));
      fake.route(marker, fake.model_text(deep_answer(depth)));
      testing::FakeMt5 mt5;
      martingale::Mt5MartingaleBridge venue{*mt5.bridge};
      FailureBackoff backoff;
      FormatCache cache;
      ProviderClientOptions client = client_options(root, &mt5.clock);
      client.backoff = &backoff;
      client.format_cache = &cache;
      martingale::AiControllerOptions options;
      options.client = std::make_shared<ProviderClient>(client);
      options.clock = &mt5.clock;
      options.calendar_base_url = "http://127.0.0.1:1";
      const fs::path provider_file = testing::write_provider_file(root, testing::fake_provider_settings(fake, kKey));
      martingale::AiController ai(provider_file, &venue, nullptr, "XAUUSDc", "", options);
      mt5.service->set_market(testing::FakeMarket{});
      martingale::AnalyzeRequest request;
      request.market = mt5.bridge->read_market("XAUUSDc", 2.0);
      request.account = mt5.bridge->read_state();
      const martingale::Decision decision = ai.analyze(request);
      EXPECT_EQ(decision.action, "PAUSE_EA") << depth << " " << marker;
      EXPECT_TRUE(decision.reason.starts_with("AI分析失败：")) << decision.reason;
      EXPECT_LT(decision.reason.size(), 4096u);
      EXPECT_GE(fake.bodies_with(marker).size(), 1u);
      expect_records_small(root);
    }
  }
}

// ---- Hybrid ---------------------------------------------------------------------------------------

TEST(DeepAnswers, AHybridRoleCallFailsWithoutTheAnswerInItsLog) {
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  const fs::path root = tmp / "data";
  FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
  testing::write_provider_file(root, testing::fake_provider_settings(fake, kKey));
  testing::write_file(root / "config.json", Json{{"ai_provider_mode", "regular"}}.dump());
  Config config = Config::defaults(root);
  testing::CapturedLog log;
  testing::CapturedLog client_log;
  testing::FakeClock clock;
  std::optional<ScopePaths> scope;
  HybridRoleContext context;
  context.config = &config;
  context.root = root;
  context.logger = log.logger();
  context.clock = &clock;
  context.requester = [&](const ProviderRecord& record, std::string_view prompt, const Json& content,
                          const AiRequestOptions& call) {
    FailureBackoff backoff;  // fresh per call: each refusal is the reader's
    FormatCache cache;
    ProviderClientOptions client = client_options(root, &clock, client_log.logger());
    client.backoff = &backoff;
    client.format_cache = &cache;
    return ProviderClient(std::move(client)).request_json(record, prompt, content, call);
  };
  context.scope = [&] { return scope; };
  context.bind_unbound_scope = [&] {
    scope = ScopePaths(root, "hybrid", config.get(keys::trading_symbol), "unbound", "medium");
    scope->ensure();
    return *scope;
  };
  HybridRoleCaller roles(std::move(context));
  for (std::size_t depth : depths()) {
    for (const auto& [role, prompt] : {std::pair{std::string("ai1"), HYBRID_AI1_PROMPT}, std::pair{std::string("ai2"), HYBRID_AI2_PROMPT}}) {
      fake.answer(fake.model_text(deep_answer(depth)));
      EXPECT_ANY_THROW(roles._call(role, prompt, Json{{"cycle_id", "c-" + std::to_string(depth)}})) << role;
    }
  }
  EXPECT_GE(fake.request_count(), 4u);
  std::vector<std::string> lines = log.lines();
  for (const std::string& line : client_log.lines()) lines.push_back(line);
  expect_records_small(root, lines);
}

}  // namespace
}  // namespace brightloom
