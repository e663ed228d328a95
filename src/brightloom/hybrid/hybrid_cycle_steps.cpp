// The AI stage of a cycle: AI1 and the second route, AI2 with its gates and one correction, the
// local candidate, the frequency floor, the bundle and the execution guard.

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/hybrid/hybrid_cycle.h"
#include "brightloom/hybrid/hybrid_engine_gates.h"
#include "brightloom/hybrid/hybrid_engine_ladder.h"
#include "brightloom/hybrid/hybrid_prompts.h"
#include "brightloom/hybrid/hybrid_router.h"

namespace brightloom {

// Must run before ask_ai2: it settles the second route and ai1_, which AI2 is sent and the gates
// read.
void HybridCycle::ask_ai1() {
  set_stage(hybrid_modes::HYBRID_AI1_ANALYZING, hybrid_messages::AI1_ANALYZING);
  Json answer;
  {
    // The inner block ends the loan as soon as the call returns or throws, before payload_ is
    // written to below.
    detail::MemberLoan sent(payload_);
    lend_payload(sent);
    answer = engine_.roles()._call_on("ai1", HYBRID_AI1_PROMPT, payload_);
  }
  if (!answer.is_object()) throw RuntimeError("AI1返回不是JSON对象");
  // Read again after the AI1 call, so that AI2 gets feedback that includes what happened
  // meanwhile.
  payload_["recent_execution_feedback"] = engine_.roles()._recent_execution_feedback();

  std::string regime = normalize_hybrid_regime(loose::member(answer, "regime"));
  if (classification_regime() == "EXTREME_RISK") regime = "EXTREME_RISK";
  answer["regime"] = regime;
  // Built from the answer with its regime already settled, and adopted before _complete_ai1, which
  // copies route_ into the answer.
  adopt_route(build_hybrid_strategy_route(compact_, classification_, Json(controls_.max_pending_per_side), answer),
              true);
  detail::_complete_ai1(answer, classification_, route_);
  display_ = hybrid_display_state(answer, classification_, stored_regime()).to_json();
  ai1_ = std::move(answer);
  // Copied, not moved: AI2, the gates and the role logs still need ai1_.
  engine_.update_state([&](HybridEngineState&) { engine_.last_ai1_ = ai1_; });
  write_role_log("ai1", {{"classifier", &classification_}}, ai1_);
}

void HybridCycle::ask_ai2() {
  set_stage(hybrid_modes::HYBRID_AI2_REVIEWING, hybrid_messages::AI2_REVIEWING);
  Json answer;
  {
    // Built before the loan begins, while the payload and route_ are still in their normal state.
    Json constraints = detail::_ai2_planning_constraints(payload_, route_, controls_json_);
    detail::MemberLoan sent(payload_);
    lend_payload(sent);
    detail::_lend_ai2_members(sent, ai1_, route_, std::move(constraints));
    answer = engine_.roles()._call_on("ai2", HYBRID_AI2_PROMPT, payload_);
  }
  if (!answer.is_object()) throw RuntimeError("AI2返回不是JSON对象");
  ai2_ = std::move(answer);
}

// Takes AI2's answer to its final form: gates, one correction at most, a local candidate for a
// wait, the confidence floor, then the bundle. build_guard depends on the bundle and execution_
// left here.
void HybridCycle::settle_plan() {
  // The keys this step may add: strategy_route_conflict, strategy_route, execution and cycle_id.
  detail::make_member_room(ai2_, 4);
  const detail::HybridGateInputs in = gate_inputs();
  // Gates run before the conflict test, so a plan they have stopped is judged as WAIT and not as
  // the trade AI2 asked for.
  execution_ = detail::_apply_hybrid_plan_gates(ai2_, normalize_hybrid_execution(loose::member(ai2_, "execution")), in);

  const std::string conflict = detail::_hybrid_route_conflict(ai2_, execution_, in);
  if (!conflict.empty()) {
    std::optional<Json> correction;
    // An outdated cycle makes no further AI call; the correction stays empty, which the settling
    // turns into WAIT.
    if (engine_.still_current(generation_)) {
      ai2_["strategy_route_conflict"] = conflict;
      set_stage(hybrid_modes::HYBRID_AI2_REVIEWING, hybrid_messages::AI2_CORRECTING);
      detail::MemberLoan sent(payload_);
      lend_payload(sent);
      detail::_lend_correction_members(sent, ai1_, route_, conflict);
      correction = engine_.roles()._call_on("ai2", HYBRID_AI2_PROMPT, payload_);
    }
    execution_ = detail::_settle_hybrid_correction(ai2_, conflict, correction, in);
  }

  // Applies to a wait from any source, whether AI2 chose it or a gate or failed correction forced
  // it. Extreme risk is excluded, so no local candidate can reopen trading there.
  if (execution_ == "WAIT" && classification_regime() != "EXTREME_RISK") {
    std::optional<Json> candidate;
    {
      detail::MemberLoan searched(payload_);
      lend_payload(searched);
      // The compact market as lent, for the search's `market`.
      const Json& market = payload_.at("market_features");
      candidate = detail::_protected_hybrid_local_candidate(payload_, market, ai1_, route_);
    }
    if (candidate) {
      // The candidate replaces the whole answer, so the execution must be read anew from it.
      ai2_ = std::move(*candidate);
      execution_ = normalize_hybrid_execution(loose::member(ai2_, "execution"));
      if (is_martingale_execution(execution_)) {
        // The plan gates, which otherwise call the governor, are not run again for a candidate.
        detail::_apply_hybrid_martingale_governor(ai1_, classification_, ai2_, news_,
                                                  Json(controls_.max_pending_per_side), engine_.config());
      }
    }
  }

  detail::make_member_room(ai2_, 3);  // strategy_route, execution, cycle_id
  ai2_["strategy_route"] = route_;
  // Placed after the candidate search, so a plan stopped for low confidence is not replaced by a
  // local candidate. The blank-wait text must follow, as it looks at the final execution.
  execution_ = detail::_apply_frequency_floor(ai2_, execution_, controls_json_);
  detail::_explain_blank_wait(ai2_, execution_, route_);
  // From here the answer and execution_ agree again; the bundle is made from this final form.
  ai2_["execution"] = execution_;
  ai2_["cycle_id"] = cycle_id_;

  auto [bundle, rejections] = _normalize_hybrid_plan_bundle(ai2_, route_, cycle_id_, ai1_, classification_, compact_,
                                                            news_, engine_.config());
  bundle_ = std::move(bundle);
  rejections_ = std::move(rejections);
  engine_.update_state([&](HybridEngineState&) { engine_.last_ai2_ = ai2_; });
  write_role_log("ai2", {{"classifier", &classification_}, {"ai1", &ai1_}}, ai2_);
}

void HybridCycle::build_guard() {
  set_stage(hybrid_modes::HYBRID_EXECUTION_GUARD, hybrid_messages::EXECUTION_GUARD);
  double equity = 0.0;
  // Without an account the equity stays 0, which keeps the guard closed.
  if (account_) equity = account_->equity != 0.0 ? account_->equity : account_->balance;
  guard_ = detail::_hybrid_execution_guard(ai2_, execution_, !bundle_.empty(), classification_, equity,
                                           utc_iso_text(engine_.clock().now()));
  // The guard takes the AI3 slot, although no model is asked for it.
  engine_.update_state([&](HybridEngineState&) { engine_.last_ai3_ = guard_; });
  write_role_log("ai3", {{"classifier", &classification_}, {"ai1", &ai1_}, {"ai2", &ai2_}}, guard_);
}

}  // namespace brightloom
