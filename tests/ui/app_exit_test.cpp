// What the quit says it leaves open, from the terminal's owned-activity blocks and the exchange
// trader's cached positions.
#include "ui/app_exit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/bridge/bridge_protocol.h"
#include "support/fake_bridge_service.h"

namespace brightloom::ui {
namespace {

// Takes the builder's fields through the same JSON reader that turns bridge data into an account,
// then marks the result online. The flag matters: a plain AccountState{} is the offline case in
// these tests, and its positions are reported as not confirmable.
AccountState online(const testing::AccountBuilder& account) {
  AccountState state = account_state_from_json(account.fields());
  state.online = true;
  return state;
}

// Runs each account through the report and looks for parts of both texts, English for the log and
// Chinese for the window. The parts are searched for separately, so their order and the words
// between them are left open.
TEST(AppExitReport, NamesEachPositionAndWhetherItHoldsItsStop) {
  using testing::AccountBuilder;
  // The outer block is the trader's own position and the nested "hybrid" block is the hybrid
  // trader's. The last argument is the stop-loss, where 0.0 means none, so one account yields an
  // unprotected position and a protected one.
  Json with_hybrid = testing::pure_ai_position("SHORT", 0.02, 2350.0, 2349.0, 0.0);
  with_hybrid["hybrid"] = testing::pure_ai_position("LONG", 0.05, 2350.0, 2351.0, 2344.0);
  // The ladder has a count and a volume but no stop. The report must say that the terminal gave
  // none, which differs from saying that the position has no stop.
  testing::MartingaleSide ladder;
  ladder.positions = 3;
  ladder.volume = 0.07;
  struct Case {
    const char* name;
    AccountState account;
    std::vector<std::string> log;
    std::vector<std::string> window;
  } cases[] = {
      {"offline", AccountState{}, {"MT5 offline: its positions cannot be confirmed"}, {"MT5未在线，无法确认其持仓"}},
      {"flat", online(AccountBuilder()), {"MT5 account flat"}, {"MT5账户无持仓和挂单"}},
      {"trader with its stop",
       online(AccountBuilder().positions(1).pure_ai(testing::pure_ai_position("LONG", 0.1, 2350.0, 2351.0, 2340.5))),
       {"trader LONG 0.1 lots, stop-loss 2340.5 held at the broker", "MT5 account 1 position(s), 0 order(s) in all"},
       {"交易员多单 0.1手，止损 2340.5 已在券商端", "MT5账户共1个持仓、0个挂单"}},
      {"unprotected trader and a protected hybrid trader",
       online(AccountBuilder().positions(2).pure_ai(with_hybrid)),
       {"trader SHORT 0.02 lots WITHOUT a stop-loss", "hybrid trader LONG 0.05 lots, stop-loss 2344.0 held at the broker"},
       {"交易员空单 0.02手，没有止损", "混合交易员多单 0.05手，止损 2344.0 已在券商端"}},
      {"two-step and a ladder",
       online(AccountBuilder()
                  .positions(4)
                  .orders(2)
                  .two_step(testing::two_step_position("SHORT", 0.03, 2350.0, 2349.0, 2356.0))
                  .martingale_ai(testing::martingale_ai_block(ladder, {}, 2350.0, 2350.2))),
       {"two-step SHORT 0.03 lots, stop-loss 2356.0 held at the broker",
        "martingale long ladder 3 position(s) 0.07 lots, stop not reported by the terminal",
        "MT5 account 4 position(s), 2 order(s) in all"},
       {"两步空单 0.03手，止损 2356.0 已在券商端", "马丁多头梯队3单 0.07手，终端未报告止损", "MT5账户共4个持仓、2个挂单"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null exchange state leaves the exchange out, so the texts depend on the MT5 account alone.
    const ExitPositionsReport report = exit_positions_report(c.account, nullptr);
    for (const std::string& part : c.log) EXPECT_NE(report.log_text.find(part), std::string::npos) << report.log_text;
    for (const std::string& part : c.window) {
      EXPECT_NE(report.window_text.find(part), std::string::npos) << report.window_text;
    }
    // rfind with position 0 matches only at the beginning, so each text must open with its heading
    // and not just contain it.
    EXPECT_EQ(report.log_text.rfind("Positions left open at exit: ", 0), 0u);
    EXPECT_EQ(report.window_text.rfind("退出后保留的持仓：", 0), 0u);
  }
}

// The quit's sentence says "不会平仓" always, and that protection stays only where a listed
// position's stop was seen.
TEST(AppExitReport, ClaimsProtectionOnlyWhereAStopWasSeen) {
  using testing::AccountBuilder;
  // This wording is the claim under test. Missing protection that is claimed would mislead the
  // user at exit, so the cases check its absence as strictly as its presence.
  constexpr const char* kClaim = "已有保护单继续有效";
  EngineState exchange;
  // An open exchange position with no "cached_orders" at all, which must count as no stop seen.
  // The copy below differs only by one closing stop order, so that order alone decides between the
  // two cases.
  exchange.attributes = Json{{"symbol", "BTCUSDT"}, {"cached_positions", Json::array({Json{{"positionAmt", "0.010"}}})}};
  EngineState exchange_stop = exchange;
  exchange_stop.attributes["cached_orders"] =
      Json::array({Json{{"type", "STOP_MARKET"}, {"stopPrice", "61000.5"}, {"closePosition", true}}});
  EngineState ladder;
  // The ladder is live but carries no stop orders that the report could have seen, so it must not
  // bring out the claim.
  ladder.attributes = Json{{"exchange_bridge", Json{{"symbol", "BTCUSDT"}, {"live_ladder", true}}}};
  testing::MartingaleSide side;
  side.positions = 2;
  side.volume = 0.02;
  struct Case {
    const char* name;
    AccountState account;
    const EngineState* exchange;
    const EngineState* ladder;
    bool claimed;
  } cases[] = {
      {"MT5 offline", AccountState{}, nullptr, nullptr, false},
      {"nothing open", online(AccountBuilder()), nullptr, nullptr, false},
      {"a trader position without a stop",
       online(AccountBuilder().positions(1).pure_ai(testing::pure_ai_position("LONG", 0.1, 2350.0, 2351.0, 0.0))), nullptr,
       nullptr, false},
      {"a ladder whose stops the terminal does not report",
       online(AccountBuilder().positions(2).martingale_ai(testing::martingale_ai_block(side, {}, 2350.0, 2350.2))), nullptr,
       nullptr, false},
      {"an exchange position without a stop order", AccountState{}, &exchange, nullptr, false},
      {"an exchange ladder known from its last state", AccountState{}, nullptr, &ladder, false},
      {"a trader position whose stop was seen",
       online(AccountBuilder().positions(1).pure_ai(testing::pure_ai_position("LONG", 0.1, 2350.0, 2351.0, 2340.5))),
       nullptr, nullptr, true},
      {"MT5 offline and an exchange stop seen", AccountState{}, &exchange_stop, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExitPositionsReport report = exit_positions_report(c.account, c.exchange, c.ladder);
    EXPECT_NE(report.window_text.find("。不会平仓"), std::string::npos) << report.window_text;
    // Compares presence with the expected flag, so a claim that is missing fails just like one
    // that should not be there.
    EXPECT_EQ(report.window_text.find(kClaim) != std::string::npos, c.claimed) << report.window_text;
  }
}

// Starts from a position with a closing stop, then swaps only the order list to find which orders
// count, and at last removes the position.
TEST(AppExitReport, ExchangePositionsSayWhetherAStopOrderIsSeen) {
  EngineState exchange;
  exchange.attributes = Json{{"symbol", "BTCUSDT"},
                             {"cached_positions", Json::array({Json{{"positionAmt", "0.010"}}})},
                             {"cached_orders", Json::array({Json{{"type", "STOP_MARKET"}, {"stopPrice", "61000.5"}, {"closePosition", true}}})}};
  ExitPositionsReport report = exit_positions_report(AccountState{}, &exchange);
  EXPECT_NE(report.log_text.find("exchange BTCUSDT 1 position(s), stop order at 61000.5 on the exchange"),
            std::string::npos)
      << report.log_text;
  EXPECT_NE(report.window_text.find("交易所 BTCUSDT 1个持仓，止损单 61000.5 在交易所"), std::string::npos);

  // Only an order that closes the position counts as its stop.
  struct Case {
    const char* name;
    Json orders;
    const char* expected;
  } cases[] = {
      {"take-profit only", Json::array({Json{{"type", "LIMIT"}, {"price", "65000"}, {"reduceOnly", true}}}),
       "no stop order seen"},
      {"a stop entry still pending", Json::array({Json{{"type", "STOP_MARKET"}, {"stopPrice", "62000"}}}),
       "no stop order seen"},
      {"a take-profit trigger",
       Json::array({Json{{"type", "TAKE_PROFIT_MARKET"}, {"stopPrice", "65000"}, {"closePosition", true}}}),
       "no stop order seen"},
      {"a reduce-only stop after a stop entry",
       Json::array({Json{{"type", "STOP_MARKET"}, {"stopPrice", "62000"}},
                    Json{{"type", "STOP_MARKET"}, {"stopPrice", "60500"}, {"reduceOnly", "true"}}}),
       "stop order at 60500 on the exchange"},
      {"an OKX attached stop-loss",
       Json::array({Json{{"type", "STOP_MARKET"}, {"slTriggerPx", "60400"}, {"tpTriggerPx", "65000"}}}),
       "stop order at 60400 on the exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole order list, so no order from an earlier case can satisfy a later one.
    exchange.attributes["cached_orders"] = c.orders;
    report = exit_positions_report(AccountState{}, &exchange);
    EXPECT_NE(report.log_text.find(std::string("exchange BTCUSDT 1 position(s), ") + c.expected), std::string::npos)
        << report.log_text;
  }

  // The stop order of the last case is still in "cached_orders". Without a position it must not
  // bring the exchange into the log, so the positions decide whether the exchange is named.
  exchange.attributes["cached_positions"] = Json::array();
  report = exit_positions_report(AccountState{}, &exchange);
  EXPECT_EQ(report.log_text.find("exchange"), std::string::npos) << "nothing open on the exchange";
}

// The exchange martingale is read from its last state: a live ladder is named, its stops as last
// placed, never as seen; a flat one is not mentioned.
TEST(AppExitReport, ALiveExchangeLadderIsNamedFromItsLastState) {
  EngineState ladder;
  // The state holds no positions or orders, only the symbol, the exchange name and the live flag.
  // The sentence must be built from these, and so it speaks of stops as last placed.
  ladder.attributes = Json{{"exchange_bridge", Json{{"symbol", "BTCUSDT"}, {"exchange", "okx"}, {"live_ladder", true}}}};
  ExitPositionsReport report = exit_positions_report(AccountState{}, nullptr, &ladder);
  EXPECT_NE(report.log_text.find("exchange martingale BTCUSDT ladder left live on okx, its stop orders as last placed"),
            std::string::npos)
      << report.log_text;
  EXPECT_NE(report.window_text.find("交易所马丁 BTCUSDT 阶梯仍在okx上，止损单以最后一次下单为准（退出时未再读取）"),
            std::string::npos)
      << report.window_text;
  // Only the flag changes; symbol and exchange name stay. This shows that the flag, and not the
  // presence of the block, decides whether the ladder is mentioned.
  ladder.attributes["exchange_bridge"]["live_ladder"] = false;
  report = exit_positions_report(AccountState{}, nullptr, &ladder);
  EXPECT_EQ(report.log_text.find("exchange martingale"), std::string::npos) << report.log_text;
}

}  // namespace
}  // namespace brightloom::ui
