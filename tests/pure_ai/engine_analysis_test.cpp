#include "brightloom/pure_ai/engine_analysis.h"

#include "pure_ai/engine_analysis_fixture.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;

// ---- The whole cycle ----------------------------------------------------------------------------

TEST_F(AnalysisEngineTest, FlatEngineAsksAi1ThenAi2AndSubmitsThreeLimitLayers) {
  config->set(keys::pure_ai_max_positions, 3);
  ai.answer(TraderPrompt::kAi2, limit_long_plan(2));
  auto engine = make();
  engine->_analyze(account());

  ASSERT_EQ(ai.count(TraderPrompt::kAi1), 1u);
  ASSERT_EQ(ai.count(TraderPrompt::kAi2), 1u);
  const auto requests = ai.requests();
  EXPECT_EQ(requests[0].prompt, TraderPrompt::kAi1);
  const Json& constraints = requests[1].content["constraints"];
  EXPECT_EQ(constraints["execution_risk_budget"]["scope"], "whole_idea");
  EXPECT_EQ(constraints["minimum_pending_minutes"], 1);
  EXPECT_EQ(constraints["pending_guard_distance_timeframe"], "M5");
  EXPECT_EQ(constraints["execution_risk_budget"]["amount"], 50.0);  // 5 % of 1000

  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_PENDING") << state.message;
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 3u) << state.message;
  const std::vector<bool> allow_existing{false, true, true};
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(places[i].value("allow_existing", false), allow_existing[i]);
    EXPECT_EQ(places[i]["stop_loss"], places[0]["stop_loss"]);
    EXPECT_EQ(places[i]["pending_expiry_at"], places[0]["pending_expiry_at"]);
    EXPECT_EQ(places[i]["entry_type"], "LIMIT");
    EXPECT_EQ(places[i]["maximum_entries"], 3);
    EXPECT_FALSE(places[i].contains("_entry_budget_settings"));
  }
  EXPECT_EQ(places[0]["pending_expiry_at"], static_cast<std::int64_t>(now()) + 600);
  const auto events_seen = events(*engine);
  EXPECT_NE(std::find(events_seen.begin(), events_seen.end(), "entry_submitted"), events_seen.end());
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.pending["layers"].size(), 3u);
  EXPECT_DOUBLE_EQ(state.next_analysis_at, state.pending["next_review_at"].get<double>());
}

}  // namespace
}  // namespace brightloom::pure_ai
