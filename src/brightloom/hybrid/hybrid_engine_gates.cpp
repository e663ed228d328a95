/*
 * Checks AI trading plans against the route, the market and the news before a hand-off, and can
 * build a local plan when the AI gives none. The text-returning checks answer with an empty string
 * for "no objection" or with the message that refuses the plan. `_trader_plan_gate_failure`
 * combines the route's allowed strategies with the evidence checks for STOP and MARKET entries.
 * Price quality, breakout exclusion and the local candidate are separate entry points, so passing
 * one says nothing about the others. Nothing is kept between calls; each result follows from the
 * arguments.
 */
#include "brightloom/hybrid/hybrid_engine_gates.h"

#include <algorithm>
#include <cmath>
#include <charconv>

#include "brightloom/base/decimal.h"
#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_engine_route_contract.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::detail {
namespace hf = hybrid_fields;
namespace {

// Fixed two decimals, whatever the process locale.
std::string two_decimals(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
  return std::string(text, end);
}

// The answer's field when it is not empty, else the body's, in upper case.
std::string answer_or_body(const Json& plan, std::string_view key) {
  std::string top = loose::upper_text(loose::member(plan, key));
  return top.empty() ? loose::upper_text(loose::member(_plan_body(plan), key)) : top;
}

// Looks at the plan body only: a price given just on the outer answer does not count. It tests
// presence, not whether the value is a usable number.
bool present_on_body(const Json& plan, std::initializer_list<std::string_view> keys) {
  const Json& body = _plan_body(plan);
  for (std::string_view key : keys) {
    if (!_plan_value_present(loose::member(body, key))) return false;
  }
  return true;
}

const Json& route_of(const Json& classification) { return hf::record_of(classification, "strategy_route"); }

std::string pressure_state(const Json& classification) {
  return hf::upper_of(hf::record_of(classification, "short_term_pressure"), "state", "");
}

// The first member of `keys` that is neither null nor empty text.
const Json& first_given(const Json& record, std::initializer_list<std::string_view> keys) {
  // Static because the function returns a reference, which must stay valid after the call. The
  // other results refer into `record`, so that must outlive them.
  static const Json none = nullptr;
  for (std::string_view key : keys) {
    const Json& value = loose::member(record, key);
    if (!value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty())) return value;
  }
  return none;
}

// A plain number: 0 when empty, nullopt when present but not a finite number.
std::optional<double> plain_number(const Json& value) {
  if (value.is_null() || (value.is_string() && loose::trim(value.get_ref<const std::string&>()).empty())) return 0.0;
  const std::optional<double> read = loose::number(value);
  if (!read || !std::isfinite(*read)) return std::nullopt;
  return read;
}

}  // namespace

double _trader_plan_minimum_reward_risk(const Config& settings) {
  double configured = 1.0;
  try {
    configured = decimal::to_double(pure_ai::normalize_reward_risk(Json(settings.get(keys::pure_ai_min_reward_risk)), 1));
  } catch (...) {
    configured = 1.0;
  }
  return std::max(1.0, configured);
}

Json _trader_plan_requirements(const Config& settings) {
  Json record = Json::object();
  // Comes from the same function that `_trader_plan_quality_issue` enforces, so the stated and the
  // tested minimum cannot drift apart.
  record["minimum_reward_risk"] = _trader_plan_minimum_reward_risk(settings);
  record["supported_entry_types"] = Json::array({"STOP", "LIMIT", "MARKET"});
  record["market_requires_candidate_zone"] = true;
  record["stop_requires_route"] = true;
  record["limit_requires_route"] = true;
  record["risk_reward_is_planning_requirement"] = true;
  return record;
}

// Judges price order and reward against risk. An empty result also covers plans it does not judge,
// namely other entry types and plans lacking one of the three prices, so it is no proof that a
// plan is complete.
std::string _trader_plan_quality_issue(const Json& plan, const Config& settings) {
  if (!plan.is_object()) return "交易员计划不是JSON对象";
  const std::string direction = _plan_direction(plan);
  const std::string entry_type = _plan_entry_type(plan);
  if (entry_type != "LIMIT" && entry_type != "MARKET" && entry_type != "STOP_MARKET") return "";
  const Json& body = _plan_body(plan);
  const Json raw_entry = _plan_value(body, {"entry_price", "trigger_price", "entry"});
  const Json raw_stop = _plan_value(body, {"stop_price", "stop_loss", "stop"});
  const Json raw_target = _plan_value(body, {"take_profit_price", "take_profit", "target"});
  if (raw_entry.is_null() || raw_stop.is_null() || raw_target.is_null()) return "";
  double prices[3] = {0, 0, 0};
  const Json* raws[3] = {&raw_entry, &raw_stop, &raw_target};
  for (int i = 0; i < 3; ++i) {
    const std::optional<double> read = loose::number(*raws[i]);
    if (!read) return "交易员计划价格不是有效数字";
    prices[i] = *read;
  }
  // Runs before the order test because infinities and non-positive prices could still satisfy
  // those comparisons.
  for (double price : prices) {
    if (!std::isfinite(price) || price <= 0.0) return "交易员计划价格无效";
  }
  const double entry = prices[0], stop = prices[1], target = prices[2];
  // The strict order puts the stop on the losing side and also guarantees a non-zero risk for the
  // division below. A LONG with stop 1990, entry 2000 and target 2020 passes; a stop equal to the
  // entry is refused.
  if (direction == "LONG") {
    if (!(stop < entry && entry < target)) return "交易员多单价格顺序错误";
  } else if (direction == "SHORT") {
    if (!(target < entry && entry < stop)) return "交易员空单价格顺序错误";
  } else {
    return "交易员计划方向无效";
  }
  // Reward divided by risk: entry 2000, stop 1990 and target 2020 give 20 / 10 = 2.
  const double ratio = std::fabs(target - entry) / std::fabs(entry - stop);
  const double minimum = _trader_plan_minimum_reward_risk(settings);
  // The small allowance absorbs floating-point rounding, so a ratio computed as 1.4999999995 still
  // meets a minimum of 1.5.
  if (ratio + 0.000000001 < minimum) {
    return "交易员计划盈亏比" + two_decimals(ratio) + "低于计划要求" + two_decimals(minimum);
  }
  return "";
}

// Works from cheap to specific: the execution, the route permission that the entry type needs,
// then the evidence for that entry. `market` and `news` matter only for MARKET entries. Other
// executions, such as the MARTINGALE ones, are not judged here and get an empty result.
std::string _trader_plan_gate_failure(const Json& ai1, const Json& plan, const Json& classification,
                                      const Json& market, const Json& news, std::string_view execution) {
  const std::string exec = loose::upper(loose::trim(execution));
  if (exec != "TRADER" && exec != "ANTI_MARTINGALE") return "";
  const Json& route = route_of(classification);
  const Json& allowed = hf::list_of(route, "allowed_strategies");
  // List items are upper-cased before comparison, so `name` must be given in upper case.
  auto allows = [&](std::string_view name) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const Json& item) { return loose::upper_text(item) == name; });
  };

  const std::string entry_type = _plan_entry_type(plan);
  const std::string declared = _plan_declared_kind(plan);
  // The entry type picks the permission and the declared kind refines it. A LIMIT plan that
  // declares nothing special needs TRADER_PULLBACK, and such a MARKET plan needs
  // CANDIDATE_ZONE_MARKET, not DIRECT_MARKET.
  std::string required;
  if (entry_type == "STOP_MARKET") {
    required = "TRADER_BREAKOUT";
  } else if (entry_type == "LIMIT") {
    required = declared == "CANDIDATE_ZONE_PULLBACK" ? "CANDIDATE_ZONE_PULLBACK" : "TRADER_PULLBACK";
  } else if (entry_type == "MARKET") {
    required = declared == "DIRECT_MARKET" ? "DIRECT_MARKET" : "CANDIDATE_ZONE_MARKET";
  } else {
    return "交易员计划缺少有效入场方式";
  }

  // These two kinds need a permission under their own name and a STOP entry. They return before
  // the general test, so neither TRADER_BREAKOUT nor the range-edge check applies to them.
  const std::string kind = _hybrid_strategy_kind(plan, exec);
  if (kind == "HEDGE_STOP") {
    if (entry_type != "STOP_MARKET") return "突破保险单只能使用STOP入场";
    return allows("HEDGE_STOP") ? "" : "确定性路由未允许突破保险单";
  }
  if (kind == "ANTI_MARTINGALE") {
    if (entry_type != "STOP_MARKET") return "反马丁只能在顺势确认后使用STOP加仓";
    return allows("ANTI_MARTINGALE") ? "" : "确定性路由未允许反马丁";
  }
  if (!allows(required)) return "确定性路由未允许" + required;

  if (entry_type == "STOP_MARKET") {
    const Json verdict = _range_edge_breakout_gate(ai1, plan, classification);
    // Refuses only when the edge signal is confirmed and the plan does not follow it. Without a
    // confirmed signal this is an ordinary breakout, which the route has already allowed above.
    if (loose::truthy(verdict["signal_confirmed"]) && !loose::truthy(verdict["eligible"])) {
      return loose::text_or(loose::member(verdict, "reason"), "震荡边缘突破计划未通过结构确认");
    }
    return "";
  }
  if (entry_type == "MARKET") {
    // One kind of evidence is enough. The direct-market test counts only if the plan declared
    // DIRECT_MARKET and so passed that route permission; a candidate-zone plan cannot fall back on
    // it.
    const bool evidence = _news_market_entry_allowed(ai1, news) ||
                          _candidate_market_entry_allowed(ai1, plan, classification, market) ||
                          (required == "DIRECT_MARKET" && _direct_market_entry_allowed(ai1, plan, classification, market));
    return evidence ? "" : "市价计划缺少候选区、已发布事件或当前方向结构证据";
  }
  return "";
}

// Decides in two stages: `signal_confirmed` compares the classifier's edge record with AI1's
// marker, and `eligible` then asks whether the plan follows that signal. Direction, probability
// and entry type are present only in a confirmed verdict, so readers must test `signal_confirmed`
// first.
Json _range_edge_breakout_gate(const Json& ai1, const Json& plan, const Json& classification) {
  const Json& edge = loose::member(classification, "range_edge_breakout");
  const Json& marker = loose::member(ai1, "range_edge_breakout");
  Json verdict = Json::object();
  if (!edge.is_object() || !marker.is_object()) {
    verdict["signal_confirmed"] = false;
    verdict["eligible"] = false;
    verdict["reason"] = "未形成震荡边缘突破证据";
    return verdict;
  }
  const std::string direction = hf::upper_of(edge, "direction", "NONE");
  const std::string marker_direction = hf::upper_of(marker, "direction", "NONE");
  const std::string delta_confirmation = hf::upper_of(marker, "delta_confirmation", "NONE");
  const double probability = loose::percent(loose::member(marker, "breakout_probability"), 0.0);
  const bool price_confirmed = hf::flag_of(edge, "price_structure_confirmed");
  const bool delta_flag = hf::flag_of(edge, "delta_confirmed");
  // After the shared conditions there are two ways to confirm: Delta on the same side with at
  // least 68, or confirmed price structure with at least 60. A probability of 64 therefore passes
  // only through price structure, while 70 can pass through either.
  const bool confirmed = hf::flag_of(edge, "eligible") && hf::flag_of(edge, "at_edge") &&
                         _plan_flag_of(marker, "structure_confirmed") && hf::is_side(direction) &&
                         marker_direction == direction &&
                         ((delta_flag && delta_confirmation == direction && probability >= 68.0) ||
                          (price_confirmed && probability >= 60.0));
  if (!confirmed) {
    verdict["signal_confirmed"] = false;
    verdict["eligible"] = false;
    verdict["reason"] = "震荡边缘突破尚未满足结构与有效概率条件";
    return verdict;
  }
  const std::string entry_type = answer_or_body(plan, "entry_type");
  // The execution is read from the outer answer, the four prices from the body, and both
  // `entry_price` and `trigger_price` must be there. STOP and STOP_MARKET are both accepted
  // because the entry type is read as written, not through `_plan_entry_type`.
  const bool eligible = loose::upper_text(loose::member(plan, "execution")) == "TRADER" &&
                        (entry_type == "STOP" || entry_type == "STOP_MARKET") &&
                        answer_or_body(plan, "direction") == direction &&
                        present_on_body(plan, {"entry_price", "trigger_price", "stop_price", "take_profit_price"});
  verdict["signal_confirmed"] = true;
  verdict["eligible"] = eligible;
  verdict["direction"] = direction;
  verdict["probability"] = probability;
  verdict["entry_type"] = entry_type;
  verdict["reason"] = eligible ? "震荡边缘结构与同向Delta确认，切换交易员STOP突破计划"
                               : "突破证据已确认，但AI2未提供同向且完整的交易员STOP保护计划";
  return verdict;
}

// Needs an eligibility flag, a structure flag, a side matching the plan, a probability of at least
// 60 and the plan's three prices. The market argument is unused, so the distance between entry and
// quote is not judged here.
bool _candidate_market_entry_allowed(const Json& ai1, const Json& plan, const Json& classification, const Json&) {
  const Json* marker = &loose::member(ai1, "candidate_zone");
  // `candidate_market` is read only when `candidate_zone` is not an object; an empty
  // `candidate_zone` object still takes precedence.
  if (!marker->is_object()) marker = &loose::member(ai1, "candidate_market");
  if (!marker->is_object()) return false;
  if (!_plan_flag_of(*marker, "market_entry_eligible") && !_plan_flag_of(*marker, "entry_confirmed")) return false;
  if (!_plan_flag_of(*marker, "structure_confirmed") && !_plan_flag_of(*marker, "rejection_confirmed") &&
      !_plan_flag_of(*marker, "breakout_confirmed")) {
    return false;
  }
  const std::string direction = hf::upper_of(*marker, "direction", "");
  if (!hf::is_side(direction) || direction != answer_or_body(plan, "direction")) return false;
  // Probabilities here are already percentages: a 0.9 is 0.9 %, not 90 %.
  const double probability = loose::finite_or(first_given(*marker, {"probability", "setup_probability"}), 0.0);
  if (probability < 60.0) return false;
  if (!present_on_body(plan, {"entry_price", "stop_price", "take_profit_price"})) return false;
  return pressure_state(classification) != "SHOCK";
}

// Lets a plan enter at market without a candidate zone when direction, pressure, strength and
// price agree. Every step can only refuse, so the order affects cost, not the result.
bool _direct_market_entry_allowed(const Json& ai1, const Json& plan, const Json& classification, const Json& market) {
  if (!ai1.is_object() || !plan.is_object()) return false;
  const Json& route = route_of(classification);
  std::string evidence = hf::upper_of(ai1, "first_leg_direction", "");
  // AI1's first leg decides when it names a side or BOTH; otherwise the route's pressure direction
  // and then its path direction stand in. BOTH supports a plan on either side.
  if (evidence != "BOTH" && !hf::is_side(evidence)) {
    evidence = loose::upper_text(first_given(route, {"pressure_direction", "path_direction"}));
  }
  const std::string direction = answer_or_body(plan, "direction");
  if (!hf::is_side(direction) || (evidence != direction && evidence != "BOTH")) return false;
  const std::string state = pressure_state(classification);
  if (state == "SHOCK" || state == "EXTREME_RISK") return false;

  std::optional<double> strengths[4] = {plain_number(first_given(ai1, {"continuation_risk", "one_way_risk"})),
                                        plain_number(loose::member(ai1, "confidence")),
                                        plain_number(loose::member(route, "continuation_risk")),
                                        plain_number(loose::member(route, "direct_market_score"))};
  double values[4] = {0, 0, 0, 0};
  // The four strengths count together or not at all: one present but unreadable value leaves all
  // at 0, and then only a TREND regime can pass. An absent value is simply 0 and does not void the
  // others.
  if (std::all_of(std::begin(strengths), std::end(strengths), [](const auto& s) { return s.has_value(); })) {
    for (int i = 0; i < 4; ++i) values[i] = *strengths[i];
  }
  // Any one is enough: a risk or confidence of at least 35, a route score of at least 55, or a
  // TREND regime.
  if (std::max({values[0], values[1], values[2]}) < 35.0 && values[3] < 55.0 &&
      hf::upper_of(ai1, "regime", "") != "TREND") {
    return false;
  }
  if (!present_on_body(plan, {"entry_price", "stop_price", "take_profit_price"})) return false;

  const std::optional<double> entry = plain_number(loose::member(_plan_body(plan), "entry_price"));
  const std::optional<double> bid = plain_number(loose::member(market, "bid"));
  const std::optional<double> ask = plain_number(loose::member(market, "ask"));
  const std::optional<double> atr = plain_number(first_given(market, {"atr14", "atr"}));
  if (!entry || !bid || !ask || !atr) return false;
  // Absent prices read as 0 and are refused here, as is a crossed quote. An absent ATR also reads
  // as 0 but is tolerated, leaving the spread to set the band.
  if (*entry <= 0.0 || *bid <= 0.0 || *ask <= 0.0 || *ask < *bid) return false;
  const double mid = (*bid + *ask) / 2.0;
  // The entry must lie near the quote's middle. With bid 2000.00, ask 2000.20 and ATR 4 the band
  // is max(1.4, 0.8) = 1.4 around 2000.10, so 2001.00 passes and 2002.00 does not. The tiny floor
  // keeps the band above zero when ATR and spread are both 0.
  const double band = std::max({0.35 * *atr, 4.0 * (*ask - *bid), 0.00000001});
  return std::fabs(*entry - mid) <= band;
}

// Applies two rules: an active breakout refuses any LIMIT against its path, and an armed exclusion
// zone refuses particular prices. The execution decides whether the trader's entry or the ladder's
// levels are held against the zone.
std::string _breakout_exclusion_issue(const Json& route_value, const Json& plan, std::string_view execution) {
  const Json& route = hf::as_record(route_value);
  const std::string path = loose::upper_text(first_given(route, {"pressure_direction", "path_direction"}));
  const std::string entry_type = answer_or_body(plan, "entry_type");
  const std::string direction = answer_or_body(plan, "direction");
  // Tested before the zone is read, so it applies whether or not a zone is armed and wherever the
  // LIMIT price lies.
  if (hf::upper_of(route, "state", "") == "BREAKOUT_ACTIVE" && entry_type == "LIMIT" && hf::is_side(path) &&
      hf::is_side(direction) && direction != path) {
    return "单边突破路径仍有效，反向LIMIT必须等待路由确认回测/反转后重新生成";
  }
  const Json& zone = loose::member(route, "breakout_exclusion_zone");
  if (!zone.is_object() || !hf::flag_of(zone, "armed")) return "";
  const std::string zone_direction = hf::upper_of(zone, "direction", "");
  const std::optional<double> lower = plain_number(loose::member(zone, "lower"));
  const std::optional<double> upper = plain_number(loose::member(zone, "upper"));
  // Without a side and ordered positive bounds there is nothing to compare prices with, so such a
  // zone raises no issue.
  if (!lower || !upper || !hf::is_side(zone_direction) || *lower <= 0.0 || *upper <= *lower) return "";

  // The plan's own retest claim is not enough; the route must also have accepted the zone.
  const bool retested = hf::flag_of(zone, "accepted_at_route") &&
                        (_plan_flag_of(_plan_body(plan), "retest_confirmed") || _plan_flag_of(plan, "retest_confirmed"));
  // For a LONG zone from 2000 to 2010, a SHORT is blocked at 2000 and everywhere above, so 2020 is
  // refused and 1995 is not. A LONG is blocked only as a LIMIT inside the zone, bounds included,
  // until the retest is confirmed. A SHORT zone mirrors this, blocking a LONG at or below its
  // upper bound.
  auto blocked = [&](const Json& raw_price, std::string_view side, bool limit) {
    const std::optional<double> price = loose::number(raw_price);
    if (!price || !std::isfinite(*price) || *price <= 0.0 || !hf::is_side(side)) return false;
    if (side != zone_direction) return zone_direction == "LONG" ? *price >= *lower : *price <= *upper;
    return limit && *price >= *lower && *price <= *upper && !retested;
  };

  const std::string exec = loose::upper(loose::trim(execution));
  if (exec == "TRADER" && entry_type == "LIMIT") {
    if (blocked(_plan_value_on_answer(plan, {"entry_price", "trigger_price"}), direction, true)) {
      return "突破排除区内的反向LIMIT或未确认回测的同向LIMIT不得提交";
    }
  }
  // A prefix test, so each execution that starts with MARTINGALE is covered while ANTI_MARTINGALE
  // is not.
  if (exec.rfind("MARTINGALE", 0) == 0) {
    const Json& body_entries = loose::member(_plan_body(plan), "entries");
    // The outer `pending_orders` are read only when the body has no `entries` array; an empty
    // array there still wins and leaves nothing to test.
    const Json& entries = body_entries.is_array() ? body_entries : loose::member(plan, "pending_orders");
    if (entries.is_array()) {
      for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        // With `limit` false, only levels against the breakout can be blocked. One blocked level
        // refuses the whole ladder, not just that level.
        if (blocked(_level_price(entry), hf::upper_of(entry, "side", ""), false)) {
          return "马丁层级进入突破失效区；仅保留区外具有独立结构依据的层级后重新提交";
        }
      }
    }
  }
  return "";
}

// Needs calendar data marked fresh and at most 300 seconds old, an AI1 setup in phase POST_RELEASE
// with both flags and a side, and at least one matching event. A missing age is a refusal.
bool _news_market_entry_allowed(const Json& ai1, const Json& news) {
  if (!ai1.is_object() || !news.is_object()) return false;
  if (loose::text(loose::member(news, "calendar_freshness")) != "fresh_network_data") return false;
  const Json& age_value = loose::member(news, "calendar_age_seconds");
  const std::optional<double> age = age_value.is_null() ? std::nullopt : loose::number(age_value);
  if (!age || !std::isfinite(*age) || *age > 300.0) return false;
  const Json& setup = hf::record_of(ai1, "news_trade_setup");
  if (hf::upper_of(setup, "phase", "") != "POST_RELEASE") return false;
  if (!_plan_flag_of(setup, "structure_confirmed") || !_plan_flag_of(setup, "market_entry_eligible")) return false;
  if (!hf::is_side(hf::upper_of(setup, "direction", ""))) return false;
  for (const Json& event : hf::list_of(news, "nearby_usd_events")) {
    if (!event.is_object()) continue;
    const std::optional<double> minutes = loose::number(loose::member(event, "minutes_from_now"));
    // Both ends of the window are included: -30 and 45 are kept, -31 and 46 are skipped, as is an
    // event without a readable time.
    if (!minutes || !std::isfinite(*minutes) || *minutes < -30.0 || *minutes > 45.0) continue;
    const std::string impact = hf::upper_of(event, "impact", "");
    if (impact != "HIGH" && impact != "HOLIDAY") continue;
    const Json& actual = loose::member(event, "actual");
    // A non-blank `actual` figure is what shows that the event has been published; one such event
    // is enough.
    if (!actual.is_null() && !loose::trim(loose::text(actual)).empty()) return true;
  }
  return false;
}

// Builds a stand-by plan from the local candidate catalogue, limited to what the route allows. An
// empty result means no usable candidate, whether the input was unfit, the route allowed nothing
// or the build failed.
std::optional<Json> _protected_hybrid_local_candidate(const Json& payload, const Json& market, const Json& ai1,
                                                      const Json& route) {
  if (!route.is_object() || !payload.is_object()) return std::nullopt;
  Json allowed = Json::array();
  for (const Json& item : hf::list_of(route, "allowed_strategies")) allowed.push_back(loose::upper_text(item));
  // Only a list holding WAIT alone ends here; WAIT next to another strategy still goes on to the
  // selection.
  if (allowed.empty() || (allowed.size() == 1 && allowed[0] == "WAIT")) return std::nullopt;
  std::optional<QorvCandidate> choice;
  // An exception while building or choosing becomes "no candidate", so this fallback does not
  // itself fail the caller.
  try {
    // Room for the three members, so that adding them moves no member (a growing object copies).
    Json input = loose::copy_with_room(payload, 3);
    input["market"] = market;
    input["ai1"] = ai1;
    input["strategy_route"] = route;
    const QorvCatalogue candidates = build_candidates_for_role("ai2", input, HYBRID_SCOPE);
    choice = select_primary_candidate(candidates, HYBRID_SCOPE, allowed,
                                      loose::upper_text(loose::member(route, "preferred_execution")),
                                      loose::upper_text(loose::member(ai1, "first_leg_direction")));
  } catch (...) {
    return std::nullopt;
  }
  if (!choice || !choice->is_object()) return std::nullopt;
  const std::string execution = normalize_hybrid_execution(loose::member(*choice, "execution"));
  if (execution == "WAIT") return std::nullopt;
  // Works on a copy of the choice. `_provider` and `local_candidate_fallback` mark the plan as
  // local, so later steps can tell it from an AI2 answer.
  Json candidate = *choice;
  candidate["execution"] = execution;
  candidate["action"] = "ALLOW_EA";
  candidate["candidate_id"] = loose::text(loose::member(*choice, "candidate_id"));
  candidate["_provider"] = "local_protected_fallback";
  candidate["local_candidate_fallback"] = true;
  candidate["reason"] =
      "AI2未给出可用主计划，已从本轮确定性路由选择一个带入场、SL、TP和有效期的候选；执行层仍需按最新MT5状态复核";
  return candidate;
}

}  // namespace brightloom::detail
