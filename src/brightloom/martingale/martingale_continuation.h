#pragma once
// Continuation adds of a martingale ladder: optional same-direction STOP_MARKET entries that AI2
// may propose beside the recovery LIMIT levels, placed later only when the basket is in profit.

#include <string_view>

namespace brightloom::martingale {

// The rule paragraph the AI2 ladder prompts (and the hybrid AI2 prompts) append after a blank line.
extern const std::string_view CONTINUATION_PLAN_RULE;

}  // namespace brightloom::martingale
