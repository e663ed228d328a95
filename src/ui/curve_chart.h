#pragma once
// CurveChart: the Balance / Equity line chart of the main window, drawn in its own paintEvent
// (plot box, five labelled grid lines, balance in blue under equity in red, the first and last
// times) with a four-line read-out of the point nearest the pointer. UI thread only.

#include <string>
#include <vector>

#include <QWidget>

#include "brightloom/desktop/curve_store.h"

class QLabel;

namespace brightloom::ui {

// The five grid-line labels, top to bottom, of points (at least two): high - span * i / 4 with the
// span at least 1.00.
std::vector<std::string> curve_grid_labels(const CurvePoints& points);
// The hover read-out of one point.
std::string curve_hover_text(const CurvePoint& point);

class CurveChart : public QWidget {
  Q_OBJECT

 public:
  explicit CurveChart(QWidget* parent = nullptr);

  void set_points(CurvePoints points);
  bool has_points() const { return !points_.empty(); }
  const CurvePoints& points() const { return points_; }
  void redraw() { update(); }

  // The read-out item (hidden until the pointer moves over a drawn curve).
  QLabel* readout() const { return readout_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  CurvePoints points_;
  std::vector<QPointF> hover_;  // one per point of the last drawing with two or more points
  QLabel* readout_;
};

}  // namespace brightloom::ui
