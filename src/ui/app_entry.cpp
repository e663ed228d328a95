#include "ui/app_entry.h"

#include <iostream>
#include <memory>
#include <optional>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "brightloom/base/errors.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/runtime/commercial_launcher.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/single_instance.h"

namespace brightloom::ui {

namespace {

constexpr int kShowPollMilliseconds = 500;

// Qt's platform plugin name from QT_QPA_PLATFORM (options after ":" dropped), when set.
std::optional<std::string> qt_platform() {
  auto value = platform::env_value("QT_QPA_PLATFORM");
  if (!value) return std::nullopt;
  return value->substr(0, value->find(':'));
}

// Without these Qt cannot open a window and aborts the process instead of failing.
bool display_reachable() {
  return qt_platform() || platform::env_value("DISPLAY") || platform::env_value("WAYLAND_DISPLAY");
}

// Why a box would not be seen, or empty when it can be shown.
std::string box_unavailable_reason() {
  if (auto name = qt_platform(); name && (*name == "offscreen" || *name == "minimal")) {
    return "the Qt platform '" + *name + "' shows no windows";
  }
  if (!display_reachable()) return "no display: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are not set";
  return {};
}

void bring_to_front(QMainWindow& window) {
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

void app_main(int& argc, char** argv) {
  if (!acquire_single_instance()) return;
  [[maybe_unused]] Config config = Config::load();
  if (!display_reachable()) {
    throw RuntimeError("无法打开图形界面：没有可用的显示（DISPLAY、WAYLAND_DISPLAY 与 QT_QPA_PLATFORM 均未设置）");
  }

  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Quillmarsh"));
  window.resize(1280, 800);

  QTimer show_poll;
  show_poll.setInterval(kShowPollMilliseconds);
  QObject::connect(&show_poll, &QTimer::timeout, &window, [&window] {
    platform::NamedEvent* event = show_event_handle();
    if (event != nullptr && event->try_wait()) {
      bring_to_front(window);
      std::cerr << "Show-window signal received" << std::endl;
    }
  });
  show_poll.start();

  window.show();
  if (platform::env_value("QUILLMARSH_EXIT_AFTER_START") == std::optional<std::string>("1")) {
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
  }
  app.exec();
}

void show_friendly_error(const std::string& reason) {
  const std::string text = friendly_error_text(reason);
  const std::string unavailable = box_unavailable_reason();
  if (!unavailable.empty()) {
    std::cerr << "Start-up failure box unavailable: " << unavailable << '\n'
              << FRIENDLY_ERROR_TITLE << "\n\n"
              << text << std::endl;
    return;
  }

  std::unique_ptr<QApplication> own_app;
  static int app_argc = 1;
  static char app_name[] = "quillmarsh";
  static char* app_argv[] = {app_name, nullptr};
  if (QApplication::instance() == nullptr) own_app = std::make_unique<QApplication>(app_argc, app_argv);

  // A hidden owner keeps the box a proper top-level dialog; it goes when the box is closed.
  QWidget owner;
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(FRIENDLY_ERROR_TITLE), QString::fromStdString(text),
                  QMessageBox::Ok, &owner);
  box.exec();
}

}  // namespace brightloom::ui
