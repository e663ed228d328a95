// The Telegram curve picture read back by Qt's own PNG decoder, as a phone's viewer would read it.
#include <QColor>
#include <QImage>
#include <QString>
#include <gtest/gtest.h>

#include "brightloom/base/clock.h"
#include "brightloom/telegram/png_chart.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

// Tallies of pixels that match one of three exact colours. Blended edge pixels match none of them,
// so the three counts need not add up to the picture's area.
struct Counts {
  int white = 0;
  int balance = 0;
  int equity = 0;
};

Counts count_colours(const QImage& image) {
  Counts counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == QColor(255, 255, 255)) ++counts.white;
      if (c == QColor(37, 99, 235)) ++counts.balance;
      if (c == QColor(220, 38, 38)) ++counts.equity;
    }
  }
  return counts;
}

// A failed load is recorded but does not end the test: the caller gets a null image of 0 by 0
// pixels, and the checks for positive counts then fail as well.
QImage load(const std::filesystem::path& file) {
  QImage image;
  EXPECT_TRUE(image.load(QString::fromStdString(file.string()), "PNG"));
  return image;
}

TEST(TelegramPicture, QtDecodesTheCurvePicture) {
  testing::TempDir temp;
  const Moment start = from_epoch_seconds(1797912000.0);
  const auto empty = load(render_curve_png({}, temp.path() / "empty.png"));
  EXPECT_EQ(empty.width(), 1000);
  EXPECT_EQ(empty.height(), 520);
  EXPECT_EQ(empty.pixelColor(0, 0), QColor(255, 255, 255));
  const Counts none = count_colours(empty);
  EXPECT_EQ(none.balance + none.equity, 0) << "no points, no curve";

  // Equity below balance: both lines show; equal values: the equity line covers the balance line.
  const auto apart = load(render_curve_png({{start, 1000, 990}, {start + std::chrono::hours(1), 1010, 995}},
                                           temp.path() / "apart.png"));
  const Counts both = count_colours(apart);
  EXPECT_GT(both.balance, 100);
  EXPECT_GT(both.equity, 100);
  // More than 260000 of the 520000 pixels must be plain background, so a picture flooded with a
  // curve colour fails although both line counts would be high.
  EXPECT_GT(both.white, 1000 * 520 / 2);
  const auto same = load(render_curve_png({{start, 1000, 1000}, {start + std::chrono::hours(1), 1010, 1010}},
                                          temp.path() / "same.png"));
  const Counts covered = count_colours(same);
  // Exactly zero: with equal values the equity line has to be drawn after the balance line and
  // hide each pixel of its pure colour.
  EXPECT_EQ(covered.balance, 0);
  EXPECT_GT(covered.equity, 100);
}

}  // namespace
}  // namespace brightloom
