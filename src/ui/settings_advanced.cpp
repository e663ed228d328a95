/*
 * Builds a window with one endpoint form per role and moves its values between the widgets, a
 * connection test and the settings form. The constructor fills the fields from the settings
 * window's form. From there the typed text takes one of two paths: testing a role checks that
 * role's fields and hands copies to a background run, while saving turns all four roles into a new
 * table in the form. The two paths are independent, so a role can be saved untested, and a test
 * leaves the form as it was. Per-role flags in shared storage keep a second test of the same role
 * from starting while one runs.
 */
#include "ui/settings_advanced.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "brightloom/desktop/settings_actions.h"
#include "ui/settings_rows.h"
#include "ui/settings_window.h"

namespace brightloom::ui {
namespace {

QString role_name(int index) { return QStringLiteral("AI%1").arg(index + 1); }

}  // namespace

// Qt::Window gives the editor its own top-level frame although settings is its parent, so it is
// still destroyed together with the settings window. WA_DeleteOnClose frees it on close, which
// means a pointer to it must not be kept past that point.
AdvancedAiEditor::AdvancedAiEditor(SettingsWindow* settings) : QWidget(settings, Qt::Window), settings_(settings) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("高级 AI 接口"));
  resize(1180, 620);
  setMinimumSize(1040, 560);
  // The style sheet selects by this object name, so the dark background applies to this widget and
  // is not inherited as a rule by the child widgets.
  setObjectName(QStringLiteral("advanced"));
  setStyleSheet(QStringLiteral("QWidget#advanced { background: #0b1220; }"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note_label(
      this, QStringLiteral("为 AI1/AI2/AI3/AI4 分别配置接口；留空的组沿用通用接口。启用后每组调用优先使用自己的配置。"),
      "#dce8f7", 1080));
  auto* frames = new QHBoxLayout();
  const Json& table = settings_->form().advanced;
  for (int i = 0; i < 4; ++i) {
    auto* frame = new QGroupBox(role_name(i), this);
    auto* grid = new QGridLayout(frame);
    grid->setColumnStretch(1, 1);
    const Json& entry = loose::member(table, ADVANCED_ROLES[i]);
    // Captures by reference are fine here because edit is only called within the same loop pass.
    // The object name joins the lower-cased role and the member: i = 0 with "model" gives
    // "ai1_model".
    auto edit = [&](const char* member, bool masked) {
      auto* line = new QLineEdit(QString::fromStdString(loose::text(loose::member(entry, member))), frame);
      line->setObjectName(role_name(i).toLower() + "_" + member);
      line->setMinimumWidth(line->fontMetrics().averageCharWidth() * 23);
      if (masked) mask_field(line);
      return line;
    };
    RoleWidgets& w = roles_[i];
    w.model = edit("model", false);
    w.base_url = edit("base_url", false);
    w.api_key = edit("api_key", true);
    add_field_row(grid, 0, QStringLiteral("AI模型"), w.model);
    add_field_row(grid, 1, QStringLiteral("API地址"), w.base_url);
    add_field_row(grid, 2, QStringLiteral("API Key"), w.api_key);
    grid->addWidget(note_label(frame, QStringLiteral("接口协议自动识别"), "#22c55e"), 3, 1);
    w.test = new QPushButton(QStringLiteral("测试"), frame);
    // i is captured by value since the click comes long after the loop variable is gone.
    connect(w.test, &QPushButton::clicked, this, [this, i] { test_role(i); });
    grid->addWidget(w.test, 4, 1, 1, 2, Qt::AlignRight);
    grid->setRowStretch(5, 1);
    frames->addWidget(frame, 1);
  }
  layout->addLayout(frames, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  auto* save = new QPushButton(QStringLiteral("保存高级配置"), this);
  connect(cancel, &QPushButton::clicked, this, [this] { close(); });
  connect(save, &QPushButton::clicked, this, [this] { save_advanced(); });
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
}

// Tests what is typed now, not what the form holds. The checks run before the flag and the button
// change, so a refused click leaves the role ready for another try. A click while the role is
// already testing is ignored without a message.
void AdvancedAiEditor::test_role(int index) {
  if (flags_->testing[index]) return;
  const QString role = role_name(index);
  if (settings_->form().text("ai_provider_mode") == "qorv") {
    settings_->show_box(QMessageBox::Information, QStringLiteral("高级接口"),
                        QStringLiteral("纯 Qorv 模式不调用常规AI，请使用“测试 Qorv 连接”。"), this);
    return;
  }
  const RoleWidgets& w = roles_[index];
  const TypedEndpoint typed = normalize_typed_endpoint(w.base_url->text().toStdString(), w.model->text().toStdString(),
                                                       w.api_key->text().toStdString());
  if (!typed.complete()) {
    settings_->show_box(QMessageBox::Critical, QStringLiteral("高级接口"),
                        QStringLiteral("请完整填写 %1 的模型、API地址和Key").arg(role), this);
    return;
  }
  if (has_inner_blank(typed.api_key)) {
    settings_->show_box(QMessageBox::Critical, QStringLiteral("高级接口"),
                        QString::fromStdString(broken_key_text(role.toStdString() + " API Key")), this);
    return;
  }
  flags_->testing[index] = true;
  w.test->setEnabled(false);
  w.test->setText(QStringLiteral("测试中…"));
  // The record is built here on the UI thread from the stored provider config and the normalized
  // values, so the worker's lambda needs no widget: it owns copies of the client pointer, record
  // and role.
  const ProviderRecord record = ai_test_record(settings_->deps().config->get(keys::provider_config), typed.base_url,
                                               typed.model, typed.api_key, true);
  // A client supplied through the deps takes precedence; otherwise each test creates its own
  // ProviderClient.
  std::shared_ptr<AiClient> client = settings_->deps().ai_client;
  if (!client) client = std::make_shared<ProviderClient>();
  // Aliasing shared_ptr: it points at one atomic but shares ownership of the whole Flags block.
  // The flag therefore stays valid for its holder even if the editor is deleted during the test.
  std::shared_ptr<std::atomic<bool>> flag(flags_, &flags_->testing[index]);
  settings_->run_connection_test(
      this, role.toLower().toStdString() + "-connection-test", std::move(flag),
      [client, record, role] { return run_ai_connection_test(*client, record, role.toStdString()); },
      [this, index, role](const std::optional<std::string>& error) {
        roles_[index].test->setEnabled(true);
        roles_[index].test->setText(QStringLiteral("测试"));
        if (error) {
          settings_->show_box(QMessageBox::Critical, QStringLiteral("高级接口测试失败"),
                              QString::fromStdString(*error), this);
        } else {
          settings_->show_box(QMessageBox::Information, QStringLiteral("高级接口测试成功"),
                              QStringLiteral("%1 接口可用").arg(role), this);
        }
      });
}

void AdvancedAiEditor::save_advanced() {
  std::array<AdvancedRoleInput, 4> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs[i] = {roles_[i].model->text().toStdString(), roles_[i].base_url->text().toStdString(),
                 roles_[i].api_key->text().toStdString()};
  }
  // Writes into the settings window's live form. The enabled switch is derived from the table, so
  // an empty table turns the advanced endpoints off. The provider widgets are refreshed after both
  // fields are set, so they read the new values.
  SettingsForm& form = settings_->form();
  form.advanced = advanced_role_table(inputs);
  form.advanced_enabled = !form.advanced.empty();
  settings_->refresh_provider_widgets();
  close();
}

}  // namespace brightloom::ui
