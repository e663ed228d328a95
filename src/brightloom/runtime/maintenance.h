#pragma once
// History retention: keeps the per-scope AI and order records from growing without bound.

#include <filesystem>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"

namespace brightloom {

// Deletes the files anywhere under `folder` whose modification time is more than
// max(retention_days, 1) days before `clock.now()`, then, oldest first, further files until the
// remaining ones add up to at most max(max_total_mib, 32) MiB. Folders are never removed.
// A missing folder does nothing. Never throws: a folder that cannot be listed, or a file that
// cannot be read or deleted, is reported as a warning on `logger` (which may be null) and
// skipped. Takes no lock; files that other threads create or delete meanwhile are tolerated.
void prune_files(const std::filesystem::path& folder, double retention_days, double max_total_mib,
                 const LoggerPtr& logger, const Clock& clock = system_clock());

}  // namespace brightloom
