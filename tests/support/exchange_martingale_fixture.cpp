/*
 * Prepares a martingale controller that runs against fake venues and a fake AI provider on one
 * simulated clock. The constructor writes the provider file and the configuration; make_controller
 * then builds the controller from controller_options, and refresh_now and scope_runtime_record
 * work on that controller. The sleepers move the clock or return at once, so they cost a test no
 * real waiting.
 */
#include "support/exchange_martingale_fixture.h"

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::testing {

namespace {
constexpr const char* kAiKey = "sk-exchange-martingale-test-7d21";
}  // namespace

// sink is declared before logger in the struct, so it already exists when the logger is built on
// it.
ExchangeMartingaleFixture::ExchangeMartingaleFixture(std::string venue)
    : ExchangeEngineFixture(std::move(venue)), logger(std::make_shared<spdlog::logger>("exchange-martingale", sink)) {
  logger->set_level(spdlog::level::trace);
  write_provider_file(root(), fake_provider_settings(ai_provider, kAiKey));
  config.set(keys::martingale_venue, "exchange");
  config.set(keys::martingale_exchange_account_id, account_id);
  config.set(keys::martingale_exchange_symbol, symbol);
  config.set(keys::dry_run, false);
  set_active_mode("martingale");
  advance(0);
}

// The controller's options point at members such as backoff, formats and the clock, so it goes
// first, while they still exist.
ExchangeMartingaleFixture::~ExchangeMartingaleFixture() { drop_controller(); }

ExchangeMartingaleControllerOptions ExchangeMartingaleFixture::controller_options() {
  ExchangeMartingaleControllerOptions options;
  martingale::ControllerOptions& base = options.controller;
  base.data_root = root();
  base.clock = &clock;
  // A controller sleep advances the simulated clock, while the client sleepers below return at
  // once and leave the time as it is.
  base.sleeper = [this](double seconds) { advance(seconds); };
  ProviderClientOptions client;
  client.data_root = root();
  client.clock = &clock;
  client.sleeper = [](double) {};
  client.backoff = &backoff;
  client.format_cache = &formats;
  base.ai.client = std::make_shared<ProviderClient>(client);
  base.ai.clock = &clock;
  // Hosts that have no fake here point at an unused loopback port, so a request fails locally
  // instead of reaching a real service.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
  base.ai.calendar_base_url = closed;
  base.external_market_base_url = closed;
  base.delta_hosts.binance_base_urls = {closed};
  base.delta_hosts.hyperliquid_base_url = closed;
  options.bridge.clock = &clock;
  options.bridge.binance.base_urls = binance.base_urls();
  options.bridge.binance.clock = &clock;
  options.bridge.binance.rate_limits = &limits;
  options.bridge.binance.sleeper = [](double) {};
  options.bridge.okx.region_bases = {{"global", okx_venue.base_urls()}};
  options.bridge.okx.clock = &clock;
  options.bridge.okx.rate_limits = &limits;
  options.bridge.okx.sleeper = [](double) {};
  return options;
}

ExchangeMartingaleController& ExchangeMartingaleFixture::make_controller() {
  drop_controller();
  controller_ = std::make_unique<ExchangeMartingaleController>(config, logger, *store, controller_options());
  return *controller_;
}

void ExchangeMartingaleFixture::set_beijing(int year, int month, int day, int hour, int minute) {
  set_time(from_beijing(year, month, day, hour, minute));
}

std::size_t ExchangeMartingaleFixture::venue_requests() const {
  return okx_venue.requests().size() + binance.requests().size();
}

// make_controller must have run first, because controller_ is used directly.
martingale::RuntimeState ExchangeMartingaleFixture::refresh_now() {
  advance(5);  // past the clients' short read caches
  controller_->exchange_bridge().read_fresh_state();
  return controller_->refresh();
}

Json ExchangeMartingaleFixture::scope_runtime_record() const {
  const auto scope = controller_ ? controller_->exchange_bridge().scope() : std::nullopt;
  if (!scope) return nullptr;
  return try_read_json(scope->data_root() / martingale::RUNTIME_STATE_FILE).value_or(Json(nullptr));
}

}  // namespace brightloom::testing
