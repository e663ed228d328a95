#include "ui/main_window.h"

#include <array>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/curve_chart.h"
#include "ui/widget_text.h"

namespace brightloom::ui {

namespace {

// The update dot: a filled circle in the colour held by its "dot_color" property, outlined in
// "outline_color" when that is set.
class UpdateDot : public QWidget {
 public:
  explicit UpdateDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(12, 12);
    setProperty("dot_color", QStringLiteral("#52657d"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QString outline = property("outline_color").toString();
    if (outline.isEmpty()) {
      painter.setPen(Qt::NoPen);
    } else {
      painter.setPen(QColor(outline));
    }
    painter.setBrush(QColor(property("dot_color").toString()));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
  }
};

std::function<void()> or_nothing(const std::function<void()>& command) {
  return command ? command : [] {};
}

QLabel* make_label(QWidget* parent, const QString& text, const char* color, double points = 0, bool bold = false,
                   const char* background = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: %1; background: %2;")
                           .arg(QString::fromLatin1(color),
                                background ? QString::fromLatin1(background) : QStringLiteral("transparent")));
  if (points > 0) label->setFont(theme_font(points, bold));
  return label;
}

QFrame* make_frame(QWidget* parent, const char* role) {
  auto* frame = new QFrame(parent);
  frame->setProperty("role", QString::fromLatin1(role));
  return frame;
}

QGroupBox* make_group(QWidget* parent, const QString& title) {
  auto* group = new QGroupBox(title, parent);
  group->setFont(theme_font(10, true));
  return group;
}

// A status value label: its object name is the status key, its text the variable's.
QLabel* value_label(QWidget* parent, StatusBoard& vars, const std::string& key, const char* color, double points,
                    bool bold) {
  QLabel* label = make_label(parent, vars.get(key), color, points, bold);
  label->setObjectName(QString::fromStdString(key));
  vars.bind(key, label);
  return label;
}

}  // namespace

const std::vector<std::string>& status_keys() {
  static const std::vector<std::string> keys = {"smart",
                                                "mt5",
                                                "bridge",
                                                "ai_provider",
                                                "mode",
                                                "pnl",
                                                "day_pnl",
                                                "telegram",
                                                "max_gap",
                                                "counts",
                                                "decision",
                                                "until",
                                                "next",
                                                "trend30",
                                                "profile",
                                                "day_direction",
                                                "message",
                                                "trade_detail",
                                                "trade_reason",
                                                "expected_direction",
                                                "expected_confidence",
                                                "expected_entry",
                                                "expected_tp",
                                                "expected_sl",
                                                "expected_rr",
                                                "expected_validity",
                                                "expected_forecast"};
  return keys;
}

StatusBoard::StatusBoard() {
  for (const auto& key : status_keys()) values_[key] = QStringLiteral("-");
}

void StatusBoard::set(const std::string& key, const QString& text) {
  values_[key] = text;
  if (holds_ > 0) {
    held_keys_.insert(key);
    return;
  }
  if (auto it = labels_.find(key); it != labels_.end()) set_text_if_changed(it->second.data(), text);
}

void StatusBoard::set_style(QLabel* label, const QString& sheet) {
  if (holds_ > 0) {
    held_sheets_[label] = {label, sheet};
    return;
  }
  set_style_sheet_if_changed(label, sheet);
}

StatusBoard::Hold::Hold(StatusBoard& board) : board_(board) { ++board_.holds_; }

StatusBoard::Hold::~Hold() {
  if (--board_.holds_ == 0) board_.show_held();
}

void StatusBoard::show_held() {
  const std::set<std::string> keys = std::exchange(held_keys_, {});
  const auto sheets = std::exchange(held_sheets_, {});
  for (const std::string& key : keys) {
    if (auto it = labels_.find(key); it != labels_.end()) set_text_if_changed(it->second.data(), get(key));
  }
  for (const auto& [address, held] : sheets) set_style_sheet_if_changed(held.first.data(), held.second);
}

QString StatusBoard::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? QString() : it->second;
}

void StatusBoard::bind(const std::string& key, QLabel* label) {
  labels_[key] = label;
  label->setText(get(key));
}

QLabel* StatusBoard::label(const std::string& key) const {
  auto it = labels_.find(key);
  return it == labels_.end() ? nullptr : it->second.data();
}

QString application_style_sheet(const QString& unticked_path, const QString& ticked_path) {
  QString sheet = QStringLiteral(R"(
QMainWindow, QDialog, QScrollArea, QWidget#page { background: #07111f; }
QFrame[role="panel"] { background: #0d1b2e; }
QFrame[role="card"] { background: #11233a; }
QLabel { color: #dce8f7; background: transparent; }
QGroupBox { background: #0d1b2e; border: 1px solid #263b57; margin-top: 16px; padding-top: 6px; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0 4px;
                   color: #b9c9df; background: #07111f; }
QPushButton { padding: 8px 13px; background: #182b44; color: #e9f2ff; border: 1px solid #2a4465; }
QPushButton:hover { background: #223b5c; }
QPushButton:pressed { background: #10223a; }
QPushButton:disabled { background: #0f1a29; color: #5d7089; border-color: #1b2b40; }
QPushButton[kind="primary"] { background: #347df1; color: white; border-color: #347df1; }
QPushButton[kind="primary"]:hover { background: #4b8df5; }
QPushButton[kind="primary"]:pressed { background: #2467d3; }
QPushButton[kind="danger"] { background: #b83b52; color: white; border-color: #b83b52; }
QPushButton[kind="danger"]:hover { background: #cf4b63; }
QPushButton[kind="danger"]:pressed { background: #922d41; }
QPushButton[kind="primary"]:disabled, QPushButton[kind="danger"]:disabled { background: #0f1a29; color: #5d7089;
                                                                           border-color: #1b2b40; }
QScrollBar:vertical { background: #081523; border: 1px solid #081523; width: 14px; }
QScrollBar::handle:vertical { background: #172a43; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: #274665; }
QScrollBar::handle:vertical:pressed { background: #33577b; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { background: #172a43; height: 0; }
QLineEdit { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 8px; }
QLineEdit:read-only { background: #0b1728; }
QLineEdit:disabled { background: #101c2b; color: #70849d; }
QComboBox { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 7px;
            selection-background-color: #0b1728; selection-color: #edf4ff; }
QComboBox QAbstractItemView { background: #0b1728; color: #edf4ff; }
QSpinBox, QDoubleSpinBox { background: #0b1728; color: #edf4ff; border: 1px solid #2a4465; padding: 6px; }
QCheckBox { color: #dce8f7; background: #07111f; padding: 2px 0; }
QCheckBox:hover { color: #ffffff; }
QCheckBox::indicator { width: 18px; height: 18px; }
QCheckBox::indicator:unchecked { image: url(UNTICKED); }
QCheckBox::indicator:checked { image: url(TICKED); }
)");
  sheet.replace(QStringLiteral("UNTICKED"), unticked_path);
  sheet.replace(QStringLiteral("TICKED"), ticked_path);
  return sheet;
}

void install_theme(QApplication& app) {
  if (app.property("quillmarsh_theme").toBool()) return;
  app.setFont(theme_font(9));
  app.setStyleSheet(application_style_sheet(QString::fromLatin1(CHECK_BOX_UNTICKED), QString::fromLatin1(CHECK_BOX_TICKED)));
  app.setProperty("quillmarsh_theme", true);
}

ExitOverlay::ExitOverlay(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("exit_overlay"));
  setAttribute(Qt::WA_NoMousePropagation);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("exit_card"));
  card->setStyleSheet(QStringLiteral("QFrame#exit_card { background: #11233a; border: 1px solid #347df1; }"));
  card->setMaximumWidth(640);
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(28, 24, 28, 24);
  inner->setSpacing(12);
  heading_ = make_label(card, QStringLiteral("正在退出…"), theme::text, 16, true);
  heading_->setAlignment(Qt::AlignCenter);
  inner->addWidget(heading_);
  detail_ = make_label(card, QStringLiteral("正在停止各引擎，不会平仓，MT5保持打开"), "#dce8f7", 10.5);
  detail_->setAlignment(Qt::AlignCenter);
  detail_->setWordWrap(true);
  inner->addWidget(detail_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(card, 0);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  window->installEventFilter(this);
  setGeometry(window->rect());
  raise();
}

void ExitOverlay::set_detail(const QString& text) { detail_->setText(text); }
QString ExitOverlay::heading() const { return heading_->text(); }
QString ExitOverlay::detail() const { return detail_->text(); }

bool ExitOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded) raise();
  return QWidget::eventFilter(watched, event);
}

void ExitOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor cover(theme::page);
  cover.setAlpha(215);
  painter.fillRect(rect(), cover);
}

QString resume_notice_title() { return QStringLiteral("智能交易已自动恢复"); }

QString resume_notice_text(const QString& mode_label, ResumedAs as) {
  const QString head = QStringLiteral("上次退出时%1的智能交易处于开启状态，本次启动已按保存的运行状态自动恢复").arg(mode_label);
  switch (as) {
    case ResumedAs::locked:
      return head + QStringLiteral("，但当前处于安全锁定状态，不会下新单；请先查看运行状态中的原因。"
                                   "\n\n如需停止，请点击“关闭智能交易”。");
    case ResumedAs::analysis_only:
      return head + QStringLiteral("，当前为仅分析模式，只分析不下单。\n\n如需停止，请点击“关闭智能交易”。");
    case ResumedAs::trading:
      break;
  }
  return head + QStringLiteral("，继续管理已有的持仓和挂单，并按计划分析。\n\n如需停止，请点击“关闭智能交易”。");
}

MainWindowWidgets build_main_window(QMainWindow& window, const MainWindowInputs& inputs,
                                    const MainWindowCommands& commands, StatusBoard& vars) {
  MainWindowWidgets w;
  apply_dark_titlebar(&window);

  auto* scroll = new QScrollArea(&window);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);  // the page is always as wide as the view
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("page"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);
  scroll->setWidget(page);
  window.setCentralWidget(scroll);

  // ---- Top bar ----
  auto* top = new QHBoxLayout();
  top->setSpacing(0);
  QLabel* title = make_label(page, QStringLiteral("Quillmarsh"), "#5b9cff", 18, true);
  top->addWidget(title);
  top->addSpacing(28);
  w.mode_switch = new TradingModeSwitch(page, inputs.active_mode, commands.switch_mode, theme::page);
  top->addWidget(w.mode_switch);
  top->addStretch(1);
  w.update_dot = new UpdateDot(page);
  top->addWidget(w.update_dot);
  top->addSpacing(1);
  w.version_button = new RoundedButton(page, QString::fromStdString("v" + inputs.version), or_nothing(commands.version),
                                       ButtonLook{"#172a43", "#234566", "#eef5ff", theme::page, 116, 38});
  top->addWidget(w.version_button);
  top->addSpacing(8);
  w.assistant_button = new AnimatedAssistantButton(page, or_nothing(commands.assistant), theme::page);
  top->addWidget(w.assistant_button);
  top->addSpacing(14);
  w.analysis_only_button = new RoundedButton(
      page, inputs.analysis_only ? QStringLiteral("只看分析：开启") : QStringLiteral("只看分析：关闭"),
      or_nothing(commands.analysis_only),
      ButtonLook{inputs.analysis_only ? "#0f766e" : "#26384f", "#159486", "#eef5ff", theme::page, 132, 38});
  top->addWidget(w.analysis_only_button);
  top->addSpacing(8);
  top->addWidget(new RoundedButton(page, QStringLiteral("设置"), or_nothing(commands.settings),
                                   ButtonLook{"#172a43", "#234566", "#eef5ff", theme::page, 92, 38}));
  top->addSpacing(8);
  top->addWidget(new RoundedButton(page, QStringLiteral("帮助"), or_nothing(commands.help),
                                   ButtonLook{"#172a43", "#234566", "#eef5ff", theme::page, 92, 38}));
  column->addLayout(top);

  // ---- Subtitle ----
  QString subtitle = QStringLiteral("四AI协同智能交易 | 分析 · 控制 · 复盘 · 安全退出");
  if (inputs.demo_curve) subtitle += QStringLiteral(" | 当前使用演示曲线");
  column->addSpacing(2);
  w.subtitle = make_label(page, subtitle, theme::muted);
  column->addWidget(w.subtitle);
  column->addSpacing(14);

  // ---- Controls row ----
  auto* controls = new QHBoxLayout();
  controls->setSpacing(10);
  auto panel_with_buttons = [&](const QString& heading, auto add_buttons) {
    QFrame* panel = make_frame(page, "panel");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    layout->addWidget(make_label(panel, heading, "#d8e6f7", 11, true));
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    add_buttons(panel, row);
    row->addStretch(1);
    layout->addLayout(row);
    return panel;
  };
  QFrame* trading = panel_with_buttons(QStringLiteral("交易控制"), [&](QWidget* panel, QHBoxLayout* row) {
    const ButtonLook plain{"#172a43", "#234566", "#eef5ff", theme::panel, 128, 38};
    ButtonLook smart{"#2563eb", "#3b82f6", "#eef5ff", theme::panel, 150, 38};
    w.smart_trade_button =
        new RoundedButton(panel, QStringLiteral("开启智能交易"), or_nothing(commands.smart_trading), smart);
    ButtonLook open = plain;
    open.width = 148;
    w.open_venue_button =
        new RoundedButton(panel, QStringLiteral("连接 / 打开交易端"), or_nothing(commands.open_venue), open);
    ButtonLook exit = plain;
    exit.width = 138;
    w.safe_exit_button =
        new RoundedButton(panel, QStringLiteral("安全退出交易端"), or_nothing(commands.safe_exit), exit);
    ButtonLook clear = plain;
    clear.width = 126;
    w.clear_display_button =
        new RoundedButton(panel, QStringLiteral("清除界面状态"), or_nothing(commands.clear_display), clear);
    for (QWidget* b : {static_cast<QWidget*>(w.smart_trade_button), static_cast<QWidget*>(w.open_venue_button),
                       static_cast<QWidget*>(w.safe_exit_button), static_cast<QWidget*>(w.clear_display_button)}) {
      row->addWidget(b);
    }
  });
  QFrame* views = panel_with_buttons(QStringLiteral("查看与资料"), [&](QWidget* panel, QHBoxLayout* row) {
    const ButtonLook look{"#13263d", "#1e3a58", "#eef5ff", theme::panel, 122, 38};
    row->addWidget(new RoundedButton(panel, QStringLiteral("四AI日志"), or_nothing(commands.ai_logs), look));
    row->addWidget(new RoundedButton(panel, QStringLiteral("共享知识库"), or_nothing(commands.knowledge), look));
    row->addWidget(new RoundedButton(panel, QStringLiteral("每日优化建议"), or_nothing(commands.daily_reviews), look));
  });
  controls->addWidget(trading, 1);
  controls->addWidget(views, 0);
  column->addLayout(controls);
  column->addSpacing(12);

  // ---- Expected decision ----
  QGroupBox* expected = make_group(page, QStringLiteral("预计决策"));
  auto* expected_layout = new QVBoxLayout(expected);
  expected_layout->setContentsMargins(12, 12, 12, 12);
  auto* header = new QHBoxLayout();
  header->addWidget(make_label(expected, QStringLiteral("当前周期预计"), "#8297b3", 9));
  header->addSpacing(12);
  w.expected_direction_label = value_label(expected, vars, "expected_direction", "#b8c7da", 16, true);
  header->addWidget(w.expected_direction_label);
  header->addSpacing(24);
  header->addWidget(value_label(expected, vars, "expected_confidence", "#f4f8ff", 11, true));
  header->addSpacing(20);
  header->addStretch(1);
  header->addWidget(value_label(expected, vars, "expected_validity", "#8ca5c4", 9, false));
  expected_layout->addLayout(header);
  expected_layout->addSpacing(10);
  auto* cards = new QGridLayout();
  cards->setHorizontalSpacing(4);
  const std::array<std::pair<const char*, const char*>, 4> card_fields{
      {{"入场", "expected_entry"}, {"止盈", "expected_tp"}, {"止损", "expected_sl"}, {"盈亏比", "expected_rr"}}};
  for (int i = 0; i < 4; ++i) {
    QFrame* card = make_frame(expected, "card");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(3);
    QLabel* card_title = make_label(card, QString::fromUtf8(card_fields[i].first), "#8297b3", 9);
    w.expected_value_title_labels.push_back(card_title);
    layout->addWidget(card_title);
    QLabel* value = value_label(card, vars, card_fields[i].second, "#f4f8ff", 0, false);
    QFont mono;
    mono.setFamilies(
        {QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans CJK SC")});
    mono.setPointSize(11);
    mono.setBold(true);
    value->setFont(mono);
    layout->addWidget(value);
    cards->addWidget(card, 0, i);
    cards->setColumnStretch(i, 1);
  }
  expected_layout->addLayout(cards);
  expected_layout->addSpacing(3 + 8);
  w.expected_forecast_label = value_label(expected, vars, "expected_forecast", "#dbe8f8", 10, true);
  w.expected_forecast_label->setWordWrap(true);
  w.expected_forecast_label->setMaximumWidth(1080);
  expected_layout->addWidget(w.expected_forecast_label);
  column->addWidget(expected);
  column->addSpacing(12);

  // ---- Status panel ----
  QGroupBox* status = make_group(page, QStringLiteral("当前状态"));
  auto* grid = new QGridLayout(status);
  grid->setContentsMargins(14, 14, 14, 14);
  auto field_label = [&](const QString& text) {
    QLabel* label = make_label(status, text, "#8297b3", 9);
    label->setContentsMargins(16, 9, 8, 1);
    return label;
  };
  grid->addWidget(field_label(QStringLiteral("智能交易")), 0, 0);
  w.smart_indicator = new SmartTradingIndicator(status, theme::panel);
  grid->addWidget(w.smart_indicator, 0, 1);
  const std::array<std::pair<const char*, const char*>, 13> fields{{{"执行场所", "mt5"},
                                                                    {"连接状态", "bridge"},
                                                                    {"AI模式", "ai_provider"},
                                                                    {"交易频率", "profile"},
                                                                    {"运行状态", "mode"},
                                                                    {"当前浮盈亏", "pnl"},
                                                                    {"已实现盈亏", "day_pnl"},
                                                                    {"Telegram", "telegram"},
                                                                    {"最大 Balance/Equity 差值", "max_gap"},
                                                                    {"持仓 / 挂单", "counts"},
                                                                    {"最近 AI 决策", "decision"},
                                                                    {"授权截止", "until"},
                                                                    {"下次分析", "next"}}};
  for (int k = 0; k < 13; ++k) {
    const int row = (k + 1) / 2;
    const int side = (k + 1) % 2;
    QLabel* label = field_label(QString::fromUtf8(fields[k].first));
    QLabel* value = value_label(status, vars, fields[k].second, "#f4f8ff", 11, true);
    value->setContentsMargins(0, 8, 32, 0);
    if (std::string(fields[k].second) == "telegram") {
      value->setWordWrap(true);
      value->setMaximumWidth(280);
    }
    grid->addWidget(label, row, side * 2);
    grid->addWidget(value, row, side * 2 + 1);
    w.status_field_widgets[fields[k].second] = {label, value};
  }
  QLabel* detail_title = field_label(QStringLiteral("交易计划 / 持仓详情"));
  detail_title->setContentsMargins(16, 12, 8, 1);
  grid->addWidget(detail_title, 8, 0, Qt::AlignTop | Qt::AlignLeft);
  // The two wrapped values span three columns but stop at 760 pixels: their height is measured
  // at that width, so every wrapped line shows whole.
  auto wrapped_value = [&](const std::string& key, const char* color, bool bold) {
    auto* label = new WrappedLabel(status);
    label->setText(vars.get(key));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(color)));
    label->setFont(theme_font(10, bold));
    label->setObjectName(QString::fromStdString(key));
    label->setMaximumWidth(760);
    vars.bind(key, label);
    return label;
  };
  QLabel* detail = wrapped_value("trade_detail", "#f4f8ff", true);
  grid->addWidget(detail, 8, 1, 1, 3);
  grid->addWidget(field_label(QStringLiteral("当前原因")), 9, 0);
  QLabel* reason = wrapped_value("trade_reason", "#dbe8f8", false);
  reason->setContentsMargins(0, 7, 0, 10);
  grid->addWidget(reason, 9, 1, 1, 3);
  grid->setColumnMinimumWidth(0, 160);
  grid->setColumnMinimumWidth(2, 160);
  grid->setColumnMinimumWidth(1, 280);
  grid->setColumnMinimumWidth(3, 280);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  column->addWidget(status);
  column->addSpacing(14);

  // ---- Curve header and chart panel ----
  auto* curve_header = new QHBoxLayout();
  curve_header->addWidget(make_label(page, QStringLiteral("Balance / Equity 曲线"), "#b9c9df", 10, true));
  curve_header->addStretch(1);
  w.curve_toggle = new QPushButton(QStringLiteral("收起曲线"), page);
  QObject::connect(w.curve_toggle, &QPushButton::clicked, or_nothing(commands.curve_toggle));
  curve_header->addWidget(w.curve_toggle);
  column->addLayout(curve_header);
  column->addSpacing(14);
  QFrame* chart_box = make_frame(page, "panel");
  w.chart_box = chart_box;
  auto* chart_layout = new QVBoxLayout(chart_box);
  chart_layout->setContentsMargins(10, 10, 10, 10);
  auto* tools = new QHBoxLayout();
  for (auto [text, range] :
       std::array<std::pair<const char*, const char*>, 3>{{{"今日", "day"}, {"7日", "week"}, {"全部", "all"}}}) {
    auto* button = new QPushButton(QString::fromUtf8(text), chart_box);
    const std::string key = range;
    QObject::connect(button, &QPushButton::clicked, [command = commands.curve_range, key] {
      if (command) command(key);
    });
    tools->addWidget(button);
  }
  auto* date_button = new QPushButton(QStringLiteral("选择日期"), chart_box);
  date_button->setObjectName(QStringLiteral("curve_date"));
  QObject::connect(date_button, &QPushButton::clicked, or_nothing(commands.curve_date));
  tools->addWidget(date_button);
  auto* clear = new QPushButton(QStringLiteral("清除历史"), chart_box);
  QObject::connect(clear, &QPushButton::clicked, or_nothing(commands.curve_clear));
  tools->addWidget(clear);
  tools->addWidget(
      make_label(chart_box, QStringLiteral("  蓝色 Balance   红色 Equity   鼠标悬停查看详细数据"), "#dce8f7"));
  tools->addStretch(1);
  chart_layout->addLayout(tools);
  chart_layout->addSpacing(6);
  QLabel* curve_status = make_label(chart_box, QStringLiteral("等待账户数据"), "#8297b3");
  curve_status->setObjectName(QStringLiteral("curve_status"));
  chart_layout->addWidget(curve_status);
  chart_layout->addSpacing(5);
  w.chart = new CurveChart(chart_box);
  w.chart->setMinimumHeight(300);
  chart_layout->addWidget(w.chart, 1);
  column->addWidget(chart_box, 1);
  column->addSpacing(10);

  // ---- AI overview ----
  QGroupBox* overview = make_group(page, QStringLiteral("AI流程最近状态"));
  w.ai_overview = overview;
  auto* overview_row = new QHBoxLayout(overview);
  overview_row->setContentsMargins(8, 8, 8, 8);
  overview_row->setSpacing(8);
  for (const char* role : {"AI1", "AI2", "AI3", "AI4"}) {
    QFrame* card = make_frame(overview, "card");
    card->setMinimumHeight(118);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* head = new QHBoxLayout();
    head->addWidget(make_label(card, QString::fromLatin1(role), "#70a7ff", 10, true));
    head->addStretch(1);
    QLabel* time = make_label(card, QStringLiteral("尚无时间"), "#8297b3", 8);
    head->addWidget(time);
    layout->addLayout(head);
    layout->addSpacing(6);
    QLabel* summary = make_label(card, QStringLiteral("尚无记录"), "#dce8f7");
    summary->setWordWrap(true);
    summary->setMaximumWidth(225);
    summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(summary, 1);
    overview_row->addWidget(card, 1);
    w.ai_summary_labels[role] = summary;
    w.ai_time_labels[role] = time;
  }
  column->addWidget(overview);
  column->addSpacing(12);

  // ---- System message ----
  QGroupBox* system = make_group(page, QStringLiteral("系统消息"));
  auto* system_layout = new QVBoxLayout(system);
  system_layout->setContentsMargins(10, 10, 10, 10);
  QLabel* message = value_label(system, vars, "message", "#dce8f7", 9, false);
  message->setWordWrap(true);
  message->setMaximumWidth(950);
  system_layout->addWidget(message);
  system_layout->addSpacing(6);
  w.dry_label = make_label(system, QString(), "#b45309");
  system_layout->addWidget(w.dry_label);
  column->addWidget(system);
  return w;
}

}  // namespace brightloom::ui
