/*
 * Two tests that check what the user sees. The first reads the two check box images from the Qt
 * resources and compares chosen pixels. The second starts an App over a FakeApp, writes each
 * placed status value through the app's variables, reads it back from the label found by the same
 * key, then clicks the mode switch and compares the controller's mode with the switch's own.
 */
#include "ui/main_window.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"

namespace brightloom::ui {
namespace {

// The images come from the program's resources, which the theme's style sheet names.
TEST(CheckBoxImages, BoxBorderTickAndTransparentEdge) {
  const QString sheet = testing::qt_app().styleSheet();
  EXPECT_TRUE(sheet.contains(QStringLiteral("image: url(:/theme/unticked.png)"))) << sheet.toStdString();
  EXPECT_TRUE(sheet.contains(QStringLiteral("image: url(:/theme/ticked.png)")));
  const QImage off(QString::fromLatin1(CHECK_BOX_UNTICKED));
  const QImage on(QString::fromLatin1(CHECK_BOX_TICKED));
  // ASSERT rather than EXPECT: an image that failed to load has size 0 by 0, and the pixel reads
  // below go up to index 16.
  ASSERT_EQ(off.size(), QSize(18, 18));
  ASSERT_EQ(on.size(), QSize(18, 18));
  EXPECT_EQ(off.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(off.pixelColor(16, 16).alpha(), 0);
  EXPECT_EQ(off.pixelColor(2, 2), QColor("#617794"));
  EXPECT_EQ(off.pixelColor(15, 9), QColor("#617794"));
  EXPECT_EQ(off.pixelColor(8, 8), QColor("#0b1728"));
  EXPECT_EQ(on.pixelColor(2, 15), QColor("#2db385"));
  EXPECT_EQ(on.pixelColor(3, 3), QColor("#17795d"));
  // Points on the tick itself, which must be nearly white against the green fill.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{4, 9}, {5, 10}, {13, 6}, {12, 5}, {7, 12}}) {
    EXPECT_EQ(on.pixelColor(x, y), QColor("#f7fffb")) << x << "," << y;
  }
}

TEST(MainWindowLayout, StatusValuesCarryTheirKeysAndTheSwitchIsBound) {
  testing::FakeApp fake;
  App& app = fake.start();
  const auto& fields = app.widgets().status_field_widgets;
  EXPECT_EQ(fields.size(), 13u);
  // Every status field but the three without a place on the page (smart, trend30, day_direction).
  for (const std::string& key : status_keys()) {
    if (key == "smart" || key == "trend30" || key == "day_direction") continue;
    auto* label = app.findChild<QLabel*>(QString::fromStdString(key));
    // Stops here for a missing label, since the next lines dereference it.
    ASSERT_NE(label, nullptr) << key;
    app.vars().set(key, "值");
    EXPECT_EQ(label->text(), "值") << key;
  }
  EXPECT_EQ(fields.at("telegram").first->text(), "Telegram");
  EXPECT_EQ(app.widgets().expected_value_title_labels.size(), 4u);
  EXPECT_EQ(app.widgets().ai_summary_labels.at("AI3")->text(), "尚无记录");

  testing::click(*app.widgets().mode_switch, QPoint(447, 20));
  // The click must be fully worked through before the mode is read.
  ASSERT_TRUE(fake.settle());
  EXPECT_EQ(app.controller().active_mode(), "two_step");
  EXPECT_EQ(app.widgets().mode_switch->mode(), "two_step");
}

}  // namespace
}  // namespace brightloom::ui
