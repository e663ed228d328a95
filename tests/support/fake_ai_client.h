#pragma once
// A scripted AiClient for engine tests: records every call and answers with queued objects or
// ProviderErrors, without any network. The last scripted reply repeats; with nothing scripted a
// call throws ProviderError "[AI请求失败] 没有预设的AI答复". Safe to call from engine threads while
// the test thread scripts and reads.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "brightloom/ai/provider_client.h"

namespace brightloom::testing {

class ScriptedAiClient final : public AiClient {
 public:
  struct Call {
    ProviderRecord record;
    std::string prompt;
    Json content;
    AiRequestOptions options;
  };

  void enqueue_answer(Json answer);
  // Queues a failure; the message should start with its bracketed tag.
  void enqueue_error(std::string message);

  Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                    const AiRequestOptions& options = {}) override;

  std::vector<Call> calls() const;
  std::size_t call_count() const;
  // Runs before the answer of every call with the call's number (1 for the first), outside the
  // client's lock: tests move the market while a model is "thinking".
  void set_on_call(std::function<void(std::size_t)> hook);

 private:
  struct Reply {
    bool is_error = false;
    Json answer;
    std::string error;
  };
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
  std::function<void(std::size_t)> on_call_;
};

}  // namespace brightloom::testing
