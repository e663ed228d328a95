#pragma once
// The MT5 mailbox as files: where it lies, how its files are named, written and read, and the
// records that travel through it (commands, acknowledgements, the account snapshot).
//
// The mailbox is a folder shared with the bridge service inside the MT5 terminal (which runs under
// Wine here). Both sides meet in the folder named by the terminal's binding id. Every function in
// this header is safe to call from any thread; none keeps state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/hashing.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom {

// ---- Terminal binding ------------------------------------------------------------------------

// The Windows spelling of an MT5 data folder, as the terminal itself sees it. A path already in
// Windows form ("C:\...", "C:/...", "\\server\share\...") is kept; a Linux path inside a Wine
// prefix is turned back into its drive-letter form through the prefix's `dosdevices` links (the
// nearest enclosing prefix, else $WINEPREFIX / ~/.wine; the most specific drive wins). Nullopt when
// no drive of any prefix holds the path.
std::optional<std::string> windows_form_of(const std::filesystem::path& data_dir);

// The normalised text that is hashed: the folder made absolute ("." and ".." resolved), every
// backslash a forward slash, trailing slashes removed, lower-cased (Unicode letters included).
// Windows forms are normalised as Windows paths; a folder outside every Wine prefix is normalised
// as the Linux path it is.
std::string binding_path_text(const std::filesystem::path& data_dir);

// Lower-case hexadecimal SHA-256 (64 digits) of binding_path_text(data_dir) in UTF-8. Two
// spellings of one folder (case, slash direction, trailing slash, Linux or drive-letter form) give
// the same id.
std::string terminal_binding_id(const std::filesystem::path& data_dir);

// The common files folder that every terminal of the user can reach:
// <roaming application data>/MetaQuotes/Terminal/Common/Files (APPDATA wins when set).
std::filesystem::path mt5_common_files_dir();

// The files of one terminal's mailbox.
struct MailboxPaths {
  std::filesystem::path root;  // <common files>/BrightloomBridge/terminals/<binding id>
  std::filesystem::path status;         // status.json: the account snapshot (service)
  std::filesystem::path command;        // command.json: one BridgeCommand (client)
  std::filesystem::path ack;            // ack.json: the latest acknowledgement (service)
  std::filesystem::path market;         // market.json: the market of one symbol (service)
  std::filesystem::path market_symbol;  // market_symbol.json: the symbol to publish (client)
  std::filesystem::path instance_lock;  // bridge_instance.lock: held open by a running service

  static MailboxPaths at(const std::filesystem::path& root);
  static MailboxPaths for_terminal(const std::filesystem::path& common_files_dir, const std::string& terminal_id);
};

// ---- Writing protocol files --------------------------------------------------------------------

// The temporary sibling of one protocol write:
// ".<name>.<process id>.<thread id>.<32 hex digits>.tmp" in the target's folder; never shared.
std::filesystem::path protocol_temp_path(const std::filesystem::path& target);

// Writes `value` as compact UTF-8 JSON (non-ASCII kept, no byte-order mark) to a temporary sibling
// and renames it over `target`, retrying a busy target (EACCES, EPERM, EBUSY, ETXTBSY) up to five
// attempts with 10, 20, 30, 40 ms pauses. The temporary file is always removed. On failure throws
// the OSError kind of the cause and leaves the previous target as it was.
void write_protocol_file(const std::filesystem::path& target, const Json& value);

// ---- Reading protocol files --------------------------------------------------------------------

// What identifies one version of a file: an atomic replace gives a new inode, a rewrite a new size
// or time. `mtime_ns` is the modification time in nanoseconds since the epoch.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
  double mtime_seconds() const { return static_cast<double>(mtime_ns) / 1e9; }
};

// The file's stamp. Throws the OSError kind of the cause (FileNotFoundError when missing).
FileStamp stat_file(const std::filesystem::path& path);

// The whole file (byte-order mark removed) between two stamps. Throws the OSError kind of a read
// failure, and OSError(`changed_message`) when the stamps before and after the read differ.
// `spare_capacity` bytes of room are left after the text (a parser's padding), so that a large
// file is read once into place and never copied.
struct StableFile {
  FileStamp stamp;
  std::string text;
};
StableFile read_stable_file(const std::filesystem::path& path, const std::string& changed_message,
                            std::size_t spare_capacity = 0);
// The same read into the storage of `buffer` (an earlier read's text, handed back), which spares a
// caller that reads one large file again and again a fresh allocation and its zero-filling.
// `buffer` is taken only when the read succeeds; after a failure it keeps its storage.
StableFile read_stable_file(const std::filesystem::path& path, const std::string& changed_message,
                            std::size_t spare_capacity, std::string&& buffer);

// Whether a bridge service holds bridge_instance.lock. A native Linux process cannot see the
// sharing locks that Wine keeps for the service, so an existing file says nothing (kUnknown: let
// the heartbeat decide); a missing file means no service is running (kNotHeld).
enum class InstanceLockState { kHeld, kNotHeld, kUnknown };
InstanceLockState probe_instance_lock(const std::filesystem::path& lock_file);

// ---- Commands ----------------------------------------------------------------------------------


// Entry commands open something: names beginning with pure_ai_place, martingale_ai_place or
// two_step_place.
bool is_entry_command(std::string_view command);

// Shown when a command or plan carries a price the terminal cannot take.
inline constexpr std::string_view kInvalidPriceText = "入场、止损或止盈价格字段不是有效数字";

// Whether `price` can go to the terminal: finite and above zero as the double that is sent.
bool is_sendable_price(double price);

// The price check every command passes before it leaves: each price it carries (`price`,
// `entry_price`, `trigger_price`, `stop_loss`, `take_profit`, also inside a `layers` array) must
// be a JSON number that is sendable. A ladder order ("martingale_ai_place") and a position modify
// may carry a take-profit or stop of 0, which the terminal reads as none (a modify only its
// take-profit). kInvalidPriceText when a price fails, nullopt when all pass.
std::optional<std::string> command_price_refusal(std::string_view command, const Json& arguments);

// One command as written to command.json.
struct BridgeCommand {
  std::string id;
  std::string command;
  std::string bridge_session;
  Json arguments = Json::object();  // the command's named arguments, in the caller's order
  std::string terminal_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;

  // {id, command, bridge_session, <arguments>, terminal_id, created_at, expires_at}. Arguments whose
  // names begin with "_" and arguments that would shadow one of the record's own keys are left out.
  Json to_json() const;
};

// ---- Acknowledgements --------------------------------------------------------------------------

// A normalised acknowledgement: the service's record with the program's verdict added
// (`bridge_reported_success`, `mt5_retcode`, `mt5_accepted`, `requires_reconcile`,
// `submission_state`). `success` is the only verdict callers read. A plain value.
class BridgeAck {
 public:
  BridgeAck() = default;
  explicit BridgeAck(Json record) : record_(std::move(record)) {}

  // The whole record, as it goes into journals.
  const Json& record() const { return record_; }
  // A field of the record; null when absent.
  Json get(std::string_view key) const;

  bool success() const;
  std::string error() const;
  std::string retcode_description() const;
  std::string last_error() const;
  std::string submission_state() const;
  bool requires_reconcile() const;
  bool mt5_accepted() const;
  bool bridge_reported_success() const;
  std::optional<std::int64_t> mt5_retcode() const;
  // The reason to show: `error`, else `retcode_description`, else `fallback`.
  std::string reason(std::string_view fallback) const;

 private:
  Json record_ = Json::object();
};

// MT5 trade server return codes counted as accepted: placed, done, done partially.
bool is_accepted_retcode(std::int64_t retcode);

// Judges the acknowledgement `ack` of command `command`: a copy with the five fields added. An entry
// that the service reported as failed although the broker accepted it (accepted return code plus a
// real ticket or positive count, no local pre-trade refusal) becomes `success` true with
// `submission_state` ACCEPTED_RECONCILE. A value that is not an object gives a failed record with
// `error` "invalid_bridge_ack". Pure.
BridgeAck normalize_mt5_ack(const Json& ack, std::string_view command);

// Whether `ack` answers command `command_id`: same terminal, same id, a remembered session
// (`sent_session`, nullopt when the id is not remembered) equal to the ack's `command_session`, and
// either the service's session unchanged or a refusal exactly {success false, "session_mismatch"}.
bool ack_matches(const Json& ack, const std::string& command_id, const std::string& terminal_id,
                 const std::optional<std::string>& sent_session);

// ---- The account snapshot ----------------------------------------------------------------------

// The account snapshot of a status.json object (the client's own fields stay at their defaults;
// `terminal_id` is taken from the file). Absent keys take their defaults; a `pure_ai` or
// `martingale_ai` that is not an object becomes {}, a `two_step` that is not an object null,
// `bridge_protocol_version` and `bridge_build` null count as 0 and "". Throws ValueError naming the
// key when an integer or number field cannot be converted.
AccountState account_state_from_status(const Json& status);

// Every field in the order of the snapshot's table, owned blocks included.
Json account_state_to_json(const AccountState& state);
// The inverse of account_state_to_json: the client's own fields (`online`, `command_ready`, the
// heartbeat) are read too. Conversion errors as account_state_from_status.
AccountState account_state_from_json(const Json& record);
// A snapshot copy kept in a state record: nullopt for anything but a non-empty object, or when
// it cannot be read.
std::optional<AccountState> account_state_copy(const Json& record);

}  // namespace brightloom
