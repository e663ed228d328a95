// The settings window's save: the form is read here on the UI thread, the save itself runs on the
// worker "settings-save", and its outcome comes back through the guarded hand-back.

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "brightloom/desktop/settings_actions.h"
#include "ui/settings_window.h"

namespace brightloom::ui {
namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// Updates form_ as well as returning a copy of it, so the form matches the pickers even if the
// save is refused.
SettingsSaveInput SettingsWindow::save_input() {
  // Each picker's value is written back into its form field before the save uses it.
  for (const auto& [key, table] : list_tables_) form_.texts[key] = chosen_value(key);
  // Maps the shown label back to an account id. With ("Main", "a1") and ("Spot", "b2"), choosing
  // "Spot" stores "b2". No match or no combo stores an empty id, and of equal labels the last one
  // wins.
  auto account_of = [this](const std::string& key, const std::vector<std::pair<std::string, std::string>>& table) {
    std::string id;
    if (QComboBox* combo = list(key)) {
      for (const auto& [label, account] : table) {
        if (q(label) == combo->currentText()) id = account;
      }
    }
    form_.texts[key] = id;
  };
  account_of("pure_ai_exchange_account_id", form_.accounts);
  account_of("martingale_exchange_account_id", martingale_accounts_);
  SettingsSaveInput input;
  input.form = form_;
  input.opened = opened_;
  input.catalogue = trader_catalogue_.symbols;
  return input;
}

// One save at a time: saving_ stays set until finish_save clears it. The worker lambda copies
// input, save, post and logger into locals first; naming a member inside it would make [=] capture
// this and tie the worker to the window's lifetime.
void SettingsWindow::guarded_save_settings() {
  if (saving_ || !deps_.save) return;
  const SettingsSaveInput input = save_input();
  saving_ = true;
  status_line_->setStyleSheet(QStringLiteral("color: #70d6a0;"));
  status_line_->setText(QStringLiteral("正在保存设置…"));
  save_button_->setEnabled(false);
  cancel_button_->setEnabled(false);
  QPointer<SettingsWindow> alive(this);
  auto save = deps_.save;
  auto post = deps_.post;
  const LoggerPtr logger = deps_.logger;
  start_worker("settings-save", [=] {
    SaveOutcome outcome;
    // An exception becomes an ordinary outcome, so finish_save still runs and unlocks the buttons.
    try {
      outcome = save(input);
    } catch (const std::exception& error) {
      if (logger) logger->error("Unexpected settings save failure: {}", error.what());
      outcome.unexpected = true;
      outcome.refusal = settings_failure_text("保存时发生异常", error, "程序内部");
    }
    // alive is tested inside the posted callback, on the thread that destroys the window, not on
    // the worker.
    auto done = [=] {
      if (alive) alive->finish_save(outcome);
    };
    post_to_ui(post, done);
  });
}

void SettingsWindow::finish_save(const SaveOutcome& outcome) {
  saving_ = false;
  save_button_->setEnabled(true);
  cancel_button_->setEnabled(true);
  const QString refused = QStringLiteral("设置未保存");
  if (!outcome.saved) {
    // A refusal is an error: never in the success colour.
    status_line_->setStyleSheet(QStringLiteral("color: #f87171;"));
    // An unexpected failure leaves the line blank and shows its text only in the box; a normal
    // refusal appears in both.
    status_line_->setText(outcome.unexpected ? QString() : q(outcome.refusal));
    show_box(QMessageBox::Critical, refused, q(outcome.refusal));
    return;
  }
  status_line_->clear();
  set_main_message(q(outcome.message_line));
  detail_line_->setText(q(outcome.detail_line));
  // The callback may fire after the window is gone, hence the guard. deleteLater matters because
  // it can run inside a signal of a box that is the window's own child.
  QPointer<SettingsWindow> alive(this);
  auto close_window = [alive] {
    if (alive) alive->deleteLater();
  };
  const QString title = QStringLiteral("保存成功");
  // The first and last branches delete the window once the box is finished. show_box offers no
  // such callback, so there the deletion is queued right after the call.
  if (deps_.show_closing_box) {
    deps_.show_closing_box(title, q(outcome.box_text), close_window);
  } else if (deps_.show_box) {
    deps_.show_box(QMessageBox::Information, title, q(outcome.box_text), this);
    close_window();
  } else {
    auto* box = new QMessageBox(QMessageBox::Information, title, q(outcome.box_text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, close_window);
    box->open();
  }
}

}  // namespace brightloom::ui
