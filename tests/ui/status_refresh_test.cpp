/*
 * Runs the status refresh pass by pass over fake engines and checks which engine steps it starts,
 * what text reaches the main window and how soon the next pass is due. Window starts a FakeApp in
 * a chosen mode, and its pass() runs one refresh and waits for the work it began. Engine steps run
 * on workers, so the result of a step shows in a following pass and several tests need two. Where
 * the state during a step matters, a gate holds the step and _refresh() is called directly, since
 * settling would wait for the held worker. The remaining tests cover needless repaints, the
 * demonstration curve and the curve controls.
 */
#include "ui/status_refresh.h"

#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <set>
#include <string>
#include <gtest/gtest.h>

#include "brightloom/trading/trading_engine.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/curve_chart.h"

namespace brightloom::ui {
namespace {

using testing::FakeApp;

// A window over fake engines in `mode`, its timer chain slowed so that the test drives the passes.
struct Window {
  // The mode file is written before start(), so that the app comes up in that mode. Settings
  // passed in replace the default object as a whole, which is why the tests that need other keys
  // repeat the 3600 seconds.
  explicit Window(const std::string& mode, Json settings = Json{{"status_refresh_seconds", 3600}}) : fake(settings) {
    testing::write_file(active_mode_path(fake.root), Json{{"active_mode", mode}}.dump());
    fake.start();
  }
  StatusRefresh& refresh() { return fake.window().status_refresh(); }
  // One pass, then everything it started.
  void pass() {
    // A failed ASSERT in here returns from pass() but not from the calling test, which then
    // carries on with its own checks.
    refresh()._refresh();
    ASSERT_TRUE(fake.settle());
  }
  std::string var(const std::string& key) const { return fake.var(key).toStdString(); }
  FakeApp fake;
};

// Goes over the six engines, the two-step one included, and expects that none has been asked for a
// refresh step after two settled passes.
TEST(StatusRefreshTest, TwoStepModeStartsNoStep) {
  Window w("two_step", Json{{"status_refresh_seconds", 3600}, {"trading_symbol", "XAUUSDc"}});
  w.pass();
  w.pass();
  auto& e = w.fake.engines();
  for (testing::FakeEngine* engine : std::initializer_list<testing::FakeEngine*>{
           e.martingale.get(), e.pure_ai.get(), e.exchange.get(), e.martingale_exchange.get(), e.hybrid.get(),
           e.two_step.get()}) {
    EXPECT_EQ(engine->count("refresh_step"), 0u) << engine->kind();
  }
  EXPECT_EQ(w.var("mt5"), "2step执行 · XAUUSDc");
  EXPECT_EQ(w.var("trend30"), "Qorv读取多周期、Delta与新闻");
  EXPECT_EQ(w.var("telegram"), "未配置");  // the bot's connection text, no token saved
}

TEST(StatusRefreshTest, ALongHybridStepStartsNoSecondWorker) {
  Window w("hybrid");
  auto gate = w.fake.engines().hybrid->hold("refresh_step");
  w.refresh()._refresh();
  ASSERT_TRUE(gate->wait_entered());
  // The first step is known to be inside the engine, so these three passes meet a busy worker.
  // They must skip the step and leave the count at 1; after the release, one more pass brings it
  // to 2.
  for (int i = 0; i < 3; ++i) w.refresh()._refresh();
  EXPECT_TRUE(w.refresh().controller_refresh_busy());
  EXPECT_EQ(w.fake.engines().hybrid->count("refresh_step"), 1u);
  gate->release();
  ASSERT_TRUE(w.fake.settle());
  EXPECT_FALSE(w.refresh().controller_refresh_busy());
  w.pass();
  EXPECT_EQ(w.fake.engines().hybrid->count("refresh_step"), 2u);
  // rfind with position 0 matches at the very start or not at all, so a result of 0 means "begins
  // with". The symbol after the prefix is left open.
  EXPECT_EQ(w.var("mt5").rfind("混合执行 · ", 0), 0u);
}

TEST(StatusRefreshTest, AFailedStepShowsItsErrorUntilTheNextGoodStep) {
  Window w("martingale");
  auto& controller = *w.fake.engines().martingale;
  // Applies to the next step alone: the second step below succeeds without the failure being
  // withdrawn.
  controller.fail("refresh_step", "桥接读取失败");
  w.pass();  // the step fails
  // The next pass shows it while the new step is still running.
  auto gate = controller.hold("refresh_step");
  w.refresh()._refresh();
  ASSERT_TRUE(gate->wait_entered());
  EXPECT_TRUE(testing::pump_until([&] { return w.var("message").find("桥接读取失败") != std::string::npos; }));
  EXPECT_TRUE(w.fake.log().contains("Controller background refresh failed"));
  EXPECT_EQ(w.var("trade_reason"), w.var("message"));
  gate->release();
  ASSERT_TRUE(w.fake.settle());
  EXPECT_EQ(controller.count("refresh_step"), 2u);
  // The stored error is gone as soon as the good step has settled; the pass after that puts the
  // ordinary idle text back.
  EXPECT_TRUE(w.refresh().step_error(&controller).empty());
  w.pass();
  EXPECT_EQ(w.var("message"), "马丁模式未启动");
  EXPECT_EQ(w.fake.engines().martingale_exchange->count("refresh_step"), 0u);
}

TEST(StatusRefreshTest, TheExchangeMartingaleStepRunsOnItsOwnWorker) {
  Window w("martingale", Json{{"status_refresh_seconds", 3600}, {"martingale_venue", "exchange"}});
  auto& controller = *w.fake.engines().martingale_exchange;
  controller.fail("refresh_step", "交易所超时");
  w.pass();
  auto gate = controller.hold("refresh_step");
  w.refresh()._refresh();
  ASSERT_TRUE(gate->wait_entered());
  // The exchange venue has a busy flag of its own. The common controller flag staying false shows
  // that this step does not occupy the other worker.
  EXPECT_TRUE(w.refresh().exchange_martingale_refresh_busy());
  EXPECT_FALSE(w.refresh().controller_refresh_busy());
  EXPECT_TRUE(testing::pump_until([&] { return w.var("message").find("交易所超时") != std::string::npos; }));
  EXPECT_TRUE(w.fake.log().contains("Exchange martingale refresh failed"));
  gate->release();
  ASSERT_TRUE(w.fake.settle());
  EXPECT_EQ(controller.count("refresh_step"), 2u);
  // With the exchange venue chosen, the MT5 martingale engine must not be stepped at all.
  EXPECT_EQ(w.fake.engines().martingale->count("refresh_step"), 0u);
  EXPECT_EQ(w.var("mt5").rfind("交易所 · ", 0), 0u);
}

TEST(StatusRefreshTest, PaceFollowsTheSettingAndTheSafeExit) {
  Window w("martingale", Json{{"status_refresh_seconds", 0}});
  w.pass();
  // A setting of 0 seconds does not mean a pass without pause: the delay is held at 1000 ms.
  EXPECT_EQ(w.refresh().next_delay_ms(), 1000);
  w.fake.engines().martingale->set_state({{"mode", "WAITING_EXIT"}});
  w.pass();
  // The new state gets two passes to reach the pace and the text. While the engine waits for its
  // exit the delay drops to 250 ms, and it returns to 1000 ms once the state is IDLE.
  w.pass();
  EXPECT_EQ(w.refresh().next_delay_ms(), 250);
  EXPECT_EQ(w.var("mode"), "等待安全退出");
  w.fake.engines().martingale->set_state({{"mode", "IDLE"}});
  w.pass();
  w.pass();
  EXPECT_EQ(w.refresh().next_delay_ms(), 1000);
}

TEST(StatusRefreshTest, AThrowingPassIsShownAndTheChainGoesOn) {
  Window w("pure_ai");
  // This failure is raised while the pass reads the display and not in a worker's step, so the
  // message is there after the same pass. The next pass has to replace it.
  w.fake.engines().pure_ai->fail("display_status", "显示读取失败");
  w.pass();
  EXPECT_EQ(w.var("message"), "刷新异常：显示读取失败");
  EXPECT_TRUE(w.fake.log().contains("UI refresh failed"));
  w.pass();
  EXPECT_EQ(w.var("mt5").rfind("MT5 · ", 0), 0u);
  EXPECT_NE(w.var("message"), "刷新异常：显示读取失败");
}

// The labels of a window that were restyled or repainted while it counted.
class LabelChanges : public QObject {
 public:
  // Watches the labels that exist now; one created later would go unnoticed. That is why it is
  // built after the window has settled.
  explicit LabelChanges(QWidget& window) {
    for (QLabel* label : window.findChildren<QLabel*>()) label->installEventFilter(this);
  }
  std::set<std::string> changed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint || event->type() == QEvent::StyleChange) {
      const QString name = watched->objectName();
      // The cast holds because the filter is installed on QLabel objects alone. A label without an
      // object name is listed by its text, so that a failure still tells which one it was.
      changed.insert(name.isEmpty() ? static_cast<QLabel*>(watched)->text().toStdString() : name.toStdString());
    }
    // Returning false lets the event go on to the label, so watching does not alter how it is
    // drawn.
    return false;
  }
};

TEST(StatusRefreshTest, AnUnchangedPassRestylesAndRepaintsNoLabel) {
  for (const char* mode : {"pure_ai", "martingale", "hybrid"}) {
    SCOPED_TRACE(mode);
    Window w(mode);
    // Hidden widgets receive no paint events, so without showing the window the empty result would
    // prove little.
    w.fake.window().show();
    w.pass();
    w.pass();
    // Lets the paints of the first two passes drain before counting starts. The same wait after
    // the third pass gives late repaints time to arrive and be caught.
    testing::pump_for(std::chrono::milliseconds(100));
    LabelChanges changes(w.fake.window());
    w.pass();
    testing::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(changes.changed, std::set<std::string>{});
  }
}

TEST(StatusRefreshTest, DemoCurveShowsInMt5ModesButNotInTwoStep) {
  for (const char* mode : {"martingale", "pure_ai", "two_step"}) {
    testing::TempDir probe;
    const auto demo = probe / "demo.csv";
    // The header and two samples five minutes apart, so a chart that has read the file starts with
    // two points.
    testing::write_file(demo, std::string(CURVE_HEADER) +
                                  "\r\n2026.03.31 09:00:00,1,srv,USD,1000,990,account_snapshot,unattributed,x"
                                  "\r\n2026.03.31 09:05:00,1,srv,USD,1010,1004,account_snapshot,unattributed,x\r\n");
    Window w(mode, Json{{"status_refresh_seconds", 3600}, {"demo_curve_enabled", true}, {"demo_curve_path", demo.string()}});
    // The samples carry fixed dates, which a range counted back from today could leave out.
    w.refresh()._set_curve_range("all");
    w.pass();
    auto* chart = w.refresh().chart();
    ASSERT_TRUE(chart);
    if (std::string(mode) == "two_step") {
      EXPECT_FALSE(chart->has_points());
      EXPECT_EQ(w.fake.window().findChild<QLabel*>(QStringLiteral("curve_status"))->text(),
                QStringLiteral("2step独立曲线等待MT5账户身份同步"));
      EXPECT_EQ(w.var("day_pnl"), "-");
    } else {
      // The trader's pass appends its sample to the demonstration file as it would to its own.
      EXPECT_EQ(chart->points().size(), std::string(mode) == "pure_ai" ? 3u : 2u);
      EXPECT_EQ(w.refresh().curves().active()->path(), demo);
      // The line under the demonstration curve says what it is, not that account data is awaited.
      EXPECT_EQ(w.fake.window().findChild<QLabel*>(QStringLiteral("curve_status"))->text().toStdString().rfind("当前使用演示曲线", 0),
                0u)
          << mode;
    }
  }
}

TEST(StatusRefreshTest, CurveControls) {
  Window w("pure_ai");
  StatusRefresh& r = w.refresh();
  r._set_curve_range("week");
  EXPECT_EQ(r.curve_range(), "week");
  EXPECT_EQ(w.var("day_pnl"), "0.00");
  // Chosen first so that the calendar opens on March 2026, a month that has the day_31 button
  // clicked below.
  r._set_curve_range("date:2026-03-01");
  r._open_curve_calendar();
  auto* calendar = w.fake.window().findChild<QDialog*>(QStringLiteral("curve_calendar"));
  ASSERT_TRUE(calendar);
  calendar->findChild<QPushButton*>(QStringLiteral("day_31"))->click();
  EXPECT_EQ(r.curve_range(), "date:2026-03-31");
  EXPECT_EQ(w.fake.window().findChild<QPushButton*>(QStringLiteral("curve_date"))->text(), QStringLiteral("2026-03-31"));
  // The button names what the next press will do: it offers to expand while the curve is hidden,
  // and to collapse once it is back.
  r._toggle_curve();
  EXPECT_FALSE(r.curve_visible());
  EXPECT_EQ(w.fake.window().widgets().curve_toggle->text(), QStringLiteral("展开曲线"));
  r._toggle_curve();
  EXPECT_EQ(w.fake.window().widgets().curve_toggle->text(), QStringLiteral("收起曲线"));
}

}  // namespace
}  // namespace brightloom::ui
