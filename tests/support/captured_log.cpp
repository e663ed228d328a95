/*
 * Keeps formatted log lines in a ring buffer, so that tests can read and search them after the
 * code under test has logged through logger().
 */
#include "support/captured_log.h"

#include <spdlog/logger.h>

namespace brightloom::testing {

CapturedLog::CapturedLog(std::size_t capacity)
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
      logger_(std::make_shared<spdlog::logger>("captured", sink_)) {
  // Level and message only: without a timestamp the lines can be compared exactly.
  sink_->set_pattern("%l %v");
  logger_->set_level(spdlog::level::debug);
}

std::vector<std::string> CapturedLog::lines() const { return sink_->last_formatted(); }

std::string CapturedLog::text() const {
  std::string out;
  for (const std::string& line : lines()) out.append(line).push_back('\n');
  return out;
}

bool CapturedLog::contains(const std::string& text) const { return index_of(text) >= 0; }

int CapturedLog::index_of(const std::string& text) const {
  // Positions count from the oldest line still held, so they shift once the buffer is full and
  // drops old lines.
  const auto all = lines();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace brightloom::testing
