#pragma once
// A scripted AI for trader-engine tests: a loopback provider (OpenAI chat format) behind a real
// protected provider file, so requests travel the whole road of the trader AI client, the provider
// settings and the provider client.
//
//   TempDir tmp;
//   TraderAiFixture ai(tmp / "data");          // sets XDG_CONFIG_HOME for the sealing key
//   ai.save_settings(TraderAiMode::kHybrid);   // compact ai2/ai4
//   ai.answer(TraderPrompt::kAi2, Json{{"action", "PLAN_LONG"}, ...});
//   pure_ai::AiClient client = ai.client();
//   ... engine calls ...
//   EXPECT_EQ(ai.count(TraderPrompt::kCompactAi2), 1u);
//
// The provider answers each request by the prompt constant its system text is (one scripted
// object per prompt, with a neutral default), records it, and counts requests per role (the role
// of that prompt; "" for other texts). Roles given an override go to a second provider whose model
// names the role ("override-ai1"), so a test can see which role a request was resolved as. In mode
// qorv the decision-service path is a recording stub answering {"_provider": "qorv"} plus its
// script. All methods are safe to call from the test thread while engine threads send requests.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/ai/provider_backoff.h"
#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_formats.h"
#include "brightloom/pure_ai/ai_client.h"
#include "support/fake_ai_provider.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

enum class TraderPrompt {
  kAi1,
  kScalpAi1,
  kAi2,
  kAi4Pending,
  kAi4Position,
  kAi3Rolling,
  kAi3Daily,
  kCompactAi2,
  kCompactAi4,
  kOther,  // any other system text (distillation prompts, ad-hoc texts)
};

// "ai1", "scalp_ai1", "ai2", "ai4_pending", "ai4_position", "ai3_rolling", "ai3_daily",
// "compact_ai2", "compact_ai4", "other".
std::string_view trader_prompt_name(TraderPrompt prompt);
// The role a prompt is sent under: "ai1", "ai2", "ai3" or "ai4"; "" for kOther.
std::string_view trader_prompt_role(TraderPrompt prompt);
// The prompt constant `system_text` is, else kOther.
TraderPrompt trader_prompt_of(std::string_view system_text);
// The system text of a prompt constant (kOther: empty).
std::string_view trader_prompt_text(TraderPrompt prompt);

enum class TraderAiMode { kRegular, kHybrid, kQorv };

struct TraderAiRequest {
  TraderPrompt prompt = TraderPrompt::kOther;
  std::string role;       // role of the prompt (text requests) or of the decision-service call
  std::string served_by;  // "provider", "override" or "qorv"
  std::string model;      // model named in the request body (empty for qorv)
  std::string system_text;
  Json content;  // the content object as sent
};

class TraderAiFixture {
 public:
  // Keeps the provider file at `data_root`/private/provider.json; sets XDG_CONFIG_HOME under
  // `data_root` for the life of the fixture.
  explicit TraderAiFixture(std::filesystem::path data_root);
  // Stops both servers before anything they answer from goes away.
  ~TraderAiFixture();
  TraderAiFixture(const TraderAiFixture&) = delete;
  TraderAiFixture& operator=(const TraderAiFixture&) = delete;

  // Writes the protected provider file: mode, the common provider (the loopback fake), an
  // advanced entry at the override fake for each role in `overrides`, and a decision-service
  // block (with a key only when `qorv_key`; mode qorv always sets one).
  void save_settings(TraderAiMode mode, const std::set<std::string>& overrides = {}, bool qorv_key = false);

  // The object the provider answers for `prompt` from now on (replacing any queue).
  void answer(TraderPrompt prompt, Json object);
  // Queues an object after those queued for `prompt`; requests take them in order and the last
  // one repeats.
  void enqueue(TraderPrompt prompt, Json object);
  // Answers `prompt` with a raw HTTP response from now on: an error status, a malformed body
  // (FakeAiProvider::status, malformed, empty, slow).
  void fail(TraderPrompt prompt, FakeResponse response);
  // The object the decision-service stub answers for `role` (merged over {"_provider": "qorv"}).
  void answer_qorv(std::string role, Json object);
  // Runs `action` on the provider's thread before each answer to `prompt` goes out, as if the world
  // changed while the model was thinking (the market moved, the user changed a setting).
  void before_answer(TraderPrompt prompt, std::function<void()> action);

  // A provider client on the fixture's data folder, back-off table and format cache, with no real
  // waits and the decision-service stub; shared by every client() of this fixture.
  std::shared_ptr<ProviderClient> provider_client() const { return provider_; }
  // A trader AI client over provider_client() and the provider file.
  pure_ai::AiClient client() const;

  std::vector<TraderAiRequest> requests() const;
  std::size_t count(TraderPrompt prompt) const;
  std::size_t count_role(std::string_view role) const;
  std::size_t total() const;
  // Requests that reached the loopback servers (both fakes).
  std::size_t http_requests() const;

  const std::filesystem::path& data_root() const { return data_root_; }
  const std::filesystem::path& provider_path() const { return provider_path_; }
  FakeAiProvider& provider() { return *main_; }
  FakeAiProvider& override_provider() { return *override_; }

 private:
  FakeResponse handle(const FakeAiProvider& fake, const std::string& served_by, const RecordedRequest& request);
  struct Reply {
    bool raw = false;
    Json object;
    FakeResponse response;
  };
  Reply reply_for(TraderPrompt prompt);
  void record(TraderAiRequest request);

  std::filesystem::path data_root_;
  std::filesystem::path provider_path_;
  ScopedEnv config_home_;
  ScopedNoProxy no_proxy_;
  std::unique_ptr<FakeAiProvider> main_;
  std::unique_ptr<FakeAiProvider> override_;
  FailureBackoff backoff_;
  FormatCache format_cache_;
  std::shared_ptr<ProviderClient> provider_;

  mutable std::mutex mutex_;
  std::map<TraderPrompt, std::deque<Reply>> replies_;
  std::map<std::string, Json> qorv_answers_;
  std::map<TraderPrompt, std::function<void()>> before_answer_;
  std::vector<TraderAiRequest> requests_;
};

}  // namespace brightloom::testing
