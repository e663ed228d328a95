#pragma once
// One hybrid analysis cycle of a HybridEngine, from the fresh account and market to the hand-off
// and the schedule of the next cycle. Only HybridEngine::analyze_once builds one, while it holds
// the engine's cycle lock; the object lives for that one call.
//
// Locks: every slow step (bridge reads, AI calls, role log files, the hand-off) runs without the
// engine's state lock; state changes take it for a moment each. After each slow step the cycle
// tests that the engine is still enabled and of the same analysis generation, and that the
// trading-hour filter still admits it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/hybrid/hybrid_bundle.h"
#include "brightloom/hybrid/hybrid_cadence.h"
#include "brightloom/hybrid/hybrid_cycle_internal.h"
#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/hybrid/hybrid_member_loan.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom {

class HybridCycle {
 public:
  // `start` is the cycle's start time, `generation` the analysis generation read when
  // analyze_once began, `given_now` the time the caller passed (handed on to the classifier).
  HybridCycle(HybridEngine& engine, double start, std::int64_t generation, std::optional<double> given_now);
  HybridCycle(const HybridCycle&) = delete;
  HybridCycle& operator=(const HybridCycle&) = delete;

  // The locked cycle. Failures before the AI stage are raised; later ones give the error form.
  HybridCycleResult run(std::optional<BrokerMarketSnapshot> market, std::optional<AccountState> account,
                        std::optional<HybridActivity> activity);

 private:
  // Thrown inside the cycle to end it with a short form; never escapes run().
  struct Exit {
    HybridCycleResult result;
  };

  // ---- Reads and evidence (hybrid_cycle_inputs.cpp) ----
  void read_account(std::optional<AccountState> given);
  void bind_scope();
  void read_market(std::optional<BrokerMarketSnapshot> given);
  void read_activity(std::optional<HybridActivity> given);
  void classify();
  // Stabilises a route, stores it in the runtime state and under the classification.
  void adopt_route(Json route, bool same_cycle);
  void build_payload();

  // ---- AI stage (hybrid_cycle_steps.cpp) ----
  void ask_ai1();
  void ask_ai2();
  void settle_plan();
  void build_guard();

  // ---- Result, hand-off, schedule (hybrid_cycle_outcome.cpp) ----
  HybridCycleResult complete_result();
  void hand_off(HybridCycleResult& result);
  void schedule(HybridCycleResult& result);
  HybridCycleResult error_result(const std::exception& failure);

  // ---- Tests between the steps ----
  // Ends the cycle with the stopped form unless it is still current.
  void generation_test() const;
  // Ends the cycle with the filtered form outside the trading hours. With `fallback` a next
  // session start that cannot be computed is now + 3600 s; without it the failure is raised.
  void hours_test(std::string_view message, bool fallback = false);

  // Runs `change` on the engine state only while the cycle is still current, so a cycle that a
  // disable or enable overtook never writes over the mode, message or schedule they set.
  template <class Change>
  bool write_if_current(Change&& change) {
    bool current = false;
    engine_.update_state([&](HybridEngineState& state) {
      if (!state.enabled || engine_._analysis_generation.load() != generation_) return;
      change(state);
      current = true;
    });
    return current;
  }
  void set_stage(std::string_view mode, std::string_view message);
  void write_role_log(std::string_view role, const Json& record) const;
  // Writes {cycle_id, input {name: record, ...}, output} as the role's log file, the cycle's own
  // records lent into it (detail::MemberLoan) instead of copied.
  void write_role_log(std::string_view role, std::initializer_list<std::pair<std::string_view, Json*>> input,
                      Json& output);
  // Lends the compact market and the classification into their places in payload_ for one use.
  void lend_payload(detail::MemberLoan& loan);
  // The regime the engine state holds, read without copying the rest of the state.
  std::string stored_regime() const;
  std::string classification_regime() const;
  detail::HybridGateInputs gate_inputs() const;

  HybridEngine& engine_;
  const double start_;
  const std::int64_t generation_;
  const std::optional<double> given_now_;

  std::optional<AccountState> account_;
  bool online_ = false;
  BrokerMarketSnapshot market_;
  Json activity_ = Json::object();  // active_hybrid_activity
  std::string cycle_id_;
  Json compact_ = Json::object();  // the compact market
  Json news_ = Json::object();
  Json classification_ = Json::object();
  HybridControls controls_;
  Json controls_json_ = Json::object();
  Json route_ = Json::object();  // the current route of the classification
  // The AI payload; its market_features and deterministic_classifier hold null but while
  // compact_ and classification_ are lent into them (lend_payload), for a request or a search.
  Json payload_ = Json::object();
  Json ai1_ = Json::object();
  Json display_ = nullptr;
  Json ai2_ = Json::object();
  std::string execution_ = "WAIT";
  HybridPlanBundle bundle_;
  Json rejections_ = Json::array();
  Json guard_ = Json::object();
};

}  // namespace brightloom
