#pragma once
// Base64 of RFC 4648: the standard alphabet ("+/") and the URL- and file-name-safe one ("-_").
//
// Encoding never fails. Decoding is strict: only characters of the chosen alphabet, no blanks or
// line breaks, and the padding the options ask for; anything else is refused rather than skipped,
// so a damaged text is never read as some other bytes. Unused low bits of the last character are
// not checked (every encoder writes them as zero). All functions are pure and safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace brightloom {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  kRequired,  // encode with "="; decode only texts whose length is a multiple of 4, padded
  kOptional,  // encode with "="; decode padded or unpadded texts (padding, when present, must be right)
  kNone,      // encode without "="; decode only unpadded texts
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  Base64Padding padding = Base64Padding::kRequired;
};

inline constexpr Base64Options kBase64Standard{Base64Alphabet::kStandard, Base64Padding::kRequired};
inline constexpr Base64Options kBase64UrlSafe{Base64Alphabet::kUrlSafe, Base64Padding::kRequired};

// The base64 text of `bytes`.
std::string base64_encode(std::string_view bytes, const Base64Options& options = kBase64Standard);
// The bytes of a strictly valid `text`, or nullopt (bad character, bad length, misplaced or
// missing padding). Never throws.
std::optional<std::string> base64_decode(std::string_view text, const Base64Options& options = kBase64Standard);

// The URL-safe alphabet with padding, the form of Fernet keys and tokens.
inline std::string base64url_encode(std::string_view bytes) { return base64_encode(bytes, kBase64UrlSafe); }
inline std::optional<std::string> base64url_decode(std::string_view text) {
  return base64_decode(text, kBase64UrlSafe);
}

}  // namespace brightloom
