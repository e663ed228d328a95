#pragma once
// Checks of what a window shows a person, for the Qt window tests (QT_QPA_PLATFORM=offscreen).
//
// `qt_app()` makes the one QApplication of the test program (offscreen unless the environment
// names another platform) with the program's theme. `looks_rendered` grabs a widget and checks
// its size, that it is not blank and that sampled theme colours appear; `renders_chinese` checks
// that every Chinese text the widget and its children show is drawn with real glyphs: each
// character is in the font, and the grab differs from the same widget with every CJK character
// replaced by U+FFFF (drawn as a missing-glyph box). UI thread only.

#include <chrono>
#include <functional>
#include <vector>

#include <QColor>
#include <QImage>
#include <QMessageBox>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

class QApplication;

namespace brightloom::testing {

QApplication& qt_app();

// Processes events until `done` answers true; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
void pump_for(std::chrono::milliseconds time);

QImage grab_image(QWidget& widget);
// The number of distinct colours of an image.
int distinct_colours(const QImage& image);
bool contains_colour(const QImage& image, const QColor& colour);

// `widget` grabbed at `size` (an empty size skips the check), with at least `min_colours`
// distinct colours and every colour of `sampled`.
::testing::AssertionResult looks_rendered(QWidget& widget, QSize size, const std::vector<QColor>& sampled,
                                          int min_colours = 6);
// Every text (the "text" and "title" properties) of the widget and its children that holds CJK
// characters is drawn with real glyphs; at least one such text must exist.
::testing::AssertionResult renders_chinese(QWidget& widget);

// A left-button press and release at `pos` in the widget's coordinates.
void click(QWidget& widget, QPoint pos);
void press(QWidget& widget, QPoint pos);
void move_pointer(QWidget& widget, QPoint pos);

// The visible message boxes titled `title`, newest last.
std::vector<QMessageBox*> boxes_titled(const QString& title);
// Closes every open message box.
void close_boxes();

}  // namespace brightloom::testing
