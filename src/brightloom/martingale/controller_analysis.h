#pragma once
// The AI1 readings that the analysis cycle and the ladder submission share: the probability
// normaliser, the one-way veto, the large-trend rising count and the forward-risk cut of the
// ladder size with its level trimming. Pure functions of their inputs.

#include <cstdint>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom::martingale {

inline constexpr std::string_view ONE_WAY_VETO_REASON = "AI1已确认单边/趋势风险，拒绝启动马丁；等待结构重新形成双向区间";
inline constexpr std::string_view STOP_LOSS_STREAK_REASON =
    "连续三次真实止损，持续运行模式进入短暂观察；行情重新形成可承受震荡后恢复";
inline constexpr std::string_view ANALYSIS_WORKER_RETRY_PREFIX = "AI分析后台异常，15秒后自动重试：";
inline constexpr std::string_view MARKET_READ_RETRY_PREFIX = "读取经纪商行情暂时失败，15秒后自动重试：";

// 0..100: not a number 0, a fraction within 0..1 scaled by 100, anything else clamped.
double _normalize_probability(const Json& value);

struct OneWayVeto {
  bool explicit_one_way = false;
  double trend_risk = 0.0;
  double sustained = 0.0;
  bool pretrend = false;
};

// AI-pending reading: a directional regime label vetoes a ladder only with confirmed risk.
OneWayVeto _martingale_ai1_one_way_veto(const Json& ai1);
// Expert-advisor reading: a directional regime label alone vetoes.
OneWayVeto _martingale_ai1_ea_veto(const Json& ai1);

// The rising count after a new next-30-minute large-trend probability `p` following `previous`.
std::int64_t next_large_trend_rising_count(double p, double previous, std::int64_t count);

// {applied, one_way_probability, probability_components, configured_max_pending_per_side,
//  effective_max_pending_per_side, minimum_pending_levels_per_side, start_volume_factor, reason}
Json _martingale_pending_forward_risk_adjustment(const Json& ai1, const Json& configured_max);

// {"LONG": [...], "SHORT": [...]} with each side cut to the nearest `effective_max` levels.
Json _trim_pending_levels_for_forward_risk(const Json& levels_by_side, const Json& effective_max);

}  // namespace brightloom::martingale
