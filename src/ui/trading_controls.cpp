#include "ui/trading_controls.h"

#include <QLabel>

#include <utility>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/runtime/config.h"
#include "ui/app.h"
#include "ui/experience_manager.h"

namespace brightloom::ui {

namespace {

constexpr int kPumpMilliseconds = 100;

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

QString worded(const std::exception_ptr& error, std::string_view area) {
  return QString::fromStdString(explain_error(error, area));
}

// Runs `work`, logging its failure as `line` ("... failed: <error>") before passing it on.
std::function<void(AppCore&)> logged(std::function<void(AppCore&)> work, std::string line) {
  return [work = std::move(work), line = std::move(line)](AppCore& core) {
    try {
      work(core);
    } catch (const std::exception& error) {
      if (core.logger) core.logger->error("{}{}", line, error.what());
      throw;
    }
  };
}

// The bot's error reply: worded, logged, and set on the item. Any thread.
void reject_command(const LoggerPtr& logger, const std::string& action,
                    const std::shared_ptr<CommandCompletion>& completion, const std::exception_ptr& error) {
  const std::string text = explain_error(error, "Telegram 操作");
  if (logger) logger->warn("Telegram command rejected action={} error={}", action, text);
  completion->complete_error(text);
}

// A worker's end for a Telegram item: the fixed reply, or the worded error.
std::function<void(std::exception_ptr)> complete_item(LoggerPtr logger, std::string action,
                                                      std::shared_ptr<CommandCompletion> completion,
                                                      std::string reply) {
  return [logger = std::move(logger), action = std::move(action), completion = std::move(completion),
          reply = std::move(reply)](std::exception_ptr error) {
    if (error) {
      reject_command(logger, action, completion, error);
    } else {
      completion->complete_message(reply);
    }
  };
}

}  // namespace

QString mode_label(const std::string& mode) {
  if (mode == MODE_MARTINGALE) return QStringLiteral("马丁模式");
  if (mode == MODE_PURE_AI) return QStringLiteral("交易员模式");
  if (mode == MODE_HYBRID) return QStringLiteral("混合模式");
  if (mode == MODE_TWO_STEP) return QStringLiteral("2step");
  return QString::fromStdString(mode);
}

TradingControls::TradingControls(App& app) : app_(app) {}

void TradingControls::set_message(const QString& text) { app_.vars().set("message", text); }

bool TradingControls::start_worker(std::atomic<bool>& busy, const std::string& name, std::function<void(AppCore&)> work,
                                   std::function<void(std::exception_ptr)> done,
                                   std::function<void(std::exception_ptr)> finished, StopFlag stop) {
  auto core = app_.core();
  auto hand_back = app_.hand_back();
  return app_.workers().start(
      busy, name,
      [core, hand_back, work = std::move(work), done = std::move(done), finished = std::move(finished),
       stop = std::move(stop)] {
        std::exception_ptr error;
        try {
          const ScopedRequestStop engine_stop(stop);
          work(*core);
        } catch (...) {
          error = std::current_exception();
        }
        if (done) hand_back->post(0, [done, error] { done(error); });
        if (finished) finished(error);
      },
      flags_);
}

bool TradingControls::window_control(std::function<void(AppCore&)> work, std::function<void(std::exception_ptr)> done,
                                     std::function<void(std::exception_ptr)> finished) {
  return start_worker(flags_->window_control_busy, "window-control", std::move(work), std::move(done),
                      std::move(finished));
}

// ---- Smart trading --------------------------------------------------------------------------------

void TradingControls::_toggle_smart_trading() {
  if (!app_.controller().controller().is_enabled()) {
    _start_smart_trading();
    return;
  }
  const bool started =
      window_control(logged([](AppCore& core) { core.router->disable_smart(); }, "Disable smart trading failed: "),
                     [this](std::exception_ptr error) {
                       set_message(error ? worded(error, "关闭智能交易")
                                         : QStringLiteral("已提交：关闭智能交易；已有持仓继续由保护机制管理"));
                     });
  if (!started) set_message(QString::fromUtf8(TEXT_WINDOW_CONTROL_BUSY));
}

void TradingControls::_start_smart_trading() {
  // An experience action rewrites scope files that a started engine would write too.
  if (app_.experience_action_running()) {
    set_message(QString::fromUtf8(TEXT_EXPERIENCE_BUSY));
    return;
  }
  if (flags_->smart_enable_busy) {
    set_message(QStringLiteral("正在准备智能交易，请稍候"));
    return;
  }
  auto core = app_.core();
  if (core->exchange_martingale && &core->router->controller() == core->exchange_martingale.get()) {
    if (flags_->exchange_martingale_enable_busy) {
      set_message(QStringLiteral("正在连接交易所并校验账户，请稍候"));
      return;
    }
    set_message(QStringLiteral("正在后台连接交易所、校验账户与品种；界面可继续使用"));
    start_worker(flags_->exchange_martingale_enable_busy, "exchange-martingale-enable",
                 logged([](AppCore& c) { c.router->enable_smart(); }, "Exchange martingale enable failed: "),
                 [this](std::exception_ptr error) {
                   set_message(error ? worded(error, "交易所马丁启动")
                                     : QStringLiteral("交易所马丁智能交易已开启，正在准备首次分析"));
                 },
                 {}, core->exchange_martingale->stop_flag());
    return;
  }
  const std::string mode = core->router->active_mode();
  set_message(QStringLiteral("正在校验 MT5、Bridge 和账户归属，请稍候"));
  start_worker(
      flags_->smart_enable_busy, "smart-trading-enable",
      [mode](AppCore& c) {
        try {
          if (c.router->active_mode() != mode) throw RuntimeError("启动校验期间模式发生变化，请保持当前模式后重试");
          c.router->enable_smart();
        } catch (const std::exception& error) {
          if (c.logger) c.logger->error("Smart trading enable failed: {}", error.what());
          try {
            c.router->disable_smart();
          } catch (const std::exception& rollback) {
            if (c.logger) {
              c.logger->error("Failed to roll back smart trading after local enable failure: {}", rollback.what());
            }
          }
          throw;
        }
      },
      [this](std::exception_ptr error) {
        set_message(error ? worded(error, "启动智能交易") : QStringLiteral("智能交易已开启，正在准备首次分析"));
      },
      {}, core->router->controller().stop_flag());
}

void TradingControls::_sync_smart_trade_button(bool on) {
  RoundedButton* button = app_.widgets().smart_trade_button;
  if (button == nullptr) return;
  button->set_text(on ? QStringLiteral("关闭智能交易") : QStringLiteral("开启智能交易"));
  button->set_colors(QColor(on ? "#b83b52" : "#2563eb"), QColor(on ? "#cf4b63" : "#3b82f6"));
}

// ---- Venue ----------------------------------------------------------------------------------------

void TradingControls::_open_current_venue() {
  auto core = app_.core();
  TradingEngine* routed = &core->router->controller();
  const bool exchange = (core->exchange && routed == core->exchange.get()) ||
                        (core->exchange_martingale && routed == core->exchange_martingale.get());
  if (!exchange) {
    const bool started = window_control(
        logged([](AppCore& c) { c.router->open_mt5(); }, "Open MT5 failed: "), [this](std::exception_ptr error) {
          set_message(error ? worded(error, "打开MT5") : QStringLiteral("已提交：正在打开当前交易端"));
        });
    if (!started) set_message(QString::fromUtf8(TEXT_WINDOW_CONTROL_BUSY));
    return;
  }
  if (flags_->exchange_open_busy) {
    set_message(QStringLiteral("正在后台连接交易所，请稍候"));
    return;
  }
  set_message(QStringLiteral("正在后台连接交易所；界面可继续使用"));
  start_worker(flags_->exchange_open_busy, "exchange-open",
               logged([](AppCore& c) { c.router->open_mt5(); }, "Open exchange failed: "),
               [this](std::exception_ptr error) {
                 set_message(error ? worded(error, "连接交易所") : QStringLiteral("交易所连接成功"));
               },
               {}, routed->stop_flag());
}

// ---- Analysis only --------------------------------------------------------------------------------

void TradingControls::set_analysis_button(bool on) {
  RoundedButton* button = app_.widgets().analysis_only_button;
  if (button == nullptr) return;
  button->set_text(on ? QStringLiteral("只看分析：开启") : QStringLiteral("只看分析：关闭"));
  button->set_colors(QColor(on ? "#0f766e" : "#26384f"), QColor(on ? "#159486" : "#344b67"));
}

void TradingControls::_toggle_analysis_only() {
  const bool value = !app_.config_data().get(keys::analysis_only);
  auto file_error = std::make_shared<std::string>();
  const bool started = window_control(
      [value, file_error](AppCore& c) {
        c.config->set(keys::analysis_only, value);
        c.router->set_analysis_only(value);
        // A disk failure never blocks a step toward less risk: the value stays in force this run.
        try {
          update_config_file(c.root, Json{{"analysis_only", value}});
        } catch (...) {
          *file_error = explain_error(std::current_exception(), "写入config.json");
          if (c.logger) c.logger->warn("Could not write analysis_only to config.json: {}", *file_error);
        }
      },
      [this, value, file_error](std::exception_ptr error) {
        set_analysis_button(app_.config_data().get(keys::analysis_only));
        if (error) {
          set_message(worded(error, "只看分析"));
        } else if (!file_error->empty()) {
          set_message((value ? QStringLiteral("只看分析已开启（仅本次运行有效）：写入config.json失败，")
                             : QStringLiteral("只看分析已关闭（仅本次运行有效）：写入config.json失败，")) +
                      QString::fromStdString(*file_error));
        } else {
          set_message(value ? QStringLiteral("只看分析已开启：AI继续分析，但不会执行真实交易")
                            : QStringLiteral("只看分析已关闭：恢复正常交易执行"));
        }
      });
  if (!started) set_message(QString::fromUtf8(TEXT_WINDOW_CONTROL_BUSY));
}

// ---- Mode switch ----------------------------------------------------------------------------------

void TradingControls::_toggle_trading_mode(const std::optional<std::string>& target) {
  if (flags_->smart_enable_busy || flags_->exchange_martingale_enable_busy) {
    set_message(QStringLiteral("正在启动或校验智能交易，请稍候再切换模式"));
    return;
  }
  const std::string mode = target && is_trading_mode(*target) ? *target : next_mode(app_.controller().active_mode());
  const bool started = window_control(
      logged([mode](AppCore& c) { c.router->switch_mode(mode); }, "Mode switch refused: "),
      [this, mode](std::exception_ptr error) {
        if (error) {
          app_.show_box(QMessageBox::Warning, QStringLiteral("无法切换模式"), QString::fromStdString(what_of(error)));
        } else {
          show_switch_result(mode, Origin::kWindow);
        }
      });
  if (!started) set_message(QString::fromUtf8(TEXT_WINDOW_CONTROL_BUSY));
}

void TradingControls::show_switch_result(const std::string& target, Origin origin) {
  if (auto* mode_switch = app_.widgets().mode_switch) mode_switch->set_mode(target);
  StatusBoard& vars = app_.vars();
  const QString label = mode_label(target);
  if (target == MODE_HYBRID) {
    vars.set("mode", QStringLiteral("混合模式待启动"));
    vars.set("trade_detail", QStringLiteral("混合模式将按趋势或震荡策略执行受保护订单"));
  } else if (target == MODE_TWO_STEP) {
    vars.set("mode", QStringLiteral("2step待启动"));
    vars.set("trade_detail", origin == Origin::kTelegram ? QStringLiteral("2step由Qorv选择方向或持有/平仓")
                                                         : QStringLiteral("2step仅由Qorv选择市价方向或持有/平仓"));
  } else if (target == MODE_PURE_AI) {
    vars.set("mode", QStringLiteral("IDLE"));
    vars.set("trade_detail", QStringLiteral("当前无交易员模式持仓和挂单"));
  } else {
    vars.set("mode", QString::fromStdString(app_.core()->martingale->engine_state().mode));
    vars.set("trade_detail", QStringLiteral("马丁模式由EA管理具体订单"));
  }
  if (target != MODE_MARTINGALE) vars.set("decision", QStringLiteral("尚未分析"));
  // The previous mode's plan and curve line are not this mode's: they go until its first pass.
  for (const char* key : {"expected_direction", "expected_confidence", "expected_entry", "expected_tp", "expected_sl",
                          "expected_rr", "expected_validity", "expected_forecast"}) {
    vars.set(key, QStringLiteral("-"));
  }
  if (auto* curve_status = app_.findChild<QLabel*>(QStringLiteral("curve_status"))) {
    curve_status->setText(QStringLiteral("等待账户数据"));
  }
  vars.set("trade_reason", QStringLiteral("已切换到%1，尚未开启智能交易").arg(label));
  set_message(QStringLiteral("已切换到%1；其他模式不会同时运行").arg(label));
  app_.refresh_ai_summaries();
}

// ---- Safe exit ------------------------------------------------------------------------------------

void TradingControls::_request_safe_exit() {
  const bool started = start_worker(
      flags_->safe_exit_busy, "safe-exit",
      logged([](AppCore& c) { c.router->request_safe_exit(SafeExitRequest{"电脑端手动请求"}); }, "UI action failed: "),
      [this](std::exception_ptr error) {
        if (!error) {
          set_message(QStringLiteral("已提交：进入安全退出流程"));
          return;
        }
        const QString text = worded(error, "界面操作");
        set_message(text);
        app_.show_box(QMessageBox::Critical, QStringLiteral("操作失败"), text);
      },
      {}, app_.controller().controller().stop_flag());
  if (!started) set_message(QString::fromUtf8(TEXT_SAFE_EXIT_BUSY));
}

// ---- Telegram -------------------------------------------------------------------------------------

void TradingControls::_process_telegram_commands() {
  if (app_.closing()) return;
  pump_started_ = true;
  try {
    for (auto& item : app_.telegram_commands().take_all()) {
      try {
        _execute_telegram_command(item.action, item.completion);
      } catch (...) {
        reject_command(app_.logger(), item.action, item.completion, std::current_exception());
      }
    }
  } catch (const std::exception& error) {
    if (app_.logger()) app_.logger()->error("Telegram command pump failed: {}", error.what());
    // Commands queued meanwhile would otherwise wait for the next one: try again shortly.
    app_._safe_after(kPumpMilliseconds, [this] { _process_telegram_commands(); });
  }
}

void TradingControls::_telegram_command_queued() {
  if (pump_started_) _process_telegram_commands();
}

void TradingControls::_execute_telegram_command(const std::string& action,
                                                const std::shared_ptr<CommandCompletion>& completion) {
  const LoggerPtr logger = app_.logger();
  if (action == "smart_on") {
    if (app_.experience_action_running()) throw RuntimeError(TEXT_EXPERIENCE_BUSY);
    _start_smart_trading();
    completion->complete_message("已收到开启智能交易请求，正在后台启动；请稍后点“当前状态”确认结果。");
  } else if (action == "smart_off") {
    const bool started = window_control(
        [](AppCore& c) { c.router->disable_smart(); },
        [this](std::exception_ptr error) {
          if (!error) set_message(QStringLiteral("已提交：关闭智能交易；已有持仓继续由保护机制管理"));
        },
        complete_item(logger, action, completion, "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。"));
    if (!started) throw RuntimeError(TEXT_WINDOW_CONTROL_BUSY);
  } else if (action == "mode_switch") {
    const std::string target = next_mode(app_.controller().active_mode());
    const bool started =
        window_control([target](AppCore& c) { c.router->switch_mode(target); },
                       [this, target](std::exception_ptr error) {
                         if (!error) show_switch_result(target, Origin::kTelegram);
                       },
                       complete_item(logger, action, completion, "已切换到" + mode_label(target).toStdString() + "。"));
    if (!started) throw RuntimeError(TEXT_WINDOW_CONTROL_BUSY);
  } else if (action == "mt5_open") {
    _open_current_venue();
    completion->complete_message("已提交连接当前交易端；请稍后点“当前状态”确认在线状态。");
  } else if (action == "mt5_close") {
    const bool started = start_worker(
        flags_->safe_exit_busy, "safe-exit",
        [](AppCore& c) { c.router->request_safe_exit(SafeExitRequest{"Telegram 手动请求"}); },
        [this](std::exception_ptr error) {
          if (!error) set_message(QStringLiteral("已提交：Telegram 安全退出请求"));
        },
        complete_item(logger, action, completion, "已提交安全退出请求。"), app_.controller().controller().stop_flag());
    if (!started) throw RuntimeError(TEXT_SAFE_EXIT_BUSY);
  } else {
    throw RuntimeError("不支持的 Telegram 操作");
  }
}

}  // namespace brightloom::ui
