#pragma once
// `qorv_exchange::ExchangeEngine`: the exchange trader the window builds. While the provider mode
// is "qorv" it is isolated: it binds its own client and `LimitExchangeExecutor`, keeps its files in
// the scope's "qorv_limit" folders, shows its own modes and protects and reconciles its one durable
// order intent about once a second. In every other provider mode each overridden operation hands
// over to the base exchange trader unchanged, so the window sees one engine object either way.
//
// Locks, in the order they are taken: the base `lock_` (cycle passes and controls), then
// `iso_mutex_` (this class's binding, files and cycle bookkeeping; short, never held across a
// venue or file call), then the base state lock behind update_state/status. `disable` takes none of
// them first: it clears atomics and renews the epoch under `epoch_mutex_`, then tries `lock_`.

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_protection_ledger.h"
#include "brightloom/qorv_exchange/client.h"
#include "brightloom/qorv_exchange/execution.h"
#include "brightloom/trading/trade_lifecycle.h"

namespace brightloom::qorv_exchange {

// The account, client and executor this engine bound while isolated; replaced whole.
struct IsolatedBinding {
  std::string account_id;
  std::string symbol;
  std::string exchange;
  bool demo_account = false;
  std::shared_ptr<ExchangeAPI> api;
  std::shared_ptr<ExchangeQorvClient> qorv;  // on the settings' provider file
  std::shared_ptr<LimitExchangeExecutor> executor;  // built by the first pass that needs it
  std::string settlement_currency;                  // known once the executor is verified
};

// The record text of a `TradePlan` taken from a candidate or intent plan: prices as finite
// decimals, lifetime 1..60 minutes. A missing field or a non-numeric price raises.
pure_ai::TradePlan plan_from_record(const Json& plan);

// The signed size of a position row (`positionAmt` or `pos`); 0 when neither is a number.
double position_amount(const Json& row);

// A market snapshot as the JSON record the policy and the planner read: source, symbol, bid, ask
// and `timeframes` (frame -> bar rows).
Json market_json(const ExchangeMarketSnapshot& market);

// The balance record the window shows; `currency` when the venue named none.
Json display_balance(const ExchangeBalance& balance, const std::string& currency);

// The protection moves offered to AI4 for an own position (HOLD not included): PROTECT,
// TRAIL_STRUCTURE, EXIT_LIMIT where each applies, every price as decimal text. `analysis_profile`
// ("swing" or "position") picks the structure frame. Nothing without an own stop.
std::vector<Json> management_candidates(const Json& position, const std::vector<Json>& orders, const Json& market,
                                        const ExchangeRules& rules, const LimitExchangeExecutor& executor,
                                        std::string_view analysis_profile, std::optional<double> now = std::nullopt);

// One finished analysis job, handed from its worker to the loop thread.
struct AnalysisJobResult {
  std::string identity;
  std::vector<std::string> signature;
  std::string kind;  // "entry", "pending" or "manage"
  std::string pending_id;
  Json data = nullptr;  // null on failure
  std::exception_ptr error;
};

// What an entry job captured at its start that placement needs.
struct EntryJobData {
  bool startup_test = false;
  Json ai1 = nullptr;             // the job's AI1 output
  double market_bid = 0.0;        // the job market's bid
  double started_monotonic = 0.0;  // when the analysis started
};

class ExchangeEngine : public brightloom::ExchangeEngine, public CurveSource, public DemoSmokeTest {
 public:
  ExchangeEngine(std::filesystem::path root, Config& config, LoggerPtr logger, ExchangeAccountStore& accounts,
                 ExchangeEngineOptions options = {});
  ~ExchangeEngine() override;

  // ---- Controls ----------------------------------------------------------------------------------
  void enable() override;
  void disable() override;
  void reconfigure() override;
  using brightloom::ExchangeEngine::reconfigure;
  void switch_timeframe_profile(const std::string& profile) override;
  Json safe_close(bool disable_engine = true, std::optional<std::string> close_reason = std::nullopt) override;
  void start_demo_smoke_test() override;
  // Asks every thread of the engine to stop: nothing is sent after it, a request in flight ends
  // within about a second, a decision-service answer that comes later is dropped (logged). Returns
  // within about 2 s; workers still ending then are joined by the destructor. The one exception:
  // an own entry that filled after the last pass gets its stop first, within its own 5 s bound.
  void stop() override;
  // Its own stop and the base engine's.
  void request_stop() noexcept override;
  std::filesystem::path curve_path(const std::string& currency) override;
  EngineState engine_state() const override;
  // The window's connect: balance and rows of the isolated account while isolated.
  Json open_venue() override;
  std::optional<OwnedActivity> exchange_activity() override;

  // ---- Isolation and binding ----------------------------------------------------------------------
  bool _wants_isolated() const;
  bool isolated() const { return isolated_.load(); }
  bool demo_account() const;
  std::shared_ptr<IsolatedBinding> isolated_binding() const;
  std::filesystem::path isolated_data() const;
  std::optional<std::filesystem::path> isolated_log() const;
  // The isolated log folder while isolated (role records and the entry-frequency evidence go there).
  std::optional<std::filesystem::path> account_log() const override;
  // Records name the isolated account and symbol while isolated.
  void _log(const std::string& role, const Json& payload) override;
  std::string context_epoch() const;
  bool startup_test_armed() const { return startup_test_armed_.load(); }
  // Runs `use` on this engine's own lifecycle journal; nothing while none is bound.
  void with_isolated_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use);
  void _load_selected() override;
  void _bind_profile_scope(const ExchangeAccountRecord& account) override;
  void _prepare_executor();

  // ---- Profile, gates, signature ------------------------------------------------------------------------
  Json _profile() const override;
  Json _profile() override { return std::as_const(*this)._profile(); }
  std::string _entry_disabled_reason(const std::string& entry_type) override;
  std::vector<std::string> _analysis_policy_signature() const override;

  // ---- Persistence -------------------------------------------------------------------------------------
  void _save() override;
  void _save(bool required);
  void _load() override;
  void _wait(const std::string& message, double seconds = 300, const std::string& mode = "WAITING");

  // ---- The cycle ---------------------------------------------------------------------------------------
  bool _run_isolated_cycle() override;
  void _tick(bool allow_ai = true);

  // Shown while an own close's outcome is not yet known and nothing more may be sent.
  static constexpr const char* kCloseAwaitingConfirmation =
      "本策略平仓结果待交易所确认，未再发送平仓，本策略止损和限价止盈保留；每次核对继续查询";
  // Shown while the position fell below the own part and only an own exit of unknown outcome can
  // explain it: counted as filled, so nothing of the program's covers or closes what is left.
  static constexpr const char* kExitAwaitingConfirmation =
      "本策略平仓或止损结果待交易所确认；交易所持仓已少于本策略数量，按已成交处理，不为剩余持仓放置止损，也不再平仓；每次核对继续查询";
  // Shown while an own stop or take-profit that left the book unread may have taken the own part
  // although the venue still holds as much as it was (the user's volume beside it).
  static constexpr const char* kExitLeftAwaitingConfirmation =
      "本策略止损或止盈已不在挂单中，成交结果待交易所确认；按已成交处理，不为交易所持仓放置止损，也不再平仓；每次核对继续查询";
  // Shown while an own stop or take-profit's outcome is unknown: a close could take the user's volume.
  static constexpr const char* kExitOrderAwaitingConfirmation =
      "本策略止损或止盈结果待交易所确认，暂不发送平仓；每次核对继续查询";
  // Added while an own order stays unsettled past the settle window.
  static constexpr const char* kUnprovenNote = "部分本策略订单未获交易所记录证实，未证实的持仓视为用户持仓，不保护也不平仓";

  // What the last reads showed of the program's position and its stop. Every status that says
  // protection is kept says so only while `covered` (or flat, where nothing is exposed).
  enum class Cover { unknown, flat, covered, uncovered, foreign, closed };
  Cover cover() const;
  // The program's part of a position on its traded instrument and how it was proven.
  struct OwnPosition {
    Json position = nullptr;   // the venue's row
    Decimal own{0};            // what the own stop and take-profit cover, at most what the venue holds
    Decimal held{0};           // absolute quantity the venue holds
    Decimal proven{0};         // the saved own part (above `held` while an own exit may explain a drop)
    // The whole position is the program's and nothing of its side is of unknown outcome: the only
    // case that allows a close-position stop.
    bool whole = false;
    bool unproven = false;     // an own order stays unsettled past the settle window: counted as the user's
    bool confirmed = false;    // by the entry's own status read (or its record's final word)
    Json status = nullptr;     // that read, when one was made
    std::exception_ptr error;  // the failed read, when not confirmed
    // The own part is gone (its own stops, take-profits or closes filled it, the user's hand close
    // took it, or the position now stands on the other side) although the entry filled: what the
    // venue holds is the user's.
    bool ended = false;
    // At most this much is the program's for sure: own exits whose outcome is unknown count as filled.
    Decimal sure{0};
    bool close_unknown = false;  // an own close's outcome is not yet known
    bool exit_left = false;      // an own exit left the book unread: counted as filled until read
    bool surplus() const { return held > own; }
    // The quantity to size to beside the user's volume; none when the position is wholly own.
    std::optional<Decimal> own_limit() const { return surplus() ? std::optional<Decimal>(own) : std::nullopt; }
  };
  // The wording for an own part that only own exits of unknown outcome may have taken.
  static const char* exit_awaiting_text(const OwnPosition& owner) {
    return owner.held < owner.proven ? kExitAwaitingConfirmation : kExitLeftAwaitingConfirmation;
  }
  // Protect first: a single position on the plan's side whose own part the saved ledger shows
  // (the entry's fills, by its status read or, while that read fails, an own entry listed with a
  // fill, a fired own conditional entry or own fills in the trade history; less its own exits'
  // fills; lowered to a smaller position seen since). Nothing own and the entry never filled:
  // "持仓数量与本策略成交回报不一致，不接管外部仓位", or the failed read itself.
  OwnPosition _protection_owner(const std::vector<Json>& positions, const std::vector<Json>& orders, Json& intent);
  // The saved own part (a copy): records of every own order sent and what they filled.
  protection::OwnLedger own_ledger() const;
  // Reads the venue and, when a position there is proven the program's (as above), puts its stop
  // and take-profit on. False when flat; raises when nothing proves it or the stop is not placed.
  bool protect_on_evidence(LimitExchangeExecutor& executor, const Json& pending);
  // The recovery stop for the intent's own part: nothing once the own part ended, otherwise the
  // entry's fill less what the ledger no longer counts as own. Sets the cover it finds.
  void recover_own_stop(LimitExchangeExecutor& executor, const Json& pending, const pure_ai::TradePlan& plan,
                        const std::optional<Decimal>& proven = std::nullopt);
  void _remember_isolated_orders(const std::vector<Json>& orders);
  void _reconcile_flat(Json intent, const std::vector<Json>& own_orders, const std::string& entry_state, double now);
  std::optional<TradeLifecycleRecord> _finish_lifecycle(const std::string& reason) override;
  // Places Qorv's choice (an entry result in the flat, idle state) behind the pre-publication checks.
  void _place_limit(const Json& result, const EntryJobData& job);
  void _apply_management(const Json& position, const std::vector<Json>& orders, const Json& decision);
  void _refresh_display_balance();
  // Journals and logs a quantity the own position gained after its first fill.
  void _record_added_fill(const Json& position, const std::string& side);

  // ---- Analysis jobs -------------------------------------------------------------------------------------
  static constexpr const char* kWorkerName = "isolated-exchange-qorv";
  struct JobInput;  // the values a worker captured at its job's start
  void _start_job(const std::string& kind, const Json& position = nullptr, const std::vector<Json>& orders = {});
  void _recover_job();
  void _drain_result(const std::vector<Json>& positions, const std::vector<Json>& orders);
  std::vector<Json> _management_candidates(const Json& position, const std::vector<Json>& orders, const Json& market,
                                           const ExchangeRules& rules, const LimitExchangeExecutor* executor = nullptr);
  std::string current_job_kind() const;  // empty without a current job
  std::size_t live_workers();
  std::size_t queued_results() const;

  // Back-off bookkeeping, read by tests and the window.
  int network_failures() const;
  double network_retry_at() const;

 private:
  bool owns_intent(const Json& intent) const;
  std::pair<double, double> intent_deadline(const Json& intent);  // (wall expiry, monotonic deadline)
  void renew_epoch();
  void clear_isolated_binding();
  double monotonic() const;
  void back_off(const std::exception& error);
  void finish_disabled_cycle();
  std::optional<bool> provider_mode_change();
  void set_cover(Cover cover);
  void set_unproven(bool unproven);
  bool unproven() const;
  // Empty while the usual wording ("保留已有保护" ...) is true; otherwise what the position lacks.
  std::string exposure_note() const;
  std::optional<Decimal> own_fill_evidence(const std::vector<Json>& orders, const Json& intent, const std::string& side);
  // Brings the ledger up to what the venue shows, in this order: the intent's entry and (from an
  // older file) its saved own orders registered; listed own rows applied; own orders that left the
  // book marked unknown; the entry read (while its record is not final; with `position_evidence`,
  // other proof of its fill used while that read fails); the other unsettled own orders looked up
  // by client id; those unknown past the settle window settled from the trade history; then the
  // position of both sides, read at `read_at`, observed. Saves when anything changed.
  struct LedgerRead {
    Json entry_status = nullptr;     // this call's read of the entry, when it answered
    std::exception_ptr entry_error;  // its failure
  };
  LedgerRead sync_own_ledger(LimitExchangeExecutor& executor, const std::vector<Json>& positions,
                             const std::vector<Json>& orders, Json& intent, double read_at, bool position_evidence);
  // Changes the ledger under its lock; saves the state file when asked.
  void update_ledger(const std::function<void(protection::OwnLedger&)>& change, bool save = true);
  void reset_ledger(protection::OwnLedger ledger = {});
  // The executor's report of an own stop, take-profit or close it sends.
  void record_own_send(const LimitExchangeExecutor::OwnSend& send, LimitExchangeExecutor::SendStage stage,
                       const Json& answer);
  // The side is flat after the trade had a fill: whatever of the engine's own orders is left goes,
  // whatever another read says. True when it found any.
  bool end_flat_own_part(LimitExchangeExecutor& executor, const std::vector<Json>& orders, bool had_fill);
  // The own part of `position` as the records show it now (for a close about to be sent).
  LimitExchangeExecutor::OwnAmounts own_now(const Json& position, const std::vector<Json>& orders);
  // The last read showed the venue flat with no own order: no protection to speak of.
  bool flat_without_own() const;
  bool stopping() const { return stop_source_.stop_requested(); }
  // After the loop has ended: one bounded protection pass for an own position not yet covered.
  void protect_before_exit();
  void drop_job();
  Json intent() const;
  void set_intent(Json intent);
  std::shared_ptr<LimitExchangeExecutor> bound_executor() const;
  void run_worker(const std::shared_ptr<const JobInput>& input);
  void push_result(AnalysisJobResult result);
  void join_workers();
  bool job_running() const;
  void cache_rows(const std::vector<Json>& positions, const std::vector<Json>& orders);

  std::atomic<bool> isolated_{false};
  std::atomic<bool> startup_test_armed_{false};

  mutable std::mutex epoch_mutex_;
  std::string context_epoch_;

  mutable std::mutex iso_mutex_;
  std::shared_ptr<IsolatedBinding> iso_binding_;
  std::optional<std::filesystem::path> iso_log_;
  std::filesystem::path iso_data_;
  std::string job_;
  std::string job_kind_;
  double job_started_ = 0.0;
  double next_snapshot_ = 0.0;
  int network_failures_ = 0;
  double network_retry_at_ = 0.0;
  std::optional<std::pair<std::string, double>> pending_deadline_;
  Cover cover_ = Cover::unknown;
  bool unproven_ = false;  // the last pass found own orders the venue's records have not settled
  std::map<std::string, Decimal, std::less<>> last_held_;  // by side: the position the last ledger read saw
  std::set<std::string> left_without_drop_;                // own exits that left the book while their side did not fall
  double next_balance_refresh_ = 0.0;
  struct VolatilityCache {
    std::shared_ptr<ExchangeAPI> api;
    std::string symbol;
    double at = 0.0;
    ExchangeMarketSnapshot market;
  };
  std::optional<VolatilityCache> volatility_cache_;
  // What the window shows while isolated: the last snapshot's rows and the display balance.
  std::vector<Json> iso_positions_;
  std::vector<Json> iso_orders_;
  Json iso_balance_ = Json::object();

  mutable std::mutex results_mutex_;
  std::deque<AnalysisJobResult> results_;
  std::mutex workers_mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::map<std::string, Worker> workers_;  // by job identity

  StopSource stop_source_;  // this engine's stop; its threads' requests end with it
  std::atomic<bool> exit_protection_done_{false};

  mutable std::mutex ledger_mutex_;
  protection::OwnLedger ledger_;  // ledger_mutex_; saved with the runtime record under "own_ledger"

  std::mutex iso_save_mutex_;
  std::recursive_mutex iso_journal_mutex_;
  std::unique_ptr<TradeLifecycleJournal> iso_lifecycle_;  // iso_journal_mutex_
};

}  // namespace brightloom::qorv_exchange
