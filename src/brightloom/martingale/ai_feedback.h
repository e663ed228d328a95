#pragma once
// Readers of the AI3 review files of a martingale scope, bounded for the AI1, AI2 and AI4 inputs:
// the newest fitting rolling validation (as `Ai3CalibrationFeedback`) and the end-of-day summaries
// of earlier trading days (as `Ai3DailyDigest` entries).
//
// Files live under `<log root>/ai3/rolling_validation` (`*_AI3_rolling_validation.json`) and
// `<log root>/ai3/end_of_day_summary` (`<day>_AI3_end_of_day_summary.json`). Unreadable and
// non-object files are skipped; a folder that cannot be listed gives nothing. Read-only and safe
// from any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom::martingale {

inline constexpr double MAX_FEEDBACK_AGE_MINUTES = 180.0;
inline constexpr std::string_view EXIT_EVENT_BOUNDARY =
    "Exit events older than 120 minutes are retrospective evidence only. They cannot justify current cooldown, "
    "PAUSE_EA or extra conservatism; use only repeated forecast/decision calibration that remains relevant.";
inline constexpr std::string_view DAILY_DIGEST_USAGE =
    "Advisory only; current market/exposure dominates. Do not sum weights or reconstruct expired exit cooldowns.";
inline constexpr std::string_view VOLATILITY_REUSE_BAND = "仅作宽松参考，不得硬性阻止计划";
inline constexpr std::string_view VOLATILITY_USAGE_RULE =
    "仅在当前同品种波动明显偏离且新挂单证据本身偏弱时降低一次新篮子倾向；回到参考带立即取消，不能累积、不能否决有效计划";

// The newest rolling validation of `source` (exact) and `symbol` (any case), when its review time
// is 0..180 minutes before `now`.
std::optional<Json> read_ai3_calibration_feedback(const std::filesystem::path& log_root, std::string_view source,
                                                  std::string_view symbol, Clock::WallTime now);
// The form AI2 gets: review time, latest review, aggregate, scores and suggestions only.
Json compact_calibration_feedback(const Json& feedback);

// Digests of the newest end-of-day summaries of days before the current trading day, at most
// max(1, min(limit, 5)), newest first.
Json read_ai3_daily_digests(const std::filesystem::path& log_root, std::size_t limit, Clock::WallTime now);

}  // namespace brightloom::martingale
