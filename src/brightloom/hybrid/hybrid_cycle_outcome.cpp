// The end of a cycle: the stored result, the serial hand-off to the executors, the schedule of the
// next cycle, and the error path of the AI stage.

#include <algorithm>

#include "brightloom/base/errors.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/hybrid/hybrid_cycle.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

// Stores the finished analysis before any plan is handed off, with can_execute false until
// hand_off has an outcome. The market, news, activity, controls and bundle stay in the cycle,
// because hand_off still needs them.
HybridCycleResult HybridCycle::complete_result() {
  // The records go into the result, not copies of them: the hand-off and the schedule read them
  // there, and nothing else reads them after this.
  HybridCycleResult result;
  result.form = HybridCycleResult::Form::kComplete;
  result.cycle_id = cycle_id_;
  // Must be read before classification_ is moved into the result below.
  result.regime = loose::text(loose::member(classification_, "regime"));
  result.execution = execution_;
  result.can_execute = false;
  result.classifier = std::move(classification_);
  result.display = std::move(display_);
  result.ai1 = std::move(ai1_);
  result.ai2 = std::move(ai2_);
  result.ai3 = std::move(guard_);
  result.async_plan_count = static_cast<std::int64_t>(std::count_if(
      bundle_.begin(), bundle_.end(), [](const HybridPlanBundleItem& item) { return item.role == HYBRID_BUNDLE_ASYNC; }));
  result.async_plan_rejections = std::move(rejections_);
  result.strategy_route = std::move(route_);
  result.created_at = engine_.now();

  // Taken from the result, since ai2_ has been moved from.
  const std::string reason = loose::text(loose::member(result.ai2, "reason"));
  engine_.update_state([&](HybridEngineState& state) {
    state.runtime.set_regime(loose::member(result.classifier, "regime"),
                             loose::text(loose::member(result.classifier, "reason")));
    state.runtime.set_execution(Json(execution_), reason);
    // Copied after set_regime and set_execution, so the result carries the state as it stands
    // after them.
    result.strategy_state = state.runtime.strategy_state;
    result.analysis_only = state.analysis_only;
    // An answer other than WAIT clears the alert an earlier cycle left.
    state.price_alert = execution_ == "WAIT" ? detail::_price_alert_from_ai2(result.ai2) : Json(nullptr);
    // Rendered last, so that the stored record includes the strategy state and the analysis-only
    // flag set just above.
    state.last_result = result.to_json();
  });
  return result;
}

void HybridCycle::hand_off(HybridCycleResult& result) {
  bool analysis_only = true;
  // Read afresh instead of from the result, so a switch to analysis only since complete_result
  // still holds the plans back.
  engine_.update_state([&](HybridEngineState& state) { analysis_only = state.analysis_only; });
  const bool allowed = loose::truthy(loose::member(result.ai3, "allow"));
  const std::string regime = result.regime;

  // Any one of the three ends the hand-off without an execution error. Analysis only decides the
  // mode and message even when the guard also refused or the bundle is empty.
  if (analysis_only || !allowed || bundle_.empty()) {
    write_if_current([&](HybridEngineState& state) {
      state.mode = analysis_only ? hybrid_modes::HYBRID_ANALYSIS_ONLY : hybrid_modes::HYBRID_WAIT;
      state.message = analysis_only ? hybrid_messages::analysis_only_done(regime, execution_)
                                    : hybrid_messages::wait_done(regime, execution_);
    });
    return;
  }

  set_stage(hybrid_modes::HYBRID_SUBMITTING, hybrid_messages::SUBMITTING);
  std::optional<HybridBundleOutcome> outcome;
  std::string failure;
  try {
    HybridBundleContext context = hybrid_bundle_context(engine_, controls_json_);
    // Lets the execution ask whether this cycle is still current. It captures the cycle itself, so
    // the context must not outlive this call.
    context.trading_on = [this] { return engine_.still_current(generation_); };
    outcome = _execute_hybrid_plan_bundle(context, bundle_, result.ai3, market_, account_.value_or(AccountState{}),
                                          result.ai1, result.classifier, news_);
  } catch (const std::exception& error) {
    // An exception leaves `outcome` empty, and this text then becomes the execution error.
    failure = engine_._safe_runtime_error(error, true);
  }

  if (outcome) {
    result.outcome = outcome->to_json();
    // An outcome may exist without an execution, for example with every plan refused; can_execute
    // then stays false.
    result.can_execute = outcome->executed;
  }
  const bool submitted = outcome && outcome->executed;
  // An outcome that was not executed gives its own message as the failure, or the fixed text when
  // that message is empty. After an exception the text caught above stands.
  if (!submitted && outcome) {
    const std::string message = outcome->message.empty() ? std::string("执行层未确认提交") : outcome->message;
    failure = detail::_safe_runtime_error(message, true);
  }
  if (!submitted) result.execution_error = failure;

  const double now = engine_.now();
  // These counts were read before the AI stage and do not include what this hand-off may have
  // submitted.
  const std::int64_t positions = loose::integer_or(loose::member(activity_, "positions"), 0);
  const std::int64_t orders = loose::integer_or(loose::member(activity_, "orders"), 0);
  const bool has_activity = loose::truthy(loose::member(activity_, "has_activity"));
  // Rendered outside the update, which then only has to move the record in.
  Json record = result.to_json();
  engine_.update_state([&](HybridEngineState& state) { state.last_result = std::move(record); });
  // The result is stored in any case, but the mode, message and failure fields change only while
  // the cycle is current.
  write_if_current([&](HybridEngineState& state) {
    if (submitted) {
      state.mode = hybrid_modes::HYBRID_EXECUTING;
      state.message = outcome->message.empty() ? hybrid_messages::execution_done(execution_) : outcome->message;
      state.last_execution_failure.clear();
      state.last_execution_failure_at = 0.0;
    } else if (has_activity) {
      // The executors already manage hybrid items: a plan not repeated is no failure.
      state.mode = hybrid_modes::HYBRID_EXECUTING;
      // Only the engine's failure fields are cleared here; result.execution_error keeps the text
      // of the plan that was not submitted.
      state.message = hybrid_messages::existing_plans(positions, orders);
      state.last_execution_failure.clear();
      state.last_execution_failure_at = 0.0;
    } else {
      state.mode = hybrid_modes::HYBRID_EXECUTION_FAILED;
      state.message = hybrid_messages::execution_failed(failure);
      state.last_execution_failure = failure;
      state.last_execution_failure_at = now;
    }
  });
}

void HybridCycle::schedule(HybridCycleResult& result) {
  write_if_current([&](HybridEngineState& state) {
    // The order matters: the regular schedule is set first, a WAIT answer may then adjust it, and
    // the wake-up time copies the final value. Both count from start_, the start of the cycle, and
    // not from the end of the AI calls.
    detail::_schedule_next(state, engine_.config(), result.regime, start_);
    if (execution_ == "WAIT") detail::_apply_ai_wait(state, engine_.config(), result.ai2, start_);
    state.runtime.strategy_next_wakeup = state.next_analysis_at;
  });
  const std::string frequency = normalize_hybrid_frequency(Json(engine_.config().get(keys::hybrid_trade_frequency)));
  // Runs even when the cycle was overtaken; the result then reports the schedule the engine state
  // holds, which this cycle did not set.
  engine_.update_state([&](HybridEngineState& state) {
    // Must be worked out before the next lines fill these three fields.
    const bool schedule_unset = !result.next_analysis_at && !result.strategy_next_wakeup && !result.frequency;
    result.next_analysis_at = state.next_analysis_at;
    result.strategy_state = state.runtime.strategy_state;
    result.strategy_next_wakeup = state.runtime.strategy_next_wakeup;
    result.frequency = frequency;
    // The stored record is this result's as the last step stored it, but for the schedule: the
    // schedule's keys go in (the three new ones last, where to_json puts them) instead of the
    // whole record being rendered again.
    Json& stored = state.last_result;
    const Json* stored_cycle = loose::find_member(stored, "cycle_id");
    // The short way is taken only when the stored record has this cycle's id and no schedule keys
    // yet. If last_result is null or belongs to another cycle, the whole result is rendered
    // instead.
    const bool in_place = schedule_unset && stored_cycle && stored_cycle->is_string() &&
                          stored_cycle->get_ref<const std::string&>() == result.cycle_id &&
                          stored.contains("strategy_state") && !stored.contains("next_analysis_at") &&
                          !stored.contains("strategy_next_wakeup") && !stored.contains("frequency");
    if (!in_place) {
      state.last_result = result.to_json();
      return;
    }
    stored["strategy_state"] = result.strategy_state;
    stored["next_analysis_at"] = *result.next_analysis_at;
    stored["strategy_next_wakeup"] = *result.strategy_next_wakeup;
    stored["frequency"] = *result.frequency;
  });
}

// Called only for failures of the AI stage, before complete_result has moved anything, so
// classification_ is still whole and can be copied into the result.
HybridCycleResult HybridCycle::error_result(const std::exception& failure) {
  const std::string text = engine_._safe_runtime_error(failure);
  const Json diagnostics = detail::_safe_provider_failure_diagnostics(failure);
  const Json regime = loose::member(classification_, "regime");

  HybridCycleResult result;
  result.form = HybridCycleResult::Form::kError;
  result.cycle_id = cycle_id_;
  result.regime = loose::text(regime);
  result.execution = "WAIT";
  result.can_execute = false;
  result.classifier = classification_;
  result.error = text;
  // Left unset when the failure yields no diagnostics, that is, when they are not an object or are
  // an empty one.
  if (diagnostics.is_object() && !diagnostics.empty()) result.provider_failure = diagnostics;

  // The regime and the WAIT are recorded even for an overtaken cycle; the mode, message and
  // schedule below are not.
  engine_.update_state([&](HybridEngineState& state) {
    state.runtime.set_regime(regime, text);
    state.runtime.set_execution(Json("WAIT"), text);
  });
  write_if_current([&](HybridEngineState& state) {
    state.mode = hybrid_modes::HYBRID_AI_SERVICE_WAIT;
    state.message = text;
    // A failed cycle still schedules the next one, counted from its own start, so the engine does
    // not stay on a time already past.
    detail::_schedule_next(state, engine_.config(), result.regime, start_);
  });
  const Json record = result.to_json();
  engine_.update_state([&](HybridEngineState& state) { state.last_result = record; });
  // This runs inside run's handler for the AI failure, where a further exception would leave run.
  // A log that cannot be written therefore costs only a warning, and the caller still gets the
  // error form.
  try {
    write_role_log("errors", record);
  } catch (const std::exception& error) {
    engine_.logger()->warn("Hybrid error record not written: {}", error.what());
  }
  return result;
}

}  // namespace brightloom
