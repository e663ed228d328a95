#include "ui/experience_manager.h"

#include <system_error>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "brightloom/base/loose.h"
#include "brightloom/martingale/controller.h"
#include "ui/app.h"
#include "ui/trading_controls.h"
#include "ui/widgets.h"

namespace brightloom::ui {

namespace fs = std::filesystem;

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QString error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("未知错误");
  }
}

bool is_refusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ExperiencePackageError&) {
    return true;
  } catch (...) {
    return false;
  }
}

fs::path comparable(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder), ec);
  return ec ? fs::absolute(folder).lexically_normal() : resolved;
}

const QString kPackageFilter = QStringLiteral("Quillmarsh AI经验包 (*.qmexp)");

}  // namespace

fs::path engine_memory_folder(TradingEngine& engine) {
  if (auto* controller = dynamic_cast<martingale::Controller*>(&engine)) {
    return controller->ai().topic_memory_path().parent_path();
  }
  const EngineState state = engine.engine_state();
  std::string folder = loose::text(loose::member(state.attributes, "data_root"));
  if (folder.empty()) folder = loose::text(loose::member(loose::member(state.attributes, "scope"), "data_root"));
  return folder.empty() ? fs::path() : fs::path(folder);
}

void _clear_reset_scope_memory(AppCore& core, const ExperienceTarget& target) {
  const fs::path reset_folder = comparable(target.data_root);
  // The two-step engine and the hybrid executors keep no AI memory of a scope.
  for (TradingEngine* engine : {core.pure_ai.get(), core.exchange.get(), core.martingale.get(),
                                core.exchange_martingale.get(), core.hybrid.get()}) {
    if (engine == nullptr) continue;
    const fs::path folder = engine_memory_folder(*engine);
    if (folder.empty() || comparable(folder) != reset_folder) continue;
    auto* reset = capability<MemoryReset>(engine);
    if (reset == nullptr) throw RuntimeError("该引擎不支持清除AI记忆");
    reset->reset_ai_memory();
  }
}

// ---- Manager --------------------------------------------------------------------------------------

ExperienceManager::ExperienceManager(App& app) : app_(app) {}

bool ExperienceManager::_experience_engines_running() const { return experience_engines_running(*app_.core()); }

bool experience_engines_running(const AppCore& core) {
  for (const auto* engine : {core.martingale.get(), core.pure_ai.get(), core.exchange.get(),
                             core.exchange_martingale.get(), core.hybrid.get(), core.two_step.get()}) {
    if (engine != nullptr && engine->is_enabled()) return true;
  }
  return false;
}

void ExperienceManager::_open_experience_manager(QWidget* parent) {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  auto* dialog = new ExperienceDialog(parent ? parent : &app_, *this, discover_targets(app_.core()->root));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog_ = dialog;
  dialog->open();
}

void ExperienceManager::run_worker(std::function<void(AppCore&)> work, std::function<void(std::exception_ptr)> done) {
  auto core = app_.core();
  auto hand_back = app_.hand_back();
  QPointer<ExperienceDialog> owner = dialog_;
  app_.workers().start(
      "experience-action",
      [core, hand_back, owner, running = running_, work = std::move(work), done = std::move(done)] {
        std::exception_ptr error;
        try {
          work(*core);
        } catch (...) {
          error = std::current_exception();
        }
        hand_back->post(0, [owner, running, done, error] {
          // A dialog closed meanwhile shows nothing more, but the action has ended.
          if (!owner) {
            *running = false;
            return;
          }
          done(error);
        });
      },
      core);
}

// ---- Dialog ---------------------------------------------------------------------------------------

ExperienceDialog::ExperienceDialog(QWidget* parent, ExperienceManager& manager, std::vector<ExperienceTarget> targets)
    : QDialog(parent), manager_(manager), targets_(std::move(targets)) {
  const QString title = QStringLiteral("AI经验导入 / 导出 / 重置");
  setWindowTitle(title);
  setObjectName(QStringLiteral("experience_manager"));
  resize(920, 560);
  setMinimumSize(780, 480);
  setModal(true);
  setStyleSheet(QStringLiteral("QDialog#experience_manager { background: #07111f; }"));
  apply_dark_titlebar(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(10);
  auto* heading = new QLabel(title, this);
  heading->setFont(theme_font(14, true));
  heading->setStyleSheet(QStringLiteral("color: #edf4ff;"));
  layout->addWidget(heading);
  auto* hint = new QLabel(
      QStringLiteral("选择本机已有范围。接收方账户可以不同；模式、场所和交易频率必须一致，同一资产的经纪商品种别名可兼容。"),
      this);
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("color: #91a4bf;"));
  layout->addWidget(hint);

  list_ = new QListWidget(this);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setStyleSheet(QStringLiteral("QListWidget { background: #0b1728; color: #dce8f7; border: 1px solid #263b57; }"
                                      "QListWidget::item:selected { background: #244e78; color: #ffffff; }"));
  list_->setMinimumHeight(list_->fontMetrics().height() * 12);
  for (const ExperienceTarget& target : targets_) list_->addItem(qt(target.display()));
  if (!targets_.empty()) list_->setCurrentRow(0);
  layout->addWidget(list_, 1);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("experience_status"));
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color: #f59e0b;"));
  layout->addWidget(status_);
  set_status(targets_.empty() ? QStringLiteral("当前没有可迁移范围。请先让对应模式至少运行一次。")
                              : QStringLiteral("默认建议使用“合并为参考”，不会删除本机经验。"));

  auto* buttons = new QHBoxLayout();
  export_ = new QPushButton(QStringLiteral("导出所选经验"), this);
  reset_ = new QPushButton(QStringLiteral("重置所选AI经验"), this);
  reset_->setProperty("kind", "danger");
  merge_ = new QPushButton(QStringLiteral("合并为参考（推荐）"), this);
  merge_->setProperty("kind", "primary");
  replace_ = new QPushButton(QStringLiteral("删除本地并替换"), this);
  buttons->addWidget(export_);
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  buttons->addWidget(merge_);
  buttons->addWidget(replace_);
  layout->addLayout(buttons);

  connect(export_, &QPushButton::clicked, this, [this] { do_export(); });
  connect(reset_, &QPushButton::clicked, this, [this] { do_reset(); });
  connect(merge_, &QPushButton::clicked, this, [this] { do_import(false); });
  connect(replace_, &QPushButton::clicked, this, [this] { do_import(true); });
}

void ExperienceDialog::set_status(const QString& text) { status_->setText(text); }

void ExperienceDialog::set_buttons_enabled(bool on) {
  for (QPushButton* button : {export_, reset_, merge_, replace_}) button->setEnabled(on);
}

void ExperienceDialog::box(int icon, const QString& title, const QString& text) {
  open_box(this, static_cast<QMessageBox::Icon>(icon), title, text);
}

const ExperienceTarget* ExperienceDialog::selected_target() {
  const int row = list_->currentRow();
  if (row < 0 || row >= static_cast<int>(targets_.size()) || list_->selectedItems().isEmpty()) {
    box(QMessageBox::Warning, QStringLiteral("AI经验迁移"), QStringLiteral("请先选择一个目标范围。"));
    return nullptr;
  }
  return &targets_[static_cast<std::size_t>(row)];
}

bool ExperienceDialog::ensure_idle() {
  const ControlFlags& flags = manager_.app_.controls().flags();
  // A start still in progress would switch an engine on in the middle of the action.
  if (manager_._experience_engines_running() || flags.smart_enable_busy || flags.exchange_martingale_enable_busy) {
    box(QMessageBox::Warning, QStringLiteral("请先关闭智能交易"),
        QStringLiteral("为避免分析或复盘文件正在写入，请先关闭所有模式的智能交易，再进行经验导入、导出或重置。持仓和挂单不"
                       "会因这个提示被处理。"));
    return false;
  }
  return true;
}

const ExperienceTarget* ExperienceDialog::begin() {
  if (manager_.action_running()) return nullptr;
  const ExperienceTarget* target = selected_target();
  if (target == nullptr || !ensure_idle()) return nullptr;
  *manager_.running_ = true;
  set_buttons_enabled(false);
  return target;
}

void ExperienceDialog::finish() {
  *manager_.running_ = false;
  set_buttons_enabled(true);
}

void ExperienceDialog::do_export() {
  const ExperienceTarget* selected = begin();
  if (selected == nullptr) return;
  const ExperienceTarget target = *selected;
  const QString proposed =
      qt("Quillmarsh_经验_" + target.mode + "_" + target.symbol_key + "_" + target.profile + ".qmexp");
  std::optional<fs::path> path = manager_.asking.save_file(this, QStringLiteral("导出AI经验包"), proposed, kPackageFilter);
  if (!path) {
    finish();
    return;
  }
  if (path->extension().empty()) path->replace_extension(".qmexp");
  const fs::path destination = *path;
  const std::string version = manager_.app_.current_app_version();
  set_status(QStringLiteral("正在处理AI经验，请稍候…"));
  QPointer<ExperienceDialog> self(this);
  manager_.run_worker([target, destination, version](AppCore&) { export_experience(target, destination, version); },
                      [self, target, destination](std::exception_ptr error) {
                        if (!self) return;
                        self->finish();
                        const QString file = qt(destination.string());
                        if (error) {
                          self->set_status(QStringLiteral("导出失败"));
                          self->box(QMessageBox::Critical, QStringLiteral("导出失败"), error_text(error));
                          return;
                        }
                        self->set_status(QStringLiteral("已导出：") + file);
                        self->box(QMessageBox::Information, QStringLiteral("导出完成"),
                                  QStringLiteral("经验包已生成。\n\n范围：") + qt(target.display()) +
                                      QStringLiteral("\n文件：") + file +
                                      QStringLiteral("\n\n包含AI1/AI2/AI3/AI4、订单生命周期和日内经验的受限历史摘要；不含账"
                                                     "户号、API密钥、当前持仓、挂单和运行状态。"));
                      });
}

void ExperienceDialog::do_import(bool replace) {
  const ExperienceTarget* selected = begin();
  if (selected == nullptr) return;
  const ExperienceTarget target = *selected;
  const std::optional<fs::path> package = manager_.asking.open_file(this, QStringLiteral("选择AI经验包"), kPackageFilter);
  if (!package) {
    finish();
    return;
  }
  set_status(QStringLiteral("正在处理AI经验，请稍候…"));
  QPointer<ExperienceDialog> self(this);
  const fs::path file = *package;
  // A damaged, foreign, oversized or incompatible package is refused before any question.
  manager_.run_worker([file, target](AppCore&) { ensure_compatible(inspect_experience(file).manifest, target); },
                      [self, target, file, replace](std::exception_ptr error) {
                        if (!self) return;
                        if (!error) {
                          self->import_checked(target, file, replace);
                          return;
                        }
                        self->finish();
                        if (is_refusal(error)) {
                          self->set_status(QStringLiteral("导入被拒绝"));
                          self->box(QMessageBox::Critical, QStringLiteral("导入被拒绝"), error_text(error));
                          return;
                        }
                        if (const LoggerPtr& logger = self->manager_.app_.logger()) {
                          logger->error("AI experience import failed: {}", error_text(error).toStdString());
                        }
                        self->set_status(QStringLiteral("导入失败"));
                        self->box(QMessageBox::Critical, QStringLiteral("导入失败"),
                                  QStringLiteral("导入未完成，原经验已自动回滚：") + error_text(error));
                      });
}

void ExperienceDialog::import_checked(const ExperienceTarget& target, const fs::path& package, bool replace) {
  const QString display = qt(target.display());
  const Asking& asking = manager_.asking;
  const QString idle = QStringLiteral("默认建议使用“合并为参考”，不会删除本机经验。");
  if (replace) {
    const QString text = QStringLiteral("将删除并替换以下范围的本地AI经验与复盘数据：\n\n") + display +
                         QStringLiteral("\n\n程序会先自动备份，但导入后AI将主要继承经验包内容。\n当前持仓、挂单和交易运行状态不会"
                                        "被覆盖。\n是否继续？");
    if (!asking.question(this, QStringLiteral("危险操作：删除本地经验"), text, true)) {
      set_status(idle);
      finish();
      return;
    }
    const std::optional<QString> typed =
        asking.text(this, QStringLiteral("二次确认"), QStringLiteral("请输入“删除并导入”以确认替换："));
    if (!typed || *typed != QStringLiteral("删除并导入")) {
      set_status(idle);
      finish();
      box(QMessageBox::Information, QStringLiteral("已取消"), QStringLiteral("确认文字不匹配，未修改任何经验。"));
      return;
    }
  } else {
    const QString text = QStringLiteral("将经验包作为受限参考合并到：\n\n") + display +
                         QStringLiteral("\n\n不会删除现有经验，外部经验影响上限为35%，当前行情与风控始终优先。是否继续？");
    if (!asking.question(this, QStringLiteral("合并为参考经验"), text, false)) {
      set_status(idle);
      finish();
      return;
    }
  }
  auto backup = std::make_shared<fs::path>();
  QPointer<ExperienceDialog> self(this);
  manager_.run_worker(
      [package, target, replace, backup](AppCore&) { *backup = import_experience(package, target, replace); },
      [self, target, replace, backup](std::exception_ptr error) {
        if (!self) return;
        self->finish();
        if (error && is_refusal(error)) {
          self->set_status(QStringLiteral("导入被拒绝"));
          self->box(QMessageBox::Critical, QStringLiteral("导入被拒绝"), error_text(error));
          return;
        }
        if (error) {
          if (const LoggerPtr& logger = self->manager_.app_.logger()) {
            logger->error("AI experience import failed: {}", error_text(error).toStdString());
          }
          self->set_status(QStringLiteral("导入失败"));
          self->box(QMessageBox::Critical, QStringLiteral("导入失败"),
                    QStringLiteral("导入未完成，原经验已自动回滚：") + error_text(error));
          return;
        }
        const QString action = replace ? QStringLiteral("替换") : QStringLiteral("合并");
        const QString folder = qt(backup->string());
        self->set_status(QStringLiteral("经验已") + action + QStringLiteral("；原经验备份：") + folder);
        self->box(QMessageBox::Information, QStringLiteral("导入完成"),
                  QStringLiteral("经验已") + action + QStringLiteral("到：\n") + qt(target.display()) +
                      QStringLiteral("\n\n下次AI1/AI2分析和AI3复盘会读取该经验。\n原经验备份：") + folder);
      });
}

void ExperienceDialog::do_reset() {
  const ExperienceTarget* selected = begin();
  if (selected == nullptr) return;
  const ExperienceTarget target = *selected;
  const Asking& asking = manager_.asking;
  const QString text = QStringLiteral("将完全清零所选范围的 "
                                      "AI1、AI2、AI3、AI4、orders、intraday_focus 日志，以及AI3长期记忆、滚动/日终复盘和导入经验。\n\n目标：") +
                       qt(target.display()) +
                       QStringLiteral("\n\n不会删除曲线、账户配置、API密钥，也不会操作真实持仓或挂单。程序会先自动备份。是否继续？");
  if (!asking.question(this, QStringLiteral("危险操作：重置AI经验"), text, true)) {
    finish();
    return;
  }
  const std::optional<QString> typed =
      asking.text(this, QStringLiteral("二次确认"), QStringLiteral("请输入“完全重置AI经验”以确认："));
  if (!typed || *typed != QStringLiteral("完全重置AI经验")) {
    finish();
    box(QMessageBox::Information, QStringLiteral("已取消"), QStringLiteral("确认文字不匹配，未修改任何文件。"));
    return;
  }
  set_status(QStringLiteral("正在处理AI经验，请稍候…"));
  struct Outcome {
    fs::path backup;
    std::exception_ptr memory_error;
  };
  auto outcome = std::make_shared<Outcome>();
  QPointer<ExperienceDialog> self(this);
  manager_.run_worker(
      [target, outcome](AppCore& core) {
        outcome->backup = reset_experience(target);
        try {
          _clear_reset_scope_memory(core, target);
        } catch (...) {
          outcome->memory_error = std::current_exception();
        }
      },
      [self, target, outcome](std::exception_ptr error) {
        if (!self) return;
        self->finish();
        const LoggerPtr& logger = self->manager_.app_.logger();
        if (error && is_refusal(error)) {
          self->set_status(QStringLiteral("重置被拒绝"));
          self->box(QMessageBox::Critical, QStringLiteral("重置被拒绝"), error_text(error));
          return;
        }
        if (error) {
          if (logger) logger->error("AI experience reset failed: {}", error_text(error).toStdString());
          self->set_status(QStringLiteral("重置失败"));
          self->box(QMessageBox::Critical, QStringLiteral("重置失败"),
                    QStringLiteral("重置未完成，原经验已自动回滚：") + error_text(error));
          return;
        }
        const QString folder = qt(outcome->backup.string());
        if (outcome->memory_error) {
          // The files are reset and stay so: no rollback is claimed.
          const QString cause = error_text(outcome->memory_error);
          if (logger) logger->error("AI experience reset left engine memory: {}", cause.toStdString());
          self->set_status(QStringLiteral("AI经验已重置；原数据备份：") + folder);
          self->box(QMessageBox::Critical, QStringLiteral("重置未完全完成"),
                    QStringLiteral("经验文件已重置，原数据备份：") + folder +
                        QStringLiteral("；但未能清除运行中引擎的AI记忆：") + cause +
                        QStringLiteral("。请重启Quillmarsh后再开启智能交易。"));
          return;
        }
        self->set_status(QStringLiteral("AI经验已重置；原数据备份：") + folder);
        self->box(QMessageBox::Information, QStringLiteral("重置完成"),
                  QStringLiteral("所选范围已从零开始。\n\n") + qt(target.display()) +
                      QStringLiteral("\n\n下一轮将使用当前市场重新分析；重置不能保证交易结果更好。\n原数据备份：") + folder);
      });
}

}  // namespace brightloom::ui
