#pragma once
// One run of ExchangeEngine::_analyze: the values one cycle gathers (profile, market, evidence, the
// AI answers, the plan) and its stages. The analysis half is in exchange_engine_analysis.cpp, the
// execution stage (re-pricing, guards, lifecycle, sizing, layered submission) in
// exchange_engine_submission.cpp. Lives on the loop thread for one call; holds no lock of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom {

class ExchangeEngine::AnalysisCycle {
 public:
  explicit AnalysisCycle(ExchangeEngine& engine) : e(engine) {}
  void run();

 private:
  // Each stage answers false when the cycle ended with a visible state.
  bool prepare();
  bool ask_ai1();
  bool ask_ai2();
  bool choose_plan();
  bool local_confirmation();
  bool validate();
  bool outcome();
  void execute();

  // Execution helpers (exchange_engine_submission.cpp).
  bool reprice();
  bool size_layers();
  void submit_layers();

  void build_market(const ExchangeMarketSnapshot& snapshot);
  void rebuild_sizing_context();
  void end_wait(const std::string& mode, const std::string& message, double retry_seconds, bool review = true);
  bool session_gate(const char* message);
  void reject_plan(const std::string& error);
  std::string source() const { return scalp ? "短线AI1" : "AI2"; }
  Json thresholds() const;

  ExchangeEngine& e;
  std::shared_ptr<ExchangeBinding> bound;

  ExchangeTimeframeProfile profile;
  Json profile_record;
  Json ai_profile;
  bool scalp = false;
  bool every_analysis = false;
  bool analysis_only = false;
  std::vector<std::string> signature;
  std::vector<std::string> budget_settings;

  ExchangeMarketSnapshot market;
  Json compact;
  MarketStructureMap structure;
  std::string flow_issue;
  ExchangeBalance balance;
  Json feedback;
  Json user_settings;
  Json sizing_context;
  Json common;
  Json ai1_input;
  Json ai1;
  Json ai2_input;

  Decimal guard_floor = 0;
  Decimal live_spread = 0;
  Decimal layer_spacing = 0;
  Decimal decision_price = 0;

  Json plan;  // the plan record
  std::optional<pure_ai::TradePlan> trade;
  std::vector<pure_ai::TradePlan> layers;
  Json guard = nullptr;  // the pending guard or null

  // Execution stage.
  ExchangeBalance fresh_balance;
  std::vector<std::pair<pure_ai::TradePlan, Decimal>> prepared;
  std::string trade_id;
};

}  // namespace brightloom
