#pragma once
// The main window's theme and layout: one application style sheet for every window of the
// program, the status fields, and the one pass that lays out the page (top bar, subtitle, control
// panels, expected decision, status, curve panel, AI cards, system message) and binds commands.
// The refresh cycle and the controls fill the widgets afterwards. UI thread only.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QPointer>
#include <QString>

#include "ui/widgets.h"

class QApplication;
class QLabel;
class QMainWindow;
class QPushButton;
class QEvent;
class QPaintEvent;

namespace brightloom::ui {

// The palette of the dark theme.
namespace theme {
inline constexpr const char* page = "#07111f";
inline constexpr const char* panel = "#0d1b2e";
inline constexpr const char* card = "#11233a";
inline constexpr const char* text = "#edf4ff";
inline constexpr const char* muted = "#91a4bf";
inline constexpr const char* line = "#263b57";
}  // namespace theme

// The 27 status fields, in their order.
const std::vector<std::string>& status_keys();

// The window's status variables: one text per status field, "-" at first. A value shown on the
// page has a label whose objectName is its key.
// A label is told only of a text it does not already show.
class StatusBoard {
 public:
  StatusBoard();
  // The value is readable through get() at once; its label shows it at once, or when the last
  // open Hold ends.
  void set(const std::string& key, const QString& text);
  QString get(const std::string& key) const;
  void bind(const std::string& key, QLabel* label);
  QLabel* label(const std::string& key) const;
  // The style sheet of one of the page's value labels, held like a text.
  void set_style(QLabel* label, const QString& sheet);

  // Holds the labels while one refresh pass sets values, so that a value two writers of the pass
  // set in turn reaches its label once, as the last one set, when the hold ends: an unchanged
  // page is then neither laid out nor repainted. Holds nest.
  class Hold {
   public:
    explicit Hold(StatusBoard& board);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    StatusBoard& board_;
  };

 private:
  void show_held();

  std::map<std::string, QString> values_;
  std::map<std::string, QPointer<QLabel>> labels_;
  int holds_ = 0;
  std::set<std::string> held_keys_;
  std::map<const QLabel*, std::pair<QPointer<QLabel>, QString>> held_sheets_;  // the last sheet set
};

// The two 18 x 18 check-box images, built into the program.
inline constexpr const char* CHECK_BOX_UNTICKED = ":/theme/unticked.png";
inline constexpr const char* CHECK_BOX_TICKED = ":/theme/ticked.png";

// Installs the theme on the application once: the style sheet and the theme font. Nothing is
// drawn, encoded or written: the check-box images are the program's own resources.
void install_theme(QApplication& app);
QString application_style_sheet(const QString& unticked_path, const QString& ticked_path);

// The quit's notice: it covers the whole window (and takes every click) with "正在退出…", what the
// quit does, and, once known, which positions it leaves open. It follows the window's size.
class ExitOverlay : public QWidget {
 public:
  explicit ExitOverlay(QWidget* window);
  void set_detail(const QString& text);
  QString heading() const;
  QString detail() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* heading_;
  QLabel* detail_;
};

// The start's notice that smart trading came back on from the saved run state of `mode_label`'s
// engine ("马丁模式", ...): title and text.
QString resume_notice_title();
// How the resumed engine stands: trading, locked by its safety lock, or only analysing.
enum class ResumedAs { trading, locked, analysis_only };
QString resume_notice_text(const QString& mode_label, ResumedAs as = ResumedAs::trading);

struct MainWindowInputs {
  std::string active_mode;
  bool analysis_only = false;
  std::string version;
  bool demo_curve = false;
};

// The commands the layout binds; an empty one does nothing.
struct MainWindowCommands {
  std::function<void(const std::string&)> switch_mode;
  std::function<void()> help, settings, analysis_only, assistant, version;
  std::function<void()> smart_trading, open_venue, safe_exit, clear_display;
  std::function<void()> ai_logs, knowledge, daily_reviews;
  std::function<void()> curve_toggle, curve_date, curve_clear;
  std::function<void(const std::string&)> curve_range;
};

// The widgets other parts of the window change.
struct MainWindowWidgets {
  TradingModeSwitch* mode_switch = nullptr;
  RoundedButton* analysis_only_button = nullptr;
  RoundedButton* version_button = nullptr;
  QWidget* update_dot = nullptr;
  AnimatedAssistantButton* assistant_button = nullptr;
  RoundedButton* smart_trade_button = nullptr;
  RoundedButton* open_venue_button = nullptr;
  RoundedButton* safe_exit_button = nullptr;
  RoundedButton* clear_display_button = nullptr;
  SmartTradingIndicator* smart_indicator = nullptr;
  QLabel* subtitle = nullptr;
  QLabel* expected_direction_label = nullptr;
  std::vector<QLabel*> expected_value_title_labels;
  QLabel* expected_forecast_label = nullptr;
  std::map<std::string, std::pair<QLabel*, QLabel*>> status_field_widgets;
  QPushButton* curve_toggle = nullptr;
  QWidget* chart_box = nullptr;
  QWidget* chart = nullptr;
  QWidget* ai_overview = nullptr;
  std::map<std::string, QLabel*> ai_summary_labels;
  std::map<std::string, QLabel*> ai_time_labels;
  QLabel* dry_label = nullptr;
};

MainWindowWidgets build_main_window(QMainWindow& window, const MainWindowInputs& inputs,
                                    const MainWindowCommands& commands, StatusBoard& vars);

}  // namespace brightloom::ui
