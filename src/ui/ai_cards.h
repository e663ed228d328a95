#pragma once
// The window's AI panel: the four summary cards "AI流程最近状态" with the day-forecast line, the
// four-AI log window, and the small actions beside them (daily-review folder, shared knowledge
// folder, clearing the curve history and the trader display).
//
// Threads: UI thread, except the log-folder snapshot, which runs on a window worker and only
// reads the state copies taken before it started.

#include <functional>
#include <memory>

#include <QPointer>
#include <QUrl>

#include "brightloom/desktop/ai_summaries.h"
#include "ui/ai_log_window.h"

namespace brightloom::ui {

class App;

class AiPanel {
 public:
  explicit AiPanel(App& app);

  // ---- The log window ----
  void _toggle_ai_panel();
  void _hide_ai_window();
  // Rewrites the log window's tabs from the active mode's outputs; nothing before it was built.
  void _refresh_ai_text();
  // After a display translation arrived: the cards, and the tabs while the window shows.
  void _refresh_translated_display();
  bool ai_panel_visible() const { return ai_panel_visible_; }
  AiLogWindow* ai_window() const { return ai_window_.data(); }

  // ---- The cards ----
  void _refresh_ai_summaries();
  // Starts a log-folder snapshot when one is due.
  void _schedule_ai_summary_snapshot(const AiSources& sources);
  AiSummarySnapshots& snapshots() { return snapshots_; }

  // ---- The actions ----
  void _open_daily_reviews();
  void _open_knowledge_folder();
  void _clear_curve();
  // False, with the message "清除界面状态仅用于交易员模式", outside the trader mode.
  bool _clear_runtime_display();

  // Opens a folder in the system's file browser.
  std::function<bool(const QUrl&)> opener;

 private:
  void open_folder(const std::filesystem::path& folder);

  App& app_;
  AiSummarySnapshots snapshots_;
  QPointer<AiLogWindow> ai_window_;
  bool ai_panel_visible_ = false;
};

}  // namespace brightloom::ui
