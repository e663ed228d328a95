#include "ui/app_entry.h"

#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include "brightloom/base/errors.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/runtime/commercial_launcher.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/single_instance.h"
#include "ui/app.h"
#include "ui/app_exit.h"
#include "ui/main_window.h"

namespace brightloom::ui {

namespace {

// Qt's platform plugin name from QT_QPA_PLATFORM (options after ":" dropped), when set.
std::optional<std::string> qt_platform() {
  auto value = platform::env_value("QT_QPA_PLATFORM");
  if (!value) return std::nullopt;
  return value->substr(0, value->find(':'));
}

// Empty when a stream socket to `address` can be opened within two seconds, else why not.
std::string connect_problem(const sockaddr* address, socklen_t length, int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  std::string problem;
  if (::connect(fd, address, length) != 0) {
    if (errno == EINPROGRESS) {
      pollfd wait{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof(error);
      if (::poll(&wait, 1, 2000) != 1) {
        problem = "connection timed out";
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        problem = std::strerror(error != 0 ? error : errno);
      }
    } else {
      problem = std::strerror(errno);
    }
  }
  ::close(fd);
  return problem;
}

std::string unix_socket_problem(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(address.sun_path)) return "socket path too long";
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return connect_problem(reinterpret_cast<const sockaddr*>(&address), length, AF_UNIX);
}

// Why the X display named by DISPLAY ("[host]:number[.screen]") cannot be reached, or empty.
// Forms this cannot judge count as reachable and are left to the window system.
std::string x_display_problem(const std::string& display) {
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return "DISPLAY '" + display + "' names no display number";
  std::string host = display.substr(0, colon);
  if (auto slash = host.rfind('/'); slash != std::string::npos) host = host.substr(slash + 1);
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) {
    return "DISPLAY '" + display + "' names no display number";
  }
  std::string problem;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    problem = unix_socket_problem(path, true);
    if (!problem.empty()) problem = unix_socket_problem(path, false);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::stoi(number));
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      problem = ::gai_strerror(rc);
    } else {
      problem = "no address";
      for (addrinfo* a = found; a != nullptr && !problem.empty(); a = a->ai_next) {
        problem = connect_problem(a->ai_addr, a->ai_addrlen, a->ai_family);
      }
      ::freeaddrinfo(found);
    }
  }
  if (problem.empty()) return {};
  return "the display '" + display + "' cannot be reached: " + problem;
}

std::string wayland_display_problem(const std::string& name) {
  std::string path = name;
  if (path.front() != '/') {
    auto runtime = platform::env_value("XDG_RUNTIME_DIR");
    if (!runtime) return "WAYLAND_DISPLAY is set but XDG_RUNTIME_DIR is not";
    path = *runtime + "/" + name;
  }
  const std::string problem = unix_socket_problem(path, false);
  if (problem.empty()) return {};
  return "the Wayland display '" + name + "' cannot be reached: " + problem;
}

// Why no window can be opened: what the user is told, and the detail for the log.
struct DisplayProblem {
  std::string said;
  std::string detail;
  bool empty() const { return detail.empty(); }
};

DisplayProblem unreachable(std::string detail) {
  if (detail.empty()) return {};
  return {"桌面显示无法连接", std::move(detail)};
}

DisplayProblem unset(std::string detail) { return {"系统没有设置桌面显示", std::move(detail)}; }

// Qt aborts the process when it cannot open its display, so the display is tried first: empty
// when a window can be opened (or the chosen Qt platform needs no display), else why not.
DisplayProblem display_problem() {
  const auto name = qt_platform();
  const auto x = platform::env_value("DISPLAY");
  const auto wayland = platform::env_value("WAYLAND_DISPLAY");
  if (name && *name != "xcb" && name->rfind("wayland", 0) != 0) return {};
  if (name && *name == "xcb")
    return x ? unreachable(x_display_problem(*x)) : unset("the Qt platform 'xcb' needs DISPLAY");
  if (name) {
    return wayland ? unreachable(wayland_display_problem(*wayland))
                   : unset("the Qt platform '" + *name + "' needs WAYLAND_DISPLAY");
  }
  if (!x && !wayland) return unset("no display: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are not set");
  std::string problem;
  if (x) {
    problem = x_display_problem(*x);
    if (problem.empty()) return {};
  }
  if (wayland) {
    const std::string wayland_problem = wayland_display_problem(*wayland);
    if (wayland_problem.empty()) return {};
    problem = problem.empty() ? wayland_problem : problem + "; " + wayland_problem;
  }
  return unreachable(problem);
}

// The start-up ends before the window has set up the log: it is set up here for this one line.
void log_display_problem(const std::string& detail) {
  try {
    const Config settings = Config::load(ROOT());
    configure_logging(ROOT(), settings.get(keys::log_max_bytes), static_cast<int>(settings.get(keys::log_backup_count)))
        ->error("No display for the window: {}", detail);
  } catch (const std::exception&) {
    // Without a readable settings file there is no log to write to; the message still says why.
  }
}

// Why a box would not be seen, or empty when it can be shown.
std::string box_unavailable_reason() {
  if (auto name = qt_platform(); name && (*name == "offscreen" || *name == "minimal")) {
    return "the Qt platform '" + *name + "' shows no windows";
  }
  return display_problem().detail;
}

// How long past the window's exit bound the process may still take to end.
constexpr std::chrono::milliseconds kProcessExitMargin{1500};

// The write end of the termination-signal pipe, for the handler (which may run on any thread):
// a lock-free atomic, as a handler may read nothing else that other threads write.
std::atomic<int> g_signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe only: one write(2) to the non-blocking pipe, errno kept.
extern "C" void on_termination_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  if (const int fd = g_signal_pipe_write.load(); fd >= 0) [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  errno = saved;
}

// SIGTERM, SIGINT and SIGHUP reach the UI thread through a pipe, so a logout or `kill` stops the
// engines as "完全退出" does instead of ending the process where it stands. The default actions
// come back when the object goes.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int)> on_signal) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    g_signal_pipe_write = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, on_signal = std::move(on_signal)] {
      unsigned char byte = 0;
      while (::read(fds_[0], &byte, 1) == 1) on_signal(byte);
    });
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
  }
  ~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
    g_signal_pipe_write = -1;
    notifier_.reset();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

bool install_qt_translations(QCoreApplication& app) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(&app);
  if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                       folder)) {
    QCoreApplication::installTranslator(translator);
    return true;
  }
  delete translator;
  return false;
}

void app_main(int& argc, char** argv) {
  if (!acquire_single_instance()) return;
  if (const DisplayProblem problem = display_problem(); !problem.empty()) {
    log_display_problem(problem.detail);
    throw NoDisplayError("无法打开图形界面：没有可用的显示（" + problem.said + "，详情已写入日志）");
  }

  QApplication app(argc, argv);
  // Qt adopts the user's locale; numbers in files, prompts and prices must keep "." as the decimal mark.
  std::setlocale(LC_NUMERIC, "C");
  install_theme(app);
  install_qt_translations(app);
  // The window deletes itself at a full exit, which ends the event loop.
  QPointer<App> window;
  TerminationSignals termination([&window](int signal_number) {
    if (window) window->exit_on_signal(signal_number);
  });
  AppParts parts = AppParts::real();
  // The whole quit ends within 10 s: the window's own bound, then a process-wide one for whatever
  // still runs after it (a destructor joining a thread that waits on an answer).
  parts.exit_began = [](std::chrono::milliseconds bound, const LoggerPtr& logger) {
    arm_exit_deadline(bound + kProcessExitMargin, logger, "Exit deadline reached: the process ends now");
  };
  parts.exit_overrun = [] { ::_exit(0); };
  window = new App(std::move(parts));
  // exit, not quit: quit asks the windows first, and the window's close button asks the user.
  QObject::connect(window, &QObject::destroyed, &app, [] { QCoreApplication::exit(0); });
  window->show();
  if (platform::env_value("QUILLMARSH_EXIT_AFTER_START") == std::optional<std::string>("1")) {
    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  }
  app.exec();
  delete window;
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
