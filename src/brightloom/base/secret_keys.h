#pragma once
// The one test of whether a JSON key names a credential, and the removal of such entries.
//
// Anything that leaves the program (a request to an outside service, an exported package) passes
// through this filter so that tokens, passwords and API keys never travel with it. A key is
// compared after its case is folded (ASCII letters, plus the few non-ASCII letters whose folding
// gives ASCII: "ſ", "ß", "ẞ" and the Kelvin sign) and every "-" is turned into "_".
//
// All functions are pure, never throw on content and are safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

// `name` case-folded with every "-" replaced by "_" ("Bridge-Token" -> "bridge_token").
std::string normalise_secret_key(std::string_view name);

// True when the normalised name is one of token, apikey, passwd, secret, api_key, password,
// private_key, access_token, bridge_token, authorization, refresh_token.
bool is_secret_key_name(std::string_view name);

// is_secret_key_name, or the normalised name ends with "_api_key", "_password", "_secret" or
// "_token" ("exchange_secret", "user_token"; "max_tokens" is not a secret).
bool is_secret_key(std::string_view name);

// A copy of `value` without any object entry whose key `drop` accepts, at every depth (inside
// arrays too). Other entries keep their order and values.
Json strip_keys_if(const Json& value, const std::function<bool(std::string_view)>& drop);

// strip_keys_if(value, is_secret_key).
Json strip_secret_keys(const Json& value);

}  // namespace brightloom
