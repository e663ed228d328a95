#pragma once
// The one set of operations through which the system reaches a futures venue (`ExchangeAPI`), its
// records, its two error kinds, and the request frame every venue client wraps around each call:
// per-thread request budgets, the per-call time-out, the two-request gate, the process-wide
// rate-limit table, response shape guards, the filter that keeps one instrument's rows, and the
// test that tells the program's own orders by their client id. Last, the client frame both venue
// clients derive from (`ExchangeVenueClient`): endpoints, clock sync and the endpoint loop.
//
// Only that loop talks to the network; the venue signs, builds and reads each call. Venue rows stay JSON with the venue's decimal texts as sent;
// bars are typed. Every operation of a client raises ExchangeAPIError (or ExchangeRateLimitError) on
// any venue, network or shape failure, never turns an unreadable answer into an empty list, and
// returns copies. A client may be shared by any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/http.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// A venue failure whose message is a finished user-facing sentence. `venue` ("binance", "okx"),
// `http_status` (0 when no answer came) and `venue_code` (the venue's error code as text, empty
// when it gave none) let callers judge the failure without reading the sentence.
class ExchangeAPIError : public Error {
 public:
  explicit ExchangeAPIError(const std::string& message, std::string venue = {}, int http_status = 0,
                            std::string venue_code = {})
      : Error(message), venue_(std::move(venue)), http_status_(http_status), venue_code_(std::move(venue_code)) {}
  std::string_view type_name() const noexcept override { return "ExchangeAPIError"; }
  const std::string& venue() const noexcept { return venue_; }
  int http_status() const noexcept { return http_status_; }
  const std::string& venue_code() const noexcept { return venue_code_; }

 private:
  std::string venue_;
  int http_status_;
  std::string venue_code_;
};

// The venue environment is closed for `retry_after` seconds (fractional); back off that long.
class ExchangeRateLimitError : public ExchangeAPIError {
 public:
  ExchangeRateLimitError(const std::string& message, double retry_after, std::string venue = {},
                         int http_status = 0)
      : ExchangeAPIError(message, std::move(venue), http_status), retry_after_(retry_after) {}
  std::string_view type_name() const noexcept override { return "ExchangeRateLimitError"; }
  double retry_after() const noexcept { return retry_after_; }

 private:
  double retry_after_;
};

// Every order the program creates carries a client id that begins with this (any letter case).
inline constexpr std::string_view QUILLMARSH_ORDER_PREFIX = "qm";

// The four rate scopes: all clients of one venue environment in a process share one.
inline constexpr std::string_view kRateScopeBinance = "binance";
inline constexpr std::string_view kRateScopeBinanceTestnet = "binance-testnet";
inline constexpr std::string_view kRateScopeOkx = "okx";
inline constexpr std::string_view kRateScopeOkxDemo = "okx-demo";

// Monotonic seconds of `clock`, the time base of budgets, back-offs and caches.
double monotonic_seconds(const Clock& clock);

// Rate scope -> monotonic instant until which its requests are refused. A back-off is never
// shortened; a scope reopens by time alone. Safe from any thread (one mutex, held for map access only).
class RateLimitTable {
 public:
  RateLimitTable() = default;
  RateLimitTable(const RateLimitTable&) = delete;
  RateLimitTable& operator=(const RateLimitTable&) = delete;

  // Seconds the scope stays closed after `now` (0 when open).
  double remaining(std::string_view scope, double now) const;
  // Closes the scope until `until` unless it is already closed longer.
  void close_until(std::string_view scope, double until);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, double, std::less<>> until_;
};

// The table every client uses unless its options name another (tests give each case its own).
RateLimitTable& process_rate_limits();

// The optional deadline (monotonic seconds) of each thread's active budget on one client.
class RequestBudget {
 public:
  std::optional<double> deadline() const;
  void set_deadline(std::optional<double> deadline);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::thread::id, double> deadlines_;
};

// How long a request waits for a free slot of its client (or for the time-sync lock).
inline constexpr std::chrono::milliseconds kNetworkSlotWait{3000};

// The frame members of one client: its rate scope, clock, rate table, per-thread budgets, the
// two-request gate and the time-sync lock. Neither copyable nor movable.
struct ExchangeRequestFrame {
  ExchangeRequestFrame(std::string rate_scope, const Clock& clock, RateLimitTable& rate_limits,
                       std::chrono::milliseconds slot_wait = kNetworkSlotWait)
      : rate_scope(std::move(rate_scope)), clock(clock), rate_limits(rate_limits), slot_wait(slot_wait) {}
  ExchangeRequestFrame(const ExchangeRequestFrame&) = delete;
  ExchangeRequestFrame& operator=(const ExchangeRequestFrame&) = delete;

  const std::string rate_scope;
  const Clock& clock;
  RateLimitTable& rate_limits;
  const std::chrono::milliseconds slot_wait;  // the busy gate's wait; the lock takes the same
  RequestBudget request_budget;
  std::counting_semaphore<2> request_gate{2};  // at most two requests of one client on the wire
  std::timed_mutex lock;                        // serialises time syncs
};

// ---------------------------------------------------------------------------------------------
// Records.

// The result of `validate_credentials`; a failed check raises instead.
struct ExchangeCredentialCheck {
  bool ok = true;
  std::string endpoint;       // the base URL that answered
  std::string position_mode;  // Binance "hedge"/"one_way"; OKX "net_mode"/"long_short_mode"
  std::optional<std::int64_t> account_assets;  // Binance only
};

// One symbol's rules. Binance fills `raw` and `filters` (filterType -> filter row); OKX fills `raw`
// and the four decimal texts.
struct ExchangeRules {
  Json raw = Json::object();
  Json filters = Json::object();
  std::string tick_size;
  std::string lot_size;
  std::string min_size;
  std::string contract_value;
  Decimal market_max_qty = 0;  // the largest quantity of one MARKET order; 0: no limit
};

// One bar, oldest first in a series; the last one may still be forming. Binance bars carry
// `delta` (taker buy minus taker sell volume) and `delta_ratio`; OKX bars `volume_quote` and
// `confirmed`.
struct ExchangeBar {
  std::int64_t time = 0;  // open time, UTC epoch seconds
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::optional<double> delta;
  std::optional<double> delta_ratio;
  std::optional<double> volume_quote;
  std::optional<bool> confirmed;
};
using ExchangeBarSeries = std::vector<ExchangeBar>;

// The frame keys of a market snapshot, in reading order.
inline constexpr std::string_view kExchangeFrames[] = {"m1", "m5", "m15", "h1", "h4", "d1"};

struct ExchangeMarketSnapshot {
  std::string source;  // "Binance Futures" or "OKX Swap"
  std::string symbol;
  std::map<std::string, ExchangeBarSeries> timeframes;  // "m1" .. "d1"
  double bid = 0.0;
  double ask = 0.0;
  double latest_bar_age_seconds = 0.0;

  // The frame's bars, empty when the frame is absent.
  const ExchangeBarSeries& frame(std::string_view key) const;
};

// Amounts in the settlement currency.
struct ExchangeBalance {
  std::string currency;  // upper case
  double balance = 0.0;
  double equity = 0.0;
  double available = 0.0;
  double unrealized = 0.0;
};

struct ExchangeBookQuote {
  double bid = 0.0;
  double ask = 0.0;
};

// A venue position row (non-zero amount, one symbol) and an open order row, as the venue sent them;
// conditional order rows carry `orderId`, `type`, `stopPrice` and `_algo` set by the client.
using ExchangePositionRow = Json;
using ExchangeOrderRow = Json;

// ---------------------------------------------------------------------------------------------
// The interface both venue clients implement. Callers tell the venue by `name()`.

class ExchangeAPI {
 public:
  virtual ~ExchangeAPI() = default;

  virtual std::string name() const = 0;  // "binance" or "okx"
  virtual bool testnet() const = 0;
  virtual std::string base_url() const = 0;  // the endpoint in use
  virtual std::int64_t offset_ms() const = 0;  // venue clock minus local clock
  virtual ExchangeRequestFrame& request_frame() = 0;

  // Sets the clock offset; `request` runs it when the last sync is older than 300 s.
  virtual void sync_time() = 0;
  // The raw call (parameters in their insertion order; OKX batch bodies may be lists). Binance
  // returns the parsed answer, OKX its "data" list.
  virtual Json request(std::string_view method, std::string_view path, const Json& params = Json::object(),
                       bool signed_call = true) = 0;

  virtual ExchangeCredentialCheck validate_credentials() = 0;
  // Binance asks the venue ("hedge"/"one_way"); OKX answers what validation learned.
  virtual std::string position_mode() = 0;
  // OKX only: "long"/"short" in long/short mode, else "net".
  virtual std::string order_position_side(std::string_view side) = 0;

  virtual std::vector<std::string> symbols() = 0;  // sorted tradable perpetuals
  virtual ExchangeRules rules(std::string_view symbol) = 0;
  virtual ExchangeMarketSnapshot market(std::string_view symbol) = 0;
  virtual std::string settlement_currency(std::string_view symbol) = 0;

  virtual ExchangeBalance balance(std::string_view currency = "USDT") = 0;
  // The whole account's figures where the venue has them (Binance); nullopt where it has not.
  virtual std::optional<ExchangeBalance> account_balance(std::string_view currency = "USDT") = 0;

  virtual std::vector<ExchangePositionRow> positions(std::string_view symbol, bool allow_stale = true) = 0;
  std::vector<ExchangePositionRow> live_positions(std::string_view symbol) { return positions(symbol, false); }
  virtual double quote(std::string_view symbol) = 0;
  virtual ExchangeBookQuote book_quote(std::string_view symbol) = 0;
  // Regular rows, then conditional rows. allow_stale false forces a venue read and forbids stale
  // conditional rows.
  virtual std::vector<ExchangeOrderRow> orders(std::string_view symbol, bool allow_stale = true) = 0;
  std::vector<ExchangeOrderRow> live_orders(std::string_view symbol) { return orders(symbol, false); }

  virtual Json place(const Json& params) = 0;
  virtual Json cancel(std::string_view symbol, const Json& order_id) = 0;
  // OKX only: moves an algo order's stop ("MOVE_STOP") or take-profit; {old, amended, new_price, action}.
  virtual Json amend_protection(std::string_view symbol, const ExchangeOrderRow& order, std::string_view action,
                                std::string_view new_price) = 0;
  // Cancels every open order of the symbol, the user's too.
  virtual Json cancel_all(std::string_view symbol) = 0;
  // A reduce-only market order for the row's whole amount ("positionAmt" or "pos"); a caller that
  // closes less passes a copy with that amount. A text "_close_client_id" on the row becomes the
  // order's client id, so the close is recognisably the program's own.
  virtual Json close_market(std::string_view symbol, const ExchangePositionRow& position) = 0;
  virtual std::vector<Json> trade_history(std::string_view symbol, std::int64_t start_ms) = 0;

  // Conditional-order ids this client placed or saw (Binance; empty elsewhere).
  virtual std::set<std::string> algo_ids() const = 0;
  virtual void add_algo_id(std::string id) = 0;

  // Read caches a caller drops before it trusts a read; an empty symbol (or currency) drops all.
  virtual void clear_positions_cache(std::string_view symbol = {}) = 0;
  virtual void clear_orders_cache(std::string_view symbol = {}) = 0;
  virtual void clear_algo_orders_cache(std::string_view symbol = {}) = 0;
  virtual void clear_rules_cache(std::string_view symbol = {}) = 0;
  virtual void clear_balance_cache(std::string_view currency = {}) = 0;
  virtual void clear_market_cache(std::string_view symbol = {}) = 0;
  virtual void clear_quote_cache(std::string_view symbol = {}) = 0;
};

// ---------------------------------------------------------------------------------------------
// The request frame.

// Scope guard: on this thread, every request of `api` must end by now + `seconds` (an active
// earlier deadline is kept); the previous deadline returns on exit. Not copyable.
class ExchangeRequestBudget {
 public:
  ExchangeRequestBudget(ExchangeAPI& api, double seconds);
  ExchangeRequestBudget(ExchangeRequestFrame& frame, double seconds);
  ~ExchangeRequestBudget();
  ExchangeRequestBudget(const ExchangeRequestBudget&) = delete;
  ExchangeRequestBudget& operator=(const ExchangeRequestBudget&) = delete;

 private:
  ExchangeRequestFrame& frame_;
  std::optional<double> previous_;
};
[[nodiscard]] inline ExchangeRequestBudget exchange_request_budget(ExchangeAPI& api, double seconds) {
  return ExchangeRequestBudget(api, seconds);
}

// The seconds one network call may take: `maximum`, or less when this thread's budget ends sooner.
// Raises "本轮交易所请求已超时，将重新核对状态；不会重复提交订单" when nothing is left.
double _request_timeout(ExchangeRequestFrame& frame, double maximum);
inline double _request_timeout(ExchangeAPI& api, double maximum) {
  return _request_timeout(api.request_frame(), maximum);
}

// Scope guard holding one permit of a gate (semaphore or timed mutex), taken within `wait` (3 s
// unless a frame says otherwise) or "交易所连接繁忙，稍后自动重试". Given back when the block ends.
class NetworkSlot {
 public:
  explicit NetworkSlot(std::counting_semaphore<2>& gate, std::chrono::milliseconds wait = kNetworkSlotWait);
  explicit NetworkSlot(std::timed_mutex& gate, std::chrono::milliseconds wait = kNetworkSlotWait);
  ~NetworkSlot();
  NetworkSlot(const NetworkSlot&) = delete;
  NetworkSlot& operator=(const NetworkSlot&) = delete;

 private:
  std::counting_semaphore<2>* semaphore_ = nullptr;
  std::timed_mutex* mutex_ = nullptr;
};
[[nodiscard]] inline NetworkSlot _network_slot(std::counting_semaphore<2>& gate,
                                              std::chrono::milliseconds wait = kNetworkSlotWait) {
  return NetworkSlot(gate, wait);
}
[[nodiscard]] inline NetworkSlot _network_slot(std::timed_mutex& gate, std::chrono::milliseconds wait = kNetworkSlotWait) {
  return NetworkSlot(gate, wait);
}

// Raises ExchangeRateLimitError "交易所请求已退避，约{n}秒后自动恢复" while the frame's scope is closed.
void _check_rate_limit(const ExchangeRequestFrame& frame);

// Records a back-off for the frame's scope after a 418 (`banned`) or 429 and returns the error the
// caller raises: 120 s (banned) or 30 s, raised by "Retry-After" (seconds or an HTTP date) and by a
// "banned until <stamp>" in `detail`; never shortens a recorded back-off.
ExchangeRateLimitError _defer_rate_limit(const ExchangeRequestFrame& frame, const HttpHeaders& headers,
                                         std::string_view detail, bool banned = false, std::string venue = {},
                                         int http_status = 0);

// One try of a venue request inside a slot of the frame's gate: the scope is checked again and the
// time-out set from this thread's budget (at most `maximum` seconds). Frame refusals raise
// ExchangeAPIError; network failures raise what the HTTP client raises.
HttpResponse _send_in_slot(ExchangeRequestFrame& frame, const HttpClient& http, HttpRequest request, double maximum);

// The form-encoded parameters of an object in insertion order, null values left out; floats in
// plain decimal form, since the venues refuse exponents.
std::string _exchange_form_query(const Json& params);

// `value` when it is a list (object), else "{label}响应格式异常：应为数组" ("…应为对象").
const Json& _exchange_list(const Json& value, std::string_view label);
const Json& _exchange_dict(const Json& value, std::string_view label);

// Copies of the rows of `rows` that belong to `symbol` (case-insensitive), in the venue's order.
// A row without an identifier fails the whole read; with `positions` a zero amount drops the row
// and an unreadable one fails the read.
std::vector<Json> _instrument_rows(const Json& rows, std::string_view symbol, bool okx = false,
                                   bool positions = false);

// True when `order` is an object one of whose client-id fields, lower-cased, begins with "qm".
bool is_quillmarsh_order(const Json& order);

// True when a Binance failure means the order does not exist (-2013).
bool is_binance_order_not_found(const ExchangeAPIError& error);

// The venue's code in an error body ({"code": ...}) as text, or "" when there is none.
std::string venue_error_code(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The client frame both venue clients build on.

// What a venue client gives its frame besides its credentials and endpoints.
struct ExchangeClientSetup {
  std::string venue;  // "binance", "okx": `name()` and the venue of every error
  std::string label;  // "Binance", "OKX": the venue as the frame's messages name it
  bool testnet = false;
  std::string rate_scope;
  const Clock* clock = nullptr;           // null: the system clock
  RateLimitTable* rate_limits = nullptr;  // null: the process-wide table
  std::function<void(double)> sleeper;    // waits between endpoint tries; null: a real sleep
  std::chrono::milliseconds busy_wait = kNetworkSlotWait;
  std::chrono::milliseconds http_timeout{std::chrono::seconds(10)};
  ProxyMode proxy = ProxyMode::kSystem;
  std::string user_agent;
};

// The part of a venue client the venue does not shape: its endpoints and their rotation, the venue
// clock offset and its sync, the HTTP client (no redirects: one would carry the credentials
// elsewhere), the request frame, and the endpoint loop every call runs. The venue signs, builds
// and reads. The endpoint index, offset and last sync sit behind a mutex of their own, never held
// across a network call; a client may be shared by any number of threads. Not copyable.
class ExchangeVenueClient : public ExchangeAPI {
 public:
  ExchangeVenueClient(const ExchangeVenueClient&) = delete;
  ExchangeVenueClient& operator=(const ExchangeVenueClient&) = delete;

  std::string name() const override { return venue_; }
  bool testnet() const override { return testnet_; }
  std::string base_url() const override;
  std::int64_t offset_ms() const override;
  ExchangeRequestFrame& request_frame() override { return frame_; }
  const std::vector<std::string>& base_urls() const { return base_urls_; }

  // Under the time-sync lock: the offset of the venue's time against the midpoint of the local
  // clock around the read; raises what the read raises.
  void sync_time() override;

 protected:
  explicit ExchangeVenueClient(ExchangeClientSetup setup);

  // One try of the endpoint loop: the `attempt`-th (from 1) of `tries`; `may_rotate` when a further
  // endpoint is left.
  struct EndpointTry {
    int attempt = 1;
    int tries = 1;
    bool may_rotate = false;
  };
  // What the venue's reading of one answer asks of the loop. A failure that must not move on to
  // another endpoint is raised by the reading itself.
  struct EndpointReading {
    std::optional<Json> answer;               // the call's result
    std::optional<ExchangeAPIError> failure;  // tried again on the next endpoint while one is left, else raised

    static EndpointReading done(Json answer) { return {std::move(answer), std::nullopt}; }
    static EndpointReading move_on(ExchangeAPIError failure) { return {std::nullopt, std::move(failure)}; }
    // The same endpoint once more (it counts as a try).
    static EndpointReading resend() { return {std::nullopt, std::nullopt}; }
  };
  using RequestBuilder = std::function<HttpRequest()>;
  using AnswerReader =
      std::function<EndpointReading(const HttpResponse& response, const std::string& detail, const EndpointTry& step)>;

  // The venue's current time in epoch milliseconds, read for `sync_time`.
  virtual std::int64_t server_time_ms() = 0;

  // The endpoints, primary first; trailing slashes dropped. Set once, in the venue's constructor.
  void set_base_urls(std::vector<std::string> bases);
  // The start of every call: this thread's budget has time left (a request may take `maximum`
  // seconds) and the rate scope is open; each raises otherwise.
  void begin_request(double maximum);
  // For a signed call, a time sync when none has run yet or the last is older than 300 s.
  void sync_if_due(bool signed_call);
  // The next call that signs syncs first.
  void forget_sync();

  // One call tried on up to `tries` endpoints in turn, each try in a slot of the frame and at most
  // `maximum` seconds. `build` makes the request with only path and query as its URL; the
  // endpoint goes in front. A network failure moves on to the next endpoint (after 0.5 s times the
  // try) or raises "{label}网络连接失败（已尝试官方线路 n/m）：…"; a 418 or 429 records the back-off
  // and raises it; any other answer goes to `read` with `detail`, the first 1,000 characters of the
  // body of a non-2xx answer (empty for a 2xx one).
  Json send_over_endpoints(int tries, double maximum, const RequestBuilder& build, const AnswerReader& read);

  // An error of this venue.
  ExchangeAPIError venue_error(const std::string& message, int http_status = 0, std::string venue_code = {}) const;
  double now_mono() const { return monotonic_seconds(clock_); }

  const bool testnet_;
  const Clock& clock_;

 private:
  void rotate_endpoint();
  void pause(double seconds) const;

  const std::string venue_;
  const std::string label_;
  std::function<void(double)> sleeper_;
  HttpClient http_;
  ExchangeRequestFrame frame_;
  std::vector<std::string> base_urls_;

  // State below is protected by endpoint_mutex_.
  mutable std::mutex endpoint_mutex_;
  std::size_t base_index_ = 0;
  std::int64_t offset_ = 0;
  std::optional<double> last_sync_;
};

// The operations of `ExchangeAPI` that each venue client answers out of line, declared once inside
// the client's class so that no client's overriders can drift from the interface's defaults.
#define BRIGHTLOOM_EXCHANGE_VENUE_OPERATIONS                                                                   \
  Json request(std::string_view method, std::string_view path, const Json& params = Json::object(),           \
               bool signed_call = true) override;                                                              \
  ExchangeCredentialCheck validate_credentials() override;                                                     \
  std::string position_mode() override;                                                                        \
  std::string order_position_side(std::string_view side) override;                                             \
  std::vector<std::string> symbols() override;                                                                 \
  ExchangeRules rules(std::string_view symbol) override;                                                       \
  ExchangeMarketSnapshot market(std::string_view symbol) override;                                             \
  std::string settlement_currency(std::string_view symbol) override;                                           \
  ExchangeBalance balance(std::string_view currency = "USDT") override;                                        \
  std::vector<ExchangePositionRow> positions(std::string_view symbol, bool allow_stale = true) override;       \
  double quote(std::string_view symbol) override;                                                              \
  ExchangeBookQuote book_quote(std::string_view symbol) override;                                              \
  std::vector<ExchangeOrderRow> orders(std::string_view symbol, bool allow_stale = true) override;             \
  Json place(const Json& params) override;                                                                     \
  Json cancel(std::string_view symbol, const Json& order_id) override;                                         \
  Json amend_protection(std::string_view symbol, const ExchangeOrderRow& order, std::string_view action,       \
                        std::string_view new_price) override;                                                  \
  Json cancel_all(std::string_view symbol) override;                                                           \
  Json close_market(std::string_view symbol, const ExchangePositionRow& position) override;                    \
  std::vector<Json> trade_history(std::string_view symbol, std::int64_t start_ms) override

}  // namespace brightloom
