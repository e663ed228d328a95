/*
 * Drives a decision-service exchange engine against a fake HTTP service whose answers are scripted
 * per role. Each POST is matched to its script by the role in its state, placeholder choices are
 * resolved against the options that request offers, and the result goes back with the scripted
 * status and delay. Test threads write the scripts while the server reads them, so both sides hold
 * script_mutex_. The remaining helpers set up one fixed LONG entry, on file and at the fake venue,
 * and move the engine on by clock steps and single passes.
 */
#include "support/qorv_exchange_engine_fixture.h"

#include <thread>

#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom::testing {

namespace {

// The state may arrive as JSON text inside a string or as a nested object, and both forms are
// accepted. Parsing runs with exceptions off, so a malformed body gives a discarded value instead
// of throwing inside the request handler.
Json parsed_state(const RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  const Json& state = loose::member(body, "state");
  if (state.is_string()) return Json::parse(state.get<std::string>(), nullptr, false);
  return state;
}

}  // namespace

QorvExchangeEngineFixture::QorvExchangeEngineFixture(std::string venue) : ExchangeEngineFixture(std::move(venue)) {
  config.set(keys::ai_provider_mode, "qorv");
  save_secret_json(config.get(keys::provider_config),
                   Json{{"ai_provider_mode", "qorv"},
                        {"qorv", {{"base_url", qorv_service.base_url()}, {"api_key", "k"}, {"model", "qorv-test"}}}});
  // The handler is registered once and looks the script up at each request, so a test can change
  // scripts between requests without touching the server.
  qorv_service.server().on("POST", qorv_service.endpoint_path(), [this](const RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string role = loose::text(loose::member(parsed_state(request), "role"));
    QorvRoleScript answer;
    {
      std::lock_guard guard(script_mutex_);
      // A role with no script keeps the default QorvRoleScript: an empty answers object, status
      // 200, no delay. The script is copied, so the lock is not held while the response is built.
      if (auto it = scripts_.find(role); it != scripts_.end()) answer = it->second;
    }
    Json answers = answer.answers;
    const std::string choice = loose::text(loose::member(loose::member(answers, "candidate_id"), "choice"));
    // "$LIMIT" means the first candidate whose description contains 'entry_type': 'LIMIT'. The
    // closing quote in the search text keeps it from matching a longer type that starts the same
    // way. Choices beginning with "$first" go to the next branch, and any other text is sent as
    // scripted. If no description matches, the literal "$LIMIT" is sent as the choice.
    if (choice.size() > 1 && choice[0] == '$' && choice.rfind("$first", 0) != 0) {
      // The option descriptions survive the state's size bound, so the type is read from them.
      const std::string wanted = "'entry_type': '" + choice.substr(1) + "'";
      const Json& criteria = loose::member(loose::member(loose::member(body, "questions"), "candidate_id"), "criteria");
      for (const auto& [id, description] : criteria.items()) {
        if (loose::text(description).find(wanted) == std::string::npos) continue;
        answers["candidate_id"] = qorv_choice_answer(id);
        break;
      }
    } else if (choice == "$first" || choice == "$first_lower") {
      const Json& criteria = loose::member(loose::member(loose::member(body, "questions"), "candidate_id"), "criteria");
      // Missing or empty criteria give an empty id, because begin() of an empty object must not be
      // read.
      std::string first = criteria.is_object() && !criteria.empty() ? criteria.begin().key() : std::string();
      if (choice == "$first_lower") first = loose::lower(first);
      answers["candidate_id"] = qorv_choice_answer(first);
    }
    // With a status other than 200 the scripted answers are not sent; the delay applies in both
    // cases.
    FakeResponse response = answer.status == 200 ? FakeDecisionService::answers(answers)
                                                 : FakeDecisionService::status(answer.status);
    response.delay = answer.delay;
    return response;
  });
}

// Both calls belong in this body: qorv_service and scripts_ are destroyed before the base class
// destructor runs, so nothing may still depend on them by then.
QorvExchangeEngineFixture::~QorvExchangeEngineFixture() {
  qorv_service.server().stop();
  drop();
}

// Replaces the role's whole script. A request already being answered keeps the copy it took.
void QorvExchangeEngineFixture::script(const std::string& role, QorvRoleScript answer) {
  std::lock_guard guard(script_mutex_);
  scripts_[role] = std::move(answer);
}

// One script serves requests with different options, since placeholders such as "$first" are
// resolved for each request. Roles other than ai1, ai2 and ai4 keep the script they had.
void QorvExchangeEngineFixture::script_all(const std::string& choice) {
  script("ai1", {Json{{"regime", qorv_choice_answer("RANGE")},
                      {"direction", qorv_choice_answer("NEUTRAL")},
                      {"confidence", qorv_score_answer(60)}}});
  const Json chosen{{"candidate_id", qorv_choice_answer(choice)}, {"confidence", qorv_score_answer(80)}};
  script("ai2", {chosen});
  script("ai4", {chosen});
}

void QorvExchangeEngineFixture::hang(const std::string& role) {
  QorvRoleScript answer;
  // Ten minutes is far beyond the 20 second default of the wait helpers, so the answer cannot
  // arrive within a test's normal waits.
  answer.delay = std::chrono::minutes(10);
  script(role, answer);
}

// Gives one entry per recorded request, repeats included, so position i here is the request that
// asked_state(i) reads.
std::vector<std::string> QorvExchangeEngineFixture::asked() const {
  std::vector<std::string> out;
  for (const RecordedRequest& request : qorv_service.requests()) {
    out.push_back(loose::text(loose::member(parsed_state(request), "role")));
  }
  return out;
}

Json QorvExchangeEngineFixture::asked_state(std::size_t i) const { return parsed_state(qorv_service.requests().at(i)); }

// Polls every 5 ms on the steady clock, not the fixture's own clock. `count` is the total so far,
// not the number of new requests, and a zero or negative `seconds` returns false without looking.
bool QorvExchangeEngineFixture::wait_for_asks(std::size_t count, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (qorv_service.request_count() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A result that is already queued satisfies this at once, so it does not prove that a new job has
// finished.
bool QorvExchangeEngineFixture::wait_for_result(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (qorv().queued_results() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Builds a throwaway executor with the engine's API, profile and clock and asks it for the prefix,
// so tests don't keep a second copy of the rule. The engine must already have a binding.
std::string QorvExchangeEngineFixture::prefix() {
  auto bound = qorv().isolated_binding();
  qorv_exchange::LimitExecutorOptions options;
  options.profile = loose::text(qorv()._profile()["key"]);
  options.clock = &clock;
  qorv_exchange::LimitExchangeExecutor probe(*bound->api, exchange, symbol, account_id, options);
  return probe.prefix();
}

// The prices agree with rest_entry() (entry 99) and with the journal record in restart_with() (99,
// 95, 110); change them together. `expires_at` is the caller's and is not derived from
// pending_minutes.
Json QorvExchangeEngineFixture::intent(const std::string& client_id, double submitted_at, double expires_at) const {
  return Json{{"client_id", client_id},
              {"plan",
               {{"action", "PLAN_LONG"},
                {"side", "LONG"},
                {"entry_type", "LIMIT"},
                {"entry_price", "99"},
                {"stop_price", "95"},
                {"take_profit_price", "110"},
                {"confidence", 70},
                {"pending_minutes", 60}}},
              {"submitted_at", submitted_at},
              {"expires_at", expires_at},
              {"first_fill_seen", false},
              {"demo_smoke_test", false},
              {"owned_order_ids", Json::array()}};
}

// The binance fake's id is converted to text so that both venues return a string fill_entry()
// accepts.
std::string QorvExchangeEngineFixture::rest_entry(const std::string& client_id) {
  if (okx()) return okx_venue.add_user_order(symbol, "buy", "99", "1", client_id);
  return std::to_string(binance.add_user_order(symbol, "BUY", "99", "1", client_id));
}

void QorvExchangeEngineFixture::fill_entry(const std::string& order_id, const std::string& quantity) {
  if (okx()) {
    okx_venue.fill_order_partially(order_id, quantity);
  } else {
    binance.fill_order(order_id, quantity);
  }
}

// The order matters: `pending` is first changed in the running engine, so it must be saved before
// make_qorv() builds the new one. Callers should go on with the returned engine.
qorv_exchange::ExchangeEngine& QorvExchangeEngineFixture::restart_with(const Json& pending) {
  qorv().update_state([&](ExchangeState& s) { s.pending = pending; });
  qorv()._save();
  qorv().with_isolated_lifecycle([&](TradeLifecycleJournal& journal) {
    // These values are fixed and not read from `pending`, so they describe the plan intent()
    // makes; another plan would disagree with its journal record.
    TradeDecision decision;
    decision.venue = exchange;
    decision.symbol = symbol;
    decision.profile = "short";
    decision.decision_price = 100;
    decision.planned_side = "LONG";
    decision.entry_type = "LIMIT";
    decision.requested_entry = 99;
    decision.stop_loss = 95;
    decision.take_profit = 110;
    journal.begin(decision);
  });
  return make_qorv();
}

// Moves the fixture's clock without real waiting, then runs one pass on the calling thread.
void QorvExchangeEngineFixture::pass_after(double seconds) {
  advance(seconds);
  engine().run_pass();
}

std::size_t QorvExchangeEngineFixture::own_protection() {
  auto bound = qorv().isolated_binding();
  // Without a binding or an executor the count is 0, the same as when no protective orders rest.
  if (!bound || !bound->executor) return 0;
  const auto [positions, orders] = bound->executor->snapshot();
  return bound->executor->_protective(orders, "s").size() + bound->executor->_protective(orders, "t").size();
}

}  // namespace brightloom::testing
