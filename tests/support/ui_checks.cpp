/*
 * Drives Qt widgets from a test and judges what they paint. The pump functions run the event loop
 * by hand, which lets queued work and repaints happen while a test waits. grab_image() turns a
 * widget into an ARGB32 image, and the two AssertionResult checks examine its size, colours or
 * glyphs. The mouse helpers send events straight to one widget, and the message box helpers search
 * the top-level widgets and their children. Call qt_app() first, since widgets need a
 * QApplication.
 */
#include "support/ui_checks.h"

#include <clocale>
#include <cstdlib>
#include <set>
#include <sstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QThread>
#include <QVariant>

#include "ui/main_window.h"

namespace brightloom::testing {

namespace {

// Wider than is_ideograph(): it adds punctuation (3000-303F) and full-width forms (FF00-FFEF),
// which are replaced by boxes but don't alone make a text count as Chinese.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}
bool is_ideograph(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

QString without_cjk(const QString& text) {
  QString out;
  // Walking code points keeps a surrogate pair outside the ranges in one piece.
  for (char32_t c : text.toUcs4()) {
    if (is_cjk(c)) c = 0xFFFF;
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

bool has_cjk(const QString& text) {
  for (char32_t c : text.toUcs4()) {
    if (is_ideograph(c)) return true;
  }
  return false;
}

struct ShownText {
  QWidget* widget;
  const char* property;
  QString text;
};

std::vector<ShownText> chinese_texts(QWidget& root) {
  std::vector<ShownText> out;
  std::vector<QWidget*> all{&root};
  for (QWidget* child : root.findChildren<QWidget*>()) all.push_back(child);
  for (QWidget* w : all) {
    // isVisibleTo() asks whether the child would show if root did, so a window that was never
    // shown can be examined too.
    if (!w->isVisibleTo(&root) && w != &root) continue;
    for (const char* property : {"text", "title"}) {
      const QVariant value = w->property(property);
      // A widget without the property gives an invalid QVariant, which fails the type test.
      if (value.typeId() == QMetaType::QString && has_cjk(value.toString())) {
        out.push_back({w, property, value.toString()});
      }
    }
  }
  return out;
}

void send_mouse(QWidget& widget, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(pos), widget.mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &event);
}

}  // namespace

QApplication& qt_app() {
  static QApplication* app = [] {
    // Has to precede the QApplication, which picks its platform while being constructed.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps hold of argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "quillmarsh-test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    // QApplication adopts the user's locale on Unix; resetting the numeric part afterwards keeps
    // the C library's decimal point a dot.
    std::setlocale(LC_NUMERIC, "C");
    ui::install_theme(*made);
    return made;
  }();
  return *app;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // One last look, as the final round of events may have met the condition just as time ran out.
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < time.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

QImage grab_image(QWidget& widget) {
  QCoreApplication::processEvents();
  // The pixel scans below read rows as QRgb, which needs this 32-bit format.
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

int distinct_colours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) colours.insert(line[x]);
  }
  return static_cast<int>(colours.size());
}

bool contains_colour(const QImage& image, const QColor& colour) {
  // An exact match, alpha included, so a blended edge pixel doesn't count.
  const QRgb wanted = colour.rgba();
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (line[x] == wanted) return true;
    }
  }
  return false;
}

::testing::AssertionResult looks_rendered(QWidget& widget, QSize size, const std::vector<QColor>& sampled,
                                          int min_colours) {
  const QImage image = grab_image(widget);
  // The grab is in device pixels: 1600x1200 at ratio 2 is a logical 800x600.
  const QSize logical = image.size() / image.devicePixelRatio();
  if (!size.isEmpty() && logical != size) {
    return ::testing::AssertionFailure() << "grabbed " << logical.width() << "x" << logical.height() << ", expected "
                                         << size.width() << "x" << size.height();
  }
  const int colours = distinct_colours(image);
  if (colours < min_colours) return ::testing::AssertionFailure() << "only " << colours << " distinct colours";
  for (const QColor& colour : sampled) {
    if (!contains_colour(image, colour)) {
      return ::testing::AssertionFailure() << "no pixel of " << colour.name().toStdString();
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult renders_chinese(QWidget& widget) {
  const auto texts = chinese_texts(widget);
  if (texts.empty()) return ::testing::AssertionFailure() << "no Chinese text shown";
  for (const auto& shown : texts) {
    const QFontMetrics metrics(shown.widget->font());
    for (char32_t c : shown.text.toUcs4()) {
      if (is_ideograph(c) && !metrics.inFontUcs4(c)) {
        return ::testing::AssertionFailure()
               << "U+" << std::hex << static_cast<unsigned>(c) << " of \"" << shown.text.toStdString()
               << "\" is not in the font " << shown.widget->font().family().toStdString();
      }
    }
  }
  // If glyphs are missing, the real text is already drawn as boxes and both grabs agree. The texts
  // are restored before the comparison, so a failure leaves the widget with its own texts.
  const QImage before = grab_image(widget);
  for (const auto& shown : texts) shown.widget->setProperty(shown.property, without_cjk(shown.text));
  const QImage boxes = grab_image(widget);
  for (const auto& shown : texts) shown.widget->setProperty(shown.property, shown.text);
  QCoreApplication::processEvents();
  if (before == boxes) return ::testing::AssertionFailure() << "Chinese text looks the same as missing-glyph boxes";
  return ::testing::AssertionSuccess();
}

void press(QWidget& widget, QPoint pos) {
  send_mouse(widget, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
}

void click(QWidget& widget, QPoint pos) {
  press(widget, pos);
  // On a release Qt's button set no longer holds the released button, unlike on a press.
  send_mouse(widget, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
}

void move_pointer(QWidget& widget, QPoint pos) {
  send_mouse(widget, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}

std::vector<QMessageBox*> boxes_titled(const QString& title) {
  std::vector<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->windowTitle() == title) {
      out.push_back(box);
    }
  }
  // Boxes owned by a window are children, not top-level widgets, on some platforms.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    for (QMessageBox* box : top->findChildren<QMessageBox*>()) {
      // A box with a parent can be both a top-level widget and a child, so one found above is
      // skipped.
      if (box->isVisible() && box->windowTitle() == title && std::find(out.begin(), out.end(), box) == out.end()) {
        out.push_back(box);
      }
    }
  }
  return out;
}

void close_boxes() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(top)) box->close();
    for (QMessageBox* box : top->findChildren<QMessageBox*>()) box->close();
  }
  QCoreApplication::processEvents();
}

}  // namespace brightloom::testing
