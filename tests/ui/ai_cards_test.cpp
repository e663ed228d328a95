/*
 * Drives the AI panel of a fake app window and checks what it leaves in the card labels, the bound
 * variables and the file system. A test starts a Window in one mode, seeds attributes on the fake
 * engines where it needs them, calls a panel method or clicks a button, and reads the outcome back
 * as strings. Review text that lies in a folder reaches the cards through a snapshot, so tests
 * that depend on it refresh, let the app settle and refresh again before they assert.
 */
#include "ui/ai_cards.h"

#include <regex>

#include <QLabel>
#include <gtest/gtest.h>

#include "brightloom/desktop/curve_selection.h"
#include "brightloom/desktop/mode_router.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/curve_chart.h"
#include "ui/status_refresh.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// The opener lambda captures this, so a Window has to stay where it was constructed.
struct Window {
  explicit Window(const std::string& mode, Json settings = Json::object()) : fake(with_slow_refresh(settings)) {
    // The mode reaches the app through this file, so it must be on disk before start().
    testing::write_file(active_mode_path(fake.root), Json{{"active_mode", mode}}.dump());
    fake.start();
    // Replaces the desktop's folder opening: the local path is recorded for the test to inspect,
    // and true reports success to the panel.
    panel().opener = [this](const QUrl& url) {
      opened.push_back(url.toLocalFile().toStdString());
      return true;
    };
  }
  // Overwrites whatever period the caller passed with an hour, so that a periodic refresh does not
  // fall due in the middle of a test and change a card behind its back.
  static Json with_slow_refresh(Json settings) {
    settings["status_refresh_seconds"] = 3600;
    return settings;
  }
  AiPanel& panel() { return fake.window().ai_panel(); }
  std::string summary(const char* role) const {
    return fake.window().widgets().ai_summary_labels.at(role)->text().toStdString();
  }
  std::string time(const char* role) const {
    return fake.window().widgets().ai_time_labels.at(role)->text().toStdString();
  }
  std::string var(const std::string& key) const { return fake.var(key).toStdString(); }
  FakeApp fake;
  std::vector<std::string> opened;
};

TEST(AiCardsTest, CardsBeforeAnyAnalysis) {
  for (const std::string mode : {"martingale", "pure_ai"}) {
    Window w(mode);
    w.panel()._refresh_ai_summaries();
    EXPECT_EQ(w.summary("AI1"), "等待首次市场分析") << mode;
    EXPECT_EQ(w.summary("AI2"), "等待首次控制决策") << mode;
    // The window's first snapshot may already have read the trader's empty review folder.
    const std::string ai3 = w.summary("AI3");
    EXPECT_TRUE(ai3 == "尚无AI3复盘" || (mode == "pure_ai" && ai3 == "尚无交易员模式AI3复盘")) << mode << ai3;
    EXPECT_EQ(w.summary("AI4"), mode == "pure_ai" ? "等待交易员模式持仓管理评估" : "等待仓位管理评估");
    for (const char* role : {"AI1", "AI2", "AI3", "AI4"}) EXPECT_EQ(w.time(role), "尚无时间") << mode << role;
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with"; the rest of the text is left open.
    EXPECT_EQ(w.var("day_direction").rfind("等待AI1完成本轮多周期预测", 0), 0u);
    EXPECT_EQ(w.var("expected_forecast").rfind("今日剩余走势：等待AI1", 0), 0u);
    // Once the snapshot read the trader's empty review folder, its own placeholder shows.
    ASSERT_TRUE(w.fake.settle());
    w.panel()._refresh_ai_summaries();
    EXPECT_EQ(w.summary("AI3"), mode == "pure_ai" ? "尚无交易员模式AI3复盘" : "尚无AI3复盘");
  }
}

TEST(AiCardsTest, ExchangeVenueMartingaleCardsComeFromTheExchangeController) {
  Window w("martingale", Json{{"martingale_venue", "exchange"}});
  // Both controllers get a review folder and an AI4 answer with different contents, so a card fed
  // from the MT5 side would show the wrong text instead of passing by chance.
  const fs::path exchange_rolling = w.fake.tmp / "exchange_rolling";
  const fs::path mt5_rolling = w.fake.tmp / "mt5_rolling";
  testing::write_file(exchange_rolling / "r.json", R"({"summary":"交易所滚动复盘"})");
  testing::write_file(mt5_rolling / "r.json", R"({"summary":"MT5滚动复盘"})");
  w.fake.engines().martingale_exchange->set_attributes(
      {{"daily_reviewer", {{"rolling_dir", exchange_rolling.string()}}},
       {"ai", {{"last_ai4", {{"action", "MOVE_STOP"}, {"reason", "r"}, {"confidence", 72}}}}}});
  w.fake.engines().martingale->set_attributes({{"daily_reviewer", {{"rolling_dir", mt5_rolling.string()}}},
                                               {"ai", {{"last_ai4", {{"action", "HOLD"}}}}}});
  w.panel()._refresh_ai_summaries();
  ASSERT_TRUE(w.fake.settle());
  // The assertions look at this second pass, after settle() has let the pending folder read
  // finish.
  w.panel()._refresh_ai_summaries();
  EXPECT_EQ(w.summary("AI3"), "交易所滚动复盘");
  EXPECT_NE(w.time("AI3"), "尚无时间");  // the rolling folder's newest file
  // MOVE_STOP is shown as its Chinese phrase, followed by the reason "r" and the confidence 72 as
  // a percentage.
  EXPECT_EQ(w.summary("AI4"), "收紧止损保护：r（信心72%）");
}

// ASSERT_TRUE in a helper returns from the helper alone, so the calling test goes on after a
// missing button. The fixed 126 by 36 size makes the click point (62, 17), whatever the layout
// did.
void press_clear_display(Window& w) {
  RoundedButton* button = w.fake.window().widgets().clear_display_button;
  ASSERT_TRUE(button);
  button->resize(126, 36);
  testing::click(*button, button->rect().center());
}

TEST(AiCardsTest, ClearRuntimeDisplayOnlyInTraderMode) {
  Window outside("martingale");
  // A recognisable old value, so that a clear in the wrong mode would be noticed below.
  outside.fake.window().vars().set("decision", "旧决策");
  press_clear_display(outside);
  EXPECT_EQ(outside.var("message"), "清除界面状态仅用于交易员模式");
  EXPECT_EQ(outside.var("decision"), "旧决策");
  EXPECT_EQ(outside.fake.engines().pure_ai->count("clear_display_history"), 0u);

  Window trader("pure_ai");
  press_clear_display(trader);
  EXPECT_EQ(trader.fake.engines().pure_ai->count("clear_display_history"), 1u);
  EXPECT_EQ(trader.var("message"), "界面历史状态已清除");
  EXPECT_EQ(trader.var("decision"), "尚未分析");
  EXPECT_EQ(trader.var("trade_detail"), "当前无交易员模式持仓和挂单");
  EXPECT_EQ(trader.var("trade_reason"), "等待下一次分析");
  for (const char* role : {"AI1", "AI2", "AI3", "AI4"}) EXPECT_EQ(trader.summary(role), "尚无本次会话记录");
}

TEST(AiCardsTest, ClearCurveBacksTheFileUp) {
  Window w("martingale");
  auto store = w.fake.window().status_refresh().curves().active();
  ASSERT_TRUE(store);
  // Clearing an empty curve still succeeds, but the message says there is no data where a backup
  // name would stand.
  w.panel()._clear_curve();
  EXPECT_EQ(w.var("message"), "曲线已清除，备份：无数据");

  ASSERT_TRUE(store->append_values(1000, 1005, "acct"));
  w.panel()._clear_curve();
  const std::string message = w.var("message");
  EXPECT_TRUE(std::regex_match(message, std::regex("曲线已清除，备份：curve_\\d{8}_\\d{6}\\.csv"))) << message;
  // Both size() and substr() count bytes, so the multi-byte prefix is cut off exactly and the bare
  // file name remains.
  const std::string name = message.substr(std::string("曲线已清除，备份：").size());
  EXPECT_TRUE(fs::is_regular_file(w.fake.root / "curve_backups" / name));
  EXPECT_TRUE(w.fake.window().status_refresh().chart()->points().empty());
}

TEST(AiCardsTest, FolderButtonsCreateAndOpenTheirFolders) {
  Window w("martingale");
  // Neither level of this path exists yet, so finding the directory afterwards shows that the
  // button's handler created it.
  const fs::path daily = w.fake.tmp / "reviews" / "daily";
  w.fake.engines().martingale->set_attributes({{"daily_reviewer", {{"daily_dir", daily.string()}}}});
  w.panel()._open_daily_reviews();
  w.panel()._open_knowledge_folder();
  ASSERT_EQ(w.opened.size(), 2u);
  EXPECT_EQ(fs::path(w.opened[0]), daily);
  EXPECT_TRUE(fs::is_directory(daily));
  EXPECT_EQ(fs::path(w.opened[1]), w.fake.window().ai5->knowledge().root());
  EXPECT_TRUE(fs::is_directory(w.fake.window().ai5->knowledge().user_dir()));
}

}  // namespace
}  // namespace brightloom::ui
