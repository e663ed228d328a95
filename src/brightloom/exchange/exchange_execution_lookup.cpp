// The executor's lookups of the program's own orders by their client ids.
#include "brightloom/exchange/exchange_execution.h"
#include "brightloom/exchange/exchange_execution_internal.h"

namespace brightloom {

using namespace exchange_execution_detail;

// Asks in up to three steps: the regular query, on Binance the conditional endpoint, then the list
// of open orders. The outcome becomes absent only when the venue denied the id and the open orders
// were read without a match. In every other miss it keeps its initial value, so an unclear answer
// is never passed off as absence.
ExchangeEntryLookup ExchangeExecutor::find_entry(const std::string& client_id) {
  ExchangeEntryLookup lookup;
  if (client_id.empty()) {
    lookup.error = "入场订单没有客户端编号，无法查询";
    return lookup;
  }
  // An error text from an earlier step stays in the result, for instance when the query failed but
  // the order turned up in the open list. Judge by outcome, not by whether error is empty.
  const auto found = [&](const Json& row) {
    lookup.outcome = ExchangeEntryLookup::Outcome::found;
    lookup.order = row;
    report(row, "entry");
    return lookup;
  };
  bool venue_says_absent = false;
  try {
    if (okx()) {
      const Json rows =
          api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol_}, {"clOrdId", client_id}}, true);
      if (rows.is_array() && !rows.empty() && rows.front().is_object()) return found(rows.front());
      // An empty array is a denial; an answer that is no array leaves the question open.
      venue_says_absent = rows.is_array();
    } else {
      const Json row =
          api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol_}, {"origClientOrderId", client_id}}, true);
      // An object without orderId is neither found nor absent, so the conditional endpoint is
      // skipped and the open orders decide.
      if (row.is_object() && has_text(row, "orderId")) return found(row);
    }
  } catch (const ExchangeAPIError& error) {
    if (okx() ? error.venue_code() == "51603" : is_binance_order_not_found(error)) {
      venue_says_absent = true;
    } else {
      lookup.error = error.what();
    }
  } catch (const Error& error) {
    lookup.error = error.what();
  }
  // A Binance stop entry lives on the conditional endpoint under its client algo id: the regular
  // query knows nothing of it, so it counts as absent only when that endpoint says so too.
  if (!okx() && venue_says_absent) {
    try {
      Json row = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", client_id}}, true);
      if (row.is_object() && (has_text(row, "algoId") || has_text(row, "orderId"))) {
        // Readers of orderId then work on a conditional row too, and the _algo mark makes
        // is_conditional true for it.
        if (!has_text(row, "orderId")) row["orderId"] = row["algoId"];
        row["_algo"] = true;
        return found(row);
      }
      // Takes back the regular query's denial, since this endpoint did not confirm it.
      venue_says_absent = false;
      lookup.error = "币安条件单查询结果无法识别";
    } catch (const ExchangeAPIError& error) {
      if (!is_binance_order_not_found(error)) {
        venue_says_absent = false;
        lookup.error = error.what();
      }
    } catch (const Error& error) {
      venue_says_absent = false;
      lookup.error = error.what();
    }
  }
  // A resting entry is its own evidence, whatever the query said.
  try {
    for (const Json& row : api_.orders(symbol_, false)) {
      for (const char* key : {"clientOrderId", "clOrdId", "clientAlgoId"}) {
        if (text_of(row, key) == client_id) return found(row);
      }
    }
  } catch (const Error& error) {
    // Returning here skips the absent verdict below: without the open list, a denial alone is not
    // enough.
    lookup.error = error.what();
    return lookup;
  }
  if (venue_says_absent) lookup.outcome = ExchangeEntryLookup::Outcome::absent;
  return lookup;
}

namespace {

bool venue_says_not_found(const ExchangeAPIError& error, bool okx) {
  return okx ? error.venue_code() == "51603" : is_binance_order_not_found(error);
}

}  // namespace

// The ledger's conditional flag picks the one endpoint asked; unlike find_entry there is no second
// endpoint and no open-order scan. A conditional order that has fired is passed on to child_state,
// because its fill is on the orders it sent.
OwnOrderLookup ExchangeExecutor::look_up_own(const protection::LedgerOrder& order) {
  OwnOrderLookup lookup;
  if (order.client_id.empty()) {
    lookup.error = "订单没有客户端编号，无法查询";
    return lookup;
  }
  const auto found = [&](const Json& row) {
    lookup.outcome = OwnOrderLookup::Outcome::found;
    lookup.row = row;
    lookup.order_id = order_id_of(row);
    lookup.state = protection::read_order_state(row);
  };
  try {
    if (okx()) {
      const bool algo = order.conditional;
      const Json rows =
          algo ? api_.request("GET", "/api/v5/trade/order-algo", Json{{"algoClOrdId", order.client_id}}, true)
               : api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol_}, {"clOrdId", order.client_id}},
                              true);
      if (!rows.is_array()) {
        lookup.error = "OKX订单查询结果无法识别";
        return lookup;
      }
      if (rows.empty() || !rows.front().is_object()) {
        lookup.outcome = OwnOrderLookup::Outcome::absent;
        return lookup;
      }
      found(rows.front());
      // A regular order, or an algo order that has not fired, is fully described by its own row.
      if (!algo || !lookup.state.triggered) return lookup;
      // A fired algo order filled through the orders it sent.
      std::vector<std::string> children;
      const Json& list = loose::member(lookup.row, "ordIdList");
      for (const Json& child : list.is_array() ? list : Json::array()) {
        if (const std::string id = loose::trim(loose::text(child)); !id.empty()) children.push_back(id);
      }
      // Used only when the list gave no ids, so a child named in both places is not summed twice.
      if (children.empty() && has_text(lookup.row, "ordId")) children.push_back(loose::text(lookup.row["ordId"]));
      return child_state(lookup, children);
    }
    if (order.conditional) {
      const Json row = api_.request("GET", "/fapi/v1/algoOrder", Json{{"clientAlgoId", order.client_id}}, true);
      if (!row.is_object() || !(has_text(row, "algoId") || has_text(row, "orderId"))) {
        lookup.error = "币安条件单查询结果无法识别";
        return lookup;
      }
      found(row);
      // order_id_of would prefer an orderId in the row; the id kept here must name the conditional
      // order itself.
      if (has_text(row, "algoId")) lookup.order_id = loose::text(row["algoId"]);
      if (!lookup.state.triggered) return lookup;
      const std::string child = loose::trim(text_of(row, "actualOrderId"));
      // An empty or "0" id means no child is known yet; the empty list makes child_state answer
      // unknown with triggered set.
      return child_state(lookup, child.empty() || child == "0" ? std::vector<std::string>{} : std::vector{child});
    }
    const Json row =
        api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol_}, {"origClientOrderId", order.client_id}}, true);
    if (!row.is_object() || !has_text(row, "orderId")) {
      lookup.error = "币安订单查询结果无法识别";
      return lookup;
    }
    found(row);
  } catch (const ExchangeAPIError& error) {
    if (venue_says_not_found(error, okx())) {
      lookup.outcome = OwnOrderLookup::Outcome::absent;
    } else {
      lookup.outcome = OwnOrderLookup::Outcome::unknown;
      lookup.error = error.what();
    }
  } catch (const Error& error) {
    lookup.outcome = OwnOrderLookup::Outcome::unknown;
    lookup.error = error.what();
  }
  return lookup;
}

// Sums the fills of all children and calls the parent final only when each one is settled.
// Children final at 0.3 and 0.2 give 0.5, final, triggered cleared; if the second is still open,
// the sum is 0.5 but the status stays unknown. An early return drops the partial sum and leaves
// the parent's own filled value.
OwnOrderLookup ExchangeExecutor::child_state(OwnOrderLookup parent, const std::vector<std::string>& children) {
  // Fired, and the order it became is not yet known: its outcome stays to be read.
  parent.state.status = protection::OrderState::Status::unknown;
  parent.state.triggered = true;
  if (children.empty()) return parent;
  Decimal filled = 0;
  bool all_final = true;
  for (const std::string& child : children) {
    Json row;
    try {
      row = okx() ? api_.request("GET", "/api/v5/trade/order", Json{{"instId", symbol_}, {"ordId", child}}, true)
                  : api_.request("GET", "/fapi/v1/order", Json{{"symbol", symbol_}, {"orderId", child}}, true);
    } catch (const ExchangeAPIError& error) {
      // A not-found answer falls through with row still null, which leads to the trade history
      // below; any other error ends the lookup as unknown.
      if (!venue_says_not_found(error, okx())) {
        parent.error = error.what();
        return parent;
      }
    }
    // OKX answers with an array and Binance with an object; an empty array becomes null and takes
    // the history path as well.
    if (row.is_array()) row = row.empty() ? Json() : row.front();
    if (!row.is_object()) {
      // The venue lists the fill but not the order: its trade history holds what it filled.
      std::optional<Decimal> from_history;
      try {
        Decimal sum = 0;
        bool any = false;
        // The search goes back 604,800,000 ms; a child with no fill listed in that window leaves
        // the parent unknown.
        const std::int64_t week_ago = epoch_millis(clock_.now()) - 7LL * 86400 * 1000;
        for (const Json& fill : api_.trade_history(symbol_, week_ago)) {
          if (text_of(fill, okx() ? "ordId" : "orderId") != child) continue;
          sum += text_decimal(text_of(fill, okx() ? "fillSz" : "qty"));
          any = true;
        }
        // Left unset when no fill matched, so "nothing listed" is not mistaken for a fill of zero.
        if (any) from_history = sum;
      } catch (const std::exception& error) {
        parent.error = error.what();
        return parent;
      }
      if (!from_history) return parent;
      filled += *from_history;
      // all_final is not touched, so a child known only by its fills counts as settled.
      continue;
    }
    const protection::OrderState state = protection::read_order_state(row);
    filled += state.filled;
    all_final = all_final && state.status == protection::OrderState::Status::final;
  }
  parent.state.filled = filled;
  if (all_final) {
    parent.state.status = protection::OrderState::Status::final;
    // Cleared together with the final status, so the state no longer reads as fired and awaiting
    // its result.
    parent.state.triggered = false;
  }
  return parent;
}

}  // namespace brightloom
