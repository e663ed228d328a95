/*
 * Creates a trading scope on disk and returns the target that discover_targets finds for it,
 * writing the AI1 record only after that search because its folder comes from the target's
 * log_root.
 */
#include "support/experience_scope.h"

#include <stdexcept>

#include "brightloom/base/loose.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

namespace fs = std::filesystem;

ExperienceTarget make_scope(const fs::path& root, const std::string& mode, const std::string& symbol,
                            const std::string& account, const std::string& profile, const std::string& memory) {
  const bool profiled = mode == "pure_mt5" || mode == "exchange" || mode == "hybrid";
  fs::path data = root / "data" / "scopes" / mode / symbol;
  // An exchange scope with the default profile lands in
  // data/scopes/exchange/BTCUSDT/profiles/scalp/acc1; a mode without profiles goes straight from
  // symbol to account.
  if (profiled) data = data / "profiles" / profile;
  data = data / account;
  fs::create_directories(data);
  write_file(data / "latest_ai3.json", Json{{"summary", memory}, {"updated_at", "2026-12-01 10:00:00"}}.dump());
  for (ExperienceTarget& target : discover_targets(root)) {
    if (target.data_root != data) continue;
    write_file(target.log_root / "ai1" / "20261201_100000.json",
               Json{{"market_regime", "TREND"}, {"summary", "gold trends up"}}.dump());
    return target;
  }
  throw std::runtime_error("scope not discovered: " + data.string());
}

}  // namespace brightloom::testing
