/*
 * Writes the process's log records to one text file that is rotated by size. A single logger and
 * sink, built on first use, are shared by all callers; until configure_logging attaches a file the
 * sink drops what it receives, so the logger can be handed out earlier. A record becomes one line
 * in format_line, then sink_it_ rotates if needed, appends and flushes. The state's mutex
 * serialises configuring and resetting, while the sink's mutex_ guards its path, limits and open
 * file.
 */
#include "brightloom/base/logging_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLoggerName = "brightloom";

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "INFO";
  }
}

std::string format_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(msg.time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // The part below one second: 12345 ms since the epoch leaves 345. The remainder keeps the sign,
  // so a time before the epoch needs the + 1000 below (-1 becomes 999).
  const auto millis = duration_cast<milliseconds>(msg.time.time_since_epoch()).count() % 1000;
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {} ",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min, local.tm_sec,
                                 static_cast<int>(millis < 0 ? millis + 1000 : millis),
                                 level_name(msg.level));
  const std::size_t start = line.size();
  line.append(msg.payload.data(), msg.payload.size());
  // A message must not be able to start a forged record on a line of its own.
  for (std::size_t i = start; i < line.size(); ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  line.push_back('\n');
  return line;
}

struct LoggingState {
  std::mutex mutex;
  // Must stay declared before logger, whose initialiser uses it.
  std::shared_ptr<RotatingLogSink> sink = std::make_shared<RotatingLogSink>();
  LoggerPtr logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
};

LoggingState& state() {
  static LoggingState* instance = [] {
    auto* s = new LoggingState();  // never destroyed: engines may log during static teardown
    s->logger->set_level(spdlog::level::info);
    return s;
  }();
  return *instance;
}

}  // namespace

RotatingLogSink::~RotatingLogSink() { close_file(); }

void RotatingLogSink::attach(const fs::path& path, std::int64_t max_bytes, int backup_count) {
  std::lock_guard lock(mutex_);
  close_file();
  attached_ = false;
  rotation_failed_ = false;
  path_ = path;
  max_bytes_ = max_bytes;
  backup_count_ = backup_count;
  if (!open_file()) {
    // Saved first, because building the message may change errno. Throwing here leaves attached_
    // false, so records are dropped until a later attach succeeds.
    const int err = errno;
    throw_os_error(err, fmt::format("无法打开日志文件：{}（{}）", path.string(), std::strerror(err)));
  }
  attached_ = true;
}

void RotatingLogSink::detach() {
  std::lock_guard lock(mutex_);
  close_file();
  attached_ = false;
}

bool RotatingLogSink::attached() {
  std::lock_guard lock(mutex_);
  return attached_;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!attached_) return;
  const std::string line = format_line(msg);
  if (should_rotate(line.size())) rotate();
  // A failed reopen after rotation is retried with the next record.
  if (file_ == nullptr && !open_file()) return;
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  // Hands the line to the system at once, so a crash of the process does not lose it.
  std::fflush(file_);
  size_ += written;
}

void RotatingLogSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

bool RotatingLogSink::should_rotate(std::size_t line_bytes) const {
  if (max_bytes_ <= 0 || backup_count_ <= 0 || rotation_failed_) return false;
  if (size_ == 0) return false;  // rotating an empty file would only push out a real backup
  // With max_bytes_ 1000 and size_ 900, a 99-byte line is appended but a 100-byte line rotates
  // first. A line longer than the limit still goes whole into an empty file.
  return size_ + line_bytes >= static_cast<std::uint64_t>(max_bytes_);
}

void RotatingLogSink::rotate() {
  close_file();
  auto numbered = [this](int n) {
    fs::path p = path_;
    p += "." + std::to_string(n);
    return p;
  };
  std::error_code ec;
  // Runs from the oldest down: with backup_count_ 3, .2 moves to .3, then .1 to .2. Counting up
  // would overwrite .2 before it had moved.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    const fs::path source = numbered(i);
    if (fs::exists(source, ec)) fs::rename(source, numbered(i + 1), ec);  // replaces the older one
  }
  // Sets ec afresh, so a failed shift above does not count as a failed rotation.
  fs::rename(path_, numbered(1), ec);
  // Retrying every line would shift the backups away one by one; keep appending instead. A file
  // deleted while open is no failure: the reopen below starts a new one that rotates as usual.
  if (ec && ec != std::errc::no_such_file_or_directory) rotation_failed_ = true;
  open_file();
}

bool RotatingLogSink::open_file() {
  // "e": the terminal and installers are spawned from this process; keep the log out of them.
  file_ = std::fopen(path_.c_str(), "abe");
  if (file_ == nullptr) return false;
  struct stat info {};
  // Counting starts from what the file already holds, so the limit also spans restarts and a
  // reopen after a failed rename.
  size_ = ::fstat(::fileno(file_), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return true;
}

void RotatingLogSink::close_file() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  size_ = 0;
}

LoggerPtr application_logger() { return state().logger; }

SetAsideNotice damaged_file_warning(LoggerPtr logger) {
  if (!logger) logger = application_logger();
  // Holds its own reference to the logger, so the notice may outlive the caller's.
  return [logger](const std::filesystem::path& damaged, const std::filesystem::path& moved) {
    logger->warn("Damaged file {} set aside as {}", damaged.filename().string(), moved.filename().string());
  };
}

LoggerPtr configure_logging(const fs::path& data_folder, std::int64_t max_bytes, int backup_count) {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  const fs::path folder = data_folder / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Separate from ec, so the check below cannot overwrite the cause that is reported.
  std::error_code probe;
  if (ec || !fs::is_directory(folder, probe)) {
    const int err = ec ? ec.value() : ENOTDIR;
    throw_os_error(err, fmt::format("无法创建日志文件夹：{}（{}）", folder.string(),
                                    std::generic_category().message(err)));
  }
  s.logger->set_level(spdlog::level::info);
  // While a file is attached, a further call keeps it and ignores the new folder and limits. The
  // state's mutex makes this check and the attach one step.
  if (!s.sink->attached()) s.sink->attach(folder / "brightloom.log", max_bytes, backup_count);
  return s.logger;
}

void reset_logging_for_tests() {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  // Loggers already handed out stay valid but write nothing until configure_logging attaches a
  // file again, possibly in another folder.
  s.sink->detach();
  s.logger->set_level(spdlog::level::info);
}

}  // namespace brightloom
