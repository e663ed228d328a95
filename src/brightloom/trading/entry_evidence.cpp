#include "brightloom/trading/entry_evidence.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "brightloom/base/clock.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/platform/folder_watch.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// What one file says about an entry.
struct Evidence {
  bool usable = false;  // a lifecycle object, or an "entry_filled" order record
  std::optional<double> fill_time;
  std::string identity;
};

std::string identity_of(const Json& record, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const std::string text = loose::trim(loose::text(loose::member(record, key)));
    if (!text.empty() && text != "0") return text;
  }
  return {};
}

std::optional<double> order_fill_time(const Json& record) {
  for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
    const Json& value = loose::member(record, key);
    if (value.is_null()) continue;
    if (value.is_number()) return value.get<double>();
    if (const auto moment = parse_iso_moment(loose::text(value))) return epoch_seconds(*moment);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

const EntryIdentityFields& mt5_entry_identity() {
  static const EntryIdentityFields fields{{"broker_position_id", "trade_id"},
                                          {"broker_position_id", "position_identifier", "position_ticket", "trade_id"}};
  return fields;
}

const EntryIdentityFields& exchange_entry_identity() {
  static const EntryIdentityFields fields{{"trade_id", "broker_trade_id", "broker_position_id"},
                                          {"trade_id", "broker_trade_id", "broker_position_id"}};
  return fields;
}

bool entry_time_counts(double stamp, double now) {
  return std::isfinite(stamp) && stamp >= now - 3600.0 && stamp <= now + 60.0;
}

struct EntryEvidenceIndex::Folder {
  struct Known {
    std::string name;
    platform::FileVersion version;
    Evidence evidence;
  };

  Folder(fs::path path, std::string extension) : watch(std::move(path)), extension(std::move(extension)) {}

  platform::FolderWatch watch;
  std::string extension;
  std::vector<Known> files;  // listing order
  // A listing or a file failed in a way that may pass: look again at the next call even if the
  // watch saw nothing, since the change that prompted it has been consumed.
  bool retry = false;

  // Lists the folder again when it may have changed or the last look failed, keeping the evidence
  // of every file whose version is the one parsed before, and of every file or listing that could
  // not be examined now. Returns the number of files parsed.
  template <typename Parse>
  std::size_t refresh(Parse parse) {
    if (!watch.changed() && !retry) return 0;
    retry = false;
    auto listing = platform::list_folder_files(watch.folder(), extension);
    if (!listing) {
      retry = true;
      return 0;
    }
    std::unordered_map<std::string_view, Known*> before;
    before.reserve(files.size());
    for (Known& known : files) before.emplace(known.name, &known);
    std::vector<Known> now;
    std::size_t parsed = 0;
    for (std::string& name : *listing) {
      const fs::path path = watch.folder() / name;
      const auto found = before.find(name);
      Known* const previous = found != before.end() ? found->second : nullptr;
      bool failed = false;
      // A file that could not be examined now keeps what was known of it (the keys of `before` stay put).
      auto keep_previous = [&] {
        retry = true;
        if (previous) now.push_back(Known{std::move(name), previous->version, std::move(previous->evidence)});
      };
      if (previous && !previous->version.recent) {
        const auto version = platform::file_version(path, &failed);
        if (!version) {
          if (failed) keep_previous();
          continue;  // else gone since the listing
        }
        if (version->same_as(previous->version)) {
          now.push_back(Known{std::move(name), *version, std::move(previous->evidence)});
          continue;
        }
      }
      auto read = platform::read_file_with_version(path, &failed);
      if (!read) {
        if (failed) keep_previous();
        continue;  // else not a readable file: skipped
      }
      ++parsed;
      Known known{std::move(name), read->version, {}};
      try {
        if (const Json record = parse_json(read->bytes); record.is_object()) known.evidence = parse(record);
      } catch (const std::exception&) {
      }
      now.push_back(std::move(known));
    }
    files = std::move(now);
    return parsed;
  }
};

EntryEvidenceIndex::EntryEvidenceIndex(EntryIdentityFields fields) : fields_(std::move(fields)) {}

EntryEvidenceIndex::~EntryEvidenceIndex() = default;

std::vector<double> EntryEvidenceIndex::entry_times(const fs::path& log_root, const std::optional<Json>& active,
                                                    double now) {
  std::lock_guard lock(mutex_);
  if (!lifecycle_ || log_root != log_root_) {
    log_root_ = log_root;
    lifecycle_ = std::make_unique<Folder>(log_root / "lifecycle", ".json");
    orders_ = std::make_unique<Folder>(log_root / "orders", ".txt");
  }
  files_read_ += lifecycle_->refresh([&](const Json& record) {
    return Evidence{true, loose::number(loose::member(record, "filled_timestamp")),
                    identity_of(record, fields_.lifecycle)};
  });
  files_read_ += orders_->refresh([&](const Json& record) {
    if (loose::lower(loose::text(loose::member(record, "event"))) != "entry_filled") return Evidence{};
    return Evidence{true, order_fill_time(record), identity_of(record, fields_.orders)};
  });

  std::set<std::string> seen;
  std::vector<double> fills;
  auto take_lifecycle = [&](std::optional<double> stamp, const std::string& identity) {
    if (!stamp || !entry_time_counts(*stamp, now)) return;
    if (!identity.empty() && !seen.insert(identity).second) return;
    fills.push_back(*stamp);
  };
  for (const Folder::Known& known : lifecycle_->files) {
    if (known.evidence.usable) take_lifecycle(known.evidence.fill_time, known.evidence.identity);
  }
  if (active) {
    take_lifecycle(loose::number(loose::member(*active, "filled_timestamp")), identity_of(*active, fields_.lifecycle));
  }
  for (const Folder::Known& known : orders_->files) {
    const Evidence& evidence = known.evidence;
    if (!evidence.usable || !evidence.fill_time || !entry_time_counts(*evidence.fill_time, now)) continue;
    if (!evidence.identity.empty() && seen.count(evidence.identity)) continue;
    const double stamp = *evidence.fill_time;
    if (std::any_of(fills.begin(), fills.end(), [&](double f) { return std::fabs(f - stamp) <= 2.0; })) continue;
    if (!evidence.identity.empty()) seen.insert(evidence.identity);
    fills.push_back(stamp);
  }
  std::sort(fills.begin(), fills.end());
  return fills;
}

std::size_t EntryEvidenceIndex::files_read() const {
  std::lock_guard lock(mutex_);
  return files_read_;
}

}  // namespace brightloom
