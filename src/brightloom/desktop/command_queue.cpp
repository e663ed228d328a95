/*
 * Passes actions from submitting threads to the window and carries one reply back for each. submit
 * queues an item, rings the notice and blocks on the item's completion, while take_all moves the
 * items out for the window to answer. Both sides share ownership of the completion, so answering
 * after a timeout is still valid.
 */
#include "brightloom/desktop/command_queue.h"

#include <utility>

namespace brightloom {

void CommandCompletion::complete_message(std::string message) { complete(std::move(message), std::nullopt); }

void CommandCompletion::complete_error(std::string error) { complete(std::nullopt, std::move(error)); }

void CommandCompletion::complete_empty() { complete(std::nullopt, std::nullopt); }

void CommandCompletion::complete(std::optional<std::string> message, std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    // Keeps the first result, so a reply already read cannot change.
    if (done_) return;
    done_ = true;
    message_ = std::move(message);
    error_ = std::move(error);
  }
  completed_.notify_all();
}

bool CommandCompletion::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate handles spurious wakeups and returns at once if the completion came before the
  // wait.
  return completed_.wait_for(lock, limit, [this] { return done_; });
}

bool CommandCompletion::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

std::optional<std::string> CommandCompletion::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

std::optional<std::string> CommandCompletion::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

CommandQueue::CommandQueue(std::chrono::milliseconds wait) : wait_(wait) {}

std::string CommandQueue::submit(const std::string& action) {
  auto completion = std::make_shared<CommandCompletion>();
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(QueuedCommand{action, completion});
    notice = queued_notice_;
  }
  // Called on a copy outside the lock, so the notice may itself call take_all or size without
  // deadlocking.
  if (notice) notice();
  if (!completion->wait_for(wait_)) return std::string(COMMAND_TIMEOUT_REPLY);
  if (auto error = completion->error()) throw CommandRejected(*error);
  return completion->message().value_or(std::string(COMMAND_NO_MESSAGE_REPLY));
}

std::vector<QueuedCommand> CommandQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedCommand> taken(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return taken;
}

void CommandQueue::set_queued_notice(std::function<void()> notice) {
  std::lock_guard lock(mutex_);
  queued_notice_ = std::move(notice);
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace brightloom
