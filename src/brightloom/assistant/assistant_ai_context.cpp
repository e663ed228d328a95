// The assistant's request content: latest outputs and run state of the active engine, the settings
// as configured flags and public values, diagnostics, knowledge and preferences, with the log
// evidence, every text of it redacted against the configured secrets.

#include <set>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/assistant/assistant_ai.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {

namespace {

namespace fs = std::filesystem;

// Gathers everything the model may know about the running program into one JSON object.
// _assistant_context drives the work: it copies the active engine's state once, derives outputs,
// run state and log evidence from that copy, and asks the other methods for settings and live
// diagnostics. Failed reads of settings, credentials or bridges are absorbed there, so a question
// can still be answered with less evidence. Redaction has to come last, over the finished object,
// with the secrets that _configured_secrets collects afresh for each question.
constexpr std::size_t kHistorySent = 8;
// Cuts only the reason inside decision_snapshot; the records placed in latest_ai_outputs are not
// shortened here.
constexpr std::size_t kReasonChars = 500;

// Adding a key publishes its value to the provider for each engine in the catalog. Keep
// credentials and file paths out, since the note in _sanitized_settings tells the model that the
// catalog holds none.
const std::vector<std::string_view>& catalog_keys() {
  static const std::vector<std::string_view> keys = {
      keys::trading_symbol.name,
      keys::account_currency.name,
      keys::martingale_venue.name,
      keys::martingale_execution_mode.name,
      keys::martingale_ai_direction_mode.name,
      keys::martingale_ai_start_volume.name,
      keys::martingale_ai_volume_multiplier.name,
      keys::martingale_ai_max_pending_per_side.name,
      keys::martingale_ai_stop_enabled.name,
      keys::pure_ai_venue.name,
      keys::pure_ai_timeframe_profile.name,
      keys::pure_ai_trade_frequency.name,
      keys::pure_ai_sizing_mode.name,
      keys::pure_ai_fixed_volume.name,
      keys::pure_ai_max_risk_pct.name,
      keys::pure_ai_market_min_confidence.name,
      keys::pure_ai_pending_min_confidence.name,
      keys::pure_ai_stop_min_confidence.name,
      keys::pure_ai_min_reward_risk.name,
      keys::ai4_enabled.name,
      keys::martingale_ai_trailing_stop_enabled.name,
      keys::time_constraints_enabled.name,
      keys::weekend_filter_enabled.name,
      keys::trading_start_hour_beijing.name,
      keys::trading_end_hour_beijing.name,
  };
  return keys;
}


Json public_settings(Config& record, const std::vector<std::string_view>& keys) {
  Json values = Json::object();
  for (std::string_view key : keys) values[std::string(key)] = record.get(key);
  return values;
}

// Values of secret-looking members (keys, tokens, secrets, passphrases, passwords), recursively.
void collect_secrets(const Json& value, std::set<std::string>& out, bool secret_member = false) {
  if (value.is_string()) {
    std::string text = loose::trim(value.get<std::string>());
    // Texts under four bytes are passed over, because redacting something like "ab" would hit
    // ordinary words throughout the context.
    if (secret_member && text.size() >= 4) out.insert(std::move(text));
    return;
  }
  if (value.is_array()) {
    // Items take over the flag of the array's own name, so {"api_keys": ["abcd1234"]} yields
    // abcd1234. Members of an object are judged by their own names instead.
    for (const Json& item : value) collect_secrets(item, out, secret_member);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, item] : value.items()) {
    // Lower case lets "BotToken" match "token". The substring test is wide on purpose of coverage:
    // a harmless member whose name happens to contain "key" only adds one more text to redact.
    const std::string name = loose::lower(key);
    const bool secret = name.find("key") != std::string::npos || name.find("token") != std::string::npos ||
                        name.find("secret") != std::string::npos || name.find("passphrase") != std::string::npos ||
                        name.find("password") != std::string::npos;
    collect_secrets(item, out, secret);
  }
}

// Rewrites string values in place at every depth. Member names stay untouched, as the prompt
// refers to them, and so do numbers and booleans.
void redact_strings(Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    value = _redact(value.get<std::string>(), secrets);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) redact_strings(item, secrets);
  }
}

// The martingale verdict, else the latest AI2 record, as the snapshot the model reads.
Json decision_snapshot(const EngineState& state, const Json& last_ai2) {
  const Json& decision = loose::member(state.record, "latest_decision");
  if (decision.is_object()) {
    return Json{{"action", loose::member(decision, "action")},
                {"duration_minutes", loose::member(decision, "duration_minutes")},
                {"confidence", loose::member(decision, "confidence")},
                {"reason", cut_characters(loose::text(loose::member(decision, "reason")), kReasonChars)}};
  }
  // The ai2 kept in last_result comes first, and the caller's record counts only when that one is
  // not an object. With neither, the snapshot is null, which tells the model that no decision is
  // on record.
  const Json& from_result = loose::member(loose::member(state.record, "last_result"), "ai2");
  const Json& ai2 = from_result.is_object() ? from_result : last_ai2;
  if (!ai2.is_object()) return nullptr;
  std::string reason = loose::text(loose::member(ai2, "reason"));
  // Some records carry their explanation in "summary"; it is used only when "reason" is empty.
  if (reason.empty()) reason = loose::text(loose::member(ai2, "summary"));
  return Json{{"execution", loose::member(ai2, "execution")},
              {"direction", loose::member(ai2, "direction")},
              {"entry_type", loose::member(ai2, "entry_type")},
              {"confidence", loose::member(ai2, "confidence")},
              {"reason", cut_characters(reason, kReasonChars)}};
}

// Missing or non-finite values become 0.0, so the members filled through this helper are always
// numbers.
double number_field(const Json& record, std::string_view key) { return loose::finite_or(loose::member(record, key), 0.0); }

}  // namespace

// Provider file, Telegram settings and exchange accounts are read in separate try blocks, so one
// unreadable source does not lose the secrets of the others. The set drops duplicates, such as one
// key used in two places.
std::vector<std::string> AssistantAI::_configured_secrets() {
  std::set<std::string> found;
  try {
    collect_secrets(load_provider_settings(provider_config_, root_), found);
  } catch (const std::exception&) {
  }
  try {
    collect_secrets(load_secret_json(settings().get(keys::telegram_config)), found);
  } catch (const std::exception&) {
  }
  try {
    const ExchangeAccountStore accounts(root_);
    for (const ExchangeAccount& account : accounts.list()) {
      // The inner try keeps one account that cannot be read from hiding the credentials of the
      // accounts after it.
      try {
        if (auto stored = accounts.get(account.account_id, true); stored && stored->credentials) {
          collect_secrets(*stored->credentials, found);
        }
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return {found.begin(), found.end()};
}

// Describes the setup without handing out credentials: keys, tokens and Telegram identities leave
// only as yes-or-no flags, and the MT5 paths only as whether they exist. New members should follow
// the same pattern.
Json AssistantAI::_sanitized_settings(const std::string& active_mode) {
  ProviderSettings provider_settings = Json::object();
  // If loading fails, the empty object stays in place and the section is still built from it.
  try {
    provider_settings = load_provider_settings(provider_config_, root_);
  } catch (const std::exception&) {
  }
  const std::string provider_mode = _provider_mode(provider_settings);
  const Json& provider_member = loose::member(provider_settings, "provider");
  // A "provider" member of the wrong type is treated as an empty object, so the lookups below need
  // no further type checks.
  const Json provider = provider_member.is_object() ? provider_member : Json::object();
  Json telegram = Json::object();
  try {
    telegram = load_secret_json(settings().get(keys::telegram_config));
  } catch (const std::exception&) {
  }
  // This is the martingale engine's Config whatever the active mode; the catalog further down
  // reads the pure AI and hybrid engines through their own settings.
  Config& config = settings();
  // The error_code overloads report an inaccessible path as false instead of throwing.
  const auto exists = [](const fs::path& path, bool folder) {
    std::error_code error;
    return !path.empty() && (folder ? fs::is_directory(path, error) : fs::is_regular_file(path, error));
  };
  // Uses the same normalisation as the key check in ask_result, so ai_api_configured agrees with
  // whether a key would be accepted there.
  const auto filled = [](const Json& object, std::string_view key) {
    return !normalize_provider_value(loose::member(object, key)).empty();
  };

  Json out = Json::object();
  out["active_mode"] = active_mode;
  out["symbol"] = config.get(keys::trading_symbol);
  out["currency"] = config.get(keys::account_currency);
  out["time_filter_enabled"] = config.get(keys::time_constraints_enabled);
  out["trading_hours_beijing"] = Json::array({config.get(keys::trading_start_hour_beijing),
                                              config.get(keys::trading_end_hour_beijing)});
  out["mt5_executable_exists"] = exists(config.get(keys::mt5_executable), false);
  out["mt5_data_dir_exists"] = exists(config.get(keys::mt5_data_dir), true);
  out["ai_provider_mode"] = provider_mode;
  out["ai_provider"] = loose::member(provider, "name");
  out["ai_model"] = loose::member(provider, "model");
  out["ai_api_configured"] = filled(provider, "api_key");
  out["qorv_configured"] = qorv_is_configured(provider_settings);
  out["telegram_bot_configured"] = filled(telegram, "BotToken");
  // Either a user name or a chat id identifies the user, but only the id counts as bound. With
  // just a user name, this flag is true and telegram_chat_bound is false.
  out["telegram_identity_configured"] = filled(telegram, "AllowedUsername") || filled(telegram, "AllowedChatId");
  out["telegram_chat_bound"] = filled(telegram, "AllowedChatId");
  Json active_settings = Json::object();
  // The same mode filter builds editable_setting_schema, so the model sees the current value of
  // each key it may propose.
  for (const EditableSetting& entry : EDITABLE_SETTINGS()) {
    if (_setting_allowed_for_active_mode(entry.key)) active_settings[std::string(entry.key)] = config.get(entry.key);
  }
  out["active_mode_settings"] = std::move(active_settings);
  Json catalog = Json::object();
  catalog["martingale"] = public_settings(controller_.martingale().settings(), catalog_keys());
  catalog["pure_ai"] = public_settings(controller_.pure_ai().settings(), catalog_keys());
  // The hybrid engine may be absent; its entry is then an empty object, so the catalog keeps the
  // same members.
  catalog["hybrid"] =
      controller_.hybrid() ? public_settings(controller_.hybrid()->settings(), catalog_keys()) : Json::object();
  catalog["two_step"] = public_settings(
      config, {keys::trading_symbol.name, keys::account_currency.name, keys::two_step_fixed_volume.name});
  out["mode_settings_catalog"] = std::move(catalog);
  if (active_mode == MODE_MARTINGALE) {
    out["martingale_ai_settings"] = Json{
        {"execution_mode", config.get(keys::martingale_execution_mode)},
        {"start_volume", config.get(keys::martingale_ai_start_volume)},
        {"volume_multiplier", config.get(keys::martingale_ai_volume_multiplier)},
        {"max_pending_per_side", config.get(keys::martingale_ai_max_pending_per_side)},
        {"direction_mode", config.get(keys::martingale_ai_direction_mode)},
        {"single_side_profit_target", config.get(keys::martingale_ai_single_side_profit_target)},
        {"remote_stop_enabled", config.get(keys::martingale_ai_stop_enabled)}};
  } else {
    // Null instead of a missing member keeps the shape of the section equal in all modes.
    out["martingale_ai_settings"] = nullptr;
  }
  out["pure_ai_venue"] = active_mode == MODE_PURE_AI ? Json(config.get(keys::pure_ai_venue)) : Json(nullptr);
  out["note"] =
      "mode_settings_catalog 只用于解释各模式的公开设置，不代表这些模式同时运行；其中不含任何密钥、凭据、令牌、"
      "账户密码或文件路径；写入设置仅限当前模式的白名单，并且需要用户二次确认。";
  return out;
}

// Finds the venue behind the active engine and reads its account and symbol live. Read errors are
// not passed on: a failed account read is reported as an offline bridge.
Json AssistantAI::_diagnostic_snapshot(const std::string& active_mode, const EngineState& state,
                                       TradingEngine& engine) {
  std::optional<AccountState> account;
  std::optional<std::string> market_symbol;
  // The active engine's own venue when it has one, else the shared MT5 bridge of the MT5
  // martingale controller (the exchange trader has none of its own).
  if (auto* exchange_account = capability<ExchangeMartingaleAccount>(engine)) {
    try {
      account = exchange_account->read_exchange_fresh_state();
    } catch (const std::exception&) {
      account.reset();
    }
  } else {
    // The chain below sets at most one of these two pointers, so the paired reads that follow
    // cannot overwrite each other. If it sets neither, nothing is read and the bridge is reported
    // offline.
    martingale::MartingaleBridge* venue = nullptr;
    Mt5Bridge* mt5 = nullptr;
    if (auto* attached = capability<Mt5Attached>(engine)) {
      mt5 = &attached->mt5_bridge();
    } else if (auto* own = dynamic_cast<martingale::Controller*>(&engine)) {
      venue = &own->bridge();
    } else if (auto* fallback = dynamic_cast<martingale::Controller*>(&controller_.martingale())) {
      venue = &fallback->bridge();
    } else if (auto* trader = capability<Mt5Attached>(controller_.pure_ai())) {
      mt5 = &trader->mt5_bridge();
    }
    try {
      if (mt5 != nullptr) account = mt5->read_state();
      if (venue != nullptr) account = venue->read_state();
    } catch (const std::exception&) {
      account.reset();
    }
    // Kept apart from the account read, so a failure in one does not lose the other; a symbol can
    // be reported even while the account read failed.
    try {
      std::optional<BrokerMarketSnapshot> market;
      if (mt5 != nullptr) market = mt5->read_market();
      if (venue != nullptr) market = venue->read_market();
      if (market && !market->symbol().empty()) market_symbol = market->symbol();
    } catch (const std::exception&) {
    }
  }
  // Guards the account access below as well: positions and orders are dereferenced only when this
  // is true.
  const bool online = account && account->online;
  const Json& record = state.record;
  // The presence of "enabled" decides, not its value: a record with enabled false and
  // smart_enabled true is reported as disabled.
  const Json& enabled = record.contains("enabled") ? record["enabled"] : loose::member(record, "smart_enabled");
  std::string configured;
  try {
    configured = loose::text(engine.settings().get(keys::trading_symbol));
  } catch (const std::exception&) {
  }
  // An offline bridge sends 0 positions and 0 orders, which means unknown and not flat;
  // bridge_online has to be read along with them.
  return Json{{"active_mode", active_mode},
              {"engine_mode", loose::text(loose::member(record, "mode"))},
              {"engine_message", loose::text(loose::member(record, "message"))},
              {"smart_enabled", loose::truthy(enabled)},
              {"bridge_online", online},
              {"bridge_symbol", market_symbol ? Json(*market_symbol) : Json(nullptr)},
              {"configured_symbol", configured.empty() ? Json(nullptr) : Json(configured)},
              {"positions", online ? account->positions : 0},
              {"orders", online ? account->orders : 0},
              {"next_analysis_at", number_field(record, "next_analysis_at")}};
}

// Calls controller, bridge and files in turn, so it can take a while. The mode is read once and
// handed to each helper, which keeps all sections on the same scope.
Json AssistantAI::_assistant_context(const std::string& question, const std::vector<ChatMessage>& history,
                                     const std::string& style) {
  const std::string mode = controller_.active_mode();
  TradingEngine& engine = controller_.controller();
  const EngineState state = engine.engine_state();
  const Json& record = state.record;
  const Json& attributes = state.attributes;

  Json recent = Json::array();
  // The size is compared before subtracting because std::size_t would wrap for short histories.
  // With 11 messages the loop starts at index 3 and sends 3 to 10; with 5 it starts at 0.
  for (std::size_t i = history.size() > kHistorySent ? history.size() - kHistorySent : 0; i < history.size(); ++i) {
    recent.push_back(Json{{"role", history[i].role}, {"content", history[i].content}});
  }

  Json outputs = Json{{"active_trading_mode", mode}};
  Json runtime = Json::object();
  runtime["mode"] = loose::text(loose::member(record, "mode"));
  runtime["message"] = loose::text(loose::member(record, "message"));
  if (mode == MODE_PURE_AI) {
    // Roles are copied under whatever names last_ai uses, so a new role there reaches the model
    // without a change here.
    for (const auto& [role, output] : loose::member(record, "last_ai").items()) outputs[role] = output;
    runtime["smart_enabled"] = loose::member(record, "enabled");
    runtime["next_analysis_at"] = loose::member(record, "next_analysis_at");
    runtime["latest_decision"] = loose::member(record, "last_plan");
    runtime["latest_ai_times"] = loose::member(record, "last_ai_times");
  } else if (mode == MODE_HYBRID) {
    // The names are composed, "ai2" reading last_ai2, and come from the state's attributes, not
    // from its record.
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) outputs[role] = loose::member(attributes, std::string("last_") + role);
    runtime["smart_enabled"] = loose::truthy(loose::member(record, "enabled"));
    runtime["next_analysis_at"] = number_field(record, "next_analysis_at");
    runtime["latest_decision"] = decision_snapshot(state, loose::member(attributes, "last_ai2"));
  } else if (mode == MODE_TWO_STEP) {
    outputs["qorv"] = loose::member(record, "last_ai");
    runtime["smart_enabled"] = loose::truthy(loose::member(record, "enabled"));
    runtime["next_analysis_at"] = number_field(record, "next_analysis_at");
    runtime["latest_decision"] = loose::member(record, "last_plan");
  } else {
    // Any mode not matched above is handled as martingale, whose outputs sit one level deeper,
    // under "ai" in the attributes. AI3 is the exception and comes from _latest_ai3.
    const Json& ai = loose::member(attributes, "ai");
    outputs["ai1"] = loose::member(ai, "last_ai1");
    outputs["ai2"] = loose::member(ai, "last_ai2");
    outputs["ai4"] = loose::member(ai, "last_ai4");
    outputs["ai3"] = _latest_ai3(state);
    runtime["smart_enabled"] = loose::member(record, "smart_enabled");
    runtime["next_analysis_at"] = loose::member(record, "next_analysis_at");
    runtime["latest_decision"] = decision_snapshot(state, loose::member(ai, "last_ai2"));
  }

  Json schema = Json::object();
  // The prompt allows proposals only through this schema, so keys of another mode are left out and
  // not merely marked.
  for (const EditableSetting& entry : EDITABLE_SETTINGS()) {
    if (!_setting_allowed_for_active_mode(entry.key)) continue;
    Json entry_schema = Json::object();
    switch (entry.type) {
      case SettingType::kBool: entry_schema["type"] = "bool"; break;
      case SettingType::kInt: entry_schema["type"] = "int"; break;
      case SettingType::kFloat: entry_schema["type"] = "float"; break;
      case SettingType::kChoice: entry_schema["type"] = "choice"; break;
    }
    // Bounds are sent for numbers only; other types may hold the default 0.0 for both, which would
    // read as a real range.
    if (entry.type == SettingType::kInt || entry.type == SettingType::kFloat) {
      entry_schema["min"] = entry.min;
      entry_schema["max"] = entry.max;
    }
    if (entry.type == SettingType::kChoice) {
      entry_schema["choices"] = Json::array();
      for (std::string_view choice : entry.choices) entry_schema["choices"].push_back(choice);
    }
    entry_schema["label"] = entry.label;
    schema[std::string(entry.key)] = std::move(entry_schema);
  }

  Json knowledge = Json::array();
  for (const KnowledgeChunk& chunk : knowledge_->retrieve("ai5", question, 6)) knowledge.push_back(chunk.to_json());
  Json preferences = Json::object();
  // Each role gets a list even when it has no active preference in this mode, so an empty list
  // states that there is none.
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
    preferences[role] = Json::array();
    for (const PreferenceRecord& preference : knowledge_->active_scoped_preferences(role, mode)) {
      preferences[role].push_back(preference);
    }
  }

  Json context = Json::object();
  context["question"] = question;
  context["response_style"] = style;
  context["recent_conversation"] = std::move(recent);
  // Fixed descriptions take the place of the real folders, so this member tells no local path.
  context["software_paths"] = Json{{"knowledge_folder", "本机共享知识库（仅发送相关检索片段）"},
                                   {"logs_folder", "当前作用域日志（仅发送脱敏记录）"},
                                   {"settings", "主界面 → 设置"}};
  context["latest_ai_outputs"] = std::move(outputs);
  context["latest_log_records"] = _latest_mode_logs(mode, state);
  context["requested_scope_log_records"] = _requested_scope_logs(question);
  context["runtime_state"] = std::move(runtime);
  context["evidence_timeline"] = _evidence_timeline(question, mode, state);
  context["sanitized_settings"] = _sanitized_settings(mode);
  context["editable_setting_schema"] = std::move(schema);
  // Reads the bridge now, while runtime_state comes from the copy made at the start, so the two
  // may differ slightly.
  context["software_diagnostics"] = _diagnostic_snapshot(mode, state, engine);
  context["relevant_shared_knowledge"] = std::move(knowledge);
  context["active_trading_mode"] = mode;
  context["active_user_preferences"] = std::move(preferences);
  // Logs and records may hold a stray secret; none may reach the provider.
  redact_strings(context, _configured_secrets());
  // The question and the conversation have been redacted too. A member added after that pass would
  // go out as it is, so new sections belong above it.
  return context;
}

}  // namespace brightloom
