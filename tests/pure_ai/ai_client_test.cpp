/*
 * Follows one request through the trader's AiClient: the role is given or guessed from the prompt,
 * the role picks the provider, the saved mode may swap the prompt, skip the call or send it to the
 * decision service, and the answer comes back as JSON. TraderAiFixture plays the providers, keeps
 * the saved settings and records what arrived, so the tests check both ends. Settings must be
 * saved before a request that depends on them; the client itself may be older. One test puts a
 * scripted client in place of the provider client to see the options passed on.
 */
#include "brightloom/pure_ai/ai_client.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/pure_ai/prompts.h"
#include "support/fake_ai_client.h"
#include "support/temp_dir.h"
#include "support/trader_ai_fixture.h"

namespace brightloom::pure_ai {
namespace {

using testing::TempDir;
using testing::TraderAiFixture;
using testing::TraderAiMode;
using testing::TraderPrompt;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(GuessTraderRole, MarkersInOrderWithinTheFirst600Characters) {
  struct Case {
    std::string prompt;
    std::string role;
  };
  // Many prompts name several roles, so the order of the markers matters: a planner or auditor
  // text that mentions AI1 must not be taken for AI1's. Case is ignored, and an empty role means
  // that no marker was found.
  const std::vector<Case> cases = {
      {"Final planner: take AI1's forecast and plan.", "ai2"},
      {"you are ai2 and you read the AI1 card", "ai2"},
      {"You are AI4. AI1 and AI2 have spoken.", "ai4"},
      {"Manage exactly one position opened from the AI1 plan", "ai4"},
      {"Monitoring one unfilled order", "ai4"},
      {"Asynchronous causal auditor of AI1 calls", "ai3"},
      {"Audit up to 12 records of ai1", "ai3"},
      {"Distil this document for roles ai1 and the assistant.", "ai1"},
      {"Summarise the document.", ""},
      // Code points, not bytes: 597 Chinese characters leave room for the whole marker...
      {repeat("中", 597) + "AI1", "ai1"},
      // ...598 do not, and a marker past the window is never seen.
      {repeat("中", 598) + "AI1", ""},
      {repeat("x", 600) + "FINAL PLANNER AI1", ""},
      {"AI1 " + repeat("x", 600) + "FINAL PLANNER", "ai1"},
  };
  for (const Case& c : cases) EXPECT_EQ(guess_trader_role(c.prompt), c.role) << c.prompt.substr(0, 60);
}

class TraderAiClientTest : public ::testing::Test {
 protected:
  TempDir tmp;
  TraderAiFixture ai{tmp / "data"};
  // The non-ASCII key and the nested object would show any loss or change on the way to the
  // provider.
  const Json content{{"symbol", "XAUUSDc"}, {"说明", "黄金"}, {"nested", {{"a", 1}}}};

  testing::TraderAiRequest only_request() {
    auto requests = ai.requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT does not leave the function, so an empty list has to be caught here before front() is
    // called.
    return requests.empty() ? testing::TraderAiRequest{} : requests.front();
  }
};

TEST_F(TraderAiClientTest, GuessedRoleChoosesTheRolesProvider) {
  // Only ai1 and ai2 get a provider of their own; every other request falls to the common one.
  ai.save_settings(TraderAiMode::kRegular, {"ai1", "ai2"});
  const AiClient client = ai.client();
  struct Case {
    std::string prompt;
    std::string served_by;
    std::string model;
  };
  // The first text calls itself a distiller but contains the planner's marker, so it goes to ai2.
  // In the last one, 300 times two characters fill the 600-character window exactly and push both
  // markers out of sight.
  const std::vector<Case> cases = {
      {"You are the knowledge distiller. FINAL PLANNER notes for AI1.", "override", "override-ai2"},
      {"Distil the user's document into rules for ai1 only.", "override", "override-ai1"},
      // No role: the common provider, not any role's override.
      {repeat("背景", 300) + "FINAL PLANNER AI1", "provider", "fixture-model"},
  };
  for (const Case& c : cases) {
    const Json answer = client.request(c.prompt, content);
    EXPECT_EQ(answer, (Json{{"ok", true}}));
    // The fixture's list grows over the loop, so the latest request is its last element.
    const auto requests = ai.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().served_by, c.served_by) << c.prompt.substr(0, 40);
    EXPECT_EQ(requests.back().model, c.model) << c.prompt.substr(0, 40);
  }
}

TEST_F(TraderAiClientTest, AGivenRoleIsNeverReplacedByTheGuess) {
  // Hybrid mode would shorten this text if the role were guessed as ai2, so the full text arriving
  // at ai3's provider shows that the given role settled both choices.
  ai.save_settings(TraderAiMode::kHybrid, {"ai3"});
  // An AI2 text sent as ai3 is neither routed as ai2 nor swapped for the compact planner.
  ai.client().request(AI2_PROMPT, content, 120, "ai3");
  const auto request = only_request();
  EXPECT_EQ(request.model, "override-ai3");
  EXPECT_EQ(request.prompt, TraderPrompt::kAi2);
}

TEST_F(TraderAiClientTest, HybridModeSwapsOnlyTheAi2AndAi4TextsAndKeepsTheContent) {
  ai.save_settings(TraderAiMode::kHybrid);
  const AiClient client = ai.client();
  struct Case {
    std::string_view prompt;
    TraderPrompt sent;
  };
  // Both AI4 texts, for a position and for a pending order, share one compact version. The AI1 and
  // AI3 texts go out in full.
  const std::vector<Case> cases = {
      {AI2_PROMPT, TraderPrompt::kCompactAi2},
      {AI4_PROMPT, TraderPrompt::kCompactAi4},
      {AI4_PENDING_PROMPT, TraderPrompt::kCompactAi4},
      {AI1_PROMPT, TraderPrompt::kAi1},
      {SCALP_AI1_EXECUTION_PROMPT, TraderPrompt::kScalpAi1},
      {AI3_ROLLING_PROMPT, TraderPrompt::kAi3Rolling},
  };
  for (const Case& c : cases) {
    const Json sent = content;
    client.request(c.prompt, sent);
    EXPECT_EQ(sent, content);
    const auto request = ai.requests().back();
    EXPECT_EQ(request.prompt, c.sent) << testing::trader_prompt_name(c.sent);
    EXPECT_EQ(request.content, content);
  }
  // Counted over all six requests: the full text must not have gone out in addition to the compact
  // one.
  EXPECT_EQ(ai.count(TraderPrompt::kAi2), 0u);
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 0u);
}

TEST_F(TraderAiClientTest, RegularModeSendsTheFullTexts) {
  ai.save_settings(TraderAiMode::kRegular);
  ai.answer(TraderPrompt::kAi2, Json{{"action", "PLAN_LONG"}});
  const Json answer = ai.client().request(AI2_PROMPT, content);
  EXPECT_EQ(answer, (Json{{"action", "PLAN_LONG"}}));
  EXPECT_EQ(only_request().prompt, TraderPrompt::kAi2);
}

TEST_F(TraderAiClientTest, ATextModelCannotMarkItsAnswerAsTheDecisionServices) {
  ai.save_settings(TraderAiMode::kRegular);
  // The _provider key marks answers of the decision service, as the Qorv test below shows. It is
  // dropped from a text model's answer, so the text cannot pass for one of those.
  ai.answer(TraderPrompt::kAi2, Json{{"action", "PLAN_LONG"}, {"_provider", "qorv"}});
  EXPECT_EQ(ai.client().request(AI2_PROMPT, content, 120, "ai2"), (Json{{"action", "PLAN_LONG"}}));
}

TEST_F(TraderAiClientTest, QorvModeSkipsTheRollingReviewWithoutARequest) {
  ai.save_settings(TraderAiMode::kQorv);
  const Json answer = ai.client().request(AI3_ROLLING_PROMPT, content, 120, "ai3");
  // The caller gets a marker it can test for instead of an exception, and neither counter of the
  // fixture moves.
  EXPECT_TRUE(is_skipped_request(answer)) << answer.dump();
  EXPECT_EQ(ai.total(), 0u);
  EXPECT_EQ(ai.http_requests(), 0u);
  // The daily review is skipped as well, here with its role guessed from the text.
  EXPECT_TRUE(is_skipped_request(ai.client().request(AI3_DAILY_PROMPT, content)));
  EXPECT_EQ(ai.http_requests(), 0u);
  // AI1 goes to the decision service, with the content unchanged.
  ai.answer_qorv("ai1", Json{{"regime", "range"}});
  // The client adds _provider to the scripted answer. The call appears in requests() but not in
  // http_requests(), which stays at 0.
  EXPECT_EQ(ai.client().request(AI1_PROMPT, content), (Json{{"_provider", "qorv"}, {"regime", "range"}}));
  const auto request = only_request();
  EXPECT_EQ(request.served_by, "qorv");
  EXPECT_EQ(request.role, "ai1");
  EXPECT_EQ(request.content, content);
  EXPECT_EQ(ai.http_requests(), 0u);
}

TEST_F(TraderAiClientTest, AProviderSavedBetweenTwoRequestsAppliesToTheSecond) {
  ai.save_settings(TraderAiMode::kRegular);
  // The same client object makes both calls, so the provider settings have to be read anew for
  // each request and not kept from construction.
  const AiClient client = ai.client();
  client.request(AI1_PROMPT, content);
  ai.save_settings(TraderAiMode::kRegular, {"ai1"});
  client.request(AI1_PROMPT, content);
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].model, "fixture-model");
  EXPECT_EQ(requests[1].model, "override-ai1");
}

TEST_F(TraderAiClientTest, PassesTheTimeoutRoleAndScopeAndACopyOfAbsentContent) {
  ai.save_settings(TraderAiMode::kRegular);
  auto scripted = std::make_shared<testing::ScriptedAiClient>();
  scripted->enqueue_answer(Json{{"action", "KEEP_PENDING"}});
  const AiClient client(ai.provider_path(), scripted, ai.data_root());
  // No role is given, so the ai4 recorded below was guessed from the prompt. The null content
  // reaches the inner client as an empty object.
  EXPECT_EQ(client.request(AI4_PENDING_PROMPT, Json(), 90), (Json{{"action", "KEEP_PENDING"}}));
  const auto calls = scripted->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options.timeout_seconds, 90.0);
  EXPECT_EQ(calls[0].record["_role"], "ai4");
  EXPECT_EQ(calls[0].record["_scope"], "trader");
  EXPECT_EQ(calls[0].content, Json::object());
  EXPECT_EQ(calls[0].prompt, AI4_PENDING_PROMPT);
}

TEST_F(TraderAiClientTest, ScriptedRepliesAndFailuresPassThroughUnchanged) {
  // No provider saved: the empty common provider is a configuration error of the provider client.
  try {
    ai.client().request(AI1_PROMPT, content);
    FAIL() << "no error";
  } catch (const ProviderError& error) {
    // The message starts with a bracketed tag, and the failure comes before any HTTP request is
    // made.
    EXPECT_EQ(std::string(error.what()).rfind("[", 0), 0u) << error.what();
  }
  EXPECT_EQ(ai.http_requests(), 0u);

  ai.save_settings(TraderAiMode::kRegular);
  const AiClient client = ai.client();
  ai.enqueue(TraderPrompt::kAi1, Json{{"round", 1}});
  ai.enqueue(TraderPrompt::kAi1, Json{{"round", 2}});
  EXPECT_EQ(client.request(AI1_PROMPT, content), (Json{{"round", 1}}));
  EXPECT_EQ(client.request(AI1_PROMPT, content), (Json{{"round", 2}}));
  // Queued replies are used in order and the last one repeats, so a third request still gets round
  // 2.
  EXPECT_EQ(client.request(AI1_PROMPT, content), (Json{{"round", 2}}));
  ai.fail(TraderPrompt::kAi2, testing::FakeAiProvider::malformed());
  EXPECT_THROW(client.request(AI2_PROMPT, content), ProviderError);
  // A malformed answer for AI2 leaves neither the client nor AI1's script disturbed.
  EXPECT_EQ(client.request(AI1_PROMPT, content), (Json{{"round", 2}}));
}

// One client serves the loop, the AI3 threads and the distiller at once.
TEST_F(TraderAiClientTest, OneClientServesFourThreadsAtOnce) {
  ai.save_settings(TraderAiMode::kHybrid, {"ai3"});
  const AiClient client = ai.client();
  // An empty role leaves the guess to the client, so guessed and given roles run side by side.
  const std::vector<std::pair<std::string_view, std::string_view>> work = {
      {AI1_PROMPT, ""}, {AI3_ROLLING_PROMPT, "ai3"}, {AI3_DAILY_PROMPT, "ai3"}, {"Distil for ai1.", ""}};
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  for (const auto& [prompt, role] : work) {
    // Prompt and role are copied into each thread as views; work and client outlive the threads
    // because all of them are joined before the test ends.
    threads.emplace_back([&client, prompt = prompt, role = role, this] {
      for (int i = 0; i < kRounds; ++i) client.request(prompt, Json{{"round", i}}, 30, role);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ai.count(TraderPrompt::kAi1), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Rolling), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(ai.count(TraderPrompt::kAi3Daily), static_cast<std::size_t>(kRounds));
  // This prompt is guessed as ai1 but is none of the known texts, so it counts as kOther and not
  // as kAi1.
  EXPECT_EQ(ai.count(TraderPrompt::kOther), static_cast<std::size_t>(kRounds));
  // Rolling and daily reviews together: 2 times 5 requests under ai3.
  EXPECT_EQ(ai.count_role("ai3"), static_cast<std::size_t>(2 * kRounds));
}

}  // namespace
}  // namespace brightloom::pure_ai
