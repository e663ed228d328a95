#pragma once
// The "预计决策" panel: what the active engine expects to do next, as texts and colours, and the
// hybrid mode's own floating P&L and ladder-entry text. Pure functions of plan, state and clock;
// the window writes the result into its labels.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/display_text.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom::display {

// The four card titles of a layout.
std::array<std::string, 4> expected_card_titles(bool martingale_layout);

struct ExpectedPanel {
  bool martingale_layout = false;
  ColouredText direction;
  std::string confidence;
  std::string validity;
  std::array<std::string, 4> cards;  // trader: entry, take-profit, stop, ratio; martingale: see titles
  ColouredText forecast;             // the whole line, "今日剩余走势：..." included
  bool operator==(const ExpectedPanel&) const = default;
};

struct ExpectedInputs {
  Json plan;                    // null or an object
  Json forecast;                // text, object or null
  Json next_analysis_at;        // epoch seconds; 0 or null for none
  bool martingale = false;
  Json martingale_state;        // the martingale engine's record (latest_decision, ...), or null
  Json last_ai1;                // the routed martingale engine's last AI1 result, the last forecast source
  bool outside_session = false; // time constraints on and the routed engine is outside its session
};

ExpectedPanel expected_decision(const ExpectedInputs& inputs, const Clock& clock = system_clock());

// The trader layout's forecast colour by the words of the text, first match wins.
std::string trader_forecast_colour(std::string_view text);

// The hybrid mode's own floating P&L: its martingale executor's hybrid profits and its trader
// executor's floating profit; never the account's. 0.0 without a snapshot.
double hybrid_owned_floating_profit(const std::optional<AccountState>& snapshot);

// The entry card of a hybrid ladder execution: requested and acknowledged levels, never fills.
std::string hybrid_pending_entry_text(std::string_view label, std::int64_t plan_levels, const Json& submitted_plan);

}  // namespace brightloom::display
