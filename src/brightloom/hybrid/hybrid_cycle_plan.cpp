/*
 * Turns an AI2 answer into an execution word and a guard record by fixed rules, without calling a
 * model. The gates edit the answer's reason and may lower the execution to WAIT; the conflict
 * tests then return the first broken rule as text, empty meaning none; the settling step takes one
 * correction through the same gates. The confidence floor, the text for a blank wait and the guard
 * come last. No state is kept here: the answer is edited in place, while the execution travels
 * beside it as a string that the caller writes back.
 */
#include <algorithm>
#include <cmath>

#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_cycle_internal.h"
#include "brightloom/hybrid/hybrid_engine_gates.h"
#include "brightloom/hybrid/hybrid_engine_ladder.h"
#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_engine_route_contract.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_member_loan.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom::detail {
namespace hf = hybrid_fields;
namespace {

// A full-width semicolon takes several bytes, so code that cuts it off must use size() and not 1.
constexpr std::string_view kSeparator = "；";
constexpr std::size_t kGuardReasons = 6;

// Each pass trims spaces and then cuts one separator from the front or the back, so mixed runs
// such as "； ；A；" shrink to "A". Separators inside the text stay, and a text of nothing but
// separators ends empty.
std::string strip_separators(std::string text) {
  for (;;) {
    std::string trimmed = trim_text_space(text);
    if (trimmed.rfind(kSeparator, 0) == 0) {
      text = trimmed.substr(kSeparator.size());
    } else if (trimmed.size() >= kSeparator.size() &&
               trimmed.compare(trimmed.size() - kSeparator.size(), kSeparator.size(), kSeparator) == 0) {
      text = trimmed.substr(0, trimmed.size() - kSeparator.size());
    } else {
      return trimmed;
    }
  }
}

std::string reason_of(const Json& answer) { return loose::text(loose::member(answer, "reason")); }

// Sets the execution and the reason together, so that a plan turned to WAIT also says why. The
// caller's execution string is changed, not the answer's "execution" member.
void wait_with_prefix(Json& answer, std::string& execution, std::string_view prefix, bool drop_separators = false) {
  execution = "WAIT";
  _prefix_reason(answer, prefix, drop_separators);
}

std::string regime_of(const Json& classification) {
  return normalize_hybrid_regime(loose::member(classification, "regime"));
}

const Json& route_of(const Json& classification) { return hf::record_of(classification, "strategy_route"); }

bool structured_entry(std::string_view entry_type) {
  return entry_type == "STOP" || entry_type == "LIMIT" || entry_type == "STOP_MARKET";
}

// The order of the list is the order of priority. The braces build every string before the call,
// so all checks run even when the first one already has an issue; a check must therefore be able
// to run on an answer that fails an earlier one.
std::string first_issue(std::initializer_list<std::string> issues) {
  for (const std::string& issue : issues) {
    if (!issue.empty()) return issue;
  }
  return "";
}

// A member of `record` when present and not null, else `fallback`.
Json member_or(const Json& record, std::string_view key, Json fallback) {
  const Json& value = loose::member(record, key);
  return value.is_null() ? fallback : value;
}

// Negative counts become 0, so that sums and "greater than 0" tests on them hold.
std::int64_t whole_count(const Json& value) { return std::max<std::int64_t>(0, loose::integer_or(value, 0)); }

}  // namespace

Json _active_hybrid_activity(const Json& activity) {
  Json out = Json::object();
  out["available"] = loose::truthy(loose::member(activity, "available"));
  for (const char* key :
       {"positions", "orders", "martingale_positions", "martingale_orders", "trader_positions", "trader_orders"}) {
    out[key] = whole_count(loose::member(activity, key));
  }
  out["trader_position"] = hf::record_of(activity, "trader_position");
  // Read back from the cleaned totals, so the loop must have run first. The martingale and trader
  // counts do not take part: 0 positions and 2 orders give true, whatever the split says.
  out["has_activity"] = out["positions"].get<std::int64_t>() > 0 || out["orders"].get<std::int64_t>() > 0;
  out["source"] = "fresh_mt5_hybrid_ownership_snapshot";
  return out;
}

Json _account_exposure(double balance, double equity, std::int64_t positions, std::int64_t orders) {
  // An equity of exactly 0 is taken as not reported and the balance is shown in its place; a
  // negative equity is kept.
  const double shown = equity != 0.0 ? equity : balance;
  return Json{{"balance", balance}, {"equity", shown}, {"positions", positions}, {"orders", orders}};
}

void _lend_ai2_members(MemberLoan& sent, Json& ai1, Json& route, Json constraints) {
  sent.lend("ai1", ai1);
  sent.lend("strategy_route", route);
  sent.put("planning_constraints", std::move(constraints));
}

// Copies the limits out of the route, so the result stays usable while the route itself is lent. A
// missing or null limit becomes an empty container, and a missing preference becomes WAIT.
Json _ai2_planning_constraints(const Json& payload, const Json& route, const Json& controls) {
  Json constraints = Json::object();
  constraints["allowed_strategies"] = member_or(route, "allowed_strategies", Json::array());
  constraints["preferred_execution"] = member_or(route, "preferred_execution", "WAIT");
  constraints["max_levels_by_side"] = member_or(route, "max_levels_by_side", Json::object());
  constraints["minimum_levels_by_side"] = member_or(route, "minimum_levels_by_side", Json::object());
  constraints["breakout_exclusion_zone"] = member_or(route, "breakout_exclusion_zone", Json::object());
  constraints["trader_plan_requirements"] = loose::member(payload, "trader_plan_requirements");
  constraints["martingale_profit_target_policy"] = Json{
      {"mode", "configured_collective_target_with_ai4_tightening"},
      {"reference", loose::member(controls, "single_side_profit_target")},
      {"per_side", true},
      {"ai2_may_not_replace_amount", true}};
  return constraints;
}

void _lend_correction_members(MemberLoan& sent, Json& ai1, Json& route, std::string_view conflict) {
  sent.lend("ai1", ai1);
  sent.lend("strategy_route", route);
  sent.put("route_conflict", std::string(conflict));
  sent.put("correction_instruction", std::string(kCorrectionInstruction));
}

// Fills gaps in the AI1 answer from the route. The regime and the route are overwritten, while the
// six scores are taken over just where the answer has no such key: without
// "mean_reversion_probability" it gets the route's "martingale_score". A key present with null
// counts as given and stays null.
void _complete_ai1(Json& ai1, const Json& classification, const Json& route) {
  // regime, strategy_route and the six keys from the route, without copying the answer's members.
  make_member_room(ai1, 8);
  std::string regime = normalize_hybrid_regime(loose::member(ai1, "regime"));
  // The classifier's extreme risk wins over a milder regime from AI1; the later gates rely on
  // that.
  if (regime_of(classification) == "EXTREME_RISK") regime = "EXTREME_RISK";
  ai1["regime"] = regime;
  ai1["strategy_route"] = route;
  static constexpr std::pair<const char*, const char*> kFromRoute[] = {
      {"continuation_risk", "continuation_risk"},
      {"reversal_risk", "reversal_risk"},
      {"breakout_probability", "trader_breakout_score"},
      {"mean_reversion_probability", "martingale_score"},
      {"preferred_execution", "preferred_execution"},
      {"martingale_max_levels", "max_levels_by_side"}};
  for (const auto& [key, route_key] : kFromRoute) {
    const Json& value = route.at(route_key);  // a route without it fails the cycle
    if (!ai1.contains(key)) ai1[key] = value;
  }
}

double _ai1_one_way_risk(const Json& ai1) {
  // The fallback of -1 lies outside the valid range, so a reported risk of 0 is still told apart
  // from a missing one and does not fall through to the trend probability.
  const double risk = _percent(loose::member(ai1, "one_way_risk"), -1.0);
  if (risk >= 0.0) return risk;
  return std::max(0.0, _percent(loose::member(ai1, "trend_probability"), 0.0));
}

bool _ai1_directional_risk(const Json& ai1) {
  const std::string regime = normalize_hybrid_regime(loose::member(ai1, "regime"));
  // The limit is inclusive: in a RANGE regime a one-way risk of 65 counts as directional and 64.9
  // does not.
  return regime == "TREND" || regime == "EXTREME_RISK" || _ai1_one_way_risk(ai1) >= 65.0;
}

// The newest prefix ends up in front, so the reason reads from the last gate back to the model's
// own words. With drop_separators an empty old reason leaves just the prefix, without a dangling
// separator.
void _prefix_reason(Json& answer, std::string_view prefix, bool drop_separators) {
  std::string text = std::string(prefix) + std::string(kSeparator) + reason_of(answer);
  answer["reason"] = drop_separators ? strip_separators(std::move(text)) : trim_text_space(text);
}

// Runs the gates in a fixed order on one answer and returns the execution that is left. Later
// blocks test the execution as earlier ones changed it, so a plan already set to WAIT skips the
// trader and martingale blocks. The caller must use the returned string, since the answer's own
// "execution" is not updated here.
std::string _apply_hybrid_plan_gates(Json& answer, std::string execution, const HybridGateInputs& in) {
  const std::string regime = regime_of(in.classification);
  const bool directional = _ai1_directional_risk(in.ai1);
  const std::string entry_type = _plan_upper(answer, {"entry_type"});

  bool market_entry_allowed = false;
  bool candidate_evidence = false;
  // The evidence is needed for market entries alone; for other entry types both flags stay false.
  // candidate_evidence is kept apart from the combined flag because the RANGE gate accepts it
  // without a directional risk.
  if (entry_type == "MARKET") {
    const bool news = _news_market_entry_allowed(in.ai1, in.news);
    candidate_evidence = _candidate_market_entry_allowed(in.ai1, answer, in.classification, in.market);
    const bool direct = _hybrid_strategy_kind(answer, execution) == "DIRECT_MARKET" &&
                        _direct_market_entry_allowed(in.ai1, answer, in.classification, in.market);
    market_entry_allowed = news || candidate_evidence || direct;
  }

  const Json breakout = _range_edge_breakout_gate(in.ai1, answer, in.classification);
  if (hf::flag_of(breakout, "signal_confirmed")) {
    answer["range_edge_breakout_handoff"] = breakout;
    // A confirmed breakout that is not eligible stops everything but a martingale. For a
    // martingale the handoff is just recorded and the ladder goes on to the gates below.
    if (!hf::flag_of(breakout, "eligible") && !is_martingale_execution(execution)) {
      wait_with_prefix(answer, execution, loose::text(loose::member(breakout, "reason")), true);
    }
  }

  if (regime == "EXTREME_RISK") {
    execution = "WAIT";
  } else if (regime == "TREND" && is_martingale_execution(execution)) {
    // A ladder in a trend is marked here but not stopped; route_contract_issue refuses it later,
    // which gives AI2 the chance of a correction.
    answer["trend_martingale_conflict"] = true;
  }

  if (regime == "TREND" && execution == "TRADER") {
    if (!structured_entry(entry_type) && !market_entry_allowed) {
      wait_with_prefix(answer, execution, "趋势状态需要突破单或结构回撤Limit计划");
    }
  } else if (regime == "RANGE" && execution == "TRADER") {
    // In a range, permission from news or a direct entry is not enough by itself. News with a
    // one-way risk of 40 and no candidate evidence waits; the same news at 70 passes, because the
    // risk is then directional.
    if (!structured_entry(entry_type) && !(market_entry_allowed && (directional || candidate_evidence))) {
      wait_with_prefix(answer, execution, "震荡区市价入场必须有候选区确认或已发布事件确认");
    }
  }

  if (is_martingale_execution(execution)) {
    if (directional) {
      _apply_martingale_risk_adjustment(answer, Json(0.6), "BOTH", "AI1已提示单边风险，降低新马丁总仓位权重");
    }
    const auto [unchanged, shock_reason] = _filter_martingale_for_micro_shock(answer, in.market);
    (void)unchanged;
    // The returned reason alone tells whether the filter acted. The guard record is written after
    // it, so it holds the risk adjustment as it stands after both the directional step and the
    // filter.
    if (!shock_reason.empty()) {
      _prefix_reason(answer, shock_reason, true);
      answer["micro_shock_guard"] = Json{{"applied", true},
                                         {"reason", shock_reason},
                                         {"risk_adjustment", loose::member(answer, "martingale_risk_adjustment")}};
    }
    const Json& pressure = hf::record_of(in.classification, "short_term_pressure");
    const std::string pressure_state = hf::upper_of(pressure, "state", "NORMAL");
    if (pressure_state == "SHOCK") {
      // This is a record for readers of the answer; the execution is not changed by it.
      answer["short_term_pressure_gate"] = Json{{"state", pressure_state},
                                                {"score", member_or(pressure, "score", 0)},
                                                {"direction", member_or(pressure, "direction", "NONE")},
                                                {"action", "REDUCE_TO_GOVERNED_PROBE_OR_WAIT"}};
    }
    // Comes after the risk adjustments above, so it works on the answer that already carries them.
    _apply_hybrid_martingale_governor(in.ai1, in.classification, answer, in.news,
                                      loose::member(in.controls, "max_pending_per_side"), in.settings);
  }

  // Catches market entries outside TREND and RANGE. In those two regimes the blocks above have
  // already turned such a plan to WAIT, so the reason is not prefixed twice.
  if (execution == "TRADER" && entry_type == "MARKET" && !market_entry_allowed) {
    wait_with_prefix(answer, execution, "市价单缺少候选区、已发布事件或当前方向结构证据");
  }

  // A two-way ladder is narrowed to a single-sided one rather than dropped when the setting is off
  // or missing.
  if (execution == "MARTINGALE_TWO_WAY" && !loose::truthy(loose::member(in.controls, "allow_two_way_martingale"))) {
    execution = "MARTINGALE_SINGLE";
    _prefix_reason(answer, "设置不允许双边马丁");
  }
  return execution;
}

namespace {

// The route tests every answer meets; `trend_text` refuses a ladder in a trend.
std::string route_contract_issue(const Json& answer, std::string_view execution, const HybridGateInputs& in,
                                 std::string_view trend_text) {
  const Json& route = route_of(in.classification);
  // The most basic fault comes first, since AI2 is told about one conflict at a time: an answer
  // that contradicts itself is reported before one that merely departs from the preferred
  // strategy.
  return first_issue({
      _ai2_semantic_contract_issue(answer, execution),
      regime_of(in.classification) == "TREND" && is_martingale_execution(execution) ? std::string(trend_text)
                                                                                    : std::string(),
      _breakout_exclusion_issue(route, answer, execution),
      _strategy_route_conflict(route, answer, execution),
      _preferred_strategy_conflict(route, execution),
  });
}

}  // namespace

// Adds the trader plan tests to the shared route tests. Ladders and WAIT are measured by the route
// tests alone.
std::string _hybrid_route_conflict(const Json& answer, std::string_view execution, const HybridGateInputs& in) {
  const bool trader_kind = execution == "TRADER" || execution == "ANTI_MARTINGALE";
  return first_issue({
      route_contract_issue(answer, execution, in, "趋势背景不能新增马丁计划；请改为合法交易员STOP/LIMIT/候选区计划或WAIT"),
      trader_kind ? _trader_plan_quality_issue(answer, in.settings) : std::string(),
      trader_kind ? _trader_plan_gate_failure(in.ai1, answer, in.classification, in.market, in.news, execution)
                  : std::string(),
  });
}

// Leaves out the trader plan tests, because a correction is checked here before its gates have
// run; _settle_hybrid_correction makes those tests afterwards on the gated answer.
std::string _hybrid_correction_conflict(const Json& correction, std::string_view execution,
                                        const HybridGateInputs& in) {
  return route_contract_issue(correction, execution, in, "趋势背景不能新增马丁计划");
}

// Decides what becomes of a conflicting answer. Without a usable correction the first answer
// stays, with a new reason, and the result is WAIT. A correction that passes the route tests
// replaces the answer and must then also pass the gates and trader tests, so a later failure is
// reported on the corrected answer.
std::string _settle_hybrid_correction(Json& answer, std::string_view conflict, const std::optional<Json>& correction,
                                      const HybridGateInputs& in) {
  // Copied up front, so the text does not depend on the caller's buffer while the answer is being
  // changed.
  const std::string first_conflict(conflict);
  // An empty optional means that AI2 was not asked again, which differs from a reply that is not
  // an object.
  if (!correction) {
    answer["reason"] = first_conflict + "；混合模式已安全等待";
    return "WAIT";
  }
  if (!correction->is_object()) {
    answer["reason"] = first_conflict + "；AI2修正返回无效，等待下一轮";
    return "WAIT";
  }
  Json corrected = *correction;
  corrected["route_correction_attempted"] = true;
  std::string execution = normalize_hybrid_execution(loose::member(corrected, "execution"));
  const std::string remaining = _hybrid_correction_conflict(corrected, execution, in);
  if (!remaining.empty()) {
    // The rejected correction itself is dropped; just its remaining conflict is kept beside the
    // first answer.
    answer["route_correction_conflict"] = remaining;
    answer["reason"] = first_conflict + "；修正后仍冲突：" + remaining;
    return "WAIT";
  }
  answer = std::move(corrected);
  execution = _apply_hybrid_plan_gates(answer, execution, in);
  const std::string failure =
      _trader_plan_gate_failure(in.ai1, answer, in.classification, in.market, in.news, execution);
  if (!failure.empty()) {
    answer["reason"] = "修正后的交易员计划未通过：" + failure;
    return "WAIT";
  }
  if (execution == "TRADER" || execution == "ANTI_MARTINGALE") {
    const std::string issue = _trader_plan_quality_issue(answer, in.settings);
    if (!issue.empty()) {
      answer["reason"] = "修正后的交易员计划未达到计划质量要求：" + issue;
      return "WAIT";
    }
  }
  return execution;
}

// Both marks are needed: a matching provider, compared without regard to case or outer spaces, and
// a candidate id that is not blank.
bool _is_protected_local_candidate(const Json& answer) {
  const std::string provider = loose::lower(loose::trim(loose::text(loose::member(answer, "_provider"))));
  const bool protected_source = provider.rfind("qorv", 0) == 0 || provider == "local_protected_fallback";
  return protected_source && !loose::trim(loose::text(loose::member(answer, "candidate_id"))).empty();
}

// Compares a confidence in percent with a floor given as a fraction. A floor of 0.5 becomes 50, so
// a confidence of 49.9 waits and 50 passes. A missing or non-finite confidence is not judged, a
// missing floor counts as 0, and protected local candidates are exempt.
std::string _apply_frequency_floor(Json& answer, std::string execution, const Json& controls) {
  if (execution == "WAIT") return execution;
  const std::optional<double> confidence = loose::number(loose::member(answer, "confidence"));
  if (!confidence || !std::isfinite(*confidence)) return execution;
  const double floor = loose::number_or(loose::member(controls, "frequency_quality_floor"), 0.0) * 100.0;
  if (*confidence < floor && !_is_protected_local_candidate(answer)) {
    wait_with_prefix(answer, execution, "当前频率要求的信心度门槛未达到");
  }
  return execution;
}

// Gives a text to waits that came without one, such as the EXTREME_RISK gate, which sets no
// reason. A reason already there is left alone.
void _explain_blank_wait(Json& answer, std::string_view execution, const Json& route) {
  if (execution != "WAIT" || !trim_text_space(reason_of(answer)).empty()) return;
  std::string joined;
  int taken = 0;
  for (const Json& reason : hf::list_of(route, "reasons")) {
    // At most three route reasons are joined. With none, the count stays 0 and the general text
    // about missing evidence is used.
    if (taken == 3) break;
    if (taken++ > 0) joined += std::string(kSeparator);
    joined += loose::text(reason);
  }
  answer["reason"] = "确定性策略路由当前等待：" + (taken == 0 ? std::string("数据或机会证据不足") : joined);
}

Json _hybrid_execution_guard(const Json& answer, std::string_view execution, bool executable,
                             const Json& classification, double equity, std::string_view generated_at) {
  const Json& route = route_of(classification);
  // The three basic conditions for execution; a rule violation found below withdraws the
  // permission even when all of them hold.
  bool allow = executable && regime_of(classification) != "EXTREME_RISK" && equity > 0.0;
  Json risk_reasons = Json::array();
  std::string reason = "确定性执行校验待完成";
  const std::string violation = first_issue({_ai2_semantic_contract_issue(answer, execution),
                                             _breakout_exclusion_issue(route, answer, execution),
                                             _hybrid_route_plan_violation(route, answer, execution)});
  // The texts follow a fixed precedence: a violation hides an empty plan, and an empty plan hides
  // missing equity.
  if (!violation.empty()) {
    allow = false;
    risk_reasons.insert(risk_reasons.begin(), violation);
    if (risk_reasons.size() > kGuardReasons) risk_reasons.erase(risk_reasons.begin() + kGuardReasons, risk_reasons.end());
    reason = violation + "；执行层不会提交";
  } else if (!executable) {
    // Written as a negated comparison so that a NaN equity lands here too, in step with the test
    // in `allow`.
    reason = "本轮没有需要提交的可执行计划";
  } else if (!(equity > 0.0)) {
    reason = "MT5账户净值不可用，确定性执行校验未通过";
  } else {
    reason = "确定性前置校验通过，执行器将按最新MT5状态继续复核";
  }
  Json guard = Json::object();
  guard["allow"] = allow;
  // Follows `allow` strictly, so a reader that looks at the size factor alone reaches the same
  // decision.
  guard["size_factor"] = allow ? 1.0 : 0.0;
  guard["max_loss"] = 0.0;
  guard["reward_risk"] = 0.0;
  guard["risk_reasons"] = std::move(risk_reasons);
  guard["reason"] = reason;
  guard["review_skipped"] = true;
  guard["review_type"] = "deterministic_execution_guard";
  guard["model_called"] = false;
  guard["_generated_at"] = std::string(generated_at);
  return guard;
}

}  // namespace brightloom::detail
