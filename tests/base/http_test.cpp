/*
 * Runs HttpClient against a fake HTTP server and checks both ends of the exchange. A test
 * registers answers by method and path, sends a request, then compares the response or the
 * exception with what it expects, and often the requests the server recorded as well. Failures are
 * told apart by exception type: error status, time-out, connection, stop and bad input each have
 * their own. The final test needs no server and covers the query-string and URL helpers.
 */
#include "brightloom/base/http.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/stop_token.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScopedNoProxy;

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
// over. no_proxy is declared before the server, so it is set up first and torn down last.
class HttpClientTest : public ::testing::Test {
 protected:
  // A zero time-out must not expire at once: a test passes it where something other than the
  // overall limit has to end the request.
  HttpClient client_for_server(std::chrono::milliseconds timeout = 5s) {
    HttpClientOptions options;
    options.base_url = server.base_url();
    options.timeout = timeout;
    return HttpClient(options);
  }

  ScopedNoProxy no_proxy;
  FakeHttpServer server;
};

TEST_F(HttpClientTest, SendsMethodFieldsBodyAndReturnsTheAnswer) {
  server.on("POST", "/v1/echo", [](const RecordedRequest& r) {
    FakeResponse answer = FakeResponse::json("{\"got\":" + std::to_string(r.body.size()) + "}", 201);
    answer.headers.emplace_back("X-Trace", "abc");
    return answer;
  });
  HttpClientOptions options;
  // The base URL ends in a slash and the request URL starts with one; effective_url below shows
  // that they join with a single slash.
  options.base_url = server.base_url() + "/";
  options.user_agent = "Quillmarsh/9.9.9";
  options.default_headers = {{"X-Default", "d"}, {"X-Override", "default"}};
  HttpClient client(options);

  HttpRequest request;
  // The route is registered for "POST", so the lower-case method has to be upper-cased before it
  // is sent.
  request.method = "post";
  request.url = "/v1/echo?b=2";
  // Field names compare without regard to case: x-override has to displace the client's X-Override
  // default, while X-Default, which the request does not name, still goes out.
  request.headers = {{"Content-Type", "application/json"}, {"x-override", "mine"}};
  request.body = std::string(5000, 'x');  // large enough that libcurl would ask for 100-continue
  HttpResponse response = client.request(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "{\"got\":5000}");
  EXPECT_EQ(response.header("x-trace"), "abc");
  EXPECT_EQ(response.effective_url, server.url("/v1/echo?b=2"));

  auto seen = server.requests_to("/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].param("b"), "2");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillmarsh/9.9.9");
  EXPECT_EQ(seen[0].header("X-Default"), "d");
  EXPECT_EQ(seen[0].header("X-Override"), "mine");
  EXPECT_FALSE(seen[0].header("Expect").has_value());

  // A request's own User-Agent wins over the client's.
  HttpRequest get;
  get.url = "/v1/echo";
  get.method = "PUT";
  get.user_agent = "Quillmarsh-Updater";
  server.on("PUT", "/v1/echo", FakeResponse::text("put"));
  EXPECT_EQ(client.request(get).body, "put");
  // The POST above was recorded under the same path, so only the last entry belongs to this
  // request.
  EXPECT_EQ(server.requests_to("/v1/echo").back().header("User-Agent"), "Quillmarsh-Updater");
}

TEST_F(HttpClientTest, ErrorStatusRaisesOnlyWhenAsked) {
  struct Case {
    int status;
    std::string expected_start;
  };
  const Case cases[] = {
      {404, "HTTP 404 Not Found for url " + server.url("/thing")},
      {429, "HTTP 429 Too Many Requests for url " + server.url("/thing")},
      {500, "HTTP 500 Internal Server Error for url " + server.url("/thing")},
  };
  HttpClient client = client_for_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("GET", "/thing", FakeResponse::json("{\"error\":\"nope\"}", c.status));

    // Without raise_for_status an error status is an ordinary answer, with its body intact.
    HttpResponse plain = client.get("/thing");
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.body, "{\"error\":\"nope\"}");

    HttpRequest request;
    // The key sits in the query, and the expected message ends at the path, so the error text has
    // to drop the query before it can reach a log.
    request.url = "/thing?api_key=SECRET123";
    request.raise_for_status = true;
    try {
      client.request(request);
      // ADD_FAILURE records the failure and lets the remaining statuses run; FAIL would leave the
      // test.
      ADD_FAILURE() << "no error raised";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.expected_start);
      EXPECT_EQ(e.body(), "{\"error\":\"nope\"}");
      EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos);
      // rfind with position 0 can match only at the start, which makes this a starts-with check.
      EXPECT_EQ(explain_error(e).rfind("[HTTP服务错误]", 0), 0u) << explain_error(e);
    }
  }
}

// Here the secret is part of the path, where dropping the query would not hide it, so the caller's
// display text stands in for the whole URL.
TEST_F(HttpClientTest, DisplayUrlReplacesTheUrlInErrorTexts) {
  server.on("GET", "/botSECRET:TOKEN/getMe", FakeResponse::json("{}", 401));
  HttpRequest request;
  request.url = "/botSECRET:TOKEN/getMe";
  request.raise_for_status = true;
  request.display_url = "telegram getMe";
  try {
    client_for_server().request(request);
    FAIL() << "no error raised";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 401 Unauthorized for url telegram getMe");
  }
}

TEST_F(HttpClientTest, SlowAnswerRaisesTimeout) {
  FakeResponse slow = FakeResponse::json("{}");
  slow.delay = 2s;
  server.on("GET", "/slow", slow);
  try {
    client_for_server(200ms).get("/slow");
    FAIL() << "no error raised";
  } catch (const HttpTimeoutError& e) {
    EXPECT_EQ(explain_error(e).rfind("[网络超时]", 0), 0u) << explain_error(e);
  }
  // One recorded request shows that a time-out is not followed by a silent retry.
  EXPECT_EQ(server.requests_to("/slow").size(), 1u);
}

// A peer that goes silent is given up once nothing has moved for the stall time-out (libcurl's
// own speed window would wait whole seconds more).
TEST_F(HttpClientTest, ASilentPeerIsAbandonedAfterTheStallTimeout) {
  FakeResponse silent = FakeResponse::json("{}");
  silent.delay = 30s;
  server.on("GET", "/silent", silent);
  FakeResponse stops = FakeResponse::bytes(std::string(200000, 's'));
  // The server sends 1000 of the 200000 bytes and then goes quiet, so the stall has to be noticed
  // in mid-body as well as before the first byte.
  stops.stall_after = 1000;
  server.on("GET", "/stops", stops);
  for (const char* path : {"/silent", "/stops"}) {
    HttpRequest request;
    request.url = path;
    // With no overall limit, the stall time-out is the only thing that can end the request with
    // this error.
    request.timeout = 0ms;
    request.stall_timeout = 300ms;
    std::size_t received = 0;
    request.sink = [&](std::string_view piece) { received += piece.size(); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client_for_server().request(request), HttpTimeoutError) << path;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, 300ms + 2s) << path;  // checked about once a second while nothing moves
    // Bytes that arrived before the silence have already gone to the sink; a caller that stores
    // them has to expect a partial body when the request throws.
    EXPECT_EQ(received, std::string_view(path) == "/stops" ? 1000u : 0u);
  }
}

// A stop set while the answer is awaited ends the request soon after; one set before sends nothing.
TEST_F(HttpClientTest, TheThreadsStopEndsARequestOnItsWayAndSendsNoNewOne) {
  FakeResponse slow = FakeResponse::json("{}");
  slow.delay = 30s;
  server.on("GET", "/slow", slow);
  StopSource source;
  // The scope ties the source to this thread, so the client finds the stop without being handed
  // it; the other thread only sets it through the shared source.
  ScopedRequestStop scope(source);
  std::thread stopper([&] {
    // The pause gives the request time to reach the server, so the stop meets it while it waits
    // for the answer.
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client_for_server(0ms).get("/slow"), RequestStoppedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 2s);
  stopper.join();
  EXPECT_TRUE(request_stop_requested());
  EXPECT_THROW(client_for_server().get("/slow"), RequestStoppedError);
  // Still one: the second call threw before it reached the server.
  EXPECT_EQ(server.requests_to("/slow").size(), 1u);
  {
    // An inner scope with an unset source hides the outer stop, so work inside it may still send
    // requests; leaving the scope brings the outer stop back.
    ScopedRequestStop inner(StopSource{});
    EXPECT_FALSE(request_stop_requested());
  }
  EXPECT_TRUE(request_stop_requested());
}

// An error page is read only as far as its limit, and the answer still comes back with its status.
TEST_F(HttpClientTest, AnErrorAnswerKeepsOnlyItsFirstBytes) {
  const std::string page(9 * 1024 * 1024, 'e');
  server.on("GET", "/error", FakeResponse::text(page, 500));
  server.on("GET", "/ok", FakeResponse::text("fine"));
  HttpRequest request;
  request.url = "/error";
  request.error_body_limit = 8192;
  std::size_t streamed = 0;
  // The sink is meant for the wanted content, so an error page bypasses it and lands in
  // response.body, cut at the limit: 8192 of 9 MiB.
  request.sink = [&](std::string_view piece) { streamed += piece.size(); };
  const HttpResponse response = client_for_server().request(request);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, page.substr(0, 8192));
  EXPECT_EQ(streamed, 0u);

  // The exception's copy of the body obeys the same limit.
  request.raise_for_status = true;
  try {
    client_for_server().request(request);
    FAIL() << "no error raised";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.body().size(), 8192u);
  }

  // The request keeps its limit, its sink and raise_for_status; none of them changes a successful
  // answer.
  request.url = "/ok";
  EXPECT_EQ(client_for_server().request(request).status, 200);
  EXPECT_EQ(streamed, 4u);  // a 2xx body still goes to the sink whole
}

TEST_F(HttpClientTest, RefusedOrBrokenConnectionRaisesConnectionError) {
  HttpClient client;
  // No listener holds this port, so the connection is refused. The client has no base URL and has
  // to accept an absolute one.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  try {
    client.get(refused);
    FAIL() << "no error raised";
  } catch (const HttpConnectionError& e) {
    EXPECT_EQ(explain_error(e).rfind("[网络连接错误]", 0), 0u) << explain_error(e);
  }

  FakeResponse broken = FakeResponse::bytes(std::string(1000, 'b'));
  // A connection that breaks after it was made raises the same type as one that was never made.
  broken.break_connection = true;
  server.on("GET", "/broken", broken);
  EXPECT_THROW(client_for_server().get("/broken"), HttpConnectionError);
}

TEST_F(HttpClientTest, UnsupportedSchemeOrMalformedUrlIsAValueError) {
  HttpClient client;
  // libcurl can speak file and ftp itself, so the client has to turn these schemes away. They
  // count as caller mistakes, not as network errors.
  EXPECT_THROW(client.get("file:///etc/hostname"), ValueError);
  EXPECT_THROW(client.get("ftp://127.0.0.1/x"), ValueError);
  EXPECT_THROW(client.get("http://"), ValueError);
}

TEST_F(HttpClientTest, LineBreakInAFieldIsRefusedBeforeAnythingIsSent) {
  server.on("GET", "/x", FakeResponse::text("ok"));
  HttpClientOptions defaults;
  defaults.base_url = server.base_url();
  // A bare line feed counts too, not just CR LF. Building the client with this value does not
  // throw; the refusal comes when a request is made.
  defaults.default_headers = {{"X-Default", "d\nX-Injected: yes"}};

  struct Case {
    const char* name;
    HttpClient client;
    HttpRequest request;
  };
  std::vector<Case> cases;
  // Each case starts from a valid request and spoils one place that ends up in the request head,
  // so a failure names the unchecked place.
  auto add = [&](const char* name, HttpClient client, auto adjust) {
    HttpRequest request;
    request.url = "/x";
    adjust(request);
    cases.push_back({name, std::move(client), std::move(request)});
  };
  add("value", client_for_server(),
      [](HttpRequest& r) { r.headers = {{"Authorization", "Bearer SECRET\r\nX-Injected: yes"}}; });
  add("name", client_for_server(), [](HttpRequest& r) { r.headers = {{"X-Name\r\nX-Injected", "v"}}; });
  add("user agent", client_for_server(), [](HttpRequest& r) { r.user_agent = "UA\r\nX-Injected: yes"; });
  add("method", client_for_server(), [](HttpRequest& r) { r.method = "GET /x HTTP/1.1\r\nX-Injected: yes\r\n"; });
  add("client default", HttpClient(defaults), [](HttpRequest&) {});
  add("url", client_for_server(), [](HttpRequest& r) { r.url = "/x\r\nX-Injected: yes"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.client.request(c.request);
      ADD_FAILURE() << "sent";
    } catch (const ValueError& e) {
      // The message may say what is wrong but must not quote the value, which can hold a
      // credential.
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  for (const auto& seen : server.requests()) EXPECT_FALSE(seen.header("X-Injected").has_value());
}

TEST_F(HttpClientTest, SinkReceivesTheWholeBodyAndItsErrorAbortsTheTransfer) {
  std::string big;
  // The repeating alphabet makes a lost, repeated or misplaced piece show up in the comparison,
  // which a single repeated byte would not.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  server.on("GET", "/big", FakeResponse::bytes(big));

  std::string streamed;
  int pieces = 0;
  HttpRequest request;
  request.url = "/big";
  request.sink = [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
  };
  HttpResponse response = client_for_server().request(request);
  EXPECT_EQ(response.status, 200);
  // With a sink set, the body is not also collected in memory.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(streamed, big);
  EXPECT_GT(pieces, 1);

  int calls = 0;
  request.sink = [&](std::string_view) {
    // The sink runs inside the transfer, yet its exception has to reach the caller with type and
    // text unchanged. calls stays at 2, so no further piece is delivered after the throw.
    if (++calls == 2) throw KeyError("disk full");
  };
  try {
    client_for_server().request(request);
    FAIL() << "no error raised";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(calls, 2);

  // An error answer is not streamed when the request raises on it.
  server.on("GET", "/big", FakeResponse::text("gone", 410));
  request.raise_for_status = true;
  calls = 0;
  EXPECT_THROW(client_for_server().request(request), HttpStatusError);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUnlessSwitchedOff) {
  server.on("GET", "/old", FakeResponse::redirect("/hop"));
  // The first hop gives a relative target and this one an absolute URL with a query, so both forms
  // of Location are resolved.
  server.on("GET", "/hop", FakeResponse::redirect(server.url("/new?x=1"), 301));
  server.on("GET", "/new", FakeResponse::text("arrived"));
  HttpClient client = client_for_server();

  HttpResponse followed = client.get("/old");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.effective_url, server.url("/new?x=1"));
  EXPECT_EQ(followed.header("Location"), std::nullopt);  // fields of the final answer only

  HttpRequest request;
  request.url = "/old";
  // The redirect itself is now the answer, so its Location field is readable, unlike after a
  // followed chain.
  request.follow_redirects = false;
  HttpResponse stopped = client.request(request);
  EXPECT_EQ(stopped.status, 302);
  EXPECT_EQ(stopped.header("location"), "/hop");
}

TEST_F(HttpClientTest, SystemModeUsesTheEnvironmentProxyAndDirectModeNever) {
  FakeHttpServer proxy;
  proxy.set_fallback([](const RecordedRequest&) { return FakeResponse::text("via proxy"); });
  server.on("GET", "/where", FakeResponse::text("direct"));
  // For plain http, libcurl reads only the lower-case variable name. It is set before the client
  // is built.
  ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());

  HttpClient system_client = client_for_server();
  EXPECT_EQ(system_client.get("/where").body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.url("/where"));  // absolute form, as to a proxy

  HttpClientOptions options;
  options.base_url = server.base_url();
  options.proxy = ProxyMode::kDirect;
  EXPECT_EQ(HttpClient(options).get("/where").body, "direct");

  HttpRequest request;
  request.url = "/where";
  // The request's mode overrides the client's, which still follows the environment.
  request.proxy = ProxyMode::kDirect;
  EXPECT_EQ(system_client.request(request).body, "direct");
  // The count has not moved since the first request, so both direct ones went past the proxy.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpUrlTest, QueryStringsRoundTripInFormEncoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only the first "=" splits, so f keeps "a=b"; a name without "=" gets an empty value; the empty
  // part in "&&" yields no pair; "+" and %20 both become a space; the invalid escape %zz stays as
  // written.
  EXPECT_EQ(parse_query("a=1&b=&c&&d=x%20y+z&e=%zz&f=a=b"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y z"}, {"e", "%zz"}, {"f", "a=b"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
  EXPECT_EQ(encode_query({{"k y", "a&b=c/d"}, {"v", "1.2-x_y~"}, {"u", "\xe4\xb8\xad"}, {"blank", ""}}),
            "k+y=a%26b%3Dc%2Fd&v=1.2-x_y~&u=%E4%B8%AD&blank=");
  // The literal "+" is the risky character: unless it is encoded as %2B, parsing would turn it
  // into a space.
  Pairs original{{"token", "a+b /c"}, {"n", "\xe4\xb8\xad"}};
  EXPECT_EQ(parse_query(encode_query(original)), original);

  // User info, query and fragment are dropped because they can carry secrets; host, port and path
  // remain.
  EXPECT_EQ(redacted_url("https://user:pw@host:8443/p/a?key=SECRET#frag"), "https://host:8443/p/a");
  EXPECT_EQ(redacted_url("http://host/p?x=1"), "http://host/p");
}

}  // namespace
}  // namespace brightloom
