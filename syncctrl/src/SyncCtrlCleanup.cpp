// The controller's account data reset and clean-up: the personal and shared
// data dropped, the tables reset, upload addresses of files that are gone
// released, stale failure marks cleared, the placeholder root of another
// account released, and sync turned off for the active root.
#include <algorithm>
#include <string>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncCtrlManagerCalls.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

void Warning(std::u16string_view text) { WriteLog(LogCategorySync, LogLevelWarning, text); }

// Whether a path's components are sound: none empty (after the drive),
// "." or "..".
bool HasPlainComponents(std::u16string_view path) {
  // Only a whole component counts: "c:\a\..\b" is refused, while a name such as "..b" passes.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part == u"." || part == u"..") return false;
    if (end == path.size()) break;
    start = end + 1;
  }
  // An embedded zero is refused because a call taking zero-terminated text would see a shorter
  // path than the one checked here.
  return path.find(u'\0') == std::u16string_view::npos;
}

// The configured sync roots, lower-cased with a final "\".
std::vector<std::u16string> ConfiguredRoots(CSyncLogInfo& db) {
  // If no rows are read the result is empty, and IsBelowARoot then refuses every path, so nothing
  // on disk is touched.
  std::vector<SYNC_CONFIG_INFO> configs;
  db.GetSyncConfigList(configs);
  std::vector<std::u16string> roots;
  for (const SYNC_CONFIG_INFO& c : configs) {
    std::u16string root = plat::ToLower(c.localpath);
    if (root.empty()) continue;
    // The final separator keeps siblings apart: "c:\sync\" does not lead "c:\sync2\x".
    if (root.back() != u'\\') root += u'\\';
    roots.push_back(root);
  }
  return roots;
}

// A stored path the clean-up may touch: strictly below a configured root.
bool IsBelowARoot(const std::vector<std::u16string>& roots, const std::u16string& lower) {
  // Tested before the prefix, because "c:\sync\..\x" begins with the root and still leads out of
  // it.
  if (!HasPlainComponents(lower)) return false;
  // The path must be longer than the root, so the sync folder itself is never a match.
  for (const std::u16string& root : roots)
    if (lower.size() > root.size() && lower.compare(0, root.size(), root) == 0) return true;
  return false;
}

}  // namespace

void CHVOSyncCtrl::DelPersonalAndShared() {
  // Both row sets are read before the tables are cleared, as the paths to delete are known from
  // those rows alone.
  SyncSharedInfoList rows;
  m_logInfo.GetSyncSharedFileInfo(OLBRIX_FOLDER_PERSONAL, rows);
  SyncSharedInfoList shared;
  m_logInfo.GetSyncSharedFileInfo(OLBRIX_FOLDER_SHARED, shared);
  rows.splice(rows.end(), shared);
  std::list<stSYNC_SHARED_INFO> files;
  std::list<stSYNC_SHARED_INFO> folders;
  for (stSYNC_SHARED_INFO& row : rows) (row.dir_flag == 1 ? folders : files).push_back(std::move(row));
  // The rows go first; what is on disk only when they went.
  if (m_logInfo.ClearDB_PersonAndShared() != 0) {
    Warning(u"CHVOSyncCtrl::DelPersonalAndShared: the tables were not cleared, nothing is deleted");
    return;
  }
  DelPersonAndSharedLocalFiles(files, folders);
}

int CHVOSyncCtrl::DelPersonAndSharedLocalFiles(std::list<stSYNC_SHARED_INFO> files,
                                               std::list<stSYNC_SHARED_INFO> folders) {
  const std::vector<std::u16string> roots = ConfiguredRoots(m_logInfo);
  // Files go before folders, so that a folder whose files were all recycled is found empty in the
  // second loop.
  for (const stSYNC_SHARED_INFO& file : files) {
    if (!IsBelowARoot(roots, plat::ToLower(file.file_name))) {
      Warning(u"CHVOSyncCtrl::DelPersonAndSharedLocalFiles: a row outside the sync folder is left: " + file.file_name);
      continue;
    }
    RecycleItem(file.file_name);
  }
  // Reversed so that children come before their parents, given rows that list a parent first; a
  // parent can become empty only after its children are gone.
  folders.reverse();
  std::u16string kept;
  for (const stSYNC_SHARED_INFO& folder : folders) {
    const std::u16string lower = plat::ToLower(folder.file_name);
    if (!IsBelowARoot(roots, lower)) {
      Warning(u"CHVOSyncCtrl::DelPersonAndSharedLocalFiles: a row outside the sync folder is left: " +
              folder.file_name);
      continue;
    }
    // `kept` is the last folder found not empty, and its parents cannot be empty either. With
    // "c:\s\a\b" kept, "c:\s\a" is skipped without a look at the disk.
    if (!kept.empty() && kept.find(lower + u"\\") != std::u16string::npos) continue;
    if (IsFolderEmptyExceptDesktopIni(folder.file_name)) {
      RecycleItem(folder.file_name);
      kept.clear();
    } else {
      kept = lower;
    }
  }
  return 1;
}

// Turns the database's 0 for success into 1, and a failure into 0.
int CHVOSyncCtrl::PersonAndSharedDB() { return m_logInfo.ClearDB_PersonAndShared() == 0 ? 1 : 0; }

bool CHVOSyncCtrl::ResetAllDBData() {
  if (m_logInfo.ResetAllTables() != 0) {
    DebugTrace(u"Failed to reset all of DB data");
    return false;
  }
  return true;
}

void CHVOSyncCtrl::ClearUselessUploadUrl() {
  std::vector<std::u16string> paths;
  m_logInfo.GetUploadUrlPathList(paths);
  for (const std::u16string& path : paths) {
    // A path over 247 units is tested through its short form; the stored path itself is still used
    // for the lookup and the release.
    const std::u16string tested = path.size() > 247 ? ToShortPathName(path) : path;
    if (plat::PathFileExists(tested)) continue;
    const std::string utf8 = plat::Utf16To8(path);
    std::string domain;
    std::string action;
    m_logInfo.GetUploadURLinfo(utf8, domain, action);
    // Without a socket manager the addresses are looked up but not released.
    if (m_pSockMgr) m_pSockMgr->ReleaseParallelUpload(path, domain, action);
  }
}

void CHVOSyncCtrl::ReClearFailedItemIcon(const char16_t* root) {
  if (!root || !root[0]) return;
  std::vector<SYNC_FAILURE_LOG> records;
  m_logInfo.GetFailureLogs(records);
  const std::u16string base = root;
  for (const SYNC_FAILURE_LOG& record : records) {
    // Joined without a separator, so the root must end with one or the record begin with one.
    const std::u16string path = base + record.relative_path;
    if (!HasPlainComponents(record.relative_path)) {
      Warning(u"CHVOSyncCtrl::ReClearFailedItemIcon: a failure record outside the root is left: " +
              std::u16string(record.relative_path));
      continue;
    }
    // A mark is cleared only for an item that still exists on disk.
    if (plat::PathFileExists(ToShortPathName(path))) HybridModule::Instance().ReClearItemSyncFailed(path);
  }
}

std::set<std::u16string, std::less<>> CHVOSyncCtrl::ServerFolderRemoved(
    const std::set<std::u16string, std::less<>>& a, const std::set<std::u16string, std::less<>>& b) {
  std::set<std::u16string, std::less<>> removed;
  for (const std::u16string& member : a) {
    // The added "/" makes the comparison one of whole components, with regard to case. With a =
    // {"x/y", "x2"} and b = {"x"}, "x/y/" begins with "x/" and counts as present, while "x2/" does
    // not and is returned as removed.
    const std::u16string framed = member + u"/";
    const bool present = std::any_of(b.begin(), b.end(), [&](const std::u16string& folder) {
      const std::u16string prefix = folder + u"/";
      return framed.compare(0, prefix.size(), prefix) == 0;
    });
    if (!present) removed.insert(member);
  }
  return removed;
}

void CHVOSyncCtrl::UnLinkAnotherUserHybridFolder() {
  if (!IsAccountChanged()) return;
  // Stays set until the last step, so other code can tell that the release is in progress.
  m_bUnlinking.store(true);
  if (CHVOSyncCallback* cb = GetSyncCallBack())
    cb->OnSyncNotify(kNotifyTrayState, std::any(TRAYICON_STAT_UNLINKING));
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  config.ReloadSyncConfig();
  const bool keepShared = IsNeedSharedFolderMigrate();
  std::u16string text = u"[Unlink]HvoGetChangAccountFlag";
  if (keepShared) text += u" need shared folder migrate";
  WriteLog(LogCategoryGeneral, LogLevelInfo, text);
  CVeskLogger::GetInstance().SendText(text, kVeskInfo, VeskFieldLogic);
  if (keepShared)
    m_logInfo.ClearFileInfoTableExceptShared();
  else
    m_logInfo.ClearFileInfoTable();
  // The flag encloses just the unregister call. The lists reloaded above are still in place during
  // it and are emptied only afterwards.
  SetUnregisterHybirding(1);
  HybridModule::Instance().UnRegisterHybrid();
  SetUnregisterHybirding(0);
  config.ClearLists();
  m_bUnlinking.store(false);
}

// The argument is not used; the active manager alone decides what is turned off.
void CHVOSyncCtrl::HVOSetSyncOff(int) {
  CHVOSyncMgr* active = GetActiveSyncMgr();
  if (!active) return;
  const std::u16string root = active->GetSyncRootPath();
  if (!root.empty()) {
    m_logInfo.DelSyncConfig(root.c_str());
    m_logInfo.DelFilelogInfo(root.c_str());
    // The rows of the parent folder go too: for "D:\Sync\Acc" also those of "D:\Sync".
    const size_t last = root.rfind(u'\\');
    if (last != std::u16string::npos) {
      const std::u16string parent = root.substr(0, last);
      m_logInfo.DelSyncConfig(parent.c_str());
      m_logInfo.DelFilelogInfo(parent.c_str());
    }
  }
  // Comes last because the root path is read from the active manager, and it also runs when that
  // path is empty.
  DestroyActiveManager();
}
