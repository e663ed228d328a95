#pragma once
// A martingale controller trading AI-pending ladders against FakeMt5 with the ladder book on: the
// fake terminal's quote, bars and owned orders follow the commands the controller sends, and the
// test moves the quote and fills levels. The controller's ladder operations are reachable through
// LadderController. The clock starts inside the trading session (Wednesday 10:00 Beijing).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/martingale/controller.h"
#include "support/controller_fixture.h"
#include "support/fake_bridge_service.h"

namespace brightloom::testing {

class LadderController final : public martingale::Controller {
 public:
  using Controller::Controller;
  using Controller::_apply_ai_pending_plan;
  using Controller::_apply_hybrid_active_total_stop;
  using Controller::_check_submission_safety_lock;
  using Controller::_confirm_martingale_side_exit;
  using Controller::_ensure_pending_plan_guards;
  using Controller::_hybrid_breakout_exclusion_state;
  using Controller::_monitor_ai_martingale;
  using Controller::_persist_hybrid_martingale_lifecycle;
  using Controller::_record_execution_feedback;
  using Controller::_record_martingale_active_stop;
  using Controller::_run_ai_pending_submission;

  std::atomic<int> rolling_starts{0};
  void _start_ai3_rolling(const BrokerMarketSnapshot& market, std::optional<std::int64_t> epoch) override {
    ++rolling_starts;
    Controller::_start_ai3_rolling(market, epoch);
  }
};

struct LadderFixture {
  // `runtime_mode` "hybrid" builds the hybrid executor (the book then reports the hybrid keys).
  explicit LadderFixture(const std::string& runtime_mode = "martingale", double bid = 2350.10, double ask = 2350.30);
  ~LadderFixture();

  // Binds the scope and turns smart trading on with no analysis due.
  void start();
  // The market the analysis would have read.
  BrokerMarketSnapshot market();
  // Moves the book's quote and the published market.
  void set_quote(double bid, double ask);
  // Runs the submission of `plan` (as AI2's answer) for `decision` on the test's thread.
  void submit(const Json& plan, const martingale::Decision& decision = allow(30));
  // One monitor pass on a fresh snapshot, as the tick runs it.
  void monitor(bool allow_ai = true);
  // Commands the fake terminal received, optionally only those named `name`.
  std::vector<Json> commands(const std::string& name = "") const;
  double now() const;
  void advance(double seconds);
  martingale::RuntimeState state() const { return controller->state(); }
  Json plan() const { return controller->state().martingale_plan; }
  // Places one owned LIMIT order straight through the venue (the book records it).
  void place_owned(const std::string& side, double price, double volume, const std::string& origin = "");
  // Installs `plan` as the live ladder.
  void set_plan(Json plan);

  static martingale::Decision allow(std::int64_t minutes);
  // A LONG one-way ladder below 2350.10 with lines and path: `levels` prices from the list.
  static Json long_plan(const std::vector<double>& prices);

  ControllerFixture fx;
  FakeMt5 mt5;
  martingale::Mt5MartingaleBridge venue;
  FakeMarket market_fixture;
  std::unique_ptr<LadderController> controller;
};

// LadderFixture::long_plan of `long_prices` with SHORT levels at `short_prices` (reasons numbered).
Json two_way_ladder_plan(const std::vector<double>& long_prices, const std::vector<double>& short_prices);

}  // namespace brightloom::testing
