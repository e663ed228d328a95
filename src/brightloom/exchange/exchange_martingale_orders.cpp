// The ladder operations of the exchange martingale bridge: levels, cancels, side-flat
// confirmation and side close, and the sending of every order.
#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/exchange/exchange_martingale_internal.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {
namespace {

using protection::LedgerOrder;

using detail::dry_success;
using detail::failure;
using detail::is_stop_row;
using detail::normal_side;
using detail::price_on_tick;
using detail::row_id;
using detail::side_rows;
using detail::text;
using detail::valid_side;
using detail::volume_on_step;

// A good-till-cancelled limit order of `side`'s position: opening buys LONG, closing sells it.
Json okx_limit(const ExchangeMartingaleBinding& binding, std::string_view side, bool opening, const Decimal& volume,
               const Decimal& price, const std::string& client_id) {
  // The comparison covers four cases: opening LONG and closing SHORT buy, opening SHORT and
  // closing LONG sell. Closing SHORT, for example, compares false with false, which gives true and
  // so a buy.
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
  const bool buy = (side == "LONG") == opening;
  Json params = Json{{"symbol", binding.symbol},  {"side", buy ? "BUY" : "SELL"}, {"type", "LIMIT"},
                     {"timeInForce", "GTC"},       {"quantity", text(volume)},    {"price", text(price)},
                     {"newClientOrderId", client_id}, {"newOrderRespType", "RESULT"}};
  // In hedge mode a BUY may open a LONG or reduce a SHORT, so the position side has to be named.
  // In one-way mode it is left out, and closing orders get reduceOnly from their own builders
  // instead.
  if (binding.hedge_mode) params["positionSide"] = std::string(side);
  return params;
}

}  // namespace

// ---- Sending -------------------------------------------------------------------------------------

bool ExchangeMartingaleBridge::stopped() const { return options_.stop && options_.stop->load(); }

namespace {
// Throws rather than returning a flag, so the send is skipped on whatever path leads here and the
// operation's catch turns the text into a failed acknowledgement. The operations check for a stop
// at their start too; this later check catches one asked for while they were reading the venue.
void refuse_when(bool stopped, const LoggerPtr& logger, std::string_view what) {
  if (!stopped) return;
  logger->warn("Exchange martingale {} not sent: the controller was asked to stop", what);
  throw RuntimeError(std::string(EXCHANGE_MARTINGALE_STOPPED));
}
}  // namespace

Json ExchangeMartingaleBridge::send_place(const ExchangeMartingaleBinding& binding, const Json& params) {
  refuse_when(stopped(), logger_, "order");
  if (binding.exchange != "okx" || loose::text(loose::member(params, "ordType")) != "conditional") {
    return binding.api->place(params);
  }
  // An OKX stop of its own lives on the algo endpoint, which the client's place does not reach.
  const Json data = binding.api->request("POST", "/api/v5/trade/order-algo", params);
  // There is no verdict on the order in such a reply, so this error carries neither status nor
  // code, unlike the refusal below.
  if (!data.is_array() || data.empty() || !data[0].is_object()) {
    throw ExchangeAPIError("OKX algo order acknowledgement is missing", "okx");
  }
  const Json& row = data[0];
  const std::string code = loose::text(loose::member(row, "sCode"));
  // OKX reports the fate of a single order in its row, even when the request as a whole was
  // accepted. A row without a code counts as accepted.
  if (!code.empty() && code != "0") {
    // The venue answered and said no to this order.
    throw ExchangeAPIError("OKX algo order refused " + code + ": " + loose::text(loose::member(row, "sMsg")), "okx",
                           200, code);
  }
  return row;
}

Json ExchangeMartingaleBridge::send_cancel(const ExchangeMartingaleBinding& binding, const Json& order_id) {
  refuse_when(stopped(), logger_, "cancel");
  return binding.api->cancel(binding.symbol, order_id);
}

// OKX closes go this way, with a position row cut to the ladder's share; Binance closes are built
// by close_params and go through send_registered.
Json ExchangeMartingaleBridge::send_close(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row) {
  refuse_when(stopped(), logger_, "close");
  return binding.api->close_market(binding.symbol, row);
}

// ---- Order parameters ------------------------------------------------------------------------------

Json ExchangeMartingaleBridge::level_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                            const Decimal& volume, const Decimal& price, const Decimal& stop) const {
  const std::string id = exchange_martingale_level_id(binding.exchange, binding.session);
  if (binding.exchange != "okx") return binance_limit(binding, side, true, volume, price, id);
  Json params = okx_limit(binding, side, true, volume, price, id);
  if (stop > 0) {
    // The attached stop carries the session's id, so the venue's algo order stays the bridge's own.
    const std::string stop_id = exchange_martingale_stop_id(binding.exchange, binding.session, side);
    // A trigger on the mark price with an order price of -1 closes at market, so a fast move
    // cannot leave an unfilled limit order behind.
    params["attachAlgoOrds"] = Json::array({Json{{"attachAlgoClOrdId", stop_id},
                                                 {"slTriggerPx", text(stop)},
                                                 {"slOrdPx", "-1"},
                                                 {"slTriggerPxType", "mark"}}});
  }
  return params;
}

// A close-position stop has no quantity: when it triggers it closes whatever the side holds by
// then. It therefore covers levels that fill later without being resized, but it would also take
// volume the user holds, which is why callers must check whose volume is on the side first.
Json ExchangeMartingaleBridge::stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                           const Decimal& stop) const {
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

// Unlike the stop attached to a level, this is an order of its own with a fixed size, and its
// "conditional" type is what makes send_place choose the algo endpoint. It closes no more than the
// given volume, so it has to be replaced when the ladder's part changes.
Json ExchangeMartingaleBridge::okx_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                               const Decimal& stop, const Decimal& volume) const {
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
  // In net mode a sell could turn a smaller LONG into a SHORT; reduceOnly prevents that. In hedge
  // mode side and posSide together already say that the order closes.
  if (!binding.hedge_mode) params["reduceOnly"] = true;
  return params;
}

// Takes the close-position stop and swaps the whole-side flag for a quantity, since Binance does
// not accept both in one order. With 0.02 of the ladder beside 0.01 of the user, a quantity of
// 0.02 leaves the user's part open.
Json ExchangeMartingaleBridge::sized_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                 const Decimal& stop, const Decimal& volume) const {
  Json params = stop_params(binding, side, stop);
  params.erase("closePosition");
  params["quantity"] = text(volume);
  if (!binding.hedge_mode) params["reduceOnly"] = "true";
  return params;
}

// The target is a resting limit order on the closing side, so a LONG sells at it. Without hedge
// mode it must be reduce-only, or a target that outlives its position could open the opposite one.
// OKX takes that flag as a boolean, Binance as text.
Json ExchangeMartingaleBridge::take_profit_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                  const Decimal& volume, const Decimal& target) const {
  const std::string id = exchange_martingale_take_profit_id(binding.exchange, binding.session, side);
  if (binding.exchange == "okx") {
    Json params = okx_limit(binding, side, false, volume, target, id);
    if (!binding.hedge_mode) params["reduceOnly"] = true;
    return params;
  }
  Json params = binance_limit(binding, side, false, volume, target, id);
  if (!binding.hedge_mode) params["reduceOnly"] = "true";
  return params;
}

// The direction comes from the sign of the row's amount, so -0.3 is bought back, while the size is
// the caller's quantity, which may be less than the row holds. The id is made the same way as a
// level's; the exit role given to send_registered is what marks it as a close in the ledger.
Json ExchangeMartingaleBridge::close_params(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row,
                                            const Decimal& quantity) const {
  const Decimal amount = decimal::from_json(exchange_martingale_field(row, "positionAmt", "pos")).value_or(Decimal(0));
  Json params = Json{{"symbol", binding.symbol},
                     {"side", amount > 0 ? "SELL" : "BUY"},
                     {"type", "MARKET"},
                     {"quantity", text(quantity)},
                     {"newClientOrderId", exchange_martingale_level_id(binding.exchange, binding.session)},
                     {"newOrderRespType", "RESULT"}};
  if (binding.hedge_mode) {
    params["positionSide"] = exchange_martingale_position_side(row);
  } else {
    params["reduceOnly"] = "true";
  }
  return params;
}

// ---- Operations ----------------------------------------------------------------------------------

BridgeAck ExchangeMartingaleBridge::place_martingale_pending(const std::string& bridge_session,
                                                             const MartingalePendingOrder& order) {
  // One binding is taken for the whole call, so the checks, the rounding and the orders all use
  // the same session, symbol and steps. A request made for another session or symbol is refused
  // before anything is read or sent.
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session || loose::upper(loose::trim(order.symbol)) != b->symbol) {
    return failure(EXCHANGE_MARTINGALE_PLACE_MISMATCH);
  }
  // A dry run needs a matching binding but returns before the side, stop and notional checks, so
  // its success does not show that a real level would pass them.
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
    const Decimal volume = volume_on_step(order.volume, b->volume_step);
    const Decimal price = price_on_tick(order.price, b->tick_size);
    const Decimal stop = order.stop_loss > 0 ? price_on_tick(order.stop_loss, b->tick_size) : Decimal(0);
    // A level the venue would refuse for its size never goes out: resending it would only repeat the refusal.
    const Decimal notional = price * exchange_martingale_base_volume(*b, volume);
    // Volume and price are compared after rounding, as they would be sent. With a minimum of 100,
    // a base volume of 0.001 at 60000 is worth 60 and is refused, while 0.002 is worth 120 and
    // passes. A minimum of zero switches the check off.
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
      const PassRead pass = read_pass(*b);
      // One owned stop on the side is enough, whatever its trigger price. If the read itself
      // throws, the level is not sent, because its cover is unknown.
      bool covered = false;
      for (const Json& row : pass.orders.owned) {
        if (is_stop_row(row) && exchange_martingale_order_side(row, b->session) == side) covered = true;
      }
      // Over volume the user holds on the side, a close-position stop would close theirs too: the
      // upkeep gives the ladder's fills a stop sized to its own part instead.
      Decimal held{0};
      for (const Json& row : side_rows(pass.positions, side)) held += exchange_martingale_position_volume(row);
      // The stop goes out when the side is flat or everything on it is the ladder's. If 0.02 is
      // held and all of it is proven the ladder's, it is sent; once the user adds 0.01, it is not.
      if (!covered && (held <= 0 || own_view(*b, side, held).whole)) {
        // The ordered amount is zero because the stop has no quantity. It must come before the
        // level: if sending it throws, the catch below ends the call and no uncovered level goes
        // out.
        send_registered(*b, stop_params(*b, side, stop), side, LedgerOrder::Role::exit, Decimal(0), true, "stop");
      }
    }
    const Json reply =
        send_registered(*b, level_params(*b, side, volume, price, b->exchange == "okx" ? stop : Decimal(0)), side,
                        LedgerOrder::Role::entry, volume, false, "level");
    return BridgeAck(Json{{"success", true}, {"order", reply}});
  } catch (const std::exception& error) {
    // Callers get a failed acknowledgement instead of an exception. It does not prove that nothing
    // reached the venue: after a lost answer the order may stand, and its ledger record remains to
    // be settled.
    return failure(error.what());
  }
}

// Cancels the owned orders of one side, or of both when the side is empty. `not_own` is the volume
// on the named side that the ladder does not have to protect; a stop is kept while more than that
// is held.
BridgeAck ExchangeMartingaleBridge::cancel_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                const Decimal& not_own) {
  ExchangeAPI& api = *binding.api;
  int canceled = 0;
  try {
    // A side that holds a position keeps its stop on both venues: it leaves only once the side is flat.
    const PassRead pass = read_pass(binding);
    for (const Json& row : pass.orders.owned) {
      const std::string row_side = exchange_martingale_order_side(row, binding.session);
      if (!side.empty() && row_side != side) continue;
      Decimal held_volume = 0;
      for (const Json& position : side_rows(pass.positions, row_side)) {
        held_volume += exchange_martingale_position_volume(position);
      }
      // After a close that leaves just the user's 0.01, held and not_own are both 0.01 and the
      // stop is cancelled. If 0.02 is still there because the close has not filled completely, the
      // stop stays. Rows that are not stops are cancelled whatever is held.
      if (is_stop_row(row) && held_volume > (row_side == side ? not_own : Decimal(0))) continue;
      const protection::StandingOrder order = protection::read_order(row, binding.exchange);
      const Json reply = send_cancel(binding, row_id(row, "ordId"));
      ++canceled;
      // The ledger is keyed by client id, so an order without one has no record to update.
      if (!order.client_id.empty()) own_cancelled(binding, order.client_id, order.conditional, reply);
    }
    if (canceled > 0) {
      // What the cancels left behind: each cancelled order settled with what it filled.
      own_sync(binding, split_orders(binding, api.live_orders(binding.symbol)).owned);
    }
    // This has to follow the sync above, which settles the orders just cancelled; only settled
    // records of a side that was flat in the first read are dropped.
    for (std::string_view each : {std::string_view("LONG"), std::string_view("SHORT")}) {
      if (!side.empty() && each != side) continue;
      if (side_rows(pass.positions, each).empty()) own_forget_settled(binding, each);
    }
  } catch (const std::exception& error) {
    // Cancels made before the error stand, though the failure does not count them. A repeated call
    // reads the orders again and goes on with those that remain.
    return failure(error.what());
  }
  return BridgeAck(Json{{"success", true}, {"canceled", canceled}});
}

// Cancels each row it is given, stops included, without looking at positions, so the caller must
// pass only orders that may go. Nothing is returned: the outcome is logged and a failed cancel
// leaves its order in place.
void ExchangeMartingaleBridge::cancel_leftovers(const ExchangeMartingaleBinding& binding,
                                                const std::vector<ExchangeOrderRow>& owned) {
  if (owned.empty() || config_.get(keys::dry_run)) return;
  {
    // Records still unproven may be all that protects a ladder's own volume: nothing goes then.
    std::lock_guard lock(own_mutex_);
    // Records of another session prove nothing about this binding. The lock covers just this check
    // and is released before the network calls.
    if (own_session_ != binding.session || !own_.trusted()) return;
  }
  for (const Json& row : owned) {
    const protection::StandingOrder order = protection::read_order(row, binding.exchange);
    // The catch is inside the loop so that one order the venue will not cancel does not keep the
    // others from being tried.
    try {
      const Json reply = send_cancel(binding, Json(order.order_id));
      if (!order.client_id.empty()) own_cancelled(binding, order.client_id, order.conditional, reply);
      logger_->info("Exchange martingale cancelled its leftover order {} beside orders or volume not its own",
                    order.client_id);
    } catch (const std::exception& error) {
      logger_->warn("Exchange martingale leftover order {} not cancelled: {}", order.client_id, error.what());
    }
  }
}

BridgeAck ExchangeMartingaleBridge::cancel_martingale_pending(const std::string& bridge_session,
                                                              const MartingaleSideRequest& request) {
  if (request.dry_run) return dry_success();
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session) return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  const std::string side = normal_side(request.side);
  // An empty side is valid here and means both sides, whereas the close and the flat confirmation
  // need LONG or SHORT.
  if (!side.empty() && !valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  if (stopped()) return failure(EXCHANGE_MARTINGALE_STOPPED);
  return cancel_side(*b, side);
}

// Takes the caller's word that the side is flat: the venue is not asked, and the side's settled
// records are forgotten. Call it only once the position is known to be gone, since those records
// help prove which volume is the ladder's. It sends nothing, so a requested stop does not block
// it.
BridgeAck ExchangeMartingaleBridge::confirm_martingale_side_flat(const std::string& bridge_session,
                                                                 const std::string& side_text) {
  const BindingPtr b = bound();
  if (!b || !b->api || bridge_session != b->session) return failure(EXCHANGE_MARTINGALE_SESSION_MISMATCH);
  const std::string side = normal_side(side_text);
  if (!valid_side(side)) return failure(EXCHANGE_MARTINGALE_INVALID_SIDE);
  own_forget_settled(*b, side);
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
  Decimal not_own = 0;  // the side's volume that is not the ladder's: it keeps no stop of the ladder
  try {
    const PassRead pass = read_pass(*b);
    const std::vector<ExchangePositionRow> rows = side_rows(pass.positions, side);
    Decimal held{0};
    for (const Json& row : rows) held += exchange_martingale_position_volume(row);
    // At most what is proven the ladder's, as if every own exit of unknown outcome had filled.
    Decimal own = own_view(*b, side, held).close;
    for (const Json& row : rows) {
      // With 0.05 held and 0.03 proven the ladder's, 0.03 is closed and 0.02 goes to not_own. The
      // remainder of `own` is carried to the next row, so several rows together cannot close more
      // than the proven volume.
      const Decimal quantity = std::min(exchange_martingale_position_volume(row), own);
      not_own += exchange_martingale_position_volume(row) - quantity;
      if (quantity <= 0) continue;  // volume the user holds stays theirs
      own -= quantity;
      if (b->exchange == "okx") {
        Json part = row;
        // The copy keeps the row's sign, which gives the direction in net mode: a row of -5 with 3
        // to close becomes -3.
        const bool negative = decimal::from_json(loose::member(row, "pos")).value_or(Decimal(0)) < 0;
        part["pos"] = text(negative ? Decimal(-quantity) : quantity);
        const std::string close_id = exchange_martingale_level_id(b->exchange, b->session);
        part["_close_client_id"] = close_id;
        LedgerOrder record;
        record.client_id = close_id;
        record.side = side;
        record.role = LedgerOrder::Role::exit;
        record.ordered = quantity;
        record.purpose = "close";
        // Checked before the record is made, so a close held back by a stop is not put on file.
        // The record then precedes the request, so a lost answer still leaves a trace of the
        // close.
        refuse_when(stopped(), logger_, "close");
        own_register(*b, record);
        try {
          const Json reply = send_close(*b, part);
          own_answered(*b, close_id, &reply);
        } catch (const std::exception& error) {
          if (protection::venue_refused(error)) own_answered(*b, close_id, nullptr);
          // Rethrown after the ledger is updated, so the outer catch returns before cancel_side
          // runs and the side keeps its stop.
          throw;
        }
      } else {
        send_registered(*b, close_params(*b, row, quantity), side, LedgerOrder::Role::exit, quantity, false, "close");
      }
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  // cancel_side reads the venue again, so the position left after the close, not the one read
  // above, decides whether the stop may go.
  BridgeAck canceled = cancel_side(*b, side, not_own);
  if (!canceled.success()) return canceled;
  // Here "closed" means that the closes were accepted and the cancels went through. It is also
  // returned when none of the volume was the ladder's, so it does not prove that the side is flat.
  return BridgeAck(Json{{"success", true}, {"closed", true}});
}

bool ExchangeMartingaleBridge::supports(martingale::BridgeCapability capability) const {
  using martingale::BridgeCapability;
  return capability == BridgeCapability::kAcknowledged || capability == BridgeCapability::kEnsureTakeProfits ||
         capability == BridgeCapability::kConfirmSideFlat;
}

bool ExchangeMartingaleBridge::acknowledged(const std::string&) { return false; }

BridgeAck ExchangeMartingaleBridge::execute(const Json&) { return failure(EXCHANGE_MARTINGALE_UNSUPPORTED); }

// Wraps a send in the ledger: record the order, send it, then settle the record by the outcome.
// Accepted orders are answered with the venue's reply, refused ones with null, and those of
// unknown outcome keep their record. `ordered` is zero for a stop that closes the whole position.
Json ExchangeMartingaleBridge::send_registered(const ExchangeMartingaleBinding& binding, const Json& params,
                                               std::string_view side, LedgerOrder::Role role, const Decimal& ordered,
                                               bool conditional, std::string_view purpose) {
  std::string client_id;
  // The id's key depends on the venue and the kind of order, so the first one present is used.
  // Parameters without an id are still sent, but the ledger does not follow them.
  for (const char* key : {"newClientOrderId", "clOrdId", "clientAlgoId", "algoClOrdId"}) {
    const std::string id = loose::text(loose::member(params, key));
    if (!id.empty()) {
      client_id = id;
      break;
    }
  }
  // A stop asked for meanwhile: nothing goes, so nothing is put on file as sent.
  refuse_when(stopped(), logger_, "order");
  if (!client_id.empty()) {
    LedgerOrder record;
    record.client_id = client_id;
    record.side = std::string(side);
    record.role = role;
    record.ordered = ordered;
    record.conditional = conditional;
    record.purpose = std::string(purpose);
    // An OKX level's attached stop stands only after the level has filled: its id is kept with the
    // level, and it becomes a record of its own (looked up) once the level shows that fill.
    std::string attached;
    const Json& attach = loose::member(params, "attachAlgoOrds");
    if (attach.is_array() && !attach.empty())
      attached = loose::text(loose::member(attach.front(), "attachAlgoClOrdId"));
    // Registered before the request: if the answer is lost, the record is what lets a later sync
    // recognise the order as the ladder's.
    own_register(binding, record, attached);
  }
  try {
    Json reply = send_place(binding, params);
    if (!client_id.empty()) own_answered(binding, client_id, &reply);
    return reply;
  } catch (const std::exception& error) {
    // A refusal leaves no record; an answer lost or "status unknown" keeps the order of unknown
    // outcome until the venue's records settle it.
    if (!client_id.empty() && protection::venue_refused(error)) own_answered(binding, client_id, nullptr);
    // The error must reach the operation, which reports it as a failure and skips its remaining
    // sends.
    throw;
  }
}

}  // namespace brightloom
