// The exchange martingale's protection upkeep: each side's stop and take-profit brought to what
// the ladder's own part calls for, through the shared protection rule.
#include <algorithm>
#include <mutex>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/exchange/exchange_martingale_internal.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom {
namespace {

using detail::dry_success;
using detail::failure;
using detail::is_stop_row;
using detail::normal_side;
using detail::price_on_tick;
using detail::row_id;
using detail::side_rows;
using detail::side_volume;
using detail::text;
using detail::valid_side;
using protection::LedgerOrder;

}  // namespace

BridgeAck ExchangeMartingaleBridge::ensure_martingale_take_profits(const std::string& bridge_session, const Json& plan,
                                                                   bool dry_run) {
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
  {
    std::lock_guard lock(last_plan_mutex_);
    last_plan_ = LastPlan{b->session, plan, targets};
  }
  // Passes one at a time: each reads the venue afresh, so a second one never doubles a change.
  std::lock_guard pass_lock(protection_mutex_);
  Json changes = Json::array();
  try {
    const PassRead pass = read_pass(*b);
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
        const Decimal held = side_volume(pass.positions, side);
        if (!side_plan.is_object() || held <= 0 || own_view(*b, side, held).protect <= 0) continue;
        if (!(loose::finite_or(loose::member(side_plan, "remote_stop"), 0.0) > 0)) {
          throw RuntimeError(side + std::string(EXCHANGE_MARTINGALE_NO_REMOTE_STOP));
        }
      }
    }
    for (const std::string& side : names) {
      const Json side_plan = sides.is_object() ? loose::member(sides, side.c_str()) : Json();
      for (const Json& change : reconcile_side(*b, side, side_plan, pass, targets)) changes.push_back(change);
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
      order.kind = protection::OrderKind::entry;
    }
    if (order.order_id.empty()) order.order_id = loose::text(row_id(row, "ordId"));
    out.push_back(std::move(order));
  }
  return out;
}

std::optional<Decimal> ExchangeMartingaleBridge::side_target(const ExchangeMartingaleBinding& binding,
                                                             std::string_view side, const Json& side_plan,
                                                             const std::vector<ExchangePositionRow>& rows,
                                                             const Decimal& own) {
  if (!side_plan.is_object() || own <= 0) return std::nullopt;
  Decimal total{0};
  Decimal weighted{0};
  for (const Json& row : rows) {
    const Decimal amount = exchange_martingale_position_volume(row);
    const Decimal price =
        decimal::from_json(exchange_martingale_field(row, "entryPrice", "avgPx")).value_or(Decimal(0));
    total += amount;
    weighted += price * amount;
  }
  const Decimal weighted_entry = total > 0 ? decimal::divide(weighted, total) : Decimal(0);
  const Decimal volume = own;
  std::vector<martingale::PositionRow> items{
      {std::string(side), decimal::to_double(weighted_entry), decimal::to_double(volume)}};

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
  if (filled == 0) filled = 1;
  const Json& targets = loose::member(side_plan, "target_prices_by_filled_count");
  const std::size_t planned = targets.is_array() ? targets.size() : 0;
  if (planned == 0) return std::nullopt;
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
    return std::nullopt;
  }
  return price_on_tick(target, binding.tick_size);
}

std::vector<protection::Action> ExchangeMartingaleBridge::first_fill_guard(
    const std::vector<protection::StandingOrder>& standing, const std::optional<Decimal>& planned_stop) const {
  using protection::Action;
  std::vector<Action> actions;
  const protection::StandingOrder* keeper = nullptr;
  for (const protection::StandingOrder& order : standing) {
    if (order.kind == protection::OrderKind::stop && order.close_position) {
      keeper = &order;
      break;
    }
  }
  std::optional<std::size_t> placed;
  if (!keeper && planned_stop) {
    Action action;
    action.type = Action::Type::place_stop;
    action.price = *planned_stop;
    action.close_position = true;
    action.why = "own levels rest on a side without volume: their first fill is covered at once";
    placed = actions.size();
    actions.push_back(std::move(action));
  }
  for (const protection::StandingOrder& order : standing) {
    if (&order == keeper) continue;
    if (order.kind != protection::OrderKind::stop && order.kind != protection::OrderKind::take_profit) continue;
    Action action;
    action.type = Action::Type::cancel;
    action.order = order;
    action.why = "no own part on this side";
    if (placed && order.kind == protection::OrderKind::stop) action.after.push_back(*placed);
    actions.push_back(std::move(action));
  }
  return actions;
}

Json ExchangeMartingaleBridge::reconcile_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                                              const Json& side_plan, const PassRead& pass, bool targets) {
  Json changes = Json::array();
  const std::vector<ExchangePositionRow> rows = side_rows(pass.positions, side);
  const Decimal held = side_volume(pass.positions, side);
  const protection::OwnView view = own_view(binding, side, held);
  const Decimal own = view.protect;
  std::vector<protection::StandingOrder> standing = standing_of(binding, side, pass.orders.owned);
  const bool okx = binding.exchange == "okx";
  const bool levels_live = own_levels_live(binding, side);
  const double planned = side_plan.is_object() ? loose::finite_or(loose::member(side_plan, "remote_stop"), 0.0) : 0.0;
  const std::optional<Decimal> planned_stop =
      planned > 0 ? std::optional<Decimal>(price_on_tick(planned, binding.tick_size)) : std::nullopt;
  const bool protective_stands = std::any_of(standing.begin(), standing.end(), [](const protection::StandingOrder& o) {
    return o.kind == protection::OrderKind::stop || o.kind == protection::OrderKind::take_profit;
  });

  std::vector<protection::Action> actions;
  if (!okx && own <= 0 && held <= 0 && levels_live) {
    // Nothing of the side is held yet: the close-position stop waits for the levels' first fill.
    actions = first_fill_guard(standing, planned_stop);
  } else {
    if (own <= 0 && !protective_stands) {
      if (!levels_live) own_forget_settled(binding, side);
      return changes;
    }
    protection::Wanted wanted;
    wanted.position_side = std::string(side);
    wanted.exit_side = side == "LONG" ? "SELL" : "BUY";
    wanted.own = own;
    wanted.held = held;
    // A close-position stop only while the whole side is proven the ladder's; OKX has none for a
    // limit ladder: the own part gets one stop of its quantity there.
    wanted.close_position_allowed = !okx && view.whole;
    if (own > 0 && side_plan.is_object()) {
      // An invalid or missing target keeps a standing take-profit's price (resized to the own part).
      if (targets) wanted.target_price = side_target(binding, side, side_plan, rows, own);
      // On OKX the levels' attached stops carry the side's price; the plan's stop serves once none stands.
      const bool okx_stop_stands = okx && std::any_of(standing.begin(), standing.end(), [](const auto& order) {
                                     return order.kind == protection::OrderKind::stop;
                                   });
      if (planned_stop && !okx_stop_stands) wanted.stop_price = planned_stop;
    }
    if (!view.whole) {
      // Until the records settle, a close-position stop could close more than is proven own: it
      // gives way to one of the own part, placed first.
      for (protection::StandingOrder& order : standing) {
        if (order.kind != protection::OrderKind::stop || !order.close_position) continue;
        order.close_position = false;
        order.quantity = 0;
      }
    }
    if (own > 0 && own < held) {
      logger_->warn("Exchange martingale side {} holds {} of which the ladder owns {}: its protection covers its own",
                    side, text(held), text(own));
    }
    actions = protection::plan(wanted, standing);
  }
  for (const Json& change : carry_out(binding, side, actions, own < held)) changes.push_back(change);
  if (own <= 0 && !levels_live) own_forget_settled(binding, side);
  return changes;
}

Json ExchangeMartingaleBridge::carry_out(const ExchangeMartingaleBinding& binding, std::string_view side,
                                         const std::vector<protection::Action>& actions, bool beside_user) {
  using protection::Action;
  using protection::RequestOutcome;
  const bool okx = binding.exchange == "okx";
  std::mutex changes_mutex;  // guards the two below
  Json changes = Json::array();
  std::set<std::size_t> held_back;  // stops the venue refused before: not sent again, no failure
  // One request of the change; the shared executor runs those that do not wait for each other at
  // once, each cancel as soon as its successor stands.
  const auto send = [&](const Action& action, std::size_t index) {
    if (action.type == Action::Type::cancel) {
      const Json reply = send_cancel(binding, Json(action.order.order_id));
      if (!action.order.client_id.empty()) {
        own_cancelled(binding, action.order.client_id, action.order.conditional, reply);
      }
      return;
    }
    if (action.type == Action::Type::place_target) {
      send_registered(binding, take_profit_params(binding, side, action.quantity, action.price), side,
                      LedgerOrder::Role::exit, action.quantity, false, "take_profit");
      std::lock_guard lock(changes_mutex);
      changes.push_back(Json{{"side", side},
                             {"target", decimal::to_double(action.price)},
                             {"volume", decimal::to_double(action.quantity)}});
      return;
    }
    const std::string key = std::string(side) + "|" + text(action.price) + "|" + text(action.quantity) + "|" +
                            (action.close_position ? "whole" : "sized");
    bool refused_before = false;
    {
      std::lock_guard lock(refused_stops_mutex_);
      refused_before = refused_stops_.contains(key);
    }
    if (refused_before) {
      // The old stop stays; nothing is sent again until the wanted stop changes.
      std::lock_guard lock(changes_mutex);
      held_back.insert(index);
      throw RuntimeError("the venue refused this stop before: " + key);
    }
    auto remember_refusal = [&](const std::exception& error) {
      // Beside the user's volume the old stop may close theirs: the replacement is tried every pass.
      if (!protection::venue_refused(error) || beside_user) return;
      std::lock_guard lock(refused_stops_mutex_);
      refused_stops_.insert(key);
    };
    Json params = okx                     ? okx_stop_params(binding, side, action.price, action.quantity)
                  : action.close_position ? stop_params(binding, side, action.price)
                                          : sized_stop_params(binding, side, action.price, action.quantity);
    Json reply;
    try {
      reply = send_registered(binding, params, side, LedgerOrder::Role::exit,
                              action.close_position ? Decimal(0) : action.quantity, true, "stop");
    } catch (const std::exception& error) {
      // The venue keeps one close-position stop per direction (a user's takes the place): the own
      // quantity gets a stop sized to it instead.
      if (!action.close_position || !protection::close_position_refused(error) || action.quantity <= 0) {
        remember_refusal(error);
        throw;
      }
      logger_->warn("Exchange martingale close-position stop refused side={}, placing it sized: {}", side,
                    error.what());
      params = sized_stop_params(binding, side, action.price, action.quantity);
      try {
        reply = send_registered(binding, params, side, LedgerOrder::Role::exit, action.quantity, true, "stop");
      } catch (const std::exception& sized_error) {
        remember_refusal(sized_error);
        throw;
      }
    }
    std::lock_guard lock(changes_mutex);
    changes.push_back(Json{{"side", side}, {"stop", decimal::to_double(action.price)}, {"order", reply}});
  };
  const protection::CarriedOut done = protection::carry_out(actions, send);
  std::string first_error;
  for (std::size_t index = 0; index < actions.size(); ++index) {
    if (done.outcomes[index] == RequestOutcome::done || done.errors[index].empty()) continue;
    // A stop refused before is held back, and a cancel waiting for a successor that did not stand
    // is that successor's failure, not one of its own.
    if (held_back.contains(index) || done.outcomes[index] == RequestOutcome::not_sent) continue;
    const Action& action = actions[index];
    // Refused, of unknown outcome, or waiting for a successor that did not stand: what stood stays
    // and the next pass looks again.
    logger_->warn("Exchange martingale protection of side {} not {} ({}): {}", side,
                  action.type == Action::Type::cancel ? "cancelled" : "placed", action.why, done.errors[index]);
    if (first_error.empty()) first_error = done.errors[index];
  }
  if (!first_error.empty()) throw RuntimeError(first_error);
  return changes;
}

}  // namespace brightloom
