/*
 * Runs blocking HTTP transfers on libcurl. A request's URL, options and header fields are merged
 * with the client's defaults and set on a fresh libcurl handle, and the calling thread then waits
 * in curl_easy_perform. Meanwhile the body, header and progress callbacks fill one Transfer object
 * on the caller's stack. A callback that wants to end the transfer records why in that object
 * first, and request() reads those records before it looks at libcurl's own result code. The
 * remaining functions work on text alone: they look up header fields, shorten URLs for messages,
 * and build or split query strings.
 */
#include "brightloom/base/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"

namespace brightloom {
namespace {

// How many bytes of an error answer's body an HttpStatusError keeps.
constexpr std::size_t kErrorBodyLimit = 4096;

// Must run before the first handle is made, so the HttpClient constructor calls it. When the
// initialisation throws, call_once leaves the flag unset and the next client tries again.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("libcurl could not be initialised");
  });
}

// The sizes are compared first, so std::equal cannot read past the end of `b`. The casts are
// needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same buffer, valid only as long as the caller's text. libcurl hands over
// header lines with their closing CR LF, which this removes.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Everything the libcurl callbacks of one transfer share.
struct Transfer {
  using Steady = std::chrono::steady_clock;

  // Borrowed: the CurlHandle in request() owns it.
  CURL* handle = nullptr;
  // Points into the caller's HttpRequest, which outlives the transfer because request() blocks.
  const HttpBodySink* sink = nullptr;
  bool raise_for_status = false;
  std::size_t error_body_limit = 0;
  bool error_body_cut = false;  // the error answer's body reached its limit and was left unread
  std::chrono::milliseconds stall_timeout{0};
  // Refreshed by all three callbacks, and set again right before the transfer starts.
  Steady::time_point last_activity = Steady::now();
  // The byte counters of the previous progress call; a difference from them means that something
  // moved.
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // libcurl reports a stall and a stop with the same result code, so this flag and `stopped` tell
  // request() which one happened.
  bool stalled = false;
  // The stop of the thread that sends the request; set, it ends the transfer.
  StopFlag stop;
  bool stopped = false;
  std::string body;
  // Filled only for raise_for_status; an answer cut by error_body_limit is kept in `body` instead.
  std::string error_body;
  // The code read from the latest status line, kept so that request() uses `reason` only when it
  // belongs to the final status.
  int status_line_code = 0;
  std::string reason;
  HttpHeaders headers;
  // A sink's exception must not unwind through libcurl's C code, so on_body parks it here and
  // request() rethrows it.
  std::exception_ptr sink_error;

  long current_status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Sends each piece to one of four places, tried in this order: the limited error body, the error
// body kept for HttpStatusError, the caller's sink, and the response body. Returning anything but
// `n` makes libcurl end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view piece(data, n);
  t->last_activity = Transfer::Steady::now();
  if (t->error_body_limit > 0) {
    const long status = t->current_status();
    if (status < 200 || status >= 300) {
      // With a limit of 10, 8 bytes held and a piece of 5, substr(0, 2) is added and the transfer
      // ends. The subtraction cannot wrap, because reaching the limit ends the transfer.
      t->body.append(piece.substr(0, t->error_body_limit - t->body.size()));
      if (t->body.size() < t->error_body_limit) return n;
      // Tells request() that the write error that follows is intended and the answer is to be
      // returned.
      t->error_body_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->raise_for_status && t->current_status() >= 400) {
    if (t->error_body.size() < kErrorBodyLimit) {
      t->error_body.append(piece.substr(0, kErrorBodyLimit - t->error_body.size()));
    }
    // Bytes beyond the limit are dropped but reported as taken, so the transfer runs to its normal
    // end.
    return n;
  }
  // The pointer is set for every request; the second test tells whether the caller gave a sink at
  // all.
  if (t->sink && *t->sink) {
    try {
      (*t->sink)(piece);
    } catch (...) {
      t->sink_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->body.append(piece);
  return n;
}

// Called once per header line, for every answer of the transfer, including interim and redirect
// ones.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Transfer::Steady::now();
  std::string_view line = trim_view(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim, proxy or redirect answer's fields are dropped.
    t->headers.clear();
    t->reason.clear();
    t->status_line_code = 0;
    // For "HTTP/1.1 404 Not Found" the code is "404" and the reason "Not Found". HTTP/2 has no
    // phrase, so no second blank is found, the reason stays empty and request() fills in the
    // standard one.
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + 1);
      auto second = rest.find(' ');
      std::string_view code = rest.substr(0, second);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t->status_line_code = value;
      if (second != std::string_view::npos) t->reason = std::string(trim_view(rest.substr(second + 1)));
    }
    return n;
  }
  auto colon = line.find(':');
  // Splits at the first colon, so later colons stay in the value. The blank line that closes the
  // header has no colon and is skipped, as is a line that starts with one.
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(std::string(trim_view(line.substr(0, colon))),
                            std::string(trim_view(line.substr(colon + 1))));
  }
  return n;
}

// Called by libcurl while the transfer runs (about once a second when nothing moves): ends a
// transfer on which no byte has moved for the stall time-out.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // Checked before any movement, so a stop also ends a transfer that is still receiving data. A
  // non-zero return makes libcurl abort.
  if (t->stop && t->stop->load()) {
    t->stopped = true;
    return 1;
  }
  const auto now = Transfer::Steady::now();
  // Tests for a difference, not for growth, so counters that start again at a lower value count as
  // movement too.
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->last_activity = now;
    return 0;
  }
  // With a limit of 5000 ms and the last movement 5200 ms ago the transfer ends; a limit of 0
  // switches the test off.
  if (t->stall_timeout.count() > 0 && now - t->last_activity >= t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Every option goes through here, so that a refused one, such as the limit on protocols, stops the
// request before anything is sent.
void set_or_throw(CURLcode code) {
  if (code != CURLE_OK) throw RuntimeError(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

// A line break would end the field early and start one of the text's own choosing.
void refuse_line_breaks(std::string_view text, std::string_view what) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    throw ValueError("Line break in the request's " + std::string(what));
  }
}

// Turns a libcurl result into the exception kinds of the header. `detail` is the transfer's error
// buffer, which may be null or empty and is then left out. Callers pass the URL already shortened
// for display.
[[noreturn]] void throw_transfer_error(CURLcode code, const char* detail, const std::string& shown_url,
                                       std::chrono::milliseconds total_timeout) {
  std::string why = curl_easy_strerror(code);
  const std::string_view extra = trim_view(detail ? std::string_view(detail) : std::string_view());
  if (!extra.empty()) why += " (" + std::string(extra) + ")";
  switch (code) {
    // libcurl gives this one code for both the total and the connect time-out.
    case CURLE_OPERATION_TIMEDOUT: {
      std::string text = "Request timed out";
      if (total_timeout.count() > 0) text += " (limit " + std::to_string(total_timeout.count()) + " ms)";
      throw HttpTimeoutError(text + " for url " + shown_url + ": " + why);
    }
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw ValueError("Invalid request url " + shown_url + ": " + why);
    default:
      throw HttpConnectionError("Connection failed for url " + shown_url + ": " + why);
  }
}

// Gives -1 for anything that is not a hexadecimal digit; form_decode tests for that before it uses
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. "%zz" or a "%4" at the end of the text fails
      // the test above and is copied unchanged.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Together with the loop's own step this passes over all three characters of the escape.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Searches from the front and returns a copy, so the result does not depend on the header list
// staying alive.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { ensure_curl_initialised(); }

std::string HttpClient::resolve(std::string_view url) const {
  // A base ending in "api/" and the URL "/v1" give "api/v1": slashes are cut from the base only.
  // Without a base URL the text is returned unchanged.
  if (!url.empty() && url.front() == '/' && !options_.base_url.empty()) {
    std::string_view base = options_.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(url);
  }
  return std::string(url);
}

HttpResponse HttpClient::get(std::string url, HttpHeaders headers) const {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return request(req);
}

// libcurl labels the body application/x-www-form-urlencoded unless a Content-Type field is given,
// so callers who send JSON must pass their own.
HttpResponse HttpClient::post(std::string url, std::string body, HttpHeaders headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return request(req);
}

// Settles the options, builds the field list, configures a new handle, performs the transfer, and
// then turns the outcome into a response or an exception. All state is local, which is what lets
// several threads share one client.
HttpResponse HttpClient::request(const HttpRequest& request) const {
  const std::string url = resolve(request.url);
  const std::string shown_url = request.display_url.empty() ? redacted_url(url) : request.display_url;
  const std::string method = loose::upper(request.method.empty() ? "GET" : request.method);
  // An override that is present wins even when it is 0, so a request can lift a limit the client
  // sets.
  const auto timeout = request.timeout.value_or(options_.timeout);
  const auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  const auto stall_timeout = request.stall_timeout.value_or(options_.stall_timeout);
  const bool follow = request.follow_redirects.value_or(options_.follow_redirects);
  const ProxyMode proxy = request.proxy.value_or(options_.proxy);
  const std::string user_agent = request.user_agent.value_or(options_.user_agent);

  // An engine asked to stop sends nothing new.
  StopFlag stop = current_request_stop();
  if (stop && stop->load()) throw RequestStoppedError("Request stopped before it was sent for url " + shown_url);

  CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw RuntimeError("libcurl could not create a transfer");
  CURL* h = handle.get();

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &request.sink;
  transfer.raise_for_status = request.raise_for_status;
  transfer.error_body_limit = request.error_body_limit;
  // A negative time-out becomes 0, which switches the stall test off.
  transfer.stall_timeout = std::max(stall_timeout, std::chrono::milliseconds(0));
  transfer.stop = stop;
  // Starts empty, so throw_transfer_error adds no detail when libcurl wrote none.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  // Request fields: the client's defaults, replaced by the request's fields of the same name.
  HttpHeaders fields;
  // A default is dropped when the request names the same field in any letter case; otherwise both
  // would be sent.
  for (const auto& field : options_.default_headers) {
    if (!find_header(request.headers, field.first)) fields.push_back(field);
  }
  fields.insert(fields.end(), request.headers.begin(), request.headers.end());
  // libcurl would otherwise announce "Expect: 100-continue" on larger bodies and wait for it.
  if (!find_header(fields, "Expect")) fields.emplace_back("Expect", "");
  refuse_line_breaks(method, "method");
  refuse_line_breaks(user_agent, "User-Agent");
  CurlList list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : fields) {
    refuse_line_breaks(name, "field names");
    refuse_line_breaks(value, "field " + name);
    // "Name;" sends a field with an empty value; "Expect:" removes libcurl's own field.
    std::string line;
    if (value.empty()) {
      line = iequals(name, "Expect") ? std::string("Expect:") : name + ";";
    } else {
      line = name + ": " + value;
    }
    // On failure libcurl returns null and leaves the old list untouched, still owned by `list`.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw RuntimeError("libcurl could not build the request fields");
    // Appending returns the same head pointer once the list has an entry. Without the release,
    // reset() would free the very list it is about to hold.
    list.release();
    list.reset(next);
  }

  set_or_throw(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set_or_throw(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Keeps a server's redirect from leading the client to another scheme, such as a local file.
  set_or_throw(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // Signals act on the whole process, so libcurl must not use them for time-outs when several
  // threads run transfers.
  set_or_throw(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set_or_throw(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  // libcurl keeps this pointer without copying the list, so `list` must live until the transfer is
  // over.
  set_or_throw(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()));
  set_or_throw(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
  set_or_throw(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set_or_throw(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  set_or_throw(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  set_or_throw(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  // Negative limits are raised to 0 here and for the connect time-out below.
  set_or_throw(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeout.count(), 0))));
  set_or_throw(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(std::max<long long>(connect_timeout.count(), 0))));
  if (stall_timeout.count() > 0 || stop) {
    set_or_throw(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set_or_throw(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
    // Progress calls are off by default; without this line on_progress would never run and neither
    // a stall nor a stop would be noticed.
    set_or_throw(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  }
  set_or_throw(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L));
  set_or_throw(curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects));
  // The pattern "*" matches every host, which overrides any proxy set in the environment.
  if (proxy == ProxyMode::kDirect) set_or_throw(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  if (!user_agent.empty()) set_or_throw(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()));

  const bool has_body = !request.body.empty();
  // A GET that carries a body takes the last branch, where the method is sent by name.
  if (method == "GET" && !has_body) {
    set_or_throw(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows; with only the method's name changed it would wait for
    // one.
    set_or_throw(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (method == "POST") {
    set_or_throw(curl_easy_setopt(h, CURLOPT_POST, 1L));
  } else {
    set_or_throw(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  // A server waits for the body of these methods unless told its length, even when it is empty.
  if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    // The explicit size lets the body hold zero bytes, since libcurl would otherwise measure it as
    // a C string. The body itself is not copied and has to stay alive during the transfer.
    set_or_throw(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set_or_throw(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
  }

  // Restarted here so that the set-up above does not count towards the stall time-out.
  transfer.last_activity = Transfer::Steady::now();
  const CURLcode result = curl_easy_perform(h);
  // The callbacks' own reasons come first. libcurl reports them only as a write error or an abort,
  // which would otherwise surface as a failed connection.
  if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
  if (transfer.stopped) throw RequestStoppedError("Request stopped while on its way for url " + shown_url);
  if (transfer.stalled) {
    throw HttpTimeoutError("Request timed out (no data for " + std::to_string(transfer.stall_timeout.count()) +
                           " ms) for url " + shown_url);
  }
  // Both conditions are needed: a write error without the flag is a real failure.
  const bool cut_short = result == CURLE_WRITE_ERROR && transfer.error_body_cut;
  if (result != CURLE_OK && !cut_short) throw_transfer_error(result, error_buffer, shown_url, timeout);

  HttpResponse response;
  response.status = static_cast<int>(transfer.current_status());
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  response.reason = transfer.status_line_code == response.status ? transfer.reason : std::string();
  if (response.reason.empty()) response.reason = std::string(http_reason_phrase(response.status));
  char* effective = nullptr;
  // The text belongs to the handle, so it is copied before the handle is released.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effective_url = effective;
  } else {
    response.effective_url = url;
  }

  if (request.raise_for_status && response.status >= 400) {
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    // Names the URL that really answered, after redirects, unless the request gave its own display
    // text.
    text += " for url " + (request.display_url.empty() ? redacted_url(response.effective_url) : shown_url);
    // With error_body_limit set, the kept bytes are in the response body and error_body is empty.
    std::string& kept = transfer.error_body.empty() ? response.body : transfer.error_body;
    throw HttpStatusError(text, response.status, std::move(kept));
  }
  return response;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string redacted_url(std::string_view url) {
  std::string_view rest = url;
  // The fragment goes first, then the query. A missing mark gives npos, and substr then keeps the
  // whole text.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  auto scheme_end = rest.find("://");
  // Text without a scheme loses only its query and fragment: "/v1/x?k=1" becomes "/v1/x".
  if (scheme_end == std::string_view::npos) return std::string(rest);
  std::string_view scheme = rest.substr(0, scheme_end + 3);
  std::string_view after = rest.substr(scheme_end + 3);
  auto authority_end = after.find('/');
  std::string_view authority = after.substr(0, authority_end);
  // The last "@" counts, so a password that contains one is removed whole: "u:p@q@host" leaves
  // "host". The search stays inside the authority, so an "@" in the path is kept.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) after.remove_prefix(at + 1);
  return std::string(scheme) + std::string(after);
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // After the first pair `out` holds at least "=", so even an empty key and value are followed
    // by a separator. The pairs ("q", "a b") and ("n", "") give "q=a+b&n=".
    if (!out.empty()) out += '&';
    out += loose::percent_encode(key, true);
    out += '=';
    out += loose::percent_encode(value, true);
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" inside a value does not act as a separator.
// Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace brightloom
