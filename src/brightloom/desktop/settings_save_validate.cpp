// The checks of the settings save, before anything is written.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/desktop/settings_actions.h"
#include "brightloom/desktop/settings_save.h"
#include "brightloom/exchange/exchange_display.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// Blanks, then surrounding double quotes, then blanks again.
std::string unquote_path(std::string_view text) {
  // The outer trims serve pasted paths: ` "C:\MT5\terminal64.exe" ` loses its blanks, then its
  // quotes, then blanks that stood inside the quotes. A text of quotes alone ends empty and is
  // later listed as a required field, not as a bad path.
  std::string out = loose::trim(text);
  while (!out.empty() && out.front() == '"') out.erase(out.begin());
  while (!out.empty() && out.back() == '"') out.pop_back();
  return loose::trim(out);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Replaces an empty value only. A value that is not one of the known choices passes through
// unchanged, so callers trim first to make a blank field count as empty.
std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// A symbol the terminal's file mailbox and the scope folders can carry.
bool legal_mt5_symbol(const std::string& symbol) {
  // An empty name passes this test on purpose of the caller's flow: the symbol guard skips it and
  // the required fields ask for it.
  if (character_count(symbol) > 48) return false;
  // The bytes are read as unsigned, so the bytes of a multi-byte UTF-8 character are 128 or more
  // and pass. As signed chars they could be negative and would be taken for control characters
  // below 32.
  for (unsigned char c : symbol) {
    // Control characters are rejected here, and the next line rejects the characters that Windows
    // does not allow in file names.
    if (c < 32) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// "https://", or plain http to this machine with any port and path.
bool secure_or_local(const std::string& url) {
  const std::string lowered = loose::lower(url);
  if (lowered.starts_with("https://")) return true;
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (!lowered.starts_with(host)) continue;
    if (lowered.size() == host.size()) return true;
    const char next = lowered[host.size()];
    if (next == ':' || next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}


// An offline account gives false whatever its record holds, so false does not prove that the
// account is flat. A caller that needs that proof must test `online` as well, as the symbol change
// does.
bool online_with_activity(const AccountState& account) { return account.online && account_wide_activity(account).any(); }

// The minimum reward-to-risk never refuses: what it could not use becomes 1:1 with a note.
double reward_risk(std::string text, std::vector<std::string>& notes) {
  // A full-width colon is turned into a plain one first, so both spellings split alike. The loop
  // ends because the replacement contains no full-width colon.
  for (std::size_t at; (at = text.find("：")) != std::string::npos;) text.replace(at, std::string("：").size(), ":");
  // Only the part before the first colon counts: "2.5:1" gives 2.5. Without a colon `find` returns
  // npos and the whole text is taken, so "2.5" gives the same.
  const std::string head = loose::trim(text.substr(0, text.find(':')));
  const std::optional<double> value = loose::number(Json(head));
  if (head.empty() || !value) {
    notes.push_back("最低盈亏比格式无法识别，已使用1:1");
    return 1.0;
  }
  // The range test is written as a negation so that not-a-number, for which every comparison is
  // false, also falls back to 1. Both ends are allowed: 0.5 and 10 are kept, 0.4 becomes 1 with a
  // note.
  if (!(*value >= 0.5 && *value <= 10.0)) {
    notes.push_back("最低盈亏比明显不合理，已使用1:1");
    return 1.0;
  }
  return *value;
}

// Carries the sentence for the user from any depth of the checks to the one catch in
// `validate_settings`. It does not derive from std::exception, and that catch takes this type
// alone, so other errors leave the function as they are.
class Refusal {
 public:
  explicit Refusal(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Ends the check at once: problems collected up to this point are dropped and only this text is
// shown. `noreturn` lets callers go on as if the tested condition no longer holds.
[[noreturn]] void refuse(std::string text) { throw Refusal(std::move(text)); }

// The label a number field carries in the window, for the refusal that names it.
std::string number_label(std::string_view key) {
  // Built once on first use. Keys and labels are views of string literals, which live as long as
  // the program, so nothing here can dangle.
  static const std::map<std::string_view, std::string_view> labels = {
      {"loss", "安全退出盈亏目标"},
      {"high_drawdown", "高回撤观察线"},
      {"max_volume", "最大单笔手数"},
      {"ai4_recovery_probability", "恢复目标概率下限 %"},
      {"ai4_expand_1_probability", "扩大一级概率下限 %"},
      {"ai4_expand_1_loss", "扩大一级浮亏"},
      {"ai4_expand_2_probability", "扩大二级概率下限 %"},
      {"ai4_expand_2_loss", "扩大二级浮亏"},
      {"martingale_ai_start_volume", "起始数量/手数"},
      {"martingale_ai_volume_multiplier", "数量/手数乘数"},
      {"martingale_ai_max_pending_per_side", "单边最大挂单数"},
      {"martingale_ai_single_side_profit_target", "单边盈利目标"},
      {"hybrid_max_pending_per_side", "混合模式每侧最大挂单层数"},
      {"hybrid_base_volume", "混合模式基础手数/数量"},
      {"hybrid_regime_min_hold_minutes", "混合模式状态最短保持（分钟）"},
      {"hybrid_transition_wait_minutes", "混合模式转换阶段等待（分钟）"},
      {"hybrid_max_risk_pct", "混合模式单计划最大风险 %"},
      {"hybrid_martingale_total_stop_loss", "混合模式马丁每侧总止损金额"},
      {"hybrid_martingale_single_side_profit_target", "混合模式马丁单边止盈"},
      {"trading_start_hour", "时间过滤开始小时"},
      {"trading_end_hour", "时间过滤结束小时"},
      {"pure_ai_fixed_volume", "固定数量/手数"},
      {"two_step_fixed_volume", "2step固定手数"},
      {"pure_ai_max_risk_pct", "余额风险比例 / AI风险上限 %"},
      {"pure_ai_risk_amount", "固定风险金额（账户货币）"},
      {"pure_ai_market_min_confidence", "市价入场最低置信度 %"},
      {"pure_ai_pending_min_confidence", "候选区 / Limit最低置信度 %"},
      {"pure_ai_stop_min_confidence", "Stop突破挂单最低置信度 %"},
      {"pure_ai_max_positions", "最大仓位数（1-5）"},
      {"pure_ai_exchange_maker_fee_pct", "挂单手续费 %"},
      {"pure_ai_exchange_taker_fee_pct", "市价手续费 %"},
  };
  // A key without a label is shown as itself, so a new numeric field still gets a usable message
  // before its label is added.
  auto it = labels.find(key);
  return it == labels.end() ? std::string(key) : std::string(it->second);
}

// Reads the numeric fields in order. A text that is not a number is listed with its field and
// reads as not-a-number, so the rules that name that field do not list it a second time.
class NumberReader {
 public:
  // Keeps references to both arguments: the form and the problem list must outlive the reader, and
  // its messages land in the same list as those of the rules.
  NumberReader(const SettingsForm& form, std::vector<std::string>& problems) : form_(form), problems_(problems) {}

  double decimal(std::string_view key) {
    const std::string typed = loose::trim(form_.text(key));
    // An empty text is sorted out before parsing, so it is reported as not filled in and never
    // depends on how the parser treats an empty string.
    const std::optional<double> value = typed.empty() ? std::nullopt : loose::number(Json(typed));
    if (!value) return unreadable(key, typed, "不是有效数字");
    return remember(key, *value);
  }
  std::int64_t whole(std::string_view key) {
    const std::string typed = loose::trim(form_.text(key));
    const std::optional<std::int64_t> value = typed.empty() ? std::nullopt : loose::integer(Json(typed), false);
    if (!value) {
      unreadable(key, typed, "须为整数");
      // An integer has no not-a-number, so an unreadable field reads as 0. That 0 means nothing by
      // itself: a rule must ask `failed` before it judges the value.
      return 0;
    }
    remember(key, static_cast<double>(*value));
    return *value;
  }
  // Records a value for the later infinity check. It is called directly for a number that does not
  // come from the form, so that such a value is checked too.
  double remember(std::string_view key, double value) {
    read_.emplace_back(key, value);
    return value;
  }
  bool failed(std::string_view key) const { return failed_.count(std::string(key)) != 0; }
  // Marks a field as already listed (by a rule that names it).
  void listed(std::string_view key) { failed_.insert(std::string(key)); }
  // config.json must stay plain JSON, which has no infinity: each infinite value not yet listed.
  void list_infinite() {
    // Works on the values as they were read, before any rounding or sign change by the caller, and
    // in reading order.
    for (const auto& [key, value] : read_) {
      // A field that a range rule has already named is skipped, so an infinite value gives one
      // message and not two.
      if (!std::isfinite(value) && !failed(key)) {
        problems_.push_back(number_label(key) + "：必须是有限数字");
        listed(key);
      }
    }
  }

 private:
  double unreadable(std::string_view key, const std::string& typed, std::string_view what) {
    problems_.push_back(number_label(key) + "：" + std::string(what) + "（" +
                        (typed.empty() ? std::string("未填写") : "“" + typed + "”") + "）");
    // Marking the field matters as much as the message: the not-a-number returned below fails
    // every comparison, so without the mark each later rule would list the field again.
    listed(key);
    return std::numeric_limits<double>::quiet_NaN();
  }

  const SettingsForm& form_;
  std::vector<std::string>& problems_;
  std::vector<std::pair<std::string, double>> read_;
  std::set<std::string> failed_;
};

// One field's part of a number rule: whether that field's own condition holds.
struct Term {
  // The key is both the form field and the way to its label. `holds` is computed before the rule
  // runs, even for an unreadable field, and is then ignored for that field.
  std::string_view key;
  bool holds;
};

// A number rule: listed with its message when a term fails or a relation between fields fails
// (`related`: the fields of the failed relations), and, for a rule over several fields, the fields
// at fault. A field already listed (unreadable, or named by an earlier rule) is not named again,
// and a relation that involves one is left for the next save.
void number_rule(NumberReader& read, std::vector<std::string>& problems, std::initializer_list<Term> terms,
                 std::string_view message, const std::vector<std::string_view>& related = {}) {
  // One failed field among `related` switches off the whole relation. With an unreadable start
  // hour read as 0 and an end hour of 0, the two look equal, but no false clash is reported.
  const bool relation_counts =
      std::none_of(related.begin(), related.end(), [&read](std::string_view key) { return read.failed(key); });
  std::vector<std::string_view> at_fault;
  for (const Term& term : terms) {
    if (read.failed(term.key)) continue;
    // A field can be at fault although its own term holds. Hours 8 and 8 are both in range, yet
    // both are named because together they break the rule that they must differ.
    const bool in_relation = std::find(related.begin(), related.end(), term.key) != related.end();
    if (!term.holds || (relation_counts && in_relation)) at_fault.push_back(term.key);
  }
  // Reached with nothing at fault also when every broken field has been listed earlier; the rule
  // then stays silent.
  if (at_fault.empty()) return;
  std::string text = "数值设置无效：" + std::string(message);
  // The size is the number of terms, not of fields at fault: a rule over several fields names even
  // a single culprit, while a rule over one field already says in its message which one it is.
  if (terms.size() > 1) {
    std::string names;
    for (std::string_view key : at_fault) names += (names.empty() ? "" : "、") + number_label(key);
    text += "（" + names + "）";
  }
  problems.push_back(std::move(text));
  // Marked only after the message is composed, so that later rules and the infinity check pass
  // over these fields.
  for (std::string_view key : at_fault) read.listed(key);
}

// Both ends belong to the range. Not-a-number gives false, since each comparison with it is false.
bool within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

// Guards on engines and terminal stop the check by throwing; mistakes in the form collect in
// `problems` and are thrown together near the end. The result is composed only after that point,
// so a caller must look at `refusal` first: when it is set, `settings` is only partly filled.
SettingsValidation validate_settings(const SettingsSaveInput& input, const Config& live, const SaveEngineFacts& engines,
                                     const SaveBridgeFacts& bridge) {
  SettingsValidation out;
  ValidatedSettings& v = out.settings;
  SettingsForm form = input.form;
  auto text = [&form](std::string_view key) { return form.text(key); };
  auto trimmed = [&form](std::string_view key) { return loose::trim(form.text(key)); };
  try {
    // 1. Read and normalise.
    const std::string executable = unquote_path(text("mt5_executable"));
    const std::string data_dir = unquote_path(text("mt5_data_dir"));
    // Either a different data folder or a different program path counts as a new binding. The
    // folder is compared by its derived id with the terminal the bridge really serves, the program
    // with the live record.
    v.terminal_binding_changed = terminal_binding_id(fs::path(data_dir)) != bridge.bound_terminal_id ||
                                 executable != live.text(keys::mt5_executable.name);
    const std::string symbol = trimmed("symbol");
    const std::string currency = loose::upper(trimmed("currency"));
    const std::string model = trimmed("model");
    const std::string api_key = trimmed("api_key");
    const std::string base_url = without_trailing_slashes(trimmed("base_url"));
    const std::string qorv_model = trimmed("qorv_model");
    const std::string qorv_api_key = trimmed("qorv_api_key");
    const std::string qorv_base_url = without_trailing_slashes(trimmed("qorv_base_url"));
    // From here on each picker that was left empty gets its default, so the comparisons with the
    // live record and the stored keys never see an empty choice.
    const std::string mode = or_default(trimmed("ai_provider_mode"), "regular");
    const std::string profile = or_default(trimmed("pure_ai_timeframe_profile"), "short");
    const std::string frequency = or_default(trimmed("pure_ai_trade_frequency"), "medium");
    const std::string venue = or_default(trimmed("pure_ai_venue"), "mt5");
    const std::string account_id = trimmed("pure_ai_exchange_account_id");
    const std::string martingale_venue = or_default(trimmed("martingale_venue"), "mt5");
    const std::string execution_mode = or_default(trimmed("martingale_execution_mode"), "ai_pending");
    const std::string direction = or_default(trimmed("martingale_ai_direction_mode"), "one_way");
    const std::string martingale_frequency = or_default(trimmed("martingale_ai_trade_frequency"), "medium");
    const std::string martingale_account = trimmed("martingale_exchange_account_id");
    const std::string martingale_symbol = loose::upper(trimmed("martingale_exchange_symbol"));
    const std::string sizing = or_default(trimmed("pure_ai_sizing_mode"), "fixed");
    const std::string budget = or_default(trimmed("pure_ai_auto_budget_mode"), "ai_dynamic");
    const std::string scope = or_default(trimmed("pure_ai_risk_scope"), "per_plan");
    v.exchange_only = venue == VENUE_EXCHANGE;

    // Every rule the form itself breaks is listed at once, each naming its field; a guard on what
    // the engines or the terminal are doing ends the check on its own.
    std::vector<std::string> problems;

    // 2. Venues.
    if (martingale_venue == VENUE_EXCHANGE && (martingale_account.empty() || martingale_symbol.empty()))
      problems.push_back("马丁执行场所选择交易所时，必须选择交易所账户并填写交易所品种");
    std::string exchange_symbol = loose::upper(trimmed("pure_ai_exchange_symbol"));
    if (v.exchange_only) {
      // A missing catalogue is reported only once an account is chosen. Without one, the rule on
      // account and symbol further down already tells the user what to do.
      if (!account_id.empty() && input.catalogue.empty())
        problems.push_back("交易所品种目录尚未加载，请先点击“刷新品种”；刷新会在后台完成，完成后再保存设置");
      if (!input.catalogue.empty()) {
        const std::string resolved = resolve_symbol(input.catalogue, trimmed("pure_ai_exchange_symbol"));
        // The resolved name is looked up again because a resolved text need not be a catalogue
        // entry. On a miss `exchange_symbol` keeps the upper-cased input, which is never written,
        // as the problem stops the save.
        if (std::find(input.catalogue.begin(), input.catalogue.end(), resolved) == input.catalogue.end()) {
          problems.push_back("交易品种不存在或不属于当前永续合约目录：" + resolved +
                             "。可输入 SOL、SAND 等简称后从列表选择。");
        } else {
          exchange_symbol = resolved;
        }
      }
    }

    // 3. What changed against the live record.
    const bool trader_venue_changed = venue != live.get(keys::pure_ai_venue) ||
                                      account_id != live.get(keys::pure_ai_exchange_account_id) ||
                                      exchange_symbol != loose::upper(live.get(keys::pure_ai_exchange_symbol));
    // Both sides of the symbol comparison are upper-cased, so "btcusdt" against "BTCUSDT" is no
    // change and does not trigger the engine guards.
    const bool martingale_venue_changed =
        martingale_venue != live.get(keys::martingale_venue) ||
        martingale_account != live.get(keys::martingale_exchange_account_id) ||
        martingale_symbol != loose::upper(live.get(keys::martingale_exchange_symbol));
    const bool execution_mode_changed = execution_mode != live.get(keys::martingale_execution_mode);
    v.old_profile = live.get(keys::pure_ai_timeframe_profile);
    v.new_profile = profile;
    v.profile_changed = profile != v.old_profile;
    v.frequency_changed = frequency != live.get(keys::pure_ai_trade_frequency);
    // Compared without case, so retyping the same MT5 symbol in other letters needs no flat
    // account. The new spelling is still what gets stored.
    v.symbol_changed = loose::lower(symbol) != loose::lower(live.get(keys::trading_symbol));
    const std::string hybrid_frequency = or_default(loose::lower(trimmed("hybrid_trade_frequency")), "medium");

    // 4. Engine guards.
    if (v.terminal_binding_changed) {
      // These are the engines that may depend on the terminal; the two exchange engines are not
      // asked. `any()` also covers running analyses, which could still finish against the old
      // terminal after the switch.
      for (const EngineFlags* flags : {&engines.martingale, &engines.pure_ai, &engines.hybrid, &engines.two_step,
                                       &engines.hybrid_martingale, &engines.hybrid_trader}) {
        if (flags->any()) refuse("请先关闭所有MT5模式的智能交易并等待分析结束，再更换绑定终端");
      }
      // Uses the fresh read, as the old terminal's positions would be out of reach after the
      // switch. An offline terminal does not block here, so a binding to one that no longer runs
      // can still be replaced.
      if (online_with_activity(bridge.fresh)) refuse("原绑定MT5仍有持仓或挂单，请处理完成后再更换终端");
    }
    // A changed account or symbol counts like a changed venue, even while the trader stays on the
    // same exchange.
    if (trader_venue_changed) {
      if (engines.martingale.smart_enabled || engines.pure_ai.enabled || engines.exchange.enabled)
        refuse("请先关闭交易员模式智能交易，再切换执行场所、账户或品种");
      // Switching the engine off is not enough: an order intent or an open-position time belongs
      // to the old account and symbol, so it has to be settled before those change.
      if (engines.exchange_isolated && engines.exchange_unsettled)
        refuse("币圈交易尚未核对结束，请先结束原账户挂单及持仓，再切换场所、账户或品种");
    }
    if ((martingale_venue_changed || execution_mode_changed) && engines.martingale.smart_enabled)
      refuse("请先关闭马丁模式智能交易，再切换执行场所或挂单模式");
    // Nothing would refresh a ladder left on the exchange: its expiry, targets, stops and exit.
    if (martingale_venue_changed && (engines.exchange_martingale.on() || engines.exchange_martingale_live))
      refuse("请先关闭马丁交易所智能交易并结束其挂单和持仓，再切换执行场所、账户或品种");
    // A symbol that could never be saved is refused for itself, before the terminal is asked about it.
    const bool symbol_legal = legal_mt5_symbol(symbol);
    // Listed and not thrown, since it is a mistake in the form. The name is tested only when it
    // changes and the trader uses MT5, so an unchanged stored symbol does not block other edits.
    if (v.symbol_changed && !v.exchange_only && !symbol_legal)
      problems.push_back(
          "MT5品种名称：交易品种名称不合法；请填写MT5市场报价中显示的完整品种名（最多48个字符，不含\\ / : * ? \" < > "
          "|）");
    // An emptied symbol is asked for with the required fields below.
    if (v.symbol_changed && !v.exchange_only && symbol_legal && !symbol.empty()) {
      if (engines.martingale.smart_enabled || engines.pure_ai.enabled || engines.hybrid.enabled)
        refuse("请先关闭马丁、交易员和混合模式智能交易，再切换MT5品种");
      // Activity is asked first, then the connection. An offline snapshot passes this line and is
      // stopped by the next test, so only an account that is online and flat gets through.
      if (online_with_activity(bridge.state)) refuse("MT5仍有仓位或挂单，必须全部结束后才能切换品种");
      if (!bridge.state.online)
        refuse("切换MT5品种时请先打开MT5和桥接服务，让软件确认当前账户；确认后仍需保持空仓、无挂单");
    }

    // 5. Execution mode.
    if (martingale_venue == VENUE_EXCHANGE && execution_mode == "ea")
      problems.push_back("币圈交易所仅支持 AI挂单模式，不能保存 EA挂单模式；请改为 AI挂单模式后再保存");

    // 6. Numbers, in reading order.
    NumberReader read(form, problems);
    // The one amount here whose sign is kept: it has no positive-only rule and no `fabs`, and
    // `safe_exit_target_signed` is stored with it. Only unreadable or infinite input is refused.
    const double loss = read.decimal("loss");
    // The sign is dropped, so "-500" and "500" both store 500. `fabs` leaves not-a-number as it
    // is, and an unreadable field stays marked in the reader.
    const double high_drawdown = std::fabs(read.decimal("high_drawdown"));
    const double max_volume = read.decimal("max_volume");
    const double recovery = read.decimal("ai4_recovery_probability");
    const double expand_1 = read.decimal("ai4_expand_1_probability");
    const double expand_1_loss = std::fabs(read.decimal("ai4_expand_1_loss"));
    const double expand_2 = read.decimal("ai4_expand_2_probability");
    const double expand_2_loss = std::fabs(read.decimal("ai4_expand_2_loss"));
    const double start_volume = read.decimal("martingale_ai_start_volume");
    const double multiplier = read.decimal("martingale_ai_volume_multiplier");
    const std::int64_t pending_per_side = read.whole("martingale_ai_max_pending_per_side");
    const std::int64_t hybrid_pending = read.whole("hybrid_max_pending_per_side");
    const double profit_target = read.decimal("martingale_ai_single_side_profit_target");
    const double hybrid_volume = read.decimal("hybrid_base_volume");
    // Rounded before the range rule, so 1440.4 becomes 1440 and passes. The stored whole number is
    // then the very number that was checked.
    const double hold = loose::round_half_even(read.decimal("hybrid_regime_min_hold_minutes"));
    const double wait = loose::round_half_even(read.decimal("hybrid_transition_wait_minutes"));
    const double hybrid_risk = read.decimal("hybrid_max_risk_pct");
    const double total_stop = read.decimal("hybrid_martingale_total_stop_loss");
    const double hybrid_target = read.decimal("hybrid_martingale_single_side_profit_target");
    const std::int64_t start_hour = read.whole("trading_start_hour");
    const std::int64_t end_hour = read.whole("trading_end_hour");
    const double fixed_volume = read.decimal("pure_ai_fixed_volume");
    const double two_step_volume = read.decimal("two_step_fixed_volume");
    const double max_risk = read.decimal("pure_ai_max_risk_pct");
    // The fixed amount matters only for automatic sizing with a fixed budget. In the other cases
    // its text is not read, so a half-filled unused field cannot stop the save.
    const bool amount_in_use = sizing == "auto" && budget == "fixed_amount";
    // When the field is unused the live amount is carried over, so the key keeps its value in
    // `config.json`. `remember` puts it under the same infinity check as typed numbers.
    const double risk_amount = amount_in_use ? read.decimal("pure_ai_risk_amount")
                                             : read.remember("pure_ai_risk_amount", live.get(keys::pure_ai_risk_amount));
    const double market_confidence = read.decimal("pure_ai_market_min_confidence");
    const double pending_confidence = read.decimal("pure_ai_pending_min_confidence");
    const double stop_confidence = read.decimal("pure_ai_stop_min_confidence");
    const std::int64_t max_positions = read.whole("pure_ai_max_positions");
    // The only numeric field read outside `NumberReader`: a bad text becomes a note in `v.notes`
    // and 1.0, not a problem.
    const double min_reward_risk = reward_risk(text("pure_ai_min_reward_risk"), v.notes);
    const double maker_fee = read.decimal("pure_ai_exchange_maker_fee_pct");
    const double taker_fee = read.decimal("pure_ai_exchange_taker_fee_pct");

    // Binds the reader and the problem list, so a rule states only its terms, message and related
    // fields. The order of the calls is the order in which the user sees the messages.
    auto rule = [&](std::initializer_list<Term> terms, std::string_view message,
                    const std::vector<std::string_view>& related = {}) {
      number_rule(read, problems, terms, message, related);
    };
    using Keys = std::vector<std::string_view>;
    auto hour_ok = [](std::int64_t hour) { return hour >= 0 && hour <= 23; };
    rule({{"high_drawdown", high_drawdown > 0}, {"max_volume", max_volume > 0}}, "风险数值必须大于0");
    // The pending count and multiplier include their lower limit 1, while the volume and the
    // target must be above 0. A multiplier of 1 therefore keeps equal volumes, and 0.9 is named as
    // the one field at fault.
    rule({{"martingale_ai_start_volume", start_volume > 0},
          {"martingale_ai_volume_multiplier", multiplier >= 1},
          {"martingale_ai_max_pending_per_side", pending_per_side >= 1 && pending_per_side <= 50},
          {"martingale_ai_single_side_profit_target", profit_target > 0}},
         "AI挂单参数无效：起始手数和盈利目标须大于0，乘数至少1，单边挂单数为1-50");
    rule({{"hybrid_max_pending_per_side", hybrid_pending >= 1 && hybrid_pending <= 50}},
         "混合模式每侧最大挂单层数必须为1到50");
    rule({{"hybrid_base_volume", within(hybrid_volume, 0.000001, 1000)}},
         "混合模式基础手数/数量必须在0.000001到1000之间");
    rule({{"hybrid_regime_min_hold_minutes", within(hold, 0, 1440)},
          {"hybrid_transition_wait_minutes", within(wait, 0, 1440)}},
         "混合模式状态保持和转换等待必须在0到1440分钟之间");
    // Open at 0 and closed at 50: 0 is refused, 0.01 and 50 pass.
    rule({{"hybrid_max_risk_pct", hybrid_risk > 0 && hybrid_risk <= 50}}, "混合模式单计划最大风险必须在0到50%之间");
    rule({{"hybrid_martingale_total_stop_loss", std::isfinite(total_stop) && total_stop > 0 && total_stop <= 1000000}},
         "混合模式马丁每侧总止损金额必须在0到1000000之间");
    rule({{"hybrid_martingale_single_side_profit_target",
           std::isfinite(hybrid_target) && hybrid_target > 0 && hybrid_target <= 1000000}},
         "混合模式马丁单边止盈必须在0到1000000之间");
    // Only equal hours clash. A start of 22 and an end of 6 is accepted, so the window may run
    // over midnight.
    rule({{"trading_start_hour", hour_ok(start_hour)}, {"trading_end_hour", hour_ok(end_hour)}},
         "交易开始和结束小时必须为0到23，且不能相同",
         start_hour != end_hour ? Keys{} : Keys{"trading_start_hour", "trading_end_hour"});
    // Each broken relation counts on its own: one with an unreadable field is left out without
    // hiding the others.
    Keys ai4_related;
    // Adds both fields of a broken relation. Fields already failed are kept out, because a single
    // one in the list would make `number_rule` drop all AI4 relations.
    auto ai4_relation = [&](bool holds, std::string_view first, std::string_view second) {
      if (!holds && !read.failed(first) && !read.failed(second)) ai4_related.insert(ai4_related.end(), {first, second});
    };
    // The probabilities must fall strictly: with 80, 80 and 60 this first relation breaks and the
    // second holds, so the recovery and level-one probabilities are named and the others are not.
    ai4_relation(recovery > expand_1, "ai4_recovery_probability", "ai4_expand_1_probability");
    ai4_relation(expand_1 > expand_2, "ai4_expand_1_probability", "ai4_expand_2_probability");
    // The losses may be equal, unlike the probabilities: 300 and 300 pass, 300 followed by 200
    // does not.
    ai4_relation(expand_2_loss >= expand_1_loss, "ai4_expand_1_loss", "ai4_expand_2_loss");
    // Terms that are plainly `true` have no limit of their own; they stand here because only a
    // listed term can be named through `related`. An upper limit on the first probability and a
    // lower one on the last are enough, since the strict order bounds the middle one.
    rule({{"ai4_recovery_probability", recovery <= 100},
          {"ai4_expand_1_probability", true},
          {"ai4_expand_2_probability", expand_2 >= 0},
          {"ai4_expand_1_loss", true},
          {"ai4_expand_2_loss", true}},
         "AI4概率必须逐级降低，二级浮亏必须不小于一级", ai4_related);
    rule({{"pure_ai_max_positions", max_positions >= 1 && max_positions <= 5}}, "最大仓位数必须为1到5");
    if (v.exchange_only && (account_id.empty() || exchange_symbol.empty()))
      problems.push_back("数值设置无效：选择币圈交易所时必须选择账户和交易品种");
    rule({{"pure_ai_fixed_volume", std::isfinite(fixed_volume) && fixed_volume > 0},
          {"pure_ai_max_risk_pct", within(max_risk, 0.1, 50)},
          {"pure_ai_market_min_confidence", within(market_confidence, 0, 100)},
          {"pure_ai_pending_min_confidence", within(pending_confidence, 0, 100)},
          {"pure_ai_stop_min_confidence", within(stop_confidence, 0, 100)}},
         "交易员模式固定手数>0、自动风险0.1%-50%、市价、Limit与Stop置信度均为0%-100%");
    // Also judges the carried-over live amount, so the stored value is finite and positive
    // whichever way it was obtained.
    rule({{"pure_ai_risk_amount", std::isfinite(risk_amount) && risk_amount > 0}},
         "固定风险金额必须为有限正数，单位为账户货币");
    rule({{"two_step_fixed_volume", std::isfinite(two_step_volume) && within(two_step_volume, 0.000001, 100)}},
         "2step手数必须在0.000001到100之间");
    rule({{"pure_ai_exchange_maker_fee_pct", within(maker_fee, 0, 5)},
          {"pure_ai_exchange_taker_fee_pct", within(taker_fee, 0, 5)}},
         "交易所手续费必须为0%-5%");
    // Has to follow the rules, so that a field out of range gets its more exact message. It
    // catches what they let through: an infinite maximum volume is greater than 0, and the
    // safe-exit target has no range rule at all.
    read.list_infinite();

    // 7. Required fields.
    const bool regular_used = mode == "regular" || mode == "hybrid";
    // "hybrid" switches on both provider checks. The fields of a provider that the mode does not
    // use may stay empty or half filled.
    const bool qorv_used = mode == "qorv" || mode == "hybrid";
    std::vector<std::pair<std::string, bool>> required;
    if (!v.exchange_only) {
      // A trader on an exchange lifts the terminal fields altogether; the terminal path checks
      // below use the same condition.
      required.insert(required.end(), {{"MT5程序路径", !executable.empty()},
                                       {"MT5数据目录", !data_dir.empty()},
                                       {"MT5品种名称", !symbol.empty()},
                                       {"账户货币", !currency.empty()}});
    }
    if (regular_used) {
      const bool advanced = form.advanced_enabled;
      // With the per-role table switched on, the shared model, address and key may be empty.
      required.insert(required.end(), {{"AI模型", advanced || !model.empty()},
                                       {"AI API地址", advanced || !base_url.empty()},
                                       {"AI API Key", advanced || !api_key.empty()}});
    }
    if (qorv_used) {
      required.insert(required.end(), {{"Qorv模型", !qorv_model.empty()},
                                       {"Qorv API地址", !qorv_base_url.empty()},
                                       {"Qorv API Key", !qorv_api_key.empty()}});
    }
    std::string missing;
    for (const auto& [label, filled] : required) {
      // All empty fields go into a single message, joined in the order of this list.
      if (!filled) missing += (missing.empty() ? "" : "、") + label;
    }
    if (!missing.empty()) problems.push_back("请填写：" + missing);

    // 8. Terminal paths (an empty one is already listed above).
    if (!v.exchange_only) {
      // The overloads with an error code return false on a failed lookup and do not throw, so a
      // path that cannot be read is reported as invalid like one that does not exist.
      std::error_code ec;
      if (!executable.empty() && !fs::is_regular_file(fs::path(executable), ec))
        problems.push_back("MT5程序路径不存在，请选择 terminal64.exe");
      // The folder must also contain a "config" subfolder. That catches an existing folder that is
      // not the one MT5 opens as its data folder.
      if (!data_dir.empty() &&
          (!fs::is_directory(fs::path(data_dir), ec) || !fs::is_directory(fs::path(data_dir) / "config", ec)))
        problems.push_back("MT5数据目录无效，请在MT5中点击 文件→打开数据文件夹，并选择打开后的目录");
    }

    // 9. Provider addresses.
    const std::string regular_url = normalize_base_url(base_url);
    const std::string qorv_url = normalize_base_url(qorv_base_url);
    // The address is checked in its normalised form, which is the one stored. An empty one is left
    // to the required fields.
    if (regular_used && !regular_url.empty() && !secure_or_local(regular_url))
      problems.push_back("AI API地址必须使用 HTTPS（本机接口除外）");
    if (qorv_used && !loose::lower(qorv_url).starts_with("https://")) problems.push_back("Qorv API地址必须使用 HTTPS");
    // The key is normalised first, so only a blank that would still be in the stored key counts.
    // While the per-role table is on, the shared key is not checked and the role keys are checked
    // below.
    if (regular_used && !form.advanced_enabled && has_inner_blank(normalize_provider_value(api_key)))
      problems.push_back(broken_key_text("AI API Key"));
    if (qorv_used && has_inner_blank(normalize_provider_value(qorv_api_key)))
      problems.push_back(broken_key_text("Qorv API Key"));
    if (regular_used && form.advanced_enabled && form.advanced.is_object()) {
      // Each role's key is checked on its own and its message starts with the upper-cased role
      // name, so the user can find the row.
      for (const auto& [role, entry] : form.advanced.items()) {
        if (has_inner_blank(normalize_provider_value(loose::member(entry, "api_key"))))
          problems.push_back(broken_key_text(loose::upper(role) + " API Key"));
      }
    }

    // 10. Telegram.
    const std::string token = trimmed("bot_token");
    const std::string chat_id = trimmed("telegram_chat_id");
    std::string username = trimmed("telegram_username");
    while (!username.empty() && username.front() == '@') username.erase(username.begin());
    // The token is what makes the other two fields usable. A token alone is accepted, and so are
    // three empty fields; a username of only "@" is empty by now and counts as not filled in.
    if (token.empty() && (!username.empty() || !chat_id.empty()))
      problems.push_back("已填写 Telegram 用户信息，请同时填写 Bot Token；不使用时请全部留空");
    // The last point at which the save can be refused here. Everything below relies on it: no
    // unreadable, infinite or out-of-range number from the rules above reaches the composed
    // result.
    if (!problems.empty()) {
      std::string listed;
      for (const std::string& problem : problems) listed += (listed.empty() ? "" : "\n") + problem;
      refuse(listed);
    }

    // The composed result.
    v.provider_mode = mode;
    // Composed in every mode, so values typed for a provider that is not in use at the moment are
    // kept for a later change of mode.
    v.regular = Json{{"model", normalize_provider_value(model)},
                     {"base_url", regular_url},
                     {"api_key", normalize_provider_value(api_key)},
                     {"name", "自动识别"},
                     {"api_format", "auto"}};
    v.qorv = Json{{"name", "Qorv"},
                  {"model", normalize_provider_value(qorv_model)},
                  {"base_url", qorv_url},
                  {"api_key", normalize_provider_value(qorv_api_key)},
                  {"_provider_kind", "qorv_ulvane_one"}};
    // While the table is off an empty object is returned, even if the form still holds role
    // entries.
    v.advanced = form.advanced_enabled && form.advanced.is_object() ? form.advanced : Json::object();
    v.telegram = Json{{"BotToken", token}, {"AllowedUsername", username}, {"AllowedChatId", chat_id}};

    auto flag = [&form](std::string_view key) { return form.flag(key); };
    // A reference, so the assignments fill the result directly. Their order is the order of the
    // keys in the file.
    Json& c = v.config_keys;
    c["trading_symbol"] = symbol;
    c["mt5_executable"] = executable;
    c["mt5_data_dir"] = data_dir;
    c["account_currency"] = currency;
    c["exit_max_floating_loss"] = loss;
    c["safe_exit_target_signed"] = true;
    c["high_drawdown_safe_exit"] = high_drawdown;
    c["max_single_position_volume_safe_exit"] = max_volume;
    c["time_constraints_enabled"] = flag("time_constraints_enabled");
    c["weekend_filter_enabled"] = flag("weekend_filter_enabled");
    c["trading_start_hour_beijing"] = start_hour;
    c["trading_end_hour_beijing"] = end_hour;
    c["ai4_enabled"] = flag("ai4_enabled");
    // Taken from the live record and not from the form, so this save cannot undo a change made
    // elsewhere while the window was open.
    c["analysis_only"] = live.get(keys::analysis_only);
    c["ai_provider_mode"] = mode;
    c["ai4_recovery_probability"] = recovery;
    c["ai4_expand_1_probability"] = expand_1;
    c["ai4_expand_1_loss"] = expand_1_loss;
    c["ai4_expand_2_probability"] = expand_2;
    c["ai4_expand_2_loss"] = expand_2_loss;
    c["pure_ai_sizing_mode"] = sizing;
    c["pure_ai_timeframe_profile"] = profile;
    c["pure_ai_trade_frequency"] = frequency;
    c["pure_ai_fixed_volume"] = fixed_volume;
    c["pure_ai_max_risk_pct"] = max_risk;
    // A constant equal to the upper limit that the rule above sets for `pure_ai_max_risk_pct`; if
    // one of them changes, the other has to follow.
    c["pure_ai_absolute_max_risk_pct"] = 50.0;
    c["pure_ai_market_min_confidence"] = market_confidence;
    c["pure_ai_pending_min_confidence"] = pending_confidence;
    c["pure_ai_stop_min_confidence"] = stop_confidence;
    c["pure_ai_rule_protection_enabled"] = flag("pure_ai_rule_protection_enabled");
    c["pure_ai_min_reward_risk"] = min_reward_risk;
    c["pure_ai_exchange_maker_fee_pct"] = maker_fee;
    c["pure_ai_exchange_taker_fee_pct"] = taker_fee;
    // Derived from the profile and not typed, like the hourly entries from the frequency below.
    // Both are rewritten on each save, so a hand-edited value in the file does not last.
    c["pure_ai_maximum_holding_minutes"] = trader_holding_minutes(profile);
    c["pure_ai_frequency_limit_enabled"] = true;
    c["pure_ai_maximum_entries_per_hour"] = trader_entries_per_hour(frequency);
    c["pure_ai_multi_position_enabled"] = flag("pure_ai_multi_position_enabled");
    c["pure_ai_max_positions"] = max_positions;
    c["pure_ai_auto_budget_mode"] = budget;
    c["pure_ai_risk_amount"] = risk_amount;
    c["pure_ai_risk_scope"] = scope;
    c["pure_ai_disable_market"] = flag("pure_ai_disable_market");
    c["pure_ai_disable_limit"] = flag("pure_ai_disable_limit");
    c["pure_ai_disable_stop"] = flag("pure_ai_disable_stop");
    c["pure_ai_stop_allow_high_volatility"] = flag("pure_ai_stop_allow_high_volatility");
    c["pure_ai_venue"] = venue;
    c["pure_ai_exchange_account_id"] = account_id;
    // The name as resolved from the catalogue where there is one, not the short form the user may
    // have typed.
    c["pure_ai_exchange_symbol"] = exchange_symbol;
    c["martingale_execution_mode"] = execution_mode;
    c["martingale_venue"] = martingale_venue;
    c["martingale_exchange_account_id"] = martingale_account;
    c["martingale_exchange_symbol"] = martingale_symbol;
    c["martingale_ai_start_volume"] = start_volume;
    c["martingale_ai_volume_multiplier"] = multiplier;
    c["martingale_ai_max_pending_per_side"] = pending_per_side;
    c["martingale_ai_direction_mode"] = direction;
    c["martingale_ai_trade_frequency"] = martingale_frequency;
    c["martingale_ai_single_side_profit_target"] = profit_target;
    c["martingale_ai_stop_enabled"] = flag("martingale_ai_stop_enabled");
    c["martingale_ai_trailing_stop_enabled"] = flag("martingale_ai_trailing_stop_enabled");
    c["hybrid_trade_frequency"] = hybrid_frequency;
    c["hybrid_base_volume"] = hybrid_volume;
    c["hybrid_max_pending_per_side"] = hybrid_pending;
    // The cast cannot overflow: the range rule has limited the rounded value to 0 to 1440, and
    // not-a-number was refused before. It makes the file hold 30 and not 30.0.
    c["hybrid_regime_min_hold_minutes"] = static_cast<std::int64_t>(hold);
    c["hybrid_transition_wait_minutes"] = static_cast<std::int64_t>(wait);
    c["hybrid_max_risk_pct"] = hybrid_risk;
    c["hybrid_allow_two_way_martingale"] = flag("hybrid_allow_two_way_martingale");
    c["hybrid_prefer_breakout_in_trend"] = flag("hybrid_prefer_breakout_in_trend");
    c["hybrid_martingale_total_stop_enabled"] = flag("hybrid_martingale_total_stop_enabled");
    c["hybrid_martingale_total_stop_loss"] = total_stop;
    c["hybrid_martingale_single_side_profit_target"] = hybrid_target;
    c["two_step_fixed_volume"] = two_step_volume;
  } catch (const Refusal& refusal) {
    // The expected way to report a refusal: the caller gets a text and no exception. Fields of
    // `settings` set before the throw keep their values and must not be used.
    out.refusal = refusal.text();
  }
  return out;
}

// "short" needs no line of its own: it shares 720 with unknown names, which matches the default
// that an empty profile gets in `validate_settings`.
int trader_holding_minutes(std::string_view profile) {
  if (profile == "scalp") return 360;
  if (profile == "swing") return 1440;
  if (profile == "position") return 4320;
  return 720;
}

// "medium" is covered by the final 5, as is any unknown name, in line with the default for an
// empty frequency.
int trader_entries_per_hour(std::string_view frequency) {
  if (frequency == "low") return 3;
  if (frequency == "high") return 10;
  if (frequency == "every_analysis") return 12;
  return 5;
}

}  // namespace brightloom
