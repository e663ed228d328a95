#pragma once
// TradingEngine: every operation that code outside the engines (the mode router, the window, the
// Telegram bot, the assistant) calls on an engine, and beside it the small interfaces for what only
// some engine kinds offer.
//
// Six engines implement TradingEngine: the MT5 martingale controller, the MT5 trader (and its
// hybrid executor instance), the exchange trader, the exchange martingale controller, the hybrid
// engine and the two-step engine. An engine offers an optional interface by also deriving from it;
// callers ask with `capability<Interface>(engine)`, which answers null when the engine lacks it.
//
// Every operation is safe to call from any thread: each engine guards its state with its own lock
// and makes slow calls (bridge, exchange, AI) outside it. Nothing here hands out a live record:
// state reads are copies taken under the engine's lock.
//
// Refusals are errors (brightloom/base/errors.h) whose message is one Chinese sentence; callers
// show the text and change nothing else.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

// The four strategy modes as `active_mode.json` names them.
inline constexpr std::string_view MODE_MARTINGALE = "martingale";
inline constexpr std::string_view MODE_PURE_AI = "pure_ai";
inline constexpr std::string_view MODE_HYBRID = "hybrid";
inline constexpr std::string_view MODE_TWO_STEP = "two_step";
inline constexpr std::string_view VENUE_MT5 = "mt5";
inline constexpr std::string_view VENUE_EXCHANGE = "exchange";

// True for exactly the four mode values (case-sensitive).
bool is_trading_mode(std::string_view mode);

// `active_mode.json` in the `data` folder of the data folder `root`. The mode router is its only
// writer; the engine loops read it themselves to learn whether their mode is active.
std::filesystem::path active_mode_path(const std::filesystem::path& root);
// The text of the file's `active_mode` member, for the engine loops: a byte-order mark is
// accepted; nullopt when the file is missing, unreadable, not JSON or not an object (so a failed
// read counts as "not active"); "" when the member is missing. Never throws.
std::optional<std::string> read_active_mode(const std::filesystem::path& root);

// What a snapshot (or an exchange read) shows an engine owning.
struct OwnedActivity {
  std::int64_t positions = 0;
  std::int64_t orders = 0;

  bool any() const { return positions > 0 || orders > 0; }
  bool operator==(const OwnedActivity&) const = default;
};
// Used where ownership cannot be confirmed: counted as busy.
inline constexpr OwnedActivity UNCONFIRMED_ACTIVITY{1, 1};

// The owned-activity views of one account snapshot. Missing blocks and missing, empty or
// unreadable counts read as 0; none of them looks at `online`.
// Whole account: `positions`, `orders` (manual trades and other programs included).
OwnedActivity account_wide_activity(const AccountState& account);
// The trader engine: the `pure_ai` block's `positions`, `orders`.
OwnedActivity trader_activity(const AccountState& account);
// The hybrid trader executor: the `hybrid` object inside the `pure_ai` block.
OwnedActivity hybrid_trader_activity(const AccountState& account);
// The AI-pending martingale ladders: long plus short positions and orders of `martingale_ai`.
OwnedActivity ai_pending_martingale_activity(const AccountState& account);
// The hybrid martingale executor: the `hybrid_long_*` / `hybrid_short_*` counts of `martingale_ai`.
OwnedActivity hybrid_martingale_activity(const AccountState& account);
// The two-step engine: the `two_step` block's counts; an absent (null) block owns nothing, a block
// that is present but not an object cannot be judged and counts as UNCONFIRMED_ACTIVITY.
OwnedActivity two_step_activity(const AccountState& account);
// Whether the snapshot carries every block the hybrid views need: the four hybrid count keys in
// `martingale_ai` and an inner `hybrid` object in `pure_ai`. An offline snapshot has none.
bool has_hybrid_activity_views(const AccountState& account);

// A copy of an engine's state record.
struct EngineState {
  std::string mode;     // upper snake code: IDLE, ANALYZING, WAITING_EXIT, ...
  std::string message;  // one Chinese sentence for the window
  bool enabled = false; // `smart_enabled` on the martingale controllers, `enabled` on the others
  // The whole record under the engine's own field names (the enable flag, `mode` and `message`
  // included): `mt5_open`, `latest_decision`, `next_analysis_at`, `last_plan`, `last_ai`, `pending`,
  // `last_result`, `runtime`, ... as each engine kind documents.
  Json record = Json::object();
  // Copies of the engine attributes that callers read beside the record, by kind (absent keys:
  // not known yet):
  //   martingale controllers: `ai` {last_ai1, last_ai2, last_ai4, execution_symbol, log_root,
  //     ai1_log_dir, ai2_log_dir, ai4_log_dir}, `daily_reviewer` {daily_dir, rolling_dir,
  //     journal_dir, strategy_context}; the exchange one also `exchange_bridge` {symbol};
  //   trader engines: `log_root`, `data_root`, `last_account`; the exchange trader also `symbol`,
  //     `account_id`, `settlement_currency`, `rules`, `cached_positions`, `cached_orders`,
  //     `cached_balance`, `connected` (a client is bound), `isolated` (its own curve and profile);
  //   hybrid engine: `execution_available`, `scope` {log_root, data_root, journal_root, curve_path},
  //     `last_ai1` .. `last_ai4`, `last_account`;
  //   two-step engine: `scope`, `last_account`, `entry_intent` {choice, trigger, expires_at}.
  // The settings record and the MT5 bridge are reached through settings() and Mt5Attached.
  Json attributes = Json::object();
};
// Fills mode, message and enabled from `record` (the flag under `enable_key`, read leniently).
EngineState engine_state_from_record(Json record, std::string_view enable_key = "enabled",
                                     Json attributes = Json::object());

// Arguments of a safe exit. The martingale controllers use all three; the other engines close
// what they own and ignore them.
struct SafeExitRequest {
  std::string reason;
  bool adaptive = false;
  bool immediate = false;
};

class TradingEngine {
 public:
  virtual ~TradingEngine() = default;

  // A copy of the state record, taken under the engine's lock.
  virtual EngineState engine_state() const = 0;
  // The enable flag alone (`smart_enabled` / `enabled`), without copying the record.
  virtual bool is_enabled() const = 0;
  // The engine's settings record: the one shared Config for most, an own copy for the hybrid
  // executors and the exchange martingale controller. Config reads are locked and copy out.
  virtual Config& settings() = 0;

  // Turns trading on (martingale controllers: `enable_smart`). On a normal return the flag is on
  // and the state shows an analysing or waiting code; a refusal throws. May block (the MT5 trader
  // starts the terminal and waits up to 30 s for the bridge).
  virtual void enable() = 0;
  // Turns trading off (martingale controllers: `disable_smart`, which also requests an immediate
  // safe exit of what they own; the others close nothing).
  virtual void disable() = 0;
  // Clears the enable flag and nothing else: no close, no save, no message (the router's start-up
  // switch-off of the inactive modes' engines).
  virtual void switch_off() = 0;
  // Sets `analysis_only` on the engine's own settings record, with the engine's own mode changes.
  virtual void set_analysis_only(bool on) = 0;
  // The safe exit: the martingale controllers' `request_safe_exit` (records the trigger, enters
  // WAITING_EXIT, returns null); the trader, exchange trader and two-step engines' `safe_close`
  // (closes what the engine owns, disables it and returns the close result; throws with a Chinese
  // reason when the close cannot be sent or confirmed). The hybrid engine asks its executors.
  virtual Json safe_exit(const SafeExitRequest& request) = 0;
  // One background step in the caller's thread, returning the state afterwards: `refresh` of the
  // martingale controllers, the hybrid and the two-step engine; `status` (no work) of the traders.
  virtual EngineState refresh_step() = 0;
  // Opens or connects the venue: the martingale controllers' `open_mt5` (null), the exchange
  // trader's `connect` (its balance record), the MT5 trader's `_open_mt5` (null). The hybrid and
  // two-step engines have no venue of their own and throw RuntimeError.
  virtual Json open_venue() = 0;
  // Final: from here on the engine sends nothing new (its threads' requests end within about a
  // second, late AI answers are dropped), its run state is saved before any wait, and it returns
  // within a few seconds (a user's safe exit already running is moved on within its own bound).
  // Closes nothing. Exchange martingale: smart trading off unless a live ladder is left for the
  // next start; hybrid: disabled, its executors stopped; two-step: disabled.
  virtual void stop() = 0;
  // The first half of stop(), alone: sets the engine's stop sources (the hybrid engine's executors'
  // too) and returns at once, waiting on no lock. From then on the engine's threads send nothing new
  // and their requests in flight end; stop() must still follow for the saves and joins. Any thread.
  virtual void request_stop() noexcept = 0;
  // The flag request_stop() sets, for a thread of the caller's that sends for the engine (an
  // enable or connect worker): under ScopedRequestStop over it, the bridge and the HTTP client
  // refuse that thread's commands once the engine is stopped. Null: the engine offers none.
  virtual StopFlag stop_flag() const noexcept { return nullptr; }
  // The window's status object: on the MT5 trader {kind, mode, reason, action, entry_type,
  // next_seconds, show_history, ...} for `snapshot` (nullopt: its last one, else a display read);
  // the other engines answer {mode, message} of their state.
  virtual Json display_status(const std::optional<AccountState>& snapshot) = 0;
};

// The interface `Capability` of `engine`, or null when the engine does not offer it.
template <class Capability>
Capability* capability(TradingEngine& engine) {
  return dynamic_cast<Capability*>(&engine);
}
template <class Capability>
Capability* capability(TradingEngine* engine) {
  return engine ? dynamic_cast<Capability*>(engine) : nullptr;
}

// ---- What the router reads of each engine kind ----------------------------------------------------

// Engines that trade through the shared MT5 mailbox client: the MT5 martingale controller, the MT5
// trader and its hybrid instance, the hybrid engine, the two-step engine. The bridge outlives them.
class Mt5Attached {
 public:
  virtual ~Mt5Attached() = default;
  virtual Mt5Bridge& mt5_bridge() = 0;
};

// The exchange martingale controller's exchange bridge, which builds an AccountState from exchange
// data (`positions`: the symbol's open positions, `orders`: the controller's own open orders).
class ExchangeMartingaleAccount {
 public:
  virtual ~ExchangeMartingaleAccount() = default;
  // A fresh read of the exchange bridge; nullopt while the controller has none. A failed read
  // throws its own error.
  virtual std::optional<AccountState> read_exchange_fresh_state() = 0;
};

// The exchange trader's live reads of its symbol.
class ExchangeTraderActivity {
 public:
  virtual ~ExchangeTraderActivity() = default;
  // The number of positions and of open orders of the engine's symbol, read from the exchange now;
  // nullopt while the engine has no connected client. A failed request throws ExchangeAPIError
  // (or another Error) whose text the caller shows.
  virtual std::optional<OwnedActivity> exchange_activity() = 0;
};

// The hybrid engine's two executors: a martingale controller forced to AI-pending ladders and an
// MT5 trader, each on its own settings copy. They live as long as the hybrid engine.
class HybridExecutors {
 public:
  virtual ~HybridExecutors() = default;
  // True when both executors were given.
  virtual bool execution_available() const = 0;
  virtual TradingEngine* martingale_executor() = 0;
  virtual TradingEngine* trader_executor() = 0;
};

// ---- Operations only some engines have --------------------------------------------------------------

// MT5 trader, exchange trader: `scalp`, `short`, `swing` or `position`; refused (throws) while the
// engine has positions, orders or a pending entry.
class TimeframeProfileSwitch {
 public:
  virtual ~TimeframeProfileSwitch() = default;
  virtual void switch_timeframe_profile(const std::string& profile) = 0;
};

// MT5 trader, exchange trader: re-analyse at once after a trade-frequency change when enabled and
// flat with no pending entry or scalp trigger; otherwise nothing.
class FrequencyChange {
 public:
  virtual ~FrequencyChange() = default;
  virtual void apply_frequency_change() = 0;
};

// Exchange trader (takes no settings: `settings` is ignored) and exchange martingale controller
// (`settings` null: its own record): drop the venue connection and bind the account and symbol
// now selected. Refused (throws) while enabled or while the venue shows positions or orders.
class Reconfigurable {
 public:
  virtual ~Reconfigurable() = default;
  virtual void reconfigure(const Config* settings) = 0;
};

// MT5 martingale controller: sets `ai4_enabled` on its settings record; switching AI4 off during
// an uncommitted adaptive exit returns that exit to the fixed loss line.
class Ai4Switch {
 public:
  virtual ~Ai4Switch() = default;
  virtual void set_ai4_enabled(bool on) = 0;
};

// MT5 martingale controller, exchange martingale controller, MT5 trader: bind logs, data and state
// files to the scope of `account` (nothing for an offline snapshot or an unchanged scope).
class ScopeActivation {
 public:
  virtual ~ScopeActivation() = default;
  virtual void _activate_scope(const AccountState& account) = 0;
};

// Exchange trader (decision-service engine): its account curve file and active profile.
class CurveSource {
 public:
  virtual ~CurveSource() = default;
  virtual std::filesystem::path curve_path(const std::string& currency) = 0;
  // The active timeframe profile record; at least `key`.
  virtual Json _profile() = 0;
};

// Exchange trader (decision-service engine): arm one test trade on a test-net or demo account;
// refused with a Chinese reason otherwise.
class DemoSmokeTest {
 public:
  virtual ~DemoSmokeTest() = default;
  virtual void start_demo_smoke_test() = 0;
};

// Every engine but the two-step engine: true when time constraints are off, or when Beijing time
// lies in the daily window and the symbol is not weekend-locked.
class TradingSession {
 public:
  virtual ~TradingSession() = default;
  virtual bool _in_trading_session() = 0;
};

// MT5 martingale controller: true inside the trading hours; outside them true once per closed
// window (persisted).
class FilterAi3ReviewClaim {
 public:
  virtual ~FilterAi3ReviewClaim() = default;
  virtual bool _claim_filter_ai3_review() = 0;
};

// The experience reset's one locked operation: clears the engine's AI display and memory fields
// (plan, AI outputs and their times, pending memory, next analysis, mode and message, ...), then
// saves. Positions, orders and log files are left alone.
class MemoryReset {
 public:
  virtual ~MemoryReset() = default;
  virtual void reset_ai_memory() = 0;
};

// Trader engines (`_save`), martingale controller (`_save_runtime_state`): persist the state record
// now. True when written (the trader's `_save` logs a failure and answers false).
class StateSaving {
 public:
  virtual ~StateSaving() = default;
  virtual bool save_state() = 0;
};

// MT5 trader: adopt the broker's suffixed gold symbol (only one beginning with "XAUUSD") into the
// live settings and `config.json`; throws otherwise or when the file cannot be written.
class BrokerSymbolAdoption {
 public:
  virtual ~BrokerSymbolAdoption() = default;
  virtual void _adopt_broker_symbol(const std::string& symbol) = 0;
};

// MT5 trader, exchange trader: the next analysis is due now (mode ANALYZING when enabled), then the
// state is saved; positions, orders, the safety lock and the enable flag stay as they are. The
// exchange trader throws a failed save; the MT5 trader logs it.
class AnalysisReschedule {
 public:
  virtual ~AnalysisReschedule() = default;
  virtual void reschedule_analysis() = 0;
};

// MT5 trader, for a flat account only (the caller checks): clears the pending entry, the position
// time, the price alert, the flat-confirmation counter and the execution-sync deadline, makes the
// next analysis due and, unless safety-locked, sets mode ANALYZING (enabled) or IDLE; then saves.
class RetryStateReset {
 public:
  virtual ~RetryStateReset() = default;
  virtual void reset_retry_state() = 0;
};

// MT5 trader: clear the displayed plan and AI outputs and save; refused (throws) while it owns
// positions or orders.
class DisplayHistory {
 public:
  virtual ~DisplayHistory() = default;
  virtual void clear_display_history() = 0;
};

}  // namespace brightloom
