#pragma once
// Controller: the martingale engine. One instance trades the MT5 martingale mode, one built with
// the run mode "hybrid" is the hybrid mode's ladder executor, and the exchange martingale engine
// derives from it and replaces the venue hooks.
//
// The engine has no thread of its own: the window (or the hybrid engine) calls `refresh` from one
// thread at a time, and each call is one tick of the state machine: read the venue, bind the
// trading scope, keep the safe-exit lines, enforce the session, start a due analysis, move a
// running safe exit forward and save the run state.
//
// Threads: one re-entrant lock guards the run state, the plan and persistence. A tick holds it
// throughout (bridge reads and terminal waits included); every control operation holds it; the
// workers (analysis, AI4 closing assessment) run outside it and take it only to publish, checking
// `analysis_epoch` first. `state()` never waits for the lock: it returns the copy published when
// the outermost locked section last ended. Workers are owned and joined by `wait_for_workers()`
// and the destructor.
//
// Stop: the controller owns one StopSource. Its workers run under it, and so does every refresh
// pass, whichever thread calls it (a thread that already carries a stop, the hybrid engine's or the
// exchange engine's, keeps its own). Once `stop()` has asked, the bridge and the HTTP client refuse
// the controller's commands and requests, the pass checks the stop before each command it sends, no
// new worker starts and an AI answer that still arrives is dropped. The stop is final: a safe exit
// still running stays saved and resumes at the next start; a ladder being placed keeps what went
// out in its saved plan.
//
// The user's safe exit ends the requests under way as the stop does (AI requests, retries, direct
// routes and new orders of the workers already running); the exit itself and the workers started
// after it go on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/context/frequency.h"
#include "brightloom/market/delta.h"
#include "brightloom/market/external_market.h"
#include "brightloom/martingale/ai.h"
#include "brightloom/martingale/controller_analysis.h"
#include "brightloom/martingale/daily_review.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "brightloom/martingale/runtime_state.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom::martingale {

inline constexpr std::string_view RUNTIME_MODE_MARTINGALE = "martingale";
inline constexpr std::string_view RUNTIME_MODE_HYBRID = "hybrid";
inline constexpr std::string_view BRIDGE_NO_DETAIL = "bridge returned no detail";
inline constexpr double AI4_LOCK_STALE_SECONDS = 900.0;
inline constexpr double RECENT_EXIT_MAX_AGE_MINUTES = 120.0;
// The recent-exit event's mark of an exit the user asked for (kept out of the AI context).
inline constexpr std::string_view USER_EXIT_MARK = "user_requested";

// The AI4 closing assessment: market, account, time-out and recovery target to a normalised
// ClosingAssessment record. Throws on failure.
using ClosingAnalyzer =
    std::function<Json(const BrokerMarketSnapshot&, const AccountState&, double timeout, double recovery_target)>;

struct ControllerOptions {
  // Empty: ROOT().
  std::filesystem::path data_root;
  // Null: system_clock(). Must outlive the controller.
  const Clock* clock = nullptr;
  // Pauses of the terminal waits; null: a real sleep.
  std::function<void(double seconds)> sleeper;
  // A program to run the terminal's executable with (tests record the start this way); empty: the
  // platform's detached start, which runs a Windows executable under wine.
  std::vector<std::string> terminal_launcher;
  AiControllerOptions ai;
  // Null: the AI layer's analyze_closing.
  ClosingAnalyzer closing_analyzer;
  // Hosts of the external gold feed and the order-flow feeds; empty: the built-in hosts.
  std::string external_market_base_url;
  pure_ai::DeltaFeedHosts delta_hosts;
  // False: construction does not bind the remembered MT5 account (an engine on another venue).
  bool bind_remembered_mt5_account = true;
  // The run-state file used until a scope is bound, relative to the data folder. Empty: the MT5
  // controller's "runtime_state.json" at the root, the hybrid executor's own file under "data".
  // Each engine keeps its own, so a flag or an exit request of one never reaches another.
  std::filesystem::path unbound_state_file;
};

// How long `stop()` (and the destructor, once stopped) waits for the controller's workers before it
// names the ones still running. Their requests end within about a second of the stop.
inline constexpr double STOP_WORKER_WAIT_SECONDS = 2.0;
// The message of a safe exit the program's stop left saved (its reason follows).
inline constexpr std::string_view EXIT_SAVED_AT_STOP_MESSAGE = "程序退出时安全退出尚未完成，已保存退出请求，下次启动后继续执行：";

// What the hybrid executor answers for one ladder request: `success` when the run state's mode
// afterwards is AI_PENDING_ACTIVE or AI_PENDING_MONITORING (an owned ladder already runs), the
// mode, the message, a copy of the plan (null without one) and the newest 3 feedback rows.
struct HybridPendingResult {
  bool success = false;
  std::string mode;
  std::string message;
  Json plan = nullptr;
  Json execution_feedback = Json::array();

  Json to_json() const;
};

namespace detail {
// The AI2 authorisation a hybrid request stands for: ALLOW_EA for `duration_minutes`, else
// `pending_expiry_minutes`, else 10 (a whole number within 1..10), with the request's `confidence`
// (0 when missing). Throws ValueError for a duration or confidence that is not a number.
Decision _hybrid_pending_decision(const Json& request);
}  // namespace detail

// Whether a `_martingale_status` view says the bridge has not reported which orders are the
// hybrid executor's (`hybrid_status_available` exactly false): the ladder is then left untouched.
// Views without the flag, the plain mode's among them, count as reported.
bool hybrid_ownership_unreported(const Json& view);

class Controller : public TradingEngine,
                   public Ai4Switch,
                   public ScopeActivation,
                   public TradingSession,
                   public FilterAi3ReviewClaim,
                   public MemoryReset,
                   public StateSaving {
 public:
  // `bridge` null: an own MT5 bridge on the setting `mt5_data_dir`. `config` and a given bridge
  // must outlive the controller. Loads the unbound runtime_state.json, then binds the scope of the
  // remembered MT5 account, if any.
  Controller(Config& config, LoggerPtr logger, MartingaleBridge* bridge = nullptr,
             std::string runtime_mode = std::string(RUNTIME_MODE_MARTINGALE), ControllerOptions options = {});
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- The engine surface (each under the lock) ----------------------------------------------
  // A copy of the run state as the last locked section left it.
  RuntimeState state() const;
  // One tick; returns a copy of the state at its end. Errors other than terminal start failures
  // reach the caller.
  RuntimeState refresh();
  // Smart trading on (the terminal first in live AI-pending mode: its OSError reaches the caller
  // and leaves smart trading on without a new mode or save).
  virtual void enable_smart();
  void disable_smart();
  void set_analysis_only(bool enabled) override;
  void set_ai4_enabled(bool enabled) override;
  void request_safe_exit(const std::string& reason, bool adaptive = false, bool immediate = false);
  // The router's switch-off of an inactive mode: smart trading off, running work voided, no save.
  void switch_off_smart();
  // True inside the session; outside it true once per closed window (kept across restarts).
  bool _claim_filter_ai3_review() override;
  // The window's reset of a scope's AI memory: the AI layer's last answers and the display fields
  // cleared, mode IDLE, saved.
  void reset_ai_memory() override;
  // {mode, message, smart_enabled, ...}: the fields the window, bot and assistant show.
  Json status_record() const;
  // Runs `change` on the live state under the lock and publishes the result.
  void update_state(const std::function<void(RuntimeState&)>& change);
  // Joins every worker; call without holding the lock. Once the controller was asked to stop,
  // waits STOP_WORKER_WAIT_SECONDS, names the workers still running and then joins them (their
  // requests end soon after the stop; a worker must never outlive the controller it runs on).
  void wait_for_workers();
  // Joins the workers that end within `timeout_seconds` (real time); true when none is left.
  // Call without holding the lock.
  bool wait_for_workers_for(double timeout_seconds);
  // The newest `limit` (1..3) execution-feedback rows in compact form, oldest first.
  Json recent_execution_feedback(const Json& limit = 3) const;
  // The hybrid engine's door into the submission: switches the executor on (settings and run state
  // stay switched), narrows start volume, direction mode and levels per side for this one
  // submission and restores them on every path. Holds the lock for the whole call, bridge and AI
  // calls included. Throws the refusals of a request it cannot take (null request or market, not
  // the hybrid executor, no online account, ownership not reported, risk percentage outside
  // (0, 50], no size) and whatever escapes the submission.
  HybridPendingResult execute_hybrid_pending_plan(const Json& request, const std::optional<BrokerMarketSnapshot>& market,
                                                  const std::optional<AccountState>& account = std::nullopt);

  // ---- The common engine interface, over the operations above --------------------------------
  EngineState engine_state() const override;
  bool is_enabled() const override;
  Config& settings() override { return config_; }
  void enable() override { enable_smart(); }
  void disable() override { disable_smart(); }
  void switch_off() override { switch_off_smart(); }
  // Records the trigger and enters WAITING_EXIT; the exit itself runs on the next ticks.
  Json safe_exit(const SafeExitRequest& request) override;
  EngineState refresh_step() override;
  Json open_venue() override;
  // No loop of its own. Asks the workers and every pass to stop at once, without waiting for the
  // lock (nothing new is sent from here on), then saves the run state. A safe exit still running
  // is not moved on: it stays saved and resumes at the next start, and the message and a warning
  // say so. Then waits at most STOP_WORKER_WAIT_SECONDS for the running workers (analysis, reviews,
  // refills) to end; any still running is logged and joined by the destructor. Smart trading is
  // left as it is. Final: the controller never trades again.
  void stop() override;
  // Asks the passes and the running workers to stop at once, waiting for nothing.
  void request_stop() noexcept override;
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  // Whether stop() was asked.
  bool stop_requested() const { return stop_source_.stop_requested(); }
  Json display_status(const std::optional<AccountState>& snapshot) override;
  bool save_state() override { return _save_runtime_state(); }

  // ---- Venue hooks (the exchange engine replaces them) ---------------------------------------
  // How the user's messages name the venue the ladder goes to.
  virtual std::string _venue_label() const { return "MT5"; }
  virtual void open_mt5();
  virtual bool _mt5_running();
  virtual void _stop_mt5(bool force = false);
  virtual bool _wait_mt5_closed(double timeout_seconds);
  bool _in_trading_session() override;
  virtual bool _weekend_locked();
  void _activate_scope(const AccountState& account) override;
  // Whether the user's martingale venue choice (`martingale_venue`) is this controller's venue:
  // a smart-trading flag restored from a scope is obeyed only then. The MT5 form: the venue is
  // not the exchange (the hybrid executor trades MT5 whatever the martingale venue is).
  virtual bool _venue_chosen() const;

  BeijingTime _beijing_now() const;
  Moment _next_session_start();

  // ---- Persistence ----------------------------------------------------------------------------
  bool _save_runtime_state();
  // The tick's save: nothing is serialised or written while the record equals the one last written
  // and the file still carries the stamp that write left.
  bool _save_runtime_state_if_changed();
  void _load_runtime_state();

  // ---- Safe exit --------------------------------------------------------------------------------
  void _progress_safe_exit();
  void _finish_safe_exit();
  void _maybe_run_closing_ai(const AccountState& account);
  void _run_closing_ai(const BrokerMarketSnapshot& market, const AccountState& account, double timeout_seconds,
                       bool first, const std::string& lock_key);
  std::optional<Json> _recent_exit_context() const;
  static std::string _ai4_key(std::initializer_list<std::string_view> parts);
  bool _acquire_ai4_lock(const std::string& key);
  void _release_ai4_lock(const std::string& key);

  // ---- Helpers the engine's Parts share -------------------------------------------------------
  static bool _bridge_ack_success(const Json& ack);
  static bool _bridge_ack_success(const BridgeAck& ack) { return _bridge_ack_success(ack.record()); }
  static std::string _bridge_ack_detail(const Json& ack, std::string_view fallback = BRIDGE_NO_DETAIL);
  Json _martingale_status(const AccountState& account) const;
  Json _martingale_position_timing(const Json& view, std::string_view side, const Json& side_plan,
                                   std::optional<double> now = std::nullopt) const;
  MartingaleSideRequest _martingale_management_request(std::string side) const;
  bool _analysis_epoch_is_current(std::int64_t epoch);
  void _set_analysis_progress(std::int64_t epoch, const std::string& message);

  // ---- Attributes other subsystems read -------------------------------------------------------
  Config& config() { return config_; }
  const Config& config() const { return config_; }
  AiController& ai() { return *ai_; }
  DailyReviewer& daily_reviewer() { return *daily_reviewer_; }
  MartingaleBridge& bridge() { return *bridge_; }
  const std::string& runtime_mode() const { return runtime_mode_; }
  bool is_hybrid() const { return runtime_mode_ == RUNTIME_MODE_HYBRID; }
  const std::filesystem::path& data_root() const { return root_; }
  std::filesystem::path state_path() const;
  std::string scope_identity() const;
  std::string last_filter_ai3_key() const;
  // Null when the trading symbol has no external gold mapping.
  std::shared_ptr<ExternalGoldMarket> external_market() const;
  std::shared_ptr<pure_ai::DeltaFeed> order_flow() const;

 protected:
  // Under the lock: the order-flow feed and the external market reference for `symbol` (no
  // external reference when the symbol has no external market).
  void rebuild_market_feeds(const std::string& symbol);

  // Holds the lock; publishes the state copy when the outermost section ends.
  class Section {
   public:
    explicit Section(const Controller& owner);
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    const Controller& owner_;
  };

  // ---- AI-pending ladder submission (controller_submission*.cpp) ----
  // The body of the "martingale-ai-pending-submit" worker; its end step runs on every path.
  void _run_ai_pending_submission(const BrokerMarketSnapshot& market, const Decision& decision, const Json& cycle_id,
                                  std::optional<std::int64_t> epoch);
  // The all-or-nothing submission; its outcome is the run state and the cycle row.
  void _apply_ai_pending_plan(const BrokerMarketSnapshot& market, const Decision& decision,
                              const Json& cycle_id = nullptr, std::optional<std::int64_t> epoch = std::nullopt);
  // The plan, or a copy with its pre-fill guards filled from the market (and the owned view's quote).
  Json _ensure_pending_plan_guards(const Json& plan, const BrokerMarketSnapshot& market,
                                   const AccountState* account = nullptr) const;
  // Takes the lock; keeps the newest 8 rows.
  void _record_execution_feedback(const Json& feedback);
  // (positions, orders) this engine owns; nullopt when the snapshot does not report its counts,
  // which must never read as a flat account.
  std::optional<std::pair<std::int64_t, std::int64_t>> _owned_counts(const AccountState& account) const;
  // While a failed rollback holds "SAFETY_LOCK": lifts it once a fresh owned view shows nothing.
  bool _submission_safety_locked() const;
  // Enters "SAFETY_LOCK" on the account of the run state's snapshot; only a fresh snapshot of that
  // login and server showing nothing owned lifts it.
  void _set_submission_safety_lock();
  void _check_submission_safety_lock();

  // ---- The live ladder monitor (controller_monitor*.cpp), each under the lock ----
  virtual void _monitor_ai_martingale(const AccountState& account, bool allow_ai);
  // Appends an audit event to the live plan (and writes the hybrid lifecycle file); the event id.
  std::string _martingale_plan_event(Json& plan, std::string_view stage, std::string_view action,
                                     std::string_view side = {}, const Json& detail = nullptr);
  bool _confirm_martingale_side_exit(Json& plan, const std::string& side, std::int64_t positions,
                                     std::int64_t orders, const Json& closed_detail = nullptr);
  Json _hybrid_breakout_exclusion_state(const Json& plan, const Json& status) const;
  bool _enforce_hybrid_breakout_exclusion(const AccountState& account, Json& plan, const Json& status);
  // Best effort; never throws.
  void _persist_hybrid_martingale_lifecycle(Json& plan);
  void _schedule_martingale_tp_sync(const AccountState& account, const std::string& side, const Json& side_plan,
                                    double target);
  void _start_exchange_tp_upkeep(const AccountState& account);
  bool _martingale_continuation_ownership_safe(const AccountState& account) const;
  double _apply_hybrid_active_total_stop(const AccountState& account, Json& plan, const std::string& side,
                                         const Json& status, const std::string& prefix);
  static void _record_martingale_active_stop(const std::string& side, Json& side_plan, double candidate,
                                             const Json* status = nullptr);
  // The basket take-profit capped by a continuation add that may be live; the target while none exists.
  virtual double continuation_target(const std::string& side, const Json& side_plan, double target) const;
  // Steps of the monitor pass: expiry, pending review, refill, rule stop, AI4 protection and continuation adds.
  virtual void _monitor_expired_ai_martingale(const AccountState& account, Json& plan, const Json& status);
  virtual void _maybe_review_ai_martingale_pending(const AccountState& account, Json& plan);
  virtual void _schedule_martingale_side_replenishment(const std::string& side, const AccountState& account,
                                                       Json& plan);
  virtual double _martingale_rule_stop_candidate(const std::string& side, const Json& status, const Json& side_plan);
  virtual void _maybe_review_martingale_stop(const AccountState& account, Json& plan, const std::string& side,
                                             const Json& status, double rule_candidate, bool allow_ai);
  virtual void _schedule_martingale_continuation(const AccountState& account, Json& plan, const std::string& side,
                                                 const Json& status, double target);
  virtual void retire_continuation(Json& plan, const std::string& side);
  // ---- Side protection: rule stop and AI4 protection review (controller_protection*.cpp) ----
  // A stored number; 0 when missing, unreadable, not finite or of magnitude 1e100 or more.
  static double _martingale_stop_number(const Json& value);
  // Whether `plan` is still the ladder generation created at `created_at`.
  static bool _same_plan_generation(const Json& plan, double created_at);
  // The body of "martingale-ai4-stop-<side>": reads outside the lock, writes back under it only
  // while the plan is the generation `plan_created_at`; the busy mark and the AI4 lock file are
  // released on every path.
  void _run_martingale_stop_review(const std::string& bridge_session, double plan_created_at, const std::string& side,
                                   Json context, double rule_candidate, const std::string& lock_key);
  // ---- Ladder expiry and AI4 pending review (controller_expiry*.cpp) ----
  // The ladder is over: plan and window cleared, the next analysis at once (smart trading on) or IDLE.
  void _end_ladder_and_reanalyse(const std::string& message);
  // The earliest positive first-fill deadline of the plan's sides, else the plan's own; 0 when none.
  double _pending_review_deadline(const Json& plan) const;
  // Minutes between pending reviews of the frequency policy (at most 1 in the "qorv" provider mode).
  std::int64_t _pending_review_interval_minutes() const;
  // The body of "martingale-ai4-pending-review"; the busy flag, a save and the AI4 lock file
  // release end every run.
  void _run_ai_martingale_pending_review(const std::string& bridge_session, double plan_created_at,
                                         const std::string& lock_key, std::optional<std::int64_t> epoch);
  // One analysis cycle in a worker, started with analysis_busy set. Any error that escapes it
  // hands the busy flag back and schedules a retry 15 s later.
  virtual void _run_analysis_cycle(std::int64_t epoch);
  // The cycle itself; nullopt: the run state's current epoch.
  void _run_analysis(std::optional<std::int64_t> epoch = std::nullopt);
  // Seams of the cycle, called under the lock. The AI-pending hand-off starts the submission
  // worker, which clears analysis_busy when it ends.
  virtual void _start_ai_pending_submission(const BrokerMarketSnapshot& market, const Decision& decision,
                                            const Json& cycle_id, std::int64_t epoch);
  // Rolling AI3 review of `market` on a worker, unless the epoch went stale or neither smart
  // trading nor analysis-only is on.
  virtual void _start_ai3_rolling(const BrokerMarketSnapshot& market, std::optional<std::int64_t> epoch);
  // One AnalysisJournalRecord per completed cycle; file errors are thrown.
  virtual void _append_analysis_journal(const Json& record);
  // ---- Cadence of new-entry cycles (under the lock unless said) ----
  // (eligible, reason) of a cycle on `market` with AI1's one-way readings.
  std::pair<bool, std::string> _martingale_frequency_cycle_eligibility(const BrokerMarketSnapshot& market,
                                                                       const OneWayVeto& veto);
  // The new cycle's id, null when the engine is not trading a flat AI-pending account.
  Json _record_martingale_frequency_cycle(const Decision& decision, const MartingaleFrequencyPolicy& policy,
                                          bool eligible, const std::string& reason);
  // Takes the lock; an empty or unknown id changes nothing.
  void _update_martingale_frequency_cycle(const std::string& cycle_id, const std::string& stage,
                                          std::optional<bool> eligible = std::nullopt, const std::string& detail = {});
  // {frequency, eligible_count, authorized_count, submitted_count, authorized_rate, submitted_rate}.
  Json _martingale_frequency_snapshot(const MartingaleFrequencyPolicy& policy);
  // A soft AI-pending pause on a flat account with fresh range evidence becomes a short ALLOW_EA.
  Decision _promote_frequency_eligible_pending_pause(const Decision& decision, const BrokerMarketSnapshot& market,
                                                     const MartingaleFrequencyPolicy& policy, const OneWayVeto& veto);
  // (owned positions, owned pending orders) of the snapshot; (0, 0) without the engine's counts.
  std::pair<std::int64_t, std::int64_t> _ai_pending_owned_activity(const std::optional<AccountState>& account) const;
  // After a rejected plan: the next analysis `delay` seconds ahead (nullopt: the policy's retry).
  void _schedule_ai_pending_reanalysis(const std::string& reason, std::optional<double> delay = std::nullopt);
  // (usable, status) of the fresh snapshot taken before the first order of a submission.
  static std::pair<bool, std::string> _ai_pending_final_account_is_usable(const AccountState& initial,
                                                                          const AccountState& final_snapshot);
  // Starts an owned worker thread running `work` (errors are logged).
  void start_worker(std::string name, std::function<void()> work);

  double now_seconds() const;
  const Clock& clock() const { return *clock_; }
  void sleep_for(double seconds);
  std::string trading_symbol() const;
  std::string execution_mode() const;
  bool live_ai_pending() const;
  std::string currency_of(const AccountState& account) const;
  void switch_smart_off_locked();
  // Under the lock: a safe exit was requested and has not finished. The expiry's own wait for the
  // safe line shows the exit's mode without being one.
  bool exit_request_running() const { return state_.exit_active() && !state_.closing_level.empty(); }
  // The floating profit the exit lines count: the ladder's own sides in AI-pending mode, the whole
  // account under the expert advisor (which closes everything).
  double exit_floating_profit(const AccountState& snapshot) const;
  // The largest single position the volume line counts, alike: in AI-pending mode the ladder's own
  // (the account's figure where every position of the account is the ladder's, else bounded from
  // its own side counts and volumes and what of its plan may stand), the whole account's otherwise.
  double exit_position_volume(const AccountState& snapshot) const;
  // The largest that one of the side's `count` own positions of `volume` lots in all can be, given
  // the side's levels and sent continuation adds; the side's volume when they cannot explain it.
  double largest_own_position(const char* side, std::int64_t count, double volume) const;
  // Throws RequestStoppedError when the controller was stopped or this thread's requests were ended
  // (the user's safe exit): called right before each command a pass or a worker sends.
  void throw_if_stopping() const;
  // The stop the workers started now run under: the controller's, and the user's safe exit.
  StopFlag worker_stop_flag();
  // The user's safe exit: ends the requests of the workers under way; later workers run on.
  void end_requests_under_way();
  // Smart trading on, the AI layer on the trading symbol. False (state saved as it is) while a
  // failed rollback's safety lock holds, which a re-enable must not lift; false (nothing changed)
  // after the stop.
  bool switch_smart_on_locked();

  Config& config_;
  LoggerPtr logger_;
  std::string runtime_mode_;
  ControllerOptions options_;
  std::filesystem::path root_;
  const Clock* clock_;
  std::unique_ptr<Mt5Bridge> owned_mt5_;
  std::unique_ptr<MartingaleBridge> owned_bridge_;
  MartingaleBridge* bridge_;
  std::unique_ptr<AiController> ai_;
  std::unique_ptr<DailyReviewer> daily_reviewer_;

  // Below: guarded by _lock.
  mutable std::recursive_mutex _lock;
  mutable int lock_depth_ = 0;
  RuntimeState state_;
  double _last_maintenance = 0.0;
  std::filesystem::path _state_path;
  std::string _scope_identity;
  double _close_started_at = 0.0;
  std::filesystem::path _ai4_lock_dir;
  std::string _last_filter_ai3_key;
  std::shared_ptr<ExternalGoldMarket> external_market_;
  std::shared_ptr<pure_ai::DeltaFeed> order_flow_;
  // The plan id of the ladder this process is placing right now (its marked draft is in the run
  // state, which the monitor leaves to the submission); empty when none.
  std::string submitting_plan_id_;
  // Sides whose AI4 protection review is running, and whether a pending review is running.
  std::set<std::string> _martingale_stop_ai4_busy;
  bool _martingale_pending_review_busy = false;

  // Take-profit sends per side. Lock order: _lock first, then _martingale_tp_sync_lock, never the
  // reverse. State below is protected by _martingale_tp_sync_lock.
  struct TpSyncState {
    bool inflight = false;
    double next_at = 0.0;  // monotonic seconds
    int failures = 0;
    double last_success_target = 0.0;
    double last_target = 0.0;
  };
  mutable std::mutex _martingale_tp_sync_lock;
  std::map<std::string, TpSyncState> _martingale_tp_sync_state;
  // The exchange take-profit upkeep: running flag and monotonic start of the last run.
  std::atomic<bool> _martingale_tp_sync_busy{false};
  std::atomic<double> _last_martingale_tp_sync{0.0};

  // ---- Continuation adds and the one-side refill (controller_continuation*.cpp, controller_replenish*.cpp) ----
  // Which side plan a worker started from: a JSON copy has no identity, so the plan generation and
  // the side's submission stamp stand for it.
  struct LadderSideStamp {
    double created_at = 0.0;
    Json submitted_at = nullptr;
    Json execution_plan_id = nullptr;
  };
  static LadderSideStamp _ladder_side_stamp(const Json& plan, const std::string& side);
  // Under the lock: the live side plan the stamp names; null when the plan or the side was replaced.
  Json* _stamped_side(const LadderSideStamp& stamp, const std::string& side);
  // One arming run of the side's waiting adds (at most one add placed); refusals end it silently.
  void _arm_martingale_continuation(const AccountState& account, const std::string& side, double target,
                                    const LadderSideStamp& stamp);
  // The refill thread body; its outcome is the plan, the run state's mode and message, the
  // feedback rows and the broker.
  void _run_martingale_side_replenishment(const std::string& side, const std::string& bridge_session,
                                          double created_at);
  // Sides whose arming thread runs; guarded by _lock.
  std::set<std::string> _continuation_inflight;
  // Serialises one-side refills for their whole run. Lock order: _replenishment_lock, then _lock,
  // then _martingale_tp_sync_lock; the tick never takes it.
  std::mutex _replenishment_lock;

 private:
  void publish() const;
  std::vector<std::string> running_worker_names();
  void fail_analysis_worker(std::int64_t epoch, const std::string& detail);
  void progress_ai_pending_fixed_exit(const AccountState& snapshot);
  bool close_own_sides(const AccountState& snapshot);
  void finish_when_flat_closed(bool dry_run, const std::string& ea_closed_message,
                               const std::string& ea_waiting_message, bool keep_closing);
  void drop_to_fixed_line();
  void write_exit_event(const std::string& reason, bool keep_status);
  // The user's own safe exit: marked in the exit event, so that smart trading goes off once the
  // exit is confirmed, also after a restart in the middle of it.
  void mark_user_exit();
  bool user_exit_running() const;
  void apply_closing_assessment(double probability, std::optional<double> target_profit,
                                std::optional<double> target_price, double recovery_target);

  bool write_runtime_record(Json record, std::optional<std::uint64_t> version);

  // The record last written to the state file, where, the file's stamp right after, and the
  // published version and AI3 filter key that gave that record, when known (under _lock).
  struct SavedRecord {
    std::filesystem::path path;
    Json record;
    FileStamp stamp;
    std::optional<std::uint64_t> version;
    std::string filter_key;
  };
  std::optional<SavedRecord> saved_record_;

  mutable std::mutex published_mutex_;
  mutable RuntimeState published_;
  // Counts the publishes that changed the copy (under published_mutex_).
  mutable std::uint64_t published_version_ = 0;

  // The stop of this controller and its workers (see the header comment).
  StopSource stop_source_;
  // The stop of the workers of the current run: set by stop() and by the user's safe exit, which
  // then starts a fresh one for the workers after it. Guarded by run_stop_mutex_.
  std::mutex run_stop_mutex_;
  StopSource run_stop_;

  std::mutex workers_mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::string name;
  };
  std::vector<Worker> workers_;
};

}  // namespace brightloom::martingale
