/*
 * Drives the application window through start, mode routing, background running and exit, with the
 * test body acting as the UI thread and pumping Qt's events by hand. Apart from the test on the
 * program's own engines and the one on Workers alone, each test builds its App from a FakeApp,
 * whose settings, parts and files have to be in place before start() builds the window. Engine
 * calls are recorded with a thread and a sequence number, and hold() blocks a named call until its
 * gate is released. So a test sets its holds first, triggers the action, waits for the call to be
 * entered, checks the state in between and releases last.
 */
#include "ui/app.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_martingale_controller.h"
#include "brightloom/runtime/single_instance.h"
#include "support/captured_log.h"
#include "support/fake_ai_provider.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/trading_controls.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::pump_until;

// Compares the whole label, so a changed caption yields null rather than a near match. Several
// callers click the result at once and therefore depend on the exact text.
QPushButton* dialog_button(QDialog& dialog, const QString& text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// The program's own engines, not fakes: in every mode and venue the router can route to, the
// assistant's question is answered, and an engine without a bridge of its own reports the shared
// MT5 bridge (offline here).
TEST(AppAssistant, EveryModeAndVenueOfTheProgramsOwnEnginesIsAnswered) {
  // Qt needs its application object before a widget is constructed, so this precedes everything
  // that builds one.
  testing::qt_app();
  testing::TempDir tmp;
  // Redirects the per-user configuration folder into the temporary one. It is declared before App,
  // so the redirect still holds while App is being destroyed.
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  testing::CapturedLog log;
  testing::FakeAiProvider provider{testing::FakeAiFormat::kOpenAiChat};
  // An empty setting_changes list means the answer proposes nothing, so only the answer text has
  // to be compared.
  provider.answer(provider.success(Json{{"answer", "好的"}, {"setting_changes", Json::array()}}));
  const fs::path root = tmp / "data";
  const fs::path install = tmp / "install";
  const fs::path terminal = tmp / "terminal";
  // A MetaTrader 5 data folder contains MQL5 and config, so the made-up terminal gets both before
  // config.json names it as mt5_data_dir.
  for (const fs::path& folder : {root, install, terminal / "MQL5", terminal / "config"}) fs::create_directories(folder);
  testing::write_provider_file(root, testing::fake_provider_settings(provider, "sk-app-assistant-key-1234"));
  testing::write_file(root / "config.json", Json{{"mt5_data_dir", terminal.string()}}.dump());

  // Starts from the real parts and replaces only the folders, the two start-up extras and the
  // logger; the engines remain those that AppParts::real() supplies.
  AppParts parts = AppParts::real();
  parts.root = root;
  parts.install_root = install;
  parts.check_updates = false;
  parts.first_run_guide = false;
  parts.logging = [logger = log.logger()](const Config&, const fs::path&) { return logger; };
  {
    // The inner block ends App's life before parts, the provider, the log and the temporary
    // folders go, since App was built on them.
    App app(parts);
    struct Case {
      const char* mode;
      const char* venue;
    };
    // The exchange martingale comes last: without a connected exchange it refuses a switch away.
    for (const Case& c : {Case{"pure_ai", "mt5"}, Case{"pure_ai", "exchange"}, Case{"hybrid", "mt5"},
                          Case{"two_step", "mt5"}, Case{"martingale", "mt5"}, Case{"martingale", "exchange"}}) {
      SCOPED_TRACE(std::string(c.mode) + " / " + c.venue);
      // Both venue keys get the case's value before the switch, so the setting is in place
      // whichever of the two the mode is routed by.
      app.config_data().set(keys::pure_ai_venue, c.venue);
      app.config_data().set(keys::martingale_venue, c.venue);
      ASSERT_NO_THROW(app.controller().switch_mode(c.mode));
      // The provider keeps the requests of earlier passes. Remembering the count here keeps a
      // context from the previous mode from being taken for this one's.
      const std::size_t before = provider.bodies().size();
      const AssistantAnswer answer = app.ai5->ask_result("现在系统状态怎么样", {});
      EXPECT_EQ(answer.answer, "好的");
      // The engines' own AI roles may ask the same provider meanwhile: find the assistant's request.
      Json context;
      const std::vector<Json> bodies = provider.bodies();
      // Scans only what arrived since the question. The assistant's request is told from the
      // engines' by its user message, which is a JSON object with a software_diagnostics member;
      // if several match, the last one wins.
      for (std::size_t i = before; i < bodies.size(); ++i) {
        for (const Json& message : bodies[i]["messages"]) {
          if (message.value("role", "") != "user") continue;
          // With exceptions switched off, plain text gives a discarded value instead of a throw,
          // and is_object() below then turns it away.
          const Json content = Json::parse(message["content"].get<std::string>(), nullptr, false);
          if (content.is_object() && content.contains("software_diagnostics")) context = content;
        }
      }
      // context starts as null JSON, so it is an object only if the scan found the request.
      // Stopping here keeps the lookups below from working on null.
      ASSERT_TRUE(context.is_object()) << "the assistant asked the provider";
      EXPECT_EQ(context["software_diagnostics"]["active_mode"], c.mode);
      EXPECT_EQ(context["software_diagnostics"]["bridge_online"], false);
    }
  }
}

TEST(AppWorkers, AThreadThatCannotStartGivesBackItsCountAndItsFlag) {
  // Replaces the thread launcher with one that fails as std::thread does when the system has no
  // thread to give.
  Workers workers([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  std::atomic<bool> busy{false};
  // The error has to reach the caller, yet the flag and the count taken for the worker must be
  // undone first. A flag left set would also spoil the start further down, which passes the same
  // busy.
  EXPECT_THROW(workers.start(busy, "no-thread", [] {}, nullptr), std::system_error);
  EXPECT_FALSE(busy);
  EXPECT_EQ(workers.running(), 0);
  // A zero timeout leaves no time for a leftover count to drain, so true means the workers were
  // idle already.
  EXPECT_TRUE(workers.wait_idle(std::chrono::milliseconds(0)));
  // The same worker starts once a thread can be had.
  Workers real;
  std::atomic<bool> ran{false};
  // ran is set on the worker's thread, hence atomic, and it is read only after wait_idle has seen
  // the worker end.
  EXPECT_TRUE(real.start(busy, "thread", [&] { ran = true; }, nullptr));
  EXPECT_TRUE(real.wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
}

// Checks the window in three stages: values set by construction alone, then the picture after
// show() and some pumping, then the close dialog and its cancel path. The first stage runs before
// events are pumped, so it sees what start() left behind.
TEST(AppStart, BuildsTheWindowWithItsFieldsAndTheme) {
  FakeApp fake(Json{{"analysis_only", true}, {"demo_curve_enabled", true}});
  App& app = fake.start();
  EXPECT_EQ(app.windowTitle(), "Quillmarsh");
  EXPECT_EQ(app.size(), QSize(1280, 820));
  EXPECT_EQ(app.minimumSize(), QSize(1100, 720));
  // A dash is the text of a status field that has no value yet. The label named "mode" below shows
  // that the placeholder reaches the screen and not just the variable.
  for (const std::string& key : status_keys()) EXPECT_EQ(app.vars().get(key), "-") << key;
  // Pins the number of status fields, so adding or removing a key means changing this figure as
  // well.
  EXPECT_EQ(status_keys().size(), 27u);
  auto* mode_value = app.findChild<QLabel*>("mode");
  ASSERT_NE(mode_value, nullptr);
  EXPECT_EQ(mode_value->text(), "-");

  const MainWindowWidgets& w = app.widgets();
  EXPECT_EQ(w.mode_switch->mode(), "pure_ai");
  EXPECT_EQ(w.mode_switch->selected_index(), 1);
  EXPECT_EQ(w.version_button->text(), "v0.0.0") << "no product.json in the install folder";
  // The suffix comes with demo_curve_enabled in the settings above; started without it, the
  // subtitle ends at the plain slogan, as the next test shows.
  EXPECT_TRUE(w.subtitle->text().endsWith(" | 当前使用演示曲线"));
  EXPECT_EQ(w.analysis_only_button->text(), "只看分析：开启");
  EXPECT_EQ(w.analysis_only_button->normal(), QColor("#0f766e"));
  EXPECT_FALSE(app.bridge_update_staged());

  app.show();
  // Showing and painting happen through queued events, so the loop has to run before the picture
  // is examined.
  testing::pump_for(std::chrono::milliseconds(100));
  // Only the lower limit is checked, because the platform may give a shown window another size
  // than the 1280 by 820 it asked for.
  EXPECT_GE(app.width(), 1100);
  EXPECT_TRUE(testing::looks_rendered(app, QSize(), {QColor("#07111f"), QColor("#0d9488"), QColor("#0d1b2e")}, 20));
  EXPECT_TRUE(testing::renders_chinese(app));

  app.open_close_dialog();
  QDialog* dialog = app.close_dialog();
  ASSERT_NE(dialog, nullptr);
  testing::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dialog->windowTitle(), "关闭 Quillmarsh");
  EXPECT_TRUE(testing::looks_rendered(*dialog, dialog->size(), {QColor("#07111f"), QColor("#b45309")}));
  EXPECT_TRUE(testing::renders_chinese(*dialog));
  for (const char* text : {"完全退出", "最小化到后台", "取消"})
    EXPECT_NE(dialog_button(*dialog, text), nullptr) << text;

  // From the click on, the test asks app.close_dialog() again instead of using the dialog pointer,
  // because the dialog may be gone once events are pumped.
  dialog_button(*dialog, "取消")->click();
  EXPECT_TRUE(pump_until([&] { return app.close_dialog() == nullptr; }));
  EXPECT_TRUE(app.isVisible()) << "cancel leaves everything running";
  EXPECT_FALSE(app.closing());
}

// The counterpart to the start above: with default settings the same button has its other caption
// and colour, and the subtitle carries no demo suffix.
TEST(AppStart, OffAtStartTheButtonsReadOffAndTheIconComesFromTheInstallFolder) {
  FakeApp fake;
  QImage icon(32, 32, QImage::Format_ARGB32);
  icon.fill(QColor("#0d9488"));
  // The icon has to be in the install folder before start(). Writing ICO depends on Qt's image
  // plugin for that format, so a failed save stops the test here instead of showing up as a
  // missing window icon.
  ASSERT_TRUE(icon.save(QString::fromStdString((fake.install / "quillmarsh.ico").string()), "ICO"));
  App& app = fake.start();
  EXPECT_FALSE(app.windowIcon().isNull());
  EXPECT_EQ(app.widgets().analysis_only_button->text(), "只看分析：关闭");
  EXPECT_EQ(app.widgets().analysis_only_button->normal(), QColor("#26384f"));
  EXPECT_EQ(app.widgets().subtitle->text(), "四AI协同智能交易 | 分析 · 控制 · 复盘 · 安全退出");
  EXPECT_EQ(app.widgets().smart_trade_button->text(), "开启智能交易");
}

// Follows one full exit from the close button to the destroyed window. A worker is held inside an
// engine call the whole time, which keeps the window alive long enough to inspect the stops and
// saves, and then supplies a late result that must be ignored.
TEST(AppLifecycle, FullExitStopsEachEngineOnceOffTheUiThreadAndDropsLateResults) {
  FakeApp fake;
  // Longer than the test needs: the window waits for its held worker.
  fake.parts.exit_worker_wait = std::chrono::seconds(20);
  App& app = fake.start();
  // The window destroys itself at the end of the exit. The QPointer turns null at that moment,
  // while the plain reference app may be used only as long as the window is known to exist.
  QPointer<App> window(&app);
  app.show();
  auto& e = fake.engines();
  // A worker that still runs when the exit begins.
  auto gate = e.martingale->hold("open_venue");
  // The mt5 venue routes martingale mode to e.martingale, the engine whose open_venue is held; on
  // the exchange venue the call would go to e.martingale_exchange and the gate would never be
  // entered.
  fake.engines().config->set(keys::martingale_venue, "mt5");
  app.controls()._toggle_trading_mode("martingale");
  // The mode switch must be finished before the venue is opened, or the open would go to the
  // engine of the previous mode.
  ASSERT_TRUE(fake.settle());
  ASSERT_EQ(app.controller().active_mode(), "martingale");
  app.controls()._open_current_venue();
  // Proves that the worker is inside the engine call before the exit begins. Without this wait the
  // exit could overtake it, and no late result would arise.
  ASSERT_TRUE(gate->wait_entered());

  // close() does not close the window but brings up the dialog; the exit starts with the choice
  // made there.
  app.close();  // the close button
  ASSERT_NE(app.close_dialog(), nullptr);
  dialog_button(*app.close_dialog(), "完全退出")->click();
  EXPECT_TRUE(app.closing());
  EXPECT_TRUE(fake.log().contains("Quillmarsh application exited from window close dialog"));

  // These are the six engines the router can route to. The two executors inside the hybrid engine
  // are not in this list and have their stop requests checked separately below.
  const std::vector<testing::FakeEngine*> all = {e.martingale.get(), e.pure_ai.get(), e.exchange.get(),
                                                 e.martingale_exchange.get(), e.hybrid.get(), e.two_step.get()};
  // The engines stop off the UI thread, which goes on running meanwhile.
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(all.begin(), all.end(), [](testing::FakeEngine* engine) { return engine->count("stop") > 0; });
  }));
  // Pairs of sequence number and engine name: sorting them compares the number first, so front()
  // is the earliest stop and back() the latest, whatever order the threads ran in.
  std::vector<std::pair<std::uint64_t, std::string>> stops;
  for (testing::FakeEngine* engine : all) {
    auto call = engine->last_call("stop");
    ASSERT_TRUE(call) << engine->kind();
    EXPECT_EQ(engine->count("stop"), 1u);
    // The test body runs on the UI thread, so a stop recorded with this thread's id would have
    // blocked the window while it ran.
    EXPECT_NE(call->thread, std::this_thread::get_id()) << engine->kind() << " stopped on the UI thread";
    stops.emplace_back(call->sequence, engine->kind());
  }
  std::sort(stops.begin(), stops.end());
  // Every engine's stop is asked first, the hybrid executors' too; the run state is written beside
  // the stops and once more after the last.
  ASSERT_TRUE(pump_until([&] { return e.martingale->count("save_state") == 2; }));
  // Sequence numbers are compared across engines below, so they serve as one common order of
  // events. saves[0] is the save beside the stops and saves[1] the one after them.
  std::vector<std::uint64_t> saves;
  for (const auto& call : e.martingale->calls()) {
    if (call.operation == "save_state") saves.push_back(call.sequence);
  }
  ASSERT_EQ(saves.size(), 2u);
  for (testing::FakeEngine* engine : {static_cast<testing::FakeEngine*>(e.hybrid_martingale.get()),
                                      static_cast<testing::FakeEngine*>(e.hybrid_trader.get())}) {
    // Zero means that no stop was ever requested, which would pass the "before the save"
    // comparison by itself; the two checks are needed together.
    EXPECT_GT(engine->stop_requested_at(), 0u) << engine->kind();
    EXPECT_LT(engine->stop_requested_at(), saves[0]) << engine->kind();
  }
  for (testing::FakeEngine* engine : all) {
    EXPECT_GT(engine->stop_requested_at(), 0u) << engine->kind();
    EXPECT_LT(engine->stop_requested_at(), saves[0]) << engine->kind() << " asked to stop after the save";
    // The latest request must still come before the earliest stop of any engine. Requests made one
    // by one along with the stops would leave the later engines working while a slow one winds
    // down.
    EXPECT_LT(engine->stop_requested_at(), stops.front().first) << engine->kind();
  }
  // The closing save has to follow the last stop, since an engine may still change its state up to
  // then.
  EXPECT_GT(saves[1], stops.back().first);
  // The counts are unsigned, so a zero sum means that neither engine was told to exit its
  // positions.
  EXPECT_EQ(e.pure_ai->count("safe_exit") + e.martingale->count("safe_exit"), 0u) << "the exit closes nothing";
  ASSERT_TRUE(pump_until([&] { return fake.log().contains("Engines stopped at exit"); }));
  EXPECT_TRUE(fake.log().contains("Positions left open at exit: MT5 account flat"));
  // The window waits for its held worker before it goes.
  ASSERT_FALSE(window.isNull());
  // Kept so that the text can be compared after the held worker returns; a late result must not
  // overwrite the list of open positions.
  const QString report = app.vars().get("message");
  EXPECT_TRUE(report.startsWith("退出后保留的持仓：")) << report.toStdString();
  EXPECT_TRUE(app.isVisible());

  app.full_exit();  // a second request does nothing
  EXPECT_EQ(e.pure_ai->count("stop"), 1u);
  // Once closing has begun _safe_after refuses the callback and says so by returning false. The
  // failure inside the lambda fires if it is run all the same.
  EXPECT_FALSE(app._safe_after(0, [] { ADD_FAILURE() << "ran after closing"; }));

  gate->release();
  // The window may vanish during the pumping, so from here on it is reached through the QPointer,
  // with the null test first, and no longer through app.
  ASSERT_TRUE(pump_until([&] { return window.isNull() || window->workers().running() == 0; }));
  if (window) {
    EXPECT_EQ(window->vars().get("message"), report) << "the worker's late result changed nothing";
  }
  // The window goes once its worker ended.
  ASSERT_TRUE(pump_until([&] { return window.isNull() || !window->isVisible(); }));
  // Qt holds back deleteLater() until control returns to a suitable event loop, which a
  // hand-pumped test may not offer. Sending the deferred deletes explicitly makes the destruction
  // observable here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull()) << "the window is destroyed";
  EXPECT_FALSE(fake.log().contains("still running at exit"));
}

// A logout while a question box waits for its answer: the box is answered "no", and the window
// goes only once the code that asked has its answer, not under it.
TEST(AppLifecycle, ATerminationSignalDuringAQuestionAnswersItAndThenExits) {
  FakeApp fake;
  App& app = fake.start();
  QPointer<App> window(&app);
  app.show();
  // Queued before the box opens, because question() blocks in an event loop of its own. The zero
  // timer therefore fires inside that loop, which is how the signal arrives while the question is
  // pending.
  QTimer::singleShot(0, &app, [&app] { app.exit_on_signal(SIGTERM); });
  const auto answer = QMessageBox::question(&app, QStringLiteral("问题"), QStringLiteral("继续吗？"),
                                            QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(answer, QMessageBox::No);
  // The stops were asked at the signal, before the box was closed and before any stop ran.
  for (testing::FakeEngine* engine : {static_cast<testing::FakeEngine*>(fake.engines().pure_ai.get()),
                                      static_cast<testing::FakeEngine*>(fake.engines().martingale.get()),
                                      static_cast<testing::FakeEngine*>(fake.engines().hybrid.get())}) {
    EXPECT_GT(engine->stop_requested_at(), 0u) << engine->kind();
    // Asking and stopping are separate steps: at this point the request is recorded but no stop
    // has run, since the exit itself waits until the caller has its answer.
    EXPECT_EQ(engine->count("stop"), 0u) << engine->kind();
  }
  ASSERT_FALSE(window.isNull()) << "the window outlived the question's own loop";
  ASSERT_TRUE(testing::pump_until([&] { return fake.log().contains("Quillmarsh application exited from window close dialog"); }));
  EXPECT_TRUE(fake.log().contains("Termination signal " + std::to_string(SIGTERM) + " received"));
  ASSERT_TRUE(testing::pump_until([&] { return window.isNull() || !window->isVisible(); }));
  // The engines can be examined even if the window has been destroyed, because the FakeApp keeps
  // references of its own.
  EXPECT_EQ(fake.engines().pure_ai->count("stop"), 1u);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
}

// An engine whose stop never returns (an answer it waits for): the window keeps painting and
// answering, shows what the quit leaves open, and the bound ends the exit, the run state written.
TEST(AppLifecycle, AStopThatHangsKeepsTheWindowRunningAndTheBoundEndsTheExit) {
  FakeApp fake;
  // Short enough to wait out in a test, and distinctive enough to be found again in the log line
  // checked below.
  fake.parts.exit_bound = std::chrono::milliseconds(2500);
  auto overrun = std::make_shared<std::atomic<int>>(0);
  // Stands in for the action that ends the exit at its bound, merely counting so the test can
  // carry on afterwards. The counter is atomic and shared, so the callback may come from another
  // thread or late without touching a dead local.
  fake.parts.exit_overrun = [overrun] { ++*overrun; };
  std::chrono::milliseconds armed{0};
  fake.parts.exit_began = [&armed](std::chrono::milliseconds bound, const LoggerPtr&) { armed = bound; };
  auto& e = fake.engines();
  testing::AccountBuilder account;
  // The side, the lots and the stop-loss given here are what the quit reports: LONG, 0.1 and
  // 2340.5 come back as "交易员多单 0.1手，止损 2340.5" in the window and as "LONG 0.1 lots, stop-loss
  // 2340.5" in the log.
  account.positions(1).pure_ai(testing::pure_ai_position("LONG", 0.1, 2350.0, 2351.0, 2340.5, 2370.0));
  e.mt5->service->set_account(account);
  App& app = fake.start();
  QPointer<App> window(&app);
  app.show();
  auto hung = e.pure_ai->hold("stop");
  const auto started = std::chrono::steady_clock::now();
  app.full_exit();
  // Read straight after full_exit() with no pumping, so the bound is armed within the call itself
  // and already covers the stops that follow.
  EXPECT_EQ(armed, std::chrono::milliseconds(2500));
  ASSERT_TRUE(hung->wait_entered());
  // Just one save is possible here: the second follows the last stop, and that one is held.
  ASSERT_TRUE(pump_until([&] { return e.martingale->count("save_state") == 1; })) << "saved beside the hung stop";

  // The UI thread goes on: timers fire, the window paints and shows what stays open.
  bool fired = false;
  // A zero timer runs only if the UI thread's loop is turning, so it would stay unfired if the
  // exit waited for the stop on this thread.
  QTimer::singleShot(0, &app, [&fired] { fired = true; });
  ASSERT_TRUE(pump_until([&] { return fired; }));
  ASSERT_TRUE(pump_until([&] { return app.vars().get("message").startsWith("退出后保留的持仓："); }));
  const QString text = app.vars().get("message");
  EXPECT_TRUE(text.contains("交易员多单 0.1手，止损 2340.5 已在券商端")) << text.toStdString();
  EXPECT_TRUE(app.isVisible());
  EXPECT_FALSE(app.centralWidget()->isEnabled()) << "no more commands during the exit";
  EXPECT_TRUE(testing::looks_rendered(app, QSize(), {QColor("#07111f")}, 20));
  // The quit's words and what it leaves open stand over the whole window, not below the fold.
  ExitOverlay* overlay = app.exit_overlay();
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(overlay->isVisible());
  // The overlay's geometry is given in its parent's coordinates and app.rect() in the window's
  // own, so equality means the notice covers the window from corner to corner.
  EXPECT_EQ(overlay->geometry(), app.rect());
  EXPECT_EQ(overlay->heading(), "正在退出…");
  EXPECT_TRUE(overlay->detail().contains("退出后保留的持仓：交易员多单 0.1手，止损 2340.5 已在券商端"))
      << overlay->detail().toStdString();
  // childAt() returns the innermost widget at the point, perhaps a label inside the overlay. The
  // climb through the parents ends at the overlay, or at null if something else lies on top.
  QWidget* top = app.childAt(app.rect().center());
  while (top != nullptr && top != overlay) top = top->parentWidget();
  EXPECT_EQ(top, overlay) << "the window's centre shows the quit's notice";
  EXPECT_TRUE(testing::renders_chinese(*overlay));

  ASSERT_TRUE(pump_until([&] { return *overrun > 0; }));
  // The clock was started before full_exit(). The 100 ms below the bound of 2500 allow for a timer
  // that fires slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
  EXPECT_TRUE(fake.log().contains("Exit ends at the quit's bound of 2500 ms while engines are still stopping (run state saved: yes)"));
  EXPECT_TRUE(fake.log().contains("trader LONG 0.1 lots, stop-loss 2340.5 held at the broker"));
  // Leaves out pure_ai, whose stop is the held one. The others must have been stopped anyway, so
  // no engine's stop may wait in line behind another's.
  for (testing::FakeEngine* engine : {static_cast<testing::FakeEngine*>(e.martingale.get()),
                                      static_cast<testing::FakeEngine*>(e.exchange.get()),
                                      static_cast<testing::FakeEngine*>(e.martingale_exchange.get()),
                                      static_cast<testing::FakeEngine*>(e.hybrid.get()),
                                      static_cast<testing::FakeEngine*>(e.two_step.get())}) {
    EXPECT_EQ(engine->count("stop"), 1u) << engine->kind() << " was left running behind the hung stop";
  }
  EXPECT_FALSE(fake.log().contains("Engines stopped at exit"));

  hung->release();
  // With the gate open the exit runs to its normal end. Waiting for that log line also lets the
  // quit's threads finish before the test's locals go.
  ASSERT_TRUE(pump_until([&] { return e.martingale->count("stop") == 1 && fake.log().contains("Engines stopped at exit"); }));
  // The bound acts once; the stops finishing afterwards must not set it off again.
  EXPECT_EQ(*overrun, 1);
}

// A second signal during the exit ends it as soon as the run state is written, not before.
TEST(AppLifecycle, ASecondSignalEndsTheExitOnceTheRunStateIsSaved) {
  FakeApp fake;
  // Far longer than the test runs, so an overrun seen here can only come from the second signal.
  fake.parts.exit_bound = std::chrono::seconds(60);
  auto overrun = std::make_shared<std::atomic<int>>(0);
  fake.parts.exit_overrun = [overrun] { ++*overrun; };
  auto& e = fake.engines();
  App& app = fake.start();
  app.show();
  // Both holds are set before the signal: one keeps the run state unwritten, the other keeps an
  // engine stopping, so that the exit can end early only through the second signal.
  auto save = e.martingale->hold("save_state");
  auto hung = e.pure_ai->hold("stop");
  app.exit_on_signal(SIGTERM);
  ASSERT_TRUE(save->wait_entered());
  ASSERT_TRUE(hung->wait_entered()) << "the stops begin although the save is slow";
  app.exit_on_signal(SIGINT);
  EXPECT_TRUE(fake.log().contains("Termination signal " + std::to_string(SIGINT) + " received again during the exit"));
  // Something that must not happen can only be given time to happen: 200 ms in which a too eager
  // exit would raise the counter.
  testing::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*overrun, 0) << "the run state is not written yet";
  // Only the save is released, while the stop stays held. The overrun that follows is therefore
  // caused by the written run state and not by the engines having finished.
  save->release();
  ASSERT_TRUE(pump_until([&] { return *overrun > 0; }));
  EXPECT_TRUE(fake.log().contains("Exit ends at a second termination signal while engines are still stopping (run state saved: yes)"));
  hung->release();
  // Waits for the quit's threads to be done with the engines before the FakeApp is torn down.
  ASSERT_TRUE(pump_until([&] { return fake.log().contains("Engines stopped at exit"); }));
}

// A first run-state save slower than the stops' head start: the save after the stops waits for it,
// so the older state is never written last; and the quit's threads let go of the engines before
// the window goes, which stays their last owner on the UI thread.
TEST(AppLifecycle, TheSaveAfterTheStopsWaitsForASlowFirstSaveAndTheWindowOwnsTheEnginesLast) {
  FakeApp fake;
  fake.parts.exit_bound = std::chrono::seconds(60);
  auto& e = fake.engines();
  App& app = fake.start();
  QPointer<App> window(&app);
  app.show();
  // Holds the first save so that the stops overtake it, the order in which an older state could
  // end up written over the newer one.
  auto first = e.martingale->hold("save_state");
  app.full_exit();
  ASSERT_TRUE(first->wait_entered());
  ASSERT_TRUE(pump_until([&] { return e.martingale->count("stop") == 1; })) << "the stops begin without the save";
  testing::pump_for(std::chrono::milliseconds(300));
  // A call is counted when it is entered, so the held save already makes 1. A second save that did
  // not wait would make it 2 within the 300 ms above.
  EXPECT_EQ(e.martingale->count("save_state"), 1u) << "the second save ran while the first was still writing";
  first->release();
  ASSERT_TRUE(pump_until([&] { return e.martingale->count("save_state") == 2; }));
  ASSERT_TRUE(pump_until([&] { return window.isNull() || !window->isVisible(); }));
  // Carries out the window's deferred deletion, so that the references it holds are dropped before
  // the owners are counted below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(window.isNull());
  // The test's own references are the only ones left.
  EXPECT_EQ(e.pure_ai.use_count(), 1) << "a quit thread still holds the engine after the window went";
  EXPECT_EQ(e.martingale.use_count(), 1);
}

// The close dialog names what a full exit leaves open before the user chooses it.
TEST(AppLifecycle, TheCloseDialogListsThePositionsAFullExitLeavesOpen) {
  FakeApp fake;
  testing::AccountBuilder account;
  // A short position has its stop above the entry, here 2361.5 over 2350.0. The dialog must return
  // the side, the 0.2 lots and the stop in its text.
  account.positions(1).pure_ai(testing::pure_ai_position("SHORT", 0.2, 2350.0, 2349.0, 2361.5, 2330.0));
  fake.engines().mt5->service->set_account(account);
  App& app = fake.start();
  app.show();
  app.open_close_dialog();
  ASSERT_NE(app.close_dialog(), nullptr);
  auto* positions = app.close_dialog()->findChild<QLabel*>("close_positions");
  ASSERT_NE(positions, nullptr);
  // The label exists as soon as the dialog opens, but the list may arrive later, so its text is
  // waited for rather than read at once.
  ASSERT_TRUE(pump_until([&] { return positions->text().startsWith("退出后保留的持仓："); }))
      << positions->text().toStdString();
  EXPECT_TRUE(positions->text().contains("交易员空单 0.2手，止损 2361.5 已在券商端")) << positions->text().toStdString();
  EXPECT_TRUE(positions->isVisible());
  dialog_button(*app.close_dialog(), "取消")->click();
  EXPECT_TRUE(pump_until([&] { return app.close_dialog() == nullptr; }));
}

// A start whose active engine restored smart trading from its saved run state says so over the
// window, in every mode whose engine restores it; a start with nothing on shows no such notice.
TEST(AppStart, AResumingStartSaysSoInViewForEveryModeThatResumes) {
  struct Case {
    const char* mode;
    const char* venue_key;  // the venue setting that routes to the engine, or null
    // Picks the engine that gets the restored flag. An empty function marks the case with nothing
    // switched on, where no notice may appear.
    std::function<testing::FakeEngine*(testing::FakeAppEngines&)> engine;
    const char* label;
  };
  const Case cases[] = {
      {"martingale", nullptr, [](testing::FakeAppEngines& e) { return e.martingale.get(); }, "马丁模式"},
      {"martingale", "martingale_venue", [](testing::FakeAppEngines& e) { return e.martingale_exchange.get(); },
       "马丁模式"},
      {"pure_ai", nullptr, [](testing::FakeAppEngines& e) { return e.pure_ai.get(); }, "交易员模式"},
      {"pure_ai", "pure_ai_venue", [](testing::FakeAppEngines& e) { return e.exchange.get(); }, "交易员模式"},
      {"pure_ai", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.venue_key ? " on the exchange" : "") + (c.engine ? "" : ", nothing on"));
    Json settings = Json::object();
    // For example, pure_ai with pure_ai_venue starts on {"pure_ai_venue": "exchange"} and sets the
    // flag on e.exchange, whereas without the key it is e.pure_ai that gets it.
    if (c.venue_key) settings[c.venue_key] = "exchange";
    FakeApp fake(settings);
    // The saved mode has to be on disk before start(), or the window would come up in its default
    // mode.
    testing::write_file(fake.root / "data" / "active_mode.json", Json{{"active_mode", c.mode}}.dump());
    // The restored flag is there before the router looks, as a saved state would bring it.
    auto build_two_step = fake.parts.two_step;
    auto engine_of = c.engine;
    // Uses the factory of the two-step engine as a hook into start-up. The original factory is
    // kept and still called, so the engine is built as usual and only the flag is added.
    fake.parts.two_step = [&fake, build_two_step, engine_of](const EngineInputs& in) {
      auto made = build_two_step(in);
      if (engine_of) engine_of(fake.engines())->set_enabled(true);
      return made;
    };
    App& app = fake.start();
    app.show();
    if (!c.engine) {
      // An absent notice can be judged only after the loop has had time to show one.
      testing::pump_for(std::chrono::milliseconds(100));
      EXPECT_EQ(app.resume_notice(), nullptr);
      continue;
    }
    ASSERT_TRUE(pump_until([&] { return app.resume_notice() != nullptr && app.resume_notice()->isVisible(); }));
    EXPECT_EQ(app.resume_notice()->windowTitle(), "智能交易已自动恢复");
    const QString text = app.resume_notice()->text();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.label))) << text.toStdString();
    EXPECT_TRUE(text.contains("自动恢复")) << text.toStdString();
    EXPECT_TRUE(fake.log().contains("Smart trading resumed from the saved run state (mode " + std::string(c.mode) + ")"));
    // Closed within the pass, so that the notice does not linger over the next case's window.
    app.resume_notice()->close();
  }
}

// The exchange ladder's saved flag comes back only once its connect worker has bound the scope,
// after the window is built; a resume into the safety lock is told as locked, not as trading.
TEST(AppStart, ALaterResumeAndALockedOneAreToldAsTheyStand) {
  // says must appear in the notice and never must not. Each case's never is the other's says, so a
  // notice that carried both wordings would fail.
  struct Case {
    const char* name;
    bool later;
    const char* mode;
    const char* says;
    const char* never;
  };
  const Case cases[] = {
      {"flag back after the connect", true, "AI_PENDING_ACTIVE", "继续管理", "安全锁定"},
      {"resumed into the safety lock", false, "SAFETY_LOCK", "安全锁定", "继续管理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fake(Json{{"martingale_venue", "exchange"}});
    testing::write_file(fake.root / "data" / "active_mode.json", Json{{"active_mode", "martingale"}}.dump());
    auto build_two_step = fake.parts.two_step;
    const bool later = c.later;
    const std::string mode = c.mode;
    fake.parts.two_step = [&fake, build_two_step, later, mode](const EngineInputs& in) {
      auto made = build_two_step(in);
      testing::FakeEngine& engine = *fake.engines().martingale_exchange;
      // The later case starts with the resuming message and the flag still off, as during a
      // connect. The other case has its flag on from the outset, along with the lock as its mode.
      if (later) {
        engine.set_state(Json{{"message", std::string(EXCHANGE_MARTINGALE_RESUMING)}});
      } else {
        engine.set_state(Json{{"mode", mode}});
        engine.set_enabled(true);
      }
      return made;
    };
    App& app = fake.start();
    app.show();
    // In the later case these 700 ms show that the resuming message alone raises no notice.
    testing::pump_for(std::chrono::milliseconds(700));
    if (c.later) {
      EXPECT_EQ(app.resume_notice(), nullptr) << "nothing resumed yet";
      testing::FakeEngine& engine = *fake.engines().martingale_exchange;
      // The state is set before the flag, so whoever looks between the two calls cannot find
      // trading switched on with the old message.
      engine.set_state(Json{{"mode", mode}, {"message", std::string(EXCHANGE_MARTINGALE_RESUMED)}});
      engine.set_enabled(true);
    }
    ASSERT_TRUE(pump_until([&] { return app.resume_notice() != nullptr && app.resume_notice()->isVisible(); }));
    const QString text = app.resume_notice()->text();
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
    EXPECT_FALSE(text.contains(QString::fromUtf8(c.never))) << text.toStdString();
    app.resume_notice()->close();
  }
}

TEST(AppLifecycle, MinimiseToBackgroundHidesAndKeepsRunning) {
  FakeApp fake;
  App& app = fake.start();
  app.show();
  app.open_close_dialog();
  dialog_button(*app.close_dialog(), "最小化到后台")->click();
  // Checked without pumping: the click itself hides the window.
  EXPECT_FALSE(app.isVisible());
  EXPECT_FALSE(app.closing());
  EXPECT_EQ(fake.engines().pure_ai->count("stop"), 0u);
  // The pump still answers the bot.
  std::string reply;
  std::atomic<bool> answered{false};
  // The command is handled by the UI thread, which this test body is playing. It comes from a
  // thread of its own so that the body stays free to pump; sent from here it would block the loop
  // that has to answer it.
  std::thread bot([&] {
    reply = app._queue_telegram_command("smart_off");
    answered = true;
  });
  EXPECT_TRUE(pump_until([&] { return answered.load(); }));
  // reply is a plain string written by the other thread; the join makes it fit to read here.
  bot.join();
  EXPECT_EQ(reply, "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。");
}

TEST(AppLifecycle, TheShowSignalBringsTheWindowBackFromTheBackground) {
  // The guard, once taken, is this process's for good: one folder for the whole program.
  static testing::TempDir runtime;
  // The XDG rules want a runtime folder that its owner alone can access, so the rights are
  // replaced and not merely added to.
  fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
  // Static like the folder and declared after it, so at program end the variable is restored
  // before the folder is removed.
  static testing::ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().c_str());
  ASSERT_TRUE(acquire_single_instance());
  FakeApp fake;
  App& app = fake.start();
  app.show();
  app.open_close_dialog();
  dialog_button(*app.close_dialog(), "最小化到后台")->click();
  ASSERT_FALSE(app.isVisible());
  ASSERT_TRUE(platform::NamedEvent::set(SHOW_WINDOW_EVENT_NAME));  // what a second start does
  EXPECT_TRUE(pump_until([&] { return app.isVisible(); }, std::chrono::milliseconds(1500)));
  EXPECT_FALSE(app.isMinimized());

  // Later sets wake the window themselves, sooner than any poll would look, again and again.
  for (int round = 0; round < 2; ++round) {
    app.open_close_dialog();
    dialog_button(*app.close_dialog(), "最小化到后台")->click();
    ASSERT_FALSE(app.isVisible());
    // Lets the window rest in the background first, so the next set meets a window that has been
    // hidden for a while.
    testing::pump_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(platform::NamedEvent::set(SHOW_WINDOW_EVENT_NAME));
    // 400 ms instead of the 1500 allowed the first time: the tighter limit is what tells a direct
    // wake from a periodic look. The second round shows that the wait is set up again after each
    // wake.
    EXPECT_TRUE(pump_until([&] { return app.isVisible(); }, std::chrono::milliseconds(400))) << round;
  }
}

TEST(AppStart, ExecutorSyncFollowsTheSharedSettingsButTheKeptKeys) {
  // Each of these values is the opposite of what an executor has to keep: analysis_only off, the
  // mt5 venue and ai_pending execution. A setting copied over by mistake would therefore be
  // noticed.
  FakeApp fake(Json{{"analysis_only", true}, {"pure_ai_venue", "exchange"}, {"martingale_execution_mode", "ea"}});
  App& app = fake.start();
  auto& e = fake.engines();
  Config& shared = *e.config;
  Config& trader_copy = e.hybrid_trader->settings();
  Config& martingale_copy = e.hybrid_martingale->settings();
  EXPECT_FALSE(trader_copy.get(keys::analysis_only));
  EXPECT_EQ(trader_copy.get(keys::pure_ai_venue), "mt5");
  EXPECT_EQ(martingale_copy.get(keys::martingale_execution_mode), "ai_pending");

  // Inverted rather than set to a fixed value, so that it is sure to change whatever the default
  // is.
  shared.set(keys::pure_ai_disable_market, !shared.get(keys::pure_ai_disable_market));
  shared.set(keys::trading_symbol, "XAUUSDm");
  shared.set(keys::ai4_enabled, false);
  // Read between the change to the shared settings and the sync, which makes it the value the
  // executor must still have afterwards.
  const bool start_up_value = trader_copy.get(keys::pure_ai_disable_market);
  app._sync_hybrid_executor_configs();
  // The main engine follows the same key that the executor's copy keeps, so the exception belongs
  // to the executors alone.
  EXPECT_EQ(e.pure_ai->settings().get(keys::pure_ai_disable_market), shared.get(keys::pure_ai_disable_market));
  EXPECT_EQ(trader_copy.get(keys::pure_ai_disable_market), start_up_value) << "kept by the executor";
  EXPECT_EQ(trader_copy.get(keys::trading_symbol), "XAUUSDm");
  EXPECT_EQ(martingale_copy.get(keys::trading_symbol), "XAUUSDm");
  EXPECT_FALSE(trader_copy.get(keys::analysis_only));
  EXPECT_EQ(trader_copy.get(keys::pure_ai_venue), "mt5");
  EXPECT_FALSE(martingale_copy.get(keys::analysis_only));
  EXPECT_EQ(martingale_copy.get(keys::martingale_execution_mode), "ai_pending");
  EXPECT_EQ(martingale_copy.get(keys::martingale_venue), "mt5");
  // This switch must reach the engine as a call too, not only as a value in its settings.
  auto ai4 = e.hybrid_martingale->last_call("set_ai4_enabled");
  ASSERT_TRUE(ai4);
  EXPECT_EQ(ai4->arguments, Json(false));
}

TEST(AppStart, AStagedBridgeIsAnnouncedUnlessTheServiceRunsTheInstalledBuild) {
  // Both passes install the same newer file and version. They differ only in the build the service
  // reports: 0.9.0 against the installed 1.0.0 in the first, the fake's default account in the
  // second.
  for (const bool same_build : {false, true}) {
    FakeApp fake;
    testing::write_file(fake.install / "mql5" / "BrightloomBridge.ex5", "new");
    testing::write_file(fake.install / "product.json", R"({"version": "1.0.0"})");
    if (!same_build) {
      testing::AccountBuilder account;
      account.build("0.9.0");
      fake.engines().mt5->service->set_account(account);
    }
    App& app = fake.start();
    // Staging is the same in both passes; what the service's build decides is whether the user is
    // told.
    EXPECT_TRUE(app.bridge_update_staged());
    // The announcement comes some time after the start, so the pass that expects no box has to
    // wait as long as the one that expects it.
    testing::pump_for(std::chrono::milliseconds(900));
    fake.settle();
    const auto boxes = testing::boxes_titled("新版桥接程序已自动安装");
    if (same_build) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_TRUE(boxes[0]->text().startsWith("Quillmarsh已自动把新版桥接文件安装到：\n"));
      EXPECT_TRUE(boxes[0]->text().contains("桥接文件已更新；"));
    }
  }
}

}  // namespace
}  // namespace brightloom::ui
