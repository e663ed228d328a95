// The ladder's own part from the venue's records, kept as the shared own ledger: every order the
// bridge sends is registered under its client id (levels as entries; closes, stops and take-profits
// as exits) and the records file saved before it goes out; the venue's open orders and, once an
// order has left the book, its lookup by client id (past the settle window the trade history)
// settle it. Only the ladder's own fills raise its part; a position seen below it lowers it.
#include <algorithm>
#include <set>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/martingale/runtime_state.h"

namespace brightloom {
namespace {

using protection::LedgerOrder;
using protection::OrderState;

constexpr const char* kLedgerKey = "own_ledger";
constexpr const char* kAttachedKey = "attached_stops";

// Tries the key names in order and returns the first id that is not blank after trimming, so one
// function serves plain and conditional rows of both venues. A row with none of them yields an
// empty string.
std::string client_id_of(const Json& row) {
  for (const char* key : {"clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"}) {
    const std::string id = loose::trim(loose::text(loose::member(row, key)));
    if (!id.empty()) return id;
  }
  return {};
}

std::string order_id_of(const Json& row) {
  for (const char* key : {"algoId", "orderId", "ordId"}) {
    const std::string id = loose::trim(loose::text(loose::member(row, key)));
    if (!id.empty() && id != "0") return id;
  }
  return {};
}

const Json& first_row(const Json& found) {
  static const Json none;
  if (found.is_array()) return found.empty() ? none : found.front();
  return found;
}

bool is_conditional_row(const Json& row) {
  if (loose::truthy(loose::member(row, "_algo"))) return true;
  return loose::find_member(row, "algoId") != nullptr && loose::find_member(row, "ordId") == nullptr &&
         loose::find_member(row, "orderId") == nullptr;
}

// Epoch milliseconds of a trade-history row (Binance "time", OKX "ts").
double trade_ms(const Json& row) { return loose::finite_or(exchange_martingale_field(row, "time", "ts"), 0.0); }

// The position side a trade-history row closes: a sell closes LONG, a buy SHORT, by the row's
// explicit position side where it has one.
std::string side_closed_by(const Json& row) {
  const std::string marker = loose::upper(loose::text(exchange_martingale_field(row, "positionSide", "posSide")));
  const bool sell = loose::upper(loose::text(loose::member(row, "side"))) == "SELL";
  if (marker == "LONG") return sell ? "LONG" : "";
  if (marker == "SHORT") return sell ? "" : "SHORT";
  return sell ? "LONG" : "SHORT";
}

// Drops the records `drop` names, keeping everything else of the ledger as it was.
void drop_orders(protection::OwnLedger& ledger, const std::set<std::string>& drop);

// An exit's new fill waits while a level of its side is of unknown outcome: the own part is floored
// at 0, so a fill applied before the level's fill it closed would be lost.
bool exit_fill_waits(const protection::OwnLedger& ledger, const LedgerOrder& order, const Decimal& filled) {
  if (order.role != LedgerOrder::Role::exit || filled <= order.filled) return false;
  const std::vector<LedgerOrder> open = ledger.unsettled();
  return std::any_of(open.begin(), open.end(), [&](const LedgerOrder& other) {
    return other.side == order.side && other.role == LedgerOrder::Role::entry &&
           other.state == LedgerOrder::State::unknown;
  });
}

// The attached stops of levels that ended unfilled: they never come to stand.
std::set<std::string> stranded_children(const protection::OwnLedger& ledger) {
  std::set<std::string> out;
  for (const LedgerOrder& order : ledger.orders()) {
    if (order.parent.empty() || order.filled > 0) continue;
    const LedgerOrder* parent = ledger.find(order.parent);
    if (parent && parent->state == LedgerOrder::State::final && parent->filled <= 0) out.insert(order.client_id);
  }
  return out;
}

void drop_orders(protection::OwnLedger& ledger, const std::set<std::string>& drop) {
  if (drop.empty()) return;
  Json value = ledger.to_json();
  Json kept = Json::array();
  for (const Json& row : value["orders"]) {
    if (!drop.contains(loose::text(loose::member(row, "client_id")))) kept.push_back(row);
  }
  value["orders"] = std::move(kept);
  const bool trusted = ledger.trusted();
  ledger = protection::OwnLedger::from_json(value);
  ledger.set_trusted(trusted);
}

// The own levels the saved plan's events name: every answered placement whose order carries a
// client id of the session.
std::vector<LedgerOrder> saved_plan_levels(const Json& plan, std::string_view session) {
  std::vector<LedgerOrder> out;
  const Json& events = loose::member(plan, "lifecycle_events");
  if (!events.is_array()) return out;
  for (const Json& event : events) {
    if (!event.is_object()) continue;
    const Json& order = loose::member(loose::member(loose::member(event, "detail"), "ack"), "order");
    if (!order.is_object()) continue;
    const std::string id = client_id_of(order);
    const std::string side = loose::upper(loose::text(loose::member(event, "side")));
    if (id.empty() || !id.starts_with(session) || (side != "LONG" && side != "SHORT")) continue;
    LedgerOrder level;
    level.client_id = id;
    level.side = side;
    level.role = LedgerOrder::Role::entry;
    level.ordered = decimal::from_json(loose::member(order, "origQty")).value_or(Decimal(0));
    level.order_id = order_id_of(order);
    level.purpose = "level";
    out.push_back(std::move(level));
  }
  return out;
}

}  // namespace

std::filesystem::path ExchangeMartingaleBridge::own_file(const ExchangeMartingaleBinding& binding) const {
  return scope_of(binding).data_root() / EXCHANGE_MARTINGALE_OWN_ORDERS_FILE;
}

void ExchangeMartingaleBridge::own_load(const ExchangeMartingaleBinding& binding,
                                        const std::vector<ExchangeOrderRow>& listed) {
  // Read under the lock: a worker's registration never falls between this read and the swap. The
  // ledger of a session already loaded is newer than its file (every change is saved from it).
  std::lock_guard lock(own_mutex_);
  if (own_session_ == binding.session) return;
  bool blocked = false;
  std::optional<Json> saved;
  try {
    // A damaged file is set aside before anything is written over it.
    saved = read_json_for_rewrite(
        own_file(binding), [](const Json& value) { return value.is_object(); }, clock_,
        [this](const std::filesystem::path& damaged, const std::filesystem::path& moved) {
          logger_->warn("Exchange martingale own orders file {} unreadable, set aside as {}", damaged.string(),
                        moved.string());
        });
  } catch (const std::exception& error) {
    blocked = true;
    logger_->error("Exchange martingale own orders file unreadable and not set aside, it stays as it is: {}",
                   error.what());
  }
  const bool ours = saved && saved->is_object() && loose::text(loose::member(*saved, "session")) == binding.session;
  protection::OwnLedger ledger =
      protection::OwnLedger::from_json(ours ? loose::member(*saved, kLedgerKey) : Json(nullptr));
  if (!ledger.trusted()) {
    // Nothing is own until the venue's records prove it: every order known to have been sent is
    // registered as of unknown outcome since long ago (past the settle window, so it counts for
    // nothing), and looked up by its client id.
    std::vector<LedgerOrder> known;
    const bool older = ours && loose::member(*saved, "orders").is_array();
    if (older) {
      // The records of an older version: every order it sent, by client id.
      for (const Json& row : loose::member(*saved, "orders")) {
        LedgerOrder order;
        order.client_id = loose::text(loose::member(row, "client_id"));
        order.side = loose::upper(loose::text(loose::member(row, "side")));
        if (order.client_id.empty() || (order.side != "LONG" && order.side != "SHORT")) continue;
        order.role =
            loose::text(loose::member(row, "role")) == "exit" ? LedgerOrder::Role::exit : LedgerOrder::Role::entry;
        order.ordered = decimal::from_json(loose::member(row, "ordered")).value_or(Decimal(0));
        order.conditional = loose::truthy(loose::member(row, "conditional"));
        order.parent = loose::text(loose::member(row, "parent"));
        known.push_back(std::move(order));
      }
    } else {
      // No records of this session (a ladder begun by an older version, a lost or damaged file):
      // the levels the saved plan names.
      const std::optional<Json> state = try_read_json(scope_of(binding).data_root() / martingale::RUNTIME_STATE_FILE);
      if (state && state->is_object())
        known = saved_plan_levels(loose::member(*state, "martingale_plan"), binding.session);
    }
    // What stands on the venue under the session's ids is the ladder's own too.
    for (const Json& row : listed) {
      LedgerOrder order;
      order.client_id = client_id_of(row);
      order.side = exchange_martingale_order_side(row, binding.session);
      if (order.client_id.empty()) continue;
      const bool exit = exchange_martingale_is_take_profit(row, binding.session) ||
                        loose::upper(loose::text(loose::member(row, "type"))) == "STOP_MARKET" ||
                        is_conditional_row(row);
      order.role = exit ? LedgerOrder::Role::exit : LedgerOrder::Role::entry;
      order.ordered =
          exit ? Decimal(0) : decimal::from_json(exchange_martingale_field(row, "origQty", "sz")).value_or(Decimal(0));
      order.conditional = is_conditional_row(row);
      order.order_id = order_id_of(row);
      known.push_back(std::move(order));
    }
    for (LedgerOrder& order : known) {
      if (order.purpose.empty()) order.purpose = order.role == LedgerOrder::Role::entry ? "level" : "exit";
      ledger.record_send(std::move(order), 0.0);
    }
    if (!ledger.orders().empty()) {
      logger_->warn(
          "Exchange martingale own records of session {} {}: {} orders of the ladder are looked up on the "
          "venue; what stays unproven counts as the user's",
          binding.session, older ? "are of an older version" : "are missing or damaged", ledger.orders().size());
    }
  }
  own_attached_.clear();
  if (ours && ledger.trusted()) {
    const Json& attached = loose::member(*saved, kAttachedKey);
    if (attached.is_object()) {
      for (const auto& [level, stop] : attached.items()) {
        if (ledger.find(level) && stop.is_string()) own_attached_[level] = stop.get<std::string>();
      }
    }
  }
  own_session_ = binding.session;
  // Only where the last run may have left a ladder is there anything to prove.
  own_rebuilt_ = !ledger.trusted() && !ledger.orders().empty();
  own_ = std::move(ledger);
  own_file_blocked_ = blocked;
  own_save_locked(binding);
}

void ExchangeMartingaleBridge::own_save_locked(const ExchangeMartingaleBinding& binding) {
  if (own_file_blocked_) return;
  own_.prune(now_seconds());
  std::erase_if(own_attached_, [&](const auto& entry) {
    const LedgerOrder* level = own_.find(entry.first);
    return !level || (level->state == LedgerOrder::State::final && level->filled <= 0);
  });
  Json attached = Json::object();
  for (const auto& [level, stop] : own_attached_) attached[level] = stop;
  try {
    write_json_atomic(
        own_file(binding),
        Json{{"session", binding.session}, {kLedgerKey, own_.to_json()}, {kAttachedKey, std::move(attached)}});
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale own orders not saved: {}", error.what());
  }
}

void ExchangeMartingaleBridge::own_register(const ExchangeMartingaleBinding& binding, LedgerOrder order,
                                            const std::string& attached) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  if (!attached.empty()) own_attached_[order.client_id] = attached;
  own_.record_send(std::move(order), now_seconds());
  own_save_locked(binding);
}

void ExchangeMartingaleBridge::own_answered(const ExchangeMartingaleBinding& binding, const std::string& client_id,
                                            const Json* reply) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session || !own_.find(client_id)) return;
  if (!reply) {
    // The venue said no: nothing of it stands, nor of what hangs on it, and no record is kept.
    own_.refused(client_id);
    std::set<std::string> drop{client_id};
    for (const LedgerOrder& order : own_.orders()) {
      if (order.parent == client_id && order.state == LedgerOrder::State::final && order.filled <= 0) {
        drop.insert(order.client_id);
      }
    }
    drop_orders(own_, drop);
  } else {
    const Json& row = first_row(*reply);
    if (LedgerOrder* order = own_.find(client_id); order && order->order_id.empty()) order->order_id = order_id_of(row);
    OrderState state = protection::read_order_state(row);
    if (state.status == OrderState::Status::unknown && !state.triggered) state.status = OrderState::Status::open;
    const double now = now_seconds();
    own_.apply(client_id, state, now);
    drop_orders(own_, stranded_children(own_));
  }
  own_save_locked(binding);
}

void ExchangeMartingaleBridge::own_cancelled(const ExchangeMartingaleBinding& binding, const std::string& client_id,
                                             bool conditional, const Json& reply) {
  std::lock_guard lock(own_mutex_);
  LedgerOrder* order = own_session_ == binding.session ? own_.find(client_id) : nullptr;
  if (!order || order->state == LedgerOrder::State::final) return;
  const double now = now_seconds();
  const OrderState state = protection::read_order_state(first_row(reply));
  if (state.status == OrderState::Status::final) {
    own_.apply(client_id, state, now);
  } else if (conditional) {
    // A stop the venue cancelled had not fired (a fired one can no longer be cancelled): it ends
    // with nothing filled.
    own_.settle(client_id, order->filled, now);
  } else {
    return;  // a limit order may have filled in part before: its lookup tells
  }
  drop_orders(own_, stranded_children(own_));
  own_save_locked(binding);
}

ExchangeMartingaleBridge::Lookup ExchangeMartingaleBridge::look_up(const ExchangeMartingaleBinding& binding,
                                                                   const LedgerOrder& order) {
  ExchangeAPI& api = *binding.api;
  const bool okx = binding.exchange == "okx";
  Lookup out;
  try {
    if (!order.conditional) {
      const Json found = okx ? api.request("GET", "/api/v5/trade/order",
                                           Json{{"instId", binding.symbol}, {"clOrdId", order.client_id}})
                             : api.request("GET", "/fapi/v1/order",
                                           Json{{"symbol", binding.symbol}, {"origClientOrderId", order.client_id}});
      const Json& row = first_row(found);
      if (!row.is_object()) return Lookup{Lookup::Kind::not_found, {}, {}};
      out.kind = Lookup::Kind::row;
      out.state = protection::read_order_state(row);
      out.order_id = order_id_of(row);
      return out;
    }
    // A conditional order fills through a child order: its fills are the child's.
    const Json found = okx ? api.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", order.client_id}})
                           : api.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", order.client_id}});
    const Json& row = first_row(found);
    if (!row.is_object()) return Lookup{Lookup::Kind::not_found, {}, {}};
    out.kind = Lookup::Kind::row;
    out.state = protection::read_order_state(row);
    out.order_id = order_id_of(row);
    std::string child;
    if (okx) {
      const Json& children = loose::member(row, "ordIdList");
      if (children.is_array() && !children.empty()) child = loose::text(children.front());
    } else {
      child = loose::text(loose::member(row, "actualOrderId"));
    }
    if (child.empty() || child == "0") return out;
    const Json child_found = okx ? api.request("GET", "/api/v5/trade/order", Json{{"instId", binding.symbol}, {"ordId", child}})
                                 : api.request("GET", "/fapi/v1/order", Json{{"symbol", binding.symbol}, {"orderId", child}});
    const Json& child_row = first_row(child_found);
    if (!child_row.is_object()) return Lookup{Lookup::Kind::failed, {}, {}};
    const OrderState filled = protection::read_order_state(child_row);
    // The fired order's fill is its child's; the child's final word ends it.
    out.state.filled = filled.filled;
    out.state.status =
        filled.status == OrderState::Status::final ? OrderState::Status::final : OrderState::Status::unknown;
    out.state.triggered = out.state.status != OrderState::Status::final;
    return out;
  } catch (const ExchangeAPIError& error) {
    if (okx ? error.venue_code() == "51603" : is_binance_order_not_found(error))
      return Lookup{Lookup::Kind::not_found, {}, {}};
    logger_->warn("Exchange martingale own order {} not looked up: {}", order.client_id, error.what());
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale own order {} not looked up: {}", order.client_id, error.what());
  }
  return Lookup{Lookup::Kind::failed, {}, {}};
}

std::optional<Decimal> ExchangeMartingaleBridge::history_fill(const ExchangeMartingaleBinding& binding,
                                                              const LedgerOrder& order) {
  const bool okx = binding.exchange == "okx";
  // Binance rows name the venue's order id only; a conditional order's fills are its child's.
  if (order.conditional || (!okx && order.order_id.empty())) return std::nullopt;
  try {
    const double since = order.sent_at > 0 ? order.sent_at - 60.0 : now_seconds() - 7 * 86400.0;
    const auto start_ms = static_cast<std::int64_t>(std::max(0.0, since) * 1000.0);
    Decimal filled{0};
    for (const Json& row : binding.api->trade_history(binding.symbol, start_ms)) {
      const bool mine = okx ? loose::text(loose::member(row, "clOrdId")) == order.client_id
                            : loose::text(loose::member(row, "orderId")) == order.order_id;
      if (mine) filled += decimal::from_json(exchange_martingale_field(row, "qty", "fillSz")).value_or(Decimal(0));
    }
    return filled;
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale trade history for own order {} not read: {}", order.client_id, error.what());
    return std::nullopt;
  }
}

bool ExchangeMartingaleBridge::own_sync(const ExchangeMartingaleBinding& binding,
                                        const std::vector<ExchangeOrderRow>& listed) {
  const double now = now_seconds();
  std::vector<LedgerOrder> pending;
  std::map<std::string, Decimal> own_before;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return false;
    for (const char* side : {"LONG", "SHORT"}) own_before[side] = own_.own(side);
  }
  own_prove(binding, listed);
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return false;
    bool changed = false;
    std::set<std::string> shown;
    // Entries first: an exit's fill applied before the fill it closed would be lost at 0.
    std::vector<const Json*> rows;
    for (const Json& row : listed) rows.push_back(&row);
    std::stable_partition(rows.begin(), rows.end(), [&](const Json* row) {
      const LedgerOrder* order = own_.find(client_id_of(*row));
      return order && order->role == LedgerOrder::Role::entry;
    });
    for (const Json* each : rows) {
      const Json& row = *each;
      const std::string id = client_id_of(row);
      LedgerOrder* order = own_.find(id);
      if (!order && !id.empty() && is_conditional_row(row)) {
        // The stop the venue set up for a filled OKX level under the id the level carried: from now
        // on that level's exit.
        LedgerOrder stop;
        stop.client_id = id;
        stop.side = exchange_martingale_order_side(row, binding.session);
        stop.role = LedgerOrder::Role::exit;
        stop.ordered = decimal::from_json(exchange_martingale_field(row, "sz", "quantity")).value_or(Decimal(0));
        stop.conditional = true;
        stop.purpose = "attached_stop";
        own_.record_send(stop, now);
        order = own_.find(id);
        changed = true;
      }
      if (!order) continue;
      shown.insert(id);
      if (order->order_id.empty()) order->order_id = order_id_of(row);
      const OrderState state = protection::read_order_state(row);
      if (exit_fill_waits(own_, *order, state.filled)) continue;
      changed = own_.apply(id, state, now) || changed;
    }
    std::set<std::string> drop;
    for (const LedgerOrder& order : own_.unsettled()) {
      if (shown.contains(order.client_id)) continue;
      // Records still to be proven are settled all together by the proof, never one by one.
      if (!own_.trusted() && order.sent_at <= 0 && order.state == LedgerOrder::State::unknown) continue;
      if (const LedgerOrder* parent = order.parent.empty() ? nullptr : own_.find(order.parent)) {
        // A stop an older version recorded with its level: it stands only once that level has
        // filled, so nothing is looked up before, and nothing is kept of a level that ended unfilled.
        if (parent->state == LedgerOrder::State::final && parent->filled <= 0) {
          drop.insert(order.client_id);
          continue;
        }
        if (parent->state != LedgerOrder::State::final || parent->filled <= 0) continue;
      }
      if (order.state == LedgerOrder::State::open) {
        own_.left_book(order.client_id, now);  // it may have filled on its way out
        changed = true;
      }
      pending.push_back(*own_.find(order.client_id));
    }
    if (!drop.empty()) {
      drop_orders(own_, drop);
      changed = true;
    }
    if (changed) own_save_locked(binding);
  }
  std::vector<std::pair<LedgerOrder, Lookup>> results;
  for (const LedgerOrder& order : pending) results.emplace_back(order, look_up(binding, order));
  // Past the settle window an order the venue cannot show is settled from the trade history.
  std::map<std::string, std::optional<Decimal>> history;
  for (const auto& [order, lookup] : results) {
    const bool overdue = now - order.unknown_since > protection::OwnLedger::kSettleSeconds;
    if (lookup.kind == Lookup::Kind::failed && overdue && order.state == LedgerOrder::State::unknown) {
      history[order.client_id] = history_fill(binding, order);
    }
  }
  std::unique_lock lock(own_mutex_);
  if (own_session_ != binding.session) return false;
  bool changed = !results.empty();
  std::stable_partition(results.begin(), results.end(),
                        [](const auto& result) { return result.first.role == LedgerOrder::Role::entry; });
  for (const auto& [order, lookup] : results) {
    LedgerOrder* current = own_.find(order.client_id);
    if (!current || current->state == LedgerOrder::State::final) continue;
    switch (lookup.kind) {
      case Lookup::Kind::row:
        if (current->order_id.empty()) current->order_id = lookup.order_id;
        if (exit_fill_waits(own_, *current, lookup.state.filled)) break;
        own_.apply(order.client_id, lookup.state, now);
        break;
      case Lookup::Kind::not_found:
        if (own_.not_found(order.client_id, now)) {
          logger_->warn("Exchange martingale own order {} never shown by the venue: settled as not filled",
                        order.client_id);
        }
        break;
      case Lookup::Kind::failed: {
        const auto found = history.find(order.client_id);
        if (found == history.end() || !found->second || exit_fill_waits(own_, *current, *found->second)) break;
        own_.settle(order.client_id, *found->second, now);
        logger_->warn("Exchange martingale own order {} settled from the trade history: {} filled{}", order.client_id,
                      decimal::format(*found->second), *found->second > 0 ? "" : " (settled as not filled)");
        break;
      }
    }
  }
  const std::set<std::string> stranded = stranded_children(own_);
  drop_orders(own_, stranded);
  if (changed || !stranded.empty()) own_save_locked(binding);
  lock.unlock();
  // A level found filled may have had its attached stop fire before any listing showed it.
  own_settle_attached(binding);
  lock.lock();
  if (own_session_ != binding.session) return false;
  bool rose = false;
  for (const char* side : {"LONG", "SHORT"}) rose = rose || own_.own(side) > own_before[side];
  return rose;
}

void ExchangeMartingaleBridge::own_settle_attached(const ExchangeMartingaleBinding& binding) {
  std::vector<LedgerOrder> stops;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return;
    for (const auto& [level_id, stop_id] : own_attached_) {
      const LedgerOrder* level = own_.find(level_id);
      if (own_.find(stop_id) || !level || level->state != LedgerOrder::State::final || level->filled <= 0) continue;
      LedgerOrder stop;
      stop.client_id = stop_id;
      stop.side = level->side;
      stop.role = LedgerOrder::Role::exit;
      stop.ordered = level->filled;
      stop.conditional = true;
      stop.parent = level_id;
      stop.purpose = "attached_stop";
      stops.push_back(std::move(stop));
    }
  }
  if (stops.empty()) return;
  std::vector<Lookup> found;
  for (const LedgerOrder& stop : stops) found.push_back(look_up(binding, stop));
  const double now = now_seconds();
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  for (std::size_t index = 0; index < stops.size(); ++index) {
    const LedgerOrder& stop = stops[index];
    const Lookup& lookup = found[index];
    if (own_.find(stop.client_id)) continue;  // a listing registered it meanwhile
    if (lookup.kind == Lookup::Kind::not_found) {
      own_attached_.erase(stop.parent);  // the venue set none up: nothing of it can close anything
      continue;
    }
    // Standing, fired or not readable yet: the level's exit from now on, settled by the venue's rows.
    own_.record_send(stop, now);
    LedgerOrder* record = own_.find(stop.client_id);
    if (lookup.kind != Lookup::Kind::row) continue;
    record->order_id = lookup.order_id;
    if (exit_fill_waits(own_, *record, lookup.state.filled)) continue;
    own_.apply(stop.client_id, lookup.state, now);
  }
  own_save_locked(binding);
}

void ExchangeMartingaleBridge::own_prove(const ExchangeMartingaleBinding& binding,
                                         const std::vector<ExchangeOrderRow>& listed) {
  std::vector<LedgerOrder> entries;
  std::vector<LedgerOrder> exits;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session || own_.trusted()) return;
    std::set<std::string> shown;
    for (const Json& row : listed) shown.insert(client_id_of(row));
    for (const LedgerOrder& order : own_.unsettled()) {
      if (order.sent_at > 0 || order.state != LedgerOrder::State::unknown || shown.contains(order.client_id)) continue;
      (order.role == LedgerOrder::Role::entry ? entries : exits).push_back(order);
    }
  }
  // Every level by its client id: what it filled is the ladder's, unless a lookup fails (then
  // nothing is proven yet, and the next pass tries again).
  std::vector<std::pair<LedgerOrder, Lookup>> found;
  for (const LedgerOrder& order : entries) {
    Lookup lookup = look_up(binding, order);
    if (lookup.kind == Lookup::Kind::failed) return;
    found.emplace_back(order, std::move(lookup));
  }
  // What closed the side since the ladder's first fill may have been its own stop or target, whose
  // records are lost: every closing fill since then counts against the own part.
  std::vector<Json> trades;
  try {
    trades = binding.api->trade_history(binding.symbol, epoch_millis(clock_.now()) - 7LL * 86400 * 1000);
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale trade history not read, the ladder's own part stays unproven: {}", error.what());
    return;
  }
  const double now = now_seconds();
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session || own_.trusted()) return;
  for (const auto& [order, lookup] : found) {
    if (LedgerOrder* current = own_.find(order.client_id); current && current->order_id.empty()) {
      current->order_id = lookup.order_id;
    }
    if (lookup.kind == Lookup::Kind::row) {
      own_.apply(order.client_id, lookup.state, now);
    } else {
      own_.not_found(order.client_id, now);
    }
  }
  // Orders whose own rows were read: their trades are in the ledger already.
  std::set<std::string> read_ids;
  std::set<std::string> read_clients;
  std::map<std::string, std::string> entry_side;  // venue order id or client id -> side
  for (const LedgerOrder& order : own_.orders()) {
    if (!order.seen) continue;
    if (!order.order_id.empty()) read_ids.insert(order.order_id);
    read_clients.insert(order.client_id);
    if (order.role == LedgerOrder::Role::entry && order.filled > 0) {
      if (!order.order_id.empty()) entry_side[order.order_id] = order.side;
      entry_side[order.client_id] = order.side;
    }
  }
  auto trade_order = [&](const Json& row) {
    return std::make_pair(loose::text(exchange_martingale_field(row, "orderId", "ordId")),
                          loose::text(loose::member(row, "clOrdId")));
  };
  std::map<std::string, double> first_fill;  // side -> the earliest own entry fill seen in the history
  for (const Json& row : trades) {
    const auto [id, client] = trade_order(row);
    auto side = entry_side.find(id);
    if (side == entry_side.end() && !client.empty()) side = entry_side.find(client);
    if (side == entry_side.end()) continue;
    const double at = trade_ms(row);
    auto [it, inserted] = first_fill.emplace(side->second, at);
    if (!inserted) it->second = std::min(it->second, at);
  }
  Decimal lowered_long{0};
  Decimal lowered_short{0};
  for (const Json& row : trades) {
    const auto [id, client] = trade_order(row);
    if (read_ids.contains(id) || (!client.empty() && read_clients.contains(client))) continue;
    const std::string side = side_closed_by(row);
    if (side.empty() || own_.own(side) <= 0) continue;
    const auto since = first_fill.find(side);
    if (since != first_fill.end() && trade_ms(row) < since->second) continue;
    const Decimal quantity = decimal::from_json(exchange_martingale_field(row, "qty", "fillSz")).value_or(Decimal(0));
    if (quantity <= 0) continue;
    LedgerOrder closing;
    closing.client_id = "history-" + loose::text(exchange_martingale_field(row, "id", "tradeId")) + "-" + id;
    closing.side = side;
    closing.role = LedgerOrder::Role::exit;
    closing.ordered = quantity;
    closing.purpose = "history";
    own_.record_send(closing, 0.0);
    own_.settle(closing.client_id, quantity, now);
    (side == "LONG" ? lowered_long : lowered_short) += quantity;
  }
  // The lost exits' fills are in the history now: their records own nothing more.
  for (const LedgerOrder& order : exits) own_.settle(order.client_id, Decimal(0), now);
  own_.set_trusted(true);
  logger_->info(
      "Exchange martingale own records of session {} proven by the venue: own LONG {} SHORT {} "
      "(closing fills since the first own fill: LONG {} SHORT {})",
      binding.session, decimal::format(own_.own("LONG")), decimal::format(own_.own("SHORT")),
      decimal::format(lowered_long), decimal::format(lowered_short));
  own_save_locked(binding);
}

void ExchangeMartingaleBridge::own_observe(const ExchangeMartingaleBinding& binding,
                                           const std::vector<ExchangePositionRow>& positions, double read_at) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  bool changed = false;
  for (const char* side : {"LONG", "SHORT"}) {
    Decimal held{0};
    for (const Json& row : positions) {
      if (exchange_martingale_position_side(row) == side) held += exchange_martingale_position_volume(row);
    }
    const Decimal before = own_.own(side);
    if (own_.observe_position(side, held, read_at)) {
      changed = true;
      logger_->info("Exchange martingale side {} holds {} below its own part {}: the own part falls to it", side,
                    decimal::format(held), decimal::format(before));
    }
  }
  if (changed) own_save_locked(binding);
}

protection::OwnView ExchangeMartingaleBridge::own_view(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                       const Decimal& held) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return {};
  return own_.view(side, held, now_seconds());
}

Decimal ExchangeMartingaleBridge::own_bound(const ExchangeMartingaleBinding& binding, std::string_view side) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return Decimal(0);
  const double now = now_seconds();
  Decimal bound = own_.own(side);
  for (const LedgerOrder& order : own_.unsettled()) {
    if (order.side != side || order.role != LedgerOrder::Role::entry) continue;
    // A level of unknown outcome past the settle window is unproven: it widens nothing.
    if (order.state == LedgerOrder::State::unknown && now - order.unknown_since > protection::OwnLedger::kSettleSeconds)
      continue;
    if (order.ordered > order.filled) bound += order.ordered - order.filled;
  }
  return bound;
}

bool ExchangeMartingaleBridge::own_levels_live(const ExchangeMartingaleBinding& binding, std::string_view side) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return false;
  const std::vector<LedgerOrder> open = own_.unsettled();
  return std::any_of(open.begin(), open.end(), [&](const LedgerOrder& order) {
    return order.side == side && order.role == LedgerOrder::Role::entry;
  });
}

bool ExchangeMartingaleBridge::own_live(const ExchangeMartingaleBinding& binding) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return false;
  for (const char* side : {"LONG", "SHORT"}) {
    if (own_.own(side) > 0) return true;
  }
  const std::vector<LedgerOrder> open = own_.unsettled();
  return std::any_of(open.begin(), open.end(), [&](const LedgerOrder& order) {
    // A level of lost records that the venue has not shown yet proves no ladder.
    const bool unproven = !own_.trusted() && order.sent_at <= 0 && order.state == LedgerOrder::State::unknown;
    return order.role == LedgerOrder::Role::entry && !unproven;
  });
}

bool ExchangeMartingaleBridge::own_rebuilt(const ExchangeMartingaleBinding& binding) const {
  std::lock_guard lock(own_mutex_);
  return own_session_ == binding.session && own_rebuilt_;
}

void ExchangeMartingaleBridge::own_forget_settled(const ExchangeMartingaleBinding& binding, std::string_view side) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session || own_.own(side) > 0) return;
  std::set<std::string> drop;
  for (const LedgerOrder& order : own_.orders()) {
    if (order.side != side) continue;
    if (order.state != LedgerOrder::State::final) return;  // something of the side may still fill
    drop.insert(order.client_id);
  }
  if (drop.empty()) return;
  drop_orders(own_, drop);
  own_save_locked(binding);
}

ExchangeMartingaleLedger ExchangeMartingaleBridge::expected_volume() const {
  const BindingPtr b = bound();
  ExchangeMartingaleLedger out;
  if (!b) return out;
  out.long_volume = own_bound(*b, "LONG");
  out.short_volume = own_bound(*b, "SHORT");
  return out;
}

ExchangeMartingaleBridge::PassRead ExchangeMartingaleBridge::read_pass(const ExchangeMartingaleBinding& binding) {
  ExchangeAPI& api = *binding.api;
  PassRead pass;
  // The own orders first, so the position read after them holds every fill they showed.
  pass.orders = split_orders(binding, api.live_orders(binding.symbol));
  pass.fill_seen = own_sync(binding, pass.orders.owned);
  pass.read_at = now_seconds();
  pass.positions = api.live_positions(binding.symbol);
  // A side grown beyond what the ladder's part and its live levels explain while those levels
  // rest may hold a fill that came between the two reads: read the own orders once more.
  bool again = false;
  for (const char* side : {"LONG", "SHORT"}) {
    Decimal held{0};
    for (const Json& row : pass.positions) {
      if (exchange_martingale_position_side(row) == side) held += exchange_martingale_position_volume(row);
    }
    std::lock_guard lock(own_mutex_);
    if (own_session_ == binding.session && held > own_.own(side)) {
      const std::vector<LedgerOrder> open = own_.unsettled();
      again = again || std::any_of(open.begin(), open.end(), [&](const LedgerOrder& order) {
                return order.side == side && order.role == LedgerOrder::Role::entry &&
                       order.state == LedgerOrder::State::open;
              });
    }
  }
  if (again) {
    pass.orders = split_orders(binding, api.live_orders(binding.symbol));
    pass.fill_seen = own_sync(binding, pass.orders.owned) || pass.fill_seen;
  }
  own_observe(binding, pass.positions, pass.read_at);
  return pass;
}

}  // namespace brightloom
