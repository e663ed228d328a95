#pragma once
// The decision-service record and the regular-request guard behind provider_for_role, for the
// provider client and the tests; other subsystems use provider_settings.h.

#include <filesystem>

#include "brightloom/ai/provider_settings.h"

namespace brightloom {

// The decision-service record {name "Qorv", base_url, model, api_key, _provider_kind}: from the
// top-level `qorv` object, else the one inside `provider`; blank base URL and model take the
// built-in endpoint and "qorv-latest".
ProviderRecord _qorv_provider(const ProviderSettings& settings);

// True when the record names a provider file whose saved mode, loaded again now, is "qorv".
// Loading errors propagate (ProviderError, SecretStoreError).
bool _regular_request_blocked(const ProviderRecord& record, const std::filesystem::path& data_root = {});

Json _skipped_regular_request();

}  // namespace brightloom
