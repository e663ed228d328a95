#pragma once
// The settings window's form table without Qt: which form key edits which field of `Config`, of
// the protected provider file or of the protected Telegram file; the label tables of the
// drop-down lists; loading the form from the shared settings and the two files; and the rules by
// which the chosen provider mode, the advanced role table and the sizing choices enable widgets.
// The save reads the `SettingsForm` record. Pure functions but for the loading; any thread.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

enum class FormKind { Text, Flag };
enum class FormSource { Config, Provider, Qorv, Telegram };

struct SettingsFormField {
  std::string_view key;  // the form key
  FormKind kind;
  FormSource source;
  std::string_view field;  // the Config field, or the member of the provider object, qorv block or Telegram file
};

// Every form key, in the table's order.
const std::vector<SettingsFormField>& settings_form_fields();
const SettingsFormField* find_form_field(std::string_view key);

// The shown labels of one drop-down list and the stored value of each.
struct LabelTable {
  std::vector<std::pair<std::string, std::string>> choices;  // label -> stored value
  std::string fallback;

  // The label of `value`, or the fallback label.
  std::string label_of(std::string_view value) const;
  // The stored value of `label`; a label of no choice gives the fallback's value.
  std::string value_of(std::string_view label) const;
  std::vector<std::string> labels() const;
};

namespace labels {
const LabelTable& provider_mode();
const LabelTable& martingale_execution_mode();
const LabelTable& martingale_venue();
const LabelTable& martingale_frequency();
const LabelTable& martingale_direction();
const LabelTable& hybrid_frequency();
const LabelTable& trader_venue();
const LabelTable& timeframe_profile();
const LabelTable& trader_frequency();
const LabelTable& sizing_mode();
const LabelTable& budget_mode();
const LabelTable& budget_scope();
}  // namespace labels

// The advanced entry of one role as typed in the editor.
struct AdvancedRoleInput {
  std::string model;
  std::string base_url;
  std::string api_key;
};
inline constexpr std::array<std::string_view, 4> ADVANCED_ROLES = {"ai1", "ai2", "ai3", "ai4"};

// One entry per role (ai1..ai4) whose normalised model, base URL and key are all non-empty:
// {model, base_url, api_key, name "自动识别", api_format "auto"}; the others are left out.
Json advanced_role_table(const std::array<AdvancedRoleInput, 4>& roles);

// The window's values, as loaded at opening and as edited since.
struct SettingsForm {
  std::map<std::string, std::string, std::less<>> texts;  // text form keys, exactly as typed
  std::map<std::string, bool, std::less<>> flags;         // flag form keys
  Json advanced = Json::object();                         // role -> entry
  bool advanced_enabled = false;                          // `advanced` is not empty
  // Saved exchange accounts: "name · EXCHANGE" -> account id, in the store's order.
  std::vector<std::pair<std::string, std::string>> accounts;
  // The check box text of the AI4 row, fixed at opening.
  std::string ai4_check_text;
  // config.json holds a terminal binding other than the one this session runs on (a new binding
  // takes effect at the next start); the MT5 path fields show the saved one.
  bool binding_pending = false;

  std::string text(std::string_view key) const;  // "" for an unknown key
  bool flag(std::string_view key) const;         // false for an unknown key
  // The account label of `account_id`, or "" when no saved account has it.
  std::string account_label(std::string_view account_id) const;
  std::string account_id(std::string_view label) const;
};

// How a `Config` value is shown: `exit_max_floating_loss` in the shortest general form ("-10"),
// every other number in its plain form ("100.0"), texts as they are.
std::string shown_config_text(std::string_view field, const Json& value);

// The form as the window opens: values from `config`, the provider file and the Telegram file
// named by `config` (an unreadable or odd file gives the defaults, nothing reported), the stored
// trader venue, and `accounts` as labels. With `root`, the MT5 paths come from `root`/config.json
// (what was saved, which a new terminal binding reaches before the live record does); an
// unreadable file gives the live paths. A built-in guess of the terminal's paths is left out
// unless the terminal is there (its terminal64.exe exists).
SettingsForm load_settings_form(const Config& config, const std::vector<ExchangeAccount>& accounts,
                                const std::filesystem::path& root = {});
// The stored trader venue names MT5 while the shown MT5 paths cannot run a terminal.
bool mt5_venue_unusable(const SettingsForm& form);
// The account label of a saved account.
std::string exchange_account_label(const ExchangeAccount& account);

// What the provider-mode rules switch.
struct ProviderWidgetState {
  std::string mode;  // "regular", "hybrid" or "qorv"
  bool common_enabled = false;
  bool qorv_enabled = false;
  bool ai_test_enabled = false;
  bool qorv_test_enabled = false;
  std::string ai_test_text;
  std::string qorv_test_text;
  std::string mode_line;
};
// The rules for a stored mode value (anything else counts as "regular").
ProviderWidgetState provider_widget_state(std::string_view mode, bool advanced_enabled, bool ai_testing,
                                          bool qorv_testing);

// Which trader sizing widgets take input.
struct SizingEnables {
  bool budget_mode = false;
  bool budget_scope = false;
  bool risk_amount = false;
};
SizingEnables sizing_enables(std::string_view sizing_mode, std::string_view budget_mode);

// The provider file record to save: a deep copy of `raw` (an empty object when it is not one)
// with an object `provider`, the top-level `ai_provider_mode`, and, by mode, the regular fields
// and the advanced table (regular, hybrid) and the decision-service block (qorv, hybrid). Other
// keys are kept; `raw` is not changed.
Json merge_ai_provider_settings(const Json& raw, std::string_view mode, const Json& regular, const Json& qorv,
                                const Json& advanced);

}  // namespace brightloom
