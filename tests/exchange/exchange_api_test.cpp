/*
 * Pins down how exchange requests are timed, throttled and read back. A frame ties a scope name to
 * a clock and a shared rate-limit table; budgets shorten its timeouts, and a throttled answer
 * closes its scope in the table until enough time has passed. Time moves only when a test advances
 * the fake clock, except for the network slots, which wait on the real one. The remaining tests
 * feed literal JSON and error texts to the shape checks, the row filter, the order ownership check
 * and the error code readers. Expected messages are compared in full, so rewording one breaks its
 * test.
 */
#include "brightloom/exchange/exchange_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <thread>

#include "support/fake_clock.h"

namespace brightloom {
namespace {

using testing::FakeClock;

// GoogleTest builds a new fixture for each test, so neither the time nor a closed scope carries
// over. Both frames use the same clock and table and differ just in scope name. Clock and table
// must stay declared above the frames, which are constructed from them.
struct Frame : ::testing::Test {
  FakeClock clock{1700000000.0};
  RateLimitTable limits;
  ExchangeRequestFrame frame{"binance", clock, limits};
  ExchangeRequestFrame testnet{"binance-testnet", clock, limits};
};

// The cast drops fractions of a second, so the date can lie up to one second before the given
// time. Day and month names come from the C locale, which is the English "C" locale unless the
// program changes it.
std::string http_date(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST_F(Frame, NestedBudgetsNeverExtendAndRestoreOnExit) {
  // With no budget open the requested timeout comes back unchanged.
  EXPECT_DOUBLE_EQ(_request_timeout(frame, 100), 100);
  {
    ExchangeRequestBudget outer(frame, 45);
    EXPECT_DOUBLE_EQ(_request_timeout(frame, 100), 45);
    EXPECT_DOUBLE_EQ(_request_timeout(frame, 12), 12);
    {
      ExchangeRequestBudget inner(frame, 6);
      EXPECT_DOUBLE_EQ(_request_timeout(frame, 100), 6);
      ExchangeRequestBudget longer(frame, 60);  // a nested budget keeps the earlier deadline
      EXPECT_DOUBLE_EQ(_request_timeout(frame, 100), 6);
    }
    // Both nested budgets have ended here, so the outer deadline of 45 s applies again.
    EXPECT_DOUBLE_EQ(_request_timeout(frame, 100), 45);
    // Exactly 45 s uses up the budget: zero seconds left already counts as spent and must throw,
    // not return a timeout of 0.
    clock.advance(std::chrono::seconds(45));
    try {
      _request_timeout(frame, 12);
      // FAIL records the failure and returns from the test, so the catch below cannot swallow it.
      FAIL() << "a spent budget must refuse";
    } catch (const ExchangeAPIError& error) {
      EXPECT_STREQ(error.what(), "本轮交易所请求已超时，将重新核对状态；不会重复提交订单");
    }
  }
  // The clock still stands 45 s later, but the spent budget ended with its block and no longer
  // limits the frame.
  EXPECT_DOUBLE_EQ(_request_timeout(frame, 12), 12);
}

TEST_F(Frame, BudgetBelongsToOneThread) {
  ExchangeRequestBudget budget(frame, 5);
  double other = 0;
  // The second thread uses the very same frame, so the 12 shows that the budget follows the thread
  // and not the frame. Joining before the read keeps the access to other free of a race.
  std::thread([&] { other = _request_timeout(frame, 12); }).join();
  EXPECT_DOUBLE_EQ(other, 12);
  EXPECT_DOUBLE_EQ(_request_timeout(frame, 12), 5);
}

TEST_F(Frame, BackOffDelays) {
  // Retry-After dates and ban stamps are wall-clock times, so the cases are built from epoch
  // seconds, while the table is asked in monotonic seconds.
  const double now = epoch_seconds(clock.now());
  struct Case {
    const char* name;
    HttpHeaders headers;
    std::string detail;
    bool banned;
    double expected;
  };
  // Without a usable hint the wait is 30 s, or 120 s when banned. A ban stamp is read by its size:
  // now + 500 gives the thirteen digits 1700000500000, taken as milliseconds and so 500 s ahead,
  // while the ten digits 1700000300 are taken as seconds, 300 s ahead.
  const Case cases[] = {
      {"Retry-After 0 still gives 30 s", {{"Retry-After", "0"}}, "", false, 30},
      {"Retry-After 90", {{"retry-after", "90"}}, "", false, 90},
      {"HTTP date 200 s ahead", {{"Retry-After", http_date(now + 200)}}, "", false, 200},
      {"unreadable Retry-After ignored", {{"Retry-After", "soon"}}, "", false, 30},
      {"418 without hints", {}, "", true, 120},
      {"418 banned until a millisecond stamp", {},
       R"({"code":-1003,"msg":"Way too many requests; IP banned until )" +
           std::to_string(static_cast<long long>(now + 500) * 1000) + R"(. Please use the websocket."})",
       true, 500},
      {"ten digits read as seconds", {}, "IP Banned  Until " + std::to_string(static_cast<long long>(now + 300)), true,
       300},
  };
  for (const Case& c : cases) {
    // Each case needs its own table, because a longer wait left by an earlier case would outlast a
    // shorter one and hide its result.
    RateLimitTable table;
    ExchangeRequestFrame fresh{"binance", clock, table};
    // The error is returned rather than thrown; the scope is already closed in the table by then.
    ExchangeRateLimitError error = _defer_rate_limit(fresh, c.headers, c.detail, c.banned);
    EXPECT_NEAR(error.retry_after(), c.expected, 1.0) << c.name;
    EXPECT_NEAR(table.remaining("binance", monotonic_seconds(clock)), c.expected, 1.0) << c.name;
    // The text shows whole seconds rounded up, so it does not promise an earlier return than
    // retry_after().
    EXPECT_EQ(std::string(error.what()),
              "交易所限流，" + std::to_string(static_cast<long long>(std::ceil(error.retry_after()))) + "秒后自动恢复请求")
        << c.name;
  }
}

TEST_F(Frame, ClosedScopeRefusesUntilTimeReopensIt) {
  _defer_rate_limit(frame, {{"Retry-After", "90"}}, "");
  _defer_rate_limit(frame, {{"Retry-After", "40"}}, "");  // a shorter second answer leaves the longer
  // Leaves 89.5 s: the message rounds this up to 90, while retry_after() keeps the fraction.
  clock.advance(std::chrono::milliseconds(500));
  try {
    _check_rate_limit(frame);
    FAIL() << "closed scope must refuse";
  } catch (const ExchangeRateLimitError& error) {
    EXPECT_STREQ(error.what(), "交易所请求已退避，约90秒后自动恢复");
    EXPECT_NEAR(error.retry_after(), 89.5, 1e-6);
  }
  // The testnet frame shares the table but has its own scope name, so the closed scope does not
  // touch it.
  EXPECT_NO_THROW(_check_rate_limit(testnet));
  // Makes 90.5 s in all, just past the 90 s wait.
  clock.advance(std::chrono::seconds(90));
  EXPECT_NO_THROW(_check_rate_limit(frame));

  // A Retry-After beyond any integer still reads as a count of seconds in both texts.
  EXPECT_STREQ(_defer_rate_limit(frame, {{"Retry-After", "1e20"}}, "").what(),
               "交易所限流，100000000000000000000秒后自动恢复请求");
  // 1e20 is beyond the 64-bit range of about 1.8e19, so the seconds must reach the text without
  // passing through an integer type.
  try {
    _check_rate_limit(frame);
    FAIL() << "closed scope must refuse";
  } catch (const ExchangeRateLimitError& error) {
    EXPECT_STREQ(error.what(), "交易所请求已退避，约100000000000000000000秒后自动恢复");
  }
}

TEST(NetworkSlot, ThirdPermitWaitsThenRefuses) {
  constexpr std::chrono::milliseconds kWait{50};
  std::counting_semaphore<2> gate{2};
  auto first = _network_slot(gate, kWait);
  auto second = _network_slot(gate, kWait);
  const auto started = std::chrono::steady_clock::now();
  try {
    auto third = _network_slot(gate, kWait);
    FAIL() << "a third permit must not come";
  } catch (const ExchangeAPIError& error) {
    EXPECT_STREQ(error.what(), "交易所连接繁忙，稍后自动重试");
  }
  // Asking for only half the wait, 25 ms, leaves room for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWait / 2);  // it waited before refusing

  std::timed_mutex sync_lock;
  {
    auto held = _network_slot(sync_lock, kWait);
    bool refused = false;
    // The rival must be another thread, since trying to lock a std::timed_mutex again on the
    // thread that holds it is undefined behaviour.
    std::thread([&] {
      // An exception leaving the thread function would end the whole program, so it is turned into
      // a flag that is read after the join.
      try {
        auto other = _network_slot(sync_lock, kWait);
      } catch (const ExchangeAPIError&) {
        refused = true;
      }
    }).join();
    EXPECT_TRUE(refused);
  }
  EXPECT_TRUE(sync_lock.try_lock());  // given back at the end of the block
  // Destroying a mutex that is still locked is undefined behaviour.
  sync_lock.unlock();

  FakeClock clock;
  RateLimitTable limits;
  EXPECT_EQ(ExchangeRequestFrame("binance", clock, limits).slot_wait, std::chrono::seconds(3));
}

// Only the JSON type is checked, so empty containers pass; the label given by the caller opens the
// error message.
TEST(ShapeGuards, NameTheResponse) {
  EXPECT_NO_THROW(_exchange_list(Json::array(), "Binance余额"));
  EXPECT_NO_THROW(_exchange_dict(Json::object(), "Binance盘口"));
  try {
    _exchange_list(Json::object(), "Binance余额");
    FAIL();
  } catch (const ExchangeAPIError& error) {
    EXPECT_STREQ(error.what(), "Binance余额响应格式异常：应为数组");
  }
  try {
    _exchange_dict(Json::array(), "Binance盘口");
    FAIL();
  } catch (const ExchangeAPIError& error) {
    EXPECT_STREQ(error.what(), "Binance盘口响应格式异常：应为对象");
  }
}

TEST(InstrumentRows, KeepOnlyTheSymbolsRows) {
  struct Case {
    const char* name;
    const char* rows;
    bool okx;
    // True reads the rows as positions, which need a valid amount; false reads them as orders,
    // which may lack one.
    bool positions;
    int kept;           // -1: the read fails
    const char* error;  // when it fails
  };
  // One row without a symbol fails the whole read even beside a good row, so a position cannot
  // drop out unnoticed. In the OKX case the FUTURES row goes, while the SWAP row and the row
  // without instType stay, giving 2.
  const Case cases[] = {
      {"other symbol skipped, case ignored",
       R"([{"symbol":"btcusdt","positionAmt":"1"},{"symbol":"ETHUSDT","positionAmt":"2"}])", false, true, 1, ""},
      {"zero amount dropped", R"([{"symbol":"BTCUSDT","positionAmt":"0.000"}])", false, true, 0, ""},
      {"NaN amount fails", R"([{"symbol":"BTCUSDT","positionAmt":"NaN"}])", false, true, -1,
       "合约持仓数量无效，不能当作空仓"},
      {"missing amount fails", R"([{"symbol":"BTCUSDT"}])", false, true, -1, "合约持仓数量无效，不能当作空仓"},
      {"orders keep rows without amounts", R"([{"symbol":"BTCUSDT","orderId":1}])", false, false, 1, ""},
      {"row without symbol fails the read", R"([{"symbol":"BTCUSDT","positionAmt":"1"},{"positionAmt":"1"}])",
       false, true, -1, "交易所状态缺少品种标识，暂不允许新开仓"},
      {"non-object row fails", R"([3])", false, false, -1, "交易所状态缺少品种标识，暂不允许新开仓"},
      {"okx futures rows skipped",
       R"([{"instId":"BTC-USDT-SWAP","instType":"FUTURES","pos":"1"},{"instId":"BTC-USDT-SWAP","instType":"SWAP","pos":"-1"},{"instId":"BTC-USDT-SWAP","pos":"2"}])",
       true, true, 2, ""},
      {"not a list", R"({"symbol":"BTCUSDT"})", false, false, -1, "交易所状态响应格式异常：应为数组"},
  };
  for (const Case& c : cases) {
    const char* symbol = c.okx ? "BTC-USDT-SWAP" : "BTCUSDT";
    Json rows = Json::parse(c.rows);
    if (c.kept < 0) {
      try {
        _instrument_rows(rows, symbol, c.okx, c.positions);
        // Unlike FAIL, this does not return, so the cases after it still run.
        ADD_FAILURE() << c.name;
      } catch (const ExchangeAPIError& error) {
        EXPECT_STREQ(error.what(), c.error) << c.name;
      }
    } else {
      std::vector<Json> kept = _instrument_rows(rows, symbol, c.okx, c.positions);
      EXPECT_EQ(static_cast<int>(kept.size()), c.kept) << c.name;
    }
  }
}

TEST(OwnOrders, ClientIdPrefixDecides) {
  struct Case {
    const char* order;
    bool own;
  };
  // A client id counts when it begins with qm in either case. An empty clientOrderId lets
  // origClientOrderId decide, orderId is not consulted, and a value that is not an object is not
  // an own order.
  const Case cases[] = {
      {R"({"clientOrderId":"qm_entry_1"})", true},
      {R"({"clOrdId":"QMM1a2b"})", true},
      {R"({"clientAlgoId":"qms77"})", true},
      {R"({"attachAlgoClOrdId":"qmt5"})", true},
      {R"({"clientOrderId":"","origClientOrderId":"qmq9"})", true},
      {R"({"orderId":"qm123","clientOrderId":"web_abc"})", false},
      {R"({"clientOrderId":null})", false},
      {R"({"clientOrderId":"xqm"})", false},
      {R"([{"clientOrderId":"qm1"}])", false},
      {R"("qm1")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_quillmarsh_order(Json::parse(c.order)), c.own) << c.order;
}

TEST(NotFound, ReadsTheVenueCodeThenTheText) {
  EXPECT_TRUE(is_binance_order_not_found(ExchangeAPIError("x", "binance", 400, "-2013")));
  // No code is passed here, so the message text alone has to give the answer.
  EXPECT_TRUE(is_binance_order_not_found(ExchangeAPIError(R"(Binance HTTP 400: {"code": -2013,"msg":"Order does not exist."})")));
  EXPECT_FALSE(is_binance_order_not_found(ExchangeAPIError("Binance HTTP 400: x", "binance", 400, "-2011")));
  // The numeric code comes back as text, sign included; a body that is not JSON gives an empty
  // string.
  EXPECT_EQ(venue_error_code(R"({"code":-1021,"msg":"x"})"), "-1021");
  EXPECT_EQ(venue_error_code("<html>"), "");
}

}  // namespace
}  // namespace brightloom
