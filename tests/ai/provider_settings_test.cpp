#include "brightloom/ai/provider_settings.h"

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings_internal.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/secret_store.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class ProviderSettingsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  fs::path root = tmp / "data";
  fs::path provider_file = root / "private/provider.json";

  void save_provider(const Json& settings) { save_secret_json(provider_file, settings); }
  void save_config(const std::string& text) { write_file(root / "config.json", text); }
  ProviderSettings load() { return load_provider_settings(provider_file, root); }

  static Json settings(std::string mode, Json qorv_key = "") {
    return Json{{"ai_provider_mode", mode},
                {"provider",
                 {{"name", "自动识别"},
                  {"base_url", "https://common.example"},
                  {"model", "common-model"},
                  {"api_key", "sk-KEYMARKcommon1"},
                  {"api_format", "auto"},
                  {"max_tokens", 2048},
                  {"advanced",
                   {{"ai2",
                     {{"name", "自动识别"},
                      {"base_url", "https://ai2.example"},
                      {"model", "ai2-model"},
                      {"api_key", "sk-KEYMARKai2key"},
                      {"api_format", "anthropic"}}},
                    {"ai4", {{"base_url", "https://ai4.example"}, {"model", "ai4-model"}, {"api_key", "  "}}}}},
                  {"qorv", {{"name", "ignored"}, {"base_url", ""}, {"model", ""}, {"api_key", qorv_key}}}}}};
  }
};

TEST(ProviderValueTest, NormalisesPastedKeysAndUrls) {
  EXPECT_EQ(normalize_provider_value(Json("\"sk-abc\xE2\x80\x8B\"")), "sk-abc");
  EXPECT_EQ(normalize_provider_value(Json("\xEF\xBB\xBF  ' model-x '  ")), "model-x");
  EXPECT_EQ(normalize_provider_value(Json("'x\"")), "'x\"");
  EXPECT_EQ(normalize_provider_value(Json("\"")), "\"");
  EXPECT_EQ(normalize_provider_value(Json()), "");
  EXPECT_EQ(normalize_provider_value(Json(42)), "42");
  // Dashboards paste no-break and ideographic spaces around keys.
  EXPECT_EQ(normalize_provider_value(Json("\xC2\xA0sk-abc\xE3\x80\x80")), "sk-abc");
  EXPECT_EQ(normalize_provider_value(Json("\xC2\xA0' model-y '\xC2\xA0")), "model-y");
  EXPECT_EQ(normalize_base_url(Json("\xE3\x80\x80relay.example/v1/\xC2\xA0")), "https://relay.example/v1");
  EXPECT_EQ(normalize_base_url(Json("api.example.com//")), "https://api.example.com");
  EXPECT_EQ(normalize_base_url(Json(" http://127.0.0.1:8080/v1/ ")), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(normalize_base_url(Json("")), "");
}

TEST_F(ProviderSettingsTest, ConfigModeOverridesOnlyForTheSameFile) {
  save_provider(settings("regular"));
  // No config.json: the file's own mode.
  ProviderSettings loaded = load();
  EXPECT_EQ(_provider_mode(loaded), "regular");
  EXPECT_EQ(loaded["_provider_config_path"], fs::weakly_canonical(provider_file).string());

  save_config(R"({"provider_config": "private/provider.json", "ai_provider_mode": " Hybrid "})");
  EXPECT_EQ(_provider_mode(load()), "hybrid");

  save_config("\xEF\xBB\xBF{\"ai_provider_mode\": \"qorv\"}");  // default path, byte-order mark
  EXPECT_EQ(_provider_mode(load()), "qorv");

  save_config(R"({"provider_config": ")" + (root / "private/other.json").string() + R"(", "ai_provider_mode": "qorv"})");
  EXPECT_EQ(_provider_mode(load()), "regular");

  save_config(R"({"ai_provider_mode": "turbo"})");
  EXPECT_EQ(_provider_mode(load()), "regular");
}

TEST_F(ProviderSettingsTest, UnreadableConfigStopsTheLoad) {
  save_provider(settings("regular"));
  for (const std::string text : {"[1, 2]", "{broken", ""}) {
    save_config(text);
    try {
      load();
      ADD_FAILURE() << "loaded with config.json " << text;
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()), PROVIDER_CONFIG_READ_ERROR);
    }
  }
}

TEST_F(ProviderSettingsTest, MissingProviderFileGivesEmptySettingsAndSealedFilesStayPrivate) {
  save_config(R"({"ai_provider_mode": "hybrid"})");
  ProviderSettings loaded = load();
  EXPECT_EQ(_provider_mode(loaded), "hybrid");
  EXPECT_FALSE(loaded.contains("provider"));
  ProviderRecord record = provider_for_role(loaded, "ai1", "trader");
  EXPECT_EQ(record.value("api_key", ""), "");
  EXPECT_EQ(record["_provider_config_path"], loaded["_provider_config_path"]);

  // A damaged protected file is the secret store's error, not an empty record.
  write_file(provider_file, R"({"_secret_format":"quillmarsh-dpapi-json-v1","blob":"AAAA"})");
  EXPECT_THROW(load(), SecretStoreError);
}

TEST(ProviderModeTest, ReadsTopLevelThenOlderPlace) {
  EXPECT_EQ(_provider_mode(Json{{"ai_provider_mode", " QORV "}}), "qorv");
  EXPECT_EQ(_provider_mode(Json{{"ai_provider_mode", ""}, {"provider", {{"ai_provider_mode", "hybrid"}}}}), "hybrid");
  EXPECT_EQ(_provider_mode(Json{{"provider", {{"ai_provider_mode", "odd"}}}}), "regular");
  EXPECT_EQ(_provider_mode(Json::array()), "regular");
}

TEST(QorvProviderTest, BuildsTheDecisionServiceRecord) {
  ProviderRecord record = _qorv_provider(Json{{"provider", {{"qorv", {{"name", "X"}, {"api_key", " 'qk' "}}}}}});
  EXPECT_EQ(record, (Json{{"name", "Qorv"},
                          {"base_url", "https://api.qorv.ai/v1/ulvaneone"},
                          {"model", "qorv-latest"},
                          {"api_key", "qk"},
                          {"_provider_kind", "qorv_ulvane_one"}}));
  // The top-level block wins over the one inside provider.
  record = _qorv_provider(Json{{"qorv", {{"base_url", "q.local/"}, {"model", "m2"}}},
                               {"provider", {{"qorv", {{"api_key", "inner"}}}}}});
  EXPECT_EQ(record["base_url"], "https://q.local");
  EXPECT_EQ(record["model"], "m2");
  EXPECT_EQ(record["api_key"], "");
  EXPECT_FALSE(qorv_is_configured(Json{{"provider", {{"qorv", {{"api_key", ""}}}}}}));
  EXPECT_TRUE(qorv_is_configured(Json{{"provider", {{"qorv", {{"api_key", "k"}}}}}}));
}

// What each mode gives each caller: "regular", "compact", "qorv" or "none".
TEST_F(ProviderSettingsTest, RoutesRolesAndScopesByMode) {
  struct Case {
    std::string mode;
    std::string qorv_key;
    std::string role;
    std::string scope;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"qorv", "", "ai1", "assistant", "none"},
      {"qorv", "", "ai2", "daily_review", "none"},
      {"qorv", "", "ai3", "trader", "none"},
      {"qorv", "", "assistant", "", "none"},
      {"qorv", "", "ai2", "trader", "qorv"},
      {"qorv", "", "ai1", "two_step", "qorv"},
      {"qorv", "", "ai4", "pure_qorv", "qorv"},
      {"qorv", "", "ai2", "", "qorv"},
      {"qorv", "", "ai1", "somewhere_else", "none"},
      {"hybrid", "", "ai1", "trader", "regular"},
      {"hybrid", "qk", "ai1", "trader", "qorv"},
      {"hybrid", "qk", "classifier", "", "qorv"},
      {"hybrid", "qk", "ai1", "assistant", "regular"},
      {"hybrid", "qk", "ai2", "trader", "compact"},
      {"hybrid", "qk", "AI4", " Hybrid ", "compact"},
      {"hybrid", "qk", "ai2", "daily_review", "regular"},
      {"hybrid", "qk", "ai2", "", "regular"},
      {"regular", "qk", "ai1", "trader", "regular"},
      {"regular", "qk", "ai2", "martingale", "regular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.role + " " + c.scope);
    ProviderRecord record = provider_for_role(settings(c.mode, c.qorv_key), c.role, c.scope);
    const std::string role = c.role.empty() ? "ai1" : loose::lower(loose::trim(c.role));
    const std::string scope = loose::lower(loose::trim(c.scope));
    if (c.expected == "none") {
      EXPECT_EQ(record, (Json{{"_request_disabled", "纯Qorv模式不调用常规AI"},
                              {"_role", loose::lower(c.role)},
                              {"_scope", scope}}));
    } else if (c.expected == "qorv") {
      EXPECT_EQ(record["_provider_kind"], "qorv_ulvane_one");
      EXPECT_EQ(record["name"], "Qorv");
      EXPECT_EQ(record["_role"], role);
      if (!scope.empty() || c.mode == "qorv") {
        EXPECT_EQ(record["_scope"], scope);
      }
    } else {
      EXPECT_FALSE(record.contains("_provider_kind"));
      EXPECT_FALSE(record.contains("advanced"));
      EXPECT_EQ(record.value("_prompt_profile", ""), c.expected == "compact" ? "compact" : "");
      if (!scope.empty()) {
        EXPECT_EQ(record["_scope"], scope);
        EXPECT_EQ(record["_role"], loose::lower(loose::trim(c.role)));
      }
    }
  }
}

TEST_F(ProviderSettingsTest, PerRoleEntriesNeedBaseUrlModelAndKey) {
  const Json all = settings("regular");
  ProviderRecord ai2 = provider_for_role(all, "AI2", "trader");
  EXPECT_EQ(ai2["base_url"], "https://ai2.example");
  EXPECT_EQ(ai2["model"], "ai2-model");
  EXPECT_EQ(ai2["api_key"], "sk-KEYMARKai2key");
  EXPECT_EQ(ai2["api_format"], "anthropic");
  EXPECT_EQ(ai2["max_tokens"], 2048);  // the common block's

  ProviderRecord ai4 = provider_for_role(all, "ai4", "trader");  // blank key: the common provider
  EXPECT_EQ(ai4["base_url"], "https://common.example");
  EXPECT_EQ(ai4["api_key"], "sk-KEYMARKcommon1");

  // The older top-level place of the entries counts only without an inner object.
  Json older = all;
  older["advanced"] = older["provider"]["advanced"];
  older["provider"].erase("advanced");
  EXPECT_EQ(provider_for_role(older, "ai2")["model"], "ai2-model");
  older["provider"]["advanced"] = Json::object();
  EXPECT_EQ(provider_for_role(older, "ai2")["model"], "common-model");
}

TEST_F(ProviderSettingsTest, LoadedSettingsGiveRecordsTheirFile) {
  save_provider(settings("regular"));
  const ProviderSettings loaded = load();
  ProviderRecord unscoped = provider_for_role(loaded, "ai1");
  EXPECT_EQ(unscoped["_provider_config_path"], loaded["_provider_config_path"]);
  EXPECT_EQ(unscoped["_role"], "ai1");
  EXPECT_EQ(unscoped["_scope"], "");
  EXPECT_FALSE(_regular_request_blocked(unscoped, root));

  save_config(R"({"ai_provider_mode": "qorv"})");
  EXPECT_TRUE(_regular_request_blocked(unscoped, root));
  EXPECT_FALSE(_regular_request_blocked(Json{{"model", "m"}}, root));
  save_config("[]");
  EXPECT_THROW(_regular_request_blocked(unscoped, root), ProviderError);
}

TEST(SkippedRequestTest, IsRecognised) {
  const Json skipped = _skipped_regular_request();
  EXPECT_EQ(skipped, (Json{{"_request_skipped", true}, {"reason", "纯Qorv模式不调用常规AI"}}));
  EXPECT_TRUE(is_skipped_request(skipped));
  EXPECT_FALSE(is_skipped_request(Json{{"action", "HOLD"}}));
}

}  // namespace
}  // namespace brightloom
