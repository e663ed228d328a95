// End-to-end tests of the start-up sequence: they run the built quillmarsh executable, copied
// into a temporary install folder so that it runs as an installed copy, with every per-user
// folder pointed into the test's temporary folder and Qt on its offscreen platform.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/commercial_launcher.h"
#include "brightloom/runtime/updater.h"
#include "brightloom/runtime/versioning.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/secret_store.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_telegram.h"
#include "support/fake_update_server.h"
#include "support/temp_dir.h"
#include "launcher/launched_program.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using launcher_testing::kDeadline;
using launcher_testing::kProduct;
using launcher_testing::LiveWorld;
using launcher_testing::Process;
using launcher_testing::run_state_files;
using launcher_testing::Sandbox;


// Every entry below `root`, relative, with its bytes (files) and modification time.
struct EntryState {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const EntryState&) const = default;
};
std::map<std::string, EntryState> snapshot(const fs::path& root) {
  std::map<std::string, EntryState> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EntryState state{entry.is_regular_file() ? read_file(entry.path()) : std::string(), entry.last_write_time()};
    out[fs::relative(entry.path(), root).generic_string()] = state;
  }
  return out;
}

// The files the start-up sequence writes: settings and the protected files (the running
// engines write logs and state of their own beside them).
std::map<std::string, EntryState> startup_files(const fs::path& data) {
  std::map<std::string, EntryState> out;
  for (const char* name : {"config.json", "private/provider.json", "private/telegram.json"}) {
    if (fs::exists(data / name)) out[name] = EntryState{read_file(data / name), fs::last_write_time(data / name)};
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& [name, state] : snapshot(root)) out.push_back(name);
  return out;
}

TEST(LauncherVersionFlag, AnyCaseAnyPositionPrintsTheVersionAndCreatesNothing) {
  Sandbox box;
  const std::vector<std::vector<std::string>> arg_lists = {
      {"-v"}, {"-V"}, {"--version"}, {"--VERSION"}, {"--Version", "extra"}, {"--tab", "x", "-V"}};
  for (const auto& args : arg_lists) {
    auto p = box.start(args);
    EXPECT_EQ(p->wait_exit(), 0) << args.back();
    EXPECT_EQ(p->out(), "3.4.5\n") << args.back();
  }
  EXPECT_TRUE(names_in(box.local()).empty());
  EXPECT_TRUE(names_in(box.run()).empty()) << "the version flag took the guard";
}

TEST(LauncherVersionFlag, UnknownVersionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> product;
  } cases[] = {
      {"no product file", std::nullopt},
      {"malformed", R"({"version": "1.0)"},
      {"array", R"(["1.2.3"])"},
      {"empty version", R"({"version": ""})"},
      {"no version", R"({"product": "Quillmarsh"})"},
  };
  for (const Case& c : cases) {
    Sandbox box(c.product);
    auto p = box.start({"-v"});
    EXPECT_EQ(p->wait_exit(), 0) << c.name;
    EXPECT_EQ(p->out(), "0.0.0\n") << c.name;
    EXPECT_TRUE(names_in(box.local()).empty()) << c.name;
  }
}

TEST(LauncherVersionFlag, SourceTreeRunReadsTheRepositoryProductFile) {
  Process p(fs::path(QUILLMARSH_BIN_DIR) / "quillmarsh", {"--version"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), current_version(QUILLMARSH_SOURCE_DIR) + "\n");
}

TEST(LauncherFirstRun, PackagedStartCreatesTheStartupFilesOnceAndAgainChangesNothing) {
  Sandbox box;
  auto first = box.start_and_exit(box.env());
  ASSERT_EQ(first->wait_exit(), 0) << first->err();

  const std::vector<std::string> expected = {
      "analysis_journal_hybrid", "analysis_journal_mode1", "config.json", "curve_backups", "data",
      "log_hybrid", "log_mode1", "log_mode2", "logs", "private", "private/provider.json",
      "private/telegram.json", "work"};
  // The engines add their own scope folders beside the start-up files.
  const auto names = names_in(box.data());
  for (const std::string& name : expected) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const std::string& name : names_in(box.local())) {
    EXPECT_EQ(name.rfind("Quillmarsh", 0), 0u) << "nothing beside the data folder: " << name;
  }

  Json config = parse_json(read_file(box.data() / "config.json"));
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config.value("trading_symbol", ""), "XAUUSD");
  // No terminal was chosen: no guessed path is saved and nothing is made in the Wine prefix.
  EXPECT_FALSE(config.contains("mt5_executable"));
  EXPECT_FALSE(config.contains("mt5_data_dir"));
  EXPECT_EQ(names_in(box.home()), std::vector<std::string>{}) << "made in the home folder";
  for (const char* sealed : {"private/provider.json", "private/telegram.json"}) {
    std::string bytes = read_file(box.data() / sealed);
    Json envelope = parse_json(bytes);
    EXPECT_EQ(envelope.value("_secret_format", ""), "quillmarsh-dpapi-json-v1") << sealed;
    EXPECT_EQ(bytes.find("api_key"), std::string::npos) << sealed;
    EXPECT_EQ(bytes.find("BotToken"), std::string::npos) << sealed;
  }

  auto before = startup_files(box.data());
  auto second = box.start_and_exit(box.env());
  ASSERT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_TRUE(startup_files(box.data()) == before);
}

TEST(LauncherFirstRun, AStartRightAfterAKilledSaveRemovesItsTemporariesAndNoFileOfTheUsers) {
  Sandbox box;
  auto first = box.start_and_exit(box.env());
  ASSERT_EQ(first->wait_exit(), 0) << first->err();
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> killed = {".config.json.140." + hex + ".tmp", "private/provider.json.tmp",
                                           "private/telegram.json.tmp"};
  for (const std::string& name : killed) write_file(box.data() / name, "half a save");
  const std::vector<std::string> users = {"report.tmp", "shared_knowledge/user/notes.tmp"};
  for (const std::string& name : users) {
    write_file(box.data() / name, "mine");
    fs::last_write_time(box.data() / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }

  auto second = box.start_and_exit(box.env());
  ASSERT_EQ(second->wait_exit(), 0) << second->err();
  for (const std::string& name : killed) EXPECT_FALSE(fs::exists(box.data() / name)) << name;
  for (const std::string& name : users) EXPECT_EQ(read_file(box.data() / name), "mine") << name;
}

TEST(LauncherFirstRun, WithoutLocalAppDataTheDataFolderLiesUnderTheHomeFolder) {
  Sandbox box;
  auto p = box.start_and_exit(box.env(/*with_local_app_data=*/false));
  ASSERT_EQ(p->wait_exit(), 0) << p->err();
  EXPECT_TRUE(fs::is_regular_file(box.home() / ".local/share/Quillmarsh/UserData/config.json"));
  EXPECT_TRUE(names_in(box.local()).empty());
}

TEST(LauncherFirstRun, InstalledAtTheFormerDefaultLocationMigratesItsOwnData) {
  // The install folder is <local>/Programs/Quillmarsh: both old folders are this one.
  Sandbox box("local/Programs/Quillmarsh", std::string(kProduct));
  const std::string old_config = "{\n  \"trading_symbol\": \"XAUUSDm\",\n  \"dry_run\": true\n}";
  write_file(box.install() / "config.json", old_config);
  auto old_before = snapshot(box.install());

  auto p = box.start_and_exit(box.env());
  ASSERT_EQ(p->wait_exit(), 0) << p->err();
  EXPECT_EQ(read_file(box.data() / "config.json"), old_config);
  Json marker = parse_json(read_file(box.data() / ".legacy_install_migrated_v1.json"));
  EXPECT_EQ(marker.value("source", ""), box.install().string());
  EXPECT_EQ(marker.value("completed", false), true);
  EXPECT_TRUE(snapshot(box.install()) == old_before) << "the old folder is never changed";
}

TEST(LauncherSingleInstance, SecondStartEndsAtOnceAndBringsTheFirstForward) {
  Sandbox box;
  auto first = box.start();
  // The first-run files are written after the guard is fully taken.
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(box.data() / "private/telegram.json") && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(first->poll_output()) << "the first instance ended: " << first->err();
  }
  ASSERT_TRUE(fs::exists(box.data() / "private/telegram.json"));
  auto data_before = startup_files(box.data());

  auto version = box.start({"--VERSION"});
  EXPECT_EQ(version->wait_exit(), 0);
  EXPECT_EQ(version->out(), "3.4.5\n");

  auto second = box.start();
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(second->err().find("启动失败"), std::string::npos) << second->err();

  EXPECT_TRUE(first->wait_for_stderr("Show-window signal received")) << first->err();
  EXPECT_TRUE(startup_files(box.data()) == data_before);
}

TEST(LauncherFailure, SettingsFileHoldingAnArrayEndsStartUpWithTheFailureText) {
  Sandbox box;
  write_file(box.data() / "config.json", "[1, 2, 3]");
  auto p = box.start_and_exit(box.env());
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_NE(p->err().find("Quillmarsh 启动失败"), std::string::npos) << p->err();
  EXPECT_NE(p->err().find(friendly_error_text("config.json必须是JSON对象")), std::string::npos) << p->err();
  EXPECT_EQ(read_file(box.data() / "config.json"), "[1, 2, 3]");
}

TEST(LauncherFailure, WithoutADisplayTheFailureGoesToStandardError) {
  Sandbox box;
  std::vector<std::string> env;
  for (const std::string& e : box.env()) {
    if (e.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(e);
  }
  auto p = box.start({}, env);
  EXPECT_EQ(p->wait_exit(), 1) << "no window was seen: the status says so";
  EXPECT_NE(p->err().find("无法打开图形界面：没有可用的显示（系统没有设置桌面显示，详情已写入日志）"),
            std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("软件启动时遇到问题，已停止运行。"), std::string::npos) << p->err();
  // It says what is needed: a display, not a new install.
  EXPECT_NE(p->err().find(std::string(NO_DISPLAY_ADVICE)), std::string::npos) << p->err();
  EXPECT_EQ(p->err().find("截图发送给卖家"), std::string::npos) << p->err();
}

// A display that is named but cannot be reached must not let the window system abort the process.
TEST(LauncherFailure, AnUnreachableDisplayStillGivesTheFailureText) {
  Sandbox box;
  const std::string display = ":4242";
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X4242"));
  std::vector<std::string> env;
  for (const std::string& e : box.env()) {
    if (e.rfind("QT_QPA_PLATFORM=", 0) != 0 && e.rfind("DISPLAY=", 0) != 0 && e.rfind("WAYLAND_DISPLAY=", 0) != 0) {
      env.push_back(e);
    }
  }
  env.push_back("DISPLAY=" + display);
  auto p = box.start({}, env);
  EXPECT_EQ(p->wait_exit(), 1);
  // What happened, in Chinese; the system's own detail goes to the log.
  EXPECT_NE(p->err().find("无法打开图形界面：没有可用的显示（桌面显示无法连接，详情已写入日志）"), std::string::npos)
      << p->err();
  EXPECT_EQ(p->err().find("cannot be reached"), std::string::npos) << p->err();
  EXPECT_NE(p->err().find("软件启动时遇到问题，已停止运行。"), std::string::npos) << p->err();
  EXPECT_NE(read_file(box.data() / "logs" / "brightloom.log").find("the display ':4242' cannot be reached"),
            std::string::npos);
}

// ---- Termination signals and the leftover exit ------------------------------------------------------

// A configured MT5 terminal that never runs: its executable is a Windows file, so a start goes
// through `wine`, which is a script here that only records that it was called.
struct OfflineTerminal {
  fs::path executable;
  fs::path data_dir;
  fs::path wine_calls;
  fs::path bin;
};

OfflineTerminal offline_terminal(const Sandbox& box) {
  OfflineTerminal t;
  const fs::path base = box.home() / "mt5";
  t.executable = base / "terminal64.exe";
  t.data_dir = base / "data";
  t.bin = box.home() / "bin";
  t.wine_calls = box.home() / "wine_calls.txt";
  fs::create_directories(t.data_dir / "MQL5" / "Files");
  fs::create_directories(t.data_dir / "config");
  fs::create_directories(t.bin);
  write_file(t.executable, "MZ");
  write_file(t.bin / "wine", "#!/bin/sh\necho \"$@\" >> '" + t.wine_calls.string() + "'\n");
  fs::permissions(t.bin / "wine", fs::perms::owner_all);
  return t;
}

std::vector<std::string> with_terminal_path(std::vector<std::string> env, const OfflineTerminal& t) {
  for (std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + t.bin.string() + ":" + e.substr(5);
  }
  return env;
}

// Waits until the window's engines and router are built (the router writes the mode file) and
// the event loop has run a while; false when the process ended first.
bool wait_until_running(Process& p, const fs::path& data) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(data / "data" / "active_mode.json")) {
    if (std::chrono::steady_clock::now() > until || !p.poll_output()) return false;
  }
  for (int i = 0; i < 10; ++i) {
    if (!p.poll_output()) return false;
  }
  return true;
}

// Every JSON state file below `data` parses whole.
void expect_state_files_whole(const fs::path& data) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    EXPECT_NO_THROW(parse_json(read_file(entry.path()))) << entry.path();
  }
}

// No martingale run state below `data` (the MT5 controller's, a hybrid or exchange executor's own
// "…runtime_state.json") holds an exit in progress.
void expect_no_pending_exit(const fs::path& data) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || !entry.path().filename().string().ends_with("runtime_state.json")) continue;
    const Json state = parse_json(read_file(entry.path()));
    const std::string mode = state.value("mode", "");
    EXPECT_NE(mode, "WAITING_EXIT") << entry.path();
    EXPECT_NE(mode, "CLOSING") << entry.path();
    EXPECT_EQ(state.value("exit_reason", ""), "") << entry.path();
  }
}

constexpr const char* kExitLine = "Quillmarsh application exited from window close dialog";

TEST(LauncherSignals, EachTerminationSignalStopsTheEnginesAndExitsCleanly) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    Sandbox box;
    auto p = box.start();
    ASSERT_TRUE(wait_until_running(*p, box.data())) << p->err();
    p->send_signal(number);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
    const std::string log = read_file(box.data() / "logs" / "brightloom.log");
    EXPECT_NE(log.find("Termination signal " + std::to_string(number) + " received"), std::string::npos) << log;
    EXPECT_NE(log.find(kExitLine), std::string::npos) << log;
    expect_state_files_whole(box.data());
  }
}

TEST(LauncherSignals, StartNeverEnableExitThenAMartingaleStartFindsNoExitAndStartsNoTerminal) {
  Sandbox box;
  const OfflineTerminal terminal = offline_terminal(box);
  const auto env = with_terminal_path(box.env(), terminal);
  {
    auto first = box.start({}, env);
    ASSERT_TRUE(wait_until_running(*first, box.data())) << first->err();
    ASSERT_TRUE(fs::exists(box.data() / "config.json"));
    Json config = parse_json(read_file(box.data() / "config.json"));
    ASSERT_TRUE(config.is_object());
    first->send_signal(SIGTERM);
    ASSERT_EQ(first->wait_exit(), 0) << first->err();
  }
  // The terminal is configured from now on, so a pending exit would try to start it.
  Json config = parse_json(read_file(box.data() / "config.json"));
  config["mt5_executable"] = terminal.executable.string();
  config["mt5_data_dir"] = terminal.data_dir.string();
  write_file(box.data() / "config.json", config.dump(2));
  expect_no_pending_exit(box.data());

  write_file(box.data() / "data" / "active_mode.json", R"({"active_mode": "martingale"})");
  auto second = box.start({}, env);
  // A few status passes drive the martingale controller.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(second->poll_output()) << second->err();
  second->send_signal(SIGTERM);
  ASSERT_EQ(second->wait_exit(), 0) << second->err();
  EXPECT_FALSE(fs::exists(terminal.wine_calls)) << read_file(terminal.wine_calls);
  expect_no_pending_exit(box.data());
  expect_state_files_whole(box.data());
}


// Smart trading on through the owner's button, an AI answer on its way, then a logout's SIGTERM:
// the program ends within 10 s with status 0, sends the terminal nothing more, and leaves its run
// state as it was; a second signal during the exit is still read and ends it sooner.
TEST(LauncherSignals, ASigtermWhileAnAiAnswerIsOnItsWayEndsSoonSendsNothingAndKeepsTheRunState) {
  struct Case {
    std::string mode;
    bool second_signal;  // a Ctrl+C after the SIGTERM, while the exit runs
  };
  for (const Case& c : {Case{"pure_ai", false}, Case{"martingale", true}}) {
    SCOPED_TRACE(c.mode);
    Sandbox box;
    LiveWorld world(box);
    world.prepare(c.mode);
    auto p = box.start({}, world.env());
    ASSERT_TRUE(world.press_smart_on(*p)) << p->err();
    ASSERT_TRUE(LiveWorld::wait_for(*p, [&] { return world.ai().request_count() > 0; }))
        << "no AI call began: " << read_file(box.data() / "logs" / "brightloom.log") << [&] {
             std::string out;
             for (const auto& [name, bytes] : run_state_files(box.data())) out += name + ": " + bytes + "\n";
             return out;
           }();

    const auto states = run_state_files(box.data());
    const std::size_t commands = world.terminal().command_count();
    const auto signalled = std::chrono::steady_clock::now();
    p->send_signal(SIGTERM);
    if (c.second_signal) {
      // The window's loop still reads signals while the engines stop.
      ASSERT_TRUE(LiveWorld::wait_for(*p, [&] {
        return read_file(box.data() / "logs" / "brightloom.log").find(kExitLine) != std::string::npos;
      }));
      p->send_signal(SIGINT);
    }
    const int status = p->wait_exit();
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string log = read_file(box.data() / "logs" / "brightloom.log");
    if (c.second_signal) {
      EXPECT_NE(log.find("Termination signal " + std::to_string(SIGINT) + " received again during the exit"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(status, 0) << p->err() << log;
    EXPECT_LT(took, std::chrono::seconds(10)) << log;
    EXPECT_EQ(world.terminal().command_count(), commands) << "a command went out after the signal";
    EXPECT_FALSE(states.empty());
    // What the run state held stays; the exit may add the martingale controller's own first save.
    const auto after = run_state_files(box.data());
    for (const auto& [name, bytes] : states) {
      ASSERT_TRUE(after.count(name)) << name;
      EXPECT_EQ(after.at(name), bytes) << name;
    }
    EXPECT_NE(log.find("Positions left open at exit: MT5 account flat"), std::string::npos) << log;
  }
}

TEST(LauncherUpdates, TheStartsUpdateCheckAsksTheServerTheEnvironmentNames) {
  Sandbox box;
  box.updates().serve_manifest_body(R"({"error": "unavailable"})", 503);
  auto p = box.start();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (box.updates().manifest_requests().empty() && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(p->poll_output()) << p->err();
  }
  ASSERT_EQ(box.updates().manifest_requests().size(), 1u);
  EXPECT_TRUE(box.updates().manifest_requests().front().param("request_time").has_value());
  p->send_signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

// The core sequence's helpers, in process.

TEST(LauncherSequence, VersionFlagArguments) {
  EXPECT_TRUE(version_flag_requested({"quillmarsh", "-V"}));
  EXPECT_TRUE(version_flag_requested({"quillmarsh", "a", "--VeRsIoN"}));
  EXPECT_FALSE(version_flag_requested({"-v"}));  // the program name itself does not count
  EXPECT_FALSE(version_flag_requested({"quillmarsh", "-version", "--v", "v"}));
}

TEST(LauncherSequence, DataAndOldInstallFolders) {
  const fs::path local = "/home/u/.local/share";
  EXPECT_EQ(choose_data_folder(false, "/opt/qm", local), "/home/u/.local/share/Quillmarsh/UserData");
  EXPECT_EQ(choose_data_folder(true, "/src/qm", local), "/src/qm");
  EXPECT_EQ(old_install_folders(false, "/opt/qm", local),
            (std::vector<fs::path>{"/home/u/.local/share/Programs/Quillmarsh", "/opt/qm"}));
  EXPECT_EQ(old_install_folders(false, "/home/u/.local/share/Programs/Quillmarsh/", local),
            (std::vector<fs::path>{"/home/u/.local/share/Programs/Quillmarsh"}));
  EXPECT_EQ(old_install_folders(true, "/src/qm", local), (std::vector<fs::path>{"/src/qm"}));
  EXPECT_TRUE(old_install_folders(false, "rel/app", local).back().is_absolute());
}

TEST(LauncherSequence, GuardShowsFailuresAndEndsQuietlyOnCancel) {
  std::vector<std::string> shown;
  auto show = [&](const std::string& reason) { shown.push_back(reason); };
  EXPECT_EQ(run_startup_guard([] {}, show), 0);
  EXPECT_EQ(run_startup_guard([] { throw UserCancelledStartup("cancelled"); }, show), 0);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(run_startup_guard([] { throw ValueError("config.json必须是JSON对象"); }, show), 0);
  EXPECT_EQ(run_startup_guard([] { throw 42; }, show), 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"config.json必须是JSON对象", "未知错误"}));
  // A box that fails itself does not escape the guard.
  EXPECT_EQ(run_startup_guard([] { throw ValueError("x"); }, [](const std::string&) { throw RuntimeError("no box"); }),
            0);
}

}  // namespace
}  // namespace brightloom
