// AI4 on the exchange trader's open position (fake Binance): only the engine's own protection sets
// the bar an answer is checked against, loosening is refused, tightening reaches the venue, and the
// review comes sooner as the target nears.
#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;

// Drives single reviews of an open long on fake Binance, with the AI's answer queued beforehand. A
// test opens the position with an entry at 100, a stop at 95 and a target at 110, queues one
// answer, then lets the engine manage the position and reads the venue's orders, the status and
// the content sent to the AI. The answer has to be queued before the review, and the mark price
// decides how near the target counts.
class Manage : public ::testing::Test {
 protected:
  ExchangeEngine& open_long(const std::string& mark, bool user_protection_first = false) {
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.set_ranging_market(100.0);
    ExchangeEngine& engine = f.make();
    f.begin_trade("LONG", 100.0);
    f.own_fill("LONG", "1");
    f.set_mark(mark);
    // The user's orders go in before the engine's, so code that simply took the first stop or
    // target it met would pick 90 and 120.
    if (user_protection_first) f.add_user_protection("90", "120");
    f.add_own_protection("95", "110");
    engine.enable();
    // Marks the position as already open for a minute, since no pass of the engine recorded the
    // entry.
    engine.update_state([&](ExchangeState& s) { s.position_opened_at = f.now() - 60; });
    return engine;
  }
  // Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper; the
  // test's own checks still run.
  void manage(ExchangeEngine& engine) {
    const auto positions = engine.api()->live_positions(f.symbol);
    ASSERT_EQ(positions.size(), 1u);
    engine._manage(positions.front(), engine.api()->live_orders(f.symbol));
  }
  ExchangeEngineFixture f{"binance"};
};

TEST_F(Manage, AUsersLooserStopNeverLetsAI4LoosenTheEnginesStop) {
  ExchangeEngine& engine = open_long("101", true);
  const std::size_t before = f.order_changes();
  // The new stop at 93 is tighter than the user's 90 but looser than the engine's 95. Measured
  // against the wrong order it would pass; here it must turn into a hold with no order changed.
  f.ai->enqueue_answer(Json{{"action", "MOVE_STOP"}, {"new_stop_price", 93}, {"confidence", 90}, {"reason", "放宽"}});
  manage(engine);
  const ExchangeState s = engine.status();
  EXPECT_EQ(f.order_changes(), before);
  EXPECT_EQ(s.mode, "POSITION_OPEN");
  EXPECT_EQ(s.message.rfind("AI4 HOLD，", 0), 0u) << s.message;
  EXPECT_LE(s.next_analysis_at, f.now() + 120.0);
  EXPECT_EQ(f.ai->calls().back().content["position_target_progress"].is_object(), true);
}

TEST_F(Manage, ATighterStopReachesTheVenue) {
  ExchangeEngine& engine = open_long("103");
  const std::size_t before = f.order_changes();
  // 98 lies above the current stop of 95 and below the mark of 103, so it tightens the stop
  // without being reached at once.
  f.ai->enqueue_answer(Json{{"action", "MOVE_STOP"},
                            {"new_stop_price", 98},
                            {"confidence", 85},
                            {"structure_still_valid", true},
                            {"profit_lock_or_progress", "锁定部分利润"},
                            {"next_review_minutes", 10},
                            {"reason", "上移止损"}});
  manage(engine);
  EXPECT_GT(f.order_changes(), before);
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "move_stop"), events.end());
  EXPECT_EQ(engine.status().message.rfind("AI4 MOVE_STOP，", 0), 0u) << engine.status().message;
}

TEST_F(Manage, AHoldNearTheTargetIsReviewedWithinAMinute) {
  // At 107.5 the price has covered 7.5 of the 10 points to the target. The 60 minutes the answer
  // asks for are cut to one.
  ExchangeEngine& engine = open_long("107.5");
  f.ai->enqueue_answer(Json{{"action", "HOLD"}, {"next_review_minutes", 60}, {"confidence", 70}, {"reason", "继续持有"}});
  manage(engine);
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.message, "AI4 HOLD，1分钟后复核：继续持有");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 60.0);
}

TEST_F(Manage, AMarketCloseEndsTheOwnPositionAtTheVenue) {
  ExchangeEngine& engine = open_long("101");
  f.ai->enqueue_answer(Json{{"action", "MARKET_CLOSE"},
                            {"confidence", 90},
                            {"hard_invalidation_confirmed", true},
                            {"protective_urgency", true},
                            {"reason", "结构失效"}});
  manage(engine);
  // The close must show on both sides: nothing left at the venue and no opening time in the
  // engine's state.
  EXPECT_EQ(decimal::parse(f.binance.position_amount(f.symbol)), Decimal(0)) << engine.status().message;
  EXPECT_FALSE(engine.status().position_opened_at);
  EXPECT_TRUE(engine.is_enabled());  // the engine stays on after its own close
}

// A second entry layer still resting is listed first; the target AI4 is measured against is the
// reduce-only take-profit.
TEST_F(Manage, TheTargetIsTheReduceOnlyOrderNotARestingEntryLayer) {
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.set_ranging_market(100.0);
  ExchangeEngine& engine = f.make();
  f.begin_trade("LONG", 100.0);
  f.own_fill("LONG", "1");
  f.set_mark("101");
  // Built by hand instead of with open_long, because this entry has to rest at the venue before
  // the protection is added. Taken for the target, its 98 would lie 3 from the mark of 101; the
  // real target gives 110 - 101 = 9.
  f.binance.add_order(Json{{"clientOrderId", "qmlayer2entry"}, {"type", "LIMIT"}, {"side", "BUY"}, {"price", "98"},
                           {"origQty", "1"}, {"reduceOnly", false}});
  f.add_own_protection("95", "110");
  engine.enable();
  engine.update_state([&](ExchangeState& s) { s.position_opened_at = f.now() - 60; });
  f.ai->enqueue_answer(Json{{"action", "HOLD"}, {"next_review_minutes", 10}, {"confidence", 70}, {"reason", "继续持有"}});
  manage(engine);
  const Json progress = f.ai->calls().back().content["position_target_progress"];
  EXPECT_EQ(decimal::from_json(progress["remaining_distance_to_take_profit"]), Decimal(9)) << progress.dump();
}

}  // namespace
}  // namespace brightloom
