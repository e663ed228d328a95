#pragma once
// HybridEngine: the hybrid-mode orchestrator the mode router drives. It has no thread of its own:
// `refresh` runs on the window's background refresh thread, keeps both executors refreshed (also
// outside the trading hours and while switched off) and runs one analysis cycle when one is due.
// The engine never sends a broker command; its two executors own every hybrid order and position.
//
// Locks:
//   mutex_       short; guards the members marked "state" below. Never held across an executor,
//                bridge, provider or file call. Readers get copies taken under it.
//   _cycle_lock  plain, taken without waiting by analyze_once: two cycles never overlap, a second
//                caller gets the busy form at once. Nothing else takes it.
// `enable`, `disable` and `set_analysis_only` act on a running cycle only through the enabled flag
// and `_analysis_generation`, which the cycle tests after every slow step.
//
// Stop: the engine owns a StopSource. `refresh` runs under the stop of the current run, which the
// engine's stop sets and so does the user's safe exit (a fresh one then serves the refreshes after
// it): the cycle's AI requests, their retries and direct routes and the hand-off's commands end
// within about a second, no cycle is current any more and nothing new is sent.
//
// Exit runner: the executors' exits (the user's safe exit, and a disable that asks the ladders out)
// are driven on a thread of their own, never behind an AI call: it ticks the ladder executor every
// EXIT_TICK_SECONDS (the refreshes still tick both) until the broker shows nothing of the executors'
// standing, a new enable supersedes it or the engine stops. During the user's exit the state shows
// WAITING_EXIT, and IDLE with the completion message only once the broker shows it so.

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

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/context/event_context.h"
#include "brightloom/hybrid/hybrid_cadence.h"
#include "brightloom/hybrid/hybrid_executors.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_roles.h"
#include "brightloom/market/delta.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

// The broker-confirmed counts of hybrid-owned positions and orders. Counts are non-negative;
// `trader_position` is {side, floating_profit, stop_loss, entry_price, current_price, take_profit}
// or an empty object; `reason` is empty when available.
struct HybridActivity {
  bool available = false;
  std::int64_t positions = 0;
  std::int64_t orders = 0;
  std::int64_t martingale_positions = 0;
  std::int64_t martingale_orders = 0;
  std::int64_t trader_positions = 0;
  std::int64_t trader_orders = 0;
  Json trader_position = Json::object();
  std::string reason;

  // The record in field order.
  Json to_json() const;
  bool operator==(const HybridActivity&) const = default;
};

// The result of one analysis cycle. The complete and error forms are stored as `last_result` of
// the state (as to_json() renders them); the short forms are only returned.
struct HybridCycleResult {
  enum class Form { kComplete, kError, kDisabled, kFiltered, kThrottled, kBusy };
  Form form = Form::kDisabled;

  // Complete and error forms (the filtered form carries `cycle_id` or `regime`).
  std::string cycle_id;
  std::string regime;
  std::string execution = "WAIT";  // the final AI2 execution; "WAIT" in every other form
  bool can_execute = false;        // true once the hand-off reports a submission
  Json classifier = Json::object();
  // Complete form.
  Json display = nullptr;  // HybridDisplayState record
  Json ai1 = nullptr;
  Json ai2 = nullptr;
  Json ai3 = nullptr;  // the execution guard record
  std::int64_t async_plan_count = 0;
  Json async_plan_rejections = Json::array();
  Json strategy_route = Json::object();
  std::string strategy_state;
  bool analysis_only = true;
  double created_at = 0.0;
  // The hand-off outcome keys (executed, plan_results, executed_plan_count, failed_plan_count,
  // primary_execution, effective_execution, executed_strategy_kinds, primary_plan_submitted,
  // message) as one object; null before a hand-off.
  Json outcome = nullptr;
  std::optional<std::string> execution_error;  // when the hand-off submitted nothing
  std::optional<double> strategy_next_wakeup;
  std::optional<std::string> frequency;  // complete and throttled forms
  // Error form.
  std::string error;
  Json provider_failure = nullptr;  // whitelisted diagnostics, or null
  // Disabled and filtered forms.
  std::string message;
  // Every form but the error form.
  std::optional<double> next_analysis_at;
  // Throttled and busy forms: a copy of the stored last result they are built on (null or object).
  Json stored = nullptr;

  bool disabled() const { return form == Form::kDisabled; }
  bool filtered() const { return form == Form::kFiltered; }
  bool throttled() const { return form == Form::kThrottled; }
  bool busy() const { return form == Form::kBusy; }

  // The form's record in its documented key order.
  Json to_json() const;

  // {regime, execution "WAIT", can_execute false, disabled true, message, next_analysis_at 0}.
  static HybridCycleResult disabled_form(std::string regime, std::string message);
  // {regime or cycle_id, execution "WAIT", can_execute false, filtered true, message, next_analysis_at}.
  static HybridCycleResult filtered_form(std::string regime, std::string cycle_id, std::string message,
                                         double next_analysis_at);
  // The stored result with throttled true, can_execute false, next_analysis_at and frequency.
  static HybridCycleResult throttled_form(Json stored, double next_analysis_at, std::string frequency);
  // The stored result with throttled true, can_execute false, next_analysis_at and busy true.
  static HybridCycleResult busy_form(Json stored, double next_analysis_at);
};

struct HybridEngineOptions {
  const Clock* clock = nullptr;  // null: system_clock(); must outlive the engine
  // Hosts of the order-flow feed built when the trader executor has none; default: built-in.
  pure_ai::DeltaFeedHosts delta_hosts;
  // The economic-calendar host; empty: the built-in feed.
  std::string calendar_base_url;
  // How the exit runner waits between its ticks; null: a real wait that ends early at the stop or a
  // new enable. Tests hand in the fake terminal's pause.
  std::function<void(double seconds)> exit_pause;
};

class HybridEngine : public TradingEngine,
                     public Mt5Attached,
                     public HybridExecutors,
                     public TradingSession,
                     public MemoryReset {
 public:
  static constexpr double SYNC_RETRY_SECONDS = 15.0;
  static constexpr double SESSION_FALLBACK_SECONDS = 3600.0;
  static constexpr double BUSY_RETRY_SECONDS = 60.0;
  // How long `stop` waits for a refresh still running on another thread.
  static constexpr double STOP_WAIT_SECONDS = 2.0;
  // The exit runner's pace, and how long it waits before it asks an executor again to close what
  // still stands after that executor's own exit ended.
  static constexpr double EXIT_TICK_SECONDS = 0.25;
  static constexpr double EXIT_RETRY_SECONDS = 10.0;
  static constexpr std::string_view RUNTIME_FILE = "hybrid_runtime.json";
  static constexpr std::string_view TRADER_AI4_SOURCE = "交易员持仓管理";
  static constexpr std::string_view MARTINGALE_AI4_SOURCE = "马丁持仓管理";

  // `root` empty: the folder two levels above the setting `provider_config`. `requester` empty:
  // request_json of the process-wide provider client. Without both executors the engine only
  // analyses. Creates the calendar cache's folder, nothing else on disk.
  HybridEngine(std::shared_ptr<Config> config, LoggerPtr logger, std::shared_ptr<Mt5Bridge> bridge = nullptr,
               std::filesystem::path root = {}, HybridRequester requester = {},
               std::shared_ptr<HybridMartingaleExecutor> martingale_executor = nullptr,
               std::shared_ptr<HybridTraderExecutor> trader_executor = nullptr, HybridEngineOptions options = {});
  ~HybridEngine() override;
  HybridEngine(const HybridEngine&) = delete;
  HybridEngine& operator=(const HybridEngine&) = delete;

  // ---- Lifecycle (hybrid_engine_lifecycle.cpp) ------------------------------------------------
  // A new generation, enabled; opens MT5 and waits for the bridge through the trader executor (a
  // failure shows in the message). Blocks up to the executor's bridge wait; a disable meanwhile wins.
  // An exit runner still going stops driving the executors (their own exits go on in their ticks).
  void enable() override;
  // A new generation, disabled; stops both executors (failures logged), mode IDLE. The ladder
  // executor's immediate safe exit is requested only when it holds a ladder (a plan, items seen at
  // the broker, or an exit already under way); otherwise it is only switched off. A requested exit
  // runs on the exit runner at once. During the user's safe exit it makes that exit immediate and the
  // state keeps showing the exit (WAITING_EXIT) until it is complete.
  void disable() override;
  // Called at application exit, final: asks the engine's requests to stop (nothing new is sent
  // after it), then disables, except that the ladder executor's exit is requested (made immediate)
  // only when the user asked for an exit through disable or safe_exit and it still runs; requests no
  // new exit. Then stops both executors' engines (the ladder executor moves that exit on within its
  // own bound), joins the exit runner (it ends after the tick it may be in) and waits at most
  // STOP_WAIT_SECONDS for a refresh still running elsewhere.
  void stop() override;
  // Its own stop (the run's requests and the exit runner included) and both executors'.
  void request_stop() noexcept override;
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  bool stop_requested() const { return stop_source_.stop_requested(); }
  void set_analysis_only(bool on) override;
  // A copy of the state record.
  HybridEngineState status() const;
  // Executor upkeep, session filter, price alert, ownership check and a due cycle; a copy of the
  // state afterwards. Never throws for a failing cycle.
  HybridEngineState refresh();
  // Binds the scope of `account_key`, else of the account's mt5_account_key when it has a login,
  // else "unbound"; creates its folders and loads `last_filter_ai3_key`. Throws when the folders
  // cannot be made.
  ScopePaths set_scope(const std::optional<AccountState>& account = std::nullopt,
                       const std::optional<std::string>& account_key = std::nullopt);

  // ---- Trading hours (hybrid_engine_session.cpp) ----------------------------------------------
  bool _in_trading_session() override;
  // The present moment when in session, else the next whole Beijing hour that is; throws when
  // there is none within eight days.
  Moment _next_session_start() const;
  // _next_session_start as epoch seconds, or now + 3600 s when it cannot be computed.
  double next_session_start_or_fallback() const;

  // ---- Activity and executor upkeep (hybrid_engine_activity.cpp) ------------------------------
  HybridActivity _bridge_hybrid_activity();
  HybridActivity _refresh_execution_adapters();

  // ---- The analysis cycle (hybrid_cycle.cpp) --------------------------------------------------
  // `market` and `account` replace the fresh reads, `now` the clock, `activity` the activity
  // record. Failures before the AI stage are raised; later ones become the error form.
  HybridCycleResult analyze_once(std::optional<BrokerMarketSnapshot> market = std::nullopt,
                                 std::optional<AccountState> account = std::nullopt,
                                 std::optional<double> now = std::nullopt,
                                 std::optional<HybridActivity> activity = std::nullopt);

  // ---- Attributes (copies) --------------------------------------------------------------------
  Config& config() { return *config_; }
  const Config& config() const { return *config_; }
  const std::shared_ptr<Config>& shared_config() const { return config_; }
  const LoggerPtr& logger() const { return logger_; }
  const std::shared_ptr<Mt5Bridge>& bridge() const { return bridge_; }
  const std::filesystem::path& root() const { return root_; }
  const HybridRequester& requester() const { return requester_; }
  // The AI1/AI2 role layer over this engine (settings, requester, scope, feed, feedback).
  const HybridRoleCaller& roles() const { return *roles_; }
  const Clock& clock() const { return clock_; }
  HybridMartingaleExecutor* hybrid_martingale_executor() const { return martingale_executor_.get(); }
  HybridTraderExecutor* hybrid_trader_executor() const { return trader_executor_.get(); }
  std::optional<ScopePaths> scope() const;
  Json last_ai1() const;
  Json last_ai2() const;
  Json last_ai3() const;
  Json last_ai4() const;
  std::optional<AccountState> last_account() const;
  // The order-flow feed: the trader executor's when it has one, else the engine's own feed of the
  // setting trading_symbol (built anew when the symbol changes).
  std::shared_ptr<pure_ai::DeltaFeed> order_flow() const;
  EventContext& event_context() { return *event_context_; }
  std::int64_t analysis_generation() const { return _analysis_generation.load(); }
  // Whether the engine is enabled, not stopped and still of `generation`.
  bool still_current(std::int64_t generation) const;
  double now() const;

  // Runs `change` on the live state under the lock.
  template <class Change>
  void update_state(Change&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  // ---- The common engine surface --------------------------------------------------------------
  EngineState engine_state() const override;
  bool is_enabled() const override;
  Config& settings() override { return *config_; }
  // Clears the enable flag (and stops a running cycle) and closes the trader executor to new
  // plans: no other executor call, no message.
  void switch_off() override;
  // Disables hybrid trading (no plan handed to either executor until enable()), ends every request
  // the run has under way, asks both executors for a safe exit and drives the ladders' exit on the
  // exit runner at once (the trader's close runs on the caller's thread, as before). Mode
  // WAITING_EXIT until the broker shows no hybrid position or order, then IDLE. Without both
  // executors: mode IDLE at once. {action "SAFE_EXIT", reason, results}.
  Json safe_exit(const SafeExitRequest& request) override;
  EngineState refresh_step() override;
  // The hybrid engine has no venue of its own: throws RuntimeError.
  Json open_venue() override;
  Json display_status(const std::optional<AccountState>& snapshot) override;
  Mt5Bridge& mt5_bridge() override;
  bool execution_available() const override { return execution_available_; }
  TradingEngine* martingale_executor() override;
  TradingEngine* trader_executor() override;
  // Clears the AI display and memory fields: last result, answers, alert, schedule, filter key.
  void reset_ai_memory() override;

 protected:
  friend class HybridCycle;
  friend class HybridHandOff;

  // Cadence and wording steps over the engine's state, each taking mutex_ itself
  // (hybrid_engine_refresh.cpp).
  bool is_analysis_due(double at) const;
  // next_analysis_at = start + the delay for `regime` (none: the policy's analysis interval).
  void _schedule_next(std::optional<std::string> regime, double start);
  // The stored alert against a fresh bridge read; false without an alert, a bridge or a quote.
  bool _price_alert_reached();
  static std::string _safe_runtime_error(const std::exception& error, bool execution = false);
  // Copies the executors' AI4 reviews into last_ai4 (trader's on equal times).
  void update_ai4_copy();
  // disable (at_exit false) and stop (true).
  void shut_down(bool at_exit);
  // Whether the last account read showed hybrid ladder positions or orders.
  bool ladder_seen_at_broker() const;

  // ---- The run's requests and the exit runner (hybrid_engine_exit.cpp) ------------------------
  // The stop of the current run's requests.
  StopFlag run_stop_flag();
  // Ends the requests the run has under way (the refreshes after it run on a fresh stop).
  void end_requests_under_way();
  // Drives the executors' exits from now on, starting the runner unless one runs.
  void start_exit_runner();
  // Ends the runner's driving (it stops at its next look) and wakes it.
  void supersede_exit_runner();
  // Joins the runner once it has ended.
  void join_exit_runner();
  // The runner's thread body, one step of it (true once the exit is complete or superseded) and
  // its pause.
  void run_exit();
  bool exit_step(double& retry_at);
  void exit_pause(double seconds);

  std::shared_ptr<Config> config_;
  LoggerPtr logger_;
  std::shared_ptr<Mt5Bridge> bridge_;
  std::filesystem::path root_;
  HybridRequester requester_;
  std::shared_ptr<HybridMartingaleExecutor> martingale_executor_;
  std::shared_ptr<HybridTraderExecutor> trader_executor_;
  const bool execution_available_;
  const Clock& clock_;
  HybridEngineOptions options_;
  std::unique_ptr<EventContext> event_context_;
  std::unique_ptr<HybridRoleCaller> roles_;

  std::atomic<std::int64_t> _analysis_generation{0};
  std::mutex _cycle_lock;
  StopSource stop_source_;
  mutable std::atomic<bool> stop_drop_logged_{false};

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  HybridEngineState state_;
  std::optional<ScopePaths> scope_;
  Json last_ai1_ = nullptr;
  Json last_ai2_ = nullptr;
  Json last_ai3_ = nullptr;
  Json last_ai4_ = nullptr;
  std::optional<AccountState> _last_account;
  // Set once the user asked for an exit (safe_exit, or a disable that requested the ladders' exit).
  bool user_exit_requested_ = false;
  // The exit runner: whether it is to drive the executors' exits, whether that is the user's safe
  // exit (the trader's items close too and the state follows it) with its request, and whether
  // the runner's loop runs. Its wake-ups come through exit_wake_.
  bool exit_wanted_ = false;
  bool exit_by_user_ = false;
  SafeExitRequest exit_request_;
  bool exit_runner_running_ = false;
  std::condition_variable exit_wake_;
  // The route stabiliser with its memory of the last route it gave out (`last_route()`).
  HybridRouteStabiliser _last_strategy_route;
  mutable std::shared_ptr<pure_ai::DeltaFeed> order_flow_;  // own feed when the trader has none
  mutable std::string order_flow_symbol_;
  // Refresh calls running now, and their end signalled to `stop`.
  int refreshes_running_ = 0;
  std::condition_variable refresh_idle_;

  friend class HybridRefreshMark;

  // The stop of the current run's requests (see the header comment). Guarded by run_stop_mutex_.
  std::mutex run_stop_mutex_;
  StopSource run_stop_;
  // The exit runner's thread. Guarded by exit_thread_mutex_, which is taken before mutex_ and never
  // by the runner itself.
  std::mutex exit_thread_mutex_;
  std::thread exit_thread_;
};

}  // namespace brightloom
