#pragma once
// The trader engine's view of the shared market concept vocabulary: the very same text that the
// martingale prompts read, so the two can never drift apart.

#include "brightloom/ai/concept_library.h"

namespace brightloom::pure_ai {

using brightloom::MARKET_CONCEPT_LIBRARY;

}  // namespace brightloom::pure_ai
