// Dialog windows over the recording backend: events through the making
// thread's loop, message boxes through the layer, long texts cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "plat/dialog.h"
#include "plat/dialog_testing.h"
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
