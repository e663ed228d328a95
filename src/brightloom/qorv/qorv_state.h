#pragma once
// The bounded description of the situation that travels with every decision-service request.
//
// Callers hand over their complete AI input, which can be large; the service must never see a
// real analysis fail for size. The state is therefore built in up to three passes over copies of
// the input: every credential entry is removed and every part cut to fixed limits (stage one);
// when the compact JSON text is still over the byte bound, only the keys that matter for a
// decision are kept in shorter forms (stage two), and finally only their shortest forms and the
// identifying fields of the candidate rows (stage three). A state that needed stage two or three
// carries `context_truncated` true. The text is always complete JSON, never cut in the middle.
//
// Only what is sent is bounded: the catalogue, the questions and the answer mapping always work
// on the caller's full content. All functions are pure, never change their input, never throw on
// content and are safe from any thread.

#include <optional>
#include <string>

#include "brightloom/base/loose.h"

namespace brightloom {

// Placeholder of a value cut away for depth or for the node budget.
inline constexpr std::string_view QORV_TRIMMED = "[trimmed]";

// The object that becomes the `state` text.
struct QorvState {
  std::string role;                      // ai1, ai2, ai4, 2step_entry, 2step_position
  Json content = Json::object();         // the caller's AI input
  std::optional<Json> candidate_catalog;  // rows of _qorv_candidate_catalog; absent for two-step

  // {"role", "content"[, "candidate_catalog"]}.
  Json to_json() const;
};

}  // namespace brightloom
