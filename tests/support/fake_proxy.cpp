/*
 * Installs one fallback handler that answers with a fixed HTML page, the chosen status and a Via
 * header, contacting no target.
 */
#include "support/fake_proxy.h"

namespace brightloom::testing {

FakeForwardProxy::FakeForwardProxy(int status, std::string via) {
  server_.set_fallback([status, via](const RecordedRequest&) {
    FakeResponse response = FakeResponse::text("<html><body>Bad Gateway</body></html>", status);
    response.content_type = "text/html";
    response.headers = {{"Via", via}};
    return response;
  });
}

}  // namespace brightloom::testing
