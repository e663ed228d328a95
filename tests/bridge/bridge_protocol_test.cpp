/*
 * Covers the file mailbox through which a client and a service in a trading terminal exchange
 * JSON. A terminal's data folder is hashed into a binding id, and the id names the mailbox folder.
 * Commands and symbol requests go out through a writer that replaces the target file as a whole,
 * while status, market data and acknowledgements are read back and normalised. Both sides share
 * nothing but these files, so the tests fix exact names, bytes and key order, and also what
 * remains on disk after a failure. They work in temporary folders and set WINEPREFIX or APPDATA
 * where a path depends on it.
 */
#include "brightloom/bridge/bridge_protocol.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/bridge/market_snapshot.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Sorted because a directory iterator returns entries in no fixed order, and the tests compare
// whole lists.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- binding id ------------------------------------------------------------------------------

TEST(TerminalBinding, SpellingsOfOneWindowsFolderShareTheId) {
  // The hash covers the normalised path: lower case, forward slashes, "." and ".." resolved, and
  // no slash at the end. Changing any of these steps would change the id and with it the mailbox
  // folder.
  const std::string expected = sha256_hex("c:/users/me/appdata/roaming/metaquotes/terminal/d0e8209f77c8cf37");
  for (const char* spelling : {
           "C:\\Users\\Me\\AppData\\Roaming\\MetaQuotes\\Terminal\\D0E8209F77C8CF37",
           "c:/users/me/appdata/roaming/metaquotes/terminal/d0e8209f77c8cf37/",
           "C:\\Users\\Me\\AppData\\Roaming\\MetaQuotes\\Terminal\\D0E8209F77C8CF37\\\\",
           "C:\\Users\\Me\\AppData\\Roaming\\MetaQuotes\\Other\\..\\Terminal\\.\\D0E8209F77C8CF37",
       }) {
    EXPECT_EQ(terminal_binding_id(spelling), expected) << spelling;
  }
  EXPECT_EQ(expected.size(), 64u);
  // Non-ASCII letters are lower-cased too.
  EXPECT_EQ(terminal_binding_id("C:\\Users\\J\xC3\x96RG\\MT5"), terminal_binding_id("c:\\users\\j\xC3\xB6rg\\mt5"));
}

TEST(TerminalBinding, WinePrefixFolderHashesAsItsDriveLetterForm) {
  TempDir temp;
  const fs::path prefix = temp / "wine";
  const fs::path data_dir = prefix / "drive_c" / "users" / "me" / "AppData" / "Roaming" / "MetaQuotes" / "Terminal" / "ABC";
  fs::create_directories(data_dir);
  fs::create_directories(prefix / "dosdevices");
  // Wine maps drive letters through links in dosdevices. The relative target is resolved from that
  // folder, so c: leads to drive_c beside it, and z: stands for the root of the file system.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
  // Points at a folder that does not exist, so the result below cannot come from this variable.
  ScopedEnv wine("WINEPREFIX", (temp / "elsewhere").c_str());

  // The nearest enclosing prefix serves, whatever WINEPREFIX says.
  EXPECT_EQ(windows_form_of(data_dir).value(), "C:\\users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\ABC");
  const std::string windows_id = terminal_binding_id("C:\\Users\\Me\\AppData\\Roaming\\MetaQuotes\\Terminal\\ABC");
  EXPECT_EQ(terminal_binding_id(data_dir), windows_id);
  EXPECT_EQ(terminal_binding_id(data_dir.string() + "/"), windows_id);
  // Going in through the c: link must give the same id as going through drive_c, or one terminal
  // would have two mailboxes.
  EXPECT_EQ(terminal_binding_id(prefix / "dosdevices" / "c:" / "users" / "me" / "AppData" / "Roaming" / "MetaQuotes" /
                                "Terminal" / "ABC"),
            windows_id);
  // A folder outside every prefix is reached through Z: of the default prefix.
  fs::create_directories(temp / "portable");
  ScopedEnv default_prefix("WINEPREFIX", prefix.c_str());
  // Just the drive is compared, because the rest of the path depends on where the temporary folder
  // lies.
  EXPECT_EQ(windows_form_of(temp / "portable").value().substr(0, 3), "Z:\\");
}

TEST(TerminalBinding, FolderOutsideEveryPrefixHashesAsItsLinuxPath) {
  TempDir temp;
  // Names a prefix that does not exist, so there is no Z: drive to fall back on and the Linux path
  // itself has to serve.
  ScopedEnv wine("WINEPREFIX", (temp / "no-prefix").c_str());
  // The folder is not created: the id comes from the path text and does not need the folder to
  // exist.
  const fs::path folder = temp / "Terminal" / "X";
  EXPECT_FALSE(windows_form_of(folder).has_value());
  EXPECT_EQ(binding_path_text(folder.string() + "/"), loose::lower(folder.string()));
  EXPECT_EQ(terminal_binding_id(folder), sha256_hex(loose::lower(folder.string())));
}

TEST(Mailbox, LiesUnderTheRoamingCommonFilesFolderAndIsNotCreatedByTheClient) {
  TempDir temp;
  ScopedEnv appdata("APPDATA", temp.path().c_str());
  const std::string data_dir = "C:\\Users\\Me\\AppData\\Roaming\\MetaQuotes\\Terminal\\ABC";
  // Constructed before the folder exists. The paths are known at once, but looking at a terminal
  // must leave no trace on disk, as the empty folder check below proves.
  Mt5Bridge bridge(data_dir);
  const fs::path expected = temp / "MetaQuotes" / "Terminal" / "Common" / "Files" / "BrightloomBridge" / "terminals" /
                            terminal_binding_id(data_dir);
  EXPECT_EQ(bridge.root(), expected);
  // A terminal nobody chose gets no folders: neither the client nor a read or a symbol request
  // makes any while no service published there.
  EXPECT_FALSE(bridge.read_market("XAUUSD").has_value());
  // A request is a write, yet with no mailbox folder it has to do nothing rather than create one.
  bridge.request_market_symbol("XAUUSD");
  EXPECT_FALSE(bridge.read_fresh_state().online);
  EXPECT_TRUE(fs::is_empty(temp.path()));
  fs::create_directories(expected);
  EXPECT_EQ(bridge.terminal_id(), terminal_binding_id(data_dir));
  EXPECT_EQ(bridge.paths().status, expected / "status.json");
  EXPECT_EQ(bridge.paths().market_symbol, expected / "market_symbol.json");
  // Natively the service's sharing lock is invisible: the probe cannot tell while the file exists.
  EXPECT_EQ(bridge.instance_lock_state(), InstanceLockState::kNotHeld);
  // An empty file is enough, since the file's presence alone turns the answer from not held into
  // unknown.
  write_file(bridge.paths().instance_lock, "");
  EXPECT_EQ(bridge.instance_lock_state(), InstanceLockState::kUnknown);
}

// ---- protocol writer ---------------------------------------------------------------------------

TEST(ProtocolWriter, TemporaryNameCarriesPidThreadAnd32Hex) {
  // The full form is .command.json.<pid>.<thread>.<32 hex digits>.tmp. The steps below take off
  // the head and the ending, then split the rest at its first dot.
  const fs::path temp = protocol_temp_path("/mailbox/command.json");
  // The temporary has to lie beside its target, because a rename is atomic only within one file
  // system.
  EXPECT_EQ(temp.parent_path(), fs::path("/mailbox"));
  const std::string name = temp.filename().string();
  const std::string head = ".command.json." + std::to_string(::getpid()) + ".";
  // rfind with position 0 tests for a prefix without searching the rest of the name.
  ASSERT_EQ(name.rfind(head, 0), 0u) << name;
  std::string rest = name.substr(head.size());
  ASSERT_GE(rest.size(), 4u);
  ASSERT_EQ(rest.substr(rest.size() - 4), ".tmp");
  rest.resize(rest.size() - 4);
  const auto dot = rest.find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string thread = rest.substr(0, dot);
  const std::string hex = rest.substr(dot + 1);
  EXPECT_FALSE(thread.empty());
  EXPECT_TRUE(std::all_of(thread.begin(), thread.end(), ::isdigit));
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // A second name for the same target differs, so two writes from one thread do not share a
  // temporary either.
  EXPECT_NE(protocol_temp_path("/mailbox/command.json"), temp);
}

TEST(ProtocolWriter, WritesCompactUtf8WithoutBomAndLeavesNoTemporary) {
  TempDir temp;
  const fs::path target = temp / "market_symbol.json";
  write_protocol_file(target, Json{{"symbol", "黄金XAU"}, {"terminal_id", "t"}});
  // The second write meets an existing target, so replacing is tested as well as creating.
  write_protocol_file(target, Json{{"symbol", "黄金XAUUSDc"}, {"terminal_id", "t"}});
  // Comparing the exact text shows three things at once: no byte-order mark, no spaces after
  // separators, and Chinese characters written as UTF-8 and not as escapes.
  EXPECT_EQ(read_file(target), "{\"symbol\":\"黄金XAUUSDc\",\"terminal_id\":\"t\"}");
  EXPECT_EQ(file_names(temp.path()), std::vector<std::string>{"market_symbol.json"});
}

// Makes `target` impossible to replace: immutable as root, a read-only folder otherwise.
class Unreplaceable {
 public:
  // Root is not held back by folder permissions, so it needs the immutable flag, which blocks a
  // rename over the file. Where the file system does not support that flag, ok_ stays false and
  // the caller can skip the test.
  explicit Unreplaceable(const fs::path& target) : target_(target) {
    if (::geteuid() == 0) {
      int fd = ::open(target.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        // Added to the flags just read, because the set call replaces them all and the file's
        // other flags must survive.
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (fd >= 0) ::close(fd);
      ok_ = immutable_;
    } else {
      // Renaming and creating files need write permission on the folder, not on the file. The
      // execute bit stays so that the files inside can still be opened.
      fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
    }
  }
  // The block has to be lifted before the temporary folder is removed, as an immutable file or a
  // read-only folder would stand in the way of deleting it.
  ~Unreplaceable() {
    if (immutable_) {
      int fd = ::open(target_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        // Clears this one bit and writes the others back as they were.
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      fs::permissions(target_.parent_path(), fs::perms::owner_all);
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path target_;
  bool immutable_ = false;
  bool ok_ = false;
};

TEST(ProtocolWriter, FailedReplaceRaisesKeepsTheTargetAndRemovesTheTemporary) {
  TempDir temp;
  const fs::path folder = temp / "mailbox";
  fs::create_directories(folder);
  const fs::path target = folder / "command.json";
  write_file(target, "{\"id\":\"old\"}");
  {
    // The inner block ends the guard before the checks below. Under root the temporary can be
    // written and just the final rename fails; with a read-only folder the temporary cannot even
    // be created. Both have to end in the same error and leave the same folder.
    Unreplaceable guard(target);
    if (!guard.ok()) GTEST_SKIP() << "this file system cannot make a file unreplaceable";
    EXPECT_THROW(write_protocol_file(target, Json{{"id", "new"}}), PermissionError);
  }
  EXPECT_EQ(read_file(target), "{\"id\":\"old\"}");
  EXPECT_EQ(file_names(folder), std::vector<std::string>{"command.json"});
}

// ---- reading ------------------------------------------------------------------------------------

// A large file read again and again goes into the storage of the last read's text: each read gives
// exactly the file (without its byte-order mark), with the spare room after it.
TEST(StableRead, ReadsIntoTheBufferItIsHanded) {
  TempDir temp;
  const fs::path path = temp / "market.json";
  const std::string large(70000, 'x');
  write_file(path, large);
  // The third argument is the spare room wanted behind the text. It shows as capacity and must not
  // count in the size.
  StableFile first = read_stable_file(path, "changed", 64);
  EXPECT_EQ(first.text, large);
  EXPECT_GE(first.text.capacity() - first.text.size(), 64u);
  // Remembered to prove reuse. The next text is seven bytes, so a fresh string could hold it
  // elsewhere, and an equal address shows that the large buffer was really kept.
  const char* storage = first.text.data();

  // The first three bytes are a UTF-8 byte-order mark, which has to be gone from the text read
  // back.
  write_file(path, "\xEF\xBB\xBF{\"a\":1}");
  StableFile second = read_stable_file(path, "changed", 64, std::move(first.text));
  EXPECT_EQ(second.text, "{\"a\":1}");
  EXPECT_EQ(second.text.data(), storage);
  EXPECT_EQ(second.stamp, stat_file(path));

  // Two bytes longer than the first text. The buffer may have to grow here, so the content and the
  // spare room are checked but not the address.
  const std::string longer = large + "yz";
  write_file(path, longer);
  StableFile third = read_stable_file(path, "changed", 64, std::move(second.text));
  EXPECT_EQ(third.text, longer);
  EXPECT_GE(third.text.capacity() - third.text.size(), 64u);

  // A failed read leaves the buffer with the caller.
  std::string kept = std::move(third.text);
  // std::move is just a cast, so the string is emptied only if the callee takes from it. Opening
  // the file has to come before that, or a failed read would lose the caller's buffer.
  EXPECT_THROW(read_stable_file(temp / "missing.json", "changed", 64, std::move(kept)), FileNotFoundError);
  EXPECT_EQ(kept, longer);
}

// A file torn short, read into the storage of the whole one, is read as the torn text it is: the
// whole text's bytes past its end never complete it.
TEST(StableRead, ATornFileInTheBufferOfAWholeOneStaysTorn) {
  TempDir temp;
  const fs::path path = temp / "market.json";
  const std::string whole = R"({"symbol":"XAUUSDc","bid":2350.25,"ok":true,"m1":[{"time":100,"open":1.5,"spread":17}]})";
  MarketParser parser;
  std::string buffer;
  // Cuts the text at every length from one byte to one short of the whole, so the break falls
  // inside names, numbers, strings and brackets in turn.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    // The whole text goes in first on each round, so that its tail still lies in the storage when
    // the shorter text is read over it. A parser that looked past the end of the text would find a
    // valid rest there.
    write_file(path, whole);
    // kTextPadding is the spare room the parser asks for behind the text it is given.
    StableFile file = read_stable_file(path, "changed", MarketParser::kTextPadding, std::move(buffer));
    EXPECT_EQ(parser.parse(file.text).m1().size(), 1u);
    write_file(path, whole.substr(0, cut));
    file = read_stable_file(path, "changed", MarketParser::kTextPadding, std::move(file.text));
    EXPECT_EQ(file.text, whole.substr(0, cut));
    EXPECT_THROW(parser.parse(file.text), JsonParseError) << file.text;
    // Hands the storage on to the next round, so the loop keeps working with a used buffer.
    buffer = std::move(file.text);
  }
}

// ---- commands ----------------------------------------------------------------------------------

TEST(BridgeCommandRecord, DropsUnderscoreArgumentsAndKeepsItsOwnKeys) {
  BridgeCommand command;
  command.id = "id-1";
  command.command = "pure_ai_cancel";
  command.bridge_session = "s1";
  command.terminal_id = "T";
  command.created_at = 100;
  command.expires_at = 130;
  // Covers three kinds of argument: a name starting with an underscore, which must not reach the
  // file, names the command sets itself, which must not be overridden, and ordinary ones, which
  // pass through.
  command.arguments = Json{{"_entry_budget_settings", "x"}, {"strategy_origin", "hybrid"}, {"id", "forged"},
                           {"terminal_id", "other"}, {"symbol", "XAUUSDc"}};
  const Json record = command.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The arguments stand between bridge_session and terminal_id. The argument named terminal_id
  // came before symbol, yet the key appears after it, so a clashing argument loses its place as
  // well as its value.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "bridge_session", "strategy_origin", "symbol",
                                            "terminal_id", "created_at", "expires_at"}));
  EXPECT_EQ(record["id"], "id-1");
  EXPECT_EQ(record["terminal_id"], "T");
}

TEST(BridgeCommandRecord, EntryCommandsAreThePlaceFamilies) {
  for (const char* name : {"pure_ai_place", "martingale_ai_place", "two_step_place", "pure_ai_place_layer"}) {
    EXPECT_TRUE(is_entry_command(name)) << name;
  }
  // Plain "place" is missing its family prefix and does not count, while "pure_ai_place_layer"
  // above does although more text follows.
  for (const char* name : {"pure_ai_cancel", "close_all", "martingale_ai_sync_sl", "two_step_close", "place"}) {
    EXPECT_FALSE(is_entry_command(name)) << name;
  }
  const std::string id = new_uuid4();
  ASSERT_EQ(id.size(), 36u);
  // In a version 4 UUID the character at 14 is the version digit, and the one at 19 is 8, 9, a or
  // b. The length is asserted first so that both positions exist.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_uuid4(), id);
}

// ---- acknowledgements --------------------------------------------------------------------------

TEST(NormalizeAck, AcceptanceTable) {
  struct Case {
    const char* label;
    const char* command;
    Json ack;
    bool success;
    const char* state;
    bool mt5_accepted;
    Json mt5_retcode;
  };
  // A failed entry is turned into ACCEPTED_RECONCILE when three things hold: the code is 10008,
  // 10009 or 10010, the error is not a known local refusal, and there is evidence of an order.
  // Evidence is a ticket other than empty, null or 0, or a positive integer count, also inside the
  // nested blocks. A count of 2.0 or true does not qualify. Other commands keep their failure even
  // with evidence. A reported success stays ACCEPTED, whatever its error text says.
  const Case cases[] = {
      {"entry accepted by broker evidence", "pure_ai_place",
       Json{{"success", false}, {"retcode", 10009}, {"position_ticket", 555}}, true, "ACCEPTED_RECONCILE", true, 10009},
      {"local refusal stays rejected", "pure_ai_place",
       Json{{"success", false}, {"error", "stop loss is on the wrong side of Bid"}, {"retcode", 10009},
            {"position_ticket", 555}},
       false, "REJECTED", false, 10009},
      {"accepted code without evidence", "pure_ai_place",
       Json{{"success", false}, {"retcode", 10008}, {"positions", 0}, {"orders", 0}, {"pure_ai", {{"positions", 0}}}},
       false, "REJECTED", true, 10008},
      {"non-entry never reconciled", "martingale_ai_sync_sl",
       Json{{"success", false}, {"retcode", 10009}, {"position_ticket", 7}}, false, "REJECTED", true, 10009},
      {"retcode not a number", "pure_ai_place", Json{{"success", false}, {"retcode", "abc"}, {"order_ticket", 9}},
       false, "REJECTED", false, nullptr},
      {"ticket text 0 is no evidence", "pure_ai_place",
       Json{{"success", false}, {"retcode", 10009}, {"order_ticket", "0"}, {"position_ticket", ""},
            {"broker_order_ticket", 0}, {"position_identifier", nullptr}},
       false, "REJECTED", true, 10009},
      {"nested hybrid ticket is evidence", "pure_ai_place",
       Json{{"success", false}, {"retcode", 10010}, {"hybrid", {{"order_ticket", 123}}}}, true, "ACCEPTED_RECONCILE",
       true, 10010},
      {"evidence at depth", "pure_ai_place",
       Json{{"success", false}, {"retcode", 10009}, {"pure_ai", {{"hybrid", {{"position_identifier", "88"}}}}}}, true,
       "ACCEPTED_RECONCILE", true, 10009},
      {"positive integer count is evidence", "martingale_ai_place",
       Json{{"success", false}, {"retcode", "10009"}, {"orders", 2}}, true, "ACCEPTED_RECONCILE", true, 10009},
      {"fractional and boolean counts are skipped", "two_step_place",
       Json{{"success", false}, {"retcode", 10009}, {"positions", 2.0}, {"orders", true}}, false, "REJECTED", true,
       10009},
      {"reported success", "pure_ai_cancel", Json{{"success", true}, {"retcode", 0}}, true, "ACCEPTED", false, nullptr},
      {"reported success with a refusal text", "pure_ai_place",
       Json{{"success", true}, {"error", "Buy Limit is no longer valid"}, {"retcode", 10009}}, true, "ACCEPTED", false,
       10009},
      {"broker symbol refusal", "two_step_place",
       Json{{"success", false}, {"error", "broker symbol is unavailable"}, {"retcode", 10009}, {"positions", 1}},
       false, "REJECTED", false, 10009},
      {"not an object", "pure_ai_place", Json("garbage"), false, "REJECTED", false, nullptr},
  };
  for (const Case& c : cases) {
    const BridgeAck ack = normalize_mt5_ack(c.ack, c.command);
    EXPECT_EQ(ack.success(), c.success) << c.label;
    EXPECT_EQ(ack.submission_state(), c.state) << c.label;
    EXPECT_EQ(ack.mt5_accepted(), c.mt5_accepted) << c.label;
    // The code is normalised: the text "10009" becomes a number, while 0 and "abc" become null.
    EXPECT_EQ(ack.get("mt5_retcode"), c.mt5_retcode) << c.label;
    EXPECT_EQ(ack.requires_reconcile(), std::string(c.state) == "ACCEPTED_RECONCILE") << c.label;
    // Keeps what the service itself said, even where the verdict differs. The object check comes
    // first because value() throws on any other JSON type.
    EXPECT_EQ(ack.bridge_reported_success(), c.ack.is_object() && loose::truthy(c.ack.value("success", Json(false))))
        << c.label;
  }
  // Anything but an object gets a record of its own that says failure, so callers need no separate
  // path for it.
  const BridgeAck invalid = normalize_mt5_ack(Json::array(), "pure_ai_cancel");
  EXPECT_EQ(invalid.error(), "invalid_bridge_ack");
  EXPECT_EQ(invalid.get("success"), false);
}

TEST(NormalizeAck, KeepsTheServiceRecordAndAppendsTheVerdict) {
  const Json raw = {{"id", "c1"}, {"success", false}, {"error", ""}, {"retcode", 10009},
                    {"retcode_description", "done"}, {"position_ticket", 5}, {"broker_deal_ticket", "77"}};
  const BridgeAck ack = normalize_mt5_ack(raw, "pure_ai_place");
  std::vector<std::string> keys;
  for (const auto& [key, value] : ack.record().items()) keys.push_back(key);
  // The service's keys keep their order and the verdict keys follow them. success stays in its old
  // place although its value is changed to the verdict.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "success", "error", "retcode", "retcode_description",
                                            "position_ticket", "broker_deal_ticket", "bridge_reported_success",
                                            "mt5_retcode", "mt5_accepted", "requires_reconcile", "submission_state"}));
  EXPECT_EQ(ack.get("broker_deal_ticket"), "77");
  // The error is empty, so the reason falls through to retcode_description. With neither present,
  // as in the next check, the caller's text is used.
  EXPECT_EQ(ack.reason("MT5桥接拒绝命令"), "done");
  EXPECT_EQ(normalize_mt5_ack(Json{{"success", false}}, "x").reason("MT5桥接拒绝命令"), "MT5桥接拒绝命令");
}

TEST(AckMatching, BelongsOnlyToTheRememberedCommandAndSession) {
  // command_session is the session the command was written for, and bridge_session the one the
  // service runs in now. They are equal unless the service restarted in between.
  const Json base = {{"id", "A"}, {"command_session", "s1"}, {"bridge_session", "s1"}, {"terminal_id", "T"},
                     {"success", true}};
  EXPECT_TRUE(ack_matches(base, "A", "T", std::string("s1")));
  EXPECT_FALSE(ack_matches(base, "B", "T", std::string("s1")));
  EXPECT_FALSE(ack_matches(base, "A", "other-terminal", std::string("s1")));
  // Without a remembered session nothing can be matched, even if the id and the terminal agree.
  EXPECT_FALSE(ack_matches(base, "A", "T", std::nullopt));
  EXPECT_FALSE(ack_matches(base, "A", "T", std::string("s0")));

  Json restarted = base;
  // After a restart the sessions differ, and an answer counts just as a refusal: success has to be
  // the boolean false and the error exactly "session_mismatch". The checks below break one
  // condition at a time, by letter case and then by 0 in place of false.
  restarted["bridge_session"] = "s2";
  EXPECT_FALSE(ack_matches(restarted, "A", "T", std::string("s1")));
  restarted["success"] = false;
  restarted["error"] = "session_mismatch";
  EXPECT_TRUE(ack_matches(restarted, "A", "T", std::string("s1")));
  restarted["error"] = "Session_Mismatch";
  EXPECT_FALSE(ack_matches(restarted, "A", "T", std::string("s1")));
  restarted["error"] = "session_mismatch";
  restarted["success"] = 0;
  EXPECT_FALSE(ack_matches(restarted, "A", "T", std::string("s1")));
  EXPECT_FALSE(ack_matches(Json("A"), "A", "T", std::string("s1")));
}

// ---- account snapshot --------------------------------------------------------------------------

TEST(AccountSnapshot, DefaultsBlocksAndNulls) {
  const AccountState empty = account_state_from_status(Json::object());
  // A status without any keys has to equal a default state, so a reader cannot tell an empty file
  // from no file by the values alone.
  EXPECT_EQ(empty, AccountState{});
  EXPECT_EQ(empty.net_direction, "HEDGED");
  EXPECT_EQ(empty.required_move_direction_to_minus_60, "UNAVAILABLE");
  EXPECT_EQ(empty.heartbeat_age_seconds, 999999.0);
  // A missing two_step is null but a missing pure_ai is an empty object, so only the former can be
  // recognised as absent.
  EXPECT_TRUE(empty.two_step.is_null());
  EXPECT_EQ(empty.pure_ai, Json::object());

  // Mixes usable and unusable types. A numeric login becomes text and a balance given as text
  // becomes a number, while null is accepted for the two bridge fields. A block that is not an
  // object falls back to its default: {} for pure_ai, null for two_step.
  const AccountState state = account_state_from_status(Json{{"login", 51001},
                                                            {"server", "Demo"},
                                                            {"balance", "1000.5"},
                                                            {"positions", 2},
                                                            {"bridge_protocol_version", nullptr},
                                                            {"bridge_build", nullptr},
                                                            {"pure_ai", "not an object"},
                                                            {"martingale_ai", {{"long_positions", 1}}},
                                                            {"two_step", 5},
                                                            {"online", true}});
  EXPECT_EQ(state.login, "51001");
  EXPECT_EQ(state.balance, 1000.5);
  EXPECT_EQ(state.positions, 2);
  EXPECT_EQ(state.bridge_protocol_version, 0);
  EXPECT_EQ(state.bridge_build, "");
  EXPECT_EQ(state.pure_ai, Json::object());
  EXPECT_EQ(state.martingale_ai["long_positions"], 1);
  EXPECT_TRUE(state.two_step.is_null());
  EXPECT_FALSE(state.online) << "online is the client's to set";
}

TEST(AccountSnapshot, JsonCopyComesBackWhole) {
  AccountState state;
  state.online = true;
  state.command_ready = true;
  state.heartbeat_age_seconds = 1.5;
  state.heartbeat_revision = 42;
  state.login = "51001";
  state.floating_profit = -3.25;
  state.two_step = Json{{"positions", 1}};
  // The JSON copy restores client-side fields such as online and heartbeat_age_seconds. The status
  // reader takes the same record and leaves online false, so the two functions cannot be swapped.
  EXPECT_EQ(account_state_from_json(account_state_to_json(state)), state);
  EXPECT_FALSE(account_state_from_status(account_state_to_json(state)).online);
}

TEST(AccountSnapshot, UnconvertibleNumbersMakeTheFileUnreadable) {
  EXPECT_THROW(account_state_from_status(Json{{"positions", "two"}}), ValueError);
  // Null is an error for equity, although bridge_protocol_version accepts it as 0.
  EXPECT_THROW(account_state_from_status(Json{{"equity", nullptr}}), ValueError);
  EXPECT_THROW(account_state_from_status(Json{{"timestamp", Json::array()}}), ValueError);
}

TEST(AccountSnapshot, ToJsonListsEveryFieldInOrder) {
  AccountState state;
  state.login = "1";
  state.two_step = Json{{"positions", 0}};
  const Json record = account_state_to_json(state);
  // A field added to AccountState and its JSON form changes this count, and it has to go before
  // two_step to keep the last check true.
  ASSERT_EQ(record.size(), 38u);
  EXPECT_EQ(record.begin().key(), "online");
  EXPECT_EQ((--record.end()).key(), "two_step");
  EXPECT_EQ(account_state_from_status(record).two_step, state.two_step);
  EXPECT_EQ(account_state_from_status(record).login, "1");
}

}  // namespace
}  // namespace brightloom
