#pragma once
// The one application log: the logger "brightloom" writing English lines to logs/brightloom.log
// in the data folder, rotated by size.
//
// Engines take the logger as a `LoggerPtr` from whoever builds them (the window hands them the
// result of `configure_logging`); code that has none at hand may use `application_logger()`.
// The logger and its file are shared by every thread: writes and rotation are serialised inside
// the sink. Never log settings contents or secrets.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "brightloom/base/json_file.h"

namespace brightloom {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

// A file sink that appends one line per record,
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time with the level names INFO, WARNING,
// ERROR (line breaks inside a message become blanks, so a record is always one line).
// Before a line is written that would bring the file to `max_bytes` or beyond, the file is
// rotated: base.(N-1) -> base.N, ..., base -> base.1, and the oldest beyond `backup_count` is
// deleted. A size or a count of 0 (or less) never rotates. An empty file is never rotated, and
// when the file cannot be renamed it keeps growing until the next `attach`.
// The sink starts detached (records are dropped) until `attach` opens its file.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogSink() = default;
  ~RotatingLogSink() override;
  RotatingLogSink(const RotatingLogSink&) = delete;
  RotatingLogSink& operator=(const RotatingLogSink&) = delete;

  // Opens `path` for appending (UTF-8 bytes as given) with the rotation values.
  // Throws the OSError kind when the file cannot be opened; the sink then stays detached.
  // Attaching an attached sink closes the previous file first.
  void attach(const std::filesystem::path& path, std::int64_t max_bytes, int backup_count);
  // Closes the file; later records are dropped until the next `attach`.
  void detach();
  bool attached();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool should_rotate(std::size_t line_bytes) const;
  void rotate();
  bool open_file();
  void close_file();

  std::filesystem::path path_;
  std::int64_t max_bytes_ = 0;
  int backup_count_ = 0;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  bool attached_ = false;
  bool rotation_failed_ = false;
};

// The logger "brightloom" at level INFO, shared by the whole process. Until `configure_logging`
// has attached its file, records go nowhere. Safe from any thread.
LoggerPtr application_logger();

// Creates `data_folder`/logs when missing and returns `application_logger()`, at level INFO.
// Only the first successful call attaches logs/brightloom.log with the given rotation values;
// later calls (with any arguments) return the same logger and keep the first call's file and
// values. Throws the OSError kind when the folder cannot be created or the file cannot be
// opened. Safe from any thread.
LoggerPtr configure_logging(const std::filesystem::path& data_folder, std::int64_t max_bytes,
                            int backup_count);

// The SetAsideNotice that logs "Damaged file <name> set aside as <name>" as a warning to `logger`
// (null: application_logger()).
SetAsideNotice damaged_file_warning(LoggerPtr logger = nullptr);

// For tests only: closes the log file and forgets that logging was configured, so the next
// `configure_logging` attaches a file again. The logger object itself stays the same.
void reset_logging_for_tests();

}  // namespace brightloom
