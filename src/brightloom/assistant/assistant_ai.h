#pragma once
// AssistantAI: the AI5 assistant. Each question becomes one request to a text model (provider role
// `assistant`) carrying a bounded context built from the engines' state copies, the scope logs and
// journals, the application log, the settings and the shared knowledge base. The answer may carry
// setting changes, which only a confirmed `apply_setting_proposal` turns into a change; trader-mode
// repairs and preference capture live here too. Deterministic code decides; the model suggests.
//
// Secrets: the context holds "configured" flags only, and every text of it passes the provider
// client's redaction with the configured secret values (provider and Qorv keys, bot token,
// exchange keys) before it is sent.
//
// Threads: `ask_result` runs on the chat window's worker and the Telegram bot's assistant threads,
// possibly at once; it keeps no state between calls, reads engines only through state copies and
// the bridge through its own locks. The apply and the repairs change engines only through their
// locked operations and the live settings through `Config::set_many`; the chat window runs them on
// its worker, never on the UI thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/memory/knowledge_base.h"

namespace brightloom {

// One message of a conversation, oldest first in every history.
struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

enum class SettingType { kBool, kInt, kFloat, kChoice };

// One whitelisted setting the assistant may propose.
struct EditableSetting {
  std::string_view key;
  SettingType type;
  double min = 0.0;
  double max = 0.0;
  std::vector<std::string_view> choices;
  std::string_view label;
};
// The whitelist, in its fixed order (25 keys).
const std::vector<EditableSetting>& EDITABLE_SETTINGS();
const EditableSetting* find_editable_setting(std::string_view key);
// The mode a key belongs to ("pure_ai", "martingale"), or "" for a key allowed in every mode.
std::string setting_mode_of(std::string_view key);
// A value as Python would print it: True/False, 2.0, 7, text.
std::string python_value_text(const Json& value);

inline constexpr std::string_view NO_ANSWER_TEXT = "已完成分析。";
inline constexpr std::string_view MISSING_KEY_TEXT = "请先在设置中填写并测试AI API";
inline constexpr std::string_view QORV_ONLY_ANSWER =
    "当前是纯 Qorv 模式。Qorv只能返回结构化行情判断，不能生成文本对话；请切换到“常规 AI”或“常规 AI + "
    "Qorv”并配置常规 AI后使用AI助手。纯 Qorv不会把问题发送到错误的接口，也不会影响交易安全链路。";
inline constexpr std::string_view EXCHANGE_MARTINGALE_DEFERRED_TEXT =
    "交易所马丁运行中，新设置将在其关闭后保存设置时生效。";
extern const std::string_view AI5_PROMPT;

// The result of ask_result: the answer text (never empty) and the proposal
// ({changes: [{key, value, reason, evidence, old_value, label}, ...]}) or null.
struct AssistantAnswer {
  std::string answer;
  Json setting_proposal = nullptr;
};

// A trader-mode repair the user may allow.
struct RepairProposal {
  std::string action;  // sync_mt5_symbol, reset_pure_ai_retry or retry_ai
  std::string title;
  std::string description;
};
// The fixed proposal of an action, or nullopt for an unknown one.
std::optional<RepairProposal> repair_proposal_for(std::string_view action);

struct AssistantOptions {
  const Clock* clock = nullptr;           // null: system_clock()
  std::shared_ptr<AiClient> client;       // null: a ProviderClient on the data folder
  LoggerPtr logger;                       // null: application_logger()
  std::shared_ptr<KnowledgeBase> knowledge;  // null: its own on the data folder
  double request_timeout_seconds = DEFAULT_AI_TIMEOUT_SECONDS;
};

class AssistantAI {
 public:
  // `root`: the data folder; `provider_config`: the provider file; `controller`: the router, which
  // must outlive the assistant. Throws the OSError kind when the knowledge folder cannot be made.
  AssistantAI(std::filesystem::path root, std::filesystem::path provider_config, ModeRouter& controller,
              AssistantOptions options = {});
  AssistantAI(const AssistantAI&) = delete;
  AssistantAI& operator=(const AssistantAI&) = delete;

  // ---- Answers (assistant_ai.cpp) ----
  // At most one AI request. Throws the provider loader's or client's error, or ValueError
  // MISSING_KEY_TEXT; the pure decision-service mode answers QORV_ONLY_ANSWER without a request.
  AssistantAnswer ask_result(const std::string& question, const std::vector<ChatMessage>& history,
                             const std::string& style = "standard");
  // ask_result's answer only; a proposal is dropped.
  std::string ask(const std::string& question, const std::vector<ChatMessage>& history,
                  const std::string& style = "standard");

  // ---- Context (assistant_ai_context.cpp) ----
  // The whole request content, 15 keys in order, redacted. Blocks on bridge and file reads.
  Json _assistant_context(const std::string& question, const std::vector<ChatMessage>& history,
                          const std::string& style);
  Json _sanitized_settings(const std::string& active_mode);
  Json _diagnostic_snapshot(const std::string& active_mode, const EngineState& state, TradingEngine& engine);
  // The configured secret values that must never reach a provider.
  std::vector<std::string> _configured_secrets();

  // ---- Proposals, apply, repairs, preferences (assistant_ai_proposals.cpp) ----
  bool _setting_allowed_for_active_mode(std::string_view key) const;
  // Throws ValueError or TypeError when the value is not acceptable for the key.
  static Json _normalize_setting_value(std::string_view key, const Json& value);
  // Never throw; answer a list of {key, value, reason, evidence}.
  Json _validated_setting_changes(const Json& raw) const;
  Json _explicit_setting_changes(const std::string& question) const;
  // Null or {changes: [...]}.
  Json _build_setting_proposal(const Json& changes);
  // The confirmation text; RuntimeError with the Chinese reason on every refusal.
  std::string apply_setting_proposal(const Json& proposal);
  std::optional<RepairProposal> safe_repair_proposal(const std::string& question) const;
  std::string apply_safe_repair(const RepairProposal& proposal);
  // The stored preference record, or null when the question names no target or no direction.
  Json capture_preference(const std::string& question);

  // ---- Log evidence (assistant_ai_evidence.cpp) ----
  Json _latest_ai3(const EngineState& state) const;
  Json _latest_mode_logs(const std::string& active_mode, const EngineState& state) const;
  Json _requested_scope_logs(const std::string& question) const;
  std::chrono::minutes _requested_window(const std::string& question) const;
  Json _evidence_timeline(const std::string& question, const std::string& active_mode,
                          const EngineState& state) const;

  const std::filesystem::path& root() const { return root_; }
  KnowledgeBase& knowledge() { return *knowledge_; }
  ModeRouter& controller() { return controller_; }

 private:
  Config& settings() { return controller_.martingale().settings(); }
  // The trader engine of the configured venue (exchange or MT5).
  TradingEngine* profile_engine();

  std::filesystem::path root_;
  std::filesystem::path provider_config_;
  ModeRouter& controller_;
  const Clock& clock_;
  std::shared_ptr<AiClient> client_;
  LoggerPtr logger_;
  std::shared_ptr<KnowledgeBase> knowledge_;
  double timeout_seconds_;
};

}  // namespace brightloom
