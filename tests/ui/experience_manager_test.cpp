#include "ui/experience_manager.h"

#include <deque>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/desktop/command_queue.h"
#include "support/experience_scope.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"
#include "ui/trading_controls.h"
#include "ui/update_flow.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::boxes_titled;
using testing::FakeApp;
using testing::make_scope;
using testing::pump_until;
using testing::read_file;

struct Experience : ::testing::Test {
  std::unique_ptr<FakeApp> fake;
  App* app = nullptr;
  std::deque<bool> answers;               // yes/no questions, in order
  std::deque<std::optional<QString>> typed;  // typed confirmations
  std::vector<QString> asked;             // titles of every question and prompt
  std::optional<fs::path> chosen_file;
  std::function<void()> while_choosing;

  void TearDown() override { testing::close_boxes(); }

  void start() {
    fake = std::make_unique<FakeApp>();
    app = &fake->start();
    Asking& asking = app->experience().asking;
    asking.question = [this](QWidget*, const QString& title, const QString&, bool) {
      asked.push_back(title);
      const bool yes = answers.empty() ? false : answers.front();
      if (!answers.empty()) answers.pop_front();
      return yes;
    };
    asking.text = [this](QWidget*, const QString& title, const QString&) {
      asked.push_back(title);
      std::optional<QString> answer = typed.empty() ? std::nullopt : typed.front();
      if (!typed.empty()) typed.pop_front();
      return answer;
    };
    auto choose = [this]() -> std::optional<fs::path> {
      if (while_choosing) while_choosing();
      return chosen_file;
    };
    asking.save_file = [choose](QWidget*, const QString&, const QString&, const QString&) { return choose(); };
    asking.open_file = [choose](QWidget*, const QString&, const QString&) { return choose(); };
  }
  ExperienceDialog& open() {
    app->experience()._open_experience_manager(app);
    return *app->experience().dialog();
  }
  int row_of(const ExperienceDialog& dialog, const ExperienceTarget& target) {
    for (std::size_t i = 0; i < dialog.targets().size(); ++i) {
      if (dialog.targets()[i].data_root == target.data_root) return static_cast<int>(i);
    }
    return -1;
  }
  void select(ExperienceDialog& dialog, const ExperienceTarget& target) {
    dialog.list()->setCurrentRow(row_of(dialog, target));
  }
  // Waits for the box titled `title` and answers its text.
  QString wait_box(const QString& title) {
    if (!pump_until([&] { return !boxes_titled(title).empty(); })) return QStringLiteral("<no box>");
    return boxes_titled(title).back()->text();
  }
  fs::path export_package(ExperienceDialog& dialog, const ExperienceTarget& from, const std::string& name) {
    select(dialog, from);
    chosen_file = fake->tmp / name;
    dialog.export_button()->click();
    EXPECT_TRUE(wait_box(QStringLiteral("导出完成")).contains(QString::fromStdString(chosen_file->string())));
    testing::close_boxes();
    return *chosen_file;
  }
};

TEST_F(Experience, WithoutScopesEveryButtonAsksForATarget) {
  start();
  ExperienceDialog& dialog = open();
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("AI经验导入 / 导出 / 重置"));
  EXPECT_EQ(dialog.status()->text(), QStringLiteral("当前没有可迁移范围。请先让对应模式至少运行一次。"));
  for (QPushButton* button : {dialog.export_button(), dialog.reset_button(), dialog.merge_button(),
                              dialog.replace_button()}) {
    button->click();
  }
  const auto boxes = boxes_titled(QStringLiteral("AI经验迁移"));
  ASSERT_EQ(boxes.size(), 4u);
  for (auto* box : boxes) EXPECT_EQ(box->text(), QStringLiteral("请先选择一个目标范围。"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(Experience, AnyEngineOnRefusesEveryAction) {
  start();
  make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  fake->engines().two_step->set_enabled(true);
  ExperienceDialog& dialog = open();
  EXPECT_EQ(dialog.status()->text(), QStringLiteral("默认建议使用“合并为参考”，不会删除本机经验。"));
  chosen_file = fake->tmp / "never.qmexp";
  for (QPushButton* button : {dialog.export_button(), dialog.reset_button(), dialog.merge_button()}) button->click();
  EXPECT_EQ(boxes_titled(QStringLiteral("请先关闭智能交易")).size(), 3u);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(*chosen_file));
}

TEST_F(Experience, ExportThenMergeIntoAnotherAccountOrRefuseAnotherMode) {
  start();
  const ExperienceTarget source = make_scope(fake->root, "pure_mt5", "xauusd", "acct1", "scalp", "from acct1");
  const ExperienceTarget receiver = make_scope(fake->root, "pure_mt5", "xauusd", "acct2", "scalp", "local acct2");
  const ExperienceTarget ladder = make_scope(fake->root, "martingale_ai", "xauusd", "acct1");
  ExperienceDialog& dialog = open();
  ASSERT_EQ(dialog.targets().size(), 3u);
  const fs::path package = export_package(dialog, source, "trader.qmexp");
  const fs::path foreign = export_package(dialog, ladder, "ladder.qmexp");

  // A package of another mode is refused before any question.
  select(dialog, receiver);
  chosen_file = foreign;
  dialog.merge_button()->click();
  EXPECT_FALSE(wait_box(QStringLiteral("导入被拒绝")).isEmpty());
  EXPECT_TRUE(asked.empty());
  testing::close_boxes();

  answers = {true};
  chosen_file = package;
  dialog.merge_button()->click();
  const QString done = wait_box(QStringLiteral("导入完成"));
  EXPECT_TRUE(done.startsWith(QStringLiteral("经验已合并到：\n") + QString::fromStdString(receiver.display())));
  EXPECT_EQ(asked, std::vector<QString>{QStringLiteral("合并为参考经验")});
  EXPECT_TRUE(dialog.status()->text().startsWith(QStringLiteral("经验已合并；原经验备份：")));
  const fs::path backup = dialog.status()->text().mid(QStringLiteral("经验已合并；原经验备份：").size()).toStdString();
  EXPECT_TRUE(fs::is_directory(backup));
  EXPECT_TRUE(dialog.export_button()->isEnabled());
  EXPECT_FALSE(app->experience_action_running());
}

TEST_F(Experience, AMismatchedOrCancelledConfirmationChangesNothing) {
  start();
  const ExperienceTarget source = make_scope(fake->root, "pure_mt5", "xauusd", "acct1", "scalp", "from acct1");
  const ExperienceTarget receiver = make_scope(fake->root, "pure_mt5", "xauusd", "acct2", "scalp", "local acct2");
  ExperienceDialog& dialog = open();
  const fs::path package = export_package(dialog, source, "trader.qmexp");
  const std::string before = read_file(receiver.data_root / "latest_ai3.json");
  select(dialog, receiver);
  chosen_file = package;

  const std::optional<QString> mismatches[] = {QStringLiteral("删除并导入 "), std::nullopt};
  for (const auto& answer : mismatches) {
    answers = {true};
    typed = {answer};
    dialog.replace_button()->click();
    EXPECT_EQ(wait_box(QStringLiteral("已取消")), QStringLiteral("确认文字不匹配，未修改任何经验。"));
    testing::close_boxes();
  }
  EXPECT_EQ(read_file(receiver.data_root / "latest_ai3.json"), before);
  EXPECT_TRUE(boxes_titled(QStringLiteral("导入完成")).empty());

  // The reset's own word, typed with a blank, is refused the same way.
  answers = {true};
  typed = {QStringLiteral(" 完全重置AI经验")};
  dialog.reset_button()->click();
  EXPECT_EQ(wait_box(QStringLiteral("已取消")), QStringLiteral("确认文字不匹配，未修改任何文件。"));
  EXPECT_EQ(read_file(receiver.data_root / "latest_ai3.json"), before);
}

TEST_F(Experience, AResetClearsOnlyTheEnginesBoundToThatScope) {
  start();
  const ExperienceTarget bound = make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  const ExperienceTarget other = make_scope(fake->root, "pure_mt5", "xauusd", "acct2");
  auto& trader = *fake->engines().pure_ai;
  trader.set_attributes({{"data_root", bound.data_root.string()}});
  trader.set_state({{"mode", "ANALYZING"}, {"next_analysis_at", 1800000000}});
  fake->engines().hybrid->set_attributes({{"scope", {{"data_root", other.data_root.string()}}}});
  ExperienceDialog& dialog = open();

  select(dialog, other);
  answers = {true};
  typed = {QStringLiteral("完全重置AI经验")};
  dialog.reset_button()->click();
  EXPECT_TRUE(wait_box(QStringLiteral("重置完成")).contains(QString::fromStdString(other.display())));
  EXPECT_EQ(trader.count("reset_ai_memory"), 0u);
  EXPECT_EQ(trader.mode(), "ANALYZING");
  EXPECT_EQ(fake->engines().hybrid->count("reset_ai_memory"), 1u);
  testing::close_boxes();

  select(dialog, bound);
  answers = {true};
  typed = {QStringLiteral("完全重置AI经验")};
  dialog.reset_button()->click();
  wait_box(QStringLiteral("重置完成"));
  EXPECT_EQ(trader.count("reset_ai_memory"), 1u);
  EXPECT_EQ(trader.mode(), "IDLE");
  EXPECT_EQ(trader.record().at("next_analysis_at"), 0);
  EXPECT_FALSE(fs::exists(bound.data_root / "latest_ai3.json"));
  EXPECT_TRUE(dialog.status()->text().startsWith(QStringLiteral("AI经验已重置；原数据备份：")));
  EXPECT_EQ(fake->engines().martingale->count("reset_ai_memory"), 0u);
}

TEST_F(Experience, AFailedMemoryClearDoesNotClaimARollback) {
  start();
  const ExperienceTarget bound = make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  fake->engines().pure_ai->set_attributes({{"data_root", bound.data_root.string()}});
  fake->engines().pure_ai->fail("reset_ai_memory", "引擎状态锁超时");
  ExperienceDialog& dialog = open();
  answers = {true};
  typed = {QStringLiteral("完全重置AI经验")};
  dialog.reset_button()->click();
  const QString text = wait_box(QStringLiteral("重置未完全完成"));
  EXPECT_TRUE(text.startsWith(QStringLiteral("经验文件已重置，原数据备份：")));
  EXPECT_TRUE(text.endsWith(QStringLiteral("；但未能清除运行中引擎的AI记忆：引擎状态锁超时。请重启Quillmarsh后再开启智能交易。")));
  EXPECT_FALSE(text.contains(QStringLiteral("回滚")));
  EXPECT_FALSE(fs::exists(bound.data_root / "latest_ai3.json"));
}

TEST_F(Experience, StartsAreRefusedWhileAnActionRuns) {
  start();
  make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  ExperienceDialog& dialog = open();
  bool refused_telegram = false;
  bool update_blocked = false;
  bool buttons_off = false;
  while_choosing = [&] {
    app->controls()._start_smart_trading();
    try {
      app->controls()._execute_telegram_command("smart_on", std::make_shared<CommandCompletion>());
    } catch (const RuntimeError& error) {
      refused_telegram = std::string(error.what()) == TEXT_EXPERIENCE_BUSY;
    }
    update_blocked = app->update_flow().window_flags_block();
    buttons_off = !dialog.reset_button()->isEnabled();
  };
  chosen_file = std::nullopt;  // the user then cancels the file dialog
  dialog.export_button()->click();
  EXPECT_EQ(app->vars().get("message"), QString::fromUtf8(TEXT_EXPERIENCE_BUSY));
  EXPECT_TRUE(refused_telegram);
  EXPECT_TRUE(update_blocked);
  EXPECT_TRUE(buttons_off);
  EXPECT_EQ(fake->engines().martingale->count("enable"), 0u);
  EXPECT_FALSE(app->experience_action_running());
  EXPECT_TRUE(dialog.reset_button()->isEnabled());
}

TEST_F(Experience, ClosingTheDialogDuringAnActionStillEndsTheAction) {
  start();
  const ExperienceTarget from = make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  ExperienceDialog& dialog = open();
  select(dialog, from);
  chosen_file = fake->tmp / "closed.qmexp";
  dialog.export_button()->click();
  ASSERT_TRUE(app->experience_action_running());
  dialog.close();
  // Otherwise every later start stays refused as "still processing".
  EXPECT_TRUE(pump_until([&] { return !app->experience_action_running(); }));
  EXPECT_TRUE(fs::exists(*chosen_file));
}

TEST_F(Experience, LooksRenderedWithChineseGlyphs) {
  start();
  make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  make_scope(fake->root, "hybrid", "xauusd", "acct1", "swing");
  ExperienceDialog& dialog = open();
  dialog.show();
  EXPECT_TRUE(testing::looks_rendered(dialog, QSize(920, 560), {QColor("#07111f")}));
  EXPECT_TRUE(testing::renders_chinese(dialog));
}

}  // namespace
}  // namespace brightloom::ui
