/*
 * Binds each kind of question to a modal Qt dialog and turns its outcome into a plain value, so
 * callers handle one cancelled result whatever dialog was shown, while message boxes that only
 * inform are opened without waiting for an answer.
 */
#include "ui/update_flow_asking.h"

#include <QInputDialog>
#include <QLineEdit>

#include "ui/widgets.h"

namespace brightloom::ui {

Asking Asking::dialogs() {
  Asking asking;
  asking.question = [](QWidget* parent, const QString& title, const QString& text, bool warning) {
    const auto answer = warning ? QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::No)
                                : QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
    // Closing the box without choosing also counts as no, because Yes is the one answer compared
    // for.
    return answer == QMessageBox::Yes;
  };
  asking.text = [](QWidget* parent, const QString& title, const QString& label) -> std::optional<QString> {
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &ok);
    // The flag separates cancelling from confirming an empty field, which returns an empty string
    // rather than nullopt.
    if (!ok) return std::nullopt;
    return typed;
  };
  asking.save_file = [](QWidget* parent, const QString& title, const QString& proposed,
                        const QString& filter) -> std::optional<std::filesystem::path> {
    const QString chosen = choose_save_file(parent, title, proposed, filter);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
  };
  asking.open_file = [](QWidget* parent, const QString& title,
                        const QString& filter) -> std::optional<std::filesystem::path> {
    const QString chosen = choose_open_file(parent, title, filter);
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
  };
  return asking;
}

QMessageBox* open_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Control returns to the caller at once, and a kept pointer dangles after the box is closed
  // unless it is held in a QPointer.
  box->open();
  return box;
}

}  // namespace brightloom::ui
