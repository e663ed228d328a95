/*
 * Lowers the weight and depth of a ladder answer in place, keeping its results as records inside
 * the answer itself. The shock filter passes its factor to a merge function that folds it into the
 * record already there, and a reader function returns the merged factor within bounds. The
 * governor step runs separately: it takes the result of govern_hybrid_martingale, narrows it by
 * the route's caps, then writes the surviving entries back to the plan and the pending orders.
 * Neither step changes the execution.
 */
#include "brightloom/hybrid/hybrid_engine_ladder.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/hybrid/martingale_risk.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::detail {
namespace hf = hybrid_fields;
namespace {

constexpr std::size_t kReasonCharacters = 300;
constexpr std::string_view kSides[] = {"LONG", "SHORT"};

// A reduction never reaches zero and never enlarges a ladder: 0 or a negative factor becomes 0.05,
// 1.5 becomes 1.0.
double bounded_factor(double value) { return std::clamp(value, 0.05, 1.0); }

std::string reason_text(const Json& value) {
  return cut_characters(loose::text(value), kReasonCharacters);
}
bool blank(std::string_view text) { return loose::trim(text).empty(); }

// A whole-number side value; 1 when it is not whole.
std::int64_t whole_or_one(const Json& value) { return loose::integer(value, false).value_or(1); }

// Compares the whole separator, which takes several bytes in UTF-8, so no character is cut in
// half. Both ends need it because callers join texts of which one may be empty.
std::string strip_separators(std::string text) {
  static const std::string separator = "；";
  while (text.rfind(separator, 0) == 0) text.erase(0, separator.size());
  while (text.size() >= separator.size() && text.compare(text.size() - separator.size(), separator.size(), separator) == 0) {
    text.erase(text.size() - separator.size());
  }
  return text;
}

}  // namespace

// A missing or unreadable factor means no reduction, while a readable 0 is a real request and
// gives 0.05.
double _martingale_adjusted_size_factor(const Json& answer) {
  const Json& adjustment = loose::member(answer, "martingale_risk_adjustment");
  if (!adjustment.is_object()) return 1.0;
  const Json& value = loose::member(adjustment, "size_factor");
  if (value.is_null()) return 1.0;
  const std::optional<double> factor = loose::number(value);
  if (!factor || !std::isfinite(*factor)) return 1.0;
  return bounded_factor(*factor);
}

// Safe to call repeatedly: with 0.6 stored, a request of 0.35 gives 0.35, and a later 0.6 leaves
// it at 0.35.
void _apply_martingale_risk_adjustment(Json& answer, const Json& size_factor, std::string_view restricted_side,
                                       std::string_view reason) {
  if (!answer.is_object()) return;
  const std::optional<double> requested = loose::number(size_factor);
  if (!requested || !std::isfinite(*requested)) return;
  const Json& existing = hf::record_of(answer, "martingale_risk_adjustment");
  const double existing_factor = bounded_factor(loose::finite_or(loose::member(existing, "size_factor"), 1.0));

  // The set removes duplicates and sorts the sides. BOTH does not absorb LONG or SHORT, so they
  // can stand side by side.
  std::set<std::string> sides;
  for (const Json& side : hf::list_of(existing, "restricted_sides")) sides.insert(loose::upper(loose::text(side)));
  std::vector<std::string> reasons;
  for (const Json& item : hf::list_of(existing, "reasons")) {
    std::string text = reason_text(item);
    if (!blank(text)) reasons.push_back(std::move(text));
  }
  std::string side = loose::upper(loose::trim(restricted_side));
  if (side.empty()) side = "BOTH";
  // An unknown side is dropped here, yet the factor and the reason of the same call still count.
  if (side == "BOTH" || hf::is_side(side)) sides.insert(side);
  std::string added = cut_characters(reason, kReasonCharacters);
  if (!blank(added)) reasons.push_back(std::move(added));

  // Keeps the first four distinct reasons, oldest first. Once four are held a new reason is not
  // recorded, although its factor still applies.
  Json unique = Json::array();
  for (const std::string& text : reasons) {
    if (unique.size() == 4) break;
    if (std::find(unique.begin(), unique.end(), text) == unique.end()) unique.push_back(text);
  }
  Json record = Json::object();
  record["applied"] = true;
  record["size_factor"] = std::min(existing_factor, bounded_factor(*requested));
  record["restricted_sides"] = Json(std::vector<std::string>(sides.begin(), sides.end()));
  record["reasons"] = std::move(unique);
  // Must come last: `existing` refers into the answer, and this assignment replaces the record it
  // was read from. Only the four fields built above survive.
  answer["martingale_risk_adjustment"] = std::move(record);
}

std::pair<std::string, std::string> _filter_martingale_for_micro_shock(Json& answer, const Json& market) {
  std::string execution = hf::upper_of(answer, "execution", "WAIT");
  const Json& shock = loose::member(market, "micro_shock");
  if (!shock.is_object() || !hf::flag_of(shock, "rapid_directional_move")) return {execution, ""};
  // A prefix test, so ANTI_MARTINGALE passes through untouched.
  if (execution.rfind("MARTINGALE", 0) != 0) return {execution, ""};
  const std::string cause = loose::text_or(loose::member(shock, "reason"), "M1快速单边冲击");
  const std::string restricted = hf::upper_of(shock, "martingale_restricted_side", "NONE");
  const bool severe = hf::flag_of(shock, "blocks_martingale") || hf::flag_of(shock, "reversal_risk");
  const bool one_side = hf::is_side(restricted);
  // Reversal risk with LONG restricted merges 0.35 for LONG; a plain rapid move with side NONE
  // merges 0.6 for BOTH. An earlier, smaller factor still wins in the merge.
  _apply_martingale_risk_adjustment(answer, Json(severe ? 0.35 : 0.6), one_side ? restricted : "BOTH",
                                    cause + "；" + (severe ? "严重冲击/反转风险" : "快速位移") +
                                        "，保留结构计划并降低马丁仓位权重");
  return {execution, cause + "；降低" + (one_side ? restricted : std::string("双向")) + "马丁权重，层数仍由结构与硬风控决定"};
}

void _apply_hybrid_martingale_governor(const Json& ai1, const Json& classification, Json& answer, const Json& news,
                                       const Json& max_pending_per_side, const Config& settings) {
  if (!answer.is_object()) return;
  const Json& plan_object = hf::record_of(answer, "plan");
  const Json& plan_entries = loose::member(plan_object, "entries");
  const Json& answer_pending = loose::member(answer, "pending_orders");
  // An array in plan.entries decides alone, even when empty; pending_orders count only when there
  // is no such array. This is the precedence of `_ladder_entries`.
  const bool has_ai2_entries = (plan_entries.is_array() && !plan_entries.empty()) ||
                               (!plan_entries.is_array() && answer_pending.is_array() && !answer_pending.empty());

  const double risk_pct = settings.get(keys::hybrid_max_risk_pct);
  // Stands in for a cap that the governor or the route leaves out for a side. An unreadable limit
  // or 0 gives 1, and 250 gives 100.
  const std::int64_t maximum = std::clamp<std::int64_t>(loose::integer_or(max_pending_per_side, 1), 1, 100);
  Json governor = govern_hybrid_martingale(ai1, classification, answer, max_pending_per_side,
                                           std::isfinite(risk_pct) ? Json(risk_pct) : Json(2.0), news);

  // The route's per-side caps bind whatever the basket stop: it may only trim a ladder further.
  const Json& route = hf::record_of(classification, "strategy_route");
  const Json& route_caps = loose::member(route, "max_levels_by_side");
  if (route_caps.is_object() && !route_caps.empty()) {
    const Json& route_minimums = hf::record_of(route, "minimum_levels_by_side");
    const Json& old_caps = governor["max_levels_by_side"];
    const Json& old_minimums = governor["minimum_levels_by_side"];
    Json caps = Json::object(), minimums = Json::object(), entries = Json::array();
    for (std::string_view side_view : kSides) {
      const std::string side(side_view);
      const std::int64_t governor_cap = old_caps.contains(side) ? whole_or_one(old_caps[side]) : maximum;
      const std::int64_t route_cap = route_caps.contains(side) ? whole_or_one(route_caps[side]) : maximum;
      // The tighter cap wins, but each side keeps at least one level. Governor 5 and route 3 give
      // 3; with minimums 2 and 4 the minimum becomes 2, and it can never exceed the cap.
      const std::int64_t cap = std::max<std::int64_t>(1, std::min(governor_cap, route_cap));
      const std::int64_t governor_minimum = old_minimums.contains(side) ? whole_or_one(old_minimums[side]) : 1;
      const std::int64_t route_minimum = route_minimums.contains(side) ? whole_or_one(route_minimums[side]) : 1;
      caps[side] = cap;
      minimums[side] = std::max<std::int64_t>(1, std::min({governor_minimum, route_minimum, cap}));
      std::int64_t kept = 0;
      // Walks the governor's order and keeps the first `cap` entries of the side, so the later
      // ones are trimmed. Entries with neither side are dropped, and LONG entries end up before
      // SHORT ones.
      for (const Json& entry : governor["entries"]) {
        if (hf::upper_of(entry, "side", "") != side || kept >= cap) continue;
        entries.push_back(entry);
        ++kept;
      }
    }
    // Compare before the moves below: `old_caps` refers into the governor, whose caps and entries
    // are about to be replaced.
    if (caps != old_caps || entries != governor["entries"]) {
      governor["applied"] = true;
      governor["reasons"].push_back("确定性策略路由再次限制各方向马丁层数");
    }
    // The deeper side counts, not the sum: LONG 3 and SHORT 5 give 5.
    std::int64_t effective = 1;
    for (const auto& item : caps.items()) effective = std::max(effective, item.value().get<std::int64_t>());
    if (caps.empty()) effective = 1;
    governor["max_levels_by_side"] = std::move(caps);
    governor["minimum_levels_by_side"] = std::move(minimums);
    governor["entries"] = std::move(entries);
    governor["effective_max_levels"] = effective;
  }

  // With the basket stop on, the executor may trim levels beyond the stop down to one per side.
  if (settings.get(keys::hybrid_martingale_total_stop_enabled) && has_ai2_entries) {
    // Only the minimums fall to 1; the caps stay, so a side capped at 3 may be trimmed to anything
    // from 3 down to 1.
    Json minimums = Json::object();
    for (const auto& item : governor["max_levels_by_side"].items()) minimums[item.key()] = 1;
    governor["minimum_levels_by_side"] = std::move(minimums);
    governor["total_stop_level_policy"] = "USER_MAX_THEN_STOP_SUFFIX_TRIM";
  }

  // A copy, because `plan_object` refers into the answer that is rewritten below.
  Json plan = plan_object;
  const Json retained = governor["entries"];
  // An empty result leaves the answer's own entries as they were. Otherwise both places get the
  // same list, so readers of either see one ladder.
  if (!retained.empty()) {
    plan["entries"] = retained;
    answer["pending_orders"] = retained;
  }
  answer["plan"] = std::move(plan);
  Json record = governor;
  // The entries already live in the plan, so the record carries only the limits and reasons.
  record.erase("entries");
  answer["martingale_risk_governor"] = std::move(record);

  if (loose::truthy(governor["applied"])) {
    std::string joined;
    for (const Json& reason : governor["reasons"]) {
      const std::string text = loose::text(reason);
      if (blank(text)) continue;
      if (!joined.empty()) joined += "；";
      joined += text;
    }
    if (!joined.empty()) {
      // Governor reasons go in front: "A" and "B" before an old reason "C" give "A；B；C". With no
      // old reason, the trailing separator is stripped.
      answer["reason"] = strip_separators(joined + "；" + loose::text(loose::member(answer, "reason")));
    }
  }
}

}  // namespace brightloom::detail
