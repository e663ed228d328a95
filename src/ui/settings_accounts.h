#pragma once
// The account manager "交易所账户管理" over the settings window: the saved exchange accounts with
// select-all and batch delete, and a new-account form whose "保存并测试" checks the credentials
// against the venue on the worker "exchange-account-validation" before the account is stored.
// UI thread only; the worker hands its one result back through the settings window's `post`.

#include <string>
#include <vector>

#include <QDialog>

#include "brightloom/exchange/exchange_accounts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace brightloom::ui {

class SettingsWindow;

class ExchangeAccountManager : public QDialog {
 public:
  explicit ExchangeAccountManager(SettingsWindow* settings);

  QListWidget* account_rows() const { return rows_; }
  const std::vector<ExchangeAccount>& accounts() const { return accounts_; }
  QComboBox* exchange_box() const { return exchange_; }
  QLineEdit* name_field() const { return name_; }
  QLineEdit* key_field() const { return key_; }
  QLineEdit* secret_field() const { return secret_; }
  QLineEdit* passphrase_field() const { return passphrase_; }
  QComboBox* region_box() const { return region_; }
  QCheckBox* testnet_box() const { return testnet_; }
  QPushButton* save_button() const { return save_; }
  QLabel* result_line() const { return result_; }
  bool testing() const { return testing_; }
  // Whether the OKX rows (passphrase, region) are shown.
  bool okx_rows_shown() const;

  void select_all();
  void delete_selected();
  void save_and_test();

 private:
  void exchange_changed();
  void add_row(const ExchangeAccount& account);
  void finish_test(const ExchangeAccountRecord& candidate, const std::vector<std::string>& symbols,
                   const std::string& endpoint, const std::string& error);

  SettingsWindow* settings_;
  std::vector<ExchangeAccount> accounts_;
  bool testing_ = false;
  QListWidget* rows_ = nullptr;
  QComboBox* exchange_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* key_ = nullptr;
  QLineEdit* secret_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QComboBox* region_ = nullptr;
  QCheckBox* testnet_ = nullptr;
  QPushButton* save_ = nullptr;
  QLabel* result_ = nullptr;
  std::vector<QWidget*> okx_rows_;
};

}  // namespace brightloom::ui
