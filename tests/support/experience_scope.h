#pragma once
// Generated scope trees for the experience tests: the folders of one trading scope under a data
// folder's data/scopes, with a little learned experience in them (an AI3 memory file and one AI1
// record), found again through discover_targets.

#include <filesystem>
#include <string>

#include "brightloom/memory/experience_package.h"

namespace brightloom::testing {

// The profiled scope modes (pure_mt5, exchange, hybrid) need `profile`; the others ignore it.
// `memory` is written into latest_ai3.json. Throws std::runtime_error when the scope is not found.
ExperienceTarget make_scope(const std::filesystem::path& root, const std::string& mode, const std::string& symbol,
                            const std::string& account, const std::string& profile = "scalp",
                            const std::string& memory = "AI3 long-term memory");

}  // namespace brightloom::testing
