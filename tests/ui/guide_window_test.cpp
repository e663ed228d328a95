#include "ui/guide_window.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "brightloom/base/loose.h"
#include "support/temp_dir.h"
#include "support/ui_checks.h"
#include "support/ui_fake_app.h"
#include "ui/app.h"

namespace brightloom::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::boxes_titled;
using testing::read_file;
using testing::write_file;

struct Guide : ::testing::Test {
  testing::TempDir tmp;
  fs::path root = tmp / "data";
  fs::path install = tmp / "install";
  fs::path terminal = tmp / "terminal";

  void SetUp() override {
    testing::qt_app();
    fs::create_directories(root);
    fs::create_directories(install / "mql5");
    write_file(install / "mql5" / "BrightloomBridge.ex5", "bridge-v2");
    write_file(install / "mql5" / "EA.ex5", "sample-ea");
    write_config(Json{{"mt5_data_dir", terminal.string()}});
  }
  void TearDown() override { testing::close_boxes(); }
  void write_config(const Json& settings) { write_file(root / "config.json", settings.dump()); }
  void go_to(GuideWindow& guide, int index) {
    while (guide.index() < index) guide.next_button()->click();
  }
};

TEST_F(Guide, PagesStepThroughWithTheWarningOnPageSevenOnly) {
  GuideWindow guide(nullptr, root, install, true);
  EXPECT_EQ(guide.windowTitle(), QStringLiteral("Quillmarsh 使用引导"));
  EXPECT_EQ(guide.size(), QSize(720, 470));
  EXPECT_EQ(guide.progress()->text(), QStringLiteral("步骤 1 / 9"));
  EXPECT_FALSE(guide.previous_button()->isEnabled());
  EXPECT_EQ(guide.next_button()->text(), QStringLiteral("下一步"));
  EXPECT_EQ(guide.heading()->text(), QStringLiteral("欢迎使用 Quillmarsh"));

  for (int index = 1; index < 9; ++index) {
    guide.next_button()->click();
    ASSERT_EQ(guide.index(), index);
    EXPECT_EQ(guide.progress()->text(), QStringLiteral("步骤 %1 / 9").arg(index + 1));
    EXPECT_TRUE(guide.previous_button()->isEnabled());
    EXPECT_EQ(guide.warning()->text().isEmpty(), index != 6) << index;
    EXPECT_EQ(guide.next_button()->text(), index == 8 ? QStringLiteral("我知道了") : QStringLiteral("下一步"));
  }
  EXPECT_EQ(guide.heading()->text(), QStringLiteral("切换模式前必须确认"));

  // Back to page 7: three lines in red; one more back and the warning is gone.
  guide.previous_button()->click();
  guide.previous_button()->click();
  ASSERT_EQ(guide.index(), 6);
  const QStringList lines = guide.warning()->text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("资金提示：马丁模式建议至少以500美元账户起步")));
  EXPECT_TRUE(guide.warning()->styleSheet().contains(QStringLiteral("#ef4444")));
  guide.previous_button()->click();
  EXPECT_TRUE(guide.warning()->text().isEmpty());
  for (int i = 0; i < 8; ++i) guide.previous_button()->click();
  EXPECT_EQ(guide.index(), 0);
  EXPECT_FALSE(guide.previous_button()->isEnabled());
}

TEST_F(Guide, OnlyFinishingAFirstRunWritesTheMarker) {
  const fs::path marker = onboarding_marker_path(root);
  {
    GuideWindow help(nullptr, root, install, false);
    help.show();
    go_to(help, 8);
    help.next_button()->click();
    EXPECT_FALSE(help.isVisible());
    EXPECT_FALSE(fs::exists(marker));
  }
  {
    GuideWindow early(nullptr, root, install, true);
    early.show();
    go_to(early, 4);
    early.close();
    EXPECT_FALSE(fs::exists(marker));
  }
  GuideWindow first(nullptr, root, install, true);
  first.show();
  go_to(first, 8);
  first.next_button()->click();
  EXPECT_FALSE(first.isVisible());
  EXPECT_EQ(read_file(marker), "{\"completed\": true, \"guide_version\": 6}");
  EXPECT_TRUE(onboarding_completed(root));
}

TEST_F(Guide, MarkerReadingDecidesWhetherTheGuideShowsAgain) {
  struct Case {
    const char* marker;  // null: no file
    bool done;
  };
  const Case cases[] = {
      {nullptr, false},
      {"{\"completed\": true, \"guide_version\": 6}", true},
      {"{\"completed\": true, \"guide_version\": 5}", false},
      {"{\"completed\": false, \"guide_version\": 6}", false},
      {"{\"completed\": 0, \"guide_version\": 9}", false},
      {"{\"completed\": true}", false},
      {"[true, 6]", false},
      {"{\"completed\": true, \"guide_version\": \"six\"}", false},
      {"{\"completed\": true, \"guide_version\": \"6\"}", true},
      {"{\"completed\": \"yes\", \"guide_version\": 6.7}", true},
      {"{\"completed\": true, \"guide_version\": 5.9}", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root / "private");
    if (c.marker != nullptr) write_file(onboarding_marker_path(root), c.marker);
    EXPECT_EQ(onboarding_completed(root), c.done) << (c.marker ? c.marker : "(none)");
  }
}

TEST_F(Guide, AMarkerThatCannotBeWrittenKeepsTheGuideOpen) {
  write_file(root / "private", "a file where the folder should be");
  GuideWindow guide(nullptr, root, install, true);
  guide.show();
  go_to(guide, 8);
  guide.next_button()->click();
  const auto boxes = boxes_titled(QStringLiteral("引导状态保存失败"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(boxes.back()->text().isEmpty());
  EXPECT_TRUE(guide.isVisible());
}

TEST_F(Guide, InstallButtonsReplaceTheTerminalFileOrShowTheSystemError) {
  const fs::path services = terminal / "MQL5" / "Services";
  fs::create_directories(services);
  write_file(services / "BrightloomBridge.ex5", "old bridge");
  const auto source_time = fs::last_write_time(install / "mql5" / "BrightloomBridge.ex5");
  GuideWindow guide(nullptr, root, install, true);
  guide.show();

  guide.bridge_button()->click();
  auto done = boxes_titled(QStringLiteral("安装完成"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done.back()->text().startsWith(QStringLiteral("已编译桥接程序已复制到：\n") +
                                             QString::fromStdString(services.string())));
  EXPECT_EQ(read_file(services / "BrightloomBridge.ex5"), "bridge-v2");
  EXPECT_EQ(fs::last_write_time(services / "BrightloomBridge.ex5"), source_time);
  EXPECT_FALSE(fs::exists(services / "BrightloomBridge.ex5.updating"));

  guide.ea_button()->click();
  EXPECT_EQ(read_file(terminal / "MQL5" / "Experts" / "EA.ex5"), "sample-ea");
  testing::close_boxes();

  // A folder that is no terminal's is refused in words, without creating anything.
  write_file(tmp / "blocker", "");
  write_config(Json{{"mt5_data_dir", (tmp / "blocker" / "terminal").string()}});
  guide.ea_button()->click();
  auto failed = boxes_titled(QStringLiteral("安装失败"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.back()->text(), QStringLiteral("请先自动识别或选择正确的MT5数据目录。"));
  testing::close_boxes();

  // A copy that ships no terminal files says so, shows no path and creates no folder.
  write_config(Json{{"mt5_data_dir", terminal.string()}});
  fs::remove_all(install / "mql5");
  fs::remove_all(terminal / "MQL5" / "Experts");
  guide.ea_button()->click();
  failed = boxes_titled(QStringLiteral("安装失败"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.back()->text().startsWith(QStringLiteral("此版本没有附带示例EA文件"))) << failed.back()->text().toStdString();
  EXPECT_FALSE(failed.back()->text().contains(QString::fromStdString(install.string())));
  EXPECT_FALSE(fs::exists(terminal / "MQL5" / "Experts"));
  testing::close_boxes();

  write_config(Json::object());
  guide.bridge_button()->click();
  EXPECT_EQ(boxes_titled(QStringLiteral("安装失败")).size(), 1u);
  EXPECT_TRUE(guide.isVisible());
}

// An unset MT5 folder would otherwise put the files under the working folder and report success.
TEST_F(Guide, AnUnsetTerminalFolderIsAnInstallFailure) {
  const fs::path working = fs::current_path();
  fs::current_path(tmp.path());
  GuideWindow guide(nullptr, root, install, true);
  for (const Json& unset : {Json(""), Json("  "), Json(nullptr)}) {
    SCOPED_TRACE(unset.dump());
    write_config(Json{{"mt5_data_dir", unset}});
    guide.bridge_button()->click();
    EXPECT_EQ(boxes_titled(QStringLiteral("安装完成")).size(), 0u);
    EXPECT_EQ(boxes_titled(QStringLiteral("安装失败")).size(), 1u);
    testing::close_boxes();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "MQL5"));
  fs::current_path(working);
}

TEST_F(Guide, LooksRenderedWithChineseGlyphs) {
  GuideWindow guide(nullptr, root, install, true);
  guide.show();
  EXPECT_TRUE(testing::looks_rendered(guide, QSize(720, 470), {QColor("#07111f"), QColor("#2563eb")}));
  EXPECT_TRUE(testing::renders_chinese(guide));
  go_to(guide, 6);
  EXPECT_TRUE(testing::looks_rendered(guide, QSize(720, 470), {QColor("#ef4444")}));
}

TEST(GuideInWindow, FirstRunOpensUntilFinishedAndHelpNeverWrites) {
  testing::FakeApp fake;
  fake.parts.first_run_guide = true;
  App& app = fake.start();
  ASSERT_TRUE(testing::pump_until([&] { return app.guide_window != nullptr; }));
  EXPECT_TRUE(app.guide_window->first_run());
  app.guide_window->close();
  ASSERT_TRUE(testing::pump_until([&] { return app.guide_window == nullptr; }));

  app.open_guide(false);
  ASSERT_TRUE(app.guide_window);
  EXPECT_FALSE(app.guide_window->first_run());
  app.guide_window->close();

  testing::FakeApp finished;
  finished.parts.first_run_guide = true;
  write_file(onboarding_marker_path(finished.root), "{\"completed\": true, \"guide_version\": 6}");
  App& second = finished.start();
  testing::pump_for(1200ms);
  EXPECT_EQ(second.guide_window, nullptr);
}

}  // namespace
}  // namespace brightloom::ui
