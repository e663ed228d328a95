#pragma once
// A loopback Qorv decision service (Ulvane One API): it records every request (headers, body and
// the parsed state and questions) and answers with scripted answer sets: choices, scores with or
// without level probabilities, missing answers, any status (429, 5xx, 401 ...), a reply without
// an `answers` object, or a body that is not JSON.
//
// Scripts replace or queue answers on the endpoint (`/v1/ulvaneone` under the base path);
// requests to other paths get 404. All methods are safe to call from the test thread while the
// server answers.

#include <cstddef>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/qorv/qorv_planner.h"
#include "support/fake_http_server.h"

namespace brightloom::testing {

// The program's decision-service route, installed as the launcher does at start-up, for the life
// of the object: records of the decision-service kind then reach qorv_role_decision.
class ScopedQorvRoute {
 public:
  ScopedQorvRoute() { install_qorv_route(); }
  ~ScopedQorvRoute() { set_decision_service_route({}); }
  ScopedQorvRoute(const ScopedQorvRoute&) = delete;
  ScopedQorvRoute& operator=(const ScopedQorvRoute&) = delete;
};

// Builders of one scripted answer (the value under a question name in `answers`).
Json qorv_choice_answer(const std::string& choice);
// A score given as a number (a percentage, a fraction or a level index).
Json qorv_score_answer(double score);
// A score as the chosen level index with one probability per level (`levels` entries named
// "0".."levels-1").
Json qorv_level_answer(int index, int levels = 5);

class FakeDecisionService {
 public:
  // Serves POST `base_path` + "/v1/ulvaneone"; starts answering with an empty answer set.
  explicit FakeDecisionService(std::string base_path = "");
  FakeDecisionService(const FakeDecisionService&) = delete;
  FakeDecisionService& operator=(const FakeDecisionService&) = delete;

  // What a decision-service record's base_url should hold: "http://127.0.0.1:<port>" + base path.
  std::string base_url() const;
  std::string endpoint_path() const;

  // Answers every request with `response` (replacing the queue).
  void answer(FakeResponse response);
  // Queues `response` after the answers queued so far; the last one repeats.
  void enqueue(FakeResponse response);

  // HTTP 200 {"answers": answers, extra members...}.
  static FakeResponse answers(const Json& answers, const Json& extra = Json::object());
  // HTTP 200 with a JSON object that has no `answers` object (e.g. {"answers": []}).
  static FakeResponse without_answers(const Json& body = Json{{"answers", Json::array()}});
  // HTTP 200 whose body is not JSON.
  static FakeResponse malformed();
  // Any status with a body.
  static FakeResponse status(int code, std::string body = R"({"error":"scripted failure"})");

  // Requests to the endpoint, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Every request the server received, any path.
  std::size_t total_request_count() const;
  // The body of request `i` parsed (null when not JSON), its `state` text, and that text parsed
  // (null when it is not JSON).
  Json body(std::size_t i = 0) const;
  std::string state_text(std::size_t i = 0) const;
  Json state(std::size_t i = 0) const;

  FakeHttpServer& server() { return server_; }

 private:
  std::string base_path_;
  FakeHttpServer server_;
};

}  // namespace brightloom::testing
