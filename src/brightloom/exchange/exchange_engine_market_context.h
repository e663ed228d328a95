#pragma once
// The deterministic evidence the exchange trader builds from venue data for its AI roles and
// guards: the bounded market record every AI request carries (`_compact_market`), the price zones
// of unusually large taker Delta and what price did after them, the sentence naming the profile's
// timeframes that lack order flow, the neutral sizing reference, the last wait decision handed on
// for verification, and the background digestion of new user knowledge documents.
//
// The builders are pure functions of their arguments (only _compact_market reads a clock, for the
// feature snapshot) and never fail on malformed records; any thread may call them. They are the
// exchange engine's own helpers, hence `detail`. KnowledgeDistiller owns one worker thread; its
// contract is stated with the class.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/exchange/exchange_execution.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

// {source, symbol, bid, ask, timeframe_weights, minimum_decision_timeframe,
// risk_distance_timeframe, focus_instruction, market_evolution, consolidated_key_zones,
// timeframe_features, timeframes}, keys in this order. The analysis adds
// significant_order_flow_zones and market_structure_map.
using ExchangeCompactMarket = Json;

// One venue bar as the AI inputs and the market evidence read it: time, open, high, low, close,
// volume, then delta and delta_ratio (Binance) or volume_quote and confirmed (OKX) where present.
Json exchange_bar_json(const ExchangeBar& bar);

namespace detail {

// The compact market of `market` for `profile`: the newest bars per frame up to the profile's
// limits (scalp m1 100, m5 60, m15 32, h1 12; short 100/90/60/30 and h4 12; swing 40/75/120/90/45
// and d1 18; position 20/30/90/120/90/36; at most 12 M1 bars under an M5 minimum decision frame),
// and the feature snapshot of all bars (summarize_market), whose per-frame features come without
// `recent_bars` for every frame that has bars. Throws the ValueError of summarize_market for a bar
// without finite prices.
ExchangeCompactMarket _compact_market(const ExchangeMarketSnapshot& market, const ExchangeTimeframeProfile& profile,
                                      const Clock& clock = system_clock());

// Zones of unusually large |Delta| on m1, m5 and m15 (in that order, the two newest bars of each
// left out, a frame with fewer than 10 Delta values skipped), largest first, at most `max_zones`.
// Each: zone_low, zone_high, event_time, timeframe, aggressive_side, delta_magnitude,
// subsequent_price_result, event_interpretation ("initiative_follow_through" or
// "possible_absorption_or_trapped_aggression"), source.
Json _significant_order_flow_zones(const Json& compact, std::size_t max_zones = 8);

// "交易所实时订单流缺少时间框架：{frames}" naming the profile's order-flow frames (scalp m1,m5; short
// m5,m15; swing m15,h1; position h1) that have fewer than 3 bars or no bar with a Delta; empty text
// when none lacks it. OKX bars carry no Delta, so an OKX market always names them.
std::string _flow_issue(const Json& compact, const ExchangeTimeframeProfile& profile);

// The `SizingContext` for AI1 and AI2: the neutral reference quantity of the configured risk (at
// most 50 %) over the profile's typical stop (the stop floor of the distance rules with the
// maker fee in and the taker fee out) plus a 0.1 % buffer, in the executor's lot rules and contract
// size. `closed_lifecycles`: the journal's last 20 closed records as JSON.
Json _position_sizing_context(const Config& config, const ExchangeExecutor& executor, const Json& compact,
                              const ExchangeBalance& balance, const ExchangeTimeframeProfile& profile,
                              const Json& closed_lifecycles);

// The previous observation to verify: when `last_plan` is a NO_TRADE plan, its _decision_time,
// _timeframe_profile, observation_plan, price_alert, wait_minutes and reason that are not null;
// null otherwise.
Json _observation_memory(const Json& last_plan);

}  // namespace detail

// The background digestion of new user knowledge documents. At most one worker runs at a time;
// the engine loop asks for a scan and the distiller starts a worker only inside the trading
// session and at least 300 s after the last scan it started. The worker calls `distill` (the
// knowledge base through the engine's AI client), logs the documents it digested or the explained
// failure, and clears the running mark in every case. stop() and the destructor join the worker,
// so `distill` must end on its own (an AI request ends with its time-out).
//
// Threads: _distill_user_knowledge_async, stop and the readers may be called from any thread; the
// running mark is atomic and the scan time and worker handle sit under one mutex.
class KnowledgeDistiller {
 public:
  using Distill = std::function<std::vector<std::string>()>;

  static constexpr double kScanIntervalSeconds = 300.0;
  // The worker's thread name; the system truncates it to 15 bytes.
  static constexpr std::string_view kThreadName = "exchange-knowledge-distiller";

  explicit KnowledgeDistiller(Distill distill, LoggerPtr logger = nullptr, const Clock& clock = system_clock());
  ~KnowledgeDistiller();
  KnowledgeDistiller(const KnowledgeDistiller&) = delete;
  KnowledgeDistiller& operator=(const KnowledgeDistiller&) = delete;

  // Starts a worker unless the scan is not due, `in_session` is false, a worker still runs or the
  // distiller was stopped; true when one started (the scan time is then now).
  bool _distill_user_knowledge_async(bool in_session);
  // Waits for a running worker and refuses later scans.
  void stop();

  bool running() const { return running_.load(); }
  std::optional<double> last_scan_at() const;

 private:
  void work();

  const Distill distill_;
  const LoggerPtr logger_;
  const Clock& clock_;
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::optional<double> last_scan_at_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace brightloom
