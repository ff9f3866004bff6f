// The Qt backend (offscreen unless a display is there): plat's queue pumped
// from Qt's loop with the filter first, modal loops that hold thread
// messages back, scenes drawn to pixels and clicks that come back as events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "plat/dialog.h"
#include "plat/qt_dialog.h"
#include "plat/qt_dialog_testing.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace {

using namespace plat::dlg;
namespace win = plat::win;

// One application and one backend serve all tests of the suite; each test creates and destroys its
// own windows.
class QtDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before EnsureApplication, since Qt chooses its platform plugin when the
    // application is constructed.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(plat::qt::EnsureApplication());
    SetBackend(plat::qt::MakeQtBackend());
  }
  static void TearDownTestSuite() { SetBackend(nullptr); }
};

// Waits (bounded) on another thread for a condition of the main thread.
template <typename Pred>
bool WaitFor(Pred done) {
  // Up to 30,000 sleeps of 1 ms, so a condition that stays false gives up after 30 seconds or a
  // little more. The last call of done() decides the result.
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// The main thread runs the queue loop while a helper feeds it. Message 1 opens a modal from inside
// the filter, 2 is posted while the modal is up, and 3 after the event that ends it. A message
// sent to a window must still be answered during the modal, whereas posted thread messages wait.
TEST_F(QtDialog, PumpedQueueFilterFirstAndModalsHoldThreadMessages) {
  const uint32_t mainThread = win::CurrentThreadId();
  std::vector<int> order;  // thread messages as the filter saw them; -1: the modal ended
  std::atomic<int> depthInSend{-1};
  // Records how many modals were open when the sent message was served; the 9 it returns lets the
  // helper recognise the answer.
  ASSERT_TRUE(win::RegisterWindowClass(u"QtPumpProbe", [&](win::Hwnd, uint32_t, uintptr_t, intptr_t) {
    depthInSend = ModalDepth();
    return intptr_t{9};
  }));
  const win::Hwnd probe = win::CreateHiddenWindow(u"QtPumpProbe");
  ASSERT_GT(probe, 0);
  WindowId w = 0;
  // The callback reads w by reference, which is why w is declared first and assigned afterwards.
  // The command's id becomes the result of RunModal.
  w = CreateDialogWindow([&](const Event& e) {
    if (e.kind == EventKind::kCommand) EndModal(w, e.id);
  });
  ASSERT_NE(w, 0u);
  int modalResult = 0;
  std::atomic<bool> started{false};
  // The first thread message starts a modal from inside the loop.
  auto filter = [&](const win::Message& m) {
    // Returning false leaves messages other than the test's own to the loop.
    if (m.hwnd != 0 || m.message != win::kWmApp + 500) return false;
    order.push_back(static_cast<int>(m.wparam));
    if (m.wparam == 1) {
      // Set before RunModal, which does not return until the modal ends. The flag alone does not
      // prove that the window is up, so the helper also asks IsDialogWindowShown.
      started = true;
      Scene s;
      s.title = u"QtModal";
      s.size = {200, 100};
      modalResult = RunModal(w, s);
      // Marks the end of the modal in the same list as the messages, so the order shows on which
      // side of it each one came.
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
    // Blocks until the window procedure has answered, so the modal is still open while the message
    // is served; the event that closes it is posted on the next line.
    sendServed = win::SendMessageTimeout(probe, win::kWmUser, 0, 0, 30000, &r) && r == 9;
    PostDialogEvent(w, Event{EventKind::kCommand, 7, false});
    win::PostThreadMessage(mainThread, win::kWmApp + 500, 3, 0);
    // The 5 is the exit code that RunQueueLoop must return.
    win::PostThreadMessage(mainThread, win::kWmQuit, 5, 0);
  });
  EXPECT_EQ(plat::qt::RunQueueLoop(filter), 5);
  helper.join();
  EXPECT_EQ(modalResult, 7);
  EXPECT_TRUE(sendServed);
  EXPECT_EQ(depthInSend, 1);
  // Message 2 was posted before the modal ended but comes after -1: it was held back, not lost,
  // and kept its place before 3.
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, 3}));
  DestroyDialogWindow(w);
  win::DestroyWindow(probe);
}

// Renders the widget into an image without needing a screen. A window that has no widget gives a
// null image.
QImage Shot(WindowId w) {
  QWidget* widget = plat::qt::WidgetOf(w);
  return widget ? widget->grab().toImage() : QImage();
}

// Drops the alpha byte, so an opaque 0xFFF0F0F0 compares equal to the scene's 0xF0F0F0.
uint32_t Rgb(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

// The point is relative to the widget. Both events are delivered before the function returns, but
// what they cause is posted to plat's queue, so call DispatchPlat before looking at the results.
void ClickAt(WindowId w, int x, int y) {
  QWidget* widget = plat::qt::WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  const QPoint at(x, y);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // On release the set of held buttons is empty, since the button that caused the event is already
  // up.
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// Empties plat's queue on the calling thread and returns when nothing is left.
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
  // The band covers y 0 to 59 of the 120 high window, so a pixel at y 5 has its colour and one at
  // y 70 shows the background.
  s.paint.push_back(PaintOp{PaintKind::kFill, {0, 0, 300, 60}, 0xFAFAFA, {}, {}, 0, 0});
  // The rectangle gives a place but a zero size; the pixel check below looks for the icon in the
  // 32 by 32 area from (30, 10).
  s.paint.push_back(PaintOp{PaintKind::kImage, {30, 10, 0, 0}, 0, {}, {}, 0, kSystemWarningIcon});
  Control ok;
  ok.id = 1;
  ok.kind = ControlKind::kButton;
  ok.rect = {200, 80, 90, 27};
  ok.text = u"OK";
  s.controls.push_back(ok);
  // Copies the OK button and moves it to x 100 to 189, so a click or a pixel at x 150 belongs to
  // the hidden control alone.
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
  // One pixel that differs from the band's colour is enough, so the test does not depend on how
  // the icon looks.
  for (int y = 10; y < 42 && !iconDrawn; ++y)
    for (int x = 30; x < 62; ++x) iconDrawn |= Rgb(img, x, y) != 0xFAFAFAu;
  EXPECT_TRUE(iconDrawn);
  EXPECT_GT(MeasureText(Font{u"", 14, false}, u"wide text").w, MeasureText(Font{u"", 14, false}, u"w").w);

  // The middle of the OK button: 200 + 45 and 80 + 13.
  ClickAt(w, 245, 93);  // OK
  ClickAt(w, 150, 93);  // hidden: nothing
  ClickAt(w, 15, 90);   // the box: its new state
  DispatchPlat();
  // Three clicks but two events: a third one would mean that the hidden button had answered.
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
  // Polls because the box opens at an unknown moment. The depth is read before the click, while
  // the box is still open.
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    if (auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      depthSeen = ModalDepth();
      mb->button(QMessageBox::Cancel)->click();
    }
  });
  clicker.start(5);
  // Zero stands for no answer yet and keeps the loop below running.
  std::atomic<int> answer{0};
  // MessageBox blocks this thread until the box is answered, so the main thread has to keep
  // processing events meanwhile.
  std::thread asker([&] { answer = plat::ui::MessageBox(0, u"q", u"cap", plat::ui::kMbOkCancel); });
  plat::qt::InstallQueuePump();
  while (answer == 0) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  asker.join();
  EXPECT_EQ(answer, plat::ui::kIdCancel);
  EXPECT_EQ(depthSeen, 1);
  DestroyDialogWindow(w);
}

// Sends a mouse event to a widget at a point of it.
void MouseAt(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
  QMouseEvent e(type, at, widget->mapToGlobal(at), button,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
  QApplication::sendEvent(widget, &e);
}

// A list of 100,000 rows keeps no texts of its own and asks the source for them. The test counts
// those requests, then checks clicks, cursors and a second scene with fewer rows.
TEST_F(QtDialog, OwnerDataListAsksOnlyForShownCellsAndReportsClicks) {
  std::vector<Event> events;
  const WindowId w = CreateDialogWindow([&](const Event& e) { events.push_back(e); });
  std::atomic<int> asked{0};
  ListSource source;
  // Each request is counted, including the ones the test makes itself through the model. The text
  // names the cell: row 7, column 1 gives r7c1.
  source.cellText = [&](int32_t, int32_t row, int32_t column) {
    ++asked;
    return u"r" + plat::Utf8To16(std::to_string(row)) + u"c" + plat::Utf8To16(std::to_string(column));
  };
  source.hotCursor = [](int32_t, int32_t row, int32_t column) {
    return row == 1 && column == 1 ? Cursor::kHand : Cursor::kArrow;
  };
  SetListSource(w, source);
  Scene s;
  s.size = {400, 300};
  Control list;
  list.id = 1052;
  list.kind = ControlKind::kList;
  list.rect = {10, 10, 380, 280};
  list.itemCount = 100000;
  // The 1 on the first column is its sort arrow, seen below as an ascending indicator on section
  // 0; the second column has none.
  list.columns = {ListColumn{u"Item", 150, 1, Font{}, 0x000000}, ListColumn{u"Link", 100, 0, Font{}, 0x0000FF}};
  list.columns[1].font.underline = true;
  s.controls.push_back(list);
  ShowDialogWindow(w, s);
  QTableView* view = plat::qt::ListOf(w, 1052);
  ASSERT_NE(view, nullptr);
  // Paints at once, so the requests for the shown cells have been made before they are counted.
  view->viewport()->repaint();
  QApplication::processEvents();
  EXPECT_EQ(view->model()->rowCount(), 100000);
  EXPECT_EQ(view->columnWidth(0), 150);
  EXPECT_TRUE(view->horizontalHeader()->isSortIndicatorShown());
  EXPECT_EQ(view->horizontalHeader()->sortIndicatorSection(), 0);
  EXPECT_EQ(view->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(view->model()->index(7, 1).data().toString(), QString("r7c1"));
  EXPECT_TRUE(view->model()->index(7, 1).data(Qt::FontRole).value<QFont>().underline());
  EXPECT_GT(asked.load(), 0);
  EXPECT_LT(asked.load(), 2000);  // the shown rows only, never all 100,000
  // A double click on row 2, a click on a header, a right click (ignored).
  const QRect cell = view->visualRect(view->model()->index(2, 1));
  // The four left button events are the sequence Qt delivers for a real double click: press,
  // release, double click, release.
  MouseAt(view->viewport(), QEvent::MouseButtonPress, cell.center());
  MouseAt(view->viewport(), QEvent::MouseButtonRelease, cell.center());
  MouseAt(view->viewport(), QEvent::MouseButtonDblClick, cell.center());
  MouseAt(view->viewport(), QEvent::MouseButtonRelease, cell.center());
  MouseAt(view->viewport(), QEvent::MouseButtonPress, cell.center(), Qt::RightButton);
  MouseAt(view->viewport(), QEvent::MouseButtonRelease, cell.center(), Qt::RightButton);
  emit view->horizontalHeader()->sectionClicked(1);
  // The hot cell with a link shows the hand.
  emit view->entered(view->model()->index(1, 1));
  EXPECT_EQ(view->viewport()->cursor().shape(), Qt::PointingHandCursor);
  // Same row, other column: hotCursor returns the arrow here, so the hand must be taken back.
  emit view->entered(view->model()->index(1, 0));
  EXPECT_EQ(view->viewport()->cursor().shape(), Qt::ArrowCursor);
  DispatchPlat();
  bool doubleClick = false, header = false;
  for (const Event& e : events) {
    // The flags collect over the whole list because the single click may report events of its own;
    // their number is left open.
    doubleClick |= e.kind == EventKind::kListDoubleClick && e.id == 1052 && e.row == 2 && e.column == 1;
    header |= e.kind == EventKind::kHeaderClick && e.column == 1;
    // Clicks in a list, the right one included, must not arrive as a button's command.
    EXPECT_NE(e.kind, EventKind::kCommand);
  }
  EXPECT_TRUE(doubleClick);
  EXPECT_TRUE(header);
  // Fewer rows: the view follows the count.
  s.controls[0].itemCount = 3;
  s.controls[0].columns[0].sortArrow = -1;
  // The second call updates the existing widgets: view still points to the same table and is used
  // again below.
  ShowDialogWindow(w, s);
  EXPECT_EQ(view->model()->rowCount(), 3);
  EXPECT_EQ(view->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
  DestroyDialogWindow(w);
}

// A control's tooltip shows while the pointer is over it, follows it into
// another control (the text is always that of the control under the
// pointer) and goes outside them, or over a control without one.
TEST_F(QtDialog, TooltipsFollowThePointerFromControlToControl) {
  const WindowId w = CreateDialogWindow([](const Event&) {});
  Scene s;
  s.size = {480, 320};
  // The controls cover x 60 to 159, 200 to 299 and 340 to 439 at y 100 to 119; the third has an
  // empty tooltip.
  for (auto [id, x, tip] : {std::tuple{1048, 60, u"report final.docx"}, std::tuple{1049, 200, u"C:\\Sync\\Docs"},
                            std::tuple{1050, 340, u""}}) {
    Control c;
    c.id = id;
    c.rect = {x, 100, 100, 20};
    c.text = u"text";
    c.tooltip = tip;
    s.controls.push_back(c);
  }
  ShowDialogWindow(w, s);
  QWidget* widget = plat::qt::WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  // The path stays inside the first control, enters the second, then the one without a tip,
  // returns to the first and ends outside them all. Each step depends on the tooltip left by the
  // one before.
  const struct {
    QPoint at;
    QString tip;  // empty: none shown
  } moves[] = {{{70, 110}, "report final.docx"}, {{90, 112}, "report final.docx"}, {{210, 110}, "C:\\Sync\\Docs"},
               {{350, 110}, ""}, {{70, 110}, "report final.docx"}, {{10, 10}, ""}};
  for (const auto& m : moves) {
    // Names the step by its x in a failure; 70 occurs twice.
    SCOPED_TRACE(m.at.x());
    MouseAt(widget, QEvent::MouseMove, m.at, Qt::NoButton);
    // A tooltip going away fades out after a moment.
    for (int i = 0; i < 3000 && m.tip.isEmpty() && QToolTip::isVisible(); ++i) {
      // The fading runs on Qt's timers, so events must be processed while waiting. The wait
      // applies to steps that expect no tip and is bounded at 3000 rounds.
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), m.tip);
  }
  DestroyDialogWindow(w);
}

// Without a frame the window must offer its own resize borders, so the cursor is checked at a
// corner, an edge and the inside before the size reports are tested.
TEST_F(QtDialog, UnframedResizableWindowReportsResizesAndBorderCursors) {
  std::vector<Event> events;
  const WindowId w = CreateDialogWindow([&](const Event& e) { events.push_back(e); });
  Scene s;
  s.size = {600, 371};
  s.framed = false;
  s.resizable = true;
  s.background = 0xFFFFFF;
  ShowDialogWindow(w, s);
  QWidget* widget = plat::qt::WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->size(), QSize(600, 371));
  // Two pixels from the right and the bottom of 600 by 371, so both borders apply and the cursor
  // is diagonal; (300, 2) touches the top border alone.
  MouseAt(widget, QEvent::MouseMove, QPoint(598, 369));
  EXPECT_EQ(widget->cursor().shape(), Qt::SizeFDiagCursor);
  MouseAt(widget, QEvent::MouseMove, QPoint(300, 2));
  EXPECT_EQ(widget->cursor().shape(), Qt::SizeVerCursor);
  MouseAt(widget, QEvent::MouseMove, QPoint(300, 200));
  EXPECT_EQ(widget->cursor().shape(), Qt::ArrowCursor);
  // The user's resize comes back as an event; the program's own does not.
  widget->resize(800, 500);
  DispatchPlat();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EventKind::kResized);
  EXPECT_EQ(events.back().size, (Size{800, 500}));
  const size_t before = events.size();
  // Brings the scene in step with the size the widget already has; the next one, 700 by 400,
  // really changes it. Neither may add an event, or a program that answers kResized with a new
  // scene could keep triggering itself.
  s.size = {800, 500};
  ShowDialogWindow(w, s);
  s.size = {700, 400};
  ShowDialogWindow(w, s);
  DispatchPlat();
  EXPECT_EQ(widget->size(), QSize(700, 400));
  EXPECT_EQ(events.size(), before);
  DestroyDialogWindow(w);
}

}  // namespace
