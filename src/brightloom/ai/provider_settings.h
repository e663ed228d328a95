#pragma once
// Provider settings and role resolution: which AI endpoint answers which role for which caller.
//
// `ProviderSettings` is the protected provider file (private/provider.json by default) with the AI
// provider mode that config.json saves for it; `provider_for_role` turns it, a role ("ai1" ..
// "ai5", "assistant", "market", "classifier") and a scope (the asking engine or feature) into one
// `ProviderRecord`: the common text-model provider or a role's own entry, the decision service, or
// a record that forbids any request. Both are plain string-keyed JSON objects; key order is kept.
//
// Nothing here opens a network connection and nothing is cached: every load reads the provider
// file and config.json again, so a save by the settings window is seen by the next call, and by
// the next attempt of a request already under way. The functions keep no state; any thread may
// call them.

#include <filesystem>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom {

using ProviderSettings = Json;
using ProviderRecord = Json;

inline constexpr std::string_view QORV_PROVIDER_KIND = "qorv_ulvane_one";
inline constexpr std::string_view QORV_ONLY_SKIP_REASON = "纯Qorv模式不调用常规AI";
inline constexpr std::string_view PROVIDER_CONFIG_READ_ERROR =
    "[AI配置读取] 无法确认当前AI模式，本次不发送模型请求，请重试或重新保存设置";

// Scopes of callers that advise rather than trade, and of callers that trade.
bool is_advisory_scope(std::string_view scope);
bool is_trading_scope(std::string_view scope);

// Text of `value` (null gives "") with every U+FEFF and U+200B removed and whitespace trimmed
// (Unicode spaces such as U+00A0 and U+3000 included; the text is made valid UTF-8); then one pair
// of matching outer quotes (" or ') removed and the rest trimmed again. Never throws.
std::string normalize_provider_value(const Json& value);
// normalize_provider_value, trailing "/" removed, and "https://" in front of a non-empty text
// without "://". Never throws.
std::string normalize_base_url(const Json& value);

// Reads the protected file at `path` (missing: an empty object) and applies the mode that
// `data_root`/config.json saves for it: when config.json's `provider_config` (default
// private/provider.json, relative to `data_root`) is this same file and its `ai_provider_mode` is
// "regular", "hybrid" or "qorv", that mode replaces the file's top-level one. Adds
// `_provider_config_path` (the absolute path). An empty `data_root` means ROOT().
// Throws ProviderError PROVIDER_CONFIG_READ_ERROR when config.json exists but cannot be read or
// parsed or is not an object; SecretStoreError of the provider file passes through.
ProviderSettings load_provider_settings(const std::filesystem::path& path,
                                        const std::filesystem::path& data_root = {});

// "regular", "hybrid" or "qorv": the top-level `ai_provider_mode`, else the one inside `provider`;
// anything else is "regular". Never throws.
std::string _provider_mode(const ProviderSettings& settings);

// The decision-service record has a key (base URL and model have defaults).
bool qorv_is_configured(const ProviderSettings& settings);

// The record for `role` and `scope` (both trimmed and lower-cased; empty means not given):
//  - mode "qorv": the decision-service record for trading scopes (or none), else a no-request
//    record {_request_disabled, _role, _scope};
//  - mode "hybrid": the decision service for ai1/market/classifier in a trading scope (or none)
//    when its key is set; ai2/ai4 in a trading scope carry `_prompt_profile` "compact";
//  - otherwise the common provider, overlaid by the role's `advanced` entry when that entry has a
//    base URL, model and key.
// Regular records carry `_provider_config_path` when the settings do. Never throws; settings that
// are not an object count as empty.
ProviderRecord provider_for_role(const ProviderSettings& settings, std::string_view role = {},
                                 std::string_view scope = {});

// The answer given in place of a regular model call: {"_request_skipped": true, "reason": ...}.
Json skipped_request(std::string_view reason);
// `answer` is such an answer; callers treat the call as not made.
bool is_skipped_request(const Json& answer);

}  // namespace brightloom
