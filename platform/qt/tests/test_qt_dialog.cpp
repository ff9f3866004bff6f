// The Qt backend (offscreen unless a display is there): plat's queue pumped
// from Qt's loop with the filter first, modal loops that hold thread
// messages back, scenes drawn to pixels and clicks that come back as events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "plat/dialog.h"
#include "plat/qt_dialog.h"
#include "plat/qt_dialog_testing.h"
#include "plat/window.h"

namespace {

using namespace plat::dlg;
namespace win = plat::win;

class QtDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(plat::qt::EnsureApplication());
    SetBackend(plat::qt::MakeQtBackend());
  }
  static void TearDownTestSuite() { SetBackend(nullptr); }
};

// Waits (bounded) on another thread for a condition of the main thread.
template <typename Pred>
bool WaitFor(Pred done) {
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST_F(QtDialog, PumpedQueueFilterFirstAndModalsHoldThreadMessages) {
  const uint32_t mainThread = win::CurrentThreadId();
  std::vector<int> order;  // thread messages as the filter saw them; -1: the modal ended
  std::atomic<int> depthInSend{-1};
  ASSERT_TRUE(win::RegisterWindowClass(u"QtPumpProbe", [&](win::Hwnd, uint32_t, uintptr_t, intptr_t) {
    depthInSend = ModalDepth();
    return intptr_t{9};
  }));
  const win::Hwnd probe = win::CreateHiddenWindow(u"QtPumpProbe");
  ASSERT_GT(probe, 0);
  WindowId w = 0;
  w = CreateDialogWindow([&](const Event& e) {
    if (e.kind == EventKind::kCommand) EndModal(w, e.id);
  });
  ASSERT_NE(w, 0u);
  int modalResult = 0;
  std::atomic<bool> started{false};
  // The first thread message starts a modal from inside the loop.
  auto filter = [&](const win::Message& m) {
    if (m.hwnd != 0 || m.message != win::kWmApp + 500) return false;
    order.push_back(static_cast<int>(m.wparam));
    if (m.wparam == 1) {
      started = true;
      Scene s;
      s.title = u"QtModal";
      s.size = {200, 100};
      modalResult = RunModal(w, s);
      order.push_back(-1);
    }
    return true;
  };
  std::atomic<bool> sendServed{false};
  std::thread helper([&] {
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 1, 0);
    ASSERT_TRUE(WaitFor([&] { return started && IsDialogWindowShown(w); }));
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 2, 0);
    intptr_t r = 0;
    sendServed = win::SendMessageTimeout(probe, win::kWmUser, 0, 0, 30000, &r) && r == 9;
    PostDialogEvent(w, Event{EventKind::kCommand, 7, false});
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 3, 0);
    win::PostThreadMessage(mainThread, win::kWmQuit, 5, 0);
  });
  EXPECT_EQ(plat::qt::RunQueueLoop(filter), 5);
  helper.join();
  EXPECT_EQ(modalResult, 7);
  EXPECT_TRUE(sendServed);
  EXPECT_EQ(depthInSend, 1);
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, 3}));
  DestroyDialogWindow(w);
  win::DestroyWindow(probe);
}

QImage Shot(WindowId w) {
  QWidget* widget = plat::qt::WidgetOf(w);
  return widget ? widget->grab().toImage() : QImage();
}

uint32_t Rgb(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

void ClickAt(WindowId w, int x, int y) {
  QWidget* widget = plat::qt::WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  const QPoint at(x, y);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

void DispatchPlat() {
  win::Message m;
  while (win::PeekMessage(&m)) win::DispatchMessage(m);
}

TEST_F(QtDialog, ScenesDrawnAndClickedAndBoxesAnswered) {
  std::vector<Event> events;
  const WindowId w = CreateDialogWindow([&](const Event& e) { events.push_back(e); });
  Scene s;
  s.title = u"Probe";
  s.size = {300, 120};
  s.background = 0xF0F0F0;
  s.paint.push_back(PaintOp{PaintKind::kFill, {0, 0, 300, 60}, 0xFAFAFA, {}, {}, 0, 0});
  s.paint.push_back(PaintOp{PaintKind::kImage, {30, 10, 0, 0}, 0, {}, {}, 0, kSystemWarningIcon});
  Control ok;
  ok.id = 1;
  ok.kind = ControlKind::kButton;
  ok.rect = {200, 80, 90, 27};
  ok.text = u"OK";
  s.controls.push_back(ok);
  Control hidden = ok;
  hidden.id = 2;
  hidden.rect = {100, 80, 90, 27};
  hidden.visible = false;
  s.controls.push_back(hidden);
  Control box;
  box.id = 38912;
  box.kind = ControlKind::kCheckBox;
  box.rect = {10, 80, 80, 20};
  box.text = u"again";
  s.controls.push_back(box);
  ShowDialogWindow(w, s);
  QApplication::processEvents();
  const QImage img = Shot(w);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.width(), 300);
  EXPECT_EQ(Rgb(img, 5, 5), 0xFAFAFAu);    // the band
  EXPECT_EQ(Rgb(img, 5, 70), 0xF0F0F0u);   // the background below it
  EXPECT_EQ(Rgb(img, 150, 90), 0xF0F0F0u); // the hidden button is not drawn
  bool iconDrawn = false;
  for (int y = 10; y < 42 && !iconDrawn; ++y)
    for (int x = 30; x < 62; ++x) iconDrawn |= Rgb(img, x, y) != 0xFAFAFAu;
  EXPECT_TRUE(iconDrawn);
  EXPECT_GT(MeasureText(Font{u"", 14, false}, u"wide text").w, MeasureText(Font{u"", 14, false}, u"w").w);

  ClickAt(w, 245, 93);  // OK
  ClickAt(w, 150, 93);  // hidden: nothing
  ClickAt(w, 15, 90);   // the box: its new state
  DispatchPlat();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 1);
  EXPECT_EQ(events[1].id, 38912);
  EXPECT_TRUE(events[1].checked);
  QWidget* widget = plat::qt::WidgetOf(w);
  widget->close();  // the frame's close: an event, the window stays until hidden
  DispatchPlat();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, EventKind::kClose);
  HideDialogWindow(w);
  EXPECT_EQ(plat::qt::WidgetOf(w), nullptr);

  // A box answered by its Cancel button, raised from another thread: it is
  // shown on the GUI thread, counted as a modal while open.
  QTimer clicker;
  int depthSeen = -1;
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    if (auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      depthSeen = ModalDepth();
      mb->button(QMessageBox::Cancel)->click();
    }
  });
  clicker.start(5);
  std::atomic<int> answer{0};
  std::thread asker([&] { answer = plat::ui::MessageBox(0, u"q", u"cap", plat::ui::kMbOkCancel); });
  plat::qt::InstallQueuePump();
  while (answer == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  asker.join();
  EXPECT_EQ(answer, plat::ui::kIdCancel);
  EXPECT_EQ(depthSeen, 1);
  DestroyDialogWindow(w);
}

}  // namespace
