#include "ui/hand_back.h"

#include <pthread.h>

#include <thread>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace brightloom::ui {

HandBack::HandBack(QObject* target) : target_(target) {}

bool HandBack::post(int delay_ms, std::function<void()> callback) {
  if (closing_) return false;
  std::lock_guard lock(mutex_);
  if (target_ == nullptr || closing_) return false;
  auto self = shared_from_this();
  if (QThread::currentThread() == target_->thread()) {
    start_timer(delay_ms, std::move(callback));
    return true;
  }
  // Queued calls to a destroyed receiver are discarded by Qt; the lock keeps it alive until queued.
  return QMetaObject::invokeMethod(
      target_,
      [self, delay_ms, callback = std::move(callback)]() mutable { self->start_timer(delay_ms, std::move(callback)); },
      Qt::QueuedConnection);
}

void HandBack::start_timer(int delay_ms, std::function<void()> callback) {
  QObject* target = target_;
  if (target == nullptr || closing_) return;
  auto self = shared_from_this();
  QTimer::singleShot(delay_ms, target, [self, callback = std::move(callback)] {
    if (!self->closing_) callback();
  });
}

void HandBack::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

bool Workers::start(std::atomic<bool>& busy, const std::string& name, std::function<void()> work,
                    std::shared_ptr<void> keep_alive) {
  bool expected = false;
  if (!busy.compare_exchange_strong(expected, true)) return false;
  try {
    start(
        name,
        [&busy, work = std::move(work)] {
          try {
            work();
          } catch (...) {
          }
          busy = false;
        },
        std::move(keep_alive));
  } catch (...) {
    busy = false;
    throw;
  }
  return true;
}

void Workers::start(const std::string& name, std::function<void()> work, std::shared_ptr<void> keep_alive) {
  {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  auto body = [count = count_, name, work = std::move(work), keep_alive = std::move(keep_alive)]() mutable {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      work();
    } catch (...) {
    }
    work = nullptr;
    keep_alive.reset();
    std::lock_guard lock(count->mutex);
    --count->running;
    count->idle.notify_all();
  };
  try {
    if (launch_) {
      launch_(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (...) {
    // No thread runs the body, so nothing else would give the count back.
    std::lock_guard lock(count_->mutex);
    --count_->running;
    count_->idle.notify_all();
    throw;
  }
}

int Workers::running() const {
  std::lock_guard lock(count_->mutex);
  return count_->running;
}

bool Workers::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(count_->mutex);
  return count_->idle.wait_for(lock, limit, [this] { return count_->running == 0; });
}

}  // namespace brightloom::ui
