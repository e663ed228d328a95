#pragma once
// How the update flow and the experience manager ask the user: a yes/no question, a typed answer
// and the two file pickers. `dialogs()` shows the toolkit's blocking dialogs; tests hand in
// scripted answers. Results and refusals are shown with `open_box`, which never blocks.
// UI thread only.

#include <filesystem>
#include <functional>
#include <optional>

#include <QMessageBox>
#include <QString>

class QWidget;

namespace brightloom::ui {

struct Asking {
  // True for yes; `warning` shows the question with the warning icon.
  std::function<bool(QWidget* parent, const QString& title, const QString& text, bool warning)> question;
  // The typed text, or nullopt when the prompt was cancelled.
  std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label)> text;
  // The chosen path, or nullopt when cancelled.
  std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& title,
                                                     const QString& proposed, const QString& filter)>
      save_file;
  std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& title, const QString& filter)>
      open_file;

  static Asking dialogs();
};

// A message box over `parent` that deletes itself when closed.
QMessageBox* open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);

}  // namespace brightloom::ui
