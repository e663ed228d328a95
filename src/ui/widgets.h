#pragma once
// The main window's own small widgets: the rounded button, the assistant button with its moving
// spark, the smart-trading badge, the four-segment mode switch, the hover tip, and the dark title
// bar call. They hold no trading state: their owners set texts, colours and modes on them.
// UI thread only, like every widget.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QLabel>
#include <QList>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QFileDialog;
class QPainter;
class QTimer;

namespace brightloom::ui {

// The theme's font: "Microsoft YaHei UI" where it exists, else "Noto Sans CJK SC" (which carries
// the Chinese glyphs on Linux).
QFont theme_font(double points = 9.0, bool bold = false);
QStringList theme_families();

// Darkens the native title bar where the window system offers it; on Linux the title bar keeps
// the system's look, so this does nothing.
void apply_dark_titlebar(QWidget* window);

// The rounded outline of a box: straight edges and a smoothed corner of radius `radius` / 2, as a
// spline through the edge points of each corner draws it.
QPainterPath rounded_shape(double x1, double y1, double x2, double y2, double radius);

// A one-line text shaped once and drawn centred on a point: a widget that repaints the same text
// every frame pays for its layout only when the text or font changes.
class CentredText {
 public:
  // Draws `text` in `font` and `color` with its advance centred on centre.x() and its ascent and
  // descent balanced about centre.y(), as QPainter::drawText at that baseline would.
  void draw(QPainter& painter, const QPointF& centre, const QString& text, const QFont& font, const QColor& color);
  // Shapes `text` in `font` unless that is the text already shaped.
  void prepare(const QString& text, const QFont& font);
  // The box the prepared text covers when drawn centred on `centre`.
  QRectF box(const QPointF& centre) const;

 private:

  bool prepared_ = false;
  QString text_;
  QFont font_;
  QList<QGlyphRun> runs_;
  double width_ = 0.0;
  double ascent_ = 0.0;
  double descent_ = 0.0;
  double line_ascent_ = 0.0;
};

struct ButtonLook {
  QString background = QStringLiteral("#172a43");
  QString hover = QStringLiteral("#234566");
  QString foreground = QStringLiteral("#eef5ff");
  QString parent_background = QStringLiteral("#07111f");
  int width = 128;
  int height = 38;
};

// A canvas button: a rounded shape with a centred bold label. A press of the left button inside
// the shape calls `command` (on press, not on release); the pointer over the shape shows the
// hover fill. The corners outside the shape do not react.
class RoundedButton : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE set_text)

 public:
  RoundedButton(QWidget* parent, const QString& text, std::function<void()> command, ButtonLook look = {});

  QString text() const { return text_; }
  void set_text(const QString& text);
  // The fill at rest and under the pointer; the shape is repainted with the rest fill.
  void set_colors(const QColor& normal, const QColor& hover);
  QColor normal() const { return normal_; }
  QColor hover() const { return hover_; }
  QColor current_fill() const { return hovered_ ? hover_ : normal_; }
  bool hovered() const { return hovered_; }
  QPainterPath shape_path() const;

  std::function<void()> command;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // Drawn over `face` (already on the painter), which it may reuse.
  virtual void paint_extra(class QPainter&, const QPixmap& /*face*/) {}
  // The part of the button `paint_extra` covers with opaque pixels of its own.
  virtual QRect extra_cover() const { return {}; }

 private:
  void set_hovered(bool on);

  // What the face is drawn from: a face drawn from the same inputs is reused as it is.
  struct FaceKey {
    QSize size;
    qreal pixel_ratio = 0.0;
    QColor fill;
    QColor text_colour;
    QString text;
    QFont font;
    bool operator==(const FaceKey&) const = default;
  };
  const QPixmap& face();

  QString text_;
  QColor normal_;
  QColor hover_;
  QColor foreground_;
  QColor parent_background_;
  bool hovered_ = false;
  CentredText label_;
  FaceKey face_key_;
  QPixmap face_;
};

// The assistant button: "AI 助手" with a spark "✦" that sways every 33 ms while the widget exists.
class AnimatedAssistantButton : public RoundedButton {
  Q_OBJECT

 public:
  AnimatedAssistantButton(QWidget* parent, std::function<void()> command, const QString& parent_background);

  double phase() const { return phase_; }
  QPointF spark_position() const { return spark_; }
  QString spark_color() const { return spark_color_.name(); }
  // One animation step (the timer's work). It repaints only when the drawn spark changes.
  void step();
  // How many steps asked for a repaint.
  int frames_drawn() const { return frames_drawn_; }

 protected:
  void paint_extra(QPainter& painter, const QPixmap& face) override;
  QRect extra_cover() const override { return spark_area_; }

 private:
  // What a frame shows: the spark's colour and its position as glyphs are placed (x to a quarter
  // pixel, y to a pixel). Steps with the same key draw the same pixels.
  quint64 frame_key() const;
  const QPixmap& frame(quint64 key, const QPixmap& face);

  QTimer* timer_;
  QRect spark_area_;
  quint64 shown_key_ = 0;
  qint64 frames_face_ = 0;
  std::map<quint64, QPixmap> frames_;
  int frames_drawn_ = 0;
  double phase_ = 0.0;
  QPointF spark_{116.0, 18.0};
  QColor spark_color_{0x9f, 0xf7, 0xe7};
  QFont spark_font_;
  CentredText spark_text_;
};

// The smart-trading badge: a red dot with "智能交易已关闭", or a pulsing green dot with
// "智能交易已开启" that moves every 33 ms while enabled (its timer runs only then).
class SmartTradingIndicator : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  SmartTradingIndicator(QWidget* parent, const QString& background);

  // Redraws only when the value changes (and then restarts the pulse).
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }
  double phase() const { return phase_; }
  QString text() const;
  // How often the badge has asked to be redrawn.
  int draws() const { return draws_; }
  void step();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void redraw();

  QColor background_;
  QTimer* timer_;
  bool enabled_ = false;
  double phase_ = 0.0;
  int draws_ = 0;
};

// The four-segment mode switch. A click only reports the clicked mode to `command`; the selection
// changes through `set_mode` alone (after a switch succeeded). A mode outside the four selects none.
class TradingModeSwitch : public QWidget {
  Q_OBJECT

 public:
  TradingModeSwitch(QWidget* parent, const std::string& mode, std::function<void(const std::string&)> command,
                    const QString& background);

  void set_mode(const std::string& mode);
  const std::string& mode() const { return mode_; }
  // The selected segment, -1 for none.
  int selected_index() const;
  // The mode of the segment under x (x div 112, clamped to the four).
  static std::string mode_at(int x);
  static QString label_of(int index);

  std::function<void(const std::string&)> command;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::string mode_;
  QColor background_;
};

// A word-wrapped label whose height layouts measure at the width it really gets: a grid cell
// wider than the label's maximum width would otherwise size it for fewer lines than it shows,
// and its wrapped lines would be cut at top and bottom.
class WrappedLabel : public QLabel {
 public:
  explicit WrappedLabel(QWidget* parent = nullptr);
  int heightForWidth(int width) const override;
};

// The program's file dialogs, in Chinese whatever the system's language: Qt's own dialog (the
// installed translations give its words), with the type column and the modification dates of
// the file list in Chinese. `chinese_file_dialog` builds one for a caller to open; the three
// choosers run one modally and give the chosen path, or an empty text when cancelled.
std::unique_ptr<QFileDialog> chinese_file_dialog(QWidget* parent, const QString& title, const QString& folder = {},
                                                 const QString& filter = {});
QString choose_open_file(QWidget* parent, const QString& title, const QString& filter);
QString choose_save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter);
QString choose_folder(QWidget* parent, const QString& title = {});

// Hover help for a widget: a borderless tip beside the widget while the pointer is over it.
// It adds its own enter and leave handling without taking the widget's.
class Tooltip : public QObject {
  Q_OBJECT

 public:
  Tooltip(QWidget* widget, const QString& text);
  ~Tooltip() override;

  QWidget* window() const { return window_; }
  const QString& text() const { return text_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void open();
  void close();

  QPointer<QWidget> widget_;
  QString text_;
  QPointer<QWidget> window_;
};

}  // namespace brightloom::ui
