#pragma once
// Setting what a widget shows only when it changes. The window's refresh passes set every label,
// button text and colour on each pass; an unchanged value must cost no relayout, no repaint and
// no traffic to the window system. UI thread only, like every widget.

#include <QString>
#include <QWidget>

namespace brightloom::ui {

// Sets `text` on `widget` (any widget with text() and setText()) unless it already shows it. A
// null widget is skipped. True when the text was set.
template <class Widget>
bool set_text_if_changed(Widget* widget, const QString& text) {
  if (widget == nullptr || widget->text() == text) return false;
  widget->setText(text);
  return true;
}

// Sets the style sheet of `widget` unless it already has it (a style sheet set again re-polishes
// and repaints the widget). A null widget is skipped. True when the sheet was set.
inline bool set_style_sheet_if_changed(QWidget* widget, const QString& sheet) {
  if (widget == nullptr || widget->styleSheet() == sheet) return false;
  widget->setStyleSheet(sheet);
  return true;
}

}  // namespace brightloom::ui
