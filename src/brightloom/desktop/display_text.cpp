/*
 * Turns engine codes, times, prices and AI1 output into the short Chinese texts the window shows.
 * Codes go through fixed tables by way of label_or_fallback; the forecast line is built in steps,
 * each source tried only while the ones before it gave no direction. Two pieces of state outlive a
 * call, the set of codes already logged and the installed translation, each under its own mutex.
 * Installing a translation is optional: without one, display_text_with_translation answers through
 * visible_cn_text. day_forecast_text does not use the translation at all.
 */
#include "brightloom/desktop/display_text.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom::display {
namespace {

// A plain byte search is enough for Chinese words too: in valid UTF-8 one character's bytes cannot
// match starting inside another.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Built on the first call and only read afterwards, so lookups need no lock. std::less<> lets find
// take a string_view without building a string. Several codes share a label (ERROR_WAIT and
// RECOVERY_WAIT, for example), so a label cannot be turned back into its code.
const std::map<std::string, std::string, std::less<>>& mode_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"IDLE", "等待操作"},
      {"ANALYZING", "分析中"},
      {"ANALYSIS_ONLY", "只看分析"},
      {"TRADING", "交易运行中"},
      {"WAITING", "等待机会"},
      {"ENTRY_PENDING", "等待挂单成交"},
      {"ENTRY_SYNC", "同步挂单中"},
      {"POSITION_OPEN", "持仓管理中"},
      {"MONITORING_POSITION", "监控已有持仓"},
      {"WAITING_EXIT", "等待安全退出"},
      {"CLOSING", "正在平仓撤单"},
      {"EXITING", "正在退出"},
      {"SAFETY_LOCK", "安全锁定"},
      {"BRIDGE_WAIT", "等待桥接"},
      {"CONFIG_WAIT", "等待修正设置"},
      {"AI_SERVICE_WAIT", "AI服务自动重试"},
      {"ERROR_WAIT", "系统自动恢复"},
      {"PLAN_REJECTED", "计划未执行"},
      {"PLAN_VALIDATING", "校验并提交挂单"},
      {"HYBRID_AI1_ANALYZING", "AI1市场分析中"},
      {"HYBRID_AI2_REVIEWING", "AI2决策复核中"},
      {"HYBRID_AI3_REVIEWING", "确定性风险校验中"},
      {"HYBRID_EXECUTION_GUARD", "确定性风险校验中"},
      {"HYBRID_SUBMITTING", "正在校验并提交计划"},
      {"HYBRID_EXECUTING", "混合计划执行中"},
      {"HYBRID_EXECUTION_FAILED", "计划提交失败，等待重试"},
      {"HYBRID_AI_SERVICE_WAIT", "AI服务等待重试"},
      {"HYBRID_ANALYSIS_ONLY", "混合模式只看分析"},
      {"SCALP_CONFIRMATION_WAIT", "候选区确认中"},
      {"FREQUENCY_WAIT", "交易频率等待"},
      {"ACCOUNT_SYNC_WAIT", "等待账户同步"},
      {"SESSION_WAIT", "时间过滤等待"},
      {"OUT_OF_SESSION", "交易时段外"},
      {"WEEKEND_LOCK", "周末休市"},
      {"OBSERVING", "退出后观察中"},
      {"DATA_STALE", "行情数据过期"},
      // Codes the engines set beyond the window's first list.
      {"SAFETY_WAIT", "安全暂停自检"},
      {"SETTINGS_WAIT", "等待修正设置"},
      {"MONITORING_ORDER", "监控已有挂单"},
      {"EXIT_SYNC", "核对平仓结果"},
      {"PAUSED", "暂停观察"},
      {"WAIT", "等待观察"},
      {"ERROR", "异常等待恢复"},
      {"AI_PENDING_ACTIVE", "AI挂单运行中"},
      {"AI_PENDING_WAIT", "AI挂单暂停等待"},
      {"AI_PENDING_MONITORING", "AI挂单管理中"},
      {"HYBRID_ANALYZING", "混合模式分析中"},
      {"HYBRID_WAIT", "混合模式等待机会"},
      {"HYBRID_SYNC_WAIT", "等待混合持仓同步"},
      {"HYBRID_MONITOR_WAIT", "混合持仓监控中"},
      {"EXTERNAL_POSITION_WAIT", "等待外部持仓结束"},
      {"EXTERNAL_ORDER_WAIT", "等待外部挂单结束"},
      {"CONNECTING", "正在连接交易所"},
      {"PENDING", "挂单等待成交"},
      {"HOLDING", "持仓管理中"},
      {"ORDER_CLEANUP", "正在清理挂单"},
      {"RECOVERY_WAIT", "系统自动恢复"},
      {"ANALYSIS_RECOVERY", "分析连接恢复中"},
      {"CONTEXT_WAIT", "等待切换条件"},
      {"CONFIDENCE_WAIT", "置信度未达标"},
      {"EXECUTION_TYPE_REJECTED", "入场方式未启用"},
      {"PROTECTION_RETRY", "保护单重试中"},
      {"STALE_ANALYSIS", "分析过期重读"},
      {"TEST_REJECTED", "测试订单未执行"},
      {"QORV_WAIT", "Qorv建议等待"},
      {"QORV_RESPONSE_INVALID", "Qorv响应无效"},
      {"CANDIDATES_EMPTY", "暂无合法候选"},
      {"MARKET_CLOSED", "休市暂停"},
      {"ENTRY_REVIEW", "入场复核中"},
      {"ENTRY_TRIGGER", "等待入场触发"},
      {"ENTRY_FAILED", "下单未成功"},
      {"POSITION_SYNC", "等待持仓同步"},
      {"POSITION_REVIEW", "持仓复核中"},
      {"POSITION_HELD", "继续持有"},
      {"POSITION_PROTECTED", "已收紧保护"},
      {"POSITION_CLOSED", "持仓已平仓"},
      {"CLOSE_UNCONFIRMED", "平仓待确认"},
      {"OWNERSHIP_REVIEW", "核对订单归属"},
  };
  return labels;
}

// The hybrid router's strategy states, shown in the reason line.
const std::map<std::string, std::string, std::less<>>& route_state_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"WAIT_DATA", "等待数据确认"},
      {"PRESSURE_WATCH", "压力观察"},
      {"BOTTOM_CONFIRMATION", "等待反转确认"},
      {"BREAKOUT_WATCH", "突破观察"},
      {"BREAKOUT_ACTIVE", "突破进行中"},
      {"HEDGE_STOP_ARMED", "突破保护单就绪"},
      {"TRADER_BREAKOUT_ARMED", "交易员突破就绪"},
      {"TRADER_PULLBACK_READY", "交易员回调就绪"},
      {"MARTINGALE_ACTIVE", "马丁运行中"},
  };
  return labels;
}

// The hybrid router's preferred executions.
const std::map<std::string, std::string, std::less<>>& route_preference_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"WAIT", "等待观察"},
      {"MARTINGALE", "马丁阶梯"},
      {"HEDGE_STOP", "突破保护单"},
      {"TRADER_BREAKOUT", "交易员突破"},
      {"TRADER_PULLBACK", "交易员回调"},
      {"DIRECT_MARKET", "直接市价"},
      {"CANDIDATE_ZONE_MARKET", "候选区市价"},
      {"CANDIDATE_ZONE_PULLBACK", "候选区回调"},
      {"ANTI_MARTINGALE", "反马丁"},
  };
  return labels;
}

// The label of `code` in `labels`; an unlisted code shows `fallback` and goes to the log once,
// so a refresh every second does not repeat it.
std::string label_or_fallback(const std::map<std::string, std::string, std::less<>>& labels, std::string_view kind,
                              std::string_view code, std::string_view fallback) {
  // Exact match, case included: "idle" is not "IDLE" and gets the fallback. Listed codes return
  // here and never touch the mutex.
  if (auto it = labels.find(code); it != labels.end()) return it->second;
  if (code.empty()) return {};  // nothing set yet: nothing to show
  static std::mutex mutex;
  static std::set<std::string, std::less<>> logged;
  bool first = false;
  {
    std::lock_guard lock(mutex);
    // The set serves all three tables, so the kind is part of the key: the same unlisted code seen
    // as a mode and as a route state is logged once for each.
    const std::string key = std::string(kind) + ":" + std::string(code);
    first = logged.insert(key).second;
  }
  // Logged after the lock is released, so a slow log write does not hold up other threads'
  // lookups.
  if (first) application_logger()->warn("Unlabelled {} code shown as {}: {}", kind, fallback, code);
  return std::string(fallback);
}

// Matches in any letter case. Anything unlisted comes back unchanged, which lets a direction
// already written in Chinese pass through.
std::string direction_label(const std::string& direction) {
  const std::string code = loose::upper(direction);
  if (code == "BULLISH" || code == "LONG") return "看涨";
  if (code == "BEARISH" || code == "SHORT") return "看跌";
  if (code == "NEUTRAL") return "中性";
  if (code == "PAUSE_EA") return "暂停观察";
  if (code == "ALLOW_EA") return "允许运行";
  if (code == "SAFE_EXIT") return "安全退出";
  return direction;
}

// Compares against the Chinese labels, not the codes, so it must run after direction_label. A
// label reworded there or in day_forecast_text has to be reworded here too, or its reason drops to
// the general last line.
std::string default_reason(const std::string& direction) {
  if (direction == "看涨") return "多周期结构偏向上行，等待关键区确认";
  if (direction == "看跌") return "多周期结构偏向下行，等待关键区确认";
  if (direction == "中性") return "多周期结构暂以区间震荡为主，等待边界确认";
  if (direction == "暂停观察") return "当前先暂停新挂单，等待最新行情复核";
  if (direction == "安全退出") return "当前保持安全退出，等待数据与结构重新确认";
  return "已完成本轮分析，等待最新行情确认";
}

// The order of `keys` is the order of preference. A member holding only whitespace counts as empty
// and the next key is tried.
std::string first_text(const Json& output, std::initializer_list<std::string_view> keys, std::string_view fallback) {
  for (auto key : keys) {
    std::string value = loose::trim(loose::text(loose::member(output, key)));
    if (!value.empty()) return value;
  }
  return std::string(fallback);
}

}  // namespace

std::string mode_cn(std::string_view code) { return label_or_fallback(mode_labels(), "mode", code, MODE_FALLBACK); }

std::string route_state_cn(std::string_view code) {
  return label_or_fallback(route_state_labels(), "route state", code, ROUTE_STATE_FALLBACK);
}

std::string route_preference_cn(std::string_view code) {
  return label_or_fallback(route_preference_labels(), "route preference", code, ROUTE_PREFERENCE_FALLBACK);
}

std::string duration_text(double seconds) {
  // The finite check comes before the cast because converting NaN or infinity to an integer is
  // undefined. Fractions are dropped: 59.9 counts as 59.
  const std::int64_t whole = std::isfinite(seconds) ? std::max<std::int64_t>(0, static_cast<std::int64_t>(seconds)) : 0;
  const std::int64_t hours = whole / 3600;
  const std::int64_t minutes = (whole % 3600) / 60;
  // From one hour up the seconds are left out: 3725 gives 1 hour and 125 / 60 = 2 minutes,
  // "1小时2分".
  if (hours > 0) return fmt::format("{}小时{}分", hours, minutes);
  if (minutes > 0) return fmt::format("{}分{}秒", minutes, whole % 60);
  return fmt::format("{}秒", whole);
}

std::string duration_text(const Json& seconds) { return duration_text(loose::finite_or(seconds, 0.0)); }

std::string local_clock_text(double moment) {
  // floor keeps the clock on the second already begun, also for moments before the epoch, where a
  // plain cast would round up towards zero.
  std::time_t whole = static_cast<std::time_t>(std::floor(moment));
  std::tm local{};
  ::localtime_r(&whole, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string next_action_text(const Json& at_epoch, const Clock& clock, std::string_view after) {
  const double at = loose::finite_or(at_epoch, 0.0);
  if (at == 0.0) return "等待触发";
  // A moment already past shows "0秒" left but keeps its own clock time. With 90.7 seconds to go
  // and the default `after`, the text starts "1分30秒后".
  const double left = std::max(0.0, at - brightloom::epoch_seconds(clock.now()));
  return duration_text(left) + std::string(after) + "（" + local_clock_text(at) + "）";
}

std::string price_text(const Json& value, std::string_view shown) {
  // Booleans are turned away before the numeric read, so true can never appear as a price.
  if (value.is_boolean()) return std::string(UNSET_PRICE);
  const std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number) || *number <= 0.0) return std::string(UNSET_PRICE);
  // `shown` only replaces the wording; `value` alone has decided whether there is a price. A value
  // of 0 stays "未设置" whatever `shown` says.
  return shown.empty() ? loose::trim(loose::text(value)) : std::string(shown);
}

std::string visible_cn_text(const Json& value, std::string_view fallback) {
  std::string shown = loose::trim(loose::text(value));
  if (!shown.empty()) return shown;
  if (!fallback.empty()) return std::string(fallback);
  return "暂无最新AI输出";
}

namespace {

std::mutex& translate_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the shared slot itself, so callers must hold translate_mutex while they read or swap it.
std::shared_ptr<const DisplayTranslate>& installed_translate() {
  static std::shared_ptr<const DisplayTranslate> translate;
  return translate;
}

}  // namespace

void set_display_translate(DisplayTranslate translate) {
  // An empty function is stored as a null pointer, the one test readers make; calling an empty
  // std::function would throw.
  auto next = translate ? std::make_shared<const DisplayTranslate>(std::move(translate)) : nullptr;
  std::lock_guard lock(translate_mutex());
  // After the swap `next` holds the previous translation. It was declared before the lock, so it
  // is destroyed after the unlock, and the old function's destructor never runs under the mutex.
  installed_translate().swap(next);
}

std::string display_text_with_translation(const Json& value, std::string_view role, std::string_view fallback) {
  std::shared_ptr<const DisplayTranslate> translate;
  {
    std::lock_guard lock(translate_mutex());
    // Copying the pointer keeps this translation alive through the call below even if another
    // thread replaces it meanwhile. It also means a call can still be running after
    // set_display_translate has returned.
    translate = installed_translate();
  }
  // Called without the lock, so the translation may take its time or install another one without a
  // deadlock.
  if (translate) return (*translate)(role, value, fallback);
  return visible_cn_text(value, fallback);
}

ColouredText day_forecast_text(const Json& ai1) {
  std::string direction;
  std::string reason;
  Json confidence;  // null: none
  const Json& forecast = loose::member(ai1, "remaining_day_forecast");
  auto read_object = [&](const Json& object) {
    direction = loose::trim(loose::text(loose::member(object, "direction")));
    reason = loose::trim(loose::text(loose::member(object, "reason")));
    confidence = loose::member(object, "confidence");
  };
  if (forecast.is_object()) {
    read_object(forecast);
  } else if (forecast.is_string() && !loose::trim(forecast.get<std::string>()).empty()) {
    Json parsed;
    try {
      parsed = parse_json(forecast.get<std::string>());
    } catch (...) {
      // Text that is not JSON is an ordinary case here, not an error: null fails the object test
      // below and the string is kept as prose.
      parsed = nullptr;
    }
    if (parsed.is_object()) {
      read_object(parsed);
    } else {
      reason = loose::trim(forecast.get<std::string>());
    }
  } else {
    // Reached when the forecast is missing, blank, or neither text nor object; only a direction is
    // read, with no reason or confidence.
    direction = loose::trim(loose::text(loose::member(ai1, "remaining_day_direction")));
  }
  if (!direction.empty()) direction = direction_label(direction);

  if (direction.empty()) {
    const Json& scenarios = loose::member(ai1, "scenario_probabilities");
    const double bullish = loose::percent(loose::member(scenarios, "bullish_continuation_probability"), 0.0);
    const double bearish = loose::percent(loose::member(scenarios, "bearish_continuation_probability"), 0.0);
    const double larger = std::max(bullish, bearish);
    if (larger > 0) {
      // A side must lead by at least 8 points: 55 against 45 is "看涨", since 55 >= 53, while 50
      // against 45 is "中性". The larger figure becomes the confidence even when neutral, and the
      // whole step is passed over when neither is above 0.
      direction = bullish >= bearish + 8 ? "看涨" : bearish >= bullish + 8 ? "看跌" : "中性";
      confidence = larger;
      reason = first_text(ai1, {"summary"}, "基于当前多周期结构与情景概率，等待下一轮更新");
    }
  }
  if (direction.empty()) {
    // The last source. An unlisted regime leaves the direction empty, and the waiting text is
    // returned.
    const std::string regime = loose::upper_text(loose::member(ai1, "regime"));
    if (regime == "TREND") direction = "趋势";
    else if (regime == "RANGE") direction = "震荡";
    else if (regime == "TRANSITION") direction = "转换观察";
    else if (regime == "EXTREME_RISK") direction = "暂停观察";
    if (!direction.empty()) reason = first_text(ai1, {"summary", "reason"}, "已完成状态判断，等待最新结构更新");
  }
  if (direction.empty()) return {"等待AI1完成本轮多周期预测", "#8297b3"};

  std::string confidence_text;
  if (!confidence.is_null()) {
    if (auto value = loose::number(confidence); value && std::isfinite(*value)) {
      // Printed without scaling, so the figure is expected on a 0 to 100 scale. An unreadable
      // confidence drops the brackets altogether.
      confidence_text = fmt::format("（{:.0f}%）", *value);
    }
  }
  constexpr std::string_view kReasonFallback = "等待下一轮补充路径理由";
  reason = visible_cn_text(reason, kReasonFallback);
  // The placeholder serves as a marker for "no reason given" and is swapped for a sentence that
  // fits the direction.
  if (reason == kReasonFallback) reason = default_reason(direction);
  // The reason is a model's text: matched in linear time.
  static const RE2 dangling_is(R"(\s*[iI][sS]\s*(;|；|:|：))");
  // \1 puts the separator back: "trend is: up" becomes "trend: up".
  RE2::GlobalReplace(&reason, dangling_is, R"(\1)");

  // Cut after joining, so the limit covers direction, confidence and reason together.
  std::string shown = cut_characters(direction + confidence_text + "｜" + reason, 360);
  std::string colour = "#b8c7da";
  // The mixed paths contain both "涨" and "跌", so they must be tested before the single characters
  // or they would turn green. Only the direction is searched; words in the reason do not affect
  // the colour.
  if (contains(direction, "先跌后涨") || contains(direction, "先涨后跌")) colour = "#f1c66d";
  else if (contains(direction, "涨") || contains(direction, "多")) colour = "#4ade80";
  else if (contains(direction, "跌") || contains(direction, "空")) colour = "#fb7185";
  return {shown, colour};
}

}  // namespace brightloom::display
