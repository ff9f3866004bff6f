// The dialogs' logic without any window: texts, layouts, the conflict queue
// and both conflict dialogs, the delete confirmation.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "ConflictDialogs.h"
#include "DeleteDialog.h"
#include "DialogLayout.h"
#include "DialogText.h"
#include "FieldText.h"
#include "plat/time.h"
#include "plat/utf.h"

namespace {

// Lets a failed comparison print readable text instead of UTF-16 units.
std::string U8(const std::u16string& s) { return plat::Utf16To8(s); }

// Sizes are rounded up, to whole KB below 2^20 bytes and to hundredths above: 1025 bytes give 2KB
// and 1048577 give 1.01MB. The unit is chosen before the rounding, so 1048575 stays 1024KB. The
// largest value counts as 2^64, and 2^64 / 2^30 is 17179869184.
TEST(DialogText, SizeTexts) {
  const struct {
    uint64_t bytes;
    const char16_t* text;
  } cases[] = {
      {0, u"0KB"},
      {1, u"1KB"},
      {1024, u"1KB"},
      {1025, u"2KB"},
      {1048575, u"1024KB"},
      {1048576, u"1.00MB"},
      {1048577, u"1.01MB"},
      {1572864, u"1.50MB"},
      {(1ull << 30) - 1, u"1024.00MB"},  // single precision rounds it up to 2^30
      {1ull << 30, u"1.00GB"},
      {5ull << 30, u"5.00GB"},
      {UINT64_MAX, u"17179869184.00GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(ConflictSizeText(c.bytes)), U8(c.text)) << c.bytes;
}

// A name is cut once its length reaches the limit: 14 units pass a limit of 15, 15 do not. The
// extension's length comes off the part kept in front, so "verylongfilename.docx" keeps 15 - 4 =
// 11 units, then "..." and "docx"; without an extension all 15 are kept. An extension longer than
// the limit leaves the whole name in front, so the result can be longer than the name.
TEST(DialogText, ShortenName) {
  const struct {
    const char16_t* name;
    size_t limit;
    const char16_t* shown;
  } cases[] = {
      {u"verylongfilename.docx", 15, u"verylongfil...docx"},
      {u"abcdefghij.docx", 15, u"abcdefghij....docx"},
      {u"report_without_extension", 15, u"report_without_..."},
      {u"abcdefghi.docx", 15, u"abcdefghi.docx"},
      {u"Unknown User", 10, u"Unknown Us..."},
      {u"a.verylongextension", 15, u"a.verylongextension...verylongextension"},
      {u"", 15, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(ShortenName(c.name, c.limit)), U8(c.shown)) << U8(c.name);
}

TEST(DialogText, TimesAsStoredAndZerosWhenUnconvertible) {
  // The 0 after the month is not the day; the day is the 5 behind it, as the texts below show.
  plat::SystemTime st{2024, 3, 0, 5, 7, 8, 9, 0};
  plat::FileTime ft = 0;
  ASSERT_TRUE(plat::SystemTimeToFileTime(st, &ft));
  // The hour 7 comes back as 07, with no shift to a local time zone. The backup text pads month
  // and day to two digits, the conflict line leaves them bare, and both pad the time.
  EXPECT_EQ(U8(BackupTimeText(ft)), "2024.03.05 07:08:09");
  EXPECT_EQ(U8(ConflictDateLine(u"Modified", ft)), "Modified 2024.3.5 07:08:09");
  // A value that cannot be converted keeps the padding of its format: "0000.00.00" here, "0.0.0"
  // in the conflict line.
  EXPECT_EQ(U8(BackupTimeText(0x8000000000000000ull)), "0000.00.00 00:00:00");
  EXPECT_EQ(U8(ConflictDateLine(u"M", UINT64_MAX)), "M 0.0.0 00:00:00");
  EXPECT_EQ(U8(ConflictSizeLine(u"Size", 1025)), "Size 2KB");
}

TEST(DialogText, PathsRunsAndLines) {
  EXPECT_EQ(U8(PathFileName(u"\\a\\b.txt")), "b.txt");
  EXPECT_EQ(U8(PathFileName(u"noslash")), "noslash");
  EXPECT_EQ(U8(PathParent(u"\\a\\b.txt")), "\\a");
  EXPECT_EQ(U8(PathParent(u"\\b.txt")), "\\");
  EXPECT_EQ(U8(PathParent(u"C:\\Sync\\b.txt")), "C:\\Sync");
  EXPECT_EQ(U8(PathParent(u"C:\\b.txt")), "C:\\");
  EXPECT_EQ(U8(PathParent(u"noslash")), "");

  // The split is made at the first match; a second one stays inside `after` as plain text.
  NameRuns runs = SplitAroundName(u"Saved as x.txt here, x.txt", u"x.txt");
  EXPECT_EQ(U8(runs.before), "Saved as ");
  EXPECT_EQ(U8(runs.name), "x.txt");
  EXPECT_EQ(U8(runs.after), " here, x.txt");
  runs = SplitAroundName(u"x.txt first", u"x.txt");
  EXPECT_EQ(runs.before, u"");
  // Without a match the whole text is in `before`, so putting the three parts together gives the
  // original text back.
  runs = SplitAroundName(u"no name", u"x.txt");
  EXPECT_EQ(U8(runs.before), "no name");
  EXPECT_TRUE(runs.name.empty() && runs.after.empty());

  // Only the pair CR LF ends a line; a lone CR or LF stays in the text. There is one line more
  // than there are pairs, so an empty text gives one empty line and a closing pair adds another.
  EXPECT_EQ(SplitCrLfLines(u"a\r\nbb"), (std::vector<std::u16string>{u"a", u"bb"}));
  EXPECT_EQ(SplitCrLfLines(u"a\rb\nc"), (std::vector<std::u16string>{u"a\rb\nc"}));
  EXPECT_EQ(SplitCrLfLines(u""), (std::vector<std::u16string>{u""}));
  EXPECT_EQ(SplitCrLfLines(u"a\r\n"), (std::vector<std::u16string>{u"a", u""}));

  EXPECT_EQ(U8(RemovedFolderListText({u"A", u"B"})), "(A)\r\n(B)");
  EXPECT_EQ(RemovedFolderListText({}), u"");
}

TEST(DialogText, SpecialRootsOfRenamedFolders) {
  // The special folder is found in the middle of the path, not just at its end.
  EXPECT_EQ(RenameDisplayNameKey(u"C:\\Users\\kim\\. group_root\\x"), "IDS_OLBRIX_VIRTUAL_FOLDER_NAME");
  // A later row wins over an earlier one.
  EXPECT_EQ(RenameDisplayNameKey(u"C:\\. Shared_folder\\. Public_Root"), "IDS_PUBLIC_ROOT_NAME");
  EXPECT_EQ(RenameDisplayNameKey(u"C:\\Other"), "");

  // Stands in for the string table, with the same text "Group" under two keys to show which row is
  // taken. A key it does not know gives an empty text.
  auto lookup = [](const std::string& key) -> std::u16string {
    if (key == "IDS_SHARE_VIRTUAL_FOLDER_NAME") return u"Shared";
    if (key == "IDS_PERSON_VIRTUAL_FOLDER_NAME_SYNC") return u"Mine";
    if (key == "IDS_OLBRIX_VIRTUAL_FOLDER_NAME") return u"Group";
    if (key == "IDS_PUBLIC_ROOT_NAME") return u"Group";  // the first equal row wins
    return u"";
  };
  EXPECT_EQ(RestoreRootCode(u"Shared", lookup), 3);
  EXPECT_EQ(RestoreRootCode(u"Mine", lookup), 6);
  // Both "Group" rows match, and code 1 belongs to the earlier. This runs opposite to
  // RenameDisplayNameKey, where the later row wins, so the two searches cannot share one
  // direction.
  EXPECT_EQ(RestoreRootCode(u"Group", lookup), 1);
  EXPECT_EQ(RestoreRootCode(u"group", lookup), 0);  // with case
  // Here the lookups give empty texts, which equal the empty name; it must still get 0 and not the
  // code of the first row.
  EXPECT_EQ(RestoreRootCode(u"", [](const std::string&) { return std::u16string(); }), 0);
}

TEST(DialogLayoutTest, DeleteDialog) {
  // The numbers belong to the standard window size. The fill ends at 140, 5 below the band's 135,
  // and the buttons start at 145.
  const DeleteLayout l = LayoutDeleteDialog(kDeleteWindowSize);
  EXPECT_EQ(l.band, 135);
  EXPECT_EQ(l.message, (Rect{81, 10, 444, 130}));
  EXPECT_EQ(l.ok, (Rect{324, 145, 90, 27}));
  EXPECT_EQ(l.cancel, (Rect{432, 145, 90, 27}));
  EXPECT_EQ(l.checkBox, (Rect{35, 150, 216, 20}));
  EXPECT_EQ(l.bandFill, (Rect{0, 0, 540, 140}));
  // Truncation, not rounding: 0.75 x 181 = 135.75.
  EXPECT_EQ(LayoutDeleteDialog({541, 181}).band, 135);
  // One more pixel of width does not move the message.
  EXPECT_EQ(LayoutDeleteDialog({541, 181}).message.x, 81);
}

TEST(DialogLayoutTest, ConflictDialogByModeAndLanguage) {
  // Two languages have a layout of their own; Korean stands for the rest, which share kOther.
  EXPECT_EQ(LayoutLanguageOf(u"en_US"), LayoutLanguage::kEnglish);
  EXPECT_EQ(LayoutLanguageOf(u"ja_JP"), LayoutLanguage::kJapanese);
  EXPECT_EQ(LayoutLanguageOf(u"ko_KR"), LayoutLanguage::kOther);

  // The arguments after the language are three widths and the close button's size. The close
  // button sits 8 from the right edge, 480 - 16 - 8 = 456, and skip starts where overwrite ends,
  // 125 + 160 = 285.
  const ConflictLayout en = LayoutConflictDialog(1, LayoutLanguage::kEnglish, 40, 50, 60, {16, 16});
  EXPECT_EQ(en.window, (Size{480, 350}));
  EXPECT_EQ(en.offset, 55);
  EXPECT_EQ(en.paintTop, 79);
  EXPECT_EQ(en.close, (Rect{456, 8, 16, 16}));
  EXPECT_EQ(en.overwrite, (Rect{125, 263, 160, 27}));
  EXPECT_EQ(en.skip, (Rect{285, 263, 70, 27}));
  EXPECT_EQ(en.cancel, (Rect{200, 308, 65, 27}));
  EXPECT_EQ(en.fileName, (Rect{133, 122, 250, 11}));
  EXPECT_EQ(en.localFolder, (Rect{164, 144, 256, 15}));
  EXPECT_EQ(en.serverFolder, (Rect{158, 180, 262, 15}));
  EXPECT_EQ(en.applyAll, (Rect{60, 240, 350, 13}));

  // Mode 2 has the larger offset, 90 against 55, and the button row moves down by the same 35,
  // from 263 to 298, while the window grows by 15 only. Both folder texts still end at 420, 120 +
  // 300 and 130 + 290, so a longer start takes its room from the text's width.
  const ConflictLayout ja = LayoutConflictDialog(2, LayoutLanguage::kJapanese, 40, 50, 60, {16, 16});
  EXPECT_EQ(ja.window, (Size{480, 365}));
  EXPECT_EQ(ja.offset, 90);
  EXPECT_EQ(ja.paintTop, 114);
  EXPECT_EQ(ja.overwrite, (Rect{75, 298, 250, 27}));
  EXPECT_EQ(ja.skip, (Rect{325, 298, 70, 27}));
  EXPECT_EQ(ja.fileName, (Rect{110, 158, 250, 13}));
  EXPECT_EQ(ja.localFolder, (Rect{120, 180, 300, 15}));
  EXPECT_EQ(ja.serverFolder, (Rect{130, 216, 290, 15}));

  // Against Japanese just the file name differs, 2 higher and 2 lower in height; buttons and
  // folder texts are the same.
  const ConflictLayout ko = LayoutConflictDialog(2, LayoutLanguage::kOther, 40, 50, 60, {16, 16});
  EXPECT_EQ(ko.fileName, (Rect{110, 156, 250, 11}));
  EXPECT_EQ(ko.overwrite, ja.overwrite);
  EXPECT_EQ(ko.localFolder, ja.localFolder);

  const BackupLayout b = LayoutBackupDialog(kBackupWindowSize, {16, 16});
  EXPECT_EQ(b.close, (Rect{531, 8, 16, 16}));
  EXPECT_EQ(b.ok, (Rect{250, 227, 53, 23}));
}

TEST(DialogLayoutTest, Popup) {
  // The text area takes the widest line, 14, and the sum of the heights, 32. The window adds 30 on
  // each side, 14 + 60 = 74, and 115 in height, 32 + 115 = 147.
  const Size twoLines[] = {{7, 16}, {14, 16}};  // "a" and "bb"
  const PopupLayout l = LayoutPopup(twoLines);
  EXPECT_EQ(l.textArea, (Rect{30, 20, 14, 32}));
  EXPECT_EQ(l.window, (Size{74, 147}));
  // The button is placed from the right edge, 74 - 30 - 80 = -36, so a window narrower than 110
  // gives it a negative x. The value is expected as it is, without a lower bound.
  EXPECT_EQ(l.ok, (Rect{-36, 74, 80, 25}));
  EXPECT_EQ(l.footer, (Rect{0, 97, 74, 50}));
  // Without lines the text area falls back to 380 by 40; the same margins then make 440 by 155.
  const PopupLayout empty = LayoutPopup({});
  EXPECT_EQ(empty.textArea, (Rect{30, 20, 380, 40}));
  EXPECT_EQ(empty.window, (Size{440, 155}));
  // A line without width counts like no text at all, although its height is 16.
  const Size noWidth[] = {{0, 16}};
  EXPECT_EQ(LayoutPopup(noWidth).window, (Size{440, 155}));
}

TEST(DialogLayoutTest, RemoveWarning) {
  // No name and one name give the same window, because the first line is already part of the 190.
  EXPECT_EQ(LayoutRemoveWarning({}, false).window, (Size{530, 190}));
  const int32_t one[] = {100};
  RemoveWarningLayout l = LayoutRemoveWarning(one, false);
  EXPECT_EQ(l.lines, 1);
  EXPECT_EQ(l.extra, 0);
  EXPECT_EQ(l.window, (Size{530, 190}));
  const int32_t wide[] = {961, 480};
  l = LayoutRemoveWarning(wide, false);
  EXPECT_EQ(l.lines, 4);  // 961 px takes three lines, 480 one
  // The lines after the first add 14 each, 3 x 14 = 42, or 16 each when the flag is true, 3 x 16 =
  // 48.
  EXPECT_EQ(l.extra, 42);
  EXPECT_EQ(LayoutRemoveWarning(wide, true).extra, 48);
  // The names' height is 30 + 42 = 72, and the parts below move down with it: the closing text
  // starts at 20 + 72 = 92 and the button at 92 + 70 = 162.
  EXPECT_EQ(l.names, (Rect{10, 20, 490, 72}));
  EXPECT_EQ(l.closing, (Rect{10, 92, 480, 70}));
  EXPECT_EQ(l.ok, (Rect{225, 162, 60, 25}));
  const std::vector<int32_t> sixty(60, 100);
  l = LayoutRemoveWarning(sixty, false);
  EXPECT_EQ(l.extra, 800);  // 59 x 14 = 826, cut
  // The window follows the cut value: 190 + 800 = 990.
  EXPECT_EQ(l.window, (Size{530, 990}));
}

// ---- conflicts

stSYNC_FILE_CONFLICT FileConflict(const char16_t* path, int32_t newItem) {
  // The dialog's mode follows from newItem: in the tests below 1 leads to mode 1 and 0 to mode 2.
  stSYNC_FILE_CONFLICT c;
  c.form = kConflictFormPlain;
  c.newItem = newItem;
  CopyFieldText(c.path, std::u16string_view(path));
  c.localSize = 1025;
  c.serverSize = 1048576;
  return c;
}

// The time is left as the record presets it, which the backup dialog later shows as 1601.01.01,
// the start of the file time count.
stSYNC_CONFLICT_BACKUP_INFO BackupConflict(const char16_t* path, const char16_t* backup) {
  stSYNC_CONFLICT_BACKUP_INFO c;
  c.form = kConflictFormBackup;
  CopyFieldText(c.path, std::u16string_view(path));
  CopyFieldText(c.backupPath, std::u16string_view(backup));
  CopyFieldText(c.modifierName, std::u16string_view(u"Unknown User"));
  return c;
}

// The driver's side: its queue, the engine's answers and the posted show
// messages, run when the test pumps them.
class ConflictRoad : public IConflictOwner {
 public:
  // The defaulted comparison lets a test check the whole list of answers, order included, in one
  // step.
  struct Answer {
    std::u16string path;
    int32_t solution;
    int applyAll;
    bool operator==(const Answer&) const = default;
  };
  // Owner and poster both keep this object's address, so a road must stay where it was built. The
  // poster only notes which dialog was meant; nothing is shown before Pump.
  ConflictRoad() : holder() {
    holder.SetOwner(this);
    holder.SetPoster([this](bool backup) { posts.push_back(backup); });
  }
  const stSYNC_CONFLICT* PeekConflict(size_t* count) override { return queue.PeekConflict(count); }
  // The front record is read before the pop, since its text goes into the answer. PopConflict
  // returns how many are left: at 0 the chain ends, otherwise the next show message is posted,
  // just as for a new arrival.
  void AnswerConflict(ConflictSolution solution, int applyToAll) override {
    size_t count = 0;
    const stSYNC_CONFLICT* front = queue.PeekConflict(&count);
    if (!front) return;
    answers.push_back({FieldText(front->path), solution, applyToAll});
    if (queue.PopConflict() == 0) return;
    holder.ShowNextConflict();
  }
  std::u16string LocalSyncRootText() override { return u"C:\\Sync"; }
  // Each arrival asks for a show message, even while a dialog is open, so there can be more
  // messages than dialogs to show; the surplus ones end as kIgnored.
  void Arrive(const stSYNC_CONFLICT& c) {
    queue.AddConflict(c);
    holder.ShowNextConflict();
  }
  // Runs the posted show messages; the outcomes.
  std::vector<ShowOutcome> Pump() {
    std::vector<ShowOutcome> out;
    // Runs until the queue is empty and not for a fixed count, because a remembered answer given
    // inside OnShowMessage can post the next message.
    while (!posts.empty()) {
      const bool backup = posts.front();
      posts.pop_front();
      out.push_back(backup ? holder.Backup().OnShowMessage() : holder.Ask().OnShowMessage());
    }
    return out;
  }
  CConflictQueue queue;
  CConflictDialogHolder holder;
  std::deque<bool> posts;
  std::vector<Answer> answers;
};

TEST(ConflictQueueTest, CopiesByRealKindAndPopsFront) {
  CConflictQueue q;
  // Popping an empty queue is allowed and returns 0, the same as taking the last record.
  EXPECT_EQ(q.PopConflict(), 0u);
  stSYNC_CONFLICT bare;  // a record of neither kind
  bare.form = 7;
  q.AddConflict(bare);
  q.AddConflict(BackupConflict(u"\\b.txt", u"\\b (1).txt"));
  stSYNC_CONFLICT_BACKUP_INFO lying = BackupConflict(u"\\c", u"\\d");
  // The C++ type alone does not make a backup record: this object comes back as a file conflict,
  // and so does the bare record with form 7.
  lying.form = kConflictFormPlain;  // a backup object claiming the plain form
  q.AddConflict(lying);
  size_t count = 0;
  const stSYNC_CONFLICT* front = q.PeekConflict(&count);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(count, 3u);
  EXPECT_NE(dynamic_cast<const stSYNC_FILE_CONFLICT*>(front), nullptr);
  // The return value is the number left, so three records give 2 and then 1.
  EXPECT_EQ(q.PopConflict(), 2u);
  EXPECT_NE(dynamic_cast<const stSYNC_CONFLICT_BACKUP_INFO*>(q.PeekConflict()), nullptr);
  EXPECT_EQ(q.PopConflict(), 1u);
  EXPECT_NE(dynamic_cast<const stSYNC_FILE_CONFLICT*>(q.PeekConflict()), nullptr);
}

TEST(ConflictDialogTest, SecondWaitsAndAnswersGoInOrderWithTheFrontRecord) {
  ConflictRoad road;
  road.Arrive(FileConflict(u"\\docs\\a.txt", 0));
  road.Arrive(FileConflict(u"\\b.txt", 0));
  // The second message finds the dialog busy and is dropped; the record is not lost, as answering
  // the first posts a new message for it.
  EXPECT_EQ(road.Pump(), (std::vector<ShowOutcome>{ShowOutcome::kShown, ShowOutcome::kIgnored}));
  CConflictAskLogic& ask = road.holder.Ask();
  EXPECT_EQ(U8(ask.CurrentTexts().fileName), "a.txt");
  EXPECT_EQ(U8(ask.CurrentTexts().localFolder), "C:\\Sync\\docs");
  EXPECT_EQ(U8(ask.CurrentTexts().serverFolder), "\\docs");
  EXPECT_EQ(ask.Mode(), 2);
  // Overwrite is passed on as solution 2 and skip as 1; the list below expects both, each with the
  // path that was in front when the button was pressed.
  ask.OnCommand(kIdOverwrite);
  EXPECT_EQ(road.Pump(), (std::vector<ShowOutcome>{ShowOutcome::kShown}));
  // A top-level item: the local folder is the root itself.
  EXPECT_EQ(U8(ask.CurrentTexts().localFolder), "C:\\Sync");
  EXPECT_EQ(U8(ask.CurrentTexts().serverFolder), "\\");
  ask.OnCommand(kIdSkip);
  ask.OnCommand(kIdSkip);  // a second click answers nothing more
  EXPECT_EQ(road.answers, (std::vector<ConflictRoad::Answer>{{u"\\docs\\a.txt", 2, 0}, {u"\\b.txt", 1, 0}}));
  EXPECT_FALSE(ask.Busy() || ask.Visible());
  EXPECT_EQ(road.queue.Count(), 0u);
}

TEST(ConflictDialogTest, RememberedAnswersPerModeAndCloseClearsTheBox) {
  ConflictRoad road;
  CConflictAskLogic& ask = road.holder.Ask();
  road.Arrive(FileConflict(u"\\1", 1));
  road.Arrive(FileConflict(u"\\2", 1));
  road.Arrive(FileConflict(u"\\3", 0));
  road.Pump();
  EXPECT_EQ(ask.Mode(), 1);
  // The tick is stored with the answer for the current mode only, here skip (1) for mode 1.
  ask.SetApplyAll(true);
  ask.OnCommand(kIdSkip);
  // The same mode is answered unseen; the other mode is shown, box ticked.
  EXPECT_EQ(road.Pump(), (std::vector<ShowOutcome>{ShowOutcome::kAnsweredUnseen, ShowOutcome::kShown}));
  EXPECT_EQ(ask.Mode(), 2);
  EXPECT_TRUE(ask.ApplyAll());
  // Closing counts as skip for this one record: \3 gets solution 1 with applyToAll 0, although the
  // box was ticked. Mode 2 therefore remembers nothing, while mode 1 keeps its 1.
  ask.OnClose();
  EXPECT_FALSE(ask.ApplyAll());
  EXPECT_EQ(ask.Remembered(1), 1);
  EXPECT_EQ(ask.Remembered(2), 0);
  EXPECT_EQ(road.answers, (std::vector<ConflictRoad::Answer>{{u"\\1", 1, 1}, {u"\\2", 1, 1}, {u"\\3", 1, 0}}));

  // A later mode-2 question with the box ticked remembers "overwrite".
  road.Arrive(FileConflict(u"\\4", 0));
  road.Arrive(FileConflict(u"\\5", 0));
  road.Pump();
  ask.SetApplyAll(true);
  ask.OnCommand(kIdOverwrite);
  road.Pump();
  EXPECT_EQ(road.answers.back(), (ConflictRoad::Answer{u"\\5", 2, 1}));
}

TEST(ConflictDialogTest, BackupFirstThenQuestionAndEveryWayOutAnswersFour) {
  ConflictRoad road;
  // With a limit of 15 the file and its backup shorten to the same text, since the "(1)" falls
  // into the part that is cut.
  road.Arrive(BackupConflict(u"\\docs\\verylongfilename.docx", u"\\docs\\verylongfilename (1).docx"));
  road.Arrive(FileConflict(u"\\x", 0));
  road.Arrive(BackupConflict(u"\\y", u"\\y (1)"));
  // Every show message goes to the front record's dialog: the backup one.
  EXPECT_EQ(road.Pump(), (std::vector<ShowOutcome>{ShowOutcome::kShown, ShowOutcome::kIgnored,
                                                     ShowOutcome::kIgnored}));
  EXPECT_FALSE(road.holder.Ask().Visible());
  CConflictBackupLogic& backup = road.holder.Backup();
  EXPECT_EQ(U8(backup.CurrentTexts().fileName), "verylongfil...docx");
  EXPECT_EQ(U8(backup.CurrentTexts().backupName), "verylongfil...docx");
  EXPECT_EQ(U8(backup.CurrentTexts().modifierShort), "Unknown Us...");
  EXPECT_EQ(U8(backup.CurrentTexts().time), "1601.01.01 00:00:00");
  // The next record is a plain conflict, so the message posted by this answer goes to the other
  // dialog.
  backup.OnCommand(kIdBackupOk);
  EXPECT_EQ(road.Pump(), (std::vector<ShowOutcome>{ShowOutcome::kShown}));
  EXPECT_TRUE(road.holder.Ask().Visible());
  road.holder.Ask().OnCommand(kIdSkip);
  road.Pump();
  // Closing gives the same 4 as the OK button; a backup notice offers no choice.
  backup.OnClose();
  EXPECT_EQ(road.answers, (std::vector<ConflictRoad::Answer>{
                              {u"\\docs\\verylongfilename.docx", 4, 0}, {u"\\x", 1, 0}, {u"\\y", 4, 0}}));
}

// ---- delete confirmation

struct DeleteRoad {
  // Both callbacks write into one list, so a test also sees that the save comes before the answer.
  std::vector<std::string> events;
  // Read when the save is called, so a test may change it after the dialog logic has been built.
  bool saveWorks = true;
  CDeleteDialogLogic dlg{[this](int a) { events.push_back("answer " + std::to_string(a)); },
                         [this] {
                           events.push_back("save");
                           return saveWorks;
                         }};
};

TEST(DeleteDialogTest, AnswersAndTheBox) {
  // Answer 1 is OK, 2 is cancel, and closing counts as cancel. A tick is saved even when the
  // question is cancelled, except after a logout, where the box is hidden and the tick has no
  // effect.
  const struct {
    const char* name;
    bool logout;
    int32_t tick;  // 0: the box left alone
    int32_t action;  // a button id, or 0 for closing
    std::vector<std::string> events;
  } cases[] = {
      {"ok", false, 0, kIdDeleteOk, {"answer 1"}},
      {"cancel", false, 0, kIdDeleteCancel, {"answer 2"}},
      {"close", false, 0, 0, {"answer 2"}},
      {"ticked cancel", false, 1, kIdDeleteCancel, {"save", "answer 2"}},
      {"ticked close", false, 1, 0, {"save", "answer 2"}},
      {"logged out: box hidden, ticking ignored", true, 1, 0, {"answer 2"}},
      {"unknown id: nothing, the close answers", false, 0, 7, {"answer 2"}},
  };
  for (const auto& c : cases) {
    DeleteRoad road;
    // Set before the question is shown, because ShowConfirm is where the box's visibility is
    // checked next.
    road.dlg.SetLogoutDelete(c.logout);
    road.dlg.ShowConfirm(u"Delete 3 items?");
    EXPECT_EQ(road.dlg.BoxVisible(), !c.logout) << c.name;
    EXPECT_TRUE(road.dlg.OkVisible()) << c.name;
    EXPECT_FALSE(road.dlg.BoxTicked()) << c.name;
    if (c.tick) road.dlg.OnCommand(kIdDeleteNoAsk, true);
    if (c.action)
      road.dlg.OnCommand(c.action);
    else
      road.dlg.OnClose();
    // For the unknown id 7 this close is the first real way out and brings the expected "answer
    // 2".
    road.dlg.OnClose();  // a second way out after the answer answers nothing
    EXPECT_EQ(road.events, c.events) << c.name;
  }
}

TEST(DeleteDialogTest, RestoreNoticeThenQuestionAgainAndLongText) {
  DeleteRoad road;
  road.saveWorks = false;
  road.dlg.ShowConfirm(u"first");
  road.dlg.ShowConfirm(u"second");  // a second question replaces the text in place
  EXPECT_EQ(road.dlg.Text(), u"second");
  // The notice leaves one button, the second, under a caption of its own; pressing it still
  // reports 2.
  road.dlg.ShowRestoreNotice(u"restored");
  EXPECT_FALSE(road.dlg.OkVisible());
  EXPECT_FALSE(road.dlg.BoxVisible());
  EXPECT_STREQ(road.dlg.SecondCaptionKey(), "restore_string");
  road.dlg.OnCommand(kIdDeleteOk);  // hidden: nothing
  road.dlg.OnCommand(kIdDeleteCancel);
  EXPECT_EQ(road.events, (std::vector<std::string>{"answer 2"}));
  // The notice must leave nothing behind: a new question brings back the OK button, the box and
  // the cancel caption. Its text is cut to 1023 units.
  road.dlg.ShowConfirm(std::u16string(10000, u'x'));
  EXPECT_EQ(road.dlg.Text().size(), 1023u);
  EXPECT_TRUE(road.dlg.OkVisible() && road.dlg.BoxVisible());
  EXPECT_STREQ(road.dlg.SecondCaptionKey(), "IDS_BTN_TEXT_CANCEL");
  road.dlg.OnCommand(kIdDeleteNoAsk, true);
  road.dlg.OnCommand(kIdDeleteOk);  // saving fails: the answer still goes
  EXPECT_EQ(road.events, (std::vector<std::string>{"answer 2", "save", "answer 1"}));
  // Hidden by code 20: no answer at all.
  road.dlg.ShowConfirm(u"third");
  road.dlg.Hide();
  road.dlg.OnClose();
  // Hide ends the question without a callback, and the close after it finds nothing open, so the
  // three earlier events stay the whole list.
  EXPECT_EQ(road.events.size(), 3u);
}

}  // namespace
