// The sync control interface's calls of the push session: the push intake's
// bodies and the process-wide sync database.
#include "HVOSyncDLLInterface.h"

#include "ErrorMapping.h"
#include "LogManager.h"
#include "SyncCtrlPushIntake.h"
#include "SyncLogInfo.h"
#include "plat/wcase.h"

namespace {

// Sets kind from the owner's entry in the root list of the given type. No list gives
// kChangeReload, no entry with that key gives kChangeDeleted, and otherwise the entry's name
// decides. With an entry named "Team" and key "42", knownName "team" gives kChangeReload and "Old"
// gives kChangeRenamed, both with text "Team42". On the other paths text keeps what the caller had
// in it.
void OwnerLookup(OLBRIX_FOLDERTYPE type, const std::u16string& ownerKey, const std::u16string& knownName,
                 EventChangeInfo& kind, std::u16string& text) {
  std::vector<OwnerRootEntry> roots;
  if (!pushintake::GetOwnerRootList(type, roots)) {
    kind = kChangeReload;
    return;
  }
  // Names are cleaned before the comparison, so knownName is held against the cleaned form, and
  // text is built from that form too.
  for (auto& r : roots) MakeValidFileName(r.name);
  // Stands only if the loop below finds no entry with this key.
  kind = kChangeDeleted;
  for (const auto& r : roots) {
    if (r.ownerKey != ownerKey) continue;
    kind = plat::EqualsNoCase(r.name, knownName) ? kChangeReload : kChangeRenamed;
    // The text names a local folder: one that cannot be a folder name (or
    // would reach outside its parent) is not taken, the folder is reloaded.
    if (!pushintake::IsUsableFolderName(r.name + r.ownerKey)) {
      WriteLog(LogCategorySync, LogLevelWarning,
               u"CHVOSyncDLLInterface: owner lookup gave a name that cannot be a folder name, reloaded instead");
      kind = kChangeReload;
      return;
    }
    text = r.name + r.ownerKey;
    return;
  }
}

}  // namespace

bool CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path,
                                                       const std::u16string& secondPath,
                                                       const std::u16string& resourceKey, bool isFolder,
                                                       OLBRIX_FOLDERTYPE type, DELETE_FOLDER_TYPE removal) {
  // An empty path is refused here and never reaches the intake.
  if (path.empty()) return false;
  return pushintake::ProcessMqttFileChangeNotify(change, path, secondPath, resourceKey, isFolder, type, removal);
}

void CHVOSyncDLLInterface::PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info) {
  pushintake::PostSyncNotiToProcess(info);
}

// The outputs are written only when the answer is true; on a failed lookup or a key that differs
// the caller's path and isFolder stay as they were.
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
  // With an empty key neither info nor error is written.
  if (resourceKey.empty()) return false;
  return pushintake::GetCompInfoByResourceKey(resourceKey, info, extra, error);
}

bool CHVOSyncDLLInterface::GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders) {
  return pushintake::GetSharedInfo(folders);
}

// Searches the group roots, where GetShareInfoByOwnerId searches the public ones. kind is set on
// every path, so the caller need not preset it.
void CHVOSyncDLLInterface::GetGroupInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                                 EventChangeInfo& kind, std::u16string& text) {
  OwnerLookup(OLBRIX_FOLDER_GROUP, ownerKey, knownName, kind, text);
}

void CHVOSyncDLLInterface::GetShareInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                                 EventChangeInfo& kind, std::u16string& text) {
  OwnerLookup(OLBRIX_FOLDER_PUBLIC, ownerKey, knownName, kind, text);
}
