#include "brightloom/pure_ai/engine.h"

namespace brightloom::pure_ai {

// Not wired yet: the loop never starts an analysis.
void PureAIEngine::_analyze(const AccountState& /*account*/) {}

}  // namespace brightloom::pure_ai
