/*
 * Starts programs detached from the caller, finds running ones through /proc and asks them to end.
 * A start by path is checked, turned into an argument vector with a working folder, and handed to
 * whichever launcher is installed, with posix_spawnp as the fallback. The launcher is the only
 * state shared between threads here, and a mutex guards it. Searching keeps no record of what was
 * started: it scans the process table afresh on each call.
 */
#include "brightloom/platform/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

extern char** environ;

namespace brightloom::platform {
namespace {

std::mutex launcher_mutex;
// Empty means that no replacement is installed, and launch_detached then spawns for real.
ProcessLauncher current_launcher;

bool is_windows_executable(const std::filesystem::path& path) {
  return loose::lower(path.extension().string()) == ".exe";
}

}  // namespace

// File actions and attributes are prepared first and take effect in the child, so the caller's own
// streams, folder and session stay as they are.
long spawn_detached_process(const ProcessLaunch& launch) {
  if (launch.argv.empty()) throw ValueError("启动进程缺少程序名");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!launch.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());
  }
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  argv.reserve(launch.argv.size() + 1);
  // The pointers borrow the strings of `launch`, which outlives the call; the const_cast only
  // satisfies the C signature.
  for (const auto& argument : launch.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so the two destroy calls
  // cannot disturb it.
  const int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) throw_os_error(result, "启动进程失败：" + launch.argv.front());
  // Reap the child whenever it ends; the caller never waits for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<long>(pid);
}

ProcessLauncher set_process_launcher(ProcessLauncher launcher) {
  std::lock_guard lock(launcher_mutex);
  ProcessLauncher previous = std::move(current_launcher);
  current_launcher = std::move(launcher);
  return previous;
}

// The path is made absolute because the child starts in another folder. From /home/u,
// "tools/App.EXE" gives argv "wine", "/home/u/tools/App.EXE" and the folder /home/u/tools.
ProcessLaunch detached_launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  ProcessLaunch launch;
  const auto absolute = std::filesystem::absolute(executable);
  if (is_windows_executable(absolute)) launch.argv.push_back("wine");
  launch.argv.push_back(absolute.string());
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  launch.working_directory = absolute.parent_path();
  return launch;
}

long start_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::error_code error;
  if (executable.empty() || !std::filesystem::is_regular_file(executable, error)) {
    throw FileNotFoundError("找不到文件：" + executable.string());
  }
  return launch_detached(detached_launch(executable, arguments));
}

long launch_detached(const ProcessLaunch& launch) {
  // Copied under the lock but called outside it, so a launcher may itself call
  // set_process_launcher without deadlock.
  ProcessLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex);
    launcher = current_launcher;
  }
  return launcher ? launcher(launch) : spawn_detached_process(launch);
}

namespace {
// Works on the text only: "/opt/a/../b/app" becomes "/opt/b/app", and symbolic links are not
// resolved.
std::filesystem::path normal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}
}  // namespace

std::vector<long> find_processes(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  const fs::path wanted = normal(executable);
  std::vector<long> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    bool match = !link_error && normal(exe) == wanted;
    if (!match) {
      std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::size_t begin = 0;
      // Arguments are separated by NUL bytes. For "wine\0/opt/App.exe\0" the first pass takes
      // bytes 0 to 3, and the second starts at 5 and finds the path.
      while (!match && begin < bytes.size()) {
        std::size_t stop = bytes.find('\0', begin);
        if (stop == std::string::npos) stop = bytes.size();
        if (stop > begin) {
          const fs::path argument = fs::path(bytes.substr(begin, stop - begin));
          // Relative arguments are relative to that process's folder.
          std::error_code cwd_error;
          const fs::path cwd = fs::read_symlink(it->path() / "cwd", cwd_error);
          // With an unreadable cwd, a relative argument stays relative and cannot equal an
          // absolute path.
          const fs::path resolved = argument.is_absolute() || cwd_error ? argument : cwd / argument;
          match = resolved.lexically_normal() == wanted;
        }
        begin = stop + 1;
      }
    }
    if (match) found.push_back(pid);
  }
  return found;
}

// kill treats zero and negative ids as process groups, so those are refused first.
bool terminate_process(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

}  // namespace brightloom::platform
