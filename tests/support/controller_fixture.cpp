#include "support/controller_fixture.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {
namespace fs = std::filesystem;

// ---- FakeVenue ----------------------------------------------------------------------------------

void FakeVenue::set_account(AccountState account) {
  std::lock_guard guard(mutex_);
  account_ = std::move(account);
}
AccountState FakeVenue::account() const {
  std::lock_guard guard(mutex_);
  return account_;
}
void FakeVenue::set_market(std::optional<BrokerMarketSnapshot> market) {
  std::lock_guard guard(mutex_);
  market_ = std::move(market);
}
void FakeVenue::queue_side_ack(Json ack) {
  std::lock_guard guard(mutex_);
  // Acks are used up in the order queued, one per close_martingale_side() call.
  side_acks_.push_back(std::move(ack));
}
void FakeVenue::set_close_acknowledged(bool value) {
  std::lock_guard guard(mutex_);
  close_acknowledged_ = value;
}
void FakeVenue::set_terminal_exits_when_flat(bool value) {
  std::lock_guard guard(mutex_);
  terminal_exits_when_flat_ = value;
}
std::vector<MartingaleSideRequest> FakeVenue::side_closes() const {
  std::lock_guard guard(mutex_);
  return side_closes_;
}
std::vector<std::string> FakeVenue::close_alls() const {
  std::lock_guard guard(mutex_);
  return close_alls_;
}
AccountState FakeVenue::read_state() { return account(); }
// Cached and fresh reads give the same state, so a change by set_account() shows at once in both.
AccountState FakeVenue::read_fresh_state() { return account(); }
std::optional<BrokerMarketSnapshot> FakeVenue::read_market(const std::string&, double) {
  std::lock_guard guard(mutex_);
  // Symbol and the numeric argument are ignored: the stored market comes back whatever was asked
  // for, or nullopt if none is set.
  return market_;
}
std::optional<BrokerMarketSnapshot> FakeVenue::read_trade_market(const std::string&, double) {
  std::lock_guard guard(mutex_);
  return market_;
}
BridgeAck FakeVenue::place_martingale_pending(const std::string&, const MartingalePendingOrder&) {
  // Pending orders are accepted without being recorded or changing the account, so a test that
  // needs them in the state has to set them itself.
  return BridgeAck(Json{{"success", true}});
}
BridgeAck FakeVenue::cancel_martingale_pending(const std::string&, const MartingaleSideRequest&) {
  return BridgeAck(Json{{"success", true}});
}
BridgeAck FakeVenue::close_martingale_side(const std::string&, const MartingaleSideRequest& request) {
  std::lock_guard guard(mutex_);
  // Recorded before the ack is chosen, so requests answered with a queued refusal show up in
  // side_closes() too.
  side_closes_.push_back(request);
  // With nothing queued a close succeeds. The account's positions stay as they are until the test
  // changes them.
  if (side_acks_.empty()) return BridgeAck(Json{{"success", true}});
  Json ack = side_acks_.front();
  side_acks_.pop_front();
  return BridgeAck(std::move(ack));
}
bool FakeVenue::supports(martingale::BridgeCapability capability) const {
  return capability == martingale::BridgeCapability::kSendCloseAll ||
         capability == martingale::BridgeCapability::kAcknowledged;
}
std::string FakeVenue::send_close_all(bool, const std::string& bridge_session) {
  std::lock_guard guard(mutex_);
  close_alls_.push_back(bridge_session);
  // Imitates a terminal that shuts down once nothing is open: later state reads report it offline.
  // account_ is used directly because the lock is already held.
  if (terminal_exits_when_flat_ && account_.positions == 0 && account_.orders == 0) account_.online = false;
  // Numbered after the push above, so the first id is "close-1".
  return fmt::format("close-{}", close_alls_.size());
}
bool FakeVenue::acknowledged(const std::string&) {
  // The command id is not looked at; one flag answers for all close commands.
  std::lock_guard guard(mutex_);
  return close_acknowledged_;
}

// ---- RecordingSink ------------------------------------------------------------------------------

void RecordingSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::lock_guard guard(lines_mutex_);
  // Copies level and text into one "level|message" string, because the views in msg are only valid
  // during this call. The sizes are passed along since a string view need not end in a null
  // character.
  lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                               spdlog::level::to_string_view(msg.level).size()) +
                   "|" + std::string(msg.payload.data(), msg.payload.size()));
}
std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard guard(lines_mutex_);
  return lines_;
}
std::size_t RecordingSink::count(const std::string& level, const std::string& fragment) const {
  // The level must be spdlog's full name: the bar after it makes the match exact, so "warn" does
  // not find "warning|..." lines. The fragment is searched in the whole line, level included.
  std::size_t n = 0;
  for (const auto& line : lines())
    if (line.starts_with(level + "|") && line.find(fragment) != std::string::npos) ++n;
  return n;
}

// ---- ControllerFixture ----------------------------------------------------------------------------

ControllerFixture::ControllerFixture()
    : config_home("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()),
      root(tmp / "data"),
      clock(epoch_seconds(from_beijing(2026, 1, 7, 10))),
      config(Config::defaults(tmp / "data")),
      ai_client(std::make_shared<ScriptedAiClient>()),
      sink(std::make_shared<RecordingSink>()),
      logger(std::make_shared<spdlog::logger>("controller-test", sink)) {
  // spdlog loggers start at info, which would keep debug and trace lines from the sink.
  logger->set_level(spdlog::level::trace);
  // Holds active_mode.json, which set_active_mode() writes further down.
  fs::create_directories(root / "data");
  config.set(keys::mt5_executable, Json((root / "MetaTrader 5" / "terminal64.exe").string()));
  config.set(keys::mt5_data_dir, Json((root / "mt5data").string()));
  fs::create_directories(root / "MetaTrader 5");
  config.set(keys::dry_run, false);
  set_active_mode("martingale");
  launcher_log = tmp / "launches.log";
  launcher_script = tmp / "launcher.sh";
  std::ofstream script(launcher_script);
  // Each launch appends one line, the working directory and the arguments joined by a bar, for
  // launches() to read back.
  script << "#!/bin/sh\nprintf '%s|%s\\n' \"$PWD\" \"$*\" >> '" << launcher_log.string() << "'\n";
  // Written out and closed before anything can run it; Linux refuses to execute a file that is
  // still open for writing.
  script.close();
  // A file made by ofstream has no execute permission.
  fs::permissions(launcher_script, fs::perms::owner_all);
}

// A flat account that is online and ready for commands; tests change single fields from here.
AccountState ControllerFixture::account(const std::string& login) const {
  AccountState a;
  a.online = true;
  a.login = login;
  a.server = "Demo-Server";
  a.currency = "USD";
  a.balance = 1000.0;
  a.equity = 1000.0;
  a.bridge_session = "session-1";
  a.command_ready = true;
  a.martingale_ai = Json{{"long_positions", 0}, {"short_positions", 0}, {"long_orders", 0},
                         {"short_orders", 0},   {"long_profit", 0.0},    {"short_profit", 0.0}};
  return a;
}

BrokerMarketSnapshot ControllerFixture::market(const std::string& symbol) const {
  BrokerMarketSnapshot snapshot;
  snapshot.fields()["symbol"] = symbol;
  Bar bar;
  // The bar opens at the fixture clock's current second, so it is fresh when built and ages as the
  // clock is advanced. Bid and ask are not set.
  bar.time = static_cast<std::int64_t>(epoch_seconds(clock.now()));
  bar.open = bar.high = bar.low = bar.close = 2350.0;
  snapshot.set_bars(Timeframe::kM1, BarSeries{bar});
  return snapshot;
}

void ControllerFixture::set_active_mode(const std::string& mode) const {
  write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", mode}});
}

void ControllerFixture::set_beijing(int year, int month, int day, int hour, int minute) {
  clock.set_wall(from_beijing(year, month, day, hour, minute));
}

void ControllerFixture::queue_closing_answer(Json answer, bool error) {
  std::lock_guard guard(closing_mutex_);
  // With error set, the answer is not returned but becomes the text of the exception thrown.
  closing_answers_.emplace_back(std::move(answer), error);
}

std::size_t ControllerFixture::closing_calls() const {
  std::lock_guard guard(closing_mutex_);
  return closing_calls_;
}

martingale::ControllerOptions ControllerFixture::options() {
  martingale::ControllerOptions options;
  options.data_root = root;
  options.clock = &clock;
  // A sleep moves the fixture clock on by the same number of seconds and returns at once, so long
  // waits take no real time.
  options.sleeper = [this](double seconds) { clock.advance(std::chrono::duration<double>(seconds)); };
  options.terminal_launcher = {launcher_script.string()};
  options.ai.client = ai_client;
  options.ai.clock = &clock;
  // One local address stands in for the calendar, external market and delta hosts, which keeps
  // those requests off the network.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  options.ai.calendar_base_url = closed;
  options.external_market_base_url = closed;
  options.delta_hosts.binance_base_urls = {closed};
  options.delta_hosts.hyperliquid_base_url = closed;
  options.closing_analyzer = [this](const BrokerMarketSnapshot&, const AccountState&, double, double) {
    std::lock_guard guard(closing_mutex_);
    // Counted before either throw, so closing_calls() includes failed calls.
    ++closing_calls_;
    if (closing_answers_.empty()) throw RuntimeError("no scripted AI4 answer");
    // Takes a copy, not a reference, because pop_front() destroys the queued element.
    auto [answer, error] = closing_answers_.front();
    closing_answers_.pop_front();
    if (error) throw RuntimeError(loose::text(answer));
    return answer;
  };
  return options;
}

std::unique_ptr<martingale::Controller> ControllerFixture::make(std::string runtime_mode) {
  // Options are built anew per controller, but clock, venue and answer queue are shared by
  // controllers made from the same fixture.
  return std::make_unique<martingale::Controller>(config, logger, &venue, std::move(runtime_mode), options());
}

std::vector<std::string> ControllerFixture::launches(std::size_t expected) const {
  // The launcher runs detached; give it a moment to write its line.
  std::vector<std::string> lines;
  // Waits at most about 5 seconds (500 tries of 10 ms) and then returns what it has, so the caller
  // must still check the count. With expected = 0 it returns after the first look, without waiting
  // for a late launch.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // The file is read from the start on each try, so lines from the previous try have to go.
    // Before the first launch there is no file and the list stays empty.
    lines.clear();
    std::ifstream in(launcher_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

}  // namespace brightloom::testing
