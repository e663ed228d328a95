// The ladder's own quantity from the venue's records: every order the bridge sends is registered
// under its client id (levels as entries; closes, stops and take-profits as exits) before it goes
// out, saved beside the ladder's run state, and settled from the venue's open orders and, once an
// order has left the book, from the venue's order lookup by client id.
#include <algorithm>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom {
namespace {

using Role = protection::OwnOrder::Role;
using Outcome = protection::OwnOrder::Outcome;

// How long an order sent and never seen may stay "not found" before it counts as never placed: the
// venue may not list an order whose answer is still on its way or was lost.
constexpr double kUnseenSettleSeconds = 30.0;

// The saved file carries these words and own_load compares against them. With "exit" spelled
// differently here, saved exits would load as entries and add to the side's quantity instead of
// reducing it.
const char* role_text(Role role) { return role == Role::entry ? "entry" : "exit"; }
// own_load reads back "open" and "done" by these exact words, and any other text loads as unknown.
const char* outcome_text(Outcome outcome) {
  return outcome == Outcome::open ? "open" : outcome == Outcome::done ? "done" : "unknown";
}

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

// Takes the first key that is present and parses as a number. A null or unparsable value falls
// through to the next key, so one call can name the fields of both venues.
Decimal decimal_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = loose::member(row, key);
    if (value.is_null()) continue;
    if (const std::optional<Decimal> number = decimal::from_json(value)) return *number;
  }
  // Zero also stands for "no such field", so a caller cannot tell a missing quantity from a real
  // zero.
  return Decimal(0);
}

}  // namespace

std::filesystem::path ExchangeMartingaleBridge::own_file(const ExchangeMartingaleBinding& binding) const {
  return scope_of(binding).data_root() / EXCHANGE_MARTINGALE_OWN_ORDERS_FILE;
}

// Makes the binding's session the current one. The other methods compare own_session_ with their
// binding and do nothing, or return an empty answer, on a mismatch, so this has to run before
// orders are registered.
void ExchangeMartingaleBridge::own_load(const ExchangeMartingaleBinding& binding) {
  // Read under the lock: a worker's registration never falls between this read and the swap. The
  // records of a session already loaded are newer than its file (every change is saved from them).
  std::lock_guard lock(own_mutex_);
  if (own_session_ == binding.session) return;
  std::vector<OwnRecord> loaded;
  bool known = false;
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
    // With this set, own_save_locked returns early, so the file that could not be set aside is not
    // overwritten while the session stays loaded. The records are then kept in memory only.
    blocked = true;
    logger_->error("Exchange martingale own orders file unreadable and not set aside, it stays as it is: {}",
                   error.what());
  }
  // A file written for another session is ignored and the list starts empty. The first save of the
  // new session replaces it.
  if (saved && saved->is_object() && loose::text(loose::member(*saved, "session")) == binding.session) {
    known = true;
    for (const Json& row : loose::member(*saved, "orders")) {
      OwnRecord record;
      record.client_id = loose::text(loose::member(row, "client_id"));
      record.side = loose::upper(loose::text(loose::member(row, "side")));
      // Without an id a record could not be matched to a venue row, and without a valid side it
      // would belong to no ladder. Skipped rows also vanish from the file at the next save.
      if (record.client_id.empty() || (record.side != "LONG" && record.side != "SHORT")) continue;
      record.role = loose::text(loose::member(row, "role")) == "exit" ? Role::exit : Role::entry;
      const std::string outcome = loose::text(loose::member(row, "outcome"));
      // Missing or unfamiliar text becomes unknown, the cautious reading: own_bound then counts an
      // entry at its full ordered size.
      record.outcome = outcome == "open" ? Outcome::open : outcome == "done" ? Outcome::done : Outcome::unknown;
      record.ordered = decimal::from_json(loose::member(row, "ordered")).value_or(Decimal(0));
      record.filled = decimal::from_json(loose::member(row, "filled")).value_or(Decimal(0));
      record.conditional = loose::truthy(loose::member(row, "conditional"));
      record.parent = loose::text(loose::member(row, "parent"));
      // A missing time becomes 0, which own_sync takes as "no send time", so such a record gets no
      // waiting period when the venue does not find it.
      record.sent_at = loose::finite_or(loose::member(row, "sent_at"), 0.0);
      record.seen = loose::truthy(loose::member(row, "seen"));
      loaded.push_back(std::move(record));
    }
  }
  own_session_ = binding.session;
  own_ = std::move(loaded);
  own_file_known_ = known;
  own_file_blocked_ = blocked;
  // The marks are not part of the saved file, so after a session change they must be set again
  // through own_mark_legacy.
  own_legacy_sides_.clear();
}

// While a side is marked, own_from_records and own_bound give no figure for it, whatever the
// records say. The mark lasts until own_forget_side or the load of another session.
void ExchangeMartingaleBridge::own_mark_legacy(const ExchangeMartingaleBinding& binding, std::string_view side) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ == binding.session) own_legacy_sides_.emplace_back(side);
}

// The caller must already hold own_mutex_. The whole list is written each time, so a failed save
// is made good by the next one that succeeds.
void ExchangeMartingaleBridge::own_save_locked(const ExchangeMartingaleBinding& binding) {
  if (own_file_blocked_) return;
  Json orders = Json::array();
  for (const OwnRecord& record : own_) {
    orders.push_back(Json{{"client_id", record.client_id},
                          {"side", record.side},
                          {"role", role_text(record.role)},
                          {"outcome", outcome_text(record.outcome)},
                          {"ordered", decimal::format(record.ordered)},
                          {"filled", decimal::format(record.filled)},
                          {"conditional", record.conditional},
                          {"parent", record.parent},
                          {"sent_at", record.sent_at},
                          {"seen", record.seen}});
  }
  try {
    write_json_atomic(own_file(binding), Json{{"session", binding.session}, {"orders", orders}});
    own_file_known_ = true;
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale own orders not saved: {}", error.what());
  }
}

// Must run before the request is sent, so that an order whose answer is lost still has a record to
// look up. With another session loaded the record is dropped.
void ExchangeMartingaleBridge::own_register(const ExchangeMartingaleBinding& binding, OwnRecord record) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  // Overwrites whatever time the caller put in, as the waiting period in own_sync is measured from
  // here.
  record.sent_at = now_seconds();
  own_.push_back(std::move(record));
  own_save_locked(binding);
}

// Handles the venue's direct reply to a sent order. Acceptance only lifts unknown to open:
// own_sync may have settled the order before the reply is handled, and a done record must not be
// reopened.
void ExchangeMartingaleBridge::own_answered(const ExchangeMartingaleBinding& binding, const std::string& client_id,
                                            bool refused) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  for (auto it = own_.begin(); it != own_.end(); ++it) {
    if (it->client_id != client_id) continue;
    if (refused) {
      // Erasing invalidates the iterator, so the loop has to end right after it, as the break
      // below does.
      own_.erase(it);  // the venue said no: nothing of it stands
    } else if (it->outcome == Outcome::unknown) {
      it->outcome = Outcome::open;
    }
    break;
  }
  own_save_locked(binding);
}

// Clears entries, exits and the legacy mark together. Leaving the exits behind would subtract old
// fills from the next ladder on that side.
void ExchangeMartingaleBridge::own_forget_side(const ExchangeMartingaleBinding& binding, std::string_view side) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  std::erase_if(own_, [&](const OwnRecord& record) { return record.side == side; });
  // Removes every copy, since own_mark_legacy appends without checking for duplicates.
  std::erase(own_legacy_sides_, std::string(side));
  own_save_locked(binding);
}

// Exits alone do not count: without an entry there is no quantity for them to reduce.
bool ExchangeMartingaleBridge::own_counts(const ExchangeMartingaleBinding& binding, std::string_view side) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return false;
  return std::any_of(own_.begin(), own_.end(), [&](const OwnRecord& r) { return r.side == side && r.role == Role::entry; });
}

// Turns true when a file of this session was loaded, even one with no orders, or after the first
// successful save.
bool ExchangeMartingaleBridge::own_file_known(const ExchangeMartingaleBinding& binding) const {
  std::lock_guard lock(own_mutex_);
  return own_session_ == binding.session && own_file_known_;
}

// Only updates records found in the list. One that is absent keeps its state, because absence
// alone does not tell a fill from a cancel; own_sync looks those up.
void ExchangeMartingaleBridge::own_apply_open(const ExchangeMartingaleBinding& binding,
                                              const std::vector<ExchangeOrderRow>& open) {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  for (OwnRecord& record : own_) {
    for (const Json& row : open) {
      if (client_id_of(row) != record.client_id) continue;
      // Listed open is the venue's own word, even over an earlier lookup that found nothing.
      record.outcome = Outcome::open;
      // The venue reports the total filled so far, so the value replaces the old one. Adding it
      // would count the same fill on every sync.
      record.filled = decimal_of(row, {"executedQty", "accFillSz"});
      // Once seen, a later "not found" is taken at once, without the waiting period in own_sync.
      record.seen = true;
      break;
    }
  }
}

// Asks the venue about one order without touching own_ or its lock. An empty result means nothing
// can be said yet and the record stays as it is. A Settled carries final state and fill, or is
// flagged as failed (no answer to rely on) or as not found.
std::optional<ExchangeMartingaleBridge::Settled> ExchangeMartingaleBridge::look_up(
    const ExchangeMartingaleBinding& binding, const OwnRecord& record) {
  ExchangeAPI& api = *binding.api;
  const bool okx = binding.exchange == "okx";
  auto gone = [](const ExchangeAPIError& error, bool on_okx) {
    return on_okx ? error.venue_code() == "51603" : is_binance_order_not_found(error);
  };
  try {
    if (!record.conditional) {
      const Json found = okx ? api.request("GET", "/api/v5/trade/order",
                                           Json{{"instId", binding.symbol}, {"clOrdId", record.client_id}})
                             : api.request("GET", "/fapi/v1/order",
                                           Json{{"symbol", binding.symbol}, {"origClientOrderId", record.client_id}});
      // OKX wraps the order in an array. An empty one becomes a null value, which the next check
      // treats as not found.
      const Json row = found.is_array() ? (found.empty() ? Json() : found.front()) : found;
      if (!row.is_object()) return Settled{true, Decimal(0), false, true};
      const std::string state = loose::lower(loose::text(loose::member(row, okx ? "state" : "status")));
      const Decimal filled = decimal_of(row, {"executedQty", "accFillSz"});
      // A cancelled order is final but keeps its partial fill: 0.4 filled of 1 settles as done
      // with 0.4. Any other state, such as partially filled, leaves it open for the next sync.
      const bool final = okx ? (state == "filled" || state == "canceled" || state == "mmp_canceled")
                             : (state == "filled" || state == "canceled" || state == "expired" || state == "rejected");
      return Settled{final, filled};
    }
    // A conditional order fills through a child order: its fills are the child's.
    const Json found = okx ? api.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", record.client_id}})
                           : api.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", record.client_id}});
    const Json row = found.is_array() ? (found.empty() ? Json() : found.front()) : found;
    if (!row.is_object()) return std::nullopt;
    std::string child;
    if (okx) {
      const Json& children = loose::member(row, "ordIdList");
      if (children.is_array() && !children.empty()) child = loose::text(children.front());
    } else {
      child = loose::text(loose::member(row, "actualOrderId"));
    }
    const std::string state = loose::lower(loose::text(loose::member(row, okx ? "state" : "algoStatus")));
    // An id of "0" counts as no child. Without a child nothing has filled, so a cancelled, expired
    // or rejected order settles at zero, and one still waiting for its trigger gives no result.
    if (child.empty() || child == "0") {
      const bool cancelled = state == "canceled" || state == "cancelled" || state == "expired" || state == "rejected";
      return cancelled ? std::optional<Settled>(Settled{true, Decimal(0)}) : std::nullopt;
    }
    const Json child_found = okx ? api.request("GET", "/api/v5/trade/order", Json{{"instId", binding.symbol}, {"ordId", child}})
                                 : api.request("GET", "/fapi/v1/order", Json{{"symbol", binding.symbol}, {"orderId", child}});
    const Json child_row = child_found.is_array() ? (child_found.empty() ? Json() : child_found.front()) : child_found;
    if (!child_row.is_object()) return std::nullopt;
    return Settled{true, decimal_of(child_row, {"executedQty", "accFillSz"})};
  } catch (const ExchangeAPIError& error) {
    if (gone(error, okx)) {
      // A conditional order not found yet (an OKX stop attached to a level that has not filled) waits.
      if (record.conditional) return std::nullopt;
      return Settled{true, Decimal(0), false, true};
    }
    logger_->warn("Exchange martingale own order {} not looked up: {}", record.client_id, error.what());
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale own order {} not looked up: {}", record.client_id, error.what());
  }
  // Reached after either warning above. The zero is no fill figure: own_sync checks the failed
  // flag first and leaves the recorded fill alone.
  return Settled{false, Decimal(0), true};
}

// Works in three steps: take what the open list says, look up the unlisted records one by one,
// then write the results back. The lock is released during the lookups, so other threads can
// register orders while the venue is being asked.
void ExchangeMartingaleBridge::own_sync(const ExchangeMartingaleBinding& binding,
                                        const std::vector<ExchangeOrderRow>& open) {
  own_apply_open(binding, open);
  std::vector<OwnRecord> pending;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return;
    for (const OwnRecord& record : own_) {
      // Done is the end state, so a settled order costs no further requests.
      if (record.outcome == Outcome::done) continue;
      const bool listed = std::any_of(open.begin(), open.end(), [&](const Json& row) { return client_id_of(row) == record.client_id; });
      if (!listed) pending.push_back(record);
    }
  }
  if (pending.empty()) return;
  std::vector<std::pair<std::string, Settled>> results;
  for (const OwnRecord& record : pending) {
    if (const std::optional<Settled> settled = look_up(binding, record)) results.emplace_back(record.client_id, *settled);
  }
  // The list may have changed during the lookups. Results are therefore matched by client id, and
  // one whose record is gone finds no match.
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return;
  for (const auto& [id, settled] : results) {
    for (OwnRecord& record : own_) {
      if (record.client_id != id || record.outcome == Outcome::done) continue;
      if (settled.failed) {
        // Left the book and could not be read: an entry counts whole (protect first).
        if (record.role == Role::entry) record.outcome = Outcome::unknown;
      } else if (settled.not_found && !record.seen && record.sent_at > 0 &&
                 now_seconds() - record.sent_at < kUnseenSettleSeconds) {
        // Sent and never shown yet: the venue may still list it, so it stays as it was.
      } else {
        // A "not found" that outlived the waiting period settles the record without marking it
        // seen. With a send time of 100, a miss at 110 changes nothing, while one at 130 makes it
        // done with zero filled.
        record.seen = record.seen || !settled.not_found;
        record.filled = settled.filled;
        record.outcome = settled.final ? Outcome::done : Outcome::open;
      }
    }
  }
  // An OKX stop attached to a level that ended unfilled never comes to stand.
  for (OwnRecord& record : own_) {
    // look_up gives no result for a conditional order the venue does not find, so without this
    // pass such a stop would stay pending and be asked about on every sync.
    if (record.parent.empty() || record.outcome == Outcome::done) continue;
    for (const OwnRecord& parent : own_) {
      // A parent cancelled after a partial fill does not qualify, since its stop may still stand
      // for the filled part.
      if (parent.client_id == record.parent && parent.outcome == Outcome::done && parent.filled <= 0) {
        record.outcome = Outcome::done;
        record.filled = 0;
      }
    }
  }
  own_save_locked(binding);
}

// Turns the side's records into the form protection::own_quantity works on, together with the held
// quantity. No value means the records cannot answer: another session, a side marked legacy, or no
// entry recorded.
std::optional<Decimal> ExchangeMartingaleBridge::own_from_records(const ExchangeMartingaleBinding& binding,
                                                                  std::string_view side, const Decimal& held) const {
  std::vector<protection::OwnOrder> orders;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return std::nullopt;
    if (std::find(own_legacy_sides_.begin(), own_legacy_sides_.end(), side) != own_legacy_sides_.end()) return std::nullopt;
    bool entries = false;
    for (const OwnRecord& record : own_) {
      if (record.side != side) continue;
      entries = entries || record.role == Role::entry;
      protection::OwnOrder order;
      order.client_id = record.client_id;
      order.role = record.role;
      order.ordered = record.ordered;
      // For a level of 2 with 0.5 filled and still open, 0.5 is handed over with outcome done.
      // Only an unknown entry goes over as unknown.
      order.filled = record.filled;
      // A level still resting owns what it filled so far, not what it may fill.
      order.outcome = record.outcome == Outcome::unknown && record.role == Role::entry ? Outcome::unknown
                      : record.outcome == Outcome::open && record.role == Role::entry ? Outcome::done
                                                                                      : record.outcome;
      // An exit that is open or unknown reduces the quantity by its recorded fill, not by what it
      // may still close.
      if (record.role == Role::exit && record.outcome != Outcome::done) order.outcome = Outcome::done;
      orders.push_back(order);
    }
    if (!entries) return std::nullopt;
  }
  return protection::own_quantity(orders, held);
}

// True once every entry of the side is done, at least one of them filled, and the exits' fills
// leave nothing over. A ladder whose levels all ended unfilled returns false.
bool ExchangeMartingaleBridge::own_side_ended(const ExchangeMartingaleBinding& binding, std::string_view side) const {
  std::vector<protection::OwnOrder> orders;
  bool filled = false;
  {
    std::lock_guard lock(own_mutex_);
    if (own_session_ != binding.session) return false;
    for (const OwnRecord& record : own_) {
      if (record.side != side) continue;
      if (record.role == Role::entry) {
        if (record.outcome != Outcome::done) return false;  // a level may still fill
        filled = filled || record.filled > 0;
      }
      protection::OwnOrder order;
      order.role = record.role;
      order.outcome = Outcome::done;
      order.filled = record.filled;
      orders.push_back(order);
    }
  }
  // No venue position is at hand here, so a huge held figure is passed and the answer rests on the
  // recorded fills.
  return filled && protection::own_quantity(orders, Decimal("1e30")) <= 0;
}

// The most the side can own by its records: unfinished entries count as if they fill completely,
// and exits subtract only what they have filled. A done entry with 1 filled, an open one of 2 with
// 0.5 filled and an exit with 0.4 filled give 1 + 2 - 0.4 = 2.6.
std::optional<Decimal> ExchangeMartingaleBridge::own_bound(const ExchangeMartingaleBinding& binding,
                                                           std::string_view side) const {
  std::lock_guard lock(own_mutex_);
  if (own_session_ != binding.session) return std::nullopt;
  if (std::find(own_legacy_sides_.begin(), own_legacy_sides_.end(), side) != own_legacy_sides_.end()) return std::nullopt;
  bool entries = false;
  Decimal bound{0};
  for (const OwnRecord& record : own_) {
    if (record.side != side) continue;
    if (record.role == Role::entry) {
      entries = true;
      // The larger of the two is taken because ordered can be 0 when the saved row lacked it; the
      // known fill then still counts.
      bound += record.outcome == Outcome::done ? record.filled : std::max(record.ordered, record.filled);
    } else {
      bound -= record.filled;
    }
  }
  if (!entries) return std::nullopt;
  // Exits that filled more than the entries give zero, not a negative bound. Zero is a real
  // answer, unlike the empty result above.
  return bound > 0 ? bound : Decimal(0);
}

}  // namespace brightloom
