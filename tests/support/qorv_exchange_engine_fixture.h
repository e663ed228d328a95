#pragma once
// The decision-service exchange engine on the exchange engine fixture: provider mode "qorv", the
// engine built as `qorv_exchange::ExchangeEngine`, and helpers that put an own order intent on
// file and its entry order at the fake venue.

#include <string>

#include "brightloom/qorv_exchange/engine.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom::testing {

struct QorvExchangeEngineFixture : ExchangeEngineFixture {
  explicit QorvExchangeEngineFixture(std::string venue = "binance");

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
};

}  // namespace brightloom::testing
