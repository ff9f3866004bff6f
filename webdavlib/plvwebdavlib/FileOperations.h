#pragma once
// The file operations over the controller, one call each: the paged folder
// listing, move and rename, the property of one item, lock state and lock,
// the parallel-upload check and release, the legacy owner information of a
// file, the four link-settings queries. Each fills the request record of one
// server call, runs it with its fixed time-out and answers the call's
// HvoErrorToWin32 code (0 success); out variables are touched only on
// success (CmGetResourceList keeps the entries of the pages it got).
#include <cstdint>
#include <list>
#include <string>

#include "ServerItems.h"

class CWebDAVController;

inline constexpr int32_t kResourceListLimit = 2000;  // entries per page
inline constexpr int32_t kFileOperationTimeoutMs = 20000;
inline constexpr int32_t kParallelReleaseTimeoutMs = 5000;
inline constexpr int32_t kNoTimeLimit = -1;  // all 32 bits set

// The part of a path after its last "/" or "\" (the whole text without one).
std::u16string GetFileNameFromPath(const std::u16string& path);

// Appends every child of the folder, page by page (2000 per page) until a
// short page or an empty next cursor. A page that fails ends the listing with
// its error; a next cursor the server already sent in this listing ends it
// as a failure too (the controller's last error shows a broken answer).
int32_t CmGetResourceList(CWebDAVController* controller, std::list<stSERVER_FILE_ITEM>& items,
                          const std::u16string& folderKey, const std::u16string& folderPath);
// Renames when newName differs from the source path's last component, else
// moves to toParentFileId. writeMode 1 overwrites an item of the same name.
int32_t CmMoveFile(CWebDAVController* controller, const std::u16string& sourcePath, const std::u16string& targetPath,
                   int32_t writeMode, int32_t moveFlags, const std::u16string& extraText,
                   const std::u16string& fileId, const std::u16string& toParentFileId,
                   const std::u16string& newName, bool lockFree);
// `result`, when given, receives the code in every case; the record is
// replaced only on success.
int32_t CmGetProperty(CWebDAVController* controller, const std::u16string& resourceKey, stSERVER_FILE_ITEM& item,
                      const std::u16string& path, int32_t* result = nullptr);
// The lock holder's id (empty when nobody holds it).
int32_t CmGetLockInfo(CWebDAVController* controller, const std::u16string& resourceKey, std::u16string& lockUser,
                      const std::u16string& path);
int32_t CmNewLockFile(CWebDAVController* controller, const std::u16string& resourceKey, const std::u16string& path,
                      int32_t unused = 0);
// writeMode 1 sends "overwrite", anything else "none".
int32_t CmCheckParallelUpload(CWebDAVController* controller, const std::u16string& filePath,
                              const FILETIME_VALUE* modifiedTime, int32_t writeMode, int32_t concurrency,
                              uint64_t fileSize, const std::u16string& parentKey, stPARALLEL_UPLOAD_INFO* info);
void CopyParallelCheckResult(stPARALLEL_UPLOAD_INFO& info, const std::u16string& serverAddress,
                             const std::u16string& parallelKey, const std::vector<stPARALLEL_PART_INFO>& parts);
int32_t CmParallelUploadRelease(CWebDAVController* controller, const std::u16string& parallelKey,
                                const std::u16string& path, const std::u16string& serverAddress);
// True on success (not an error code).
bool CmGetFileLegacyInfo(CWebDAVController* controller, const std::u16string& resourceKey, const std::u16string& path,
                         int32_t& ownerIdx, int32_t& ownerIdc, uint64_t& shareNo);
// The link settings; 87 without a controller. The record may be absent.
int32_t CmGetDomainLinkConfig(CWebDAVController* controller, stLINK_CONFIG* config, void* unused1 = nullptr,
                              void* unused2 = nullptr);
int32_t CmGetGroupDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& groupId,
                                        const std::u16string& path, stLINK_CONFIG* config);
int32_t CmGetSharedDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& resourceKey,
                                         const std::u16string& path, stLINK_CONFIG* config);
int32_t CmGetMessageFolderDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& driveId,
                                                const std::u16string& path, stLINK_CONFIG* config);

// One line of these operations (and of the root lists) in the category
// General with an empty source.
void WriteOperationLog(int32_t level, std::u16string_view text);
