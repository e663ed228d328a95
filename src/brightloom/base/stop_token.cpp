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

}  // namespace brightloom
