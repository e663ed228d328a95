#include "brightloom/ai/provider_settings.h"

#include <array>
#include <system_error>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings_internal.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kAdvisoryScopes = {"review", "assistant", "daily_review"};
constexpr std::array<std::string_view, 6> kTradingScopes = {"hybrid",    "trader",   "pure_ai",
                                                            "pure_qorv", "two_step", "martingale"};
// Roles that never go to the decision service.
constexpr std::array<std::string_view, 3> kTextOnlyRoles = {"ai3", "ai5", "assistant"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (auto item : set) {
    if (item == value) return true;
  }
  return false;
}

void erase_all(std::string& text, std::string_view piece) {
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos)) text.erase(pos, piece.size());
}

std::string normalized_name(std::string_view value) { return loose::lower(loose::trim(value)); }

using loose::member;

bool blank(const Json& value) { return loose::trim(loose::text(value)).empty(); }

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) {
    ec.clear();
    out = fs::absolute(path, ec).lexically_normal();
  }
  return out;
}

ProviderRecord no_request_record(std::string_view reason, const std::string& role, const std::string& scope) {
  ProviderRecord record = Json::object();
  record["_request_disabled"] = std::string(reason);
  record["_role"] = role;
  record["_scope"] = scope;
  return record;
}

}  // namespace

bool is_advisory_scope(std::string_view scope) { return contains(kAdvisoryScopes, scope); }
bool is_trading_scope(std::string_view scope) { return contains(kTradingScopes, scope); }

std::string normalize_provider_value(const Json& value) {
  std::string text = loose::text(value);
  erase_all(text, "\xEF\xBB\xBF");  // U+FEFF
  erase_all(text, "\xE2\x80\x8B");  // U+200B
  // Pasted values may carry no-break or ideographic spaces, not only ASCII blanks.
  text = trim_text_space(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = trim_text_space(std::string_view(text).substr(1, text.size() - 2));
  }
  return text;
}

std::string normalize_base_url(const Json& value) {
  std::string text = normalize_provider_value(value);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (!text.empty() && text.find("://") == std::string::npos) text = "https://" + text;
  return text;
}

ProviderSettings load_provider_settings(const fs::path& path, const fs::path& data_root) {
  const fs::path file = absolute_path(path);
  ProviderSettings settings = load_secret_json(file);
  if (!settings.is_object()) settings = Json::object();

  const fs::path root = data_root.empty() ? ROOT() : data_root;
  const fs::path config_file = root / "config.json";
  std::error_code ec;
  if (fs::exists(config_file, ec) || ec) {
    Json config;
    try {
      config = parse_json(read_text_file(config_file));
    } catch (const std::exception&) {
      throw ProviderError(std::string(PROVIDER_CONFIG_READ_ERROR));
    }
    if (!config.is_object()) throw ProviderError(std::string(PROVIDER_CONFIG_READ_ERROR));
    std::string configured = loose::trim(loose::text(member(config, "provider_config")));
    fs::path named = configured.empty() ? fs::path("private/provider.json") : fs::path(configured);
    if (named.is_relative()) named = root / named;
    const std::string mode = normalized_name(loose::text(member(config, "ai_provider_mode")));
    if (absolute_path(named) == file && (mode == "regular" || mode == "hybrid" || mode == "qorv")) {
      settings["ai_provider_mode"] = mode;
    }
  }
  settings["_provider_config_path"] = file.string();
  return settings;
}

std::string _provider_mode(const ProviderSettings& settings) {
  Json value = member(settings, "ai_provider_mode");
  if (blank(value) && member(settings, "provider").is_object())
    value = member(member(settings, "provider"), "ai_provider_mode");
  const std::string mode = normalized_name(loose::text(value));
  return mode == "hybrid" || mode == "qorv" ? mode : "regular";
}

ProviderRecord _qorv_provider(const ProviderSettings& settings) {
  Json block = Json::object();
  if (member(settings, "qorv").is_object()) {
    block = member(settings, "qorv");
  } else if (member(member(settings, "provider"), "qorv").is_object()) {
    block = member(member(settings, "provider"), "qorv");
  }
  const Json& base = member(block, "base_url");
  const std::string model = normalize_provider_value(member(block, "model"));
  ProviderRecord record = Json::object();
  record["name"] = "Qorv";
  record["base_url"] = normalize_base_url(blank(base) ? Json(std::string(DEFAULT_QORV_BASE_URL)) : base);
  record["model"] = model.empty() ? std::string(DEFAULT_QORV_MODEL) : model;
  record["api_key"] = normalize_provider_value(member(block, "api_key"));
  record["_provider_kind"] = std::string(QORV_PROVIDER_KIND);
  return record;
}

bool qorv_is_configured(const ProviderSettings& settings) {
  const ProviderRecord record = _qorv_provider(settings);
  return !record["api_key"].get<std::string>().empty() && !record["model"].get<std::string>().empty() &&
         !record["base_url"].get<std::string>().empty();
}

ProviderRecord provider_for_role(const ProviderSettings& settings_in, std::string_view role_in,
                                 std::string_view scope_in) {
  static const Json kEmpty = Json::object();
  const Json& settings = settings_in.is_object() ? settings_in : kEmpty;
  const std::string role = normalized_name(role_in);
  const std::string scope = normalized_name(scope_in);
  const std::string mode = _provider_mode(settings);

  if (mode == "qorv") {
    if (is_advisory_scope(scope) || contains(kTextOnlyRoles, role) || (!scope.empty() && !is_trading_scope(scope))) {
      return no_request_record(QORV_ONLY_SKIP_REASON, role, scope);
    }
    ProviderRecord record = _qorv_provider(settings);
    record["_role"] = role.empty() ? std::string("ai1") : role;
    record["_scope"] = scope;
    return record;
  }

  if (mode == "hybrid" && (role == "ai1" || role == "market" || role == "classifier") &&
      (scope.empty() || is_trading_scope(scope))) {
    ProviderRecord record = _qorv_provider(settings);
    if (!record["api_key"].get<std::string>().empty()) {
      record["_role"] = role;
      if (!scope.empty()) record["_scope"] = scope;
      return record;
    }
  }

  const Json& provider = member(settings, "provider");
  ProviderRecord record = provider.is_object() ? provider : Json::object();
  const Json& advanced = member(provider, "advanced").is_object() ? member(provider, "advanced")
                                                                  : member(settings, "advanced");
  const Json& entry = member(advanced, role);
  if (entry.is_object() && !blank(member(entry, "base_url")) && !blank(member(entry, "model")) &&
      !blank(member(entry, "api_key"))) {
    for (const auto& [key, value] : entry.items()) record[key] = value;
  }
  record.erase("advanced");

  if (!scope.empty()) {
    record["_scope"] = scope;
    record["_role"] = role;
    if (mode == "hybrid" && is_trading_scope(scope) && (role == "ai2" || role == "ai4")) {
      record["_prompt_profile"] = "compact";
    }
  }
  const Json& config_path = member(settings, "_provider_config_path");
  if (!config_path.is_null()) {
    record["_provider_config_path"] = config_path;
    if (!record.contains("_role")) record["_role"] = role;
    if (!record.contains("_scope")) record["_scope"] = scope;
  }
  return record;
}

bool _regular_request_blocked(const ProviderRecord& record, const fs::path& data_root) {
  const std::string path = loose::trim(loose::text(member(record, "_provider_config_path")));
  if (path.empty()) return false;
  return _provider_mode(load_provider_settings(path, data_root)) == "qorv";
}

Json skipped_request(std::string_view reason) {
  Json answer = Json::object();
  answer["_request_skipped"] = true;
  answer["reason"] = std::string(reason);
  return answer;
}

Json _skipped_regular_request() { return skipped_request(QORV_ONLY_SKIP_REASON); }

bool is_skipped_request(const Json& answer) {
  return answer.is_object() && loose::truthy(member(answer, "_request_skipped"));
}

}  // namespace brightloom
