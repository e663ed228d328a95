/*
 * Checks how stored settings become the values the settings window shows, and the rules that
 * window applies to them. The fixture tests write protected files, config.json or terminal files
 * under a temporary folder, call load_settings_form, and compare the resulting texts, flags and
 * notes. Loading looks at the disk each time, so a test changes a file and loads again to see the
 * difference. The plain tests further down call the label tables, widget rules, role table and
 * provider merge directly with values in memory.
 */
#include "brightloom/desktop/settings_form.h"

#include <gtest/gtest.h>

#include "brightloom/runtime/secret_store.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class SettingsFormTest : public ::testing::Test {
 protected:
  // Members are built in this order, and it matters: config_home and config both take their paths
  // from tmp, and the environment variable is already set when Config::defaults runs.
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  Config config = Config::defaults(tmp.path());

  // Read from config at each call, so a test that changes the key also moves the path used by
  // seal.
  std::filesystem::path provider_path() const { return config.get(keys::provider_config); }
  std::filesystem::path telegram_path() const { return config.get(keys::telegram_config); }
  void seal(const std::filesystem::path& path, const Json& object) {
    // Makes the parent folder first, because the temporary folder starts empty and the sealed file
    // may lie in a subfolder of it.
    std::filesystem::create_directories(path.parent_path());
    save_secret_json(path, object);
  }
};

TEST_F(SettingsFormTest, NumbersShowInTheirFormsAndTheStoredEndHourStays) {
  // Two whole numbers with different text forms: the loss -10.0 is shown as "-10", while the
  // drawdown 100.0 keeps its decimal and is shown as "100.0".
  config.set(keys::exit_max_floating_loss, -10.0);
  config.set(keys::high_drawdown_safe_exit, 100.0);
  // 24 lies outside the 0 to 23 that a save accepts, yet the form must show it as stored and not
  // turn it into another hour.
  config.set(keys::trading_end_hour_beijing, 24);
  const SettingsForm form = load_settings_form(config, {});
  EXPECT_EQ(form.text("loss"), "-10");
  EXPECT_EQ(form.text("high_drawdown"), "100.0");
  EXPECT_EQ(form.text("trading_end_hour"), "24");
  EXPECT_EQ(form.text("symbol"), config.get(keys::trading_symbol));
  EXPECT_TRUE(form.flag("martingale_ai_stop_enabled"));
  EXPECT_FALSE(form.flag("pure_ai_disable_market"));
  EXPECT_TRUE(form.flag("pure_ai_disable_stop"));
  // Every form key has a value of its kind.
  for (const SettingsFormField& field : settings_form_fields()) {
    // Flags and texts live in separate maps, so the field's kind decides which one must hold the
    // key. A field added to the list without a loaded value fails here under its own name.
    if (field.kind == FormKind::Flag) {
      EXPECT_TRUE(form.flags.count(field.key)) << field.key;
    } else {
      EXPECT_TRUE(form.texts.count(field.key)) << field.key;
    }
  }
  // The expected wording holds -10 without a decimal, the same form as the loss field above.
  EXPECT_EQ(form.ai4_check_text, "开启（关闭后固定按 -10 USC 盈亏目标退出）");
}

TEST_F(SettingsFormTest, OddOrUnreadableProtectedFilesGiveTheDefaults) {
  // Both values are valid JSON and are sealed properly; only the type of "provider" is wrong, an
  // array and then a string where an object is read.
  for (const Json& provider : {Json::array({1, 2}), Json("text")}) {
    seal(provider_path(), Json{{"provider", provider}});
    // The Telegram file stays sound, which shows that a bad provider file costs only the provider
    // fields.
    seal(telegram_path(), Json{{"BotToken", "123:abc"}});
    const SettingsForm form = load_settings_form(config, {});
    EXPECT_EQ(form.text("model"), "deepseek-chat");
    EXPECT_EQ(form.text("base_url"), DEFAULT_PROVIDER_BASE_URL);
    EXPECT_EQ(form.text("api_key"), "");
    EXPECT_EQ(form.text("qorv_model"), "qorv-latest");
    EXPECT_EQ(form.text("qorv_base_url"), DEFAULT_QORV_BASE_URL);
    EXPECT_FALSE(form.advanced_enabled);
    EXPECT_EQ(form.text("bot_token"), "123:abc");
  }
  // Bytes the secret store cannot open read as empty files.
  testing::write_file(provider_path(), "quillmarsh-secret-v9 garbage");
  // Overwrites the sealed file that gave "123:abc" in the loop, so the empty token below comes
  // from the unreadable bytes and not from a file that was missing all along.
  testing::write_file(telegram_path(), "\x01\x02 not json");
  const SettingsForm form = load_settings_form(config, {});
  EXPECT_EQ(form.text("model"), "deepseek-chat");
  EXPECT_EQ(form.text("bot_token"), "");
  EXPECT_EQ(form.text("telegram_chat_id"), "");
}

TEST_F(SettingsFormTest, ProviderFileFillsTheAiFieldsAndTheAdvancedTable) {
  // The qorv part has no base_url on purpose: that one field must fall back to its default while
  // its neighbours come from the file.
  seal(provider_path(), Json{{"provider",
                              {{"model", "m1"},
                               {"base_url", "https://a.test"},
                               {"api_key", "sk-1"},
                               {"qorv", {{"model", "q1"}, {"api_key", "qk"}}},
                               {"advanced", {{"ai2", {{"model", "m2"}}}}}}}});
  // Blanks and capitals in the stored mode are cleaned while loading: " QORV " is shown as "qorv".
  config.set(keys::ai_provider_mode, " QORV ");
  const SettingsForm form = load_settings_form(config, {});
  EXPECT_EQ(form.text("model"), "m1");
  EXPECT_EQ(form.text("api_key"), "sk-1");
  EXPECT_EQ(form.text("qorv_model"), "q1");
  EXPECT_EQ(form.text("qorv_base_url"), DEFAULT_QORV_BASE_URL);
  EXPECT_EQ(form.text("qorv_api_key"), "qk");
  // Nothing in the file says that the advanced table is on; a role stored under "advanced" is
  // enough.
  EXPECT_TRUE(form.advanced_enabled);
  EXPECT_EQ(form.advanced["ai2"]["model"], "m2");
  EXPECT_EQ(form.text("ai_provider_mode"), "qorv");
}

// The form shows the stored venue; that MT5 cannot run yet is said beside it, not hidden by
// showing (and then saving) another venue.
TEST_F(SettingsFormTest, TraderVenueIsTheStoredOneAndAnUnusableMt5IsNoted) {
  // A program path with no file behind it is what makes the mt5 venue unusable in this test.
  config.set(keys::mt5_executable, (tmp.path() / "missing" / "terminal64.exe").string());
  config.set(keys::pure_ai_venue, "mt5");
  // "gone" matches neither account passed below, so its label comes out empty, while "a1" finds
  // its account.
  config.set(keys::pure_ai_exchange_account_id, "gone");
  config.set(keys::martingale_exchange_account_id, "a1");
  const SettingsForm form = load_settings_form(
      config, {ExchangeAccount{"a1", "okx", "主账户", false}, ExchangeAccount{"b2", "binance", "Demo", true}});
  EXPECT_EQ(form.text("pure_ai_venue"), "mt5");
  EXPECT_TRUE(mt5_venue_unusable(form));
  // Each variant starts from a copy of the loaded form, so it differs from it only in the texts
  // changed here.
  SettingsForm usable = form;
  usable.texts["mt5_executable"] = (tmp.path() / "terminal64.exe").string();
  usable.texts["mt5_data_dir"] = (tmp.path() / "terminal").string();
  // Usability is judged from the disk, so the program file and the MQL5 and config folders must
  // exist before the check below.
  testing::write_file(tmp.path() / "terminal64.exe", "MZ");
  std::filesystem::create_directories(tmp.path() / "terminal" / "MQL5");
  std::filesystem::create_directories(tmp.path() / "terminal" / "config");
  EXPECT_FALSE(mt5_venue_unusable(usable));
  SettingsForm exchange = form;
  // The program path is still the missing one; with the exchange venue chosen it no longer counts.
  exchange.texts["pure_ai_venue"] = "exchange";
  EXPECT_FALSE(mt5_venue_unusable(exchange));
  // Stops the test here if the list is short, since the next line reads its first entry.
  ASSERT_EQ(form.accounts.size(), 2u);
  // A label joins the account's name and its exchange in capitals, so "a1" on okx becomes "主账户 ·
  // OKX". The lines below use the label in both directions, id to label and label back to id.
  EXPECT_EQ(form.accounts[0].first, "主账户 · OKX");
  EXPECT_EQ(form.account_label(form.text("martingale_exchange_account_id")), "主账户 · OKX");
  EXPECT_EQ(form.account_label(form.text("pure_ai_exchange_account_id")), "");
  EXPECT_EQ(form.account_id("Demo · BINANCE"), "b2");
}

// A new terminal binding is saved in config.json but reaches the live record only at the next
// start: the form shows what was saved, and says so.
TEST_F(SettingsFormTest, MtPathsComeFromTheSavedFileAndAPendingBindingIsMarked) {
  const std::filesystem::path root = tmp.path() / "data";
  const std::string old_exe = (tmp.path() / "old" / "terminal64.exe").string();
  const std::string new_exe = (tmp.path() / "new" / "terminal64.exe").string();
  config.set(keys::mt5_executable, old_exe);
  config.set(keys::mt5_data_dir, (tmp.path() / "old").string());
  // The saved file and the live config name the same paths at first, so nothing is pending.
  testing::write_file(root / "config.json",
                      Json{{"mt5_executable", old_exe}, {"mt5_data_dir", (tmp.path() / "old").string()}}.dump());
  // The third argument makes the loader read config.json in that folder. The live config keeps the
  // old paths through the whole test, so each change in the form comes from the file.
  SettingsForm form = load_settings_form(config, {}, root);
  EXPECT_EQ(form.text("mt5_executable"), old_exe);
  EXPECT_FALSE(form.binding_pending);

  testing::write_file(root / "config.json",
                      Json{{"mt5_executable", new_exe}, {"mt5_data_dir", (tmp.path() / "new").string()}}.dump());
  form = load_settings_form(config, {}, root);
  EXPECT_EQ(form.text("mt5_executable"), new_exe);
  EXPECT_EQ(form.text("mt5_data_dir"), (tmp.path() / "new").string());
  // Pending means that the saved paths differ from the live ones.
  EXPECT_TRUE(form.binding_pending);

  // An unreadable file leaves the live paths.
  testing::write_file(root / "config.json", "{ not json");
  form = load_settings_form(config, {}, root);
  EXPECT_EQ(form.text("mt5_executable"), old_exe);
  EXPECT_FALSE(form.binding_pending);

  // Keys removed by hand, or emptied, hold no binding: the live paths stand and nothing is pending.
  for (const std::string& file :
       {Json{{"trading_symbol", "XAUUSD"}}.dump(), Json{{"mt5_executable", ""}, {"mt5_data_dir", "  "}}.dump()}) {
    // Names the file content in a failure message, since both rounds run the same checks. The
    // first file lacks the two keys; the second has an empty text and one of two blanks, which
    // counts as empty too.
    SCOPED_TRACE(file);
    testing::write_file(root / "config.json", file);
    form = load_settings_form(config, {}, root);
    EXPECT_EQ(form.text("mt5_executable"), old_exe);
    EXPECT_EQ(form.text("mt5_data_dir"), (tmp.path() / "old").string());
    EXPECT_FALSE(form.binding_pending);
  }
}

// The built-in guesses (MetaTrader 5 under Program Files, MetaQuotes/Terminal under the roaming
// folder) are shown only when a terminal64.exe is really there.
TEST_F(SettingsFormTest, GuessedPathsAreShownOnlyWhenTheTerminalIsThere) {
  // Must be set before default_value_of is asked for the guesses. The fixture built config before
  // this line ran, so the guessed paths are put into it by hand below.
  testing::ScopedEnv wine{"WINEPREFIX", (tmp.path() / "wine").c_str()};
  const ConfigField* exe_field = find_config_field("mt5_executable");
  const ConfigField* dir_field = find_config_field("mt5_data_dir");
  const std::string guessed_exe = loose::text(default_value_of(*exe_field));
  const std::string guessed_dir = loose::text(default_value_of(*dir_field));
  config.set(keys::mt5_executable, guessed_exe);
  config.set(keys::mt5_data_dir, guessed_dir);
  // The folder alone (which the bridge client used to create) is no terminal.
  std::filesystem::create_directories(guessed_dir);
  // The data folder exists now, but the program file does not, so both fields stay empty: the
  // guessed folder depends on the program too.
  SettingsForm form = load_settings_form(config, {});
  EXPECT_EQ(form.text("mt5_executable"), "");
  EXPECT_EQ(form.text("mt5_data_dir"), "");
  testing::write_file(guessed_exe, "MZ");
  // Config has not changed since the last load; the new program file alone brings both guesses
  // into view.
  form = load_settings_form(config, {});
  EXPECT_EQ(form.text("mt5_executable"), guessed_exe);
  EXPECT_EQ(form.text("mt5_data_dir"), guessed_dir);
  // A path the user chose is shown as it is, even when nothing is there any more.
  config.set(keys::mt5_executable, (tmp.path() / "mine" / "terminal64.exe").string());
  form = load_settings_form(config, {});
  EXPECT_EQ(form.text("mt5_executable"), (tmp.path() / "mine" / "terminal64.exe").string());
  // The guessed folder and the guessed program are both still on disk, but the configured program
  // is now a chosen path with no file. A guessed folder is not shown beside it.
  EXPECT_EQ(form.text("mt5_data_dir"), "");
}

TEST(SettingsFormGuesses, TheBuiltInTerminalGuessShowsOnlyWhenTerminal64IsThere) {
  TempDir tmp;
  // This test stands outside the fixture because the variables that steer the guesses have to be
  // set before Config::defaults runs.
  ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str());
  ScopedEnv program_files("ProgramFiles", (tmp.path() / "pf").c_str());
  ScopedEnv appdata("APPDATA", (tmp.path() / "roaming").c_str());
  // The terminals' folder exists (another terminal ran once), but no program is at the guessed place.
  std::filesystem::create_directories(tmp.path() / "roaming" / "MetaQuotes" / "Terminal");
  // An empty program folder at the guessed place: the folder is there, terminal64.exe is not.
  std::filesystem::create_directories(tmp.path() / "pf" / "MetaTrader 5");
  const Config config = Config::defaults(tmp.path());
  SettingsForm form = load_settings_form(config, {});
  EXPECT_EQ(form.text("mt5_executable"), "");
  EXPECT_EQ(form.text("mt5_data_dir"), "");

  // Config is const here, so only this file can explain why the second load shows both paths.
  testing::write_file(tmp.path() / "pf" / "MetaTrader 5" / "terminal64.exe", "MZ");
  form = load_settings_form(config, {});
  EXPECT_EQ(form.text("mt5_executable"), (tmp.path() / "pf" / "MetaTrader 5" / "terminal64.exe").string());
  EXPECT_EQ(form.text("mt5_data_dir"), (tmp.path() / "roaming" / "MetaQuotes" / "Terminal").string());
}

TEST(LabelTables, UnknownValuesShowTheFallbackLabel) {
  struct Case {
    // Holds a reference to the table and not a copy, so the table must outlive the list of cases.
    const LabelTable& table;
    std::string value;
    std::string label;
  };
  // Each table has its own labels and its own fallback: "continuous" reads differently for the
  // martingale and the hybrid. Lookup does not fold case, so "Qorv" falls back to the regular
  // label; the form loader lowers the stored mode before it gets here.
  const std::vector<Case> cases = {
      {labels::martingale_venue(), "nowhere", "MT5经纪商"},
      {labels::trader_venue(), "nowhere", "币圈交易所"},
      {labels::martingale_frequency(), "continuous", "持续运行"},
      {labels::hybrid_frequency(), "continuous", "持续开单"},
      {labels::trader_frequency(), "x", "中频"},
      {labels::budget_mode(), "", "AI 动态风险"},
      {labels::provider_mode(), "Qorv", "常规 AI"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table.label_of(c.value), c.label) << c.value;
  // The fallback works backwards as well: a label the table does not hold gives "regular".
  EXPECT_EQ(labels::provider_mode().value_of("其他"), "regular");
  EXPECT_EQ(labels::sizing_mode().value_of("自动仓位"), "auto");
}

TEST(ProviderWidgetRules, ModesEnableTheirGroups) {
  struct Case {
    std::string mode;
    bool advanced;
    bool common, qorv, ai_test, qorv_test;
  };
  // The columns after the mode are the advanced switch, then the common group, the qorv group and
  // their two test buttons. Switching advanced on turns the common group and its test off in every
  // mode, while the qorv group follows the mode alone. An unknown mode such as "odd" behaves as
  // regular.
  const std::vector<Case> cases = {
      {"qorv", false, false, true, false, true},     {"regular", false, true, false, true, false},
      {"hybrid", false, true, true, true, true},     {"odd", false, true, false, true, false},
      {"regular", true, false, false, false, false}, {"hybrid", true, false, true, false, true},
      {"qorv", true, false, true, false, true},
  };
  for (const Case& c : cases) {
    const ProviderWidgetState s = provider_widget_state(c.mode, c.advanced, false, false);
    EXPECT_EQ(s.common_enabled, c.common) << c.mode << c.advanced;
    EXPECT_EQ(s.qorv_enabled, c.qorv) << c.mode << c.advanced;
    EXPECT_EQ(s.ai_test_enabled, c.ai_test) << c.mode << c.advanced;
    EXPECT_EQ(s.qorv_test_enabled, c.qorv_test) << c.mode << c.advanced;
    // Compares two truth values, so the extra phrase must be present with advanced on and absent
    // with it off.
    EXPECT_EQ(s.mode_line.ends_with("；高级角色配置仍单独生效"), c.advanced) << s.mode_line;
  }
  EXPECT_EQ(provider_widget_state("odd", false, false, false).mode_line, "当前：常规 AI，使用原有文本模型链路");
  // Hybrid without advanced enables both tests in the table above, so it is the last two
  // arguments, the running tests, that disable them here.
  const ProviderWidgetState busy = provider_widget_state("hybrid", false, true, true);
  EXPECT_FALSE(busy.ai_test_enabled);
  EXPECT_FALSE(busy.qorv_test_enabled);
  EXPECT_EQ(busy.ai_test_text, "正在测试…");
  EXPECT_EQ(busy.qorv_test_text, "正在测试…");
  EXPECT_EQ(provider_widget_state("hybrid", false, false, false).qorv_test_text, "测试 Qorv 连接");
}

TEST(AdvancedRoleTable, KeepsOnlyCompleteRoles) {
  std::array<AdvancedRoleInput, 4> roles;
  roles[1] = {" m2 ", "api.two.test/", "\"k2\""};
  // Has a model and a key but no address, so the role is dropped as a whole; the two untouched
  // roles are dropped as well.
  roles[2] = {"m3", "", "k3"};
  const Json table = advanced_role_table(roles);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["ai2"], (Json{{"model", "m2"},
                                {"base_url", "https://api.two.test"},
                                {"api_key", "k2"},
                                {"name", "自动识别"},
                                {"api_format", "auto"}}));
  EXPECT_TRUE(advanced_role_table({}).empty());
}

TEST(SizingEnables, FollowTheSizingAndBudgetChoices) {
  // With fixed sizing the budget choice has no effect: "fixed_amount" does not open the risk
  // amount until sizing is "auto".
  EXPECT_EQ(sizing_enables("fixed", "fixed_amount").budget_mode, false);
  EXPECT_EQ(sizing_enables("fixed", "fixed_amount").risk_amount, false);
  const SizingEnables pct = sizing_enables("auto", "balance_pct");
  EXPECT_TRUE(pct.budget_mode && pct.budget_scope);
  EXPECT_FALSE(pct.risk_amount);
  EXPECT_TRUE(sizing_enables("auto", "fixed_amount").risk_amount);
}

TEST(MergeProviderSettings, EachModeWritesOnlyItsOwnParts) {
  // Holds an unknown key and all three provider parts, so each merge shows both what it replaces
  // and what it leaves alone.
  const Json raw = {
      {"keep", 1},
      {"ai_provider_mode", "regular"},
      {"provider", {{"model", "old"}, {"api_key", "k0"}, {"advanced", {{"ai1", {}}}}, {"qorv", {{"model", "q0"}}}}}};
  const Json regular = {{"model", "new"}, {"api_key", "k1"}};
  const Json qorv = {{"model", "q1"}};
  // Compared with raw after the merges, to show that they build a new object and leave their input
  // as it was.
  const Json original = raw;

  // Qorv mode replaces the mode and the qorv part only. The regular values and the empty advanced
  // table are passed in too and must be ignored.
  const Json q = merge_ai_provider_settings(raw, "qorv", regular, qorv, Json::object());
  EXPECT_EQ(q["ai_provider_mode"], "qorv");
  EXPECT_EQ(q["provider"]["model"], "old");
  EXPECT_EQ(q["provider"]["advanced"], raw["provider"]["advanced"]);
  EXPECT_EQ(q["provider"]["qorv"], qorv);
  EXPECT_EQ(q["keep"], 1);

  // Regular mode is the reverse: the common values and the advanced table are taken, so the empty
  // table clears the stored "ai1", while the stored qorv part stays.
  const Json r = merge_ai_provider_settings(raw, "regular", regular, qorv, Json::object());
  EXPECT_EQ(r["provider"]["model"], "new");
  EXPECT_EQ(r["provider"]["advanced"], Json::object());
  EXPECT_EQ(r["provider"]["qorv"], raw["provider"]["qorv"]);

  // Hybrid takes all three parts from the arguments.
  const Json h = merge_ai_provider_settings(raw, "hybrid", regular, qorv, Json{{"ai2", {{"model", "m"}}}});
  EXPECT_EQ(h["provider"]["api_key"], "k1");
  EXPECT_EQ(h["provider"]["qorv"], qorv);
  EXPECT_EQ(h["provider"]["advanced"]["ai2"]["model"], "m");
  EXPECT_EQ(raw, original);

  // A provider of the wrong type is replaced by a fresh object holding only what the mode writes;
  // the next line does the same with a whole file that is a plain string.
  const Json from_list = merge_ai_provider_settings(Json{{"provider", Json::array()}}, "qorv", regular, qorv, {});
  EXPECT_EQ(from_list["provider"], (Json{{"qorv", qorv}}));
  EXPECT_EQ(merge_ai_provider_settings(Json("x"), "regular", regular, qorv, {})["provider"]["model"], "new");
}

}  // namespace
}  // namespace brightloom
