#include "ui/curve_chart.h"

#include <algorithm>
#include <cmath>

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <fmt/format.h>

#include "brightloom/base/trading_clock.h"

namespace brightloom::ui {
namespace {

constexpr double kLeft = 58, kTop = 18, kRightGap = 18, kBottomGap = 34;
const QColor kMuted("#8294ad");

std::string time_text(Moment moment, const char* format) {
  const BeijingTime t = to_beijing(moment);
  if (std::string_view(format) == "short") return fmt::format("{:02}-{:02} {:02}:{:02}", t.month, t.day, t.hour, t.minute);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::pair<double, double> value_range(const CurvePoints& points) {
  double low = points.front().balance, high = low;
  for (const auto& p : points) {
    low = std::min({low, p.balance, p.equity});
    high = std::max({high, p.balance, p.equity});
  }
  return {low, high};
}

QFont chart_font(int size) {
  QFont font(QStringLiteral("Microsoft YaHei UI"));
  font.setPointSize(size);
  return font;
}

}  // namespace

std::vector<std::string> curve_grid_labels(const CurvePoints& points) {
  if (points.size() < 2) return {};
  const auto [low, high] = value_range(points);
  const double span = std::max(high - low, 1.0);
  std::vector<std::string> labels;
  for (int i = 0; i < 5; ++i) labels.push_back(fmt::format("{:.2f}", high - span * i / 4));
  return labels;
}

std::string curve_hover_text(const CurvePoint& point) {
  return fmt::format("时间: {}\nBalance: {:.2f}\nEquity: {:.2f}\n差值: {:.2f}", time_text(point.time, "long"),
                     point.balance, point.equity, point.gap());
}

CurveChart::CurveChart(QWidget* parent) : QWidget(parent), readout_(new QLabel(this)) {
  setMouseTracking(true);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor("#0b1728"));
  setPalette(palette);
  readout_->setFont(chart_font(9));
  // A backdrop of its own keeps the read-out legible over the lines and the grid.
  readout_->setStyleSheet(QStringLiteral(
      "color: #f8fafc; background-color: rgba(7, 17, 31, 225); border: 1px solid #263b57; border-radius: 4px;"
      " padding: 4px 6px;"));
  readout_->hide();
}

void CurveChart::set_points(CurvePoints points) {
  // A refresh that brings the same points leaves the drawn chart (and a shown readout) as it is.
  if (points == points_) return;
  points_ = std::move(points);
  hover_.clear();
  if (points_.size() < 2) readout_->hide();
  update();
}

void CurveChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Solid two-pixel lines keep the colours exact.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.fillRect(rect(), QColor("#0b1728"));
  painter.setPen(QPen(QColor("#263b57"), 1));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  hover_.clear();

  const double width = std::max(200, this->width());
  const double height = std::max(160, this->height());
  const double right = width - kRightGap, bottom = height - kBottomGap;
  painter.setPen(QColor("#263b57"));
  painter.drawRect(QRectF(QPointF(kLeft, kTop), QPointF(right, bottom)));

  if (points_.empty()) {
    painter.setPen(kMuted);
    painter.setFont(chart_font(10));
    painter.drawText(QRectF(0, 0, width, height), Qt::AlignCenter, QStringLiteral("暂无曲线数据"));
    return;
  }
  if (points_.size() == 1) {
    const CurvePoint& p = points_.front();
    painter.setPen(QColor("#b9c8db"));
    painter.setFont(chart_font(10));
    const QString text = QString::fromStdString(
        fmt::format("已收到首个账户数据点\nBalance {:.2f}   Equity {:.2f}\n等待下一次采样后绘制曲线", p.balance, p.equity));
    painter.drawText(QRectF(0, 0, width, height), Qt::AlignCenter, text);
    return;
  }

  const auto [low, high] = value_range(points_);
  const double span = std::max(high - low, 1.0);
  const auto labels = curve_grid_labels(points_);
  painter.setFont(chart_font(9));
  for (int i = 0; i < 5; ++i) {
    const double y = kTop + (bottom - kTop) * i / 4;
    painter.setPen(QColor("#17263a"));
    painter.drawLine(QPointF(kLeft, y), QPointF(right, y));
    painter.setPen(kMuted);
    painter.drawText(QRectF(0, y - 8, kLeft - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QString::fromStdString(labels[i]));
  }
  const std::size_t n = points_.size();
  QPainterPath balance, equity;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = kLeft + (right - kLeft) * static_cast<double>(i) / static_cast<double>(n - 1);
    const double yb = bottom - (points_[i].balance - low) / span * (bottom - kTop);
    const double ye = bottom - (points_[i].equity - low) / span * (bottom - kTop);
    if (i == 0) {
      balance.moveTo(x, yb);
      equity.moveTo(x, ye);
    } else {
      balance.lineTo(x, yb);
      equity.lineTo(x, ye);
    }
    hover_.emplace_back(x, std::min(yb, ye));
  }
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor("#4f94ff"), 2));
  painter.drawPath(balance);
  painter.setPen(QPen(QColor("#fb7185"), 2));
  painter.drawPath(equity);
  painter.setPen(kMuted);
  painter.drawText(QRectF(kLeft, height - 23, width / 2, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromStdString(time_text(points_.front().time, "short")));
  painter.drawText(QRectF(width / 2, height - 23, right - width / 2, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromStdString(time_text(points_.back().time, "short")));
}

void CurveChart::mouseMoveEvent(QMouseEvent* event) {
  if (hover_.empty() || hover_.size() != points_.size()) return;
  const double px = event->position().x(), py = event->position().y();
  std::size_t best = 0;
  for (std::size_t i = 1; i < hover_.size(); ++i) {
    if (std::fabs(hover_[i].x() - px) < std::fabs(hover_[best].x() - px)) best = i;
  }
  readout_->setText(QString::fromStdString(curve_hover_text(points_[best])));
  readout_->adjustSize();
  const int x = static_cast<int>(std::min(px + 14, std::max<double>(width() - 170, 10)));
  const int y = static_cast<int>(std::min(py + 14, std::max<double>(height() - 82, 10)));
  readout_->move(x, y);
  readout_->show();
  readout_->raise();
}

void CurveChart::leaveEvent(QEvent*) { readout_->hide(); }

}  // namespace brightloom::ui
