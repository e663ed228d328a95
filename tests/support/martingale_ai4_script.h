#pragma once
// Scripted AI4 for the martingale controller tests: an AI4 key in the provider file (the scripted
// client answers whatever the address), verdict sequences on the scripted client, and the lock file
// a second program instance leaves while its AI4 request runs.

#include <filesystem>
#include <string>
#include <vector>

#include "brightloom/base/loose.h"
#include "support/fake_ai_client.h"

namespace brightloom::testing {

// Seals a provider file with a key for every role under `data_root` (XDG_CONFIG_HOME must point at
// a temporary folder, as ControllerFixture arranges).
void enable_scripted_ai4(const std::filesystem::path& data_root);

// Queues AI4's answers in order: an object is an answer, a string a provider failure with that
// message. The last one repeats.
void script_ai4_verdicts(ScriptedAiClient& client, const std::vector<Json>& verdicts);

// Writes `data/ai4_locks/<key>.lock` as another process holding the key would, now.
std::filesystem::path write_foreign_ai4_lock(const std::filesystem::path& data_root, const std::string& key);

}  // namespace brightloom::testing
