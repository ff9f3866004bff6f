#pragma once
// The user's top-level roots besides the personal folder, over a controller:
// folders shared with the user, company (public) groups and group or
// collaboration drives, including synchronised drives the user has hidden.
// Each answers 0 or a Win32 code (HvoErrorToWin32); the output vector is
// cleared first and stays empty on failure.
#include <cstdint>
#include <string>
#include <vector>

#include "ServerItems.h"

class CWebDAVController;
struct stGROUP_DRIVE_INFO;

inline constexpr int32_t kRootListTimeoutMs = 20000;
inline constexpr int32_t kSharedRootPage = 200;
inline constexpr int32_t kSyncGroupIdsUnreadable = -100;

// At most the first 200 shared roots, by name ascending.
int32_t CmGetSharedRootList(CWebDAVController* controller, void* unused, std::vector<SharingOwnerFolderInfo>& roots);
int32_t CmGetCompanyList(CWebDAVController* controller, int32_t kind, std::vector<stGROUP_ROOT_INFO>& roots);
// The server's list, then the synchronised drives it left out (asked for by
// id). -100 when the sync configuration cannot be read.
int32_t GetOlbrixList(CWebDAVController* controller, int32_t kind, std::vector<stGROUP_ROOT_INFO>& roots);
// Appends the ids (the tail from the last "@") of the group folders
// configured for synchronisation; false when the configuration cannot be read.
bool GetSyncGroupIds(std::vector<std::u16string>& ids);

void GroupDriveToRootInfo(stGROUP_ROOT_INFO& out, const stGROUP_DRIVE_INFO& drive);
void GroupDrivesToRootInfos(const std::vector<stGROUP_DRIVE_INFO>& drives, std::vector<stGROUP_ROOT_INFO>& out);
void SharedItemToRootInfo(SharingOwnerFolderInfo& out, const stSERVER_FOLDER_ITEM& item);
// The sync ids no listed drive carries, in order, as UTF-8.
void FindUnlistedSyncGroupIds(const std::vector<std::u16string>& syncIds, const std::vector<stGROUP_DRIVE_INFO>& drives,
                              std::vector<std::string>& unlisted);
