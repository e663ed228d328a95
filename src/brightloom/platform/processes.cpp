#include "brightloom/platform/processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

extern char** environ;

namespace brightloom::platform {
namespace {

std::mutex launcher_mutex;
ProcessLauncher current_launcher;

bool is_windows_executable(const std::filesystem::path& path) {
  return loose::lower(path.extension().string()) == ".exe";
}

}  // namespace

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
  for (const auto& argument : launch.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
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
  const ProcessLaunch launch = detached_launch(executable, arguments);
  ProcessLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex);
    launcher = current_launcher;
  }
  return launcher ? launcher(launch) : spawn_detached_process(launch);
}

}  // namespace brightloom::platform
