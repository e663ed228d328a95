// The whitelist of settings the assistant may change, the steps from a model's or a user's request
// to a validated proposal, the confirmed apply, the trader-mode repairs and preference capture.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "brightloom/assistant/assistant_ai.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/desktop/settings_save.h"

namespace brightloom {

namespace {

namespace fs = std::filesystem;

using S = SettingType;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Python's equality of settings values: numbers (booleans as 0/1) by value, everything else as is.
bool same_value(const Json& a, const Json& b) {
  const bool a_number = a.is_number() || a.is_boolean();
  const bool b_number = b.is_number() || b.is_boolean();
  if (a_number && b_number) return loose::number_or(a, NAN) == loose::number_or(b, NAN);
  return a == b;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct ExplicitPattern {
  std::string_view key;
  const char* pattern;
};

// The number is ASCII digits with an optional decimal part; RE2 works on UTF-8, so the bounded
// gaps count code points.
const std::vector<ExplicitPattern>& explicit_patterns() {
  static const std::vector<ExplicitPattern> patterns = {
      {keys::pure_ai_min_reward_risk.name, "(?i)(?:盈亏比|盈虧比)[^0-9]{0,12}([0-9]+(?:\\.[0-9]+)?)"},
      {keys::pure_ai_pending_min_confidence.name,
       "(?i)(?:limit|限价|限價)[^。；\\n]{0,12}(?:置信度|信心)[^0-9]{0,8}([0-9]+(?:\\.[0-9]+)?)\\s*%?"},
      {keys::pure_ai_stop_min_confidence.name,
       "(?i)(?:stop|突破)[^。；\\n]{0,12}(?:置信度|信心)[^0-9]{0,8}([0-9]+(?:\\.[0-9]+)?)\\s*%?"},
      {keys::pure_ai_market_min_confidence.name,
       "(?i)(?:市价|市價)[^。；\\n]{0,12}(?:置信度|信心)[^0-9]{0,8}([0-9]+(?:\\.[0-9]+)?)\\s*%?"},
      {keys::pure_ai_max_risk_pct.name,
       "(?i)(?:单笔|單筆|自动风险|自動風險)[^0-9]{0,12}([0-9]+(?:\\.[0-9]+)?)\\s*%"},
  };
  return patterns;
}

}  // namespace

const std::vector<EditableSetting>& EDITABLE_SETTINGS() {
  static const std::vector<EditableSetting> table = {
      {keys::analysis_only.name, S::kBool, 0, 0, {}, "只看分析"},
      {keys::time_constraints_enabled.name, S::kBool, 0, 0, {}, "交易时间过滤"},
      {keys::weekend_filter_enabled.name, S::kBool, 0, 0, {}, "周末时间过滤"},
      {keys::trading_start_hour_beijing.name, S::kInt, 0, 23, {}, "交易开始小时（北京时间）"},
      {keys::trading_end_hour_beijing.name, S::kInt, 0, 23, {}, "交易结束小时（北京时间）"},
      {keys::exit_max_floating_loss.name, S::kFloat, -1000000, 1000000, {}, "马丁安全退出盈亏目标"},
      {keys::high_drawdown_safe_exit.name, S::kFloat, 0.01, 1000000, {}, "马丁高回撤观察线"},
      {keys::max_single_position_volume_safe_exit.name, S::kFloat, 0.001, 1000, {}, "马丁最大单笔手数"},
      {keys::ai4_enabled.name, S::kBool, 0, 0, {}, "马丁AI4"},
      {keys::ai4_recovery_probability.name, S::kFloat, 0, 100, {}, "AI4恢复概率门槛"},
      {keys::ai4_expand_1_probability.name, S::kFloat, 0, 100, {}, "AI4一级扩大概率"},
      {keys::ai4_expand_1_loss.name, S::kFloat, 0, 1000000, {}, "AI4一级扩大浮亏"},
      {keys::ai4_expand_2_probability.name, S::kFloat, 0, 100, {}, "AI4二级扩大概率"},
      {keys::ai4_expand_2_loss.name, S::kFloat, 0, 1000000, {}, "AI4二级扩大浮亏"},
      {keys::pure_ai_timeframe_profile.name, S::kChoice, 0, 0, {"scalp", "short", "swing", "position"},
       "交易员模式时间框架"},
      {keys::pure_ai_trade_frequency.name, S::kChoice, 0, 0, {"low", "medium", "high", "every_analysis"},
       "交易员模式交易频率"},
      {keys::pure_ai_sizing_mode.name, S::kChoice, 0, 0, {"fixed", "auto"}, "交易员模式仓位方式"},
      {keys::pure_ai_fixed_volume.name, S::kFloat, 0.000001, 1000000, {}, "交易员模式固定数量/手数"},
      {keys::pure_ai_max_risk_pct.name, S::kFloat, 0.1, 50, {}, "交易员模式单笔最大风险"},
      {keys::pure_ai_market_min_confidence.name, S::kFloat, 0, 100, {}, "市价入场最低置信度"},
      {keys::pure_ai_pending_min_confidence.name, S::kFloat, 0, 100, {}, "候选区 / Limit最低置信度"},
      {keys::pure_ai_stop_min_confidence.name, S::kFloat, 0, 100, {}, "Stop突破挂单最低置信度"},
      {keys::pure_ai_min_reward_risk.name, S::kFloat, 0.5, 10, {}, "最低盈亏比"},
      {keys::pure_ai_exchange_maker_fee_pct.name, S::kFloat, 0, 5, {}, "交易所挂单手续费率"},
      {keys::pure_ai_exchange_taker_fee_pct.name, S::kFloat, 0, 5, {}, "交易所市价手续费率"},
  };
  return table;
}

const EditableSetting* find_editable_setting(std::string_view key) {
  for (const EditableSetting& entry : EDITABLE_SETTINGS()) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::string setting_mode_of(std::string_view key) {
  if (key.starts_with("pure_ai_")) return std::string(MODE_PURE_AI);
  if (key.starts_with("ai4_") || key == keys::exit_max_floating_loss.name ||
      key == keys::high_drawdown_safe_exit.name || key == keys::max_single_position_volume_safe_exit.name) {
    return std::string(MODE_MARTINGALE);
  }
  return {};
}

std::string python_value_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return loose::number_text(value.get<double>());
  return loose::text(value);
}

std::optional<RepairProposal> repair_proposal_for(std::string_view action) {
  if (action == "sync_mt5_symbol") {
    return RepairProposal{"sync_mt5_symbol", "同步MT5黄金品种",
                          "仅在账户无仓位、无挂单时，把桥接当前黄金品种同步到软件设置。"};
  }
  if (action == "reset_pure_ai_retry") {
    return RepairProposal{"reset_pure_ai_retry", "重置交易员模式临时状态并重试",
                          "仅在账户完全空仓时清理本地临时等待/挂单缓存，并立即重新分析；不会清除安全锁或操作仓位。"};
  }
  if (action == "retry_ai") {
    return RepairProposal{"retry_ai", "立即重试AI分析", "保留所有安全规则和交易状态，只把下一次分析调度到现在。"};
  }
  return std::nullopt;
}

bool AssistantAI::_setting_allowed_for_active_mode(std::string_view key) const {
  const std::string mode = setting_mode_of(key);
  return mode.empty() || mode == controller_.active_mode();
}

Json AssistantAI::_normalize_setting_value(std::string_view key, const Json& value) {
  const EditableSetting* rule = find_editable_setting(key);
  if (rule == nullptr) throw KeyError("setting is not editable");
  switch (rule->type) {
    case S::kBool: {
      if (value.is_boolean()) return value;
      const std::string word = loose::lower(loose::trim(loose::text(value)));
      for (std::string_view yes : {"1", "on", "yes", "true", "启用", "开启", "打开"}) {
        if (word == yes) return true;
      }
      for (std::string_view no : {"0", "no", "off", "false", "关闭", "禁用"}) {
        if (word == no) return false;
      }
      throw ValueError("invalid boolean");
    }
    case S::kChoice: {
      std::string word = loose::lower(loose::trim(loose::text(value)));
      static const std::map<std::string, std::string, std::less<>> aliases = {
          {"短线", "scalp"}, {"中短线", "short"}, {"中线", "swing"},
          {"长线", "position"}, {"固定", "fixed"}, {"自动", "auto"}};
      if (auto alias = aliases.find(word); alias != aliases.end()) word = alias->second;
      for (std::string_view choice : rule->choices) {
        if (word == choice) return word;
      }
      throw ValueError("invalid choice");
    }
    case S::kInt:
    case S::kFloat: {
      if (!(value.is_number() || value.is_string())) throw TypeError("value is not a number");
      const std::optional<double> number = loose::number(value);
      if (!number) throw ValueError("value is not a number");
      if (!std::isfinite(*number) || *number < rule->min || *number > rule->max) {
        throw ValueError("outside allowed range");
      }
      if (rule->type == S::kInt) return static_cast<std::int64_t>(std::trunc(*number));
      return *number;
    }
  }
  throw ValueError("invalid value");
}

Json AssistantAI::_validated_setting_changes(const Json& raw) const {
  Json changes = Json::array();
  if (!raw.is_array()) return changes;
  std::set<std::string> taken;
  std::size_t seen = 0;
  for (const Json& entry : raw) {
    if (seen++ >= 12) break;
    if (!entry.is_object()) continue;
    const std::string key = loose::text(loose::member(entry, "key"));
    if (taken.count(key) || find_editable_setting(key) == nullptr || !_setting_allowed_for_active_mode(key)) {
      continue;
    }
    Json value;
    try {
      value = _normalize_setting_value(key, loose::member(entry, "value"));
    } catch (const std::exception&) {
      continue;
    }
    std::string reason = loose::text(loose::member(entry, "reason"));
    if (reason.empty()) reason = "用户请求调整";
    taken.insert(key);
    changes.push_back({{"key", key},
                       {"value", value},
                       {"reason", cut_characters(reason, 300)},
                       {"evidence", cut_characters(loose::text(loose::member(entry, "evidence")), 300)}});
  }
  return changes;
}

Json AssistantAI::_explicit_setting_changes(const std::string& question) const {
  Json changes = Json::array();
  try {
    const std::string text = replace_all(question, "：", ":");
    static const std::vector<std::unique_ptr<RE2>> compiled = [] {
      std::vector<std::unique_ptr<RE2>> expressions;
      for (const ExplicitPattern& pattern : explicit_patterns()) expressions.push_back(std::make_unique<RE2>(pattern.pattern));
      return expressions;
    }();
    for (std::size_t i = 0; i < explicit_patterns().size(); ++i) {
      const ExplicitPattern& pattern = explicit_patterns()[i];
      if (!_setting_allowed_for_active_mode(pattern.key)) continue;
      const RE2* expression = compiled[i].get();
      std::string number;
      if (!RE2::PartialMatch(text, *expression, &number)) continue;
      try {
        const Json value = _normalize_setting_value(pattern.key, number);
        changes.push_back(
            {{"key", pattern.key}, {"value", value}, {"reason", "用户在对话中明确要求"}, {"evidence", "用户原话"}});
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return changes;
}

Json AssistantAI::_build_setting_proposal(const Json& changes) {
  if (!changes.is_array() || changes.empty()) return nullptr;
  Json kept = Json::array();
  for (const Json& change : changes) {
    const std::string key = loose::text(loose::member(change, "key"));
    const EditableSetting* rule = find_editable_setting(key);
    if (rule == nullptr || !_setting_allowed_for_active_mode(key)) continue;
    const Json current = settings().get(key);
    if (same_value(change.value("value", Json()), current)) continue;
    Json entry = change;
    entry["old_value"] = current;
    entry["label"] = rule->label;
    kept.push_back(std::move(entry));
  }
  if (kept.empty()) return nullptr;
  return Json{{"changes", kept}};
}

TradingEngine* AssistantAI::profile_engine() {
  if (settings().get(keys::pure_ai_venue) == VENUE_EXCHANGE) return controller_.exchange();
  return &controller_.pure_ai();
}

std::string AssistantAI::apply_setting_proposal(const Json& proposal) {
  const Json changes = proposal.is_object() ? _validated_setting_changes(loose::member(proposal, "changes"))
                                            : Json::array();
  if (changes.empty()) throw RuntimeError("没有可执行的设置变更");

  std::map<std::string, Json> proposed_old;
  for (const Json& entry : loose::member(proposal, "changes")) {
    if (!entry.is_object()) continue;
    proposed_old.try_emplace(loose::text(loose::member(entry, "key")), loose::member(entry, "old_value"));
  }
  Json updates = Json::object();
  for (const Json& change : changes) {
    const std::string key = change["key"].get<std::string>();
    const Json current = settings().get(key);
    const auto old = proposed_old.find(key);
    if (old == proposed_old.end() || !same_value(current, old->second)) {
      throw RuntimeError(std::string(find_editable_setting(key)->label) + "已在其他窗口改变，请重新提出调整");
    }
    updates[key] = change["value"];
  }

  // The three rules hold on every whitelisted value as it would stand afterwards.
  auto after_apply = [&](std::string_view key) {
    const Json value = updates.contains(std::string(key)) ? updates[std::string(key)] : settings().get(key);
    return loose::number_or(value, NAN);
  };
  if (after_apply(keys::trading_start_hour_beijing.name) == after_apply(keys::trading_end_hour_beijing.name)) {
    throw RuntimeError("交易开始与结束小时不能相同");
  }
  const double recovery = after_apply(keys::ai4_recovery_probability.name);
  const double expand_1 = after_apply(keys::ai4_expand_1_probability.name);
  const double expand_2 = after_apply(keys::ai4_expand_2_probability.name);
  if (!(recovery > expand_1 && expand_1 > expand_2)) throw RuntimeError("AI4三个概率门槛必须逐级降低");
  if (after_apply(keys::ai4_expand_2_loss.name) < after_apply(keys::ai4_expand_1_loss.name)) {
    throw RuntimeError("AI4二级扩大浮亏不能小于一级");
  }

  // The trader engine switches its profile first, as it may refuse while it holds a trade.
  TimeframeProfileSwitch* switcher = nullptr;
  std::string old_profile;
  if (updates.contains(std::string(keys::pure_ai_timeframe_profile.name))) {
    switcher = capability<TimeframeProfileSwitch>(profile_engine());
    if (switcher != nullptr) {
      old_profile = settings().get(keys::pure_ai_timeframe_profile);
      switcher->switch_timeframe_profile(updates[std::string(keys::pure_ai_timeframe_profile.name)].get<std::string>());
    }
  }

  // The settings the save derives from the profile and the frequency follow them here too.
  const std::string profile_key(keys::pure_ai_timeframe_profile.name);
  const std::string frequency_key(keys::pure_ai_trade_frequency.name);
  if (updates.contains(profile_key)) {
    updates[std::string(keys::pure_ai_maximum_holding_minutes.name)] =
        trader_holding_minutes(loose::text(updates[profile_key]));
  }
  const bool frequency_changed =
      updates.contains(frequency_key) && loose::text(updates[frequency_key]) != settings().get(keys::pure_ai_trade_frequency);
  if (updates.contains(frequency_key)) {
    updates[std::string(keys::pure_ai_maximum_entries_per_hour.name)] =
        trader_entries_per_hour(loose::text(updates[frequency_key]));
  }

  const fs::path config_path = root_ / "config.json";
  std::string write_failure;
  std::string changed_elsewhere;
  {
    // The settings save and the other writers read-change-write the same file under this lock.
    std::lock_guard file_lock(config_file_mutex());
    // A settings save sets the live record under this lock: one that ran since the check above
    // shows here, and its values are not overwritten.
    for (const Json& change : changes) {
      const std::string key = change["key"].get<std::string>();
      const Json current = settings().get(key);
      // The engine's accepted switch may already have set the new profile live.
      const bool switched = key == profile_key && switcher != nullptr && same_value(current, updates[key]);
      if (!switched && !same_value(current, proposed_old[key])) {
        changed_elsewhere = std::string(find_editable_setting(key)->label) + "已在其他窗口改变，请重新提出调整";
        break;
      }
    }
    if (changed_elsewhere.empty()) {
      try {
        Json stored = parse_json(read_text_file(config_path));
        if (!stored.is_object()) throw ValueError("config.json必须是JSON对象");
        for (const auto& [key, value] : updates.items()) stored[key] = value;
        AtomicWriteOptions options;
        options.temp_path = root_ / "config.json.assistant.tmp";
        write_json_atomic(config_path, stored, kConfigFileStyle, options);
        // Live and file change together, as a settings save judges another writer's change by both.
        settings().set_many(updates);
      } catch (const std::exception& error) {
        write_failure = error.what();
      }
    }
  }
  if (!write_failure.empty() || !changed_elsewhere.empty()) {
    const std::string text = changed_elsewhere.empty() ? "写入设置失败：" + write_failure : changed_elsewhere;
    if (switcher != nullptr) {
      // A refused apply leaves the old settings in force, the engine's profile included.
      try {
        switcher->switch_timeframe_profile(old_profile);
      } catch (const std::exception& back) {
        throw RuntimeError(text + "；交易周期已切换且未能恢复：" + back.what());
      }
    }
    throw RuntimeError(text);
  }

  if (frequency_changed) {
    for (TradingEngine* engine : {&controller_.pure_ai(), controller_.exchange()}) {
      if (auto* change = capability<FrequencyChange>(engine)) change->apply_frequency_change();
    }
  }
  if (updates.contains(std::string(keys::analysis_only.name))) {
    controller_.set_analysis_only(updates[std::string(keys::analysis_only.name)].get<bool>());
  }
  if (updates.contains(std::string(keys::ai4_enabled.name))) {
    if (auto* ai4 = capability<Ai4Switch>(controller_.martingale())) {
      ai4->set_ai4_enabled(updates[std::string(keys::ai4_enabled.name)].get<bool>());
    }
  }
  // The exchange martingale controller works on its own copy of the settings.
  bool deferred = false;
  if (auto* exchange_martingale = capability<Reconfigurable>(controller_.martingale_exchange())) {
    try {
      exchange_martingale->reconfigure(&settings());
    } catch (const std::exception& error) {
      deferred = true;
      logger_->warn("Exchange martingale reconfigure deferred: {}", error.what());
    }
  }

  std::string listed;
  for (const Json& change : changes) {
    if (!listed.empty()) listed += "、";
    listed += std::string(find_editable_setting(change["key"].get<std::string>())->label) + "=" +
              python_value_text(change["value"]);
  }
  std::string result = "已确认并保存：" + listed + "。新设置从下一次相关分析或调度开始生效。";
  if (deferred) result += EXCHANGE_MARTINGALE_DEFERRED_TEXT;
  return result;
}

std::optional<RepairProposal> AssistantAI::safe_repair_proposal(const std::string& question) const {
  if (controller_.active_mode() != MODE_PURE_AI) return std::nullopt;
  const std::string text = loose::lower(loose::trim(question));
  const auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return contains(text, word); });
  };
  if (!any_of({"修复", "自动处理", "帮我处理", "立即重试", "重新调用"})) return std::nullopt;
  if (any_of({"品种", "图表", "symbol"})) return repair_proposal_for("sync_mt5_symbol");
  if (any_of({"循环", "pure ai", "纯ai", "纯 ai", "交易员模式", "交易员"})) return repair_proposal_for("reset_pure_ai_retry");
  if (any_of({"ai", "模型", "接口", "调用", "请求"})) return repair_proposal_for("retry_ai");
  return std::nullopt;
}

std::string AssistantAI::apply_safe_repair(const RepairProposal& proposal) {
  if (controller_.active_mode() != MODE_PURE_AI) {
    throw RuntimeError("当前模式仅支持解释和诊断，不能由AI助手执行运行修复");
  }
  // The shared MT5 mailbox client, which the MT5 trader carries.
  Mt5Attached* mt5 = capability<Mt5Attached>(controller_.pure_ai());
  const auto read_account = [&]() -> AccountState {
    try {
      if (mt5 != nullptr) return mt5->mt5_bridge().read_state();
    } catch (const std::exception&) {
    }
    return AccountState{};
  };
  if (proposal.action == "sync_mt5_symbol") {
    const AccountState account = read_account();
    if (!account.online) throw RuntimeError("MT5桥接尚未在线，无法同步品种");
    if (account.positions > 0 || account.orders > 0) throw RuntimeError("账户仍有仓位或挂单，禁止自动修改品种");
    std::string symbol;
    try {
      if (mt5 != nullptr) {
        if (auto market = mt5->mt5_bridge().read_market()) symbol = market->symbol();
      }
    } catch (const std::exception&) {
    }
    if (!loose::upper(symbol).starts_with("XAUUSD")) {
      throw RuntimeError("桥接当前读取到 " + (symbol.empty() ? std::string("空") : symbol) + "，不是可确认的黄金品种");
    }
    auto* adoption = capability<BrokerSymbolAdoption>(controller_.pure_ai());
    if (adoption == nullptr) throw RuntimeError("该修复动作不在允许范围内");
    adoption->_adopt_broker_symbol(symbol);
    return "已把交易员模式MT5品种同步为 " + symbol + "。";
  }
  if (proposal.action == "reset_pure_ai_retry") {
    TradingEngine& engine = controller_.controller();
    if (&engine != &controller_.pure_ai()) throw RuntimeError("当前不是交易员模式 · MT5");
    const AccountState account = read_account();
    if (!account.online || account.positions > 0 || account.orders > 0) {
      throw RuntimeError("只有桥接在线且账户完全空仓时才能重置临时状态");
    }
    auto* reset = capability<RetryStateReset>(engine);
    if (reset == nullptr) throw RuntimeError("当前不是交易员模式 · MT5");
    reset->reset_retry_state();
    return "已清理交易员模式本地临时等待状态并安排重新分析；安全锁未被绕过。";
  }
  if (proposal.action == "retry_ai") {
    auto* reschedule = capability<AnalysisReschedule>(controller_.controller());
    if (reschedule == nullptr) throw RuntimeError("该修复动作不在允许范围内");
    reschedule->reschedule_analysis();
    return "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。";
  }
  throw RuntimeError("该修复动作不在允许范围内");
}

Json AssistantAI::capture_preference(const std::string& question) {
  const std::string text = loose::trim(question);
  const std::string lowered = loose::lower(text);
  std::vector<std::string> targets;
  for (std::string_view role : {"ai1", "ai2", "ai3", "ai4"}) {
    if (contains(lowered, role)) targets.emplace_back(role);
  }
  for (std::string_view everyone : {"四个ai", "全部ai", "所有ai", "ai1234"}) {
    if (contains(lowered, everyone)) targets = {"all"};
  }
  if (targets.empty()) return nullptr;

  const auto has_any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return contains(text, word); });
  };
  const bool cautious = has_any({"不要那么激进", "更谨慎", "保守一点", "降低激进"});
  const bool active = has_any({"不要那么保守", "积极一点", "激进一点", "放宽一点"});
  const bool neutral = has_any({"恢复中性", "取消偏好", "保持中性"});
  if (!cautious && !active && !neutral) return nullptr;
  const std::string direction =
      neutral ? "neutral" : (cautious ? "slightly_more_conservative" : "slightly_less_conservative");

  std::size_t urgency = 0;
  for (std::string_view word : {"!", "！", "立刻", "马上", "非常", "一定", "严重", "紧急"}) urgency += occurrences(text, word);
  std::size_t politeness = 0;
  for (std::string_view word : {"稍微", "一点", "可以考虑", "参考"}) politeness += occurrences(text, word);
  const double weight = std::clamp(15.0 + 4.0 * static_cast<double>(urgency) - 2.0 * static_cast<double>(politeness),
                                   8.0, 40.0);
  const double hours = urgency >= 2 ? 24.0 : (urgency == 1 ? 72.0 : 168.0);
  const std::string summary = "[" + controller_.active_mode() + "] " + text;
  return knowledge_->add_preference(targets, direction, summary, weight, hours);
}

}  // namespace brightloom
