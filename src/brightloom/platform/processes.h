#pragma once
// Starting and finding other programs: our stand-in for the Windows process calls.
//
// A program is started detached in a session of its own, from an argument vector (never through a
// shell, so no text of an argument can become a command), with its own working folder. Programs
// are found by the exact path of their executable or of the program a launcher such as Wine runs.
// Every function is safe to call from any thread.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brightloom::platform {

struct ProcessStart {
  // argv[0] is looked up on PATH when it holds no slash.
  std::vector<std::string> argv;
  std::filesystem::path working_dir;  // empty: the current folder
};

// Starts the program, its standard streams on /dev/null, and returns its process id without
// waiting for it. Throws the OSError kind
// of the cause (a missing program included) when it cannot be started.
pid_t start_detached(const ProcessStart& start);

// The process ids whose executable, or one of whose arguments, is `executable` (compared after
// making both absolute and lexically normal). Processes that cannot be read are skipped.
std::vector<pid_t> find_processes(const std::filesystem::path& executable);

// Asks one process to end (SIGTERM); false when it is gone or may not be signalled.
bool terminate_process(pid_t pid);

}  // namespace brightloom::platform
