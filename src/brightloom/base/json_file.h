#pragma once
// Reading and atomically replacing files, the one way every state file of the system is kept.
//
// Readers accept a UTF-8 byte-order mark. Writers never leave a half-written target: the bytes go
// to a temporary sibling that is flushed and renamed over the target, so a concurrent reader sees
// either the old or the new file. Every function is safe to call from any thread; two writers of
// the same target race only for which rename lands last.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// The whole file as bytes with a leading UTF-8 byte-order mark removed.
// Throws FileNotFoundError, PermissionError or OSError (the message names the file).
std::string read_text_file(const std::filesystem::path& path);

// Nesting bound of parse_json: deeper text is refused before any value is built, so no later copy,
// comparison or dump of a parsed value can run out of stack.
inline constexpr int kJsonMaxDepth = 512;
// The bound for answers of outside services (AI models, the decision service), whose plans need
// fewer than ten levels.
inline constexpr int kAnswerMaxDepth = 64;

// Parses JSON text (a leading byte-order mark is dropped). The bare tokens NaN, Infinity and
// -Infinity, which the system's state and settings files may hold, read as non-finite doubles
// where a value may stand (never inside a string, never as part of a longer word). Text whose
// arrays and objects nest deeper than `max_depth` is refused with JsonTooDeepError. Throws JsonParseError, whose
// message gives only the failing position (or the bound), never the text itself.
Json parse_json(std::string_view text, int max_depth = kJsonMaxDepth);

// parse_json of the one array or object at the start of `text` (after blanks), ignoring whatever
// follows its closing bracket. Throws JsonParseError when the text starts with no array or object,
// never closes it, nests deeper than `max_depth` or is not JSON.
Json parse_json_prefix(std::string_view text, int max_depth = kJsonMaxDepth);

// The parsed file, or nullopt when it is missing, unreadable or not JSON. Never throws.
std::optional<Json> try_read_json(const std::filesystem::path& path);
// The parsed file when it holds an object, else an empty object. Never throws.
Json read_json_object(const std::filesystem::path& path);

struct AtomicWriteOptions {
  // The temporary sibling to write first; empty means a unique hidden sibling
  // ".<name>.<thread id>.<32 hex digits>.tmp" that concurrent writers never share.
  std::filesystem::path temp_path;
  // Rename attempts while the target is busy (EACCES, EPERM, EBUSY, ETXTBSY); sleeps 10 ms after
  // the first failure, 20 ms after the second, and so on.
  int rename_attempts = 3;
  bool create_parent = true;
  // Permission bits of the new file; by default an existing target's are kept and a new file's
  // follow the umask.
  std::optional<unsigned> file_mode;
  // After the write, remove the stale temporary siblings of the target. Off for a name that is new
  // each time (a log or archive record): no earlier write left one, and listing a folder that
  // grows by a file per record would cost more with every record. The start-up tidy covers those.
  bool tidy_siblings = true;
};

// Writes `bytes` to the temporary sibling, flushes it to disk, renames it over `target` and
// flushes the folder, so a write that returned survives a power cut. A write that succeeded then
// removes the stale temporary siblings that interrupted writes of the same target left behind
// (remove_stale_temp_siblings, unless `tidy_siblings` is off). On failure throws the
// OSError kind of the cause, removes the temporary file and leaves the previous target untouched
// (a failure to flush the folder is reported after the rename: the new bytes are in place, but
// may not survive a power cut).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// write_file_atomic of `value` serialised in `style` (default: indent 2, non-ASCII kept).
void write_json_atomic(const std::filesystem::path& target, const Json& value,
                       const loose::DumpStyle& style = loose::kIndented, const AtomicWriteOptions& options = {});

// write_file_atomic unless `target` already holds exactly `bytes` (and, when options.file_mode is
// set, those permission bits): a state file rewritten on every pass of a loop then keeps its
// modification time, its inode and the disk untouched while nothing changes. A target that is
// missing, of another size or cannot be read is written. Returns true when it wrote; throws what
// write_file_atomic throws. Two writers racing on one target behave as with write_file_atomic.
bool write_file_atomic_if_changed(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options = {});

// write_file_atomic_if_changed of `value` serialised in `style`.
bool write_json_atomic_if_changed(const std::filesystem::path& target, const Json& value,
                                  const loose::DumpStyle& style = loose::kIndented,
                                  const AtomicWriteOptions& options = {});

// True when `path` holds JSON equal to `value` once the object members named in `ignored` are
// dropped from the top level of both: for a writer whose file carries a stamp of each save (which
// only orders copies of different content) to tell that nothing else changed. A missing,
// unreadable or non-JSON file gives false. Never throws.
bool json_file_matches(const std::filesystem::path& path, const Json& value,
                       std::initializer_list<std::string_view> ignored = {});

// Told of each file set aside: (the damaged path, the path it now has). The log's version is
// damaged_file_warning (logging_setup.h).
using SetAsideNotice = std::function<void(const std::filesystem::path& damaged, const std::filesystem::path& moved)>;

// Renames `path` to "<file name>.<UTC time YYYYMMDDTHHMMSSZ>[-N].corrupt" beside it (N counts up
// from 1 when that name is taken), tells `notice` and returns the new path. Throws the OSError
// kind of the cause when the rename fails.
std::filesystem::path set_aside_damaged_file(const std::filesystem::path& path, const Clock& clock,
                                             const SetAsideNotice& notice = {});

// What a writer that is about to replace `path` starts from: the parsed file when it exists and
// `usable` accepts it; nullopt when the file is missing. A file that exists but cannot be read, is
// not JSON or is refused by `usable` is first set aside (set_aside_damaged_file) and nullopt
// returned, so the write that follows never destroys it; when it cannot be set aside, throws the
// OSError kind and the caller must not write.
std::optional<Json> read_json_for_rewrite(const std::filesystem::path& path,
                                          const std::function<bool(const Json&)>& usable, const Clock& clock,
                                          const SetAsideNotice& notice = {});

// A unique hidden sibling name for a temporary file next to `target`.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target);

// How old a temporary file must be before it counts as left behind by an interrupted write; a
// live writer touches its file far more often.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// True for the temporary names the program's writers give a file they write: the atomic write's
// ".<name>.<thread id>.<32 hex digits>.tmp" (".<name>.<pid>.<thread id>.<32 hex>.tmp" in the MT5
// mailbox) and "<name>.<32 hex digits>.tmp". No other name, however it ends, is taken for one.
bool is_write_temp_name(std::string_view name);
// The same for a write of `target_name` (a file name, no folder); false for an empty target.
bool is_write_temp_name_of(std::string_view name, std::string_view target_name);

// Removes the temporary siblings of `target` that interrupted writes of it left: regular files
// beside it named as is_write_temp_name_of gives, or "<target name>.tmp" (the fixed sibling of the
// secret and settings writers), last modified more than kStaleTempAge ago, so a live writer's file
// stays. Returns how many were removed. Never throws.
std::size_t remove_stale_temp_siblings(const std::filesystem::path& target);

// Removes, whatever their age, the regular files in `folder` (and, when `recursive`, in its
// sub-folders, links not followed, except the folders listed in `skip` and all below them) whose
// name is_write_temp_name accepts. Only for a folder no writer can be using: at start, with the
// single-instance guard held, before any engine runs. Returns how many were removed. Never throws.
std::size_t remove_write_temp_files(const std::filesystem::path& folder, bool recursive,
                                    const std::vector<std::filesystem::path>& skip = {});

}  // namespace brightloom
