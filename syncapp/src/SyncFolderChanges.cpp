// The engine driver's sync folder changes: the main program moves the sync
// folder or changes its selective items (request 18), and asks whether
// folders that leave the selective sync still hold pending or failed
// uploads (request 28); and the small questions the agent server's thread
// asks of the driver.
#include <algorithm>
#include <cstring>

#include "ClientIdentity.h"
#include "FieldText.h"
#include "FileOps.h"
#include "LogManager.h"
#include "LogoutChangeTracker.h"
#include "PathUtil.h"
#include "SyncManager.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace {

constexpr size_t kSettingFlagOffset = 2051;
constexpr size_t kSettingItemsOffset = 2052;

// The UTF-16 text at `offset` of a body of `length` bytes, up to its
// terminator, at most `maxUnits` units (the body need not be aligned).
std::u16string BodyText(const uint8_t* body, size_t length, size_t offset, size_t maxUnits) {
  std::u16string text;
  for (size_t at = offset; at + 2 <= length && text.size() < maxUnits; at += 2) {
    char16_t unit;
    std::memcpy(&unit, body + at, 2);
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

std::vector<std::u16string> SplitAt(std::u16string_view text, char16_t separator, bool dropEmpty) {
  std::vector<std::u16string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    const std::u16string_view part = text.substr(from, at == std::u16string_view::npos ? std::u16string_view::npos
                                                                                       : at - from);
    if (!part.empty() || !dropEmpty) parts.emplace_back(part);
    if (at == std::u16string_view::npos) break;
    from = at + 1;
  }
  return parts;
}

void ReplaceAll(std::u16string& text, std::u16string_view needle) {
  for (size_t at; (at = text.find(needle)) != std::u16string::npos;) text.erase(at, needle.size());
}

// The path with its last part replaced by the drive folder name (which
// begins with "\").
std::u16string WithDriveFolder(const std::u16string& path, const std::u16string& driveFolder) {
  std::u16string slashed = path;
  for (char16_t& c : slashed)
    if (c == u'\\') c = u'/';
  std::u16string parent = GetParentPathSlash(slashed);
  for (char16_t& c : parent)
    if (c == u'/') c = u'\\';
  return parent + driveFolder;
}

bool PathExists(const std::u16string& path) {
  return !path.empty() && plat::GetFileAttributes(path) != plat::kInvalidFileAttributes;
}

}  // namespace

// ---- the agent server thread's questions ------------------------------------------------

int32_t CSyncManager::GetErrorlogCount() const {
  if (!IsLoggedIn() || !m_failLog) return 0;
  return m_failLog->GetFailCount();
}

void CSyncManager::GetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) {
  if (path.empty() || !out) return;
  m_engine.HDGetHvoFileAdvancedAttributes(path, *out);
}

// ---- set-sync-setting ----------------------------------------------------------------------

bool CSyncManager::SetSyncSetting(const uint8_t* body, uint32_t length) {
  if (!body || length < kSettingItemsOffset) return false;
  const std::u16string path = BodyText(body, length, 2, 1024);
  const uint8_t wholeFolder = body[kSettingFlagOffset];
  std::set<SelectiveItem> items;
  if (wholeFolder == 0 && length > kSettingItemsOffset) {
    const std::u16string text = BodyText(body, length, kSettingItemsOffset, (length - kSettingItemsOffset) / 2);
    for (const std::u16string& entry : SplitAt(text, u':', false)) {
      const std::vector<std::u16string> parts = SplitAt(entry, u'|', true);
      if (parts.size() == 2) items.insert({parts[0], parts[1]});  // a path given before stays
    }
  }
  return ApplySyncSetting(path, items, wholeFolder);
}

bool CSyncManager::ApplySyncSetting(std::u16string path, const std::set<SelectiveItem>& items, uint8_t wholeFolder) {
  if (path.empty()) return true;
  const int32_t kind = wholeFolder ? 1 : 2;
  // The sync folder always carries the drive folder's name: a folder named
  // otherwise is moved one level, into its parent. Without a name (no path
  // version for the account) the folder stays as it was asked for: its
  // parent would be synced instead.
  const std::u16string driveFolder = GetProductFolderNameWithBackslash();
  const size_t lastSeparator = path.rfind(u'\\');
  const std::u16string lastPart = lastSeparator == std::u16string::npos ? path : path.substr(lastSeparator);
  if (!driveFolder.empty() && !plat::EqualsNoCase(lastPart, driveFolder)) path = WithDriveFolder(path, driveFolder);

  const stSYNC_SETTING_LIST config = CopySyncSetting();
  const std::u16string lower = plat::ToLower(path);
  bool known = false;
  for (int32_t i = 0; i < config.count && i < kMaxSyncSettings; ++i) {
    if (plat::ToLower(FieldText(config.entries[i].localRootPath)) != lower) continue;
    if (m_failLog) m_failLog->RemoveSyncItems(config.entries[i].syncId);
    known = true;
    break;
  }
  if (!known && config.count > 0) {
    MarkLogoutChangesRead();
    ReplaceSyncRoot(config.entries[std::min(config.count, kMaxSyncSettings) - 1].syncId);
  }

  if (!PathExists(ToShortPathName(path))) {
    if (!driveFolder.empty()) path = WithDriveFolder(path, driveFolder);
    CreateDirectoryTree(path.c_str());
    if (!PathExists(ToShortPathName(path))) {
      CLogRecord(LogCategorySync, false, LogLevelWarning)
          .AppendText(u"CSyncManager::ApplySyncSetting: the sync folder cannot be made|path:")
          .AppendText(path);
      return false;
    }
  }
  SetNewSyncRoot(path, items, kind);
  return true;
}

int CSyncManager::ReplaceSyncRoot(int64_t syncId) {
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  {
    EngineStop stop(*this);
    m_engine.DelAutoSync(1);
  }
  m_config = stSYNC_SETTING_LIST{};
  m_filters.clear();
  SetSyncInfoList(m_config);
  if (m_failLog) m_failLog->RemoveSyncItems(syncId);
  return 1;
}

int CSyncManager::SetNewSyncRoot(const std::u16string& path, const std::set<SelectiveItem>& items, int32_t kind) {
  std::lock_guard<std::recursive_mutex> g(m_managerLock);
  m_config = stSYNC_SETTING_LIST{};
  m_config.count = 1;
  stSYNC_SETTING& entry = m_config.entries[0];
  CopyFieldText(entry.localRootPath, path.substr(0, 1023));
  entry.firstSync = 1;
  entry.syncId = 1;
  entry.selectType = kind;
  entry.itemCount = static_cast<uint32_t>(items.size());
  entry.items = nullptr;
  m_filters.clear();
  if (!items.empty()) {
    m_filters.resize(items.size());
    size_t i = 0;
    for (const SelectiveItem& item : items) {
      stSYNC_SETTING_FILTER& f = m_filters[i++];
      std::u16string local = ServerPathToLocal(item.path);
      ReplaceAll(local, u"\\<FileNotInFold>");
      ReplaceAll(local, u"\\<filenotinfold>");
      CopyFieldText(f.localpath, local.substr(0, 1023));
      CopyFieldText(f.server_path, item.path.substr(0, 1023));
      CopyFieldText(f.file_resourcekey, item.second.substr(0, 519));
    }
    entry.items = m_filters.data();
  }
  SetSyncInfoList(m_config);
  return 1;
}

void CSyncManager::MarkLogoutChangesRead() {
  LogoutChangeTracker(ToShortPathName(LocalSyncFolder()), FieldText(LoginRecord().userId)).SetReadStateOutOf();
}

// ---- folder uncheck ------------------------------------------------------------------------

int32_t CSyncManager::CheckFolderUncheck(const std::u16string& text, std::map<std::u16string, int32_t>& result) {
  result.clear();
  if (text.empty()) return 0;
  bool anyPending = false;
  int32_t running = 0;
  for (std::u16string item : SplitAt(text, u':', true)) {
    if (item.size() > 2) item.resize(item.size() - 2);
    const std::vector<std::u16string> raw = SplitAt(item, u'?', false);
    const std::u16string& key = raw.front();
    const std::u16string folder = ServerPathToLocal(raw.front());
    std::vector<std::u16string> rest;
    for (size_t i = 1; i < raw.size(); ++i) rest.push_back(ServerPathToLocal(raw[i]));
    int32_t r = m_engine.IsSyncFolderHasUploading(folder, rest);
    if (r == 1) return anyPending ? 2 : 1;  // the engine is not ready
    if (r == 2) anyPending = true;
    if (r == 0 && m_failLog && m_failLog->HasUploadFailureIn(folder.c_str(), rest)) r = 3;
    result[key] = r;
    if (r != 0) running = r;
  }
  return anyPending ? 2 : running;
}
