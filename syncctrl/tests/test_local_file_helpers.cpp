// The local file-system helpers: path and name tests as tables, deletion
// through the Recycle Bin (read back by trash-cli), moves within and across
// two file systems, and the thread waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "FileOps.h"
#include "LocalFileHelpers.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/errors.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/thread.h"
#include "plat/utf.h"
#include "syncctrl_support.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace synctest;

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16To8(s); }

// ---- Path and name tests ------------------------------------------------------------

TEST(PathTests, IsPathUnder) {
  struct Case {
    const char16_t* path;
    const char16_t* base;
    int want;
  } cases[] = {
      {u"C:\\A\\b", u"c:/a", kPathUnderBase},
      {u"C:\\a", u"C:\\a\\", kPathSame},
      {u"C:\\a\\bc", u"C:\\a\\b", kPathUnrelated},
      {u"C:\\a", u"C:\\a\\b", kPathBaseUnder},
      {u"C:/a/", u"C:\\A", kPathSame},
      {u"\\. Personal_Root\\Docs", u"\\. personal_root\\docs\\x.txt", kPathBaseUnder},
      {u"C:\\x", u"", kPathUnderBase},
      {u"", u"C:\\x", kPathBaseUnder},
      {u"", u"", kPathSame},
      {u"D:\\a", u"C:\\a", kPathUnrelated},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathUnder(c.path, c.base), c.want) << U8(c.path) << " | " << U8(c.base);
}

TEST(PathTests, CompareFileTimeToSecond) {
  plat::SystemTime st{2024, 3, 0, 1, 18, 20, 30, 50};
  plat::FileTime t = 0;
  ASSERT_TRUE(plat::SystemTimeToFileTime(st, &t));
  auto at = [&](int64_t ms) { return plat::FileTimeRecord::Of(t + ms * plat::kFileTimePerMs); };
  struct Case {
    int64_t a_ms, b_ms;
    int want;
  } cases[] = {
      {0, 900, 0},     // 30.050 and 30.950: the same second
      {900, 0, 0},
      {900, 950, -1},  // 31.000 is the next second
      {950, 0, 1},
      {-51, 0, -1},    // 29.999
      {60000, 59000, 1},
      {60000, 59999, 0},
  };
  for (const auto& c : cases) {
    plat::FileTimeRecord a = at(c.a_ms), b = at(c.b_ms);
    EXPECT_EQ(CompareFileTimeToSecond(&a, &b), c.want) << c.a_ms << " vs " << c.b_ms;
  }
  plat::FileTimeRecord a = at(0);
  EXPECT_EQ(CompareFileTimeToSecond(nullptr, &a), 0);
  EXPECT_EQ(CompareFileTimeToSecond(&a, nullptr), 0);
}

TEST(PathTests, ParseItemFlagLetters) {
  struct Case {
    const char16_t* text;
    int want;
  } cases[] = {{u"VMS", 7}, {u"V--", 1}, {u"-M-", 2}, {u"--S", 4}, {u"SMV", 2}, {u"vms", 0},
               {u"VM", 0},  {u"VMSS", 0}, {u"", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseItemFlagLetters(c.text), c.want) << U8(c.text);
}

TEST(PathTests, GetRootFolderType) {
  struct Case {
    const char16_t* path;
    int want;
  } cases[] = {
      {u"", kRootKindEmpty},
      {u"\\. PERSONAL_ROOT\\Docs", kRootKindPersonal},
      {u"\\. Personal_RootX", kRootKindPersonal},  // the prefix alone decides
      {u"C:\\. Personal_Root", kRootKindOther},
      {u"\\. Shared_folder\\Team", kRootKindShared},
      {u"\\. Group_Root", kRootKindGroup},
      {u"\\. public_root\\Drive\\a", kRootKindPublic},
      {u"\\Other\\a", kRootKindOther},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRootFolderType(c.path), c.want) << U8(c.path);
}

TEST(PathTests, DownloadTempNamesAndMarkers) {
  struct Case {
    const char16_t* text;
    bool want;
  } names[] = {
      {u"~hvosynctmp0123abcd", true},
      {u"~hvosynctmp0123ABCD", false},
      {u"C:\\Sync\\report.docx~hvosynctmpdeadbeef.part", true},
      {u"~hvosynctmp||||||||", true},  // the bar stands in the bracket set
      {u"~hvosynctmp0123abc", false},
      {u"~HVOSYNCTMP0123abcd", false},
      {u"\uD55C~hvosynctmp01234567\uAE00", true},
      {u"~hvosync\uD55Ctmp01234567", false},
      {u"", false},
  };
  for (const auto& c : names) EXPECT_EQ(IsDownloadTempName(c.text), c.want) << U8(c.text);
  // Names of any length are answered.
  std::u16string longName(30000, u'~');
  EXPECT_FALSE(IsDownloadTempName(longName));
  EXPECT_TRUE(IsDownloadTempName(longName + u"hvosynctmpabcdef01"));

  struct Strip {
    const char16_t* path;
    const char16_t* want;
  } strips[] = {
      {u"\\. Personal_Root\\A\\<FileNotInFold>", u"\\. Personal_Root\\A"},
      {u"\\A\\<filenotinfold>\\B\\<FileNotInFold>", u"\\A\\B"},
      {u"\\A\\<FILENOTINFOLD>", u"\\A\\<FILENOTINFOLD>"},
      {u"/A/<FileNotInFold>", u"/A/<FileNotInFold>"},
      {u"", u""},
  };
  for (const auto& c : strips) EXPECT_EQ(StripFileNotInFoldMarker(c.path), c.want) << U8(c.path);
}

TEST(PathTests, IsCrossRootMove) {
  struct Case {
    const char16_t* from;
    const char16_t* to;
    bool want;
  } cases[] = {
      {u"\\. Group_Root\\Team\\a.txt", u"\\. Group_Root\\team\\sub\\a.txt", false},
      {u"\\. Group_Root\\Team\\a.txt", u"\\. Group_Root\\Other\\a.txt", true},
      {u"\\. Personal_Root\\a.txt", u"\\. Shared_folder\\Box\\a.txt", true},
      {u"\\. Personal_Root\\a.txt", u"\\. Personal_Root\\b\\a.txt", false},
      {u"\\. Shared_folder\\Box\\a", u"\\. Shared_folder\\Bag\\a", true},
      {u"\\. Public_Root\\D1\\a", u"\\. Public_Root\\D2\\a", true},
      {u"\\\\?\\\\. Public_Root\\D1\\a", u"\\. Public_Root\\d1\\b", false},
      {u"\\. Group_Root", u"\\. Group_Root\\Team\\a", false},  // the root has no folder name
      {u"", u"", false},
      {u"", u"\\. Personal_Root\\a", true},
      {u"\\Other\\a", u"\\. Group_Root\\Team\\a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCrossRootMove(c.from, c.to), c.want) << U8(c.from) << " -> " << U8(c.to);
}

TEST(PathTests, IsDriveModePath) {
  EXPECT_FALSE(IsDriveModePath(nullptr));
  EXPECT_FALSE(IsDriveModePath(u""));
  EXPECT_TRUE(IsDriveModePath(u"\\. Personal_Root\\a"));
  EXPECT_FALSE(IsDriveModePath(u"D:\\Drive\\a"));
  SetRecentDriveLetter(u'd');
  EXPECT_TRUE(IsDriveModePath(u"D:\\Drive\\a"));
  EXPECT_FALSE(IsDriveModePath(u"d:\\Drive\\a"));
  EXPECT_FALSE(IsDriveModePath(u"E:\\Drive\\a"));
  EXPECT_FALSE(IsDriveModePath(u""));
}

TEST(PathTests, HasNameWindowsCannotHold) {
  struct Case {
    const char16_t* path;
    bool bad;
  } cases[] = {
      {u"plain.txt", false},       {u"dir\\sub\\file.doc", false}, {u"", false},
      {u".hidden", false},         {u"a.b.c", false},              {u"CONSOLE.txt", false},
      {u"COM0", false},            {u"xcon", false},               {u"LPT10", false},
      {u"a:b", true},              {u"dir\\q?", true},             {u"star*", true},
      {u"quote\"", true},          {u"lt<", true},                 {u"gt>", true},
      {u"pipe|", true},            {u"sl/ash", true},              {u"tab\tname", true},
      {u"dot.", true},             {u"space ", true},              {u"dir.\\file", true},
      {u"CON", true},              {u"con.txt", true},             {u"dir\\Nul.tar.gz", true},
      {u"aux", true},              {u"PRN.x", true},               {u"COM1", true},
      {u"lpt9.log", true},         {u"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasNameWindowsCannotHold(c.path), c.bad) << plat::Utf16To8(c.path);
}

TEST(PathTests, FindsSizesAndDesktopIniFolders) {
  Put(u"C:\\Sync\\a.txt", "12345");
  Put(u"C:\\Sync\\b.txt", "abcde");
  Put(u"C:\\Sync\\c.txt", "abc");
  Put(u"C:\\Sync\\OnlyIni\\Desktop.INI", "[.ShellClassInfo]");
  fs::create_directories(Host(u"C:\\Sync\\Empty"));
  EXPECT_TRUE(PathExistsByFind(u"C:\\Sync\\a.txt"));
  EXPECT_TRUE(PathExistsByFind(u"C:\\sync\\A.TXT"));
  EXPECT_TRUE(PathExistsByFind(u"C:\\Sync\\OnlyIni"));
  EXPECT_FALSE(PathExistsByFind(u"C:\\Sync\\none.txt"));
  EXPECT_FALSE(PathExistsByFind(u""));
  EXPECT_TRUE(IsSameFileSize(u"C:\\Sync\\a.txt", u"C:\\Sync\\b.txt"));
  EXPECT_FALSE(IsSameFileSize(u"C:\\Sync\\a.txt", u"C:\\Sync\\c.txt"));
  EXPECT_FALSE(IsSameFileSize(u"C:\\Sync\\a.txt", u"C:\\Sync\\none.txt"));
  EXPECT_TRUE(IsFolderEmptyExceptDesktopIni(u"C:\\Sync\\OnlyIni"));
  EXPECT_TRUE(IsFolderEmptyExceptDesktopIni(u"C:\\Sync\\OnlyIni\\"));
  EXPECT_TRUE(IsFolderEmptyExceptDesktopIni(u"C:\\Sync\\Empty"));
  EXPECT_FALSE(IsFolderEmptyExceptDesktopIni(u"C:\\Sync"));
  EXPECT_FALSE(IsFolderEmptyExceptDesktopIni(u"C:\\Sync\\missing"));  // cannot be listed: kept
}

// ---- Deletion --------------------------------------------------------------------------

// Each test with its own log manager and install folder (the log lines and
// collector records of the helpers).
class Deletion : public logtest::LogTest {};
class Moves : public logtest::LogTest {};
class ThreadWaits : public logtest::LogTest {};

size_t TrashCount() { return plat::ListRecycleBin().size(); }

TEST_F(Deletion, RecycledItemsAreReadByTrashCli) {
  ASSERT_TRUE(HaveTrashCli()) << "trash-cli is in scripts/packages.txt";
  Put(u"C:\\Sync\\Docs\\plan one.txt", "plan");
  Put(u"C:\\Sync\\Other\\Sub\\b.txt", "b");
  EXPECT_EQ(RecycleItem(u"\\\\?\\C:\\Sync\\Docs\\plan one.txt"), 0);
  EXPECT_EQ(RecycleItem(u"C:\\Sync\\Other\\Sub"), 0);
  EXPECT_FALSE(Exists(u"C:\\Sync\\Docs\\plan one.txt"));
  std::string listed = RunTrashCli("trash-list");
  EXPECT_NE(listed.find(Host(u"C:\\Sync\\Docs\\plan one.txt").string()), std::string::npos) << listed;
  EXPECT_NE(listed.find(Host(u"C:\\Sync\\Other\\Sub").string()), std::string::npos) << listed;
  // trash-cli puts an item back (the only one deleted from its folder); the
  // Recycle Bin no longer lists it.
  std::string restored = RunTrashCli("cd '" + Host(u"C:\\Sync\\Other").string() + "' && echo 0 | trash-restore");
  EXPECT_EQ(Slurp(u"C:\\Sync\\Other\\Sub\\b.txt"), "b") << restored;
  auto items = plat::ListRecycleBin();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path, u"C:\\Sync\\Docs\\plan one.txt");
  // And what trash-cli recycled, the product restores.
  Put(u"C:\\Sync\\Docs\\c.txt", "ccc");
  plat::FileTime written = 0, local = 0;
  ASSERT_TRUE(plat::GetFileTimes(u"C:\\Sync\\Docs\\c.txt", nullptr, nullptr, &written));
  ASSERT_TRUE(plat::FileTimeToLocalFileTime(written, &local));
  RunTrashCli("trash-put '" + Host(u"C:\\Sync\\Docs\\c.txt").string() + "'");
  ASSERT_FALSE(Exists(u"C:\\Sync\\Docs\\c.txt"));
  EXPECT_TRUE(RestoreFromRecycleBin(u"C:\\Sync\\Docs\\c.txt", local, 3, false));
  EXPECT_EQ(Slurp(u"C:\\Sync\\Docs\\c.txt"), "ccc");
}

TEST_F(Deletion, RecycleResults) {
  // Nothing to recycle: success, as the shell answers for a path it cannot make an item of.
  EXPECT_EQ(RecycleItem(u"C:\\Sync\\none.txt"), 0);
  EXPECT_EQ(RecycleItem(u"C:\\nowhere\\none.txt"), 0);
  EXPECT_EQ(RecycleItem(u""), 0);
  EXPECT_EQ(RecycleItem(u"C:\\Sync\\a?b.txt"), plat::HResultFromError(plat::err::kInvalidName));
  // A file held without delete sharing is reported and stays where it is.
  Put(u"C:\\Sync\\held.txt", "held");
  {
    HeldByOtherProgram holder(u"C:\\Sync\\held.txt", plat::fshare::kRead | plat::fshare::kWrite);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(RecycleItem(u"C:\\Sync\\held.txt"), plat::HResultFromError(plat::err::kSharingViolation));
    EXPECT_EQ(Slurp(u"C:\\Sync\\held.txt"), "held");
    EXPECT_EQ(TrashCount(), 0u);
  }
  // A failing trash is never turned into a delete.
  int fault = plat::AddFileFault({u"held.txt", plat::fop::kDelete, plat::err::kDiskFull, 0, -1});
  EXPECT_EQ(RecycleItem(u"C:\\Sync\\held.txt"), plat::HResultFromError(plat::err::kDiskFull));
  plat::RemoveFileFault(fault);
  EXPECT_TRUE(Exists(u"C:\\Sync\\held.txt"));
}

TEST_F(Deletion, TreesAndDesktopIni) {
  // A folder holding only desktop.ini goes to the Recycle Bin in one step.
  Put(u"C:\\Sync\\Pics\\desktop.ini", "[.ShellClassInfo]");
  EXPECT_EQ(DeleteDirectoryRecursive(u"C:\\Sync\\Pics"), 0);
  auto items = plat::ListRecycleBin();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path, u"C:\\Sync\\Pics");
  EXPECT_TRUE(fs::exists(items[0].trashed / "desktop.ini"));
  // A tree: each entry first, then the folder with its desktop.ini.
  Put(u"C:\\Sync\\Tree\\a.txt", "a");
  Put(u"C:\\Sync\\Tree\\Sub\\b.txt", "b");
  Put(u"C:\\Sync\\Tree\\Desktop.ini", "x");
  EXPECT_EQ(DeleteDirectoryRecursive(u"C:\\Sync\\Tree"), 0);
  EXPECT_FALSE(Exists(u"C:\\Sync\\Tree"));
  EXPECT_EQ(TrashCount(), 5u);  // Pics, a.txt, b.txt, Sub, Tree
  // A file is recycled as it is; a null path does nothing.
  Put(u"C:\\Sync\\f.txt", "f");
  EXPECT_EQ(DeleteDirectoryRecursive(u"C:\\Sync\\f.txt"), 0);
  EXPECT_FALSE(Exists(u"C:\\Sync\\f.txt"));
  EXPECT_EQ(DeleteDirectoryRecursive(nullptr), 0);
  // A child that cannot be recycled gives the result; the rest goes.
  Put(u"C:\\Sync\\Mixed\\keep.txt", "k");
  Put(u"C:\\Sync\\Mixed\\go.txt", "g");
  int fault = plat::AddFileFault({u"keep.txt", plat::fop::kDelete, plat::err::kAccessDenied, 0, -1});
  EXPECT_EQ(DeleteDirectoryRecursive(u"C:\\Sync\\Mixed"), plat::HResultFromError(plat::err::kAccessDenied));
  EXPECT_FALSE(Exists(u"C:\\Sync\\Mixed"));
  // The folder's own failure wins over its children's.
  Put(u"C:\\Sync\\Held\\keep.txt", "k");
  Put(u"C:\\Sync\\Held\\go.txt", "g");
  {
    plat::File folder = plat::File::Open(u"C:\\Sync\\Held", plat::faccess::kReadData,
                                         plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting,
                                         plat::fflag::kBackupSemantics);
    ASSERT_TRUE(folder);
    EXPECT_EQ(DeleteDirectoryRecursive(u"C:\\Sync\\Held"), plat::HResultFromError(plat::err::kSharingViolation));
  }
  plat::RemoveFileFault(fault);
  EXPECT_EQ(Slurp(u"C:\\Sync\\Held\\keep.txt"), "k");
  EXPECT_FALSE(Exists(u"C:\\Sync\\Held\\go.txt"));
}

TEST_F(Deletion, EmptyFolderContentsKeepsTheFolderAndItsDesktopIni) {
  Put(u"C:\\Sync\\Box\\desktop.ini", "ini");
  Put(u"C:\\Sync\\Box\\a.txt", "a");
  Put(u"C:\\Sync\\Box\\Sub\\b.txt", "b");
  EmptyFolderContents(u"C:\\Sync\\Box");
  EXPECT_EQ(Slurp(u"C:\\Sync\\Box\\desktop.ini"), "ini");
  EXPECT_FALSE(Exists(u"C:\\Sync\\Box\\a.txt"));
  EXPECT_FALSE(Exists(u"C:\\Sync\\Box\\Sub"));
  EXPECT_EQ(TrashCount(), 2u);
  // A folder that cannot be recycled is deleted entry by entry.
  Put(u"C:\\Sync\\Box\\Deep\\c.txt", "c");
  int fault = plat::AddFileFault({u"Box\\Deep", plat::fop::kDelete, plat::err::kAccessDenied, 0, 1});
  EmptyFolderContents(u"C:\\Sync\\Box");
  plat::RemoveFileFault(fault);
  EXPECT_FALSE(Exists(u"C:\\Sync\\Box\\Deep"));
  EmptyFolderContents(nullptr);
  EmptyFolderContents(u"C:\\Sync\\Box\\desktop.ini");  // not a folder: nothing
  EXPECT_TRUE(Exists(u"C:\\Sync\\Box\\desktop.ini"));
}

TEST_F(Deletion, FolderDeleteReportsEachTry) {
  logtest::RecordingCollector collector;
  struct Case {
    const char* name;
    int failures;  // delete operations that fail with 112
    const char* want;
  } cases[] = {
      {"Gone", 0, "Second delete Succeed"},
      {"Second", 1, "Second delete Fail(112)\r\nThree delete Succeed"},
      {"Never", -1, "Second delete Fail(112)\r\nThree delete Fail(112)"},
  };
  for (const auto& c : cases) {
    std::u16string folder = u"C:\\Sync\\" + plat::Utf8To16(c.name);
    fs::create_directories(Host(folder));
    int fault = c.failures ? plat::AddFileFault({folder, plat::fop::kDelete, plat::err::kDiskFull, 0, c.failures}) : 0;
    plat::SetLastError(5);
    FolderDelete(folder);
    if (fault) plat::RemoveFileFault(fault);
    std::string head = "[FolderDelete] failed(5)(" + U8(folder) + ") Even api return successful\r\n";
    EXPECT_TRUE(collector.Has(head + c.want)) << c.name;
    EXPECT_EQ(Exists(folder), c.failures < 0) << c.name;
  }
  for (const auto& e : collector.Events()) EXPECT_EQ(e.severity, "error");
}

// ---- Moves ------------------------------------------------------------------------------

TEST_F(Moves, ItemsWithinAndAcrossVolumes) {
  OtherVolume other('V');
  ASSERT_TRUE(other.available());
  std::u16string v = other.Drive();
  Put(u"C:\\Sync\\a.txt", "alpha");
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\none.txt", u"C:\\Sync\\x.txt", true, nullptr), 0);
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\a.txt", u"C:\\Sync\\b.txt", true, nullptr), 1);
  EXPECT_EQ(Slurp(u"C:\\Sync\\b.txt"), "alpha");
  // Across volumes only when copying is allowed.
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\b.txt", v + u"\\b.txt", true, nullptr), 0);
  EXPECT_EQ(plat::LastError(), plat::err::kNotSameDevice);
  EXPECT_TRUE(Exists(u"C:\\Sync\\b.txt"));
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\b.txt", v + u"\\b.txt", false, nullptr), 1);
  EXPECT_EQ(Slurp(v + u"\\b.txt"), "alpha");
  EXPECT_FALSE(Exists(u"C:\\Sync\\b.txt"));
  // An existing destination of another size is replaced.
  Put(u"C:\\Sync\\c.txt", "longer text");
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\c.txt", v + u"\\b.txt", false, nullptr), 1);
  EXPECT_EQ(Slurp(v + u"\\b.txt"), "longer text");
  // A destination of the same size counts as moved: the source is recycled.
  Put(u"C:\\Sync\\d.txt", "LONGER TEXT");
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\d.txt", v + u"\\b.txt", false, nullptr), 1);
  EXPECT_EQ(Slurp(v + u"\\b.txt"), "longer text");
  auto items = plat::ListRecycleBin();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path, u"C:\\Sync\\d.txt");
  // The stop switch ends a copy across volumes; the source stays whole.
  Put(u"C:\\Sync\\big.bin", std::string(3 << 20, 'z'));
  SyncStateWord state{SYNC_STATE_CLOSE};
  EXPECT_EQ(MoveProgressRoutine(&state), plat::kProgressStop);
  EXPECT_EQ(MoveItemWithProgress(u"C:\\Sync\\big.bin", v + u"\\big.bin", false, &state), 0);
  EXPECT_EQ(fs::file_size(Host(u"C:\\Sync\\big.bin")), 3u << 20);
  EXPECT_FALSE(Exists(v + u"\\big.bin"));
  state = 2;
  EXPECT_EQ(MoveProgressRoutine(&state), plat::kProgressContinue);
  EXPECT_EQ(MoveProgressRoutine(nullptr), plat::kProgressContinue);
}

void MakeTree(const std::u16string& root) {
  Put(root + u"\\a.txt", "a");
  Put(root + u"\\Sub\\b.txt", "bb");
  Put(root + u"\\Sub\\Deeper\\c.txt", "ccc");
}

void ExpectTree(const std::u16string& root) {
  EXPECT_EQ(Slurp(root + u"\\a.txt"), "a") << U8(root);
  EXPECT_EQ(Slurp(root + u"\\Sub\\b.txt"), "bb") << U8(root);
  EXPECT_EQ(Slurp(root + u"\\Sub\\Deeper\\c.txt"), "ccc") << U8(root);
}

TEST_F(Moves, FolderTreesWithinAndAcrossVolumes) {
  OtherVolume other('W');
  ASSERT_TRUE(other.available());
  std::u16string w = other.Drive();
  logtest::RecordingCollector collector;
  // Within a volume the whole folder moves at once: nothing is recycled.
  MakeTree(u"C:\\Old\\One");
  fs::create_directories(Host(u"C:\\New"));
  EXPECT_EQ(MoveFolderTree(u"C:\\Old\\One", u"C:\\New\\One", true, nullptr), 1);
  ExpectTree(u"C:\\New\\One");
  EXPECT_FALSE(Exists(u"C:\\Old\\One"));
  EXPECT_EQ(TrashCount(), 0u);
  // Across volumes item by item; the emptied source folders are recycled.
  EXPECT_EQ(MoveFolderTree(u"C:\\New\\One", w + u"\\One", false, nullptr), 1);
  ExpectTree(w + u"\\One");
  EXPECT_FALSE(Exists(u"C:\\New\\One"));
  EXPECT_EQ(TrashCount(), 3u);  // Deeper, Sub, One: folders only
  EXPECT_FALSE(collector.Has("Move entire dir failed"));
  // With the same-volume flag across volumes: the whole move fails and is
  // reported; the items cannot move either, and the source keeps them.
  MakeTree(u"C:\\Old\\Two");
  EXPECT_EQ(MoveFolderTree(u"C:\\Old\\Two", w + u"\\Two", true, nullptr), 1);
  EXPECT_TRUE(collector.Has("Move entire dir failed,will move item of dir"));
  ExpectTree(u"C:\\Old\\Two");
  EXPECT_EQ(TrashCount(), 3u);
  // Into an existing destination folder, replacing what is there.
  MakeTree(u"C:\\Old\\Three");
  Put(u"C:\\Dest\\a.txt", "old content");
  EXPECT_EQ(MoveFolderTree(u"C:\\Old\\Three", u"C:\\Dest", true, nullptr), 1);
  ExpectTree(u"C:\\Dest");
  EXPECT_FALSE(Exists(u"C:\\Old\\Three"));
  // Never into the source itself.
  MakeTree(u"C:\\Self");
  EXPECT_EQ(MoveFolderTree(u"C:\\Self", u"C:\\Self\\Inner", true, nullptr), 1);
  ExpectTree(u"C:\\Self");
  EXPECT_FALSE(Exists(u"C:\\Self\\Inner"));
}

TEST_F(Moves, StoppedMidTreeKeepsTheRestInTheSource) {
  OtherVolume other('X');
  ASSERT_TRUE(other.available());
  std::u16string x = other.Drive();
  for (int i = 0; i < 8; ++i) Put(u"C:\\Src\\f" + plat::Utf8To16(std::to_string(i)) + u".txt", "data");
  // Every move is slow; a watcher stops the walk once the first file has
  // left the source (a copy in progress would be stopped, not finished).
  int slow = plat::AddFileFault({u"C:\\Src\\", plat::fop::kMove, 0, 150, -1});
  SyncStateWord state{2};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    for (int i = 0; i < 10000 && !done; ++i) {
      for (int k = 0; k < 8; ++k) {
        if (!fs::exists(Host(u"C:\\Src\\f" + plat::Utf8To16(std::to_string(k)) + u".txt"))) {
          state = SYNC_STATE_CLOSE;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(MoveFolderTree(u"C:\\Src", x + u"\\Dst", false, &state), 1);
  done = true;
  watcher.join();
  plat::RemoveFileFault(slow);
  size_t moved = 0, left = 0;
  for (int i = 0; i < 8; ++i) {
    std::u16string name = u"\\f" + plat::Utf8To16(std::to_string(i)) + u".txt";
    bool there = Exists(x + u"\\Dst" + name), here = Exists(u"C:\\Src" + name);
    EXPECT_NE(there, here) << i;
    moved += there;
    left += here;
  }
  EXPECT_GE(moved, 1u);
  EXPECT_GE(left, 1u);
  EXPECT_TRUE(Exists(u"C:\\Src"));
  EXPECT_EQ(TrashCount(), 0u);
}

TEST_F(Moves, SyncFolderTree) {
  OtherVolume other('Y');
  ASSERT_TRUE(other.available());
  std::u16string y = other.Drive();
  // A file that cannot be moved is copied; created folders take their
  // source's attributes; the product's own sync folder is recycled.
  MakeTree(u"C:\\Users\\u\\OlbrixDrive");
  ASSERT_TRUE(plat::SetFileAttributes(u"C:\\Users\\u\\OlbrixDrive\\Sub", plat::fattr::kHidden));
  int fault = plat::AddFileFault({u"Sub\\b.txt", plat::fop::kMove, plat::err::kSharingViolation, 0, -1});
  EXPECT_EQ(MoveSyncFolderTree(u"C:\\Users\\u\\OlbrixDrive", y + u"\\Drive", false, nullptr), 1);
  plat::RemoveFileFault(fault);
  ExpectTree(y + u"\\Drive");
  EXPECT_NE(plat::GetFileAttributes(y + u"\\Drive\\Sub") & plat::fattr::kHidden, 0u);
  EXPECT_FALSE(Exists(u"C:\\Users\\u\\OlbrixDrive"));
  auto items = plat::ListRecycleBin();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path, u"C:\\Users\\u\\OlbrixDrive");
  EXPECT_TRUE(fs::exists(items[0].trashed / "Sub" / "b.txt"));  // the copied file's source went with it
  // The source name rule, case ignored; any other source is left empty.
  struct Case {
    const char16_t* name;
    bool recycled;
  } cases[] = {{u"tevrin olbrix drive", true}, {u"OLBRIXDRIVE", true}, {u"My Files", false}};
  for (const auto& c : cases) {
    std::u16string from = u"C:\\Roots\\" + std::u16string(c.name);
    MakeTree(from);
    std::u16string to = y + u"\\To\\" + c.name;
    fs::create_directories(Host(y + u"\\To"));
    EXPECT_EQ(MoveSyncFolderTree(from, to, false, nullptr), 1);
    ExpectTree(to);
    EXPECT_EQ(Exists(from), !c.recycled) << U8(c.name);
    if (!c.recycled) {
      EXPECT_FALSE(Exists(from + u"\\a.txt"));
      EXPECT_TRUE(fs::is_empty(Host(from + u"\\Sub\\Deeper")));
    }
  }
}

// ---- Thread waits -------------------------------------------------------------------------

TEST_F(ThreadWaits, WaitOrGiveUp) {
  EXPECT_EQ(WaitThreadOrTerminate(plat::KHandle{}, 10), 1);
  EXPECT_EQ(WaitThreadAndClose(plat::KHandle{}, 10), 1u);
  // Threads that end in time.
  plat::KHandle quick = plat::StartThread([] { return 3u; });
  EXPECT_EQ(WaitThreadOrTerminate(quick, 10000), 1);
  uint32_t code = 0;
  ASSERT_TRUE(plat::GetThreadExitCode(quick, &code));  // the handle stays open
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(WaitThreadAndClose(quick, 10000), plat::kWaitObject0);
  EXPECT_FALSE(plat::CloseKHandle(quick));  // closed
  // Threads that do not: given up, left running with what they use.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slow = [release]() -> uint32_t {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 8;
  };
  plat::KHandle a = plat::StartThread(slow);
  EXPECT_EQ(WaitThreadOrTerminate(a, 30), 1);
  ASSERT_TRUE(plat::GetThreadExitCode(a, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(plat::WaitForObject(a, 0), plat::kWaitObject0);
  plat::CloseKHandle(a);
  plat::KHandle b = plat::StartThread(slow);
  EXPECT_EQ(WaitThreadAndClose(b, 30), 0u);
  EXPECT_FALSE(plat::CloseKHandle(b));
  *release = true;
}

}  // namespace
