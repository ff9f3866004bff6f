// The sync configuration as the listing fills ask about it.
#include "SyncConfigManager.h"

#include <algorithm>
#include <cstring>

#include "FindItemHelpers.h"
#include "LogManager.h"
#include "SyncLogInfo.h"
#include "plat/wcase.h"

namespace {

std::u16string Field(const char16_t* text, size_t width) {
  size_t n = 0;
  while (n < width && text[n]) ++n;
  return std::u16string(text, n);
}

void PutField(char16_t* field, size_t width, std::u16string_view text) {
  std::memset(field, 0, width * sizeof(char16_t));
  std::memcpy(field, text.data(), std::min(text.size(), width - 1) * sizeof(char16_t));
}

// D + "/" + marker + "/" + N for a file D/N; empty when the path has no "/".
std::u16string WithFileMarker(std::u16string_view path) {
  size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return {};
  return std::u16string(path.substr(0, slash)) + u"/" + kFileNotInFoldMarker + std::u16string(path.substr(slash));
}

void Log(const std::u16string& text) { WriteLog(1, 2, text); }

}  // namespace

CSyncConfigManager& CSyncConfigManager::Instance() {
  static CSyncConfigManager instance;
  return instance;
}

void CSyncConfigManager::SetSyncLogInfo(CSyncLogInfo* db) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pSyncLogInfo = db;
}

void CSyncConfigManager::ReloadSyncConfig() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pSyncLogInfo) return;
  std::vector<SYNC_CONFIG_INFO> sync;
  if (m_pSyncLogInfo->GetSyncConfigList(sync) != 0) {
    Log(u"Get SyncConfig list failed");
    return;
  }
  m_vecSyncConfig = std::move(sync);
  m_vecLocalConfig.clear();
  std::vector<stSYNC_SETTING_FILTER> local;
  if (m_pSyncLogInfo->GetSyncLocalConfigList(local) != 0) {
    Log(u"Get Local Config list failed");
    return;
  }
  m_vecLocalConfig = std::move(local);
}

void CSyncConfigManager::ClearLists() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_vecSyncConfig.clear();
  m_vecLocalConfig.clear();
}

std::vector<stSYNC_SETTING_FILTER> CSyncConfigManager::LocalConfig() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_vecLocalConfig;
}

void CSyncConfigManager::CollectConfigEntries(std::set<_SYNCCONFIG_INFO>& entries) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (const auto& e : m_vecLocalConfig)
    entries.insert({Field(e.file_resourcekey, 520), Field(e.server_path, 1024), Field(e.topic, 128)});
}

bool CSyncConfigManager::GetRootPathByType(int type) {
  const char16_t* folder = nullptr;
  switch (type) {
    case 1: folder = kPersonalRootName; break;
    case 2: folder = kSharedFolderRootName; break;
    case 3: folder = kGroupRootName; break;
    case 4: folder = kPublicRootName; break;
    default: return false;
  }
  std::u16string prefix = u"/" + plat::ToLower(folder);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (const auto& e : m_vecLocalConfig)
    if (plat::ToLower(Field(e.server_path, 1024)).starts_with(prefix)) return true;
  return false;
}

void CSyncConfigManager::StoreEntry(stSYNC_SETTING_FILTER& entry) {
  if (m_pSyncLogInfo) m_pSyncLogInfo->UpdateSyncConfigResourceKey(&entry, 1);
}

bool CSyncConfigManager::CheckResourceKeyOrPathChanged(std::u16string_view serverPath, bool isFolder,
                                                       std::u16string_view key, int* flag) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::u16string t = isFolder ? std::u16string(serverPath) : WithFileMarker(serverPath);
  std::u16string m = plat::ToLower(t);
  std::u16string lowerMarker = plat::ToLower(kFileNotInFoldMarker);
  for (size_t i = 0; i < m_vecLocalConfig.size(); ++i) {
    stSYNC_SETTING_FILTER& e = m_vecLocalConfig[i];
    std::u16string h = plat::ToLower(Field(e.server_path, 1024)) + u"/";
    std::u16string entryKey = Field(e.file_resourcekey, 520);
    if (h == m) {
      if (flag) *flag = 0;
      if (!plat::EqualsNoCase(entryKey, key)) {
        Log(u"The resourceKey is is changed.Path: " + h);
        PutField(e.file_resourcekey, 520, key);
        stSYNC_SETTING_FILTER moved = e;
        m_vecLocalConfig.erase(m_vecLocalConfig.begin() + static_cast<ptrdiff_t>(i));
        m_vecLocalConfig.push_back(moved);
        StoreEntry(m_vecLocalConfig.back());
      }
      return true;
    }
    if ((h.size() > m.size() && h.find(m) != std::u16string::npos) || (h.size() <= m.size() && m.starts_with(h)))
      return true;
    if (plat::EqualsNoCase(entryKey, key)) {
      Log(u"The Path  is changed.Path: " + h + u" Other " + m);
      std::u16string n = m;
      if (isFolder && h.find(lowerMarker) != std::u16string::npos) n += kFileNotInFoldMarker;
      while (!n.empty() && n.back() == u'/') n.pop_back();
      std::u16string local = n;
      std::replace(local.begin(), local.end(), u'/', u'\\');
      PutField(e.server_path, 1024, n);
      PutField(e.localpath, 1024, local);
      stSYNC_SETTING_FILTER moved = e;
      m_vecLocalConfig.erase(m_vecLocalConfig.begin() + static_cast<ptrdiff_t>(i));
      m_vecLocalConfig.push_back(moved);
      StoreEntry(m_vecLocalConfig.back());
      return true;
    }
  }
  return false;
}
