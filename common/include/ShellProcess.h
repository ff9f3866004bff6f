#pragma once
// Shell and process helpers: opening a file-manager window on a folder,
// refreshing the windows that show a folder, the shell identity of a path,
// special-folder paths, process image tests, finding and ending a process by
// its executable name, waiting for the desktop shell, two plist.ini options
// and the sync-root entry-count traces.
#include <cstdint>
#include <string>
#include <vector>

// CSIDL values the product asks for.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlBitBucket = 0x000a;
inline constexpr int kCsidlPersonal = 0x0005;  // Documents
inline constexpr int kCsidlLocalAppData = 0x001c;
inline constexpr int kCsidlProgramFiles = 0x0026;
inline constexpr int kCsidlWindows = 0x0024;

// The desktop shell's identity of a parsed path (20 bytes: kind, class id).
struct ShellDescriptionId {
  uint32_t descriptionId;
  uint8_t clsid[16];
};
static_assert(sizeof(ShellDescriptionId) == 20);

// Opens a file-manager window: on the folder ("/e,") or, with `select`, on
// the item's folder with the item selected ("/select,"). False for an empty
// path or when the launch fails.
bool OpenExplorerAt(const std::u16string& path, bool select);
// The parameters OpenExplorerAt passes: "/select," or "/e," and the path in
// double quotes (left as is when it already starts with one).
std::u16string BuildExplorerParameters(const std::u16string& path, bool select);

// A special folder's Windows path; empty when there is none.
std::u16string GetSpecialFolderPath(int csidl);

// The process's image path (Windows form), empty when it cannot be read.
std::u16string GetProcessImagePath(uint32_t pid);
// The image path ends with `name` ignoring case; an unreadable image path
// gives `unreadableMatches`.
bool ProcessImagePathEndsWith(const std::u16string& name, uint32_t pid, bool unreadableMatches);
bool IsDllHostProcess(uint32_t pid);
// True for images named excel.exe, WINWORD.EXE or POWERPNT.EXE (any case).
bool IsOfficeProcess(uint32_t pid);

// Finds the first process of this user whose executable name equals `name`
// ignoring case, waits up to `waitMs` for it to end and ends it when it does
// not. True when such a process was found. Processes of other users are never
// matched or ended.
bool FindProcessByName(const std::u16string& name, uint32_t waitMs);

// Waits until the desktop shell of the session runs (or, for the exit wait,
// no longer runs), checking every 500 ms, at most `timeoutMs`. True when the
// state was reached, false on time-out.
inline constexpr uint32_t kExplorerWaitLimitMs = 60000;
bool WaitForExplorerStart(uint32_t timeoutMs = kExplorerWaitLimitMs);
bool WaitForExplorerExit(uint32_t timeoutMs = kExplorerWaitLimitMs);

// The shell's description of a path; an HRESULT (0 on success).
int32_t GetShellDescriptionId(const std::u16string& path, ShellDescriptionId& description);
// True when the path parses to the Recycle Bin.
bool IsRecycleBinPath(const std::u16string& path);

// Refreshes every file-manager window whose folder (lower-cased) starts with
// the lower-cased `folder`.
void RefreshExplorerWindows(const std::u16string& folder);
// file:///C:/Sync/My%20Docs -> c:\sync\my docs
std::u16string FileUrlToPath(const std::u16string& url);

// plist.ini [SizeInfomation] ActualFreeTB (default 10) times 2^40.
int64_t ReadActualFreeBytes();
// plist.ini [BrowserTempFile] Format split at "|".
std::vector<std::u16string> ReadBrowserTempFileFormats();

// Entries below `folder` down to `depth` levels (negative: the whole tree,
// 0: none); 0 before Windows 10. Links are counted, never followed.
int32_t CountFolderEntries(const std::u16string& folder, int32_t depth);
// CountFolderEntries with the depth of HKCU "findDepth" (default 4).
int32_t CountFolderEntriesToFindDepth(const std::u16string& folder);
// Counts the folder's entries and reports the count to the collector.
int32_t TraceFindDepth(const std::u16string& folder, const std::u16string& label);
// Counts the main and the group sync root and reports them; with `reset`
// records the counts, with `compare` raises the alarm when either fell by
// more than 20 since they were recorded, then records them. True when the
// alarm was raised.
bool TraceSyncRootGroup(const std::u16string& label, bool compare, bool reset);
// Drops the recorded counts (tests).
void ResetSyncRootGroupTrace();
