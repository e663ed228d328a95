#include "brightloom/exchange/exchange_protection_ledger.h"

#include <algorithm>
#include <set>

#include "brightloom/exchange/exchange_protection.h"

namespace brightloom::protection {
namespace {

std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (row_has_text(row, key)) return loose::trim(loose::text(row[key]));
  }
  return {};
}

std::optional<Decimal> first_decimal(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (row_has_text(row, key)) return decimal::from_json(row[key]);
  }
  return std::nullopt;
}

Decimal positive(const Decimal& value) { return std::max(Decimal(0), value); }

const char* role_text(LedgerOrder::Role role) { return role == LedgerOrder::Role::exit ? "exit" : "entry"; }

const char* state_text(LedgerOrder::State state) {
  switch (state) {
    case LedgerOrder::State::open:
      return "open";
    case LedgerOrder::State::final:
      return "final";
    case LedgerOrder::State::unknown:
      break;
  }
  return "unknown";
}

Decimal decimal_of(const Json& row, const char* key) {
  const Json* value = loose::find_member(row, key);
  if (!value) return Decimal(0);
  return decimal::from_json(*value).value_or(Decimal(0));
}

}  // namespace

OrderState read_order_state(const Json& row) {
  OrderState state;
  if (!row.is_object()) return state;
  const std::string status = loose::upper(first_text(row, {"status", "state", "algoStatus"}));
  state.filled = positive(first_decimal(row, {"executedQty", "accFillSz", "actualSz"}).value_or(Decimal(0)));
  static const std::set<std::string> open = {"NEW", "PARTIALLY_FILLED", "LIVE"};
  static const std::set<std::string> final = {"FILLED",   "CANCELED",         "CANCELLED",   "EXPIRED",
                                              "REJECTED", "EXPIRED_IN_MATCH", "MMP_CANCELED", "ORDER_FAILED"};
  if (open.count(status)) {
    state.status = OrderState::Status::open;
  } else if (final.count(status)) {
    state.status = OrderState::Status::final;
  } else if (status == "EFFECTIVE" || status == "TRIGGERED" || status == "FINISHED") {
    state.triggered = true;  // fired: the order it became carries the fill
  } else if (status.empty() && row_has_text(row, "ordId") && !row_has_text(row, "state")) {
    state.status = OrderState::Status::open;  // an OKX place answer: accepted, fills read later
  }
  return state;
}

const LedgerOrder* OwnLedger::find(const std::string& client_id) const {
  for (const LedgerOrder& order : orders_) {
    if (order.client_id == client_id) return &order;
  }
  return nullptr;
}

LedgerOrder* OwnLedger::find(const std::string& client_id) {
  return const_cast<LedgerOrder*>(static_cast<const OwnLedger&>(*this).find(client_id));
}

void OwnLedger::record_send(LedgerOrder order, double now) {
  if (order.client_id.empty() || find(order.client_id)) return;
  order.state = LedgerOrder::State::unknown;
  order.filled = positive(order.filled);
  if (order.sent_at <= 0) order.sent_at = now;
  order.unknown_since = now;
  orders_.push_back(std::move(order));
}

void OwnLedger::refused(const std::string& client_id) {
  LedgerOrder* order = find(client_id);
  if (!order || order->state == LedgerOrder::State::final) return;
  order->state = LedgerOrder::State::final;
  order->seen = true;
  if (order->filled <= 0) end_children(client_id);
}

void OwnLedger::end_children(const std::string& client_id) {
  // What hangs on an order that never filled never stands either.
  for (LedgerOrder& child : orders_) {
    if (child.parent == client_id && !child.seen && child.filled == 0) child.state = LedgerOrder::State::final;
  }
}

bool OwnLedger::apply(const std::string& client_id, const OrderState& state, double read_at) {
  LedgerOrder* order = find(client_id);
  if (!order) return false;
  bool changed = !order->seen;
  order->seen = true;
  if (order->state == LedgerOrder::State::final) return changed;  // the venue's final word stands
  const Decimal fresh = positive(state.filled - order->filled);
  if (fresh > 0) {
    order->filled = state.filled;
    Decimal& own = own_[order->side];
    if (order->role == LedgerOrder::Role::entry) {
      own += fresh;
      double& at = fill_read_at_[order->side];
      at = std::max(at, read_at);
    } else {
      own = positive(own - fresh);
    }
    changed = true;
  }
  LedgerOrder::State next = order->state;
  if (state.status == OrderState::Status::final) {
    next = LedgerOrder::State::final;
  } else if (state.status == OrderState::Status::open) {
    next = LedgerOrder::State::open;
  } else if (state.triggered && order->state != LedgerOrder::State::unknown) {
    next = LedgerOrder::State::unknown;  // fired: its fill is to be read
    order->unknown_since = read_at;
  }
  if (next != order->state) {
    order->state = next;
    changed = true;
    if (next == LedgerOrder::State::final && order->filled <= 0) end_children(client_id);
  }
  return changed;
}

void OwnLedger::left_book(const std::string& client_id, double now) {
  LedgerOrder* order = find(client_id);
  if (!order || order->state != LedgerOrder::State::open) return;
  order->state = LedgerOrder::State::unknown;
  order->unknown_since = now;
}

bool OwnLedger::overdue(const std::string& client_id, double now) const {
  const LedgerOrder* order = find(client_id);
  return order && order->state == LedgerOrder::State::unknown && now - order->unknown_since > kSettleSeconds;
}

bool OwnLedger::not_found(const std::string& client_id, double now) {
  if (!overdue(client_id, now)) return false;
  find(client_id)->state = LedgerOrder::State::final;
  if (find(client_id)->filled <= 0) end_children(client_id);
  return true;
}

void OwnLedger::settle(const std::string& client_id, const Decimal& filled, double read_at) {
  OrderState state;
  state.status = OrderState::Status::final;
  state.filled = positive(filled);
  apply(client_id, state, read_at);
}

bool OwnLedger::exit_unknown(std::string_view side) const {
  return std::any_of(orders_.begin(), orders_.end(), [&](const LedgerOrder& order) {
    return order.side == side && order.role == LedgerOrder::Role::exit && order.state == LedgerOrder::State::unknown;
  });
}

bool OwnLedger::observe_position(std::string_view side, const Decimal& held, double read_at) {
  const auto found = own_.find(side);
  if (found == own_.end() || found->second <= 0) return false;
  const Decimal position = positive(held);
  if (position >= found->second) return false;
  if (position > 0 && exit_unknown(side)) return false;  // an own exit may explain the drop: wait for its record
  const auto fill = fill_read_at_.find(side);
  if (fill != fill_read_at_.end() && fill->second > read_at) return false;  // the read predates a fill
  found->second = position;
  return true;
}

Decimal OwnLedger::own(std::string_view side) const {
  const auto found = own_.find(side);
  return found == own_.end() ? Decimal(0) : found->second;
}

OwnView OwnLedger::view(std::string_view side, const Decimal& held, double now) const {
  OwnView view;
  const Decimal position = positive(held);
  view.proven = own(side);
  Decimal pending_entries = 0;
  Decimal pending_exits = 0;
  bool exit_takes_all = false;
  for (const LedgerOrder& order : orders_) {
    if (order.side != side || order.state != LedgerOrder::State::unknown) continue;
    view.settling = true;
    const bool late = now - order.unknown_since > kSettleSeconds;
    if (late) view.unproven = true;
    if (order.role == LedgerOrder::Role::entry) {
      if (!late) pending_entries += positive(order.ordered - order.filled);
    } else if (order.ordered <= 0) {
      exit_takes_all = true;
    } else {
      pending_exits += positive(order.ordered - order.filled);
    }
  }
  // As if every exit of unknown outcome filled: what stays the program's for certain.
  const Decimal after_exits = exit_takes_all ? Decimal(0) : positive(view.proven - pending_exits);
  view.close = std::min(after_exits, position);
  if (view.settling && position < view.proven && (pending_exits > 0 || exit_takes_all)) {
    view.protect = view.close;  // the drop may be the exit's: never cover more than could stay own
  } else {
    view.protect = std::min(Decimal(view.proven + pending_entries), position);
  }
  view.whole = !view.settling && position > 0 && view.proven >= position;
  return view;
}

std::vector<LedgerOrder> OwnLedger::unsettled() const {
  std::vector<LedgerOrder> out;
  for (const LedgerOrder& order : orders_) {
    if (order.state != LedgerOrder::State::final) out.push_back(order);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LedgerOrder& a, const LedgerOrder& b) { return a.sent_at < b.sent_at; });
  return out;
}

void OwnLedger::prune(double now, double keep_seconds) {
  std::erase_if(orders_, [&](const LedgerOrder& order) {
    return order.state == LedgerOrder::State::final && order.sent_at > 0 && now - order.sent_at > keep_seconds;
  });
}

Json OwnLedger::to_json() const {
  Json own = Json::object();
  for (const auto& [side, quantity] : own_) own[side] = decimal::format(quantity);
  Json reads = Json::object();
  for (const auto& [side, at] : fill_read_at_) reads[side] = at;
  Json orders = Json::array();
  for (const LedgerOrder& order : orders_) {
    orders.push_back(Json{{"client_id", order.client_id},
                          {"side", order.side},
                          {"role", role_text(order.role)},
                          {"state", state_text(order.state)},
                          {"ordered", decimal::format(order.ordered)},
                          {"filled", decimal::format(order.filled)},
                          {"sent_at", order.sent_at},
                          {"unknown_since", order.unknown_since},
                          {"seen", order.seen},
                          {"conditional", order.conditional},
                          {"parent", order.parent},
                          {"order_id", order.order_id},
                          {"purpose", order.purpose}});
  }
  return Json{{"version", 1}, {"trusted", trusted_}, {"own", own}, {"fill_read_at", reads}, {"orders", orders}};
}

OwnLedger OwnLedger::from_json(const Json& value) {
  OwnLedger ledger;
  if (!value.is_object() || loose::integer_or(loose::member(value, "version"), 0) < 1) {
    ledger.trusted_ = false;
    return ledger;
  }
  const Json& trusted = loose::member(value, "trusted");
  ledger.trusted_ = trusted.is_null() || loose::truthy(trusted);
  const Json& own = loose::member(value, "own");
  if (own.is_object()) {
    for (const auto& [side, quantity] : own.items()) {
      const Decimal parsed = positive(decimal::from_json(quantity).value_or(Decimal(0)));
      if (parsed > 0) ledger.own_[side] = parsed;
    }
  }
  const Json& reads = loose::member(value, "fill_read_at");
  if (reads.is_object()) {
    for (const auto& [side, at] : reads.items()) ledger.fill_read_at_[side] = loose::number_or(at, 0.0);
  }
  const Json& orders = loose::member(value, "orders");
  if (orders.is_array()) {
    for (const Json& row : orders) {
      if (!row.is_object()) continue;
      LedgerOrder order;
      order.client_id = loose::text(loose::member(row, "client_id"));
      if (order.client_id.empty()) continue;
      order.side = loose::upper(loose::text(loose::member(row, "side")));
      order.role = loose::text(loose::member(row, "role")) == "exit" ? LedgerOrder::Role::exit : LedgerOrder::Role::entry;
      const std::string state = loose::text(loose::member(row, "state"));
      order.state = state == "final"  ? LedgerOrder::State::final
                    : state == "open" ? LedgerOrder::State::open
                                      : LedgerOrder::State::unknown;
      order.ordered = positive(decimal_of(row, "ordered"));
      order.filled = positive(decimal_of(row, "filled"));
      order.sent_at = loose::number_or(loose::member(row, "sent_at"), 0.0);
      order.unknown_since = loose::number_or(loose::member(row, "unknown_since"), order.sent_at);
      order.seen = loose::truthy(loose::member(row, "seen"));
      order.conditional = loose::truthy(loose::member(row, "conditional"));
      order.parent = loose::text(loose::member(row, "parent"));
      order.order_id = loose::text(loose::member(row, "order_id"));
      order.purpose = loose::text(loose::member(row, "purpose"));
      ledger.orders_.push_back(std::move(order));
    }
  }
  return ledger;
}

}  // namespace brightloom::protection
