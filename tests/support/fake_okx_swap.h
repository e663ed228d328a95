#pragma once
// A stateful loopback OKX v5 swap venue: several ports (the base URLs of a client) share one state
// of instruments, tickers, candles, balances, positions, pending orders, algo orders and fills.
//
// Signed calls are checked like OKX checks them: an unknown key gives 401 50111, a wrong
// passphrase 401 50105, a signature other than Base64 HMAC-SHA256 over stamp + method + path with
// query + body 401 50113, a stamp more than 30 s from the server clock 401 50102, and a demo key
// without "x-simulated-trading: 1" (or a live key with it) 401 50101. Unknown instruments give
// 51001, unknown orders 51603. An order or algo order whose "clOrdId", "algoClOrdId" or attached
// "attachAlgoClOrdId" is not 1 to 32 letters and digits gets sCode 51000. Pending orders page by 100 with "after"; candles come newest first.
// Market orders fill at the ticker into a net (or long/short) position; limit orders rest until the
// test fills them, and an entry's attached TP/SL becomes an algo order whose "algoClOrdId" is the
// entry's "attachAlgoClOrdId" once the entry is filled. Leverage, margin-mode and position-mode
// paths are refused and recorded. All methods are safe from the test thread while servers answer.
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
#include "brightloom/exchange/exchange_okx.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

struct FakeOkxRequest {
  int port_index = 0;
  RecordedRequest request;
  Json body;  // the parsed body of a POST (null for a GET)
};

class FakeOkxSwap {
 public:
  static constexpr std::string_view kApiKey = "fake-okx-key";
  static constexpr std::string_view kSecret = "fake-okx-secret";
  static constexpr std::string_view kPassphrase = "fake-okx-pass";
  static constexpr std::string_view kDemoKey = "fake-okx-demo-key";
  static constexpr std::int64_t kDefaultServerTimeMs = 1700000000000;

  // Instruments BTC-USDT-SWAP (tick 0.1, lot 0.01, ctVal 0.01) and ETH-USDT-SWAP live, LUNA-USDT-SWAP
  // suspended; tickers for the live two; 1000 USDT; net mode; accounts kApiKey (live) and kDemoKey
  // (demo), both with kSecret and kPassphrase.
  explicit FakeOkxSwap(int ports = 3);
  ~FakeOkxSwap();
  FakeOkxSwap(const FakeOkxSwap&) = delete;
  FakeOkxSwap& operator=(const FakeOkxSwap&) = delete;

  std::vector<std::string> base_urls() const;
  FakeHttpServer& server(int port_index);
  // Whether every port may compress its answers (FakeHttpServer::set_compression).
  void set_compression(bool allowed);
  // Client options with every port as the "global" region, on `clock` and `limits`, with waits
  // that return at once.
  OKXSwapOptions client_options(const Clock* clock, RateLimitTable* limits) const;

  void set_server_time_ms(std::int64_t ms);
  void set_position_mode(std::string mode);  // "net_mode" or "long_short_mode"
  void set_permissions(std::string perm);
  void set_ticker(const std::string& inst_id, std::string last, std::string bid, std::string ask);
  void set_candles(const std::string& inst_id, const std::string& bar, Json rows_newest_first);
  void set_position(const std::string& inst_id, std::string pos, std::string pos_side = "net",
                    std::string avg_px = "0");
  Json positions() const;
  // Adds a resting order as the user would have placed it; returns its ordId.
  std::string add_user_order(const std::string& inst_id, std::string side, std::string px, std::string sz,
                             std::string cl_ord_id = "webuser");
  // Adds an algo order directly (a user's, or to build pages); returns its algoId.
  std::string add_algo_order(Json row);
  // Moves the mark (and the ticker) to `price`: resting limits it crosses fill at their price and
  // algo orders whose stop or take-profit trigger it reaches close their size at market.
  void set_mark(const std::string& inst_id, std::string price);
  // Fills a resting order completely at its price (attached TP/SL then become an algo order).
  void fill_order(const std::string& ord_id);
  // Fills `sz` of a resting order (all of what is left when empty) at its price; a partly filled
  // order stays live as partially_filled with `accFillSz`. Filled and cancelled orders are still
  // found by GET /api/v5/trade/order.
  void fill_order_partially(const std::string& ord_id, std::string sz = {});
  // Sets one field of an instrument row (e.g. "maxLmtSz", "maxMktSz", "ctType").
  void set_instrument_field(const std::string& inst_id, const std::string& key, Json value);
  // Moves a trigger algo order (by algoId or algoClOrdId) through its trigger: the first call marks
  // it "effective" with no child readable yet (the settling phase), the second fills a market child
  // at the ticker and lists it in `ordIdList`. Returns the child's ordId (empty while settling).
  std::string trigger_algo(const std::string& id);
  Json finished_orders() const;
  Json pending_orders() const;
  Json algo_orders() const;
  Json fills() const;
  // The finished algo orders recorded for lookups by "algoClOrdId" (those a mark move triggered,
  // with the "ordIdList" of the orders they sent, and those added by add_algo_history).
  Json algo_history() const;
  // Runs after each request has been answered and before the answer goes out, outside the venue's
  // lock, so it may change the venue or the caller's world before the caller reads the answer.
  void set_on_request(std::function<void(const FakeOkxRequest&)> hook);

  // The next `times` requests to `path` (on `port_index`, or any port) get `response`; -1 for ever.
  // "path?key=value" narrows the fault to requests with that parameter value, "POST path" to one method.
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
  std::vector<FakeOkxRequest> requests() const;
  std::vector<FakeOkxRequest> requests_to(std::string_view method, std::string_view path) const;
  // Requests to the leverage, margin-mode and position-mode paths (all refused).
  std::vector<FakeOkxRequest> refused_setting_requests() const;
  void clear_requests();

  // Adds a fill row to the fills history as given (a user's fill, a fee in another currency).
  void add_fill(Json row);
  // Records a finished algo order that GET /api/v5/trade/order-algo answers by its "algoClOrdId"
  // (with the "ordIdList" of the orders it triggered).
  void add_algo_history(Json row);
  // Lists one more USDT swap instrument (tick 0.01, lot 0.01, ctVal 1) in `state`.
  void add_instrument(const std::string& inst_id, std::string state = "live");

  // Orders must name the posSide of the account's mode, as the venue checks it: "long" or "short"
  // in long_short_mode, "net" (or none) in net_mode; any other gives sCode 51000.
  // The position of one side (long, short or net) of an instrument; "0" when flat.
  std::string position_of(const std::string& inst_id, const std::string& pos_side = "net") const;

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
  struct Account {
    std::string secret;
    std::string passphrase;
    bool demo = false;
  };

  FakeResponse handle(int port_index, const RecordedRequest& request);
  FakeResponse route(const FakeOkxRequest& call);
  std::optional<FakeResponse> check_signed(const FakeOkxRequest& call) const;
  bool known(const std::string& inst_id) const;
  FakeResponse place(const Json& body);
  // Fills `order` at `price` into its position and the fills; returns the size filled (a
  // reduce-only order or a close fills at most what is held).
  Decimal fill_locked(Json order, const Decimal& price);
  const Json& instrument_row(const std::string& inst_id) const;  // an empty object when unknown
  std::string position_locked(const std::string& inst_id, const std::string& pos_side) const;
  Json page(const Json& rows, const RecordedRequest& request, const char* id_field) const;
  // The order lookups and amendments (trade/order GET, order-algo, amend-order); nullopt for others.
  std::optional<FakeResponse> route_orders(const FakeOkxRequest& call);
  FakeResponse place_algo(const Json& body);
  // The order's posSide fits the account's position mode.
  bool pos_side_matches_mode(const Json& body) const;

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::int64_t server_time_ms_ = kDefaultServerTimeMs;
  std::string position_mode_ = "net_mode";
  std::string perm_ = "read_only,trade";
  Json instruments_ = Json::array();
  std::map<std::string, Json> tickers_;
  std::map<std::string, Json> candles_;  // instId + " " + bar
  Json positions_ = Json::array();
  Json orders_ = Json::array();
  Json algos_ = Json::array();
  Json fills_ = Json::array();
  Json finished_ = Json::array();  // regular orders that left the book
  std::int64_t next_id_ = 600000001;
  std::deque<Fault> faults_;
  std::vector<FakeOkxRequest> requests_;

  Json algo_history_ = Json::array();
  std::function<void(const FakeOkxRequest&)> on_request_;

  std::vector<std::unique_ptr<FakeHttpServer>> servers_;  // last: stop before the state goes away
};

}  // namespace brightloom::testing
