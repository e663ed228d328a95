#include "ui/widgets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <QEnterEvent>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "brightloom/trading/trading_engine.h"

namespace brightloom::ui {

namespace {

constexpr int kFrameMilliseconds = 33;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Segment {
  std::string_view mode;
  const char* label;
  const char* color;
};
const std::array<Segment, 4> kSegments{{
    {MODE_MARTINGALE, "马丁模式", "#2f7df4"},
    {MODE_PURE_AI, "交易员模式", "#0d9488"},
    {MODE_HYBRID, "混合模式", "#a855f7"},
    {MODE_TWO_STEP, "2step", "#f97316"},
}};

QString two_hex(int value) { return QStringLiteral("%1").arg(std::clamp(value, 0, 255), 2, 16, QChar('0')); }

void draw_centered_text(QPainter& painter, const QPointF& centre, const QString& text, const QFont& font,
                        const QColor& color) {
  painter.setFont(font);
  painter.setPen(color);
  const QFontMetricsF metrics(font);
  const double width = metrics.horizontalAdvance(text);
  painter.drawText(QPointF(centre.x() - width / 2.0, centre.y() + (metrics.ascent() - metrics.descent()) / 2.0), text);
}

// How far antialiasing may reach beyond a glyph's box.
constexpr int kInkMargin = 2;

}  // namespace

void CentredText::prepare(const QString& text, const QFont& font) {
  if (prepared_ && text == text_ && font == font_) return;
  text_ = text;
  font_ = font;
  const QFontMetricsF metrics(font);
  width_ = metrics.horizontalAdvance(text);
  ascent_ = metrics.ascent();
  descent_ = metrics.descent();
  QTextLayout layout(text, font);
  layout.beginLayout();
  const QTextLine line = layout.createLine();
  layout.endLayout();
  line_ascent_ = line.isValid() ? line.ascent() : 0.0;
  runs_ = layout.glyphRuns();
  prepared_ = true;
}

void CentredText::draw(QPainter& painter, const QPointF& centre, const QString& text, const QFont& font,
                       const QColor& color) {
  prepare(text, font);
  painter.setFont(font);
  painter.setPen(color);
  // The layout's runs sit below its own first-line ascent; the baseline is the one drawText used.
  const QPointF origin(centre.x() - width_ / 2.0, centre.y() + (ascent_ - descent_) / 2.0 - line_ascent_);
  for (const QGlyphRun& run : runs_) painter.drawGlyphRun(origin, run);
}

QRectF CentredText::box(const QPointF& centre) const {
  const double baseline = centre.y() + (ascent_ - descent_) / 2.0;
  return QRectF(centre.x() - width_ / 2.0, baseline - ascent_, width_, ascent_ + descent_);
}

QStringList theme_families() { return {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Noto Sans CJK SC")}; }

QFont theme_font(double points, bool bold) {
  QFont font;
  font.setFamilies(theme_families());
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

void apply_dark_titlebar(QWidget*) {}

QPainterPath rounded_shape(double x1, double y1, double x2, double y2, double radius) {
  const double h = radius / 2.0;
  QPainterPath path;
  path.moveTo(x1 + h, y1);
  path.lineTo(x2 - h, y1);
  path.quadTo(x2, y1, x2, y1 + h);
  path.lineTo(x2, y2 - h);
  path.quadTo(x2, y2, x2 - h, y2);
  path.lineTo(x1 + h, y2);
  path.quadTo(x1, y2, x1, y2 - h);
  path.lineTo(x1, y1 + h);
  path.quadTo(x1, y1, x1 + h, y1);
  path.closeSubpath();
  return path;
}

// ---- RoundedButton ------------------------------------------------------------------------------

RoundedButton::RoundedButton(QWidget* parent, const QString& text, std::function<void()> command_, ButtonLook look)
    : QWidget(parent),
      command(std::move(command_)),
      text_(text),
      normal_(look.background),
      hover_(look.hover),
      foreground_(look.foreground),
      parent_background_(look.parent_background) {
  setFixedSize(look.width, look.height);
  setCursor(Qt::PointingHandCursor);
  setMouseTracking(true);
  setFont(theme_font(9, true));
  // The face covers every pixel (corners in the parent's colour): nothing behind needs repainting.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void RoundedButton::set_text(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}

void RoundedButton::set_colors(const QColor& normal, const QColor& hover) {
  if (normal == normal_ && hover == hover_) return;
  normal_ = normal;
  hover_ = hover;
  update();
}

QPainterPath RoundedButton::shape_path() const { return rounded_shape(1, 1, width() - 1, height() - 1, 11); }

const QPixmap& RoundedButton::face() {
  // A disabled button is drawn dimmed, so it does not look clickable.
  const bool enabled = isEnabled();
  FaceKey key{size(),           devicePixelRatioF(), enabled ? current_fill() : QColor("#0f1a29"),
              enabled ? foreground_ : QColor("#5d7089"), text_, font()};
  if (!face_.isNull() && key == face_key_) return face_;
  face_ = QPixmap(size() * key.pixel_ratio);
  face_.setDevicePixelRatio(key.pixel_ratio);
  face_.fill(parent_background_);
  QPainter painter(&face_);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(key.fill);
  painter.drawPath(shape_path());
  label_.draw(painter, QPointF(width() / 2.0, height() / 2.0), text_, key.font, key.text_colour);
  face_key_ = std::move(key);
  return face_;
}

void RoundedButton::paintEvent(QPaintEvent* event) {
  const QPixmap& drawn = face();
  QPainter painter(this);
  // A frame of the extra alone (the spark's) needs no face beneath it.
  if (!extra_cover().contains(event->rect())) painter.drawPixmap(0, 0, drawn);
  painter.setRenderHint(QPainter::Antialiasing);
  paint_extra(painter, drawn);
}

void RoundedButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !shape_path().contains(event->position())) {
    event->ignore();
    return;
  }
  event->accept();
  if (command) command();
}

void RoundedButton::mouseMoveEvent(QMouseEvent* event) { set_hovered(shape_path().contains(event->position())); }

void RoundedButton::leaveEvent(QEvent*) { set_hovered(false); }

void RoundedButton::set_hovered(bool on) {
  if (hovered_ == on) return;
  hovered_ = on;
  update();
}

// ---- AnimatedAssistantButton -------------------------------------------------------------------

AnimatedAssistantButton::AnimatedAssistantButton(QWidget* parent, std::function<void()> command_,
                                                 const QString& parent_background)
    : RoundedButton(parent, QStringLiteral("AI 助手"), std::move(command_),
                    ButtonLook{QStringLiteral("#0f766e"), QStringLiteral("#0d9488"), QStringLiteral("#eef5ff"),
                               parent_background, 132, 38}),
      timer_(new QTimer(this)) {
  spark_font_.setFamilies({QStringLiteral("Segoe UI Symbol"), QStringLiteral("DejaVu Sans")});
  spark_font_.setPointSize(10);
  spark_font_.setBold(true);
  spark_text_.prepare(QStringLiteral("✦"), spark_font_);
  // x sways over 114..117 and y over 16.2..18: one fixed area holds every frame.
  spark_area_ = spark_text_.box(QPointF(114.0, 16.2))
                    .united(spark_text_.box(QPointF(117.0, 18.0)))
                    .toAlignedRect()
                    .adjusted(-kInkMargin, -kInkMargin, kInkMargin, kInkMargin)
                    .intersected(rect());
  connect(timer_, &QTimer::timeout, this, &AnimatedAssistantButton::step);
  timer_->start(kFrameMilliseconds);
}

quint64 AnimatedAssistantButton::frame_key() const {
  const auto quarter_x = static_cast<quint64>(std::lround(spark_.x() * 4.0)) & 0xffff;
  const auto pixel_y = static_cast<quint64>(std::lround(spark_.y())) & 0xffff;
  return (quarter_x << 48) | (pixel_y << 32) | spark_color_.rgb();
}

const QPixmap& AnimatedAssistantButton::frame(quint64 key, const QPixmap& drawn) {
  // The frames are drawn over the face: a new face (hover, size) makes them all stale.
  if (drawn.cacheKey() != frames_face_) {
    frames_.clear();
    frames_face_ = drawn.cacheKey();
  }
  auto found = frames_.find(key);
  if (found != frames_.end()) return found->second;
  const qreal ratio = devicePixelRatioF();
  QPixmap pixmap((QSizeF(spark_area_.size()) * ratio).toSize());
  pixmap.setDevicePixelRatio(ratio);
  QPainter painter(&pixmap);
  painter.translate(-spark_area_.topLeft());
  painter.drawPixmap(0, 0, drawn);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF placed(static_cast<double>((key >> 48) & 0xffff) / 4.0, static_cast<double>((key >> 32) & 0xffff));
  spark_text_.draw(painter, placed, QStringLiteral("✦"), spark_font_, QColor::fromRgb(static_cast<QRgb>(key)));
  painter.end();
  return frames_.emplace(key, std::move(pixmap)).first->second;
}

void AnimatedAssistantButton::step() {
  phase_ = std::fmod(phase_ + 0.09, kTwoPi);
  const double wave = (std::sin(phase_) + 1.0) / 2.0;
  spark_ = QPointF(115.5 + 1.5 * std::sin(phase_), 18.0 - 1.8 * wave);
  spark_color_ = QColor(0x7f, std::clamp(static_cast<int>(190 + 55 * wave), 0, 255),
                        std::clamp(static_cast<int>(215 + 40 * wave), 0, 255));
  // A step that moves the spark by less than glyphs are placed, in the same colour, paints
  // nothing. Otherwise only the spark's area is drawn again, at once, with no trip through the
  // event queue, from a frame drawn once (position, colour and wave all follow one sine).
  const quint64 key = frame_key();
  if (key == shown_key_) return;
  shown_key_ = key;
  ++frames_drawn_;
  repaint(spark_area_);
}

void AnimatedAssistantButton::paint_extra(QPainter& painter, const QPixmap& face) {
  if (shown_key_ == 0) shown_key_ = frame_key();
  painter.drawPixmap(spark_area_.topLeft(), frame(shown_key_, face));
}

// ---- SmartTradingIndicator ---------------------------------------------------------------------

SmartTradingIndicator::SmartTradingIndicator(QWidget* parent, const QString& background)
    : QWidget(parent), background_(background) {
  setFixedSize(150, 34);
  setFont(theme_font(10, true));
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Frames change nothing while off, so the timer runs only while on.
  timer_ = new QTimer(this);
  timer_->setInterval(kFrameMilliseconds);
  connect(timer_, &QTimer::timeout, this, &SmartTradingIndicator::step);
  redraw();
}

QString SmartTradingIndicator::text() const {
  return enabled_ ? QStringLiteral("智能交易已开启") : QStringLiteral("智能交易已关闭");
}

void SmartTradingIndicator::set_enabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  phase_ = 0.0;
  if (on) {
    timer_->start();
  } else {
    timer_->stop();
  }
  redraw();
}

void SmartTradingIndicator::step() {
  if (!enabled_) return;
  phase_ = std::fmod(phase_ + 0.1, kTwoPi);
  redraw();
}

void SmartTradingIndicator::redraw() {
  ++draws_;
  update();
}

void SmartTradingIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor text_color;
  if (enabled_) {
    const double pulse = (std::sin(phase_) + 1.0) / 2.0;
    const double radius = 7 + 5 * pulse;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#174c") + two_hex(static_cast<int>(70 + 35 * pulse))));
    painter.drawEllipse(QPointF(18, 17), radius, radius);
    painter.setPen(QColor("#8bffd0"));
    painter.setBrush(QColor("#36e39a"));
    text_color = QColor("#78f5bc");
  } else {
    painter.setPen(QColor("#ff8a9a"));
    painter.setBrush(QColor("#ef5268"));
    text_color = QColor("#ff8796");
  }
  painter.drawEllipse(QRectF(13, 12, 10, 10));
  painter.setFont(font());
  painter.setPen(text_color);
  const QFontMetricsF metrics(font());
  painter.drawText(QPointF(34, 17 + (metrics.ascent() - metrics.descent()) / 2.0), text());
}

// ---- TradingModeSwitch -------------------------------------------------------------------------

TradingModeSwitch::TradingModeSwitch(QWidget* parent, const std::string& mode,
                                     std::function<void(const std::string&)> command_, const QString& background)
    : QWidget(parent), command(std::move(command_)), mode_(mode), background_(background) {
  setFixedSize(448, 42);
  setCursor(Qt::PointingHandCursor);
  setFont(theme_font(9, true));
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TradingModeSwitch::set_mode(const std::string& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  update();
}

int TradingModeSwitch::selected_index() const {
  for (std::size_t i = 0; i < kSegments.size(); ++i) {
    if (kSegments[i].mode == mode_) return static_cast<int>(i);
  }
  return -1;
}

std::string TradingModeSwitch::mode_at(int x) {
  const int index = std::clamp(x / 112, 0, 3);
  return std::string(kSegments[static_cast<std::size_t>(index)].mode);
}

QString TradingModeSwitch::label_of(int index) {
  return QString::fromUtf8(kSegments[static_cast<std::size_t>(std::clamp(index, 0, 3))].label);
}

void TradingModeSwitch::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const std::string mode = mode_at(static_cast<int>(event->position().x()));
  if (command) command(mode);
}

void TradingModeSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor("#29415f"));
  painter.setBrush(QColor("#14243a"));
  painter.drawPath(rounded_shape(2, 3, 446, 39, 18));
  const int selected = selected_index();
  for (int i = 0; i < 4; ++i) {
    const double x1 = 4 + 112 * i;
    const double x2 = 112 + 112 * i;
    const bool on = i == selected;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? QColor(kSegments[static_cast<std::size_t>(i)].color) : QColor("#14243a"));
    painter.drawPath(rounded_shape(x1, 5, x2, 37, 16));
    draw_centered_text(painter, QPointF((x1 + x2) / 2.0, 21), label_of(i), font(),
                       on ? QColor(Qt::white) : QColor("#8ea3bd"));
  }
}

// ---- Tooltip -----------------------------------------------------------------------------------

Tooltip::Tooltip(QWidget* widget, const QString& text) : QObject(widget), widget_(widget), text_(text) {
  widget->installEventFilter(this);
}

Tooltip::~Tooltip() { close(); }

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    if (event->type() == QEvent::Enter) open();
    if (event->type() == QEvent::Leave) close();
  }
  return false;  // the widget's own handling goes on
}

void Tooltip::open() {
  if (window_ || text_.isEmpty() || !widget_) return;
  auto* tip = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  tip->setAttribute(Qt::WA_DeleteOnClose);
  tip->setWordWrap(true);
  tip->setMaximumWidth(390 + 22);
  tip->setAlignment(Qt::AlignLeft);
  tip->setFont(theme_font(9));
  tip->setStyleSheet(
      QStringLiteral("QLabel { background: #0b1728; color: #dce8f7; border: 1px solid #dce8f7; padding: 7px 10px; }"));
  tip->move(widget_->mapToGlobal(QPoint(widget_->width() + 6, 0)));
  tip->show();
  window_ = tip;
}

void Tooltip::close() {
  if (window_) window_->close();
  window_ = nullptr;
}

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) { setWordWrap(true); }

int WrappedLabel::heightForWidth(int width) const { return QLabel::heightForWidth(std::min(width, maximumWidth())); }

namespace {

// The file list as the dialog shows it, with the type and date columns worded in Chinese (the
// file model names types in English and dates in the system locale's form).
class ChineseFileList : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files == nullptr || role != Qt::DisplayRole || (index.column() != kType && index.column() != kDate)) {
      return QIdentityProxyModel::data(index, role);
    }
    const QModelIndex source = mapToSource(index);
    const QFileInfo info = files->fileInfo(source);
    if (index.column() == kDate) {
      return QLocale(QLocale::Chinese, QLocale::China).toString(files->lastModified(source), QLocale::ShortFormat);
    }
    if (info.isDir()) return QStringLiteral("文件夹");
    return info.suffix().isEmpty() ? QStringLiteral("文件") : info.suffix() + QStringLiteral(" 文件");
  }

 private:
  static constexpr int kType = 2;
  static constexpr int kDate = 3;
};

// The toolkit sizes the list's date column for a short US date; a Chinese date with a two-digit
// month and day ("2026/12/29 02:34") is wider. Each time the list is shown or its font changes,
// the column is widened to hold such a date; the user may still make it narrower afterwards.
class DateColumnWidth : public QObject {
 public:
  explicit DateColumnWidth(QTreeView* view) : QObject(view), view_(view) { view->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == view_ && (type == QEvent::Show || type == QEvent::FontChange || type == QEvent::StyleChange)) widen();
    return false;
  }

  void widen() const {
    const QFontMetrics metrics = view_->fontMetrics();
    QChar widest = u'0';
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
      if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) widest = QChar(digit);
    }
    QString sample = QLocale(QLocale::Chinese, QLocale::China)
                         .toString(QDateTime(QDate(2026, 12, 29), QTime(22, 34)), QLocale::ShortFormat);
    for (QChar& c : sample) {
      if (c.isDigit()) c = widest;
    }
    // The item's text margins on both sides, as the view's delegate lays the text out.
    const int margin = view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 1;
    const int needed = metrics.horizontalAdvance(sample) + 2 * margin + metrics.averageCharWidth();
    QHeaderView* header = view_->header();
    if (header->count() > kDate && header->sectionSize(kDate) < needed) header->resizeSection(kDate, needed);
  }

 private:
  static constexpr int kDate = 3;
  QTreeView* view_;
};

QString chosen_path(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList files = dialog.selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

}  // namespace

std::unique_ptr<QFileDialog> chinese_file_dialog(QWidget* parent, const QString& title, const QString& folder,
                                                 const QString& filter) {
  auto dialog = std::make_unique<QFileDialog>(parent, title, folder, filter);
  // A native dialog would ignore the list's wording; Qt's own one is worded by its translations.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setProxyModel(new ChineseFileList(dialog.get()));
  if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
    (new DateColumnWidth(view))->widen();
  }
  return dialog;
}

QString choose_open_file(QWidget* parent, const QString& title, const QString& filter) {
  auto dialog = chinese_file_dialog(parent, title, {}, filter);
  dialog->setFileMode(QFileDialog::ExistingFile);
  return chosen_path(*dialog);
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) {
  // A proposed path names the folder to open and the name to start from.
  const QFileInfo start(proposed);
  const bool folder_only = proposed.isEmpty() || start.isDir();
  auto dialog = chinese_file_dialog(parent, title, folder_only ? proposed : start.absolutePath(), filter);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  if (!folder_only) dialog->selectFile(start.fileName());
  return chosen_path(*dialog);
}

QString choose_folder(QWidget* parent, const QString& title) {
  auto dialog = chinese_file_dialog(parent, title);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  return chosen_path(*dialog);
}

}  // namespace brightloom::ui
