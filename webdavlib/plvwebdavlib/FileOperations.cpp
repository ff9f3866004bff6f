// The file operations over the controller.
#include "FileOperations.h"

#include <unordered_set>

#include "CWebDAVController.h"
#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "RequestErrorInfo.h"
#include "RequestProcessor.h"

namespace {

void LogSucceed() { WriteOperationLog(LogLevelInfo, u"Succeed"); }

// `units` counts the place for a terminator, so at most units - 1 characters remain: with 1024, a
// text of 1023 is kept whole and one of 1024 loses its last character.
std::u16string Cut(const std::u16string& text, size_t units) {
  return text.size() < units ? text : text.substr(0, units - 1);
}

void CopyLinkConfig(stLINK_CONFIG& out, const stLINK_CONFIG_RESULT& r) {
  // Clears the caller's struct first, so a field not set below returns to its default instead of
  // keeping an older answer's value.
  out = stLINK_CONFIG{};
  out.useOfficeLink = r.officeLink;
  out.useShareLink = r.publicLink;
  out.usePasswordLink = r.passwordLink;
  out.useSecurityLink = r.securityLink;
  out.maxLinkExpiredDays = r.maxValidityPeriod;
}

}  // namespace

void WriteOperationLog(int32_t level, std::u16string_view text) {
  CLogRecord record(LogCategoryGeneral, false, level, u"");
  record.AppendText(text);
}

// Both separators count: "/a/b.txt" gives "b.txt", a path ending in a separator gives an empty
// name, and a text without one comes back whole.
std::u16string GetFileNameFromPath(const std::u16string& path) {
  const size_t at = path.find_last_of(u"/\\");
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

// ---- listing ---------------------------------------------------------------------------------

int32_t CmGetResourceList(CWebDAVController* controller, std::list<stSERVER_FILE_ITEM>& items,
                          const std::u16string& folderKey, const std::u16string& folderPath) {
  // Fetches the folder page by page and converts each page into `items` before asking for the
  // next. `items` is not cleared at the start, and pages already converted stay there when a later
  // one fails, so the caller must check the result before using the list.
  stRESOURCE_LIST_PARAM param;
  param.resourceKey = folderKey;
  param.resourcePath = folderPath;
  param.limit = kResourceListLimit;
  // Cursors this listing was sent already: one sent again would page for ever.
  std::unordered_set<std::u16string> seen;
  for (;;) {
    // Recorded before the request goes out, so a page that names its own cursor as the next one is
    // caught at once.
    seen.insert(param.cursor);
    // A fresh answer for each page keeps the entries and cursor of the previous one from carrying
    // over.
    stRESOURCE_LIST_RESULT answer;
    stWEBDAV_ERROR_INFO error;
    controller->RequestResourceList(&param, &answer, &error, kFileOperationTimeoutMs);
    // The request's return value is ignored, here and in the other operations; the outcome is
    // taken from the codes recorded on the controller.
    const int32_t result = controller->HvoErrorToWin32();
    answer.folderResourceKey = folderKey;
    if (result != 0) return result;
    if (answer.entries.empty()) {
      WriteOperationLog(LogLevelInfo, u"no more item in list");
      return 0;
    }
    // A page shorter than the limit ends the listing even if it carries a cursor. A full page with
    // a cursor leads to one more request, and if that brings nothing, the empty-page test above
    // ends the loop with success.
    const bool last = answer.entries.size() < static_cast<size_t>(kResourceListLimit) || answer.nextCursor.empty();
    // With the cursors empty, A, B, a third page that names A again stops here: the first two
    // pages are in `items`, the third is not.
    if (!last && seen.count(answer.nextCursor) != 0) {
      // A page that points back at a page already asked for repeats entries
      // already read: it is not taken, and the listing ends as a failure.
      WriteOperationLog(LogLevelWarning, u"CmGetResourceList: the server sent a cursor again");
      // The server reported success, so the failure has to be recorded by hand. Reset comes first
      // to drop what that answer left, and the socket value is used because it takes precedence in
      // the mapping.
      RequestErrorInfo& info = controller->Rest()->GetProcessor().GetErrorInfo();
      info.Reset();
      info.SetSocketError(kSockErrJsonParameter, "ErrRespJosnParamter");
      return controller->HvoErrorToWin32();
    }
    // Converted before the `last` test, otherwise the final page would be lost.
    ResourceItemToFileItems(answer, items);
    if (last) return 0;
    param.cursor = answer.nextCursor;
  }
}

// ---- move, property, locks -------------------------------------------------------------------

int32_t CmMoveFile(CWebDAVController* controller, const std::u16string& sourcePath, const std::u16string& targetPath,
                   int32_t writeMode, int32_t moveFlags, const std::u16string& extraText,
                   const std::u16string& fileId, const std::u16string& toParentFileId,
                   const std::u16string& newName, bool lockFree) {
  // This scope is closed by hand at the single exit below; an early return added in between would
  // have to end it too.
  std::u16string scope = PerformanceLog::BeginScope(u"%s_%s", u"CmMoveFile", sourcePath.c_str());
  stMOVE_PARAM p;
  p.overwrite = writeMode;
  p.forceDelete = moveFlags;
  const std::u16string target = Cut(targetPath, 1024);
  // copy() writes no terminator. Cut has already held the text to 1023 characters, which leaves
  // room for one within 1024.
  target.copy(p.targetPath, target.size());
  p.currentPath = Cut(sourcePath, 1024);
  // Despite its neutral name, `extraText` ends up as the lock token of the request.
  p.lockToken = extraText;
  p.fileId = fileId;
  p.targetParentFileId = toParentFileId;
  p.fileName = newName;
  p.lockFree = lockFree;
  stRESULT_HEADER header;
  stWEBDAV_ERROR_INFO error;
  // The only operation here that passes kNoTimeLimit, so callers must be ready for it to block
  // longer than kFileOperationTimeoutMs.
  controller->RequestMove(&p, &header, &error, kNoTimeLimit);
  const int32_t result = controller->HvoErrorToWin32();
  if (result == 0) LogSucceed();
  PerformanceLog::EndScope(std::move(scope));
  return result;
}

int32_t CmGetProperty(CWebDAVController* controller, const std::u16string& resourceKey, stSERVER_FILE_ITEM& item,
                      const std::u16string& path, int32_t* resultOut) {
  PerformanceScope scope(u"CmGetProperty");
  stRESOURCE_PARAM p{resourceKey, path};
  stPROPERTY_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestProperty(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  // Written before the failure check, so the caller receives the code in both cases; it equals the
  // return value.
  if (resultOut) *resultOut = result;
  if (result != 0) return result;
  // Converted into a separate item first, so the caller's `item` stays untouched until the request
  // has succeeded and the conversion is complete.
  stSERVER_FILE_ITEM converted;
  PropertyToFileItem(converted, answer.info);
  MoveAssignServerFileItem(item, converted);
  LogSucceed();
  return 0;
}

int32_t CmGetLockInfo(CWebDAVController* controller, const std::u16string& resourceKey, std::u16string& lockUser,
                      const std::u16string& path) {
  PerformanceScope scope(u"CmGetLockInfo");
  stLEGACY_KEY_PARAM p{resourceKey, path};
  stLOCK_INFO_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestLockFileInfo(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  // The assignment below reads up to a zero. Forcing one at index 63 bounds the name to 63
  // characters even if the answer filled the field.
  answer.lockUserId[63] = 0;
  lockUser = answer.lockUserId;
  LogSucceed();
  return 0;
}

// The unnamed last argument has no effect. Only a result header comes back, so ask CmGetLockInfo
// for the holder of the lock.
int32_t CmNewLockFile(CWebDAVController* controller, const std::u16string& resourceKey, const std::u16string& path,
                      int32_t) {
  PerformanceScope scope(u"CmNewLockFile");
  stLEGACY_KEY_PARAM p{resourceKey, path};
  stRESULT_HEADER answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestLockFile(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result == 0) LogSucceed();
  return result;
}

// ---- parallel upload -------------------------------------------------------------------------

void CopyParallelCheckResult(stPARALLEL_UPLOAD_INFO& info, const std::u16string& serverAddress,
                             const std::u16string& parallelKey, const std::vector<stPARALLEL_PART_INFO>& parts) {
  info.serverAddress = serverAddress;
  info.parallelKey = parallelKey;
  // Parts are appended while address and key are replaced: an `info` that already holds 2 parts
  // and receives 3 ends with 5. Pass a fresh one for each check.
  info.parts.insert(info.parts.end(), parts.begin(), parts.end());
}

int32_t CmCheckParallelUpload(CWebDAVController* controller, const std::u16string& filePath,
                              const FILETIME_VALUE* modifiedTime, int32_t writeMode, int32_t concurrency,
                              uint64_t fileSize, const std::u16string& parentKey, stPARALLEL_UPLOAD_INFO* info) {
  PerformanceScope scope(u"CmCheckParallelUpload");
  stPARALLEL_CHECK_PARAM p;
  p.fileSize = static_cast<int64_t>(fileSize);
  p.concurrency = concurrency;
  // A missing time is passed on as 0.
  p.modifiedTime = modifiedTime ? *modifiedTime : 0;
  p.parentKey = parentKey;
  // Only the value 1 selects overwriting; 0, 2 or anything else is sent as "none".
  p.writeMode = writeMode == 1 ? u"overwrite" : u"none";
  p.name = GetFileNameFromPath(filePath);
  p.path = filePath;
  stPARALLEL_CHECK_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestCheckParallelUpload(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  // `info` may be null, but the caller then has neither the key nor the server address that
  // CmParallelUploadRelease asks for.
  if (info) CopyParallelCheckResult(*info, answer.serverAddress, answer.parallelKey, answer.parts);
  LogSucceed();
  return 0;
}

int32_t CmParallelUploadRelease(CWebDAVController* controller, const std::u16string& parallelKey,
                                const std::u16string& path, const std::u16string& serverAddress) {
  // Filled by position with three strings, so a swapped pair would still compile; keep the order
  // key, path, address.
  stPARALLEL_RELEASE_PARAM p{parallelKey, path, serverAddress};
  stRESULT_HEADER answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestParallelUploadRelease(&p, &answer, &error, kParallelReleaseTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result == 0) LogSucceed();
  return result;
}

bool CmGetFileLegacyInfo(CWebDAVController* controller, const std::u16string& resourceKey, const std::u16string& path,
                         int32_t& ownerIdx, int32_t& ownerIdc, uint64_t& shareNo) {
  PerformanceScope scope(u"CmGetFileLegacyInfo");
  stLEGACY_KEY_PARAM p{resourceKey, path};
  stFILE_LEGACY_INFO_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestGetFileLegacyInfo(&p, &answer, &error, kFileOperationTimeoutMs);
  // Returns false instead of a Win32 code and leaves the three outputs as they were; the reason
  // can still be read from the controller.
  if (controller->HvoErrorToWin32() != 0) return false;
  ownerIdx = static_cast<int32_t>(answer.ownerIdx);
  ownerIdc = static_cast<int32_t>(answer.ownerIdc);
  // The step through uint32_t keeps the low 32 bits and prevents sign extension: -1 would arrive
  // as 4294967295, not as a 64-bit value with all bits set.
  shareNo = static_cast<uint32_t>(answer.shareNo);
  LogSucceed();
  return true;
}

// ---- link settings ---------------------------------------------------------------------------

int32_t CmGetDomainLinkConfig(CWebDAVController* controller, stLINK_CONFIG* config, void*, void*) {
  // The four link functions check for a null controller; the operations above use it directly and
  // need a valid one.
  if (!controller) return 87;  // ERROR_INVALID_PARAMETER
  PerformanceScope scope(u"CmGetDomainLinkConfig");
  // This request has no input of its own, so a dummy gives it a valid address to receive.
  int32_t unused = 0;
  stLINK_CONFIG_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestDomainLinkConfig(&unused, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  // A null `config` is allowed and turns the call into a plain check of the result. On failure the
  // caller's struct is left unchanged.
  if (config) CopyLinkConfig(*config, answer);
  LogSucceed();
  return 0;
}

int32_t CmGetGroupDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& groupId,
                                        const std::u16string&, stLINK_CONFIG* config) {
  if (!controller) return 87;
  PerformanceScope scope(u"CmGetGroupDomainShareLinkConfig");
  // The request takes a non-const void pointer, so a local copy is passed instead of casting away
  // the caller's const.
  std::u16string id = groupId;
  stLINK_CONFIG_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestGroupDomainLinkConfig(&id, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  if (config) CopyLinkConfig(*config, answer);
  LogSucceed();
  return 0;
}

int32_t CmGetSharedDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& resourceKey,
                                         const std::u16string& path, stLINK_CONFIG* config) {
  if (!controller) return 87;
  PerformanceScope scope(u"CmGetSharedDomainShareLinkConfig");
  stLEGACY_KEY_PARAM p{resourceKey, path};
  // This request has its own result type. The out pointer is untyped, so putting the plain
  // stLINK_CONFIG_RESULT here would compile unnoticed.
  stSHARED_LINK_CONFIG_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  controller->RequestSharedDomainLinkConfig(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  if (config) CopyLinkConfig(*config, answer);
  LogSucceed();
  return 0;
}

int32_t CmGetMessageFolderDomainShareLinkConfig(CWebDAVController* controller, const std::u16string& driveId,
                                                const std::u16string& path, stLINK_CONFIG* config) {
  if (!controller) return 87;
  PerformanceScope scope(u"CmGetMessageFolderDomainShareLinkConfig");
  stCOLLABO_DRIVE_PARAM p{driveId, path};
  stLINK_CONFIG_RESULT answer;
  stWEBDAV_ERROR_INFO error;
  // Unlike the other requests used here, this one has no counterpart among the slots
  // CWebDAVControllerRefactor declares.
  controller->RequestMessageFolderDomainLinkConfig(&p, &answer, &error, kFileOperationTimeoutMs);
  const int32_t result = controller->HvoErrorToWin32();
  if (result != 0) return result;
  if (config) CopyLinkConfig(*config, answer);
  LogSucceed();
  return 0;
}
