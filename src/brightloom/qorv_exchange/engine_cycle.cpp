// The isolated one-second cycle: every step is decided from a fresh venue snapshot and the durable
// order intent; nothing already on the exchange is removed because a step failed.

#include <algorithm>
#include <cmath>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/engine_internal.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/policy.h"

namespace brightloom::qorv_exchange {

using namespace engine_detail;

namespace {

// Takes the first of the two field spellings that holds a finite number, so a zero in the first
// ends the search. An answer with neither gives 0, which _tick() reads as no proof of a fill and
// not as proof that nothing filled.
double filled_quantity(const Json& status) {
  for (const char* key : {"executedQty", "accFillSz"}) {
    if (auto value = loose::number(loose::member(status, key)); value && std::isfinite(*value)) return *value;
  }
  return 0.0;
}

}  // namespace

// The sign of the venue's amount is kept, since _apply_management() takes a positive amount as
// long; code that needs a size applies std::abs itself. A row without a finite amount gives 0.
double position_amount(const Json& row) {
  for (const char* key : {"positionAmt", "pos"}) {
    if (auto value = loose::number(loose::member(row, key)); value && std::isfinite(*value)) return *value;
  }
  return 0.0;
}

// ---- The pass ----------------------------------------------------------------------------------------------

bool ExchangeEngine::_run_isolated_cycle() {
  // isolated_ is the mode now loaded and wants the mode now selected; the pass belongs here while
  // either holds. False hands the pass to the base engine, while true means it was dealt with
  // here, even if nothing was done.
  const bool wants = _wants_isolated();
  if (!isolated_ && !wants) return false;
  const ExchangeState before = status();
  // A disabled engine still has to look after an order or position on record, so managing keeps
  // the pass running when _active() says no.
  const bool managing = isolated_ && (!before.pending.is_null() || before.position_opened_at.has_value());
  const auto bound = isolated_binding();
  const bool has_client = isolated_ ? (bound && bound->api) : static_cast<bool>(api());
  if (!((_active() || managing) && has_client)) return true;
  // Holds the pass back until the wait set by back_off() is over.
  if (monotonic() < network_retry_at() || stopping()) return true;
  std::lock_guard control(lock_);
  // Every request of the pass ends soon after the engine is asked to stop, and none leaves after.
  ScopedRequestStop stop_scope(stop_source_);
  try {
    // Read again under the control lock, because the binding seen above may have been replaced
    // before the lock was taken. The shared pointer then keeps this client alive for the whole
    // pass.
    const auto now_bound = isolated_binding();
    std::shared_ptr<ExchangeAPI> client = isolated_ ? (now_bound ? now_bound->api : nullptr) : api();
    if (!client) return true;  // unbound by a control that ran meanwhile
    auto budget = exchange_request_budget(*client, 45.0);
    // With no executor bound, a disabled engine with nothing on record has nothing to protect and
    // leaves. In the other cases the executor must exist before _tick(), which returns at once
    // without one.
    if (isolated_ && !bound_executor()) {
      const ExchangeState state = status();
      if (!state.enabled && state.pending.is_null() && !state.position_opened_at) return true;
      _prepare_executor();
    }
    // A changed selection is settled before the step. A returned value ends the pass with that
    // answer; an empty one means the engine is now isolated and goes on to _tick().
    if (isolated_ != _wants_isolated()) {
      if (const auto ended = provider_mode_change()) return *ended;
    }
    // An inactive engine still takes the step, so protection and reconciliation go on; the
    // argument just keeps new analyses from starting.
    _tick(_active());
    _refresh_display_balance();
    {
      std::lock_guard guard(iso_mutex_);
      // Reached when neither the step nor the balance refresh threw, so the delay in back_off()
      // starts from its shortest value after the next failure.
      network_failures_ = 0;
    }
    if (!status().enabled) finish_disabled_cycle();
  } catch (const std::exception& error) {
    // An error raised while the engine is stopping is the expected end of a cut request. It is not
    // counted as a failure and sets no retry time or waiting message.
    if (stopping()) {
      logger_->info("Isolated Qorv exchange pass ended by the engine's stop: {}", error.what());
      return true;
    }
    back_off(error);
  }
  return true;
}

// The pass's answer when the change ends it (true: waiting; false: the base engine runs its own pass);
// nothing when the now isolated engine goes on with its step.
std::optional<bool> ExchangeEngine::provider_mode_change() {
  // The mode changes when both the venue and the state file are empty for the loaded symbol. A
  // single position, order, pending intent or opened-at time makes the change wait, and the user's
  // own orders count as well, because ownership is not asked here.
  std::vector<Json> positions;
  std::vector<Json> orders;
  if (const auto executor = bound_executor(); isolated_ && executor) {
    std::tie(positions, orders) = executor->snapshot();
  } else {
    const std::shared_ptr<ExchangeAPI> client = isolated_ ? isolated_binding()->api : api();
    const std::string symbol = isolated_ ? isolated_binding()->symbol : this->symbol();
    positions = client->live_positions(symbol);
    orders = client->live_orders(symbol);
  }
  const ExchangeState state = status();
  if (!positions.empty() || !orders.empty() || !state.pending.is_null() || state.position_opened_at) {
    // The own trade keeps its protection first; the wait is shown after the step so the user sees why.
    if (isolated_) _tick(false);
    const std::string note = isolated_ ? exposure_note() : std::string();
    _wait(note.empty() ? std::string("AI模式已变化，保留原账户保护；结束已有交易后再切换")
                       : "AI模式已变化，" + note + "；结束已有交易后再切换",
          15, "CONTEXT_WAIT");
    return true;
  }
  // The state of the old mode is wiped, but the user's on/off switch is carried over. It is set a
  // second time after _load_selected(), so whatever that load puts into the state cannot change
  // the switch.
  const bool enabled = state.enabled;
  update_state([&](ExchangeState& s) {
    s = ExchangeState{};
    s.enabled = enabled;
  });
  {
    std::lock_guard journal(iso_journal_mutex_);
    iso_lifecycle_.reset();
  }
  _load_selected();
  update_state([&](ExchangeState& s) { s.enabled = enabled; });
  // isolated_ is asked again because loading the selection can change it. If the new mode is not
  // isolated, the caller returns false and the base engine takes the pass.
  if (!isolated_) return false;
  _prepare_executor();
  return std::nullopt;
}

// Turns a failed pass into a timed wait and a message that says what is known about the own
// position. It sends no request itself: the wording rests on the stored intent, the last cover
// verdict and the rows cached by the last good read.
void ExchangeEngine::back_off(const std::exception& error) {
  logger_->error("Isolated Qorv exchange cycle failed: {}", error.what());
  double delay = 0.0;
  {
    // The count is raised before the delay is worked out, so successive failures wait 6, 12, 24
    // and 48 seconds. The fifth would give 96 and is capped at 60, where it stays because the
    // count stops at 5. A rate limit uses the time it carries instead, but still raises the count.
    std::lock_guard guard(iso_mutex_);
    network_failures_ = std::min(5, network_failures_ + 1);
    if (const auto* limited = dynamic_cast<const ExchangeRateLimitError*>(&error)) {
      delay = limited->retry_after();
    } else {
      delay = std::min(60.0, 3.0 * std::pow(2.0, network_failures_));
    }
    network_retry_at_ = monotonic() + delay;
  }
  const std::string seconds = std::to_string(static_cast<int>(std::ceil(delay)));
  const std::string note = exposure_note();
  std::string message;
  const auto executor = bound_executor();
  // Looks at the cached rows and not at the venue. The lock is held just for this scan, since
  // exposure_note() and cover() take the same mutex themselves.
  const bool own_order_seen = [&] {
    std::lock_guard guard(iso_mutex_);
    return executor && std::any_of(iso_orders_.begin(), iso_orders_.end(),
                                   [&](const Json& row) { return executor->owns(row); });
  }();
  // An empty note has three readings, tested from the least exposure upwards: nothing of the
  // program's on the venue, no own position but an own order seen, and protection that stands and
  // is kept. A note that is not empty replaces these, and after a market close it stands without
  // the "state to be confirmed" opening.
  if (note.empty() && (flat_without_own() || (!intent().is_object() && !own_order_seen))) {
    // Nothing of the program's stands on the venue (no intent: no own position): no protection to keep.
    message = "交易所状态待确认，当前无本策略持仓和挂单，约" + seconds + "秒后自动重查：";
  } else if (note.empty() && !intent().is_object()) {
    message = "交易所状态待确认，当前无本策略持仓，约" + seconds + "秒后自动重查：";
  } else if (note.empty()) {
    message = "交易所状态待确认，保留已有保护，约" + seconds + "秒后自动重查：";
  } else if (cover() == Cover::closed) {
    message = note + "，约" + seconds + "秒后核对：";
  } else {
    message = "交易所状态待确认，" + note + "，约" + seconds + "秒后自动重查：";
  }
  // The wait is kept on two clocks: network_retry_at_ is monotonic and holds back the requests,
  // while next_analysis_at is wall time, is saved with the state and holds back the analyses.
  _wait(message + error.what(), delay, "RECOVERY_WAIT");
  const double at = now() + delay;
  update_state([&](ExchangeState& s) { s.next_analysis_at = at; });
  _save();
}

ExchangeEngine::Cover ExchangeEngine::cover() const {
  std::lock_guard guard(iso_mutex_);
  return cover_;
}

// _tick() stores the verdict before it throws, because back_off() words its message by it through
// exposure_note(). A new path that can throw should set the cover first, or the user is told about
// the state of an earlier step.
void ExchangeEngine::set_cover(Cover cover) {
  std::lock_guard guard(iso_mutex_);
  cover_ = cover;
}

void ExchangeEngine::set_unproven(bool unproven) {
  std::lock_guard guard(iso_mutex_);
  unproven_ = unproven;
}

bool ExchangeEngine::unproven() const {
  std::lock_guard guard(iso_mutex_);
  return unproven_;
}

// Empty means there is nothing to warn about: no intent, a covered position or a flat side.
// own_closed is tested before the cover, since after the own part has ended the volume left is the
// user's whatever the last verdict says.
std::string ExchangeEngine::exposure_note() const {
  // Without an own intent the program holds nothing a status could leave unprotected.
  // An intent on file counts even before the executor is verified: its position may be out there.
  const Json pending = intent();
  if (!pending.is_object()) return {};
  if (pending.value("own_closed", false) == true) return "本策略仓位已结束，剩余持仓属于用户，不接管";
  switch (cover()) {
    case Cover::covered:
    case Cover::flat:
      return {};
    case Cover::uncovered:
      return "本策略持仓尚无已确认的止损，正在补放止损";
    case Cover::foreign:
      return "交易所持仓未能确认属于本策略，不放止损也不平仓";
    case Cover::closed:
      return "未能放置任何止损，已按本策略数量市价平仓";
    case Cover::unknown:
      break;
  }
  return "尚未确认本策略持仓与止损，正在重查并按需补放止损";
}

// A flat verdict alone is not enough, because an own entry that is still listed could fill at any
// time. cover() is called before the guard is taken, since it locks iso_mutex_ itself.
bool ExchangeEngine::flat_without_own() const {
  if (cover() != Cover::flat) return false;
  const auto executor = bound_executor();
  std::lock_guard guard(iso_mutex_);
  return executor && std::none_of(iso_orders_.begin(), iso_orders_.end(),
                                  [&](const Json& row) { return executor->owns(row); });
}

// Gives the entry's end on two clocks: the wall time for display and a monotonic deadline that
// decides. With submitted_at 100, expires_at 400 and now 150, and a MAX_PENDING_SECONDS of at
// least 300, the expiry is 400 and the deadline lies 250 seconds ahead. Without expires_at the
// expiry is the submission time, so the entry is due at once.
std::pair<double, double> ExchangeEngine::intent_deadline(const Json& intent) {
  const double submitted = double_of(loose::member(intent, "submitted_at"), now());
  const double expiry = std::min(double_of(loose::member(intent, "expires_at"), submitted), submitted + MAX_PENDING_SECONDS);
  const std::string id = loose::text(loose::member(intent, "client_id"));
  std::lock_guard guard(iso_mutex_);
  // Computed once for each client_id and then kept, so a later change of the wall clock cannot
  // lengthen or shorten the life of a running entry. After a restart it is derived again from the
  // stored times.
  if (!pending_deadline_ || pending_deadline_->first != id) {
    pending_deadline_ = std::make_pair(
        id, monotonic() + std::min<double>(MAX_PENDING_SECONDS, std::max(0.0, expiry - now())));
  }
  return {expiry, pending_deadline_->second};
}

// ---- The step -----------------------------------------------------------------------------------------------

void ExchangeEngine::_tick(bool allow_ai) {
  // One step goes in a fixed order: an overdue entry is cancelled, the venue is read, and then one
  // case is handled, namely a foreign position, an own position, a flat side with an own intent,
  // or leftover orders. Each case returns, so the code at the end runs with no position, no order
  // and no own intent, which is the condition for a new entry.
  const auto bound = isolated_binding();
  if (!bound || !bound->executor) return;
  LimitExchangeExecutor& executor = *bound->executor;
  const double now = this->now();
  _recover_job();
  // Reviews and entries start only while analyses are allowed, smart trading is on, the hours
  // allow it, the next analysis is due and no job runs.
  const auto analysis_due = [&] {
    const ExchangeState state = status();
    return allow_ai && state.enabled && std::as_const(*this)._in_trading_session() &&
           state.next_analysis_at <= this->now() && !job_running();
  };
  {
    // Limits the step to one venue read in 3 seconds. The time is moved before the request leaves,
    // so a failed read counts too. Paths that have just changed something on the venue set it to 0
    // so the next pass looks again at once.
    std::lock_guard guard(iso_mutex_);
    if (monotonic() < next_snapshot_) return;
    next_snapshot_ = monotonic() + 3.0;
  }
  Json pending = intent();
  const bool own = owns_intent(pending);
  if (own) {
    const auto [expiry, deadline] = intent_deadline(pending);
    (void)expiry;
    // An overdue entry is cancelled before the snapshot, so a failing read cannot keep it alive.
    // The wish is saved before the request leaves: if the request fails or the process ends,
    // cancel_requested brings the next step here again.
    if (pending.value("cancel_requested", false) == true || monotonic() >= deadline) {
      pending["cancel_requested"] = true;
      set_intent(pending);
      _save();
      try {
        executor.cancel_pending_entries(pending);
      } catch (const std::exception&) {
        if (stopping()) throw;
        // Kept so that the cancel's own error reaches back_off() once the recovery is done. A
        // failed cancel may mean that the entry has filled, so a stop is attempted first, and the
        // cover is unknown until one of the reads settles it.
        const std::exception_ptr cancel_error = std::current_exception();
        set_cover(Cover::unknown);
        try {
          recover_own_stop(executor, pending, plan_from_record(pending["plan"]));
        } catch (const std::exception& error) {
          if (stopping()) throw;
          // The recovery needs the entry's own read; while it fails, other proof of the fill protects.
          logger_->warn("Entry recovery not confirmed, protecting from other evidence: {}", error.what());
          if (!protect_on_evidence(executor, pending)) set_cover(Cover::flat);
        }
        std::rethrow_exception(cancel_error);
      }
    }
  }
  VenueSnapshot snap;
  try {
    snap = executor.snapshot();
  } catch (const std::exception&) {
    // Without the snapshot the own position cannot be seen, but the entry may have filled, so a
    // stop is tried from the intent's plan alone. The step still ends with the snapshot's error
    // even if that works, because nothing below can run without rows.
    if (own && !stopping()) {
      set_cover(Cover::unknown);
      const pure_ai::TradePlan plan = plan_from_record(pending["plan"]);
      try {
        recover_own_stop(executor, pending, plan);
      } catch (const std::exception& error) {
        if (stopping()) throw;
        // The entry's own read fails too: a fired own entry or own fills still prove the fill.
        const std::optional<Decimal> proven = own_fill_evidence({}, pending, loose::upper(plan.side));
        // With no proof of a fill from elsewhere, the recovery's own error ends the step; no stop
        // is placed on a guess.
        if (!proven) throw;
        logger_->warn("Entry recovery not confirmed, protecting the fill other evidence shows: {}", error.what());
        recover_own_stop(executor, pending, plan, proven);
      }
    }
    throw;
  }
  auto& [positions, orders] = snap;
  // These cached rows are what back_off() and flat_without_own() judge by when a later request
  // fails, so they are refreshed before anything below can throw.
  cache_rows(positions, orders);
  if (positions.empty()) {
    set_cover(Cover::flat);
    set_unproven(false);
  }
  std::vector<Json> owned;
  std::vector<Json> entries;
  // Splits off the engine's own orders by the executor's test. Those whose client id goes on with
  // "e" after the prefix are entries; the others stay in owned and are cancelled with the rest
  // when the own part ends.
  for (const Json& row : orders) {
    if (!executor.owns(row)) continue;
    owned.push_back(row);
    if (client_id(row).rfind(executor.prefix() + "e", 0) == 0) entries.push_back(row);
  }
  // analysis_due() waits for this time, so one lying more than 600 seconds ahead would hold
  // reviews back that long; it is pulled in to REVIEW_SECONDS from now.
  update_state([&](ExchangeState& s) {
    if (s.next_analysis_at > now + 600) s.next_analysis_at = now + REVIEW_SECONDS;
  });
  {
    // A job's answer is meant for the situation it was started in. If an entry filled while a
    // "pending" review ran, the expected kind is now "manage" and the old job is dropped, so its
    // answer is not applied to the position.
    const std::string expected = !positions.empty() && own ? "manage" : own ? "pending" : "entry";
    std::lock_guard guard(iso_mutex_);
    if (!job_.empty() && job_kind_ != expected) {
      job_.clear();
      job_kind_.clear();
    }
  }
  if (own) _remember_isolated_orders(orders);
  // Read again because remembering the order ids may have stored a newer intent; writing back the
  // older copy would lose those ids.
  pending = intent();

  // A position without an own intent is never touched: no stop, no close, and any running job is
  // dropped.
  if (!positions.empty() && !own) {
    set_cover(Cover::foreign);
    drop_job();
    update_state([&](ExchangeState& s) {
      s.mode = "EXTERNAL_POSITION_WAIT";
      s.message = bound->symbol + "存在" + std::to_string(positions.size()) + "笔非本策略合约持仓，不接管；每3秒重查";
    });
    return;
  }

  if (!positions.empty()) {
    // An open position breaks the flat streak, so the confirmation in _reconcile_flat() has to
    // start from the beginning.
    pending.erase("flat_seen_at");
    const pure_ai::TradePlan plan = plan_from_record(pending["plan"]);
    {
      bool covered = false;
      // A first verdict from the listed stops alone, made before ownership is checked, so that a
      // failing ownership read still leaves a true word for back_off(). It takes a single position
      // row and at least one own stop that covers it at the plan's price.
      for (const Json& stop : executor._protective(orders, "s")) {
        covered = covered || (positions.size() == 1 && executor._covers(stop, positions.front(), "s", *plan.stop_price));
      }
      set_cover(covered ? Cover::covered : Cover::uncovered);
    }
    // The program's part ended beside the user's volume: what stays is the user's.
    const auto end_own_part = [&] {
      // own_closed is stored and saved before the cancels. If one of them fails, the next pass
      // finds the flag and comes straight back here, and the event is logged just once.
      if (pending.value("own_closed", false) != true) {
        pending["own_closed"] = true;
        _log("orders", Json{{"event", "own_part_closed_beside_user_position"},
                            {"venue_quantity", decimal::format(held_of(positions.front()))}});
      }
      set_intent(pending);
      _save();
      drop_job();
      // Own stops and targets left standing would now reduce the user's volume, so every own order
      // in the snapshot goes.
      for (const Json& row : owned) executor.cancel(row);
      set_cover(Cover::foreign);
      update_state([&](ExchangeState& s) {
        s.mode = "EXTERNAL_POSITION_WAIT";
        s.message = "本策略仓位已结束；" + bound->symbol + "剩余持仓属于用户，不接管；用户持仓结束后完成本策略对账";
      });
      std::lock_guard guard(iso_mutex_);
      if (!owned.empty()) next_snapshot_ = 0.0;
    };
    if (pending.value("own_closed", false) == true) return end_own_part();
    // Protect first: the stop goes on as soon as the position is known to be the program's;
    // a read that still fails is raised only after it.
    OwnPosition owner;
    try {
      owner = _protection_owner(positions, orders, pending);
    } catch (const std::exception& error) {
      // The error's text tells two cases apart: kNotOwn is a finding that the position is not the
      // program's, while any other error is a read that failed. A failed read does not undo a
      // covered verdict, because the stop was seen in this step's own snapshot.
      if (std::string_view(error.what()) == kNotOwn) {
        set_cover(Cover::foreign);
      } else if (cover() != Cover::covered) {
        set_cover(Cover::unknown);
      }
      throw;
    }
    set_unproven(owner.unproven);
    if (owner.ended) return end_own_part();
    set_intent(pending);
    if (owner.own <= 0) {
      // Only an own exit of unknown outcome can explain the drop: sized as if it filled, nothing
      // of the program's may stand over what is left, and nothing more is closed.
      const VenueSnapshot after = executor.ensure_protection(plan, snap, Decimal(0), false);
      cache_rows(after.first, after.second);
      set_cover(Cover::foreign);
      drop_job();
      update_state([&](ExchangeState& s) {
        s.mode = "HOLDING";
        s.message = exit_awaiting_text(owner);
      });
      _save();
      return;
    }
    const std::optional<Decimal> own_quantity = owner.own_limit();
    VenueSnapshot after;
    // On failure the venue is read again before anything drastic, since the position may have
    // ended, changed owner or kept a good stop in the meantime. Closing the own part is the last
    // resort, after each of these has been ruled out.
    try {
      after = executor.ensure_protection(plan, snap, owner.own, owner.whole);
    } catch (const std::exception& error) {
      if (stopping()) throw;
      VenueSnapshot fresh = executor.snapshot();
      if (fresh.first.empty()) {
        set_cover(Cover::flat);
        std::lock_guard guard(iso_mutex_);
        next_snapshot_ = 0.0;
        return;
      }
      const OwnPosition again = _protection_owner(fresh.first, fresh.second, pending);
      if (again.ended) return end_own_part();
      set_intent(pending);
      if (again.own <= 0) throw;  // nothing is sure to be own: nothing to close either
      // A stop that closes at least the own part keeps it protected until the next pass has
      // replaced it with one of exactly the own quantity.
      Json part = executor.own_part(again.position, again.own_limit());
      part.erase("_partial");
      for (const Json& stop : executor._protective(fresh.second, "s")) {
        // Protection that stands is enough to carry on, so this returns instead of throwing: the
        // pass does not count as a failure, and the wait is a flat 15 seconds.
        if (executor._covers(stop, part, "s", *plan.stop_price)) {
          set_cover(Cover::covered);
          _wait(std::string("止损已确认，限价止盈待复核，将自动重试：") + error.what(), 15, "PROTECTION_RETRY");
          return;
        }
      }
      // No stop of any form could be placed: the own part is closed, never the user's.
      set_cover(Cover::uncovered);
      // The quantity to close comes from own_now(), which close_all is given as a callback on
      // position rows and not as a fixed number, so the size need not rest on the rows read above.
      // The plan's side goes along with it.
      const Json closed = executor.close_all(
          "未确认有效止损，紧急降低风险", std::nullopt,
          [this](const Json& position, const std::vector<Json>& rows) { return own_now(position, rows); }, plan.side);
      set_cover(Cover::closed);
      if (closed.value("own_closed", false) == true) {
        pending["own_closed"] = true;
        set_intent(pending);
      }
      _log("orders", Json{{"event", "closed_without_placeable_stop"}, {"error", error.what()}, {"result", closed}});
      throw;
    }
    // The position ended while its protection was being placed. The flat branch deals with that on
    // the next pass, which the cleared snapshot time lets run at once.
    if (after.first.empty()) {
      set_cover(Cover::flat);
      std::lock_guard guard(iso_mutex_);
      next_snapshot_ = 0.0;
      return;
    }
    set_cover(Cover::covered);
    if (!owner.confirmed) {
      // Protected; the details (fill, remainder, journal) wait for the read that failed.
      _save();
      std::rethrow_exception(owner.error);
    }
    // A position next to a live entry could still grow, so the unfilled remainder is cancelled
    // first. The journal and the opened-at time wait for a later pass, when the quantity has
    // settled. The rows used are those returned by ensure_protection, newer than the entries list
    // above.
    bool entry_listed = false;
    for (const Json& row : after.second) {
      if (executor.owns(row) && client_id(row).rfind(executor.prefix() + "e", 0) == 0) entry_listed = true;
    }
    if (entry_listed || pending.value("entry_remainder_live", false) == true) {
      executor.cancel_pending_entries(pending);
      std::lock_guard guard(iso_mutex_);
      next_snapshot_ = 0.0;
      return;
    }
    const Json venue_position = executor._single_position(after.first, plan.side);
    // From here on the position is cut down to the own quantity, so the journal and the reviews do
    // not take the user's volume for the program's.
    const Json position = executor.own_part(venue_position, own_quantity);
    // position_opened_at marks that the fill has been booked, so this block runs once per trade.
    // It notes the fill time that _reconcile_flat() later waits from, makes the first review due
    // at once and adds the time to the entry times.
    if (!status().position_opened_at) {
      pending["first_fill_seen"] = true;
      pending["fill_seen_at"] = now;
      set_intent(pending);
      update_state([&](ExchangeState& s) {
        s.position_opened_at = now;
        s.next_analysis_at = 0.0;
      });
      {
        std::lock_guard journal(iso_journal_mutex_);
        if (iso_lifecycle_ && iso_lifecycle_->active()) {
          FillDetails details;
          details.filled_at = now;
          details.quantity = std::abs(position_amount(position));
          details.broker_id = loose::member(pending, "order_id");
          // The average price under either of the two venue spellings, entryPrice before avgPx.
          const double price = double_of(loose::member(position, "entryPrice"), double_of(loose::member(position, "avgPx")));
          iso_lifecycle_->filled(plan.side, price, details);
        }
      }
      std::vector<double> times = entry_times();
      times.push_back(now);
      set_entry_times(std::move(times));
    } else {
      // On later passes the quantity may have grown; the journal then takes just the growth.
      _record_added_fill(position, plan.side);
    }
    cache_rows(after.first, after.second);
    _remember_isolated_orders(after.second);
    // Taken afresh so that the surplus flag below is written onto an intent that already holds the
    // newly remembered order ids.
    pending = intent();
    if (owner.surplus()) {
      // The user added to the position: the surplus is theirs, never managed or closed here.
      const std::string held = decimal::format(owner.held);
      const std::string mine = decimal::format(owner.own);
      // Logged once per intent; the flag is stored so that neither later passes nor a restart
      // repeat the event.
      if (pending.value("surplus_seen", false) != true) {
        pending["surplus_seen"] = true;
        set_intent(pending);
        logger_->warn("Exchange position {} is larger than the program's own fill {}", held, mine);
        _log("orders", Json{{"event", "position_surplus_not_owned"}, {"venue_quantity", held}, {"own_quantity", mine}});
      }
      // A late review result is applied (or discarded) first, so the notice is what the user sees.
      _drain_result(after.first, after.second);
      update_state([&](ExchangeState& s) {
        s.mode = "HOLDING";
        s.message = plan.entry_type + "已成交；交易所持仓" + held + "多于本策略成交" + mine +
                    "，多出部分属于用户：本策略止损和限价止盈只按" + mine + "减仓，不做AI管理，也不会平掉用户部分";
        if (owner.close_unknown) s.message += std::string("；") + kCloseAwaitingConfirmation;
        if (owner.unproven) s.message += std::string("；") + kUnprovenNote;
      });
      _save();
      return;
    }
    update_state([&](ExchangeState& s) {
      s.mode = "HOLDING";
      s.message = plan.entry_type + "已成交，限价止盈和STOP保护已确认";
      if (owner.close_unknown) s.message += std::string("；") + kCloseAwaitingConfirmation;
      if (owner.unproven) s.message += std::string("；") + kUnprovenNote;
    });
    _save();
    // The finished job's answer is taken before a new one is started, so the next review sees its
    // effect. The state is saved first, so a failure while applying the answer does not lose the
    // step's result.
    _drain_result(after.first, after.second);
    if (analysis_due()) _start_job("manage", position, after.second);
    return;
  }

  if (own) {
    // The side is flat but the intent still stands: the entry is waiting, has ended unfilled, or
    // has filled and its position is gone. The ledger is brought up to date first, because the
    // cases below are told apart by the fill it proves.
    const LedgerRead read = sync_own_ledger(executor, positions, orders, pending, now, false);
    const protection::OwnLedger ledger = own_ledger();
    const protection::LedgerOrder* entry = ledger.find(loose::text(pending["client_id"]));
    // One of three proofs is enough: the flag stored in the intent, a filled amount in the ledger,
    // or one in the entry's own status. The sources can lag behind each other, and a missed fill
    // would close the journal as an unfilled order.
    const bool had_fill = pending.value("first_fill_seen", false) == true || (entry && entry->filled > 0) ||
                          filled_quantity(read.entry_status) > 0;
    // The side is flat: whatever own part there was has ended, and what is left of the engine's
    // own orders goes in this pass, whatever another read says.
    if (end_flat_own_part(executor, orders, had_fill)) {
      const VenueSnapshot after = executor.snapshot();
      cache_rows(after.first, after.second);
      std::lock_guard guard(iso_mutex_);
      next_snapshot_ = 0.0;
    }
    // This local name hides the status() method for the rest of the block.
    const Json& status = read.entry_status;
    std::string state;
    // The entry's state comes from the best source at hand: a status read now, else the ledger's
    // final record, else the error of the read. A change is stored, so that a later pass without a
    // fresh read can still use it.
    if (status.is_object()) {
      state = status_text(status);
      if (loose::text(loose::member(pending, "entry_state")) != state) {
        pending["entry_state"] = state;  // its final word is not read again
        set_intent(pending);
        _save();
      }
    } else if (entry && entry->state == protection::LedgerOrder::State::final) {
      // Its record's final word (also one the trade history gave) stands over an older read.
      state = loose::text(loose::member(pending, "entry_state"));
      // The final record does not carry the venue's own word here, so one is made from the amount:
      // with 0.4 filled the state becomes FILLED, even if the order was larger, and with nothing
      // filled it becomes CANCELED.
      if (!kTerminal.count(state)) {
        state = entry->filled > 0 ? "FILLED" : "CANCELED";
        pending["entry_state"] = state;
        set_intent(pending);
        _save();
      }
    } else if (read.entry_error) {
      // Without proof of a fill the failed read leaves open whether the entry is still live, so
      // the step fails and is retried. With proof, the position is known to have come and gone;
      // the intent stays on file until the entry's end is confirmed, which keeps a second entry
      // from being sent.
      if (!had_fill) std::rethrow_exception(read.entry_error);
      if (pending.value("first_fill_seen", false) != true) {
        pending["first_fill_seen"] = true;
        pending["fill_seen_at"] = now;
      }
      set_intent(pending);
      set_cover(Cover::flat);
      drop_job();
      update_state([](ExchangeState& s) {
        s.mode = "ORDER_CLEANUP";
        s.message = "本策略持仓已结束，剩余本策略挂单已撤销；入场订单状态待交易所确认，不重复入场";
      });
      _save();
      return;
    }
    const std::string order = order_id(status);
    // The venue's id is stored once, also among the owned ids, because _finish_lifecycle() uses
    // these to pick the program's fills out of the trade history.
    if (!order.empty() && loose::text(loose::member(pending, "order_id")).empty()) {
      pending["order_id"] = order;
      add_owned_id(pending, order);
      set_intent(pending);
      _save();
    }
    if (had_fill && pending.value("first_fill_seen", false) != true) {
      pending["first_fill_seen"] = true;
      pending["fill_seen_at"] = now;
      set_intent(pending);
      _save();
    }
    // Filled and flat again means the trade is over, whatever state the entry is in; a remainder
    // that is still working is cancelled there.
    if (pending.value("first_fill_seen", false) == true) return _reconcile_flat(pending, owned, state, now);
    if (!entries.empty() || kWorking.count(state)) {
      const auto [expiry, deadline] = intent_deadline(pending);
      bool invalid = false;
      const bool cancelled = pending.value("cancel_requested", false) == true;
      // While time is left, the middle of bid and ask is tested against the plan's limits, and
      // touching one is enough. With bid 99 and ask 101 the middle is 100, so an invalidation_low
      // of 100 ends the entry. A limit missing from the plan is not tested, and no quote is asked
      // for once a cancel is due.
      if (!cancelled && monotonic() < deadline) {
        const LiveQuote quote = executor.live_quote();
        const double mark = decimal::to_double((quote.bid + quote.ask) / 2);
        const Json& plan = pending["plan"];
        if (auto low = loose::number(loose::member(plan, "invalidation_low")); low && mark <= *low) invalid = true;
        if (auto high = loose::number(loose::member(plan, "invalidation_high")); high && mark >= *high) invalid = true;
      }
      // The intent stays after the cancel: the entry may have filled in the meantime, and the next
      // pass decides that from a new snapshot.
      if (cancelled || invalid || monotonic() >= deadline) {
        pending["cancel_requested"] = true;
        set_intent(pending);
        executor.cancel_pending_entries(pending);
        update_state([](ExchangeState& s) { s.message = "挂单已到期或结构失效，正在确认撤单/成交状态"; });
        _save();
        std::lock_guard guard(iso_mutex_);
        next_snapshot_ = 0.0;
        return;
      }
      // Shows the nearer of the two ends in whole seconds, not below zero: with 42.7 seconds to
      // the expiry and 40.2 to the deadline the text says 40.
      const double left = std::max(0.0, std::floor(std::min(expiry - now, deadline - monotonic())));
      const std::string type = loose::text(loose::member(pending["plan"], "entry_type"));
      update_state([&](ExchangeState& s) {
        s.mode = "PENDING";
        s.message = type + "等待成交，剩余有效期" + std::to_string(static_cast<long long>(left)) +
                    "秒；每5分钟复核，可继续保留，失效则撤单";
      });
      _drain_result(positions, orders);
      if (analysis_due()) _start_job("pending", nullptr, entries);
      return;
    }
    // The entry is neither listed nor working and no fill is known, so the intent is checked for
    // its end and then cleared.
    return _reconcile_flat(pending, owned, state, now);
  }

  // With no intent, any order on the symbol blocks a new entry. Own stops ("s") or targets ("t")
  // left from a finished trade are cleaned up; other orders are left alone and waited for.
  if (!orders.empty()) {
    drop_job();
    if (!executor._protective(orders, "s").empty() || !executor._protective(orders, "t").empty()) {
      const FlatCleanup cleaned = executor.cleanup_flat_protection();
      cache_rows(cleaned.positions, cleaned.orders);
      update_state([](ExchangeState& s) {
        s.mode = "ORDER_CLEANUP";
        s.message = "正在核对空仓后的本策略SL/TP清理结果，不重复开仓";
      });
      std::lock_guard guard(iso_mutex_);
      next_snapshot_ = 0.0;
      return;
    }
    update_state([&](ExchangeState& s) {
      s.mode = "EXTERNAL_ORDER_WAIT";
      s.message = bound->symbol + "存在" + std::to_string(orders.size()) + "笔非本策略普通/策略挂单，不接管；每3秒重查";
    });
    return;
  }

  // Drained before the gates below, so that a finished job's answer does not lie waiting for the
  // session or the trade interval.
  _drain_result(positions, orders);
  if (!allow_ai || !status().enabled) return;
  if (!std::as_const(*this)._in_trading_session()) {
    update_state([](ExchangeState& s) {
      s.mode = "SESSION_WAIT";
      s.message = "当前不在允许交易时段，不调用Qorv";
    });
    return;
  }
  // An armed startup test skips the interval and frequency wait, but not the session check above
  // it.
  if (!startup_test_armed_ && _next_entry_allowed() > now) {
    update_state([](ExchangeState& s) {
      s.mode = "FREQUENCY_WAIT";
      s.message = "按用户设置的交易间隔和频率等待";
    });
    return;
  }
  if (analysis_due()) _start_job("entry");
}

// ---- Ownership, memory and reconciliation -------------------------------------------------------------------

bool ExchangeEngine::protect_on_evidence(LimitExchangeExecutor& executor, const Json& pending) {
  // Protects a position seen in a new snapshot when the entry itself cannot be read. False means
  // no position is listed, and the caller then sets the cover to flat; an ownership question that
  // cannot be settled leaves as an exception.
  const VenueSnapshot snap = executor.snapshot();
  if (snap.first.empty()) return false;
  Json proven = pending;
  const OwnPosition owner = _protection_owner(snap.first, snap.second, proven);
  // The ownership check works on a copy of the intent; what it noted there is stored before any
  // order is placed or cancelled.
  set_intent(proven);
  if (owner.ended) {
    // Nothing of the program's is left to protect; its protection would act on the user's volume.
    for (const char* purpose : {"s", "t"}) {
      for (const Json& row : executor._protective(snap.second, purpose)) executor.cancel(row);
    }
    set_cover(Cover::foreign);
    return true;
  }
  // An own quantity of 0 is passed on as well, as in _tick(): nothing of the program's may stand
  // over volume that is not its own, so the cover is then foreign.
  executor.ensure_protection(plan_from_record(loose::member(pending, "plan")), snap, owner.own, owner.whole);
  set_cover(owner.own > 0 ? Cover::covered : Cover::foreign);
  return true;
}

// An order drops out of the open list once it fills or is cancelled, so its id is kept in the
// intent while it can still be seen. _finish_lifecycle() needs these ids to attribute the fills.
void ExchangeEngine::_remember_isolated_orders(const std::vector<Json>& orders) {
  const auto executor = bound_executor();
  Json pending = intent();
  if (!executor || !pending.is_object()) return;
  // Comparing the sizes keeps a pass without new ids from writing the state again.
  const std::size_t before = loose::member(pending, "owned_order_ids").size();
  for (const Json& row : orders) {
    if (executor->owns(row)) add_owned_id(pending, order_id(row));
  }
  if (loose::member(pending, "owned_order_ids").size() == before) return;
  set_intent(pending);
  _save();
}

// Clears an intent on a flat side, but not on a single look. With submission at 1000, a fill seen
// at 1020 and state FILLED, it waits until 1035, notes the flat side then, and from 1038 a last
// fresh snapshot may end the trade. Each early return leaves the intent standing, which blocks a
// new entry.
void ExchangeEngine::_reconcile_flat(Json pending, const std::vector<Json>& /*own_orders*/, const std::string& state,
                                     double now) {
  const auto executor = bound_executor();
  if (kWorking.count(state)) {
    pending["cancel_requested"] = true;
    set_intent(pending);
    executor->cancel_pending_entries(pending);
    _save();
    return;
  }
  // A state outside both sets is no proof of an end, so the intent is kept and nothing more is
  // sent.
  if (!kTerminal.count(state)) {
    update_state([](ExchangeState& s) { s.message = "交易所订单状态待确认；不重复发送入场"; });
    return;
  }
  const FlatCleanup cleanup = executor->cleanup_flat_protection();
  cache_rows(cleanup.positions, cleanup.orders);
  // Something was still left on the venue, so the flat streak starts again and the next pass looks
  // at once.
  if (!cleanup.clean) {
    pending.erase("flat_seen_at");
    set_intent(pending);
    std::lock_guard guard(iso_mutex_);
    next_snapshot_ = 0.0;
    return;
  }
  // Positions and fills can appear late, so the wait counts from the later of submission and seen
  // fill. An order reported as NOT_FOUND gets 30 seconds instead of 15, since it may just not be
  // visible yet.
  const double settle_from = std::max(double_of(loose::member(pending, "submitted_at"), now),
                                      double_of(loose::member(pending, "fill_seen_at"), 0.0));
  if (now - settle_from < (state == "NOT_FOUND" ? 30.0 : 15.0)) {
    update_state([](ExchangeState& s) { s.message = "正在核对成交与持仓快照，不重复入场"; });
    return;
  }
  if (!pending.contains("flat_seen_at")) pending["flat_seen_at"] = now;
  if (now - double_of(pending["flat_seen_at"], now) < 3.0) {
    set_intent(pending);
    _save();
    return;
  }
  // The last look before the intent is forgotten. A position or an own order showing up here
  // starts the flat streak again, because after the reset below nothing would tie it to the
  // program.
  const VenueSnapshot fresh = executor->snapshot();
  bool own_order = false;
  for (const Json& row : fresh.second) own_order = own_order || executor->owns(row);
  if (!fresh.first.empty() || own_order) {
    pending.erase("flat_seen_at");
    set_intent(pending);
    std::lock_guard guard(iso_mutex_);
    next_snapshot_ = 0.0;
    return;
  }
  // The journal is closed before the state is cleared: _finish_lifecycle() still reads the owned
  // ids and the plan's side from the intent. An entry that never filled gets a reason with its
  // state, such as limit_unfilled_canceled.
  if (pending.value("first_fill_seen", false) == true) {
    _finish_lifecycle("exchange_position_finished");
  } else {
    std::lock_guard journal(iso_journal_mutex_);
    if (iso_lifecycle_ && iso_lifecycle_->active()) iso_lifecycle_->close("limit_unfilled_" + loose::lower(state));
  }
  update_state([](ExchangeState& s) {
    s.pending = nullptr;
    s.position_opened_at.reset();
    s.next_analysis_at = 0.0;
  });
  reset_ledger();  // the trade is over: nothing of it is own any more
  drop_job();
  {
    std::lock_guard guard(iso_mutex_);
    pending_deadline_.reset();
    next_snapshot_ = 0.0;
  }
  _save();
}

// Closes the active journal record with the result worked out from the venue's trade history. The
// history is extra: if it cannot be read, the record is still closed, with profit and fees left
// null.
std::optional<TradeLifecycleRecord> ExchangeEngine::_finish_lifecycle(const std::string& reason) {
  if (!isolated_) return brightloom::ExchangeEngine::_finish_lifecycle(reason);
  std::optional<TradeLifecycleRecord> record;
  {
    // The journal lock is released before the history request, so a slow venue does not block
    // other users of the journal. That is why iso_lifecycle_ is tested again at the end.
    std::lock_guard journal(iso_journal_mutex_);
    if (!iso_lifecycle_) return std::nullopt;
    record = iso_lifecycle_->active();
  }
  if (!record) return std::nullopt;
  const auto bound = isolated_binding();
  const Json pending = intent();
  std::set<std::string> known;
  for (const Json& id : loose::member(pending, "owned_order_ids")) known.insert(loose::text(id));
  if (auto id = loose::text(loose::member(pending, "order_id")); !id.empty()) known.insert(id);
  std::vector<Json> rows;
  try {
    // The history is asked from the decision time on, in milliseconds, so that the entry's own
    // fills fall inside the range.
    const double start = double_of(loose::member(*record, "decision_timestamp"), now());
    rows = bound->api->trade_history(bound->symbol, static_cast<std::int64_t>(start * 1000));
  } catch (const std::exception& error) {
    logger_->warn("Owned exchange history unavailable: {}", error.what());
  }
  std::vector<Json> fills;
  for (const Json& row : rows) {
    if (known.count(order_id(row)) || (bound->executor && bound->executor->owns(row))) fills.push_back(row);
  }
  const std::string plan_side = loose::upper(loose::text(loose::member(loose::member(pending, "plan"), "side")));
  // A fill on the entry's side opened the position and one on the other side reduced it. A plan
  // side other than LONG is taken as short.
  const std::string entry_side = plan_side == "LONG" ? "BUY" : "SELL";
  double entry_qty = 0;
  double exit_qty = 0;
  // Points into fills, which must not change until the exit price has been read from it below.
  const Json* last_exit = nullptr;
  for (const Json& fill : fills) {
    const double qty = double_of(loose::member(fill, "qty"), double_of(loose::member(fill, "fillSz")));
    if (loose::upper(loose::text(loose::member(fill, "side"))) == entry_side) {
      entry_qty += qty;
    } else {
      exit_qty += qty;
      last_exit = &fill;
    }
  }
  // The result counts as complete when entries and exits balance: 0.5 in against 0.3 and 0.2 out
  // does, 0.5 against 0.3 does not. The tolerance absorbs floating-point error and grows with
  // sizes above 1.
  const bool complete = entry_qty > 0 && std::abs(entry_qty - exit_qty) <= 1e-12 * std::max(1.0, entry_qty);
  Json pnl = nullptr;
  Json fees = nullptr;
  if (complete) {
    double pnl_sum = 0;
    bool pnl_known = true;
    double fee_sum = 0;
    bool fee_known = true;
    const std::string currency = bound->settlement_currency;
    // A sum with a gap would look like a true figure, so one fill without a usable number leaves
    // the whole value null. Profit and fees are judged apart.
    for (const Json& fill : fills) {
      const Json& realized = fill.contains("realizedPnl") ? fill["realizedPnl"] : loose::member(fill, "fillPnl");
      if (auto value = loose::number(realized)) pnl_sum += *value; else pnl_known = false;
      const std::string asset = loose::upper(loose::text(
          fill.contains("commissionAsset") ? fill["commissionAsset"] : loose::member(fill, "feeCcy")));
      // Amounts in different currencies cannot be added, so a single fee outside the settlement
      // currency makes the total unknown.
      if (asset != currency) fee_known = false;
      if (fill.contains("commission")) {
        if (auto value = loose::number(fill["commission"])) fee_sum += *value; else fee_known = false;
      } else if (auto value = loose::number(loose::member(fill, "fee"))) {
        // The two fields have opposite signs: a commission of 0.02 is a cost and is added, while a
        // fee of -0.02 is the same cost and is subtracted, which also gives 0.02.
        fee_sum -= *value;
      } else {
        fee_known = false;
      }
    }
    if (pnl_known) pnl = pnl_sum;
    if (fee_known) fees = fee_sum;
  }
  Json last = Json::array();
  // Keeps the last 20 fills for the record; with 25 the copy starts at index 5.
  for (std::size_t i = fills.size() > 20 ? fills.size() - 20 : 0; i < fills.size(); ++i) last.push_back(fills[i]);
  CloseDetails details;
  // This is the price of the last exit fill in the history's order, not an average over the exits;
  // without an exit the field is left unset.
  if (last_exit) details.exit_price = double_of(last_exit->contains("price") ? (*last_exit)["price"] : loose::member(*last_exit, "fillPx"));
  details.realized_pnl = pnl;
  details.fees = fees;
  details.broker = Json{{"fills", last}, {"attribution_complete", complete}};
  std::lock_guard journal(iso_journal_mutex_);
  return iso_lifecycle_ ? iso_lifecycle_->close(reason, details) : std::nullopt;
}

// Applies a review's decision to the own protection. A proposal that fails the price checks is
// dropped without an error, and the protection in place stays as it is.
void ExchangeEngine::_apply_management(const Json& position, const std::vector<Json>& orders, const Json& decision) {
  const auto executor = bound_executor();
  if (!executor) return;
  const bool is_long = position_amount(position) > 0;
  const Decimal tick = tick_size(executor->rules());
  const LiveQuote quote = executor->live_quote();
  // Snapped to the tick before the checks, so that the price compared is the very price sent and
  // stored.
  const Decimal price = snap(number(loose::member(decision, "new_price")), tick, !is_long);
  const std::string action = loose::upper(loose::text(loose::member(decision, "action")));
  if (action == "MOVE_STOP") {
    const auto stops = executor->_protective(orders, "s");
    if (stops.empty()) return;
    const Json& first = stops.front();
    const Decimal old = number(first.contains("stopPrice") ? first["stopPrice"] : loose::member(first, "slTriggerPx"));
    // A stop may only move towards the market, and must stay more than a tick away from it. For a
    // long with the old stop at 95, bid 100 and tick 0.5, 97 passes, 94 would widen the risk, and
    // 99.5 is too close. A short mirrors this against the ask.
    const bool ok = is_long ? (old < price && price < quote.bid - tick) : (quote.ask + tick < price && price < old);
    if (!ok) return;
  } else if (action == "MOVE_TP") {
    // A target on the wrong side of the market could fill at once, so a long needs a price at or
    // above the ask and a short one at or below the bid.
    if (is_long ? price < quote.ask : price > quote.bid) return;
  } else {
    return;
  }
  // The venue is changed first; if that throws, the stored plan keeps the old price, which matches
  // the last confirmed protection.
  executor->modify_protection(position, orders, action, price);
  Json pending = intent();
  // Later steps protect by the stored plan, so without this update the next pass would work
  // towards the old price again.
  if (pending.is_object()) {
    pending["plan"][action == "MOVE_STOP" ? "stop_price" : "take_profit_price"] = decimal::format(price);
    set_intent(pending);
  }
  _save();
}

// Books growth of the own position after its first fill. The journal's filled quantity is the
// yardstick, so a pass without growth adds nothing, and a smaller position, as after a partial
// exit, is ignored too.
void ExchangeEngine::_record_added_fill(const Json& position, const std::string& side) {
  const double quantity = std::abs(position_amount(position));
  const Json order = loose::member(intent(), "order_id");
  double added = 0.0;
  double aggregate = 0.0;
  {
    std::lock_guard journal(iso_journal_mutex_);
    if (!iso_lifecycle_) return;
    const auto active = iso_lifecycle_->active();
    if (!active || !loose::member(*active, "filled_timestamp").is_number()) return;
    const double old_quantity = loose::finite_or(loose::member(*active, "filled_quantity"), 0.0);
    if (quantity <= old_quantity + 1e-12) return;
    aggregate = double_of(loose::member(position, "entryPrice"), double_of(loose::member(position, "avgPx")));
    // A journal holding 1 at 100 and a venue position of 3 averaging 110 give an added 2 at (330 -
    // 100) / 2 = 115. Without an old price the aggregate stands in for it, and the added part then
    // gets the aggregate too.
    const double old_price = double_of(loose::member(*active, "fill_price"), aggregate);
    added = quantity - old_quantity;
    FillDetails details;
    details.quantity = added;
    details.broker_id = order;
    // The price of the added part alone, so the journal's average matches the venue's.
    iso_lifecycle_->add_fill(side, (aggregate * quantity - old_price * old_quantity) / added, details);
  }
  _log("orders", Json{{"event", "additional_entry_filled"},
                      {"added_quantity", added},
                      {"aggregate_entry_price", aggregate}});
}

// Refreshes the balance shown to the user. It runs after the step and on a smaller request budget,
// so the display does not take time from protection.
void ExchangeEngine::_refresh_display_balance() {
  const auto bound = isolated_binding();
  if (!bound || !bound->api || bound->settlement_currency.empty()) return;
  {
    std::lock_guard guard(iso_mutex_);
    // The next time is set before the request, so at most one refresh is tried in 10 seconds; a
    // failure then moves it to 30.
    if (monotonic() < next_balance_refresh_) return;
    next_balance_refresh_ = monotonic() + 10.0;
  }
  try {
    auto budget = exchange_request_budget(*bound->api, 6.0);
    ExchangeBalance balance;
    // The account's own balance answer is preferred, and the plain balance request is made when
    // that gives none.
    if (auto account = bound->api->account_balance(bound->settlement_currency)) {
      balance = *account;
    } else {
      balance = bound->api->balance(bound->settlement_currency);
    }
    const Json shown = display_balance(balance, bound->settlement_currency);
    std::lock_guard guard(iso_mutex_);
    iso_balance_ = shown;
  } catch (const ExchangeRateLimitError&) {
    // A rate limit concerns every request and not just the display, so it goes up to back_off(),
    // which waits as long as the venue asks.
    throw;
  } catch (const std::exception& error) {
    // Other failures end here: the step has already succeeded, the last shown balance stays, and
    // the pass does not count as failed.
    logger_->warn("Exchange display balance refresh deferred: {}", error.what());
    std::lock_guard guard(iso_mutex_);
    next_balance_refresh_ = monotonic() + 30.0;
  }
}

}  // namespace brightloom::qorv_exchange
