// Shell and process helpers.
#include "ShellProcess.h"

#include <chrono>
#include <thread>

#include "LogManager.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "SyncRootScan.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/desktop.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

// Stands in when a lookup fails but the last error is 0, which would otherwise be reported as
// success.
constexpr int32_t kHResultFail = static_cast<int32_t>(0x80004005u);
constexpr uint32_t kShdidRootRegItem = 1;
constexpr uint32_t kShdidFsFile = 2;
constexpr uint32_t kShdidFsDirectory = 3;
// {645FF040-5081-101B-9F08-00AA002F954E}
constexpr uint8_t kClsidRecycleBin[16] = {0x40, 0xF0, 0x5F, 0x64, 0x81, 0x50, 0x1B, 0x10,
                                          0x9F, 0x08, 0x00, 0xAA, 0x00, 0x2F, 0x95, 0x4E};
constexpr uint32_t kExplorerPollMs = 500;

// The last recorded entry counts of the main and the group sync root
// (-1: nothing recorded). Plain process-wide values.
int32_t g_mainRootCount = -1;
int32_t g_groupRootCount = -1;

std::u16string TimeStamp() {
  plat::SystemTime now;
  plat::GetLocalTimeNow(&now);
  return plat::WFormat(u"[%02d:%02d:%02d.%03d]", now.hour, now.minute, now.second, now.milliseconds);
}

// Only a backslash separates folders here; a path without one is returned whole.
std::u16string ImageFileName(const std::u16string& image) {
  size_t sep = image.rfind(u'\\');
  return sep == std::u16string::npos ? image : image.substr(sep + 1);
}

// Waits, checking every 500 ms, until `reached` holds or the time is up.
template <typename Pred>
bool PollDesktop(uint32_t timeoutMs, Pred reached) {
  const uint64_t start = plat::TickCount64();
  for (;;) {
    uint64_t elapsed = plat::TickCount64() - start;
    // Once the time is up, one last check decides the result. A timeout of 0 therefore checks once
    // without sleeping.
    if (elapsed >= timeoutMs) return reached();
    // The last sleep is cut to the time left: with 1200 ms the waits are about 500, 500 and 200.
    // The first check comes only after a sleep, so a state that already holds is noticed after one
    // interval.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<uint64_t>(kExplorerPollMs, timeoutMs - elapsed)));
    if (reached()) return true;
  }
}

}  // namespace

// With a short path of C:\Data and select set, the result is /select,"C:\Data". A path that
// already starts with a quote is added as it is, so it is not quoted twice.
std::u16string BuildExplorerParameters(const std::u16string& path, bool select) {
  std::u16string parameters = select ? u"/select," : u"/e,";
  std::u16string shortPath = ToShortPathName(path);
  if (!shortPath.empty() && shortPath[0] == u'"')
    parameters += shortPath;
  else
    parameters += u"\"" + shortPath + u"\"";
  return parameters;
}

bool OpenExplorerAt(const std::u16string& path, bool select) {
  if (path.empty()) return false;
  // These parameters serve only the log line; the launch below works from target.
  const std::u16string parameters = BuildExplorerParameters(path, select);
  CVeskLogger& collector = CVeskLogger::GetInstance();
  collector.InfoF(VeskFieldFileSystem, u"Open Explorer:%s", parameters.c_str());
  // The launcher takes the path itself, never a command string.
  std::u16string target = ToShortPathName(path);
  // Removes the surrounding quotes. The size test keeps a lone quote character from counting as
  // both the opening and the closing one.
  if (target.size() >= 2 && target.front() == u'"' && target.back() == u'"') target = target.substr(1, target.size() - 2);
  if (!plat::desktop::OpenFileManager(target, select)) {
    // The error code is read before the next logging call, which could replace it.
    std::u16string error = plat::WFormat(u"ShellExecuteEx error,error code:%d", static_cast<int>(plat::LastError()));
    collector.InfoF(VeskFieldFileSystem, u"Open Explorer Error:%s", error.c_str());
    return false;
  }
  return true;
}

std::u16string GetSpecialFolderPath(int csidl) {
  using plat::KnownFolder;
  // Has no initial value: each case must set it, and only the default branch leaves without doing
  // so.
  KnownFolder folder;
  switch (csidl) {
    case kCsidlDesktop:
    case 0x0010: folder = KnownFolder::kDesktop; break;  // desktop directory
    case 0x0002: folder = KnownFolder::kPrograms; break;
    case kCsidlPersonal: folder = KnownFolder::kDocuments; break;
    case 0x000b: folder = KnownFolder::kStartMenu; break;
    case 0x0016: folder = KnownFolder::kCommonStartMenu; break;
    case 0x0019: folder = KnownFolder::kCommonDesktop; break;
    case 0x001a: folder = KnownFolder::kRoamingAppData; break;
    case kCsidlLocalAppData: folder = KnownFolder::kLocalAppData; break;
    case 0x0023: folder = KnownFolder::kProgramData; break;
    case kCsidlWindows: folder = KnownFolder::kWindows; break;
    case 0x0025: folder = KnownFolder::kSystem; break;
    case kCsidlProgramFiles: folder = KnownFolder::kProgramFiles; break;
    case 0x0028: folder = KnownFolder::kProfile; break;
    case 0x002a: folder = KnownFolder::kProgramFilesX86; break;
    case 0x002e: folder = KnownFolder::kCommonDocuments; break;
    default: return {};  // virtual folders (the Recycle Bin ...) have no path
  }
  return plat::KnownFolderPath(folder);
}

std::u16string GetProcessImagePath(uint32_t pid) {
  std::u16string path = plat::ProcessImagePath(pid);
  // Longer paths lose their end, and the name checks that follow see the shortened text.
  if (path.size() > 1024) path.resize(1024);
  return path;
}

// Compares the tail of the full path as text, in any letter case, so name may include folders, as
// in "\bin\a.exe". unreadableMatches decides the answer when no path could be obtained.
bool ProcessImagePathEndsWith(const std::u16string& name, uint32_t pid, bool unreadableMatches) {
  std::u16string image = GetProcessImagePath(pid);
  if (image.empty() && unreadableMatches) return true;
  // Keeps the subtraction below from wrapping around when the path is shorter than the name.
  if (image.size() < name.size()) return false;
  return plat::EqualsNoCase(std::u16string_view(image).substr(image.size() - name.size()), name);
}

bool IsDllHostProcess(uint32_t pid) { return ProcessImagePathEndsWith(u"dllhost.exe", pid, false); }

bool IsOfficeProcess(uint32_t pid) {
  std::u16string image = GetProcessImagePath(pid);
  if (image.empty()) return false;
  // Compares the whole file name, not just the end of the path, so a longer name with the same
  // ending does not match.
  std::u16string file = ImageFileName(image);
  return plat::EqualsNoCase(file, u"excel.exe") || plat::EqualsNoCase(file, u"WINWORD.EXE") ||
         plat::EqualsNoCase(file, u"POWERPNT.EXE");
}

// Does more than find: the first process of this user with that name gets waitMs to exit and is
// then terminated. True means that a match was found, even if it could not be opened; later
// matches are left alone.
bool FindProcessByName(const std::u16string& name, uint32_t waitMs) {
  const std::u16string wanted = plat::ToLower(name);
  const uint32_t me = plat::UserId();
  for (const plat::ProcessEntry& entry : plat::ListProcesses()) {
    if (plat::ToLower(entry.exe_name) != wanted) continue;
    // Only this user's processes are ours to end.
    uint32_t owner = 0;
    // A process whose owner cannot be determined is skipped, just like one of another user.
    if (!plat::ProcessOwnerUid(entry.pid, &owner) || owner != me) continue;
    {
      CLogRecord record(LogCategoryGeneral, false, LogLevelInfo);
      record.AppendText(name + u"process found !!!");
    }
    plat::Process process;
    if (plat::Process::Open(entry.pid, &process)) {
      // Only a timeout leads to termination; a process that exits by itself within waitMs is just
      // closed.
      if (process.Wait(waitMs) == plat::kWaitTimeout) process.Terminate(0);
      process.Close();
    }
    return true;
  }
  return false;
}

bool WaitForExplorerStart(uint32_t timeoutMs) {
  return PollDesktop(timeoutMs, [] { return plat::desktop::ShellRunning(); });
}

bool WaitForExplorerExit(uint32_t timeoutMs) {
  return PollDesktop(timeoutMs, [] { return !plat::desktop::ShellRunning(); });
}

int32_t GetShellDescriptionId(const std::u16string& path, ShellDescriptionId& description) {
  // Reset first, so a failed call leaves no values from an earlier use of the caller's object.
  description = ShellDescriptionId{};
  if (path.empty()) return plat::HResultFromError(plat::err::kInvalidParameter);
  // The Recycle Bin's own names and the folders it keeps on each drive.
  std::u16string lower = plat::ToLower(path);
  // Checked before the file system, because names such as shell:RecycleBinFolder are not file
  // paths. Anything below a drive's $Recycle.Bin folder also counts as the Recycle Bin itself.
  bool recycleBin = lower == u"::{645ff040-5081-101b-9f08-00aa002f954e}" || lower == u"shell:recyclebinfolder" ||
                    lower.find(u"\\$recycle.bin") != std::u16string::npos;
  if (recycleBin) {
    description.descriptionId = kShdidRootRegItem;
    std::copy(std::begin(kClsidRecycleBin), std::end(kClsidRecycleBin), description.clsid);
    return 0;
  }
  uint32_t attributes = plat::GetFileAttributes(path);
  if (attributes == plat::kInvalidFileAttributes) {
    uint32_t code = plat::LastError();
    return code ? plat::HResultFromError(code) : kHResultFail;
  }
  description.descriptionId = (attributes & plat::fattr::kDirectory) ? kShdidFsDirectory : kShdidFsFile;
  return 0;
}

// Works by comparing the class id, which GetShellDescriptionId fills in only for the Recycle Bin.
// An ordinary path that does not exist gives an error there and false here.
bool IsRecycleBinPath(const std::u16string& path) {
  ShellDescriptionId description;
  if (GetShellDescriptionId(path, description) != 0) return false;
  return std::equal(std::begin(kClsidRecycleBin), std::end(kClsidRecycleBin), description.clsid);
}

void RefreshExplorerWindows(const std::u16string& folder) {
  CVeskLogger& collector = CVeskLogger::GetInstance();
  auto windows = plat::desktop::ShellWindowLocations();
  if (!windows) {
    collector.SendText(u"Refresh explorer windows failed2", kVeskInfo, VeskFieldMigrate);
    return;
  }
  const std::u16string prefix = plat::ToLower(folder);
  // Runs from the last window to the first; the test before the decrement also ends the loop at
  // once for an empty list. i is the position in the full list and is passed on to the refresh, so
  // the list must not be filtered beforehand.
  for (size_t i = windows->size(); i-- > 0;) {
    const std::u16string& url = (*windows)[i];
    if (url.empty()) continue;
    // Lowered again because decoding can bring capitals back: %41 becomes 'A' only after
    // FileUrlToPath has lowered the URL.
    std::u16string shown = plat::ToLower(FileUrlToPath(url));
    // A plain text prefix test, so windows on subfolders are refreshed too. An empty folder
    // matches every window that has a location.
    if (shown.compare(0, prefix.size(), prefix) == 0) plat::desktop::RefreshShellWindow(i);
  }
}

std::u16string FileUrlToPath(const std::u16string& url) {
  std::u16string path = Utf8ToWide(UrlDecode(WideToUtf8(plat::ToLower(url))));
  ReplaceAllNoCase(path, u"file:///", u"");
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  return path;
}

int64_t ReadActualFreeBytes() {
  std::u16string text = ReadPlistValue(u"SizeInfomation", u"ActualFreeTB", u"");
  // The default of 10 TB stays in force when the setting is empty, has no digits or lies outside
  // the 32-bit range.
  int64_t terabytes = 10;
  if (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                               text[i] == u'\v' || text[i] == u'\f'))
      ++i;
    bool negative = false;
    // Reads the sign and steps past it in one go. Text after the digits is ignored, so " +5x"
    // counts as 5.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int64_t value = 0;
    bool digits = false, overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      digits = true;
      value = value * 10 + (text[i] - u'0');
      // Capping the value keeps a long run of digits from overflowing 64 bits, while the flag
      // remembers that it was too large. 2147483648 itself is let through here, because with a
      // minus sign it is still a valid 32-bit number.
      if (value > 2147483648LL) overflow = true, value = 2147483648LL;
    }
    if (negative) value = -value;
    if (digits && !overflow && value >= INT32_MIN && value <= INT32_MAX) terabytes = value;
  }
  // Settings of 2^23 TB and more do not fit: they give the largest figure
  // (the smallest, when negative) instead of a wrapped one.
  constexpr int64_t kLimit = INT64_MAX >> 40;
  if (terabytes > kLimit) return INT64_MAX;
  if (terabytes < -kLimit - 1) return INT64_MIN;
  return terabytes * (int64_t{1} << 40);
}

std::vector<std::u16string> ReadBrowserTempFileFormats() {
  std::vector<std::u16string> formats;
  std::u16string value = ReadPlistValue(u"BrowserTempFile", u"Format", u"");
  // An unset value gives an empty list without going through SplitString.
  if (!value.empty()) SplitString(value, u"|", formats);
  return formats;
}

// Depth 1 counts only the folder's own entries. For one file and one subfolder holding two files,
// depth 1 gives 2 and depth 2 gives 4. A negative depth does not reach 0 on the way down, so it
// sets no limit.
int32_t CountFolderEntries(const std::u16string& folder, int32_t depth) {
  if (!IsWindows10OrLater() || depth == 0) return 0;
  std::u16string base = folder;
  if (base.empty() || base.back() != u'\\') base += u'\\';
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(base + u"*.*", &fd);
  if (!find) return 0;
  int32_t count = 0;
  do {
    // The "." and ".." entries would raise the count and send the recursion back into the same
    // folders.
    if (plat::IsDotEntry(fd.file_name)) continue;
    ++count;
    // Links count as entries and are never followed.
    if ((fd.attributes & plat::fattr::kDirectory) && !(fd.attributes & plat::fattr::kReparsePoint))
      count += CountFolderEntries(base + fd.file_name, depth - 1);
  } while (find.Next(&fd));
  find.Close();
  return count;
}

int32_t CountFolderEntriesToFindDepth(const std::u16string& folder) {
  if (!IsWindows10OrLater()) return 0;
  // Read on every call, so a changed depth applies at once; 4 is used when none is set. The cast
  // turns 0xFFFFFFFF into -1, which counts the whole tree.
  int32_t depth = static_cast<int32_t>(
      ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"findDepth", 4, plat::reg::kRead));
  return CountFolderEntries(folder, depth);
}

int32_t TraceFindDepth(const std::u16string& folder, const std::u16string& label) {
  if (!IsWindows10OrLater()) return 0;
  int32_t count = CountFolderEntriesToFindDepth(folder);
  std::u16string stamp = TimeStamp();
  CVeskLogger::GetInstance().WarningF(u"%s [Function:%s](%s) count[%d]\n", stamp.c_str(), label.c_str(),
                                      folder.c_str(), count);
  return count;
}

// Logs both counts each time, and true means an alarm. reset records the counts without comparing
// and wins over compare; with neither flag the recorded counts stay as they are.
bool TraceSyncRootGroup(const std::u16string& label, bool compare, bool reset) {
  if (!IsWindows10OrLater()) return false;
  CVeskLogger& collector = CVeskLogger::GetInstance();
  const std::u16string mainFolder = GetRegisteredSyncRootPath(true);
  const std::u16string groupFolder = GetRegisteredSyncRootPath(false);
  if (mainFolder.empty()) {
    collector.InfoF(VeskFieldDeleteAction, u"[%s] Current SyncRoot folder is empty, WinErrorCode: %u\n",
                    label.c_str(), plat::LastError());
    return false;
  }
  int32_t mainCount = CountFolderEntriesToFindDepth(mainFolder);
  // A missing group folder counts as 0 entries, so losing one that held more than 20 raises the
  // alarm as well.
  int32_t groupCount = groupFolder.empty() ? 0 : CountFolderEntriesToFindDepth(groupFolder);
  std::u16string stamp = TimeStamp();
  collector.InfoF(VeskFieldDeleteAction, u"%s [Group(%d):(%d)][%s][%s]\n", stamp.c_str(), groupCount, mainCount,
                  label.c_str(), mainFolder.c_str());
  bool alarm = false;
  if (reset) {
    g_mainRootCount = mainCount;
    g_groupRootCount = groupCount;
  } else if (compare) {
    // Needs earlier counts for both roots, so the first compare after a reset to -1 only records.
    // The drop must exceed 20: from 100 to 79 alarms, from 100 to 80 does not.
    if (g_mainRootCount >= 0 && g_groupRootCount >= 0 &&
        (g_mainRootCount - mainCount > 20 || g_groupRootCount - groupCount > 20)) {
      collector.SendError(u"[##FileError##] File will be delete,Please check number\n", false);
      alarm = true;
    }
    // The new counts replace the old ones even after an alarm, so the same drop is reported once.
    // A slow loss of up to 20 entries per call raises no alarm.
    g_mainRootCount = mainCount;
    g_groupRootCount = groupCount;
  }
  return alarm;
}

// Forgets both counts, so the next compare starts afresh instead of measuring against an earlier
// state.
void ResetSyncRootGroupTrace() {
  g_mainRootCount = -1;
  g_groupRootCount = -1;
}
