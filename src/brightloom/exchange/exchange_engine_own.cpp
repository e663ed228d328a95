// The exchange trader's own part of its symbol: the saved ledger of every order it sends, kept
// before each send and read against the venue each pass. Only the program's own fills raise it;
// its own exits, a position seen below it and a flat side lower or end it.

#include <algorithm>
#include <map>
#include <set>

#include "brightloom/base/error_details.h"
#include "brightloom/exchange/exchange_engine.h"

namespace brightloom {
namespace {

using protection::LedgerOrder;
using protection::OrderState;
using protection::OwnLedger;

Decimal amount_of(const Json& row) {
  for (const char* key : {"positionAmt", "pos"}) {
    if (!protection::row_has_text(row, key)) continue;
    if (const auto amount = decimal::from_json(row[key])) return *amount;
  }
  return 0;
}

std::string client_id_of(const Json& row) {
  for (const char* key : {"clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"}) {
    if (protection::row_has_text(row, key)) return loose::trim(loose::text(row[key]));
  }
  return {};
}

std::string order_id_of(const Json& row) {
  for (const char* key : {"orderId", "ordId", "algoId"}) {
    if (protection::row_has_text(row, key)) return loose::trim(loose::text(row[key]));
  }
  return {};
}

// What the venue's positions hold on `side` (absolute).
Decimal held_on(const std::vector<Json>& positions, std::string_view side) {
  Decimal held = 0;
  for (const Json& row : positions) {
    if (!row.is_object() || protection::position_side_of(row) != side) continue;
    held += boost::multiprecision::abs(amount_of(row));
  }
  return held;
}

// The fills of `order` in the venue's trade history: by client id (OKX lists it) or venue order id.
std::optional<Decimal> history_fill(const LedgerOrder& order, const std::vector<Json>& history, bool okx) {
  Decimal filled = 0;
  bool any = false;
  for (const Json& row : history) {
    const std::string id = loose::text(loose::member(row, okx ? "ordId" : "orderId"));
    const bool mine = (!order.order_id.empty() && id == order.order_id) ||
                      (okx && loose::text(loose::member(row, "clOrdId")) == order.client_id);
    if (!mine) continue;
    filled += decimal::from_json(loose::member(row, okx ? "fillSz" : "qty")).value_or(Decimal(0));
    any = true;
  }
  if (!any) return std::nullopt;
  return filled;
}

// One finding of a pass, applied to the live ledger afterwards (the ledger may have grown meanwhile).
struct Finding {
  enum class Kind { apply, left_book, not_found, settle };
  Kind kind = Kind::apply;
  std::string client_id;
  OrderState state;
  Decimal filled{0};
  std::string order_id;
  double at = 0.0;
};

}  // namespace

// ---- Records of each send ----------------------------------------------------------------------------------

void ExchangeEngine::_before_send(const LedgerOrder& order) {
  const double at = now();
  {
    std::lock_guard guard(state_mutex_);
    OwnLedger& ledger = extras_.ledger;
    // A new trade on a ledger that proved nothing of the last one starts trusted again.
    if (order.role == LedgerOrder::Role::entry && !ledger.trusted() && ledger.own("LONG") <= 0 &&
        ledger.own("SHORT") <= 0 && ledger.unsettled().empty()) {
      ledger.set_trusted(true);
    }
    ledger.record_send(order, at);
  }
  if (order.role == LedgerOrder::Role::entry) {
    _save();  // no new exposure without its record on file
    return;
  }
  // A protective order or a close goes even when the file cannot be written: leaving the own part
  // bare would be worse than a record that a restart lacks.
  try {
    _save();
  } catch (const std::exception& error) {
    logger_->error("Exchange own order record not saved before its send: {}", error.what());
  }
}

void ExchangeEngine::_after_send(const std::string& client_id, const std::string& order_id, const Json* answer,
                                 bool refused) {
  const double at = now();
  std::optional<protection::OwnOrder> filled_entry;
  {
    std::lock_guard guard(state_mutex_);
    OwnLedger& ledger = extras_.ledger;
    if (LedgerOrder* order = ledger.find(client_id); order && !order_id.empty()) order->order_id = order_id;
    if (refused) {
      ledger.refused(client_id);
    } else if (answer) {
      ledger.apply(client_id, protection::read_order_state(*answer), at);
    }
    if (const LedgerOrder* order = ledger.find(client_id);
        order && order->role == LedgerOrder::Role::entry && order->filled > 0) {
      filled_entry =
          protection::OwnOrder{client_id, protection::OwnOrder::Role::entry,
                               order->state == LedgerOrder::State::final ? protection::OwnOrder::Outcome::done
                                                                         : protection::OwnOrder::Outcome::open,
                               order->ordered, order->filled};
    }
  }
  if (filled_entry) _note_pass_entry(*filled_entry);  // the pass's status names the fill
  save_logged();
}

// ---- One pass's reading ----------------------------------------------------------------------------------------

void ExchangeEngine::_refresh_own(const std::vector<Json>& positions, double positions_at,
                                  const std::vector<Json>& orders, bool orders_listed) {
  const auto bound = binding();
  if (!bound || !bound->executor || !bound->api) return;
  const bool okx = bound->api->name() == "okx";
  const OwnLedger before = own_ledger();
  const double orders_at = now();
  std::vector<Finding> findings;
  // Own exits never shown by the venue that a lookup of this pass found absent: not having reached
  // the venue yet, they cannot have filled before the position read that preceded the lookup.
  std::set<std::string> absent_exits;

  // The listed own rows first.
  std::map<std::string, Json> listed;
  for (const Json& row : own_rows(orders)) {
    const std::string id = client_id_of(row);
    if (!id.empty()) listed[id] = row;
  }
  const auto apply_listed = [&](const OwnLedger& ledger) {
    for (const auto& [id, row] : listed) {
      if (!ledger.find(id)) continue;
      Finding finding;
      finding.client_id = id;
      finding.state = protection::read_order_state(row);
      finding.order_id = order_id_of(row);
      finding.at = orders_at;
      findings.push_back(finding);
    }
  };
  apply_listed(before);

  // Then every own order that still needs the venue's word and is not listed.
  std::optional<std::vector<Json>> history;
  bool history_failed = false;
  const auto read_history = [&]() -> const std::vector<Json>* {
    if (!history && !history_failed) {
      try {
        history = bound->api->trade_history(bound->symbol, static_cast<std::int64_t>((now() - 7.0 * 86400.0) * 1000.0));
      } catch (const std::exception& error) {
        history_failed = true;
        logger_->warn("Exchange trade history unavailable for the own orders: {}", explain_error(error, "成交历史"));
      }
    }
    return history ? &*history : nullptr;
  };
  const auto look_up = [&](const LedgerOrder& order, const OwnLedger& ledger) {
    if (listed.count(order.client_id)) return;
    if (!order.parent.empty()) {
      // An order attached to an entry exists at the venue only once that entry filled.
      const LedgerOrder* parent = ledger.find(order.parent);
      if (parent && parent->filled <= 0) return;
    }
    const double at = now();
    if (order.state == LedgerOrder::State::open) {
      if (!orders_listed) {
        // No listing to miss it from: only the venue's word on it changes it.
        const OwnOrderLookup lookup = bound->executor->look_up_own(order);
        if (lookup.outcome == OwnOrderLookup::Outcome::found) {
          findings.push_back({Finding::Kind::apply, order.client_id, lookup.state, 0, lookup.order_id, at});
        }
        return;
      }
      findings.push_back({Finding::Kind::left_book, order.client_id, {}, 0, {}, at});
    }
    const OwnOrderLookup lookup = bound->executor->look_up_own(order);
    const bool overdue =
        order.state != LedgerOrder::State::open && at - order.unknown_since > OwnLedger::kSettleSeconds;
    if (lookup.outcome == OwnOrderLookup::Outcome::found) {
      findings.push_back({Finding::Kind::apply, order.client_id, lookup.state, 0, lookup.order_id, at});
      return;
    }
    if (!overdue) {
      // Within the settle window a "not found" or a failed read changes nothing: it may still come.
      if (lookup.outcome == OwnOrderLookup::Outcome::absent) {
        findings.push_back({Finding::Kind::not_found, order.client_id, {}, 0, {}, at});
        if (order.role == LedgerOrder::Role::exit && !order.seen) absent_exits.insert(order.client_id);
      }
      return;
    }
    // Past the window: the trade history by client id settles it, else it owns the least.
    const std::vector<Json>* rows = read_history();
    std::optional<Decimal> filled = rows ? history_fill(order, *rows, okx) : std::nullopt;
    if (!filled && lookup.outcome == OwnOrderLookup::Outcome::unknown && !rows) return;  // nothing to settle it by
    if (!filled) {
      if (lookup.outcome == OwnOrderLookup::Outcome::absent) {
        findings.push_back({Finding::Kind::not_found, order.client_id, {}, 0, {}, at});
        logger_->warn("Exchange own order {} settled as not filled: the venue holds none and its history shows no fill",
                      order.client_id);
        return;
      }
      // The venue cannot be read for it: an entry counts as unfilled, an exit as filled.
      filled = order.role == LedgerOrder::Role::entry ? Decimal(0)
               : order.ordered > 0                    ? order.ordered
                                                      : ledger.own(order.side);
      logger_->warn("Exchange own {} {} of unknown outcome past the settle window counted as {}",
                    order.role == LedgerOrder::Role::entry ? "entry" : "exit", order.client_id,
                    order.role == LedgerOrder::Role::entry ? "not filled" : "filled");
    }
    findings.push_back({Finding::Kind::settle, order.client_id, {}, *filled, {}, at});
  };
  for (const LedgerOrder& order : before.unsettled()) look_up(order, before);

  // The protection an OKX entry carries comes to the venue with its first fill.
  std::vector<LedgerOrder> attached;
  if (okx) {
    OwnLedger after = before;
    for (const Finding& finding : findings) {
      if (finding.kind == Finding::Kind::apply) after.apply(finding.client_id, finding.state, finding.at);
      if (finding.kind == Finding::Kind::settle) after.settle(finding.client_id, finding.filled, finding.at);
    }
    for (const LedgerOrder& order : after.orders()) {
      if (order.role != LedgerOrder::Role::entry || order.purpose != "entry" || order.filled <= 0) continue;
      const std::string child = ExchangeExecutor::attached_client_id(order.client_id);
      if (after.find(child)) continue;
      LedgerOrder record;
      record.client_id = child;
      record.side = order.side;
      record.role = LedgerOrder::Role::exit;
      record.ordered = order.ordered;
      record.conditional = true;
      record.parent = order.client_id;
      record.purpose = "attached";
      attached.push_back(record);
    }
    OwnLedger with_children = after;
    for (const LedgerOrder& record : attached) with_children.record_send(record, orders_at);
    for (const LedgerOrder& record : attached) {
      if (const auto row = listed.find(record.client_id); row != listed.end()) {
        findings.push_back({Finding::Kind::apply, record.client_id, protection::read_order_state(row->second), 0,
                            order_id_of(row->second), orders_at});
      } else {
        look_up(*with_children.find(record.client_id), with_children);
      }
    }
  }

  bool changed = false;
  const Json ledger_before = before.to_json();
  {
    std::lock_guard guard(state_mutex_);
    OwnLedger& ledger = extras_.ledger;
    for (const LedgerOrder& record : attached) ledger.record_send(record, orders_at);
    for (const Finding& finding : findings) {
      switch (finding.kind) {
        case Finding::Kind::apply:
          if (LedgerOrder* order = ledger.find(finding.client_id); order && !finding.order_id.empty()) {
            order->order_id = finding.order_id;
          }
          ledger.apply(finding.client_id, finding.state, finding.at);
          break;
        case Finding::Kind::left_book:
          ledger.left_book(finding.client_id, finding.at);
          break;
        case Finding::Kind::not_found:
          ledger.not_found(finding.client_id, finding.at);
          break;
        case Finding::Kind::settle:
          ledger.settle(finding.client_id, finding.filled, finding.at);
          break;
      }
    }
    // A fill the position read cannot show yet (an entry filled while no position is listed) is not
    // taken for a flat side while its pending entry waits for that position.
    const bool fill_unseen =
        state_.pending.is_object() && !loose::truthy(loose::member(state_.pending, "first_fill_seen"));
    for (const char* side : {"LONG", "SHORT"}) {
      const Decimal held = held_on(positions, side);
      if (held <= 0 && fill_unseen && ledger.own(side) > 0) continue;
      if (!ledger.observe_position(side, held, positions_at) && held < ledger.own(side)) {
        // The fall waits on own exits of unknown outcome; those the venue does not know yet cannot
        // explain it: without them, the fall is applied now (it could never be later, once the
        // position has grown again).
        OwnLedger without = ledger;
        for (const std::string& id : absent_exits) without.refused(id);
        if (without.observe_position(side, held, positions_at)) {
          Json record = ledger.to_json();
          record["own"][side] = decimal::format(without.own(side));
          const bool trusted = ledger.trusted();
          ledger = OwnLedger::from_json(record);
          ledger.set_trusted(trusted);
        }
      }
    }
    ledger.prune(now());
    absent_exits_ = absent_exits;
    changed = ledger.to_json() != ledger_before;
  }
  if (changed) save_logged();
}

// ---- The own part now ----------------------------------------------------------------------------------------

std::string ExchangeEngine::_own_side() const {
  Json pending;
  {
    std::lock_guard guard(state_mutex_);
    if (extras_.ledger.own("LONG") > 0) return "LONG";
    if (extras_.ledger.own("SHORT") > 0) return "SHORT";
    pending = state_.pending;
  }
  {
    std::lock_guard journal(journal_mutex_);
    if (lifecycle_) {
      if (const auto active = lifecycle_->active()) {
        const std::string side = loose::upper_text(loose::member(*active, "planned_order_direction"));
        if (side == "LONG" || side == "SHORT") return side;
      }
    }
  }
  const std::string side = loose::upper_text(loose::member(loose::member(pending, "plan"), "side"));
  return side == "LONG" || side == "SHORT" ? side : std::string();
}

protection::OwnView ExchangeEngine::_own_view(const Json& position) const {
  std::string side = _own_side();
  const std::string held_side = protection::position_side_of(position);
  if (side.empty()) side = held_side;
  const Decimal held = held_side == side ? Decimal(boost::multiprecision::abs(amount_of(position))) : Decimal(0);
  const double at = now();
  std::lock_guard guard(state_mutex_);
  protection::OwnView view;
  if (absent_exits_.empty()) {
    view = extras_.ledger.view(side, held, at);
  } else {
    // An own exit the venue did not know at the last lookup has filled nothing it could take.
    OwnLedger without = extras_.ledger;
    for (const std::string& id : absent_exits_) without.refused(id);
    view = without.view(side, held, at);
  }
  // Undoing its own layers just sent, the program closes what they may have filled too.
  if (close_sent_layers_) view.close = std::max(view.close, view.protect);
  return view;
}

bool ExchangeEngine::_own_entry_unsettled(std::string_view side) const {
  std::lock_guard guard(state_mutex_);
  for (const LedgerOrder& order : extras_.ledger.unsettled()) {
    if (order.role == LedgerOrder::Role::entry && order.side == side) return true;
  }
  return false;
}

OwnLedger ExchangeEngine::own_ledger() const {
  std::lock_guard guard(state_mutex_);
  return extras_.ledger;
}

Json ExchangeEngine::own_protection() const {
  std::lock_guard guard(state_mutex_);
  return extras_.own_protection;
}

void ExchangeEngine::_remember_protection(const std::string& side, std::optional<Decimal> stop,
                                          std::optional<Decimal> take) {
  std::lock_guard guard(state_mutex_);
  Json& record = extras_.own_protection;
  if (!record.is_object() || loose::text(loose::member(record, "side")) != side) {
    const double grace = record.is_object() ? loose::finite_or(loose::member(record, "grace_until"), 0.0) : 0.0;
    record = Json{{"side", side}, {"stop_price", nullptr}, {"take_profit_price", nullptr}, {"grace_until", grace}};
  }
  if (stop && *stop > 0) record["stop_price"] = decimal::format(*stop);
  if (take && *take > 0) record["take_profit_price"] = decimal::format(*take);
}

double ExchangeEngine::protection_grace_until() const {
  std::lock_guard guard(state_mutex_);
  return loose::finite_or(loose::member(extras_.own_protection, "grace_until"), 0.0);
}

void ExchangeEngine::set_protection_grace_until(double until) {
  std::lock_guard guard(state_mutex_);
  if (!extras_.own_protection.is_object()) {
    if (until <= 0) return;
    extras_.own_protection = Json{{"side", ""}, {"stop_price", nullptr}, {"take_profit_price", nullptr}};
  }
  extras_.own_protection["grace_until"] = until;
}

ExchangeEntryLookup ExchangeEngine::_look_up_entry(const std::string& client_id) {
  const auto bound = binding();
  ExchangeEntryLookup lookup;
  if (!bound || !bound->executor) return lookup;
  lookup = bound->executor->find_entry(client_id);
  const double at = now();
  bool settled = false;
  {
    std::lock_guard guard(state_mutex_);
    OwnLedger& ledger = extras_.ledger;
    if (lookup.found()) {
      if (LedgerOrder* order = ledger.find(client_id)) {
        const std::string id = order_id_of(lookup.order);
        if (!id.empty()) order->order_id = id;
      }
      ledger.apply(client_id, protection::read_order_state(lookup.order), at);
    } else if (lookup.absent()) {
      ledger.not_found(client_id, at);
      const LedgerOrder* order = ledger.find(client_id);
      settled = !order || order->state == LedgerOrder::State::final;
    }
  }
  save_logged();
  if (lookup.absent() && !settled) {
    // One "not found" right after the send proves nothing: the venue may still carry it out.
    lookup.outcome = ExchangeEntryLookup::Outcome::unknown;
    lookup.error = "交易所暂未找到该客户端编号的订单，结算窗口内继续按未知处理";
  }
  return lookup;
}

Json ExchangeEngine::close_sent_layers(const std::string& reason) {
  const auto bound = binding();
  if (!bound || !bound->executor) throw ExchangeAPIError("交易所执行器未初始化");
  struct Flag {
    ExchangeEngine& engine;
    explicit Flag(ExchangeEngine& e) : engine(e) {
      std::lock_guard guard(engine.state_mutex_);
      engine.close_sent_layers_ = true;
    }
    ~Flag() {
      std::lock_guard guard(engine.state_mutex_);
      engine.close_sent_layers_ = false;
    }
  } flag(*this);
  // The layers' own records first: a layer whose answer said "resting" may have filled since.
  try {
    const double at = now() - 0.001;
    const std::vector<Json> positions = bound->api->live_positions(bound->symbol);
    std::vector<Json> orders;
    bool listed = true;
    try {
      orders = bound->api->live_orders(bound->symbol);
    } catch (const std::exception&) {
      listed = false;  // every own order is looked up by its client id
    }
    _refresh_own(positions, at, orders, listed);
  } catch (const std::exception& error) {
    logger_->warn("Exchange own part not read again before the rollback: {}", error.what());
  }
  return bound->executor->close_all(reason, true);
}

// ---- A file without a ledger ---------------------------------------------------------------------------------

void ExchangeEngine::start_untrusted_ledger() {
  std::string side;
  Json pending;
  std::vector<protection::OwnOrder> legacy;
  {
    std::lock_guard guard(state_mutex_);
    if (extras_.ledger.trusted()) return;
    pending = state_.pending;
    legacy = extras_.legacy_entries;
  }
  side = loose::upper_text(loose::member(loose::member(pending, "plan"), "side"));
  if (side != "LONG" && side != "SHORT") {
    std::lock_guard journal(journal_mutex_);
    if (lifecycle_) {
      if (const auto active = lifecycle_->active()) {
        side = loose::upper_text(loose::member(*active, "planned_order_direction"));
      }
    }
  }
  if (side != "LONG" && side != "SHORT") return;
  // The entries the file names, looked up by their client ids from the first pass: registered as
  // sent long ago, so none counts before the venue's records prove its fill.
  Json orders = Json::array();
  std::set<std::string> seen;
  const auto add = [&](const std::string& client_id, const Decimal& ordered) {
    if (client_id.empty() || !loose::lower(client_id).starts_with("qm") || !seen.insert(client_id).second) return;
    orders.push_back(Json{{"client_id", client_id},
                          {"side", side},
                          {"role", "entry"},
                          {"state", "unknown"},
                          {"ordered", decimal::format(ordered)},
                          {"filled", "0"},
                          {"sent_at", 0.0},
                          {"unknown_since", 0.0},
                          {"purpose", "entry"}});
  };
  for (const protection::OwnOrder& entry : legacy) add(entry.client_id, entry.ordered);
  const Json& layers = loose::member(pending, "layers");
  for (const Json& layer : layers.is_array() ? layers : Json::array()) {
    add(client_id_of(loose::member(layer, "entry")),
        decimal::from_json(loose::member(layer, "quantity")).value_or(Decimal(0)));
  }
  if (const std::string client = loose::text(loose::member(pending, "client_order_id")); !client.empty()) {
    add(client, Decimal(0));
  }
  OwnLedger ledger = OwnLedger::from_json(Json{{"version", 1}, {"own", Json::object()}, {"orders", orders}});
  ledger.set_trusted(false);
  std::lock_guard guard(state_mutex_);
  extras_.ledger = ledger;
  logger_->warn("Exchange runtime kept no own-order ledger: {} recorded entries are looked up before any counts as own",
                orders.size());
}

}  // namespace brightloom
