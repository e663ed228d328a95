#pragma once
// The main window over fake engines: a data folder with config.json, an install folder, a fake
// MT5 terminal (FakeMt5) and AppParts whose factories build the fake engines on the window's own
// settings, so tests see what the window does to the engines and the window's texts.
// UI thread only, except the engines, which are thread-safe.

#include <chrono>
#include <filesystem>
#include <memory>

#include <QPointer>

#include "brightloom/base/loose.h"
#include "support/captured_log.h"
#include "support/fake_bridge_service.h"
#include "support/fake_engines.h"
#include "support/temp_dir.h"
#include "ui/app.h"

namespace brightloom::testing {

// What the factories built, kept alive past the window for checks.
struct FakeAppEngines {
  std::shared_ptr<FakeMt5> mt5;
  std::shared_ptr<Config> config;  // the window's shared settings
  std::shared_ptr<Config> exchange_martingale_config;
  std::shared_ptr<FakeMartingaleController> martingale;
  std::shared_ptr<FakeTraderEngine> pure_ai;
  std::shared_ptr<FakeExchangeTrader> exchange;
  std::shared_ptr<FakeExchangeMartingale> martingale_exchange;
  std::shared_ptr<FakeMartingaleController> hybrid_martingale;
  std::shared_ptr<FakeTraderEngine> hybrid_trader;
  std::shared_ptr<FakeHybridEngine> hybrid;
  std::shared_ptr<FakeTwoStepEngine> two_step;
};

class FakeApp {
 public:
  // `settings` are written to config.json beside the fake terminal's paths.
  explicit FakeApp(const Json& settings = Json::object(),
                   std::chrono::milliseconds telegram_wait = std::chrono::milliseconds(2000));
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  // Builds the window (not shown).
  ui::App& start();
  // Null once a full exit destroyed it.
  ui::App* app() const { return app_.data(); }
  ui::App& window() const { return *app_; }
  FakeAppEngines& engines() { return *engines_; }
  CapturedLog& log() { return log_; }
  // Waits until no worker of the window runs and the hand-backs ran.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  QString var(const std::string& key) const;

  TempDir tmp;
  std::filesystem::path root;
  std::filesystem::path install;
  ui::AppParts parts;

 private:
  std::shared_ptr<FakeAppEngines> engines_ = std::make_shared<FakeAppEngines>();
  CapturedLog log_;
  QPointer<ui::App> app_;
  std::optional<ui::Workers> workers_;
};

}  // namespace brightloom::testing
