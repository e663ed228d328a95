/*
 * Reads and parses JSON files, replaces files in one step, and clears up what interrupted writes
 * leave behind. Parsing first measures the nesting, then swaps bare NaN and Infinity words for
 * marked strings that a parser callback turns back into numbers. Writing fills a temporary file,
 * flushes it, renames it over the target and flushes the folder, so a reader sees either the old
 * content or the new. The names given to temporary files and the functions that recognise them
 * depend on each other and must change together. A damaged file that is about to be rewritten is
 * renamed, not overwritten.
 */
#include "brightloom/base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Text shorter than the mark simply compares unequal and is returned unchanged.
std::string strip_bom(std::string text) {
  if (text.compare(0, kBom.size(), kBom) == 0) text.erase(0, kBom.size());
  return text;
}

// Errors of a rename that may pass by themselves. Some of them can also be permanent, so the
// caller limits its attempts.
bool busy(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

// JSON text whose bare NaN / Infinity / -Infinity tokens are replaced by strings that no string
// of the text can equal: `sentinel` + "N", "I" or "M" (minus infinity).
struct MarkedText {
  std::string text;
  // In decoded form, as it appears in a parsed string; `text` holds it with its first character
  // escaped.
  std::string sentinel;
};

bool value_may_start_after(char c) {
  return c == ':' || c == '[' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A colon is missing on purpose from this list of characters: a bare word in the place of a key is
// followed by one, so it is not marked and the parser refuses it.
bool value_may_end_before(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Copies the text once, tracking whether it is inside a string, and replaces only words that stand
// where a value can. Returns nullopt when there is nothing to replace, and parse_json then parses
// the original text.
std::optional<MarkedText> mark_non_finite_tokens(std::string_view text) {
  // Spares ordinary text the copy below. The search for "Infinity" finds "-Infinity" too.
  if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos) {
    return std::nullopt;
  }
  // A control character escape that the text never uses cannot collide with a string of its own.
  std::string sentinel;
  // Below 0x20 the four digits hold at most one letter, so two searches cover every hexadecimal
  // spelling: 26 is looked for as 001a and as 001A.
  for (int c = 1; c < 0x20 && sentinel.empty(); ++c) {
    const std::string lower = fmt::format("\\u{:04x}", c);
    const std::string upper = fmt::format("\\u{:04X}", c);
    if (text.find(lower) == std::string_view::npos && text.find(upper) == std::string_view::npos) {
      sentinel = std::string(1, static_cast<char>(c)) + "qm-non-finite:";
    }
  }
  // The text uses all 31 escapes. It is then parsed unmarked, and the parser refuses any bare word
  // in it.
  if (sentinel.empty()) return std::nullopt;
  // JSON does not allow a raw control character inside a string, so the marker is written as an
  // escape and the parser decodes it back to `sentinel`.
  const std::string escaped = fmt::format("\\u{:04x}", static_cast<int>(sentinel[0])) + sentinel.substr(1);

  MarkedText out;
  out.sentinel = sentinel;
  out.text.reserve(text.size() + 64);
  bool in_string = false;
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.text += c;
      // Copies the backslash and its partner together, so that an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out.text += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.text += c;
      ++i;
      continue;
    }
    // In "-Infinity" the match happens at the minus sign; the "I" behind it is no start of a value
    // because a minus comes before it.
    const bool starts_value = i == 0 || value_may_start_after(text[i - 1]);
    std::string_view token;
    char kind = 0;
    for (auto [word, mark] : {std::pair{std::string_view("NaN"), 'N'}, std::pair{std::string_view("Infinity"), 'I'},
                              std::pair{std::string_view("-Infinity"), 'M'}}) {
      if (text.substr(i, word.size()) == word) {
        token = word;
        kind = mark;
        break;
      }
    }
    const std::size_t end = i + token.size();
    // In "[NaN,1]" the word starts at 1 after "[" and ends at 4 before ",", so it is replaced.
    // "NaNs" fails the end test and is left for the parser to refuse.
    if (kind && starts_value && (end == text.size() || value_may_end_before(text[end]))) {
      out.text += '"';
      out.text += escaped;
      out.text += kind;
      out.text += '"';
      found = true;
      i = end;
      continue;
    }
    out.text += c;
    ++i;
  }
  // The words occurred only inside strings or in places where no value can stand.
  if (!found) return std::nullopt;
  return out;
}

// Walks `text` from `start` as JSON does (strings and their escapes skipped) and refuses nesting
// deeper than `max_depth`. With `stop_at_close`, returns the offset just past the bracket that
// closes the first opened one, or npos when none closes; otherwise npos after the whole text.
std::size_t walk_nesting(std::string_view text, std::size_t start, int max_depth, bool stop_at_close) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, which may be a quote or another backslash.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[[" throws at byte 2, where the depth becomes 3. A limit of 0
        // refuses every array and object.
        if (++depth > max_depth) {
          throw JsonTooDeepError("JSON nested deeper than " + std::to_string(max_depth) + " levels at byte " +
                               std::to_string(i));
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket does not take the depth below 0. Kinds of bracket are not
        // matched here; the parser does that later.
        if (depth > 0) --depth;
        if (depth == 0 && stop_at_close) return i + 1;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// Empty text is refused, so a name that merely ends in a dot does not count as ending in a number.
bool all_of(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Capitals are refused because random_hex32 writes lower-case digits only.
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Cuts ".<digits>" off the end of `text`; false (and `text` unchanged) when it does not end so.
bool cut_number(std::string_view& text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || !all_of(text.substr(dot + 1), is_digit)) return false;
  text = text.substr(0, dot);
  return true;
}

// What is left of `name` once ".<32 hex>.tmp" is cut off its end, or nullopt.
std::optional<std::string_view> before_random_part(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 32;
  // The suffix, the digits and the dot make 37 characters, so a name needs at least 38 and the
  // part returned is never empty.
  if (name.size() <= kSuffix.size() + kHex + 1 || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view body = name.substr(0, name.size() - kSuffix.size());
  // In a name of 40 characters the body has 36, the digits start at 4 and the dot is expected at
  // 3.
  if (!all_of(body.substr(body.size() - kHex), is_lower_hex) || body[body.size() - kHex - 1] != '.') return std::nullopt;
  return body.substr(0, body.size() - kHex - 1);
}

// True when `name` is a temporary name the program's writers give a write of `target` (any target
// when empty): ".<target>.<thread>.<32 hex>.tmp" (the thread as "<pid>.<tid>" in the MT5 mailbox)
// or "<target>.<32 hex>.tmp".
bool matches_write_temp(std::string_view name, std::string_view target) {
  std::optional<std::string_view> rest = before_random_part(name);
  if (!rest) return false;
  const auto matches = [&](std::string_view stem) { return target.empty() ? !stem.empty() : stem == target; };
  // With an empty target this already accepts every name that ends in the random part.
  if (matches(*rest)) return true;  // "<target>.<32 hex>.tmp"
  if (!rest->starts_with('.')) return false;
  std::string_view stem = rest->substr(1);
  // For the target "a.json", ".a.json.77" loses its dot and its thread number here and then
  // matches. ".a.json.12.77" needs the second cut below.
  if (!cut_number(stem)) return false;
  if (matches(stem)) return true;
  return cut_number(stem) && matches(stem);
}

// A file whose time cannot be read counts as fresh, so doubt keeps it. A time in the future gives
// a negative age and keeps it as well.
bool older_than_stale_age(const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - modified > kStaleTempAge;
}

bool is_plain_file(const fs::directory_entry& entry) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
  return entry.is_regular_file(ec) && !entry.is_symlink(ec);
}

// True only when a file was really removed, so one that another process deleted first is not
// counted.
bool remove_file(const fs::path& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

bool remove_if_stale(const fs::directory_entry& entry) {
  // The age test protects the temporary file of a writer that is still at work.
  if (!is_plain_file(entry) || !older_than_stale_age(entry.path())) return false;
  return remove_file(entry.path());
}

}  // namespace

// Reads until the end instead of relying on a size, so a file that changes length meanwhile is
// still read through. Errors keep their errno, and the message names the file without its folder.
std::string read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    throw_os_error(err, "cannot read " + path.filename().string() + ": " + std::strerror(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any byte came; it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os_error(err, "cannot read " + path.filename().string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return strip_bom(std::move(out));
}

Json parse_json(std::string_view text, int max_depth) {
  // Text that did not come through read_text_file may still carry the mark. The byte named in a
  // depth error counts from behind it.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  // Before any value is built: the parsed tree of a deeper text would overflow the stack of the
  // recursive copies and comparisons that every later use makes.
  walk_nesting(text, 0, std::max(0, max_depth), false);
  try {
    if (auto marked = mark_non_finite_tokens(text)) {
      const std::string& sentinel = marked->sentinel;
      // Object keys arrive as a different event, so only values are ever turned back into numbers.
      Json::parser_callback_t restore = [&sentinel](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::value && parsed.is_string()) {
          const std::string& value = parsed.get_ref<const std::string&>();
          // The text must be the marker plus exactly one letter. The marker cannot occur in a
          // string of the original, so no real string is changed.
          if (value.size() == sentinel.size() + 1 && value.compare(0, sentinel.size(), sentinel) == 0) {
            switch (value.back()) {
              case 'N': parsed = std::numeric_limits<double>::quiet_NaN(); break;
              case 'I': parsed = std::numeric_limits<double>::infinity(); break;
              case 'M': parsed = -std::numeric_limits<double>::infinity(); break;
              default: break;
            }
          }
        }
        // False would make the parser drop the element.
        return true;
      };
      return Json::parse(marked->text.begin(), marked->text.end(), restore);
    }
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it stopped at, which may be secret; keep the position only.
    throw JsonParseError("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::exception&) {
    // Reached by library errors other than syntax errors, such as a number too large for a double,
    // which carry no byte position.
    throw JsonParseError("invalid JSON");
  }
}

// Parses the array or object at the start and ignores what follows. For " [1,2] rest" the start is
// 1 and the end 6, so the five characters "[1,2]" are parsed.
Json parse_json_prefix(std::string_view text, int max_depth) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // A bare number or string is refused, because the end of the value is found by its closing
  // bracket.
  if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) {
    throw JsonParseError("no JSON array or object at the start");
  }
  const std::size_t end = walk_nesting(text, start, std::max(0, max_depth), true);
  // The text ended before the first bracket was closed, so its length is the position reported.
  if (end == std::string_view::npos) throw JsonParseError("invalid JSON at byte " + std::to_string(text.size()));
  // The walk only counted brackets; a mismatch such as "[1}" is refused here.
  return parse_json(text.substr(start, end - start), max_depth);
}

// A missing, unreadable or invalid file all give nullopt, so the caller cannot tell them apart.
// Code that is going to overwrite the file should use read_json_for_rewrite, which keeps the
// damaged content.
std::optional<Json> try_read_json(const fs::path& path) {
  try {
    return parse_json(read_text_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json read_json_object(const fs::path& path) {
  auto value = try_read_json(path);
  // Valid JSON of another type, such as an array, is treated like a missing file.
  if (value && value->is_object()) return std::move(*value);
  return Json::object();
}

fs::path unique_temp_sibling(const fs::path& target) {
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  // The same folder means the same file system, which rename needs. matches_write_temp has to
  // recognise this pattern, or leftovers would never be cleared.
  return target.parent_path() / ("." + target.filename().string() + "." + tid.str() + "." + random_hex32() + ".tmp");
}

void write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const std::string name = target.filename().string();
  if (options.create_parent && !target.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw_os_error(ec.value(), "cannot create the folder of " + name + ": " + ec.message());
  }
  // A path chosen by the caller must be on the target's file system, since a rename cannot cross
  // to another one.
  const fs::path temp = options.temp_path.empty() ? unique_temp_sibling(target) : options.temp_path;
  // Used for failures up to the rename: it removes the temporary file and leaves the target as it
  // was. The error number is passed by value because unlink may change errno.
  auto fail = [&](int err, const std::string& what) {
    ::unlink(temp.c_str());
    throw_os_error(err, what + " " + name + ": " + std::strerror(err));
  };
  // Created readable by the owner alone; the final mode is set through the descriptor before any
  // content is written.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, "cannot write");
  // Keep the target's permission bits when it exists; new files follow the umask.
  struct stat st {};
  // An explicit mode wins over the target's present bits, and those win over the umask.
  if (options.file_mode) {
    ::fchmod(fd, static_cast<mode_t>(*options.file_mode & 07777));
  } else if (::stat(target.c_str(), &st) == 0) {
    ::fchmod(fd, st.st_mode & 07777);
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives 0666
    // & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  size_t done = 0;
  // One write may take only part of the bytes, so the loop continues from `done`. Empty content
  // skips it and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(err, "cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename; after a crash the target's name could
  // otherwise lead to an empty or partial file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, "cannot flush");
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0) fail(errno, "cannot write");
  int attempts = std::max(1, options.rename_attempts);
  for (int attempt = 1;; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) break;
    int err = errno;
    // With three attempts the waits are 10 and 20 ms, and the third failure throws. Errors that
    // are not busy ones throw at once.
    if (!busy(err) || attempt >= attempts) fail(err, "cannot replace");
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
  // The rename lives in the folder's entries, which the file's own flush does not cover.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // From here on the target already holds the new content and no temporary file is left, so errors
  // are thrown directly and not through `fail`.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    int err = errno;
    throw_os_error(err, "cannot flush the folder of " + name + ": " + std::strerror(err));
  }
  const int synced = ::fsync(dir);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(dir);
  // Some file systems cannot flush a folder at all; nothing more can be done there.
  if (synced != 0 && err != EINVAL && err != ENOTSUP) {
    throw_os_error(err, "cannot flush the folder of " + name + ": " + std::strerror(err));
  }
  if (options.tidy_siblings) remove_stale_temp_siblings(target);
}

bool is_write_temp_name_of(std::string_view name, std::string_view target) {
  // An empty target would mean "any target" to matches_write_temp, so it is refused first.
  return !target.empty() && matches_write_temp(name, target);
}

bool is_write_temp_name(std::string_view name) { return matches_write_temp(name, {}); }

std::size_t remove_stale_temp_siblings(const fs::path& target) {
  const std::string target_name = target.filename().string();
  if (target_name.empty()) return 0;
  // Leftovers named with a plain ".tmp" after the target's name are collected too.
  const std::string fixed = target_name + ".tmp";
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be read ends the loop without an exception, and the count so far is
  // returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != fixed && !matches_write_temp(name, target_name)) continue;
    if (remove_if_stale(*it)) ++removed;
  }
  return removed;
}

// Unlike remove_stale_temp_siblings this does not look at the age, so it must not run while
// something is being written under `folder`: that write would lose its temporary file and fail at
// the rename.
std::size_t remove_write_temp_files(const fs::path& folder, bool recursive, const std::vector<fs::path>& skip) {
  std::size_t removed = 0;
  std::error_code ec;
  auto visit = [&](const fs::directory_entry& entry) {
    if (is_write_temp_name(entry.path().filename().string()) && is_plain_file(entry) && remove_file(entry.path())) {
      ++removed;
    }
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // Paths are compared as the iterator spells them, so `skip` has to start with `folder` in
      // the same form. Only the recursive walk consults it.
      if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
        // Keeps the walk from descending into a skipped folder.
        it.disable_recursion_pending();
        continue;
      }
      visit(*it);
    }
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  }
  return removed;
}

void write_json_atomic(const fs::path& target, const Json& value, const loose::DumpStyle& style,
                       const AtomicWriteOptions& options) {
  // The value is turned into text before the write begins, so an exception from that step leaves
  // the disk untouched.
  write_file_atomic(target, loose::dump(value, style), options);
}

namespace {

// True when the regular file `path` holds exactly `bytes` (and `mode`, when given). Never throws.
bool file_holds(const fs::path& path, std::string_view bytes, const std::optional<unsigned>& mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Type, size and mode are taken from the open descriptor, so they describe the same file that is
  // read below. A different size settles the answer without reading.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size() &&
              (!mode || (st.st_mode & 07777) == (*mode & 07777));
  std::size_t done = 0;
  char buf[65536];
  while (same && done < bytes.size()) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof(buf), bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter since its size was taken; that and a read error both
    // count as different.
    if (n <= 0) {
      same = false;
      break;
    }
    same = bytes.compare(done, static_cast<std::size_t>(n), std::string_view(buf, static_cast<std::size_t>(n))) == 0;
    done += static_cast<std::size_t>(n);
  }
  // A file that grew since the size was read is not the same file.
  if (same) {
    char extra = 0;
    ssize_t n;
    do {
      n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    same = n == 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

// Returns true when it wrote. An unchanged file keeps its modification time, and one that cannot
// be read counts as changed, so the write itself reports the trouble.
bool write_file_atomic_if_changed(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  if (file_holds(target, bytes, options.file_mode)) return false;
  write_file_atomic(target, bytes, options);
  return true;
}

bool write_json_atomic_if_changed(const fs::path& target, const Json& value, const loose::DumpStyle& style,
                                  const AtomicWriteOptions& options) {
  return write_file_atomic_if_changed(target, loose::dump(value, style), options);
}

bool json_file_matches(const fs::path& path, const Json& value, std::initializer_list<std::string_view> ignored) {
  try {
    // Takes its argument by value, so the caller's record keeps its keys. Only keys of the
    // outermost object are ignored: without "t", {"a":1,"t":5} equals {"a":1,"t":9}.
    auto without = [&ignored](Json record) {
      if (record.is_object()) {
        for (std::string_view key : ignored) record.erase(std::string(key));
      }
      return record;
    };
    return without(parse_json(read_text_file(path))) == without(value);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// "YYYYMMDDTHHMMSSZ" of the UTC time, whole seconds.
std::string utc_stamp(Clock::WallTime now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  // gmtime_r writes into the local variable, where gmtime would use a buffer shared by all
  // threads.
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, size);
}

}  // namespace

// Renames the file within its folder, so its content stays available, and returns the new path.
// Throws when the rename fails, so a caller does not go on to overwrite the damaged file.
fs::path set_aside_damaged_file(const fs::path& path, const Clock& clock, const SetAsideNotice& notice) {
  const std::string base = path.filename().string() + "." + utc_stamp(clock.now());
  fs::path target = path.parent_path() / (base + ".corrupt");
  std::error_code ec;
  // A rename would silently replace an earlier file, so a taken name gets "-1", then "-2" and so
  // on. symlink_status also sees links whose target is gone.
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) {
    target = path.parent_path() / fmt::format("{}-{}.corrupt", base, n);
  }
  fs::rename(path, target, ec);
  if (ec) throw_os_error(ec.value(), "cannot set aside the damaged file " + path.string());
  // Called only after the rename succeeded, so both paths are true when the notice goes out.
  if (notice) notice(path, target);
  return target;
}

// Returns the value only when the file can be read, parsed and accepted by `usable`. With nullopt
// the old content is either absent or already moved aside, so the caller may write a new file.
std::optional<Json> read_json_for_rewrite(const fs::path& path, const std::function<bool(const Json&)>& usable,
                                          const Clock& clock, const SetAsideNotice& notice) {
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const FileNotFoundError&) {
    // There is nothing to keep, so no notice is sent.
    return std::nullopt;
  } catch (const OSError&) {
    // A file that exists but cannot be read is moved aside as well; if even that fails, the
    // exception reaches the caller.
    set_aside_damaged_file(path, clock, notice);
    return std::nullopt;
  }
  try {
    Json value = parse_json(text);
    // A value that parses but is refused falls through and is set aside like invalid JSON.
    if (usable(value)) return value;
  } catch (const JsonParseError&) {
  }
  set_aside_damaged_file(path, clock, notice);
  return std::nullopt;
}

}  // namespace brightloom
