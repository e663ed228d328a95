#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

// The packaged cpp-httplib is a compiled library; its pkg-config flags (the CPPHTTPLIB_*_SUPPORT
// macros that fix the classes' layouts) come with the PkgConfig::HTTPLIB target.
#include <httplib.h>

#include "brightloom/base/http.h"
#include "support/temp_dir.h"

namespace brightloom::testing {
namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Route {
  std::deque<FakeResponse> queue;  // the front answers; the last one stays
  FakeHandler handler;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r = json(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

FakeResponse FakeResponse::bytes(std::string body, int status) {
  FakeResponse r = json(std::move(body), status);
  r.content_type = "application/octet-stream";
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r = text("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stop_signal;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  FakeHandler fallback;
  bool compression = true;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) record.query = parse_query(std::string_view(req.target).substr(q + 1));
    for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);
    record.body = req.body;
    for (const auto& [name, part] : req.files) record.parts.emplace_back(name, part.content);

    std::optional<FakeResponse> answer;
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(record);
      auto it = routes.find({req.method, req.path});
      if (it == routes.end() && req.method == "HEAD") it = routes.find({"GET", req.path});
      if (it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.queue.empty()) {
          answer = route.queue.front();
          if (route.queue.size() > 1) route.queue.pop_front();
        }
      } else {
        handler = fallback;
      }
    }
    if (!answer) answer = handler ? handler(record) : FakeResponse::text("", 404);
    bool compressed = true;
    {
      std::lock_guard lock(mutex);
      compressed = compression;
    }

    if (answer->delay.count() > 0) {
      std::unique_lock lock(mutex);
      stop_signal.wait_for(lock, answer->delay, [this] { return stopping; });
    }
    res.status = answer->status;
    for (const auto& [key, value] : answer->headers) res.set_header(key, value);
    if (answer->stall_after) {
      const std::string body = answer->body;
      const std::size_t sent = std::min(*answer->stall_after, body.size());
      res.set_content_provider(std::max<std::size_t>(body.size(), 1), answer->content_type,
                               [this, body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < sent) return sink.write(body.data() + offset, sent - offset);
                                 std::unique_lock lock(mutex);
                                 stop_signal.wait(lock, [this] { return stopping; });
                                 return false;
                               });
    } else if (answer->break_connection) {
      res.set_content_provider(std::max<std::size_t>(answer->body.size(), 1), answer->content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else if (!compressed && !answer->body.empty()) {
      const std::string body = answer->body;
      res.set_content_provider(body.size(), answer->content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return offset >= body.size() || sink.write(body.data() + offset, body.size() - offset);
                               });
    } else {
      res.set_content(answer->body, answer->content_type);
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  ignore_sigpipe_once();
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->server.set_keep_alive_timeout(1);
  // bind_to_any_port also starts listening, so connections wait in the backlog until the
  // accepting thread runs.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake HTTP server could not bind a loopback port");
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listen_ended = true;
  });
  // stop() is a no-op until the accepting loop runs, so a server stopped at once would never end.
  while (!impl->server.is_running() && !impl->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_signal.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeHttpServer::url(std::string_view path_and_query) const {
  return base_url() + std::string(path_and_query);
}

void FakeHttpServer::on(std::string method, std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  Route route;
  route.queue.push_back(std::move(response));
  impl_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  Route route;
  route.handler = std::move(handler);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(route);
}

void FakeHttpServer::enqueue(std::string method, std::string path, FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  Route& route = impl_->routes[{std::move(method), std::move(path)}];
  route.handler = nullptr;
  route.queue.push_back(std::move(response));
}

void FakeHttpServer::set_fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeHttpServer::set_compression(bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->compression = allowed;
}

void FakeHttpServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
  impl_->fallback = nullptr;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct ScopedNoProxy::Impl {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
};

ScopedNoProxy::ScopedNoProxy() : impl_(std::make_unique<Impl>()) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    impl_->vars.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
}

ScopedNoProxy::~ScopedNoProxy() = default;

}  // namespace brightloom::testing
