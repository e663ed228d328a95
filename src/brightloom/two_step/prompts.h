#pragma once
// The two-step engine's prompt texts and question instructions for the decision service.
//
// COMMON holds the shared rules; ENTRY and POSITION are COMMON followed by the rules of the
// entry and the position question. Each whole prompt stays within the service's 1200-character
// prompt cap, so the compact state never has to cut it.

#include <string_view>

namespace brightloom::two_step {

extern const std::string_view COMMON;
extern const std::string_view ENTRY;
extern const std::string_view POSITION;

// Instructions of the typed questions "direction" and "position_action".
extern const std::string_view DIRECTION_INSTRUCTIONS;
extern const std::string_view POSITION_ACTION_INSTRUCTIONS;

}  // namespace brightloom::two_step
