#include "brightloom/runtime/single_instance.h"

#include <memory>
#include <mutex>

namespace brightloom {

namespace {

struct Guard {
  std::mutex mutex;
  // Never destroyed: the kernel releases both when the process ends.
  platform::NamedMutex* instance_mutex = nullptr;
  platform::NamedEvent* show_event = nullptr;
};

Guard& guard() {
  static Guard* g = new Guard();
  return *g;
}

}  // namespace

bool acquire_single_instance() {
  Guard& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.instance_mutex != nullptr && g.show_event != nullptr) return true;

  auto mutex = std::make_unique<platform::NamedMutex>(SINGLE_INSTANCE_MUTEX_NAME);
  if (mutex->state() == platform::NamedMutex::State::kHeldElsewhere) {
    platform::NamedEvent::set(SHOW_WINDOW_EVENT_NAME);
    return false;
  }
  if (!mutex->owned()) return false;
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::create(SHOW_WINDOW_EVENT_NAME);
  if (!event) return false;  // the mutex is released as it goes out of scope
  g.show_event = event.release();
  g.instance_mutex = mutex.release();
  return true;
}

platform::NamedEvent* show_event_handle() {
  Guard& g = guard();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.instance_mutex != nullptr ? g.show_event : nullptr;
}

}  // namespace brightloom
