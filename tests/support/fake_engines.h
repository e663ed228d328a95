#pragma once
// Scriptable fake engines, one per engine kind, for tests of the router and everything above it
// (windows, Telegram bot, assistant) without a terminal or an exchange.
//
// Every fake implements TradingEngine and the extra interfaces its kind has. Per test:
//   - state: `set_state({...})` merges fields into the record that `engine_state()` copies out;
//   - results: `answer("safe_exit", {...})` sets what an operation returns;
//   - refusals: `fail("enable", "MT5桥接未上线")` makes the next call throw RuntimeError with that
//     text (`fail_always` for every call);
//   - blocking: `auto gate = hold("enable")` makes the next call wait inside the engine until
//     `gate->release()`; `gate->wait_entered()` waits for the call to arrive;
//   - the call log: `calls()` (operation, arguments, calling thread), `operations()`, `count()`.
// Operations are logged under their interface names ("enable", "safe_exit", "refresh_step",
// "open_venue", "switch_off", "_activate_scope", ...). A call is logged first, then waits at its
// gate, then throws a scripted failure, then takes effect under the fake's lock.
//
// `FakeEngineSet` builds all six engines (and the hybrid executors) on one FakeMt5 and a shared
// settings record in a data folder, as the application wires them. Everything is thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"
#include "support/fake_bridge_service.h"

namespace brightloom::testing {

struct EngineCall {
  std::string operation;
  Json arguments;  // null for calls without arguments
  std::thread::id thread;
  std::uint64_t sequence = 0;  // process-wide call order, across engines
};

// One held call: the engine side waits in `pass()` until the test calls `release()`.
class CallGate {
 public:
  void release();
  // Waits until the held call has entered the engine (10 s at most, for a hung test); true then.
  bool wait_entered(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool entered() const;
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class FakeEngine : public TradingEngine {
 public:
  // `enable_key`: "smart_enabled" for the martingale controllers, "enabled" for the others.
  FakeEngine(std::string kind, Config& settings, std::string enable_key, Json initial_state);
  ~FakeEngine() override = default;
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& kind() const { return kind_; }
  const std::string& enable_key() const { return enable_key_; }

  // ---- state ----
  void set_state(const Json& fields);  // top-level keys replaced
  Json record() const;
  std::string mode() const;
  std::string message() const;
  void set_enabled(bool on);  // the restored flag, as a saved state would bring it
  void set_attributes(const Json& fields);  // merged into EngineState::attributes

  // ---- scripting ----
  FakeEngine& fail(const std::string& operation, std::string message);
  FakeEngine& fail_always(const std::string& operation, std::string message);
  FakeEngine& clear_failures();
  FakeEngine& answer(const std::string& operation, Json result);
  std::shared_ptr<CallGate> hold(const std::string& operation);
  // The next call of `operation` runs `action` on the calling thread once past its gate, as the
  // engine's own work would (a bridge command, an HTTP request).
  FakeEngine& then(const std::string& operation, std::function<void()> action);

  // ---- call log ----
  std::vector<EngineCall> calls() const;
  std::vector<std::string> operations() const;
  std::size_t count(std::string_view operation) const;
  std::optional<EngineCall> last_call(std::string_view operation) const;
  void clear_calls();

  // ---- TradingEngine ----
  EngineState engine_state() const override;
  bool is_enabled() const override;
  Config& settings() override { return settings_; }
  void enable() override;
  void disable() override;
  void switch_off() override;
  void set_analysis_only(bool on) override;
  Json safe_exit(const SafeExitRequest& request) override;
  EngineState refresh_step() override;
  Json open_venue() override;
  void stop() override;
  // Not logged: it takes no lock. The process-wide call order it came at, 0 until asked.
  void request_stop() noexcept override;
  std::uint64_t stop_requested_at() const { return stop_requested_at_.load(); }
  StopFlag stop_flag() const noexcept override { return stop_source_.flag(); }
  Json display_status(const std::optional<AccountState>& snapshot) override;

 protected:
  // Logs the call, passes its gate (outside the lock) and throws a scripted failure.
  void enter(const std::string& operation, Json arguments = nullptr);
  // The scripted answer of `operation`, else `fallback`.
  Json answer_or(const std::string& operation, Json fallback) const;
  // What an operation does to the record, under the lock; kinds refine these.
  virtual void on_enable(Json& record);
  virtual void on_disable(Json& record);
  virtual Json on_safe_exit(Json& record, const SafeExitRequest& request);
  virtual Json on_open_venue();
  virtual void on_stop(Json& record);
  // A simple extra operation: logged, gated, failing as scripted, answering `fallback` or its answer.
  Json extra(const std::string& operation, Json arguments, Json fallback);

  mutable std::recursive_mutex mutex_;

 private:
  std::string kind_;
  Config& settings_;
  std::string enable_key_;
  Json record_;
  Json attributes_ = Json::object();
  std::map<std::string, std::deque<std::string>> failures_;
  std::map<std::string, std::string> permanent_failures_;
  std::map<std::string, Json> answers_;
  std::map<std::string, std::deque<std::shared_ptr<CallGate>>> gates_;
  std::vector<EngineCall> calls_;
  std::map<std::string, std::deque<std::function<void()>>> actions_;
  std::atomic<std::uint64_t> stop_requested_at_{0};
  StopSource stop_source_;
};

// The MT5 martingale controller (also the hybrid martingale executor): smart_enabled, a safe exit
// that records its request and enters WAITING_EXIT, open_venue standing for open_mt5.
class FakeMartingaleController : public FakeEngine,
                                 public Mt5Attached,
                                 public Ai4Switch,
                                 public ScopeActivation,
                                 public TradingSession,
                                 public FilterAi3ReviewClaim,
                                 public MemoryReset,
                                 public StateSaving {
 public:
  FakeMartingaleController(Config& settings, Mt5Bridge& bridge);
  Mt5Bridge& mt5_bridge() override { return bridge_; }
  void set_ai4_enabled(bool on) override;
  void _activate_scope(const AccountState& account) override;
  bool _in_trading_session() override;
  bool _claim_filter_ai3_review() override;
  void reset_ai_memory() override;
  bool save_state() override;

 protected:
  Json on_safe_exit(Json& record, const SafeExitRequest& request) override;

 private:
  Mt5Bridge& bridge_;
};

// The MT5 trader engine (also the hybrid trader executor).
class FakeTraderEngine : public FakeEngine,
                         public Mt5Attached,
                         public TimeframeProfileSwitch,
                         public FrequencyChange,
                         public ScopeActivation,
                         public TradingSession,
                         public BrokerSymbolAdoption,
                         public DisplayHistory,
                         public MemoryReset,
                         public StateSaving,
                         public AnalysisReschedule,
                         public RetryStateReset {
 public:
  FakeTraderEngine(Config& settings, Mt5Bridge& bridge);
  Mt5Bridge& mt5_bridge() override { return bridge_; }
  void switch_timeframe_profile(const std::string& profile) override;
  void apply_frequency_change() override;
  void _activate_scope(const AccountState& account) override;
  bool _in_trading_session() override;
  void _adopt_broker_symbol(const std::string& symbol) override;
  void clear_display_history() override;
  void reset_ai_memory() override;
  bool save_state() override;
  void reschedule_analysis() override;
  void reset_retry_state() override;

 private:
  Mt5Bridge& bridge_;
};

// The exchange client behind the exchange trader: connected or not, the symbol's position and
// open-order rows, and a failure that every read throws as ExchangeAPIError while it is set.
class FakeExchangeClient {
 public:
  void set_connected(bool on);
  bool connected() const;
  void set_positions(Json rows);
  void set_orders(Json rows);
  void fail_reads(std::string message);  // empty: reads answer again
  Json positions() const;
  Json orders() const;
  std::size_t reads() const;

 private:
  void check() const;
  mutable std::mutex mutex_;
  bool connected_ = true;
  Json positions_ = Json::array();
  Json orders_ = Json::array();
  std::string failure_;
  mutable std::size_t reads_ = 0;
};

// The exchange trader engine (decision-service subclass included).
class FakeExchangeTrader : public FakeEngine,
                           public ExchangeTraderActivity,
                           public TimeframeProfileSwitch,
                           public FrequencyChange,
                           public Reconfigurable,
                           public CurveSource,
                           public DemoSmokeTest,
                           public TradingSession,
                           public StateSaving,
                           public AnalysisReschedule {
 public:
  explicit FakeExchangeTrader(Config& settings);
  FakeExchangeClient& client() { return client_; }
  // As the real engine: the flag is off at once, then the exchange read, whose failure reaches the
  // caller.
  void disable() override;
  std::optional<OwnedActivity> exchange_activity() override;
  void switch_timeframe_profile(const std::string& profile) override;
  void apply_frequency_change() override;
  void reconfigure(const Config* settings) override;
  std::filesystem::path curve_path(const std::string& currency) override;
  Json _profile() override;
  void start_demo_smoke_test() override;
  bool _in_trading_session() override;
  bool save_state() override;
  void reschedule_analysis() override;

 protected:
  void on_disable(Json& record) override;
  Json on_open_venue() override;  // connect: the balance record, refused without a client

 private:
  FakeExchangeClient client_;
};

// The exchange martingale controller's exchange bridge: absent, answering an AccountState, or
// failing with an ExchangeAPIError.
class FakeExchangeBridge {
 public:
  FakeExchangeBridge();
  void set_present(bool on);
  bool present() const;
  void set_account(AccountState account);
  // An online account whose symbol shows `positions` and the controller's `orders`.
  void set_activity(std::int64_t positions, std::int64_t orders, bool online = true);
  void fail_reads(std::string message);
  AccountState read_fresh_state() const;  // throws while failing
  std::size_t reads() const;

 private:
  mutable std::mutex mutex_;
  bool present_ = true;
  AccountState account_;
  std::string failure_;
  mutable std::size_t reads_ = 0;
};

class FakeExchangeMartingale : public FakeEngine,
                               public ExchangeMartingaleAccount,
                               public Reconfigurable,
                               public ScopeActivation,
                               public TradingSession,
                               public StateSaving {
 public:
  explicit FakeExchangeMartingale(Config& settings);
  FakeExchangeBridge& exchange_bridge() { return exchange_bridge_; }
  std::optional<AccountState> read_exchange_fresh_state() override;
  void reconfigure(const Config* settings) override;
  void _activate_scope(const AccountState& account) override;
  bool _in_trading_session() override;
  bool save_state() override;

 protected:
  Json on_safe_exit(Json& record, const SafeExitRequest& request) override;
  Json on_open_venue() override;  // connects the exchange: null
  void on_stop(Json& record) override;

 private:
  FakeExchangeBridge exchange_bridge_;
};

// The hybrid engine over two executors (either may be null); disable also disables both, an
// executor's error being swallowed as the real engine only logs it.
class FakeHybridEngine : public FakeEngine,
                         public Mt5Attached,
                         public HybridExecutors,
                         public TradingSession,
                         public MemoryReset {
 public:
  FakeHybridEngine(Config& settings, Mt5Bridge& bridge, TradingEngine* martingale_executor,
                   TradingEngine* trader_executor);
  Mt5Bridge& mt5_bridge() override { return bridge_; }
  bool execution_available() const override;
  void set_execution_available(bool on);
  TradingEngine* martingale_executor() override { return martingale_executor_; }
  TradingEngine* trader_executor() override { return trader_executor_; }
  bool _in_trading_session() override;
  void reset_ai_memory() override;
  void set_analysis_only(bool on) override;
  void disable() override;
  void stop() override;
  // Its own and both executors'.
  void request_stop() noexcept override;
  // Switched off, then both executors asked: {action "SAFE_EXIT", reason, results}.
  Json safe_exit(const SafeExitRequest& request) override;

 protected:
  void on_enable(Json& record) override;
  void on_disable(Json& record) override;
  Json on_safe_exit(Json& record, const SafeExitRequest& request) override;
  Json on_open_venue() override;
  void on_stop(Json& record) override;

 private:
  void disable_executors();

  Mt5Bridge& bridge_;
  TradingEngine* martingale_executor_;
  TradingEngine* trader_executor_;
  std::optional<bool> execution_available_;
};

// The two-step engine: starts IDLE with "2step模式未启动" and never restores its flag.
class FakeTwoStepEngine : public FakeEngine, public Mt5Attached {
 public:
  FakeTwoStepEngine(Config& settings, Mt5Bridge& bridge);
  Mt5Bridge& mt5_bridge() override { return bridge_; }

 protected:
  void on_disable(Json& record) override;
  Json on_open_venue() override;
  void on_stop(Json& record) override;

 private:
  Mt5Bridge& bridge_;
};

// The six engines and the hybrid executors as the application wires them: one shared settings
// record (the MT5 martingale controller, the MT5 trader, the exchange trader and the two-step
// engine) and own copies for the exchange martingale and the two executors, all in `root`.
struct FakeEngineSet {
  FakeEngineSet(FakeMt5& mt5, const std::filesystem::path& root);

  // Points `mt5_executable` and `mt5_data_dir` of the shared record at a file and a terminal data
  // folder (with MQL5 and config) created in the data folder; `installed` false points them at
  // paths that do not exist.
  void install_mt5(bool installed = true);
  // Every engine, executors included.
  std::vector<FakeEngine*> all();

  std::filesystem::path root;
  Config config;
  Config exchange_martingale_config;
  Config hybrid_martingale_config;
  Config hybrid_trader_config;
  FakeMartingaleController martingale;
  FakeTraderEngine pure_ai;
  FakeExchangeTrader exchange;
  FakeExchangeMartingale martingale_exchange;
  FakeMartingaleController hybrid_martingale;
  FakeTraderEngine hybrid_trader;
  FakeHybridEngine hybrid;
  FakeTwoStepEngine two_step;
};

}  // namespace brightloom::testing
