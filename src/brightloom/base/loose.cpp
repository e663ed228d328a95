/*
 * Reads JSON values of uncertain type into doubles, integers, booleans and text, and writes JSON
 * back out in a chosen style. Each reading switches on the stored type; numeric strings go through
 * one trimming parser, and a value that does not fit ends in an empty optional or the caller's
 * fallback. Writing runs from dump through an explicit stack of open containers, with number_text
 * laying out the floats both there and in text(). The rest is string, percentage and rounding
 * helpers. The code keeps no mutable shared state, so no call order is needed.
 */
#include "brightloom/base/loose.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"

namespace brightloom::loose {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The sign is taken off by hand because from_chars accepts a leading minus but not a plus. The
// parse must consume the whole text: "12abc" stops at "a" and gives nullopt, and so does "0x10",
// which stops at "x".
std::optional<double> parse_double_text(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  std::string_view v = t;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A second sign has to be refused here, since from_chars would accept the minus left over from
  // "+-5".
  if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  std::string low = lower(v);
  if (low == "inf" || low == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  double out = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like a float() conversion.
    bool big = low.find('e') != std::string::npos && low.find("e-") == std::string::npos;
    out = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != v.data() + v.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  // Printable ASCII without a quote or backslash is written as it stands (most keys and codes);
  // anything else takes the library's escaping.
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  try {
    // The library's dump throws on malformed UTF-8 under its default strict handling; that becomes
    // the ValueError which dump promises.
    out += Json(s).dump(-1, ' ', ensure_ascii);
  } catch (const nlohmann::json::exception&) {
    throw ValueError("text is not valid UTF-8");
  }
}

// One array or object being written: its items in writing order and the next one to write.
struct DumpFrame {
  // Borrowed pointers into the value being written, here and in the members; that value must stay
  // alive and unchanged until the dump ends.
  const Json* container = nullptr;
  std::vector<std::pair<const std::string*, const Json*>> members;  // objects only
  std::size_t next = 0;
  // Nesting level of the container's own brackets; its items are indented one level deeper.
  std::size_t depth = 0;
};

// Writes a scalar, or an empty container, or the opening bracket of a container and pushes it.
void dump_open(std::string& out, const Json& v, const DumpStyle& st, std::size_t depth, std::vector<DumpFrame>& stack) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Finite numbers pass under any style. NaN and the infinities are written as bare tokens,
      // refused or turned into null, as the style chooses.
      if (std::isfinite(d) || st.non_finite == NonFinite::kLiterals) {
        out += number_text(d);
      } else if (st.non_finite == NonFinite::kRefuse) {
        throw ValueError("a number that JSON cannot hold");
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), st.ensure_ascii);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      // Only the opening bracket is written here. dump_into writes the items and the closing
      // bracket once this frame is on top of the stack.
      stack.push_back({&v, {}, 0, depth});
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      DumpFrame frame{&v, {}, 0, depth};
      frame.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) frame.members.emplace_back(&it.key(), &it.value());
      if (st.sort_keys) {
        // Sorts pairs of pointers, so no key or value is copied and the source object keeps its
        // own order.
        std::stable_sort(frame.members.begin(), frame.members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      stack.push_back(std::move(frame));
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// Iterative, so a value of any depth is written without growing the call stack.
void dump_into(std::string& out, const Json& root, const DumpStyle& st) {
  // A negative indent makes this a no-op, which is how the one-line styles share the same loop.
  // With indent 2, [1] becomes "[", a line break, two blanks, "1", a line break and "]".
  auto newline = [&](std::size_t level) {
    if (st.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(st.indent) * level, ' ');
  };
  std::vector<DumpFrame> stack;
  // A scalar or empty root is finished by this call and leaves the stack empty, so the loop does
  // not run.
  dump_open(out, root, st, 0, stack);
  while (!stack.empty()) {
    DumpFrame& frame = stack.back();
    const bool array = frame.container->is_array();
    const std::size_t count = array ? frame.container->size() : frame.members.size();
    if (frame.next == count) {
      newline(frame.depth);
      out += array ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (frame.next > 0) out += st.item_separator;
    newline(frame.depth + 1);
    const Json* item = nullptr;
    if (array) {
      item = &(*frame.container)[frame.next];
    } else {
      append_string(out, *frame.members[frame.next].first, st.ensure_ascii);
      out += st.key_separator;
      item = frame.members[frame.next].second;
    }
    // Advanced before dump_open, because a nested container may be pushed there. When that one is
    // popped, this frame resumes at its following item.
    ++frame.next;
    const std::size_t depth = frame.depth + 1;
    dump_open(out, *item, st, depth, stack);  // may reallocate the stack: `frame` is not used after
  }
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

// Null, arrays and objects give nullopt rather than 0. Integers beyond 2^53 in size may lose their
// last digits in the conversion to double.
std::optional<double> number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_double_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

double number_or(const Json& value, double fallback) { return number(value).value_or(fallback); }

double finite_or(const Json& value, double fallback) {
  auto n = number(value);
  return n && std::isfinite(*n) ? *n : fallback;
}

bool is_finite(double value) { return std::isfinite(value); }

std::optional<std::int64_t> integer(const Json& value, bool allow_fraction) {
  auto from_double = [](double d) -> std::optional<std::int64_t> {
    if (!std::isfinite(d)) return std::nullopt;
    double t = std::trunc(d);
    // The bounds are -2^63 and 2^63. The lower one is itself a valid int64, so it is allowed; the
    // upper one is one past the largest int64, so it is refused. Casting a double outside this
    // range would be undefined behaviour.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(t);
  };
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // An unsigned value above the int64 maximum gives nullopt instead of wrapping to a negative
      // number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return from_double(value.get<double>());
    case Json::value_t::string: {
      std::string t = trim(value.get_ref<const std::string&>());
      std::string_view v = t;
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::int64_t out = 0;
      // Tried before the double route so that long integers stay exact: "9007199254740993" is
      // kept, while a double would turn it into 9007199254740992.
      auto res = std::from_chars(v.data(), v.data() + v.size(), out);
      if (!v.empty() && res.ec == std::errc() && res.ptr == v.data() + v.size()) return out;
      if (!allow_fraction) return std::nullopt;
      // Takes the texts the integer parse refused: "2.9" gives 2 and "1e3" gives 1000. Digits too
      // large for int64 also come here, and from_double turns them down by its range check.
      auto d = parse_double_text(t);
      if (!d) return std::nullopt;
      return from_double(*d);
    }
    default:
      return std::nullopt;
  }
}

std::int64_t integer_or(const Json& value, std::int64_t fallback, bool allow_fraction) {
  return integer(value, allow_fraction).value_or(fallback);
}

std::string text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_float:
      // Called directly rather than through dump, so a lone NaN reads as "NaN"; kCompact would
      // write null, as it does for a NaN inside an array.
      return number_text(value.get<double>());
    default:
      // Integers, arrays and objects come here.
      return dump(value, kCompact);
  }
}

const Json& member(const Json& value, std::string_view key) {
  // Static, so the reference returned for a missing key stays valid after the call. A found member
  // is a reference into `value` and lives only as long as that does.
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

// The fallback is returned untrimmed. A number 0 reads as "0", which is not empty, so it does not
// trigger the fallback.
std::string text_or(const Json& value, std::string_view fallback) {
  std::string t = trim(text(value));
  return t.empty() ? std::string(fallback) : t;
}

std::string trim(std::string_view s) {
  // The range is half-open. For a text of blanks only, b reaches e, the second loop has nothing to
  // do and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string upper_text(const Json& value) { return upper(trim(text(value))); }

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void reserve_members(Json& object, std::size_t count) {
  if (object.is_null()) object = Json::object();
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  // reserve takes a total capacity, so the members already present are counted in.
  members.reserve(members.size() + count);
}

Json copy_with_room(const Json& value, std::size_t count) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  const auto& source = value.get_ref<const Json::object_t&>();
  members.reserve(source.size() + count);
  // Appends straight to the underlying list. The source keys are already unique, so the key search
  // of a normal insert is not needed, and the order is kept.
  for (const auto& member : source) members.push_back(member);
  return out;
}

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 0 to 15; a
  // signed char could give a negative one. The UTF-8 bytes C3 A9 become "%C3%A9". A literal "+"
  // becomes "%2B" and stays distinct from an encoded blank.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    }
  }
  return out;
}

double percent(const Json& value, double fallback) {
  const std::optional<double> read = number(value);
  // The fallback skips percent_of, so it must already be given in percent.
  if (!read || !std::isfinite(*read)) return fallback;
  return percent_of(*read);
}

double percent_of(double value) {
  // 0.8 becomes 80 and 1 becomes 100, but 1.5 stays 1.5; 150 is then cut to 100 and -3 raised to
  // 0. NaN fails both comparisons and passes through clamp.
  if (value >= 0.0 && value <= 1.0) value *= 100.0;
  return std::clamp(value, 0.0, 100.0);
}

double bounded_percent(const Json& value, double fallback) {
  const std::optional<double> read = number(value);
  if (!read || !std::isfinite(*read)) return fallback;
  return std::clamp(*read, 0.0, 100.0);
}

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // Negative digits round to tens, hundreds and so on: 1250 with -2 is 12.5 after scaling, goes to
  // the even 12 and returns 1200.
  if (digits < 0) {
    double scale = std::pow(10.0, -digits);
    double r = std::nearbyint(value / scale) * scale;
    return r == 0.0 ? std::copysign(0.0, value) : r;
  }
  // The smallest nonzero double is about 4.9e-324, so rounding this far to the right cannot change
  // a value.
  if (digits > 340) return value;
  if (digits <= 22) {
    // 10^digits is exact, and while the scaled value stays below 2^52 the product and its
    // rounding error (one fused multiply-add) give the exact scaled value: the integer nearest to
    // it, ties to even, over 10^digits is the same double as the decimal text printf would write
    // and strtod read back.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double scale = kPowers[digits];
    const double scaled = value * scale;
    if (std::fabs(scaled) < 0x1p52) {
      // Exactly what the product lost to rounding. 2.675 is stored slightly below its decimal
      // form; times 100 it lands on 267.5 with a small negative error, and nearbyint gives the
      // even 268. The gap is -0.5 and the error negative, so whole drops to 267 and the result is
      // 2.67. For 0.125 the error is 0 and the even 12 stands.
      const double error = std::fma(value, scale, -scaled);
      double whole = std::nearbyint(scaled);
      // Only a scaled value that fell exactly on a tie can have been rounded the wrong way.
      const double gap = scaled - whole;
      if (gap == 0.5 && error > 0.0) whole += 1.0;
      else if (gap == -0.5 && error < 0.0) whole -= 1.0;
      // Keeps the sign of the input on a zero result: -0.001 at two digits gives -0.0.
      if (whole == 0.0) return std::copysign(0.0, value);
      return whole / scale;
    }
  }
  // printf rounds the exact binary value, ties to even: the rounding that round(x, n) gives.
  int needed = std::snprintf(nullptr, 0, "%.*f", digits, value);
  std::string buf(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), "%.*f", digits, value);
  return std::strtod(buf.c_str(), nullptr);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest round-trip digits, then laid out as positional or exponent text.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. It writes no terminator, so one byte is held back for the one atoi needs below.
  const auto res = std::to_chars(buf, buf + sizeof(buf) - 1, value, std::chars_format::scientific);
  *res.ptr = '\0';
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* exponent = std::find(p, static_cast<const char*>(res.ptr), 'e');
  char digits[32];
  std::size_t count = 0;
  for (const char* q = p; q < exponent; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  const int exp10 = std::atoi(exponent + 1);
  std::string out;
  out.reserve(32);
  if (negative) out += '-';
  // Positional text covers exponents -4 to 15: 0.0001 stays as it is while 0.00001 becomes
  // "1e-05", and 1e15 is written out in full while 1e16 becomes "1e+16".
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ebuf;
    return out;
  }
  const int decpt = exp10 + 1;  // digits before the decimal point
  if (decpt <= 0) {
    out += "0.";
    // For 0.05 the digits are "5" and decpt is -1, so one zero goes between "0." and the 5.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(decpt) >= count) {
    // For 1200 the digits are "12" and decpt is 4: two zeros are padded on, then ".0", which keeps
    // the number a float when it is read back.
    out.append(digits, count);
    out.append(static_cast<std::size_t>(decpt) - count, '0');
    out += ".0";
  } else {
    // For 123.45 the digits are "12345" and decpt is 3, so the point falls after "123".
    out.append(digits, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits + decpt, count - static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string dump(const Json& value, const DumpStyle& style) {
  std::string out;
  dump_into(out, value, style);
  return out;
}

}  // namespace brightloom::loose

namespace brightloom::loose {

std::string general_text(double value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", value);
  return buf;
}

int step_decimals(double step) {
  if (!std::isfinite(step)) return 0;
  // Large enough for the longest finite double in this form: a sign, 309 digits, the point and 10
  // decimals.
  char buf[400];
  std::snprintf(buf, sizeof(buf), "%.10f", step);
  std::string text(buf);
  size_t dot = text.find('.');
  if (dot == std::string::npos) return 0;
  size_t end = text.find_last_not_of('0');
  // For a whole step such as "1.0000000000" the last character that is not a zero is the point
  // itself, so the answer is 0. A step that rounds to zero at 10 decimals ends the same way.
  if (end == std::string::npos || end <= dot) return 0;
  // "0.2500000000" has its point at index 1 and its last nonzero digit at index 3, giving 2.
  return static_cast<int>(end - dot);
}

}  // namespace brightloom::loose
