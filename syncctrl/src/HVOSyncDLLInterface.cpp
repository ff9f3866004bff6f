// The sync control interface's calls of the push session, over the installed
// back end and the process-wide sync database.
#include "HVOSyncDLLInterface.h"

#include <atomic>

#include "ErrorMapping.h"
#include "SyncLogInfo.h"
#include "plat/wcase.h"

namespace {

std::atomic<ISyncCtrlBackend*> g_backend{nullptr};

void OwnerLookup(OLBRIX_FOLDERTYPE type, const std::u16string& ownerKey, const std::u16string& knownName,
                 EventChangeInfo& kind, std::u16string& text) {
  ISyncCtrlBackend* b = g_backend.load();
  std::vector<OwnerRootEntry> roots;
  if (!b || !b->GetOwnerRootList(type, roots)) {
    kind = kChangeReload;
    return;
  }
  for (auto& r : roots) MakeValidFileName(r.name);
  kind = kChangeDeleted;
  for (const auto& r : roots) {
    if (r.ownerKey != ownerKey) continue;
    kind = plat::EqualsNoCase(r.name, knownName) ? kChangeReload : kChangeRenamed;
    text = r.name + r.ownerKey;
    return;
  }
}

}  // namespace

void CHVOSyncDLLInterface::SetBackend(ISyncCtrlBackend* backend) { g_backend.store(backend); }

ISyncCtrlBackend* CHVOSyncDLLInterface::Backend() { return g_backend.load(); }

bool CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path,
                                                       const std::u16string& secondPath,
                                                       const std::u16string& resourceKey, bool isFolder,
                                                       OLBRIX_FOLDERTYPE type, DELETE_FOLDER_TYPE removal) {
  if (path.empty()) return false;
  ISyncCtrlBackend* b = g_backend.load();
  return b && b->ProcessMqttFileChangeNotify(change, path, secondPath, resourceKey, isFolder, type, removal);
}

void CHVOSyncDLLInterface::PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info) {
  if (ISyncCtrlBackend* b = g_backend.load()) b->PostSyncNotiToProcess(info);
}

bool CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(const std::u16string& resourceKey, std::u16string& path,
                                                          bool& isFolder) {
  CSyncLogInfo db;  // every facade of the process reaches the one open database
  SYNC_LOG_INFO record;
  if (db.GetSyncInfoByResourceKey(resourceKey.c_str(), record) != kDbOk) return false;
  if (record.file_resourcekey != resourceKey) return false;  // matched loosely
  path = record.relative_path;
  isFolder = record.dir_flag != 0;
  return true;
}

bool CHVOSyncDLLInterface::GetCompInfoByResourceKey(const std::u16string& resourceKey, ComponentInfo& info,
                                                    const std::u16string& extra, uint32_t* error) {
  if (resourceKey.empty()) return false;
  ISyncCtrlBackend* b = g_backend.load();
  return b && b->GetCompInfoByResourceKey(resourceKey, info, extra, error);
}

bool CHVOSyncDLLInterface::GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders) {
  ISyncCtrlBackend* b = g_backend.load();
  return b && b->GetSharedInfo(folders);
}

void CHVOSyncDLLInterface::GetGroupInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                                 EventChangeInfo& kind, std::u16string& text) {
  OwnerLookup(OLBRIX_FOLDER_GROUP, ownerKey, knownName, kind, text);
}

void CHVOSyncDLLInterface::GetShareInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                                 EventChangeInfo& kind, std::u16string& text) {
  OwnerLookup(OLBRIX_FOLDER_PUBLIC, ownerKey, knownName, kind, text);
}
