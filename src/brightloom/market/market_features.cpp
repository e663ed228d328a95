/*
 * Builds the market feature record from bar lists: per-frame statistics, M1 windows, regime
 * evidence and key price zones, next to the input's other fields. Both summarize_market overloads
 * bring their input to one form, FeatureBars per frame plus a pass-through object, and hand it to
 * assemble; summarize_market_context computes a smaller set directly. External Delta has to be
 * merged into the bars before the statistics, which read it from there. The key zones are then
 * derived from the finished frame features. The bars point into the input, so it must stay alive
 * and unchanged until the record is built.
 */
#include "brightloom/market/market_features.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/market/micro_regime.h"
#include "brightloom/market/regime_outlook.h"
#include "brightloom/market/short_term_pressure.h"

namespace brightloom {
namespace {

// Indexed by the frame's enumerator value, like every six-element array here; slot 0 is M1.
constexpr std::array<std::size_t, 6> kRecentBars = {120, 72, 48, 24, 12, 7};
constexpr const char* kRangeEvidenceNote =
    "Low close-path efficiency, overlapping bars, alternating closes and no rapid range expansion support a range; "
    "accepted boundary breaks and M5/M15 follow-through can veto it.";
constexpr const char* kMartingaleInterpretation =
    "健康候选仅表示低量低波动且方向效率低；是否贴边和突破仍由AI结合逐棒结构判断。";

using Frames = std::array<FeatureBars, 6>;
using Span = std::span<const FeatureBar>;

double r(double value, int digits) { return loose::round_half_even(value, digits); }

// The min is required: asking a span for more elements than it has is undefined.
Span last_n(Span bars, std::size_t n) { return bars.last(std::min(n, bars.size())); }

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

bool finite_prices(const FeatureBar& bar) {
  return std::isfinite(bar.open) && std::isfinite(bar.high) && std::isfinite(bar.low) && std::isfinite(bar.close);
}

// The index is zero-based and the message counts from 1, so index 0 is reported as bar 1.
[[noreturn]] void malformed_bar(std::string_view frame, std::size_t index) {
  throw ValueError("K线数据无效：" + std::string(frame) + " 第 " + std::to_string(index + 1) +
                   " 根缺少数值形式的开高低收价格");
}

// ---- Order-flow merge ---------------------------------------------------------------------------

struct Evidence {
  std::int64_t time = 0;
  double delta = 0.0;
  double ratio = 0.0;
};

// Cuts a time to whole seconds, 1700000000.9 to 1700000000, so that bars and order-flow rows can
// be compared exactly. Values that an int64 could not hold are refused before the cast.
bool whole_seconds(double value, std::int64_t& out) {
  if (!std::isfinite(value) || std::fabs(value) > 9.0e18) return false;
  out = static_cast<std::int64_t>(std::trunc(value));
  return true;
}

// loose::number with the common types read in place.
std::optional<double> flow_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return value.get_ref<const Json::number_float_t&>();
    case Json::value_t::number_integer:
      return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
    default:
      return loose::number(value);
  }
}

// The evidence of one order-flow row, read in one pass over its keys; false when the row has no
// whole-second bar time or no readable Delta.
bool row_evidence(const Json::object_t& row, Evidence& out) {
  // The pointers stay null for absent keys, and a repeated key leaves the last one standing.
  // Switching on the key length first means a key is compared with at most one name. A new key has
  // to go under the case of its own length or it is never seen.
  const Json* time = nullptr;
  const Json* external = nullptr;
  const Json* binance = nullptr;
  const Json* ratio = nullptr;
  for (const auto& [name, value] : row) {
    const std::string_view key = name;
    switch (key.size()) {
      case 11:
        if (key == std::string_view("delta_ratio")) ratio = &value;
        break;
      case 12:
        if (key == std::string_view("mt5_bar_time")) time = &value;
        break;
      case 13:
        if (key == std::string_view("binance_delta")) binance = &value;
        break;
      case 14:
        if (key == std::string_view("external_delta")) external = &value;
        break;
      default:
        break;
    }
  }
  if (time == nullptr) return false;
  const auto seconds = flow_number(*time);
  if (!seconds || !whole_seconds(*seconds, out.time)) return false;
  // external_delta wins by being present, not by being readable: a row with a null external_delta
  // and a good binance_delta yields no evidence, since the second is then not tried.
  const Json* delta_value = external != nullptr ? external : binance;
  if (delta_value == nullptr) return false;
  const auto delta = flow_number(*delta_value);
  if (!delta) return false;
  out.delta = *delta;
  // The ratio is optional; without a readable one the Delta still counts and the ratio is 0.
  out.ratio = ratio != nullptr ? flow_number(*ratio).value_or(0.0) : 0.0;
  return true;
}

constexpr std::string_view kFlowKey = "external_time_aligned_order_flow";

// The evidence of the readable rows of a list, in their order.
void add_evidence(const Json& row, std::vector<Evidence>& table) {
  // An unreadable row is skipped rather than reported, so bad order flow leaves bars without Delta
  // but does not fail the summary.
  Evidence evidence;
  if (row.is_object() && row_evidence(row.get_ref<const Json::object_t&>(), evidence)) table.push_back(evidence);
}

// Delta of `table` onto the bars without their own whose time it has exactly.
void merge_table(std::vector<Evidence>& table, FeatureBars& bars) {
  if (table.empty()) return;
  // By time; of rows with the same time the last one counts. Feeds write their rows in bar order,
  // so the table is usually sorted already.
  const auto by_time = [](const Evidence& a, const Evidence& b) { return a.time < b.time; };
  // The sort has to be stable: rows with equal times keep their order, and the lookup below takes
  // the last of them.
  if (!std::is_sorted(table.begin(), table.end(), by_time)) std::stable_sort(table.begin(), table.end(), by_time);
  // Bars come in time order too: each is looked for from where the previous one was found.
  auto from = table.begin();
  for (FeatureBar& bar : bars) {
    std::int64_t key = 0;
    // A bar that carries its own Delta is left alone, and so is one whose time cannot be read as
    // whole seconds.
    if (bar.has_delta || !whole_seconds(bar.time, key)) continue;
    // The first row past `key`: a short walk on from the last one when the bars rise.
    if (from != table.begin() && std::prev(from)->time > key) from = table.begin();
    // After the walk, `after` is the first row later than the bar, so the only possible match is
    // the row before it. With rows at 60, 120 and 180, a bar at 120 stops at 180 and matches 120;
    // a bar at 150 stops there too, finds 120 and gets nothing.
    auto after = from;
    for (int steps = 0; after != table.end() && after->time <= key; ++after) {
      // Seven rows are passed one by one; at the eighth a binary search over the rest takes over,
      // which keeps short steps cheap and long gaps from costing a full scan.
      if (++steps == 8) {
        after = std::upper_bound(after, table.end(), key,
                                 [](std::int64_t time, const Evidence& e) { return time < e.time; });
        break;
      }
    }
    // The position is kept even when nothing matches, because a later bar in rising order cannot
    // need an earlier row.
    from = after;
    if (after == table.begin() || std::prev(after)->time != key) continue;
    const Evidence& found = *std::prev(after);
    bar.has_delta = true;
    bar.delta = found.delta;
    bar.delta_ratio = found.ratio;
    bar.merged = true;
  }
}

// The slot of an order-flow `timeframes` entry whose rows merge into a listed frame's bars.
std::optional<std::size_t> merge_slot(std::string_view name, const Json& entry, const std::array<bool, 6>& listed) {
  // Callers rely on a returned slot meaning that the entry is an object, as they go on to read its
  // members. A frame the market has no list for is refused, since there are no bars to merge into.
  auto frame = timeframe_from_key(name);
  if (!frame || !listed[static_cast<std::size_t>(*frame)] || !entry.is_object()) return std::nullopt;
  return static_cast<std::size_t>(*frame);
}

// The evidence of the order flow's rows for each frame it lists with a row list, to be merged into
// that frame's bars.
struct FlowTables {
  // Holds the evidence by value until the bars have been read, so the tables do not depend on the
  // JSON they came from.
  std::array<std::vector<Evidence>, 6> rows;
  std::array<bool, 6> present{};

  void merge_into(Frames& frames) {
    for (std::size_t slot = 0; slot < frames.size(); ++slot) {
      if (present[slot]) merge_table(rows[slot], frames[slot]);
    }
  }
};

// Reads and merges in one go, for a caller that already has its bars and does not need a copy of
// the order flow.
void merge_external_delta(const Json& flow, Frames& frames, const std::array<bool, 6>& listed) {
  if (!flow.is_object()) return;
  auto by_frame = flow.find("timeframes");
  if (by_frame == flow.end() || !by_frame->is_object()) return;
  std::vector<Evidence> table;
  for (const auto& [name, entry] : by_frame->get_ref<const Json::object_t&>()) {
    const auto slot = merge_slot(name, entry, listed);
    if (!slot) continue;
    auto rows = entry.find("bars");
    if (rows == entry.end() || !rows->is_array()) continue;
    // One table serves all frames; clearing drops the previous frame's rows but keeps the room.
    table.clear();
    table.reserve(rows->size());
    for (const Json& row : rows->get_ref<const Json::array_t&>()) add_evidence(row, table);
    merge_table(table, frames[*slot]);
  }
}

// A copy of the order flow that reads the tables merge_external_delta would merge while it copies
// the rows: the rows are large and are then gone through once.
Json copy_reading_flow(const Json& flow, const std::array<bool, 6>& listed, FlowTables& tables) {
  // An order flow that is not an object is passed on as it is and leaves the tables empty.
  if (!flow.is_object()) return flow;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  const auto& source = flow.get_ref<const Json::object_t&>();
  members.reserve(source.size());
  bool frames_seen = false;
  for (const auto& [key, value] : source) {
    // Only the first "timeframes" member is searched for rows; a repeated one is just copied.
    // Members are appended in source order without a lookup, so the copy keeps the order and any
    // repeats of the original.
    if (frames_seen || key != "timeframes") {
      members.emplace_back(key, value);
      continue;
    }
    frames_seen = true;
    if (!value.is_object()) {
      members.emplace_back(key, value);
      continue;
    }
    Json by_frame = Json::object();
    auto& frame_members = by_frame.get_ref<Json::object_t&>();
    const auto& frame_source = value.get_ref<const Json::object_t&>();
    frame_members.reserve(frame_source.size());
    for (const auto& [name, entry] : frame_source) {
      // An entry without a slot, such as an unknown frame name or a frame that was not listed, is
      // still copied whole; it only contributes no evidence.
      const auto slot = merge_slot(name, entry, listed);
      if (!slot) {
        frame_members.emplace_back(name, entry);
        continue;
      }
      Json entry_copy = Json::object();
      auto& entry_members = entry_copy.get_ref<Json::object_t&>();
      const auto& entry_source = entry.get_ref<const Json::object_t&>();
      entry_members.reserve(entry_source.size());
      bool rows_seen = false;
      for (const auto& [entry_key, entry_value] : entry_source) {
        // The first "bars" member decides, as a lookup by key would. If it is not a list,
        // rows_seen is set all the same, so a second "bars" list is copied but not read as
        // evidence.
        if (rows_seen || entry_key != "bars" || !entry_value.is_array()) {
          rows_seen = rows_seen || entry_key == "bars";
          entry_members.emplace_back(entry_key, entry_value);
          continue;
        }
        rows_seen = true;
        const auto& rows = entry_value.get_ref<const Json::array_t&>();
        Json rows_copy = Json::array();
        auto& copied = rows_copy.get_ref<Json::array_t&>();
        copied.reserve(rows.size());
        std::vector<Evidence>& table = tables.rows[*slot];
        table.reserve(rows.size());
        for (const Json& row : rows) {
          copied.push_back(row);
          add_evidence(row, table);
        }
        // Set even for an empty list; merge_table returns at once for a table without rows.
        tables.present[*slot] = true;
        entry_members.emplace_back(entry_key, std::move(rows_copy));
      }
      frame_members.emplace_back(name, std::move(entry_copy));
    }
    members.emplace_back(key, std::move(by_frame));
  }
  return out;
}

// ---- Rendering bars back ------------------------------------------------------------------------

Json bar_json(const FeatureBar& bar) {
  // The source is rendered in full, so a bar that was not merged comes out with the fields it came
  // in with. Only merged bars gain or replace the three Delta members.
  Json row = bar.row ? *bar.row : bar.bar ? bar_to_json(*bar.bar) : Json::object();
  if (bar.merged) {
    loose::reserve_members(row, 3);
    row["delta"] = bar.delta;
    row["delta_ratio"] = bar.delta_ratio;
    row["delta_source"] = "time_aligned_external";
  }
  return row;
}

// bar_to_json's number form: an integer when whole, null when not finite.
Json whole_or_fraction(double value) {
  if (!std::isfinite(value)) return nullptr;
  // Below 9e15, which is under 2 to the power 53, a double holds whole numbers exactly, so the
  // cast loses nothing: 1700000000.0 becomes 1700000000 while 0.5 stays a fraction.
  if (value == std::trunc(value) && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

Json time_json(const FeatureBar& bar) {
  // strict_bars lets only objects through, which value() requires. A row without a time gives
  // null.
  if (bar.row) return bar.row->value("time", Json(nullptr));
  if (!bar.bar) return nullptr;
  const Bar& source = *bar.bar;
  // The time as bar_to_json renders it; a bar with keys of its own besides is rendered whole, as
  // a repeated key among them could stand for the time.
  if (!source.extra_json.empty()) return bar_to_json(source).value("time", Json(nullptr));
  // The converted UTC time takes precedence over the raw source time.
  if (source.has_time_utc) return source.time;
  if (source.present & Bar::kTime) return whole_or_fraction(source.time_source);
  return nullptr;
}

// ---- Per-frame statistics -------------------------------------------------------------------------

double atr14(Span bars) {
  // Plain mean of the true ranges of up to 14 newest bars. Each one needs the close before it, so
  // two bars give one value and a single bar gives 0. A bar from 10 to 12 after a close at 9
  // counts 3, the distance from 9 to 12, not its own range of 2.
  if (bars.size() < 2) return 0.0;
  const std::size_t pairs = std::min<std::size_t>(14, bars.size() - 1);
  double sum = 0.0;
  for (std::size_t i = bars.size() - pairs; i < bars.size(); ++i) {
    const FeatureBar& bar = bars[i];
    const double previous_close = bars[i - 1].close;
    sum += std::max({bar.high - bar.low, std::fabs(bar.high - previous_close), std::fabs(bar.low - previous_close)});
  }
  return sum / static_cast<double>(pairs);
}

// Indexes of pivot highs and lows with three bars on each side; equal extremes all qualify.
void pivots(Span bars, std::vector<std::size_t>& highs, std::vector<std::size_t>& lows) {
  // Seven bars are the smallest window with three neighbours on both sides. For the same reason
  // the newest three bars are not reported as pivots, so a fresh extreme shows up only three bars
  // later.
  const std::size_t n = bars.size();
  if (n < 7) return;
  // The extremes of the seven bars around i are those of the four from i - 3 and the four from i,
  // each the extremes of two pairs.
  std::vector<double> top(n - 1), bottom(n - 1);
  // After this pass, slot j covers bars j and j + 1.
  for (std::size_t j = 0; j + 1 < n; ++j) {
    top[j] = std::max(bars[j].high, bars[j + 1].high);
    bottom[j] = std::min(bars[j].low, bars[j + 1].low);
  }
  // Widens each slot in place to bars j to j + 3. The index has to rise: slot j + 2 must still
  // hold its pair when slot j reads it.
  for (std::size_t j = 0; j + 3 < n; ++j) {
    top[j] = std::max(top[j], top[j + 2]);
    bottom[j] = std::min(bottom[j], bottom[j + 2]);
  }
  // The two slots cover i - 3 to i and i to i + 3. Equality with their extreme means that no
  // neighbour goes beyond bar i.
  for (std::size_t i = 3; i + 3 < n; ++i) {
    if (bars[i].high == std::max(top[i - 3], top[i])) highs.push_back(i);
    if (bars[i].low == std::min(bottom[i - 3], bottom[i])) lows.push_back(i);
  }
}

Json price_levels(Span bars, const std::vector<std::size_t>& pivot_indexes, bool resistance, double current,
                  double atr, double search) {
  struct Level {
    std::size_t index;
    double price;
    double distance;
  };
  std::vector<Level> levels;
  for (std::size_t index : pivot_indexes) {
    const double price = resistance ? bars[index].high : bars[index].low;
    // A pivot exactly at the current price passes both tests and can be listed as resistance and
    // as support, each at distance 0.
    const bool inside = resistance ? (price >= current && price <= current + search)
                                   : (price <= current && price >= current - search);
    if (inside) levels.push_back({index, price, resistance ? price - current : current - price});
  }
  // Nearest first, and on equal distances the older bar first, so the cut to 6 drops the farthest
  // levels. At a price of 100 with an ATR of 0.5, a resistance at 102 reads as 2 percent and 4 ATR
  // away.
  std::stable_sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) { return a.distance < b.distance; });
  if (levels.size() > 6) levels.resize(6);
  Json out = Json::array();
  for (const Level& level : levels) {
    Json row = Json::object();
    row["time"] = time_json(bars[level.index]);
    row["price"] = level.price;
    // A zero price base has no percentage distance.
    if (current != 0.0) row["distance_pct"] = level.distance * 100.0 / current;
    // Without a measurable ATR the distance in ATR is written as 0, which here does not mean that
    // the price is at the level.
    row["distance_atr"] = atr == 0.0 ? 0.0 : level.distance / atr;
    out.push_back(std::move(row));
  }
  return out;
}

Json volume_zones(Span all, double current, double max_distance) {
  constexpr int kBins = 40;
  Json out = Json::array();
  // Only the newest 500 bars set the price span and its 40 bins, so the bin borders move as the
  // window moves.
  const Span bars = last_n(all, 500);
  if (bars.empty()) return out;
  double low = bars.front().low, high = bars.front().high;
  for (const FeatureBar& bar : bars) {
    low = std::min(low, bar.low);
    high = std::max(high, bar.high);
  }
  // A flat window would give bins of zero width and a division by zero below.
  if (!(high > low)) return out;
  const double width = (high - low) / kBins;
  std::array<double, kBins> volume{};
  std::array<int, kBins> touches{};
  for (const FeatureBar& bar : bars) {
    // A bar's whole volume goes to the one bin of its typical price and is not spread over its
    // range. With a span from 100 to 140 each bin is 1 wide, and a typical price of 107.5 falls
    // into bin 7. One exactly at the top gives position 40 and is clamped to the last bin, 39.
    const double typical = (bar.high + bar.low + bar.close) / 3.0;
    const double position = std::trunc((typical - low) / width);
    const int bin = static_cast<int>(std::clamp(position, 0.0, static_cast<double>(kBins - 1)));
    volume[bin] += bar.volume;
    touches[bin] += 1;
  }
  // The total covers all bins, not just the eligible ones, so the shares returned can add up to
  // less than 1. A window without volume uses 1 as divisor and reports shares of 0.
  double total = std::accumulate(volume.begin(), volume.end(), 0.0);
  if (total == 0.0) total = 1.0;
  std::vector<int> eligible;
  for (int bin = 0; bin < kBins; ++bin) {
    const double lower = low + bin * width;
    const double upper = low + (bin + 1) * width;
    // A bin qualifies when any part of it touches the search window. With the bins above, a
    // current price of 120 and a distance of 6, bins 13 to 26 qualify.
    if (upper >= current - max_distance && lower <= current + max_distance) eligible.push_back(bin);
  }
  // Largest volume first; on equal volume the lower price comes first. consolidated_zones depends
  // on this order when it takes only the first few zones.
  std::stable_sort(eligible.begin(), eligible.end(), [&](int a, int b) { return volume[a] > volume[b]; });
  if (eligible.size() > 6) eligible.resize(6);
  for (int bin : eligible) {
    Json zone = Json::object();
    zone["zone_low"] = low + bin * width;
    zone["zone_high"] = low + (bin + 1) * width;
    zone["volume_share"] = volume[bin] / total;
    zone["touch_count"] = touches[bin];
    out.push_back(std::move(zone));
  }
  return out;
}

// median_of of finite values, without sorting them all.
double finite_median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  // Which zero a sort leaves in the middle decides the median's sign: let the sort decide it.
  if (std::find(values.begin(), values.end(), 0.0) != values.end()) return median_of(values);
  // Reorders the caller's list. After nth_element nothing before the middle is larger than it, so
  // for an even count the other middle value is the largest of that first part: 1, 9, 3, 4 has 4
  // in the middle and 3 as the largest before it, giving 3.5.
  const std::size_t mid = values.size() / 2;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(mid);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*std::max_element(values.begin(), middle) + *middle) / 2.0;
}

// `recent_count` 0 leaves `recent_bars` out.
Json timeframe_feature(Span bars, std::size_t recent_count) {
  // The list must not be empty, because the last bar is read unconditionally; callers skip empty
  // frames.
  const std::size_t n = bars.size();
  const FeatureBar& last = bars.back();
  const double current = last.close;
  const double atr = atr14(bars);
  // How far from the price levels and zones are looked for: 3 percent of the price or 12 ATR,
  // whichever is larger. A price of 2000 with an ATR of 4 gives 60, as 12 ATR are only 48. The
  // tiny floor keeps the distance positive when both are 0.
  const double search = std::max({std::fabs(current) * 0.03, atr * 12.0, 1e-12});

  std::vector<std::size_t> highs, lows;
  pivots(bars, highs, lows);

  Json regime = regime_metrics(bars, std::min<std::size_t>(12, n));
  // Fewer than 6 bars give an empty regime, and the efficiency is then written as 0. It is read
  // here because the regime is moved into the record below.
  const double efficiency = regime.empty() ? 0.0 : regime["close_path_efficiency"].get<double>();

  const Span last200 = last_n(bars, 200);
  std::vector<double> volumes;
  volumes.reserve(last200.size());
  bool delta_available = false;
  for (const FeatureBar& bar : last200) {
    volumes.push_back(bar.volume);
    delta_available = delta_available || bar.has_delta;
  }
  const double volume_median = finite_median(volumes);
  // Bars without Delta add 0, so a sum of 0 may mean balance or no data; delta_available tells
  // whether any of the last 200 bars carried one.
  auto delta_sum = [&](std::size_t count) {
    double sum = 0.0;
    for (const FeatureBar& bar : last_n(bars, count)) sum += bar.delta;
    return sum;
  };
  std::vector<double> ranges;
  for (const FeatureBar& bar : last_n(bars, 100)) ranges.push_back(bar.high - bar.low);

  Json recent = Json::array();
  // Rendered bars are the bulky part of a feature, so a caller that passes 0 does not pay for
  // building them.
  if (recent_count > 0) {
    for (const FeatureBar& bar : last_n(bars, recent_count)) recent.push_back(bar_json(bar));
  }

  Json out = Json::object();
  loose::reserve_members(out, 18);
  out["history_bars"] = n;
  out["current_price_source_only"] = current;
  out["atr14"] = atr;
  out["directional_efficiency"] = efficiency;
  out["regime"] = std::move(regime);
  out["nearest_resistance"] = price_levels(bars, highs, true, current, atr, search);
  out["nearest_support"] = price_levels(bars, lows, false, current, atr, search);
  out["volume_median_200"] = volume_median;
  // The latest bar, which may still be forming, belongs to the window of its own median. A median
  // of 0 gives 0 rather than a division by zero.
  out["latest_volume_vs_median"] = volume_median == 0.0 ? 0.0 : last.volume / volume_median;
  out["delta_available"] = delta_available;
  out["latest_delta"] = last.delta;
  out["latest_delta_ratio"] = last.delta_ratio;
  out["delta_sum_5_bars"] = delta_sum(5);
  out["delta_sum_20_bars"] = delta_sum(20);
  out["range_mean_100"] = mean(ranges);
  out["significant_volume_zones"] = volume_zones(bars, current, search);
  if (recent_count > 0) out["recent_bars"] = std::move(recent);
  return out;
}

// ---- M1 windows -------------------------------------------------------------------------------------

Json window_summary(Span m1, std::size_t count) {
  // A shorter history gives a summary of what there is, with `bars` telling how many; no bars at
  // all give an empty object.
  const Span bars = last_n(m1, count);
  Json out = Json::object();
  if (bars.empty()) return out;
  const double start = bars.front().open, end = bars.back().close;
  double high = bars.front().high, low = bars.front().low, bodies = 0.0, volume = 0.0, delta = 0.0;
  int up = 0;
  bool delta_available = false;
  for (const FeatureBar& bar : bars) {
    high = std::max(high, bar.high);
    low = std::min(low, bar.low);
    bodies += std::fabs(bar.close - bar.open);
    if (bar.close > bar.open) ++up;
    volume += bar.volume;
    delta += bar.delta;
    delta_available = delta_available || bar.has_delta;
  }
  out["bars"] = bars.size();
  out["start_open"] = start;
  out["end_close"] = end;
  out["high"] = high;
  out["low"] = low;
  out["high_low_range_price_units"] = high - low;
  out["net_displacement_price_units"] = end - start;
  // Net movement over the sum of the bodies: 100 to 102 and back to 101 is 1 over 3, about 0.33.
  // Gaps between bars count in the net movement but not in the bodies, so the ratio can pass 1:
  // 100 to 101 followed by 103 to 104 is 4 over 2.
  out["directional_efficiency"] = bodies == 0.0 ? 0.0 : std::fabs(end - start) / bodies;
  out["close_location_in_range"] = high == low ? 0.5 : (end - low) / (high - low);
  out["up_close_ratio"] = static_cast<double>(up) / static_cast<double>(bars.size());
  out["total_volume"] = volume;
  out["delta_available"] = delta_available;
  // Null, not 0, when no bar carried Delta, so a reader can tell missing data from balanced flow.
  out["cumulative_delta"] = delta_available ? Json(delta) : Json(nullptr);
  out["delta_ratio"] = delta_available && volume != 0.0 ? Json(delta / volume) : Json(nullptr);
  return out;
}

Json short_horizon(Span m1) {
  Json out = Json::object();
  // Minutes are taken as a count of M1 bars, so a gap in the list stretches the real time covered.
  for (std::size_t minutes : {5, 15, 30, 60}) {
    const Span bars = last_n(m1, minutes);
    // Five bars are enough for every window: with 8 bars, the 15, 30 and 60 minute windows all
    // exist and describe the same 8 bars.
    if (bars.size() < 5) continue;
    double high = bars.front().high, low = bars.front().low, bodies = 0.0;
    int up = 0, down = 0;
    for (const FeatureBar& bar : bars) {
      high = std::max(high, bar.high);
      low = std::min(low, bar.low);
      bodies += std::fabs(bar.close - bar.open);
      if (bar.close > bar.open) ++up;
      if (bar.close < bar.open) ++down;
    }
    const double net = bars.back().close - bars.front().open;
    Json window = Json::object();
    window["high_low_range_price_units"] = high - low;
    window["net_displacement_price_units"] = net;
    window["directional_efficiency"] = bodies == 0.0 ? 0.0 : std::fabs(net) / bodies;
    // Flat bars belong to neither side but stay in the divisor: 3 up, 1 down and 1 flat give 0.6.
    window["same_direction_closes_ratio"] =
        static_cast<double>(std::max(up, down)) / static_cast<double>(bars.size());
    out["last_" + std::to_string(minutes) + "m"] = std::move(window);
  }
  return out;
}

double number_in(const Json& record, const char* key, double fallback) {
  // A record that is not an object, a missing key and an unreadable number all end in the caller's
  // fallback, so the fallback decides how missing data counts in a test.
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  return it == record.end() ? fallback : loose::number_or(*it, fallback);
}

Json martingale_micro_regime(Span m1, const Json& horizon, const Json& features) {
  // The fallbacks for efficiency are 1.0, the trending end, so a missing window fails the
  // low-efficiency tests. Those for volume are 0.0, which passes the volume test: a missing M1 or
  // M5 feature counts as low volume.
  const double eff30 = number_in(loose::member(horizon, "last_30m"), "directional_efficiency", 1.0);
  const double eff60 = number_in(loose::member(horizon, "last_60m"), "directional_efficiency", 1.0);
  const double m1_volume = number_in(loose::member(features, "m1"), "latest_volume_vs_median", 0.0);
  const double m5_volume = number_in(loose::member(features, "m5"), "latest_volume_vs_median", 0.0);
  Json regime_15m = regime_metrics(m1, 15);
  Json regime_30m = regime_metrics(m1, 30);
  // All three conditions must hold over the last 30 M1 bars. The fallbacks 1.0, 0.0 and 9.0 each
  // fail their own limit, so with fewer than 6 bars, where regime_30m is empty, there is no range
  // evidence.
  const bool range_evidence = number_in(regime_30m, "close_path_efficiency", 1.0) <= 0.45 &&
                              number_in(regime_30m, "average_consecutive_range_overlap", 0.0) >= 0.35 &&
                              number_in(regime_30m, "recent_range_expansion_ratio", 9.0) <= 1.6;
  Json out = Json::object();
  out["low_directional_efficiency"] = eff30 <= 0.35 && eff60 <= 0.35;
  out["low_or_normal_volume"] = m1_volume <= 1.2 && m5_volume <= 1.2;
  // Reported for the reader only; no flag here depends on the width in price units.
  out["short_range_price_units_60m"] =
      number_in(loose::member(horizon, "last_60m"), "high_low_range_price_units", 0.0);
  out["range_within_strategy_band"] = range_evidence;
  // The limit of 0.5 is looser than the 0.35 used above: an efficiency of 0.4 over 30 minutes can
  // give a candidate while low_directional_efficiency is false.
  out["healthy_narrow_range_candidate"] = range_evidence && eff30 <= 0.5;
  out["regime_15m"] = std::move(regime_15m);
  out["regime_30m"] = std::move(regime_30m);
  out["range_evidence_note"] = kRangeEvidenceNote;
  out["interpretation"] = kMartingaleInterpretation;
  return out;
}

// ---- Consolidated key zones -------------------------------------------------------------------------

Json consolidated_zones(const Json& features, double current, std::size_t keep) {
  // Frames and kinds as bits, numbered in the byte order of their names: a zone lists its sets
  // in that order.
  static constexpr std::array<const char*, 4> kFrameNames = {"h1", "h4", "m15", "m5"};
  // The bit constants below number these names by position, so neither can be reordered alone.
  static constexpr std::array<const char*, 3> kKindNames = {"resistance", "support", "volume"};
  constexpr unsigned kResistance = 1u << 0, kSupport = 1u << 1, kVolume = 1u << 2;
  struct Candidate {
    double price;
    double weight;
    unsigned frame;
    unsigned kind;
  };
  struct Zone {
    double price;
    double score;
    unsigned frames;
    unsigned kinds;
    double distance = 0.0;
  };
  struct Weighted {
    const char* frame;
    unsigned bit;
    double weight;
  };
  // Higher frames weigh more. Each bit has to match the place of the name in kFrameNames, as 1u <<
  // 3 does for m5 at index 3; otherwise a zone would list the wrong frame.
  const std::array<Weighted, 4> weights = {
      {{"m5", 1u << 3, 1.0}, {"m15", 1u << 2, 1.5}, {"h1", 1u << 0, 2.0}, {"h4", 1u << 1, 2.5}}};
  const auto names = [](unsigned bits, const auto& all) {
    Json list = Json::array();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (bits & (1u << i)) list.push_back(all[i]);
    }
    return list;
  };

  // One lasting empty list stands in for missing ones, so the references below have something
  // valid to bind to.
  static const Json kNoList = Json::array();
  // Supports, resistances and volume zones of all four frames are pooled as priced candidates, cut
  // to the area around the price, merged with close neighbours and then ranked by score.
  std::vector<Candidate> candidates;
  double largest_atr = 0.0;
  for (const auto& [frame, bit, weight] : weights) {
    auto found = features.find(frame);
    if (found == features.end()) continue;
    const Json& feature = *found;
    largest_atr = std::max(largest_atr, number_in(feature, "atr14", 0.0));
    auto levels = [&](const char* key, unsigned kind, std::size_t count) {
      const Json* found_list = loose::find_member(feature, key);
      const Json& list = found_list != nullptr ? *found_list : kNoList;
      for (std::size_t i = 0; i < std::min(count, list.size()); ++i) {
        // A level without a readable price enters as 0 and survives the distance filter only if 0
        // is within its limit of the current price.
        candidates.push_back({number_in(list[i], "price", 0.0), weight, bit, kind});
      }
    };
    levels("nearest_support", kSupport, 6);
    levels("nearest_resistance", kResistance, 6);
    const Json* found_zones = loose::find_member(feature, "significant_volume_zones");
    const Json& zones = found_zones != nullptr ? *found_zones : kNoList;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, zones.size()); ++i) {
      const double centre = (number_in(zones[i], "zone_low", 0.0) + number_in(zones[i], "zone_high", 0.0)) / 2.0;
      // The volume share adds up to 1.5 to the frame's weight: a share of 0.08 adds 0.8, so an H4
      // zone weighs 3.3, and the cap is reached at 0.15.
      const double bonus = std::min(number_in(zones[i], "volume_share", 0.0) * 10.0, 1.5);
      candidates.push_back({centre, weight + bonus, bit, kVolume});
    }
  }

  // The widest ATR among the frames read sets the reach, so levels of a higher frame are kept
  // beyond the M5 search distance.
  const double limit = std::max({std::fabs(current) * 0.03, largest_atr * 12.0, 1e-12});
  std::erase_if(candidates, [&](const Candidate& c) { return std::fabs(c.price - current) > limit; });
  // The merge below compares a candidate only with the last zone, which works only when prices
  // rise.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.price < b.price; });

  const double m5_atr = number_in(loose::member(features, "m5"), "atr14", 0.0);
  // At a price of 2000 and an M5 ATR of 4 the candidates of 0.5 and 0.6 give 0.6. Without an M5
  // feature only the price share and the tiny floor count.
  const double merge_distance = std::max({std::fabs(current) * 0.00025, m5_atr * 0.15, 1e-12});
  std::vector<Zone> zones;
  for (const Candidate& c : candidates) {
    // The distance is taken to the zone's running mean, not to its first member, so a chain of
    // close levels can grow wider than merge_distance.
    if (!zones.empty() && std::fabs(c.price - zones.back().price) <= merge_distance) {
      Zone& zone = zones.back();
      // Mean weighted by score, computed before the score grows: 2000.0 with weight 1 and 2000.5
      // with weight 2 give 2000.33 and a score of 3.
      zone.price = (zone.price * zone.score + c.price * c.weight) / (zone.score + c.weight);
      zone.score += c.weight;
      zone.frames |= c.frame;
      zone.kinds |= c.kind;
    } else {
      zones.push_back({c.price, c.weight, {c.frame}, {c.kind}});
    }
  }
  for (Zone& zone : zones) {
    // Each further frame that agrees adds 2, so a zone seen on three frames gains 4. This waits
    // until merging is over, because the score serves as the weight of the mean until then.
    zone.score += 2.0 * static_cast<double>(std::popcount(zone.frames) - 1);
    zone.distance = zone.price - current;
  }
  // Strongest first, and the one nearer to the price on equal scores; this order only decides
  // which zones survive the cut. The second sort puts the survivors in rising price order.
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::fabs(a.distance) < std::fabs(b.distance);
  });
  if (zones.size() > keep) zones.resize(keep);
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.price < b.price; });

  Json out = Json::array();
  for (const Zone& zone : zones) {
    Json row = Json::object();
    row["price"] = r(zone.price, 4);
    // A zone exactly at the current price counts as support. The distance comes from the unrounded
    // price, so it can differ slightly from the rounded price minus the current one.
    row["role"] = zone.distance > 0.0 ? "resistance" : "support";
    row["distance_price_units"] = r(zone.distance, 8);
    row["importance_score"] = r(zone.score, 2);
    row["timeframes"] = names(zone.frames, kFrameNames);
    row["evidence_types"] = names(zone.kinds, kKindNames);
    out.push_back(std::move(row));
  }
  return out;
}

constexpr std::array<std::pair<const char*, std::size_t>, 5> kHorizons = {
    {{"past_4_hours", 240}, {"past_2_hours", 120}, {"past_1_hour", 60}, {"past_30_minutes", 30},
     {"past_15_minutes", 15}}};

// ---- Assembly -------------------------------------------------------------------------------------

// The keys the snapshot writes itself; an input key of the same name gives way.
constexpr std::array<const char*, 10> kSnapshotKeys = {
    "regime_outlook", "micro_regime", "timeframes", "micro_shock", "short_term_pressure",
    "fixed_horizon_history", "consolidated_key_zones", "short_horizon", "martingale_micro_regime",
    "forward_market_outlook"};

// The members of `source` but the six bar lists, in their order, in an object with room for the
// snapshot's own keys: the record grows without copying the order flow it carries. The external
// Delta of the order flow among them is read into `tables` on the way.
Json passthrough_of(const Json& source, const std::array<bool, 6>& listed, FlowTables& tables) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  // Room for the snapshot's own keys is reserved up front, so adding them later need not move the
  // large members copied here.
  members.reserve(source.size() + kSnapshotKeys.size());
  bool flow_seen = false;
  if (!source.is_object()) return out;  // a snapshot whose fields were replaced by a non-object
  for (const auto& [key, value] : source.get_ref<const Json::object_t&>()) {
    // A frame key is dropped whatever it holds, even when its value is not a list.
    if (timeframe_from_key(key)) continue;
    // Only the first order-flow member is read for evidence; a repeated one is copied like any
    // other field.
    if (!flow_seen && key == kFlowKey) {
      flow_seen = true;
      members.emplace_back(key, copy_reading_flow(value, listed, tables));
    } else {
      members.emplace_back(key, value);
    }
  }
  return out;
}

MarketFeatureSnapshot assemble(Json passthrough, Frames& frames, Json regime_outlook, Json micro_regime) {
  const bool has_m1 = !frames[0].empty();
  // The first six entries of kSnapshotKeys are written in every case and the last four only with
  // M1 bars, so the order of that array matters. Without M1, input fields under the last four
  // names are kept.
  const std::size_t written = has_m1 ? kSnapshotKeys.size() : 6;
  for (std::size_t i = 0; i < written; ++i) passthrough.erase(kSnapshotKeys[i]);

  MarketFeatureSnapshot out = std::move(passthrough);
  loose::reserve_members(out, written);
  out["regime_outlook"] = std::move(regime_outlook);
  out["micro_regime"] = std::move(micro_regime);
  Json features = Json::object();
  loose::reserve_members(features, kTimeframes.size());
  for (Timeframe frame : kTimeframes) {
    const auto slot = static_cast<std::size_t>(frame);
    // An empty frame gets no entry, which satisfies timeframe_feature's need for at least one bar.
    if (frames[slot].empty()) continue;
    features[std::string(timeframe_key(frame))] = timeframe_feature(frames[slot], kRecentBars[slot]);
  }
  out["timeframes"] = std::move(features);
  const Span m1 = frames[0];
  out["micro_shock"] = micro_shock(m1);
  // Takes the record built so far as its input, so `timeframes` and `micro_shock` have to be in
  // place before this call.
  out["short_term_pressure"] = short_term_pressure(out);
  Json horizons = Json::object();
  // Without M1 bars every horizon key is still written, each with an empty object.
  for (auto [key, count] : kHorizons) horizons[key] = window_summary(m1, count);
  out["fixed_horizon_history"] = std::move(horizons);
  if (!has_m1) return out;

  // Computed before any insertion: inserting into `out` moves its members.
  const Json& timeframes = out["timeframes"];
  const double current = m1.back().close;
  Json zones = consolidated_zones(timeframes, current, 8);
  Json horizon = short_horizon(m1);
  Json martingale = martingale_micro_regime(m1, horizon, timeframes);
  // Reads regime_30m out of the martingale record, so it has to run before that record is moved
  // into `out`.
  Json outlook = forward_market_outlook(timeframes, horizon, martingale["regime_30m"], frames[1], frames[2]);
  out["consolidated_key_zones"] = std::move(zones);
  out["short_horizon"] = std::move(horizon);
  out["martingale_micro_regime"] = std::move(martingale);
  out["forward_market_outlook"] = std::move(outlook);
  return out;
}

FeatureBars strict_bars(const Json& list, std::string_view frame) {
  FeatureBars bars;
  bars.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // One bad bar fails the whole summary. The time is not checked: a bar without a readable time
    // stays in the statistics and only misses the order-flow merge. Each bar keeps a pointer to
    // its row in `list`.
    if (!list[i].is_object()) malformed_bar(frame, i);
    bars.push_back(feature_bar(list[i]));
    if (!finite_prices(bars.back())) malformed_bar(frame, i);
  }
  return bars;
}

// A bar as the bridge client reads the same row from market.json (times unconverted).
Bar snapshot_bar(const FeatureBar& bar) {
  Bar out;
  if (std::isfinite(bar.time)) {
    out.time_source = bar.time;
    // A time too large for int64 becomes 0 here while time_source keeps the original number. An
    // unreadable time leaves the kTime flag unset.
    out.time = std::fabs(bar.time) > 9.2e18 ? 0 : static_cast<std::int64_t>(bar.time);
    out.present |= Bar::kTime;
  }
  out.open = bar.open;
  out.high = bar.high;
  out.low = bar.low;
  out.close = bar.close;
  out.volume = bar.volume;
  // A volume that was missing in the row is 0 in both forms, so the flag is what keeps the
  // difference.
  if (bar.row && bar.row->contains("volume")) out.present |= Bar::kVolume;
  return out;
}

}  // namespace

// Validates every bar before any assessment runs, and throws TypeError for a record that is not an
// object.
MarketFeatureSnapshot summarize_market(const Json& market, const Clock& clock) {
  if (!market.is_object()) throw TypeError("行情记录不是对象");
  const auto& members = market.get_ref<const Json::object_t&>();
  std::array<bool, 6> listed{};
  for (const auto& [key, value] : members) {
    // Only a list makes a frame count as listed. An empty list counts too, though it leads to no
    // feature entry.
    if (auto frame = timeframe_from_key(key); frame && value.is_array()) listed[static_cast<std::size_t>(*frame)] = true;
  }
  FlowTables tables;
  Json passthrough = passthrough_of(market, listed, tables);
  // The bars are read after the order flow's copy, so the features below find them at hand.
  Frames frames;
  for (const auto& [key, value] : members) {
    if (auto frame = timeframe_from_key(key); frame && value.is_array()) {
      frames[static_cast<std::size_t>(*frame)] = strict_bars(value, key);
    }
  }
  // Has to come before assemble, where the frame features read Delta from the bars.
  tables.merge_into(frames);
  // The regime readers take the bridge's snapshot form: lend them the fields and the bars.
  BrokerMarketSnapshot typed;
  // The fields are moved in, not copied, and moved back once both assessments are done. Between
  // the two points `passthrough` is in a moved-from state and must not be used.
  typed.fields() = std::move(passthrough);
  for (Timeframe frame : kTimeframes) {
    const auto slot = static_cast<std::size_t>(frame);
    if (!listed[slot]) continue;
    BarSeries series;
    series.reserve(frames[slot].size());
    // These copies carry no Delta; the order flow itself travels in the fields lent above.
    for (const FeatureBar& bar : frames[slot]) series.push_back(snapshot_bar(bar));
    typed.set_bars(frame, std::move(series));
  }
  Json regime_outlook = assess_regime_outlook(typed, clock).to_json();
  Json micro_regime = assess_micro_regime(typed).to_json();
  passthrough = std::move(typed.fields());
  return assemble(std::move(passthrough), frames, std::move(regime_outlook), std::move(micro_regime));
}

namespace {

// The calling thread's bar copies, emptied. A full snapshot's six frames take about half a
// megabyte, which the allocator would hand back to the system after every call and fault in again
// on the next; only that room is kept from one call to the next, never a bar.
Frames& scratch_frames() {
  // Every call on a thread gets the same arrays, so a second use before the first has finished
  // would wipe its bars. Clearing on entry also removes what a call that threw left behind,
  // including pointers into a market that may be gone.
  thread_local Frames frames;
  for (FeatureBars& bars : frames) bars.clear();
  return frames;
}

void broker_frames(const BrokerMarketSnapshot& market, Frames& frames, std::array<bool, 6>& listed) {
  for (Timeframe frame : kTimeframes) {
    if (!market.has_bars(frame)) continue;
    const auto slot = static_cast<std::size_t>(frame);
    listed[slot] = true;
    const BarSeries& series = market.bars(frame);
    FeatureBars& bars = frames[slot];
    // The bars are appended, so the frames have to arrive empty, as scratch_frames hands them out.
    bars.reserve(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
      const Bar& source = series[i];
      FeatureBar bar;
      bar.bar = &source;
      // The UTC time comes first, then the raw source time. A bar with neither keeps NaN and takes
      // no part in the order-flow merge.
      bar.time = source.has_time_utc ? static_cast<double>(source.time)
                 : (source.present & Bar::kTime) ? source.time_source
                                                 : FeatureBar::kMissing;
      bar.open = source.open;
      bar.high = source.high;
      bar.low = source.low;
      bar.close = source.close;
      bar.volume = (source.present & Bar::kVolume) && std::isfinite(source.volume) ? source.volume : 0.0;
      // A null or unreadable delta still marks the bar as carrying one, as in a JSON row.
      if (source.delta) {
        bar.has_delta = true;
        bar.delta = std::isfinite(*source.delta) ? *source.delta : 0.0;
      }
      // A ratio alone does not set has_delta, so the merge may still fill this bar and then
      // replaces the ratio as well.
      if (source.delta_ratio) bar.delta_ratio = std::isfinite(*source.delta_ratio) ? *source.delta_ratio : 0.0;
      if (!finite_prices(bar)) malformed_bar(timeframe_key(frame), i);
      bars.push_back(bar);
    }
  }
}

}  // namespace

MarketFeatureSnapshot summarize_market(const BrokerMarketSnapshot& market, const Clock& clock) {
  std::array<bool, 6> listed{};
  // Needed before the bars are copied, because the order flow is read first and only for listed
  // frames.
  for (Timeframe frame : kTimeframes) listed[static_cast<std::size_t>(frame)] = market.has_bars(frame);
  // The outlook reads the M1 order flow first, so the copy below finds those rows at hand.
  Json regime_outlook = assess_regime_outlook(market, clock).to_json();
  Json micro_regime = assess_micro_regime(market).to_json();
  // Everything but the bar lists, in the snapshot's own order. The ticks are typed and only the
  // snapshot knows their place among the fields, so a snapshot with ticks is rendered without its
  // bars to find it.
  FlowTables tables;
  Json passthrough;
  if (!market.has_recent_ticks()) {
    // A frame key that held no list stayed among the fields; it is no pass-through key either.
    passthrough = passthrough_of(market.fields(), listed, tables);
  } else {
    // Works on a copy, as the caller's snapshot is const. The emptied lists still render as frame
    // keys, which passthrough_of then drops. The rendered object lives only for that call, which
    // is enough because the fields and the evidence are copied out of it.
    BrokerMarketSnapshot shell = market;
    for (Timeframe frame : kTimeframes) {
      if (shell.has_bars(frame)) shell.set_bars(frame, BarSeries{});
    }
    passthrough = passthrough_of(shell.to_json(), listed, tables);
  }
  // The bar copies come after the order flow's, so the features below find them at hand.
  Frames& frames = scratch_frames();
  broker_frames(market, frames, listed);
  tables.merge_into(frames);
  return assemble(std::move(passthrough), frames, std::move(regime_outlook), std::move(micro_regime));
}

// The smaller record for callers that need context without rendered bars: the order flow is merged
// but not copied into the result, and there are no shock, pressure or outlook blocks beyond
// regime_outlook.
MarketFeatureSnapshot summarize_market_context(const BrokerMarketSnapshot& market, const Clock& clock) {
  Frames& frames = scratch_frames();
  std::array<bool, 6> listed{};
  broker_frames(market, frames, listed);
  // The merge comes before the features, as in the full summary, so that both see the same Delta.
  if (auto flow = market.fields().find(kFlowKey); flow != market.fields().end()) {
    merge_external_delta(*flow, frames, listed);
  }
  MarketFeatureSnapshot out = Json::object();
  loose::reserve_members(out, 5);
  out["regime_outlook"] = assess_regime_outlook(market, clock).to_json();
  out["micro_regime"] = assess_micro_regime(market).to_json();
  Json features = Json::object();
  loose::reserve_members(features, kTimeframes.size());
  for (Timeframe frame : kTimeframes) {
    const auto slot = static_cast<std::size_t>(frame);
    if (frames[slot].empty()) continue;
    // A count of 0 leaves out the rendered bars; the other members are computed as in the full
    // summary.
    features[std::string(timeframe_key(frame))] = timeframe_feature(frames[slot], 0);
  }
  const Span m1 = frames[0];
  Json horizons = Json::object();
  for (auto [key, count] : kHorizons) horizons[key] = window_summary(m1, count);
  out["fixed_horizon_history"] = std::move(horizons);
  if (!m1.empty()) {
    // The zones read `features`, so this has to stay ahead of the move into `out` at the end.
    out["consolidated_key_zones"] = consolidated_zones(features, m1.back().close, 8);
  } else if (auto kept = market.fields().find("consolidated_key_zones"); kept != market.fields().end()) {
    // Without M1 bars the snapshot does not write the zones, so a field of that name passes through.
    out["consolidated_key_zones"] = *kept;
  }
  out["timeframes"] = std::move(features);
  return out;
}

}  // namespace brightloom
