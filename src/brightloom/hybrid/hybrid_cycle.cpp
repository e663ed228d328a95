/*
 * Gates and drives one analysis cycle. The engine entry point first tests the enabled flag, the
 * trading hours, the due time and the cycle lock, each refusal having its own short result form.
 * The cycle then reads account and market, classifies, asks the two AIs, builds the guard, hands
 * off and schedules, passing data between steps through its members. Between slow steps it tests
 * again that it is still current and within trading hours; a failed test throws Exit, which run
 * turns into the returned result.
 */
#include "brightloom/hybrid/hybrid_cycle.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "brightloom/base/stop_token.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {
namespace {

constexpr std::string_view kNotEnabled = "混合模式未开启，不调用AI";
constexpr std::string_view kStopped = "混合模式已关闭，本轮未继续调用AI或提交订单";

}  // namespace

HybridCycleResult HybridEngine::analyze_once(std::optional<BrokerMarketSnapshot> market,
                                             std::optional<AccountState> account, std::optional<double> now,
                                             std::optional<HybridActivity> activity) {
  // NaN must go before the due test: every comparison with it is false, so the cycle would count
  // as due at any time.
  if (now && !std::isfinite(*now)) now.reset();
  const double start = now ? *now : this->now();
  // Read ahead of the enabled flag, so a generation change from here on is noticed by the later
  // tests.
  const std::int64_t generation = _analysis_generation.load();

  bool enabled = false;
  std::string regime;
  double next_at = 0.0;
  Json stored = nullptr;  // the stored result, copied only for the throttled form that carries it
  {
    std::lock_guard lock(mutex_);
    enabled = state_.enabled;
    regime = state_.runtime.regime;
    next_at = state_.next_analysis_at;
    if (enabled && next_at > start) stored = state_.last_result;
  }
  if (!enabled) return HybridCycleResult::disabled_form(regime, std::string(kNotEnabled));

  if (!_in_trading_session()) {
    const double next = next_session_start_or_fallback();
    // The state is written only if the engine is still enabled under the same generation; the
    // caller gets the filtered form either way.
    update_state([&](HybridEngineState& state) {
      if (!state.enabled || _analysis_generation.load() != generation) return;
      state.mode = hybrid_modes::SESSION_WAIT;
      state.message = hybrid_messages::SESSION_WAIT_ANALYZE_ONCE;
      state.next_analysis_at = next;
    });
    return HybridCycleResult::filtered_form(regime, "", std::string(hybrid_messages::SESSION_WAIT_ANALYZE_ONCE), next);
  }

  // With a stored time of 1000, a start of 940 is throttled and a start of 1000 runs.
  if (next_at > start) {
    return HybridCycleResult::throttled_form(std::move(stored), next_at,
                                             normalize_hybrid_frequency(Json(config().get(keys::hybrid_trade_frequency))));
  }

  // A second caller does not wait for the running cycle. The lock is held until run has returned
  // and the cycle object is gone.
  std::unique_lock cycle(_cycle_lock, std::try_to_lock);
  if (!cycle.owns_lock()) {
    {
      // Read again, because the running cycle may have changed the schedule and the result since
      // the first look.
      std::lock_guard lock(mutex_);
      next_at = state_.next_analysis_at;
      stored = state_.last_result;
    }
    // The stored time may already be due, so the retry time is at least BUSY_RETRY_SECONDS after
    // the start.
    return HybridCycleResult::busy_form(std::move(stored), std::max(next_at, start + BUSY_RETRY_SECONDS));
  }
  return HybridCycle(*this, start, generation, now).run(std::move(market), std::move(account), std::move(activity));
}

HybridCycle::HybridCycle(HybridEngine& engine, double start, std::int64_t generation, std::optional<double> given_now)
    : engine_(engine), start_(start), generation_(generation), given_now_(given_now) {}

HybridCycleResult HybridCycle::run(std::optional<BrokerMarketSnapshot> market, std::optional<AccountState> account,
                                   std::optional<HybridActivity> activity) {
  try {
    generation_test();
    hours_test(hybrid_messages::SESSION_WAIT_BEFORE_CYCLE, true);

    // Failures of the reads and the deterministic evidence leave the cycle to the caller.
    read_account(std::move(account));
    // Needs the account and online flag just read, and precedes the market read so that later role
    // logs go to the right scope.
    bind_scope();
    read_market(std::move(market));
    read_activity(std::move(activity));
    classify();
    build_payload();

    try {
      generation_test();
      hours_test(hybrid_messages::SESSION_WAIT_AFTER_MARKET);
      ask_ai1();
      generation_test();
      hours_test(hybrid_messages::SESSION_WAIT_AFTER_AI1);
      ask_ai2();
      settle_plan();
      generation_test();
      hours_test(hybrid_messages::SESSION_WAIT_AFTER_AI2);
      build_guard();
    } catch (const Exit&) {
      throw;
    } catch (const std::exception& failure) {
      // A request ended by the user's exit or the stop ends the cycle as stopped, not as a failure.
      if (request_stop_requested()) generation_test();
      return error_result(failure);
    }

    HybridCycleResult result = complete_result();
    // Last test before the hand-off. Failures from here on, like those in the reads, reach the
    // caller instead of becoming the error form.
    generation_test();
    hand_off(result);
    schedule(result);
    return result;
  } catch (Exit& exit) {
    return std::move(exit.result);
  }
}

void HybridCycle::generation_test() const {
  if (engine_.still_current(generation_)) return;
  std::string regime;
  engine_.update_state([&](HybridEngineState& state) { regime = state.runtime.regime; });
  // Built after the state update has returned, so nothing is thrown from inside it.
  HybridCycleResult stopped = HybridCycleResult::disabled_form(regime, std::string(kStopped));
  throw Exit{std::move(stopped)};
}

void HybridCycle::hours_test(std::string_view message, bool fallback) {
  if (engine_._in_trading_session()) return;
  // Without the fallback a failure here raises; those calls sit in run's inner try, which turns it
  // into the error form.
  const double next =
      fallback ? engine_.next_session_start_or_fallback() : epoch_seconds(engine_._next_session_start());
  write_if_current([&](HybridEngineState& state) {
    state.mode = hybrid_modes::SESSION_WAIT;
    state.message = std::string(message);
    state.next_analysis_at = next;
  });
  // Until classify has filled the classification it is an empty object, so the regime comes from
  // the engine state.
  const std::string regime = classification_.is_object() && classification_.contains("regime")
                                 ? classification_regime()
                                 : stored_regime();
  throw Exit{HybridCycleResult::filtered_form(regime, cycle_id_, std::string(message), next)};
}

void HybridCycle::set_stage(std::string_view mode, std::string_view message) {
  write_if_current([&](HybridEngineState& state) { detail::_set_pipeline_status(state, mode, message); });
}

void HybridCycle::write_role_log(std::string_view role, const Json& record) const {
  engine_.roles()._write_role_log(role, cycle_id_, record);
}

void HybridCycle::write_role_log(std::string_view role,
                                 std::initializer_list<std::pair<std::string_view, Json*>> input, Json& output) {
  // hybrid_role_log_record's shape, every member in place before any is lent.
  Json record = detail::hybrid_role_log_record(cycle_id_, Json::object(), nullptr);
  Json& inputs = record["input"];
  // Room for every input is made first, since growth during the loop would move members already
  // lent.
  loose::reserve_members(inputs, input.size());
  detail::MemberLoan in(inputs);
  for (const auto& [name, value] : input) in.lend(name, *value);
  detail::MemberLoan out(record);
  out.lend("output", output);
  engine_.roles()._write_role_log(role, cycle_id_, record);
}

// Both keys must already be in the payload, where build_payload puts them as null; the caller's
// loan object sets how long they stay filled.
void HybridCycle::lend_payload(detail::MemberLoan& loan) {
  loan.lend("market_features", compact_);
  loan.lend("deterministic_classifier", classification_);
}

std::string HybridCycle::stored_regime() const {
  std::string regime;
  engine_.update_state([&](HybridEngineState& state) { regime = state.runtime.regime; });
  return regime;
}

std::string HybridCycle::classification_regime() const {
  return normalize_hybrid_regime(loose::member(classification_, "regime"));
}

// The members are references, so the gates see the current AI1 answer and route, and the record
// must not outlive the cycle.
detail::HybridGateInputs HybridCycle::gate_inputs() const {
  return detail::HybridGateInputs{ai1_, classification_, compact_, news_, controls_json_, engine_.config()};
}

}  // namespace brightloom
