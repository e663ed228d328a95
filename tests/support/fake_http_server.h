#pragma once
// A scriptable HTTP server on 127.0.0.1 for tests: the base of every fake peer (update server,
// AI providers, exchanges, Telegram, the calendar feed).
//
// The server listens on a free loopback port from construction to destruction. A test scripts
// routes (method + exact path, query ignored) with fixed answers, queues of answers or handlers;
// an unscripted request gets 404. Every request is recorded before it is answered, so a test can
// look at what the client sent even when the client gave up waiting. An answer may be delayed
// (the wait ends at once when the server stops) or may break the connection instead.
//
// A specific fake wraps one of these and scripts its routes; see fake_update_server.h.
// All methods are safe to call from the test thread while the server's threads answer requests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brightloom::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent on the request line (path and raw query)
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  FakeHeaders headers;  // fields with an empty value are dropped by the server library
  std::string body;
  // A multipart form's parts (name, content) in order; the server library then leaves `body` empty.
  std::vector<std::pair<std::string, std::string>> parts;

  // The first value of a header (any letter case) or of a query key, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  FakeHeaders headers;
  // Waits this long before answering (ends early when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the status line and headers announcing the body, then closes the connection without
  // sending the body: the client sees a broken transfer.
  bool break_connection = false;
  // Sends the status line, the headers and this many bytes of the body, then goes silent with the
  // connection open until the server stops.
  std::optional<std::size_t> stall_after;

  static FakeResponse json(std::string body, int status = 200);
  static FakeResponse text(std::string body, int status = 200);
  static FakeResponse bytes(std::string body, int status = 200);  // application/octet-stream
  static FakeResponse redirect(std::string location, int status = 302);
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  // Starts listening on 127.0.0.1 at a free port; throws std::runtime_error when it cannot.
  FakeHttpServer();
  // Stops the server; delayed answers end at once.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + path_and_query
  std::string url(std::string_view path_and_query) const;

  // Answers every request to `method` `path` with `response` (replacing earlier scripts there).
  void on(std::string method, std::string path, FakeResponse response);
  // Answers with whatever `handler` returns; it runs on a server thread.
  void on(std::string method, std::string path, FakeHandler handler);
  // Queues `response` after the answers already queued for the route (a route scripted by on()
  // holds one); requests take them in order and the last one repeats.
  void enqueue(std::string method, std::string path, FakeResponse response);
  // Answers requests that no route matches (default: 404 with an empty body).
  void set_fallback(FakeHandler handler);
  // Whether answers may be compressed when the client accepts it (default true). Off, every body
  // goes as it is, which saves the compression's time in long runs of requests.
  void set_compression(bool allowed);
  // Forgets every route and the fallback.
  void clear_routes();

  // Copies of the requests received so far, oldest first; optionally only those to `path`.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();

  // Stops answering; later requests are refused. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound and released at once): requests to it are
// refused.
int unused_loopback_port();

// Unsets every proxy variable (http_proxy, https_proxy, all_proxy, no_proxy, both letter cases)
// for the life of the object, so loopback requests never go to a proxy of the test machine.
class ScopedNoProxy {
 public:
  ScopedNoProxy();
  ~ScopedNoProxy();
  ScopedNoProxy(const ScopedNoProxy&) = delete;
  ScopedNoProxy& operator=(const ScopedNoProxy&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brightloom::testing
