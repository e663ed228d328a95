#pragma once
// The experience manager: export one scope's learned experience as a package, import a package
// into a scope (merged as a bounded reference, or replacing the local experience) and reset a
// scope, asking twice before anything is deleted.
//
// Every action needs all engines off when it starts. The file work runs on the worker
// "experience-action"; from the first check to the end of the action `action_running()` is true,
// and the window's start, Telegram's smart_on and the update flow refuse meanwhile, so no engine
// writes a scope while its files change. After a reset the engines bound to that scope clear their
// in-memory AI state through their own locked operation. UI thread only, but for the worker.

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "brightloom/memory/experience_package.h"
#include "brightloom/trading/trading_engine.h"
#include "ui/update_flow_asking.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace brightloom::ui {

class App;
struct AppCore;

inline constexpr const char* TEXT_EXPERIENCE_BUSY = "正在处理AI经验，请完成后再开启智能交易";

// Smart trading on in any of the six engines; a missing engine counts as off. Any thread.
bool experience_engines_running(const AppCore& core);

// The folder whose memory an engine holds: a martingale controller's topic-memory folder, else the
// `data_root` (trader engines) or `scope.data_root` (hybrid engine) attribute; empty when none.
std::filesystem::path engine_memory_folder(TradingEngine& engine);

// Clears the in-memory AI state of every engine bound to `target`'s data folder through its own
// locked reset. Throws when a bound engine cannot clear it. Any thread.
void _clear_reset_scope_memory(AppCore& core, const ExperienceTarget& target);

class ExperienceDialog;

class ExperienceManager {
 public:
  explicit ExperienceManager(App& app);
  ExperienceManager(const ExperienceManager&) = delete;
  ExperienceManager& operator=(const ExperienceManager&) = delete;

  bool _experience_engines_running() const;
  bool action_running() const { return running_->load(); }

  // Opens the dialog over `parent` (the settings window), or brings the open one forward.
  void _open_experience_manager(QWidget* parent);
  ExperienceDialog* dialog() const { return dialog_; }

  Asking asking = Asking::dialogs();

 private:
  friend class ExperienceDialog;
  // Runs `work` on "experience-action"; `done` gets its error (null on success) on the UI thread.
  void run_worker(std::function<void(AppCore&)> work, std::function<void(std::exception_ptr)> done);

  App& app_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  QPointer<ExperienceDialog> dialog_;
};

class ExperienceDialog : public QDialog {
  Q_OBJECT

 public:
  ExperienceDialog(QWidget* parent, ExperienceManager& manager, std::vector<ExperienceTarget> targets);

  const std::vector<ExperienceTarget>& targets() const { return targets_; }
  QListWidget* list() const { return list_; }
  QLabel* status() const { return status_; }
  QPushButton* export_button() const { return export_; }
  QPushButton* reset_button() const { return reset_; }
  QPushButton* merge_button() const { return merge_; }
  QPushButton* replace_button() const { return replace_; }

  const ExperienceTarget* selected_target();
  bool ensure_idle();
  void do_export();
  void do_import(bool replace);
  void do_reset();

 private:
  // Preconditions, then the action is running until `finish`.
  const ExperienceTarget* begin();
  void finish();
  void set_status(const QString& text);
  void set_buttons_enabled(bool on);
  void box(int icon, const QString& title, const QString& text);
  void import_checked(const ExperienceTarget& target, const std::filesystem::path& package, bool replace);

  ExperienceManager& manager_;
  std::vector<ExperienceTarget> targets_;
  QListWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* merge_ = nullptr;
  QPushButton* replace_ = nullptr;
};

}  // namespace brightloom::ui
