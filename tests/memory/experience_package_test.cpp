/*
 * Tests how a scope's AI experience is exported to a zip package, inspected, imported into another
 * scope and reset, all on real folders under a temporary root. ScopeFixture builds the folder
 * trees and discover_targets turns them into the targets that the operations take. For hostile
 * input an exported package is read into a list of RawEntry, altered, and written back by a
 * hand-made zip writer. Import and reset are checked by comparing snapshots of the scope before
 * and after, also with a failure injected at each change.
 */
#include "brightloom/memory/experience_package.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>

#include <gtest/gtest.h>
#include <zip.h>

#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/scope.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---------------------------------------------------------------------------------------------
// Archives made by hand, so that a test can craft what no well-behaved writer produces.

struct RawEntry {
  // Only name and data are required, so {"a.json", "{}"} makes a regular file with mode 0644 and
  // an honest size. The other two arguments exist to forge a link, a directory or a false size.
  RawEntry(std::string name_, std::string data_, std::uint32_t mode = S_IFREG | 0644,
           std::optional<std::uint32_t> declared = std::nullopt)
      : name(std::move(name_)), data(std::move(data_)), unix_mode(mode), declared_size(declared) {}

  std::string name;
  std::string data;
  std::uint32_t unix_mode;
  std::optional<std::uint32_t> declared_size;  // the uncompressed size the headers claim
};

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Zip fields are little-endian, so the low byte goes first. Bits above the sixteenth are dropped,
// so a larger value must go through put32.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A stored (uncompressed) zip archive of `entries` in order; names may repeat.
void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  // The body collects the local headers with their data, the directory the central records. They
  // grow side by side and are joined at the end, because the directory has to follow the last
  // member.
  std::string body;
  std::string directory;
  for (const RawEntry& entry : entries) {
    // Taken before anything is appended for this entry, since the central record must point at the
    // start of its local header.
    const auto offset = static_cast<std::uint32_t>(body.size());
    // The checksum is computed from the altered data, so a tampered member still passes the zip
    // reader's own check and must be caught by its SHA-256.
    const std::uint32_t crc = crc32_of(entry.data);
    const auto size = static_cast<std::uint32_t>(entry.data.size());
    const std::uint32_t declared = entry.declared_size.value_or(size);
    // Local header and central record share this run of fields in the same order. Writing both
    // from one place keeps them in agreement, also when the size is forged.
    auto common = [&](std::string& out) {
      put16(out, 20);      // version needed
      put16(out, 0x0800);  // UTF-8 names
      put16(out, 0);       // stored
      put16(out, 0);       // time
      put16(out, 0x5821);  // date (2024-01-01)
      put32(out, crc);
      // The compressed size stays true even when the declared one is false, so the archive can
      // still be walked member by member.
      put32(out, size);
      put32(out, declared);
      put16(out, static_cast<std::uint32_t>(entry.name.size()));
      put16(out, 0);  // extra length
    };
    put32(body, 0x04034b50);
    common(body);
    body += entry.name;
    body += entry.data;

    put32(directory, 0x02014b50);
    // The high byte 3 marks a Unix origin, which is what gives the upper half of the external
    // attributes its meaning as a file mode.
    put16(directory, (3u << 8) | 20u);  // made by Unix
    common(directory);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The mode, file type bits included, sits in the upper 16 bits; this is how a test forges a
    // symlink or a directory.
    put32(directory, entry.unix_mode << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  std::string out = body + directory;
  // The closing record holds the entry count twice, for this disk and in total, then the
  // directory's size and offset. The offset equals the body's size because the directory follows
  // it directly.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  write_file(path, out);
}

// Every member of a real archive, in archive order, decompressed.
std::vector<RawEntry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << "zip_open error " << error;
  std::vector<RawEntry> out;
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so a
  // failed open needs its own exit.
  if (archive == nullptr) return out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    // Only for archives made by the exporter: members written by write_raw_zip are stored, and
    // reading them here would fail this expectation.
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE) << stat.name;
    std::string data(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
    zip_fclose(file);
    // The mode is not read back; every entry gets the default of a regular file.
    out.push_back({stat.name, data});
  }
  // Closes the archive without writing anything back to it.
  zip_discard(archive);
  return out;
}

// Returns a pointer into the vector, which is invalid once the vector grows, and null for an
// unknown name. Several callers dereference the result at once, so they must ask for a name that
// is present.
RawEntry* find_entry(std::vector<RawEntry>& entries, const std::string& name) {
  for (RawEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// `text` is `shape` with every '9' standing for a decimal digit and every 'f' for a lower-case hex digit.
bool has_shape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // A '9' or 'f' in the shape cannot stand for itself. "99999999_999999_ffffffff" accepts
    // 20260813_054640_0a1b2c3d but rejects upper-case hex.
    if (shape[i] == '9' ? !digit : shape[i] == 'f' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i]) return false;
  }
  return true;
}

constexpr loose::DumpStyle kSorted{2, ",", ": ", false, true};

// Recomputes hashes.json for the current manifest and members.
void reseal(std::vector<RawEntry>& entries) {
  Json hashes = Json::object();
  for (const RawEntry& entry : entries) {
    // The hash file cannot contain its own hash, so it is left out; the manifest is covered like
    // any member.
    if (entry.name != "hashes.json") hashes[entry.name] = sha256_hex(entry.data);
  }
  find_entry(entries, "hashes.json")->data = loose::dump(hashes, kSorted);
}

// Rewrites the manifest through `edit`, keeping its content list and hashes consistent.
void edit_manifest(std::vector<RawEntry>& entries, const std::function<void(Json&)>& edit) {
  RawEntry* manifest = find_entry(entries, "manifest.json");
  Json value = parse_json(manifest->data);
  edit(value);
  manifest->data = loose::dump(value, kSorted);
  // Resealing comes last, so the hash fits the edited manifest and a refusal is about the edited
  // value instead of a checksum.
  reseal(entries);
}

// Adds a member and enters it in both the content list and the hashes. Without that the package
// would be open to refusal for a mismatch, and a test of the member's name, type or size would
// prove nothing.
void add_listed_member(std::vector<RawEntry>& entries, RawEntry member) {
  entries.push_back(member);
  edit_manifest(entries, [&](Json& manifest) {
    std::vector<std::string> names = manifest["content"];
    names.push_back(member.name);
    std::sort(names.begin(), names.end());
    manifest["content"] = names;
  });
}

// ---------------------------------------------------------------------------------------------
// Scope trees

void write_json(const fs::path& path, const Json& value) {
  fs::create_directories(path.parent_path());
  write_file(path, value.dump(2));
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // A folder that does not exist gives an empty map, so it compares equal only to a tree without
  // entries.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = entry.path().lexically_relative(folder).generic_string();
    // Backups are left out, because an operation that was rolled back may leave one behind without
    // having changed the scope.
    if (rel.rfind("experience_backups", 0) == 0) continue;
    // Folders are recorded too, so one that was created or lost shows up even when it is empty.
    files[rel] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<dir>");
  }
  return files;
}

struct ScopeFixture {
  // The profile is passed on for the three trader modes only; other modes get an empty one
  // whatever the caller gave. The folders are created at once, because target() has to find the
  // scope on disk.
  ScopeFixture(const fs::path& root, std::string mode, std::string symbol, std::string account,
               std::string profile = "short")
      : paths(root, mode, symbol, account,
              mode == "pure_mt5" || mode == "hybrid" || mode == "exchange" ? profile : "") {
    paths.ensure();
  }

  // Goes through discovery instead of filling in a target by hand, so the tests use the keys and
  // folders that discovery derives. A scope that is not found fails the test and yields an empty
  // target.
  ExperienceTarget target() const {
    for (ExperienceTarget& target : discover_targets(paths.root())) {
      if (target.data_root == paths.data_root()) return target;
    }
    ADD_FAILURE() << "scope not discovered: " << paths.data_root();
    return {};
  }

  fs::path log(const std::string& rel) const { return paths.log_root() / rel; }
  fs::path data(const std::string& rel) const { return paths.data_root() / rel; }

  ScopePaths paths;
};

// Each string is planted by fill_source_scope under a credential-like key. A new one has to be
// added in both places, as a string that was never planted is trivially absent from the archive.
constexpr const char* kSecrets[] = {"SECRET-API-1",       "SECRET-BRIDGE-2", "SECRET-EXCHANGE-3", "SECRET-PASS-4",
                                    "SECRET-DEEP-5",      "SECRET-LINE-6",   "SECRET-AUTH-7",     "98765432",
                                    "Broker-Live-Server", "SECRET-SESSION-8"};

// A trader scope with learning files, role records (some with credentials), daily reviews and
// files that must not be packed.
void fill_source_scope(const ScopeFixture& scope) {
  write_json(scope.data("latest_ai3.json"), {{"summary", "趋势复盘"}, {"api_key", "SECRET-API-1"}});
  write_json(scope.data("ai3_topic_memory.json"), {{"m5_retest", {{"label", "回踩确认"}, {"days_mentioned", 3}}}});
  write_json(scope.data("runtime.json"), {{"enabled", false}, {"bridge_token", "not exported"}});

  // Ten levels wrapped around a password. The export turns such a deep part into text, so the
  // credential must also be removed there and not only from nested objects.
  Json deep = {{"password", "SECRET-DEEP-5"}, {"note", "deep"}};
  for (int i = 0; i < 10; ++i) deep = Json{{"level", deep}};
  // The keys vary in case and separator, such as Bridge-Token and Password, and sit at different
  // depths and inside an array, so matching plain lower-case names at the top level would not be
  // enough.
  write_json(
      scope.log("ai1/20260813_100000_ai1.json"),
      {{"decision", "WAIT"},
       {"Bridge-Token", "SECRET-BRIDGE-2"},
       {"context",
        {{"exchange_secret", "SECRET-EXCHANGE-3"}, {"items", Json::array({Json{{"Password", "SECRET-PASS-4"}}})}}},
       {"login", 98765432},
       {"server", "Broker-Live-Server"},
       {"Authorization", "SECRET-AUTH-7"},
       {"deep", deep}});
  // Two good records with a broken and an empty line between them; the export keeps the two and
  // drops the rest. The second one also carries a token.
  write_file(scope.log("orders/2026-08-13.jsonl"),
             "{\"event\":\"placed\",\"access_token\":\"SECRET-LINE-6\"}\n{broken line\n\n{\"event\":\"filled\","
             "\"session_token\":\"SECRET-SESSION-8\"}\n");
  // The content is JSON but the extension is not, and the file must stay out of the package.
  write_file(scope.log("ai2/20260813_ai2.txt"), "{\"not\":\"collected\"}");
  write_json(scope.log("ai2/20260813_ai2.json"), {{"plan", "LONG"}});
  // Daily reviews are packed twice, once under ai3/daily and once under daily.
  write_json(scope.log("ai3/daily/2026-08-12.json"), {{"grade", "B"}});
  write_json(scope.log("ai3/daily/2026-08-13.json"), {{"grade", "C+"}});
  write_json(scope.log("lifecycle/archive/t1.json"), {{"ticket", 1}, {"result", "win"}});
  // This and the next two files should end up in skipped_files: one of 3 MiB, over the 2 MiB
  // allowed for a member, one with broken JSON, and one with a space in its name.
  write_file(scope.log("lifecycle/huge.json"), "[\"" + std::string(3 * 1024 * 1024, 'x') + "\"]");
  write_file(scope.log("errors/broken.json"), "{not json");
  write_json(scope.log("errors/bad name.json"), {{"e", 1}});
}

class ExperiencePackageTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A fixed time makes created_at_utc predictable: 1786600000 is 05:46:40 UTC on 13 August 2026.
  FakeClock clock{1786600000.0};
  // Holds a pointer to the fixture's clock and an empty change hook; the failure tests supply a
  // hook that throws.
  ExperienceOptions options{&clock, {}};

  fs::path root() const { return dir.path() / "root"; }
  fs::path package_path() const { return dir.path() / "out" / "pkg.qmexp"; }

  // A source scope (symbol key "xauusdc") exported to package_path().
  Json export_source() {
    // The upper-case C matters: XAUUSDC keeps the key "xauusdc", while XAUUSDc becomes "xauusd".
    // Imports from here therefore cross symbol keys within the same family.
    ScopeFixture source(root(), "pure_mt5", "XAUUSDC", "mt5_broker_11111111");
    fill_source_scope(source);
    return export_experience(source.target(), package_path(), "1.2.3", 30, options);
  }

  void expect_refused(const std::vector<RawEntry>& entries, const std::string& message) {
    const fs::path crafted = dir.path() / "crafted.qmexp";
    write_raw_zip(crafted, entries);
    try {
      // Only the package error is caught. Another exception type leaves the function and fails the
      // test, so both the kind of refusal and its text are pinned.
      inspect_experience(crafted);
      ADD_FAILURE() << "accepted, expected: " << message;
    } catch (const ExperiencePackageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Export

TEST_F(ExperiencePackageTest, ExportPacksTheScopeTreeAsSanitisedMembers) {
  const Json manifest = export_source();
  ASSERT_TRUE(fs::exists(package_path()));
  // A leftover .tmp would mean that the finished archive was not moved into place.
  EXPECT_FALSE(fs::exists(package_path().string() + ".tmp"));

  EXPECT_EQ(manifest["format"], "quillmarsh-experience");
  EXPECT_EQ(manifest["schema_version"], 2);
  EXPECT_EQ(manifest["content_version"], "all-ai-roles-v1");
  EXPECT_EQ(manifest["created_at_utc"], "2026-08-13T05:46:40+00:00");
  EXPECT_TRUE(has_shape(manifest["package_id"].get<std::string>(), std::string(32, 'f')));
  EXPECT_EQ(manifest["app_version"], "1.2.3");
  EXPECT_EQ(manifest["mode"], "pure_mt5");
  EXPECT_EQ(manifest["venue"], "mt5");
  EXPECT_EQ(manifest["strategy"], "pure_ai");
  EXPECT_EQ(manifest["symbol_key"], "xauusdc");
  EXPECT_EQ(manifest["symbol_family"], "XAU");
  EXPECT_EQ(manifest["profile"], "short");
  EXPECT_EQ(manifest["profile_label"], "中短线");
  EXPECT_EQ(manifest["source_account_redacted"], true);

  const std::vector<std::string> expected = {
      "experience/ai1/20260813_100000_ai1.json", "experience/ai2/20260813_ai2.json",
      "experience/ai3/daily/2026-08-12.json",    "experience/ai3/daily/2026-08-13.json",
      "experience/ai3_topic_memory.json",        "experience/daily/2026-08-12.json",
      "experience/daily/2026-08-13.json",        "experience/latest_ai3.json",
      "experience/lifecycle/archive/t1.json",    "experience/orders/2026-08-13.jsonl",
  };
  EXPECT_EQ(manifest["content"], Json(expected));
  std::vector<std::string> skipped = manifest["skipped_files"];
  // Sorted first, as the order of the skipped files is not part of what is tested.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"experience/errors/bad name.json", "experience/errors/broken.json",
                                               "experience/lifecycle/huge.json"}));
  // The two review files count under daily and again under ai3.
  EXPECT_EQ(manifest["role_file_counts"]["daily"], 2);
  EXPECT_EQ(manifest["role_file_counts"]["ai3"], 2);
  EXPECT_EQ(manifest["role_file_counts"]["orders"], 1);
  EXPECT_EQ(manifest["role_file_counts"]["journal"], 0);

  const std::string manifest_text = manifest.dump();
  // The account name and the local path must not leak through the manifest.
  EXPECT_EQ(manifest_text.find("mt5_broker_11111111"), std::string::npos);
  EXPECT_EQ(manifest_text.find(root().string()), std::string::npos);

  std::vector<RawEntry> entries = read_zip(package_path());
  ASSERT_EQ(entries.size(), expected.size() + 2);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "hashes.json");
  const Json hashes = parse_json(entries[1].data);
  // Every entry except hashes.json itself, so one more than the members: the manifest.
  EXPECT_EQ(hashes.size(), expected.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(hashes[entries[i].name], sha256_hex(entries[i].data)) << entries[i].name;
    }
  }
  // Sorted keys, indent 2, Chinese kept.
  EXPECT_EQ(find_entry(entries, "experience/latest_ai3.json")->data, "{\n  \"summary\": \"趋势复盘\"\n}");
  const Json lines = parse_json(find_entry(entries, "experience/orders/2026-08-13.jsonl")->data);
  EXPECT_EQ(lines, (Json::array({Json{{"event", "placed"}}, Json{{"event", "filled"}}})));

  const InspectedExperience inspected = inspect_experience(package_path());
  // The returned manifest passes through the archive's text form first, so both sides of the
  // comparison come from parsed text.
  EXPECT_EQ(inspected.manifest, parse_json(loose::dump(manifest, kSorted)));
  EXPECT_EQ(inspected.content.size(), expected.size());
  EXPECT_EQ(inspected.content.at("experience/ai2/20260813_ai2.json"), (Json{{"plan", "LONG"}}));
}

TEST_F(ExperiencePackageTest, NoSecretOfTheSourceScopeIsInsideTheArchive) {
  export_source();
  std::string unpacked;
  // The members are searched decompressed, since a secret inside deflated data would not be found
  // as plain bytes. The raw file is added as well, which covers what lies outside the members.
  for (const RawEntry& entry : read_zip(package_path())) unpacked += entry.name + "\n" + entry.data + "\n";
  unpacked += read_file(package_path());
  for (const char* secret : kSecrets) EXPECT_EQ(unpacked.find(secret), std::string::npos) << secret;
  // The keys must go along with their values. They are searched in quotes, so that a word like
  // server inside other text does not count.
  for (const char* key : {"api_key", "Bridge-Token", "exchange_secret", "Password", "login", "server", "Authorization",
                          "access_token", "session_token"}) {
    EXPECT_EQ(unpacked.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  // The deep record survives as text, without its credential.
  EXPECT_NE(unpacked.find("{\\\"note\\\":\\\"deep\\\"}"), std::string::npos);
}

TEST_F(ExperiencePackageTest, ExportRefusesAScopeWithoutExperience) {
  ScopeFixture empty(root(), "two_step", "XAUUSDc", "mt5_b_1");
  // A log folder with nothing but a text record is still an empty scope, and the refusal must not
  // leave a package behind.
  write_file(empty.log("ai1/only.txt"), "text records are not collected");
  try {
    export_experience(empty.target(), package_path(), "1.0.0", 30, options);
    ADD_FAILURE() << "exported an empty scope";
  } catch (const ExperiencePackageError& error) {
    EXPECT_STREQ(error.what(), "当前范围还没有可导出的AI/订单生命周期经验，请先运行并产生有效日志。");
  }
  EXPECT_FALSE(fs::exists(package_path()));
}

TEST_F(ExperiencePackageTest, ExportKeepsTheNewestFilesPerCategoryAndDailyLimit) {
  ScopeFixture scope(root(), "martingale_ea", "XAUUSDc", "mt5_b_2");
  // Times are set by hand because files written in quick succession may share one. The base lies
  // 1000 hours back, so even the latest, 59 hours on, is in the past.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < 60; ++i) {
    const fs::path file = scope.log("ai1/r" + std::to_string(100 + i) + ".json");
    write_json(file, {{"i", i}});
    fs::last_write_time(file, base + std::chrono::hours(i));
  }
  for (int i = 0; i < 5; ++i) {
    // In this mode the daily reviews come from end_of_day_summary and not from ai3/daily.
    const fs::path file = scope.log("ai3/end_of_day_summary/d" + std::to_string(i) + ".json");
    write_json(file, {{"d", i}});
    fs::last_write_time(file, base + std::chrono::hours(i));
  }
  const ExperienceTarget target = scope.target();
  ASSERT_TRUE(target.journal_root);
  write_json(*target.journal_root / "2026-08-13.json", {{"j", 1}});

  // Of r100 to r159 the newest 50 remain, so r110 is the oldest kept and r109 is out. The daily
  // limit of 2 keeps d4 and d3.
  const Json manifest = export_experience(target, package_path(), "1.0.0", 2, options);
  EXPECT_EQ(manifest["profile"], "scalp");
  EXPECT_EQ(manifest["role_file_counts"]["ai1"], 50);
  EXPECT_EQ(manifest["role_file_counts"]["daily"], 2);
  EXPECT_EQ(manifest["role_file_counts"]["journal"], 1);
  const std::string content = manifest["content"].dump();
  EXPECT_NE(content.find("experience/ai1/r159.json"), std::string::npos);
  EXPECT_NE(content.find("experience/ai1/r110.json"), std::string::npos);
  EXPECT_EQ(content.find("experience/ai1/r109.json"), std::string::npos);
  EXPECT_NE(content.find("experience/daily/d4.json"), std::string::npos);
  EXPECT_NE(content.find("experience/daily/d3.json"), std::string::npos);
  EXPECT_EQ(content.find("experience/daily/d2.json"), std::string::npos);
  EXPECT_NE(content.find("experience/journal/2026-08-13.json"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Inspection

TEST_F(ExperiencePackageTest, InspectionRefusesEachCraftedPackageWithItsMessage) {
  export_source();
  const std::vector<RawEntry> good = read_zip(package_path());
  const std::string member = "experience/ai1/20260813_100000_ai1.json";

  using Craft = std::function<void(std::vector<RawEntry>&)>;
  struct Case {
    const char* label;
    Craft craft;
    std::string message;
  };
  auto with_member = [](RawEntry extra) -> Craft {
    // The entry is captured by value, since the returned function runs long after the argument is
    // gone.
    return [extra](std::vector<RawEntry>& e) { add_listed_member(e, extra); };
  };
  auto with_manifest = [](std::function<void(Json&)> edit) -> Craft {
    return [edit](std::vector<RawEntry>& e) { edit_manifest(e, edit); };
  };
  auto with_member_data = [&](std::string data) -> Craft {  // resealed, so only the content is wrong
    return [&, data](std::vector<RawEntry>& e) {
      find_entry(e, member)->data = data;
      reseal(e);
    };
  };
  auto unpacked_too_large = [](std::vector<RawEntry>& e) {
    // Each entry claims 2,000,000 bytes, which one member may have, but eleven make 22,000,000.
    // The real data is two bytes, so the check has to work from the declared sizes, before
    // anything is unpacked. Manifest and hashes are left alone on purpose: this refusal must come
    // before theirs.
    for (int i = 0; i < 11; ++i) e.push_back({"experience/ai2/z" + std::to_string(i) + ".json", "{}", S_IFREG | 0644, 2000000});
  };
  auto too_many = [](std::vector<RawEntry>& e) {
    for (int i = 0; i < 170; ++i) e.push_back({"experience/ai4/n" + std::to_string(i) + ".json", "{}"});
  };
  auto tamper_member = [&](std::vector<RawEntry>& e) {
    std::string& data = find_entry(e, member)->data;
    // WAIT becomes BAIT: same length, still valid JSON and not resealed, so nothing but the
    // member's hash can reveal it.
    data[data.find("WAIT")] = 'B';
  };
  // Relies on the exporter's order, manifest first and hashes second, as does the case that erases
  // the second entry.
  auto tamper_manifest = [](std::vector<RawEntry>& e) { e[0].data.replace(e[0].data.find("1.2.3"), 5, "9.9.9"); };

  const std::string unsafe = "经验包包含不安全路径、目录或超大文件。";
  const std::string duplicate_or_large = "经验包包含重复文件名或解压后体积超过安全限制。";
  const std::string unsupported = "不是受支持的Quillmarsh AI经验包。";
  const std::string bad_mode = "经验包的模式或交易频率不受支持。";
  const Case cases[] = {
      {"traversal", with_member({"experience/ai1/../x.json", "{}"}), unsafe},
      {"absolute", with_member({"/experience/ai1/x.json", "{}"}), unsafe},
      {"directory entry", with_member({"experience/ai1/", ""}), unsafe},
      {"directory mode", with_member({"experience/ai1/d.json", "", S_IFDIR | 0755}), unsafe},
      {"symlink", with_member({"experience/ai1/link.json", "/etc/passwd", S_IFLNK | 0777}), unsafe},
      {"oversize member", with_member({"experience/ai1/big.json", "[\"" + std::string(2097152, 'a') + "\"]"}), unsafe},
      {"duplicate name", [&](std::vector<RawEntry>& e) { e.push_back(*find_entry(e, member)); }, duplicate_or_large},
      {"unpacked sum over the limit", unpacked_too_large, duplicate_or_large},
      {"too many files", too_many, "经验包文件数量超过安全限制。"},
      {"no hash file", [](std::vector<RawEntry>& e) { e.erase(e.begin() + 1); }, "经验包缺少清单或哈希校验文件。"},
      {"unknown name", with_member({"notes.txt", "{}"}), "经验包包含非白名单文件：notes.txt"},
      {"unknown category", with_member({"experience/ai5/x.json", "{}"}), "经验包包含非白名单文件：experience/ai5/x.json"},
      {"manifest not json", [](std::vector<RawEntry>& e) { e[0].data = "{not json"; }, "经验包清单格式错误。"},
      {"foreign format", with_manifest([](Json& m) { m["format"] = "other"; }), unsupported},
      {"schema 3", with_manifest([](Json& m) { m["schema_version"] = 3; }), unsupported},
      {"unknown mode", with_manifest([](Json& m) { m["mode"] = "grid"; }), bad_mode},
      {"unknown profile", with_manifest([](Json& m) { m["profile"] = "daily"; }), bad_mode},
      {"content mismatch", with_manifest([](Json& m) { m["content"].push_back("experience/ai1/gone.json"); }),
       "经验包内容与清单不一致。"},
      {"tampered manifest", tamper_manifest, "经验包清单SHA256校验失败，文件可能已损坏或被修改。"},
      {"tampered member", tamper_member, "经验文件SHA256校验失败：" + member},
      {"member not json", with_member_data("{\"a\":"), "经验文件JSON格式错误：" + member},
      {"member scalar", with_member_data("42"), "经验文件顶层结构错误：" + member},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case, so the faults do not add up.
    std::vector<RawEntry> entries = good;
    c.craft(entries);
    expect_refused(entries, c.message);
  }

  // The untouched members rewritten by hand pass, so each refusal above is the crafted fault.
  const fs::path rewritten = dir.path() / "rewritten.qmexp";
  write_raw_zip(rewritten, good);
  // Also shows that a stored archive is accepted, although the exporter compresses its members.
  EXPECT_EQ(inspect_experience(rewritten).content.size(), good.size() - 2);
}

TEST_F(ExperiencePackageTest, InspectionRefusesMissingOversizedAndNonZipFiles) {
  try {
    inspect_experience(dir.path() / "missing.qmexp");
    ADD_FAILURE();
  } catch (const ExperiencePackageError& error) {
    EXPECT_STREQ(error.what(), "经验包不存在或超过20MB安全限制。");
  }
  const fs::path big = dir.path() / "big.qmexp";
  write_file(big, "");
  // Enlarges an empty file to one byte over the limit, without having to write the content.
  fs::resize_file(big, experience_package::MAX_PACKAGE_BYTES + 1);
  EXPECT_THROW(inspect_experience(big), ExperiencePackageError);
  EXPECT_THROW(inspect_experience(dir.path()), ExperiencePackageError);

  const fs::path text = dir.path() / "text.qmexp";
  write_file(text, "this is not a zip archive at all");
  try {
    inspect_experience(text);
    ADD_FAILURE();
  } catch (const ExperiencePackageError&) {
    ADD_FAILURE() << "a non-zip file is the archive reader's failure";
  } catch (const ExperienceArchiveError&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Compatibility and import

TEST(ExperienceCompatibilityTest, SameKindAndBaseAssetAreCompatible) {
  ExperienceTarget target;
  target.mode = "pure_mt5";
  target.venue = "mt5";
  target.strategy = "pure_ai";
  target.symbol_key = "xauusd";
  target.profile = "short";
  target.account_label = "mt5_b_9";
  // The symbol keys differ, XAUUSDm against xauusd, and the family is written in lower case; with
  // schema 2 the common family is enough.
  const Json base = {{"schema_version", 2},     {"mode", "pure_mt5"},     {"venue", "mt5"},    {"strategy", "pure_ai"},
                     {"symbol_key", "XAUUSDm"}, {"symbol_family", "xau"}, {"profile", "short"}};

  EXPECT_NO_THROW(ensure_compatible(base, target));
  Json same_key = base;
  same_key["symbol_key"] = "XAUUSD";
  // With schema 1 the symbol key itself must match, apart from case. The first refused row below
  // is the counterpart: schema 1 with a different key.
  same_key["schema_version"] = 1;
  EXPECT_NO_THROW(ensure_compatible(same_key, target));

  struct Case {
    const char* key;
    Json value;
  };
  const Case refused[] = {{"schema_version", 1},  {"profile", "swing"},     {"mode", "hybrid"},
                          {"strategy", "hybrid"}, {"symbol_family", "EUR"}, {"venue", "exchange"}};
  for (const Case& c : refused) {
    Json manifest = base;
    manifest[c.key] = c.value;
    EXPECT_THROW(ensure_compatible(manifest, target), ExperiencePackageError) << c.key;
  }
  Json swing = base;
  swing["profile"] = "swing";
  // That a swing manifest throws is already required by the loop above; this block pins the
  // wording, which names both scopes for the user.
  try {
    ensure_compatible(swing, target);
  } catch (const ExperiencePackageError& error) {
    EXPECT_EQ(std::string(error.what()),
              "经验包与目标范围不一致，已拒绝导入。\n经验包：交易员模式 · MT5 / XAUUSDM / 中线\n当前目标："
              "交易员模式 · MT5 · mt5_b_9 · XAUUSD · 中短线");
  }
}

class ExperienceImportTest : public ExperiencePackageTest {
 protected:
  void SetUp() override {
    // Exports first and then gives the target files of its own, so a test can tell imported
    // content from what was there.
    manifest = export_source();
    fill_target();
  }

  // The alias scope (symbol key "xauusd") with experience of its own.
  void fill_target() {
    write_json(alias.data("latest_ai3.json"), {{"summary", "own"}});
    write_json(alias.data("ai3_topic_memory.json"), {{"own_topic", {{"label", "x"}}}});
    write_json(alias.data("imported_ai_experience.json"), {{"schema_version", 2}, {"references", Json::array()}});
    write_json(alias.log("ai3/daily/2026-08-01.json"), {{"own", true}});
    write_json(alias.log("ai1/own.json"), {{"own", 1}});
  }

  std::map<std::string, std::string> state() const {
    auto files = snapshot(alias.paths.data_root());
    // The prefix keeps log files apart from data files of the same relative name.
    for (auto& [rel, data] : snapshot(alias.paths.log_root())) files["logs/" + rel] = data;
    return files;
  }

  void expect_no_staging() const {
    for (const auto& entry : fs::directory_iterator(alias.paths.data_root())) {
      // Staging folders are made directly in the data folder; one left behind would remain among
      // the scope's own files.
      EXPECT_NE(entry.path().filename().string().rfind("quillmarsh-exp-", 0), 0u) << entry.path();
    }
  }

  Json manifest;
  // root() can be called here because the base fixture with its temporary folder is constructed
  // before this member.
  ScopeFixture alias{root(), "pure_mt5", "XAUUSDc", "mt5_other_22222222"};
};

TEST_F(ExperienceImportTest, MergeAddsOneReferenceAndKeepsTheScopesOwnExperience) {
  const ExperienceTarget target = alias.target();
  ASSERT_EQ(target.symbol_key, "xauusd");
  const auto before = state();

  const fs::path backup = import_experience(package_path(), target, false, options);
  EXPECT_EQ(backup.parent_path(), alias.data("experience_backups"));
  EXPECT_TRUE(has_shape(backup.filename().string(), "99999999_999999_ffffffff"));
  // The backup is compared with the content from before the import, so it must have been taken
  // ahead of the first change.
  EXPECT_EQ(read_file(backup / "latest_ai3.json"), before.at("latest_ai3.json"));
  EXPECT_EQ(read_file(backup / "daily" / "2026-08-01.json"), before.at("logs/ai3/daily/2026-08-01.json"));
  expect_no_staging();

  const Json stored = parse_json(read_file(alias.data("imported_ai_experience.json")));
  ASSERT_EQ(stored["references"].size(), 1u);
  const Json& ref = stored["references"][0];
  EXPECT_EQ(ref["package_id"], manifest["package_id"]);
  EXPECT_EQ(ref["source_scope"]["symbol_key"], "xauusdc");
  EXPECT_EQ(ref["latest_ai3"]["summary"], "趋势复盘");
  // Reviews come newest first: C+ belongs to 13 August, B to the day before.
  EXPECT_EQ(ref["daily_summaries"][0]["grade"], "C+");

  const auto after = state();
  for (const auto& [rel, data] : before) {
    if (rel != "imported_ai_experience.json") {
      // Merging may touch only the reference file. at() throws for a file that has vanished, so a
      // deletion fails the test as well.
      EXPECT_EQ(after.at(rel), data) << rel;
    }
  }
  // The new file reaches the next AI request of the scope.
  const Json excerpt = load_imported_experience(target.data_root, "ai3");
  EXPECT_EQ(excerpt["references"][0]["package_id"], manifest["package_id"]);
}

TEST_F(ExperienceImportTest, ReplaceSwapsTheAi3MemoryAndDailyReviews) {
  // A package without a topic memory file.
  std::vector<RawEntry> entries = read_zip(package_path());
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const RawEntry& e) { return e.name == "experience/ai3_topic_memory.json"; }),
                entries.end());
  edit_manifest(entries, [](Json& m) {
    Json content = Json::array();
    for (const auto& name : m["content"]) {
      if (name != "experience/ai3_topic_memory.json") content.push_back(name);
    }
    // The name has to leave the content list too, otherwise the package is refused because list
    // and members disagree.
    m["content"] = content;
  });
  write_raw_zip(package_path(), entries);

  const ExperienceTarget target = alias.target();
  const fs::path backup = import_experience(package_path(), target, true, options);
  EXPECT_EQ(parse_json(read_file(alias.data("latest_ai3.json"))), (Json{{"summary", "趋势复盘"}}));
  // Replacing also removes what the package lacks: the scope's own topic memory must not outlive
  // the memory it belonged to. The next check finds it in the backup.
  EXPECT_FALSE(fs::exists(alias.data("ai3_topic_memory.json")));
  EXPECT_TRUE(fs::exists(backup / "ai3_topic_memory.json"));
  std::vector<std::string> daily;
  for (const auto& entry : fs::directory_iterator(alias.log("ai3/daily"))) daily.push_back(entry.path().filename());
  std::sort(daily.begin(), daily.end());
  // The scope's own review of 1 August is gone, as the folder is exchanged and not merged.
  EXPECT_EQ(daily, (std::vector<std::string>{"2026-08-12.json", "2026-08-13.json"}));
  EXPECT_TRUE(fs::exists(alias.log("ai1/own.json")));  // role logs stay
  expect_no_staging();
}

TEST_F(ExperiencePackageTest, AnImportedReferenceFileOverTwoMebibytesIsInstalledWhole) {
  // Twelve wide records in each of four role categories: the new reference (records plus their
  // lessons) is far larger than any single package member may be.
  ScopeFixture source(root(), "pure_mt5", "XAUUSDc", "mt5_big_1");
  // About 90,000 characters per record, and 48 records make over 4 million. Each file stays below
  // the member limit, and the repeated letters compress well enough for the package limit.
  Json record = Json::object();
  for (int k = 0; k < 30; ++k) record["field_" + std::to_string(k)] = std::string(3000, 'x');
  for (const char* category : {"ai1", "ai2", "ai3", "ai4"}) {
    for (int i = 0; i < 12; ++i) {
      write_json(source.log(std::string(category) + "/r" + std::to_string(i) + ".json"), record);
    }
  }
  export_experience(source.target(), package_path(), "1.0.0", 30, options);

  ScopeFixture alias(root(), "pure_mt5", "XAUUSDm", "mt5_big_2");
  import_experience(package_path(), alias.target(), false, options);
  const std::string stored_text = read_file(alias.data("imported_ai_experience.json"));
  // The member limit holds for files inside a package, not for the reference file that an import
  // writes.
  ASSERT_GT(stored_text.size(), experience_package::MAX_FILE_BYTES);
  const Json stored = parse_json(stored_text);
  EXPECT_EQ(stored["references"][0]["role_file_counts"]["ai4"], 12);
  // All twelve records are counted, but no more than eight become lessons.
  EXPECT_EQ(stored["references"][0]["ai4_management_lessons"].size(), 8u);
}

TEST_F(ExperienceImportTest, RefusedPackagesChangeNothing) {
  const auto before = state();
  // Same root, symbol and account as the alias, but another profile, so the refusal can only come
  // from the profile.
  ScopeFixture swing(root(), "pure_mt5", "XAUUSDc", "mt5_other_22222222", "swing");
  EXPECT_THROW(import_experience(package_path(), swing.target(), false, options), ExperiencePackageError);

  std::vector<RawEntry> entries = read_zip(package_path());
  add_listed_member(entries, {"experience/ai1/../../escape.json", "{}"});
  write_raw_zip(package_path(), entries);
  EXPECT_THROW(import_experience(package_path(), alias.target(), true, options), ExperiencePackageError);
  EXPECT_EQ(state(), before);
  // Even the backup folder must not exist, so the refusal has to come before any work on the
  // scope.
  EXPECT_FALSE(fs::exists(alias.data("experience_backups")));
}

TEST_F(ExperienceImportTest, FailureHalfWayRestoresTheScope) {
  const auto before = state();
  for (bool replace : {false, true}) {
    // Fails the first change, then the second, and so on, until an import meets no failure and
    // succeeds. New steps in the import are covered without changing the test, provided they
    // report to the hook.
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((replace ? "replace, change " : "merge, change ") + std::to_string(fail_at));
      int changes = 0;
      // The hook receives the path of each change and throws at the chosen one, which imitates a
      // write that fails at that moment.
      ExperienceOptions failing{&clock, [&](const fs::path& path) {
                                  if (++changes == fail_at)
                                    throw OSError("disk full writing " + path.filename().string());
                                }};
      try {
        import_experience(package_path(), alias.target(), replace, failing);
      } catch (const ExperiencePackageError&) {
        ADD_FAILURE() << "a write failure is no refusal";
      } catch (const OSError& error) {
        EXPECT_NE(std::string(error.what()).find("disk full"), std::string::npos);
        // After every failure the scope must equal its first state, which is also what lets the
        // next round start without rebuilding it.
        EXPECT_EQ(state(), before);
        expect_no_staging();
        continue;
      }
      // Every change point has been failed once; the last run went through.
      EXPECT_GT(fail_at, 1);
      EXPECT_NE(state(), before);
      // The successful import changed the scope, so it is rebuilt for the round with replace; the
      // assertion confirms that both rounds start from the same state.
      fs::remove_all(alias.paths.data_root());
      fs::remove_all(alias.paths.log_root());
      alias.paths.ensure();
      fill_target();
      ASSERT_EQ(state(), before);
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reset

class ExperienceResetTest : public ExperiencePackageTest {
 protected:
  void SetUp() override {
    fill_source_scope(scope);
    // Adds two things the common source lacks, an imported reference file and an intraday_focus
    // record, so the reset has something to clear in those places too.
    write_json(scope.data("imported_ai_experience.json"), {{"references", Json::array()}});
    write_json(scope.log("intraday_focus/z.json"), {{"zone", 1}});
  }

  std::map<std::string, std::string> state() const {
    auto files = snapshot(scope.paths.data_root());
    for (auto& [rel, data] : snapshot(scope.paths.log_root())) files["logs/" + rel] = data;
    return files;
  }

  // Hides the base fixture's function of the same name. Besides the exact message it requires that
  // the refused reset left the scope untouched.
  void expect_refused(const std::string& message) {
    const auto before = state();
    try {
      reset_experience(scope.target(), options);
      ADD_FAILURE() << "reset went through";
    } catch (const ExperiencePackageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    EXPECT_EQ(state(), before);
  }

  ScopeFixture scope{root(), "pure_mt5", "XAUUSDc", "mt5_b_3"};
};

TEST_F(ExperienceResetTest, RefusesWhileAnyRuntimeFileShowsActivity) {
  const std::string refused =
      "该范围仍保存着运行、持仓或挂单管理状态。为防止失去保护上下文，已拒绝重置；请先确认完全空仓、无挂单并正常关闭智能交易。";
  struct Case {
    const char* file;
    Json record;
  };
  // Each record shows a single sign of activity: a switch, a mode, or a pending order, position or
  // plan. One sign in one file must be enough, and a switch stored as the number 1 counts like
  // true.
  const Case cases[] = {
      {"runtime.json", {{"enabled", true}}},
      {"runtime.json", {{"mode", "position_open"}}},
      {"runtime.json", {{"pending", {{"ticket", 7}}}}},
      // The hybrid executors' files of the same folder count too.
      {"runtime_state.json", {{"martingale_plan", {{"levels", 3}}}}},
      {"hybrid_runtime.json", {{"position", {{"ticket", 9}}}}},
      {"runtime_state.json", {{"mode", "MONITORING_ORDER"}}},
      {"runtime_state.json", {{"smart_enabled", 1}}},
      {"runtime.json", {{"position_opened_at", 1786600000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.record.dump());
    // An idle runtime file is written first, so for rows about another file that file alone is the
    // reason for the refusal.
    write_json(scope.data("runtime.json"), {{"enabled", false}, {"mode", "IDLE"}});
    write_json(scope.data(c.file), c.record);
    expect_refused(refused);
    // Removed again, or its activity would cause the refusals of the rows that follow.
    if (std::string(c.file) != "runtime.json") fs::remove(scope.data(c.file));
  }

  write_json(scope.data("runtime.json"), {{"enabled", false}});
  // A state file that cannot be read must stop the reset; taking it for idle could wipe the
  // context of an open position.
  write_file(scope.data("hybrid_runtime.json"), "{broken");
  expect_refused("经验文件不是有效JSON：hybrid_runtime.json");
  fs::remove(scope.data("hybrid_runtime.json"));
  write_file(scope.data("runtime.json"), "[1, 2");
  expect_refused("经验文件不是有效JSON：runtime.json");
}

TEST_F(ExperienceResetTest, ClearsLearningAndKeepsEverythingElse) {
  const Json runtime = {{"enabled", false},
                        {"mode", "IDLE"},
                        {"last_plan", {{"side", "LONG"}}},
                        {"last_ai", {{"ai1", 1}}},
                        {"entry_times", Json::array({1, 2})},
                        {"next_analysis_at", 1786600500},
                        {"symbol", "XAUUSDc"}};
  write_json(scope.data("runtime.json"), runtime);
  write_file(scope.paths.curve_path(), "time,balance\n");
  const auto before = state();

  const fs::path backup = reset_experience(scope.target(), options);
  EXPECT_TRUE(has_shape(backup.filename().string(), "reset_99999999_999999_ffffffff"));
  for (const char* category : {"ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors"}) {
    // The folders stay and only their content goes. ASSERT is needed because is_empty throws for a
    // folder that does not exist.
    ASSERT_TRUE(fs::is_directory(scope.log(category))) << category;
    EXPECT_TRUE(fs::is_empty(scope.log(category))) << category;
  }
  for (const char* native : {"latest_ai3.json", "ai3_topic_memory.json", "imported_ai_experience.json"}) {
    EXPECT_FALSE(fs::exists(scope.data(native))) << native;
    // Each removed file must be in the backup with its old content, so that the reset can be
    // undone by hand.
    EXPECT_EQ(read_file(backup / "data" / native), before.at(native)) << native;
  }
  EXPECT_EQ(read_file(backup / "logs" / "ai1" / "20260813_100000_ai1.json"),
            before.at("logs/ai1/20260813_100000_ai1.json"));
  EXPECT_EQ(read_file(backup / "data" / "runtime.json"), before.at("runtime.json"));
  EXPECT_FALSE(fs::exists(scope.data("runtime.json.resetting")));
  // The curve file is no learning data and stays.
  EXPECT_TRUE(fs::exists(scope.paths.curve_path()));

  const Json cleared = parse_json(read_file(scope.data("runtime.json")));
  EXPECT_EQ(cleared["enabled"], false);
  EXPECT_EQ(cleared["mode"], "IDLE");
  EXPECT_EQ(cleared["symbol"], "XAUUSDc");
  // Learned fields go back to empty values of their own type, null, object, list, 0 or text, while
  // the switch, mode and symbol are kept.
  EXPECT_TRUE(cleared["last_plan"].is_null());
  EXPECT_EQ(cleared["last_ai"], Json::object());
  EXPECT_EQ(cleared["entry_times"], Json::array());
  EXPECT_EQ(cleared["next_analysis_at"], 0);
  // Set by the reset although the file did not have it before.
  EXPECT_EQ(cleared["last_filter_ai3_key"], "");
  EXPECT_EQ(cleared.begin().key(), "enabled");  // sorted keys
}

TEST_F(ExperienceResetTest, FailureHalfWayRestoresTheScope) {
  write_json(scope.data("runtime.json"), {{"enabled", false}, {"last_ai", {{"ai1", 1}}}});
  // Looked up once, before the first failure, so that every round works on the same target.
  const ExperienceTarget target = scope.target();
  const auto before = state();
  int total_changes = 0;
  // The same scheme as for the import: each round fails one change later, and the scope must be
  // back in its first state each time.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("change " + std::to_string(fail_at));
    int changes = 0;
    ExperienceOptions failing{&clock, [&](const fs::path&) {
                                if (++changes == fail_at) throw OSError("blocked");
                              }};
    try {
      reset_experience(target, failing);
    } catch (const OSError&) {
      EXPECT_EQ(state(), before);
      continue;
    }
    // Taken from the one run that went through, so it is the full number of changes a reset makes.
    total_changes = changes;
    break;
  }
  // Eight log folders, three learning files and the runtime file.
  EXPECT_EQ(total_changes, 12);
}

// ---------------------------------------------------------------------------------------------
// Discovery

TEST(ExperienceDiscoveryTest, FindsEveryScopeSortedByDisplay) {
  TempDir dir;
  EXPECT_TRUE(discover_targets(dir.path() / "missing").empty());
  // Creating the folders is all the setup needed: discovery works from the folder tree, so no
  // files are written.
  ScopePaths(dir.path(), "pure_mt5", "XAUUSDc", "mt5_b_1", "short").ensure();
  ScopePaths(dir.path(), "martingale_ea", "XAUUSDc", "mt5_b_1").ensure();
  ScopePaths(dir.path(), "exchange", "BTCUSDT", "exchange_acc1", "swing").ensure();

  const std::vector<ExperienceTarget> targets = discover_targets(dir.path());
  ASSERT_EQ(targets.size(), 3u);
  // Strictly less, so two scopes with the same display text would fail as well.
  for (std::size_t i = 1; i < targets.size(); ++i) EXPECT_LT(targets[i - 1].display(), targets[i].display());

  auto find = [&](const std::string& mode) {
    // The result is dereferenced without a check, so it must only be asked for a mode that was
    // created above. It searches the first list, which the scope added later does not enter.
    return *std::find_if(targets.begin(), targets.end(), [&](const ExperienceTarget& t) { return t.mode == mode; });
  };
  const ExperienceTarget trader = find("pure_mt5");
  EXPECT_EQ(trader.display(), "交易员模式 · MT5 · mt5_b_1 · XAUUSD · 中短线");
  EXPECT_EQ(trader.strategy, "pure_ai");
  EXPECT_EQ(trader.log_root, ScopePaths(dir.path(), "pure_mt5", "XAUUSDc", "mt5_b_1", "short").log_root());
  // The trader scope has no journal folder, while the martingale scope below has one.
  EXPECT_FALSE(trader.journal_root);

  const ExperienceTarget martingale = find("martingale_ea");
  EXPECT_EQ(martingale.profile, "scalp");
  EXPECT_EQ(martingale.data_root, ScopePaths(dir.path(), "martingale_ea", "XAUUSDc", "mt5_b_1").data_root());
  EXPECT_EQ(martingale.journal_root, ScopePaths(dir.path(), "martingale_ea", "XAUUSDc", "mt5_b_1").journal_root());
  EXPECT_EQ(martingale.daily_review_folder(), martingale.log_root / "ai3" / "end_of_day_summary");

  // A key that would fold again (xauusdc -> xauusd) keeps its own folders.
  const ScopePaths upper_c(dir.path(), "pure_mt5", "XAUUSDC", "mt5_b_1", "short");
  upper_c.ensure();
  bool found = false;
  for (const ExperienceTarget& target : discover_targets(dir.path())) {
    if (target.data_root != upper_c.data_root()) continue;
    found = true;
    EXPECT_EQ(target.symbol_key, "xauusdc");
    EXPECT_EQ(target.log_root, upper_c.log_root());
  }
  EXPECT_TRUE(found);

  const ExperienceTarget exchange = find("exchange");
  EXPECT_EQ(exchange.venue, "exchange");
  EXPECT_EQ(exchange.symbol_key, "btcusdt");
  EXPECT_EQ(exchange.display(), "交易员模式 · 交易所 · exchange_acc1 · BTCUSDT · 中线");
}

}  // namespace
}  // namespace brightloom
