// The exchange account manager and the demo trade of the settings window.

#include "ui/settings_accounts.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/platform/user_protection.h"
#include "ui/settings_rows.h"
#include "ui/settings_window.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.trimmed().toStdString(); }

constexpr double kAccountTestBudgetSeconds = 45.0;

const std::vector<std::pair<const char*, const char*>>& okx_regions() {
  static const std::vector<std::pair<const char*, const char*>> regions = {
      {"全球", "global"}, {"欧盟注册", "eu"}, {"美国/澳洲注册", "us_au"}};
  return regions;
}

std::string row_text(const ExchangeAccount& account) {
  return account.name + " · " + loose::upper(account.exchange) + " · " + (account.testnet ? "测试网" : "正式环境");
}

// Names compared without regard to case (ASCII and the rest of Unicode alike).
bool same_name(const std::string& a, const std::string& b) { return q(a).compare(q(b), Qt::CaseInsensitive) == 0; }

}  // namespace

ExchangeAccountManager::ExchangeAccountManager(SettingsWindow* settings)
    : QDialog(settings), settings_(settings) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("交易所账户管理"));
  resize(680, 720);
  setMinimumSize(620, 620);
  setModal(true);  // the input grab over the settings window
  setObjectName(QStringLiteral("page"));
  setStyleSheet(QStringLiteral("QDialog#page, QWidget#page { background: #07111f; }"));
  apply_dark_titlebar(this);

  if (const auto& store = settings_->deps().account_store) {
    try {
      accounts_ = store->list();
    } catch (const std::exception&) {
      accounts_.clear();
    }
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("page"));
  scroll->setWidget(body);
  outer->addWidget(scroll);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(18, 18, 18, 18);

  layout->addWidget(section_heading(body, QStringLiteral("已有账户")));
  rows_ = new QListWidget(body);
  rows_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  rows_->setStyleSheet(QStringLiteral(
      "QListWidget { background: #0d1b2e; color: #edf4ff; border: 1px solid #263b57; }"
      "QListWidget::item:selected { background: #1d4ed8; color: #edf4ff; }"));
  rows_->setFixedHeight(rows_->fontMetrics().height() * 5 + 16);
  for (const ExchangeAccount& account : accounts_) rows_->addItem(q(row_text(account)));
  layout->addWidget(rows_);
  auto* row_buttons = new QHBoxLayout();
  auto* all = new QPushButton(QStringLiteral("全选"), body);
  auto* remove = new QPushButton(QStringLiteral("批量删除所选"), body);
  connect(all, &QPushButton::clicked, this, [this] { select_all(); });
  connect(remove, &QPushButton::clicked, this, [this] { delete_selected(); });
  row_buttons->addWidget(all);
  row_buttons->addWidget(remove);
  row_buttons->addStretch(1);
  layout->addLayout(row_buttons);

  layout->addWidget(section_heading(body, QStringLiteral("新建账户")));
  auto* form = new QWidget(body);
  auto* grid = new QGridLayout(form);
  grid->setColumnStretch(1, 1);
  exchange_ = new QComboBox(form);
  exchange_->addItems({QStringLiteral("binance"), QStringLiteral("okx")});
  exchange_->setEditable(false);
  add_field_row(grid, 0, QStringLiteral("交易所"), exchange_, nullptr,
                QStringLiteral("必须准确选择实际开户的交易所。当前支持 Binance 和 OKX，不能随意填写。"));
  name_ = new QLineEdit(form);
  add_field_row(grid, 1, QStringLiteral("账户名称"), name_, nullptr,
                QStringLiteral("可以自由取名，例如“Binance主账户”或“测试账户”。它只用于本机区分账户，不需要与交易所账户名称一致。"));
  key_ = new QLineEdit(form);
  mask_field(key_);
  add_field_row(grid, 2, QStringLiteral("API Key"), key_);
  secret_ = new QLineEdit(form);
  mask_field(secret_);
  add_field_row(grid, 3, QStringLiteral("API Secret"), secret_);
  auto* passphrase_label = new QLabel(row_label(QStringLiteral("OKX Passphrase")), form);
  passphrase_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  passphrase_ = new QLineEdit(form);
  mask_field(passphrase_);
  grid->addWidget(passphrase_label, 4, 0);
  grid->addWidget(passphrase_, 4, 1);
  auto* region_label = new QLabel(row_label(QStringLiteral("OKX账户注册区域")), form);
  region_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  region_ = new QComboBox(form);
  for (const auto& [label, code] : okx_regions()) region_->addItem(QString::fromUtf8(label), QString::fromUtf8(code));
  region_->setEditable(false);
  new Tooltip(region_, QStringLiteral("按OKX账户注册区域选择官方API地址，与电脑所在地无关。旧账户默认全球；需要换区时请重新添加账户。"));
  grid->addWidget(region_label, 5, 0);
  grid->addWidget(region_, 5, 1);
  okx_rows_ = {passphrase_label, passphrase_, region_label, region_};
  testnet_ = new QCheckBox(QStringLiteral("测试网/模拟盘"), form);
  grid->addWidget(testnet_, 6, 1);
  layout->addWidget(form);
  layout->addWidget(note_label(body,
                               // What protects the key here: the per-user key file of the platform layer.
                               QStringLiteral("API密钥加密后保存在本机，由当前用户的本地密钥文件（%1，仅本用户可读，"
                                              "不随数据目录复制）保护，且不写入AI日志。只授予合约读取和交易权限，"
                                              "务必关闭提现权限；首次建议使用测试网。")
                                   .arg(QString::fromStdString(platform::user_protection_key_path().string())),
                               "#f59e0b", 600));
  save_ = new QPushButton(QStringLiteral("保存并测试"), body);
  save_->setProperty("kind", "primary");
  connect(save_, &QPushButton::clicked, this, [this] { save_and_test(); });
  layout->addWidget(save_, 0, Qt::AlignLeft);
  result_ = note_label(body, QString(), "#9fb2ca", 600);
  result_->setObjectName(QStringLiteral("result_line"));
  layout->addWidget(result_);
  layout->addStretch(1);

  connect(exchange_, &QComboBox::currentTextChanged, this, [this] { exchange_changed(); });
  exchange_changed();
}

bool ExchangeAccountManager::okx_rows_shown() const { return !passphrase_->isHidden(); }

void ExchangeAccountManager::exchange_changed() {
  const bool okx = exchange_->currentText() == QStringLiteral("okx");
  if (!okx) passphrase_->clear();
  for (QWidget* widget : okx_rows_) widget->setVisible(okx);
}

void ExchangeAccountManager::add_row(const ExchangeAccount& account) {
  accounts_.push_back(account);
  rows_->addItem(q(row_text(account)));
}

void ExchangeAccountManager::select_all() {
  if (rows_->count() > 0) rows_->selectAll();
}

void ExchangeAccountManager::delete_selected() {
  std::vector<int> selected;
  for (int i = 0; i < rows_->count(); ++i) {
    if (rows_->item(i)->isSelected()) selected.push_back(i);
  }
  if (selected.empty()) {
    result_->setText(QStringLiteral("请先选择一个或多个账户。可按住 Ctrl/Shift 多选。"));
    return;
  }
  const Config& live = *settings_->deps().config;
  std::vector<std::string> in_use = {live.get(keys::pure_ai_exchange_account_id)};
  // A running exchange martingale needs its account's credentials for the ladders it owns.
  if (live.get(keys::martingale_venue) == VENUE_EXCHANGE) in_use.push_back(live.get(keys::martingale_exchange_account_id));
  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (int i : selected) {
    const ExchangeAccount& account = accounts_[static_cast<std::size_t>(i)];
    if (!account.account_id.empty() && std::find(in_use.begin(), in_use.end(), account.account_id) != in_use.end()) {
      result_->setText(QStringLiteral("所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除"));
      return;
    }
    ids.push_back(account.account_id);
    names.push_back(account.name);
  }
  QString shown;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) shown += (i == 0 ? QString() : QStringLiteral("、")) + q(names[i]);
  if (names.size() > 5) shown += QStringLiteral("等");
  if (!settings_->confirm(QStringLiteral("批量删除账户"),
                          QStringLiteral("确认删除 %1 个账户（%2）？本机加密凭据将一并删除。").arg(names.size()).arg(shown)))
    return;
  int removed = 0;
  try {
    const auto& store = settings_->deps().account_store;
    if (!store) throw RuntimeError("没有可用的账户存储");
    removed = store->delete_many(ids);
  } catch (const ExchangeAccountError& refusal) {
    result_->setText(q("删除失败：" + std::string(refusal.what())));  // the store's own Chinese words
    return;
  } catch (const std::exception& error) {
    if (const LoggerPtr& logger = settings_->deps().logger)
      logger->warn("Exchange accounts could not be deleted: {}", error.what());
    result_->setText(
        QStringLiteral("删除失败：交易所账户文件未能写入，账户没有删除。请确认数据目录和其中的 private "
                       "文件夹可写、磁盘空间充足，然后重试。"));
    return;
  }
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    delete rows_->takeItem(*it);
    accounts_.erase(accounts_.begin() + *it);
  }
  settings_->remove_trader_accounts(ids);
  result_->setText(QStringLiteral("已删除 %1 个账户。").arg(removed));
}

void ExchangeAccountManager::save_and_test() {
  if (testing_) return;
  const std::string exchange = exchange_->currentText().toStdString();
  const std::string name = s(name_->text());
  Json credentials{{"api_key", s(key_->text())}, {"api_secret", s(secret_->text())}, {"passphrase", s(passphrase_->text())}};
  if (exchange == "okx") credentials["api_region"] = region_->currentData().toString().toStdString();
  const bool testnet = testnet_->isChecked();
  auto refuse = [this](const char* reason) { result_->setText(QStringLiteral("保存/连接失败：") + QString::fromUtf8(reason)); };
  if (name.empty()) return refuse("账户名称不能为空");
  for (const ExchangeAccount& account : accounts_) {
    if (account.exchange == exchange && account.testnet == testnet && same_name(account.name, name))
      return refuse("同一交易所和环境下已存在同名账户，请更换账户名称或删除旧账户");
  }
  if (loose::text(credentials["api_key"]).empty() || loose::text(credentials["api_secret"]).empty() ||
      (exchange == "okx" && loose::text(credentials["passphrase"]).empty()))
    return refuse("请完整填写交易所API凭据");

  testing_ = true;
  save_->setEnabled(false);
  result_->setText(QStringLiteral("正在连接交易所并验证 API，请稍候；请勿重复点击……"));
  const ExchangeAccountRecord candidate{"", exchange, name, testnet, credentials};
  QPointer<ExchangeAccountManager> alive(this);
  auto factory = settings_->exchange_api_factory();
  auto post = settings_->deps().post;
  settings_->start_worker("exchange-account-validation", [=] {
    std::vector<std::string> symbols;
    std::string endpoint;
    std::string error;
    try {
      std::unique_ptr<ExchangeAPI> api = factory(candidate);
      auto budget = exchange_request_budget(*api, kAccountTestBudgetSeconds);
      endpoint = api->validate_credentials().endpoint;
      symbols = api->symbols();
      if (symbols.empty()) error = "未读取到可交易品种";
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    auto done = [=] {
      if (!alive) return;  // closed during the test: nothing is stored
      alive->finish_test(candidate, symbols, endpoint, error);
    };
    post_to_ui(post, done);
  });
}

void ExchangeAccountManager::finish_test(const ExchangeAccountRecord& candidate, const std::vector<std::string>& symbols,
                                         const std::string& endpoint, const std::string& error) {
  testing_ = false;
  save_->setEnabled(true);
  if (!error.empty()) {
    result_->setText(q("保存/连接失败：" + error));
    return;
  }
  ExchangeAccount stored{"", candidate.exchange, candidate.name, candidate.testnet};
  try {
    const auto& store = settings_->deps().account_store;
    if (!store) throw RuntimeError("没有可用的账户存储");
    stored.account_id = store->save(candidate.exchange, candidate.name, *candidate.credentials, candidate.testnet);
  } catch (const ExchangeAccountError& refusal) {
    result_->setText(q("保存失败：" + std::string(refusal.what())));  // the store's own Chinese words
    return;
  } catch (const std::exception& failure) {
    if (const LoggerPtr& logger = settings_->deps().logger)
      logger->warn("Exchange account could not be saved: {}", failure.what());
    result_->setText(
        QStringLiteral("保存失败：交易所账户文件未能写入，账户没有保存。请确认数据目录和其中的 private "
                       "文件夹可写、磁盘空间充足，然后重试。"));
    return;
  }
  settings_->add_trader_account(stored);
  add_row(stored);
  settings_->set_symbol_catalog(symbols);
  result_->setText(q("API鉴权和账户读取成功，读取到" + std::to_string(symbols.size()) + "个永续品种（" + endpoint +
                     "）。该账户已自动选中，请选择交易品种后保存。"));
}

// ---- SettingsWindow -----------------------------------------------------------------------------------

void SettingsWindow::manage_exchange_accounts() {
  if (account_manager_) {
    account_manager_->raise();
    account_manager_->activateWindow();
    return;
  }
  account_manager_ = new ExchangeAccountManager(this);
  account_manager_->show();
}

void SettingsWindow::demo_exchange_trade() {
  const QString title = QStringLiteral("模拟盘测试");
  std::shared_ptr<TradingEngine> engine = deps_.exchange_engine;
  std::shared_ptr<ExchangeAccountStore> store = deps_.account_store;
  const bool exchange_saved = deps_.config->get(keys::pure_ai_venue) == VENUE_EXCHANGE;
  QPointer<SettingsWindow> alive(this);
  auto post = deps_.post;
  // The engine's state and the store are read off the UI thread.
  start_worker("exchange-demo-check", [=] {
    bool isolated = false;
    bool testnet = false;
    try {
      if (engine) {
        const EngineState state = engine->engine_state();
        isolated = loose::truthy(loose::member(state.attributes, "isolated"));
        const std::string account_id = loose::text(loose::member(state.attributes, "account_id"));
        if (store && !account_id.empty()) {
          if (auto account = store->get(account_id)) testnet = account->testnet;
        }
      }
    } catch (...) {
      isolated = false;
    }
    auto done = [=] {
      if (!alive) return;
      if (!exchange_saved || !engine || !isolated) {
        alive->show_box(QMessageBox::Information, title, QStringLiteral("请先保存币圈场所、纯Qorv和模拟盘账户设置。"));
        return;
      }
      if (!testnet) {
        alive->show_box(QMessageBox::Information, title, QStringLiteral("仅支持测试网/模拟盘；实盘不会发送测试订单。"));
        return;
      }
      if (!alive->confirm(
              QStringLiteral("模拟盘单次下单测试"),
              QStringLiteral("将向已保存的模拟盘账户和品种立即尝试发送一笔做多测试订单，按当前仓位预算，核验止损及限价止盈。"
                             "优先使用市价；关闭市价时使用IOC限价，可能未成交。这是执行测试，不经过AI选单或置信度判断，"
                             "但仍检查交易时段、资金风险和入场类型开关。测试仅执行一次、不重复追单，之后按设置运行M15或H1 "
                             "Qorv策略。继续？")))
        return;
      auto show_error = alive->deps().show_main_error;
      auto post_again = alive->deps().post;
      alive->start_worker("exchange-demo-smoke-test", [=] {
        try {
          if (auto* demo = capability<DemoSmokeTest>(engine.get())) demo->start_demo_smoke_test();
        } catch (const std::exception& error) {
          const QString text = QString::fromStdString(error.what());
          auto report = [=] {
            if (show_error) {
              show_error(title, text);
            } else if (alive) {
              alive->show_box(QMessageBox::Critical, title, text);
            }
          };
          post_to_ui(post_again, report);
        }
      });
    };
    post_to_ui(post, done);
  });
}

}  // namespace brightloom::ui
