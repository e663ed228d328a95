/*
 * Condenses the newest plan records and order records into counts, a same-side streak and two
 * short lists, then writes them as one JSON object. build_direction_context makes one pass over
 * the tail of each input, and to_json turns the finished context into the output record. Both
 * inputs have to be ordered oldest first, because the tails, the streak and the trimmed lists all
 * treat the end of a vector as the newest entry.
 */
#include "brightloom/context/direction_context.h"

#include <algorithm>

namespace brightloom {
namespace {

using loose::upper_text;
using loose::member;

// `time_beijing`, else `time` (the first one that is set).
Json record_time(const Json& record) {
  Json beijing = member(record, "time_beijing");
  return loose::truthy(beijing) ? beijing : member(record, "time");
}

// Drops items from the front, so the newest `count` remain in their original order; a shorter list
// comes back whole.
template <typename T>
std::vector<T> last(std::vector<T> items, std::size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(count));
  return items;
}

// Gives a start position rather than a copy. Checking the size first keeps the subtraction from
// stepping before begin() on a short list.
std::vector<Json>::const_iterator tail_start(const std::vector<Json>& records, std::size_t count) {
  return records.size() > count ? records.end() - static_cast<std::ptrdiff_t>(count) : records.begin();
}

}  // namespace

Json DirectionContext::to_json() const {
  auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
  Json sequence = Json::array();
  for (const auto& step : recent_plan_sequence) {
    sequence.push_back(Json{{"time", step.time},
                            {"action", step.action},
                            {"side", optional_text(step.side)},
                            {"entry_type", optional_text(step.entry_type)}});
  }
  Json outcomes = Json::array();
  for (const auto& outcome : explicit_trade_outcomes) {
    outcomes.push_back(Json{{"time", outcome.time},
                            {"side", outcome.side},
                            {"realized_pnl", outcome.realized_pnl},
                            {"event", outcome.event}});
  }
  Json out = Json::object();
  out["sample_size"] = sample_size;
  out["plan_direction_counts"] = Json{{"LONG", long_plans}, {"SHORT", short_plans}};
  out["no_trade_count"] = no_trade_count;
  out["entry_type_counts"] =
      Json{{"MARKET", market_entries}, {"LIMIT", limit_entries}, {"STOP_MARKET", stop_market_entries}};
  out["same_direction_plan_streak"] = Json{{"side", optional_text(streak_side)}, {"count", streak_count}};
  out["recent_plan_sequence"] = std::move(sequence);
  out["explicit_trade_outcomes"] = std::move(outcomes);
  out["outcome_evidence_limit"] = OUTCOME_EVIDENCE_LIMIT;
  return out;
}

DirectionContext build_direction_context(const std::vector<Json>& ai2_records,
                                         const std::vector<Json>& order_records) {
  DirectionContext context;
  std::vector<DirectionPlanStep> sequence;
  for (auto it = tail_start(ai2_records, DIRECTION_AI2_RECORDS_READ); it != ai2_records.end(); ++it) {
    Json output = member(*it, "output");
    std::string action = upper_text(member(output, "action"));
    std::string side = upper_text(member(output, "side"));
    // A usable side in the output wins over the action; the action is consulted when the side is
    // missing or is some other text. PLAN_SHORT with side "n/a" therefore counts as SHORT.
    if (side != "LONG" && side != "SHORT") {
      side = action == "PLAN_LONG" ? "LONG" : action == "PLAN_SHORT" ? "SHORT" : "";
    }
    std::string entry_type = upper_text(member(output, "entry_type"));

    if (side == "LONG") ++context.long_plans;
    if (side == "SHORT") ++context.short_plans;
    if (side.empty() && action == "NO_TRADE") ++context.no_trade_count;
    if (entry_type == "MARKET") ++context.market_entries;
    if (entry_type == "LIMIT") ++context.limit_entries;
    if (entry_type == "STOP_MARKET") ++context.stop_market_entries;

    // The counters above have already taken this record in, so an answer with a side but no action
    // adds to the direction counts without entering the sequence or sample_size.
    if (action.empty()) continue;
    DirectionPlanStep step;
    step.time = record_time(*it);
    step.action = action;
    if (!side.empty()) step.side = side;
    if (!entry_type.empty()) step.entry_type = entry_type;
    sequence.push_back(std::move(step));
  }
  // Taken before the sequence is trimmed, so it can exceed the number of steps shown.
  context.sample_size = static_cast<int>(sequence.size());

  // Sideless answers (NO_TRADE and the like) neither extend nor break the streak.
  for (auto step = sequence.rbegin(); step != sequence.rend(); ++step) {
    if (!step->side) continue;
    if (!context.streak_side) context.streak_side = step->side;
    // Walking back from the newest step, the first opposite side ends the count: LONG, SHORT,
    // NO_TRADE, SHORT gives SHORT with a count of 2.
    if (*step->side != *context.streak_side) break;
    ++context.streak_count;
  }
  // Trimming has to follow the streak loop, which needs the whole sequence; a streak may be longer
  // than the list shown.
  context.recent_plan_sequence = last(std::move(sequence), DIRECTION_SEQUENCE_SHOWN);

  std::vector<DirectionTradeOutcome> outcomes;
  for (auto it = tail_start(order_records, DIRECTION_ORDER_RECORDS_READ); it != order_records.end(); ++it) {
    if (!it->is_object()) continue;
    Json result;
    // The first non-null key wins, and a result of 0 is kept because the test is for null, not for
    // truth.
    for (const char* key : {"realized_pnl", "realized_profit", "pnl"}) {
      result = member(*it, key);
      if (!result.is_null()) break;
    }
    if (result.is_null()) continue;
    Json side = member(*it, "side");
    if (!loose::truthy(side)) side = member(member(*it, "plan"), "side");
    outcomes.push_back({record_time(*it), side, result, member(*it, "event")});
  }
  context.explicit_trade_outcomes = last(std::move(outcomes), DIRECTION_OUTCOMES_SHOWN);
  return context;
}

}  // namespace brightloom
