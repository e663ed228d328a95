#include "ui/ai_log_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace brightloom::ui {

namespace {
const char* const kTabTitles[] = {"AI1 市场分析", "AI2 控制决策", "AI3 风险 / 复盘", "AI4 退出评级"};
}

AiLogWindow::AiLogWindow(QWidget* owner) : QWidget(owner, Qt::Window) {
  setWindowTitle(QStringLiteral("Quillmarsh - AI分析过程"));
  resize(900, 650);
  setMinimumSize(600, 400);
  setObjectName(QStringLiteral("aiLogWindow"));
  setStyleSheet(QStringLiteral(
      "#aiLogWindow { background: #07111f; }"
      "QTabWidget::pane { border: 0; background: #07111f; }"
      "QTabBar::tab { background: #13263d; color: #9fb2ca; padding: 8px 16px; }"
      "QTabBar::tab:selected { background: #1d3a5a; color: #ffffff; }"
      "QTabBar::tab:hover:!selected { background: #19314c; }"
      "QPlainTextEdit { background: #0b1728; color: #dce8f7; selection-background-color: #244e78;"
      " border: 0; }"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  QFont font(QStringLiteral("Microsoft YaHei UI"), 10);
  for (const char* title : kTabTitles) {
    const QString text = QString::fromUtf8(title);
    auto* area = new QPlainTextEdit(tabs_);
    area->setReadOnly(true);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setFont(font);
    tabs_->addTab(area, text);
    areas_[text.left(3)] = area;
  }
}

void AiLogWindow::write(const std::array<QString, 4>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (written_[i] && last_[i] == texts[i]) continue;
    auto* area = areas_.at(QString::fromUtf8(kTabTitles[i]).left(3));
    QScrollBar* bar = area->verticalScrollBar();
    const int span = bar->maximum() - bar->minimum();
    const double fraction = span > 0 ? double(bar->value() - bar->minimum()) / span : 0.0;
    area->setPlainText(texts[i]);
    const int new_span = bar->maximum() - bar->minimum();
    bar->setValue(bar->minimum() + static_cast<int>(fraction * new_span + 0.5));
    last_[i] = texts[i];
    written_[i] = true;
  }
}

QPlainTextEdit* AiLogWindow::area(const QString& key) const {
  auto it = areas_.find(key);
  return it == areas_.end() ? nullptr : it->second;
}

void AiLogWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace brightloom::ui
