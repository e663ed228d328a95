/*
 * Covers starting a program that outlives its caller, in three steps: detached_launch() turns a
 * path into an argument list and working folder, start_detached() checks the file and hands that
 * launch to the current launcher, and the launcher returns the process id. Two tests swap in a
 * launcher that only records, and the last one starts a real shell script and reads back what it
 * saw.
 */
#include "brightloom/platform/processes.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/temp_dir.h"

namespace brightloom::platform {
namespace {

using testing::TempDir;

// The launcher is shared by the whole process and the tests' lambdas hold references to their
// locals. Resetting it in a destructor also covers early returns and exceptions, and lets the last
// test start a real process.
struct LauncherGuard {
  ~LauncherGuard() { set_process_launcher({}); }
};

TEST(DetachedLaunch, WindowsExecutablesRunUnderWineFromTheirOwnFolder) {
  TempDir temp;
  // The upper-case suffix must still be recognised as a Windows program. Neither path exists, so
  // building a launch does not look at the disk.
  const auto terminal = temp / "MetaTrader 5" / "terminal64.EXE";
  const auto launch = detached_launch(terminal, {"/portable"});
  ASSERT_EQ(launch.argv.size(), 3u);
  EXPECT_EQ(launch.argv[0], "wine");
  EXPECT_EQ(launch.argv[1], terminal.string());  // one argument, blanks and all
  EXPECT_EQ(launch.argv[2], "/portable");
  EXPECT_EQ(launch.working_directory, temp / "MetaTrader 5");

  const auto native = detached_launch(temp / "tool");
  ASSERT_EQ(native.argv.size(), 1u);
  EXPECT_EQ(native.argv[0], (temp / "tool").string());
}

TEST(StartDetached, MissingExecutableNamesThePathAndStartsNothing) {
  LauncherGuard guard;
  int calls = 0;
  set_process_launcher([&](const ProcessLaunch&) { return ++calls; });
  TempDir temp;
  const auto missing = temp / "absent" / "terminal64.exe";
  try {
    start_detached(missing);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos);
  }
  // The path is checked before the launcher is called.
  EXPECT_EQ(calls, 0);
}

TEST(StartDetached, ReplacedLauncherReceivesTheLaunch) {
  LauncherGuard guard;
  TempDir temp;
  // The file has to exist to pass that check; its content is not run here.
  testing::write_file(temp / "terminal64.exe", "MZ");
  ProcessLaunch seen;
  set_process_launcher([&](const ProcessLaunch& launch) {
    seen = launch;
    return 42L;
  });
  EXPECT_EQ(start_detached(temp / "terminal64.exe"), 42);
  ASSERT_EQ(seen.argv.size(), 2u);
  EXPECT_EQ(seen.argv[0], "wine");
  EXPECT_EQ(seen.working_directory, temp.path());
}

TEST(SpawnDetachedProcess, ChildRunsInItsFolderInANewSessionWithArgumentsIntact) {
  TempDir temp;
  const auto folder = temp / "dir with; spaces";
  std::filesystem::create_directories(folder);
  const auto script = folder / "record.sh";
  const auto out = temp / "out.txt";
  // The script writes to a .tmp name and renames it when done, so the wait below cannot meet a
  // half-written file. It prints its folder, its arguments one per line, its session id without
  // padding, and its process id.
  testing::write_file(script, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; ps -o sid= -p $$ | tr -d ' '; echo $$; } > \"" +
                                  out.string() + ".tmp\" && mv \"" + out.string() + ".tmp\" \"" + out.string() +
                                  "\"\n");
  ::chmod(script.c_str(), 0755);
  // If a shell expanded the second argument, a file named pwned would appear in the child's
  // working folder.
  const long pid = start_detached(script, {"a b", "$(touch pwned)"});
  EXPECT_GT(pid, 0);
  // The child is a real process: wait for its file, bounded.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
    // At most 500 waits of 10 ms, about five seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(out));
  const std::string text = testing::read_file(out);
  EXPECT_EQ(text.rfind(std::filesystem::canonical(folder).string() + "\na b\n$(touch pwned)\n", 0), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
  // A new session: the child leads its own session (session id equals its pid).
  std::istringstream lines(text);
  std::string line, sid, own;
  // Skips the folder and the two arguments to reach the session id.
  for (int i = 0; i < 3; ++i) std::getline(lines, line);
  std::getline(lines, sid);
  std::getline(lines, own);
  EXPECT_EQ(sid, own);
}

}  // namespace
}  // namespace brightloom::platform
