#pragma once
// The decision-service exchange engine on the exchange engine fixture: provider mode "qorv", the
// engine built as `qorv_exchange::ExchangeEngine`, and helpers that put an own order intent on
// file and its entry order at the fake venue.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brightloom/qorv_exchange/engine.h"
#include "support/exchange_engine_fixture.h"
#include "support/fake_decision_service.h"

namespace brightloom::testing {

// The decision service's answer to one role: the answers object (a `candidate_id` choice of
// "$first" or "$first_lower" names the first offered option, as offered or in lower case, and "$"
// + an entry type the first candidate of that type), an HTTP
// status and a delay before answering (a hang is a delay that only the server's stop ends).
struct QorvRoleScript {
  Json answers = Json::object();
  int status = 200;
  std::chrono::milliseconds delay{0};
};

struct QorvExchangeEngineFixture : ExchangeEngineFixture {
  explicit QorvExchangeEngineFixture(std::string venue = "binance");
  // Stops the decision service first, so a worker waiting on it ends before the engine joins it.
  ~QorvExchangeEngineFixture();

  qorv_exchange::ExchangeEngine& make_qorv(ExchangeEngineOptions options = {}, bool start_loop = false) {
    return make_as<qorv_exchange::ExchangeEngine>(std::move(options), start_loop);
  }
  qorv_exchange::ExchangeEngine& qorv() { return static_cast<qorv_exchange::ExchangeEngine&>(engine()); }

  // The executor prefix the bound engine's profile gives.
  std::string prefix();
  // An own LONG LIMIT intent (entry 99, stop 95, take-profit 110, one unit) with `client_id`.
  Json intent(const std::string& client_id, double submitted_at, double expires_at) const;
  // Rests an entry order with `client_id` at the venue (BUY 99 for one unit); its venue order id.
  std::string rest_entry(const std::string& client_id);
  // Fills it completely (`quantity` empty) or partly.
  void fill_entry(const std::string& order_id, const std::string& quantity = {});
  // Puts `pending` on file through the engine, opens its lifecycle record and rebuilds the engine.
  qorv_exchange::ExchangeEngine& restart_with(const Json& pending);
  // run_pass after moving the clock `seconds`.
  void pass_after(double seconds);
  // Own stop and take-profit rows at the venue.
  std::size_t own_protection();

  // ---- The decision service (provider file in "qorv" mode pointing at the fake) ----
  void script(const std::string& role, QorvRoleScript answer);
  // AI1 a neutral assessment, AI2 and AI4 `choice` ("$first" unless given).
  void script_all(const std::string& choice = "$first");
  void hang(const std::string& role);
  // The roles asked so far, oldest first, and the state each request carried.
  std::vector<std::string> asked() const;
  Json asked_state(std::size_t i) const;
  // Waits (real time, bounded) until the decision service has received `count` requests.
  bool wait_for_asks(std::size_t count, double seconds = 20.0);
  // Waits (real time, bounded) until the engine's current job has left a result.
  bool wait_for_result(double seconds = 20.0);

  FakeDecisionService qorv_service;

 private:
  mutable std::mutex script_mutex_;
  std::map<std::string, QorvRoleScript> scripts_;
};

}  // namespace brightloom::testing
