#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"
#include "support/captured_log.h"
#include "support/fake_binance_futures.h"
#include "support/fake_bridge_service.h"
#include "support/fake_clock.h"
#include "support/fake_engines.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"
#include "support/temp_dir.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"
#include "ui/settings_accounts.h"
#include "ui/settings_window.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using testing::FakeBinanceFutures;
using testing::FakeOkxSwap;

// One call of the show_box hook; the icon is not kept.
struct Box {
  QString title;
  QString text;
};

// Holds the client factory for the accounts named in `held` until the test releases them.
class FactoryGate {
 public:
  // Call this before the action that starts the worker: a pass() that has already returned is not
  // affected.
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  // Every waiter wakes and checks its own name again, so releasing "A" leaves a worker for "B"
  // waiting if "B" is held.
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Runs on the worker thread and returns at once for a name that is not held. The wait gives up
  // the mutex while it sleeps, so the UI thread can still call hold and release.
  void pass(const std::string& name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_.contains(name); });
  }

 private:
  // Guards held_, which the test thread changes and the workers read.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
};

class SettingsExchangeTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  FakeBinanceFutures binance{1};
  FakeOkxSwap okx{1};
  testing::FakeClock clock{1700000000.0};
  RateLimitTable limits;
  // Shared, because the client factory keeps its own copy.
  std::shared_ptr<FactoryGate> gate = std::make_shared<FactoryGate>();
  std::shared_ptr<Config> config = std::make_shared<Config>(Config::defaults(tmp.path()));
  std::shared_ptr<ExchangeAccountStore> store = std::make_shared<ExchangeAccountStore>(tmp.path());
  // The engine, the save function and the logger are copied into the window by open(), so a test
  // must set them before it opens the window. They are empty by default.
  std::shared_ptr<TradingEngine> exchange_engine;
  std::function<SaveOutcome(const SettingsSaveInput&)> save;
  LoggerPtr logger;
  std::optional<testing::CapturedLog> store_log;
  std::vector<Box> boxes;
  std::vector<QString> messages;
  std::vector<QString> questions;
  // What the confirm hook returns; the question is recorded whichever way it is answered.
  bool answer = true;
  // Counts workers that have started and not yet finished. Shared, because a detached thread still
  // holds its copy for a moment after it has counted itself out.
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  // Turns null by itself when the window is deleted, whether by the test or by the window closing
  // itself after a save.
  QPointer<SettingsWindow> window;

  // The Qt application must exist before a widget is made. The venues get catalogues of different
  // length, three symbols on OKX and two on Binance, so a message with the count tells which load
  // arrived.
  void SetUp() override {
    testing::qt_app();
    okx.add_instrument("SOL-USDT-SWAP");
    binance.set_symbols(Json::array({testing::binance_symbol_row("BTCUSDT"), testing::binance_symbol_row("SOLUSDT")}));
  }
  // The gate opens first, as a held worker would never finish and the count could not reach zero.
  // The loop is pumped during the wait so that callbacks the workers queue can run while the
  // window and the fakes still exist. Deleting the window last does nothing if it is already gone.
  void TearDown() override {
    gate->release_all();
    testing::pump_until([this] { return *running == 0; });
    testing::close_boxes();
    delete window.data();
  }

  // Writes straight to the store without asking the venue, and returns the new account's id.
  std::string binance_account(const std::string& name, bool testnet = false) {
    return store->save("binance", name,
                       Json{{"api_key", FakeBinanceFutures::kApiKey},
                            {"api_secret", FakeBinanceFutures::kSecret},
                            {"passphrase", ""}},
                       testnet);
  }
  std::string okx_account(const std::string& name) {
    return store->save("okx", name,
                       Json{{"api_key", FakeOkxSwap::kApiKey},
                            {"api_secret", FakeOkxSwap::kSecret},
                            {"passphrase", FakeOkxSwap::kPassphrase},
                            {"api_region", "global"}});
  }

  SettingsWindow& open() {
    SettingsWindowDeps deps;
    deps.config = config;
    deps.accounts = store->list();
    deps.install_root = tmp.path() / "install";
    deps.account_store = store;
    deps.exchange_engine = exchange_engine;
    deps.save = save;
    deps.logger = logger;
    deps.make_exchange_api = [this, gate = gate](const ExchangeAccountRecord& account) {
      gate->pass(account.name);
      BinanceFuturesOptions b = binance.client_options(&clock, &limits);
      b.testnet_base_url = binance.base_url(0);
      return std::unique_ptr<ExchangeAPI>(create_exchange_api(account, okx.client_options(&clock, &limits), b));
    };
    deps.post = [](std::function<void()> callback) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
      return true;
    };
    deps.start_worker = [running = running](const std::string&, std::function<void()> work) {
      ++*running;
      std::thread([work = std::move(work), running] {
        work();
        --*running;
      }).detach();
    };
    deps.show_box = [this](QMessageBox::Icon, const QString& title, const QString& text, QWidget*) {
      boxes.push_back({title, text});
    };
    deps.set_message = [this](const QString& text) { messages.push_back(text); };
    deps.confirm = [this](const QString&, const QString& text) {
      questions.push_back(text);
      return answer;
    };
    window = new SettingsWindow(std::move(deps), nullptr);
    return *window;
  }
  void choose_account(SettingsWindow& w, const std::string& key, const std::string& label) {
    w.list(key)->setCurrentText(QString::fromStdString(label));
  }
  bool message_shown(const QString& text) {
    return testing::pump_until([&] { return !messages.empty() && messages.back() == text; });
  }
  bool idle() {
    return testing::pump_until([&] { return *running == 0; }) && (testing::pump_for(std::chrono::milliseconds(20)), true);
  }
  ExchangeAccountManager& manager(SettingsWindow& w) {
    w.manage_exchange_accounts();
    return *w.account_manager();
  }
  // The manager of a window whose account store cannot write its file, the log captured.
  ExchangeAccountManager& manager_with_unwritable_store() {
    fs::create_directories(tmp.path() / "private" / "exchange_accounts.tmp" / "in-the-way");
    store_log.emplace();
    logger = store_log->logger();
    return manager(open());
  }
  void fill(ExchangeAccountManager& m, const QString& exchange, const QString& name, bool testnet = false) {
    m.exchange_box()->setCurrentText(exchange);
    m.name_field()->setText(name);
    const bool is_okx = exchange == "okx";
    m.key_field()->setText(is_okx ? QString(FakeOkxSwap::kApiKey.data()) : QString(FakeBinanceFutures::kApiKey.data()));
    m.secret_field()->setText(is_okx ? QString(FakeOkxSwap::kSecret.data()) : QString(FakeBinanceFutures::kSecret.data()));
    if (is_okx) m.passphrase_field()->setText(FakeOkxSwap::kPassphrase.data());
    m.testnet_box()->setChecked(testnet);
  }
};

// ---- Catalogues ------------------------------------------------------------------------------------

TEST_F(SettingsExchangeTest, OnlyTheNewestCatalogueLoadReachesTheWindow) {
  binance_account("A");
  okx_account("B");
  SettingsWindow& w = open();
  EXPECT_TRUE(w.trader_catalogue().symbols.empty());  // opening loads nothing
  // Account A starts first but finishes last. B's three symbols arrive meanwhile, and A's two must
  // then not replace them.
  gate->hold("A");
  choose_account(w, "pure_ai_exchange_account_id", "A · BINANCE");
  EXPECT_EQ(messages.back(), "正在后台读取交易所品种");
  choose_account(w, "pure_ai_exchange_account_id", "B · OKX");
  ASSERT_TRUE(message_shown("已读取 3 个交易所品种"));
  gate->release("A");
  // Without this wait the checks below could pass simply because A's result had not arrived yet.
  ASSERT_TRUE(idle());
  EXPECT_EQ(w.trader_catalogue().symbols,
            (std::vector<std::string>{"BTC-USDT-SWAP", "ETH-USDT-SWAP", "SOL-USDT-SWAP"}));
  EXPECT_EQ(messages.back(), "已读取 3 个交易所品种");
  // The short name is resolved against the loaded catalogue: here the OKX form, and SOLUSDT once
  // the Binance catalogue is in place below.
  EXPECT_EQ(w.resolve_exchange_symbol("sol"), "SOL-USDT-SWAP");

  // Clearing the picker while a load runs empties the catalogue and drops the late result.
  gate->hold("A");
  choose_account(w, "pure_ai_exchange_account_id", "A · BINANCE");
  // Row 0 is the empty entry, which stands for no account.
  w.list("pure_ai_exchange_account_id")->setCurrentIndex(0);
  EXPECT_TRUE(w.trader_catalogue().symbols.empty());
  gate->release("A");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(w.trader_catalogue().symbols.empty());
  EXPECT_EQ(w.form().text("pure_ai_exchange_account_id"), "");

  // A failed load leaves the catalogue as it was.
  choose_account(w, "pure_ai_exchange_account_id", "A · BINANCE");
  ASSERT_TRUE(message_shown("已读取 2 个交易所品种"));
  EXPECT_EQ(w.resolve_exchange_symbol("sol"), "SOLUSDT");
  testing::FakeResponse unavailable;
  unavailable.status = 503;
  unavailable.body = "{}";
  binance.add_fault("/fapi/v1/exchangeInfo", unavailable, std::nullopt, -1);
  w.refresh_exchange_symbols();
  // Waits for the prefix and then compares the whole text, so wrong details show up as a clear
  // mismatch and not as a timeout.
  ASSERT_TRUE(testing::pump_until([&] { return messages.back().startsWith("读取交易所品种失败："); }));
  // What happened, in Chinese; the venue's own answer is for the log.
  EXPECT_EQ(messages.back(), "读取交易所品种失败：HTTP服务错误（详情已写入日志）");
  EXPECT_EQ(w.trader_catalogue().symbols, (std::vector<std::string>{"BTCUSDT", "SOLUSDT"}));
}

TEST_F(SettingsExchangeTest, ALoadThatReturnsAfterTheWindowClosedIsDropped) {
  binance_account("A");
  SettingsWindow& w = open();
  gate->hold("A");
  choose_account(w, "pure_ai_exchange_account_id", "A · BINANCE");
  // The worker is still in the gate here. Its result is delivered after the window is gone, so the
  // "loading" message must stay the last one.
  delete window.data();
  gate->release("A");
  ASSERT_TRUE(idle());
  EXPECT_EQ(messages.back(), "正在后台读取交易所品种");
}

TEST_F(SettingsExchangeTest, TraderFilterMapsAliasesAndOpensTheListButTheMartingaleFilterDoesNot) {
  binance_account("A");
  SettingsWindow& w = open();
  w.show();
  choose_account(w, "pure_ai_exchange_account_id", "A · BINANCE");
  ASSERT_TRUE(message_shown("已读取 2 个交易所品种"));
  QComboBox* box = w.list("pure_ai_exchange_symbol");
  // The alias for Bitcoin must leave one row, BTCUSDT, while the text the user typed stays in the
  // edit field although the rows under it were replaced.
  box->setEditText(QStringLiteral("比特币"));
  w.filter_exchange_symbols();
  ASSERT_EQ(box->count(), 1);
  EXPECT_EQ(box->itemText(0), "BTCUSDT");
  EXPECT_EQ(box->currentText(), "比特币");
  EXPECT_TRUE(testing::pump_until([&] { return box->view()->isVisible(); }));
  box->hidePopup();

  // Four entries give two rows: "btcusdt" and "BTCUSDT" count as one symbol, and the empty string
  // is dropped.
  w.set_mart_symbol_catalog({"btcusdt", "ETHUSDT", "BTCUSDT", ""});
  QComboBox* mart = w.list("martingale_exchange_symbol");
  EXPECT_EQ(mart->count(), 2);
  // This filter matches the typed text itself and knows no aliases, so the same word leaves no
  // row. The next one, " eth", shows that spaces and letter case are ignored.
  mart->setEditText(QStringLiteral("比特币"));
  w.filter_mart_symbols();
  EXPECT_EQ(mart->count(), 0);
  mart->setEditText(QStringLiteral(" eth"));
  w.filter_mart_symbols();
  ASSERT_EQ(mart->count(), 1);
  EXPECT_EQ(mart->itemText(0), "ETHUSDT");
  // Gives a popup the time to open before the test claims that none did.
  testing::pump_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(mart->view()->isVisible());
}

// ---- The account manager ---------------------------------------------------------------------------

TEST_F(SettingsExchangeTest, SaveAndTestChecksTheFormThenTheVenueThenStores) {
  // The stored name matters below: "MAIN" on the live network must collide with this "Main".
  binance_account("Main");
  SettingsWindow& w = open();
  ExchangeAccountManager& m = manager(w);
  EXPECT_EQ(m.windowTitle(), "交易所账户管理");
  EXPECT_EQ(m.size(), QSize(680, 720));

  fill(m, "okx", "Okx main");
  // An empty passphrase makes the OKX form incomplete. The refusal must come before the venue is
  // asked, hence the check that no request was sent.
  m.passphrase_field()->clear();
  EXPECT_TRUE(m.okx_rows_shown());
  m.save_and_test();
  EXPECT_EQ(m.result_line()->text(), "保存/连接失败：请完整填写交易所API凭据");
  EXPECT_TRUE(okx.requests().empty());
  m.passphrase_field()->setText("x");
  // Switching the exchange drops the typed passphrase and hides the OKX rows, so it cannot be
  // saved with a Binance account.
  m.exchange_box()->setCurrentText("binance");
  EXPECT_EQ(m.passphrase_field()->text(), "");
  EXPECT_FALSE(m.okx_rows_shown());

  // Names are compared without regard to case, within one exchange and one environment.
  fill(m, "binance", "MAIN");
  m.save_and_test();
  EXPECT_EQ(m.result_line()->text(), "保存/连接失败：同一交易所和环境下已存在同名账户，请更换账户名称或删除旧账户");
  m.name_field()->clear();
  m.save_and_test();
  EXPECT_EQ(m.result_line()->text(), "保存/连接失败：账户名称不能为空");
  EXPECT_TRUE(binance.requests().empty());

  // The same name on the test network is another account.
  fill(m, "binance", "MAIN", true);
  m.save_and_test();
  // True as soon as save_and_test returns, because the venue is asked on a worker. The disabled
  // button keeps a second test from starting meanwhile.
  EXPECT_TRUE(m.testing());
  EXPECT_FALSE(m.save_button()->isEnabled());
  EXPECT_EQ(m.result_line()->text(), "正在连接交易所并验证 API，请稍候；请勿重复点击……");
  ASSERT_TRUE(testing::pump_until([&] { return !m.testing(); }));
  EXPECT_EQ(m.result_line()->text(),
            QString("API鉴权和账户读取成功，读取到2个永续品种（%1）。该账户已自动选中，请选择交易品种后保存。")
                .arg(QString::fromStdString(binance.base_url(0))));
  ASSERT_EQ(store->list().size(), 2u);
  const ExchangeAccount added = store->list().back();
  EXPECT_TRUE(added.testnet);
  // A successful test also selects the new account in the window's form and fills the catalogue
  // from it.
  EXPECT_EQ(w.form().text("pure_ai_exchange_account_id"), added.account_id);
  EXPECT_EQ(w.list("pure_ai_exchange_account_id")->currentText(), "MAIN · BINANCE");
  EXPECT_EQ(w.trader_catalogue().symbols, (std::vector<std::string>{"BTCUSDT", "SOLUSDT"}));
  EXPECT_EQ(m.account_rows()->count(), 2);
  EXPECT_EQ(m.account_rows()->item(1)->text(), "MAIN · BINANCE · 测试网");
  EXPECT_EQ(m.name_field()->text(), "MAIN");  // the fields keep their content
  EXPECT_EQ(config->get(keys::pure_ai_exchange_account_id), "");  // nothing live until the save

  // A venue refusal is shown and stores nothing.
  fill(m, "binance", "Other");
  // A wrong but non-empty secret passes the form's checks, so the refusal comes from the venue.
  // Only the prefix of the message is compared.
  m.secret_field()->setText("wrong");
  m.save_and_test();
  ASSERT_TRUE(testing::pump_until([&] { return !m.testing(); }));
  EXPECT_TRUE(m.result_line()->text().startsWith("保存/连接失败：")) << m.result_line()->text().toStdString();
  EXPECT_EQ(store->list().size(), 2u);
}

// A store that cannot write its file: Chinese words in the manager, the library's in the log.
TEST_F(SettingsExchangeTest, AnAccountThatCannotBeStoredIsWordedInChinese) {
  binance_account("Main");
  ExchangeAccountManager& m = manager_with_unwritable_store();
  fill(m, "binance", "Second", true);
  m.save_and_test();
  ASSERT_TRUE(testing::pump_until([&] { return !m.testing(); }));
  // The credentials are good and the venue accepts them, so what fails is the write. That is why
  // the text starts with 保存失败 and not with the 保存/连接失败 of a refused form or venue.
  EXPECT_EQ(m.result_line()->text(),
            "保存失败：交易所账户文件未能写入，账户没有保存。请确认数据目录和其中的 private 文件夹可写、磁盘空间充足，然后重试。");
  EXPECT_TRUE(store_log->contains("Exchange account could not be saved"));
  EXPECT_EQ(store->list().size(), 1u);
}

// The same for a deletion: the manager says what failed and what to do, the log keeps the words.
TEST_F(SettingsExchangeTest, AnAccountThatCannotBeDeletedIsWordedInChinese) {
  binance_account("Main");
  binance_account("Other");
  ExchangeAccountManager& m = manager_with_unwritable_store();
  // Row 1 is "Other". Neither account is in use in the config, so the deletion gets past that
  // check and fails at the write.
  m.account_rows()->item(1)->setSelected(true);
  answer = true;
  m.delete_selected();
  EXPECT_EQ(m.result_line()->text(),
            "删除失败：交易所账户文件未能写入，账户没有删除。请确认数据目录和其中的 private 文件夹可写、磁盘空间充足，然后重试。");
  EXPECT_TRUE(store_log->contains("Exchange accounts could not be deleted"));
  EXPECT_EQ(store->list().size(), 2u);
  // The rows must still show both accounts, matching what the store holds.
  EXPECT_EQ(m.account_rows()->count(), 2);
}

TEST_F(SettingsExchangeTest, ClosingTheManagerDuringItsTestStoresNothing) {
  SettingsWindow& w = open();
  ExchangeAccountManager& m = manager(w);
  fill(m, "binance", "Late");
  // Keeps the test of the new account unfinished while the manager is closed.
  gate->hold("Late");
  m.save_and_test();
  m.close();
  // Lets the event loop finish the closing, after which the window no longer has a manager.
  testing::pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.account_manager(), nullptr);
  // The credentials are valid, so the venue test can succeed now; the closed manager alone is why
  // the store must stay empty.
  gate->release("Late");
  ASSERT_TRUE(idle());
  EXPECT_TRUE(store->list().empty());
}

TEST_F(SettingsExchangeTest, DeletingNamesFiveAccountsAndProtectsTheAccountsInUse) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 8; ++i) ids.push_back(binance_account("Acc" + std::to_string(i)));
  // The ids count from zero: ids[7] is Acc8, used by the trader, and ids[6] is Acc7, used by the
  // martingale. An account counts as in use while its venue is set to "exchange".
  config->set(keys::pure_ai_exchange_account_id, ids[7]);
  config->set(keys::martingale_venue, "exchange");
  config->set(keys::martingale_exchange_account_id, ids[6]);
  config->set(keys::pure_ai_venue, "exchange");
  SettingsWindow& w = open();
  ExchangeAccountManager& m = manager(w);
  m.delete_selected();
  EXPECT_EQ(m.result_line()->text(), "请先选择一个或多个账户。可按住 Ctrl/Shift 多选。");

  // Each account in use is tried alone, so each must be refused for its own reason. No question
  // may be asked: the list of questions holds just one entry after the later, allowed attempt.
  for (int row : {7, 6}) {
    m.account_rows()->clearSelection();
    m.account_rows()->item(row)->setSelected(true);
    m.delete_selected();
    EXPECT_EQ(m.result_line()->text(), "所选账户中包含当前设置正在使用的账户，请先切换并保存后再删除") << row;
  }
  m.select_all();
  EXPECT_EQ(m.account_rows()->selectedItems().size(), 8);
  // Eight rows less the two in use leave six. The question names the first five and ends the list
  // with 等.
  for (int row : {6, 7}) m.account_rows()->item(row)->setSelected(false);
  // Declining must leave all eight accounts in the store.
  answer = false;
  m.delete_selected();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], "确认删除 6 个账户（Acc1、Acc2、Acc3、Acc4、Acc5等）？本机加密凭据将一并删除。");
  EXPECT_EQ(store->list().size(), 8u);

  // The martingale account is free while the martingale trades on MT5.
  config->set(keys::martingale_venue, "mt5");
  // The six rows are still selected after the declined question, so adding Acc7 makes seven.
  m.account_rows()->item(6)->setSelected(true);
  answer = true;
  m.delete_selected();
  EXPECT_EQ(questions.back(), "确认删除 7 个账户（Acc1、Acc2、Acc3、Acc4、Acc5等）？本机加密凭据将一并删除。");
  EXPECT_EQ(m.result_line()->text(), "已删除 7 个账户。");
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(m.account_rows()->count(), 1);
  EXPECT_EQ(m.account_rows()->item(0)->text(), "Acc8 · BINANCE · 正式环境");
  ASSERT_EQ(w.trader_accounts().size(), 1u);
  EXPECT_EQ(w.list("pure_ai_exchange_account_id")->count(), 2);  // the empty row and Acc8
}

TEST_F(SettingsExchangeTest, DeletingTheShownTraderAccountClearsThePicker) {
  const std::string shown = binance_account("Shown");
  binance_account("Other");
  SettingsWindow& w = open();
  choose_account(w, "pure_ai_exchange_account_id", "Shown · BINANCE");
  ASSERT_TRUE(message_shown("已读取 2 个交易所品种"));
  ExchangeAccountManager& m = manager(w);
  // The account is picked in the window but not saved in the config, so it is not protected.
  // Deleting it must clear the picker, the form value and the catalogue together.
  m.account_rows()->item(0)->setSelected(true);
  m.delete_selected();
  EXPECT_EQ(m.result_line()->text(), "已删除 1 个账户。");
  EXPECT_EQ(w.list("pure_ai_exchange_account_id")->currentText(), "");
  EXPECT_EQ(w.form().text("pure_ai_exchange_account_id"), "");
  EXPECT_TRUE(w.trader_catalogue().symbols.empty());
}

TEST_F(SettingsExchangeTest, TheAccountManagerLooksRendered) {
  binance_account("Binance主账户", true);
  SettingsWindow& w = open();
  ExchangeAccountManager& m = manager(w);
  m.show();
  // Gives the window time to lay out and paint before its picture is examined.
  testing::pump_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testing::looks_rendered(m, QSize(680, 720), {QColor("#07111f"), QColor("#0d1b2e")}));
  EXPECT_TRUE(testing::renders_chinese(m));
}

// ---- Demo trade and STOP line ----------------------------------------------------------------------

TEST_F(SettingsExchangeTest, DemoTradeRunsOnlyOnATestNetAccountOfTheIsolatedEngine) {
  const std::string live_id = binance_account("Live");
  const std::string test_id = binance_account("Demo", true);
  auto engine = std::make_shared<testing::FakeExchangeTrader>(*config);
  // Set before open(), which copies it; the typed pointer stays here so the test can script the
  // engine and count its calls.
  exchange_engine = engine;
  SettingsWindow& w = open();
  // The config does not yet name the exchange as the trader's venue, so the window asks for the
  // settings to be saved first.
  w.demo_exchange_trade();
  ASSERT_TRUE(testing::pump_until([&] { return !boxes.empty(); }));
  EXPECT_EQ(boxes.back().text, "请先保存币圈场所、纯Qorv和模拟盘账户设置。");

  config->set(keys::pure_ai_venue, "exchange");
  // The engine's account id decides. With the live account the trade is refused in a box and the
  // user is not even asked to confirm.
  engine->set_attributes(Json{{"isolated", true}, {"account_id", live_id}});
  w.demo_exchange_trade();
  ASSERT_TRUE(testing::pump_until([&] { return boxes.size() == 2; }));
  EXPECT_EQ(boxes.back().title, "模拟盘测试");
  EXPECT_EQ(boxes.back().text, "仅支持测试网/模拟盘；实盘不会发送测试订单。");
  EXPECT_TRUE(questions.empty());

  // Only the account changes; the isolated flag set above is meant to stay.
  engine->set_attributes(Json{{"account_id", test_id}});
  w.demo_exchange_trade();
  ASSERT_TRUE(testing::pump_until([&] { return engine->count("start_demo_smoke_test") == 1; }));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].endsWith("测试仅执行一次、不重复追单，之后按设置运行M15或H1 Qorv策略。继续？"));
  EXPECT_EQ(engine->count("start_demo_smoke_test"), 1u);

  // An error raised by the engine is shown to the user in its own words.
  engine->fail("start_demo_smoke_test", "模拟盘测试已在进行");
  w.demo_exchange_trade();
  ASSERT_TRUE(testing::pump_until([&] { return boxes.size() == 3; }));
  EXPECT_EQ(boxes.back().text, "模拟盘测试已在进行");
}

TEST_F(SettingsExchangeTest, StopLineFollowsTheSwitchesAtOnce) {
  SettingsWindow& w = open();
  // The venue is set first because it decides which wording the line uses.
  w.list("pure_ai_venue")->setCurrentText("MT5经纪商");
  QLabel* line = w.stop_status_line();
  w.check("pure_ai_disable_stop")->setChecked(false);
  w.check("pure_ai_stop_allow_high_volatility")->setChecked(false);
  EXPECT_EQ(line->text(), "STOP执行状态：允许（现有风险检查仍然有效）");
  w.check("pure_ai_disable_stop")->setChecked(true);
  EXPECT_EQ(line->text(), "STOP执行状态：已关闭");
  w.check("pure_ai_stop_allow_high_volatility")->setChecked(true);
  // No terminal: the market read on its worker finds no evidence.
  ASSERT_TRUE(testing::pump_until([&] { return line->text() == "STOP执行状态：已关闭，等待有效行情"; }));
  // The text must change at once, although the MT5 market read may still be under way. It is
  // checked again after idle() so that a late result cannot put the MT5 wording back.
  w.list("pure_ai_venue")->setCurrentText("币圈交易所");
  EXPECT_EQ(line->text(), "STOP执行状态：仅高波动时允许，以提交前的交易所行情确认为准");
  ASSERT_TRUE(idle());
  EXPECT_EQ(line->text(), "STOP执行状态：仅高波动时允许，以提交前的交易所行情确认为准");
  w.list("ai_provider_mode")->setCurrentText("纯 Qorv");
  EXPECT_TRUE(line->text().startsWith("纯Qorv交易所：至少M15结构，H1/H4方向优先；类型开关只控制执行。STOP：仅新鲜行情确认高波动时允许。"));
  EXPECT_NE(w.findChild<QObject*>("stop_status_poll"), nullptr);
}

TEST_F(SettingsExchangeTest, BudgetControlsFollowTheSizingMode) {
  SettingsWindow& w = open();
  // The boxes show Chinese labels while the form returns the stored codes, so 固定金额 is read back as
  // "fixed_amount".
  w.list("pure_ai_sizing_mode")->setCurrentText("自动仓位");
  w.list("pure_ai_auto_budget_mode")->setCurrentText("固定金额");
  w.list("pure_ai_risk_scope")->setCurrentText("每笔订单独立预算");
  EXPECT_EQ(w.form().text("pure_ai_auto_budget_mode"), "fixed_amount");
  EXPECT_EQ(w.form().text("pure_ai_risk_scope"), "per_order");
  EXPECT_TRUE(w.field("pure_ai_risk_amount")->isEnabled());
  // A fixed position size uses no budget, so the budget mode, the risk scope and the amount are
  // all switched off.
  w.list("pure_ai_sizing_mode")->setCurrentText("固定仓位");
  EXPECT_FALSE(w.list("pure_ai_auto_budget_mode")->isEnabled());
  EXPECT_FALSE(w.list("pure_ai_risk_scope")->isEnabled());
  EXPECT_FALSE(w.field("pure_ai_risk_amount")->isEnabled());
}

// ---- The save on its worker ------------------------------------------------------------------------

TEST_F(SettingsExchangeTest, TheSaveRunsOnItsWorkerWhileTheWindowKeepsRunning) {
  testing::FakeMt5 mt5;
  const fs::path root = mt5.temp.path() / "root";
  testing::FakeEngineSet engines(mt5, root);
  fs::create_directories(mt5.data_dir / "config");
  fs::create_directories(mt5.data_dir / "MQL5");
  engines.config.set(keys::mt5_data_dir, mt5.data_dir.string());
  engines.config.set(keys::trading_end_hour_beijing, 3);
  testing::write_file(root / "config.json", "{}");
  testing::CapturedLog log;
  *config = engines.config;
  // The save works on the engines' config, not on the fixture's copy that the window shows, so the
  // stored result is read from engines.config at the end. The lambda refers to this test's locals,
  // so they must outlive the worker.
  save = [&](const SettingsSaveInput& input) {
    SettingsSaveServices services;
    services.config = &engines.config;
    services.root = root;
    services.engines.exchange = &engines.exchange;
    services.engines.pure_ai = &engines.pure_ai;
    services.bridge = mt5.bridge.get();
    services.logger = log.logger();
    return save_settings(input, services);
  };
  SettingsWindow& w = open();
  w.set_text("model", "m-1");
  w.set_text("base_url", "https://api.example.test");
  w.set_text("api_key", "sk-1");

  // "inf" is refused for not being finite. The reason goes to the status line, and the save button
  // is free again for another try.
  w.set_text("max_volume", "inf");
  w.guarded_save_settings();
  ASSERT_TRUE(testing::pump_until([&] { return !boxes.empty(); }));
  EXPECT_EQ(boxes.back().title, "设置未保存");
  EXPECT_EQ(w.status_line()->text(), "最大单笔手数：必须是有限数字");
  EXPECT_TRUE(w.save_button()->isEnabled());

  w.set_text("max_volume", "0.5");
  // Stops the save inside the engine's reconfigure, so the state during a save can be looked at
  // for as long as needed.
  auto held = engines.exchange.hold("reconfigure");
  w.guarded_save_settings();
  EXPECT_TRUE(w.saving());
  EXPECT_EQ(w.status_line()->text(), "正在保存设置…");
  EXPECT_FALSE(w.save_button()->isEnabled());
  EXPECT_FALSE(w.button("取消")->isEnabled());
  // From here on the worker is known to be inside the engine call.
  ASSERT_TRUE(held->wait_entered());
  bool ticked = false;
  // The timer can fire only if the event loop turns, which shows that the held save does not block
  // the UI thread.
  QTimer::singleShot(10, [&] { ticked = true; });
  EXPECT_TRUE(testing::pump_until([&] { return ticked; }));  // the UI thread keeps running
  EXPECT_EQ(w.status_line()->text(), "正在保存设置…");
  held->release();
  // The window closes itself after a successful save, which turns the pointer null.
  ASSERT_TRUE(testing::pump_until([&] { return window.isNull(); }));
  EXPECT_EQ(boxes.back().title, "保存成功");
  EXPECT_EQ(messages.back(), "设置已保存：XAUUSDc / USC / 安全退出目标 -10");
  EXPECT_EQ(engines.config.get(keys::max_single_position_volume_safe_exit), 0.5);
  // The worker must be done before the engines, the log and the fake terminal it refers to go out
  // of scope.
  ASSERT_TRUE(idle());
}

// The main window over fake engines with a trading window that a save accepts.
class SettingsSaveInTheApp : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, so this line makes the Qt application exist
  // before FakeApp is constructed. The comma expression only supplies a value to store.
  bool qt_ready = (testing::qt_app(), true);
  testing::FakeApp fake{Json{{"trading_end_hour_beijing", 3}}};
  // Comes after fake because its path lies in fake's temporary directory; it is also undone before
  // that directory goes away.
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (fake.tmp.path() / "xdg").c_str()};
};

// The main window's settings, filled so that a save passes, with the currency changed to USD.
QPointer<SettingsWindow> open_filled_settings(App& app) {
  // Returns a null pointer if no settings window came up, so callers assert on it before use. The
  // currency is typed in lower case and must be stored as "USD".
  app._open_settings();
  QPointer<SettingsWindow> w = app.settings_window;
  if (w) {
    w->set_text("model", "m-1");
    w->set_text("base_url", "https://api.example.test");
    w->set_text("api_key", "sk-1");
    w->set_text("currency", "usd");
  }
  return w;
}

// The main window hands the save its live settings, engines and message line.
TEST_F(SettingsSaveInTheApp, SavesThroughTheWindowsEnginesAndClosesAfterTheBox) {
  App& app = fake.start();
  QPointer<SettingsWindow> w = open_filled_settings(app);
  ASSERT_TRUE(w);
  w->guarded_save_settings();
  // The box is found by its title among the open ones, since here it is the app's own box and not
  // a recording hook.
  ASSERT_TRUE(testing::pump_until([] { return !testing::boxes_titled("保存成功").empty(); }));
  EXPECT_EQ(fake.var("message"), "设置已保存：XAUUSDc / USD / 安全退出目标 -10");
  EXPECT_EQ(fake.engines().config->get(keys::account_currency), "USD");
  // Each engine must have been reached exactly once by the one save.
  EXPECT_EQ(fake.engines().martingale->count("set_ai4_enabled"), 1u);
  EXPECT_EQ(fake.engines().exchange->count("reconfigure"), 1u);
  // The window stays as long as the box is open and goes away once the box is closed.
  EXPECT_TRUE(w);
  testing::close_boxes();
  ASSERT_TRUE(testing::pump_until([&] { return w.isNull(); }));
  EXPECT_TRUE(fake.settle());
}

// The main window may close while a save is still reconfiguring the engines: the save ends on
// the core it holds and no longer calls into the window (its hybrid sync or its Telegram bot).
TEST_F(SettingsSaveInTheApp, ASaveThatEndsAfterTheMainWindowIsGoneLeavesTheWindowAlone) {
  // The held save outlives the destructor's wait, which need not be long here.
  fake.parts.exit_worker_wait = std::chrono::milliseconds(50);
  App& app = fake.start();
  QPointer<SettingsWindow> w = open_filled_settings(app);
  ASSERT_TRUE(w);
  // Holding the pointer keeps this config alive after the app is deleted, so it can still be read
  // at the end.
  const std::shared_ptr<Config> executor_copy = app.core()->hybrid_trader_config;
  const std::string before = executor_copy->get(keys::account_currency);
  // If the value were already USD, the last check could not tell an untouched copy from an updated
  // one.
  ASSERT_NE(before, "USD");
  auto held = fake.engines().exchange->hold("reconfigure");
  w->guarded_save_settings();
  ASSERT_TRUE(held->wait_entered());
  // Deleted while the save is held in reconfigure. The destructor waits its 50 ms, logs that a
  // worker is still running and goes on; the settings window goes with it.
  delete &app;
  ASSERT_TRUE(w.isNull());
  EXPECT_TRUE(fake.log().contains("window worker(s) still running when the window was destroyed"));
  held->release();
  ASSERT_TRUE(fake.settle());
  // The save still completes on the core's config. The executor's copy keeps its old currency,
  // because updating it is the window's part of the work and the window is gone.
  EXPECT_EQ(fake.engines().config->get(keys::account_currency), "USD");
  EXPECT_EQ(executor_copy->get(keys::account_currency), before);
}

}  // namespace
}  // namespace brightloom::ui
