#pragma once
// AppParts: the factories from which the main window builds the settings, the log, the shared MT5
// bridge and every engine, in its construction order. `real()` builds the program's own engines;
// tests hand in factories over fake engines and a fake terminal.
//
// A factory that answers null leaves that engine out: the router then treats its mode or venue as
// unavailable. What a factory returns is owned jointly by the window and its workers, so an engine
// outlives every worker that still uses it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "brightloom/base/logging_setup.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/desktop/command_queue.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/updater.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom::ui {

// What every engine is built on.
struct EngineInputs {
  std::filesystem::path root;
  std::shared_ptr<Config> config;  // the shared settings record
  LoggerPtr logger;
  std::shared_ptr<Mt5Bridge> bridge;
  std::shared_ptr<ExchangeAccountStore> exchange_accounts;  // null when none was built
};

using EngineFactory = std::function<std::shared_ptr<TradingEngine>(const EngineInputs&)>;
// A hybrid executor on its own copy of the settings.
using ExecutorFactory =
    std::function<std::shared_ptr<TradingEngine>(const EngineInputs&, const std::shared_ptr<Config>& own_settings)>;
using HybridFactory = std::function<std::shared_ptr<TradingEngine>(
    const EngineInputs&, TradingEngine* martingale_executor, TradingEngine* trader_executor)>;

struct AppParts {
  std::filesystem::path root;          // the data folder
  std::filesystem::path install_root;  // product.json, the icon and mql5/
  std::function<Config(const std::filesystem::path& root)> load_settings;
  std::function<LoggerPtr(const Config& settings, const std::filesystem::path& root)> logging;
  std::function<std::shared_ptr<Mt5Bridge>(const Config& settings)> bridge;
  EngineFactory martingale;  // required
  EngineFactory pure_ai;     // required
  std::function<std::shared_ptr<ExchangeAccountStore>(const std::filesystem::path& root)> exchange_accounts;
  EngineFactory exchange_trader;
  EngineFactory exchange_martingale;
  ExecutorFactory hybrid_martingale_executor;
  ExecutorFactory hybrid_trader_executor;
  HybridFactory hybrid;
  EngineFactory two_step;
  // How long the Telegram bot waits for a command's reply.
  std::chrono::milliseconds telegram_wait = CommandQueue::DEFAULT_WAIT;
  // The update server and signer (the settings' update_base_url replaces the base URL when set;
  // real() starts from default_update_base_url(), so QUILLMARSH_UPDATE_BASE_URL moves it).
  UpdaterSettings updater;
  // The start's update check and first-run guide; off unless asked for, so test windows stay quiet.
  bool check_updates = false;
  bool first_run_guide = false;
  // How long the full exit and the window's destruction wait for the window's workers (an AI call
  // or a bridge wait may still run; engine loops have been told to stop by then).
  std::chrono::milliseconds exit_worker_wait = std::chrono::seconds(15);
  // The quit's bound: once a full exit has run this long with engines still stopping, it ends
  // anyway (the run state was saved first). The program keeps the whole quit within 10 s.
  std::chrono::milliseconds exit_bound = std::chrono::seconds(7);
  // Called on the UI thread as a full exit begins; the program arms its process-wide deadline
  // here. Empty: nothing.
  std::function<void(std::chrono::milliseconds bound, const LoggerPtr& logger)> exit_began;
  // Called on the UI thread when the bound passed with engines still stopping, after the log was
  // flushed; the program ends the process here (status 0). Empty: the window closes and the
  // stops run on by themselves.
  std::function<void()> exit_overrun;

  // The program's engines on ROOT() and INSTALL_ROOT().
  static AppParts real();
};

}  // namespace brightloom::ui
