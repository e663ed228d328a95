#pragma once
// The cadence table of the hybrid mode: how often its four-role pipeline analyses and reviews, and
// the quality floor its AI roles are held to.
//
// The policy only paces analysis and review; broker, time-window, freshness and risk guards stay
// hard rules of the executors. The normalised name is also the profile component of the hybrid data
// scope, so every caller must normalise through normalize_hybrid_frequency. Pure and safe to call
// from any thread; the four policy records are built once, immutable and shared.

#include <array>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::array<std::string_view, 4> HYBRID_FREQUENCIES{"low", "medium", "high", "continuous"};

struct HybridFrequencyPolicy {
  std::string_view name;
  int analysis_interval_seconds;
  int transition_interval_seconds;
  int position_review_seconds;
  bool allow_event_recheck;  // carried only; no delay rule consults it
  double quality_floor;      // 0..1; AI confidences (0..100) are compared with it times 100

  // The six fields in declaration order.
  Json to_json() const;
};

// The value's text, trimmed and lower-cased, when it is one of HYBRID_FREQUENCIES; otherwise
// "medium". Unlike the trade and martingale tables, no Chinese label or "normal" is accepted.
std::string normalize_hybrid_frequency(const Json& value);

// The shared policy of normalize_hybrid_frequency(value); the reference stays valid for the life
// of the process.
const HybridFrequencyPolicy& hybrid_frequency_policy(const Json& value);

// Seconds before the next pipeline run: the position review time while a position is held, else
// the transition time when the regime label (any case) is TRANSITION or EXTREME_RISK, else the
// regular analysis interval.
int next_hybrid_analysis_delay(const Json& frequency, std::string_view regime = "", bool has_position = false);

}  // namespace brightloom
