// The assistant chat window over a loopback provider and the fake engines: conversations, the busy
// state, confirmations, answers landing in their own conversation, and what the window shows.

#include "ui/assistant_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_engines.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/main_window.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using brightloom::testing::FakeAiFormat;
using brightloom::testing::FakeAiProvider;

// Wires a real AssistantAI, router and conversation store to the fake provider and engines, and
// replaces the confirmation box with a recorded answer. The member order counts: C++ destroys
// members in reverse, so the workers go before the window's collaborators, and those before the
// engines, the provider and the folder they use.
struct AssistantWindowTest : ::testing::Test {
  brightloom::testing::TempDir tmp;
  brightloom::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  brightloom::testing::ScopedNoProxy no_proxy;
  fs::path root = tmp / "data";
  FakeAiProvider fake{FakeAiFormat::kOpenAiChat};
  brightloom::testing::FakeMt5 mt5;
  std::unique_ptr<brightloom::testing::FakeEngineSet> engines;
  std::unique_ptr<ModeRouter> router;
  // Given to the client by address, this and the cache below must outlive it. Being members, they
  // also start fresh in each test, so a failure provoked in one leaves no trace in another.
  FailureBackoff backoff;
  FormatCache cache;
  std::shared_ptr<AssistantAI> assistant;
  std::shared_ptr<ConversationStore> store;
  std::unique_ptr<QWidget> host;
  std::shared_ptr<HandBack> hand_back;
  Workers workers;
  std::vector<QString> confirmations;
  // Declining is the default, so a test has to opt in before a proposal or repair goes through.
  bool confirm_answer = false;
  std::vector<QString> main_status;

  void SetUp() override {
    brightloom::testing::qt_app();
    fs::create_directories(root / "data");
    const fs::path provider = brightloom::testing::write_provider_file(
        root, brightloom::testing::fake_provider_settings(fake, "sk-window-test-key-0001"));
    // The starting value for the proposal test, which expects to see it as "1.0 → 2.0". It is
    // written before the engines are built on this root.
    write_json_atomic(root / "config.json", Json{{"pure_ai_min_reward_risk", 1.0}});
    engines = std::make_unique<brightloom::testing::FakeEngineSet>(mt5, root);
    // Has to be on disk before the router is constructed on the same root in the next statement.
    write_json_atomic(root / "data" / "active_mode.json", Json{{"active_mode", "pure_ai"}});
    router = std::make_unique<ModeRouter>(root, engines->martingale, engines->pure_ai, &engines->exchange,
                                          &engines->martingale_exchange, &engines->hybrid, &engines->two_step);
    ProviderClientOptions client;
    client.data_root = root;
    client.backoff = &backoff;
    client.format_cache = &cache;
    // Waiting costs no real time, so the test of a failing provider is not slowed by pauses
    // between attempts.
    client.sleeper = [](double) {};
    AssistantOptions options;
    options.client = std::make_shared<ProviderClient>(client);
    assistant = std::make_shared<AssistantAI>(root, provider, *router, options);
    store = std::make_shared<ConversationStore>(root);
    host = std::make_unique<QWidget>();
    hand_back = std::make_shared<HandBack>(host.get());
    // The default reply proposes no changes; a test that needs another one replaces it before
    // asking.
    fake.answer(fake.success(Json{{"answer", "这是回答"}, {"setting_changes", Json::array()}}));
  }

  // The order matters: the workers end first, then the pump delivers what they handed back, and
  // only then is the hand-back detached.
  void TearDown() override {
    workers.wait_idle(std::chrono::seconds(10));
    brightloom::testing::pump_for(std::chrono::milliseconds(20));
    hand_back->detach();
  }

  // Opens a window that removes itself when closed, hence the QPointer. The hooks borrow this
  // fixture's workers and capture this, so the window must not outlive the test.
  QPointer<AssistantWindow> open() {
    AssistantWindowHooks hooks;
    hooks.assistant = assistant;
    hooks.store = store;
    hooks.hand_back = hand_back;
    hooks.workers = &workers;
    hooks.show_status = [this](const QString& text) { main_status.push_back(text); };
    // Joins title and text with a bar so that one comparison covers both, and answers without a
    // modal box that would block the test.
    hooks.confirm = [this](const QString& title, const QString& text) {
      confirmations.push_back(title + "|" + text);
      return confirm_answer;
    };
    auto* window = new AssistantWindow(std::move(hooks));
    window->show();
    return window;
  }

  void ask(AssistantWindow& window, const QString& text) {
    window.entry()->setText(text);
    window.submit();
  }

  // Pumps until the answer has been handed back on this thread; false means it did not come in
  // time.
  bool settled(AssistantWindow& window) {
    return brightloom::testing::pump_until([&] { return !window.busy(); });
  }

  // Reads the file again on each call, so it shows what was stored and not what the window holds
  // in memory.
  Json saved() { return parse_json(read_text_file(store->path())); }
};

TEST_F(AssistantWindowTest, FirstQuestionSavesAndTitlesTheNewConversation) {
  QPointer<AssistantWindow> window = open();
  ASSERT_EQ(window->conversations().size(), 1u);
  EXPECT_EQ(window->conversation_buttons().at(0)->text(), QStringLiteral("新对话"));
  EXPECT_FALSE(fs::exists(store->path())) << "the new conversation is unsaved until the first question";

  // Thirty characters, ten more than a title keeps, so the cut is visible.
  const QString question = QStringLiteral("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  ask(*window, question);
  EXPECT_TRUE(window->entry()->text().isEmpty());
  EXPECT_EQ(window->status_label()->text(), QStringLiteral("正在读取相关日志和知识并生成回答…"));
  ASSERT_TRUE(settled(*window));
  EXPECT_EQ(window->status_label()->text(), QStringLiteral("回答完成"));
  const Json file = saved();
  ASSERT_EQ(file.size(), 1u);
  // The title is the first 20 characters, here the run from one to ten twice. The count is in
  // characters: 20 bytes of UTF-8 would hold only six of these and split the seventh.
  EXPECT_EQ(QString::fromStdString(file[0]["title"]), question.left(20));
  ASSERT_EQ(file[0]["messages"].size(), 2u);
  EXPECT_EQ(file[0]["messages"][1], (Json{{"role", "assistant"}, {"content", "这是回答"}}));
  window->close();
}

TEST_F(AssistantWindowTest, EnterWhileBusyKeepsTheTextAndSendsNothing) {
  // The delay keeps the first question pending while the second is typed and Enter is pressed.
  fake.answer(FakeAiProvider::slow(fake.success(Json{{"answer", "慢"}}), std::chrono::milliseconds(400)));
  QPointer<AssistantWindow> window = open();
  ask(*window, QStringLiteral("第一问"));
  window->entry()->setText(QStringLiteral("第二问"));
  // Emits the field's own signal instead of calling submit(), so the wiring of the Enter key is
  // covered as well.
  emit window->entry()->returnPressed();
  EXPECT_EQ(window->entry()->text(), QStringLiteral("第二问"));
  EXPECT_EQ(window->status_label()->text(), QStringLiteral("上一条消息仍在生成，可继续输入，完成后再发送"));
  ASSERT_TRUE(settled(*window));
  // Counted after the first answer is in, so a second question that had been queued rather than
  // refused would have had its chance to appear.
  EXPECT_EQ(fake.requests().size(), 1u);
  window->close();
}

TEST_F(AssistantWindowTest, ProposalsApplyOnlyAfterYes) {
  // The proposed value is the integer 2, yet the confirmation shows 2.0 like the setting's present
  // 1.0.
  fake.answer(fake.success(
      Json{{"answer", "建议调整"},
           {"setting_changes", Json::array({Json{{"key", "pure_ai_min_reward_risk"}, {"value", 2}, {"reason", "过低"}}})}}));
  QPointer<AssistantWindow> window = open();
  ask(*window, QStringLiteral("盈亏比怎么设"));
  ASSERT_TRUE(settled(*window));
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(confirmations[0], QStringLiteral("确认设置变更|AI助手建议修改以下设置：\n\n最低盈亏比：1.0 → 2.0\n原因：过低\n\n是否确认保存？"));
  // messages is a copy, which is why it is fetched again after the second question.
  Json messages = window->conversations()[0]["messages"];
  EXPECT_EQ(messages.back()["content"], "建议调整\n\n已取消，本次没有修改任何设置。");
  EXPECT_EQ(engines->config.get(keys::pure_ai_min_reward_risk), 1.0);

  confirm_answer = true;
  ask(*window, QStringLiteral("那就改吧"));
  // Sending replaces the status text at once, so a match here belongs to this answer and not to
  // the previous one.
  ASSERT_TRUE(brightloom::testing::pump_until([&] { return window->status_label()->text() == QStringLiteral("回答完成"); }));
  messages = window->conversations()[0]["messages"];
  const std::string confirmation = "已确认并保存：最低盈亏比=2.0。新设置从下一次相关分析或调度开始生效。";
  EXPECT_EQ(messages.back()["content"], "建议调整\n\n" + confirmation);
  // One entry after two rounds: the declined proposal told the main window nothing.
  EXPECT_EQ(main_status, std::vector<QString>{QString::fromStdString(confirmation)});
  EXPECT_EQ(engines->config.get(keys::pure_ai_min_reward_risk), 2.0);
  window->close();
}

TEST_F(AssistantWindowTest, RepairsRunOnlyWhenAllowedAndTheQuestionIsAskedEitherWay) {
  QPointer<AssistantWindow> window = open();
  // This wording makes the window ask for a repair before the provider gets the question.
  // Declining skips the repair but not the question, so one request still goes out.
  ask(*window, QStringLiteral("修复 品种"));
  ASSERT_TRUE(settled(*window));
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_TRUE(confirmations[0].startsWith(QStringLiteral("AI助手请求确认|同步MT5黄金品种\n\n")));
  EXPECT_EQ(window->conversations()[0]["messages"].size(), 2u) << "declined: no repair note";
  EXPECT_EQ(fake.requests().size(), 1u);

  confirm_answer = true;
  // With this status the bridge does not count as online, so the repair that is allowed next is
  // refused with its reason.
  mt5.service->publish_status(600.0);
  ask(*window, QStringLiteral("修复 品种"));
  ASSERT_TRUE(brightloom::testing::pump_until([&] { return window->status_label()->text() == QStringLiteral("回答完成"); }));
  const Json messages = window->conversations()[0]["messages"];
  // Two messages from the declined round, then the question, the repair's result and the answer:
  // five, with the repair note at index 3.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3]["content"], "修复未执行：MT5桥接尚未在线，无法同步品种");
  EXPECT_EQ(fake.requests().size(), 2u);
  window->close();
}

TEST_F(AssistantWindowTest, AnAnswerLandsInItsOwnConversation) {
  // Slow enough for the new conversation to be opened while the answer is still on its way.
  fake.answer(FakeAiProvider::slow(fake.success(Json{{"answer", "给第一个对话"}}), std::chrono::milliseconds(300)));
  QPointer<AssistantWindow> window = open();
  ask(*window, QStringLiteral("第一个对话的问题"));
  const std::string first = window->current_id();
  window->new_conversation();
  ASSERT_NE(window->current_id(), first);
  ASSERT_TRUE(settled(*window));
  const Json list = window->conversations();
  // The new conversation stands first in the list, so the one that asked has moved to index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0]["messages"].empty());
  EXPECT_EQ(list[1]["messages"].back()["content"], "给第一个对话");
  EXPECT_TRUE(window->transcript()->findChildren<QLabel*>().isEmpty()) << "nothing shown in the current one";
  window->switch_to(first);
  // Gives the transcript a moment to settle after the switch before its bubbles are counted.
  brightloom::testing::pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(window->transcript()->findChildren<QLabel*>("assistantBubble").size(), 1);
  window->close();
}

TEST_F(AssistantWindowTest, ClosingWhilePendingDropsTheAnswer) {
  fake.answer(FakeAiProvider::slow(fake.success(Json{{"answer", "迟到"}}), std::chrono::milliseconds(300)));
  QPointer<AssistantWindow> window = open();
  ask(*window, QStringLiteral("会被丢弃吗"));
  window->close();
  ASSERT_TRUE(brightloom::testing::pump_until([&] { return window.isNull(); }));
  // The worker outlives the window. Waiting for it and then pumping gives its answer every chance
  // to arrive, so the single saved message really means that it was dropped.
  ASSERT_TRUE(workers.wait_idle(std::chrono::seconds(10)));
  brightloom::testing::pump_for(std::chrono::milliseconds(50));
  const Json file = saved();
  ASSERT_EQ(file[0]["messages"].size(), 1u);
  EXPECT_EQ(file[0]["messages"][0]["role"], "user");
}

TEST_F(AssistantWindowTest, FailedAnswersAndSavesAreShown) {
  fake.answer(FakeAiProvider::status(500));
  QPointer<AssistantWindow> window = open();
  ask(*window, QStringLiteral("会失败"));
  ASSERT_TRUE(settled(*window));
  EXPECT_EQ(window->status_label()->text(), QStringLiteral("回答失败，请检查AI连接或稍后重试"));
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(window->conversations()[0]["messages"].back()["content"].get<std::string>().rfind("回答失败：", 0), 0u);

  // Puts a folder that is not empty where the temporary file would be written, which makes the
  // next save fail on any platform and whatever the user's rights.
  fs::create_directories(root / "data" / "assistant_conversations.tmp" / "blocker");
  window->new_conversation();
  EXPECT_TRUE(window->status_label()->text().startsWith(QStringLiteral("对话保存失败："))) << window->status_label()->text().toStdString();
  window->close();
}

TEST_F(AssistantWindowTest, BubblesShowUserRightBlueAndAssistantLeftDark) {
  Json conversation = store->new_conversation();
  conversation["title"] = "截图";
  conversation["messages"] = Json::array({Json{{"role", "user"}, {"content", "我的问题"}},
                                          Json{{"role", "assistant"}, {"content", "助手的回答"}}});
  // Saved before the window opens, so the bubbles come from a loaded conversation and no provider
  // is involved.
  store->save(Json::array({conversation}));
  QPointer<AssistantWindow> window = open();
  window->resize(1040, 700);
  brightloom::testing::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(window->header()->text(), QStringLiteral("截图"));
  auto* user = window->transcript()->findChild<QLabel*>("userBubble");
  auto* reply = window->transcript()->findChild<QLabel*>("assistantBubble");
  ASSERT_TRUE(user && reply);
  // A widget's own position is relative to its parent, so both bubbles are mapped into the window
  // before their left edges are compared.
  EXPECT_GT(user->mapTo(window, QPoint(0, 0)).x(), reply->mapTo(window, QPoint(0, 0)).x());
  EXPECT_TRUE(brightloom::testing::looks_rendered(*window, QSize(1040, 700),
                                                  {QColor("#2563eb"), QColor("#172a43"), QColor("#081421")}));
  EXPECT_TRUE(brightloom::testing::renders_chinese(*window));
  window->close();
}

// Uses a whole App, because the button and the rule of one window belong to the main window. The
// second press has to find the minimised window and restore it instead of opening another.
TEST(AssistantWindowOpening, TheAssistantButtonOpensOneWindow) {
  brightloom::testing::qt_app();
  brightloom::testing::FakeApp fake_app;
  App& app = fake_app.start();
  RoundedButton* button = app.widgets().assistant_button;
  ASSERT_NE(button, nullptr);
  brightloom::testing::press(*button, button->rect().center());
  ASSERT_TRUE(app.assistant_window);
  QPointer<AssistantWindow> first = app.assistant_window;
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Quillmarsh - AI 助手"));
  first->showMinimized();
  brightloom::testing::press(*button, button->rect().center());
  EXPECT_EQ(app.assistant_window, first);
  EXPECT_FALSE(first->isMinimized());
  first->close();
  // The window is waited for until it is destroyed, so it is gone before the App it was opened
  // from.
  ASSERT_TRUE(brightloom::testing::pump_until([&] { return first.isNull(); }));
}

}  // namespace
}  // namespace brightloom::ui
