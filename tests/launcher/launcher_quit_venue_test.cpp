// The quit of the real program on a loopback venue: the built quillmarsh executable, installed in a
// temporary folder with every per-user folder inside the test's own, trades in the exchange trader
// mode on the Binance fake; a SIGTERM must leave the venue without one more request.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/runtime/updater.h"
#include "support/fake_binance_futures.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr auto kDeadline = std::chrono::seconds(60);  // only keeps a broken build from hanging

double real_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One run of the program, its output in files; killed and reaped if the test leaves first.
class Run {
 public:
  Run(const fs::path& exe, const std::vector<std::string>& env, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = exe.string();
    std::vector<char*> argv{path.data(), nullptr};
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
  }
  ~Run() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool running() {
    reap();
    return !status_;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status (-1: ended by a signal, or still running at the deadline).
  int wait() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_.value_or(-1);
  }

 private:
  void reap() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An installed copy of the program trading BTCUSDT on the Binance fake in the exchange trader mode,
// with smart trading on in its saved run state. Hosts outside the loopback meet a dead proxy.
class VenueWorld {
 public:
  VenueWorld() : venue_(1), config_home_("XDG_CONFIG_HOME", (dir_ / "config").c_str()) {
    for (const char* folder : {"app", "local", "config", "home", "tmp", "run"}) fs::create_directories(dir_ / folder);
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    exe_ = dir_ / "app" / "quillmarsh";
    std::error_code ec;
    fs::create_hard_link(fs::path(QUILLMARSH_BIN_DIR) / "quillmarsh", exe_, ec);
    if (ec) fs::copy_file(fs::path(QUILLMARSH_BIN_DIR) / "quillmarsh", exe_);
    write_file(dir_ / "app" / "product.json", R"({"product": "Quillmarsh", "version": "3.4.5"})");

    venue_.set_book("BTCUSDT", "99.9", "100.1");
    venue_.set_mark_price("BTCUSDT", "100");
    // Signed requests are judged against the venue's clock: it follows the real one.
    follower_ = std::thread([this] {
      while (!stopping_) {
        venue_.set_server_time_ms(static_cast<std::int64_t>(real_now() * 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    // The account is sealed with the key the program finds under the same XDG_CONFIG_HOME.
    ExchangeAccountStore store(data());
    const std::string account = store.save(
        "binance", "binance test",
        Json{{"api_key", testing::FakeBinanceFutures::kApiKey}, {"api_secret", testing::FakeBinanceFutures::kSecret}});
    const Json config = {{"pure_ai_venue", "exchange"},
                         {"pure_ai_exchange_account_id", account},
                         {"pure_ai_exchange_symbol", "BTCUSDT"},
                         {"pure_ai_timeframe_profile", "short"},
                         {"binance_base_url", venue_.base_url()},
                         {"okx_base_url", "http://127.0.0.1:1"},
                         {"time_constraints_enabled", false},
                         {"analysis_only", false}};
    write_file(data() / "config.json", config.dump(2));
    write_file(data() / "data" / "active_mode.json", R"({"active_mode": "pure_ai"})");
    // Smart trading on, as a run that ended with it on leaves it.
    runtime_ = ScopePaths(data(), "exchange", "BTCUSDT", exchange_account_key(account), "short").data_root() / "runtime.json";
    write_file(runtime_, Json{{"enabled", true}}.dump());
  }
  ~VenueWorld() {
    stopping_ = true;
    follower_.join();
  }

  fs::path data() const { return dir_ / "local" / "Quillmarsh" / "UserData"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  std::string log() const { return read_file(data() / "logs" / "brightloom.log"); }
  const fs::path& runtime() const { return runtime_; }
  testing::FakeBinanceFutures& venue() { return venue_; }

  std::unique_ptr<Run> start(int number) const {
    const fs::path home = dir_ / "home";
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "TMPDIR=" + tmp().string(),
        "LOCALAPPDATA=" + (dir_ / "local").string(), "QT_QPA_PLATFORM=offscreen",
        std::string(UPDATE_BASE_URL_VARIABLE) + "=http://127.0.0.1:1", "no_proxy=127.0.0.1,localhost",
        "NO_PROXY=127.0.0.1,localhost"};
    for (const char* name : {"https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) {
      env.push_back(std::string(name) + "=http://127.0.0.1:1");
    }
    const std::string tag = std::to_string(number);
    return std::make_unique<Run>(exe_, env, dir_ / ("out" + tag + ".txt"), dir_ / ("err" + tag + ".txt"));
  }

 private:
  testing::TempDir dir_;
  testing::FakeBinanceFutures venue_;
  testing::ScopedEnv config_home_;
  fs::path exe_;
  fs::path runtime_;
  std::atomic<bool> stopping_{false};
  std::thread follower_;
};

// Polls `done` until the deadline or until the run ended.
bool wait_for(Run& run, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until || !run.running()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The venue is quiet for `gap`: no request in flight that began before the signal.
void wait_quiet(testing::FakeBinanceFutures& venue, std::chrono::milliseconds gap) {
  std::size_t seen = venue.requests().size();
  auto since = std::chrono::steady_clock::now();
  const auto until = since + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::size_t now = venue.requests().size();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= gap) {
      return;
    }
  }
}

// Twenty starts that resume smart trading on the venue, each ended by a SIGTERM at some moment of
// the engine's loop: status 0, no request of any kind after the signal, and the flag still saved on.
TEST(LauncherQuitVenue, NoRequestReachesTheVenueAfterASigtermInTwentyRuns) {
  VenueWorld world;
  for (int run_number = 0; run_number < 20; ++run_number) {
    SCOPED_TRACE(run_number);
    const std::size_t before_start = world.venue().requests().size();
    auto run = world.start(run_number);
    // Trading resumed: the engine reads the venue.
    ASSERT_TRUE(wait_for(*run, [&] { return world.venue().requests().size() >= before_start + 3; })) << world.log();
    // A different moment of the engine's 3 s loop each run, up to 150 ms before its next reads; never
    // with a request of before the signal in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * run_number));
    wait_quiet(world.venue(), std::chrono::milliseconds(40));
    const std::size_t at_signal = world.venue().requests().size();
    run->signal(SIGTERM);
    ASSERT_EQ(run->wait(), 0) << world.log();
    const auto requests = world.venue().requests();
    ASSERT_EQ(requests.size(), at_signal) << "after the signal: " << requests.back().request.method << " "
                                          << requests.back().request.path;
    const Json saved = parse_json(read_file(world.runtime()));
    EXPECT_TRUE(loose::truthy(loose::member(saved, "enabled"))) << saved.dump();
  }
  const std::string log = world.log();
  EXPECT_NE(log.find("Smart trading resumed from the saved run state (mode pure_ai)"), std::string::npos);
  EXPECT_NE(log.find("Every engine asked to stop"), std::string::npos);
  // The theme's images are the program's own: no start made a folder for them.
  for (const auto& entry : fs::directory_iterator(world.tmp())) {
    EXPECT_NE(entry.path().filename().string().rfind("quillmarsh", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace brightloom
