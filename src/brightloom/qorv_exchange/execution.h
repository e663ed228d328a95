#pragma once
// `LimitExchangeExecutor`: the only path by which the decision-service exchange engine reaches the
// venue. It trades one linear perpetual of one Binance USD-M or OKX account on a one-way position,
// one position at a time, and owns only orders whose client id begins with its 11-character prefix
// ("qmq" + 8 hex digits of the exchange, account, symbol and profile). No AI answer sets a quantity:
// it sizes from the risk budget and the fees, snaps every price in the protective direction, checks
// the live book just before publication, persists the intent before anything is sent, and refuses
// to enter unless the symbol is entirely flat. Protection is one proven exchange-side stop and one
// reduce-only take-profit over the position; a stop never moves back; every write is proven on a
// fresh snapshot. It never changes the account's position mode.
//
// The executor keeps no trading state (the venue's orders are the truth) and holds no lock of its
// own besides the base's rules mutex. The engine calls its order operations from its loop thread;
// analysis threads may call live_quote, rules, the fees and _protective concurrently.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/exchange/exchange_execution.h"

namespace brightloom::qorv_exchange {

// The first non-empty of orderId, ordId, algoId as text; empty when none.
std::string order_id(const Json& row);
// The first non-empty of clientOrderId, clientAlgoId, cAlgoId, clOrdId, algoClOrdId; empty when none.
std::string client_id(const Json& row);
// reduceOnly or closePosition, as text, equals "true" ignoring case.
bool reducing(const Json& row);

struct LimitExecutorOptions {
  std::string profile = "short";
  double maker_fee_pct = 0.0;  // percent; 0..5
  double taker_fee_pct = 0.0;
  const Clock* clock = nullptr;         // null: the system clock (quote age, exit deadline)
  std::function<void(double)> sleeper;  // proof and exit waits; null: a real sleep
};

// The keywords of a submission.
struct LimitSubmitOptions {
  std::string plan_id;                // accepted, not used
  std::function<void()> before_submit;  // the engine's context check; raises to stop
  // Saves the order intent durably under this client id before anything is sent; raises to stop.
  std::function<void(const std::string& client_id)> persist_intent;
  bool startup_test = false;  // the one-off immediate test on a test net or demo account
};

struct LiveQuote {
  Decimal bid;
  Decimal ask;
};

using VenueSnapshot = std::pair<std::vector<Json>, std::vector<Json>>;  // positions, orders

struct FlatCleanup {
  bool clean = false;
  std::vector<Json> positions;
  std::vector<Json> orders;
};

class LimitExchangeExecutor : public ExchangeExecutor {
 public:
  // Reads the rules at once. Fees outside 0 to 5 percent raise "Invalid exchange fee configuration".
  LimitExchangeExecutor(ExchangeAPI& api, std::string exchange, std::string symbol, std::string account_id = {},
                        LimitExecutorOptions options = {});

  const std::string& prefix() const { return prefix_; }
  const std::string& profile() const { return profile_; }
  const Decimal& maker_fee() const { return maker_fee_; }
  const Decimal& taker_fee() const { return taker_fee_; }

  bool owns(const Json& row) const;
  // prefix + purpose + 16 random hexadecimal digits.
  std::string new_id(std::string_view purpose) const;

  // Drops the client's cached positions, orders and quotes of the symbol.
  void clear_reads();
  // Live positions and orders (conditional ones included) after clear_reads.
  VenueSnapshot snapshot();
  // The book's best prices; raises "Exchange quote is unavailable" or "Exchange quote is stale or
  // belongs to another instrument" (age on the venue clock outside -5..15 s).
  LiveQuote live_quote();
  // Tradable linear perpetual on a one-way account, else the venue's refusal text. Reads only.
  void validate_instrument();
  void refresh_rules();

  Decimal entry_fee(const TradePlan& plan, bool startup_test = false) const;
  Decimal risk_entry(const TradePlan& plan) const;
  // (|risk entry - stop| + risk entry x entry fee + max(stop, risk entry) x taker fee) x contract.
  Decimal loss_per_unit(const TradePlan& plan, bool startup_test = false) const;
  // The quantity risk and fees allow (or the fixed one, never changed); refreshes the rules first.
  Decimal quantity(const TradePlan& plan, const ExchangeBalance& balance, std::string_view sizing_mode,
                   const Decimal& fixed, const Decimal& risk_pct, bool startup_test = false);
  // `value` rounded down to a quantity the venue takes for `family`.
  Decimal entry_quantity(const Decimal& value, std::string_view family) const;
  // Snaps entry, stop, take-profit and trigger in place, each in the protective direction.
  TradePlan& normalize_prices(TradePlan& plan) const;

  ExchangeSubmitResult submit(TradePlan plan, const Decimal& quantity, const LimitSubmitOptions& options);
  // Without a durable intent nothing is sent: raises "A durable exchange order intent is required".
  ExchangeSubmitResult submit(TradePlan plan, const Decimal& quantity, bool allow_existing, int maximum_entries,
                              std::string_view plan_id, const std::function<void()>& before_submit) override;

  // The entry's order record by its client id, or {status: NOT_FOUND}.
  Json entry_status(const std::string& identity);
  // Any own order's record by its client id (a stop read through its conditional parent and the
  // child that filled it), or {status: NOT_FOUND}; refuses an id without the prefix. With
  // `child_optional`, a fired conditional order whose child cannot be read yet answers its parent
  // as TRIGGER_SETTLING with the child's id in `child_order_id` instead of raising.
  Json order_status(const std::string& identity, bool child_optional = false);
  // The client id of an own order known only by the venue's id (regular or conditional), or empty
  // when neither shows an own order under it; any other failure raises.
  std::string own_client_id_of(const std::string& venue_id);
  // Every own stop, take-profit and close, as it goes: `sending` just before the request (so an
  // answer lost on the way still leaves a record to look up), then `answered` with the venue's
  // answer, or `refused` when the venue answered that it did not take it. A failure of any other
  // kind leaves the outcome unknown. `amending` goes just before an amendment, with the order's new
  // whole quantity.
  struct OwnSend {
    std::string client_id;
    std::string side;     // the position side it closes: "LONG" or "SHORT"
    Decimal quantity{0};  // 0: a close-position order, which may take all
    std::string purpose;  // "stop", "take_profit" or "close"
    bool conditional = false;
  };
  enum class SendStage { sending, answered, refused, amending };
  using SendRecorder = std::function<void(const OwnSend& send, SendStage stage, const Json& answer)>;
  void set_send_recorder(SendRecorder recorder) { recorder_ = std::move(recorder); }
  // A conditional entry's parent once it has fired (its child order is the program's fill):
  // {side: BUY or SELL, quantity: the parent's quantity as text, child_order_id: the child's id when
  // the parent names it}; null while it has not fired or
  // for a regular entry. Reads the parent only, so a child that cannot be read yet does not matter.
  Json fired_entry(const std::string& identity);
  // Cancels one owned order; refuses any other without a request.
  Json cancel(const Json& row);
  Json cancel_quillmarsh_orders() override;

  // Protection, as a state to reach. `own_quantity` (absolute) is the program's part: where the
  // venue holds more, the surplus is the user's, so exactly one reduce-only stop and one take-profit
  // of the own quantity stand and no close-position stop; a wholly own position gets one
  // close-position stop (Binance) and one take-profit. The requests of a change go at once, each
  // on its own thread: a place ends once the venue lists it, the order it replaces is cancelled as
  // soon as that successor stands (one that could close the user's volume also when the successor
  // was refused), a cancel refused outright goes once more, and a refused place is planned again
  // within the call; a lost answer or a failed cancel leaves a state the next call finishes. The
  // calling thread's stop and request budget hold for every request. Own part 0 (given as 0):
  // every own stop and take-profit goes. `close_position_allowed` false: no new close-position
  // stop, also over a position that is wholly own (while an own order's outcome is unknown).
  VenueSnapshot ensure_protection(const TradePlan& plan, const std::optional<VenueSnapshot>& snapshot,
                                  const std::optional<Decimal>& own_quantity = std::nullopt,
                                  bool close_position_allowed = true);
  void ensure_protection(const TradePlan& plan) override { ensure_protection(plan, std::nullopt); }
  // The position row cut to `own_quantity` (same sign) when the venue holds more; then marked
  // `_partial`, which makes the coverage test and new protection sized. Unchanged otherwise.
  Json own_part(const Json& position, const std::optional<Decimal>& own_quantity) const;
  bool has_complete_protection(const std::vector<Json>& orders) const;
  Json modify_protection(const Json& position, const std::vector<Json>& orders, std::string_view action,
                         const Decimal& new_price) override;
  // `pending` carries the intent's `client_id`. Protects at most the entry's filled quantity (a
  // larger position holds the user's volume too). True when a position was protected, false flat.
  // `proven`: the own fill shown by other evidence, used while the entry's own read fails.
  // `exited`: what is no longer the program's of that fill (its own exits' fills, the user's hand
  // close); the stop covers the fill less that, and nothing is placed when that leaves nothing
  // (false, as when flat).
  bool recover_stop(const Json& pending, const TradePlan& plan, const std::optional<Decimal>& proven = std::nullopt,
                    const Decimal& exited = Decimal(0));
  Json cancel_pending_entries(const Json& pending) override;
  FlatCleanup cleanup_flat_protection();
  Json close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders = std::nullopt) override;
  // The program's own part of `position` as the venue's records show it now (absolute, 0 when gone):
  // `known` takes off only exit fills the venue has confirmed; `sure` also what own closes of
  // unknown outcome may have filled.
  struct OwnAmounts {
    Decimal known{0};
    Decimal sure{0};
  };
  using OwnOf = std::function<OwnAmounts(const Json& position, const std::vector<Json>& orders)>;
  // Closes at most the own part of the position, read again right before the close is sent, on the
  // side that closes `own_side` ("LONG"/"SHORT"), reduce-only, under an own client id. Volume the
  // user holds stays open: when the side flipped or the own part is gone nothing is sent; once the
  // known own part is gone (before or after the close) the own stops and take-profits are cancelled
  // and the answer says `own_closed` true (`side_flipped` true for a flip, `closed` whether a close
  // went). When only an earlier close of unknown outcome may have taken the rest, nothing is sent,
  // the protection stays and the answer says `awaiting_confirmation` true.
  Json close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders, const OwnOf& own_of,
                 std::string_view own_side);

  // Building blocks the engine also calls. Purposes are the id codes "s" (stop) and "t" (take-profit).
  std::vector<Json> _protective(const std::vector<Json>& orders, std::string_view purpose) const;
  bool _covers(const Json& row, const Json& position, std::string_view purpose, const Decimal& price,
               bool exact = false) const;
  Decimal _protected_stop_price(const Json& position, const std::vector<Json>& orders, const Decimal& price) const;
  Json _amend_protection(const Json& row, const Json& position, std::string_view purpose, const Decimal& price);
  // `sized`: a Binance stop for the position's amount (reduce-only), which the venue accepts
  // beside a close-position stop of the same direction. A close-position stop the venue refuses
  // because one already stands (-4130, the user's) is sent again in the sized form.
  Json _place_protection(const Json& position, std::string_view purpose, const Decimal& price, std::string id = {},
                         bool sized = false);

 private:
  Json okx_checked(const Json& reply) const;
  bool not_found(const ExchangeAPIError& error) const;
  Json conditional_entry_status(const std::string& identity, bool child_optional = false);
  std::string price_text(const Decimal& value) const;
  std::string quantity_text(const Decimal& value) const;
  void pause(double seconds) const;
  std::vector<Json> own_with(const std::vector<Json>& orders, std::string_view code) const;
  void record_send(const OwnSend& send, SendStage stage, const Json& answer = nullptr) const;
  void cancel_own_protection(const std::vector<Json>& orders);

  const std::string profile_;
  const std::string prefix_;
  const Decimal maker_fee_;
  const Decimal taker_fee_;
  const Clock& clock_;
  std::function<void(double)> sleeper_;
  SendRecorder recorder_;
};

}  // namespace brightloom::qorv_exchange
