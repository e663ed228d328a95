/*
 * Checks the tabbed window that shows the AI answers as text, reached through the panel that
 * toggles it. Engine attributes set before the window opens or before _refresh_ai_text() become
 * the text of its tabs, which the tests read through Window::tab. The second test follows one
 * window through close, reopen and a partial update to show that the reader's tab and scroll
 * position survive.
 */
#include "ui/ai_log_window.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "brightloom/desktop/mode_router.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/ai_cards.h"

namespace brightloom::ui {
namespace {

using testing::FakeApp;

struct Window {
  explicit Window(const std::string& mode) : fake(Json{{"status_refresh_seconds", 3600}}) {
    testing::write_file(active_mode_path(fake.root), Json{{"active_mode", mode}}.dump());
    fake.start();
  }
  AiPanel& panel() { return fake.window().ai_panel(); }
  // Dereferences ai_window() unchecked, so toggle the panel open and assert the pointer before
  // calling this.
  std::string tab(const char* key) { return panel().ai_window()->area(key)->toPlainText().toStdString(); }
  FakeApp fake;
};

TEST(AiLogWindowTest, OpensWithFourLocalisedTabsAndRendersChinese) {
  Window w("martingale");
  std::string long_reason;
  for (int i = 0; i < 80; ++i) long_reason += "第" + std::to_string(i) + "行理由\n";
  w.fake.engines().martingale->set_attributes(
      {{"ai", {{"last_ai2", {{"action", "ALLOW_EA"}, {"cancel_if_below", ""}, {"reason", long_reason}}}}}});
  w.panel()._toggle_ai_panel();
  AiLogWindow* window = w.panel().ai_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(w.panel().ai_panel_visible());
  EXPECT_EQ(window->windowTitle(), "Quillmarsh - AI分析过程");
  EXPECT_EQ(window->size(), QSize(900, 650));
  EXPECT_EQ(window->minimumSize(), QSize(600, 400));
  ASSERT_EQ(window->tabs()->count(), 4);
  EXPECT_EQ(window->tabs()->tabText(2), "AI3 风险 / 复盘");
  EXPECT_TRUE(window->area("AI1")->isReadOnly());

  const std::string ai2 = w.tab("AI2");
  EXPECT_NE(ai2.find("\"下破失效价\": \"AI已完成分析，当前等待最新行情确认\""), std::string::npos) << ai2;
  // Keys and known values are both translated: action ALLOW_EA appears as "动作": "允许运行".
  EXPECT_NE(ai2.find("\"动作\": \"允许运行\""), std::string::npos) << ai2;
  EXPECT_NE(w.tab("AI1").find("尚无AI1分析"), std::string::npos);
  EXPECT_NE(w.tab("AI3").find("尚无AI3复盘"), std::string::npos);
  EXPECT_NE(w.tab("AI4").find("尚无AI4判断"), std::string::npos);

  // Tab indexes start at 0, so this brings the filled AI2 tab to the front before the window is
  // drawn.
  window->tabs()->setCurrentIndex(1);
  EXPECT_TRUE(testing::looks_rendered(*window, QSize(900, 650), {QColor("#0b1728"), QColor("#dce8f7")}));
}

TEST(AiLogWindowTest, CloseHidesAndReopeningKeepsTabsAndScroll) {
  Window w("hybrid");
  // Two hundred lines make the AI4 text taller than the window, which gives its scroll bar a range
  // to test.
  Json lines = Json::array();
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
  w.fake.engines().hybrid->set_attributes({{"last_ai4", {{"action", "HOLD"}, {"note", lines}}}});
  w.panel()._toggle_ai_panel();
  AiLogWindow* window = w.panel().ai_window();
  ASSERT_TRUE(window);
  EXPECT_NE(w.tab("AI3").find("尚无混合模式确定性风险校验"), std::string::npos);
  window->tabs()->setCurrentIndex(3);
  // Layout needs the event loop; without this the scroll bar's maximum may not yet reflect the
  // text.
  testing::pump_for(std::chrono::milliseconds(50));
  QScrollBar* bar = window->area("AI4")->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10);
  bar->setValue(bar->maximum() / 2);
  const int kept = bar->value();

  int changes = 0;
  // Connected after the first fill, so the counter sees later rewrites of AI1 and not the initial
  // one.
  QObject::connect(window->area("AI1"), &QPlainTextEdit::textChanged, [&] { ++changes; });
  window->close();
  EXPECT_FALSE(window->isVisible());
  // A refresh while the window is closed must not bring it back.
  w.panel()._refresh_ai_text();
  EXPECT_FALSE(w.panel().ai_panel_visible());

  w.panel()._toggle_ai_panel();
  EXPECT_EQ(w.panel().ai_window(), window);  // never rebuilt
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->tabs()->currentIndex(), 3);
  EXPECT_EQ(bar->value(), kept);
  EXPECT_EQ(changes, 0);  // an unchanged tab is left alone

  // A changed tab is rewritten at its old scroll fraction.
  w.fake.engines().hybrid->set_attributes({{"last_ai4", {{"action", "MOVE_STOP"}, {"note", lines}}}});
  // AI1 now has new text as well, so its counter goes from 0 to 1: one refresh, one rewrite.
  w.fake.engines().hybrid->set_attributes({{"last_ai1", {{"summary", "new"}}}});
  w.panel()._refresh_ai_text();
  EXPECT_EQ(changes, 1);
  EXPECT_NE(w.tab("AI4").find("MOVE_STOP"), std::string::npos);
  // The new text has as many lines as the old one, so the same fraction lands on nearly the same
  // value; 3 steps allow for rounding.
  EXPECT_NEAR(bar->value(), kept, 3);

  w.panel()._toggle_ai_panel();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(w.panel().ai_panel_visible());
}

}  // namespace
}  // namespace brightloom::ui
