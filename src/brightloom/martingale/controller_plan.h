#pragma once
// The martingale ladder plan record: what the controller keeps of one AI-pending ladder from the
// acknowledgement of its last level until the ladder is finished.
//
// The plan and its side plans stay plain JSON maps (ordered_json) exactly as stored in
// runtime_state.json, so the record can be saved whole, copied into AI4 contents and handed to the
// window and the exchange venue without conversion; keys written by a newer version survive a load
// and a save. The helpers below build new records in their documented field order and read fields
// leniently. They are pure and hold no lock: the controller changes a plan only under its own lock
// and hands out copies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/martingale/martingale_ai_pending.h"

namespace brightloom::martingale {

inline constexpr int MARTINGALE_PLAN_SCHEMA_VERSION = 2;
inline constexpr std::size_t MAX_PLAN_LIFECYCLE_EVENTS = 100;

// A stored `martingale_plan` as the controller takes it back: a map unchanged, anything else null.
Json load_martingale_plan(const Json& stored);

// ---- New records -------------------------------------------------------------------------------

// The values of one submitted side; side_plan_record writes them in the record's order.
struct SidePlanFields {
  std::vector<PendingLevel> levels;
  std::vector<double> target_prices_by_filled_count;
  bool prefill_tp_armed = false;
  double profit_target = 0.0;
  std::string profit_target_source = "configured_default";
  double tick_size = 0.0;
  double tick_value = 0.0;
  double remote_stop = 0.0;
  // Set when the side carries no broker stop but its budget was measured at this price.
  std::optional<double> budget_stop;
  double minimum_stop_distance = 0.0;
  double basket_loss_cap = 0.0;
  Json continuation_orders = Json::array();
  bool total_stop_enabled = false;
  double total_stop_loss = 0.0;
  double total_stop_planned_loss = 0.0;
  double total_stop_initial_attached_loss = 0.0;
  double structure_invalidation_below = 0.0;
  double structure_invalidation_above = 0.0;
  double first_fill_deadline = 0.0;
  std::optional<double> submitted_at;  // absent on the sides of the first ladder
  std::int64_t broker_expiry_at = 0;
  std::int64_t pending_expiry_minutes = 0;
  std::string expected_path;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
};
Json side_plan_record(const SidePlanFields& fields);

// The values of a new plan that the submission knows; martingale_plan_record derives the rest
// (deadlines, empty lists, the first one-way risk row).
struct PlanFields {
  std::string plan_id;
  std::string symbol;
  double created_at = 0.0;
  std::int64_t broker_expiry_at = 0;
  std::int64_t pending_expiry_minutes = 0;
  std::int64_t authorization_minutes = 15;
  double next_ai4_review_at = 0.0;
  Json pending_review_minutes = nullptr;
  std::string direction_mode = "one_way";
  Json lifecycle_events = Json::array();
  Json sides = Json::object();
  Json distance_policy = Json::object();
  Json requested_levels_by_side = Json::object();
  Json ai_requested_levels_by_side = Json::object();
  Json forward_risk_adjustment = Json::object();
  Json forward_risk_trimmed_levels_by_side = Json::object();
  Json submitted_levels_by_side = Json::object();
  Json risk_trimmed_levels_by_side = Json::object();
  std::int64_t risk_trimmed_total = 0;
  double risk_limit = 0.0;
  std::string risk_limit_source;
  bool hybrid_total_stop_enabled = false;
  double hybrid_total_stop_requested = 0.0;
  double hybrid_total_stop_effective = 0.0;
  std::int64_t submitted_total = 0;
  std::string expected_path;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
  Json profit_targets_by_side = Json::object();
  Json hybrid_profit_target_policy = Json::object();
  Json breakout_exclusion_zone = Json::object();
  Json planned_levels_per_side = nullptr;
  std::string layer_count_reason;  // cut to 500 characters
  Json hybrid_lineage = nullptr;
  double large_trend_probability = 0.0;  // the first one-way risk reading
};
Json martingale_plan_record(const PlanFields& fields);

// The AI trading window of a plan: the larger of the decision's duration and the pending expiry,
// clamped to 15..180 minutes.
std::int64_t authorization_minutes(std::int64_t duration_minutes, std::int64_t pending_expiry_minutes);

// When the unfilled ladder gets its first AI4 review: created_at + max(60, pending review minutes
// (else `normal_review_minutes`) * 60) s, at most 60 s in the "qorv" provider mode, but no later than
// 60 s before the first-fill deadline; 0 when that guard lies at or before creation.
double first_ai4_review_at(double created_at, double first_fill_deadline, const Json& pending_review_minutes,
                           double normal_review_minutes, std::string_view provider_mode);

// ---- Readers -----------------------------------------------------------------------------------

// The side plan of "LONG" or "SHORT", or null when the plan has none.
const Json* plan_side(const Json& plan, std::string_view side);
// The sides present, LONG before SHORT.
std::vector<std::string> plan_side_names(const Json& plan);
// A side plan's levels as PendingLevel values (unreadable numbers read as 0).
std::vector<PendingLevel> side_plan_levels(const Json& side_plan, std::string_view side);
// Sum of the levels' volumes.
double side_plan_volume(const Json& side_plan);
// The target for `filled` levels (from 1), or 0 when the list has no such element.
double side_plan_target(const Json& side_plan, std::int64_t filled);
// A number field of a record, `fallback` when missing or unreadable.
double record_number(const Json& record, std::string_view key, double fallback = 0.0);

// ---- Audit events ------------------------------------------------------------------------------

// Persists a plan after an event was added (the hybrid lifecycle file writer); must not throw.
using PlanEventHook = std::function<void(const Json& plan)>;

namespace detail {

// Appends one MartingaleLifecycleEvent to `plan`: a fresh 32-hex id, the UTC time with
// microseconds, stage, action, side upper-cased and `detail` (a map loses its top-level credential
// keys), keeps the newest 100 and then calls `persist`. Returns the event id, or "" when the plan is
// not a map. Callers store the id as `request_id` of the matching acknowledgement event.
std::string _martingale_plan_event(Json& plan, std::string_view stage, std::string_view action,
                                   std::string_view side = {}, const Json& detail = nullptr,
                                   const Clock& clock = system_clock(), const PlanEventHook& persist = {});

}  // namespace detail

}  // namespace brightloom::martingale
