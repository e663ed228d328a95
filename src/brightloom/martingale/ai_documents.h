#pragma once
// The content documents of the martingale AI requests and the local normalisation of answers:
// pure functions over the market, the feature snapshot, the account and context already gathered,
// so that each document's key order is fixed in one place. Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom::martingale {

inline constexpr std::string_view MARTINGALE_SETTING_SCOPE =
    "martingale_ai_pending_only; pure_ai settings are not applicable";
inline constexpr std::string_view PROTECTION_SETTING_SCOPE = "martingale_ai_position_protection_only_risk_reduction";
inline constexpr std::string_view LOCAL_FEATURES_NOTE =
    "OHLCV与指标由本地确定性计算；structure_tests、reasoning_summary和最终风险评分由DeepSeek AI1研判。";
inline constexpr std::string_view REGIME_OUTLOOK_USAGE =
    "未校准的已收盘K线证据：micro_regime区分上移/下移轮动、区间内小趋势、刺破回收与已接受突破；局部单边不是外层区间"
    "突破，刺破回收不能当持续单边。震荡延续才考虑合法区间马丁；突破观察评估逆势风险。UNKNOWN不作为交易信号，仍遵守全部"
    "既有硬风控。";
inline constexpr std::string_view ORDER_FLOW_DISCONNECTED = "实时订单流连接中断";
inline constexpr std::string_view ORDER_FLOW_MISSING_FRAMES = "实时订单流缺少时间框架：";
inline constexpr std::string_view AI4_RETROSPECTIVE_USAGE =
    "Use only explicit evidence that an earlier exit was premature and price later recovered; advisory calibration "
    "only, never proof that the current book will recover.";

// `AccountExposure` of a snapshot: {online false, position_layers 0} without an online account.
Json account_exposure(const std::optional<AccountState>& account);

// {source, symbol, bid, ask, symbol_rules, m1, m5, m15} with the last `m1`/`m5`/`m15` bars; a missing
// symbol_rules becomes null, or an empty object with `rules_object`.
Json broker_market_block(const BrokerMarketSnapshot& market, std::size_t m1, std::size_t m5, std::size_t m15,
                         bool rules_object);

// The order-flow issue of a market's `external_time_aligned_order_flow` (an object, else empty):
// its error (or ORDER_FLOW_DISCONNECTED) when absent or unavailable, the missing m5/m15 frames, or "".
std::string order_flow_issue(const Json& delta);

// What AI1's document adds to the feature snapshot, gathered before any key is added.
struct Ai1Context {
  Json intraday_fallback = nullptr;
  Json instrument_context = Json::object();
  Json probability_context = nullptr;         // MartingaleProbabilityContext or null
  std::optional<Json> calibration_feedback;   // Ai3CalibrationFeedback
  Json daily_digests = Json::array();         // Ai3DailyDigest entries
  Json time_and_news = Json::object();
  Json balance_change = Json::object();
  Json topic_memory = Json::array();
  Json imported_experience = nullptr;
  Json shared_knowledge = Json::array();
  Json user_preferences = Json::array();
};

// The feature snapshot with the context keys appended in order and the per-timeframe
// nearest_support, nearest_resistance and significant_volume_zones removed. Takes the snapshot by
// value: callers that still need it pass a copy, or move it in after keeping retained_features.
Json build_ai1_document(Json features, const Ai1Context& context);

// The small part of a feature snapshot an analysis still reads after the AI1 document took the
// snapshot: per-timeframe nearest_support and nearest_resistance, consolidated_key_zones,
// fixed_horizon_history, forward_market_outlook, regime_outlook and micro_regime.
Json retained_features(const Json& features);

// The AI2 control document; `context` is the AI1 context (its AI1-only entries are not used).
struct Ai2Inputs {
  const BrokerMarketSnapshot* market = nullptr;
  const Json* features = nullptr;
  const Ai1Context* context = nullptr;
  std::string execution_symbol;
  bool mt5_open = false;
  Json ai1_record = nullptr;
  Json account_exposure = Json::object();
  Json imported_experience = nullptr;
  Json shared_knowledge = Json::array();
  Json user_preferences = Json::array();
};
Json build_ai2_document(const Ai2Inputs& inputs);

// The AI1 answer with its probabilities on the 0..100 scale (see the source for the rules).
Json normalize_ai1_answer(Json answer);

// The feature snapshot for the closing request: every key but `timeframes`, then `timeframes` with
// exactly m1, m5 and m15, each with its recent_bars cut to the last 30.
Json closing_market(const Json& features);

// Up to 6 significant digits, no trailing zeros: -60.0 -> "-60", -30.5 -> "-30.5".
std::string general_number(double value);
std::string closing_override_text(double recovery_target);

// The closing answer made safe to act on; throws RuntimeError "AI4未返回有效恢复概率" without a
// numeric recovery probability.
Json normalize_closing_assessment(Json answer, const BrokerMarketSnapshot& market, const AccountState& account,
                                  double recovery_target);

}  // namespace brightloom::martingale
