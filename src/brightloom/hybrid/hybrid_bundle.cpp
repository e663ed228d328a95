#include "brightloom/hybrid/hybrid_bundle.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "brightloom/hybrid/hybrid_engine_gates.h"
#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_engine_route_contract.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom {
namespace detail {
namespace {

// The execution of an add-on: TRADER when it names none.
std::string async_execution(const Json& plan) {
  const Json& value = loose::member(plan, "execution");
  if (loose::trim(loose::text(value)).empty()) return "TRADER";
  return normalize_hybrid_execution(value);
}

}  // namespace

HybridPlanIdentity plan_identity(const Json& plan, std::string_view execution) {
  const std::string kind = _hybrid_strategy_kind(plan, execution);
  const std::string direction = loose::upper_text(_plan_value_on_answer(plan, {"direction"}));
  const std::optional<double> entry = loose::number(_plan_value_on_answer(plan, {"entry_price", "trigger_price"}));
  const std::string entry_text = entry && std::isfinite(*entry) ? fmt::format("{:.8f}", *entry) : "invalid";
  return {kind, direction, entry_text};
}

double _guard_size_factor(const Json& guard) {
  const Json* factor = loose::find_member(guard, "size_factor");
  if (!factor) return 1.0;
  return std::clamp(_plan_value_present(*factor) ? loose::finite_or(*factor, 0.0) : 0.0, 0.0, 1.0);
}

std::vector<double> _hybrid_bundle_shares(const HybridPlanBundle& bundle, const Json& ai3) {
  const double approved = _guard_size_factor(ai3);

  std::size_t valid = 0, addons = 0;
  bool primary = false;
  for (const HybridPlanBundleItem& item : bundle) {
    if (!item.plan.is_object()) continue;
    ++valid;
    if (item.role == HYBRID_BUNDLE_PRIMARY)
      primary = true;
    else
      ++addons;
  }
  std::vector<double> shares;
  for (const HybridPlanBundleItem& item : bundle) {
    if (!item.plan.is_object()) continue;
    if (valid == 1)
      shares.push_back(approved);
    else if (!primary)
      shares.push_back(approved / static_cast<double>(valid));
    else if (item.role == HYBRID_BUNDLE_PRIMARY)
      shares.push_back(approved - 0.3 * approved);
    else
      shares.push_back(0.3 * approved / static_cast<double>(addons));
  }
  return shares;
}

}  // namespace detail

std::pair<HybridPlanBundle, Json> _normalize_hybrid_plan_bundle(Json& ai2, const Json& route, std::string_view cycle_id,
                                                                const Json& ai1, const Json& classifier,
                                                                const Json& market, const Json& news,
                                                                const Config& settings) {
  using namespace detail;
  HybridPlanBundle bundle;
  Json rejections = Json::array();
  if (!ai2.is_object()) return {bundle, rejections};
  const Json& route_record = hybrid_fields::as_record(route);
  const std::string cycle(cycle_id);

  const std::string main_execution = normalize_hybrid_execution(loose::member(ai2, "execution"));
  if (main_execution != "WAIT") {
    Json primary = ai2;
    primary.erase("async_plans");
    primary["execution"] = main_execution;
    primary["cycle_id"] = cycle;
    if (!primary.contains("plan_id")) primary["plan_id"] = cycle + "-primary";
    bundle.push_back({std::string(HYBRID_BUNDLE_PRIMARY), std::move(primary)});
  }

  std::set<HybridPlanIdentity> seen;
  seen.insert(plan_identity(bundle.empty() ? Json::object() : bundle.front().plan, main_execution));

  Json accepted = Json::array();
  const Json& candidates = loose::member(ai2, "async_plans");
  const std::size_t count = candidates.is_array() ? std::min(candidates.size(), HYBRID_BUNDLE_MAX_ASYNC_PLANS) : 0;
  for (std::size_t n = 1; n <= count; ++n) {
    const Json& candidate = candidates[n - 1];
    if (!candidate.is_object()) {
      rejections.push_back({{"index", n}, {"reason", "附属计划不是JSON对象"}});
      continue;
    }
    Json plan = candidate;
    plan.erase("async_plans");
    const std::string execution = async_execution(plan);
    if (execution != "TRADER" && execution != "ANTI_MARTINGALE") {
      rejections.push_back({{"index", n}, {"reason", "附属计划只能是非马丁交易员或反马丁计划"}});
      continue;
    }
    plan["execution"] = execution;
    plan["cycle_id"] = cycle;
    if (!plan.contains("plan_id")) plan["plan_id"] = fmt::format("{}-async-{}", cycle, n);

    const HybridPlanIdentity identity = plan_identity(plan, execution);
    std::string reason = _ai2_semantic_contract_issue(plan, execution);
    if (reason.empty()) reason = _breakout_exclusion_issue(route_record, plan, execution);
    if (reason.empty()) reason = _strategy_route_conflict(route_record, plan, execution);
    if (reason.empty()) reason = _trader_plan_quality_issue(plan, settings);
    if (reason.empty()) reason = _trader_plan_gate_failure(ai1, plan, classifier, market, news, execution);
    if (reason.empty() && seen.count(identity)) reason = "附属计划与本轮已有计划重复";
    if (!reason.empty()) {
      rejections.push_back({{"plan_id", plan["plan_id"]},
                            {"strategy_kind", _hybrid_strategy_kind(plan, execution)},
                            {"reason", reason}});
      continue;
    }
    seen.insert(identity);
    accepted.push_back(plan);
    bundle.push_back({std::string(HYBRID_BUNDLE_ASYNC), std::move(plan)});
  }

  ai2["async_plans"] = std::move(accepted);
  if (!rejections.empty()) {
    Json first = Json::array();
    for (std::size_t i = 0; i < rejections.size() && i < HYBRID_BUNDLE_ANSWER_REJECTIONS; ++i) {
      first.push_back(rejections[i]);
    }
    ai2["async_plan_rejections"] = std::move(first);
  }
  return {std::move(bundle), std::move(rejections)};
}

Json HybridBundleOutcome::to_json() const {
  Json kinds = Json::array();
  for (const std::string& kind : executed_strategy_kinds) kinds.push_back(kind);
  if (no_valid_plan) {
    return Json{{"executed", executed},
                {"message", message},
                {"plan_results", plan_results},
                {"primary_execution", primary_execution},
                {"effective_execution", effective_execution},
                {"executed_strategy_kinds", std::move(kinds)}};
  }
  return Json{{"executed", executed},
              {"plan_results", plan_results},
              {"executed_plan_count", executed_plan_count},
              {"failed_plan_count", failed_plan_count},
              {"primary_execution", primary_execution},
              {"effective_execution", effective_execution},
              {"executed_strategy_kinds", std::move(kinds)},
              {"primary_plan_submitted", primary_plan_submitted},
              {"message", message}};
}

}  // namespace brightloom
