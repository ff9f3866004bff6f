// The manager's names for the merge item rules: move paths, conflict backup
// names and copies, the identity tests, and a branch's server side
// forgotten.
#include "HVOSyncMgr.h"
#include "MergeItemRules.h"

// These methods hand their arguments to free functions of the same name. The leading :: is
// required: without it the name would resolve to the member itself. The free functions take a
// reference, so a null item is stopped here and leaves both buffers as the caller had them.
void CHVOSyncMgr::GetMoveLocalPaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize,
                                    char16_t* target, size_t targetSize) {
  if (item) ::GetMoveLocalPaths(*item, kind, current, currentSize, target, targetSize);
}

void CHVOSyncMgr::GetMoveServerPaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize,
                                     char16_t* target, size_t targetSize) {
  if (item) ::GetMoveServerPaths(*item, kind, current, currentSize, target, targetSize);
}

// SyncMovedItemAsNew zeroes both buffers before calling this and gives up when the target is still
// empty, so the buffers must be initialised by the caller.
void CHVOSyncMgr::GetMoveRelativePaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize,
                                       char16_t* target, size_t targetSize) {
  if (item) ::GetMoveRelativePaths(*item, kind, current, currentSize, target, targetSize);
}

// No kind is passed here, so the choice of paths rests on the item alone.
void CHVOSyncMgr::GetMovePathsBySchedule(CMergeBase* item, char16_t* current, size_t currentSize, char16_t* target,
                                         size_t targetSize) {
  if (item) ::GetMovePathsBySchedule(*item, current, currentSize, target, targetSize);
}

// A null item gives an empty string, which must not be used as a file name.
std::u16string CHVOSyncMgr::FindFreeConflictBackupName(CMergeBase* item) {
  return item ? ::FindFreeConflictBackupName(*item) : std::u16string();
}

std::u16string CHVOSyncMgr::_MakeConflictBackupName(const std::u16string& path, int32_t attempt) {
  return ::MakeConflictBackupName(path, attempt);
}

int CHVOSyncMgr::_CopyToConflictBackup(CMergeBase* item) { return item ? ::CopyToConflictBackup(*item) : 0; }

// False also covers a null item: && stops before the dereference.
bool CHVOSyncMgr::_IsNewlySharedOnServer(CMergeBase* item) { return item && ::IsNewlySharedOnServer(*item); }

bool CHVOSyncMgr::_IsWritePermissionChanged(CMergeBase* item) { return item && ::IsWritePermissionChanged(*item); }

bool CHVOSyncMgr::_IsNameChanged(std::u16string_view path, std::u16string_view name) {
  return ::IsNameChanged(path, name);
}

// The pointer is passed on unchecked, null included, and the second argument is forwarded despite
// its name.
void CHVOSyncMgr::ClearServerPresenceRecursive(CMergeBase* item, int32_t unused) {
  ::ClearServerPresenceRecursive(item, unused);
}
