#pragma once
// DailyReviewer: the martingale engine's AI3 role. It keeps the decision journal (one compact
// UTF-8 JSON line per finished analysis, appended to the file of its trading day and never
// rewritten) and owns the AI3 folders that the rolling and end-of-day reviews write.
//
// Threads: the controller rebinds the folders on the tick's thread while analysis workers append
// lines; every operation copies the folders under the lock first and does its file work outside it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom {
class AiClient;
class KnowledgeBase;
}  // namespace brightloom

namespace brightloom::martingale {

class DailyReviewer {
 public:
  struct Folders {
    std::filesystem::path journal_dir;
    std::filesystem::path review_dir;
    std::filesystem::path topic_memory_path;
    std::filesystem::path curve_path;
    std::filesystem::path rolling_dir() const { return review_dir / "rolling_validation"; }
    std::filesystem::path daily_dir() const { return review_dir / "end_of_day_summary"; }
  };

  // The unbound folders of `scope_mode` ("martingale" or "hybrid") under the data folder `root`,
  // created here. Throws the OSError kind when a folder cannot be created.
  DailyReviewer(std::filesystem::path root, std::filesystem::path provider_config, std::string scope_mode = "martingale",
                const Clock* clock = nullptr);
  // Services of the AI3 requests: a null client means the process-wide provider client, a null
  // knowledge base sends no shared knowledge or preferences, a null logger logs nowhere.
  struct Services {
    std::shared_ptr<AiClient> client;
    std::shared_ptr<const KnowledgeBase> knowledge;
    LoggerPtr logger;
  };
  void set_services(Services services);

  DailyReviewer(const DailyReviewer&) = delete;
  DailyReviewer& operator=(const DailyReviewer&) = delete;

  // Binds a trading scope's folders (created here) and the symbol and strategy text sent to AI3.
  void set_scope(Folders folders, std::string execution_symbol, std::string strategy_context);

  // Appends `record` (an AnalysisJournalRecord) as one line to <journal_dir>/<trading day>.jsonl.
  // Throws the OSError kind when the line cannot be written.
  void append_decision(const Json& record);

  // Asks AI3 to grade the decisions before the newest journal record against what `market` and the
  // account curve did next; returns the written rolling file. Nothing when another rolling review
  // runs, without a key, an audit, permission or an answer. Provider and write errors are thrown.
  std::optional<std::filesystem::path> run_rolling(const BrokerMarketSnapshot& market, const std::string& analysis_id,
                                                   const std::function<bool()>& permission = {});

  // The end-of-day review of `trading_day` (ISO date): the day's summary file, written once; an
  // existing one is returned without asking AI3. Nothing without a key, a journal of the day or
  // permission. Provider, topic-memory and write errors are thrown.
  std::optional<std::filesystem::path> run(const std::string& trading_day, const Json& curve_summary,
                                           const std::function<bool()>& permission = {});

  Folders folders() const;
  std::string execution_symbol() const;
  std::string strategy_context() const;
  const std::string& scope_mode() const { return scope_mode_; }
  const std::filesystem::path& provider_config() const { return provider_config_; }

 private:
  static void create_folders(const Folders& folders);
  Services services() const;
  Json request_ai3(const std::string& prompt, const Json& content) const;

  std::filesystem::path root_;
  std::filesystem::path provider_config_;
  std::string scope_mode_;
  const Clock* clock_;

  mutable std::mutex mutex_;  // guards the three below
  Folders folders_;
  std::string execution_symbol_ = "XAUUSD";
  std::string strategy_context_ = "martingale";
  Services services_;
  std::mutex append_mutex_;  // keeps concurrent lines whole
  std::mutex rolling_mutex_;  // at most one rolling review; others are dropped, not queued
};

}  // namespace brightloom::martingale
