// The delete and conflict dialogs shown for real through the Qt backend
// (offscreen unless a display is there): their pixels probed at points the
// layouts compute, and synthetic clicks answering them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

#include "FailLogWindows.h"
#include "FieldText.h"
#include "SyncDialogs.h"
#include "plat/desktop.h"
#include "plat/qt_dialog.h"
#include "plat/qt_dialog_testing.h"
#include "plat/settings.h"
#include "plat/window.h"
#include "syncapp_support.h"
#include "testing/machine_fixture.h"

namespace syncapptest {
namespace {

using namespace plat::dlg;

// Stands in for the program's conflict owner, and the dialogs reach the queue through it. The test
// fills queue directly, PeekConflict shows the dialogs what waits there, and answers keeps what
// they replied in order of arrival.
class Owner final : public IConflictOwner {
 public:
  const stSYNC_CONFLICT* PeekConflict(size_t* count) override { return queue.PeekConflict(count); }
  // Notes the answer, then takes the conflict off the queue. Without the pop the next PeekConflict
  // would offer the same conflict again.
  void AnswerConflict(ConflictSolution solution, int applyToAll) override {
    answers.push_back({solution, applyToAll});
    queue.PopConflict();
  }
  std::u16string LocalSyncRootText() override { return u"C:\\Sync"; }
  CConflictQueue queue;
  std::vector<std::pair<int, int>> answers;
};

class QtDialogsTest : public ::testing::Test {
 protected:
  // Qt picks its platform plugin when the application object is made, so the variable has to be
  // set before EnsureApplication. The backend then serves the whole suite, while SetUp installs a
  // machine for each test.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(plat::qt::EnsureApplication());
    SetBackend(plat::qt::MakeQtBackend(Pictures()));
  }
  static std::string Pictures() { return (plat::testing::DistDir() / "Res" / "en_US" / "png").string(); }
  static void TearDownTestSuite() { SetBackend(nullptr); }
  void SetUp() override { InstallMachine(); }
};

// Runs Qt's pending events first, so that a window just shown has been laid out before it is
// grabbed. A window without a widget gives a null image, which callers can tell by isNull.
QImage Shot(WindowId w) {
  QApplication::processEvents();
  QWidget* widget = plat::qt::WidgetOf(w);
  return widget ? widget->grab().toImage() : QImage();
}
// QImage gives 0xAARRGGBB. The mask drops the alpha, so opaque white 0xFFFFFFFF compares as
// 0xFFFFFF.
uint32_t Rgb(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

// Clicks the middle of r, in widget coordinates: x 10 and width 80 give 50. sendEvent delivers
// directly, so the widget has handled both events on return. The release carries NoButton because
// the button state describes what is still held after the event. The assertion leaves this helper,
// not the calling test.
void ClickAt(WindowId w, Rect r) {
  QWidget* widget = plat::qt::WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  const QPoint at(r.x + r.w / 2, r.y + r.h / 2);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// Empties the platform layer's own message queue, which Qt's processEvents in Shot is not asked to
// do here. Messages that a handler posts meanwhile are taken too, since the loop ends when a peek
// finds nothing.
void DispatchPlat() {
  plat::win::Message m;
  while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
}

// The install folder's pictures in the sizes the dialogs lay out.
TEST_F(QtDialogsTest, PicturesOfTheInstallFolder) {
  // Each entry is the number in the file name, then width and height. A file that can't be loaded
  // gives a null image of size 0 by 0, so a missing picture fails the same comparison.
  for (auto [id, w, h] : {std::tuple{457, 3, 25}, std::tuple{468, 3, 25}, std::tuple{214, 52, 13},
                          std::tuple{215, 64, 16}, std::tuple{277, 16, 16}, std::tuple{276, 60, 14},
                          std::tuple{561, 76, 19}, std::tuple{379, 17, 15}, std::tuple{237, 16, 16},
                          std::tuple{354, 5, 5}, std::tuple{361, 5, 5}}) {
    const QImage img(QString::fromStdString(Pictures() + "/" + std::to_string(id) + ".png"));
    EXPECT_EQ(img.size(), QSize(w, h)) << id;
  }
}

TEST_F(QtDialogsTest, DeleteAndConflictDialogsOnScreen) {
  Owner owner;
  std::vector<int> deleteAnswers;
  CSyncDialogs::Hooks hooks;
  hooks.deleteAnswer = [&](int a) { deleteAnswers.push_back(a); };
  // The dialogs are given the owner's address, so owner is declared first and is destroyed after
  // them.
  CSyncDialogs dialogs(hooks, &owner);
  ASSERT_TRUE(dialogs.Create());

  dialogs.ShowDeleteDialog(u"\"a.txt\" was deleted from the sync folder.", 16);
  QImage img = Shot(dialogs.DeleteWindow());
  ASSERT_FALSE(img.isNull());
  ASSERT_EQ(img.size(), QSize(540, 180));
  // Computed from the size just asserted for the image, so the probe points and the OK rectangle
  // below match the pixels.
  const DeleteLayout l = LayoutDeleteDialog({540, 180});
  EXPECT_EQ(Rgb(img, 5, 5), 0xFAFAFAu);                        // the band, down to 5 + b
  EXPECT_EQ(Rgb(img, 5, l.bandFill.h - 1), 0xFAFAFAu);
  EXPECT_EQ(Rgb(img, 5, l.bandFill.h + 1), 0xF0F0F0u);          // the standard background below
  // Two pixels inside the lower right corner of the message rectangle, beyond this short text: the
  // band's colour has to show through there.
  EXPECT_EQ(Rgb(img, l.message.x + l.message.w - 2, l.message.y + l.message.h - 2), 0xFAFAFAu);
  // Counts the pixels that differ from the band in the 32 by 32 square at (30, 40). More than 50
  // of the 1024 shows that an icon was drawn, without tying the test to its exact picture.
  int iconPixels = 0;
  for (int y = 40; y < 72; ++y)
    for (int x = 30; x < 62; ++x) iconPixels += Rgb(img, x, y) != 0xFAFAFAu;
  EXPECT_GT(iconPixels, 50);
  ClickAt(dialogs.DeleteWindow(), l.ok);
  DispatchPlat();
  EXPECT_EQ(deleteAnswers, std::vector<int>{1});
  EXPECT_EQ(plat::qt::WidgetOf(dialogs.DeleteWindow()), nullptr);

  stSYNC_FILE_CONFLICT c;
  CopyFieldText(c.path, std::u16string(u"\\docs\\plan.txt"));
  // The conflict has to be queued before ShowNextConflict, because the dialogs learn of it by
  // peeking through the owner.
  owner.queue.AddConflict(c);
  dialogs.ShowNextConflict();
  DispatchPlat();
  img = Shot(dialogs.AskWindow());
  ASSERT_FALSE(img.isNull());
  ASSERT_EQ(img.size(), QSize(480, 365));
  EXPECT_EQ(Rgb(img, 0, 200), 0x333333u);   // the frame line along the edge
  EXPECT_EQ(Rgb(img, 3, 200), 0xFFFFFFu);   // the white body
  // The sum is row 136, probed at half of the width of 480.
  EXPECT_EQ(Rgb(img, 240, 90 + 24 + 22), 0xF1F1F1u);  // the line at d + 22
  // Taken from the open window before the click, since the answer closes it and the button's
  // rectangle is needed first.
  const Scene scene = DialogWindowScene(dialogs.AskWindow());
  ClickAt(dialogs.AskWindow(), scene.Find(kIdSkip)->rect);
  DispatchPlat();
  // One entry with 0 for applyToAll: the click answered this conflict alone, and the owner has
  // popped it.
  EXPECT_EQ(owner.answers, (std::vector<std::pair<int, int>>{{CONFLICT_SOLUTION_SKIP, 0}}));
  EXPECT_EQ(plat::qt::WidgetOf(dialogs.AskWindow()), nullptr);
  dialogs.Destroy();
}

// The other dialogs shown for real: each in its computed size; the remove
// warning's modal runs in Qt's loop and its OK, clicked there, answers 1.
TEST_F(QtDialogsTest, EveryOtherDialogOnScreen) {
  Owner owner;
  CSyncDialogs::Hooks hooks;
  int confirmations = 0;
  // Counts the confirmations and replies No. The remove warning further down still has to return
  // kAnswerOk, with exactly one confirmation asked.
  hooks.confirmSyncSettings = [&] {
    ++confirmations;
    return plat::ui::kIdNo;
  };
  CSyncDialogs dialogs(hooks, &owner);
  ASSERT_TRUE(dialogs.Create());

  dialogs.ShowWarningPopup(u"first line\r\nsecond line");
  QImage img = Shot(dialogs.PopupWindow());
  ASSERT_FALSE(img.isNull());
  const Scene popup = DialogWindowScene(dialogs.PopupWindow());
  // The popup's size follows its text, so it is compared with the scene and not with fixed
  // numbers.
  EXPECT_EQ(img.size(), QSize(popup.size.w, popup.size.h));
  EXPECT_EQ(Rgb(img, 2, popup.size.h - 10), 0xE6E6E6u);  // the footer band
  EXPECT_EQ(Rgb(img, 2, 2), 0xFAFAFAu);

  dialogs.ShowRenameSpecialFolderWarning(u"C:\\Sync\\. Public_Root");
  img = Shot(dialogs.RenameWindow());
  EXPECT_EQ(img.size(), QSize(360, 160));

  stSYNC_CONFLICT_BACKUP_INFO backup;
  // The form sends this conflict to the backup window, where the earlier test's plain file
  // conflict went to the ask window.
  backup.form = kConflictFormBackup;
  CopyFieldText(backup.path, std::u16string(u"\\a.docx"));
  owner.queue.AddConflict(backup);
  dialogs.ShowNextConflict();
  DispatchPlat();
  img = Shot(dialogs.BackupWindow());
  ASSERT_EQ(img.size(), QSize(555, 273));
  EXPECT_EQ(Rgb(img, 100, 92), 0xD9D9D9u);  // the line below the head texts

  // AskRemovedSpecialFolders does not return until it is answered, so the click has to come from a
  // timer that fires inside its loop.
  QTimer clicker;
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    // Ticks that come before the window exists, or after it has closed, do nothing.
    if (plat::qt::WidgetOf(dialogs.RemoveWindow()))
      ClickAt(dialogs.RemoveWindow(), DialogWindowScene(dialogs.RemoveWindow()).Find(kAnswerOk)->rect);
  });
  clicker.start(5);
  EXPECT_EQ(dialogs.AskRemovedSpecialFolders({u"Documents", u"Pictures"}), kAnswerOk);
  clicker.stop();
  EXPECT_EQ(confirmations, 1);
  EXPECT_EQ(plat::qt::WidgetOf(dialogs.RemoveWindow()), nullptr);
  dialogs.Destroy();
}

// The migration failure log on the desktop: the frame's outline and
// separator, the rows in the list widget, a header click sorting them with
// its arrow, OK hiding the window.
TEST_F(QtDialogsTest, MigrationFailLogDrawnSortedAndClosed) {
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  // The paths differ in case to tell the orders apart. By code unit B (0x42) comes before a (0x61)
  // and b (0x62), so sorting gives B, a, b. An order that ignored case would put a first.
  for (const char16_t* path : {u"C:\\b", u"C:\\B", u"C:\\a"}) {
    MIGRATE_FAIL_ROW row;
    row.kind = 1;
    row.path = path;
    log.AddItem(row);
  }
  log.ShowLog();
  const WindowId w = log.Window();
  const QImage img = Shot(w);
  ASSERT_EQ(img.size(), QSize(600, 371));
  EXPECT_EQ(Rgb(img, 0, 0), 0x333333u);
  EXPECT_EQ(Rgb(img, 599, 200), 0x333333u);
  // The height is 371, and 371 - 50 is row 321.
  EXPECT_EQ(Rgb(img, 300, 321), 0xE2E2E2u);  // 50 px above the bottom
  EXPECT_EQ(Rgb(img, 300, 5), 0xFFFFFFu);
  QTableView* view = plat::qt::ListOf(w, kIdList);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->geometry(), QRect(23, 97, 556, 217));
  ASSERT_EQ(view->model()->rowCount(), 3);
  // Before any header click the rows stand in the order they were added.
  EXPECT_EQ(view->model()->index(0, 0).data().toString(), QString("C:\\b"));
  // Raises the header's signal directly, so the test needs no pixel position within the header.
  // The sorted rows are looked at after the platform queue has run.
  emit view->horizontalHeader()->sectionClicked(0);
  DispatchPlat();
  EXPECT_EQ(view->model()->index(0, 0).data().toString(), QString("C:\\B"));
  EXPECT_EQ(view->model()->index(2, 0).data().toString(), QString("C:\\b"));
  EXPECT_TRUE(view->horizontalHeader()->isSortIndicatorShown());
  EXPECT_EQ(view->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
  ClickAt(w, LayoutListWindow({600, 371}).ok);
  DispatchPlat();
  EXPECT_FALSE(log.IsShown());
}

// The sync failure log on the desktop: the link column underlined in blue,
// the hand over a row's link, a click on that cell opening the address.
TEST_F(QtDialogsTest, SyncFailLogLinksThroughTheListWidget) {
  // Turns on the record of desktop actions that RecordedActions returns at the end of the test. It
  // has to come after SetUp, which installs the machine.
  plat::SetMachineSetting("desktop.record", "1");
  CDlgSyncFailLog list;
  CSyncFailLogWindow window(list, [] { return std::u16string(u"C:\\Sync"); });
  ASSERT_TRUE(window.Create());
  // The two results make one row with a help address and one without: 20 has a link, while 5
  // leaves the arrow cursor over its cell.
  for (auto [target, result] : {std::pair{u"\\full.txt", 20}, std::pair{u"\\plain.txt", 5}}) {
    FailLogRow row;
    row.syncId = 1;
    row.target = target;
    row.result = result;
    row.action = 2;
    list.AddFailItem(row);
  }
  ASSERT_FALSE(list.Rows()[0].helpUrl.empty());
  window.ShowFailLog();
  QTableView* view = plat::qt::ListOf(window.Window(), kIdList);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->model()->columnCount(), 3);
  const QModelIndex link = view->model()->index(0, 2);
  EXPECT_EQ(link.data().toString().toStdU16String(), list.Rows()[0].linkText);
  EXPECT_TRUE(link.data(Qt::FontRole).value<QFont>().underline());
  EXPECT_EQ(link.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 0, 0xFF));
  // The signal is raised by hand in place of real mouse movement. Entering the second row then
  // checks that the hand is taken back.
  emit view->entered(link);
  EXPECT_EQ(view->viewport()->cursor().shape(), Qt::PointingHandCursor);
  emit view->entered(view->model()->index(1, 2));
  EXPECT_EQ(view->viewport()->cursor().shape(), Qt::ArrowCursor);
  // visualRect is in viewport coordinates, so the events below go to the viewport and not to the
  // view itself.
  const QPoint at = view->visualRect(link).center();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent e(type, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &e);
  }
  DispatchPlat();
  const auto actions = plat::desktop::RecordedActions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), u"address " + list.Rows()[0].helpUrl);
  // The window refers to list, which is declared before it and so outlives it.
  window.Destroy();
}

}  // namespace
}  // namespace syncapptest
