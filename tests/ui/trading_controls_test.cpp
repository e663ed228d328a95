/*
 * Presses the window's trading controls against fake engines and checks what the user, the log and
 * the engines get to see. A test starts the fake app, presses a control, lets the background work
 * settle, then reads the message variable, widgets, boxes and recorded engine calls. To act in the
 * middle of an operation it puts a gate on the engine call first, waits until the worker has
 * entered it, and releases it before settling, since held work cannot finish. Telegram commands
 * come from a thread of their own while the test thread keeps the UI events moving.
 */
#include "ui/trading_controls.h"

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QLabel>
#include <gtest/gtest.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeApp;
using testing::pump_until;

// Builds the expected sentence through explain_error itself, so a test pins which error text and
// which area a control passes on, not the wording of the explanation.
QString worded(const std::string& text, std::string_view area) {
  return QString::fromStdString(explain_error(RuntimeError(text), area));
}

// A bot thread's command, answered while the test pumps the UI thread.
struct BotCall {
  // reply and error have no lock: the bot thread writes them before it sets done, so they may be
  // read once wait() has returned true.
  std::string reply;
  std::string error;
  std::atomic<bool> done{false};
  std::thread thread;

  // The action is copied into the thread because the constructor's argument is gone before the
  // thread ends; app is held by reference and has to outlive the call. The thread starts in the
  // body, when the other members are already built.
  BotCall(App& app, std::string action) {
    thread = std::thread([this, &app, action] {
      try {
        reply = app._queue_telegram_command(action);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so a rejected
        // command is kept as text for the test to compare.
        error = e.what();
      }
      done = true;
    });
  }
  // Pumps before joining: the command is answered on the UI thread, which is this one, so joining
  // first would block the thread that has to reply. The join follows even after a timeout, because
  // destroying a joinable std::thread terminates the program.
  bool wait() {
    const bool finished = pump_until([this] { return done.load(); });
    if (thread.joinable()) thread.join();
    return finished;
  }
};

// Fixture that owns the fake app and borrows a pointer to its window. app is null until start()
// has run, so the helpers below need start() first.
struct Controls : ::testing::Test {
  std::unique_ptr<FakeApp> fake;
  App* app = nullptr;

  // wait limits how long a Telegram command waits for its answer; the slow-command test passes 50
  // ms to run into that limit.
  void start(const Json& settings = Json::object(), std::chrono::milliseconds wait = 2000ms) {
    fake = std::make_unique<FakeApp>(settings, wait);
    app = &fake->start();
  }
  TradingControls& controls() { return app->controls(); }
  QString message() { return app->vars().get("message"); }
  testing::FakeAppEngines& engines() { return fake->engines(); }
  // The assertions return from this helper alone, not from the calling test; a failed switch is
  // still reported as a fatal failure.
  void switch_to(const std::string& mode) {
    controls()._toggle_trading_mode(mode);
    ASSERT_TRUE(fake->settle());
    ASSERT_EQ(app->controller().active_mode(), mode);
  }
};

TEST_F(Controls, ASecondStartPressWaitsAndStartsNoSecondWorker) {
  start();
  // The gate keeps the first start inside enable, so the second press surely lands while that
  // start is unfinished. Without it the worker could be done first, and the press would count as
  // switching off.
  auto gate = engines().pure_ai->hold("enable");
  controls()._toggle_smart_trading();
  EXPECT_EQ(message(), "正在校验 MT5、Bridge 和账户归属，请稍候");
  ASSERT_TRUE(gate->wait_entered());
  controls()._toggle_smart_trading();
  EXPECT_EQ(message(), "正在准备智能交易，请稍候");
  gate->release();
  ASSERT_TRUE(fake->settle());
  // The refused press must not be queued for later either: after everything has settled there is
  // still a single enable call.
  EXPECT_EQ(engines().pure_ai->count("enable"), 1u);
  EXPECT_EQ(message(), "智能交易已开启，正在准备首次分析");
}

TEST_F(Controls, ARefusedStartIsRolledBackAndWorded) {
  start();
  auto gate = engines().pure_ai->hold("enable");
  engines().pure_ai->fail("enable", "MT5桥接未上线");
  controls()._start_smart_trading();
  ASSERT_TRUE(gate->wait_entered());
  gate->release();
  ASSERT_TRUE(fake->settle());
  const auto enable = engines().pure_ai->last_call("enable");
  const auto rollback = engines().pure_ai->last_call("disable");
  // Both calls must exist before they are dereferenced below; the sequence numbers then prove that
  // disable came after the failed enable and not before it.
  ASSERT_TRUE(enable && rollback);
  EXPECT_GT(rollback->sequence, enable->sequence);
  EXPECT_NE(rollback->thread, std::this_thread::get_id()) << "never on the UI thread";
  EXPECT_EQ(message(), worded("MT5桥接未上线", "启动智能交易"));
  EXPECT_TRUE(fake->log().contains("Smart trading enable failed: MT5桥接未上线"));
  // The busy flag has to be cleared on the failure path too, otherwise the control would go on
  // treating the failed start as unfinished.
  EXPECT_FALSE(controls().flags().smart_enable_busy);
}

TEST_F(Controls, TheExchangeMartingaleFailureRollsNothingBack) {
  start();
  switch_to("martingale");
  // The venue decides which engine a martingale start goes to: with "exchange" it is
  // martingale_exchange, whose enable is made to fail here.
  engines().config->set(keys::martingale_venue, "exchange");
  engines().martingale_exchange->fail("enable", "交易所连接失败");
  controls()._toggle_smart_trading();
  EXPECT_EQ(message(), "正在后台连接交易所、校验账户与品种；界面可继续使用");
  ASSERT_TRUE(fake->settle());
  EXPECT_EQ(message(), worded("交易所连接失败", "交易所马丁启动"));
  // Unlike the refused pure_ai start above, this failure sends no disable, neither to the exchange
  // engine nor to the terminal's martingale engine.
  EXPECT_EQ(engines().martingale_exchange->count("disable"), 0u);
  EXPECT_EQ(engines().martingale->count("disable"), 0u);
  EXPECT_TRUE(fake->log().contains("Exchange martingale enable failed: 交易所连接失败"));
}

TEST_F(Controls, ASwitchDuringAStartIsRefused) {
  start();
  auto gate = engines().pure_ai->hold("enable");
  controls()._start_smart_trading();
  ASSERT_TRUE(gate->wait_entered());
  controls()._toggle_trading_mode("hybrid");
  // The refusal is readable right after the press, while the start is still held. The mode check
  // after settling shows that the switch was dropped, not postponed.
  EXPECT_EQ(message(), "正在启动或校验智能交易，请稍候再切换模式");
  gate->release();
  ASSERT_TRUE(fake->settle());
  EXPECT_EQ(app->controller().active_mode(), "pure_ai");
}

TEST_F(Controls, ARefusedSwitchShowsTheRouterSentenceAndChangesNothingElse) {
  start();
  // An enabled engine in the active mode is what makes the router refuse the switch.
  engines().pure_ai->set_enabled(true);
  controls()._toggle_trading_mode("two_step");
  ASSERT_TRUE(fake->settle());
  const auto boxes = testing::boxes_titled("无法切换模式");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->text(), "请先关闭当前模式的智能交易，再切换模式");
  EXPECT_EQ(app->widgets().mode_switch->mode(), "pure_ai");
  // The refusal goes to the box alone: these variables must still hold their initial "-", the
  // message line included.
  for (const char* key : {"mode", "decision", "trade_detail", "trade_reason", "message"}) {
    EXPECT_EQ(app->vars().get(key), "-") << key;
  }
}

TEST_F(Controls, SwitchTextsForEachMode) {
  start();
  // The martingale row expects this engine state as its mode text, while hybrid and two_step show
  // a fixed waiting text.
  engines().martingale->set_state(Json{{"mode", "WAITING_EXIT"}});
  struct Row {
    std::string mode;
    QString mode_text;
    QString detail;
    QString label;
  };
  // The app starts in pure_ai, so that row comes last; each row is then a real change of mode.
  const std::vector<Row> rows = {
      {"hybrid", "混合模式待启动", "混合模式将按趋势或震荡策略执行受保护订单", "混合模式"},
      {"two_step", "2step待启动", "2step仅由Qorv选择市价方向或持有/平仓", "2step"},
      {"martingale", "WAITING_EXIT", "马丁模式由EA管理具体订单", "马丁模式"},
      {"pure_ai", "IDLE", "当前无交易员模式持仓和挂单", "交易员模式"},
  };
  auto* curve_status = app->findChild<QLabel*>("curve_status");
  ASSERT_NE(curve_status, nullptr);
  for (const Row& row : rows) {
    // Plants leftovers of a previous mode before each switch, so a text that is not replaced shows
    // up as a failure.
    app->vars().set("decision", "old decision");
    app->vars().set("expected_entry", "上一模式的入场");
    app->vars().set("expected_forecast", "上一模式的走势");
    curve_status->setText("上一模式的曲线");
    switch_to(row.mode);
    // The previous mode's plan and curve line go with the switch (the next pass may fill in the
    // new mode's own).
    EXPECT_NE(app->vars().get("expected_entry"), "上一模式的入场") << row.mode;
    EXPECT_NE(app->vars().get("expected_forecast"), "上一模式的走势") << row.mode;
    EXPECT_NE(curve_status->text(), "上一模式的曲线") << row.mode;
    EXPECT_EQ(app->widgets().mode_switch->mode(), row.mode);
    EXPECT_EQ(app->vars().get("mode"), row.mode_text) << row.mode;
    // Martingale is the exception: its switch leaves the decision text alone, while the other
    // three reset it.
    EXPECT_EQ(app->vars().get("decision"), row.mode == "martingale" ? "old decision" : "尚未分析") << row.mode;
    EXPECT_EQ(app->vars().get("trade_detail"), row.detail) << row.mode;
    EXPECT_EQ(app->vars().get("trade_reason"), "已切换到" + row.label + "，尚未开启智能交易");
    EXPECT_EQ(message(), "已切换到" + row.label + "；其他模式不会同时运行");
  }
  // The segment already active goes through the same texts.
  app->vars().set("message", "-");
  // The last row already left this very message, so it was set to "-" first; otherwise the check
  // below would pass without a second write.
  switch_to("pure_ai");
  EXPECT_EQ(message(), "已切换到交易员模式；其他模式不会同时运行");
}

TEST_F(Controls, AnalysisOnlyKeepsUnknownMembersAndShowsBothMessages) {
  // custom_member is a key the program does not know; it has to survive the rewrite of the whole
  // settings file.
  start(Json{{"custom_member", {{"kept", 1}}}});
  controls()._toggle_analysis_only();
  ASSERT_TRUE(fake->settle());
  Json file = parse_json(testing::read_file(fake->root / "config.json"));
  EXPECT_EQ(file["analysis_only"], true);
  EXPECT_EQ(file["custom_member"], (Json{{"kept", 1}}));
  EXPECT_EQ(message(), "只看分析已开启：AI继续分析，但不会执行真实交易");
  EXPECT_EQ(app->widgets().analysis_only_button->text(), "只看分析：开启");
  EXPECT_EQ(app->widgets().analysis_only_button->normal(), QColor("#0f766e"));
  // Each of the six engines must be told, not just the active one, so that a later mode switch
  // cannot land on an engine with the old setting.
  for (testing::FakeEngine* engine : std::vector<testing::FakeEngine*>{
           engines().martingale.get(), engines().pure_ai.get(), engines().exchange.get(),
           engines().martingale_exchange.get(), engines().hybrid.get(), engines().two_step.get()}) {
    auto call = engine->last_call("set_analysis_only");
    ASSERT_TRUE(call) << engine->kind();
    EXPECT_EQ(call->arguments, Json(true));
  }

  controls()._toggle_analysis_only();
  ASSERT_TRUE(fake->settle());
  // Reads the file again: switching off has to leave an explicit false on disk.
  EXPECT_EQ(parse_json(testing::read_file(fake->root / "config.json"))["analysis_only"], false);
  EXPECT_EQ(message(), "只看分析已关闭：恢复正常交易执行");
  EXPECT_EQ(app->widgets().analysis_only_button->normal(), QColor("#26384f"));
}

TEST_F(Controls, AnUnwritableConfigFileLeavesAnalysisOnlyOnForThisRun) {
  start();
  fs::remove(fake->root / "config.json");
  // Writing a file below config.json turns that name into a directory, so saving the settings
  // there fails whatever rights the user has.
  testing::write_file(fake->root / "config.json" / "inside", "x");
  controls()._toggle_analysis_only();
  ASSERT_TRUE(fake->settle());
  // The save failed, yet the setting stays on in memory and has reached the engines: a disk error
  // must not let real trading go on.
  EXPECT_TRUE(engines().config->get(keys::analysis_only));
  EXPECT_TRUE(engines().pure_ai->settings().get(keys::analysis_only));
  EXPECT_EQ(engines().two_step->last_call("set_analysis_only")->arguments, Json(true));
  // Just the beginning is compared; the error detail after the bracket is left open.
  EXPECT_TRUE(message().startsWith("只看分析已开启（仅本次运行有效）：写入config.json失败，["))
      << message().toStdString();
  EXPECT_EQ(app->widgets().analysis_only_button->text(), "只看分析：开启");
}

TEST_F(Controls, AFailingSafeExitIsWordedInTheMessageAndABox) {
  start();
  engines().pure_ai->fail("safe_exit", "平仓命令未确认");
  // The point has to lie inside the rounded shape, since a RoundedButton ignores presses on its
  // corners.
  testing::click(*app->widgets().safe_exit_button, QPoint(69, 19));
  ASSERT_TRUE(fake->settle());
  const QString text = worded("平仓命令未确认", "界面操作");
  EXPECT_EQ(message(), text);
  const auto boxes = testing::boxes_titled("操作失败");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->text(), text);
  EXPECT_TRUE(fake->log().contains("UI action failed: 平仓命令未确认"));
}

TEST_F(Controls, ABlockedSafeExitKeepsTheWindowAndThePumpRunning) {
  start();
  auto gate = engines().pure_ai->hold("safe_exit");
  RoundedButton& button = *app->widgets().safe_exit_button;
  testing::click(button, QPoint(69, 19));
  // Once the worker is known to be inside safe_exit, the second click must meet a pending request:
  // it is answered with a message and adds no second call.
  ASSERT_TRUE(gate->wait_entered());
  testing::click(button, QPoint(69, 19));
  EXPECT_EQ(message(), "安全退出请求正在处理，请稍候");

  BotCall bot(*app, "smart_off");  // another control, answered while the close waits
  ASSERT_TRUE(bot.wait());
  EXPECT_EQ(bot.reply, "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。");
  // The reply reaches the bot thread independently of this text, so the message is waited for
  // instead of read at once.
  EXPECT_TRUE(pump_until([&] { return message() == "已提交：关闭智能交易；已有持仓继续由保护机制管理"; }));

  gate->release();
  ASSERT_TRUE(fake->settle());
  EXPECT_EQ(message(), "已提交：进入安全退出流程");
  EXPECT_EQ(engines().pure_ai->count("safe_exit"), 1u);
}

// A worker that acts on an engine sends under that engine's stop: stopped while it runs (as the
// quit does), what it sends afterwards is refused on its own thread, and nothing reaches the terminal.
TEST_F(Controls, AWorkerStoppedWhileItRunsSendsNothingAfterTheStop) {
  struct Case {
    const char* name;
    const char* operation;
    // The engine is looked up through a function, not stored, because start() builds new engines
    // for each run and a kept reference would dangle.
    std::function<testing::FakeEngine&(testing::FakeAppEngines&)> engine;
    std::function<void(Controls&)> press;
  };
  const std::vector<Case> cases{
      {"smart-trading-enable", "enable", [](testing::FakeAppEngines& e) -> testing::FakeEngine& { return *e.pure_ai; },
       [](Controls& t) { t.controls()._start_smart_trading(); }},
      {"exchange-martingale-enable", "enable",
       [](testing::FakeAppEngines& e) -> testing::FakeEngine& { return *e.martingale_exchange; },
       [](Controls& t) {
         t.switch_to("martingale");
         t.engines().config->set(keys::martingale_venue, "exchange");
         t.controls()._start_smart_trading();
       }},
      {"exchange-open", "open_venue", [](testing::FakeAppEngines& e) -> testing::FakeEngine& { return *e.exchange; },
       [](Controls& t) {
         t.engines().config->set(keys::pure_ai_venue, "exchange");
         t.controls()._open_current_venue();
       }},
      {"safe-exit", "safe_exit", [](testing::FakeAppEngines& e) -> testing::FakeEngine& { return *e.pure_ai; },
       [](Controls& t) { t.controls()._request_safe_exit(); }},
  };
  const Json order{{"symbol", "XAUUSDc"}, {"side", "LONG"}, {"volume", 0.01}};
  for (const Case& c : cases) {
    // The run without a stop is the control: it shows that the probe order does reach the
    // terminal, so a count of zero in the stopped run means something.
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stopped ? " stopped" : " running"));
      start();
      testing::FakeEngine& engine = c.engine(engines());
      testing::FakeMt5& mt5 = *engines().mt5;
      auto gate = engine.hold(c.operation);
      std::optional<BridgeAck> ack;
      // Hangs the probe on the held operation: after the gate opens, the worker sends an order
      // from its own thread. The ack is read after settling, when that thread has finished writing
      // it.
      engine.then(c.operation, [&] { ack = mt5.bridge->execute("pure_ai_place", mt5.session(), order); });
      c.press(*this);
      ASSERT_TRUE(gate->wait_entered());
      // The stop comes while the worker waits at the gate, so it falls between entering the
      // operation and sending the order.
      if (stopped) engine.request_stop();
      gate->release();
      ASSERT_TRUE(fake->settle());
      ASSERT_TRUE(ack.has_value());
      if (stopped) {
        EXPECT_EQ(ack->error(), "engine_stopped");
        EXPECT_EQ(mt5.service->command_count(), 0u);
      } else {
        EXPECT_EQ(mt5.service->command_count(), 1u) << "the probe reaches the terminal while nothing is stopped";
      }
      // Drops the old app before the next start(); assigning over it would build the new one while
      // the old one still exists.
      fake.reset();
    }
  }
}

TEST_F(Controls, TelegramCommandsBeforeAndLongAfterTheFirstDrainAreBothRun) {
  start();
  BotCall early(*app, "smart_off");  // queued before the first drain: that drain takes it
  ASSERT_TRUE(early.wait());
  EXPECT_EQ(early.reply, "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。");
  testing::pump_for(400ms);  // an idle stretch: the next command wakes the window by itself
  BotCall late(*app, "smart_off");
  ASSERT_TRUE(late.wait());
  EXPECT_EQ(late.reply, early.reply);
  // Equal replies alone would not prove that the late command ran; the second disable does.
  EXPECT_EQ(engines().pure_ai->count("disable"), 2u);
}

TEST_F(Controls, ASlowTelegramCommandGetsTheWaitingReplyAndRunsOnce) {
  start(Json::object(), 50ms);
  // Holding disable longer than the 50 ms limit forces the waiting reply. The command itself is
  // not cancelled and finishes after the release.
  auto gate = engines().pure_ai->hold("disable");
  BotCall bot(*app, "smart_off");
  ASSERT_TRUE(bot.wait());
  EXPECT_EQ(bot.reply, std::string(COMMAND_TIMEOUT_REPLY));
  gate->release();
  ASSERT_TRUE(fake->settle());
  // Leaves time for a repeated run to show itself before the calls are counted.
  testing::pump_for(150ms);
  EXPECT_EQ(engines().pure_ai->count("disable"), 1u);
  EXPECT_EQ(message(), "已提交：关闭智能交易；已有持仓继续由保护机制管理");
}

TEST_F(Controls, TelegramRejectsUnknownActionsAndPassesItsReasonToTheSafeExit) {
  start();
  BotCall unknown(*app, "bogus");
  ASSERT_TRUE(unknown.wait());
  EXPECT_NE(unknown.error.find("不支持的 Telegram 操作"), std::string::npos) << unknown.error;
  EXPECT_TRUE(fake->log().contains("Telegram command rejected action=bogus error=" + unknown.error));

  switch_to("martingale");
  BotCall close(*app, "mt5_close");
  ASSERT_TRUE(close.wait());
  EXPECT_EQ(close.reply, "已提交安全退出请求。");
  auto call = engines().martingale->last_call("safe_exit");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments["reason"], "Telegram 手动请求");
  EXPECT_TRUE(pump_until([&] { return message() == "已提交：Telegram 安全退出请求"; }));

  // The command names no target mode; from martingale it leads to pure_ai.
  BotCall next(*app, "mode_switch");
  ASSERT_TRUE(next.wait());
  EXPECT_EQ(next.reply, "已切换到交易员模式。");
  EXPECT_EQ(app->controller().active_mode(), "pure_ai");
  // The controller has already switched when the reply arrives, but the widget may follow a little
  // later, so it is pumped for.
  EXPECT_TRUE(pump_until([&] { return app->widgets().mode_switch->mode() == "pure_ai"; }));
}

TEST_F(Controls, TheSmartButtonFollowsTheEngineFlag) {
  start();
  // The caption names what a press would do next, so the enabled state shows the text for
  // switching off.
  controls()._sync_smart_trade_button(true);
  EXPECT_EQ(app->widgets().smart_trade_button->text(), "关闭智能交易");
  EXPECT_EQ(app->widgets().smart_trade_button->normal(), QColor("#b83b52"));
  EXPECT_EQ(app->widgets().smart_trade_button->hover(), QColor("#cf4b63"));
  controls()._sync_smart_trade_button(false);
  EXPECT_EQ(app->widgets().smart_trade_button->text(), "开启智能交易");
  EXPECT_EQ(app->widgets().smart_trade_button->normal(), QColor("#2563eb"));
}

}  // namespace
}  // namespace brightloom::ui
