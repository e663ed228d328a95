// The program's own part: a saved ledger of every own order, brought up to what the venue shows
// each pass, and what it allows (the stop and take-profit's size, a close's bound).

#include <algorithm>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/engine_internal.h"

namespace brightloom::qorv_exchange {
using namespace engine_detail;
using protection::LedgerOrder;
using protection::OrderState;
using protection::OwnLedger;

namespace {

// The position side an own exit row closes.
std::string side_closed_by(const Json& row) {
  return loose::upper(loose::text(loose::member(row, "side"))) == "BUY" ? "SHORT" : "LONG";
}

std::string purpose_of(const std::string& id, const std::string& prefix) {
  const char code = id.size() > prefix.size() ? id[prefix.size()] : '?';
  return code == 's' ? "stop" : code == 't' ? "take_profit" : code == 'c' ? "close" : "exit";
}

// A venue row as the ledger reads it; a row that is listed or was just taken stands on the book.
OrderState state_of(const Json& row, bool standing) {
  OrderState state = protection::read_order_state(row);
  const std::string status = status_text(row);
  if (status == "TRIGGER_SETTLING" || status == "TRIGGERING") state.triggered = true;
  if (standing && state.status == OrderState::Status::unknown && !state.triggered)
    state.status = OrderState::Status::open;
  return state;
}

}  // namespace

protection::OwnLedger ExchangeEngine::own_ledger() const {
  std::lock_guard guard(ledger_mutex_);
  return ledger_;
}

void ExchangeEngine::update_ledger(const std::function<void(OwnLedger&)>& change, bool save) {
  {
    std::lock_guard guard(ledger_mutex_);
    change(ledger_);
  }
  if (save) _save();
}

void ExchangeEngine::reset_ledger(OwnLedger ledger) {
  std::lock_guard guard(ledger_mutex_);
  ledger_ = std::move(ledger);
}

void ExchangeEngine::record_own_send(const LimitExchangeExecutor::OwnSend& send, LimitExchangeExecutor::SendStage stage,
                                     const Json& answer) {
  using Stage = LimitExchangeExecutor::SendStage;
  const double at = now();
  update_ledger([&](OwnLedger& ledger) {
    if (stage == Stage::sending) {
      if (LedgerOrder* known = ledger.find(send.client_id)) {
        if (known->state == LedgerOrder::State::unknown) known->ordered = send.quantity;  // sent again in another form
        return;
      }
      LedgerOrder order;
      order.client_id = send.client_id;
      order.side = send.side;
      order.role = LedgerOrder::Role::exit;
      order.ordered = send.quantity;
      order.purpose = send.purpose;
      order.conditional = send.conditional;
      ledger.record_send(std::move(order), at);
    } else if (stage == Stage::refused) {
      ledger.refused(send.client_id);
    } else if (stage == Stage::amending) {
      // What it may take once amended; never less than it was asked before (it may have taken that).
      LedgerOrder* known = ledger.find(send.client_id);
      if (known && known->ordered > 0 && send.quantity > known->ordered) known->ordered = send.quantity;
    } else if (stage == Stage::answered) {
      ledger.apply(send.client_id, state_of(answer, true), at);
      if (LedgerOrder* order = ledger.find(send.client_id); order && order->order_id.empty()) {
        order->order_id = order_id(answer);
      }
    }
  });
}

ExchangeEngine::LedgerRead ExchangeEngine::sync_own_ledger(LimitExchangeExecutor& executor,
                                                           const std::vector<Json>& positions,
                                                           const std::vector<Json>& orders, Json& intent,
                                                           double read_at, bool position_evidence) {
  LedgerRead out;
  const std::string prefix = executor.prefix();
  const std::string entry_id = loose::text(loose::member(intent, "client_id"));
  const std::string side = loose::upper(loose::text(loose::member(loose::member(intent, "plan"), "side")));
  const double now = this->now();
  OwnLedger ledger = own_ledger();
  const Json before = ledger.to_json();
  const bool trusted_before = ledger.trusted();
  const auto orders_of_trade = ledger.orders();
  if (std::any_of(orders_of_trade.begin(), orders_of_trade.end(), [&](const LedgerOrder& order) {
        return order.role == LedgerOrder::Role::entry && order.client_id != entry_id;
      })) {
    // Records of another trade: nothing in them is this intent's, which is taken up from its own.
    ledger = OwnLedger::from_json(nullptr);
  }

  // Registered at time 0 (past the settle window), what a record did not show counts for nothing
  // until a lookup at the venue proves what it filled.
  const auto register_exit = [&](const std::string& id, const Decimal& ordered, const std::string& closes) {
    if (id.empty() || ledger.find(id) || id.starts_with(prefix + "e")) return;
    LedgerOrder order;
    order.client_id = id;
    order.side = closes;
    order.role = LedgerOrder::Role::exit;
    order.ordered = ordered;
    order.purpose = purpose_of(id, prefix);
    order.conditional = order.purpose == "stop";
    ledger.record_send(std::move(order), 0.0);
  };
  if (!ledger.find(entry_id)) {
    LedgerOrder entry;
    entry.client_id = entry_id;
    entry.side = side;
    entry.role = LedgerOrder::Role::entry;
    entry.purpose = "entry";
    entry.conditional = entry_id.starts_with(prefix + "eg");
    entry.order_id = loose::text(loose::member(intent, "order_id"));
    ledger.record_send(std::move(entry), 0.0);
  }
  if (!ledger.trusted()) {
    // An older file kept the own orders in the intent: their client ids, or only the venue's ids.
    bool complete = true;
    for (const Json& record : loose::member(intent, "own_exits")) {
      register_exit(loose::text(loose::member(record, "client_id")), Decimal(0), side);
    }
    const std::string entry_order = loose::text(loose::member(intent, "order_id"));
    for (const Json& item : loose::member(intent, "owned_order_ids")) {
      const std::string venue_id = loose::text(item);
      if (venue_id.empty() || venue_id == entry_order) continue;
      try {
        register_exit(executor.own_client_id_of(venue_id), Decimal(0), side);
      } catch (const ExchangeRateLimitError&) {
        throw;
      } catch (const std::exception& error) {
        if (request_stop_requested()) throw;
        logger_->warn("Own order {} not yet known by its venue id: {}", venue_id, error.what());
        complete = false;
      }
    }
    if (complete) {
      ledger.set_trusted(true);
      for (const char* key : {"own_exits", "own_exits_incomplete", "own_ledger_incomplete"}) intent.erase(key);
    } else {
      intent["own_ledger_incomplete"] = true;
    }
  }

  const auto held_on = [&](const std::string& on) {
    Decimal held = 0;
    for (const Json& row : positions) {
      if (protection::position_side_of(row) == on) held += held_of(row);
    }
    return held;
  };

  {
    // After a restart the position the last read saw comes from the file.
    std::lock_guard guard(iso_mutex_);
    if (last_held_.empty() && loose::member(intent, "last_held").is_object()) {
      for (const auto& [on, held] : intent["last_held"].items()) {
        last_held_[on] = decimal::from_json(held).value_or(Decimal(0));
      }
    }
  }

  // The book as listed: own rows stand with their fills.
  std::set<std::string> listed;
  for (const Json& row : orders) {
    if (!executor.owns(row)) continue;
    const std::string id = client_id(row);
    if (!ledger.find(id)) {
      const bool whole = loose::lower(loose::text(loose::member(row, "closePosition"))) == "true";
      register_exit(id, whole ? Decimal(0) : decimal_of(row, {"origQty", "quantity", "sz"}), side_closed_by(row));
    }
    LedgerOrder* order = ledger.find(id);
    if (!order) continue;
    listed.insert(id);
    ledger.apply(id, state_of(row, true), now);
    if (order = ledger.find(id); order && order->order_id.empty()) order->order_id = order_id(row);
  }
  for (const LedgerOrder& order : ledger.unsettled()) {
    if (order.state == LedgerOrder::State::open && !listed.count(order.client_id)) {
      ledger.left_book(order.client_id, now);
      // It can have filled only if the position on its side fell since the last read.
      std::lock_guard guard(iso_mutex_);
      const auto last = last_held_.find(order.side);
      if (last != last_held_.end() && held_on(order.side) >= last->second) left_without_drop_.insert(order.client_id);
    }
  }

  // One lookup's answer: "not found" settles only past the settle window; a fired conditional
  // order's fills carry its child's id.
  const auto apply_read = [&](const std::string& id, const Json& row) {
    if (status_text(row) == "NOT_FOUND") {
      if (ledger.not_found(id, now))
        logger_->warn("Own order {} settled as not filled: the venue does not know it", id);
      return;
    }
    ledger.apply(id, state_of(row, false), now);
    if (LedgerOrder* order = ledger.find(id)) {
      const std::string child = loose::text(loose::member(row, "child_order_id"));
      if (!child.empty()) {
        order->order_id = child;
      } else if (order->order_id.empty()) {
        order->order_id = order_id(row);
      }
    }
  };

  if (const LedgerOrder* entry = ledger.find(entry_id); entry && entry->state != LedgerOrder::State::final) {
    try {
      out.entry_status = executor.entry_status(entry_id);
      apply_read(entry_id, out.entry_status);
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const std::exception& error) {
      if (request_stop_requested()) throw;  // this thread's stop: the exit's own pass still looks further
      logger_->warn("Own entry status unavailable: {}", error.what());
      out.entry_error = std::current_exception();
    }
    const LedgerOrder* now_entry = ledger.find(entry_id);
    if (position_evidence && now_entry->filled <= 0 && now_entry->state != LedgerOrder::State::final) {
      // A fill the entry's own read does not show yet (its read fails, or a fired stop entry's
      // child is still settling): an own entry listed with a fill, its fired parent, own fills.
      if (const std::optional<Decimal> proven = own_fill_evidence(orders, intent, side)) {
        OrderState seen;
        seen.filled = *proven;
        ledger.apply(entry_id, seen, now);
      }
    }
  }

  // The entry's fill first: an exit's fill taken off before it would be lost against zero.
  const LedgerOrder* entry = ledger.find(entry_id);
  const bool entry_proven = entry && (entry->filled > 0 || entry->state == LedgerOrder::State::final);
  if (entry_proven) {
    for (const LedgerOrder& order : ledger.unsettled()) {
      if (order.role == LedgerOrder::Role::entry || listed.count(order.client_id)) continue;
      try {
        apply_read(order.client_id, executor.order_status(order.client_id, true));
      } catch (const ExchangeRateLimitError&) {
        throw;
      } catch (const std::exception& error) {
        if (request_stop_requested()) throw;
        logger_->warn("Own order {} not yet known: {}", order.client_id, error.what());
      }
    }
  }

  // Past the settle window whatever way the lookup failed: the trade history by client id (or
  // the venue's id once known), else the least the program can own.
  std::vector<LedgerOrder> late;
  for (const LedgerOrder& order : ledger.unsettled()) {
    if (order.state != LedgerOrder::State::unknown || !ledger.overdue(order.client_id, now)) continue;
    if (order.role == LedgerOrder::Role::exit && !entry_proven) continue;
    late.push_back(order);
  }
  if (!late.empty()) {
    try {
      const auto bound = isolated_binding();
      double since = double_of(loose::member(intent, "submitted_at"), now);
      for (const LedgerOrder& order : late) {
        if (order.sent_at > 0) since = std::min(since, order.sent_at);
      }
      const std::vector<Json> fills =
          bound->api->trade_history(bound->symbol, static_cast<std::int64_t>((since - 60.0) * 1000));
      for (const LedgerOrder& order : late) {
        const bool opens = order.role == LedgerOrder::Role::entry;
        const std::string direction = (order.side == "LONG") == opens ? "BUY" : "SELL";
        Decimal filled = 0;
        for (const Json& fill : fills) {
          const bool mine =
              client_id(fill) == order.client_id || (!order.order_id.empty() && order_id(fill) == order.order_id);
          if (mine && loose::upper(loose::text(loose::member(fill, "side"))) == direction) {
            filled += decimal_of(fill, {"qty", "fillSz"});
          }
        }
        Json event{{"event", "own_order_settled"}, {"client_id", order.client_id}, {"role", opens ? "entry" : "exit"}};
        if (filled > 0) {
          ledger.settle(order.client_id, filled, now);
          event["filled"] = decimal::format(filled);
          event["from"] = "trade_history";
        } else if (order.sent_at <= 0) {
          continue;  // a record an older file kept: only the venue's own word settles it
        } else if (opens || held_on(order.side) >= ledger.own(order.side) ||
                   (!order.seen && order.purpose != "close")) {
          // No fill in the history and, for an exit, nothing gone from the position, or a resting
          // stop or take-profit the venue never showed (every pass lists the book): not filled.
          ledger.settle(order.client_id, Decimal(0), now);
          event["filled"] = "0";
          event["from"] = "no_fill_found";
          logger_->warn("Own order {} settled as not filled: no lookup answered within the settle window",
                        order.client_id);
        } else {
          // The position fell and the history cannot tell whose it was: the exit took what it asked for.
          const Decimal taken = order.ordered > 0 ? order.ordered : ledger.own(order.side);
          ledger.settle(order.client_id, taken, now);
          event["filled"] = decimal::format(taken);
          event["from"] = "position_fell";
          logger_->warn(
              "Own exit {} settled as filled: the position fell and no lookup answered within the settle window",
              order.client_id);
        }
        _log("orders", event);
      }
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const std::exception& error) {
      if (request_stop_requested()) throw;
      logger_->warn("Own fills unavailable to settle late orders: {}", error.what());
    }
  }

  // Read after the rows above: a position below the own part lowers it, a flat or flipped side ends it.
  for (const char* on : {"LONG", "SHORT"}) ledger.observe_position(on, held_on(on), read_at);
  ledger.prune(now);
  Json held_now = Json::object();
  {
    std::lock_guard guard(iso_mutex_);
    for (const char* on : {"LONG", "SHORT"}) {
      last_held_[on] = held_on(on);
      held_now[on] = decimal::format(held_on(on));
    }
    std::erase_if(left_without_drop_, [&](const std::string& id) {
      const LedgerOrder* order = ledger.find(id);
      return !order || order->state != LedgerOrder::State::unknown;
    });
  }
  const bool held_changed = loose::member(intent, "last_held") != held_now;
  if (held_changed) intent["last_held"] = held_now;
  if (held_changed || ledger.to_json() != before || ledger.trusted() != trusted_before) {
    reset_ledger(std::move(ledger));
    set_intent(intent);
    _save();
  }
  return out;
}

ExchangeEngine::OwnPosition ExchangeEngine::_protection_owner(const std::vector<Json>& positions,
                                                              const std::vector<Json>& orders, Json& intent) {
  const auto executor = bound_executor();
  if (!executor) throw ExchangeAPIError("交易所连接尚未核验，无法确认可安全退出的本策略订单");
  if (positions.size() > 1) throw ExchangeAPIError(kNotOwn);
  const std::string side = loose::upper(loose::text(loose::member(loose::member(intent, "plan"), "side")));
  OwnPosition out;
  // A position on the other side holds nothing of the program's long (or short).
  const bool flipped = positions.size() == 1 && protection::position_side_of(positions.front()) != side;
  out.position = flipped ? positions.front() : _position_for_side(positions, side);
  out.held = flipped ? Decimal(0) : held_of(out.position);
  const LedgerRead read = sync_own_ledger(*executor, positions, orders, intent, now(), true);
  const OwnLedger ledger = own_ledger();
  const protection::OwnView view = ledger.view(side, out.held, now());
  const LedgerOrder* entry = ledger.find(loose::text(loose::member(intent, "client_id")));
  const Decimal entry_filled = entry ? entry->filled : Decimal(0);
  if (entry_filled <= 0 && view.proven <= 0 && view.protect <= 0) {
    if (read.entry_error) std::rethrow_exception(read.entry_error);
    throw ExchangeAPIError(kNotOwn);
  }
  out.own = view.protect;
  out.sure = view.close;
  out.proven = view.proven;
  out.whole = view.whole;
  out.unproven = view.unproven || !ledger.trusted();
  out.ended = view.proven <= 0 && view.protect <= 0;
  {
    std::lock_guard guard(iso_mutex_);
    for (const LedgerOrder& order : ledger.unsettled()) {
      if (order.side != side || order.state != LedgerOrder::State::unknown) continue;
      if (order.purpose == "close") out.close_unknown = true;
      // An own exit that stood at the venue (or fired) and left it unread while the position fell
      // may have filled, also where the user's volume hides the fall: sized as if it did, so
      // nothing covers what may be the user's. One already unread at a restart counts as filled.
      if (order.role == LedgerOrder::Role::exit && order.seen && !left_without_drop_.count(order.client_id)) {
        out.exit_left = true;
      }
    }
  }
  if (out.exit_left) {
    out.own = std::min(out.own, view.close);
    out.whole = false;
  }
  const bool read_fill =
      read.entry_status.is_object() && decimal_of(read.entry_status, {"executedQty", "accFillSz"}) > 0;
  if ((entry && entry->state == LedgerOrder::State::final) || read_fill) {
    out.confirmed = true;
    out.status = read.entry_status;
  } else {
    // Protected from other evidence; the details (fill, remainder, journal) wait for the entry's read.
    out.error = read.entry_error
                    ? read.entry_error
                    : std::make_exception_ptr(ExchangeAPIError("本策略入场成交回报待确认，止损已按成交证据放置"));
  }
  if (out.confirmed) {
    intent["entry_remainder_live"] = out.status.is_object() && kWorking.count(status_text(out.status)) > 0;
    if (out.status.is_object()) {
      add_owned_id(intent, order_id(out.status));
      intent["entry_state"] = status_text(out.status);
    }
  }
  return out;
}

LimitExchangeExecutor::OwnAmounts ExchangeEngine::own_now(const Json& position, const std::vector<Json>& orders) {
  Json pending = intent();
  const OwnPosition owner = _protection_owner({position}, orders, pending);
  set_intent(pending);
  // Known: the own part (an own entry of unknown outcome counts as own); sure: as if every own
  // exit of unknown outcome filled.
  return {std::min(std::max(owner.proven, owner.own), owner.held), owner.sure};
}

void ExchangeEngine::recover_own_stop(LimitExchangeExecutor& executor, const Json& pending,
                                      const pure_ai::TradePlan& plan, const std::optional<Decimal>& proven) {
  // Whatever the venue holds once the own part ended is the user's.
  if (pending.value("own_closed", false) == true) return set_cover(Cover::foreign);
  const OwnLedger ledger = own_ledger();
  const LedgerOrder* entry = ledger.find(loose::text(loose::member(pending, "client_id")));
  const std::string side = loose::upper(plan.side);
  Decimal exited = 0;
  std::optional<Decimal> fill = proven;
  if (entry && entry->filled > 0) {
    // What the ledger no longer counts as own of that fill: its exits' fills, the user's hand close.
    exited = std::max(Decimal(0), entry->filled - ledger.own(side));
    if (!fill) fill = entry->filled;
  }
  if (executor.recover_stop(pending, plan, fill, exited)) return set_cover(Cover::covered);
  // False is flat, or an own part the ledger shows used up (then the rest is the user's).
  set_cover(exited > 0 ? Cover::unknown : Cover::flat);
}

bool ExchangeEngine::end_flat_own_part(LimitExchangeExecutor& executor, const std::vector<Json>& orders,
                                       bool had_fill) {
  std::vector<Json> left;
  for (const Json& row : orders) {
    if (!executor.owns(row)) continue;
    // A resting entry is still waiting for its first fill unless the trade already had one.
    if (client_id(row).starts_with(executor.prefix() + "e") && !had_fill) continue;
    left.push_back(row);
  }
  if (left.empty()) return false;
  for (const Json& row : left) {
    try {
      executor.cancel(row);
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const std::exception& error) {
      if (request_stop_requested()) throw;
      logger_->warn("Own order {} over the flat symbol not cancelled yet: {}", client_id(row), error.what());
    }
  }
  _log("orders", Json{{"event", "own_orders_cancelled_on_flat_side"}, {"count", left.size()}});
  return true;
}

std::optional<Decimal> ExchangeEngine::own_fill_evidence(const std::vector<Json>& orders, const Json& intent,
                                                         const std::string& side) {
  const auto bound = isolated_binding();
  if (!bound || !bound->executor) return std::nullopt;
  const std::string id = loose::text(loose::member(intent, "client_id"));
  const std::string entry_side = side == "LONG" ? "BUY" : "SELL";
  // The entry still listed with a fill.
  for (const Json& row : orders) {
    if (client_id(row) != id) continue;
    const Decimal filled = decimal_of(row, {"executedQty", "accFillSz"});
    if (filled > 0) return filled;
  }
  // A fired own conditional entry: its child is the program's fill.
  try {
    const Json fired = bound->executor->fired_entry(id);
    if (fired.is_object() && loose::text(loose::member(fired, "side")) == entry_side) {
      if (auto quantity = decimal::from_json(loose::member(fired, "quantity")); quantity && *quantity > 0)
        return *quantity;
    }
  } catch (const std::exception& error) {
    if (request_stop_requested()) throw;
    logger_->warn("Own conditional entry unavailable: {}", error.what());
  }
  // Own fills.
  try {
    std::set<std::string> known;
    for (const Json& item : loose::member(intent, "owned_order_ids")) known.insert(loose::text(item));
    if (auto order = loose::text(loose::member(intent, "order_id")); !order.empty()) known.insert(order);
    const double since = double_of(loose::member(intent, "submitted_at"), now()) - 60.0;
    Decimal total = 0;
    for (const Json& fill : bound->api->trade_history(bound->symbol, static_cast<std::int64_t>(since * 1000))) {
      if (!known.count(order_id(fill)) && client_id(fill) != id) continue;
      if (loose::upper(loose::text(loose::member(fill, "side"))) != entry_side) continue;
      total += decimal_of(fill, {"qty", "fillSz"});
    }
    if (total > 0) return total;
  } catch (const std::exception& error) {
    if (request_stop_requested()) throw;
    logger_->warn("Own fills unavailable: {}", error.what());
  }
  return std::nullopt;
}

}  // namespace brightloom::qorv_exchange
