#pragma once
// Shared checks for the martingale tests: the invariants every stored ladder plan keeps, as one
// gtest assertion for the tests of the submission, the monitor, the refill and the other paths that
// write the plan; the refusal text of a ladder rule; the settings at their defaults.
//
//   EXPECT_TRUE(martingale_plan_invariants(plan, bid, ask));
//
// Checked: `created_at` is a number; every side plan's levels are strictly ordered nearest first
// (LONG decreasing, SHORT increasing), share one stop that is 0 or beyond the farthest level, never
// decrease in volume, and have exactly one target per level; no top-level key of the plan or of an
// event detail names a credential. With a quote (bid and ask above 0), also: the plan's lines
// enclose it, and every level lies between its side's line and the quote.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom::testing {

::testing::AssertionResult martingale_plan_invariants(const Json& plan, double bid = 0.0, double ask = 0.0);

// The message of the LadderRuleError that `call` throws, or "" when it returns.
std::string ladder_refusal(const std::function<void()>& call);

// Every setting at its default (paths under the temporary folder).
Config default_settings();

}  // namespace brightloom::testing
