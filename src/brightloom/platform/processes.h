#pragma once
// Starting, finding and stopping other programs: our stand-in for the Windows process calls.
//
// The child runs with the executable's folder as working directory, in a new session (so it
// outlives the caller's terminal and process group), with stdin, stdout and stderr on /dev/null.
// A Windows executable (a name ending in ".exe", any case) runs under `wine`, found on PATH.
// Arguments go to the child as an argument vector, never through a shell.
//
// Programs are found by the exact path of their executable or of the program a launcher such as Wine
// runs. The launcher that actually starts processes is process-wide and replaceable, so tests
// record what would be started instead of starting it. Safe to call from any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brightloom::platform {

struct ProcessLaunch {
  std::vector<std::string> argv;         // argv[0] is the program run (the executable or "wine")
  std::filesystem::path working_directory;
};

// Starts `launch` and returns at once with the child's process id. Throws the OSError kind of the
// cause when the process cannot be started.
using ProcessLauncher = std::function<long(const ProcessLaunch&)>;

// The default launcher: posix_spawnp with a new session and null streams. The child is not waited
// for; it is reaped by a small detached waiter so no zombie stays behind.
long spawn_detached_process(const ProcessLaunch& launch);

// Replaces the process-wide launcher; an empty function restores the default. Returns the previous.
ProcessLauncher set_process_launcher(ProcessLauncher launcher);

// The launch that start_detached would hand to the launcher: wine for a ".exe", else the
// executable itself, followed by `arguments`; the executable's folder as working directory.
ProcessLaunch detached_launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments = {});

// Starts `executable` detached through the current launcher. Throws FileNotFoundError naming the
// path when the executable does not exist, else what the launcher throws.
long start_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments = {});

// Hands a prepared launch to the current launcher (the default spawns it). Throws what it throws.
long launch_detached(const ProcessLaunch& launch);

// The process ids whose executable, or one of whose arguments, is `executable` (compared after
// making both absolute and lexically normal). Processes that cannot be read are skipped.
std::vector<long> find_processes(const std::filesystem::path& executable);

// Asks one process to end (SIGTERM); false when it is gone or may not be signalled.
bool terminate_process(long pid);

}  // namespace brightloom::platform
