/*
 * Keeps a failure count and a next-attempt time per key, each operation being one step under a
 * single mutex. Callers ask for the remaining pause before a call and afterwards either record a
 * failure or clear the key.
 */
#include "brightloom/ai/provider_backoff.h"

#include <algorithm>

namespace brightloom {

std::chrono::seconds FailureBackoff::pause_after(int failures) {
  if (failures <= 1) return std::chrono::seconds(0);
  const int exponent = std::min(failures - 1, 3);
  return std::chrono::seconds(std::min(60, 5 * (1 << exponent)));
}

std::optional<double> FailureBackoff::remaining(const std::string& key, Clock::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An expired pause does not remove the entry: its count stays, so the next failure continues the
  // growth until clear() or reset() runs.
  if (it == entries_.end() || it->second.next_attempt <= now) return std::nullopt;
  return std::chrono::duration<double>(it->second.next_attempt - now).count();
}

void FailureBackoff::record_failure(const std::string& key, Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  entry.failures += 1;
  entry.next_attempt = now + pause_after(entry.failures);
}

void FailureBackoff::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::optional<FailureBackoff::Entry> FailureBackoff::entry(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FailureBackoff::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

FailureBackoff& process_failure_backoff() {
  static FailureBackoff table;
  return table;
}

}  // namespace brightloom
