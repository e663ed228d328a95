#pragma once
// The summary of AI2's recent plans and of realised trade results that AI2 sees under
// `recent_direction_context`: a run of same-side plans should prompt a fresh, neutral review
// rather than momentum by habit, and only explicit realised results count as wins or losses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::size_t DIRECTION_AI2_RECORDS_READ = 20;
inline constexpr std::size_t DIRECTION_ORDER_RECORDS_READ = 40;
inline constexpr std::size_t DIRECTION_SEQUENCE_SHOWN = 12;
inline constexpr std::size_t DIRECTION_OUTCOMES_SHOWN = 12;

inline constexpr std::string_view OUTCOME_EVIDENCE_LIMIT =
    "Only explicit realized PnL is classified as a win/loss. Plans, cancellations, later price movement "
    "and position_finished without PnL are not trade outcomes. Use direction concentration to trigger a "
    "fresh neutral review, never to force the opposite side.";

// One AI2 answer of the sequence.
struct DirectionPlanStep {
  Json time;  // the record's `time_beijing`, else its `time`; null when neither is set
  std::string action;                     // upper-cased, never empty
  std::optional<std::string> side;        // LONG or SHORT (also derived from PLAN_LONG / PLAN_SHORT)
  std::optional<std::string> entry_type;  // upper-cased
};

// One order record with an explicit realised result.
struct DirectionTradeOutcome {
  Json time;
  Json side;  // the record's `side`, else its plan's `side`
  Json realized_pnl;  // the first present, non-null one of realized_pnl, realized_profit, pnl
  Json event;
};

struct DirectionContext {
  int sample_size = 0;  // AI2 records with an action
  int long_plans = 0;
  int short_plans = 0;
  int no_trade_count = 0;  // NO_TRADE answers without a side
  int market_entries = 0;
  int limit_entries = 0;
  int stop_market_entries = 0;
  std::optional<std::string> streak_side;  // side of the latest directional plan
  int streak_count = 0;                    // directional plans in a row with that side
  std::vector<DirectionPlanStep> recent_plan_sequence;       // at most the last 12
  std::vector<DirectionTradeOutcome> explicit_trade_outcomes;  // at most the last 12

  // The record sent to AI2, keys in order, with `outcome_evidence_limit`.
  Json to_json() const;
};

// Summarises the last 20 of `ai2_records` (AI2 log records with `output` {action, side,
// entry_type} and `time_beijing` or `time`) and the last 40 of `order_records` (order-event
// records). Records oldest first. Pure: no I/O, never throws on content, safe from any thread.
DirectionContext build_direction_context(const std::vector<Json>& ai2_records,
                                         const std::vector<Json>& order_records = {});

}  // namespace brightloom
