// The exchange trader's unfilled entry on the fake Binance venue: a vanished order, expiry with and
// without a verified cancel, the AI4 reachability review, the cancel band and the last revalidation.
#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;

// The forecast AI1 gives: long in both directions, so the long plan that AI2 returns next agrees
// with it.
Json ai1_answer() {
  return Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
}

Json limit_long(int expires_minutes) {
  return Json{{"action", "PLAN_LONG"},
              {"side", "LONG"},
              {"entry_type", "LIMIT"},
              {"entry_price", 1998.0},
              {"stop_price", 1993.0},
              {"take_profit_price", 2010.0},
              {"confidence", 85},
              {"expires_minutes", expires_minutes},
              {"reason", "回踩支撑"},
              {"pending_expected_path", {{"summary", "回踩支撑后上行"}, {"stages", {"回踩1998", "上行2010"}}}},
              {"pending_invalidation", {{"cancel_if_below", 1994.0}, {"cancel_if_above", 2008.0}}}};
}

class Pending : public ::testing::Test {
 protected:
  // A swing engine on a market climbing to 2000.5, lenient enough for the scripted plans.
  ExchangeEngine& enabled_engine() {
    f.config.set(keys::pure_ai_timeframe_profile, "swing");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_market_min_confidence, 50.0);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.config.set(keys::pure_ai_fixed_volume, 0.1);  // 200 USDT: above the venue's minimum notional
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    ExchangeEngine& engine = f.make();
    engine.enable();
    return engine;
  }
  // Leaves the engine with one resting entry. The answers are consumed in order, AI1's first and
  // then AI2's, so both are queued before the analysis runs. The mode is checked with EXPECT
  // because ASSERT needs a function returning void.
  ExchangeEngine& submit(int expires_minutes) {
    ExchangeEngine& engine = enabled_engine();
    f.ai->enqueue_answer(ai1_answer());
    f.ai->enqueue_answer(limit_long(expires_minutes));
    engine._analyze();
    EXPECT_EQ(engine.status().mode, "ENTRY_PENDING") << engine.status().message;
    return engine;
  }
  // Recognises a reachability review by the "pending_lifecycle" text in the request. The count is
  // cumulative over the whole test, so a caller interested in one pass must compare before and
  // after.
  std::size_t ai4_calls() const {
    std::size_t n = 0;
    for (const auto& call : f.ai->calls()) n += call.content.contains("pending_lifecycle") ? 1 : 0;
    return n;
  }
  // The journal is reachable only inside the callback, so the answer is carried out through a
  // captured flag.
  bool lifecycle_open(ExchangeEngine& engine) {
    bool open = false;
    engine.with_lifecycle([&](TradeLifecycleJournal& journal) { open = journal.active().has_value(); });
    return open;
  }
  bool has_event(const std::string& name) const {
    const auto events = f.events();
    return std::find(events.begin(), events.end(), name) != events.end();
  }
  ExchangeEngineFixture f{"binance"};
};

// The venue ends the entry unfilled (cancelled, expired) by itself: the entry is kept for 15 s
// after its submission, then the trade ends; nothing of it was the program's.
TEST_F(Pending, AVanishedOrderIsKeptFifteenSecondsThenTheTradeEnds) {
  ExchangeEngine& engine = submit(30);
  // This cancel goes straight to the venue API, past the engine's own cancel path, so the engine
  // still holds the entry as pending and must notice the loss on its next pass.
  engine.api()->cancel(f.symbol, Json(loose::text(engine.status().pending["order_id"])));
  // The clock has not moved since the submission, so this pass falls within the 15 seconds of
  // grace; the one after the 16-second advance falls outside it.
  engine.run_pass();
  EXPECT_FALSE(engine.status().pending.is_null());
  f.advance(16);
  engine.run_pass();
  EXPECT_TRUE(engine.status().pending.is_null()) << engine.status().message;
  EXPECT_FALSE(lifecycle_open(engine));
}

// Ten minutes end before the first review, which comes at minute 15, so expiry alone decides and
// AI4 is not asked.
TEST_F(Pending, AShortLivedEntryIsCancelledAtExpiryWithoutAI4) {
  ExchangeEngine& engine = submit(10);
  f.advance(10 * 60);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "挂单到期已确认撤销，立即重新调用AI1/AI2分析");
  EXPECT_TRUE(s.pending.is_null());
  EXPECT_EQ(ai4_calls(), 0u);
  EXPECT_TRUE(f.binance.open_orders("BTCUSDT").empty());
  EXPECT_TRUE(has_event("pending_expired_cancel_verified"));
  EXPECT_FALSE(lifecycle_open(engine));
}

TEST_F(Pending, AForeignOrderLeftAfterTheCancelKeepsTheEntryAndRetries) {
  ExchangeEngine& engine = submit(10);
  // A buy at 1900 is far below the market and stays open. It is still listed after the engine's
  // own order is gone, which keeps the cancel from counting as confirmed.
  f.add_user_limit("BUY", "1900", "0.01");
  f.advance(10 * 60);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.message, "挂单到期但撤单尚未确认，15秒后重试");
  EXPECT_FALSE(s.pending.is_null());
  EXPECT_EQ(f.binance.open_orders("BTCUSDT").size(), 1u);  // the user's order stays
  EXPECT_TRUE(lifecycle_open(engine));
}

class PendingAi4 : public Pending, public ::testing::WithParamInterface<std::pair<double, bool>> {};

// AI4 asks to cancel at 0.8 (read as 80) and at 70: only the first is sure enough.
TEST_P(PendingAi4, AI4CancelsOnlyWhenSureAndKeepsOtherwise) {
  const auto [confidence, cancels] = GetParam();
  // Calls are counted from 1, so call 2 is AI2's. Queuing AI4's answer at that moment puts it
  // behind the two that submit() queues; queued any earlier, it would be handed to AI1.
  f.ai->set_on_call([&](std::size_t call) {
    if (call == 2) f.ai->enqueue_answer(Json{{"action", "CANCEL_PENDING"}, {"confidence", confidence}, {"reason", "远离入场"}});
  });
  ExchangeEngine& engine = submit(40);
  f.advance(15 * 60);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_EQ(ai4_calls(), 1u);
  if (cancels) {
    EXPECT_TRUE(s.pending.is_null());
    EXPECT_EQ(s.message, "AI4确认剩余时间内难以成交，挂单已撤销，立即调用AI1/AI2：远离入场");
    EXPECT_TRUE(has_event("pending_canceled_by_ai4_verified"));
    EXPECT_FALSE(lifecycle_open(engine));
  } else {
    EXPECT_FALSE(s.pending.is_null());
    EXPECT_EQ(s.message, "AI4认为剩余时间仍可能成交，继续挂单：远离入场");
    // A kept entry is looked at again 900 seconds after this review, which is minute 30 of its 40.
    EXPECT_DOUBLE_EQ(s.pending["next_review_at"].get<double>(), f.now() + 900.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Confidence, PendingAi4,
                         ::testing::Values(std::pair<double, bool>{0.8, true}, std::pair<double, bool>{70.0, false}));

// Only six seconds pass, far short of the first review at minute 15, so the cancel has to come
// from the price rule and not from AI4.
TEST_F(Pending, TheCancelBandCancelsWhenThePriceCrossesItsLine) {
  ExchangeEngine& engine = submit(40);
  // Bid, ask and mark all drop below the 1994 line but stay above the 1993 stop. The test relies
  // on the fake venue leaving the 1998 buy unfilled when the book moves.
  f.binance.set_book("BTCUSDT", "1993.8", "1993.9");
  f.binance.set_mark_price("BTCUSDT", "1993.85");
  f.advance(6);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_TRUE(s.pending.is_null()) << s.message;
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(s.message.rfind("价格BELOW触发AI2结构失效线", 0), 0u) << s.message;
  EXPECT_EQ(s.last_plan["_pending_outcome"], "canceled_by_rule_guard");
  EXPECT_TRUE(has_event("pending_canceled_by_rule_guard_verified"));
  EXPECT_EQ(ai4_calls(), 0u);
}

// The venue refuses the cancel: the retry message words the venue's refusal, not an AI service's.
TEST_F(Pending, ACancelTheVenueRefusesIsWordedWithTheVenuesAdvice) {
  ExchangeEngine& engine = submit(40);
  f.binance.set_book("BTCUSDT", "1993.8", "1993.9");
  f.binance.set_mark_price("BTCUSDT", "1993.85");
  f.binance.add_fault_at(
      "DELETE", "/fapi/v1/order", 0,
      testing::FakeResponse::json(R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})", 401));
  f.advance(6);
  engine.run_pass();
  const ExchangeState s = engine.status();
  EXPECT_FALSE(s.pending.is_null());
  EXPECT_EQ(s.message.rfind("AI2结构失效线已触发，但交易所撤单未确认，15秒后重试：[交易所拒绝] Binance HTTP 401", 0),
            0u)
      << s.message;
  EXPECT_NE(s.message.find("交易所API Key"), std::string::npos) << s.message;
  // An AI service can answer 401 too; the absence of "模型" (model) shows that the advice for that
  // case was not used.
  EXPECT_EQ(s.message.find("模型"), std::string::npos) << s.message;
}

TEST_F(Pending, AFortyMinuteEntryIsReviewedAtFifteenAndThirtyThenCancelledAtForty) {
  f.ai->set_on_call([&](std::size_t call) {
    if (call == 2) f.ai->enqueue_answer(Json{{"action", "KEEP_PENDING"}, {"confidence", 80}, {"reason", "仍可成交"}});
  });
  ExchangeEngine& engine = submit(40);
  std::vector<int> reviewed;
  // One pass per minute lets each review be pinned to its minute. A third would be due at 45,
  // after the expiry at 40.
  for (int minute = 1; minute <= 40; ++minute) {
    const std::size_t before = ai4_calls();
    f.advance(60);
    engine.run_pass();
    if (ai4_calls() > before) reviewed.push_back(minute);
  }
  EXPECT_EQ(reviewed, (std::vector<int>{15, 30}));
  const ExchangeState s = engine.status();
  EXPECT_TRUE(s.pending.is_null()) << s.message;
  EXPECT_EQ(s.message, "挂单到期已确认撤销，立即重新调用AI1/AI2分析");
  EXPECT_FALSE(lifecycle_open(engine));
}

TEST_F(Pending, TheCancelBandWorksOutsideTheTradingSession) {
  ExchangeEngine& engine = submit(40);
  const int hour = to_beijing(f.clock.now()).hour;
  f.config.set(keys::time_constraints_enabled, true);
  // The window opens two hours from now and closes two hours later, wrapped at midnight: at hour
  // 23 it runs from 1 to 3. It is set after submit(), so the entry is already resting when the
  // session closes.
  f.config.set(keys::trading_start_hour_beijing, (hour + 2) % 24);
  f.config.set(keys::trading_end_hour_beijing, (hour + 4) % 24);
  ASSERT_FALSE(engine._in_trading_session());
  f.binance.set_book("BTCUSDT", "1993.8", "1993.9");
  f.binance.set_mark_price("BTCUSDT", "1993.85");
  f.advance(6);
  engine.run_pass();
  EXPECT_TRUE(engine.status().pending.is_null()) << engine.status().message;
  EXPECT_TRUE(has_event("pending_canceled_by_rule_guard_verified"));
}

// The parameter names the cancel path; it selects the setup below and is also part of the expected
// event name, so a new value needs both.
class PendingFill : public Pending, public ::testing::WithParamInterface<std::string> {};

// The order fills while the engine cancels it: the position is protected and adopted, the trade
// goes on.
TEST_P(PendingFill, AFillFoundDuringTheCancelIsAdoptedWithItsEvent) {
  const std::string path = GetParam();
  // The hook has to be in place before submit(), since it fires during AI2's call there.
  if (path == "ai4_cancel") {
    f.ai->set_on_call([&](std::size_t call) {
      if (call == 2) f.ai->enqueue_answer(Json{{"action", "CANCEL_PENDING"}, {"confidence", 90}, {"reason", "远离入场"}});
    });
  }
  ExchangeEngine& engine = submit(40);
  if (path == "expiry_cancel") f.advance(40 * 60);
  if (path == "ai4_cancel") f.advance(15 * 60);
  if (path == "rule_cancel") {
    f.binance.set_book("BTCUSDT", "1993.8", "1993.9");
    f.binance.set_mark_price("BTCUSDT", "1993.85");
    f.advance(6);
  }
  // Half of the entry fills just before its cancel arrives; the cancel takes the rest.
  f.binance.set_before_request([this](const testing::FakeVenueRequest& call) {
    // Acts on the first cancel request only: 0.05 of the 0.1 entry fills before the venue handles
    // the DELETE, so the engine finds a position where it expected none.
    if (call.request.method == "DELETE" && call.request.path == "/fapi/v1/order") {
      f.binance.set_before_request({});
      f.binance.fill_order(call.param("orderId").value_or(""), "0.05");
    }
  });
  engine.run_pass();
  f.binance.set_before_request({});
  const ExchangeState s = engine.status();
  EXPECT_TRUE(s.pending.is_null()) << s.message;
  EXPECT_TRUE(s.position_opened_at);
  EXPECT_TRUE(has_event("filled_during_" + path + "_protection_confirmed")) << ::testing::PrintToString(f.events());
  EXPECT_TRUE(lifecycle_open(engine));
  EXPECT_FALSE(f.binance.algo_orders("BTCUSDT").empty());  // the stop is at the venue
}

INSTANTIATE_TEST_SUITE_P(CancelPaths, PendingFill, ::testing::Values("expiry_cancel", "ai4_cancel", "rule_cancel"));

// The switch-off lands inside AI2's call, after the analysis has begun, so a check made only at
// its start would miss it. The plan itself is valid and would otherwise be sent.
TEST_F(Pending, AnEngineSwitchedOffWhileAI2AnswersSendsNothing) {
  ExchangeEngine& engine = enabled_engine();
  f.ai->set_on_call([&](std::size_t call) {
    if (call == 2) engine.update_state([](ExchangeState& s) { s.enabled = false; });
  });
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(limit_long(30));
  // The exact message is compared, so an error raised for another reason fails the test as well.
  try {
    engine._analyze();
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "执行上下文已变化，已丢弃等待中的新开仓");
  }
  EXPECT_EQ(f.order_changes(), 0u);
  EXPECT_FALSE(lifecycle_open(engine));
}

}  // namespace
}  // namespace brightloom
