#pragma once
// A logger whose lines stay in memory, for tests that check what was logged. Thread-safe.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "brightloom/base/logging_setup.h"

namespace brightloom::testing {

class CapturedLog {
 public:
  explicit CapturedLog(std::size_t capacity = 500);
  const LoggerPtr& logger() const { return logger_; }
  // "LEVEL message" per record, oldest first (levels as spdlog names them: info, warning, ...).
  std::vector<std::string> lines() const;
  // Every line, each ended by a newline.
  std::string text() const;
  bool contains(const std::string& text) const;
  // Index of the first line containing `text`, or -1.
  int index_of(const std::string& text) const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  LoggerPtr logger_;
};

}  // namespace brightloom::testing
