/*
 * Puts typed questions to the decision service and turns its answers into a decision object. A
 * request first confirms that the provider settings still select the service, then builds either
 * the assessment questions for AI1 or a choice among candidate ids, sends them with the full
 * state, and maps the answer back. For a choice the answer supplies only an id and a confidence:
 * the plan itself is copied from the caller's candidate with that id, and an id that matches none
 * ends as NO_TRADE. The text helpers supply option descriptions for the service and the Chinese
 * reason shown with the result.
 */
#include "brightloom/qorv_exchange/client.h"

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"

namespace brightloom::qorv_exchange {

namespace {

// Passed to both confidence questions, ordered from lowest to highest.
const Json kLevels = Json::array({"very low", "low", "medium", "high", "very high"});

constexpr std::string_view kAi2Instructions =
    "Select the best actionable plan from the supplied larger-timeframe candidates after comparing structure, net "
    "reward/risk and current evidence. LIMIT, MARKET and STOP have equal standing; neither family nor candidate "
    "count gives priority. A neutral AI1 direction is context, not a veto. Valid plans do not require certainty or "
    "perfect conditions. Choose NONE only when concrete contrary evidence makes every supplied plan unsuitable; "
    "uncertainty alone is not a reason to wait. Do not replace a thesis to compensate for execution restrictions.";
constexpr std::string_view kAi4Instructions =
    "Manage the actual owned order or position. Choose HOLD while its thesis and protection remain valid; a pending "
    "order can remain for its original lifetime, up to one hour. A scheduled five-minute review or elapsed review "
    "interval alone is not a cancellation reason. Retain a reachable pending entry while its structural thesis "
    "remains valid. Cancel only on concrete invalidation, lost reachability, or material adverse evidence. Local "
    "invalidation lines and the original expiry remain binding; HOLD never renews them. Choose another supplied "
    "action only when current evidence justifies that change.";
constexpr std::string_view kNoneDescription = "Wait: concrete contrary evidence rules out every supplied entry plan.";

// Strings get single quotes without escaping and the rest is compact JSON, so the result is a
// description to be read and not JSON to be parsed.
std::string value_text(const Json& value) {
  if (value.is_string()) return "'" + value.get<std::string>() + "'";
  return loose::dump_compact(value);
}

// An unknown type gives an empty text, so the reason sentence simply lacks that word. action_text
// differs: it falls back to a general phrase.
std::string family_text(const std::string& type) {
  if (type == "LIMIT") return "限价";
  if (type == "MARKET") return "市价";
  if (type == "STOP_MARKET") return "突破";
  return "";
}

std::string side_text(const std::string& side) {
  if (side == "LONG") return "做多";
  if (side == "SHORT") return "做空";
  return "";
}

std::string action_text(const std::string& action) {
  if (action == "HOLD") return "继续持有";
  if (action == "MOVE_STOP") return "移动止损";
  if (action == "MOVE_TP") return "调整止盈";
  if (action == "CANCEL_PENDING") return "撤销挂单";
  if (action == "CLOSE") return "平仓";
  return "管理计划";
}

}  // namespace

std::string candidate_description(const Json& candidate) {
  std::string out = "{";
  bool first = true;
  for (const char* key : {"entry_type", "side", "entry_price", "stop_price", "take_profit_price", "reward_risk",
                          "new_price", "action"}) {
    const Json& value = loose::member(candidate, key);
    // An absent key and a null value are both skipped. A candidate with entry_type LIMIT,
    // entry_price 1.5 and a null stop_price gives {'entry_type': 'LIMIT', 'entry_price': 1.5}.
    if (value.is_null()) continue;
    if (!first) out += ", ";
    first = false;
    out += "'" + std::string(key) + "': " + value_text(value);
  }
  return out + "}";
}

std::string candidate_counts(const std::vector<Json>& candidates) {
  std::string out = "{";
  bool first = true;
  for (const char* type : {"LIMIT", "MARKET", "STOP_MARKET"}) {
    int count = 0;
    // The comparison adds 1 or 0. Candidates of any other type are not counted, so the three
    // numbers can add up to less than the list's size.
    for (const Json& candidate : candidates) count += loose::text(loose::member(candidate, "entry_type")) == type;
    if (!first) out += ", ";
    first = false;
    out += "'" + std::string(type) + "': " + std::to_string(count);
  }
  return out + "}";
}

ExchangeQorvClient::ExchangeQorvClient(std::filesystem::path config_path, std::filesystem::path data_root,
                                       QorvClientOptions qorv)
    : config_path_(std::move(config_path)), data_root_(std::move(data_root)), client_(std::move(qorv)) {}

Json ExchangeQorvClient::request(std::string_view role, const Json& content, const std::vector<Json>& candidates,
                                 double timeout_seconds) const {
  const ProviderSettings settings = load_provider_settings(config_path_, data_root_);
  // AI2 goes to the decision service only while the provider mode is "qorv".
  const ProviderRecord check = provider_for_role(settings, "ai2", "pure_qorv");
  // The check looks at the provider of "ai2" even when another role is asking, and it comes before
  // a question is built or sent. Work begun before a mode change therefore fails here and yields
  // no decision.
  if (loose::text(loose::member(check, "_provider_kind")) != QORV_PROVIDER_KIND) {
    throw ProviderError("Exchange Qorv mode changed; discard stale analysis");
  }
  const ProviderRecord provider = provider_for_role(settings, role, "pure_qorv");
  Json questions = Json::object();
  const bool ai1 = role == "ai1";
  if (ai1) {
    questions["regime"] = _qorv_choice_question("Assess current structure and near-term evolution.",
                                                Json::array({"RANGE", "TREND", "TRANSITION", "EXTREME_RISK"}));
    questions["direction"] = _qorv_choice_question(
        "Assess direction using closed higher-timeframe structure and the supplied timeframe weights. "
        "Higher-timeframe direction carries more weight than small-frame fluctuations. Use fresh order flow where "
        "available; missing data is unknown.",
        Json::array({"LONG", "SHORT", "NEUTRAL"}));
    questions["confidence"] = _qorv_score_question("Confidence in this assessment.", kLevels);
  } else {
    Json options = Json::array();
    Json criteria = Json::object();
    for (const Json& candidate : candidates) {
      const std::string id = loose::text(loose::member(candidate, "candidate_id"));
      options.push_back(id);
      // Ids must be unique among the candidates: `criteria` is keyed by id, so a repeated id would
      // keep only the last description, while the lookup after the answer takes the first match.
      criteria[id] = candidate_description(candidate);
    }
    // Only AI2 may decline all plans. AI4 manages something that already exists, so its options
    // are just the actions it was given.
    if (role == "ai2") {
      options.push_back("NONE");
      criteria["NONE"] = std::string(kNoneDescription);
    }
    QorvQuestion question = _qorv_choice_question(role == "ai2" ? kAi2Instructions : kAi4Instructions, options);
    question["criteria"] = criteria;
    questions["candidate_id"] = std::move(question);
    questions["confidence"] = _qorv_score_question("Confidence in the selected plan.", kLevels);
  }
  const Json state{{"role", role}, {"content", content}, {"candidate_catalog", Json(candidates)}};
  QorvCallOptions options;
  options.timeout_seconds = timeout_seconds;
  const Json response = client_.request(provider, role, state, questions, options);
  // A response whose `answers` is missing or not an object is read as an empty object, so the
  // readers below still get an object to work on.
  const Json answers = response.contains("answers") && response["answers"].is_object() ? response["answers"] : Json::object();

  Json result{{"confidence", _qorv_score(answers, "confidence", 0)}, {"_provider", "qorv"}};
  if (ai1) {
    result["regime"] = _qorv_choice(answers, "regime", "TRANSITION");
    result["first_leg_direction"] = _qorv_choice(answers, "direction", "NEUTRAL");
    return result;
  }
  const std::string selected = _qorv_choice(answers, "candidate_id", "");
  for (const Json& candidate : candidates) {
    // Ids are compared as text, the same form in which they were offered, so a numeric id 7
    // matches the answer "7".
    if (loose::text(loose::member(candidate, "candidate_id")) != selected) continue;
    // The members are copied into `result` first and `reason` is set afterwards, so the new
    // sentence replaces a reason the candidate carried.
    for (const auto& [key, value] : candidate.items()) result[key] = value;
    const std::string action = loose::text(loose::member(candidate, "action"));
    result["reason"] = role == "ai2" ? "Qorv选择" + family_text(loose::text(loose::member(candidate, "entry_type"))) +
                                           side_text(loose::text(loose::member(candidate, "side"))) + "方案（编号 " +
                                           selected + "）"
                                     : "Qorv选择" + action_text(action) + "（编号 " + selected + "）";
    return result;
  }
  const std::string counts = candidate_counts(candidates);
  // Reached when no candidate matches. A NONE from AI2 is a deliberate wait; an empty or unknown
  // id, or a NONE for another role, is marked as an invalid response. `_wait_kind` lets the caller
  // tell the two apart.
  result["action"] = "NO_TRADE";
  if (role == "ai2" && selected == "NONE") {
    result["reason"] = "Qorv主动等待，未选择计划；候选分布：" + counts;
    result["_wait_kind"] = "QORV_WAIT";
  } else {
    result["reason"] = "Qorv返回的计划编号缺失或无效，本轮不下单；候选分布：" + counts;
    result["_wait_kind"] = "QORV_RESPONSE_INVALID";
  }
  return result;
}

}  // namespace brightloom::qorv_exchange
