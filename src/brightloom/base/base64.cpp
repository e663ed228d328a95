/*
 * Turns bytes into base64 text and back for two alphabets that differ in their last two
 * characters. Encoding picks characters by six-bit value, and decoding looks each character up in
 * a reverse table built at compile time from the same strings. The decoder settles padding and
 * length first, so its main loop deals with data characters alone.
 */
#include "brightloom/base/base64.h"

#include <array>
#include <cstdint>

namespace brightloom {
namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;

// Maps each possible byte to its six-bit value, or to kInvalid. All 256 entries exist, so a lookup
// by unsigned char needs no range check.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view chars) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardTable = reverse_table(kStandardChars);
constexpr auto kUrlSafeTable = reverse_table(kUrlSafeChars);

}  // namespace

std::string base64_encode(std::string_view bytes, const Base64Options& options) {
  const std::string_view chars = options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeChars : kStandardChars;
  const bool pad = options.padding != Base64Padding::kNone;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char matters where char is signed: without it 0xff would widen to
  // 0xffffffff and spoil the neighbouring bytes.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Three bytes form 24 bits, read out as four six-bit indexes: "Man" is 0x4d616e and gives
  // "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One left-over byte fills two characters, the second with four zero bits at its end: "M" gives
  // "TQ", then "==" when padding is on.
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, const Base64Options& options) {
  const auto& table = options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeTable : kStandardTable;
  // Split off the padding, then judge the data length it implies.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  const std::size_t tail = data.size() % 4;
  // A single character past a group of four carries six bits, too few for a byte. The padding
  // count stops at 3, which is enough to notice more than two signs.
  if (tail == 1 || pad > 2) return std::nullopt;
  const std::size_t needed = tail == 0 ? 0 : 4 - tail;
  switch (options.padding) {
    case Base64Padding::kRequired:
      if (pad != needed) return std::nullopt;
      break;
    case Base64Padding::kOptional:
      if (pad != 0 && pad != needed) return std::nullopt;
      break;
    case Base64Padding::kNone:
      if (pad != 0) return std::nullopt;
      break;
  }

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;  // '=' inside the data lands here too
    // Old bits shifted out of the top of acc do no harm: at most 12 low bits are still awaited,
    // and the mask below picks the wanted eight.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace brightloom
