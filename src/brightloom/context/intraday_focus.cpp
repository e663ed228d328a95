/*
 * Keeps one document of price zones per trading day and builds candidate zones for it. The free
 * functions turn market data, order flow and AI1 notes into the shape that update reads;
 * update_locked then filters, normalises, merges and caps them before write_locked stores the
 * document. merge_samples saves today's VWAP samples and adds a zone from those saved the day
 * before. fallback reads the stored zones back, checks them again and returns a shorter list. The
 * mutex covers the scope and each read-change-write cycle, and methods ending in _locked expect it
 * to be held.
 */
#include "brightloom/context/intraday_focus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/market/micro_regime.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScopeTextChars = 64;
constexpr std::size_t kKindChars = 40;
constexpr std::size_t kTimeframeChars = 16;
constexpr std::size_t kSideChars = 16;
constexpr std::size_t kReasonChars = 300;
constexpr std::size_t kSourceChars = 80;
constexpr std::size_t kObservedChars = 64;
constexpr int kPriceDigits = 8;
// A zone further than this share of the price (or 20 widths, when more) is not today's business.
constexpr double kMaxDistanceShare = 0.25;
constexpr double kMaxDistanceWidths = 20.0;
// Zones of one kind and timeframe closer than this share of the price are the same zone.
constexpr double kDuplicateShare = 0.00008;
// The narrowest half-width of a generated zone, as a share of its price.
constexpr double kMinHalfWidthShare = 0.00002;
constexpr std::size_t kVwapRangeRows = 120;
constexpr std::size_t kFocusItemsPerSource = 8;
constexpr std::size_t kLevelsPerSide = 2;
constexpr std::size_t kMinDeltaRows = 8;
constexpr int kFollowThroughBars = 3;

constexpr std::string_view kDefaultKind = "important_zone";
constexpr std::string_view kDefaultTimeframe = "multi";
constexpr std::string_view kStructureSource = "local_market_structure";
constexpr std::string_view kOrderFlowSource = "time_aligned_order_flow";
constexpr std::string_view kExecutionBarsSource = "local_execution_bars";
constexpr std::string_view kSessionVwapReason = "上一完整06:00交易日累计VWAP结束区间";
constexpr std::string_view kPreviousDayVwapReason = "上一交易日06:00至本交易日06:00的执行场所成交量加权均价";

// first_truthy returns a reference, so its null result has to be an object that outlives the call.
const Json kNull;

using loose::member;

// The first value of `keys` that is truthy, else null: the "a or b" reading of optional fields.
const Json& first_truthy(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& value = member(object, key);
    if (loose::truthy(value)) return value;
  }
  return kNull;
}

// Zero, negative, non-finite and unreadable values all come back as none, so a caller needs one
// test before using a price.
std::optional<double> positive_number(const Json& value) {
  std::optional<double> number = loose::number(value);
  if (number && std::isfinite(*number) && *number > 0) return number;
  return std::nullopt;
}

bool is_positive(double value) { return std::isfinite(value) && value > 0; }

double round8(double value) { return loose::round_half_even(value, kPriceDigits); }

std::string cut_text(const Json& value, std::size_t limit) {
  return cut_characters(loose::trim(loose::text(value)), limit);
}

// Text outside `allowed` is replaced by the fallback, not kept. update_locked relies on this when
// it compares kind and timeframe to find duplicates, since spellings that differ only in case end
// up equal.
template <std::size_t N>
std::string normalized_choice(const Json& value, std::string_view fallback, std::size_t limit,
                              const std::array<std::string_view, N>& allowed) {
  std::string choice = loose::lower(cut_characters(loose::text_or(value, fallback), limit));
  if (std::find(allowed.begin(), allowed.end(), choice) == allowed.end()) return std::string(fallback);
  return choice;
}

std::string normalized_kind(const Json& value) {
  return normalized_choice(value, kDefaultKind, kKindChars, IntradayFocus::ALLOWED_KINDS);
}

std::string normalized_timeframe(const Json& value) {
  return normalized_choice(value, kDefaultTimeframe, kTimeframeChars, IntradayFocus::ALLOWED_TIMEFRAMES);
}

std::string collapsed_reason(const Json& value) {
  return cut_characters(join_text_words(loose::text(value), " "), kReasonChars);
}

// One price bar as the zone builders read it; `valid` when its time and prices are numbers.
struct PriceRow {
  bool valid = false;
  std::int64_t time = 0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  double typical() const { return (high + low + close) / 3.0; }
};

PriceRow row_from_json(const Json& row) {
  // An unreadable row comes back with `valid` false instead of being dropped. add_delta_zones
  // counts bars by position, so removing a row would shift the bars it looks ahead to. A missing
  // volume does not spoil the row; it reads as 0.
  PriceRow out;
  if (!row.is_object()) return out;
  // Whole seconds; a time beyond the 64-bit range is unreadable, not wrapped.
  std::optional<std::int64_t> time = loose::integer(member(row, "time"));
  std::optional<double> high = loose::number(member(row, "high"));
  std::optional<double> low = loose::number(member(row, "low"));
  std::optional<double> close = loose::number(member(row, "close"));
  if (!time || !high || !low || !close) return out;
  if (!std::isfinite(*high) || !std::isfinite(*low) || !std::isfinite(*close)) return out;
  out.valid = true;
  out.time = *time;
  out.high = *high;
  out.low = *low;
  out.close = *close;
  out.volume = loose::finite_or(member(row, "volume"), 0.0);
  return out;
}

PriceRow row_from_bar(const Bar& bar) {
  PriceRow out;
  if (!bar.has_time_utc || !std::isfinite(bar.high) || !std::isfinite(bar.low) || !std::isfinite(bar.close)) {
    return out;
  }
  out.valid = true;
  out.time = bar.time;
  out.high = bar.high;
  out.low = bar.low;
  out.close = bar.close;
  out.volume = std::isfinite(bar.volume) ? bar.volume : 0.0;
  return out;
}

std::vector<PriceRow> rows_from_json(const Json& list) {
  std::vector<PriceRow> rows;
  if (!list.is_array()) return rows;
  rows.reserve(list.size());
  for (const Json& row : list) rows.push_back(row_from_json(row));
  return rows;
}

std::vector<PriceRow> rows_from_bars(const BarSeries& bars) {
  std::vector<PriceRow> rows;
  rows.reserve(bars.size());
  for (const Bar& bar : bars) rows.push_back(row_from_bar(bar));
  return rows;
}

// A frame's bar list of a JSON market: the top-level list, or the one inside `timeframes`, in the
// order asked for. Null when neither is a list.
const Json* frame_list(const Json& market, std::string_view frame, bool nested_first) {
  const Json& top = member(market, frame);
  const Json& nested = member(member(market, "timeframes"), frame);
  const Json* first = nested_first ? &nested : &top;
  const Json* second = nested_first ? &top : &nested;
  if (first->is_array()) return first;
  if (second->is_array()) return second;
  return nullptr;
}

// VWAP samples {time, typical, volume, range} of readable rows; volume and range never below 0.
Json samples_from_rows(const std::vector<PriceRow>& rows) {
  Json samples = Json::array();
  for (const PriceRow& row : rows) {
    if (!row.valid) continue;
    samples.push_back(Json{{"time", row.time},
                           {"typical", round8(row.typical())},
                           {"volume", round8(std::max(0.0, row.volume))},
                           {"range", round8(std::max(0.0, row.high - row.low))}});
  }
  return samples;
}

// One second before today's 06:00 start still belongs to the day before, so its date names the
// previous trading day.
TradingDayBounds previous_trading_day_bounds(Moment now) {
  const Moment today_start = trading_day_start(now);
  return trading_day_bounds(trading_day_date(today_start - std::chrono::seconds(1)));
}

// Builds at most one zone around the volume-weighted mean of typical prices over the previous day,
// start included and end excluded. Too few rows, or no volume to divide by, give an empty list
// rather than a zone.
Json previous_session_vwap_from_rows(const std::vector<PriceRow>& rows, Moment now) {
  const TradingDayBounds previous = previous_trading_day_bounds(now);
  const double start = epoch_seconds(previous.start);
  const double end = epoch_seconds(previous.end);
  std::vector<const PriceRow*> kept;
  for (const PriceRow& row : rows) {
    const double time = static_cast<double>(row.time);
    if (row.valid && time >= start && time < end) kept.push_back(&row);
  }
  if (kept.size() < IntradayFocus::MIN_VWAP_SAMPLES) return Json::array();
  double volume_sum = 0.0;
  double weighted = 0.0;
  for (const PriceRow* row : kept) {
    const double volume = std::max(0.0, row->volume);
    volume_sum += volume;
    weighted += row->typical() * volume;
  }
  if (!(volume_sum > 0)) return Json::array();
  const double vwap = weighted / volume_sum;
  std::vector<double> ranges;
  // The newest rows are taken from the end of the list, so the rows have to arrive in time order.
  const std::size_t first = kept.size() > kVwapRangeRows ? kept.size() - kVwapRangeRows : 0;
  for (std::size_t i = first; i < kept.size(); ++i) ranges.push_back(kept[i]->high - kept[i]->low);
  // Half the zone is a quarter of the median bar range, with a floor tied to the price. For a VWAP
  // of 2000 and a median range of 1.2 that is 0.3, above the floor of 0.04, so the zone runs from
  // 1999.7 to 2000.3.
  const double half = std::max(median_of(std::move(ranges)) / 4.0, vwap * kMinHalfWidthShare);
  if (!std::isfinite(vwap) || !std::isfinite(half)) return Json::array();
  return Json::array({Json{{"kind", "previous_session_vwap"},
                           {"timeframe", "session"},
                           {"zone_low", round8(vwap - half)},
                           {"zone_high", round8(vwap + half)},
                           {"reason", kPreviousDayVwapReason},
                           {"source", kExecutionBarsSource}}});
}

// Aligned Delta by whole-second broker bar time: `external_delta`, else `binance_delta`.
std::map<std::int64_t, double> aligned_deltas(const Json& flow, std::string_view frame) {
  std::map<std::int64_t, double> deltas;
  const Json& bars = member(member(member(flow, "timeframes"), frame), "bars");
  if (!bars.is_array()) return deltas;
  for (const Json& row : bars) {
    if (!row.is_object()) continue;
    std::optional<std::int64_t> time = loose::integer(member(row, "mt5_bar_time"));
    // The presence of external_delta decides, not its value: when the key exists but cannot be
    // read, the row is skipped and binance_delta is not tried.
    const Json& delta_value =
        row.contains("external_delta") ? member(row, "external_delta") : member(row, "binance_delta");
    std::optional<double> delta = loose::number(delta_value);
    if (!time || !delta || !std::isfinite(*delta)) continue;
    deltas[*time] = *delta;
  }
  return deltas;
}

// Turns bars with unusually large Delta into zones around their typical price. Delta and price
// rows are joined on the bar's exact time in seconds, so a bar without a matching Delta opens no
// zone.
void add_delta_zones(std::string_view frame, const std::vector<PriceRow>& bars, const Json& flow,
                     const std::string& source, std::vector<Json>& out) {
  const std::map<std::int64_t, double> deltas = aligned_deltas(flow, frame);
  if (deltas.size() < kMinDeltaRows) return;
  std::vector<double> sizes;
  sizes.reserve(deltas.size());
  for (const auto& [time, delta] : deltas) sizes.push_back(std::fabs(delta));
  std::sort(sizes.begin(), sizes.end());
  const auto n = static_cast<std::int64_t>(sizes.size());
  // Takes the larger of a high-ranking size and three times the median. With sizes 1, 1, 1, 2, 2,
  // 3, 9, 10 the rank is floor(6.8) - 1 = 5, which gives 3, and the median element at index 4
  // gives 3 * 2 = 6. The threshold is 6, so only 9 and 10 qualify.
  const std::int64_t high_index = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(0.85 * n)) - 1);
  const double threshold = std::max(sizes[static_cast<std::size_t>(high_index)], 3.0 * sizes[sizes.size() / 2]);

  // The last bar is still forming: it can follow through but never open an event.
  for (std::size_t i = 0; i + 1 < bars.size(); ++i) {
    const PriceRow& bar = bars[i];
    if (!bar.valid) continue;
    auto it = deltas.find(bar.time);
    if (it == deltas.end()) continue;
    const double delta = it->second;
    // When most sizes are 0 the threshold is 0 as well; the test for zero keeps such bars from
    // becoming events.
    if (delta == 0.0 || std::fabs(delta) < threshold) continue;
    const double centre = bar.typical();
    // Spreads the zone over 70 percent of the bar's range, centred on the typical price; a bar
    // with no range still gets the minimum width.
    const double half = std::max(0.35 * std::max(0.0, bar.high - bar.low), centre * kMinHalfWidthShare);
    double follow_through = 0.0;
    // Starts three bars ahead, or at the last bar when fewer remain, and steps back to the first
    // readable one. For bar 10 of 12, counted from 0, j starts at 11. With none readable the
    // follow-through stays 0.
    for (std::size_t j = std::min(bars.size() - 1, i + kFollowThroughBars); j > i; --j) {
      if (bars[j].valid) {
        follow_through = bars[j].close - bar.close;
        break;
      }
    }
    // A buy Delta followed by a higher close is read as initiative; the same Delta followed by a
    // lower close is read as possible absorption.
    const bool initiative = (delta > 0) == (follow_through > 0);
    out.push_back(Json{{"kind", "large_delta"},
                       {"timeframe", frame},
                       {"zone_low", round8(centre - half)},
                       {"zone_high", round8(centre + half)},
                       {"event_time", bar.time},
                       {"aggressive_side", delta > 0 ? "buy" : "sell"},
                       {"delta", delta},
                       {"follow_through", round8(follow_through)},
                       {"event_interpretation",
                        initiative ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression"},
                       {"source", source},
                       {"magnitude", std::fabs(delta)}});
  }
}

template <typename RowsOf>
Json delta_zones(const pure_ai::TimeAlignedOrderFlow& flow, std::size_t max_zones, RowsOf rows_of) {
  const std::string source = loose::text_or(member(flow, "source"), kOrderFlowSource);
  std::vector<Json> zones;
  for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15}) {
    add_delta_zones(timeframe_key(frame), rows_of(frame), flow, source, zones);
  }
  // Raw magnitudes are compared across frames, and the stable sort keeps m1 before m5 before m15
  // when they are equal.
  std::stable_sort(zones.begin(), zones.end(), [](const Json& a, const Json& b) {
    return a["magnitude"].get<double>() > b["magnitude"].get<double>();
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(std::move(zones[i]));
  return out;
}

// Copies the first `limit` objects of `list`, each changed by `adjust`.
template <typename Adjust>
void append_objects(const Json& list, std::size_t limit, Json& out, Adjust adjust) {
  if (!list.is_array()) return;
  std::size_t taken = 0;
  for (const Json& item : list) {
    if (taken >= limit) break;
    if (!item.is_object()) continue;
    Json copy = item;
    adjust(copy);
    out.push_back(std::move(copy));
    ++taken;
  }
}

std::string zone_timeframe_of(const Json& timeframes) {
  if (!timeframes.is_array() || timeframes.empty()) return std::string(kDefaultTimeframe);
  // The highest preferred frame wins whatever the order of the list: ["m5", "h1"] gives h1. A list
  // with none of the three gives its first entry.
  for (std::string_view preferred : {"h1", "m15", "m5"}) {
    for (const Json& frame : timeframes) {
      if (loose::text(frame) == preferred) return std::string(preferred);
    }
  }
  return loose::text_or(timeframes.front(), kDefaultTimeframe);
}

}  // namespace

// ---- IntradayFocus -------------------------------------------------------------------------------

IntradayFocus::IntradayFocus(fs::path log_root, std::string symbol, std::string execution_source,
                             const Clock& clock, LoggerPtr logger)
    : clock_(clock), logger_(logger ? std::move(logger) : application_logger()) {
  // Construction therefore already creates the folder and, when today has no file yet, writes an
  // empty document.
  set_scope(std::move(log_root), std::move(symbol), std::move(execution_source));
}

void IntradayFocus::set_scope(fs::path log_root, std::optional<std::string> symbol,
                              std::optional<std::string> execution_source) {
  std::lock_guard lock(mutex_);
  // The folder is replaced on every call, while an absent symbol or source keeps its former value.
  scope_.folder = std::move(log_root) / INTRADAY_FOCUS_FOLDER;
  if (symbol) scope_.symbol = cut_characters(*symbol, kScopeTextChars);
  if (execution_source) scope_.source = cut_characters(*execution_source, kScopeTextChars);

  std::error_code ec;
  fs::create_directories(scope_.folder, ec);
  if (ec) {
    logger_->warn("Intraday focus folder {} could not be created: {}", scope_.folder.string(), ec.message());
    return;
  }
  const Moment now = clock_.now();
  const std::string key = trading_day_key(now);
  // A `.json` twin is what load reads today; an empty `.txt` beside it would hide its zones.
  const bool txt_exists = fs::exists(scope_.folder / (key + ".txt"), ec);
  const bool json_exists = fs::exists(scope_.folder / (key + ".json"), ec);
  if (!txt_exists && !json_exists) write_locked(scope_, empty_document(scope_, now), now);
}

fs::path IntradayFocus::folder() const { return scope_copy().folder; }
std::string IntradayFocus::symbol() const { return scope_copy().symbol; }
std::string IntradayFocus::execution_source() const { return scope_copy().source; }

std::string IntradayFocus::trading_day(std::optional<Moment> at) const { return trading_day_key(now_or(at)); }

fs::path IntradayFocus::path(std::optional<Moment> at) const {
  return scope_copy().folder / (trading_day(at) + ".txt");
}

Json IntradayFocus::load(std::optional<Moment> at) const {
  std::lock_guard lock(mutex_);
  return load_locked(scope_, now_or(at));
}

Json IntradayFocus::update(const Json& zones, double current_price, std::optional<Moment> at) {
  std::lock_guard lock(mutex_);
  return update_locked(scope_, zones, current_price, now_or(at));
}

Json IntradayFocus::update_session_vwap(const Json& rows, double current_price, std::optional<Moment> at) {
  return merge_samples(samples_from_rows(rows_from_json(rows)), current_price, at);
}

Json IntradayFocus::update_session_vwap(const BarSeries& bars, double current_price, std::optional<Moment> at) {
  return merge_samples(samples_from_rows(rows_from_bars(bars)), current_price, at);
}

// load takes and releases the mutex itself, and the rest works on the returned copy. Each stored
// zone is checked and cut again, since load_locked verifies only the day, the symbol and that
// `zones` is a list.
IntradayFallback IntradayFocus::fallback(std::string_view reason, std::optional<Moment> at) const {
  Json document = load(at);
  const Json& stored = document["zones"];
  const std::size_t first = stored.size() > MAX_ZONES ? stored.size() - MAX_ZONES : 0;
  std::vector<Json> valid;
  for (std::size_t i = first; i < stored.size(); ++i) {
    const Json& zone = stored[i];
    std::optional<double> a = positive_number(member(zone, "zone_low"));
    std::optional<double> b = positive_number(member(zone, "zone_high"));
    if (!a || !b) continue;
    valid.push_back(Json{
        {"kind", normalized_kind(member(zone, "kind"))},
        {"timeframe", normalized_timeframe(member(zone, "timeframe"))},
        {"zone_low", round8(std::min(*a, *b))},
        {"zone_high", round8(std::max(*a, *b))},
        {"side", cut_text(member(zone, "side"), kSideChars)},
        {"reason", collapsed_reason(member(zone, "reason"))},
        {"source", cut_text(member(zone, "source"), kSourceChars)},
        {"last_confirmed_at_beijing", cut_text(member(zone, "last_confirmed_at_beijing"), kObservedChars)}});
  }
  Json zones = Json::array();
  // Invalid zones are already gone here, so they take no place in the final FALLBACK_ZONES
  // entries, the ones nearest the end of the stored list.
  const std::size_t from = valid.size() > FALLBACK_ZONES ? valid.size() - FALLBACK_ZONES : 0;
  for (std::size_t i = from; i < valid.size(); ++i) zones.push_back(std::move(valid[i]));

  std::string why = cut_characters(trim_text_space(reason), kReasonChars);
  if (why.empty()) why = std::string(DEFAULT_FALLBACK_REASON);
  return Json{{"active", true},
              {"reason", why},
              {"trading_day", member(document, "trading_day")},
              {"valid_until_beijing", member(document, "valid_until_beijing")},
              {"execution_source", member(document, "execution_source")},
              {"execution_symbol", member(document, "execution_symbol")},
              {"zones", std::move(zones)},
              {"usage_rule", INTRADAY_FOCUS_USAGE_RULE}};
}

Moment IntradayFocus::now_or(std::optional<Moment> at) const { return at ? *at : clock_.now(); }

// Locks on its own. The _locked methods get the scope as a parameter and do not call this while
// the mutex is held.
IntradayFocus::Scope IntradayFocus::scope_copy() const {
  std::lock_guard lock(mutex_);
  return scope_;
}

Json IntradayFocus::empty_document(const Scope& scope, Moment at) const {
  const TradingDate day = trading_day_date(at);
  const TradingDayBounds bounds = trading_day_bounds(day);
  // The trading_day text has to equal trading_day_key for the same moment, because load_locked
  // rejects a document whose day differs from the key.
  return Json{{"trading_day", iso_date_text(day)},
              {"valid_from_beijing", beijing_iso_text(bounds.start)},
              {"valid_until_beijing", beijing_iso_text(bounds.end)},
              {"execution_source", scope.source},
              {"execution_symbol", scope.symbol},
              {"price_authority", PRICE_AUTHORITY},
              {"zones", Json::array()},
              {"updated_at_beijing", beijing_iso_text(at)}};
}

Json IntradayFocus::load_locked(const Scope& scope, Moment at) const {
  const std::string key = trading_day_key(at);
  const fs::path txt = scope.folder / (key + ".txt");
  std::optional<Json> parsed = try_read_json(txt);
  std::error_code ec;
  // The .json twin is read only when no .txt exists. A .txt that is present but unreadable leads
  // to an empty document instead of the twin's data.
  if (!parsed && !fs::exists(txt, ec)) parsed = try_read_json(scope.folder / (key + ".json"));
  if (!parsed || !parsed->is_object()) return empty_document(scope, at);
  Json& document = *parsed;
  const Json& day = member(document, "trading_day");
  const Json& symbol = member(document, "execution_symbol");
  if (!day.is_string() || day.get<std::string>() != key) return empty_document(scope, at);
  // Zones hold prices of one symbol, so a document for another symbol counts as absent. The
  // comparison ignores case; execution_source is not compared.
  if (!symbol.is_string() || loose::lower(symbol.get<std::string>()) != loose::lower(scope.symbol)) {
    return empty_document(scope, at);
  }
  if (!member(document, "zones").is_array()) document["zones"] = Json::array();
  // `document` is a reference into the optional, so without the explicit move the return would
  // copy the whole document.
  return std::move(document);
}

// Writes to the .txt name even when the data came from a .json twin; from then on the .txt is the
// one load_locked reads. A standard exception is logged and turned into false.
bool IntradayFocus::write_locked(const Scope& scope, const Json& document, Moment at) const {
  const fs::path target = scope.folder / (trading_day_key(at) + ".txt");
  try {
    // A damaged day file is kept aside rather than replaced.
    read_json_for_rewrite(target, [](const Json& value) { return value.is_object(); }, clock_,
                         damaged_file_warning(logger_));
    write_json_atomic(target, document);
    return true;
  } catch (const std::exception& error) {
    logger_->warn("Intraday focus document {} could not be written: {}", target.string(), error.what());
    return false;
  }
}

Json IntradayFocus::update_locked(const Scope& scope, const Json& zones, double current_price, Moment at) {
  Json document = load_locked(scope, at);
  // Without a usable price the distance test below means nothing, so the document is returned
  // unchanged and no file is written.
  if (!is_positive(current_price)) return document;
  const std::string now_text = beijing_iso_text(at);
  Json& stored = document["zones"];

  if (zones.is_array()) {
    for (const Json& candidate : zones) {
      if (!candidate.is_object()) continue;
      // A candidate with only a `price` uses it for both edges and becomes a zone of zero width;
      // focus_zones sends its structure levels this way.
      std::optional<double> a = positive_number(first_truthy(candidate, {"zone_low", "price"}));
      std::optional<double> b = positive_number(first_truthy(candidate, {"zone_high", "price"}));
      if (!a || !b) continue;
      const double low = std::min(*a, *b);
      const double high = std::max(*a, *b);
      const double width = high - low;
      // Distance runs from the centre of the zone. At a price of 2000 a zone of zero width may lie
      // up to 500 away, and one 30 wide up to 20 * 30 = 600.
      if (std::fabs((low + high) / 2.0 - current_price) >
          std::max(kMaxDistanceShare * current_price, kMaxDistanceWidths * width)) {
        continue;
      }
      // The time the candidate carries comes first, then the time of this update. Delta zones have
      // event_time instead of observed_at.
      const std::string observed = loose::truthy(first_truthy(candidate, {"observed_at", "event_time"}))
                                       ? cut_text(first_truthy(candidate, {"observed_at", "event_time"}), kObservedChars)
                                       : cut_characters(now_text, kObservedChars);
      // aggressive_side and event_interpretation stand in for side and reason, which lets Delta
      // zones through with the fields add_delta_zones gives them.
      FocusZone zone{
          {"kind", normalized_kind(member(candidate, "kind"))},
          {"timeframe", normalized_timeframe(member(candidate, "timeframe"))},
          {"zone_low", round8(low)},
          {"zone_high", round8(high)},
          {"side", cut_text(first_truthy(candidate, {"side", "aggressive_side"}), kSideChars)},
          {"reason", collapsed_reason(first_truthy(candidate, {"reason", "event_interpretation"}))},
          {"source", cut_characters(loose::text_or(member(candidate, "source"), "AI1"), kSourceChars)},
          {"observed_at", observed},
          {"last_confirmed_at_beijing", now_text}};

      const double zone_low = zone["zone_low"].get<double>();
      const double zone_high = zone["zone_high"].get<double>();
      const double centre = (zone_low + zone_high) / 2.0;
      // For zero-width zones the share of the price decides. At 2000 it is 0.16, so levels at
      // 2000.00 and 2000.10 merge while 2000.20 stays separate from 2000.00.
      const double tolerance = std::max(zone_high - zone_low, current_price * kDuplicateShare);
      bool merged = false;
      // `stored` already contains zones added earlier in this call, so duplicates within one batch
      // merge as well.
      for (Json& existing : stored) {
        if (loose::text(member(existing, "kind")) != zone["kind"].get<std::string>() ||
            loose::text(member(existing, "timeframe")) != zone["timeframe"].get<std::string>()) {
          continue;
        }
        std::optional<double> el = loose::number(member(existing, "zone_low"));
        std::optional<double> eh = loose::number(member(existing, "zone_high"));
        if (!el || !eh || !std::isfinite(*el) || !std::isfinite(*eh)) continue;
        if (std::fabs((*el + *eh) / 2.0 - centre) <= tolerance) {
          // The newer zone replaces the old one whole, observed_at included, but stays at its
          // place in the list.
          existing = zone;
          merged = true;
          break;
        }
      }
      if (!merged) stored.push_back(std::move(zone));
    }
  }
  // The front holds the zones that entered the list first, so these go first. A merge does not
  // move a zone back, however recently it was confirmed.
  if (stored.size() > MAX_ZONES) {
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() - MAX_ZONES));
  }
  document["updated_at_beijing"] = now_text;
  // The result of the write is not checked: the caller gets the updated document even when the
  // file could not be written.
  write_locked(scope, document, at);
  return document;
}

Json IntradayFocus::merge_samples(const Json& samples, double current_price, std::optional<Moment> at_opt) {
  std::lock_guard lock(mutex_);
  const Scope scope = scope_;
  // The moment is read once, so the day file, the day bounds and the previous day all follow from
  // the same time even if the call crosses 06:00.
  const Moment at = now_or(at_opt);
  Json document = load_locked(scope, at);

  // Ordered by time with one sample per time. New samples go in after the stored ones, so a bar
  // sent again replaces its earlier figures.
  std::map<std::int64_t, Json> by_time;
  const Json& stored = member(document, "session_vwap_samples");
  if (stored.is_array()) {
    for (const Json& sample : stored) {
      std::optional<std::int64_t> time = loose::integer(member(sample, "time"));
      if (sample.is_object() && time) by_time[*time] = sample;
    }
  }
  const TradingDayBounds today = trading_day_bounds(trading_day_date(at));
  const double start = epoch_seconds(today.start);
  const double end = epoch_seconds(today.end);
  for (const Json& sample : samples) {
    const auto time = sample["time"].get<std::int64_t>();
    const auto t = static_cast<double>(time);
    // Only bars of today with volume stay. A bar without volume adds nothing to the VWAP but would
    // still count toward MIN_VWAP_SAMPLES when the next day reads the list.
    if (t >= start && t < end && sample["volume"].get<double>() > 0) by_time[time] = sample;
  }
  if (!by_time.empty() || stored.is_array()) {
    Json kept = Json::array();
    // The map runs from oldest to newest, so skipping from its start keeps the latest
    // MAX_VWAP_SAMPLES.
    std::size_t skip = by_time.size() > MAX_VWAP_SAMPLES ? by_time.size() - MAX_VWAP_SAMPLES : 0;
    for (auto& [time, sample] : by_time) {
      if (skip > 0) {
        --skip;
        continue;
      }
      kept.push_back(std::move(sample));
    }
    document["session_vwap_samples"] = std::move(kept);
  }
  // update_locked at the end loads the document from disk again. The samples must be there by
  // then, or its result would lack them, so a failed write ends the call here.
  if (!write_locked(scope, document, at)) return document;

  // The previous trading day's cumulative VWAP, from the samples that day stored.
  const Moment previous_moment = trading_day_start(at) - std::chrono::seconds(1);
  // A previous day without a file, or with a file for another symbol, loads as an empty document
  // with no samples and so adds no zone.
  const Json previous = load_locked(scope, previous_moment);
  const Json& previous_samples = member(previous, "session_vwap_samples");
  std::vector<double> ranges;
  double volume_sum = 0.0;
  double weighted = 0.0;
  if (previous_samples.is_array()) {
    for (const Json& sample : previous_samples) {
      const std::optional<double> typical = loose::number(member(sample, "typical"));
      const std::optional<double> volume = loose::number(member(sample, "volume"));
      const std::optional<double> range = loose::number(member(sample, "range"));
      if (!typical || !volume || !range || !loose::is_finite(*typical) || !loose::is_finite(*volume) ||
          !loose::is_finite(*range)) {
        continue;
      }
      ranges.push_back(*range);
      volume_sum += *volume;
      weighted += *typical * *volume;
    }
  }
  if (ranges.size() < MIN_VWAP_SAMPLES || !(volume_sum > 0)) return document;
  const double vwap = weighted / volume_sum;
  std::sort(ranges.begin(), ranges.end());
  // Unlike previous_session_vwap_from_rows, the median here covers every readable sample, not just
  // the newest 120; with an even number it is the upper of the two middle values.
  const double half = std::max(ranges[ranges.size() / 2] / 4.0, vwap * kMinHalfWidthShare);
  if (!std::isfinite(vwap) || !std::isfinite(half)) return document;
  // The edges go in unrounded because update_locked rounds them, and its distance and duplicate
  // tests apply to this zone too.
  const Json zone = Json::array({Json{{"kind", "previous_session_vwap"},
                                      {"timeframe", "session"},
                                      {"zone_low", vwap - half},
                                      {"zone_high", vwap + half},
                                      {"reason", kSessionVwapReason},
                                      {"source", kExecutionBarsSource}}});
  return update_locked(scope, zone, current_price, at);
}

// ---- Zone candidates -----------------------------------------------------------------------------

Json focus_zones(const Json& ai1_answer, const Json& market, const Json& order_flow_zones) {
  // The order of the sources matters once the list reaches update: a later candidate replaces a
  // close earlier one of the same kind and timeframe, and the cap removes from the front. AI1's
  // notes come last and so have the best chance to stay.
  Json out = Json::array();

  const Json& feature_map = member(market, "timeframe_features").is_object()
                                ? member(market, "timeframe_features")
                                : member(market, "timeframes");
  for (std::string_view frame : {"h1", "m15", "m5"}) {
    const Json& features = member(feature_map, frame);
    for (auto [list_key, side] : {std::pair<std::string_view, std::string_view>{"nearest_support", "support"},
                                  std::pair<std::string_view, std::string_view>{"nearest_resistance", "resistance"}}) {
      const Json& levels = member(features, list_key);
      if (!levels.is_array()) continue;
      std::size_t taken = 0;
      for (const Json& level : levels) {
        if (taken >= kLevelsPerSide) break;
        // A level without a price is skipped and does not use up one of the two places.
        if (!loose::truthy(member(level, "price"))) continue;
        out.push_back(Json{{"kind", "structure"},
                           {"timeframe", frame},
                           {"price", member(level, "price")},
                           {"side", side},
                           {"reason", std::string(frame) + " " + std::string(side)},
                           {"source", kStructureSource}});
        ++taken;
      }
    }
  }

  const Json& key_zones = member(market, "consolidated_key_zones");
  if (key_zones.is_array()) {
    std::size_t taken = 0;
    for (const Json& zone : key_zones) {
      if (taken >= kFocusItemsPerSource) break;
      if (!loose::truthy(member(zone, "price"))) continue;
      std::string evidence;
      const Json& types = member(zone, "evidence_types");
      if (types.is_array()) {
        for (const Json& type : types) {
          if (!evidence.empty()) evidence += ",";
          evidence += loose::text(type);
        }
      }
      out.push_back(Json{{"kind", "structure"},
                         {"timeframe", zone_timeframe_of(member(zone, "timeframes"))},
                         {"price", member(zone, "price")},
                         {"reason", loose::text(member(zone, "role")) + " / " + evidence},
                         {"source", kStructureSource}});
      ++taken;
    }
  }

  // The kind is set to large_delta whatever the zone said, and its interpretation becomes the
  // reason.
  append_objects(order_flow_zones, kFocusItemsPerSource, out, [](Json& zone) {
    zone["kind"] = "large_delta";
    zone["reason"] = member(zone, "event_interpretation");
    if (!loose::truthy(member(zone, "source"))) zone["source"] = kOrderFlowSource;
  });
  // The source is overwritten, so a note cannot pass as a local or order-flow zone.
  append_objects(member(ai1_answer, "intraday_key_notes"), kFocusItemsPerSource, out,
                 [](Json& note) { note["source"] = "AI1"; });
  return out;
}

Json previous_session_vwap_zone(const Json& market, Moment now) {
  // Prefers the list inside `timeframes`, while time_aligned_delta_zones prefers the top-level
  // one; where a market has both, the two can read different bars.
  const Json* m1 = frame_list(market, "m1", /*nested_first=*/true);
  if (!m1) return Json::array();
  return previous_session_vwap_from_rows(rows_from_json(*m1), now);
}

Json previous_session_vwap_zone(const BrokerMarketSnapshot& market, Moment now) {
  return previous_session_vwap_from_rows(rows_from_bars(market.m1()), now);
}

Json time_aligned_delta_zones(const Json& market, const pure_ai::TimeAlignedOrderFlow& flow, std::size_t max_zones) {
  return delta_zones(flow, max_zones, [&market](Timeframe frame) {
    const Json* list = frame_list(market, timeframe_key(frame), /*nested_first=*/false);
    // A frame without a list yields no rows, and add_delta_zones then adds nothing for it.
    return list ? rows_from_json(*list) : std::vector<PriceRow>{};
  });
}

Json time_aligned_delta_zones(const BrokerMarketSnapshot& market, const pure_ai::TimeAlignedOrderFlow& flow,
                              std::size_t max_zones) {
  return delta_zones(flow, max_zones, [&market](Timeframe frame) { return rows_from_bars(market.bars(frame)); });
}

}  // namespace brightloom
