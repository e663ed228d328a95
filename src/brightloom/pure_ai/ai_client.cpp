/*
 * Sends one prompt and its JSON content to the provider configured for a trading role. Each
 * request loads the settings, settles the role from the argument or the prompt's wording, and
 * looks up the provider record. That record then decides whether a compact prompt replaces the
 * given one and whether the answer may keep its provider mark.
 */
#include "brightloom/pure_ai/ai_client.h"

#include <array>
#include <utility>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/pure_ai/prompts.h"

namespace brightloom::pure_ai {
namespace {

// Unused marker slots hold an empty string, which the search skips.
struct RoleMarkers {
  std::string_view role;
  std::array<std::string_view, 3> markers;
};

// Tested in this order: an AI2 text names AI1 too, so the planner markers must win.
constexpr std::array<RoleMarkers, 4> kRoleMarkers = {{
    {"ai2", {"YOU ARE AI2", "FINAL PLANNER", ""}},
    {"ai4", {"YOU ARE AI4", "MANAGE EXACTLY ONE", "MONITORING ONE UNFILLED"}},
    {"ai3", {"YOU ARE AI3", "ASYNCHRONOUS CAUSAL AUDITOR", "AUDIT UP TO"}},
    {"ai1", {"AI1", "", ""}},
}};

std::shared_ptr<brightloom::AiClient> default_provider(const std::filesystem::path& data_root) {
  ProviderClientOptions options;
  options.data_root = data_root;
  return std::make_shared<ProviderClient>(std::move(options));
}

}  // namespace

std::string guess_trader_role(std::string_view prompt) {
  // Upper-casing the cut text makes the match independent of case, since the markers are in
  // capitals.
  const std::string head = loose::upper(cut_characters(prompt, ROLE_MARKER_WINDOW));
  for (const RoleMarkers& entry : kRoleMarkers) {
    for (std::string_view marker : entry.markers) {
      // An empty marker would be found at position 0 of any text, so it must be ruled out first.
      if (!marker.empty() && head.find(marker) != std::string::npos) return std::string(entry.role);
    }
  }
  return {};
}

// data_root_ is declared before provider_ and so is ready when default_provider reads it; the
// parameter has been moved from by then.
AiClient::AiClient(std::filesystem::path config_path, std::shared_ptr<brightloom::AiClient> provider,
                   std::filesystem::path data_root)
    : config_path_(std::move(config_path)),
      data_root_(std::move(data_root)),
      provider_(provider ? std::move(provider) : default_provider(data_root_)) {}

Json AiClient::request(std::string_view prompt, const Json& content, double timeout_seconds,
                       std::string_view role) const {
  const ProviderSettings settings = load_provider_settings(config_path_, data_root_);
  // " AI2 " becomes "ai2", and a role of blanks alone counts as not given.
  const std::string given = loose::lower(loose::trim(role));
  const std::string resolved_role = given.empty() ? guess_trader_role(prompt) : given;
  const ProviderRecord record = provider_for_role(settings, resolved_role, TRADER_AI_SCOPE);

  std::string_view sent_prompt = prompt;
  const auto profile = record.find("_prompt_profile");
  // Roles other than ai2 and ai4 keep the caller's prompt even under the compact profile.
  if (profile != record.end() && profile->is_string() && profile->get<std::string>() == "compact") {
    if (resolved_role == "ai2") sent_prompt = TRADER_AI2_COMPACT_PROMPT;
    if (resolved_role == "ai4") sent_prompt = TRADER_AI4_COMPACT_PROMPT;
  }

  const Json copied = content.is_null() ? Json::object() : content;
  AiRequestOptions options;
  options.timeout_seconds = timeout_seconds;
  Json answer = provider_->request_json(record, sent_prompt, copied, options);
  // Only the decision-service route may mark an answer as its own: the engine checks such plans
  // against the service's own floors, so a text model must not claim the mark.
  const auto kind = record.find("_provider_kind");
  const bool decision_service = kind != record.end() && kind->is_string() && kind->get<std::string>() == QORV_PROVIDER_KIND;
  if (!decision_service && answer.is_object()) answer.erase("_provider");
  return answer;
}

}  // namespace brightloom::pure_ai
