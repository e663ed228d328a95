/*
 * Turns an engine's state, the settings and, for some tables, an optional account snapshot into
 * the strings and colours of a desktop status table. One builder per trading mode fills the same
 * set of field keys, reading the loosely typed JSON in the engine record through helpers that
 * replace missing values with "-", 0 or a waiting text. The trader and martingale builders hand a
 * plan to expected_decision for the side panel, the hybrid builder assembles that panel itself,
 * and the two-step builder leaves it at its default. The builders take their inputs by const
 * reference and keep no state between calls. apply_step_error belongs after a builder, because it
 * overwrites fields the builder has set.
 */
#include "brightloom/desktop/status_fields.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/decimal.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/desktop/display_text.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::display {
namespace {

using Table = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Scans in order and returns the first exact, case-sensitive match, so callers normalise case
// themselves. The third argument decides how an unknown code appears: passing the code again shows
// it raw, passing a label makes that label the default. The result is an owned copy, so it does
// not depend on the views in the table.
std::string look_up(Table table, std::string_view code, std::string_view other) {
  for (const auto& [key, label] : table) {
    if (key == code) return std::string(label);
  }
  return std::string(other);
}

// Fixed two decimals, so 12.5 becomes "12.50"; the currency is appended by the caller.
std::string money(double value) { return fmt::format("{:.2f}", value); }

// Hands back a reference rather than a copy, so a result bound to a const reference must not be
// used after the state has gone.
const Json& rec(const EngineState& state, std::string_view key) { return loose::member(state.record, key); }

// A message made of whitespace counts as empty, and a real one is returned trimmed.
std::string message_or(const EngineState& state, std::string_view fallback) {
  std::string text = loose::trim(state.message);
  return text.empty() ? std::string(fallback) : text;
}

// A snapshot that exists but is marked offline also gives false. A true result therefore proves
// that the optional holds a value, which is why the builders dereference the snapshot without
// another check once this has passed.
bool online(const std::optional<AccountState>& snapshot) { return snapshot && snapshot->online; }

// Null and blank values both become "-"; the percent sign is added by the caller.
std::string confidence_text(const Json& value) {
  if (value.is_null()) return "-";
  std::string text = loose::trim(loose::text(value));
  return text.empty() ? "-" : text;
}

// "{label} / {duration_minutes}分钟 / {confidence}%" of a martingale decision; "尚未分析" without one.
std::string martingale_decision_text(const Json& decision, const std::string& label) {
  // An empty object is treated like a missing one, so a record that has been initialised but not
  // yet filled still reads as not analysed.
  if (!decision.is_object() || decision.empty()) return "尚未分析";
  // Confidence is rounded to a whole number: label "暂停观察", 30 minutes and confidence 72.4 give
  // "暂停观察 / 30分钟 / 72%". Missing numbers fall back to 0.
  return fmt::format("{} / {}分钟 / {:.0f}%", label, loose::integer_or(loose::member(decision, "duration_minutes"), 0),
                     loose::finite_or(loose::member(decision, "confidence"), 0.0));
}

// Text that does not parse as an ISO moment, including an absent value, is shown as "-".
std::string window_end_text(const Json& until) {
  auto moment = parse_iso_moment(loose::text(until));
  return moment ? local_clock_text(epoch_seconds(*moment)) : "-";
}

// Exact match against a list given by the caller, because the modes that count as waiting for a
// retry differ between the trader and hybrid engines.
bool retry_mode(std::string_view mode, std::initializer_list<std::string_view> modes) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// The trader tables' common end: the reason, the profile field and the panel of the last plan.
void finish_trader_table(StatusTable& table, const EngineState& state, const Config& settings,
                         const std::string& reason, const Clock& clock) {
  // The caller passes a trimmed reason, so testing for empty is enough to catch blank text.
  table.fields["trade_reason"] = reason.empty() ? "等待下一次分析" : reason;
  table.fields["profile"] = timeframe_profile_label(settings.get(keys::pure_ai_timeframe_profile)) + " · " +
                            trade_frequency_label(settings.get(keys::pure_ai_trade_frequency));
  table.show_profile = true;
  ExpectedInputs in;
  // The plan has to be assigned before the forecast, which is read out of in.plan on the next
  // line.
  in.plan = rec(state, "last_plan");
  in.forecast = loose::member(in.plan, "remaining_day_forecast");
  in.next_analysis_at = rec(state, "next_analysis_at");
  table.expected = expected_decision(in, clock);
}

// The martingale layout of the panel: the active ladder plan and the latest decision.
ExpectedPanel martingale_panel(const EngineState& state, const Clock& clock) {
  ExpectedInputs in;
  // Anything other than an object is replaced by an empty object, so the panel code receives an
  // object even before the first ladder plan exists.
  in.plan = rec(state, "martingale_plan").is_object() ? rec(state, "martingale_plan") : Json::object();
  in.next_analysis_at = rec(state, "next_analysis_at");
  in.martingale = true;
  // The whole record is passed on, not just the plan, together with the latest first-stage AI
  // answer kept under the "ai" attribute.
  in.martingale_state = state.record;
  in.last_ai1 = loose::member(loose::member(state.attributes, "ai"), "last_ai1");
  return expected_decision(in, clock);
}

// The action is trimmed but not upper-cased, so it must already match the codes in
// plan_action_label. Action PLAN_LONG with confidence 70 reads "计划做多 / 70%"; a missing action
// becomes the not-yet-analysed text.
std::string trader_decision(const Json& plan) {
  return plan_action_label(loose::trim(loose::text(loose::member(plan, "action")))) + " / " +
         confidence_text(loose::member(plan, "confidence")) + "%";
}

}  // namespace

// Input is trimmed and lower-cased before the lookup. Blank and unknown modes both end up with the
// label of "regular".
std::string ai_provider_label(std::string_view mode) {
  std::string code = loose::lower(loose::trim(mode));
  if (code.empty()) code = "regular";
  return look_up({{"regular", "常规 AI"}, {"hybrid", "常规 AI + Qorv"}, {"qorv", "纯 Qorv"}}, code, "常规 AI");
}

// No normalisation here: an unknown or differently cased profile gets the label of "short".
std::string timeframe_profile_label(std::string_view profile) {
  return look_up({{"scalp", "短线"}, {"short", "中短线"}, {"swing", "中线"}, {"position", "长线"}}, profile, "中短线");
}

// An unknown frequency gets the label of "medium".
std::string trade_frequency_label(std::string_view frequency) {
  return look_up({{"low", "低频"}, {"medium", "中频"}, {"high", "高频"}, {"every_analysis", "每次分析必下单"}},
                 frequency, "中频");
}

// Empty is handled before the lookup because the fallback is the code itself and would otherwise
// leave a blank cell. Unknown actions pass through unchanged.
std::string plan_action_label(std::string_view action) {
  if (action.empty()) return "尚未分析";
  return look_up({{"PLAN_LONG", "计划做多"}, {"PLAN_SHORT", "计划做空"}, {"NO_TRADE", "等待"}}, action, action);
}

// A regime outside this table is displayed as its raw code, which keeps a new code visible instead
// of hiding it behind a default.
std::string hybrid_regime_label(std::string_view regime) {
  return look_up({{"TREND", "趋势"},
                  {"RANGE", "震荡"},
                  {"TRANSITION", "转换观察"},
                  {"EXTREME_RISK", "极端风险"},
                  {"DIRECTIONAL_RISK", "单边风险观察"}},
                 regime, regime);
}

// Serves both the decision field and the cards of the hybrid panel; unknown codes are shown raw.
std::string hybrid_execution_label(std::string_view execution) {
  return look_up({{"TRADER", "交易员策略"},
                  {"ANTI_MARTINGALE", "反马丁"},
                  {"MARTINGALE_SINGLE", "单边马丁"},
                  {"MARTINGALE_TWO_WAY", "双边马丁"},
                  {"WAIT", "等待观察"},
                  {"ASYNC_PLANS", "附属计划已提交"}},
                 execution, execution);
}

// Expects an upper-case code; exchange_martingale_table upper-cases the action before calling.
std::string exchange_martingale_decision_label(std::string_view decision) {
  return look_up({{"ALLOW_EA", "允许运行"}, {"PAUSE_EA", "暂停观察"}, {"SAFE_EXIT", "安全退出"}}, decision, decision);
}

// The same decision codes get different wording depending on who places the orders. Just the exact
// value "ai_pending" selects the pending-order wording; other values get the EA wording.
std::string mt5_martingale_decision_label(std::string_view execution, std::string_view decision) {
  if (execution == "ai_pending") {
    return look_up({{"ALLOW_EA", "AI挂单计划就绪"}, {"PAUSE_EA", "等待下一轮分析"}, {"SAFE_EXIT", "安全退出"}}, decision,
                   decision);
  }
  return look_up({{"ALLOW_EA", "允许EA运行"}, {"PAUSE_EA", "暂停EA"}, {"SAFE_EXIT", "安全退出"}}, decision, decision);
}

int refresh_delay_ms(std::int64_t status_refresh_seconds, std::string_view routed_mode, bool fast_exit_pace) {
  // While a position is being closed the fast pace overrides the configured interval, but only if
  // the caller has allowed it.
  if (fast_exit_pace && (routed_mode == "CLOSING" || routed_mode == "WAITING_EXIT")) return 250;
  // Clamping happens in 64 bits before the multiplication, so the product is at most 86,400,000
  // and fits an int. A setting of 0 or below gives 1000 ms, and 5 gives 5000 ms.
  return static_cast<int>(std::clamp<std::int64_t>(status_refresh_seconds, 1, 86400) * 1000);
}

std::string smart_text(bool enabled) { return enabled ? "开启" : "关闭"; }

// The "kind" value in detail steers the counts, the next-action text and the trade detail line,
// while state.mode supplies the mode label and the remaining next-action cases.
StatusTable mt5_trader_table(const EngineState& state, const std::optional<AccountState>& snapshot, const Json& detail,
                             const Config& settings, const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  const std::string symbol = settings.get(keys::trading_symbol);
  const bool is_online = online(snapshot);
  const Json& plan = rec(state, "last_plan");
  const std::string kind = loose::trim(loose::text(loose::member(detail, "kind")));
  f["smart"] = smart_text(state.enabled);
  f["mt5"] = is_online ? "MT5 · " + symbol : "MT5 · " + symbol + "（待连接）";
  f["bridge"] = is_online ? "在线" : "离线";
  f["mode"] = mode_cn(state.mode);
  if (is_online) {
    OwnedActivity own = trader_activity(*snapshot);
    // The activity in the snapshot can show zero while detail already describes a position or
    // order. Raising the count to at least 1 keeps the two cells consistent: activity 0/0 with
    // kind "pending" is shown as "0 / 1".
    if (kind == "position") own.positions = std::max<std::int64_t>(own.positions, 1);
    if (kind == "pending") own.orders = std::max<std::int64_t>(own.orders, 1);
    // Profit comes from the snapshot's pure_ai section, unlike the martingale table, which uses
    // the snapshot's top-level figure.
    f["pnl"] = money(loose::finite_or(loose::member(snapshot->pure_ai, "floating_profit"), 0.0)) + " " + snapshot->currency;
    f["counts"] = fmt::format("{} / {}", own.positions, own.orders);
  } else {
    f["pnl"] = "-";
    f["counts"] = "-";
  }
  f["decision"] = trader_decision(plan);
  f["until"] = fmt::format("单笔最长{}分钟", settings.get(keys::pure_ai_maximum_holding_minutes));
  const Json& next_at = rec(state, "next_analysis_at");
  // The order of these cases matters: order reconciliation outranks a running analysis, and both
  // outrank the scheduled time, which would be misleading while either is in progress.
  if (state.mode == "ENTRY_SYNC" || kind == "pending_sync") {
    f["next"] = "正在核对MT5订单状态";
  } else if (state.mode == "ANALYZING") {
    f["next"] = "正在分析";
  } else if (retry_mode(state.mode, {"ERROR_WAIT", "BRIDGE_WAIT", "PLAN_REJECTED", "AI_SERVICE_WAIT", "ACCOUNT_SYNC_WAIT"})) {
    f["next"] = next_action_text(next_at, clock, "后系统重试");
  } else {
    f["next"] = next_action_text(next_at, clock);
  }
  f["trend30"] = "查看AI1情景概率";
  f["message"] = state.message;

  Json remaining_value = loose::member(detail, "remaining_seconds");
  // The fallback applies to null only, so a remaining time of 0 is kept and shown as zero rather
  // than replaced by the time to the next analysis.
  if (remaining_value.is_null()) remaining_value = loose::member(detail, "next_seconds");
  const std::string remaining = duration_text(remaining_value);
  auto d = [&detail](std::string_view key) { return loose::text(loose::member(detail, key)); };
  // Stop and target go through price_text, while the entry and current price are printed as they
  // arrive by the lambda above.
  auto price = [&detail](std::string_view key) { return price_text(loose::member(detail, key)); };
  if (kind == "pending_sync") {
    f["trade_detail"] = "MT5当前未报告持仓或挂单，正在核对订单实际状态";
  } else if (kind == "pending") {
    const std::string type = d("entry_type");
    // Entry types other than these two are shown as their raw code.
    const std::string shown_type = type == "LIMIT" ? "限价挂单" : type == "STOP_MARKET" ? "突破Stop挂单" : type;
    f["trade_detail"] = fmt::format("{} {} @ {} | SL {} | TP {} | {}后撤单", shown_type, d("side"), d("entry_price"),
                                    price("stop_loss"), price("take_profit"), remaining);
  } else if (kind == "position") {
    f["trade_detail"] = fmt::format("持仓 {} @ {} | 现价 {} | SL {} | TP {} | 剩余{}", d("side"), d("entry_price"),
                                    d("current_price"), price("stop_loss"), price("take_profit"), remaining);
  } else if (kind == "waiting") {
    f["trade_detail"] = "等待入场机会 | 约" + remaining + "后重新分析";
  } else {
    f["trade_detail"] = "当前无交易员模式持仓和挂单";
  }
  // The reason attached to the current trade wins; the last plan's reason fills in when that is
  // blank.
  std::string reason = loose::trim(d("reason"));
  if (reason.empty()) reason = loose::trim(loose::text(loose::member(plan, "reason")));
  finish_trader_table(table, state, settings, reason, clock);
  return table;
}

// Shows the snapshot's top-level profit and counts. The trade detail is broken down by side only
// in "ai_pending" execution, since otherwise the EA manages the individual orders.
StatusTable mt5_martingale_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                                 const Config& settings, const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  const std::string symbol = settings.get(keys::trading_symbol);
  // Normalised once here, so the comparisons with "ai_pending" below can be exact.
  const std::string execution = loose::lower(loose::trim(settings.get(keys::martingale_execution_mode)));
  const bool is_online = online(snapshot);
  const Json& decision = rec(state, "latest_decision");
  f["smart"] = smart_text(state.enabled);
  f["mt5"] = "MT5 · " + symbol + " · " + (loose::truthy(rec(state, "mt5_open")) ? "已打开" : "已关闭");
  f["bridge"] = is_online ? "在线" : "离线";
  // A running analysis hides the engine mode, even if the mode itself has not changed.
  f["mode"] = loose::truthy(rec(state, "analysis_busy")) ? "AI分析中" : mode_cn(state.mode);
  f["pnl"] = is_online ? money(snapshot->floating_profit) + " " + snapshot->currency : "-";
  f["counts"] = is_online ? fmt::format("{} / {}", snapshot->positions, snapshot->orders) : "-";
  f["decision"] = martingale_decision_text(
      decision, mt5_martingale_decision_label(execution == "ai_pending" ? "ai_pending" : "ea",
                                              loose::upper_text(loose::member(decision, "action"))));
  f["until"] = window_end_text(rec(state, "trading_until"));
  f["next"] = next_action_text(rec(state, "next_analysis_at"), clock);
  f["trend30"] = fmt::format("{:.0f}% / 连续上升{}次", loose::finite_or(rec(state, "large_trend_probability"), 0.0),
                             loose::integer_or(rec(state, "large_trend_rising_count"), 0));
  if (execution == "ai_pending") {
    const Json& plan = rec(state, "martingale_plan");
    // Needs a snapshot but not an online one, so the layer counts can still appear while the
    // profit and count cells show "-".
    const Json activity = snapshot ? snapshot->martingale_ai : Json::object();
    std::vector<std::string> parts;
    for (std::string_view side : {"LONG", "SHORT"}) {
      const std::string lower_side = loose::lower(side);
      const std::int64_t filled = loose::integer_or(loose::member(activity, lower_side + "_positions"), 0);
      const std::int64_t pending = loose::integer_or(loose::member(activity, lower_side + "_orders"), 0);
      const Json& side_plan = loose::member(loose::member(plan, "sides"), side);
      const bool has_plan = side_plan.is_object() && !side_plan.empty();
      // A side is left out only when it has no filled layers, no pending layers and no plan; a
      // planned side with nothing placed yet is still listed.
      if (filled == 0 && pending == 0 && !has_plan) continue;
      std::string target = "-";
      const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
      if (filled > 0 && targets.is_array() && !targets.empty()) {
        // The list holds one target per number of filled layers, starting at one, hence index - 1.
        // With three targets, 2 filled layers use targets[1], and 5 filled layers are capped to 3
        // and use targets[2]. The filled > 0 test above prevents index - 1 from wrapping around.
        const auto index = static_cast<std::size_t>(std::min<std::int64_t>(filled, static_cast<std::int64_t>(targets.size())));
        target = loose::text(targets[index - 1]);
      }
      const Json& stop = loose::member(side_plan, "remote_stop");
      parts.push_back(fmt::format("{} 成交{}层/挂单{}层，当前目标价{}，统一止损{} ", side, filled, pending, target,
                                  stop.is_null() ? "-" : loose::text(stop)));
    }
    std::string detail;
    for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? " | " : "") + parts[i];
    f["trade_detail"] = parts.empty() ? "AI挂单模式：当前无AI马丁持仓和挂单" : detail;
  } else {
    f["trade_detail"] = "马丁模式由EA管理具体订单";
  }
  f["message"] = message_or(state, "马丁AI正在等待下一轮分析");
  // Copied before the currency check below, so a currency warning replaces the message but leaves
  // the engine's own text in the reason field.
  f["trade_reason"] = f["message"];
  if (is_online && !snapshot->currency.empty()) {
    const std::string configured = settings.get(keys::account_currency);
    // Compared without regard to case or surrounding spaces, so "usd " matches "USD". An empty
    // account currency skips the check, as there is nothing to compare yet.
    if (loose::upper(loose::trim(configured)) != loose::upper(loose::trim(snapshot->currency))) {
      f["message"] = fmt::format("账户货币不一致：设置={}，MT5实际={}。安全阈值按MT5实际账户单位执行。", configured,
                                 snapshot->currency);
    }
  }
  f["dry_run"] = settings.get(keys::dry_run) ? "当前为演练模式：不会真实平仓或关闭 MT5" : "真实执行模式";

  table.expected = martingale_panel(state, clock);
  return table;
}

// Takes no account snapshot: balance, positions and orders come from the caches in
// state.attributes.
StatusTable exchange_trader_table(const EngineState& state, const Config& settings, const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  const Json& a = state.attributes;
  const std::string symbol = loose::trim(loose::text(loose::member(a, "symbol")));
  const Json& balance = loose::member(a, "cached_balance");
  std::string currency = loose::trim(loose::text(loose::member(balance, "currency")));
  // The balance's own currency is preferred, then the settlement currency, then "-". Upper-casing
  // comes last and leaves "-" as it is.
  if (currency.empty()) currency = loose::trim(loose::text(loose::member(a, "settlement_currency")));
  if (currency.empty()) currency = "-";
  currency = loose::upper(currency);
  std::vector<Json> positions, orders;
  for (const auto& row : loose::member(a, "cached_positions")) positions.push_back(row);
  for (const auto& row : loose::member(a, "cached_orders")) orders.push_back(row);
  const Json& plan = rec(state, "last_plan");
  f["smart"] = smart_text(state.enabled);
  f["mt5"] = "交易所 · " + (symbol.empty() ? std::string("未选择品种") : symbol);
  f["bridge"] = loose::truthy(loose::member(a, "connected")) ? "API在线" : "未配置";
  f["mode"] = mode_cn(state.mode);
  auto unrealised = position_unrealized(positions);
  // An absent total is shown as awaiting confirmation rather than as 0.00, which would look like a
  // real result.
  f["pnl"] = unrealised ? money(decimal::to_double(*unrealised)) + " " + currency : "待确认";
  f["counts"] = fmt::format("{} / {}", positions.size(), orders.size());
  f["decision"] = trader_decision(plan);
  auto amount = loose::number(loose::member(balance, "balance"));
  f["until"] = "账户余额 " + (amount && std::isfinite(*amount) ? money(*amount) : std::string("-")) + " " + currency;
  f["next"] = next_action_text(rec(state, "next_analysis_at"), clock);
  f["trend30"] = "查看AI1多情景概率";
  f["message"] = message_or(state, "等待下一次分析");
  // Open positions take precedence. A pending order is described only when there are none, and an
  // empty pending object counts as no order.
  if (!positions.empty()) {
    f["trade_detail"] = format_exchange_positions(
        positions, orders, symbol, currency, {}, std::nullopt, std::nullopt,
        [](const Json& value, const std::string& shown) { return price_text(value, shown); });
  } else if (const Json& pending = rec(state, "pending"); pending.is_object() && !pending.empty()) {
    // expires_at is in epoch seconds. With expires_at 1000 and the clock at 940, 60 seconds are
    // left; at 1010 the difference is -10 and is shown as 0. A missing expiry also ends up as 0.
    const double left = loose::finite_or(loose::member(pending, "expires_at"), 0.0) - epoch_seconds(clock.now());
    f["trade_detail"] = fmt::format("交易所挂单 {} | 剩余{}", symbol, duration_text(std::max(0.0, left)));
  } else {
    f["trade_detail"] = "当前无交易所持仓和挂单 | " + (symbol.empty() ? std::string("未选择品种") : symbol);
  }
  std::string reason;
  // During an analysis the explanation is taken from the last plan, execution reason first, then
  // the plan's reason, then the last result message. In other modes the engine's message is the
  // reason. If the result is blank, finish_trader_table supplies the waiting text.
  if (state.mode == "ANALYZING") {
    reason = loose::trim(loose::text(loose::member(plan, "_execution_reason")));
    if (reason.empty()) reason = loose::trim(loose::text(loose::member(plan, "reason")));
    if (reason.empty()) reason = loose::trim(loose::text(rec(state, "last_result_message")));
  } else {
    reason = loose::trim(state.message);
  }
  finish_trader_table(table, state, settings, reason, clock);
  return table;
}

StatusTable exchange_martingale_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                                      const Config& settings, const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  std::string symbol = loose::trim(settings.get(keys::martingale_exchange_symbol));
  // The configured symbol wins, then the one reported by the exchange bridge, then a placeholder.
  // The symbol is therefore non-empty from here on and can be appended without a check.
  if (symbol.empty()) symbol = loose::trim(loose::text(loose::member(loose::member(state.attributes, "exchange_bridge"), "symbol")));
  if (symbol.empty()) symbol = "未选择品种";
  const bool is_online = online(snapshot);
  const std::string currency = snapshot ? snapshot->currency : "-";
  const Json& decision = rec(state, "latest_decision");
  f["smart"] = smart_text(state.enabled);
  f["mt5"] = "交易所 · " + symbol;
  f["bridge"] = is_online ? "API在线" : "离线";
  f["mode"] = mode_cn(state.mode);
  f["pnl"] = is_online ? money(snapshot->floating_profit) + " " + currency : "-";
  f["counts"] = is_online ? fmt::format("{} / {}", snapshot->positions, snapshot->orders) : "-";
  // The action is upper-cased here because the label lookup is case-sensitive.
  f["decision"] = martingale_decision_text(
      decision, exchange_martingale_decision_label(loose::upper_text(loose::member(decision, "action"))));
  f["until"] = window_end_text(rec(state, "trading_until"));
  f["next"] = next_action_text(rec(state, "next_analysis_at"), clock);
  f["trend30"] = fmt::format("{:.0f}%", loose::finite_or(rec(state, "large_trend_probability"), 0.0));
  f["message"] = message_or(state, "交易所马丁正在等待下一轮分析");
  f["trade_reason"] = f["message"];
  const Json& sides = loose::member(rec(state, "martingale_plan"), "sides");
  std::vector<std::string> parts;
  if (sides.is_object()) {
    for (const auto& [side, plan] : sides.items()) {
      // Builds the snapshot key from the side's name, so "LONG" reads "long_orders". The sides
      // come from the plan, so one with no orders is still listed with 0 layers, as are all of
      // them when there is no snapshot.
      const std::string key = loose::lower(side) + "_orders";
      const std::int64_t n = snapshot ? loose::integer_or(loose::member(snapshot->martingale_ai, key), 0) : 0;
      parts.push_back(fmt::format("{}挂单/持仓 {}层", side, n));
    }
  }
  std::string detail;
  for (std::size_t i = 0; i < parts.size(); ++i) detail += (i ? "；" : "") + parts[i];
  f["trade_detail"] = parts.empty() ? "当前无交易所马丁持仓和挂单 · " + symbol : detail;

  table.expected = martingale_panel(state, clock);
  return table;
}

// Limited to the activity in the snapshot's two_step section; table.expected is not set here.
StatusTable two_step_table(const EngineState& state, const std::optional<AccountState>& snapshot, const Config& settings,
                           const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  const std::string symbol = settings.get(keys::trading_symbol);
  const bool is_online = online(snapshot);
  // Stays an empty object when offline or when the section has another type, so the lookups below
  // can run without further checks and yield their defaults.
  const Json owned = is_online && snapshot->two_step.is_object() ? snapshot->two_step : Json::object();
  const std::string currency = is_online ? snapshot->currency : "";
  f["smart"] = smart_text(state.enabled);
  f["mt5"] = "2step执行 · " + symbol;
  f["bridge"] = is_online ? "在线" : "离线";
  f["mode"] = mode_cn(state.mode);
  f["pnl"] = is_online ? money(loose::finite_or(loose::member(owned, "floating_profit"), 0.0)) + " " + currency : "-";
  f["counts"] = is_online ? fmt::format("{} / {}", loose::integer_or(loose::member(owned, "positions"), 0),
                                        loose::integer_or(loose::member(owned, "orders"), 0))
                          : "-";
  const std::string action = loose::trim(loose::text(loose::member(rec(state, "last_plan"), "action")));
  // The action code is shown as it is, without going through plan_action_label.
  f["decision"] = (action.empty() ? std::string("尚未分析") : action) + " / Qorv";
  const double volume = settings.get(keys::two_step_fixed_volume);
  // A volume of zero or less is displayed as 0.01.
  f["until"] = "固定手数 " + loose::number_text(volume > 0 ? volume : 0.01);
  f["next"] = next_action_text(rec(state, "next_analysis_at"), clock);
  f["trend30"] = "Qorv读取多周期、Delta与新闻";
  f["message"] = state.message;
  f["trade_reason"] = state.message;
  if (loose::integer_or(loose::member(owned, "positions"), 0) > 0) {
    auto o = [&owned](std::string_view key) { return loose::text(loose::member(owned, key)); };
    auto price = [&owned](std::string_view key) { return price_text(loose::member(owned, key)); };
    f["trade_detail"] = fmt::format("{} {} @ {} | 现价 {} | SL {} | TP {}", o("side"), o("volume"), o("entry_price"),
                                    o("current_price"), price("stop_loss"), price("take_profit"));
  } else {
    f["trade_detail"] = "2step当前空仓：Qorv下一轮选择LONG或SHORT市价入场";
  }
  return table;
}

// Merges the last result with the runtime record, preferring the result. The route, plan results
// and rejections feed the text fields; the two AI answers and the classifier feed the panel.
StatusTable hybrid_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                         const Json& martingale_plan, const Config& settings, const Clock& clock) {
  StatusTable table;
  Fields& f = table.fields;
  // Because one branch is a temporary, the conditional produces a copy, and binding it to a const
  // reference keeps that copy alive until the function returns. The references into result taken
  // below rely on this.
  const Json& result = rec(state, "last_result").is_object() ? rec(state, "last_result") : Json::object();
  const Json& runtime = rec(state, "runtime");
  const Json& classifier = loose::member(result, "classifier");
  const Json ai1 = loose::member(result, "ai1").is_object() ? loose::member(result, "ai1") : Json::object();
  const Json ai2 = loose::member(result, "ai2").is_object() ? loose::member(result, "ai2") : Json::object();
  // A stored display block is used as it is; otherwise an equivalent is derived from the first AI
  // answer, the classifier and the runtime regime.
  const Json display = loose::member(result, "display").is_object()
                           ? loose::member(result, "display")
                           : hybrid_display_state(ai1, classifier, loose::text(loose::member(runtime, "regime"))).to_json();
  // Returns the first non-empty code, upper-cased, so the order of the list is the order of
  // preference. Pointers are used because an initializer list cannot hold references.
  auto first_code = [](std::initializer_list<const Json*> values, std::string_view fallback) {
    for (const Json* value : values) {
      std::string code = loose::upper_text(*value);
      if (!code.empty()) return code;
    }
    return std::string(fallback);
  };
  const std::string regime = first_code({&loose::member(display, "regime"), &loose::member(result, "regime"),
                                         &loose::member(classifier, "regime"), &loose::member(runtime, "regime")},
                                        "TRANSITION");
  const std::string execution =
      first_code({&loose::member(result, "execution"), &loose::member(runtime, "execution")}, "WAIT");
  // Falls back to the planned execution when the result names no other. The effective value picks
  // the decision label and the card layout, while the planned one is still used for the WAIT test
  // and the ladder label.
  const std::string effective = first_code({&loose::member(result, "effective_execution")}, execution);
  const Json& display_confidence = loose::member(display, "confidence");
  const std::string confidence = display_confidence.is_null() ? "-" : loose::text(display_confidence);

  const bool is_online = online(snapshot);
  OwnedActivity owned;
  if (snapshot) {
    const OwnedActivity m = hybrid_martingale_activity(*snapshot);
    const OwnedActivity t = hybrid_trader_activity(*snapshot);
    // Adds the martingale and trader activity together. It depends on a snapshot being present,
    // not on it being online, so owned.any() can be true while the counts cell shows "-".
    owned = {m.positions + t.positions, m.orders + t.orders};
  }
  const Json& route = loose::member(result, "strategy_route");
  std::string strategy_state = loose::trim(loose::text(loose::member(result, "strategy_state")));
  if (strategy_state.empty()) strategy_state = loose::trim(loose::text(loose::member(runtime, "strategy_state")));
  if (strategy_state.empty()) strategy_state = "WAIT_DATA";
  std::string preference = loose::trim(loose::text(loose::member(route, "preferred_execution")));
  if (preference.empty()) preference = "WAIT";
  std::string route_reason;
  if (const Json& reasons = loose::member(route, "reasons"); reasons.is_array()) {
    // Limited to the first two reasons to keep the line short.
    for (std::size_t i = 0; i < reasons.size() && i < 2; ++i) {
      route_reason += (i ? "；" : "") + loose::text(reasons[i]);
    }
  }
  const std::string currency = snapshot ? snapshot->currency : "-";

  f["smart"] = smart_text(state.enabled);
  f["mt5"] = "混合执行 · " + settings.get(keys::trading_symbol);
  f["bridge"] = is_online ? "在线" : "离线";
  f["mode"] = mode_cn(state.mode);
  f["pnl"] = is_online ? money(hybrid_owned_floating_profit(snapshot)) + " " + currency : "-";
  f["counts"] = is_online ? fmt::format("{} / {}", owned.positions, owned.orders) : "-";
  f["decision"] = hybrid_execution_label(effective) + " / " + confidence + "%";
  f["until"] = owned.any() ? fmt::format("{}项受保护活动", owned.positions + owned.orders) : "等待有效策略";
  const Json& next_at = rec(state, "next_analysis_at");
  f["next"] = retry_mode(state.mode, {"HYBRID_AI_SERVICE_WAIT", "HYBRID_EXECUTION_FAILED"})
                  ? next_action_text(next_at, clock, "后系统重试")
                  : next_action_text(next_at, clock);
  // Copied rather than referenced because it may be replaced by the classifier's value on the next
  // line.
  Json one_way = loose::member(display, "one_way_risk");
  if (one_way.is_null()) one_way = loose::member(classifier, "one_way_risk");
  f["trend30"] = "单边风险 " + (one_way.is_null() ? std::string("-") : loose::text(one_way)) + "%";

  // Trade detail.
  const Json& plan_results = loose::member(result, "plan_results");
  const Json& rejections = loose::member(result, "async_plan_rejections");
  std::int64_t submitted = 0, failed = 0;
  if (plan_results.is_array()) {
    // The conditional selects which counter to increment. Rows with executed true, true and false
    // leave submitted at 2 and failed at 1.
    for (const auto& row : plan_results) (loose::truthy(loose::member(row, "executed")) ? submitted : failed) += 1;
  }
  std::string detail = owned.any() ? fmt::format("混合模式已提交并保护 {} 个持仓 / {} 个挂单", owned.positions, owned.orders)
                                   : "混合模式当前阶段：" + mode_cn(state.mode);
  // The plan section appears if any of the three result fields is present. With a count of 3, two
  // executed rows, one failed row, no rejection list and nothing owned, it adds "；本轮附属计划 3 项，已确认
  // 2，失败 1".
  if (result.contains("async_plan_count") || plan_results.is_array() || rejections.is_array()) {
    detail += fmt::format("；本轮附属计划 {} 项", loose::integer_or(loose::member(result, "async_plan_count"), 0));
    if (plan_results.is_array()) {
      // Once there is owned activity, the tally gives way to a note that plans are already being
      // managed, and the rejection count is dropped as well.
      detail += owned.any() ? "，已有计划正在管理" : fmt::format("，已确认 {}，失败 {}", submitted, failed);
    }
    if (rejections.is_array() && !owned.any()) detail += fmt::format("，拒绝 {}", rejections.size());
  }
  f["trade_detail"] = detail;

  std::string reason = message_or(state, "等待混合模式分析") + "｜路由状态 " +
                       route_state_cn(loose::upper(strategy_state)) + " / 首选 " +
                       route_preference_cn(loose::upper(preference));
  if (!route_reason.empty()) reason += "｜" + route_reason;
  if (rejections.is_array() && !owned.any()) {
    std::string texts;
    int taken = 0;
    for (const auto& row : rejections) {
      // Counts rows, not texts, so a row with a blank reason still uses up one of the two places.
      if (taken == 2) break;
      ++taken;
      std::string text = loose::trim(loose::text(loose::member(row, "reason")));
      if (!text.empty()) texts += (texts.empty() ? "" : "；") + text;
    }
    if (!texts.empty()) reason += "｜附属计划未执行：" + texts;
  }
  f["trade_reason"] = reason;
  f["message"] = reason;

  // The expected panel in the trader layout.
  ExpectedPanel panel;
  panel.direction = {"◆ 市场状态：" + hybrid_regime_label(regime), hybrid_regime_colour(regime)};
  std::string source = loose::trim(loose::text(loose::member(display, "source")));
  panel.confidence = "市场信心 " + confidence + "%（" + (source.empty() ? std::string("市场状态") : source) + "）";
  // The plan may be nested under "plan" or be the answer itself; both shapes are accepted.
  Json plan = loose::member(ai2, "plan").is_object() ? loose::member(ai2, "plan") : ai2;
  // When the main decision is to wait but attached plans were executed, the panel describes the
  // first executed one. Its plan_id from the results is looked up among the async plans; without a
  // match the plan chosen above stays. A positive submitted count guarantees that plan_results is
  // an array with such a row.
  if (execution == "WAIT" && submitted > 0) {
    std::string first_id;
    for (const auto& row : plan_results) {
      if (loose::truthy(loose::member(row, "executed"))) {
        first_id = loose::text(loose::member(row, "plan_id"));
        break;
      }
    }
    for (const auto& entry : loose::member(ai2, "async_plans")) {
      if (loose::text(loose::member(entry, "plan_id")) == first_id) {
        plan = loose::member(entry, "plan").is_object() ? loose::member(entry, "plan") : entry;
        break;
      }
    }
  }
  // Tries alternative key names in order and skips null and empty values. It reads plan by
  // reference, so it sees the plan settled on above, and it returns null when no key fits, which
  // the cards test for.
  auto pick = [&plan](std::initializer_list<std::string_view> keys) -> Json {
    for (auto key : keys) {
      const Json& value = loose::member(plan, key);
      if (!value.is_null() && loose::text(value) != "") return value;
    }
    return nullptr;
  };
  // These executions have a single entry, stop and target to show. The rest, WAIT included, use
  // the ladder layout in the else branch, filling the same four card positions.
  if (effective == "TRADER" || effective == "ASYNC_PLANS" || effective == "ANTI_MARTINGALE") {
    const Json entry = pick({"entry_price", "trigger_price", "entry"});
    const Json stop = pick({"stop_price", "stop_loss", "stop"});
    const Json take = pick({"take_profit_price", "take_profit", "target"});
    std::string kind = hybrid_execution_label(effective);
    // A submitted attached plan is named by its own strategy kind instead of the general label.
    if (effective == "ASYNC_PLANS" && submitted > 0) {
      std::string strategy = loose::trim(loose::text(loose::member(plan, "strategy_kind")));
      kind = "已提交 " + (strategy.empty() ? std::string("附属计划") : strategy);
    }
    panel.cards = {entry.is_null() ? "待MT5确认价格" : kind + " " + loose::text(entry),
                   take.is_null() ? "待AI给出目标" : "TP " + price_text(take),
                   stop.is_null() ? "待AI给出保护位" : "SL " + price_text(stop), hybrid_reward_risk_text(entry, stop, take)};
  } else {
    // The number of levels comes from the plan's entries, then from the answer's pending orders,
    // and stays 0 if neither is an array.
    std::int64_t levels = 0;
    if (loose::member(plan, "entries").is_array()) levels = static_cast<std::int64_t>(loose::member(plan, "entries").size());
    else if (loose::member(ai2, "pending_orders").is_array())
      levels = static_cast<std::int64_t>(loose::member(ai2, "pending_orders").size());
    auto bound = [&plan](std::string_view key) {
      const Json& value = loose::member(plan, key);
      return value.is_null() ? std::string("-") : loose::text(value);
    };
    panel.cards = {hybrid_pending_entry_text(hybrid_execution_label(execution), levels, martingale_plan),
                   "按总持仓手数动态计算TP",
                   "结构失效下 " + bound("invalidation_below") + " / 上 " + bound("invalidation_above"),
                   "由执行层按完整阶梯风险校验"};
  }
  // Validity prefers the expiry in minutes, then the duration, then the scheduled next analysis; a
  // next time of 0 means that none is scheduled.
  Json minutes = loose::member(ai2, "expires_minutes");
  if (minutes.is_null()) minutes = loose::member(ai2, "duration_minutes");
  if (!minutes.is_null()) panel.validity = "有效 " + loose::text(minutes) + " 分钟";
  else if (loose::finite_or(next_at, 0.0) != 0.0) panel.validity = next_action_text(next_at, clock);
  else panel.validity = "等待首次分析";
  ColouredText forecast;
  if (!ai1.empty()) {
    forecast = day_forecast_text(ai1);
  } else {
    if (classifier.is_object() && !classifier.empty()) {
      // Without a first AI answer, a minimal forecast is made from the resolved regime and the
      // classifier's reason, so it passes through the same formatter as a full one.
      forecast = day_forecast_text(Json{{"regime", regime}, {"summary", loose::member(classifier, "reason")}});
    } else {
      forecast = {"等待首次分析", "#f1c66d"};
    }
  }
  panel.forecast = {"今日剩余走势：" + forecast.text, forecast.colour};
  table.expected = panel;
  return table;
}

// Uses absolute distances, so long and short trades are treated alike: entry 100, stop 95 and
// target 110 give 10 / 5, shown as "盈亏比 2.00:1".
std::string hybrid_reward_risk_text(const Json& entry, const Json& stop, const Json& take) {
  auto e = loose::number(entry), s = loose::number(stop), t = loose::number(take);
  // Each number must be present and finite before the division; otherwise the ratio is reported as
  // still to be checked.
  if (!e || !s || !t || !std::isfinite(*e) || !std::isfinite(*s) || !std::isfinite(*t)) return "盈亏比待校验";
  // The lower bound on the risk distance avoids dividing by zero when entry and stop are equal.
  const double ratio = std::fabs(*t - *e) / std::max(std::fabs(*e - *s), 1e-12);
  return fmt::format("盈亏比 {:.2f}:1", ratio);
}

// TRANSITION and unknown regimes share the last colour, which is also the one used for the
// forecast before the first analysis.
std::string hybrid_regime_colour(std::string_view regime) {
  if (regime == "TREND") return "#60a5fa";
  if (regime == "RANGE") return "#4ade80";
  if (regime == "EXTREME_RISK" || regime == "DIRECTIONAL_RISK") return "#f87171";
  return "#f1c66d";
}

// Replaces the message after a table has been built; an empty error leaves the table untouched.
// The flag is for tables whose reason repeats the message, so that both cells show the same error.
void apply_step_error(StatusTable& table, std::string_view error, bool reason_follows_message) {
  if (error.empty()) return;
  table.fields["message"] = std::string(error);
  if (reason_follows_message) table.fields["trade_reason"] = std::string(error);
}

}  // namespace brightloom::display
