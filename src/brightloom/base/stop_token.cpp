/*
 * Keeps one stop flag per thread, so code deep in a call can ask whether to give up without being
 * handed the flag. A scope swaps its flag in and later puts the former one back, so scopes must
 * end in reverse order on the thread that opened them.
 */
#include "brightloom/base/stop_token.h"

#include <string>
#include <utility>

namespace brightloom {

namespace {
thread_local StopFlag current_stop;
}  // namespace

ScopedRequestStop::ScopedRequestStop(StopFlag flag) : flag_(std::move(flag)) {
  if (!flag_) return;
  previous_ = std::exchange(current_stop, flag_);
  installed_ = true;
}

ScopedRequestStop::~ScopedRequestStop() {
  if (installed_) current_stop = std::move(previous_);
}

StopFlag current_request_stop() { return current_stop; }

bool request_stop_requested() { return current_stop && current_stop->load(); }

void throw_if_request_stopped(const char* what) {
  if (request_stop_requested()) throw RequestStoppedError(std::string("Request stopped: ") + what);
}

bool join_when_ended(std::thread& worker, const std::function<bool()>& ended,
                     std::chrono::steady_clock::time_point deadline) {
  // Joining the calling thread itself would deadlock, so that case returns before any wait.
  if (!worker.joinable() || worker.get_id() == std::this_thread::get_id()) return true;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more after the loop, because the worker may have ended during the last sleep before
  // the deadline.
  if (!ended()) return false;
  worker.join();
  return true;
}

std::chrono::steady_clock::time_point deadline_in(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace brightloom
