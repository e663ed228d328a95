#pragma once
// A stateful loopback Binance USD-M futures venue: several ports (the production endpoints of a
// client) share one state of symbols, klines, books, balances, net positions, open orders,
// conditional orders and fills.
//
// Signed calls are checked like the venue checks them: the API key header (401 -2015), the
// HMAC-SHA256 over the raw query text followed by the raw body with the signature pair taken out
// (400 -1022), and the time window against the server clock the test sets: accepted only when
// timestamp < serverTime + 1000 and serverTime - timestamp <= recvWindow (400 -1021). Unknown
// symbols give -1121, unknown orders -2013 on queries and -2011 on cancels, all in the venue's
// JSON shapes. Market orders fill at the book (buy at the ask, sell at the bid) into one net
// position per symbol; limit orders rest; STOP_MARKET orders live on the conditional endpoints.
//
// Faults are scripted per path and, optionally, per port: the next requests to that path get the
// scripted answer (status, body, headers, delay, broken connection, empty or non-JSON body) instead
// of the venue's. Every request is recorded with its port before it is answered. All methods are
// safe from the test thread while the servers answer.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/exchange/exchange_binance.h"
#include "support/fake_binance_public.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

struct FakeVenueRequest {
  int port_index = 0;
  RecordedRequest request;
  // Query pairs followed by body pairs, decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const;
  // Positions ("BTCUSDT", or "BTCUSDT LONG" in hedge mode) that had no stop standing for their
  // whole amount once this request was answered: a closePosition stop, or reduce-only stops on
  // the closing side whose quantities add up to the amount.
  std::vector<std::string> unprotected;
};

// A symbol row of exchangeInfo with the four filters the system reads (minimum notional 100 for
// BTCUSDT, 5 otherwise).
Json binance_symbol_row(std::string symbol, std::string contract_type = "PERPETUAL", std::string status = "TRADING",
                        std::string tick_size = "0.10", std::string step_size = "0.001");

class FakeBinanceFutures {
 public:
  static constexpr std::string_view kApiKey = "fake-binance-key";
  static constexpr std::string_view kSecret = "fake-binance-secret";
  static constexpr std::int64_t kDefaultServerTimeMs = 1700000000000;

  // Starts `ports` servers; symbols BTCUSDT, ETHUSDT (PERPETUAL), XAUUSDT (TRADIFI_PERPETUAL), a
  // quarterly BTCUSDT_260327 and a settling OLDUSDT; 1000 USDT in the wallet; books for the three
  // perpetuals; the account kApiKey / kSecret.
  explicit FakeBinanceFutures(int ports = 4);
  ~FakeBinanceFutures();
  FakeBinanceFutures(const FakeBinanceFutures&) = delete;
  FakeBinanceFutures& operator=(const FakeBinanceFutures&) = delete;

  std::vector<std::string> base_urls() const;
  std::string base_url(int port_index = 0) const;
  // Client options aimed at these ports, on `clock` and `limits`, with waits that return at once.
  BinanceFuturesOptions client_options(const Clock* clock, RateLimitTable* limits) const;
  FakeHttpServer& server(int port_index);
  // Whether every port may compress its answers (FakeHttpServer::set_compression).
  void set_compression(bool allowed);

  // Accounts and clocks.
  void add_account(std::string api_key, std::string secret);
  void set_server_time_ms(std::int64_t ms);
  std::int64_t server_time_ms() const;

  // Market data.
  void set_symbols(Json rows);
  void set_klines(const std::string& symbol, const std::string& interval, Json rows);
  // Klines for all six intervals, each `count` bars long, the newest opening at or before `now_seconds`.
  void set_all_klines(const std::string& symbol, std::int64_t now_seconds, int count = 240);
  void set_book(const std::string& symbol, std::string bid, std::string ask);
  void set_mark_price(const std::string& symbol, std::string price);

  // Account state.
  void set_wallet(std::string asset, std::string balance, std::string unrealized = "0", std::string available = "");
  void set_can_trade(bool can_trade);
  void set_dual_side(bool dual);
  void set_position(const std::string& symbol, std::string amount, std::string entry_price = "0");
  std::string position_amount(const std::string& symbol) const;
  // Adds a resting order as the user would have placed it; returns its order id.
  std::int64_t add_user_order(const std::string& symbol, std::string side, std::string price, std::string quantity,
                              std::string client_id = "web_user");
  Json open_orders(const std::string& symbol = {}) const;
  Json algo_orders(const std::string& symbol = {}) const;
  Json trades() const;

  // Fills `quantity` of a resting order (by order id or client id) at its price into the position;
  // the whole rest when `quantity` is empty. A completely filled order leaves the book, and is still
  // found by GET /fapi/v1/order with status FILLED; a partial one stays PARTIALLY_FILLED.
  void fill_order(const std::string& id_or_client_id, std::string quantity = {});
  // Moves a conditional order (by algo id or client algo id) through its trigger: the first call
  // marks it TRIGGERING without a child order (the settling phase), the second fills a MARKET child
  // at the book and finishes it with `actualOrderId` set. Returns the child's order id (0 while settling).
  std::int64_t trigger_algo_order(const std::string& id_or_client_id);
  // Orders that left the book (filled or cancelled), regular and conditional.
  Json finished_orders() const;

  // The next `times` requests to `path` (on `port_index`, or any port) get `response`; -1 for ever.
  // "path?key=value" narrows the fault to requests with that parameter value.
  void add_fault(std::string path, FakeResponse response, std::optional<int> port_index = std::nullopt,
                 int times = 1);
  // As add_fault, but the venue carries the request out first and then answers `response` (by
  // default a 500 without a body; a response with break_connection drops the answer): the answer
  // is lost after the venue acted.
  void add_lost_answer(std::string path, FakeResponse response = FakeResponse::text("", 500), int times = 1);
  // Like add_fault, but the venue carries the request out first and only its answer is replaced:
  // the answer lost after the venue acted (a 500 without body, a broken connection).
  void add_fault_after_acting(std::string path, FakeResponse response, int times = 1);
  // One fault for the request to `method` `path` that comes after `skip` such requests have been
  // answered; `after_acting` as above.
  void add_fault_at(std::string method, std::string path, int skip, FakeResponse response, bool after_acting = false);
  void clear_faults();

  std::vector<FakeVenueRequest> requests() const;
  std::vector<FakeVenueRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Adds a fill row to the account's trade history as given (a user's fill, another asset's
  // commission); "symbol" and "time" default to BTCUSDT and the server clock.
  void add_trade(Json row);
  // Adds a conditional order row as given (a user's stop, or one whose `actualOrderId` names the
  // child it has triggered); "algoId" is assigned. Returns the algo id.
  std::int64_t add_algo_order(Json row);
  // Adds a regular open order row as given (for example a user's reduce-only limit); "orderId" is
  // assigned. Returns the order id.
  std::int64_t add_order(Json row);

  // Runs after each request has been answered, outside the venue's lock, so it may change the
  // venue (a fill behind a lost answer, a fault that starts with the next read). Empty: none.
  void set_on_request(std::function<void(const FakeVenueRequest&)> hook);
  // Runs when a request arrives, before the venue answers it, outside the venue's lock, so it may
  // change the venue first (an order that fills just before its cancel arrives). Empty: none.
  void set_before_request(std::function<void(const FakeVenueRequest&)> hook);

  // Hedge mode (set_dual_side(true)): one LONG and one SHORT position per symbol, set and read
  // with positive amounts; position reads list both sides, SHORT with a negative positionAmt, as
  // the venue does. Orders then need positionSide LONG or SHORT (BOTH is refused with -4061) and
  // may not carry reduceOnly (-1106); on a one-way account LONG or SHORT is refused with -4061.
  void set_side_position(const std::string& symbol, const std::string& position_side, std::string amount,
                         std::string entry_price = "0");
  std::string side_position_amount(const std::string& symbol, const std::string& position_side) const;

 private:
  struct Fault {
    std::string path;
    std::optional<int> port;
    int remaining;
    FakeResponse response;
    bool act = false;  // carry the request out, then answer `response`
    std::string method;  // empty: any
    int skip = 0;        // matching requests answered normally before this fault
  };
  struct Position {
    Decimal amount{0};
    Decimal entry{0};
  };

  FakeResponse handle(int port_index, const RecordedRequest& request);
  FakeResponse route(const FakeVenueRequest& call);
  std::optional<FakeResponse> check_signed(const FakeVenueRequest& call) const;
  bool known_symbol(const std::string& symbol) const;
  Json position_row(const std::string& symbol) const;
  const Json* symbol_row(const std::string& symbol) const;
  // The venue's refusal of a new order (regular or conditional), or nullopt when it is accepted.
  std::optional<FakeResponse> check_new_order(const FakeVenueRequest& call, bool algo) const;
  FakeResponse place_order(const FakeVenueRequest& call);
  FakeResponse place_algo_order(const FakeVenueRequest& call);
  FakeResponse amend_order(const FakeVenueRequest& call);
  // A finished order matching the lookup of a GET, or nullptr.
  const Json* finished(bool algo, const std::optional<std::string>& id, const std::optional<std::string>& client) const;
  void fill(const std::string& symbol, const std::string& side, const Decimal& quantity, const Decimal& price,
            std::int64_t order_id);
  // Hedge mode: fills into the LONG or SHORT position; false when a closing quantity exceeds it.
  bool hedge_fill(const std::string& symbol, const std::string& position_side, const std::string& side,
                  const Decimal& quantity, const Decimal& price, std::int64_t order_id);
  Json hedge_rows(const std::string& symbol) const;
  // The positions without a full stop, as FakeVenueRequest::unprotected names them.
  std::vector<std::string> unprotected_positions() const;
  Json position_json(const std::string& symbol, const Decimal& amount, const Decimal& entry,
                     const std::string& position_side) const;
  void record_trade(const std::string& symbol, const std::string& side, const Decimal& quantity, const Decimal& price,
                    std::int64_t order_id, const Decimal& realized, const std::string& position_side);
  std::optional<FakeResponse> check_position_side(const FakeVenueRequest& call) const;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, std::string> secrets_;
  std::int64_t server_time_ms_ = kDefaultServerTimeMs;
  Json symbols_ = Json::array();
  std::map<std::string, Json> klines_;  // symbol + " " + interval
  std::map<std::string, std::pair<std::string, std::string>> books_;
  std::map<std::string, std::string> marks_;
  std::map<std::string, Json> wallet_;  // asset -> balance row
  bool can_trade_ = true;
  bool dual_side_ = false;
  std::map<std::string, Position> positions_;
  std::map<std::string, Position> side_positions_;  // hedge mode: symbol + " " + LONG/SHORT
  Json orders_ = Json::array();
  Json algo_orders_ = Json::array();
  Json trades_ = Json::array();
  Json finished_ = Json::array();  // left the book; `_algo` tells conditional rows
  std::int64_t next_id_ = 8100000001;
  std::deque<Fault> faults_;
  std::vector<FakeVenueRequest> requests_;
  std::function<void(const FakeVenueRequest&)> on_request_;
  std::function<void(const FakeVenueRequest&)> before_request_;

  std::vector<std::unique_ptr<FakeHttpServer>> servers_;  // last: stop before the state goes away
};

}  // namespace brightloom::testing
