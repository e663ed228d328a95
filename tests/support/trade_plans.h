#pragma once
// Small trade plans and the refusal text of a rule call, for the plan-rule and entry-chain tests.

#include <functional>
#include <string>

#include "brightloom/pure_ai/models.h"

namespace brightloom::testing {

// A parsed-looking long plan of `type` with a given confidence.
pure_ai::TradePlan long_plan(const char* type, const char* entry, const char* stop, const char* take,
                             double confidence = 70);

// The message of the `Kind` error that `call` raises, or "<no error>" when it raises none.
template <typename Kind>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Kind& error) {
    return error.what();
  }
  return "<no error>";
}
inline std::string refusal_of(const std::function<void()>& call) { return error_text<pure_ai::PlanValidationError>(call); }

}  // namespace brightloom::testing
