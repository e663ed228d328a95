#pragma once
// The folders and names that the operating system provides.
//
// The program was designed around Windows' known folders. On Linux each one is mapped to its
// local equivalent; when the Windows variable itself (LOCALAPPDATA, APPDATA, ProgramFiles,
// ProgramFiles(x86), TEMP) is set and not empty, its value wins, which is how tests pin them.
// The MT5 terminal runs under Wine, so its folders lie inside the Wine prefix.
// All functions read the environment on every call and are safe from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace brightloom::platform {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();
// Where the program keeps its own data: LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_app_data();
// The Wine prefix: $WINEPREFIX, else ~/.wine.
std::filesystem::path wine_prefix();
// Roaming application data, where MT5 keeps its data folders: APPDATA, else
// <prefix>/drive_c/users/<user>/AppData/Roaming.
std::filesystem::path roaming_app_data();
// Program files: ProgramFiles / ProgramFiles(x86), else <prefix>/drive_c/Program Files[ (x86)].
std::filesystem::path program_files();
std::filesystem::path program_files_x86();
// Temporary folder: TEMP, else $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// Per-user configuration of this program outside the data folder:
// $XDG_CONFIG_HOME/quillmarsh, else ~/.config/quillmarsh.
std::filesystem::path user_config_dir();
// Per-user runtime folder for locks and sockets: $XDG_RUNTIME_DIR, else the temporary folder.
std::filesystem::path runtime_dir();

// USERNAME, else the password database's name for the effective user.
std::string user_name();
// USERDOMAIN, else the host name.
std::string user_domain();
// USERPROFILE, else the home folder.
std::string user_profile();
// COMPUTERNAME, else the host name.
std::string computer_name();
// The machine's stable id: /etc/machine-id, else /var/lib/dbus/machine-id, trimmed and
// lower-cased; empty when neither can be read.
std::string machine_guid();

// The running executable (/proc/self/exe), made absolute.
std::filesystem::path executable_path();

}  // namespace brightloom::platform
