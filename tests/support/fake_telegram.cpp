/*
 * Plays the bot API over a loopback server whose fallback handler sends each request to answer().
 * Scripted failures are used up first; after them getUpdates holds a long poll on a condition
 * variable, and other methods get a plain success. The test thread and the handler share the
 * pending updates, the failures and the stop flag under one mutex, and queue_updates() and stop()
 * wake held polls through the condition variable. calls() keeps no log of its own but rebuilds the
 * calls from the requests the server recorded.
 */
#include "support/fake_telegram.h"

#include <thread>

#include "brightloom/base/http.h"

namespace brightloom::testing {

namespace {

Json ok_answer(Json result) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["result"] = std::move(result);
  return answer;
}

Json update_with(const std::string& kind, Json body) {
  Json update = Json::object();
  update[kind] = std::move(body);
  return update;
}

Json chat_message(long long chat_id, long long from_id, const std::string& username, const std::string& chat_type) {
  Json message = Json::object();
  message["message_id"] = 1;
  message["from"] = {{"id", from_id}, {"is_bot", false}, {"username", username}};
  message["chat"] = {{"id", chat_id}, {"type", chat_type}};
  return message;
}

}  // namespace

FakeTelegram::FakeTelegram(std::string token) : token_(std::move(token)) {
  server_.set_fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeTelegram::~FakeTelegram() { stop(); }

// The flag is set under the mutex so that a poll about to wait cannot miss it. The lock is
// released before the server stops, because a woken poll must take the mutex again before it can
// return its answer.
void FakeTelegram::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

void FakeTelegram::queue_updates(const std::vector<Json>& updates) {
  {
    std::lock_guard lock(mutex_);
    for (Json update : updates) {
      if (!update.contains("update_id")) update["update_id"] = next_update_id_;
      // Keeps generated ids above every id seen so far: after an explicit update_id of 10 the next
      // generated one is 11, and a later explicit 3 leaves it at 11.
      next_update_id_ = std::max(next_update_id_, update["update_id"].get<long long>() + 1);
      pending_.push_back(std::move(update));
    }
  }
  changed_.notify_all();
}

void FakeTelegram::fail_next(const std::string& method, FakeResponse response) {
  std::lock_guard lock(mutex_);
  failures_[method].push_back(std::move(response));
}

FakeResponse FakeTelegram::api_error(int status, int error_code, std::optional<Json> retry_after) {
  Json body = {{"ok", false}, {"error_code", error_code}, {"description", "scripted"}};
  if (retry_after) body["parameters"] = {{"retry_after", *retry_after}};
  return FakeResponse::json(body.dump(), status);
}

FakeResponse FakeTelegram::broken() {
  FakeResponse response = FakeResponse::json("{\"ok\":true,\"result\":[]}");
  response.break_connection = true;
  return response;
}

FakeResponse FakeTelegram::answer(const RecordedRequest& request) {
  std::string prefix = "/bot" + token_ + "/";
  if (request.method != "POST" || request.path.rfind(prefix, 0) != 0) {
    return FakeResponse::json(R"({"ok":false,"error_code":404,"description":"Not Found"})", 404);
  }
  std::string method = request.path.substr(prefix.size());
  std::unique_lock lock(mutex_);
  auto& failures = failures_[method];
  // A scripted answer returns before the offset is read, so a failed getUpdates confirms no
  // updates and the bot's retry still finds them pending.
  if (!failures.empty()) {
    FakeResponse response = failures.front();
    failures.pop_front();
    return response;
  }
  if (method != "getUpdates") return FakeResponse::json(ok_answer(true).dump());

  auto fields = parse_query(request.body);
  long long offset = 0;
  double timeout = 0;
  for (const auto& [key, value] : fields) {
    if (key == "offset") offset = std::stoll(value);
    if (key == "timeout") timeout = std::stod(value);
  }
  // Drops confirmed updates from the front, then tells whether any are left. With ids 5, 6 and 7
  // pending, offset 6 drops 5 and leaves 6 and 7. The scan stops at the first id not below the
  // offset, so updates should be queued in ascending order.
  auto deliverable = [&] {
    while (!pending_.empty() && pending_.front()["update_id"].get<long long>() < offset) pending_.pop_front();
    return !pending_.empty();
  };
  // The predicate is checked before waiting, so pending updates are answered at once and a timeout
  // of 0 does not block. The mutex is released during the wait, which lets queue_updates() add to
  // the list.
  changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return stopped_ || deliverable(); });
  Json result = Json::array();
  if (!stopped_ && deliverable()) {
    // Updates are copied, not removed: a poll repeated with the same offset gets them again.
    for (const auto& update : pending_) result.push_back(update);
  }
  return FakeResponse::json(ok_answer(std::move(result)).dump());
}

std::vector<TelegramCall> FakeTelegram::calls(const std::string& method) const {
  std::vector<TelegramCall> out;
  std::string prefix = "/bot" + token_ + "/";
  for (const auto& request : server_.requests()) {
    if (request.path.rfind(prefix, 0) != 0) continue;
    TelegramCall call;
    call.method = request.path.substr(prefix.size());
    // An empty method name selects every call made with this token.
    if (!method.empty() && call.method != method) continue;
    call.content_type = request.header("Content-Type").value_or("");
    call.body = request.body;
    if (!request.parts.empty()) {
      for (const auto& [name, content] : request.parts) call.fields[name] = content;
    } else {
      for (auto& [key, value] : parse_query(request.body)) call.fields[key] = value;
    }
    out.push_back(std::move(call));
  }
  return out;
}

bool FakeTelegram::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    // The deadline is checked only after `ready` has failed, so a condition that already holds
    // succeeds even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FakeTelegram::wait_calls(const std::string& method, std::size_t n, std::chrono::milliseconds limit) {
  return wait_until([&] { return count(method) >= n; }, limit);
}

Json FakeTelegram::message_update(long long chat_id, long long from_id, const std::string& username,
                                  const std::string& text, const std::string& chat_type) {
  Json message = chat_message(chat_id, from_id, username, chat_type);
  message["text"] = text;
  return update_with("message", std::move(message));
}

Json FakeTelegram::callback_update(long long chat_id, long long from_id, const std::string& username,
                                   const std::string& data, const std::string& chat_type) {
  Json callback = Json::object();
  callback["id"] = "cb-" + data;
  callback["from"] = {{"id", from_id}, {"is_bot", false}, {"username", username}};
  // The enclosed message comes from the bot, as the one carrying the button, while the callback's
  // own "from" is the user who pressed it.
  callback["message"] = chat_message(chat_id, 999, "brightloom_bot", chat_type);
  callback["data"] = data;
  return update_with("callback_query", std::move(callback));
}

}  // namespace brightloom::testing
