#pragma once
// A loopback AI provider that speaks one wire format: it records every request (headers and body)
// and answers with scripted replies: the format's success envelope around a model text, malformed
// JSON, an empty body, any status, or any of these after a delay.
//
// Scripts replace or queue answers on the format's endpoint; requests to other paths get 404 with
// an "unknown endpoint" body (what a provider of another protocol would say). All methods are safe
// to call from the test thread while the server answers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

enum class FakeAiFormat {
  kOpenAiChat,
  kOpenAiResponses,
  kOpenAiCompletions,
  kAnthropicMessages,
  kGoogleGenerateContent,
};

// The client's format key of a fake format ("openai_chat", ...).
std::string fake_format_key(FakeAiFormat format);

class FakeAiProvider {
 public:
  // Serves the format's endpoint below `base_path`: chat "/chat/completions", responses
  // "/responses", completions "/completions", Anthropic "/messages", Gemini
  // "/models/<model>:generateContent". Starts answering with success({"ok": true}).
  explicit FakeAiProvider(FakeAiFormat format, std::string base_path = "/v1", std::string model = "fake-model");
  FakeAiProvider(const FakeAiProvider&) = delete;
  FakeAiProvider& operator=(const FakeAiProvider&) = delete;

  FakeAiFormat format() const { return format_; }
  const std::string& model() const { return model_; }
  // What a provider record's base_url should hold: "http://127.0.0.1:<port>" + base path.
  std::string base_url() const;
  std::string endpoint_path() const;

  // Answers every request to the endpoint with `response` (replacing the queue).
  void answer(FakeResponse response);
  // Queues `response` after the answers queued so far; the last one repeats.
  void enqueue(FakeResponse response);

  // The format's success envelope with `text` as the model's text.
  FakeResponse model_text(const std::string& text) const;
  // model_text of the object serialised.
  FakeResponse success(const Json& object) const;
  // HTTP 200 whose body is not JSON.
  static FakeResponse malformed();
  // HTTP 200 with an empty body.
  static FakeResponse empty();
  // Any status with a JSON error body (and optional headers).
  static FakeResponse status(int code, std::string body = R"({"error":{"message":"scripted failure"}})",
                             FakeHeaders headers = {});
  // `response` sent after `delay`.
  static FakeResponse slow(FakeResponse response, std::chrono::milliseconds delay);

  // Routing, for one server shared by several roles: a request whose body contains `marker` (the
  // system prompt's opening, e.g. "You are AI1") takes the answers queued for that marker; the
  // first matching marker, in the order first routed, wins; unmatched requests get `unrouted`
  // (default success({"ok": true})). Each marker's last answer repeats. The first call replaces
  // answer()/enqueue() scripts; calling those later ends routing.
  void route(const std::string& marker, FakeResponse response);
  void enqueue_route(const std::string& marker, FakeResponse response);
  void set_unrouted(FakeResponse response);
  // Bodies of the requests whose body contains `marker`.
  std::vector<Json> bodies_with(std::string_view marker) const;

  // Requests to the endpoint, oldest first, and their bodies parsed (null when not JSON).
  std::vector<RecordedRequest> requests() const;
  std::vector<Json> bodies() const;
  std::size_t request_count() const;
  // Every request the server received, any path.
  std::size_t total_request_count() const;

  FakeHttpServer& server() { return server_; }

 private:
  struct Routes;
  void ensure_routing();

  FakeAiFormat format_;
  std::string base_path_;
  std::string model_;
  FakeHttpServer server_;
  std::shared_ptr<Routes> routes_;
};

// A regular provider settings object pointing every role at `fake` with `api_key` (format given).
Json fake_provider_settings(const FakeAiProvider& fake, const std::string& api_key,
                            const std::string& mode = "regular");
// Seals `settings` as the provider file `<data_root>/private/provider.json` (the test must point
// XDG_CONFIG_HOME at a temporary folder first) and returns its path.
std::filesystem::path write_provider_file(const std::filesystem::path& data_root, const Json& settings);

}  // namespace brightloom::testing
