#pragma once
// The shared reasoning contracts that every text-model role prompt of the trader, exchange and
// martingale engines embeds, so that all roles read evidence, waiting, knowledge documents, user
// settings and learned memory under the same rules.
//
// Each text is one block: a line feed, a heading line, rules as lines starting with "- ", and a
// line feed after the last rule. The four capability contracts are each followed directly by the
// whole of PROFESSIONAL_TRADER_COGNITION. The texts define no output format of their own; the role
// prompt that embeds them does.
//
// The constants are constant-initialised (usable from any static initialiser) and immutable, so
// any thread may read them.

#include <string_view>

namespace brightloom {

// The discretionary reasoning loop shared by every role and venue (6 rules).
extern const std::string_view PROFESSIONAL_TRADER_COGNITION;
// AI1 market analysis (8 rules), then PROFESSIONAL_TRADER_COGNITION.
extern const std::string_view MARKET_REASONING_CORE;
// AI2 trade planning (12 rules), then PROFESSIONAL_TRADER_COGNITION.
extern const std::string_view TRADE_PLANNING_CORE;
// AI4 position and pending-order management (7 rules), then PROFESSIONAL_TRADER_COGNITION.
extern const std::string_view POSITION_MANAGEMENT_CORE;
// AI3 reviews (4 rules), then PROFESSIONAL_TRADER_COGNITION.
extern const std::string_view LEARNING_CORE;

}  // namespace brightloom
