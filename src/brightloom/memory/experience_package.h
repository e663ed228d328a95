#pragma once
// Experience packages: carrying one trading scope's learned experience to another scope of the
// same kind, and starting a scope afresh.
//
// A package (extension ".qmexp") is a deflate zip archive of sanitised, bounded JSON members: the
// scope's AI3 memory files, its daily reviews and its newest role and history records, plus a
// manifest and a SHA-256 hash file. Credentials and account identities are removed before anything
// is packed. Inspection checks a package whole (size, member count, names, whitelist, hashes,
// JSON) before any file of a scope is touched. Import and reset first copy what they change into
// a backup folder of the scope and restore it when they fail. No operation touches settings,
// keys, account curves, positions or orders.
//
// The operations keep no state and take no lock: the caller (the experience manager) allows them
// only while every engine has smart trading off. Call them from one thread at a time per scope.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/memory/imported_experience.h"

namespace brightloom {

namespace experience_package {

inline constexpr std::string_view FORMAT = "quillmarsh-experience";
inline constexpr int SCHEMA_VERSION = 2;
inline constexpr std::string_view CONTENT_VERSION = "all-ai-roles-v1";
inline constexpr std::size_t MAX_FILES = 180;                  // members, manifest and hash file included
inline constexpr std::uintmax_t MAX_FILE_BYTES = 2097152;      // one source file or member
inline constexpr std::uintmax_t MAX_PACKAGE_BYTES = 20971520;  // the package, and its members unpacked

// Newest files exported per category.
inline constexpr std::array<std::pair<std::string_view, std::size_t>, 10> ROLE_FILE_LIMITS = {{
    {"ai1", 50},
    {"ai2", 50},
    {"ai3", 40},
    {"ai4", 50},
    {"orders", 80},
    {"intraday_focus", 30},
    {"lifecycle", 80},
    {"errors", 40},
    {"journal", 30},
    {"daily", 30},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> MODE_LABELS = {{
    {"martingale_ea", "马丁 · MT5 · EA挂单"},
    {"martingale_ai", "马丁 · MT5 · AI挂单"},
    {"martingale_exchange", "马丁 · 交易所 · AI挂单"},
    {"pure_mt5", "交易员模式 · MT5"},
    {"exchange", "交易员模式 · 交易所"},
    {"hybrid", "混合模式 · MT5"},
    {"two_step", "2step · Qorv · MT5"},
}};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PROFILE_LABELS = {{
    {"scalp", "短线"},
    {"short", "中短线"},
    {"swing", "中线"},
    {"position", "长线"},
    {"low", "低频"},
    {"medium", "中频"},
    {"high", "高频"},
    {"continuous", "持续开单"},
}};

// The three learning files of a scope's data folder.
inline constexpr std::array<std::string_view, 3> NATIVE_FILES = {"latest_ai3.json", "ai3_topic_memory.json",
                                                                 "imported_ai_experience.json"};

}  // namespace experience_package

// A refusal whose text is a complete Chinese sentence shown to the user unchanged.
BRIGHTLOOM_ERROR_KIND(ExperiencePackageError, ValueError);
// A package file that the zip reader cannot read (not a zip, damaged, encrypted).
BRIGHTLOOM_ERROR_KIND(ExperienceArchiveError, ValueError);

// The display label of a scope mode or profile; an unknown key shows itself.
std::string experience_mode_label(std::string_view mode);
std::string experience_profile_label(std::string_view profile);

// One scope whose experience can be exported, imported or reset. A plain value.
struct ExperienceTarget {
  using Identity = std::tuple<std::string, std::string, std::string, std::string, std::string>;

  std::string mode;
  std::string venue;  // "mt5" or "exchange"
  std::string strategy;
  std::string symbol_key;
  std::string profile;
  std::filesystem::path log_root;
  std::filesystem::path data_root;
  std::string account_label = "当前账户";
  std::optional<std::filesystem::path> journal_root;

  // (mode, venue, strategy, lower-case symbol key, profile).
  Identity identity() const;
  // Mode label · account label · upper-case symbol key · profile label.
  std::string display() const;
  // <log_root>/ai3/end_of_day_summary for the martingale modes, else <log_root>/ai3/daily.
  std::filesystem::path daily_review_folder() const;
};

// The manifest object of a package (keys as written in manifest.json).
using ExperienceManifest = Json;

// What inspection found: the manifest and every content member (all but the manifest and the
// hash file) parsed.
struct InspectedExperience {
  ExperienceManifest manifest;
  ExperienceMembers content;
};

// Seams for export, import and reset. `clock` stamps manifests, backups and imported references
// (the process clock when null). `before_change`, when set, is called with each path of the scope just before the
// operation writes, replaces, empties or removes it; whatever it throws fails the operation at that
// point, as a failed write would (rollback does not call it).
struct ExperienceOptions {
  const Clock* clock = nullptr;
  std::function<void(const std::filesystem::path&)> before_change;
};

// Every scope found under `data_folder`/data/scopes, sorted by display text, without duplicates of
// the same identity and data folder. Missing folders give an empty list; never throws.
std::vector<ExperienceTarget> discover_targets(const std::filesystem::path& data_folder);

// Packs the target's experience into the package `destination` (its folder is created) and returns
// the manifest. Sources that are unreadable, oversized or unsuitable are listed in the manifest's
// `skipped_files`, never fatal. The archive goes to `destination` + ".tmp" first and replaces the
// destination in one step. Throws ExperiencePackageError when there is nothing to export, the
// OSError kind of a file failure (the temporary file is removed then).
ExperienceManifest export_experience(const ExperienceTarget& target, const std::filesystem::path& destination,
                                     std::string_view app_version, int daily_limit = 30,
                                     const ExperienceOptions& options = {});

// Checks the package whole and returns its manifest and parsed content. Throws
// ExperiencePackageError naming the first failed check, ExperienceArchiveError when the file is not
// a readable zip archive. Reads only the package.
InspectedExperience inspect_experience(const std::filesystem::path& package);

// Throws ExperiencePackageError when the package of `manifest` may not be imported into `target`:
// the identities differ and, for a schema-2 package, not even the symbol's base asset matches.
void ensure_compatible(const ExperienceManifest& manifest, const ExperienceTarget& target);

// Imports the package into the target, merged as a bounded reference (default) or replacing the
// scope's AI3 memory and daily reviews, and returns the backup folder made first. Throws
// ExperiencePackageError for a refused package (nothing changed); any later failure restores the
// scope as it was and is rethrown.
std::filesystem::path import_experience(const std::filesystem::path& package, const ExperienceTarget& target,
                                        bool replace = false, const ExperienceOptions& options = {});

// Empties the target's role logs, journal and learning files and clears the learning fields of its
// runtime file, after a backup; returns the backup folder. Throws ExperiencePackageError (nothing
// changed) while any runtime file of the scope shows a running engine, a position or an order, or
// cannot be read; any later failure restores the scope as it was and is rethrown.
std::filesystem::path reset_experience(const ExperienceTarget& target, const ExperienceOptions& options = {});

}  // namespace brightloom
