// Importing an inspected experience package into a scope, with a backup and rollback.

#include <limits>
#include <system_error>

#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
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

// Replaces `target` with the bytes of `staged` through a temporary sibling. The staged file is
// read whole: a built reference file may be larger than any package member.
void install_file(const fs::path& staged, const fs::path& target) {
  // The write goes through an atomic helper, so a live file isn't left half written. The maximum
  // limit switches off the size cap that package reads apply.
  write_file_atomic(target, read_binary(staged, std::numeric_limits<std::uintmax_t>::max()));
}

// A private folder inside the data folder, removed with everything in it when the object ends.
class StagingFolder {
 public:
  // create_directory returns false when the name is already taken, so the loop draws a new random
  // name, up to eight times; other failures throw at once. It makes no parent folders, so
  // data_root must exist by now.
  explicit StagingFolder(const fs::path& data_root) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const fs::path folder = data_root / ("quillmarsh-exp-" + random_hex32().substr(0, 12));
      if (fs::create_directory(folder)) {
        path_ = folder;
        return;
      }
    }
    throw OSError("cannot create an experience staging folder");
  }
  // Runs during stack unwinding too, so the error_code overload is used: a throw here would end
  // the process. A failed removal leaves the folder behind.
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other object may still be using
  // it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Import

fs::path import_experience(const fs::path& package, const ExperienceTarget& target, bool replace,
                           const ExperienceOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  // Both checks come before back_up, so a refused package leaves neither a backup nor a change in
  // the scope.
  const InspectedExperience inspected = inspect_experience(package);
  ensure_compatible(inspected.manifest, target);

  const fs::path& data_root = target.data_root;
  const fs::path daily = target.daily_review_folder();
  std::vector<SavedItem> saved;
  for (std::string_view native : xp::NATIVE_FILES) saved.push_back({data_root / std::string(native), native});
  // The daily folder must stay the last item: the failure path of a merge drops it with pop_back.
  saved.push_back({daily, "daily", true});
  // Also fills in `existed` on each item, which restore needs to tell a file to copy back from one
  // to remove.
  const fs::path backup = back_up(data_root, "", clock, saved);

  try {
    // Declared inside the try block, so the staging folder is already gone when the handler starts
    // restoring.
    const StagingFolder staging(data_root);
    const fs::path imported_name{std::string(IMPORTED_EXPERIENCE_FILE)};
    write_json_atomic(staging.path() / imported_name,
                      compact_import(inspected.content, inspected.manifest, clock.now()), kMemberStyle);

    if (!replace) {
      announce(options, data_root / imported_name);
      install_file(staging.path() / imported_name, data_root / imported_name);
    } else {
      // A file the package lacks isn't staged. In replace mode the scope then ends up without it,
      // as the live copy is removed below.
      for (std::string_view own : {"latest_ai3.json", "ai3_topic_memory.json"}) {
        auto it = inspected.content.find("experience/" + std::string(own));
        if (it != inspected.content.end()) {
          write_json_atomic(staging.path() / std::string(own), it->second, kMemberStyle);
        }
      }
      const std::string daily_prefix = "experience/daily/";
      std::vector<std::string> daily_files;
      for (const auto& [name, value] : inspected.content) {
        if (!name.starts_with(daily_prefix)) continue;
        // The prefix is 17 characters long, so "experience/daily/a.json" is kept as "a.json" and
        // staged under daily/.
        daily_files.push_back(name.substr(daily_prefix.size()));
        write_json_atomic(staging.path() / "daily" / daily_files.back(), value, kMemberStyle);
      }

      // Live files are touched only from here on, once everything is staged, so a failure in
      // building or writing the new content happens before anything is removed. Removing a missing
      // file is no error.
      for (std::string_view native : xp::NATIVE_FILES) {
        const fs::path live = data_root / std::string(native);
        announce(options, live);
        fs::remove(live);
      }
      announce(options, daily);
      fs::remove_all(daily);
      // Recreated even when the package carries no daily reviews; the scope then has an empty
      // folder.
      fs::create_directories(daily);
      for (const std::string& file : daily_files) {
        announce(options, daily / file);
        install_file(staging.path() / "daily" / file, daily / file);
      }
      for (std::string_view native : xp::NATIVE_FILES) {
        const fs::path staged = staging.path() / std::string(native);
        if (!fs::exists(staged)) continue;
        announce(options, data_root / std::string(native));
        install_file(staged, data_root / std::string(native));
      }
    }
  } catch (...) {
    application_logger()->error("AI experience import failed; restoring the scope from backup {}",
                                backup.filename().string());
    // A merge changes only the imported reference file; the daily reviews stay as they are.
    if (!replace) saved.pop_back();
    // Must run before the rethrow, which leaves the function. The handler catches everything, so
    // an exception from the before_change hook is rolled back as well.
    restore(saved, backup);
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience imported ({}), backup {}", replace ? "replace" : "merge",
                             backup.filename().string());
  return backup;
}

}  // namespace brightloom
