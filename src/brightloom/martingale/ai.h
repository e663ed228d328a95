#pragma once
// AiController: the martingale controller's one door to its AI roles.
//
// It owns the scope's role log folders (ai1, ai2, ai4), the last answer of each role, the learning
// memory that goes into requests (topic memory, shared knowledge, imported experience, AI3 review
// files, balance history, intraday focus, economic calendar) and the broker symbol traded. It runs
// one AI1-then-AI2 analysis (`analyze`), the two AI2 ladder requests and the three AI4 requests;
// each request writes one JSON record per call in its role folder.
//
// Threads: analysis, ladder submission, refill and AI4 workers call it concurrently while the
// window reads the last outputs. The state below `mutex_` is copied in and out under it; no
// request or file work runs under it. `set_scope` may run beside a request: the request keeps the
// folders it started with.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/context/event_context.h"
#include "brightloom/context/intraday_focus.h"
#include "brightloom/martingale/balance_history.h"
#include "brightloom/martingale/decision.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "brightloom/memory/knowledge_base.h"
#include "brightloom/memory/topic_memory.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom::martingale {

inline constexpr std::string_view NO_MARKET_REASON = "行情数据不可用";
inline constexpr std::string_view NO_AI1_KEY_REASON = "DeepSeek API key未配置";
inline constexpr std::string_view AI2_KEY_MISSING = "AI2 API Key未配置";
inline constexpr std::string_view AI4_KEY_MISSING = "AI4 API Key未配置";
inline constexpr std::string_view SKIPPED_BEFORE_AI1 = "时间过滤已生效，跳过本轮AI请求";
inline constexpr std::string_view SKIPPED_BEFORE_AI2 = "时间过滤已生效，已跳过AI2请求";
inline constexpr std::string_view INVALID_REFILL_SIDE = "补单方向无效";
inline constexpr std::string_view MARTINGALE_EXECUTION_SOURCE = "MT5 Broker";

struct AiControllerOptions {
  // Null: a ProviderClient reading the saved mode from the data folder root.
  std::shared_ptr<AiClient> client;
  // Null: system_clock(). Must outlive the controller.
  const Clock* clock = nullptr;
  // Empty: the public calendar feed.
  std::string calendar_base_url;
  KnowledgeBaseOptions knowledge;
};

struct AnalyzeRequest {
  // A market enriched with `external_time_aligned_order_flow`; absent or empty: read from the bridge.
  std::optional<BrokerMarketSnapshot> market;
  bool mt5_open = false;
  std::optional<AccountState> account;
  Json probability_context = nullptr;  // MartingaleProbabilityContext
  std::function<void(const std::string&)> progress_callback;
  // False when the analysis became stale or the session ended.
  std::function<bool()> request_allowed;
};

class AiController {
 public:
  // Binds the unscoped folders: in "martingale" scope mode `log_mode1` and `data` of the data
  // folder root (the provider file's parent's parent), in "hybrid" the unbound hybrid scope.
  // `bridge` may be null (no market can then be read). Throws the OSError kind when a folder
  // cannot be created.
  AiController(std::filesystem::path provider_config, MartingaleBridge* bridge, LoggerPtr logger,
               std::string execution_symbol = "XAUUSDc", std::string scope_mode = {},
               AiControllerOptions options = {});
  AiController(const AiController&) = delete;
  AiController& operator=(const AiController&) = delete;

  // Binds a trading scope: role folders under `log_root`, balance history and topic memory in
  // `data_root`, the intraday focus rebound, the fallback cleared, the latest outputs restored.
  void set_scope(const std::filesystem::path& log_root, const std::filesystem::path& data_root);

  // One AI1-then-AI2 cycle. Fixed refusals (no market, no AI1 key, time filter) come back as
  // PAUSE_EA decisions; failures from the first request on become SAFE_EXIT (MT5 open) or PAUSE_EA
  // with "AI分析失败：" + message. Failures while the provider settings or the AI1 document are
  // read reach the caller.
  Decision analyze(const AnalyzeRequest& request);

  // AI2 ladder completion and one-side refresh; the raw answer is returned. Every failure is thrown.
  Json complete_martingale_pending_plan(const BrokerMarketSnapshot& market, const Json& settings);
  Json replenish_martingale_side(const BrokerMarketSnapshot& market, const std::string& side,
                                 const Json& current_plan, const Json& settings);

  // AI4 requests. Pending review and protection return the answer (protection stamped with
  // `_generated_at`); the closing assessment is normalised first. Every failure is thrown.
  Json review_martingale_pending_plan(const BrokerMarketSnapshot& market, const Json& plan);
  Json review_martingale_position_protection(const BrokerMarketSnapshot& market, const Json& position_context);
  Json analyze_closing(const BrokerMarketSnapshot& market, const AccountState& account, double timeout_seconds = 60.0,
                       double recovery_target = -60.0);

  // One JSON request: a copy of `provider` with `api_key`, and a copy of `content`. Provider
  // failures pass through unchanged. Null `client`: the process-wide provider client.
  static Json _request(const ProviderRecord& provider, std::string_view api_key, std::string_view prompt,
                       const Json& content, double timeout = DEFAULT_AI_TIMEOUT_SECONDS, AiClient* client = nullptr);
  // _request through this controller's client.
  Json request(const ProviderRecord& provider, std::string_view api_key, std::string_view prompt, const Json& content,
               double timeout = DEFAULT_AI_TIMEOUT_SECONDS);

  // Copies of the shared state.
  Json last_ai1() const;
  Json last_ai2() const;
  Json last_ai4() const;
  void set_last_ai2(Json record);
  // Forgets the three last outputs (experience reset).
  void clear_last_outputs();
  Json intraday_fallback() const;
  std::string active_analysis_id() const;
  std::string active_stage() const;
  std::filesystem::path log_root() const;
  std::filesystem::path ai1_log_dir() const;
  std::filesystem::path ai2_log_dir() const;
  std::filesystem::path ai4_log_dir() const;
  std::filesystem::path topic_memory_path() const;
  std::shared_ptr<TopicMemory> topic_memory() const;
  std::string execution_symbol() const;
  void set_execution_symbol(std::string symbol);

  const std::filesystem::path& provider_config() const { return provider_config_; }
  const std::filesystem::path& data_folder_root() const { return root_; }
  const std::string& scope_mode() const { return scope_mode_; }

 private:
  struct Folders {
    std::filesystem::path log_root, ai1, ai2, ai4;
  };

  const Clock& clock() const { return *clock_; }
  Folders folders() const;
  std::shared_ptr<BalanceHistory> balance_history() const;
  void bind_folders(const std::filesystem::path& log_root);
  void _restore_latest_outputs(const Folders& folders);
  ProviderSettings load_settings() const;
  std::string new_analysis_id() const;
  std::string beijing_now_text() const;
  void write_log_record(const std::filesystem::path& folder, const std::string& id, Json fields) const;
  Decision failed_analysis(const std::exception& error, bool mt5_open, const Folders& folders);

  std::filesystem::path provider_config_;
  std::filesystem::path root_;
  MartingaleBridge* bridge_;
  LoggerPtr logger_;
  std::string scope_mode_;
  const Clock* clock_;
  std::shared_ptr<AiClient> client_;
  std::unique_ptr<EventContext> event_context_;
  std::unique_ptr<KnowledgeBase> knowledge_;
  std::unique_ptr<IntradayFocus> intraday_focus_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::string execution_symbol_;
  Folders folders_;
  std::shared_ptr<BalanceHistory> balance_history_;
  std::shared_ptr<TopicMemory> topic_memory_;
  Json last_ai1_ = nullptr;
  Json last_ai2_ = nullptr;
  Json last_ai4_ = nullptr;
  std::string active_stage_;
  std::string active_analysis_id_;
  Json intraday_fallback_ = nullptr;
};

}  // namespace brightloom::martingale
