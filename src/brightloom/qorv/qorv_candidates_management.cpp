// The position-management (ai4) rows of the candidate catalogue.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_candidates_internal.h"

namespace brightloom {

using loose::member;
using loose::upper_text;
using namespace detail;

namespace {

// ---- Management ----

Json management_row(std::string_view action, int urgency, std::string_view reason) {
  // The action doubles as the candidate id, so an action may appear only once in a catalogue.
  Json row = Json::object();
  row["candidate_id"] = std::string(action);
  row["action"] = std::string(action);
  row["urgency"] = urgency;
  row["reason"] = std::string(reason);
  return row;
}

constexpr std::string_view kHoldReason = "Keep the existing broker protection and review again on fresh market data.";

// Picks the target for the number of filled positions, counting from 1 and held to the list: with
// three targets, count 2 takes the second and count 7 the third. A missing count reads as 1; a
// fractional or unreadable one also ends at the first target. 0 means no target.
double martingale_target_by_count(const Json& position) {
  const Json& targets = member(position, "target_prices_by_filled_count");
  if (!targets.is_array() || targets.empty()) return 0.0;
  const Json& raw = member(position, "current_position_count");
  std::int64_t count = 1;
  if (!is_empty_value(raw)) {
    auto number = finite_number(raw);
    // The magnitude bound keeps the cast to an integer within range.
    count = number && *number == std::trunc(*number) && std::fabs(*number) < 1e15 ? static_cast<std::int64_t>(*number) : 0;
  }
  const std::int64_t last = static_cast<std::int64_t>(targets.size()) - 1;
  const std::int64_t index = std::clamp<std::int64_t>(count - 1, 0, last);
  return loose::finite_or(targets[static_cast<std::size_t>(index)], 0.0);
}

}  // namespace

// ---- Management ----

std::string ai4_context_kind(const Json& content, std::string_view scope) {
  // The order of the tests matters: pending evidence wins over a position context, which wins over
  // the closing test. `scope` only separates martingale from trader for pending plans and hybrid
  // from trader at the end.
  const std::string setting_scope = loose::lower(loose::text(member(content, "setting_scope")));
  const std::string scope_key = loose::lower(scope);
  if (setting_scope.find("pending_only") != std::string::npos ||
      (is_object(member(content, "pending_lifecycle")) &&
       is_object(member(content, "original_ai2_plan")))) {
    return scope_key == "martingale" || setting_scope.find("martingale") != std::string::npos ? "martingale_pending"
                                                                                              : "trader_pending";
  }
  if (is_object(member(content, "position_context"))) return "martingale_position";
  // Only null counts as missing here, so a configured target of 0 still selects closing.
  if (is_object(member(content, "account_exposure")) &&
      !member(content, "configured_recovery_target").is_null()) {
    return "martingale_closing";
  }
  return scope_key == "hybrid" ? "hybrid_position" : "trader_position";
}

QorvCatalogue _ai4_candidates(const Json& content, std::string_view scope) {
  const std::string kind = ai4_context_kind(content, scope);
  QorvCatalogue rows;
  if (kind == "martingale_closing") return rows;
  // Pending kinds return before any market reading, so their two rows do not depend on quotes or
  // bars.
  if (kind == "martingale_pending" || kind == "trader_pending") {
    rows.push_back(management_row("KEEP_PENDING", 0,
                                  "The pending plan remains protected by its expiry and invalidation guards."));
    rows.push_back(management_row("CANCEL_PENDING", 80,
                                  "Cancel only after current accepted one-way movement invalidates the pending path."));
    return rows;
  }

  const QorvMarketInputs inputs = _market_inputs(content);
  const double tick = inputs.tick;
  const double floor = _distance_floor(inputs.bid, inputs.ask, inputs.rules, tick);
  const bool martingale = kind == "martingale_position";
  const Json& position = martingale ? member(content, "position_context") : member(content, "position");
  // An unrecognised side gives "", for which neither a stop nor a target move is offered; the hold
  // and exit rows remain.
  const std::string side = _side(first_non_empty(position, {"side", "direction", "type"}));
  double mark = loose::finite_or(first_non_empty(position, {"current_price", "mark_price"}), 0.0);
  // Falls back to the quote the position would close at: the bid for LONG, the ask for SHORT.
  if (!(mark > 0.0)) mark = side == "LONG" ? inputs.bid : inputs.ask;
  // A missing stop becomes 0, which the helper rejects, so no MOVE_STOP row invents a stop where
  // none was read.
  const double stop = loose::finite_or(first_non_empty(position, {"hard_stop", "stop_loss", "stop_price", "sl"}), 0.0);
  double target = loose::finite_or(first_non_empty(position, {"take_profit", "take_profit_price", "tp"}), 0.0);
  // The position's own target takes precedence; the list by filled count is used only without one.
  if (martingale && !(target > 0.0)) target = martingale_target_by_count(position);

  rows.push_back(management_row(martingale ? "HOLD_STOP" : "HOLD", 0, kHoldReason));
  if (auto new_stop = _safe_tighter_stop(side, mark, stop, floor, tick)) {
    Json row = management_row("MOVE_STOP", 60, "Move the existing stop part-way toward the current quote without widening risk.");
    // The same price is written under both keys, so the two must be changed together.
    row["new_stop_price"] = *new_stop;
    row["new_stop"] = *new_stop;
    rows.push_back(std::move(row));
  }
  if (auto new_take = _safe_nearer_take(side, mark, target, floor, tick)) {
    Json row = management_row("MOVE_TAKE_PROFIT", 58,
                              "Move the existing target nearer while keeping it on the profitable side of the quote.");
    row["new_take_profit_price"] = *new_take;
    row["new_take_profit"] = *new_take;
    rows.push_back(std::move(row));
  }
  if (martingale) {
    rows.push_back(management_row("TAKE_PROFIT", 82,
                                  "Exit a profitable side only when target reachability has materially deteriorated."));
    rows.push_back(
        management_row("CLOSE_INVALIDATED", 92, "Close only this managed side after confirmed structural invalidation."));
  } else if (kind == "trader_position") {
    Json row = management_row("MARKET_CLOSE", 92,
                              "Close only the managed trader position after confirmed structural invalidation.");
    row["cancel_pending_before_exit"] = true;
    rows.push_back(std::move(row));
  } else {
    // Only hybrid_position reaches this branch, as the closing and pending kinds have already
    // returned.
    rows.push_back(management_row("TAKE_PROFIT", 82, "Take profit only on the reviewed hybrid side."));
    rows.push_back(
        management_row("CLOSE_INVALIDATED", 92, "Close only the reviewed hybrid side after confirmed invalidation."));
  }
  return rows;
}

// LONG with mark 2000, stop 1980 and floor 1 moves to 1989. With the stop at 1998.5 the 45 % step
// would give 1999.175, so the floor holds it at 1999. SHORT mirrors this: a stop of 2020 moves to
// 2011.
std::optional<double> _safe_tighter_stop(std::string_view side, double mark, double stop, double floor, double tick) {
  if (side == "LONG" && stop > 0.0 && stop < mark - floor) {
    const double moved = _tick(std::min(mark - floor, stop + 0.45 * (mark - stop)), tick);
    // Tested again after rounding, because the tick grid can shift the price; a result on the old
    // stop or on the mark is refused.
    if (stop < moved && moved < mark) return moved;
  } else if (side == "SHORT" && stop > mark + floor) {
    const double moved = _tick(std::max(mark + floor, stop - 0.45 * (stop - mark)), tick);
    if (mark < moved && moved < stop) return moved;
  }
  return std::nullopt;
}

// LONG with mark 2000 and target 2030 moves to 2015. With target 2001.5 and floor 1, half-way
// would be only 0.75 from the mark, so the floor sets it at 2001.
std::optional<double> _safe_nearer_take(std::string_view side, double mark, double target, double floor, double tick) {
  if (side == "LONG" && target > mark + floor) {
    const double moved = _tick(mark + std::max(floor, 0.5 * (target - mark)), tick);
    // Being strictly inside the old target means the row can only bring the target closer, never
    // push it out.
    if (mark < moved && moved < target) return moved;
  } else if (side == "SHORT" && target > 0.0 && target < mark - floor) {
    // The check for a target above 0 matters for SHORT: a missing target of 0 lies below the mark
    // and would otherwise pass as a distant one.
    const double moved = _tick(mark - std::max(floor, 0.5 * (mark - target)), tick);
    if (target < moved && moved < mark) return moved;
  }
  return std::nullopt;
}

// Also accepts BUY and SELL, which long_short does not, since a position's side may be read from
// its `type`.
std::string _side(const Json& value) {
  const std::string side = upper_text(value);
  if (side == "BUY" || side == "LONG") return "LONG";
  if (side == "SELL" || side == "SHORT") return "SHORT";
  return {};
}

}  // namespace brightloom
