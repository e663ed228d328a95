/*
 * Checks the status texts, analysis texts and curve pictures that TelegramReports makes, over fake
 * engines, a fake terminal and a clock set to noon. A test calls start() with a mode, which builds
 * the router and then the reports; it sets engine state, the account or curve rows and compares
 * the answer with expected Chinese text. Curve figures reach the reports in two ways: through the
 * store held in `shown`, or from a CSV file under the scope path of mode, symbol and account.
 * Expectations hold exact characters, so a change in wording, rounding or line order fails here.
 */
#include "brightloom/telegram/telegram_reports.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_bridge_service.h"
#include "support/fake_clock.h"
#include "support/fake_engines.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AccountBuilder;
using testing::FakeEngineSet;
using testing::FakeClock;
using testing::FakeMt5;

constexpr double kNoon = 1797912000.0;  // 2026-12-22 12:00 Beijing, a Tuesday

// Curve rows `minutes_ago` before noon with the given balance and equity.
struct Sample {
  // Counted back from kNoon, so a larger number is an older row: 120 stands for 10:00 Beijing time
  // that day.
  double minutes_ago;
  double balance;
  double equity;
};

// Replaces the curve file with the header and one row per sample, in the order given and not
// sorted by time. Login and server go into each row, so they must fit the account a test reads the
// curve for.
void write_curve(const std::filesystem::path& file, const std::string& login, const std::string& server,
                 const std::vector<Sample>& samples, const std::string& currency = "USD") {
  std::string text = std::string(CURVE_HEADER) + "\n";
  for (const Sample& s : samples) {
    // std::to_string writes six decimals, so a balance of 1025.5 is stored as 1025.500000 and
    // keeps its fraction.
    text += curve_time_text(from_epoch_seconds(kNoon - s.minutes_ago * 60.0)) + "," + login + "," + server + "," +
            currency + "," + std::to_string(s.balance) + "," + std::to_string(s.equity) +
            ",account_snapshot,unattributed,\n";
  }
  testing::write_file(file, text);
}

// Splits at each newline and also keeps what follows the last one, even if empty: "a\n" gives two
// lines. A trailing newline added to a report would therefore change the line counts asserted
// below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

// Member order matters here: `root` and `engines` are built from `mt5`, and the router and reports
// hold pointers to the engines, settings and clock. Since members are destroyed in reverse,
// `reports` goes first and `router` before the engines it was given.
struct Reports : ::testing::Test {
  FakeMt5 mt5{AccountBuilder().login("7001").server("Demo-1").currency("USD").floating_profit(12.345)};
  std::filesystem::path root = mt5.temp.path() / "root";
  FakeEngineSet engines{mt5, root};
  FakeClock clock{kNoon};
  std::unique_ptr<ModeRouter> router;
  std::shared_ptr<CurveStore> shown;  // the window's current store
  std::filesystem::path picture = mt5.temp.path() / "pictures" / "telegram_curve.png";
  std::unique_ptr<TelegramReports> reports;

  // Call it once the settings that must be in place from the beginning are set. Engine state, the
  // account and `shown` may still change afterwards, as the tests do between two reports.
  TelegramReports& start(const std::string& mode) {
    // The mode file is written before the router is built over the same root, so the router never
    // starts without it.
    testing::write_file(active_mode_path(root), "{\"active_mode\": \"" + mode + "\"}");
    router = std::make_unique<ModeRouter>(root, engines.martingale, engines.pure_ai, &engines.exchange,
                                          &engines.martingale_exchange, &engines.hybrid, &engines.two_step);
    TelegramReportSources sources;
    sources.router = router.get();
    sources.settings = &engines.config;
    sources.exchange_trader = &engines.exchange;
    sources.exchange_martingale = &engines.martingale_exchange;
    // The lambda reads `shown` when it is called, so a test can assign a store after start() and
    // the next report uses it. Until then it answers null, the case of a window without a curve.
    sources.active_curve = [this] { return shown; };
    sources.picture_path = [this] { return picture; };
    sources.clock = &clock;
    reports = std::make_unique<TelegramReports>(std::move(sources));
    return *reports;
  }

  // Makes a store over one fixed file, so a second call in the same test would overwrite the rows
  // of the first. Assign the result to `shown` to make it visible to the reports.
  std::shared_ptr<CurveStore> store_over(const std::vector<Sample>& samples) {
    const auto file = mt5.temp.path() / "shown.csv";
    write_curve(file, "7001", "Demo-1", samples);
    auto store = std::make_shared<CurveStore>(100, file, false, "", clock);
    // Loads the rows before the store is handed out, as the reports are asked for straight
    // afterwards.
    store->refresh();
    return store;
  }
  // Derives the path from the current symbol setting and the account the bridge reports now.
  // Change either one and the path may differ, so call it after they are set.
  std::filesystem::path trader_curve_file() const {
    return ScopePaths(root, "pure_mt5", engines.config.get(keys::trading_symbol),
                      mt5_account_key(mt5.bridge->read_state()))
        .curve_path();
  }
};

// Goes through three stages on one reports object: offline without a curve, online with one, and
// an exchange bridge in place of the terminal.
TEST_F(Reports, MartingaleStatusFollowsTheControllerAndTheShownCurve) {
  auto& r = start("martingale");
  engines.martingale.set_state({{"smart_enabled", true}, {"mt5_open", true}, {"mode", "AI_PENDING_MONITORING"},
                                {"message", "监控中"}});
  AccountState offline;
  offline.currency = "USD";
  // This call adds the account to the state set above and does not replace it: the message from
  // the first call is still expected in the text.
  engines.martingale.set_state({{"account", account_state_to_json(offline)}});
  std::string text = r._telegram_status("status");
  EXPECT_THAT(text, HasSubstr("桥接：离线"));
  EXPECT_THAT(text, Not(HasSubstr("浮盈亏：")));
  EXPECT_THAT(text, HasSubstr("Balance：无曲线记录"));
  EXPECT_EQ(lines_of(text).front(), "智能交易：开启");  // no mode line
  EXPECT_THAT(text, HasSubstr("\n消息：监控中"));

  AccountState online = mt5.bridge->read_state();
  ASSERT_TRUE(online.online);
  engines.martingale.set_state({{"account", account_state_to_json(online)}});
  // The last balance is 1025.50, and less the day's first balance of 1000 it gives 25.50 realised.
  // The gaps between balance and equity are 10, 6 and 25, so the largest is 25.00.
  shown = store_over({{120, 1000, 990}, {60, 1010, 1004}, {10, 1025.5, 1000.5}});
  text = r._telegram_status("mode_status");
  EXPECT_THAT(text, HasSubstr("MT5：已打开\n桥接：在线\n浮盈亏：12.35 USD\n"));
  EXPECT_THAT(text, HasSubstr("Balance：1025.50 USD\n今日已实现：25.50 USD\n曲线最大差值：25.00 USD"));

  // The exchange martingale's status names its exchange.
  engines.martingale.set_attributes({{"exchange_bridge", {{"symbol", "BTCUSDT"}, {"exchange", "okx"}}}});
  text = r._telegram_status("mode_status");
  EXPECT_THAT(text, HasSubstr("交易所：OKX 已连接\n交易所API：在线\n浮盈亏：12.35 USD\n"));
  EXPECT_THAT(text, Not(HasSubstr("MT5：")));
}

// Only the first AI has an answer here, so the second must show its placeholder object. The
// probability is rounded to a whole percentage, 63.6 to 64, and Chinese keys in the JSON stay
// readable instead of being escaped.
TEST_F(Reports, MartingaleAnalysisKeepsItsFixedNoteAndPlaceholders) {
  auto& r = start("martingale");
  engines.martingale.set_state({{"large_trend_probability", 63.6}, {"large_trend_rising_count", 2}});
  engines.martingale.set_attributes({{"ai", {{"last_ai1", {{"regime", "TREND"}, {"说明", "多头"}}}}}});
  const std::string text = r._telegram_status("analysis");
  EXPECT_THAT(text, HasSubstr("说明：OHLCV、ATR、枢轴和量能比由本地计算"));
  EXPECT_THAT(text, HasSubstr("AI1（DeepSeek）市场研判\n{\n  \"regime\": \"TREND\",\n  \"说明\": \"多头\"\n}"));
  EXPECT_THAT(text, HasSubstr("AI2（DeepSeek）控制决策\n{\n  \"状态\": \"尚无AI2判断\"\n}"));
  EXPECT_THAT(text, HasSubstr("30分钟大单边概率：64%\n连续上升次数：2"));
}

TEST_F(Reports, HybridStatusWithAnUnreadableBridge) {
  auto& r = start("hybrid");
  // Broken JSON in the status file stands for a bridge that cannot be read. The report must still
  // come out whole, with zero counts and a zero result.
  mt5.service->write_raw("status.json", "{not json");
  engines.hybrid.set_state({{"enabled", true}, {"mode", "HYBRID_WAIT"}, {"message", "等待"},
                            {"runtime", {{"regime", "range"}, {"execution", "martingale_two_way"}}},
                            {"next_analysis_at", kNoon + 125}});
  const std::string text = r._telegram_status("status");
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "模式：混合模式");
  EXPECT_EQ(lines[2], "桥接：状态暂时不可确认");
  EXPECT_EQ(lines[3], "持仓/挂单：0 / 0");
  // The trailing space is expected: the amount is followed by a space and the currency, which is
  // empty without a readable account.
  EXPECT_EQ(lines[4], "浮盈亏：0.00 ");
  EXPECT_EQ(lines[5].rfind("行情状态：震荡 / 信心 ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6], "当前执行：双边马丁");
  EXPECT_EQ(lines[7], "今日剩余走势：等待首次分析");
  // The clock stands at kNoon, so 125 seconds ahead comes out as exactly 2 minutes 5 seconds.
  EXPECT_EQ(lines[8], "下次分析：约2分5秒");
}

// Counts are summed over both executors: 2 martingale longs and 1 trader position give 3, and 1
// order from each gives 2.
TEST_F(Reports, HybridCountsBothExecutorsAndShowsEachOutput) {
  auto& r = start("hybrid");
  mt5.service->set_account(AccountBuilder()
                               .login("7001")
                               .server("Demo-1")
                               .currency("USD")
                               .floating_profit(-3.5)
                               .martingale_ai({{"hybrid_long_positions", 2}, {"hybrid_short_orders", 1}})
                               .pure_ai({{"hybrid", {{"positions", 1}, {"orders", 1}}}}));
  engines.hybrid.set_state({{"last_result", {{"ai2", {{"plan", "WAIT"}}}, {"execution", "trader"}}}});
  engines.hybrid.set_attributes({{"last_ai1", {{"regime", "TREND"}}}});
  const std::string status = r._telegram_status("status");
  EXPECT_THAT(status, HasSubstr("持仓/挂单：3 / 2\n浮盈亏：-3.50 USD\n"));
  EXPECT_THAT(status, HasSubstr("当前执行：交易员策略"));
  const std::string analysis = r._telegram_status("analysis");
  EXPECT_THAT(analysis, HasSubstr("AI1 市场研判\n{\n  \"regime\": \"TREND\"\n}"));
  EXPECT_THAT(analysis, HasSubstr("AI2 执行计划\n{\n  \"plan\": \"WAIT\"\n}"));
  // The last result holds no entry for this stage, so the placeholder appears instead of the
  // section being left out.
  EXPECT_THAT(analysis, HasSubstr("AI4 生命周期管理\n{\n  \"状态\": \"尚无本轮输出\"\n}"));
}

TEST_F(Reports, TwoStepStatusAndAnalysis) {
  auto& r = start("two_step");
  engines.config.set(keys::two_step_fixed_volume, 1.0);
  engines.two_step.set_state({{"enabled", false}, {"mode", "IDLE"}, {"message", "2step模式未启动"},
                              {"last_plan", {{"choice", "LONG"}}}});
  // The trigger price is rounded to two decimals, 2001.456 to 2001.46, while the remaining time is
  // cut to whole seconds, 42.7 to 42.
  engines.two_step.set_attributes(
      {{"entry_intent", {{"choice", "LONG"}, {"trigger", 2001.456}, {"expires_at", kNoon + 42.7}}}});
  mt5.service->set_account(AccountBuilder().login("7001").server("Demo-1").currency("USD").two_step(
      {{"positions", 1}, {"orders", 2}, {"floating_profit", 4.2}}));
  const auto lines = lines_of(r._telegram_status("status"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[3], "持仓/挂单：1 / 2");
  EXPECT_EQ(lines[4], "浮盈亏：4.20 USD");
  EXPECT_EQ(lines[5], "手数：1");
  EXPECT_EQ(lines[6], "触发等待：LONG @ 2001.46，剩余42秒");
  EXPECT_EQ(lines[9], "原因：2step模式未启动");
  // Compares the whole text, so it also fixes the blank lines between sections and the absence of
  // a final newline.
  EXPECT_EQ(r._telegram_status("analysis"),
            "当前模式：2step\n\n最新Qorv分析\n{\n  \"状态\": \"尚无分析\"\n}\n\n计划\n{\n  \"choice\": \"LONG\"\n}");
}

TEST_F(Reports, TraderTodayResult) {
  auto& r = start("pure_ai");
  const AccountState account = mt5.bridge->read_state();
  EXPECT_EQ(r._telegram_trader_today_pnl(account), "-");  // no curve file yet
  // The row 3000 minutes back is 50 hours old and falls on Sunday, so it must not count. Today's
  // result is 1012.5 less 1000, or 12.50; starting from the old row would give 112.50.
  write_curve(trader_curve_file(), "7001", "Demo-1", {{3000, 900, 900}, {120, 1000, 1000}, {30, 1012.5, 1010}});
  EXPECT_EQ(r._telegram_trader_today_pnl(account), "12.50 USD");
  AccountState anonymous = account;
  anonymous.server.clear();
  EXPECT_EQ(r._telegram_trader_today_pnl(anonymous), "-");
  EXPECT_EQ(r._telegram_trader_today_pnl(std::nullopt), "-");
  // The curve file and the account are still good at this point, so the dash comes from the demo
  // curve setting alone.
  engines.config.set(keys::demo_curve_enabled, true);
  EXPECT_EQ(r._telegram_trader_today_pnl(account), "-");
}

TEST_F(Reports, Mt5TraderStatusByKind) {
  auto& r = start("pure_ai");
  engines.pure_ai.set_state({{"enabled", true}, {"mode", "POSITION_OPEN"}, {"message", "持仓中"}});
  // The 3725 seconds are 1 hour, 2 minutes and 5 seconds; from an hour up the text drops the
  // seconds. Prices keep their own decimals, so 2000.5 is not padded.
  engines.pure_ai.answer("display_status", {{"kind", "position"},
                                            {"side", "LONG"},
                                            {"entry_price", 2000.5},
                                            {"current_price", 2003.25},
                                            {"stop_loss", 1995},
                                            {"take_profit", 2010},
                                            {"remaining_seconds", 3725}});
  const std::string text = r._telegram_status("status");
  EXPECT_THAT(text, HasSubstr("持仓：LONG @ 2000.5，现价2003.25\n止损/止盈：1995 / 2010\n剩余最长持仓：1小时2分\n"));
  // A target of 0 and no stop at all are no prices.
  engines.pure_ai.answer("display_status",
                         {{"kind", "pending"}, {"side", "LONG"}, {"entry_type", "LIMIT"}, {"entry_price", 2000.5},
                          {"take_profit", 0.0}, {"remaining_seconds", 60}});
  EXPECT_THAT(r._telegram_status("status"), HasSubstr("止损/止盈：未设置 / 未设置\n"));
  engines.pure_ai.answer("display_status", {{"kind", "flat"}, {"next_seconds", 45}});
  EXPECT_THAT(r._telegram_status("status"), HasSubstr("当前：等待/空仓\n下次动作约：45秒\n状态："));
}

TEST_F(Reports, ExchangeTraderWithoutAccount) {
  // Set before start(), so that the exchange venue is already chosen when the router and the
  // reports are built.
  engines.config.set(keys::pure_ai_venue, "exchange");
  auto& r = start("pure_ai");
  engines.exchange.set_attributes({{"account_id", ""}, {"settlement_currency", "USDT"}, {"cached_positions", Json::array()}});
  const std::string text = r._telegram_status("status");
  EXPECT_THAT(text, HasSubstr("模式：交易员模式 · 交易所\n"));
  EXPECT_THAT(text, HasSubstr("今日盈亏：-\n"));
  EXPECT_THAT(text, HasSubstr("Balance：- USDT\n"));

  // The exchange figures arrive as strings and must be parsed: 1500.129 is shown as 1500.13, and
  // 1.5 with -0.25 adds up to 1.25. The currency is shown in capitals although the balance carries
  // it in lower case.
  engines.exchange.set_attributes(
      {{"account_id", "acct-1"},
       {"symbol", "BTCUSDT"},
       {"connected", true},
       {"cached_balance", {{"balance", "1500.129"}, {"currency", "usdt"}}},
       {"cached_positions", Json::array({{{"unRealizedProfit", "1.5"}}, {{"unRealizedProfit", "-0.25"}}})},
       {"cached_orders", Json::array({Json::object()})}});
  engines.exchange.set_state({{"last_ai", {{"ai1", {{"regime", "TREND"}}}, {"ai2", {{"action", "NO_TRADE"}}}}}});
  const std::string status = r._telegram_status("status");
  EXPECT_THAT(status, HasSubstr("账户：acct-1\n品种：BTCUSDT\n结算币种：USDT\n"));
  EXPECT_THAT(status, HasSubstr("API：在线\n持仓/挂单：2 / 1\nBalance：1500.13 USDT\n浮盈亏：1.25 USDT\n"));
  EXPECT_EQ(r._telegram_status("analysis"),
            "当前模式：交易员模式 · 交易所\n账户：acct-1\n品种：BTCUSDT\n\nAI1\n{\n  \"regime\": \"TREND\"\n}\n\nAI2\n{\n"
            "  \"action\": \"NO_TRADE\"\n}");
  // A position without a profit field makes the total unknown, which must read as unconfirmed and
  // not as 0.00.
  engines.exchange.set_attributes({{"cached_positions", Json::array({{{"symbol", "BTCUSDT"}}})}});
  EXPECT_THAT(r._telegram_status("status"), HasSubstr("浮盈亏：待确认\n"));
}

TEST_F(Reports, CurvePictureAndCaption) {
  auto& r = start("martingale");
  std::vector<Sample> week;
  // Rows stand 30 minutes apart, so the oldest of the 150 is 74.5 hours back and well inside the
  // week. Only row 7 has equity away from balance, which makes 9.50 the largest gap.
  for (int i = 0; i < 150; ++i) week.push_back({i * 30.0, 1000.0 + i, 1000.0 + i - (i == 7 ? 9.5 : 0.0)});
  week.push_back({60 * 24 * 30, 500, 500});  // a month ago: outside the week
  shown = store_over(week);
  const auto [path, caption] = r._telegram_curve("curve_week");
  EXPECT_EQ(path, picture);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(caption, "Balance蓝线 / Equity红线\n最大差值：9.50\n数据点：150");
  // The full range adds the month-old row, giving 151. An unknown range name must throw instead of
  // falling back to another range.
  EXPECT_THAT(r._telegram_curve("curve_all").second, HasSubstr("数据点：151"));
  EXPECT_THROW(r._telegram_curve("curve_year"), ValueError);
}

TEST_F(Reports, TwoStepCurveNeedsTheAccountIdentity) {
  auto& r = start("two_step");
  // Without login and server there is no account to find a curve for, so the report must throw
  // with this exact message and not draw another curve.
  mt5.service->set_account(AccountBuilder().login("").server(""));
  try {
    r._telegram_curve("curve_day");
    FAIL() << "expected an error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "2step账户身份尚未同步，无法读取独立曲线");
  }
  mt5.service->set_account(AccountBuilder().login("7001").server("Demo-1"));
  // Read again after the account changed, because the key is part of the path the report looks up.
  // `shown` stays null in this test, so the two points can only come from this file.
  const auto key = mt5_account_key(mt5.bridge->read_state());
  write_curve(ScopePaths(root, "two_step", engines.config.get(keys::trading_symbol), key).curve_path(), "7001",
              "Demo-1", {{50, 1000, 1000}, {20, 1003, 1001}});
  EXPECT_EQ(r._telegram_curve("curve_day").second, "Balance蓝线 / Equity红线\n最大差值：2.00\n数据点：2");
}

}  // namespace
}  // namespace brightloom
