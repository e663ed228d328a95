#pragma once
// The advanced per-role editor "高级 AI 接口": one endpoint per role AI1..AI4, each with its own
// connection test, saved into the settings window's advanced role table (not to disk). A child
// window of the settings window. UI thread only; the role tests run on workers.

#include <array>
#include <atomic>
#include <memory>

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace brightloom::ui {

class SettingsWindow;

class AdvancedAiEditor : public QWidget {
  Q_OBJECT

 public:
  explicit AdvancedAiEditor(SettingsWindow* settings);

  struct RoleWidgets {
    QLineEdit* model = nullptr;
    QLineEdit* base_url = nullptr;
    QLineEdit* api_key = nullptr;
    QPushButton* test = nullptr;
  };
  const RoleWidgets& role(int index) const { return roles_[index]; }
  bool role_testing(int index) const { return flags_->testing[index]; }

  void test_role(int index);
  void save_advanced();

 private:
  struct Flags {
    std::array<std::atomic<bool>, 4> testing{};
  };
  SettingsWindow* settings_;
  std::array<RoleWidgets, 4> roles_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

}  // namespace brightloom::ui
