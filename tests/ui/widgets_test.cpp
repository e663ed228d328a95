/*
 * Drives the custom widgets and the Chinese file dialog through synthetic events, then checks the
 * result through accessors, colours found in the rendered image and recorded paint events. The
 * tests share the application object that the fixture obtains before each one, and otherwise build
 * their own widgets. Checks made right after a sent event rely on synchronous delivery, while
 * repaints and directory listings arrive through the event loop and need pumping first. Several
 * tests take a baseline or let the first paints pass before counting, so the order of their steps
 * matters.
 */
#include "ui/widgets.h"

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QEnterEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>

#include "support/ui_checks.h"
#include "ui/app_entry.h"
#include "ui/widget_text.h"

namespace brightloom::ui {
namespace {

using testing::click;
using testing::move_pointer;
using testing::press;

// Qt requires an application object before any QWidget is constructed, so each test body relies on
// SetUp having run.
struct Widgets : ::testing::Test {
  void SetUp() override { testing::qt_app(); }
};

TEST_F(Widgets, ModeSwitchReportsTheClickedSegmentAndSelectsOnlyThroughSetMode) {
  std::vector<std::string> clicked;
  TradingModeSwitch modes(
      nullptr, "pure_ai", [&](const std::string& mode) { clicked.push_back(mode); }, "#07111f");
  EXPECT_EQ(modes.size(), QSize(448, 42));
  // The 448 pixels split into four segments of 112, so the table probes both sides of the first
  // boundary: 111 / 112 gives segment 0 and 112 / 112 gives segment 1. Pixel 447 is the last one
  // inside the widget.
  const std::vector<std::pair<int, std::string>> table = {{0, "martingale"}, {111, "martingale"}, {112, "pure_ai"},
                                                          {224, "hybrid"},   {336, "two_step"},   {447, "two_step"}};
  for (const auto& [x, mode] : table) {
    // Emptying the list for every row lets the comparison with a one-element vector catch a double
    // report as well as a wrong mode.
    clicked.clear();
    click(modes, QPoint(x, 20));
    ASSERT_EQ(clicked, std::vector<std::string>{mode}) << "x " << x;
    EXPECT_EQ(modes.mode(), "pure_ai") << "a click alone never moves the selection";
  }
  // Positions beyond either end clamp to the nearest segment instead of giving an index outside
  // the four modes.
  EXPECT_EQ(TradingModeSwitch::mode_at(5000), "two_step");
  EXPECT_EQ(TradingModeSwitch::mode_at(-30), "martingale");

  EXPECT_EQ(modes.selected_index(), 1);
  EXPECT_TRUE(testing::looks_rendered(modes, QSize(448, 42), {QColor("#0d9488"), QColor("#14243a")}));
  modes.set_mode("two_step");
  EXPECT_EQ(modes.selected_index(), 3);
  EXPECT_TRUE(testing::looks_rendered(modes, QSize(448, 42), {QColor("#f97316")}));
  // An unknown mode clears the selection rather than keeping the previous one, so none of the four
  // accent colours may remain in the picture.
  modes.set_mode("bogus");
  EXPECT_EQ(modes.selected_index(), -1);
  const QImage none = testing::grab_image(modes);
  for (const char* colour : {"#2f7df4", "#0d9488", "#a855f7", "#f97316"}) {
    EXPECT_FALSE(testing::contains_colour(none, QColor(colour))) << colour;
  }
}

TEST_F(Widgets, RoundedButtonFiresOnPressInsideItsShapeOnly) {
  int fired = 0;
  RoundedButton button(
      nullptr, "设置", [&] { ++fired; }, ButtonLook{"#172a43", "#234566", "#eef5ff", "#07111f", 92, 38});
  EXPECT_EQ(button.size(), QSize(92, 38));
  press(button, QPoint(46, 19));
  EXPECT_EQ(fired, 1) << "fires on press, before any release";
  // Both points lie within the 92 by 38 rectangle but outside the rounded outline, so a hit test
  // on the bounding rectangle alone would raise the count to 3.
  click(button, QPoint(1, 1));
  click(button, QPoint(91, 37));
  EXPECT_EQ(fired, 1) << "the corners outside the shape are inert";

  move_pointer(button, QPoint(1, 1));
  EXPECT_FALSE(button.hovered());
  move_pointer(button, QPoint(46, 19));
  EXPECT_EQ(button.current_fill(), QColor("#234566"));
  // The leave event is sent by hand because move_pointer ended inside the shape; the fill must
  // return to the normal colour without another pointer move.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.current_fill(), QColor("#172a43"));

  button.set_text("关闭智能交易");
  button.set_colors(QColor("#b83b52"), QColor("#cf4b63"));
  EXPECT_EQ(button.text(), "关闭智能交易");
  EXPECT_TRUE(testing::looks_rendered(button, QSize(92, 38), {QColor("#b83b52"), QColor("#07111f")}));
}

TEST_F(Widgets, IndicatorShowsItsTwoStatesAndRedrawsOnlyOnChange) {
  SmartTradingIndicator badge(nullptr, "#0d1b2e");
  EXPECT_EQ(badge.text(), "智能交易已关闭");
  EXPECT_TRUE(testing::looks_rendered(badge, QSize(150, 34), {QColor("#ef5268")}));
  // Later counts are relative to this baseline, because construction and the rendering check may
  // already have drawn the badge.
  const int drawn = badge.draws();
  badge.set_enabled(false);
  badge.step();
  EXPECT_EQ(badge.draws(), drawn) << "off: equal calls and frames draw nothing";

  badge.set_enabled(true);
  EXPECT_EQ(badge.text(), "智能交易已开启");
  EXPECT_EQ(badge.draws(), drawn + 1);
  badge.set_enabled(true);
  EXPECT_EQ(badge.draws(), drawn + 1);
  badge.step();
  EXPECT_DOUBLE_EQ(badge.phase(), 0.1);
  EXPECT_TRUE(testing::looks_rendered(badge, QSize(150, 34), {QColor("#36e39a")}));
  // Switching off also rewinds the animation: the phase goes from 0.1 back to 0, so the next start
  // does not resume in mid-cycle.
  badge.set_enabled(false);
  EXPECT_DOUBLE_EQ(badge.phase(), 0.0);
  EXPECT_EQ(badge.text(), "智能交易已关闭");
}

TEST_F(Widgets, AssistantSparkSwaysWithItsColour) {
  AnimatedAssistantButton assistant(
      nullptr, [] {}, "#07111f");
  EXPECT_EQ(assistant.text(), "AI 助手");
  EXPECT_EQ(assistant.size(), QSize(132, 38));
  assistant.step();
  EXPECT_DOUBLE_EQ(assistant.phase(), 0.09);
  // Maps the sine from -1..1 to 0..1. At phase 0.09 the sine is about 0.0899 and wave about 0.545,
  // which puts the spark near (115.63, 17.02). The green channel is int(219.97) = 219 and the blue
  // int(236.80) = 236, so the expected colour is #7fdbec; the channels are truncated, not rounded.
  const double wave = (std::sin(0.09) + 1) / 2;
  EXPECT_NEAR(assistant.spark_position().x(), 115.5 + 1.5 * std::sin(0.09), 1e-9);
  EXPECT_NEAR(assistant.spark_position().y(), 18.0 - 1.8 * wave, 1e-9);
  EXPECT_EQ(assistant.spark_color(), QStringLiteral("#7f%1%2")
                                         .arg(int(190 + 55 * wave), 2, 16, QChar('0'))
                                         .arg(int(215 + 40 * wave), 2, 16, QChar('0')));
}

TEST_F(Widgets, SparkStepsThatChangeNoPixelRequestNoRepaint) {
  AnimatedAssistantButton assistant(
      nullptr, [] {}, "#07111f");
  // A full sway: every step advances the phase, but near the ends of the wave neither the colour
  // nor the drawn position changes, and those steps paint nothing.
  const int steps = 70;
  for (int i = 0; i < steps; ++i) assistant.step();
  // The phase wraps at a full turn: 70 steps of 0.09 make 6.3, just past 2π, leaving about 0.0168.
  EXPECT_NEAR(assistant.phase(), std::fmod(steps * 0.09, 2 * 3.141592653589793), 1e-9);
  // The lower bound keeps the test from passing when the animation barely draws; the upper one
  // requires that some steps were skipped.
  EXPECT_GT(assistant.frames_drawn(), 10);
  EXPECT_LT(assistant.frames_drawn(), steps);
  // What is shown is the last step's spark, as a direct drawing of it would show.
  EXPECT_TRUE(testing::looks_rendered(assistant, QSize(132, 38), {QColor(assistant.spark_color())}));
}

// The rectangles of the paint events one widget receives.
class PaintLog : public QObject {
 public:
  explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
  std::vector<QRect> rects;

 protected:
  // Returning false passes the event on, so the watched widget still paints as usual. The cast is
  // valid because the type was checked first. rect() is the bounding box of the area to repaint,
  // in the widget's own coordinates.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) rects.push_back(static_cast<QPaintEvent*>(event)->rect());
    return false;
  }
};

TEST_F(Widgets, FramesRepaintOnlyTheSparkAndUnchangedTextsNothing) {
  QWidget window;
  window.resize(300, 130);
  auto* assistant = new AnimatedAssistantButton(&window, [] {}, "#07111f");
  auto* button = new RoundedButton(&window, "开启智能交易", [] {});
  button->move(0, 45);
  auto* label = new QLabel(QStringLiteral("等待账户数据"), &window);
  label->move(0, 100);
  window.show();
  // The first exposure paints whole widgets. Those paints must be over before the logs are
  // attached, or they would break the limits on the spark's rectangles and the expectation of
  // empty logs.
  testing::pump_for(std::chrono::milliseconds(100));
  PaintLog spark(assistant), face(button), text(label);

  testing::pump_for(std::chrono::milliseconds(250));  // several 33 ms frames
  ASSERT_FALSE(spark.rects.empty());
  for (const QRect& rect : spark.rects) {
    // The spark sways around x 115.5 by 1.5 pixels, so a narrow rectangle starting at 100 or later
    // has room for it.
    EXPECT_GE(rect.left(), 100) << "the label side of the button is never redrawn";
    EXPECT_LE(rect.width(), 24);
  }

  button->set_text("开启智能交易");
  button->set_colors(QColor("#172a43"), QColor("#234566"));
  // The return value tells whether anything was changed; equal values must give false and leave
  // the label alone.
  EXPECT_FALSE(set_text_if_changed(label, QStringLiteral("等待账户数据")));
  EXPECT_FALSE(set_style_sheet_if_changed(label, QString()));
  // QWidget::update() only queues a paint. Without this wait the logs would be empty even if the
  // calls above had requested one.
  testing::pump_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(face.rects.empty());
  EXPECT_TRUE(text.rects.empty());

  EXPECT_TRUE(set_text_if_changed(label, QStringLiteral("桥接在线")));
  EXPECT_TRUE(set_style_sheet_if_changed(label, QStringLiteral("color: #22c55e;")));
  button->set_text("关闭智能交易");
  // The result is not tested here; if the wait runs out, the expectations on the two logs below
  // report which widget failed to repaint.
  testing::pump_until([&] { return !face.rects.empty() && !text.rects.empty(); });
  EXPECT_EQ(label->text(), QStringLiteral("桥接在线"));
  EXPECT_FALSE(face.rects.empty());
  EXPECT_FALSE(text.rects.empty());
}

TEST_F(Widgets, TooltipOpensOnlyWithTextAndAFreshWindowEachTime) {
  QWidget field;
  field.resize(80, 20);
  Tooltip empty(&field, "");
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&field, &enter);
  EXPECT_EQ(empty.window(), nullptr);

  QWidget other;
  other.resize(80, 20);
  Tooltip help(&other, "默认50%");
  QCoreApplication::sendEvent(&other, &enter);
  // QPointer becomes null if the first window is destroyed. The later comparison therefore never
  // involves a stale address, which a new window could happen to reuse.
  QPointer<QWidget> first = help.window();
  ASSERT_NE(first, nullptr);
  QCoreApplication::sendEvent(&other, &leave);
  EXPECT_EQ(help.window(), nullptr);
  QCoreApplication::sendEvent(&other, &enter);
  ASSERT_NE(help.window(), nullptr);
  EXPECT_NE(help.window(), first.data());
  QCoreApplication::sendEvent(&other, &leave);
  EXPECT_EQ(help.window(), nullptr);
}

TEST_F(Widgets, StandardDialogButtonsSpeakChinese) {
  // The translators go onto the shared application, and other tests here make the same call, so it
  // must also succeed when repeated within one process.
  ASSERT_TRUE(install_qt_translations(*QCoreApplication::instance())) << "qt6-translations-l10n is installed";
  QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // contains() accepts extra characters around the word, such as a keyboard accelerator.
  EXPECT_TRUE(buttons.button(QDialogButtonBox::Ok)->text().contains(QStringLiteral("确定")))
      << buttons.button(QDialogButtonBox::Ok)->text().toStdString();
  EXPECT_TRUE(buttons.button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("取消")));
}

TEST_F(Widgets, ADisabledRoundedButtonIsDrawnDimmed) {
  ButtonLook look;
  look.background = QStringLiteral("#347df1");
  RoundedButton button(nullptr, QStringLiteral("开启"), [] {}, look);
  // The sample is centred horizontally only: row 4 is near the top edge, away from the middle rows
  // where a caption would disturb the fill colour.
  auto centre = [&] {
    QImage image(button.size(), QImage::Format_ARGB32);
    button.render(&image);
    return image.pixelColor(button.width() / 2, 4);
  };
  const QColor on = centre();
  button.setEnabled(false);
  const QColor off = centre();
  EXPECT_NE(on, off);
  // value() is the HSV brightness, so this demands a darker fill, whereas inequality alone would
  // accept a lighter one.
  EXPECT_LT(off.value(), on.value());
}

TEST_F(Widgets, AWrappedLabelCappedNarrowerThanItsCellShowsEveryLineWhole) {
  // As in the status panel: a value spanning three wide columns but capped at a smaller width,
  // with a text that needs two lines at the cap and only one at the cell's width.
  QWidget panel;
  auto* grid = new QGridLayout(&panel);
  grid->addWidget(new QLabel(QStringLiteral("当前原因")), 0, 0);
  auto* value = new WrappedLabel(&panel);
  value->setFont(theme_font(10));
  value->setContentsMargins(0, 7, 0, 10);
  // Text at least 420 pixels wide cannot fit one line of 300, yet fits the spanned cell, whose
  // outer columns alone reserve 560.
  value->setMaximumWidth(300);
  QString text;
  while (value->fontMetrics().horizontalAdvance(text) < 420) text += QStringLiteral("原因");
  value->setText(text);
  grid->addWidget(value, 0, 1, 1, 3);
  grid->setColumnMinimumWidth(1, 280);
  grid->setColumnMinimumWidth(3, 280);
  panel.resize(900, 10);
  panel.show();
  // The panel's height comes from its layout, which asks the label for its height at the cell's
  // width. If the label answered for one line there, the panel would be too low for the two lines
  // it really shows.
  panel.resize(900, panel.heightForWidth(900));
  grid->activate();
  QCoreApplication::processEvents();

  ASSERT_EQ(value->width(), 300);
  // The qualified call bypasses any override in WrappedLabel and gives the plain QLabel height at
  // the width really used.
  const int needed = value->QLabel::heightForWidth(300);
  // Two lines plus the vertical margins, 7 + 10 = 17.
  EXPECT_GE(needed, 2 * value->fontMetrics().lineSpacing() + 17);
  EXPECT_GE(value->height(), needed);
  // A width of 800 exceeds the cap, so the answer must be the one for 300.
  EXPECT_EQ(value->heightForWidth(800), needed);
  EXPECT_TRUE(value->wordWrap());
}

TEST_F(Widgets, FileDialogsNameTypesAndDatesInChinese) {
  ASSERT_TRUE(install_qt_translations(*QCoreApplication::instance()));
  QTemporaryDir folder;
  ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sub")));
  QFile file(folder.filePath(QStringLiteral("notes.txt")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  auto dialog = chinese_file_dialog(nullptr, QStringLiteral("选择"), folder.path());
  dialog->show();
  QAbstractItemModel* list = dialog->proxyModel();
  ASSERT_NE(list, nullptr);
  auto* files = qobject_cast<QFileSystemModel*>(dialog->proxyModel()->sourceModel());
  ASSERT_NE(files, nullptr);
  // Paths can be looked up in the file system model only, while rows are read through the proxy,
  // so the folder's index has to be mapped across.
  const QModelIndex root = dialog->proxyModel()->mapFromSource(files->index(folder.path()));
  // QFileSystemModel reads directories in the background, so the rows appear some time after the
  // dialog is shown.
  ASSERT_TRUE(testing::pump_until([&] { return list->rowCount(root) == 2; }));
  std::map<QString, std::pair<QString, QString>> shown;  // name -> (type, date)
  for (int row = 0; row < 2; ++row) {
    shown[list->index(row, 0, root).data().toString()] = {list->index(row, 2, root).data().toString(),
                                                          list->index(row, 3, root).data().toString()};
  }
  // Looking up a missing name yields empty strings, so an absent row fails the comparison. Keying
  // by name also makes the sort order irrelevant.
  EXPECT_EQ(shown[QStringLiteral("sub")].first, "文件夹");
  EXPECT_EQ(shown[QStringLiteral("notes.txt")].first, "txt 文件");
  const QDateTime modified = QFileInfo(file).lastModified();
  EXPECT_EQ(shown[QStringLiteral("notes.txt")].second,
            QLocale(QLocale::Chinese, QLocale::China).toString(modified, QLocale::ShortFormat));
  for (const auto& [name, texts] : shown) {
    // Rejects any Latin letter, such as an English month name or an AM/PM mark.
    EXPECT_FALSE(texts.second.contains(QRegularExpression(QStringLiteral("[A-Za-z]")))) << texts.second.toStdString();
  }
  EXPECT_EQ(list->headerData(3, Qt::Horizontal).toString(), "修改日期");
}

// The date column holds a whole date with a two-digit month and day at the dialog's first size:
// the cell needs no more than the column, and the column lies inside the list.
TEST_F(Widgets, FileDialogShowsAWholeDateAtItsFirstSize) {
  ASSERT_TRUE(install_qt_translations(*QCoreApplication::instance()));
  QTemporaryDir folder;
  QFile file(folder.filePath(QStringLiteral("journal.csv")));
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  const QDateTime late(QDate(2026, 12, 29), QTime(2, 34));
  // Qt can set a file time only while the file is open, so this comes before close().
  ASSERT_TRUE(file.setFileTime(late, QFileDevice::FileModificationTime));
  file.close();
  auto dialog = chinese_file_dialog(nullptr, QStringLiteral("选择"), folder.path());
  dialog->show();
  auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(view, nullptr);
  dialog->setViewMode(QFileDialog::Detail);
  QAbstractProxyModel* list = dialog->proxyModel();
  auto* files = qobject_cast<QFileSystemModel*>(list->sourceModel());
  ASSERT_NE(files, nullptr);
  const QModelIndex root = list->mapFromSource(files->index(folder.path()));
  ASSERT_TRUE(testing::pump_until([&] { return list->rowCount(root) == 1; }));
  // Lets pending layout and resize events finish before column widths are measured.
  QCoreApplication::processEvents();
  const QModelIndex date = list->index(0, 3, root);
  EXPECT_EQ(date.data().toString(), "2026/12/29 02:34");
  // Goes through the view's own model and root, proving that the cell measured below is the one
  // displayed.
  const QModelIndex shown = view->model()->index(0, 3, view->rootIndex());
  ASSERT_EQ(shown.data().toString(), "2026/12/29 02:34");
  QStyleOptionViewItem option;
  option.initFrom(view);
  // The delegate's size hint is the width the cell needs with the view's font and style; a
  // narrower column would cut the date short.
  const int needed = view->itemDelegateForIndex(shown)->sizeHint(option, shown).width();
  QHeaderView* header = view->header();
  EXPECT_GE(header->sectionSize(3), needed) << "date column " << header->sectionSize(3) << " < " << needed;
  // The position is relative to the viewport, so position plus width is the column's right edge,
  // which must not pass the visible area.
  EXPECT_LE(header->sectionViewportPosition(3) + header->sectionSize(3), view->viewport()->width())
      << "the date column runs past the list at the first size";
}

}  // namespace
}  // namespace brightloom::ui
