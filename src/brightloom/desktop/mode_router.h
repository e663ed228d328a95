#pragma once
// ModeRouter: the one gate between the user's side (window, Telegram bot, assistant) and the six
// engines. It keeps the active strategy mode in `active_mode.json`, picks the engine for the mode
// and the configured venue, refuses a mode switch while trading is on or while the active engine
// still owns positions or orders, and forwards every control operation to the routed engine.
//
// Venues are read afresh from the engines' settings on every call, so a venue saved in the
// settings window moves the routing without telling the router. The router is the file's only
// writer; the engine loops read it themselves, so a switch reaches them within one loop turn.
//
// Threads: the router runs on the UI thread, the enable workers, the refresh workers and the bot's
// thread at once. The active mode sits under a small lock and readers get a copy; switches are
// serialised among themselves. No engine call runs under the mode lock, and each engine guards its
// own operations, so a switch and an enable on another thread are not atomic together (the
// window's controls keep them apart).

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

// Whether MT5 is set up: `mt5_executable` names an existing file and the folder `mt5_data_dir`
// holds both an `MQL5` and a `config` folder. Any error gives false.
bool mt5_configuration_available(const Config& settings);
// The trader venue the settings window shows: `pure_ai_venue` (empty: "mt5"), except that "mt5"
// becomes "exchange" when MT5 is not set up.
std::string settings_venue_for(const Config& settings);
// The window's mode toggle: martingale -> pure_ai -> hybrid -> two_step -> martingale; any other
// value is followed by martingale.
std::string next_mode(std::string_view mode);

class ModeRouter {
 public:
  // `martingale` (MT5 controller) and `pure_ai` (MT5 trader) are required; the others may be null
  // and are then skipped by every operation. All engines must outlive the router. Reads or creates
  // `active_mode.json` in `root`/data and switches off the engines of the other modes. Throws the
  // OSError kind when the file has to be written and cannot be.
  ModeRouter(std::filesystem::path root, TradingEngine& martingale, TradingEngine& pure_ai,
             TradingEngine* exchange = nullptr, TradingEngine* martingale_exchange = nullptr,
             TradingEngine* hybrid = nullptr, TradingEngine* two_step = nullptr);
  ModeRouter(const ModeRouter&) = delete;
  ModeRouter& operator=(const ModeRouter&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }
  // A copy of the active mode.
  std::string active_mode() const;

  // The engine serving the active mode and venue.
  TradingEngine& controller();
  // A copy of the routed engine's state.
  EngineState state();
  // The MT5 configuration test on the trader engine's settings.
  bool mt5_available();
  // What the active engine owns now, from a fresh read; unconfirmable reads count as (1, 1).
  OwnedActivity active_owned_activity();

  // Checks, then writes `active_mode.json` and only then changes the active mode. Throws
  // ValueError "未知交易模式" for a value outside the four, RuntimeError with a Chinese sentence
  // for a refusal, the exchange martingale's read error unchanged, and the OSError kind of a failed
  // write (the old mode then stays, in memory and in the file).
  void switch_mode(const std::string& mode);

  // Forwarded controls; an engine's own errors pass through unchanged. Enabling and opening a
  // mode whose venue is an exchange without its engine are refused.
  void enable_smart();
  void disable_smart();
  Json open_mt5();
  // Hybrid mode: the hybrid engine's safe_exit (it ends hybrid trading, then asks both executors),
  // {action "SAFE_EXIT", reason, results: one entry per executor asked}. Every other mode: the
  // routed engine's own safe_exit, which ends that engine's trading once the exit is done.
  Json request_safe_exit(const SafeExitRequest& request);
  EngineState refresh();
  // On all six engines, in order: MT5 martingale, MT5 trader, exchange trader, exchange
  // martingale, hybrid, two-step. Writing `config.json` is the caller's task.
  void set_analysis_only(bool on);

  TradingEngine& martingale() { return martingale_; }
  TradingEngine& pure_ai() { return pure_ai_; }
  TradingEngine* exchange() { return exchange_; }
  TradingEngine* martingale_exchange() { return martingale_exchange_; }
  TradingEngine* hybrid() { return hybrid_; }
  TradingEngine* two_step() { return two_step_; }

 private:
  void load_active_mode();
  void save(const std::string& mode);
  void switch_off_inactive(const std::string& mode);
  bool martingale_on_exchange();
  bool trader_on_exchange();
  TradingEngine& route(const std::string& mode);
  // Throws the worded refusal when the mode's configured venue is an exchange without its engine.
  void require_venue_engine(const std::string& mode);
  AccountState fresh_mt5_snapshot(TradingEngine* preferred);
  enum class Mt5View { kTrader, kAiPendingMartingale, kAccountWide };
  // The martingale controller's view: its AI-pending ladders, or the whole account in EA execution.
  Mt5View martingale_view();
  static OwnedActivity owned_mt5_activity(const AccountState& account, Mt5View view);

  std::filesystem::path root_;
  std::filesystem::path path_;
  TradingEngine& martingale_;
  TradingEngine& pure_ai_;
  TradingEngine* exchange_;
  TradingEngine* martingale_exchange_;
  TradingEngine* hybrid_;
  TradingEngine* two_step_;

  mutable std::mutex mode_mutex_;
  std::string active_mode_;
  std::mutex switch_mutex_;
};

}  // namespace brightloom
