/*
 * Checks a settings save from the form to the disk and the running engines. Check runs
 * validate_settings alone on a form and facts held in memory, while SaveWorld runs save_settings
 * in full with fake engines, a fake terminal and replaceable file writers. The tests show a fixed
 * path: rules and guards refuse first, an engine may then switch its profile, the three files are
 * written as one unit, and only after that do the live config, engines and bot change. A failure
 * while writing must undo the steps before it. The last tests start from the files of a first run.
 */
#include "brightloom/desktop/settings_save.h"

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/secret_store.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/fake_engines.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::FakeEngineSet;
using testing::FakeMt5;

// The six fake engines on a fake terminal, a data folder whose config.json holds a key the save
// does not know, and a form that saves as it stands.
struct SaveWorld {
  // Declared first because root, the environment variable and the engines are all built from it;
  // members are initialised in the order they are written.
  FakeMt5 mt5;
  fs::path root = mt5.temp.path() / "root";
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (mt5.temp.path() / "xdg").c_str()};
  FakeEngineSet engines{mt5, root};
  testing::CapturedLog log;
  // This and hybrid_syncs count the callbacks that save() hands over, so a test can tell whether a
  // save got as far as applying itself.
  int bot_reconfigures = 0;
  int hybrid_syncs = 0;
  SettingsSaveInput input;
  // Left empty, the real writers are used. A test fills in only the step it wants to fail, and
  // save() copies the set at each call, so it can be changed between two saves.
  SettingsFileWriters writers;

  SaveWorld() {
    // The config and MQL5 folders are what make a folder pass as a terminal's data folder.
    fs::create_directories(mt5.data_dir / "config");
    fs::create_directories(mt5.data_dir / "MQL5");
    engines.config.set(keys::mt5_data_dir, mt5.data_dir.string());
    // An hour between 0 and 23 that differs from the start hour, so the untouched form passes the
    // trading hour rule.
    engines.config.set(keys::trading_end_hour_beijing, 3);
    testing::write_file(config_file(), "{\"custom_key\": 7, \"trading_symbol\": \"XAUUSDc\"}");
    // Loaded after the live config is complete, so the form agrees with it and each later set() is
    // a real change.
    input.form = load_settings_form(engines.config, {});
    set("model", "m-1");
    set("base_url", "https://api.example.test/");
    set("api_key", "sk-1");
  }
  // Changes the form only. The live config keeps its old value, and the difference between the two
  // is what the guards react to.
  void set(const std::string& key, const std::string& value) { input.form.texts[key] = value; }
  fs::path config_file() const { return root / "config.json"; }
  // Asks the live config for the path, so tests look at the same file that the save writes.
  fs::path provider_file() const { return engines.config.get(keys::provider_config); }
  fs::path telegram_file() const { return engines.config.get(keys::telegram_config); }
  void online(AccountBuilder account = AccountBuilder()) { mt5.service->set_account(std::move(account)); }
  void offline() { mt5.service->publish_status(60.0); }

  SaveOutcome save() {
    SettingsSaveServices services;
    services.config = &engines.config;
    services.root = root;
    // The engine pointers are matched by position, so this order must follow the fields of
    // services.engines.
    services.engines = {&engines.martingale,        &engines.pure_ai, &engines.exchange,
                        &engines.martingale_exchange, &engines.hybrid,  &engines.two_step,
                        &engines.hybrid_martingale, &engines.hybrid_trader};
    // A plain pointer; mt5 keeps ownership, and the services object does not outlive this call.
    services.bridge = mt5.bridge.get();
    services.logger = log.logger();
    services.sync_hybrid_executors = [this] { ++hybrid_syncs; };
    services.reconfigure_bot = [this] { ++bot_reconfigures; };
    services.writers = writers;
    return save_settings(input, services);
  }
  // Reads config.json from disk each time. Compare it with engines.config to tell what was saved
  // from what is live.
  Json written() const { return parse_json(testing::read_file(config_file())); }
};

// A form checked on its own, with a terminal that matches the bound one.
struct Check {
  testing::TempDir tmp;
  Config live = Config::defaults(tmp.path());
  SettingsSaveInput input;
  SaveBridgeFacts bridge;
  SaveEngineFacts engines;

  Check() {
    // Sets up a bound terminal that passes every path rule, so a refusal in a test comes from the
    // field that the test changed.
    const fs::path data_dir = tmp.path() / "terminal";
    fs::create_directories(data_dir / "config");
    fs::create_directories(data_dir / "MQL5");
    testing::write_file(tmp.path() / "terminal64.exe", "");
    live.set(keys::mt5_executable, (tmp.path() / "terminal64.exe").string());
    live.set(keys::mt5_data_dir, data_dir.string());
    live.set(keys::trading_end_hour_beijing, 3);
    // The bound id is derived from the same data folder that the live config names, so an
    // untouched form does not count as a change of terminal.
    bridge.bound_terminal_id = terminal_binding_id(data_dir);
    bridge.state.online = true;
    // Comes after the live values are set, for the form must start out equal to them.
    input.form = load_settings_form(live, {});
    set("model", "m-1");
    set("base_url", "https://api.example.test");
    set("api_key", "sk-1");
  }
  Check& set(const std::string& key, const std::string& value) {
    // Returns the object itself so that calls can be chained.
    input.form.texts[key] = value;
    return *this;
  }
  // Leaves the object unchanged, so a test can edit a field and validate again.
  SettingsValidation run() const { return validate_settings(input, live, engines, bridge); }
  // Gives an empty text for an accepted form, which lets the tables compare plain strings.
  std::string refusal() const { return run().refusal.value_or(""); }
};

// ---- validate_settings ----------------------------------------------------------------------------

TEST(ValidateSettings, NumberRulesTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string refusal;  // "" : accepted
  };
  // Hours may wrap past midnight, so 22 to 3 passes while 8 to 8 does not. "5.0" is refused for
  // its form although 5 is in range. AI4 probabilities must fall strictly: 80, 60, 40 passes, 80,
  // 60, 60 does not, and only the equal pair is named. "nan" gets as far as the range rule,
  // whereas "inf" is stopped as not finite. Minutes are rounded before the range check: 1440.4
  // becomes 1440 and passes, 1440.6 becomes 1441 and is refused.
  const std::vector<Case> cases = {
      {{{"trading_start_hour", "8"}, {"trading_end_hour", "8"}},
       "数值设置无效：交易开始和结束小时必须为0到23，且不能相同（时间过滤开始小时、时间过滤结束小时）"},
      {{{"trading_start_hour", "22"}, {"trading_end_hour", "3"}}, ""},
      {{{"pure_ai_max_positions", "5.0"}}, "最大仓位数（1-5）：须为整数（“5.0”）"},
      {{{"pure_ai_max_positions", "6"}}, "数值设置无效：最大仓位数必须为1到5"},
      {{{"ai4_recovery_probability", "80"},
        {"ai4_expand_1_probability", "60"},
        {"ai4_expand_2_probability", "40"},
        {"ai4_expand_1_loss", "20"},
        {"ai4_expand_2_loss", "30"}},
       ""},
      {{{"ai4_recovery_probability", "80"}, {"ai4_expand_1_probability", "60"}, {"ai4_expand_2_probability", "60"}},
       "数值设置无效：AI4概率必须逐级降低，二级浮亏必须不小于一级（扩大一级概率下限 %、扩大二级概率下限 %）"},
      {{{"ai4_expand_1_loss", "30"}, {"ai4_expand_2_loss", "20"}},
       "数值设置无效：AI4概率必须逐级降低，二级浮亏必须不小于一级（扩大一级浮亏、扩大二级浮亏）"},
      {{{"high_drawdown", "nan"}}, "数值设置无效：风险数值必须大于0（高回撤观察线）"},
      {{{"hybrid_base_volume", "nan"}}, "数值设置无效：混合模式基础手数/数量必须在0.000001到1000之间"},
      {{{"max_volume", "inf"}}, "最大单笔手数：必须是有限数字"},
      {{{"loss", "-inf"}}, "安全退出盈亏目标：必须是有限数字"},
      {{{"martingale_ai_single_side_profit_target", "inf"}}, "单边盈利目标：必须是有限数字"},
      {{{"loss", "abc"}}, "安全退出盈亏目标：不是有效数字（“abc”）"},
      {{{"pure_ai_exchange_taker_fee_pct", "5.5"}}, "数值设置无效：交易所手续费必须为0%-5%（市价手续费 %）"},
      {{{"hybrid_regime_min_hold_minutes", "1440.4"}}, ""},
      {{{"hybrid_regime_min_hold_minutes", "1440.6"}},
       "数值设置无效：混合模式状态保持和转换等待必须在0到1440分钟之间（混合模式状态最短保持（分钟））"},
  };
  for (const Case& c : cases) {
    // A fresh form for each case, so the fields of one case cannot affect the next.
    Check check;
    // Collects the typed fields for the failure message, since several cases share the same
    // refusal text.
    std::string shown;
    for (const auto& [key, value] : c.fields) {
      check.set(key, value);
      shown += key + "=" + value + " ";
    }
    EXPECT_EQ(check.refusal(), c.refusal) << shown;
  }
}

// Splits a refusal into its lines: "a\nb" gives two, an empty text gives none, and a newline at
// the very end adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // The last line has no newline after it, so the loop does not see it.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(ValidateSettings, EveryBrokenRuleIsListedOnceWithItsField) {
  Check check;
  check.bridge.state.online = false;  // the symbol is refused for itself, not for the terminal
  // Five faults of different kinds: an unreadable number, a fraction where a whole number is
  // needed, a blank number, a missing model and a symbol of 300 letters.
  check.set("high_drawdown", "abc")
      .set("martingale_ai_max_pending_per_side", "2.5")
      .set("hybrid_base_volume", " ")
      .set("model", "")
      .set("symbol", std::string(300, 'X'));
  const std::vector<std::string> lines = lines_of(check.refusal());
  // The order is that of the report, not of the calls above: the symbol first, then the numbers,
  // then the fields still to be filled in.
  const std::vector<std::string> expected = {
      "MT5品种名称：交易品种名称不合法；请填写MT5市场报价中显示的完整品种名",
      "高回撤观察线：不是有效数字（“abc”）",
      "单边最大挂单数：须为整数（“2.5”）",
      "混合模式基础手数/数量：不是有效数字（未填写）",
      "请填写：AI模型",
  };
  // The exact count shows that no rule is reported twice, and it must hold before the loop reads
  // the lines by index.
  ASSERT_EQ(lines.size(), expected.size()) << check.refusal();
  // Compares beginnings only, so a line may carry further detail after the expected words.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];

  // An unreadable field does not hide its rule partner's own fault.
  Check partners;
  // The two fields belong to different outcomes: "abc" cannot be read at all, while 0 is read and
  // then breaks the rule that it must be above 0.
  partners.set("max_volume", "abc").set("high_drawdown", "0");
  EXPECT_EQ(lines_of(partners.refusal()),
            (std::vector<std::string>{"最大单笔手数：不是有效数字（“abc”）",
                                      "数值设置无效：风险数值必须大于0（高回撤观察线）"}));

  // Nor does it hide a broken relation between two other fields of the same rule.
  Check ai4;
  // The unreadable probability takes no part in the relation, but the losses 30 and 20 are still
  // compared, and the message names those two fields only.
  ai4.set("ai4_recovery_probability", "abc").set("ai4_expand_1_loss", "30").set("ai4_expand_2_loss", "20");
  EXPECT_EQ(lines_of(ai4.refusal()),
            (std::vector<std::string>{
                "恢复目标概率下限 %：不是有效数字（“abc”）",
                "数值设置无效：AI4概率必须逐级降低，二级浮亏必须不小于一级（扩大一级浮亏、扩大二级浮亏）"}));
}

TEST(ValidateSettings, KeysWithBlanksInsideAreRefusedForTheProviderThatUsesThem) {
  const std::string broken = "：密钥中间含有空格或换行，请从服务商后台重新完整复制";
  {
    Check check;
    // The outer blanks are trimmed and would be harmless; the one between abc and def is what gets
    // the key refused.
    check.set("api_key", " sk-abc def ");
    EXPECT_EQ(check.refusal(), "AI API Key" + broken);
    // Ends in an ideographic space, so trimming has to cover more than ASCII blanks.
    check.set("api_key", " sk-abcdef\u3000");  // blanks around a pasted key are only trimmed
    EXPECT_EQ(check.refusal(), "");
  }
  {
    Check check;
    // Both keys are broken, yet only the one that qorv mode uses is reported.
    check.set("ai_provider_mode", "qorv").set("api_key", "sk a").set("qorv_api_key", "q k");
    check.set("qorv_model", "q").set("qorv_base_url", "https://q.test");
    EXPECT_EQ(check.refusal(), "Qorv API Key" + broken);  // the regular key is not used in this mode
  }
  {
    Check check;
    check.input.form.advanced_enabled = true;
    // A tab counts as a blank too, and the message names the role, AI2, whose key is wrong.
    check.input.form.advanced = Json{{"ai2", {{"model", "m"}, {"base_url", "https://a.test"}, {"api_key", "k\tk"}}}};
    EXPECT_EQ(check.refusal(), "AI2 API Key" + broken);
  }
}

TEST(ValidateSettings, DerivedAndCorrectedValues) {
  struct Case {
    std::string typed;
    double saved;
    std::vector<std::string> notes;
  };
  // The first case uses a full-width colon and is accepted without a note. The last two also end
  // at 1.0, but because the typed value was replaced, and then the user must be told so.
  for (const Case& c : std::vector<Case>{{"1：2", 1.0, {}},
                                         {"1.5:1", 1.5, {}},
                                         {"abc", 1.0, {"最低盈亏比格式无法识别，已使用1:1"}},
                                         {"20", 1.0, {"最低盈亏比明显不合理，已使用1:1"}}}) {
    Check check;
    check.set("pure_ai_min_reward_risk", c.typed);
    const SettingsValidation v = check.run();
    // The settings are read only when there is no refusal, so the test stops here otherwise.
    ASSERT_FALSE(v.refusal) << *v.refusal;
    EXPECT_EQ(v.settings.config_keys["pure_ai_min_reward_risk"], c.saved) << c.typed;
    EXPECT_EQ(v.settings.notes, c.notes) << c.typed;
  }

  Check check;
  // Both values end in a half and go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  check.set("hybrid_regime_min_hold_minutes", "2.5").set("hybrid_transition_wait_minutes", "3.5");
  // Two choices from which numbers are derived: "swing" sets the longest holding time to 1440
  // minutes and "high" sets the entries per hour to 10.
  check.set("pure_ai_timeframe_profile", "swing").set("pure_ai_trade_frequency", "high");
  // Typed values that are corrected without a refusal: the sign of -150 is dropped, " usc "
  // becomes "USC", and each leading @ is removed from the user name.
  check.set("high_drawdown", "-150").set("currency", " usc ").set("telegram_username", " @@user ");
  check.set("bot_token", " 123:abc ");
  // Set on the live config and not in the form, to show that the save carries this value over.
  check.live.set(keys::analysis_only, true);
  const SettingsValidation v = check.run();
  ASSERT_FALSE(v.refusal) << *v.refusal;
  const Json& c = v.settings.config_keys;
  EXPECT_EQ(c["hybrid_regime_min_hold_minutes"], 2);
  EXPECT_EQ(c["hybrid_transition_wait_minutes"], 4);
  // The type matters as well as the value: a rounded number must be stored as an integer, not as
  // 2.0.
  EXPECT_TRUE(c["hybrid_regime_min_hold_minutes"].is_number_integer());
  EXPECT_EQ(c["pure_ai_maximum_holding_minutes"], 1440);
  EXPECT_EQ(c["pure_ai_maximum_entries_per_hour"], 10);
  EXPECT_EQ(c["pure_ai_absolute_max_risk_pct"], 50.0);
  EXPECT_EQ(c["high_drawdown_safe_exit"], 150.0);
  EXPECT_EQ(c["account_currency"], "USC");
  EXPECT_EQ(c["analysis_only"], true);
  EXPECT_EQ(c["safe_exit_target_signed"], true);
  EXPECT_TRUE(c["trading_start_hour_beijing"].is_number_integer());
  EXPECT_EQ(v.settings.telegram, (Json{{"BotToken", "123:abc"}, {"AllowedUsername", "user"}, {"AllowedChatId", ""}}));
  // Both marks compare the form with the live config, which still holds its default profile and
  // frequency.
  EXPECT_TRUE(v.settings.profile_changed);
  EXPECT_TRUE(v.settings.frequency_changed);
}

TEST(ValidateSettings, RequiredFieldsAddressesAndTelegram) {
  {
    Check check;
    // A blank counts as empty, and all missing fields are gathered in one line.
    check.set("symbol", " ").set("currency", "").set("model", "");
    EXPECT_EQ(check.refusal(), "请填写：MT5品种名称、账户货币、AI模型");
    check.input.form.advanced_enabled = true;  // the role table stands in for the common model
    EXPECT_EQ(check.refusal(), "请填写：MT5品种名称、账户货币");
    // The regular model is still empty, but qorv mode does not ask for it; the three qorv fields
    // take its place.
    check.set("ai_provider_mode", "qorv").set("qorv_model", "").set("qorv_base_url", " ");
    // Every broken rule at once: the empty address is also not HTTPS.
    EXPECT_EQ(check.refusal(),
              "请填写：MT5品种名称、账户货币、Qorv模型、Qorv API地址、Qorv API Key\nQorv API地址必须使用 HTTPS");
  }
  struct Url {
    std::string typed;
    bool accepted;
  };
  // Plain http is accepted for this machine only, and the whole host name is compared in either
  // case: localhost.example.test merely begins like a local address and is refused.
  for (const Url& u : std::vector<Url>{{"http://localhost:11434/v1", true},
                                       {"http://127.0.0.1", true},
                                       {"HTTP://LOCALHOST/api", true},
                                       {"http://api.example.test", false},
                                       {"http://localhost.example.test", false},
                                       {"http://127.0.0.1.example.test/v1", false}}) {
    Check check;
    check.set("base_url", u.typed);
    EXPECT_EQ(check.refusal(), u.accepted ? "" : "AI API地址必须使用 HTTPS（本机接口除外）") << u.typed;
  }
  {
    Check check;
    check.set("ai_provider_mode", "hybrid").set("base_url", "api.example.test/v1/");
    check.set("qorv_model", "q").set("qorv_api_key", "k").set("qorv_base_url", "http://qorv.example.test");
    EXPECT_EQ(check.refusal(), "Qorv API地址必须使用 HTTPS");
    check.set("qorv_base_url", "qorv.example.test");
    const SettingsValidation v = check.run();
    ASSERT_FALSE(v.refusal) << *v.refusal;
    EXPECT_EQ(v.settings.regular["base_url"], "https://api.example.test/v1");
    EXPECT_EQ(v.settings.qorv["base_url"], "https://qorv.example.test");
    EXPECT_EQ(v.settings.qorv["_provider_kind"], "qorv_ulvane_one");
  }
  {
    Check check;
    // A chat id without a bot token is half a Telegram setup, so the user must complete it or
    // clear it.
    check.set("telegram_chat_id", "42");
    EXPECT_EQ(check.refusal(), "已填写 Telegram 用户信息，请同时填写 Bot Token；不使用时请全部留空");
  }
  {
    Check check;
    check.set("mt5_executable", "\"" + (check.tmp.path() / "missing.exe").string() + "\"");
    // The live binding names the same missing file, so being bound already does not excuse a
    // program that is gone.
    check.live.set(keys::mt5_executable, (check.tmp.path() / "missing.exe").string());
    EXPECT_EQ(check.refusal(), "MT5程序路径不存在，请选择 terminal64.exe");
  }
}

// While the exchange martingale runs or holds a live ladder, its venue, account and symbol stay:
// nothing would refresh the ladder left behind. An unchanged venue still saves.
TEST(ValidateSettings, AnExchangeMartingaleLadderKeepsItsVenue) {
  const std::string refusal = "请先关闭马丁交易所智能交易并结束其挂单和持仓，再切换执行场所、账户或品种";
  // Each round sets just one of the two conditions, trading switched on or a live ladder, to show
  // that either alone holds the venue in place.
  for (const bool smart : {true, false}) {
    Check check;
    check.live.set(keys::martingale_venue, "exchange");
    check.live.set(keys::martingale_exchange_account_id, "acc-1");
    check.live.set(keys::martingale_exchange_symbol, "BTCUSDT");
    check.set("martingale_venue", "exchange").set("martingale_exchange_account_id", "acc-1");
    // Typed in small letters while the live symbol is in capitals; it must count as the same
    // symbol, or an unchanged form could not be saved.
    check.set("martingale_exchange_symbol", "btcusdt");
    check.engines.exchange_martingale.smart_enabled = smart;
    check.engines.exchange_martingale_live = !smart;
    EXPECT_FALSE(check.run().refusal) << check.refusal();
    check.set("martingale_venue", "mt5");
    EXPECT_EQ(check.refusal(), refusal);
    // The venue is back to the live one, so this refusal comes from the symbol alone.
    check.set("martingale_venue", "exchange").set("martingale_exchange_symbol", "ETHUSDT");
    EXPECT_EQ(check.refusal(), refusal);
    // With both conditions cleared, the very change refused a moment ago is accepted.
    check.engines.exchange_martingale = {};
    check.engines.exchange_martingale_live = false;
    EXPECT_FALSE(check.run().refusal) << check.refusal();
  }
}

TEST(ValidateSettings, ExchangeVenuesAndTheCatalogue) {
  {
    Check check;
    // Neither an account nor a symbol is chosen yet, and the exchange venue needs both.
    check.set("martingale_venue", "exchange");
    EXPECT_EQ(check.refusal(), "马丁执行场所选择交易所时，必须选择交易所账户并填写交易所品种");
    check.set("martingale_exchange_account_id", "acc-1").set("martingale_exchange_symbol", " btcusdt ");
    // The account and symbol are complete now, which leaves the execution mode as the only reason
    // to refuse.
    check.set("martingale_execution_mode", "ea");
    EXPECT_EQ(check.refusal(), "币圈交易所仅支持 AI挂单模式，不能保存 EA挂单模式；请改为 AI挂单模式后再保存");
    check.set("martingale_execution_mode", "ai_pending");
    const SettingsValidation v = check.run();
    ASSERT_FALSE(v.refusal) << *v.refusal;
    EXPECT_EQ(v.settings.config_keys["martingale_exchange_symbol"], "BTCUSDT");
  }
  {
    // The exchange-only path needs no terminal, MT5 symbol or currency.
    Check check;
    check.set("pure_ai_venue", "exchange").set("pure_ai_exchange_account_id", "acc-1");
    check.set("pure_ai_exchange_symbol", "sol").set("mt5_executable", "").set("mt5_data_dir", "");
    // "a/b" and an empty currency would both be refused for a terminal; here they must not be
    // mentioned.
    check.set("symbol", "a/b").set("currency", "");
    EXPECT_EQ(check.refusal(),
              "交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置");
    // The short name "sol" is looked up in the spelling of each catalogue and goes to the USDT
    // contract, although SOLUSDC or SOL-USD-SWAP is listed beside it.
    for (const auto& [catalogue, expected] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"BTCUSDT", "SOLUSDT", "SOLUSDC"}, "SOLUSDT"},
             {{"BTC-USDT-SWAP", "SOL-USDT-SWAP", "SOL-USD-SWAP"}, "SOL-USDT-SWAP"}}) {
      check.input.catalogue = catalogue;
      const SettingsValidation v = check.run();
      ASSERT_FALSE(v.refusal) << *v.refusal;
      EXPECT_EQ(v.settings.config_keys["pure_ai_exchange_symbol"], expected);
      EXPECT_TRUE(v.settings.exchange_only);
    }
    // The catalogue is still the one from the loop's last round, and it holds no DOGE contract.
    check.set("pure_ai_exchange_symbol", "DOGE");
    EXPECT_EQ(check.refusal(),
              "交易品种不存在或不属于当前永续合约目录：DOGE。可输入 SOL、SAND 等简称后从列表选择。");
    // The catalogue is empty again, but without an account the missing choice is reported and not
    // the catalogue.
    check.input.catalogue.clear();
    check.set("pure_ai_exchange_account_id", "").set("pure_ai_exchange_symbol", "eth");
    EXPECT_EQ(check.refusal(), "数值设置无效：选择币圈交易所时必须选择账户和交易品种");
  }
}

// ---- Guards over the fake engines and terminal ---------------------------------------------------

TEST(SettingsSaveGuards, SymbolChangeNeedsIdleEnginesAndAFlatOnlineTerminal) {
  {
    SaveWorld w;
    w.online();
    // The terminal is online and flat, so the running engine is the only obstacle.
    w.engines.pure_ai.set_enabled(true);
    w.set("symbol", "BTCUSDm");
    EXPECT_EQ(w.save().refusal, "请先关闭马丁、交易员和混合模式智能交易，再切换MT5品种");
  }
  {
    SaveWorld w;
    // No engine runs here. Whether the account is flat cannot be told while the terminal is
    // offline, so the change is refused.
    w.offline();
    w.set("symbol", "BTCUSDm");
    EXPECT_EQ(w.save().refusal, "切换MT5品种时请先打开MT5和桥接服务，让软件确认当前账户；确认后仍需保持空仓、无挂单");
  }
  {
    SaveWorld w;
    // Online with one open position; the next case but two makes the same change on a flat account
    // and succeeds.
    w.online(AccountBuilder().positions(1));
    w.set("symbol", "BTCUSDm");
    EXPECT_EQ(w.save().refusal, "MT5仍有仓位或挂单，必须全部结束后才能切换品种");
  }
  // The symbol's own rules come before the terminal is asked, so an offline bridge or a busy
  // engine is not the reason given for a name that could never be saved.
  for (const std::string& symbol : {std::string(49, 'X'), std::string("XAU/USD"), std::string(300, 'X')}) {
    SaveWorld w;
    w.offline();
    w.engines.pure_ai.set_enabled(true);
    w.set("symbol", symbol);
    EXPECT_TRUE(w.save().refusal.starts_with("MT5品种名称：交易品种名称不合法；请填写MT5市场报价中显示的完整品种名"))
        << symbol;
  }
  {
    // An emptied symbol is asked for, not blamed on the terminal.
    SaveWorld w;
    w.offline();
    w.engines.pure_ai.set_enabled(true);
    w.set("symbol", " ");
    EXPECT_EQ(w.save().refusal, "请填写：MT5品种名称");
  }
  {
    SaveWorld w;
    w.online();
    w.set("symbol", "BTCUSDm");
    const SaveOutcome out = w.save();
    ASSERT_TRUE(out.saved) << out.refusal;
    EXPECT_EQ(w.engines.config.get(keys::trading_symbol), "BTCUSDm");
    // Both MT5 engines must move to the new symbol, once each.
    EXPECT_EQ(w.engines.martingale.count("_activate_scope"), 1u);
    EXPECT_EQ(w.engines.pure_ai.count("_activate_scope"), 1u);
    // The line is built from the saved values: the new symbol, the currency and the exit target in
    // the form's own number style.
    EXPECT_EQ(out.message_line, "设置已保存：BTCUSDm / USC / 安全退出目标 -10");
  }
}

TEST(SettingsSaveGuards, VenueAndTerminalChanges) {
  {
    SaveWorld w;
    // The exchange trader is the one running, so even a move of the venue to the exchange is
    // refused.
    w.engines.exchange.set_enabled(true);
    w.set("pure_ai_venue", "exchange");
    EXPECT_EQ(w.save().refusal, "请先关闭交易员模式智能交易，再切换执行场所、账户或品种");
  }
  {
    SaveWorld w;
    // The engine is switched off, but its state still holds an unsettled order; being off is not
    // enough to change the venue.
    w.engines.exchange.set_attributes(Json{{"isolated", true}});
    w.engines.exchange.set_state(Json{{"pending", Json{{"side", "long"}}}});
    w.set("pure_ai_venue", "exchange");
    EXPECT_EQ(w.save().refusal, "币圈交易尚未核对结束，请先结束原账户挂单及持仓，再切换场所、账户或品种");
  }
  {
    // The exchange martingale's own report of a live ladder.
    SaveWorld w;
    // Trading is off here too; the engine's report of a live ladder reaches validate_settings
    // through the facts that the save gathers.
    w.engines.martingale_exchange.set_attributes(Json{{"exchange_bridge", Json{{"live_ladder", true}}}});
    w.set("martingale_venue", "exchange");
    w.set("martingale_exchange_account_id", "acc-1");
    w.set("martingale_exchange_symbol", "BTCUSDT");
    EXPECT_EQ(w.save().refusal, "请先关闭马丁交易所智能交易并结束其挂单和持仓，再切换执行场所、账户或品种");
  }
  {
    SaveWorld w;
    // A change of order mode is guarded just like a change of venue.
    w.engines.martingale.set_enabled(true);
    w.set("martingale_execution_mode", "ea");
    EXPECT_EQ(w.save().refusal, "请先关闭马丁模式智能交易，再切换执行场所或挂单模式");
  }
  {
    SaveWorld w;
    // No engine is enabled; an analysis still in progress is enough to hold the binding.
    w.engines.two_step.set_state(Json{{"analysis_busy", true}});
    // A data folder other than the bound one. With nothing in the way the same change is saved, as
    // a later test shows.
    w.set("mt5_data_dir", (w.root / "fake_mt5" / "data").string());
    EXPECT_EQ(w.save().refusal, "请先关闭所有MT5模式的智能交易并等待分析结束，再更换绑定终端");
  }
  {
    SaveWorld w;
    // Two pending orders and no position: orders alone keep the old terminal bound.
    w.online(AccountBuilder().orders(2));
    w.set("mt5_data_dir", (w.root / "fake_mt5" / "data").string());
    EXPECT_EQ(w.save().refusal, "原绑定MT5仍有持仓或挂单，请处理完成后再更换终端");
  }
}

// ---- The three files as one unit -------------------------------------------------------------------

TEST(SettingsSaveTransaction, AFailedSealRestoresEveryFileByteForByte) {
  SaveWorld w;
  // The byte order mark and the double space would be lost if the file were parsed and written
  // again, so equality at the end proves that the bytes themselves are put back.
  testing::write_file(w.config_file(), "\xEF\xBB\xBF{\"custom_key\": 7,  \"trading_symbol\": \"XAUUSDc\"}");
  fs::create_directories(w.provider_file().parent_path());
  save_secret_json(w.provider_file(), Json{{"provider", {{"model", "old"}}}});
  const std::string config_before = testing::read_file(w.config_file());
  const std::string provider_before = testing::read_file(w.provider_file());
  // Restoring a file that did not exist means deleting it, so this must be true before the save.
  ASSERT_FALSE(fs::exists(w.telegram_file()));
  // config.json and the provider file are written by the time the Telegram file fails, which
  // leaves two files to restore and one half-written file to remove.
  w.writers.write_secret = [&w](const fs::path& path, const Json& value) {
    if (path == w.telegram_file()) {
      testing::write_file(path, "half");  // a sealing step that left a file behind
      throw SecretStoreError("无法加密保存文件");
    }
    save_secret_json(path, value);
  };
  // Makes the new config.json differ from the old one, and gives the live config a value that must
  // not change.
  w.set("currency", "EUR");
  const SaveOutcome out = w.save();
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(out.refusal,
            "保存失败：Telegram设置文件 telegram.json未能写入，设置没有改变（已写入的文件已恢复原样）。"
            "请确认数据目录可写、磁盘空间充足、没有其他程序占用该文件，然后重新保存。");
  EXPECT_TRUE(w.log.contains("Settings save failed: 无法加密保存文件"));  // the library's words
  EXPECT_EQ(testing::read_file(w.config_file()), config_before);
  EXPECT_EQ(testing::read_file(w.provider_file()), provider_before);
  EXPECT_FALSE(fs::exists(w.telegram_file()));
  // The live config is updated only after all three files are in place, so a failed save leaves
  // the session as it was.
  EXPECT_EQ(w.engines.config.get(keys::account_currency), "USC");
  EXPECT_EQ(w.bot_reconfigures, 0);
}

// The real secret store failing: the window gets Chinese words naming the file and a way out,
// the log the library's English.
TEST(SettingsSaveTransaction, AProtectedFileThatCannotBeWrittenIsNamedInChinese) {
  SaveWorld w;
  const fs::path blocked = w.root / "blocked";
  // A plain file where the path needs a folder, so the real secret store fails without any
  // invented error.
  testing::write_file(blocked, "a file where a folder should be");
  w.writers.write_secret = [&](const fs::path& path, const Json& value) {
    // Only the Telegram file is sent to the blocked place; the provider file is still sealed where
    // it belongs.
    save_secret_json(path == w.telegram_file() ? blocked / "telegram.json" : path, value);
  };
  const SaveOutcome out = w.save();
  EXPECT_FALSE(out.saved);
  EXPECT_TRUE(out.refusal.starts_with("保存失败：Telegram设置文件 telegram.json未能写入，设置没有改变")) << out.refusal;
  // A word from the library's English message must not reach the window; it belongs in the log
  // only.
  EXPECT_EQ(out.refusal.find("sensitive"), std::string::npos) << out.refusal;
  EXPECT_TRUE(w.log.contains("sensitive configuration could not be saved: telegram.json"));
}

TEST(SettingsSaveTransaction, ARestoreThatFailsIsLoggedAndNamed) {
  SaveWorld w;
  // The first protected file fails, so config.json is already written and is the one to be put
  // back.
  w.writers.write_secret = [](const fs::path&, const Json&) { throw SecretStoreError("无法加密保存文件"); };
  // The restore step fails as well. The save must go on to report both the file not written and
  // the file not restored.
  w.writers.restore = [](const fs::path& path, const std::string&) {
    throw OSError("磁盘已满：" + path.filename().string());
  };
  const SaveOutcome out = w.save();
  EXPECT_TRUE(
      out.refusal.starts_with("保存失败：AI接口设置文件 provider.json未能写入，以下文件也未能恢复：config.json，"
                              "程序下次启动时会把它们恢复为上次保存的内容。"))
      << out.refusal;
  EXPECT_TRUE(w.log.contains("Could not roll back settings file " + w.config_file().string()));
}

TEST(SettingsSaveTransaction, AFailedWriteSwitchesAnAcceptedProfileBack) {
  SaveWorld w;
  w.set("pure_ai_timeframe_profile", "swing");
  // Fails on the first file. The engine has already switched its profile by then, so there is
  // something to take back although nothing was written.
  w.writers.write_json = [](const fs::path&, const Json&) { throw PermissionError("拒绝访问", EACCES); };
  const std::string denied =
      "保存失败：设置文件 config.json未能写入，设置没有改变（已写入的文件已恢复原样）。"
      "没有写入权限：请确认数据目录和其中的 private 文件夹属于当前用户且可写，然后重新保存。";
  EXPECT_EQ(w.save().refusal, denied);
  // One switch to "swing" and one back to "short". The last call's argument shows the order.
  ASSERT_EQ(w.engines.pure_ai.count("switch_timeframe_profile"), 2u);
  EXPECT_EQ(w.engines.pure_ai.last_call("switch_timeframe_profile")->arguments, "short");
  EXPECT_EQ(w.engines.config.get(keys::pure_ai_timeframe_profile), "short");

  // A switch back that the engine refuses is named.
  w.writers.write_json = [&w](const fs::path&, const Json&) {
    // Armed inside the writer, so the switch made before the files are written still succeeds and
    // only the switch back is refused.
    w.engines.pure_ai.fail("switch_timeframe_profile", "交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
    throw PermissionError("拒绝访问", EACCES);
  };
  EXPECT_EQ(w.save().refusal,
            denied + "；交易周期已切换且未能恢复：交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
}

TEST(SettingsSaveTransaction, AProfileRefusalWritesNothingAndUnknownKeysSurviveASave) {
  SaveWorld w;
  const std::string before = testing::read_file(w.config_file());
  // The engine refuses before any file is touched, and its own words become the refusal.
  w.engines.pure_ai.fail("switch_timeframe_profile", "请先结束已有交易，再切换交易周期");
  w.set("pure_ai_timeframe_profile", "scalp");
  EXPECT_EQ(w.save().refusal, "请先结束已有交易，再切换交易周期");
  EXPECT_EQ(testing::read_file(w.config_file()), before);

  // Equal to the live profile again, so this save asks for no change of profile.
  w.set("pure_ai_timeframe_profile", "short");
  w.set("telegram_username", "@@owner");
  w.set("bot_token", "123:abc");
  const SaveOutcome out = w.save();
  ASSERT_TRUE(out.saved) << out.refusal;
  const Json written = w.written();
  // The save merges its keys into the file on disk, so a key it does not know stays.
  EXPECT_EQ(written["custom_key"], 7);
  // Derived from the profile: "short" gives 720 minutes where "swing" gave 1440 above.
  EXPECT_EQ(written["pure_ai_maximum_holding_minutes"], 720);
  EXPECT_EQ(load_secret_json(w.telegram_file()),
            (Json{{"BotToken", "123:abc"}, {"AllowedUsername", "owner"}, {"AllowedChatId", ""}}));
  EXPECT_EQ(load_secret_json(w.provider_file())["provider"]["model"], "m-1");
}

// ---- Apply and report ------------------------------------------------------------------------------

TEST(SettingsSaveApply, FrequencyChangeReachesBothTradersAndTheBotIsReconfigured) {
  SaveWorld w;
  // Unlike the symbol or the venue, the trade frequency may change while the engine runs.
  w.engines.pure_ai.set_enabled(true);
  w.set("pure_ai_trade_frequency", "high");
  const SaveOutcome out = w.save();
  ASSERT_TRUE(out.saved) << out.refusal;
  EXPECT_EQ(w.engines.pure_ai.count("apply_frequency_change"), 1u);
  // The exchange trader is told as well, although it is switched off.
  EXPECT_EQ(w.engines.exchange.count("apply_frequency_change"), 1u);
  EXPECT_EQ(w.engines.config.get(keys::pure_ai_maximum_entries_per_hour), 10);
  EXPECT_EQ(w.engines.martingale.count("set_ai4_enabled"), 1u);
  EXPECT_EQ(w.bot_reconfigures, 1);
  EXPECT_EQ(w.hybrid_syncs, 1);
  EXPECT_EQ(out.box_text, "设置已经保存。新的市场参数将在下一次分析时使用。");
  EXPECT_EQ(out.detail_line, "");

  // Only the changed frequency re-plans.
  w.engines.pure_ai.clear_calls();
  ASSERT_TRUE(w.save().saved);
  EXPECT_EQ(w.engines.pure_ai.count("apply_frequency_change"), 0u);
}

TEST(SettingsSaveApply, DeferredReconfiguresAreLoggedAndNamedInTheReport) {
  SaveWorld w;
  // An engine that cannot take the new settings yet does not fail the save: the files are written
  // by then, and the reason goes to the log and the report.
  w.engines.exchange.fail("reconfigure", "交易所仍有持仓或挂单");
  w.engines.martingale_exchange.fail("reconfigure", "请先关闭马丁智能交易");
  w.set("pure_ai_min_reward_risk", "abc");
  const SaveOutcome out = w.save();
  ASSERT_TRUE(out.saved) << out.refusal;
  EXPECT_TRUE(w.log.contains("Exchange engine reconfigure deferred: 交易所仍有持仓或挂单"));
  EXPECT_TRUE(w.log.contains("Exchange martingale reconfigure deferred: 请先关闭马丁智能交易"));
  // Corrections come first, then the exchange engine, then the exchange martingale, each on its
  // own line.
  EXPECT_EQ(out.detail_line,
            "自动纠正：最低盈亏比格式无法识别，已使用1:1\n交易所引擎暂未切换到新账户或品种：交易所仍有持仓或挂单\n"
            "交易所马丁暂未应用新设置：请先关闭马丁智能交易");
  // The steps after a deferred engine still run.
  EXPECT_EQ(w.bot_reconfigures, 1);
}

TEST(SettingsSaveApply, ANewTerminalIsWrittenButTakesEffectAtTheNextStart) {
  SaveWorld w;
  // Kept for the comparison at the end, which shows that the session stays with the terminal it
  // started on.
  const std::string old_dir = w.engines.config.get(keys::mt5_data_dir).string();
  const std::string new_dir = (w.root / "fake_mt5" / "data").string();
  w.set("mt5_data_dir", new_dir);
  const SaveOutcome out = w.save();
  ASSERT_TRUE(out.saved) << out.refusal;
  // The new folder is on disk, while the next line finds the live config unchanged.
  // load_settings_form marks this difference as pending.
  EXPECT_EQ(w.written()["mt5_data_dir"], new_dir);
  EXPECT_EQ(w.engines.config.get(keys::mt5_data_dir).string(), old_dir);
  EXPECT_TRUE(out.box_text.ends_with("\n\n新的MT5绑定已保存，重启Quillmarsh后生效。当前会话仍只连接原绑定终端。"));
}

TEST(SettingsSaveApply, AnErrorOutsideTheChecksIsReportedAsUnexpected) {
  SaveWorld w;
  // Fails in a step that each save runs while applying itself, outside the checks that have their
  // own refusal texts.
  w.engines.martingale.fail("set_ai4_enabled", "boom");
  const SaveOutcome out = w.save();
  EXPECT_TRUE(out.unexpected);
  // The window gets a general sentence; the engine's own word "boom" goes to the log only.
  EXPECT_EQ(out.refusal, "保存时发生异常：程序内部错误（详情已写入日志）");
  EXPECT_TRUE(w.log.contains("boom"));
  EXPECT_TRUE(w.log.contains("Unexpected settings save failure"));
}

// ---- A first save on a fresh data folder --------------------------------------------------------

// The files a first start writes when no terminal was found (the built-in guesses of the
// terminal's folders included), read back as the window reads them.
Config first_run_settings(const fs::path& root) {
  // Writes the default files first, so that the load below has something to read.
  ensure_default_config(root);
  return Config::load(root);
}

// A fresh data folder and a fake terminal's program and data folder, as "自动识别 MT5" or the
// browse buttons would enter them.
struct FreshFolder {
  // The order counts: live writes its first files while it is being initialised, so the folder and
  // both environment variables have to be ready before it.
  testing::TempDir tmp;
  testing::ScopedEnv wine{"WINEPREFIX", (tmp.path() / "wine").c_str()};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  fs::path root = tmp.path() / "data";
  Config live = first_run_settings(root);
  fs::path executable = tmp.path() / "terminal" / "terminal64.exe";
  fs::path data_dir = tmp.path() / "terminal-data";

  FreshFolder() {
    // The terminal appears only now, after the first files were written, so live does not know it
    // and a test must enter its paths itself.
    fs::create_directories(data_dir / "MQL5");
    fs::create_directories(data_dir / "config");
    testing::write_file(executable, "MZ");
  }
};

TEST(SettingsFirstSave, GuessedTerminalFoldersAreNotPrefilledAndAnAiKeyAndTheTerminalSave) {
  FreshFolder fresh;
  SettingsSaveInput input;
  // Loaded without the root argument, so the paths come from the live config and not from the
  // saved file.
  input.form = load_settings_form(fresh.live, {});
  // The built-in guesses name nothing on this machine: the fields start empty.
  EXPECT_EQ(input.form.text("mt5_executable"), "");
  EXPECT_EQ(input.form.text("mt5_data_dir"), "");
  input.form.texts["api_key"] = "sk-first-save";
  input.form.texts["mt5_executable"] = fresh.executable.string();
  input.form.texts["mt5_data_dir"] = fresh.data_dir.string();
  // Only the config and the root are set; the save must work with no engines, bridge, logger or
  // callbacks.
  SettingsSaveServices services;
  services.config = &fresh.live;
  services.root = fresh.root;
  const SaveOutcome outcome = save_settings(input, services);
  ASSERT_TRUE(outcome.saved) << outcome.refusal;
  const Json file = parse_json(testing::read_file(fresh.root / "config.json"));
  EXPECT_EQ(file["pure_ai_venue"], "mt5");
  EXPECT_EQ(file["mt5_data_dir"], fresh.data_dir.string());
  EXPECT_EQ(file["mt5_executable"], fresh.executable.string());
  const Json provider = load_secret_json(fresh.live.get(keys::provider_config));
  // Searches the whole content for the key, wherever in the provider file it is kept.
  EXPECT_NE(provider.dump().find("sk-first-save"), std::string::npos);

  // The settings opened again show the paths just saved (the session still runs on the old
  // ones), and saving them unchanged succeeds and keeps them.
  SettingsSaveInput again;
  // Passing the root this time makes the form read the paths from config.json, where the first
  // save put them.
  again.form = load_settings_form(fresh.live, {}, fresh.root);
  EXPECT_EQ(again.form.text("mt5_executable"), fresh.executable.string());
  EXPECT_EQ(again.form.text("mt5_data_dir"), fresh.data_dir.string());
  EXPECT_TRUE(again.form.binding_pending);
  // The live config still holds the first-run paths, so the pending binding goes through the save
  // a second time and must come out the same.
  const SaveOutcome second = save_settings(again, services);
  ASSERT_TRUE(second.saved) << second.refusal;
  EXPECT_EQ(parse_json(testing::read_file(fresh.root / "config.json"))["mt5_executable"], fresh.executable.string());
}

TEST(SettingsFirstSave, EveryRuleTheFormBreaksIsListedAtOnce) {
  FreshFolder fresh;
  SettingsSaveInput input;
  input.form = load_settings_form(fresh.live, {});
  input.form.texts["api_key"] = "";
  // Names a folder that does not exist, while the program path is left as empty as it was loaded.
  input.form.texts["mt5_data_dir"] = (fresh.tmp.path() / "nowhere").string();
  input.form.texts["base_url"] = "http://api.example.test";
  input.form.texts["telegram_chat_id"] = "42";
  // Empty engine and bridge facts, so each refusal comes from the form itself.
  const std::string refusal = validate_settings(input, fresh.live, {}, {}).refusal.value_or("");
  // Looks for each part on its own, so the order of the lines may change without breaking this
  // test. The first part joins two missing fields in one line.
  for (const char* part : {"请填写：MT5程序路径、AI API Key", "MT5数据目录无效", "AI API地址必须使用 HTTPS",
                           "已填写 Telegram 用户信息"}) {
    EXPECT_NE(refusal.find(part), std::string::npos) << part << " in " << refusal;
  }
}

}  // namespace
}  // namespace brightloom
