#include "brightloom/runtime/versioning.h"

#include <limits>

#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

std::string current_version(const std::filesystem::path& folder) {
  try {
    std::optional<Json> product = try_read_json(folder / "product.json");
    if (!product || !product->is_object()) return std::string(UNKNOWN_VERSION);
    auto it = product->find("version");
    if (it == product->end() || !loose::truthy(*it)) return std::string(UNKNOWN_VERSION);
    return loose::text(*it);
  } catch (...) {
    return std::string(UNKNOWN_VERSION);
  }
}

const std::string& app_version() {
  static const std::string version = [] {
    std::string v = loose::trim(current_version(INSTALL_ROOT()));
    return v.empty() ? std::string(UNKNOWN_VERSION) : v;
  }();
  return version;
}

std::string user_agent(std::string_view product) {
  std::string name = loose::trim(product);
  if (name.empty()) name = "Quillmarsh";
  return name + "/" + app_version();
}

namespace {

// A whole number in `part` (blanks around it and a leading "+" allowed), else 0. Numbers too
// large for the key saturate.
std::int64_t version_number(std::string_view part) {
  std::string text = loose::trim(part);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  return value;
}

}  // namespace

VersionKey version_key(std::string_view text) {
  std::string lowered = loose::lower(text);
  std::string_view core = lowered;
  core = core.substr(0, core.find('-'));
  VersionKey key{0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  while (index < key.size()) {
    size_t dot = core.find('.', start);
    key[index++] = version_number(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

}  // namespace brightloom
