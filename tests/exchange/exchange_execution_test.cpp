/*
 * Drives a real executor and API client against fake Binance and OKX venues, then checks the
 * requests sent and what the venue holds afterwards. A typical test seeds a position, orders or a
 * failing answer, calls the executor, and reads back the recorded requests, remaining orders and
 * position. The executor, client and test share one fake clock and sleeping is replaced, so waits
 * and time-based order ids are under the test's control. Ownership is told by client id: orders
 * starting with "qm" are the program's, others stand for the user's. Many checks compare whole
 * error texts, so rewording a message in the executor changes results here.
 */
#include "brightloom/exchange/exchange_execution.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/stop_token.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"

namespace brightloom {
namespace {

using testing::FakeBinanceFutures;
using testing::FakeClock;
using testing::FakeOkxSwap;
using testing::FakeResponse;

// The program's own part as a fixed quantity of whatever position it is asked about.
std::function<std::optional<protection::OwnView>(const Json&)> own_of(const char* quantity) {
  // Reads the held size from positionAmt or, failing that, from pos, so one helper serves both
  // venues' position rows. With an own part of 0.01 and 0.015 held, protect and close are 0.01 and
  // whole is false; with 0.01 held, whole is true. The size is made absolute first, so shorts work
  // the same way. The own part stays in proven even when less than that is held.
  return [own = decimal::parse(quantity)](const Json& position) -> std::optional<protection::OwnView> {
    const Json& amount = position.contains("positionAmt") ? position["positionAmt"] : position["pos"];
    const Decimal held = boost::multiprecision::abs(decimal::from_json(amount).value_or(Decimal(0)));
    protection::OwnView view;
    view.proven = own;
    view.protect = view.close = std::min(own, held);
    view.whole = held > 0 && own >= held;
    return view;
  };
}

// Sets the quantity alone; the other fields keep their defaults, so the checks that use it are
// about size.
OwnProtection sized(const char* quantity) {
  OwnProtection own;
  own.quantity = decimal::parse(quantity);
  return own;
}

// Prices come in as text so that they become exact decimals rather than rounded doubles. A
// STOP_MARKET plan also needs a trigger, which starts equal to the entry price; other entry types
// leave it unset. A side other than LONG gives a short plan.
TradePlan plan(std::string side, std::string type, std::string entry, std::string stop, std::string take) {
  TradePlan p;
  p.action = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  p.side = side;
  p.entry_type = type;
  p.entry_price = decimal::parse(entry);
  p.stop_price = decimal::parse(stop);
  p.take_profit_price = decimal::parse(take);
  if (type == "STOP_MARKET") p.trigger_price = p.entry_price;
  return p;
}

ExchangeBalance usdt(double amount) { return {"USDT", amount, amount, amount, 0.0}; }

// Returns the message of a thrown Error, or "no error" when the call succeeds, so a missing
// refusal shows up as a failed text comparison. Exceptions of other types are not caught and fail
// the test on their own.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

// Member order matters here: C++ builds members in the order they are declared. The venue, clock
// and rate limits must exist before the client's options take their addresses, and the client and
// the placed list come before the executor that uses them.
struct BinanceExecution : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  FakeBinanceFutures venue{1};
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  BinanceFuturesAPI api{std::string(FakeBinanceFutures::kApiKey), std::string(FakeBinanceFutures::kSecret), false,
                        [this] {
                          BinanceFuturesOptions o;
                          o.base_urls = venue.base_urls();
                          o.clock = &clock;
                          o.rate_limits = &limits;
                          o.sleeper = [](double) {};
                          return o;
                        }()};
  std::vector<std::pair<std::string, std::string>> placed;
  // The sleeper does nothing, so polling costs no real time. The callback records each reported
  // order id with its role in the order of the reports, which lets a test check the sequence as
  // well as the content.
  ExchangeExecutor executor{
      api, "binance", "BTCUSDT", "acct",
      ExchangeExecutorOptions{&clock,
                              [](double) {},
                              [this](const std::string& id, const std::string& role) { placed.emplace_back(id, role); },
                              {},
                              {},
                              {},
                              {}}};

  BinanceExecution() {
    // The plans here trade around 65000: the venue's stops are checked against this mark.
    venue.set_book("BTCUSDT", "65000.0", "65000.1");
    venue.set_mark_price("BTCUSDT", "65000.0");
  }

  // Replaces the executor's rules with just a price step and lot limits, the step also serving as
  // the minimum quantity. A test that depends on the venue's own minimum notional or market lot
  // limit must not call this, since those limits are absent from the rules built here.
  void with_tick(std::string tick, std::string step = "0.001") {
    ExchangeRules rules;
    rules.filters = {{"PRICE_FILTER", {{"tickSize", tick}}},
                     {"LOT_SIZE", {{"stepSize", step}, {"minQty", step}, {"maxQty", "1000"}}}};
    executor.set_rules(rules);
  }
  // Lists ordinary orders first and conditional ones after them. Callers rely on that order: with
  // one protected Binance position, index 0 is the take-profit and index 1 the stop.
  std::vector<std::string> client_ids() {
    std::vector<std::string> ids;
    for (const Json& row : venue.open_orders("BTCUSDT")) ids.push_back(loose::text(row["clientOrderId"]));
    for (const Json& row : venue.algo_orders("BTCUSDT")) ids.push_back(loose::text(row["clientAlgoId"]));
    return ids;
  }
};

// Prices are first rounded to the tick, halves away from zero, and a result that is a whole number
// is then moved seven ticks. At tick 0.01 that is 0.07: a long limit entry goes from 2000 down to
// 1999.93, its stop from 1990 to 1989.93 and its take-profit from 2050 up to 2050.07. Stops and
// take-profits move away from the entry, whichever side the plan is on.
TEST_F(BinanceExecution, SnapsHalfAwayAndNudgesWholePricesSevenTicks) {
  struct Case {
    std::string tick, side, type, entry, stop, take, want_entry, want_stop, want_take;
    bool no_trade = false;
  };
  // The entry's direction depends on its type: a long limit moves down but a long stop entry moves
  // up, and shorts mirror both. A market entry keeps 2000, since it is not sent at a price. With a
  // tick of 1, where rounded prices are whole anyway, there is rounding but no nudge: 2050.5
  // becomes 2051. The last row is a NO_TRADE plan, which must come back unchanged.
  const std::vector<Case> cases = {
      {"0.01", "LONG", "LIMIT", "2000.00", "1990.00", "2050.00", "1999.93", "1989.93", "2050.07"},
      {"0.01", "SHORT", "STOP_MARKET", "2000.00", "2010.504", "1950.5", "1999.93", "2010.5", "1950.5"},
      {"0.01", "SHORT", "LIMIT", "2000", "2010", "1950", "2000.07", "2010.07", "1949.93"},
      {"0.01", "LONG", "STOP_MARKET", "2000", "1990.5", "2050.5", "2000.07", "1990.5", "2050.5"},
      {"0.01", "LONG", "MARKET", "2000", "1990", "2050", "2000", "1989.93", "2050.07"},
      {"1", "LONG", "LIMIT", "2000.4", "1990", "2050.5", "2000", "1990", "2051"},
      {"0.1", "LONG", "LIMIT", "100.05", "99.25", "101.15", "100.1", "99.3", "101.2"},
      {"0.01", "LONG", "LIMIT", "2000", "1990", "2050", "2000", "1990", "2050", true},
  };
  for (const Case& c : cases) {
    with_tick(c.tick);
    TradePlan p = plan(c.side, c.type, c.entry, c.stop, c.take);
    if (c.no_trade) p.action = "NO_TRADE";
    executor.normalize_prices(p);
    EXPECT_EQ(decimal::format(*p.entry_price), c.want_entry) << c.side << " " << c.type << " " << c.tick;
    EXPECT_EQ(decimal::format(*p.stop_price), c.want_stop) << c.side << " " << c.type;
    EXPECT_EQ(decimal::format(*p.take_profit_price), c.want_take) << c.side << " " << c.type;
    // The trigger has to follow the nudged entry; if it kept the old value, the order would fire
    // at a price other than the one the plan now states.
    if (c.type == "STOP_MARKET") {
      EXPECT_EQ(*p.trigger_price, *p.entry_price);
    }
  }
  // A step of zero cannot be rounded to, so it must end in an error rather than a division by zero
  // or an unrounded price.
  with_tick("0");
  TradePlan p = plan("LONG", "LIMIT", "1", "0.5", "2");
  EXPECT_EQ(error_of([&] { executor.normalize_prices(p); }), "交易所价格步长不可用");
}

// Loss per unit is the stop distance plus a cost buffer of 0.1% of the entry: 1 + 0.1 = 1.1 here.
// At 1% of 1000 USDT the budget is 10, and 10 / 1.1 rounded down to the lot step gives 9.09.
TEST_F(BinanceExecution, SizesByRiskCashWithinTheHardCap) {
  with_tick("0.1");
  TradePlan p = plan("LONG", "LIMIT", "100", "99", "103");
  EXPECT_EQ(decimal::format(executor.quantity(p, usdt(1000), "risk", 0, 1)), "9.09");
  // A fixed quantity is checked against the same budget but never reduced to fit: 10 × 1.1 = 11 is
  // over 10, so it is refused.
  EXPECT_EQ(error_of([&] { executor.quantity(p, usdt(1000), "fixed", decimal::parse("10"), 1); }),
            "预计止损含费用缓冲11.0000超过风险上限10.0000 USDT");
  // Asking for 80% does not give a budget of 800. The budget stops at half the balance, 500, so
  // 460 × 1.1 = 506 is refused.
  EXPECT_EQ(error_of([&] { executor.quantity(p, usdt(1000), "fixed", decimal::parse("460"), 80); }),
            "预计止损含费用缓冲506.0000超过风险上限500.0000 USDT");
  // A budget of 0.0001 USDT buys less than one lot step, which rounds down to 0. It is refused
  // rather than raised to the minimum, because that would exceed the risk.
  EXPECT_EQ(error_of([&] { executor.quantity(p, usdt(0.01), "risk", 0, 1); }),
            "风险预算计算数量0低于交易所最小数量0.001");
  // Layers are judged by their sum against one budget: a single layer risks 5 × 1.1 = 5.5 and
  // passes, while two make 11 and fail although each would pass alone.
  std::vector<std::pair<TradePlan, Decimal>> layers = {{p, decimal::parse("5")}};
  EXPECT_NO_THROW(executor.validate_total_risk(layers, usdt(1000), 1));
  layers.push_back({p, decimal::parse("5")});
  EXPECT_EQ(error_of([&] { executor.validate_total_risk(layers, usdt(1000), 1); }),
            "多仓位组合预计止损11.0000超过总风险上限10.0000 USDT");
}

TEST_F(BinanceExecution, RiskSizingReachesTheBudgetExactly) {
  with_tick("0.1", "0.001");
  TradePlan p = plan("LONG", "LIMIT", "100", "99", "103");
  // One more lot step would break the cap: 9.091 × 1.1 = 10.0001. Rounding to the nearest step
  // instead of down could therefore overspend the budget.
  Decimal q = executor.quantity(p, usdt(1000), "risk", 0, 1);
  EXPECT_EQ(decimal::format(q), "9.09");  // 9.090: 9.999 of loss within the cap of 10
  EXPECT_EQ(decimal::format((Decimal(1) + Decimal("0.1")) * q), "9.999");
}

TEST_F(BinanceExecution, DistanceChecksAndEntryIds) {
  with_tick("0.1");
  // Both long entries are measured from the ask of 100, one 0.1 below it and the other 0.1 above.
  // The spread of 0.3 is wider than either distance.
  Json market = {{"bid", "99.7"}, {"ask", "100"}};
  TradePlan close_limit = plan("LONG", "LIMIT", "99.9", "95", "110");
  // rfind with position 0 tests for a prefix, so the required minimum distance that follows in the
  // message is left open here.
  EXPECT_EQ(error_of([&] { executor.validate_prices(close_limit, market); }).rfind("限价挂单距离现价过近（0.1 < ", 0), 0u);
  TradePlan close_stop = plan("LONG", "STOP_MARKET", "100.1", "95", "110");
  EXPECT_EQ(error_of([&] { executor.validate_prices(close_stop, market); }).rfind("突破触发位距离现价/结构噪声过近", 0), 0u);

  // The id is "qm", then the last 14 letters and digits of the plan id, then the last eight digits
  // of the clock in nanoseconds, which are zeros at this start time. That makes 2 + 14 + 8 = 24
  // characters.
  const std::string id = executor.entry_client_id("AI2-2025-01-02T03:04:05");
  EXPECT_EQ(id, "qm0250102T03040500000000");
  EXPECT_EQ(id.size(), 24u);
  // The clock now ends in 1.234567000 seconds, whose last eight nanosecond digits are 34567000. An
  // empty plan id is replaced by the word "order", so the id still has a readable middle part.
  clock.advance(std::chrono::microseconds(1234567));
  EXPECT_EQ(executor.entry_client_id(""), "qmorder34567000");
  EXPECT_TRUE(is_quillmarsh_order(Json{{"clientOrderId", id}}));
}

TEST_F(BinanceExecution, FilledEntryGetsOwnStopAndTakeProfitOnce) {
  with_tick("0.1");
  // A market entry fills at once on the fake venue, so submit goes on to place the protection
  // itself and the test has no fill step of its own.
  auto result = executor.submit(plan("LONG", "MARKET", "65000", "64000", "67000"), decimal::parse("0.01"), false, 1,
                                "AI1-plan");
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0.01");
  std::vector<std::string> ids = client_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].substr(0, 3), "qmt");
  EXPECT_EQ(ids[1].substr(0, 3), "qms");
  EXPECT_EQ(ids[0].substr(3), ids[1].substr(3));  // one time stamp for the pair
  // The conditional stop is told by its algo id and by its client id, which finds its fill later.
  ASSERT_EQ(placed.size(), 4u);
  // The stop is reported ahead of the take-profit, so the order that limits the loss goes out
  // first.
  EXPECT_EQ(placed[0].second, "entry");
  EXPECT_EQ(placed[1].second, "stop");
  EXPECT_EQ(placed[2], std::make_pair(ids[1], std::string("stop")));
  EXPECT_EQ(placed[3].second, "take_profit");

  // Emptying both caches makes the next pass judge by what the venue holds now. It must recognise
  // its own stop and take-profit and add nothing, since protection can be checked again and again
  // during a trade.
  api.clear_orders_cache();
  api.clear_algo_orders_cache();
  executor.ensure_protection(result.plan);
  EXPECT_EQ(client_ids().size(), 2u);
  auto orders = api.live_orders("BTCUSDT");
  auto position = executor._single_position(api.live_positions("BTCUSDT"));
  EXPECT_TRUE(executor.has_complete_protection(orders, position));
  // The prices are read back from the live orders, not from the plan. At tick 0.1 the seven-tick
  // nudge is 0.7, which turns 64000 into 63999.3 and 67000 into 67000.7.
  auto [stop, take] = executor.own_protection_prices(position, orders);
  EXPECT_EQ(decimal::format(*stop), "63999.3");  // nudged off the whole number
  EXPECT_EQ(decimal::format(*take), "67000.7");
}

// A stop that comes as a market entry is answered, or while its answer is on its way, does not
// leave the fill bare: its protection still goes out, and nothing else is sent under the stop.
TEST_F(BinanceExecution, AFillAsTheStopComesStillGetsItsProtection) {
  with_tick("0.1");
  // The first round stops after the entry's answer has been handled, the second while the venue is
  // still dealing with the request. The difference for the caller is that the second submit
  // throws, yet both must leave the same protected position.
  for (const bool answered : {true, false}) {
    // The venue keeps its state between rounds, so the first round's position, stop and
    // take-profit are removed. This has to come before the new stop scope, because ordinary
    // requests made under a requested stop throw.
    venue.set_position("BTCUSDT", "0");
    for (const Json& row : venue.algo_orders("BTCUSDT")) api.cancel("BTCUSDT", row["algoId"]);
    for (const Json& row : venue.open_orders("BTCUSDT")) api.cancel("BTCUSDT", row["orderId"]);
    venue.clear_requests();
    // Protective client ids are built from the time, so a later clock gives the second round ids
    // of its own.
    clock.advance(std::chrono::seconds(1));
    StopSource stop;
    ScopedRequestStop scope(stop);
    if (answered) {
      // This replaces the fixture's recording callback. Waiting for the role "entry" puts the stop
      // request between the entry's answer and the placing of its protection.
      executor.set_on_order_placed([&](const std::string&, const std::string& role) {
        if (role == "entry") stop.request_stop();
      });
    } else {
      venue.set_on_request([&](const testing::FakeVenueRequest& call) {
        if (call.request.method == "POST" && call.request.path == "/fapi/v1/order") stop.request_stop();
      });
    }
    if (answered) {
      executor.submit(plan("LONG", "MARKET", "65000", "64000", "67000"), decimal::parse("0.01"));
    } else {
      EXPECT_THROW(executor.submit(plan("LONG", "MARKET", "65000", "64000", "67000"), decimal::parse("0.01")),
                   Error);
    }
    // Both callbacks hold a reference to this round's stop source, which is destroyed at the end
    // of the loop body, so they are removed before then.
    venue.set_on_request({});
    executor.set_on_order_placed({});
    EXPECT_EQ(venue.position_amount("BTCUSDT"), "0.01") << answered;
    const auto stops = venue.requests_to("POST", "/fapi/v1/algoOrder");
    ASSERT_EQ(stops.size(), 1u) << answered;
    EXPECT_TRUE(stops[0].unprotected.empty()) << answered;
    EXPECT_EQ(venue.requests_to("POST", "/fapi/v1/order").size(), 2u) << answered;  // the entry and its take-profit
    EXPECT_THROW(api.live_positions("BTCUSDT"), Error);  // the stop holds for everything else
  }
}

// Only when no form of stop can be placed is the position closed, and the error says so.
TEST_F(BinanceExecution, FailedProtectionClosesThePositionThenRaises) {
  with_tick("0.1");
  // Two refusals are queued, one for the close-position stop and one for the reduce-only stop
  // tried after it. With just one, the second form would be accepted and the position kept.
  venue.add_fault("/fapi/v1/algoOrder", FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400),
                  std::nullopt, 2);
  std::string error = error_of([&] {
    executor.submit(plan("LONG", "MARKET", "65000", "64000", "67000"), decimal::parse("0.01"));
  });
  // The error must carry the venue's own code as well as the statement that both stop forms
  // failed, so that the cause is not lost behind the emergency close.
  EXPECT_NE(error.find("-2021"), std::string::npos) << error;
  EXPECT_NE(error.find("平仓止损与只减仓止损均未成功"), std::string::npos) << error;
  EXPECT_EQ(venue.requests_to("POST", "/fapi/v1/algoOrder").size(), 2u);
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0");
}

// An own part known only from an entry of unknown outcome is protected but never closed: when no
// stop can stand, nothing is sent to close it and the error claims no close.
TEST_F(BinanceExecution, FailedProtectionOfAnUnprovenPartClaimsNoClose) {
  with_tick("0.1");
  venue.set_position("BTCUSDT", "0.01", "65000");
  // The split between protect and close is the point here: 0.01 may be given a stop, but with
  // close at 0 there is no quantity the executor may sell on its own account.
  executor.set_own_view([](const Json&) -> std::optional<protection::OwnView> {
    protection::OwnView view;
    view.proven = 0;
    view.protect = decimal::parse("0.01");  // an entry whose answer was lost, counted with what it ordered
    view.close = 0;
    view.settling = true;
    return view;
  });
  venue.add_fault("/fapi/v1/algoOrder", FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400),
                  std::nullopt, 2);
  // Protection is requested directly for a position that is already there, without an entry in
  // this test that would prove ownership.
  const std::string error = error_of([&] { executor.ensure_protection(plan("LONG", "MARKET", "65000", "64000", "67000")); });
  EXPECT_NE(error.find("平仓止损与只减仓止损均未成功"), std::string::npos) << error;
  EXPECT_NE(error.find("未发送平仓单"), std::string::npos) << error;
  EXPECT_EQ(error.find("已按本程序自有数量市价平仓"), std::string::npos) << error;
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0.01");
}

// Binance holds one close-position stop per direction: beside the user's own (-4130) the program's
// stop is placed reduce-only at its quantity, and nothing is closed.
TEST_F(BinanceExecution, BesideTheUsersClosePositionStopTheOwnStopIsReduceOnly) {
  with_tick("0.1");
  venue.set_mark_price("BTCUSDT", "65000");
  venue.add_algo_order(Json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"orderType", "STOP_MARKET"}, {"algoType", "CONDITIONAL"},
                            {"triggerPrice", "60000"}, {"closePosition", true}, {"clientAlgoId", "web_sl"},
                            {"algoStatus", "NEW"}, {"quantity", "0"}});
  venue.set_position("BTCUSDT", "0.01", "65000");
  executor.ensure_protection(plan("LONG", "MARKET", "65000", "64000", "67000"));
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0.01");
  const auto stops = venue.requests_to("POST", "/fapi/v1/algoOrder");
  // The close-position form is tried first and refused because the user's stop holds that place;
  // the reduce-only form follows with an explicit quantity. Both attempts are recorded, although
  // one of them left no order.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].param("closePosition"), "true");
  EXPECT_EQ(stops[1].param("reduceOnly"), "true");
  EXPECT_EQ(stops[1].param("quantity"), "0.01");
  EXPECT_TRUE(stops[1].unprotected.empty());
  EXPECT_EQ(venue.algo_orders("BTCUSDT").size(), 2u);  // the user's stop stays
  EXPECT_TRUE(venue.requests_to("DELETE", "/fapi/v1/algoOrder").empty());
  auto position = executor._single_position(api.live_positions("BTCUSDT"));
  EXPECT_TRUE(executor.has_complete_protection(api.live_orders("BTCUSDT"), position));
}

// The position holds 0.015 of which 0.01 is the program's: its close-position stop and take-profit
// become reduce-only orders for 0.01 (the new one first), and later stop moves keep that form.
TEST_F(BinanceExecution, ProtectionCoversOnlyTheProgramsOwnQuantity) {
  with_tick("0.1");
  venue.set_position("BTCUSDT", "0.01", "65000");
  // No own view is set yet, so the whole position counts as the program's and the close-position
  // form is chosen.
  executor.ensure_protection(plan("LONG", "MARKET", "65000", "64000", "67000"));
  ASSERT_EQ(venue.algo_orders("BTCUSDT").size(), 1u);
  EXPECT_TRUE(venue.algo_orders("BTCUSDT")[0].value("closePosition", false));

  venue.set_position("BTCUSDT", "0.015", "65000");  // the user adds 0.005
  executor.set_own_view(own_of("0.01"));
  auto position = executor._single_position(api.live_positions("BTCUSDT"));
  EXPECT_EQ(executor.own_amount(position), decimal::parse("0.01"));
  // A close-position stop would now sell the full 0.015, including the user's 0.005. Reconciling
  // replaces it by one of 0.01, and reports what it did and what did not work in two separate
  // lists.
  const Json fitted = executor.reconcile_protection(position, api.live_orders("BTCUSDT"), sized("0.01"));
  EXPECT_EQ(fitted["done"].size(), 2u) << fitted.dump();  // the stop swapped; the take-profit was 0.01 already
  EXPECT_EQ(fitted["failed"].size(), 0u) << fitted.dump();
  // This covers the placing orders since the start of the test, so the swap is checked at each
  // step and not just by its final state.
  for (const auto& request : venue.requests()) {
    if (request.request.method == "POST") {
      EXPECT_TRUE(request.unprotected.empty()) << request.request.path;
    }
  }
  const Json stops = venue.algo_orders("BTCUSDT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_FALSE(stops[0].value("closePosition", false));
  EXPECT_EQ(decimal::parse(loose::text(stops[0]["quantity"])), decimal::parse("0.01"));
  EXPECT_EQ(decimal::parse(loose::text(venue.open_orders("BTCUSDT")[0]["origQty"])), decimal::parse("0.01"));
  // An empty gap means a further reconcile would find nothing to change, so the repair does not
  // repeat itself.
  EXPECT_TRUE(executor.protection_gap(position, api.live_orders("BTCUSDT"), sized("0.01")).empty());

  clock.advance(std::chrono::seconds(1));
  venue.clear_requests();
  executor.modify_protection(position, api.live_orders("BTCUSDT"), "MOVE_STOP", decimal::parse("64500"));
  const auto placed = venue.requests_to("POST", "/fapi/v1/algoOrder");
  // A sized stop is already the final form here. A fully owned position takes an extra step back
  // to close-position, which needs a second placement.
  ASSERT_EQ(placed.size(), 1u);  // no close-position form comes back over the user's volume
  EXPECT_EQ(placed[0].param("quantity"), "0.01");
  EXPECT_EQ(placed[0].param("reduceOnly"), "true");
  EXPECT_EQ(venue.algo_orders("BTCUSDT").size(), 1u);
}

// A Binance stop entry lives on the conditional endpoint: looked up by its client id, it is found
// while it waits and after it fired, and counts as absent only on that endpoint's word as well.
TEST_F(BinanceExecution, AStopEntryIsLookedUpOnTheConditionalEndpoint) {
  with_tick("0.1");
  venue.add_algo_order(Json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"orderType", "STOP_MARKET"}, {"algoType", "CONDITIONAL"},
                            {"triggerPrice", "65500"}, {"quantity", "0.01"}, {"clientAlgoId", "qmstopentry1"},
                            {"algoStatus", "NEW"}});
  const ExchangeEntryLookup waiting = executor.find_entry("qmstopentry1");
  // Before it fires, the order is known only to the conditional endpoint, so asking the ordinary
  // order endpoint alone would report a waiting entry as absent.
  ASSERT_TRUE(waiting.found()) << waiting.error;
  EXPECT_EQ(loose::upper_text(waiting.order["algoStatus"]), "NEW");
  venue.trigger_algo_order("qmstopentry1");
  venue.trigger_algo_order("qmstopentry1");
  // The fired order is no longer among the open ones, yet its record can still be read and names
  // the real order it became in actualOrderId.
  ASSERT_TRUE(venue.algo_orders("BTCUSDT").empty());
  const ExchangeEntryLookup fired = executor.find_entry("qmstopentry1");
  ASSERT_TRUE(fired.found()) << fired.error;
  EXPECT_FALSE(loose::text(fired.order["actualOrderId"]).empty());
  EXPECT_TRUE(executor.find_entry("qmnever2").absent());
  // With the conditional endpoint failing, the result is neither found nor absent. Callers must
  // keep that third state apart: taking it as absent could lead to the same entry being sent
  // twice.
  venue.add_fault("/fapi/v1/algoOrder", FakeResponse::json(R"({"code":-1001,"msg":"Internal error"})", 503));
  const ExchangeEntryLookup unknown = executor.find_entry("qmnever2");
  EXPECT_FALSE(unknown.found());
  EXPECT_FALSE(unknown.absent());
}

TEST_F(BinanceExecution, UserOrdersNeverProtectAndAreNeverTouched) {
  with_tick("0.1");
  venue.set_position("BTCUSDT", "0.01", "65000");
  venue.add_user_order("BTCUSDT", "SELL", "70000", "0.01", "web_tp");
  std::string own_tp_id = std::to_string(venue.add_user_order("BTCUSDT", "SELL", "69000", "0.01", "qmt1699999990000"));
  auto position = executor._single_position(api.live_positions("BTCUSDT"));
  // These rows are handed to the executor directly and never placed on the venue, which is why the
  // venue's list of conditional orders is empty later on.
  Json user_stop = {{"orderId", "777"}, {"type", "STOP_MARKET"}, {"side", "SELL"}, {"stopPrice", "60000"},
                    {"clientAlgoId", "web_sl"}, {"_algo", true}};
  Json user_tp = {{"orderId", "778"}, {"type", "LIMIT"}, {"side", "SELL"}, {"reduceOnly", true}, {"price", "70000"},
                  {"clientOrderId", "web_tp"}};
  // Stop and take-profit are both present and on the right side, but neither client id is the
  // program's. The user may cancel such orders at will, so they do not count.
  EXPECT_FALSE(executor.has_complete_protection({user_stop, user_tp}, position));

  // No own stop: the replacement is withdrawn and the user's stop stays.
  EXPECT_EQ(error_of([&] { executor.modify_protection(position, {user_stop}, "MOVE_STOP", decimal::parse("64500")); }),
            "未找到原保护单，已撤销替代单");
  EXPECT_TRUE(venue.algo_orders("BTCUSDT").empty());
  // The one cancel request is for the replacement itself. It shows that the new stop is placed
  // before the old one is looked for, so a failure there has to be undone.
  EXPECT_EQ(venue.requests_to("DELETE", "/fapi/v1/algoOrder").size(), 1u);

  // This row carries the id of a real order on the venue, so the cancel that completes the move
  // can succeed.
  Json own_tp = {{"orderId", own_tp_id}, {"type", "LIMIT"}, {"side", "SELL"}, {"reduceOnly", true}, {"price", "69000"},
                 {"clientOrderId", "qmt1699999990000"}};
  Json moved = executor.modify_protection(position, {user_tp, own_tp}, "MOVE_TP", decimal::parse("68000"));
  EXPECT_EQ(moved["old"]["orderId"], own_tp_id);
  std::vector<std::string> ids = client_ids();
  EXPECT_EQ(ids.size(), 2u);  // the user's take-profit and the replacement
  EXPECT_EQ(ids[0], "web_tp");

  // Cancelling the old target fails: the replacement is rolled back.
  clock.advance(std::chrono::seconds(1));  // a new millisecond: the venue refuses a client id still in use
  // No order 99999 exists on the venue, so cancelling it fails after the replacement is already in
  // place. Leaving both would give two take-profits for one position, hence the rollback and the
  // unchanged count of 2.
  Json stale_target = own_tp;
  stale_target["orderId"] = "99999";
  std::string rollback =
      error_of([&] { executor.modify_protection(position, {stale_target}, "MOVE_TP", decimal::parse("67500")); });
  EXPECT_EQ(rollback.rfind("原保护单撤销失败，替代单已回滚：", 0), 0u) << rollback;
  EXPECT_EQ(client_ids().size(), 2u);
}

TEST_F(BinanceExecution, EntriesBelowTheMinimumNotionalAreRefusedLocally) {
  venue.clear_requests();
  // 0.02 BTC at 4000 is 80 USDT, under the venue's 100.
  EXPECT_EQ(error_of([&] { executor.submit(plan("LONG", "LIMIT", "4000", "3900", "4300"), decimal::parse("0.02")); }),
            "下单名义价值79.9860低于交易所最小名义价值100，已在本地拒绝");
  // Reads are allowed, since the executor may need them to decide; what must not appear is a POST.
  for (const auto& call : venue.requests()) EXPECT_NE(call.request.method, "POST") << call.request.path;
}

TEST_F(BinanceExecution, ACloseAboveTheMarketLotLimitGoesInPartsAndEndsFlat) {
  // The limit comes from the venue's rules, so this test does not replace them with with_tick.
  EXPECT_EQ(decimal::format(executor.market_maximum()), "120");
  venue.set_position("BTCUSDT", "250.5", "65000");
  Json closed = executor.close_all("止损");
  EXPECT_EQ(closed["verified_flat"], true);
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0");
  std::vector<std::string> sizes;
  for (const auto& call : venue.requests()) {
    if (call.request.method != "POST" || call.request.path != "/fapi/v1/order") continue;
    for (const auto& [key, value] : call.params) {
      if (key == "quantity") sizes.push_back(value);
    }
  }
  // The remainder is sent as it is: 250.5 − 120 − 120 = 10.5. A single order of 250.5 would be
  // over the limit.
  EXPECT_EQ(sizes, (std::vector<std::string>{"120", "120", "10.5"}));
}

TEST_F(BinanceExecution, StopMoveKeepsThePositionCoveredAtEveryRequest) {
  with_tick("0.1");
  executor.submit(plan("LONG", "MARKET", "65000", "64000", "67000"), decimal::parse("0.01"), false, 1, "AI1-plan");
  // Orders and position are read afresh for each move. The local clock and the venue's then
  // advance together, so new client ids differ while the two clocks stay in step.
  auto moved_stop = [&](const std::string& price) {
    auto orders = api.live_orders("BTCUSDT");
    auto position = executor._single_position(api.live_positions("BTCUSDT"));
    clock.advance(std::chrono::seconds(1));
    venue.set_server_time_ms(venue.server_time_ms() + 1000);
    return executor.modify_protection(position, orders, "MOVE_STOP", decimal::parse(price));
  };
  venue.clear_requests();
  Json moved = moved_stop("64500");
  std::size_t writes = 0;
  // Counts the requests that change something and checks coverage on every one. Binance takes a
  // single close-position stop per direction, so the old one has to go before the new one can be
  // placed; the temporary sized stop covers the position in between.
  for (const auto& call : venue.requests()) {
    EXPECT_TRUE(call.unprotected.empty()) << call.request.method << " " << call.request.path;
    writes += call.request.method != "GET";
  }
  EXPECT_EQ(writes, 4u);  // sized stop, old stop cancelled, close-position stop, sized stop cancelled
  Json stops = venue.algo_orders("BTCUSDT");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["triggerPrice"], "64500");
  EXPECT_EQ(stops[0]["closePosition"], true);
  EXPECT_TRUE(is_quillmarsh_order(stops[0]));
  EXPECT_EQ(moved["new"]["triggerPrice"], "64500");

  // A move the venue refuses leaves the old stop and is not sent again for a while.
  venue.add_fault("/fapi/v1/algoOrder",
                  FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400));
  // The refusal is queued once, so the next move would be accepted if it were sent. That it still
  // fails, with no placement recorded, shows that the executor itself is holding it back.
  EXPECT_NE(error_of([&] { moved_stop("64800"); }).find("-2021"), std::string::npos);
  venue.clear_requests();
  EXPECT_NE(error_of([&] { moved_stop("64900"); }).find("原保护保持不变"), std::string::npos);
  EXPECT_TRUE(venue.requests_to("POST", "/fapi/v1/algoOrder").empty());
  ASSERT_EQ(venue.algo_orders("BTCUSDT").size(), 1u);
  EXPECT_EQ(venue.algo_orders("BTCUSDT")[0]["triggerPrice"], "64500");
  // With the helper's own steps, the last attempt comes 62 seconds after the refusal, while the
  // one held back came after 1 second. The waiting time lies somewhere between these.
  clock.advance(std::chrono::seconds(60));
  venue.set_server_time_ms(venue.server_time_ms() + 60000);
  moved_stop("64900");
  EXPECT_EQ(venue.algo_orders("BTCUSDT")[0]["triggerPrice"], "64900");
}

TEST_F(BinanceExecution, HedgeModeAccountIsRefusedBeforeAnyOrder) {
  with_tick("0.1");
  // With separate long and short positions per symbol, a single net position can no longer be
  // assumed, so the executor stops before it places an entry.
  venue.set_dual_side(true);
  EXPECT_NE(error_of([&] { executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), decimal::parse("0.01")); })
                .find("双向持仓"),
            std::string::npos);
  EXPECT_TRUE(venue.requests_to("POST", "/fapi/v1/order").empty());
}

TEST_F(BinanceExecution, EntryGuardCountsLayers) {
  with_tick("0.1");
  venue.add_user_order("BTCUSDT", "BUY", "60000", "0.01", "qm1");
  EXPECT_EQ(error_of([&] { executor.assert_flat(); }), "账户已有该品种持仓或挂单，禁止重复入场");
  // When adding is allowed, a pending entry counts as one layer: one of two leaves room, and the
  // second order below fills the limit.
  EXPECT_NO_THROW(executor.assert_flat(true, "LONG", 2));
  venue.add_user_order("BTCUSDT", "BUY", "59000", "0.01", "qm2");
  // The order list was cached by the earlier check; without this the guard would still see one
  // layer.
  api.clear_orders_cache();
  EXPECT_EQ(error_of([&] { executor.assert_flat(true, "LONG", 2); }), "已达到本计划允许的最大仓位/挂单层数");
}

// Declaration order matters as in the Binance fixture. The sleeper counts its calls instead of
// waiting, so tests can tell how often the executor polled, and no placement callback is set
// unless a test adds one.
struct OkxExecution : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  FakeOkxSwap venue{1};
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  OKXSwapAPI api{std::string(FakeOkxSwap::kApiKey), std::string(FakeOkxSwap::kSecret),
                 std::string(FakeOkxSwap::kPassphrase), false, "global",
                 [this] {
                   OKXSwapOptions o;
                   o.region_bases = {{"global", venue.base_urls()}};
                   o.clock = &clock;
                   o.rate_limits = &limits;
                   o.sleeper = [](double) {};
                   return o;
                 }()};
  int sleeps = 0;
  ExchangeExecutor executor{api, "okx", "BTC-USDT-SWAP", "acct",
                            ExchangeExecutorOptions{&clock, [this](double) { ++sleeps; }, {}, {}, {}, {}, {}}};
  // Applies to every OKX test: none may leave a request on the venue's list of refused setting
  // changes.
  void TearDown() override { EXPECT_TRUE(venue.refused_setting_requests().empty()); }
};

TEST_F(OkxExecution, EntryCarriesMarkTriggeredProtectionAndStopEntriesAreRefused) {
  venue.clear_requests();  // the rules read of construction
  EXPECT_EQ(error_of([&] {
              executor.submit(plan("LONG", "STOP_MARKET", "66000", "64000", "68000"), decimal::parse("1"));
            }),
            "OKX突破Stop入场尚未通过保护单原子性验证，已安全拒绝");
  // Even reads are absent, so this refusal depends on the entry type alone and comes before the
  // account is looked at.
  EXPECT_TRUE(venue.requests().empty());

  auto result = executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), decimal::parse("2"), false, 1, "p1");
  Json body = venue.requests_to("POST", "/api/v5/trade/order").at(0).body;
  EXPECT_EQ(body["px"], "63999.3");
  EXPECT_EQ(body["posSide"], "net");
  // The protection travels inside the entry order, so it exists as soon as the entry fills and
  // there is no separate placing step. Its id is the entry's id plus "p", which is how it can
  // later be recognised as the program's.
  const Json& attached = body["attachAlgoOrds"][0];
  EXPECT_EQ(attached["attachAlgoClOrdId"], loose::text(body["clOrdId"]) + "p");
  EXPECT_EQ(attached["slTriggerPx"], "62999.3");
  EXPECT_EQ(attached["tpTriggerPx"], "67000.7");
  EXPECT_EQ(attached["slTriggerPxType"], "mark");
  EXPECT_EQ(attached["tpTriggerPxType"], "mark");

  venue.fill_order(loose::text(result.entry["ordId"]));
  // A user's order of the same kind now sits beside the attached one, so the move below has to
  // choose by client id and not by type.
  venue.add_algo_order({{"instId", "BTC-USDT-SWAP"}, {"slTriggerPx", "60000"}, {"tpTriggerPx", "70000"},
                        {"algoClOrdId", "webuser"}});
  auto orders = api.live_orders("BTC-USDT-SWAP");
  auto position = executor._single_position(api.live_positions("BTC-USDT-SWAP"));
  EXPECT_TRUE(executor.has_complete_protection(orders, position)) << Json(orders).dump();
  Json moved = executor.modify_protection(position, orders, "MOVE_STOP", decimal::parse("63500"));
  EXPECT_EQ(moved["old"]["algoClOrdId"], loose::text(body["clOrdId"]) + "p");
  auto amends = venue.requests_to("POST", "/api/v5/trade/amend-algos");
  // OKX can change a trigger in place, so one amend request does the move and no temporary second
  // stop is needed. The requested 63500 is sent as given, without the nudge that plan prices get.
  ASSERT_EQ(amends.size(), 1u);
  EXPECT_EQ(amends[0].body["newSlTriggerPx"], "63500");
}

TEST_F(OkxExecution, UserAlgoOrdersNeitherProtectNorMove) {
  venue.set_position("BTC-USDT-SWAP", "1", "net", "65000");
  venue.add_algo_order({{"instId", "BTC-USDT-SWAP"}, {"slTriggerPx", "60000"}, {"tpTriggerPx", "70000"},
                        {"algoClOrdId", "webuser"}});
  auto orders = api.live_orders("BTC-USDT-SWAP");
  auto position = executor._single_position(api.live_positions("BTC-USDT-SWAP"));
  EXPECT_FALSE(executor.has_complete_protection(orders, position));
  EXPECT_EQ(error_of([&] { executor.modify_protection(position, orders, "MOVE_STOP", decimal::parse("61000")); }),
            "未找到OKX原保护单，原保护保持不变");
  // With no own order to change, nothing is sent, so the user's trigger prices stay as they were.
  EXPECT_TRUE(venue.requests_to("POST", "/api/v5/trade/amend-algos").empty());
}

TEST_F(OkxExecution, CloseAllVerifiesFlatAndCancelsOwnOrdersOnly) {
  std::string user = venue.add_user_order("BTC-USDT-SWAP", "buy", "60000", "1", "webuser");
  venue.add_user_order("BTC-USDT-SWAP", "buy", "59000", "1", "qmentry1");
  // Without a position there is nothing to close, so closed is false, but the program's waiting
  // entry is still cancelled. Left in place, it could open a position after the user asked to be
  // out.
  Json flat = executor.close_all("手动平仓");
  EXPECT_EQ(flat["closed"], false);
  ASSERT_EQ(venue.pending_orders().size(), 1u);
  EXPECT_EQ(venue.pending_orders()[0]["ordId"], user);

  venue.set_position("BTC-USDT-SWAP", "2", "net", "65000");
  Json closed = executor.close_all("止损");
  EXPECT_EQ(closed["verified_flat"], true);
  EXPECT_EQ(sleeps, 1);

  venue.set_position("BTC-USDT-SWAP", "2", "net", "65000");
  // The queued answer reports success without the venue changing the position. An accepted order
  // is therefore not proof of a close; only a later position read is.
  venue.add_fault("/api/v5/trade/order", FakeResponse::json(R"({"code":"0","data":[{"ordId":"1","sCode":"0"}]})"));
  sleeps = 0;
  EXPECT_EQ(error_of([&] { executor.close_all("止损"); }), "市价平仓已提交但10秒内未确认空仓，保护单继续保留");
  // 40 waits for the ten seconds named in the message come to a quarter of a second per poll.
  EXPECT_EQ(sleeps, 40);
  EXPECT_EQ(venue.pending_orders().size(), 1u);
}

TEST_F(OkxExecution, CloseAllNeverTrustsACachedFlatRead) {
  // This read puts an empty result into the client's cache. If close_all used it, the position set
  // next would be missed and left open while being reported as closed.
  EXPECT_TRUE(api.positions("BTC-USDT-SWAP").empty());  // cached flat
  venue.set_position("BTC-USDT-SWAP", "2", "net", "65000");
  venue.add_algo_order({{"instId", "BTC-USDT-SWAP"}, {"slTriggerPx", "60000"}, {"tpTriggerPx", "70000"},
                        {"algoClOrdId", "qmentry1p"}});
  Json closed = executor.close_all("止损");
  EXPECT_EQ(closed["closed"], true);
  EXPECT_TRUE(venue.positions().empty());
}

TEST_F(OkxExecution, ACloseAboveTheMarketSizeLimitGoesInPartsAndEndsFlat) {
  venue.set_instrument_field("BTC-USDT-SWAP", "maxMktSz", "5");
  // The executor keeps the rules it was given, so a changed instrument field has no effect until
  // the rules are read again and set.
  executor.set_rules(api.rules("BTC-USDT-SWAP"));
  EXPECT_EQ(decimal::format(executor.market_maximum()), "5");
  venue.set_position("BTC-USDT-SWAP", "-12.5", "net", "65000");
  venue.clear_requests();
  Json closed = executor.close_all("止损");
  EXPECT_EQ(closed["verified_flat"], true);
  EXPECT_EQ(venue.position_of("BTC-USDT-SWAP"), "0");
  std::vector<std::string> sizes;
  for (const auto& call : venue.requests_to("POST", "/api/v5/trade/order")) {
    // The position is short, given as −12.5, so each part is a buy. Each is also reduce-only, so a
    // part that arrives late cannot open a long.
    EXPECT_EQ(call.body["side"], "buy");
    EXPECT_EQ(call.body["reduceOnly"], true);
    sizes.push_back(loose::text(call.body["sz"]));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"5", "5", "2.5"}));
}

TEST_F(OkxExecution, MarketEntriesCarryNoPriceAndRespectTheMarketSizeLimit) {
  venue.set_instrument_field("BTC-USDT-SWAP", "maxMktSz", "5");
  executor.set_rules(api.rules("BTC-USDT-SWAP"));
  // By risk alone the size would be about 4694 contracts: half of 100000 USDT divided by a loss of
  // 10.65 per contract. The market limit cuts that to 5.
  TradePlan market = plan("LONG", "MARKET", "65000", "64000", "67000");
  // Risk sizing stops at the limit; a larger quantity is refused before anything is sent.
  EXPECT_EQ(decimal::format(executor.quantity(market, usdt(100000), "risk", 0, decimal::parse("50"))), "5");
  venue.clear_requests();
  EXPECT_EQ(error_of([&] { executor.submit(market, decimal::parse("6")); }),
            "市价单数量6超过交易所单笔市价上限5，已在本地拒绝");
  EXPECT_TRUE(venue.requests_to("POST", "/api/v5/trade/order").empty());
  executor.submit(market, decimal::parse("5"), false, 1, "m1");
  Json body = venue.requests_to("POST", "/api/v5/trade/order").at(0).body;
  // A price on a market order would have no meaning, so the plan's 65000 is used for sizing and
  // checks and left out of the request.
  EXPECT_FALSE(body.contains("px")) << body;
  EXPECT_EQ(venue.position_of("BTC-USDT-SWAP"), "5");
}

TEST_F(OkxExecution, ContractSizingAndPendingEntryCancel) {
  TradePlan p = plan("LONG", "LIMIT", "65000", "64000", "67000");
  // (1000 + 65) × 0.01 = 10.65 per contract; 1 % of 1000 buys 0 contracts at lot 0.01 -> 0.93.
  EXPECT_EQ(decimal::format(executor.quantity(p, usdt(1000), "risk", 0, 1)), "0.93");
  ExchangeRules rules = executor.rules();
  // Without a contract value, the loss per contract cannot be worked out. Going on with 0 would
  // make every contract look free of risk, so sizing is refused.
  rules.contract_value = "0";
  executor.set_rules(rules);
  EXPECT_EQ(error_of([&] { executor.quantity(p, usdt(1000), "risk", 0, 1); }), "OKX合约面值不可用，拒绝计算张数");

  std::string mine = venue.add_user_order("BTC-USDT-SWAP", "buy", "60000", "1", "qmx");
  std::string theirs = venue.add_user_order("BTC-USDT-SWAP", "buy", "60000", "1", "webuser");
  // An empty saved state names no orders, so none is cancelled, not even one with the program's
  // prefix.
  EXPECT_TRUE(executor.cancel_pending_entries(Json::object()).empty());
  // The id is taken from the layer's entry, as the top-level order_id is empty. Both orders have
  // the same side, price and size, so nothing but the id keeps the user's order out of this.
  executor.cancel_pending_entries({{"order_id", ""}, {"layers", Json::array({Json{{"entry", Json{{"ordId", mine}}}}})}});
  ASSERT_EQ(venue.pending_orders().size(), 1u);
  EXPECT_EQ(venue.pending_orders()[0]["ordId"], theirs);
}

// OKX: the protection attached to the entry is sized to it, and a close is sized to the program's
// own contracts, so volume the user adds beside the program's stays open through both.
TEST_F(OkxExecution, TheUsersAdditionOutlivesTheAttachedStopAndTheOwnClose) {
  auto result = executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), decimal::parse("2"), false, 1, "p2");
  venue.fill_order(loose::text(result.entry["ordId"]));
  venue.set_position("BTC-USDT-SWAP", "5", "net", "64000");  // the user adds 3 contracts
  // The own view limits the close to 2 of the 5 contracts. The 3 left over are reported as kept,
  // so a position that is still open does not count as a failed close.
  executor.set_own_view(own_of("2"));
  Json closed = executor.close_all("本程序平仓");
  EXPECT_EQ(closed["closed"], true) << closed.dump();
  EXPECT_EQ(closed["kept_quantity"], "3");
  EXPECT_EQ(venue.position_of("BTC-USDT-SWAP"), "3");

  // The same trade held to its stop instead: the attached stop closes the entry's 2, not the user's 3.
  venue.set_position("BTC-USDT-SWAP", "0");
  auto again = executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), decimal::parse("2"), false, 1, "p3");
  venue.fill_order(loose::text(again.entry["ordId"]));
  venue.set_position("BTC-USDT-SWAP", "5", "net", "64000");
  // The attached stop sits at 62999.3 after the nudge, so a mark of 62900 fires it.
  venue.set_mark("BTC-USDT-SWAP", "62900");
  EXPECT_EQ(venue.position_of("BTC-USDT-SWAP"), "3");
  // The own part is gone once the stop has fired. The executor must now treat the remaining 3
  // contracts as foreign, although it opened a trade on this instrument before.
  executor.set_own_view(own_of("0"));
  EXPECT_EQ(executor.close_all("本程序平仓")["closed"], false);  // nothing of it is the program's
  EXPECT_EQ(venue.position_of("BTC-USDT-SWAP"), "3");
}

// An entry is looked up by its client id on either venue: found (and told as the program's own),
// or absent only on the venue's word; a failed read leaves it unknown.
TEST_F(OkxExecution, AnEntryIsLookedUpByItsClientId) {
  std::vector<std::string> told;
  executor.set_on_order_placed([&](const std::string& id, const std::string&) { told.push_back(id); });
  const std::string mine = venue.add_user_order("BTC-USDT-SWAP", "buy", "60000", "1", "qmlost1");
  const ExchangeEntryLookup found = executor.find_entry("qmlost1");
  ASSERT_TRUE(found.found()) << found.error;
  EXPECT_EQ(loose::text(found.order["ordId"]), mine);
  // The callback gets the venue's order id, not just the client id that was searched for, so fills
  // that name only the order id can be matched to the program.
  EXPECT_NE(std::find(told.begin(), told.end(), mine), told.end());
  EXPECT_TRUE(executor.find_entry("qmnever1").absent());
  // Both the single-order read and the pending list fail, so neither can vouch for the order's
  // absence. The same id was reported absent just before, which shows that the failed reads alone
  // change the answer to unknown.
  venue.add_fault("/api/v5/trade/order", FakeResponse::json(R"({"code":"50001","msg":"busy"})", 503), std::nullopt, -1);
  venue.add_fault("/api/v5/trade/orders-pending", FakeResponse::json(R"({"code":"50001","msg":"busy"})", 503),
                  std::nullopt, -1);
  const ExchangeEntryLookup unknown = executor.find_entry("qmnever1");
  EXPECT_FALSE(unknown.found());
  EXPECT_FALSE(unknown.absent());
}

}  // namespace
}  // namespace brightloom
