// The REST implementation of the controller.
#include "CWebDAVControllerCloud.h"

#include "RequestData.h"
#include "RestRequests.h"
#include "TextConvert.h"

namespace {

// The error record of a call that takes none from its caller.
stWEBDAV_ERROR_INFO ZeroErrorRecord() {
  // For the calls whose signature or use gives the caller no error record; it lives on the
  // caller's stack or inside the link parameter record.
  stWEBDAV_ERROR_INFO e;
  e.status = 0;
  return e;
}

}  // namespace

// The processor is constructed before the handlers, so they are handed over in the body, once they
// exist. The database is not passed on: only the parallel upload calls here use it, to remember
// upload addresses.
CWebDAVControllerCloud::CWebDAVControllerCloud()
    : m_processor(std::make_shared<RootCathiListHandlerImp>()),
      m_networkManager(std::make_shared<NetworkMangerImp>()),
      m_headerInfo(std::make_shared<HeaderInfoHandlerImp>()),
      m_log(std::make_shared<LogHandlerImp>()),
      m_util(std::make_shared<UtilHandlerImp>()),
      m_database(std::make_shared<DBHandlerImp>()) {
  m_processor.SetNetworkManager(m_networkManager);
  m_processor.SetHeaderInfoHandler(m_headerInfo);
  m_processor.SetLogHandler(m_log);
  m_processor.SetUtilHandler(m_util);
}

CWebDAVControllerCloud::~CWebDAVControllerCloud() {
  // The body runs before any member is destroyed, so the transport closes while the handlers and
  // the processor still exist.
  m_processor.CloseTransport();
  // Then, by member order: the lock, the handlers (database, util, log,
  // header-info, network manager), the processor.
}

// Every REST call ends here. The request and the result are often built on records in the calling
// method's stack frame, so nothing may use them after Execute returns. Methods with two steps read
// the processor's error info right after this returns to decide whether to go on.
int32_t CWebDAVControllerCloud::Run(const std::shared_ptr<RequestData>& request, void* result,
                                    stWEBDAV_ERROR_INFO* error) {
  return static_cast<int32_t>(m_processor.Execute(request, result, error));
}

void CWebDAVControllerCloud::UninitWebDAV() { m_processor.CloseTransport(); }

void CWebDAVControllerCloud::DisconnectServer() { m_processor.CloseTransport(); }

// Cancelling is the same step as UninitWebDAV and DisconnectServer. It takes no lock here, so it
// does not wait for a list call that holds m_listLock.
void CWebDAVControllerCloud::CancelRequest() { m_processor.CloseTransport(); }

// ---- the REST calls --------------------------------------------------------------------------------

int32_t CWebDAVControllerCloud::RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                int32_t timeoutMs) {
  // This -1 comes back before a request is built, so the error questions still describe the call
  // before this one. The same holds for the other null checks in this group.
  if (!in || !out) return -1;
  // The cast is unchecked: the caller must pass exactly this record type behind the void pointer,
  // as with the casts in the other calls.
  auto* p = static_cast<stRESOURCE_PARAM*>(in);
  return Run(std::make_shared<GetPropertyRequest>(&m_processor, p, timeoutMs), out, error);
}

int32_t CWebDAVControllerCloud::RequestMove(void* in, void*, stWEBDAV_ERROR_INFO*, int32_t timeoutMs) {
  if (!in) return -1;
  // The outcome reaches the caller only through the result and the error questions.
  stFILE_ACTION_RESULT result;
  stWEBDAV_ERROR_INFO error = ZeroErrorRecord();
  return Run(std::make_shared<MoveOrRenameRequest>(&m_processor, static_cast<stMOVE_PARAM*>(in), timeoutMs),
             &result, &error);
}

// Downloads by address, and looks the address up first when either half of it is missing. With a
// path but an empty host, for example, a property request runs for fileId and both halves are
// replaced. They are written into the caller's record, so a repeat with the same record goes
// straight to the download.
int32_t CWebDAVControllerCloud::RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                int32_t timeoutMs) {
  if (!in) return -1;
  auto* p = static_cast<stMOVE_PARAM*>(in);
  if (p->urlPath.empty() || p->host.empty()) {
    stRESOURCE_PARAM key{p->fileId, u""};
    stPROPERTY_RESULT property;
    // The returned number is dropped on purpose: the error kind decides, because an HTTP or result
    // error has socket code 0. A caller that gets 0 back must therefore ask GetLastErrorKind
    // before it takes the call as done.
    Run(std::make_shared<GetPropertyRequest>(&m_processor, &key, timeoutMs), &property, error);
    // An HTTP or result error stops here too: its socket code is 0.
    if (m_processor.GetErrorInfo().GetErrorKind() != 0)
      return static_cast<int32_t>(m_processor.GetErrorInfo().GetSocketError());
    p->urlPath = property.downloadPath;
    p->host = property.downloadHost;
  }
  return Run(std::make_shared<DownloadRequest>(&m_processor, p, timeoutMs), out, error);
}

int32_t CWebDAVControllerCloud::RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void*,
                                              int32_t timeoutMs) {
  if (!in || !out) return -1;
  auto* p = static_cast<stMOVE_PARAM*>(in);
  auto* r = static_cast<stFILE_ACTION_RESULT*>(out);
  // Marker 0 starts a new upload: the check request fills r with the file id and address. Any
  // other value skips the check, so r is then an input too and must already hold fileId,
  // uploadPath and uploadHost, since they overwrite the fields in p below.
  if (p->uploadMarker == 0) {
    Run(std::make_shared<CheckUploadRequest>(&m_processor, p, timeoutMs), r, error);
    if (m_processor.GetErrorInfo().GetErrorKind() != 0)
      return static_cast<int32_t>(m_processor.GetErrorInfo().GetSocketError());
  }
  // A resumed upload takes the address its caller's result already holds.
  p->fileId = r->fileId;
  p->urlPath = r->uploadPath;
  p->host = r->uploadHost;
  // Runs once the address is known and before the upload request is built. Returning false ends
  // the call with -1 and no upload request; an unset hook is skipped.
  if (p->beforeBody && !p->beforeBody()) return -1;
  return Run(std::make_shared<UploadRequest>(&m_processor, p, timeoutMs), r, error);
}

int32_t CWebDAVControllerCloud::RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                    int32_t timeoutMs) {
  if (!in || !out) return -1;
  // Held for the whole request, so list calls on this controller run one after another. The other
  // calls do not take this lock.
  std::lock_guard<std::mutex> g(m_listLock);
  return Run(std::make_shared<ResourceListRequest>(&m_processor, static_cast<stRESOURCE_LIST_PARAM*>(in), timeoutMs),
             out, error);
}

int32_t CWebDAVControllerCloud::RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                     int32_t timeoutMs) {
  if (!in || !out) return -1;
  // Takes the list parameter record, whereas RequestMessageFolderDomainLinkConfig takes the plain
  // stCOLLABO_DRIVE_PARAM; mixing them up compiles, because both arrive as void pointers.
  return Run(std::make_shared<MessageFolderGetListRequest>(
                 &m_processor, static_cast<stCOLLABO_DRIVE_LIST_PARAM*>(in), timeoutMs),
             out, error);
}

int32_t CWebDAVControllerCloud::RequestMessageFolderDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                                     int32_t timeoutMs) {
  if (!in || !out) return -1;
  return Run(std::make_shared<MessageFolderDomainLinkConfigRequest>(
                 &m_processor, static_cast<stCOLLABO_DRIVE_PARAM*>(in), timeoutMs),
             out, error);
}

int32_t CWebDAVControllerCloud::RequestGetActivityResource(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                           int32_t timeoutMs) {
  if (!in || !out) return -1;
  return Run(std::make_shared<GetActivityResourceRequest>(
                 &m_processor, static_cast<stACTIVITY_RESOURCE_PARAM*>(in), timeoutMs),
             out, error);
}

int32_t CWebDAVControllerCloud::RequestGetActivityList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t timeoutMs) {
  if (!in || !out) return -1;
  return Run(std::make_shared<GetActivityListRequest>(&m_processor, static_cast<stACTIVITY_LIST_PARAM*>(in),
                                                      timeoutMs),
             out, error);
}

// ---- error questions -------------------------------------------------------------------------------

int32_t CWebDAVControllerCloud::GetLastRequestType() {
  // 0 means there is no current request.
  auto request = m_processor.GetCurrentRequest();
  return request ? request->m_nRequestId : 0;
}

void CWebDAVControllerCloud::GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) {
  m_processor.GetErrorCodes(socketError, httpStatus, resultCode);
}

// 0 means no error. This is the same test the two-step calls above and below use between their
// steps, and it covers failures that leave the socket code at 0.
int32_t CWebDAVControllerCloud::GetLastErrorKind() {
  return static_cast<int32_t>(m_processor.GetErrorInfo().GetErrorKind());
}

int32_t CWebDAVControllerCloud::GetLastLinkErrorKind() { return m_processor.GetErrorInfo().GetLinkErrorKind(); }

// ---- file links --------------------------------------------------------------------------------------

int32_t CWebDAVControllerCloud::RequestCreateFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                                      int32_t linkFlags, int32_t validityPeriod,
                                                      stFILE_LINK_RESULT* result, int32_t timeoutMs) {
  if (!result) return -1;
  // The first field picks the action of the shared link request: 1 here, 0 in RequestGetFileLink,
  // 2 in RequestDeleteFileLink. The error record sits inside p and ends with it, so callers learn
  // of a failure from the return value and the error questions.
  stLINK_ACTION_PARAM p{1, resourceKey, path, linkFlags, validityPeriod, ZeroErrorRecord()};
  // Filled before the request runs, so key and path are set even when it fails.
  result->resourceKey = resourceKey;
  result->resourcePath = path;
  return Run(std::make_shared<ActionFileLinkRequest>(&m_processor, &p, timeoutMs), result, &p.errorInfo);
}

int32_t CWebDAVControllerCloud::RequestGetFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                                   stFILE_LINK_RESULT* result, int32_t timeoutMs) {
  if (!result) return -1;
  // Flags 0 and validity -1 fill the fields that only RequestCreateFileLink takes from its caller.
  stLINK_ACTION_PARAM p{0, resourceKey, path, 0, -1, ZeroErrorRecord()};
  result->resourceKey = resourceKey;
  result->resourcePath = path;
  return Run(std::make_shared<ActionFileLinkRequest>(&m_processor, &p, timeoutMs), result, &p.errorInfo);
}

int32_t CWebDAVControllerCloud::RequestDeleteFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                                      int32_t timeoutMs) {
  stLINK_ACTION_PARAM p{2, resourceKey, path, 0, -1, ZeroErrorRecord()};
  // An answer with a body is read like a link answer: into a record of that
  // type, then dropped.
  stFILE_LINK_RESULT discarded;
  return Run(std::make_shared<ActionFileLinkRequest>(&m_processor, &p, timeoutMs), &discarded, &p.errorInfo);
}

// ---- parallel upload ------------------------------------------------------------------------------------

int32_t CWebDAVControllerCloud::RequestParallelInit(ParallelFileInfo* info, stPARALLEL_INIT_RESULT* result,
                                                    stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!info || !result) return -1;
  // First step of two: the file description is copied into the record the upload check expects.
  // The key is UTF-8 in ParallelFileInfo and wide here, and the file id is converted the other way
  // on its return.
  stMOVE_PARAM check;
  check.parentFileId = Utf8ToWide(info->parentKey);
  check.fileName = info->fileName;
  check.modifiedTime = info->modifiedTime;
  check.fileSize = info->fileSize;
  check.overwrite = info->overwrite ? 1 : 0;
  stFILE_ACTION_RESULT answer;
  Run(std::make_shared<CheckUploadRequest>(&m_processor, &check, timeoutMs), &answer, error);
  // Stopping here leaves the database, info and result as this method found them, apart from what
  // the request itself wrote.
  if (m_processor.GetErrorInfo().GetErrorKind() != 0)
    return static_cast<int32_t>(m_processor.GetErrorInfo().GetSocketError());
  // A failed store does not stop the upload; a later reset then answers -980.
  m_database->InsertUploadURL(info->localPath, answer.uploadHost, answer.uploadPath);
  // The check's answer supplies the id and the address; the address goes into the caller's info
  // before the init request is built on that same record.
  result->fileId = WideToUtf8(answer.fileId);
  info->uploadHost = answer.uploadHost;
  info->uploadUrl = answer.uploadPath;
  return Run(std::make_shared<ParallelInitRequest>(&m_processor, info, timeoutMs), result, error);
}

int32_t CWebDAVControllerCloud::RequestParallelUpload(ParallelFileInfo* info, void* result,
                                                      stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!info) return -1;
  // Only info is checked; a null result is passed on as it is.
  return Run(std::make_shared<ParallelUploadRequest>(&m_processor, info, timeoutMs), result, error);
}

int32_t CWebDAVControllerCloud::RequestParallelComplete(ParallelFileInfo* info, void* result,
                                                        stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!info) return -1;
  int32_t code = Run(std::make_shared<ParallelCompleteRequest>(&m_processor, info, timeoutMs), result, error);
  // The stored address is dropped only after success. After a failed completion it stays, so
  // RequestParallelReset can still find it by local path.
  if (m_processor.GetErrorInfo().GetErrorKind() == 0) m_database->DeleteUploadURL(info->localPath);
  return code;
}

int32_t CWebDAVControllerCloud::RequestParallelReset(ParallelFileInfo* info, void* result,
                                                     stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!info) return -1;
  // The address comes from the store, under the local path, and not from what info held before.
  // Without an entry no request is sent.
  if (!m_database->GetUploadURLinfo(info->localPath, info->uploadHost, info->uploadUrl)) {
    // The codes of this call, not of the request run before it.
    m_processor.GetErrorInfo().Reset();
    // Must follow Reset, which would otherwise clear the code just set.
    m_processor.GetErrorInfo().SetSocketError(kSockErrNoCheckUploadUrl, "NoCheckUploadURL");
    return static_cast<int32_t>(kSockErrNoCheckUploadUrl);
  }
  int32_t code = Run(std::make_shared<ParallelRestRequest>(&m_processor, info, timeoutMs), result, error);
  // A failed reset normally keeps the entry, so it can be tried again; forgetAddress removes it
  // whatever the outcome. The returned code is still that of the request, since the result of the
  // delete is not looked at.
  if (m_processor.GetErrorInfo().GetErrorKind() == 0 || info->forgetAddress)
    m_database->DeleteUploadURL(info->localPath);
  return code;
}
