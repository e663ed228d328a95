#pragma once
// The status fields of the main window for each engine kind: pure functions of the engine's
// state copy, its account snapshot, the settings and the clock that answer the field texts. The
// refresh pass writes them into the window; nothing here touches an engine, a bridge or a widget.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/expected_decision.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom::display {

// ---- Label tables --------------------------------------------------------------------------------

std::string ai_provider_label(std::string_view mode);
std::string timeframe_profile_label(std::string_view profile);
std::string trade_frequency_label(std::string_view frequency);
std::string plan_action_label(std::string_view action);
std::string hybrid_regime_label(std::string_view regime);
std::string hybrid_execution_label(std::string_view execution);
std::string exchange_martingale_decision_label(std::string_view decision);
// `execution` is "ai_pending" or "ea".
std::string mt5_martingale_decision_label(std::string_view execution, std::string_view decision);

// ---- Pace ------------------------------------------------------------------------------------------

// The delay before the next pass: 250 ms while `fast_exit_pace` (the MT5 martingale path or a
// failed pass) and the routed mode is CLOSING or WAITING_EXIT, else max(1, seconds) s.
int refresh_delay_ms(std::int64_t status_refresh_seconds, std::string_view routed_mode, bool fast_exit_pace);

// ---- Field tables ------------------------------------------------------------------------------

// Field key → text; only the fields a table covers are present.
using Fields = std::map<std::string, std::string>;

struct StatusTable {
  Fields fields;
  std::optional<ExpectedPanel> expected;  // none: the panel keeps its contents
  bool show_profile = false;
};

// The enable flag as "开启" / "关闭".
std::string smart_text(bool enabled);

// The MT5 trader engine. `detail` is its display status for `snapshot`.
StatusTable mt5_trader_table(const EngineState& state, const std::optional<AccountState>& snapshot, const Json& detail,
                             const Config& settings, const Clock& clock = system_clock());

// The MT5 martingale controller; `snapshot` is its state's account.
StatusTable mt5_martingale_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                                 const Config& settings, const Clock& clock = system_clock());

// The exchange trader engine, from its cached values in `state.attributes`.
StatusTable exchange_trader_table(const EngineState& state, const Config& settings, const Clock& clock = system_clock());

// The exchange martingale controller; `snapshot` is its state's account or a display read.
StatusTable exchange_martingale_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                                      const Config& settings, const Clock& clock = system_clock());

// The two-step engine; `snapshot` is its last account snapshot or a display read.
StatusTable two_step_table(const EngineState& state, const std::optional<AccountState>& snapshot, const Config& settings,
                           const Clock& clock = system_clock());

// The hybrid engine; `martingale_plan` is its martingale executor's current ladder plan (or null).
StatusTable hybrid_table(const EngineState& state, const std::optional<AccountState>& snapshot,
                         const Json& martingale_plan, const Config& settings, const Clock& clock = system_clock());

// The reward-to-risk card of a hybrid trader-like plan: "盈亏比 x.xx:1" or "盈亏比待校验".
std::string hybrid_reward_risk_text(const Json& entry, const Json& stop, const Json& take);
// The colour of a hybrid regime code's direction line.
std::string hybrid_regime_colour(std::string_view regime);

// A background step's worded failure, shown as the engine's message (and the reason where the
// table shows the message) until the engine's next step returns normally.
void apply_step_error(StatusTable& table, std::string_view error, bool reason_follows_message);

}  // namespace brightloom::display
