#include "support/fake_okx_swap.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <set>

#include "brightloom/base/base64.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"

namespace brightloom::testing {
namespace {

FakeResponse okx_error(int status, std::string code, std::string msg) {
  return FakeResponse::json(loose::dump_compact(Json{{"msg", msg}, {"code", code}}), status);
}

FakeResponse okx_ok(const Json& data) {
  return FakeResponse::json(loose::dump_compact(Json{{"code", "0"}, {"msg", ""}, {"data", data}}));
}

// A refused order, cancel or algo request as the venue sends it: HTTP 200, code "1" and the reason
// in the one row's sCode and sMsg, with the request's ids echoed.
FakeResponse okx_refused(const std::string& s_code, const std::string& s_msg, const Json& body,
                         const char* id_field = "ordId") {
  Json row = {{id_field, body.is_object() && body.contains(id_field) ? body[id_field] : Json("")},
              {"sCode", s_code},
              {"sMsg", s_msg},
              {"tag", ""}};
  for (const char* key : {"clOrdId", "algoClOrdId"}) {
    if (body.is_object() && body.contains(key)) row[key] = body[key];
  }
  return FakeResponse::json(
      loose::dump_compact(Json{{"code", "1"}, {"msg", "All operations failed"}, {"data", Json::array({row})}}));
}

// A request that lacks a parameter the venue requires.
FakeResponse okx_missing(const std::string& field) {
  return FakeResponse::json(
      loose::dump_compact(Json{{"code", "50014"}, {"msg", "Parameter " + field + " can not be empty."}, {"data", Json::array()}}));
}

// The first of `fields` that `body` lacks or leaves empty, or empty.
std::string missing_field(const Json& body, std::initializer_list<const char*> fields) {
  for (const char* key : fields) {
    const Json& value = loose::member(body, key);
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return key;
  }
  return {};
}

bool on_step(const Decimal& value, const Decimal& step) { return step <= 0 || decimal::floor_to_step(value, step) == value; }

bool reduce_only_flag(const Json& row) { return loose::lower(loose::text(loose::member(row, "reduceOnly"))) == "true"; }

const char* kCancelFailed = "Order cancellation failed as the order has been filled, canceled or does not exist.";

// "2020-12-08T09:08:57.715Z" -> epoch milliseconds, or nullopt.
std::optional<std::int64_t> stamp_ms(const std::string& stamp) {
  std::tm tm{};
  int millis = 0;
  if (stamp.size() != 24 || stamp.back() != 'Z') return std::nullopt;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

bool is_setting_path(std::string_view path) {
  return path == "/api/v5/account/set-leverage" || path == "/api/v5/account/set-position-mode" ||
         path == "/api/v5/account/set-isolated-mode" || path == "/api/v5/account/set-account-level" ||
         path == "/api/v5/account/position/margin-balance";
}

std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

// "path" or "path?key=value": the latter only for requests that carry that parameter value.
bool fault_matches(std::string fault, const RecordedRequest& request) {
  // "POST /path" narrows the fault to one method.
  if (const std::size_t space = fault.find(' '); space != std::string::npos) {
    if (fault.substr(0, space) != request.method) return false;
    fault = fault.substr(space + 1);
  }
  std::size_t mark = fault.find('?');
  if (fault.substr(0, mark) != request.path) return false;
  if (mark == std::string::npos) return true;
  std::string pair = fault.substr(mark + 1);
  std::size_t equals = pair.find('=');
  return request.param(pair.substr(0, equals)) == pair.substr(equals + 1);
}

// OKX's client ids: 1 to 32 case-sensitive letters and digits; an empty one counts as none.
bool valid_client_id(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  return id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The first client-id field of an order or algo body that OKX would refuse, or empty.
std::string bad_client_id_field(const Json& body) {
  for (const char* key : {"clOrdId", "algoClOrdId"}) {
    if (!valid_client_id(loose::member(body, key))) return key;
  }
  const Json& attached = loose::member(body, "attachAlgoOrds");
  if (attached.is_array()) {
    for (const Json& algo : attached) {
      if (!valid_client_id(loose::member(algo, "attachAlgoClOrdId"))) return "attachAlgoClOrdId";
    }
  }
  return {};
}

}  // namespace

FakeOkxSwap::FakeOkxSwap(int ports) {
  accounts_[std::string(kApiKey)] = {std::string(kSecret), std::string(kPassphrase), false};
  accounts_[std::string(kDemoKey)] = {std::string(kSecret), std::string(kPassphrase), true};
  for (const char* id : {"BTC-USDT-SWAP", "ETH-USDT-SWAP", "LUNA-USDT-SWAP"}) {
    instruments_.push_back(Json{{"instId", id},
                                {"instType", "SWAP"},
                                {"state", std::string(id) == "LUNA-USDT-SWAP" ? "suspend" : "live"},
                                {"tickSz", std::string(id) == "ETH-USDT-SWAP" ? "0.01" : "0.1"},
                                {"lotSz", "0.01"},
                                {"minSz", "0.01"},
                                {"maxMktSz", "5000"},
                                {"maxLmtSz", "100000"},
                                {"ctVal", std::string(id) == "ETH-USDT-SWAP" ? "0.1" : "0.01"},
                                {"settleCcy", "USDT"},
                                {"ctType", "linear"},
                                {"ctValCcy", std::string(id).substr(0, std::string(id).find('-'))}});
  }
  tickers_["BTC-USDT-SWAP"] = {{"instId", "BTC-USDT-SWAP"}, {"last", "65000"}, {"bidPx", "64999.9"}, {"askPx", "65000.1"}};
  tickers_["ETH-USDT-SWAP"] = {{"instId", "ETH-USDT-SWAP"}, {"last", "3000"}, {"bidPx", "2999.99"}, {"askPx", "3000.01"}};
  for (int i = 0; i < ports; ++i) {
    auto server = std::make_unique<FakeHttpServer>();
    server->set_fallback([this, i](const RecordedRequest& request) { return handle(i, request); });
    servers_.push_back(std::move(server));
  }
}

FakeOkxSwap::~FakeOkxSwap() {
  for (auto& server : servers_) server->stop();
}

std::vector<std::string> FakeOkxSwap::base_urls() const {
  std::vector<std::string> out;
  for (const auto& server : servers_) out.push_back(server->base_url());
  return out;
}

FakeHttpServer& FakeOkxSwap::server(int port_index) { return *servers_.at(port_index); }

void FakeOkxSwap::set_compression(bool allowed) {
  for (auto& server : servers_) server->set_compression(allowed);
}

OKXSwapOptions FakeOkxSwap::client_options(const Clock* clock, RateLimitTable* limits) const {
  OKXSwapOptions options;
  options.region_bases = {{"global", base_urls()}};
  options.clock = clock;
  options.rate_limits = limits;
  options.sleeper = [](double) {};
  return options;
}

void FakeOkxSwap::set_server_time_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  server_time_ms_ = ms;
}
void FakeOkxSwap::set_position_mode(std::string mode) {
  std::lock_guard lock(mutex_);
  position_mode_ = std::move(mode);
}
void FakeOkxSwap::set_permissions(std::string perm) {
  std::lock_guard lock(mutex_);
  perm_ = std::move(perm);
}
void FakeOkxSwap::set_ticker(const std::string& inst_id, std::string last, std::string bid, std::string ask) {
  std::lock_guard lock(mutex_);
  tickers_[inst_id] = {{"instId", inst_id}, {"last", last}, {"bidPx", bid}, {"askPx", ask}};
}
void FakeOkxSwap::set_candles(const std::string& inst_id, const std::string& bar, Json rows_newest_first) {
  std::lock_guard lock(mutex_);
  candles_[inst_id + " " + bar] = std::move(rows_newest_first);
}
void FakeOkxSwap::set_position(const std::string& inst_id, std::string pos, std::string pos_side, std::string avg_px) {
  std::lock_guard lock(mutex_);
  Json kept = Json::array();
  for (const Json& row : positions_) {
    if (!(text_of(row, "instId") == inst_id && text_of(row, "posSide") == pos_side)) kept.push_back(row);
  }
  kept.push_back(Json{{"instId", inst_id}, {"instType", "SWAP"}, {"pos", pos}, {"posSide", pos_side},
                      {"avgPx", avg_px}, {"mgnMode", "cross"}, {"upl", "0"}});
  positions_ = kept;
}
Json FakeOkxSwap::positions() const {
  std::lock_guard lock(mutex_);
  return positions_;
}
std::string FakeOkxSwap::add_user_order(const std::string& inst_id, std::string side, std::string px, std::string sz,
                                        std::string cl_ord_id) {
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(next_id_++);
  orders_.push_back(Json{{"instId", inst_id}, {"ordId", id}, {"clOrdId", cl_ord_id}, {"side", side},
                         {"ordType", "limit"}, {"px", px}, {"sz", sz}, {"posSide", "net"}, {"state", "live"}});
  return id;
}
std::string FakeOkxSwap::add_algo_order(Json row) {
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(next_id_++);
  row["algoId"] = id;
  if (!row.contains("ordType")) row["ordType"] = "conditional";
  algos_.push_back(row);
  return id;
}
void FakeOkxSwap::fill_order(const std::string& ord_id) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    if (text_of(orders_[i], "ordId") != ord_id) continue;
    Json order = orders_[i];
    orders_.erase(i);
    fill_locked(order, decimal::parse(text_of(order, "px")));
    order["state"] = "filled";
    order["accFillSz"] = text_of(order, "sz");
    finished_.push_back(order);
    return;
  }
}
void FakeOkxSwap::set_mark(const std::string& inst_id, std::string price) {
  std::lock_guard lock(mutex_);
  const Decimal mark = decimal::parse(price);
  tickers_[inst_id] = {{"instId", inst_id}, {"last", price}, {"bidPx", price}, {"askPx", price}};
  Json resting = Json::array();
  std::vector<Json> crossed;
  for (const Json& order : orders_) {
    const Decimal px = decimal::parse(text_of(order, "px"));
    const bool fills = text_of(order, "instId") == inst_id &&
                       (text_of(order, "side") == "buy" ? mark <= px : mark >= px);
    if (fills) {
      crossed.push_back(order);
    } else {
      resting.push_back(order);
    }
  }
  orders_ = resting;
  for (const Json& order : crossed) fill_locked(order, decimal::parse(text_of(order, "px")));
  Json waiting = Json::array();
  std::vector<Json> triggered;
  for (const Json& algo : algos_) {
    bool hit = false;
    if (text_of(algo, "instId") == inst_id) {
      const bool closes_long = text_of(algo, "side") == "sell";
      if (auto sl = decimal::try_parse(text_of(algo, "slTriggerPx"))) hit = hit || (closes_long ? mark <= *sl : mark >= *sl);
      if (auto tp = decimal::try_parse(text_of(algo, "tpTriggerPx"))) hit = hit || (closes_long ? mark >= *tp : mark <= *tp);
    }
    if (hit) {
      triggered.push_back(algo);
    } else {
      waiting.push_back(algo);
    }
  }
  algos_ = waiting;
  for (Json algo : triggered) {
    algo["ordId"] = std::to_string(next_id_++);
    algo.erase("attachAlgoOrds");
    fill_locked(algo, mark);
    // The venue answers for a triggered algo order with the orders it sent.
    Json done = algo;
    done["state"] = "effective";
    done["ordIdList"] = Json::array({algo["ordId"]});
    algo_history_.push_back(done);
  }
}

Json FakeOkxSwap::pending_orders() const {
  std::lock_guard lock(mutex_);
  return orders_;
}
Json FakeOkxSwap::algo_orders() const {
  std::lock_guard lock(mutex_);
  return algos_;
}
Json FakeOkxSwap::fills() const {
  std::lock_guard lock(mutex_);
  return fills_;
}
Json FakeOkxSwap::algo_history() const {
  std::lock_guard lock(mutex_);
  return algo_history_;
}

void FakeOkxSwap::add_fault(std::string path, FakeResponse response, std::optional<int> port_index, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(path), port_index, times, std::move(response), false, {}, 0});
}

void FakeOkxSwap::add_fault_after_acting(std::string path, FakeResponse response, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(path), std::nullopt, times, std::move(response), true, {}, 0});
}

void FakeOkxSwap::add_fault_at(std::string method, std::string path, int skip, FakeResponse response, bool after_acting) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(path), std::nullopt, 1, std::move(response), after_acting, std::move(method), skip});
}

void FakeOkxSwap::add_lost_answer(std::string path, FakeResponse response, int times) {
  add_fault_after_acting(std::move(path), std::move(response), times);
}

void FakeOkxSwap::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FakeOkxRequest> FakeOkxSwap::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<FakeOkxRequest> FakeOkxSwap::requests_to(std::string_view method, std::string_view path) const {
  std::vector<FakeOkxRequest> out;
  for (const FakeOkxRequest& call : requests()) {
    if (call.request.method == method && call.request.path == path) out.push_back(call);
  }
  return out;
}
std::vector<FakeOkxRequest> FakeOkxSwap::refused_setting_requests() const {
  std::vector<FakeOkxRequest> out;
  for (const FakeOkxRequest& call : requests()) {
    if (is_setting_path(call.request.path)) out.push_back(call);
  }
  return out;
}
void FakeOkxSwap::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

FakeResponse FakeOkxSwap::handle(int port_index, const RecordedRequest& request) {
  FakeOkxRequest call{port_index, request, Json()};
  if (request.method == "POST") {
    try {
      call.body = parse_json(request.body);
    } catch (const std::exception&) {
      call.body = Json();
    }
  }
  std::function<void(const FakeOkxRequest&)> hook;
  std::optional<FakeResponse> response;
  bool act = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(call);
    hook = on_request_;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!fault_matches(it->path, request) || (it->port && *it->port != port_index)) continue;
      if (!it->method.empty() && it->method != request.method) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      response = it->response;
      act = it->act;
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      break;
    }
  }
  if (act) route(call);
  if (!response) response = route(call);
  if (hook) hook(call);
  return *response;
}

void FakeOkxSwap::set_on_request(std::function<void(const FakeOkxRequest&)> hook) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(hook);
}

std::optional<FakeResponse> FakeOkxSwap::check_signed(const FakeOkxRequest& call) const {
  const RecordedRequest& r = call.request;
  auto found = accounts_.find(r.header("OK-ACCESS-KEY").value_or(""));
  if (found == accounts_.end()) return okx_error(401, "50111", "Invalid OK-ACCESS-KEY");
  if (r.header("OK-ACCESS-PASSPHRASE").value_or("") != found->second.passphrase) {
    return okx_error(401, "50105", "Invalid OK-ACCESS-PASSPHRASE");
  }
  const std::string stamp = r.header("OK-ACCESS-TIMESTAMP").value_or("");
  std::string expected = base64_encode(hmac_sha256(found->second.secret, stamp + r.method + r.target + r.body));
  if (r.header("OK-ACCESS-SIGN").value_or("") != expected) return okx_error(401, "50113", "Invalid Sign");
  std::optional<std::int64_t> ms = stamp_ms(stamp);
  if (!ms || std::llabs(*ms - server_time_ms_) > 30000) return okx_error(401, "50102", "Timestamp request expired");
  const bool demo_header = r.header("x-simulated-trading").value_or("") == "1";
  if (demo_header != found->second.demo) {
    return okx_error(401, "50101", "APIKey does not match current environment.");
  }
  return std::nullopt;
}

bool FakeOkxSwap::known(const std::string& inst_id) const {
  for (const Json& row : instruments_) {
    if (text_of(row, "instId") == inst_id) return true;
  }
  return false;
}

Json FakeOkxSwap::page(const Json& rows, const RecordedRequest& request, const char* id_field) const {
  std::size_t start = 0;
  if (auto after = request.param("after")) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (text_of(rows[i], id_field) == *after) start = i + 1;
    }
  }
  std::size_t limit = 100;
  if (auto given = request.param("limit")) limit = std::min<std::size_t>(100, std::stoul(*given));
  Json out = Json::array();
  for (std::size_t i = start; i < rows.size() && out.size() < limit; ++i) out.push_back(rows[i]);
  return out;
}

FakeResponse FakeOkxSwap::route(const FakeOkxRequest& call) {
  const RecordedRequest& r = call.request;
  const std::string& path = r.path;
  std::lock_guard lock(mutex_);
  if (path == "/api/v5/public/time") return okx_ok(Json::array({Json{{"ts", std::to_string(server_time_ms_)}}}));
  if (path == "/api/v5/public/instruments") {
    Json out = Json::array();
    auto wanted = r.param("instId");
    if (wanted && !known(*wanted)) return FakeResponse::json(R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})");
    for (const Json& row : instruments_) {
      if (!wanted || text_of(row, "instId") == *wanted) out.push_back(row);
    }
    return okx_ok(out);
  }
  if (path == "/api/v5/market/ticker") {
    auto found = tickers_.find(r.param("instId").value_or(""));
    if (found == tickers_.end()) return FakeResponse::json(R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})");
    Json row = found->second;
    if (!row.contains("ts")) row["ts"] = std::to_string(server_time_ms_);
    return okx_ok(Json::array({row}));
  }
  if (path == "/api/v5/market/candles") {
    auto found = candles_.find(r.param("instId").value_or("") + " " + r.param("bar").value_or(""));
    return okx_ok(found == candles_.end() ? Json::array() : found->second);
  }
  if (auto refused = check_signed(call)) return *refused;
  if (is_setting_path(path)) return okx_error(400, "50000", "refused by the test venue");
  const std::string inst = r.method == "GET" ? r.param("instId").value_or("")
                                             : (call.body.is_object() ? text_of(call.body, "instId") : "");
  if (!inst.empty() && !known(inst)) return FakeResponse::json(R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})");
  if (path == "/api/v5/account/config") {
    return okx_ok(Json::array({Json{{"posMode", position_mode_}, {"perm", perm_}, {"acctLv", "2"}}}));
  }
  if (path == "/api/v5/account/balance") {
    return okx_ok(Json::array({Json{{"details", Json::array({Json{{"ccy", "USDT"}, {"eq", "1000"}, {"cashBal", "1000"},
                                                                  {"availEq", "900"}}})}}}));
  }
  if (path == "/api/v5/account/positions") {
    Json out = Json::array();
    for (const Json& row : positions_) {
      if (!inst.empty() && text_of(row, "instId") != inst) continue;
      // The venue's row carries the mark and last price of the moment it is read.
      Json live = row;
      const auto ticker = tickers_.find(text_of(row, "instId"));
      const std::string last = ticker == tickers_.end() ? std::string() : text_of(ticker->second, "last");
      live["markPx"] = last;
      live["last"] = last;
      out.push_back(std::move(live));
    }
    return okx_ok(out);
  }
  if (path == "/api/v5/trade/orders-pending") {
    Json mine = Json::array();
    for (const Json& row : orders_) {
      if (inst.empty() || text_of(row, "instId") == inst) mine.push_back(row);
    }
    return okx_ok(page(mine, r, "ordId"));
  }
  if (path == "/api/v5/trade/orders-algo-pending") {
    // One type per read, except "conditional" and "oco", which one read may ask for together.
    const std::string asked = r.param("ordType").value_or("");
    if (asked.empty()) return okx_missing("ordType");
    std::set<std::string> types;
    for (std::size_t start = 0; start <= asked.size();) {
      const std::size_t comma = std::min(asked.find(',', start), asked.size());
      types.insert(asked.substr(start, comma - start));
      start = comma + 1;
    }
    const bool joint = types.size() > 1;
    for (const std::string& type : types) {
      const bool known_type = type == "conditional" || type == "oco" || type == "trigger" || type == "move_order_stop" ||
                              type == "iceberg" || type == "twap" || type == "chase";
      if (!known_type || (joint && type != "conditional" && type != "oco")) {
        return FakeResponse::json(R"({"code":"51000","msg":"Parameter ordType error","data":[]})");
      }
    }
    Json mine = Json::array();
    for (const Json& row : algos_) {
      if ((inst.empty() || text_of(row, "instId") == inst) && types.count(text_of(row, "ordType"))) mine.push_back(row);
    }
    return okx_ok(page(mine, r, "algoId"));
  }
  if (auto answered = route_orders(call)) return *answered;
  if (path == "/api/v5/trade/order") return place(call.body);
  if (path == "/api/v5/trade/cancel-order") {
    if (const std::string field = missing_field(call.body, {"instId"}); !field.empty()) return okx_missing(field);
    if (missing_field(call.body, {"ordId"}) == "ordId" && missing_field(call.body, {"clOrdId"}) == "clOrdId") {
      return okx_missing("ordId");
    }
    const std::string id = text_of(call.body, "ordId");
    const std::string client = text_of(call.body, "clOrdId");
    for (std::size_t i = 0; i < orders_.size(); ++i) {
      if ((!id.empty() && text_of(orders_[i], "ordId") == id) || (id.empty() && text_of(orders_[i], "clOrdId") == client)) {
        Json done = orders_[i];
        done["state"] = "canceled";
        finished_.push_back(done);
        orders_.erase(i);
        return okx_ok(Json::array({Json{{"ordId", done["ordId"]}, {"clOrdId", text_of(done, "clOrdId")}, {"sCode", "0"},
                                        {"sMsg", ""}}}));
      }
    }
    return okx_refused("51400", kCancelFailed, call.body);
  }
  if (path == "/api/v5/trade/cancel-algos" || path == "/api/v5/trade/amend-algos") {
    const bool amend = path == "/api/v5/trade/amend-algos";
    const Json& item = amend ? call.body : (call.body.is_array() && !call.body.empty() ? call.body[0] : Json());
    if (const std::string field = missing_field(item, {"instId", "algoId"}); !field.empty()) return okx_missing(field);
    std::string id = text_of(item, "algoId");
    for (std::size_t i = 0; i < algos_.size(); ++i) {
      if (text_of(algos_[i], "algoId") != id) continue;
      if (amend) {
        if (item.contains("newSlTriggerPx")) algos_[i]["slTriggerPx"] = item["newSlTriggerPx"];
        if (item.contains("newTpTriggerPx")) algos_[i]["tpTriggerPx"] = item["newTpTriggerPx"];
        if (item.contains("newSz")) algos_[i]["sz"] = item["newSz"];
      } else {
        Json done = algos_[i];
        done["state"] = "canceled";
        finished_.push_back(done);
        algos_.erase(i);
      }
      return okx_ok(Json::array({Json{{"algoId", id}, {"sCode", "0"}, {"sMsg", ""}}}));
    }
    if (amend) return okx_refused("51603", "Order does not exist", item, "algoId");
    return okx_refused("51400", kCancelFailed, item, "algoId");
  }
  if (path == "/api/v5/trade/fills-history") {
    // The venue requires the instrument type on this read.
    if (r.param("instType").value_or("").empty()) return okx_missing("instType");
    // Newest first, of the instrument, after "begin", at most "limit" (100) rows.
    const std::int64_t begin = std::stoll(r.param("begin").value_or("0"));
    std::size_t limit = 100;
    if (auto given = r.param("limit")) limit = std::min<std::size_t>(100, std::stoul(*given));
    Json out = Json::array();
    for (auto it = fills_.rbegin(); it != fills_.rend() && out.size() < limit; ++it) {
      if (!inst.empty() && text_of(*it, "instId") != inst) continue;
      if (std::stoll(text_of(*it, "ts")) < begin) continue;
      out.push_back(*it);
    }
    return okx_ok(out);
  }
  return okx_error(404, "50000", "unknown path");
}

FakeResponse FakeOkxSwap::place(const Json& body) {
  if (!body.is_object()) return okx_error(400, "50000", "Body can not be empty");
  if (const std::string field = missing_field(body, {"instId", "tdMode", "side", "ordType", "sz"}); !field.empty()) {
    return okx_missing(field);
  }
  const std::string side = text_of(body, "side");
  const std::string type = text_of(body, "ordType");
  const std::string inst = text_of(body, "instId");
  const bool priced = type == "limit" || type == "post_only" || type == "ioc" || type == "fok";
  if (priced && missing_field(body, {"px"}) == "px") return okx_missing("px");
  auto refuse = [&](const std::string& code, const std::string& message) { return okx_refused(code, message, body); };
  if (const std::string field = bad_client_id_field(body); !field.empty()) return refuse("51000", "Parameter " + field + " error");
  const std::string client_id = text_of(body, "clOrdId");
  if (!client_id.empty()) {
    for (const Json& row : orders_) {
      if (text_of(row, "clOrdId") == client_id) return refuse("51016", "Duplicated clOrdId");
    }
  }
  std::optional<Decimal> size = decimal::try_parse(text_of(body, "sz"));
  if ((side != "buy" && side != "sell") || !size || *size <= 0) return refuse("51000", "Parameter sz error");
  if (type != "market" && !priced) return refuse("51000", "Parameter ordType error");
  if (body.contains("reduceOnly") && !body["reduceOnly"].is_boolean()) return refuse("51000", "Parameter reduceOnly error");
  if (!pos_side_matches_mode(body)) return refuse("51000", "Parameter posSide error");
  const Json& instrument = instrument_row(inst);
  if (!on_step(*size, decimal::try_parse(text_of(instrument, "lotSz")).value_or(Decimal(0)))) {
    return refuse("51121", "Order quantity must be a multiple of the lot size.");
  }
  if (*size < decimal::try_parse(text_of(instrument, "minSz")).value_or(Decimal(0))) {
    return refuse("51020", "Order amount should be greater than the min available amount.");
  }
  const std::optional<Decimal> market_max = decimal::try_parse(text_of(instrument, "maxMktSz"));
  if (type == "market" && market_max && *size > *market_max) {
    return refuse("51202", "Market order amount exceeds the maximum amount.");
  }
  const Json& ticker = tickers_[inst];
  Decimal reference = decimal::try_parse(text_of(ticker, "last")).value_or(Decimal(0));
  if (priced) {
    const std::optional<Decimal> px = decimal::try_parse(text_of(body, "px"));
    if (!px || *px <= 0 || !on_step(*px, decimal::try_parse(text_of(instrument, "tickSz")).value_or(Decimal(0)))) {
      return refuse("51000", "Parameter px error");
    }
    reference = *px;
  } else if (body.contains("px") && !body["px"].is_string()) {
    return refuse("51000", "Parameter px error");
  }
  // Attached take-profit and stop must sit on the profitable and the losing side of the entry.
  const Json& attached = loose::member(body, "attachAlgoOrds");
  if (attached.is_array()) {
    for (const Json& algo : attached) {
      const std::optional<Decimal> tp = decimal::try_parse(text_of(algo, "tpTriggerPx"));
      const std::optional<Decimal> sl = decimal::try_parse(text_of(algo, "slTriggerPx"));
      if (side == "buy") {
        if (tp && *tp <= reference) return refuse("51279", "TP trigger price cannot be lower than the last price");
        if (sl && *sl >= reference) return refuse("51280", "SL trigger price cannot be higher than the last price");
      } else {
        if (tp && *tp >= reference) return refuse("51277", "TP trigger price cannot be higher than the last price");
        if (sl && *sl <= reference) return refuse("51278", "SL trigger price cannot be lower than the last price");
      }
    }
  }
  // Only an order that would shrink the position may be reduce-only (net) or a close (long/short).
  const std::string pos_side = text_of(body, "posSide").empty() ? "net" : text_of(body, "posSide");
  const Decimal held = decimal::try_parse(position_locked(inst, pos_side)).value_or(Decimal(0));
  const bool closes = pos_side == "long" ? side == "sell" : pos_side == "short" ? side == "buy" : false;
  if ((pos_side == "net" && reduce_only_flag(body)) || closes) {
    if (held == 0) {
      return refuse("51169",
                    "Order failed because you don't have any positions in this direction for this contract to reduce or close.");
    }
    if (pos_side == "net" && (side == "buy") == (held > 0)) {
      return refuse("51170", "Failed to place order. A reduce-only order can't be the same trade side as your open position.");
    }
  }
  Json order = body;
  order["ordId"] = std::to_string(next_id_++);
  order["state"] = "live";
  order["cTime"] = std::to_string(server_time_ms_);
  if (!order.contains("posSide")) order["posSide"] = "net";
  if (type == "market") {
    const Decimal filled = fill_locked(order, decimal::parse(text_of(ticker, side == "buy" ? "askPx" : "bidPx")));
    order["state"] = "filled";
    order["accFillSz"] = decimal::format(filled);
    finished_.push_back(order);
  } else {
    const Decimal px = decimal::parse(text_of(body, "px"));
    const bool takes = side == "buy" ? px >= decimal::parse(text_of(ticker, "askPx"))
                                     : px <= decimal::parse(text_of(ticker, "bidPx"));
    if (type == "post_only" && takes) return refuse("51019", "Post only order would take");
    if (type == "ioc" || type == "fok") {
      const Decimal filled = takes ? fill_locked(order, px) : Decimal(0);
      order["state"] = filled > 0 ? "filled" : "canceled";
      order["accFillSz"] = decimal::format(filled);
      finished_.push_back(order);
    } else {
      orders_.push_back(order);
    }
  }
  return okx_ok(Json::array({Json{{"ordId", order["ordId"]}, {"clOrdId", client_id}, {"tag", ""}, {"sCode", "0"},
                                  {"sMsg", "Order placed"}}}));
}

Decimal FakeOkxSwap::fill_locked(Json order, const Decimal& price) {
  const std::string inst = text_of(order, "instId");
  const std::string pos_side = text_of(order, "posSide").empty() ? "net" : text_of(order, "posSide");
  Decimal size = decimal::parse(text_of(order, "sz"));
  Decimal current = 0;
  Decimal entry_price = price;
  for (const Json& row : positions_) {
    if (text_of(row, "instId") == inst && text_of(row, "posSide") == pos_side) {
      current = decimal::parse(text_of(row, "pos"));
      entry_price = decimal::try_parse(text_of(row, "avgPx")).value_or(price);
    }
  }
  // A reduce-only order (and a close in long/short mode) never opens or flips a position: it
  // fills at most what is held, and nothing when the position is gone or on its own side.
  const bool buy = text_of(order, "side") == "buy";
  const bool closes = pos_side == "long" ? !buy : pos_side == "short" ? buy : reduce_only_flag(order);
  if (closes) {
    const bool shrinks = pos_side != "net" || (current > 0) != buy;
    size = current == 0 || !shrinks ? Decimal(0) : std::min(size, Decimal(boost::multiprecision::abs(current)));
    if (size == 0) return 0;
  }
  const Decimal signed_size = buy ? size : -size;
  // Long/short rows keep a positive size on both sides; a net row carries the sign.
  Decimal next = pos_side == "short" ? Decimal(current - signed_size) : Decimal(current + signed_size);
  Json kept = Json::array();
  for (const Json& row : positions_) {
    if (!(text_of(row, "instId") == inst && text_of(row, "posSide") == pos_side)) kept.push_back(row);
  }
  if (next != 0) {
    namespace mp = boost::multiprecision;
    Decimal average = price;  // a new or flipped position
    if (current != 0 && (next > 0) == (current > 0)) {
      average = mp::abs(next) > mp::abs(current)
                    ? decimal::round_half_even((entry_price * mp::abs(current) + price * size) / mp::abs(next), 8)
                    : entry_price;
    }
    kept.push_back(Json{{"instId", inst}, {"instType", "SWAP"}, {"pos", decimal::format(next)}, {"posSide", pos_side},
                        {"avgPx", decimal::format(average)}, {"mgnMode", text_of(order, "tdMode")}, {"upl", "0"}});
  }
  positions_ = kept;
  // Realised P&L on the part that reduces the position, in USDT through the contract value.
  Decimal pnl = 0;
  const Decimal contract_value = decimal::try_parse(text_of(instrument_row(inst), "ctVal")).value_or(Decimal(1));
  const Decimal held = pos_side == "net" ? current : (pos_side == "long" ? current : -current);
  const Decimal delta = pos_side == "short" ? Decimal(-(next - current)) : Decimal(next - current);
  if (held != 0 && (held > 0) != (delta > 0)) {
    const Decimal closed = std::min(boost::multiprecision::abs(held), boost::multiprecision::abs(delta));
    pnl = (price - entry_price) * closed * contract_value * (held > 0 ? 1 : -1);
  }
  const Decimal fee = -(price * size * contract_value * Decimal("0.0005"));
  const std::string trade_id = std::to_string(next_id_++);
  fills_.push_back(Json{{"instType", "SWAP"},
                        {"instId", inst},
                        {"tradeId", trade_id},
                        {"billId", std::to_string(next_id_++)},
                        {"ordId", order["ordId"]},
                        {"clOrdId", text_of(order, "clOrdId")},
                        {"tag", ""},
                        {"side", order["side"]},
                        {"posSide", pos_side},
                        {"fillPx", decimal::format(price)},
                        {"fillSz", decimal::format(size)},
                        {"fillPnl", decimal::format(pnl)},
                        {"fee", decimal::format(fee)},
                        {"feeCcy", "USDT"},
                        {"execType", "T"},
                        {"fillTime", std::to_string(server_time_ms_)},
                        {"ts", std::to_string(server_time_ms_)}});
  const Json& attached = loose::member(order, "attachAlgoOrds");
  if (attached.is_array()) {
    for (const Json& algo : attached) {
      algos_.push_back(Json{{"instId", inst},
                            {"instType", "SWAP"},
                            {"algoId", std::to_string(next_id_++)},
                            {"algoClOrdId", text_of(algo, "attachAlgoClOrdId")},
                            {"ordType", "oco"},
                            {"state", "live"},
                            {"side", buy ? "sell" : "buy"},
                            {"posSide", pos_side},
                            {"tdMode", text_of(order, "tdMode")},
                            {"sz", decimal::format(size)},
                            {"slTriggerPx", text_of(algo, "slTriggerPx")},
                            {"slOrdPx", text_of(algo, "slOrdPx")},
                            {"tpTriggerPx", text_of(algo, "tpTriggerPx")},
                            {"tpOrdPx", text_of(algo, "tpOrdPx")},
                            {"reduceOnly", "true"}});
    }
  }
  return size;
}

std::optional<FakeResponse> FakeOkxSwap::route_orders(const FakeOkxRequest& call) {
  const RecordedRequest& r = call.request;
  const std::string& path = r.path;
  const FakeResponse missing = FakeResponse::json(R"({"code":"51603","msg":"Order does not exist","data":[]})");
  if (r.method == "GET" && path == "/api/v5/trade/order") {
    const std::string inst = r.param("instId").value_or("");
    const auto ord = r.param("ordId");
    const auto client = r.param("clOrdId");
    auto matches = [&](const Json& row) {
      return text_of(row, "instId") == inst &&
             ((ord && text_of(row, "ordId") == *ord) || (client && text_of(row, "clOrdId") == *client));
    };
    for (const Json& row : orders_) {
      if (matches(row)) {
        Json out = row;
        if (!out.contains("accFillSz")) out["accFillSz"] = "0";
        return okx_ok(Json::array({out}));
      }
    }
    for (auto it = finished_.rbegin(); it != finished_.rend(); ++it) {
      if (matches(*it)) return okx_ok(Json::array({*it}));
    }
    return missing;
  }
  if (path == "/api/v5/trade/order-algo") {
    if (r.method == "POST") return place_algo(call.body);
    const auto algo = r.param("algoId");
    const auto client = r.param("algoClOrdId");
    auto matches = [&](const Json& row) {
      return row.contains("algoId") &&
             ((algo && text_of(row, "algoId") == *algo) || (client && text_of(row, "algoClOrdId") == *client));
    };
    for (const Json& row : algos_) {
      if (matches(row)) return okx_ok(Json::array({row}));
    }
    for (const Json& row : finished_) {
      if (matches(row)) return okx_ok(Json::array({row}));
    }
    for (const Json& row : algo_history_) {
      if (client && text_of(row, "algoClOrdId") == *client) return okx_ok(Json::array({row}));
    }
    return missing;
  }
  if (path == "/api/v5/trade/amend-order") {
    const std::string id = text_of(call.body, "ordId");
    for (Json& row : orders_) {
      if (text_of(row, "ordId") != id) continue;
      if (call.body.contains("newSz")) row["sz"] = call.body["newSz"];
      if (call.body.contains("newPx")) row["px"] = call.body["newPx"];
      return okx_ok(Json::array({Json{{"ordId", id}, {"clOrdId", text_of(row, "clOrdId")}, {"sCode", "0"}, {"sMsg", ""}}}));
    }
    return okx_refused("51603", "Order does not exist", call.body);
  }
  return std::nullopt;
}

FakeResponse FakeOkxSwap::place_algo(const Json& body) {
  if (!body.is_object()) return okx_error(400, "50000", "Body can not be empty");
  if (const std::string field = missing_field(body, {"instId", "tdMode", "side", "ordType"}); !field.empty()) {
    return okx_missing(field);
  }
  auto refuse = [&](const std::string& code, const std::string& message) {
    return okx_refused(code, message, body, "algoId");
  };
  if (const std::string field = bad_client_id_field(body); !field.empty()) return refuse("51000", "Parameter " + field + " error");
  const std::string client_id = text_of(body, "algoClOrdId");
  if (!client_id.empty()) {
    for (const Json& row : algos_) {
      if (text_of(row, "algoClOrdId") == client_id) return refuse("51016", "Duplicated clOrdId");
    }
  }
  const std::string type = text_of(body, "ordType");
  std::optional<Decimal> size = decimal::try_parse(text_of(body, "sz"));
  if ((type != "trigger" && type != "conditional" && type != "oco") || !size || *size <= 0) {
    return refuse("51000", "Parameter error");
  }
  // A conditional order needs a stop or a take-profit trigger, an OCO both.
  const bool sl = !text_of(body, "slTriggerPx").empty();
  const bool tp = !text_of(body, "tpTriggerPx").empty();
  if ((type == "conditional" && !sl && !tp) || (type == "oco" && !(sl && tp))) return refuse("51000", "Parameter error");
  if (!on_step(*size, decimal::try_parse(text_of(instrument_row(text_of(body, "instId")), "lotSz")).value_or(Decimal(0)))) {
    return refuse("51121", "Order quantity must be a multiple of the lot size.");
  }
  Json row = body;
  row["algoId"] = std::to_string(next_id_++);
  row["state"] = "live";
  row["ordIdList"] = Json::array();
  if (!row.contains("posSide")) row["posSide"] = "net";
  algos_.push_back(row);
  return okx_ok(Json::array({Json{{"algoId", row["algoId"]}, {"algoClOrdId", text_of(body, "algoClOrdId")},
                                  {"sCode", "0"}, {"sMsg", ""}}}));
}

void FakeOkxSwap::fill_order_partially(const std::string& ord_id, std::string sz) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < orders_.size(); ++i) {
    Json& row = orders_[i];
    if (text_of(row, "ordId") != ord_id) continue;
    const Decimal total = decimal::parse(text_of(row, "sz"));
    const Decimal done = decimal::try_parse(text_of(row, "accFillSz")).value_or(Decimal(0));
    const Decimal amount = sz.empty() ? Decimal(total - done) : decimal::parse(sz);
    Json part = row;
    part["sz"] = decimal::format(amount);
    part.erase("attachAlgoOrds");
    fill_locked(part, decimal::parse(text_of(row, "px")));
    row["accFillSz"] = decimal::format(done + amount);
    if (done + amount >= total) {
      row["state"] = "filled";
      finished_.push_back(row);
      orders_.erase(i);
    } else {
      row["state"] = "partially_filled";
    }
    return;
  }
}

void FakeOkxSwap::set_instrument_field(const std::string& inst_id, const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  for (Json& row : instruments_) {
    if (text_of(row, "instId") == inst_id) row[key] = value;
  }
}

std::string FakeOkxSwap::trigger_algo(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (Json& row : algos_) {
    if (text_of(row, "algoId") != id && text_of(row, "algoClOrdId") != id) continue;
    if (text_of(row, "state") != "effective") {
      row["state"] = "effective";
      return {};
    }
    Json child = {{"instId", row["instId"]}, {"ordId", std::to_string(next_id_++)}, {"clOrdId", ""},
                  {"side", row["side"]},     {"ordType", "market"},             {"sz", row["sz"]},
                  {"posSide", row["posSide"]}, {"tdMode", row.value("tdMode", "cross")},
                  {"reduceOnly", row.value("reduceOnly", Json(false))}};
    const Json& ticker = tickers_[text_of(row, "instId")];
    fill_locked(child, decimal::parse(text_of(ticker, text_of(row, "side") == "buy" ? "askPx" : "bidPx")));
    child["state"] = "filled";
    child["accFillSz"] = row["sz"];
    finished_.push_back(child);
    const std::string child_id = text_of(child, "ordId");
    Json done = row;
    done["ordIdList"] = Json::array({child_id});
    finished_.push_back(done);
    algos_.erase(static_cast<std::size_t>(&row - &algos_[0]));
    return child_id;
  }
  return {};
}

Json FakeOkxSwap::finished_orders() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void FakeOkxSwap::add_fill(Json row) {
  std::lock_guard lock(mutex_);
  if (!row.contains("instId")) row["instId"] = "BTC-USDT-SWAP";
  if (!row.contains("ts")) row["ts"] = std::to_string(server_time_ms_);
  fills_.push_back(std::move(row));
}

void FakeOkxSwap::add_algo_history(Json row) {
  std::lock_guard lock(mutex_);
  algo_history_.push_back(std::move(row));
}

void FakeOkxSwap::add_instrument(const std::string& inst_id, std::string state) {
  std::lock_guard lock(mutex_);
  instruments_.push_back(Json{{"instId", inst_id},
                              {"instType", "SWAP"},
                              {"state", std::move(state)},
                              {"tickSz", "0.01"},
                              {"lotSz", "0.01"},
                              {"minSz", "0.01"},
                              {"maxMktSz", "5000"},
                              {"maxLmtSz", "100000"},
                              {"ctVal", "1"},
                              {"settleCcy", "USDT"},
                              {"ctType", "linear"},
                              {"ctValCcy", inst_id.substr(0, inst_id.find('-'))}});
}

}  // namespace brightloom::testing

namespace brightloom::testing {

std::string FakeOkxSwap::position_of(const std::string& inst_id, const std::string& pos_side) const {
  std::lock_guard lock(mutex_);
  return position_locked(inst_id, pos_side);
}

const Json& FakeOkxSwap::instrument_row(const std::string& inst_id) const {
  static const Json kNone = Json::object();
  for (const Json& row : instruments_) {
    if (text_of(row, "instId") == inst_id) return row;
  }
  return kNone;
}

std::string FakeOkxSwap::position_locked(const std::string& inst_id, const std::string& pos_side) const {
  for (const Json& row : positions_) {
    if (text_of(row, "instId") == inst_id && text_of(row, "posSide") == pos_side) return text_of(row, "pos");
  }
  return "0";
}

bool FakeOkxSwap::pos_side_matches_mode(const Json& body) const {
  const std::string pos_side = text_of(body, "posSide");
  if (position_mode_ == "long_short_mode") return pos_side == "long" || pos_side == "short";
  return pos_side.empty() || pos_side == "net";
}

}  // namespace brightloom::testing
