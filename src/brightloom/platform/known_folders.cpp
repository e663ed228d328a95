/*
 * Looks up per-user folders, account and host names and a machine id from the process environment
 * and the system, with a fallback for each. Environment lookups go through env_value, so a
 * variable set to an empty string counts as unset and the next choice is tried. The folder
 * fallbacks build on each other: roaming_app_data on wine_prefix, and that on home_dir. The
 * returned folders are neither created nor checked for existence.
 */
#include "brightloom/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::platform {
namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

namespace {

// Empty when the effective user has no password entry: getpwuid_r then returns 0 with a null
// result, so both are tested. The name points into `buf` and must be copied before returning.
std::string password_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
    return result->pw_name ? result->pw_name : "";
  }
  return {};
}

// The zeroed buffer and the size less one keep the text terminated even if a long name is cut.
std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

}  // namespace

fs::path home_dir() {
  if (auto h = env_value("HOME")) return *h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  // Last resort, so that paths built on the result stay absolute.
  return "/";
}

fs::path local_app_data() {
  if (auto v = env_value("LOCALAPPDATA")) return *v;
  if (auto v = env_value("XDG_DATA_HOME")) return *v;
  return home_dir() / ".local" / "share";
}

fs::path wine_prefix() {
  if (auto v = env_value("WINEPREFIX")) return *v;
  return home_dir() / ".wine";
}

// With only HOME=/home/u set and the account named u, this gives
// /home/u/.wine/drive_c/users/u/AppData/Roaming.
fs::path roaming_app_data() {
  if (auto v = env_value("APPDATA")) return *v;
  return wine_prefix() / "drive_c" / "users" / user_name() / "AppData" / "Roaming";
}

fs::path program_files() {
  if (auto v = env_value("ProgramFiles")) return *v;
  return wine_prefix() / "drive_c" / "Program Files";
}

fs::path program_files_x86() {
  if (auto v = env_value("ProgramFiles(x86)")) return *v;
  return wine_prefix() / "drive_c" / "Program Files (x86)";
}

fs::path temp_dir() {
  if (auto v = env_value("TEMP")) return *v;
  if (auto v = env_value("TMPDIR")) return *v;
  return "/tmp";
}

fs::path user_config_dir() {
  if (auto v = env_value("XDG_CONFIG_HOME")) return fs::path(*v) / "quillmarsh";
  return home_dir() / ".config" / "quillmarsh";
}

fs::path runtime_dir() {
  if (auto v = env_value("XDG_RUNTIME_DIR")) return *v;
  return temp_dir();
}

std::string user_name() {
  if (auto v = env_value("USERNAME")) return *v;
  std::string name = password_name();
  if (!name.empty()) return name;
  if (auto v = env_value("USER")) return *v;
  return "user";
}

std::string user_domain() {
  if (auto v = env_value("USERDOMAIN")) return *v;
  return host_name();
}

std::string user_profile() {
  if (auto v = env_value("USERPROFILE")) return *v;
  return home_dir().string();
}

std::string computer_name() {
  if (auto v = env_value("COMPUTERNAME")) return *v;
  return host_name();
}

std::string machine_guid() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(p);
    std::string line;
    // An unreadable or blank first file falls through to the second.
    if (in && std::getline(in, line)) {
      std::string id = loose::lower(loose::trim(line));
      if (!id.empty()) return id;
    }
  }
  return {};
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace brightloom::platform
