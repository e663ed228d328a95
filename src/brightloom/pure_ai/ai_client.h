#pragma once
// The trader engines' single door to an AI model: one role prompt and one JSON content object go to
// the provider the user configured for that role in scope "trader", and the model's JSON object
// comes back.
//
// On top of the provider client (brightloom::AiClient, ai/provider_client.h) it names the role when
// the caller gave none (guess_trader_role) and, when the resolved provider asks for compact
// prompts, sends TRADER_AI2_COMPACT_PROMPT for role "ai2" and TRADER_AI4_COMPACT_PROMPT for role
// "ai4" in place of the given text, with the content unchanged. The provider file is read again on
// every request, so a provider saved by the user applies to the next request.
//
// Callers: the MT5 trader engine and the hybrid mode's trader executor (one client each), the
// exchange trader engine, and the knowledge distiller (no role, 180 s).
//
// Threads: the client holds nothing that changes after construction; one instance may serve the
// loop thread, the AI3 review threads and the distiller at once. Each request blocks its thread for
// the provider client's whole request loop. Not for the UI thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/loose.h"

namespace brightloom::pure_ai {

// Every request of the trader engines is resolved in this scope.
inline constexpr std::string_view TRADER_AI_SCOPE = "trader";
// The part of a prompt searched for role markers.
inline constexpr std::size_t ROLE_MARKER_WINDOW = 600;

// The role named by the first 600 characters of `prompt` (upper-cased): "YOU ARE AI2" or "FINAL
// PLANNER" give "ai2"; else "YOU ARE AI4", "MANAGE EXACTLY ONE" or "MONITORING ONE UNFILLED"
// give "ai4"; else "YOU ARE AI3", "ASYNCHRONOUS CAUSAL AUDITOR" or "AUDIT UP TO" give "ai3";
// else "AI1" gives "ai1"; otherwise "" (no role). Pure.
std::string guess_trader_role(std::string_view prompt);

class AiClient {
 public:
  // `config_path`: the protected provider file (the setting `provider_config`). `provider`: the
  // provider client that sends requests (null: a ProviderClient with default options). `data_root`:
  // the data folder whose config.json saves the provider mode (empty: ROOT()). No other work.
  explicit AiClient(std::filesystem::path config_path, std::shared_ptr<brightloom::AiClient> provider = nullptr,
                    std::filesystem::path data_root = {});

  // The model's answer object as the provider client returns it: carrying `_provider` "qorv" from
  // the decision service, or the skipped-request answer (is_skipped_request) when the saved mode
  // forbids a regular request, which callers treat as a request not made. `content` null counts as
  // an empty object and is copied, never changed. `role` empty: guessed from the prompt; a given
  // role is never changed. `timeout_seconds` applies to each network exchange. Every failure
  // (provider file, configuration, network, answer, back-off) passes through as thrown by the
  // provider settings and client, ProviderError for every AI failure; nothing is caught here.
  Json request(std::string_view prompt, const Json& content = Json(), double timeout_seconds = 120.0,
               std::string_view role = {}) const;

  const std::filesystem::path& config_path() const { return config_path_; }

 private:
  const std::filesystem::path config_path_;
  const std::filesystem::path data_root_;
  const std::shared_ptr<brightloom::AiClient> provider_;
};

}  // namespace brightloom::pure_ai
