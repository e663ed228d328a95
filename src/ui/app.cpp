#include "ui/app.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/desktop/bridge_staging.h"
#include "brightloom/exchange/exchange_martingale_controller.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/runtime/single_instance.h"
#include "brightloom/runtime/versioning.h"
#include "ui/ai_cards.h"
#include "ui/assistant_window.h"
#include "ui/experience_manager.h"
#include "ui/guide_window.h"
#include "ui/settings_window.h"
#include "ui/status_refresh.h"
#include "ui/trading_controls.h"
#include "ui/update_flow.h"
#include "ui/update_flow_asking.h"

namespace brightloom::ui {

namespace fs = std::filesystem;

namespace {

constexpr int kShowPollMilliseconds = 500;
// A termination signal closes open modal boxes first: this many tries, this far apart.
constexpr int kSignalModalTries = 50;
constexpr int kSignalModalRetryMilliseconds = 20;
constexpr int kExitWorkerPollMilliseconds = 20;

// Whether the quit's first run-state save is written, for the save after the stops.
struct ExitSave {
  std::mutex mutex;
  std::condition_variable written;
  bool done = false;
};

// How many of the quit's engine stops have not returned yet.
struct ExitStops {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t left = 0;
};

// Runs `body` on a detached thread named `name`; in the caller's thread when none can be started.
void run_detached(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
    }).detach();
  } catch (const std::system_error&) {
    body();
  }
}

// The MT5 martingale controller's run state; a failure is logged.
void save_martingale_state(const AppCore& core, const char* when) {
  auto* saving = capability<StateSaving>(core.martingale.get());
  if (saving == nullptr) return;
  try {
    saving->save_state();
  } catch (const std::exception& error) {
    if (core.logger) core.logger->error("Saving the martingale run state {} failed: {}", when, error.what());
  }
}

// What a quit would leave open now: the terminal's display read and the exchange engines' last states.
ExitPositionsReport positions_report(const AppCore& core) {
  std::optional<EngineState> exchange;
  if (core.exchange) exchange = core.exchange->engine_state();
  std::optional<EngineState> ladder;
  if (core.exchange_martingale) ladder = core.exchange_martingale->engine_state();
  return exit_positions_report(core.bridge->read_state(), exchange ? &*exchange : nullptr, ladder ? &*ladder : nullptr);
}

}  // namespace

const std::vector<std::string_view>& hybrid_executor_kept_keys() {
  static const std::vector<std::string_view> keys = {keys::pure_ai_risk_scope.name,
                                                     keys::pure_ai_risk_amount.name,
                                                     keys::pure_ai_disable_stop.name,
                                                     keys::pure_ai_disable_limit.name,
                                                     keys::pure_ai_disable_market.name,
                                                     keys::pure_ai_auto_budget_mode.name,
                                                     keys::pure_ai_stop_allow_high_volatility.name};
  return keys;
}

App::App(AppParts parts)
    : QMainWindow(nullptr),
      hand_back_(std::make_shared<HandBack>(this)),
      exit_back_(std::make_shared<HandBack>(this)),
      exit_worker_wait_(parts.exit_worker_wait),
      exit_bound_(parts.exit_bound),
      exit_began_(std::move(parts.exit_began)),
      exit_overrun_(std::move(parts.exit_overrun)) {
  build_core(parts);
  AssistantOptions assistant;
  assistant.logger = core_->logger;
  ai5 = std::make_shared<AssistantAI>(core_->root, core_->config->get(keys::provider_config), *core_->router,
                                      assistant);
  conversations = std::make_shared<ConversationStore>(core_->root);

  current_app_version_ = current_version(core_->install_root);
  setWindowTitle(QStringLiteral("Quillmarsh"));
  const fs::path icon = core_->install_root / "quillmarsh.ico";
  if (fs::is_regular_file(icon)) {
    QIcon loaded(QString::fromStdString(icon.string()));
    if (!loaded.isNull()) setWindowIcon(loaded);
  }
  resize(1280, 820);
  setMinimumSize(1100, 720);

  controls_ = std::make_unique<TradingControls>(*this);
  MainWindowCommands commands;
  commands.switch_mode = [this](const std::string& mode) { controls_->_toggle_trading_mode(mode); };
  commands.analysis_only = [this] { controls_->_toggle_analysis_only(); };
  commands.smart_trading = [this] { controls_->_toggle_smart_trading(); };
  commands.open_venue = [this] { controls_->_open_current_venue(); };
  commands.safe_exit = [this] { controls_->_request_safe_exit(); };
  commands.settings = [this] { _open_settings(); };
  commands.assistant = [this] { _open_ai5_chat(); };
  controls_->clear_runtime_display = [this] { return ai_panel_->_clear_runtime_display(); };
  commands.help = [this] { open_guide(false); };
  commands.version = [this] { update_flow_->_open_update(); };
  commands.clear_display = [this] {
    if (!controls_->clear_runtime_display) return;
    action([this] { return controls_->clear_runtime_display(); }, QStringLiteral("界面历史状态已清除"));
  };
  const MainWindowInputs inputs{core_->router->active_mode(), core_->config->get(keys::analysis_only),
                                current_app_version_, core_->config->get(keys::demo_curve_enabled)};
  commands.curve_toggle = [this] { status_refresh_->_toggle_curve(); };
  commands.curve_date = [this] { status_refresh_->_open_curve_calendar(); };
  commands.curve_range = [this](const std::string& range) { status_refresh_->_set_curve_range(range); };
  commands.curve_clear = [this] { ai_panel_->_clear_curve(); };
  commands.ai_logs = [this] { ai_panel_->_toggle_ai_panel(); };
  commands.knowledge = [this] { ai_panel_->_open_knowledge_folder(); };
  commands.daily_reviews = [this] { ai_panel_->_open_daily_reviews(); };
  widgets_ = build_main_window(*this, inputs, commands, vars_);
  build_display_translation();
  ai_panel_ = std::make_unique<AiPanel>(*this);
  status_refresh_ = std::make_unique<StatusRefresh>(*this);
  update_flow_ = std::make_unique<UpdateFlow>(*this, parts.updater);
  experience_ = std::make_unique<ExperienceManager>(*this);
  if (parts.check_updates) update_check = [this] { update_flow_->_check_update_once(); };
  if (parts.first_run_guide) {
    first_run_guide = [this] { open_guide(true); };
    guide_completed = [root = core_->root] { return onboarding_completed(root); };
  }
  _safe_after(0, [this] { maximise_when_idle(); });

  telegram_commands_ = std::make_shared<CommandQueue>(parts.telegram_wait);
  // A queued command wakes the UI thread itself: an idle window keeps no 100 ms poll.
  telegram_commands_->set_queued_notice([hand_back = hand_back_, this] {
    hand_back->post(0, [this] { controls_->_telegram_command_queued(); });
  });
  build_telegram_bot();
  start_timers();
  announce_resumed_trading();
}

App::~App() {
  // A save still running must not sync the executors or restart the bot of a window that is going.
  if (settings_calls_) settings_calls_->close();
  display::set_display_translate({});
  // The bot's threads read the curve selection, which goes before the bot itself.
  if (telegram_bot_) telegram_bot_->stop();
  hand_back_->set_closing();
  hand_back_->detach();
  exit_back_->detach();
  // Workers reach the window's parts (the curve selection, the panels) until they end.
  if (!workers_.wait_idle(exit_worker_wait_) && core_ && core_->logger) {
    core_->logger->warn("{} window worker(s) still running when the window was destroyed", workers_.running());
  }
}

void App::build_core(AppParts& parts) {
  auto core = std::make_shared<AppCore>();
  core->root = parts.root;
  core->install_root = parts.install_root;
  core->config = std::make_shared<Config>(parts.load_settings(core->root));
  core->logger = parts.logging(*core->config, core->root);
  bridge_update_staged_ = sync_bundled_bridge(*core->config, core->logger, core->install_root);
  core->bridge = parts.bridge(*core->config);

  EngineInputs inputs{core->root, core->config, core->logger, core->bridge, nullptr};
  core->martingale = parts.martingale(inputs);
  core->pure_ai = parts.pure_ai(inputs);
  if (!core->martingale || !core->pure_ai) throw RuntimeError("交易引擎初始化失败");
  if (parts.exchange_accounts) core->exchange_accounts = parts.exchange_accounts(core->root);
  inputs.exchange_accounts = core->exchange_accounts;
  if (parts.exchange_trader) core->exchange = parts.exchange_trader(inputs);
  if (parts.exchange_martingale) core->exchange_martingale = parts.exchange_martingale(inputs);

  // The hybrid executors work on their own copies: never analysis-only, always MT5, AI-pending.
  core->hybrid_martingale_config = std::make_shared<Config>(*core->config);
  core->hybrid_martingale_config->set(keys::analysis_only, false);
  core->hybrid_martingale_config->set(keys::martingale_execution_mode, "ai_pending");
  core->hybrid_martingale_config->set(keys::martingale_venue, "mt5");
  core->hybrid_trader_config = std::make_shared<Config>(*core->config);
  core->hybrid_trader_config->set(keys::analysis_only, false);
  core->hybrid_trader_config->set(keys::pure_ai_venue, "mt5");
  if (parts.hybrid_martingale_executor) {
    core->hybrid_martingale_executor = parts.hybrid_martingale_executor(inputs, core->hybrid_martingale_config);
  }
  if (parts.hybrid_trader_executor) {
    core->hybrid_trader_executor = parts.hybrid_trader_executor(inputs, core->hybrid_trader_config);
  }
  if (parts.hybrid) {
    core->hybrid = parts.hybrid(inputs, core->hybrid_martingale_executor.get(), core->hybrid_trader_executor.get());
  }
  if (parts.two_step) core->two_step = parts.two_step(inputs);

  core->router =
      std::make_unique<ModeRouter>(core->root, *core->martingale, *core->pure_ai, core->exchange.get(),
                                   core->exchange_martingale.get(), core->hybrid.get(), core->two_step.get());
  core_ = std::move(core);
}

bool App::_safe_after(int delay_ms, std::function<void()> callback) {
  return hand_back_->post(delay_ms, std::move(callback));
}

void App::action(const std::function<bool()>& callback, const QString& feedback) {
  try {
    if (callback()) vars_.set("message", feedback);
  } catch (const std::exception& error) {
    const QString text = QString::fromStdString(explain_error(error, "界面操作"));
    if (core_->logger) core_->logger->error("UI action failed: {}", error.what());
    vars_.set("message", text);
    show_box(QMessageBox::Critical, QStringLiteral("操作失败"), text);
  }
}

void App::show_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  open_box(this, icon, title, text);
}

// ---- Hybrid executors -----------------------------------------------------------------------------

void App::_sync_hybrid_executor_configs() {
  const Config& shared = *core_->config;
  const auto& kept = hybrid_executor_kept_keys();
  auto copy_into = [&](TradingEngine& executor) -> Config* {
    Config& own = executor.settings();
    if (&own == &shared) return nullptr;
    for (const ConfigField& field : config_fields()) {
      if (std::find(kept.begin(), kept.end(), field.name) != kept.end()) continue;
      own.set(field.name, shared.get(field.name));
    }
    return &own;
  };
  if (TradingEngine* executor = core_->hybrid_martingale_executor.get()) {
    if (Config* own = copy_into(*executor)) {
      own->set(keys::analysis_only, false);
      own->set(keys::martingale_execution_mode, "ai_pending");
      own->set(keys::martingale_venue, "mt5");
    }
    if (auto* ai4 = capability<Ai4Switch>(executor)) ai4->set_ai4_enabled(shared.get(keys::ai4_enabled));
    if (auto* controller = dynamic_cast<martingale::Controller*>(executor)) {
      controller->ai().set_execution_symbol(shared.get(keys::trading_symbol));
    }
  }
  if (TradingEngine* executor = core_->hybrid_trader_executor.get()) {
    if (Config* own = copy_into(*executor)) {
      own->set(keys::analysis_only, false);
      own->set(keys::pure_ai_venue, "mt5");
    }
  }
}

// ---- Timers ---------------------------------------------------------------------------------------

void App::start_timers() {
  _safe_after(100, [this] { controls_->_process_telegram_commands(); });
  _safe_after(300, [this] { status_refresh_pass(); });
  _safe_after(kShowPollMilliseconds, [this] { show_window_poll(); });
  if (bridge_update_staged_) _safe_after(650, [this] { staged_bridge_notice(); });
  _safe_after(1200, [this] {
    if (update_check) update_check();
  });
  _safe_after(800, [this] {
    if (first_run_guide && !(guide_completed && guide_completed())) first_run_guide();
  });
}

void App::status_refresh_pass() { status_refresh_->_refresh(); }

void App::announce_resumed_trading(int checks_left) {
  // The router has switched the other modes' engines off: only the active one's restored flag is left.
  const EngineState state = core_->router->state();
  if (!state.enabled) {
    // A saved exchange ladder is taken up by a connect worker: its flag comes back once its scope is bound.
    if (checks_left > 0 && state.message == EXCHANGE_MARTINGALE_RESUMING)
      _safe_after(500, [this, checks_left] { announce_resumed_trading(checks_left - 1); });
    return;
  }
  const std::string mode = core_->router->active_mode();
  if (core_->logger) core_->logger->info("Smart trading resumed from the saved run state (mode {})", mode);
  ResumedAs as = ResumedAs::trading;
  if (state.mode == martingale::MODE_SAFETY_LOCK) {
    as = ResumedAs::locked;
  } else if (core_->config->get(keys::analysis_only)) {
    as = ResumedAs::analysis_only;
  }
  const QString text = resume_notice_text(mode_label(mode), as);
  // Once the event loop runs, over the shown window.
  _safe_after(0, [this, text] { resume_notice_ = open_box(this, QMessageBox::Information, resume_notice_title(), text); });
}

void App::show_window_poll() {
  platform::NamedEvent* event = show_event_handle();
  if (event == nullptr) {
    _safe_after(kShowPollMilliseconds, [this] { show_window_poll(); });
    return;
  }
  // The event is this process's for good: from now on a set wakes the window, nothing polls.
  if (show_notifier_ == nullptr) {
    show_notifier_ = new QSocketNotifier(event->native_handle(), QSocketNotifier::Read, this);
    connect(show_notifier_, &QSocketNotifier::activated, this, [this, event] {
      if (closing()) {
        show_notifier_->setEnabled(false);
        return;
      }
      show_if_signalled();
      // A set that could not be taken keeps the socket readable: look again later, not at once.
      if (event->waiting()) {
        show_notifier_->setEnabled(false);
        _safe_after(kShowPollMilliseconds, [this] { show_notifier_->setEnabled(true); });
      }
    });
  }
  show_if_signalled();
}

void App::show_if_signalled() {
  platform::NamedEvent* event = show_event_handle();
  if (event != nullptr && event->try_wait()) {
    if (isHidden()) show();
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
    if (core_->logger) core_->logger->info("Show-window signal received");
    std::cerr << "Show-window signal received" << std::endl;
  }
}

void App::staged_bridge_notice() {
  auto core = core_;
  auto hand_back = hand_back_;
  const std::string version = current_app_version_;
  // The display read waits on the bridge's state lock, so it runs off the UI thread.
  workers_.start(
      "bridge-notice",
      [core, hand_back, version, this] {
        const AccountState snapshot = core->bridge->read_state();
        const auto text = brightloom::staged_bridge_notice(snapshot, version, bundled_bridge_target(*core->config));
        if (!text) return;
        hand_back->post(0, [this, text] {
          show_box(QMessageBox::Information, QString::fromUtf8(BRIDGE_NOTICE_TITLE.data(), BRIDGE_NOTICE_TITLE.size()),
                   QString::fromStdString(*text));
        });
      },
      core);
}

void App::maximise_when_idle() {
  // Platforms without a window manager (offscreen, minimal) have no maximised state.
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
    setWindowState(windowState() | Qt::WindowMaximized);
    return;
  }
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QSize available = screen ? screen->size() : QSize(1280, 820);
  setGeometry(20, 20, std::max(1100, available.width() - 40), std::max(720, available.height() - 80));
}

// ---- Close dialog and exit ------------------------------------------------------------------------

void App::closeEvent(QCloseEvent* event) {
  if (exited_) {
    event->accept();
    return;
  }
  event->ignore();
  open_close_dialog();
}

bool App::update_busy() const { return update_flow_ && update_flow_->busy(); }

bool App::experience_action_running() const { return experience_ && experience_->action_running(); }

void App::open_guide(bool first_run) {
  if (guide_window) {
    guide_window->raise();
    guide_window->activateWindow();
    return;
  }
  auto* guide = new GuideWindow(this, core_->root, core_->install_root, first_run);
  guide->setAttribute(Qt::WA_DeleteOnClose);
  guide_window = guide;
  guide->open();
}

void App::open_close_dialog() {
  if (exited_) return;
  if (update_busy()) {
    show_box(QMessageBox::Information, QStringLiteral("正在更新"),
             QStringLiteral("新版本正在下载或安装，请等待完成后再关闭软件。"));
    return;
  }
  if (close_dialog_) {
    close_dialog_->raise();
    close_dialog_->activateWindow();
    return;
  }
  if (const auto& update = update_flow_->available_update()) {
    const QString text = QStringLiteral("发现新版本 ") +
                         QString::fromStdString(loose::text(loose::member(*update, "version"))) +
                         QStringLiteral("，是否现在下载并安装？\n\n选择“否”将继续显示关闭选项。");
    if (update_flow_->asking.question(this, QStringLiteral("发现新版本"), text, false)) {
      // A refused update goes on to the close choices.
      update_flow_->_open_update(true, [this] { show_close_choices(); });
      return;
    }
  }
  show_close_choices();
}

void App::show_close_choices() {
  if (exited_ || close_dialog_) return;
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("关闭 Quillmarsh"));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: #07111f; }"));
  apply_dark_titlebar(dialog);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("请选择关闭窗口后的操作："), dialog);
  heading->setFont(theme_font(11, true));
  heading->setStyleSheet(QStringLiteral("color: #edf4ff;"));
  layout->addWidget(heading);
  auto* warning = new QLabel(QStringLiteral("完全退出只停止 Quillmarsh 总控，不会自动关闭 MT5 或处理持仓。"), dialog);
  warning->setObjectName(QStringLiteral("close_warning"));
  warning->setStyleSheet(QStringLiteral("color: #b45309;"));
  layout->addWidget(warning);
  auto* positions = new QLabel(QStringLiteral("正在读取退出后保留的持仓…"), dialog);
  positions->setObjectName(QStringLiteral("close_positions"));
  positions->setStyleSheet(QStringLiteral("color: #dce8f7;"));
  positions->setWordWrap(true);
  positions->setMaximumWidth(520);
  layout->addWidget(positions);
  auto* buttons = new QHBoxLayout();
  auto* exit_button = new QPushButton(QStringLiteral("完全退出"), dialog);
  auto* background_button = new QPushButton(QStringLiteral("最小化到后台"), dialog);
  auto* cancel_button = new QPushButton(QStringLiteral("取消"), dialog);
  buttons->addWidget(exit_button);
  buttons->addWidget(background_button);
  buttons->addStretch(1);
  buttons->addWidget(cancel_button);
  layout->addLayout(buttons);
  connect(exit_button, &QPushButton::clicked, this, [this] { full_exit(); });
  connect(background_button, &QPushButton::clicked, this, [this] { minimise_to_background(); });
  connect(cancel_button, &QPushButton::clicked, dialog, &QDialog::close);
  dialog->adjustSize();
  dialog->setFixedSize(dialog->sizeHint());
  dialog->move(geometry().center() - QPoint(dialog->width() / 2, dialog->height() / 2));
  close_dialog_ = dialog;
  dialog->open();
  dialog->setFocus();
  fill_close_positions(dialog);
}

void App::fill_close_positions(QDialog* dialog) {
  QPointer<QDialog> target(dialog);
  auto core = core_;
  // The display read waits on the bridge's state lock, so it runs off the UI thread.
  workers_.start(
      "close-positions",
      [core, hand_back = hand_back_, target] {
        const ExitPositionsReport report = positions_report(*core);
        hand_back->post(0, [target, text = QString::fromStdString(report.window_text)] {
          if (!target) return;
          if (auto* label = target->findChild<QLabel*>(QStringLiteral("close_positions"))) {
            label->setText(text);
            target->setFixedSize(target->sizeHint());
          }
        });
      },
      core);
}

void App::minimise_to_background() {
  if (close_dialog_) close_dialog_->close();
  hide();
}

void App::full_exit() { stop_and_close("Quillmarsh application exited from window close dialog"); }

void App::exit_for_installer() { stop_and_close("Quillmarsh closing for the update installer"); }

void App::request_engine_stops() {
  if (stops_requested_) return;
  stops_requested_ = true;
  // Flags only, before any save, wait or join: from here on no engine thread sends anything.
  for (const auto& engine : {core_->pure_ai, core_->exchange, core_->exchange_martingale, core_->hybrid,
                             core_->hybrid_martingale_executor, core_->hybrid_trader_executor, core_->two_step,
                             core_->martingale}) {
    if (engine) engine->request_stop();
  }
  if (core_->logger) core_->logger->info("Every engine asked to stop");
}

void App::stop_and_close(const char* log_line) {
  if (exited_) return;
  request_engine_stops();
  exited_ = true;
  exit_started_ = std::chrono::steady_clock::now();
  hand_back_->set_closing();
  if (show_notifier_ != nullptr) show_notifier_->setEnabled(false);
  if (close_dialog_) close_dialog_->close();
  if (resume_notice_) resume_notice_->close();
  if (core_->logger) core_->logger->info(log_line);
  if (exit_began_) exit_began_(exit_bound_, core_->logger);
  // The window stays up and painting while the engines stop, but takes no more commands; the quit's
  // words stand over it, where the user looks.
  if (QWidget* central = centralWidget()) central->setEnabled(false);
  exit_overlay_ = new ExitOverlay(this);
  exit_overlay_->show();
  vars_.set("message", QStringLiteral("正在退出：正在停止各引擎，不会平仓，MT5保持打开"));
  if (telegram_bot_) telegram_bot_->stop();
  start_exit_stops();
  QTimer::singleShot(exit_bound_, Qt::PreciseTimer, this, [this] { exit_bound_passed(); });
}

void App::start_exit_stops() {
  // Nothing is closed: positions keep their broker-side protection, the terminal stays open. A safe
  // exit the user already asked for sends nothing more either: the martingale controllers' stop()
  // saves it, and it resumes at the next start. The stops were asked already: here they run to their end.
  std::vector<std::shared_ptr<TradingEngine>> engines;
  for (const auto& engine :
       {core_->pure_ai, core_->exchange, core_->exchange_martingale, core_->hybrid, core_->two_step, core_->martingale}) {
    if (engine) engines.push_back(engine);
  }
  auto core = core_;
  auto back = exit_back_;
  auto saved = std::make_shared<ExitSave>();
  // The hand-backs run on the UI thread only while the window lives: `app` is alive there.
  App* app = this;
  // The run state is written beside the stops, which do not wait for it: a save held up by a busy
  // engine lock holds back no stop. Each thread lets go of the engines before it hands back, so
  // that the window, destroyed on the UI thread, stays their last owner and nothing is torn down
  // here while the program ends.
  run_detached("quit-save", [core, back, saved, app]() mutable {
    save_martingale_state(*core, "before the engines stop");
    core.reset();
    {
      std::lock_guard lock(saved->mutex);
      saved->done = true;
    }
    saved->written.notify_all();
    back->post(0, [app] { app->exit_state_saved(); });
  });
  run_detached("quit-stops", [core, back, saved, app, engines = std::move(engines)]() mutable {
    // Every engine is asked at once, each on a thread of its own: one slow stop leaves no other
    // engine running on, free to act on an answer that comes meanwhile.
    auto pending = std::make_shared<ExitStops>();
    pending->left = engines.size();
    for (auto& engine : engines) {
      run_detached("quit-stop", [engine = std::move(engine), logger = core->logger, pending]() mutable {
        try {
          engine->stop();
        } catch (const std::exception& error) {
          if (logger) logger->error("Engine stop failed at exit: {}", error.what());
        }
        engine.reset();
        {
          std::lock_guard lock(pending->mutex);
          --pending->left;
        }
        pending->ended.notify_all();
      });
    }
    engines.clear();
    const ExitPositionsReport before = positions_report(*core);
    back->post(0, [app, before] { app->exit_report(before, false); });
    {
      std::unique_lock lock(pending->mutex);
      pending->ended.wait(lock, [&] { return pending->left == 0; });
    }
    {
      // Never before the first save has ended: a slow first save written last would undo this one.
      std::unique_lock lock(saved->mutex);
      saved->written.wait(lock, [&] { return saved->done; });
    }
    // Written once more after the stops: the freshest state, where the bound left time for it.
    save_martingale_state(*core, "after the engines stopped");
    const ExitPositionsReport after = positions_report(*core);
    core.reset();
    back->post(0, [app, after] { app->exit_report(after, true); });
  });
}

void App::exit_state_saved() {
  state_saved_ = true;
  if (end_when_saved_) finish_exit("a second termination signal");
}

void App::exit_report(const ExitPositionsReport& report, bool stops_done) {
  exit_report_ = report;
  vars_.set("message", QString::fromStdString(report.window_text));
  if (exit_overlay_) {
    exit_overlay_->set_detail(QStringLiteral("正在停止各引擎，不会平仓，MT5保持打开\n\n") +
                              QString::fromStdString(report.window_text));
  }
  if (!stops_done) return;
  if (core_->logger) {
    core_->logger->info("Engines stopped at exit");
    core_->logger->info("{}", report.log_text);
  }
  stops_done_ = true;
  wait_exit_workers();
}

void App::wait_exit_workers() {
  if (finished_) return;
  // The window's workers still reach its parts: it goes once they ended, or at the bound.
  if (workers_.running() == 0) {
    close_after_exit();
    return;
  }
  if (std::chrono::steady_clock::now() - exit_started_ >= exit_worker_wait_) {
    if (core_->logger) core_->logger->warn("{} window worker(s) still running at exit", workers_.running());
    close_after_exit();
    return;
  }
  QTimer::singleShot(kExitWorkerPollMilliseconds, this, [this] { wait_exit_workers(); });
}

void App::exit_bound_passed() {
  if (finished_) return;
  finish_exit(fmt::format("the quit's bound of {} ms", exit_bound_.count()));
}

void App::finish_exit(const std::string& why) {
  if (finished_) return;
  if (!stops_done_ && core_->logger) {
    core_->logger->warn("Exit ends at {} while engines are still stopping (run state saved: {})", why,
                        state_saved_ ? "yes" : "no");
    if (exit_report_) core_->logger->info("{}", exit_report_->log_text);
    core_->logger->flush();
  }
  if (!stops_done_ && exit_overrun_) {
    exit_overrun_();
    return;
  }
  close_after_exit();
}

void App::close_after_exit() {
  if (finished_) return;
  finished_ = true;
  close();
  deleteLater();
}

void App::exit_on_signal(int signal_number) {
  if (exited_) {
    // The quit is under way: a further signal ends it as soon as the run state is written.
    if (core_->logger) {
      core_->logger->info("Termination signal {} received again during the exit: ending once the run state is saved",
                          signal_number);
    }
    end_when_saved_ = true;
    if (state_saved_) finish_exit("a second termination signal");
    return;
  }
  // The stop comes before anything else: an open box may take a second to close.
  request_engine_stops();
  if (core_->logger) core_->logger->info("Termination signal {} received: exiting as from the close dialog", signal_number);
  exit_after_modals(signal_number, kSignalModalTries);
}

void App::exit_after_modals(int signal_number, int tries_left) {
  // A modal box may run its own event loop under code of this window that waits for the answer:
  // the window must not go beneath it. The box is answered as by its close button ("no", cancel),
  // and the exit follows once it has returned.
  if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && tries_left > 0) {
    modal->close();
    QTimer::singleShot(kSignalModalRetryMilliseconds, this,
                       [this, signal_number, tries_left] { exit_after_modals(signal_number, tries_left - 1); });
    return;
  }
  full_exit();
}

void App::_open_ai5_chat() {
  if (assistant_window) {
    assistant_window->setWindowState(assistant_window->windowState() & ~Qt::WindowMinimized);
    assistant_window->show();
    assistant_window->raise();
    assistant_window->activateWindow();
    return;
  }
  AssistantWindowHooks hooks;
  hooks.assistant = ai5;
  hooks.store = conversations;
  hooks.hand_back = hand_back_;
  hooks.workers = &workers_;
  hooks.keep_alive = core_;
  hooks.show_status = [this](const QString& text) { vars_.set("message", text); };
  hooks.sync_hybrid = [this] { _sync_hybrid_executor_configs(); };
  assistant_window = new AssistantWindow(std::move(hooks), this);
  assistant_window->show();
}

std::string App::_queue_telegram_command(const std::string& action) { return telegram_commands_->submit(action); }

void App::build_display_translation() {
  DisplayTranslatorOptions options;
  std::shared_ptr<Config> config = core_->config;
  options.provider_path = [config] { return config->get(keys::provider_config); };
  options.data_root = core_->root;
  ProviderClientOptions client;
  client.data_root = core_->root;
  client.logger = core_->logger;
  options.client = std::make_shared<ProviderClient>(client);
  options.logger = core_->logger;
  // Runs on the translation thread: the refresh goes through the guarded hand-back.
  options.on_translated = [hand_back = hand_back_, this] {
    hand_back->post(0, [this] {
      if (ai_panel_) ai_panel_->_refresh_translated_display();
    });
  };
  translator_ = std::make_shared<DisplayTranslator>(std::move(options));
  display::set_display_translate([translator = translator_](std::string_view role, const Json& value,
                                                            std::string_view fallback) {
    return translator->_display_text_with_translation(role, value, fallback);
  });
}

void App::refresh_ai_summaries() {
  if (ai_panel_) ai_panel_->_refresh_ai_summaries();
}

void App::build_telegram_bot() {
  // The callables run on the bot's threads: they read the router's state copies only.
  ModeRouter* router = core_->router.get();
  TelegramBotHooks hooks;
  hooks.keyboard_state = [router] {
    TelegramKeyboardState state;
    state.mode = router->active_mode();
    EngineState engine = router->state();
    state.smart_on = engine.enabled;
    state.exchange_trader =
        state.mode == "pure_ai" && !loose::text(loose::member(engine.attributes, "account_id")).empty();
    return state;
  };
  TelegramReportSources sources;
  sources.router = router;
  sources.settings = core_->config.get();
  sources.exchange_trader = core_->exchange.get();
  sources.exchange_martingale = core_->exchange_martingale.get();
  CurveSelection* curves = &status_refresh_->curves();
  sources.active_curve = [curves] { return curves->active(); };
  auto reports = std::make_shared<TelegramReports>(std::move(sources));
  hooks.status_text = [reports](const std::string& action) { return reports->_telegram_status(action); };
  hooks.curve_photo = [reports](const std::string& action) { return reports->_telegram_curve(action); };
  hooks.command_handler = [this](const std::string& action) { return _queue_telegram_command(action); };
  hooks.assistant = [assistant = ai5](const std::string& question, const std::vector<TelegramChatMessage>& history) {
    std::vector<ChatMessage> messages;
    for (const TelegramChatMessage& message : history) messages.push_back({message.role, message.content});
    assistant->capture_preference(question);
    return assistant->ask(question, messages, "telegram_direct");
  };
  TelegramBotOptions options;
  options.api_base_url = core_->config->get(keys::telegram_api_base_url);
  telegram_bot_ = std::make_unique<TelegramBot>(core_->config->get(keys::telegram_config), std::move(hooks),
                                                core_->logger, std::move(options));
  telegram_bot_->start();
}

}  // namespace brightloom::ui
