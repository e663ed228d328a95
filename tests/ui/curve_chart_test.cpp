#include "ui/curve_chart.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "support/ui_checks.h"
#include "ui/curve_calendar.h"

namespace brightloom::ui {
namespace {

using testing::grab_image;

CurvePoint point(int minute, double balance, double equity) {
  CurvePoint p;
  p.time = from_beijing(2026, 3, 31, 9, minute);
  p.balance = balance;
  p.equity = equity;
  return p;
}

class CurveChartTest : public ::testing::Test {
 protected:
  void SetUp() override { chart.resize(600, 300); }
  QApplication& app = testing::qt_app();
  CurveChart chart;
};

TEST_F(CurveChartTest, EmptyAndSinglePointDrawNoLines) {
  EXPECT_FALSE(chart.has_points());
  QImage image = grab_image(chart);
  EXPECT_FALSE(testing::contains_colour(image, QColor("#4f94ff")));
  EXPECT_TRUE(testing::contains_colour(image, QColor("#263b57")));

  chart.set_points({point(0, 1000, 990)});
  EXPECT_TRUE(chart.has_points());
  image = grab_image(chart);
  EXPECT_FALSE(testing::contains_colour(image, QColor("#4f94ff")));
  EXPECT_FALSE(testing::contains_colour(image, QColor("#fb7185")));
  testing::move_pointer(chart, QPoint(300, 150));
  EXPECT_FALSE(chart.readout()->isVisible());
}

TEST_F(CurveChartTest, TwoPointsDrawBothLinesAndGrid) {
  chart.set_points({point(0, 1000, 990), point(5, 1010, 1004)});
  const QImage image = grab_image(chart);
  EXPECT_TRUE(testing::contains_colour(image, QColor("#4f94ff")));
  EXPECT_TRUE(testing::contains_colour(image, QColor("#fb7185")));
  EXPECT_TRUE(testing::contains_colour(image, QColor("#17263a")));
  EXPECT_EQ(curve_grid_labels(chart.points()),
            (std::vector<std::string>{"1010.00", "1005.00", "1000.00", "995.00", "990.00"}));
  // A flat curve still spans 1.00 below its value.
  EXPECT_EQ(curve_grid_labels({point(0, 100, 100), point(1, 100, 100)}),
            (std::vector<std::string>{"100.00", "99.75", "99.50", "99.25", "99.00"}));
}

TEST_F(CurveChartTest, HoverShowsTheNearestPoint) {
  chart.show();
  chart.set_points({point(0, 1000, 990), point(5, 1010, 1004)});
  grab_image(chart);  // paints, which places the hover positions
  testing::move_pointer(chart, QPoint(590, 100));
  ASSERT_TRUE(chart.readout()->isVisible());
  EXPECT_EQ(chart.readout()->text().toStdString(),
            "时间: 2026-03-31 09:05:00\nBalance: 1010.00\nEquity: 1004.00\n差值: 6.00");
  // The read-out sits on a backdrop of its own, not on the lines beneath it.
  const QImage readout = chart.readout()->grab().toImage();
  EXPECT_GT(qAlpha(readout.pixel(readout.width() / 2, readout.height() - 2)), 200);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&chart, &leave);
  EXPECT_FALSE(chart.readout()->isVisible());
}

TEST(CurveCalendarTest, MonthsAndChoosingADay) {
  testing::qt_app();
  const std::pair<TradingDate, int> shifts[] = {
      {TradingDate{std::chrono::year{2026}, std::chrono::month{1}, std::chrono::day{1}}, -1},
      {TradingDate{std::chrono::year{2025}, std::chrono::month{12}, std::chrono::day{15}}, 1},
      {TradingDate{std::chrono::year{2026}, std::chrono::month{7}, std::chrono::day{1}}, 14}};
  const TradingDate expected[] = {
      TradingDate{std::chrono::year{2025}, std::chrono::month{12}, std::chrono::day{1}},
      TradingDate{std::chrono::year{2026}, std::chrono::month{1}, std::chrono::day{1}},
      TradingDate{std::chrono::year{2027}, std::chrono::month{9}, std::chrono::day{1}}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shift_month(shifts[i].first, shifts[i].second), expected[i]);

  std::optional<TradingDate> chosen;
  auto* calendar = new CurveCalendar(nullptr, TradingDate{std::chrono::year{2026}, std::chrono::month{1}, std::chrono::day{20}},
                                     [&chosen](TradingDate date) { chosen = date; });
  calendar->setAttribute(Qt::WA_DeleteOnClose, false);
  EXPECT_EQ(calendar->windowTitle(), QStringLiteral("选择曲线日期"));
  EXPECT_FALSE(calendar->isModal());
  EXPECT_EQ(calendar->title_text(), QStringLiteral("2026年 1月"));
  calendar->findChild<QPushButton*>(QStringLiteral("previous_month"))->click();
  EXPECT_EQ(calendar->title_text(), QStringLiteral("2025年 12月"));
  for (int i = 0; i < 3; ++i) calendar->findChild<QPushButton*>(QStringLiteral("next_month"))->click();
  EXPECT_EQ(calendar->title_text(), QStringLiteral("2026年 3月"));
  EXPECT_TRUE(calendar->findChild<QPushButton*>(QStringLiteral("day_31")));
  EXPECT_FALSE(calendar->findChild<QPushButton*>(QStringLiteral("day_32")));
  // Two-digit days show whole under the theme's button padding.
  for (const char* name : {"day_8", "day_28"}) {
    auto* day = calendar->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(day, nullptr);
    calendar->ensurePolished();
    day->ensurePolished();
    EXPECT_GE(day->width(), day->sizeHint().width()) << name;
  }
  calendar->findChild<QPushButton*>(QStringLiteral("day_31"))->click();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(iso_date_text(*chosen), "2026-03-31");
  delete calendar;
}

}  // namespace
}  // namespace brightloom::ui
