#pragma once
// The shared market concept vocabulary appended to the AI1 market-analysis prompts of the
// martingale, trader and exchange engines.
//
// One block: a line feed, the heading "Shared market concept vocabulary.", an introduction, eight
// vocabulary sections as lines "- <label>: <term>, <term>, ..." (Chinese and English trading terms
// mixed) and the closing "Interpretation discipline:" paragraph, ending with a line feed. It asks
// the model to use only concepts that the supplied data supports.
//
// Constant-initialised and immutable: usable from any static initialiser and any thread.

#include <string_view>

namespace brightloom {

extern const std::string_view MARKET_CONCEPT_LIBRARY;

}  // namespace brightloom
