#pragma once
// One run of PureAIEngine::_analyze: the values one decision step gathers (account, market,
// evidence, the AI answers) and its stages. The first half (guards, evidence, AI1, AI2, previews,
// the confirmation watch) is in engine_analysis.cpp, the plan checks and the layered submission in
// engine_submission.cpp. Lives on the loop thread for one call; holds no lock of its own.

#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/market/market_structure.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom::pure_ai {

class PureAIEngine::AnalysisCycle {
 public:
  explicit AnalysisCycle(PureAIEngine& engine) : e(engine) {}
  void run(const AccountState& given);

 private:
  // Each stage answers false when the cycle stopped with a visible state.
  bool guards(const AccountState& given);
  void evidence();
  bool ask_ai1();
  void refresh_market();
  bool ask_ai2();
  bool settings_and_previews();
  bool local_confirmation();
  void submit();

  // Small helpers.
  void set_wait(const std::string& mode, const std::string& message, double retry_seconds);
  // False (SESSION_WAIT until the next session) outside the trading session.
  bool in_session(const char* message);
  void refuse_plan(const std::string& error);
  Json stamped(Json answer, const std::string& role) const;
  void rebuild_live_context(const BrokerMarketSnapshot& live, const char* usage);
  // The journal's last 20 learning-eligible lifecycles, oldest first.
  Json learning_lifecycles() const;
  std::string source_text() const { return direct_scalp ? "短线AI1" : "AI2"; }

  PureAIEngine& e;

  AccountState account;
  Json profile;
  Json decision_profile_record;
  std::string profile_key;
  std::string profile_name;
  bool scalp = false;
  bool analysis_only = false;
  std::vector<std::string> signature;
  Json sizing_fingerprint;

  BrokerMarketSnapshot market;  // the latest checked market (sizing, symbol rules)
  std::string symbol;           // the broker's symbol
  Json context;
  MarketStructureMap structure;
  Json delta;
  std::string flow_issue;
  Json flow_zones = Json::array();
  Json feedback;
  Json preferences;
  Json execution_feedback;
  Json topics;
  Json calendar;
  Json daily;
  Json instrument;
  Json user_settings;
  Json readiness;
  Json sizing_context;
  Json imported_ai1;

  Json ai1_input;
  Json ai1;
  bool ai1_qorv = false;
  bool direct_scalp = false;
  double ai1_time = 0.0;

  Decimal guard_floor = 0;
  Decimal layer_spacing = 0;
  Decimal budget = 0;
  Decimal decision_price = 0;

  Json ai2_input;
  Json raw_plan;
  bool qorv_trader = false;
};

}  // namespace brightloom::pure_ai
