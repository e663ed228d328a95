/*
 * Builds the JSON records of a martingale plan and its sides, reads them back leniently and
 * appends to the plan's event log. The two record builders copy prepared values and add the
 * starting state of a plan on which nothing has filled yet. The readers go through plan_side and
 * record_number, so a missing or malformed part gives null, a fallback or an empty list instead of
 * an exception. Builder and event writer apply the same limit to the log, dropping the oldest
 * events first.
 */
#include "brightloom/martingale/controller_plan.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/hashing.h"
#include "brightloom/base/secret_keys.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {

// Anything but an object becomes null, which the readers below treat as no plan.
Json load_martingale_plan(const Json& stored) { return stored.is_object() ? stored : Json(nullptr); }

Json side_plan_record(const SidePlanFields& f) {
  Json levels = Json::array();
  for (const PendingLevel& level : f.levels) levels.push_back(level.to_json());
  Json out = Json::object();
  out["levels"] = std::move(levels);
  out["target_prices_by_filled_count"] = f.target_prices_by_filled_count;
  out["prefill_tp_armed"] = f.prefill_tp_armed;
  out["profit_target"] = f.profit_target;
  out["profit_target_source"] = f.profit_target_source;
  out["profit_target_policy"] = Json::object();
  out["tick_size"] = f.tick_size;
  out["tick_value"] = f.tick_value;
  out["remote_stop"] = f.remote_stop;
  // The key is left out when there is no value, so a reader can tell "not given" from a stop of 0.
  if (f.budget_stop) out["budget_stop"] = *f.budget_stop;
  out["minimum_stop_distance"] = f.minimum_stop_distance;
  out["basket_loss_cap"] = f.basket_loss_cap;
  // Readers can rely on an array here, even when the builder was given something else.
  out["continuation_orders"] = f.continuation_orders.is_array() ? f.continuation_orders : Json::array();
  out["total_stop_enabled"] = f.total_stop_enabled;
  out["total_stop_loss"] = f.total_stop_loss;
  out["total_stop_planned_loss"] = f.total_stop_planned_loss;
  out["total_stop_initial_attached_loss"] = f.total_stop_initial_attached_loss;
  // Nothing has filled yet, so the reservation for pending orders starts at the whole planned
  // loss.
  out["total_stop_pending_reservation"] = f.total_stop_planned_loss;
  out["structure_invalidation_below"] = f.structure_invalidation_below;
  out["structure_invalidation_above"] = f.structure_invalidation_above;
  out["ever_filled"] = false;
  out["last_observed_positions"] = 0;
  out["first_fill_deadline"] = f.first_fill_deadline;
  if (f.submitted_at) out["submitted_at"] = *f.submitted_at;
  out["broker_expiry_at"] = f.broker_expiry_at;
  out["pending_expiry_minutes"] = f.pending_expiry_minutes;
  out["expected_path"] = f.expected_path;
  out["cancel_if_below"] = f.cancel_if_below;
  out["cancel_if_above"] = f.cancel_if_above;
  return out;
}

Json martingale_plan_record(const PlanFields& f) {
  // The newest events are kept: with three too many, the first three are erased.
  Json events = f.lifecycle_events.is_array() ? f.lifecycle_events : Json::array();
  if (events.size() > MAX_PLAN_LIFECYCLE_EVENTS)
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - MAX_PLAN_LIFECYCLE_EVENTS));
  Json out = Json::object();
  out["schema_version"] = MARTINGALE_PLAN_SCHEMA_VERSION;
  out["plan_id"] = f.plan_id;
  out["symbol"] = f.symbol;
  out["created_at"] = f.created_at;
  // The plan's first-fill deadline is the broker expiry itself, stored as a floating-point number.
  out["first_fill_deadline"] = static_cast<double>(f.broker_expiry_at);
  out["broker_expiry_at"] = f.broker_expiry_at;
  out["pending_expiry_minutes"] = f.pending_expiry_minutes;
  out["authorization_minutes"] = f.authorization_minutes;
  // Minutes become seconds: 30 minutes end the authorization at created_at + 1800.
  out["authorization_deadline"] = f.created_at + static_cast<double>(f.authorization_minutes) * 60.0;
  out["exit_requested"] = false;
  out["next_ai4_review_at"] = f.next_ai4_review_at;
  out["pending_review_minutes"] = f.pending_review_minutes;
  out["direction_mode"] = f.direction_mode;
  out["replenishing_sides"] = Json::array();
  out["side_retry_at"] = Json::object();
  out["lifecycle_events"] = std::move(events);
  out["ai4_actions"] = Json::array();
  out["sides"] = f.sides;
  out["distance_policy"] = f.distance_policy;
  out["requested_levels_by_side"] = f.requested_levels_by_side;
  out["ai_requested_levels_by_side"] = f.ai_requested_levels_by_side;
  out["forward_risk_adjustment"] = f.forward_risk_adjustment;
  out["forward_risk_trimmed_levels_by_side"] = f.forward_risk_trimmed_levels_by_side;
  out["submitted_levels_by_side"] = f.submitted_levels_by_side;
  out["risk_trimmed_levels_by_side"] = f.risk_trimmed_levels_by_side;
  out["risk_trimmed_total"] = f.risk_trimmed_total;
  out["risk_limit"] = f.risk_limit;
  out["risk_limit_source"] = f.risk_limit_source;
  out["hybrid_total_stop_enabled"] = f.hybrid_total_stop_enabled;
  out["hybrid_total_stop_requested"] = f.hybrid_total_stop_requested;
  out["hybrid_total_stop_effective"] = f.hybrid_total_stop_effective;
  out["submitted_total"] = f.submitted_total;
  out["expected_path"] = f.expected_path;
  out["cancel_if_below"] = f.cancel_if_below;
  out["cancel_if_above"] = f.cancel_if_above;
  out["profit_targets_by_side"] = f.profit_targets_by_side;
  out["hybrid_profit_target_policy"] = f.hybrid_profit_target_policy;
  out["breakout_exclusion_zone"] = f.breakout_exclusion_zone;
  out["planned_levels_per_side"] = f.planned_levels_per_side;
  out["layer_count_reason"] = cut_characters(f.layer_count_reason, 500);
  out["hybrid_lineage"] = f.hybrid_lineage;
  // The history starts with one row dated at the plan's creation, so later readings have a first
  // value to compare with.
  out["one_way_risk_history"] =
      Json::array({Json{{"time", f.created_at}, {"probability", f.large_trend_probability}, {"source", "ai1_initial"}}});
  out["one_way_rising_count"] = 0;
  out["boundary_breach_sides"] = Json::object();
  return out;
}

std::int64_t authorization_minutes(std::int64_t duration_minutes, std::int64_t pending_expiry_minutes) {
  // The longer of the two spans counts, held within 15..180 minutes: 60 and 90 give 90, 5 and 10
  // give 15, 60 and 240 give 180.
  return std::clamp<std::int64_t>(std::max(duration_minutes, pending_expiry_minutes), 15, 180);
}

double first_ai4_review_at(double created_at, double first_fill_deadline, const Json& pending_review_minutes,
                           double normal_review_minutes, std::string_view provider_mode) {
  // An unreadable or missing review time falls back to the normal interval.
  const double minutes = loose::finite_or(pending_review_minutes, normal_review_minutes);
  double review = std::max(60.0, minutes * 60.0);
  // Together with the 60 s floor above, this makes the wait exactly 60 s in this mode.
  if (provider_mode == "qorv") review = std::min(review, 60.0);
  // The review must come at least 60 s before the first-fill deadline. Created at 1000 with a
  // deadline of 1600 and 15 minutes asked, 1900 is cut to 1540. With a deadline of 1050 the guard
  // is 990, already past, and 0 means no review.
  const double guard = first_fill_deadline - 60.0;
  if (!(guard > created_at)) return 0.0;
  return std::min(created_at + review, guard);
}

// The pointer leads into the plan itself, so it must not be kept across a change to the plan. The
// name is matched exactly, in upper case as the plan stores it.
const Json* plan_side(const Json& plan, std::string_view side) {
  if (!plan.is_object()) return nullptr;
  auto sides = plan.find("sides");
  if (sides == plan.end() || !sides->is_object()) return nullptr;
  auto entry = sides->find(std::string(side));
  if (entry == sides->end() || !entry->is_object()) return nullptr;
  return &*entry;
}

// The order is fixed, LONG before SHORT, whatever the order in the record. A side whose entry is
// not an object is not counted.
std::vector<std::string> plan_side_names(const Json& plan) {
  std::vector<std::string> out;
  for (const char* side : {"LONG", "SHORT"})
    if (plan_side(plan, side)) out.emplace_back(side);
  return out;
}

// The fallback covers a record that is no object, a missing key and a value that is not a finite
// number.
double record_number(const Json& record, std::string_view key, double fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(std::string(key));
  if (it == record.end()) return fallback;
  return loose::finite_or(*it, fallback);
}

std::vector<PendingLevel> side_plan_levels(const Json& side_plan, std::string_view side) {
  std::vector<PendingLevel> out;
  if (!side_plan.is_object() || !side_plan.contains("levels") || !side_plan["levels"].is_array()) return out;
  for (const Json& row : side_plan["levels"]) {
    // Malformed rows are skipped, so a level's position here can differ from its row in the
    // record. A bad number inside a row does not drop the row.
    if (!row.is_object()) continue;
    PendingLevel level;
    level.side = loose::upper(side);
    level.price = record_number(row, "price");
    level.volume = record_number(row, "volume");
    level.stop_loss = record_number(row, "stop_loss");
    level.reason = row.contains("reason") ? loose::text(row["reason"]) : std::string();
    out.push_back(std::move(level));
  }
  return out;
}

double side_plan_volume(const Json& side_plan) {
  double total = 0.0;
  // The side only labels the levels and does not affect the sum, so "LONG" serves for either.
  for (const PendingLevel& level : side_plan_levels(side_plan, "LONG")) total += level.volume;
  return total;
}

// The count starts at 1: one filled level reads element 0. With two targets stored, a count of 3
// gives 0, which means no target.
double side_plan_target(const Json& side_plan, std::int64_t filled) {
  if (!side_plan.is_object() || filled < 1) return 0.0;
  auto targets = side_plan.find("target_prices_by_filled_count");
  if (targets == side_plan.end() || !targets->is_array() || static_cast<std::size_t>(filled) > targets->size())
    return 0.0;
  return loose::finite_or((*targets)[static_cast<std::size_t>(filled - 1)], 0.0);
}

namespace detail {

// Returns the new event's id, which callers put in the detail of a later event to link the two; it
// is empty when there is no plan to write to.
std::string _martingale_plan_event(Json& plan, std::string_view stage, std::string_view action, std::string_view side,
                                   const Json& detail, const Clock& clock, const PlanEventHook& persist) {
  if (!plan.is_object()) return {};
  Json event = Json::object();
  const std::string id = random_hex32();
  event["event_id"] = id;
  event["timestamp"] = utc_iso_micro_text(clock.now());
  event["stage"] = std::string(stage);
  event["action"] = std::string(action);
  event["side"] = loose::upper(side);
  if (detail.is_object()) {
    // Only the top level is filtered: acknowledgements are kept as the bridge returned them.
    Json kept = Json::object();
    for (const auto& [key, value] : detail.items())
      if (!is_secret_key_name(key)) kept[key] = value;
    event["detail"] = std::move(kept);
  } else {
    event["detail"] = detail;
  }
  // A missing list is created here, and a value that is no array is replaced on the next line, so
  // the append cannot fail on an odd stored plan.
  Json& events = plan["lifecycle_events"];
  if (!events.is_array()) events = Json::array();
  events.push_back(std::move(event));
  if (events.size() > MAX_PLAN_LIFECYCLE_EVENTS)
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events.size() - MAX_PLAN_LIFECYCLE_EVENTS));
  // The hook runs last, so what it stores already holds the new event and respects the limit. An
  // empty hook keeps the event in memory only.
  if (persist) persist(plan);
  return id;
}

}  // namespace detail
}  // namespace brightloom::martingale
