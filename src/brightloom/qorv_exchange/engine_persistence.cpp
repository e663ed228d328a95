// The isolated engine's twin runtime files: runtime-recovery.json is written first, so it is never
// older than runtime.json; `saved_at_ns` tells the copies apart when the main rename lost a race.

#include <chrono>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/qorv_exchange/engine.h"

namespace brightloom::qorv_exchange {
namespace fs = std::filesystem;

namespace {

bool finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

// The record and its revision when the copy passes every check, else nothing.
std::optional<std::pair<Json, std::int64_t>> valid_copy(const fs::path& path, const ExchangeState& base) {
  std::error_code error;
  // The error_code overload turns a missing file or a failed stat into a rejected copy, so a first
  // start without files reaches _load as "no copy" and raises nothing.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  auto record = try_read_json(path);
  if (!record || !record->is_object()) return std::nullopt;
  const Json& pending = loose::member(*record, "pending");
  if (!pending.is_null()) {
    if (!pending.is_object()) return std::nullopt;
    try {
      // The plan is parsed only for its exceptions; the result is dropped. A pending intent whose
      // plan can't be rebuilt rejects the whole copy, so the other file gets its chance.
      plan_from_record(loose::member(pending, "plan"));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!loose::member(pending, "client_id").is_string()) return std::nullopt;
    if (!finite_number(loose::member(pending, "submitted_at")) || !finite_number(loose::member(pending, "expires_at"))) {
      return std::nullopt;
    }
  }
  if (record->contains("entry_times")) {
    const Json& times = record->at("entry_times");
    if (!times.is_array()) return std::nullopt;
    for (const Json& item : times) {
      if (!finite_number(item)) return std::nullopt;
    }
  }
  // The restore is tried on a private copy of the state, so a record that fails halfway leaves the
  // engine as it was. _load repeats the restore on the real state once a winner is known.
  ExchangeState probe = base;
  if (!probe.restore(*record)) return std::nullopt;
  std::int64_t revision = 0;
  if (const Json& saved = loose::member(*record, "saved_at_ns"); saved.is_number_integer()) {
    revision = saved.get<std::int64_t>();
  }
  // A missing, non-integer or zero stamp falls back to the file's modification time in nanoseconds
  // since the Unix epoch, so that such a copy can still be ranked against the other one.
  if (revision == 0) {
    const auto modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    revision = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::file_clock::to_sys(modified).time_since_epoch())
                   .count();
  }
  return std::make_pair(std::move(*record), revision);
}

}  // namespace

void ExchangeEngine::_save() {
  if (!isolated_) return brightloom::ExchangeEngine::_save();
  _save(false);
}

// With required set, a failed write throws, which lets the intent callback in _place_limit stop
// the order. Without it the failure is only logged, and a later save tries again with the state of
// that moment.
void ExchangeEngine::_save(bool required) {
  const fs::path folder = isolated_data();
  if (folder.empty()) return;
  // The lock spans building the record and writing both files, so two savers can't leave an older
  // record on top of a newer one.
  std::lock_guard write(iso_save_mutex_);
  Json record = status().to_json();
  record["entry_times"] = entry_times();
  record["own_ledger"] = own_ledger().to_json();
  // The stamp only orders two copies of different content: when both already hold this record,
  // nothing is rewritten.
  if (json_file_matches(folder / "runtime.json", record, {"saved_at_ns"}) &&
      json_file_matches(folder / "runtime-recovery.json", record, {"saved_at_ns"})) {
    return;
  }
  // The stamp is added after the comparison above and counts nanoseconds: now() of 1.5 gives
  // 1500000000.
  record["saved_at_ns"] = static_cast<std::int64_t>(std::llround(now() * 1e9));
  const std::string bytes = loose::dump_compact(record);
  try {
    AtomicWriteOptions recovery;
    recovery.temp_path = folder / ("recovery." + random_hex32() + ".tmp");
    // The recovery copy gets a single rename attempt and the main copy three. If the recovery
    // write throws, the main write is skipped and runtime.json keeps its former content.
    recovery.rename_attempts = 1;
    write_file_atomic(folder / "runtime-recovery.json", bytes, recovery);
    AtomicWriteOptions main;
    main.temp_path = folder / ("runtime." + random_hex32() + ".tmp");
    main.rename_attempts = 3;
    write_file_atomic(folder / "runtime.json", bytes, main);
  } catch (const std::exception& error) {
    logger_->warn("Exchange runtime persistence deferred: {}", error.what());
    if (required) throw ExchangeAPIError("无法安全保存订单意图，本次未发送订单");
  }
}

void ExchangeEngine::_load() {
  if (!isolated_) return brightloom::ExchangeEngine::_load();
  const fs::path folder = isolated_data();
  if (folder.empty()) return;
  const ExchangeState current = status();
  std::optional<std::pair<Json, std::int64_t>> best;
  for (const char* name : {"runtime.json", "runtime-recovery.json"}) {
    auto copy = valid_copy(folder / name, current);
    if (!copy) {
      std::error_code error;
      if (fs::exists(folder / name, error)) logger_->warn("Exchange runtime copy ignored: {}", (folder / name).string());
      continue;
    }
    // The comparison is strict, so on equal stamps runtime.json wins because it is read first.
    // Stamps 100 and 200 pick the recovery copy, 200 and 200 the main one.
    if (!best || copy->second > best->second) best = std::move(copy);
  }
  if (!best) return;
  const Json& record = best->first;
  update_state([&](ExchangeState& s) { s.restore(record); });
  // A record of an older version keeps no ledger: nothing is own until the venue's records prove it.
  protection::OwnLedger ledger = protection::OwnLedger::from_json(loose::member(record, "own_ledger"));
  if (loose::member(loose::member(record, "pending"), "own_ledger_incomplete") == true) ledger.set_trusted(false);
  reset_ledger(std::move(ledger));
  std::vector<double> times;
  if (record.contains("entry_times")) {
    // No type check is needed here: valid_copy has already refused records whose entry_times is
    // not an array of finite numbers.
    for (const Json& item : record.at("entry_times")) times.push_back(item.get<double>());
  }
  set_entry_times(std::move(times));
}

void ExchangeEngine::_wait(const std::string& message, double seconds, const std::string& mode) {
  // The wait has a floor of 15 seconds: a request for 5 becomes 15, while 300 stays 300.
  const double at = now() + std::max(15.0, seconds);
  update_state([&](ExchangeState& s) {
    s.mode = mode;
    s.message = message;
    s.next_analysis_at = at;
  });
  _save();
}

}  // namespace brightloom::qorv_exchange
