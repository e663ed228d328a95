#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/bridge/market_snapshot_internal.h"

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"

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

// element_number for what is not a number.
double other_element_number(simdjson::dom::element element) {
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

inline double element_number(simdjson::dom::element element) {
  double number;
  if (element.get_double().get(number) == simdjson::SUCCESS) [[likely]] return number;  // any JSON number
  return other_element_number(element);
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

std::int64_t truncated(double value) { return detail::truncated_seconds(value); }

// A short text built in place (a bar's other keys): no allocation until it outgrows its room.
class TextBuffer {
 public:
  void clear() {
    size_ = 0;
    spilled_ = false;
  }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return spilled_ ? std::string_view(spill_) : std::string_view(room_, size_); }
  void append(char c) {
    if (!spilled_ && size_ < kRoom) [[likely]] {
      room_[size_++] = c;
      return;
    }
    append_spilled(std::string_view(&c, 1));
  }
  void append(std::string_view text) {
    if (!spilled_ && kRoom - size_ >= text.size()) [[likely]] {
      std::memcpy(room_ + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    append_spilled(text);
  }

 private:
  static constexpr std::size_t kRoom = 240;
  void append_spilled(std::string_view text) {
    if (!spilled_) {
      spill_.assign(room_, size_);
      spilled_ = true;
    }
    spill_ += text;
    size_ = spill_.size();
  }
  char room_[kRoom];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string spill_;
};

// `"key":` with the key escaped as JSON text requires.
void append_json_key(TextBuffer& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  if (std::none_of(key.begin(), key.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
    out.append(key);
    out.append(std::string_view("\":"));
    return;
  }
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.append('\\');
      out.append(c);
    } else if (byte < 0x20) {
      out.append(std::string_view("\\u00"));
      out.append(kHex[byte >> 4]);
      out.append(kHex[byte & 0x0f]);
    } else {
      out.append(c);
    }
  }
  out.append(std::string_view("\":"));
}

// The value as compact JSON text; numbers and literals without a temporary string.
void append_json_value(TextBuffer& out, simdjson::dom::element value) {
  char buffer[32];
  std::to_chars_result written{buffer, std::errc()};
  const simdjson::dom::element_type type = value.type();
  switch (type) {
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
      out.append(bool(value) ? std::string_view("true") : std::string_view("false"));
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      out.append(std::string_view("null"));
      return;
    default:
      out.append(simdjson::to_string(value));
      return;
  }
  if (written.ec != std::errc()) {
    out.append(simdjson::to_string(value));
    return;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  out.append(text);
  // A whole float must read back as a float, as it was written.
  if (type == simdjson::dom::element_type::DOUBLE && text.find_first_of(".e") == std::string_view::npos) {
    out.append(std::string_view(".0"));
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

void parse_bar(simdjson::dom::element row, Bar& bar, TextBuffer& extra) {
  if (!row.is_object()) return;
  extra.clear();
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
        extra.append(extra.empty() ? '{' : ',');
        append_json_key(extra, key);
        append_json_value(extra, field.value);
        break;
    }
  }
  if (!extra.empty()) {
    extra.append('}');
    bar.extra_json.assign(extra.view());
  }
  bar.key_order = order.value();
  bar.time = truncated(bar.time_source);
}

// ---- Bar rows read straight from the parsed document's tape ------------------------------------
//
// simdjson's DOM keeps a document as a tape (its doc/tape.md): one 64-bit word a value, the type
// character in the top byte; a number's value in the word after it; a string's (or key's) payload
// an offset into the string buffer, where a 32-bit length precedes the bytes; an object's payload
// the index just past its closing word and, above bit 32, its number of fields. A row whose values
// are all numbers, booleans or nulls is read from there: the same bar parse_bar makes, at a
// fraction of the cost of the DOM's accessors. Any other row goes through parse_bar.
class Tape {
 public:
  explicit Tape(const simdjson::dom::document& doc) : words_(doc.tape.get()), strings_(doc.string_buf.get()) {}

  static char type_of(std::uint64_t word) { return static_cast<char>(word >> 56); }
  static std::uint64_t payload_of(std::uint64_t word) { return word & simdjson::internal::JSON_VALUE_MASK; }
  char type(std::size_t index) const { return type_of(words_[index]); }
  const std::uint64_t* words() const { return words_; }
  const std::uint8_t* strings() const { return strings_; }
  std::uint64_t word(std::size_t index) const { return words_[index]; }
  // The index just past the value at `index`.
  std::size_t after(std::size_t index) const {
    const std::uint64_t word = words_[index];
    switch (type_of(word)) {
      case '[':
      case '{': return static_cast<std::uint32_t>(word);
      case 'l':
      case 'u':
      case 'd': return index + 2;
      default: return index + 1;
    }
  }
  std::string_view string(std::size_t index) const {
    const std::uint8_t* at = strings_ + payload_of(words_[index]);
    std::uint32_t length;
    std::memcpy(&length, at, sizeof(length));
    return {reinterpret_cast<const char*>(at + sizeof(length)), length};
  }
  // Whether the array at `index` is the one the DOM gives as `rows` (a check of the walk).
  bool holds(std::size_t index, simdjson::dom::array rows) const {
    return type(index) == '[' && static_cast<std::uint32_t>(words_[index]) - index == rows.number_of_slots();
  }

 private:
  const std::uint64_t* words_;
  const std::uint8_t* strings_;
};

// A scalar of the tape: its number as element_number reads it. `value` is the word after a number's.
inline double tape_number(char type, std::uint64_t value) {
  if (type == 'd') return std::bit_cast<double>(value);
  if (type == 'l') return static_cast<double>(static_cast<std::int64_t>(value));
  if (type == 'u') return static_cast<double>(value);
  if (type == 't') return 1.0;
  if (type == 'f') return 0.0;
  return Bar::kMissing;
}

// Writes the scalar's JSON text as append_json_value does at `out`, which has room for
// kMaxScalarText bytes; returns the number written.
constexpr std::size_t kMaxScalarText = 32;
inline std::size_t write_tape_scalar(char* out, char type, std::uint64_t value) {
  char* const end = out + kMaxScalarText;
  if (type == 'l') return static_cast<std::size_t>(std::to_chars(out, end, static_cast<std::int64_t>(value)).ptr - out);
  if (type == 'u') return static_cast<std::size_t>(std::to_chars(out, end, value).ptr - out);
  if (type == 'd') {
    // 24 characters at most ("-1.7976931348623157e+308"), so there is room for ".0".
    char* const written = std::to_chars(out, end - 2, std::bit_cast<double>(value)).ptr;
    const auto size = static_cast<std::size_t>(written - out);
    if (std::string_view(out, size).find_first_of(".e") != std::string_view::npos) return size;
    written[0] = '.';
    written[1] = '0';
    return size + 2;
  }
  const std::string_view text = type == 't' ? "true" : type == 'f' ? "false" : "null";
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

// Whether `size` bytes at `a` and `b` are the same (short texts: no call).
inline bool same_bytes(const std::uint8_t* a, const char* b, std::size_t size) {
#if defined(__SSE2__)
  if (size < 16) return std::memcmp(a, b, size) == 0;
  auto load = [](const void* at) { return _mm_loadu_si128(static_cast<const __m128i*>(at)); };
  __m128i differ = _mm_setzero_si128();
  for (std::size_t at = 0; at + 16 <= size; at += 16) differ = _mm_or_si128(differ, _mm_xor_si128(load(a + at), load(b + at)));
  // The last 16 bytes, overlapping what came before.
  differ = _mm_or_si128(differ, _mm_xor_si128(load(a + size - 16), load(b + size - 16)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
#else
  return std::memcmp(a, b, size) == 0;
#endif
}

bool is_tape_scalar(char type) {
  return type == 'd' || type == 'l' || type == 'u' || type == 't' || type == 'f' || type == 'n';
}
bool is_tape_number(char type) { return type == 'd' || type == 'l' || type == 'u'; }

// What a row read from the tape gives, before it becomes a bar. `numbers` is indexed by KeySlot.
struct RowValues {
  std::array<double, kSlotExtra + 1> numbers;  // the last place takes the other keys' numbers, unread
  std::uint8_t present = 0;
  bool has_delta = false;
  bool has_delta_ratio = false;
  std::uint64_t key_order = 0;

  RowValues() {
    numbers.fill(Bar::kMissing);
    numbers[kSlotVolume] = numbers[kSlotTickVolume] = numbers[kSlotRealVolume] = 0.0;
  }
  // One field of the row, as parse_bar reads it.
  void set(KeySlot slot, double number, bool whole) {
    numbers[slot] = number;
    switch (slot) {
      case kSlotTime: present |= Bar::kTime; break;
      case kSlotVolume: present |= Bar::kVolume; break;
      case kSlotTickVolume: present |= Bar::kTickVolume; break;
      case kSlotRealVolume: present |= Bar::kRealVolume; break;
      case kSlotDelta:
        has_delta = true;
        if (whole) present |= Bar::kWholeDelta;
        break;
      case kSlotDeltaRatio:
        has_delta_ratio = true;
        if (whole) present |= Bar::kWholeDeltaRatio;
        break;
      default: break;
    }
  }
};

// Fills a bar list, in place of the bars it held when it comes from an earlier parse: those are
// overwritten whole (no bar destroyed and made anew); what is left of them at the end goes.
class BarWriter {
 public:
  BarWriter(BarSeries& bars, std::size_t rows) : bars_(bars) {
    if (bars_.capacity() < rows) {
      bars_.clear();
      bars_.reserve(rows);
    }
    size_ = bars_.size();
  }
  // The row's bar; `extra`: the other keys' JSON text. Every member of the bar is written.
  void append(const RowValues& row, std::string_view extra) {
    // A recycled bar is overwritten member by member, here and in RowShape::append_if_same: a
    // member either of them missed would carry the value of an earlier parse.
    static_assert(sizeof(Bar) == 152, "a member added to Bar must be written here and in RowShape::append_if_same");
    const double time_source = row.numbers[kSlotTime];
    Bar& bar = next();
    ++filled_;
    bar.time = truncated(time_source);
    bar.open = row.numbers[kSlotOpen];
    bar.high = row.numbers[kSlotHigh];
    bar.low = row.numbers[kSlotLow];
    bar.close = row.numbers[kSlotClose];
    bar.volume = row.numbers[kSlotVolume];
    bar.tick_volume = row.numbers[kSlotTickVolume];
    bar.real_volume = row.numbers[kSlotRealVolume];
    bar.time_source = time_source;
    if (row.has_delta) bar.delta = row.numbers[kSlotDelta];
    else bar.delta.reset();
    if (row.has_delta_ratio) bar.delta_ratio = row.numbers[kSlotDeltaRatio];
    else bar.delta_ratio.reset();
    if (extra.empty()) {
      bar.extra_json.clear();
    } else if (bar.extra_json.size() == extra.size()) {
      std::memcpy(bar.extra_json.data(), extra.data(), extra.size());  // the common case: no call
    } else {
      bar.extra_json.assign(extra.data(), extra.size());
    }
    bar.key_order = row.key_order;
    bar.has_time_utc = false;
    bar.present = row.present;
  }
  // The place of the next bar, for a writer that fills it whole; counted only by commit().
  Bar& next() {
    if (filled_ == size_) {
      bars_.emplace_back();
      ++size_;
    }
    return bars_[filled_];
  }
  void commit() { ++filled_; }
  // A bar as Bar() makes it, for parse_bar.
  Bar& append_default() {
    Bar& bar = next();
    ++filled_;
    bar = Bar();
    return bar;
  }
  // The bars after the last appended go.
  void finish() { bars_.erase(bars_.begin() + static_cast<std::ptrdiff_t>(filled_), bars_.end()); }

 private:
  BarSeries& bars_;
  std::size_t size_ = 0;    // bars_.size()
  std::size_t filled_ = 0;  // the bars written
};

// `text` into `out`: in place, without a call, when `out` holds a text of the same short size.
inline void store_text(std::string& out, const char* text, std::size_t size) {
  if (size == 0) {
    out.clear();
  } else if (out.size() != size) {
    out.assign(text, size);
  } else if (size >= 8 && size <= 16) {
    std::memcpy(out.data(), text, 8);  // two copies that meet or overlap, both inside the text
    std::memcpy(out.data() + size - 8, text + size - 8, 8);
  } else {
    std::memcpy(out.data(), text, size);
  }
}

// write_tape_scalar, with the small whole numbers (a spread, a count) written in line.
inline std::size_t write_tape_scalar_fast(char* out, char type, std::uint64_t value) {
  if (type == 'l' && value < 100) {
    if (value < 10) {
      out[0] = static_cast<char>('0' + value);
      return 1;
    }
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return 2;
  }
  return write_tape_scalar(out, type, value);
}

// The member a plain number of a row goes to.
double Bar::*plain_member(KeySlot slot) {
  switch (slot) {
    case kSlotTime: return &Bar::time_source;
    case kSlotOpen: return &Bar::open;
    case kSlotHigh: return &Bar::high;
    case kSlotLow: return &Bar::low;
    case kSlotClose: return &Bar::close;
    case kSlotVolume: return &Bar::volume;
    case kSlotTickVolume: return &Bar::tick_volume;
    default: return &Bar::real_volume;
  }
}
constexpr std::array<KeySlot, 8> kPlainSlots = {kSlotTime,   kSlotOpen,   kSlotHigh,      kSlotLow,
                                                kSlotClose,  kSlotVolume, kSlotTickVolume, kSlotRealVolume};

// The keys of a row read from the tape, for the rows after it that repeat them: those are checked
// against it and read straight into their bar, without looking their keys up. A row matches when
// its tape words have the same types at the same places, its keys lie at the same distances in the
// string buffer and the bytes there (each key's length and text) are the same.
class RowShape {
 public:
  static constexpr std::size_t kMaxFields = 24;
  static constexpr std::size_t kMaxKeyBytes = 320;
  static constexpr std::size_t kMaxPrefixBytes = 320;
  static constexpr std::size_t kPrefixCopy = 32;  // bytes copied at once for a short prefix

  bool valid() const { return valid_; }
  void forget() { valid_ = false; }
  // The tape words of a row of this shape, from its '{' to past its '}'.
  std::size_t row_words() const { return static_cast<std::uint32_t>(open_word_); }

  // Records the row at `index` that was just read with `values` (a row of scalars only).
  void learn(const Tape& tape, std::size_t index, const RowValues& values) {
    valid_ = false;
    doubles_.clear();
    wholes_.clear();
    others_.clear();
    flows_.clear();
    extras_.clear();
    absent_.clear();
    const std::uint64_t open_word = tape.word(index);
    const std::size_t end = static_cast<std::uint32_t>(open_word);
    std::size_t count = 0;
    std::size_t prefix_bytes = 0;
    std::uint64_t first_key = 0;
    std::uint64_t key_end = 0;
    unsigned seen = 0;  // the slots met, one bit each
    for (std::size_t at = index + 1; at + 1 < end; ++count) {
      if (count == kMaxFields) return;
      const std::uint64_t offset = Tape::payload_of(tape.word(at));
      if (count == 0) first_key = offset;
      if (offset < key_end) return;  // keys out of order in the buffer: no shape
      const std::string_view key = tape.string(at);
      key_end = offset + sizeof(std::uint32_t) + key.size();
      if (key_end - first_key > kMaxKeyBytes) return;
      const char type = tape.type(at + 1);
      const Check check{tape.word(at + 1), static_cast<std::uint32_t>(offset - first_key),
                        static_cast<std::uint16_t>(at - index), type};
      last_key_ = check.key;
      const KeySlot slot = slot_of(key);
      if (slot == kSlotExtra) {
        TextBuffer prefix;
        prefix.append(prefix_bytes == 0 ? '{' : ',');
        append_json_key(prefix, key);
        const std::string_view text = prefix.view();
        if (prefix_bytes + text.size() > kMaxPrefixBytes) return;
        std::memcpy(prefixes_ + prefix_bytes, text.data(), text.size());
        extras_.push(Extra{check, static_cast<std::uint16_t>(prefix_bytes), static_cast<std::uint16_t>(text.size())});
        prefix_bytes += text.size();
      } else {
        // A repeated key is read where it comes, the last one winning: such rows are left to the
        // reading without shape, which keeps that order.
        if (seen & (1u << slot)) return;
        seen |= 1u << slot;
        if (slot == kSlotDelta || slot == kSlotDeltaRatio) {
          flows_.push(Flow{check, slot == kSlotDelta ? &Bar::delta : &Bar::delta_ratio});
        } else if (type == 'd') {
          doubles_.push(Plain{check, plain_member(slot)});
        } else if (type == 'l') {
          wholes_.push(Plain{check, plain_member(slot)});
        } else {
          others_.push(Plain{check, plain_member(slot)});
        }
      }
      at = tape.after(at + 1);
    }
    count_ = count;
    for (KeySlot slot : kPlainSlots) {
      if (!(seen & (1u << slot))) absent_.push(Absent{plain_member(slot), values.numbers[slot]});
    }
    has_delta_ = values.has_delta;
    has_delta_ratio_ = values.has_delta_ratio;
    present_ = values.present;
    key_order_ = values.key_order;
    open_word_ = open_word - index;  // the payload's end index is relative to the row's own
    key_bytes_ = static_cast<std::size_t>(key_end - first_key);
    if (count > 0) {
      last_key_size_ = static_cast<std::uint32_t>(key_end - first_key - last_key_ - sizeof(std::uint32_t));
      std::memcpy(keys_, tape.strings() + first_key, key_bytes_);
    }
    valid_ = true;
  }

  // Appends the bar of the row at `index` and returns true when the row has this shape; otherwise
  // appends nothing (the place of the next bar may have been written to).
  bool append_if_same(const Tape& tape, std::size_t index, BarWriter& bars) const {
    const std::uint64_t* words = tape.words() + index;
    if (words[0] != open_word_ + index) return false;  // another type, length or number of fields
    Bar& bar = bars.next();
    // The values go straight into the bar as their words are checked; they count only if all match.
    // (The word after a value that is not a number is read too: the row's end comes after it.)
    if (count_ > 0) {
      const std::uint64_t first_key_word = words[1];  // the first key comes right after the '{'
      std::uint64_t differ = 0;
      auto check = [&](const Check& field) {
        differ |= words[field.at] ^ (first_key_word + field.key);
        differ |= words[field.at + 1] ^ field.type_word;
      };
      for (const Plain& plain : doubles_) {
        check(plain.check);
        bar.*plain.member = std::bit_cast<double>(words[plain.check.at + 2]);
      }
      for (const Plain& plain : wholes_) {
        check(plain.check);
        bar.*plain.member = static_cast<double>(static_cast<std::int64_t>(words[plain.check.at + 2]));
      }
      for (const Plain& plain : others_) {
        check(plain.check);
        bar.*plain.member = tape_number(plain.check.type, words[plain.check.at + 2]);
      }
      for (const Flow& flow : flows_) {
        check(flow.check);
        bar.*flow.member = tape_number(flow.check.type, words[flow.check.at + 2]);
      }
      for (const Extra& other : extras_) check(other.check);
      // Only a row whose words all match has its last key where this shape's is; then its length,
      // and only then are the bytes compared known to lie within this row's keys.
      if (differ != 0) return false;
      const std::uint8_t* keys = tape.strings() + Tape::payload_of(first_key_word);
      std::uint32_t last_key_size;
      std::memcpy(&last_key_size, keys + last_key_, sizeof(last_key_size));
      if (last_key_size != last_key_size_ || !same_bytes(keys, keys_, key_bytes_)) return false;
    }
    for (const Absent& absent : absent_) bar.*absent.member = absent.value;
    if (!has_delta_) bar.delta.reset();
    if (!has_delta_ratio_) bar.delta_ratio.reset();
    char extra[kMaxPrefixBytes + kMaxFields * kMaxScalarText + kPrefixCopy + 1];
    std::size_t extra_size = 0;
    for (const Extra& other : extras_) {
      if (other.prefix_size <= kPrefixCopy) {
        std::memcpy(extra + extra_size, prefixes_ + other.prefix_at, kPrefixCopy);
      } else {
        std::memcpy(extra + extra_size, prefixes_ + other.prefix_at, other.prefix_size);
      }
      extra_size += other.prefix_size;
      extra_size += write_tape_scalar_fast(extra + extra_size, other.check.type, words[other.check.at + 2]);
    }
    if (extra_size != 0) extra[extra_size++] = '}';
    store_text(bar.extra_json, extra, extra_size);
    bar.time = truncated(bar.time_source);
    bar.key_order = key_order_;
    bar.has_time_utc = false;
    bar.present = present_;
    bars.commit();
    return true;
  }

 private:
  struct Check {  // what a field of a matching row has
    std::uint64_t type_word;  // the value's tape word
    std::uint32_t key;        // the key's offset in the string buffer, counted from the first key's
    std::uint16_t at;         // the key's word, counted from the row's '{'
    char type;                // the value's tape type
  };
  struct Plain {  // a price, volume or time
    Check check;
    double Bar::*member;
  };
  struct Flow {  // delta or delta_ratio
    Check check;
    std::optional<double> Bar::*member;
  };
  struct Extra {  // another key, kept as text
    Check check;
    std::uint16_t prefix_at;  // its `{"key":` or `,"key":` in prefixes_
    std::uint16_t prefix_size;
  };
  struct Absent {  // a plain member the row lacks, with the value Bar() gives it
    double Bar::*member;
    double value;
  };
  // A few entries in place.
  template <typename T, std::size_t N>
  class List {
   public:
    void clear() { size_ = 0; }
    void push(const T& item) { items_[size_++] = item; }
    const T* begin() const { return items_.data(); }
    const T* end() const { return items_.data() + size_; }

   private:
    std::array<T, N> items_{};
    std::size_t size_ = 0;
  };

  bool valid_ = false;
  bool has_delta_ = false;
  bool has_delta_ratio_ = false;
  std::uint8_t present_ = 0;
  std::uint64_t key_order_ = 0;
  std::size_t count_ = 0;
  std::uint64_t open_word_ = 0;
  std::size_t key_bytes_ = 0;  // from the first key's length to the last key's last byte
  std::uint32_t last_key_ = 0;  // the last key's offset, counted from the first key's
  std::uint32_t last_key_size_ = 0;
  List<Plain, kMaxFields> doubles_;  // values written as floats
  List<Plain, kMaxFields> wholes_;   // as integers
  List<Plain, kMaxFields> others_;   // as booleans, nulls or integers beyond int64
  List<Flow, 2> flows_;
  List<Extra, kMaxFields> extras_;
  List<Absent, kPlainSlots.size()> absent_;
  char keys_[kMaxKeyBytes];
  char prefixes_[kMaxPrefixBytes + kPrefixCopy] = {};
};

// Appends the bar of the object row at `index` and returns true; false (nothing appended) when the
// row holds anything but numbers, booleans and nulls. A row read here becomes `shape`.
bool append_tape_row(const Tape& tape, std::size_t index, BarWriter& bars, TextBuffer& extra, RowShape& shape) {
  const std::uint64_t open_word = tape.word(index);
  if (Tape::type_of(open_word) != '{') return false;
  const std::size_t end = static_cast<std::uint32_t>(open_word) - 1;  // the row's closing word
  RowValues values;
  KeyOrder order;
  extra.clear();
  for (std::size_t at = index + 1; at < end;) {
    const char type = tape.type(at + 1);
    if (!is_tape_scalar(type)) return false;  // a text, list or object: parse_bar reads it
    const std::uint64_t value = is_tape_number(type) ? tape.word(at + 2) : 0;
    const std::string_view key = tape.string(at);
    const KeySlot slot = slot_of(key);
    order.add(slot);
    if (slot == kSlotExtra) {
      extra.append(extra.empty() ? '{' : ',');
      append_json_key(extra, key);
      char text[kMaxScalarText];
      extra.append(std::string_view(text, write_tape_scalar(text, type, value)));
    } else {
      values.set(slot, tape_number(type, value), type == 'l' || type == 'u');
    }
    at = is_tape_number(type) ? at + 3 : at + 2;
  }
  if (!extra.empty()) extra.append('}');
  values.key_order = order.value();
  bars.append(values, extra.view());
  shape.learn(tape, index, values);
  return true;
}

// Bar lists of earlier parses, handed back by their last owner (on any thread) for the next parse
// to fill again: overwriting a list's bars costs less than destroying them and making new ones.
class SeriesBin {
 public:
  static constexpr std::size_t kKeep = 12;  // two snapshots' lists
  static constexpr std::size_t kMaxKeptBars = 1 << 14;  // a list of a rare huge file is not kept
  SeriesBin() { spare_.reserve(kKeep); }

  std::unique_ptr<BarSeries> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<BarSeries> series = std::move(spare_.back());
        spare_.pop_back();
        return series;
      }
    }
    return std::make_unique<BarSeries>();
  }
  // Takes the list back; when the bin is full it is destroyed. Never throws.
  void give_back(std::unique_ptr<BarSeries> series) noexcept {
    if (series->capacity() > kMaxKeptBars) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() < kKeep) spare_.push_back(std::move(series));  // within the reserved room
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<BarSeries>> spare_;
};

// The deleter of a parsed list: back to the bin of the parser that made it.
struct ReturnToBin {
  std::shared_ptr<SeriesBin> bin;
  void operator()(BarSeries* series) const noexcept { bin->give_back(std::unique_ptr<BarSeries>(series)); }
};

// The rows of a bar list into `bars`; `tape` is null when the list's place on the tape is not known.
void parse_bars(simdjson::dom::array rows, const Tape* tape, std::size_t list_index, RowShape& shape, BarSeries& bars) {
  BarWriter writer(bars, rows.size());
  TextBuffer extra;
  if (tape == nullptr) {
    for (simdjson::dom::element row : rows) parse_bar(row, writer.append_default(), extra);
    writer.finish();
    return;
  }
  // The rows are walked on the tape; the DOM's walk follows only as far as a row that needs it.
  auto dom_row = rows.begin();
  std::size_t dom_index = 0;
  const std::size_t end = static_cast<std::uint32_t>(tape->word(list_index)) - 1;  // the list's ']'
  for (std::size_t index = list_index + 1, row = 0; index < end; ++row) {
    if (shape.valid() && shape.append_if_same(*tape, index, writer)) {
      index += shape.row_words();  // known without reading the row's first word again
      continue;
    }
    if (!append_tape_row(*tape, index, writer, extra, shape)) {
      shape.forget();
      for (; dom_index < row; ++dom_index) ++dom_row;
      parse_bar(*dom_row, writer.append_default(), extra);
    }
    index = tape->after(index);
  }
  writer.finish();
}

// The tick of a row as parse_ticks reads it with the DOM, or false when a value of the row is not
// a scalar (a text is read as loose::number reads it: the DOM reading does that).
bool tape_tick(const Tape& tape, std::size_t index, Tick& tick) {
  const std::uint64_t open_word = tape.word(index);
  if (Tape::type_of(open_word) != '{') return false;
  const std::size_t end = static_cast<std::uint32_t>(open_word) - 1;
  for (std::size_t at = index + 1; at < end;) {
    const char type = tape.type(at + 1);
    if (!is_tape_scalar(type)) return false;
    const bool number = is_tape_number(type);
    const double value = tape_number(type, number ? tape.word(at + 2) : 0);
    const std::string_view key = tape.string(at);
    if (key == "time_msc") tick.time_msc = truncated(value);
    else if (key == "bid") tick.bid = value;
    else if (key == "ask") tick.ask = value;
    at += number ? 3 : 2;
  }
  return true;
}

// `tape` is null when the list's place on the tape is not known.
std::vector<Tick> parse_ticks(simdjson::dom::array rows, const Tape* tape, std::size_t list_index) {
  std::vector<Tick> ticks;
  ticks.reserve(rows.size());
  std::size_t index = list_index + 1;
  for (simdjson::dom::element row : rows) {
    Tick tick;
    if (tape == nullptr || !tape_tick(*tape, index, tick)) {
      tick = Tick();
      if (row.is_object()) {
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(row)) {
          if (field.key == "time_msc") tick.time_msc = truncated(element_number(field.value));
          else if (field.key == "bid") tick.bid = element_number(field.value);
          else if (field.key == "ask") tick.ask = element_number(field.value);
        }
      }
    }
    ticks.push_back(tick);
    if (tape != nullptr) index = tape->after(index);
  }
  return ticks;
}

// A number as JSON: an integer when it is whole, null when not finite.
Json number_json(double value) {
  if (!finite(value)) return nullptr;
  if (value == std::trunc(value) && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace

std::string_view timeframe_key(Timeframe frame) { return kFrameKeys[static_cast<size_t>(frame)]; }

std::optional<Timeframe> timeframe_from_key(std::string_view key) {
  for (size_t i = 0; i < kFrameKeys.size(); ++i) {
    if (kFrameKeys[i] == key) return kTimeframes[i];
  }
  return std::nullopt;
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
  std::shared_ptr<SeriesBin> bin = std::make_shared<SeriesBin>();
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
  // The root object's '{' is the tape's second word; its first key the third. `key_index` follows
  // the DOM's walk over the root's fields on the tape.
  const Tape tape(impl_->parser.doc);
  const bool tape_known = tape.type(1) == '{';
  RowShape shape;  // shared by the lists: their rows mostly have the same keys
  std::size_t key_index = 2;
  int index = 0;
  for (simdjson::dom::key_value_pair field : simdjson::dom::object(root)) {
    const std::string_view key = field.key;
    const std::size_t value_index = key_index + 1;
    if (tape_known) key_index = tape.after(value_index);
    if (field.value.is_array()) {
      if (auto frame = timeframe_from_key(key)) {
        const auto slot = static_cast<size_t>(*frame);
        const simdjson::dom::array rows(field.value);
        const bool on_tape = tape_known && tape.holds(value_index, rows);
        std::unique_ptr<BarSeries> series = impl_->bin->take();
        parse_bars(rows, on_tape ? &tape : nullptr, value_index, shape, *series);
        snapshot.bars_[slot] = std::shared_ptr<BarSeries>(series.release(), ReturnToBin{impl_->bin});
        snapshot.own_series_ |= static_cast<std::uint8_t>(1u << slot);
        if (snapshot.positions_[slot] < 0) snapshot.positions_[slot] = index;
        continue;
      }
      if (key == "recent_ticks") {
        const simdjson::dom::array rows(field.value);
        const bool on_tape = tape_known && tape.holds(value_index, rows);
        snapshot.ticks_ = std::make_shared<const std::vector<Tick>>(parse_ticks(rows, on_tape ? &tape : nullptr, value_index));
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

namespace detail {
namespace {

simdjson::dom::array parsed_list(simdjson::dom::parser& parser, const std::string& list_json) {
  simdjson::dom::element root;
  if (const auto error = parser.parse(list_json).get(root)) {
    throw JsonParseError(std::string("invalid JSON: ") + simdjson::error_message(error));
  }
  if (!root.is_array()) throw JsonParseError("not a JSON list");
  return simdjson::dom::array(root);
}

}  // namespace

BarSeries read_bars_field_by_field(const std::string& list_json) {
  simdjson::dom::parser parser;
  RowShape shape;
  BarSeries bars;
  parse_bars(parsed_list(parser, list_json), nullptr, 0, shape, bars);
  return bars;
}

std::vector<Tick> read_ticks_field_by_field(const std::string& list_json) {
  simdjson::dom::parser parser;
  return parse_ticks(parsed_list(parser, list_json), nullptr, 0);
}

}  // namespace detail

}  // namespace brightloom
