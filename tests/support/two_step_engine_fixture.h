#pragma once
// A two-step engine on a fake MT5 terminal, a loopback decision service and a temporary data
// folder, all on the terminal's fake clock. The engine's pauses move that clock (through the fake
// service's sleeper), dry_run is off, its calendar and order-flow hosts are dead loopback ports, and the worker is
// not started unless a test asks for it, so tests drive single passes with run_once().

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "brightloom/runtime/config.h"
#include "brightloom/two_step/engine.h"
#include "support/bar_fixtures_two_step.h"
#include "support/fake_bridge_service.h"
#include "support/fake_decision_service.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

using two_step::TwoStepEngine;
using two_step::TwoStepEngineOptions;

// A two-step block of a flat account: {"positions": 0, "orders": 0}.
Json two_step_flat();

// A door the decision service's handler waits behind until the test opens it (or 30 s pass).
class AnswerGate {
 public:
  void open();
  // Blocks the calling server thread until open.
  void wait();
  bool entered() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

struct TwoStepEngineFixture {
  // The account defaults to a flat two-step block; the key is written to the provider file
  // unless empty (then the file has no "qorv" block at all).
  explicit TwoStepEngineFixture(AccountBuilder account = AccountBuilder().two_step(two_step_flat()),
                                std::string api_key = "test-key");
  ~TwoStepEngineFixture();

  TwoStepEngine& make(TwoStepEngineOptions options = {}, bool start_worker = false);
  TwoStepEngine& engine() { return *engine_; }
  double now() const { return mt5.service->now(); }
  // Publishes a changed account (the clock moves 1 ms so that the status file is new).
  void set_account(const AccountBuilder& account);
  // Replaces the published account's two-step block.
  void set_two_step(const Json& block);
  // The terminal serves this market (bars, quote, ticks and their ages) on the engine's clock.
  FakeMarket publish_market(TwoStepMarketFixture market);
  // The decision service answers with {"answers": answers} after the gate opens.
  void answer_behind_gate(const Json& answers);
  Json history() const;  // parsed lines of the bound history.jsonl

  ScopedEnv no_proxy{"no_proxy", "*"};
  TempDir temp;
  std::unique_ptr<ScopedEnv> xdg;
  FakeMt5 mt5;
  Config config;
  FakeDecisionService qorv;
  AnswerGate gate;

 private:
  std::unique_ptr<TwoStepEngine> engine_;
};

}  // namespace brightloom::testing
