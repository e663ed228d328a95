#pragma once
// The window's side of updates: the one manifest check of a run ("update-check"), the gate that
// refuses an update while any trading is open, the verified download ("update-download") and the
// hand-over to the installer, after which the window stops its engines and closes.
//
// Network and fresh account reads run on workers; their results come back through the window's
// guarded hand-back. While a check, a gate read or a download runs, `busy()` is true: a click on
// the version button then explains why nothing starts, and the close dialog waits.
// UI thread only, but for the workers, which share only `Shared`.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brightloom/runtime/updater.h"
#include "ui/update_flow_asking.h"

namespace brightloom::ui {

class App;
struct AppCore;

// The fresh reads of the update gate: engines on, an exchange position or order of the bound
// symbol, or activity owned by the active engine (an unreadable account counts as activity).
// Blocks on the bridge or the exchange; any thread.
bool update_blocked_by_trading(AppCore& core);

class UpdateFlow {
 public:
  enum class Phase { kIdle, kChecking, kGating, kDownloading, kInstalling };

  // `settings.base_url` is replaced by the settings' `update_base_url` when that is not empty.
  UpdateFlow(App& app, UpdaterSettings settings);
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // The check of a run; does nothing while busy.
  void _check_update_once();
  // The version button (asks first) and the close dialog's offer (`skip_confirmation`). `refused`
  // runs on the UI thread when no download starts because there is nothing newer or the gate
  // refuses; a refusal by the user, or a click while busy, calls nothing.
  void _open_update(bool skip_confirmation = false, std::function<void()> refused = {});
  // True when an update must not start (the window's own flags and the fresh reads).
  bool window_flags_block() const;

  bool busy() const { return phase_ != Phase::kIdle; }
  Phase phase() const { return phase_; }
  const std::optional<UpdateManifest>& available_update() const { return available_update_; }
  const Updater& updater() const { return shared_->updater; }

  Asking asking = Asking::dialogs();
  // Starts the verified installer; throws when it cannot.
  std::function<void(const std::filesystem::path&)> launch = [](const std::filesystem::path& path) {
    launch_installer(path);
  };

 private:
  struct Shared {
    explicit Shared(UpdaterSettings settings) : updater(std::move(settings)) {}
    Updater updater;
  };

  void checked(std::optional<UpdateManifest> manifest);
  void gated(bool blocked, bool skip_confirmation, const std::function<void()>& refused);
  void start_download();
  void failed(const std::string& error);
  void ready(const std::filesystem::path& path, bool blocked);
  void show_new_version_caption();

  App& app_;
  std::shared_ptr<Shared> shared_;
  Phase phase_ = Phase::kIdle;
  std::optional<UpdateManifest> available_update_;
  // The worded error of the start's failed check; empty after a check that answered.
  std::string check_failure_;
};

}  // namespace brightloom::ui
