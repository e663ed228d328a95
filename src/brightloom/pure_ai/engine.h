#pragma once
// `PureAIEngine`: the MT5 trader-mode engine (one AI-planned idea at a time on the settings'
// symbol) and, with scope mode "hybrid", the hybrid mode's trader executor.
//
// This part of the engine is its frame: construction, the binding of every mutable part to one
// account, symbol and profile (`_activate_scope`), the run-state file and the role logs, the one
// command sender and its entry gates, fills and the entry counter, the user controls, the display
// status and the safety lock. The window, the router, the assistant, the Telegram bot and the
// hybrid engine call it from their own threads.
//
// Locks, in the order they are taken:
//   lock_          re-entrant; held by the controls, the binding, safe_close and the AI3 claim,
//                  never by the loop pass, never across an AI call (it is held across bridge waits
//                  of enable and safe_close, which may block 30 s plus the 12 s acknowledgement);
//   journal_mutex_ re-entrant; every call of the lifecycle journal (which holds no lock itself);
//   state_mutex_   short; guards `state_` and the attributes marked "state" below, and the scope
//                  folders. Never held across a file write of the run state, a bridge or an AI call.
// `_runtime_write_lock` serialises writes of runtime.json and is taken after a state snapshot.
// `distiller_mutex_` guards the distiller worker's thread object (start, join) and
// `review_threads_mutex_` those of the two AI3 workers (`review_join_mutex_`, taken before it,
// serialises their joins); `stop_mutex_` only pairs with the signal
// that ends the loop's pauses at stop(). No other engine lock is taken while one of them is held.
// Readers get copies: status(), last_account(), the roots, delta().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/context/direction_context.h"
#include "brightloom/context/event_context.h"
#include "brightloom/context/intraday_focus.h"
#include "brightloom/market/delta.h"
#include "brightloom/memory/knowledge_base.h"
#include "brightloom/memory/topic_memory.h"
#include "brightloom/pure_ai/ai_client.h"
#include "brightloom/pure_ai/engine_plan_checks.h"
#include "brightloom/pure_ai/engine_state.h"
#include "brightloom/pure_ai/entry_policy.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/entry_evidence.h"
#include "brightloom/trading/trade_lifecycle.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom::pure_ai {

struct PureAIEngineOptions {
  const Clock* clock = nullptr;  // null: system_clock()
  // Pauses of the loop and of the bridge wait; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::duration<double>)> sleep;
  std::shared_ptr<AiClient> ai;  // null: an AiClient on the settings' provider_config
  // Starts the terminal executable (already checked to exist); empty: platform::start_detached.
  std::function<void(const std::filesystem::path&)> launch_terminal;
  // False leaves the loop thread unstarted; tests drive run_loop_pass() themselves.
  bool start_loop = true;
  double loop_interval_seconds = 2.0;
  // The data folder; empty: the parent of the folder holding the settings' provider_config.
  std::filesystem::path root;
  // The economic-calendar host; empty: the built-in feed.
  std::string calendar_base_url;
  // Hosts of the order-flow feed; default: the built-in hosts.
  DeltaFeedHosts delta_hosts;
  // For tests of the loop: runs in place of the analysis cycle, so they see when it would analyse.
  std::function<void(const AccountState&)> analyze;
};

// The display record of the status panel.
using TraderDisplayStatus = Json;

class PureAIEngine final : public TradingEngine,
                           public Mt5Attached,
                           public TimeframeProfileSwitch,
                           public FrequencyChange,
                           public ScopeActivation,
                           public TradingSession,
                           public MemoryReset,
                           public StateSaving,
                           public BrokerSymbolAdoption,
                           public DisplayHistory,
                           public AnalysisReschedule,
                           public RetryStateReset {
 public:
  static constexpr double _PENDING_SYNC_WATCHDOG_SECONDS = 45.0;
  static constexpr double _PENDING_SYNC_WATCHDOG_RETRY_SECONDS = 15.0;
  static constexpr double _PENDING_SYNC_RETRY_SECONDS = 2.0;
  static constexpr double BRIDGE_WAIT_SECONDS = 30.0;
  static constexpr double BRIDGE_POLL_SECONDS = 0.5;
  static constexpr double PERSISTENCE_WARNING_SECONDS = 60.0;

  // Builds the engine (folders under the data folder; binds a remembered MT5 account at once) and,
  // unless the options say otherwise, starts the "pure-ai-engine" loop thread. `preferences` null:
  // a KnowledgeBase on the data folder. Throws the OSError kind when the folders cannot be made.
  PureAIEngine(std::shared_ptr<Config> config, LoggerPtr logger, std::shared_ptr<KnowledgeBase> preferences,
               std::shared_ptr<Mt5Bridge> bridge, std::string scope_mode = {}, PureAIEngineOptions options = {});
  ~PureAIEngine() override;
  PureAIEngine(const PureAIEngine&) = delete;
  PureAIEngine& operator=(const PureAIEngine&) = delete;

  // ---- Engine operations (router, window, hybrid engine) ----------------------------------------
  void enable() override;
  void disable() override;
  void set_analysis_only(bool enabled) override;
  // Ends every owned position and order of `strategy_origin` (empty: the trader's own) and answers
  // the close acknowledgement record.
  Json safe_close(bool disable_engine = true, std::optional<std::string> close_reason = std::nullopt,
                  const std::string& strategy_origin = {});
  TraderDisplayStatus display_status(const std::optional<AccountState>& account = std::nullopt) override;
  PureAIState status() const;  // a copy
  // Asks every worker of the engine to stop (their AI and bridge requests end within about a
  // second, nothing new is sent) and joins them, waiting at most STOP_JOIN_SECONDS in all; a worker
  // still ending then is joined by the destructor. A user's safe close begun before it may finish.
  void stop() override;
  void request_stop() noexcept override { stop_source_.request_stop(); }
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  static constexpr double STOP_JOIN_SECONDS = 2.0;
  bool stop_requested() const { return stop_source_.stop_requested(); }
  void _open_mt5();
  AccountState _wait_bridge();
  void switch_timeframe_profile(const std::string& profile) override;
  void apply_frequency_change() override;
  void clear_display_history() override;
  // The assistant's repairs, each under the engine lock (trading_engine.h).
  void reschedule_analysis() override;
  void reset_retry_state() override;
  // Forgets what the memory reset clears: last plan and answers, recent unfilled orders, the
  // last AI3 feedback used, the intraday fallback and the shown history; saves.
  void clear_memory_state();

  // ---- The common engine surface (thin adapters over the operations above) ----------------------
  // The state record, with `log_root`, `data_root` and `last_account` as attributes.
  EngineState engine_state() const override;
  bool is_enabled() const override;
  Config& settings() override { return *config_; }
  // Clears the flag only: no message, no close, no save.
  void switch_off() override;
  // safe_close() with the request's reason (empty: the manual close); the request's adaptive and
  // immediate fields do not apply to this engine.
  Json safe_exit(const SafeExitRequest& request) override;
  // No work: the loop thread does it. The state as it stands.
  EngineState refresh_step() override { return engine_state(); }
  Json open_venue() override {
    _open_mt5();
    return nullptr;
  }
  Mt5Bridge& mt5_bridge() override { return *bridge_; }
  void reset_ai_memory() override { clear_memory_state(); }
  bool save_state() override;
  void _adopt_broker_symbol(const std::string& symbol) override;
  bool _in_trading_session() override { return std::as_const(*this)._in_trading_session(); }

  // ---- Scope -------------------------------------------------------------------------------------
  void _activate_scope(const AccountState& account) override;
  bool is_hybrid() const { return hybrid_; }
  const std::string& scope_mode() const { return scope_mode_; }
  std::string scope_identity() const;
  std::filesystem::path data_root() const;
  std::filesystem::path log_root() const;
  std::filesystem::path runtime_path() const;
  const std::filesystem::path& root() const { return root_; }
  std::optional<AccountState> last_account() const;
  std::shared_ptr<DeltaFeed> delta() const;
  std::shared_ptr<Config> config() const { return config_; }
  // (profile key, trade-frequency mode, trading symbol case-folded)
  std::vector<std::string> _analysis_policy_signature() const;
  bool _discard_stale_analysis(const std::vector<std::string>& signature);

  // ---- Owned activity ------------------------------------------------------------------------------
  static Json _pure_state(const AccountState& account);
  static Json _hybrid_pure_state(const AccountState& account);
  static Json _state_for_origin(const AccountState& account, std::string_view strategy_origin = {});
  static Json _ack_state_for_origin(const BridgeAck& ack, std::string_view strategy_origin = {});

  // ---- Commands and gates (engine_commands.cpp) -----------------------------------------------------
  // `arguments` may carry `_entry_budget_settings` (the fingerprint taken when the plan began),
  // which is checked and never forwarded.
  BridgeAck _command(const std::string& command, const AccountState& account, Json arguments = Json::object());
  BridgeAck _command_for_origin(const std::string& command, const AccountState& account,
                                std::string_view strategy_origin = {}, Json arguments = Json::object());
  static std::string _ack_error(const BridgeAck& ack);
  // An entry that went unanswered (sent at `sent_at` on `account`), judged on the first fresh
  // snapshot newer than the command (waiting up to 8 s for one): more owned items of `origin` than
  // `items_before` is an accepted ack (confirmed_by "fresh_snapshot_after_timeout"); a newer
  // snapshot of the same account and session without them means not placed, and `timeout` is
  // thrown again, as it is for a snapshot of another account. Without a newer snapshot the order
  // may still stand: an ack accepted for reconciliation (submission_state "ACCEPTED_RECONCILE",
  // confirmed_by "unconfirmed_after_timeout") carrying `pure_before` as its `pure_ai`.
  BridgeAck _judge_place_timeout(const TimeoutError& timeout, const AccountState& account, double sent_at,
                                 std::string_view origin, std::int64_t items_before, const Json& pure_before);
  Json _entry_budget_settings() const;  // seven texts
  std::string _entry_disabled_reason(const std::string& entry_type);
  bool _entry_settings_wait(const std::string& entry_type, const std::string& reason = {});
  bool _multi_enabled() const;
  int _max_positions() const;
  // The verified pre-flight record for AI1 and AI2.
  Json _execution_readiness(const AccountState& account, const Json& pure, const Json& market) const;
  // The order flow of `market`, or an unavailable record naming why; never throws.
  Json _safe_delta(const BrokerMarketSnapshot& market);
  // Empty text, or why the order flow cannot stand in for the profile's frames.
  static std::string _flow_issue(const Json& flow, std::string_view profile_key);
  static void _calibrate_plan_confidence(Json& raw_plan) { calibrate_plan_confidence(raw_plan); }
  // The breakout gate of a STOP_MARKET plan against the user's STOP gate and the selected profile.
  std::string _breakout_rejection(const Json& raw_plan, const TradePlan& plan) const;
  static double _plan_validation_retry_seconds(std::string_view /*message*/) { return 60.0; }
  // The open position's protection rules: profit stop, rule exit and maximum holding time.
  bool _apply_position_rules(const AccountState& account, const Json& pure);
  std::optional<Json> _adaptive_exit_signal(const Json& pure, const std::string& profile_key);

  // ---- Fills (engine_fills.cpp) ---------------------------------------------------------------------
  double _mt5_position_time(const Json& pure, std::optional<double> now = std::nullopt) const;
  void _record_fill(const Json& pure = Json::object());
  // A further position of the open trade (a scale-in or an add-on) as one more fill of its record:
  // its own price, derived from the view's volume-weighted `entry_price` and total `volume` when
  // they show the addition, else `own_price`; `filled_at` absent: now. False when no trade is open.
  bool _record_added_fill(const Json& pure, const std::string& side, double own_price, double own_volume,
                          std::optional<double> filled_at, const Json& layer_index);
  std::vector<double> _reconcile_entry_times(std::optional<double> now = std::nullopt);
  double _next_entry_allowed();
  std::optional<TradeLifecycleRecord> _finish_lifecycle(const Json& pure, const std::string& fallback_reason);
  std::vector<double> entry_times() const;

  // ---- Safety lock (engine_safety.cpp) --------------------------------------------------------------
  std::pair<bool, std::string> _reconcile_safety_lock(const AccountState& account);
  void _recover_pending_from_mt5(const Json& pure, bool save = true, const std::string& strategy_origin = {});
  // Minutes of the safety pause: 10 for the short profile, else 30.
  int _safety_retry_minutes() const { return loose::text(_profile()["key"]) == "short" ? 10 : 30; }

  // ---- Persistence and logs -------------------------------------------------------------------------
  void _log(const std::string& category, const Json& payload);
  void _warn_persistence_failure(const std::string& category, const std::exception& error);
  std::vector<Json> _recent(const std::string& category, std::size_t limit, bool compact = false) const;
  std::vector<Json> _day_records(const std::string& category, const std::string& day, bool compact = false) const;
  // A logged record reduced to what reviews and memories read.
  static Json _compact_review_record(const Json& record);
  // False when the file could not be written (the failure is logged).
  bool _save();
  void _load();
  bool _is_active_mode() const;
  bool _in_trading_session() const;
  Moment _next_session_start() const;
  bool _claim_filter_ai3_review();
  Json _profile() const { return timeframe_profile(*config_); }

  // ---- AI-input pieces (engine_ai_inputs.cpp) ------------------------------------------------------
  Json _user_trading_settings(const Json& profile) const;
  // The last NO_TRADE's observation to verify, or null.
  Json _observation_memory() const;
  // The last plan's decision memory with its continuity contract, or null.
  Json _decision_memory() const;
  // The rolling AI3 review of at most 180 minutes, handed out once per review time; else null.
  Json _latest_feedback();
  // The newest daily reviews (at most five) with their recency weights, newest first.
  std::vector<Json> _daily_history(std::size_t limit = 5) const;
  // The bars whose order-flow Delta stands out, as price zones for the AI market context.
  Json _significant_order_flow_zones(const Json& context, const Json& flow, std::size_t max_zones = 8) const;
  // At most eight active preferences of the roles ai1..ai4 in this engine's scope.
  Json _preferences() const;
  Json _recent_direction_context() const;

  // ---- Analysis cycle ------------------------------------------------------------------------------
  // One decision step: a fresh account and market, the evidence, AI1 and AI2, then a visible wait,
  // an analysis-only preview, the confirmation watch or the checked layered submission. Loop
  // thread only, no lock held across its AI and bridge calls. Raises the bridge and market failures
  // (RuntimeError), AI failures, rule refusals outside the plan checks and bridge errors to the loop.
  void _analyze(const AccountState& account);
  // The checked market of the settings' symbol for every quote that can move an order: raises
  // RuntimeError when nothing comes back, the symbol differs or the newest bar is too old.
  BrokerMarketSnapshot _execution_market(double wait_seconds = 1.0, double max_age_seconds = 120);
  // The protected MARKET plan along the first leg (plan, else the last AI1 answer), or nothing.
  std::optional<Json> _mandatory_market_fallback(const Json& raw_plan, const Json& context,
                                                 const Decimal& decision_price, const Json& profile);
  // The scope's topic memory, intraday focus and calendar, bound to the current scope folders.
  std::shared_ptr<TopicMemory> topic_memory();
  IntradayFocus& intraday_focus();
  EventContext& event_context();

 private:
  class AnalysisCycle;  // one call of _analyze (engine_analysis_internal.h)
  // The scope memories, rebound lazily when the scope folders change.
  std::mutex analysis_memory_mutex_;
  std::shared_ptr<TopicMemory> topic_memory_;         // analysis_memory_mutex_
  std::unique_ptr<IntradayFocus> intraday_focus_;     // analysis_memory_mutex_; calls serialise inside
  std::filesystem::path intraday_focus_root_;         // analysis_memory_mutex_
  std::unique_ptr<EventContext> event_context_;       // loop thread only

 public:

  // ---- Loop ---------------------------------------------------------------------------------------
  // The archives of `lifecycle/` that pruning keeps beside every archive a pending observation names.
  static constexpr std::size_t RETAINED_LIFECYCLE_ARCHIVES = 200;
  static constexpr double MAINTENANCE_INTERVAL_SECONDS = 3600.0;
  static constexpr double MAX_PRUNED_MB = 128.0;
  static constexpr double KNOWLEDGE_SCAN_SECONDS = 300.0;
  static constexpr double FILL_TIME_DRIFT_SECONDS = 60.0;
  static constexpr int FLAT_PASSES_TO_FINISH = 5;
  static constexpr double SESSION_WAKE_TOLERANCE_SECONDS = 60.0;

  // One pass of the "pure-ai-engine" thread, its pauses included: idle unless this engine's mode
  // is active; else bind the scope, prune, distil, start the daily review, feed lifecycle prices
  // and do the one piece of work that is due (bridge wait, safety lock, position, unfilled order,
  // confirmation watch, price alert or analysis). Never throws: a failure becomes a visible wait.
  void run_loop_pass();

  // Starts the "knowledge-distiller" worker unless outside the session or one is running.
  void _distill_user_knowledge_async();
  // Whether the NO_TRADE alert line is reached on the live quote; an expired alert is dropped.
  // Throws when the live market cannot be read.
  bool _price_alert_reached(const AccountState& account);
  // ---- Unfilled-order guard (engine_pending*.cpp) ----------------------------------------------
  // Runs on the loop thread, or on the hybrid engine's worker for origin "hybrid"; takes no engine
  // lock. Every step works on a copy of the pending record and writes it back only while the state
  // still holds the same record (generation, `submitted_at`, `ticket`), so a pass that another part
  // of the engine overtook ends without effect.
  static constexpr double PENDING_SUBMISSION_GRACE_SECONDS = 12.0;
  static constexpr double PENDING_MAX_LIFE_SECONDS = 600.0;
  static constexpr double PENDING_CHECK_SECONDS = 2.0;
  static constexpr double PENDING_QUOTE_MAX_AGE_SECONDS = 180.0;
  static constexpr double PENDING_REVIEW_SECONDS = 60.0;
  static constexpr double HYBRID_PENDING_REVIEW_SECONDS = 900.0;
  static constexpr double PENDING_AI4_TIMEOUT_SECONDS = 90.0;
  static constexpr double EXPIRED_CANCEL_RETRY_SECONDS = 2.0;
  // One delay for every unconfirmed rule cancel: the band and the take-profit/stop/2R checks send
  // no further cancel before it.
  static constexpr double RULE_CANCEL_RETRY_SECONDS = 15.0;
  static constexpr std::size_t RECENT_PENDING_KEPT = 5;

  // One guard pass over the state's pending record.
  void _monitor_pending(const AccountState& account, const Json& pure, bool allow_ai = true,
                        const std::string& strategy_origin = {});
  // (fresh account, copy of its owned activity) while the order still stands at the broker;
  // nothing once the case was handled (or the record is no longer the state's). `pending` is the
  // working copy, updated and written back.
  std::optional<std::pair<AccountState, Json>> _reconcile_pending_broker(const AccountState& account, Json& pending,
                                                                         const std::string& strategy_origin = {});
  struct PendingSyncTiming {
    double elapsed = 0.0;          // guard time: the larger of wall and monotonic time since the timer began
    double grace_remaining = 0.0;  // of the submission grace
  };
  // Starts the timer for a record it does not belong to (dropping the record's first flat
  // sighting and last watchdog time) and reads it. `pending["sync_watchdog"]` is made an object.
  PendingSyncTiming _pending_sync_timing(Json& pending, double at);
  // True once any deadline passed: `submitted_at` + 600 s, `hard_expires_at`, `expires_at`,
  // `broker_expiry_at`; a deadline key holding anything but null, "" or a positive number expires
  // the record at once. Not an object: never.
  bool _pending_expired(const Json& pending, std::optional<double> at = std::nullopt) const;
  // The take-profit, stop or (2R mode, STOP_MARKET) 2R line crossed by the quote's executable
  // side ({boundary, threshold, current_price, reason}), else null.
  static Json _pending_protection_trigger(const Json& pending, const Json& quote, bool stop_invalidation_2r = false);
  void _cancel_expired_pending(const AccountState& account, Json& pending, const std::string& strategy_origin = {});
  void _cancel_pending_by_rule(const AccountState& account, Json& pending, const Json& trigger,
                               const std::string& strategy_origin = {});
  // Appends an ended order to `recent_pending_lifecycle` (the last five kept); the caller saves.
  void _remember_pending(const Json& pending, const Json& lifecycle_input, const Json& final_review,
                         const std::string& outcome);
  std::vector<Json> recent_pending_lifecycle() const;  // a copy

  // ---- Confirmation watch (engine_scalp*.cpp) -------------------------------------------------------
  // Arms the watch over the plan's candidate zones (SCALP_CONFIRMATION_WAIT); PlanValidationError
  // when no valid watch can be built. Loop thread.
  void _arm_scalp_trigger(const Json& plan, const Json& context, const Decimal& decision_price);
  // One pass of the armed watch on the live quote; a confirmed zone enters at market.
  void _monitor_scalp_trigger(const AccountState& account);

  // ---- Hybrid trader executor (engine_hybrid*.cpp) --------------------------------------------------
  // The hybrid engine hands its trader-kind plans to the instance built with scope mode "hybrid"
  // and drives its management; the executor never enables itself.
  using HybridTraderRequest = Json;  // the bounded trader plan the hybrid engine builds
  static constexpr double HYBRID_BREAKOUT_LOCK_RETRY_SECONDS = 30.0;
  static constexpr double HYBRID_RETRY_SECONDS = 60.0;
  // One bounded trader plan, places one protected "pure_ai_place" for origin "hybrid" and answers
  // {success true, ack, mode, plan}. Every refusal raises (RuntimeError, ValueError,
  // PlanValidationError and the price, sizing and risk rules' own errors); nothing reaches the
  // broker before the place command. Runs on the hybrid engine's thread without the engine lock.
  Json execute_hybrid_plan(const HybridTraderRequest& raw_plan, const Json& market, const AccountState& account);
  // Reconciles the hybrid-owned items from a trusted fresh snapshot: fill, missing protection,
  // breakout profit lock, AI4 when due, unfilled-order guard, confirmed end. Under the engine lock;
  // never throws (a failure becomes "HYBRID_MONITOR_WAIT" for 60 s). Answers a copy of the state.
  PureAIState refresh_hybrid();
  // Whether the hybrid engine that drives this executor trades: while it is off (disabled or after
  // its safe exit) execute_hybrid_plan refuses. Open until the hybrid engine says otherwise.
  void set_hybrid_plans_allowed(bool allowed) { hybrid_plans_allowed_ = allowed; }
  bool hybrid_plans_allowed() const { return hybrid_plans_allowed_; }
  // Moves the stop of a filled hybrid breakout order into profit; at most one attempt every 30 s.
  bool _protect_hybrid_breakout(const AccountState& account, const Json& pure, double now);
  // {action "MOVE_STOP", new_stop_price, progress_pct, reason} or null; `pure` is the hybrid owned
  // activity, `active` the active lifecycle record, `market` a raw market snapshot record.
  static Json _hybrid_breakout_lock_signal(const Json& pure, const Json& active, const Json& market);

 private:
  std::atomic<double> _last_hybrid_breakout_lock_attempt{0.0};  // memory only: restarts with the process
  std::atomic<bool> hybrid_plans_allowed_{true};
  // The refresh's steps once a trusted snapshot is in hand (engine_hybrid_refresh.cpp).
  void refresh_hybrid_position(const AccountState& account, const Json& pure);
  void refresh_hybrid_flat(const AccountState& account, const Json& pure);
  // A hybrid position the broker shows without stop or target: the missing side is set from the
  // plan's own stop and target; without them, or when the broker refuses, the position is closed.
  void _restore_hybrid_protection(const AccountState& account, const Json& pure, double at);
  // The ANTI_MARTINGALE add-on's position as a further fill of the open trade, at its own price
  // and time (the view's position time when it is later than the first fill, else `at`).
  void _record_hybrid_add_on_fill(const Json& pure, const Json& plan, double volume, std::int64_t layer_index, double at);

 public:
  // ---- AI4 position management and AI3 reviews (engine_manage*.cpp, engine_review*.cpp) ---------
  static constexpr double AI4_TIMEOUT_SECONDS = 120.0;
  static constexpr double AI3_ROLLING_TIMEOUT_SECONDS = 120.0;
  static constexpr double AI3_DAILY_TIMEOUT_SECONDS = 180.0;

  // One AI4 review of the owned, protected position `pure` (the hybrid part for origin "hybrid"):
  // the answer is validated, a HOLD may be overridden by the tail-risk rule, then the stop or
  // target is moved, the position closed through safe_close, or nothing sent; the next review is
  // scheduled (every minute for the trader mode). Market, AI and refused-move failures are raised
  // with the broker-side protection unchanged. The loop thread, or the hybrid refresh under lock_.
  void _manage_position(const AccountState& account, const Json& pure, const std::string& strategy_origin = {});
  // Start the rolling review ("pure-ai3") or the end-of-day review of trading day `day`
  // ("pure-ai3-daily") on a worker of their own; a start while the same review runs, or after
  // stop(), is dropped. Any thread.
  void _review_async();
  void _daily_review_async(const std::string& day);
  // The review bodies, run on those workers. Failures are logged as warnings and never raised.
  void _run_review();
  void _run_daily_review(const std::string& day);

  // Waits until no review worker runs (the destructor calls it after stop(); tests too).
  void join_reviews();

 private:
  // Minutes between hybrid AI4 reviews at most, by the raw profile setting.
  std::int64_t ai4_review_cap_minutes() const;
  void run_review_body();
  void run_daily_review_body(const std::string& day);

  // Taken without waiting by the start, released by the worker when it ends.
  std::binary_semaphore review_lock{1};
  std::binary_semaphore daily_review_lock{1};
  std::mutex review_threads_mutex_;  // guards the two thread objects and the start after stop()
  std::mutex review_join_mutex_;     // one join_reviews() at a time; taken before review_threads_mutex_
  std::thread review_thread_;
  std::thread daily_review_thread_;

 public:
  // Extra methods for tests: the trading day whose end-of-day review was last started; whether a
  // distiller worker is busy.
  std::string last_daily_day() const;
  bool distiller_running() const { return _knowledge_scan_running; }

  // Extra methods for tests: change the state under its lock.
  void update_state(const std::function<void(PureAIState&)>& change);
  void set_entry_times(std::vector<double> stamps);
  // Runs `use` on the bound scope's lifecycle journal under the journal lock.
  void with_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use);

 private:
  double now() const;
  void pause(double seconds) const;
  // True (and logged) when an answer of `role` came back after this engine's or this thread's stop:
  // it is dropped, never acted on.
  bool _answer_dropped_after_stop(std::string_view role) const;
  // True (and logged) when this engine's or this thread's stop cut a hybrid refresh short.
  bool stopped_during_refresh(const std::string& text) const;
  // Joins the review workers that end by `deadline`; false when one still runs (it stays joinable).
  bool join_reviews_until(std::chrono::steady_clock::time_point deadline);
  std::string active_mode_name() const { return hybrid_ ? "hybrid" : "pure_ai"; }
  void set_state(const std::function<void(PureAIState&)>& change);
  void bind_folders(const std::filesystem::path& data_root, const std::filesystem::path& log_root);
  void loop();
  // The loop's pauses: the injected sleeper, else a wait that ends at once when stop() is called.
  void loop_pause(double seconds);
  // Steps 2 to 17 of a pass; the pause that ends it (0: the next pass starts at once).
  double loop_steps();
  double loop_position_branch(const AccountState& account, const Json& pure, bool in_session);
  double loop_order_branch(const AccountState& account, const Json& pure, bool in_session);
  double loop_flat_branch(const AccountState& account, const Json& pure, bool in_session);
  // After the session-start cancel: closes the lifecycle once a trusted snapshot shows nothing owned.
  void close_canceled_lifecycle(const AccountState& account, const BridgeAck& ack);
  // Finishes the lifecycle of a position the broker ended, logs `position_finished`, saves and
  // starts the rolling review.
  void finish_broker_exit(const Json& pure);
  void loop_error_edge(const std::exception_ptr& error);
  void prune_scope_logs();

  std::shared_ptr<Config> config_;
  LoggerPtr logger_;
  std::shared_ptr<KnowledgeBase> preferences_;
  std::shared_ptr<Mt5Bridge> bridge_;
  PureAIEngineOptions options_;
  const Clock& clock_;
  std::shared_ptr<AiClient> ai_;
  bool hybrid_ = false;
  std::string scope_mode_;
  std::filesystem::path root_;
  std::filesystem::path legacy_data_root_;
  std::filesystem::path legacy_log_root_;

  std::recursive_mutex lock_;
  std::recursive_mutex journal_mutex_;
  std::recursive_mutex _runtime_write_lock;
  std::unique_ptr<TradeLifecycleJournal> lifecycle_;  // journal_mutex_
  // The scope's parsed entry evidence; locks itself. MT5 fills are known by their position.
  EntryEvidenceIndex entry_evidence_{mt5_entry_identity()};

  // State below is protected by state_mutex_.
  mutable std::mutex state_mutex_;
  PureAIState state_;
  std::filesystem::path data_root_;
  std::filesystem::path log_root_;
  std::string _scope_identity;
  std::shared_ptr<DeltaFeed> delta_;
  std::optional<AccountState> _last_account;
  std::vector<double> entry_times_;
  std::vector<Json> recent_pending_lifecycle_;
  std::string _last_filter_ai3_key;
  std::string _last_feedback_used;
  std::string last_daily_day_;
  double _execution_sync_until = 0.0;
  int _flat_confirmations = 0;
  bool _session_has_analysis = false;
  Json _intraday_fallback = nullptr;
  std::map<std::string, double> warning_times_;

  // The guard timer of one pending record (memory only; the guard's thread).
  struct PendingSyncTimer {
    std::uint64_t generation = 0;
    std::string identity;  // submitted_at and ticket of the record
    double wall_start = 0.0;
    Clock::SteadyTime monotonic_start{};
    double grace = 0.0;
  };
  std::optional<PendingSyncTimer> _pending_sync_timer;  // state_mutex_
  // Guard helpers (engine_pending.cpp).
  std::uint64_t pending_generation() const;  // of the state's record
  bool pending_is_current(std::uint64_t generation, const Json& pending) const;
  // Writes the working copy back when it is still the state's record; false otherwise.
  bool store_pending(std::uint64_t generation, const Json& pending);
  // Writes the copy back and applies `change` only while the record is still the state's.
  bool set_pending_state(std::uint64_t generation, const Json& pending, const std::function<void(PureAIState&)>& change);

  // Loop thread only.
  double last_maintenance_at_ = 0.0;
  double _last_knowledge_scan = 0.0;

  std::atomic<bool> _knowledge_scan_running{false};
  std::atomic<bool> running_{true};
  // Set first by stop(); every worker of the engine runs under it (ScopedRequestStop).
  StopSource stop_source_;
  std::atomic<bool> loop_ended_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  std::mutex distiller_mutex_;  // guards distiller_
  std::thread distiller_;
  std::thread thread_;
};

}  // namespace brightloom::pure_ai
