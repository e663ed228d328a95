// The settings window's exchange symbol catalogues, their filters, and the STOP execution line.
// Symbol lists and market reads run on workers; a generation counter drops every result that a
// newer request has overtaken.

#include <algorithm>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "brightloom/desktop/settings_actions.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/market/trader_volatility.h"
#include "ui/settings_window.h"

namespace brightloom::ui {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Normalizes a raw symbol list: trimmed, upper-cased, without blanks or duplicates, and sorted by
// the set. For example " btcusdt", "BTCUSDT" and a blank entry become the single "BTCUSDT".
// filter_mart_symbols relies on the upper case.
std::vector<std::string> catalogue_of(const std::vector<std::string>& symbols) {
  std::set<std::string> distinct;
  for (const std::string& symbol : symbols) {
    std::string upper = loose::upper(loose::trim(symbol));
    if (!upper.empty()) distinct.insert(std::move(upper));
  }
  return {distinct.begin(), distinct.end()};
}

// Replaces a symbol box's choices and keeps what is typed in it.
void replace_choices(QComboBox* combo, const std::vector<std::string>& choices) {
  if (combo == nullptr) return;
  const QString typed = combo->currentText();
  // Clearing and refilling can change the box's current text, so the text is saved before and
  // restored after. Blocking the box's signals keeps its handlers from reacting to the states in
  // between.
  QSignalBlocker block(combo);
  combo->clear();
  for (const std::string& choice : choices) combo->addItem(q(choice));
  combo->setEditText(typed);
}

// Time between two refreshes of the STOP line, in milliseconds.
constexpr int kStopPollMs = 3000;

}  // namespace

// For a client wanted right away on the calling thread. load_catalogue takes the factory instead,
// so that its client is created on the worker.
std::unique_ptr<ExchangeAPI> SettingsWindow::make_exchange_api(const ExchangeAccountRecord& account) const {
  return exchange_api_factory()(account);
}

// Reads the base URLs now, on the caller's thread, and captures the resulting options by value, so
// the returned default factory needs neither the window nor its config on a worker. An injected
// factory takes precedence and skips the config. Without a config the options keep their defaults.
std::function<std::unique_ptr<ExchangeAPI>(const ExchangeAccountRecord&)> SettingsWindow::exchange_api_factory() const {
  if (deps_.make_exchange_api) return deps_.make_exchange_api;
  OKXSwapOptions okx;
  BinanceFuturesOptions binance;
  if (deps_.config) apply_exchange_base_urls(*deps_.config, okx, binance);
  return [okx, binance](const ExchangeAccountRecord& account) { return create_exchange_api(account, okx, binance); };
}

void SettingsWindow::set_main_message(const QString& text) const {
  if (deps_.set_message) deps_.set_message(text);
}

// ---- Catalogues -----------------------------------------------------------------------------------

// A replaced catalogue is newer than any load still in flight.
void SettingsWindow::set_symbol_catalog(std::vector<std::string> symbols) {
  // load_catalogue also delivers its own result through here. It has compared generations by then,
  // so this further increment does not reject that result.
  ++trader_catalogue_.generation;
  trader_catalogue_.symbols = catalogue_of(symbols);
  replace_choices(list("pure_ai_exchange_symbol"), filter_symbols(trader_catalogue_.symbols, ""));
}

void SettingsWindow::set_mart_symbol_catalog(std::vector<std::string> symbols) {
  ++martingale_catalogue_.generation;
  martingale_catalogue_.symbols = catalogue_of(symbols);
  replace_choices(list("martingale_exchange_symbol"), martingale_catalogue_.symbols);
}

void SettingsWindow::refresh_exchange_symbols() { load_catalogue(trader_catalogue_, "pure_ai_exchange_account_id", false); }

void SettingsWindow::refresh_mart_exchange_symbols() {
  load_catalogue(martingale_catalogue_, "martingale_exchange_account_id", true);
}

// Has three outcomes: an account that can't be read reports the failure and keeps the current
// list, no account empties the list, and a readable account starts a worker. The account is read
// here on the UI thread, and the worker gets a copy of the record.
void SettingsWindow::load_catalogue(SymbolCatalogue& catalogue, const std::string& account_key, bool martingale) {
  const std::string account_id = form_.text(account_key);
  // Points at a string literal, so the pointer itself can be copied into the worker and stays
  // valid after this call returns.
  const char* const failed = martingale ? "读取马丁交易所品种失败" : "读取交易所品种失败";
  std::optional<ExchangeAccountRecord> account;
  std::optional<std::string> unreadable;
  if (!account_id.empty() && deps_.account_store) {
    try {
      account = deps_.account_store->get(account_id, true);
    } catch (const std::exception& error) {
      unreadable = settings_failure_text(failed, error, "交易所读取");
      if (deps_.logger) deps_.logger->warn("Exchange account for the symbol list could not be read: {}", error.what());
    }
  }
  // Counted before the account test, so a load without an account also drops those in flight.
  const int generation = ++catalogue.generation;
  if (unreadable) {
    set_main_message(q(*unreadable));
    return;
  }
  if (!account) {
    if (martingale) {
      set_mart_symbol_catalog({});
    } else {
      set_symbol_catalog({});
    }
    return;
  }
  set_main_message(martingale ? QStringLiteral("正在后台读取马丁交易所品种") : QStringLiteral("正在后台读取交易所品种"));
  // Becomes null when the window is destroyed. It is tested only in the callback posted to the UI,
  // where the window can't disappear between the test and its use.
  QPointer<SettingsWindow> alive(this);
  auto factory = exchange_api_factory();
  auto post = deps_.post;
  const LoggerPtr logger = deps_.logger;
  const ExchangeAccountRecord record = *account;
  start_worker(martingale ? "martingale-symbols" : "exchange-symbols", [=] {
    std::vector<std::string> symbols;
    std::optional<std::string> error;
    // A failure is turned into text on the worker and travels with the result, so the message is
    // shown by the UI callback.
    try {
      std::unique_ptr<ExchangeAPI> api = factory(record);
      symbols = api->symbols();
    } catch (const std::exception& failure) {
      error = settings_failure_text(failed, failure, "交易所读取");
      if (logger) logger->warn("Exchange symbol list could not be read: {}", failure.what());
    }
    auto done = [=] {
      if (!alive) return;
      // Found again through the window instead of through the catalogue parameter, which refers to
      // a member of a window that may be gone by now.
      SymbolCatalogue& current = martingale ? alive->martingale_catalogue_ : alive->trader_catalogue_;
      // If this load took generation 5 and another account was chosen meanwhile, the counter is at
      // least 6 and this result is dropped, including any error message.
      if (current.generation != generation) return;
      if (error) {
        alive->set_main_message(q(*error));
        return;
      }
      if (martingale) {
        alive->set_mart_symbol_catalog(symbols);
      } else {
        alive->set_symbol_catalog(symbols);
      }
      // Counts the symbols as the exchange returned them. The stored catalogue can be smaller,
      // because blanks and duplicates are removed there.
      const std::string n = std::to_string(symbols.size());
      alive->set_main_message(q(martingale ? "已读取 " + n + " 个马丁交易所品种" : "已读取 " + n + " 个交易所品种"));
    };
    post_to_ui(post, done);
  });
}

void SettingsWindow::refresh_mart_exchange_accounts() {
  // Cleared before reading, so a failed read does not leave old accounts on offer. The failure
  // does not end the method: the box is still refilled with whatever was read.
  martingale_accounts_.clear();
  if (deps_.account_store) {
    try {
      for (const ExchangeAccount& account : deps_.account_store->list())
        martingale_accounts_.emplace_back(exchange_account_label(account), account.account_id);
    } catch (const std::exception& error) {
      set_main_message(q(settings_failure_text("读取交易所账户失败", error, "账户读取")));
      if (deps_.logger) deps_.logger->warn("Exchange accounts could not be read: {}", error.what());
    }
  }
  QComboBox* combo = list("martingale_exchange_account_id");
  if (combo == nullptr) return;
  fill_account_list(combo, martingale_accounts_, "martingale_exchange_account_id");
  // With no account shown, the stored id is cleared too. This must happen before the refresh
  // below, which reads the id from the form and, finding none, empties the martingale catalogue.
  if (combo->currentText().isEmpty()) form_.texts["martingale_exchange_account_id"] = "";
  refresh_mart_exchange_symbols();
}

void SettingsWindow::filter_exchange_symbols() {
  QComboBox* combo = list("pure_ai_exchange_symbol");
  if (combo == nullptr) return;
  const std::string typed = combo->currentText().toStdString();
  // Filters the full catalogue and not the box's current choices, so entries hidden by a longer
  // text come back when characters are deleted.
  const std::vector<std::string> matches = filter_symbols(trader_catalogue_.symbols, typed);
  replace_choices(combo, matches);
  if (!loose::trim(typed).empty() && !matches.empty()) {
    // Once the UI is idle, so the key that typed the text has been handled.
    QPointer<QComboBox> box(combo);
    QTimer::singleShot(0, combo, [box] {
      if (box) box->showPopup();
    });
  }
}

void SettingsWindow::filter_mart_symbols() {
  QComboBox* combo = list("martingale_exchange_symbol");
  if (combo == nullptr) return;
  // Upper-cased to match the catalogue, then searched anywhere in the symbol: "eth" finds both
  // "ETHUSDT" and "BETHUSDT". Blank text is found in every symbol and so restores the full list.
  const std::string typed = loose::upper(loose::trim(combo->currentText().toStdString()));
  std::vector<std::string> matches;
  for (const std::string& symbol : martingale_catalogue_.symbols) {
    if (symbol.find(typed) != std::string::npos) matches.push_back(symbol);
  }
  replace_choices(combo, matches);
}

std::string SettingsWindow::resolve_exchange_symbol(const std::string& text) const {
  return resolve_symbol(trader_catalogue_.symbols, text);
}

void SettingsWindow::add_trader_account(const ExchangeAccount& account) {
  const std::string label = exchange_account_label(account);
  form_.accounts.emplace_back(label, account.account_id);
  // Set directly, because the box's signals are blocked below and its handlers won't carry the
  // selection into the form. This method does not load symbols for the new account.
  form_.texts["pure_ai_exchange_account_id"] = account.account_id;
  if (QComboBox* combo = list("pure_ai_exchange_account_id")) {
    QSignalBlocker block(combo);
    combo->addItem(q(label));
    combo->setCurrentText(q(label));
  }
}

void SettingsWindow::remove_trader_accounts(const std::vector<std::string>& ids) {
  QComboBox* combo = list("pure_ai_exchange_account_id");
  // Compared by id with the form's selection. Removing items below may move the box to another
  // entry, but with its signals blocked that does not change the form.
  const bool shown_deleted =
      std::find(ids.begin(), ids.end(), form_.text("pure_ai_exchange_account_id")) != ids.end();
  // The iterator advances by hand only for accounts that are kept; erase already returns the next
  // one.
  for (auto it = form_.accounts.begin(); it != form_.accounts.end();) {
    if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) {
      ++it;
      continue;
    }
    if (combo != nullptr) {
      QSignalBlocker block(combo);
      // Found by label, since the box's positions need not match those in form_.accounts. A
      // missing label gives -1, which removeItem ignores.
      combo->removeItem(combo->findText(q(it->first)));
    }
    it = form_.accounts.erase(it);
  }
  if (shown_deleted) {
    if (combo != nullptr) {
      QSignalBlocker block(combo);
      combo->setCurrentIndex(0);
    }
    // Must come before the refresh, which takes the account id from the form. If another account
    // was selected, this whole branch is skipped and its catalogue stays loaded.
    form_.texts["pure_ai_exchange_account_id"] = "";
    refresh_exchange_symbols();  // empties the catalogue and drops a load in flight
  }
}

// ---- STOP execution line ----------------------------------------------------------------------------

void SettingsWindow::poll_stop_status() {
  // Fills the line at once instead of leaving it until the first timeout. Call this method once
  // per window, as each call adds another timer.
  refresh_stop_status();
  auto* timer = new QTimer(this);  // ends with the window
  timer->setObjectName(QStringLiteral("stop_status_poll"));
  timer->setInterval(kStopPollMs);
  connect(timer, &QTimer::timeout, this, [this] { refresh_stop_status(); });
  timer->start();
}

// Settles the text from the form where it can, in order: Qorv on an exchange, STOP allowed, STOP
// off without the exception, exchange venue. Only a non-exchange venue with STOP off and the
// high-volatility exception on needs the market read at the end.
void SettingsWindow::refresh_stop_status() {
  if (stop_status_ == nullptr) return;
  for (const char* key :
       {"pure_ai_disable_market", "pure_ai_disable_limit", "pure_ai_disable_stop", "pure_ai_stop_allow_high_volatility"}) {
    if (QCheckBox* box = check(key)) box->setEnabled(true);
  }
  const bool exchange = chosen_value("pure_ai_venue") == VENUE_EXCHANGE;
  const bool qorv = chosen_value("ai_provider_mode") == "qorv";
  const bool stop_off = check("pure_ai_disable_stop") != nullptr && check("pure_ai_disable_stop")->isChecked();
  const bool exception = check("pure_ai_stop_allow_high_volatility") != nullptr &&
                         check("pure_ai_stop_allow_high_volatility")->isChecked();
  // Raised before the early returns, so a read still in flight can't overwrite the text those
  // branches set.
  const int generation = ++stop_generation_;
  auto show = [this](const char* text) { stop_status_->setText(QString::fromUtf8(text)); };
  if (exchange && qorv) {
    const char* rule = !stop_off ? "允许" : exception ? "仅新鲜行情确认高波动时允许" : "关闭";
    stop_status_->setText(q(std::string("纯Qorv交易所：至少M15结构，H1/H4方向优先；类型开关只控制执行。STOP：") + rule +
                            "。关闭入场不影响STOP止损及限价止盈；每5分钟复核，挂单最长1小时，失效提前撤单。"));
    return;
  }
  if (!stop_off) return show("STOP执行状态：允许（现有风险检查仍然有效）");
  if (!exception) return show("STOP执行状态：已关闭");
  if (exchange) return show("STOP执行状态：仅高波动时允许，以提交前的交易所行情确认为准");

  // The market read is a file read of the bridge, still kept off the UI thread, one at a time:
  // a read overtaken by a newer refresh runs that refresh again when it returns.
  if (stop_reading_) return;
  // Changed only on the UI thread, here and in the posted callback, so a plain flag is enough.
  stop_reading_ = true;
  // The worker's copy shares ownership and keeps the bridge alive during the read.
  std::shared_ptr<Mt5Bridge> bridge = deps_.bridge;
  const std::string symbol = deps_.config->get(keys::trading_symbol);
  QPointer<SettingsWindow> alive(this);
  auto post = deps_.post;
  start_worker("stop-status", [=] {
    std::optional<ExecutionVolatility> evidence;
    try {
      if (bridge) {
        std::optional<BrokerMarketSnapshot> market = bridge->read_market(symbol);
        // A snapshot for another symbol counts as no evidence. The comparison ignores case, so
        // "xauusd" matches "XAUUSD".
        if (market && loose::lower(loose::text(market->field("symbol"))) == loose::lower(symbol)) evidence = execution_volatility(*market);
      }
    } catch (...) {
      evidence.reset();  // no evidence
    }
    auto done = [=] {
      if (!alive) return;
      alive->stop_reading_ = false;
      // A read started at generation 10 that returns when the counter is at 11 is discarded and
      // refreshed. The flag has to be cleared first, or the repeated refresh would stop at the
      // stop_reading_ check.
      if (alive->stop_generation_ != generation) return alive->refresh_stop_status();
      // High volatility is tested first, then freshness. Evidence that shows neither gives the
      // same text as no evidence at all.
      const char* text = evidence && evidence->high_volatility ? "STOP执行状态：高波动例外生效"
                         : evidence && evidence->fresh         ? "STOP执行状态：已关闭，未确认高波动"
                                                               : "STOP执行状态：已关闭，等待有效行情";
      alive->stop_status_->setText(QString::fromUtf8(text));
    };
    post_to_ui(post, done);
  });
}

}  // namespace brightloom::ui
