#pragma once
// The model-path breakout gate of a STOP_MARKET plan, shared by both trader engines: the
// thresholds on the plan's own confidence, thesis and path scores and on its
// `breakout_confirmation` block, and the confirmation flags. Each engine reads the scores its own
// way and words two refusals its own way; both are passed in. A pure function of its arguments.

#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

struct BreakoutEvidenceReading {
  // A score in percent, or nullopt when the value does not read: such a score counts as 0, while a
  // headline confidence or a false-breakout risk that does not read fails its check.
  std::optional<double> (*score)(const Json& value) = nullptr;
  // The refusal of a headline confidence below the gate, before the gate's percent ("...门槛").
  std::string_view confidence_refusal;
  // The refusal when `pre_breakout_compression_confirmed` is not exactly true.
  std::string_view compression_refusal;
};

// The refusals of `raw_plan`'s breakout evidence joined with "；", or "" when it passes. `gate` is
// the STOP_MARKET confidence gate in percent; `scalp` tightens every threshold and adds the two
// scalp-only flags. The caller has already made sure the plan is a STOP_MARKET entry.
std::string breakout_evidence_rejection(const Json& raw_plan, bool scalp, double gate,
                                        const BreakoutEvidenceReading& reading);

}  // namespace brightloom
