// The executor's protection: the program's own stop and take-profit placed, reconciled to its own
// part, judged and moved; only its own orders ever count or change.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_execution.h"
#include "brightloom/exchange/exchange_execution_internal.h"

namespace brightloom {

using namespace exchange_execution_detail;
using protection::venue_refused;

Json ExchangeExecutor::stop_order(const std::string& side, const Decimal& price, const std::string& suffix) const {
  return {{"symbol", symbol_},
          {"side", side},
          {"type", "STOP_MARKET"},
          {"stopPrice", plain(price)},
          {"closePosition", "true"},
          {"workingType", "MARK_PRICE"},
          {"newClientOrderId", "qms" + suffix}};
}

Json ExchangeExecutor::sized_stop_order(const std::string& side, const Decimal& price, const Decimal& amount,
                                        const std::string& suffix) const {
  return {{"symbol", symbol_},
          {"side", side},
          {"type", "STOP_MARKET"},
          {"stopPrice", plain(price)},
          {"quantity", plain(abs_of(amount))},
          {"reduceOnly", "true"},
          {"workingType", "MARK_PRICE"},
          {"newClientOrderId", "qms" + suffix}};
}

Json ExchangeExecutor::take_profit_order(const std::string& side, const Decimal& price, const Decimal& amount,
                                         const std::string& suffix) const {
  return {{"symbol", symbol_},
          {"side", side},
          {"type", "LIMIT"},
          {"price", plain(price)},
          {"quantity", plain(abs_of(amount))},
          {"timeInForce", "GTC"},
          {"reduceOnly", "true"},
          {"newClientOrderId", "qmt" + suffix}};
}

// The first own order that protects `position` as a stop (or a take-profit): one that closes
// `side` (empty: the position's side).
const Json* ExchangeExecutor::own_target(const Json& position, const std::vector<Json>& orders, bool stop,
                                         std::string_view side) const {
  const std::string held_side =
      side.empty() ? (position.is_object() ? row_side(position) : std::string()) : loose::upper(side);
  const std::string exit = held_side.empty() ? std::string() : protection::exit_side_for(held_side);
  for (const Json& row : orders) {
    if (!is_quillmarsh_order(row)) continue;
    if (!exit.empty() && loose::upper(text_of(row, "side")) != exit) continue;
    if (okx()) {
      // In long/short mode an order closes the side its posSide names.
      const std::string marker = loose::upper(text_of(row, "posSide"));
      if (!held_side.empty() && (marker == "LONG" || marker == "SHORT") && marker != held_side) continue;
      if (is_conditional(row) && valid_trigger(row, stop ? "slTriggerPx" : "tpTriggerPx")) return &row;
      continue;
    }
    const std::string type = loose::upper(text_of(row, "type"));
    if (stop ? type == "STOP_MARKET" : (type == "LIMIT" && is_reduce_only(row))) return &row;
  }
  return nullptr;
}

Json ExchangeExecutor::place_binance_protection(const Json& order, const std::string& position_side,
                                                const Decimal& ordered, const std::string& purpose) {
  protection::LedgerOrder record;
  record.client_id = text_of(order, "newClientOrderId");
  record.side = position_side;
  record.role = protection::LedgerOrder::Role::exit;
  record.ordered = closes_position(order) ? Decimal(0) : abs_of(ordered);
  record.conditional = loose::upper(text_of(order, "type")) == "STOP_MARKET";
  record.purpose = purpose;
  return send_own(record, [&] { return api_.place(order); });
}

void ExchangeExecutor::ensure_protection(const TradePlan& plan) {
  // A fill's protection outlives the engine's stop: a quit never leaves a position of the program's bare.
  const StopSource protection_stop;
  const ScopedRequestStop protection_scope(protection_stop);
  // Live reads: a cached flat read taken before the entry filled would leave the position bare.
  std::vector<Json> positions = api_.positions(symbol_, false);
  if (positions.empty()) return;
  Json position = _single_position(positions, plan.side);
  if (okx()) return;  // attached to the entry
  // Only the program's own part is protected by its orders; what the user added stays the user's.
  const Decimal held = abs_of(row_amount(position));
  const Decimal mine = abs_of(own_amount(position));
  if (mine <= 0) return;
  const bool whole = mine >= held && own_view(position).whole;
  // A failed orders read never holds the stop back: a second stop of the program's only ever
  // reduces, so the stop goes out unseen and the take-profit waits for a read that works.
  std::vector<Json> orders;
  bool orders_known = true;
  try {
    orders = api_.orders(symbol_, false);
  } catch (const Error&) {
    orders_known = false;
  }
  const std::string side = row_side(position);
  const std::string exit = exit_side(position);
  Decimal covered = 0;
  for (const Json& row : orders) {
    if (!is_quillmarsh_order(row) || loose::upper(text_of(row, "side")) != exit) continue;
    if (loose::upper(text_of(row, "type")) != "STOP_MARKET") continue;
    covered += closes_position(row) ? held : order_quantity(row);
  }
  const bool has_take = !orders_known || own_target(position, orders, false) != nullptr;
  const std::string suffix = millis_suffix();
  const Decimal stop_price = plan.stop_price.value_or(Decimal(0));
  if (covered < mine) {
    bool placed = false;
    std::string refused;
    if (whole) {
      try {
        report(place_binance_protection(stop_order(exit, stop_price, suffix), side, 0, "stop"), "stop");
        placed = true;
      } catch (const Error& error) {
        // Binance holds one close-position stop per direction (-4130 beside the user's own): the
        // reduce-only stop sized to the program's quantity stands beside it.
        refused = error.what();
      }
    }
    if (!placed) {
      Json sized = sized_stop_order(exit, stop_price, mine - covered, suffix);
      sized["newClientOrderId"] = "qmsr" + suffix;  // the first form's id may be in use
      try {
        report(place_binance_protection(sized, side, mine - covered, "stop"), "stop");
      } catch (const Error& error) {
        const std::string reason = error.what();
        // The venue's own answer stays on the error, so its wording names whose refusal it was.
        const auto* answer = dynamic_cast<const ExchangeAPIError*>(&error);
        const int status = answer ? answer->http_status() : 0;
        const std::string code = answer ? answer->venue_code() : std::string();
        const Json closed = close_all("止损单各种形式均被拒绝");
        // Only a close that was sent and done is named: an own part of unknown outcome closes nothing.
        const bool done = loose::truthy(loose::member(closed, "closed"));
        const std::string head =
            done ? "交易所拒绝了本程序的止损单（平仓止损与只减仓止损均未成功），已按本程序自有数量市价平仓："
                 : "交易所拒绝了本程序的止损单（平仓止损与只减仓止损均未成功），持仓中没有可确认属于本程序的数量可平，"
                   "未发送平仓单：";
        throw ExchangeAPIError(head + reason, exchange_, status, code);
      }
    }
  }
  try {
    if (!has_take) {
      Json take = take_profit_order(exit, plan.take_profit_price.value_or(Decimal(0)), mine, suffix);
      report(place_binance_protection(take, side, mine, "take_profit"), "take_profit");
    }
  } catch (const Error&) {
    std::exception_ptr failure = std::current_exception();
    close_all("保护单提交失败");
    std::rethrow_exception(failure);
  }
}

std::vector<protection::Action> ExchangeExecutor::protection_gap(const Json& position, const std::vector<Json>& orders,
                                                                 const OwnProtection& own) const {
  if (!position.is_object()) return {};
  protection::Wanted wanted;
  wanted.position_side = row_side(position);
  wanted.exit_side = protection::exit_side_for(wanted.position_side);
  wanted.held = abs_of(row_amount(position));
  const Decimal step = quantity_step();
  wanted.own = step > 0 ? decimal::floor_to_step(abs_of(own.quantity), step) : abs_of(own.quantity);
  const std::vector<protection::StandingOrder> standing = protection::read_orders(orders, exchange_);
  bool stop_standing = false;
  bool target_standing = false;
  for (const protection::StandingOrder& order : standing) {
    if (!order.own || order.side != wanted.exit_side) continue;
    if (order.kind == protection::OrderKind::stop) {
      stop_standing = true;
      if (order.attached_target) target_standing = true;
    }
    if (order.kind == protection::OrderKind::take_profit) target_standing = true;
  }
  // A stop or target taken away (its successor refused beside the user's volume, a restart
  // meanwhile) comes back at the price kept with the trade; a standing one keeps its own.
  if (!stop_standing) wanted.stop_price = own.stop_price;
  if (!target_standing) wanted.target_price = own.target_price;
  {
    std::lock_guard lock(mutex_);
    // OKX has no close-position stop of this form; Binance refuses a second one (-4130 seen); and
    // none while the whole position is not proven the program's.
    wanted.close_position_allowed = !okx() && !close_position_refused_ && own.whole;
  }
  return protection::plan(wanted, standing);
}

Json ExchangeExecutor::place_okx_protection(const Json& position, bool stop, const Decimal& price,
                                            const Decimal& quantity, const std::string& client_id) {
  const std::string exit = exit_side(position);
  const std::string marker = loose::lower(text_of(position, "posSide"));
  Json body{{"instId", symbol_},
            {"tdMode", has_text(position, "mgnMode") ? text_of(position, "mgnMode") : std::string("cross")},
            {"side", loose::lower(exit)},
            {"posSide", marker == "long" || marker == "short" ? marker : std::string("net")},
            {"ordType", "conditional"},
            {"sz", plain(abs_of(quantity))},
            {"algoClOrdId", client_id}};
  // Net mode: reduce-only, so it can never open the other side; long/short mode closes its side anyway.
  if (body["posSide"] == "net") body["reduceOnly"] = true;
  if (stop) {
    body["slTriggerPx"] = plain(price);
    body["slOrdPx"] = "-1";
    body["slTriggerPxType"] = "mark";
  } else {
    body["tpTriggerPx"] = plain(price);
    body["tpOrdPx"] = "-1";
    body["tpTriggerPxType"] = "mark";
  }
  const Json data = api_.request("POST", "/api/v5/trade/order-algo", body);
  const Json row = data.is_array() && !data.empty() ? data[0] : data;
  if (!row.is_object()) throw ExchangeAPIError("OKX条件单响应缺少订单结果", exchange_);
  const std::string code = text_of(row, "sCode");
  if (!code.empty() && code != "0") {
    throw ExchangeAPIError(fmt::format("OKX条件单提交失败 {}: {}", code, text_of(row, "sMsg")), exchange_, 0, code);
  }
  return row;
}

Json ExchangeExecutor::reconcile_protection(const Json& position, const std::vector<Json>& orders,
                                            const OwnProtection& own) {
  const std::vector<protection::Action> actions = protection_gap(position, orders, own);
  const std::string side = position.is_object() ? row_side(position) : std::string();
  const std::string exit = position.is_object() ? exit_side(position) : std::string();
  const std::string suffix = millis_suffix();
  // One slot per request, each written by the one thread that carries it out.
  std::vector<Json> records(actions.size());
  std::vector<Json> answers(actions.size());
  std::vector<std::string> roles(actions.size());
  const auto send = [&](const protection::Action& action, std::size_t i) {
    Json& record = records[i];
    record = Json{{"why", action.why}};
    if (action.type == protection::Action::Type::cancel) {
      record["cancel"] = action.order.row;
      api_.cancel(symbol_, Json(action.order.order_id));
      return;
    }
    const bool stop = action.type == protection::Action::Type::place_stop;
    roles[i] = stop ? "stop" : "take_profit";
    if (okx()) {
      // Ids of one change differ by their request: two places may leave within the same millisecond.
      const std::string id = std::string(stop ? "qmsq" : "qmtp") + suffix;
      record["place"] = Json{{"algoClOrdId", id}, {"sz", plain(action.quantity)}, {"price", plain(action.price)}};
      protection::LedgerOrder sent;
      sent.client_id = id;
      sent.side = side;
      sent.role = protection::LedgerOrder::Role::exit;
      sent.ordered = action.quantity;
      sent.conditional = true;
      sent.purpose = roles[i];
      answers[i] =
          send_own(sent, [&] { return place_okx_protection(position, stop, action.price, action.quantity, id); });
      return;
    }
    if (!stop) {
      Json order = take_profit_order(exit, action.price, action.quantity, suffix);
      order["newClientOrderId"] = "qmtp" + suffix;
      record["place"] = order;
      answers[i] = place_binance_protection(order, side, action.quantity, "take_profit");
      return;
    }
    Json order = action.close_position ? stop_order(exit, action.price, suffix)
                                       : sized_stop_order(exit, action.price, action.quantity, suffix);
    order["newClientOrderId"] = std::string(action.close_position ? "qmsp" : "qmsq") + suffix;
    record["place"] = order;
    try {
      answers[i] = place_binance_protection(order, side, action.quantity, "stop");
    } catch (const std::exception& error) {
      if (!action.close_position || !protection::close_position_refused(error)) throw;
      // The venue holds another close-position stop (the user's): the own quantity, reduce-only.
      {
        std::lock_guard lock(mutex_);
        close_position_refused_ = true;
      }
      order = sized_stop_order(exit, action.price, action.quantity, suffix);
      order["newClientOrderId"] = "qmsq" + suffix;
      record["place"] = order;
      answers[i] = place_binance_protection(order, side, action.quantity, "stop");
    }
  };
  // Each cancel goes as soon as the place it waits for stands, one that could close the user's
  // volume before the rest, and one refused outright once more.
  const protection::CarriedOut carried = protection::carry_out(actions, send);
  Json done = Json::array();
  Json failed = Json::array();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Json record = records[i].is_object() ? records[i] : Json{{"why", actions[i].why}};
    if (actions[i].type == protection::Action::Type::cancel && !record.contains("cancel")) {
      record["cancel"] = actions[i].order.row;
    }
    const protection::RequestOutcome outcome = carried.outcomes[i];
    if (outcome == protection::RequestOutcome::done) {
      if (!roles[i].empty()) report(answers[i], roles[i]);  // told on this thread, in order
      done.push_back(record);
      continue;
    }
    const bool waited = outcome == protection::RequestOutcome::not_sent;
    record["error"] = waited ? std::string("替代保护单尚未确认，原保护单保留") : carried.errors[i];
    record["status_unknown"] = outcome == protection::RequestOutcome::unknown;
    failed.push_back(record);
  }
  return {{"done", done}, {"failed", failed}};
}

bool ExchangeExecutor::has_complete_protection(const std::vector<Json>& orders, const Json& position,
                                               std::string_view side) const {
  if (okx()) {
    // The stop and the take-profit in one row (attached to an entry) or in two conditional rows,
    // each closing the own side.
    const Json* stop = own_target(position, orders, true, side);
    const Json* take = own_target(position, orders, false, side);
    return stop && take;
  }
  if (!position.is_object() && side.empty()) return false;
  return own_target(position, orders, true, side) && own_target(position, orders, false, side);
}

std::pair<std::optional<Decimal>, std::optional<Decimal>> ExchangeExecutor::own_protection_prices(
    const Json& position, const std::vector<Json>& orders) const {
  std::optional<Decimal> stop;
  std::optional<Decimal> take;
  if (const Json* row = own_target(position, orders, true)) {
    stop = decimal::from_json(has_text(*row, "stopPrice") ? (*row)["stopPrice"] : loose::member(*row, "slTriggerPx"));
  }
  if (const Json* row = own_target(position, orders, false)) {
    take = decimal::from_json(has_text(*row, "tpTriggerPx") ? (*row)["tpTriggerPx"] : loose::member(*row, "price"));
  }
  return {stop, take};
}

Json ExchangeExecutor::modify_protection(const Json& position, const std::vector<Json>& orders, std::string_view action,
                                         const Decimal& new_price) {
  const bool stop = action == "MOVE_STOP";
  if (!(new_price > 0)) throw refusal("新保护价格无效，原保护保持不变", exchange_);
  const Json* target = own_target(position, orders, stop);
  if (okx()) {
    if (!target) throw refusal("未找到OKX原保护单，原保护保持不变", exchange_);
    return api_.amend_protection(symbol_, *target, action, plain(new_price));
  }
  const std::string side = row_side(position);
  const std::string exit = exit_side(position);
  const std::string suffix = millis_suffix();
  // The venue holds one close-position stop per direction: the replacement stop is sized to the
  // position (reduce-only) so that it stands beside the old one until that one is cancelled.
  // Sized to the program's own part: volume the user added is not closed by the program's orders.
  const Decimal mine = own_amount(position);
  const bool whole = abs_of(mine) >= abs_of(row_amount(position)) && own_view(position).whole;
  Json replacement =
      stop ? sized_stop_order(exit, new_price, mine, suffix) : take_profit_order(exit, new_price, mine, suffix);
  check_refused_move(std::string(action));
  Json placed;
  try {
    placed = place_binance_protection(replacement, side, mine, stop ? "stop" : "take_profit");
  } catch (const ExchangeAPIError& error) {
    remember_refused_move(std::string(action), error);
    throw;
  }
  report(placed, "replacement");
  auto roll_back = [&] {
    std::string id = order_id_of(placed);
    if (!id.empty()) api_.cancel(symbol_, Json(id));
  };
  if (!target) {
    roll_back();
    throw refusal("未找到原保护单，已撤销替代单", exchange_);
  }
  try {
    api_.cancel(symbol_, Json(order_id_of(*target)));
  } catch (const Error& error) {
    std::string reason = error.what();
    roll_back();
    throw refusal(fmt::format("原保护单撤销失败，替代单已回滚：{}", reason), exchange_);
  }
  if (!stop || !whole) return {{"old", *target}, {"new", placed}};
  // With the old stop gone, the close-position form comes back, so later fills stay covered; the
  // sized stop leaves only once that one stands, and stays as the stop when it is refused.
  try {
    // Its own id: the venue refuses a client id still in use by the sized stop.
    Json whole_order = stop_order(exit, new_price, suffix);
    whole_order["newClientOrderId"] = "qmsc" + suffix;
    Json whole_answer = place_binance_protection(whole_order, side, 0, "stop");
    report(whole_answer, "replacement");
    const std::string sized_id = order_id_of(placed);
    if (!sized_id.empty()) api_.cancel(symbol_, Json(sized_id));
    placed = whole_answer;
  } catch (const Error&) {
  }
  return {{"old", *target}, {"new", placed}};
}

void ExchangeExecutor::check_refused_move(const std::string& action) const {
  std::lock_guard lock(mutex_);
  auto found = refused_moves_.find(action);
  if (found == refused_moves_.end()) return;
  const double left = found->second.until - monotonic_seconds(clock_);
  if (left <= 0) return;
  throw refusal(fmt::format("保护单调整刚被交易所拒绝，原保护保持不变，约{}秒后再尝试：{}",
                            static_cast<int>(std::ceil(left)), found->second.reason),
                exchange_);
}

void ExchangeExecutor::remember_refused_move(const std::string& action, const ExchangeAPIError& error) {
  // Only the venue's own refusal waits; a network failure may be retried at once.
  if (error.venue_code().empty()) return;
  std::lock_guard lock(mutex_);
  refused_moves_[action] = {monotonic_seconds(clock_) + kRefusedMoveWaitSeconds, error.what()};
}

}  // namespace brightloom
