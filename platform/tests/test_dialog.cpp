// Dialog windows over the recording backend: events through the making
// thread's loop, message boxes through the layer, long texts cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "plat/dialog.h"
#include "plat/dialog_testing.h"
#include "plat/time_testing.h"
#include "plat/window.h"

namespace {

using namespace plat::dlg;
namespace win = plat::win;

// Runs this thread's messages until `done` holds (bounded).
template <typename Pred>
bool PumpUntil(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    win::Message m;
    while (win::PeekMessage(&m)) win::DispatchMessage(m);
    if (!done()) win::WaitMessage(10);
  }
  return done();
}

TEST(DialogLayer, EventsReachTheHandlerOnTheMakingThread) {
  SetBackend(nullptr);
  std::vector<std::pair<int32_t, uint32_t>> got;
  const WindowId w = CreateDialogWindow([&](const Event& e) { got.push_back({e.id, win::CurrentThreadId()}); });
  ASSERT_NE(w, 0u);
  Scene s;
  s.title = u"T";
  Control text;
  text.id = 1;
  text.text = std::u16string(2000, u'x');
  s.controls.push_back(text);
  ShowDialogWindow(w, s);
  EXPECT_TRUE(IsDialogWindowShown(w));
  EXPECT_EQ(DialogWindowScene(w).Find(1)->text.size(), kMaxControlText);
  std::thread([w] { EXPECT_TRUE(PostDialogEvent(w, Event{EventKind::kCommand, 38912, true})); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got[0], std::make_pair(38912, win::CurrentThreadId()));
  HideDialogWindow(w);
  EXPECT_TRUE(CurrentRecordingBackend()->Shown().empty());
  DestroyDialogWindow(w);
  EXPECT_FALSE(PostDialogEvent(w, Event{}));  // gone: refused
  // The thread's event window goes with its last dialog window: no window
  // of this process outlives what uses it.
  EXPECT_EQ(win::FindWindow(u"QuenboxDialogEvents"), 0);
}

TEST(DialogLayer, MessageBoxesGoThroughTheBackend) {
  SetBackend(nullptr);
  RecordingBackend* rec = CurrentRecordingBackend();
  rec->SetBoxAnswerer([](const plat::ui::AlertBox& box) {
    EXPECT_EQ(ModalDepth(), 1);
    return box.text == u"q" ? plat::ui::kIdCancel : plat::ui::kIdOk;
  });
  EXPECT_EQ(plat::ui::MessageBox(0, u"q", u"cap", plat::ui::kMbOkCancel), plat::ui::kIdCancel);
  rec->SetBoxAnswerer(nullptr);
  EXPECT_EQ(plat::ui::MessageBox(0, u"y", u"cap", plat::ui::kMbYesNo), plat::ui::kIdYes);
  ASSERT_EQ(rec->Boxes().size(), 2u);
  EXPECT_EQ(rec->Boxes()[0].caption, u"cap");
  EXPECT_EQ(MeasureText(Font{u"F", 14, false}, u"abc"), (Size{21, 16}));
}


// The modal loop: window messages, timers and sends run while it waits;
// thread messages (and a quit) stay queued, in order, until it ends.
TEST(DialogLayer, ModalLoopRunsWindowMessagesAndSendsOnly) {
  SetBackend(nullptr);
  RecordingBackend* rec = CurrentRecordingBackend();
  const uint32_t mainThread = win::CurrentThreadId();
  std::vector<uint32_t> probeSeen;
  int depthInProbe = -1;
  ASSERT_TRUE(win::RegisterWindowClass(u"ModalLoopProbe", [&](win::Hwnd, uint32_t msg, uintptr_t, intptr_t) {
    probeSeen.push_back(msg);
    depthInProbe = ModalDepth();
    return intptr_t{42};
  }));
  const win::Hwnd probe = win::CreateHiddenWindow(u"ModalLoopProbe");
  ASSERT_GT(probe, 0);
  WindowId w = 0;
  w = CreateDialogWindow([&](const Event& e) {
    if (e.kind == EventKind::kCommand) EndModal(w, e.id);
  });
  ASSERT_NE(w, 0u);
  Scene s;
  s.title = u"Modal";
  std::atomic<bool> sendServed{false};
  std::thread helper([&] {
    ASSERT_NE(rec->WaitShown([](const Scene& sc) { return sc.title == u"Modal"; }, 10000), 0u);
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 1, 0);
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 2, 0);
    win::PostMessage(probe, win::kWmUser + 1, 0, 0);
    intptr_t r = 0;
    sendServed = win::SendMessageTimeout(probe, win::kWmUser + 2, 0, 0, 20000, &r) && r == 42;
    PostDialogEvent(w, Event{EventKind::kCommand, 7, false});
  });
  const int result = RunModal(w, s);
  helper.join();
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(sendServed);
  // Sends run ahead of posts: both ran, in either order.
  std::sort(probeSeen.begin(), probeSeen.end());
  EXPECT_EQ(probeSeen, (std::vector<uint32_t>{win::kWmUser + 1, win::kWmUser + 2}));
  EXPECT_EQ(depthInProbe, 1);
  EXPECT_EQ(ModalDepth(), 0);
  EXPECT_FALSE(IsDialogWindowShown(w));
  // Both thread messages waited, in order.
  win::Message m;
  ASSERT_TRUE(win::PeekMessage(&m, 0, win::kWmApp + 500, win::kWmApp + 500));
  EXPECT_EQ(m.wparam, 1u);
  ASSERT_TRUE(win::PeekMessage(&m, 0, win::kWmApp + 500, win::kWmApp + 500));
  EXPECT_EQ(m.wparam, 2u);
  DestroyDialogWindow(w);
  win::DestroyWindow(probe);
}

// Ending a modal from another thread, before its loop waits or while it
// does, and a message box opened inside it (the box is a modal too: sends
// to the thread's windows run while it is open).
TEST(DialogLayer, ModalEndsFromAnyThreadAndBoxesInsideItPump) {
  SetBackend(nullptr);
  RecordingBackend* rec = CurrentRecordingBackend();
  WindowId w = CreateDialogWindow([](const Event&) {});
  ASSERT_NE(w, 0u);
  Scene s;
  s.title = u"Far";
  std::thread ender([&] {
    rec->WaitShown([](const Scene& sc) { return sc.title == u"Far"; }, 10000);
    EndModal(w, 3);
  });
  EXPECT_EQ(RunModal(w, s), 3);
  ender.join();

  // A modal whose window goes away ends with -1.
  WindowId gone = CreateDialogWindow([&](const Event&) { DestroyDialogWindow(gone); });
  s.title = u"Gone";
  std::thread closer([&] {
    rec->WaitShown([](const Scene& sc) { return sc.title == u"Gone"; }, 10000);
    PostDialogEvent(gone, Event{EventKind::kClose, 0, false});
  });
  EXPECT_EQ(RunModal(gone, s), -1);
  closer.join();

  // A held box: open until the test answers it; a send to this thread's
  // window is served while it is open.
  int served = 0;
  ASSERT_TRUE(win::RegisterWindowClass(u"BoxProbe", [&](win::Hwnd, uint32_t, uintptr_t, intptr_t) {
    ++served;
    return intptr_t{1};
  }));
  const win::Hwnd probe = win::CreateHiddenWindow(u"BoxProbe");
  rec->HoldBoxes(true);
  std::thread answerer([&] {
    ASSERT_TRUE(rec->WaitOpenBoxes(1, 10000));
    EXPECT_EQ(ModalDepth(), 1);
    intptr_t r = 0;
    EXPECT_TRUE(win::SendMessageTimeout(probe, win::kWmUser, 0, 0, 20000, &r));
    EXPECT_TRUE(rec->AnswerBox(0, plat::ui::kIdCancel));
    EXPECT_FALSE(rec->AnswerBox(0, plat::ui::kIdOk));  // no box open: refused
  });
  EXPECT_EQ(plat::ui::MessageBox(0, u"held", u"cap", plat::ui::kMbOkCancel), plat::ui::kIdCancel);
  answerer.join();
  rec->HoldBoxes(false);
  EXPECT_EQ(served, 1);
  win::DestroyWindow(probe);
  DestroyDialogWindow(w);
}

// RunModal on a thread that does not own the window: refused at once
// (its events would never reach that thread's loop).
TEST(DialogLayer, ModalOnAnotherThreadIsRefused) {
  SetBackend(nullptr);
  const WindowId w = CreateDialogWindow([](const Event&) {});
  int result = 0;
  std::thread([&] { result = RunModal(w, Scene{}); }).join();
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(IsDialogWindowShown(w));
  DestroyDialogWindow(w);
}

}  // namespace

// ---- the unframed frame, timers, lists and the HTML host

TEST(DialogFrame, HitTestCornersFirstThenSidesElseCaption) {
  // A 600 x 371 window at (100, 50): the right edge is x 700, the bottom y 421.
  const Rect w{100, 50, 600, 371};
  struct Case {
    int32_t x, y, hit;
    Cursor cursor;
    uint32_t command;
  } cases[] = {
      {100, 50, kHtTopLeft, Cursor::kSizeNWSE, 0xF004},    {105, 55, kHtTopLeft, Cursor::kSizeNWSE, 0xF004},
      {700, 50, kHtTopRight, Cursor::kSizeNESW, 0xF005},   {695, 55, kHtTopRight, Cursor::kSizeNESW, 0xF005},
      {100, 421, kHtBottomLeft, Cursor::kSizeNESW, 0xF007}, {700, 421, kHtBottomRight, Cursor::kSizeNWSE, 0xF008},
      {105, 200, kHtLeft, Cursor::kSizeWE, 0xF001},        {106, 200, kHtCaption, Cursor::kArrow, 0},
      {695, 200, kHtRight, Cursor::kSizeWE, 0xF002},       {694, 200, kHtCaption, Cursor::kArrow, 0},
      {400, 55, kHtTop, Cursor::kSizeNS, 0xF003},          {400, 56, kHtCaption, Cursor::kArrow, 0},
      {400, 416, kHtBottom, Cursor::kSizeNS, 0xF006},      {400, 415, kHtCaption, Cursor::kArrow, 0},
      {40, 200, kHtLeft, Cursor::kSizeWE, 0xF001},  // outside counts as the nearer band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const int32_t hit = FrameHitTest(w, c.x, c.y);
    EXPECT_EQ(hit, c.hit);
    EXPECT_EQ(CursorOfHit(hit), c.cursor);
    EXPECT_EQ(SizeCommandOfHit(hit), c.command);
  }
}

TEST(DialogTimers, FireOnTheTickClockAsEventsAndStopWhenKilled) {
  SetBackend(nullptr);
  plat::ManualClock clock;
  std::vector<int32_t> fired;
  const WindowId w = CreateDialogWindow([&](const Event& e) {
    if (e.kind == EventKind::kTimer) fired.push_back(e.id);
  });
  const WindowId other = CreateDialogWindow([&](const Event& e) {
    if (e.kind == EventKind::kTimer) fired.push_back(-e.id);
  });
  ASSERT_TRUE(SetDialogTimer(w, 1001, 10000));
  ASSERT_TRUE(SetDialogTimer(other, 1001, 5000));
  clock.AdvanceMs(9999);
  EXPECT_TRUE(PumpUntil([&] { return fired.size() == 1; }));
  EXPECT_EQ(fired, std::vector<int32_t>{-1001});  // the same id on another window is its own
  KillDialogTimer(other, 1001);
  clock.AdvanceMs(1);
  EXPECT_TRUE(PumpUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired.back(), 1001);
  // Set again: restarted from now.
  ASSERT_TRUE(SetDialogTimer(w, 1001, 10000));
  clock.AdvanceMs(9000);
  KillDialogTimer(w, 1001);
  clock.AdvanceMs(20000);
  win::Message m;
  while (win::PeekMessage(&m)) win::DispatchMessage(m);
  EXPECT_EQ(fired.size(), 2u);
  // Another thread may not set them.
  std::thread([w] { EXPECT_FALSE(SetDialogTimer(w, 1, 10)); }).join();
  DestroyDialogWindow(w);
  DestroyDialogWindow(other);
}

TEST(DialogEvents, CarryRowColumnAndSizeThroughTheQueue) {
  SetBackend(nullptr);
  std::vector<Event> got;
  const WindowId w = CreateDialogWindow([&](const Event& e) { got.push_back(e); });
  Event click(EventKind::kListDoubleClick, 1052);
  click.row = 99999;
  click.column = 1;
  Event resized(EventKind::kResized);
  resized.size = {800, 500};
  std::thread([&] {
    EXPECT_TRUE(PostDialogEvent(w, click));
    EXPECT_TRUE(PostDialogEvent(w, resized));
  }).join();
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].kind, EventKind::kListDoubleClick);
  EXPECT_EQ(got[0].row, 99999);
  EXPECT_EQ(got[0].column, 1);
  EXPECT_EQ(got[1].size, (Size{800, 500}));
  // Events posted to a window that goes before they run are dropped.
  EXPECT_TRUE(PostDialogEvent(w, click));
  DestroyDialogWindow(w);
  win::Message m;
  while (win::PeekMessage(&m)) win::DispatchMessage(m);
  EXPECT_EQ(got.size(), 2u);
}

TEST(DialogList, CellsAndCursorsComeFromTheSource) {
  SetBackend(nullptr);
  const WindowId w = CreateDialogWindow({});
  EXPECT_EQ(ListCellText(w, 1052, 0, 0), u"");  // no source yet
  ListSource source;
  source.cellText = [](int32_t control, int32_t row, int32_t column) {
    return std::u16string(u"c") + char16_t(u'0' + control % 10) + char16_t(u'0' + row) + char16_t(u'0' + column);
  };
  source.hotCursor = [](int32_t, int32_t row, int32_t column) {
    return row == 1 && column == 2 ? Cursor::kHand : Cursor::kArrow;
  };
  SetListSource(w, source);
  EXPECT_EQ(ListCellText(w, 1052, 3, 1), u"c231");
  EXPECT_EQ(ListCellText(w, 1052, -1, 1), u"");
  EXPECT_EQ(ListHotCursor(w, 1052, 1, 2), Cursor::kHand);
  EXPECT_EQ(ListHotCursor(w, 1052, 1, 1), Cursor::kArrow);
  DestroyDialogWindow(w);
  EXPECT_EQ(ListCellText(w, 1052, 3, 1), u"");
}

TEST(DialogHtml, PageCallsSkippedUntilThePageDefinesThemAndHostCallsByName) {
  SetBackend(nullptr);
  RecordingBackend* rec = CurrentRecordingBackend();
  std::vector<Event> got;
  const WindowId w = CreateDialogWindow([&](const Event& e) { got.push_back(e); });
  struct Echo final : HostObject {
    int32_t IdOfName(std::u16string_view name) override { return name == u"echo" ? 0 : -1; }
    HostAnswer Invoke(int32_t, const std::vector<std::u16string>& args) override {
      HostAnswer a;
      a.hasValue = true;
      a.value = args.empty() ? u"" : args[0];
      return a;
    }
  };
  EXPECT_EQ(CallHost(w, 7, u"echo", {u"x"}).code, kDispUnknownName);  // no host object
  SetHostObject(w, 7, std::make_shared<Echo>());
  Scene s;
  Control view;
  view.id = 7;
  view.kind = ControlKind::kHtml;
  view.text = u"C:\\page.html";
  s.controls.push_back(view);
  ShowDialogWindow(w, s);
  ShowDialogWindow(w, s);  // the same page: no second load
  const std::vector<std::string> log = rec->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("load C:\\page.html")), 1);
  EXPECT_FALSE(CallPageFunction(w, 7, u"Set", u"1"));  // still loading
  rec->CompletePage(w, 7, {u"Set", u"Keep"});
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got[0].kind, EventKind::kDocumentComplete);
  EXPECT_EQ(got[0].id, 7);
  EXPECT_TRUE(CallPageFunction(w, 7, u"Set", u"2"));
  EXPECT_TRUE(CallPageWithHost(w, 7, u"Keep"));
  EXPECT_FALSE(CallPageFunction(w, 7, u"Missing", u"3"));
  const auto calls = rec->PageCalls();
  ASSERT_GE(calls.size(), 4u);
  const auto last = calls.end() - 4;
  EXPECT_TRUE(last[0].skipped);
  EXPECT_EQ(last[1].argument, u"2");
  EXPECT_FALSE(last[1].skipped);
  EXPECT_TRUE(last[2].withHost);
  EXPECT_TRUE(last[3].skipped);
  EXPECT_EQ(CallHost(w, 7, u"echo", {u"hi"}).value, u"hi");
  EXPECT_EQ(CallHost(w, 7, u"Echo", {u"hi"}).code, kDispUnknownName);  // names keep their case
  // A new page file is a new document: its functions are unknown again.
  s.controls[0].text = u"C:\\other.html";
  ShowDialogWindow(w, s);
  EXPECT_FALSE(CallPageFunction(w, 7, u"Set", u"4"));
  DestroyDialogWindow(w);
}
