// Dialog windows over the recording backend: events through the making
// thread's loop, message boxes through the layer, long texts cut.
#include <gtest/gtest.h>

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

}  // namespace
