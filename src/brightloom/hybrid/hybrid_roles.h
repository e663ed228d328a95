#pragma once
// The hybrid engine's layer between its analysis cycle and the outside: how AI1 and AI2 are asked
// (provider per role in scope "hybrid", one attempt, 90 s, imported experience, the compact AI2
// text in provider mode "hybrid"), the local answer that stands in for one cycle when the decision
// service is briefly unavailable, the bounded evidence of the AI payloads (compact market,
// time-aligned order flow, executor feedback), the lineage handed with each plan to an executor,
// the per-cycle role log files, and the wording that turns any failure into one safe Chinese line.
//
// Safety: a failure's own text, a provider key, a request header or a response body never reaches
// a log line, a diagnostics record or a user-facing line from here. Diagnostics pass a whitelist
// (`_safe_provider_failure_diagnostics`); the user-facing lines are fixed texts chosen by rules.
//
// Threads: the free functions are pure and callable from any thread. A `HybridRoleCaller` keeps
// nothing that changes after construction; it reads the shared settings through `Config` (which
// copies values out under its own lock) and asks its context for the scope, the feed and the
// feedback each time. The engine calls it from its cycle thread, inside the cycle lock, and never
// while holding its state lock.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/market/delta.h"
#include "brightloom/market/market_features.h"
#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {

// Performs one AI request: (provider record, prompt, content, options) -> the answer object.
// Throws ProviderError (or any other error) on failure.
using HybridRequester = std::function<Json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                                           const AiRequestOptions& options)>;
// request_json of the process-wide provider client.
HybridRequester default_hybrid_requester();

// The scope every hybrid role call is resolved in.
inline constexpr std::string_view HYBRID_ROLE_SCOPE = "hybrid";
// Per attempt; one attempt to a regular provider, the decision-service client makes two.
inline constexpr double HYBRID_ROLE_TIMEOUT_SECONDS = 90.0;
// Recent bars kept per timeframe in the compact market.
inline constexpr std::size_t HYBRID_COMPACT_RECENT_BARS = 12;
// Bars handed to the order-flow feed, newest last.
inline constexpr std::size_t HYBRID_FLOW_M1_BARS = 60;
inline constexpr std::size_t HYBRID_FLOW_M5_BARS = 24;
inline constexpr std::size_t HYBRID_FLOW_M15_BARS = 12;
inline constexpr std::size_t HYBRID_FLOW_H1_BARS = 12;
// Feedback rows of the martingale executor sent to AI2.
inline constexpr std::size_t HYBRID_FEEDBACK_ROWS = 3;

// `_provider` of the decision-service stand-in answers.
inline constexpr std::string_view HYBRID_QORV_FALLBACK_PROVIDER = "qorv_local_fallback";
inline constexpr std::string_view HYBRID_QORV_FALLBACK_CONTRARY = "Qorv本周期未返回独立判断";
inline constexpr std::string_view HYBRID_QORV_FALLBACK_INVALIDATION = "下一轮重新请求Qorv并由执行层复核";

// Order-flow evidence texts.
inline constexpr std::string_view ORDER_FLOW_NOT_ALIGNED_REASON =
    "外部订单流响应正常，但没有与当前经纪商K线对齐的Delta柱";
inline constexpr std::string_view ORDER_FLOW_NO_BRIDGE_REASON = "未连接行情桥接";
inline constexpr std::string_view ORDER_FLOW_NO_MARKET_REASON = "当前品种没有可映射的订单流市场";
inline constexpr std::string_view ORDER_FLOW_INVALID_REASON = "订单流返回格式无效";
inline constexpr std::string_view ORDER_FLOW_FAILURE_USAGE = "MT5价格保持权威，Delta暂不可用时仅降低辅助证据权重";
inline constexpr std::size_t ORDER_FLOW_ERROR_CHARACTERS = 300;

// The role log folders under the scope's log folder.
inline constexpr std::string_view HYBRID_LOG_AI1 = "ai1";
inline constexpr std::string_view HYBRID_LOG_AI2 = "ai2";
inline constexpr std::string_view HYBRID_LOG_AI3 = "ai3";
inline constexpr std::string_view HYBRID_LOG_ERRORS = "errors";

// The causal record that goes with each plan into an executor: strategy_origin "hybrid",
// cycle_id, strategy_route, ai1 {...}, ai2 {...}, news {...}, keys in that order.
using HybridLineage = Json;

// What a HybridRoleCaller needs of its engine. Every member may be left empty; the comments say
// what an empty one means.
struct HybridRoleContext {
  // The shared settings (provider_config, trading_symbol); must outlive the caller. Required.
  const Config* config = nullptr;
  // The data folder whose config.json saves the provider mode; empty: ROOT().
  std::filesystem::path root;
  // Empty: default_hybrid_requester().
  HybridRequester requester;
  // The bound scope, or nullopt before the first bind. Empty: never bound.
  std::function<std::optional<ScopePaths>()> scope;
  // Binds the "unbound" scope (the engine's set_scope without an account) and returns it; used by
  // the role log writer when no scope is bound. Empty: role logs need a bound scope.
  std::function<ScopePaths()> bind_unbound_scope;
  // Null: application_logger().
  LoggerPtr logger;
  // Null: system_clock(). Must outlive the caller.
  const Clock* clock = nullptr;
  // Whether the engine has a bridge. Empty: no bridge.
  std::function<bool()> bridge_available;
  // The order-flow feed (the trader executor's, else the one of the trading symbol). Empty or
  // null: no feed.
  std::function<std::shared_ptr<pure_ai::DeltaFeed>()> order_flow;
  // The martingale executor's newest feedback rows (asked for HYBRID_FEEDBACK_ROWS); may throw.
  // Empty: no such executor.
  std::function<Json(std::size_t limit)> execution_feedback;
};

class HybridRoleCaller {
 public:
  // Throws ValueError when `context.config` is null.
  explicit HybridRoleCaller(HybridRoleContext context);

  // One AI role call (role "ai1" or "ai2", any case): the provider of the role in scope "hybrid"
  // from the setting provider_config, one attempt, 90 s, not display-only; HYBRID_AI2_COMPACT_PROMPT
  // instead of `prompt` for "ai2" in provider mode "hybrid"; the content copied, with
  // `imported_ai_experience` while a scope is bound. Returns the answer as the requester gives it.
  // Throws ProviderError "{ROLE} API配置不完整" when the record lacks base URL, model or key, the
  // settings load's errors, and the request's failure unless _qorv_transient_fallback answers it.
  // Logs only the whitelisted diagnostics of a failure.
  Json _call(std::string_view role, std::string_view prompt, const Json& content) const;
  // The same request on `content` itself instead of a copy of it: `imported_ai_experience` is
  // lent into it for the request (detail::MemberLoan) and taken out again before this returns or
  // throws, so the caller's object is as it was. For a payload the caller keeps for later requests.
  Json _call_on(std::string_view role, std::string_view prompt, Json& content) const;

  // detail::_compact_market on this caller's clock.
  Json _compact_market(const BrokerMarketSnapshot& market) const;
  // The feature snapshot _compact_market starts from (summarize_market on this caller's clock), so
  // that a cycle builds it once for the compact market and the classifier: nullopt when `market`
  // has no bar list or summarising fails, where _compact_market takes the market itself.
  std::optional<MarketFeatureSnapshot> _market_features(const BrokerMarketSnapshot& market) const;
  // The same on `clock` instead of this caller's: a cycle reads its time once for the snapshot and
  // the classification.
  std::optional<MarketFeatureSnapshot> _market_features(const BrokerMarketSnapshot& market, const Clock& clock) const;

  // The order-flow evidence of `market` (external_time_aligned_order_flow): the feed's answer for
  // the last 60 M1, 24 M5, 12 M15 and 12 H1 bars (no other key of the market), with `available`
  // and the not-aligned reason filled in, or the replacement record for no bridge, no feed symbol,
  // an answer that is not an object, or a failure. Never throws.
  Json _enrich_order_flow(const BrokerMarketSnapshot& market) const;

  // At most the three newest feedback rows that are objects, as copies, oldest first; an empty
  // list without an executor, on its failure or when its answer is not a list. Never throws.
  Json _recent_execution_feedback() const;

  // Writes `record` as <scope log folder>/<role>/<cycle_id>.json (indent 2, non-ASCII kept,
  // atomically), binding the unbound scope first when none is bound. `role` must be one of
  // "ai1", "ai2", "ai3", "errors" and `cycle_id` a non-empty file-name-safe text (letters, digits,
  // "-", "_"): else ValueError. Write failures reach the caller.
  void _write_role_log(std::string_view role, std::string_view cycle_id, const Json& record) const;

  const HybridRoleContext& context() const { return context_; }

 private:
  const Clock& clock() const { return *context_.clock; }

  HybridRoleContext context_;
};

namespace detail {

// The feature snapshot of `market` (summarize_market when it has any bar list; the market itself
// when it has none or summarising fails) without the raw bar lists m1..d1 and a top-level
// recent_bars, its `timeframes` rebuilt from the object entries with recent_bars cut to the last
// 12 (an empty list when an entry has none). Never throws on content.
Json _compact_market(const BrokerMarketSnapshot& market, const Clock& clock);
// The same for a market record as JSON; a value that is not an object gives an empty object.
Json _compact_market(const Json& market, const Clock& clock);
// The compact market of a market whose feature snapshot is `features`.
Json _compact_market_of(const MarketFeatureSnapshot& features);
// The same, taking its members out of `features` instead of copying them.
Json _compact_market_of(MarketFeatureSnapshot&& features);

// The decision-service stand-in for one cycle: only when the whitelisted diagnostics of `failure`
// name provider "qorv" with HTTP 429/500/502/503/504 or error class "network"/"timeout". For
// "ai1" a RegimeAssessment from the content's deterministic_classifier and its strategy_route;
// for "ai2" a copy of the first local catalogue candidate of the wanted kinds (confidence at most
// 55); nullopt otherwise (other roles, other failures, no candidate). Never throws.
std::optional<Json> _qorv_transient_fallback(std::string_view role, const Json& content, const std::exception& failure);
// The AI2 stand-in taken from an already built `catalogue`: for each wanted kind in turn (the
// route's preference, then DIRECT_MARKET .. MARTINGALE, each only when the route allows it) the
// first row of that kind in catalogue order, copied with `reason`, the fallback markers and
// confidence min(55, its own, 50 when absent or 0). nullopt when no row fits.
std::optional<Json> _qorv_ai2_fallback(const Json& content, const QorvCatalogue& catalogue, std::string_view reason,
                                       const Json& diagnostics);

// The whitelisted diagnostics of a failed AI request: provider ("qorv"/"regular"), role
// ("ai1"/"ai2"/"ai4"), endpoint_host (<= 255 characters), model (<= 160), error_class (<= 32,
// default "request"), and only when valid http_status (100..599) and payload_bytes
// (0..10485760). An empty object for a failure without diagnostics, or of another provider or
// role. Never carries a key, header or body.
Json _safe_provider_failure_diagnostics(const std::exception& failure);

// The one user-facing line of a failure, by the first matching wording rule; `execution` selects
// the execution wording (plan hand-off) for the rules that have one. The failure's own text is
// never part of the line.
std::string _safe_runtime_error(const std::exception& failure, bool execution = false);
// The same for a failure known only by its text (no diagnostics).
std::string _safe_runtime_error(std::string_view failure_text, bool execution = false);

// The lineage of one plan: AI1's fields (summary <= 600, invalidation <= 400 characters), the
// plan's cycle_id (<= 64), execution fields (reason and expected_path <= 600), AI1's
// strategy_route, and the news snapshot's freshness, age and first three nearby USD events.
// Arguments that are not objects count as empty. Never throws.
HybridLineage _hybrid_lineage(const Json& ai1, const Json& plan, const Json& news);

// {cycle_id, input, output}: the record of one role log file.
Json hybrid_role_log_record(std::string_view cycle_id, Json input, Json output);

// Stores `mode` and `message` in `state`, the message followed by "；上一轮未提交：" and the stored
// submission failure while one is stored. The caller holds the engine's state lock.
void _set_pipeline_status(HybridEngineState& state, std::string_view mode, std::string_view message);

}  // namespace detail
}  // namespace brightloom
