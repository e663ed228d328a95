#pragma once
// The vocabulary and in-memory records of hybrid mode: regimes, executions, route states and
// strategy classes with their normalisation, the regime/route state kept between cycles
// (`HybridRuntimeState`), the engine state the window reads (`HybridEngineState`), the display-only
// market state, and the engine's modes and messages.
//
// Nothing here calls a broker, an AI or an order operation, or writes a file. The free functions
// are pure and callable from any thread. The records are plain values without a lock of their own:
// the engine guards them with its lock and hands out copies.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// The scope mode under which the hybrid engine and its two executors keep their folders.
inline constexpr std::string_view HYBRID_SCOPE = "hybrid";

inline constexpr std::array<std::string_view, 4> HYBRID_REGIMES = {"TREND", "RANGE", "TRANSITION", "EXTREME_RISK"};
// The fifth regime of the display record only: AI1 sees a one-way risk the classifier does not.
inline constexpr std::string_view HYBRID_DISPLAY_DIRECTIONAL_RISK = "DIRECTIONAL_RISK";

inline constexpr std::array<std::string_view, 5> HYBRID_EXECUTIONS = {"TRADER", "ANTI_MARTINGALE", "MARTINGALE_SINGLE",
                                                                       "MARTINGALE_TWO_WAY", "WAIT"};
// The effective execution of a hand-off that submitted separate plans.
inline constexpr std::string_view HYBRID_EXECUTION_ASYNC_PLANS = "ASYNC_PLANS";

inline constexpr std::array<std::string_view, 12> HYBRID_STRATEGY_STATES = {
    "MARTINGALE_ACTIVE",     "RANGE_REVERSION",       "BREAKOUT_WATCH",      "HEDGE_STOP_ARMED",
    "BREAKOUT_ACTIVE",       "FAILURE_REENTRY_WAIT",  "PRESSURE_WATCH",      "TRADER_PULLBACK_READY",
    "TRADER_BREAKOUT_ARMED", "BOTTOM_CONFIRMATION",   "EXIT_REVIEW",         "WAIT_DATA"};

// The strategy classes a route admits and prefers, in their fixed order.
inline constexpr std::array<std::string_view, 9> HYBRID_STRATEGIES = {
    "MARTINGALE",    "TRADER_PULLBACK", "TRADER_BREAKOUT", "DIRECT_MARKET", "CANDIDATE_ZONE_MARKET",
    "CANDIDATE_ZONE_PULLBACK", "HEDGE_STOP", "ANTI_MARTINGALE", "WAIT"};

// Any value as trimmed upper-case text; the regime when it is one of HYBRID_REGIMES, else
// "TRANSITION".
std::string normalize_hybrid_regime(const Json& value);
// The same over HYBRID_EXECUTIONS; anything else is "WAIT".
std::string normalize_hybrid_execution(const Json& value);
// Whether an execution is one of the martingale executions ("MARTINGALE..." prefix).
bool is_martingale_execution(std::string_view execution);

// Regime, execution and route state kept between cycles. Times are epoch seconds of the injected
// clock; `regime_since` and `strategy_state_since` move only when the stored value really changes.
class HybridRuntimeState {
 public:
  static constexpr std::size_t kReasonCharacters = 500;
  static constexpr std::size_t kAllowedStrategies = 8;
  static constexpr std::size_t kStrategyCharacters = 32;

  // The clock must outlive the record and its copies.
  explicit HybridRuntimeState(const Clock& clock = system_clock());

  std::string regime = "TRANSITION";
  std::string execution = "WAIT";
  double regime_since = 0.0;
  std::string last_reason = "等待混合模式行情分类";
  std::string strategy_state = "WAIT_DATA";
  double strategy_state_since = 0.0;
  double strategy_next_wakeup = 0.0;
  std::vector<std::string> strategy_allowed;
  std::map<std::string, std::int64_t> strategy_max_levels_by_side;  // "LONG"/"SHORT" -> 1..100
  std::map<std::string, std::int64_t> strategy_max_orders_by_side;  // a copy of the level caps
  double strategy_minimum_hold_seconds = 300.0;
  double strategy_cooldown_seconds = 60.0;

  // Stores the normalised regime; a non-empty reason replaces last_reason (first 500 characters).
  void set_regime(const Json& value, std::string_view reason = {});
  // Stores the normalised execution; the reason as for set_regime.
  void set_execution(const Json& value, std::string_view reason = {});
  // Copies state, allowed strategies, level caps, hold, cooldown and wake-up from a route record;
  // anything that is not an object counts as an empty route.
  void set_strategy_route(const Json& route);

  // The record in its documented field order ("LONG" before "SHORT" in the side maps).
  Json to_json() const;

 private:
  double now() const;
  const Clock* clock_;
};

// The engine's state record, as status and refresh return it.
struct HybridEngineState {
  explicit HybridEngineState(const Clock& clock = system_clock()) : runtime(clock) {}

  bool enabled = false;
  bool analysis_only = true;
  std::string mode = "HYBRID_ANALYZING";
  std::string message = "混合模式尚未分析";
  double next_analysis_at = 0.0;
  Json last_result = nullptr;  // the last complete or error cycle result, or null
  Json price_alert = nullptr;  // {price, direction} or null
  std::string last_execution_failure;
  double last_execution_failure_at = 0.0;
  std::string last_filter_ai3_key;
  HybridRuntimeState runtime;

  Json to_json() const;
};

// The display-only market state; it never feeds execution.
struct HybridDisplayState {
  std::string regime = "TRANSITION";  // a hybrid regime or "DIRECTIONAL_RISK"
  std::int64_t confidence = 0;        // whole percent
  std::int64_t one_way_risk = 0;      // whole percent
  std::string source;                 // "数据保护", "AI1单边风险", "AI1趋势风险", "AI1" or "分类器"

  Json to_json() const;
  bool operator==(const HybridDisplayState&) const = default;
};

// From the AI1 answer, the classification and the runtime regime; arguments that are not objects
// count as empty.
HybridDisplayState hybrid_display_state(const Json& ai1, const Json& classification,
                                        std::string_view runtime_regime = {});

namespace detail {
// loose::percent: fractions 0..1 scaled by 100, held within 0..100, `fallback` when unreadable.
double _percent(const Json& value, double fallback = 0.0);
// _percent, then above 70 compressed to 70 + (c - 70) x 0.55, and at most 90.
double _display_confidence(const Json& value, double fallback = 0.0);
}  // namespace detail

// ---- Modes and messages of the engine state -------------------------------------------------------

namespace hybrid_modes {
inline constexpr std::string_view HYBRID_ANALYZING = "HYBRID_ANALYZING";
inline constexpr std::string_view IDLE = "IDLE";
inline constexpr std::string_view SESSION_WAIT = "SESSION_WAIT";
inline constexpr std::string_view HYBRID_SYNC_WAIT = "HYBRID_SYNC_WAIT";
inline constexpr std::string_view HYBRID_AI_SERVICE_WAIT = "HYBRID_AI_SERVICE_WAIT";
inline constexpr std::string_view HYBRID_AI1_ANALYZING = "HYBRID_AI1_ANALYZING";
inline constexpr std::string_view HYBRID_AI2_REVIEWING = "HYBRID_AI2_REVIEWING";
inline constexpr std::string_view HYBRID_EXECUTION_GUARD = "HYBRID_EXECUTION_GUARD";
inline constexpr std::string_view HYBRID_SUBMITTING = "HYBRID_SUBMITTING";
inline constexpr std::string_view HYBRID_EXECUTING = "HYBRID_EXECUTING";
inline constexpr std::string_view HYBRID_EXECUTION_FAILED = "HYBRID_EXECUTION_FAILED";
inline constexpr std::string_view HYBRID_ANALYSIS_ONLY = "HYBRID_ANALYSIS_ONLY";
inline constexpr std::string_view HYBRID_WAIT = "HYBRID_WAIT";
// The user's safe exit while the executors close what they hold.
inline constexpr std::string_view WAITING_EXIT = "WAITING_EXIT";
}  // namespace hybrid_modes

namespace hybrid_messages {
inline constexpr std::string_view NOT_ANALYZED = "混合模式尚未分析";
inline constexpr std::string_view ENABLED = "混合模式已开启，正在识别趋势或震荡并准备受保护执行";
inline constexpr std::string_view ENABLED_WITHOUT_EXECUTORS = "混合模式分析已开启（执行适配器不可用，仅显示分析）";
inline constexpr std::string_view ENABLED_BRIDGE_WAIT_PREFIX = "混合模式已开启，正在等待MT5桥接就绪：";
inline constexpr std::string_view DISABLED = "混合模式已关闭";
inline constexpr std::string_view ANALYSIS_ONLY_ON = "混合模式只看分析已开启，不会提交新订单";
inline constexpr std::string_view PRICE_ALERT_REACHED = "AI等待提醒线已触发，立即重新分析最新行情";
inline constexpr std::string_view SESSION_WAIT_REFRESH = "当前处于休市/时间过滤区间，不调用AI；已有保护单继续由执行层管理";
inline constexpr std::string_view SESSION_WAIT_ANALYZE_ONCE = "当前处于休市/时间过滤区间，不调用AI";
inline constexpr std::string_view SESSION_WAIT_BEFORE_CYCLE = "分析开始前进入休市/时间过滤区间，本轮不调用AI";
inline constexpr std::string_view SESSION_WAIT_AFTER_MARKET = "行情读取后进入时间过滤区间，本轮不调用AI";
inline constexpr std::string_view SESSION_WAIT_AFTER_AI1 = "AI1完成后进入时间过滤区间，本轮不继续调用AI2";
inline constexpr std::string_view SESSION_WAIT_AFTER_AI2 = "AI2完成后进入时间过滤区间，本轮不继续执行实时风险校验";
inline constexpr std::string_view SYNC_WAIT_UNCONFIRMED =
    "MT5桥接状态暂不可确认，未把本地历史误判为持仓；15秒后自动重试";
inline constexpr std::string_view SYNC_WAIT_NO_OWNERSHIP =
    "当前MT5桥接尚未提供混合订单归属，未把其他模式或旧状态当作混合持仓；请重启BrightloomBridge后恢复";
inline constexpr std::string_view AI1_ANALYZING = "AI1正在分析多周期结构、波动与单边风险";
inline constexpr std::string_view AI2_REVIEWING = "AI2正在复核策略、入场结构与上一轮执行反馈";
inline constexpr std::string_view AI2_CORRECTING = "AI2计划与确定性策略路由冲突，正在请求一次受限修正";
inline constexpr std::string_view EXECUTION_GUARD = "正在执行确定性风险校验与最新MT5状态确认";
inline constexpr std::string_view SUBMITTING = "正在按最新 MT5 报价校验并提交受保护计划";
inline constexpr std::string_view ANALYSIS_ONLY_SUFFIX = "当前仅分析，不下单";
inline constexpr std::string_view WAIT_SUFFIX = "本轮未满足受保护执行条件";
inline constexpr std::string_view SUBMISSION_FAILURE_SEPARATOR = "；上一轮未提交：";
inline constexpr std::string_view EXITING =
    "混合模式正在安全退出：本轮AI请求已结束，正在平掉混合马丁持仓、撤销其挂单并关闭交易员持仓";
inline constexpr std::string_view EXIT_MADE_IMMEDIATE =
    "混合模式安全退出已改为立即执行：正在平掉混合马丁持仓、撤销其挂单并关闭交易员持仓";
inline constexpr std::string_view EXIT_BRIDGE_WAIT =
    "混合模式正在安全退出：MT5桥接状态暂不可确认，确认混合持仓和挂单均已清空后才算退出完成";
inline constexpr std::string_view EXIT_COMPLETE =
    "混合模式已安全退出：混合马丁与交易员的持仓和挂单均已清空，智能交易已关闭";

// "混合模式已开启，正在等待MT5桥接就绪：{error}"
std::string enabled_bridge_wait(std::string_view error);
// "混合模式本轮已提交{n}/{m}项受保护计划", the hand-off's usual message.
std::string submitted_plans(std::int64_t submitted, std::int64_t total);
// "混合模式已完成{execution}执行"
std::string execution_done(std::string_view execution);
// "已有混合模式计划：持仓{positions}，挂单{orders}；本轮不重复挂单，正在管理"
std::string existing_plans(std::int64_t positions, std::int64_t orders);
// "混合模式本轮计划未提交：{failure}"
std::string execution_failed(std::string_view failure);
// "混合模式分析完成：{regime} / {execution}；当前仅分析，不下单"
std::string analysis_only_done(std::string_view regime, std::string_view execution);
// "混合模式分析完成：{regime} / {execution}；本轮未满足受保护执行条件"
std::string wait_done(std::string_view regime, std::string_view execution);
// "混合模式正在安全退出：尚有混合持仓{positions}个、挂单{orders}个，继续平仓撤单", with "；" and the
// ladder executor's own exit message when there is one.
std::string exit_remaining(std::int64_t positions, std::int64_t orders, std::string_view ladder_message);
// A pipeline stage's message with "；上一轮未提交：{failure}" appended while a failure is stored.
std::string with_submission_failure(std::string_view message, std::string_view failure);
}  // namespace hybrid_messages

}  // namespace brightloom
