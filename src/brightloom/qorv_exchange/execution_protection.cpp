// The executor's protection upkeep: one proven stop and one take-profit of the own part, moves
// toward profit, and the recovery stop for a filled entry whose reads failed.

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "brightloom/base/hashing.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/execution.h"
#include "brightloom/qorv_exchange/execution_internal.h"

namespace brightloom::qorv_exchange {
using namespace execution_detail;


// Keeps the venue's listing order, which ensure_protection and modify_protection rely on to pick
// the last listed order. The code is matched as a prefix: "s" also finds the recovery stop, whose
// ID recover_stop begins with "sr".
std::vector<Json> LimitExchangeExecutor::own_with(const std::vector<Json>& orders, std::string_view code) const {
  std::vector<Json> out;
  for (const Json& row : orders) {
    if (owns(row) && client_id(row).starts_with(prefix_ + std::string(code))) out.push_back(row);
  }
  return out;
}

std::vector<Json> LimitExchangeExecutor::_protective(const std::vector<Json>& orders, std::string_view purpose) const {
  return own_with(orders, purpose);
}

// Tells only that one of each kind is listed; size, side and price are checked in _covers.
bool LimitExchangeExecutor::has_complete_protection(const std::vector<Json>& orders) const {
  return !_protective(orders, "s").empty() && !_protective(orders, "t").empty();
}

// Tests side, reduce-only, size, type and price in turn; the first mismatch answers false. A
// take-profit must stand exactly at the price. A stop may also be tighter unless exact is set: for
// a long and a price of 100, a stop at 101 covers and one at 99 does not.
bool LimitExchangeExecutor::_covers(const Json& row, const Json& position, std::string_view purpose,
                                    const Decimal& price, bool exact) const {
  const Decimal amount = position_amount(position);
  if (amount == 0) return false;
  if (loose::upper(loose::text(loose::member(row, "side"))) != closing_side(position)) return false;
  if (!reducing(row)) return false;
  const bool stop = purpose == "s";
  // Beside the user's volume only the own part may be closed: a close-position stop, or an order
  // larger than the own part, would close some of the user's.
  const bool cut = partial(position);
  if (cut && close_position_row(row)) return false;
  // A Binance close-position stop carries no quantity of its own to compare, so the size test is
  // skipped for it.
  const bool whole_position = !okx() && stop && close_position_row(row);
  if (!whole_position) {
    // Only the unfilled rest protects: an order of 5 with 2 filled covers a position of 3 but not
    // one of 4. For a cut position the rest must match exactly, as the second test rules out a
    // larger one.
    const Decimal remaining =
        decimal_of(row, {"origQty", "quantity", "sz"}) - decimal_of(row, {"executedQty", "accFillSz"});
    if (remaining < boost::multiprecision::abs(amount)) return false;
    if (cut && remaining > boost::multiprecision::abs(amount)) return false;
  }
  const std::string kind = upper_field(row, {"type", "ordType"});
  if (stop ? (kind != "STOP_MARKET" && kind != "CONDITIONAL") : (kind != "LIMIT" && kind != "POST_ONLY")) return false;
  const Decimal placed = stop ? decimal_of(row, {"stopPrice", "slTriggerPx"}) : decimal_of(row, {"price", "px"});
  if (placed <= 0) return false;
  if (!stop || exact) return placed == price;
  return long_position(position) ? placed >= price : placed <= price;
}

// Returns the tightest of the given price and the own stops already standing, so a stop is never
// moved back. For a long, a price of 100 with stops at 98 and 103 gives 103; for a short, 100 with
// a stop at 97 gives 97.
Decimal LimitExchangeExecutor::_protected_stop_price(const Json& position, const std::vector<Json>& orders,
                                                     const Decimal& price) const {
  const bool is_long = long_position(position);
  Decimal best = price;
  for (const Json& row : _protective(orders, "s")) {
    if (!reducing(row) || loose::upper(loose::text(loose::member(row, "side"))) != closing_side(position)) continue;
    const std::string kind = upper_field(row, {"type", "ordType"});
    if (kind != "CONDITIONAL" && kind != "STOP_MARKET") continue;
    const Decimal trigger = decimal_of(row, {"stopPrice", "slTriggerPx"});
    // A missing trigger reads as zero and would win the minimum for a short, so it is passed over.
    if (trigger <= 0) continue;
    best = is_long ? std::max(best, trigger) : std::min(best, trigger);
  }
  return best;
}

// Sends one stop or take-profit for the position row and returns the venue's reply. An empty id
// gets a new one; sized asks for a stop with a quantity in place of a close-position stop. The
// send is recorded before the request, then as answered or refused. That the order really stands
// is for the caller to prove.
Json LimitExchangeExecutor::_place_protection(const Json& position, std::string_view purpose, const Decimal& price,
                                              std::string id, bool sized) {
  if (id.empty()) id = new_id(purpose);
  // A close-position stop on a cut row would close the user's volume too, so a cut row is always
  // sent with its quantity.
  if (partial(position)) sized = true;
  const std::string side = closing_side(position);
  const std::string size = detail::text(detail::abs(exact_of_row(position, {"positionAmt", "pos"})));
  const std::string margin = has_text(position, "mgnMode") ? loose::text(position["mgnMode"]) : "cross";
  const Decimal quantity = boost::multiprecision::abs(position_amount(position));
  OwnSend send{id, long_position(position) ? "LONG" : "SHORT", quantity, purpose == "s" ? "stop" : "take_profit",
               purpose == "s"};
  // A Binance close-position stop asks for no quantity: it may take whatever stands.
  if (purpose == "s" && !okx() && !sized) send.quantity = 0;
  record_send(send, SendStage::sending);
  Json reply;
  try {
    if (purpose == "s") {
      if (okx()) {
        reply = okx_checked(api_.request("POST", "/api/v5/trade/order-algo",
                                         Json{{"instId", symbol()},
                                              {"tdMode", margin},
                                              {"posSide", "net"},
                                              {"side", loose::lower(side)},
                                              {"sz", size},
                                              {"reduceOnly", true},
                                              {"ordType", "conditional"},
                                              {"slTriggerPx", price_text(price)},
                                              {"slOrdPx", "-1"},
                                              {"slTriggerPxType", "mark"},
                                              {"algoClOrdId", id}}));
      } else {
        Json order{{"symbol", symbol()},
                   {"side", side},
                   {"type", "STOP_MARKET"},
                   {"newClientOrderId", id},
                   {"stopPrice", price_text(price)},
                   {"closePosition", "true"},
                   {"workingType", "MARK_PRICE"}};
        // Swaps the close-position flag for a quantity with reduceOnly, keeping ID, side and
        // trigger. Binance does not accept closePosition together with either of them.
        auto sized_form = [&] {
          order.erase("closePosition");
          order["quantity"] = size;
          order["reduceOnly"] = "true";
        };
        if (sized) sized_form();
        try {
          reply = api_.place(order);
        } catch (const ExchangeAPIError& error) {
          // Only the refusal of a second close-position stop earns another try. Any other error
          // may mean that the first order arrived, and a repeat could then double it.
          if (sized || !close_position_refused(error)) throw;
          sized_form();
          send.quantity = quantity;
          // The record is written again under the same ID, because the order now has a definite
          // quantity where the first attempt recorded zero.
          record_send(send, SendStage::sending);
          reply = api_.place(order);
        }
      }
      report(reply, "stop");
    } else {
      if (okx()) {
        reply = api_.place(Json{{"instId", symbol()},
                                {"tdMode", margin},
                                {"posSide", "net"},
                                {"side", loose::lower(side)},
                                {"sz", size},
                                {"reduceOnly", true},
                                {"ordType", "limit"},
                                {"px", price_text(price)},
                                {"clOrdId", id}});
      } else {
        reply = api_.place(Json{{"symbol", symbol()},
                                {"side", side},
                                {"type", "LIMIT"},
                                {"newClientOrderId", id},
                                {"price", price_text(price)},
                                {"quantity", size},
                                {"timeInForce", "GTC"},
                                {"reduceOnly", "true"}});
      }
      report(reply, "take_profit");
    }
  } catch (const std::exception& error) {
    // An error that is no clear refusal leaves the record at sending, since the order may be
    // standing all the same.
    if (protection::venue_refused(error)) record_send(send, SendStage::refused);
    throw;
  }
  record_send(send, SendStage::answered, reply);
  // Without this, the caller's next snapshot could come from reads made before the order existed.
  clear_reads();
  return reply;
}

// Changes size and price of a standing order, which keeps its venue ID. Binance take-profits and
// both OKX kinds come this way; the callers send Binance stops through _place_protection instead.
// Returning means the request was answered, not that the new values are listed yet.
Json LimitExchangeExecutor::_amend_protection(const Json& row, const Json& position, std::string_view purpose,
                                              const Decimal& price) {
  const detail::Exact amount = detail::abs(exact_of_row(position, {"positionAmt", "pos"}));
  const detail::Exact filled = exact_of_row(row, {"executedQty", "accFillSz"});
  // On file first: what the order may take once amended.
  const detail::Exact whole = purpose == "t" ? amount + filled : amount;
  record_send(OwnSend{client_id(row), long_position(position) ? "LONG" : "SHORT", decimal::parse(detail::text(whole)),
                      purpose == "s" ? "stop" : "take_profit", purpose == "s"},
              SendStage::amending);
  Json reply;
  if (purpose == "t") {
    const std::string total = detail::text(whole);
    if (okx()) {
      reply = okx_checked(api_.request("POST", "/api/v5/trade/amend-order",
                                       Json{{"instId", symbol()},
                                            {"ordId", order_id(row)},
                                            {"cxlOnFail", false},
                                            {"newSz", total},
                                            {"newPx", price_text(price)}}));
    } else {
      reply = api_.request("PUT", "/fapi/v1/order",
                           Json{{"symbol", symbol()},
                                {"orderId", order_id(row)},
                                {"side", position_amount(position) > 0 ? "SELL" : "BUY"},
                                {"quantity", total},
                                {"price", price_text(price)}});
    }
  } else {
    if (!okx()) throw ExchangeAPIError("Binance stops are replaced, never amended");
    const std::string algo = has_text(row, "algoId") ? loose::text(row["algoId"]) : order_id(row);
    reply = okx_checked(api_.request("POST", "/api/v5/trade/amend-algos",
                                     Json{{"instId", symbol()},
                                          {"algoId", algo},
                                          {"cxlOnFail", false},
                                          {"newSz", detail::text(amount)},
                                          {"newSlTriggerPx", price_text(price)},
                                          {"newSlOrdPx", "-1"}}));
  }
  clear_reads();
  return reply;
}

// Cuts a position row down to the own quantity and marks it. An amount of "-5" with 2 owned
// becomes "-2" with _partial set; no quantity given, or one that reaches the held size, returns
// the row unmarked. The mark makes _place_protection send a quantity and _covers demand an exact
// size.
Json LimitExchangeExecutor::own_part(const Json& position, const std::optional<Decimal>& own_quantity) const {
  if (!own_quantity) return position;
  const Decimal amount = position_amount(position);
  if (*own_quantity >= boost::multiprecision::abs(amount)) return position;
  // A negative quantity is taken as zero, as it would otherwise turn the sign and with it the side
  // of the row.
  const Decimal own = std::max(*own_quantity, Decimal(0));
  Json out = position;
  // In the venue's step notation, so a recovery id made from it matches the uncut row's.
  out[has_text(position, "positionAmt") || !has_text(position, "pos") ? "positionAmt" : "pos"] =
      (amount < 0 ? "-" : "") + quantity_text(own);
  out["_partial"] = true;
  return out;
}

// Does nothing without a recorder. The callers record before they send, so a recorder that throws
// at that stage keeps the order from going out.
void LimitExchangeExecutor::record_send(const OwnSend& send, SendStage stage, const Json& answer) const {
  if (recorder_) recorder_(send, stage, answer);
}

// Stops go before take-profits. A cancel that throws ends the loop and leaves the remaining orders
// standing.
void LimitExchangeExecutor::cancel_own_protection(const std::vector<Json>& orders) {
  for (const char* purpose : {"s", "t"}) {
    for (const Json& row : _protective(orders, purpose)) cancel(row);
  }
}

// Brings the own stop and take-profit in line with the plan: read the venue, let protection::plan
// name the actions, carry them out, read again. It returns the snapshot in which nothing is left
// to do or the position is gone. No own_quantity means that the whole position is the program's; a
// negative one throws.
VenueSnapshot LimitExchangeExecutor::ensure_protection(const TradePlan& plan, const std::optional<VenueSnapshot>& given,
                                                       const std::optional<Decimal>& own_quantity,
                                                       bool close_position_allowed) {
  if (own_quantity && *own_quantity < 0) throw ExchangeAPIError("No own quantity to protect");
  VenueSnapshot current = given ? *given : snapshot();
  const std::string venue = okx() ? "okx" : "binance";
  const StopFlag stop = current_request_stop();
  const std::optional<double> deadline = api_.request_frame().request_budget.deadline();
  std::exception_ptr refused;  // the last place the venue refused outright
  // Each round carries out what the plan asks, in the order a protection change needs: an order
  // is never taken away before its successor is seen standing, unless it could close the user's
  // volume and its successor was refused.
  for (int round = 0; round < 4; ++round) {
    if (current.first.empty()) return current;
    const Json venue_position = _single_position(current.first, plan.side);
    const Decimal held = boost::multiprecision::abs(position_amount(venue_position));
    protection::Wanted wanted;
    wanted.position_side = long_position(venue_position) ? "LONG" : "SHORT";
    wanted.exit_side = closing_side(venue_position);
    wanted.held = held;
    // The venue's holding caps the own part: 8 owned against 5 held protects 5.
    wanted.own = own_quantity ? std::min(*own_quantity, held) : held;
    const Json own_position = own_part(venue_position, wanted.own);
    if (wanted.own > 0) {
      // The plan's stop is first tightened to the best own stop standing, so that no round loosens
      // one already moved toward profit.
      wanted.stop_price = _protected_stop_price(own_position, current.second, plan.stop_price.value_or(Decimal(0)));
      wanted.target_price = plan.take_profit_price.value_or(Decimal(0));
    }
    // OKX has no close-position stop here; Binance takes no second one beside the user's.
    wanted.close_position_allowed =
        close_position_allowed && !okx() && !whole_stop_standing(current.second, venue_position);
    // The last listed of equal orders is the one kept.
    std::vector<Json> own_rows = _protective(current.second, "s");
    for (const Json& row : _protective(current.second, "t")) own_rows.push_back(row);
    std::reverse(own_rows.begin(), own_rows.end());
    const std::vector<protection::Action> actions = protection::plan(wanted, protection::read_orders(own_rows, venue));
    // Together with the flat position above, this is the only way to return normally.
    if (actions.empty()) return current;
    // Where the venue amends in place (take-profits; OKX stops), the place becomes an amendment of
    // the order it replaces, which keeps its id (two of one role never stand at once), and that
    // order's cancel is dropped.
    std::vector<std::optional<Json>> amend(actions.size());
    std::vector<bool> absorbed(actions.size(), false);
    for (std::size_t index = 0; index < actions.size(); ++index) {
      const protection::Action& action = actions[index];
      // Cancels are no candidates here, and a close-position stop has no quantity to amend, so
      // both keep their own request.
      if (action.type == protection::Action::Type::cancel || action.close_position) continue;
      const bool in_place = action.type == protection::Action::Type::place_target || okx();
      for (std::size_t other = 0; in_place && other < actions.size(); ++other) {
        const protection::Action& old = actions[other];
        // A cancel already absorbed is passed over, so one standing order is never amended for two
        // places.
        if (absorbed[other] || old.type != protection::Action::Type::cancel || old.order.close_position) continue;
        // A cancel lists in after the places it waits for. One that waits for this place names the
        // order being replaced, which is therefore the order to amend.
        if (std::find(old.after.begin(), old.after.end(), index) == old.after.end()) continue;
        amend[index] = old.order.row;
        absorbed[other] = true;
        // One place amends one order only; other cancels waiting for it stay and run once the
        // amendment is proven.
        break;
      }
    }
    std::vector<protection::Action> requests;
    std::vector<std::size_t> source;
    // Maps old indexes to new ones once absorbed cancels are dropped, with actions.size() meaning
    // dropped. If the third of four actions is absorbed, moved becomes 0, 1, 4, 2 and source
    // becomes 0, 1, 3.
    std::vector<std::size_t> moved(actions.size(), actions.size());
    for (std::size_t index = 0; index < actions.size(); ++index) {
      if (absorbed[index]) continue;
      moved[index] = requests.size();
      requests.push_back(actions[index]);
      source.push_back(index);
    }
    // The after lists still hold old indexes. They are rewritten through moved, and a wait for a
    // dropped cancel falls away, as that request will never run.
    for (protection::Action& request : requests) {
      std::vector<std::size_t> after;
      for (const std::size_t before : request.after) {
        if (before < moved.size() && moved[before] < requests.size()) after.push_back(moved[before]);
      }
      request.after = std::move(after);
    }
    // Each request runs on a thread of its own under this thread's stop and request budget; a
    // place ends once the venue lists it standing as asked.
    std::mutex failures_mutex;
    // One slot per request, filled by the worker that failed, so that the calling thread can raise
    // the original error later.
    std::vector<std::exception_ptr> failures(requests.size());
    const auto send = [&](const protection::Action& request, std::size_t index) {
      ScopedRequestStop scope(stop);
      std::optional<ExchangeRequestBudget> budget;
      // The budget takes a duration, so the remaining time is worked out when the request starts:
      // a deadline of 120 at clock 117 leaves 3 seconds. A request that had to wait for others
      // gets correspondingly less.
      if (deadline) budget.emplace(api_, *deadline - monotonic_seconds(api_.request_frame().clock));
      try {
        if (request.type == protection::Action::Type::cancel) {
          // A cancel is done once cancel returns; whether the order has left the list shows in the
          // next round's snapshot.
          cancel(request.order.row);
          return;
        }
        const std::string purpose = request.type == protection::Action::Type::place_stop ? "s" : "t";
        const Json part = own_part(venue_position, request.quantity);
        std::function<bool(const std::vector<Json>&)> standing;
        if (const std::optional<Json>& old = amend[source[index]]) {
          _amend_protection(*old, part, purpose, request.price);
          const std::string id = order_id(*old);
          // The amended order keeps its ID and was listed before, so finding it proves nothing; it
          // must show the requested quantity and price.
          standing = [&, id](const std::vector<Json>& orders) {
            return std::any_of(orders.begin(), orders.end(), [&](const Json& row) {
              if (order_id(row) != id) return false;
              const protection::StandingOrder read = protection::read_order(row, venue);
              return read.quantity == request.quantity && read.price == request.price;
            });
          };
        } else {
          // The ID is made here and not in _place_protection because the proof below searches the
          // venue's list for it.
          const std::string id = new_id(purpose);
          _place_protection(part, purpose, request.price, id, purpose == "s" && !request.close_position);
          standing = [id](const std::vector<Json>& orders) {
            return std::any_of(orders.begin(), orders.end(), [&](const Json& row) { return client_id(row) == id; });
          };
        }
        for (int attempt = 0; attempt < kProofTries; ++attempt) {
          const VenueSnapshot seen = snapshot();
          if (seen.first.empty() || standing(seen.second)) return;  // flat: nothing left to protect
          if (attempt + 1 < kProofTries) pause(kProofWait);
        }
        throw ExchangeAPIError("Protective order publication is not yet confirmed");
      } catch (...) {
        std::lock_guard guard(failures_mutex);
        // Stored under the request's index for the check after carry_out, then thrown on so that
        // carry_out sees the failure as well.
        failures[index] = std::current_exception();
        throw;
      }
    };
    const protection::CarriedOut carried = protection::carry_out(requests, send);
    // A place not seen standing: what it replaces stays (unless it could close the user's volume)
    // and the caller checks the cover. One the venue refused outright is planned again at once.
    for (std::size_t index = 0; index < requests.size(); ++index) {
      // A failed cancel raises nothing here. The order is still listed, so the next round can plan
      // its removal again.
      if (requests[index].type == protection::Action::Type::cancel) continue;
      if (carried.outcomes[index] == protection::RequestOutcome::done) continue;
      // The slot is empty if the place ended without an exception of its own, so a general error
      // stands in.
      refused = failures[index] ? failures[index]
                                : std::make_exception_ptr(ExchangeAPIError("Protective order publication is not yet confirmed"));
      // Anything but a refusal may have left an order at the venue that is merely not visible yet.
      // Planning again could place a second one, so the error goes to the caller.
      if (carried.outcomes[index] != protection::RequestOutcome::refused) std::rethrow_exception(refused);
    }
    current = snapshot();
  }
  // The venue's last refusal tells the caller more than the general message, which remains for
  // rounds that ran out without one.
  if (refused) std::rethrow_exception(refused);
  throw ExchangeAPIError("Protective order publication is not yet confirmed");
}

// Moves the own stop or take-profit to a new price and returns the old and new rows. The change is
// sent, then proven in a snapshot, and only then are superseded orders cancelled, so the position
// stays covered throughout. A stop price looser than the standing one is replaced by the standing
// one.
Json LimitExchangeExecutor::modify_protection(const Json& position, const std::vector<Json>& orders,
                                              std::string_view action, const Decimal& new_price) {
  if (action != "MOVE_TP" && action != "MOVE_STOP") throw ExchangeAPIError("Unsupported protection action");
  const std::string purpose = action == "MOVE_STOP" ? "s" : "t";
  const std::vector<Json> previous = _protective(orders, purpose);
  if (previous.empty()) throw ExchangeAPIError("Original owned protection is missing");
  const Decimal price = purpose == "s" ? _protected_stop_price(position, orders, new_price) : new_price;
  if (purpose == "t" || okx()) {
    // Of several own orders the last listed is amended; the others are cancelled at the end unless
    // they cover the position at the new price too.
    _amend_protection(previous.back(), position, purpose, price);
  } else {
    // The old stop is still standing at this point. If it or the user's is a close-position stop,
    // the new one must carry a quantity, because Binance takes no second one in that direction.
    _place_protection(position, purpose, price, {}, whole_stop_standing(orders, position));
  }
  const std::string side = position_amount(position) > 0 ? "LONG" : "SHORT";
  Json replacements = Json::array();
  for (int attempt = 0; attempt < kProofTries; ++attempt) {
    const auto [positions, now_orders] = snapshot();
    if (positions.empty()) {
      // The position closed while the change was under way, which counts as an outcome and not as
      // an error; the new list is empty and no old order is cancelled here.
      return Json{{"old", previous}, {"new", Json::array()}, {"position_closed", true}};
    }
    const Json current = _single_position(positions, side);
    for (const Json& row : _protective(now_orders, purpose)) {
      if (_covers(row, current, purpose, price, true)) replacements.push_back(row);
    }
    if (!replacements.empty()) break;
    if (attempt + 1 < kProofTries) pause(kProofWait);
  }
  // Thrown before any cancel, so the previous protection is still in place when the caller
  // rechecks.
  if (replacements.empty()) throw ExchangeAPIError("Protection amendment not confirmed; recheck before further changes");
  std::set<std::string> kept;
  for (const Json& row : replacements) kept.insert(order_id(row));
  for (const Json& row : previous) {
    // An amended order keeps its ID, is therefore in kept, and survives; a Binance stop that was
    // replaced has a different ID and goes now.
    if (!kept.contains(order_id(row))) cancel(row);
  }
  return Json{{"old", previous}, {"new", replacements}};
}

// Secures a filled entry with a stop on the own part: prove the fill, cancel the rest of the
// entry, measure again, then find or place the stop. True means that a stop covers the own part or
// that the venue answered its placement; false means there is nothing of the program's to protect.
// A failure to prove ownership or coverage throws.
bool LimitExchangeExecutor::recover_stop(const Json& pending, const TradePlan& plan, const std::optional<Decimal>& proven,
                                         const Decimal& exited) {
  const std::string entry_id = loose::text(loose::member(pending, "client_id"));
  // The entry's own read, or while it fails the fill the caller proved otherwise.
  const auto entry_filled = [&] {
    try {
      return decimal_of(entry_status(entry_id), {"executedQty", "accFillSz"});
    } catch (const ExchangeRateLimitError&) {
      throw;
    } catch (const ExchangeAPIError&) {
      // The proven fill stands in only for a failed read. With no such figure, or once a stop was
      // requested, the error goes out, and a rate limit does so in either case.
      if (!proven || request_stop_requested()) throw;
      return *proven;
    }
  };
  clear_reads();
  std::vector<Json> positions = api_.live_positions(symbol());
  if (positions.empty()) return false;
  Json position = _single_position(positions, plan.side);
  Decimal filled = entry_filled();
  // A position without a proven fill of this entry may belong to the user, so no stop is placed
  // over it.
  if (filled <= 0) throw ExchangeAPIError("Recovery cannot prove position ownership");
  std::exception_ptr cancel_error;
  try {
    cancel_pending_entries(pending);
  } catch (const Error&) {
    // A failed cancel must not keep the position without a stop. The error is held back and raised
    // once the stop has been dealt with.
    cancel_error = std::current_exception();
  }
  // The entry may have filled further before its cancel took effect, so position and fill are both
  // read again; the earlier figures could make the stop too small.
  clear_reads();
  positions = api_.live_positions(symbol());
  if (positions.empty()) return false;
  filled = entry_filled();
  if (filled <= 0) throw ExchangeAPIError("Recovery position quantity changed without owned fills");
  // What the own exits took is no longer the program's; a stop over it would act on the user's volume.
  const Decimal own = filled - exited;
  if (own <= 0) {
    if (cancel_error) std::rethrow_exception(cancel_error);
    return false;
  }
  // More than the own part is the user's volume: the recovery stop covers the own part only.
  position = own_part(_single_position(positions, plan.side), own);
  const Decimal stop = plan.stop_price.value_or(Decimal(0));
  const std::string amount = detail::text(detail::abs(exact_of_row(position, {"positionAmt", "pos"})));
  // The ID is derived from entry, amount and stop price, so a repeated call with the same figures
  // looks for the same order instead of placing another. A changed amount or price gives a new ID,
  // hence a new stop.
  const std::string id = prefix_ + "sr" + sha256_hex(entry_id + "|" + amount + "|" + price_text(stop)).substr(0, 16);

  Json found;
  // The lookup comes before the placement because an earlier attempt may have reached the venue
  // without its reply coming back.
  try {
    if (okx()) {
      found = okx_checked(api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", id}}));
    } else {
      found = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", id}});
    }
  } catch (const ExchangeRateLimitError&) {
    throw;
  } catch (const ExchangeAPIError& error) {
    // Only a clear "not found" permits placing. After any other error the stop may exist, and a
    // second one might follow.
    if (!not_found(error)) throw;
    // Sized to the amount its id names, so that it stands beside any close-position stop the
    // venue already holds for this direction.
    _place_protection(position, "s", stop, id, !okx());
    // The stop has been answered by now, so the held-back cancel error can go out without costing
    // the protection.
    if (cancel_error) std::rethrow_exception(cancel_error);
    return true;
  }
  const std::string state = loose::upper(first_text(found, {"algoStatus", "state"}));
  // The ID is known but the stop is neither working nor paused, for example already triggered.
  // Placing again under the same ID is no answer to that, so the caller has to sort it out.
  if (state != "NEW" && state != "LIVE" && state != "PAUSE") {
    throw ExchangeAPIError("Recovery stop state requires reconciliation");
  }
  Json row = found;
  // Lookup replies name type and trigger differently from listed orders, so both are copied to the
  // names _covers reads.
  row["type"] = first_text(found, {"orderType", "type", "ordType"});
  row["stopPrice"] = first_text(found, {"triggerPrice", "stopPrice", "slTriggerPx"});
  // Finding the ID is not enough: side, size, type and trigger must fit the position as just
  // measured. The check is not exact, so a tighter trigger would pass.
  if (!_covers(row, position, "s", stop)) throw ExchangeAPIError("Recovery stop coverage is not confirmed");
  if (cancel_error) std::rethrow_exception(cancel_error);
  return true;
}

}  // namespace brightloom::qorv_exchange
