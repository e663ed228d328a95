#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brightloom/exchange/exchange_protection.h"

namespace brightloom::protection {
namespace {

bool finished(RequestOutcome outcome) { return outcome != RequestOutcome::not_sent; }

}  // namespace

CarriedOut carry_out(const std::vector<Action>& actions,
                     const std::function<void(const Action& action, std::size_t index)>& send) {
  const std::size_t count = actions.size();
  CarriedOut out;
  out.outcomes.assign(count, RequestOutcome::not_sent);
  out.errors.assign(count, std::string());
  if (count == 0) return out;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> started(count, false);
  std::vector<bool> ended(count, false);  // decided: answered, failed, or never to be sent
  std::vector<std::thread> workers;

  const auto run = [&](std::size_t index) {
    const Action& action = actions[index];
    const int tries = action.type == Action::Type::cancel ? 2 : 1;
    RequestOutcome outcome = RequestOutcome::unknown;
    std::string error;
    for (int attempt = 0; attempt < tries; ++attempt) {
      try {
        send(action, index);
        outcome = RequestOutcome::done;
        error.clear();
        break;
      } catch (const std::exception& failure) {
        error = failure.what();
        outcome = venue_refused(failure) ? RequestOutcome::refused : RequestOutcome::unknown;
        if (outcome != RequestOutcome::refused) break;  // only an outright refusal is worth a second try
      }
    }
    std::lock_guard lock(mutex);
    out.outcomes[index] = outcome;
    out.errors[index] = std::move(error);
    ended[index] = true;
    changed.notify_all();
  };

  // Starts what may go now; marks cancels whose successor can no longer stand. Under the lock.
  const auto start_ready = [&] {
    // Cancels that could close the user's volume first, then places, then the other cancels.
    for (int wave = 0; wave < 3; ++wave) {
      for (std::size_t index = 0; index < count; ++index) {
        if (started[index]) continue;
        const Action& action = actions[index];
        const bool cancel = action.type == Action::Type::cancel;
        if ((wave == 0) != (cancel && action.cancel_when_refused)) continue;
        if (wave == 1 && cancel) continue;
        if (wave == 2 && !cancel) continue;
        if (cancel) {
          const bool waiting = std::any_of(action.after.begin(), action.after.end(), [&](std::size_t before) {
            return before < count && !ended[before];
          });
          if (waiting) continue;
          if (!cancel_ready(actions, index, out.outcomes)) {
            started[index] = true;
            ended[index] = true;  // the old order stays until its successor stands
            out.errors[index] = "its successor is not confirmed; the order stays";
            continue;
          }
        }
        started[index] = true;
        workers.emplace_back(run, index);
      }
    }
  };

  {
    std::unique_lock lock(mutex);
    for (;;) {
      start_ready();
      if (std::all_of(ended.begin(), ended.end(), [](bool done) { return done; })) break;
      changed.wait(lock);
    }
  }
  for (std::thread& worker : workers) worker.join();
  for (std::size_t index = 0; index < count; ++index) {
    if (!finished(out.outcomes[index]) && out.errors[index].empty()) out.errors[index] = "not sent";
  }
  return out;
}

}  // namespace brightloom::protection
