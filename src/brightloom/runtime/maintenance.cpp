#include "brightloom/runtime/maintenance.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kBytesPerMiB = 1048576.0;
constexpr double kMinimumMiB = 32.0;

struct Listed {
  fs::path path;
  std::optional<double> mtime;  // epoch seconds; empty when it could not be read
};

std::optional<double> modified_seconds(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return epoch_seconds(std::chrono::time_point_cast<Clock::WallTime::duration>(
      std::chrono::file_clock::to_sys(time)));
}

// Every file at any depth, oldest first (files whose time cannot be read last), or nothing when
// the folder cannot be listed.
std::optional<std::vector<Listed>> list_files(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<Listed> files;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    files.push_back({it->path(), modified_seconds(it->path())});
  }
  if (ec) return std::nullopt;
  std::stable_sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    if (a.mtime && *a.mtime != *b.mtime) return *a.mtime < *b.mtime;
    return a.path < b.path;
  });
  return files;
}

// Deletes the file `path` (unlink never removes a folder); a file already gone counts as deleted.
bool delete_file(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

void prune_files(const fs::path& folder, double retention_days, double max_total_mib,
                 const LoggerPtr& logger, const Clock& clock, const PruneKeep& keep) {
  try {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return;

    const double days = retention_days >= 1.0 ? retention_days : 1.0;  // NaN reads as 1
    const double cutoff = epoch_seconds(clock.now()) - days * kSecondsPerDay;

    std::optional<std::vector<Listed>> listed = list_files(folder);
    if (!listed) {
      if (logger) logger->warn("Could not enumerate history directory {}", folder.string());
      return;
    }

    auto protected_file = [&](const fs::path& path) {
      if (!keep) return false;
      try {
        return keep(path);
      } catch (...) {
        return true;  // a rule that cannot answer must not cost the caller its records
      }
    };
    std::vector<fs::path> kept;
    std::vector<bool> protected_files;
    kept.reserve(listed->size());
    for (const Listed& file : *listed) {
      const bool is_protected = protected_file(file.path);
      if (is_protected || (file.mtime && *file.mtime >= cutoff)) {
        kept.push_back(file.path);
        protected_files.push_back(is_protected);
        continue;
      }
      if (file.mtime && delete_file(file.path)) continue;
      if (!file.mtime) {
        std::error_code gone_ec;
        if (!fs::exists(file.path, gone_ec) && !gone_ec) continue;  // deleted by someone else
      }
      if (logger) logger->warn("Could not prune old file {}", file.path.string());
      kept.push_back(file.path);
      protected_files.push_back(false);
    }

    const double mib = max_total_mib >= kMinimumMiB ? max_total_mib : kMinimumMiB;
    const double limit = mib * kBytesPerMiB;
    std::vector<std::pair<fs::path, std::uintmax_t>> sized;
    sized.reserve(kept.size());
    double total = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(kept[i], size_ec);
      if (size_ec) continue;
      total += static_cast<double>(size);
      if (!protected_files[i]) sized.emplace_back(kept[i], size);
    }

    for (const auto& [path, size] : sized) {
      if (!(total > limit)) break;
      if (!delete_file(path)) {
        if (logger) logger->warn("Could not prune oversized history file {}", path.string());
        continue;
      }
      total -= static_cast<double>(size);
    }
  } catch (...) {
    // Retention is housekeeping: it must never take the calling engine's loop down.
  }
}

}  // namespace brightloom
