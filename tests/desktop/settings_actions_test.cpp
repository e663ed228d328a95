/*
 * Checks the settings window's actions: cleaning pasted endpoint fields, wording failures for
 * display, probing an AI or decision service, and copying a program file into an MT5 data folder.
 * The probes return an optional error text, where no value means success. Their retry rule is
 * first pinned with a scripted client that records its calls, then the real clients run against
 * fake services to cover saved modes, proxies and logging. File tests work under a temporary
 * directory and look at the disk as well as at the returned notice.
 */
#include "brightloom/desktop/settings_actions.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/secret_store.h"
#include "support/captured_log.h"
#include "support/fake_ai_provider.h"
#include "support/fake_decision_service.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Answers each call with the next scripted outcome: an error text to throw, or success.
class ScriptedAiClient final : public AiClient {
 public:
  // An empty entry means success, and so does a call after the script has run out. A surplus
  // attempt therefore shows up in the size of calls, not as an exception.
  std::deque<std::optional<std::string>> script;
  std::vector<AiRequestOptions> calls;
  std::vector<ProviderRecord> records;

  Json request_json(const ProviderRecord& record, std::string_view, const Json&,
                    const AiRequestOptions& options) override {
    // Recorded before the throw below, so failed attempts are counted too.
    calls.push_back(options);
    records.push_back(record);
    std::optional<std::string> next = script.empty() ? std::nullopt : script.front();
    if (!script.empty()) script.pop_front();
    if (next) throw ProviderError(*next);
    return Json{{"ok", true}};
  }
};

TEST(TypedEndpoint, PastedValuesAreCleanedAndASchemeAdded) {
  // The URL is wrapped in zero-width spaces, quotes and a trailing slash, and the key starts with
  // a UTF-8 byte order mark. The hex escape ends at "s" because that is no hex digit; a key
  // starting with a digit or a to f would be swallowed into it.
  const TypedEndpoint typed =
      normalize_typed_endpoint("\u200b\"api.example.test/\"\u200b ", " 'model-x' ", "\xEF\xBB\xBFsk-1 ");
  EXPECT_EQ(typed.base_url, "https://api.example.test");
  EXPECT_EQ(typed.model, "model-x");
  EXPECT_EQ(typed.api_key, "sk-1");
  EXPECT_TRUE(typed.complete());
  // A model made of nothing but quotes cleans to an empty string, which is enough to make the
  // endpoint incomplete.
  EXPECT_FALSE(normalize_typed_endpoint("a.test", " \"\" ", "k").complete());
  const ProviderRecord record = ai_test_record("/p/provider.json", typed.base_url, typed.model, typed.api_key);
  EXPECT_EQ(record["max_tokens"], 64);
  EXPECT_EQ(record["request_attempts"], 1);
  EXPECT_EQ(record["name"], "自动识别");
  EXPECT_FALSE(ai_test_record("/p", "u", "m", "k", true).contains("max_tokens"));
}

TEST(SettingsFailureText, ShowsTheChineseWordingAndLeavesEnglishDetailToTheLog) {
  struct Case {
    // Has to throw something derived from std::exception, because the comparison sits in the
    // handler.
    std::function<void()> fail;
    const char* what;
    const char* area;
    const char* shown;
  };
  // Chinese wording survives and an English tail is dropped, with a pointer to the log added. A
  // message already fully worded in Chinese passes unchanged and gets no pointer. Text with no
  // Chinese is replaced by a general phrase, so "boom" becomes 程序内部错误. In the last case the
  // English sentence is cut from the middle, keeping the tag before it and the advice after it.
  const Case cases[] = {
      {[] { throw RuntimeError("Binance网络连接失败（已尝试官方线路 2/2）：Couldn't resolve host name"); },
       "读取交易所品种失败", "交易所读取",
       "读取交易所品种失败：Binance网络连接失败（已尝试官方线路 2/2）（详情已写入日志）"},
      {[] { throw RuntimeError("交易所账户文件无法解密：请重新保存账户"); }, "读取交易所账户失败", "账户读取",
       "读取交易所账户失败：交易所账户文件无法解密：请重新保存账户"},
      {[] { throw RuntimeError("Binance HTTP 503"); }, "读取交易所品种失败", "交易所读取",
       "读取交易所品种失败：HTTP服务错误（详情已写入日志）"},
      {[] { throw RuntimeError("boom"); }, "保存时发生异常", "程序内部",
       "保存时发生异常：程序内部错误（详情已写入日志）"},
      {[] {
         throw RuntimeError("[网络超时] Operation timed out after 15000 milliseconds。程序会自动重试；请检查代理。");
       },
       "读取交易所品种失败", "交易所读取",
       "读取交易所品种失败：[网络超时] 程序会自动重试；请检查代理。（详情已写入日志）"},
  };
  for (const Case& c : cases) {
    try {
      c.fail();
    } catch (const std::exception& error) {
      EXPECT_EQ(settings_failure_text(c.what, error, c.area), c.shown) << error.what();
    }
  }
}

TEST(AiConnectionTest, OnlyNetworkFailuresAreRepeatedDirectly) {
  struct Case {
    std::vector<std::optional<std::string>> script;
    std::size_t calls;
    std::optional<std::string> error;
  };
  // A timeout or refused connection earns one more attempt; an HTTP 401 does not, since a server
  // did answer. When both attempts fail, the second error is returned: refused, then 502, reports
  // the 502.
  const std::vector<Case> cases = {
      {{std::nullopt}, 1, std::nullopt},
      {{"[AI网络超时] timed out"}, 2, std::nullopt},
      {{"[AI网络错误] Connection refused", "[AI HTTP错误] HTTP 502"}, 2, "[AI HTTP错误] HTTP 502"},
      {{"[AI HTTP错误] HTTP 401 Unauthorized"}, 1, "[AI HTTP错误] HTTP 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    ScriptedAiClient client;
    client.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(run_ai_connection_test(client, ai_test_record("/p", "https://a.test", "m", "k")), c.error);
    // Fatal on mismatch, so the indexing below cannot run past the recorded calls.
    ASSERT_EQ(client.calls.size(), c.calls);
    EXPECT_TRUE(client.calls[0].display_only);
    EXPECT_FALSE(client.calls[0].direct_connection);
    EXPECT_DOUBLE_EQ(client.calls[0].timeout_seconds, 15.0);
    if (c.calls == 2) {
      EXPECT_TRUE(client.calls[1].direct_connection);
    }
  }
}

TEST(AiConnectionTest, ErrorTextIsWordedAndCut) {
  ScriptedAiClient client;
  client.script = {std::string(3000, 'x')};
  const auto error = run_ai_connection_test(client, ai_test_record("/p", "https://a.test", "m", "k"), "AI2");
  ASSERT_TRUE(error);
  // The limit covers the label as well: 3000 letters plus the "[AI2" prefix come back as 1000
  // characters in total.
  EXPECT_EQ(character_count(*error), 1000u);
  EXPECT_TRUE(error->starts_with("[AI2")) << *error;
}

class ProviderFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp, since members are initialized in declaration order and this path is built
  // from it.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::CapturedLog log;
  fs::path provider_path = tmp.path() / "private" / "provider.json";

  ProviderClient client() {
    ProviderClientOptions options;
    options.data_root = tmp.path();
    options.logger = log.logger();
    // Waiting is a no-op, so any pause the client asks for costs no test time.
    options.sleeper = [](double) {};
    return ProviderClient(options);
  }
};

TEST_F(ProviderFixture, ASavedPureQorvModeSkipsTheRequest) {
  fs::create_directories(provider_path.parent_path());
  // The mode is stored in both the provider file and the config before the client is built. It
  // blocks the probe even though the typed record names a fake that could answer.
  save_secret_json(provider_path, Json{{"ai_provider_mode", "qorv"}, {"provider", Json::object()}});
  update_config_file(tmp.path(), Json{{"ai_provider_mode", "qorv"}});
  testing::FakeAiProvider fake(testing::FakeAiFormat::kOpenAiChat);
  ProviderClient ai = client();
  const auto error =
      run_ai_connection_test(ai, ai_test_record(provider_path, fake.base_url(), fake.model(), "sk-typed"));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("当前保存为纯 Qorv 模式，未调用常规AI；如需测试，请先保存常规AI或组合模式。"),
            std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderFixture, AnUnreachableProxyIsBypassedAndTheKeyNeverLogged) {
  // Nothing listens on this port, so the proxied attempt fails as a network error and the direct
  // repeat has to reach the fake.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  ScopedEnv proxy("http_proxy", dead.c_str());
  testing::FakeAiProvider fake(testing::FakeAiFormat::kOpenAiChat);
  ProviderClient ai = client();
  const std::string key = "sk-typed-secret-4711";
  EXPECT_EQ(run_ai_connection_test(ai, ai_test_record(provider_path, fake.base_url(), fake.model(), key)),
            std::nullopt);
  EXPECT_GE(fake.requests().size(), 1u);

  // A refusal takes the error path, where the key could leak through the returned text or a log
  // line; both are searched.
  fake.answer(testing::FakeAiProvider::status(401));
  const auto error = run_ai_connection_test(ai, ai_test_record(provider_path, fake.base_url(), fake.model(), key));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find(key), std::string::npos);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(QorvConnectionTest, SendsTheAvailabilityQuestionAndReadsAnswers) {
  testing::FakeDecisionService fake;
  fake.answer(testing::FakeDecisionService::answers(Json{{"available", testing::qorv_choice_answer("yes")}}));
  QorvClient client(QorvClientOptions{{}, [](double) {}, {}});
  const ProviderRecord record = qorv_test_record(fake.base_url(), "qorv-x", "qk");
  EXPECT_EQ(run_qorv_connection_test(client, record), std::nullopt);
  ASSERT_EQ(fake.request_count(), 1u);
  const Json body = fake.body();
  EXPECT_EQ(body["model"], "qorv-x");
  EXPECT_EQ(body["questions"]["available"]["type"], "noul");
  EXPECT_EQ(body["questions"]["available"]["instructions"], "Is this a connectivity test?");
  EXPECT_EQ(fake.state_text(), "Quillmarsh connectivity test");

  // The request count runs on from the first probe, so 2 below means one request from each.
  fake.answer(testing::FakeDecisionService::status(401));
  const auto error = run_qorv_connection_test(client, record);
  ASSERT_TRUE(error);
  EXPECT_EQ(fake.request_count(), 2u);  // one attempt, no repeat for a refusal
}

class InstallTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Holds the bridge file but no EA.ex5, which gives the missing-source case. The data folder is
  // left for each test to create.
  fs::path install = tmp.path() / "install";
  fs::path data = tmp.path() / "terminal";
  void SetUp() override {
    fs::create_directories(install / "mql5");
    testing::write_file(install / "mql5" / "BrightloomBridge.ex5", "new bridge");
  }
};

TEST_F(InstallTest, NeedsTheDataFolderAndTheSource) {
  // The folder exists but lacks its MQL5 subfolder, so it is refused and the subfolder is not
  // created on the user's behalf.
  fs::create_directories(data);
  SettingsNotice notice = install_mt5_file(data.string(), "BrightloomBridge.ex5", "桥接程序", "Services", install);
  EXPECT_FALSE(notice.ok);
  EXPECT_EQ(notice.title, "安装失败");
  EXPECT_EQ(notice.text, "请先自动识别或选择正确的MT5数据目录。");
  EXPECT_FALSE(fs::exists(data / "MQL5"));

  fs::create_directories(data / "MQL5");
  // The missing source has to be noticed before the target folder is made, or an empty Experts
  // would be left behind.
  notice = install_mt5_file(data.string(), "EA.ex5", "交易EA", "Experts", install);
  EXPECT_EQ(notice.text, "此版本没有附带交易EA文件，无法安装；请从官方安装包安装最新版后再试。MT5中的文件未作任何改动。");
  EXPECT_FALSE(fs::exists(data / "MQL5" / "Experts"));
}

TEST_F(InstallTest, ReplacesAnExistingFileThroughTheStagingName) {
  const fs::path target = data / "MQL5" / "Services" / "BrightloomBridge.ex5";
  fs::create_directories(target.parent_path());
  testing::write_file(target, "old bridge");
  // Stands for an earlier copy that was cut short; it must neither block the new one nor remain
  // afterwards.
  testing::write_file(target.string() + ".updating", "leftover");
  // The path is passed with quotes and spaces around it, as when pasted, and still has to resolve.
  const SettingsNotice notice =
      install_mt5_file(" \"" + data.string() + "\" ", "BrightloomBridge.ex5", "桥接程序", "Services", install);
  EXPECT_TRUE(notice.ok) << notice.text;
  EXPECT_EQ(notice.title, "安装完成");
  EXPECT_TRUE(notice.text.starts_with("桥接程序 已复制到：\n" + target.parent_path().string() + "\n\n"));
  EXPECT_EQ(testing::read_file(target), "new bridge");
  EXPECT_FALSE(fs::exists(target.string() + ".updating"));
  // The copy keeps the source's modification time instead of the time of installation.
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(install / "mql5" / "BrightloomBridge.ex5"));
}

}  // namespace
}  // namespace brightloom
