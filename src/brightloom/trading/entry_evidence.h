#pragma once
// The entry counter the trader engines share: the fill times of the last hour, rebuilt from the
// durable records of one scope (its archived lifecycle records, the open record and the
// "entry_filled" order records). The engines rebuild it at every analysis and fill, and the exchange
// loop every pass, so the index keeps each file's parsed evidence and re-reads only what changed.
//
// Threads: every call is serialised by the index's own lock, which takes no other lock; callers read
// the open record under their journal lock first and hold none of their locks across the call.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// Whether a fill stamped `stamp` counts at `now`: from an hour before to a minute after.
bool entry_time_counts(double stamp, double now);

// The fields that name an entry's identity, the first present one winning (absent, empty, 0 and "0"
// name none). They are a venue fact: the MT5 trader names positions, the exchange trader trades.
struct EntryIdentityFields {
  std::vector<std::string> lifecycle;  // archived and open lifecycle records
  std::vector<std::string> orders;     // "entry_filled" order records
};

// Each trader's identity fields, named once for its engine and the tests.
const EntryIdentityFields& mt5_entry_identity();       // the MT5 trader: positions
const EntryIdentityFields& exchange_entry_identity();  // the exchange trader: trades

class EntryEvidenceIndex {
 public:
  explicit EntryEvidenceIndex(EntryIdentityFields fields);
  ~EntryEvidenceIndex();
  EntryEvidenceIndex(const EntryEvidenceIndex&) = delete;
  EntryEvidenceIndex& operator=(const EntryEvidenceIndex&) = delete;

  // The ascending fill times that count at `now`:
  // 1. each archived record in `log_root`/"lifecycle"/*.json, then `active`: its `filled_timestamp`,
  //    once per identity;
  // 2. each record in `log_root`/"orders"/*.txt whose `event` is "entry_filled" (any case): the first
  //    present of `filled_timestamp`, `time_beijing`, `time`, `timestamp` (a number is epoch seconds,
  //    a text an ISO time, Beijing without an offset), skipped when its identity is counted already
  //    or a counted fill lies within 2 s.
  // Files are taken in the folder's listing order; unreadable ones are skipped, but one parsed before
  // keeps its evidence while it (or its folder) cannot be examined, and the next call looks again.
  // A file is parsed again only when its name, size, inode, modification or status change time is
  // new; a removed one drops out.
  std::vector<double> entry_times(const std::filesystem::path& log_root, const std::optional<Json>& active,
                                  double now);

  // ---- For tests ----
  // How many evidence files the index has parsed so far.
  std::size_t files_read() const;

 private:
  struct Folder;

  const EntryIdentityFields fields_;
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::filesystem::path log_root_;
  std::unique_ptr<Folder> lifecycle_;
  std::unique_ptr<Folder> orders_;
  std::size_t files_read_ = 0;
};

}  // namespace brightloom
