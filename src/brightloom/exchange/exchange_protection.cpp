/*
 * Turns raw Binance and OKX order rows into one common form and works out which requests leave the
 * program's own part of a position with a stop and a take-profit of the right size and price. Rows
 * pass through read_orders into plan, which compares them with the wanted state and lists
 * placements before the cancels that depend on them. The sender then asks cancel_ready, with the
 * outcomes so far, whether a given cancel may go. Beside this, read_entry_state and own_quantity
 * work out how much of a shared position is the program's own, and venue_refused separates a clear
 * refusal from an uncertain result. Nothing here sends a request; the functions work on their
 * arguments alone.
 */
#include "brightloom/exchange/exchange_protection.h"

#include <algorithm>
#include <set>

#include "brightloom/exchange/exchange_api.h"

namespace brightloom::protection {
namespace {

bool has_text(const Json& row, const char* key) { return row_has_text(row, key); }

// Keys are tried in the order given, and null or blank values are skipped, so one list can cover
// the field names of several venues. The result is trimmed, and empty when no key has text.
std::string first_text(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return loose::trim(loose::text(row[key]));
  }
  return {};
}

// The first key with text decides, even when its value is "0"; later keys are fallbacks for absent
// or blank fields only.
std::optional<Decimal> first_decimal(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (has_text(row, key)) return decimal::from_json(row[key]);
  }
  return std::nullopt;
}

bool is_true(const Json& row, const char* key) { return loose::lower(loose::text(loose::member(row, key))) == "true"; }

std::optional<Decimal> trigger(const Json& row, const char* key) { return trigger_price(row, key); }

// Hedge mode: a row whose side closes its position side only ever reduces that side.
bool closes_its_side(const StandingOrder& order) {
  return (order.position_side == "LONG" && order.side == "SELL") ||
         (order.position_side == "SHORT" && order.side == "BUY");
}

// The filter plan uses: own entries, closes and unrecognised order types fail it, so plan neither
// counts nor cancels them.
bool protective(const StandingOrder& order) {
  return order.kind == OrderKind::stop || order.kind == OrderKind::take_profit;
}

// A stop with an attached target fills both roles, so it can satisfy, or stand in the way of,
// either one.
bool is_target(const StandingOrder& order) {
  return order.kind == OrderKind::take_profit || (order.kind == OrderKind::stop && order.attached_target);
}

// For a combined order, price holds the stop level, so the target level has to come from
// attached_target.
Decimal target_price_of(const StandingOrder& order) {
  return order.kind == OrderKind::stop && order.attached_target ? *order.attached_target : order.price;
}

// Needs side, position_side and the two closing flags already set by read_order, because they
// decide whether the same order type protects a position or opens one.
void read_binance(const Json& row, StandingOrder& order) {
  const std::string type = loose::upper(first_text(row, {"type", "orderType", "origType"}));
  const bool reducing = order.reduce_only || order.close_position || closes_its_side(order);
  if (type == "STOP_MARKET" || type == "STOP") {
    // A stop that does not reduce is a breakout entry.
    order.kind = reducing ? OrderKind::stop : OrderKind::entry;
    order.price = first_decimal(row, {"stopPrice", "triggerPrice"}).value_or(Decimal(0));
  } else if (type == "TAKE_PROFIT_MARKET" || type == "TAKE_PROFIT") {
    order.kind = reducing ? OrderKind::take_profit : OrderKind::entry;
    order.price = first_decimal(row, {"stopPrice", "triggerPrice", "price"}).value_or(Decimal(0));
  } else if (type == "LIMIT") {
    // A resting limit order that reduces the position works as a take-profit, so plan can keep or
    // replace it like a triggered one.
    order.kind = reducing ? OrderKind::take_profit : OrderKind::entry;
    order.price = first_decimal(row, {"price"}).value_or(Decimal(0));
  } else if (type == "MARKET") {
    order.kind = reducing ? OrderKind::close : OrderKind::entry;
  } else {
    order.kind = OrderKind::other;
  }
  const Decimal total = first_decimal(row, {"origQty", "quantity"}).value_or(Decimal(0));
  const Decimal done = first_decimal(row, {"executedQty"}).value_or(Decimal(0));
  // The quantity is what is still unfilled: origQty 10 with executedQty 4 leaves 6. plan compares
  // this remainder with the own quantity, so a partly filled order no longer counts as full size.
  order.quantity = std::max(Decimal(0), Decimal(total - done));
}

void read_okx(const Json& row, StandingOrder& order) {
  // This must come before reducing is computed, since a close fraction of 1 marks the order as
  // closing the whole position even without a reduce-only flag.
  order.close_position = order.close_position || loose::trim(loose::text(loose::member(row, "closeFraction"))) == "1";
  const bool reducing = order.reduce_only || order.close_position || closes_its_side(order);
  const Decimal total = first_decimal(row, {"sz"}).value_or(Decimal(0));
  const Decimal done = first_decimal(row, {"accFillSz"}).value_or(Decimal(0));
  order.quantity = std::max(Decimal(0), Decimal(total - done));
  if (order.conditional) {
    const std::string type = loose::lower(first_text(row, {"ordType"}));
    const std::optional<Decimal> stop = trigger(row, "slTriggerPx");
    const std::optional<Decimal> target = trigger(row, "tpTriggerPx");
    // The explicit trigger type is tested first, so such an order is not read as a stop or target
    // even if it carries those prices.
    if (type == "trigger" || (!stop && !target)) {
      // A trigger order opens unless it only reduces.
      order.kind = reducing ? OrderKind::close : OrderKind::entry;
      order.price = first_decimal(row, {"triggerPx"}).value_or(Decimal(0));
    } else if (stop) {
      order.kind = OrderKind::stop;
      order.price = *stop;
      // A row with both prices becomes one stop with an attached target, not two orders, because
      // cancelling it removes both protections at once.
      order.attached_target = target;
    } else {
      order.kind = OrderKind::take_profit;
      order.price = *target;
    }
    return;
  }
  const std::string type = loose::lower(first_text(row, {"ordType"}));
  if (type == "market") {
    order.kind = reducing ? OrderKind::close : OrderKind::entry;
  } else if (type == "limit" || type == "post_only" || type == "fok" || type == "ioc") {
    order.kind = reducing ? OrderKind::take_profit : OrderKind::entry;
    order.price = first_decimal(row, {"px"}).value_or(Decimal(0));
  } else {
    order.kind = OrderKind::other;
  }
}

}  // namespace

// The prefix is lower-cased once and the id at each call, so case does not matter. The check for
// an empty prefix is needed because every string starts with the empty one, which would claim all
// orders as own.
OwnsOrder owned_by_prefix(std::string prefix) {
  return [prefix = loose::lower(prefix)](const Json& row) {
    const std::string id = loose::lower(first_text(row, {"clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"}));
    return !prefix.empty() && id.starts_with(prefix);
  };
}

// A row that is not an object comes back with only row set. The identity, side and flags are
// filled in first because the venue readers depend on them; any venue other than "okx" is read as
// Binance.
StandingOrder read_order(const Json& row, std::string_view venue, const OwnsOrder& owns) {
  StandingOrder order;
  order.row = row;
  if (!row.is_object()) return order;
  order.order_id = first_text(row, {"orderId", "ordId", "algoId"});
  order.client_id = first_text(row, {"clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"});
  order.side = loose::upper(first_text(row, {"side"}));
  const std::string marker = loose::upper(first_text(row, {"positionSide", "posSide"}));
  // Markers other than LONG and SHORT, such as those of one-way mode, become empty, which plan
  // treats as matching either side.
  order.position_side = marker == "LONG" || marker == "SHORT" ? marker : std::string();
  order.close_position = is_true(row, "closePosition");
  order.reduce_only = is_true(row, "reduceOnly");
  order.conditional = loose::truthy(loose::member(row, "_algo"));
  // A caller's own test replaces the built-in one entirely; the two are not combined.
  order.own = owns ? owns(row) : is_quillmarsh_order(row);
  if (loose::lower(venue) == "okx") {
    read_okx(row, order);
  } else {
    read_binance(row, order);
  }
  return order;
}

std::vector<StandingOrder> read_orders(const std::vector<Json>& rows, std::string_view venue, const OwnsOrder& owns) {
  std::vector<StandingOrder> out;
  out.reserve(rows.size());
  for (const Json& row : rows) out.push_back(read_order(row, venue, owns));
  return out;
}

// Collects the own protective orders on the exit side, settles the two prices, picks at most one
// keeper per role, places what is missing and cancels the rest. Example: held 5, own 3, a sized
// stop of 5 at 100 and a wanted stop of 100. The size is wrong, so action 0 places a stop of 3 at
// 100 and action 1 cancels the old one, waiting for action 0.
std::vector<Action> plan(const Wanted& wanted, const std::vector<StandingOrder>& standing) {
  std::vector<const StandingOrder*> mine;
  for (const StandingOrder& order : standing) {
    if (!order.own || !protective(order) || order.side != wanted.exit_side) continue;
    if (!order.position_side.empty() && !wanted.position_side.empty() && order.position_side != wanted.position_side) {
      continue;
    }
    mine.push_back(&order);
  }
  std::vector<Action> actions;
  const Decimal held = std::max(Decimal(0), wanted.held);
  // The own part can't exceed what is held: own 5 with held 3 counts as 3, which makes the whole
  // position own.
  const Decimal own = std::min(std::max(Decimal(0), wanted.own), held);
  auto cancel = [&](const StandingOrder& order, std::string why, std::vector<std::size_t> after = {}) {
    Action action;
    action.type = Action::Type::cancel;
    action.order = order;
    action.why = std::move(why);
    action.after = std::move(after);
    actions.push_back(std::move(action));
  };
  // With nothing left to protect, these cancels wait for no placement.
  if (own <= 0) {
    for (const StandingOrder* order : mine) cancel(*order, "no own quantity on this side");
    return actions;
  }
  const bool whole = own >= held;
  const auto stop_form_ok = [&](const StandingOrder& order) {
    // A close-position stop closes the user's volume too; a sized one must be exactly the own part.
    if (order.close_position) return whole;
    return order.quantity == own;
  };
  // A close-position target is never accepted, not even when the whole position is own; a target
  // must have exactly the own quantity.
  const auto target_form_ok = [&](const StandingOrder& order) {
    return !order.close_position && order.quantity == own;
  };

  // A price of zero or less is none given: never a reason to take a standing order away.
  std::optional<Decimal> stop_price = wanted.stop_price && *wanted.stop_price > 0 ? wanted.stop_price : std::nullopt;
  std::optional<Decimal> target_price =
      wanted.target_price && *wanted.target_price > 0 ? wanted.target_price : std::nullopt;
  // Without a wanted price the standing one is adopted, first from a stop of the right form, then
  // from any stop. That lets a wrongly sized stop be replaced at its own level: own 3, standing 2
  // at 95 gives a new stop of 3 at 95. With no standing stop, none is placed.
  if (!stop_price) {
    for (const StandingOrder* order : mine) {
      if (order->kind == OrderKind::stop && stop_form_ok(*order)) {
        stop_price = order->price;
        break;
      }
    }
    for (const StandingOrder* order : mine) {
      if (stop_price) break;
      if (order->kind == OrderKind::stop) stop_price = order->price;
    }
  }
  if (!target_price) {
    for (const StandingOrder* order : mine) {
      if (is_target(*order) && target_form_ok(*order)) {
        target_price = target_price_of(*order);
        break;
      }
    }
    for (const StandingOrder* order : mine) {
      if (target_price) break;
      if (is_target(*order)) target_price = target_price_of(*order);
    }
  }
  const auto good_stop = [&](const StandingOrder& order) {
    return order.kind == OrderKind::stop && stop_form_ok(order) && stop_price && order.price == *stop_price;
  };
  const auto good_target = [&](const StandingOrder& order) {
    return is_target(order) && target_form_ok(order) && target_price && target_price_of(order) == *target_price;
  };

  // One order that is stop and target in one is kept only when it is right as both.
  const StandingOrder* stop_keeper = nullptr;
  const StandingOrder* target_keeper = nullptr;
  // The first match wins, so duplicates of a good stop fall through to the cancel loop. A combined
  // order that is kept fills both roles, and no separate target is then sought.
  for (const StandingOrder* order : mine) {
    if (!good_stop(*order)) continue;
    if (order->attached_target && !good_target(*order)) continue;
    stop_keeper = order;
    if (order->attached_target) target_keeper = order;
    break;
  }
  // Only pure take-profits are looked at here: a combined order not kept as the stop will be
  // cancelled, so it can't be relied on as the target.
  if (!target_keeper) {
    for (const StandingOrder* order : mine) {
      if (order->kind == OrderKind::take_profit && good_target(*order)) {
        target_keeper = order;
        break;
      }
    }
  }

  // These are indexes into actions. They stay valid because placements are appended before the
  // cancels and nothing is inserted or removed later.
  std::optional<std::size_t> stop_place;
  std::optional<std::size_t> target_place;
  // The test for a positive price matters for adopted prices too, since a standing row without a
  // readable trigger price is stored with price 0.
  if (!stop_keeper && stop_price && *stop_price > 0) {
    Action action;
    action.type = Action::Type::place_stop;
    action.quantity = own;
    action.price = *stop_price;
    // Binance holds one close-position stop per direction: while an own one stands (to be replaced
    // at a new price), the successor is a stop of the own quantity, placed before the old goes.
    const bool close_standing = std::any_of(mine.begin(), mine.end(), [](const StandingOrder* order) {
      return order->kind == OrderKind::stop && order->close_position;
    });
    // The close-position form needs all three conditions; otherwise the stop carries the own
    // quantity, so it can't close the user's volume.
    action.close_position = whole && wanted.close_position_allowed && !close_standing;
    action.why = whole ? "the whole position is own and has no stop of its own"
                       : "the own part beside the user's volume has no stop of exactly its quantity";
    stop_place = actions.size();
    actions.push_back(std::move(action));
  }
  if (!target_keeper && target_price && *target_price > 0) {
    Action action;
    action.type = Action::Type::place_target;
    action.quantity = own;
    action.price = *target_price;
    action.why = "the own part has no take-profit of exactly its quantity";
    target_place = actions.size();
    actions.push_back(std::move(action));
  }
  for (const StandingOrder* order : mine) {
    if (order == stop_keeper || order == target_keeper) continue;
    // An old order waits for the successor of each role it fills, so a combined order may wait for
    // two placements. An empty list means the role is already covered, or has no price to place
    // at, and the cancel may go at once.
    std::vector<std::size_t> after;
    const bool stop_role = order->kind == OrderKind::stop;
    const bool target_role = is_target(*order);
    if (stop_role && stop_place) after.push_back(*stop_place);
    if (target_role && target_place) after.push_back(*target_place);
    std::string why;
    // The branches only choose the explanation; the order is cancelled in any case. The first
    // match wins, so an oversized duplicate beside a kept stop is reported as extra.
    if (stop_role && order->close_position && !whole) {
      why = "close-position stop beside the user's volume";
    } else if ((stop_role && stop_keeper) || (!stop_role && target_keeper)) {
      why = "extra own order of that role";
    } else if (order->quantity < own && !order->close_position) {
      why = "undersized: less than the own quantity";
    } else if (order->quantity > own && !order->close_position) {
      why = "oversized: more than the own quantity";
    } else {
      why = "replaced at the wanted price";
    }
    cancel(*order, std::move(why), std::move(after));
    // Beside the user's volume an order that can close more than the own part goes even when its
    // successor is refused: the own part is then bare until the next pass, the user's volume safe.
    actions.back().cancel_when_refused = !whole && (order->close_position || order->quantity > own);
  }
  return actions;
}

// Each placement the cancel waits for must be done, or refused where the action allows that. Any
// other outcome, including one not yet recorded, holds the cancel back, so the old protection
// stays while its successor is in doubt. An index out of range gives false.
bool cancel_ready(const std::vector<Action>& actions, std::size_t index, const std::vector<RequestOutcome>& outcomes) {
  if (index >= actions.size()) return false;
  const Action& action = actions[index];
  for (std::size_t before : action.after) {
    const RequestOutcome outcome = before < outcomes.size() ? outcomes[before] : RequestOutcome::not_sent;
    if (outcome == RequestOutcome::done) continue;
    if (outcome == RequestOutcome::refused && action.cancel_when_refused) continue;
    return false;
  }
  return true;
}

// Nets entry fills against exit fills and limits the result to 0 up to held. An entry of unknown
// outcome counts with its full ordered quantity, so volume that may have filled is not left out.
// Example: such an entry ordered 5, filled 2, and an exit filled 1, give 5 - 1 = 4; with held 3
// the result is 3.
Decimal own_quantity(const std::vector<OwnOrder>& orders, const Decimal& held) {
  Decimal entered = 0;
  Decimal exited = 0;
  for (const OwnOrder& order : orders) {
    const Decimal filled = std::max(Decimal(0), order.filled);
    if (order.role == OwnOrder::Role::entry) {
      entered += order.outcome == OwnOrder::Outcome::unknown ? std::max(filled, order.ordered) : filled;
    } else {
      exited += filled;
    }
  }
  Decimal own = std::max(Decimal(0), Decimal(entered - exited));
  return std::min(own, std::max(Decimal(0), held));
}

// Updates the entry from a venue row; a row that is not an object leaves it untouched.
void read_entry_state(const Json& row, OwnOrder& entry) {
  if (!row.is_object()) return;
  const std::string status = loose::upper(first_text(row, {"status", "state", "algoStatus"}));
  const std::optional<Decimal> filled = first_decimal(row, {"executedQty", "accFillSz"});
  // A row without a fill field keeps the earlier figure instead of resetting it to zero.
  if (filled) entry.filled = *filled;
  static const std::set<std::string> open = {"NEW", "PARTIALLY_FILLED", "LIVE"};
  static const std::set<std::string> done = {"FILLED",   "CANCELED", "CANCELLED",        "EXPIRED",
                                             "REJECTED", "EXPIRED_IN_MATCH", "MMP_CANCELED"};
  if (open.count(status)) {
    entry.outcome = OwnOrder::Outcome::open;
  } else if (done.count(status)) {
    entry.outcome = OwnOrder::Outcome::done;
  } else if (status.empty() && has_text(row, "ordId") && !has_text(row, "state")) {
    entry.outcome = OwnOrder::Outcome::open;  // an OKX place answer: accepted, its fills read later
  } else {
    // An unrecognised status is not taken as finished: own_quantity then counts at least the
    // ordered quantity.
    entry.outcome = OwnOrder::Outcome::unknown;
  }
}

// True only for a definite no: an exchange error with a venue code, an HTTP status of 0, 200 or
// 4xx, and a code outside the set below. Server errors and other exceptions give false, because
// the request may still have taken effect.
bool venue_refused(const std::exception& error) {
  const auto* venue = dynamic_cast<const ExchangeAPIError*>(&error);
  if (!venue || venue->venue_code().empty()) return false;
  const int status = venue->http_status();
  // 0: the request was answered and one of its rows refused (OKX sCode).
  if (status != 0 && status != 200 && (status < 400 || status > 499)) return false;
  static const std::set<std::string> unknown = {"-1000", "-1001", "-1006", "-1007", "50001", "50004", "50013"};
  return unknown.count(venue->venue_code()) == 0;
}

bool close_position_refused(const std::exception& error) {
  const auto* venue = dynamic_cast<const ExchangeAPIError*>(&error);
  // The typed code is checked first; the text search below also catches errors of other types that
  // carry the venue's answer in their message.
  if (venue && venue->venue_code() == "-4130") return true;
  std::string compact;
  for (char c : std::string(error.what())) {
    // Spaces are dropped so that "code": -4130 and "code":-4130 both match the one search text.
    if (c != ' ') compact.push_back(c);
  }
  return compact.find("\"code\":-4130") != std::string::npos;
}

bool row_has_text(const Json& row, const char* key) {
  const Json* value = loose::find_member(row, key);
  return value && !value->is_null() && !loose::trim(loose::text(*value)).empty();
}

// Gives a price only when it is above zero. Blank, "0", "-1", unparsable and negative values all
// mean no trigger, which is how read_okx tells a stop, a target and a combined order apart.
std::optional<Decimal> trigger_price(const Json& row, const char* key) {
  if (!row_has_text(row, key)) return std::nullopt;
  const std::string text = loose::trim(loose::text(row[key]));
  if (text == "0" || text == "-1") return std::nullopt;
  const std::optional<Decimal> value = decimal::try_parse(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

// An explicit marker wins. Otherwise the sign of the amount decides, as in one-way mode: posSide
// "net" with pos -2 gives SHORT. A flat position gives an empty string.
std::string position_side_of(const Json& position) {
  const std::string marker = loose::upper(first_text(position, {"positionSide", "posSide"}));
  if (marker == "LONG" || marker == "SHORT") return marker;
  const Decimal amount = first_decimal(position, {"positionAmt", "pos"}).value_or(Decimal(0));
  if (amount > 0) return "LONG";
  if (amount < 0) return "SHORT";
  return {};
}

// The comparison is exact: any text other than upper-case SHORT gives SELL, including the empty
// side of a flat position.
std::string exit_side_for(std::string_view position_side) { return position_side == "SHORT" ? "BUY" : "SELL"; }

}  // namespace brightloom::protection
