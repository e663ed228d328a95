/*
 * Maps the program's roles onto typed questions, and the answers back onto plans, assessments and
 * position-management choices. qorv_role_decision builds the candidate catalogue, puts it into
 * both the state and the questions, sends them and hands the reply to _qorv_role_result, which
 * picks a mapper by role. Questions and mappers are joined by question name alone: a name changed
 * on one side makes the mapper use its fallback without an error. The plan and management mappers
 * build the catalogue again from the content and look up the answered id there, so their results
 * start as copies of local candidates.
 */
#include "brightloom/qorv/qorv_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "brightloom/qorv/qorv_client_internal.h"
#include "brightloom/qorv/qorv_planner_internal.h"
#include "brightloom/qorv/qorv_state.h"
#include "brightloom/qorv/qorv_state_internal.h"

namespace brightloom {
namespace {

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

using loose::find_member;

// Lets callers chain lookups without null checks: a missing member, or one that is no object,
// gives a shared empty object. Otherwise the reference leads into `object`, so it must not be kept
// longer than that object lives.
const Json& object_member(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* value = find_member(object, key);
  return value && value->is_object() ? *value : kEmpty;
}

std::string upper_text(const Json& object, std::string_view key) {
  return loose::upper_text(loose::member(object, key));
}

template <std::size_t N>
Json level_array(const std::array<std::string_view, N>& levels) {
  Json out = Json::array();
  for (std::string_view level : levels) out.push_back(std::string(level));
  return out;
}

Json options(std::initializer_list<std::string_view> names) {
  Json out = Json::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

QorvQuestion probability(std::string_view instructions) {
  return _qorv_score_question(instructions, level_array(_QORV_PROBABILITY_LEVELS));
}
QorvQuestion confidence(std::string_view instructions) {
  return _qorv_score_question(instructions, level_array(_QORV_CONFIDENCE_LEVELS));
}

// A blank role counts as ai1, and case and outer blanks do not matter: " AI2 " gives "ai2".
std::string role_key(std::string_view role) {
  std::string key = loose::lower(loose::trim(role));
  return key.empty() ? std::string("ai1") : key;
}

std::string candidate_text_id(const QorvCandidate& candidate) {
  const Json* id = find_member(candidate, "candidate_id");
  return id ? loose::trim(loose::text(*id)) : std::string();
}

// Collects the ids offered as answer options, in catalogue order. Entries that are no objects or
// have a blank id are left out, since nothing could pick them by id. With `skip_martingale`,
// candidates whose execution starts with MARTINGALE go too; the add-on question needs that.
Json catalogue_ids(const QorvCatalogue& candidates, bool skip_martingale) {
  Json ids = Json::array();
  for (const auto& candidate : candidates) {
    if (!candidate.is_object()) continue;
    const std::string id = candidate_text_id(candidate);
    if (id.empty()) continue;
    if (skip_martingale && upper_text(candidate, "execution").starts_with("MARTINGALE")) continue;
    ids.push_back(id);
  }
  return ids;
}

// The note needs a reading marked as fresh: `state` must be exactly the text "LOW" and `fresh` a
// real boolean true. The text "true", the number 1 or a lower-case "low" does not count, so
// doubtful data leaves the instructions unchanged.
bool low_volatility_note_applies(const Json& content, std::string_view scope) {
  if (scope != "trader" && scope != "pure_ai" && scope != "pure_qorv") return false;
  const Json& volatility = object_member(content, "trader_market_volatility");
  const Json* state = find_member(volatility, "state");
  const Json* fresh = find_member(volatility, "fresh");
  return state && state->is_string() && state->get<std::string>() == "LOW" && fresh && fresh->is_boolean() &&
         fresh->get<bool>();
}

constexpr std::string_view kTraderExecutionInstructions =
    "For the current trader strategy, choose one locally protected execution family: direct MARKET, "
    "structure-backed pullback LIMIT, continuation STOP, or a confirmed candidate-zone MARKET. Prefer a "
    "continuation STOP beyond confirmed structure when directional closes and room to the next target support "
    "continuation. Prefer LIMIT only for a genuine retest, not for fading an accepted breakout. Use the selected "
    "timeframe profile for the thesis and the profit horizon. Do not return a waiting strategy for an otherwise "
    "valid analysis.";

// Begins with a blank because it is appended directly to the candidate instructions.
constexpr std::string_view kLowVolatilityNote =
    " In confirmed low volatility, slightly reduce preference for MARKET candidates that merely chase a move "
    "without clear fresh structural confirmation. This is a soft comparison, not a veto and not a request to "
    "substitute another order type. A well-supported MARKET choice remains valid.";

// The question names here are the keys that qorv_regime_assessment reads. Scope changes a single
// question, preferred_execution: the trader scope gets its own instructions and a shorter list
// without the martingale and hedge families.
Json ai1_questions(std::string_view scope) {
  const bool trader = scope == "trader";
  Json q = Json::object();
  q["regime"] = _qorv_choice_question("Select the most likely market background.",
                                      options({"RANGE", "TREND", "TRANSITION", "EXTREME_RISK"}));
  if (trader) {
    q["preferred_execution"] = _qorv_choice_question(
        kTraderExecutionInstructions, options({"DIRECT_MARKET", "TRADER_BREAKOUT", "TRADER_PULLBACK",
                                               "CANDIDATE_ZONE_PULLBACK", "CANDIDATE_ZONE_MARKET"}));
  } else {
    q["preferred_execution"] = _qorv_choice_question(
        "Select one locally protected execution family for the next 30 minutes; do not return a waiting strategy "
        "for an otherwise valid analysis.",
        options({"MARTINGALE", "DIRECT_MARKET", "TRADER_PULLBACK", "TRADER_BREAKOUT", "CANDIDATE_ZONE_PULLBACK",
                 "CANDIDATE_ZONE_MARKET", "HEDGE_STOP", "ANTI_MARTINGALE"}));
  }
  q["preferred_order_type"] = _qorv_choice_question(
      "Select the protected order type; this is a preference only and never a broker command.",
      options({"MARKET", "LIMIT", "STOP_MARKET"}));
  q["first_leg_direction"] = _qorv_choice_question("Select the first likely executable direction or NEUTRAL.",
                                                   options({"LONG", "SHORT", "NEUTRAL"}));
  q["continuation_risk"] = probability("Score one-way continuation risk.");
  q["reversal_risk"] = probability("Score sharp reversal risk.");
  q["breakout_probability"] = probability("Score confirmed breakout probability.");
  q["mean_reversion_probability"] = probability("Score bounded mean-reversion probability.");
  q["candidate_zone_direction"] = _qorv_choice_question("Choose a confirmed candidate-zone direction or NONE.",
                                                        options({"LONG", "SHORT", "NONE"}));
  // Asks about the current quote, because together with the direction and the confirmation this
  // score decides market_entry_eligible in qorv_regime_assessment.
  q["candidate_zone_probability"] =
      probability("Score probability that the current quote is inside a confirmed executable candidate zone.");
  q["candidate_zone_confirmation"] = _qorv_choice_question(
      "Confirm only when both local structure and entry rejection or acceptance are visible.",
      options({"CONFIRMED", "UNCONFIRMED"}));
  q["range_edge_direction"] = _qorv_choice_question("Choose the likely range-edge breakout direction or NONE.",
                                                    options({"LONG", "SHORT", "NONE"}));
  q["range_edge_confirmation"] = _qorv_choice_question("Confirm only when price structure supports a breakout watch.",
                                                       options({"CONFIRMED", "UNCONFIRMED"}));
  q["confidence"] = confidence("Score confidence in this structured assessment.");
  return q;
}

// Builds the questions that qorv_plan_choice reads. The ids offered are those of the catalogue
// passed in, so the service chooses among local candidates and is not asked for prices.
Json ai2_questions(const Json& content, const QorvCatalogue& candidates, std::string_view scope) {
  Json ids = catalogue_ids(candidates, false);
  // A choice without options would be refused by _validate_qorv_questions and the whole request
  // would fail, so an empty catalogue still offers one option.
  if (ids.empty()) ids.push_back("NONE");
  // NONE comes first and is present whatever the catalogue holds, which makes the add-on optional
  // and keeps the option list from being empty.
  Json async_ids = options({"NONE"});
  for (const auto& id : catalogue_ids(candidates, true)) async_ids.push_back(id);
  std::string candidate_instructions =
      "Compare the local entry, stop, target and expiry with the live quote and AI1. Choose exactly one supported "
      "candidate when the cycle is valid; never invent an ID or price.";
  if (low_volatility_note_applies(content, scope)) candidate_instructions += kLowVolatilityNote;

  Json q = Json::object();
  q["execution"] = _qorv_choice_question(
      "Choose an executable protected plan; use SAFE_EXIT only for an existing dangerous position. Do not return a "
      "waiting action when a listed local candidate is valid.",
      options({"ALLOW_EA", "SAFE_EXIT"}));
  q["direction"] = _qorv_choice_question("Choose the allowed direction or NONE.", options({"LONG", "SHORT", "BOTH", "NONE"}));
  q["risk_level"] = _qorv_choice_question("Choose the risk level.", options({"LOW", "MEDIUM", "HIGH", "EXTREME"}));
  q["candidate_id"] = _qorv_choice_question(candidate_instructions, ids);
  q["async_candidate_id"] = _qorv_choice_question(
      "Optionally choose one different non-martingale local add-on candidate, or NONE. Never invent an ID or price.",
      async_ids);
  q["confidence"] = confidence("Score confidence in the selected local plan.");
  q["estimated_fill_probability"] = probability("Score the selected candidate's fill probability.");
  q["estimated_target_before_stop_probability"] =
      probability("Score probability of target before stop for the selected candidate.");
  return q;
}

// Asks one of two sets, depending on the kind of context. A martingale closing is asked for
// recovery odds and time, read by qorv_closing_assessment; other kinds are asked to pick a
// management candidate, read by qorv_management_choice.
Json ai4_questions(const Json& content, const QorvCatalogue& candidates) {
  Json q = Json::object();
  if (ai4_context_kind(content) == "martingale_closing") {
    q["recovery_probability"] = probability(
        "Estimate probability of reaching the configured safe-loss target before material deterioration.");
    q["target_reachability"] = probability("Estimate reachability of the configured safe-loss target.");
    q["breakeven_probability"] =
        probability("Estimate probability of reaching breakeven or profit before material deterioration.");
    q["adverse_move_risk"] =
        _qorv_choice_question("Classify near-term adverse-move risk.", options({"LOW", "MEDIUM", "HIGH", "EXTREME"}));
    // The answer is a position in this level list, and qorv_closing_assessment turns it into
    // minutes through its own table kMinutes. The two tables have to agree in length and order, or
    // the minutes would be wrong without any error.
    q["expected_recovery_minutes"] = _qorv_score_question("Estimate bounded minutes to the configured target.",
                                                          level_array(_QORV_RECOVERY_MINUTE_LEVELS));
    q["confidence"] = confidence("Score confidence in this recovery assessment.");
    return q;
  }
  Json actions = catalogue_ids(candidates, false);
  // Keeps the option list valid when there are no candidates; HOLD is also the id that
  // qorv_management_choice assumes when nothing was answered.
  if (actions.empty()) actions.push_back("HOLD");
  q["action"] = _qorv_choice_question("Choose one local risk-reduction candidate only; never widen protection.", actions);
  q["urgency"] = probability("Score urgency.");
  q["confidence"] = confidence("Score confidence in the selected action.");
  q["target_reachability"] = probability("Score probability of reaching the existing target before the existing stop.");
  q["stop_hit_probability"] = probability("Score probability of reaching the existing stop before the target.");
  q["structure_status"] = _qorv_choice_question("Classify the original thesis using current price structure only.",
                                                options({"VALID", "WEAKENING", "INVALIDATED"}));
  q["adverse_acceptance"] = _qorv_choice_question(
      "Confirm adverse acceptance only after multi-bar structure or equivalent independent evidence.",
      options({"CONFIRMED", "UNCONFIRMED"}));
  q["confirmed_one_way_breakout"] = _qorv_choice_question(
      "Confirm only an accepted one-way breakout, not one candle or a forecast.", options({"CONFIRMED", "UNCONFIRMED"}));
  q["fill_before_expiry_probability"] = probability(
      "For pending orders, score fill probability before expiry; otherwise use current target reachability.");
  // Offers the same ids as `action`. The mapper reads this answer first and turns to `action` when
  // it is empty.
  q["candidate_id"] = _qorv_choice_question("Choose exactly one local candidate ID. Never invent an ID or price.", actions);
  return q;
}

// A whole number of a level setting, or nullopt when the value is not a number.
std::optional<std::int64_t> whole_number(const Json& value) {
  const std::optional<double> number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // The clamp comes before the cast, because casting a double outside the range of the integer
  // type is undefined. The bounds are far beyond the limits applied by the callers, so they change
  // no result there.
  return static_cast<std::int64_t>(std::clamp(std::trunc(*number), -1e15, 1e15));
}

// A reply without an `answers` object reads as an empty one, so the mappers run through on their
// fallbacks.
const Json& answers_of(const Json& reply) { return object_member(reply, "answers"); }

// _qorv_choice keeps the letter case of the answer, while the mappers compare with upper-case
// names; "long" has to count as LONG.
std::string upper_choice(const Json& answers, std::string_view name, std::string_view fallback) {
  return loose::upper(_qorv_choice(answers, name, fallback));
}

Json text_list(std::initializer_list<std::string_view> items) { return options(items); }

// The strategy kind by which route filters and preferences judge a candidate.
std::string candidate_kind(const QorvCandidate& candidate) {
  // The execution prefix is looked at before strategy_kind, so a candidate whose execution starts
  // with MARTINGALE is judged as MARTINGALE whatever its strategy_kind says.
  if (upper_text(candidate, "execution").starts_with("MARTINGALE")) return "MARTINGALE";
  return upper_text(candidate, "strategy_kind");
}

bool same_id(const std::string& a, const std::string& b) { return loose::lower(loose::trim(a)) == loose::lower(loose::trim(b)); }

}  // namespace

// Roles other than ai2 and ai4 get the ai1 questions, and _qorv_role_result sends them to the
// matching regime mapper by the same rule. A new role has to be added in both places.
Json _qorv_questions(std::string_view role_in, const Json& content, const QorvCatalogue& candidates,
                     std::string_view scope_in) {
  const std::string role = role_key(role_in);
  const std::string scope = loose::lower(loose::trim(scope_in));
  if (role == "ai2") return ai2_questions(content, candidates, scope);
  if (role == "ai4") return ai4_questions(content, candidates);
  return ai1_questions(scope);
}

// Works out the number of levels for LONG and SHORT: a general limit from the controls, lowered by
// the route's cap for that side. With max_pending_per_side 8 and caps of 3 for LONG and 12 for
// SHORT, the result is 3 and 8, as a cap cannot raise the general limit.
Json _qorv_martingale_level_limits(const Json& content) {
  Json route = Json::object();
  // The route given directly has precedence. An empty one counts as missing, so the classifier's
  // nested route is still tried.
  if (const Json* direct = find_member(content, "strategy_route"); direct && direct->is_object() && !direct->empty()) {
    route = *direct;
  } else if (const Json* classifier = find_member(content, "deterministic_classifier");
             classifier && classifier->is_object()) {
    if (const Json* nested = find_member(*classifier, "strategy_route"); nested && nested->is_object()) route = *nested;
  }

  Json controls = Json::object();
  const Json* trajectory_settings = nullptr;
  if (const Json* trajectory = find_member(content, "probability_trajectory")) {
    trajectory_settings = find_member(*trajectory, "martingale_ai_settings");
  }
  // The first non-empty object wins as a whole; settings from several sources are not merged. The
  // entries may be null pointers, which the loop skips.
  for (const Json* candidate : {find_member(content, "hybrid_controls"), find_member(content, "martingale_ai_settings"),
                                trajectory_settings}) {
    if (candidate && candidate->is_object() && !candidate->empty()) {
      controls = *candidate;
      break;
    }
  }

  std::int64_t configured = 5;
  // Zero, null or an absent value keeps the default 5. Other numbers are held within 1..100, so -3
  // gives 1 and 250 gives 100; a value that is no number gives 5 again.
  if (const Json* value = find_member(controls, "max_pending_per_side"); value && loose::truthy(*value)) {
    const auto number = whole_number(*value);
    configured = number ? std::clamp<std::int64_t>(*number, 1, 100) : 5;
  }

  Json limits = Json::object();
  const Json& caps = object_member(route, "max_levels_by_side");
  for (std::string_view side : {"LONG", "SHORT"}) {
    std::int64_t cap = configured;
    // Unlike above, zero is read as a number here and gives 1; null or a missing side means no cap
    // of its own.
    if (const Json* value = find_member(caps, side); value && !value->is_null()) {
      const auto number = whole_number(*value);
      // std::clamp needs a lower bound no greater than the upper one, which holds because
      // `configured` is at least 1.
      cap = number ? std::clamp<std::int64_t>(*number, 1, configured) : configured;
    }
    limits[std::string(side)] = cap;
  }
  return limits;
}

// Turns the ai1 answers into one flat assessment. Choices are compared in upper case and scores
// are brought to 0..100; an unanswered score gives 50, a middle value, apart from the candidate
// zone's. Some fields share one answer, because fewer questions are asked than fields are filled.
RegimeAssessment qorv_regime_assessment(const Json& content, const Json& reply, std::string_view scope_in) {
  const std::string scope = loose::lower(loose::trim(scope_in));
  const Json& answers = answers_of(reply);
  std::string regime = upper_choice(answers, "regime", "TRANSITION");
  // A regime outside the four offered ones is replaced, so readers of the result meet known names.
  if (regime != "RANGE" && regime != "TREND" && regime != "TRANSITION" && regime != "EXTREME_RISK") {
    regime = "TRANSITION";
  }
  const std::string preferred = upper_choice(answers, "preferred_execution", scope == "trader" ? "TRADER_PULLBACK" : "MARTINGALE");
  const std::string order_type = upper_choice(answers, "preferred_order_type", "LIMIT");
  const std::string first_leg = upper_choice(answers, "first_leg_direction", "NEUTRAL");
  const double continuation = _qorv_score(answers, "continuation_risk", 50);
  const double reversal = _qorv_score(answers, "reversal_risk", 50);
  const double breakout = _qorv_score(answers, "breakout_probability", 50);
  const double mean_reversion = _qorv_score(answers, "mean_reversion_probability", 50);
  const double confidence_score = _qorv_score(answers, "confidence", 50);

  std::string zone_direction = upper_choice(answers, "candidate_zone_direction", "NONE");
  if (zone_direction != "LONG" && zone_direction != "SHORT") zone_direction = "NONE";
  // The fallback is 0 and not 50, so an unanswered probability stays below the threshold for a
  // market entry.
  const double zone_probability = _qorv_score(answers, "candidate_zone_probability", 0);
  const bool zone_confirmed = upper_choice(answers, "candidate_zone_confirmation", "UNCONFIRMED") == "CONFIRMED";
  std::string edge_direction = upper_choice(answers, "range_edge_direction", "NONE");
  if (edge_direction != "LONG" && edge_direction != "SHORT") edge_direction = "NONE";
  const bool edge_confirmed = upper_choice(answers, "range_edge_confirmation", "UNCONFIRMED") == "CONFIRMED";

  Json zone = Json::object();
  zone["direction"] = zone_direction;
  zone["probability"] = zone_probability;
  // The question asks for structure and entry together, so its one answer fills both flags.
  zone["structure_confirmed"] = zone_confirmed;
  zone["entry_confirmed"] = zone_confirmed;
  // Three conditions must hold together. On a five-level scale, score 2 gives 50 and fails, while
  // score 3 gives 75 and passes if the zone is also CONFIRMED with direction LONG or SHORT.
  zone["market_entry_eligible"] = zone_confirmed && zone_probability >= 60 && zone_direction != "NONE";
  Json edge = Json::object();
  edge["direction"] = edge_direction;
  edge["structure_confirmed"] = edge_confirmed;
  // There is no separate question for the edge's probability; the general breakout score stands in
  // for it.
  edge["probability"] = breakout;

  Json out = Json::object();
  out["regime"] = regime;
  out["confidence"] = confidence_score;
  // The continuation score also fills one_way_risk and continuation_risk, and the mean-reversion
  // score fills range_probability as well as its own field. The trend and range values are
  // separate scores and need not add up to 100.
  out["trend_probability"] = continuation;
  out["range_probability"] = mean_reversion;
  out["one_way_risk"] = continuation;
  out["continuation_risk"] = continuation;
  out["reversal_risk"] = reversal;
  out["breakout_probability"] = breakout;
  out["mean_reversion_probability"] = mean_reversion;
  out["preferred_execution"] = preferred;
  out["preferred_order_type"] = order_type;
  out["first_leg_direction"] = first_leg;
  out["martingale_max_levels"] = _qorv_martingale_level_limits(content);
  out["candidate_zone"] = std::move(zone);
  out["range_edge_breakout"] = std::move(edge);
  out["supporting_evidence"] = text_list({"Qorv结构化评估已返回"});
  out["contrary_evidence"] = Json::array();
  out["invalidation"] = "由现有确定性结构和执行层继续复核";
  // Rounding comes before the cast, which would otherwise cut the fraction: 62.7 shows as 63%, and
  // a half goes to the even number, so 62.5 shows as 62%.
  out["summary"] = "Qorv结构化判断：" + regime + "，首选" + preferred + "，单边延续风险" +
                   std::to_string(static_cast<long long>(loose::round_half_even(continuation, 0))) + "%。";
  out["_provider"] = "qorv";
  out["_raw_decisions"] = reply;
  return out;
}

// Settles on one candidate, or on none, in a fixed order: the answered id if the route permits it,
// else a non-martingale add-on the service named, else a local fallback. SAFE_EXIT shuts off the
// replacements and leads to a refusal. The blocks below depend on this order, since later ones
// overwrite `chosen`, `fallback` and `execution`.
Json qorv_plan_choice(const Json& content, const Json& reply, std::string_view scope_in) {
  std::string scope = loose::lower(loose::trim(scope_in));
  if (scope.empty()) scope = "trader";
  const Json& answers = answers_of(reply);

  // An unanswered or unknown execution counts as PAUSE_EA, so unclear text cannot by itself stand
  // for permission; a candidate is still needed further down.
  std::string execution = upper_choice(answers, "execution", "PAUSE_EA");
  if (execution != "ALLOW_EA" && execution != "PAUSE_EA" && execution != "SAFE_EXIT") execution = "PAUSE_EA";
  const bool safe_exit = execution == "SAFE_EXIT";
  const std::string direction = upper_choice(answers, "direction", "NONE");

  const QorvCatalogue catalogue = build_candidates_for_role("ai2", content, scope);
  const Json* allowed_value = find_member(object_member(content, "strategy_route"), "allowed_strategies");
  const Json allowed = allowed_value && allowed_value->is_array() ? *allowed_value : Json::array();
  std::vector<std::string> allowed_set;
  for (const auto& item : allowed) {
    const std::string name = loose::upper_text(item);
    if (!name.empty()) allowed_set.push_back(name);
  }
  // An empty list means that the route sets no filter, and a list containing WAIT is not used as a
  // filter either.
  const bool route_filters =
      !allowed_set.empty() && std::find(allowed_set.begin(), allowed_set.end(), "WAIT") == allowed_set.end();

  const std::string answered_id = _qorv_choice(answers, "candidate_id", "");
  std::optional<QorvCandidate> chosen = candidate_by_id(catalogue, Json(answered_id));
  // An existing candidate of a kind outside the route is dropped here, which opens the way to the
  // add-on or the fallback just as an unknown id does.
  if (chosen && route_filters &&
      std::find(allowed_set.begin(), allowed_set.end(), candidate_kind(*chosen)) == allowed_set.end()) {
    chosen.reset();
  }

  const std::string async_id = _qorv_choice(answers, "async_candidate_id", "NONE");
  const std::optional<QorvCandidate> addon = candidate_by_id(catalogue, Json(async_id));
  const bool addon_is_trader = addon && !upper_text(*addon, "execution").starts_with("MARTINGALE");
  // Has to be decided before the fallback below may fill `chosen`; tested afterwards, it would
  // come out false whenever a fallback was found and the service's own add-on would be lost.
  const bool promoted = !safe_exit && !chosen && addon_is_trader;

  bool fallback = false;
  if (!safe_exit && !chosen) {
    const std::string preferred = upper_choice(answers, "preferred_execution", "");
    // The service named no usable main candidate, so a local selection is made from the same
    // catalogue, given the route's list and the answered preference and direction.
    chosen = select_primary_candidate(catalogue, scope, allowed, preferred, direction);
    if (chosen) {
      fallback = true;
      execution = "ALLOW_EA";
    }
  }
  // The add-on replaces a fallback chosen just above, because it was named by the service.
  // Clearing `fallback` keeps the id and the reason below in line with that.
  if (promoted) {
    chosen = addon;
    fallback = false;
    execution = "ALLOW_EA";
  }
  bool pause_overridden = false;
  // Reached with a pause when the service's own id was accepted, as the fallback and the promotion
  // have already set ALLOW_EA. A valid named candidate outweighs the pause word.
  if (!safe_exit && chosen && execution != "ALLOW_EA") {
    execution = "ALLOW_EA";
    pause_overridden = true;
  }

  // A candidate that gets here without ALLOW_EA can do so through SAFE_EXIT alone, since the step
  // above changed other values. An ALLOW_EA without a candidate also ends here and is reported as
  // PAUSE_EA.
  if (execution != "ALLOW_EA" || !chosen) {
    Json refusal = Json::object();
    refusal["execution"] = safe_exit ? "SAFE_EXIT" : "PAUSE_EA";
    refusal["action"] = "NO_TRADE";
    refusal["direction"] = direction;
    refusal["confidence"] = _qorv_score(answers, "confidence", 50);
    refusal["reason"] = chosen ? "Qorv请求安全退出当前风险" : "没有可通过本地保护校验的候选；保持安全暂停";
    refusal["candidate_id"] = answered_id;
    refusal["_provider"] = "qorv";
    refusal["_raw_decisions"] = reply;
    return refusal;
  }

  // Starts from a copy of the local candidate, so members not overwritten below, among them any
  // prices it holds, stay as they were built locally.
  QorvPlanChoice out = *chosen;
  const Json* own_execution = find_member(out, "execution");
  out["execution"] = own_execution && loose::truthy(*own_execution) ? *own_execution : Json("TRADER");
  const Json* own_direction = find_member(out, "direction");
  // The candidate's own direction stands; the answered one fills a gap and does not turn a LONG
  // candidate into a SHORT one.
  if (!own_direction || !loose::truthy(*own_direction)) out["direction"] = direction;
  // After a fallback the answered id does not name the plan, so the id has to come from the
  // candidate itself.
  if (fallback) {
    out["candidate_id"] = candidate_text_id(*chosen);
  } else {
    out["candidate_id"] = promoted ? async_id : answered_id;
  }
  // Three sources in turn: the answered score, the candidate's own value, then 55. With no answer
  // and a candidate value of 62 the result is 62. The two estimates below work alike, with 50 and
  // 55 as their last resort.
  out["confidence"] = _qorv_score(answers, "confidence", _qorv_finite_number(out.value("confidence", Json()), 55));
  out["estimated_fill_probability"] = _qorv_score(
      answers, "estimated_fill_probability", _qorv_finite_number(out.value("estimated_fill_probability", Json()), 50));
  out["estimated_target_before_stop_probability"] =
      _qorv_score(answers, "estimated_target_before_stop_probability",
                  _qorv_finite_number(out.value("estimated_target_before_stop_probability", Json()), 55));
  const Json* own_reason = find_member(out, "reason");
  out["reason"] = own_reason && loose::truthy(*own_reason) ? loose::text(*own_reason) : std::string("Qorv选择本地合法候选");
  // At most one of the three flags holds here: a promotion clears the fallback, and both set
  // ALLOW_EA, which rules out the override. Its reason replaces the candidate's own text.
  if (fallback) {
    out["local_candidate_fallback"] = true;
    out["reason"] = "Qorv未直接选择候选，已按当前路由选择一个本地受保护计划；执行层继续复核";
  }
  if (promoted) {
    out["async_candidate_promoted"] = true;
    out["reason"] = "Qorv主候选为空，已提升合法异步交易员候选；价格与风控仍由本地执行层决定";
  }
  if (pause_overridden) {
    out["provider_pause_overridden"] = true;
    out["reason"] = "Qorv返回旧版暂停值，但本地已有完整受保护候选；已归一为执行并继续经过执行层复核";
  }
  out["_provider"] = "qorv";
  out["_raw_decisions"] = reply;

  // The add-on travels beside the main plan in the hybrid scope alone. The id comparison ignores
  // case and outer blanks and keeps a promoted add-on from being listed a second time.
  if (scope == "hybrid" && addon_is_trader && !same_id(candidate_text_id(*addon), loose::text(out["candidate_id"]))) {
    out["async_plans"] = Json::array({*addon});
  }
  // For this scope the result carries an order list in any case: a missing one, or one that is no
  // array, becomes empty. The expiry falls to 30 minutes when missing or null, while a zero is
  // kept.
  if (scope == "martingale") {
    out["action"] = "ALLOW_EA";
    const Json* levels = find_member(out, "pending_orders");
    out["pending_orders"] = levels && levels->is_array() ? *levels : Json::array();
    const Json* expiry = find_member(out, "expires_minutes");
    out["pending_expiry_minutes"] = expiry && !expiry->is_null() ? *expiry : Json(30);
  }
  return out;
}

// Combines two sources: prices, direction and distance come from the local account exposure, while
// probabilities and minutes come from the answers. Missing probabilities of recovery and breakeven
// count as 0 and not as 50, so silence does not look like a fair chance.
ClosingAssessment qorv_closing_assessment(const Json& content, const Json& reply) {
  const Json& answers = answers_of(reply);
  const Json& exposure = object_member(content, "account_exposure");
  const double target = _qorv_finite_number(content.is_object() ? content.value("configured_recovery_target", Json()) : Json(), -60);
  // Some exposure fields are calculated for a target of -60 alone. The tolerance accepts -60.005
  // as that target; for -50 these fields are ignored, and the target price and the distance stay
  // 0.
  const bool minus_60 = std::fabs(target - (-60.0)) <= 0.01;
  auto exposure_number = [&](std::string_view key) {
    const Json* value = find_member(exposure, key);
    return value ? _qorv_finite_number(*value, 0) : 0.0;
  };

  const double configured_price = minus_60 ? exposure_number("target_price_to_minus_60") : 0.0;
  double reference_price = 0.0;
  // Ordered by preference: the recovery reference first, if it fits the target, then bid, then
  // ask. A zero price counts as missing and the search goes on; the first other value ends it.
  for (std::string_view key : {"recovery_reference_price_to_minus_60", "current_symbol_bid", "current_symbol_ask"}) {
    if (key == "recovery_reference_price_to_minus_60" && !minus_60) continue;
    const Json* value = find_member(exposure, key);
    if (value && loose::truthy(*value)) {
      reference_price = _qorv_finite_number(*value, 0);
      break;
    }
  }
  const double recovery = std::clamp(_qorv_score(answers, "recovery_probability", 0), 0.0, 100.0);
  // An unanswered reachability takes the recovery probability, which is asked about the same
  // configured target.
  const double reachability = std::clamp(_qorv_score(answers, "target_reachability", recovery), 0.0, 100.0);
  const double breakeven = std::clamp(_qorv_score(answers, "breakeven_probability", 0), 0.0, 100.0);

  // Minutes for the level positions 0 to 4, in the order of the question's levels.
  static constexpr std::array<double, 5> kMinutes = {5, 15, 30, 60, 180};
  // An unanswered index gives 2, that is 30 minutes. The clamp keeps the table access below within
  // its five entries.
  const double index = std::clamp(_qorv_score_index(answers, "expected_recovery_minutes", 2), 0.0, 4.0);
  const auto lower = static_cast<std::size_t>(std::floor(index));
  double minutes = kMinutes[lower];
  // Interpolates between neighbouring entries: index 2.5 gives 30 + 0.5 * (60 - 30) = 45, and 3.25
  // gives 60 + 0.25 * (180 - 60) = 90. The last entry has no neighbour, so index 4 must skip this
  // step and stays at 180.
  if (lower < kMinutes.size() - 1) minutes += (index - static_cast<double>(lower)) * (kMinutes[lower + 1] - kMinutes[lower]);
  const auto expected_minutes =
      static_cast<std::int64_t>(std::clamp(loose::round_half_even(minutes, 0), 1.0, 180.0));

  const Json* direction = find_member(exposure, "required_move_direction_to_minus_60");
  Json out = Json::object();
  out["source"] = content.is_object() ? content.value("analysis_source", Json()) : Json();
  out["symbol"] = content.is_object() ? content.value("analysis_symbol", Json()) : Json();
  out["configured_safe_loss_target"] = target;
  out["current_reference_price"] = reference_price;
  out["configured_target_price"] = configured_price;
  out["required_direction"] = direction && !direction->is_null() ? *direction : Json("UNAVAILABLE");
  out["required_distance_usd"] = minus_60 ? exposure_number("required_price_move_to_minus_60") : 0.0;
  out["target_reachability"] = reachability;
  // Holds the answer for whichever target is configured, although the key speaks of -60.
  out["recovery_to_minus_60_probability"] = recovery;
  out["target_floating_profit"] = target;
  out["most_likely_recovery_price"] = configured_price;
  out["recommended_exit_floating_profit"] = target;
  out["recommended_target_reach_probability"] = reachability;
  out["breakeven_or_profit_reach_probability"] = breakeven;
  out["expected_recovery_minutes"] = expected_minutes;
  // Silence counts as HIGH, so a missing answer does not read as low risk.
  out["adverse_move_risk"] = upper_choice(answers, "adverse_move_risk", "HIGH");
  out["supporting_evidence"] = text_list({"Qorv structured recovery assessment"});
  out["contrary_evidence"] = Json::array();
  out["retrospective_calibration_used"] = false;
  out["confidence"] = _qorv_score(answers, "confidence", 50);
  out["reason"] = "Qorv assessed the configured recovery target; the controller retains exit authority.";
  out["_provider"] = "qorv";
  out["_raw_decisions"] = reply;
  return out;
}

// Looks for a candidate in three steps: the answered id, the neutral id for this kind of context,
// then a placeholder built here. The result therefore has an action to work with even if the
// catalogue is empty. The answers are then laid over the copy of that candidate.
QorvManagementChoice qorv_management_choice(const Json& content, const Json& reply, std::string_view scope_in) {
  const std::string scope = loose::lower(loose::trim(scope_in));
  const Json& answers = answers_of(reply);
  const std::string kind = ai4_context_kind(content, scope);
  const QorvCatalogue catalogue = build_candidates_for_role("ai4", content, scope);

  std::string answered = _qorv_choice(answers, "candidate_id", "");
  if (answered.empty()) answered = _qorv_choice(answers, "action", "");
  if (answered.empty()) answered = "HOLD";
  std::string fallback_id = "HOLD";
  // The neutral choice has another id in different contexts; it is looked up in the catalogue, so
  // it must be spelled as the candidates spell it.
  if (kind == "martingale_position") {
    fallback_id = "HOLD_STOP";
  } else if (contains(kind, "pending")) {
    fallback_id = "KEEP_PENDING";
  }

  std::optional<QorvCandidate> selected = candidate_by_id(catalogue, Json(answered));
  if (!selected) selected = candidate_by_id(catalogue, Json(fallback_id));
  if (!selected) {
    QorvCandidate placeholder = Json::object();
    placeholder["action"] = fallback_id;
    placeholder["reason"] = "未选择合法仓位管理候选";
    selected = std::move(placeholder);
  }

  QorvManagementChoice out = *selected;
  // Falls back to the candidate's own urgency and then to 0. The confidence below falls back to
  // this value in turn.
  const double urgency = _qorv_score(answers, "urgency", _qorv_finite_number(out.value("urgency", Json()), 0));
  const double reachability = _qorv_score(answers, "target_reachability", 50);
  const double stop_hit = _qorv_score(answers, "stop_hit_probability", 50);
  const std::string structure = upper_choice(answers, "structure_status", "VALID");
  const bool adverse = upper_choice(answers, "adverse_acceptance", "UNCONFIRMED") == "CONFIRMED";
  const bool breakout = upper_choice(answers, "confirmed_one_way_breakout", "UNCONFIRMED") == "CONFIRMED";

  out["candidate_id"] = answered;
  out["urgency"] = urgency;
  out["confidence"] = _qorv_score(answers, "confidence", urgency);
  out["tp_reachability"] = reachability;
  out["target_reach_probability"] = reachability;
  out["stop_hit_probability"] = stop_hit;
  out["fill_before_expiry_probability"] = _qorv_score(answers, "fill_before_expiry_probability", 50);
  // WEAKENING still counts as valid structure; the flags change at INVALIDATED alone. An
  // unanswered or unknown status is treated as VALID.
  out["structure_still_valid"] = structure != "INVALIDATED";
  out["hard_invalidation_confirmed"] = structure == "INVALIDATED";
  out["original_thesis_status"] =
      structure == "INVALIDATED" ? "invalidated" : (structure == "WEAKENING" ? "weakening" : "valid");
  out["adverse_acceptance_confirmed"] = adverse;
  out["confirmed_one_way_breakout"] = breakout;
  out["probability_direction"] = breakout || adverse ? "rising" : "flat";
  // A confirmed breakout lifts the value to at least 75: a stop probability of 40 gives 75, and 80
  // stays 80. Without a breakout the stop probability is used as it is.
  out["next_30m_large_trend_probability"] = breakout && stop_hit < 75 ? 75.0 : stop_hit;
  out["protective_urgency"] = urgency >= 85;
  // Higher urgency brings the next review closer: 80 and above gives 1 minute, 55 up to 80 gives
  // 3, less gives 5. The protective flag above starts later, at 85, so 82 is reviewed after a
  // minute without being flagged.
  out["next_review_minutes"] = urgency >= 80 ? 1 : (urgency >= 55 ? 3 : 5);
  out["evidence"] = Json::array();
  out["supporting_evidence"] = Json::array();
  out["_provider"] = "qorv";
  out["_raw_decisions"] = reply;
  return out;
}

Json _qorv_role_result(const ProviderRecord& provider, std::string_view role_in, const Json& state, const Json& reply) {
  const std::string role = role_key(role_in);
  // The scope travels in the record under `_scope`, where qorv_role_decision puts it; without it
  // the mappers get an empty scope.
  const Json* scope_value = find_member(provider, "_scope");
  const std::string scope = scope_value ? loose::lower(loose::trim(loose::text(*scope_value))) : std::string();
  const Json content = _qorv_content(state);
  if (role == "ai2") return qorv_plan_choice(content, reply, scope);
  if (role == "ai4") {
    if (ai4_context_kind(content, scope) == "martingale_closing") return qorv_closing_assessment(content, reply);
    return qorv_management_choice(content, reply, scope);
  }
  return qorv_regime_assessment(content, reply, scope);
}

// Runs one decision from content to mapped result. State and questions are made from the same
// catalogue, so the ids offered as options belong to the candidates described in the state. Errors
// of the request pass through to the caller, and no mapping takes place then.
Json qorv_role_decision(const ProviderRecord& record, std::string_view role_in, std::string_view scope_in,
                        const Json& content, const AiRequestOptions& options, const QorvClient* client) {
  const std::string role = role_key(role_in);
  const std::string scope = loose::lower(loose::trim(scope_in));
  const QorvCatalogue candidates = build_candidates_for_role(role, content, scope);
  QorvState state;
  state.role = role;
  state.content = content;
  Json rows = Json::array();
  for (const auto& candidate : candidates) rows.push_back(candidate);
  state.candidate_catalog = _qorv_candidate_catalog(rows);
  const Json questions = _qorv_questions(role, content, candidates, scope);

  QorvCallOptions call;
  call.timeout_seconds = options.timeout_seconds;
  call.display_only = options.display_only;
  call.direct_connection = options.direct_connection;
  // A null client means the shared one with the real network; passing a client lets a caller
  // supply its own transport and pause.
  const Json reply = client ? client->request(record, role, state.to_json(), questions, call)
                            : request_qorv_decisions(record, role, state.to_json(), questions, call);
  // The scope is added to a copy after the request, so the caller's record stays as it was and the
  // client does not see this extra member.
  ProviderRecord mapped = record.is_object() ? record : Json::object();
  mapped["_scope"] = scope;
  return _qorv_role_result(mapped, role, content, reply);
}

void install_qorv_route() {
  // The lambda captures nothing and passes no client, so decisions routed this way use the shared
  // client and the registration depends on no object's lifetime.
  set_decision_service_route([](const ProviderRecord& record, const std::string& role, const std::string& scope,
                                const Json& content, const AiRequestOptions& options) {
    return qorv_role_decision(record, role, scope, content, options);
  });
}

}  // namespace brightloom
