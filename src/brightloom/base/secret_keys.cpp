/*
 * Decides whether a JSON key names a credential and copies JSON values without such entries. A key
 * is first folded to lower case with underscores, then compared with a fixed list of names and, in
 * the wider test, with a list of endings. The removal walks objects and arrays recursively and
 * asks a caller-supplied predicate about each object key.
 */
#include "brightloom/base/secret_keys.h"

#include <array>
#include <iterator>

#include <utf8.h>

namespace brightloom {
namespace {

// Entries must be written in normalised form, lower case with "_", because they are compared with
// an already folded key.
constexpr std::array<std::string_view, 11> kSecretNames = {
    "token",       "apikey",       "passwd",       "secret",        "api_key",      "password",
    "private_key", "access_token", "bridge_token", "authorization", "refresh_token"};

constexpr std::array<std::string_view, 4> kSecretSuffixes = {"_api_key", "_password", "_secret", "_token"};

bool is_secret_name(std::string_view key) {
  for (std::string_view secret : kSecretNames) {
    if (key == secret) return true;
  }
  return false;
}

// Appends the case folding of one code point; only ASCII and the letters that fold into ASCII
// change, everything else is kept as it is.
void append_folded(char32_t cp, std::string& out) {
  if (cp >= U'A' && cp <= U'Z') {
    out.push_back(static_cast<char>(cp - U'A' + U'a'));
  } else if (cp == U'-') {
    out.push_back('_');
  } else if (cp == 0x017F) {  // long s
    out.push_back('s');
  } else if (cp == 0x212A) {  // Kelvin sign
    out.push_back('k');
  } else if (cp == 0x00DF || cp == 0x1E9E) {  // sharp s, small and capital
    out.append("ss");
  } else {
    utf8::append(cp, std::back_inserter(out));
  }
}

}  // namespace

std::string normalise_secret_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // utf8::next throws on malformed input, so such a name is folded byte by byte, ASCII letters and
  // "-" only.
  if (!utf8::is_valid(name.begin(), name.end())) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z')
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      else
        out.push_back(c == '-' ? '_' : c);
    }
    return out;
  }
  for (auto it = name.begin(); it != name.end();) {
    append_folded(static_cast<char32_t>(utf8::next(it, name.end())), out);
  }
  return out;
}

bool is_secret_key_name(std::string_view name) { return is_secret_name(normalise_secret_key(name)); }

bool is_secret_key(std::string_view name) {
  const std::string key = normalise_secret_key(name);
  if (is_secret_name(key)) return true;
  for (std::string_view suffix : kSecretSuffixes) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

Json strip_keys_if(const Json& value, const std::function<bool(std::string_view)>& drop) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      // The predicate sees the key as written, not normalised. A dropped key takes its whole
      // nested value with it.
      if (!drop(key)) out[key] = strip_keys_if(item, drop);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(strip_keys_if(item, drop));
    return out;
  }
  return value;
}

Json strip_secret_keys(const Json& value) {
  return strip_keys_if(value, [](std::string_view key) { return is_secret_key(key); });
}

}  // namespace brightloom
