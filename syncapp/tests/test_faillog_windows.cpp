// The two failure-log windows over the recording backend and the installed
// string table: rows in arrival order, sorting and its arrows, the cells
// the list asks for, opening items in the file manager (recorded), the help
// links, the headline, the frame's layout after a resize, and bad paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "CheckedFormat.h"
#include "ClickStats.h"
#include "FailLogWindows.h"
#include "UiLanguage.h"
#include "log_test_support.h"
#include "plat/desktop.h"
#include "plat/dialog_testing.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "plat/window.h"
#include "testing/machine_fixture.h"

namespace {

using plat::dlg::Cursor;
using plat::dlg::Event;
using plat::dlg::EventKind;
using plat::dlg::PaintKind;
using plat::dlg::Scene;

constexpr char16_t kFolder[] = u"C:\\Sync";
constexpr char16_t kHelpHost[] = u"help.test.example";

// The expected wording is read from the installed table at run time, so the tests compare against
// the key's text and do not depend on the language or phrasing. The result of the load is dropped;
// a test that needs a text to exist has to assert that itself.
std::u16string Text(const char* key) {
  std::u16string text;
  LoadLocalizedString(text, key);
  return text;
}

class FolderOwner final : public CFailLogOwner {
 public:
  // The id is ignored, so any sync id resolves to the same folder. The size counts units including
  // the terminator: with 4, the seven units of C:\Sync are cut to three and "C:\" plus its
  // terminator is written. A null buffer or a size of 0 returns 0 and writes nothing.
  int GetLocalSyncFolder(int64_t, char16_t* buffer, size_t size) override {
    if (!buffer || size == 0) return 0;
    std::u16string folder = kFolder;
    folder.resize(std::min(folder.size(), size - 1));
    std::char_traits<char16_t>::copy(buffer, folder.c_str(), folder.size() + 1);
    return 1;
  }
};

class ListWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install({{"HostConfig/HelpHost", kHelpHost}});
    // Without an overwrite option copy_file throws when the target exists, so the install
    // directory must be there but must not yet hold a string table. This has to run before a
    // window is created or Text is called, since both read the table.
    std::filesystem::copy_file(plat::testing::DistDir() / "strings_localized.json",
                               plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"));
    std::filesystem::create_directories(plat::HostPathOf(kFolder));
    // With this set, opening an item adds an entry to the list that Actions and ActionsSince read
    // back.
    plat::SetMachineSetting("desktop.record", "1");
    plat::dlg::SetBackend(nullptr);
    // An empty function removes a check that an earlier test put in place. TearDown does the same,
    // so a refused picture does not carry over into the next test.
    SetPictureCheck({});
  }
  void TearDown() override {
    SetPictureCheck({});
    ResetLogManagerForTest();
  }
  // Creates the parent folders and a one-byte file. ASSERT_FALSE returns from this helper alone:
  // the test is marked failed, but its caller goes on.
  static void MakeFile(const std::u16string& path) {
    // A long one through its extended form.
    const std::filesystem::path p = plat::HostPathOf(path.size() > 260 ? u"\\\\?\\" + path : path);
    ASSERT_FALSE(p.empty());
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // The shown scene's list, its texts row by row.
  static std::vector<std::vector<std::u16string>> Cells(WindowId w) {
    const Scene s = plat::dlg::DialogWindowScene(w);
    const plat::dlg::Control* list = s.Find(kIdList);
    std::vector<std::vector<std::u16string>> rows;
    // A scene without the list control gives the same answer as a list with no rows.
    if (!list) return rows;
    // Rows and columns are counted from the scene, and each text is then asked of the window by
    // index. If the list had rows but no columns, the inner vectors would be empty, so callers
    // that read row[0] rely on the columns being there.
    for (int32_t r = 0; r < list->itemCount; ++r) {
      std::vector<std::u16string> row;
      for (size_t c = 0; c < list->columns.size(); ++c)
        row.push_back(plat::dlg::ListCellText(w, kIdList, r, static_cast<int32_t>(c)));
      rows.push_back(row);
    }
    return rows;
  }
  // One number for each column, left to right: 1 for ascending, -1 for descending, 0 for no arrow.
  // The list control must exist, because the result of Find is used unchecked.
  static std::vector<int> Arrows(WindowId w) {
    std::vector<int> arrows;
    // The scene is held in a variable because the loop walks a vector reached through the pointer
    // from Find; a temporary scene could be gone before the first step.
    const Scene s = plat::dlg::DialogWindowScene(w);
    for (const auto& c : s.Find(kIdList)->columns) arrows.push_back(c.sortArrow);
    return arrows;
  }
  // Rows and columns count from 0. Header clicks pass -1 as the row, as they belong to none.
  static Event ListEvent(EventKind kind, int32_t row, int32_t column) {
    Event e(kind, kIdList);
    e.row = row;
    e.column = column;
    return e;
  }
  static size_t Actions() { return plat::desktop::RecordedActions().size(); }
  // Used with a count taken from Actions beforehand: with a mark of 3 and five recorded actions it
  // returns the last two. The min keeps the start iterator inside the list if it has become
  // shorter than the mark.
  static std::vector<std::u16string> ActionsSince(size_t from) {
    const auto all = plat::desktop::RecordedActions();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

// The reason is left unset here; the log works it out from the kind when the row is added.
MIGRATE_FAIL_ROW MigrateRow(uint32_t kind, std::u16string path) {
  MIGRATE_FAIL_ROW row;
  row.kind = kind;
  row.path = std::move(path);
  return row;
}

TEST_F(ListWindows, MigrationRowsArriveHiddenInOrderWithTheirReasons) {
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.AddItem(MigrateRow(7, u"C:\\old\\b.txt"));
  log.AddItem(MigrateRow(0, u"C:\\old\\a.txt"));
  log.AddItem(MigrateRow(1, u"C:\\old\\a.txt"));  // the same path again: a row of its own
  EXPECT_FALSE(log.IsShown());
  log.ShowLog();
  ASSERT_TRUE(log.IsShown());
  const Scene s = plat::dlg::DialogWindowScene(log.Window());
  EXPECT_EQ(s.size, (Size{600, 371}));
  EXPECT_TRUE(s.foreground);
  EXPECT_FALSE(s.framed);
  EXPECT_TRUE(s.resizable);
  EXPECT_EQ(s.title, Text("IDS_SYNC_FAIL_LIST"));
  EXPECT_EQ(s.Find(kIdListCaption)->text, Text("IDS_OPEN_MIGRATE_FAIL_LOG"));
  // The button exists and is merely hidden, so Find still returns it; the layout test reads its
  // rectangle.
  EXPECT_FALSE(s.Find(kIdListMinimize)->visible);
  const plat::dlg::Control* list = s.Find(kIdList);
  ASSERT_EQ(list->columns.size(), 2u);
  EXPECT_EQ(list->columns[0].width, 200);
  // Widened when shown: the list is 556 wide, less column 0.
  EXPECT_EQ(list->columns[1].width, 356);
  // Kind 7 has no text of its own, unlike 0 and 1, so its reason is built from this default entry.
  const std::u16string def = Text("IDS_SYNC_FAIL_LOG_DEF");
  ASSERT_FALSE(def.empty());
  const auto cells = Cells(log.Window());
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0][0], u"C:\\old\\b.txt");
  EXPECT_EQ(cells[1][1], Text("IDS_MIGRATE_ERROR_DELSRC"));
  EXPECT_EQ(cells[2][1], Text("IDS_MIGRATE_ERROR_MOVEFAILED"));
  // The default reason holds the kind, formatted (not the format itself).
  EXPECT_NE(cells[0][1].find(u"7"), std::u16string::npos);
  EXPECT_EQ(cells[0][1].find(u"%"), std::u16string::npos);
  EXPECT_EQ(plat::dlg::ListCellText(log.Window(), kIdList, 0, 2), u"");  // no third column
  EXPECT_EQ(plat::dlg::ListCellText(log.Window(), kIdList, 3, 0), u"");  // no fourth row
}

TEST_F(ListWindows, HeaderClicksSortOrdinallyWithArrowsAndTheStateStaysForTheRun) {
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.AddItem(MigrateRow(7, u"a\\low"));
  log.AddItem(MigrateRow(1, u"B\\upper"));
  log.AddItem(MigrateRow(0, u"B"));
  log.ShowLog();
  const WindowId w = log.Window();
  auto column0 = [&] {
    std::vector<std::u16string> paths;
    for (const auto& row : Cells(w)) paths.push_back(row[0]);
    return paths;
  };
  // By code unit 'B' (0x42) comes before 'a' (0x61), which a comparison that ignores case would
  // turn round.
  log.OnEvent(ListEvent(EventKind::kHeaderClick, -1, 0));
  // Upper case before lower case, a prefix before its extensions.
  EXPECT_EQ(column0(), (std::vector<std::u16string>{u"B", u"B\\upper", u"a\\low"}));
  EXPECT_EQ(Arrows(w), (std::vector<int>{1, 0}));
  log.OnEvent(ListEvent(EventKind::kHeaderClick, -1, 0));
  // Descending order happens to equal the order of arrival here, so it is the arrow of -1 that
  // tells a reversed sort from an undone one.
  EXPECT_EQ(column0(), (std::vector<std::u16string>{u"a\\low", u"B\\upper", u"B"}));
  EXPECT_EQ(Arrows(w), (std::vector<int>{-1, 0}));
  // Another column starts ascending; the reason column sorts by kind.
  log.OnEvent(ListEvent(EventKind::kHeaderClick, -1, 1));
  EXPECT_EQ(Arrows(w), (std::vector<int>{0, 1}));
  std::vector<uint32_t> kinds;
  // The kinds are read from the log's own rows, because a sort rearranges those and the cells are
  // then fetched from them by index.
  for (const auto& row : log.Rows()) kinds.push_back(row.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 1, 7}));
  // A row after a sort goes to the end; OK hides, and showing again keeps
  // the rows and the sort.
  log.AddItem(MigrateRow(0, u"0"));
  // The new row has kind 0, so an ascending sort by kind would have moved it ahead of 7. Adding
  // does not sort again, although the arrow stays.
  EXPECT_EQ(log.Rows().back().path, u"0");
  log.OnEvent(Event(EventKind::kCommand, kIdListOk));
  EXPECT_FALSE(log.IsShown());
  log.ShowLog();
  // The window id taken before the hide still works, since OK hides the window without destroying
  // it. Three rows plus the late one make four.
  EXPECT_EQ(Cells(w).size(), 4u);
  EXPECT_EQ(Arrows(w), (std::vector<int>{0, 1}));
  EXPECT_EQ(log.SortColumn(), 1);
  // The frame's close (the system's close too) hides as well.
  log.OnEvent(Event(EventKind::kClose));
  EXPECT_FALSE(log.IsShown());
}

TEST_F(ListWindows, DoubleClickOpensTheItemsPlaceAsOneArgument) {
  // A space, quotes, a comma and "/select" are characters that could split or end an argument if
  // the path were pasted into a command line. The recorded action has to show the path whole.
  const std::u16string shortPath = std::u16string(kFolder) + u"\\say 'hi', /select.txt";
  MakeFile(shortPath);
  // 300 units: a folder of 280 and a file.
  const std::u16string longFolder = std::u16string(kFolder) + u"\\" + std::u16string(200, u'd') + u"\\" +
                                    std::u16string(300 - 220, u'e');
  // The folder is 7 + 1 + 200 + 1 + 80 = 289 units, and the eleven of "\file.txtxx" bring the path
  // to 300. That is over 260, so MakeFile takes the extended form, while each name stays below the
  // usual limit of 255.
  const std::u16string longPath = longFolder + u"\\file.txtxx";
  ASSERT_EQ(longPath.size(), 300u);
  MakeFile(longPath);
  // Neither the file nor its folder is created, so this row stands for an item that has since
  // disappeared.
  const std::u16string gone = std::u16string(kFolder) + u"\\gone\\deleted.txt";
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.AddItem(MigrateRow(1, shortPath));
  log.AddItem(MigrateRow(1, longPath));
  log.AddItem(MigrateRow(1, gone));
  log.AddItem(MigrateRow(1, u"nothing-to-open"));
  log.ShowLog();
  // An existing item is selected in its folder. The existing long one has its folder opened
  // instead, without a trailing backslash. For a missing item the path is cut just after its last
  // backslash, so that one keeps it. Rows -1 and 4 lie outside the four rows and must record
  // nothing.
  struct Case {
    int32_t row;
    std::vector<std::u16string> actions;
  } cases[] = {
      {0, {u"select " + shortPath}},
      {1, {u"open " + longFolder}},
      {2, {u"open " + std::u16string(kFolder) + u"\\gone\\"}},
      {3, {}},  // missing and without a "\"
      {-1, {}},
      {4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const size_t before = Actions();
    log.OnEvent(ListEvent(EventKind::kListDoubleClick, c.row, 0));
    EXPECT_EQ(ActionsSince(before), c.actions);
  }
}

TEST_F(ListWindows, WithoutAnIconTheListHasNoColumnsButTheWindowOpens) {
  // Refusing this one picture id makes the window behave as if the folder picture could not be
  // loaded.
  SetPictureCheck([](int32_t id) { return id != kPngFolder; });
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.AddItem(MigrateRow(1, u"C:\\x"));
  log.ShowLog();
  ASSERT_TRUE(log.IsShown());
  const Scene s = plat::dlg::DialogWindowScene(log.Window());
  EXPECT_TRUE(s.Find(kIdList)->columns.empty());
  // The log accepted the row, but with no columns the list shows no items. The header click below
  // then finds nothing to sort and leaves the sort column at -1, its value when unsorted.
  EXPECT_EQ(s.Find(kIdList)->itemCount, 0);
  log.OnEvent(ListEvent(EventKind::kHeaderClick, -1, 0));  // no column to sort
  EXPECT_EQ(log.SortColumn(), -1);
  for (const auto& op : s.paint) EXPECT_NE(op.kind, PaintKind::kImage);
}

TEST_F(ListWindows, LayoutFollowsAResize) {
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.ShowLog();
  Event resized(EventKind::kResized);
  resized.size = {801, 500};
  // The event is the sole carrier of the new size, so the scene's size and the control positions
  // below all result from this handler.
  log.OnEvent(resized);
  const Scene s = plat::dlg::DialogWindowScene(log.Window());
  EXPECT_EQ(s.size, (Size{801, 500}));
  // The list keeps fixed margins: 801 - 44 = 757 wide and 500 - 154 = 346 high. The same 44 turns
  // the initial width of 600 into the 556 seen in the first test.
  EXPECT_EQ(s.Find(kIdList)->rect, (Rect{23, 97, 757, 346}));
  EXPECT_EQ(s.Find(kIdListOk)->rect, (Rect{377, 458, 55, 27}));
  // The close button keeps its distance from the right edge, 801 - 24 = 777. The minimize button
  // ends at 775, two pixels before it, and follows the edge too even though it is hidden.
  EXPECT_EQ(s.Find(kIdListClose)->rect, (Rect{777, 8, 15, 14}));
  EXPECT_EQ(s.Find(kIdListMinimize)->rect, (Rect{760, 8, 15, 14}));
  EXPECT_EQ(s.Find(kIdListCaption)->rect, (Rect{39, 15, 262, 13}));
  // The separator 50 px above the bottom, the outline on the edges.
  bool separator = false, outline = false;
  for (const auto& op : s.paint) {
    if (op.kind != PaintKind::kLine) continue;
    // The line starts 12 pixels in and ends at 12 + 777 = 789, which is 12 short of the width. The
    // outline below lies on the last pixel row, 499.
    separator |= op.color == 0xE2E2E2 && op.rect == Rect{12, 450, 777, 0};
    outline |= op.color == 0x333333 && op.rect == Rect{0, 499, 800, 0};
  }
  EXPECT_TRUE(separator);
  EXPECT_TRUE(outline);
}

TEST_F(ListWindows, BadPathsAreCutAndKept) {
  CDlgMigrateFailLog log;
  ASSERT_TRUE(log.Create());
  log.AddItem(MigrateRow(1, std::u16string(1024, u'p')));
  // The length is given because the constructor from a plain literal would stop at the embedded
  // null: four units, the null and "hidden" make 11. The log itself must then cut the path at that
  // null.
  log.AddItem(MigrateRow(1, std::u16string(u"C:\\a\0hidden", 11)));
  log.AddItem(MigrateRow(1, u"C:\\line\nbreak\\\"q\""));
  log.AddItem(MigrateRow(0xFFFFFFFF, u""));
  ASSERT_EQ(log.Rows().size(), 4u);
  EXPECT_EQ(log.Rows()[0].path.size(), 1023u);
  EXPECT_EQ(log.Rows()[1].path, u"C:\\a");
  EXPECT_EQ(log.Rows()[2].path, u"C:\\line\nbreak\\\"q\"");
  // Formatted as the signed integer of its bits.
  EXPECT_NE(log.Rows()[3].reason.find(u"-1"), std::u16string::npos);
  log.ShowLog();
  const size_t before = Actions();
  // Row 0 has no backslash and row 3 is empty, so neither opens anything. The two rows between
  // them account for the recorded lines.
  for (int32_t r = 0; r < 4; ++r) log.OnEvent(ListEvent(EventKind::kListDoubleClick, r, 0));
  // The missing paths with a "\" open their folders (the record keeps one
  // action a line, so the line feed splits the second one there).
  EXPECT_EQ(ActionsSince(before),
            (std::vector<std::u16string>{u"open C:\\", u"open C:\\line", u"break\\"}));
}

// ---- the sync failure list's window

class SyncFailWindow : public ListWindows {
 protected:
  // The base runs first because the window needs the string table and the list needs its owner
  // before Create. A fatal failure in here makes gtest skip the test's body.
  void SetUp() override {
    ListWindows::SetUp();
    list.SetOwner(&owner);
    window = std::make_unique<CSyncFailLogWindow>(list, [] { return std::u16string(kFolder); });
    ASSERT_TRUE(window->Create());
  }
  void TearDown() override {
    // The window goes first, while the list it follows and the log manager that the base resets
    // are still in place.
    window.reset();
    ListWindows::TearDown();
  }
  // Help link and reason are left for the list to fill in from the result. The sync id is fixed at
  // 1, and a later removal has to use the same one.
  void Add(std::u16string target, int32_t result, int32_t isDir = 0, int32_t action = kScheduleUpload) {
    FailLogRow row;
    row.syncId = 1;
    row.target = std::move(target);
    row.result = result;
    row.action = action;
    row.isDir = isDir;
    list.AddFailItem(row);
  }
  std::u16string HeadlineOf(int files, int folders) const {
    return FormatChecked("", Text("IDS_SYNC_FAIL_HEADLINE"), {files, folders});
  }
  std::u16string PaintedHeadline() const {
    for (const auto& op : plat::dlg::DialogWindowScene(window->Window()).paint)
      if (op.kind == PaintKind::kText && op.rect.x == 45 && op.rect.y == 56) return op.text;
    return u"<none>";
  }

  // Members are destroyed in reverse order, so the declarations must stay as they are: the list
  // holds a pointer to the owner, and the window works on the list.
  FolderOwner owner;
  CDlgSyncFailLog list;
  std::unique_ptr<CSyncFailLogWindow> window;
};

TEST_F(SyncFailWindow, ShowingMarksRowsSeenAndTheHeadlineFollowsTheList) {
  Add(u"\\a.txt", 5);
  Add(u"\\b.txt", 5);
  Add(u"\\dir", 5, 1);
  // Without this check, the zero after showing would also pass if the rows had never counted as
  // new.
  ASSERT_GT(list.NewEventCount(), 0);
  window->ShowFailLog();
  ASSERT_TRUE(window->IsShown());
  EXPECT_EQ(list.NewEventCount(), 0);
  for (const FailLogRow& row : list.Rows()) EXPECT_EQ(row.seen, 1);
  EXPECT_EQ(PaintedHeadline(), HeadlineOf(2, 1));
  const Scene s = plat::dlg::DialogWindowScene(window->Window());
  EXPECT_EQ(s.size, (Size{650, 371}));
  EXPECT_EQ(s.Find(kIdListCaption)->text, Text("IDS_SYNC_NEWUI_FAILLOG_TITLE"));
  const auto& columns = s.Find(kIdList)->columns;
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].width, 200);
  EXPECT_EQ(columns[1].width, 323);  // 606 - 200 - 83
  EXPECT_EQ(columns[2].width, 83);
  EXPECT_TRUE(columns[2].font.underline);
  EXPECT_EQ(columns[2].color, 0x0000FFu);
  EXPECT_FALSE(columns[1].font.underline);
  // A change while shown: the list and the headline follow at once.
  Add(u"\\c.txt", 5);
  // No event is sent between the change and this read, so the window has to repaint its headline
  // within the call that changed the list. The same holds for ClearAll below.
  EXPECT_EQ(PaintedHeadline(), HeadlineOf(3, 1));
  EXPECT_EQ(Cells(window->Window()).size(), 4u);
  list.ClearAll();
  EXPECT_EQ(PaintedHeadline(), HeadlineOf(0, 0));
  EXPECT_TRUE(Cells(window->Window()).empty());
}

TEST_F(SyncFailWindow, HelpLinksShowTheHandAndOpenOnAClickOfTheirCell) {
  Add(u"\\nospace.txt", 20);  // has a help page
  Add(u"\\plain.txt", 5);     // has none
  window->ShowFailLog();
  const WindowId w = window->Window();
  // Result 20 makes the list attach a help address to the row, while 5 leaves it without one. The
  // link text, the hand cursor and the click all depend on that.
  ASSERT_FALSE(list.Rows()[0].helpUrl.empty());
  EXPECT_EQ(plat::dlg::ListCellText(w, kIdList, 0, 2), Text("view_detail"));
  EXPECT_EQ(plat::dlg::ListCellText(w, kIdList, 1, 2), u"");
  EXPECT_EQ(plat::dlg::ListHotCursor(w, kIdList, 0, 2), Cursor::kHand);
  EXPECT_EQ(plat::dlg::ListHotCursor(w, kIdList, 0, 1), Cursor::kArrow);
  EXPECT_EQ(plat::dlg::ListHotCursor(w, kIdList, 1, 2), Cursor::kArrow);
  EXPECT_EQ(plat::dlg::ListHotCursor(w, kIdList, -1, 2), Cursor::kArrow);
  size_t before = Actions();
  window->OnEvent(ListEvent(EventKind::kListClick, 0, 1));  // another column
  window->OnEvent(ListEvent(EventKind::kListClick, 1, 2));  // no link
  window->OnEvent(ListEvent(EventKind::kListClick, 5, 2));  // no row
  EXPECT_TRUE(ActionsSince(before).empty());
  window->OnEvent(ListEvent(EventKind::kListClick, 0, 2));
  EXPECT_EQ(ActionsSince(before), std::vector<std::u16string>{u"address " + list.Rows()[0].helpUrl});
}

TEST_F(SyncFailWindow, DoubleClickOpensTheItemAndTheCheckRowTheSyncFolder) {
  MakeFile(std::u16string(kFolder) + u"\\here.txt");
  Add(u"\\here.txt", 5);
  // Result 22 makes the list replace the target with a localized text, so no item path can be
  // formed from it. The double click then falls back to the sync folder, which SetUp created.
  Add(u"\\ignored", 22);  // its target is a text
  window->ShowFailLog();
  ASSERT_EQ(list.Rows()[1].target, Text("IDS_ERROR_CHECK_SYNC_ITEM"));
  const size_t before = Actions();
  window->OnEvent(ListEvent(EventKind::kListDoubleClick, 0, 0));
  window->OnEvent(ListEvent(EventKind::kListDoubleClick, 1, 0));
  EXPECT_EQ(ActionsSince(before), (std::vector<std::u16string>{u"select " + std::u16string(kFolder) + u"\\here.txt",
                                                                u"select " + std::u16string(kFolder)}));
}

TEST_F(SyncFailWindow, ReasonSortIsOrdinalAndASecondClickReverses) {
  // Downloads: a removal does not look for their local items.
  Add(u"\\one", 5, 0, 2);
  Add(u"\\two", 20, 0, 2);
  Add(u"\\three", 7, 0, 2);
  window->ShowFailLog();
  const WindowId w = window->Window();
  auto reasons = [&] {
    std::vector<std::u16string> r;
    for (const auto& row : Cells(w)) r.push_back(row[1]);
    return r;
  };
  window->OnEvent(ListEvent(EventKind::kHeaderClick, -1, 1));
  std::vector<std::u16string> sorted = reasons();
  ASSERT_EQ(sorted.size(), 3u);
  // The strings compare by code unit, which is the ordinal order expected of the window. Checking
  // the order itself avoids spelling out localized reasons.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(Arrows(w), (std::vector<int>{0, 1, 0}));
  window->OnEvent(ListEvent(EventKind::kHeaderClick, -1, 1));
  std::reverse(sorted.begin(), sorted.end());
  EXPECT_EQ(reasons(), sorted);
  EXPECT_EQ(Arrows(w), (std::vector<int>{0, -1, 0}));
  // The list's own index follows the sort: a removal still finds its row.
  FailLogRow two;
  two.syncId = 1;
  two.target = u"\\two";
  // The row was added with result 20, yet this one still matches it: a removal does not compare
  // results.
  two.result = 0;
  two.action = 2;
  EXPECT_TRUE(list.RemoveItem(two));
  EXPECT_EQ(Cells(w).size(), 2u);
  for (const auto& row : Cells(w)) EXPECT_NE(row[0], u"\\two");
}

TEST_F(SyncFailWindow, OkAndCloseQueueTheClickEventAndHide) {
  Czavavu::Instance().Start("cookie");
  // Counted after Start, so whatever is queued by then does not disturb the difference of two: one
  // event for OK and one for the close.
  const size_t before = Czavavu::Instance().Queued().size();
  window->ShowFailLog();
  window->OnEvent(Event(EventKind::kCommand, kIdListOk));
  EXPECT_FALSE(window->IsShown());
  window->ShowFailLog();
  window->OnEvent(Event(EventKind::kClose));
  EXPECT_FALSE(window->IsShown());
  // A copy taken before Stop, so the checks do not depend on what Stop does with the queue.
  const auto queued = Czavavu::Instance().Queued();
  Czavavu::Instance().Stop();
  ASSERT_EQ(queued.size(), before + 2);
  EXPECT_EQ(queued.back().texts[0], u"failpopup");
  // The last event comes from the frame's close, and it carries the OK button's name as well.
  EXPECT_EQ(queued.back().texts[1], u"ok_bt");
  EXPECT_EQ(queued.back().texts[2], u"closepopup");
}

// Header sorts and new failures on the main thread while an engine thread
// asks the list its questions (the sort takes the list's lock; the readers
// copy under it): every answer sees whole rows, and an item listed from the
// start is found throughout. Seeded, bounded in rounds, not in time.
TEST_F(SyncFailWindow, SortsBesideOtherThreadsQuestions) {
  std::mt19937 rng(20261218);
  // Two draws can yield the same name, so the checks at the end compare the list with its own
  // count and not with a fixed number.
  for (int i = 0; i < 200; ++i) Add(u"\\seed\\" + plat::Utf8To16(std::to_string(rng() % 100000)), 5, 0, 2);
  Add(u"\\always.txt", 7, 0, 2);
  window->ShowFailLog();
  std::atomic<bool> stop{false};
  // The reader thread just counts, and the main thread judges the totals after the join.
  std::atomic<int> asked{0}, missing{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!list.IsInFailList(u"\\always.txt")) ++missing;
      for (const FailLogRow& row : list.CopyRows())
        if (row.target.empty() || row.reason.empty()) ++torn;
      list.GetFailCount();
      ++asked;
    }
  });
  for (int round = 0; round < 300; ++round) {
    // Picks one of the three columns; hitting the same one twice in a row reverses it, so both
    // directions occur. The generator is used by this thread alone, as it has no locking of its
    // own.
    window->OnEvent(ListEvent(EventKind::kHeaderClick, -1, static_cast<int32_t>(rng() % 3)));
    if (round % 3 == 0) Add(u"\\late\\" + plat::Utf8To16(std::to_string(round)), 5, 0, 2);
  }
  // Let the reader see the last state too.
  const int seen = asked.load();
  // A pass may already have been under way when the count was read, so waiting for three more
  // ensures a full one after the last change. The limit of 20000 waits of a millisecond keeps a
  // stuck reader from holding this loop forever.
  for (int i = 0; i < 20000 && asked.load() < seen + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  // The join comes before any ASSERT, because an early return with the thread still joinable would
  // terminate the whole test program. From here on the list can be read without a second thread.
  reader.join();
  // Shows that the reader ran at all; otherwise the two zeros below would prove nothing.
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(static_cast<int>(list.Rows().size()), list.GetFailCount());
  // The shown list is the list's own rows, in their sorted order.
  const auto cells = Cells(window->Window());
  ASSERT_EQ(cells.size(), list.Rows().size());
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i][0], list.Rows()[i].target);
}

}  // namespace
