// The ladder operations of the exchange martingale bridge: levels, cancels, side-flat
// confirmation, the take-profit (and Binance remote stop) upkeep and side close.
#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom {
namespace {

BridgeAck failure(std::string_view error) { return BridgeAck(Json{{"success", false}, {"error", error}}); }
BridgeAck dry_success() { return BridgeAck(Json{{"success", true}, {"dry_run", true}}); }

// Callers may pass " long "; everything after this compares against exact "LONG" and "SHORT".
std::string normal_side(std::string_view side) { return loose::upper(loose::trim(side)); }
bool valid_side(std::string_view side) { return side == "LONG" || side == "SHORT"; }
std::string text(const Decimal& value) { return decimal::format(value); }

// The controller's double as the decimal it meant, snapped to the venue's grid.
Decimal price_on_tick(double value, const Decimal& tick) { return decimal::snap_half_even(decimal::from_double(value), tick); }
// Rounds down, so an order is not larger than asked: 0.0179 on a step of 0.001 becomes 0.017. A
// volume under one step becomes 0.
Decimal volume_on_step(double value, const Decimal& step) { return decimal::floor_to_step(decimal::from_double(value), step); }

// Binance rows name the id "orderId"; the second name is the one to read on OKX rows.
Json row_id(const Json& row, std::string_view second) {
  return exchange_martingale_field(row, "orderId", second);
}

// Copies the rows of one side that hold volume. Rows with zero volume are dropped, so an empty
// result means the side is flat.
std::vector<ExchangePositionRow> side_rows(const std::vector<ExchangePositionRow>& positions, std::string_view side) {
  std::vector<ExchangePositionRow> rows;
  for (const Json& row : positions) {
    if (exchange_martingale_position_volume(row) > 0 && exchange_martingale_position_side(row) == side) {
      rows.push_back(row);
    }
  }
  return rows;
}

bool is_stop_row(const Json& row) { return loose::upper(loose::text(loose::member(row, "type"))) == "STOP_MARKET"; }

// An owned waiting level (not the side's take-profit or stop) and the part of it not yet filled.
std::optional<Decimal> unfilled_level_volume(const Json& row, std::string_view session) {
  // No value and zero mean different things: no value says the row is no ladder level and must not
  // touch the volume accounts, zero says it is a level with nothing left to fill.
  if (exchange_martingale_is_take_profit(row, session) || is_stop_row(row)) return std::nullopt;
  const std::string type = loose::upper(loose::text(loose::member(row, "type")));
  if (type == "TAKE_PROFIT") return std::nullopt;
  // Binance's "origQty" comes first; an absent or null one falls back to "quantity" or OKX's "sz".
  // Sizes that cannot be read count as 0.
  const Json* size = loose::find_member(row, "origQty");
  if (!size || size->is_null()) size = &exchange_martingale_field(row, "quantity", "sz");
  const Decimal total = decimal::from_json(*size).value_or(Decimal(0));
  const Decimal filled =
      decimal::from_json(exchange_martingale_field(row, "executedQty", "accFillSz")).value_or(Decimal(0));
  // An order of 5 with 2 filled leaves 3. The floor at 0 keeps a row that reports more filled than
  // ordered from giving a negative remainder.
  return total > filled ? Decimal(total - filled) : Decimal(0);
}

// A good-till-cancelled limit order of `side`'s position: opening buys LONG, closing sells it.
Json okx_limit(const ExchangeMartingaleBinding& binding, std::string_view side, bool opening, const Decimal& volume,
               const Decimal& price, const std::string& client_id) {
  // The comparison covers the four cases: opening LONG and closing SHORT buy, opening SHORT and
  // closing LONG sell.
  const bool buy = (side == "LONG") == opening;
  return Json{{"instId", binding.symbol},
              {"tdMode", "cross"},
              {"side", buy ? "buy" : "sell"},
              {"posSide", binding.hedge_mode ? (side == "LONG" ? "long" : "short") : "net"},
              {"ordType", "limit"},
              {"sz", text(volume)},
              {"px", text(price)},
              {"clOrdId", client_id}};
}

Json binance_limit(const ExchangeMartingaleBinding& binding, std::string_view side, bool opening,
                   const Decimal& volume, const Decimal& price, const std::string& client_id) {
  // Same rule as on OKX: closing a SHORT gives false == false, hence a buy.
  const bool buy = (side == "LONG") == opening;
  Json params = Json{{"symbol", binding.symbol},  {"side", buy ? "BUY" : "SELL"}, {"type", "LIMIT"},
                     {"timeInForce", "GTC"},       {"quantity", text(volume)},    {"price", text(price)},
                     {"newClientOrderId", client_id}, {"newOrderRespType", "RESULT"}};
  // The position side is sent only in hedge mode. In one-way mode the exit builders mark their
  // orders reduce-only instead.
  if (binding.hedge_mode) params["positionSide"] = std::string(side);
  return params;
}

}  // namespace

// ---- Sending -------------------------------------------------------------------------------------

bool ExchangeMartingaleBridge::stopped() const { return options_.stop && options_.stop->load(); }

namespace {
// Throws rather than returning a flag, so a sequence of requests breaks off at the first one after
// the stop was asked for.
void refuse_when(bool stopped, const LoggerPtr& logger, std::string_view what) {
  if (!stopped) return;
  logger->warn("Exchange martingale {} not sent: the controller was asked to stop", what);
  throw RuntimeError(std::string(EXCHANGE_MARTINGALE_STOPPED));
}
}  // namespace

Json ExchangeMartingaleBridge::send_place(const ExchangeMartingaleBinding& binding, const Json& params) {
  // The stop flag is read again right before each request, because it may be set after an
  // operation has passed its own check at the start.
  refuse_when(stopped(), logger_, "order");
  // Only a stand-alone OKX stop has the order type "conditional". A limit level with an attached
  // stop still goes through the ordinary place call.
  if (binding.exchange != "okx" || loose::text(loose::member(params, "ordType")) != "conditional") {
    return binding.api->place(params);
  }
  // An OKX stop of its own lives on the algo endpoint, which the client's place does not reach.
  const Json data = binding.api->request("POST", "/api/v5/trade/order-algo", params);
  // Without a first row there is no proof that the order was accepted, so this is an error and not
  // a success with empty data.
  if (!data.is_array() || data.empty() || !data[0].is_object()) {
    throw ExchangeAPIError("OKX algo order acknowledgement is missing", "okx");
  }
  const Json& row = data[0];
  // A request can succeed as a whole while its order is refused, so the row's own code decides. An
  // empty code or "0" counts as accepted.
  const std::string code = loose::text(loose::member(row, "sCode"));
  if (!code.empty() && code != "0") {
    // The venue answered and said no to this order.
    throw ExchangeAPIError("OKX algo order refused " + code + ": " + loose::text(loose::member(row, "sMsg")), "okx",
                           200, code);
  }
  return row;
}

Json ExchangeMartingaleBridge::send_cancel(const ExchangeMartingaleBinding& binding, const Json& order_id) {
  // Cancels obey the stop flag too: once it is set, standing orders remain at the venue as they
  // are.
  refuse_when(stopped(), logger_, "cancel");
  return binding.api->cancel(binding.symbol, order_id);
}

Json ExchangeMartingaleBridge::send_close(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row) {
  refuse_when(stopped(), logger_, "close");
  return binding.api->close_market(binding.symbol, row);
}

// ---- Order parameters ------------------------------------------------------------------------------

Json ExchangeMartingaleBridge::level_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                            const Decimal& volume, const Decimal& price, const Decimal& stop) const {
  // Only the OKX branch uses the stop. A Binance level is covered by a separate stop order of the
  // side, which place_martingale_pending sends beforehand when it is needed.
  const std::string id = exchange_martingale_level_id(binding.exchange, binding.session);
  if (binding.exchange != "okx") return binance_limit(binding, side, true, volume, price, id);
  Json params = okx_limit(binding, side, true, volume, price, id);
  if (stop > 0) {
    // The attached stop carries the session's id, so the venue's algo order stays the bridge's own.
    const std::string stop_id = exchange_martingale_stop_id(binding.exchange, binding.session, side);
    params["attachAlgoOrds"] = Json::array({Json{{"attachAlgoClOrdId", stop_id},
                                                 {"slTriggerPx", text(stop)},
                                                 {"slOrdPx", "-1"},
                                                 {"slTriggerPxType", "mark"}}});
  }
  return params;
}

Json ExchangeMartingaleBridge::stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                           const Decimal& stop) const {
  // The order names no quantity: "closePosition" makes it close whatever the side holds when it
  // triggers, including volume filled after it was placed. It therefore also reaches volume the
  // user added, which is why callers compare held and own volume first.
  Json params = Json{{"symbol", binding.symbol},
                     {"side", side == "LONG" ? "SELL" : "BUY"},
                     {"type", "STOP_MARKET"},
                     {"stopPrice", text(stop)},
                     {"closePosition", "true"},
                     {"workingType", "MARK_PRICE"},
                     {"newClientOrderId", exchange_martingale_stop_id(binding.exchange, binding.session, side)}};
  if (binding.hedge_mode) params["positionSide"] = std::string(side);
  return params;
}

Json ExchangeMartingaleBridge::okx_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                               const Decimal& stop, const Decimal& volume) const {
  // Unlike the Binance close-position stop, this one covers a fixed quantity and has to be
  // replaced when the ladder's filled volume changes.
  Json params = Json{{"instId", binding.symbol},
                     {"tdMode", "cross"},
                     {"side", side == "LONG" ? "sell" : "buy"},
                     {"posSide", binding.hedge_mode ? (side == "LONG" ? "long" : "short") : "net"},
                     {"ordType", "conditional"},
                     {"sz", text(volume)},
                     {"slTriggerPx", text(stop)},
                     {"slOrdPx", "-1"},
                     {"slTriggerPxType", "mark"},
                     {"algoClOrdId", exchange_martingale_stop_id(binding.exchange, binding.session, side)}};
  // In net mode one position serves both directions, so without this flag a stop larger than the
  // remaining position could open the opposite one. In hedge mode "posSide" names the position to
  // close.
  if (!binding.hedge_mode) params["reduceOnly"] = true;
  return params;
}

Json ExchangeMartingaleBridge::sized_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                 const Decimal& stop, const Decimal& volume) const {
  Json params = stop_params(binding, side, stop);
  // Binance does not take a quantity together with "closePosition", so that key is removed before
  // the quantity is set. The client id and the trigger stay those of the whole-position stop.
  params.erase("closePosition");
  params["quantity"] = text(volume);
  if (!binding.hedge_mode) params["reduceOnly"] = "true";
  return params;
}

Json ExchangeMartingaleBridge::take_profit_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                  const Decimal& volume, const Decimal& target) const {
  const std::string id = exchange_martingale_take_profit_id(binding.exchange, binding.session, side);
  if (binding.exchange == "okx") {
    // Passing false for opening turns the direction round: the take-profit of a LONG sells, that
    // of a SHORT buys.
    Json params = okx_limit(binding, side, false, volume, target, id);
    if (!binding.hedge_mode) params["reduceOnly"] = true;
    return params;
  }
  Json params = binance_limit(binding, side, false, volume, target, id);
  // Binance receives the flag as the text "true", while the OKX parameters carry a JSON boolean.
  if (!binding.hedge_mode) params["reduceOnly"] = "true";
  return params;
}

Json ExchangeMartingaleBridge::close_params(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row,
                                            const Decimal& quantity) const {
  // The direction comes from the sign of the position: a positive amount is sold, a negative one
  // bought back. The size comes from the quantity argument, since the row may also hold the user's
  // volume.
  const Decimal amount = decimal::from_json(exchange_martingale_field(row, "positionAmt", "pos")).value_or(Decimal(0));
  Json params = Json{{"symbol", binding.symbol},
                     {"side", amount > 0 ? "SELL" : "BUY"},
                     {"type", "MARKET"},
                     {"quantity", text(quantity)},
                     {"newClientOrderId", exchange_martingale_level_id(binding.exchange, binding.session)},
                     {"newOrderRespType", "RESULT"}};
  if (binding.hedge_mode) {
    // In hedge mode the position is picked by its side; in one-way mode the reduce-only flag below
    // keeps the order from turning the position round.
    params["positionSide"] = exchange_martingale_position_side(row);
  } else {
    params["reduceOnly"] = "true";
  }
  return params;
}

// ---- Operations ----------------------------------------------------------------------------------

BridgeAck ExchangeMartingaleBridge::place_martingale_pending(const std::string& bridge_session,
                                                             const MartingalePendingOrder& order) {
  // The checks run from cheap to costly, and nothing is requested from the venue until binding,
  // symbol, stop flag, side and stop price have been checked.
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session || loose::upper(loose::trim(order.symbol)) != b->symbol) {
    return failure(EXCHANGE_MARTINGALE_PLACE_MISMATCH);
  }
  if (order.dry_run) {
    return BridgeAck(Json{{"success", true}, {"dry_run", true}, {"order", Json{{"clientOrderId", b->session}}}});
  }
  if (stopped()) {
    logger_->warn("Exchange martingale level not sent: the controller was asked to stop");
    return failure(EXCHANGE_MARTINGALE_STOPPED);
  }
  const std::string side = normal_side(order.side);
  if (!valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  // An OKX stop rides on its level and no upkeep adds one later: a level without it would fill bare.
  if (b->exchange == "okx" && !(order.stop_loss > 0)) return failure(EXCHANGE_MARTINGALE_LEVEL_WITHOUT_STOP);
  try {
    // Volume and price are put on the venue's grid before the notional is worked out, so the check
    // judges what would really be sent. With a step of 0.001, 0.0019 becomes 0.001; at a price of
    // 60000 that is 60 and not 114.
    const Decimal volume = volume_on_step(order.volume, b->volume_step);
    const Decimal price = price_on_tick(order.price, b->tick_size);
    // Zero stands for "no stop" from here on. On OKX that case has already been turned away above.
    const Decimal stop = order.stop_loss > 0 ? price_on_tick(order.stop_loss, b->tick_size) : Decimal(0);
    // A level the venue would refuse for its size never goes out: resending it would only repeat the refusal.
    const Decimal notional = price * exchange_martingale_base_volume(*b, volume);
    // A minimum of 0 switches the check off, and a notional exactly at the minimum passes. The
    // base volume is used because the order volume may be counted in contracts.
    if (b->min_notional > 0 && notional < b->min_notional) {
      const std::string message = "马丁挂单名义价值" + text(decimal::round_half_even(notional, 4)) + "低于交易所最小名义价值" +
                                  text(b->min_notional) + std::string(EXCHANGE_MARTINGALE_BELOW_NOTIONAL_TAIL);
      logger_->warn("Exchange martingale level refused locally side={} volume={} price={}: below the minimum notional",
                    side, text(volume), text(price));
      return failure(message);
    }
    if (b->exchange != "okx" && stop > 0) {
      // Binance levels carry no stop of their own: the side's closing stop goes in before its first
      // level, so a fill is covered from the instant it happens. The upkeep moves it to the plan.
      const std::vector<ExchangeOrderRow> live = b->api->live_orders(b->symbol);
      bool covered = false;
      // Any own stop of this side counts as cover, whatever its price; bringing it to the planned
      // price is left to the upkeep.
      for (const Json& row : split_orders(*b, live).owned) {
        if (is_stop_row(row) && exchange_martingale_order_side(row, b->session) == side) covered = true;
      }
      // Over volume the user holds on the side, a close-position stop would close theirs too: the
      // upkeep gives the ladder's fills a stop sized to its own volume instead.
      Decimal held{0};
      // Positions are requested only when no own stop was found, which saves a call for the later
      // levels of a covered side.
      if (!covered) {
        for (const Json& row : side_rows(b->api->live_positions(b->symbol), side)) {
          held += exchange_martingale_position_volume(row);
        }
      }
      // On a flat side this reads 0 <= 0 and the stop goes out. If the user holds 2 and the ladder
      // has filled nothing, 2 <= 0 fails and the level goes out without a close-position stop.
      if (!covered && held <= own_filled_volume(*b, side, live)) {
        // If this stop fails, the exception skips the level below, so no level is sent whose stop
        // was just refused. The ordered volume is 0 because a close-position stop has no size of
        // its own.
        send_registered(*b, stop_params(*b, side, stop), side, protection::OwnOrder::Role::exit, Decimal(0), true);
      }
    }
    const Json reply = send_registered(*b, level_params(*b, side, volume, price, b->exchange == "okx" ? stop : Decimal(0)),
                                       side, protection::OwnOrder::Role::entry, volume, false);
    // The ledger grows by the whole ordered volume, and only after the venue has acknowledged.
    // own_filled_volume later takes off the part still waiting.
    add_to_ledger(*b, side, volume);
    return BridgeAck(Json{{"success", true}, {"order", reply}});
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

BridgeAck ExchangeMartingaleBridge::cancel_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                const Decimal& not_own) {
  // An empty side means both sides. Every owned order in scope is cancelled, take-profits
  // included, except a stop whose position is still there.
  ExchangeAPI& api = *binding.api;
  int canceled = 0;
  try {
    // A side that holds a position keeps its stop on both venues: it leaves only once the side is flat.
    const std::vector<ExchangePositionRow> held = api.live_positions(binding.symbol);
    for (const Json& row : split_orders(binding, api.live_orders(binding.symbol)).owned) {
      const std::string row_side = exchange_martingale_order_side(row, binding.session);
      if (!side.empty() && row_side != side) continue;
      Decimal held_volume = 0;
      for (const Json& position : side_rows(held, row_side)) held_volume += exchange_martingale_position_volume(position);
      // The volume in not_own does not keep the stop. If the user holds 3 and the ladder's part
      // has just been closed, 3 > 3 is false and the stop goes; with a not_own of 0, the same 3
      // would keep it.
      if (is_stop_row(row) && held_volume > (row_side == side ? not_own : Decimal(0))) continue;
      // Must be read from the row before the cancel. Take-profits and stops give no value here, so
      // cancelling them leaves the ledger alone.
      const std::optional<Decimal> unfilled = unfilled_level_volume(row, binding.session);
      send_cancel(binding, row_id(row, "ordId"));
      ++canceled;
      // The level's unfilled part will never fill: it no longer widens the ownership bound.
      if (unfilled && *unfilled > 0) add_to_ledger(binding, row_side, Decimal(-*unfilled));
    }
    // Positions are read a second time because a level may have filled while the cancels were
    // running. Only a side seen flat now has its ledger cleared; clearing on the first reading
    // could disown such a fill.
    const std::vector<ExchangePositionRow> positions = api.live_positions(binding.symbol);
    for (std::string_view each : {std::string_view("LONG"), std::string_view("SHORT")}) {
      if (!side.empty() && each != side) continue;
      if (side_rows(positions, each).empty()) zero_ledger(binding, each);
    }
  } catch (const std::exception& error) {
    // Orders cancelled before the error stay cancelled and booked; the failure does not report how
    // many there were.
    return failure(error.what());
  }
  return BridgeAck(Json{{"success", true}, {"canceled", canceled}});
}

BridgeAck ExchangeMartingaleBridge::cancel_martingale_pending(const std::string& bridge_session,
                                                              const MartingaleSideRequest& request) {
  if (request.dry_run) return dry_success();
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session) return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  const std::string side = normal_side(request.side);
  // An empty side is allowed here and reaches cancel_side as "both sides", whereas closing and
  // confirming need one named side.
  if (!side.empty() && !valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  if (stopped()) return failure(EXCHANGE_MARTINGALE_STOPPED);
  return cancel_side(*b, side);
}

BridgeAck ExchangeMartingaleBridge::confirm_martingale_side_flat(const std::string& bridge_session,
                                                                 const std::string& side_text) {
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session) return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  const std::string side = normal_side(side_text);
  if (!valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  // Relies on the caller's word that the side is flat: the venue is not asked, and no order or
  // position is touched. Calling it while ladder volume is open would erase the ledger's account
  // of that volume.
  zero_ledger(*b, side);
  return BridgeAck(Json{{"success", true}, {"side", side}});
}

BridgeAck ExchangeMartingaleBridge::close_martingale_side(const std::string& bridge_session,
                                                          const MartingaleSideRequest& request) {
  if (request.dry_run) return dry_success();
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session) return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  const std::string side = normal_side(request.side);
  if (!valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  if (stopped()) return failure(EXCHANGE_MARTINGALE_STOPPED);
  // Close first, then cancel: the side's stop stays until its position is gone, and a refused close
  // leaves every order of the side in place.
  Decimal not_own = 0;  // the side's volume the user added by hand: it keeps no stop of the ladder
  try {
    const std::vector<ExchangeOrderRow> live = split_orders(*b, b->api->live_orders(b->symbol)).owned;
    // The own records are brought up to date from the live orders before the own volume is taken
    // from them, since that volume decides how much is closed.
    own_sync(*b, live);
    // A budget for the whole side that each row draws down, so several rows together cannot close
    // more than the ladder owns.
    Decimal own = own_filled_volume(*b, side, live);
    for (const Json& row : side_rows(b->api->live_positions(b->symbol), side)) {
      // With a row of 3 and an own volume of 2, 2 are closed and 1 is added to not_own. Once the
      // budget is used up, later rows count entirely as the user's.
      const Decimal quantity = std::min(exchange_martingale_position_volume(row), own);
      not_own += exchange_martingale_position_volume(row) - quantity;
      if (quantity <= 0) continue;  // volume the user added by hand stays theirs
      own -= quantity;
      if (b->exchange == "okx") {
        Json part = row;
        // The row's sign tells long from short in net mode, so it is kept when the size is cut to
        // the own part: a "pos" of -5 with 2 to close becomes -2.
        const bool negative = decimal::from_json(loose::member(row, "pos")).value_or(Decimal(0)) < 0;
        part["pos"] = text(negative ? Decimal(-quantity) : quantity);
        const std::string close_id = exchange_martingale_level_id(b->exchange, b->session);
        part["_close_client_id"] = close_id;
        OwnRecord record;
        record.client_id = close_id;
        record.side = side;
        record.role = protection::OwnOrder::Role::exit;
        record.ordered = quantity;
        // Registered before the request goes out, so a fill that arrives ahead of the answer
        // already has a record under this client id.
        own_register(*b, record);
        send_close(*b, part);
        own_answered(*b, close_id, false);
      } else {
        // send_registered does the registering and answering here, which the OKX branch has to
        // spell out because its close does not pass through send_place.
        send_registered(*b, close_params(*b, row, quantity), side, protection::OwnOrder::Role::exit, quantity, false);
      }
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  // Reached only when every close request went through. The user's volume is passed on so that it
  // does not hold back the ladder's stop.
  BridgeAck canceled = cancel_side(*b, side, not_own);
  if (!canceled.success()) return canceled;
  // Cleared even if the user still holds volume on the side, a case where cancel_side leaves the
  // ledger as it was.
  zero_ledger(*b, side);
  return BridgeAck(Json{{"success", true}, {"closed", true}});
}

Decimal ExchangeMartingaleBridge::own_filled_volume(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                    const std::vector<ExchangeOrderRow>& orders) {
  // The list may be the raw live orders or rows already split, because it is split here again.
  // Open orders are applied to the records first, so the lookup that follows sees current fills.
  own_apply_open(binding, split_orders(binding, orders).owned);
  // The per-order records win when they can answer; the ledger below is the coarser fallback.
  if (const std::optional<Decimal> recorded = own_from_records(binding, side, Decimal("1e30"))) return *recorded;
  const ExchangeMartingaleLedger ledger = expected_volume();
  Decimal own = side == "LONG" ? ledger.long_volume : ledger.short_volume;
  // No ledger (nothing placed since binding and nothing restored): nothing of the side is the ladder's.
  if (own <= 0) return Decimal(0);
  // The ledger counts all volume placed, so the waiting part comes off. Three levels of 2 with one
  // filled give 6 - 2 - 2 = 2. Nothing here compares the result with the position, so
  // reconcile_side and the close cap it at what is held.
  for (const Json& row : split_orders(binding, orders).owned) {
    if (exchange_martingale_order_side(row, binding.session) != side) continue;
    if (const auto unfilled = unfilled_level_volume(row, binding.session)) own -= *unfilled;
  }
  return own > 0 ? own : Decimal(0);
}

// These answers tell the controller which optional calls it may use. The general execute call is
// not among them and only returns a failure.
bool ExchangeMartingaleBridge::supports(martingale::BridgeCapability capability) const {
  using martingale::BridgeCapability;
  return capability == BridgeCapability::kAcknowledged || capability == BridgeCapability::kEnsureTakeProfits ||
         capability == BridgeCapability::kConfirmSideFlat;
}

bool ExchangeMartingaleBridge::acknowledged(const std::string&) { return false; }

BridgeAck ExchangeMartingaleBridge::execute(const Json&) { return failure(EXCHANGE_MARTINGALE_UNSUPPORTED); }

// ---- Take-profit upkeep --------------------------------------------------------------------------

BridgeAck ExchangeMartingaleBridge::ensure_martingale_take_profits(const std::string& bridge_session,
                                                                   const Json& plan, bool dry_run) {
  // The last argument asks for take-profit prices as well; ensure_martingale_stops passes false
  // and leaves the wanted target unset.
  return upkeep(bridge_session, plan, dry_run, true);
}

BridgeAck ExchangeMartingaleBridge::ensure_martingale_stops(const std::string& bridge_session, const Json& plan) {
  return upkeep(bridge_session, plan, false, false);
}

BridgeAck ExchangeMartingaleBridge::upkeep(const std::string& bridge_session, const Json& plan, bool dry_run,
                                           bool targets) {
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session || !plan.is_object()) {
    return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  }
  if (dry_run) return dry_success();
  if (stopped()) return failure(EXCHANGE_MARTINGALE_STOPPED);
  Json changes = Json::array();
  try {
    // Positions and orders are read once and shared by both sides, so the check before sending and
    // the reconciling work from the same picture.
    const std::vector<ExchangePositionRow> positions = b->api->live_positions(b->symbol);
    const std::vector<ExchangeOrderRow> owned = split_orders(*b, b->api->live_orders(b->symbol)).owned;
    own_sync(*b, owned);
    const Json& sides = loose::member(plan, "sides");
    std::vector<std::string> names;
    if (sides.is_object()) {
      for (const auto& [key, side_plan] : sides.items()) {
        const std::string side = normal_side(key);
        if (valid_side(side) && side_plan.is_object()) names.push_back(side);
      }
    }
    // A side the plan no longer lists may still hold own protection (a finished side): it is reconciled too.
    for (const char* side : {"LONG", "SHORT"}) {
      if (std::find(names.begin(), names.end(), side) == names.end()) names.push_back(side);
    }
    // A filled Binance side without a planned stop fails the whole call before anything is sent.
    if (b->exchange != "okx") {
      for (const std::string& side : names) {
        const Json& side_plan = loose::member(sides, side.c_str());
        Decimal held{0};
        for (const Json& row : side_rows(positions, side)) held += exchange_martingale_position_volume(row);
        // A side counts only if the ladder itself owns filled volume there. A position held by the
        // user alone needs no planned stop and does not fail the call.
        if (!side_plan.is_object() || held <= 0 || std::min(held, own_filled_volume(*b, side, owned)) <= 0) continue;
        if (!(loose::finite_or(loose::member(side_plan, "remote_stop"), 0.0) > 0)) {
          throw RuntimeError(side + std::string(EXCHANGE_MARTINGALE_NO_REMOTE_STOP));
        }
      }
    }
    // Each side comes up here even without a plan entry; its plan is then not an object, and
    // reconcile_side asks for no new prices.
    for (const std::string& side : names) {
      const Json side_plan = sides.is_object() ? loose::member(sides, side.c_str()) : Json();
      for (const Json& change : reconcile_side(*b, side, side_plan, positions, owned, targets)) changes.push_back(change);
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  return BridgeAck(Json{{"success", true}, {"changed", changes}});
}

std::vector<protection::StandingOrder> ExchangeMartingaleBridge::standing_of(
    const ExchangeMartingaleBinding& binding, std::string_view side, const std::vector<ExchangeOrderRow>& owned) const {
  std::vector<protection::StandingOrder> out;
  const std::string exit_side = side == "LONG" ? "SELL" : "BUY";
  for (const Json& row : owned) {
    // The input is already limited to the bridge's own orders, so only the side is filtered, and
    // each row is marked as own without another test.
    if (exchange_martingale_order_side(row, binding.session) != side) continue;
    protection::StandingOrder order = protection::read_order(row, binding.exchange);
    order.own = true;
    // The session's tags tell the roles whatever the account's mode writes on the row.
    if (exchange_martingale_is_take_profit(row, binding.session)) {
      order.kind = protection::OrderKind::take_profit;
      order.side = exit_side;
    } else if (is_stop_row(row) || (order.conditional && order.kind == protection::OrderKind::stop)) {
      order.kind = protection::OrderKind::stop;
      order.side = exit_side;
    } else if (order.kind != protection::OrderKind::close) {
      // What is neither take-profit, stop nor close is taken for a waiting level. That matters to
      // reconcile_side, which does not end a side while a level stands.
      order.kind = protection::OrderKind::entry;
    }
    // Cancels are sent by this id, so a row whose id was not read in the common way gets it from
    // the venue's own field.
    if (order.order_id.empty()) order.order_id = loose::text(row_id(row, "ordId"));
    out.push_back(std::move(order));
  }
  return out;
}

std::optional<Decimal> ExchangeMartingaleBridge::side_target(const ExchangeMartingaleBinding& binding,
                                                             std::string_view side, const Json& side_plan,
                                                             const std::vector<ExchangePositionRow>& rows,
                                                             const Decimal& own) {
  // No value means "no target to ask for": no plan, nothing owned, no planned prices, or a target
  // on the wrong side of the entry.
  if (!side_plan.is_object() || own <= 0) return std::nullopt;
  Decimal total{0};
  Decimal weighted{0};
  for (const Json& row : rows) {
    const Decimal amount = exchange_martingale_position_volume(row);
    const Decimal price =
        decimal::from_json(exchange_martingale_field(row, "entryPrice", "avgPx")).value_or(Decimal(0));
    total += amount;
    // The average entry runs over all rows of the side: 2 at 100 and 1 at 106 give 306 / 3 = 102.
    // The volume used afterwards is the ladder's own part alone.
    weighted += price * amount;
  }
  const Decimal weighted_entry = total > 0 ? decimal::divide(weighted, total) : Decimal(0);
  const Decimal volume = own;
  std::vector<martingale::PositionRow> items{
      {std::string(side), decimal::to_double(weighted_entry), decimal::to_double(volume)}};

  const Json& levels = loose::member(side_plan, "levels");
  // A small allowance, relative with an absolute floor, so a level that is filled exactly is not
  // missed over a last-digit difference between planned and real volume. For a volume of 0.3 it is
  // 3e-9.
  const Decimal slack = std::max(Decimal(volume * Decimal("1e-8")), Decimal("1e-12"));
  std::size_t filled = 0;
  Decimal running{0};
  if (levels.is_array()) {
    for (const Json& level : levels) {
      running += decimal::from_json(loose::member(level, "volume")).value_or(Decimal(0));
      // Counts levels whose running total fits in the own volume. Levels of 1, 2 and 4 with 3.5
      // owned give totals of 1, 3 and 7, so two are filled; a partly filled level does not count
      // yet.
      if (running <= volume + slack) ++filled;
    }
  }
  // With less than the first level filled, the first target still applies. It also keeps the
  // unsigned index below from wrapping round at 0 - 1.
  if (filled == 0) filled = 1;
  const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
  const std::size_t planned = targets.is_array() ? targets.size() : 0;
  if (planned == 0) return std::nullopt;
  // The list is indexed by filled count less one, and the last entry serves for higher counts: 5
  // filled with 3 planned prices reads index 2.
  double target = loose::finite_or(targets[std::min(filled, planned) - 1], 0.0);

  const double tick_size = loose::finite_or(loose::member(side_plan, "tick_size"), 0.0);
  const double tick_value = loose::finite_or(loose::member(side_plan, "tick_value"), 0.0);
  const double profit_target = loose::finite_or(loose::member(side_plan, "profit_target"), 0.0);
  // When the plan names a profit and the tick figures are usable, the target is computed from the
  // real average entry and own volume, and replaces the planned price.
  if (tick_size > 0 && tick_value > 0 && profit_target > 0 && weighted_entry > 0) {
    try {
      target = martingale::target_price_for_profit(side, items, profit_target, 0.0, tick_size, tick_value);
    } catch (const std::exception&) {
      // The planned target stays.
    }
  }
  const double weighted_price = decimal::to_double(weighted_entry);
  // A LONG must take profit above its average entry and a SHORT below it. An equal price is turned
  // away too, since it would earn nothing.
  if ((side == "LONG" && target <= weighted_price) || (side == "SHORT" && target >= weighted_price)) {
    logger_->warn("Skip invalid exchange martingale TP side={} target={} weighted={}", side, loose::number_text(target),
                  loose::number_text(weighted_price));
    return std::nullopt;
  }
  return price_on_tick(target, binding.tick_size);
}

Json ExchangeMartingaleBridge::reconcile_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                                              const Json& side_plan,
                                              const std::vector<ExchangePositionRow>& positions,
                                              const std::vector<ExchangeOrderRow>& owned, bool targets) {
  using protection::Action;
  Json changes = Json::array();
  const std::vector<ExchangePositionRow> rows = side_rows(positions, side);
  Decimal held{0};
  for (const Json& row : rows) held += exchange_martingale_position_volume(row);
  // The records may say more than is left after a manual close, so the own part is capped at the
  // position: held 5 and recorded 3 gives 3, held 2 and recorded 3 gives 2.
  const Decimal own = std::min(held, own_filled_volume(binding, side, owned));
  std::vector<protection::StandingOrder> standing = standing_of(binding, side, owned);
  const bool okx = binding.exchange == "okx";

  protection::Wanted wanted;
  wanted.position_side = std::string(side);
  wanted.exit_side = side == "LONG" ? "SELL" : "BUY";
  wanted.own = own;
  wanted.held = held;
  // OKX has no close-position stop for a limit ladder: the own part gets one stop of its quantity.
  wanted.close_position_allowed = !okx;
  // Prices are filled in only for a side with own volume and a plan. Otherwise the request goes to
  // the planner with both prices unset.
  if (own > 0 && side_plan.is_object()) {
    // An invalid or missing target keeps a standing take-profit's price (resized to the own part).
    if (targets) wanted.target_price = side_target(binding, side, side_plan, rows, own);
    // On OKX the levels' attached stops carry the side's price; the plan's stop serves once none stands.
    const bool okx_stop_stands = okx && std::any_of(standing.begin(), standing.end(), [](const auto& order) {
      return order.kind == protection::OrderKind::stop;
    });
    const double planned_stop = loose::finite_or(loose::member(side_plan, "remote_stop"), 0.0);
    // On OKX a standing stop leaves this unset, so the plan's price does not compete with the
    // stops that came with the levels.
    if (planned_stop > 0 && !okx_stop_stands) wanted.stop_price = price_on_tick(planned_stop, binding.tick_size);
  }
  const bool levels_stand = std::any_of(standing.begin(), standing.end(), [](const protection::StandingOrder& order) {
    return order.kind == protection::OrderKind::entry;
  });
  // Nothing owned and nothing standing means there is nothing to send. The side's accounts are
  // still closed if its records show that it has ended.
  if (own <= 0 && standing.empty()) {
    if (own_side_ended(binding, side)) end_side(binding, side);
    return changes;
  }
  if (own > 0 && own < held) {
    logger_->warn("Exchange martingale side {} holds {} of which the ladder owns {}: its protection covers its own",
                  side, text(held), text(own));
  }

  // The plan is carried out in two passes, placements first and cancels second, so that an old
  // stop or take-profit is withdrawn only after its replacement was accepted.
  const std::vector<Action> actions = protection::plan(wanted, standing);
  // Indexed like the actions, so that a cancel can look up whether the placements it waits for
  // succeeded.
  std::vector<bool> failed(actions.size(), false);
  std::string first_error;
  for (std::size_t index = 0; index < actions.size(); ++index) {
    const Action& action = actions[index];
    if (action.type == Action::Type::cancel) continue;
    try {
      if (action.type == Action::Type::place_stop) {
        // The key holds side, price, quantity and form, for example "LONG|60000|0.01|whole". A
        // stop with any of these changed is a new key and is tried again.
        const std::string key = std::string(side) + "|" + text(action.price) + "|" + text(action.quantity) + "|" +
                                (action.close_position ? "whole" : "sized");
        {
          // The lock is held for the lookup only, not during the request that follows.
          std::lock_guard lock(refused_stops_mutex_);
          if (refused_stops_.contains(key)) {
            failed[index] = true;  // the old stop stays; nothing is sent again
            continue;
          }
        }
        // Only a clear refusal is remembered. After a timeout or a lost connection the same stop
        // may well be accepted later, so it stays open for another try.
        auto remember_refusal = [&](const std::exception& error) {
          // Beside the user's volume the old stop may close theirs: the replacement is tried every pass.
          if (!protection::venue_refused(error) || own < held) return;
          std::lock_guard lock(refused_stops_mutex_);
          refused_stops_.insert(key);
        };
        Json params = okx                     ? okx_stop_params(binding, side, action.price, action.quantity)
                      : action.close_position ? stop_params(binding, side, action.price)
                                              : sized_stop_params(binding, side, action.price, action.quantity);
        Json reply;
        try {
          reply = send_registered(binding, params, side, protection::OwnOrder::Role::exit, action.quantity, true);
        } catch (const std::exception& error) {
          // The venue keeps one close-position stop per direction (a user's takes the place): the
          // own quantity gets a stop sized to it instead.
          if (!action.close_position || !protection::close_position_refused(error)) {
            remember_refusal(error);
            throw;
          }
          logger_->warn("Exchange martingale close-position stop refused side={}, placing it sized: {}", side, error.what());
          params = sized_stop_params(binding, side, action.price, action.quantity);
          try {
            reply = send_registered(binding, params, side, protection::OwnOrder::Role::exit, action.quantity, true);
          } catch (const std::exception& sized_error) {
            // Remembered under the key of the whole-position stop, so the next pass with the same
            // figures skips both attempts.
            remember_refusal(sized_error);
            throw;
          }
        }
        changes.push_back(Json{{"side", side}, {"stop", decimal::to_double(action.price)}, {"order", reply}});
      } else {
        send_registered(binding, take_profit_params(binding, side, action.quantity, action.price), side,
                        protection::OwnOrder::Role::exit, action.quantity, false);
        changes.push_back(Json{{"side", side},
                               {"target", decimal::to_double(action.price)},
                               {"volume", decimal::to_double(action.quantity)}});
      }
    } catch (const std::exception& error) {
      // Refused, or its outcome unknown: the old order stays, and the next pass looks again.
      failed[index] = true;
      if (first_error.empty()) first_error = error.what();
      logger_->warn("Exchange martingale protection of side {} not placed ({}): {}", side, action.why, error.what());
    }
  }
  for (const Action& action : actions) {
    if (action.type != Action::Type::cancel) continue;
    // The action's "after" list holds the indexes of the placements it depends on. If it names 0
    // and placement 0 failed, this cancel is skipped and the old order goes on protecting the
    // side.
    if (std::any_of(action.after.begin(), action.after.end(), [&](std::size_t i) { return i < failed.size() && failed[i]; }))
      continue;
    try {
      send_cancel(binding, Json(action.order.order_id));
    } catch (const std::exception& error) {
      if (first_error.empty()) first_error = error.what();
      logger_->warn("Exchange martingale protection of side {} not cancelled ({}): {}", side, action.why, error.what());
    }
  }
  // Raised only after everything was attempted. The upkeep turns it into a failure, so changes
  // that did go through are not listed in that answer.
  if (!first_error.empty()) throw RuntimeError(first_error);
  // A waiting level could still fill and give the ladder volume again, so its records must not be
  // forgotten while one stands.
  if (own <= 0 && !levels_stand && own_side_ended(binding, side)) end_side(binding, side);
  return changes;
}

void ExchangeMartingaleBridge::end_side(const ExchangeMartingaleBinding& binding, std::string_view side) {
  // The ladder's own part of the side was closed by its own exits: what stays there is the user's.
  logger_->info("Exchange martingale side {} ended: its own part was closed by its own orders", side);
  // Both accounts are cleared together. own_filled_volume falls back to the ledger when the
  // records give no answer, so a ledger left behind would claim the user's remaining volume for
  // the ladder.
  own_forget_side(binding, side);
  zero_ledger(binding, side);
}

Json ExchangeMartingaleBridge::send_registered(const ExchangeMartingaleBinding& binding, const Json& params,
                                               std::string_view side, protection::OwnOrder::Role role,
                                               const Decimal& ordered, bool conditional) {
  std::string client_id;
  // The id sits under a different name for each venue and kind of order; the first non-empty one
  // is taken. Without an id the order is sent but not recorded.
  for (const char* key : {"newClientOrderId", "clOrdId", "clientAlgoId", "algoClOrdId"}) {
    const std::string id = loose::text(loose::member(params, key));
    if (!id.empty()) {
      client_id = id;
      break;
    }
  }
  OwnRecord record;
  record.client_id = client_id;
  record.side = std::string(side);
  record.role = role;
  record.ordered = ordered;
  record.conditional = conditional;
  // Recorded before sending on purpose: the order may fill before the reply arrives, or the reply
  // may be lost, and either way the fill must be traceable to the ladder.
  if (!client_id.empty()) own_register(binding, record);
  // The OKX stop attached to a level counts as that level's exit once it comes to stand.
  const Json& attached = loose::member(params, "attachAlgoOrds");
  if (attached.is_array()) {
    for (const Json& algo : attached) {
      OwnRecord stop;
      stop.client_id = loose::text(loose::member(algo, "attachAlgoClOrdId"));
      stop.side = std::string(side);
      stop.role = protection::OwnOrder::Role::exit;
      stop.ordered = ordered;
      stop.conditional = true;
      // Ties the attached stop to the level it came with. It gets the level's full volume and its
      // own client id, so it can be matched separately.
      stop.parent = client_id;
      if (!stop.client_id.empty()) own_register(binding, stop);
    }
  }
  try {
    Json reply = send_place(binding, params);
    if (!client_id.empty()) own_answered(binding, client_id, false);
    return reply;
  } catch (const std::exception& error) {
    // Only a clear refusal marks the record as refused. After a timeout the venue may hold the
    // order, so the record stays as registered and a later fill still counts.
    if (!client_id.empty() && protection::venue_refused(error)) {
      own_answered(binding, client_id, true);
      if (attached.is_array()) {
        // A refused level takes its attached stops with it, so their records are marked refused as
        // well.
        for (const Json& algo : attached) own_answered(binding, loose::text(loose::member(algo, "attachAlgoClOrdId")), true);
      }
    }
    // Passed on unchanged, because reconcile_side inspects the same error to choose between a
    // sized stop and remembering the refusal.
    throw;
  }
}

}  // namespace brightloom
