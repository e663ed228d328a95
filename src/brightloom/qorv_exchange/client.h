#pragma once
// `ExchangeQorvClient`: the decision-service exchange engine's typed questions to Qorv. AI1 asks
// for regime, direction and confidence; AI2 and AI4 choose one of the locally built candidates (or
// NONE for AI2). The answer never carries a price of its own: a chosen candidate is copied as it
// was offered, and anything that matches no offered id becomes a no-trade result.
//
// Reads the provider file afresh on every call; safe to call from several worker threads.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/qorv/qorv_client.h"

namespace brightloom::qorv_exchange {

// The option description of a candidate: its entry_type, side, entry_price, stop_price,
// take_profit_price, reward_risk, new_price and action, present ones only, as a record text
// "{'key': 'text', 'key': number}".
std::string candidate_description(const Json& candidate);
// The offered candidates per entry type as "{'LIMIT': n, 'MARKET': n, 'STOP_MARKET': n}".
std::string candidate_counts(const std::vector<Json>& candidates);

class ExchangeQorvClient {
 public:
  // `data_root` is where config.json lies (empty: the program's root); `qorv` carries the transport.
  explicit ExchangeQorvClient(std::filesystem::path config_path, std::filesystem::path data_root = {},
                              QorvClientOptions qorv = {});

  // The `ExchangeDecision` for `role` ("ai1", "ai2" or "ai4"). Throws ProviderError "Exchange
  // Qorv mode changed; discard stale analysis" when the provider file no longer selects Qorv, and
  // the decision-service client's errors.
  Json request(std::string_view role, const Json& content, const std::vector<Json>& candidates,
               double timeout_seconds) const;

  const std::filesystem::path& config_path() const { return config_path_; }

 private:
  std::filesystem::path config_path_;
  std::filesystem::path data_root_;
  QorvClient client_;
};

}  // namespace brightloom::qorv_exchange
