#include "brightloom/exchange/exchange_api.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "brightloom/base/decimal.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {

namespace {

// Whole seconds, rounded up; printed from the double, since a venue's Retry-After may not fit an integer.
std::string ceil_seconds_text(double seconds) { return fmt::format("{:.0f}", std::ceil(std::max(0.0, seconds))); }

constexpr double kResyncAfter = 300.0;
constexpr std::size_t kDetailBytes = 8192;
constexpr std::size_t kDetailCharacters = 1000;

}  // namespace

double monotonic_seconds(const Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

double RateLimitTable::remaining(std::string_view scope, double now) const {
  std::lock_guard lock(mutex_);
  auto found = until_.find(scope);
  if (found == until_.end()) return 0.0;
  return std::max(0.0, found->second - now);
}

void RateLimitTable::close_until(std::string_view scope, double until) {
  std::lock_guard lock(mutex_);
  auto found = until_.find(scope);
  if (found == until_.end()) {
    until_.emplace(std::string(scope), until);
  } else {
    found->second = std::max(found->second, until);
  }
}

RateLimitTable& process_rate_limits() {
  static RateLimitTable table;
  return table;
}

std::optional<double> RequestBudget::deadline() const {
  std::lock_guard lock(mutex_);
  auto found = deadlines_.find(std::this_thread::get_id());
  if (found == deadlines_.end()) return std::nullopt;
  return found->second;
}

void RequestBudget::set_deadline(std::optional<double> deadline) {
  std::lock_guard lock(mutex_);
  if (deadline) {
    deadlines_[std::this_thread::get_id()] = *deadline;
  } else {
    deadlines_.erase(std::this_thread::get_id());
  }
}

const ExchangeBarSeries& ExchangeMarketSnapshot::frame(std::string_view key) const {
  static const ExchangeBarSeries empty;
  auto found = timeframes.find(std::string(key));
  return found == timeframes.end() ? empty : found->second;
}

ExchangeRequestBudget::ExchangeRequestBudget(ExchangeAPI& api, double seconds)
    : ExchangeRequestBudget(api.request_frame(), seconds) {}

ExchangeRequestBudget::ExchangeRequestBudget(ExchangeRequestFrame& frame, double seconds)
    : frame_(frame), previous_(frame.request_budget.deadline()) {
  double deadline = monotonic_seconds(frame.clock) + seconds;
  if (previous_) deadline = std::min(deadline, *previous_);
  frame_.request_budget.set_deadline(deadline);
}

ExchangeRequestBudget::~ExchangeRequestBudget() { frame_.request_budget.set_deadline(previous_); }

double _request_timeout(ExchangeRequestFrame& frame, double maximum) {
  double timeout = maximum;
  if (std::optional<double> deadline = frame.request_budget.deadline()) {
    timeout = std::min(maximum, *deadline - monotonic_seconds(frame.clock));
  }
  if (timeout <= 0.0) throw ExchangeAPIError("本轮交易所请求已超时，将重新核对状态；不会重复提交订单");
  return timeout;
}

NetworkSlot::NetworkSlot(std::counting_semaphore<2>& gate, std::chrono::milliseconds wait) {
  if (!gate.try_acquire_for(wait)) throw ExchangeAPIError("交易所连接繁忙，稍后自动重试");
  semaphore_ = &gate;
}

NetworkSlot::NetworkSlot(std::timed_mutex& gate, std::chrono::milliseconds wait) {
  // Against the system clock: the steady-clock wait is a lock call ThreadSanitizer cannot follow.
  if (!gate.try_lock_until(std::chrono::system_clock::now() + wait)) throw ExchangeAPIError("交易所连接繁忙，稍后自动重试");
  mutex_ = &gate;
}

NetworkSlot::~NetworkSlot() {
  if (semaphore_) semaphore_->release();
  if (mutex_) mutex_->unlock();
}

void _check_rate_limit(const ExchangeRequestFrame& frame) {
  double left = frame.rate_limits.remaining(frame.rate_scope, monotonic_seconds(frame.clock));
  if (left > 0.0) {
    const std::string_view scope = frame.rate_scope;
    throw ExchangeRateLimitError("交易所请求已退避，约" + ceil_seconds_text(left) + "秒后自动恢复", left,
                                 std::string(scope.substr(0, scope.find('-'))));
  }
}

ExchangeRateLimitError _defer_rate_limit(const ExchangeRequestFrame& frame, const HttpHeaders& headers,
                                         std::string_view detail, bool banned, std::string venue,
                                         int http_status) {
  double delay = banned ? 120.0 : 30.0;
  const double wall_now = epoch_seconds(frame.clock.now());
  if (std::optional<std::string> retry_after = find_header(headers, "Retry-After")) {
    std::string value = loose::trim(*retry_after);
    std::optional<double> seconds = loose::number(Json(value));
    if (!value.empty() && seconds && std::isfinite(*seconds)) {
      delay = std::max(delay, *seconds);
    } else if (!value.empty()) {
      time_t date = curl_getdate(value.c_str(), nullptr);
      if (date != -1) delay = std::max(delay, static_cast<double>(date) - wall_now);
    }
  }
  static const RE2 kBannedUntil(R"((?i)banned\s+until\s+(\d{10,13}))");
  std::string stamp_text;
  if (RE2::PartialMatch(re2::StringPiece(detail.data(), detail.size()), kBannedUntil, &stamp_text)) {
    double stamp = std::stod(stamp_text);
    double instant = stamp > 100000000000.0 ? stamp / 1000.0 : stamp;
    delay = std::max(delay, instant - wall_now);
  }
  frame.rate_limits.close_until(frame.rate_scope, monotonic_seconds(frame.clock) + delay);
  return ExchangeRateLimitError("交易所限流，" + ceil_seconds_text(delay) + "秒后自动恢复请求", delay, std::move(venue),
                                http_status);
}

const Json& _exchange_list(const Json& value, std::string_view label) {
  if (!value.is_array()) throw ExchangeAPIError(fmt::format("{}响应格式异常：应为数组", label));
  return value;
}

const Json& _exchange_dict(const Json& value, std::string_view label) {
  if (!value.is_object()) throw ExchangeAPIError(fmt::format("{}响应格式异常：应为对象", label));
  return value;
}

std::vector<Json> _instrument_rows(const Json& rows, std::string_view symbol, bool okx, bool positions) {
  const Json& list = _exchange_list(rows, "交易所状态");
  const char* id_field = okx ? "instId" : "symbol";
  const char* amount_field = okx ? "pos" : "positionAmt";
  const std::string wanted = loose::upper(symbol);
  std::vector<Json> kept;
  for (const Json& row : list) {
    if (!row.is_object() || loose::text(row.value(id_field, Json())).empty()) {
      throw ExchangeAPIError("交易所状态缺少品种标识，暂不允许新开仓");
    }
    if (loose::upper(loose::text(row[id_field])) != wanted) continue;
    if (okx) {
      std::string type = loose::text(row.value("instType", Json()));
      if (!type.empty() && type != "SWAP") continue;
    }
    if (positions) {
      std::optional<Decimal> amount = decimal::try_parse(loose::text(row.value(amount_field, Json())));
      if (!amount) throw ExchangeAPIError("合约持仓数量无效，不能当作空仓");
      if (amount->is_zero()) continue;
    }
    kept.push_back(row);
  }
  return kept;
}

HttpResponse _send_in_slot(ExchangeRequestFrame& frame, const HttpClient& http, HttpRequest request, double maximum) {
  auto slot = _network_slot(frame.request_gate, frame.slot_wait);
  _check_rate_limit(frame);
  const double timeout = _request_timeout(frame, maximum);
  request.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000.0)));
  return http.request(request);
}

std::string _exchange_form_query(const Json& params) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto it = params.begin(); it != params.end(); ++it) {
    const Json& value = it.value();
    if (value.is_null()) continue;
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
      pairs.emplace_back(it.key(), decimal::format(decimal::from_double(value.get<double>())));
    } else {
      pairs.emplace_back(it.key(), loose::text(value));
    }
  }
  return encode_query(pairs);
}

bool is_quillmarsh_order(const Json& order) {
  if (!order.is_object()) return false;
  static constexpr const char* kFields[] = {"clientOrderId", "origClientOrderId", "clientAlgoId", "cAlgoId",
                                            "clOrdId",       "algoClOrdId",       "attachAlgoClOrdId"};
  for (const char* field : kFields) {
    auto found = order.find(field);
    if (found == order.end()) continue;
    if (loose::lower(loose::text(*found)).starts_with(QUILLMARSH_ORDER_PREFIX)) return true;
  }
  return false;
}

bool is_binance_order_not_found(const ExchangeAPIError& error) {
  if (error.venue_code() == "-2013") return true;
  std::string compact;
  for (char c : std::string_view(error.what())) {
    if (c != ' ') compact.push_back(c);
  }
  return compact.find("\"code\":-2013") != std::string::npos;
}

std::string venue_error_code(std::string_view body) {
  try {
    Json parsed = parse_json(body);
    if (parsed.is_object()) {
      auto found = parsed.find("code");
      if (found != parsed.end() && !found->is_null()) return loose::text(*found);
    }
  } catch (const Error&) {
  }
  return {};
}

ExchangeVenueClient::ExchangeVenueClient(ExchangeClientSetup setup)
    : testnet_(setup.testnet),
      clock_(setup.clock ? *setup.clock : system_clock()),
      venue_(std::move(setup.venue)),
      label_(std::move(setup.label)),
      sleeper_(std::move(setup.sleeper)),
      http_(HttpClientOptions{.base_url = {},
                              .timeout = setup.http_timeout,
                              .connect_timeout = std::chrono::seconds(10),
                              .stall_timeout = std::chrono::milliseconds(0),
                              .follow_redirects = false,
                              .max_redirects = 0,
                              .proxy = setup.proxy,
                              .user_agent = std::move(setup.user_agent),
                              .default_headers = {}}),
      frame_(std::move(setup.rate_scope), clock_, setup.rate_limits ? *setup.rate_limits : process_rate_limits(),
             setup.busy_wait) {}

std::string ExchangeVenueClient::base_url() const {
  std::lock_guard lock(endpoint_mutex_);
  return base_urls_[base_index_];
}

std::int64_t ExchangeVenueClient::offset_ms() const {
  std::lock_guard lock(endpoint_mutex_);
  return offset_;
}

void ExchangeVenueClient::set_base_urls(std::vector<std::string> bases) {
  for (std::string& base : bases) {
    while (base.ends_with('/')) base.pop_back();
  }
  base_urls_ = std::move(bases);
}

void ExchangeVenueClient::rotate_endpoint() {
  std::lock_guard lock(endpoint_mutex_);
  if (base_urls_.size() > 1) base_index_ = (base_index_ + 1) % base_urls_.size();
}

void ExchangeVenueClient::pause(double seconds) const {
  if (sleeper_) {
    sleeper_(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void ExchangeVenueClient::sync_time() {
  auto slot = _network_slot(frame_.lock, frame_.slot_wait);
  const std::int64_t before = epoch_millis(clock_.now());
  const std::int64_t server_time = server_time_ms();
  const std::int64_t after = epoch_millis(clock_.now());
  const std::int64_t local = static_cast<std::int64_t>(std::floor(static_cast<double>(before + after) / 2.0));
  std::lock_guard lock(endpoint_mutex_);
  offset_ = server_time - local;
  last_sync_ = now_mono();
}

void ExchangeVenueClient::begin_request(double maximum) {
  _request_timeout(frame_, maximum);
  _check_rate_limit(frame_);
}

void ExchangeVenueClient::sync_if_due(bool signed_call) {
  if (!signed_call) return;
  bool due;
  {
    std::lock_guard lock(endpoint_mutex_);
    due = !last_sync_ || now_mono() - *last_sync_ > kResyncAfter;
  }
  if (due) sync_time();
}

void ExchangeVenueClient::forget_sync() {
  std::lock_guard lock(endpoint_mutex_);
  last_sync_.reset();
}

ExchangeAPIError ExchangeVenueClient::venue_error(const std::string& message, int http_status,
                                                  std::string venue_code) const {
  return ExchangeAPIError(message, venue_, http_status, std::move(venue_code));
}

Json ExchangeVenueClient::send_over_endpoints(int tries, double maximum, const RequestBuilder& build,
                                              const AnswerReader& read) {
  std::optional<ExchangeAPIError> last_error;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const EndpointTry step{attempt, tries, attempt < tries};
    auto retry_elsewhere = [&] {
      rotate_endpoint();
      pause(0.5 * attempt);
    };
    HttpRequest http_request = build();
    http_request.url = base_url() + http_request.url;
    http_request.display_url = redacted_url(http_request.url);

    HttpResponse response;
    bool network_failed = false;
    try {
      response = _send_in_slot(frame_, http_, http_request, maximum);
    } catch (const ExchangeAPIError&) {
      throw;
    } catch (const Error& error) {
      network_failed = true;
      last_error = venue_error(fmt::format("{}网络连接失败（已尝试官方线路 {}/{}）：{}", label_, attempt, tries, error.what()));
    }
    if (network_failed) {
      if (step.may_rotate) {
        retry_elsewhere();
        continue;
      }
      throw *last_error;
    }

    std::string detail;
    if (response.status < 200 || response.status >= 300) {
      detail = cut_characters(valid_utf8(std::string_view(response.body).substr(0, kDetailBytes)), kDetailCharacters);
      if (response.status == 418 || response.status == 429) {
        throw _defer_rate_limit(frame_, response.headers, detail, response.status == 418, venue_, response.status);
      }
    }
    EndpointReading reading = read(response, detail, step);
    if (reading.answer) return std::move(*reading.answer);
    if (!reading.failure) continue;  // the same endpoint once more
    last_error = std::move(reading.failure);
    if (step.may_rotate) {
      retry_elsewhere();
      continue;
    }
    throw *last_error;
  }
  if (last_error) throw *last_error;
  throw venue_error(label_ + "网络请求失败");
}

}  // namespace brightloom
