#pragma once
// The settings window: a scrollable top-level window with the tabs "通用", "马丁模式",
// "交易员模式", "混合模式" and "2step", every field bound to the form table (`SettingsForm`), the
// MT5 detection and installs, the AI and Qorv connection tests on workers, the provider-mode
// rules and the advanced per-role editor. Nothing is written to disk here: the save reads
// `form()` and the widgets. UI thread only; the connection tests run on worker threads and hand
// their single result back through `post`.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/desktop/settings_form.h"
#include "brightloom/desktop/settings_save.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/config.h"
#include "ui/settings_accounts.h"
#include "ui/settings_advanced.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTabWidget;

namespace brightloom::ui {

class Workers;

// Lets a worker call into the main window, which may close meanwhile: `run` makes the call only
// while the gate is open, and `close` waits for a call under way and refuses every later one.
class WindowCallGate {
 public:
  bool run(const std::function<void()>& call) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    call();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

// What the window needs from its owner; tests replace the dialogs, clients and hand-back.
struct SettingsWindowDeps {
  std::shared_ptr<Config> config;
  // The data folder whose config.json holds the saved settings; empty: the form shows `config`.
  std::filesystem::path root;
  std::vector<ExchangeAccount> accounts;
  std::filesystem::path install_root;
  // Empty: try_detect_mt5_installation().
  std::function<Mt5Installation()> detect;
  // The file ("terminal64.exe") or folder dialog for a form key; an empty answer is a cancel.
  // Empty: the Qt dialogs.
  std::function<QString(const std::string& key, QWidget* parent)> choose_path;
  // Null: a ProviderClient / QorvClient with default options.
  std::shared_ptr<AiClient> ai_client;
  std::shared_ptr<QorvClient> qorv_client;
  // Runs a callback on the UI thread (the main window's `_safe_after` with no delay); false when
  // nothing was scheduled.
  std::function<bool(std::function<void()>)> post;
  // Starts a named worker; empty: a detached std::thread.
  std::function<void(const std::string& name, std::function<void()> work)> start_worker;
  // A box over `over`, the window that asked (the settings window or one of its own windows, such
  // as the advanced editor); empty: a non-modal message box on that window.
  std::function<void(QMessageBox::Icon, const QString& title, const QString& text, QWidget* over)> show_box;
  // The application log, for the English detail of failures the window words in Chinese; may be null.
  LoggerPtr logger;
  // The experience manager (a later window); empty: the button does nothing.
  std::function<void(QWidget* parent)> open_experience_manager;
  // The exchange accounts; null: none can be read, tested, saved or deleted here.
  std::shared_ptr<ExchangeAccountStore> account_store;
  // A venue client for an account with credentials; empty: create_exchange_api.
  std::function<std::unique_ptr<ExchangeAPI>(const ExchangeAccountRecord&)> make_exchange_api;
  // The main window's message line; empty: nothing is shown there.
  std::function<void(const QString&)> set_message;
  // The trader engine's bridge, for the STOP line's market read; null: no evidence.
  std::shared_ptr<Mt5Bridge> bridge;
  // The exchange trader engine, for the demo test; null: none is built.
  std::shared_ptr<TradingEngine> exchange_engine;
  // The whole save, run on the worker "settings-save"; empty: the button does nothing.
  std::function<SaveOutcome(const SettingsSaveInput&)> save;
  // An error box over the main window; empty: show_box.
  std::function<void(const QString& title, const QString& text)> show_main_error;
  // A yes/no question; empty: a modal question box on the window.
  std::function<bool(const QString& title, const QString& text)> confirm;
  // The information box after a save, calling `closed` once the user closed it; empty: show_box,
  // then `closed` at once.
  std::function<void(const QString& title, const QString& text, std::function<void()> closed)> show_closing_box;
};

// One symbol catalogue of the window and the generation of its newest load.
struct SymbolCatalogue {
  std::vector<std::string> symbols;
  int generation = 0;
};

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  SettingsWindow(SettingsWindowDeps deps, QWidget* main_window);
  ~SettingsWindow() override;

  // ---- The form table and what the save and the exchange pickers use ----
  const SettingsForm& form() const { return form_; }
  SettingsForm& form() { return form_; }
  // Writes a text form key and its widget.
  void set_text(const std::string& key, const QString& text);
  QLineEdit* field(const std::string& key) const;
  QCheckBox* check(const std::string& key) const;
  // The drop-down lists by form key (fixed choices, the account lists and the symbol lists).
  QComboBox* list(const std::string& key) const;
  // The label shown by a list with fixed choices, and its stored value.
  QString shown_label(const std::string& key) const;
  std::string chosen_value(const std::string& key) const;
  QSpinBox* hour_box(const std::string& key) const;
  QTabWidget* tabs() const { return tabs_; }
  QScrollArea* scroll_area() const { return scroll_; }
  QGroupBox* martingale_exchange_frame() const { return martingale_exchange_frame_; }
  QGroupBox* trader_exchange_frame() const { return trader_exchange_frame_; }
  QLabel* mode_line() const { return mode_line_; }
  // Shown while a new terminal binding is saved but not yet in use.
  QLabel* binding_note() const { return binding_note_; }
  // Shown while the trader venue is MT5 and the MT5 paths cannot run a terminal.
  QLabel* mt5_venue_note() const { return mt5_venue_note_; }
  QLabel* status_line() const { return status_line_; }
  QLabel* detail_line() const { return detail_line_; }
  QPushButton* button(const QString& text) const;
  QPushButton* ai_test_button() const { return ai_test_button_; }
  QPushButton* qorv_test_button() const { return qorv_test_button_; }
  QPushButton* save_button() const { return save_button_; }
  AdvancedAiEditor* advanced_editor() const { return advanced_editor_; }
  bool ai_testing() const { return flags_->ai_testing; }
  bool qorv_testing() const { return flags_->qorv_testing; }
  const SettingsWindowDeps& deps() const { return deps_; }
  // ---- The save ----
  // Reads the form on the UI thread and runs the save on the worker "settings-save".
  void guarded_save_settings();
  // The form as the save reads it: every picker mapped to its stored value.
  SettingsSaveInput save_input();
  bool saving() const { return saving_; }

  // ---- Actions of the general tab ----
  void auto_detect_mt5();
  void browse(const std::string& key);
  void install_mt5_file(const std::string& filename, const std::string& label, const std::string& subfolder);
  void test_ai_connection();
  void test_qorv_connection();
  void refresh_provider_widgets();
  void edit_advanced_ai();
  // Shows or hides the two exchange frames after the venue lists.
  void refresh_venue_frames();
  void update_venue_fields() { refresh_venue_frames(); }
  void update_mart_exchange_fields() { refresh_venue_frames(); }
  // Writes the budget and scope pickers into the form and enables them for the sizing mode.
  void sync_budget_controls();

  // ---- Exchange catalogues and accounts ----
  const SymbolCatalogue& trader_catalogue() const { return trader_catalogue_; }
  const SymbolCatalogue& martingale_catalogue() const { return martingale_catalogue_; }
  void set_symbol_catalog(std::vector<std::string> symbols);
  void set_mart_symbol_catalog(std::vector<std::string> symbols);
  void refresh_exchange_symbols();
  void refresh_mart_exchange_symbols();
  void refresh_mart_exchange_accounts();
  void filter_exchange_symbols();
  void filter_mart_symbols();
  std::string resolve_exchange_symbol(const std::string& text) const;
  // "label -> account id" of the trader and the martingale pickers.
  const std::vector<std::pair<std::string, std::string>>& trader_accounts() const { return form_.accounts; }
  const std::vector<std::pair<std::string, std::string>>& martingale_accounts() const { return martingale_accounts_; }
  // The trader picker after the account manager saved or deleted accounts.
  void add_trader_account(const ExchangeAccount& account);
  void remove_trader_accounts(const std::vector<std::string>& ids);
  void manage_exchange_accounts();
  ExchangeAccountManager* account_manager() const { return account_manager_; }
  void demo_exchange_trade();
  // The STOP execution line, and its poll every 3000 ms.
  void refresh_stop_status();
  QLabel* stop_status_line() const { return stop_status_; }
  std::unique_ptr<ExchangeAPI> make_exchange_api(const ExchangeAccountRecord& account) const;
  // The client factory workers take along: the deps' one, else create_exchange_api with the
  // venues' base URLs of the settings.
  std::function<std::unique_ptr<ExchangeAPI>(const ExchangeAccountRecord&)> exchange_api_factory() const;
  void set_main_message(const QString& text) const;

  // A box over `over` (this window when null), through deps().show_box.
  void show_box(QMessageBox::Icon icon, const QString& title, const QString& text, QWidget* over = nullptr);
  bool confirm(const QString& title, const QString& text);
  // Posts `callback` to the UI thread; false when nothing was scheduled.
  bool post(std::function<void()> callback) const;
  void start_worker(const std::string& name, std::function<void()> work) const;
  // Runs `work` on the worker `name` and hands its error (or none) to `finish` on the UI thread
  // while `owner` still exists; `flag` is cleared in every case, also after the window is gone:
  // the worker and the step posted to the UI thread each hold it (make it with the aliasing
  // constructor of the shared record that holds it). Errors of the window toolkit in `finish` are
  // swallowed: they must not escape a slot.
  void run_connection_test(QObject* owner, const std::string& name, std::shared_ptr<std::atomic<bool>> flag,
                           std::function<std::optional<std::string>()> work,
                           std::function<void(const std::optional<std::string>&)> finish) const;

  // Flags shared with the workers, which may outlive the window.
  struct TestFlags {
    std::atomic<bool> ai_testing{false};
    std::atomic<bool> qorv_testing{false};
  };

 private:
  void build_general_tab(QWidget* page);
  void build_telegram_block(QWidget* page);
  void build_martingale_tab(QWidget* page);
  void build_trader_tab(QWidget* page);
  void build_hybrid_tab(QWidget* page);
  void build_two_step_tab(QWidget* page);
  QWidget* build_bottom_bar();

 public:
  // ---- Row builders shared by the tabs ----
  QLineEdit* text_field(QWidget* parent, const std::string& key, int width_chars = 0, bool masked = false);
  QCheckBox* check_box(QWidget* parent, const std::string& key, const QString& text);
  QComboBox* fixed_list(QWidget* parent, const std::string& key, const LabelTable& table, const QString& shown,
                        int width_chars);
  QComboBox* account_list(QWidget* parent, const std::string& key, int width_chars);
  QComboBox* symbol_list(QWidget* parent, const std::string& key, int width_chars);
  QSpinBox* hour_spin(QWidget* parent, const std::string& key);

 private:
  SettingsWindowDeps deps_;
  SettingsForm form_;
  std::shared_ptr<TestFlags> flags_ = std::make_shared<TestFlags>();
  std::map<std::string, QLineEdit*> fields_;
  std::map<std::string, QCheckBox*> checks_;
  std::map<std::string, QComboBox*> lists_;
  std::map<std::string, const LabelTable*> list_tables_;
  std::map<std::string, QSpinBox*> hours_;
  std::vector<QWidget*> common_ai_fields_;
  std::vector<QWidget*> qorv_fields_;
  QTabWidget* tabs_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QGroupBox* martingale_exchange_frame_ = nullptr;
  QGroupBox* trader_exchange_frame_ = nullptr;
  QLabel* mode_line_ = nullptr;
  QLabel* binding_note_ = nullptr;
  QLabel* mt5_venue_note_ = nullptr;
  QLabel* status_line_ = nullptr;
  // The settings as this window opened with them, for the save.
  Json opened_ = Json::object();
  QLabel* detail_line_ = nullptr;
  QPushButton* ai_test_button_ = nullptr;
  QPushButton* qorv_test_button_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPointer<AdvancedAiEditor> advanced_editor_;
  QPointer<ExchangeAccountManager> account_manager_;
  std::vector<std::pair<std::string, std::string>> martingale_accounts_;
  SymbolCatalogue trader_catalogue_;
  SymbolCatalogue martingale_catalogue_;
  QLabel* stop_status_ = nullptr;
  int stop_generation_ = 0;
  bool stop_reading_ = false;
  bool saving_ = false;
  QPushButton* cancel_button_ = nullptr;

  void load_catalogue(SymbolCatalogue& catalogue, const std::string& account_key, bool martingale);
  void poll_stop_status();
  void finish_save(const SaveOutcome& outcome);
  void fill_account_list(QComboBox* combo, const std::vector<std::pair<std::string, std::string>>& table,
                         const std::string& key);
};

// Runs `callback` on the UI thread through `post` (a copy of the window's, which a worker may hold
// past the window); false when nothing was scheduled. Never throws.
bool post_to_ui(const std::function<bool(std::function<void()>)>& post, std::function<void()> callback);

// Shows every character of a masked field as "*".
void mask_field(QLineEdit* edit);

// A bold blue "?" that shows `help` as its tooltip (also kept in the property "help").
QLabel* help_icon(QWidget* parent, const QString& help, const char* colour = "#2563eb");

}  // namespace brightloom::ui
