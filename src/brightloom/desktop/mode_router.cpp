#include "brightloom/desktop/mode_router.h"

#include <system_error>
#include <utility>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge_protocol.h"

namespace brightloom {

namespace {

std::string activity_text(const OwnedActivity& activity) {
  return std::to_string(activity.positions) + "个持仓、" + std::to_string(activity.orders) + "个挂单";
}

}  // namespace

bool mt5_configuration_available(const Config& settings) {
  try {
    std::error_code error;
    const std::filesystem::path executable = settings.get(keys::mt5_executable);
    const std::filesystem::path data_dir = settings.get(keys::mt5_data_dir);
    if (executable.empty() || data_dir.empty()) return false;
    return std::filesystem::is_regular_file(executable, error) &&
           std::filesystem::is_directory(data_dir / "MQL5", error) &&
           std::filesystem::is_directory(data_dir / "config", error);
  } catch (...) {
    return false;
  }
}

std::string settings_venue_for(const Config& settings) {
  std::string venue = settings.get(keys::pure_ai_venue);
  if (venue.empty()) venue = VENUE_MT5;
  if (venue == VENUE_MT5 && !mt5_configuration_available(settings)) venue = VENUE_EXCHANGE;
  return venue;
}

std::string next_mode(std::string_view mode) {
  if (mode == MODE_MARTINGALE) return std::string(MODE_PURE_AI);
  if (mode == MODE_PURE_AI) return std::string(MODE_HYBRID);
  if (mode == MODE_HYBRID) return std::string(MODE_TWO_STEP);
  return std::string(MODE_MARTINGALE);
}

ModeRouter::ModeRouter(std::filesystem::path root, TradingEngine& martingale, TradingEngine& pure_ai,
                       TradingEngine* exchange, TradingEngine* martingale_exchange, TradingEngine* hybrid,
                       TradingEngine* two_step)
    : root_(std::move(root)),
      path_(active_mode_path(root_)),
      martingale_(martingale),
      pure_ai_(pure_ai),
      exchange_(exchange),
      martingale_exchange_(martingale_exchange),
      hybrid_(hybrid),
      two_step_(two_step),
      active_mode_(MODE_PURE_AI) {
  load_active_mode();
  switch_off_inactive(active_mode());
}

void ModeRouter::load_active_mode() {
  Json file;
  try {
    file = parse_json(read_text_file(path_));
  } catch (const Error&) {
    file = nullptr;
  }
  if (!file.is_object()) {
    // Missing, unreadable, not JSON or not an object: start in the default mode and record it.
    save(std::string(MODE_PURE_AI));
    return;
  }
  const std::string mode = loose::text(loose::member(file, "active_mode"));
  // An unknown value (case matters) is left in the file as it is.
  if (is_trading_mode(mode)) {
    std::lock_guard lock(mode_mutex_);
    active_mode_ = mode;
  }
}

void ModeRouter::save(const std::string& mode) {
  AtomicWriteOptions options;
  options.temp_path = path_.parent_path() / "active_mode.tmp";
  Json record = Json::object();
  record["active_mode"] = mode;
  try {
    write_json_atomic(path_, record, loose::kIndented, options);
  } catch (const OSError& error) {
    // The window shows this text: it names the file and the cause in words the user can act on.
    throw OSError("无法保存当前模式：data/" + path_.filename().string() + "写入失败（" + file_error_reason(error.code()) +
                      "），请检查数据目录",
                  error.code(), std::current_exception());
  }
}

void ModeRouter::switch_off_inactive(const std::string& mode) {
  auto off = [](TradingEngine* engine) {
    if (engine) engine->switch_off();
  };
  auto disable = [](TradingEngine* engine) {
    if (engine) engine->disable();
  };
  const bool martingale_active = mode == MODE_MARTINGALE;
  const bool trader_active = mode == MODE_PURE_AI;
  if (!martingale_active) {
    off(&martingale_);
    off(martingale_exchange_);
  }
  if (!trader_active) {
    off(&pure_ai_);
    off(exchange_);
  }
  // The hybrid engine's own disable would disable its martingale executor, which records a safe
  // exit of that executor's ladders: nobody asked for one at start, so flags only.
  if (mode != MODE_HYBRID && hybrid_) {
    off(hybrid_);
    if (auto* executors = capability<HybridExecutors>(hybrid_)) {
      off(executors->martingale_executor());
      off(executors->trader_executor());
    }
  }
  // The two-step engine never restores its flag; its disable sets its stopped state.
  if (mode == MODE_TWO_STEP) disable(two_step_);
}

std::string ModeRouter::active_mode() const {
  std::lock_guard lock(mode_mutex_);
  return active_mode_;
}

bool ModeRouter::martingale_on_exchange() {
  return martingale_exchange_ && martingale_.settings().get(keys::martingale_venue) == VENUE_EXCHANGE;
}

bool ModeRouter::trader_on_exchange() {
  return exchange_ && pure_ai_.settings().get(keys::pure_ai_venue) == VENUE_EXCHANGE;
}

TradingEngine& ModeRouter::route(const std::string& mode) {
  if (mode == MODE_MARTINGALE) return martingale_on_exchange() ? *martingale_exchange_ : martingale_;
  if (mode == MODE_HYBRID && hybrid_) return *hybrid_;
  if (mode == MODE_TWO_STEP && two_step_) return *two_step_;
  return trader_on_exchange() ? *exchange_ : pure_ai_;
}

TradingEngine& ModeRouter::controller() { return route(active_mode()); }

EngineState ModeRouter::state() { return controller().engine_state(); }

bool ModeRouter::mt5_available() { return mt5_configuration_available(pure_ai_.settings()); }

AccountState ModeRouter::fresh_mt5_snapshot(TradingEngine* preferred) {
  // Every MT5 engine shares one mailbox client; any of them reaches it.
  for (TradingEngine* engine : {preferred, &pure_ai_, &martingale_, two_step_, hybrid_}) {
    auto* attached = capability<Mt5Attached>(engine);
    if (!attached) continue;
    Mt5Bridge& bridge = attached->mt5_bridge();
    // The command-grade read, never the debounced display read, which may still show an order the
    // user has just cancelled; the display read only when the fresh one fails.
    try {
      return bridge.read_fresh_state();
    } catch (const std::exception&) {
      return bridge.read_state();
    }
  }
  return AccountState{};
}

ModeRouter::Mt5View ModeRouter::martingale_view() {
  // The expert advisor's close path acts on the whole terminal, so there every trade counts.
  return martingale_.settings().get(keys::martingale_execution_mode) == "ai_pending" ? Mt5View::kAiPendingMartingale
                                                                                     : Mt5View::kAccountWide;
}

OwnedActivity ModeRouter::owned_mt5_activity(const AccountState& account, Mt5View view) {
  if (!account.online) return {};
  switch (view) {
    case Mt5View::kTrader:
      return trader_activity(account);
    case Mt5View::kAiPendingMartingale:
      return ai_pending_martingale_activity(account);
    case Mt5View::kAccountWide:
      break;
  }
  return account_wide_activity(account);
}

OwnedActivity ModeRouter::active_owned_activity() {
  const std::string mode = active_mode();
  if (mode == MODE_TWO_STEP) {
    // An offline snapshot owns nothing, whatever blocks a stale status file still carries.
    const AccountState account = fresh_mt5_snapshot(two_step_);
    return account.online ? two_step_activity(account) : OwnedActivity{};
  }
  if (mode == MODE_HYBRID) {
    if (!hybrid_) return {};
    try {
      auto* attached = capability<Mt5Attached>(hybrid_);
      if (!attached) return UNCONFIRMED_ACTIVITY;
      const AccountState account = attached->mt5_bridge().read_fresh_state();
      // Unlike the MT5 paths, an offline snapshot counts as busy here.
      if (!account.online || !has_hybrid_activity_views(account)) return UNCONFIRMED_ACTIVITY;
      const OwnedActivity ladders = hybrid_martingale_activity(account);
      const OwnedActivity trader = hybrid_trader_activity(account);
      return {ladders.positions + trader.positions, ladders.orders + trader.orders};
    } catch (const std::exception&) {
      return UNCONFIRMED_ACTIVITY;
    }
  }
  if (mode == MODE_MARTINGALE) {
    if (martingale_on_exchange()) {
      try {
        auto* account = capability<ExchangeMartingaleAccount>(martingale_exchange_);
        auto fresh = account ? account->read_exchange_fresh_state() : std::nullopt;
        if (!fresh) return UNCONFIRMED_ACTIVITY;
        return account_wide_activity(*fresh);
      } catch (const std::exception&) {
        return UNCONFIRMED_ACTIVITY;
      }
    }
    return owned_mt5_activity(fresh_mt5_snapshot(&martingale_), martingale_view());
  }
  if (trader_on_exchange()) {
    auto* reads = capability<ExchangeTraderActivity>(exchange_);
    try {
      if (reads) {
        if (auto activity = reads->exchange_activity()) return *activity;
      }
    } catch (const std::exception&) {
      return UNCONFIRMED_ACTIVITY;
    }
  }
  return owned_mt5_activity(fresh_mt5_snapshot(&pure_ai_), Mt5View::kTrader);
}

void ModeRouter::switch_mode(const std::string& mode) {
  if (!is_trading_mode(mode)) throw ValueError("未知交易模式");
  std::lock_guard serial(switch_mutex_);
  const std::string current = active_mode();
  if (mode == current) return;

  // Every engine's flag counts, not only the active mode's.
  for (TradingEngine* engine : {&martingale_, martingale_exchange_, &pure_ai_, hybrid_, two_step_}) {
    if (engine && engine->is_enabled()) throw RuntimeError("请先关闭当前模式的智能交易，再切换模式");
  }
  if (exchange_ && exchange_->is_enabled()) throw RuntimeError("请先关闭交易员模式 · 交易所智能交易，再切换模式");

  const AccountState account = fresh_mt5_snapshot(current == MODE_MARTINGALE ? &martingale_ : &pure_ai_);
  if (current == MODE_MARTINGALE) {
    // Judge the controller the mode is routed to: without an exchange controller that is the MT5 one.
    const bool exchange_venue = martingale_on_exchange();
    if (!exchange_venue && account.online) {
      const Mt5View view = martingale_view();
      const OwnedActivity owned = owned_mt5_activity(account, view);
      if (owned.any()) {
        throw RuntimeError(std::string(view == Mt5View::kAiPendingMartingale ? "AI马丁" : "马丁EA") + "仍有" +
                           activity_text(owned) + "，不能从马丁模式切换");
      }
    }
    if (exchange_venue) {
      auto* reads = capability<ExchangeMartingaleAccount>(martingale_exchange_);
      std::optional<AccountState> fresh;
      if (reads) fresh = reads->read_exchange_fresh_state();  // its error reaches the caller unchanged
      if (!fresh) throw RuntimeError("交易所马丁状态暂时无法确认，请稍后重试");
      if (fresh->online && account_wide_activity(*fresh).any()) {
        throw RuntimeError("交易所马丁仍有持仓或挂单，请先清空后再切换模式");
      }
    }
  } else if (current == MODE_PURE_AI) {
    if (!trader_on_exchange()) {
      const OwnedActivity owned = owned_mt5_activity(account, Mt5View::kTrader);
      if (owned.any()) throw RuntimeError("交易员模式仍有" + activity_text(owned) + "，不能切换模式");
    } else if (auto* reads = capability<ExchangeTraderActivity>(exchange_)) {
      std::optional<OwnedActivity> owned;
      try {
        owned = reads->exchange_activity();
      } catch (const std::exception& error) {
        throw RuntimeError(std::string("交易所状态暂时无法确认，不能切换模式：") + error.what());
      }
      if (owned && owned->any()) throw RuntimeError("交易所仍有持仓或挂单，不能切换模式");
    }
  }
  // Hybrid and two-step: once their engines are off, what they still hold does not block.

  // The file first: the engine loops follow the file, so memory must never run ahead of it.
  save(mode);
  std::lock_guard lock(mode_mutex_);
  active_mode_ = mode;
}

void ModeRouter::require_venue_engine(const std::string& mode) {
  // Without the venue's engine the MT5 engine must not trade in its place.
  if (mode == MODE_MARTINGALE && !martingale_exchange_ &&
      martingale_.settings().get(keys::martingale_venue) == VENUE_EXCHANGE) {
    throw RuntimeError("交易所马丁暂不可用，请重新安装官方最新版");
  }
  if (mode == MODE_PURE_AI && !exchange_ && pure_ai_.settings().get(keys::pure_ai_venue) == VENUE_EXCHANGE) {
    throw RuntimeError("交易员模式 · 交易所暂不可用，请重新安装官方最新版");
  }
}

void ModeRouter::enable_smart() {
  const std::string mode = active_mode();
  require_venue_engine(mode);
  if (mode == MODE_HYBRID) {
    if (!hybrid_) throw RuntimeError("混合模式暂不可用，请重新安装官方最新版");
    hybrid_->enable();
    return;
  }
  if (mode == MODE_TWO_STEP) {
    if (!two_step_) throw RuntimeError("2step模式未初始化");
    two_step_->enable();
    return;
  }
  if (mode == MODE_MARTINGALE && martingale_on_exchange()) {
    martingale_exchange_->enable();
    return;
  }
  TradingEngine& engine = route(mode);
  if (&engine == &martingale_ || &engine == &pure_ai_) {
    if (!mt5_available()) {
      throw RuntimeError("当前未配置MT5。请选择交易员模式的币圈交易所，或先在设置中配置MT5。");
    }
  }
  engine.enable();
}

void ModeRouter::disable_smart() {
  const std::string mode = active_mode();
  if (mode == MODE_HYBRID) {
    if (hybrid_) hybrid_->disable();
    return;
  }
  if (mode == MODE_TWO_STEP) {
    if (two_step_) two_step_->disable();
    return;
  }
  route(mode).disable();
}

Json ModeRouter::open_mt5() {
  const std::string mode = active_mode();
  require_venue_engine(mode);
  if (mode == MODE_HYBRID) {
    auto* executors = capability<HybridExecutors>(hybrid_);
    if (!executors || !executors->execution_available()) throw RuntimeError("混合模式执行器未就绪，请检查MT5配置");
    if (TradingEngine* trader = executors->trader_executor()) trader->open_venue();
    auto* attached = capability<Mt5Attached>(hybrid_);
    return account_state_to_json(attached ? attached->mt5_bridge().read_fresh_state() : AccountState{});
  }
  if (mode == MODE_MARTINGALE && martingale_on_exchange()) return martingale_exchange_->open_venue();
  if (mode == MODE_PURE_AI && trader_on_exchange()) return exchange_->open_venue();
  if (!mt5_available()) throw RuntimeError("当前未配置MT5，因此无法打开MT5交易端；币圈交易所连接不受影响。");
  // The MT5 martingale controller starts the terminal for every MT5 mode.
  return martingale_.open_venue();
}

Json ModeRouter::request_safe_exit(const SafeExitRequest& request) {
  const std::string mode = active_mode();
  if (mode == MODE_HYBRID) {
    // The hybrid engine's own exit: it switches itself off and closes its plan gate before it asks
    // either executor, so no cycle hands out a new plan meanwhile. Without a hybrid engine nobody
    // is asked: the trader engine's positions are not the hybrid's.
    if (hybrid_) return hybrid_->safe_exit(request);
    return Json{{"action", "SAFE_EXIT"}, {"reason", request.reason}, {"results", Json::array()}};
  }
  if (mode == MODE_TWO_STEP && !two_step_) throw RuntimeError("2step模式未初始化");
  TradingEngine& engine = route(mode);
  if (mode == MODE_MARTINGALE) return engine.safe_exit(request);
  // The trader and two-step engines take no reason.
  return engine.safe_exit(SafeExitRequest{});
}

EngineState ModeRouter::refresh() { return controller().refresh_step(); }

void ModeRouter::set_analysis_only(bool on) {
  for (TradingEngine* engine : {&martingale_, &pure_ai_, exchange_, martingale_exchange_, hybrid_, two_step_}) {
    if (engine) engine->set_analysis_only(on);
  }
}

}  // namespace brightloom
