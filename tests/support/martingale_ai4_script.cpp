#include "support/martingale_ai4_script.h"

#include <fstream>

#include "support/fake_ai_provider.h"

namespace brightloom::testing {

void enable_scripted_ai4(const std::filesystem::path& data_root) {
  write_provider_file(
      data_root,
      Json{{"ai_provider_mode", "regular"},
           {"provider",
            {{"name", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", "sk-test"}}}});
}

void script_ai4_verdicts(ScriptedAiClient& client, const std::vector<Json>& verdicts) {
  for (const Json& verdict : verdicts) {
    if (verdict.is_string()) {
      client.enqueue_error(verdict.get<std::string>());
    } else {
      client.enqueue_answer(verdict);
    }
  }
}

std::filesystem::path write_foreign_ai4_lock(const std::filesystem::path& data_root, const std::string& key) {
  const std::filesystem::path dir = data_root / "data" / "ai4_locks";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (key + ".lock");
  std::ofstream(path) << "424242 1767751200.000000";
  return path;
}

}  // namespace brightloom::testing
