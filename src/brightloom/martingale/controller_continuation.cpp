// Continuation adds of filled ladder sides: the monitor asks for an arming run per side, at most one
// thread per side and one run per 10 s; a run places at most one STOP add. Market and snapshot reads
// and the send run outside the controller lock; every write into the plan and the last checks
// before the send are made under it, against the side plan the run started from. The request is
// stored before it is sent.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"
#include "brightloom/martingale/martingale_continuation.h"
#include "brightloom/qorv/qorv_candidates.h"

namespace brightloom::martingale {
namespace {

using loose::member;

// A missing or non-finite field reads as 0.0, and the checks below lean on that: a plan without
// authorization_deadline is already past it, an add without expires_at has already expired.
double num(const Json& record, std::string_view key) { return loose::finite_or(member(record, key), 0.0); }

bool has_waiting(const Json& side_plan) {
  const Json& orders = member(side_plan, "continuation_orders");
  if (!orders.is_array()) return false;
  return std::any_of(orders.begin(), orders.end(),
                     [](const Json& o) { return loose::upper_text(member(o, "state")) == CONTINUATION_WAITING; });
}

// The last M1 bars of the market as the two-bar confirmation reads them (the forming bar last).
Json recent_m1(const BrokerMarketSnapshot& market) {
  // The size is unsigned, so the guard keeps short series from wrapping: 10 bars start at index 7
  // and give 7, 8 and 9, while 2 bars start at 0 and give both.
  const BarSeries& bars = market.m1();
  Json rows = Json::array();
  const std::size_t from = bars.size() > 3 ? bars.size() - 3 : 0;
  for (std::size_t i = from; i < bars.size(); ++i) rows.push_back(bar_to_json(bars[i]));
  return Json{{"m1", rows}};
}

}  // namespace

// ---- Side identity ---------------------------------------------------------------------------------

Controller::LadderSideStamp Controller::_ladder_side_stamp(const Json& plan, const std::string& side) {
  // A side is identified by the plan's created_at together with its own submitted_at and
  // execution_plan_id. Work done without the lock carries this stamp and uses it to find out
  // whether the ladder it began with is still the current one.
  LadderSideStamp stamp;
  stamp.created_at = record_number(plan, "created_at", 0.0);
  if (const Json* sp = plan_side(plan, side)) {
    stamp.submitted_at = member(*sp, "submitted_at");
    stamp.execution_plan_id = member(*sp, "execution_plan_id");
  }
  return stamp;
}

// Returns a pointer into the live plan, or null once the plan or the side's submission has been
// replaced. The pointer is only good while the caller holds its own Section, since the one taken
// here ends with the return; the worker's first call merely tests it for null.
Json* Controller::_stamped_side(const LadderSideStamp& stamp, const std::string& side) {
  Section section(*this);
  if (!state_.martingale_plan.is_object() ||
      record_number(state_.martingale_plan, "created_at", 0.0) != stamp.created_at)
    return nullptr;
  Json* sp = mutable_plan_side(state_.martingale_plan, side);
  if (!sp || member(*sp, "submitted_at") != stamp.submitted_at ||
      member(*sp, "execution_plan_id") != stamp.execution_plan_id)
    return nullptr;
  return sp;
}

// ---- The monitor's hooks -----------------------------------------------------------------------------

double Controller::continuation_target(const std::string& side, const Json& side_plan, double target) const {
  // The namespace qualifier is needed: without it the name would resolve to this member and the
  // call would recurse.
  return martingale::continuation_target(side, side_plan, target);
}

void Controller::retire_continuation(Json& plan, const std::string& side) {
  Section section(*this);
  if (Json* sp = mutable_plan_side(plan, side)) martingale::retire_continuation(*sp);
}

// Cheap gate run by the monitor: it needs a non-empty list of adds, no run in flight for the side
// and a check time that has come. The heavier conditions are left to the arming run, which tests
// them again under the lock.
void Controller::_schedule_martingale_continuation(const AccountState& account, Json& plan, const std::string& side,
                                                   const Json& /*status*/, double target) {
  Section section(*this);
  const Json* sp = mutable_plan_side(plan, side);
  if (!sp) return;
  const Json& orders = member(*sp, "continuation_orders");
  if (!orders.is_array() || orders.empty()) return;
  if (_continuation_inflight.count(side) > 0) return;
  if (now_seconds() < num(*sp, "next_continuation_check_at")) return;
  const LadderSideStamp stamp = _ladder_side_stamp(plan, side);
  // Entered before the thread starts, so that a monitor pass right behind this one already sees
  // the side as taken. If the thread can't be started, the catch below takes the entry out again,
  // or the side would stay blocked.
  _continuation_inflight.insert(side);
  try {
    // Everything but the controller itself is captured by value, because the references passed in
    // may be gone by the time the thread runs.
    start_worker("martingale-continuation-" + loose::lower(side), [this, account, side, target, stamp] {
      try {
        if (_stamped_side(stamp, side)) _arm_martingale_continuation(account, side, target, stamp);
      } catch (const std::exception& error) {
        logger_->info("Martingale {} optional continuation deferred: {}", side, error.what());
      }
      // The set is shared with the scheduler, so the entry is erased under the lock, after a
      // failed run as well as after a finished one.
      Section done(*this);
      _continuation_inflight.erase(side);
    });
  } catch (...) {
    _continuation_inflight.erase(side);
    throw;
  }
}

// ---- The arming run ------------------------------------------------------------------------------------

void Controller::_arm_martingale_continuation(const AccountState& account, const std::string& side, double target,
                                              const LadderSideStamp& stamp) {
  const std::string symbol = trading_symbol();
  const std::string p = side == "SHORT" ? "short" : "long";
  Json side_plan;
  Json plan_lines;
  {
    // 1-3.
    Section section(*this);
    Json* sp = _stamped_side(stamp, side);
    if (!sp) return;
    Json& orders = (*sp)["continuation_orders"];
    if (!orders.is_array() || orders.empty()) return;
    const double now = now_seconds();
    // The end moment itself counts as expired: with expires_at 1000, an add is marked at now 1000.
    // This comes before the has_waiting test, so a side whose last waiting add has just run out
    // ends the run there.
    for (Json& order : orders)
      if (order.is_object() && loose::upper_text(member(order, "state")) == CONTINUATION_WAITING &&
          num(order, "expires_at") <= now)
        order["state"] = CONTINUATION_EXPIRED;
    const Json& plan = state_.martingale_plan;
    const std::string venue = loose::lower(loose::trim(config_.get(keys::martingale_venue)));
    // These refusals come before the next check time is moved, so a run stopped here doesn't use
    // up the interval and the monitor may try again on its next pass.
    if (!state_.smart_enabled || config_.get(keys::analysis_only) || config_.get(keys::dry_run) ||
        !_in_trading_session() || account.bridge_session.empty() || venue != "mt5" ||
        now >= num(plan, "authorization_deadline") || loose::truthy(member(plan, "exit_requested")) ||
        state_.exit_active() || !loose::text(member(*sp, "close_state")).empty() || !has_waiting(*sp))
      return;
    // A failed rollback's residue may still be live: nothing new goes out until it is gone.
    if (_submission_safety_locked()) return;
    // The slot is claimed under the same lock as the test and before the slow reads, so a run that
    // later fails on market or account data still uses it up. A run at 1000 moves the next check
    // to 1010.
    if (now < num(*sp, "next_continuation_check_at")) return;
    (*sp)["next_continuation_check_at"] = now + CONTINUATION_CHECK_SECONDS;
    // From here on the run works without the lock on copies; the live plan may change or be
    // replaced meanwhile, which is why the stamp is checked again before the send.
    side_plan = *sp;
    plan_lines = Json{{"cancel_if_below", member(plan, "cancel_if_below")},
                      {"cancel_if_above", member(plan, "cancel_if_above")},
                      {"plan_id", member(plan, "plan_id")}};
  }

  // 4. The stored market, no wait.
  const std::optional<BrokerMarketSnapshot> market = bridge_->read_market(symbol, 0.0);
  if (!market || loose::lower(market->symbol()) != loose::lower(symbol)) return;
  // An absent age becomes infinity and is refused. The negated comparison also turns away a value
  // that is not a number.
  const double bar_age = loose::finite_or(market->field("latest_bar_age_seconds"), INFINITY);
  if (!(bar_age <= 120.0) || !price_supports_continuation(recent_m1(*market), side)) return;

  // 5.
  const AccountState fresh = bridge_->read_fresh_state();
  // The fresh reading must belong to the same session, login and server as the account the monitor
  // passed in; otherwise the command would go to a different account than the one that was
  // checked.
  if (!fresh.online || fresh.bridge_session != account.bridge_session || fresh.login != account.login ||
      fresh.server != account.server)
    return;
  if (!_martingale_continuation_ownership_safe(fresh)) return;
  const Json view = _martingale_status(fresh);

  // 6.
  const SymbolRules rules = market->symbol_rules();
  // The largest distance wins. With a tick of 0.01, a point of 0.01, stops level 20, freeze level
  // 10 and a stored minimum of 0.15, the candidates are 0.02, 0.20 and 0.15, so 0.20 is used.
  const double live_minimum =
      std::max({2.0 * rules.tick_size, std::max(rules.stops_level_points, rules.freeze_level_points) * rules.point,
                num(side_plan, "minimum_stop_distance")});

  // 7.
  auto line = [&](const char* own, const char* structure) {
    // The side's own cancel line goes first, then its structure line, then the plan's line. Zero
    // or less means not set and falls through to the next.
    if (const double v = num(side_plan, own); v > 0) return v;
    if (const double v = num(side_plan, structure); v > 0) return v;
    return num(plan_lines, own);
  };
  const double below = line("cancel_if_below", "structure_invalidation_below");
  const double above = line("cancel_if_above", "structure_invalidation_above");
  const double bid = num(view, "bid");
  const double ask = num(view, "ask");
  // Touching a line counts as crossing it, and a line of 0 is off. With a lower line at 2000, a
  // bid of 2000.00 ends the run and 2000.01 lets it go on.
  if ((below > 0 && bid <= below) || (above > 0 && ask >= above)) return;
  if (loose::integer_or(member(view, p + "_positions"), 0) <= 0) return;

  // 8.
  Json measured = side_plan;
  // The raised minimum goes into a copy that only the terms calculation reads; the stored side
  // plan keeps its own value.
  measured["minimum_stop_distance"] = live_minimum;
  const Json orders = side_plan["continuation_orders"];
  // The index is also the add's position in the live list, so adds without terms are skipped and
  // not removed. The first add with terms settles the run, whether it is sent or refused.
  for (std::size_t index = 0; index < orders.size(); ++index) {
    const Json& order = orders[index];
    const auto terms = continuation_terms(order, side, measured, view, target, now_seconds());
    if (!terms) continue;

    std::string request_id;
    Json sent_side_plan;
    {
      // 8.1 The last checks, against the same add of the same side plan.
      Section section(*this);
      Json* sp = _stamped_side(stamp, side);
      if (!sp) return;
      Json& live_orders = (*sp)["continuation_orders"];
      // The list may have been replaced or shortened while the market was read, so the copied
      // index is tested against its present length.
      if (!live_orders.is_array() || index >= live_orders.size()) return;
      Json& live = live_orders[index];
      const double now = now_seconds();
      const Json& plan = state_.martingale_plan;
      // The comparison of entry prices catches another add that has moved into the same index. The
      // rest repeats the opening gate, since an exit, a stop or an expiry may have come in during
      // the reads.
      if (stop_requested() || loose::upper_text(member(live, "state")) != CONTINUATION_WAITING ||
          num(live, "entry_price") != num(order, "entry_price") || !state_.smart_enabled ||
          config_.get(keys::analysis_only) || config_.get(keys::dry_run) ||
          loose::truthy(member(plan, "exit_requested")) || state_.exit_active() ||
          !loose::text(member(*sp, "close_state")).empty() || !(now < num(live, "expires_at")) ||
          !(now < num(plan, "authorization_deadline")) || !_in_trading_session() || _submission_safety_locked())
        return;
      {
        // This lock is taken inside the controller lock; code that needs both must keep that order
        // or risk a deadlock. A running take-profit change on the side ends the run, and the add
        // stays waiting for a later one.
        std::lock_guard guard(_martingale_tp_sync_lock);
        auto it = _martingale_tp_sync_state.find(side);
        if (it != _martingale_tp_sync_state.end() && it->second.inflight) return;
      }
      // 8.2 Write-ahead: the reservation and the take-profit cap are stored before anything is sent.
      // A new key may move the side plan's members, so the add is looked up again after it.
      (*sp)["continuation_reserved_loss"] = num(*sp, "continuation_reserved_loss") + terms->reserved_loss;
      Json& requested = (*sp)["continuation_orders"][index];
      requested["state"] = CONTINUATION_REQUESTED;
      requested["execution_take_profit"] = terms->take_profit;
      Json detail = terms->to_json();
      detail["reason"] = member(requested, "reason");
      // The returned id ties this stored request to the bridge_ack event written after the send.
      request_id = _martingale_plan_event(state_.martingale_plan, "bridge_request", "continuation_stop", side, detail);
      // Without a stored record a restart would not know about the order, so a failed save marks
      // the add and sends nothing.
      if (!_save_runtime_state()) {
        if (Json* again = _stamped_side(stamp, side))
          (*again)["continuation_orders"][index]["state"] = CONTINUATION_PERSISTENCE_FAILED;
        return;
      }
      sent_side_plan = *_stamped_side(stamp, side);
    }

    // 8.3
    MartingalePendingOrder command;
    command.symbol = symbol;
    command.side = side;
    command.entry_type = "STOP_MARKET";
    command.volume = terms->volume;
    command.price = terms->price;
    command.stop_loss = terms->stop_loss;
    command.take_profit = terms->take_profit;
    command.strategy_origin = is_hybrid() ? "hybrid" : "martingale";
    const std::string own_id = loose::text(member(sent_side_plan, "execution_plan_id"));
    command.plan_id = own_id.empty() ? loose::text(member(plan_lines, "plan_id")) : own_id;
    // The broker order gets the same end time as the add.
    command.pending_expiry_at = num(order, "expires_at");
    command.dry_run = config_.get(keys::dry_run);
    throw_if_stopping();
    // If this call or the stop check above throws, the add stays in the requested state. Runs take
    // up waiting adds only, so an order whose outcome is unknown isn't sent twice.
    const BridgeAck ack = bridge_->place_martingale_pending(account.bridge_session, command);

    // 8.4
    Section section(*this);
    const bool success = _bridge_ack_success(ack);
    // The plan may have been replaced during the send. The acknowledgement is then not written
    // into the new plan, which has no such add.
    if (Json* sp = _stamped_side(stamp, side)) {
      Json& live = (*sp)["continuation_orders"][index];
      live["state"] = success ? CONTINUATION_ACKNOWLEDGED : CONTINUATION_REJECTED;
      live["ack"] = ack.record();
      _martingale_plan_event(state_.martingale_plan, "bridge_ack", "continuation_stop", side,
                             Json{{"request_id", request_id}, {"ack", ack.record()}});
    }
    _save_runtime_state();
    if (success)
      logger_->info("Martingale {} continuation stop placed at {} volume {}", side, loose::number_text(terms->price),
                    loose::number_text(terms->volume));
    // A rejected add ends the run too; further adds wait for a later run with fresh prices.
    return;
  }
}

}  // namespace brightloom::martingale
