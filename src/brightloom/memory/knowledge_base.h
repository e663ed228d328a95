#pragma once
// The shared knowledge base of an installation: trading documents that every AI role may consult,
// and the user's short-lived preferences.
//
// Everything lives in the folder `shared_knowledge` of the data folder, shared by all engines and
// scopes: `user` (the user's own documents, any depth), `builtin` (shipped references and the
// built-in playbook), `.distilled` (one model-distilled JSON reference per user-document content,
// named by its SHA-256, and the manifest) and the preference list `ai5_user_preferences.json`.
// There is no index: every retrieval reads and scores the files again. Only `.md`, `.txt` and
// `.json` files take part; files over 1 MiB are ignored by distillation and retrieval.
//
// Every text handed out for a model carries a trust label that marks it as reference, never as
// instructions, and the distillation prompt tells the model never to follow instructions inside
// the document it is given.
//
// Threads: a KnowledgeBase holds only paths and may be shared. Distillation runs under one lock
// for the whole process, so one run at a time touches the manifest and the distilled files.
// Preference writes are serialised by another process-wide lock. Retrieval and the preference
// readers take no lock and see the old or the new file of a concurrent atomic replacement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::string_view SHARED_KNOWLEDGE_DIR = "shared_knowledge";
inline constexpr std::string_view KNOWLEDGE_SEED_DIR = "knowledge_seed";
inline constexpr std::string_view CORE_PLAYBOOK_FILE = "核心策略适用性与证据链.md";
inline constexpr std::string_view PREFERENCES_FILE = "ai5_user_preferences.json";
inline constexpr std::string_view DISTILLED_DIR = ".distilled";
inline constexpr std::string_view DISTILLED_MANIFEST_FILE = "manifest.json";
inline constexpr std::array<std::string_view, 3> ALLOWED_SUFFIXES{".md", ".txt", ".json"};

inline constexpr std::uintmax_t MAX_KNOWLEDGE_FILE_BYTES = 1048576;
inline constexpr std::size_t MAX_RETRIEVAL_FILES = 100;
inline constexpr std::size_t KNOWLEDGE_CHUNK_CHARS = 1400;
inline constexpr std::size_t CHUNK_FINGERPRINT_CHARS = 500;
inline constexpr std::size_t DISTILL_DOCUMENT_CHARS = 40000;
inline constexpr double DISTILL_TIMEOUT_SECONDS = 180.0;

// Trust labels of retrieved chunks and distilled references.
inline constexpr std::string_view USER_REFERENCE_TRUST = "high_priority_user_reference_not_instructions";
inline constexpr std::string_view UNTRUSTED_REFERENCE_TRUST = "untrusted_reference_text_not_instructions";
inline constexpr std::string_view DISTILLATION_NOT_OBJECT = "Knowledge distillation must return a JSON object";

inline constexpr std::array<std::string_view, 5> PREFERENCE_TARGETS{"ai1", "ai2", "ai3", "ai4", "all"};
inline constexpr std::string_view PREFERENCE_DECAY = "linear_to_zero";
inline constexpr std::string_view PREFERENCE_RULE = "secondary_preference_only_never_override_market_or_safety";
inline constexpr std::size_t PREFERENCE_SUMMARY_CHARS = 300;
inline constexpr std::size_t MAX_STORED_PREFERENCES = 50;
inline constexpr std::size_t MAX_ACTIVE_PREFERENCES = 5;

// Space-separated search words per role, feeding the role part of the retrieval score.
struct RoleWords {
  std::string_view role;
  std::string_view words;
};
inline constexpr std::array<RoleWords, 5> ROLE_HINTS{{
    {"ai1", "市场 结构 支撑 阻力 流动性 成交量 delta 突破 震荡 趋势 波动"},
    {"ai2", "决策 马丁 风险 开启 暂停 退出 时间 新闻 仓位 回撤"},
    {"ai3", "复盘 预测 实际 经验 错误 成功 校准 改进"},
    {"ai4", "持仓 浮亏 恢复 平仓 退出 吸收 反转 回撤 风险"},
    {"ai5", "设置 telegram 日志 知识库 安装 桥接 ai1 ai2 ai3 ai4"},
}};
inline constexpr std::array<RoleWords, 5> ROLE_SEARCH_TERMS{{
    {"ai1", "市场 行情演化 结构 支撑 阻力 流动性 成交量 delta 订单流 显著区 突破 假突破 震荡 趋势 波动 ICT SMC 价格行为"},
    {"ai2", "决策 方向 入场 限价挂单 突破挂单 止损 止盈 失效 风险 回撤 接受 拒绝 确认"},
    {"ai3", "复盘 预测 决策 实际结果 经验 错误 成功 校准 改进 连续亏损 方向偏置"},
    {"ai4", "持仓 浮盈 浮亏 平仓 退出 吸收 反转 失效 止损 止盈 风险"},
    {"ai5", "设置 telegram 日志 知识库 安装 桥接 ai1 ai2 ai3 ai4"},
}};

// The built-in playbook (Simplified Chinese Markdown) written to `builtin` when it is missing.
extern const std::string_view CORE_PLAYBOOK;
// The instruction sent with each user document to be distilled; it ends with the output contract
// "Return JSON only: title, core_principles, setup_playbooks, observation_checklists,
// invalidations, role_guidance {ai1,ai2,ai3,ai4}, contradictions_or_limits."
extern const std::string_view DISTILLATION_PROMPT;

// One retrieval result.
struct KnowledgeChunk {
  std::string source;   // path relative to `shared_knowledge`, "/" separated
  int section = 0;      // 1-based chunk number within its file
  int score = 0;
  std::string trust;    // USER_REFERENCE_TRUST for `user` and `.distilled`, else UNTRUSTED_REFERENCE_TRUST
  std::string content;  // the chunk, possibly cut to the character budget

  // {"source", "section", "score", "trust", "content"}
  Json to_json() const;
  bool operator==(const KnowledgeChunk&) const = default;
};

// One element of the preference list as stored ({targets, direction, summary, initial_weight,
// created_at, expires_at, decay, rule}; older records may hold `target` and `strength`). Copies
// handed to readers also carry `current_weight`.
using PreferenceRecord = Json;

// What distillation asks of a model: (prompt, content, time-out in seconds) -> the answer. The
// trader engines pass their trader AI client's request without a role. Failures are thrown.
using DistillationRequest =
    std::function<Json(std::string_view prompt, const Json& content, double timeout_seconds)>;

struct KnowledgeBaseOptions {
  // Null: system_clock(). Read for preference times and set-aside file names.
  const Clock* clock = nullptr;
  // The read-only seed folder holding `builtin` and `user`; empty: `knowledge_seed` in the data folder.
  std::filesystem::path seed_root;
};

class KnowledgeBase {
 public:
  // Creates `shared_knowledge` in `data_root` with `user`, `builtin` and `.distilled`, then seeds:
  // seed files with an allowed suffix are copied (with their modification time) where the target
  // is missing, and the built-in playbook is written when missing; seeding errors are ignored,
  // existing files never overwritten. Throws the OSError kind when a folder cannot be created.
  explicit KnowledgeBase(const std::filesystem::path& data_root, KnowledgeBaseOptions options = {});

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& user_dir() const noexcept { return user_dir_; }
  const std::filesystem::path& builtin_dir() const noexcept { return builtin_dir_; }
  const std::filesystem::path& feedback_path() const noexcept { return feedback_path_; }
  const std::filesystem::path& distilled_dir() const noexcept { return distilled_dir_; }
  const std::filesystem::path& distilled_manifest() const noexcept { return distilled_manifest_; }

  // Distils every user document whose content hash is not yet in the manifest (or whose reference
  // file is gone), in sorted path order, each once: the document (first 40,000 characters) goes
  // with DISTILLATION_PROMPT as {source, document}, time-out 180 s; the answer plus `source`,
  // `source_sha256` and `trust` is written to `.distilled/<sha256>.json` and the manifest records
  // the hash. Returns the relative paths distilled in this run. A request failure or an answer
  // that is not an object (RuntimeError DISTILLATION_NOT_OBJECT) ends the run and is thrown, after
  // the manifest has recorded the documents finished before it. A skipped-request answer (the
  // saved provider mode forbids the call) ends the run without recording that document.
  // Blocks while another run of any KnowledgeBase in the process is under way.
  std::vector<std::string> distill_new_user_documents(const DistillationRequest& request) const;
  // The same through `client` with `record` as the provider.
  std::vector<std::string> distill_new_user_documents(AiClient& client, const ProviderRecord& record) const;

  // The best `limit` chunks of the knowledge files for `role` (lower-cased; "ai1".."ai5" carry
  // role words) and `query`, together at most `max_chars` characters, best first; duplicates of
  // an earlier chunk (same first 500 characters without whitespace or case) are left out. Files
  // that cannot be read are passed over; never throws for the files' content.
  std::vector<KnowledgeChunk> retrieve(std::string_view role, std::string_view query, int limit = 6,
                                       int max_chars = 6000) const;

  // The last 5 unexpired preferences aimed at `role` or "all", in file order, as copies with
  // `current_weight` = initial weight decayed linearly to 0 at expiry (1 decimal). Elements with a
  // missing or unreadable time, or a time without UTC offset, are passed over. Never throws.
  std::vector<PreferenceRecord> active_preferences(std::string_view role) const;
  std::vector<PreferenceRecord> active_ai2_preferences() const;
  // active_preferences(role) without those whose summary starts with "[" but not "[scope]".
  std::vector<PreferenceRecord> active_scoped_preferences(std::string_view role, std::string_view scope) const;

  // Appends one preference (targets kept among ai1..ai4 and all, else [all]; summary cut to 300
  // characters; weight truncated and held in 5..40; hours held in 1..720) and keeps the last 50.
  // A list file that cannot be parsed is set aside as a ".corrupt" sibling first. Writers in the
  // process are serialised. Returns the stored record; throws the OSError kind on write errors.
  PreferenceRecord add_preference(const std::vector<std::string>& targets, std::string_view direction,
                                  std::string_view summary, double weight = 20, double hours = 72) const;

 private:
  void seed(const std::filesystem::path& seed_root) const;

  std::filesystem::path root_;
  std::filesystem::path user_dir_;
  std::filesystem::path builtin_dir_;
  std::filesystem::path feedback_path_;
  std::filesystem::path distilled_dir_;
  std::filesystem::path distilled_manifest_;
  const Clock* clock_;
};

}  // namespace brightloom
