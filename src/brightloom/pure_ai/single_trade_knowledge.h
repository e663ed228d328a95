#pragma once
// The single-position trading discipline that the trader's market and execution prompts, and the
// exchange trader's prompts, carry as shared background.
//
// One block: a line feed, the heading "Single-position XAUUSDT trading knowledge and discipline:",
// twelve numbered principles each opened by a short title ("1. Process before outcome: ..."), a
// closing paragraph on the user's own strategy notes, and a line feed. It states principles only:
// no number, key or answer field in it is read by code.
//
// Constant-initialised and immutable: usable from any static initialiser and any thread.

#include <string_view>

namespace brightloom::pure_ai {

extern const std::string_view SINGLE_TRADE_KNOWLEDGE;

}  // namespace brightloom::pure_ai
