// Shell and process helpers: folder windows through the desktop session,
// process image tests and ending processes by name (real processes), the
// bounded shell waits, plist options, entry counts and the sync-root trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "OsInfo.h"
#include "ShellProcess.h"
#include "SyncRootScan.h"
#include "plat/desktop.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

// The install folder as a Windows path. SetPlistValue registers it as InstallPath and also builds
// the plist.ini path from it, so both always point to the same place.
const std::u16string kInstall = u"C:\\Program Files\\Quenbox";

// Makes one plist option readable: registry value first, then the folder, then the key in
// plist.ini. The ASSERT lines leave only this helper when they fail; the calling test goes on, so
// its own expectations fail afterwards.
void SetPlistValue(const char16_t* section, const char16_t* key, const char16_t* value) {
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", kInstall, 1,
                                  plat::reg::kAllAccess));
  // The ini file is written into this folder, so the folder comes first. A folder that already
  // exists is no error, which lets a test call the helper repeatedly.
  fs::create_directories(plat::HostPathOf(kInstall));
  ASSERT_TRUE(plat::WritePrivateProfileString(section, key, value, (kInstall + u"\\plist.ini").c_str()));
}

// A copy of /bin/sleep under the given image name, started for `seconds`.
struct NamedProcess {
  plat::Process process;
  // The copy gives a real, harmless process whose image file carries the wanted name, because the
  // functions under test look at the image and not at the command line. An earlier copy of the
  // same name is overwritten.
  NamedProcess(const std::string& imageName, int seconds) {
    fs::path dir = plat::testing::CurrentTestMachineRoot() / "bin";
    fs::create_directories(dir);
    fs::path exe = dir / imageName;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    plat::ProcessStartInfo info;
    info.application = plat::Utf8To16(exe.string());
    info.command_line = plat::QuoteArgument(info.application) + u" " + plat::Utf8To16(std::to_string(seconds));
    info.detach_stdio = true;
    EXPECT_TRUE(plat::Process::Start(info, &process));
    // Wait until the image is in place (exec done).
    for (int i = 0; i < 200 && plat::ProcessImagePath(process.Id()).find(u"sleep") != std::u16string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A wait of 0 ms times out only while the process still runs, so one that has ended by itself or
  // was ended by the tested function is left alone. Valid() covers a failed start.
  ~NamedProcess() {
    if (process.Valid() && process.Wait(0) == plat::kWaitTimeout) process.Terminate(0, 100);
  }
};

// Writes the layout the scan reads: the sync root id as a key, UserSyncRoots below it, the user's
// SID as value name and the folder as data. The text given to BuildSyncRootId selects the id: a
// blank for the main root, a last component containing "Group" for the group root.
void RegisterRoot(bool main, const std::u16string& folder) {
  std::u16string key = std::u16string(kSyncRootManagerKey) + u"\\" + BuildSyncRootId(main ? u" " : u"\\OLBRIX Drive - Group") +
                       u"\\UserSyncRoots";
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, key, GetCurrentUserSidText(), folder, 1,
                                  plat::reg::kAllAccess | plat::reg::kWow64_64Key));
}

// Creates empty files f0 to f(files-1). Names already present are reused, so a second call with 30
// refills a folder to 30 entries instead of adding 30.
void MakeEntries(const std::u16string& folder, int files) {
  fs::path host = plat::HostPathOf(folder);
  fs::create_directories(host);
  for (int i = 0; i < files; ++i) std::ofstream(host / ("f" + std::to_string(i)));
}

}  // namespace

TEST(ShellProcess, ExplorerParametersAndLaunch) {
  EXPECT_EQ(u"/select,\"C:\\Sync\\a b.txt\"", BuildExplorerParameters(u"C:\\Sync\\a b.txt", true));
  EXPECT_EQ(u"/e,\"C:\\Sync\"", BuildExplorerParameters(u"C:\\Sync", false));
  // Quotes already around the path are not doubled.
  EXPECT_EQ(u"/e,\"C:\\Sync\"", BuildExplorerParameters(u"\"C:\\Sync\"", false));

  plat::SetMachineSetting("desktop.record", "1");
  EXPECT_FALSE(OpenExplorerAt(u"", true));
  // An empty path is refused before the desktop is asked, so not even a failed attempt is
  // recorded.
  EXPECT_TRUE(plat::desktop::RecordedActions().empty());
  EXPECT_TRUE(OpenExplorerAt(u"C:\\Sync", false));
  EXPECT_TRUE(OpenExplorerAt(u"C:\\Sync\\a b.txt", true));
  EXPECT_EQ((std::vector<std::u16string>{u"open C:\\Sync", u"select C:\\Sync\\a b.txt"}),
            plat::desktop::RecordedActions());
}

TEST(ShellProcess, RefreshWindowsUnderAFolder) {
  plat::SetMachineSetting("desktop.record", "1");
  // Four windows: one below the folder, one elsewhere, one whose name only starts alike, and the
  // folder itself in capitals. All but "Other" are expected to be refreshed.
  plat::SetMachineSetting("desktop.windows",
                          "file:///C:/Sync/My%20Docs|file:///C:/Other|file:///c:/sync2|file:///C:/SYNC");
  RefreshExplorerWindows(u"C:\\Sync");
  // From the last window down; a name that merely starts alike matches too.
  EXPECT_EQ((std::vector<std::u16string>{u"refresh file:///C:/SYNC", u"refresh file:///c:/sync2",
                                         u"refresh file:///C:/Sync/My%20Docs"}),
            plat::desktop::RecordedActions());
  plat::SetMachineSetting("desktop.windows", "none");
  RefreshExplorerWindows(u"C:\\Sync");  // no window list: nothing refreshed
  // The record grows through the whole test, so a count still at 3 shows that the second call
  // added nothing.
  EXPECT_EQ(3u, plat::desktop::RecordedActions().size());

  EXPECT_EQ(u"c:\\sync\\my docs", FileUrlToPath(u"file:///C:/Sync/My%20Docs"));
  // The scheme is matched in any letter case, "+" becomes a blank just as "%20" does, and the
  // result is lower case with backslashes, ready for comparing.
  EXPECT_EQ(u"c:\\a b\\c", FileUrlToPath(u"FILE:///C:/A+B/c"));
}

TEST(ShellProcess, ShellWaitsAreBounded) {
  plat::SetMachineSetting("desktop.shell", "running");
  EXPECT_TRUE(WaitForExplorerStart(2000));
  uint64_t start = plat::TickCount64();
  EXPECT_FALSE(WaitForExplorerExit(600));
  // The shell never exits here, so the wait must give up by itself. The limit lies well above the
  // requested 600 ms to leave room for a slow machine.
  EXPECT_LT(plat::TickCount64() - start, 3000u);
  plat::SetMachineSetting("desktop.shell", "stopped");
  EXPECT_TRUE(WaitForExplorerExit(2000));
  EXPECT_FALSE(WaitForExplorerStart(100));
}

TEST(ShellProcess, ProcessImageTests) {
  const uint32_t self = plat::CurrentProcessId();
  EXPECT_TRUE(ProcessImagePathEndsWith(u"COMMON_SHELL_PROCESS", self, false));
  EXPECT_FALSE(ProcessImagePathEndsWith(u"QBXSync.exe", self, false));
  // An ending longer than the image path must give false, not a comparison that starts before the
  // path's first character.
  EXPECT_FALSE(ProcessImagePathEndsWith(std::u16string(3000, u'x'), self, false));
  // An id that no process is expected to have. The third argument is then the answer, as the next
  // two lines show: the same question gives true or false depending on it alone.
  const uint32_t gone = 0x7FFFFFF0;
  EXPECT_TRUE(ProcessImagePathEndsWith(u"QBXSync.exe", gone, true));
  EXPECT_FALSE(ProcessImagePathEndsWith(u"QBXSync.exe", gone, false));
  EXPECT_FALSE(IsDllHostProcess(gone));
  EXPECT_FALSE(IsOfficeProcess(gone));

  NamedProcess excel("EXCEL.EXE", 20);
  EXPECT_TRUE(IsOfficeProcess(excel.process.Id()));
  // This name ends in "excel.exe", so a mere comparison of endings would take it for the office
  // program; the whole file name has to match.
  NamedProcess notOffice("myexcel.exe", 20);
  EXPECT_FALSE(IsOfficeProcess(notOffice.process.Id()));
  NamedProcess host("DllHost.exe", 20);
  EXPECT_TRUE(IsDllHostProcess(host.process.Id()));
}

// The result tells whether a process of that name was found, not how it ended: both the one that
// finishes by itself and the one that is ended return true.
TEST(ShellProcess, FindProcessByNameEndsItAfterTheWait) {
  EXPECT_FALSE(FindProcessByName(u"NoSuchProgram.exe", 10));

  NamedProcess quick("QbxQuick.exe", 1);
  uint64_t start = plat::TickCount64();
  EXPECT_TRUE(FindProcessByName(u"qbxquick.EXE", 5000));  // ends on its own within the wait
  uint64_t waited = plat::TickCount64() - start;
  // The process sleeps 1000 ms, but part of that may pass before the clock is read, hence 700. The
  // upper bound below the 5000 ms wait shows that the call returned when the process ended and not
  // at its time limit.
  EXPECT_GE(waited, 700u);  // it was waited for, not ended at once
  EXPECT_LT(waited, 4500u);

  NamedProcess slow("QbxSlow.exe", 30);
  start = plat::TickCount64();
  EXPECT_TRUE(FindProcessByName(u"QBXSLOW.exe", 100));
  EXPECT_EQ(plat::kWaitObject0, slow.process.Wait(3000));  // ended long before its 30 s
  EXPECT_LT(plat::TickCount64() - start, 3000u);
}

TEST(ShellProcess, PlistOptions) {
  // Without a plist the default is 10 TB: 10 * 2^40 = 10995116277760 bytes.
  EXPECT_EQ(10995116277760ll, ReadActualFreeBytes());
  // Leading blanks and trailing text are tolerated. Text without a number, or a number too large
  // for 32 bits, falls back to 10. 8388607 is the largest count that fits: times 2^40 it gives
  // 2^63 - 2^40.
  struct {
    const char16_t* value;
    int64_t terabytes;
  } cases[] = {{u"3", 3}, {u"  7TB", 7}, {u"-2", -2}, {u"abc", 10}, {u"99999999999", 10}, {u"8388607", 8388607}};
  for (auto& c : cases) {
    SetPlistValue(u"SizeInfomation", u"ActualFreeTB", c.value);
    EXPECT_EQ(c.terabytes * (int64_t{1} << 40), ReadActualFreeBytes());
  }
  // Figures beyond the 64-bit range saturate instead of wrapping.
  SetPlistValue(u"SizeInfomation", u"ActualFreeTB", u"2147483647");
  EXPECT_EQ(INT64_MAX, ReadActualFreeBytes());
  SetPlistValue(u"SizeInfomation", u"ActualFreeTB", u"-8388609");
  // -8388608 TB would be exactly -2^63; one terabyte less no longer fits and stops at the minimum.
  EXPECT_EQ(INT64_MIN, ReadActualFreeBytes());

  // plist.ini exists by now, but without this section, so the list is empty.
  EXPECT_TRUE(ReadBrowserTempFileFormats().empty());
  SetPlistValue(u"BrowserTempFile", u"Format", u".crdownload|.part|.download");
  EXPECT_EQ((std::vector<std::u16string>{u".crdownload", u".part", u".download"}), ReadBrowserTempFileFormats());
}

TEST(ShellProcess, SpecialFoldersAndShellIds) {
  EXPECT_EQ(plat::KnownFolderPath(plat::KnownFolder::kDocuments), GetSpecialFolderPath(kCsidlPersonal));
  EXPECT_EQ(plat::KnownFolderPath(plat::KnownFolder::kLocalAppData), GetSpecialFolderPath(kCsidlLocalAppData));
  // The recycle bin is no single folder in the file system, so there is no path to give.
  EXPECT_EQ(u"", GetSpecialFolderPath(kCsidlBitBucket));

  EXPECT_TRUE(IsRecycleBinPath(u"::{645FF040-5081-101B-9F08-00AA002F954E}"));
  EXPECT_TRUE(IsRecycleBinPath(u"C:\\$Recycle.Bin"));
  EXPECT_FALSE(IsRecycleBinPath(u"C:\\Users"));
  ShellDescriptionId id;
  EXPECT_EQ(0, GetShellDescriptionId(u"C:\\Users", id));
  EXPECT_EQ(3u, id.descriptionId);
  EXPECT_NE(0, GetShellDescriptionId(u"C:\\no such", id));
}

// The tree holds 2 files and d1, then 3 files and d2, then 4 files: 3 + 4 + 4 = 11 entries. Depth
// 0 counts nothing, -1 sets no limit, and a missing folder gives 0.
TEST(ShellProcess, CountFolderEntriesByDepth) {
  MakeEntries(u"C:\\c", 2);
  MakeEntries(u"C:\\c\\d1", 3);
  MakeEntries(u"C:\\c\\d1\\d2", 4);
  EXPECT_EQ(0, CountFolderEntries(u"C:\\c", 0));
  EXPECT_EQ(3, CountFolderEntries(u"C:\\c", 1));   // 2 files + d1
  EXPECT_EQ(7, CountFolderEntries(u"C:\\c\\", 2));  // + 3 files + d2
  EXPECT_EQ(11, CountFolderEntries(u"C:\\c", -1));
  EXPECT_EQ(0, CountFolderEntries(u"C:\\none", -1));
  // A link to a folder counts once and is not entered.
  fs::create_directory_symlink(plat::HostPathOf(u"C:\\c\\d1"), plat::HostPathOf(u"C:\\c\\loop"));
  // 11 entries plus the link. Entering it would add the 8 entries below d1 once more.
  EXPECT_EQ(12, CountFolderEntries(u"C:\\c", -1));

  EXPECT_EQ(12, CountFolderEntriesToFindDepth(u"C:\\c"));  // default depth 4
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"findDepth", 1, 1, false,
                                 plat::reg::kAllAccess));
  // The registry value now limits the count to the top level: 2 files, d1 and the link.
  EXPECT_EQ(4, CountFolderEntriesToFindDepth(u"C:\\c"));
  EXPECT_EQ(4, TraceFindDepth(u"C:\\c", u"BeforeSyncThread"));

  plat::SetMachineSetting("os.major", "6");
  plat::SetMachineSetting("os.minor", "1");
  // The version was already asked for by the counts above, so cached answers are dropped before
  // the new one can take effect.
  ResetOsInfoCaches();
  EXPECT_EQ(0, CountFolderEntries(u"C:\\c", -1));  // before Windows 10 nothing is counted
  EXPECT_EQ(0, TraceFindDepth(u"C:\\c", u"x"));
}

TEST(ShellProcess, SyncRootTraceRunsWithRegisteredRoots) {
  // The recorded counts outlive a single call, so the test starts by clearing them.
  ResetSyncRootGroupTrace();
  TraceSyncRootGroup(u"start", true, false);  // no root registered: nothing happens
  MakeEntries(u"C:\\Sync", 30);
  MakeEntries(u"C:\\Group", 5);
  RegisterRoot(true, u"C:\\Sync");
  RegisterRoot(false, u"C:\\Group");
  EXPECT_EQ(u"C:\\Sync", GetRegisteredSyncRootPath(true));
  EXPECT_EQ(u"C:\\Group", GetRegisteredSyncRootPath(false));
  // The first compare after start only records.
  EXPECT_FALSE(TraceSyncRootGroup(u"first", true, false));
  EXPECT_FALSE(TraceSyncRootGroup(u"register", true, true));
  // 20 entries vanishing is no alarm, 21 is; each compare records anew.
  for (int i = 0; i < 20; ++i) fs::remove(plat::HostPathOf(u"C:\\Sync\\f" + plat::Utf8To16(std::to_string(i))));
  EXPECT_FALSE(TraceSyncRootGroup(u"after", true, false));
  MakeEntries(u"C:\\Sync", 30);
  // Here the second flag alone takes a new record of 30. Without it the next loss would be
  // measured from the 10 entries recorded before, 10 to 9, and raise no alarm.
  EXPECT_FALSE(TraceSyncRootGroup(u"refill", false, true));
  for (int i = 0; i < 21; ++i) fs::remove(plat::HostPathOf(u"C:\\Sync\\f" + plat::Utf8To16(std::to_string(i))));
  EXPECT_EQ(9, CountFolderEntriesToFindDepth(u"C:\\Sync"));
  EXPECT_TRUE(TraceSyncRootGroup(u"after", true, false));
  // The alarm above also recorded the 9 entries, so this compare sees no loss.
  EXPECT_FALSE(TraceSyncRootGroup(u"again", true, false));
  // The group root counts the same way.
  MakeEntries(u"C:\\Group", 30);
  EXPECT_FALSE(TraceSyncRootGroup(u"group", false, true));
  fs::remove_all(plat::HostPathOf(u"C:\\Group"));
  fs::create_directories(plat::HostPathOf(u"C:\\Group"));
  // The group root fell from 30 to 0 while the main root stayed at 9, so the alarm comes from the
  // group root alone.
  EXPECT_TRUE(TraceSyncRootGroup(u"group gone", true, false));
  // Neither flag: reported, nothing recorded.
  EXPECT_FALSE(TraceSyncRootGroup(u"exit", false, false));
}
