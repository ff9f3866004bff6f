// The server API controller: routing of every call to the legacy or the REST
// implementation.
#include "CWebDAVController.h"

#include "TextConvert.h"

// Both implementations exist from the start, so the forwarding methods use them without a null
// check.
CWebDAVController::CWebDAVController()
    : m_pLegacy(std::make_unique<CWebDAVControllerRefactor>()),
      m_pRest(std::make_unique<CWebDAVControllerCloud>()),
      m_pRootList(std::make_unique<RootCathiListHandlerImp>()) {}

// Releases the parts in a fixed order, legacy, REST, root list, instead of leaving it to the order
// in which the members are declared.
CWebDAVController::~CWebDAVController() {
  m_pLegacy.reset();
  m_pRest.reset();
  m_pRootList.reset();
}

// Callback, context and module kind go to the legacy side alone; nothing is passed to the REST
// side here.
int32_t CWebDAVController::InitWebDAV(IWebDAVCallback* callback, uint64_t context, int32_t moduleKind) {
  return m_pLegacy->InitWebDAV(callback, context, moduleKind);
}

// Hands the cookie to the legacy implementation only. SetCookie() at the end of the file is a
// separate way that sets the process-wide value, and neither calls the other.
int32_t CWebDAVController::UpdateCookie(const std::u16string& cookie) { return m_pLegacy->UpdateCookie(cookie); }

// ---- legacy only --------------------------------------------------------------------------------

void CWebDAVController::SetUserData(void* data) { m_pLegacy->SetUserData(data); }
void* CWebDAVController::GetUserData() { return m_pLegacy->GetUserData(); }
void CWebDAVController::SetWebDAVCallback(IWebDAVCallback* callback) { m_pLegacy->SetWebDAVCallback(callback); }

// The last six parameters share one type, so the compiler does not notice two that are swapped;
// keep the order the same here and in the legacy class.
int32_t CWebDAVController::ConnectServer(const char16_t* host, const char16_t* second, int32_t attempts, int32_t mark,
                                         int32_t value1, int32_t value2, int32_t value3, int32_t value4) {
  return m_pLegacy->ConnectServer(host, second, attempts, mark, value1, value2, value3, value4);
}

// Tells the state of the legacy side only, whichever side served the last request.
int32_t CWebDAVController::IsConnected() { return m_pLegacy->IsConnected(); }
int32_t CWebDAVController::AppendServiceType(const char* text) { return m_pLegacy->AppendServiceType(text); }
int32_t CWebDAVController::GetLastRequestType() { return m_pLegacy->GetLastRequestType(); }
void CWebDAVController::SetNoProgress(int32_t flag) { m_pLegacy->SetNoProgress(flag); }
bool CWebDAVController::HasSocketSession() { return m_pLegacy->HasSocketSession(); }
// The caller's variable is passed on by reference and is not set here, so its value afterwards is
// up to the legacy implementation.
void CWebDAVController::CheckLocalAddressChanged(bool& changed) { m_pLegacy->CheckLocalAddressChanged(changed); }
std::string CWebDAVController::GetLocalAddress() { return m_pLegacy->GetLocalAddress(); }

// ---- both, the last routed, REST always -----------------------------------------------------------

void CWebDAVController::UninitWebDAV() {
  // Both sides are shut down whatever the last route was, the legacy one first.
  m_pLegacy->UninitWebDAV();
  m_pRest->UninitWebDAV();
}

void CWebDAVController::DisconnectServer() {
  m_pLegacy->DisconnectServer();
  m_pRest->DisconnectServer();
}

void CWebDAVController::GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) {
  // The codes come from one side only, the one LastRouted() picks. Read them before making another
  // request, which may change the side that answers.
  LastRouted()->GetLastErrorCodes(socketError, httpStatus, resultCode);
}

// Reaches only the side LastRouted() picks; a request running on the other one is not cancelled by
// this call.
void CWebDAVController::CancelRequest() { LastRouted()->CancelRequest(); }

void CWebDAVController::GetLastErrorTexts(std::u16string& httpText, std::u16string& resultText) {
  // Cleared before the route is looked at, so the caller gets empty texts, not old ones, when the
  // legacy side was used.
  httpText.clear();
  resultText.clear();
  // Only the REST side supplies texts; for a legacy request the codes from GetLastErrorCodes() are
  // what there is.
  if (m_bRouteLegacy.load()) return;
  const RequestErrorInfo& info = m_pRest->GetProcessor().GetErrorInfo();
  httpText = Utf8ToWide(info.GetHttpText());
  // The result message wins, and the server's error text fills in when that is empty: an empty
  // message with the error text "denied" gives "denied". Both are kept as UTF-8 and converted
  // here.
  resultText = Utf8ToWide(info.GetResultMessage().empty() ? info.GetServerErrorText() : info.GetResultMessage());
}

// Goes to the REST side only, whatever the last route was; DisconnectServer() is the call that
// reaches both.
void CWebDAVController::StopForGood() { m_pRest->StopForGood(); }

// Asks the REST side directly, so after a legacy request the answer does not describe that
// request.
int32_t CWebDAVController::GetLastErrorKind() { return m_pRest->GetLastErrorKind(); }

// ---- legacy server calls --------------------------------------------------------------------------

int32_t CWebDAVController::RequestUserInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  // The in and out pointers carry no type, here and in the calls below. They are handed on
  // unchecked, so the caller must pass the structures that the legacy method of the same name
  // expects; the compiler cannot catch a wrong one.
  return ToLegacy()->RequestUserInfo(in, out, error, value);
}

int32_t CWebDAVController::RequestKickoutSession(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestKickoutSession(in, out, error, value);
}

int32_t CWebDAVController::RequestDiskSpace(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestDiskSpace(in, out, error, value);
}

int32_t CWebDAVController::RequestGetFileSize(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetFileSize(in, out, error, value);
}

int32_t CWebDAVController::RequestCreateFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestCreateFolder(in, out, error, value);
}

int32_t CWebDAVController::RequestDelete(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestDelete(in, out, error, value);
}

int32_t CWebDAVController::RequestLockFile(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestLockFile(in, out, error, value);
}

int32_t CWebDAVController::RequestLockFileInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestLockFileInfo(in, out, error, value);
}

int32_t CWebDAVController::RequestGetLoginList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetLoginList(in, out, error, value);
}

int32_t CWebDAVController::RequestDoKickout(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestDoKickout(in, out, error, value);
}

int32_t CWebDAVController::RequestGetSyncUpdateList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetSyncUpdateList(in, out, error, value);
}

int32_t CWebDAVController::RequestGetServerTime(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetServerTime(in, out, error, value);
}

int32_t CWebDAVController::RequestCheckParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  // This call, RequestDoParallelUpload and RequestParallelUploadRelease stay on the legacy side.
  // The four REST calls that take a ParallelFileInfo are a separate set, so an upload should keep
  // to one of the two.
  return ToLegacy()->RequestCheckParallelUpload(in, out, error, value);
}

int32_t CWebDAVController::RequestDoParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestDoParallelUpload(in, out, error, value);
}

int32_t CWebDAVController::RequestParallelUploadRelease(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestParallelUploadRelease(in, out, error, value);
}

int32_t CWebDAVController::RequestShareTakerGetFolderList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestShareTakerGetFolderList(in, out, error, value);
}

int32_t CWebDAVController::RequestCopyFileShared(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestCopyFileShared(in, out, error, value);
}

int32_t CWebDAVController::RequestGetFileLegacyInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetFileLegacyInfo(in, out, error, value);
}

int32_t CWebDAVController::RequestCompanyGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestCompanyGetList(in, out, error, value);
}

int32_t CWebDAVController::RequestGetAllFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetAllFolder(in, out, error, value);
}

int32_t CWebDAVController::RequestGetAllFileList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGetAllFileList(in, out, error, value);
}

int32_t CWebDAVController::RequestDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestDomainLinkConfig(in, out, error, value);
}

int32_t CWebDAVController::RequestSharedDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestSharedDomainLinkConfig(in, out, error, value);
}

int32_t CWebDAVController::RequestGroupDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return ToLegacy()->RequestGroupDomainLinkConfig(in, out, error, value);
}

int32_t CWebDAVController::RequestAclCheck(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  // The last argument is passed on as a plain value, as in all the legacy calls; in the REST calls
  // below, the last argument is a timeout in milliseconds.
  return ToLegacy()->RequestAclCheck(in, out, error, value);
}

// ---- REST server calls ------------------------------------------------------------------------------

int32_t CWebDAVController::RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  // From here on requests go through ToRest(). The untyped pointers are again passed on unchecked,
  // and the implementation's result is returned unchanged.
  return ToRest()->RequestProperty(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestMove(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestDownload(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestResourceList(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestOlbrixGetList(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestMessageFolderDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestMessageFolderDomainLinkConfig(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestGetActivityResource(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestGetActivityResource(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestGetActivityList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  return ToRest()->RequestGetActivityList(in, out, error, timeoutMs);
}

int32_t CWebDAVController::RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void* unused,
                                         int32_t timeoutMs) {
  // Unlike the other calls with untyped in and out pointers, this one has an extra pointer before
  // the timeout. It is still passed on, so both signatures have to change together.
  return ToRest()->RequestUpload(in, out, error, unused, timeoutMs);
}

int32_t CWebDAVController::RequestCreateFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                                 int32_t linkFlags, int32_t validityPeriod,
                                                 stFILE_LINK_RESULT* result, int32_t timeoutMs) {
  // resourceKey and path have the same type, as do linkFlags and validityPeriod. Swapped arguments
  // would compile, so check the order when changing any of the three link calls.
  return ToRest()->RequestCreateFileLink(resourceKey, path, linkFlags, validityPeriod, result, timeoutMs);
}

int32_t CWebDAVController::RequestGetFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                              stFILE_LINK_RESULT* result, int32_t timeoutMs) {
  return ToRest()->RequestGetFileLink(resourceKey, path, result, timeoutMs);
}

int32_t CWebDAVController::RequestDeleteFileLink(const std::u16string& resourceKey, const std::u16string& path,
                                                 int32_t timeoutMs) {
  // There is no result structure here; the caller learns the outcome from the return value and can
  // ask GetLastLinkErrorKind() for more.
  return ToRest()->RequestDeleteFileLink(resourceKey, path, timeoutMs);
}

// Goes through ToRest() like the link requests themselves, while GetLastErrorKind() uses m_pRest
// directly.
int32_t CWebDAVController::GetLastLinkErrorKind() { return ToRest()->GetLastLinkErrorKind(); }

int32_t CWebDAVController::RequestParallelInit(ParallelFileInfo* info, stPARALLEL_INIT_RESULT* result,
                                               stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  // The same kind of ParallelFileInfo goes into all four parallel calls. It is passed by non-const
  // pointer, so the implementation may change it, and the caller still owns it. Only this call has
  // a typed result.
  return ToRest()->RequestParallelInit(info, result, error, timeoutMs);
}

int32_t CWebDAVController::RequestParallelUpload(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error,
                                                 int32_t timeoutMs) {
  return ToRest()->RequestParallelUpload(info, result, error, timeoutMs);
}

int32_t CWebDAVController::RequestParallelComplete(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error,
                                                   int32_t timeoutMs) {
  return ToRest()->RequestParallelComplete(info, result, error, timeoutMs);
}

int32_t CWebDAVController::RequestParallelReset(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error,
                                                int32_t timeoutMs) {
  return ToRest()->RequestParallelReset(info, result, error, timeoutMs);
}

// ---- process-wide values ------------------------------------------------------------------------------

std::u16string CWebDAVController::GetCookie() { return ::GetCookie(); }
// Changes the process-wide value and does not tell the legacy implementation, which UpdateCookie()
// does.
void CWebDAVController::SetCookie(const std::u16string& cookie) { ::SetCookie(cookie); }
const char* CWebDAVController::GetProcessUniqueKey() { return ::GetProcessUniqueKey(); }
