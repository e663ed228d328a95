#include "support/qorv_exchange_engine_fixture.h"

#include "brightloom/runtime/config_keys.h"

namespace brightloom::testing {

QorvExchangeEngineFixture::QorvExchangeEngineFixture(std::string venue) : ExchangeEngineFixture(std::move(venue)) {
  config.set(keys::ai_provider_mode, "qorv");
}

std::string QorvExchangeEngineFixture::prefix() {
  auto bound = qorv().isolated_binding();
  qorv_exchange::LimitExecutorOptions options;
  options.profile = loose::text(qorv()._profile()["key"]);
  options.clock = &clock;
  qorv_exchange::LimitExchangeExecutor probe(*bound->api, exchange, symbol, account_id, options);
  return probe.prefix();
}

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

qorv_exchange::ExchangeEngine& QorvExchangeEngineFixture::restart_with(const Json& pending) {
  qorv().update_state([&](ExchangeState& s) { s.pending = pending; });
  qorv()._save();
  qorv().with_isolated_lifecycle([&](TradeLifecycleJournal& journal) {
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

void QorvExchangeEngineFixture::pass_after(double seconds) {
  advance(seconds);
  engine().run_pass();
}

std::size_t QorvExchangeEngineFixture::own_protection() {
  auto bound = qorv().isolated_binding();
  if (!bound || !bound->executor) return 0;
  const auto [positions, orders] = bound->executor->snapshot();
  return bound->executor->_protective(orders, "s").size() + bound->executor->_protective(orders, "t").size();
}

}  // namespace brightloom::testing
