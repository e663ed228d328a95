#pragma once
// TwoStepEngine: the engine of the two-step mode on MT5. It holds at most one position on the
// configured symbol and asks the decision service only two typed questions: a direction when flat
// and HOLD or CLOSE when holding. Everything else (evidence, protection, entry timing, closes) is
// local.
//
// One worker thread "two-step-engine" runs from construction (unless the options say otherwise)
// to `stop`, one pass per second, and idles while the engine is not enabled. The position question
// runs its network call on a short-lived "2step-provider" thread that only fills a shared result
// slot, so protection keeps running on the worker meanwhile.
//
// Locking: one re-entrant lock guards the status record, the bound scope and its file paths, the
// last account, the entry intent and block, and the writing of history lines. It is never held
// across a bridge or network call by the worker; `enable` holds it for its one fresh read. Every
// accessor hands out copies.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/context/event_context.h"
#include "brightloom/market/delta.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trading_engine.h"
#include "brightloom/two_step/engine_position.h"

namespace brightloom::two_step {

inline constexpr double PROTECTION_CHECK_INTERVAL_SECONDS = 1.0;
inline constexpr double ENTRY_INTENT_SECONDS = 20.0;
inline constexpr std::uintmax_t DETAILED_HISTORY_ROTATE_BYTES = 67108864;

// An entry decision or a position decision; see the entry and review operations for its keys.
using TwoStepDecision = Json;
// The armed local entry trigger: "choice", "trigger", "invalid", "expires_at", ... and "context".
using TwoStepEntryIntent = Json;
// The entry pause: "symbol", "bar_time", "midpoint", "spread", "move", "expires_at", "until_new_bar".
using TwoStepEntryBlock = Json;
// The shared context record of every question (keys in the order the service reads them).
using TwoStepContext = Json;
// The two-step activity block of an account snapshot.
using TwoStepActivity = Json;

struct TwoStepState {
  bool enabled = false;
  std::string mode = "IDLE";
  std::string message = "2step模式未启动";
  std::optional<TwoStepDecision> last_plan;
  Json last_ai = Json::object();
  double next_analysis_at = 0.0;  // epoch seconds; 0 means now
  bool safety_locked = false;     // never set by this engine

  Json to_json() const;
};

// What the window and the Telegram status show of an armed trigger.
struct EntryIntentView {
  std::string choice;
  double trigger = 0.0;
  double expires_at = 0.0;  // epoch seconds
};

class TwoStepEngine;

// Stand-ins for the entry, plan, protection and review operations; a set hook replaces the
// engine's own operation (tests script single passes through them).
struct TwoStepHooks {
  std::function<bool(TwoStepEngine&, const TwoStepActivity&)> remember_position_plan;
  std::function<void(TwoStepEngine&, const AccountState&, const TwoStepActivity&)> review_position;
  std::function<bool(TwoStepEngine&, const AccountState&, const TwoStepActivity&)> monitor_position;
  std::function<void(TwoStepEngine&, const AccountState&)> check_entry_intent;
  std::function<void(TwoStepEngine&)> check_entry_block;
  std::function<void(TwoStepEngine&, const AccountState&)> open_decision;
};

struct TwoStepEngineOptions {
  // Wall and monotonic time; null: system_clock(). Must outlive the engine.
  const Clock* clock = nullptr;
  // The worker's pauses. Empty: a condition-variable wait on the real clock that `stop` ends at
  // once. Tests hand in a pause that moves their fake clock.
  std::function<void(double seconds)> sleeper;
  // The calendar host; empty: the built-in feed.
  std::string calendar_base_url;
  // The order-flow hosts of the symbol's feed.
  pure_ai::DeltaFeedHosts delta_hosts;
  // The decision-service client's options (transport, retry pause, logger).
  QorvClientOptions qorv;
  // False: no worker thread; tests drive `run_once` themselves.
  bool start_worker = true;
  TwoStepHooks hooks;
};

// Weekend rule: crypto never closes; a non-gold symbol is open when the filter is off; otherwise
// closed from Saturday 05:00 to Monday 06:00 Beijing time.
bool _weekend_closed(const Config& config, Moment now);

class TwoStepEngine final : public TradingEngine, public Mt5Attached {
 public:
  TwoStepEngine(Config& config, LoggerPtr logger, Mt5Bridge& bridge, std::filesystem::path root,
                TwoStepEngineOptions options = {});
  ~TwoStepEngine() override;
  TwoStepEngine(const TwoStepEngine&) = delete;
  TwoStepEngine& operator=(const TwoStepEngine&) = delete;

  // ---- Controls (any thread) ----
  // Throws RuntimeError with the refusal text; `enabled` stays false.
  void enable() override;
  void disable() override;
  // Asks the engine's threads to stop first (their bridge and decision-service requests end within
  // about a second, nothing new is sent), then disable(); the worker leaves its loop and is joined
  // within STOP_JOIN_SECONDS, or by the destructor when it is still ending then.
  void stop() override;
  void request_stop() noexcept override { stop_source_.request_stop(); }
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  static constexpr double STOP_JOIN_SECONDS = 2.0;
  bool stop_requested() const { return stop_source_.stop_requested(); }
  void set_analysis_only(bool enabled) override;
  TwoStepState status() const;
  // Stores a display read as the last account and returns the state.
  TwoStepState refresh();
  // Manual close on the caller's thread: trading is off from the moment the close is sent, and a
  // confirmed close leaves the engine disabled (IDLE). Throws RuntimeError with the refusal text.
  BridgeAck safe_close();

  // ---- The common engine surface ----
  // The state record, with `scope`, `last_account` and `entry_intent` as attributes.
  EngineState engine_state() const override;
  bool is_enabled() const override { return enabled(); }
  Config& settings() override { return config_; }
  // Clears the flag only: no message, no close.
  void switch_off() override;
  // safe_close(); the request's fields do not apply to this engine. The acknowledgement record.
  Json safe_exit(const SafeExitRequest& request) override;
  EngineState refresh_step() override;
  // The engine has no terminal of its own to open: throws RuntimeError.
  Json open_venue() override;
  // {mode, message} of the state.
  Json display_status(const std::optional<AccountState>& snapshot) override;
  Mt5Bridge& mt5_bridge() override { return bridge_; }

  // ---- Read by the window, the router and Telegram (copies) ----
  Config& config() { return config_; }
  Mt5Bridge& bridge() { return bridge_; }
  std::optional<ScopePaths> scope() const;
  std::optional<AccountState> last_account() const;
  std::optional<EntryIntentView> entry_intent() const;
  std::optional<TwoStepEntryIntent> entry_intent_record() const;
  std::optional<TwoStepEntryBlock> entry_block() const;
  std::filesystem::path log_root() const;
  std::filesystem::path data_root() const;
  std::filesystem::path history_path() const;
  std::filesystem::path terminal_ledger_path() const;
  std::filesystem::path account_path() const;
  std::filesystem::path position_plan_path() const;
  std::filesystem::path events_path() const;

  // ---- One pass of the worker; returns the pause that follows it in seconds ----
  double run_once();

  // ---- Internal operations of the engine's own parts ----
  static TwoStepActivity _owned(const AccountState& account);
  bool _automatic_execution_enabled() const;
  static bool _supports_two_step(const AccountState& account);
  static std::string _bridge_capability_message(const AccountState& account);
  void _activate_scope(const AccountState& account);
  bool _is_weekend_closed() const;
  // Identity recheck on a fresh snapshot against the loop's `account` and the held `owned`.
  bool _same_position(const AccountState& account, const AccountState& fresh, const TwoStepActivity& owned) const;

  // Status writes (under the lock).
  void set_mode(std::string mode, std::string message);
  void set_next_analysis_in(double seconds);
  void set_next_analysis_at(double epoch_seconds);
  void set_last_plan(TwoStepDecision plan);
  void set_last_ai(Json last_ai);
  void set_entry_intent(std::optional<TwoStepEntryIntent> intent);
  void set_entry_block(std::optional<TwoStepEntryBlock> block);
  void clear_entry_state();
  std::string identity() const;
  double now_seconds() const;
  const Clock& clock() const { return clock_; }
  const LoggerPtr& logger() const { return logger_; }

  // Dispatch targets of the loop.
  void _capture_closed(const AccountState& account);
  bool _remember_position_plan(const TwoStepActivity& owned);
  // The plan on file when it is usable for the held position, else nothing.
  std::optional<Json> _position_plan(const TwoStepActivity& owned) const;
  void _review_position(const AccountState& account, const TwoStepActivity& owned);
  // "half_initial_risk_reached", "ninety_five_percent_reward_reached", "range_profit_at_m1_edge" or "".
  std::string _protection_trigger(const TwoStepActivity& owned, const BrokerMarketSnapshot& market, const Json& plan) const;
  // True only when the close was acknowledged and the position is verified gone.
  bool _protective_close(const AccountState& account, const TwoStepActivity& owned, const std::string& reason);
  // One protection pass: {close, moved, reason, ...}.
  Json _apply_protection(const AccountState& account, const TwoStepActivity& owned, const BrokerMarketSnapshot& market,
                         const Json& evidence);
  bool _monitor_position(const AccountState& account, const TwoStepActivity& owned);
  void _check_entry_intent(const AccountState& account);
  void _check_entry_block();
  void _open_decision(const AccountState& account);
  // Sends the entry; `triggered_price` and `trigger_distance` are given only for a fired trigger.
  void _execute_entry(const AccountState& account, const TwoStepActivity& owned, const BrokerMarketSnapshot& market,
                      const TwoStepContext& context, const std::string& choice, const std::string& model_choice,
                      std::optional<double> triggered_price = std::nullopt, double trigger_distance = 0.0);
  // Starts the 20 s entry pause; `reasons` maps each refused side to its refusal reason.
  void _wait_for_entry_structure(const BrokerMarketSnapshot& market, const Json& reasons);

  // Decision-service questions.
  Json _provider() const;
  std::pair<BrokerMarketSnapshot, Json> _market_context();
  // The day's start balance and equity for the account's login; rewrites daily_account.json when
  // the UTC date or the login changed.
  Json _daily_account(const AccountState& account);
  // The held position's plan on file (active_position_plan.json for the same identifier), or null.
  Json _position_plan_on_file(const TwoStepActivity& owned) const;
  TwoStepContext _common_context(const AccountState& account, const TwoStepActivity& owned,
                                 const BrokerMarketSnapshot& market, const Json& delta);
  // (choice, response); role "entry" or "position".
  std::pair<std::string, Json> _call(std::string_view role, const TwoStepContext& context, const QorvQuestion& question);
  Json _request_with_protection(const Json& provider, std::string_view role, const Json& state, const Json& questions);

  // History and audit files.
  void _record(const Json& row);
  static void _atomic_json(const std::filesystem::path& path, const Json& payload);
  std::vector<std::string> _tail_history(std::size_t limit) const;
  Json _recent_history(std::size_t limit) const;
  Json _recent_trades(std::size_t limit = 5);

 private:
  // The one thing a "2step-provider" thread shares with the worker.
  struct ProviderSlot {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool wake = false;  // stop or disable asked the waiting worker to look again
    Json response;
    std::exception_ptr error;
  };
  struct Paths {
    std::filesystem::path log_root, data_root, history, ledger, account, position_plan;
  };

  double pass();
  void loop();
  void pause(double seconds);
  void set_paths(const std::filesystem::path& log_root, const std::filesystem::path& data_root);
  Paths paths() const;
  bool running() const { return running_.load() && !stop_source_.stop_requested(); }
  // True (and logged) when the answer to the `role` question came back after the stop: it is
  // dropped, never acted on.
  bool answer_dropped_after_stop(std::string_view role) const;
  bool enabled() const;
  void wake_waiters();
  static void wake_slot(ProviderSlot& slot);
  Json wait_for_position_answer(const std::shared_ptr<ProviderSlot>& slot, const Json& position,
                                const std::optional<AccountState>& account);

  Config& config_;
  LoggerPtr logger_;
  Mt5Bridge& bridge_;
  const std::filesystem::path root_;
  TwoStepEngineOptions options_;
  const Clock& clock_;
  std::unique_ptr<EventContext> event_context_;
  std::shared_ptr<pure_ai::DeltaFeed> delta_;
  QorvClient qorv_;

  mutable std::recursive_mutex lock_;
  TwoStepState state_;
  std::optional<ScopePaths> scope_;
  std::string identity_;
  Paths paths_;
  std::optional<AccountState> last_account_;
  std::string last_closed_id_;
  std::string last_position_identifier_;
  double last_protection_check_at_ = 0.0;
  std::optional<TwoStepEntryIntent> entry_intent_;
  std::optional<TwoStepEntryBlock> entry_block_;
  std::shared_ptr<ProviderSlot> waiting_slot_;

  std::atomic<bool> running_{true};
  // Set first by stop(); the worker and the provider threads run under it (ScopedRequestStop).
  StopSource stop_source_;
  std::atomic<bool> worker_ended_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  std::thread worker_;
};

namespace detail {

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00": the microseconds are left out when they are zero.
std::string event_time_text(Moment moment);
// The stored form of a decision context: the identifying keys, the quote fields of its market and
// the plain entries of its order flow.
Json _audit_context(const Json& context);
// The last `limit` lines (line ends kept) of the last `max_bytes` of a file; the first, partial line
// of a cut read is dropped. Throws the OSError kind when the file cannot be read.
std::vector<std::string> tail_lines(const std::filesystem::path& path, std::uintmax_t max_bytes, std::size_t limit);
// The model context of a question: bar lists cut to their newest 16/10/6/4/3/2 bars.
Json _model_context(const TwoStepContext& context);
// The cancelled answer of a position question.
Json cancelled_answer();

}  // namespace detail
}  // namespace brightloom::two_step
