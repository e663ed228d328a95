/*
 * Prepares a data folder, config.json and engine factories for the main window, then starts it and
 * takes it down. The constructor only fills `parts`, so a test may change them before start()
 * builds the window. When an engine factory is called, the fake it makes is also stored in the
 * shared FakeAppEngines, where the test finds it; until then that pointer is null. Use settle()
 * before checking the results of background work.
 */
#include "support/ui_fake_app.h"

#include <QCoreApplication>

#include "support/ui_checks.h"

namespace brightloom::testing {

namespace fs = std::filesystem;

FakeApp::FakeApp(const Json& settings, std::chrono::milliseconds telegram_wait)
    : root(tmp / "data"), install(tmp / "install") {
  qt_app();
  fs::create_directories(root);
  fs::create_directories(install);
  engines_->mt5 = std::make_shared<FakeMt5>();
  const fs::path terminal = engines_->mt5->data_dir;
  fs::create_directories(terminal / "MQL5");
  fs::create_directories(terminal / "config");
  write_file(tmp / "terminal64.exe", "");
  Json file = {{"mt5_executable", (tmp / "terminal64.exe").string()}, {"mt5_data_dir", terminal.string()}};
  // Applied last, so a test's own mt5_executable or mt5_data_dir replaces the fake path.
  for (const auto& [key, value] : settings.items()) file[key] = value;
  write_file(root / "config.json", file.dump(2));

  // The factories capture this pointer by value instead of `this`, so copies of them keep the
  // fakes alive by themselves.
  auto engines = engines_;
  parts.root = root;
  parts.install_root = install;
  parts.telegram_wait = telegram_wait;
  parts.load_settings = [](const fs::path& folder) { return Config::load(folder); };
  parts.logging = [logger = log_.logger()](const Config&, const fs::path&) { return logger; };
  parts.bridge = [engines](const Config&) {
    // Shares ownership of the whole FakeMt5 while pointing at its bridge, so holding the bridge
    // keeps the fake terminal alive.
    return std::shared_ptr<Mt5Bridge>(engines->mt5, engines->mt5->bridge.get());
  };
  parts.martingale = [engines](const ui::EngineInputs& in) {
    engines->config = in.config;
    engines->martingale = std::make_shared<FakeMartingaleController>(*in.config, *in.bridge);
    return std::static_pointer_cast<TradingEngine>(engines->martingale);
  };
  parts.pure_ai = [engines](const ui::EngineInputs& in) {
    engines->pure_ai = std::make_shared<FakeTraderEngine>(*in.config, *in.bridge);
    return std::static_pointer_cast<TradingEngine>(engines->pure_ai);
  };
  parts.exchange_accounts = nullptr;
  parts.exchange_trader = [engines](const ui::EngineInputs& in) {
    engines->exchange = std::make_shared<FakeExchangeTrader>(*in.config);
    return std::static_pointer_cast<TradingEngine>(engines->exchange);
  };
  parts.exchange_martingale = [engines](const ui::EngineInputs& in) {
    // A separate Config object copied from the window's, stored beside the engine that is built on
    // it.
    engines->exchange_martingale_config = std::make_shared<Config>(*in.config);
    engines->martingale_exchange = std::make_shared<FakeExchangeMartingale>(*engines->exchange_martingale_config);
    return std::static_pointer_cast<TradingEngine>(engines->martingale_exchange);
  };
  parts.hybrid_martingale_executor = [engines](const ui::EngineInputs& in, const std::shared_ptr<Config>& own) {
    engines->hybrid_martingale = std::make_shared<FakeMartingaleController>(*own, *in.bridge);
    return std::static_pointer_cast<TradingEngine>(engines->hybrid_martingale);
  };
  parts.hybrid_trader_executor = [engines](const ui::EngineInputs& in, const std::shared_ptr<Config>& own) {
    engines->hybrid_trader = std::make_shared<FakeTraderEngine>(*own, *in.bridge);
    return std::static_pointer_cast<TradingEngine>(engines->hybrid_trader);
  };
  parts.hybrid = [engines](const ui::EngineInputs& in, TradingEngine* martingale, TradingEngine* trader) {
    engines->hybrid = std::make_shared<FakeHybridEngine>(*in.config, *in.bridge, martingale, trader);
    return std::static_pointer_cast<TradingEngine>(engines->hybrid);
  };
  parts.two_step = [engines](const ui::EngineInputs& in) {
    engines->two_step = std::make_shared<FakeTwoStepEngine>(*in.config, *in.bridge);
    return std::static_pointer_cast<TradingEngine>(engines->two_step);
  };
}

FakeApp::~FakeApp() {
  // Workers get up to 10 seconds to finish, and boxes close, while the window still exists. The
  // QPointer yields null after a full exit, and deleting null does nothing.
  if (workers_) workers_->wait_idle(std::chrono::seconds(10));
  close_boxes();
  delete app_.data();
  QCoreApplication::processEvents();
}

ui::App& FakeApp::start() {
  app_ = new ui::App(parts);
  workers_ = app_->workers();
  return *app_;
}

bool FakeApp::settle(std::chrono::milliseconds limit) {
  if (!workers_) return true;
  const bool idle = pump_until([this] { return workers_->running() == 0; }, limit);
  // Two rounds, because an event handled in the first may post another.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  return idle;
}

QString FakeApp::var(const std::string& key) const { return app_ ? app_->vars().get(key) : QString(); }

}  // namespace brightloom::testing
