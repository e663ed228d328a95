#pragma once
// The one protection rule of the exchange engines (trader, decision-service engine, martingale) on
// Binance and OKX. Protection is a state to reach: from the program's own quantity and the venue's
// position, `plan` works out what should stand on one position side and compares it with the
// program's own standing orders, returning the places and cancels that reach it. A lost answer or a
// failed cancel leaves a state the next pass's `plan` finishes; nothing here remembers steps.
//
// Order rows are read once at the client's edge (`read_order`) into typed records; `plan` and
// `own_quantity` read only those records, make no venue call and hold no state, so they are safe
// from any thread.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom::protection {

enum class OrderKind { entry, stop, take_profit, close, other };

// One order row read once at the client's edge.
struct StandingOrder {
  std::string order_id;        // what ExchangeAPI::cancel takes (the algo id for a conditional order)
  std::string client_id;
  OrderKind kind = OrderKind::other;
  std::string side;            // "BUY" / "SELL"
  std::string position_side;   // "LONG" / "SHORT", or "" on a one-way account
  Decimal quantity{0};         // what is left to fill, as the venue counts it (Binance base asset, OKX contracts)
  Decimal price{0};            // trigger price of a stop, limit price of a take-profit
  bool close_position = false; // closes whatever stands (Binance closePosition, OKX close-all algo)
  bool reduce_only = false;
  bool conditional = false;    // lives on the venue's conditional/algo endpoint
  bool own = false;            // the program's client id ("qm" prefix)
  // An OKX stop that carries a take-profit trigger too (an OCO, the protection attached to an
  // entry): one order that is both the stop and the target.
  std::optional<Decimal> attached_target;
  Json row;                    // the venue's row, for calls that need it back (cancel, amend)
};

// What counts as one engine's own order. Every engine's client ids begin with "qm", but each owns
// only its own: the trader any "qm" id, the decision-service engine its "qmq" prefix, the
// martingale its session's ids.
using OwnsOrder = std::function<bool(const Json& row)>;
// An order is own when its client id begins with `prefix` (any case).
OwnsOrder owned_by_prefix(std::string prefix);

// `venue` is "binance" or "okx". Rows as the clients return them (conditional rows carry "_algo").
// `owns` decides `own`; empty: any "qm" client id (`is_quillmarsh_order`).
// A row reduces when it is reduce-only or close-position, or in hedge mode when its side closes
// its position side (SELL of LONG, BUY of SHORT): such rows are stops and targets, never entries.
StandingOrder read_order(const Json& row, std::string_view venue, const OwnsOrder& owns = {});
std::vector<StandingOrder> read_orders(const std::vector<Json>& rows, std::string_view venue,
                                       const OwnsOrder& owns = {});

// What should stand for one position side, from the own quantity and the venue's position.
struct Wanted {
  std::string exit_side;            // "SELL" closes a long, "BUY" a short
  std::string position_side;        // "LONG"/"SHORT"
  Decimal own{0};                   // the program's own quantity (absolute, on the venue's step), unknown outcomes included
  Decimal held{0};                  // the venue's position on that side (absolute); caps `own`
  // Null, zero or negative: none given, so the price of a standing own stop (target) is kept; with
  // none standing nothing is placed, and a standing one is never cancelled for want of a price.
  std::optional<Decimal> stop_price;
  std::optional<Decimal> target_price;
  bool close_position_allowed = true;   // false where the venue refuses it (OKX form, -4130 seen)
};

struct Action {
  enum class Type { place_stop, place_target, cancel };
  Type type = Type::cancel;
  Decimal quantity{0};
  Decimal price{0};
  bool close_position = false;  // a place_stop as close-position stop
  StandingOrder order;          // for cancel: the order to cancel
  std::string why;              // a short English reason for the log
  // For a cancel: the indices (in the returned list) of the places it replaces. When one of them
  // failed, the cancel is skipped, so the old order stays until its successor stands.
  std::vector<std::size_t> after;
  // For a cancel beside the user's volume of an order that could close that volume (a
  // close-position one, or one larger than the own quantity): it goes also when a place in `after`
  // was refused by the venue, since the user's volume must never be closed by it. Not when a
  // place's outcome is unknown: the successor may stand, and the next pass sees both.
  bool cancel_when_refused = false;
};

// Whether the cancel at `index` of `actions` is to be sent, given how each earlier place ended.
enum class RequestOutcome { not_sent, done, refused, unknown };
bool cancel_ready(const std::vector<Action>& actions, std::size_t index, const std::vector<RequestOutcome>& outcomes);

// Carries out the actions of `plan` in the order a protection change needs, and returns how each
// ended (`not_sent` for a cancel whose successor never stood). Requests that do not depend on each
// other run at once, each on its own thread, so an answer still on its way holds back only what
// waits for it: a cancel goes as soon as every place in its `after` stands (or, for one that could
// close the user's volume, was refused), and a cancel the venue refused outright is sent once
// more at once. `send` performs one request and throws on failure (a venue refusal is told apart by
// `venue_refused`); it must be safe to call from several threads at once. Returns when every
// request has ended.
struct CarriedOut {
  std::vector<RequestOutcome> outcomes;
  std::vector<std::string> errors;  // what each failed request said, "" otherwise
};
CarriedOut carry_out(const std::vector<Action>& actions,
                     const std::function<void(const Action& action, std::size_t index)>& send);

// Compares what should stand with the program's own standing orders of that side and returns the
// actions that reach it: places first (the new before the old goes), then cancels.
// - Whole position the program's: one close-position stop (or one stop of the own quantity where
//   that is not allowed; a standing stop of exactly the own quantity is kept either way) and one
//   target of the own quantity.
// - Beside the user's volume: exactly one reduce-only stop and one target of exactly the own
//   quantity, no close-position stop.
// - Own zero: cancel every own stop and target of that side.
// An undersized or oversized one, or one at another price than wanted, is replaced (new first,
// then the old cancelled); every extra is cancelled. A whole-position close-position stop moved to
// a new price is replaced by a stop of the own quantity (Binance holds one close-position stop per
// direction). Pure: no venue calls, no JSON lookups.
std::vector<Action> plan(const Wanted& wanted, const std::vector<StandingOrder>& standing);

// The own quantity from typed records of the program's own orders (decimal sums, never binary floats).
struct OwnOrder {
  std::string client_id;
  enum class Role { entry, exit } role = Role::entry;  // exit: own close, stop or take-profit
  enum class Outcome { unknown, open, done } outcome = Outcome::unknown;  // unknown: sent, answer lost
  Decimal ordered{0};
  Decimal filled{0};
};
// sum(entry filled) + sum(entry ordered-but-unknown) - sum(exit filled), floored at 0, capped at
// `held`. An entry whose outcome is unknown counts with all it ordered (protect first); an exit
// whose outcome is unknown takes nothing off until its fills are known.
Decimal own_quantity(const std::vector<OwnOrder>& orders, const Decimal& held);

// Updates an own entry's outcome and filled quantity from the venue's row of that order (a place
// answer or an order query): resting or partly filled is open, filled, cancelled or expired is done.
// A conditional entry that has triggered keeps its outcome unknown until its fill can be read.
void read_entry_state(const Json& row, OwnOrder& entry);

// Whether the venue answered and refused the request, so that it was not carried out. A time-out,
// a lost answer or a "status unknown" code (Binance -1000/-1001/-1006/-1007, OKX 50001/50004/50013)
// is no refusal: the venue may have acted, and the next pass looks.
bool venue_refused(const std::exception& error);

// Binance's refusal of a second close-position stop in one direction (-4130).
bool close_position_refused(const std::exception& error);

// Row helpers shared by the exchange engines' readers.
// Whether `key` holds a non-empty, non-null value.
bool row_has_text(const Json& row, const char* key);
// A trigger price that is set: present, positive, neither "0" nor "-1" (OKX's "none").
std::optional<Decimal> trigger_price(const Json& row, const char* key);

// "LONG"/"SHORT" from a position row's side marker, else from the sign of its amount ("" when 0).
std::string position_side_of(const Json& position);
// The side that closes a position side: "SELL" for "LONG", "BUY" for "SHORT".
std::string exit_side_for(std::string_view position_side);

}  // namespace brightloom::protection
