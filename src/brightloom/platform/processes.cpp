#include "brightloom/platform/processes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "brightloom/base/errors.h"

extern char** environ;

namespace brightloom::platform {
namespace fs = std::filesystem;

namespace {
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal();
}

// Reaps the started program when it ends, so it never lingers as a zombie of ours.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
}  // namespace

pid_t start_detached(const ProcessStart& start) {
  if (start.argv.empty() || start.argv.front().empty()) throw OSError("no program to start", EINVAL);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  if (!start.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.working_dir.c_str());
  // A detached program must not hold our standard streams open.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.reserve(start.argv.size() + 1);
  for (const auto& argument : start.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) throw_os_error(result, "could not start " + start.argv.front() + ": " + std::generic_category().message(result));
  reap_later(pid);
  return pid;
}

std::vector<pid_t> find_processes(const fs::path& executable) {
  const fs::path wanted = normal(executable);
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_error);
    bool match = !link_error && normal(exe) == wanted;
    if (!match) {
      std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::size_t begin = 0;
      while (!match && begin < bytes.size()) {
        std::size_t stop = bytes.find('\0', begin);
        if (stop == std::string::npos) stop = bytes.size();
        if (stop > begin) {
          const fs::path argument = fs::path(bytes.substr(begin, stop - begin));
          // Relative arguments are relative to that process's folder.
          std::error_code cwd_error;
          const fs::path cwd = fs::read_symlink(it->path() / "cwd", cwd_error);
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

bool terminate_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

}  // namespace brightloom::platform
