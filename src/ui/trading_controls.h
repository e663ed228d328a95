#pragma once
// The window's trading controls: start and stop smart trading, connect or open the venue, the
// analysis-only switch (kept in the settings, the engines and config.json), the mode switch, the
// safe exit, and the Telegram command pump that runs the bot's actions on the UI thread.
//
// Every control goes through the router. Nothing that may wait on the bridge, an exchange or an
// engine runs on the UI thread: the start runs on "smart-trading-enable" or
// "exchange-martingale-enable", the exchange connection on "exchange-open", the safe exit on
// "safe-exit", and switch, disable, open and analysis-only on the single-flight "window-control".
// A second request while its worker runs gets a waiting text and starts nothing. The start, the
// connection and the safe exit run under the stop of the engine they act on: a quit that comes
// while one runs lets nothing more of it out. Workers share
// the busy flags and the core with the window and report back through the guarded hand-back.
// A Telegram action that starts a worker completes its queue item when that worker ends.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "brightloom/base/stop_token.h"
#include "brightloom/desktop/command_queue.h"

namespace brightloom::ui {

class App;
struct AppCore;

inline constexpr const char* TEXT_WINDOW_CONTROL_BUSY = "正在处理上一项操作，请稍候";
inline constexpr const char* TEXT_SAFE_EXIT_BUSY = "安全退出请求正在处理，请稍候";

// "马丁模式", "交易员模式", "混合模式", "2step"; the mode itself for any other value.
QString mode_label(const std::string& mode);

// Busy flags, each set on the UI thread just before its worker starts and cleared by the worker.
struct ControlFlags {
  std::atomic<bool> smart_enable_busy{false};
  std::atomic<bool> exchange_martingale_enable_busy{false};
  std::atomic<bool> exchange_open_busy{false};
  std::atomic<bool> window_control_busy{false};
  std::atomic<bool> safe_exit_busy{false};
};

class TradingControls {
 public:
  explicit TradingControls(App& app);
  TradingControls(const TradingControls&) = delete;
  TradingControls& operator=(const TradingControls&) = delete;

  void _toggle_smart_trading();
  void _start_smart_trading();
  void _sync_smart_trade_button(bool on);
  void _open_current_venue();
  void _toggle_analysis_only();
  // The clicked mode, or the successor of the active one.
  void _toggle_trading_mode(const std::optional<std::string>& target = std::nullopt);
  // "安全退出交易端": the router's safe exit for the window's manual request.
  void _request_safe_exit();
  // "清除界面状态": the display reset, when one is wired.
  std::function<bool()> clear_runtime_display;

  // Drains the Telegram queue now, unless closing. The window's first drain runs 100 ms after
  // start; after it, each queued command wakes a drain (_telegram_command_queued), so nothing
  // polls while the bot is silent.
  void _process_telegram_commands();
  // A command was queued: drain at once once the first drain has run (that one takes any earlier).
  void _telegram_command_queued();
  // One Telegram action; `completion` is set now or when the action's worker ends. Throws the
  // action's refusal.
  void _execute_telegram_command(const std::string& action, const std::shared_ptr<CommandCompletion>& completion);

  const ControlFlags& flags() const { return *flags_; }

 private:
  enum class Origin { kWindow, kTelegram };
  // Runs `work` on "window-control"; `done` gets its error (null on success) on the UI thread,
  // `finished` on the worker right after. False when the worker was busy.
  bool window_control(std::function<void(AppCore&)> work, std::function<void(std::exception_ptr)> done,
                      std::function<void(std::exception_ptr)> finished = {});
  // `stop`: the stop of the engine the worker sends for; the worker runs under it, so once that
  // engine is stopped nothing it sends goes out.
  bool start_worker(std::atomic<bool>& busy, const std::string& name, std::function<void(AppCore&)> work,
                    std::function<void(std::exception_ptr)> done, std::function<void(std::exception_ptr)> finished,
                    StopFlag stop = nullptr);
  void set_message(const QString& text);
  void show_switch_result(const std::string& target, Origin origin);
  void set_analysis_button(bool on);

  App& app_;
  std::shared_ptr<ControlFlags> flags_ = std::make_shared<ControlFlags>();
  bool pump_started_ = false;  // UI thread only
};

}  // namespace brightloom::ui
