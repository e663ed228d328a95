// The actions behind the settings window's general tab: MT5 detection, path choice, installs
// and the two connection tests.

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "brightloom/desktop/settings_actions.h"
#include "ui/settings_window.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Only "mt5_executable" opens a file picker; any other key gets the folder picker.
QString qt_choose_path(const std::string& key, QWidget* parent) {
  if (key == "mt5_executable") {
    return choose_open_file(parent, QStringLiteral("选择MT5程序"),
                            QStringLiteral("MT5程序 (terminal64.exe);;程序 (*.exe)"));
  }
  return choose_folder(parent, QStringLiteral("选择MT5数据目录"));
}

}  // namespace

// Each part that is found is written to its field even if the other is missing, while the success
// message needs both. The warning can therefore appear after one field has already changed.
void SettingsWindow::auto_detect_mt5() {
  const Mt5Installation found =
      deps_.detect ? try_detect_mt5_installation(deps_.detect) : try_detect_mt5_installation();
  if (found.executable) set_text("mt5_executable", q(found.executable->string()));
  if (found.data_dir) set_text("mt5_data_dir", q(found.data_dir->string()));
  if (found.executable && found.data_dir) {
    show_box(QMessageBox::Information, QStringLiteral("自动识别完成"),
             QStringLiteral("MT5程序：\n%1\n\n数据目录：\n%2")
                 .arg(q(found.executable->string()), q(found.data_dir->string())));
  } else {
    show_box(QMessageBox::Warning, QStringLiteral("未能完整识别"),
             QStringLiteral("没有找到可唯一匹配的MT5程序和数据目录，请使用浏览按钮手动选择。"));
  }
}

void SettingsWindow::browse(const std::string& key) {
  const QString chosen = deps_.choose_path ? deps_.choose_path(key, this) : qt_choose_path(key, this);
  // An empty result counts as no choice and leaves the field as it was.
  if (!chosen.isEmpty()) set_text(key, chosen);
}

void SettingsWindow::install_mt5_file(const std::string& filename, const std::string& label,
                                      const std::string& subfolder) {
  // The brightloom:: qualifier is required: the plain name would find this member function instead
  // of the free function that does the work. The data folder comes from the form, so a path not
  // yet saved is used.
  const SettingsNotice notice =
      brightloom::install_mt5_file(form_.text("mt5_data_dir"), filename, label, subfolder, deps_.install_root);
  show_box(notice.ok ? QMessageBox::Information : QMessageBox::Critical, q(notice.title), q(notice.text));
}

// Tests the values in the form, not the saved ones. A call during a running test or in Qorv mode
// returns without a message.
void SettingsWindow::test_ai_connection() {
  if (flags_->ai_testing || form_.text("ai_provider_mode") == "qorv") return;
  const TypedEndpoint typed =
      normalize_typed_endpoint(form_.text("base_url"), form_.text("model"), form_.text("api_key"));
  if (!typed.complete()) {
    show_box(QMessageBox::Critical, QStringLiteral("AI连接测试"),
             QStringLiteral("请先填写 API 地址、模型名称和 API Key。"));
    return;
  }
  if (has_inner_blank(typed.api_key)) {
    show_box(QMessageBox::Critical, QStringLiteral("AI连接测试"), q(broken_key_text("AI API Key")));
    return;
  }
  // Set after all checks, so that a rejected input leaves no test marked as running and the button
  // enabled.
  flags_->ai_testing = true;
  ai_test_button_->setEnabled(false);
  ai_test_button_->setText(QStringLiteral("正在测试…"));
  const ProviderRecord record =
      ai_test_record(deps_.config->get(keys::provider_config), typed.base_url, typed.model, typed.api_key);
  // The job below holds its own share of the client, so the client lives until the call ends,
  // whether it was injected or created here.
  std::shared_ptr<AiClient> client = deps_.ai_client ? deps_.ai_client : std::make_shared<ProviderClient>();
  const std::string model = typed.model;
  // The flag pointer addresses ai_testing but shares ownership of the whole flags block, so the
  // flag stays valid if the window is closed while the worker runs.
  run_connection_test(
      this, "ai-connection-test", std::shared_ptr<std::atomic<bool>>(flags_, &flags_->ai_testing),
      [client, record] { return run_ai_connection_test(*client, record); },
      [this, model](const std::optional<std::string>& error) {
        // Runs on success and failure alike, before the result box. The callback itself does not
        // reset the test button; its text and state are left to this refresh.
        refresh_provider_widgets();
        if (error) {
          show_box(QMessageBox::Critical, QStringLiteral("AI连接失败"), q(*error));
        } else {
          show_box(QMessageBox::Information, QStringLiteral("AI连接成功"),
                   QStringLiteral("已用真实分析兼容层成功调用模型：%1").arg(q(model)));
        }
      });
}

// Follows the same steps as the AI test, but is not tied to the provider mode, so Qorv can be
// tried before switching to it. Its own flag lets both tests run at the same time.
void SettingsWindow::test_qorv_connection() {
  if (flags_->qorv_testing) return;
  const TypedEndpoint typed =
      normalize_typed_endpoint(form_.text("qorv_base_url"), form_.text("qorv_model"), form_.text("qorv_api_key"));
  if (!typed.complete()) {
    show_box(QMessageBox::Critical, QStringLiteral("Qorv连接测试"),
             QStringLiteral("请先填写 Qorv API 地址、模型名称和 API Key。"));
    return;
  }
  if (has_inner_blank(typed.api_key)) {
    show_box(QMessageBox::Critical, QStringLiteral("Qorv连接测试"), q(broken_key_text("Qorv API Key")));
    return;
  }
  flags_->qorv_testing = true;
  qorv_test_button_->setEnabled(false);
  qorv_test_button_->setText(QStringLiteral("正在测试…"));
  // Built from the typed values alone, whereas the AI test also passes in the stored provider
  // config.
  const ProviderRecord record = qorv_test_record(typed.base_url, typed.model, typed.api_key);
  std::shared_ptr<QorvClient> client = deps_.qorv_client ? deps_.qorv_client : std::make_shared<QorvClient>();
  const std::string model = typed.model;
  // The job captures only the client and the record, not the window. Everything that touches
  // widgets belongs in the second lambda.
  run_connection_test(
      this, "qorv-connection-test", std::shared_ptr<std::atomic<bool>>(flags_, &flags_->qorv_testing),
      [client, record] { return run_qorv_connection_test(*client, record); },
      [this, model](const std::optional<std::string>& error) {
        refresh_provider_widgets();
        if (error) {
          show_box(QMessageBox::Critical, QStringLiteral("Qorv连接失败"), q(*error));
        } else {
          show_box(QMessageBox::Information, QStringLiteral("Qorv连接成功"),
                   QStringLiteral("已收到 Qorv 结构化 answers：%1").arg(q(model)));
        }
      });
}

}  // namespace brightloom::ui
