#pragma once
// `ExchangeEngine`: the exchange trader. Trader mode on one exchange account and one perpetual
// symbol, one AI-planned idea at a time, on Binance USD-M or OKX swaps. The engine binds the
// selected account and symbol to a per-profile scope, runs its "exchange-engine" loop every 3 s
// (idle while trader mode on the exchange venue is not the active mode), protects and accounts for
// its own trade, and serves the controls the router, the window and the assistant call.
//
// The analysis cycle (AI1, AI2, deterministic checks, layered submission) enters, the pending
// watch follows the unfilled entry, AI4 manages the open position and AI3 reviews the outcomes on
// threads of their own, and the scalp watch enters at market once a candidate zone confirms.
//
// Ownership: a position or order on the symbol counts as the engine's only while it has a trade
// context of its own (a pending entry, a position clock or an active lifecycle record); anything
// else is the user's and is never closed, cancelled or amended.
//
// Locks, in the order they are taken:
//   lock_          re-entrant; the control operations and the AI3 claim. The loop never holds it
//                  for a pass (its calls of safe_close take it);
//   journal_mutex_ re-entrant; every call of the lifecycle journal (which holds no lock itself);
//   save_mutex_    serialises writes of runtime.json, each from a snapshot taken before it;
//   state_mutex_   short; the state, the caches, entry times, owned ids, the binding pointers and
//                  the loop bookkeeping. Never held across a venue, AI or file call.
// Every accessor returns a copy.
//
// Two-phase start: the constructor only builds members; `start()` binds the selected account
// (`_load_selected`, virtual, so a derived engine that has set its own members rebinds its way) and
// starts the loop thread. `make_exchange_engine` does both. The loop calls virtual operations, so a
// derived engine calls stop() in its own destructor.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/context/event_context.h"
#include "brightloom/context/intraday_focus.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_engine_state.h"
#include "brightloom/exchange/exchange_execution.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/memory/knowledge_base.h"
#include "brightloom/memory/topic_memory.h"
#include "brightloom/pure_ai/ai_client.h"
#include "brightloom/pure_ai/models.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/entry_evidence.h"
#include "brightloom/trading/trade_lifecycle.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

struct ExchangeEngineOptions {
  const Clock* clock = nullptr;  // null: system_clock()
  // The loop's pauses; null: a wait that stop() ends at once. A given sleeper should return soon
  // after stop() (tests move a fake clock).
  std::function<void(double)> sleeper;
  std::shared_ptr<pure_ai::AiClient> ai;  // null: an AiClient on the settings' provider_config
  // Venue client settings (base URLs, clock, sleeper) for the clients the binding builds.
  OKXSwapOptions okx;
  BinanceFuturesOptions binance;
  // The executor's close-verification waits; null: a real sleep.
  std::function<void(double)> executor_sleeper;
  std::string calendar_base_url;  // empty: the built-in calendar host
  // True: start() binds but starts no loop thread; tests drive run_pass() themselves.
  bool do_not_start = false;
};

// The account, client, executor and symbol of one binding; replaced whole, never changed.
struct ExchangeBinding {
  std::string account_id;
  std::string symbol;
  std::string settlement_currency = "USDT";
  std::string exchange;  // "binance" or "okx"
  std::shared_ptr<ExchangeAPI> api;
  std::shared_ptr<ExchangeExecutor> executor;  // destroyed before the client it uses
};

class ExchangeEngine : public TradingEngine,
                       public ExchangeTraderActivity,
                       public TimeframeProfileSwitch,
                       public FrequencyChange,
                       public Reconfigurable,
                       public TradingSession,
                       public FilterAi3ReviewClaim,
                       public MemoryReset,
                       public StateSaving,
                       public AnalysisReschedule {
 public:
  static constexpr double LOOP_SECONDS = 3.0;
  static constexpr double PROTECTION_GRACE_SECONDS = 15.0;
  static constexpr double EXTERNAL_WAIT_SECONDS = 30.0;
  static constexpr double ERROR_WAIT_SECONDS = 300.0;

  ExchangeEngine(std::filesystem::path root, Config& config, LoggerPtr logger, ExchangeAccountStore& accounts,
                 ExchangeEngineOptions options = {});
  ~ExchangeEngine() override;
  ExchangeEngine(const ExchangeEngine&) = delete;
  ExchangeEngine& operator=(const ExchangeEngine&) = delete;

  // Binds from the settings and starts the loop (unless the options say not to). A binding failure
  // leaves the engine unbound with the explained error as its message until `reconfigure`.
  void start();

  // ---- Controls ----------------------------------------------------------------------------------
  virtual void reconfigure();
  void enable() override;
  void disable() override;
  // Closes the engine's own position at market and ends its trade; see the source for the refusals.
  virtual Json safe_close(bool disable_engine = true, std::optional<std::string> close_reason = std::nullopt);
  ExchangeState status() const;  // a copy
  ExchangeBalance connect();
  // Nothing is sent after it: the engine's stop is set first (requests of its threads in flight end
  // within about a second, later ones are never sent), then the loop and the review threads are
  // joined, waiting about 2 s for them before saying so in the log.
  void stop() override;
  void request_stop() noexcept override { stop_source_.request_stop(); }
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  bool stop_requested() const { return stop_source_.stop_requested(); }
  void set_analysis_only(bool enabled) override;
  void switch_timeframe_profile(const std::string& profile) override;
  void apply_frequency_change() override;

  // ---- The common engine surface ------------------------------------------------------------------
  EngineState engine_state() const override;
  bool is_enabled() const override;
  Config& settings() override { return config_; }
  void switch_off() override;
  Json safe_exit(const SafeExitRequest& request) override;
  EngineState refresh_step() override { return engine_state(); }
  Json open_venue() override;
  Json display_status(const std::optional<AccountState>& snapshot) override;
  std::optional<OwnedActivity> exchange_activity() override;
  void reconfigure(const Config* /*settings*/) override { reconfigure(); }
  bool _in_trading_session() override { return std::as_const(*this)._in_trading_session(); }
  bool _claim_filter_ai3_review() override;
  void reset_ai_memory() override;
  bool save_state() override;
  // The assistant's "retry now": next analysis due, ANALYZING when enabled; a failed save throws.
  void reschedule_analysis() override;

  // ---- Members other subsystems read (copies) ---------------------------------------------------------
  std::shared_ptr<ExchangeAPI> api() const;
  std::shared_ptr<ExchangeExecutor> executor() const;
  std::string account_id() const;
  std::string symbol() const;
  std::string settlement_currency() const;
  std::vector<Json> cached_positions() const;
  std::vector<Json> cached_orders() const;
  Json cached_balance() const;  // {} until read
  std::vector<double> entry_times() const;
  std::vector<std::string> owned_order_ids() const;
  // Virtual: a derived engine that keeps its own scope folders names its log folder here.
  virtual std::optional<std::filesystem::path> account_log() const;
  std::filesystem::path account_data() const;
  std::filesystem::path runtime_path() const;
  std::filesystem::path feedback_path() const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path log_root() const { return root_ / "log_exchange"; }
  std::filesystem::path data_root() const { return root_ / "data" / "exchange_accounts"; }
  std::string last_daily_day() const;
  // The experience reset and tests: change the state and entry times under the state lock.
  void update_state(const std::function<void(ExchangeState&)>& change);
  void set_entry_times(std::vector<double> stamps);
  // The compact market of the latest analysis, which the adaptive exit and the scalp watch read.
  void set_last_compact_market(Json market);
  Json last_compact_market() const;
  // Runs `use` on the bound journal under the journal lock; nothing while none is bound.
  void with_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use);

  // ---- Binding -------------------------------------------------------------------------------------
  virtual void _load_selected();
  virtual void _bind_profile_scope(const ExchangeAccountRecord& account);
  virtual bool _run_isolated_cycle() { return false; }
  virtual Json _profile() const;  // the active timeframe profile record

  // ---- The loop ------------------------------------------------------------------------------------
  // One pass; the seconds to sleep before the next one.
  double run_pass();
  static bool _is_transient_network_error(const std::exception& error);

  // ---- Records and persistence ------------------------------------------------------------------------
  void _record_ai(const std::string& role, const Json& output, const Json& input);
  virtual void _log(const std::string& role, const Json& payload);
  std::vector<Json> _recent(const std::string& role, std::size_t limit, bool compact = false) const;
  static Json _compact_log(const Json& record);
  std::vector<Json> _day_records(const std::string& role, const std::string& day) const;
  Json _feedback();
  Json _recent_direction_context() const;
  std::vector<Json> _preferences() const;
  std::vector<Json> _daily_history(std::size_t limit = 5) const;
  virtual void _save();  // throws on a file error
  virtual void _load();
  bool _active() const;
  bool _in_trading_session() const;
  Moment _next_session_start() const;

  // ---- Entry gates and trade guards ---------------------------------------------------------------------
  bool _rules_protection_enabled() const;
  virtual std::string _entry_disabled_reason(const std::string& entry_type);
  Json _entry_volatility_market();
  void _entry_settings_wait(const std::string& reason, const Json& plan = nullptr);
  bool _entry_disabled(const std::string& entry_type, const Json& plan = nullptr);
  std::vector<std::string> _entry_budget_settings() const;
  void _check_entry_settings(const std::string& entry_type, const std::vector<std::string>& fingerprint);
  Decimal _validate_plan_rules(const pure_ai::TradePlan& plan, const Json& thresholds) const;
  bool _multi_enabled() const;
  int _max_positions() const;
  bool _has_managed_trade_context() const;
  static Json _position_for_side(const std::vector<Json>& positions, std::string_view side = {});
  pure_ai::TradePlan _pending_plan_from_position(const std::vector<Json>& positions) const;
  Json _cancel_pending_entries();
  int _safety_retry_minutes() const;
  virtual std::vector<std::string> _analysis_policy_signature() const;
  bool _discard_stale_analysis(const std::vector<std::string>& signature);

  // ---- Entry frequency and lifecycle accounting ----------------------------------------------------------
  std::vector<double> _reconcile_entry_times(std::optional<double> now = std::nullopt);
  double _next_entry_allowed();
  void _record_fill();
  virtual std::optional<TradeLifecycleRecord> _finish_lifecycle(const std::string& reason);
  // The venue's fills of the engine's own orders (remembered ids and the children of its own
  // conditional orders) since the active trade's decision.
  std::vector<Json> _own_fills(const TradeLifecycleRecord& active);

  // ---- The program's own part (the saved ledger of its orders) -------------------------------------------
  // Told before each order the executor sends: recorded in the ledger and runtime.json is saved
  // (an entry whose record cannot be saved is not sent; an exit is sent anyway, logged).
  void _before_send(const protection::LedgerOrder& order);
  // Told after: the venue's word on it (see ExchangeExecutorOptions::after_send); saved.
  void _after_send(const std::string& client_id, const std::string& order_id, const Json* answer, bool refused);
  // One pass's reading of the own part, after the position (`positions`, read at `positions_at`)
  // and the open orders: the listed own rows, a lookup by client id of every own order of unknown
  // outcome (its trade history once past the settle window), then the position seen on both sides.
  // `orders_listed` false: the orders could not be read, so an own order not among them has not left.
  void _refresh_own(const std::vector<Json>& positions, double positions_at, const std::vector<Json>& orders,
                    bool orders_listed = true);
  // The side the own part holds: the ledger's, else the trade's planned side; "" when none.
  std::string _own_side() const;
  // The own part of `position` (a venue row) as the ledger allows it now.
  protection::OwnView _own_view(const Json& position) const;
  // Whether an own entry of `side` may still add to the own part (resting or of unknown outcome).
  bool _own_entry_unsettled(std::string_view side) const;
  // A copy of the ledger (tests and the status).
  protection::OwnLedger own_ledger() const;
  // What should stand with the trade (see ExchangeRuntimeExtras::own_protection).
  Json own_protection() const;
  // Keeps the stop and target prices `plan` names with the trade, for a restart to place again.
  void _remember_protection(const std::string& side, std::optional<Decimal> stop, std::optional<Decimal> take);
  // Looks an entry whose answer was lost up by its client id and tells the ledger: "absent" only
  // once the ledger settles it (past the settle window); a "not found" within it stays unknown.
  ExchangeEntryLookup _look_up_entry(const std::string& client_id);
  std::optional<Json> _adaptive_exit_signal(const Json& position, const std::vector<Json>& orders,
                                            const std::string& profile_key);
  // Remembers the venue order ids and own conditional client ids of the trade in progress.
  void _remember_orders(const std::vector<Json>& orders);
  // Cancels the rows of `orders` that carry the program's prefix and that the engine remembered or
  // recorded for its trade (leftover protection or unfilled layers of a finished trade), reading the
  // orders again and cancelling what is still listed, within the call; true once none is left.
  // `all_protection`: also every stop and take-profit of the trader's own id forms (records lost).
  bool _cancel_own_leftovers(const std::vector<Json>& orders, bool all_protection = false);
  void _remember_order_id(const std::string& order_id);

  // ---- The analysis cycle and its execution stage ---------------------------------------------------------
  // One cycle: AI1 (and AI2 outside scalp), deterministic checks, then waits or submits the layers.
  virtual void _analyze();
  // Caps the headline confidence of a plan by its weakest critical component (in place).
  static void _calibrate_plan_confidence(Json& plan);
  // The protected MARKET plan of the every-analysis frequency along the latest direction: one
  // volatility base of risk and 0.9 base of target; nothing without a direction or volatility.
  static std::optional<Json> _mandatory_market_fallback(const Json& plan, const Json& ai1, const Json& compact,
                                                        const Decimal& decision_price, const Json& profile);
  // Whether a refusal or wait is about a stop that sits too close.
  static bool _is_stop_distance_wait(const Json& plan);
  // The every-analysis hard blocker: PLAN_REJECTED, retried in 30 s with fresh data.
  void _mandatory_execution_blocked(const std::string& category, const std::string& error, const Json& plan,
                                    const Json& market);
  struct SubmitEntryOptions {
    bool allow_existing = false;
    int maximum_entries = 1;
    std::string plan_id;
    std::optional<std::vector<std::string>> budget_settings;  // the cycle's; absent: taken now
  };
  // One entry layer through the executor after the revalidation and the management poll.
  ExchangeSubmitResult _submit_entry(const pure_ai::TradePlan& layer, const Decimal& quantity,
                                     const SubmitEntryOptions& options);
  // {positions, orders}: the given rows the engine owns; zeros without a managed trade context.
  Json _owned_order_state(const std::vector<Json>& positions = {}, const std::vector<Json>& orders = {}) const;
  // Arms the local confirmation watch; throws PlanValidationError for a plan it cannot watch.
  virtual void _arm_scalp_trigger(const Json& plan, const Json& live_compact, const Decimal& live_mid);

  // ---- The unfilled entry, the open position and the scalp watch ----------------------------------------
  // The unfilled entry on every pass: cancel band, fills, a vanished order, expiry, AI4 review.
  virtual void _monitor_pending(const std::vector<Json>& orders, bool allow_ai4);
  // AI4: can the unfilled entry still fill before it expires? Cancels (verified) only when sure.
  void _review_pending();
  // Cancels the entry once the price crossed a cancel line (`trigger` of pending_guard_trigger).
  void _cancel_pending_by_rule(const Json& trigger);
  // AI4 on the open position: hold, tighten the stop, move the target or close, checked first.
  virtual void _manage(const Json& position, const std::vector<Json>& orders);
  // One step of the confirmation watch on the live quote; a confirmed zone becomes a market entry.
  virtual void _monitor_scalp_trigger();
  // ---- AI3 reviews (never touch orders) -----------------------------------------------------------------
  // Starts the rolling review on "exchange-ai3" and returns at once; dropped while one runs.
  void _review_async(const Json& market);
  // The rolling review: evidence of the scope, AI3, then latest_ai3.json; failures are logged.
  virtual void _run_review(const Json& market);
  // Starts the review of one trading day on its own thread.
  void _daily_review_async(const std::string& day);
  // The review of trading day `day` (ISO date) on the caller's thread, one at a time; writes
  // ai3/daily/{day}.json in the scope's log folder; failures are logged.
  virtual void _daily_review(const std::string& day);

 protected:
  double now() const;
  void pause(double seconds);
  std::shared_ptr<ExchangeBinding> binding() const;
  void set_state(const std::function<void(ExchangeState&)>& change);
  // _save() for paths where a failed write must not end the caller (logged).
  void save_logged();
  void clear_binding();
  // The rows of `rows` that are the program's own.
  static std::vector<Json> own_rows(const std::vector<Json>& rows);

  const std::filesystem::path root_;
  Config& config_;
  LoggerPtr logger_;
  ExchangeAccountStore& accounts_;
  ExchangeEngineOptions options_;
  const Clock& clock_;
  std::shared_ptr<pure_ai::AiClient> ai_;
  std::shared_ptr<KnowledgeBase> knowledge_;
  std::unique_ptr<EventContext> events_;
  // Digests new user knowledge documents in the background; the analysis asks it to scan.
  std::unique_ptr<KnowledgeDistiller> distiller_;

  // An AI request of the engine's; an answer that arrives after the stop is dropped (logged) and
  // the call ends with RequestStoppedError, so nothing is acted on.
  Json _ask_ai(std::string_view prompt, const Json& input, double timeout_seconds, std::string_view role);

  std::recursive_mutex lock_;
  // The rolling review's gate: set by the caller, cleared by the review thread when it ends.
  std::atomic<bool> review_running_{false};
  std::mutex daily_review_lock_;

 private:
  class AnalysisCycle;
  // A position found while an entry was pending: protect it, clear the entry, count the fill.
  void adopt_fill(const std::vector<Json>& positions, const std::string& event, const Json& extra = Json::object());
  // Ends the trade of an entry that never filled.
  void close_unfilled(const std::string& reason, const Json& broker = nullptr);
  // The positions read now when the program's own fill is among them (its orders read again
  // first); none when flat or when nothing of the position is proven the program's.
  std::vector<Json> own_positions_now();
  // The frequency review of trading day `day` over its order records.
  Json _frequency_review_for(const std::vector<Json>& orders, const Json& profile, const std::string& day) const;
  void loop();
  double pass_body();
  double position_step(const std::shared_ptr<ExchangeBinding>& bound, bool in_session,
                       std::vector<Json> positions, std::vector<Json> orders);
  // The own part of the one position is over (its own exits, the user's hand close, a flip, an
  // entry that ended unfilled): its leftovers go, the trade ends and the rest is the user's.
  double own_part_over(const std::shared_ptr<ExchangeBinding>& bound, const Json& position,
                       const std::vector<Json>& orders);
  // The grace of a protection change of the program's own (saved with the trade).
  double protection_grace_until() const;
  void set_protection_grace_until(double until);
  // Starts the ledger of a file that kept none from what it names (older entries, layers).
  void start_untrusted_ledger();
  // Closes what the layers of an incomplete submission may have filled (see close_sent_layers_).
  Json close_sent_layers(const std::string& reason);
  double handle_pass_error(const std::exception& error);
  // What the pass in progress did at the venue, from the executor's reports on the pass's own
  // thread; a failed pass's status names it. Guarded by state_mutex_.
  struct PassVenueActs {
    std::thread::id thread;
    bool placed = false;        // the venue took an entry of the program's
    bool filled = false;        // an entry of the program's was reported filled
    bool closed = false;        // a close of the program's own part was sent
    bool fill_waiting = false;  // a fill of this pass still waits for its stop and take-profit
    bool stop = false;          // an own stop placed since the pass began or since its last fill
    bool take = false;          // an own take-profit likewise
    std::string last_role;
    // At the first close: whether it followed a fill of this pass, and whether the stop and the
    // take-profit had both been placed before it.
    bool close_after_fill = false;
    bool close_protection_placed = false;
  };
  PassVenueActs pass_acts_;
  void _note_pass_order(const std::string& role);
  void _note_pass_entry(const protection::OwnOrder& entry);
  // The start of a failed pass's status: what it placed, filled or closed; empty when nothing.
  std::string pass_outcome_text();
  void start_thread(std::function<void()> body, const char* name);
  void join_threads();

  mutable std::recursive_mutex journal_mutex_;
  std::unique_ptr<TradeLifecycleJournal> lifecycle_;  // journal_mutex_
  std::mutex save_mutex_;
  // The scope's parsed entry evidence; locks itself. Exchange entries are known by their trade.
  EntryEvidenceIndex entry_evidence_{exchange_entry_identity()};

  // Guarded by state_mutex_.
  mutable std::mutex state_mutex_;
  ExchangeState state_;
  std::shared_ptr<ExchangeBinding> binding_;
  std::optional<std::filesystem::path> account_log_;
  std::filesystem::path account_data_;
  std::shared_ptr<TopicMemory> topic_memory_;
  std::shared_ptr<IntradayFocus> intraday_focus_;
  Json intraday_fallback_ = nullptr;
  std::vector<Json> cached_positions_;
  std::vector<Json> cached_orders_;
  Json cached_balance_ = Json::object();
  ExchangeRuntimeExtras extras_;
  // A rollback closes what the layers it undoes may have filled (their outcome may be unknown yet).
  bool close_sent_layers_ = false;
  // Own exits never shown by the venue that the last lookup found absent (see _refresh_own).
  std::set<std::string> absent_exits_;
  std::string last_daily_day_;
  std::string last_feedback_used_;
  bool runtime_damaged_ = false;  // set aside before the next save
  double last_alert_check_ = 0.0;
  double last_prune_ = 0.0;
  int transient_failures_ = 0;
  double last_observation_quote_ = 0.0;
  Json last_compact_market_ = nullptr;
  // The scalp watch's last book quote and when it was read (at most one read per 2 s).
  std::optional<ExchangeBookQuote> scalp_quote_;
  double scalp_quote_at_ = 0.0;
  struct VolatilitySnapshot {
    std::shared_ptr<ExchangeAPI> api;
    std::string account_id;
    std::string symbol;
    double started_monotonic = 0.0;
    Json m1 = Json::array();
  };
  std::optional<VolatilitySnapshot> volatility_snapshot_;

  std::atomic<bool> running_{true};
  // Set by stop(); every thread of the engine makes its requests under it.
  StopSource stop_source_;
  // The loop thread has returned (guarded by wake_mutex_, told through wake_).
  bool loop_done_ = false;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::mutex threads_mutex_;
  struct ReviewThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ReviewThread> threads_;  // finished ones are joined when the next starts
  std::thread loop_thread_;
};

// Builds the engine and starts it (binding and the loop thread).
std::unique_ptr<ExchangeEngine> make_exchange_engine(std::filesystem::path root, Config& config, LoggerPtr logger,
                                                     ExchangeAccountStore& accounts, ExchangeEngineOptions options = {});

}  // namespace brightloom
