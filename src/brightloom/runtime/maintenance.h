#pragma once
// History retention: keeps the per-scope AI and order records from growing without bound.

#include <filesystem>
#include <functional>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"

namespace brightloom {

// Files that retention must leave in place whatever their age and size: true keeps `file` (a path
// under the pruned folder, as the folder listing spells it). Called on the pruning thread only.
using PruneKeep = std::function<bool(const std::filesystem::path& file)>;

// Deletes the files anywhere under `folder` whose modification time is more than
// max(retention_days, 1) days before `clock.now()`, then, oldest first, further files until the
// remaining ones add up to at most max(max_total_mib, 32) MiB. Folders are never removed.
// Files that `keep` (when given) answers true for are never deleted; their sizes still count
// towards the total, so other files go first. A missing folder does nothing. Never throws: a
// folder that cannot be listed, or a file that cannot be read or deleted, is reported as a warning
// on `logger` (which may be null) and skipped; a keep rule that throws keeps the file. Takes no
// lock; files that other threads create or delete meanwhile are tolerated.
void prune_files(const std::filesystem::path& folder, double retention_days, double max_total_mib,
                 const LoggerPtr& logger, const Clock& clock = system_clock(), const PruneKeep& keep = {});

}  // namespace brightloom
