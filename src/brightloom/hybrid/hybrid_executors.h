#pragma once
// The two executors of hybrid mode as the hybrid engine sees them: a ladder executor (the
// martingale Controller built with run-time mode "hybrid") and a trader executor (the PureAIEngine
// built with scope mode "hybrid"). The engine never sends a broker command itself; every hybrid
// order and position belongs to one of these.
//
// Each interface holds exactly what the hybrid engine, its hand-off and the mode router use. The
// adapters below wrap the real engines; tests substitute recording fakes.
//
// Threads: every operation may block on the bridge or an AI call and guards the executor's state
// with the executor's own lock. The hybrid engine calls them from its refresh thread and from the
// control threads, never while holding a lock of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/delta.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/decision.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

// The trader executor's newest AI4 review: `review` is the answer object (null when there is
// none) and `time` the ISO-8601 text the executor stamped it with (null when it has none).
struct HybridTraderAi4 {
  Json review = nullptr;
  Json time = nullptr;
};

class HybridTraderExecutor {
 public:
  virtual ~HybridTraderExecutor() = default;

  // One bounded trader plan: {success true, ack, mode, plan} once the bridge accepted one place
  // command. Every refusal throws with a Chinese message; it never answers success false.
  virtual Json execute_hybrid_plan(const Json& request, const Json& market, const AccountState& account) = 0;
  // Starts the configured terminal; throws when it cannot.
  virtual void _open_mt5() = 0;
  // The first online display state within 30 s; throws "MT5桥接未上线" otherwise.
  virtual AccountState _wait_bridge() = 0;
  // Reconciles the hybrid-owned trader items from a fresh bridge read (fill, protection, AI4 when
  // due, unfilled orders, end of trade), whatever its enabled flag.
  virtual void refresh_hybrid() = 0;
  // Stops new trades; owned items stay under broker-side protection and AI4.
  virtual void disable() = 0;
  // Opened while the hybrid engine trades; closed, execute_hybrid_plan refuses every plan.
  virtual void set_plans_allowed(bool allowed) = 0;
  // Closes the hybrid-owned position or order and disables the executor; the close record.
  virtual Json safe_close(const std::string& reason) = 0;
  // The newest AI4 review with its time stamp.
  virtual HybridTraderAi4 last_ai4() const = 0;
  // Its order-flow feed (shared with the hybrid engine); null when it has none.
  virtual std::shared_ptr<pure_ai::DeltaFeed> delta() const = 0;
  // The executor's own settings copy.
  virtual Config& settings() = 0;
  // The engine behind the adapter for the mode router, or null (fakes).
  virtual TradingEngine* engine() = 0;
};

class HybridMartingaleExecutor {
 public:
  virtual ~HybridMartingaleExecutor() = default;

  // Submits one AI-pending ladder for `request`; throws the executor's refusal texts.
  virtual martingale::HybridPendingResult execute_hybrid_pending_plan(
      const Json& request, const std::optional<BrokerMarketSnapshot>& market,
      const std::optional<AccountState>& account) = 0;
  // One tick of the executor's state machine (exits, ladder monitor, refills, session locks).
  virtual void refresh() = 0;
  // Smart trading off; requests the immediate safe exit of the ladders it owns, which the later
  // refresh ticks carry out.
  virtual void disable_smart() = 0;
  // Smart trading off and nothing else: no exit is requested, what it holds stays as it is.
  virtual void switch_off() = 0;
  // Whether it holds a ladder plan (placed orders or positions of its own), and whether a safe
  // exit is under way.
  virtual bool holds_ladder() const = 0;
  virtual bool exit_pending() const = 0;
  // Records a safe-exit trigger; the exit itself runs on the next ticks. Null.
  virtual Json safe_exit(const SafeExitRequest& request) = 0;
  // Its AI controller's latest AI4 answer (null when none) and the folder of its AI4 log files.
  virtual Json last_ai4() const = 0;
  virtual std::filesystem::path ai4_log_dir() const = 0;
  // The newest `limit` (1..3) execution-feedback rows, oldest first.
  virtual Json recent_execution_feedback(int limit) const = 0;
  // The end of its trading window, when one is open.
  virtual std::optional<martingale::LocalTimestamp> trading_until() const = 0;
  // The executor's own settings copy.
  virtual Config& settings() = 0;
  // The engine behind the adapter for the mode router, or null (fakes).
  virtual TradingEngine* engine() = 0;
};

// ---- Adapters over the real engines -----------------------------------------------------------------

// Over a PureAIEngine built with scope mode "hybrid"; the engine must outlive the adapter.
class PureAITraderExecutor final : public HybridTraderExecutor {
 public:
  explicit PureAITraderExecutor(pure_ai::PureAIEngine& engine) : engine_(engine) {}

  Json execute_hybrid_plan(const Json& request, const Json& market, const AccountState& account) override;
  void _open_mt5() override;
  AccountState _wait_bridge() override;
  void refresh_hybrid() override;
  void disable() override;
  void set_plans_allowed(bool allowed) override;
  Json safe_close(const std::string& reason) override;
  HybridTraderAi4 last_ai4() const override;
  std::shared_ptr<pure_ai::DeltaFeed> delta() const override;
  Config& settings() override;
  TradingEngine* engine() override { return &engine_; }

 private:
  pure_ai::PureAIEngine& engine_;
};

// Over a Controller built with run-time mode "hybrid"; the controller must outlive the adapter.
class ControllerMartingaleExecutor final : public HybridMartingaleExecutor {
 public:
  explicit ControllerMartingaleExecutor(martingale::Controller& controller) : controller_(controller) {}

  martingale::HybridPendingResult execute_hybrid_pending_plan(const Json& request,
                                                              const std::optional<BrokerMarketSnapshot>& market,
                                                              const std::optional<AccountState>& account) override;
  void refresh() override;
  void disable_smart() override;
  void switch_off() override;
  bool holds_ladder() const override;
  bool exit_pending() const override;
  Json safe_exit(const SafeExitRequest& request) override;
  Json last_ai4() const override;
  std::filesystem::path ai4_log_dir() const override;
  Json recent_execution_feedback(int limit) const override;
  std::optional<martingale::LocalTimestamp> trading_until() const override;
  Config& settings() override;
  TradingEngine* engine() override { return &controller_; }

 private:
  martingale::Controller& controller_;
};

// Adapters over two engines as the window hands them over: null for an engine that is missing or
// not of the expected kind (a trader not built for "hybrid", a controller not in run-time mode
// "hybrid").
std::shared_ptr<HybridTraderExecutor> hybrid_trader_executor_for(TradingEngine* engine);
std::shared_ptr<HybridMartingaleExecutor> hybrid_martingale_executor_for(TradingEngine* engine);

}  // namespace brightloom
