#include "brightloom/bridge/market_snapshot.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"

namespace brightloom {
namespace {

constexpr std::array<std::string_view, 6> kFrameKeys = {"m1", "m5", "m15", "h1", "h4", "d1"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";
static_assert(MarketParser::kTextPadding >= simdjson::SIMDJSON_PADDING);

const BarSeries& empty_series() {
  static const BarSeries empty;
  return empty;
}

bool finite(double value) { return std::isfinite(value); }

// ---- simdjson readings -------------------------------------------------------------------------

double element_number(simdjson::dom::element element) {
  double number;
  if (element.get_double().get(number) == simdjson::SUCCESS) return number;  // any JSON number
  switch (element.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(int64_t(element));
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(uint64_t(element));
    case simdjson::dom::element_type::DOUBLE:
      return double(element);
    case simdjson::dom::element_type::BOOL:
      return bool(element) ? 1.0 : 0.0;
    case simdjson::dom::element_type::STRING:
      return loose::number(Json(std::string(std::string_view(element)))).value_or(Bar::kMissing);
    default:
      return Bar::kMissing;
  }
}

Json element_json(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Json out = Json::array();
      for (simdjson::dom::element child : simdjson::dom::array(element)) out.push_back(element_json(child));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      Json out = Json::object();
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        out[std::string(field.key)] = element_json(field.value);
      }
      return out;
    }
    case simdjson::dom::element_type::INT64:
      return int64_t(element);
    case simdjson::dom::element_type::UINT64:
      return uint64_t(element);
    case simdjson::dom::element_type::DOUBLE:
      return double(element);
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(element));
    case simdjson::dom::element_type::BOOL:
      return bool(element);
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

std::int64_t truncated(double value) {
  if (!finite(value) || std::fabs(value) > 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

// `"key":` with the key escaped as JSON text requires.
void append_json_key(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  if (std::none_of(key.begin(), key.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
    out += key;
    out += "\":";
    return;
  }
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  out += "\":";
}

// The value as compact JSON text; numbers and literals without a temporary string.
void append_json_value(std::string& out, simdjson::dom::element value) {
  char buffer[32];
  std::to_chars_result written{buffer, std::errc()};
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      written = std::to_chars(buffer, buffer + sizeof(buffer), int64_t(value));
      break;
    case simdjson::dom::element_type::UINT64:
      written = std::to_chars(buffer, buffer + sizeof(buffer), uint64_t(value));
      break;
    case simdjson::dom::element_type::DOUBLE:
      written = std::to_chars(buffer, buffer + sizeof(buffer), double(value));
      break;
    case simdjson::dom::element_type::BOOL:
      out += bool(value) ? "true" : "false";
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      out += "null";
      return;
    default:
      out += simdjson::to_string(value);
      return;
  }
  if (written.ec != std::errc()) {
    out += simdjson::to_string(value);
    return;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  out += text;
  // A whole float must read back as a float, as it was written.
  if (value.type() == simdjson::dom::element_type::DOUBLE && text.find_first_of(".e") == std::string_view::npos) {
    out += ".0";
  }
}

bool is_integer(simdjson::dom::element element) {
  return element.type() == simdjson::dom::element_type::INT64 || element.type() == simdjson::dom::element_type::UINT64;
}

// Which key of a row a four-bit entry of Bar::key_order names.
enum KeySlot : unsigned {
  kSlotEnd = 0,
  kSlotTime,
  kSlotOpen,
  kSlotHigh,
  kSlotLow,
  kSlotClose,
  kSlotVolume,
  kSlotTickVolume,
  kSlotRealVolume,
  kSlotDelta,
  kSlotDeltaRatio,
  kSlotExtra,  // the next of the other keys
};
constexpr int kOrderEntries = 16;

// Records the keys of one row in the order they come; a repeated key keeps its first place.
class KeyOrder {
 public:
  void add(KeySlot slot) {
    if (slot != kSlotExtra) {
      if (seen_ & (1u << slot)) return;
      seen_ |= 1u << slot;
    }
    if (count_ == kOrderEntries) {
      overflow_ = true;
      return;
    }
    order_ |= static_cast<std::uint64_t>(slot) << (4 * count_++);
  }
  std::uint64_t value() const { return overflow_ ? 0 : order_; }

 private:
  std::uint64_t order_ = 0;
  unsigned seen_ = 0;
  int count_ = 0;
  bool overflow_ = false;
};

KeySlot slot_of(std::string_view key) {
  switch (key.size()) {
    case 3: return key == "low" ? kSlotLow : kSlotExtra;
    case 4:
      if (key == "time") return kSlotTime;
      if (key == "open") return kSlotOpen;
      if (key == "high") return kSlotHigh;
      return kSlotExtra;
    case 5:
      if (key == "close") return kSlotClose;
      if (key == "delta") return kSlotDelta;
      return kSlotExtra;
    case 6: return key == "volume" ? kSlotVolume : kSlotExtra;
    case 11:
      if (key == "tick_volume") return kSlotTickVolume;
      if (key == "real_volume") return kSlotRealVolume;
      if (key == "delta_ratio") return kSlotDeltaRatio;
      return kSlotExtra;
    default: return kSlotExtra;
  }
}

void parse_bar(simdjson::dom::element row, Bar& bar) {
  if (!row.is_object()) return;
  std::string& extra = bar.extra_json;
  KeyOrder order;
  for (simdjson::dom::key_value_pair field : simdjson::dom::object(row)) {
    const std::string_view key = field.key;
    const KeySlot slot = slot_of(key);
    order.add(slot);
    switch (slot) {
      case kSlotTime:
        bar.time_source = element_number(field.value);
        bar.present |= Bar::kTime;
        break;
      case kSlotOpen: bar.open = element_number(field.value); break;
      case kSlotHigh: bar.high = element_number(field.value); break;
      case kSlotLow: bar.low = element_number(field.value); break;
      case kSlotClose: bar.close = element_number(field.value); break;
      case kSlotVolume:
        bar.volume = element_number(field.value);
        bar.present |= Bar::kVolume;
        break;
      case kSlotTickVolume:
        bar.tick_volume = element_number(field.value);
        bar.present |= Bar::kTickVolume;
        break;
      case kSlotRealVolume:
        bar.real_volume = element_number(field.value);
        bar.present |= Bar::kRealVolume;
        break;
      case kSlotDelta:
        bar.delta = element_number(field.value);
        if (is_integer(field.value)) bar.present |= Bar::kWholeDelta;
        break;
      case kSlotDeltaRatio:
        bar.delta_ratio = element_number(field.value);
        if (is_integer(field.value)) bar.present |= Bar::kWholeDeltaRatio;
        break;
      default:
        extra += extra.empty() ? '{' : ',';
        append_json_key(extra, key);
        append_json_value(extra, field.value);
        break;
    }
  }
  if (!extra.empty()) extra += '}';
  bar.key_order = order.value();
  bar.time = truncated(bar.time_source);
}

BarSeries parse_bars(simdjson::dom::array rows) {
  BarSeries bars;
  bars.reserve(rows.size());
  for (simdjson::dom::element row : rows) parse_bar(row, bars.emplace_back());
  return bars;
}

std::vector<Tick> parse_ticks(simdjson::dom::array rows) {
  std::vector<Tick> ticks;
  ticks.reserve(rows.size());
  for (simdjson::dom::element row : rows) {
    Tick tick;
    if (row.is_object()) {
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(row)) {
        if (field.key == "time_msc") tick.time_msc = truncated(element_number(field.value));
        else if (field.key == "bid") tick.bid = element_number(field.value);
        else if (field.key == "ask") tick.ask = element_number(field.value);
      }
    }
    ticks.push_back(tick);
  }
  return ticks;
}

// A number as JSON: an integer when it is whole, null when not finite.
Json number_json(double value) {
  if (!finite(value)) return nullptr;
  if (value == std::trunc(value) && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

double nearest_hour(double seconds) { return std::nearbyint(seconds / 3600.0) * 3600.0; }

std::optional<double> newest_m1_seconds(const BrokerMarketSnapshot& raw) {
  const BarSeries& m1 = raw.m1();
  if (m1.empty()) return std::nullopt;
  const Bar& newest = m1.back();
  if (!(newest.present & Bar::kTime) || !finite(newest.time_source)) return std::nullopt;
  return time_value_seconds(newest.time_source);
}

bool age_plausible(double age) { return age >= -120.0 && age <= 900.0; }

}  // namespace

std::string_view timeframe_key(Timeframe frame) { return kFrameKeys[static_cast<size_t>(frame)]; }

std::optional<Timeframe> timeframe_from_key(std::string_view key) {
  for (size_t i = 0; i < kFrameKeys.size(); ++i) {
    if (kFrameKeys[i] == key) return kTimeframes[i];
  }
  return std::nullopt;
}

// ---- SymbolRules -------------------------------------------------------------------------------

SymbolRules SymbolRules::from_json(const Json& rules) {
  SymbolRules out;
  if (!rules.is_object()) return out;
  auto read = [&](const char* key, double& into) {
    auto it = rules.find(key);
    if (it != rules.end()) into = loose::finite_or(*it, 0.0);
  };
  read("point", out.point);
  read("tick_size", out.tick_size);
  if (auto it = rules.find("digits"); it != rules.end()) out.digits = loose::integer_or(*it, 0);
  read("stops_level_points", out.stops_level_points);
  read("freeze_level_points", out.freeze_level_points);
  read("volume_min", out.volume_min);
  read("volume_step", out.volume_step);
  read("volume_max", out.volume_max);
  read("tick_value", out.tick_value);
  read("tick_value_loss", out.tick_value_loss);
  read("tick_value_profit", out.tick_value_profit);
  read("calculated_tick_loss", out.calculated_tick_loss);
  read("contract_size", out.contract_size);
  read("spread_points", out.spread_points);
  read("estimated_round_trip_cost", out.estimated_round_trip_cost);
  read("commission_round_trip", out.commission_round_trip);
  read("commission", out.commission);
  return out;
}

double SymbolRules::loss_per_tick() const {
  for (double value : {calculated_tick_loss, tick_value_loss, tick_value}) {
    if (value != 0.0) return value;
  }
  return 0.0;
}

// ---- BrokerMarketSnapshot ----------------------------------------------------------------------

Json BrokerMarketSnapshot::field(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? Json(nullptr) : *it;
}

const BarSeries& BrokerMarketSnapshot::bars(Timeframe frame) const {
  const auto& series = bars_[static_cast<size_t>(frame)];
  return series ? *series : empty_series();
}

bool BrokerMarketSnapshot::has_bars(Timeframe frame) const { return bars_[static_cast<size_t>(frame)] != nullptr; }

void BrokerMarketSnapshot::set_bars(Timeframe frame, BarSeries bars) {
  set_bars(frame, std::shared_ptr<const BarSeries>(std::make_shared<BarSeries>(std::move(bars))));
  own_series_ |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(frame));
}

void BrokerMarketSnapshot::set_bars(Timeframe frame, std::shared_ptr<const BarSeries> bars) {
  const auto slot = static_cast<size_t>(frame);
  if (positions_[slot] < 0) positions_[slot] = static_cast<int>(fields_.size());
  fields_.erase(std::string(timeframe_key(frame)));
  bars_[slot] = bars ? std::move(bars) : std::make_shared<const BarSeries>();
  own_series_ &= static_cast<std::uint8_t>(~(1u << slot));
}

std::shared_ptr<const BarSeries> BrokerMarketSnapshot::shared_bars(Timeframe frame) const {
  return bars_[static_cast<size_t>(frame)];
}

const std::vector<Tick>& BrokerMarketSnapshot::recent_ticks() const {
  static const std::vector<Tick> empty;
  return ticks_ ? *ticks_ : empty;
}

bool BrokerMarketSnapshot::has_recent_ticks() const { return ticks_ != nullptr; }

void BrokerMarketSnapshot::set_recent_ticks(std::vector<Tick> ticks) {
  if (positions_[kTicksSlot] < 0) positions_[kTicksSlot] = static_cast<int>(fields_.size());
  fields_.erase("recent_ticks");
  ticks_ = std::make_shared<const std::vector<Tick>>(std::move(ticks));
}

std::string BrokerMarketSnapshot::symbol() const { return loose::text(field("symbol")); }
double BrokerMarketSnapshot::bid() const { return loose::number_or(field("bid"), 0.0); }
double BrokerMarketSnapshot::ask() const { return loose::number_or(field("ask"), 0.0); }

std::optional<double> BrokerMarketSnapshot::number(std::string_view key) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return std::nullopt;
  return loose::number(*it);
}

SymbolRules BrokerMarketSnapshot::symbol_rules() const { return SymbolRules::from_json(field("symbol_rules")); }

Json Bar::extra_fields() const {
  if (extra_json.empty()) return Json::object();
  try {
    Json fields = Json::parse(extra_json);
    if (fields.is_object()) return fields;
  } catch (const nlohmann::json::exception&) {
  }
  return Json::object();
}

Json bar_to_json(const Bar& bar) {
  Json row = Json::object();
  const Json extra = bar.extra_fields();
  auto next_extra = extra.begin();
  // Room for every key first: a row that grows one key at a time is moved four or five times.
  std::size_t keys = extra.size() + (bar.has_time_utc ? 2 : 0);
  if (bar.key_order != 0) {
    for (int i = 0; i < kOrderEntries && ((bar.key_order >> (4 * i)) & 0xF) != kSlotEnd; ++i) ++keys;
  } else {
    keys += 5 + std::popcount(static_cast<unsigned>(bar.present & (Bar::kVolume | Bar::kTickVolume | Bar::kRealVolume))) +
            (bar.delta ? 1 : 0) + (bar.delta_ratio ? 1 : 0);
  }
  loose::reserve_members(row, keys);
  // Order flow renders as it was written: an integer stays one, a fraction or a whole float too.
  auto flow_json = [](double value, bool whole) {
    if (!finite(value)) return Json(nullptr);
    return whole ? number_json(value) : Json(value);
  };
  auto write = [&](unsigned slot) {
    switch (slot) {
      case kSlotTime:
        row["time"] = bar.has_time_utc ? Json(bar.time) : number_json(bar.time_source);
        break;
      case kSlotOpen: row["open"] = number_json(bar.open); break;
      case kSlotHigh: row["high"] = number_json(bar.high); break;
      case kSlotLow: row["low"] = number_json(bar.low); break;
      case kSlotClose: row["close"] = number_json(bar.close); break;
      case kSlotVolume: row["volume"] = number_json(bar.volume); break;
      case kSlotTickVolume: row["tick_volume"] = number_json(bar.tick_volume); break;
      case kSlotRealVolume: row["real_volume"] = number_json(bar.real_volume); break;
      case kSlotDelta: row["delta"] = flow_json(bar.delta.value_or(Bar::kMissing), bar.present & Bar::kWholeDelta); break;
      case kSlotDeltaRatio:
        row["delta_ratio"] = flow_json(bar.delta_ratio.value_or(Bar::kMissing), bar.present & Bar::kWholeDeltaRatio);
        break;
      case kSlotExtra:
        if (next_extra != extra.end()) {
          row[next_extra.key()] = next_extra.value();
          ++next_extra;
        }
        break;
      default:
        break;
    }
  };
  if (bar.key_order != 0) {
    for (int i = 0; i < kOrderEntries; ++i) {
      const auto slot = static_cast<unsigned>((bar.key_order >> (4 * i)) & 0xF);
      if (slot == kSlotEnd) break;
      write(slot);
    }
  } else {
    if (bar.has_time_utc || (bar.present & Bar::kTime)) write(kSlotTime);
    for (unsigned slot : {kSlotOpen, kSlotHigh, kSlotLow, kSlotClose}) write(slot);
    if (bar.present & Bar::kVolume) write(kSlotVolume);
    if (bar.present & Bar::kTickVolume) write(kSlotTickVolume);
    if (bar.present & Bar::kRealVolume) write(kSlotRealVolume);
    if (bar.delta) write(kSlotDelta);
    if (bar.delta_ratio) write(kSlotDeltaRatio);
  }
  // Other keys that found no place of their own (repeated names in the file) go last.
  while (next_extra != extra.end()) write(kSlotExtra);
  if (bar.has_time_utc) {
    row["time_utc"] = bar.time;
    row["time_source"] = number_json(bar.time_source);
  }
  return row;
}

Json BrokerMarketSnapshot::to_json() const {
  auto slot_json = [&](size_t slot) {
    Json list = Json::array();
    if (slot == static_cast<size_t>(kTicksSlot)) {
      for (const Tick& tick : recent_ticks()) {
        list.push_back(Json{{"time_msc", tick.time_msc}, {"bid", number_json(tick.bid)}, {"ask", number_json(tick.ask)}});
      }
    } else {
      for (const Bar& bar : *bars_[slot]) list.push_back(bar_to_json(bar));
    }
    return list;
  };
  auto present = [&](size_t slot) {
    return slot == static_cast<size_t>(kTicksSlot) ? ticks_ != nullptr : bars_[slot] != nullptr;
  };
  auto slot_key = [&](size_t slot) {
    return slot == static_cast<size_t>(kTicksSlot) ? std::string("recent_ticks") : std::string(kFrameKeys[slot]);
  };
  Json out = Json::object();
  int index = 0;
  auto emit_slots_at = [&](int position, bool at_end) {
    for (size_t slot = 0; slot < positions_.size(); ++slot) {
      if (!present(slot)) continue;
      if (positions_[slot] == position || (at_end && positions_[slot] > position)) out[slot_key(slot)] = slot_json(slot);
    }
  };
  for (const auto& [key, value] : fields_.items()) {
    emit_slots_at(index, false);
    out[key] = value;
    ++index;
  }
  emit_slots_at(index, true);
  return out;
}

// ---- MarketParser ------------------------------------------------------------------------------

struct MarketParser::Impl {
  simdjson::dom::parser parser;
};

MarketParser::MarketParser() : impl_(std::make_unique<Impl>()) {}
MarketParser::~MarketParser() = default;

BrokerMarketSnapshot MarketParser::parse(const std::string& text) {
  simdjson::dom::element root;
  simdjson::error_code error;
  if (std::string_view(text).substr(0, kBom.size()) == kBom) {
    const std::string stripped = text.substr(kBom.size());
    error = impl_->parser.parse(stripped).get(root);
  } else {
    error = impl_->parser.parse(text).get(root);
  }
  if (error) throw JsonParseError(std::string("invalid JSON: ") + simdjson::error_message(error));
  if (!root.is_object()) throw TypeError("market.json is not an object");

  BrokerMarketSnapshot snapshot;
  int index = 0;
  for (simdjson::dom::key_value_pair field : simdjson::dom::object(root)) {
    const std::string_view key = field.key;
    if (field.value.is_array()) {
      if (auto frame = timeframe_from_key(key)) {
        const auto slot = static_cast<size_t>(*frame);
        snapshot.bars_[slot] = std::make_shared<BarSeries>(parse_bars(simdjson::dom::array(field.value)));
        snapshot.own_series_ |= static_cast<std::uint8_t>(1u << slot);
        if (snapshot.positions_[slot] < 0) snapshot.positions_[slot] = index;
        continue;
      }
      if (key == "recent_ticks") {
        snapshot.ticks_ = std::make_shared<const std::vector<Tick>>(parse_ticks(simdjson::dom::array(field.value)));
        if (snapshot.positions_[BrokerMarketSnapshot::kTicksSlot] < 0) {
          snapshot.positions_[BrokerMarketSnapshot::kTicksSlot] = index;
        }
        continue;
      }
    }
    const std::string name(key);
    if (!snapshot.fields_.contains(name)) ++index;
    snapshot.fields_[name] = element_json(field.value);
  }
  return snapshot;
}

// ---- Bar times ---------------------------------------------------------------------------------

double time_value_seconds(double value) {
  while (value > 10'000'000'000.0) value /= 1000.0;
  return value;
}

std::int64_t declared_broker_offset(const BrokerMarketSnapshot& raw) {
  const Json& fields = raw.fields();
  Json value = nullptr;
  if (auto it = fields.find("broker_utc_offset_seconds"); it != fields.end() && !it->is_null()) {
    value = *it;
  } else if (auto tn = fields.find("time_normalization"); tn != fields.end() && tn->is_object()) {
    value = tn->value("broker_utc_offset_seconds", Json(nullptr));
  }
  auto offset = loose::number(value);
  if (!offset || !finite(*offset)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::trunc(*offset), -86400.0, 86400.0));
}

std::optional<std::int64_t> inferred_broker_offset(const BrokerMarketSnapshot& raw, double now) {
  const auto newest = newest_m1_seconds(raw);
  if (!newest) return std::nullopt;
  const double d = *newest - now;
  if (std::fabs(d) < 120.0 || std::fabs(d) > 50400.0) return std::nullopt;
  const double hour = nearest_hour(d);
  if (std::fabs(d - hour) > 1200.0) return std::nullopt;
  if (!age_plausible(hour - d)) return std::nullopt;
  return static_cast<std::int64_t>(hour);
}

std::int64_t broker_utc_offset(const BrokerMarketSnapshot& raw, double now) {
  const std::int64_t declared = declared_broker_offset(raw);
  std::int64_t offset = declared;
  const auto newest = newest_m1_seconds(raw);
  if (auto inferred = inferred_broker_offset(raw, now); inferred && newest) {
    const double d = *newest - now;
    const double inferred_age = static_cast<double>(*inferred) - d;
    const double declared_age = static_cast<double>(declared) - d;
    const bool declared_wrong = std::llabs(*inferred - declared) >= 1800 && age_plausible(inferred_age) &&
                                (declared_age < -120.0 || declared_age > 1800.0);
    if (declared == 0 || declared_wrong) offset = *inferred;
  }
  if (offset == 0 && newest) {
    const double d = *newest - now;
    if (std::fabs(d) > 120.0 && std::fabs(d) < 86400.0 && std::fabs(d - nearest_hour(d)) <= 1200.0) {
      offset = static_cast<std::int64_t>(nearest_hour(d));
    }
  }
  return offset;
}

namespace {
void convert_series(BarSeries& bars, std::int64_t offset) {
  for (Bar& bar : bars) {
    if (!(bar.present & Bar::kTime) || !finite(bar.time_source) || bar.time_source <= 0.0) continue;
    bar.time = truncated(time_value_seconds(bar.time_source) - static_cast<double>(offset));
    bar.has_time_utc = true;
  }
}
}  // namespace

BrokerMarketSnapshot convert_bar_times(const BrokerMarketSnapshot& raw, std::int64_t offset) {
  return convert_bar_times(BrokerMarketSnapshot(raw), offset);
}

BrokerMarketSnapshot convert_bar_times(BrokerMarketSnapshot&& raw, std::int64_t offset) {
  BrokerMarketSnapshot out = std::move(raw);
  for (Timeframe frame : kTimeframes) {
    if (!out.has_bars(frame)) continue;
    const auto slot = static_cast<size_t>(frame);
    std::shared_ptr<const BarSeries>& series = out.bars_[slot];
    if ((out.own_series_ & (1u << slot)) && series.use_count() == 1) {
      // Made as a mutable series by this snapshot and referenced nowhere else: only a fresh parse
      // that no other thread has seen comes here.
      convert_series(const_cast<BarSeries&>(*series), offset);
      out.fields_.erase(std::string(timeframe_key(frame)));  // as set_bars does: the list wins
      continue;
    }
    BarSeries bars = *series;
    convert_series(bars, offset);
    out.set_bars(frame, std::move(bars));
  }
  return out;
}

void add_market_clock_fields(BrokerMarketSnapshot& snapshot, std::int64_t offset, double now, double file_age) {
  Json& fields = snapshot.fields();
  const auto now_whole = static_cast<std::int64_t>(std::floor(now));
  fields["quote_age_seconds"] = std::max(0.0, file_age);
  const BarSeries& m1 = snapshot.m1();
  if (!m1.empty() && m1.back().time > 0) {
    const std::int64_t t = m1.back().time;
    const std::int64_t difference = now_whole - t;
    fields["latest_bar_age_seconds"] = difference < -120 ? std::int64_t{999999} : std::max<std::int64_t>(difference, 0);
    fields["bar_clock_skew_seconds"] = std::llabs(difference) > 120 ? difference : std::int64_t{0};
    fields["latest_bar_time_utc"] = t;
    fields["latest_bar_time_beijing"] = beijing_iso_text(from_epoch_seconds(static_cast<double>(t)));
  }
  fields["time_normalization"] = Json{{"source", offset != 0 ? "broker_server_epoch" : "utc_epoch"},
                                      {"broker_utc_offset_seconds", offset},
                                      {"heartbeat_utc", now_whole}};
  double published = 0.0;
  for (const char* key : {"timestamp", "timestamp_utc"}) {
    if (auto value = snapshot.number(key); value && finite(*value) && *value > 0.0) {
      published = time_value_seconds(*value);
      break;
    }
  }
  std::int64_t skew = 0;
  if (published > 0.0) {
    skew = truncated(published - now);
    if (std::llabs(skew) <= 120) skew = 0;
  }
  fields["bridge_timestamp_skew_seconds"] = skew;
  if (!fields.contains("source")) fields["source"] = "MT5 Broker";
}

BrokerMarketSnapshot normalize_market_snapshot(const BrokerMarketSnapshot& raw, double now, double file_age) {
  const std::int64_t offset = broker_utc_offset(raw, now);
  BrokerMarketSnapshot snapshot = convert_bar_times(raw, offset);
  add_market_clock_fields(snapshot, offset, now, file_age);
  return snapshot;
}

// ---- Freshness ---------------------------------------------------------------------------------

bool market_is_usable(const BrokerMarketSnapshot& snapshot, double file_age) {
  if (!(file_age <= kMarketMaxFileAgeSeconds)) return false;
  if (!loose::truthy(snapshot.field("symbol"))) return false;
  for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15, Timeframe::kH1}) {
    if (snapshot.bars(frame).empty()) return false;
  }
  return true;
}

bool has_executable_quote(const BrokerMarketSnapshot& snapshot, std::string_view expected_symbol) {
  if (loose::lower(snapshot.symbol()) != loose::lower(expected_symbol)) return false;
  const auto bid = snapshot.number("bid");
  const auto ask = snapshot.number("ask");
  std::optional<double> age = 999.0;
  if (snapshot.fields().contains("quote_age_seconds")) age = snapshot.number("quote_age_seconds");
  if (!bid || !ask || !age) return false;
  return *bid > 0.0 && *ask >= *bid && *age <= kTradeQuoteMaxAgeSeconds;
}

}  // namespace brightloom
