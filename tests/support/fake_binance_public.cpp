/*
 * Builds synthetic kline rows and serves them, together with a settable clock, from a loopback
 * HTTP server. The constructor registers one handler per path; the setters change the scripted
 * state those handlers read when a request arrives, so a change shows from the next answer on.
 * Setters and handlers take the same mutex, which keeps an answer from mixing old and new state.
 */
#include "support/fake_binance_public.h"

#include <algorithm>
#include <utility>

namespace brightloom::testing {

Json binance_kline(std::int64_t open_time_seconds, std::int64_t interval_seconds, double volume, double taker_buy,
                   double open, double high, double low, double close) {
  // Seconds come in and milliseconds go out: an open of 1700000000 with a 60 second interval
  // closes at 1700000059999, one millisecond before the next bar opens.
  const std::int64_t open_ms = open_time_seconds * 1000;
  return Json::array({open_ms, loose::number_text(open), loose::number_text(high), loose::number_text(low),
                      loose::number_text(close), loose::number_text(volume), open_ms + interval_seconds * 1000 - 1,
                      loose::number_text(volume * close), 42, loose::number_text(taker_buy),
                      loose::number_text(taker_buy * close), "0"});
}

Json binance_klines(std::int64_t interval_seconds, std::int64_t last_open_seconds, int count, double volume,
                    double taker_buy) {
  Json rows = Json::array();
  // Counts down so the oldest bar comes first: count 3, interval 60 and last open 600 give 480,
  // 540, 600. A count of zero or less gives an empty list.
  for (int i = count - 1; i >= 0; --i) {
    rows.push_back(binance_kline(last_open_seconds - i * interval_seconds, interval_seconds, volume, taker_buy));
  }
  return rows;
}

FakeBinancePublic::FakeBinancePublic() {
  // No lock is taken here because answer_klines locks the non-recursive mutex itself.
  server_.on("GET", std::string(kKlinesPath), [this](const RecordedRequest& request) { return answer_klines(request); });
  server_.on("GET", std::string(kTimePath), [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    Json body = Json::object();
    body["serverTime"] = server_time_ms_;
    return FakeResponse::json(loose::dump_compact(body));
  });
}

std::string FakeBinancePublic::unreachable_base_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port());
}

void FakeBinancePublic::set_klines(const std::string& interval, Json rows) {
  std::lock_guard lock(mutex_);
  klines_[interval] = std::move(rows);
}

void FakeBinancePublic::set_server_time_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  server_time_ms_ = ms;
}

void FakeBinancePublic::override_klines(FakeResponse response) {
  std::lock_guard lock(mutex_);
  override_ = std::move(response);
}

void FakeBinancePublic::clear_override() {
  std::lock_guard lock(mutex_);
  override_.reset();
}

FakeResponse FakeBinancePublic::answer_klines(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  // Checked before the parameters are parsed, so the override also answers requests whose numbers
  // would not parse.
  if (override_) return *override_;

  auto number_param = [&](std::string_view name) -> std::optional<std::int64_t> {
    std::optional<std::string> value = request.param(name);
    if (!value) return std::nullopt;
    return std::stoll(*value);
  };
  std::optional<std::int64_t> start = number_param("startTime");
  std::optional<std::int64_t> end = number_param("endTime");
  const auto limit = static_cast<std::size_t>(number_param("limit").value_or(500));

  Json selected = Json::array();
  auto found = klines_.find(request.param("interval").value_or(""));
  if (found != klines_.end()) {
    for (const Json& row : found->second) {
      std::int64_t open_ms = row.at(0).get<std::int64_t>();
      if ((start && open_ms < *start) || (end && open_ms > *end)) continue;
      selected.push_back(row);
    }
  }
  // Trimming goes by position, not by time, so scripted rows must be stored oldest first. With
  // five matches and limit 2, a startTime keeps rows 0 and 1; without one, rows 3 and 4 remain.
  if (selected.size() > limit) {
    if (start) selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(limit), selected.end());
    else selected.erase(selected.begin(), selected.end() - static_cast<std::ptrdiff_t>(limit));
  }
  return FakeResponse::json(loose::dump_compact(selected));
}

}  // namespace brightloom::testing
