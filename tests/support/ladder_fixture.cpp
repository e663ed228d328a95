#include "support/ladder_fixture.h"

#include <stdexcept>

#include "brightloom/base/trading_clock.h"

namespace brightloom::testing {

LadderFixture::LadderFixture(const std::string& runtime_mode, double bid, double ask) : venue(*mt5.bridge) {
  mt5.clock.set_wall(from_beijing(2026, 1, 7, 10));
  market_fixture.bid = bid;
  market_fixture.ask = ask;
  market_fixture.bars = 160;
  mt5.service->set_account(AccountBuilder());
  mt5.service->set_market(market_fixture);
  mt5.service->set_ladder_book(true);
  mt5.service->set_ladder_hybrid_keys(true);
  mt5.service->set_ladder_quote(bid, ask);
  mt5.service->set_auto_heartbeat(true);
  fx.config.set(keys::martingale_execution_mode, "ai_pending");
  fx.config.set(keys::mt5_data_dir, Json(mt5.data_dir.string()));
  fx.config.set(keys::dry_run, false);
  martingale::ControllerOptions options = fx.options();
  options.clock = &mt5.clock;
  options.ai.clock = &mt5.clock;
  auto pause = mt5.service->sleeper();
  options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
  if (runtime_mode == "hybrid") fx.set_active_mode("hybrid");
  controller = std::make_unique<LadderController>(fx.config, fx.logger, &venue, runtime_mode, options);
}

LadderFixture::~LadderFixture() {
  if (controller) controller->wait_for_workers();
}

void LadderFixture::start() {
  controller->refresh();
  controller->update_state([](martingale::RuntimeState& s) {
    s.smart_enabled = true;
    s.mode = "ANALYZING";
    s.next_analysis_at = 4.0e9;
  });
  controller->refresh();
}

BrokerMarketSnapshot LadderFixture::market() {
  auto snapshot = venue.read_market(fx.config.get(keys::trading_symbol), 1.0);
  return snapshot ? *snapshot : BrokerMarketSnapshot();
}

void LadderFixture::set_quote(double bid, double ask) {
  market_fixture.bid = bid;
  market_fixture.ask = ask;
  mt5.service->set_market(market_fixture);
  mt5.service->publish_market(market_fixture);
  mt5.service->set_ladder_quote(bid, ask);
  mt5.service->settle();
}

void LadderFixture::submit(const Json& plan, const martingale::Decision& decision) {
  controller->ai().set_last_ai2(plan);
  controller->update_state([&](martingale::RuntimeState& s) { s.account = venue.read_fresh_state(); });
  const BrokerMarketSnapshot snapshot = market();
  controller->_apply_ai_pending_plan(snapshot, decision, Json("cycle-1"), controller->state().analysis_epoch);
}

void LadderFixture::monitor(bool allow_ai) {
  mt5.service->settle();
  const AccountState account = venue.read_fresh_state();
  controller->update_state([&](martingale::RuntimeState& s) { s.account = account; });
  controller->_monitor_ai_martingale(account, allow_ai);
}

std::vector<Json> LadderFixture::commands(const std::string& name) const {
  std::vector<Json> out;
  for (const Json& command : mt5.service->commands())
    if (name.empty() || command.value("command", "") == name) out.push_back(command);
  return out;
}

double LadderFixture::now() const { return epoch_seconds(mt5.clock.now()); }

void LadderFixture::advance(double seconds) {
  mt5.clock.advance(std::chrono::duration<double>(seconds));
  mt5.service->settle();
}

void LadderFixture::place_owned(const std::string& side, double price, double volume, const std::string& origin) {
  MartingalePendingOrder order;
  order.symbol = fx.config.get(keys::trading_symbol);
  order.side = side;
  order.entry_type = "LIMIT";
  order.volume = volume;
  order.price = price;
  order.strategy_origin = origin;
  if (!venue.place_martingale_pending(mt5.session(), order).success()) throw std::runtime_error("own order refused");
}

void LadderFixture::set_plan(Json plan) {
  controller->update_state([&](martingale::RuntimeState& s) { s.martingale_plan = std::move(plan); });
}

martingale::Decision LadderFixture::allow(std::int64_t minutes) {
  return martingale::Decision{"ALLOW_EA", minutes, "区间往返", 75};
}

Json LadderFixture::long_plan(const std::vector<double>& prices) {
  Json orders = Json::array();
  int i = 0;
  for (double price : prices)
    orders.push_back(Json{{"side", "LONG"}, {"entry_price", price}, {"reason", "支撑" + std::to_string(++i)}});
  return Json{{"action", "ALLOW_EA"},
              {"duration_minutes", 30},
              {"pending_orders", orders},
              {"cancel_if_below", 2330.0},
              {"cancel_if_above", 2362.0},
              {"pending_expiry_minutes", 10},
              {"expected_path", "区间下沿回踩后反弹"}};
}

Json two_way_ladder_plan(const std::vector<double>& long_prices, const std::vector<double>& short_prices) {
  Json plan = LadderFixture::long_plan(long_prices);
  int i = 0;
  for (double price : short_prices)
    plan["pending_orders"].push_back(Json{{"side", "SHORT"}, {"entry_price", price}, {"reason", "压力" + std::to_string(++i)}});
  return plan;
}

}  // namespace brightloom::testing
