#include "brightloom/two_step/engine.h"

namespace brightloom::two_step {

// The entry, plan, protection and review operations. Until their own bodies exist each one runs
// its hook when one is set and otherwise leaves the position to the broker's SL/TP: it plans
// nothing, sends nothing and reports nothing done.

bool TwoStepEngine::_remember_position_plan(const TwoStepActivity& owned) {
  if (options_.hooks.remember_position_plan) return options_.hooks.remember_position_plan(*this, owned);
  return false;
}

void TwoStepEngine::_review_position(const AccountState& account, const TwoStepActivity& owned) {
  if (options_.hooks.review_position) options_.hooks.review_position(*this, account, owned);
}

bool TwoStepEngine::_monitor_position(const AccountState& account, const TwoStepActivity& owned) {
  if (options_.hooks.monitor_position) return options_.hooks.monitor_position(*this, account, owned);
  return false;
}

void TwoStepEngine::_check_entry_intent(const AccountState& account) {
  if (options_.hooks.check_entry_intent) options_.hooks.check_entry_intent(*this, account);
}

void TwoStepEngine::_check_entry_block() {
  if (options_.hooks.check_entry_block) options_.hooks.check_entry_block(*this);
}

void TwoStepEngine::_open_decision(const AccountState& account) {
  if (options_.hooks.open_decision) options_.hooks.open_decision(*this, account);
}

}  // namespace brightloom::two_step
