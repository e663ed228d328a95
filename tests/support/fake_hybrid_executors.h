#pragma once
// Recording stand-ins for the two hybrid executors. They keep the executors' contracts as the
// hybrid engine and its hand-off rely on them (refusal texts, success rules, feedback rows, AI4
// reviews with chosen times and AI4 log files with chosen modification times) and record every
// call, so a test sees exactly what the engine asked.
//
//   auto ladder = std::make_shared<FakeHybridMartingaleExecutor>(root);
//   auto trader = std::make_shared<FakeHybridTraderExecutor>(root);
//   HybridEngine engine(config, logger, bridge, root, {}, ladder, trader);
//
// All methods are safe to call from any thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brightloom/hybrid/hybrid_executors.h"

namespace brightloom::testing {

class FakeHybridTraderExecutor final : public HybridTraderExecutor {
 public:
  // Its own settings copy on `root` (analysis_only false, as the window sets it).
  explicit FakeHybridTraderExecutor(const std::filesystem::path& root);

  // Refuses as the trader executor does: analysis-only copy, an account offline or without bridge
  // session, a size factor of 0 or less, then any scripted refusal; else {success, ack, mode, plan}.
  Json execute_hybrid_plan(const Json& request, const Json& market, const AccountState& account) override;
  void _open_mt5() override;
  AccountState _wait_bridge() override;
  void refresh_hybrid() override;
  void disable() override;
  // Closed, execute refuses first of all (not recorded among the calls).
  void set_plans_allowed(bool allowed) override;
  bool plans_allowed() const { return plans_allowed_; }
  Json safe_close(const std::string& reason) override;
  HybridTraderAi4 last_ai4() const override;
  std::shared_ptr<pure_ai::DeltaFeed> delta() const override;
  Config& settings() override { return settings_; }
  TradingEngine* engine() override { return nullptr; }

  // ---- Scripting ----
  void fail_open(std::string message);          // _open_mt5 throws RuntimeError(message)
  void fail_wait(std::string message);          // _wait_bridge throws RuntimeError(message)
  void on_wait_bridge(std::function<void()> hook);  // runs inside _wait_bridge
  void fail_refresh(std::string message);       // refresh_hybrid throws
  void fail_disable(std::string message);       // disable throws
  void refuse_next(std::string message);        // the next execute throws RuntimeError(message)
  void set_ai4(Json review, Json time);
  void set_delta(std::shared_ptr<pure_ai::DeltaFeed> feed);

  // ---- Records ----
  std::vector<std::string> calls() const;  // method names in call order
  int count(const std::string& call) const;
  std::vector<Json> requests() const;       // execute_hybrid_plan requests

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  Config settings_;
  std::vector<std::string> calls_;
  std::vector<Json> requests_;
  std::string open_failure_, wait_failure_, refresh_failure_, disable_failure_;
  std::vector<std::string> refusals_;
  std::function<void()> wait_hook_;
  HybridTraderAi4 ai4_;
  std::shared_ptr<pure_ai::DeltaFeed> delta_;
  std::atomic<bool> plans_allowed_{true};
};

class FakeHybridMartingaleExecutor final : public HybridMartingaleExecutor {
 public:
  // Its own settings copy on `root`; AI4 log files go to `root`/fake_ai4.
  explicit FakeHybridMartingaleExecutor(const std::filesystem::path& root);

  // Refuses as the ladder executor does (request or market missing, account offline, hybrid
  // ownership not published, hybrid_max_risk_pct outside (0, 50], size factor 0 or less, a
  // scripted refusal); else mode AI_PENDING_ACTIVE (or a scripted end mode) and the newest 3
  // feedback rows, success only for AI_PENDING_ACTIVE and AI_PENDING_MONITORING.
  martingale::HybridPendingResult execute_hybrid_pending_plan(const Json& request,
                                                              const std::optional<BrokerMarketSnapshot>& market,
                                                              const std::optional<AccountState>& account) override;
  // Counts ticks; while a safe exit is requested and ladders remain, each tick closes one item.
  void refresh() override;
  // Requests the immediate safe exit and clears the trading window.
  void disable_smart() override;
  void switch_off() override;
  // A ladder was placed (a successful submission) or items are open.
  bool holds_ladder() const override;
  // A safe exit was requested and items remain.
  bool exit_pending() const override;
  Json safe_exit(const SafeExitRequest& request) override;
  Json last_ai4() const override;
  std::filesystem::path ai4_log_dir() const override { return ai4_dir_; }
  Json recent_execution_feedback(int limit) const override;
  std::optional<martingale::LocalTimestamp> trading_until() const override;
  Config& settings() override { return settings_; }
  TradingEngine* engine() override { return nullptr; }

  // ---- Scripting ----
  void set_open_items(int items);            // ladder positions and orders left to close
  void fail_refresh(std::string message);
  void fail_disable(std::string message);
  void refuse_next(std::string message);
  // The next submission that passes every check ends in `mode` with `message` instead of
  // AI_PENDING_ACTIVE: answered, not thrown, so a mode such as "IDLE" reports success false.
  void settle_next(std::string mode, std::string message);
  void add_feedback(Json row);
  void set_ai4(Json review);
  // Writes one AI4 log file named `name` whose modification time is `epoch_seconds`.
  void write_ai4_log(const std::string& name, double epoch_seconds);
  void set_trading_until(std::optional<martingale::LocalTimestamp> until);

  // ---- Records ----
  std::vector<std::string> calls() const;
  int count(const std::string& call) const;
  std::vector<Json> requests() const;
  bool exit_requested() const;
  int open_items() const;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  Config settings_;
  std::filesystem::path ai4_dir_;
  std::vector<std::string> calls_;
  std::vector<Json> requests_;
  std::vector<Json> feedback_;
  std::vector<std::string> refusals_;
  std::vector<std::pair<std::string, std::string>> settlements_;  // (mode, message)
  std::string refresh_failure_, disable_failure_;
  bool exit_requested_ = false;
  bool holds_ladder_ = false;
  int open_items_ = 0;
  Json ai4_ = nullptr;
  std::optional<martingale::LocalTimestamp> trading_until_;
};

}  // namespace brightloom::testing
