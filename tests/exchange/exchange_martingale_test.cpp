#include "brightloom/exchange/exchange_martingale.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::CapturedLog;
using testing::ExchangeEngineFixture;
using testing::FakeResponse;

// Both fake venues behind one bridge: the Binance USD-M "BTCUSDT" or the OKX "BTC-USDT-SWAP"
// account of the exchange fixture, on its fake clock. Nothing is bound until a test connects.
class Bridge : public ::testing::TestWithParam<std::string> {
 protected:
  Bridge() {
    fx.config.set(keys::martingale_exchange_account_id, fx.account_id);
    fx.config.set(keys::martingale_exchange_symbol, fx.symbol);
    fx.config.set(keys::martingale_ai_direction_mode, "one_way");
    fx.set_ranging_market(100.0);
    bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  }

  ExchangeMartingaleOptions options() {
    ExchangeMartingaleOptions out;
    out.clock = &fx.clock;
    out.binance.base_urls = fx.binance.base_urls();
    out.binance.clock = &fx.clock;
    out.binance.rate_limits = &fx.limits;
    out.binance.sleeper = [](double) {};
    out.okx.region_bases = {{"global", fx.okx_venue.base_urls()}};
    out.okx.clock = &fx.clock;
    out.okx.rate_limits = &fx.limits;
    out.okx.sleeper = [](double) {};
    return out;
  }

  bool okx() const { return fx.okx(); }
  std::string other_symbol() const { return okx() ? "ETH-USDT-SWAP" : "ETHUSDT"; }

  void set_hedge(bool hedge) {
    fx.binance.set_dual_side(hedge);
    fx.okx_venue.set_position_mode(hedge ? "long_short_mode" : "net_mode");
  }

  // A position of `side` as the account's mode holds it (amount positive).
  void set_position(const std::string& side, const std::string& amount, const std::string& entry = "100",
                    const std::string& symbol = {}) {
    const std::string sym = symbol.empty() ? fx.symbol : symbol;
    const std::string signed_amount = side == "SHORT" ? "-" + amount : amount;
    if (okx()) {
      if (hedge_) {
        fx.okx_venue.set_position(sym, amount, side == "LONG" ? "long" : "short", entry);
      } else {
        fx.okx_venue.set_position(sym, signed_amount, "net", entry);
      }
    } else if (hedge_) {
      fx.binance.set_side_position(sym, side, amount, entry);
    } else {
      fx.binance.set_position(sym, signed_amount, entry);
    }
  }

  void use_hedge(bool on) {
    hedge_ = on;
    set_hedge(on);
  }

  ScopePaths scope_for(const std::string& symbol) const {
    return ScopePaths(fx.root(), "martingale_exchange", symbol, exchange_account_key(fx.account_id));
  }
  // The controller's saved ladder: levels of `volumes` per side.
  void save_plan(const Json& volumes_by_side, const std::string& symbol = {}) {
    Json sides = Json::object();
    for (const auto& [side, volumes] : volumes_by_side.items()) {
      Json levels = Json::array();
      for (const Json& volume : volumes) levels.push_back(Json{{"volume", volume}});
      sides[side] = Json{{"levels", levels}};
    }
    const ScopePaths scope = scope_for(symbol.empty() ? fx.symbol : symbol);
    scope.ensure();
    write_json_atomic(scope.data_root() / "runtime_state.json", Json{{"martingale_plan", Json{{"sides", sides}}}});
  }

  std::size_t request_count() const { return fx.binance.requests().size() + fx.okx_venue.requests().size(); }
  void clear_requests() {
    fx.binance.clear_requests();
    fx.okx_venue.clear_requests();
  }
  std::string session() const { return bridge->binding() ? bridge->binding()->session : std::string(); }
  // The session the fixture's account and symbol must get on its venue.
  std::string expected_session() const {
    return okx() ? "QMM" + fx.account_id.substr(0, 10) + "BTCUSDTSWA"
                 : "QMM" + fx.account_id.substr(0, 10) + "_" + fx.symbol.substr(0, 12);
  }

  std::string connect_error() {
    try {
      bridge->connect();
      return "<bound>";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // OKX levels carry a stop 10 away unless one is given; Binance levels none (the upkeep places it).
  MartingalePendingOrder level(const std::string& side, double volume, double price, double stop = 0.0) const {
    if (stop == 0.0 && okx()) stop = side == "LONG" ? price - 10 : price + 10;
    MartingalePendingOrder order;
    order.symbol = fx.symbol;
    order.side = side;
    order.entry_type = "LIMIT";
    order.volume = volume;
    order.price = price;
    order.stop_loss = stop;
    order.strategy_origin = "martingale";
    order.pending_expiry_at = fx.now() + 600;
    return order;
  }

  // The parameters of the order requests the venue received, oldest first.
  std::vector<Json> placed() const {
    std::vector<Json> out;
    if (okx()) {
      for (const auto& call : fx.okx_venue.requests_to("POST", "/api/v5/trade/order")) out.push_back(call.body);
    } else {
      for (const auto& call : fx.binance.requests()) {
        if (call.request.method != "POST") continue;
        if (call.request.path != "/fapi/v1/order" && call.request.path != "/fapi/v1/algoOrder") continue;
        Json params = Json::object();
        for (const auto& [key, value] : call.params) {
          if (key != "signature" && key != "timestamp" && key != "recvWindow") params[key] = value;
        }
        out.push_back(params);
      }
    }
    return out;
  }

  // The last take-profit the venue received (its stop may go out at the same time).
  Json last_take_profit() const {
    const std::vector<Json> all = placed();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string id = loose::text(exchange_martingale_field(*it, "newClientOrderId", "clOrdId"));
      if (id.find("TP") != std::string::npos) return *it;
    }
    return Json::object();
  }
  // Fills a resting order of the bridge by its client id.
  void fill(const std::string& client_id) {
    if (!okx()) {
      fx.binance.fill_order(client_id);
      return;
    }
    for (const Json& row : fx.okx_venue.pending_orders()) {
      if (loose::text(row["clOrdId"]) == client_id) fx.okx_venue.fill_order(loose::text(row["ordId"]));
    }
  }
  // Fills `quantity` (all that is left when empty) of a resting order of the bridge by its client id.
  void fill_part(const std::string& client_id, const std::string& quantity) {
    if (!okx()) {
      fx.binance.fill_order(client_id, quantity);
      return;
    }
    for (const Json& row : fx.okx_venue.pending_orders()) {
      if (loose::text(row["clOrdId"]) != client_id) continue;
      // A full fill sets the level's attached stop up as the venue does.
      if (quantity.empty()) {
        fx.okx_venue.fill_order(loose::text(row["ordId"]));
      } else {
        fx.okx_venue.fill_order_partially(loose::text(row["ordId"]), quantity);
      }
    }
  }
  // One own level of `volume` at `price` placed through the bridge, and `filled` of it (all when
  // empty) filled at its price: the ladder's own volume. Returns the level's client id.
  std::string own_fill(const std::string& side, double volume, double price, const std::string& filled = {}) {
    const BridgeAck ack = bridge->place_martingale_pending(session(), level(side, volume, price));
    EXPECT_TRUE(ack.success()) << ack.error();
    const std::string id = client_id_of(ack.get("order"));
    fill_part(id, filled);
    return id;
  }
  static Json row_id_of(const Json& row) {
    const Json& id = exchange_martingale_field(row, "orderId", "ordId");
    return id.is_null() ? loose::member(row, "algoId") : id;
  }
  static std::string client_id_of(const Json& reply) {
    const Json& row = reply.is_array() && !reply.empty() ? reply.front() : reply;
    return loose::text(exchange_martingale_field(row, "clientOrderId", "clOrdId"));
  }
  Json own_orders() const {
    Json rows = okx() ? fx.okx_venue.pending_orders() : fx.binance.open_orders(fx.symbol);
    Json algos = okx() ? fx.okx_venue.algo_orders() : fx.binance.algo_orders(fx.symbol);
    for (const Json& row : algos) rows.push_back(row);
    Json mine = Json::array();
    for (const Json& row : rows) {
      if (exchange_martingale_owns(row, session())) mine.push_back(row);
    }
    return mine;
  }

  ExchangeEngineFixture fx{GetParam()};
  CapturedLog log;
  std::unique_ptr<ExchangeMartingaleBridge> bridge;
  bool hedge_ = false;
};

MartingaleSideRequest side_request(const std::string& side, bool dry_run = false) {
  MartingaleSideRequest request;
  request.side = side;
  request.dry_run = dry_run;
  return request;
}

INSTANTIATE_TEST_SUITE_P(Venues, Bridge, ::testing::Values("binance", "okx"));

// ---- Ids and row rules ---------------------------------------------------------------------------

TEST(ExchangeMartingaleIds, SessionAndOrderIdsKeepTheirSideTagsWithinThirtySixCharacters) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  const std::string session = exchange_martingale_session("binance", account, "btcusdt");
  EXPECT_EQ(session, "QMM0123456789_BTCUSDT");
  const std::string longest = exchange_martingale_session("binance", account, "BTC-USDT-SWAP");
  EXPECT_EQ(longest, "QMM0123456789_BTC-USDT-SWA");
  EXPECT_EQ(longest.size(), 26u);

  const std::string level = exchange_martingale_level_id("binance", longest);
  const std::string take_profit = exchange_martingale_take_profit_id("binance", longest, "SHORT");
  const std::string stop = exchange_martingale_stop_id("binance", longest, "LONG");
  for (const std::string& id : {level, take_profit, stop}) {
    EXPECT_LE(id.size(), 36u) << id;
    EXPECT_TRUE(id.starts_with(longest)) << id;
    EXPECT_TRUE(is_quillmarsh_order(Json{{"clientOrderId", id}})) << id;
  }
  EXPECT_EQ(level.size(), 36u);  // nine of the ten digits stay
  EXPECT_TRUE(take_profit.starts_with(longest + "_TPS")) << take_profit;
  EXPECT_EQ(take_profit.size(), 36u);  // six random digits stay after the tag
  EXPECT_TRUE(stop.starts_with(longest + "_SLL")) << stop;
  EXPECT_EQ(exchange_martingale_order_side(Json{{"clientOrderId", take_profit}, {"side", "BUY"}}, longest), "SHORT");
  EXPECT_TRUE(exchange_martingale_is_take_profit(Json{{"clientOrderId", take_profit}}, longest));
  EXPECT_FALSE(exchange_martingale_is_take_profit(Json{{"clientAlgoId", stop}}, longest));
  EXPECT_EQ(exchange_martingale_order_side(Json{{"clientAlgoId", stop}, {"side", "SELL"}}, longest), "LONG");
  // Two take-profits of one side never share an id.
  EXPECT_NE(take_profit, exchange_martingale_take_profit_id("binance", longest, "SHORT"));
  // Orders placed with the older tags still read as before.
  EXPECT_TRUE(exchange_martingale_is_take_profit(Json{{"clientOrderId", longest + "_TP_SHORT_"}}, longest));
  EXPECT_EQ(exchange_martingale_order_side(Json{{"clientOrderId", session + "_SL_LONG_1a"}, {"side", "SELL"}}, session),
            "LONG");
}

bool binance_client_id(const std::string& id) {
  return !id.empty() && id.size() <= 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == '/' || c == '_' ||
                  c == '-';
         });
}

TEST(ExchangeMartingaleIds, ASymbolOutsideTheVenuesCharactersStandsAsAShortHash) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  for (const std::string exchange : {"binance", "okx"}) {
    const std::string session = exchange_martingale_session(exchange, account, "币安人生USDT");
    EXPECT_NE(session, exchange_martingale_session(exchange, account, "龙虾USDT")) << exchange;
    EXPECT_EQ(session, exchange_martingale_session(exchange, account, "币安人生USDT")) << exchange;
    for (const std::string& id : {session, exchange_martingale_level_id(exchange, session),
                                  exchange_martingale_take_profit_id(exchange, session, "SHORT"),
                                  exchange_martingale_stop_id(exchange, session, "LONG")}) {
      EXPECT_TRUE(exchange == "okx" ? id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      })
                                    : binance_client_id(id))
          << exchange << " " << id;
      EXPECT_TRUE(id.starts_with(session)) << id;
    }
  }
  EXPECT_EQ(exchange_martingale_session("binance", account, "币安人生USDT").size(), 24u);
}

bool okx_client_id(const std::string& id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

TEST(ExchangeMartingaleIds, OkxIdsAreLettersAndDigitsWithinThirtyTwoAndKeepTheirTags) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(exchange_martingale_session("okx", account, "btc-usdt-swap"), "QMM0123456789BTCUSDTSWA");
  EXPECT_EQ(exchange_martingale_session("okx", account, "ETH-USDT-SWAP"), "QMM0123456789ETHUSDTSWA");
  for (const std::string symbol : {"BTC-USDT-SWAP", "1000SHIB-USDT-SWAP", "OP-USDT-SWAP"}) {
    const std::string session = exchange_martingale_session("okx", account, symbol);
    const std::string level = exchange_martingale_level_id("okx", session);
    const std::string take_profit = exchange_martingale_take_profit_id("okx", session, "SHORT");
    const std::string stop = exchange_martingale_stop_id("okx", session, "LONG");
    for (const std::string& id : {session, level, take_profit, stop}) {
      EXPECT_TRUE(okx_client_id(id)) << id;
      EXPECT_TRUE(id.starts_with(session)) << id;
      EXPECT_TRUE(is_quillmarsh_order(Json{{"clOrdId", id}})) << id;
    }
    EXPECT_GE(level.size() - session.size(), 9u) << level;  // enough random digits to stay apart
    EXPECT_TRUE(take_profit.starts_with(session + "TPS")) << take_profit;
    EXPECT_GE(take_profit.size() - session.size(), 9u) << take_profit;
    EXPECT_TRUE(stop.starts_with(session + "SLL")) << stop;
  }
}

TEST(ExchangeMartingaleIds, OkxTagsCountOnlyRightAfterTheSession) {
  // The symbol's own letters hold "TPL" and "SLS": only the three letters after the session tell.
  const std::string session = exchange_martingale_session("okx", "0123456789abcdef", "TPLSLS-USDT-SWAP");
  ASSERT_EQ(session, "QMM0123456789TPLSLSUSDT");
  const std::string level = exchange_martingale_level_id("okx", session);
  const Json long_take_profit = {{"clOrdId", exchange_martingale_take_profit_id("okx", session, "LONG")},
                                 {"side", "sell"}, {"posSide", "net"}};
  const Json short_stop = {{"algoClOrdId", exchange_martingale_stop_id("okx", session, "SHORT")},
                           {"side", "buy"}, {"posSide", "net"}};
  EXPECT_TRUE(exchange_martingale_is_take_profit(long_take_profit, session));
  EXPECT_EQ(exchange_martingale_order_side(long_take_profit, session), "LONG");
  EXPECT_FALSE(exchange_martingale_is_take_profit(short_stop, session));
  EXPECT_EQ(exchange_martingale_order_side(short_stop, session), "SHORT");

  const Json short_level = {{"clOrdId", level}, {"side", "sell"}, {"posSide", "net"}};
  EXPECT_FALSE(exchange_martingale_is_take_profit(short_level, session));
  EXPECT_EQ(exchange_martingale_order_side(short_level, session), "SHORT");
  // Another session's tags are not read as this one's.
  const Json other = {{"clOrdId", "QMM0123456789TPLabc"}, {"side", "sell"}, {"posSide", "net"}};
  EXPECT_FALSE(exchange_martingale_is_take_profit(other, session));
  EXPECT_EQ(exchange_martingale_order_side(other, session), "SHORT");
}

TEST(ExchangeMartingaleIds, OwnershipIsCaseSensitiveAndSidesFollowTagsThenPositionThenOrderSide) {
  const std::string session = "QMMabc_BTCUSDT";
  EXPECT_TRUE(exchange_martingale_owns(Json{{"clientAlgoId", session + "_SL_LONG_1"}}, session));
  EXPECT_TRUE(exchange_martingale_owns(Json{{"clOrdId", session + "_x"}}, session));
  EXPECT_FALSE(exchange_martingale_owns(Json{{"clientOrderId", "qmmabc_BTCUSDT_x"}}, session));
  EXPECT_FALSE(exchange_martingale_owns(Json{{"orderId", 5}}, session));

  struct Case {
    Json row;
    std::string side;
  };
  const std::vector<Case> orders = {
      {Json{{"clientOrderId", session + "_TP_SHORT_ab"}, {"side", "SELL"}, {"positionSide", "LONG"}}, "SHORT"},
      {Json{{"clientAlgoId", session + "_SL_LONG_ab"}, {"side", "SELL"}}, "LONG"},
      {Json{{"clOrdId", session + "_1"}, {"side", "sell"}, {"posSide", "long"}}, "LONG"},
      {Json{{"clientOrderId", session + "_1"}, {"side", "BUY"}, {"positionSide", "BOTH"}}, "LONG"},
      {Json{{"clOrdId", session + "_1"}, {"side", "sell"}, {"posSide", "net"}}, "SHORT"},
  };
  for (const Case& each : orders) EXPECT_EQ(exchange_martingale_order_side(each.row, session), each.side) << each.row;
  EXPECT_TRUE(exchange_martingale_is_take_profit(orders[0].row, session));
  EXPECT_FALSE(exchange_martingale_is_take_profit(orders[1].row, session));

  EXPECT_EQ(exchange_martingale_position_side(Json{{"positionSide", "BOTH"}, {"positionAmt", "0.5"}}), "LONG");
  EXPECT_EQ(exchange_martingale_position_side(Json{{"posSide", "net"}, {"pos", "-2"}}), "SHORT");
  EXPECT_EQ(exchange_martingale_position_side(Json{{"posSide", "short"}, {"pos", "2"}}), "SHORT");
  EXPECT_EQ(decimal::format(exchange_martingale_position_volume(Json{{"positionAmt", "-0.300"}})), "0.3");
}

// ---- Binding -------------------------------------------------------------------------------------

TEST_P(Bridge, BeforeConnectEverythingIsOfflineAndRefused) {
  EXPECT_FALSE(bridge->available());
  EXPECT_FALSE(bridge->read_state().online);
  EXPECT_FALSE(bridge->read_fresh_state().online);
  EXPECT_FALSE(bridge->read_market().has_value());
  EXPECT_EQ(bridge->place_martingale_pending("QMMx", level("LONG", 1, 99)).error(), "session_mismatch_or_symbol_mismatch");
  EXPECT_EQ(bridge->close_martingale_side("QMMx", side_request("LONG")).error(), "session_mismatch");
  EXPECT_EQ(bridge->confirm_martingale_side_flat("QMMx", "LONG").error(), "session_mismatch");
  EXPECT_EQ(bridge->ensure_martingale_take_profits("QMMx", Json::object(), false).error(), "session_mismatch");
  EXPECT_TRUE(bridge->cancel_martingale_pending("QMMx", side_request("", true)).success());  // dry run needs no binding
  EXPECT_EQ(bridge->execute().error(), "unsupported_exchange_bridge_command");
  EXPECT_FALSE(bridge->acknowledged("any"));
  EXPECT_EQ(request_count(), 0u);
}

TEST_P(Bridge, ConnectRefusalsLeaveTheBridgeUnbound) {
  const std::string delisted = okx() ? "LUNA-USDT-SWAP" : "OLDUSDT";
  struct Case {
    std::string account;
    std::string symbol;
    std::string direction;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", fx.symbol, "one_way", "请在通用设置中选择马丁交易所账户和品种"},
      {fx.account_id, "  ", "one_way", "请在通用设置中选择马丁交易所账户和品种"},
      {"ffffffffffffffffffffffffffffffff", fx.symbol, "one_way", "马丁交易所账户不存在，请重新选择账户"},
      {fx.account_id, delisted, "one_way", "交易所不支持或已下架品种：" + delisted},
      {fx.account_id, fx.symbol, "two_way", "双向马丁需要交易所开启双向/对冲持仓模式；当前账户是单向持仓，已拒绝启动"},
  };
  for (const Case& each : cases) {
    ASSERT_EQ(connect_error(), "<bound>");  // a refusal also drops an earlier binding
    clear_requests();
    fx.config.set(keys::martingale_exchange_account_id, each.account);
    fx.config.set(keys::martingale_exchange_symbol, each.symbol);
    fx.config.set(keys::martingale_ai_direction_mode, each.direction);
    EXPECT_EQ(connect_error(), each.error);
    EXPECT_FALSE(bridge->available()) << each.error;
    EXPECT_FALSE(bridge->read_state().online);
    if (each.account.empty() || loose::trim(each.symbol).empty()) {
      EXPECT_EQ(request_count(), 0u);
    }
    fx.config.set(keys::martingale_exchange_account_id, fx.account_id);
    fx.config.set(keys::martingale_exchange_symbol, fx.symbol);
    fx.config.set(keys::martingale_ai_direction_mode, "one_way");
  }
}

TEST_P(Bridge, DirectionModesAgainstTheAccountsPositionMode) {
  const ExchangeMartingaleConnection one_way = bridge->connect();
  EXPECT_EQ(one_way.exchange, GetParam());
  EXPECT_EQ(one_way.symbol, fx.symbol);
  EXPECT_EQ(one_way.position_mode, okx() ? "net_mode" : "one_way");
  EXPECT_FALSE(one_way.endpoint.empty());
  EXPECT_FALSE(bridge->binding()->hedge_mode);
  EXPECT_EQ(session(), expected_session());

  use_hedge(true);
  for (const std::string direction : {"one_way", "two_way"}) {
    fx.config.set(keys::martingale_ai_direction_mode, direction);
    const ExchangeMartingaleConnection connection = bridge->connect();
    EXPECT_EQ(connection.position_mode, okx() ? "long_short_mode" : "hedge");
    EXPECT_TRUE(bridge->binding()->hedge_mode) << direction;
    EXPECT_EQ(connection.to_json()["ok"], true);
  }
}

TEST_P(Bridge, ConnectRefusesWhatTheStrategyDoesNotOwn) {
  const std::string refusal = "该交易所品种已有持仓或非Quillmarsh挂单。为防止误接管，请先清空该品种，或使用独立子账户";
  // A long position without records of the ladder: nothing of it is the program's.
  set_position("LONG", "0.5");
  EXPECT_EQ(connect_error(), refusal);
  // A saved plan whose levels add up to it proves nothing: no level of it is on the venue's records.
  save_plan(Json{{"LONG", {0.2, 0.3}}});
  EXPECT_EQ(connect_error(), refusal);
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
  set_position("LONG", "0");

  // Any order whose client ids lack the session: another program's, one without an id, and
  // the session in the wrong letter case.
  for (const std::string& client_id : {std::string("web_user"), std::string(), loose::lower(expected_session()) + "1"}) {
    if (okx()) {
      const std::string id = fx.okx_venue.add_user_order(fx.symbol, "buy", "90", "1", client_id);
      EXPECT_EQ(connect_error(), refusal) << client_id;
      fx.okx_venue.fill_order(id);  // out of the book again
      set_position("LONG", "0");
    } else {
      Json row = Json{{"side", "BUY"},  {"price", "90"},         {"origQty", "1"},
                      {"type", "LIMIT"}, {"executedQty", "0"}, {"symbol", fx.symbol}};
      if (!client_id.empty()) row["clientOrderId"] = client_id;
      const std::int64_t id = fx.binance.add_order(row);
      EXPECT_EQ(connect_error(), refusal) << client_id;
      fx.binance.fill_order(std::to_string(id));
      set_position("LONG", "0");
    }
  }
  EXPECT_EQ(connect_error(), "<bound>");
}

TEST_P(Bridge, ALedgerBuiltForAnotherSymbolNeverCoversAPositionHere) {
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95)).success());
  ASSERT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");

  // The user holds a manual long on the other symbol, smaller than the old ledger.
  set_position("LONG", "0.5", "100", other_symbol());
  fx.config.set(keys::martingale_exchange_symbol, other_symbol());
  EXPECT_EQ(connect_error(), "该交易所品种已有持仓或非Quillmarsh挂单。为防止误接管，请先清空该品种，或使用独立子账户");
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");

  // Back on the first symbol its own records are what counts again.
  fx.config.set(keys::martingale_exchange_symbol, fx.symbol);
  EXPECT_EQ(connect_error(), "<bound>");
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");
}

// ---- State ---------------------------------------------------------------------------------------

TEST_P(Bridge, StateFromVenueDataCountsOwnOrdersAndFlagsForeignVolume) {
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", 1.2, 100);
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1.5, 95)).success());

  AccountState state = bridge->read_fresh_state();
  ASSERT_TRUE(state.online);
  EXPECT_EQ(state.login, "exchange:" + fx.account_id);
  EXPECT_EQ(state.server, okx() ? "OKX" : "BINANCE");
  EXPECT_EQ(state.currency, "USDT");
  EXPECT_EQ(state.timestamp, static_cast<std::int64_t>(fx.now()));
  EXPECT_EQ(state.bridge_session, session());
  EXPECT_EQ(state.positions, 1);
  EXPECT_EQ(state.orders, okx() ? 2 : 1);  // on OKX the filled level's attached stop too
  EXPECT_DOUBLE_EQ(state.buy_volume, 1.2);
  EXPECT_EQ(state.net_direction, "LONG");
  EXPECT_DOUBLE_EQ(state.current_symbol_bid, 99.9);
  EXPECT_EQ(state.martingale_ai["long_orders"], 1);
  EXPECT_EQ(state.martingale_ai["short_orders"], 0);
  EXPECT_DOUBLE_EQ(state.martingale_ai["long_weighted_open_price"].get<double>(), 100.0);
  EXPECT_EQ(state.martingale_ai["foreign_positions"], false);  // 1.2 of the 2.7 the ladder may hold

  // What the resting level may still fill is the strategy's; any real excess is foreign.
  set_position("LONG", "2.7", "100");
  fx.advance(10);  // past the client's position cache
  EXPECT_EQ(bridge->read_fresh_state().martingale_ai["foreign_positions"], false);
  set_position("LONG", "2.701", "100");
  fx.advance(10);
  EXPECT_EQ(bridge->read_fresh_state().martingale_ai["foreign_positions"], true);
}

TEST_P(Bridge, VolumeOnASideWithoutLedgerIsForeignOnHedgeAccounts) {
  use_hedge(true);
  fx.config.set(keys::martingale_ai_direction_mode, "two_way");
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", 1, 100);
  set_position("SHORT", "0.01", "100");
  fx.advance(10);
  const AccountState state = bridge->read_fresh_state();
  EXPECT_EQ(state.net_direction, "HEDGED");
  EXPECT_EQ(state.martingale_ai["short_positions"], 1);
  EXPECT_EQ(state.martingale_ai["foreign_positions"], true);
  // The ladder's long is taken up again beside the user's short, which stays the user's.
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  EXPECT_EQ(connect_error(), "<bound>");
  EXPECT_EQ(bridge->read_fresh_state().martingale_ai["foreign_positions"], true);
  EXPECT_EQ(decimal::format(bridge->expected_volume().short_volume), "0");
}

TEST_P(Bridge, AnotherBindingsCachedStateIsNeverServed) {
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->read_fresh_state().online);
  fx.config.set(keys::martingale_exchange_symbol, other_symbol());
  ASSERT_EQ(connect_error(), "<bound>");
  const AccountState state = bridge->read_state();
  EXPECT_FALSE(state.online);
  EXPECT_TRUE(state.bridge_session.empty());
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->read_state().bridge_session, session());
}

TEST_P(Bridge, OkxAttachedStopsStayTheBridgesOwn) {
  if (!okx()) GTEST_SKIP() << "only OKX levels carry attached stops";
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1, 99, 90)).success());
  fill(loose::text(own_orders()[0]["clOrdId"]));
  ASSERT_EQ(fx.okx_venue.algo_orders().size(), 1u);
  EXPECT_TRUE(exchange_martingale_owns(fx.okx_venue.algo_orders()[0], session()));

  fx.advance(10);
  const AccountState state = bridge->read_fresh_state();
  EXPECT_EQ(state.martingale_ai["foreign_orders"], 0);
  EXPECT_EQ(state.orders, 1);
  EXPECT_EQ(state.martingale_ai["long_orders"], 0);  // a stop, not a waiting level
  EXPECT_EQ(connect_error(), "<bound>");              // resumable after a restart
  // A cancel of the side's waiting orders leaves the filled level's stop, which nothing would put
  // back; closing the side takes it.
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1, 95, 90)).success());
  const BridgeAck canceled = bridge->cancel_martingale_pending(session(), side_request("LONG"));
  ASSERT_TRUE(canceled.success()) << canceled.error();
  EXPECT_EQ(canceled.get("canceled"), 1);
  ASSERT_EQ(own_orders().size(), 1u);
  EXPECT_EQ(own_orders()[0]["algoClOrdId"], fx.okx_venue.algo_orders()[0]["algoClOrdId"]);
  ASSERT_TRUE(bridge->cancel_martingale_pending(session(), {}).success());
  EXPECT_EQ(fx.okx_venue.algo_orders().size(), 1u);
  ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  EXPECT_TRUE(fx.okx_venue.algo_orders().empty());
}

TEST_P(Bridge, OkxRefusesIdsOutsideLettersAndDigitsWhileTheBridgesPassAndKeepTheirSides) {
  if (!okx()) GTEST_SKIP() << "only OKX limits client ids to letters and digits";
  ASSERT_EQ(connect_error(), "<bound>");
  ExchangeAPI& api = *bridge->binding()->api;
  const Json base = {{"instId", fx.symbol}, {"tdMode", "cross"}, {"side", "buy"}, {"posSide", "net"},
                     {"ordType", "limit"},  {"sz", "1"},         {"px", "90"}};
  struct Case {
    Json extra;
    std::string field;
  };
  const std::vector<Case> refused = {
      {{{"clOrdId", "QMM0123456789_BTC-USDT-SWA_1a2b3c"}}, "clOrdId"},
      {{{"clOrdId", std::string(33, 'a')}}, "clOrdId"},
      {{{"clOrdId", "QMM1"}, {"attachAlgoOrds", Json::array({Json{{"attachAlgoClOrdId", "QMM1_SL_LONG_1"},
                                                                  {"slTriggerPx", "80"}, {"slOrdPx", "-1"}}})}},
       "attachAlgoClOrdId"},
  };
  for (const Case& each : refused) {
    Json body = base;
    body.update(each.extra);
    try {
      api.place(body);
      ADD_FAILURE() << body;
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("51000: Parameter " + each.field + " error"), std::string::npos)
          << error.what();
    }
  }
  try {
    api.request("POST", "/api/v5/trade/order-algo",
                Json{{"instId", fx.symbol}, {"tdMode", "cross"}, {"side", "sell"}, {"ordType", "conditional"},
                     {"sz", "1"}, {"slTriggerPx", "80"}, {"algoClOrdId", "QMM-1"}}, true);
    ADD_FAILURE() << "an algo id with a dash was accepted";
  } catch (const ExchangeAPIError& error) {
    EXPECT_EQ(error.venue_code(), "51000");
  }
  EXPECT_TRUE(own_orders().empty());
  clear_requests();

  // The bridge's own ids pass, and a one-way account's closing orders keep the side of their tags.
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("SHORT", 1, 105, 110)).success());
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1, 95)).success());
  fill(loose::text(own_orders()[0]["clOrdId"]));
  Json plan = Json{{"sides", Json{{"SHORT", Json{{"levels", Json::array({Json{{"volume", 1}}})},
                                               {"target_prices_by_filled_count", Json::array({100.0})}}}}}};
  fx.advance(10);
  const BridgeAck upkeep = bridge->ensure_martingale_take_profits(session(), plan, false);
  ASSERT_TRUE(upkeep.success()) << upkeep.error();
  ASSERT_EQ(upkeep.get("changed").size(), 1u);
  ASSERT_EQ(placed().size(), 3u);
  for (const Json& body : placed()) {
    EXPECT_TRUE(okx_client_id(loose::text(body["clOrdId"]))) << body;
    for (const Json& attached : loose::member(body, "attachAlgoOrds")) {
      EXPECT_TRUE(okx_client_id(loose::text(attached["attachAlgoClOrdId"]))) << body;
    }
  }
  fx.advance(10);
  const AccountState state = bridge->read_fresh_state();
  EXPECT_EQ(state.orders, 3);  // the long level, the short take-profit (a buy) and its stop (a buy)
  EXPECT_EQ(state.martingale_ai["short_orders"], 0);
  EXPECT_EQ(state.martingale_ai["long_orders"], 1);
  EXPECT_EQ(state.martingale_ai["foreign_orders"], 0);

  const BridgeAck canceled = bridge->cancel_martingale_pending(session(), side_request("SHORT"));
  ASSERT_TRUE(canceled.success()) << canceled.error();
  // The take-profit goes; the filled short keeps its stop, which nothing would place again.
  EXPECT_EQ(canceled.get("canceled"), 1);
  ASSERT_EQ(own_orders().size(), 2u);
  for (const Json& order : own_orders()) EXPECT_EQ(order["side"], "buy");
  EXPECT_EQ(connect_error(), "<bound>");  // the short fill is still covered after a restart
}

TEST_P(Bridge, AQuoteFailureKeepsTheStateOnlineWithoutPrices) {
  ASSERT_EQ(connect_error(), "<bound>");
  if (okx()) {
    fx.okx_venue.add_fault("/api/v5/market/ticker", FakeResponse::json(R"({"code":"50001","msg":"down"})", 503), {}, -1);
  } else {
    fx.binance.add_fault("/fapi/v1/ticker/bookTicker", FakeResponse::json(R"({"code":-1001,"msg":"down"})", 400), {}, -1);
  }
  const AccountState state = bridge->read_fresh_state();
  EXPECT_TRUE(state.online);
  EXPECT_EQ(state.current_symbol_bid, 0.0);
  EXPECT_EQ(state.current_symbol_ask, 0.0);
  EXPECT_EQ(state.martingale_ai["bid"], 0.0);
}

TEST_P(Bridge, CachedStateAgesOfflineAndRefreshesAtMostEveryFiveSeconds) {
  ASSERT_EQ(connect_error(), "<bound>");
  // The first read has no cache yet and starts the only refresh; a second one within 5 s adds none.
  EXPECT_FALSE(bridge->read_state().online);
  EXPECT_FALSE(bridge->read_state().online);
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 1);
  EXPECT_TRUE(bridge->read_state().online);
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 1);

  // 31 s after the last good build the copy reads offline; the refresh it starts brings it back.
  fx.advance(31);
  EXPECT_FALSE(bridge->read_state().online);
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 2);
  EXPECT_TRUE(bridge->read_state().online);

  // A failed build counts for the spacing too.
  fx.advance(60);  // beyond every read cache of the clients
  const std::string positions = okx() ? "/api/v5/account/positions" : "/fapi/v2/positionRisk";
  if (okx()) {
    fx.okx_venue.add_fault(positions, FakeResponse::json(R"({"code":"50001","msg":"down"})", 400), {}, -1);
  } else {
    fx.binance.add_fault(positions, FakeResponse::json(R"({"code":-1001,"msg":"down"})", 400), {}, -1);
  }
  EXPECT_FALSE(bridge->read_state().online);
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 3);
  EXPECT_TRUE(log.contains("Exchange martingale state refresh failed"));
  fx.advance(4.9);
  bridge->read_state();
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 3);
  fx.advance(0.2);
  bridge->read_state();
  bridge->wait_for_refresh();
  EXPECT_EQ(bridge->refreshes_run(), 4);
}

// ---- Market --------------------------------------------------------------------------------------

TEST_P(Bridge, MarketRecordCarriesRulesAndBarsAtBothPlaces) {
  ASSERT_EQ(connect_error(), "<bound>");
  EXPECT_FALSE(bridge->read_market(other_symbol()).has_value());

  const std::optional<BrokerMarketSnapshot> market = bridge->read_trade_market(loose::lower(fx.symbol), 3.0);
  ASSERT_TRUE(market.has_value());
  EXPECT_EQ(market->field("source"), (okx() ? "OKX" : "BINANCE") + std::string(" Futures/Swap"));
  EXPECT_EQ(market->field("quote_age_seconds"), 0.0);
  for (Timeframe frame : kTimeframes) {
    const std::string key(timeframe_key(frame));
    EXPECT_FALSE(market->bars(frame).empty()) << key;
    EXPECT_EQ(market->bars(frame).size(), market->field("timeframes")[key].size()) << key;
    EXPECT_TRUE(market->bars(frame).back().has_time_utc) << key;
  }
  const SymbolRules rules = market->symbol_rules();
  EXPECT_DOUBLE_EQ(rules.tick_size, 0.1);
  EXPECT_DOUBLE_EQ(rules.point, 0.1);
  EXPECT_DOUBLE_EQ(rules.volume_step, okx() ? 0.01 : 0.001);
  EXPECT_DOUBLE_EQ(rules.tick_value, okx() ? 0.001 : 0.1);  // OKX: tick times the contract value
  EXPECT_TRUE(market->field("symbol_rules")["raw"].is_object());
}

TEST_P(Bridge, BetweenFullReadsOnlyTheQuoteIsRead) {
  ASSERT_EQ(connect_error(), "<bound>");
  const std::string bars = okx() ? "/api/v5/market/candles" : "/fapi/v1/klines";
  auto bar_reads = [&] {
    return okx() ? fx.okx_venue.requests_to("GET", bars).size() : fx.binance.requests_to("GET", bars).size();
  };
  ASSERT_TRUE(bridge->read_market().has_value());
  const std::size_t full = bar_reads();
  EXPECT_GE(full, 6u);

  fx.advance(60);
  if (okx()) {
    fx.okx_venue.set_ticker(fx.symbol, "101", "100.9", "101.1");
  } else {
    fx.binance.set_book(fx.symbol, "100.9", "101.1");
  }
  std::optional<BrokerMarketSnapshot> cached = bridge->read_market();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(bar_reads(), full);
  EXPECT_DOUBLE_EQ(cached->bid(), 100.9);
  EXPECT_FALSE(cached->m1().empty());

  // A crossed live quote makes the cached record unusable.
  fx.advance(2);
  if (okx()) {
    fx.okx_venue.set_ticker(fx.symbol, "101", "101.2", "101.1");
  } else {
    fx.binance.set_book(fx.symbol, "101.2", "101.1");
  }
  EXPECT_FALSE(bridge->read_market().has_value());
  EXPECT_TRUE(log.contains("Exchange martingale market unavailable: 交易所实时Bid/Ask无效"));

  fx.advance(60);  // 122 s after the full read
  ASSERT_TRUE(bridge->read_market().has_value());
  EXPECT_EQ(bar_reads(), 2 * full);
}

// ---- Ladder --------------------------------------------------------------------------------------

TEST_P(Bridge, PlacementRefusesOtherSessionsAndSymbolsEvenInADryRun) {
  ASSERT_EQ(connect_error(), "<bound>");
  clear_requests();
  for (bool dry_run : {false, true}) {
    MartingalePendingOrder order = level("LONG", 1, 95);
    order.dry_run = dry_run;
    EXPECT_EQ(bridge->place_martingale_pending(session() + "X", order).error(), "session_mismatch_or_symbol_mismatch");
    order.symbol = other_symbol();
    EXPECT_EQ(bridge->place_martingale_pending(session(), order).error(), "session_mismatch_or_symbol_mismatch");
  }
  MartingalePendingOrder dry = level("long", 1, 95);
  dry.symbol = loose::lower(fx.symbol);
  dry.dry_run = true;
  const BridgeAck ack = bridge->place_martingale_pending(session(), dry);
  EXPECT_TRUE(ack.success());
  EXPECT_EQ(ack.get("dry_run"), true);
  EXPECT_EQ(ack.get("order")["clientOrderId"], session());
  EXPECT_TRUE(bridge->cancel_martingale_pending(session(), side_request("", true)).success());
  EXPECT_TRUE(bridge->close_martingale_side(session(), side_request("LONG", true)).success());
  EXPECT_TRUE(bridge->ensure_martingale_take_profits(session(), Json::object(), true).success());
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
}

TEST_P(Bridge, LevelParametersPerVenueAndPositionMode) {
  for (bool hedged : {false, true}) {
    use_hedge(hedged);
    if (hedged) fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    ASSERT_EQ(connect_error(), "<bound>");
    clear_requests();
    // Binary noise from the controller's arithmetic reaches the venue as the decimal it meant.
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("SHORT", 2.1 + 0.2, 104.99999999999999, 110.0)).success());
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1.5, 95.0)).success());
    std::vector<Json> sent = placed();
    if (!okx()) {
      // The SHORT side's closing stop goes in before its first level; the LONG level has no stop.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0]["type"], "STOP_MARKET");
      EXPECT_EQ(sent[0]["triggerPrice"], "110");
      EXPECT_EQ(sent[0]["side"], "BUY");
      EXPECT_EQ(sent[0]["closePosition"], "true");
      sent.erase(sent.begin());
    }
    ASSERT_EQ(sent.size(), 2u);
    const Json& short_level = sent[0];
    const Json& long_level = sent[1];
    if (okx()) {
      EXPECT_EQ(short_level["sz"], "2.3");
      EXPECT_EQ(short_level["px"], "105");
      EXPECT_EQ(short_level["side"], "sell");
      EXPECT_EQ(short_level["ordType"], "limit");
      EXPECT_EQ(short_level["tdMode"], "cross");
      EXPECT_EQ(short_level["posSide"], hedged ? "short" : "net");
      EXPECT_EQ(long_level["posSide"], hedged ? "long" : "net");
      ASSERT_TRUE(short_level["attachAlgoOrds"].is_array());
      EXPECT_EQ(short_level["attachAlgoOrds"][0]["slTriggerPx"], "110");
      EXPECT_EQ(short_level["attachAlgoOrds"][0]["slOrdPx"], "-1");
      EXPECT_EQ(short_level["attachAlgoOrds"][0]["slTriggerPxType"], "mark");
      EXPECT_EQ(long_level["attachAlgoOrds"][0]["slTriggerPx"], "85");
      EXPECT_TRUE(loose::text(short_level["clOrdId"]).starts_with(session()));
    } else {
      EXPECT_EQ(short_level["quantity"], "2.3");
      EXPECT_EQ(short_level["price"], "105");
      EXPECT_EQ(short_level["side"], "SELL");
      EXPECT_EQ(short_level["type"], "LIMIT");
      EXPECT_EQ(short_level["timeInForce"], "GTC");
      EXPECT_EQ(short_level["newOrderRespType"], "RESULT");
      EXPECT_FALSE(short_level.contains("stopPrice"));  // a Binance level never carries a stop
      EXPECT_FALSE(short_level.contains("reduceOnly"));
      if (hedged) {
        EXPECT_EQ(short_level["positionSide"], "SHORT");
        EXPECT_EQ(long_level["positionSide"], "LONG");
      } else {
        EXPECT_FALSE(short_level.contains("positionSide"));
      }
      EXPECT_TRUE(loose::text(short_level["newClientOrderId"]).starts_with(session()));
    }
    bridge->cancel_martingale_pending(session(), {});
  }
}

TEST_P(Bridge, EveryLevelOfANonAsciiPerpetualIsAccepted) {
  const std::string symbol = okx() ? "币安人生-USDT-SWAP" : "币安人生USDT";
  if (okx()) {
    fx.okx_venue.add_instrument(symbol);
    fx.okx_venue.set_ticker(symbol, "100", "99.99", "100.01");
  } else {
    fx.binance.set_symbols(Json::array({testing::binance_symbol_row("BTCUSDT"), testing::binance_symbol_row(symbol)}));
    fx.binance.set_book(symbol, "99.9", "100.1");
    fx.binance.set_mark_price(symbol, "100");
  }
  fx.config.set(keys::martingale_exchange_symbol, symbol);
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  ASSERT_EQ(connect_error(), "<bound>");
  clear_requests();
  for (int i = 0; i < 3; ++i) {
    MartingalePendingOrder order = level(i == 2 ? "SHORT" : "LONG", 1, i == 2 ? 105 : 95 - i, i == 2 ? 110 : 0);
    order.symbol = symbol;
    const BridgeAck ack = bridge->place_martingale_pending(session(), order);
    EXPECT_TRUE(ack.success()) << ack.error();
  }
  EXPECT_EQ(okx() ? own_orders().size() : fx.binance.open_orders(symbol).size(), 3u);
  for (const Json& body : placed()) {
    // Binance's conditional orders (the side's stop) carry their id as clientAlgoId.
    const char* field = okx() ? "clOrdId" : (body.contains("clientAlgoId") ? "clientAlgoId" : "newClientOrderId");
    const std::string id = loose::text(body[field]);
    EXPECT_TRUE(okx() ? okx_client_id(id) : binance_client_id(id)) << body.dump();
  }
}

TEST_P(Bridge, TheLedgerGrowsOnlyWithAcceptedLevels) {
  ASSERT_EQ(connect_error(), "<bound>");
  if (okx()) {
    fx.okx_venue.add_fault("/api/v5/trade/order",
                           FakeResponse::json(R"({"code":"1","msg":"","data":[{"ordId":"","sCode":"51008","sMsg":"Insufficient margin"}]})"));
  } else {
    fx.binance.add_fault("/fapi/v1/order", FakeResponse::json(R"({"code":-2019,"msg":"Margin is insufficient."})", 400));
  }
  const BridgeAck refused = bridge->place_martingale_pending(session(), level("LONG", 2, 95));
  EXPECT_FALSE(refused.success());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");

  const BridgeAck accepted = bridge->place_martingale_pending(session(), level("LONG", 2, 95));
  EXPECT_TRUE(accepted.success());
  EXPECT_TRUE(accepted.get("order").is_object() || accepted.get("order").is_array());
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");
}

TEST_P(Bridge, CancelTakesTheSidesOwnOrdersAndZeroesOnlyFlatSides) {
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95)).success());
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 94)).success());
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("SHORT", 1, 105)).success());
  // The first long level fills; the upkeep adds its take-profit (and on Binance its stop).
  fill(loose::text(own_orders()[0][okx() ? "clOrdId" : "clientOrderId"]));
  const Json plan = Json{{"sides", Json{{"LONG", Json{{"levels", Json::array({Json{{"volume", 2}}, Json{{"volume", 2}}})},
                                                     {"target_prices_by_filled_count", Json::array({97.0, 96.0})},
                                                     {"remote_stop", 90.0}}}}}};
  ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), plan, false).success());
  const std::size_t owned_before = own_orders().size();
  EXPECT_EQ(owned_before, 4u);  // two levels, the take-profit and the stop (attached on OKX)

  const BridgeAck canceled = bridge->cancel_martingale_pending(session(), side_request("LONG"));
  ASSERT_TRUE(canceled.success()) << canceled.error();
  EXPECT_EQ(canceled.get("canceled"), 2);  // the waiting level and the take-profit; the held side keeps its stop
  EXPECT_EQ(own_orders().size(), 2u);      // the stop and the short level stay
  // The side still holds its fill; the cancelled level's 2 will never fill.
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");
  EXPECT_EQ(decimal::format(bridge->expected_volume().short_volume), "1");

  // The next upkeep puts the take-profit back.
  EXPECT_EQ(bridge->ensure_martingale_take_profits(session(), plan, false).get("changed").size(), 1u);

  const BridgeAck all = bridge->cancel_martingale_pending(session(), {});
  ASSERT_TRUE(all.success());
  EXPECT_EQ(own_orders().size(), 1u);  // only the held side's stop
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");
  EXPECT_EQ(decimal::format(bridge->expected_volume().short_volume), "0");
}

// Flat confirmation forgets what is settled of the side; a level still resting may fill and stays.
TEST_P(Bridge, SideFlatConfirmationForgetsTheSide) {
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95)).success());
  const std::size_t before = request_count();
  const BridgeAck ack = bridge->confirm_martingale_side_flat(session(), "long");
  EXPECT_TRUE(ack.success());
  EXPECT_EQ(ack.get("side"), "LONG");
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "2");
  EXPECT_EQ(bridge->confirm_martingale_side_flat(session(), "BOTH").error(), "invalid_side");
  EXPECT_EQ(bridge->confirm_martingale_side_flat(session() + "X", "LONG").error(), "session_mismatch");
  EXPECT_EQ(request_count(), before);

  ASSERT_TRUE(bridge->cancel_martingale_pending(session(), side_request("LONG")).success());
  ASSERT_TRUE(bridge->confirm_martingale_side_flat(session(), "LONG").success());
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
  const Json records = *try_read_json(scope_for(fx.symbol).data_root() / "exchange_martingale_orders.json");
  EXPECT_TRUE(records["own_ledger"]["orders"].empty()) << records.dump();
}

// The upkeep plan of one long side: the given level volumes and targets, a Binance stop at 90.
Json long_plan(const std::vector<double>& volumes, const std::vector<double>& targets, double remote_stop = 90.0) {
  Json levels = Json::array();
  for (double volume : volumes) levels.push_back(Json{{"volume", volume}});
  return Json{{"sides", Json{{"LONG", Json{{"levels", levels},
                                          {"target_prices_by_filled_count", targets},
                                          {"remote_stop", remote_stop}}}}}};
}

TEST_P(Bridge, TakeProfitTargetFollowsTheFilledLevelCount) {
  ASSERT_EQ(connect_error(), "<bound>");
  // One resting level of 7 that fills bit by bit stands for the plan's levels of 1, 2 and 4.
  const std::string id = own_fill("LONG", 7, 100, "0");
  // Nothing filled, no take-profit (on Binance the side's stop stands for the first fill).
  const BridgeAck none =
      bridge->ensure_martingale_take_profits(session(), long_plan({1, 2, 4}, {101, 102, 103}), false);
  ASSERT_TRUE(none.success()) << none.error();
  for (const Json& change : none.get("changed")) EXPECT_FALSE(change.contains("target")) << change.dump();

  struct Case {
    std::string more;    // filled now
    std::string filled;  // in all
    std::vector<double> targets;
    std::string target;
  };
  const std::vector<Case> cases = {{"0.5", "0.5", {101, 102, 103}, "101"},
                                   {"2.5", "3", {101, 102, 103}, "102"},
                                   {"4", "7", {101, 102, 103}, "103"},
                                   {"", "7", {101, 102}, "102"}};
  for (const Case& each : cases) {
    if (!each.more.empty()) fill_part(id, each.more);
    fx.advance(10);
    const BridgeAck ack = bridge->ensure_martingale_take_profits(session(), long_plan({1, 2, 4}, each.targets), false);
    ASSERT_TRUE(ack.success()) << ack.error();
    const Json last = last_take_profit();
    EXPECT_EQ(last[okx() ? "px" : "price"], each.target) << each.filled;
    EXPECT_EQ(last[okx() ? "sz" : "quantity"], each.filled);
  }
}

TEST_P(Bridge, TakeProfitIsKeptForTheWholeVolumeAndReplacedOtherwise) {
  ASSERT_EQ(connect_error(), "<bound>");
  const std::string id = own_fill("LONG", 3, 100, "2");
  const Json plan = long_plan({1, 2}, {101, 102});
  ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), plan, false).success());
  const std::size_t after_first = placed().size();

  // Binance lists the resting take-profit's quantity as origQty: it still counts as in place.
  fx.advance(10);
  const BridgeAck again = bridge->ensure_martingale_take_profits(session(), plan, false);
  ASSERT_TRUE(again.success()) << again.error();
  EXPECT_TRUE(again.get("changed").empty());
  EXPECT_EQ(placed().size(), after_first);

  // The side grew: the old take-profit for the smaller volume gives way to one for all of it.
  fill_part(id, "1");
  fx.advance(10);
  const BridgeAck grown = bridge->ensure_martingale_take_profits(session(), plan, false);
  ASSERT_TRUE(grown.success()) << grown.error();
  Json target_changes = Json::array();  // on OKX the side's own stop grows with it too
  for (const Json& change : grown.get("changed")) {
    if (change.contains("target")) target_changes.push_back(change);
  }
  ASSERT_EQ(target_changes.size(), 1u) << grown.get("changed").dump();
  EXPECT_EQ(target_changes[0]["volume"], 3.0);
  EXPECT_EQ(target_changes[0]["target"], 102.0);
  std::size_t take_profits = 0;
  for (const Json& row : own_orders()) take_profits += exchange_martingale_is_take_profit(row, session()) ? 1 : 0;
  EXPECT_EQ(take_profits, 1u);
}

TEST_P(Bridge, TakeProfitOfSummedLevelsIsExactAndCarriesTheModesCloseFlags) {
  for (bool hedged : {false, true}) {
    use_hedge(hedged);
    if (hedged) fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    ASSERT_EQ(connect_error(), "<bound>");
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1.1, 99)).success());
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2.2, 98)).success());
    for (const Json& row : own_orders()) fill(loose::text(row[okx() ? "clOrdId" : "clientOrderId"]));
    clear_requests();
    const BridgeAck ack = bridge->ensure_martingale_take_profits(session(), long_plan({1.1, 2.2}, {101, 102}), false);
    ASSERT_TRUE(ack.success()) << ack.error();
    const Json take_profit = last_take_profit();
    if (okx()) {
      EXPECT_EQ(take_profit["sz"], "3.3");
      EXPECT_EQ(take_profit["px"], "102");
      EXPECT_EQ(take_profit["side"], "sell");
      EXPECT_EQ(take_profit["posSide"], hedged ? "long" : "net");
      if (hedged) {
        EXPECT_FALSE(take_profit.contains("reduceOnly"));
      } else {
        EXPECT_EQ(take_profit["reduceOnly"], true);
      }
    } else {
      EXPECT_EQ(take_profit["quantity"], "3.3");
      if (hedged) {
        EXPECT_EQ(take_profit["positionSide"], "LONG");
        EXPECT_FALSE(take_profit.contains("reduceOnly"));  // the venue refuses it on hedge accounts
      } else {
        EXPECT_EQ(take_profit["reduceOnly"], "true");
      }
    }
    ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  }
}

TEST_P(Bridge, ProfitTargetPricesTheWholeSide) {
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", 2, 100);
  Json plan = long_plan({1, 2}, {150, 160});
  plan["sides"]["LONG"]["profit_target"] = 1.0;
  plan["sides"]["LONG"]["tick_size"] = 0.1;
  plan["sides"]["LONG"]["tick_value"] = 0.1;
  const BridgeAck ack = bridge->ensure_martingale_take_profits(session(), plan, false);
  ASSERT_TRUE(ack.success()) << ack.error();
  EXPECT_EQ(last_take_profit()[okx() ? "px" : "price"], "100.5");  // 100 + 1 * 0.1 / (2 * 0.1)

  // A target on the wrong side of the entry changes nothing.
  set_position("LONG", "2", "200");
  fx.advance(10);
  const std::size_t before = placed().size();
  EXPECT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({1, 2}, {150, 160}), false).get("changed").empty());
  EXPECT_EQ(placed().size(), before);
  EXPECT_TRUE(log.contains("Skip invalid exchange martingale TP side=LONG target=150"));
}

TEST_P(Bridge, BinanceRemoteStopIsPlacedBeforeTheOldOneLeaves) {
  if (okx()) GTEST_SKIP() << "OKX levels carry their own stops";
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", 1, 100);
  clear_requests();
  const BridgeAck missing = bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 0.0), false);
  EXPECT_EQ(missing.error(), "LONG已成交但计划缺少有效远端止损");
  EXPECT_TRUE(placed().empty());

  const BridgeAck first = bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 90.0), false);
  ASSERT_TRUE(first.success()) << first.error();
  Json stop;  // the stop and the take-profit go out at once
  for (const Json& each : placed()) {
    if (each["type"] == "STOP_MARKET") stop = each;
  }
  EXPECT_EQ(stop["type"], "STOP_MARKET");
  EXPECT_EQ(stop["triggerPrice"], "90");
  EXPECT_EQ(stop["closePosition"], "true");
  EXPECT_EQ(stop["workingType"], "MARK_PRICE");
  EXPECT_EQ(stop["side"], "SELL");
  const Json changed = first.get("changed");
  EXPECT_TRUE(std::any_of(changed.begin(), changed.end(), [](const Json& c) { return c.value("stop", 0.0) == 90.0; }))
      << changed.dump();

  // The stop at the planned price stays.
  fx.advance(10);
  EXPECT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 90.0), false).get("changed").empty());

  // A new planned stop: the venue holds one close-position stop per direction, so a stop sized to
  // the own quantity goes in first and the old one leaves after it.
  fx.advance(10);
  fx.binance.clear_requests();
  ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 91.0), false).success());
  std::vector<std::string> order;
  for (const auto& call : fx.binance.requests()) {
    if (call.request.path == "/fapi/v1/algoOrder") order.push_back(call.request.method);
    EXPECT_TRUE(call.unprotected.empty()) << call.request.method << " " << call.request.path;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"POST", "DELETE"}));
  ASSERT_EQ(fx.binance.algo_orders(fx.symbol).size(), 1u);
  EXPECT_EQ(fx.binance.algo_orders(fx.symbol)[0]["triggerPrice"], "91");
  EXPECT_EQ(fx.binance.algo_orders(fx.symbol)[0]["quantity"], "1");

  // A move the venue refuses leaves the old stop and is not sent again on the next upkeep.
  fx.advance(10);
  fx.binance.add_fault("/fapi/v1/algoOrder?type=STOP_MARKET",
                       FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400));
  EXPECT_NE(bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 92.0), false).error().find("-2021"),
            std::string::npos);
  fx.advance(10);
  fx.binance.clear_requests();
  EXPECT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 92.0), false).success());
  EXPECT_TRUE(fx.binance.requests_to("POST", "/fapi/v1/algoOrder").empty());
  ASSERT_EQ(fx.binance.algo_orders(fx.symbol).size(), 1u);
  EXPECT_EQ(fx.binance.algo_orders(fx.symbol)[0]["triggerPrice"], "91");
}

TEST_P(Bridge, SideCloseCancelsClosesAndForgets) {
  for (bool hedged : {false, true}) {
    use_hedge(hedged);
    if (hedged) fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    ASSERT_EQ(connect_error(), "<bound>");
    // Without a position: the side's orders go, the ledger is 0, closed is true.
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("SHORT", 1, 105)).success());
    BridgeAck ack = bridge->close_martingale_side(session(), side_request("SHORT"));
    ASSERT_TRUE(ack.success()) << ack.error();
    EXPECT_EQ(ack.get("closed"), true);
    EXPECT_TRUE(own_orders().empty());
    EXPECT_EQ(decimal::format(bridge->expected_volume().short_volume), "0");

    // With a filled level: closed at market.
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("SHORT", 1, 105)).success());
    fill(loose::text(own_orders()[0][okx() ? "clOrdId" : "clientOrderId"]));
    ack = bridge->close_martingale_side(session(), side_request("short"));
    ASSERT_TRUE(ack.success()) << ack.error();
    fx.advance(10);
    const AccountState state = bridge->read_fresh_state();
    EXPECT_EQ(state.positions, 0) << (hedged ? "hedge" : "one-way");
    EXPECT_EQ(decimal::format(bridge->expected_volume().short_volume), "0");
    if (!okx()) {
      const Json close = placed().back();
      EXPECT_EQ(close["type"], "MARKET");
      EXPECT_EQ(close["side"], "BUY");
      EXPECT_EQ(close["quantity"], "1");
      EXPECT_EQ(close.contains("reduceOnly"), !hedged);
    }
  }
}

// From the fill on, the side holds its stop at every request the venue sees; a refused close keeps
// it; the close carries the session's id and takes only the ladder's volume, not the user's.
TEST_P(Bridge, BinanceSidesStayCoveredAndCloseOnlyTheirOwnVolume) {
  if (okx()) GTEST_SKIP() << "OKX stops ride on their levels";
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95, 90)).success());
  const auto long_stop_held = [&] {
    for (const Json& row : own_orders()) {
      if (loose::text(loose::member(row, "orderType")) == "STOP_MARKET" && loose::text(row["side"]) == "SELL") return true;
    }
    return false;
  };
  bool filled = false;
  std::vector<std::string> bare;
  fx.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
    if (filled && !long_stop_held()) bare.push_back(call.request.method + " " + call.request.path);
  });
  fill(loose::text(fx.binance.open_orders(fx.symbol).front()["clientOrderId"]));
  filled = true;
  fx.binance.set_position(fx.symbol, "2.5", "95");  // the user adds 0.5 by hand
  ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({2}, {101}), false).success());
  for (const Json& row : own_orders()) {
    if (exchange_martingale_is_take_profit(row, session())) {
      EXPECT_EQ(row["origQty"], "2");
    }
  }
  ASSERT_TRUE(bridge->cancel_martingale_pending(session(), side_request("LONG")).success());

  fx.binance.add_fault("/fapi/v1/order?type=MARKET",
                       FakeResponse::json(R"({"code":-2019,"msg":"Margin is insufficient."})", 400));
  EXPECT_FALSE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  EXPECT_TRUE(long_stop_held());

  fx.binance.set_on_request({});
  EXPECT_TRUE(bare.empty()) << bare.front();
  ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  const Json close = placed().back();
  EXPECT_EQ(close["type"], "MARKET");
  EXPECT_EQ(close["quantity"], "2");
  EXPECT_TRUE(loose::text(close["newClientOrderId"]).starts_with(session()));
  EXPECT_EQ(fx.binance.position_amount(fx.symbol), "0.5");  // the user's volume stays
  // The ladder's stop closes the whole position: it leaves with the ladder's volume.
  EXPECT_FALSE(long_stop_held()) << "the ladder's stop would close the user's volume";
}

// On OKX the take-profit and the side close are sized to the ladder's fill too, in both position
// modes: the user's added volume stays, the close carries the session's id and the level's stop goes
// with the ladder's volume.
TEST_P(Bridge, OkxSideCloseTakesOnlyTheLaddersVolume) {
  if (!okx()) GTEST_SKIP() << "Binance: BinanceSidesStayCoveredAndCloseOnlyTheirOwnVolume";
  for (bool hedged : {false, true}) {
    SCOPED_TRACE(hedged ? "long/short mode" : "net mode");
    use_hedge(hedged);
    if (hedged) fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    ASSERT_EQ(connect_error(), "<bound>");
    clear_requests();
    ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1, 95)).success());
    fill(loose::text(own_orders()[0]["clOrdId"]));
    set_position("LONG", "1.5", "95");  // the user adds 0.5 by hand
    ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}), false).success());
    bool take_profit_seen = false;
    for (const Json& row : own_orders()) {
      if (!exchange_martingale_is_take_profit(row, session())) continue;
      take_profit_seen = true;
      EXPECT_EQ(row["sz"], "1");
    }
    EXPECT_TRUE(take_profit_seen);

    const BridgeAck ack = bridge->close_martingale_side(session(), side_request("LONG"));
    ASSERT_TRUE(ack.success()) << ack.error();
    const Json close = placed().back();
    EXPECT_EQ(close["ordType"], "market");
    EXPECT_EQ(close["side"], "sell");
    EXPECT_EQ(close["sz"], "1");
    EXPECT_TRUE(loose::text(close["clOrdId"]).starts_with(session())) << close.dump();
    const std::vector<ExchangePositionRow> positions = bridge->binding()->api->live_positions(fx.symbol);
    ASSERT_EQ(positions.size(), 1u) << Json(positions).dump();
    EXPECT_EQ(positions[0]["pos"], "0.5");  // the user's volume stays
    EXPECT_TRUE(own_orders().empty()) << own_orders().dump();  // the level's stop left with the ladder
    EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
    set_position("LONG", "0");
  }
}

// A side the ladder placed nothing on since binding owns nothing: its close and upkeep leave the
// user's position and cover none of it.
TEST_P(Bridge, ASideWithoutLedgerClosesAndCoversNothingOfTheUsers) {
  ASSERT_EQ(connect_error(), "<bound>");
  set_position("LONG", "0.5", "100");  // the user's, opened by hand after binding
  clear_requests();
  const BridgeAck upkeep = bridge->ensure_martingale_take_profits(session(), long_plan({1}, {101}, 90.0), false);
  ASSERT_TRUE(upkeep.success()) << upkeep.error();
  EXPECT_TRUE(upkeep.get("changed").empty()) << upkeep.get("changed").dump();

  const BridgeAck close = bridge->close_martingale_side(session(), side_request("LONG"));
  ASSERT_TRUE(close.success()) << close.error();
  EXPECT_TRUE(placed().empty()) << Json(placed()).dump();
  EXPECT_TRUE(own_orders().empty());
  fx.advance(10);
  const std::vector<ExchangePositionRow> positions = bridge->binding()->api->live_positions(fx.symbol);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(decimal::format(exchange_martingale_position_volume(positions[0])), "0.5");
}

// Where the venue holds more than the ladder filled, the ladder's stop is reduce-only at its own
// quantity: when it fires, the user's addition is still open.
TEST_P(Bridge, BinanceStopBesideTheUsersAdditionIsSizedToTheOwnQuantity) {
  if (okx()) GTEST_SKIP() << "OKX stops ride on their levels, sized to them";
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95, 90)).success());
  fill(loose::text(fx.binance.open_orders(fx.symbol).front()["clientOrderId"]));
  fx.binance.set_position(fx.symbol, "2.5", "95");  // the user adds 0.5 by hand
  fx.advance(10);
  const BridgeAck upkeep = bridge->ensure_martingale_take_profits(session(), long_plan({2}, {101}, 90.0), false);
  ASSERT_TRUE(upkeep.success()) << upkeep.error();

  const Json stops = fx.binance.algo_orders(fx.symbol);
  ASSERT_EQ(stops.size(), 1u) << stops.dump();
  EXPECT_NE(stops[0]["closePosition"], true) << stops[0].dump();
  EXPECT_EQ(loose::text(stops[0]["quantity"]), "2") << stops[0].dump();
  Json sized;
  for (const Json& each : placed()) {
    if (each["type"] == "STOP_MARKET") sized = each;
  }
  EXPECT_EQ(sized["reduceOnly"], "true");
  EXPECT_FALSE(sized.contains("closePosition"));

  // The sized stop at the plan's price stays on the next upkeep.
  fx.advance(10);
  fx.binance.clear_requests();
  ASSERT_TRUE(bridge->ensure_martingale_take_profits(session(), long_plan({2}, {101}, 90.0), false).success());
  EXPECT_TRUE(fx.binance.requests_to("POST", "/fapi/v1/algoOrder").empty());

  const std::string stop_id = loose::text(stops[0]["clientAlgoId"]);
  fx.binance.trigger_algo_order(stop_id);
  fx.binance.trigger_algo_order(stop_id);
  EXPECT_EQ(fx.binance.position_amount(fx.symbol), "0.5");
}

// A level the venue would refuse for its value is refused before any request; asked again, the
// same refusal comes without a request either.
TEST_P(Bridge, ALevelBelowTheMinimumNotionalIsRefusedLocally) {
  if (okx()) GTEST_SKIP() << "OKX has no minimum notional";
  ASSERT_EQ(connect_error(), "<bound>");
  clear_requests();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", 1.249, 80, 75));  // 99.92 USDT < 100
    EXPECT_FALSE(ack.success());
    EXPECT_TRUE(ack.error().starts_with("马丁挂单名义价值99.92低于交易所最小名义价值100，已在本地拒绝")) << ack.error();
  }
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
  // At the minimum it goes out.
  EXPECT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 1.25, 80, 75)).success());
}

// Once the controller is asked to stop nothing more is sent: no level, no cancel, no close, no
// protection change. The venue keeps what stands for the next start to manage.
TEST_P(Bridge, AStoppedBridgeSendsNothing) {
  StopSource stop;
  ExchangeMartingaleOptions stopped = options();
  stopped.stop = stop.flag();
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), stopped);
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", 2, 95, 90)).success());
  stop.request_stop();
  const std::size_t before = placed().size();
  const BridgeAck refused = bridge->place_martingale_pending(session(), level("LONG", 2, 94, 90));
  EXPECT_EQ(refused.error(), "engine_stopped");
  EXPECT_EQ(placed().size(), before);
  const std::size_t requests = request_count();
  const std::size_t standing = own_orders().size();
  ASSERT_GT(standing, 0u);
  EXPECT_EQ(bridge->cancel_martingale_pending(session(), side_request("LONG")).error(), "engine_stopped");
  EXPECT_EQ(bridge->close_martingale_side(session(), side_request("LONG")).error(), "engine_stopped");
  EXPECT_EQ(bridge->ensure_martingale_take_profits(session(), Json{{"sides", Json::object()}}, false).error(),
            "engine_stopped");
  EXPECT_EQ(request_count(), requests);
  EXPECT_EQ(own_orders().size(), standing);
}

// The stop is asked for while a side close reads the venue: the close never goes out, and no record
// of it is left on file to count as an order of unknown outcome at the next start.
TEST_P(Bridge, AStopAskedWhileAnOrderIsOnItsWayLeavesNoRecordOfIt) {
  StopSource stop;
  ExchangeMartingaleOptions stopped = options();
  stopped.stop = stop.flag();
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), stopped);
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", okx() ? 20 : 2, 95);
  fx.advance(10);
  if (okx()) {
    fx.okx_venue.set_on_request([&](const testing::FakeOkxRequest&) { stop.request_stop(); });
  } else {
    fx.binance.set_on_request([&](const testing::FakeVenueRequest&) { stop.request_stop(); });
  }
  EXPECT_EQ(bridge->close_martingale_side(session(), side_request("LONG")).error(), "engine_stopped");
  fx.okx_venue.set_on_request({});
  fx.binance.set_on_request({});
  const Json saved = *try_read_json(scope_for(fx.symbol).data_root() / "exchange_martingale_orders.json");
  for (const Json& order : saved["own_ledger"]["orders"]) {
    EXPECT_NE(loose::text(order["purpose"]), "close") << order.dump();
  }
  EXPECT_NE(okx() ? fx.okx_venue.position_of(fx.symbol) : fx.binance.position_amount(fx.symbol), "0");
}

// The volume lines read the base asset: 10 OKX contracts of 0.01 BTC are 0.1 BTC, as 0.1 on Binance.
// A restart after a level was cancelled unfilled and the user added 2 while the program was off:
// the saved plan still lists both levels, but the ladder's own orders say it owns 4. It binds,
// reads the 2 as the user's, keeps its stop to 4 and closes no more than 4.
TEST_P(Bridge, ARestartCountsOnlyWhatTheOwnOrdersFilled) {
  const std::string volume_one = okx() ? "10" : "4";
  const double one = okx() ? 10 : 4;
  ASSERT_EQ(connect_error(), "<bound>");
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", one, 95, 90)).success());
  const std::string first = loose::text(own_orders().front()[okx() ? "clOrdId" : "clientOrderId"]);
  fill(first);
  ASSERT_TRUE(bridge->place_martingale_pending(session(), level("LONG", one / 2, 94, 90)).success());
  fx.advance(10);
  ASSERT_TRUE(bridge->cancel_martingale_pending(session(), side_request("LONG")).success());
  save_plan(Json{{"LONG", {one, one / 2}}});
  const std::string with_user = okx() ? "15" : "6";
  set_position("LONG", with_user, "95");  // the user adds half as much again while the program is off

  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  ASSERT_EQ(connect_error(), "<bound>");
  const AccountState state = bridge->read_fresh_state();
  EXPECT_EQ(state.martingale_ai["foreign_positions"], true);
  EXPECT_EQ(bridge->expected_volume().long_volume, decimal::parse(volume_one));
  if (!okx()) {
    fx.advance(10);
    ASSERT_TRUE(bridge->ensure_martingale_stops(session(), long_plan({4, 2}, {101, 102})).success());
    for (const Json& row : own_orders()) {
      EXPECT_NE(loose::lower(loose::text(row["closePosition"])), "true") << row.dump();
      EXPECT_EQ(decimal::from_json(row["quantity"]).value_or(Decimal(0)), Decimal(4)) << row.dump();
    }
  }
  fx.advance(10);
  ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  fx.advance(10);
  const std::string amount = okx() ? fx.okx_venue.position_of(fx.symbol) : fx.binance.position_amount(fx.symbol);
  EXPECT_EQ(decimal::from_json(Json(amount)).value_or(Decimal(0)), decimal::parse(okx() ? "5" : "2"));
}

// A level sent whose answer was lost is not absent because the venue's first lookup finds nothing:
// the venue may show it late. Its fill stays the ladder's, so the side is not taken for the user's.
TEST_P(Bridge, AnOwnLevelNotFoundRightAfterItsLostAnswerStaysOwn) {
  ASSERT_EQ(connect_error(), "<bound>");
  const std::string post = okx() ? "POST /api/v5/trade/order" : "/fapi/v1/order";
  if (okx()) fx.okx_venue.add_lost_answer(post); else fx.binance.add_lost_answer(post);
  EXPECT_FALSE(bridge->place_martingale_pending(session(), level("LONG", okx() ? 20 : 2, 95)).success());
  ASSERT_EQ(own_orders().size(), 1u);
  const std::string id = loose::text(own_orders().front()[okx() ? "clOrdId" : "clientOrderId"]);
  fill(id);
  // The venue's lookup lags once: "order does not exist".
  if (okx()) {
    fx.okx_venue.add_fault("GET /api/v5/trade/order",
                           FakeResponse::json(R"({"code":"51603","msg":"Order does not exist","data":[]})", 200));
  } else {
    fx.binance.add_fault("/fapi/v1/order?origClientOrderId=" + id,
                         FakeResponse::json(R"({"code":-2013,"msg":"Order does not exist."})", 400));
  }
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    fx.advance(5);
    const AccountState state = bridge->read_fresh_state();
    ASSERT_TRUE(state.online);
    EXPECT_EQ(state.martingale_ai["foreign_positions"], false);
  }
}

// A level whose send never reached the venue is "not found" for good: once the settle time is
// over it owns nothing, and the side's volume is not the ladder's.
TEST_P(Bridge, AnOwnLevelNeverShownOwnsNothingAfterTheSettleTime) {
  ASSERT_EQ(connect_error(), "<bound>");
  const std::string post = okx() ? "POST /api/v5/trade/order" : "/fapi/v1/order";
  if (okx()) {
    fx.okx_venue.add_fault(post, FakeResponse::text("", 500));
  } else {
    fx.binance.add_fault(post, FakeResponse::text("", 500));
  }
  EXPECT_FALSE(bridge->place_martingale_pending(session(), level("LONG", okx() ? 20 : 2, 95)).success());
  EXPECT_TRUE(own_orders().empty());
  set_position("LONG", okx() ? "20" : "2", "95");  // the user's, by hand
  fx.advance(31);
  bridge->read_fresh_state();  // the lookup finds nothing and the settle time is over
  fx.advance(5);
  EXPECT_EQ(bridge->read_fresh_state().martingale_ai["foreign_positions"], true);
}

// A refresh that started before a fresh read and ends after it never puts its older state back.
TEST_P(Bridge, ASlowRefreshNeverReplacesANewerState) {
  ASSERT_EQ(connect_error(), "<bound>");
  const std::string positions = okx() ? "/api/v5/account/positions" : "/fapi/v2/positionRisk";
  std::atomic<bool> armed{true};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [&](const std::string& path) {
    if (path != positions || !armed.exchange(false)) return;
    entered.set_value();
    released.wait_for(std::chrono::seconds(10));
  };
  if (okx()) {
    fx.okx_venue.set_on_request([&](const testing::FakeOkxRequest& call) { hold(call.request.path); });
  } else {
    fx.binance.set_on_request([&](const testing::FakeVenueRequest& call) { hold(call.request.path); });
  }
  fx.advance(10);
  bridge->read_state();  // starts the refresh, which reads the venue flat and waits
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  set_position("LONG", okx() ? "20" : "2", "95");
  fx.advance(3);
  EXPECT_GT(bridge->read_fresh_state().buy_volume, 0.0);
  release.set_value();
  bridge->wait_for_refresh();
  EXPECT_GT(bridge->read_state().buy_volume, 0.0);
  if (okx()) fx.okx_venue.set_on_request(nullptr); else fx.binance.set_on_request(nullptr);
}

TEST_P(Bridge, PositionVolumesOfTheStateAreInTheBaseAsset) {
  const std::string amount = okx() ? "10" : "0.1";
  ASSERT_EQ(connect_error(), "<bound>");
  set_position("LONG", amount, "100");
  const AccountState state = bridge->read_fresh_state();
  ASSERT_TRUE(state.online);
  EXPECT_NEAR(state.largest_position_volume, 0.1, 1e-12);
  EXPECT_NEAR(state.total_position_volume, 0.1, 1e-12);
  EXPECT_NEAR(state.buy_volume, okx() ? 10.0 : 0.1, 1e-12);  // the ladder's own units stay the venue's
}

// The floating result is the ladder's own on this symbol: not the wallet's (other symbols) and not
// the part of the side the user added by hand.
TEST_P(Bridge, FloatingProfitCountsOnlyTheLaddersOwnPositionOfTheSymbol) {
  if (okx()) GTEST_SKIP() << "the OKX fake reports no unrealised profit";
  fx.binance.set_wallet("USDT", "1000", "-250");  // another symbol's loss, account-wide
  fx.binance.set_mark_price(fx.symbol, "110");
  ASSERT_EQ(connect_error(), "<bound>");
  own_fill("LONG", 1, 100);
  AccountState state = bridge->read_fresh_state();
  ASSERT_TRUE(state.online);
  EXPECT_NEAR(state.floating_profit, 10.0, 1e-9);

  set_position("LONG", "2", "100");  // the user doubles the side by hand
  fx.advance(10);
  state = bridge->read_fresh_state();
  EXPECT_NEAR(state.floating_profit, 10.0, 1e-9);
  EXPECT_EQ(state.martingale_ai["foreign_positions"], true);
}

// Protection first: a failed balance read alone keeps the state online on the last balance, so the
// upkeep that follows a fill is not held back.
TEST_P(Bridge, AFailedBalanceReadKeepsTheStateOnlineOnTheLastBalance) {
  ASSERT_EQ(connect_error(), "<bound>");
  const AccountState first = bridge->read_fresh_state();
  ASSERT_TRUE(first.online);
  fx.advance(60);  // past the clients' read caches
  if (okx()) {
    fx.okx_venue.add_fault("/api/v5/account/balance", FakeResponse::json(R"({"code":"50001","msg":"busy"})", 503));
  } else {
    fx.binance.add_fault("/fapi/v2/balance", FakeResponse::json(R"({"code":-1001,"msg":"busy"})", 503));
  }
  const AccountState second = bridge->read_fresh_state();
  EXPECT_TRUE(log.contains("balance read failed, the last balance stands")) << log.text();
  EXPECT_TRUE(second.online);
  EXPECT_DOUBLE_EQ(second.balance, first.balance);
}

// ---- Threads -------------------------------------------------------------------------------------

TEST_P(Bridge, WorkersPlaceAndCancelWhileTheWindowReadsState) {
  ASSERT_EQ(connect_error(), "<bound>");
  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done) {
      const AccountState state = bridge->read_state();
      // The reconfiguration below unbinds for a moment: the state names the session it was read for.
      if (state.online) {
        EXPECT_EQ(state.bridge_session, expected_session());
      }
      bridge->read_market();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread clock([&] {
    // Small steps: the venues' clocks follow the client's one step behind.
    for (int i = 0; i < 40 && !done; ++i) {
      fx.advance(0.5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> workers;
  for (const std::string side : {"LONG", "SHORT"}) {
    workers.emplace_back([&, side] {
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(bridge->place_martingale_pending(session(), level(side, 2, side == "LONG" ? 95 : 105)).success());
        const BridgeAck canceled = bridge->cancel_martingale_pending(session(), side_request(side));
        EXPECT_TRUE(canceled.success()) << canceled.error();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // A reconfiguration while the window keeps reading: unbound, then bound again.
  for (int i = 0; i < 2; ++i) {
    bridge->unbind();
    EXPECT_EQ(connect_error(), "<bound>");
  }
  done = true;
  clock.join();
  window.join();
  bridge->wait_for_refresh();
  EXPECT_TRUE(own_orders().empty());
  EXPECT_EQ(decimal::format(bridge->expected_volume().long_volume), "0");
}

}  // namespace
}  // namespace brightloom

namespace brightloom {
namespace {

// The user adds 0.5 beside the ladder's filled long of 1 on Binance: the close-position stop must
// give way to one reduce-only stop of exactly 1. Each request of that change fails once (refused,
// status unknown -1007); within three upkeep passes exactly one own stop of 1 stands, no own order
// closes more than 1, once it fires what is left is the user's 0.5, and the next pass leaves no own
// order over it.
TEST(ExchangeMartingaleProtection, EachFailedRequestOfTheStopSwapIsFinishedWithinThreePasses) {
  const char* unknown =
      R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
  struct Case {
    const char* name;
    bool on_cancel;  // the cancel of the old stop fails, else the placement of the new one
    std::string body;
  };
  const Case cases[] = {
      {"placement refused", false, R"({"code":-2021,"msg":"Order would immediately trigger."})"},
      {"placement status unknown", false, unknown},
      {"cancel refused", true, R"({"code":-2011,"msg":"Unknown order sent."})"},
      {"cancel status unknown", true, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeEngineFixture fx{"binance"};
    CapturedLog log;
    fx.config.set(keys::martingale_exchange_account_id, fx.account_id);
    fx.config.set(keys::martingale_exchange_symbol, fx.symbol);
    fx.config.set(keys::martingale_ai_direction_mode, "one_way");
    fx.set_ranging_market(100.0);
    ExchangeMartingaleOptions options;
    options.clock = &fx.clock;
    options.binance.base_urls = fx.binance.base_urls();
    options.binance.clock = &fx.clock;
    options.binance.rate_limits = &fx.limits;
    options.binance.sleeper = [](double) {};
    ExchangeMartingaleBridge bridge(fx.root(), fx.config, *fx.store, log.logger(), options);
    bridge.connect();
    const std::string session = bridge.binding()->session;
    const auto own_orders = [&] {
      Json rows = fx.binance.open_orders(fx.symbol);
      for (const Json& row : fx.binance.algo_orders(fx.symbol)) rows.push_back(row);
      Json mine = Json::array();
      for (const Json& row : rows) {
        if (exchange_martingale_owns(row, session)) mine.push_back(row);
      }
      return mine;
    };
    const Json plan = Json{{"sides", Json{{"LONG", Json{{"levels", Json::array({Json{{"volume", 2}}})},
                                                       {"target_prices_by_filled_count", Json::array({101})},
                                                       {"remote_stop", 90.0}}}}}};
    MartingalePendingOrder order;
    order.symbol = fx.symbol;
    order.side = "LONG";
    order.volume = 2;
    order.price = 95;
    order.stop_loss = 90;
    ASSERT_TRUE(bridge.place_martingale_pending(session, order).success());
    fx.binance.fill_order(loose::text(fx.binance.open_orders(fx.symbol).front()["clientOrderId"]));
    fx.advance(10);
    ASSERT_TRUE(bridge.ensure_martingale_take_profits(session, plan, false).success());
    std::string old_stop;
    for (const Json& row : own_orders()) {
      if (loose::lower(loose::text(row["closePosition"])) == "true") old_stop = loose::text(row["algoId"]);
    }
    ASSERT_FALSE(old_stop.empty()) << own_orders().dump();
    fx.binance.set_position(fx.symbol, "2.5", "95");  // the user adds 0.5 by hand
    fx.binance.add_fault(c.on_cancel ? "/fapi/v1/algoOrder?algoId=" + old_stop : "/fapi/v1/algoOrder?reduceOnly=true",
                         FakeResponse::json(c.body, 400));
    for (int pass = 0; pass < 3; ++pass) {
      fx.advance(10);
      bridge.ensure_martingale_take_profits(session, plan, false);
    }
    std::vector<Json> stops;
    for (const Json& row : own_orders()) {
      if (row.contains("algoId")) stops.push_back(row);
    }
    ASSERT_EQ(stops.size(), 1u) << Json(stops).dump();
    EXPECT_NE(loose::lower(loose::text(stops.front()["closePosition"])), "true");
    EXPECT_EQ(decimal::from_json(stops.front()["quantity"]).value_or(Decimal(0)), Decimal(2));
    for (const Json& row : own_orders()) {
      const Json& size = row.contains("origQty") ? row["origQty"] : loose::member(row, "quantity");
      EXPECT_LE(decimal::from_json(size).value_or(Decimal(0)), Decimal(2)) << row.dump();
    }
    const std::string id = loose::text(stops.front()["algoId"]);
    fx.binance.trigger_algo_order(id);
    fx.binance.trigger_algo_order(id);
    EXPECT_EQ(decimal::from_json(Json(fx.binance.position_amount(fx.symbol))).value_or(Decimal(0)), Decimal("0.5"));

    // The own part is gone: within one pass no own order stands over the user's 0.5.
    fx.advance(10);
    EXPECT_TRUE(bridge.ensure_martingale_take_profits(session, plan, false).success());
    EXPECT_TRUE(own_orders().empty()) << own_orders().dump();
  }
}

}  // namespace
}  // namespace brightloom

namespace brightloom {
namespace {

// ---- The own part as a saved ledger ----------------------------------------------------------------

// The side's own stops and take-profits as the venue lists them.
struct OwnProtection {
  std::vector<Json> stops;
  std::vector<Json> targets;
};

class OwnPart : public Bridge {
 protected:
  // OKX counts contracts of 0.01 BTC: ten of them stand for Binance's 0.1.
  Decimal units(const std::string& amount) const { return decimal::parse(amount) * (okx() ? Decimal(10) : Decimal(1)); }
  std::string amount(const std::string& binance_amount) const { return decimal::format(units(binance_amount)); }
  static Decimal size_of(const Json& row) {
    for (const char* key : {"origQty", "quantity", "sz"}) {
      if (const Json* value = loose::find_member(row, key); value && !value->is_null()) {
        return decimal::from_json(*value).value_or(Decimal(0));
      }
    }
    return Decimal(0);
  }
  static bool closes_all(const Json& row) {
    return loose::lower(loose::text(loose::member(row, "closePosition"))) == "true";
  }
  OwnProtection protection() const {
    OwnProtection out;
    for (const Json& row : own_orders()) {
      if (exchange_martingale_is_take_profit(row, session())) {
        out.targets.push_back(row);
      } else if (row.contains("algoId")) {
        out.stops.push_back(row);
      }
    }
    return out;
  }
  Decimal long_amount() const {
    const std::string text = okx() ? fx.okx_venue.position_of(fx.symbol) : fx.binance.position_amount(fx.symbol);
    return decimal::from_json(Json(text)).value_or(Decimal(0));
  }
  // One protection pass of the bridge, ten seconds on (past the clients' short read caches).
  void upkeep(const Json& plan) {
    fx.advance(10);
    const BridgeAck ack = bridge->ensure_martingale_take_profits(session(), plan, false);
    EXPECT_TRUE(ack.success()) << ack.error();
  }
  // What the own orders of the long side could close: none more than `own`, no close-position
  // stop beside the user's volume, and exactly one stop and one take-profit of `own`.
  void expect_protects_only(const Decimal& own) const {
    const OwnProtection now = protection();
    for (const Json& row : own_orders()) {
      EXPECT_FALSE(closes_all(row)) << row.dump();
      EXPECT_LE(size_of(row), own) << row.dump();
    }
    ASSERT_EQ(now.stops.size(), 1u) << Json(now.stops).dump();
    EXPECT_EQ(size_of(now.stops.front()), own) << now.stops.front().dump();
    if (okx()) {
      EXPECT_TRUE(loose::truthy(now.stops.front()["reduceOnly"])) << now.stops.front().dump();
    }
    ASSERT_EQ(now.targets.size(), 1u) << Json(now.targets).dump();
    EXPECT_EQ(size_of(now.targets.front()), own) << now.targets.front().dump();
  }
};

INSTANTIATE_TEST_SUITE_P(Venues, OwnPart, ::testing::Values("binance", "okx"));

// A level of 2 fills; the user adds 1, closes 2.7 by hand and buys 2. The hand close took the
// ladder's part down to 0.3, and the hand buy never gives it back: the ladder protects 0.3 with one
// stop and one take-profit and its side close leaves the user's 2.
TEST_P(OwnPart, AHandCloseBelowTheOwnPartLowersItForGoodAndAHandBuyNeverRaisesIt) {
  ASSERT_EQ(connect_error(), "<bound>");
  const Json plan = long_plan({decimal::to_double(units("2"))}, {105}, 90.0);
  own_fill("LONG", decimal::to_double(units("2")), 100);
  upkeep(plan);
  for (const char* held : {"3", "0.3", "2.3"}) {  // the user adds 1, closes 2.7, buys 2
    SCOPED_TRACE(held);
    set_position("LONG", amount(held), "100");
    upkeep(plan);
    upkeep(plan);
  }
  EXPECT_EQ(bridge->expected_volume().long_volume, units("0.3"));
  expect_protects_only(units("0.3"));
  // A restart reads the same own part from the saved records.
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  ASSERT_EQ(connect_error(), "<bound>");
  EXPECT_EQ(bridge->expected_volume().long_volume, units("0.3"));

  fx.advance(10);
  ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
  fx.advance(10);
  EXPECT_EQ(long_amount(), units("2"));
  EXPECT_TRUE(own_orders().empty()) << own_orders().dump();
}

// The ladder's records are damaged (set aside), gone or of the older version that kept no ledger,
// while a level of 4 is filled, one of 2 was cancelled unfilled and the user added 2 by hand. The
// saved plan still lists both levels, but only what the venue's records prove is the ladder's: it
// binds over 4, covers 4, and its side close leaves the user's 2.
TEST_P(OwnPart, WithoutTrustworthyRecordsOnlyWhatTheVenueProvesIsOwn) {
  for (const std::string records : {"damaged", "missing", "older"}) {
    SCOPED_TRACE("records " + records);
    const bool damaged = records == "damaged";
    bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
    ASSERT_EQ(connect_error(), "<bound>");
    const double four = decimal::to_double(units("4"));
    const double two = decimal::to_double(units("2"));
    Json events = Json::array();
    auto place = [&](double volume, double price) {
      const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", volume, price, 90));
      EXPECT_TRUE(ack.success()) << ack.error();
      events.push_back(Json{{"stage", "bridge_ack"},
                            {"action", "place_pending"},
                            {"side", "LONG"},
                            {"detail", Json{{"ack", ack.record()}}}});
      return client_id_of(ack.get("order"));
    };
    fill(place(four, 100));
    const std::string second = place(two, 95);
    for (const Json& row : own_orders()) {
      if (client_id_of(row) == second) bridge->binding()->api->cancel(fx.symbol, row_id_of(row));
    }
    const Json plan = long_plan({four, two}, {105, 106}, 90.0);
    upkeep(plan);
    const ScopePaths scope = scope_for(fx.symbol);
    write_json_atomic(scope.data_root() / "runtime_state.json",
                      Json{{"martingale_plan", Json{{"sides", plan["sides"]}, {"lifecycle_events", events}}}});
    set_position("LONG", amount("6"), "100");  // the user adds 2 by hand

    const std::filesystem::path records_file = scope.data_root() / "exchange_martingale_orders.json";
    if (damaged) {
      std::ofstream(records_file) << "{\"session\": \"" << session() << "\", \"own_ledger\": {";
    } else if (records == "missing") {
      std::filesystem::remove(records_file);
    } else {
      // The older version's records: every order by client id with its outcome as it last knew it,
      // the cancelled level counted whole.
      Json orders = Json::array();
      for (const Json& event : events) {
        orders.push_back(Json{{"client_id", client_id_of(event["detail"]["ack"]["order"])},
                              {"side", "LONG"},
                              {"role", "entry"},
                              {"outcome", "open"},
                              {"ordered", "4"},
                              {"filled", "0"},
                              {"conditional", false},
                              {"parent", ""},
                              {"sent_at", fx.now()},
                              {"seen", true}});
      }
      write_json_atomic(records_file, Json{{"session", session()}, {"orders", orders}});
    }
    bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
    ASSERT_EQ(connect_error(), "<bound>");
    if (damaged) {
      EXPECT_TRUE(log.contains("set aside"));
    }
    EXPECT_EQ(bridge->expected_volume().long_volume, units("4"));
    upkeep(plan);
    upkeep(plan);
    expect_protects_only(units("4"));

    fx.advance(10);
    ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
    fx.advance(10);
    EXPECT_EQ(long_amount(), units("2"));
    EXPECT_TRUE(own_orders().empty()) << own_orders().dump();
    set_position("LONG", "0");
  }
}

// Records lost after the ladder's own stop closed its level and the user then opened a long of
// their own: the level's fill is proven, but so is the closing fill after it, so nothing is the
// ladder's and a fresh start beside the user's long is refused.
TEST_P(OwnPart, WithoutRecordsAClosingFillAfterTheLaddersFillEndsItsPart) {
  ASSERT_EQ(connect_error(), "<bound>");
  const BridgeAck ack =
      bridge->place_martingale_pending(session(), level("LONG", decimal::to_double(units("4")), 100, 90));
  ASSERT_TRUE(ack.success()) << ack.error();
  const Json events = Json::array({Json{{"stage", "bridge_ack"},
                                        {"action", "place_pending"},
                                        {"side", "LONG"},
                                        {"detail", Json{{"ack", ack.record()}}}}});
  fill(client_id_of(ack.get("order")));
  upkeep(long_plan({decimal::to_double(units("4"))}, {105}, 90.0));
  const OwnProtection standing = protection();
  ASSERT_EQ(standing.stops.size(), 1u);
  for (int step = 0; step < 2; ++step) {
    const std::string id = loose::text(standing.stops.front()["algoId"]);
    if (okx())
      fx.okx_venue.trigger_algo(id);
    else
      fx.binance.trigger_algo_order(id);
  }
  ASSERT_EQ(long_amount(), Decimal(0));
  for (const Json& row : own_orders()) bridge->binding()->api->cancel(fx.symbol, row_id_of(row));
  set_position("LONG", amount("2"), "100");  // the user's own long
  const ScopePaths scope = scope_for(fx.symbol);
  write_json_atomic(scope.data_root() / "runtime_state.json",
                    Json{{"martingale_plan", Json{{"sides", Json::object()}, {"lifecycle_events", events}}}});
  std::filesystem::remove(scope.data_root() / "exchange_martingale_orders.json");

  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  EXPECT_EQ(connect_error(), "该交易所品种已有持仓或非Quillmarsh挂单。为防止误接管，请先清空该品种，或使用独立子账户");
}

// OKX: a level of 2 fills beside the user's 1 and its attached stop fires before any pass has seen
// either. The stop was on file with its level, so its fill is found: nothing stays the ladder's,
// nothing covers the user's 1, and the side close leaves it. After a restart in between, nothing
// of the ladder's is left, so the start beside the user's 1 is refused.
TEST_P(OwnPart, AnAttachedStopThatFiredUnseenTakesTheLaddersPartNotTheUsers) {
  if (!okx()) GTEST_SKIP() << "only OKX levels carry attached stops";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart after the fills" : "no restart");
    bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
    ASSERT_EQ(connect_error(), "<bound>");
    const Json plan = long_plan({20}, {105}, 90.0);
    const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", 20, 100, 90));
    ASSERT_TRUE(ack.success()) << ack.error();
    upkeep(plan);
    set_position("LONG", "10", "100");  // the user's
    upkeep(plan);
    fill(client_id_of(ack.get("order")));
    ASSERT_EQ(long_amount(), Decimal(30));
    for (const Json& row : fx.okx_venue.algo_orders()) {
      const std::string id = loose::text(row["algoId"]);
      fx.okx_venue.trigger_algo(id);
      fx.okx_venue.trigger_algo(id);
    }
    ASSERT_EQ(long_amount(), Decimal(10));
    if (restart) {
      bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
      fx.advance(10);
      EXPECT_EQ(connect_error(), EXCHANGE_MARTINGALE_NOT_OWNED);
      EXPECT_EQ(long_amount(), Decimal(10));
      set_position("LONG", "0");
      continue;
    }
    for (int round = 0; round < 3; ++round) upkeep(plan);
    EXPECT_EQ(bridge->expected_volume().long_volume, Decimal(0));
    EXPECT_TRUE(own_orders().empty()) << own_orders().dump();
    fx.advance(10);
    ASSERT_TRUE(bridge->close_martingale_side(session(), side_request("LONG")).success());
    fx.advance(10);
    EXPECT_EQ(long_amount(), Decimal(10));
    set_position("LONG", "0");
  }
}

// While the program is off the short ladder's own stop closes its part and the user opens a short of
// their own. The start beside it is refused as before, and the ladder's take-profit left standing
// (a reduce-only buy that would buy back the user's short) is cancelled with it.
TEST_P(OwnPart, ARefusedStartCancelsTheLaddersLeftoversBesideTheUsersVolume) {
  fx.config.set(keys::dry_run, false);
  ASSERT_EQ(connect_error(), "<bound>");
  const double one = decimal::to_double(units("1"));
  const Json plan = Json{{"sides", Json{{"SHORT", Json{{"levels", Json::array({Json{{"volume", one}}})},
                                                       {"target_prices_by_filled_count", Json::array({95})},
                                                       {"remote_stop", 110}}}}}};
  const BridgeAck ack = bridge->place_martingale_pending(session(), level("SHORT", one, 101, 110));
  ASSERT_TRUE(ack.success()) << ack.error();
  fill(client_id_of(ack.get("order")));
  upkeep(plan);
  const OwnProtection standing = protection();
  ASSERT_EQ(standing.stops.size(), 1u) << own_orders().dump();
  ASSERT_EQ(standing.targets.size(), 1u) << own_orders().dump();
  const std::string own_session = session();
  bridge.reset();
  for (int step = 0; step < 2; ++step) {
    const std::string id = loose::text(standing.stops.front()["algoId"]);
    if (okx())
      fx.okx_venue.trigger_algo(id);
    else
      fx.binance.trigger_algo_order(id);
  }
  ASSERT_EQ(long_amount(), Decimal(0));
  set_position("SHORT", amount("2"), "100");  // the user's

  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  fx.advance(10);
  EXPECT_EQ(connect_error(), EXCHANGE_MARTINGALE_NOT_OWNED);
  Json rows = okx() ? fx.okx_venue.pending_orders() : fx.binance.open_orders(fx.symbol);
  for (const Json& row : okx() ? fx.okx_venue.algo_orders() : fx.binance.algo_orders(fx.symbol)) rows.push_back(row);
  for (const Json& row : rows) EXPECT_FALSE(exchange_martingale_owns(row, own_session)) << row.dump();
  EXPECT_EQ(long_amount(), -units("2"));
}

// The ladder's records are lost and the saved plan names a level the user cancelled by hand while
// the program was off; the user has an order of their own on the symbol. While the venue's lookups
// fail nothing proves a ladder, so the start beside the user's order is refused as a fresh one.
TEST_P(OwnPart, LostRecordsNotYetProvenTakeUpNothingBesideTheUsersOrder) {
  ASSERT_EQ(connect_error(), "<bound>");
  const BridgeAck ack =
      bridge->place_martingale_pending(session(), level("LONG", decimal::to_double(units("2")), 95, 90));
  ASSERT_TRUE(ack.success()) << ack.error();
  const Json events = Json::array({Json{{"stage", "bridge_ack"},
                                        {"action", "place_pending"},
                                        {"side", "LONG"},
                                        {"detail", Json{{"ack", ack.record()}}}}});
  for (const Json& row : own_orders()) bridge->binding()->api->cancel(fx.symbol, row_id_of(row));
  bridge.reset();
  const ScopePaths scope = scope_for(fx.symbol);
  write_json_atomic(
      scope.data_root() / "runtime_state.json",
      Json{{"martingale_plan", Json{{"sides", long_plan({2}, {105})["sides"]}, {"lifecycle_events", events}}}});
  std::filesystem::remove(scope.data_root() / "exchange_martingale_orders.json");
  if (okx()) {
    fx.okx_venue.add_user_order(fx.symbol, "buy", "80", "10");
    fx.okx_venue.add_fault("/api/v5/trade/order", FakeResponse::text("", 500), std::nullopt, -1);
  } else {
    fx.binance.add_user_order(fx.symbol, "BUY", "80", "1");
    fx.binance.add_fault("/fapi/v1/order", FakeResponse::text("", 500), std::nullopt, -1);
  }
  bridge = std::make_unique<ExchangeMartingaleBridge>(fx.root(), fx.config, *fx.store, log.logger(), options());
  fx.advance(10);
  EXPECT_EQ(connect_error(), EXCHANGE_MARTINGALE_NOT_OWNED);
  EXPECT_FALSE(bridge->available());
}

// OKX refuses a level outright: neither the level nor its attached stop leaves a record behind,
// however often it happens.
TEST_P(OwnPart, ALevelTheVenueRefusesLeavesNoRecord) {
  if (!okx()) GTEST_SKIP() << "only OKX levels carry attached stops";
  ASSERT_EQ(connect_error(), "<bound>");
  const std::filesystem::path records = scope_for(fx.symbol).data_root() / "exchange_martingale_orders.json";
  for (int attempt = 0; attempt < 3; ++attempt) {
    fx.okx_venue.add_fault(
        "/api/v5/trade/order",
        FakeResponse::json(
            R"({"code":"1","msg":"","data":[{"ordId":"","sCode":"51008","sMsg":"Insufficient margin"}]})"));
    EXPECT_FALSE(bridge->place_martingale_pending(session(), level("LONG", 20, 95)).success());
    const Json saved = *try_read_json(records);
    EXPECT_TRUE(saved["own_ledger"]["orders"].empty()) << saved.dump();
  }
  fx.advance(10);
  bridge->read_fresh_state();
  EXPECT_TRUE((*try_read_json(records))["own_ledger"]["orders"].empty());
}

}  // namespace
}  // namespace brightloom

namespace brightloom {
namespace {

// ---- The order of a protection change and the first fill --------------------------------------

class ProtectionChange : public OwnPart {
 protected:
  // The venue's requests so far, as "METHOD path" with the client or venue ids they name.
  struct Seen {
    std::string method;
    std::string path;
    std::string text;  // the request's parameters or body
  };
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    if (okx()) {
      for (const auto& call : fx.okx_venue.requests()) {
        out.push_back({call.request.method, call.request.path, call.body.dump() + call.request.target});
      }
    } else {
      for (const auto& call : fx.binance.requests()) {
        std::string text;
        for (const auto& [key, value] : call.params) text += key + "=" + value + "&";
        out.push_back({call.request.method, call.request.path, text});
      }
    }
    return out;
  }
  bool cancel_seen(const std::string& venue_id) const {
    for (const Seen& call : seen()) {
      const bool cancel = okx() ? call.path == "/api/v5/trade/cancel-algos" : call.method == "DELETE";
      if (cancel && call.text.find(venue_id) != std::string::npos) return true;
    }
    return false;
  }
  // Runs `hook` on every request the venue answers, before its answer goes out.
  void on_request(
      std::function<void(const std::string& method, const std::string& path, const std::string& text)> hook) {
    if (okx()) {
      fx.okx_venue.set_on_request([hook](const testing::FakeOkxRequest& call) {
        hook(call.request.method, call.request.path, call.body.dump());
      });
    } else {
      fx.binance.set_on_request([hook](const testing::FakeVenueRequest& call) {
        std::string text;
        for (const auto& [key, value] : call.params) text += key + "=" + value + "&";
        hook(call.request.method, call.request.path, text);
      });
    }
  }
  void no_hook() {
    if (okx())
      fx.okx_venue.set_on_request({});
    else
      fx.binance.set_on_request({});
  }

  // A filled level of 2 (OKX 20) with its stop and a take-profit at 105, then a change that
  // replaces both: on Binance the user adds 1 by hand and the target moves to 106 (a sized stop for
  // the close-position one, a new take-profit), on OKX the user sells 0.5 by hand (both resized).
  // Returns the plan of the change and the venue id of the stop it replaces.
  std::pair<Json, std::string> change_both() {
    EXPECT_EQ(connect_error(), "<bound>");
    const double two = decimal::to_double(units("2"));
    const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", two, 100, 90));
    EXPECT_TRUE(ack.success()) << ack.error();
    fill(client_id_of(ack.get("order")));
    upkeep(long_plan({two}, {105}, 90.0));
    const OwnProtection before = protection();
    EXPECT_EQ(before.stops.size(), 1u);
    EXPECT_EQ(before.targets.size(), 1u);
    const std::string old_stop = before.stops.empty() ? std::string() : loose::text(before.stops.front()["algoId"]);
    if (okx()) {
      set_position("LONG", amount("1.5"), "100");
      return {long_plan({two}, {105}, 90.0), old_stop};
    }
    set_position("LONG", amount("3"), "100");
    return {long_plan({two}, {106}, 90.0), old_stop};
  }
  bool is_take_profit_placement(const std::string& method, const std::string& path, const std::string& text) const {
    const bool place = okx() ? path == "/api/v5/trade/order" : (method == "POST" && path == "/fapi/v1/order");
    return place && text.find(session() + (okx() ? "TP" : "_TP")) != std::string::npos;
  }
};

INSTANTIATE_TEST_SUITE_P(Venues, ProtectionChange, ::testing::Values("binance", "okx"));

// The new take-profit's answer is held back: the old stop's cancel, which waits only for the new
// stop, goes as soon as that stop stands, while the take-profit's answer is still on its way.
TEST_P(ProtectionChange, AnAnswerOnItsWayHoldsBackOnlyWhatWaitsForIt) {
  const auto [plan, old_stop] = change_both();
  ASSERT_FALSE(old_stop.empty());
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  on_request([&](const std::string& method, const std::string& path, const std::string& text) {
    if (!is_take_profit_placement(method, path, text)) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    // The answer waits for the test (bounded, so a fault never hangs the run).
    changed.wait_for(lock, std::chrono::seconds(12), [&] { return released; });
  });
  fx.advance(10);
  auto pass =
      std::async(std::launch::async, [&] { return bridge->ensure_martingale_take_profits(session(), plan, false); });
  bool cancelled_while_held = false;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
  }
  for (int poll = 0; poll < 1000 && !cancelled_while_held; ++poll) {
    cancelled_while_held = cancel_seen(old_stop);
    if (!cancelled_while_held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const BridgeAck ack = pass.get();
  no_hook();
  ASSERT_TRUE(held) << "the change sent no take-profit";
  EXPECT_TRUE(cancelled_while_held) << "the old stop's cancel waited for the take-profit's answer";
  EXPECT_TRUE(ack.success()) << ack.error();
  upkeep(plan);
  expect_protects_only(okx() ? units("1.5") : units("2"));
}

// The venue refuses the old stop's cancel once: it goes again within the same pass.
TEST_P(ProtectionChange, ACancelRefusedOutrightGoesAgainWithinThePass) {
  const auto [plan, old_stop] = change_both();
  ASSERT_FALSE(old_stop.empty());
  if (okx()) {
    fx.okx_venue.add_fault(
        "/api/v5/trade/cancel-algos",
        FakeResponse::json(R"({"code":"50026","msg":"System error, please try again later.","data":[]})"));
  } else {
    fx.binance.add_fault("/fapi/v1/algoOrder?algoId=" + old_stop,
                         FakeResponse::json(R"({"code":-1102,"msg":"Mandatory parameter was not sent."})", 400));
  }
  fx.advance(10);
  clear_requests();
  bridge->ensure_martingale_take_profits(session(), plan, false);
  std::size_t cancels = 0;
  for (const Seen& call : seen()) {
    const bool cancel = okx() ? call.path == "/api/v5/trade/cancel-algos" : call.method == "DELETE";
    if (cancel && call.text.find(old_stop) != std::string::npos) ++cancels;
  }
  EXPECT_EQ(cancels, 2u);
  for (const Json& row : protection().stops) EXPECT_NE(loose::text(row["algoId"]), old_stop) << row.dump();
  expect_protects_only(okx() ? units("1.5") : units("2"));
}

// Binance: while a level rests on a side without volume the close-position stop stands through
// every pass, so the level's first fill is covered from the moment it happens.
TEST_P(ProtectionChange, AFirstFillOnASideWithoutVolumeIsNeverBare) {
  if (okx()) GTEST_SKIP() << "OKX levels carry their stops";
  ASSERT_EQ(connect_error(), "<bound>");
  const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", 2, 99, 90));
  ASSERT_TRUE(ack.success()) << ack.error();
  const Json plan = long_plan({2, 2}, {105, 106}, 90.0);
  for (int round = 0; round < 3; ++round) {
    upkeep(plan);
    bridge->read_fresh_state();
  }
  ASSERT_EQ(protection().stops.size(), 1u) << own_orders().dump();
  EXPECT_TRUE(closes_all(protection().stops.front()));
  fx.binance.clear_requests();
  fill(client_id_of(ack.get("order")));
  for (int round = 0; round < 3; ++round) {
    bridge->read_fresh_state();
    upkeep(plan);
  }
  for (const auto& call : fx.binance.requests()) {
    EXPECT_TRUE(call.unprotected.empty()) << call.request.method << " " << call.request.path;
  }
  ASSERT_EQ(protection().stops.size(), 1u);
  EXPECT_TRUE(closes_all(protection().stops.front()));
}

// Beside the user's volume no close-position stop stands for the resting level; when it fills, the
// position read that sees the fill starts the protection pass at once, and that pass places the
// stop of the ladder's part.
TEST_P(ProtectionChange, AFirstFillBesideTheUsersVolumeIsCoveredByThePassThatSeesIt) {
  ASSERT_EQ(connect_error(), "<bound>");
  set_position("LONG", amount("0.5"), "100");  // the user's
  const double two = decimal::to_double(units("2"));
  const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", two, 99, 90));
  ASSERT_TRUE(ack.success()) << ack.error();
  upkeep(long_plan({two}, {105}, 90.0));
  EXPECT_TRUE(protection().stops.empty()) << own_orders().dump();
  fill(client_id_of(ack.get("order")));
  fx.advance(10);
  bridge->read_fresh_state();  // the read that sees the fill; no upkeep of the controller's yet
  const OwnProtection now = protection();
  ASSERT_EQ(now.stops.size(), 1u) << own_orders().dump();
  EXPECT_FALSE(closes_all(now.stops.front()));
  EXPECT_EQ(size_of(now.stops.front()), units("2"));
  for (const Json& row : own_orders()) EXPECT_LE(size_of(row), units("2")) << row.dump();
}

// OKX: a resting level's attached stop does not exist before the level fills, and is never looked
// up before; once it stands it is read from the listing.
TEST_P(ProtectionChange, AnAttachedStopIsNeverLookedUpBeforeItsLevelFills) {
  if (!okx()) GTEST_SKIP() << "only OKX levels carry attached stops";
  ASSERT_EQ(connect_error(), "<bound>");
  std::vector<std::string> ids;
  for (double price : {99.0, 98.0}) {
    const BridgeAck ack = bridge->place_martingale_pending(session(), level("LONG", 20, price, 90));
    ASSERT_TRUE(ack.success()) << ack.error();
    ids.push_back(client_id_of(ack.get("order")));
  }
  const Json plan = long_plan({20, 20}, {105, 106}, 90.0);
  auto lookups = [&] { return fx.okx_venue.requests_to("GET", "/api/v5/trade/order-algo").size(); };
  for (int round = 0; round < 4; ++round) {
    bridge->read_fresh_state();
    upkeep(plan);
  }
  EXPECT_EQ(lookups(), 0u);
  fill(ids.front());
  for (int round = 0; round < 3; ++round) {
    bridge->read_fresh_state();
    upkeep(plan);
  }
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(protection().stops.size(), 1u) << own_orders().dump();
}

}  // namespace
}  // namespace brightloom
