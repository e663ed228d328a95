#pragma once
// The pure steps of the AI-pending ladder submission: where a plan keeps its orders, the pre-fill
// guards filled around the live quote, the soft-wait wording and the success message. The
// controller's worker (controller_submission.cpp) calls them outside its lock; none holds state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/martingale/controller_ladder_pricing.h"
#include "brightloom/martingale/runtime_state.h"

namespace brightloom::martingale {

inline constexpr std::string_view MODE_AI_PENDING_WAIT = "AI_PENDING_WAIT";
inline constexpr std::string_view MODE_AI_PENDING_MONITORING = "AI_PENDING_MONITORING";
inline constexpr std::string_view MODE_ACCOUNT_SYNC_WAIT = "ACCOUNT_SYNC_WAIT";

inline constexpr std::string_view DEFAULT_EXPECTED_PATH = "价格在AI识别的结构区间内往返，触及边界时优先复核";
inline constexpr std::string_view SUBMISSION_STOPPED_MESSAGE = "用户已关闭AI挂单执行或切换模式，本轮提交已停止";
inline constexpr std::string_view SUBMISSION_QUIT_MESSAGE = "程序正在退出，剩余挂单层级不再发送";
inline constexpr std::string_view SAFETY_LOCK_LIFTED_MESSAGE = "整组挂单回滚残留已确认清空，解除安全锁定并重新分析";
inline constexpr std::string_view OWNERSHIP_UNKNOWN_MESSAGE =
    "MT5桥接快照未提供Quillmarsh马丁订单计数，无法确认账户是否空仓空单；本轮不提交挂单，5秒后自动复核";

// The plan's orders: `pending_orders` when it is a list, else the nested `plan` map's `entries`,
// else its `pending_orders`; null when none is a list.
Json locate_pending_orders(const Json& plan);
// A copy that carries nested orders, lines and path at the top level (the plan unchanged when its
// orders are already there or missing).
Json lift_nested_pending_orders(const Json& plan);

// The integer part of the first of pending_expiry_minutes, expires_minutes, duration_minutes that is
// present and not 0 (30 when none or not numeric), bounded to 1..10.
std::int64_t plan_pending_expiry_minutes(const Json& plan);

// The first positive of `entry_price`, `price`, `entry` of an order map; 0 when none.
double order_entry_value(const Json& order);

// The guard buffer: the largest of the policy's first-entry distance, 2 x its m1_atr, 0.5 x its
// m5_atr, `spread_factor` x spread, 20 ticks and 0.01.
double guard_buffer(const Json& policy, double spread, double spread_factor, double tick);

// Early guard hints on the analysis market (the plan unchanged when bid, ask or every entry is not
// positive).
Json early_guard_hints(const Json& plan, double bid, double ask, double tick, const Json& policy);

// The guard filling of a located plan around bid/ask (the plan unchanged when the quote or the
// entries are unusable).
Json fill_pending_plan_guards(const Json& plan, double bid, double ask, double tick, const Json& policy);

// The decision reason with the phrases that would promise closing MT5 replaced.
std::string soft_wait_reason(std::string_view reason);

// The LIMIT order of one ladder level (its side, price, volume and stop), with `take_profit`, the
// origin "hybrid" for the hybrid executor and "martingale" otherwise, and the broker expiry.
MartingalePendingOrder ladder_level_order(const std::string& symbol, const PendingLevel& level, double take_profit,
                                          bool hybrid, const std::string& plan_id, std::int64_t broker_expiry_at,
                                          bool dry_run);

// "AI挂单计划已提交{venue}：共{n}层；已预计算各成交层数目标价，..." for the prepared sides; the
// venue is "MT5" for the terminal and "交易所" for an exchange account.
std::string submission_success_message(std::int64_t placed, const std::vector<PreparedLadderSide>& sides,
                                       const Json& forward_risk_adjustment, std::string_view venue = "MT5");

}  // namespace brightloom::martingale
