#include "ui/curve_calendar.h"

#include <algorithm>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/widgets.h"

namespace brightloom::ui {

using namespace std::chrono;

TradingDate shift_month(TradingDate month, int delta) {
  const int index = static_cast<int>(month.year()) * 12 + static_cast<int>(static_cast<unsigned>(month.month())) - 1 + delta;
  const int year = index >= 0 ? index / 12 : (index - 11) / 12;
  return TradingDate{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(index - year * 12 + 1)}, day{1}};
}

CurveCalendar::CurveCalendar(QWidget* owner, TradingDate first_month, std::function<void(TradingDate)> on_choose)
    : QDialog(owner), month_(first_month.year() / first_month.month() / 1), on_choose_(std::move(on_choose)) {
  setWindowTitle(QStringLiteral("选择曲线日期"));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QStringLiteral("QDialog { background: #07111f; }"));
  apply_dark_titlebar(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(12, 12, 12, 12);
  outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  auto* header = new QHBoxLayout();
  auto* previous = new QPushButton(QStringLiteral("<"), this);
  auto* next = new QPushButton(QStringLiteral(">"), this);
  previous->setObjectName(QStringLiteral("previous_month"));
  next->setObjectName(QStringLiteral("next_month"));
  for (auto* button : {previous, next}) button->setFixedWidth(36);
  title_ = new QLabel(this);
  title_->setAlignment(Qt::AlignCenter);
  title_->setStyleSheet(QStringLiteral("color: #edf4ff; font-weight: bold;"));
  header->addWidget(previous);
  header->addWidget(title_, 1);
  header->addWidget(next);
  outer->addLayout(header);
  outer->addSpacing(8);
  grid_ = new QGridLayout();
  grid_->setHorizontalSpacing(1);
  grid_->setVerticalSpacing(2);
  outer->addLayout(grid_);
  connect(previous, &QPushButton::clicked, this, [this] { move_month(-1); });
  connect(next, &QPushButton::clicked, this, [this] { move_month(1); });
  draw_month();
}

QString CurveCalendar::title_text() const {
  return QStringLiteral("%1年 %2月").arg(static_cast<int>(month_.year())).arg(static_cast<unsigned>(month_.month()));
}

void CurveCalendar::move_month(int delta) {
  month_ = shift_month(month_, delta);
  draw_month();
}

void CurveCalendar::choose(unsigned chosen) {
  const TradingDate date = month_.year() / month_.month() / day{chosen};
  if (!date.ok()) return;
  if (on_choose_) on_choose_(date);
  close();
}

void CurveCalendar::draw_month() {
  while (QLayoutItem* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  title_->setText(title_text());
  const char* heads[] = {"一", "二", "三", "四", "五", "六", "日"};
  for (int column = 0; column < 7; ++column) {
    auto* head = new QLabel(QString::fromUtf8(heads[column]), this);
    head->setAlignment(Qt::AlignCenter);
    head->setMinimumWidth(36);
    head->setStyleSheet(QStringLiteral("color: #91a4bf;"));
    grid_->addWidget(head, 0, column);
  }
  // Narrow padding and a cell wide enough for "28", so two-digit days show whole.
  const QString day_style = QStringLiteral("QPushButton { padding: 6px 2px; }");
  const int cell_width = std::max(36, fontMetrics().horizontalAdvance(QStringLiteral("28")) + 16);
  const weekday first{sys_days{month_}};
  const int offset = static_cast<int>(first.iso_encoding()) - 1;  // Monday 0
  const unsigned last = static_cast<unsigned>((month_.year() / month_.month() / std::chrono::last).day());
  for (unsigned d = 1; d <= last; ++d) {
    const int cell = offset + static_cast<int>(d) - 1;
    auto* button = new QPushButton(QString::number(d), this);
    button->setObjectName(QStringLiteral("day_%1").arg(d));
    button->setStyleSheet(day_style);
    button->setFixedWidth(cell_width);
    connect(button, &QPushButton::clicked, this, [this, d] { choose(d); });
    grid_->addWidget(button, 1 + cell / 7, cell % 7);
  }
}

}  // namespace brightloom::ui
