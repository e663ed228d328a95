#pragma once
// A forward proxy on loopback that never forwards: every request gets the scripted status
// (502 by default) with a `Via:` header, as a broken corporate or local proxy would answer.
// Point http_proxy at url() (with ScopedEnv) to send the system-proxy path through it.

#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace brightloom::testing {

class FakeForwardProxy {
 public:
  explicit FakeForwardProxy(int status = 502, std::string via = "1.1 fake-proxy");
  FakeForwardProxy(const FakeForwardProxy&) = delete;
  FakeForwardProxy& operator=(const FakeForwardProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.base_url(); }
  // Requests that reached the proxy; a proxied request's target is the absolute URL.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  FakeHttpServer server_;
};

}  // namespace brightloom::testing
