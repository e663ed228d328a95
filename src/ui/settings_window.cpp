/*
 * Builds the settings window and keeps its widgets bound to one form table, `form_`. The
 * constructor loads the form, the tab builders create rows through helpers such as `text_field`
 * and `hour_spin`, and each helper fills its widget from the form before connecting it, so
 * building never writes back. Line edits, check boxes, hour boxes and the symbol and account lists
 * store each change at once; lists with fixed choices do not, and are read through `chosen_value`.
 * The refresh methods then turn form and picker state into enabled, visible and text states.
 * Connection tests run on workers that hold copies and shared flags, because closing the window
 * destroys it.
 */
#include "ui/settings_window.h"

#include <algorithm>
#include <thread>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTabWidget>
#include <QVBoxLayout>

#include "brightloom/runtime/commercial_setup.h"
#include "ui/settings_advanced.h"
#include "ui/settings_rows.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A widget at least `chars` digits wide, but never so wide that the page needs a horizontal scroll.
void set_char_width(QWidget* widget, int chars) {
  // Zero leaves the widget at its natural width. With digits 8 px wide, 28 characters ask for 224
  // px and get it, while 48 ask for 384 px and are cut to 230.
  if (chars > 0) widget->setMinimumWidth(std::min(widget->fontMetrics().horizontalAdvance(u'0') * chars, 230));
}

}  // namespace

// ---- Row helpers ----------------------------------------------------------------------------------

QGridLayout* settings_grid(QWidget* page) {
  // Passing `page` installs the grid on it, which `add_field_row` relies on to find the parent for
  // its labels. Column 0 holds labels, 1 the field, 2 an extra widget and 3 the help icon; column
  // 1 takes the spare width.
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  grid->setColumnStretch(1, 1);
  return grid;
}

// Adds the full-width colon once: "AI模型" becomes "AI模型：", and a label that already ends with it is
// left as it is.
QString row_label(const QString& label) { return label.endsWith(u'：') ? label : label + u'：'; }

// Null widgets and empty texts leave their cell free, so a caller can put something else there
// later, as the Telegram block does in column 2.
void add_field_row(QGridLayout* grid, int row, const QString& label, QWidget* widget, QWidget* extra,
                   const QString& help) {
  // The grid must already be installed on a widget, because the new label and help icon take that
  // widget as parent.
  QWidget* page = grid->parentWidget();
  if (!label.isEmpty()) {
    auto* text = new QLabel(row_label(label), page);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(text, row, 0);
  }
  if (widget != nullptr) grid->addWidget(widget, row, 1);
  if (extra != nullptr) grid->addWidget(extra, row, 2);
  if (!help.isEmpty()) grid->addWidget(help_icon(page, help), row, 3);
}

QLabel* section_heading(QWidget* parent, const QString& text, const char* colour) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-family: 'Microsoft YaHei UI'; font-size: 10pt; font-weight: bold;").arg(colour));
  return label;
}

QLabel* note_label(QWidget* parent, const QString& text, const char* colour, int wrap_px) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
  label->setWordWrap(true);
  // A width of zero or less sets no limit, and the text then wraps at whatever width the layout
  // gives.
  if (wrap_px > 0) label->setMaximumWidth(wrap_px);
  return label;
}

namespace {
// The wheel scrolls the page: a picker or number field that the user has not clicked into hands
// the wheel to the page's scroll bar instead of changing its value.
class WheelToPage : public QObject {
 public:
  WheelToPage(QScrollArea* page, QObject* parent) : QObject(parent), page_(page) {}

 protected:
  // Returning true swallows the event before the field sees it; returning false lets the field
  // handle it as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // A focused field keeps the wheel, so a user who clicked into it can still change the value by
    // scrolling.
    if (widget == nullptr || widget->hasFocus() || page_ == nullptr) return false;
    // The event is delivered synchronously to the scroll bar, so it is still valid here and stays
    // owned by Qt's own dispatch.
    QCoreApplication::sendEvent(page_->verticalScrollBar(), event);
    return true;
  }

 private:
  // Scroll area and filter are both children of the window and die one after the other, so the
  // pointer must turn null by itself when the page goes first.
  QPointer<QScrollArea> page_;
};

// Changes one thing, the password character; every other style hint is passed on to the Fusion
// base style.
class StarMaskStyle : public QProxyStyle {
 public:
  StarMaskStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};
}  // namespace

void mask_field(QLineEdit* edit) {
  // `setStyle` does not take ownership, so one shared instance can serve all masked fields without
  // being deleted along with one of them.
  static StarMaskStyle* style = new StarMaskStyle();  // lives as long as the program
  edit->setStyle(style);
  // Masking affects the display only: `text()` still returns the real characters, so the binding
  // to the form works as for a plain field.
  edit->setEchoMode(QLineEdit::Password);
}

QLabel* help_icon(QWidget* parent, const QString& help, const char* colour) {
  auto* icon = new QLabel(QStringLiteral("?"), parent);
  icon->setObjectName(QStringLiteral("help_icon"));
  icon->setProperty("help", help);
  icon->setCursor(Qt::PointingHandCursor);
  icon->setStyleSheet(
      QStringLiteral("color: %1; font-family: 'Segoe UI'; font-size: 10pt; font-weight: bold;").arg(colour));
  new Tooltip(icon, help);
  return icon;
}

// ---- Frame ----------------------------------------------------------------------------------------

SettingsWindow::SettingsWindow(SettingsWindowDeps deps, QWidget* main_window)
    : QWidget(main_window, Qt::Window), deps_(std::move(deps)) {
  // Closing deletes the window. Whatever may finish later, such as a worker, must therefore hold
  // its own copies or a guarded pointer instead of `this`.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Quillmarsh 设置"));
  resize(760, 760);
  setMinimumSize(680, 560);
  // The style sheet rule below matches by object name, so the scroll content, the tab pages and
  // the bottom bar are also named "page" to get the dark background.
  setObjectName(QStringLiteral("page"));
  setStyleSheet(QStringLiteral("QWidget#page { background: #07111f; }"));
  apply_dark_titlebar(this);

  // Has to come before any tab is built, since the field helpers read their first values from
  // `form_`. `deps_.config` must not be null.
  form_ = load_settings_form(*deps_.config, deps_.accounts, deps_.root);
  // Read from the config and not from `form_`, because the form may show values saved under `root`
  // that the running config does not hold yet.
  for (const ConfigField& field : config_fields()) opened_[std::string(field.name)] = deps_.config->get(field.name);
  // The martingale picker starts with the same accounts but has a table of its own, so the two
  // pickers can differ later. It must be filled before `build_martingale_tab` runs.
  martingale_accounts_ = form_.accounts;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // With no horizontal bar, anything wider than the viewport would be cut off; the width limit in
  // `set_char_width` guards against that.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll_);
  content->setObjectName(QStringLiteral("page"));
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(18, 18, 18, 18);
  tabs_ = new QTabWidget(content);
  tabs_->setObjectName(QStringLiteral("Dark.TNotebook"));
  // The tab bar of the dark theme, as the other dark windows draw it.
  tabs_->setStyleSheet(
      QStringLiteral("QTabWidget::pane { border: 1px solid #263b57; background: #07111f; top: -1px; }"
                     "QTabBar::tab { background: #13263d; color: #9fb2ca; padding: 8px 16px; border: 1px solid #263b57;"
                     " border-bottom: none; margin-right: 2px; }"
                     "QTabBar::tab:selected { background: #1d3a5a; color: #ffffff; }"
                     "QTabBar::tab:hover:!selected { background: #19314c; }"));
  content_layout->addWidget(tabs_);
  scroll_->setWidget(content);
  outer->addWidget(scroll_, 1);

  QWidget* pages[5];
  const char* titles[5] = {"通用", "马丁模式", "交易员模式", "混合模式", "2step"};
  for (int i = 0; i < 5; ++i) {
    pages[i] = new QWidget(tabs_);
    pages[i]->setObjectName(QStringLiteral("page"));
    tabs_->addTab(pages[i], QString::fromUtf8(titles[i]));
  }
  // The builders run in a different order from the tabs; the index into `pages` decides which tab
  // each one fills. `build_telegram_block` must follow `build_general_tab`, which leaves it the
  // row to continue from.
  build_general_tab(pages[0]);
  build_martingale_tab(pages[1]);
  build_hybrid_tab(pages[3]);
  build_two_step_tab(pages[4]);
  build_trader_tab(pages[2]);
  build_telegram_block(pages[0]);
  // Added to the outer layout, outside the scroll area, so the status lines and the save button
  // stay visible while the page scrolls.
  outer->addWidget(build_bottom_bar());

  // Installed after all tabs exist, because `findChildren` returns the widgets present at that
  // moment; a picker created later would not be guarded.
  auto* wheel = new WheelToPage(scroll_, this);
  const auto guard = [wheel](QWidget* field) {
    // Pickers and number fields accept focus from the wheel by default. Without this, scrolling
    // over one would focus it first, and the filter would then let it change its value.
    field->setFocusPolicy(Qt::StrongFocus);
    field->installEventFilter(wheel);
  };
  for (QComboBox* picker : findChildren<QComboBox*>()) guard(picker);
  for (QAbstractSpinBox* number : findChildren<QAbstractSpinBox*>()) guard(number);

  // The trader tab's MT5 note follows the paths as they are typed or chosen.
  for (const char* key : {"mt5_executable", "mt5_data_dir"}) {
    if (QLineEdit* edit = field(key)) connect(edit, &QLineEdit::textChanged, this, [this] { refresh_venue_frames(); });
  }
  // These calls bring the finished widgets in line with the loaded form.
  // `refresh_provider_widgets` uses the test buttons and the mode line without a null check, so it
  // cannot run before the general tab is built.
  refresh_provider_widgets();
  update_mart_exchange_fields();
  update_venue_fields();
  sync_budget_controls();
  poll_stop_status();
}

SettingsWindow::~SettingsWindow() = default;

// ---- Widgets bound to the form --------------------------------------------------------------------

QLineEdit* SettingsWindow::text_field(QWidget* parent, const std::string& key, int width_chars, bool masked) {
  // The text is set before the signal is connected, so showing the stored value does not count as
  // an edit.
  auto* edit = new QLineEdit(q(form_.text(key)), parent);
  edit->setObjectName(q(key));
  if (masked) {
    mask_field(edit);
  }
  set_char_width(edit, width_chars);
  connect(edit, &QLineEdit::textChanged, this,
          [this, key](const QString& text) { form_.texts[key] = text.toStdString(); });
  // The map keeps one line edit per key; building a second one for the same key would replace the
  // first in `field()` and `set_text()`.
  fields_[key] = edit;
  return edit;
}

QCheckBox* SettingsWindow::check_box(QWidget* parent, const std::string& key, const QString& text) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(q(key));
  // Set before connecting, so the stored flag is shown without being written back.
  box->setChecked(form_.flag(key));
  connect(box, &QCheckBox::toggled, this, [this, key](bool on) { form_.flags[key] = on; });
  checks_[key] = box;
  return box;
}

QComboBox* SettingsWindow::fixed_list(QWidget* parent, const std::string& key, const LabelTable& table,
                                      const QString& shown, int width_chars) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(q(key));
  for (const std::string& label : table.labels()) combo->addItem(q(label));
  combo->setEditable(false);
  // The list is not editable, so a label that is not in it changes nothing and the first entry
  // stays selected.
  combo->setCurrentText(shown);
  set_char_width(combo, width_chars);
  lists_[key] = combo;
  // Only the address is kept, so the table must outlive the window. Nothing is connected to the
  // form here: a caller that needs the choice reads `chosen_value`.
  list_tables_[key] = &table;
  return combo;
}

QComboBox* SettingsWindow::account_list(QWidget* parent, const std::string& key, int width_chars) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(q(key));
  // The key decides once which table this picker uses, but the handler reads that member table
  // again on every change and so sees accounts added later.
  const bool martingale = key == "martingale_exchange_account_id";
  fill_account_list(combo, martingale ? martingale_accounts_ : form_.accounts, key);
  set_char_width(combo, width_chars);
  lists_[key] = combo;
  // Choosing an account keeps its id in the form and reads that account's symbols.
  connect(combo, &QComboBox::currentIndexChanged, this, [this, key, martingale, combo] {
    const auto& table = martingale ? martingale_accounts_ : form_.accounts;
    std::string id;
    for (const auto& [label, account] : table) {
      if (q(label) == combo->currentText()) id = account;
    }
    // The blank entry matches no label, so choosing it stores an empty id. The id is written
    // before the symbols are refreshed, so that the reload can find the new account.
    form_.texts[key] = id;
    if (martingale) {
      refresh_mart_exchange_symbols();
    } else {
      refresh_exchange_symbols();
    }
  });
  return combo;
}

void SettingsWindow::fill_account_list(QComboBox* combo, const std::vector<std::pair<std::string, std::string>>& table,
                                       const std::string& key) {
  // Clearing and refilling would otherwise fire the index signal, which would overwrite the stored
  // id and start a symbol load for each step.
  QSignalBlocker block(combo);
  combo->clear();
  // The blank first entry stands for no account. It is also what appears when the stored id is not
  // in the table; the form keeps that id until the user picks something.
  combo->addItem(QString());
  QString shown;
  for (const auto& [label, id] : table) {
    combo->addItem(q(label));
    // An account with an empty id is listed but never preselected, since an empty form value would
    // otherwise match it.
    if (!id.empty() && id == form_.text(key)) shown = q(label);
  }
  combo->setCurrentText(shown);
}

QComboBox* SettingsWindow::symbol_list(QWidget* parent, const std::string& key, int width_chars) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(q(key));
  combo->setEditable(true);
  // Pressing Enter on typed text does not add it to the drop-down, so the entries remain those the
  // code put there. The typed text still reaches the form.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setEditText(q(form_.text(key)));
  set_char_width(combo, width_chars);
  connect(combo, &QComboBox::editTextChanged, this,
          [this, key](const QString& text) { form_.texts[key] = text.toStdString(); });
  lists_[key] = combo;
  return combo;
}

// Text that is not a number gives the range 0 to 23 and shows 0, while the form keeps the original
// text until the value changes.
QSpinBox* SettingsWindow::hour_spin(QWidget* parent, const std::string& key) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(q(key));
  bool ok = false;
  const int stored = q(form_.text(key)).trimmed().toInt(&ok);
  // A stored hour outside 0..23 (the default end hour 24) stays visible until the user changes it.
  spin->setRange(0, ok ? std::max(23, stored) : 23);
  // The same widening downwards: a stored -1 would give a minimum of -1, whereas 8 keeps it at 0.
  spin->setMinimum(ok ? std::min(0, stored) : 0);
  // The range must be set first, because `setValue` clamps to it: with a maximum of 23, a stored
  // 24 would be shown as 23.
  if (ok) spin->setValue(stored);
  spin->setMinimumWidth(72);  // four digits with the step arrows
  connect(spin, &QSpinBox::valueChanged, this, [this, key, spin](int value) {
    form_.texts[key] = std::to_string(value);
    // The first change ends the widened range. Starting from 24, one step down stores "23" and
    // narrows the range to 0 to 23, so 24 cannot be chosen again.
    if (spin->minimum() != 0 || spin->maximum() != 23) {
      QSignalBlocker block(spin);
      spin->setRange(0, 23);
    }
  });
  hours_[key] = spin;
  return spin;
}

// The form is written even if no line edit has this key. Lists, check boxes and hour boxes are not
// looked up here, so their display does not follow.
void SettingsWindow::set_text(const std::string& key, const QString& text) {
  form_.texts[key] = text.toStdString();
  if (QLineEdit* edit = field(key)) edit->setText(text);
}

// Returns null for an unknown key, or one bound to another kind of widget, so callers check the
// result before using it.
QLineEdit* SettingsWindow::field(const std::string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : it->second;
}

QCheckBox* SettingsWindow::check(const std::string& key) const {
  auto it = checks_.find(key);
  return it == checks_.end() ? nullptr : it->second;
}

QComboBox* SettingsWindow::list(const std::string& key) const {
  auto it = lists_.find(key);
  return it == lists_.end() ? nullptr : it->second;
}

QString SettingsWindow::shown_label(const std::string& key) const {
  QComboBox* combo = list(key);
  return combo == nullptr ? QString() : combo->currentText();
}

// Maps the label on screen back to its stored value. Account and symbol lists register no table,
// so for them the result is empty and their value has to be read from the form.
std::string SettingsWindow::chosen_value(const std::string& key) const {
  auto it = list_tables_.find(key);
  if (it == list_tables_.end()) return {};
  return it->second->value_of(shown_label(key).toStdString());
}

QSpinBox* SettingsWindow::hour_box(const std::string& key) const {
  auto it = hours_.find(key);
  return it == hours_.end() ? nullptr : it->second;
}

// Matches the caption shown right now and returns the first hit. The test buttons change their
// caption, so `ai_test_button()` and `qorv_test_button()` are the steadier way to reach them.
QPushButton* SettingsWindow::button(const QString& text) const {
  for (QPushButton* b : findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// ---- General tab ----------------------------------------------------------------------------------

void SettingsWindow::build_general_tab(QWidget* page) {
  // `row` counts the rows used so far, so a row inserted in the middle moves all later ones,
  // including the Telegram block, without further edits.
  QGridLayout* grid = settings_grid(page);
  int row = 0;
  QComboBox* mode = fixed_list(page, "ai_provider_mode", labels::provider_mode(),
                               q(labels::provider_mode().label_of(form_.text("ai_provider_mode"))), 28);
  mode->setProperty("plain", true);
  // `refresh_provider_widgets` goes first because it stores the new mode in the form; the STOP
  // line is refreshed after that.
  connect(mode, &QComboBox::currentTextChanged, this, [this] {
    refresh_provider_widgets();
    refresh_stop_status();
  });
  add_field_row(
      grid, row++, "AI运行模式", mode, nullptr,
      "常规 AI：保持原有文本模型链路。常规 AI + Qorv：Qorv负责AI1结构化行情判断，常规AI负责精简后的AI2、AI4和助手。纯 "
      "Qorv：Qorv从本地生成的合法价格候选中选择；候选通过原有确定性执行检查后可以自动提交。助手和复盘功能如需使用，仍需"
      "保留常规AI配置。");

  auto browse_button = [this, page](const std::string& key) {
    auto* b = new QPushButton(QStringLiteral("浏览"), page);
    b->setObjectName(q("browse_" + key));
    connect(b, &QPushButton::clicked, this, [this, key] { browse(key); });
    return b;
  };
  add_field_row(grid, row++, "MT5程序路径", text_field(page, "mt5_executable", 48), browse_button("mt5_executable"),
                "仅使用币圈交易所时可以留空。使用马丁模式或交易员模式-MT5时，选择 terminal64.exe。");
  add_field_row(grid, row++, "MT5数据目录", text_field(page, "mt5_data_dir"), browse_button("mt5_data_dir"),
                "仅使用币圈交易所时可以留空。使用MT5时，在目标MT5内点击 文件 → "
                "打开数据文件夹，并选择打开后的根目录。软件只接入此终端，其他MT5的桥接消息不会使用。更换绑定须先停用智"
                "能交易并处理持仓和挂单，保存后重启软件生效。");
  // The note and its row exist only while a binding is pending; otherwise `binding_note_` stays
  // null and the next field takes the row.
  if (form_.binding_pending) {
    binding_note_ = note_label(
        page, QStringLiteral("新的MT5绑定已保存，重启Quillmarsh后生效。当前会话仍只连接原绑定终端。"), "#f59e0b");
    binding_note_->setObjectName(QStringLiteral("binding_note"));
    grid->addWidget(binding_note_, row++, 1, 1, 3);
  }
  add_field_row(grid, row++, "MT5品种名称", text_field(page, "symbol"), nullptr,
                "填写经纪商里的完整品种名，例如 "
                "XAUUSD、XAUUSDc、BTCUSDm。大小写和后缀必须与MT5一致。切换时软件要求桥接在线且完全空仓，并自动切换到该"
                "账户与品种的独立日志、AI记忆和曲线。");
  add_field_row(grid, row++, "账户货币", text_field(page, "currency"), nullptr,
                "填写 MT5 账户显示的货币单位，例如 USD、USC。所有浮亏阈值都按此单位理解。");
  QLineEdit* model = text_field(page, "model");
  QLineEdit* base_url = text_field(page, "base_url");
  QLineEdit* api_key = text_field(page, "api_key", 0, true);
  // `refresh_provider_widgets` enables or disables these three together, depending on the provider
  // mode.
  common_ai_fields_ = {model, base_url, api_key};
  add_field_row(grid, row++, "AI模型", model, nullptr,
                "供应商提供的文本生成模型标识。仅支持文本模型，不支持图片生成或Embedding模型。");
  add_field_row(grid, row++, "AI API地址", base_url, nullptr,
                "填写服务商提供的接口根地址或完整接口地址。程序会自动识别兼容协议；公网地址必须使用 HTTPS。");
  add_field_row(grid, row++, "AI API Key", api_key, nullptr,
                "从 AI 服务商后台创建的密钥，只保存在本机 private 目录，不写入日志。");

  auto* mt5_row = new QWidget(page);
  auto* mt5_layout = new QHBoxLayout(mt5_row);
  mt5_layout->setContentsMargins(0, 0, 0, 0);
  auto* detect = new QPushButton(QStringLiteral("自动识别 MT5"), mt5_row);
  auto* ea = new QPushButton(QStringLiteral("安装交易 EA"), mt5_row);
  auto* bridge = new QPushButton(QStringLiteral("安装桥接程序"), mt5_row);
  connect(detect, &QPushButton::clicked, this, [this] { auto_detect_mt5(); });
  connect(ea, &QPushButton::clicked, this, [this] { install_mt5_file("EA.ex5", "交易EA", "Experts"); });
  connect(bridge, &QPushButton::clicked, this,
          [this] { install_mt5_file("BrightloomBridge.ex5", "桥接程序", "Services"); });
  for (QWidget* b : {detect, ea, bridge}) mt5_layout->addWidget(b);
  mt5_layout->addStretch(1);
  // `row` is not advanced here, because the help icon added next belongs in column 3 of the same
  // row and does the increment.
  grid->addWidget(mt5_row, row, 1, 1, 2);
  grid->addWidget(help_icon(page,
                            "按钮只负责复制文件。复制后需要在MT5导航器中刷新：桥接程序必须启动并保持运行；交易EA需要挂"
                            "到对应品种图表；MT5顶部算法交易必须开启。"),
                  row++, 3);

  auto* hours = new QWidget(page);
  auto* hours_layout = new QHBoxLayout(hours);
  hours_layout->setContentsMargins(0, 0, 0, 0);
  hours_layout->addWidget(check_box(hours, "time_constraints_enabled", QStringLiteral("开启")));
  hours_layout->addWidget(new QLabel(QStringLiteral("  北京时间"), hours));
  hours_layout->addWidget(hour_spin(hours, "trading_start_hour"));
  hours_layout->addWidget(new QLabel(QStringLiteral("时 至次日/当日"), hours));
  hours_layout->addWidget(hour_spin(hours, "trading_end_hour"));
  hours_layout->addWidget(new QLabel(QStringLiteral("时"), hours));
  hours_layout->addStretch(1);
  add_field_row(grid, row++, "时间过滤", hours, nullptr,
                "曲线、日内统计和AI3复盘统一按北京时间06:00到次日06:00归为一个交易日。默认允许交易时段仍为08:"
                "00到次日03:00；黄金等传统品种周末锁定，BTC/ETH等24×7品种不套用黄金周末锁定。");
  add_field_row(grid, row++, "周末过滤", check_box(page, "weekend_filter_enabled", QStringLiteral("周末休市过滤")),
                nullptr,
                "默认开启，用于黄金等周末休市品种。关闭后周末不锁定；BTC、ETH等已识别的24×7加密品种即使开启此项也会自动"
                "忽略周末过滤。");

  ai_test_button_ = new QPushButton(QStringLiteral("测试 AI 连接"), page);
  connect(ai_test_button_, &QPushButton::clicked, this, [this] { test_ai_connection(); });
  add_field_row(grid, row++, "AI接口", note_label(page, QStringLiteral("自动识别接口协议"), "#22c55e"),
                ai_test_button_);
  auto* advanced = new QPushButton(QStringLiteral("高级选项：分别配置 AI1-4"), page);
  connect(advanced, &QPushButton::clicked, this, [this] { edit_advanced_ai(); });
  grid->addWidget(advanced, row++, 2);
  // The colour is fixed when the tab is built, from the advanced flag at that time. The text stays
  // empty until `refresh_provider_widgets` fills it.
  mode_line_ = note_label(page, QString(), form_.advanced_enabled ? "#f59e0b" : "#64748b");
  mode_line_->setObjectName(QStringLiteral("mode_line"));
  mode_line_->setProperty("colour", form_.advanced_enabled ? "#f59e0b" : "#64748b");
  grid->addWidget(mode_line_, row++, 1, 1, 3);

  auto* qorv = new QGroupBox(QStringLiteral("Qorv / Ulvane One 结构化决策接口"), page);
  auto* qgrid = new QGridLayout(qorv);
  qgrid->setColumnStretch(1, 1);
  QLineEdit* qmodel = text_field(qorv, "qorv_model", 48);
  QLineEdit* qurl = text_field(qorv, "qorv_base_url", 48);
  QLineEdit* qkey = text_field(qorv, "qorv_api_key", 48, true);
  qorv_fields_ = {qmodel, qurl, qkey};
  add_field_row(qgrid, 0, "模型", qmodel);
  add_field_row(qgrid, 1, "API地址", qurl);
  add_field_row(qgrid, 2, "API Key", qkey);
  qgrid->addWidget(help_icon(qorv,
                             "Qorv使用结构化 Decisions API，只负责受限选项、评分和风险判断，不直接生成订单价格。常规 "
                             "AI + Qorv 模式中它参与AI1；纯 "
                             "Qorv 模式不会绕过确定性价格计划和执行审核。"),
                   0, 3);
  qorv_test_button_ = new QPushButton(QStringLiteral("测试 Qorv 连接"), qorv);
  connect(qorv_test_button_, &QPushButton::clicked, this, [this] { test_qorv_connection(); });
  qgrid->addWidget(qorv_test_button_, 3, 1, 1, 2, Qt::AlignRight);
  grid->addWidget(qorv, row++, 0, 1, 4);
  // Hands the next free row to `build_telegram_block`. The rows above use 0 to 14, so this is 15,
  // or 16 when the binding note is present.
  page->setProperty("telegram_row", row);
}

void SettingsWindow::build_telegram_block(QWidget* page) {
  // Valid because `settings_grid` installed a grid layout on this page. If the property were
  // missing, `toInt` would give 0 and the rows would land on top of the first ones.
  auto* grid = static_cast<QGridLayout*>(page->layout());
  int row = page->property("telegram_row").toInt();
  // Anchors the side column to the Telegram rows. Starting at 15, the fields take rows 15 to 17,
  // the button sits in 15 and its note spans 16 and 17, while the footer goes to 18.
  const int first = row;
  add_field_row(grid, row++, "Telegram Bot Token", text_field(page, "bot_token", 0, true), nullptr,
                "可留空。需要手机控制时，在 Telegram 搜索 BotFather，使用 /newbot 创建机器人并复制 Token。");
  add_field_row(grid, row++, "Telegram用户名", text_field(page, "telegram_username"), nullptr,
                "可留空。填写你自己的 Telegram 用户名，不是机器人的用户名。首次向机器人发送 /start 后可自动绑定 Chat "
                "ID；已填写正确Chat ID时以Chat ID为准。");
  add_field_row(grid, row++, "Telegram Chat ID", text_field(page, "telegram_chat_id"), nullptr,
                "可留空。它是你的 Telegram 数字会话编号，不是用户名。填写用户名后保存，再给机器人发送 /start "
                "可自动绑定。同一个Bot Token只在一台软件中使用。连接结果显示在主界面的Telegram状态。");
  auto* experience = new QPushButton(QStringLiteral("AI经验导入 / 导出 / 重置"), page);
  connect(experience, &QPushButton::clicked, this, [this] {
    if (deps_.open_experience_manager) deps_.open_experience_manager(this);
  });
  grid->addWidget(experience, first, 2);
  grid->addWidget(note_label(page,
                             QStringLiteral("按模式、场所、账户、品种和交易频率迁移AI1-"
                                            "4、订单生命周期与复盘经验，或重置所选范围；不触碰真实订单、曲线和密钥。"),
                             "#64748b", 500),
                  first + 1, 2, 2, 1, Qt::AlignTop);  // column 3 keeps the rows' help icons
  grid->addWidget(note_label(page, QStringLiteral("Telegram可留空。所有浮亏数值按MT5实际账户货币单位。"), "#6b7280"),
                  row, 0, 1, 2);
  // The empty row below the footer takes all spare height, which keeps the rows above packed at
  // the top instead of spread out.
  grid->setRowStretch(row + 1, 1);
}

QWidget* SettingsWindow::build_bottom_bar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("page"));
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(18, 10, 18, 10);
  auto* lines = new QVBoxLayout();
  status_line_ = note_label(bar, QString(), "#70d6a0");
  status_line_->setObjectName(QStringLiteral("status_line"));
  detail_line_ = note_label(bar, QString(), "#f59e0b", 760);
  detail_line_->setObjectName(QStringLiteral("detail_line"));
  lines->addWidget(status_line_);
  lines->addWidget(detail_line_);
  layout->addLayout(lines, 1);
  save_button_ = new QPushButton(QStringLiteral("保存设置"), bar);
  save_button_->setProperty("kind", "primary");
  connect(save_button_, &QPushButton::clicked, this, [this] { guarded_save_settings(); });
  cancel_button_ = new QPushButton(QStringLiteral("取消"), bar);
  // Closing also destroys the window and its form, so edits that were not saved are dropped.
  connect(cancel_button_, &QPushButton::clicked, this, [this] { close(); });
  layout->addWidget(save_button_);
  layout->addWidget(cancel_button_);
  return bar;
}

// ---- Rules ----------------------------------------------------------------------------------------

void SettingsWindow::refresh_provider_widgets() {
  // The rules live in `provider_widget_state`; this method only feeds it the chosen mode, the
  // advanced flag and the running tests, then applies the result. Call it again whenever one of
  // those changes.
  const ProviderWidgetState state = provider_widget_state(chosen_value("ai_provider_mode"), form_.advanced_enabled,
                                                          flags_->ai_testing, flags_->qorv_testing);
  // The mode picker does not write to the form itself, so this is the step that stores its value
  // there.
  form_.texts["ai_provider_mode"] = state.mode;
  for (QWidget* w : common_ai_fields_) w->setEnabled(state.common_enabled);
  for (QWidget* w : qorv_fields_) w->setEnabled(state.qorv_enabled);
  ai_test_button_->setEnabled(state.ai_test_enabled);
  ai_test_button_->setText(q(state.ai_test_text));
  qorv_test_button_->setEnabled(state.qorv_test_enabled);
  qorv_test_button_->setText(q(state.qorv_test_text));
  mode_line_->setText(q(state.mode_line));
}

void SettingsWindow::refresh_venue_frames() {
  // Compared with the label on screen and not with a stored value, so renaming this choice in a
  // label table means changing it here too.
  const QString exchange = QStringLiteral("币圈交易所");
  // The frames and the note are checked for null, so this can run before the tabs that create them
  // are built.
  if (martingale_exchange_frame_ != nullptr)
    martingale_exchange_frame_->setVisible(shown_label("martingale_venue") == exchange);
  if (trader_exchange_frame_ != nullptr) trader_exchange_frame_->setVisible(shown_label("pure_ai_venue") == exchange);
  if (mt5_venue_note_ != nullptr) {
    // Works on a copy, because the venue list does not store its choice in the form; the check
    // sees the venue on screen while `form_` stays unchanged.
    SettingsForm shown = form_;
    shown.texts["pure_ai_venue"] = chosen_value("pure_ai_venue");
    mt5_venue_note_->setVisible(mt5_venue_unusable(shown));
  }
}

void SettingsWindow::sync_budget_controls() {
  for (const char* key : {"pure_ai_sizing_mode", "pure_ai_auto_budget_mode", "pure_ai_risk_scope"}) {
    // A missing list is skipped, since `chosen_value` would return an empty string and wipe the
    // stored setting.
    if (list(key) != nullptr) form_.texts[key] = chosen_value(key);
  }
  // Computed after the loop, so it follows the choices now on screen and not the ones the form
  // held before.
  const SizingEnables enables =
      sizing_enables(form_.text("pure_ai_sizing_mode"), form_.text("pure_ai_auto_budget_mode"));
  if (QComboBox* budget = list("pure_ai_auto_budget_mode")) budget->setEnabled(enables.budget_mode);
  if (QComboBox* scope = list("pure_ai_risk_scope")) scope->setEnabled(enables.budget_scope);
  if (QLineEdit* amount = field("pure_ai_risk_amount")) amount->setEnabled(enables.risk_amount);
}

// ---- Plumbing -------------------------------------------------------------------------------------

void SettingsWindow::show_box(QMessageBox::Icon icon, const QString& title, const QString& text, QWidget* over) {
  if (over == nullptr) over = this;
  if (deps_.show_box) {
    deps_.show_box(icon, title, text, over);
    return;
  }
  // `open()` returns at once, so callers go on without waiting for the user; the box deletes
  // itself when closed.
  auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, over);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool SettingsWindow::confirm(const QString& title, const QString& text) {
  if (deps_.confirm) return deps_.confirm(title, text);
  // Unlike `show_box`, this waits for the answer. Dismissing the question counts as no.
  return QMessageBox::question(this, title, text) == QMessageBox::Yes;
}

bool post_to_ui(const std::function<bool(std::function<void()>)>& post, std::function<void()> callback) {
  // An empty function and an exception from `post` both end up as false, so callers have a single
  // failure case to handle.
  if (!post) return false;
  try {
    return post(std::move(callback));
  } catch (...) {
    return false;
  }
}

bool SettingsWindow::post(std::function<void()> callback) const { return post_to_ui(deps_.post, std::move(callback)); }

void SettingsWindow::start_worker(const std::string& name, std::function<void()> work) const {
  if (deps_.start_worker) {
    deps_.start_worker(name, std::move(work));
    return;
  }
  // Nothing joins the thread, so `work` must own all it uses. An exception leaving it would end
  // the program.
  std::thread(std::move(work)).detach();
}

void SettingsWindow::run_connection_test(QObject* owner, const std::string& name,
                                         std::shared_ptr<std::atomic<bool>> flag,
                                         std::function<std::optional<std::string>()> work,
                                         std::function<void(const std::optional<std::string>&)> finish) const {
  // This local copy hides the member function `post`, so the lambda below captures the function
  // object and not `this`, and still works after the window is gone.
  auto post = deps_.post;
  QPointer<QObject> alive(owner);
  start_worker(name, [=] {
    // Runs on the worker thread, so it must not touch widgets; a failure has to come back as the
    // returned text, with no value meaning success.
    const std::optional<std::string> error = work();
    // Holds its own share of the flag: the worker may be gone and the window closed when it runs.
    auto done = [flag, alive, finish, error] {
      *flag = false;
      // The flag is already cleared at this point, so it is reset even without an owner, and a
      // `finish` that refreshes the buttons sees the test as over.
      if (!alive) return;
      try {
        finish(error);
      } catch (...) {
      }
    };
    bool posted = false;
    try {
      posted = post && post(done);
    } catch (...) {
    }
    // If the step was not accepted, nothing else would clear the flag and the test would count as
    // running for good. If it was accepted, the flag is left to that step, so it stays set until
    // the result is handled.
    if (!posted) *flag = false;
  });
}

void SettingsWindow::edit_advanced_ai() {
  // The guarded pointer turns null when the editor is destroyed, so at most one editor is open and
  // a new one is created only after the old one is gone.
  if (advanced_editor_) {
    // Also restores the editor if it was minimised, which raising alone would not do.
    advanced_editor_->showNormal();
    advanced_editor_->raise();
    advanced_editor_->activateWindow();
    return;
  }
  advanced_editor_ = new AdvancedAiEditor(this);
  advanced_editor_->show();
}

}  // namespace brightloom::ui
