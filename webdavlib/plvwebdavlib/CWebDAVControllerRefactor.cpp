// The command-API implementation of the controller.
#include "CWebDAVControllerRefactor.h"

#include "HttpCommandGenerator.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "ProcessValues.h"

namespace {

// The trailing equals sign is part of the search text, so UpdateCookie finds the start of a name
// and value pair and not just the bare name. The text is 11 characters long, which also means the
// old pair cut out there can never be empty.
constexpr const char16_t kSessionCookie[] = u"OLBRIX_SES=";
// The socket executor's wait for an upload's answers, whatever the caller asks.
constexpr int32_t kUploadWaitMs = 20000;

// A trace scope costs a test of the trace switch while the trace is off.
std::u16string BeginTrace(const char16_t* name) {
  // The method name fills the format's placeholder. The returned string is the handle of the scope
  // and has to be given back to PerformanceLog::EndScope once the work is done.
  return PerformanceLog::BeginScope(u"CWebDAVControllerRefactor::%s", name);
}

}  // namespace

CWebDAVControllerRefactor::CWebDAVControllerRefactor() {
  // Both executors receive a pointer to this object while it is still being built. They are
  // members, so they end with the controller, and until then it has to stay at this address.
  m_httpWrapper.SetController(this);
  m_socketWrapper.SetController(this);
}

CWebDAVControllerRefactor::~CWebDAVControllerRefactor() {
  {
    // Taking the lock makes the release wait for a command still running on another thread. The
    // inner block ends before m_commandLock is taken, so the two locks are not held together here.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_socketWrapper.Release();
  }
  std::lock_guard<std::mutex> g(m_commandLock);
  m_lastCommand.reset();
  // The members go in reverse order: the socket executor, then the HTTP one.
}

// Shared frame of the command slots: it opens the trace scope if asked, runs the callable under
// m_lock and hands its code back unchanged. One command runs at a time per controller, because the
// lock is held for the whole run, including any wait for the server. The lock is recursive, so a
// call made from inside a run on the same thread gets through instead of deadlocking.
template <class Run>
int32_t CWebDAVControllerRefactor::RunLocked(const char16_t* name, bool trace, Run&& run) {
  std::u16string scope;
  // The scope opens before the lock is taken, so the traced time includes waiting for another
  // command to finish. With trace false the string stays empty and EndScope is not called either.
  if (trace) scope = BeginTrace(name);
  int32_t code;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    code = run();
  }
  // The scope is closed after the lock has been released, so the trace output does not hold up the
  // next command.
  if (trace) PerformanceLog::EndScope(std::move(scope));
  return code;
}

// ---- session -------------------------------------------------------------------------------------

int32_t CWebDAVControllerRefactor::InitWebDAV(IWebDAVCallback* callback, uint64_t context, int32_t moduleKind) {
  // Answers 1 on success and 0 when the socket cannot be set up. In that failure case the callback
  // pointer is left as it was. The controller does not own the callback and nothing here deletes
  // it.
  return RunLocked(u"InitWebDAV", true, [&] {
    // The context is stored before the callback because RaiseCallbackEvent reads the callback
    // first and the context second. A thread that already sees the new callback therefore also
    // finds its context.
    m_callbackContext.store(context);
    if (!m_socketWrapper.InitSocket(moduleKind)) return 0;
    m_callback.store(callback);
    return 1;
  });
}

void CWebDAVControllerRefactor::UninitWebDAV() {
  // Waits for a running command to end before the socket executor is released under it. The HTTP
  // executor is not touched.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_socketWrapper.Release();
}

int32_t CWebDAVControllerRefactor::ConnectServer(const char16_t* host, const char16_t* second, int32_t attempts,
                                                 int32_t mark, int32_t, int32_t, int32_t, int32_t) {
  return RunLocked(u"ConnectServer", true, [&] {
    // Both strings must be non-null or the answer is 0 without a connection attempt. The second
    // one is only tested here and goes no further, and the last four numbers are ignored.
    if (!host || !second) return 0;
    return m_socketWrapper.ConnectServer(host, attempts, mark);
  });
}

void CWebDAVControllerRefactor::DisconnectServer() {
  // This call does not go through RunLocked and takes no m_lock, so it reaches the socket executor
  // at once even while a command on another thread is holding the lock.
  std::u16string scope = BeginTrace(u"DisconnectServer");
  m_socketWrapper.DisconnectServer();
  PerformanceLog::EndScope(std::move(scope));
}

int32_t CWebDAVControllerRefactor::IsConnected() {
  // Because of this lock the question waits until a running command has finished. HasSocketSession
  // asks the socket executor without it.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_socketWrapper.IsConnected() ? 1 : 0;
}

int32_t CWebDAVControllerRefactor::AppendServiceType(const char* text) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A null text is passed on as an empty string, so the executor always receives a valid pointer.
  return m_socketWrapper.AppendServiceType(text ? text : "");
}

// ---- command slots ---------------------------------------------------------------------------------

int32_t CWebDAVControllerRefactor::RequestUserInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestUserInfo", true, [&] { return m_httpWrapper.RunUserInfo(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestKickoutSession(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                         int32_t value) {
  return RunLocked(u"RequestKickoutSession", true, [&] {
    // The slots take untyped pointers, and this cast checks nothing. The caller must pass exactly
    // the record type named in the slot it calls, and the same holds for the casts in the slots
    // below.
    return m_httpWrapper.RunKickoutSession(static_cast<stKICKOUT_SESSION_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestDiskSpace(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  // The input here is a plain pointer to a 32-bit integer, not a record.
  return RunLocked(u"RequestDiskSpace", true,
                   [&] { return m_httpWrapper.RunDiskSpace(static_cast<const int32_t*>(in), out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestGetFileSize(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                      int32_t value) {
  return RunLocked(u"RequestGetFileSize", true, [&] {
    // The socket slots see the output only as stRESULT_HEADER. A cast from void* does not adjust
    // the address, so a larger result record must begin with that header.
    return m_socketWrapper.RunGetFileSize(static_cast<stFILE_SIZE_PARAM*>(in), static_cast<stRESULT_HEADER*>(out),
                                          error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestProperty(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) {
  // Served by the REST implementation.
  return RunLocked(u"RequestProperty", true, [] { return -1; });
}

int32_t CWebDAVControllerRefactor::RequestCreateFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t value) {
  return RunLocked(u"RequestCreateFolder", true, [&] {
    return m_socketWrapper.RunCreateFolder(static_cast<stCREATE_FOLDER_PARAM*>(in),
                                           static_cast<stRESULT_HEADER*>(out), error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestMove", true, [&] {
    return m_socketWrapper.RunMove(static_cast<stMOVE_PARAM*>(in), static_cast<stRESULT_HEADER*>(out), error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestDelete(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestDelete", true, [&] {
    // A delete takes the same input record type as a move and an upload.
    return m_socketWrapper.RunDelete(static_cast<stMOVE_PARAM*>(in), static_cast<stRESULT_HEADER*>(out), error,
                                     value);
  });
}

int32_t CWebDAVControllerRefactor::RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void*, int32_t) {
  return RunLocked(u"RequestUpload", true, [&] {
    // The caller's timeout is dropped in favour of the fixed 20 seconds. m_lock is held for the
    // whole upload, so other locked calls on this controller wait behind it.
    return m_socketWrapper.RunUpload(static_cast<stMOVE_PARAM*>(in), static_cast<stRESULT_HEADER*>(out), error,
                                     kUploadWaitMs);
  });
}

int32_t CWebDAVControllerRefactor::RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestDownload", true, [&] {
    // The input record is stDOWNLOAD_PARAM here, whereas the REST controller expects stMOVE_PARAM
    // in the same slot. A caller holding only the base class must know which implementation it has
    // before it fills the record.
    return m_httpWrapper.RunDownload(static_cast<stDOWNLOAD_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestLockFile(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  // Runs under the lock like the others but leaves no trace scope, as do the remaining slots that
  // pass false.
  return RunLocked(u"RequestLockFile", false, [&] {
    return m_httpWrapper.RunLockFile(static_cast<stLEGACY_KEY_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestLockFileInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t value) {
  return RunLocked(u"RequestLockFileInfo", false, [&] {
    return m_httpWrapper.RunLockFileInfo(static_cast<stLEGACY_KEY_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGetLoginList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t value) {
  return RunLocked(u"RequestGetLoginList", true, [&] { return m_httpWrapper.RunGetLoginList(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestDoKickout(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestDoKickout", true, [&] {
    return m_httpWrapper.RunDoKickout(static_cast<stDO_KICKOUT_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGetSyncUpdateList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                            int32_t value) {
  return RunLocked(u"RequestGetSyncUpdateList", true, [&] {
    return m_httpWrapper.RunGetSyncUpdateList(static_cast<stSYNC_UPDATE_LIST_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGetServerTime(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                        int32_t value) {
  return RunLocked(u"RequestGetServerTime", true,
                   [&] { return m_httpWrapper.RunGetServerTime(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestCheckParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                              int32_t value) {
  return RunLocked(u"RequestCheckParallelUpload", true, [&] {
    // The three parallel upload slots each take their own input record and lock the controller
    // only for their own call. Another thread's command can therefore run between the check, the
    // parts and the release.
    return m_socketWrapper.RunCheckParallelUpload(static_cast<stPARALLEL_CHECK_PARAM*>(in),
                                                  static_cast<stRESULT_HEADER*>(out), error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestDoParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                           int32_t value) {
  return RunLocked(u"RequestDoParallelUpload", true, [&] {
    return m_socketWrapper.RunDoParallelUpload(static_cast<stPARALLEL_PART_PARAM*>(in),
                                               static_cast<stRESULT_HEADER*>(out), error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestParallelUploadRelease(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                                int32_t value) {
  return RunLocked(u"RequestParallelUploadRelease", true, [&] {
    return m_socketWrapper.RunParallelUploadRelease(static_cast<stPARALLEL_RELEASE_PARAM*>(in),
                                                    static_cast<stRESULT_HEADER*>(out), error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestShareTakerGetFolderList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                                  int32_t value) {
  return RunLocked(u"RequestShareTakerGetFolderList", true, [&] {
    return m_httpWrapper.RunShareTakerGetFolderList(static_cast<stSHARED_FOLDER_LIST_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestResourceList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) {
  // Served by the REST implementation: the lock is only taken and released.
  return RunLocked(u"RequestResourceList", true, [] { return 0; });
}

int32_t CWebDAVControllerRefactor::RequestCopyFileShared(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                         int32_t value) {
  return RunLocked(u"RequestCopyFileShared", true, [&] {
    return m_httpWrapper.RunCopyFileShared(static_cast<stCOPY_FILE_SHARED_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGetFileLegacyInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                            int32_t value) {
  return RunLocked(u"RequestGetFileLegacyInfo", false, [&] {
    return m_httpWrapper.RunGetFileLegacyInfo(static_cast<stLEGACY_KEY_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                        int32_t value) {
  return RunLocked(u"RequestOlbrixGetList", true,
                   [&] { return m_httpWrapper.RunOlbrixGetList(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestCompanyGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                         int32_t value) {
  return RunLocked(u"RequestCompanyGetList", true,
                   [&] { return m_httpWrapper.RunCompanyGetList(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestGetAllFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t value) {
  return RunLocked(u"RequestGetAllFolder", false, [&] {
    return m_httpWrapper.RunGetAllFolder(static_cast<stGET_ALL_FOLDER_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGetAllFileList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                         int32_t value) {
  return RunLocked(u"RequestGetAllFileList", false, [&] {
    return m_httpWrapper.RunGetAllFileList(static_cast<stGET_ALL_FILE_LIST_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                           int32_t value) {
  return RunLocked(u"RequestDomainLinkConfig", true,
                   [&] { return m_httpWrapper.RunDomainLinkConfig(in, out, error, value); });
}

int32_t CWebDAVControllerRefactor::RequestSharedDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                                 int32_t value) {
  return RunLocked(u"RequestSharedDomainLinkConfig", true, [&] {
    return m_httpWrapper.RunSharedDomainLinkConfig(static_cast<stLEGACY_KEY_PARAM*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestGroupDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                                int32_t value) {
  return RunLocked(u"RequestGroupDomainLinkConfig", true, [&] {
    // The input is a UTF-16 std::u16string object, not a character pointer. RequestAclCheck
    // differs again and reads a narrow std::string.
    return m_httpWrapper.RunGroupDomainLinkConfig(static_cast<const std::u16string*>(in), out, error, value);
  });
}

int32_t CWebDAVControllerRefactor::RequestAclCheck(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
  return RunLocked(u"RequestAclCheck", true, [&] {
    return m_httpWrapper.RunAclCheck(static_cast<const std::string*>(in), out, error, value);
  });
}

// ---- last run, cancel, session facts ----------------------------------------------------------------

void CWebDAVControllerRefactor::SetCurrentCommand(std::shared_ptr<HttpCommandGenerator> command) {
  // Declared ahead of the guard on purpose: locals are destroyed in reverse order, so the mutex is
  // unlocked first and the old command is dropped afterwards. If the old command's destructor ran
  // under the lock and asked for GetLastRequestType, it would deadlock, since this mutex is not
  // recursive.
  std::shared_ptr<HttpCommandGenerator> previous;
  std::lock_guard<std::mutex> g(m_commandLock);
  previous.swap(m_lastCommand);  // released after the lock
  m_lastCommand = std::move(command);
}

void CWebDAVControllerRefactor::SetLastErrorCodes(int32_t socketError, int32_t httpStatus, int32_t resultCode) {
  m_lastSocketError.store(socketError);
  // The status and result code are kept unsigned and cast back when read, so negative values
  // survive: -1 is stored as 4294967295 and GetLastErrorCodes returns -1 again.
  m_lastHttpStatus.store(static_cast<uint32_t>(httpStatus));
  m_lastResultCode.store(static_cast<uint32_t>(resultCode));
}

int32_t CWebDAVControllerRefactor::GetLastRequestType() {
  // Uses the small command lock instead of m_lock, so the question is answered while a command is
  // still running. Without a recorded command the type is 0.
  std::lock_guard<std::mutex> g(m_commandLock);
  return m_lastCommand ? m_lastCommand->GetCommandType() : 0;
}

void CWebDAVControllerRefactor::GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) {
  // The three values are loaded one by one without a lock. They are sure to belong to the same run
  // only when they are read after that run has ended and before the next one starts.
  socketError = m_lastSocketError.load();
  httpStatus = static_cast<int32_t>(m_lastHttpStatus.load());
  resultCode = static_cast<int32_t>(m_lastResultCode.load());
}

// Must not take m_lock: the running command holds it until it returns, so a cancel that waited for
// it would arrive only after the work was over. It stops the HTTP executor's work and does not
// address the socket executor.
void CWebDAVControllerRefactor::CancelRequest() { m_httpWrapper.StopAll(); }

void CWebDAVControllerRefactor::SetNoProgress(int32_t flag) { m_httpWrapper.SetNoProgress(flag != 0); }

bool CWebDAVControllerRefactor::HasSocketSession() { return m_socketWrapper.HasSession(); }

void CWebDAVControllerRefactor::CheckLocalAddressChanged(bool& changed) {
  // The answer is preset because the executor receives it by reference, so true stands unless the
  // executor overwrites it.
  changed = true;  // also without a socket
  m_socketWrapper.CheckLocalAddressChanged(changed);
}

std::string CWebDAVControllerRefactor::GetLocalAddress() { return m_socketWrapper.GetLocalAddress(); }

// ---- host callback ---------------------------------------------------------------------------------

int32_t CWebDAVControllerRefactor::RaiseCallbackEvent(int32_t code) {
  // The pointer is loaded once, so the null test and the call use the same callback even if
  // InitWebDAV replaces it meanwhile. Without a callback the event is dropped, and the answer is 0
  // either way.
  if (IWebDAVCallback* callback = m_callback.load()) {
    // The host gets the address of this local copy, so anything it writes there is discarded and
    // the pointer is valid only during the call.
    int32_t value = code;
    callback->OnRequestError(m_callbackContext.load(), &value);
  }
  return 0;
}

// Swaps the session pair inside the stored cookie text and tells the host. With "A=1;
// OLBRIX_SES=old; B=2" stored and "OLBRIX_SES=new; Path=/" coming in, the new pair is
// "OLBRIX_SES=new", the old one is found at 5 and ends at 19, and the text becomes "A=1;
// OLBRIX_SES=new; B=2". The return value is 0 on every path, so it does not tell whether anything
// changed.
int32_t CWebDAVControllerRefactor::UpdateCookie(const std::u16string& cookie) {
  // Only the part before the first semicolon is kept, which drops attributes such as the path.
  // Without a semicolon the whole text is taken.
  const std::u16string pair = cookie.substr(0, cookie.find(u';'));
  IWebDAVCallback* callback = m_callback.load();
  // Without a host callback the stored cookie is not updated either.
  if (!callback) return 0;
  std::u16string text = GetCookie();
  const size_t at = text.find(kSessionCookie);
  // A stored text without a session pair is left alone: the new pair is not appended.
  if (at == std::u16string::npos) return 0;
  const size_t end = text.find(u';', at);
  // When the session pair is the last one there is no closing semicolon, and the rest of the text
  // is taken.
  const std::u16string old = text.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
  // The values never reach the log: the lines carry only their markers.
  if (old == pair) {
    WriteLog(LogCategoryGeneral, LogLevelInfo,
             u"[COOKIE_SES]Cookie not change  old is =>[COOKIE_SES]Cookie update is =>", 3);
    return 0;
  }
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"[COOKIE_SES]Cookie old is =>[COOKIE_SES]Cookie Change to  =>", 3);
  // The search resumes behind the inserted pair. If it resumed at the same place, a new pair that
  // contains the old one, such as "OLBRIX_SES=ab" replacing "OLBRIX_SES=a", would match again and
  // the loop would never end.
  for (size_t pos = text.find(old); pos != std::u16string::npos; pos = text.find(old, pos + pair.size()))
    text.replace(pos, old.size(), pair);
  SetCookie(text);
  // The new text is stored before the host hears of it. The pointer refers to a local string, so
  // the host has to copy the text if it needs it after the call returns.
  callback->OnRequestNotice(text.c_str());
  return 0;
}
