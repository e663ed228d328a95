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

std::string normal_side(std::string_view side) { return loose::upper(loose::trim(side)); }
bool valid_side(std::string_view side) { return side == "LONG" || side == "SHORT"; }
std::string text(const Decimal& value) { return decimal::format(value); }

// The controller's double as the decimal it meant, snapped to the venue's grid.
Decimal price_on_tick(double value, const Decimal& tick) { return decimal::snap_half_even(decimal::from_double(value), tick); }
Decimal volume_on_step(double value, const Decimal& step) { return decimal::floor_to_step(decimal::from_double(value), step); }

Json row_id(const Json& row, std::string_view second) {
  return exchange_martingale_field(row, "orderId", second);
}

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
  if (exchange_martingale_is_take_profit(row, session) || is_stop_row(row)) return std::nullopt;
  const std::string type = loose::upper(loose::text(loose::member(row, "type")));
  if (type == "TAKE_PROFIT") return std::nullopt;
  const Json* size = loose::find_member(row, "origQty");
  if (!size || size->is_null()) size = &exchange_martingale_field(row, "quantity", "sz");
  const Decimal total = decimal::from_json(*size).value_or(Decimal(0));
  const Decimal filled =
      decimal::from_json(exchange_martingale_field(row, "executedQty", "accFillSz")).value_or(Decimal(0));
  return total > filled ? Decimal(total - filled) : Decimal(0);
}

// A good-till-cancelled limit order of `side`'s position: opening buys LONG, closing sells it.
Json okx_limit(const ExchangeMartingaleBinding& binding, std::string_view side, bool opening, const Decimal& volume,
               const Decimal& price, const std::string& client_id) {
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
  if (binding.hedge_mode) params["positionSide"] = std::string(side);
  return params;
}

}  // namespace

// ---- Sending -------------------------------------------------------------------------------------

bool ExchangeMartingaleBridge::stopped() const { return options_.stop && options_.stop->load(); }

namespace {
void refuse_when(bool stopped, const LoggerPtr& logger, std::string_view what) {
  if (!stopped) return;
  logger->warn("Exchange martingale {} not sent: the controller was asked to stop", what);
  throw RuntimeError(std::string(EXCHANGE_MARTINGALE_STOPPED));
}
}  // namespace

Json ExchangeMartingaleBridge::send_place(const ExchangeMartingaleBinding& binding, const Json& params) {
  refuse_when(stopped(), logger_, "order");
  return binding.api->place(params);
}

Json ExchangeMartingaleBridge::send_cancel(const ExchangeMartingaleBinding& binding, const Json& order_id) {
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

Json ExchangeMartingaleBridge::sized_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                 const Decimal& stop, const Decimal& volume) const {
  Json params = stop_params(binding, side, stop);
  params.erase("closePosition");
  params["quantity"] = text(volume);
  if (!binding.hedge_mode) params["reduceOnly"] = "true";
  return params;
}

Json ExchangeMartingaleBridge::move_stop(const ExchangeMartingaleBinding& binding, std::string_view side,
                                         const Decimal& stop, const Decimal& volume,
                                         const std::vector<ExchangeOrderRow>& stops, bool whole_standing,
                                         bool sized_only) {
  const std::string key = std::string(side) + "|" + text(stop) + (sized_only ? "|" + text(volume) : std::string());
  {
    std::lock_guard lock(refused_stops_mutex_);
    if (refused_stops_.contains(key)) return Json();
  }
  auto cancel_old = [&] {
    for (const Json& row : stops) send_cancel(binding, row_id(row, "algoId"));
  };
  try {
    if (sized_only) {
      const Json reply = send_place(binding, sized_stop_params(binding, side, stop, volume));
      cancel_old();
      return reply;
    }
    if (!whole_standing) {
      Json reply;
      try {
        reply = send_place(binding, stop_params(binding, side, stop));
      } catch (const ExchangeAPIError& error) {
        // The venue keeps one close-position stop per direction (a user's own stop takes the
        // place): the side is covered by a stop sized to its volume instead.
        if (error.venue_code().empty()) throw;
        logger_->warn("Exchange martingale close-position stop refused side={}, placing it sized: {}", side, error.what());
        reply = send_place(binding, sized_stop_params(binding, side, stop, volume));
      }
      cancel_old();
      return reply;
    }
    // The venue holds one close-position stop per direction: a sized stop stands in while the old
    // one leaves, then the close-position form returns so that later fills stay covered.
    const Json sized = send_place(binding, sized_stop_params(binding, side, stop, volume));
    cancel_old();
    try {
      const Json whole = send_place(binding, stop_params(binding, side, stop));
      send_cancel(binding, row_id(sized, "algoId"));
      return whole;
    } catch (const std::exception& error) {
      logger_->warn("Exchange martingale stop kept in sized form side={} stop={}: {}", side, text(stop), error.what());
      return sized;
    }
  } catch (const ExchangeAPIError& error) {
    // A refusal by the venue is not sent again every upkeep; the old stop stays.
    if (!error.venue_code().empty()) {
      std::lock_guard lock(refused_stops_mutex_);
      refused_stops_[key] = error.what();
    }
    throw;
  }
}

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
    const Decimal volume = volume_on_step(order.volume, b->volume_step);
    const Decimal price = price_on_tick(order.price, b->tick_size);
    const Decimal stop = order.stop_loss > 0 ? price_on_tick(order.stop_loss, b->tick_size) : Decimal(0);
    // A level the venue would refuse for its size never goes out: resending it would only repeat the refusal.
    const Decimal notional = price * exchange_martingale_base_volume(*b, volume);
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
      for (const Json& row : split_orders(*b, live).owned) {
        if (is_stop_row(row) && exchange_martingale_order_side(row, b->session) == side) covered = true;
      }
      // Over volume the user holds on the side, a close-position stop would close theirs too: the
      // upkeep gives the ladder's fills a stop sized to its own volume instead.
      Decimal held{0};
      if (!covered) {
        for (const Json& row : side_rows(b->api->live_positions(b->symbol), side)) {
          held += exchange_martingale_position_volume(row);
        }
      }
      if (!covered && held <= own_filled_volume(*b, side, live)) send_place(*b, stop_params(*b, side, stop));
    }
    const Json reply = send_place(*b, level_params(*b, side, volume, price, b->exchange == "okx" ? stop : Decimal(0)));
    add_to_ledger(*b, side, volume);
    return BridgeAck(Json{{"success", true}, {"order", reply}});
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

BridgeAck ExchangeMartingaleBridge::cancel_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                const Decimal& not_own) {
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
      if (is_stop_row(row) && held_volume > (row_side == side ? not_own : Decimal(0))) continue;
      const std::optional<Decimal> unfilled = unfilled_level_volume(row, binding.session);
      send_cancel(binding, row_id(row, "ordId"));
      ++canceled;
      // The level's unfilled part will never fill: it no longer widens the ownership bound.
      if (unfilled && *unfilled > 0) add_to_ledger(binding, row_side, Decimal(-*unfilled));
    }
    const std::vector<ExchangePositionRow> positions = api.live_positions(binding.symbol);
    for (std::string_view each : {std::string_view("LONG"), std::string_view("SHORT")}) {
      if (!side.empty() && each != side) continue;
      if (side_rows(positions, each).empty()) zero_ledger(binding, each);
    }
  } catch (const std::exception& error) {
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
    Decimal own = own_filled_volume(*b, side, b->api->live_orders(b->symbol));
    for (const Json& row : side_rows(b->api->live_positions(b->symbol), side)) {
      const Decimal quantity = std::min(exchange_martingale_position_volume(row), own);
      not_own += exchange_martingale_position_volume(row) - quantity;
      if (quantity <= 0) continue;  // volume the user added by hand stays theirs
      own -= quantity;
      if (b->exchange == "okx") {
        Json part = row;
        const bool negative = decimal::from_json(loose::member(row, "pos")).value_or(Decimal(0)) < 0;
        part["pos"] = text(negative ? Decimal(-quantity) : quantity);
        part["_close_client_id"] = exchange_martingale_level_id(b->exchange, b->session);
        send_close(*b, part);
      } else {
        send_place(*b, close_params(*b, row, quantity));
      }
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  BridgeAck canceled = cancel_side(*b, side, not_own);
  if (!canceled.success()) return canceled;
  zero_ledger(*b, side);
  return BridgeAck(Json{{"success", true}, {"closed", true}});
}

Decimal ExchangeMartingaleBridge::own_filled_volume(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                    const std::vector<ExchangeOrderRow>& orders) const {
  const ExchangeMartingaleLedger ledger = expected_volume();
  Decimal own = side == "LONG" ? ledger.long_volume : ledger.short_volume;
  // No ledger (nothing placed since binding and nothing restored): nothing of the side is the ladder's.
  if (own <= 0) return Decimal(0);
  for (const Json& row : split_orders(binding, orders).owned) {
    if (exchange_martingale_order_side(row, binding.session) != side) continue;
    if (const auto unfilled = unfilled_level_volume(row, binding.session)) own -= *unfilled;
  }
  return own > 0 ? own : Decimal(0);
}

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
    const std::vector<ExchangePositionRow> positions = b->api->live_positions(b->symbol);
    const std::vector<ExchangeOrderRow> owned = split_orders(*b, b->api->live_orders(b->symbol)).owned;
    const Json& sides = loose::member(plan, "sides");
    if (sides.is_object()) {
      // Every filled side gets its stop before any take-profit is touched, so a failing target of
      // one side never leaves the other without its stop.
      for (const bool stops : {true, false}) {
        if (!stops && !targets) break;
        for (const auto& [key, side_plan] : sides.items()) {
          const std::string side = normal_side(key);
          if (!valid_side(side) || !side_plan.is_object()) continue;
          const Json side_changes = stops ? ensure_side_stop(*b, side, side_plan, positions, owned)
                                          : ensure_side_target(*b, side, side_plan, positions, owned);
          for (const Json& change : side_changes) changes.push_back(change);
        }
      }
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  return BridgeAck(Json{{"success", true}, {"changed", changes}});
}

namespace {

std::vector<ExchangeOrderRow> side_orders(const std::vector<ExchangeOrderRow>& owned, std::string_view session,
                                          std::string_view side) {
  std::vector<ExchangeOrderRow> mine;
  for (const Json& row : owned) {
    if (exchange_martingale_order_side(row, session) == side) mine.push_back(row);
  }
  return mine;
}

}  // namespace

Json ExchangeMartingaleBridge::ensure_side_stop(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                const Json& side_plan, const std::vector<ExchangePositionRow>& positions,
                                                const std::vector<ExchangeOrderRow>& owned) {
  Json changes = Json::array();
  const std::vector<ExchangePositionRow> rows = side_rows(positions, side);
  if (rows.empty() || binding.exchange == "okx") return changes;
  Decimal held{0};
  for (const Json& row : rows) held += exchange_martingale_position_volume(row);
  // Only the ladder's own volume is covered: a side it holds nothing of keeps no stop of the ladder.
  const Decimal own = std::min(held, own_filled_volume(binding, side, owned));
  if (own <= 0) return changes;
  const bool wholly_own = own >= held;

  const double planned_stop = loose::finite_or(loose::member(side_plan, "remote_stop"), 0.0);
  if (!(planned_stop > 0)) throw RuntimeError(std::string(side) + std::string(EXCHANGE_MARTINGALE_NO_REMOTE_STOP));
  const Decimal stop = price_on_tick(planned_stop, binding.tick_size);
  const double tolerance = std::max(std::abs(decimal::to_double(stop)) * 1e-10, 1e-12);
  std::vector<ExchangeOrderRow> stops;
  bool in_place = false;
  bool whole_standing = false;
  for (const Json& row : side_orders(owned, binding.session, side)) {
    if (!is_stop_row(row)) continue;
    stops.push_back(row);
    const bool whole = loose::lower(loose::text(loose::member(row, "closePosition"))) == "true";
    whole_standing = whole_standing || whole;
    const Decimal quantity =
        decimal::from_json(exchange_martingale_field(row, "quantity", "origQty")).value_or(Decimal(0));
    // Wholly the ladder's: a close-position stop, or a sized one of at least the side's volume.
    // Shared with the user's volume: only a sized stop of exactly the ladder's own volume.
    const bool covers = wholly_own ? whole || quantity >= held
                                   : !whole && boost::multiprecision::abs(quantity - own) <= Decimal("1e-12");
    const std::optional<double> trigger = loose::number(exchange_martingale_field(row, "stopPrice", "triggerPrice"));
    if (covers && trigger && std::abs(*trigger - decimal::to_double(stop)) <= tolerance) in_place = true;
  }
  if (!in_place) {
    if (!wholly_own) {
      logger_->warn("Exchange martingale side {} holds {} of which the ladder owns {}: its stop is sized to its own",
                    side, text(held), text(own));
    }
    const Json reply = move_stop(binding, side, stop, wholly_own ? held : own, stops, whole_standing, !wholly_own);
    if (!reply.is_null()) changes.push_back(Json{{"side", side}, {"stop", decimal::to_double(stop)}, {"order", reply}});
  }
  return changes;
}

Json ExchangeMartingaleBridge::ensure_side_target(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                  const Json& side_plan,
                                                  const std::vector<ExchangePositionRow>& positions,
                                                  const std::vector<ExchangeOrderRow>& owned) {
  Json changes = Json::array();
  const std::vector<ExchangePositionRow> rows = side_rows(positions, side);
  if (rows.empty()) return changes;
  const std::vector<ExchangeOrderRow> mine = side_orders(owned, binding.session, side);

  Decimal volume{0};
  Decimal weighted{0};
  std::vector<martingale::PositionRow> items;
  for (const Json& row : rows) {
    const Decimal amount = exchange_martingale_position_volume(row);
    const Decimal price =
        decimal::from_json(exchange_martingale_field(row, "entryPrice", "avgPx")).value_or(Decimal(0));
    volume += amount;
    weighted += price * amount;
    items.push_back({std::string(side), decimal::to_double(price), decimal::to_double(amount)});
  }
  const Decimal weighted_entry = volume > 0 ? decimal::divide(weighted, volume) : Decimal(0);
  // The take-profit closes what the ladder filled, never volume the user added to the side by hand.
  volume = std::min(volume, own_filled_volume(binding, side, owned));
  if (volume <= 0) return changes;

  const Json& levels = loose::member(side_plan, "levels");
  const Decimal slack = std::max(Decimal(volume * Decimal("1e-8")), Decimal("1e-12"));
  std::size_t filled = 0;
  Decimal running{0};
  if (levels.is_array()) {
    for (const Json& level : levels) {
      running += decimal::from_json(loose::member(level, "volume")).value_or(Decimal(0));
      if (running <= volume + slack) ++filled;
    }
  }
  if (filled == 0 && volume > 0) filled = 1;
  const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
  const std::size_t planned = targets.is_array() ? targets.size() : 0;
  if (planned == 0) return changes;
  double target = loose::finite_or(targets[std::min(filled, planned) - 1], 0.0);

  const double tick_size = loose::finite_or(loose::member(side_plan, "tick_size"), 0.0);
  const double tick_value = loose::finite_or(loose::member(side_plan, "tick_value"), 0.0);
  const double profit_target = loose::finite_or(loose::member(side_plan, "profit_target"), 0.0);
  if (tick_size > 0 && tick_value > 0 && profit_target > 0 && weighted_entry > 0) {
    try {
      target = martingale::target_price_for_profit(side, items, profit_target, 0.0, tick_size, tick_value);
    } catch (const std::exception&) {
      // The planned target stays.
    }
  }
  const double weighted_price = decimal::to_double(weighted_entry);
  if ((side == "LONG" && target <= weighted_price) || (side == "SHORT" && target >= weighted_price)) {
    logger_->warn("Skip invalid exchange martingale TP side={} target={} weighted={}", side, loose::number_text(target),
                  loose::number_text(weighted_price));
    return changes;
  }
  const Decimal target_price = price_on_tick(target, binding.tick_size);

  std::vector<ExchangeOrderRow> take_profits;
  for (const Json& row : mine) {
    if (exchange_martingale_is_take_profit(row, binding.session)) take_profits.push_back(row);
  }
  const Decimal price_tolerance = std::max(Decimal(boost::multiprecision::abs(target_price) * Decimal("1e-10")),
                                           Decimal("1e-12"));
  for (const Json& row : take_profits) {
    const std::optional<Decimal> price = decimal::from_json(exchange_martingale_field(row, "price", "px"));
    if (!price || boost::multiprecision::abs(*price - target_price) > price_tolerance) continue;
    // Binance lists a resting order's quantity as origQty.
    const Json* quantity_field = loose::find_member(row, "quantity");
    if (!quantity_field || quantity_field->is_null()) quantity_field = &exchange_martingale_field(row, "origQty", "sz");
    const std::optional<Decimal> quantity = decimal::from_json(*quantity_field);
    if (quantity && boost::multiprecision::abs(*quantity - volume) <= Decimal("1e-12")) return changes;
    break;
  }
  for (const Json& row : take_profits) send_cancel(binding, row_id(row, "ordId"));
  send_place(binding, take_profit_params(binding, side, volume, target_price));
  changes.push_back(Json{{"side", side}, {"target", decimal::to_double(target_price)}, {"volume", decimal::to_double(volume)}});
  return changes;
}

}  // namespace brightloom
