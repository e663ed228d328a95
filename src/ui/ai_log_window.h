#pragma once
// The four-AI log window "Quillmarsh - AI分析过程": one read-only tab per AI role with that role's
// latest output as indented JSON. Made once and afterwards only hidden and shown; its close button
// hides it. A tab whose text did not change is left alone, so reading and scrolling survive the
// refresh cycle. UI thread only.

#include <array>
#include <map>

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QTabWidget;

namespace brightloom::ui {

class AiLogWindow : public QWidget {
 public:
  // A top-level window owned by `owner` (destroyed with it).
  explicit AiLogWindow(QWidget* owner);

  // Replaces the text of each tab whose content changed, keeping its scroll position.
  void write(const std::array<QString, 4>& texts);

  // The text area keyed "AI1" .. "AI4".
  QPlainTextEdit* area(const QString& key) const;
  QTabWidget* tabs() const { return tabs_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTabWidget* tabs_ = nullptr;
  std::map<QString, QPlainTextEdit*> areas_;
  std::array<QString, 4> last_;
  std::array<bool, 4> written_{};
};

}  // namespace brightloom::ui
