/*
 * Plays an AI provider over a loopback server in one of five wire formats. Replies come either
 * from the server's own script, set by answer and enqueue, or from Routes, which picks a queue by
 * text found in the request body. The two exclude each other: answer and enqueue drop routes_, and
 * the first routing call installs a handler in their place. model_text wraps a text in the
 * envelope of the format, and the request readers work from what the server recorded.
 */
#include "support/fake_ai_provider.h"

#include <deque>
#include <mutex>
#include <utility>

#include "brightloom/runtime/secret_store.h"

namespace brightloom::testing {

std::string fake_format_key(FakeAiFormat format) {
  switch (format) {
    case FakeAiFormat::kOpenAiChat: return "openai_chat";
    case FakeAiFormat::kOpenAiResponses: return "openai_responses";
    case FakeAiFormat::kOpenAiCompletions: return "openai_completions";
    case FakeAiFormat::kAnthropicMessages: return "anthropic_messages";
    case FakeAiFormat::kGoogleGenerateContent: return "google_generate_content";
  }
  // Reached only for a value outside the enum.
  return "auto";
}

FakeAiProvider::FakeAiProvider(FakeAiFormat format, std::string base_path, std::string model)
    : format_(format), base_path_(std::move(base_path)), model_(std::move(model)) {
  // The fallback serves paths that have no script, so a client that tries another format's path
  // gets a 404.
  server_.set_fallback([](const RecordedRequest&) {
    return FakeResponse::json(R"({"error":{"message":"unknown endpoint"}})", 404);
  });
  answer(success(Json{{"ok", true}}));
}

std::string FakeAiProvider::base_url() const { return server_.base_url() + base_path_; }

std::string FakeAiProvider::endpoint_path() const {
  switch (format_) {
    case FakeAiFormat::kOpenAiChat: return base_path_ + "/chat/completions";
    case FakeAiFormat::kOpenAiResponses: return base_path_ + "/responses";
    case FakeAiFormat::kOpenAiCompletions: return base_path_ + "/completions";
    case FakeAiFormat::kAnthropicMessages: return base_path_ + "/messages";
    case FakeAiFormat::kGoogleGenerateContent: return base_path_ + "/models/" + model_ + ":generateContent";
  }
  return base_path_;
}

// Shared by the test thread and the server's handler. The mutex guards queues and unrouted; queue
// leaves locking to its caller, while next locks for itself.
struct FakeAiProvider::Routes {
  std::mutex mutex;
  // A vector keeps the markers in the order they were first routed, which decides between two
  // markers found in one body; a map would sort them by name.
  std::vector<std::pair<std::string, std::deque<FakeResponse>>> queues;
  FakeResponse unrouted;

  // The returned reference is good only until another marker is added, since emplace_back can move
  // the elements.
  std::deque<FakeResponse>& queue(const std::string& marker) {
    for (auto& [name, queue] : queues) {
      if (name == marker) return queue;
    }
    queues.emplace_back(marker, std::deque<FakeResponse>{});
    return queues.back().second;
  }
  FakeResponse next(const std::string& body) {
    std::lock_guard lock(mutex);
    for (auto& [marker, queue] : queues) {
      // With markers "AI1" and "AI10" routed in that order, a body naming AI10 also contains "AI1"
      // and takes the first queue.
      if (body.find(marker) == std::string::npos || queue.empty()) continue;
      // Copied rather than moved, because the last response stays in the queue for the next
      // request.
      FakeResponse response = queue.front();
      if (queue.size() > 1) queue.pop_front();
      return response;
    }
    return unrouted;
  }
};

void FakeAiProvider::answer(FakeResponse response) {
  routes_.reset();
  server_.on("POST", endpoint_path(), std::move(response));
}

void FakeAiProvider::enqueue(FakeResponse response) {
  routes_.reset();
  server_.enqueue("POST", endpoint_path(), std::move(response));
}

// Installs the handler once; later calls return at once and keep the markers already routed.
void FakeAiProvider::ensure_routing() {
  if (routes_) return;
  routes_ = std::make_shared<Routes>();
  routes_->unrouted = success(Json{{"ok", true}});
  // The handler holds its own reference, so a request in progress can still use the queues after
  // answer or enqueue resets routes_.
  std::shared_ptr<Routes> routes = routes_;
  server_.on("POST", endpoint_path(), [routes](const RecordedRequest& request) { return routes->next(request.body); });
}

// Replaces the marker's queue but keeps its place in the matching order; enqueue_route appends
// instead.
void FakeAiProvider::route(const std::string& marker, FakeResponse response) {
  ensure_routing();
  std::lock_guard lock(routes_->mutex);
  auto& queue = routes_->queue(marker);
  queue.clear();
  queue.push_back(std::move(response));
}

void FakeAiProvider::enqueue_route(const std::string& marker, FakeResponse response) {
  ensure_routing();
  std::lock_guard lock(routes_->mutex);
  routes_->queue(marker).push_back(std::move(response));
}

void FakeAiProvider::set_unrouted(FakeResponse response) {
  ensure_routing();
  std::lock_guard lock(routes_->mutex);
  routes_->unrouted = std::move(response);
}

std::vector<Json> FakeAiProvider::bodies_with(std::string_view marker) const {
  std::vector<Json> out;
  for (const auto& request : requests()) {
    if (request.body.find(marker) == std::string::npos) continue;
    // With exceptions off, a body that is not JSON comes back discarded and is stored as null, so
    // the result keeps one entry per matching request.
    Json body = Json::parse(request.body, nullptr, false);
    out.push_back(body.is_discarded() ? Json(nullptr) : body);
  }
  return out;
}

// The text travels as a JSON string inside the envelope, so an object sent through success arrives
// as escaped text that the client has to parse a second time.
FakeResponse FakeAiProvider::model_text(const std::string& text) const {
  Json body;
  switch (format_) {
    case FakeAiFormat::kOpenAiChat:
      body = {{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"choices", Json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})}};
      break;
    case FakeAiFormat::kOpenAiResponses:
      body = {{"id", "resp-fake"},
              {"output", Json::array({{{"type", "message"},
                                       {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}})}};
      break;
    case FakeAiFormat::kOpenAiCompletions:
      body = {{"id", "cmpl-fake"}, {"choices", Json::array({{{"index", 0}, {"text", text}}})}};
      break;
    case FakeAiFormat::kAnthropicMessages:
      body = {{"id", "msg-fake"}, {"type", "message"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
      break;
    case FakeAiFormat::kGoogleGenerateContent:
      body = {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}}}})}};
      break;
  }
  return FakeResponse::json(body.dump());
}

FakeResponse FakeAiProvider::success(const Json& object) const { return model_text(object.dump()); }

FakeResponse FakeAiProvider::malformed() { return FakeResponse::json(R"({"choices": [ not json)"); }

FakeResponse FakeAiProvider::empty() { return FakeResponse::json(""); }

FakeResponse FakeAiProvider::status(int code, std::string body, FakeHeaders headers) {
  FakeResponse response = FakeResponse::json(std::move(body), code);
  response.headers = std::move(headers);
  return response;
}

FakeResponse FakeAiProvider::slow(FakeResponse response, std::chrono::milliseconds delay) {
  response.delay = delay;
  return response;
}

std::vector<RecordedRequest> FakeAiProvider::requests() const { return server_.requests_to(endpoint_path()); }

std::vector<Json> FakeAiProvider::bodies() const {
  std::vector<Json> out;
  for (const auto& request : requests()) out.push_back(Json::parse(request.body, nullptr, false));
  for (auto& body : out) {
    if (body.is_discarded()) body = nullptr;
  }
  return out;
}

std::size_t FakeAiProvider::request_count() const { return requests().size(); }

std::size_t FakeAiProvider::total_request_count() const { return server_.request_count(); }

Json fake_provider_settings(const FakeAiProvider& fake, const std::string& api_key, const std::string& mode) {
  return Json{{"ai_provider_mode", mode},
              {"provider",
               {{"name", "fake"},
                {"base_url", fake.base_url()},
                {"model", fake.model()},
                {"api_key", api_key},
                {"api_format", fake_format_key(fake.format())}}}};
}

std::filesystem::path write_provider_file(const std::filesystem::path& data_root, const Json& settings) {
  const std::filesystem::path path = data_root / "private" / "provider.json";
  save_secret_json(path, settings);
  return path;
}

}  // namespace brightloom::testing
