#pragma once
// Stands in for the hybrid engine in front of its trader executor: builds the bounded trader
// requests the hybrid engine hands over, copies its sizing and confidence settings into the
// executor's settings record before each submission (as one change), and calls
// execute_hybrid_plan and refresh_hybrid from a thread of its own, as the hybrid engine's refresh
// path does. Errors raised on that thread are raised again in the caller.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brightloom/base/loose.h"
#include "brightloom/pure_ai/engine.h"

namespace brightloom::testing {

// What the hybrid engine copies into its executor's settings before a submission.
struct HybridExecutorSettings {
  std::string symbol = "XAUUSDc";
  double base_volume = 0.01;  // becomes pure_ai_fixed_volume, limited to 0.000001..1000
  std::string sizing_mode = "fixed";
  double max_risk_pct = 5.0;
  double absolute_max_risk_pct = 50.0;
  double market_min_confidence = 60.0;
  double pending_min_confidence = 50.0;
  double stop_min_confidence = 55.0;
  double min_reward_risk = 1.0;
  std::string timeframe_profile = "short";

  Json changes() const;  // the settings record keys and values
};

// A trader-kind plan as the hybrid engine builds it; a STOP entry arrives as STOP_MARKET with its
// trigger at the entry. Prices are decimal texts.
Json hybrid_trader_request(const std::string& side, const std::string& entry_type, const std::string& entry,
                           const std::string& stop, const std::string& take, double confidence = 75.0);
// The breakout insurance order of a martingale cycle: STOP_MARKET, hedge_stop true.
Json hedge_stop_request(const std::string& side, const std::string& entry, const std::string& stop,
                        const std::string& take, Json expires_minutes);
// The one authorised trend add-on to a filled hybrid position: STOP_MARKET.
Json anti_martingale_request(const std::string& side, const std::string& entry, const std::string& stop,
                             const std::string& take);

class HybridTraderDriver {
 public:
  explicit HybridTraderDriver(pure_ai::PureAIEngine& executor, HybridExecutorSettings settings = {});
  ~HybridTraderDriver();
  HybridTraderDriver(const HybridTraderDriver&) = delete;
  HybridTraderDriver& operator=(const HybridTraderDriver&) = delete;

  HybridExecutorSettings& settings() { return settings_; }
  // The settings into the executor's record, then execute_hybrid_plan(request, an empty market
  // record, the bridge's account) on the driver's thread.
  Json submit(const Json& request, const std::optional<AccountState>& account = std::nullopt);
  // The refusal text of a submission, empty when it was accepted.
  std::string refusal(const Json& request, const std::optional<AccountState>& account = std::nullopt);
  pure_ai::PureAIState refresh();

 private:
  void run(const std::function<void()>& task);
  void work();

  pure_ai::PureAIEngine& executor_;
  HybridExecutorSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  // One call at a time: the caller waits for its task before it queues the next.
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brightloom::testing
