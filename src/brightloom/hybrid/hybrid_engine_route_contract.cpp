#include "brightloom/hybrid/hybrid_engine_route_contract.h"

#include <cmath>
#include <charconv>
#include <map>
#include <set>

#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom::detail {
namespace {

bool starts_with_martingale(std::string_view execution) { return execution.rfind("MARTINGALE", 0) == 0; }

std::string execution_or_wait(const Json& plan, std::string_view execution) {
  std::string read = _plan_execution(plan, execution);
  return read.empty() ? "WAIT" : read;
}

// The raw declared kind and entry type: the answer's, else the body's.
std::string answer_text(const Json& plan, std::string_view key) {
  return loose::upper(loose::trim(loose::text_or(loose::member(plan, key), loose::text(loose::member(_plan_body(plan), key)))));
}

// STOP_MARKET counts as STOP for the contract.
std::string contract_entry_type(const Json& plan) {
  std::string entry_type = answer_text(plan, "entry_type");
  return entry_type == "STOP_MARKET" ? "STOP" : entry_type;
}

bool listed(const Json& list, std::string_view name) {
  if (!list.is_array()) return false;
  for (const Json& item : list) {
    if (loose::upper(loose::trim(loose::text(item))) == name) return true;
  }
  return false;
}

// A route cap: missing counts as `missing`, a value that is not whole as 1, never below 1.
std::int64_t side_cap(const Json& caps, std::string_view side, std::int64_t missing) {
  const Json& value = loose::member(caps, side);
  if (!caps.is_object() || !caps.contains(std::string(side))) return missing;
  return std::max<std::int64_t>(1, loose::integer(value, false).value_or(1));
}

}  // namespace

std::string _hybrid_strategy_kind(const Json& plan, std::string_view execution) {
  const std::string exec = execution_or_wait(plan, execution);
  if (exec == "WAIT") return "WAIT";
  if (starts_with_martingale(exec)) return "MARTINGALE";
  if (exec == "ANTI_MARTINGALE") return "ANTI_MARTINGALE";
  if (exec != "TRADER") return "WAIT";
  const std::string declared = answer_text(plan, "strategy_kind");
  if (declared == "HEDGE_STOP" || declared == "ANTI_MARTINGALE" || declared == "DIRECT_MARKET" ||
      declared == "CANDIDATE_ZONE_PULLBACK") {
    return declared;
  }
  const std::string entry_type = answer_text(plan, "entry_type");
  if (entry_type == "MARKET") return "CANDIDATE_ZONE_MARKET";
  if (entry_type == "STOP" || entry_type == "STOP_MARKET") return "TRADER_BREAKOUT";
  if (entry_type == "LIMIT") return "TRADER_PULLBACK";
  return "WAIT";
}

std::string _ai2_semantic_contract_issue(const Json& plan, std::string_view execution) {
  const std::string exec = execution_or_wait(plan, execution);
  const std::string declared = answer_text(plan, "strategy_kind");
  const std::string entry_type = contract_entry_type(plan);
  if (starts_with_martingale(exec)) {
    return declared.empty() || declared == "MARTINGALE" ? "" : "马丁执行计划不得声明交易员策略类型";
  }
  if (exec == "ANTI_MARTINGALE") {
    return declared == "ANTI_MARTINGALE" && entry_type == "STOP" ? "" : "反马丁必须声明ANTI_MARTINGALE且使用STOP";
  }
  if (exec != "TRADER") return "";
  static const std::map<std::string, std::array<std::string_view, 2>, std::less<>> accepted = {
      {"STOP", {"HEDGE_STOP", "TRADER_BREAKOUT"}},
      {"LIMIT", {"CANDIDATE_ZONE_PULLBACK", "TRADER_PULLBACK"}},
      {"MARKET", {"CANDIDATE_ZONE_MARKET", "DIRECT_MARKET"}}};
  const auto row = accepted.find(entry_type);
  if (row == accepted.end()) return "交易员计划缺少有效入场方式";
  if (declared == row->second[0] || declared == row->second[1]) return "";
  return "交易员" + entry_type + "计划的strategy_kind必须为" + std::string(row->second[0]) + "或" +
         std::string(row->second[1]);
}

std::string _strategy_route_conflict(const Json& route, const Json& plan, std::string_view execution) {
  const std::string exec = execution_or_wait(plan, execution);
  if (exec == "WAIT") return "";
  const std::string kind = _hybrid_strategy_kind(plan, exec);
  const Json& allowed = hybrid_fields::list_of(route, "allowed_strategies");
  if (!listed(allowed, kind)) {
    std::string names;
    for (const Json& item : allowed) {
      if (!names.empty()) names += ",";
      names += loose::text(item);
    }
    return "确定性路由仅允许" + (names.empty() ? std::string("WAIT") : names) + "，AI2返回" + kind;
  }
  if (kind == "CANDIDATE_ZONE_MARKET") {
    const Json& marker = loose::member(_plan_body(plan), "candidate_zone_market_authorized");
    const Json& top = loose::member(plan, "candidate_zone_market_authorized");
    const Json& flag = top.is_null() ? marker : top;
    if (flag.is_boolean() && !flag.get<bool>()) return "候选区市价单没有明确的候选区授权标记";
  }
  return "";
}

std::string _preferred_strategy_conflict(const Json& route, std::string_view execution) {
  const std::string exec = loose::upper(loose::trim(execution));
  if (exec.empty() || exec == "WAIT" || starts_with_martingale(exec)) return "";
  if (hybrid_fields::upper_of(route, "background_regime", "") == "RANGE" &&
      hybrid_fields::upper_of(route, "preferred_execution", "") == "MARTINGALE" &&
      listed(hybrid_fields::list_of(route, "allowed_strategies"), "MARTINGALE") &&
      !hybrid_fields::flag_of(route, "martingale_suppressed")) {
    return "确定性路由在稳定区间中将MARTINGALE列为优势首选；请按马丁首选重新生成受保护层级，或明确WAIT";
  }
  return "";
}

std::string _hybrid_route_plan_violation(const Json& route, const Json& plan, std::string_view execution) {
  const std::string exec = execution_or_wait(plan, execution);
  if (exec == "WAIT") return "";
  if (!listed(loose::member(route, "allowed_strategies"), _hybrid_strategy_kind(plan, exec))) {
    return "策略计划不在确定性路由允许范围内";
  }
  if (!starts_with_martingale(exec)) return "";
  const Json& entries = _ladder_entries(plan);
  if (!entries.is_array()) return "马丁计划缺少结构化挂单层级";

  const Json& caps = loose::member(route, "max_levels_by_side");
  std::map<std::string, std::int64_t> counts = {{"LONG", 0}, {"SHORT", 0}};
  std::set<std::string> seen;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string side = hybrid_fields::upper_of(entry, "side", "");
    if (!hybrid_fields::is_side(side)) continue;
    const std::optional<double> price = loose::number(_level_price(entry));
    if (!price || !std::isfinite(*price)) return "马丁计划存在无效入场价";
    char key[400];
    const auto end = std::to_chars(key, key + sizeof key, *price, std::chars_format::fixed, 10).ptr;
    if (!seen.insert(side + ":" + std::string(key, end)).second) return side + "马丁存在重复入场层级";
    ++counts[side];
  }
  for (const char* side : {"LONG", "SHORT"}) {
    const std::int64_t cap = side_cap(caps, side, 100);
    if (counts[side] > cap) {
      return std::string(side) + "马丁层数" + std::to_string(counts[side]) + "超过确定性路由上限" + std::to_string(cap);
    }
  }
  const bool has_long = counts["LONG"] > 0;
  const bool has_short = counts["SHORT"] > 0;
  if (!has_long && !has_short) return "马丁计划没有有效入场层级";
  if (exec == "MARTINGALE_SINGLE" && has_long && has_short) return "单向马丁计划不能同时包含LONG和SHORT层级";
  if (exec == "MARTINGALE_TWO_WAY" && !(has_long && has_short)) return "双向马丁计划必须同时包含LONG和SHORT层级";
  return "";
}

}  // namespace brightloom::detail
