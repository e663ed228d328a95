/*
 * Drives one order executor against in-process fakes of Binance futures and OKX swaps and judges
 * it by the orders and requests the fakes hold afterwards. A test builds a plan from decimal
 * strings, sends it through the executor, moves the fake venue by filling, triggering or injecting
 * faults, then reads back statuses, resting orders and the request log. Client order ids tie these
 * steps together: the intent saved before an entry is the id later used to query, fill, recover or
 * cancel it. One fake clock serves the API client and the executor, so waiting advances simulated
 * time. After each test the fixtures check that cancels and amendments named orders carrying the
 * executor's own id prefix.
 */
#include "brightloom/qorv_exchange/execution.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/qorv_exchange/planner.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"
#include "support/trade_plans.h"

namespace brightloom::qorv_exchange {
namespace {

using brightloom::testing::FakeBinanceFutures;
using brightloom::testing::FakeClock;
using brightloom::testing::FakeOkxSwap;
using brightloom::testing::FakeResponse;

// Prices pass through unchecked, so a test can build a plan with impossible geometry on purpose,
// such as a long entry at 49000 with its stop at 50000.
TradePlan plan(std::string side, std::string type, std::string entry, std::string stop, std::string take) {
  TradePlan p;
  p.action = "PLAN_" + side;
  p.side = side;
  p.entry_type = type;
  p.entry_price = decimal::parse(entry);
  p.stop_price = decimal::parse(stop);
  p.take_profit_price = decimal::parse(take);
  // A trigger is set for the breakout type alone and starts equal to the entry, because
  // normalize_prices refuses a plan whose trigger and entry disagree.
  if (type == "STOP_MARKET") p.trigger_price = p.entry_price;
  return p;
}

// Returns the message of a thrown Error, or the text "<no error>" when the call succeeds, so one
// string comparison covers both outcomes.
std::string error_of(const std::function<void()>& call) { return brightloom::testing::error_text<Error>(call); }

std::string text(const Json& value) { return loose::text(value); }

// The options keep a pointer and a reference to the clock, so the clock must outlive the executor
// built from them. Fees are given in percent: 0.02 here means a rate of 0.0002.
LimitExecutorOptions options_for(FakeClock& clock, std::string profile = "short") {
  LimitExecutorOptions options;
  options.profile = std::move(profile);
  options.maker_fee_pct = 0.02;
  options.taker_fee_pct = 0.05;
  options.clock = &clock;
  // Sleeping moves the fake clock forward and returns at once, so polling loops reach their time
  // limits without real delay.
  options.sleeper = [&clock](double seconds) { clock.advance(std::chrono::duration<double>(seconds)); };
  return options;
}

// The callback appends to the caller's vector by reference, so the vector must outlive the
// options. Tests then use intents[0] as the client id of the first entry.
LimitSubmitOptions persisting(std::vector<std::string>& intents) {
  LimitSubmitOptions options;
  options.persist_intent = [&intents](const std::string& id) { intents.push_back(id); };
  return options;
}

// ---------------------------------------------------------------------------------------------
// Binance.

struct BinanceLimit : ::testing::Test {
  // Declaration order matters: the API client is built from the venue, the clock and the rate
  // limit table, and the executor from the API client. Members are destroyed in reverse, so the
  // objects referred to outlive their users.
  brightloom::testing::ScopedNoProxy no_proxy;
  FakeBinanceFutures venue{1};
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  BinanceFuturesAPI api{std::string(FakeBinanceFutures::kApiKey), std::string(FakeBinanceFutures::kSecret), false,
                        venue.client_options(&clock, &limits)};
  LimitExchangeExecutor executor{api, "binance", "BTCUSDT", "acct", options_for(clock)};
  std::vector<std::string> intents;

  // Runs after each test of this fixture, so the ownership rule is checked even where a test does
  // not mention it.
  void TearDown() override { expect_only_own_orders_touched(); }

  // Every cancel and amendment the fake saw names an order whose client id carries the prefix.
  void expect_only_own_orders_touched() {
    // Maps the venue's order id to the client id. Finished orders are included because a cancelled
    // order has already left the open lists by the time this runs.
    std::map<std::string, std::string> clients;
    auto learn = [&](const Json& rows) {
      for (const Json& row : rows) {
        if (row.contains("algoId")) clients[text(row["algoId"])] = text(row["clientAlgoId"]);
        if (row.contains("orderId")) clients[text(row["orderId"])] = text(row["clientOrderId"]);
      }
    };
    learn(venue.open_orders());
    learn(venue.algo_orders());
    learn(venue.finished_orders());
    for (const auto& call : venue.requests()) {
      const std::string& method = call.request.method;
      const std::string& path = call.request.path;
      // The same paths also serve lookups and placements, so the method has to be tested too; a
      // DELETE or PUT is what changes an existing order.
      if (!((method == "DELETE" || method == "PUT") && (path == "/fapi/v1/order" || path == "/fapi/v1/algoOrder"))) {
        continue;
      }
      const std::string id = call.param(path == "/fapi/v1/algoOrder" ? "algoId" : "orderId").value_or("");
      // An id absent from all three lists yields an empty client id from the map, which fails the
      // prefix check rather than passing unnoticed.
      EXPECT_TRUE(clients[id].starts_with(executor.prefix())) << method << " " << path << " " << id;
    }
  }

  // Reads the venue afresh on each call and throws when the symbol is flat, so a test must set or
  // fill a position first.
  Json position() { return executor.snapshot().first.at(0); }
  std::size_t count(std::string_view method, std::string_view path) { return venue.requests_to(method, path).size(); }
  // The own stop as the snapshot lists it.
  Json listed_stop() { return executor._protective(executor.snapshot().second, "s").at(0); }
};

// The prefix depends on the account and the profile, among the inputs varied here. It is how an
// executor tells its orders from those of another profile or of the user, so it must be stable for
// equal inputs.
TEST_F(BinanceLimit, FeesAndPrefixes) {
  EXPECT_EQ(executor.maker_fee(), Decimal("0.0002"));
  EXPECT_EQ(executor.taker_fee(), Decimal("0.0005"));
  EXPECT_EQ(executor.prefix().size(), 11u);
  EXPECT_TRUE(executor.prefix().starts_with("qmq"));
  LimitExchangeExecutor same{api, "binance", "BTCUSDT", "acct", options_for(clock)};
  LimitExchangeExecutor swing{api, "binance", "BTCUSDT", "acct", options_for(clock, "swing")};
  LimitExchangeExecutor other_account{api, "binance", "BTCUSDT", "acct2", options_for(clock)};
  // Equal inputs must give an equal prefix, otherwise an executor built again could not recognise
  // orders placed earlier.
  EXPECT_EQ(same.prefix(), executor.prefix());
  EXPECT_NE(swing.prefix(), executor.prefix());
  EXPECT_NE(other_account.prefix(), executor.prefix());
  // Length is the 11 character prefix, the kind tag and 16 more characters: 11 + 1 + 16 = 28 for
  // "e", and 29 for the two letter tag "eg".
  EXPECT_EQ(executor.new_id("e").size(), 28u);
  EXPECT_EQ(executor.new_id("eg").size(), 29u);
  EXPECT_TRUE(executor.new_id("t").starts_with(executor.prefix() + "t"));

  // A 6 percent maker fee is refused in the constructor, so no executor ever exists with it.
  LimitExecutorOptions expensive = options_for(clock);
  expensive.maker_fee_pct = 6;
  EXPECT_EQ(error_of([&] { LimitExchangeExecutor refused(api, "binance", "BTCUSDT", "acct", expensive); }),
            "Invalid exchange fee configuration");
}

// Limit entries round in the trader's favour, stops round away from the entry and take-profits
// round towards it. For a long all three go down, for a short all three go up. A breakout entry
// rounds the other way from a limit entry.
TEST_F(BinanceLimit, NormalisesEveryPriceProtectively) {
  ExchangeRules rules = executor.rules();
  // The coarser tick is put into the executor's own rules and the venue is not told, which is
  // enough because this test sends no orders.
  rules.filters["PRICE_FILTER"]["tickSize"] = "0.05";
  executor.set_rules(rules);
  TradePlan buy = plan("LONG", "LIMIT", "100.07", "99.03", "103.07");
  executor.normalize_prices(buy);
  EXPECT_EQ(*buy.entry_price, Decimal("100.05"));
  EXPECT_EQ(*buy.stop_price, Decimal("99.00"));
  EXPECT_EQ(*buy.take_profit_price, Decimal("103.05"));
  // Normalising again must change nothing. A price already on the grid that moved one more tick
  // per pass would drift away from the plan.
  TradePlan twice = buy;
  executor.normalize_prices(twice);
  EXPECT_EQ(twice.entry_price, buy.entry_price);

  TradePlan sell = plan("SHORT", "LIMIT", "100.07", "101.03", "98.03");
  executor.normalize_prices(sell);
  EXPECT_EQ(*sell.entry_price, Decimal("100.10"));
  EXPECT_EQ(*sell.stop_price, Decimal("101.05"));
  EXPECT_EQ(*sell.take_profit_price, Decimal("98.05"));

  // A buy breakout rounds up, 100.02 to 100.05, so it cannot fire below the planned level. Entry
  // and trigger move together and stay equal.
  TradePlan breakout = plan("LONG", "STOP_MARKET", "100.02", "99", "105");
  executor.normalize_prices(breakout);
  EXPECT_EQ(*breakout.entry_price, Decimal("100.05"));
  EXPECT_EQ(*breakout.trigger_price, Decimal("100.05"));
  TradePlan mismatch = plan("LONG", "STOP_MARKET", "100.05", "99", "105");
  // 100.20 lies on the 0.05 grid, so the refusal comes from the disagreement with the entry and
  // not from rounding.
  mismatch.trigger_price = Decimal("100.20");
  EXPECT_EQ(error_of([&] { executor.normalize_prices(mismatch); }), "STOP trigger and planned entry do not match");
}

// Automatic size is the risk budget divided by the loss per unit, fees included, rounded down to
// the step. With 1000 available and 1 percent at risk the budget is 10. A fixed size is accepted
// as given or refused, never adjusted.
TEST_F(BinanceLimit, SizesFromRiskAndFees) {
  const TradePlan limit = plan("LONG", "LIMIT", "100", "99", "103");
  const ExchangeBalance balance{"USDT", 1000, 1000, 1000, 0};
  EXPECT_EQ(executor.loss_per_unit(limit), Decimal("1.07"));  // 1 + 100 x 0.0002 + 100 x 0.0005
  // 10 / 1.07 = 9.3457... rounded down to the 0.001 step.
  EXPECT_EQ(executor.quantity(limit, balance, "auto", 0, Decimal(1)), Decimal("9.345"));
  // Asking for 80 percent gives the same size as 50 percent, so growth of the automatic size stops
  // at 50 percent or earlier.
  EXPECT_EQ(executor.quantity(limit, balance, "auto", 0, Decimal(80)),
            executor.quantity(limit, balance, "auto", 0, Decimal(50)));
  EXPECT_EQ(executor.quantity(limit, balance, "fixed", Decimal("2.5"), Decimal(50)), Decimal("2.5"));
  // 2.5005 is off the 0.001 step. Automatic sizing would round it down, but a size the user typed
  // must not be changed silently.
  EXPECT_EQ(error_of([&] { executor.quantity(limit, balance, "fixed", Decimal("2.5005"), Decimal(50)); }),
            "固定币数量不符合交易所最小数量、步长或上限，未自动更改数量");
  // 20 units would lose 20 x 1.07 = 21.4 at the stop, more than the budget of 10.
  EXPECT_EQ(error_of([&] { executor.quantity(limit, balance, "fixed", Decimal("20"), Decimal(1)); }),
            "Fixed quantity or minimum size exceeds the configured risk budget");
  EXPECT_EQ(error_of([&] { executor.quantity(limit, balance, "martingale", 0, Decimal(1)); }),
            "仓位方式无效，请重新选择固定仓位或自动仓位");
  // A zero balance leaves nothing to risk, and sizing throws rather than returning a zero quantity
  // that a caller might try to send.
  EXPECT_EQ(error_of([&] { executor.quantity(limit, ExchangeBalance{"USDT", 0, 0, 0, 0}, "auto", 0, Decimal(1)); }),
            "Risk budget is unavailable");
  // A market entry reserves a tenth of the stop distance and pays the taker fee.
  const TradePlan market = plan("LONG", "MARKET", "100", "99", "103");
  // The distance from 100 to 99 is 1, and a tenth of it is added to the entry, so sizing allows
  // for a fill at 100.1.
  EXPECT_EQ(executor.risk_entry(market), Decimal("100.1"));
  EXPECT_EQ(executor.loss_per_unit(market), Decimal("1.2001"));  // 1.1 + 2 x 100.1 x 0.0005
}

// A market order has to satisfy the general lot step of 0.002 and the market step of 0.003 at
// once, so its size must be a multiple of their least common multiple, 0.006.
TEST_F(BinanceLimit, MarketQuantityIsAMultipleOfBothSteps) {
  Json row = brightloom::testing::binance_symbol_row("BTCUSDT", "PERPETUAL", "TRADING", "0.10", "0.002");
  for (Json& filter : row["filters"]) {
    if (filter["filterType"] == "MARKET_LOT_SIZE") {
      filter["stepSize"] = "0.003";
      filter["maxQty"] = "0.5";
    }
  }
  venue.set_symbols(Json::array({row}));
  // The executor works from rules it already holds, so a change of symbols at the venue takes
  // effect after this call.
  executor.refresh_rules();
  // A limit entry ignores the market filter: 1.0 passes although the market maximum is 0.5.
  EXPECT_EQ(executor.entry_quantity(Decimal("1.0"), "LIMIT"), Decimal("1.0"));
  // 0.2 / 0.006 is 33.3, and 33 x 0.006 = 0.198. Rounding to either step alone could give a size
  // the other one rejects.
  EXPECT_EQ(executor.entry_quantity(Decimal("0.2"), "MARKET"), Decimal("0.198"));  // multiple of 0.006
  // A triggered stop entry executes as a market order, so the market limits apply. 0.5 / 0.006 is
  // 83.3, and 83 x 0.006 = 0.498; the cap itself is not a valid multiple.
  EXPECT_EQ(executor.entry_quantity(Decimal("1.0"), "STOP_MARKET"), Decimal("0.498"));  // capped by the market max
}

// The id is stored before the order goes out, so that after a crash or a lost reply the saved id
// can still be looked up at the venue.
TEST_F(BinanceLimit, SubmitsOnlyOnAFlatSymbolWithTheIntentSavedFirst) {
  const TradePlan entry = plan("LONG", "LIMIT", "49000", "48000", "52000");
  LimitSubmitOptions options = persisting(intents);
  // Starts at a value the count cannot reach here, so reading 0 later proves that the callback ran
  // and ran before the first order was posted.
  std::size_t orders_when_persisted = 99;
  options.persist_intent = [&](const std::string& id) {
    intents.push_back(id);
    orders_when_persisted = count("POST", "/fapi/v1/order");
  };
  ExchangeSubmitResult result = executor.submit(entry, Decimal("0.010"), options);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(orders_when_persisted, 0u);
  EXPECT_EQ(intents[0].size(), 28u);
  EXPECT_TRUE(intents[0].starts_with(executor.prefix() + "e"));
  // The quantity comes back as text with its trailing zero, so this comparison is on the formatted
  // string and not on the number.
  EXPECT_EQ(result.quantity, "0.010");
  const auto posted = venue.requests_to("POST", "/fapi/v1/order");
  ASSERT_EQ(posted.size(), 1u);
  // GTX is the post-only time in force on Binance: the order is rejected if it would trade at
  // once, which keeps the entry on the maker fee used for sizing.
  EXPECT_EQ(posted[0].param("timeInForce"), "GTX");
  EXPECT_EQ(posted[0].param("price"), "49000.00");  // the tick 0.10 has two places
  EXPECT_EQ(posted[0].param("newClientOrderId"), intents[0]);

  // A second entry finds its own order resting and sends nothing.
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.010"), persisting(intents)); }),
            "Symbol is no longer flat; no duplicate entry was submitted");
  EXPECT_EQ(count("POST", "/fapi/v1/order"), 1u);
}

// Each refusal must come before the order is posted and before an intent is saved. An intent
// without an order would later send recovery looking for something that never existed.
TEST_F(BinanceLimit, RefusalsSendNothing) {
  const TradePlan entry = plan("LONG", "LIMIT", "49000", "48000", "52000");
  // Default options carry no persist callback, and the executor will not trade without one.
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.010"), LimitSubmitOptions{}); }),
            "A durable exchange order intent is required");
  LimitSubmitOptions failing;
  // An error from the callback reaches the caller unchanged and stops the submission, since an
  // order whose id could not be saved must not be sent.
  failing.persist_intent = [](const std::string&) { throw Error("disk full"); };
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.010"), failing); }), "disk full");
  // submit does not round. 0.0105 is off the 0.001 step, so the caller must have run the quantity
  // through sizing first.
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.0105"), persisting(intents)); }),
            "Invalid exchange quantity increment");
  // The stop at 50000 is above a long entry at 49000, so it could not protect the position.
  EXPECT_EQ(error_of([&] { executor.submit(plan("LONG", "LIMIT", "49000", "50000", "52000"), Decimal("0.01"),
                                           persisting(intents)); }),
            "Invalid entry protection geometry");
  LimitSubmitOptions test_run = persisting(intents);
  test_run.startup_test = true;
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.010"), test_run); }), "即时链路测试仅允许测试网/模拟盘");

  // A resting order of the user is enough to make the symbol count as not flat, even though it
  // carries no prefix of the executor.
  venue.add_user_order("BTCUSDT", "BUY", "40000", "0.01");
  EXPECT_EQ(error_of([&] { executor.submit(entry, Decimal("0.010"), persisting(intents)); }),
            "Symbol is no longer flat; no duplicate entry was submitted");
  EXPECT_EQ(count("POST", "/fapi/v1/order"), 0u);
  EXPECT_TRUE(intents.empty());
}

// Each entry type has its own test against the current book, and all of them run before the intent
// is saved.
TEST_F(BinanceLimit, LiveBookGuardsEachFamily) {
  // Book 50000.00 / 50000.10.
  EXPECT_EQ(error_of([&] { executor.submit(plan("LONG", "LIMIT", "50000.1", "49000", "52000"), Decimal("0.01"),
                                           persisting(intents)); }),
            "LIMIT entry has crossed the live book; reanalysis required");
  // The bid already stands at the short's trigger of 50000, so the breakout has happened and the
  // order would fire straight away.
  EXPECT_EQ(error_of([&] { executor.submit(plan("SHORT", "STOP_MARKET", "50000", "51000", "48000"), Decimal("0.01"),
                                           persisting(intents)); }),
            "STOP trigger has already crossed the live book; reanalysis required");
  // The stop distance is 90, so the reserve is 9 and the highest entry the sizing covers is 49999.
  // The ask of 50000.10 is past it, and filling there would exceed the planned risk.
  EXPECT_EQ(error_of([&] { executor.submit(plan("LONG", "MARKET", "49990", "49900", "52000"), Decimal("0.01"),
                                           persisting(intents)); }),
            "Market entry moved beyond the reserved execution buffer");
  EXPECT_TRUE(intents.empty());
  executor.submit(plan("LONG", "LIMIT", "50000.0", "49000", "52000"), Decimal("0.01"), persisting(intents));
  EXPECT_EQ(intents.size(), 1u);
}

// A quote is accepted from 15 s old up to 5 s ahead, both ends included, measured on the venue's
// clock and not the local one.
TEST_F(BinanceLimit, QuoteAgeOnTheVenueClock) {
  // Queues one replacement ticker reply with the given stamp and reads it straight away, so each
  // call tests exactly one age.
  auto quote_at = [&](std::int64_t ms) {
    Json body = {{"symbol", "BTCUSDT"}, {"bidPrice", "50000.00"}, {"askPrice", "50000.10"}, {"time", ms}};
    venue.add_fault("/fapi/v1/ticker/bookTicker", FakeResponse::json(body.dump()));
    return error_of([&] { executor.live_quote(); });
  };
  // The same instant as the fixture's clock, in milliseconds.
  const std::int64_t now = 1700000000000;
  const std::string stale = "Exchange quote is stale or belongs to another instrument";
  EXPECT_EQ(quote_at(now - 16000), stale);
  EXPECT_EQ(quote_at(now + 6000), stale);
  EXPECT_EQ(quote_at(now - 15000), "<no error>");
  EXPECT_EQ(quote_at(now + 5000), "<no error>");
  // The venue runs 100 s ahead: its own fresh stamp is accepted through the client's offset.
  venue.set_server_time_ms(now + 100000);
  // Without this sync the next stamp would look 100 s ahead of the client, far beyond the 5 s
  // allowed.
  api.sync_time();
  EXPECT_EQ(quote_at(now + 100000), "<no error>");
  // The stamp is fresh here, so the refusal can come from the wrong symbol alone.
  Json other = {{"symbol", "ETHUSDT"}, {"bidPrice", "1"}, {"askPrice", "2"}, {"time", now + 100000}};
  venue.add_fault("/fapi/v1/ticker/bookTicker", FakeResponse::json(other.dump()));
  EXPECT_EQ(error_of([&] { executor.live_quote(); }), stale);
}

// An unknown own id gives a NOT_FOUND status rather than an exception, so a caller can tell a
// missing order from a failed request.
TEST_F(BinanceLimit, EntryStatusByClientId) {
  EXPECT_EQ(executor.entry_status(executor.prefix() + "e0123456789abcdef"), Json({{"status", "NOT_FOUND"}}));
  EXPECT_EQ(executor.entry_status(executor.prefix() + "eg0123456789abcdef"), Json({{"status", "NOT_FOUND"}}));
  LimitExchangeExecutor swing{api, "binance", "BTCUSDT", "acct", options_for(clock, "swing")};
  // An id with another prefix throws instead of reporting NOT_FOUND, because that answer could be
  // taken as proof that the order does not exist.
  EXPECT_EQ(error_of([&] { executor.entry_status(swing.new_id("e")); }),
            "Order intent belongs to another exchange context");

  executor.submit(plan("LONG", "LIMIT", "49000", "48000", "52000"), Decimal("0.010"), persisting(intents));
  EXPECT_EQ(executor.entry_status(intents[0])["status"], "NEW");
  venue.fill_order(intents[0], "0.004");
  Json partial = executor.entry_status(intents[0]);
  EXPECT_EQ(partial["status"], "PARTIALLY_FILLED");
  // The executed quantity is the total filled so far, reported while the rest of the order still
  // works.
  EXPECT_EQ(partial["executedQty"], "0.004");
  venue.fill_order(intents[0]);
  EXPECT_EQ(executor.entry_status(intents[0])["status"], "FILLED");
}

// A trigger entry lives as two orders: the conditional parent and, once fired, the child that
// fills. entry_status follows the same intent id from one to the other.
TEST_F(BinanceLimit, TriggerEntryReportsParentThenChild) {
  executor.submit(plan("LONG", "STOP_MARKET", "50100", "49500", "52000"), Decimal("0.010"), persisting(intents));
  const auto posted = venue.requests_to("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].param("workingType"), "CONTRACT_PRICE");
  EXPECT_EQ(posted[0].param("clientAlgoId"), intents[0]);
  EXPECT_EQ(posted[0].param("triggerPrice"), "50100.00");

  Json waiting = executor.entry_status(intents[0]);
  EXPECT_EQ(waiting["status"], "NEW");
  EXPECT_EQ(waiting["executedQty"], "0");
  // The flag tells callers whether the row describes the parent or the child; it turns false once
  // the child is reported.
  EXPECT_EQ(waiting["_algo"], true);
  venue.trigger_algo_order(intents[0]);
  // After the first trigger call the parent has fired but its child cannot be reported yet. This
  // state is separate so that a caller neither treats the entry as waiting nor as gone.
  EXPECT_EQ(executor.entry_status(intents[0])["status"], "TRIGGER_SETTLING");
  const std::int64_t child = venue.trigger_algo_order(intents[0]);
  Json filled = executor.entry_status(intents[0]);
  EXPECT_EQ(filled["status"], "FILLED");
  EXPECT_EQ(filled["orderId"], std::to_string(child));
  // The row carries the child's order id but still the client id of the intent, so callers can
  // keep matching on the id they saved.
  EXPECT_EQ(filled["clientOrderId"], intents[0]);
  EXPECT_EQ(filled["_algo"], false);
  // The fired parent alone proves the own fill while the child cannot be read.
  venue.add_fault("/fapi/v1/order?orderId=" + std::to_string(child),
                  FakeResponse::json(R"({"code":-1001,"msg":"Internal error"})", 500), std::nullopt, -1);
  // A failed child lookup has to surface as an error. Falling back to the parent's row would hide
  // a position that may already be open.
  EXPECT_NE(error_of([&] { executor.entry_status(intents[0]); }), "<no error>");
  // fired_entry gets side, quantity and child id while the child lookup is still failing, which
  // gives the caller a second way to establish what was bought.
  EXPECT_EQ(executor.fired_entry(intents[0]),
            (Json{{"side", "BUY"}, {"quantity", "0.010"}, {"child_order_id", std::to_string(child)}}));
}

// Three rows must be refused: another profile's order, a user's order, and an order with the right
// prefix on another symbol. The request count stays the same, so the decision uses the row alone.
TEST_F(BinanceLimit, CancelRefusesForeignRowsWithoutARequest) {
  const std::size_t before = venue.requests().size();
  LimitExchangeExecutor swing{api, "binance", "BTCUSDT", "acct", options_for(clock, "swing")};
  for (const Json& row : {Json{{"orderId", "1"}, {"clientOrderId", swing.new_id("e")}, {"symbol", "BTCUSDT"}},
                          Json{{"orderId", "2"}, {"clientOrderId", "web_user"}},
                          Json{{"orderId", "3"}, {"clientOrderId", executor.new_id("t")}, {"symbol", "ETHUSDT"}}}) {
    EXPECT_EQ(error_of([&] { executor.cancel(row); }), "Refusing to cancel another strategy's order");
  }
  EXPECT_EQ(venue.requests().size(), before);
  // Completeness is judged by ids alone: an own stop and an own take-profit, covering or not.
  const Json stop = {{"clientAlgoId", executor.new_id("sr")}, {"side", "BUY"}};
  const Json take = {{"clientOrderId", executor.new_id("t")}, {"symbol", "BTCUSDT"}};
  EXPECT_TRUE(executor.has_complete_protection({stop, take}));
  // The other profile's take-profit does not complete this executor's protection, even though the
  // own stop is present.
  EXPECT_FALSE(executor.has_complete_protection({stop, Json{{"clientOrderId", swing.new_id("t")}}}));
}

// A wrong account mode is reported with instructions and left as it is, since switching it would
// affect the user's other trading.
TEST_F(BinanceLimit, InstrumentChecksNeverChangeTheAccount) {
  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }), "<no error>");
  venue.set_dual_side(true);
  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }),
            "币安纯Qorv交易要求单向持仓；请在合约设置切换，软件不会自动改账户模式");
  EXPECT_EQ(count("POST", "/fapi/v1/positionSide/dual"), 0u);
  // The two-way mode is still on at this point, so the message below also shows that the contract
  // is checked before the position mode.
  venue.set_symbols(Json::array({brightloom::testing::binance_symbol_row("BTCUSDT", "PERPETUAL", "SETTLING")}));
  executor.refresh_rules();
  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }), "Selected linear perpetual is not currently tradable");
}

// Quote, rule and filter calls run from two threads while this thread refreshes the same executor.
// The value of the test is greatest under a race detector, as the checks themselves compare stable
// values.
TEST_F(BinanceLimit, AnalysisThreadsReadQuotesAndRulesWhileTheLoopRefreshes) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  // Read once before the threads start and only read afterwards, so sharing it needs no lock.
  const std::vector<Json> orders = executor.snapshot().second;
  std::atomic<int> quotes{0};
  std::vector<std::thread> analysis;
  for (int t = 0; t < 2; ++t) {
    analysis.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (executor.live_quote().ask > 0) ++quotes;
        EXPECT_EQ(executor._protective(orders, "s").size(), 1u);
        // The tick must stay 0.1 at any moment, including in the middle of a refresh; a half
        // replaced rule set would show up here.
        EXPECT_EQ(tick_size(executor.rules()), Decimal("0.1"));
      }
    });
  }
  for (int i = 0; i < 15; ++i) {
    executor.refresh_rules();
    executor.snapshot();
  }
  // Join first: the threads use locals of this function by reference, and the total of 2 x 15 = 30
  // is final only after both have ended.
  for (std::thread& thread : analysis) thread.join();
  EXPECT_EQ(quotes.load(), 30);
}

// Protection ------------------------------------------------------------------------------------

TEST_F(BinanceLimit, StopNeverLoosensAndMovesOnlyAfterProof) {
  venue.add_user_order("BTCUSDT", "SELL", "120", "8");  // a user's order stays untouched
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  auto [positions, orders] = executor.ensure_protection(plan("LONG", "LIMIT", "100", "94", "110"), std::nullopt);
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(venue.algo_orders()[0]["triggerPrice"], "95.00");
  // The user's sell comes first and the executor's new take-profit second, hence index 1 on the
  // next line.
  ASSERT_EQ(venue.open_orders().size(), 2u);
  EXPECT_EQ(venue.open_orders()[1]["origQty"], "8");
  EXPECT_TRUE(executor.has_complete_protection(orders));

  // Drops the requests of the first call, so the sequence below holds just the move from 95 to 96.
  venue.clear_requests();
  executor.ensure_protection(plan("LONG", "LIMIT", "100", "96", "110"), std::nullopt);
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(venue.algo_orders()[0]["triggerPrice"], "96.00");
  std::vector<std::string> sequence;
  for (const auto& call : venue.requests()) {
    if (call.request.path == "/fapi/v1/algoOrder" || call.request.path == "/fapi/v1/openAlgoOrders") {
      sequence.push_back(call.request.method + " " + call.request.path);
    }
  }
  const auto placed = std::find(sequence.begin(), sequence.end(), "POST /fapi/v1/algoOrder");
  const auto cancelled = std::find(sequence.begin(), sequence.end(), "DELETE /fapi/v1/algoOrder");
  ASSERT_NE(placed, sequence.end());
  ASSERT_NE(cancelled, sequence.end());
  // Searches only the stretch between the new stop's placement and the old one's removal. Without
  // a listing there, the old stop could be removed while the new one is not known to exist.
  EXPECT_NE(std::find(placed, cancelled, "GET /fapi/v1/openAlgoOrders"), cancelled);  // proven in between
}

// An amended quantity is the order's total and includes what has already filled. The position is 8
// and 2 have filled, so 10 is sent; sending 8 would leave 6 working against a position of 8.
TEST_F(BinanceLimit, TakeProfitAmendedToPositionPlusFilled) {
  venue.set_position("BTCUSDT", "10", "100");
  executor._place_protection(position(), "t", Decimal(110));
  const std::string take_id = text(venue.open_orders()[0]["orderId"]);
  venue.fill_order(take_id, "2");  // position 8, take-profit 2 of 10 filled
  ASSERT_EQ(venue.position_amount("BTCUSDT"), "8");
  // With a fitting stop already in place, the take-profit is the one thing ensure_protection has
  // to change.
  executor._place_protection(position(), "s", Decimal(95));
  executor.ensure_protection(plan("LONG", "LIMIT", "100", "95", "112"), std::nullopt);
  const auto amended = venue.requests_to("PUT", "/fapi/v1/order");
  ASSERT_EQ(amended.size(), 1u);
  EXPECT_EQ(amended[0].param("quantity"), "10.000");
  EXPECT_EQ(amended[0].param("price"), "112.00");
  EXPECT_EQ(amended[0].param("side"), "SELL");
  ASSERT_EQ(venue.open_orders().size(), 1u);
  // The same order id shows that the order was amended in place and not cancelled and placed
  // again.
  EXPECT_EQ(text(venue.open_orders()[0]["orderId"]), take_id);
}

// Both take-profits cover the position of 8. One has to go, and the later one stays, so at no
// point is the position without a take-profit.
TEST_F(BinanceLimit, DuplicateTakeProfitsLeaveTheLastCoveringOne) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  executor._place_protection(position(), "t", Decimal(110));
  executor._place_protection(position(), "t", Decimal(110));
  const std::string last = text(venue.open_orders()[1]["orderId"]);
  executor.ensure_protection(plan("LONG", "LIMIT", "100", "95", "110"), std::nullopt);
  ASSERT_EQ(venue.open_orders().size(), 1u);
  EXPECT_EQ(text(venue.open_orders()[0]["orderId"]), last);
}

TEST_F(BinanceLimit, PositionClosingDuringProofEndsQuietly) {
  venue.set_position("BTCUSDT", "8", "100");
  // Taken before the fault is set, so ensure_protection starts from a position that the following
  // reads no longer show.
  VenueSnapshot held = executor.snapshot();
  venue.add_fault("/fapi/v2/positionRisk", FakeResponse::json("[]"), std::nullopt, -1);
  auto [positions, orders] = executor.ensure_protection(plan("LONG", "LIMIT", "100", "95", "110"), held);
  // An empty position list is the normal result here. A closed position needs no stop, so the
  // missing proof is not treated as a failure.
  EXPECT_TRUE(positions.empty());
  EXPECT_EQ(venue.algo_orders().size(), 1u);  // the stop was sent; the proof saw the symbol flat
}

TEST_F(BinanceLimit, UnprovenStopFails) {
  venue.set_position("BTCUSDT", "8", "100");
  // The listing stays empty however often it is read. An accepted placement is not proof by
  // itself; the stop has to appear among the open orders, or the call throws.
  venue.add_fault("/fapi/v1/openAlgoOrders", FakeResponse::json("[]"), std::nullopt, -1);
  EXPECT_EQ(error_of([&] { executor.ensure_protection(plan("LONG", "LIMIT", "100", "95", "110"), std::nullopt); }),
            "Protective order publication is not yet confirmed");
}

// The caller passes in the position and orders it saw, and the result lists the protection before
// and after the move under "old" and "new".
TEST_F(BinanceLimit, ModifyProtectionProvesBeforeCancelling) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  auto [positions, orders] = executor.snapshot();
  EXPECT_EQ(error_of([&] { executor.modify_protection(positions[0], orders, "CANCEL", Decimal(96)); }),
            "Unsupported protection action");
  // There is no take-profit yet. Moving means replacing an existing own order, so this action does
  // not create the first one.
  EXPECT_EQ(error_of([&] { executor.modify_protection(positions[0], orders, "MOVE_TP", Decimal(120)); }),
            "Original owned protection is missing");
  // A looser stop is raised to the one already there: the new Binance stop sits at 95 too, and
  // both cover exactly, so neither is cancelled.
  Json kept = executor.modify_protection(positions[0], orders, "MOVE_STOP", Decimal(90));
  EXPECT_EQ(kept["new"].size(), 2u);
  EXPECT_EQ(venue.algo_orders()[1]["triggerPrice"], "95.00");
  // The previous move added a stop, so the snapshot must be read again; the old list would leave
  // that stop out of the replacement.
  auto fresh = executor.snapshot();
  venue.clear_requests();
  Json moved = executor.modify_protection(fresh.first[0], fresh.second, "MOVE_STOP", Decimal(97));
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(venue.algo_orders()[0]["triggerPrice"], "97.00");
  EXPECT_EQ(moved["old"].size(), 2u);
  // The venue holds one close-position stop per direction: the new stop is sized to the position,
  // and the position has a stop at every request of the move.
  EXPECT_EQ(decimal::format(decimal::parse(text(venue.algo_orders()[0]["quantity"]))), "8");
  EXPECT_EQ(venue.algo_orders()[0]["reduceOnly"], true);
  for (const auto& call : venue.requests()) {
    EXPECT_TRUE(call.unprotected.empty()) << call.request.method << " " << call.request.path;
  }
}

// The client id of a recovery stop identifies the fill, the size and the stop price. Repeating a
// recovery after a restart therefore finds the existing stop instead of stacking another.
TEST_F(BinanceLimit, RecoveryStopIsIdempotentPerFillSizeAndStop) {
  const TradePlan entry = plan("LONG", "LIMIT", "49000", "48000", "52000");
  executor.submit(entry, Decimal("0.010"), persisting(intents));
  venue.fill_order(intents[0]);
  const Json pending = {{"client_id", intents[0]}};
  executor.recover_stop(pending, entry);
  executor.recover_stop(pending, entry);
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_TRUE(text(venue.algo_orders()[0]["clientAlgoId"]).starts_with(executor.prefix() + "sr"));
  // One placement for two calls: the second call recognised the stop and sent nothing.
  EXPECT_EQ(count("POST", "/fapi/v1/algoOrder"), 1u);
  // A stop price of 48100 instead of 48000 makes it a different recovery stop. It is added beside
  // the first, which stays.
  executor.recover_stop(pending, plan("LONG", "LIMIT", "49000", "48100", "52000"));
  EXPECT_EQ(venue.algo_orders().size(), 2u);

  // The user added as much again: the recovery keeps the own part's stop and covers nothing more.
  venue.set_position("BTCUSDT", "0.020", "49000");
  EXPECT_TRUE(executor.recover_stop(pending, entry));
  // Still two placements. The position is 0.020 but the entry filled 0.010, and a stop for 0.010
  // at 48000 is already there.
  EXPECT_EQ(count("POST", "/fapi/v1/algoOrder"), 2u);
  for (const Json& row : venue.algo_orders()) {
    EXPECT_EQ(decimal::parse(text(row["quantity"])), decimal::parse("0.010")) << row.dump();
    EXPECT_NE(loose::text(loose::member(row, "closePosition")), "true");
  }
  // No fill at all: nothing of the position is the program's.
  EXPECT_EQ(error_of([&] { executor.recover_stop({{"client_id", executor.prefix() + "e00000000000000aa"}}, entry); }),
            "Recovery cannot prove position ownership");
}

// The position is 11, of which 8 belong to the program. A close-position stop would sell all 11,
// so it is replaced by a reduce-only stop for 8.
TEST_F(BinanceLimit, BesideTheUsersVolumeProtectionIsSizedToTheOwnPart) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));  // the close-position form, wholly own
  executor._place_protection(position(), "t", Decimal(110));
  venue.set_position("BTCUSDT", "11", "100");  // the user adds 3
  const TradePlan held = plan("LONG", "LIMIT", "100", "95", "110");
  auto [positions, orders] = executor.ensure_protection(held, std::nullopt, Decimal(8));
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  const Json stop = venue.algo_orders()[0];
  EXPECT_NE(loose::text(loose::member(stop, "closePosition")), "true");
  EXPECT_EQ(decimal::parse(text(stop["quantity"])), Decimal(8));
  EXPECT_EQ(loose::text(loose::member(stop, "reduceOnly")), "true");
  ASSERT_EQ(venue.open_orders().size(), 1u);
  EXPECT_EQ(decimal::parse(text(venue.open_orders()[0]["origQty"])), Decimal(8));
  EXPECT_TRUE(venue.requests_to("PUT", "/fapi/v1/order").empty());  // the take-profit already fits
  // The whole-position test would take the user's part too; the own part's test does not.
  const Json part = executor.own_part(positions[0], Decimal(8));
  // The flag marks a row cut down to the own share, and _covers then accepts a stop sized to that
  // share.
  EXPECT_EQ(part["_partial"], true);
  EXPECT_TRUE(executor._covers(listed_stop(), part, "s", Decimal(95)));
  // When the own share equals the whole position the row comes back unchanged, without the flag.
  EXPECT_EQ(executor.own_part(positions[0], Decimal(11)), positions[0]);
  for (const auto& call : venue.requests_to("POST", "/fapi/v1/order")) EXPECT_NE(call.param("type"), "MARKET");
}

// The first stop placement is answered with an error saying that a close-position order already
// exists. The executor falls back to a reduce-only stop for the full 8 and does not react by
// closing the position.
TEST_F(BinanceLimit, RefusedCloseStopIsPlacedSizedAndNothingIsClosed) {
  venue.set_position("BTCUSDT", "8", "100");
  venue.add_fault("/fapi/v1/algoOrder",
                  FakeResponse::json(R"({"code":-4130,"msg":"An open stop or take profit order with GTE and closePosition in the direction is existing."})",
                                     400));
  executor.ensure_protection(plan("LONG", "LIMIT", "100", "95", "110"), std::nullopt);
  // Two requests: the refused one and the sized one that follows.
  ASSERT_EQ(count("POST", "/fapi/v1/algoOrder"), 2u);
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(decimal::parse(text(venue.algo_orders()[0]["quantity"])), Decimal(8));
  EXPECT_EQ(loose::text(loose::member(venue.algo_orders()[0], "reduceOnly")), "true");
  EXPECT_EQ(decimal::parse(venue.position_amount("BTCUSDT")), Decimal(8));
  for (const auto& call : venue.requests_to("POST", "/fapi/v1/order")) EXPECT_NE(call.param("type"), "MARKET");
}

// The caller supplies a function that works out the own share from the venue's current data, so a
// change of the position during the exit cannot enlarge the close.
TEST_F(BinanceLimit, ExitClosesNoMoreThanTheOwnQuantity) {
  venue.add_user_order("BTCUSDT", "SELL", "130", "1");
  venue.set_position("BTCUSDT", "5", "100");
  executor._place_protection(position(), "s", Decimal(95));
  executor._place_protection(position(), "t", Decimal(110));
  venue.set_position("BTCUSDT", "8", "100");  // the user adds 3 right after the engine read its 5
  // The own part: 5 less what the own closes filled, as the venue reports them.
  std::vector<std::string> sent_ids;
  executor.set_send_recorder(
      [&](const LimitExchangeExecutor::OwnSend& send, LimitExchangeExecutor::SendStage stage, const Json&) {
        // Ids are noted at the sending stage, before the outcome is known, so a close whose reply
        // is lost still counts when own_of asks the venue for its fill.
        if (stage == LimitExchangeExecutor::SendStage::sending) sent_ids.push_back(send.client_id);
      });
  const auto own_of = [&](const Json&, const std::vector<Json>&) {
    Decimal own = 5;
    for (const std::string& id : sent_ids) {
      // Only ids with the "c" tag are closes. Once the close of 5 has filled, the own share is 5 -
      // 5 = 0, and no second close follows.
      if (id.starts_with(executor.prefix() + "c")) own -= decimal::parse(text(executor.order_status(id)["executedQty"]));
    }
    return LimitExchangeExecutor::OwnAmounts{own, own};
  };
  Json closed = executor.close_all("exit", std::nullopt, own_of, "LONG");
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(closed["own_closed"], true);
  // The own part is closed, but 3 of the user's remain, so the symbol as a whole is not flat.
  // Callers must not read own_closed as flat.
  EXPECT_EQ(closed["verified_flat"], false);
  EXPECT_EQ(decimal::parse(venue.position_amount("BTCUSDT")), Decimal(3));
  const auto markets = venue.requests_to("POST", "/fapi/v1/order");
  std::size_t sent = 0;
  for (const auto& call : markets) {
    if (call.param("type") != "MARKET") continue;
    ++sent;
    EXPECT_EQ(decimal::parse(call.param("quantity").value_or("0")), Decimal(5));
    EXPECT_EQ(call.param("reduceOnly"), "true");
    EXPECT_TRUE(call.param("newClientOrderId").value_or("").starts_with(executor.prefix() + "c"));
  }
  EXPECT_EQ(sent, 1u);
  // The own stop and take-profit, sized to the closed part, would now act on the user's volume.
  EXPECT_TRUE(venue.algo_orders().empty());
  ASSERT_EQ(venue.open_orders().size(), 1u);
  EXPECT_EQ(venue.open_orders()[0]["clientOrderId"], "web_user");
  // Wholly own: the whole position is closed and verified flat as before.
  venue.set_position("BTCUSDT", "2", "100");
  EXPECT_EQ(executor.close_all("exit", std::nullopt)["verified_flat"], true);
  EXPECT_EQ(decimal::parse(venue.position_amount("BTCUSDT")), Decimal(0));
}

// Cleanup has to read the position again just before cancelling. The first read says flat and the
// later ones show 1.000, which needs its protection, so nothing may be removed.
TEST_F(BinanceLimit, OrphanCleanupStopsWhenAPositionAppears) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  executor._place_protection(position(), "t", Decimal(110));
  venue.set_position("BTCUSDT", "0", "0");
  venue.clear_requests();
  Json appeared = Json::array({Json{{"symbol", "BTCUSDT"}, {"positionAmt", "1.000"}, {"positionSide", "BOTH"},
                                    {"entryPrice", "100"}, {"unRealizedProfit", "0"}}});
  venue.add_fault("/fapi/v2/positionRisk", FakeResponse::json("[]"));
  venue.add_fault("/fapi/v2/positionRisk", FakeResponse::json(appeared.dump()), std::nullopt, -1);
  FlatCleanup result = executor.cleanup_flat_protection();
  EXPECT_FALSE(result.clean);
  EXPECT_EQ(result.positions.size(), 1u);
  EXPECT_EQ(count("DELETE", "/fapi/v1/algoOrder") + count("DELETE", "/fapi/v1/order"), 0u);
  // With the faults gone the symbol really is flat, and the same call removes the leftover stop
  // and take-profit.
  venue.clear_faults();
  FlatCleanup clean = executor.cleanup_flat_protection();
  EXPECT_TRUE(clean.clean);
  EXPECT_TRUE(venue.algo_orders().empty());
  EXPECT_TRUE(venue.open_orders().empty());
}

// The entry has filled 0.004 of 0.010 and the order endpoint fails, so the remaining 0.006 cannot
// be cancelled or ruled out. Closing now could leave a new position if the rest filled afterwards,
// so the exit throws first.
TEST_F(BinanceLimit, ExitWithAStuckEntrySendsNoClose) {
  executor.submit(plan("LONG", "LIMIT", "49000", "48000", "52000"), Decimal("0.010"), persisting(intents));
  venue.fill_order(intents[0], "0.004");
  venue.add_fault("/fapi/v1/order", FakeResponse::json(R"({"code":-1001,"msg":"Internal error"})", 500),
                  std::nullopt, -1);
  EXPECT_NE(error_of([&] { executor.close_all("exit"); }), "<no error>");
  for (const auto& call : venue.requests_to("POST", "/fapi/v1/order")) {
    EXPECT_NE(call.param("type"), "MARKET");
  }
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0.004");
}

// Without a function for the own share, the exit closes the whole position, then removes the own
// protection. The user's resting buy neither blocks the exit nor gets cancelled.
TEST_F(BinanceLimit, ExitClosesAndVerifiesFlat) {
  venue.add_user_order("BTCUSDT", "BUY", "100", "1");
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  executor._place_protection(position(), "t", Decimal(110));
  Json closed = executor.close_all("exit");
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(closed["verified_flat"], true);
  EXPECT_EQ(venue.position_amount("BTCUSDT"), "0");
  EXPECT_TRUE(venue.algo_orders().empty());
  ASSERT_EQ(venue.open_orders().size(), 1u);  // the user's order only
  EXPECT_EQ(venue.open_orders()[0]["clientOrderId"], "web_user");
}

TEST_F(BinanceLimit, ExitKeepingOrphansStillReportsFlat) {
  venue.set_position("BTCUSDT", "8", "100");
  executor._place_protection(position(), "s", Decimal(95));
  executor._place_protection(position(), "t", Decimal(110));
  venue.set_position("BTCUSDT", "0", "0");
  // The second argument keeps the leftover protection. "closed" is false because there was no
  // position to close, while "verified_flat" still reports the state of the symbol.
  Json result = executor.close_all("exit", false);
  EXPECT_EQ(result["verified_flat"], true);
  EXPECT_EQ(result["closed"], false);
  EXPECT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(venue.open_orders().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// OKX.

struct OkxLimit : ::testing::Test {
  // Built in the same order as the Binance fixture for the same reason: the client refers to the
  // venue, the clock and the limits, and the executor to the client.
  brightloom::testing::ScopedNoProxy no_proxy;
  FakeOkxSwap venue{1};
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  OKXSwapAPI api{std::string(FakeOkxSwap::kApiKey), std::string(FakeOkxSwap::kSecret),
                 std::string(FakeOkxSwap::kPassphrase), false, "global", venue.client_options(&clock, &limits)};
  LimitExchangeExecutor executor{api, "okx", "BTC-USDT-SWAP", "acct", options_for(clock)};
  std::vector<std::string> intents;

  void TearDown() override {
    // Cancels and amendments name only own orders.
    std::map<std::string, std::string> clients;
    for (const Json& list : {venue.pending_orders(), venue.algo_orders(), venue.finished_orders()}) {
      for (const Json& row : list) {
        // A row may lack a client id, and the empty default then fails the prefix check below.
        if (row.contains("ordId")) clients[text(row["ordId"])] = text(row.value("clOrdId", Json("")));
        if (row.contains("algoId")) clients[text(row["algoId"])] = text(row.value("algoClOrdId", Json("")));
      }
    }
    for (const auto& call : venue.requests()) {
      const std::string& path = call.request.path;
      if (path != "/api/v5/trade/cancel-order" && path != "/api/v5/trade/amend-order" &&
          path != "/api/v5/trade/cancel-algos" && path != "/api/v5/trade/amend-algos") {
        continue;
      }
      // Some of these endpoints take an array of orders and others a single object, so the body is
      // unwrapped before its id is read.
      const Json& item = call.body.is_array() ? call.body[0] : call.body;
      const std::string id = text(item.contains("algoId") ? item["algoId"] : item["ordId"]);
      EXPECT_TRUE(clients[id].starts_with(executor.prefix())) << path << " " << id;
    }
  }
  Json position() { return executor.snapshot().first.at(0); }
};

TEST_F(OkxLimit, EntryStatusAndTriggerSettling) {
  EXPECT_EQ(executor.entry_status(executor.prefix() + "e0123456789abcdef"), Json({{"status", "NOT_FOUND"}}));
  EXPECT_EQ(executor.entry_status(executor.prefix() + "eg0123456789abcdef"), Json({{"status", "NOT_FOUND"}}));

  executor.submit(plan("LONG", "STOP_MARKET", "65100", "64000", "68000"), Decimal("1"), persisting(intents));
  const auto posted = venue.requests_to("POST", "/api/v5/trade/order-algo");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body["ordType"], "trigger");
  EXPECT_EQ(posted[0].body["triggerPxType"], "last");
  // On OKX an order price of -1 means that the triggered order goes out at market.
  EXPECT_EQ(posted[0].body["orderPx"], "-1");
  EXPECT_EQ(posted[0].body["algoClOrdId"], intents[0]);
  Json waiting = executor.entry_status(intents[0]);
  // Waiting reads LIVE here and NEW on Binance, so callers have to accept both words for an
  // untouched entry.
  EXPECT_EQ(waiting["status"], "LIVE");
  EXPECT_EQ(waiting["executedQty"], "0");
  venue.trigger_algo(intents[0]);
  EXPECT_EQ(executor.entry_status(intents[0])["status"], "TRIGGER_SETTLING");
  // The second trigger call yields the child order, as on the Binance fake; until then the status
  // stays at TRIGGER_SETTLING.
  const std::string child = venue.trigger_algo(intents[0]);
  Json filled = executor.entry_status(intents[0]);
  EXPECT_EQ(filled["orderId"], child);
  EXPECT_EQ(filled["state"], "filled");
  EXPECT_EQ(filled["accFillSz"], "1.00");
  EXPECT_EQ(filled["clientOrderId"], intents[0]);
  EXPECT_EQ(executor.fired_entry(intents[0])["side"], "BUY");
  // Compared as a number because the venue's text may carry trailing zeros, as in "1.00" above.
  EXPECT_EQ(decimal::parse(text(executor.fired_entry(intents[0])["quantity"])), Decimal(1));
}

TEST_F(OkxLimit, PostOnlyEntryAndPartialFill) {
  executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), Decimal("3"), persisting(intents));
  const auto posted = venue.requests_to("POST", "/api/v5/trade/order");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body["ordType"], "post_only");
  EXPECT_EQ(posted[0].body["px"], "64000.0");
  EXPECT_EQ(posted[0].body["posSide"], "net");
  const std::string ord = text(venue.pending_orders()[0]["ordId"]);
  venue.fill_order_partially(ord, "1");
  Json partial = executor.entry_status(intents[0]);
  EXPECT_EQ(partial["state"], "partially_filled");
  EXPECT_EQ(partial["accFillSz"], "1");
  // Cancelling the working rest of the entry.
  EXPECT_EQ(executor.cancel_pending_entries(Json{{"client_id", intents[0]}}).size(), 1u);
  EXPECT_TRUE(venue.pending_orders().empty());
}

// An oversized limit entry is refused rather than cut to the maximum of 5, and that maximum does
// not bind market entries.
TEST_F(OkxLimit, NativeSizeLimitAndInstrumentChecks) {
  venue.set_instrument_field("BTC-USDT-SWAP", "maxLmtSz", "5");
  executor.refresh_rules();
  // Rounds down to the 0.01 step, 4.999 to 4.99, before the size is sent.
  EXPECT_EQ(executor.entry_quantity(Decimal("4.999"), "LIMIT"), Decimal("4.99"));
  EXPECT_EQ(error_of([&] { executor.entry_quantity(Decimal(6), "LIMIT"); }),
            "Order quantity exceeds the instrument's native size limit");
  EXPECT_EQ(executor.entry_quantity(Decimal(6), "MARKET"), Decimal(6));

  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }), "<no error>");
  venue.set_position_mode("long_short_mode");
  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }),
            "OKX纯Qorv交易要求买卖/单向持仓模式(net_mode)，请在交易所合约设置切换");
  EXPECT_TRUE(venue.refused_setting_requests().empty());
  venue.set_instrument_field("BTC-USDT-SWAP", "ctType", "inverse");
  executor.refresh_rules();
  // The position mode is still the wrong one here, so this message shows that the contract type is
  // checked first.
  EXPECT_EQ(error_of([&] { executor.validate_instrument(); }),
            "请选择正常交易的线性永续合约；暂不支持现货、交割和币本位反向合约");
}

// OKX lets a stop be amended, so it keeps its ids and there is no moment with two stops or none. A
// looser plan, 59000 against 60000, sends no amendment.
TEST_F(OkxLimit, StopAmendedUnderTheSameId) {
  venue.set_position("BTC-USDT-SWAP", "8");
  executor._place_protection(position(), "s", Decimal(60000));
  executor._place_protection(position(), "t", Decimal(70000));
  const std::string algo = text(venue.algo_orders()[0]["algoId"]);
  const std::string client = text(venue.algo_orders()[0]["algoClOrdId"]);
  executor.ensure_protection(plan("LONG", "LIMIT", "65000", "59000", "70000"), std::nullopt);
  EXPECT_EQ(venue.requests_to("POST", "/api/v5/trade/amend-algos").size(), 0u);  // never loosened
  executor.ensure_protection(plan("LONG", "LIMIT", "65000", "61000", "70000"), std::nullopt);
  const auto amended = venue.requests_to("POST", "/api/v5/trade/amend-algos");
  ASSERT_EQ(amended.size(), 1u);
  EXPECT_EQ(amended[0].body["newSz"], "8");
  // A failed amendment must leave the old stop working; with this set to true the venue would
  // cancel it and the position would be unprotected.
  EXPECT_EQ(amended[0].body["cxlOnFail"], false);
  ASSERT_EQ(venue.algo_orders().size(), 1u);
  EXPECT_EQ(text(venue.algo_orders()[0]["algoId"]), algo);
  EXPECT_EQ(text(venue.algo_orders()[0]["algoClOrdId"]), client);
  EXPECT_EQ(venue.algo_orders()[0]["slTriggerPx"], "61000.0");
}

// Follows one position through entry, recovery, protection, take-profit move and exit, checking
// that each step reuses the orders of the one before.
TEST_F(OkxLimit, TakeProfitAmendAndRecovery) {
  executor.submit(plan("LONG", "LIMIT", "64000", "63000", "67000"), Decimal("8"), persisting(intents));
  venue.fill_order(text(venue.pending_orders()[0]["ordId"]));
  const TradePlan entry = plan("LONG", "LIMIT", "64000", "63000", "67000");
  executor.recover_stop(Json{{"client_id", intents[0]}}, entry);
  executor.recover_stop(Json{{"client_id", intents[0]}}, entry);
  EXPECT_EQ(venue.requests_to("POST", "/api/v5/trade/order-algo").size(), 1u);
  executor.ensure_protection(entry, std::nullopt);  // keeps the recovery stop, adds the take-profit
  executor.ensure_protection(plan("LONG", "LIMIT", "64000", "63000", "67500"), std::nullopt);
  const auto amended = venue.requests_to("POST", "/api/v5/trade/amend-order");
  ASSERT_EQ(amended.size(), 1u);
  // Nothing of the take-profit has filled, so the amended total is simply the position of 8.
  EXPECT_EQ(amended[0].body["newSz"], "8");
  EXPECT_EQ(amended[0].body["newPx"], "67500.0");
  Json result = executor.close_all("exit");
  EXPECT_EQ(result["verified_flat"], true);
  EXPECT_TRUE(venue.algo_orders().empty());
  EXPECT_TRUE(venue.pending_orders().empty());
}

}  // namespace
}  // namespace brightloom::qorv_exchange
