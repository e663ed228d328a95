#pragma once
// Layout helpers of the settings tabs: field rows of label, widget, extra button and help icon
// in a four-column grid, section headings and notes. UI thread only.

#include <QString>

class QGridLayout;
class QLabel;
class QWidget;

namespace brightloom::ui {

// A tab page's grid: 16-pixel margin, the field column stretching.
QGridLayout* settings_grid(QWidget* page);
// The label right-aligned in column 0 with a trailing "："; `widget` in column 1; `extra` in
// column 2 and `help` (a help text, or empty) as an icon in column 3. Any of them may be null/empty.
void add_field_row(QGridLayout* grid, int row, const QString& label, QWidget* widget, QWidget* extra = nullptr,
                   const QString& help = {});
// The label text as shown: "：" appended unless it already ends with one.
QString row_label(const QString& label);
QLabel* section_heading(QWidget* parent, const QString& text, const char* colour = "#70a7ff");
QLabel* note_label(QWidget* parent, const QString& text, const char* colour, int wrap_px = 0);

}  // namespace brightloom::ui
