#pragma once
// Imported experience in AI inputs: the stored digest of imported experience packages and the
// small, role-specific excerpt of it that every AI request of a scope may carry.
//
// An import leaves `<data_root>/imported_ai_experience.json` holding up to three references (one
// bounded digest per package, newest first). The file stays whole for export and backup but is
// never sent as it is: each request gets an excerpt rebuilt from it, bounded per field and per
// reference, so that at most about 7200 characters of imported experience travel with a request.
// A fixed built-in reference covers MT5 gold in the short profile.
//
// Characters are code points of the compact JSON text (separators "," and ":", non-ASCII kept).
// Every function is pure or only reads files, never throws on content and is safe from any thread.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::size_t RUNTIME_EXPERIENCE_REFERENCE_CHARS = 3600;
inline constexpr std::size_t RUNTIME_EXPERIENCE_TOTAL_CHARS = 7200;

inline constexpr std::string_view IMPORTED_EXPERIENCE_FILE = "imported_ai_experience.json";

// The parsed members of an experience package, by member name (byte order, so ascending names).
using ExperienceMembers = std::map<std::string, Json>;

// {"references": [reference excerpts], "usage_rule": text}, the value of the AI input key
// "imported_ai_experience"; null when there is nothing to send.
using ExperienceExcerpt = Json;

// The storage bound of one value: depth 5 or more becomes its text form cut to 500 characters;
// texts keep 1000 characters; lists their first 12 items; objects their first 30 entries with keys
// cut to 80 characters; numbers, booleans and null stay.
Json storage_bounded(const Json& value, int depth = 0);
// The request bound: depth 4 or more becomes its text form cut to 240 characters; texts keep 420;
// lists their LAST 3 items; objects their first 14 entries with keys cut to 80 characters.
Json runtime_bounded(const Json& value, int depth = 0);
// runtime_bounded(value) when its compact text has at most `limit` characters, else
// {"excerpt": the first `limit` characters of that text, "truncated": true}.
Json experience_excerpt(const Json& value, std::size_t limit);

// The stored file built from one package's members and manifest: {"schema_version": 2,
// "references": [the new reference, up to two references the package had imported]}.
// `imported_at` stamps the new reference. The scope's previous file is not merged in.
Json compact_import(const ExperienceMembers& members, const Json& manifest, Clock::WallTime imported_at);

// The excerpt of one stored reference for `role` ("ai1".."ai4", another role, or empty for none),
// bounded to RUNTIME_EXPERIENCE_REFERENCE_CHARS: the role's lessons; for ai3 also the three newest
// daily summaries and the topic memory; for ai2 and ai4 the execution and error history; without a
// role the per-category records and both histories.
Json imported_reference_excerpt(const Json& reference, std::string_view role = {});

// Excerpts of the first three stored references of `data_root`/imported_ai_experience.json, taken
// while their compact lengths stay within RUNTIME_EXPERIENCE_TOTAL_CHARS (the first always), or null
// when the file is missing, unreadable or yields none.
ExperienceExcerpt load_imported_experience(const std::filesystem::path& data_root, std::string_view role = {});

// The built-in reference for venue "mt5", profile "short" and a symbol whose base asset is XAU
// (case and surrounding blanks ignored), else null.
Json builtin_profile_experience(std::string_view venue, std::string_view symbol, std::string_view profile);

// The built-in reference (unbounded) when it applies, followed by the imported excerpts; at most
// four references, or null when there are none.
ExperienceExcerpt load_effective_experience(const std::filesystem::path& data_root, std::string_view venue,
                                            std::string_view symbol, std::string_view profile,
                                            std::string_view role = {});

}  // namespace brightloom
