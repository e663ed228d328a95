#include "ui/assistant_window.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "brightloom/base/error_details.h"
#include "brightloom/base/utf8_text.h"
#include "ui/widgets.h"

namespace brightloom::ui {

namespace {

constexpr const char* kNewTitle = "新对话";
constexpr std::size_t kTitleChars = 20;
constexpr std::size_t kSidebarChars = 24;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Local time with its offset, as the conversation file keeps `updated_at`.
std::string local_now_text() {
  const QDateTime now = QDateTime::currentDateTime();
  return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
}

std::string title_of(const Json& conversation) {
  const std::string title = loose::text(loose::member(conversation, "title"));
  return title.empty() ? kNewTitle : title;
}

std::vector<ChatMessage> history_of(const Json& conversation) {
  std::vector<ChatMessage> history;
  for (const Json& message : loose::member(conversation, "messages")) {
    history.push_back({loose::text_or(loose::member(message, "role"), "assistant"),
                       loose::text(loose::member(message, "content"))});
  }
  return history;
}

QString preference_note(const Json& record) {
  std::string targets;
  const Json& list = loose::member(record, "targets");
  bool everyone = false;
  for (const Json& target : list) everyone = everyone || loose::text(target) == "all";
  if (everyone) {
    targets = "全部AI";
  } else {
    for (const Json& target : list) {
      if (!targets.empty()) targets += "、";
      targets += loose::upper(loose::text(target));
    }
  }
  return q("已记录临时偏好：目标 " + targets + "，方向 " + loose::text(loose::member(record, "direction")) +
           "，初始影响值 " + loose::text(loose::member(record, "initial_weight")) +
           "/100；权重会随时间线性降低，到 " + loose::text(loose::member(record, "expires_at")) +
           " 失效。它不能覆盖市场证据和安全规则。");
}

QString proposal_text(const Json& proposal) {
  std::string text = "AI助手建议修改以下设置：\n\n";
  bool first = true;
  for (const Json& change : loose::member(proposal, "changes")) {
    if (!first) text += "\n\n";
    first = false;
    text += loose::text(change["label"]) + "：" + python_value_text(loose::member(change, "old_value")) + " → " +
            python_value_text(loose::member(change, "value")) + "\n原因：" + loose::text(loose::member(change, "reason"));
  }
  text += "\n\n是否确认保存？";
  return q(text);
}

}  // namespace

AssistantWindow::AssistantWindow(AssistantWindowHooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), hooks_(std::move(hooks)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Quillmarsh - AI 助手"));
  resize(1040, 700);
  setMinimumSize(820, 560);
  apply_dark_titlebar(this);
  conversations_ = hooks_.store->load();
  if (conversations_.empty()) conversations_.push_back(hooks_.store->new_conversation());
  current_id_ = loose::text(loose::member(conversations_[0], "id"));
  build();
  render_history();
  render_transcript();
}

AssistantWindow::~AssistantWindow() = default;

void AssistantWindow::build() {
  setObjectName("assistantWindow");
  setStyleSheet(
      "#assistantWindow { background: #07111f; }"
      "#assistantSidebar { background: #081421; }"
      "#assistantTranscript { background: #0b1728; border: 1px solid #263b57; }"
      "#assistantTranscriptBody { background: #0b1728; }");
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* sidebar = new QFrame(this);
  sidebar->setObjectName("assistantSidebar");
  sidebar->setFixedWidth(230);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(14, 16, 14, 14);
  auto* heading = new QLabel(QStringLiteral("AI 助手"), sidebar);
  heading->setFont(theme_font(15, true));
  heading->setStyleSheet("color: white;");
  side->addWidget(heading);
  auto* create = new QPushButton(QStringLiteral("＋ 新建对话"), sidebar);
  create->setObjectName("newConversation");
  create->setCursor(Qt::PointingHandCursor);
  create->setFlat(true);
  create->setStyleSheet(
      "QPushButton { background: #14283f; color: white; border: none; padding: 8px; }"
      "QPushButton:pressed { background: #1e3a58; }");
  connect(create, &QPushButton::clicked, this, [this] { new_conversation(); });
  side->addWidget(create);
  auto* history_area = new QScrollArea(sidebar);
  history_area->setWidgetResizable(true);
  history_area->setFrameShape(QFrame::NoFrame);
  history_area->setStyleSheet("background: #081421;");
  history_list_ = new QWidget(history_area);
  history_layout_ = new QVBoxLayout(history_list_);
  history_layout_->setContentsMargins(0, 8, 0, 0);
  history_layout_->setSpacing(4);
  history_layout_->addStretch(1);
  history_area->setWidget(history_list_);
  side->addWidget(history_area, 1);
  outer->addWidget(sidebar);

  auto* main = new QWidget(this);
  auto* column = new QVBoxLayout(main);
  column->setContentsMargins(18, 14, 18, 14);
  header_ = new QLabel(QStringLiteral("AI 助手"), main);
  header_->setFont(theme_font(14, true));
  header_->setStyleSheet("color: #f1f6ff;");
  column->addWidget(header_);
  auto* hint = new QLabel(QStringLiteral("可询问四AI决策、设置、Telegram、日志和知识库，也可提出偏好影响后续AI分析与决策的"
                                         "参考权重；不能直接执行交易或覆盖安全规则。"),
                          main);
  hint->setWordWrap(true);
  hint->setMaximumWidth(720);
  hint->setStyleSheet("color: #8195af;");
  column->addWidget(hint);
  transcript_area_ = new QScrollArea(main);
  transcript_area_->setObjectName("assistantTranscript");
  transcript_area_->setWidgetResizable(true);
  transcript_body_ = new QWidget(transcript_area_);
  transcript_body_->setObjectName("assistantTranscriptBody");
  transcript_layout_ = new QVBoxLayout(transcript_body_);
  transcript_layout_->setContentsMargins(0, 0, 0, 0);
  transcript_layout_->setSpacing(0);
  transcript_layout_->addStretch(1);
  transcript_area_->setWidget(transcript_body_);
  column->addWidget(transcript_area_, 1);

  auto* input = new QHBoxLayout();
  entry_ = new QLineEdit(main);
  entry_->setFont(theme_font(10));
  entry_->setStyleSheet("QLineEdit { background: #0f2035; color: #edf4ff; border: none; padding: 11px 8px; }");
  connect(entry_, &QLineEdit::returnPressed, this, [this] { submit(); });
  input->addWidget(entry_, 1);
  send_ = new QPushButton(QStringLiteral("发送"), main);
  send_->setObjectName("sendButton");
  connect(send_, &QPushButton::clicked, this, [this] { submit(); });
  input->addWidget(send_);
  column->addLayout(input);
  status_ = new QLabel(QStringLiteral("就绪"), main);
  status_->setStyleSheet("color: #8195af;");
  column->addWidget(status_);
  outer->addWidget(main, 1);
  set_busy(false);
}

QWidget* AssistantWindow::transcript() const { return transcript_body_; }

std::vector<QPushButton*> AssistantWindow::conversation_buttons() const {
  std::vector<QPushButton*> buttons;
  for (int i = 0; i < history_layout_->count(); ++i) {
    if (auto* button = qobject_cast<QPushButton*>(history_layout_->itemAt(i)->widget())) buttons.push_back(button);
  }
  return buttons;
}

void AssistantWindow::render_history() {
  while (history_layout_->count() > 1) {
    QLayoutItem* item = history_layout_->takeAt(0);
    // The clicked button may be among them: it goes once its signal has returned.
    if (QWidget* button = item->widget()) {
      button->hide();
      button->setParent(nullptr);
      button->deleteLater();
    }
    delete item;
  }
  int at = 0;
  for (const Json& conversation : conversations_) {
    const std::string id = loose::text(loose::member(conversation, "id"));
    auto* button = new QPushButton(q(cut_characters(title_of(conversation), kSidebarChars)), history_list_);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    const char* background = id == current_id_ ? "#1b3552" : "#081421";
    button->setStyleSheet(QString("QPushButton { background: %1; color: #edf4ff; border: none; padding: 7px; "
                                  "text-align: left; } QPushButton:pressed { background: #234766; }")
                              .arg(background));
    connect(button, &QPushButton::clicked, this, [this, id] { switch_to(id); });
    history_layout_->insertWidget(at++, button);
  }
}

void AssistantWindow::render_transcript() {
  while (transcript_layout_->count() > 1) {
    QLayoutItem* item = transcript_layout_->takeAt(0);
    delete item->widget();  // bubbles never send the signal that got us here
    delete item;
  }
  transcript_area_->verticalScrollBar()->setValue(0);
  const Json* conversation = find(current_id_);
  if (conversation == nullptr) return;
  header_->setText(q(title_of(*conversation)));
  bool any = false;
  for (const Json& message : loose::member(*conversation, "messages")) {
    add_bubble(loose::text_or(loose::member(message, "role"), "assistant"), loose::text(loose::member(message, "content")));
    any = true;
  }
  if (any) scroll_to_bottom();
}

void AssistantWindow::add_bubble(const std::string& role, const std::string& content) {
  auto* row = new QWidget(transcript_body_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(14, 7, 14, 7);
  auto* bubble = new QLabel(q(content), row);
  bubble->setObjectName(role == "user" ? "userBubble" : "assistantBubble");
  bubble->setWordWrap(true);
  bubble->setMaximumWidth(560);
  bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bubble->setFont(theme_font(10));
  if (role == "user") {
    bubble->setStyleSheet("QLabel { background: #2563eb; color: white; padding: 9px 13px; }");
    layout->addStretch(1);
    layout->addWidget(bubble);
  } else {
    bubble->setStyleSheet("QLabel { background: #172a43; color: #e6eef9; padding: 9px 13px; }");
    layout->addWidget(bubble);
    layout->addStretch(1);
  }
  transcript_layout_->insertWidget(transcript_layout_->count() - 1, row);
}

void AssistantWindow::scroll_to_bottom() {
  QPointer<AssistantWindow> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->transcript_area_->verticalScrollBar()->setValue(self->transcript_area_->verticalScrollBar()->maximum());
  });
}

void AssistantWindow::set_status(const QString& text) { status_->setText(text); }

void AssistantWindow::set_busy(bool on) {
  busy_ = on;
  send_->setCursor(on ? Qt::ArrowCursor : Qt::PointingHandCursor);
  send_->setStyleSheet(on ? "QPushButton { background: #17365f; color: #8fa6c3; border: none; padding: 8px 18px; }"
                          : "QPushButton { background: #347df1; color: white; border: none; padding: 8px 18px; }"
                            "QPushButton:pressed { background: #4b8df5; }");
}

bool AssistantWindow::save() {
  try {
    hooks_.store->save(conversations_);
    return true;
  } catch (const std::exception& error) {
    set_status(q(std::string("对话保存失败：") + error.what()));
    return false;
  }
}

Json* AssistantWindow::find(const std::string& id) {
  for (Json& conversation : conversations_) {
    if (loose::text(loose::member(conversation, "id")) == id) return &conversation;
  }
  return nullptr;
}

void AssistantWindow::append(const std::string& id, const std::string& role, const std::string& content) {
  Json* conversation = find(id);
  if (conversation == nullptr) return;
  if (!(*conversation)["messages"].is_array()) (*conversation)["messages"] = Json::array();
  (*conversation)["messages"].push_back(Json{{"role", role}, {"content", content}});
  if (id == current_id_) {
    add_bubble(role, content);
    scroll_to_bottom();
  }
}

void AssistantWindow::new_conversation() {
  conversations_.insert(conversations_.begin(), hooks_.store->new_conversation());
  current_id_ = loose::text(conversations_[0]["id"]);
  save();
  render_history();
  render_transcript();
  entry_->setFocus();
}

void AssistantWindow::switch_to(const std::string& id) {
  if (find(id) == nullptr) return;
  current_id_ = id;
  render_history();
  render_transcript();
  entry_->setFocus();
}

bool AssistantWindow::ask_yes_no(const QString& title, const QString& text) {
  if (hooks_.confirm) return hooks_.confirm(title, text);
  return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void AssistantWindow::run_on_worker(const std::string& name, std::function<std::string()> work,
                                    std::function<void(bool ok, const std::string& text)> done) {
  QPointer<AssistantWindow> self(this);
  std::shared_ptr<HandBack> hand_back = hooks_.hand_back;
  Workers& workers = hooks_.workers ? *hooks_.workers : own_workers_;
  workers.start(
      name,
      [work = std::move(work), done = std::move(done), self, hand_back] {
        bool ok = true;
        std::string text;
        try {
          text = work();
        } catch (const std::exception& error) {
          ok = false;
          text = error.what();
        }
        hand_back->post(0, [self, done, ok, text] {
          if (self) done(ok, text);
        });
      },
      hooks_.keep_alive);
}

void AssistantWindow::submit() {
  if (busy_) {
    set_status(QStringLiteral("上一条消息仍在生成，可继续输入，完成后再发送"));
    return;
  }
  const std::string question = loose::trim(entry_->text().toStdString());
  if (question.empty()) return;
  const std::string id = current_id_;
  const std::optional<RepairProposal> repair = hooks_.assistant->safe_repair_proposal(question);
  if (repair && ask_yes_no(QStringLiteral("AI助手请求确认"),
                           q(repair->title + "\n\n" + repair->description + "\n\n是否允许执行？"))) {
    entry_->clear();
    set_busy(true);
    set_status(QStringLiteral("正在执行修复…"));
    std::shared_ptr<AssistantAI> assistant = hooks_.assistant;
    const RepairProposal proposal = *repair;
    run_on_worker(
        "assistant-repair", [assistant, proposal] { return assistant->apply_safe_repair(proposal); },
        [this, id, question](bool ok, const std::string& text) {
          set_busy(false);
          send_question(id, question, ok ? text : "修复未执行：" + text);
        });
    return;
  }
  entry_->clear();
  send_question(id, question, std::nullopt);
}

void AssistantWindow::send_question(const std::string& id, const std::string& question,
                                    const std::optional<std::string>& note) {
  Json* conversation = find(id);
  if (conversation == nullptr) return;
  if (title_of(*conversation) == kNewTitle) (*conversation)["title"] = cut_characters(question, kTitleChars);
  (*conversation)["updated_at"] = local_now_text();
  append(id, "user", question);
  if (id == current_id_) header_->setText(q(title_of(*conversation)));
  bool saved = save();
  render_history();
  if (note) {
    append(id, "assistant", *note);
    saved = save() && saved;
  }
  Json preference = nullptr;
  try {
    preference = hooks_.assistant->capture_preference(question);
  } catch (const std::exception&) {
    preference = nullptr;
  }
  set_busy(true);
  if (saved) set_status(QStringLiteral("正在读取相关日志和知识并生成回答…"));
  const Pending pending{id, question, preference};
  const std::vector<ChatMessage> history = history_of(*find(id));
  std::shared_ptr<AssistantAI> assistant = hooks_.assistant;
  auto answer = std::make_shared<AssistantAnswer>();
  run_on_worker(
      "assistant-answer",
      [assistant, question, history, answer] {
        *answer = assistant->ask_result(question, history, "standard");
        return std::string();
      },
      [this, pending, answer](bool ok, const std::string& text) {
        if (ok) {
          finish(pending, *answer, {});
        } else {
          finish(pending, std::nullopt, text);
        }
      });
}

void AssistantWindow::finish(const Pending& pending, std::optional<AssistantAnswer> answer, const std::string& error) {
  set_busy(false);
  if (find(pending.conversation_id) == nullptr) return;
  if (!answer) {
    append(pending.conversation_id, "assistant", "回答失败：" + shown_error_text(error));
    if (save()) set_status(QStringLiteral("回答失败，请检查AI连接或稍后重试"));
    return;
  }
  const Json proposal = answer->setting_proposal;
  if (proposal.is_object()) {
    if (!ask_yes_no(QStringLiteral("确认设置变更"), proposal_text(proposal))) {
      complete(pending, answer->answer + "\n\n已取消，本次没有修改任何设置。");
      return;
    }
    set_busy(true);
    set_status(QStringLiteral("正在保存设置…"));
    std::shared_ptr<AssistantAI> assistant = hooks_.assistant;
    const std::string text = answer->answer;
    run_on_worker(
        "assistant-apply", [assistant, proposal] { return assistant->apply_setting_proposal(proposal); },
        [this, pending, text](bool ok, const std::string& result) {
          set_busy(false);
          std::string reply = text;
          std::string failure = ok ? std::string() : result;
          if (ok && hooks_.sync_hybrid) {
            try {
              hooks_.sync_hybrid();
            } catch (const std::exception& error) {
              failure = error.what();
            }
          }
          if (failure.empty()) {
            reply += "\n\n" + result;
            if (hooks_.show_status) hooks_.show_status(q(result));
          } else {
            reply += "\n\n设置未修改：" + failure;
          }
          if (find(pending.conversation_id) != nullptr) complete(pending, reply);
        });
    return;
  }
  complete(pending, answer->answer);
}

void AssistantWindow::complete(const Pending& pending, std::string answer) {
  if (pending.preference.is_object()) answer += "\n\n" + preference_note(pending.preference).toStdString();
  append(pending.conversation_id, "assistant", answer);
  if (Json* conversation = find(pending.conversation_id)) (*conversation)["updated_at"] = local_now_text();
  const bool saved = save();
  render_history();
  if (saved) set_status(QStringLiteral("回答完成"));
  entry_->setFocus();
}

}  // namespace brightloom::ui
