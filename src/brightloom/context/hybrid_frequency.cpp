/*
 * Looks up a pacing policy by frequency name and picks the wait before the next pipeline run from
 * it. Names pass through normalize_hybrid_frequency first, so an unknown one ends up with the
 * medium policy.
 */
#include "brightloom/context/hybrid_frequency.h"

namespace brightloom {
namespace {

// The names must match HYBRID_FREQUENCIES, and medium must stay at index 1, the fallback of
// hybrid_frequency_policy.
constexpr std::array<HybridFrequencyPolicy, 4> kPolicies{{
    {"low", 900, 600, 300, false, 0.78},
    {"medium", 300, 180, 120, true, 0.62},
    {"high", 120, 90, 60, true, 0.48},
    {"continuous", 60, 60, 60, true, 0.35},
}};

}  // namespace

Json HybridFrequencyPolicy::to_json() const {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["analysis_interval_seconds"] = analysis_interval_seconds;
  out["transition_interval_seconds"] = transition_interval_seconds;
  out["position_review_seconds"] = position_review_seconds;
  out["allow_event_recheck"] = allow_event_recheck;
  out["quality_floor"] = quality_floor;
  return out;
}

std::string normalize_hybrid_frequency(const Json& value) {
  std::string name = loose::lower(loose::trim(loose::text(value)));
  for (std::string_view known : HYBRID_FREQUENCIES)
    if (name == known) return name;
  return "medium";
}

const HybridFrequencyPolicy& hybrid_frequency_policy(const Json& value) {
  std::string name = normalize_hybrid_frequency(value);
  for (const auto& policy : kPolicies)
    if (policy.name == name) return policy;
  return kPolicies[1];
}

int next_hybrid_analysis_delay(const Json& frequency, std::string_view regime, bool has_position) {
  const HybridFrequencyPolicy& policy = hybrid_frequency_policy(frequency);
  // A held position outranks the regime: with "high", TRANSITION gives 90 seconds without a
  // position but 60 with one.
  if (has_position) return policy.position_review_seconds;
  std::string label = loose::upper(regime);
  if (label == "TRANSITION" || label == "EXTREME_RISK") return policy.transition_interval_seconds;
  return policy.analysis_interval_seconds;
}

}  // namespace brightloom
