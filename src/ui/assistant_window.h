#pragma once
// AssistantWindow: the desktop face of the AI assistant: a sidebar of saved conversations, a
// transcript of message bubbles and an input line. Each question goes to the assistant on a worker
// thread; the window is the only place where the user confirms the assistant's repairs and setting
// changes, and those too run on the worker (status "正在执行修复…" / "正在保存设置…"), so the UI
// thread never waits for the bridge or an engine.
//
// One question is answered at a time, whichever conversation it belongs to; switching or creating
// conversations meanwhile is allowed, and the answer lands in the conversation it was asked in.
// Workers touch no widget and no conversation: they hand their result back through the main
// window's guarded hand-back, and a result whose window is gone is dropped. Every change of the
// list is saved at once; a failed save shows "对话保存失败：{error}" in the status line.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "brightloom/assistant/assistant_ai.h"
#include "brightloom/assistant/conversation_store.h"
#include "ui/hand_back.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace brightloom::ui {

struct AssistantWindowHooks {
  std::shared_ptr<AssistantAI> assistant;
  std::shared_ptr<ConversationStore> store;
  std::shared_ptr<HandBack> hand_back;  // the main window's zero-delay hand-back
  Workers* workers = nullptr;           // the main window's workers; null: the window's own
  std::shared_ptr<void> keep_alive;     // what the assistant stands on (router, engines)
  // The main window's status message line.
  std::function<void(const QString&)> show_status;
  // Copies the saved settings into the hybrid executors (UI thread).
  std::function<void()> sync_hybrid;
  // A modal yes/no question; empty: a QMessageBox.
  std::function<bool(const QString& title, const QString& text)> confirm;
};

class AssistantWindow : public QWidget {
  Q_OBJECT

 public:
  explicit AssistantWindow(AssistantWindowHooks hooks, QWidget* parent = nullptr);
  ~AssistantWindow() override;

  // What the send button and the Enter key do.
  void submit();
  void new_conversation();
  void switch_to(const std::string& id);

  // ---- What tests read ----
  QLineEdit* entry() const { return entry_; }
  QPushButton* send_button() const { return send_; }
  QLabel* status_label() const { return status_; }
  QLabel* header() const { return header_; }
  QWidget* transcript() const;
  // A copy of the conversation list, newest first.
  Json conversations() const { return conversations_; }
  const std::string& current_id() const { return current_id_; }
  bool busy() const { return busy_; }
  // The sidebar's conversation buttons, in list order.
  std::vector<QPushButton*> conversation_buttons() const;

 private:
  struct Pending {
    std::string conversation_id;
    std::string question;
    Json preference;
  };

  void build();
  void render_history();
  void render_transcript();
  void add_bubble(const std::string& role, const std::string& content);
  void scroll_to_bottom();
  // False after a failed save, whose error the status line then shows.
  bool save();
  void set_status(const QString& text);
  void set_busy(bool on);
  Json* find(const std::string& id);
  void append(const std::string& id, const std::string& role, const std::string& content);
  bool ask_yes_no(const QString& title, const QString& text);
  // Runs `work` on a worker and hands its result to `done` on the UI thread while this window lives.
  void run_on_worker(const std::string& name, std::function<std::string()> work,
                     std::function<void(bool ok, const std::string& text)> done);
  // The steps after a possible repair: append, save, preference, ask.
  void send_question(const std::string& id, const std::string& question, const std::optional<std::string>& note);
  void finish(const Pending& pending, std::optional<AssistantAnswer> answer, const std::string& error);
  void complete(const Pending& pending, std::string answer);

  AssistantWindowHooks hooks_;
  Workers own_workers_;
  Json conversations_ = Json::array();
  std::string current_id_;
  bool busy_ = false;
  std::shared_ptr<std::atomic<bool>> worker_busy_ = std::make_shared<std::atomic<bool>>(false);

  QWidget* history_list_ = nullptr;
  QVBoxLayout* history_layout_ = nullptr;
  QLabel* header_ = nullptr;
  QScrollArea* transcript_area_ = nullptr;
  QWidget* transcript_body_ = nullptr;
  QVBoxLayout* transcript_layout_ = nullptr;
  QLineEdit* entry_ = nullptr;
  QPushButton* send_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace brightloom::ui
