// Inspection of an experience package: the archive, its manifest, hashes and members.

#include <sys/stat.h>

#include <cctype>
#include <set>
#include <system_error>

#include <zip.h>

#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/secret_keys.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/memory/experience_package.h"
#include "brightloom/memory/experience_package_internal.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace xp = experience_package;
using namespace detail;

namespace {

// Shared by a missing file, a failed size query, a failed read and a file over the limit, so the
// user sees one message for all four.
constexpr std::string_view kMissingOrTooLarge = "经验包不存在或超过20MB安全限制。";

constexpr std::string_view kTooManyFiles = "经验包文件数量超过安全限制。";

constexpr std::string_view kDuplicateOrTooLarge = "经验包包含重复文件名或解压后体积超过安全限制。";

constexpr std::string_view kMissingManifest = "经验包缺少清单或哈希校验文件。";

constexpr std::string_view kUnsafeMember = "经验包包含不安全路径、目录或超大文件。";

// Ends in a colon because it is thrown together with the member's name, like the three member
// messages below that do the same.
constexpr std::string_view kNotWhitelisted = "经验包包含非白名单文件：";

constexpr std::string_view kManifestFormat = "经验包清单格式错误。";

constexpr std::string_view kUnsupported = "不是受支持的Quillmarsh AI经验包。";

constexpr std::string_view kUnsupportedModeProfile = "经验包的模式或交易频率不受支持。";

constexpr std::string_view kContentMismatch = "经验包内容与清单不一致。";

constexpr std::string_view kManifestHash = "经验包清单SHA256校验失败，文件可能已损坏或被修改。";

constexpr std::string_view kMemberHash = "经验文件SHA256校验失败：";

constexpr std::string_view kMemberJson = "经验文件JSON格式错误：";

constexpr std::string_view kMemberTopLevel = "经验文件顶层结构错误：";

constexpr std::string_view kIncompatible = "经验包与目标范围不一致，已拒绝导入。";

// Tests the name as text, for both slash styles and whatever the platform, without looking at the
// disk. Absolute paths, drive prefixes such as "C:x" and any ".." segment count as unsafe.
bool unsafe_path(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  // The cast matters: isalpha is undefined for negative char values, which non-ASCII names can
  // contain.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  std::size_t start = 0;
  // Walks the segments between slashes. For "a/.." it sees "a" at 0, then start becomes 2 and the
  // rest is "..", so the name is refused; "a..b" is one segment and passes. A trailing slash
  // yields one empty segment and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

struct ZipEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  // When false, size is still 0 and says nothing about the member; inspection refuses such an
  // entry.
  bool size_known = false;
  bool directory = false;
  bool special = false;  // a link, device or anything else but a plain file
};

// Reads an archive held in memory. It owns both the bytes and the libzip handle, and reports what
// libzip can't read as ExperienceArchiveError.
class ZipReader {
 public:
  explicit ZipReader(std::string bytes) : bytes_(std::move(bytes)) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so bytes_ must stay unchanged and outlive the
    // archive.
    zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
    if (source == nullptr) throw_unreadable(zip_error_text(&error));
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      // A failed open leaves the source with the caller, so it is freed here. After a successful
      // open the archive owns it and zip_discard releases it.
      zip_source_free(source);
      throw_unreadable(zip_error_text(&error));
    }
    zip_error_fini(&error);
  }
  // Discards rather than closes, as nothing is to be written back. This runs before bytes_ is
  // destroyed, which the archive still points into.
  ~ZipReader() { zip_discard(archive_); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<ZipEntry> entries() const {
    std::vector<ZipEntry> out;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      ZipEntry entry;
      entry.index = static_cast<zip_uint64_t>(i);
      const char* name = zip_get_name(archive_, entry.index, ZIP_FL_ENC_GUESS);
      if (name == nullptr) throw_unreadable(zip_strerror(archive_));
      entry.name = name;
      zip_stat_t stat;
      zip_stat_init(&stat);
      // libzip sets a bit in `valid` for each field it filled in; without ZIP_STAT_SIZE the size
      // must not be used.
      if (zip_stat_index(archive_, entry.index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        entry.size = stat.size;
        entry.size_known = true;
      }
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(archive_, entry.index, 0, &system, &attributes) == 0) {
        if (system == ZIP_OPSYS_UNIX) {
          // Unix archives keep the file mode in the upper 16 bits. Attributes of 0xA1FF0000 give
          // mode 0xA1FF and type 0xA000, a symbolic link, so the entry is special. Type 0 means
          // none was recorded and passes as a plain file.
          const auto type = static_cast<mode_t>((attributes >> 16) & S_IFMT);
          entry.directory = type == S_IFDIR;
          entry.special = type != 0 && type != S_IFREG && type != S_IFDIR;
        } else if (system == ZIP_OPSYS_DOS) {
          entry.directory = (attributes & 0x10) != 0;
        }
      }
      // A trailing slash marks a folder in zip names, even when the attributes don't say so or
      // can't be read.
      entry.directory = entry.directory || entry.name.ends_with("/");
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The member's bytes; more than its declared size is refused as unsafe.
  std::string read(const ZipEntry& entry) const {
    zip_file_t* file = zip_fopen_index(archive_, entry.index, 0);
    if (file == nullptr) throw_unreadable(zip_strerror(archive_));
    std::string out;
    char chunk[65536];
    while (true) {
      const zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
      if (got < 0) {
        const std::string reason = zip_file_strerror(file);
        zip_fclose(file);
        throw_unreadable(reason);
      }
      if (got == 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
      // Checked after each chunk, so a member that unpacks to more than it declared is stopped at
      // most 65536 bytes past that size. The limits inspection puts on declared sizes therefore
      // hold for the real data too.
      if (out.size() > entry.size) {
        zip_fclose(file);
        throw refusal(kUnsafeMember);
      }
    }
    zip_fclose(file);
    return out;
  }

 private:
  [[noreturn]] static void throw_unreadable(const std::string& reason) {
    throw ExperienceArchiveError("经验包无法作为zip压缩文件读取：" + reason);
  }

  std::string bytes_;
  zip_t* archive_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inspection

InspectedExperience inspect_experience(const fs::path& package) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable path from throwing a filesystem error,
  // so it ends in the refusal below.
  const bool is_file = fs::is_regular_file(package, ec);
  const std::uintmax_t size = is_file ? fs::file_size(package, ec) : 0;
  if (!is_file || ec || size > xp::MAX_PACKAGE_BYTES) throw refusal(kMissingOrTooLarge);
  std::string bytes;
  try {
    bytes = read_binary(package, xp::MAX_PACKAGE_BYTES);
  } catch (const OSError&) {
    throw refusal(kMissingOrTooLarge);
  }
  // Needed besides the size query, because the file may have grown since; read_binary stops once
  // more than the limit has arrived.
  if (bytes.size() > xp::MAX_PACKAGE_BYTES) throw refusal(kMissingOrTooLarge);

  const ZipReader zip(std::move(bytes));
  const std::vector<ZipEntry> entries = zip.entries();
  if (entries.size() > xp::MAX_FILES) throw refusal(kTooManyFiles);

  std::set<std::string> names;
  std::uint64_t total = 0;
  for (const ZipEntry& entry : entries) {
    // Adds up declared sizes before anything is unpacked. An entry of unknown size counts as 0
    // here and is refused by the member check below.
    total += entry.size;
    if (!names.insert(entry.name).second || total > xp::MAX_PACKAGE_BYTES) throw refusal(kDuplicateOrTooLarge);
  }
  if (!names.count(std::string(kManifestName)) || !names.count(std::string(kHashesName))) {
    throw refusal(kMissingManifest);
  }
  for (const ZipEntry& entry : entries) {
    if (unsafe_path(entry.name) || entry.directory || entry.special || !entry.size_known ||
        entry.size > xp::MAX_FILE_BYTES) {
      throw refusal(kUnsafeMember);
    }
  }
  for (const ZipEntry& entry : entries) {
    if (!whitelisted(entry.name)) throw refusal(kNotWhitelisted, entry.name);
  }

  // Unpacking starts only after names, sizes and whitelist have passed. Names are unique by now,
  // so no entry overwrites another.
  std::map<std::string, std::string> raw;
  for (const ZipEntry& entry : entries) raw[entry.name] = zip.read(entry);

  // Both names were found above, so operator[] doesn't insert an empty entry. Map references stay
  // valid through the later lookups.
  const std::string& manifest_bytes = raw[std::string(kManifestName)];
  Json manifest;
  Json hashes;
  try {
    manifest = parse_json(manifest_bytes);
    hashes = parse_json(raw[std::string(kHashesName)]);
  } catch (const std::exception&) {
    throw refusal(kManifestFormat);
  }

  const Json schema = manifest.is_object() ? manifest.value("schema_version", Json()) : Json();
  const bool schema_ok = schema.is_number() && (schema == 1 || schema == 2);
  // The object test comes first because the key lookups after it need an object. The is_string
  // test also refuses a format value that only reads the same as text.
  if (!manifest.is_object() || text_of(manifest, "format") != xp::FORMAT || !manifest["format"].is_string() ||
      !schema_ok) {
    throw refusal(kUnsupported);
  }

  const Json mode = manifest.value("mode", Json());
  const Json profile = manifest.value("profile", Json());
  if (!mode.is_string() || !find_label(xp::MODE_LABELS, mode.get<std::string>()) || !profile.is_string() ||
      !find_label(xp::PROFILE_LABELS, profile.get<std::string>())) {
    throw refusal(kUnsupportedModeProfile);
  }

  // The manifest and hash file are left out, as `content` doesn't list them. A package holding
  // just those two and "experience/latest_ai3.json" must list exactly that one name; an extra or a
  // missing name is refused.
  std::set<std::string> content_names;
  for (const auto& [name, data] : raw) {
    if (name != kManifestName && name != kHashesName) content_names.insert(name);
  }
  std::set<std::string> listed;
  const Json content_list = manifest.value("content", Json());
  bool listed_ok = content_list.is_array();
  // Anything but an array is swapped for an empty one, so the loop is skipped and the check below
  // refuses the package.
  for (const Json& item : listed_ok ? content_list : Json::array()) {
    if (!item.is_string())
      listed_ok = false;
    else
      listed.insert(item.get<std::string>());
  }
  if (!listed_ok || listed != content_names) throw refusal(kContentMismatch);

  // A missing or non-string hash comes back as an empty string, which can't equal a 64-digit
  // digest, so it fails like a wrong one.
  auto hash_of = [&](const std::string& name) {
    if (!hashes.is_object()) return std::string();
    auto it = hashes.find(name);
    return it != hashes.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (hash_of(std::string(kManifestName)) != sha256_hex(manifest_bytes)) throw refusal(kManifestHash);

  InspectedExperience result;
  for (const std::string& name : content_names) {
    const std::string& data = raw[name];
    // The hash is compared before parsing, so a damaged member is reported as a hash failure and
    // not as bad JSON.
    if (hash_of(name) != sha256_hex(data)) throw refusal(kMemberHash, name);
    Json value;
    try {
      value = parse_json(data);
    } catch (const std::exception&) {
      throw refusal(kMemberJson, name);
    }
    if (!value.is_object() && !value.is_array()) throw refusal(kMemberTopLevel, name);
    result.content.emplace(name, std::move(value));
  }
  result.manifest = std::move(manifest);
  return result;
}

// An equal identity passes at once, whatever the schema version. Otherwise only the symbol may
// differ, and only for schema 2.
void ensure_compatible(const ExperienceManifest& manifest, const ExperienceTarget& target) {
  const std::string mode = text_of(manifest, "mode");
  const std::string venue = text_of(manifest, "venue");
  const std::string strategy = text_of(manifest, "strategy");
  const std::string symbol = loose::lower(text_of(manifest, "symbol_key"));
  const std::string profile = text_of(manifest, "profile");
  if (ExperienceTarget::Identity{mode, venue, strategy, symbol, profile} == target.identity()) return;

  const Json schema = manifest.is_object() ? manifest.value("schema_version", Json()) : Json();
  const std::string family = loose::upper(text_of(manifest, "symbol_family"));
  // Mode, venue, strategy and profile must still match exactly. A family of "btc" fits a target
  // whose base asset is "BTC", since both sides are upper-cased. An empty family is refused, or it
  // would match a target whose base asset came out empty.
  if (schema.is_number() && schema == 2 && mode == target.mode && venue == target.venue &&
      strategy == target.strategy && profile == target.profile && !family.empty() &&
      family == loose::upper(base_asset(target.symbol_key))) {
    return;
  }
  throw ExperiencePackageError(std::string(kIncompatible) + "\n经验包：" + experience_mode_label(mode) + " / " +
                               loose::upper(symbol) + " / " + experience_profile_label(profile) + "\n当前目标：" +
                               target.display());
}

}  // namespace brightloom
