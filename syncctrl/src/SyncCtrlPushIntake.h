#pragma once
// The sync control interface's own answers to the push session: the change
// intake of the active sync manager, the notices posted to the sync
// program's main thread, the server lookups on temporary connections, and
// the owner of the push controller that turns missed notices into a
// rebuild. The interface's static calls run these.
#include <string>
#include <vector>

#include "HVOSyncDLLInterface.h"

namespace pushintake {

bool ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path, const std::u16string& secondPath,
                                 const std::u16string& detail, bool isFolder, OLBRIX_FOLDERTYPE type,
                                 DELETE_FOLDER_TYPE removal);
bool ProcessManualResync(const std::u16string& path);
void PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info);
bool GetCompInfoByResourceKey(const std::u16string& resourceKey, ComponentInfo& info, const std::u16string& extra,
                              uint32_t* error);
bool GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders);
// The group (type 3) or company (type 4) root list after the 2,000 ms pause
// that lets the server apply the change; false when the request failed or
// the pause was ended (the push session quit, the library unloads).
bool GetOwnerRootList(OLBRIX_FOLDERTYPE type, std::vector<OwnerRootEntry>& roots);

// Ends the running pauses of the owner lookups (the push session quit);
// `unloading` also ends every later one (the library goes).
void EndPauses(bool unloading);

// Installs (true) or removes the owner of the push controller that asks the
// active sync manager to rebuild when notices may have been missed.
void InstallPushOwner(bool install);

// The owner lookup's text becomes a local folder name: true when it can be
// one (not empty, "." or "..", no separator, colon, NUL or control unit).
bool IsUsableFolderName(const std::u16string& text);

}  // namespace pushintake
