// DailyReviewer: folders, scope binding and the decision journal.

#include "brightloom/martingale/daily_review.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {

DailyReviewer::Folders unbound_folders(const fs::path& root, const std::string& scope_mode) {
  DailyReviewer::Folders folders;
  if (scope_mode == "hybrid") {
    const ScopePaths scope(root, "hybrid", "XAUUSD", "unbound", "medium");
    folders.journal_dir = scope.journal_root();
    folders.review_dir = scope.log_root() / "ai3";
    folders.topic_memory_path = scope.data_root() / "ai3_topic_memory.json";
  } else {
    folders.journal_dir = root / "analysis_journal_mode1";
    folders.review_dir = root / "log_mode1" / "ai3";
    folders.topic_memory_path = root / "data" / "mode1_ai3_topic_memory.json";
  }
  folders.curve_path = root / "data" / "mt5_account_curve.csv";
  return folders;
}

}  // namespace

DailyReviewer::DailyReviewer(fs::path root, fs::path provider_config, std::string scope_mode, const Clock* clock)
    : root_(std::move(root)),
      provider_config_(std::move(provider_config)),
      scope_mode_(scope_mode == "hybrid" ? "hybrid" : "martingale"),
      clock_(clock ? clock : &system_clock()),
      folders_(unbound_folders(root_, scope_mode_)) {
  create_folders(folders_);
}

void DailyReviewer::create_folders(const Folders& folders) {
  for (const fs::path& folder : {folders.journal_dir, folders.rolling_dir(), folders.daily_dir(),
                                 folders.topic_memory_path.parent_path(), folders.curve_path.parent_path()}) {
    if (folder.empty()) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OSError("无法创建AI3目录 " + folder.string() + "：" + ec.message(), ec.value());
  }
}

void DailyReviewer::set_scope(Folders folders, std::string execution_symbol, std::string strategy_context) {
  create_folders(folders);
  std::lock_guard guard(mutex_);
  folders_ = std::move(folders);
  execution_symbol_ = std::move(execution_symbol);
  strategy_context_ = std::move(strategy_context);
}

DailyReviewer::Folders DailyReviewer::folders() const {
  std::lock_guard guard(mutex_);
  return folders_;
}

std::string DailyReviewer::execution_symbol() const {
  std::lock_guard guard(mutex_);
  return execution_symbol_;
}

std::string DailyReviewer::strategy_context() const {
  std::lock_guard guard(mutex_);
  return strategy_context_;
}

void DailyReviewer::append_decision(const Json& record) {
  const fs::path journal_dir = folders().journal_dir;
  const fs::path path = journal_dir / (trading_day_key(*clock_) + ".jsonl");
  const std::string line = loose::dump_compact(record) + "\n";
  std::lock_guard guard(append_mutex_);
  std::error_code ec;
  fs::create_directories(journal_dir, ec);
  // One write of the whole line in append mode, so a reader never sees half of an older line change.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) {
    const int error = errno;
    throw OSError("无法写入分析日志 " + path.string() + "：" + std::strerror(error), error);
  }
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file);
  const bool closed = std::fclose(file) == 0;
  if (written != line.size() || !closed) throw OSError("无法写入分析日志 " + path.string(), EIO);
}

}  // namespace brightloom::martingale
