#pragma once
// A loopback Telegram Bot API on FakeHttpServer for the bot's tests.
//
// Methods are served at "/bot<token>/<method>"; another token gets 404 as Telegram answers it.
// getUpdates behaves like Telegram's: updates stay pending until a later call's offset confirms
// them, and a call with nothing pending holds the long poll until updates are queued, its
// `timeout` runs out or the fake stops. Failures are scripted per method and taken in order
// before the normal answer. Every call is recorded with its form fields or multipart parts.
// All methods are safe to call from the test thread while the server answers the bot.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

struct TelegramCall {
  std::string method;
  std::string content_type;
  std::map<std::string, std::string> fields;  // form fields, or multipart parts by name
  std::string body;  // empty for a multipart call

  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = "123456:FAKE-SECRET-TOKEN");
  ~FakeTelegram();
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  const std::string& token() const { return token_; }
  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  // Adds updates (each an update object; update_id is set when missing) to the pending list.
  void queue_updates(const std::vector<Json>& updates);
  // The next calls of `method` get these answers first, in order.
  void fail_next(const std::string& method, FakeResponse response);
  // An answer as Telegram words an error: {"ok":false,"error_code":..,"parameters":{"retry_after":..}}.
  static FakeResponse api_error(int status, int error_code, std::optional<Json> retry_after = std::nullopt);
  static FakeResponse broken();

  std::vector<TelegramCall> calls(const std::string& method = "") const;
  std::size_t count(const std::string& method) const { return calls(method).size(); }
  // Waits (polling) until `ready` holds; false when `limit` ran out.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until at least `n` calls of `method` were recorded.
  bool wait_calls(const std::string& method, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Ends held long polls and stops the server.
  void stop();

  // Update builders.
  static Json message_update(long long chat_id, long long from_id, const std::string& username,
                             const std::string& text, const std::string& chat_type = "private");
  static Json callback_update(long long chat_id, long long from_id, const std::string& username,
                              const std::string& data, const std::string& chat_type = "private");

 private:
  FakeResponse answer(const RecordedRequest& request);

  std::string token_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  long long next_update_id_ = 1;
  std::deque<Json> pending_;
  std::map<std::string, std::deque<FakeResponse>> failures_;
  FakeHttpServer server_;
};

}  // namespace brightloom::testing
