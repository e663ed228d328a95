#pragma once
// The month calendar "选择曲线日期" behind the curve's date button: Monday-first weeks, "<" and ">"
// to move by a month, one button per day; choosing a day answers it and closes the window.
// Not modal. UI thread only.

#include <functional>

#include <QDialog>

#include "brightloom/base/trading_clock.h"

class QGridLayout;
class QLabel;

namespace brightloom::ui {

// The month `delta` months from `month` (its day is ignored; the answer's day is 1).
TradingDate shift_month(TradingDate month, int delta);

class CurveCalendar : public QDialog {
  Q_OBJECT

 public:
  CurveCalendar(QWidget* owner, TradingDate first_month, std::function<void(TradingDate)> on_choose);

  TradingDate shown_month() const { return month_; }
  QString title_text() const;
  void move_month(int delta);
  void choose(unsigned day);

 private:
  void draw_month();

  TradingDate month_;
  std::function<void(TradingDate)> on_choose_;
  QLabel* title_ = nullptr;
  QGridLayout* grid_ = nullptr;
};

}  // namespace brightloom::ui
