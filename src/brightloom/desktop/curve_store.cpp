/*
 * Keeps balance and equity samples in a CSV file and serves a loaded copy of them. Appending
 * touches only the file; `refresh` parses it and swaps in a new list, from which the range,
 * thinning and figure methods work. `signature_` remembers the time and size of the file last
 * loaded, and the methods that change the file reset it so that the next refresh reads again.
 * Readers take the list pointer under the mutex and then work without the lock. The 8 s limit and
 * `compact` look at the loaded list, not the file, so both rely on a recent refresh.
 */
#include "brightloom/desktop/curve_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "brightloom/base/csv.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// These must stay the first six of `kColumns`, in the same order: the migration copies them over
// and then adds the three newer fields at the end.
constexpr std::array<std::string_view, 6> kLegacyColumns = {"time",     "login",   "server",
                                                            "currency", "balance", "equity"};
// This order is the file layout. `point_row` and the enum in `refresh` follow it by position, so a
// change here must be made there too.
constexpr std::array<std::string_view, 9> kColumns = {
    "time",   "login",         "server",             "currency",     "balance",
    "equity", "change_source", "attribution_status", "source_detail"};

csv::Record header_record() { return csv::Record(kColumns.begin(), kColumns.end()); }

std::string fold(std::string_view text) { return loose::lower(trim_text_space(text)); }

// The file stores no fractions, so 12:00:05.9 becomes 12:00:05 and a point equals what is read
// back later.
Moment whole_seconds(Moment moment) { return std::chrono::floor<std::chrono::seconds>(moment); }

std::optional<double> parse_number(const std::string& text) {
  // A blank cell counts as missing here, before the loose number reading can give it a value.
  if (loose::trim(text).empty()) return std::nullopt;
  return loose::number(Json(text));
}

// The finite test is needed for infinity, which would pass the comparison with 0.
bool positive(double value) { return std::isfinite(value) && value > 0.0; }

int column_of(const csv::Record& header, std::string_view name) {
  auto it = std::find(header.begin(), header.end(), name);
  return it == header.end() ? -1 : static_cast<int>(it - header.begin());
}

// Appending uses 8 decimals and compacting 2, so 100.126 is written as "100.12600000" or "100.13".
std::string point_row(const CurvePoint& p, int decimals) {
  auto value = [decimals](double v) { return fmt::format("{:.{}f}", v, decimals); };
  return csv::format_record({curve_time_text(p.time), p.login, p.server, p.currency, value(p.balance),
                             value(p.equity), p.change_source, p.attribution_status, p.source_detail});
}

// Writes `bytes` to `path` and reports success without throwing.
bool write_whole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << bytes;
  // Flushing before the test brings out write errors that would otherwise still sit in the buffer.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

double CurvePoint::gap() const { return std::fabs(balance - equity); }

std::string canonical_curve_identity(std::string_view login, std::string_view server) {
  if (server.empty()) {
    // Lets one combined text and a separate pair give the same result: login "Srv|42" with no
    // server, and login "42" with server "Srv", both become "srv|42".
    if (auto bar = login.find('|'); bar != std::string_view::npos) {
      server = login.substr(0, bar);
      login = login.substr(bar + 1);
    }
  }
  std::string s = fold(server);
  std::string l = fold(login);
  if (s.empty() && l.empty()) return {};
  return s + "|" + l;
}

std::string curve_time_text(Moment time) {
  BeijingTime t = to_beijing(time);
  return fmt::format("{:04}.{:02}.{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::optional<Moment> parse_curve_time(std::string_view text) {
  // Fields of one or two digits (four for the year), as strptime accepts them.
  std::array<int, 6> parts{};
  const char separators[] = {'.', '.', ' ', ':', ':', '\0'};
  std::size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    const std::size_t max_digits = i == 0 ? 4 : 2;
    std::size_t start = pos;
    int value = 0;
    // Digits beyond the maximum are left for the separator check to refuse: an hour of "123" reads
    // as 12, and the "3" is not a colon.
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    parts[i] = value;
    if (i < 5) {
      if (pos >= text.size() || text[pos] != separators[i]) return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  TradingDate date{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                   std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The digits alone would allow a 30th of February or an hour of 25. The year test also refuses
  // year 0, which `ok` accepts.
  if (parts[0] < 1 || !date.ok() || parts[3] > 23 || parts[4] > 59 || parts[5] > 59) return std::nullopt;
  try {
    return from_beijing(date, parts[3], parts[4], parts[5]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The kept positions of thinning `count` points with gaps `gap_at(i)` to `limit`.
template <typename GapAt>
std::vector<std::size_t> thinned_indices(std::size_t count, std::size_t limit, GapAt gap_at) {
  std::vector<std::size_t> kept;
  if (count <= limit || limit == 0) {
    kept.resize(count);
    for (std::size_t i = 0; i < count; ++i) kept[i] = i;
    return kept;
  }
  // Rounding up keeps the number of groups within the limit: 1000 points with limit 300 give
  // groups of 4, so 250 groups.
  const std::size_t group = (count + limit - 1) / limit;
  kept.reserve(count / group + 2);
  for (std::size_t start = 0; start < count; start += group) {
    const std::size_t end = std::min(count, start + group);
    std::size_t best = start;
    double best_gap = gap_at(start);
    for (std::size_t i = start + 1; i < end; ++i) {
      // The strict comparison keeps the earliest point when gaps are equal.
      if (const double g = gap_at(i); g > best_gap) {
        best = i;
        best_gap = g;
      }
    }
    kept.push_back(best);
  }
  // Keeps the curve ending at the newest sample. This can exceed the limit by one: 10 points with
  // limit 5 give 5 groups, and a sixth point if the last group chose its first member. `kept`
  // cannot be empty, as count is above the limit here.
  if (kept.back() != count - 1) kept.push_back(count - 1);
  return kept;
}

}  // namespace

CurvePoints thin_curve_points(const CurvePoints& points, std::size_t limit) {
  if (points.size() <= limit || limit == 0) return points;
  CurvePoints out;
  for (std::size_t i : thinned_indices(points.size(), limit, [&](std::size_t k) { return points[k].gap(); })) {
    out.push_back(points[i]);
  }
  return out;
}

// The identity comes as one text and is split by the canonical form. The display limit is raised
// before the cast to an unsigned type, where a negative setting would turn into a huge number.
CurveStore::CurveStore(std::int64_t max_display_points, fs::path path, bool demo_mode,
                       std::string_view account_identity, const Clock& clock)
    : path_(std::move(path)),
      demo_mode_(demo_mode),
      account_identity_(canonical_curve_identity(account_identity, "")),
      max_display_points_(static_cast<std::size_t>(std::max<std::int64_t>(100, max_display_points))),
      clock_(clock),
      points_(std::make_shared<const CurvePoints>()) {}

std::shared_ptr<const CurvePoints> CurveStore::points() const {
  std::lock_guard lock(points_mutex_);
  return points_;
}

void CurveStore::publish(CurvePoints points) {
  // The list is built before the lock is taken, and readers still holding the old list keep it
  // alive.
  auto list = std::make_shared<const CurvePoints>(std::move(points));
  std::lock_guard lock(points_mutex_);
  points_ = std::move(list);
}

bool CurveStore::held_back(Moment now, std::string_view change_source,
                           std::string_view attribution_status) const {
  // Only plain samples are limited; a row with another source or status is written at any time.
  // With the newest loaded point at 10:00:00, a plain sample at 10:00:07 is held back and one at
  // 10:00:08 is written.
  if (change_source != CURVE_DEFAULT_SOURCE || attribution_status != CURVE_DEFAULT_STATUS) return false;
  auto loaded = points();
  // A clock set back also holds samples back until it passes the newest point by 8 s.
  return !loaded->empty() && now - loaded->back().time < std::chrono::seconds(8);
}

bool CurveStore::append_account(const std::optional<AccountState>& snapshot, std::string_view change_source,
                                std::string_view attribution_status, std::string_view source_detail) {
  if (!snapshot || !snapshot->online) return false;
  if (!positive(snapshot->balance) || !positive(snapshot->equity)) return false;
  // Both sides are in canonical form, so letter case and outer spaces do not make a different
  // account. A store without an identity takes samples from any account.
  if (!account_identity_.empty() &&
      canonical_curve_identity(snapshot->login, snapshot->server) != account_identity_) {
    return false;
  }
  return append_row(snapshot->balance, snapshot->equity, snapshot->login, snapshot->server,
                    snapshot->currency, change_source, attribution_status, source_detail);
}

bool CurveStore::append_values(double balance, double equity, std::string_view identity,
                               std::string_view currency, std::string_view change_source,
                               std::string_view attribution_status, std::string_view source_detail) {
  // The store's identity is not compared here. In a store that has one, `refresh` would skip the
  // row unless that identity is "exchange|" plus this login.
  if (!positive(balance) || !positive(equity)) return false;
  return append_row(balance, equity, identity, "exchange", currency, change_source, attribution_status,
                    source_detail);
}

bool CurveStore::append_row(double balance, double equity, std::string_view login, std::string_view server,
                            std::string_view currency, std::string_view change_source,
                            std::string_view attribution_status, std::string_view source_detail) {
  const Moment now = whole_seconds(clock_.now());
  // Tested first so that a refused sample touches neither the folder nor the file.
  if (held_back(now, change_source, attribution_status)) return false;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  // Must come before the append: under a six-column header the three newer fields of the row would
  // have no column name and be lost on reading.
  if (!migrate_legacy_header()) return false;

  std::error_code ec;
  // On an error `file_size` answers the largest possible value, not 0, so the final `ec` test is
  // what catches it. A header row among the data does no harm to loading, because "time" does not
  // parse as a time.
  const bool fresh = !fs::exists(path_, ec) || fs::file_size(path_, ec) == 0 || ec;
  CurvePoint point{now,
                   balance,
                   equity,
                   std::string(change_source),
                   std::string(attribution_status),
                   std::string(source_detail),
                   std::string(login),
                   std::string(server),
                   std::string(currency)};
  std::string bytes;
  if (fresh) bytes = csv::format_record(header_record());
  bytes += point_row(point, 8);
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  if (!out) return false;
  out << bytes;
  out.flush();
  // Reset even if the write failed, since part of the row may have reached the file. The loaded
  // points do not change until the next refresh.
  signature_.reset();
  return static_cast<bool>(out);
}

// True means rows in the new layout may be appended: the file is missing, empty, already has the
// new columns or was just converted. False makes `append_row` give up, and a header lacking one of
// the old columns leaves the file untouched.
bool CurveStore::migrate_legacy_header() {
  try {
    std::error_code ec;
    if (!fs::exists(path_) || fs::file_size(path_) == 0) return true;
    std::vector<csv::Record> records = csv::read_file(path_);
    std::erase_if(records, [](const csv::Record& r) { return r.empty(); });
    if (records.empty()) return true;
    const csv::Record& header = records.front();
    if (std::all_of(kColumns.begin(), kColumns.end(),
                    [&](std::string_view name) { return column_of(header, name) >= 0; })) {
      return true;
    }
    std::array<int, 6> at{};
    for (std::size_t i = 0; i < kLegacyColumns.size(); ++i) {
      at[i] = column_of(header, kLegacyColumns[i]);
      if (at[i] < 0) return false;
    }
    // A row must reach the furthest needed column. With the old columns at 0 to 5, a row of 6
    // fields is kept and one of 5 is dropped.
    const int reach = *std::max_element(at.begin(), at.end());
    std::string bytes = csv::format_record(header_record());
    for (std::size_t r = 1; r < records.size(); ++r) {
      const csv::Record& row = records[r];
      if (static_cast<int>(row.size()) <= reach) continue;
      csv::Record upgraded;
      // Copies by column position, so an old file with its columns in another order comes out in
      // the new order.
      for (int column : at) upgraded.push_back(row[static_cast<std::size_t>(column)]);
      upgraded.insert(upgraded.end(), {std::string(CURVE_DEFAULT_SOURCE), std::string(CURVE_DEFAULT_STATUS), ""});
      bytes += csv::format_record(upgraded);
    }
    // The new content goes to a file beside the old one, which stays whole until the rename
    // replaces it.
    fs::path sibling = path_;
    sibling += ".migrate";
    if (!write_whole(sibling, bytes)) {
      fs::remove(sibling, ec);
      return false;
    }
    fs::rename(sibling, path_);
    signature_.reset();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool CurveStore::refresh(std::string_view /*range_name*/) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path_, ec);
  if (ec) return false;
  const auto size = fs::file_size(path_, ec);
  if (ec) return false;
  // Taken before reading on purpose: if the file grows during the read, its later time or size
  // differs from this signature and the next refresh loads it again.
  const Signature now{
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count(), size};
  if (signature_ && *signature_ == now) return false;

  std::vector<csv::Record> records;
  try {
    records = csv::read_file(path_);
  } catch (const std::exception&) {
    // The signature is left as it was, so the next call tries again.
    return false;
  }
  CurvePoints parsed;
  if (!records.empty()) {
    const csv::Record& header = records.front();
    std::array<int, 9> at{};
    // Columns are found by name, and -1 marks an absent one. An old six-column file therefore
    // loads without being migrated.
    for (std::size_t i = 0; i < kColumns.size(); ++i) at[i] = column_of(header, kColumns[i]);
    enum { kTime, kLogin, kServer, kCurrency, kBalance, kEquity, kSource, kStatus, kDetail };
    parsed.reserve(records.size());
    for (std::size_t r = 1; r < records.size(); ++r) {
      const csv::Record& row = records[r];
      if (row.empty()) continue;
      // A column the row does not reach is missing; optional text columns then read as empty.
      auto field = [&](int column) -> const std::string* {
        const int index = at[static_cast<std::size_t>(column)];
        return index >= 0 && static_cast<std::size_t>(index) < row.size() ? &row[static_cast<std::size_t>(index)]
                                                                          : nullptr;
      };
      auto text_of = [&](int column) { return field(column) ? *field(column) : std::string(); };
      const std::string login = text_of(kLogin);
      const std::string server = text_of(kServer);
      if (!account_identity_.empty()) {
        if (login.empty() && server.empty()) continue;
        if (canonical_curve_identity(login, server) != account_identity_) continue;
      }
      const std::string* time = field(kTime);
      const std::string* balance = field(kBalance);
      const std::string* equity = field(kEquity);
      if (!time || !balance || !equity) continue;
      auto moment = parse_curve_time(*time);
      auto b = parse_number(*balance);
      auto e = parse_number(*equity);
      if (!moment || !b || !e) continue;
      CurvePoint point;
      point.time = *moment;
      point.balance = *b;
      point.equity = *e;
      // An empty cell keeps the default from `CurvePoint`, so rows from old files count as plain
      // samples.
      if (std::string s = text_of(kSource); !s.empty()) point.change_source = s;
      if (std::string s = text_of(kStatus); !s.empty()) point.attribution_status = s;
      point.source_detail = text_of(kDetail);
      point.login = login;
      point.server = server;
      point.currency = text_of(kCurrency);
      parsed.push_back(std::move(point));
    }
  }
  // An empty file gets here with nothing parsed and clears the loaded points, while a missing file
  // returned earlier and kept them.
  publish(std::move(parsed));
  signature_ = now;
  return true;
}

std::vector<const CurvePoint*> CurveStore::range_of(const CurvePoints& loaded,
                                                   std::string_view range_name) const {
  std::vector<const CurvePoint*> out;
  auto keep_if = [&](auto wanted) {
    for (const CurvePoint& p : loaded) {
      if (wanted(p)) out.push_back(&p);
    }
  };
  if (loaded.empty()) return out;
  if (range_name.starts_with("date:")) {
    auto date = parse_iso_date(range_name.substr(5));
    // A malformed date selects nothing, rather than falling through to all points.
    if (!date) return out;
    TradingDayBounds bounds;
    try {
      bounds = trading_day_bounds(*date);
    } catch (const std::exception&) {
      return out;
    }
    // The end is exclusive, so a sample exactly at `bounds.end` is left out.
    keep_if([&](const CurvePoint& p) { return p.time >= bounds.start && p.time < bounds.end; });
  } else if (range_name == "day" || range_name == "week") {
    Moment from = trading_day_start(clock_);
    // Six days before the start of the current trading day makes seven trading days, today
    // included. There is no upper bound.
    if (range_name == "week") from -= std::chrono::days(6);
    keep_if([&](const CurvePoint& p) { return p.time >= from; });
  } else {
    keep_if([](const CurvePoint&) { return true; });
  }
  return out;
}

CurvePoints CurveStore::selected(std::string_view range_name) const {
  // This local pointer must outlive the loop, because `range_of` returns addresses inside the
  // list. The same holds for the methods below.
  auto loaded = points();
  CurvePoints out;
  for (const CurvePoint* p : range_of(*loaded, range_name)) out.push_back(*p);
  return out;
}

CurvePoints CurveStore::display_points(std::string_view range_name) const {
  auto loaded = points();
  const auto range = range_of(*loaded, range_name);
  CurvePoints out;
  // Thinning runs after the range is chosen, so a short range keeps its full detail even when the
  // whole curve is long.
  for (std::size_t i : thinned_indices(range.size(), max_display_points_,
                                       [&](std::size_t k) { return range[k]->gap(); })) {
    out.push_back(*range[i]);
  }
  return out;
}

double CurveStore::max_gap(std::string_view range_name) const {
  auto loaded = points();
  double widest = 0.0;
  for (const CurvePoint* p : range_of(*loaded, range_name)) widest = std::max(widest, p->gap());
  return widest;
}

double CurveStore::range_pnl(std::string_view range_name) const {
  auto loaded = points();
  const auto range = range_of(*loaded, range_name);
  if (range.size() < 2) return 0.0;
  // First and last are taken in file order, and equity plays no part. Balances of 1000, 1200 and
  // 1150 give 150; deposits and withdrawals count like trading results.
  return range.back()->balance - range.front()->balance;
}

std::optional<fs::path> CurveStore::clear(const fs::path& backup_folder) {
  if (!fs::exists(path_)) return std::nullopt;
  fs::create_directories(backup_folder);
  const BeijingTime t = to_beijing(clock_.now());
  const fs::path backup = backup_folder / fmt::format("curve_{:04}{:02}{:02}_{:02}{:02}{:02}.csv", t.year,
                                                      t.month, t.day, t.hour, t.minute, t.second);
  // The backup is complete before the file is truncated, so a copy error throws while the samples
  // are still in place.
  fs::copy_file(path_, backup, fs::copy_options::overwrite_existing);
  fs::last_write_time(backup, fs::last_write_time(path_));
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    // If opening failed, the error state is already set and this call throws at once.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out << csv::format_record(header_record());
  }
  // Empties the loaded list right away, so readers do not go on seeing the cleared samples until a
  // refresh.
  publish({});
  signature_.reset();
  return backup;
}

// The new file is built from the loaded points alone, so refresh first: rows that were not loaded
// are not carried over.
bool CurveStore::compact(std::int64_t max_points, std::int64_t retention_days) {
  auto loaded = points();
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max_points));
  if (loaded->size() <= limit) return false;
  const Moment cutoff = clock_.now() - std::chrono::days(std::max<std::int64_t>(1, retention_days));
  CurvePoints retained;
  std::copy_if(loaded->begin(), loaded->end(), std::back_inserter(retained),
               [&](const CurvePoint& p) { return p.time >= cutoff; });
  // When every point is older than the cutoff, the last `limit` points are kept instead of none:
  // 800 old points with limit 500 leave the final 500.
  if (retained.empty()) {
    const std::size_t keep = std::min(limit, loaded->size());
    retained.assign(loaded->end() - static_cast<std::ptrdiff_t>(keep), loaded->end());
  } else if (retained.size() > limit) {
    // With 900 recent points and limit 500 the groups hold 2, which leaves 450 points, or 451 with
    // the newest added.
    retained = thin_curve_points(retained, limit);
  }
  std::string bytes = csv::format_record(header_record());
  for (const CurvePoint& p : retained) bytes += point_row(p, 2);
  fs::path sibling = path_;
  // Replaces the extension, so "a.csv" is written as "a.compact.tmp" in the same folder and then
  // renamed over the original.
  sibling.replace_extension(".compact.tmp");
  std::error_code ec;
  if (!write_whole(sibling, bytes)) {
    fs::remove(sibling, ec);
    return false;
  }
  fs::rename(sibling, path_, ec);
  if (ec) {
    fs::remove(sibling, ec);
    return false;
  }
  // Published only after the rename succeeded, so a failure leaves both file and list as they
  // were. The list keeps full precision until the next refresh reads the two-decimal values.
  publish(std::move(retained));
  signature_.reset();
  return true;
}

}  // namespace brightloom
