// The migration progress window with its real page in Qt WebEngine (under
// the X server xvfb-run gives the test): the page takes the host object,
// asks getText, logs through JsLog, shows a start and an item record, gets
// its errors as rejected promises, and the window's band and page show on a
// screenshot. A missing page leaves a working window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWebEngineView>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "MigrateProgress.h"
#include "UiLanguage.h"
#include "log_test_support.h"
#include "plat/path.h"
#include "plat/qt_dialog.h"
#include "plat/qt_dialog_testing.h"
#include "plat/qt_web.h"
#include "plat/window.h"
#include "testing/machine_fixture.h"

namespace {

class WebProgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run through ctest, which starts one)";
    plat::qt::EnableHtmlViews();
    ASSERT_TRUE(plat::qt::EnsureApplication());
    plat::dlg::SetBackend(plat::qt::MakeQtBackend((plat::testing::DistDir() / "Res/en_US/png").string()));
  }
  static void TearDownTestSuite() { plat::dlg::SetBackend(nullptr); }
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install({});
    std::filesystem::copy_file(plat::testing::DistDir() / "strings_localized.json",
                               plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"));
    const std::filesystem::path res = plat::HostPathOf(logtest::kInstall + u"\\Res");
    std::filesystem::create_directories(res);
    std::filesystem::copy_file(plat::testing::DistDir() / "Res/migrateProgress.html", res / "migrateProgress.html");
  }
  void TearDown() override { ResetLogManagerForTest(); }

  // Runs Qt's and plat's events until `done` holds; false at the bound.
  template <typename Pred>
  static bool Until(Pred done, int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      plat::win::Message m;
      while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The value of a script expression in the page (a string).
  static QString Js(QWebEngineView* view, const QString& expression) {
    QString result;
    bool done = false;
    view->page()->runJavaScript("String(" + expression + ")", [&](const QVariant& v) {
      result = v.toString();
      done = true;
    });
    Until([&] { return done; }, 30000);
    return result;
  }
  static QWebEngineView* ViewOf(const CDlgMigrateProgress& p) {
    return static_cast<QWebEngineView*>(plat::qt::HtmlViewOf(p.Window(), kIdProgressBrowser));
  }
  static std::string Log() { return logtest::AllLogText(logtest::LogFolderOf(u"")); }
};

std::u16string Text(const char* key) {
  std::u16string text;
  LoadLocalizedString(text, key);
  return text;
}

TEST_F(WebProgress, ThePageTakesTheObjectShowsRecordsAndAnswersErrorsAsRejections) {
  CDlgMigrateProgress progress;
  progress.OnMigrateStart(0, 4, u"");
  ASSERT_TRUE(progress.IsShown());
  QWebEngineView* view = ViewOf(progress);
  ASSERT_NE(view, nullptr);
  // The page has its object once its title came through getText.
  const QString title = QString::fromStdU16String(Text("mig_progress_title"));
  ASSERT_FALSE(title.isEmpty());
  ASSERT_TRUE(Until([&] { return Js(view, "(document.getElementById('title') || {}).textContent") == title; }));
  // A start record and an item record reach the page.
  progress.SetMigrateProgress(0, 4, u"");
  ASSERT_TRUE(Until([&] { return Js(view, "document.body.getAttribute('data-record')") == "0/4"; }));
  progress.SetMigrateProgress(2, 4, u"Moving file: C:\\data\\report \"v2\".docx");
  ASSERT_TRUE(Until([&] { return Js(view, "document.getElementById('name').textContent") == "report \"v2\".docx"; }));
  EXPECT_EQ(Js(view, "document.getElementById('percent').textContent"), "50%");
  // Wrong counts and unknown names come back as rejected promises.
  Js(view,
     "(window.__quenboxHost.getText().catch(function (c) { window.r1 = c; }),"
     " window.__quenboxHost.getText('a', 'b').catch(function (c) { window.r2 = c; }),"
     " window.__quenboxHost.Nope('x').catch(function (c) { window.r3 = c; }), 0)");
  ASSERT_TRUE(Until([&] { return Js(view, "window.r3") != "undefined"; }));
  EXPECT_EQ(Js(view, "window.r1"), QString::number(plat::dlg::kDispBadParamCount));
  EXPECT_EQ(Js(view, "window.r2"), QString::number(plat::dlg::kDispBadParamCount));
  EXPECT_EQ(Js(view, "window.r3"), QString::number(plat::dlg::kDispUnknownName));
  // A page call that throws breaks nothing.
  Js(view, "(window.SetMigrateProgress = function () { throw new Error('boom'); }, 0)");
  progress.SetMigrateProgress(3, 4, u"x");
  EXPECT_EQ(Js(view, "1 + 1"), "2");
  // The page logged its load through JsLog.
  ASSERT_TRUE(Until([&] { return Log().find("JS log:migrateProgress loaded") != std::string::npos; }));
  // The band in its colour, the page below it not white.
  QWidget* window = plat::qt::WidgetOf(progress.Window());
  ASSERT_NE(window, nullptr);
  const QImage shot = window->grab().toImage();
  EXPECT_EQ(shot.pixel(300, 10) & 0xFFFFFF, 0xFCFCFCu);
  EXPECT_NE(shot.pixel(327, 600) & 0xFFFFFF, 0xFFFFFFu);
  progress.Destroy();
}

TEST_F(WebProgress, AMissingPageLeavesAWorkingWindow) {
  std::filesystem::remove(plat::HostPathOf(logtest::kInstall + u"\\Res\\migrateProgress.html"));
  CDlgMigrateProgress progress;
  progress.OnMigrateStart(0, 4, u"");
  ASSERT_TRUE(progress.IsShown());
  progress.SetMigrateProgress(1, 4, u"Moving file: C:\\a.txt");  // skipped: no document
  Until([] { return false; }, 1000);
  progress.OnMigrateEnd();
  EXPECT_TRUE(progress.IsShown());  // the ten seconds are not over
  EXPECT_EQ(Log().find("Moving file"), std::string::npos);
  progress.Destroy();
}

}  // namespace
