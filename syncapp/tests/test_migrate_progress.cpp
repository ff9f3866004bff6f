// The migration progress window over the recording backend, its page
// played by the test and its timer on a test clock: the ten-second rule,
// the records the page receives, the host object's answers and the log.
#include <gtest/gtest.h>

#include <filesystem>

#include "MigrateProgress.h"
#include "UiLanguage.h"
#include "log_test_support.h"
#include "plat/dialog_testing.h"
#include "plat/path.h"
#include "plat/time_testing.h"
#include "plat/window.h"
#include "syncapp_support.h"
#include "testing/machine_fixture.h"

namespace {

using plat::dlg::RecordingBackend;

// Fixture for one CDlgMigrateProgress window. A test moves the manual clock and pumps this
// thread's messages to let the window's timer act, then reads what the recording backend kept:
// page calls, shown windows and a text log.
class ProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install({});
    // The two-argument copy_file fails if the target exists, so the install folder must be there
    // without this file. The getText test looks up IDS_APP_NAME in these strings.
    std::filesystem::copy_file(plat::testing::DistDir() / "strings_localized.json",
                               plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"));
    plat::dlg::SetBackend(nullptr);
    // Fetched after SetBackend, because the pointer has to belong to the backend the windows of
    // this test will use.
    rec = plat::dlg::CurrentRecordingBackend();
  }
  void TearDown() override { ResetLogManagerForTest(); }
  // Runs the thread's messages (timers due on the test clock, events).
  static void Pump() {
    // Runs until the queue is empty, so messages posted by a handler are dispatched in the same
    // call.
    plat::win::Message m;
    while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
  }
  // The clock jumps the whole distance before anything is dispatched, so a timer due midway acts
  // only at the end of the jump. Tests therefore split their steps at the moments they check.
  void Advance(uint64_t ms) {
    clock.AdvanceMs(ms);
    Pump();
  }
  // The page loads and defines its two functions.
  void CompletePage() {
    rec->CompletePage(progress.Window(), kIdProgressBrowser, {u"SaveCppObject", u"SetMigrateProgress"});
    Pump();
  }
  // Returns a copy limited to the fixture's own window, so it must be called again after further
  // page calls.
  std::vector<RecordingBackend::PageCall> CallsOf(const char16_t* function) const {
    std::vector<RecordingBackend::PageCall> calls;
    for (const auto& c : rec->PageCalls())
      if (c.window == progress.Window() && c.function == function) calls.push_back(c);
    return calls;
  }
  static std::string Log() { return logtest::AllLogText(logtest::LogFolderOf(u"")); }

  // Declared before the window, so it is constructed first and destroyed after it; the window does
  // not outlive the clock its timer runs on.
  plat::ManualClock clock;
  RecordingBackend* rec = nullptr;
  CDlgMigrateProgress progress;
};

// The window hides once two conditions both hold: ten seconds have passed since the start, and the
// end record has come. An end at 2 s leaves it up until 10 s, while an end at 30 s hides it at
// once.
TEST_F(ProgressWindow, StaysTenSecondsAfterTheStartAndUntilTheEnd) {
  struct Case {
    const char* name;
    int endAfterMs;  // -1: no end record
    bool shownAt5s, shownAt10s, shownAt30s, shownAfterEnd;
  } cases[] = {
      {"end after 2 s", 2000, true, false, false, true},
      {"end after 30 s", 30000, true, true, false, false},  // 30 s: checked after the end
      {"no end", -1, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own window instead of the fixture's, so no timer or running state carries
    // over to the next case.
    CDlgMigrateProgress w;
    w.OnMigrateStart(0, 10, u"");
    ASSERT_TRUE(w.IsShown());
    std::vector<bool> seen;
    bool afterEnd = true;
    int at = 0;
    for (int step : {1000, 1000, 3000, 5000, 20000, 5000}) {
      const int next = at + step;
      // True for the step whose interval, open at the left and closed at the right, holds the end
      // time: 2000 falls in the step from 1000 to 2000, 30000 in the one from 10000 to 30000. With
      // -1 it is false throughout, and afterEnd keeps its initial true.
      if (c.endAfterMs > at && c.endAfterMs <= next) {
        Advance(static_cast<uint64_t>(c.endAfterMs - at));
        w.OnMigrateEnd();
        // Sampled before the rest of the step elapses, to tell hiding by the end record itself
        // from hiding by the timer.
        afterEnd = w.IsShown();
        Advance(static_cast<uint64_t>(next - c.endAfterMs));
      } else {
        Advance(static_cast<uint64_t>(step));
      }
      at = next;
      if (at == 5000 || at == 10000 || at == 30000) seen.push_back(w.IsShown());
    }
    EXPECT_EQ(seen, (std::vector<bool>{c.shownAt5s, c.shownAt10s, c.shownAt30s}));
    EXPECT_EQ(afterEnd, c.shownAfterEnd);
    w.Destroy();
  }
}

TEST_F(ProgressWindow, RecordsWithoutAStartAndEndsWhileHiddenChangeNothing) {
  // Never created: an item and an end record do nothing, nothing is logged.
  progress.SetMigrateProgress(1, 2, u"Moving file: C:\\never\\logged.txt");
  progress.OnMigrateEnd();
  EXPECT_FALSE(progress.Exists());
  EXPECT_TRUE(rec->Shown().empty());
  // Shown, ended and hidden; a later end record and the timer keep it hidden.
  progress.OnMigrateStart(0, 2, u"");
  // The ten seconds are over here but the migration still runs, so it is the end record that hides
  // the window.
  Advance(10000);
  progress.OnMigrateEnd();
  EXPECT_FALSE(progress.IsShown());
  progress.OnMigrateEnd();
  Advance(20000);
  EXPECT_FALSE(progress.IsShown());
  EXPECT_FALSE(progress.Running());
  // A second migration: the same window again, its timer from the new start.
  const plat::dlg::WindowId first = progress.Window();
  // Puts the second start at 33 s on the test clock. Ten-second ticks still counted from the first
  // start would fall at 40 s and hide the window early; counted from the new start, it stays
  // through 42.9 s and goes at 43 s.
  Advance(3000);
  progress.OnMigrateStart(0, 5, u"");
  EXPECT_EQ(progress.Window(), first);
  EXPECT_TRUE(progress.IsShown());
  Advance(2000);
  progress.OnMigrateEnd();
  Advance(7900);
  EXPECT_TRUE(progress.IsShown());
  Advance(100);
  EXPECT_FALSE(progress.IsShown());
  // A close request does nothing; the minimize button minimizes.
  progress.OnMigrateStart(0, 5, u"");
  progress.OnEvent(plat::dlg::Event(plat::dlg::EventKind::kClose));
  EXPECT_TRUE(progress.IsShown());
  progress.OnEvent(plat::dlg::Event(plat::dlg::EventKind::kCommand, kIdProgressMinimize));
  const auto log = rec->Log();
  EXPECT_EQ(log.back(), "minimize " + std::to_string(progress.Window()));
  EXPECT_EQ(Log().find("never"), std::string::npos);
}

// The page gets a JSON array of both counts and the text after its last slash or backslash, ended
// by a newline. Text without a separator passes whole, and text ending in one gives an empty
// string. Quotes and newlines are escaped, and 9007199254740993, which a double cannot hold, must
// keep its last digit.
TEST_F(ProgressWindow, TheRecordAsThePageReceivesIt) {
  struct Case {
    int64_t completed, total;
    std::u16string text;
    std::u16string json;
  } cases[] = {
      {12, 300, u"Moving file: D:\\data\\report.docx", u"[12,300,\"report.docx\"]\n"},
      {0, 0, u"", u"[0,0,\"\"]\n"},
      {1, 2, u"no separators", u"[1,2,\"no separators\"]\n"},
      {1, 2, u"\\\\//\\", u"[1,2,\"\"]\n"},
      {3, 4, u"Deleting folder: C:/a/\"q\"\n", u"[3,4,\"\\\"q\\\"\\n\"]\n"},
      {5, 6, u"C:\\\u6587\u4ef6.txt", u"[5,6,\"\u6587\u4ef6.txt\"]\n"},
      {-1, 9007199254740993, u"x", u"[-1,9007199254740993,\"x\"]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CDlgMigrateProgress::ProgressJson(c.completed, c.total, c.text), c.json);
}

TEST_F(ProgressWindow, TheFirstRecordBeforeThePageIsSkippedThenThePageFollows) {
  progress.OnMigrateStart(0, 300, u"");
  const plat::dlg::Scene s = plat::dlg::DialogWindowScene(progress.Window());
  EXPECT_EQ(s.size, (Size{654, 634}));
  EXPECT_FALSE(s.framed);
  EXPECT_TRUE(s.resizable);
  EXPECT_EQ(s.Find(kIdProgressBrowser)->text, logtest::kInstall + u"\\Res\\migrateProgress.html");
  // The browser fills the window below the top 21 units: 21 + 613 = 634, the window's height.
  EXPECT_EQ(s.Find(kIdProgressBrowser)->rect, (plat::dlg::Rect{0, 21, 654, 613}));
  EXPECT_EQ(s.Find(kIdProgressMinimize)->rect, (plat::dlg::Rect{615, 0, 25, 19}));
  EXPECT_EQ(s.Find(kIdProgressCaption)->font.face, u"SF Pro Display");
  EXPECT_EQ(s.paint[0].rect, (plat::dlg::Rect{0, 0, 654, 25}));
  EXPECT_EQ(s.paint[0].color, 0xFCFCFCu);
  EXPECT_TRUE(CallsOf(u"SetMigrateProgress").empty());  // no document yet
  CompletePage();
  ASSERT_EQ(CallsOf(u"SaveCppObject").size(), 1u);
  EXPECT_TRUE(CallsOf(u"SaveCppObject")[0].withHost);
  // The start's record is not replayed once the page is complete, so this is the first call the
  // page sees.
  progress.SetMigrateProgress(12, 300, u"Moving file: D:\\data\\report.docx");
  const auto calls = CallsOf(u"SetMigrateProgress");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argument, u"[12,300,\"report.docx\"]\n");
  EXPECT_FALSE(calls[0].skipped);
  // Every document complete hands the object again (a reload).
  CompletePage();
  EXPECT_EQ(CallsOf(u"SaveCppObject").size(), 2u);
  // A page without the function: the call is skipped, nothing breaks.
  rec->CompletePage(progress.Window(), kIdProgressBrowser, {});
  Pump();
  // The backend still records a call to a function the page lacks, marked as skipped, so the last
  // entry belongs to this record.
  progress.SetMigrateProgress(13, 300, u"x");
  EXPECT_TRUE(CallsOf(u"SetMigrateProgress").back().skipped);
  // The log keeps the full path, with forward slashes, although the page received only the file
  // name.
  EXPECT_NE(Log().find("Moving file: D:/data/report.docx"), std::string::npos);
}

// Names match case-sensitively, so gettext is unknown, and a known name with the wrong number of
// arguments gets a different code. SetMigrateProgress is the page's function, not the host
// object's, so it is unknown here too.
TEST_F(ProgressWindow, TheHostObjectAnswersByNameAndArity) {
  progress.OnMigrateStart(0, 1, u"");
  CompletePage();
  const plat::dlg::WindowId w = progress.Window();
  std::u16string appName;
  LoadLocalizedString(appName, "IDS_APP_NAME");
  const plat::dlg::HostAnswer text = plat::dlg::CallHost(w, kIdProgressBrowser, u"getText", {u"IDS_APP_NAME"});
  EXPECT_EQ(text.code, 0);
  EXPECT_TRUE(text.hasValue);
  EXPECT_EQ(text.value, appName);
  struct Case {
    const char16_t* name;
    std::vector<std::u16string> args;
    int32_t code;
  } cases[] = {
      {u"getText", {}, plat::dlg::kDispBadParamCount},
      {u"getText", {u"a", u"b"}, plat::dlg::kDispBadParamCount},
      {u"JsLog", {}, plat::dlg::kDispBadParamCount},
      {u"gettext", {u"IDS_APP_NAME"}, plat::dlg::kDispUnknownName},
      {u"SetMigrateProgress", {u"x"}, plat::dlg::kDispUnknownName},
      {u"JsLog", {u"ready"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::dlg::CallHost(w, kIdProgressBrowser, c.name, c.args).code, c.code);
  EXPECT_NE(Log().find("JS log:ready"), std::string::npos);
}

}  // namespace
