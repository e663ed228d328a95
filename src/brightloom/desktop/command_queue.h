#pragma once
// CommandQueue: how the Telegram bot's thread hands a command to the window. The bot queues an
// action and waits a short while for its reply; the window drains the queue on its UI thread and
// answers each item, at once or later (an action that runs on a worker completes its item when the
// worker ends). A reply that is late does not cancel the command: it still runs, and its result
// is dropped.
//
// Threads: `submit` from any number of bot threads, `take_all` and the completions from any
// thread (the window's UI thread and its workers). The queue is guarded by one mutex; each item's
// completion has its own lock and condition variable. The window learns of a new item through the
// queued notice, so an idle window needs no polling timer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/errors.h"

namespace brightloom {

// The replies the bot gets when an item has no message, and when the wait ran out.
inline constexpr std::string_view COMMAND_NO_MESSAGE_REPLY = "已收到操作请求，请查看当前状态确认结果。";
inline constexpr std::string_view COMMAND_TIMEOUT_REPLY = "已收到操作请求，正在由桌面端处理；请稍后点“当前状态”确认。";

// The error a rejected command raises in the bot's thread; its text is the worded error.
BRIGHTLOOM_ERROR_KIND(CommandRejected, RuntimeError);

// One item's completion event and result record: either a message or an error, never both. The
// first completion wins; later ones are ignored.
class CommandCompletion {
 public:
  void complete_message(std::string message);
  void complete_error(std::string error);
  // Done with neither: the bot then gets COMMAND_NO_MESSAGE_REPLY.
  void complete_empty();
  // Waits up to `limit` for the completion; true when it came.
  bool wait_for(std::chrono::milliseconds limit);
  bool done() const;
  std::optional<std::string> message() const;
  std::optional<std::string> error() const;

 private:
  void complete(std::optional<std::string> message, std::optional<std::string> error);

  mutable std::mutex mutex_;
  std::condition_variable completed_;
  bool done_ = false;
  std::optional<std::string> message_;
  std::optional<std::string> error_;
};

struct QueuedCommand {
  std::string action;
  std::shared_ptr<CommandCompletion> completion;
};

class CommandQueue {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_WAIT{2000};

  explicit CommandQueue(std::chrono::milliseconds wait = DEFAULT_WAIT);
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // The bot's side: queues `action` and waits for its completion. Returns the message (or
  // COMMAND_NO_MESSAGE_REPLY), throws CommandRejected with the error text, or returns
  // COMMAND_TIMEOUT_REPLY when the wait ran out (the item stays queued).
  std::string submit(const std::string& action);

  // The window's side: every queued item, oldest first, without waiting.
  std::vector<QueuedCommand> take_all();
  // Called on the submitting thread after each item is queued, before its wait; set it before
  // any bot thread submits.
  void set_queued_notice(std::function<void()> notice);
  std::size_t size() const;
  std::chrono::milliseconds wait() const { return wait_; }

 private:
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::deque<QueuedCommand> items_;
  std::function<void()> queued_notice_;  // guarded by mutex_
};

}  // namespace brightloom
