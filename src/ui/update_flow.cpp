#include "ui/update_flow.h"

#include <utility>

#include "brightloom/base/error_details.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/versioning.h"
#include "ui/app.h"
#include "ui/experience_manager.h"
#include "ui/trading_controls.h"

namespace brightloom::ui {

namespace {

QString version_text(const std::string& version) { return QString::fromStdString("v" + version); }

bool non_empty_rows(const Json& rows) { return rows.is_array() && !rows.empty(); }

bool exchange_shows_activity(AppCore& core) {
  if (!core.exchange) return false;
  const EngineState state = core.exchange->engine_state();
  if (loose::truthy(loose::member(state.attributes, "connected")) &&
      (non_empty_rows(loose::member(state.attributes, "cached_positions")) ||
       non_empty_rows(loose::member(state.attributes, "cached_orders")))) {
    return true;
  }
  auto* live = capability<ExchangeTraderActivity>(core.exchange.get());
  if (live == nullptr) return false;
  try {
    const std::optional<OwnedActivity> activity = live->exchange_activity();
    return activity && activity->any();
  } catch (const std::exception&) {
    return true;  // an unconfirmed exchange counts as open
  }
}

bool active_engine_owns_activity(AppCore& core) {
  try {
    return core.router->active_owned_activity().any();
  } catch (const std::exception&) {
  }
  try {
    auto* attached = capability<Mt5Attached>(core.martingale.get());
    if (attached == nullptr) return true;
    const AccountState account = attached->mt5_bridge().read_state();
    return account.online && account_wide_activity(account).any();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

bool update_blocked_by_trading(AppCore& core) {
  return experience_engines_running(core) || exchange_shows_activity(core) || active_engine_owns_activity(core);
}

UpdateFlow::UpdateFlow(App& app, UpdaterSettings settings) : app_(app) {
  const std::string configured = loose::trim(app.config_data().get(keys::update_base_url));
  if (!configured.empty()) settings.base_url = configured;
  shared_ = std::make_shared<Shared>(std::move(settings));
}

bool UpdateFlow::window_flags_block() const {
  const ControlFlags& flags = app_.controls().flags();
  return flags.smart_enable_busy || flags.exchange_martingale_enable_busy || app_.experience_action_running();
}

// ---- Check ----------------------------------------------------------------------------------------

void UpdateFlow::_check_update_once() {
  if (busy()) return;
  phase_ = Phase::kChecking;
  auto shared = shared_;
  auto hand_back = app_.hand_back();
  LoggerPtr logger = app_.logger();
  app_.workers().start(
      "update-check",
      [shared, hand_back, logger, this] {
        std::optional<UpdateManifest> manifest;
        std::string failure;
        try {
          manifest = shared->updater.fetch_manifest();
        } catch (const std::exception& error) {
          if (logger) logger->info("Update check unavailable: {}", error.what());
          // The window names the kind of failure and what to check; the library's words stay in the log.
          failure = shown_error_text(explain_error(error, "检查更新"));
        }
        hand_back->post(0, [this, manifest = std::move(manifest), failure] {
          check_failure_ = failure;
          checked(manifest);
        });
      },
      shared);
}

void UpdateFlow::checked(std::optional<UpdateManifest> manifest) {
  phase_ = Phase::kIdle;
  if (!manifest) return;
  const std::string version = loose::text(loose::member(*manifest, "version"));
  if (version_key(version) <= version_key(app_.current_app_version())) return;
  available_update_ = std::move(manifest);
  if (QWidget* dot = app_.widgets().update_dot) {
    dot->setProperty("dot_color", QStringLiteral("#ef5268"));
    dot->setProperty("outline_color", QStringLiteral("#ff8a9a"));
    dot->update();
  }
  show_new_version_caption();
}

void UpdateFlow::show_new_version_caption() {
  if (RoundedButton* button = app_.widgets().version_button) {
    button->set_text(version_text(app_.current_app_version()) + QStringLiteral(" · 新版"));
  }
}

// ---- Start ----------------------------------------------------------------------------------------

void UpdateFlow::_open_update(bool skip_confirmation, std::function<void()> refused) {
  const QString current = QString::fromStdString(app_.current_app_version());
  if (phase_ == Phase::kChecking) {
    open_box(&app_, QMessageBox::Information, QStringLiteral("版本信息"),
             QStringLiteral("当前版本：") + current + QStringLiteral("\n正在检查更新，请稍后再试。"));
    return;
  }
  if (busy()) {
    open_box(&app_, QMessageBox::Information, QStringLiteral("正在更新"),
             QStringLiteral("新版本正在下载或安装，请等待完成。"));
    return;
  }
  if (!available_update_ && !check_failure_.empty()) {
    // A check that failed says so: nobody knows whether this is the latest version.
    open_box(&app_, QMessageBox::Warning, QStringLiteral("版本信息"),
             QStringLiteral("当前版本：") + current + QStringLiteral("\n检查更新失败：") +
                 QString::fromStdString(check_failure_) + QStringLiteral("\n请检查网络后重新启动软件再试。"));
    if (refused) refused();
    return;
  }
  if (!available_update_) {
    open_box(&app_, QMessageBox::Information, QStringLiteral("版本信息"),
             QStringLiteral("当前版本：") + current + QStringLiteral("\n当前已是最新版本。"));
    if (refused) refused();
    return;
  }
  if (app_.experience_action_running()) {
    open_box(&app_, QMessageBox::Warning, QStringLiteral("暂不能更新"), QString::fromUtf8(TEXT_EXPERIENCE_BUSY));
    if (refused) refused();
    return;
  }
  if (window_flags_block()) {
    gated(true, skip_confirmation, refused);
    return;
  }
  // The account and exchange reads may wait on the bridge, so the gate runs on a worker.
  phase_ = Phase::kGating;
  auto core = app_.core();
  auto hand_back = app_.hand_back();
  app_.workers().start(
      "update-gate",
      [core, hand_back, skip_confirmation, refused, this] {
        const bool blocked = update_blocked_by_trading(*core);
        hand_back->post(0, [this, blocked, skip_confirmation, refused] {
          phase_ = Phase::kIdle;
          gated(blocked || window_flags_block(), skip_confirmation, refused);
        });
      },
      core);
}

void UpdateFlow::gated(bool blocked, bool skip_confirmation, const std::function<void()>& refused) {
  if (blocked) {
    open_box(&app_, QMessageBox::Warning, QStringLiteral("暂不能更新"),
             QStringLiteral("请先关闭智能交易，并确认当前交易端的仓位和挂单都已处理，再安装更新。"));
    if (refused) refused();
    return;
  }
  if (!skip_confirmation) {
    const QString text = QStringLiteral("当前版本：") + QString::fromStdString(app_.current_app_version()) +
                         QStringLiteral("\n最新版本：") +
                         QString::fromStdString(loose::text(loose::member(*available_update_, "version"))) +
                         QStringLiteral("\n\n是否下载并安装更新？");
    if (!asking.question(&app_, QStringLiteral("发现新版本"), text, false)) return;
  }
  start_download();
}

void UpdateFlow::start_download() {
  if (RoundedButton* button = app_.widgets().version_button) button->set_text(QStringLiteral("正在下载…"));
  phase_ = Phase::kDownloading;
  auto shared = shared_;
  auto core = app_.core();
  auto hand_back = app_.hand_back();
  const UpdateManifest manifest = *available_update_;
  app_.workers().start(
      "update-download",
      [shared, core, hand_back, manifest, this] {
        try {
          const std::filesystem::path path = shared->updater.download_verified(manifest);
          // The second gate's fresh reads, on this worker too.
          const bool blocked = update_blocked_by_trading(*core);
          hand_back->post(0, [this, path, blocked] { ready(path, blocked); });
        } catch (const std::exception& error) {
          hand_back->post(0, [this, text = std::string(error.what())] { failed(text); });
        }
      },
      shared);
}

void UpdateFlow::failed(const std::string& error) {
  phase_ = Phase::kIdle;
  show_new_version_caption();
  open_box(&app_, QMessageBox::Critical, QStringLiteral("更新失败"), QString::fromStdString(error));
}

void UpdateFlow::ready(const std::filesystem::path& path, bool blocked) {
  if (blocked || window_flags_block()) {
    phase_ = Phase::kIdle;
    show_new_version_caption();
    open_box(&app_, QMessageBox::Warning, QStringLiteral("暂不能更新"),
             QStringLiteral("下载已完成，但当前交易状态已变化。请先关闭智能交易并处理仓位和挂单，再安装更新。"));
    return;
  }
  phase_ = Phase::kInstalling;
  try {
    launch(path);
  } catch (const std::exception& error) {
    failed(error.what());
    return;
  }
  const std::string version = loose::text(loose::member(*available_update_, "version"));
  if (app_.logger()) app_.logger()->info("Verified update installer launched version={}", version);
  // The installer replaces the program: stop everything and close, positions untouched.
  app_.exit_for_installer();
}

}  // namespace brightloom::ui
