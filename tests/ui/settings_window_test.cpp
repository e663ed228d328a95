/*
 * Drives the settings window through a live Qt event loop and checks what it shows, sends and
 * saves. The fixture tests build the window with substitute dependencies: message boxes land in a
 * list, AI requests go to a client the test can hold back, and worker results return to the main
 * thread as queued events. Because of that queue, a test must pump events before it looks for the
 * outcome of a connection test, while refusals made before sending can be checked at once. The
 * last four tests run the window inside a whole fake app, where real message boxes, the saved
 * config file and the reopening of the window come into play.
 */
#include "ui/settings_window.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/secret_store.h"
#include "support/fake_decision_service.h"
#include "support/temp_dir.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"
#include "ui/settings_advanced.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

struct Box {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // A QPointer turns null when its widget is destroyed, so a recorded box can outlive the window
  // it opened over and still be compared.
  QPointer<QWidget> over;  // the window the box opens over
};

// Answers after the test opens the gate; records what it was asked.
class GatedAiClient final : public AiClient {
 public:
  // Held by the worker in request_json and by release(). Tests write open and failure without it,
  // so they must do so while no request is in progress: before the press that starts one, or after
  // its box has arrived.
  std::mutex mutex;
  std::condition_variable cv;
  // Starts open, so a test that does not care about timing gets its answer at once. Setting it to
  // false before a press keeps the window in its busy state until release().
  bool open = true;
  // When set, the request ends in a ProviderError carrying this text, which is how a test reaches
  // the failure box.
  std::optional<std::string> failure;
  std::vector<ProviderRecord> records;

  // The flag changes under the lock, so a worker that has just checked it and is about to sleep
  // cannot miss the wake-up. The gate then stays open for later requests until a test closes it
  // again.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  Json request_json(const ProviderRecord& record, std::string_view, const Json&, const AiRequestOptions&) override {
    std::unique_lock lock(mutex);
    // Recorded before the wait, so a request counts even while it is held back. That lets a test
    // prove that a second press sent nothing.
    records.push_back(record);
    // Waiting gives up the mutex, which is what lets release() take it. With the gate already open
    // the call returns straight away.
    cv.wait(lock, [this] { return open; });
    if (failure) throw ProviderError(*failure);
    return Json{{"ok", true}};
  }
};

class SettingsWindowTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of config_home and config below read its path,
  // and members are built in declaration order.
  testing::TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  std::shared_ptr<Config> config = std::make_shared<Config>(Config::defaults(tmp.path()));
  std::shared_ptr<GatedAiClient> ai = std::make_shared<GatedAiClient>();
  // In order of arrival, filled by the show_box callback in open() in place of real dialogs, which
  // would need someone to close them.
  std::vector<Box> boxes;
  // The accounts, detect and chooser values are handed over when open() builds the dependencies,
  // so a test sets them before calling it.
  std::vector<ExchangeAccount> accounts;
  std::function<Mt5Installation()> detect;
  std::function<QString(const std::string&, QWidget*)> chooser;
  // Workers started and not yet reported finished. It is shared rather than a plain member because
  // detached threads and queued callbacks hold it too. A plain int is enough: it goes up where the
  // worker is started and down on the application's thread, never on the worker.
  std::shared_ptr<int> running = std::make_shared<int>(0);
  // Becomes null if a test deletes the window itself, which makes the delete in TearDown a no-op.
  QPointer<SettingsWindow> window;

  void SetUp() override { testing::qt_app(); }
  // The order matters. A worker held at the gate can finish only after release(), its queued
  // callbacks run only while events are pumped, and the window goes last so that late results
  // still meet the objects they were meant for.
  void TearDown() override {
    ai->release();
    testing::pump_until([this] { return *running == 0; });
    delete window.data();
  }

  // Call it once per test, after the config, accounts and callbacks are set. The window has no
  // parent, and TearDown deletes only the one that the pointer holds, so a second call would leave
  // the first window undeleted.
  SettingsWindow& open() {
    SettingsWindowDeps deps;
    deps.config = config;
    deps.accounts = accounts;
    deps.install_root = tmp.path() / "install";
    deps.detect = detect;
    deps.choose_path = chooser;
    deps.ai_client = ai;
    deps.qorv_client = std::make_shared<QorvClient>(QorvClientOptions{{}, [](double) {}, {}});
    // Queues the callback on the application object, so it runs on the main thread in a later pass
    // of the event loop. Widgets may be touched only there, and nothing arrives until the test
    // pumps.
    deps.post = [](std::function<void()> callback) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
      return true;
    };
    // The capture copies the counter's pointer instead of this, so a thread that ends late does
    // not reach into the fixture.
    deps.start_worker = [running = running](const std::string&, std::function<void()> work) {
      // Counted before the thread exists. If the thread did it, a test could see zero while a
      // worker was still starting.
      ++*running;
      std::thread([work = std::move(work), running] {
        work();
        // Sent to the same receiver as the results from deps.post. Qt keeps events of equal
        // priority in order, so whatever work() posted from this thread runs before the count
        // drops. Waiting for zero therefore also waits for those results.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [running] { --*running; }, Qt::QueuedConnection);
      }).detach();
    };
    deps.show_box = [this](QMessageBox::Icon icon, const QString& title, const QString& text, QWidget* over) {
      boxes.push_back({title, text, icon, over});
    };
    window = new SettingsWindow(std::move(deps), nullptr);
    return *window;
  }
  // Looks at the newest box only, so a further box with another title would hide the one awaited.
  // After a true result, boxes.back() is the box with this title.
  bool box_shown(const QString& title) {
    return testing::pump_until([&] { return !boxes.empty() && boxes.back().title == title; });
  }
  void seal(const std::filesystem::path& path, const Json& object) {
    // The folder may not exist yet, since tests write the provider file before any window is
    // opened.
    fs::create_directories(path.parent_path());
    save_secret_json(path, object);
  }
};

TEST_F(SettingsWindowTest, OpensWithStoredValuesInTheirShownForms) {
  // 24 lies outside the 0..23 range the box steps in later, so this checks that a stored end of
  // day is shown as it is and not clamped to 23.
  config->set(keys::trading_end_hour_beijing, 24);
  // The two amounts differ in form on purpose: -10.0 appears as "-10" in the loss field, while
  // 100.0 keeps its decimal in the high drawdown field.
  config->set(keys::exit_max_floating_loss, -10.0);
  config->set(keys::high_drawdown_safe_exit, 100.0);
  // One advanced role is enough to switch off the three common fields and the AI test button, and
  // to add the note at the end of the mode line.
  seal(config->get(keys::provider_config), Json{{"provider", {{"advanced", {{"ai1", {{"model", "m"}}}}}}}});
  SettingsWindow& w = open();
  EXPECT_EQ(w.windowTitle(), "Quillmarsh 设置");
  EXPECT_EQ(w.size(), QSize(760, 760));
  EXPECT_EQ(w.minimumSize(), QSize(680, 560));
  ASSERT_EQ(w.tabs()->count(), 5);
  const QStringList titles = {"通用", "马丁模式", "交易员模式", "混合模式", "2step"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.tabs()->tabText(i), titles[i]);
  EXPECT_EQ(w.hour_box("trading_end_hour")->text(), "24");
  EXPECT_EQ(w.form().text("trading_end_hour"), "24");
  EXPECT_EQ(w.field("loss")->text(), "-10");
  EXPECT_EQ(w.field("high_drawdown")->text(), "100.0");
  EXPECT_EQ(w.mode_line()->property("colour").toString(), "#f59e0b");
  EXPECT_TRUE(w.mode_line()->text().endsWith("；高级角色配置仍单独生效"));
  for (const char* key : {"model", "base_url", "api_key"}) EXPECT_FALSE(w.field(key)->isEnabled()) << key;
  EXPECT_FALSE(w.ai_test_button()->isEnabled());

  // The spin box steps within 0..23 once the user changes it.
  w.hour_box("trading_end_hour")->stepDown();
  // The first step takes 24 to 23 and also lowers the maximum to 23, so stepping back up cannot
  // return to 24.
  EXPECT_EQ(w.form().text("trading_end_hour"), "23");
  EXPECT_EQ(w.hour_box("trading_end_hour")->maximum(), 23);
}

// The wheel over a picker or number field the user has not clicked into scrolls the page.
TEST_F(SettingsWindowTest, TheWheelScrollsThePageAndLeavesUnfocusedFieldsAlone) {
  SettingsWindow& w = open();
  w.show();
  // At the smallest allowed size the page is taller than its view. Without a scroll range the page
  // value could not rise and the checks below would say nothing.
  w.resize(680, 560);
  QScrollBar* page = w.scroll_area()->verticalScrollBar();
  ASSERT_TRUE(testing::pump_until([&] { return page->maximum() > 0; }));
  page->setValue(0);
  QComboBox* picker = w.list("ai_provider_mode");
  QSpinBox* hours = w.hour_box("trading_end_hour");
  ASSERT_NE(picker, nullptr);
  ASSERT_NE(hours, nullptr);
  EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus);
  const int index = picker->currentIndex();
  const int hour = hours->value();
  // Sends one notch downwards (-120, in eighths of a degree) to the middle of the widget.
  // sendEvent delivers before it returns, so the values can be compared right after the call.
  auto wheel = [](QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &event);
  };
  wheel(picker);
  EXPECT_EQ(picker->currentIndex(), index);
  EXPECT_GT(page->value(), 0) << "the page scrolled";
  const int scrolled = page->value();
  wheel(hours);
  EXPECT_EQ(hours->value(), hour);
  EXPECT_GT(page->value(), scrolled);
  // Clicked into, the field takes the wheel itself.
  w.activateWindow();
  hours->setFocus();
  ASSERT_TRUE(testing::pump_until([&] { return hours->hasFocus(); }));
  wheel(hours);
  EXPECT_NE(hours->value(), hour);
}

TEST_F(SettingsWindowTest, ProviderModeListSwitchesTheGroups) {
  SettingsWindow& w = open();
  // With no provider file written the line is grey, against amber in the test with a stored
  // advanced role.
  EXPECT_EQ(w.mode_line()->property("colour").toString(), "#64748b");
  QComboBox* mode = w.list("ai_provider_mode");
  // One row per choice in the list: the label the user picks, the value the form must hold, and
  // which of the two groups of fields stays usable. For "qorv", api_key is disabled and qorv_model
  // enabled; "hybrid" enables both.
  struct Case {
    QString label;
    std::string value;
    bool common, qorv;
  };
  for (const Case& c : std::vector<Case>{{"纯 Qorv", "qorv", false, true},
                                         {"常规 AI", "regular", true, false},
                                         {"常规 AI + Qorv", "hybrid", true, true}}) {
    mode->setCurrentText(c.label);
    EXPECT_EQ(w.form().text("ai_provider_mode"), c.value);
    EXPECT_EQ(w.field("api_key")->isEnabled(), c.common) << c.value;
    EXPECT_EQ(w.ai_test_button()->isEnabled(), c.common) << c.value;
    EXPECT_EQ(w.field("qorv_model")->isEnabled(), c.qorv) << c.value;
    EXPECT_EQ(w.qorv_test_button()->isEnabled(), c.qorv) << c.value;
  }
}

TEST_F(SettingsWindowTest, AiTestSendsTheCleanedValuesOnAWorkerAndReportsBack) {
  SettingsWindow& w = open();
  w.field("base_url")->setText(QString::fromUtf8("\u200b\"api.example.test/\"\u200b"));
  w.field("model")->setText(" m-1 ");
  w.field("api_key")->setText("sk-secret");
  // Closed before the press. Otherwise the worker could answer early, and the busy text and
  // disabled button would not be a steady state to check.
  ai->open = false;
  w.test_ai_connection();
  EXPECT_TRUE(w.ai_testing());
  EXPECT_FALSE(w.ai_test_button()->isEnabled());
  EXPECT_EQ(w.ai_test_button()->text(), "正在测试…");
  w.test_ai_connection();  // a second press while busy does nothing
  ai->release();
  ASSERT_TRUE(box_shown("AI连接成功"));
  EXPECT_EQ(boxes.back().text, "已用真实分析兼容层成功调用模型：m-1");
  // One record for two presses: the second was dropped, not queued for later.
  ASSERT_EQ(ai->records.size(), 1u);
  EXPECT_EQ(ai->records[0]["base_url"], "https://api.example.test");
  EXPECT_EQ(ai->records[0]["max_tokens"], 64);
  EXPECT_EQ(ai->records[0]["_provider_config_path"], config->get(keys::provider_config).string());
  EXPECT_FALSE(w.ai_testing());
  EXPECT_TRUE(w.ai_test_button()->isEnabled());
  EXPECT_EQ(w.ai_test_button()->text(), "测试 AI 连接");

  // The gate is still open from release(), so this request fails as soon as it is made. The box
  // must show the provider's text unchanged.
  ai->failure = "[AI HTTP错误] HTTP 401 Unauthorized";
  w.test_ai_connection();
  ASSERT_TRUE(box_shown("AI连接失败"));
  EXPECT_EQ(boxes.back().text, "[AI HTTP错误] HTTP 401 Unauthorized");
  EXPECT_EQ(ai->records.size(), 2u);

  // A key of blanks counts as empty. The box is there without pumping because the refusal comes
  // before a worker is started.
  w.field("api_key")->setText(" ");
  w.test_ai_connection();
  EXPECT_EQ(boxes.back().title, "AI连接测试");
  EXPECT_EQ(boxes.back().text, "请先填写 API 地址、模型名称和 API Key。");
}

// A key broken by a blank or line break inside is refused by the tests as the save refuses it,
// before anything is sent.
TEST_F(SettingsWindowTest, ConnectionTestsRefuseAKeyWithABlankInside) {
  SettingsWindow& w = open();
  // The mode that enables both groups, so one window can run the ordinary and the Qorv test.
  w.list("ai_provider_mode")->setCurrentText("常规 AI + Qorv");
  w.field("base_url")->setText("api.example.test");
  w.field("model")->setText("m-1");
  // The outer blanks alone would be trimmed away; the one between "ab" and "cd" causes the
  // refusal.
  w.field("api_key")->setText(" sk-ab cd ");
  w.test_ai_connection();
  EXPECT_EQ(boxes.back().title, "AI连接测试");
  EXPECT_EQ(boxes.back().text, "AI API Key：密钥中间含有空格或换行，请从服务商后台重新完整复制");
  EXPECT_FALSE(w.ai_testing());

  w.field("qorv_base_url")->setText("https://qorv.example.test");
  w.field("qorv_model")->setText("qorv-x");
  // U+3000 is the full-width space of Chinese input methods, which must count as a blank just like
  // the ASCII one.
  w.field("qorv_api_key")->setText(QString::fromUtf8("qk\u3000qk"));
  w.test_qorv_connection();
  EXPECT_EQ(boxes.back().title, "Qorv连接测试");
  EXPECT_EQ(boxes.back().text, "Qorv API Key：密钥中间含有空格或换行，请从服务商后台重新完整复制");
  EXPECT_FALSE(w.qorv_testing());

  w.edit_advanced_ai();
  AdvancedAiEditor* editor = w.advanced_editor();
  ASSERT_NE(editor, nullptr);
  // Roles are counted from zero here and from one in the texts, so role(2) is the one named AI3.
  editor->role(2).model->setText("m3");
  editor->role(2).base_url->setText("three.test");
  editor->role(2).api_key->setText("k3\tk3");
  editor->test_role(2);
  EXPECT_EQ(boxes.back().title, "高级接口");
  EXPECT_EQ(boxes.back().text, "AI3 API Key：密钥中间含有空格或换行，请从服务商后台重新完整复制");
  EXPECT_EQ(editor->role(2).test->text(), "测试");
  // The general tab and the editor share this client, so an empty list shows that neither sent its
  // broken key.
  EXPECT_TRUE(ai->records.empty());
  // One refusal, one icon: the three tests show a broken key as an error.
  ASSERT_EQ(boxes.size(), 3u);
  for (const Box& box : boxes) EXPECT_EQ(box.icon, QMessageBox::Critical) << box.title.toStdString();
  // The editor's box opens over the editor, the general tab's over the settings window.
  EXPECT_EQ(boxes[0].over.data(), static_cast<QWidget*>(&w));
  EXPECT_EQ(boxes[2].over.data(), static_cast<QWidget*>(editor));

  // A missing value is refused alike by all three.
  boxes.clear();
  w.field("api_key")->setText("");
  w.test_ai_connection();
  w.field("qorv_api_key")->setText("");
  w.test_qorv_connection();
  editor->role(2).api_key->setText("");
  editor->test_role(2);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].text, "请完整填写 AI3 的模型、API地址和Key");
  for (const Box& box : boxes) EXPECT_EQ(box.icon, QMessageBox::Critical) << box.title.toStdString();
  EXPECT_EQ(boxes[2].over.data(), static_cast<QWidget*>(editor));
}

TEST_F(SettingsWindowTest, AFinishingStepAfterTheWindowClosedOnlyClearsItsFlag) {
  SettingsWindow& w = open();
  w.field("api_key")->setText("k");
  ai->open = false;
  w.test_ai_connection();
  // The worker is still held at the gate, so its answer comes back to a window that no longer
  // exists. The reference w is dangling from here on and must not be used.
  delete window.data();
  ai->release();
  ASSERT_TRUE(testing::pump_until([this] { return *running == 0; }));
  // The posted result has had its turn once the count is zero. The extra 20 ms give anything
  // queued by that step a chance to show a box before the list is checked.
  testing::pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindowTest, QorvTestAsksTheFakeService) {
  testing::FakeDecisionService fake;
  // Prepared before the press: a single question named "available", answered "yes", is what the
  // window has to accept as a working connection.
  fake.answer(testing::FakeDecisionService::answers(Json{{"available", testing::qorv_choice_answer("yes")}}));
  SettingsWindow& w = open();
  w.list("ai_provider_mode")->setCurrentText("纯 Qorv");
  // The request goes over HTTP to the fake service, so this test covers the real client and not
  // the gated one.
  w.field("qorv_base_url")->setText(QString::fromStdString(fake.base_url()));
  w.field("qorv_model")->setText("qorv-x");
  w.field("qorv_api_key")->setText("qk");
  w.test_qorv_connection();
  EXPECT_EQ(w.qorv_test_button()->text(), "正在测试…");
  ASSERT_TRUE(box_shown("Qorv连接成功"));
  EXPECT_EQ(boxes.back().text, "已收到 Qorv 结构化 answers：qorv-x");
  EXPECT_EQ(fake.body()["questions"]["available"]["type"], "noul");
  EXPECT_TRUE(w.qorv_test_button()->isEnabled());
}

TEST_F(SettingsWindowTest, AdvancedEditorKeepsCompleteRolesOnly) {
  SettingsWindow& w = open();
  w.edit_advanced_ai();
  AdvancedAiEditor* editor = w.advanced_editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->windowTitle(), "高级 AI 接口");
  editor->role(1).model->setText("m2");
  editor->role(1).base_url->setText("two.test");
  editor->role(1).api_key->setText("k2");
  editor->role(2).model->setText("m3");
  // AI3 gets a model and a key but no address, so saving must drop it and keep AI2 alone.
  editor->role(2).api_key->setText("k3");
  editor->save_advanced();
  EXPECT_TRUE(w.form().advanced_enabled);
  ASSERT_EQ(w.form().advanced.size(), 1u);
  EXPECT_EQ(w.form().advanced["ai2"]["base_url"], "https://two.test");
  // Saving an advanced role switches off the common fields at once, as a stored one does when the
  // window opens.
  EXPECT_FALSE(w.field("model")->isEnabled());
  EXPECT_TRUE(w.mode_line()->text().endsWith("；高级角色配置仍单独生效"));

  // The saved editor goes away through the event loop. Opening again before that could hand back
  // the old one, and the check that AI2 is filled in from the form would prove nothing.
  testing::pump_until([&] { return w.advanced_editor() == nullptr; });
  w.edit_advanced_ai();
  editor = w.advanced_editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->role(1).model->text(), "m2");
  ai->open = false;
  editor->test_role(1);
  EXPECT_EQ(editor->role(1).test->text(), "测试中…");
  EXPECT_FALSE(editor->role(1).test->isEnabled());
  ai->release();
  ASSERT_TRUE(box_shown("高级接口测试成功"));
  EXPECT_EQ(boxes.back().text, "AI2 接口可用");
  EXPECT_EQ(editor->role(1).test->text(), "测试");
  // The role's request carries no token limit, unlike the general tab's test, which sends 64.
  EXPECT_FALSE(ai->records.back().contains("max_tokens"));

  // Changed while the editor is open: the role test goes by the window's current mode, not by the
  // one in force when the editor was opened.
  w.list("ai_provider_mode")->setCurrentText("纯 Qorv");
  editor->test_role(1);
  EXPECT_EQ(boxes.back().text, "纯 Qorv 模式不调用常规AI，请使用“测试 Qorv 连接”。");
  w.list("ai_provider_mode")->setCurrentText("常规 AI");
  editor->role(1).api_key->clear();
  editor->test_role(1);
  EXPECT_EQ(boxes.back().text, "请完整填写 AI2 的模型、API地址和Key");
  // With its key cleared AI2 is incomplete too, so no role is left. Saving then turns advanced
  // mode off and gives the common fields back.
  editor->save_advanced();
  EXPECT_FALSE(w.form().advanced_enabled);
  EXPECT_TRUE(w.field("model")->isEnabled());
}

TEST_F(SettingsWindowTest, DetectionBrowseAndInstall) {
  const fs::path data = tmp.path() / "terminal";
  // Detection finds the data folder but no executable. The folder field must be filled and the
  // executable field left as it was, with a box saying that the result is incomplete.
  detect = [data] { return Mt5Installation{std::nullopt, data}; };
  chooser = [](const std::string& key, QWidget*) {
    // An empty string means the user cancelled, and browse() must then keep the field's present
    // value.
    return key == "mt5_executable" ? QString("/x/terminal64.exe") : QString();
  };
  SettingsWindow& w = open();
  const QString exe = w.field("mt5_executable")->text();
  w.auto_detect_mt5();
  EXPECT_EQ(w.field("mt5_data_dir")->text().toStdString(), data.string());
  EXPECT_EQ(w.field("mt5_executable")->text(), exe);
  EXPECT_EQ(boxes.back().title, "未能完整识别");

  w.browse("mt5_executable");
  EXPECT_EQ(w.form().text("mt5_executable"), "/x/terminal64.exe");
  w.browse("mt5_data_dir");  // cancelled
  EXPECT_EQ(w.form().text("mt5_data_dir"), data.string());

  // The data folder is only a path here, never created on disk, so the install is refused.
  w.button("安装桥接程序")->click();
  EXPECT_EQ(boxes.back().title, "安装失败");
  EXPECT_EQ(boxes.back().text, "请先自动识别或选择正确的MT5数据目录。");
}

TEST_F(SettingsWindowTest, StrategyTabsFollowVenueAndSizingChoices) {
  // No such file exists, which is why the note about the terminal must appear next to the MT5
  // venue.
  config->set(keys::mt5_executable, (tmp.path() / "none" / "terminal64.exe").string());
  config->set(keys::pure_ai_venue, "mt5");
  // Not a known venue. The list has to fall back to the MT5 label instead of showing an empty
  // choice.
  config->set(keys::martingale_venue, "moon");
  // No account has this id, so its list shows an empty text. "a1" does exist and shows its name
  // with the exchange in capitals.
  config->set(keys::pure_ai_exchange_account_id, "gone");
  config->set(keys::martingale_exchange_account_id, "a1");
  accounts = {ExchangeAccount{"a1", "binance", "主账户", false}};
  SettingsWindow& w = open();
  w.show();
  // The stored venue shows, with the word that its terminal cannot run yet.
  EXPECT_EQ(w.shown_label("pure_ai_venue"), "MT5经纪商");
  EXPECT_EQ(w.form().text("pure_ai_venue"), "mt5");
  // isHidden() reports a widget's own hidden state. isVisible() would not do: it is false for
  // everything on a tab that is not in front, whichever venue is chosen.
  EXPECT_TRUE(w.trader_exchange_frame()->isHidden());
  EXPECT_FALSE(w.mt5_venue_note()->isHidden());
  w.list("pure_ai_venue")->setCurrentText("币圈交易所");
  EXPECT_FALSE(w.trader_exchange_frame()->isHidden());
  EXPECT_TRUE(w.mt5_venue_note()->isHidden());
  EXPECT_EQ(w.shown_label("martingale_venue"), "MT5经纪商");
  EXPECT_TRUE(w.martingale_exchange_frame()->isHidden());
  EXPECT_EQ(w.list("martingale_exchange_account_id")->currentText(), "主账户 · BINANCE");
  EXPECT_EQ(w.list("pure_ai_exchange_account_id")->currentText(), "");
  w.list("martingale_venue")->setCurrentText("币圈交易所");
  EXPECT_FALSE(w.martingale_exchange_frame()->isHidden());
  w.list("pure_ai_venue")->setCurrentText("MT5经纪商");
  EXPECT_TRUE(w.trader_exchange_frame()->isHidden());

  QComboBox* budget = w.list("pure_ai_auto_budget_mode");
  QComboBox* scope = w.list("pure_ai_risk_scope");
  QLineEdit* amount = w.field("pure_ai_risk_amount");
  // A fixed size switches off all three budget controls. With automatic sizing, the mode and scope
  // are usable, but the amount can be typed only when the budget is a fixed sum, not a percentage
  // of the balance.
  w.list("pure_ai_sizing_mode")->setCurrentText("固定仓位");
  EXPECT_FALSE(budget->isEnabled() || scope->isEnabled() || amount->isEnabled());
  w.list("pure_ai_sizing_mode")->setCurrentText("自动仓位");
  budget->setCurrentText("余额百分比");
  EXPECT_EQ(w.form().text("pure_ai_auto_budget_mode"), "balance_pct");
  EXPECT_TRUE(budget->isEnabled() && scope->isEnabled());
  EXPECT_FALSE(amount->isEnabled());
  budget->setCurrentText("固定金额");
  EXPECT_TRUE(amount->isEnabled());

  // The -10 is the loss limit the window opened with. Typing -25 changes the form but not this
  // label.
  const QString ai4 = w.check("ai4_enabled")->text();
  EXPECT_EQ(
      ai4, QString::fromStdString("开启（关闭后固定按 -10 " + config->get(keys::account_currency) + " 盈亏目标退出）"));
  w.field("loss")->setText("-25");
  EXPECT_EQ(w.check("ai4_enabled")->text(), ai4);
  EXPECT_EQ(w.form().text("loss"), "-25");
}

TEST_F(SettingsWindowTest, EveryTabRendersWithMaskedFieldsAndHelpIcons) {
  seal(config->get(keys::provider_config), Json{{"provider", {{"api_key", "sk-abc"}}}});
  SettingsWindow& w = open();
  w.show();
  // Six stars for the six characters of "sk-abc": the stored key is loaded, but never displayed.
  EXPECT_EQ(w.field("api_key")->displayText(), "******");
  EXPECT_EQ(w.field("api_key")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.field("bot_token")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.field("qorv_api_key")->echoMode(), QLineEdit::Password);
  const auto icons = w.findChildren<QLabel*>("help_icon");
  // A lower bound, so adding a field with its icon does not break the test, while losing many of
  // them does.
  EXPECT_GE(icons.size(), 50);
  for (QLabel* icon : icons) {
    EXPECT_EQ(icon->text(), "?");
    EXPECT_FALSE(icon->property("help").toString().isEmpty());
  }
  EXPECT_TRUE(w.button("保存设置") != nullptr && w.button("取消") != nullptr);
  EXPECT_TRUE(w.button("AI经验导入 / 导出 / 重置") != nullptr);
  for (int i = 0; i < w.tabs()->count(); ++i) {
    // A tab page is laid out and painted when it comes to the front, so each is selected and given
    // a moment before it is examined.
    w.tabs()->setCurrentIndex(i);
    testing::pump_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(testing::looks_rendered(w, QSize(760, 760), {QColor("#07111f")})) << i;
    EXPECT_TRUE(testing::renders_chinese(*w.tabs()->widget(i))) << i;
    // No "?" sits under or over another widget of its page (the Telegram rows' icons beside the
    // experience manager's note included).
    QWidget* page = w.tabs()->widget(i);
    // Direct children only, because geometry() is relative to the parent: two rectangles can be
    // compared only between siblings.
    for (QLabel* icon : page->findChildren<QLabel*>("help_icon", Qt::FindDirectChildrenOnly)) {
      for (QWidget* other : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden widgets take no place in the layout, so their old rectangles would give false
        // overlaps.
        if (other == icon || other->isHidden()) continue;
        EXPECT_FALSE(icon->geometry().intersects(other->geometry()))
            << "tab " << i << ": the help icon of " << icon->property("help").toString().left(12).toStdString()
            << " overlaps " << other->metaObject()->className() << " "
            << other->property("text").toString().left(12).toStdString();
      }
    }
  }
  // The tab bar is drawn in the dark theme's tab colours, not the toolkit's light grey.
  const QImage bar = testing::grab_image(*w.tabs()->tabBar());
  EXPECT_TRUE(testing::contains_colour(bar, QColor("#13263d")));
  EXPECT_TRUE(testing::contains_colour(bar, QColor("#1d3a5a")));
  // White darkened by a factor of 1.1 gives a light grey of about 232 per channel.
  EXPECT_FALSE(testing::contains_colour(bar, QColor("#ffffff").darker(110)));
}

TEST(SettingsOpening, TheButtonRaisesTheOneWindowWithItsEdits) {
  testing::qt_app();
  testing::FakeApp fake;
  App& app = fake.start();
  app._open_settings();
  QPointer<SettingsWindow> first = app.settings_window;
  ASSERT_TRUE(first);
  // This unsaved edit is the marker: it must survive a second press of the button and be gone
  // after a cancel.
  first->field("symbol")->setText("BTCUSDm");
  first->showMinimized();
  app._open_settings();
  EXPECT_EQ(app.settings_window, first);
  EXPECT_FALSE(first->isMinimized());
  EXPECT_EQ(first->field("symbol")->text(), "BTCUSDm");
  // The pointer could be right while a second window existed, so the app's children are counted as
  // well.
  EXPECT_EQ(app.findChildren<SettingsWindow*>().size(), 1);
  first->button("取消")->click();
  // Cancel destroys the window through the event loop, so the next opening must wait until the
  // pointer is null or it could raise the old one.
  ASSERT_TRUE(testing::pump_until([&] { return !first; }));
  app._open_settings();
  ASSERT_TRUE(app.settings_window);
  EXPECT_NE(app.settings_window->field("symbol")->text(), "BTCUSDm");
}

// The advanced editor's refusal opens over the editor the user typed in: the box is the editor's,
// modal to it alone, and the settings window is not brought over it.
TEST(SettingsAdvancedEditor, ItsRefusalBoxBelongsToTheEditor) {
  testing::qt_app();
  testing::FakeApp fake;
  // Comes after the fake app, whose folder it needs, and before start(), so the app runs with this
  // config folder from the beginning.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (fake.tmp.path() / "xdg").c_str()};
  App& app = fake.start();
  app._open_settings();
  QPointer<SettingsWindow> w = app.settings_window;
  ASSERT_TRUE(w);
  w->list("ai_provider_mode")->setCurrentText("常规 AI");
  w->edit_advanced_ai();
  QPointer<AdvancedAiEditor> editor = w->advanced_editor();
  ASSERT_TRUE(editor);
  editor->show();
  editor->activateWindow();
  // Activation takes effect asynchronously. The later check that the settings window did not come
  // forward has a meaning only if the editor was in front first.
  ASSERT_TRUE(testing::pump_until([&] { return QApplication::activeWindow() == editor; }));
  editor->role(1).model->setText("m2");
  editor->role(1).base_url->setText("two.test");
  editor->role(1).api_key->setText("k2 k2");
  editor->test_role(1);
  std::vector<QMessageBox*> shown;
  // The predicate stores the list it tests, so the box examined below is from the same look that
  // ended the wait.
  ASSERT_TRUE(testing::pump_until([&] { return !(shown = testing::boxes_titled("高级接口")).empty(); }));
  QMessageBox* box = shown.back();
  EXPECT_EQ(box->text(), "AI2 API Key：密钥中间含有空格或换行，请从服务商后台重新完整复制");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->parentWidget(), editor.data());
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  // Lets any pending change of the active window happen before it is checked; without this a
  // window raised late would go unnoticed.
  QCoreApplication::processEvents();
  EXPECT_NE(QApplication::activeWindow(), static_cast<QWidget*>(w.data())) << "the settings window came forward";
  EXPECT_FALSE(w->isActiveWindow());
  testing::close_boxes();
  EXPECT_TRUE(editor->isVisible());
  EXPECT_NE(QApplication::activeWindow(), static_cast<QWidget*>(w.data()));
  editor->close();
  w->close();
  EXPECT_TRUE(fake.settle());
}

// Three numbers that are not numbers, an empty model and an overlong symbol: the window lists all
// five at once, each with its field, and keeps every file as it was.
TEST(SettingsRefusals, TheWindowListsEveryBrokenFieldAtOnce) {
  testing::qt_app();
  testing::FakeApp fake{Json{{"trading_end_hour_beijing", 3}}};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (fake.tmp.path() / "xdg").c_str()};
  App& app = fake.start();
  // Read after start(), so anything the app writes while starting is not taken for a change made
  // by the refused save.
  const std::string before = testing::read_file(fake.root / "config.json");
  app._open_settings();
  QPointer<SettingsWindow> w = app.settings_window;
  ASSERT_TRUE(w);
  w->set_text("api_key", "sk-1");
  w->set_text("high_drawdown", "abc");
  w->set_text("max_volume", "x");
  // An empty volume is one of the three broken numbers, while the empty model is reported as a
  // field to fill in.
  w->set_text("hybrid_base_volume", "");
  w->set_text("model", "");
  w->set_text("symbol", QString(300, 'X'));
  w->guarded_save_settings();
  ASSERT_TRUE(testing::pump_until([] { return !testing::boxes_titled("设置未保存").empty(); }));
  const QStringList lines = w->status_line()->text().split('\n');
  // Only the beginning of each line is compared. The symbol is set last but listed first, so the
  // order belongs to the window and not to the sequence of edits, and the empty field comes at the
  // end.
  const QStringList expected = {"MT5品种名称：", "高回撤观察线：", "最大单笔手数：", "混合模式基础手数/数量：",
                                "请填写：AI模型"};
  ASSERT_EQ(lines.size(), expected.size()) << w->status_line()->text().toStdString();
  for (int i = 0; i < expected.size(); ++i) EXPECT_TRUE(lines[i].startsWith(expected[i])) << lines[i].toStdString();
  EXPECT_EQ(testing::boxes_titled("设置未保存").back()->text(), w->status_line()->text());
  testing::close_boxes();
  EXPECT_TRUE(w);  // a refusal keeps the window open
  EXPECT_EQ(testing::read_file(fake.root / "config.json"), before);
  EXPECT_TRUE(fake.settle());
}

// A new terminal binding is saved for the next start while the session keeps the old one: the
// settings opened again show the saved binding, and a later save of another field keeps it.
TEST(SettingsBinding, ASavedBindingIsShownAgainAndKeptByTheNextSave) {
  testing::qt_app();
  testing::FakeApp fake{Json{{"trading_end_hour_beijing", 3}}};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (fake.tmp.path() / "xdg").c_str()};
  const fs::path new_exe = fake.tmp.path() / "second" / "terminal64.exe";
  const fs::path new_data = fake.tmp.path() / "second-data";
  // The executable and the folders are created on disk, so the new binding names paths that exist.
  testing::write_file(new_exe, "MZ");
  fs::create_directories(new_data / "config");
  fs::create_directories(new_data / "MQL5");
  App& app = fake.start();
  const std::string old_exe = fake.engines().config->get(keys::mt5_executable).string();

  // Saves, waits for the success box, returns its text and waits until the window is gone. The
  // pointer passed in is dangling afterwards, so callers fetch app.settings_window again after
  // reopening.
  auto save_and_close = [&](SettingsWindow* w) {
    QPointer<SettingsWindow> alive(w);
    w->guarded_save_settings();
    EXPECT_TRUE(testing::pump_until([] { return !testing::boxes_titled("保存成功").empty(); }))
        << w->status_line()->text().toStdString();
    // A failed EXPECT does not stop the lambda, so the list may be empty here and back() must not
    // be called on it. The text is copied before the boxes are closed.
    const QString text =
        testing::boxes_titled("保存成功").empty() ? QString() : testing::boxes_titled("保存成功").back()->text();
    testing::close_boxes();
    EXPECT_TRUE(testing::pump_until([&] { return alive.isNull(); }));
    return text;
  };
  // Reads the file anew on each call, so a check sees what the latest save wrote and not what the
  // session holds in memory.
  auto config_file = [&] { return parse_json(testing::read_file(fake.root / "config.json")); };

  app._open_settings();
  SettingsWindow* w = app.settings_window;
  ASSERT_NE(w, nullptr);
  // No note at first, since no saved binding is waiting for a restart.
  EXPECT_EQ(w->binding_note(), nullptr);
  // The model, address and key are filled in so that the save is about the binding and is not
  // refused for an empty AI field.
  w->set_text("model", "m-1");
  w->set_text("base_url", "https://api.example.test");
  w->set_text("api_key", "sk-1");
  w->set_text("mt5_executable", QString::fromStdString(new_exe.string()));
  w->set_text("mt5_data_dir", QString::fromStdString(new_data.string()));
  EXPECT_TRUE(save_and_close(w).contains("重启Quillmarsh后生效"));
  EXPECT_EQ(config_file()["mt5_executable"], new_exe.string());
  EXPECT_EQ(fake.engines().config->get(keys::mt5_executable).string(), old_exe);  // until the restart

  // Opened again: the saved binding, marked as waiting for the restart.
  app._open_settings();
  w = app.settings_window;
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->field("mt5_executable")->text().toStdString(), new_exe.string());
  EXPECT_EQ(w->field("mt5_data_dir")->text().toStdString(), new_data.string());
  ASSERT_NE(w->binding_note(), nullptr);
  EXPECT_TRUE(w->binding_note()->text().contains("重启Quillmarsh后生效"));
  EXPECT_EQ(w->shown_label("pure_ai_venue"), "MT5经纪商");
  // A field unrelated to the binding. It is saved in capitals and reaches the running config at
  // once, while both new paths must stay in the file although the session still uses the old ones.
  w->set_text("currency", "usd");
  save_and_close(w);
  const Json saved = config_file();
  EXPECT_EQ(saved["mt5_executable"], new_exe.string());
  EXPECT_EQ(saved["mt5_data_dir"], new_data.string());
  EXPECT_EQ(saved["account_currency"], "USD");
  EXPECT_EQ(fake.engines().config->get(keys::account_currency), "USD");

  // Saved again unchanged, it still succeeds and still holds the new binding.
  app._open_settings();
  save_and_close(app.settings_window);
  EXPECT_EQ(config_file()["mt5_executable"], new_exe.string());
  EXPECT_TRUE(fake.settle());
}

}  // namespace
}  // namespace brightloom::ui
