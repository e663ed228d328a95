/*
 * Describes the settings window's fields and computes what they show and how provider settings are
 * merged for saving. One table ties each form key to a kind, a source and a stored name;
 * load_settings_form walks it over the running config and two protected files, then corrects the
 * MT5 paths, the venue and the provider mode in that order. The label tables translate between
 * stored values and shown words. The functions for widget states and merging work on their
 * arguments alone and write nothing to disk.
 */
#include "brightloom/desktop/settings_form.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {
namespace {

// Short names that keep the rows of the field table to one line each.
constexpr FormKind T = FormKind::Text;
constexpr FormKind F = FormKind::Flag;
constexpr FormSource C = FormSource::Config;

// `fallback` is a shown label, not a stored value, and must be one of the choices if value_of is
// to resolve it.
LabelTable table(std::vector<std::pair<std::string, std::string>> choices, std::string fallback) {
  return LabelTable{std::move(choices), std::move(fallback)};
}

// A provider member as text; missing, null or empty gives `fallback`.
std::string member_text(const Json& object, std::string_view key, std::string_view fallback) {
  const Json& value = loose::member(object, key);
  std::string text = loose::text(value);
  return text.empty() ? std::string(fallback) : text;
}

// Returns an empty object for a missing or wrongly typed member, so lookups can be chained:
// without a `provider` object, `qorv` and `advanced` come out empty too and their fields take the
// defaults.
Json object_member(const Json& object, std::string_view key) {
  const Json& value = loose::member(object, key);
  return value.is_object() ? value : Json::object();
}

// A protected file's object; any failure to read or decode it counts as an empty object.
Json load_protected_object(const std::filesystem::path& path) {
  // An unreadable file must not keep the form from opening; the fields fed by it fall back to
  // their defaults.
  try {
    Json data = load_secret_json(path);
    return data.is_object() ? data : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace

// Form keys must be unique, while stored names may recur: "model" is read from both the Provider
// and the Qorv object. The keys of the two MT5 paths must equal their config names, because
// load_settings_form also writes and reads those texts by config name. A row added here is loaded
// without further code, through its source's branch.
const std::vector<SettingsFormField>& settings_form_fields() {
  static const std::vector<SettingsFormField> fields = {
      {"mt5_executable", T, C, keys::mt5_executable.name},
      {"mt5_data_dir", T, C, keys::mt5_data_dir.name},
      {"symbol", T, C, keys::trading_symbol.name},
      {"currency", T, C, keys::account_currency.name},
      {"loss", T, C, keys::exit_max_floating_loss.name},
      {"high_drawdown", T, C, keys::high_drawdown_safe_exit.name},
      {"max_volume", T, C, keys::max_single_position_volume_safe_exit.name},
      {"martingale_execution_mode", T, C, keys::martingale_execution_mode.name},
      {"martingale_venue", T, C, keys::martingale_venue.name},
      {"martingale_exchange_account_id", T, C, keys::martingale_exchange_account_id.name},
      {"martingale_exchange_symbol", T, C, keys::martingale_exchange_symbol.name},
      {"martingale_ai_start_volume", T, C, keys::martingale_ai_start_volume.name},
      {"martingale_ai_volume_multiplier", T, C, keys::martingale_ai_volume_multiplier.name},
      {"martingale_ai_max_pending_per_side", T, C, keys::martingale_ai_max_pending_per_side.name},
      {"martingale_ai_direction_mode", T, C, keys::martingale_ai_direction_mode.name},
      {"martingale_ai_trade_frequency", T, C, keys::martingale_ai_trade_frequency.name},
      {"martingale_ai_single_side_profit_target", T, C, keys::martingale_ai_single_side_profit_target.name},
      {"martingale_ai_stop_enabled", F, C, keys::martingale_ai_stop_enabled.name},
      {"martingale_ai_trailing_stop_enabled", F, C, keys::martingale_ai_trailing_stop_enabled.name},
      {"hybrid_trade_frequency", T, C, keys::hybrid_trade_frequency.name},
      {"hybrid_base_volume", T, C, keys::hybrid_base_volume.name},
      {"hybrid_max_pending_per_side", T, C, keys::hybrid_max_pending_per_side.name},
      {"hybrid_regime_min_hold_minutes", T, C, keys::hybrid_regime_min_hold_minutes.name},
      {"hybrid_transition_wait_minutes", T, C, keys::hybrid_transition_wait_minutes.name},
      {"hybrid_max_risk_pct", T, C, keys::hybrid_max_risk_pct.name},
      {"hybrid_allow_two_way_martingale", F, C, keys::hybrid_allow_two_way_martingale.name},
      {"hybrid_prefer_breakout_in_trend", F, C, keys::hybrid_prefer_breakout_in_trend.name},
      {"hybrid_martingale_total_stop_enabled", F, C, keys::hybrid_martingale_total_stop_enabled.name},
      {"hybrid_martingale_total_stop_loss", T, C, keys::hybrid_martingale_total_stop_loss.name},
      {"hybrid_martingale_single_side_profit_target", T, C, keys::hybrid_martingale_single_side_profit_target.name},
      {"two_step_fixed_volume", T, C, keys::two_step_fixed_volume.name},
      {"ai_provider_mode", T, C, keys::ai_provider_mode.name},
      {"model", T, FormSource::Provider, "model"},
      {"base_url", T, FormSource::Provider, "base_url"},
      {"api_key", T, FormSource::Provider, "api_key"},
      {"qorv_model", T, FormSource::Qorv, "model"},
      {"qorv_base_url", T, FormSource::Qorv, "base_url"},
      {"qorv_api_key", T, FormSource::Qorv, "api_key"},
      {"ai4_enabled", F, C, keys::ai4_enabled.name},
      {"bot_token", T, FormSource::Telegram, "BotToken"},
      {"telegram_username", T, FormSource::Telegram, "AllowedUsername"},
      {"telegram_chat_id", T, FormSource::Telegram, "AllowedChatId"},
      {"ai4_recovery_probability", T, C, keys::ai4_recovery_probability.name},
      {"ai4_expand_1_probability", T, C, keys::ai4_expand_1_probability.name},
      {"ai4_expand_1_loss", T, C, keys::ai4_expand_1_loss.name},
      {"ai4_expand_2_probability", T, C, keys::ai4_expand_2_probability.name},
      {"ai4_expand_2_loss", T, C, keys::ai4_expand_2_loss.name},
      {"time_constraints_enabled", F, C, keys::time_constraints_enabled.name},
      {"weekend_filter_enabled", F, C, keys::weekend_filter_enabled.name},
      {"trading_start_hour", T, C, keys::trading_start_hour_beijing.name},
      {"trading_end_hour", T, C, keys::trading_end_hour_beijing.name},
      {"pure_ai_sizing_mode", T, C, keys::pure_ai_sizing_mode.name},
      {"pure_ai_timeframe_profile", T, C, keys::pure_ai_timeframe_profile.name},
      {"pure_ai_trade_frequency", T, C, keys::pure_ai_trade_frequency.name},
      {"pure_ai_venue", T, C, keys::pure_ai_venue.name},
      {"pure_ai_exchange_account_id", T, C, keys::pure_ai_exchange_account_id.name},
      {"pure_ai_exchange_symbol", T, C, keys::pure_ai_exchange_symbol.name},
      {"pure_ai_fixed_volume", T, C, keys::pure_ai_fixed_volume.name},
      {"pure_ai_max_risk_pct", T, C, keys::pure_ai_max_risk_pct.name},
      {"pure_ai_auto_budget_mode", T, C, keys::pure_ai_auto_budget_mode.name},
      {"pure_ai_risk_amount", T, C, keys::pure_ai_risk_amount.name},
      {"pure_ai_risk_scope", T, C, keys::pure_ai_risk_scope.name},
      {"pure_ai_market_min_confidence", T, C, keys::pure_ai_market_min_confidence.name},
      {"pure_ai_pending_min_confidence", T, C, keys::pure_ai_pending_min_confidence.name},
      {"pure_ai_stop_min_confidence", T, C, keys::pure_ai_stop_min_confidence.name},
      {"pure_ai_disable_market", F, C, keys::pure_ai_disable_market.name},
      {"pure_ai_disable_limit", F, C, keys::pure_ai_disable_limit.name},
      {"pure_ai_disable_stop", F, C, keys::pure_ai_disable_stop.name},
      {"pure_ai_stop_allow_high_volatility", F, C, keys::pure_ai_stop_allow_high_volatility.name},
      {"pure_ai_rule_protection_enabled", F, C, keys::pure_ai_rule_protection_enabled.name},
      {"pure_ai_min_reward_risk", T, C, keys::pure_ai_min_reward_risk.name},
      {"pure_ai_exchange_maker_fee_pct", T, C, keys::pure_ai_exchange_maker_fee_pct.name},
      {"pure_ai_exchange_taker_fee_pct", T, C, keys::pure_ai_exchange_taker_fee_pct.name},
      {"pure_ai_maximum_holding_minutes", T, C, keys::pure_ai_maximum_holding_minutes.name},
      {"pure_ai_frequency_limit_enabled", F, C, keys::pure_ai_frequency_limit_enabled.name},
      {"pure_ai_multi_position_enabled", F, C, keys::pure_ai_multi_position_enabled.name},
      {"pure_ai_max_positions", T, C, keys::pure_ai_max_positions.name},
  };
  return fields;
}

// Gives null for an unknown key. The pointer stays valid for the whole run, since the table is a
// static that is never changed.
const SettingsFormField* find_form_field(std::string_view key) {
  for (const SettingsFormField& field : settings_form_fields()) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// A stored value that is not in the table shows the fallback label, so a hand-edited or outdated
// value still selects something.
std::string LabelTable::label_of(std::string_view value) const {
  for (const auto& [label, stored] : choices) {
    if (stored == value) return label;
  }
  return fallback;
}

std::string LabelTable::value_of(std::string_view label) const {
  for (const auto& [shown, stored] : choices) {
    if (shown == label) return stored;
  }
  // An unknown label resolves to the fallback's value: provider_mode() turns any foreign text into
  // "常规 AI" and so into "regular". Only a table whose fallback is not among its choices gives an
  // empty string.
  for (const auto& [shown, stored] : choices) {
    if (shown == fallback) return stored;
  }
  return {};
}

// Keeps the order of the table, so reordering choices reorders the list.
std::vector<std::string> LabelTable::labels() const {
  std::vector<std::string> out;
  for (const auto& choice : choices) out.push_back(choice.first);
  return out;
}

namespace labels {
// Here "hybrid" means regular AI together with Qorv; it is not the router's hybrid strategy mode.
// provider_widget_state and merge_ai_provider_settings compare against these same stored words.
const LabelTable& provider_mode() {
  static const LabelTable t =
      table({{"常规 AI", "regular"}, {"常规 AI + Qorv", "hybrid"}, {"纯 Qorv", "qorv"}}, "常规 AI");
  return t;
}
// A value that is neither "ai_pending" nor "ea" shows as AI pending orders.
const LabelTable& martingale_execution_mode() {
  static const LabelTable t = table({{"AI挂单模式", "ai_pending"}, {"EA挂单模式", "ea"}}, "AI挂单模式");
  return t;
}
// Same choices as trader_venue, but an unknown value falls to MT5 here and to the exchange there,
// so the two tables are not interchangeable.
const LabelTable& martingale_venue() {
  static const LabelTable t = table({{"MT5经纪商", "mt5"}, {"币圈交易所", "exchange"}}, "MT5经纪商");
  return t;
}
// Stores the same four values as hybrid_frequency, yet "continuous" is worded differently. Looking
// up "持续开单" here finds no match and gives "medium", so a label must go back through the table it
// came from.
const LabelTable& martingale_frequency() {
  static const LabelTable t =
      table({{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"持续运行", "continuous"}}, "中频");
  return t;
}
// An unknown direction falls to one-way, the choice that does not place orders on both sides.
const LabelTable& martingale_direction() {
  static const LabelTable t =
      table({{"单向（AI选择方向）", "one_way"}, {"双向（震荡上下挂单）", "two_way"}}, "单向（AI选择方向）");
  return t;
}
const LabelTable& hybrid_frequency() {
  static const LabelTable t =
      table({{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"持续开单", "continuous"}}, "中频");
  return t;
}
// Falls to the exchange, so an empty venue would be labelled "币圈交易所"; load_settings_form fills an
// empty venue with MT5 before the label is looked up.
const LabelTable& trader_venue() {
  static const LabelTable t = table({{"MT5经纪商", "mt5"}, {"币圈交易所", "exchange"}}, "币圈交易所");
  return t;
}
// An unknown profile shows as "中短线", stored as "short".
const LabelTable& timeframe_profile() {
  static const LabelTable t =
      table({{"短线", "scalp"}, {"中短线", "short"}, {"中线", "swing"}, {"长线", "position"}}, "中短线");
  return t;
}
// The fourth choice stores "every_analysis", not the "continuous" of the other two frequency
// tables; a "continuous" value would show as "中频".
const LabelTable& trader_frequency() {
  static const LabelTable t =
      table({{"低频", "low"}, {"中频", "medium"}, {"高频", "high"}, {"每次分析完必下单", "every_analysis"}}, "中频");
  return t;
}
// Falling back to the fixed size agrees with sizing_enables, which treats everything but "auto" as
// fixed.
const LabelTable& sizing_mode() {
  static const LabelTable t = table({{"固定仓位", "fixed"}, {"自动仓位", "auto"}}, "固定仓位");
  return t;
}
// "fixed_amount" is the value sizing_enables looks for; renaming it here alone would leave that
// enable off for good.
const LabelTable& budget_mode() {
  static const LabelTable t = table(
      {{"固定金额", "fixed_amount"}, {"余额百分比", "balance_pct"}, {"AI 动态风险", "ai_dynamic"}}, "AI 动态风险");
  return t;
}
// An unknown scope shows as the budget shared by the whole plan.
const LabelTable& budget_scope() {
  static const LabelTable t =
      table({{"整组计划共享预算", "per_plan"}, {"每笔订单独立预算", "per_order"}}, "整组计划共享预算");
  return t;
}
}  // namespace labels

// Inputs are matched to ADVANCED_ROLES by position, so the array must be filled in that order.
Json advanced_role_table(const std::array<AdvancedRoleInput, 4>& roles) {
  Json out = Json::object();
  for (std::size_t i = 0; i < roles.size(); ++i) {
    std::string model = normalize_provider_value(roles[i].model);
    std::string base_url = normalize_base_url(roles[i].base_url);
    std::string key = normalize_provider_value(roles[i].api_key);
    // Tested after normalising, so a field that comes out empty counts as missing. A role lacking
    // one of the three is left out whole; if all four are, the result is an empty object, which
    // load_settings_form reads as the advanced setup being off.
    if (model.empty() || base_url.empty() || key.empty()) continue;
    out[std::string(ADVANCED_ROLES[i])] =
        Json{{"model", model}, {"base_url", base_url}, {"api_key", key}, {"name", "自动识别"}, {"api_format", "auto"}};
  }
  return out;
}

// An unknown key reads like an empty field, so a mistyped key gives no error.
std::string SettingsForm::text(std::string_view key) const {
  auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

bool SettingsForm::flag(std::string_view key) const {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

// An empty id, or one whose account is no longer in the list, gives an empty label.
std::string SettingsForm::account_label(std::string_view id) const {
  if (id.empty()) return {};
  for (const auto& [label, account] : accounts) {
    if (account == id) return label;
  }
  return {};
}

// The way back goes by the label alone: of two accounts with equal name and exchange, the first
// one's id is returned. An unknown label gives an empty id.
std::string SettingsForm::account_id(std::string_view label) const {
  for (const auto& [shown, account] : accounts) {
    if (shown == label) return account;
  }
  return {};
}

// The loss limit goes through general_text, as it does in `ai4_check_text`, so the field and the
// checkbox write the number alike.
std::string shown_config_text(std::string_view field, const Json& value) {
  if (field == keys::exit_max_floating_loss.name && value.is_number()) return loose::general_text(value.get<double>());
  return loose::text(value);
}

// An account named "主账户" on "abc" shows as "主账户 · ABC". account_id compares this exact text, so
// both directions must use the same format.
std::string exchange_account_label(const ExchangeAccount& account) {
  return account.name + " · " + loose::upper(account.exchange);
}

SettingsForm load_settings_form(const Config& config, const std::vector<ExchangeAccount>& accounts,
                                const std::filesystem::path& root) {
  const Json provider_file = load_protected_object(config.get(keys::provider_config));
  const Json provider = object_member(provider_file, "provider");
  // The Qorv and advanced settings are nested inside `provider`, the same layout
  // merge_ai_provider_settings writes.
  const Json qorv = object_member(provider, "qorv");
  const Json advanced = object_member(provider, "advanced");
  const Json telegram = load_protected_object(config.get(keys::telegram_config));

  SettingsForm form;
  for (const SettingsFormField& field : settings_form_fields()) {
    const std::string key(field.key);
    switch (field.source) {
      case FormSource::Config: {
        const Json value = config.get(field.field);
        if (field.kind == FormKind::Flag) {
          // The field's own default decides when the stored value is no usable flag; without a
          // table entry that default is false.
          const ConfigField* table_field = find_config_field(field.field);
          form.flags[key] = config_bool(value, table_field != nullptr && loose::truthy(table_field->default_value));
        } else {
          form.texts[key] = shown_config_text(field.field, value);
        }
        break;
      }
      case FormSource::Provider:
        // Model and address have built-in defaults; a missing key stays empty, so nothing is shown
        // in its place.
        form.texts[key] = member_text(provider, field.field,
                                      field.field == "model"      ? std::string_view(DEFAULT_PROVIDER_MODEL)
                                      : field.field == "base_url" ? std::string_view(DEFAULT_PROVIDER_BASE_URL)
                                                                  : std::string_view());
        break;
      case FormSource::Qorv:
        form.texts[key] = member_text(qorv, field.field,
                                      field.field == "model"      ? DEFAULT_QORV_MODEL
                                      : field.field == "base_url" ? std::string_view(DEFAULT_QORV_BASE_URL)
                                                                  : std::string_view());
        break;
      case FormSource::Telegram:
        form.texts[key] = member_text(telegram, field.field, {});
        break;
    }
  }
  if (!root.empty()) {
    // A saved new binding is what the next start runs on, and what the next save must keep.
    // Only a path the file really holds is a binding: an absent or empty key loads as a default
    // folder, which is nothing the user saved.
    try {
      // The file is read twice on purpose: the raw object tells whether a path is really held,
      // while Config::load fills absent ones with defaults and cannot show the difference.
      const Json raw = read_json_object(root / "config.json");
      const Config saved = Config::load(root);
      for (const auto key : {keys::mt5_executable, keys::mt5_data_dir}) {
        const Json& held = loose::member(raw, key.name);
        // The type test has to come first, since get_ref throws on a value that is not a string.
        if (!held.is_string() || loose::trim(held.get_ref<const std::string&>()).empty()) continue;
        const std::string path = saved.text(key.name);
        // Pending means the file holds another path than the running config. Running on D:\A with
        // D:\B saved sets the flag, and the field shows D:\B.
        if (!path.empty() && path != config.text(key.name)) form.binding_pending = true;
        form.texts[std::string(key.name)] = path;
      }
    } catch (const std::exception&) {
      // An unreadable file: the live paths stand; the save reports the file itself.
    }
  }
  // The built-in guesses of the terminal's folders are no answer unless the terminal is there:
  // the fields stay empty until the user picks a folder or "自动识别 MT5" finds one.
  std::error_code missing;
  // Compares the field with the config table's default, so a path the user picked that equals the
  // default is treated as a guess too. A differing path is never cleared below, even when nothing
  // exists there.
  auto guessed = [&form](const char* key) {
    const ConfigField* field = find_config_field(key);
    const std::string guess = field != nullptr ? loose::text(default_value_of(*field)) : std::string();
    return !guess.empty() && form.texts[key] == guess;
  };
  const bool guessed_program = guessed("mt5_executable");
  const bool guessed_folder = guessed("mt5_data_dir");
  if (guessed_program && !std::filesystem::is_regular_file(form.texts["mt5_executable"], missing))
    form.texts["mt5_executable"].clear();
  // Evaluated after the program field may have been cleared. A guessed folder stands only beside
  // an existing program: with a picked program that is gone, the program's path stays and the
  // guessed folder is emptied.
  const bool terminal_there =
      !form.texts["mt5_executable"].empty() && std::filesystem::is_regular_file(form.texts["mt5_executable"], missing);
  if (guessed_folder && (!terminal_there || !std::filesystem::is_directory(form.texts["mt5_data_dir"], missing)))
    form.texts["mt5_data_dir"].clear();
  // The trader tab shows the venue that is stored, not the one that could run right now.
  const std::string venue = loose::trim(config.text(keys::pure_ai_venue.name));
  // Must replace the empty text, since the trader_venue table would label it as the exchange.
  form.texts["pure_ai_venue"] = venue.empty() ? std::string(VENUE_MT5) : venue;
  // The round trip through the label cleans the value: " Hybrid " becomes "hybrid", and an unknown
  // word becomes "regular". The widgets can then rely on one of the three stored words.
  form.texts["ai_provider_mode"] = labels::provider_mode().value_of(
      labels::provider_mode().label_of(loose::lower(loose::trim(config.text("ai_provider_mode")))));
  form.advanced = advanced;
  // There is no separate switch in the file: one stored role is enough to show the advanced setup
  // as on.
  form.advanced_enabled = !advanced.empty();
  for (const ExchangeAccount& account : accounts)
    form.accounts.emplace_back(exchange_account_label(account), account.account_id);
  // Built from the running config, not from the form's fields, so typing another loss or currency
  // does not change this text.
  form.ai4_check_text = "开启（关闭后固定按 " + loose::general_text(config.get(keys::exit_max_floating_loss)) + " " +
                        config.get(keys::account_currency) + " 盈亏目标退出）";
  return form;
}

// Applies the rule of mt5_configuration_available to what is typed in the form, before it is
// saved. The venue is compared as a stored value, not as a label, and an exchange venue is never
// reported.
bool mt5_venue_unusable(const SettingsForm& form) {
  if (form.text("pure_ai_venue") != VENUE_MT5) return false;
  const std::filesystem::path executable = loose::trim(form.text("mt5_executable"));
  const std::filesystem::path data_dir = loose::trim(form.text("mt5_data_dir"));
  if (executable.empty() || data_dir.empty()) return true;
  std::error_code error;
  // A folder with `MQL5` but no `config` is still unusable, and an error while looking counts as
  // missing.
  return !std::filesystem::is_regular_file(executable, error) ||
         !std::filesystem::is_directory(data_dir / "MQL5", error) ||
         !std::filesystem::is_directory(data_dir / "config", error);
}

ProviderWidgetState provider_widget_state(std::string_view mode, bool advanced_enabled, bool ai_testing,
                                          bool qorv_testing) {
  ProviderWidgetState state;
  // Anything but "hybrid" or "qorv" is handled as "regular", so the tests below need no case for
  // unknown words.
  state.mode = (mode == "hybrid" || mode == "qorv") ? std::string(mode) : std::string("regular");
  // The common fields give way to the advanced roles as well as to pure Qorv. In hybrid mode with
  // advanced roles on, the common fields and the AI test are off while the Qorv fields and test
  // stay on.
  state.common_enabled = !advanced_enabled && state.mode != "qorv";
  state.qorv_enabled = state.mode != "regular";
  // A test needs its own fields enabled and no run of its own under way; a running AI test does
  // not block the Qorv test.
  state.ai_test_enabled = !ai_testing && state.common_enabled;
  state.qorv_test_enabled = !qorv_testing && state.qorv_enabled;
  state.ai_test_text = ai_testing ? "正在测试…" : "测试 AI 连接";
  state.qorv_test_text = qorv_testing ? "正在测试…" : "测试 Qorv 连接";
  if (state.mode == "hybrid") {
    state.mode_line = "当前：常规 AI + Qorv，Qorv负责AI1结构化判断，常规 AI负责可执行计划与助手";
  } else if (state.mode == "qorv") {
    state.mode_line = "当前：纯 Qorv，从本地合法价格候选中选择；通过确定性检查后可自动下单";
  } else {
    state.mode_line = "当前：常规 AI，使用原有文本模型链路";
  }
  if (advanced_enabled) state.mode_line += "；高级角色配置仍单独生效";
  return state;
}

// The values fill the struct by position, so its member order matters. "auto" with "balance_pct"
// gives true, true, false; with "fixed" all three are false, whatever the budget mode says.
SizingEnables sizing_enables(std::string_view sizing_mode, std::string_view budget_mode) {
  const bool automatic = sizing_mode == "auto";
  return SizingEnables{automatic, automatic, automatic && budget_mode == "fixed_amount"};
}

// Starts from a copy of the stored object, so members this function does not know survive a save.
// A root or `provider` of the wrong type is replaced by an empty object.
Json merge_ai_provider_settings(const Json& raw, std::string_view mode, const Json& regular, const Json& qorv,
                                const Json& advanced) {
  Json out = raw.is_object() ? raw : Json::object();
  if (!out.contains("provider") || !out["provider"].is_object()) out["provider"] = Json::object();
  out["ai_provider_mode"] = std::string(mode);
  Json& provider = out["provider"];
  if (mode == "regular" || mode == "hybrid") {
    if (regular.is_object()) {
      // Overlaid member by member instead of replacing `provider`, so saving in regular mode keeps
      // the stored `qorv` object for a later switch back.
      for (auto it = regular.begin(); it != regular.end(); ++it) provider[it.key()] = it.value();
    }
    // Replaced as a whole, so a role that was removed or left incomplete disappears. It is written
    // after the overlay and wins over an `advanced` member in `regular`.
    provider["advanced"] = advanced.is_object() ? advanced : Json::object();
  }
  // In pure Qorv mode this is the sole change inside `provider`; the regular endpoint, its key and
  // the advanced roles stay as stored.
  if (mode == "qorv" || mode == "hybrid") provider["qorv"] = qorv;
  return out;
}

}  // namespace brightloom
