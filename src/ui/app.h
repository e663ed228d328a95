#pragma once
// App: the main window and the one composition root of the program. It builds the settings, the
// log, the shared MT5 bridge, every engine and the router (from AppParts), lays out the window,
// starts the timers that drive the UI thread, and owns the lifecycle: bringing the window back on
// a second start, the close dialog, and the order in which engines stop at a full exit.
//
// Threads: the window, its widgets, its timers and the trading controls run on the UI thread.
// Workers hold a share of `AppCore` (settings, bridge, engines, router) and hand results back
// through `_safe_after`, which drops them once closing has begun or the window is gone. The
// Telegram bot's thread reaches the window only through the command queue.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

class QSocketNotifier;

#include "brightloom/assistant/assistant_ai.h"
#include "brightloom/assistant/conversation_store.h"
#include "brightloom/desktop/command_queue.h"
#include "brightloom/desktop/display_translation.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/telegram/telegram_bot.h"
#include "brightloom/telegram/telegram_reports.h"
#include "ui/app_exit.h"
#include "ui/app_parts.h"
#include "ui/hand_back.h"
#include "ui/main_window.h"

class QDialog;

namespace brightloom::ui {

class AiPanel;
class AssistantWindow;
class ExperienceManager;
class GuideWindow;
class SettingsWindow;
class WindowCallGate;
class StatusRefresh;
class TradingControls;
class UpdateFlow;

// What the window and its workers share. Members are destroyed in reverse order: the router
// first, then the engines, then the bridge and the settings.
struct AppCore {
  std::filesystem::path root;
  std::filesystem::path install_root;
  std::shared_ptr<Config> config;
  LoggerPtr logger;
  std::shared_ptr<Mt5Bridge> bridge;
  std::shared_ptr<ExchangeAccountStore> exchange_accounts;
  std::shared_ptr<TradingEngine> martingale;
  std::shared_ptr<TradingEngine> pure_ai;
  std::shared_ptr<TradingEngine> exchange;
  std::shared_ptr<TradingEngine> exchange_martingale;
  std::shared_ptr<Config> hybrid_martingale_config;
  std::shared_ptr<Config> hybrid_trader_config;
  std::shared_ptr<TradingEngine> hybrid_martingale_executor;
  std::shared_ptr<TradingEngine> hybrid_trader_executor;
  std::shared_ptr<TradingEngine> hybrid;
  std::shared_ptr<TradingEngine> two_step;
  std::unique_ptr<ModeRouter> router;
};

// The settings keys the hybrid executors keep as they were built.
const std::vector<std::string_view>& hybrid_executor_kept_keys();

class App : public QMainWindow {
  Q_OBJECT

 public:
  // Builds everything in order; any error ends the start and reaches the caller.
  explicit App(AppParts parts = AppParts::real());
  ~App() override;

  // Schedules `callback` on the UI thread after `delay_ms` unless the application is closing;
  // the callback does nothing if closing began before it fires. False when nothing was scheduled.
  // Any thread.
  bool _safe_after(int delay_ms, std::function<void()> callback);
  bool closing() const { return hand_back_->closing(); }

  // Copies the shared settings into the two hybrid executors, but for the kept keys.
  void _sync_hybrid_executor_configs();

  // The close button's dialog, and what its buttons do.
  void open_close_dialog();
  // The close dialog's own choices, after any update offer.
  void show_close_choices();
  QDialog* close_dialog() const { return close_dialog_; }
  void full_exit();
  // The quit's notice over the window while it runs; null before the quit.
  ExitOverlay* exit_overlay() const { return exit_overlay_; }
  // The start's notice that smart trading came back on from the saved run state; null when nothing
  // resumed (or once it was closed).
  QMessageBox* resume_notice() const { return resume_notice_; }
  // SIGTERM, SIGINT or SIGHUP (a logout, `kill`, Ctrl+C): the full exit, once every modal box
  // has been closed as by its close button (a box that will not close is waited for about a
  // second). UI thread.
  void exit_on_signal(int signal_number);
  void minimise_to_background();

  // The bot's command handler: any thread.
  std::string _queue_telegram_command(const std::string& action);

  // Runs a button's callback on the UI thread; shows `feedback` when it answers true, and on an
  // error the worded text in `message` and in the box "操作失败".
  void action(const std::function<bool()>& callback, const QString& feedback);
  // Shows a box that does not block the UI thread.
  void show_box(QMessageBox::Icon icon, const QString& title, const QString& text);

  // ---- What the other parts of the window use ----
  Config& config_data() { return *core_->config; }
  const LoggerPtr& logger() const { return core_->logger; }
  ModeRouter& controller() { return *core_->router; }
  const std::shared_ptr<AppCore>& core() const { return core_; }
  StatusBoard& vars() { return vars_; }
  const MainWindowWidgets& widgets() const { return widgets_; }
  TradingControls& controls() { return *controls_; }
  StatusRefresh& status_refresh() { return *status_refresh_; }
  CommandQueue& telegram_commands() { return *telegram_commands_; }
  TelegramBot& telegram_bot() { return *telegram_bot_; }
  DisplayTranslator& display_translator() { return *translator_; }
  // The bot's connection text for the window's Telegram field.
  std::string telegram_connection_text() const {
    return telegram_bot_ ? telegram_bot_->connection_message() : std::string("未配置");
  }
  Workers& workers() { return workers_; }
  const std::shared_ptr<HandBack>& hand_back() const { return hand_back_; }
  bool bridge_update_staged() const { return bridge_update_staged_; }
  const std::string& current_app_version() const { return current_app_version_; }
  bool update_busy() const;
  UpdateFlow& update_flow() { return *update_flow_; }
  ExperienceManager& experience() { return *experience_; }
  // True while an experience export, import or reset runs: nothing may switch an engine on.
  bool experience_action_running() const;
  // Opens the first-run guide (`first_run`) or the "帮助" guide; brings an open one forward.
  void open_guide(bool first_run);
  QPointer<GuideWindow> guide_window;
  // After the installer started: stops the bot and the engines and closes, positions untouched.
  void exit_for_installer();
  // Opens the settings window, or brings the open one forward with its unsaved edits.
  void _open_settings();
  QPointer<SettingsWindow> settings_window;
  // Opens the assistant's chat window, or restores and raises the open one.
  void _open_ai5_chat();
  QPointer<AssistantWindow> assistant_window;
  std::shared_ptr<AssistantAI> ai5;
  std::shared_ptr<ConversationStore> conversations;
  // Refreshes the AI summary cards.
  void refresh_ai_summaries();
  // The AI cards, the four-AI log window and their actions.
  AiPanel& ai_panel() { return *ai_panel_; }
  // The start's one update check (1200 ms) and the first-run guide (800 ms, while not completed);
  // empty: nothing to do.
  std::function<void()> update_check;
  std::function<void()> first_run_guide;
  std::function<bool()> guide_completed;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_core(AppParts& parts);
  void start_timers();
  void status_refresh_pass();
  // Polls until this process holds the show event, then watches its socket instead.
  void show_window_poll();
  void show_if_signalled();
  void staged_bridge_notice();
  void maximise_when_idle();
  void build_display_translation();
  void build_telegram_bot();
  // The quit: every engine's stop is asked first (nothing is sent from then on), then the bot and
  // the timers stop on the UI thread, the engines' stops run to their end on threads of their own
  // beside the run-state save while the window keeps painting under the quit's notice; the window
  // goes once they are done and its workers ended, or at the bound.
  void stop_and_close(const char* log_line);
  // Sets every engine's stop source, once; waits on nothing.
  void request_engine_stops();
  // At start: when the routed engine's smart trading came back on from its saved state, says so.
  // `checks_left`: how often to look again while a saved exchange ladder is still being taken up.
  void announce_resumed_trading(int checks_left = 60);
  // Reads what a quit would leave open for the close dialog, off the UI thread.
  void fill_close_positions(QDialog* dialog);
  void exit_after_modals(int signal_number, int tries_left);
  void start_exit_stops();
  void exit_state_saved();
  void exit_report(const ExitPositionsReport& report, bool stops_done);
  void wait_exit_workers();
  void exit_bound_passed();
  void finish_exit(const std::string& why);
  void close_after_exit();

  std::shared_ptr<HandBack> hand_back_;
  // The quit's own hand-back, which goes on while closing (until the window is destroyed).
  std::shared_ptr<HandBack> exit_back_;
  Workers workers_;
  // How long an exit or the destructor waits for workers_ (AppParts::exit_worker_wait).
  std::chrono::milliseconds exit_worker_wait_;
  std::chrono::milliseconds exit_bound_;
  std::function<void(std::chrono::milliseconds, const LoggerPtr&)> exit_began_;
  std::function<void()> exit_overrun_;
  // A settings save's worker calls into the window only through it; closed first on destruction.
  std::shared_ptr<WindowCallGate> settings_calls_;
  std::shared_ptr<AppCore> core_;
  bool bridge_update_staged_ = false;
  std::string current_app_version_;
  StatusBoard vars_;
  MainWindowWidgets widgets_;
  std::shared_ptr<CommandQueue> telegram_commands_;
  // Declared after what its callables reach, so it is gone (and they idle) before those are.
  std::unique_ptr<TelegramBot> telegram_bot_;
  std::shared_ptr<DisplayTranslator> translator_;
  std::unique_ptr<TradingControls> controls_;
  std::unique_ptr<StatusRefresh> status_refresh_;
  std::unique_ptr<AiPanel> ai_panel_;
  std::unique_ptr<UpdateFlow> update_flow_;
  std::unique_ptr<ExperienceManager> experience_;
  QPointer<QDialog> close_dialog_;
  QPointer<ExitOverlay> exit_overlay_;
  QPointer<QMessageBox> resume_notice_;
  QSocketNotifier* show_notifier_ = nullptr;  // child of the window
  // The quit, UI thread only: begun, first save written, engines stopped, window going.
  bool exited_ = false;
  bool stops_requested_ = false;
  std::chrono::steady_clock::time_point exit_started_;
  bool state_saved_ = false;
  bool end_when_saved_ = false;
  bool stops_done_ = false;
  bool finished_ = false;
  std::optional<ExitPositionsReport> exit_report_;
};

}  // namespace brightloom::ui
