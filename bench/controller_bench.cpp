// The martingale controller's per-tick costs: `refresh` against an unchanged full-size account
// snapshot with a stored two-way plan (100 audit events, 120 cadence rows), the same tick in the
// AI-pending mode whose ladder monitor passes both filled sides, and `_save_runtime_state` alone,
// which runs every 250 ms while an exit is in progress. The floor is the raw simdjson parse of the
// bridge benchmark's full-size market.json (about 0.9 MB), measured in the same run.
// Run: build/bin/bench_controller

#include <simdjson.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "raw_parse_floor.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/martingale/controller.h"
#include "market_fixture.h"
#include "support/controller_fixture.h"

namespace {

using brightloom::AccountState;
using brightloom::Json;
using brightloom::martingale::Controller;
using brightloom::martingale::RuntimeState;

// Builds one side of the ladder: level i sits at first_price + step * i, so the sign of step sets
// its direction. With 2349.0 and -1.5 the levels are 2349, 2347.5, 2346, 2344.5 and 2343, and the
// remote stop, six steps out, is 2340, two steps past the last level.
Json side_plan(const std::string& side, double first_price, double step) {
  Json levels = Json::array();
  // Volumes grow by 0.01 per level, from 0.01 to 0.05. The first three add up to 0.06, the volume
  // that full_account reports as filled on each side.
  for (int i = 0; i < 5; ++i)
    levels.push_back(Json{{"price", first_price + step * i}, {"volume", 0.01 * (i + 1)}, {"ticket", 5000 + i}});
  return Json{{"side", side},
              {"levels", levels},
              {"remote_stop", first_price + step * 6},
              {"profit_target", 10.0},
              {"tick_size", 0.01},
              {"tick_value", 1.0},
              {"target_prices_by_filled_count", {first_price + 2, first_price + 1.5, first_price + 1}}};
}

// The LONG ladder runs down from 2349 and the SHORT ladder up from 2351, so the account's quotes
// of 2350.1 and 2350.3 lie between the two first levels.
Json two_way_plan() {
  Json events = Json::array();
  // Even indices give SHORT events and odd ones LONG, fifty of each, one second apart.
  for (int i = 0; i < 100; ++i)
    events.push_back(Json{{"time", 1767750000 + i}, {"stage", "bridge_ack"}, {"side", i % 2 ? "LONG" : "SHORT"},
                          {"detail", "挂单已确认 level " + std::to_string(i)}});
  return Json{{"plan_id", "bench-plan"},
              {"created_at", 1767750000.0},
              {"direction_mode", "two_way"},
              {"sides", {{"LONG", side_plan("LONG", 2349.0, -1.5)}, {"SHORT", side_plan("SHORT", 2351.0, 1.5)}}},
              {"events", events}};
}

// Starts from the fixture's own account and overwrites the totals. They must agree with the
// per-side values set in the loop: 3 + 3 positions, 2 + 2 orders, twice 0.06 volume and twice
// -1.75 profit make 6, 4, 0.12 and -3.5.
AccountState full_account(const brightloom::testing::ControllerFixture& fx) {
  AccountState a = fx.account();
  a.positions = 6;
  a.orders = 4;
  a.floating_profit = -3.5;
  a.total_position_volume = 0.12;
  a.largest_position_volume = 0.04;
  a.buy_positions = 3;
  a.sell_positions = 3;
  a.current_symbol_bid = 2350.1;
  a.current_symbol_ask = 2350.3;
  // The prefix forms the key names, such as long_positions and short_positions. Three positions
  // and two orders per side account for the five levels that side_plan creates.
  for (const char* p : {"long", "short"}) {
    const std::string s(p);
    a.martingale_ai[s + "_positions"] = 3;
    a.martingale_ai[s + "_orders"] = 2;
    a.martingale_ai[s + "_profit"] = -1.75;
    a.martingale_ai[s + "_volume"] = 0.06;
    a.martingale_ai[s + "_weighted_open_price"] = 2350.0;
    a.martingale_ai[s + "_oldest_position_time"] = 1767750000;
  }
  return a;
}

// A controller in "ea" mode holding the stored plan. The config and account are in place before
// the controller is made, and one refresh runs before the plan is written into its state. Members
// are destroyed in reverse order, so the controller goes before the fixture that made it; keep the
// two declarations in this order.
struct Bench {
  brightloom::testing::ControllerFixture fx;
  std::unique_ptr<Controller> controller;
  Bench() {
    fx.config.set(brightloom::keys::martingale_execution_mode, "ea");
    fx.venue.set_account(full_account(fx));
    controller = fx.make();
    controller->refresh();
    // 1e9 seconds is over 31 years past the fixture's clock, so the next analysis does not come
    // due during the timed ticks.
    const double far = brightloom::epoch_seconds(fx.clock.now()) + 1e9;
    controller->update_state([far](RuntimeState& s) {
      s.smart_enabled = true;
      s.mode = "TRADING";
      s.next_analysis_at = far;
      s.martingale_plan = two_way_plan();
      // Rows go through restore_frequency_cycle instead of being filled in by hand, so they take
      // the form the controller's own restore code produces.
      for (int i = 0; i < 120; ++i)
        s.martingale_frequency_cycles.push_back(brightloom::martingale::restore_frequency_cycle(
            Json{{"id", std::to_string(i)}, {"time", 1767750000 + i}, {"stage", "ai2_authorized"}}));
      s.martingale_frequency_outcomes.assign(100, 1);
    });
  }
};

void BM_SimdjsonRawParse(benchmark::State& state) {
  bench_fixture::raw_parse_floor(
      state, bench_fixture::market_text(brightloom::terminal_binding_id("C:\\Bench\\MetaQuotes\\Terminal\\ABC")));
}
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMicrosecond);

// The account is set once in Bench and not touched in the loop, so repeated ticks meet the same
// snapshot.
void BM_RefreshUnchangedStatus(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) benchmark::DoNotOptimize(bench.controller->refresh());
}
BENCHMARK(BM_RefreshUnchangedStatus)->Unit(benchmark::kMicrosecond);

// The AI-pending tick: the monitor bounds, checks and prices both filled sides of the live ladder.
void BM_RefreshMonitorsFilledTwoWayLadder(benchmark::State& state) {
  brightloom::testing::ControllerFixture fx;
  fx.config.set(brightloom::keys::martingale_execution_mode, "ai_pending");
  AccountState account = full_account(fx);
  for (const char* key : {"hybrid_long_positions", "hybrid_long_orders", "hybrid_short_positions", "hybrid_short_orders"})
    account.martingale_ai[key] = 0;
  account.martingale_ai["bid"] = 2350.1;
  account.martingale_ai["ask"] = 2350.3;
  fx.venue.set_account(account);
  std::unique_ptr<Controller> controller = fx.make();
  // As in Bench, the first refresh comes before the plan is installed, which keeps start-up work
  // out of the timed loop.
  controller->refresh();
  const double now = brightloom::epoch_seconds(fx.clock.now());
  Json plan = two_way_plan();
  // Deadlines are counted from the fixture's clock, the one read into now, not from the system
  // time.
  plan["authorization_deadline"] = now + 1e9;
  plan["pending_expiry_minutes"] = 10;
  plan["lifecycle_events"] = plan["events"];
  for (const char* side : {"LONG", "SHORT"}) {
    Json& sp = plan["sides"][side];
    sp["first_fill_deadline"] = now + 600;
    sp["minimum_stop_distance"] = 0.2;
    // Replaces the three targets of side_plan with a single one about 50 away from the quotes,
    // 2400 for LONG and 2300 for SHORT, so that the price has not reached a target and the ladder
    // stays live while it is measured.
    sp["target_prices_by_filled_count"] = Json::array({side == std::string("LONG") ? 2400.0 : 2300.0});
  }
  controller->update_state([&](RuntimeState& s) {
    s.smart_enabled = true;
    s.mode = "AI_PENDING_ACTIVE";
    s.next_analysis_at = now + 1e9;
    s.martingale_plan = plan;
  });
  for (auto _ : state) benchmark::DoNotOptimize(controller->refresh());
  // Checked after the loop because a retired plan would leave later ticks with no ladder to
  // monitor, and the figure would then describe cheaper work.
  if (!controller->state().martingale_plan.is_object()) state.SkipWithError("the ladder was retired");
}
BENCHMARK(BM_RefreshMonitorsFilledTwoWayLadder)->Unit(benchmark::kMicrosecond);

void BM_SaveRuntimeState(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) benchmark::DoNotOptimize(bench.controller->_save_runtime_state());
}
BENCHMARK(BM_SaveRuntimeState)->Unit(benchmark::kMicrosecond);

}  // namespace
