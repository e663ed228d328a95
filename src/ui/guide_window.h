#pragma once
// The first-run guide: nine pages that walk a new user through the settings, the venues, the
// analysis-only mode, the MT5 bridge and sample EA, a safe-exit test and switching modes. Its two
// buttons copy the shipped MT5 files into the terminal. Finishing a first-run guide writes the
// marker private/onboarding.json; raising GUIDE_VERSION shows the guide again to everyone.
// UI thread only.

#include <array>
#include <filesystem>
#include <string_view>

#include <QDialog>

class QLabel;
class QPushButton;

namespace brightloom::ui {

inline constexpr int GUIDE_VERSION = 6;

struct GuideStep {
  std::string_view title;
  std::string_view text;
};
extern const std::array<GuideStep, 9> GUIDE_STEPS;
// The three lines shown on page 7 only.
extern const std::array<std::string_view, 3> GUIDE_RISK_WARNING;

// private/onboarding.json of the data folder `root`.
std::filesystem::path onboarding_marker_path(const std::filesystem::path& root);
// Whether the guide of GUIDE_VERSION was finished. Never throws.
bool onboarding_completed(const std::filesystem::path& root);

class GuideWindow : public QDialog {
  Q_OBJECT

 public:
  // `install_root` holds mql5/ with the files the install buttons copy.
  GuideWindow(QWidget* parent, std::filesystem::path root, std::filesystem::path install_root,
              bool first_run = false);

  int index() const { return index_; }
  bool first_run() const { return first_run_; }
  QLabel* heading() const { return heading_; }
  QLabel* body() const { return body_; }
  QLabel* warning() const { return warning_; }
  QLabel* progress() const { return progress_; }
  QPushButton* previous_button() const { return previous_; }
  QPushButton* next_button() const { return next_; }
  QPushButton* bridge_button() const { return install_bridge_; }
  QPushButton* ea_button() const { return install_ea_; }

  void _show_step();
  void _previous();
  void _next();
  void _install_bridge();
  void _install_ea();

 private:
  void _copy(const char* file_name, const char* label, const char* target_folder);

  std::filesystem::path root_;
  std::filesystem::path install_root_;
  bool first_run_;
  int index_ = 0;
  QLabel* heading_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* progress_ = nullptr;
  QPushButton* install_bridge_ = nullptr;
  QPushButton* install_ea_ = nullptr;
  QPushButton* previous_ = nullptr;
  QPushButton* next_ = nullptr;
};

}  // namespace brightloom::ui
