#include "ui/app_parts.h"

#include <utility>

#include "brightloom/exchange/exchange_martingale_controller.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/hybrid/hybrid_engine.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/two_step/engine.h"

namespace brightloom::ui {

namespace {

// The martingale controller keeps references to its settings and venue; both live beside it.
struct MartingaleHolder {
  std::shared_ptr<Config> settings;
  std::shared_ptr<Mt5Bridge> bridge;
  martingale::Mt5MartingaleBridge venue;
  martingale::Controller controller;

  MartingaleHolder(std::shared_ptr<Config> settings_, const EngineInputs& in, std::string runtime_mode)
      : settings(std::move(settings_)),
        bridge(in.bridge),
        venue(*bridge),
        controller(*settings, in.logger, &venue, std::move(runtime_mode), options_for(in.root)) {}

  static martingale::ControllerOptions options_for(const std::filesystem::path& root) {
    martingale::ControllerOptions options;
    options.data_root = root;
    return options;
  }
};

std::shared_ptr<TradingEngine> martingale_controller(std::shared_ptr<Config> settings, const EngineInputs& in,
                                                     std::string runtime_mode) {
  auto holder = std::make_shared<MartingaleHolder>(std::move(settings), in, std::move(runtime_mode));
  return std::shared_ptr<TradingEngine>(holder, &holder->controller);
}

std::shared_ptr<TradingEngine> trader_engine(std::shared_ptr<Config> settings, const EngineInputs& in,
                                             std::string scope_mode) {
  pure_ai::PureAIEngineOptions options;
  options.root = in.root;
  return std::make_shared<pure_ai::PureAIEngine>(std::move(settings), in.logger, nullptr, in.bridge,
                                                 std::move(scope_mode), std::move(options));
}

struct TwoStepHolder {
  std::shared_ptr<Config> settings;
  std::shared_ptr<Mt5Bridge> bridge;
  two_step::TwoStepEngine engine;

  explicit TwoStepHolder(const EngineInputs& in)
      : settings(in.config), bridge(in.bridge), engine(*settings, in.logger, *bridge, in.root) {}
};

// The exchange trader keeps its settings and account store alive with it.
struct ExchangeTraderHolder {
  std::shared_ptr<Config> settings;
  std::shared_ptr<ExchangeAccountStore> accounts;
  qorv_exchange::ExchangeEngine engine;

  explicit ExchangeTraderHolder(const EngineInputs& in)
      : settings(in.config),
        accounts(in.exchange_accounts),
        engine(in.root, *settings, in.logger, *accounts, options_for(*settings)) {}

  static ExchangeEngineOptions options_for(const Config& settings) {
    ExchangeEngineOptions options;
    apply_exchange_base_urls(settings, options.okx, options.binance);
    return options;
  }
};

// The exchange martingale controller copies the settings and keeps the account store alive with it.
struct ExchangeMartingaleHolder {
  std::shared_ptr<ExchangeAccountStore> accounts;
  ExchangeMartingaleController controller;

  explicit ExchangeMartingaleHolder(const EngineInputs& in)
      : accounts(in.exchange_accounts),
        controller(*in.config, in.logger, *accounts, options_for(in.root, *in.config)) {}

  static ExchangeMartingaleControllerOptions options_for(const std::filesystem::path& root, const Config& settings) {
    ExchangeMartingaleControllerOptions options;
    options.controller.data_root = root;
    apply_exchange_base_urls(settings, options.bridge.okx, options.bridge.binance);
    return options;
  }
};

}  // namespace

AppParts AppParts::real() {
  AppParts parts;
  parts.root = ROOT();
  parts.install_root = INSTALL_ROOT();
  parts.check_updates = true;
  parts.updater.base_url = default_update_base_url();
  parts.first_run_guide = true;
  parts.load_settings = [](const std::filesystem::path& root) { return Config::load(root); };
  parts.logging = [](const Config& settings, const std::filesystem::path& root) {
    return configure_logging(root, settings.get(keys::log_max_bytes),
                             static_cast<int>(settings.get(keys::log_backup_count)));
  };
  parts.bridge = [](const Config& settings) { return std::make_shared<Mt5Bridge>(settings.get(keys::mt5_data_dir)); };
  parts.martingale = [](const EngineInputs& in) {
    return martingale_controller(in.config, in, std::string(martingale::RUNTIME_MODE_MARTINGALE));
  };
  parts.pure_ai = [](const EngineInputs& in) { return trader_engine(in.config, in, {}); };
  parts.exchange_accounts = [](const std::filesystem::path& root) {
    return std::make_shared<ExchangeAccountStore>(root);
  };
  parts.exchange_trader = [](const EngineInputs& in) {
    if (!in.exchange_accounts) return std::shared_ptr<TradingEngine>();
    auto holder = std::make_shared<ExchangeTraderHolder>(in);
    holder->engine.start();
    return std::shared_ptr<TradingEngine>(holder, &holder->engine);
  };
  parts.exchange_martingale = [](const EngineInputs& in) {
    if (!in.exchange_accounts) return std::shared_ptr<TradingEngine>();
    auto holder = std::make_shared<ExchangeMartingaleHolder>(in);
    return std::shared_ptr<TradingEngine>(holder, &holder->controller);
  };
  parts.hybrid_martingale_executor = [](const EngineInputs& in, const std::shared_ptr<Config>& own) {
    return martingale_controller(own, in, std::string(martingale::RUNTIME_MODE_HYBRID));
  };
  parts.hybrid_trader_executor = [](const EngineInputs& in, const std::shared_ptr<Config>& own) {
    return trader_engine(own, in, "hybrid");
  };
  parts.hybrid = [](const EngineInputs& in, TradingEngine* martingale_executor, TradingEngine* trader_executor) {
    return std::make_shared<HybridEngine>(in.config, in.logger, in.bridge, in.root, HybridRequester{},
                                          hybrid_martingale_executor_for(martingale_executor),
                                          hybrid_trader_executor_for(trader_executor));
  };
  parts.two_step = [](const EngineInputs& in) {
    auto holder = std::make_shared<TwoStepHolder>(in);
    return std::shared_ptr<TradingEngine>(holder, &holder->engine);
  };
  return parts;
}

}  // namespace brightloom::ui
