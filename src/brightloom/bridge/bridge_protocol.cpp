/*
 * Locates an MT5 terminal's mailbox folder, moves JSON files in and out of it, and judges or
 * converts the records they carry. A data folder is first brought to one normalised text, whose
 * hash names the mailbox, so both sides must arrive at the same text. Writes go through a
 * temporary sibling and a rename, while stable reads compare file stamps taken before and after,
 * so a replacement during a read is noticed. Commands are flattened into one record; an incoming
 * acknowledgement is matched to its command by ids and session, and its outcome is judged by a
 * separate function. Account snapshots pass in both directions through one field table. The locale
 * and that table are built on first use and not changed afterwards.
 */
#include "brightloom/bridge/bridge_protocol.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

#include <openssl/rand.h>
#include <utf8.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/platform/known_folders.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// ---- paths -------------------------------------------------------------------------------------

bool is_windows_form(std::string_view text) {
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Windows normpath: "." and ".." resolved, separators collapsed, the drive or UNC share kept.
std::string windows_normal(std::string text) {
  // Turning every slash into a backslash first lets the rest look for one separator. For example
  // "C:/a/./b/../c" gives prefix "C:", parts a and c, and the result "C:\a\c".
  std::replace(text.begin(), text.end(), '/', '\\');
  std::string prefix;
  size_t pos = 0;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    size_t server_end = text.find('\\', 2);
    size_t share_end = server_end == std::string::npos ? std::string::npos : text.find('\\', server_end + 1);
    // A UNC prefix spans server and share, so ".." cannot climb out of the share. With
    // "\\srv\share\x" the prefix is "\\srv\share"; if no separator follows the share, the whole
    // text is the prefix.
    pos = share_end == std::string::npos ? text.size() : share_end;
    prefix = text.substr(0, pos);
  } else if (text.size() >= 2 && text[1] == ':') {
    prefix = text.substr(0, 2);
    pos = 2;
  }
  // Rooted means a separator follows the prefix. "C:\a" is rooted while "C:a" is relative to the
  // drive, and the two must stay distinct in the output.
  const bool rooted = pos < text.size() && text[pos] == '\\';
  std::vector<std::string> parts;
  size_t start = pos;
  // The start may equal the size once, for the empty piece after a trailing separator; the step to
  // end + 1 then goes past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the part before it. With nothing left to remove it is dropped under a root
      // ("C:\..\a" becomes "C:\a") but kept in a relative path, where it still has a meaning.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

locale_t utf8_locale() {
  // The locale object is created once and kept for the life of the process, so lower-casing does
  // not depend on the process-wide locale. It is null when the system has no C.UTF-8.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Lower case by code point; ASCII only when the text is not valid UTF-8 or no UTF-8 locale exists.
std::string unicode_lower(const std::string& text) {
  locale_t locale = utf8_locale();
  // The validity check must come before the loop, because utf8::next throws on malformed input.
  if (locale == static_cast<locale_t>(nullptr) || !utf8::is_valid(text.begin(), text.end())) return loose::lower(text);
  std::string out;
  out.reserve(text.size());
  auto it = text.begin();
  while (it != text.end()) {
    auto cp = static_cast<std::uint32_t>(utf8::next(it, text.end()));
    // The mapping is one code point to one code point, so letters whose lower case needs several
    // code points are not expanded.
    auto lowered = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
    utf8::append(static_cast<char32_t>(lowered), std::back_inserter(out));
  }
  return out;
}

std::string slash_trimmed_lower(std::string text) {
  // Backslashes are converted before trimming so that a trailing one is removed too: "C:\Data\"
  // becomes "c:/data". The root "/" ends up as an empty text.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return unicode_lower(text);
}

bool is_drive_entry(const std::string& name) {
  // The exact length of two keeps out other entries Wine puts there, such as "c::" or "com1".
  return name.size() == 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// The drive-letter form of `path` through one prefix's dosdevices links, or nullopt.
std::optional<std::string> through_dosdevices(const fs::path& prefix, const fs::path& path) {
  // Each drive link is resolved and compared with the start of `path`, so `path` must already be
  // canonical or the components will not line up. With c: leading to /home/u/.wine/drive_c, the
  // path /home/u/.wine/drive_c/MT5 becomes "C:\MT5".
  std::error_code ec;
  const fs::path devices = prefix / "dosdevices";
  if (!fs::is_directory(devices, ec)) return std::nullopt;
  std::optional<std::string> best;
  size_t best_depth = 0;
  for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_drive_entry(name)) continue;
    std::error_code target_ec;
    const fs::path target = fs::weakly_canonical(it->path(), target_ec);
    // A link that cannot be resolved loses its own drive only; the other drives are still tried.
    if (target_ec) continue;
    // The comparison goes by path components and not by characters, so a drive at /x/drive_c does
    // not claim /x/drive_c2.
    auto [target_end, path_it] = std::mismatch(target.begin(), target.end(), path.begin(), path.end());
    if (target_end != target.end()) continue;
    // Depth counts components with the root included. If z: leads to "/" (depth 1) and c: to
    // /home/u/.wine/drive_c (depth 5), c: wins for paths below drive_c.
    const size_t depth = static_cast<size_t>(std::distance(target.begin(), target.end()));
    if (best && depth < best_depth) continue;
    // Two drives may lead to the same folder. The earlier letter then wins, so the result does not
    // hang on the order in which the directory lists its lower-case names.
    if (best && depth == best_depth && name > loose::lower(best->substr(0, 2))) continue;
    std::string windows = loose::upper(name.substr(0, 1)) + ":";
    for (; path_it != path.end(); ++path_it) {
      if (path_it->empty()) continue;
      windows += "\\" + path_it->string();
    }
    // The path is the drive's own target, so nothing was appended. The separator makes it the
    // drive's root, "C:\", instead of the drive-relative "C:".
    if (windows.size() == 2) windows += "\\";
    best = windows;
    best_depth = depth;
  }
  return best;
}

fs::path native_absolute(const fs::path& data_dir) {
  std::error_code ec;
  // The path is made absolute and tidied as text alone, so links stay unresolved and the folder
  // need not exist. If the current directory cannot be obtained, the path continues as it was
  // given.
  fs::path absolute = fs::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  absolute = absolute.lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// ---- status conversion ---------------------------------------------------------------------------

using Member = std::variant<bool AccountState::*, std::int64_t AccountState::*, double AccountState::*,
                            std::string AccountState::*, Json AccountState::*>;
// One row of the snapshot table: a JSON key tied to a member of AccountState. The variant
// alternative that the member pointer selects also selects the conversion used when the field is
// read.
struct StatusField {
  const char* key;
  Member member;
  bool in_file;  // false: filled by the client
};

// This table drives both reading and writing. A member of AccountState without a row here is
// neither loaded nor stored, and a row marked false is ignored when the service's status file is
// read.
const std::vector<StatusField>& status_fields() {
  static const std::vector<StatusField> fields = {
      {"online", &AccountState::online, false},
      {"timestamp", &AccountState::timestamp, true},
      {"login", &AccountState::login, true},
      {"server", &AccountState::server, true},
      {"currency", &AccountState::currency, true},
      {"balance", &AccountState::balance, true},
      {"equity", &AccountState::equity, true},
      {"floating_profit", &AccountState::floating_profit, true},
      {"positions", &AccountState::positions, true},
      {"orders", &AccountState::orders, true},
      {"total_position_volume", &AccountState::total_position_volume, true},
      {"largest_position_volume", &AccountState::largest_position_volume, true},
      {"buy_positions", &AccountState::buy_positions, true},
      {"sell_positions", &AccountState::sell_positions, true},
      {"buy_volume", &AccountState::buy_volume, true},
      {"sell_volume", &AccountState::sell_volume, true},
      {"net_volume", &AccountState::net_volume, true},
      {"net_direction", &AccountState::net_direction, true},
      {"buy_weighted_open_price", &AccountState::buy_weighted_open_price, true},
      {"sell_weighted_open_price", &AccountState::sell_weighted_open_price, true},
      {"buy_floating_profit", &AccountState::buy_floating_profit, true},
      {"sell_floating_profit", &AccountState::sell_floating_profit, true},
      {"required_move_direction_to_minus_60", &AccountState::required_move_direction_to_minus_60, true},
      {"required_price_move_to_minus_60", &AccountState::required_price_move_to_minus_60, true},
      {"current_symbol_bid", &AccountState::current_symbol_bid, true},
      {"current_symbol_ask", &AccountState::current_symbol_ask, true},
      {"recovery_reference_price_to_minus_60", &AccountState::recovery_reference_price_to_minus_60, true},
      {"target_price_to_minus_60", &AccountState::target_price_to_minus_60, true},
      {"bridge_session", &AccountState::bridge_session, true},
      {"terminal_id", &AccountState::terminal_id, true},
      {"bridge_protocol_version", &AccountState::bridge_protocol_version, true},
      {"bridge_build", &AccountState::bridge_build, true},
      {"heartbeat_revision", &AccountState::heartbeat_revision, false},
      {"heartbeat_age_seconds", &AccountState::heartbeat_age_seconds, false},
      {"command_ready", &AccountState::command_ready, false},
      {"pure_ai", &AccountState::pure_ai, true},
      {"martingale_ai", &AccountState::martingale_ai, true},
      {"two_step", &AccountState::two_step, true},
  };
  return fields;
}

// Being noreturn matters to the callers: they may use the converted number right after the check
// without an else branch.
[[noreturn]] void bad_status_value(const char* key, const char* kind) {
  throw ValueError(std::string("bridge status field ") + key + " is not " + kind);
}

std::string field_text(const Json& record, const char* key) {
  return loose::text(loose::member(record, key));
}

// ---- acknowledgements ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 9> kLocalRejections = {
    "Buy Limit is no longer",       "Sell Limit is no longer",
    "Buy Stop is no longer",        "Sell Stop is no longer",
    "stop loss is on the wrong side", "take profit is on the wrong side",
    "broker real-time Bid/Ask is unavailable", "broker symbol is unavailable",
    "invalid pending side",
};

// A value that names a real broker item: anything but null, "", 0 (false included) and "0".
bool names_broker_item(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return !(text.empty() || text == "0");
  }
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  // Objects and arrays arrive here and count as naming an item, even when they are empty.
  return true;
}

// Looks for a ticket or a positive count in the record, then in its strategy blocks by recursion.
// The depth limit bounds the stack on deeply nested input; whatever lies beyond it counts as no
// evidence.
bool has_broker_evidence(const Json& record, int depth) {
  if (!record.is_object() || depth > 32) return false;
  for (const char* key : {"broker_order_ticket", "order_ticket", "position_ticket", "position_identifier"}) {
    auto it = record.find(key);
    if (it != record.end() && names_broker_item(*it)) return true;
  }
  for (const char* key : {"pure_ai", "martingale_ai", "two_step", "hybrid"}) {
    auto it = record.find(key);
    if (it != record.end() && it->is_object() && has_broker_evidence(*it, depth + 1)) return true;
  }
  for (const char* key : {"positions", "orders"}) {
    auto it = record.find(key);
    if (it == record.end()) continue;
    // Unsigned values are tested as unsigned first, since a count above the signed 64-bit maximum
    // would not survive the signed conversion. Fractions, strings and arrays are not taken as
    // counts.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return true;
    if (it->is_number_integer() && it->get<std::int64_t>() > 0) return true;
  }
  return false;
}

}  // namespace

// ---- Terminal binding ------------------------------------------------------------------------

std::optional<std::string> windows_form_of(const fs::path& data_dir) {
  const std::string raw = data_dir.string();
  // Text already in Windows form is returned untouched, without looking at the file system;
  // binding_path_text does the normalising.
  if (is_windows_form(raw)) return raw;
  const fs::path absolute = native_absolute(data_dir);
  std::error_code ec;
  // Links are resolved here because through_dosdevices compares against resolved drive targets. If
  // that fails, the merely absolute path is used.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute;
  // Climbs from the folder itself to the root, trying every ancestor as a Wine prefix. An ancestor
  // whose drives do not hold the path does not stop the climb. The root is its own parent, which
  // is how the loop ends.
  for (fs::path prefix = canonical;; prefix = prefix.parent_path()) {
    if (auto found = through_dosdevices(prefix, canonical)) return found;
    if (prefix == prefix.parent_path() || prefix.empty()) break;
  }
  std::error_code prefix_ec;
  fs::path default_prefix = fs::weakly_canonical(platform::wine_prefix(), prefix_ec);
  if (prefix_ec) default_prefix = platform::wine_prefix();
  // The default prefix need not enclose the folder. If its z: leads to "/", then /opt/mt5 becomes
  // "Z:\opt\mt5".
  return through_dosdevices(default_prefix, canonical);
}

std::string binding_path_text(const fs::path& data_dir) {
  // For instance "C:/Data/../MT5/" is normalised to "C:\MT5" and then to "c:/mt5". A change to any
  // of these steps changes the hash, and so the mailbox folder a terminal is looked for in.
  if (auto windows = windows_form_of(data_dir)) return slash_trimmed_lower(windows_normal(*windows));
  return slash_trimmed_lower(native_absolute(data_dir).string());
}

std::string terminal_binding_id(const fs::path& data_dir) { return sha256_hex(binding_path_text(data_dir)); }

fs::path mt5_common_files_dir() {
  return platform::roaming_app_data() / "MetaQuotes" / "Terminal" / "Common" / "Files";
}

MailboxPaths MailboxPaths::at(const fs::path& root) {
  MailboxPaths paths;
  paths.root = root;
  paths.status = root / "status.json";
  paths.command = root / "command.json";
  paths.ack = root / "ack.json";
  paths.market = root / "market.json";
  paths.market_symbol = root / "market_symbol.json";
  paths.instance_lock = root / "bridge_instance.lock";
  return paths;
}

MailboxPaths MailboxPaths::for_terminal(const fs::path& common_files_dir, const std::string& terminal_id) {
  return at(common_files_dir / "BrightloomBridge" / "terminals" / terminal_id);
}

// ---- Writing -----------------------------------------------------------------------------------

fs::path protocol_temp_path(const fs::path& target) {
  // The file sits in the target's own folder because a rename is atomic only within one file
  // system. Process id, thread id and a random part keep concurrent writers apart.
  const std::string name = "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(static_cast<long long>(::gettid())) + "." + random_hex32() + ".tmp";
  return target.parent_path() / name;
}

void write_protocol_file(const fs::path& target, const Json& value) {
  AtomicWriteOptions options;
  // The temporary name is chosen here, not left to the writer, so that both clean-up paths below
  // know what to remove.
  options.temp_path = protocol_temp_path(target);
  options.rename_attempts = 5;
  options.create_parent = false;
  try {
    write_file_atomic(target, loose::dump(value, loose::kCompact), options);
  } catch (...) {
    // The non-throwing remove keeps a clean-up error from replacing the exception that is about to
    // be rethrown.
    std::error_code ignored;
    fs::remove(options.temp_path, ignored);
    throw;
  }
  std::error_code ignored;
  // After a successful rename the temporary name no longer exists, and removing a missing file is
  // not an error.
  fs::remove(options.temp_path, ignored);
}

// ---- Reading -----------------------------------------------------------------------------------

FileStamp stat_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved before the message is built, since the string work may overwrite it.
    const int err = errno;
    throw_os_error(err, "cannot stat " + path.filename().string() + ": " + std::strerror(err));
  }
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // Seconds and nanoseconds are joined in 64-bit integers, so no precision is lost: 2 s and 5 ns
  // give 2000000005. A double could not tell neighbouring stamps apart.
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return stamp;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// read_text_file into `out` with room for the expected size and `spare` bytes more (one byte
// beyond the expected size lets the read that finds the end land without growing the string).
// `out` may come with storage of an earlier read: its bytes are overwritten, never zero-filled
// first, as long as its capacity suffices.
void read_text_with_room(const fs::path& path, std::size_t expected, std::size_t spare, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&path](int err) {
    throw_os_error(err, "cannot read " + path.filename().string() + ": " + std::strerror(err));
  };
  if (fd < 0) fail(errno);
  // One byte beyond the expected size leaves the final read something to ask for. With 100 bytes
  // expected and 32 spare, at least 133 are reserved; the first read can take 100 and the next one
  // finds the end.
  if (out.capacity() < expected + 1 + spare) {
    out.clear();  // nothing of the old text is worth copying into the larger storage
    out.reserve(expected + 1 + spare);
  }
  // `length` counts the bytes really read. Whatever the string holds beyond it is filler or old
  // text, so each way out cuts the string back to `length`.
  std::size_t length = 0;
  for (;;) {
    // At least one byte must be free besides the spare room, because a read of zero bytes returns
    // 0 and would pass for the end of the file. One doubling is enough, as the text never reaches
    // into the spare room.
    if (out.capacity() - length < spare + 1) out.reserve(out.capacity() * 2);
    // Only what lies beyond the string's present size is filled: an earlier read's text is not.
    out.resize(out.capacity() - spare);
    const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      // An interrupted read delivered nothing; `length` is unchanged and the same position is read
      // again.
      if (errno == EINTR) continue;
      // Closing the descriptor may change errno, so the cause is kept first.
      const int err = errno;
      ::close(fd);
      out.resize(length);
      fail(err);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(length);
  // Erasing moves the text to the front of the same storage, so the spare room behind it does not
  // shrink.
  if (std::string_view(out).substr(0, kBom.size()) == kBom) out.erase(0, kBom.size());
}

}  // namespace

StableFile read_stable_file(const fs::path& path, const std::string& changed_message, std::size_t spare_capacity) {
  if (spare_capacity == 0) {
    StableFile file;
    file.stamp = stat_file(path);
    file.text = read_text_file(path);
    // A replacement or rewrite between the two stamps means the text may mix versions or belong to
    // neither stamp, so it is thrown away instead of returned.
    if (stat_file(path) != file.stamp) throw OSError(changed_message);
    return file;
  }
  std::string buffer;
  return read_stable_file(path, changed_message, spare_capacity, std::move(buffer));
}

StableFile read_stable_file(const fs::path& path, const std::string& changed_message, std::size_t spare_capacity,
                            std::string&& buffer) {
  StableFile file;
  file.stamp = stat_file(path);
  // The size is signed, so it is held at zero or above before it becomes an unsigned byte count.
  // It is just a hint, as the read runs until the end of the file.
  read_text_with_room(path, static_cast<std::size_t>(std::max<std::int64_t>(file.stamp.size, 0)), spare_capacity,
                      buffer);
  if (stat_file(path) != file.stamp) throw OSError(changed_message);
  file.text = std::move(buffer);
  return file;
}

InstanceLockState probe_instance_lock(const fs::path& lock_file) {
  std::error_code ec;
  const bool exists = fs::exists(lock_file, ec);
  // A missing file does not set the error code of fs::exists, so an error here means the check
  // itself failed, for example for lack of permission, and proves nothing about the service.
  if (ec) return InstanceLockState::kUnknown;
  return exists ? InstanceLockState::kUnknown : InstanceLockState::kNotHeld;
}

// ---- Commands ----------------------------------------------------------------------------------

bool is_entry_command(std::string_view command) {
  for (std::string_view prefix : {"pure_ai_place", "martingale_ai_place", "two_step_place"}) {
    // substr stops at the end of a short name, so a command shorter than the prefix simply
    // compares unequal. "pure_ai_place_limit" counts as an entry; "pure_ai_modify" does not.
    if (command.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool is_sendable_price(double price) { return std::isfinite(price) && price > 0.0; }

std::optional<std::string> command_price_refusal(std::string_view command, const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const bool ladder = command.substr(0, std::string_view("martingale_ai_place").size()) == "martingale_ai_place";
  const bool modify = command.substr(0, std::string_view("pure_ai_modify").size()) == "pure_ai_modify";
  // Checks one record, either the arguments or a layer, under the same zero rules. An absent key
  // passes, but a key that is present with null or a string fails.
  const auto passes = [&](const Json& record) {
    for (std::string_view key : {"price", "entry_price", "trigger_price", "stop_loss", "take_profit"}) {
      const auto found = record.find(std::string(key));
      if (found == record.end()) continue;
      if (!found->is_number() || found->is_boolean()) return false;
      const double value = found->get<double>();
      // None at the terminal: a ladder order without its own stop or target, a modify that keeps no target.
      const bool none_allowed = (ladder && (key == "stop_loss" || key == "take_profit")) || (modify && key == "take_profit");
      // A zero stop_loss passes in a ladder order, yet is refused for pure_ai_modify, where a zero
      // take_profit alone is let through. Zero is never accepted for the three entry price keys.
      if (none_allowed && value == 0.0) continue;
      if (!is_sendable_price(value)) return false;
    }
    return true;
  };
  bool ok = passes(arguments);
  if (const auto layers = arguments.find("layers"); ok && layers != arguments.end() && layers->is_array()) {
    // One bad layer refuses the whole command, since `ok` cannot turn true again. Layers that are
    // not objects are skipped.
    for (const Json& layer : *layers) ok = ok && (!layer.is_object() || passes(layer));
  }
  if (ok) return std::nullopt;
  return std::string(kInvalidPriceText);
}

Json BridgeCommand::to_json() const {
  static const std::array<std::string_view, 6> reserved = {"id", "command", "bridge_session",
                                                            "terminal_id", "created_at", "expires_at"};
  Json record = Json::object();
  record["id"] = id;
  record["command"] = command;
  record["bridge_session"] = bridge_session;
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      if (!key.empty() && key.front() == '_') continue;
      // Without this check an argument called id, command or bridge_session would overwrite the
      // value set above it.
      if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) continue;
      record[key] = value;
    }
  }
  record["terminal_id"] = terminal_id;
  record["created_at"] = created_at;
  record["expires_at"] = expires_at;
  return record;
}

// ---- Acknowledgements --------------------------------------------------------------------------

Json BridgeAck::get(std::string_view key) const {
  // Returns a copy, which lets an absent key give a null. A record that is not an object behaves
  // as if it had no keys.
  auto it = record_.find(key);
  return it == record_.end() ? Json(nullptr) : *it;
}

bool BridgeAck::success() const { return loose::truthy(get("success")); }
std::string BridgeAck::error() const { return loose::text(get("error")); }
std::string BridgeAck::retcode_description() const { return loose::text(get("retcode_description")); }
std::string BridgeAck::last_error() const { return loose::text(get("last_error")); }
std::string BridgeAck::submission_state() const { return loose::text(get("submission_state")); }
bool BridgeAck::requires_reconcile() const { return loose::truthy(get("requires_reconcile")); }
bool BridgeAck::mt5_accepted() const { return loose::truthy(get("mt5_accepted")); }
bool BridgeAck::bridge_reported_success() const { return loose::truthy(get("bridge_reported_success")); }

std::optional<std::int64_t> BridgeAck::mt5_retcode() const {
  const Json value = get("mt5_retcode");
  // normalize_mt5_ack stores null for a code that was absent, unreadable or zero, and that is
  // reported here as no code at all.
  if (value.is_null()) return std::nullopt;
  return loose::integer(value);
}

std::string BridgeAck::reason(std::string_view fallback) const {
  // Trimming comes before the test for emptiness, so an error made of blanks falls through to the
  // return code description.
  std::string text = loose::trim(error());
  if (text.empty()) text = loose::trim(retcode_description());
  return text.empty() ? std::string(fallback) : text;
}

bool is_accepted_retcode(std::int64_t retcode) { return retcode == 10008 || retcode == 10009 || retcode == 10010; }

BridgeAck normalize_mt5_ack(const Json& ack, std::string_view command) {
  // The replacement record goes through the same steps as a real one, so it also receives the five
  // added fields and ends as REJECTED.
  Json record = ack.is_object() ? ack : Json{{"success", false}, {"error", "invalid_bridge_ack"}};
  const bool reported = loose::truthy(record.value("success", Json(nullptr)));
  std::int64_t retcode = 0;
  if (auto it = record.find("retcode"); it != record.end()) retcode = loose::integer(*it).value_or(0);
  const bool entry = is_entry_command(command);
  const bool accepted_code = is_accepted_retcode(retcode);
  const bool evidence = has_broker_evidence(record, 0);
  const std::string error = field_text(record, "error");
  // The texts are compared as prefixes, so a refusal is recognised whatever details follow it.
  const bool local_rejection = std::any_of(kLocalRejections.begin(), kLocalRejections.end(), [&](std::string_view p) {
    return std::string_view(error).substr(0, p.size()) == p;
  });
  // The service's own success is believed as it is. A reported failure is overturned only for
  // entries with an accepted code, evidence and no local refusal: "pure_ai_place" with retcode
  // 10009 and order_ticket 123 is accepted, but without a ticket or count it stays rejected.
  const bool accepted = reported || (entry && accepted_code && evidence && !local_rejection);
  const bool reconcile = entry && accepted && !reported;
  record["bridge_reported_success"] = reported;
  record["mt5_retcode"] = retcode != 0 ? Json(retcode) : Json(nullptr);
  // This reflects the return code and the local refusal alone. With code 10009 but no evidence it
  // is true while submission_state says REJECTED.
  record["mt5_accepted"] = accepted_code && !local_rejection;
  record["requires_reconcile"] = reconcile;
  record["submission_state"] = reconcile ? "ACCEPTED_RECONCILE" : (accepted ? "ACCEPTED" : "REJECTED");
  // The service's answer is overwritten here, after bridge_reported_success has kept it. Feeding
  // the result through this function again would read the new value as the service's own and lose
  // the reconcile mark.
  if (accepted && !reported) record["success"] = true;
  return BridgeAck(std::move(record));
}

bool ack_matches(const Json& ack, const std::string& command_id, const std::string& terminal_id,
                 const std::optional<std::string>& sent_session) {
  // Without a remembered session the answer cannot be tied to a command that was sent, so it is
  // not a match.
  if (!ack.is_object() || !sent_session) return false;
  if (field_text(ack, "terminal_id") != terminal_id || field_text(ack, "id") != command_id) return false;
  const std::string command_session = field_text(ack, "command_session");
  if (command_session != *sent_session) return false;
  // The session the command was sent under equals the one the service is in now, the ordinary
  // case. Any outcome, good or bad, is then taken as the answer.
  if (field_text(ack, "bridge_session") == command_session) return true;
  auto success = ack.find("success");
  auto error = ack.find("error");
  // If the command went out under session A and the service is now in B, only its refusal counts.
  // The types are strict: success must be the JSON value false, so 0, null or "false" do not
  // match.
  return success != ack.end() && success->is_boolean() && !success->get<bool>() && error != ack.end() &&
         error->is_string() && error->get_ref<const std::string&>() == "session_mismatch";
}

// ---- The account snapshot ----------------------------------------------------------------------

namespace {

AccountState account_state_from_fields(const Json& status, bool client_fields) {
  AccountState state;
  if (!status.is_object()) return state;
  for (const StatusField& field : status_fields()) {
    // Keeps a status file from setting what the client fills in itself, such as `online` or
    // `command_ready`, even if the file contains those keys.
    if (!field.in_file && !client_fields) continue;
    auto it = status.find(field.key);
    if (it == status.end()) continue;
    const Json& value = *it;
    const std::string_view key = field.key;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(state.*member)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            // Null is allowed for this one integer and gives 0; other integer fields go straight
            // to the conversion, which throws when no number results.
            if (value.is_null() && key == "bridge_protocol_version") {
              state.*member = 0;
            } else if (auto number = loose::integer(value)) {
              state.*member = *number;
            } else {
              bad_status_value(field.key, "an integer");
            }
          } else if constexpr (std::is_same_v<T, double>) {
            auto number = loose::number(value);
            if (!number) bad_status_value(field.key, "a number");
            state.*member = *number;
          } else if constexpr (std::is_same_v<T, std::string>) {
            state.*member = loose::text(value);
          } else if constexpr (std::is_same_v<T, Json>) {
            // A two_step that is not an object becomes null and the other blocks become {}, so
            // readers can tell a missing two_step from an empty one.
            if (value.is_object()) state.*member = value;
            else state.*member = key == "two_step" ? Json(nullptr) : Json::object();
          } else {
            // The last branch serves the bool members. It takes the value by truthiness, so unlike
            // the numeric branches it has no rejection of its own.
            state.*member = loose::truthy(value);
          }
        },
        field.member);
  }
  return state;
}

}  // namespace

AccountState account_state_from_status(const Json& status) { return account_state_from_fields(status, false); }

AccountState account_state_from_json(const Json& record) { return account_state_from_fields(record, true); }

std::optional<AccountState> account_state_copy(const Json& record) {
  // An empty object would otherwise load as a state full of defaults and look like a real
  // snapshot.
  if (!record.is_object() || record.empty()) return std::nullopt;
  try {
    return account_state_from_json(record);
  } catch (const std::exception&) {
    // One field that cannot be converted discards the whole copy, so callers do not get a
    // half-filled state.
    return std::nullopt;
  }
}

Json account_state_to_json(const AccountState& state) {
  Json record = Json::object();
  for (const StatusField& field : status_fields()) {
    // Rows are written whatever their in_file mark says, so the client's own fields are stored and
    // account_state_from_json can restore them.
    std::visit([&](auto member) { record[field.key] = state.*member; }, field.member);
  }
  return record;
}

}  // namespace brightloom
