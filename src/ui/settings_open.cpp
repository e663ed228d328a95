// The main window's "设置" button: one settings window at a time.

#include "brightloom/base/logging_setup.h"
#include "ui/app.h"
#include "ui/settings_window.h"

namespace brightloom::ui {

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
  deps.install_root = core_->install_root;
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
  deps.show_box = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
    if (!settings_window) return;
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, settings_window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  settings_window = new SettingsWindow(std::move(deps), this);
  settings_window->show();
}

}  // namespace brightloom::ui
