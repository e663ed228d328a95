#pragma once
// The program's own part of a symbol, as a saved ledger of events. Every exchange engine (trader,
// decision-service engine, martingale) keeps one per bound symbol, saves it atomically with its
// other state before each send, and reads it again at start.
//
// The own part of a position side changes only by events, each applied once:
// - an own entry's new fill raises it, an own exit's new fill lowers it (fills are cumulative per
//   client id, so a row read twice changes nothing);
// - a venue position seen below it lowers it to that position (the user's hand close took the
//   program's part first), unless an own exit of unknown outcome could explain the drop; it never
//   rises with the position;
// - a flat side, or a position on the other side, ends it.
// What cannot be proven own is the user's: an order of unknown outcome counts for protection only
// within the settle window and only with what it ordered; past it the order is settled from the
// trade history by client id, or taken as owning the least (an entry unfilled, an exit filled).
//
// Not thread-safe: a plain value the engine keeps under its own lock and copies out.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"

namespace brightloom::protection {

// What one venue row says of an order: read once at the client's edge.
struct OrderState {
  enum class Status { open, final, unknown };
  Status status = Status::unknown;  // final: filled, cancelled, expired or refused
  Decimal filled{0};                // cumulative executed quantity (Binance base asset, OKX contracts)
  bool triggered = false;           // a conditional order that has fired; its fill may not be readable yet
};
// Reads a Binance or OKX order row (a place answer, an order query, an open-order or history row).
// "NEW"/"PARTIALLY_FILLED"/"live"/"partially_filled" are open; "FILLED", "CANCELED", "EXPIRED",
// "REJECTED", OKX "filled"/"canceled"/"mmp_canceled" are final; an OKX algo "effective" (fired) is
// unknown with `triggered`; anything else unknown. An OKX place answer (an ordId and no state) is open.
OrderState read_order_state(const Json& row);

// One order the program sent (or is about to send), keyed by its client id.
struct LedgerOrder {
  enum class Role { entry, exit };
  enum class State { unknown, open, final };
  std::string client_id;
  std::string side;       // the position side it opens (entry) or closes (exit): "LONG" / "SHORT"
  Role role = Role::entry;
  State state = State::unknown;
  Decimal ordered{0};     // what it asked for; 0 on an exit: a close-position order (may take all)
  Decimal filled{0};      // the fill already applied to the own part
  double sent_at = 0.0;   // epoch seconds registered; 0: from a record of an older version
  double unknown_since = 0.0;  // epoch seconds its outcome became unknown (its send, or it left the book)
  bool seen = false;      // the venue has shown it (an answer, a listed row, a lookup)
  bool conditional = false;    // lives on the venue's conditional (algo) endpoint
  std::string parent;     // an order attached to another own order (an OKX level's stop)
  std::string order_id;   // the venue's id once known
  std::string purpose;    // the engine's own tag ("layer", "stop", "take_profit", "close", "level", ...)
};

// What the own part allows now for one side, given the venue's position on it.
struct OwnView {
  Decimal proven{0};    // the ledger's own part (may exceed `held` while a fall waits on an exit)
  Decimal protect{0};   // what the own stop and target should cover, at most `held`
  Decimal close{0};     // what a close may take: proven own, as if every unknown exit filled, at most `held`
  // The whole position may be treated as the program's (a close-position stop): nothing is of
  // unknown outcome on the side and the proven part holds all of it.
  bool whole = false;
  bool settling = false;  // an order of the side is of unknown outcome (within or past the window)
  bool unproven = false;  // an order of the side stays unsettled past the window: it counts as the user's
};

class OwnLedger {
 public:
  static constexpr double kSettleSeconds = 30.0;

  // Registers an order before it is sent: state unknown since `now`. Registering a known client id
  // again changes nothing. Save the ledger before the send.
  void record_send(LedgerOrder order, double now);
  // The venue answered the send and refused it: final, nothing filled. An order attached to it that
  // the venue never showed ends with it.
  void refused(const std::string& client_id);
  // The venue's word on an own order: a new cumulative fill moves the own part; a final status ends
  // the record; open marks it seen and resting. `read_at`: epoch seconds the row was read.
  // Returns whether anything changed (then save). Rows of client ids never registered are ignored.
  bool apply(const std::string& client_id, const OrderState& state, double read_at);
  // A listed own order left the book without its row read: it may have filled, so its outcome is
  // unknown from `now` until a lookup settles it.
  void left_book(const std::string& client_id, double now);
  // A lookup by client id answered that the venue holds no such order. Within the settle window
  // nothing changes; past it the order is settled as not filled. Returns whether it settled.
  bool not_found(const std::string& client_id, double now);
  // Settled from the trade history: `filled` in all (0 when the history holds none of it).
  void settle(const std::string& client_id, const Decimal& filled, double read_at);
  // Whether the order's outcome has been unknown longer than the settle window (look up the history).
  bool overdue(const std::string& client_id, double now) const;

  // The venue's position on `side` (absolute; 0 when flat), read at `read_at` after this pass's
  // own-order rows were applied. Below the own part it lowers it (not while an own exit of that side
  // is of unknown outcome, nor when a fill applied after `read_at` could be missing from it); 0 ends
  // it. Call it for both sides: on a one-way account the side not held reads 0, so a flip ends it.
  // Returns whether the own part changed.
  bool observe_position(std::string_view side, const Decimal& held, double read_at);

  OwnView view(std::string_view side, const Decimal& held, double now) const;
  Decimal own(std::string_view side) const;

  // Records that still need the venue's word (unknown or open), oldest first.
  std::vector<LedgerOrder> unsettled() const;
  std::vector<LedgerOrder> orders() const { return orders_; }
  const LedgerOrder* find(const std::string& client_id) const;
  LedgerOrder* find(const std::string& client_id);
  // Drops final records older than `keep_seconds` (their fills are in the own part already).
  void prune(double now, double keep_seconds = 86400.0);
  bool empty() const { return orders_.empty() && own_.empty(); }

  // {"version": 1, "trusted": true, "own": {"LONG": "0.3"}, "fill_read_at": {...}, "orders": [...]}; decimals as text.
  Json to_json() const;
  // A missing, damaged or older record reads as an empty ledger with `trusted()` false.
  static OwnLedger from_json(const Json& value);
  // False for a ledger read from a file that did not keep one (and kept so through a save until the
  // engine has proven its records): nothing is own until records prove it.
  bool trusted() const { return trusted_; }
  void set_trusted(bool trusted) { trusted_ = trusted; }

 private:
  std::vector<LedgerOrder> orders_;
  std::map<std::string, Decimal, std::less<>> own_;        // by side
  std::map<std::string, double, std::less<>> fill_read_at_;  // by side: the latest read that moved the own part up
  bool trusted_ = true;
  bool exit_unknown(std::string_view side) const;
  void end_children(const std::string& client_id);
};

}  // namespace brightloom::protection
