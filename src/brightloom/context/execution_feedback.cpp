/*
 * Turns one scope's recent order events into either a neutral result or a single active
 * correction. build_execution_feedback keeps the records inside a time window, sorts them, drops
 * failures up to the last success, and collects spaced observation times for each failure class.
 * The first class with enough observations supplies the flag and instruction, and analyses made
 * after its activation use up its cycles. No state survives a call, so the result is worked out
 * again from the logs passed in.
 */
#include "brightloom/context/execution_feedback.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "brightloom/base/trading_clock.h"

namespace brightloom {
namespace {

using std::chrono::seconds;

// Rows of kClasses are addressed by position: failure_class returns the literals 0 to 3, so moving
// a row changes both its priority and which failures map to it.
struct FailureClass {
  std::string_view name;
  std::string_view flag;
  std::string_view instruction;
};

// Priority order: the first class with two independent observations wins.
constexpr std::array<FailureClass, 4> kClasses{{
    {"market_entry_stale_rejected", "prefer_enter_now_when_current_location_valid",
     "若当前报价已处于结构有效入场位且目标先于止损的优势成立，优先立即市价入场；不得追逐已经消耗的行情。"},
    {"unresolved_pre_entry_confirmation", "use_structured_confirmation_wait",
     "若入场仍依赖未来发生的拒绝、承接或突破接受，返回WAIT_FOR_LOCAL_CONFIRMATION并先观察；只有确认已经发生，"
     "或该结构位置无需到达后确认时，才提交LIMIT/STOP挂单。"},
    {"stop_inside_noise", "derive_stop_beyond_adaptive_noise",
     "按当前品种M1/M5波动与真实结构把止损略放到噪声之外；止损变宽时由程序自动缩小仓位，禁止固定加点或扩大总风险。"},
    {"local_confirmation_missed", "reconsider_unnecessary_local_confirmation",
     "重新判断候入区是否过近、过远或并非必要；当前报价已有效时可直接入场，证据仍含糊时继续局部确认。"},
}};

constexpr std::array<std::string_view, 5> kSuccessEvents{
    "entry_filled", "entry_submitted", "scalp_confirmation_entered", "entry_filled_protection_submitted",
    "scalp_confirmation_entered_sync_pending"};
constexpr std::array<std::string_view, 4> kPlanRefusalEvents{
    "plan_validation_rejected", "scalp_confirmation_rejected", "mandatory_plan_validation_retry",
    "scalp_confirmation_plan_rejected"};
constexpr std::array<std::string_view, 2> kUnresolvedConfirmationTerms{
    "pre-entry confirmation is unresolved", "requires confirmed pre-entry acceptance"};
// A refusal needs a hit here and one in kNoiseTerms: "stop too close" is class 2, while "target
// too close" gets no class.
constexpr std::array<std::string_view, 3> kStopTerms{"stop", "sl", "止损"};
constexpr std::array<std::string_view, 9> kNoiseTerms{"too close", "too near", "inside noise",
                                                      "minimum distance", "过近", "太近",
                                                      "噪声", "最小距离", "距离过短"};
constexpr std::array<std::string_view, 2> kExpiryReasons{"confirmation_expired_without_entry",
                                                         "confirmation_expired_without_quote"};
constexpr std::array<std::string_view, 2> kNonFailureReasons{"engine_disabled", "trading_session_filter_started"};
constexpr std::array<std::string_view, 6> kTransportTerms{"quote", "network", "timeout", "api", "断网", "报价"};

constexpr seconds kIndependentGap{10};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return text.find(term) != std::string_view::npos; });
}

// Lower-casing makes matching ignore case, so the term tables above must stay in lower case.
std::string lower_member(const Json& record, const char* key) {
  return loose::lower(loose::text(loose::member(record, key)));
}

// The failure class index of one order record, or nullopt.
std::optional<std::size_t> failure_class(const Json& record) {
  std::string event = lower_member(record, "event");
  if (event == "market_entry_stale_rejected") return 0;
  if (is_one_of(event, kPlanRefusalEvents)) {
    // A truthy `error` wins; `validation_error` is read only when `error` is missing or falsy.
    auto error = record.find("error");
    std::string text = (error != record.end() && loose::truthy(*error)) ? loose::lower(loose::text(*error))
                                                                         : lower_member(record, "validation_error");
    if (contains_any(text, kUnresolvedConfirmationTerms)) return 1;
    if (contains_any(text, kStopTerms) && contains_any(text, kNoiseTerms)) return 2;
    return std::nullopt;
  }
  if (event == "scalp_confirmation_ended") {
    std::string reason = lower_member(record, "reason");
    // Must come before the transport check: "confirmation_expired_without_quote" contains the
    // transport term "quote" and would otherwise be dropped.
    if (is_one_of(reason, kExpiryReasons)) return 3;
    // A reason outside the tables counts as a missed confirmation by default, so a new harmless
    // reason has to be added to kNonFailureReasons.
    if (!is_one_of(reason, kNonFailureReasons) && !contains_any(reason, kTransportTerms)) return 3;
  }
  return std::nullopt;
}

// The pointer refers into the caller's order_records, which must stay unchanged while the kept
// list is in use.
struct TimedRecord {
  Clock::WallTime time;
  const Json* record;
};

}  // namespace

Json ExecutionFeedback::to_json() const {
  Json out = Json::object();
  out["scope"] = Json{{"venue", scope.venue}, {"symbol", scope.symbol}, {"profile", scope.profile}};
  out["status"] = status;
  // The neutral form ends here, so the keys written below are absent from it rather than null,
  // except for `correction`.
  if (!active()) {
    out["correction"] = nullptr;
    out["hard_safety_unchanged"] = hard_safety_unchanged;
    return out;
  }
  out["failure_class"] = failure_class;
  out["independent_count"] = independent_count;
  out["evidence_times"] = evidence_times;
  Json correction = Json::object();
  correction[correction_flag] = true;
  correction["instruction"] = instruction;
  out["correction"] = std::move(correction);
  out["strength"] = "moderate";
  out["remaining_cycles"] = remaining_cycles;
  out["expires_after_cycles"] = EXECUTION_FEEDBACK_CYCLES;
  out["usage_rule"] = EXECUTION_FEEDBACK_USAGE_RULE;
  out["hard_safety_unchanged"] = hard_safety_unchanged;
  return out;
}

ExecutionFeedback build_execution_feedback(const std::vector<Json>& order_records,
                                           const std::vector<Json>& analysis_records,
                                           const ExecutionFeedbackOptions& options) {
  ExecutionFeedback neutral;
  neutral.scope = {options.venue, options.symbol, options.profile};

  const Clock& clock = options.clock ? *options.clock : system_clock();
  Clock::WallTime now = options.now.value_or(clock.now());
  // The upper bound only keeps the time arithmetic in range; no caller looks back decades.
  constexpr double kLongestWindowMinutes = 1e7;
  // NaN or infinity falls back to the default of 360 minutes before the clamp, because a NaN would
  // pass through std::clamp unchanged. A window of 5 becomes 30.
  double window = loose::is_finite(options.window_minutes) ? options.window_minutes : EXECUTION_FEEDBACK_WINDOW_MINUTES;
  window = std::clamp(window, EXECUTION_FEEDBACK_MIN_WINDOW_MINUTES, kLongestWindowMinutes);
  auto window_start = now - std::chrono::duration_cast<Clock::WallTime::duration>(
                                std::chrono::duration<double, std::ratio<60>>(window));
  // Records stamped up to one minute ahead of now are still accepted; later ones are ignored.
  auto window_end = now + std::chrono::minutes(1);

  std::vector<TimedRecord> kept;
  for (const Json& record : order_records) {
    if (!record.is_object()) continue;
    auto time = record_time_beijing(record);
    if (!time || *time < window_start || *time > window_end) continue;
    kept.push_back({*time, &record});
  }
  // Ascending order is required by the gap test below, which compares each time only with the last
  // one counted.
  std::stable_sort(kept.begin(), kept.end(), [](const TimedRecord& a, const TimedRecord& b) { return a.time < b.time; });

  std::optional<Clock::WallTime> last_success;
  for (const auto& item : kept)
    if (is_one_of(lower_member(*item.record, "event"), kSuccessEvents) && (!last_success || item.time > *last_success))
      last_success = item.time;

  std::array<std::vector<Clock::WallTime>, kClasses.size()> observations;
  for (const auto& item : kept) {
    // A failure with the same timestamp as the last success is dropped too.
    if (last_success && item.time <= *last_success) continue;
    auto index = failure_class(*item.record);
    if (!index) continue;
    auto& list = observations[*index];
    // The gap runs from the last counted observation, not from the last record. Failures at 0, 6
    // and 12 s give two observations, 0 and 12; the one at 6 s does not restart the gap.
    if (list.empty() || item.time - list.back() >= kIndependentGap) list.push_back(item.time);
  }

  std::size_t selected = kClasses.size();
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (observations[i].size() >= 2) {
      selected = i;
      break;
    }
  }
  if (selected == kClasses.size()) return neutral;

  const auto& list = observations[selected];
  // Observations are taken in pairs, and only a completed pair sets a new activation time. With 5
  // observations paired_end is 4, the evidence is items 0 to 3 and activation is item 3; a sixth
  // moves activation to item 5 and the evidence to items 2 to 5.
  std::size_t paired_end = 2 * (list.size() / 2);
  std::size_t evidence_begin = paired_end > 4 ? paired_end - 4 : 0;
  Clock::WallTime activation = list[paired_end - 1];

  int analyses_since = 0;
  for (const Json& record : analysis_records) {
    // Only analyses strictly later than the activation use up a cycle.
    auto time = record_time_beijing(record);
    if (time && *time > activation) ++analyses_since;
  }
  // An expired class ends in neutral even when a class of lower priority also has two
  // observations, since only the selected one is judged.
  if (analyses_since >= EXECUTION_FEEDBACK_CYCLES) return neutral;

  ExecutionFeedback active = neutral;
  active.status = "active";
  active.failure_class = kClasses[selected].name;
  // The count includes an unpaired last observation that evidence_times leaves out: 5 observations
  // give a count of 5 with four times.
  active.independent_count = static_cast<int>(list.size());
  for (std::size_t i = evidence_begin; i < paired_end; ++i) active.evidence_times.push_back(utc_iso_text(list[i]));
  active.correction_flag = kClasses[selected].flag;
  active.instruction = kClasses[selected].instruction;
  active.remaining_cycles = EXECUTION_FEEDBACK_CYCLES - analyses_since;
  return active;
}

}  // namespace brightloom
