#pragma once
// The pure pieces of the trader engine's analysis cycle: the fixed texts it hands to AI1 and AI2,
// the AI2 constraints record with its risk budget and guard floor, the knowledge query built from
// the AI1 answer and the neutral preview of analysis-only mode.
//
// Functions of their arguments only; any thread may call them. The cycle itself is
// PureAIEngine::_analyze (engine.h).

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom::pure_ai {

inline constexpr std::string_view FIRST_REGIME_OUTLOOK_USAGE =
    "未校准的已收盘结构证据：micro_regime的上移/下移轮动、区间内小趋势、刺破回收、连续越界应分别处理；区间反转须有扣除成本后的空间；"
    "首次触线不是回测LIMIT；只有接受后的突破才考虑延续STOP。UNKNOWN按原多周期判断，始终遵守风控和经纪商规则。";
inline constexpr std::string_view SECOND_REGIME_OUTLOOK_USAGE =
    "未校准结构证据：micro_regime中的刺破回收不是趋势确认，区间内小趋势可和震荡共存；突破延续须确认，区间反转须留有扣成本空间；"
    "UNKNOWN按原规则判断。";
inline constexpr std::string_view MT5_FEE_POLICY =
    "MT5 broker costs/spread are reflected by current spread and structural buffers; no exchange fee override applies";
inline constexpr std::string_view PENDING_GUARD_RULE =
    "Both cancellation boundaries must be farther than this live spread/ATR noise distance from current price and "
    "must contain current and entry prices.";
inline constexpr std::string_view STOP_CONSTRAINTS_INSTRUCTION =
    "先在风险预算和经纪商最小距离内选择止损，再生成入场和止盈；所有层合计必须在预算内，不要先输出超预算止损再等待执行层修正";
inline constexpr std::string_view AI2_KNOWLEDGE_CONCEPTS = "入场 LIMIT STOP 确认 失效 止损 止盈 趋势 回撤 突破 假突破 显著区";

// "{base asset} {profile name} 行情演化 ..." : what AI1's shared-knowledge retrieval looks for.
std::string ai1_knowledge_query(std::string_view base_asset, std::string_view profile_name);
// The JSON text (non-ASCII kept) of the symbol, profile key, the AI1 summary, regime, forecast and
// scenarios, and the AI2 concepts (the exchange trader adds fees to them).
std::string ai2_knowledge_query(std::string_view symbol, std::string_view profile_key, const Json& ai1,
                                std::string_view concepts = AI2_KNOWLEDGE_CONCEPTS);

// The cash the whole idea may lose: balance x min(50, max(0, percent)) / 100, 0 when either is not
// a finite number or the result would be negative.
Decimal analysis_risk_budget(const Json& balance, const Json& max_risk_pct);

// The frame whose noise the pending guard measures: M1 scalp, M5 short, M15 swing, H1 position,
// M5 otherwise.
std::string pending_guard_distance_timeframe(std::string_view profile_key);

struct ConstraintInputs {
  const Json& user_settings;     // every key is copied first
  const Json& decision_profile;  // the profile the AIs see
  const Json& profile;           // the full profile record (limits, weights)
  Decimal guard_floor = 0;
  Decimal budget = 0;
  std::string currency;
  Json reference_volume = nullptr;  // the sizing context's neutral reference volume
};
// The AI2 `constraints` record, keys in their fixed order.
Json analysis_constraints(const ConstraintInputs& input);

// The analysis-only preview when a plan has no direction: a NO_TRADE "NEUTRAL" PREVIEW plan one
// base distance either side of the decision price, base = max(ATR14 of the profile frame, spread,
// 12 ticks (else points) of `symbol_rules`). Nothing when the base is not positive or a value is
// missing or unreadable.
std::optional<Json> neutral_preview(const Json& raw_plan, const Json& context, const Decimal& decision_price,
                                    std::string_view profile_key, const Json& symbol_rules);

}  // namespace brightloom::pure_ai
