/*
 * Scripts and inspects a loopback HTTP decision endpoint. Static builders turn JSON into
 * responses, which answer and enqueue register for POST on one path; requests that match no script
 * hit the 404 fallback. After the code under test has called, body, state_text and state read the
 * recorded requests, each building on the one before.
 */
#include "support/fake_decision_service.h"

#include <utility>

namespace brightloom::testing {

Json qorv_choice_answer(const std::string& choice) { return Json{{"choice", choice}}; }

Json qorv_score_answer(double score) { return Json{{"score", score}}; }

Json qorv_level_answer(int index, int levels) {
  Json probabilities = Json::object();
  // The chosen level gets 0.6 and the others share 0.4 evenly: with 5 levels and index 2, "2" gets
  // 0.6 and the other four 0.1 each, which sums to 1.
  for (int i = 0; i < levels; ++i) probabilities[std::to_string(i)] = i == index ? 0.6 : 0.4 / (levels - 1);
  return Json{{"score", index}, {"probabilities", probabilities}};
}

FakeDecisionService::FakeDecisionService(std::string base_path) : base_path_(std::move(base_path)) {
  server_.set_fallback([](const RecordedRequest&) { return FakeResponse::json(R"({"error":"not found"})", 404); });
  // Without this, a POST before any scripting would get the 404 fallback.
  answer(answers(Json::object()));
}

std::string FakeDecisionService::base_url() const { return server_.base_url() + base_path_; }

std::string FakeDecisionService::endpoint_path() const { return base_path_ + "/v1/ulvaneone"; }

void FakeDecisionService::answer(FakeResponse response) { server_.on("POST", endpoint_path(), std::move(response)); }

void FakeDecisionService::enqueue(FakeResponse response) {
  server_.enqueue("POST", endpoint_path(), std::move(response));
}

FakeResponse FakeDecisionService::answers(const Json& answers, const Json& extra) {
  Json body = Json::object();
  body["answers"] = answers;
  // Extra members go in last, so an extra key named "answers" replaces the set.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return FakeResponse::json(body.dump());
}

FakeResponse FakeDecisionService::without_answers(const Json& body) { return FakeResponse::json(body.dump()); }

FakeResponse FakeDecisionService::malformed() { return FakeResponse::json("{not json"); }

FakeResponse FakeDecisionService::status(int code, std::string body) { return FakeResponse::json(std::move(body), code); }

std::vector<RecordedRequest> FakeDecisionService::requests() const { return server_.requests_to(endpoint_path()); }

std::size_t FakeDecisionService::request_count() const { return requests().size(); }

std::size_t FakeDecisionService::total_request_count() const { return server_.request_count(); }

Json FakeDecisionService::body(std::size_t i) const {
  const auto all = requests();
  if (i >= all.size()) return Json();
  // Parsing runs with exceptions off, so a malformed body yields null instead of throwing.
  return Json::parse(all[i].body, nullptr, false).is_discarded() ? Json() : Json::parse(all[i].body);
}

std::string FakeDecisionService::state_text(std::size_t i) const {
  const Json parsed = body(i);
  return parsed.is_object() && parsed.contains("state") && parsed["state"].is_string() ? parsed["state"].get<std::string>()
                                                                                        : std::string();
}

Json FakeDecisionService::state(std::size_t i) const {
  // The state is JSON text inside a JSON string, hence a second parse; a missing state also ends
  // as null.
  const Json parsed = Json::parse(state_text(i), nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace brightloom::testing
