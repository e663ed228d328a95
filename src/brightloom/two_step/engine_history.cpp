// The two-step history, event log and terminal ledger: append-only JSON lines with size rotation,
// bounded tail reads, the audit form of decision contexts and the engine's atomic state files.

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/two_step/engine.h"

namespace brightloom::two_step {

namespace fs = std::filesystem;

namespace {

// Bounds on bytes read from the end of a file. The byte bound is applied first and the line limit
// second, so long rows can yield fewer lines than were asked for.
constexpr std::uintmax_t kHistoryTailBytes = 33554432;  // 32 MiB
constexpr std::uintmax_t kLedgerTailBytes = 262144;     // 256 KiB
// How far back the history is searched for closed trades while no ledger exists; a close further
// back than this is not picked up.
constexpr std::size_t kSeedHistoryLines = 10000;

// The market and delta entries are left out on purpose: _audit_context adds reduced forms of both
// itself.
constexpr std::array<std::string_view, 18> kAuditKeys = {
    "mode",           "symbol",           "time_utc",          "account",          "position",
    "position_risk",  "position_progress", "protection",       "market_structure", "short_structure",
    "oscillation_shape", "one_way_pressure", "range_reversal", "micro_regime",     "recent_two_step_history",
    "recent_trades",  "recent_closed_trade", "goal"};
constexpr std::array<std::string_view, 8> kAuditMarketKeys = {
    "symbol", "bid", "ask", "timestamp_utc", "broker_utc_offset_seconds", "tick_age_seconds", "quote_age_seconds",
    "latest_bar_age_seconds"};
constexpr std::array<std::string_view, 10> kHistorySummaryKeys = {
    "time", "event", "choice", "volume", "entry_reference", "stop_loss", "take_profit", "verified_remaining", "trade",
    "ack_summary"};
// Applies to returned trades and to the rows that seed a ledger; rows that _record appends to the
// ledger keep their whole trade.
constexpr std::array<std::string_view, 11> kTradeKeys = {
    "position_identifier", "side", "realized_pnl", "close_time", "entry_price", "exit_price", "volume", "commission",
    "swap", "fee", "duration_minutes"};

// A key the record lacks stays absent from the result instead of becoming null.
Json pick(const Json& record, const auto& keys) {
  Json picked = Json::object();
  for (std::string_view key : keys) {
    auto found = record.find(std::string(key));
    if (found != record.end()) picked[std::string(key)] = *found;
  }
  return picked;
}

// Binary mode keeps the line end a single \n on every platform. The flush comes before the second
// check because a buffered write error would otherwise surface only in the destructor, where it is
// lost.
void append_line(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw OSError("无法写入2step记录：" + path.string());
  out << line;
  out.flush();
  if (!out) throw OSError("无法写入2step记录：" + path.string());
}

// Moves a full file aside; a failed rename leaves the line to go into the old file.
void rotate_if_full(const fs::path& path, std::string_view archive_prefix, Moment now, const LoggerPtr& logger,
                    std::string_view warning) {
  // The error_code overload makes a file that does not exist yet a quiet return, since there is
  // nothing to rotate.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size < DETAILED_HISTORY_ROTATE_BYTES) return;
  const std::string iso = utc_iso_text(now);  // YYYY-MM-DDTHH:MM:SS+00:00
  // Cuts the separators out by position: 2024-03-05T14:07:09+00:00 becomes 20240305_140709. The
  // uuid part in the name below keeps two rotations within the same second apart.
  const std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" + iso.substr(11, 2) +
                            iso.substr(14, 2) + iso.substr(17, 2);
  const fs::path archive =
      path.parent_path() / (std::string(archive_prefix) + stamp + "-" + new_uuid4().substr(0, 8) + ".jsonl");
  fs::rename(path, archive, error);
  if (error && logger) logger->warn(fmt::runtime(std::string(warning)), error.message());
}

// Each piece keeps its \n, and an unterminated rest is kept as the last piece: "a\nb" gives "a\n"
// and "b". Text ending in \n adds no empty piece.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// A damaged or half-written line becomes nullopt, so the readers skip that one line instead of
// losing the whole read.
std::optional<Json> parse_line(const std::string& line) {
  try {
    return parse_json(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace detail {

// Drops a fraction that is exactly zero: 14:07:09.000000+00:00 becomes 14:07:09+00:00. Seven
// characters are erased, not the eight that were matched, so the plus sign stays; other fractions
// are left whole.
std::string event_time_text(Moment moment) {
  std::string text = utc_iso_micro_text(moment);
  const std::size_t dot = text.find(".000000+");
  if (dot != std::string::npos) text.erase(dot, 7);
  return text;
}

// A context that is not an object is returned unchanged. Otherwise market and delta are present in
// the result, as empty objects when the source has none.
Json _audit_context(const Json& context) {
  if (!context.is_object()) return context;
  Json audit = pick(context, kAuditKeys);
  const Json& market = loose::member(context, "market");
  audit["market"] = market.is_object() ? pick(market, kAuditMarketKeys) : Json::object();
  Json delta = Json::object();
  const Json& flow = loose::member(context, "delta");
  if (flow.is_object()) {
    for (const auto& [key, value] : flow.items()) {
      // These three are dropped whatever their type; of the rest only strings, numbers and
      // booleans pass, so nested data cannot swell the log.
      if (key == "raw" || key == "bars" || key == "candles") continue;
      if (value.is_string() || value.is_number() || value.is_boolean()) delta[key] = value;
    }
  }
  audit["delta"] = std::move(delta);
  return audit;
}

std::vector<std::string> tail_lines(const fs::path& path, std::uintmax_t max_bytes, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("无法读取2step记录：" + path.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // With a bound of 262144, a file of 300000 bytes is read from byte 37856; a smaller file is read
  // from 0.
  const std::uintmax_t start = size > max_bytes ? size - max_bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in && !in.eof()) throw OSError("无法读取2step记录：" + path.string());
  // A start inside the file usually falls mid-line, so everything up to the first \n is dropped.
  // If the window holds no \n at all, nothing is left.
  if (start != 0) {
    const std::size_t newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  std::vector<std::string> lines = split_lines(text);
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

}  // namespace detail

// Builds one line and appends the same text to each target. The history comes first, so a failure
// there throws before the ledger or the visible log is touched.
void TwoStepEngine::_record(const Json& row) {
  const Moment now = clock_.now();
  // The time goes in first; a row that brings its own time key overwrites it.
  Json line = Json{{"time", detail::event_time_text(now)}};
  for (const auto& [key, value] : row.items()) {
    line[key] = key == "context" && value.is_object() ? detail::_audit_context(value) : value;
  }
  const std::string text = loose::dump(line, loose::kCompact) + "\n";
  const bool ledger = loose::text(loose::member(row, "event")) == "terminal_close" && loose::member(row, "trade").is_object();

  // Held over rotation and appends together, so another _record call on this engine cannot rename
  // a file between this call's size check and its write.
  std::lock_guard guard(lock_);
  fs::create_directories(paths_.data_root);
  rotate_if_full(paths_.history, "history-archive-", now, logger_, "2step history rotation deferred: {}");
  append_line(paths_.history, text);
  // The ledger is not rotated here; its reads are bounded by kLedgerTailBytes instead.
  if (ledger) append_line(paths_.ledger, text);
  fs::create_directories(paths_.log_root);
  const fs::path events = paths_.log_root / "events.jsonl";
  rotate_if_full(events, "events-archive-", now, logger_, "2step visible log rotation deferred: {}");
  append_line(events, text);
}

void TwoStepEngine::_atomic_json(const fs::path& path, const Json& payload) {
  AtomicWriteOptions options;
  // The temporary file sits in the target's own folder, so the rename stays within one directory,
  // and the random part gives each call its own name.
  options.temp_path = path.parent_path() / (path.filename().string() + "." + random_hex32() + ".tmp");
  options.rename_attempts = 1;
  write_json_atomic_if_changed(path, payload, loose::kSpaced, options);
}

std::vector<std::string> TwoStepEngine::_tail_history(std::size_t limit) const {
  return detail::tail_lines(history_path(), kHistoryTailBytes, limit);
}

// The limit counts raw lines, so lines that do not parse shorten the result. Order is oldest
// first, and a history that cannot be read gives an empty array.
Json TwoStepEngine::_recent_history(std::size_t limit) const {
  Json history = Json::array();
  std::vector<std::string> lines;
  try {
    lines = _tail_history(limit);
  } catch (const std::exception&) {
    return history;
  }
  for (const std::string& line : lines) {
    const std::optional<Json> record = parse_line(line);
    if (record && record->is_object()) history.push_back(pick(*record, kHistorySummaryKeys));
  }
  return history;
}

// Walks the lines from newest to oldest, keeps one row per position and returns the trades oldest
// first.
Json TwoStepEngine::_recent_trades(std::size_t limit) {
  const fs::path ledger = terminal_ledger_path();
  std::error_code error;
  const bool seed = !fs::exists(ledger, error);
  std::vector<std::string> lines;
  try {
    // Reads four lines per requested trade and at least 20, which leaves room for repeated or
    // unusable rows: a limit of 5 reads 20 lines, 10 reads 40.
    lines = seed ? _tail_history(kSeedHistoryLines)
                 : detail::tail_lines(ledger, kLedgerTailBytes, std::max<std::size_t>(20, 4 * limit));
  } catch (const std::exception&) {
    return Json::array();
  }
  // Between one and five trades whatever is asked: 0 becomes 1 and 9 becomes 5.
  const std::size_t wanted = std::max<std::size_t>(1, std::min<std::size_t>(limit, 5));
  std::vector<Json> trades;
  std::set<std::string> seen;
  for (auto it = lines.rbegin(); it != lines.rend() && trades.size() < wanted; ++it) {
    const std::optional<Json> record = parse_line(*it);
    if (!record || !record->is_object() || loose::text(loose::member(*record, "event")) != "terminal_close") continue;
    const Json& trade = loose::member(*record, "trade");
    if (!trade.is_object()) continue;
    std::string key = loose::text(loose::member(trade, "position_identifier"));
    if (key.empty()) key = loose::text(loose::member(trade, "close_time"));
    // As the walk starts at the newest line, the latest row of a position wins. A trade with
    // neither an identifier nor a close time cannot be told apart from others and is skipped.
    if (key.empty() || !seen.insert(key).second) continue;
    trades.push_back(pick(trade, kTradeKeys));
  }
  std::reverse(trades.begin(), trades.end());

  // Later calls can then read the small ledger instead of the long history. With no trades found
  // the ledger stays absent and the next call searches the history again; a failed write is only
  // logged and the trades are still returned.
  if (seed && !trades.empty()) {
    try {
      fs::create_directories(ledger.parent_path());
      std::string text;
      for (const Json& trade : trades) {
        text += loose::dump(Json{{"event", "terminal_close"}, {"trade", trade}}, loose::kCompact) + "\n";
      }
      append_line(ledger, text);
    } catch (const std::exception& exc) {
      logger_->warn("2step terminal ledger seed deferred: {}", exc.what());
    }
  }
  Json result = Json::array();
  for (Json& trade : trades) result.push_back(std::move(trade));
  return result;
}

}  // namespace brightloom::two_step
