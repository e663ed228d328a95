/*
 * Assembles a two-step engine over fakes and drives their inputs. The constructor prepares the
 * config and the provider file; a test then calls make() before engine() or history(), and changes
 * the account or market through the fake service between passes. The gate holds a decision answer
 * on the server thread until the test, or the destructor, opens it.
 */
#include "support/two_step_engine_fixture.h"

#include <chrono>
#include <sstream>

#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom::testing {

namespace fs = std::filesystem;

Json two_step_flat() { return Json{{"positions", 0}, {"orders", 0}}; }

void AnswerGate::open() {
  {
    // The flag changes under the mutex so that a waiter can't test it, miss the notify and then
    // sleep. The gate stays open afterwards, so later waits return at once.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void AnswerGate::wait() {
  std::unique_lock lock(mutex_);
  // Set before blocking, and wait_for releases the mutex, so a test can poll entered() while the
  // handler is held.
  entered_ = true;
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
}

bool AnswerGate::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

namespace {

std::unique_ptr<ScopedEnv> config_home(const fs::path& folder) {
  fs::create_directories(folder);
  return std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", folder.c_str());
}

}  // namespace

// Members initialise in declaration order, so temp exists before xdg uses it and XDG_CONFIG_HOME
// is set before Config::defaults runs.
TwoStepEngineFixture::TwoStepEngineFixture(AccountBuilder account, std::string api_key)
    : xdg(config_home(temp.path() / "xdg")), mt5(std::move(account)), config(Config::defaults(temp.path() / "root")) {
  const fs::path root = temp.path() / "root";
  fs::create_directories(root);
  const fs::path executable = temp.path() / "terminal64.exe";
  write_file(executable, "MZ");
  config.set(keys::mt5_executable, Json(executable.string()));
  config.set(keys::dry_run, Json(false));
  Json provider = Json{{"provider", Json::object()}};
  if (!api_key.empty()) {
    provider["provider"]["qorv"] = Json{{"base_url", qorv.base_url()}, {"api_key", api_key}, {"model", "qorv-test"}};
  }
  save_secret_json(config.get(keys::provider_config), provider);
  mt5.service->set_auto_heartbeat(true);
}

TwoStepEngineFixture::~TwoStepEngineFixture() {
  // Releases a handler still held at the gate, which could otherwise block for up to 30 seconds on
  // a gate that is destroyed before qorv.
  gate.open();
  if (engine_) engine_->stop();
  engine_.reset();
}

TwoStepEngine& TwoStepEngineFixture::make(TwoStepEngineOptions options, bool start_worker) {
  options.start_worker = start_worker;
  options.clock = &mt5.clock;
  if (!options.sleeper) {
    auto sleeper = mt5.service->sleeper();
    options.sleeper = [sleeper](double seconds) { sleeper(std::chrono::duration<double>(seconds)); };
  }
  options.calendar_base_url = "http://127.0.0.1:1";
  options.delta_hosts.binance_base_urls = {"http://127.0.0.1:1"};
  options.delta_hosts.hyperliquid_base_url = "http://127.0.0.1:1";
  options.qorv.sleeper = [](double) {};
  // A second call builds the new engine before the old one is destroyed; references from the first
  // call then dangle.
  engine_ = std::make_unique<TwoStepEngine>(config, nullptr, *mt5.bridge, temp.path() / "root", std::move(options));
  return *engine_;
}

void TwoStepEngineFixture::set_two_step(const Json& block) {
  AccountBuilder account = mt5.service->account();
  account.two_step(block);
  set_account(account);
}

void TwoStepEngineFixture::set_account(const AccountBuilder& account) {
  // A new modification time, so the bridge sees a new status file.
  mt5.clock.advance(std::chrono::milliseconds(1));
  mt5.service->set_account(account);
}

FakeMarket TwoStepEngineFixture::publish_market(TwoStepMarketFixture fixture) {
  // Overrides the caller's time so that bars and ages match the engine's clock.
  fixture.now = now();
  const Json json = two_step_snapshot(fixture).to_json();
  FakeMarket market;
  market.bid = fixture.bid;
  market.ask = fixture.ask;
  market.symbol_rules = fixture.symbol_rules;
  for (const char* frame : {"m1", "m5", "m15", "h1"}) {
    if (json.contains(frame)) market.frame_rows[frame] = json[frame];
  }
  market.extra = Json::object();
  for (const char* key : {"recent_ticks", "tick_age_seconds", "quote_age_seconds", "timestamp_utc"}) {
    if (json.contains(key)) market.extra[key] = json[key];
  }
  mt5.service->set_market(market);
  return market;
}

void TwoStepEngineFixture::answer_behind_gate(const Json& answers) {
  // Serialised now and captured by value, because the handler runs later, on a server thread.
  const std::string body = Json{{"answers", answers}}.dump();
  qorv.server().on("POST", qorv.endpoint_path(), [this, body](const RecordedRequest&) {
    gate.wait();
    return FakeResponse::json(body);
  });
}

Json TwoStepEngineFixture::history() const {
  Json lines = Json::array();
  std::istringstream in(read_file(engine_->history_path()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

}  // namespace brightloom::testing
