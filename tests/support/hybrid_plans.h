#pragma once
// Ladder fixtures for the hybrid plan tests: levels of one side at given prices, and the prices a
// governed ladder kept.
//
//   Json ladder = ladder_levels("LONG", {100, 99, 98});   // [{side, entry_price}, ...]

#include <string>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::testing {

Json ladder_levels(const std::string& side, const std::vector<double>& prices);
// The `entry_price` of every entry of a list, in order.
std::vector<double> level_prices(const Json& entries);

}  // namespace brightloom::testing
