#pragma once
// The fallback keys of the secret store, for its tests; other modules seal through secret_store.h.

#include <string>

#include "brightloom/runtime/secret_store.h"

namespace brightloom {

// Fallback keys (44 characters of URL-safe base64), rebuilt on every call and never stored.
// Current: SHA-256 of label | machine id | user domain | user name | user profile | computer name.
std::string _local_sealed_key();

// Legacy, for reading "QMF2" only: SHA-256 of the older label | _legacy_machine_fingerprint() |
// user domain | user name | user profile.
std::string _legacy_local_sealed_key();

// The machine text of the legacy key: the computer name, "/", and the machine id.
std::string _legacy_machine_fingerprint();

}  // namespace brightloom
