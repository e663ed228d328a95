#pragma once
// ExchangeMartingaleController: the martingale controller bound to one Binance USD-M or OKX
// account. It is the MT5 `Controller` (state machine, analysis, ladder planning, monitoring, AI4
// reviews, safe exit), always in AI-pending execution, with an ExchangeMartingaleBridge in place
// of the terminal's mailbox. Only what depends on the venue changes: its settings are an own copy
// (execution "ai_pending", the exchange symbol as trading symbol), "opening the terminal" connects
// the exchange account and binds its scope, there is no terminal to stop, crypto perpetuals are in
// session around the clock, and `stop` switches trading off without touching the exchange (a live
// ladder keeps its saved flag, so the next start manages it again).
//
// It follows the user's venue choice (`martingale_venue` of the shared settings it was built or
// last reconfigured with): while that is not the exchange, a smart flag restored from a run-state
// file stays off, `enable_smart` refuses and a reconfiguration does not connect. A ladder or exit
// saved on the chosen exchange scope is connected and taken up again at construction.
//
// Threads: as the base. The refresh runs on the window's refresh worker; enable, connect and the
// "exchange-martingale-connect" worker (reconnection of `reconfigure`, resumption at start) run
// on their own workers. Connect's network work runs outside the controller lock unless the caller
// already holds it (the refresh does); binding the scope and loading its state take it. Workers
// are joined by the destructor. Once `stop` is asked, the own workers' requests end and the bridge
// sends no new ladder level.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "brightloom/base/logging_setup.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

inline constexpr std::string_view EXCHANGE_MARTINGALE_RUNNING =
    "马丁交易所智能交易运行中，关闭后才能修改场所或品种";
inline constexpr std::string_view EXCHANGE_MARTINGALE_READY = "交易所API在线，马丁模式已准备（AI挂单模式）";
inline constexpr std::string_view EXCHANGE_MARTINGALE_CONNECT_FAILED = "交易所连接失败：";  // + error text
// A restored smart flag while the user's martingale venue is not the exchange.
inline constexpr std::string_view EXCHANGE_MARTINGALE_VENUE_NOT_CHOSEN =
    "马丁执行场所当前不是交易所：已恢复的交易所马丁智能交易开关不生效，保持关闭";
inline constexpr std::string_view EXCHANGE_MARTINGALE_ENABLE_WRONG_VENUE =
    "马丁执行场所当前不是交易所，不能开启交易所马丁智能交易；请先在设置中选择交易所场所";
inline constexpr std::string_view EXCHANGE_MARTINGALE_NOT_CONNECTED_MT5 = "马丁执行场所为MT5，交易所马丁未连接";
// Start-up with a ladder or exit saved on the chosen exchange scope.
inline constexpr std::string_view EXCHANGE_MARTINGALE_RESUMING = "检测到上次运行留下的交易所马丁阶梯，正在连接交易所继续管理";
inline constexpr std::string_view EXCHANGE_MARTINGALE_RESUMED = "已重新连接交易所，继续管理上次运行留下的马丁阶梯";
// Taken up beside orders or volume of the symbol that are not the ladder's.
inline constexpr std::string_view EXCHANGE_MARTINGALE_RESUMED_BESIDE_USER =
    "已重新连接交易所，接管上次运行留下的马丁阶梯：只管理程序自己的挂单和仓位，该品种上用户自己的挂单和仓位保持不动";
inline constexpr std::string_view EXCHANGE_MARTINGALE_LOCKED_BESIDE_USER_TAIL =
    "；上次运行留下的马丁阶梯已接管，程序只保护自己的部分，用户自己的挂单和仓位保持不动";
inline constexpr std::string_view EXCHANGE_MARTINGALE_WAITS_UNMANAGED =
    "交易所上仍有上次运行留下的马丁阶梯，但智能交易已关闭，程序暂未管理；开启智能交易后继续管理";
// A connect whose own records were missing, damaged or of an older version.
inline constexpr std::string_view EXCHANGE_MARTINGALE_RECORDS_REBUILT =
    "本地马丁订单记录缺失、损坏或来自旧版本：已按交易所记录核对，只有交易所记录证明属于程序的仓位才会被保护或平仓，其余"
    "视为用户仓位，不会被覆盖或平掉";
inline constexpr std::string_view EXCHANGE_MARTINGALE_STOPPED_MESSAGE = "交易所马丁已停止，不再发送新的挂单";
inline constexpr std::string_view EXCHANGE_MARTINGALE_STRATEGY_CONTEXT = "martingale_exchange_ai_pending";
// The run-state file before the first connect, relative to the data folder.
inline constexpr std::string_view EXCHANGE_MARTINGALE_UNBOUND_STATE_FILE = martingale::EXCHANGE_UNBOUND_STATE_FILE;

struct ExchangeMartingaleControllerOptions {
  // The base controller's options (data folder, clock, AI client, feed hosts). The remembered MT5
  // account is never bound here.
  martingale::ControllerOptions controller;
  // The bridge's client settings; a null clock takes the controller's.
  ExchangeMartingaleOptions bridge;
};

// The controller's settings copy of `settings`: execution "ai_pending", venue "exchange", and the
// trimmed `martingale_exchange_symbol` (upper-cased when `upper_case_symbol`) as `trading_symbol`,
// which keeps its value when that setting is empty.
Config exchange_martingale_settings(const Config& settings, bool upper_case_symbol);

namespace detail {
// The settings copy and the bridge, built before the base controller that keeps references to both.
struct ExchangeMartingaleParts {
  ExchangeMartingaleParts(const Config& settings, const std::filesystem::path& root, ExchangeAccountStore& accounts,
                          const LoggerPtr& logger, ExchangeMartingaleOptions options);

  // The exchange side's stop (its connect workers and the bridge, which holds its flag); the base
  // controller's own stop covers its workers, and stop() sets both.
  StopSource exchange_stop_;
  // The user's martingale venue (the shared settings' `martingale_venue`), guarded by the controller lock.
  std::string user_venue_;
  Config exchange_config_;
  ExchangeMartingaleBridge exchange_bridge_;
};
}  // namespace detail

class ExchangeMartingaleController : private detail::ExchangeMartingaleParts,
                                     public martingale::Controller,
                                     public Reconfigurable,
                                     public ExchangeMartingaleAccount {
 public:
  // Copies `settings`; `accounts` must outlive the controller. Nothing is connected here.
  ExchangeMartingaleController(const Config& settings, LoggerPtr logger, ExchangeAccountStore& accounts,
                               ExchangeMartingaleControllerOptions options = {});
  ~ExchangeMartingaleController() override;

  // ---- Venue hooks -----------------------------------------------------------------------------
  std::string _venue_label() const override { return "交易所"; }
  // Binds the AI layer to the bridge's scope when that scope changed; nothing while unbound or
  // while the user's martingale venue is not the exchange.
  void _activate_scope(const AccountState& account) override;
  // A new settings copy (of `settings`, else of the current one; an empty exchange symbol keeps the
  // trading symbol of the current copy), the bridge unbound at once and a reconnection on
  // "exchange-martingale-connect" whose outcome becomes the message. Refused (RuntimeError) while
  // smart trading is on, changing nothing.
  void reconfigure(const Config* settings = nullptr) override;
  // The bridge is bound.
  bool _mt5_running() override;
  // Connects the exchange account and binds its scope. Refusals reach the caller, changing nothing.
  // While smart trading or an exit runs on a bound venue it keeps that binding and does nothing.
  void open_mt5() override;
  void _stop_mt5(bool force = false) override;
  bool _wait_mt5_closed(double timeout_seconds) override;
  bool _in_trading_session() override;
  bool _weekend_locked() override;
  // Connects (also in analysis-only mode; a refusal leaves smart trading off), then switches smart
  // trading on: ANALYZING at once inside the session, else OUT_OF_SESSION until the next start.
  void enable_smart() override;
  // Asks the own workers and the bridge to stop first, so nothing new is sent. Smart trading off
  // and the state saved; every exchange order and position stays. While a ladder, position or exit
  // is live the smart flag is kept in the saved state, so the next start takes the ladder up again
  // rather than leaving it unmanaged. Then the base's bounded wait for the workers.
  void stop() override;
  // The exchange side's stop and the base's.
  void request_stop() noexcept override;

  // The user's safe exit (the router's, the window's or Telegram's): the base's exit, and once it
  // is confirmed smart trading is off, so no new analysis or ladder follows until the user
  // switches it on again.
  Json safe_exit(const SafeExitRequest& request) override;
  // The base's refresh, then the end of a confirmed user exit (above).
  EngineState refresh_step() override;

  // `stop` was asked: from that moment this controller sends nothing, on any thread.
  bool exchange_stop_requested() const { return exchange_stop_.stop_requested(); }
  // The user's martingale venue is the exchange.
  bool venue_is_exchange() const;
  bool _venue_chosen() const override { return venue_is_exchange(); }
  // From the last published state, without a venue read and without the lock: an exit under way;
  // positions or owned orders in a live account state of the binding, else a saved plan; or a
  // ladder found saved at start whose scope is not bound yet.
  bool holds_live_ladder() const;

  // ---- What the router and the window read ----------------------------------------------------
  std::optional<AccountState> read_exchange_fresh_state() override;
  EngineState engine_state() const override;
  ExchangeMartingaleBridge& exchange_bridge() { return exchange_bridge_; }
  const Config& exchange_config() const { return exchange_config_; }

 private:
  // Under the lock: the bridge's scope folders and runtime file, and on a new scope identity a
  // fresh state from that scope's file, the AI layer and the market feeds. `with_reviewer` also
  // binds the reviewer. False while the bridge is unbound.
  bool bind_exchange_scope(bool with_reviewer);
  bool around_the_clock() const;
  // Under the lock, after a run state was loaded: a smart flag of a venue the user did not choose
  // is switched off and saved, with the message.
  void apply_venue_choice_locked();
  bool holds_live_ladder_locked() const;
  // At construction: connects on "exchange-martingale-connect" when the chosen exchange scope's
  // saved run state holds a live plan or an exit.
  void resume_saved_ladder();
  // While volume that is not the ladder's locks the controller, the ladder's stops are still kept
  // at its own volume (at most every 5 seconds), so none of them closes what the user added.
  void protect_own_volume_when_locked();

  // Under the lock: what the status adds after a connect (the own records rebuilt); empty when nothing.
  std::string connection_note_locked() const;

  // Guarded by _lock: what the last successful connect reported.
  std::optional<ExchangeMartingaleConnection> last_connection_;
  // stop() has settled the smart flag: a later stop (an update's, then the quit's) keeps it.
  std::atomic<bool> stop_settled_{false};
  // Guarded by _lock: the newest reconnection, whose outcome alone reaches the message.
  std::uint64_t connect_generation_ = 0;
  // Guarded by _lock: the user asked for a safe exit that has not been confirmed yet.
  bool user_exit_pending_ = false;
  // Guarded by _lock: a smart flag restored from a run-state file may stand. False from a moment the
  // user's venue was not the exchange until the user switches smart trading on here again, so a
  // flag left on the exchange scope never trades when the user comes back to the exchange venue.
  bool restored_flag_trusted_ = true;
  // A ladder saved on the chosen exchange scope was found at start and that scope is not bound yet
  // (its connect failed or runs): the saved ladder counts as live. The path is guarded by _lock.
  std::atomic<bool> saved_ladder_unbound_{false};
  std::filesystem::path saved_ladder_path_;
  // Guarded by _lock: when the locked controller last sized its stops (epoch seconds; 0: never).
  double last_lock_protection_ = 0.0;
};

}  // namespace brightloom
