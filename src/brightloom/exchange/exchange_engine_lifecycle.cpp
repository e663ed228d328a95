// How the exchange trader counts its entries and closes the books of a trade: fills into the
// lifecycle journal, the entry times of the last hour, the frequency limits, the adaptive exit
// inputs and the close from the venue's fills of the engine's own orders.
#include <algorithm>
#include <cmath>
#include <set>

#include "brightloom/base/decimal.h"
#include "brightloom/base/error_details.h"
#include "brightloom/base/json_file.h"
#include "brightloom/context/frequency.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/entry_frequency.h"

namespace brightloom {

namespace {

// Blank text counts as absent, while zero counts as present: {"orderId": " ", "ordId": "77"}
// yields "77", and a 0 under the first key stops the search. The result is a reference, so the row
// must outlive it. The fallback null is static for the same reason.
const Json& first_present(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = loose::member(row, key);
    if (!value.is_null() && !(value.is_string() && loose::trim(value.get<std::string>()).empty())) return value;
  }
  static const Json kNull = nullptr;
  return kNull;
}

// Absent, unreadable and non-finite values all become the fallback, so callers that must tell a
// missing number from a real 0 use decimal_of or loose::number instead.
double number_of(const Json& row, std::initializer_list<const char*> keys, double fallback = 0.0) {
  return loose::finite_or(first_present(row, keys), fallback);
}

// Keeps "not reported" apart from zero. _finish_lifecycle relies on this to withhold a total when
// one row lacks its value.
std::optional<Decimal> decimal_of(const Json& value) {
  if (value.is_null() || (value.is_string() && loose::trim(value.get<std::string>()).empty())) return std::nullopt;
  return decimal::from_json(value);
}

std::string fill_order_id(const Json& row) { return loose::trim(loose::text(first_present(row, {"orderId", "ordId"}))); }

// Tells the client ids this program gave its orders from the ids the venue assigned. Both kinds
// share the owned_order_ids list, and _own_fills treats them differently.
bool own_client_id(const std::string& id) { return loose::lower(id).starts_with(QUILLMARSH_ORDER_PREFIX); }

// The venue side ("BUY"/"SELL") of the trade's entries.
std::string own_entry_side(const Json& active) {
  return loose::upper_text(loose::member(active, "planned_order_direction")) == "LONG" ? "BUY" : "SELL";
}

}  // namespace

// ---- Entry times ------------------------------------------------------------------------------------------

std::vector<double> ExchangeEngine::_reconcile_entry_times(std::optional<double> at) {
  // Rebuilds the list from the account log and the active trade record instead of adding to the
  // stored one, so repeated calls do not count a fill twice. The two mutexes are taken one after
  // the other, not nested.
  const double current = at ? *at : now();
  std::vector<double> fills;
  if (const auto logs = account_log()) {
    std::optional<Json> active;
    {
      std::lock_guard journal(journal_mutex_);
      if (lifecycle_) active = lifecycle_->active();
    }
    fills = entry_evidence_.entry_times(*logs, active, current);
  }
  std::lock_guard guard(state_mutex_);
  extras_.entry_times = fills;
  return fills;
}

double ExchangeEngine::_next_entry_allowed() { return next_entry_allowed_at(_reconcile_entry_times(), config_); }

// ---- Fills ----------------------------------------------------------------------------------------------------

void ExchangeEngine::_record_fill() {
  {
    // This early check has its own short lock scope, so the journal is not held during the venue
    // request for positions below.
    std::lock_guard journal(journal_mutex_);
    if (!lifecycle_) return;
  }
  std::vector<Json> positions = cached_positions();
  // The cached positions save a request; the venue is asked when the cache is empty. If that also
  // yields nothing, there is no fill to record.
  if (positions.empty()) {
    if (const auto bound = binding(); bound && bound->api) positions = bound->api->positions(bound->symbol);
  }
  if (positions.empty()) return;
  // Only what the program's own fills proved is its fill: a position that grew beyond it grew by
  // the user's hand, which is no layer of the trade.
  const Decimal proven = own_ledger().own(_own_side());
  if (proven <= 0) return;
  {
    std::lock_guard journal(journal_mutex_);
    const auto active = lifecycle_->active();
    // Without a record of its own there is no trade to attribute a fill to.
    if (!active) return;
    const std::string planned = loose::upper_text(loose::member(*active, "planned_order_direction"));
    Json position;
    try {
      // Picks the position on the planned side. When that fails with an ExchangeAPIError nothing
      // is written to the journal, and a later call can still attribute the fill.
      position = _position_for_side(positions, planned);
    } catch (const ExchangeAPIError& error) {
      logger_->warn("Exchange fill attribution deferred: {}", error.what());
      _log("orders", Json{{"event", "fill_attribution_deferred"},
                          {"position_count", positions.size()},
                          {"planned_side", planned}});
      return;
    }
    const double amount = number_of(position, {"positionAmt", "pos"});
    const std::string side = amount > 0 ? "LONG" : "SHORT";
    // Caps the recorded size at what the ledger proves: a position of 5 with 3 proven is booked as
    // 3.
    const double quantity = std::min(std::fabs(amount), decimal::to_double(proven));
    const Json broker_id = first_present(position, {"positionId", "posId"});
    // A numeric filled_timestamp marks the first fill as already booked. Without it the whole
    // quantity is the opening fill; with it just the growth since then is added as a layer.
    if (!loose::member(*active, "filled_timestamp").is_number()) {
      const double price = number_of(position, {"entryPrice", "avgPx", "markPrice", "markPx"});
      const double stamp_ms = number_of(position, {"updateTime", "uTime", "cTime"});
      FillDetails details;
      // The venue's stamps are in milliseconds and the journal keeps seconds. Without a usable
      // stamp the current time stands in.
      details.filled_at = stamp_ms > 0 ? stamp_ms / 1000.0 : now();
      details.broker_id = broker_id;
      details.quantity = quantity;
      lifecycle_->filled(side, price, details);
      const auto after = lifecycle_->active();
      _log("orders", Json{{"event", "entry_filled"},
                          {"trade_id", after ? loose::member(*after, "trade_id") : Json(nullptr)},
                          {"broker_position_id", broker_id.is_null() ? Json(nullptr) : Json(loose::text(broker_id))},
                          {"filled_timestamp", *details.filled_at},
                          {"side", side},
                          {"entry_price", price}});
    } else {
      const double old_quantity = loose::finite_or(loose::member(*active, "filled_quantity"), 0.0);
      // The small tolerance keeps floating-point noise from being booked as a layer, and it also
      // keeps the division by the added quantity below away from zero.
      if (quantity > old_quantity + 1e-12) {
        const double aggregate = number_of(position, {"entryPrice", "avgPx"});
        const double old_price = number_of(*active, {"fill_price"}, aggregate);
        const double added = quantity - old_quantity;
        // The venue reports one average entry price, so the new layer's price is worked back from
        // it. With 1 held at 100 and an average of 104 over 2, the added 1 cost (208 - 100) / 1 =
        // 108.
        const double layer_price = (aggregate * quantity - old_price * old_quantity) / added;
        FillDetails details;
        details.broker_id = broker_id;
        details.quantity = added;
        details.layer_index = loose::integer_or(loose::member(status().pending, "filled_layers"), 0);
        lifecycle_->add_fill(side, layer_price, details);
        _log("orders", Json{{"event", "additional_entry_filled"},
                            {"added_quantity", added},
                            {"aggregate_entry_price", aggregate}});
      }
    }
  }
  // Runs after the journal block has closed because _reconcile_entry_times takes journal_mutex_
  // itself. It must also follow the booking, since it reads the active record just updated.
  _reconcile_entry_times();
  _save();
}

// ---- Owned orders ---------------------------------------------------------------------------------------------

void ExchangeEngine::_remember_order_id(const std::string& order_id) {
  // Trims the id, ignores an empty one and keeps the list sorted without duplicates, so the same
  // order can be reported on every poll.
  const std::string id = loose::trim(order_id);
  if (id.empty()) return;
  std::lock_guard guard(state_mutex_);
  auto& ids = extras_.owned_order_ids;
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  std::sort(ids.begin(), ids.end());
}

void ExchangeEngine::_remember_orders(const std::vector<Json>& orders) {
  // Outside a managed trade nothing is remembered, which keeps unrelated orders out of the list
  // that later decides which fills belong to the trade.
  if (!_has_managed_trade_context()) return;
  for (const Json& row : own_rows(orders)) {
    _remember_order_id(loose::text(first_present(row, {"orderId", "ordId", "algoId"})));
    if (loose::truthy(loose::member(row, "_algo"))) {
      // Its children fill under other order ids, found by the client id when the trade ends.
      _remember_order_id(loose::text(first_present(row, {"clientAlgoId", "algoClOrdId", "clientOrderId", "clOrdId"})));
    }
  }
}

// Cancels what is left standing of a finished trade and answers true once a listing shows none of
// it. It answers false without a connection, when the fresh listing cannot be read, or when an
// order is still listed after three rounds. With all_protection set, the trader's stops and
// take-profits also match by client id prefix, even if they were not remembered.
bool ExchangeEngine::_cancel_own_leftovers(const std::vector<Json>& orders, bool all_protection) {
  const auto bound = binding();
  if (!bound || !bound->api) return false;
  std::vector<std::string> owned = owned_order_ids();
  // The ledger adds the client ids of orders it recorded, so an order can still be matched when
  // its venue id was not remembered.
  for (const protection::LedgerOrder& order : own_ledger().orders()) owned.push_back(order.client_id);
  const auto remembered = [&](const Json& row) {
    // An order may be known by its venue id or its client id, and the key names differ by venue
    // and order type, so one match under any of them is enough.
    for (const char* key : {"orderId", "ordId", "algoId", "clientOrderId", "clientAlgoId", "clOrdId", "algoClOrdId"}) {
      const std::string id = loose::trim(loose::text(loose::member(row, key)));
      if (!id.empty() && std::find(owned.begin(), owned.end(), id) != owned.end()) return true;
    }
    if (!all_protection) return false;
    // The trader's own stops and take-profits ("qms", "qmt", and on OKX what it attached to its
    // entries); never the decision-service engine's ("qmq") or a martingale ladder's.
    const protection::StandingOrder order = protection::read_order(row, bound->exchange);
    const std::string id = loose::lower(order.client_id);
    const bool protective =
        order.kind == protection::OrderKind::stop || order.kind == protection::OrderKind::take_profit;
    return protective && !id.starts_with("qmq") && !id.starts_with("qmm") &&
           (id.starts_with("qms") || id.starts_with("qmt") || (order.conditional && bound->exchange == "okx"));
  };
  // The first round works from the caller's listing; later rounds use what the venue reports after
  // the cancels.
  std::vector<Json> listed = orders;
  // A cancel whose answer is lost, or that the venue refused, is sent again within the call once a
  // fresh read still lists the order.
  for (int round = 0; round < 3; ++round) {
    std::vector<Json> left;
    for (const Json& row : own_rows(listed)) {
      if (remembered(row) && !loose::text(first_present(row, {"orderId", "ordId", "algoId"})).empty())
        left.push_back(row);
    }
    if (left.empty()) return true;
    for (const Json& row : left) {
      const std::string id = loose::text(first_present(row, {"orderId", "ordId", "algoId"}));
      // A failed cancel is logged and the loop goes on, so one refusal does not leave the
      // remaining orders uncancelled. The fresh listing below decides the outcome, not the
      // cancel's answer.
      try {
        const Json result = bound->api->cancel(bound->symbol, Json(id));
        _log("orders", Json{{"event", "finished_trade_leftover_canceled"}, {"order", row}, {"result", result}});
      } catch (const std::exception& error) {
        logger_->warn("Exchange leftover cancel not confirmed: {}", error.what());
        _log("orders",
             Json{{"event", "finished_trade_leftover_cancel_failed"}, {"order", row}, {"error", error.what()}});
      }
    }
    try {
      listed = bound->api->live_orders(bound->symbol);
    } catch (const std::exception& error) {
      logger_->warn("Exchange leftover cancels unverified: {}", error.what());
      return false;
    }
  }
  // Judges the listing fetched after the third round of cancels, which the loop itself no longer
  // examines.
  for (const Json& row : own_rows(listed)) {
    if (remembered(row)) return false;
  }
  return true;
}

std::vector<Json> ExchangeEngine::own_rows(const std::vector<Json>& rows) {
  std::vector<Json> out;
  for (const Json& row : rows) {
    if (is_quillmarsh_order(row)) out.push_back(row);
  }
  return out;
}

// ---- Closing the books ------------------------------------------------------------------------------------------

std::vector<Json> ExchangeEngine::_own_fills(const TradeLifecycleRecord& active) {
  // Fetches the venue's trades since the decision and keeps those whose order id is known to be
  // the trade's, so fills of other orders on the same symbol stay out of the result. A failed
  // history request gives an empty list.
  const auto bound = binding();
  const double decision = loose::finite_or(loose::member(active, "decision_timestamp"), 0.0);
  // Without a decision time the search goes back one day, 86400 seconds.
  const double start = decision > 0 ? decision : now() - 86400.0;
  std::vector<Json> rows;
  std::set<std::string> known;
  for (const std::string& id : owned_order_ids()) {
    // Ids with the program's own prefix are client ids, which fill rows are not matched by. They
    // are held back here and resolved into venue order ids below.
    if (!own_client_id(id)) known.insert(id);
  }
  if (bound && bound->api) {
    try {
      // The start goes out in whole milliseconds, rounded down so that a fill in the same
      // millisecond as the decision is still covered: 1700000000.1239 becomes 1700000000123.
      rows = bound->api->trade_history(bound->symbol, static_cast<std::int64_t>(std::floor(start * 1000.0)));
    } catch (const std::exception& error) {
      logger_->warn("Exchange lifecycle history unavailable: {}", explain_error(error, "成交历史"));
    }
    for (const std::string& id : owned_order_ids()) {
      // With no history rows there is nothing to match, so the lookups are skipped. Otherwise each
      // client id costs one request.
      if (rows.empty() || !own_client_id(id)) continue;
      try {
        if (bound->api->name() == "binance") {
          const Json parent = bound->api->request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", id}}, true);
          const std::string child = loose::trim(loose::text(loose::member(parent, "actualOrderId")));
          // An empty or "0" id means the conditional order has no child order to match.
          if (!child.empty() && child != "0") known.insert(child);
        } else if (bound->api->name() == "okx") {
          const Json parents = bound->api->request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", id}}, true);
          for (const Json& parent : parents.is_array() ? parents : Json::array()) {
            const Json& list = loose::member(parent, "ordIdList");
            bool any = false;
            for (const Json& child : list.is_array() ? list : Json::array()) {
              const std::string text = loose::trim(loose::text(child));
              if (!text.empty()) known.insert(text), any = true;
            }
            const std::string single = loose::trim(loose::text(loose::member(parent, "ordId")));
            // The single id is used when the list held no usable one; both would otherwise name
            // the same kind of child order.
            if (!any && !single.empty()) known.insert(single);
          }
        }
      } catch (const std::exception& error) {
        // The catch sits inside the loop, so a failed lookup loses that one order's children and
        // the others are still resolved.
        logger_->debug("Exchange conditional order lookup skipped: {}", error.what());
      }
    }
  }
  std::vector<Json> fills;
  for (const Json& row : rows) {
    if (known.count(fill_order_id(row))) fills.push_back(row);
  }
  return fills;
}

// Sums the trade's own fills, closes the journal record with the given reason and then clears the
// per-trade state. Gives nothing when no trade is active. The journal lock is released while the
// venue is queried and taken again for the close, hence the second check of lifecycle_.
std::optional<TradeLifecycleRecord> ExchangeEngine::_finish_lifecycle(const std::string& reason) {
  std::optional<TradeLifecycleRecord> active;
  {
    std::lock_guard journal(journal_mutex_);
    if (!lifecycle_) return std::nullopt;
    active = lifecycle_->active();
  }
  if (!active) return std::nullopt;
  const auto bound = binding();
  const std::vector<Json> fills = _own_fills(*active);
  const std::string settlement = loose::upper(bound ? bound->settlement_currency : std::string("USDT"));
  const std::string entry_side = own_entry_side(*active);
  Decimal entry_quantity = 0;
  Decimal exit_quantity = 0;
  Decimal pnl = 0;
  Decimal fees = 0;
  bool pnl_known = true;
  bool fees_known = true;
  const Json* last_exit = nullptr;
  for (const Json& row : fills) {
    const Decimal quantity = decimal_of(first_present(row, {"qty", "fillSz"})).value_or(Decimal(0));
    if (loose::upper_text(loose::member(row, "side")) == entry_side) {
      entry_quantity += quantity;
    } else {
      exit_quantity += quantity;
      // Ends up at the last exit row in the order the venue listed them. The pointer refers into
      // fills, which is const and lives until the function returns.
      last_exit = &row;
    }
    if (const auto value = decimal_of(first_present(row, {"realizedPnl", "fillPnl"}))) {
      pnl += *value;
    } else {
      // One row without a reported result makes the sum incomplete, so no realized profit is
      // passed on at all.
      pnl_known = false;
    }
    // The two venues sign fees differently. Binance gives a charge as a positive commission, OKX
    // as a negative fee, so an OKX fee of -0.5 is added as a cost of 0.5 and a rebate lowers the
    // total.
    const bool binance_fee = row.contains("commission");
    const auto fee = decimal_of(binance_fee ? row["commission"] : loose::member(row, "fee"));
    const std::string currency = loose::upper_text(binance_fee ? loose::member(row, "commissionAsset")
                                                               : loose::member(row, "feeCcy"));
    // A fee paid in another asset (BNB) is not a USDT cost: no total rather than a wrong one.
    if (!fee || currency != settlement) {
      fees_known = false;
    } else {
      fees += binance_fee ? *fee : Decimal(-*fee);
    }
  }
  // The quantities are decimals, so exact equality is meaningful: 0.1 + 0.2 bought matches 0.3
  // sold. With 3 in and 2 out, or no fills at all, profit and fees stay unset.
  const bool complete = entry_quantity > 0 && entry_quantity == exit_quantity;
  CloseDetails close;
  if (last_exit) {
    close.exit_price = loose::finite_or(first_present(*last_exit, {"price", "fillPx"}), 0.0);
  }
  if (complete && pnl_known) close.realized_pnl = decimal::to_double(pnl);
  if (complete && fees_known) close.fees = decimal::to_double(fees);
  Json attributed = Json::array();
  // Stores the last 20 fills at most; with 27 it starts at index 7. The totals above still cover
  // them all.
  for (std::size_t i = fills.size() > 20 ? fills.size() - 20 : 0; i < fills.size(); ++i) attributed.push_back(fills[i]);
  close.broker = Json{{"fills", attributed}, {"attribution_complete", complete}};
  std::optional<TradeLifecycleRecord> closed;
  {
    std::lock_guard journal(journal_mutex_);
    if (lifecycle_) closed = lifecycle_->close(reason, close);
  }
  {
    std::lock_guard guard(state_mutex_);
    // Must come after _own_fills, which needs these ids to recognise the trade's fills. Left in
    // place, they would be matched against the next trade.
    extras_.owned_order_ids.clear();
    extras_.own_protection = nullptr;
    // What the ledger could not prove was the user's; the next trade is recorded from its first send.
    if (extras_.ledger.own("LONG") <= 0 && extras_.ledger.own("SHORT") <= 0) extras_.ledger.set_trusted(true);
  }
  return closed;
}

// ---- Adaptive exit ----------------------------------------------------------------------------------------------

std::optional<Json> ExchangeEngine::_adaptive_exit_signal(const Json& position, const std::vector<Json>& orders,
                                                          const std::string& profile_key) {
  // Any exception on the way, such as a failed quote request, ends in "no signal" and a debug
  // line, not in an error for the caller.
  try {
    const auto bound = binding();
    if (!bound || !bound->executor) return std::nullopt;
    std::string profile = profile_key;
    {
      std::lock_guard journal(journal_mutex_);
      if (!lifecycle_) return std::nullopt;
      if (const auto active = lifecycle_->active()) {
        // The profile recorded with the trade wins over the caller's, so a trade is still judged
        // by the profile it was opened with after the setting changes.
        const std::string own = loose::trim(loose::text(loose::member(*active, "profile")));
        if (!own.empty()) profile = own;
      }
    }
    const double amount = number_of(position, {"positionAmt", "pos"});
    const bool long_side = amount > 0;
    // No mark, no price: a stop built from a fallback spread around 0 would sit anywhere.
    const std::optional<double> marked = loose::number(first_present(position, {"markPrice", "markPx", "last"}));
    if (!marked || !std::isfinite(*marked) || *marked <= 0.0) return std::nullopt;
    const double mark = *marked;
    const double entry = number_of(position, {"entryPrice", "avgPx"}, mark);
    // Only the program's own orders count as protection.
    const auto [own_stop, own_take] = bound->executor->own_protection_prices(position, orders);
    // The signal is worked out relative to the take-profit, so without one there is none. A
    // missing stop is tolerated and passed on as 0 further down.
    if (!own_take) return std::nullopt;
    const double take_profit = decimal::to_double(*own_take);
    // Copies the market under the lock and releases it at once, so state_mutex_ is not held during
    // the quote request below.
    const Json market = [&] {
      std::lock_guard guard(state_mutex_);
      return last_compact_market_;
    }();
    double spread = 0.0;
    double price = mark;
    if (profile == "scalp") {
      // The scalp profile pays for a live quote and takes the side it would exit on: the bid for a
      // long, the ask for a short. Other profiles estimate that price from the mark and the cached
      // spread.
      const ExchangeBookQuote quote = bound->api->book_quote(bound->symbol);
      spread = std::fabs(quote.ask - quote.bid);
      price = long_side ? quote.bid : quote.ask;
      if (!std::isfinite(price) || price <= 0.0) return std::nullopt;
    } else {
      spread = std::max(0.0, loose::finite_or(loose::member(market, "ask"), 0.0) -
                                 loose::finite_or(loose::member(market, "bid"), 0.0));
      // A missing or crossed cached quote gives 0, replaced by a millionth of the mark: 0.05 at
      // 50000. The tiny floor keeps the spread above zero at very low prices.
      if (spread == 0.0) spread = std::max(std::fabs(mark) * 0.000001, 0.000000000001);
      price = long_side ? mark - spread / 2.0 : mark + spread / 2.0;
    }
    const double tick = decimal::to_double(bound->executor->tick());
    // Shorter holding styles measure volatility on shorter bars; a profile not named here uses m5.
    const std::string frame = profile == "scalp"      ? "m1"
                              : profile == "swing"    ? "m15"
                              : profile == "position" ? "h1"
                                                      : "m5";
    const Json& bars = loose::member(loose::member(market, "timeframes"), frame);
    std::vector<double> ranges;
    if (bars.is_array()) {
      // Sixteen bars leave room for the 14 averaged below. The first has no earlier close to
      // compare with, and with all bars usable it falls outside the average.
      const std::size_t first = bars.size() > 16 ? bars.size() - 16 : 0;
      std::optional<double> previous_close;
      for (std::size_t i = first; i < bars.size(); ++i) {
        const auto high = loose::number(loose::member(bars[i], "high"));
        const auto low = loose::number(loose::member(bars[i], "low"));
        const auto close = loose::number(loose::member(bars[i], "close"));
        if (!high || !low || !close || !std::isfinite(*high) || !std::isfinite(*low) || !std::isfinite(*close)) continue;
        double range = *high - *low;
        // The true range includes a gap from the previous close. With high 105, low 100 and
        // previous close 98 it is 7, not 5.
        if (previous_close) range = std::max({range, std::fabs(*high - *previous_close), std::fabs(*low - *previous_close)});
        ranges.push_back(range);
        previous_close = *close;
      }
    }
    double atr = 0.0;
    if (!ranges.empty()) {
      const std::size_t from = ranges.size() > 14 ? ranges.size() - 14 : 0;
      double sum = 0.0;
      for (std::size_t i = from; i < ranges.size(); ++i) sum += ranges[i];
      atr = sum / static_cast<double>(ranges.size() - from);
    }
    // With no usable bars, 15% of the distance from entry to take-profit stands in: entry 100 and
    // target 110 give 1.5.
    if (atr <= 0.0) atr = std::fabs(take_profit - entry) * 0.15;
    std::optional<double> net_profit;
    const Json& upl = first_present(position, {"unrealizedProfit", "upl"});
    // Left unset when the venue reports no figure, so an unknown profit is not mistaken for a
    // profit of 0.
    if (!upl.is_null()) net_profit = loose::number(upl);
    double notional = std::fabs(number_of(position, {"notional", "notionalUsd", "markValue"}));
    // Falls back to size times price, taking the larger of entry and mark so that the cost
    // estimate leans high.
    if (notional == 0.0) notional = std::max(std::fabs(entry * amount), std::fabs(mark * amount));
    const double fee = config_.get(keys::pure_ai_exchange_taker_fee_pct);
    AdaptiveExitInputs inputs;
    inputs.profile = profile;
    inputs.current_price = price;
    inputs.take_profit = take_profit;
    inputs.atr = atr;
    inputs.spread = spread;
    inputs.tick_size = tick;
    inputs.recent_ranges.assign(ranges.size() > 10 ? ranges.end() - 10 : ranges.begin(), ranges.end());
    inputs.current_stop = own_stop ? decimal::to_double(*own_stop) : 0.0;
    // At least four ticks and at least the spread: a tick of 0.1 and a spread of 0.3 give 0.4.
    inputs.minimum_stop_distance = std::max(4.0 * tick, spread);
    inputs.net_profit = net_profit;
    // The rate is a percentage and is counted twice: a notional of 1000 at 0.05 gives 1.0. The
    // next line but one expresses the same cost as a price move, 50 for an entry at 50000.
    inputs.estimated_exit_cost = notional * fee / 100.0 * 2.0;
    inputs.estimated_cost_price_distance = entry * fee / 100.0 * 2.0;
    inputs.now = now();
    // The lock is taken again because it was released during the market work above, and the
    // journal may be gone by now, so it is checked once more.
    std::lock_guard journal(journal_mutex_);
    if (!lifecycle_) return std::nullopt;
    return lifecycle_->adaptive_exit_signal(inputs);
  } catch (const std::exception& error) {
    logger_->debug("Exchange adaptive exit check skipped: {}", explain_error(error, "交易所盈利保护"));
    return std::nullopt;
  }
}

}  // namespace brightloom
