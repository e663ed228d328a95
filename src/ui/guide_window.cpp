#include "ui/guide_window.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/settings_actions.h"
#include "ui/update_flow_asking.h"
#include "ui/widgets.h"

namespace brightloom::ui {

namespace fs = std::filesystem;

const std::array<GuideStep, 9> GUIDE_STEPS = {{
    {"欢迎使用 Quillmarsh",
     "主界面已经可以查看系统状态、曲线和四个AI的最近记录。首次使用请先点击主界面“设置”，填写MT5、AI "
     "API和风控参数；保存前不要开启智能交易。"},
    {"选择交易模式",
     "Quillmarsh包含两种互斥模式：马丁模式和交易员模式。交易员模式可连接MT5或币圈交易所。同一时间只运行一个引擎、"
     "一个账户和一个品种。"},
    {"交易员模式 · 交易所",
     "在设置→交易员模式选择“币圈交易所”，新建Binance或OKX账户并测试连接，再从交易所列表搜索品种。只做币圈时不需要安"
     "装、识别或配置MT5，MT5相关功能会保持不可用。API只授予读取和合约交易权限，绝对不要授予提现权限。首次必须使用测"
     "试网/模拟盘。固定数量在Binance通常是币数量，在OKX通常是合约张数，不能按MT5手数理解。"},
    {"只看分析模式",
     "主界面顶部“只看分析”可用于无资金执行的观察测试。马丁模式不会打开MT5；交易员模式-"
     "MT5会读取经纪商行情但不执行订单；交易员模式-"
     "交易所会读取交易所行情但不下单、改单或平仓。三种情况都会显示完整分析和建议计划。开启或关闭前必须确保没有仓位和"
     "挂单。"},
    {"第一步：完成设置",
     "打开“设置”，内容分为通用、马丁模式和交易员模式三个页面。通用页填写MT5、AI "
     "API与Telegram；马丁页设置EA退出风控；交易员模式页设置仓位、风险和持仓时间。每个设置项右侧的“？”可查看说明。"},
    {"第二步：部署MT5桥接（仅MT5用户）",
     "只使用币圈交易所可以跳过本步骤。使用马丁模式或交易员模式-"
     "MT5时，先在设置中确认MT5数据目录，然后点击“安装桥接程序”。Quillmarsh会把已经编译好的 BrightloomBridge.ex5 "
     "自动复制到 MQL5/Services，无需使用MetaEditor编译。随后打开MT5右侧导航器，在“服务”中找到 "
     "BrightloomBridge，允许算法交易并直接启动，保持服务运行即可。"},
    {"第三步：配置交易EA",
     "仅使用马丁模式时需要配置EA。可以点击“安装示例EA”把安装包提供的 EA.ex5 复制到 "
     "MQL5/"
     "Experts，也可以使用自己的马丁EA。把EA加载到黄金品种图表，在MT5工具→选项→EA交易中允许算法交易，并打开顶部“算法交"
     "易”。马丁策略风险很高，建议账户至少准备500美元起步，并先在模拟账户充分验证。"},
    {"第四步：做一次安全退出测试",
     "确认电脑界面显示桥接在线、品种和账户货币正确。先用模拟账户或极小仓位，点击“安全关闭MT5”，验证全平、撤单和关闭"
     "MT5均成功。测试完成后再开启智能交易。"},
    {"切换模式前必须确认",
     "先关闭当前模式的智能交易，并在真实交易端确认仓位和挂单均为零。切换到交易员模式-"
     "MT5后，建议关闭MT5其他图表，只打开设置中对应的完整黄金品种图表（包括经纪商后缀），并保持桥接服务运行。"
     "Quillmarsh会再次检查并拒绝危险切换，但不能代替你查看MT5真实状态。"},
}};

const std::array<std::string_view, 3> GUIDE_RISK_WARNING = {
    "资金提示：马丁模式建议至少以500美元账户起步；低于此金额更容易因连续单边行情快速耗尽保证金。这不是安全保证。",
    "重要：如果经纪商的黄金报价是三位小数，使用随软件提供的EA时，必须把EA设置中的网格 Grid 步数从50改为500个 Tick。",
    "风险提示：随软件提供的默认EA在安全退出时，少量挂单可能未能及时清理。正式使用前必须在模拟账户验证全平、撤单和关闭"
    "MT5流程。",
};

namespace {

constexpr int kWarningPage = 6;

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* guide_label(QWidget* parent, const QString& text, const char* colour, double points, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setFont(theme_font(points, bold));
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(colour)));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLabel* wrapped(QLabel* label) {
  label->setWordWrap(true);
  label->setFixedWidth(650);
  return label;
}

}  // namespace

fs::path onboarding_marker_path(const fs::path& root) { return root / "private" / "onboarding.json"; }

bool onboarding_completed(const fs::path& root) {
  const std::optional<Json> marker = try_read_json(onboarding_marker_path(root));
  if (!marker || !marker->is_object()) return false;
  if (!loose::truthy(loose::member(*marker, "completed"))) return false;
  const Json& version = loose::member(*marker, "guide_version");
  if (version.is_null()) return false;  // counts as 0
  const std::optional<std::int64_t> whole = loose::integer(version);
  return whole && *whole >= GUIDE_VERSION;
}

GuideWindow::GuideWindow(QWidget* parent, fs::path root, fs::path install_root, bool first_run)
    : QDialog(parent), root_(std::move(root)), install_root_(std::move(install_root)), first_run_(first_run) {
  setWindowTitle(QStringLiteral("Quillmarsh 使用引导"));
  setFixedSize(720, 470);
  setModal(true);
  setObjectName(QStringLiteral("guide_window"));
  setStyleSheet(QStringLiteral("QDialog#guide_window { background: #07111f; }"));
  apply_dark_titlebar(this);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* frame = new QFrame(this);
  frame->setStyleSheet(QStringLiteral("QFrame { background: #07111f; }"));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(0);
  column->addWidget(guide_label(frame, QStringLiteral("QUILLMARSH"), "#2563eb", 22, true));
  column->addSpacing(24);
  heading_ = guide_label(frame, QString(), "#edf4ff", 15, true);
  column->addWidget(heading_);
  column->addSpacing(10);
  body_ = wrapped(guide_label(frame, QString(), "#dce8f7", 10, false));
  column->addWidget(body_);
  column->addSpacing(14);
  warning_ = wrapped(guide_label(frame, QString(), "#ef4444", 10, true));
  column->addWidget(warning_);
  column->addSpacing(24);
  progress_ = guide_label(frame, QString(), "#91a4bf", 10, false);
  column->addWidget(progress_);
  column->addSpacing(6);
  column->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  install_bridge_ = new QPushButton(QStringLiteral("安装桥接文件"), frame);
  install_ea_ = new QPushButton(QStringLiteral("安装示例EA"), frame);
  next_ = new QPushButton(QStringLiteral("下一步"), frame);
  previous_ = new QPushButton(QStringLiteral("上一步"), frame);
  buttons->addWidget(install_bridge_);
  buttons->addWidget(install_ea_);
  buttons->addStretch(1);
  buttons->addWidget(next_);
  buttons->addWidget(previous_);
  column->addLayout(buttons);
  outer->addWidget(frame);

  connect(install_bridge_, &QPushButton::clicked, this, [this] { _install_bridge(); });
  connect(install_ea_, &QPushButton::clicked, this, [this] { _install_ea(); });
  connect(previous_, &QPushButton::clicked, this, [this] { _previous(); });
  connect(next_, &QPushButton::clicked, this, [this] { _next(); });
  _show_step();
}

void GuideWindow::_show_step() {
  const GuideStep& step = GUIDE_STEPS[static_cast<std::size_t>(index_)];
  const int last = static_cast<int>(GUIDE_STEPS.size()) - 1;
  heading_->setText(qt_text(step.title));
  body_->setText(qt_text(step.text));
  progress_->setText(QStringLiteral("步骤 %1 / %2").arg(index_ + 1).arg(GUIDE_STEPS.size()));
  previous_->setEnabled(index_ > 0);
  next_->setText(index_ == last ? QStringLiteral("我知道了") : QStringLiteral("下一步"));
  QStringList lines;
  if (index_ == kWarningPage) {
    for (std::string_view line : GUIDE_RISK_WARNING) lines << qt_text(line);
  }
  warning_->setText(lines.join(QLatin1Char('\n')));
}

void GuideWindow::_previous() {
  index_ = std::max(0, index_ - 1);
  _show_step();
}

void GuideWindow::_next() {
  if (index_ < static_cast<int>(GUIDE_STEPS.size()) - 1) {
    ++index_;
    _show_step();
    return;
  }
  if (first_run_) {
    try {
      const Json marker = {{"completed", true}, {"guide_version", GUIDE_VERSION}};
      write_json_atomic(onboarding_marker_path(root_), marker, loose::kSpaced);
    } catch (const std::exception& error) {
      // The guide stays open so the user can try again.
      open_box(this, QMessageBox::Critical, QStringLiteral("引导状态保存失败"), QString::fromUtf8(error.what()));
      return;
    }
  }
  close();
}

void GuideWindow::_install_bridge() { _copy("BrightloomBridge.ex5", "已编译桥接程序", "Services"); }

void GuideWindow::_install_ea() { _copy("EA.ex5", "示例EA", "Experts"); }

void GuideWindow::_copy(const char* file_name, const char* label, const char* target_folder) {
  std::string folder;
  try {
    // The folder as saved on disk, not an unsaved edit of the settings window.
    const Json settings = parse_json(read_text_file(root_ / "config.json"));
    const Json* data_dir = loose::find_member(settings, "mt5_data_dir");
    if (data_dir == nullptr) throw KeyError("设置中还没有MT5数据目录，请先在设置中填写MT5数据目录");
    folder = loose::text(*data_dir);
  } catch (const std::exception& error) {
    open_box(this, QMessageBox::Critical, QStringLiteral("安装失败"), QString::fromUtf8(error.what()));
    return;
  }
  // The settings window's install: nothing is created unless the file ships and the folder is a terminal's.
  const SettingsNotice notice = install_mt5_file(folder, file_name, label, target_folder, install_root_);
  if (!notice.ok) {
    open_box(this, QMessageBox::Critical, QString::fromStdString(notice.title), QString::fromStdString(notice.text));
    return;
  }
  const fs::path target_dir = fs::path(folder) / "MQL5" / target_folder;
  open_box(this, QMessageBox::Information, QStringLiteral("安装完成"),
           QString::fromUtf8(label) + QStringLiteral("已复制到：\n") + QString::fromStdString(target_dir.string()) +
               QStringLiteral("\n\n请刷新导航器。桥接服务若已经运行，需在账户空仓且无挂单后停止并重新启动服务；刷新不会重新"
                              "加载运行中的服务。"));
}

}  // namespace brightloom::ui
