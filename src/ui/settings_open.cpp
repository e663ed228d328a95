// The main window's "设置" button: one settings window at a time.

#include "brightloom/base/logging_setup.h"
#include "ui/app.h"
#include "ui/experience_manager.h"
#include "ui/settings_window.h"

namespace brightloom::ui {

// Reuses an open window: showNormal also restores a minimised one, and the form being edited there
// is kept. Otherwise the deps are filled from the core, and the window gets its access to the app
// through these callbacks.
void App::_open_settings() {
  if (settings_window) {
    settings_window->showNormal();
    settings_window->raise();
    settings_window->activateWindow();
    settings_window->setFocus();
    return;
  }
  SettingsWindowDeps deps;
  deps.config = core_->config;
  deps.root = core_->root;
  deps.logger = core_->logger;
  deps.install_root = core_->install_root;
  // An unreadable account store is logged and deps.accounts keeps its default, so the settings
  // still open.
  if (core_->exchange_accounts) {
    try {
      deps.accounts = core_->exchange_accounts->list();
    } catch (const std::exception& error) {
      if (core_->logger) core_->logger->warn("Settings: exchange accounts unreadable: {}", error.what());
    }
  }
  deps.post = [hand_back = hand_back_](std::function<void()> callback) {
    return hand_back->post(0, std::move(callback));
  };
  deps.start_worker = [this, core = core_](const std::string& name, std::function<void()> work) {
    workers_.start(name, std::move(work), core);
  };
  // The message is dropped when no settings window exists. open() returns at once, so callers must
  // not expect the user to have answered; the box deletes itself when closed.
  deps.show_box = [this](QMessageBox::Icon icon, const QString& title, const QString& text, QWidget* over) {
    if (!settings_window) return;
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, over != nullptr ? over : settings_window.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  deps.account_store = core_->exchange_accounts;
  deps.bridge = core_->bridge;
  deps.exchange_engine = core_->exchange;
  deps.set_message = [this](const QString& text) { vars_.set("message", text); };
  deps.open_experience_manager = [this](QWidget* parent) { experience_->_open_experience_manager(parent); };
  deps.show_main_error = [this](const QString& title, const QString& text) {
    show_box(QMessageBox::Critical, title, text);
  };
  // closed runs on the finished signal, after the user dismisses the box. The save flow passes its
  // window deletion here, so the settings window stays up behind the success message.
  deps.show_closing_box = [this](const QString& title, const QString& text, std::function<void()> closed) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok,
                                settings_window ? static_cast<QWidget*>(settings_window.data()) : this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [closed] { closed(); });
    box->open();
  };
  // The save blocks on engine locks, bridge reads and exchange requests: it runs on its worker.
  if (!settings_calls_) settings_calls_ = std::make_shared<WindowCallGate>();
  // services carries raw pointers taken with get(), so it is built and used up within this one
  // call, while core still holds the objects. It must not be stored.
  deps.save = [this, core = core_, gate = settings_calls_](const SettingsSaveInput& input) {
    SettingsSaveServices services;
    services.config = core->config.get();
    services.root = core->root;
    services.engines = {core->martingale.get(), core->pure_ai.get(),           core->exchange.get(),
                        core->exchange_martingale.get(), core->hybrid.get(),    core->two_step.get(),
                        core->hybrid_martingale_executor.get(), core->hybrid_trader_executor.get()};
    services.bridge = core->bridge.get();
    services.logger = core->logger;
    // This callback and the next one reach App through this from the save worker, so both go
    // through the gate instead of calling directly. The bot pointer is tested when its callback
    // runs, and without a bot nothing happens.
    services.sync_hybrid_executors = [this, gate] { gate->run([this] { _sync_hybrid_executor_configs(); }); };
    services.reconfigure_bot = [this, gate] {
      gate->run([this] {
        if (telegram_bot_) telegram_bot_->reconfigure();
      });
    };
    return save_settings(input, services);
  };
  // deps is moved from here, so every field must be set above this line.
  settings_window = new SettingsWindow(std::move(deps), this);
  settings_window->show();
}

}  // namespace brightloom::ui
