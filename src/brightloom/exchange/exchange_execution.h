#pragma once
// Turns an AI-planned trade into venue orders by fixed rules: risk sizing from the budget and the
// venue's lot rules, tick snapping and nudging, distance checks against the market and normal
// noise, the program's own client ids, exchange-side protection, protection moves, own-order
// cancels and closes verified flat. No path sets leverage, margin mode or position mode: sizing is
// by risk cash alone.
//
// Only the program's own orders (client ids starting "qm") count as protection and are ever
// cancelled or amended; a user's orders are left alone. The executor holds no state besides the
// rules (guarded by a mutex); its calls are as thread-safe as the client's.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/exchange/exchange_protection_ledger.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom {

using pure_ai::TradePlan;

struct ExchangeExecutorOptions {
  const Clock* clock = nullptr;          // null: the system clock (id time parts)
  std::function<void(double)> sleeper;   // close verification waits; null: a real sleep
  // Told every venue order id the executor places: role "entry", "stop", "take_profit",
  // "replacement" or "close"; a conditional order is told again by its own client id, so an
  // exit through it is found before the next order read.
  std::function<void(const std::string& order_id, const std::string& role)> on_order_placed;
  // The program's own part of a position (the venue's row): what its stop and target cover, what a
  // close may take and whether the whole position may be treated as its own. Null, or nullopt from
  // it: the whole position counts as own.
  std::function<std::optional<protection::OwnView>(const Json& position)> own_view;
  // Told of every order the executor is about to send, before it leaves (a throw abandons the
  // send: nothing goes), so a record of it exists whatever becomes of the answer.
  std::function<void(const protection::LedgerOrder&)> before_send;
  // Then told of the venue's word on it: `answer` is the row its status is read from (the answer,
  // or a lookup right after it), null when the answer was lost or the fill is still to be read;
  // `refused` when the venue answered that it did not take the order.
  std::function<void(const std::string& client_id, const std::string& order_id, const Json* answer, bool refused)>
      after_send;
  // The side ("LONG"/"SHORT") the program's own part holds; "" or null: not known. A close finds
  // the position on the other side (the user flipped it) and sends nothing.
  std::function<std::string()> own_side;
};

// What the program's protection of one position should be: its own part and, for a stop or target
// of its own that no longer stands, the price to place it at again.
struct OwnProtection {
  Decimal quantity{0};  // absolute, on the venue's step
  bool whole = false;   // the whole position is proven the program's: a close-position stop may stand
  std::optional<Decimal> stop_price;
  std::optional<Decimal> target_price;
};

// What the venue holds under one of the program's own client ids.
struct OwnOrderLookup {
  enum class Outcome { found, absent, unknown };
  Outcome outcome = Outcome::unknown;
  protection::OrderState state;  // for a fired conditional order: its child's fill
  std::string order_id;          // the venue's id, when found
  Json row;                      // the venue's row, when found
  std::string error;             // why the lookup stayed unknown
};

struct ExchangeSubmitResult {
  Json entry;            // the venue's order result
  std::string quantity;  // decimal text
  TradePlan plan;        // the normalised plan
};

// An entry whose send failed without a refusal from the venue (a lost answer, a time-out): it may
// stand or have filled at the venue, so nothing is concluded until its client id is looked up.
struct ExchangeUnansweredEntry {
  std::string client_id;
  std::string side;        // "LONG" / "SHORT"
  std::string entry_type;  // the plan's entry type
  Decimal quantity{0};
};

// What the venue holds under an entry's client id.
struct ExchangeEntryLookup {
  enum class Outcome { found, absent, unknown };
  Outcome outcome = Outcome::unknown;
  Json order;         // the venue's order row when found
  std::string error;  // why the lookup stayed unknown
  bool found() const { return outcome == Outcome::found; }
  bool absent() const { return outcome == Outcome::absent; }
};

class ExchangeExecutor {
 public:
  // Reads the symbol's rules at construction.
  ExchangeExecutor(ExchangeAPI& api, std::string exchange, std::string symbol, std::string account_id = {},
                   ExchangeExecutorOptions options = {});
  virtual ~ExchangeExecutor() = default;
  ExchangeExecutor(const ExchangeExecutor&) = delete;
  ExchangeExecutor& operator=(const ExchangeExecutor&) = delete;

  const std::string& exchange() const { return exchange_; }
  const std::string& symbol() const { return symbol_; }
  const std::string& account_id() const { return account_id_; }
  ExchangeRules rules() const;
  void set_rules(ExchangeRules rules);
  // The order callback the engine sets.
  void set_on_order_placed(std::function<void(const std::string&, const std::string&)> callback);
  void set_own_view(std::function<std::optional<protection::OwnView>(const Json&)> callback);
  void set_send_hooks(decltype(ExchangeExecutorOptions::before_send) before,
                      decltype(ExchangeExecutorOptions::after_send) after);

  Decimal tick() const;
  Decimal quantity_step() const;
  Decimal minimum() const;
  Decimal maximum() const;   // 0: none
  Decimal market_maximum() const;    // the largest MARKET quantity (Binance MARKET_LOT_SIZE, OKX maxMktSz); 0: none
  Decimal minimum_notional() const;  // Binance MIN_NOTIONAL; 0: none (OKX has none)
  Decimal contract() const;  // 1 on Binance

  // The one position row (of `side` when given), else the ownership text.
  Json _single_position(const std::vector<Json>& positions, std::string_view side = {}) const;
  Decimal snap_quantity(const Decimal& value) const;
  void assert_flat(bool allow_existing = false, std::string_view side = {}, int maximum_entries = 1);
  Decimal quantity(const TradePlan& plan, const ExchangeBalance& balance, std::string_view sizing_mode,
                   const Decimal& fixed, const Decimal& risk_pct) const;
  void validate_total_risk(const std::vector<std::pair<TradePlan, Decimal>>& layers, const ExchangeBalance& balance,
                           const Decimal& risk_pct) const;
  TradePlan& normalize_prices(TradePlan& plan) const;
  // `market` holds "bid", "ask" and whatever the distance floors read (timeframe features, bars).
  void validate_prices(const TradePlan& plan, const Json& market, std::string_view profile_key = "short",
                       double maker_fee_pct = 0.0, double taker_fee_pct = 0.0) const;

  virtual ExchangeSubmitResult submit(TradePlan plan, const Decimal& quantity, bool allow_existing = false,
                                      int maximum_entries = 1, std::string_view plan_id = {},
                                      const std::function<void()>& before_submit = {});
  // Binance: places the program's missing stop and take-profit for its own part of the position
  // (`own_view`: what it protects). The close-position stop is used only while the position is
  // proven wholly the program's and the venue accepts it; otherwise (the user's volume or their own
  // close-position stop beside it, -4130) a reduce-only stop sized to the own quantity. The own part
  // is closed only when no stop of either form can be placed, or when the take-profit fails, and the
  // error says so.
  virtual void ensure_protection(const TradePlan& plan);
  // Whether the program's own orders that close `side` (the side the own part is on; empty: the
  // position's side) fully protect `position` (a user's orders never count).
  bool has_complete_protection(const std::vector<Json>& orders, const Json& position = Json(),
                               std::string_view side = {}) const;
  // The program's own current stop and take-profit prices for `position`, by the same rule.
  std::pair<std::optional<Decimal>, std::optional<Decimal>> own_protection_prices(const Json& position,
                                                                                  const std::vector<Json>& orders) const;
  // Closes the one position at market, at most the program's own part of it (`own_view`'s close), in
  // parts of at most the market maximum, and waits until that part is gone; "kept_quantity" names what
  // stays as the user's. "closed" is true only when a close was sent and the venue shows it done.
  virtual Json close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders = std::nullopt);
  virtual Json cancel_quillmarsh_orders();
  virtual Json cancel_pending_entries(const Json& pending);
  virtual Json modify_protection(const Json& position, const std::vector<Json>& orders, std::string_view action,
                                 const Decimal& new_price);

  // "qm" + the last 14 letters and digits of the plan id ("order" when none) + 8 time digits.
  std::string entry_client_id(std::string_view plan_id) const;
  // OKX: the client id of the protection attached to the entry `entry_client_id`.
  static std::string attached_client_id(const std::string& entry_client_id);

  // The last entry `submit` sent without an answer, handed out once; nullopt when the last send was
  // answered, refused by the venue, or never left.
  std::optional<ExchangeUnansweredEntry> take_unanswered_entry();
  // Looks the entry up by its client id: the venue's order query, then the open orders. "absent"
  // only when the venue says it holds no such order; a failed read is "unknown". A found order is
  // reported as the program's own ("entry"), so its fills count as the program's.
  ExchangeEntryLookup find_entry(const std::string& client_id);
  // What the venue holds under one of the program's own orders, by its client id: the order query
  // (the conditional endpoint for a conditional order, and for one that fired the order it became).
  // "absent" only when the venue says it holds no such order; any failed read is "unknown".
  OwnOrderLookup look_up_own(const protection::LedgerOrder& order);
  // The program's own part of `position`: `own_view`, or the whole position when none is given.
  protection::OwnView own_view(const Json& position) const;
  // The program's own part of `position` to protect (signed like its amount, on the venue's step).
  Decimal own_amount(const Json& position) const;
  // Brings the program's own stop and take-profit for `position` to what should stand for `own`:
  // the actions of `protection::plan`, each sent once, a cancel only after the place it waits for
  // succeeded. A failed request is reported in "failed" and left to the next call, which finishes it.
  Json reconcile_protection(const Json& position, const std::vector<Json>& orders, const OwnProtection& own);
  // What `reconcile_protection` would still do for these orders; empty when the protection stands.
  std::vector<protection::Action> protection_gap(const Json& position, const std::vector<Json>& orders,
                                                 const OwnProtection& own) const;

 protected:
  ExchangeAPI& api_;
  void report(const Json& answer, const std::string& role) const;
  std::string millis_suffix() const;
  // Refuses locally a MARKET entry above the market maximum and any entry below the minimum notional.
  void check_entry_size(const TradePlan& plan, const Decimal& quantity) const;
  // close_market for the whole position, or for parts of at most the market maximum (a list of answers).
  Json close_in_parts(const Json& position);
  bool okx() const { return exchange_ == "okx"; }
  // Sends one order of the program's own through `send`, told before it leaves and after the
  // venue's word (`before_send`, `after_send`). `read_fill`: a market order, which OKX answers before
  // its fill can be read, is read back once by its id. Rethrows what `send` throws.
  Json send_own(protection::LedgerOrder order, const std::function<Json()>& send, bool read_fill = false);

 private:
  Json stop_order(const std::string& side, const Decimal& price, const std::string& suffix) const;
  Json take_profit_order(const std::string& side, const Decimal& price, const Decimal& amount,
                         const std::string& suffix) const;
  // A reduce-only stop for `amount`, which the venue accepts beside a close-position stop.
  Json sized_stop_order(const std::string& side, const Decimal& price, const Decimal& amount,
                        const std::string& suffix) const;
  // Places a Binance protection order through send_own: `ordered` 0 for a close-position stop.
  Json place_binance_protection(const Json& order, const std::string& position_side, const Decimal& ordered,
                                const std::string& purpose);
  // A protection move the venue refused is not sent again for this long, whatever its price.
  static constexpr double kRefusedMoveWaitSeconds = 60.0;
  struct RefusedMove {
    double until = 0.0;  // monotonic seconds
    std::string reason;
  };
  // Raises the remembered refusal while `action` waits; remembers a venue refusal of `action`.
  void check_refused_move(const std::string& action) const;
  void remember_refused_move(const std::string& action, const ExchangeAPIError& error);
  // Refuses a Binance hedge-mode account with a clear text; a one-way answer is kept.
  void require_one_way_account();
  const Json* own_target(const Json& position, const std::vector<Json>& orders, bool stop,
                         std::string_view side = {}) const;
  // OKX: a reduce-only conditional stop (or take-profit) of `quantity` for `position`.
  Json place_okx_protection(const Json& position, bool stop, const Decimal& price, const Decimal& quantity,
                            const std::string& client_id);
  // The state of a fired conditional order from the order(s) it became.
  OwnOrderLookup child_state(OwnOrderLookup parent, const std::vector<std::string>& children);

  const std::string exchange_;
  const std::string symbol_;
  const std::string account_id_;
  const Clock& clock_;
  std::function<void(double)> sleeper_;
  mutable std::mutex mutex_;  // guards rules_, the callbacks and the members below
  ExchangeRules rules_;
  std::map<std::string, RefusedMove> refused_moves_;  // by action
  bool one_way_confirmed_ = false;
  mutable std::string last_entry_kept_;  // the last entry id's plan part and time part
  mutable long long last_entry_stamp_ = -1;
  std::function<void(const std::string&, const std::string&)> on_order_placed_;
  std::function<std::optional<protection::OwnView>(const Json&)> own_view_;
  decltype(ExchangeExecutorOptions::before_send) before_send_;
  decltype(ExchangeExecutorOptions::after_send) after_send_;
  std::function<std::string()> own_side_;
  bool close_position_refused_ = false;  // -4130 seen: the venue holds another close-position stop
  std::optional<ExchangeUnansweredEntry> unanswered_;
};

}  // namespace brightloom
