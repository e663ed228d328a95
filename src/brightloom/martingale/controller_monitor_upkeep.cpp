// Upkeep of filled ladder sides: the take-profit sends (one worker per command, at most one in
// flight per side, backed off on failure), the exchange take-profit upkeep and the active basket
// stop that keeps a side's loss at its stop within the side's cap.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"

namespace brightloom::martingale {
namespace {

// Monotonic seconds keep the hold and back-off times unaffected by changes to the wall clock.
double monotonic_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}


// A finite number of a record; nullopt when missing or not finite.
std::optional<double> finite(const Json& record, const std::string& key) {
  // Zero and negative numbers pass, so callers test the sign themselves.
  const auto value = loose::number(loose::member(record, key));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

// ---- Take-profit ----------------------------------------------------------------------------------

void Controller::_schedule_martingale_tp_sync(const AccountState& account, const std::string& side_name,
                                              const Json& side_plan, double raw_target) {
  // Section covers every read of state_ here. The worker takes it again for its own reads and
  // writes, but not while the bridge call runs.
  Section section(*this);
  // The target is adjusted before anything is compared or stored. The negated test below also
  // turns away a NaN target.
  const double target = continuation_target(side_name, side_plan, raw_target);
  if (!bridge_->supports(BridgeCapability::kSyncTakeProfit) || account.bridge_session.empty() || !(target > 0)) return;
  // The upper-case name keys the state, so "long" and "LONG" share one in-flight flag.
  const std::string side = loose::upper(side_name);
  {
    // This lock is taken inside Section here. The worker never holds it while entering Section,
    // because the reverse order could deadlock.
    std::lock_guard guard(_martingale_tp_sync_lock);
    TpSyncState& sync = _martingale_tp_sync_state[side];
    const double now = monotonic_seconds(*clock_);
    const bool changed = std::fabs(target - sync.last_target) > 1e-9;
    // An unchanged target waits for next_at, while a changed one goes at once unless a send is in
    // flight. A skipped call stores nothing, so a target that moved during a send still counts as
    // changed on the next call.
    if (sync.inflight || (!changed && now < sync.next_at)) return;
    sync.inflight = true;
    sync.last_target = target;
  }
  // created_at identifies the plan. The worker compares it to notice that another plan has taken
  // its place.
  const double created_at = record_number(state_.martingale_plan, "created_at", 0.0);
  const MartingaleSideRequest management = _martingale_management_request(side);
  MartingaleTakeProfitSync command;
  command.symbol = trading_symbol();
  command.side = side;
  command.take_profit = target;
  command.strategy_origin = management.strategy_origin;
  command.dry_run = management.dry_run;
  const std::string session = account.bridge_session;
  start_worker("martingale-tp-" + loose::lower(side), [this, side, command, session, created_at]() mutable {
    {
      // A continuation add that went live meanwhile still caps the basket target.
      Section section(*this);
      // The cap is recomputed only while the same plan is in force. Levels of a newer plan must
      // not change a target worked out for the old one.
      if (const Json* sp = mutable_plan_side(state_.martingale_plan, side);
          sp && record_number(state_.martingale_plan, "created_at", 0.0) == created_at)
        command.take_profit = continuation_target(side, *sp, command.take_profit);
    }
    bool success = false;
    try {
      throw_if_stopping();
      const BridgeAck ack = bridge_->sync_martingale_take_profit(session, command);
      // A refused acknowledgement and an exception both leave success false, so both take the
      // back-off path below.
      success = _bridge_ack_success(ack);
      if (!success) logger_->info("MT5 martingale TP sync deferred side={}: {}", side, _bridge_ack_detail(ack.record()));
    } catch (const std::exception& error) {
      logger_->warn("MT5 martingale TP sync failed side={}: {}", side, error.what());
    }
    {
      std::lock_guard guard(_martingale_tp_sync_lock);
      TpSyncState& sync = _martingale_tp_sync_state[side];
      const double now = monotonic_seconds(*clock_);
      sync.inflight = false;
      if (success) {
        sync.failures = 0;
        sync.next_at = now + TP_SYNC_SUCCESS_HOLD_SECONDS;
        // This is the target really sent, after the worker's own capping. last_target keeps the
        // scheduled one, which is what the next call compares against.
        sync.last_success_target = command.take_profit;
      } else {
        // The count stops at 6, the top of the range tp_failure_backoff takes. The first failure
        // waits 5 s, the third 20 s, and the sixth and later ones 60 s.
        sync.failures = std::min(sync.failures + 1, 6);
        sync.next_at = now + tp_failure_backoff(sync.failures);
      }
    }
    Section section(*this);
    // The plan may have been replaced during the bridge call, and the result of an old send must
    // not be written on the new plan's side.
    if (record_number(state_.martingale_plan, "created_at", 0.0) != created_at) return;
    if (Json* sp = mutable_plan_side(state_.martingale_plan, side)) {
      // last_synced_tp moves only on success, while the time below is written for failed attempts
      // too.
      if (success) (*sp)["last_synced_tp"] = command.take_profit;
      (*sp)["last_tp_sync_at"] = now_seconds();
    }
  });
}

void Controller::_start_exchange_tp_upkeep(const AccountState& account) {
  const double now = monotonic_seconds(*clock_);
  // The 5 s count from the start of the previous run. A run lasting 8 s is held back by the busy
  // flag instead, and the next may start as soon as it ends.
  if (_martingale_tp_sync_busy.load() || now - _last_martingale_tp_sync.load() < 5.0) return;
  _martingale_tp_sync_busy.store(true);
  _last_martingale_tp_sync.store(now);
  // The worker gets its own copy of the plan, so the bridge call needs no lock and does not see
  // later edits.
  Json plan;
  {
    Section section(*this);
    plan = state_.martingale_plan;
  }
  const std::string session = account.bridge_session;
  const bool dry_run = config_.get(keys::dry_run);
  try {
    start_worker("exchange-martingale-tp", [this, plan, session, dry_run] {
      try {
        throw_if_stopping();
        const BridgeAck ack = bridge_->ensure_martingale_take_profits(session, plan, dry_run);
        if (!_bridge_ack_success(ack)) logger_->info("Exchange martingale TP sync deferred: {}", _bridge_ack_detail(ack.record()));
      } catch (const std::exception& error) {
        logger_->warn("Exchange martingale TP sync failed: {}", error.what());
      }
      _martingale_tp_sync_busy.store(false);
    });
  } catch (...) {
    // No worker exists to clear the flag when the start itself fails. Left set, it would block
    // every later upkeep run.
    _martingale_tp_sync_busy.store(false);
    throw;
  }
}

// ---- Active basket stop ------------------------------------------------------------------------------

bool Controller::_martingale_continuation_ownership_safe(const AccountState& account) const {
  const Json view = _martingale_status(account);
  // In the hybrid runtime the status must say true outright; a missing value counts as no.
  if (is_hybrid()) return loose::member(view, "hybrid_status_available") == Json(true);
  const Json& block = account.martingale_ai;
  if (!block.is_object()) return false;
  // Outside the hybrid runtime all four hybrid counts must be readable and zero. One missing count
  // is enough to refuse, since an unknown count cannot rule out hybrid positions or orders on the
  // account.
  for (const char* key : {"hybrid_long_positions", "hybrid_long_orders", "hybrid_short_positions", "hybrid_short_orders"}) {
    const auto value = loose::integer(loose::member(block, key));
    if (!value || *value != 0) return false;
  }
  return true;
}

// Keeps the tightest stop seen: the highest for LONG, the lowest for SHORT. Zero means none, so
// SHORT needs its own case, as a plain minimum would stay at 0. With no previous stop a SHORT
// candidate of 105 is stored, and a later 107 leaves 105 in place.
void Controller::_record_martingale_active_stop(const std::string& side, Json& side_plan, double candidate,
                                                const Json* status) {
  const double previous = record_number(side_plan, "active_total_stop", 0.0);
  const bool is_long = side == "LONG";
  side_plan["active_total_stop"] =
      is_long ? std::max(previous, candidate) : (previous > 0 ? std::min(previous, candidate) : candidate);
  const bool at_least_as_tight = previous <= 0 || (is_long ? candidate >= previous : candidate <= previous);
  // A looser candidate leaves the recorded exposure alone, because the stop in force did not come
  // from it.
  if (status && at_least_as_tight) {
    const std::string p = is_long ? "long" : "short";
    // The order volume, weighted price, positions must match the exposure array in
    // _apply_hybrid_active_total_stop, which compares the arrays whole.
    side_plan["last_total_stop_exposure"] =
        Json::array({loose::finite_or(loose::member(*status, p + "_volume"), 0.0),
                     loose::finite_or(loose::member(*status, p + "_weighted_open_price"), 0.0),
                     loose::integer_or(loose::member(*status, p + "_positions"), 0)});
  }
}

// Returns the stop price the bridge confirmed, and 0 for every other outcome, including a breach
// that closes the side. One pass either asks for a close or sends a stop, never both.
double Controller::_apply_hybrid_active_total_stop(const AccountState& account, Json& plan, const std::string& side,
                                                   const Json& status, const std::string& p) {
  Section section(*this);
  Json* sp = mutable_plan_side(plan, side);
  if (!sp || loose::lower(loose::trim(config_.get(keys::martingale_venue))) == "exchange") return 0.0;
  if (!_martingale_continuation_ownership_safe(account)) return 0.0;
  const bool is_long = side == "LONG";
  const double created_at = record_number(plan, "created_at", 0.0);

  // 2. The loss cap.
  double cap = 0.0;
  // The configured total stop applies only when the runtime, the setting and the side plan all
  // have it on. Otherwise the side's basket_loss_cap is used.
  if (is_hybrid() && config_.get(keys::hybrid_martingale_total_stop_enabled) &&
      loose::truthy(loose::member(*sp, "total_stop_enabled"))) {
    cap = record_number(*sp, "total_stop_loss", 0.0);
  } else {
    cap = record_number(*sp, "basket_loss_cap", 0.0);
    const std::vector<PendingLevel> levels = side_plan_levels(*sp, side);
    // Without a stored cap, the loss of level one at its stop stands in. Price 100, stop 95,
    // volume 0.1, tick 0.01 and tick value 1 give 5 * 0.1 / 0.01 * 1 = 50.
    if (!(cap > 0) && !levels.empty()) {
      const PendingLevel& first = levels.front();
      const double stop = first.stop_loss > 0 ? first.stop_loss : record_number(*sp, "remote_stop", 0.0);
      const double tick = record_number(*sp, "tick_size", 0.0);
      if (tick > 0) cap = std::fabs(first.price - stop) * first.volume / tick * record_number(*sp, "tick_value", 0.0);
      const double risk_limit = record_number(plan, "risk_limit", 0.0);
      if (risk_limit > 0) {
        // The risk limit is shared equally by the sides in the plan. A limit of 60 over two sides
        // lowers the cap of 50 to 30.
        const auto sides = std::max<std::size_t>(1, plan_side_names(plan).size());
        cap = std::min(cap, risk_limit / static_cast<double>(sides));
      }
      // Stored so that later passes measure the basket against the same cap.
      if (std::isfinite(cap)) (*sp)["basket_loss_cap"] = cap;
    }
  }

  // 3.
  const auto volume = finite(status, p + "_volume");
  const auto weighted = finite(status, p + "_weighted_open_price");
  const auto bid = finite(status, "bid");
  const auto ask = finite(status, "ask");
  const auto profit = finite(status, p + "_profit");
  const std::int64_t positions = loose::integer_or(loose::member(status, p + "_positions"), 0);
  const auto tick = finite(*sp, "tick_size");
  const auto tick_value = finite(*sp, "tick_value");
  // A missing number ends the pass, since a guessed one would misplace the stop. The next line
  // does the same for zero or negative values, such as the volume of a side with nothing filled.
  if (!volume || !weighted || !bid || !ask || !profit || !tick || !tick_value || !std::isfinite(cap)) return 0.0;
  if (!(cap > 0) || !(*volume > 0) || !(*weighted > 0) || !(*tick > 0) || !(*tick_value > 0)) return 0.0;
  double minimum = record_number(*sp, "minimum_stop_distance", 0.0);
  // Two ticks stand in for a missing minimum distance, for example 0.02 with a tick of 0.01.
  if (!(minimum > 0)) minimum = 2.0 * *tick;
  double existing = record_number(*sp, "active_total_stop", 0.0);
  // Until a tighter stop has been confirmed, the side's remote stop is the one to beat.
  if (!(existing > 0)) existing = record_number(*sp, "remote_stop", 0.0);
  const MartingaleSideRequest management = _martingale_management_request(side);

  // 4. Breach: close the side instead.
  if (positions > 0 && *profit <= -cap) {
    // A loss equal to the cap already counts as a breach. These states mean a close is under way,
    // so it is not requested twice; a failed close resets the state to empty and the next pass may
    // ask again.
    const std::string state = loose::upper(loose::text(loose::member(*sp, "close_state")));
    if (state == "EXIT_SYNC" || state == "REQUESTED" || state == "ACKNOWLEDGED") return 0.0;
    if (account.bridge_session.empty()) {
      logger_->warn("Hybrid {} total stop breached at {:.2f} but close bridge is unavailable", side, *profit);
      return 0.0;
    }
    // The request is logged before the bridge call, and its id ties the later acknowledgement or
    // error to it.
    const std::string request_id =
        _martingale_plan_event(plan, "bridge_request", "close", side,
                               Json{{"reason", "hybrid_total_stop_breached"},
                                    {"floating_profit", *profit},
                                    {"loss_cap", cap},
                                    {"position_count", positions}});
    // Writing the event changes the plan, so the side is looked up again rather than reached
    // through the old pointer.
    sp = mutable_plan_side(plan, side);
    (*sp)["close_state"] = "REQUESTED";
    (*sp)["close_requested_at"] = utc_iso_text(clock_->now());
    MartingaleSideRequest close = management;
    close.symbol = trading_symbol();
    BridgeAck ack;
    try {
      throw_if_stopping();
      ack = bridge_->close_martingale_side(account.bridge_session, close);
    } catch (const Error& error) {
      // The outcome is written only if the same plan is still in force.
      if (record_number(plan, "created_at", 0.0) == created_at) {
        if (Json* now_side = mutable_plan_side(plan, side)) {
          (*now_side)["close_state"] = "";
          _martingale_plan_event(plan, "bridge_error", "close", side,
                                 Json{{"request_id", request_id}, {"error", error.what()}});
        }
      }
      logger_->warn("Hybrid {} total stop close failed: {}", side, error.what());
      return 0.0;
    }
    const bool success = _bridge_ack_success(ack);
    if (record_number(plan, "created_at", 0.0) == created_at) {
      if (Json* now_side = mutable_plan_side(plan, side)) {
        const double now = now_seconds();
        (*now_side)["close_state"] = success ? "ACKNOWLEDGED" : "";
        (*now_side)["close_acknowledged_at"] = success ? Json(utc_iso_text(clock_->now())) : Json(nullptr);
        (*now_side)["close_retry_at"] = success ? Json(now + 5.0) : Json(nullptr);
        _martingale_plan_event(plan, "bridge_ack", "close", side, Json{{"request_id", request_id}, {"ack", ack.record()}});
      }
    }
    if (success) {
      logger_->warn("Hybrid {} total stop breached at {:.2f}; close acknowledged by bridge", side, *profit);
    } else {
      logger_->warn("Hybrid {} total stop close not confirmed: {}", side, _bridge_ack_detail(ack.record()));
    }
    // A breach pass ends here whether or not the close succeeded; no stop is sent for a side that
    // should be closing.
    return 0.0;
  }

  // 5-8. A tighter stop for the actual basket, or the same stop for a changed exposure.
  double candidate = 0.0;
  try {
    candidate = shared_stop_price_for_active_loss(side, *weighted, *volume, cap, *tick, *tick_value, *bid, *ask,
                                                  std::max(0.0, minimum));
  } catch (const std::exception&) {
    // Without a computed price the pass ends, and the stop in force stays as it is.
    return 0.0;
  }
  // The gain must exceed half a tick, so rounding noise sends nothing. For LONG with a stop at
  // 97.50 and a tick of 0.01, 97.504 is not tighter and 97.51 is.
  const bool tighter = existing <= 0 || (is_long ? candidate > existing + 0.5 * *tick : candidate < existing - 0.5 * *tick);
  const Json exposure = Json::array({*volume, *weighted, positions});
  const bool changed = loose::member(*sp, "last_total_stop_exposure") != exposure;
  // A looser candidate is never sent. When only the exposure changed, for example after another
  // fill, the existing stop is sent again.
  if (!tighter) candidate = existing;
  if (!(tighter || changed) || account.bridge_session.empty()) return 0.0;
  // The stop must lie strictly beyond the minimum distance. With bid 100 and minimum 0.5, a LONG
  // stop at 99.5 is refused and one at 99.4 passes.
  const bool legal = is_long ? (candidate > 0 && candidate < *bid - minimum) : candidate > *ask + minimum;
  if (!legal) return 0.0;
  // 9-10.
  const Json attempt = Json::array({candidate, *volume, *weighted, positions});
  const double now = now_seconds();
  // The same stop for the same basket is tried at most once in 5 s. A new price or exposure makes
  // a different attempt and goes at once.
  if (loose::member(*sp, "last_total_stop_attempt") == attempt &&
      now - record_number(*sp, "last_total_stop_attempt_at", 0.0) < 5.0)
    return 0.0;
  if (!bridge_->supports(BridgeCapability::kSyncStopLoss)) return 0.0;
  (*sp)["last_total_stop_attempt"] = attempt;
  (*sp)["last_total_stop_attempt_at"] = now;
  // The attempt was stored before this call, so a failure waits its 5 s too.
  BridgeAck ack;
  try {
    throw_if_stopping();
    ack = bridge_->sync_martingale_stop_loss(account.bridge_session,
                                             stop_loss_command(management, trading_symbol(), candidate));
  } catch (const Error& error) {
    logger_->warn("Hybrid {} total stop tightening deferred: {}", side, error.what());
    return 0.0;
  }
  // A refusal leaves the active stop and the exposure untouched, so a later pass still finds the
  // work to be done.
  if (!_bridge_ack_success(ack)) {
    logger_->warn("Hybrid {} total stop tightening not confirmed: {}", side, _bridge_ack_detail(ack.record()));
    return 0.0;
  }
  // 11.
  sp = mutable_plan_side(plan, side);
  if (!sp) return 0.0;
  // The active stop moves only after confirmation; moved earlier, it would make a failed send look
  // done.
  _record_martingale_active_stop(side, *sp, candidate);
  (*sp)["last_total_stop_sync_at"] = now;
  (*sp)["last_total_stop_exposure"] = exposure;
  _martingale_plan_event(plan, "broker_confirmed", "tighten_total_stop", side,
                         Json{{"stop_loss", candidate},
                              {"loss_cap", cap},
                              {"volume", *volume},
                              {"weighted_open_price", *weighted},
                              {"ack", ack.record()}});
  logger_->info("Hybrid {} active basket stop tightened to {} for configured loss cap {:.2f}", side,
                loose::number_text(candidate), cap);
  return candidate;
}

}  // namespace brightloom::martingale
