// The sync failure list on its own: the failure kinds and their texts from
// the installed string table, the rules of adding, updating and removing,
// the questions other threads ask, and real files for the existence tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "SyncFailLog.h"
#include "UiLanguage.h"
#include "log_test_support.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/time_testing.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace {

// The sync root for the whole file: FolderOwner hands it to the list and MakeFile creates files
// below it. Both must use the same folder, or the existence tests would look where no file was
// made.
constexpr char16_t kFolder[] = u"C:\\Sync";
constexpr char16_t kHelpHost[] = u"help.test.example";

class FolderOwner final : public CFailLogOwner {
 public:
  int GetLocalSyncFolder(int64_t, char16_t* buffer, size_t size) override {
    if (!buffer) return 0;
    std::u16string folder = kFolder;
    folder.resize(std::min(folder.size(), size - 1));
    std::char_traits<char16_t>::copy(buffer, folder.c_str(), folder.size() + 1);
    return 1;
  }
};

// Counts the callbacks of the list. Tests compare the totals, or the difference to a value noted
// earlier, to see that one operation notifies once and that an operation without effect stays
// silent.
class CountingListener final : public CFailLogListener {
 public:
  void OnFailLogChanged() override { ++changed; }
  void OnFailLogCleared() override { ++cleared; }
  int changed = 0;
  int cleared = 0;
};

// By default a row is the failed upload of a file in sync folder 1. Sub-codes and the extra text
// are not parameters; a test that needs them sets them on the row before the add.
FailLogRow Row(std::u16string target, int32_t result, int32_t action = kScheduleUpload, int32_t isDir = 0,
               int64_t syncId = 1) {
  FailLogRow row;
  row.syncId = syncId;
  row.target = std::move(target);
  row.result = result;
  row.action = action;
  row.isDir = isDir;
  return row;
}

std::u16string Text(const char* key) {
  std::u16string text;
  LoadLocalizedString(text, key);
  return text;
}

// Each test gets an empty list, wired to an owner and a listener, and an install folder with the
// real string table. The list reads its texts and settings from there, so expected texts come from
// the same table through Text.
class FailLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install({{"HostConfig/HelpHost", kHelpHost}});
    // copy_file without options throws when the target exists, so Install has to come first and
    // leave a folder that holds no string table yet.
    std::filesystem::copy_file(plat::testing::DistDir() / "strings_localized.json",
                               plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"));
    std::filesystem::create_directories(plat::HostPathOf(kFolder));
    list.SetOwner(&owner);
    list.SetListener(&listener);
  }
  void TearDown() override { ResetLogManagerForTest(); }
  // Writes the override that AddFailItem consults. An empty value turns it off again.
  void SetErrorCode(const char16_t* value) {
    const std::u16string ini = logtest::kInstall + u"\\plist.ini";
    plat::WritePrivateProfileString(u"AppModuleInfo", u"ErrorCode", value, ini.c_str());
  }
  // A real file below the sync folder.
  static void MakeFile(const std::u16string& target) {
    // The target carries its own leading backslash, so the two parts join without a separator.
    const std::filesystem::path p = plat::HostPathOf(kFolder + target);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the one-byte file is on disk
    // before the test goes on.
    std::ofstream(p) << "x";
  }
  // AddFailItem fills in the row it is given, so the returned copy holds the reason, link and
  // final result of this report. The stored row can differ when the item was already listed; use
  // CopyRows to see that one.
  FailLogRow Add(FailLogRow row) {
    list.AddFailItem(row);
    return row;
  }
  // The targets in list order, which the tests expect to be the order of adding.
  std::vector<std::u16string> Targets() const {
    std::vector<std::u16string> targets;
    for (const FailLogRow& row : list.CopyRows()) targets.push_back(row.target);
    return targets;
  }

  // The list keeps pointers to the owner and the listener. They are declared before it so that
  // they are destroyed after it.
  FolderOwner owner;
  CountingListener listener;
  CDlgSyncFailLog list;
};

TEST_F(FailLogTest, EveryFailureKindHasItsTextAndHelpPage) {
  const std::u16string help = std::u16string(u"https://") + kHelpHost;
  struct Case {
    int32_t result;
    const char* key;
    const char16_t* helpPath;
  };
  // Kinds are decimal here and partly hexadecimal in the other tests: 524290 is 0x80002, 524311 is
  // 0x80017. Kinds with the same text need not share a help page: 524311 has one, -10002 has none.
  // The kinds 0x80006 and -22 are left to SizeLimitText, because their text takes a number.
  const Case cases[] = {
      {4, "tray_syncerror_parentfolder", nullptr},
      {5, "IDS_SYNC_FAIL_LOG_SKIP", nullptr},
      {7, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
      {-3, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
      {-2, "IDS_SYNC_FAIL_LOG_ALREADY", nullptr},
      {8, "tray_syncerror_samefolder", nullptr},
      {24, "tray_syncerror_samefolder", nullptr},
      {524308, "tray_syncerror_samefolder", nullptr},
      {15, "IDS_ERROR_CHECK_PATHNOTFOUND", nullptr},
      {23, "IDS_ERROR_CHECK_PATHNOTFOUND", nullptr},
      {16, "tray_syncerror_usingfolder", nullptr},
      {19, "IDS_SYNC_FAIL_LOG_IMPROPER_SYNC", nullptr},
      {20, "IDS_SYNC_FAIL_NOT_ENOUGHSPACE", u"/jp/drive/tolvane/free-space-required-for-drive-installation-and-operation/"},
      {22, "error_sync_buildtree", nullptr},
      {25, "IDS_DOWNLOAD_VIRUS_FILE", nullptr},
      {524298, "IDS_DOWNLOAD_VIRUS_FILE", nullptr},
      {27, "IDS_SYNC_FAIL_LOG_FILEENCRYPTED_SYNC", nullptr},
      {28, "IDS_INCLUDE_INACCESSIBLE_ITEMS", nullptr},
      {29, "IDS_ERROR_CHECK_SYNC_CAUSE2", nullptr},
      {30, "sync_error_resourcenotexist", nullptr},
      {262145, "IDS_SYNC_FAIL_NETWORK_DISCONNECT", u"/jp/drive/tolvane/can-not-connect-to-tevrin-olbrix-drive/"},
      {524289, "IDS_SYNC_FAIL_LOG_LENGTH", nullptr},
      {-82, "IDS_SYNC_FAIL_LOG_LENGTH", nullptr},
      {524290, "alert_name_inline_totalpath", u"/jp/drive/upload-download/files-and-folders-cannot-be-uploaded/"},
      {524291, "IDS_SYNC_FAIL_FOLDER_LENGTH", nullptr},
      {524292, "IDS_SYNC_FAIL_LOG_LARGELIMIT", nullptr},
      {-23, "IDS_SYNC_FAIL_LOG_LARGELIMIT", nullptr},
      {524293, "IDS_SYNC_FAIL_LOG_LIMIT", nullptr},
      {-10003, "IDS_SYNC_FAIL_LOG_LIMIT", nullptr},
      {524295, "IDS_SYNC_CONFIRM_READONLY_FOLDER_WARN", nullptr},
      {524296, "IDS_SYNC_FAIL_MULTIMEDIA_UP_RESTRICT", nullptr},
      {524297, "IDS_SYNC_FAIL_MULTIMEDIA_DW_RESTRICT", nullptr},
      {524299, "tray_syncerror_changename", nullptr},
      {524300, "IDS_SYNC_FAIL_LOG_VIRUS", nullptr},
      {524303, "IDS_SYNCFAILED4UPLOADLIMITEDFILE", nullptr},
      {524304, "IDS_SYNCFAILED4DOWNLOADLIMITEDFILE", nullptr},
      {524305, "tray_syncerror_spcharacter", nullptr},
      {524306, "IDS_MOVE_SAMENAME_FILEEXIST", nullptr},
      {524307, "IDS_SYNC_FAIL_NOT_ALLOWED_LOCK_FILE", nullptr},
      {524309, "error_readonly_limit", nullptr},
      {524310, "error_external_limit", nullptr},
      {524311, "IDS_SYNC_FAIL_LOG_DELETE", u"/jp/drive/tolvane/deleted-folders-and-files-location/"},
      {-10002, "IDS_SYNC_FAIL_LOG_DELETE", nullptr},
      {524312, "error_sync_unmatch_folder", nullptr},
      {524314, "error_invalid_share", nullptr},
      {524315, "error_sync_unmatch_chgfilename", nullptr},
      {524316, "error_sync_os_updated", nullptr},
      {524318, "IDS_ERROR_FILE_IN_UPLOAD", nullptr},
      {524319, "link_share_err_nopermit_write", nullptr},
      {524320, "link_share_err_nopermit_write", nullptr},
      {1048579, "tray_syncerror_usingtrash", nullptr},
      {1048580, "error_sync_unmatch_file", nullptr},
      {1048581, "error_sync_os_restore", nullptr},
      {1048582, "error_sync_corruption", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The targets only have to differ, also with letter case ignored. The 54 cases run from code
    // 97 past the letter z to code 150. Results 22 and 28 still end up in one shared row, which
    // does no harm here because the checks look at the reported row and not at the stored one.
    const FailLogRow row = Add(Row(u"\\f" + std::u16string(1, static_cast<char16_t>(u'a' + n++)), c.result));
    // Without this check a key missing from the table could go unnoticed, since two empty texts
    // compare equal.
    ASSERT_FALSE(Text(c.key).empty()) << c.key;
    EXPECT_EQ(row.reason, Text(c.key));
    EXPECT_EQ(row.helpUrl, c.helpPath ? help + c.helpPath : u"");
    EXPECT_EQ(row.linkText, c.helpPath ? Text("view_detail") : u"");
    // Kinds that share a text are not merged: -3 stays -3 although it reads like 7.
    EXPECT_EQ(row.result, c.result);
  }
  EXPECT_FALSE(Text("view_detail").empty());

  // An unlisted kind: the default text with the three numbers, also sent to
  // the collector.
  logtest::RecordingCollector collector;
  FailLogRow other = Row(u"\\other", 12345);
  other.transErr = 3;
  other.subErr = -4;
  list.AddFailItem(other);
  // The numbers stand in the order result, transErr, subErr.
  EXPECT_EQ(other.reason, u"Sync failed (error 12345, 3, -4).");
  EXPECT_TRUE(other.helpUrl.empty());
  EXPECT_TRUE(other.linkText.empty());
  EXPECT_TRUE(collector.Has("Sync failed (error 12345, 3, -4)."));
}

TEST_F(FailLogTest, SubCodesAndTheDiagnosticOverride) {
  struct Case {
    const char16_t* errorCode;
    int32_t result, transErr, subErr;
    int32_t listed;
  };
  // With no override, result 1 becomes 0x100006 only for transErr 19 with subErr 4 or 4393, and
  // result 17 becomes 0x100005 for 20 with 5; the sign counts, so -19 with -4 changes nothing. An
  // override from 1 to 5 replaces the result and beats the sub-codes: "3" turns 17, 20, 5 into
  // 0x8001B. Blanks around the digit are accepted, while other numbers, trailing letters and
  // overflow leave the result as reported.
  const Case cases[] = {
      {u"", 1, 19, 4, 0x100006},     {u"", 1, 19, 4393, 0x100006}, {u"", 1, 19, 5, 1},
      {u"", 17, 20, 5, 0x100005},    {u"", 17, 20, 4, 17},         {u"", 1, -19, -4, 1},
      {u"1", 8, 0, 0, 0x100006},     {u"5", 8, 0, 0, 0x100006},    {u"2", 8, 0, 0, 0x80018},
      {u"3", 8, 0, 0, 0x8001B},      {u"3", 17, 20, 5, 0x8001B},   {u"4", 8, 0, 0, 0x8001C},
      {u"7", 8, 0, 0, 8},            {u"abc", 8, 0, 0, 8},         {u"3x", 8, 0, 0, 8},
      {u"99999999999999999999", 8, 0, 0, 8},                       {u" 2 ", 8, 0, 0, 0x80018},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Set before each add, also when empty, so that the override of the previous case does not
    // carry over.
    SetErrorCode(c.errorCode);
    FailLogRow row = Row(u"\\r" + std::u16string(1, static_cast<char16_t>(u'a' + n++)), c.result);
    row.transErr = c.transErr;
    row.subErr = c.subErr;
    list.AddFailItem(row);
    EXPECT_EQ(row.result, c.listed);
  }
  SetErrorCode(u"");
  // Result 1 without matching sub-codes has no text of its own and falls back to the default one.
  const FailLogRow plain = Add(Row(u"\\plain", 1));
  EXPECT_EQ(plain.reason, u"Sync failed (error 1, 0, 0).");
}

TEST_F(FailLogTest, TheSameItemIsOneRowAndListedKindsWin) {
  Add(Row(u"\\Docs\\a.txt", 12345));
  EXPECT_EQ(list.NewEventCount(), 1);
  // The same item in other letters with a listed kind: result and reason
  // change, nothing else.
  FailLogRow again = Row(u"\\DOCS\\A.TXT", 0x80002, 2, 1);
  // This value, the action 2 and the folder flag differ from the first report on purpose: the
  // checks below show that the stored row takes none of them.
  again.transErr = 9;
  list.AddFailItem(again);
  std::vector<FailLogRow> rows = list.CopyRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, u"\\Docs\\a.txt");
  EXPECT_EQ(rows[0].result, 0x80002);
  EXPECT_EQ(rows[0].reason, Text("alert_name_inline_totalpath"));
  EXPECT_EQ(rows[0].helpUrl, u"");  // kept from the first report
  EXPECT_EQ(rows[0].action, kScheduleUpload);
  EXPECT_EQ(rows[0].transErr, 0);
  // The second report said folder, but the row stays the file it was first listed as, and the
  // counts follow the row.
  EXPECT_EQ(list.FileCount(), 1);
  EXPECT_EQ(list.FolderCount(), 0);
  // Counts reports, not rows: two reports of one item make 2.
  EXPECT_EQ(list.NewEventCount(), 2);
  // An unlisted kind does not replace a listed one, but counts.
  Add(Row(u"\\docs\\a.txt", 777));
  rows = list.CopyRows();
  EXPECT_EQ(rows[0].result, 0x80002);
  EXPECT_EQ(list.NewEventCount(), 3);
  // A row of result 0 takes even an unlisted kind; another sync id is
  // another row.
  Add(Row(u"\\zero", 0));
  // Result 0 counts as no kind yet, so 778 replaces it although 777 could not replace 0x80002
  // above.
  Add(Row(u"\\zero", 778));
  Add(Row(u"\\docs\\a.txt", 5, 1, 0, 2));
  rows = list.CopyRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].result, 778);
  EXPECT_EQ(rows[1].reason, u"Sync failed (error 778, 0, 0).");
  EXPECT_EQ(rows[2].syncId, 2);
  // Results 22 and 28 of one sync folder share one target.
  Add(Row(u"\\x", 22));
  Add(Row(u"\\y", 22));
  Add(Row(u"\\z", 28));
  rows = list.CopyRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].target, Text("IDS_ERROR_CHECK_SYNC_ITEM"));
  // A listed kind does replace another listed one: the last report, 28, wins over 22.
  EXPECT_EQ(rows[3].result, 28);
  EXPECT_EQ(list.GetFailCount(), 4);
  // Nine reports made four rows: a.txt in sync folder 1, \zero, a.txt in sync folder 2, and the
  // shared row of 22 and 28.
  EXPECT_EQ(listener.changed, 4);  // new rows only
}

TEST_F(FailLogTest, SizeLimitText) {
  // The limit is the number after the last colon, in bytes, cut down to whole GiB: 22011707392 is
  // 20.5 GiB and gives 20. A missing, unreadable, negative or overflowing number gives 10. The
  // largest signed 64-bit value still parses and gives 2^33 - 1.
  const struct {
    const char16_t* extra;
    const char16_t* limit;
  } cases[] = {
      {u"", u"10"},
      {u"no colon here", u"10"},
      {u"max:10737418240", u"10"},
      {u"max:10737418241", u"10"},
      {u"size:5:21474836480", u"20"},
      {u"max:22011707392", u"20"},  // 20.5 GiB
      {u"max:1099511627776", u"1024"},
      {u"max:garbage", u"10"},
      {u"max:", u"10"},
      {u"max:-21474836480", u"10"},
      {u"max:99999999999999999999", u"10"},
      {u"max:9223372036854775807", u"8589934591"},
  };
  for (const auto& c : cases) EXPECT_EQ(CDlgSyncFailLog::SizeLimitText(c.extra), c.limit) << plat::Utf16To8(c.extra);

  FailLogRow large = Row(u"\\big.iso", 0x80006);
  // 21474836480 is 20 times 2^30, hence the 20 put into the expected text below.
  large.extraText = u"limit:21474836480";
  list.AddFailItem(large);
  std::u16string expected = Text("IDS_SYNC_FAIL_LOG_LARGE");
  // If the template had no placeholder, the replace below would throw instead of reporting a plain
  // test failure.
  ASSERT_NE(expected.find(u"%d"), std::u16string::npos);
  expected.replace(expected.find(u"%d"), 2, u"20");
  EXPECT_EQ(large.reason, expected);
  // Even with no extra text the placeholder has to be filled.
  EXPECT_EQ(Add(Row(u"\\big2.iso", -22)).reason.find(u"%d"), std::u16string::npos);
}

TEST_F(FailLogTest, RemovalRulesAndCounts) {
  Add(Row(u"\\A", 5, 2, 1));
  Add(Row(u"\\A\\B\\c.txt", 5, 2));
  Add(Row(u"\\AB\\x.txt", 5, 2));
  // The kind kFailDeletedOnServer with transErr 2 marks a row that removals match but leave in
  // place.
  FailLogRow kept = Row(u"\\a\\kept.txt", kFailDeletedOnServer, 2);
  kept.transErr = 2;
  list.AddFailItem(kept);
  Add(Row(u"\\A\\other-sync.txt", 5, 2, 0, 7));
  ASSERT_EQ(list.GetFailCount(), 5);
  EXPECT_EQ(list.NewEventCount(), 5);
  list.MarkShown();  // the window was shown: seen rows no longer count when removed
  EXPECT_FALSE(list.HasNewFailures());
  // A report that only updates a listed row is a new failure too.
  Add(Row(u"\\ab\\X.TXT", 5, 2));
  EXPECT_TRUE(list.HasNewFailures());
  EXPECT_EQ(list.GetFailCount(), 5);
  list.MarkShown();
  Add(Row(u"\\A\\new.txt", 5, 2));
  EXPECT_TRUE(list.HasNewFailures());

  const int changedBefore = listener.changed;
  // Of six rows three go: \A itself, \A\B\c.txt and \A\new.txt. \AB\x.txt only shares leading
  // letters with the folder, kept.txt is protected by its sub-code, and other-sync.txt belongs to
  // sync folder 7.
  EXPECT_TRUE(list.RemoveItemsUnder(Row(u"\\a", 0, 4)));
  EXPECT_EQ(Targets(), (std::vector<std::u16string>{u"\\AB\\x.txt", u"\\a\\kept.txt", u"\\A\\other-sync.txt"}));
  EXPECT_EQ(list.FolderCount(), 0);
  EXPECT_EQ(list.FileCount(), 3);
  EXPECT_EQ(list.NewEventCount(), 0);  // the unseen \A\new.txt went
  // Three rows went with a single notification.
  EXPECT_EQ(listener.changed, changedBefore + 1);
  // Only the kept row matches: still true. Removals that take no row away
  // leave the window alone.
  EXPECT_TRUE(list.RemoveItemsUnder(Row(u"\\A\\kept.txt", 0, 5)));
  EXPECT_FALSE(list.RemoveItemsUnder(Row(u"\\Nothing", 0, 4)));
  EXPECT_FALSE(list.RemoveItem(Row(u"\\Nothing", 0, 2)));
  EXPECT_FALSE(list.RemoveSyncItems(99));
  EXPECT_EQ(list.GetFailCount(), 3);
  EXPECT_EQ(listener.changed, changedBefore + 1);

  EXPECT_TRUE(list.RemoveSyncItems(7));
  // The first call took the only row of sync folder 7, so the second finds none and says so.
  EXPECT_FALSE(list.RemoveSyncItems(7));
  EXPECT_EQ(Targets(), (std::vector<std::u16string>{u"\\AB\\x.txt", u"\\a\\kept.txt"}));

  // Clearing keeps the new-event count; with no rows there are no new
  // failures all the same.
  Add(Row(u"\\later.txt", 5, 2));
  EXPECT_EQ(list.NewEventCount(), 1);
  list.ClearAll();
  EXPECT_EQ(list.GetFailCount(), 0);
  EXPECT_EQ(list.FileCount() + list.FolderCount(), 0);
  EXPECT_EQ(list.NewEventCount(), 1);
  EXPECT_FALSE(list.HasNewFailures());
  EXPECT_EQ(listener.cleared, 1);
  // An empty list answers every question with no.
  EXPECT_FALSE(list.RemoveItem(Row(u"\\x", 0)));
  EXPECT_FALSE(list.RemoveItemsUnder(Row(u"\\x", 0)));
  EXPECT_FALSE(list.IsInFailList(u"\\x"));
  EXPECT_FALSE(list.HasUploadFailureIn(u"", {}));
}

TEST_F(FailLogTest, ASuccessDropsFailedUploadsWhoseFilesAreGone) {
  plat::ManualClock clock;
  // Only these three uploads get a file. The missing download and the folder upload have nothing
  // on disk, to show that the disk is consulted for uploads alone.
  for (const char16_t* t : {u"\\up\\here.txt", u"\\up\\gone.txt", u"\\up\\gone-later.txt"}) MakeFile(t);
  Add(Row(u"\\up\\here.txt", 5));
  Add(Row(u"\\up\\gone.txt", 5));
  Add(Row(u"\\up\\gone-later.txt", 5));
  Add(Row(u"\\up\\missing-download.txt", 5, 2));  // a download: never tested against the disk
  Add(Row(u"\\up\\Folder", 5, kScheduleUpload, 1));  // an upload whose folder never existed
  Add(Row(u"\\ok.txt", 5, 2));
  std::filesystem::remove(plat::HostPathOf(std::u16string(kFolder) + u"\\up\\gone.txt"));

  // One success takes three of the six rows: its own, matched in other letter case, and the two
  // uploads with nothing on disk, gone.txt and Folder.
  EXPECT_TRUE(list.RemoveItem(Row(u"\\OK.TXT", 0)));
  EXPECT_EQ(Targets(),
            (std::vector<std::u16string>{u"\\up\\here.txt", u"\\up\\gone-later.txt", u"\\up\\missing-download.txt"}));
  EXPECT_EQ(list.FileCount(), 3);
  EXPECT_EQ(list.FolderCount(), 0);
  // Within 100 ms of that pass the disk is not asked again; after it is.
  std::filesystem::remove(plat::HostPathOf(std::u16string(kFolder) + u"\\up\\gone-later.txt"));
  // 99 ms is still inside the pause; one more millisecond makes exactly 100, which is enough for a
  // new pass.
  clock.AdvanceMs(99);
  EXPECT_FALSE(list.RemoveItem(Row(u"\\unlisted", 0)));
  EXPECT_EQ(list.GetFailCount(), 3);
  clock.AdvanceMs(1);
  // The answer is about the item asked for, not about the pass: it is false even though this call
  // drops gone-later.txt.
  EXPECT_FALSE(list.RemoveItem(Row(u"\\unlisted", 0)));
  EXPECT_EQ(Targets(), (std::vector<std::u16string>{u"\\up\\here.txt", u"\\up\\missing-download.txt"}));
  // The item's own row of 0x80017 with sub-code 2 stays, and it matched.
  FailLogRow kept = Row(u"\\up\\here.txt", kFailDeletedOnServer, 2);
  kept.transErr = 2;
  list.ClearAll();
  list.AddFailItem(kept);
  EXPECT_TRUE(list.RemoveItem(Row(u"\\up\\here.txt", 0)));
  EXPECT_EQ(list.GetFailCount(), 1);
}

TEST_F(FailLogTest, ALongListOfFailedUploadsIsTestedOverSeveralPasses) {
  // A pass tests at most 512 failed uploads and the next goes on where it
  // stopped: a gone file far down the list goes at a later pass.
  plat::ManualClock clock;
  constexpr int kRows = 1200;
  auto target = [](int i) { return u"\\many\\f" + plat::Utf8To16(std::to_string(i)) + u".txt"; };
  for (int i = 0; i < kRows; ++i) {
    // The file must exist, or the first passes would drop the row along with those that are meant
    // to go.
    MakeFile(target(i));
    Add(Row(target(i), 5));
  }
  for (int i : {5, 1100}) std::filesystem::remove(plat::HostPathOf(kFolder + target(i)));
  // The first pass covers f0 to f511 and drops f5, the second f512 to f1023, and the third starts
  // at f1024 and so reaches f1100.
  EXPECT_FALSE(list.RemoveItem(Row(u"\\unlisted", 0)));
  EXPECT_EQ(list.GetFailCount(), kRows - 1);
  auto listed = [&](int i) {
    const std::vector<std::u16string> all = Targets();
    return std::find(all.begin(), all.end(), target(i)) != all.end();
  };
  EXPECT_FALSE(listed(5));
  EXPECT_TRUE(listed(1100));
  // Without moving the clock the next call would fall into the 100 ms pause and test nothing.
  clock.AdvanceMs(100);
  EXPECT_FALSE(list.RemoveItem(Row(u"\\unlisted", 0)));
  EXPECT_TRUE(listed(1100));
  clock.AdvanceMs(100);
  EXPECT_FALSE(list.RemoveItem(Row(u"\\unlisted", 0)));
  EXPECT_FALSE(listed(1100));
  EXPECT_EQ(list.GetFailCount(), kRows - 2);
  EXPECT_EQ(list.FileCount(), kRows - 2);
}

TEST_F(FailLogTest, ListedPathsAndPathRelations) {
  EXPECT_FALSE(list.IsInFailList(u""));
  Add(Row(u"\\A\\v.exe", kFailMalware, 2));
  Add(Row(u"\\B\\w.exe", 0x8000A, 2));
  Add(Row(u"\\top.exe", kFailMalware, 2));
  // A kFailMalware row also answers for the folder it lies in, so \A is listed. With 0x8000A only
  // the path itself counts: \B is not listed although \B\w.exe is. Letter case is ignored, but a
  // partial name, a missing leading backslash or a trailing one does not match.
  for (const char16_t* yes : {u"\\A", u"\\a", u"\\a\\V.EXE", u"\\B\\w.exe", u"\\"}) EXPECT_TRUE(list.IsInFailList(yes));
  for (const char16_t* no : {u"\\B", u"\\A\\v", u"A", u"\\A\\"}) EXPECT_FALSE(list.IsInFailList(no));
  EXPECT_FALSE(list.IsInFailList(u""));

  // The relation is 1 for the same path, 2 when b lies below a, 3 when a lies below b and 0
  // otherwise. Letter case, the kind of slash and a trailing separator do not matter, and the
  // empty path is above everything else.
  const struct {
    const char16_t *a, *b;
    int relation;
  } relations[] = {
      {u"\\A", u"\\a\\", 1}, {u"\\A\\B", u"\\a", 3}, {u"\\a", u"/A/B", 2}, {u"\\AB", u"\\A", 0},
      {u"", u"\\A", 2},      {u"\\A", u"", 3},       {u"", u"", 1},        {u"/x/y", u"\\X\\Y\\", 1},
  };
  for (const auto& r : relations)
    EXPECT_EQ(GetPathRelation(r.a, r.b), r.relation) << plat::Utf16To8(r.a) << " / " << plat::Utf16To8(r.b);
  // Only the separators change; the marker passes through untouched.
  EXPECT_EQ(ToServerStylePath(u"\\A\\<FileNotInFold>"), u"/A/<FileNotInFold>");
}

TEST_F(FailLogTest, UploadFailuresInAFolder) {
  // Appended to a folder, this marker means the files directly in that folder and not those
  // further down.
  const std::u16string marker = u"\\<FileNotInFold>";
  // The case table keeps a pointer into this string, so it must outlive the table.
  const std::u16string directlyInA = u"\\A" + marker;
  // The rows' files really exist, so that a case expecting false fails for the reason it names and
  // not because the file is missing. Only \A\gone.txt is left out, for the case that tests just
  // that.
  for (const char16_t* t : {u"\\A\\B\\f.txt", u"\\A\\c.txt", u"\\A\\desktop.ini", u"\\A\\C\\d.txt", u"\\A\\down.txt",
                            u"\\A\\conflict.txt", u"\\A\\B\\g.txt", u"\\. Shared_folder\\s.txt"})
    MakeFile(t);
  std::filesystem::create_directories(plat::HostPathOf(std::u16string(kFolder) + u"\\A\\Dir"));
  struct Case {
    const char* name;
    std::vector<FailLogRow> rows;
    const char16_t* folder;
    std::vector<std::u16string> excluded;
    bool expected;
  };
  // A row counts when it is an upload or a conflict, exists on disk, lies in the folder and is not
  // covered by an exclusion. In the last case the download is passed over, \A\B\f.txt is excluded,
  // and \A\C\d.txt gives the yes.
  const std::vector<Case> cases = {
      {"in an excluded sub-folder", {Row(u"\\A\\B\\f.txt", 5)}, u"\\A", {u"\\A\\B"}, false},
      {"in the folder", {Row(u"\\A\\c.txt", 5)}, u"\\A", {u"\\A\\B"}, true},
      {"its file is gone", {Row(u"\\A\\gone.txt", 5)}, u"\\A", {}, false},
      {"desktop.ini", {Row(u"\\A\\Desktop.INI", 5)}, u"\\A", {}, false},
      {"the folder itself", {Row(u"\\A", 5, kScheduleUpload, 1)}, u"\\a", {u"\\A\\B"}, true},
      {"a failed download", {Row(u"\\A\\down.txt", 5, 2)}, u"\\A", {}, false},
      {"a conflict", {Row(u"\\A\\conflict.txt", 5, kScheduleConflict)}, u"\\A", {}, true},
      {"outside the folder", {Row(u"\\A\\c.txt", 5)}, u"\\B", {}, false},
      {"no folder given", {Row(u"\\A\\c.txt", 5)}, nullptr, {}, false},
      {"the whole folder", {Row(u"\\A\\c.txt", 5)}, u"", {}, true},
      {"the whole folder leaves shared folders out", {Row(u"\\. Shared_folder\\s.txt", 5)}, u"", {}, false},
      {"a sub-folder row", {Row(u"\\A\\Dir", 5, kScheduleUpload, 1)}, u"\\A", {}, true},
      {"files directly in the folder: one directly in it", {Row(u"\\A\\c.txt", 5)}, directlyInA.c_str(), {}, true},
      {"files directly in the folder: one deeper", {Row(u"\\A\\B\\g.txt", 5)}, directlyInA.c_str(), {}, false},
      {"excluded: the files directly in \\A\\B", {Row(u"\\A\\B\\g.txt", 5)}, u"\\A", {u"\\A\\B" + marker}, false},
      {"excluded: the files directly in \\A\\C only", {Row(u"\\A\\B\\g.txt", 5)}, u"\\A", {u"\\A\\C" + marker}, true},
      {"an empty entry covers the rows outside shared folders", {Row(u"\\A\\c.txt", 5)}, u"\\A", {u""}, false},
      {"an empty entry passes shared folders by", {Row(u"\\. Shared_folder\\s.txt", 5)}, u"\\. Shared_folder", {u""},
       true},
      {"the first qualifying row answers",
       {Row(u"\\A\\down.txt", 5, 2), Row(u"\\A\\B\\f.txt", 5), Row(u"\\A\\C\\d.txt", 5)}, u"\\A", {u"\\A\\B"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.ClearAll();
    // Copied, because AddFailItem writes into its argument and the table is const.
    for (FailLogRow row : c.rows) list.AddFailItem(row);
    EXPECT_EQ(list.HasUploadFailureIn(c.folder, c.excluded), c.expected);
  }
  // The same row after its file is deleted no longer counts.
  list.ClearAll();
  Add(Row(u"\\A\\c.txt", 5));
  std::filesystem::remove(plat::HostPathOf(std::u16string(kFolder) + u"\\A\\c.txt"));
  EXPECT_FALSE(list.HasUploadFailureIn(u"\\A", {}));
}

// The questions of other threads beside the main thread's changes: no torn
// read, no crash, and the counts agree with the rows at the end.
TEST_F(FailLogTest, QuestionsBesideChanges) {
  // A failure prints the seed, which brings back the same sequence of changes, though not the same
  // timing between the threads.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      // Each reader has its own generator, since a shared one would itself be a data race.
      std::mt19937 rng(seed + r);
      while (!stop.load()) {
        const int32_t count = list.GetFailCount();
        // The list changes all the time, so only what holds at any moment can be checked here. The
        // answers of the other questions are dropped; asking them is the test.
        EXPECT_GE(count, 0);
        list.HasNewFailures();
        list.IsInFailList(u"\\d" + std::u16string(1, static_cast<char16_t>(u'0' + rng() % 10)));
        list.HasUploadFailureIn(u"\\d1", {u"\\d1\\x"});
      }
    });
  std::mt19937 rng(seed);
  // Ten folders with five names each give only 50 targets, so adds often meet a listed row and
  // removals often find one.
  for (int i = 0; i < 3000; ++i) {
    const std::u16string target = u"\\d" + std::u16string(1, static_cast<char16_t>(u'0' + rng() % 10)) + u"\\f" +
                                  std::u16string(1, static_cast<char16_t>(u'a' + rng() % 5));
    switch (rng() % 5) {
      case 0:
      // Two of five draws add a row. About a third of the adds use the unlisted kind 12345, so the
      // rule that listed kinds win is exercised too.
      case 1: Add(Row(target, static_cast<int32_t>(rng() % 3 == 0 ? 12345 : 5), 1 + rng() % 2, rng() % 2)); break;
      case 2: list.RemoveItem(Row(target, 0)); break;
      // The first three characters are the folder, such as \d7 from \d7\fb.
      case 3: list.RemoveItemsUnder(Row(target.substr(0, 3), 0, 4)); break;
      // Clears about once in a hundred rounds, which leaves the list time to fill.
      case 4: if (rng() % 20 == 0) list.ClearAll(); break;
    }
  }
  stop.store(true);
  // The readers must be joined before their vector goes out of scope, because destroying a running
  // thread ends the program.
  for (std::thread& t : readers) t.join();
  int32_t files = 0, folders = 0;
  // Recounts from the rows themselves, so that counts that drifted during the adds, updates and
  // removals would show.
  for (const FailLogRow& row : list.CopyRows()) (row.isDir == 1 ? folders : files)++;
  EXPECT_EQ(list.FileCount(), files);
  EXPECT_EQ(list.FolderCount(), folders);
  EXPECT_EQ(list.GetFailCount(), files + folders);
}

}  // namespace
