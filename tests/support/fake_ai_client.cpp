/*
 * Answers AI requests from a scripted queue. One mutex guards the queue, the call log and the
 * hook. request_json logs the call, runs the hook and only then takes a reply, so a hook can still
 * queue the answer to its own call.
 */
#include "support/fake_ai_client.h"

namespace brightloom::testing {

void ScriptedAiClient::enqueue_answer(Json answer) {
  std::lock_guard lock(mutex_);
  replies_.push_back(Reply{false, std::move(answer), {}});
}

void ScriptedAiClient::enqueue_error(std::string message) {
  std::lock_guard lock(mutex_);
  replies_.push_back(Reply{true, {}, std::move(message)});
}

Json ScriptedAiClient::request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                                    const AiRequestOptions& options) {
  Reply reply;
  std::function<void(std::size_t)> hook;
  std::size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{record, std::string(prompt), content, options});
    number = calls_.size();
    // Copied so that it can run without the mutex; a hook that calls enqueue_answer would
    // otherwise lock it twice on one thread.
    hook = on_call_;
  }
  if (hook) hook(number);
  {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) throw ProviderError("[AI请求失败] 没有预设的AI答复");
    reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
  }
  if (reply.is_error) throw ProviderError(reply.error);
  return reply.answer;
}

void ScriptedAiClient::set_on_call(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  on_call_ = std::move(hook);
}

std::vector<ScriptedAiClient::Call> ScriptedAiClient::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ScriptedAiClient::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace brightloom::testing
