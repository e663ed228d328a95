#pragma once
// The one HTTP client of the core: a thin blocking wrapper over libcurl for worker threads.
//
// A request is sent, its answer read whole (into `HttpResponse::body`) or streamed piece by piece
// into a caller's sink, and the final status, headers and effective URL come back. Redirects are
// followed unless switched off. The proxy comes from the environment (http_proxy, https_proxy,
// all_proxy, no_proxy) in the system mode; the direct mode never uses a proxy.
//
// Failures throw the kinds of errors.h:
//   HttpTimeoutError     the total, connect or stall time-out ran out (a stall: no byte sent or
//                        received for the stall time-out, judged about once a second);
//   HttpConnectionError  the host could not be resolved or reached, TLS failed, the connection
//                        broke while sending or receiving, too many redirects;
//   HttpStatusError      the final status is 400 or above and the request asked to raise on it
//                        ("HTTP 404 Not Found for url ...");
//   ValueError           the URL is malformed or its scheme is not http or https, or the method,
//                        the User-Agent or a request field holds a line break (nothing is sent);
//   RequestStoppedError  the sending thread's stop (stop_token.h) was set: before sending (nothing
//                        is sent) or on the way (the transfer ends within about a second);
//   whatever the sink threw, unchanged (the transfer is aborted first).
// Error texts name the URL without its query and user info (or the request's `display_url`) and
// never carry request headers or bodies.
//
// An HttpClient holds only its options; every request uses a fresh transfer, so one client may be
// used from many threads at once. Never call it on the UI thread: it blocks until the answer ends.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brightloom {

// Header fields in order; names compare without regard to letter case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (any letter case), or nullopt.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

enum class ProxyMode {
  kSystem,  // the proxy of the environment, when one is set
  kDirect,  // never a proxy
};

// Receives the answer's body piece by piece. An exception it throws aborts the transfer and
// reaches the caller of request().
using HttpBodySink = std::function<void(std::string_view)>;

struct HttpRequest {
  std::string method = "GET";
  // Absolute, or starting with "/" to be joined to the client's base URL.
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Per-request overrides of the client's options.
  std::optional<std::chrono::milliseconds> timeout;          // whole transfer; 0: no limit
  std::optional<std::chrono::milliseconds> connect_timeout;  // 0: libcurl's default
  // Abort when no byte has moved either way for this long, counted from the start of the
  // transfer (so it also bounds connecting and waiting for the answer); 0: never.
  std::optional<std::chrono::milliseconds> stall_timeout;
  std::optional<bool> follow_redirects;
  std::optional<ProxyMode> proxy;
  std::optional<std::string> user_agent;
  // Throw HttpStatusError when the final status is 400 or above.
  bool raise_for_status = false;
  // When set, the body goes here instead of into HttpResponse::body. With raise_for_status an
  // error answer's body is not streamed: it is kept (its first bytes) for the HttpStatusError.
  HttpBodySink sink;
  // When not 0, an answer whose final status is not 2xx keeps only its first `error_body_limit`
  // bytes, in HttpResponse::body and never through the sink, and the rest is not read: the
  // answer comes back with its status as if it had ended there. Overrides raise_for_status'
  // own keeping of an error body.
  std::size_t error_body_limit = 0;
  // What error texts name in place of the URL; set it when the URL's path carries a secret.
  std::string display_url;
};

struct HttpResponse {
  int status = 0;
  std::string reason;         // the status line's phrase, or the standard one when none was sent
  HttpHeaders headers;        // of the final answer only
  std::string body;           // empty when the request had a sink
  std::string effective_url;  // after redirects

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status < 400; }
};

struct HttpClientOptions {
  // Joined in front of request URLs that start with "/"; tests point it at a loopback fake.
  std::string base_url;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;
  long max_redirects = 10;
  ProxyMode proxy = ProxyMode::kSystem;
  // Sent as User-Agent unless a request sets its own; empty: no User-Agent field.
  std::string user_agent;
  // Sent with every request before the request's own fields (a request field of the same name wins).
  HttpHeaders default_headers;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends `request` and returns the final answer; throws the kinds listed above.
  HttpResponse request(const HttpRequest& request) const;

  HttpResponse get(std::string url, HttpHeaders headers = {}) const;
  HttpResponse post(std::string url, std::string body, HttpHeaders headers = {}) const;

  // The absolute URL of `url` (joined to the base URL when it starts with "/").
  std::string resolve(std::string_view url) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view http_reason_phrase(int status);

// The URL as error texts and logs may show it: no user info, no query, no fragment.
std::string redacted_url(std::string_view url);

// Query strings in the form encoding: keys and values percent-encoded with everything but
// A-Z a-z 0-9 "-._~" escaped and a blank written as "+" (loose::percent_encode), pairs joined by
// "&" in the given order.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);
// The pairs of a query string ("a=1&b=&c"): split at "&", empty pieces skipped, a piece without
// "=" read as a key with a blank value, "+" read as a blank and %XX decoded (a malformed escape
// is kept as it stands).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace brightloom
