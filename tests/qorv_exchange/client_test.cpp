/*
 * Drives the Qorv client against a fake decision service and checks how answers become trade
 * decisions. The fixture writes a provider file that points at the fake, a test scripts an answer,
 * and the client's request turns it into a result. A chosen identifier must match a supplied
 * candidate, which is then copied; anything else ends in no trade with a reason. The last test
 * also shows that the provider mode on file decides whether a request is sent at all.
 */
#include "brightloom/qorv_exchange/client.h"

#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/runtime/secret_store.h"
#include "support/fake_decision_service.h"
#include "support/temp_dir.h"

namespace brightloom::qorv_exchange {
namespace {

namespace fs = std::filesystem;
using brightloom::testing::FakeDecisionService;
using brightloom::testing::qorv_choice_answer;
using brightloom::testing::qorv_score_answer;

// The member order matters: temp is built first because xdg and provider_file take their paths
// from it, and it is destroyed after them.
struct QorvClientTest : ::testing::Test {
  brightloom::testing::TempDir temp;
  brightloom::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (temp.path() / "xdg").c_str()};
  // The wildcard keeps a proxy set on the machine from catching requests meant for the local fake.
  brightloom::testing::ScopedEnv no_proxy{"no_proxy", "*"};
  FakeDecisionService qorv;
  fs::path provider_file = temp.path() / "provider.json";

  void SetUp() override { write_mode("qorv"); }
  void write_mode(const std::string& mode) {
    fs::create_directories(temp.path() / "xdg");
    save_secret_json(provider_file,
                     Json{{"ai_provider_mode", mode},
                          {"qorv", {{"base_url", qorv.base_url()}, {"api_key", "k"}, {"model", "qorv-test"}}}});
  }
  // Each call builds a new client, so a test can rewrite the provider file between two requests.
  ExchangeQorvClient client() const { return ExchangeQorvClient(provider_file, temp.path()); }
};

const std::vector<Json> kCandidates = {
    Json{{"candidate_id", "X1"}, {"action", "PLAN_LONG"}, {"side", "LONG"}, {"entry_type", "LIMIT"},
         {"entry_price", "99"}, {"stop_price", "95"}, {"take_profit_price", "110"}, {"reward_risk", 2.5}},
    Json{{"candidate_id", "X2"}, {"action", "PLAN_SHORT"}, {"side", "SHORT"}, {"entry_type", "MARKET"},
         {"entry_price", "100"}, {"stop_price", "104"}, {"take_profit_price", "90"}}};

TEST_F(QorvClientTest, ChosenCandidateIsCopiedWithItsReason) {
  qorv.answer(FakeDecisionService::answers({{"candidate_id", qorv_choice_answer("X2")}, {"confidence", qorv_score_answer(80)}}));
  const Json result = client().request("ai2", Json{{"market", "m"}}, kCandidates, 30);
  EXPECT_EQ(result["candidate_id"], "X2");
  // The price is still the text "100" from X2, not a number, so copying loses no decimal places.
  EXPECT_EQ(result["entry_price"], "100");
  EXPECT_EQ(result["_provider"], "qorv");
  EXPECT_EQ(result["reason"], "Qorv选择市价做空方案（编号 X2）");
  const Json question = qorv.body()["questions"]["candidate_id"];
  // The description has its own fixed key order, with action last, and leaves out candidate_id,
  // which is already the criterion's key.
  EXPECT_EQ(question["criteria"]["X1"],
            "{'entry_type': 'LIMIT', 'side': 'LONG', 'entry_price': '99', 'stop_price': '95', 'take_profit_price': "
            "'110', 'reward_risk': 2.5, 'action': 'PLAN_LONG'}");
  EXPECT_EQ(question["criteria"]["NONE"], "Wait: concrete contrary evidence rules out every supplied entry plan.");
  std::vector<std::string> order;
  for (const auto& [key, value] : question["criteria"].items()) order.push_back(key);
  // NONE comes after the candidates, so waiting is offered as an answer without being one of them.
  EXPECT_EQ(order, (std::vector<std::string>{"X1", "X2", "NONE"}));
  EXPECT_EQ(qorv.state()["candidate_catalog"].size(), 2u);
}

TEST_F(QorvClientTest, UnmatchedChoicesAreNoTrade) {
  struct Case {
    std::string role;
    std::string choice;
    std::string wait_kind;
    std::string reason;
  } cases[] = {
      {"ai2", "NONE", "QORV_WAIT", "Qorv主动等待，未选择计划；候选分布：{'LIMIT': 1, 'MARKET': 1, 'STOP_MARKET': 0}"},
      {"ai2", "x1", "QORV_RESPONSE_INVALID",
       "Qorv返回的计划编号缺失或无效，本轮不下单；候选分布：{'LIMIT': 1, 'MARKET': 1, 'STOP_MARKET': 0}"},
      {"ai4", "NONE", "QORV_RESPONSE_INVALID",
       "Qorv返回的计划编号缺失或无效，本轮不下单；候选分布：{'LIMIT': 1, 'MARKET': 1, 'STOP_MARKET': 0}"},
  };
  for (const Case& c : cases) {
    qorv.answer(FakeDecisionService::answers({{"candidate_id", qorv_choice_answer(c.choice)}}));
    const Json result = client().request(c.role, Json::object(), kCandidates, 30);
    EXPECT_EQ(result["action"], "NO_TRADE") << c.role << c.choice;
    EXPECT_EQ(result["_wait_kind"], c.wait_kind) << c.role << c.choice;
    EXPECT_EQ(result["reason"], c.reason) << c.role << c.choice;
  }
}

TEST_F(QorvClientTest, Ai1DefaultsAndModeChange) {
  // Only the direction is answered, so the regime falls back to TRANSITION and the confidence to
  // 0.
  qorv.answer(FakeDecisionService::answers({{"direction", qorv_choice_answer("LONG")}}));
  const Json result = client().request("ai1", Json::object(), {}, 30);
  EXPECT_EQ(result["regime"], "TRANSITION");
  EXPECT_EQ(result["first_leg_direction"], "LONG");
  EXPECT_EQ(result["confidence"], 0);

  write_mode("regular");
  // The unchanged count shows that the refusal comes before anything is sent, not from the
  // service's answer.
  const std::size_t before = qorv.request_count();
  EXPECT_THROW(client().request("ai2", Json::object(), kCandidates, 30), ProviderError);
  EXPECT_EQ(qorv.request_count(), before);
}

}  // namespace
}  // namespace brightloom::qorv_exchange
