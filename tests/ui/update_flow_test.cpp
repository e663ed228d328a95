/*
 * Runs the update flow from the version check to the handover to the installer, against a local
 * fake server and a fake app. A test calls start(), serves a manifest and installer, lets the
 * check finish and then opens the update. Injected callbacks answer the question and, in some
 * tests, record the launch instead of starting a process. Refusals and failures are read from
 * titled boxes, which must be closed between steps, or a later wait would find the old one.
 */
#include "ui/update_flow.h"

#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/versioning.h"
#include "support/experience_scope.h"
#include "support/fake_update_server.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"
#include "ui/experience_manager.h"
#include "ui/widgets.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::boxes_titled;
using testing::FakeApp;
using testing::pump_until;

// offer() uses the same bytes for the manifest and the download, so their hashes agree; the
// wrong-hash test serves other bytes on purpose.
constexpr std::string_view kInstaller = "installer bytes of 1.10.0";

// Members are destroyed in reverse order, so the fake app goes before the server it talks to, and
// the proxy setting is restored last.
struct Update : ::testing::Test {
  testing::ScopedNoProxy no_proxy;
  testing::FakeUpdateServer server;
  std::unique_ptr<FakeApp> fake;
  App* app = nullptr;
  int questions = 0;
  bool answer = true;
  std::vector<fs::path> launched;

  void TearDown() override { testing::close_boxes(); }

  // The version file, key and download folder must be in place before fake->start() builds the
  // app. The question callback belongs to the running flow and can be replaced only afterwards; it
  // counts its calls and returns the preset answer.
  void start(std::string installed = "1.9.9") {
    fake = std::make_unique<FakeApp>(Json{{"update_base_url", server.base_url()}});
    testing::write_file(fake->install / "product.json", Json{{"version", installed}}.dump());
    fake->parts.updater.public_key = server.public_key();
    fake->parts.updater.download_dir = fake->tmp / "updates";
    app = &fake->start();
    flow().asking.question = [this](QWidget*, const QString&, const QString&, bool) {
      ++questions;
      return answer;
    };
  }
  UpdateFlow& flow() { return app->update_flow(); }
  QString caption() { return app->widgets().version_button->text(); }
  QString dot() { return app->widgets().update_dot->property("dot_color").toString(); }
  // Returns false if the flow is still busy when the wait gives up, so callers assert on it before
  // looking at the result.
  bool check() {
    flow()._check_update_once();
    return pump_until([this] { return !flow().busy(); });
  }
  void offer(std::string_view version, std::string_view installer = kInstaller) {
    server.serve_manifest(server.manifest_for(version, installer));
    server.serve_installer("/download/setup.exe", std::string(installer));
  }
  // Returns a visible placeholder when no box has the title, so a comparison fails with a readable
  // text instead of touching an empty list; with several boxes it takes the last.
  QString only_box(const QString& title) {
    const auto boxes = boxes_titled(title);
    return boxes.empty() ? QStringLiteral("<no box>") : boxes.back()->text();
  }
  std::size_t downloads() { return server.http().requests_to("/download/setup.exe").size(); }
};

TEST_F(Update, ANewerReleaseTurnsTheMarkerRed) {
  // Versions compare by number: 10 is greater than 9, so 1.10.0 is newer, although as plain text
  // it would sort before 1.9.9.
  start("1.9.9");
  offer("1.10.0");
  ASSERT_TRUE(check());
  EXPECT_EQ(server.manifest_requests().size(), 1u);
  EXPECT_EQ(dot(), QStringLiteral("#ef5268"));
  EXPECT_EQ(caption(), QStringLiteral("v1.9.9 · 新版"));
  ASSERT_TRUE(flow().available_update());
  // The suffix does not count: both keys are equal, so a beta of the installed number is no
  // update.
  EXPECT_EQ(version_key("1.2.3-beta"), version_key("1.2.3"));
}

TEST_F(Update, SameOlderOrUnsignedReleasesChangeNothing) {
  struct Case {
    const char* installed;
    const char* offered;
    bool tamper;
  };
  // In turn: the same number with a suffix, an older release that plain text order would take for
  // newer, and a newer release whose manifest is altered.
  const Case cases[] = {{"1.2.3", "1.2.3-beta", false}, {"1.10.0", "1.9.9", false}, {"1.9.9", "2.0.0", true}};
  for (const Case& c : cases) {
    start(c.installed);
    Json manifest = server.manifest_for(c.offered, kInstaller);
    // The hash is replaced after the manifest was built, so the content no longer agrees with what
    // the server signed.
    if (c.tamper) manifest["sha256"] = std::string(64, 'a');
    server.serve_manifest(manifest);
    ASSERT_TRUE(check());
    EXPECT_EQ(caption(), QString::fromStdString(std::string("v") + c.installed)) << c.offered;
    EXPECT_EQ(dot(), QStringLiteral("#52657d")) << c.offered;
    flow()._open_update();
    // A manifest that fails its check is a failed check, never "the latest version".
    EXPECT_EQ(only_box(QStringLiteral("版本信息")).endsWith(QStringLiteral("当前已是最新版本。")), !c.tamper)
        << c.offered;
    EXPECT_EQ(only_box(QStringLiteral("版本信息")).contains(QStringLiteral("检查更新失败")), c.tamper) << c.offered;
    EXPECT_EQ(questions, 0);
    if (c.tamper) {
      EXPECT_TRUE(fake->log().contains("Update check unavailable"));
    }
    // The next case looks for a box with the same title, and its app must be built after this one
    // is gone.
    testing::close_boxes();
    fake.reset();
  }
}

TEST_F(Update, AFailedCheckShowsTheFailureText) {
  start("1.9.9");
  // The server answers 503, so there is no manifest to judge; the text must report the failure and
  // not claim that the version is current.
  server.http().on("GET", std::string(testing::FakeUpdateServer::kManifestPath),
                   testing::FakeResponse::json(R"({"error": "unavailable"})", 503));
  ASSERT_TRUE(check());
  EXPECT_FALSE(flow().available_update());
  flow()._open_update();
  const QString text = only_box(QStringLiteral("版本信息"));
  EXPECT_TRUE(text.startsWith(QStringLiteral("当前版本：1.9.9\n检查更新失败："))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("当前已是最新版本"))) << text.toStdString();
  EXPECT_EQ(questions, 0);
}

TEST_F(Update, AClickDuringTheCheckSaysItIsStillChecking) {
  start();
  auto slow = testing::FakeResponse::json(server.manifest_for("1.10.0", kInstaller).dump());
  // The delay keeps the check running long enough for the click below to fall into it.
  slow.delay = 600ms;
  server.http().on("GET", std::string(testing::FakeUpdateServer::kManifestPath), slow);
  flow()._check_update_once();
  EXPECT_TRUE(app->update_busy());
  flow()._open_update();
  EXPECT_EQ(only_box(QStringLiteral("版本信息")), QStringLiteral("当前版本：1.9.9\n正在检查更新，请稍后再试。"));
  ASSERT_TRUE(pump_until([&] { return !flow().busy(); }));
  // The early click neither cancels the check nor spoils its result.
  EXPECT_TRUE(flow().available_update());
}

TEST_F(Update, OpenTradingRefusesBeforeAnyQuestion) {
  start();
  offer("1.10.0");
  ASSERT_TRUE(check());

  fake->engines().two_step->set_enabled(true);
  flow()._open_update();
  // The refusal is shown after the trading state has been looked up, so the box is waited for.
  ASSERT_TRUE(pump_until([&] { return !boxes_titled(QStringLiteral("暂不能更新")).empty(); }));
  EXPECT_EQ(only_box(QStringLiteral("暂不能更新")),
            QStringLiteral("请先关闭智能交易，并确认当前交易端的仓位和挂单都已处理，再安装更新。"));
  // Without this the next wait would succeed at once on the box from the first refusal.
  testing::close_boxes();
  fake->engines().two_step->set_enabled(false);

  // An exchange position on the bound symbol counts whatever mode is active.
  fake->engines().exchange->client().set_positions(Json::array({{{"symbol", "BTCUSDT"}, {"positionAmt", "0.01"}}}));
  flow()._open_update();
  ASSERT_TRUE(pump_until([&] { return !boxes_titled(QStringLiteral("暂不能更新")).empty(); }));
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(flow().busy());
}

TEST_F(Update, AWrongHashFailsAndCanBeRetriedUntilTheInstallerIsRefused) {
  start();
  server.serve_manifest(server.manifest_for("1.10.0", kInstaller));
  server.serve_installer("/download/setup.exe", "bytes from a stale proxy cache");
  ASSERT_TRUE(check());

  flow()._open_update();
  ASSERT_TRUE(pump_until([&] { return !boxes_titled(QStringLiteral("更新失败")).empty(); }, 20s));
  EXPECT_EQ(questions, 1);
  // One confirmed update makes two downloads: after the first mismatch the flow fetches the file
  // once more before it reports failure, without asking again.
  EXPECT_EQ(downloads(), 2u);
  // The message is compared at its start and end, leaving out the hashes in between.
  EXPECT_TRUE(only_box(QStringLiteral("更新失败")).startsWith(QStringLiteral("安装包校验不一致（期望")));
  EXPECT_TRUE(only_box(QStringLiteral("更新失败")).endsWith(QStringLiteral("可能读取到代理缓存；请稍后重试更新")));
  EXPECT_EQ(caption(), QStringLiteral("v1.9.9 · 新版"));
  EXPECT_FALSE(flow().busy());
  testing::close_boxes();

  // The retry downloads a good installer, which this platform cannot start: the program runs on.
  fake->engines().pure_ai->set_state({{"mode", "RUNNING"}});
  server.serve_installer("/download/setup.exe", std::string(kInstaller));
  flow()._open_update();
  ASSERT_TRUE(pump_until([&] { return !boxes_titled(QStringLiteral("更新失败")).empty(); }, 20s));
  EXPECT_EQ(only_box(QStringLiteral("更新失败")), QStringLiteral("更新安装程序不可用"));
  EXPECT_EQ(caption(), QStringLiteral("v1.9.9 · 新版"));
  ASSERT_NE(fake->app(), nullptr);
  EXPECT_FALSE(app->closing());
  // The engines must not have been stopped: a failed launch leaves trading as it was, with the
  // window open.
  EXPECT_EQ(fake->engines().pure_ai->count("stop"), 0u);
  EXPECT_FALSE(fake->log().contains("Verified update installer launched"));
}

TEST_F(Update, TradingSwitchedOnDuringTheDownloadStopsTheInstall) {
  start();
  offer("1.10.0");
  ASSERT_TRUE(check());
  // Records the path instead of starting a program, so an empty list proves that the install was
  // never handed over.
  flow().launch = [this](const fs::path& path) { launched.push_back(path); };
  auto slow = testing::FakeResponse::bytes(std::string(kInstaller));
  slow.delay = 500ms;
  server.http().on("GET", "/download/setup.exe", slow);

  flow()._open_update();
  // Waits for the phase itself, so the steps below are sure to run during the delayed download.
  ASSERT_TRUE(pump_until([&] { return flow().phase() == UpdateFlow::Phase::kDownloading; }));
  EXPECT_EQ(caption(), QStringLiteral("正在下载…"));
  // A second click, and the close dialog, start nothing while the download runs.
  flow()._open_update();
  EXPECT_EQ(only_box(QStringLiteral("正在更新")), QStringLiteral("新版本正在下载或安装，请等待完成。"));
  testing::close_boxes();
  app->open_close_dialog();
  EXPECT_EQ(app->close_dialog(), nullptr);
  EXPECT_EQ(only_box(QStringLiteral("正在更新")), QStringLiteral("新版本正在下载或安装，请等待完成后再关闭软件。"));
  testing::close_boxes();
  // Trading was off when the download began; switching it on now shows that the state is checked
  // again before the installer is launched.
  fake->engines().martingale->set_enabled(true);

  ASSERT_TRUE(pump_until([&] { return !boxes_titled(QStringLiteral("暂不能更新")).empty(); }));
  EXPECT_EQ(only_box(QStringLiteral("暂不能更新")),
            QStringLiteral("下载已完成，但当前交易状态已变化。请先关闭智能交易并处理仓位和挂单，再安装更新。"));
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(caption(), QStringLiteral("v1.9.9 · 新版"));
  EXPECT_FALSE(flow().busy());
}

TEST_F(Update, TheCloseDialogsOfferDownloadsWithoutASecondQuestionAndHandsOver) {
  start();
  offer("1.10.0");
  ASSERT_TRUE(check());
  flow().launch = [this](const fs::path& path) { launched.push_back(path); };
  // A QPointer turns null when the window is deleted, so its end can be awaited without touching
  // app, which dangles from then on.
  QPointer<App> window(app);

  app->open_close_dialog();  // the offer's question is the only one asked
  ASSERT_TRUE(pump_until([&] { return !launched.empty(); }, 20s));
  EXPECT_EQ(questions, 1);
  // The launched file must hold the very bytes that were served.
  EXPECT_EQ(testing::read_file(launched.front()), kInstaller);
  EXPECT_TRUE(fake->log().contains("Verified update installer launched version=1.10.0"));
  // The bot and the engines are stopped (off the UI thread), nothing is closed, and the window goes.
  ASSERT_TRUE(pump_until([&] { return window.isNull(); }));
  // The fake app keeps the engines, so their calls can still be counted after the window has gone.
  EXPECT_EQ(fake->engines().pure_ai->count("stop"), 1u);
  EXPECT_EQ(fake->engines().two_step->count("stop"), 1u);
  EXPECT_EQ(fake->engines().martingale->count("stop"), 1u);  // it only carries on an exit already asked for
  EXPECT_EQ(fake->engines().pure_ai->count("safe_exit"), 0u);
}

TEST_F(Update, TheCloseDialogGoesOnWhenTheGateRefuses) {
  start();
  offer("1.10.0");
  ASSERT_TRUE(check());
  fake->engines().hybrid->set_enabled(true);
  app->open_close_dialog();
  // A refused update does not block closing: the refusal is shown and the normal close dialog
  // still opens.
  ASSERT_TRUE(pump_until([&] { return app->close_dialog() != nullptr; }));
  EXPECT_EQ(boxes_titled(QStringLiteral("暂不能更新")).size(), 1u);
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(Update, AnExperienceActionRefusesTheUpdateStart) {
  start();
  offer("1.10.0");
  ASSERT_TRUE(check());
  testing::make_scope(fake->root, "pure_mt5", "xauusd", "acct1");
  ExperienceManager& experience = app->experience();
  // The update is asked for while the export's file dialog is open.
  experience.asking.save_file = [this](QWidget*, const QString&, const QString&, const QString&) {
    flow()._open_update();
    // An empty path means the file dialog was cancelled, so the export ends without writing.
    return std::optional<fs::path>();
  };
  experience._open_experience_manager(app);
  // click() runs its handler before returning, so the update request, nested inside the export,
  // has already been refused when the box is read.
  experience.dialog()->export_button()->click();
  EXPECT_EQ(only_box(QStringLiteral("暂不能更新")), QString::fromUtf8(TEXT_EXPERIENCE_BUSY));
  EXPECT_EQ(questions, 0);
  EXPECT_FALSE(flow().busy());
}

}  // namespace
}  // namespace brightloom::ui
