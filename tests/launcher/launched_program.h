#pragma once
// The built quillmarsh executable run as an installed copy, for the launcher tests: a process with
// its output captured, a sandbox of per-user folders, and a live world of loopback fakes (terminal,
// Telegram, AI provider) the program trades against. The including test names QUILLMARSH_BIN_DIR.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/secret_store.h"
#include "brightloom/runtime/updater.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_telegram.h"
#include "support/fake_update_server.h"
#include "support/temp_dir.h"

namespace brightloom::launcher_testing {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Generous: a deadline only keeps a broken build from hanging the suite.
constexpr auto kDeadline = std::chrono::seconds(60);

// A started quillmarsh process with its standard output and error captured. Killed and reaped
// when the object goes, should the test end before the process did.
class Process {
 public:
  Process(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
  }

  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error contains `needle`; false when the process ended or the deadline
  // passed first.
  bool wait_for_stderr(const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (err_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || !pump()) return err_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits for the process to end and returns its exit status (-1: killed by a signal or still
  // running at the deadline).
  int wait_exit() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!exit_code_ && std::chrono::steady_clock::now() < until) {
      if (!pump()) reap(std::chrono::milliseconds(20));
      else reap(std::chrono::milliseconds(0));
    }
    return exit_code_.value_or(-1);
  }

  // Collects output for up to 100 ms; false once both streams are closed.
  bool poll_output() { return pump(); }
  void send_signal(int number) { ::kill(pid_, number); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available within 100 ms; false once both streams are closed.
  bool pump() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 0;
    for (auto& f : fds) open += f.fd >= 0 ? 1 : 0;
    if (open == 0) return false;
    if (::poll(fds, 2, 100) <= 0) return true;
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
    return true;
  }

  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  void reap(std::chrono::milliseconds pause) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Collect what is still buffered in the pipes.
      while (pump()) {
      }
    } else if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

constexpr const char* kProduct = "\xEF\xBB\xBF{\"product\": \"Quillmarsh\", \"version\": \"3.4.5\"}";

// A temporary installed copy of the program and a home of its own. The start's update check goes
// to a loopback update server of the sandbox's own, never to the real update host.
class Sandbox {
 public:
  explicit Sandbox(std::optional<std::string> product = std::string(kProduct)) : Sandbox("app", std::move(product)) {}
  Sandbox(const std::string& install_folder, std::optional<std::string> product) {
    install_ = dir_ / install_folder;
    for (const fs::path& p : {install_, local(), config(), home(), dir_ / "tmp"}) fs::create_directories(p);
    fs::create_directory(run());
    fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
    exe_ = install_ / "quillmarsh";
    std::error_code ec;
    fs::create_hard_link(fs::path(QUILLMARSH_BIN_DIR) / "quillmarsh", exe_, ec);
    if (ec) fs::copy_file(fs::path(QUILLMARSH_BIN_DIR) / "quillmarsh", exe_);
    if (product) write_file(install_ / "product.json", *product);
  }

  fs::path local() const { return dir_ / "local"; }
  fs::path run() const { return dir_ / "run"; }
  fs::path config() const { return dir_ / "config"; }
  fs::path home() const { return dir_ / "home"; }
  const fs::path& install() const { return install_; }
  testing::FakeUpdateServer& updates() { return updates_; }
  fs::path data() const { return local() / "Quillmarsh" / "UserData"; }

  std::vector<std::string> env(bool with_local_app_data = true) const {
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "HOME=" + home().string(),
        "XDG_RUNTIME_DIR=" + run().string(),
        "XDG_CONFIG_HOME=" + config().string(),
        "TMPDIR=" + (dir_ / "tmp").string(),
        "QT_QPA_PLATFORM=offscreen",
        std::string(UPDATE_BASE_URL_VARIABLE) + "=" + updates_.base_url(),
    };
    if (with_local_app_data) env.push_back("LOCALAPPDATA=" + local().string());
    return env;
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args, std::vector<std::string> env) const {
    return std::make_unique<Process>(exe_, args, env);
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) const { return start(args, env()); }
  // Starts and ends at once after the window was shown.
  std::unique_ptr<Process> start_and_exit(std::vector<std::string> env) const {
    env.push_back("QUILLMARSH_EXIT_AFTER_START=1");
    return start({}, env);
  }

 private:
  TempDir dir_;
  fs::path install_;
  fs::path exe_;
  testing::FakeUpdateServer updates_;
};

// A terminal the fake bridge service plays, a Telegram the owner presses buttons in and an AI
// provider whose answers take 30 s, all on loopback, for the program started in the sandbox. The
// service's clock follows the real one, as the program reads its heartbeat on the real clock.
class LiveWorld {
 public:
  explicit LiveWorld(Sandbox& box)
      : box_(box), config_home_("XDG_CONFIG_HOME", box.config().c_str()), clock_(now_seconds()) {
    data_dir_ = box.home() / "mt5" / "data";
    fs::create_directories(data_dir_ / "MQL5" / "Files");
    fs::create_directories(data_dir_ / "config");
    const fs::path common = appdata() / "MetaQuotes" / "Terminal" / "Common" / "Files";
    const std::string id = terminal_binding_id(data_dir_);
    service_ = std::make_unique<testing::FakeBridgeService>(MailboxPaths::for_terminal(common, id).root, id, clock_);
    // A flat account whose owned-activity blocks say so.
    testing::AccountBuilder account = testing::trader_account(Json{{"positions", 0}, {"orders", 0}});
    account.quote(2350.1, 2350.3)
        .martingale_ai(testing::martingale_ai_block({}, {}, 2350.1, 2350.3,
                                                    std::make_pair(testing::MartingaleSide{}, testing::MartingaleSide{})));
    service_->set_account(account);
    testing::FakeMarket market;
    market.symbol = "XAUUSD";
    market.bars = 300;
    service_->set_market(market);
    service_->set_auto_heartbeat(true);
    service_->start();
    follower_ = std::thread([this] {
      while (!stopping_) {
        clock_.set_wall(std::chrono::system_clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Every role's answer is on its way for 30 s.
    ai_.answer(testing::FakeAiProvider::slow(ai_.success(Json{{"action", "NO_TRADE"}, {"reason", "等待"}}),
                                            std::chrono::seconds(30)));
  }
  ~LiveWorld() {
    stopping_ = true;
    follower_.join();
    service_->stop();
  }

  // The data folder's settings, protected files and mode before the first start.
  void prepare(const std::string& mode) {
    const fs::path data = box_.data();
    fs::create_directories(data / "data");
    const fs::path executable = box_.home() / "mt5" / "terminal64.exe";
    write_file(executable, "MZ");
    // Starting the terminal runs `wine`, which only records the call here: the fake service is the
    // terminal's side.
    fs::create_directories(bin());
    write_file(bin() / "wine", "#!/bin/sh\necho \"$@\" >> '" + (box_.home() / "wine_calls.txt").string() + "'\n");
    fs::permissions(bin() / "wine", fs::perms::owner_all);
    Json config = {{"mt5_data_dir", data_dir_.string()},
                   {"mt5_executable", executable.string()},
                   {"telegram_api_base_url", telegram_.base_url()},
                   {"time_constraints_enabled", false},
                   {"analysis_only", false},
                   {"trading_symbol", "XAUUSD"},
                   {"pure_ai_venue", "mt5"},
                   {"martingale_venue", "mt5"}};
    write_file(data / "config.json", config.dump(2));
    testing::write_provider_file(data, testing::fake_provider_settings(ai_, "sk-live-quit-key-1234"));
    save_secret_json(data / "private" / "telegram.json",
                     Json{{"BotToken", telegram_.token()}, {"AllowedChatId", std::to_string(kOwner)}});
    write_file(data / "data" / "active_mode.json", Json{{"active_mode", mode}}.dump());
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env = box_.env();
    for (std::string& e : env) {
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + bin().string() + ":" + e.substr(5);
    }
    env.push_back("APPDATA=" + appdata().string());
    // Hosts outside the loopback meet a dead proxy at once.
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
      env.push_back(std::string(name) + "=http://127.0.0.1:1");
    }
    env.push_back("no_proxy=127.0.0.1,localhost");
    env.push_back("NO_PROXY=127.0.0.1,localhost");
    return env;
  }

  // The owner presses "开启智能交易" once the bot's first batch is behind it.
  bool press_smart_on(Process& p) {
    if (!wait_for(p, [&] { return telegram_.count("getUpdates") >= 2; })) return false;
    telegram_.queue_updates({testing::FakeTelegram::callback_update(kOwner, kOwner, "owner", "smart_on")});
    return true;
  }

  // Polls `done` while collecting the program's output; false when it ended or a minute passed.
  static bool wait_for(Process& p, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until || !p.poll_output()) return done();
    }
    return true;
  }

  testing::FakeBridgeService& terminal() { return *service_; }
  testing::FakeAiProvider& ai() { return ai_; }

 private:
  static constexpr long long kOwner = 7001;
  static double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  fs::path appdata() const { return box_.home() / "appdata"; }
  fs::path bin() const { return box_.home() / "bin"; }

  Sandbox& box_;
  testing::ScopedEnv config_home_;
  testing::FakeClock clock_;
  fs::path data_dir_;
  std::unique_ptr<testing::FakeBridgeService> service_;
  std::atomic<bool> stopping_{false};
  std::thread follower_;
  testing::FakeAiProvider ai_{testing::FakeAiFormat::kOpenAiChat};
  testing::FakeTelegram telegram_;
};

// Every run-state file below `data`, by relative path, with its bytes.
inline std::map<std::string, std::string> run_state_files(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !(name == "runtime.json" || name.ends_with("runtime_state.json"))) continue;
    out[fs::relative(entry.path(), data).generic_string()] = read_file(entry.path());
  }
  return out;
}

}  // namespace brightloom::launcher_testing
