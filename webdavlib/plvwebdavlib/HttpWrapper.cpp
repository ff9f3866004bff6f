// The HTTP path of the older command API.
#include "HttpWrapper.h"

#include "AppServices.h"
#include "CWebDAVControllerRefactor.h"
#include "LegacyServices.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "ServerRecordLogger.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/text.h"

namespace {

// Closes the performance-trace scope on every way out.
class TraceScope {
 public:
  // The text BeginScope returns is kept and handed back by the destructor, so the scope is closed
  // with the value it was opened with, on the early returns too. Use it as a plain local: a copy
  // would close the scope a second time.
  explicit TraceScope(int32_t type)
      : m_text(PerformanceLog::BeginScope(u"%s_%d", u"HttpWrapper::_ProcessProtocolbyHttp", type)) {}
  ~TraceScope() { PerformanceLog::EndScope(m_text); }

 private:
  std::u16string m_text;
};

// Reads the code through the header at the front of the record. A null record and the record of
// the ACL check, which has no such header, both give 0, so a 0 from here does not prove that the
// server reported success.
int32_t ResultCodeOf(int32_t type, void* result) {
  if (!result || type == cmdAclCheck) return 0;
  return static_cast<stRESULT_HEADER*>(result)->code;
}

}  // namespace

HttpWrapper::HttpWrapper() = default;
HttpWrapper::~HttpWrapper() = default;

// All three readers are cancelled because nothing records which of them is busy. A stopped
// exchange ends with kHttpStatusCancelled, and that status keeps ProcessProtocolbyHttp from
// sending it again.
void HttpWrapper::StopAll() {
  // CHttpRead::Connect clears a reader's stop flag, so a cancel ends the
  // transfers running now and not the next exchange of the same reader.
  m_general.Cancel();
  m_transfer.Cancel();
  m_list.Cancel();
}

void HttpWrapper::SetNoProgress(bool flag) {
  m_general.SetProgressDisabled(flag);
  m_transfer.SetProgressDisabled(flag);
  m_list.SetProgressDisabled(flag);
}

// The result code is kept here even without a controller, because _ProcessProtocolbyHttp reads
// m_nLastResultCode afterwards to detect a closed session.
void HttpWrapper::SetLastError(int32_t kind, int32_t httpStatus, int32_t resultCode) {
  if (m_pController) m_pController->SetLastErrorCodes(kind, httpStatus, resultCode);
  m_nLastResultCode = resultCode;
}

// Answers 0 when the reply was interpreted, -997 when the exchange went through but its reply had
// no body or was refused, and -1 when no exchange was completed. ProcessProtocolbyHttp repeats
// only -1, so keep the three apart. keepConnection matters for the list reader and for downloads
// that start past 0; the general reader goes by m_bFreshTry instead.
int32_t HttpWrapper::_ProcessProtocolbyHttp(const std::shared_ptr<HttpCommandGenerator>& command, void* params,
                                            void* result, stWEBDAV_ERROR_INFO* error, int32_t /*timeoutMs*/,
                                            bool keepConnection) {
  if (!command) return -1;
  // Cleared for each exchange, or a cancel of an earlier one would suppress the retry of this one.
  m_bLastCancelled = false;
  if (m_pController) m_pController->SetCurrentCommand(command);
  const int32_t type = command->GetCommandType();
  const bool storageGroup = IsStorageHostType(type);
  const std::u16string host = command->GetHost();
  TraceScope trace(type);

  CHttpRead* reader = &m_general;
  // The general reader keeps its easy handle, and with it a connection to
  // each host it spoke to (TLS set up once, as the REST transport keeps its
  // own); the second try of a retried exchange starts on a new handle, as the
  // list reader's does. libcurl checks a kept connection before it reuses it.
  bool keep = !m_bFreshTry;
  if (type == cmdDownload) {
    auto* p = static_cast<stDOWNLOAD_PARAM*>(params);
    // This test also covers the second cast of params further down, where the range is read
    // without another check.
    if (!p) return -1;
    reader = &m_transfer;
    // A download from offset 0 never asks for a kept connection. With rangeStart 4096 the first
    // try passes true and the retry false.
    keep = p->rangeStart != 0 ? keepConnection : false;
  } else if (type == cmdShareTakerGetFolderList || type == cmdOlbrixGetList || type == cmdCompanyGetList) {
    reader = &m_list;
    // For these list types the caller's flag alone decides: true on the first of two tries, false
    // on the second and for a single try.
    keep = keepConnection;
  }

  reader->SetKeepConnection(keep);
  if (!reader->Connect(nullptr, host, 443)) {
    // No reply has been read yet, so the code recorded is the one the record held on entry.
    // Callers therefore need to initialise the header before the call.
    SetLastError(-1, reader->GetStatusCode(), ResultCodeOf(type, result));
    return -1;
  }
  const std::string path = command->MakePath();
  reader->SetRequestPath(path);
  reader->SetHeader(u"HalvoSvcType", u"QTV/HVO-AXADDON Ver 0.1|" + Utf8ToWide(GetProcessUniqueKey()));
  std::u16string unique = GetUniqueKey();
  if (!unique.empty()) reader->SetHeader(u"UniqueKey", unique);
  std::u16string cookie = GetCookie();
  // The cookie is fetched anew for each exchange, so a retry sends the value current at that
  // moment and not the one the first try used.
  reader->SetHttpRequestCookie(cookie.c_str());

  bool sent = false;
  if (type == cmdDownload) {
    auto* p = static_cast<stDOWNLOAD_PARAM*>(params);
    reader->SetHeader(u"Range", Utf8ToWide(std::to_string(p->rangeStart) + "-" + std::to_string(p->rangeEnd)));
    sent = reader->SendRequest(2, nullptr, true);
  } else if (type == cmdGetAllFileList) {
    // The body can be built only by this class, so the type number is not relied on alone: a
    // command of another class posts an empty body.
    auto* list = dynamic_cast<WdGetAllFileList*>(command.get());
    std::string body = list ? list->FormBody() : std::string();
    // The reader gets a bare pointer. The string lives to the end of this block and so outlasts
    // the send below.
    reader->SetPostData(body.c_str());
    sent = reader->SendRequestWithRetry(2, nullptr, true);
  } else {
    if (type == cmdGetAllFolder)
      ServerRecordLogger::Instance().AppendFileCount(u"GetAllFolderList URL:" + Utf8ToWide(path) + u"\r\n");
    sent = reader->SendRequestWithRetry(2, nullptr, true);
  }

  // Done before the test of sent, so a failed exchange can still update the stored local address.
  // An empty answer leaves the stored one alone.
  if (type != cmdAclCheck) {
    std::string local;
    if (reader->GetLocalIp(local) && !local.empty()) SetLocalIpAddress(Utf8ToWide(local));
  }

  if (!sent) {
    // The return value is -1 for a cancel and for a network failure alike; this flag is what lets
    // ProcessProtocolbyHttp tell them apart.
    m_bLastCancelled = reader->GetStatusCode() == kHttpStatusCancelled;
    SetLastError(-1, reader->GetStatusCode(), ResultCodeOf(type, result));
    CVeskLogger::GetInstance().SendText(
        plat::WFormat(u"CWebDAVController::_ProcessProtocolbyHttp request error action= %s, http error code=%ul",
                      Utf8ToWide(path).c_str(), static_cast<uint32_t>(reader->GetStatusCode())),
        3, 1);
    return -1;
  }

  // Both start as refused and become 0 only when the reply is interpreted. As -997 is not -1, a
  // request the server has already answered is not sent a second time.
  int32_t answer = -997;
  int32_t kind = -997;
  const char* body = reader->GetResponseBody();
  if (body) {
    const int32_t length = static_cast<int32_t>(reader->GetResponse().size());
    if (InterpretLegacyReply(type, params, result, body, reader->GetStatusCode(), length)) {
      if (IsFullLogEnabled())
        WriteLog(LogCategoryGeneral, LogLevelInfo, u"action:" + Utf8ToWide(path) + u" ,response:" + Utf8ToWide(body), 3);
      // This says that the reply could be interpreted. The code inside the record is a separate
      // matter, which is why RunKickoutSession tests both.
      answer = 0;
      kind = 0;
    } else {
      const int32_t code = ResultCodeOf(type, result);
      // Code 5202 also proves that result is not null and begins with a header, since ResultCodeOf
      // gives 0 otherwise; the cast below depends on that. The text is saved before the window is
      // told, so it is in place when the message is handled.
      if (code == 5202 && IsAccessRestrictionType(type, false)) {
        SaveRestrictIp(TextAfterLastColonTrimmed(static_cast<stRESULT_HEADER*>(result)->message));
        PostAccessRestrictionToMainWindow(1);
      }
      CVeskLogger::GetInstance().SendText(
          plat::WFormat(u"CWebDAVController::_ProcessProtocolbyHttp respones error action= %s, http buffer=%s",
                        Utf8ToWide(path).c_str(), Utf8ToWide(body).c_str()),
          5, 1);
    }
  }

  // Must run before the session test below, which reads the result code stored by this call.
  // Refused replies are recorded as well, with kind -997.
  SetLastError(kind, reader->GetStatusCode(), ResultCodeOf(type, result));

  std::u16string session;
  // Refused replies may carry a cookie too. It is passed on before a session event is raised, so
  // the callback runs with the controller already updated.
  if (reader->TakeSessionCookie(session) && m_pController) m_pController->UpdateCookie(session);

  const int32_t last = m_nLastResultCode;
  // Codes 2003 and 1998 end the session for every type, while 2001 counts only outside the storage
  // group and 2002 only inside it. A storage command answered with 2001 therefore raises nothing.
  if (last == 2003 || last == 1998 || (last == 2001 && !storageGroup) || (last == 2002 && storageGroup)) {
    CVeskLogger::GetInstance().WarningF(u"Notify session been close MigrateHandling,API(%d),Code(%d)", type, last);
    if (m_pController) m_pController->RaiseCallbackEvent(last);
  }
  // Reached only after a completed exchange: on the -1 returns the caller's structure stays
  // untouched, and the status has to be taken from the controller.
  if (error) error->status = reader->GetStatusCode();
  return answer;
}

// The second try passes false to SetKeepConnection whichever reader the type selects: m_bFreshTry
// sees to the general reader, the last argument to the others. Its answer is final, even if it is
// -1 again.
int32_t HttpWrapper::ProcessProtocolbyHttp(const std::shared_ptr<HttpCommandGenerator>& command, void* params,
                                           void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  int32_t answer = _ProcessProtocolbyHttp(command, params, result, error, timeoutMs, true);
  // A transfer stopped by CancelRequest is not sent again.
  if (answer == -1 && !m_bLastCancelled) {
    m_bFreshTry = true;
    answer = _ProcessProtocolbyHttp(command, params, result, error, timeoutMs, false);
    // Reset at once, or later commands on the general reader would go on giving up their kept
    // connection.
    m_bFreshTry = false;
  }
  return answer;
}

// The URL is built first, and a command that cannot build one is answered with -1 without a retry
// or a recorded error. Without withRetry the flag passed is false, yet the general reader still
// keeps its connection, because m_bFreshTry is not set.
int32_t HttpWrapper::RunOnce(const std::shared_ptr<WdHttpCommand>& command, void* params, void* result,
                             stWEBDAV_ERROR_INFO* error, int32_t timeoutMs, bool withRetry) {
  if (command->MakeUrl() == 0) return -1;
  if (withRetry) return ProcessProtocolbyHttp(command, params, result, error, timeoutMs);
  return _ProcessProtocolbyHttp(command, params, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunUserInfo(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!result) return -1;
  return RunOnce(std::make_shared<WdUserInfo>(callerValue), nullptr, result, error, timeoutMs, false);
}

// The login mark is cleared only when the reply was interpreted and its code is 0. With answer 0
// and another code the failure is logged but 0 is still returned, so callers must look at the code
// in the record as well.
int32_t HttpWrapper::RunKickoutSession(stKICKOUT_SESSION_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                       int32_t timeoutMs) {
  if (!param || !result) return -1;
  int32_t answer = RunOnce(std::make_shared<WdKickoutSession>(param), param, result, error, timeoutMs, false);
  auto* header = static_cast<stRESULT_HEADER*>(result);
  if (answer == 0 && header->code == 0) {
    WriteIsSessionLogin(param->accountKey, 0);
    return 0;
  }
  CVeskLogger::GetInstance().FileSystemWarningF(u"(%s)Logout Session ID fail-> nRet(%d) BodyResult[%d:%s]",
                                                param->accountKey.c_str(), answer, header->code, header->message);
  return answer;
}

int32_t HttpWrapper::RunDiskSpace(const int32_t* spaceKind, void* result, stWEBDAV_ERROR_INFO* error,
                                  int32_t timeoutMs) {
  if (!spaceKind || !result) return -1;
  return RunOnce(std::make_shared<WdGetDiskSpace>(*spaceKind), nullptr, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunProperty(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) { return -1; }

// The parameter is passed twice: the command is built from it, and _ProcessProtocolbyHttp reads
// the range from it and answers -1 without it. The account goes in through the constructor here,
// not through SetAccount.
int32_t HttpWrapper::RunDownload(stDOWNLOAD_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                 int32_t timeoutMs) {
  if (!param || !result) return -1;
  return RunOnce(std::make_shared<WdDownload>(param, m_dwUserIndex, m_strUserId), param, result, error, timeoutMs,
                 true);
}

// This class makes no second try. After -1 the server may or may not have set the lock, so a
// caller that repeats the call must allow for both.
int32_t HttpWrapper::RunLockFile(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                 int32_t timeoutMs) {
  if (!param || !result) return -1;
  return RunOnce(std::make_shared<WdLockFile>(param), nullptr, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunLockFileInfo(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                     int32_t timeoutMs) {
  if (!param || !result) return -1;
  return RunOnce(std::make_shared<WdLockFileInfo>(param), nullptr, result, error, timeoutMs, false);
}

// The caller's record goes to the command and again to the reply reader, so it must stay valid
// until the call returns. Only a null result is refused here.
int32_t HttpWrapper::RunGetLoginList(void* callerRecord, void* result, stWEBDAV_ERROR_INFO* error,
                                     int32_t timeoutMs) {
  if (!result) return -1;
  return RunOnce(std::make_shared<WdGetLoginList>(callerRecord), callerRecord, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunDoKickout(stDO_KICKOUT_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                  int32_t timeoutMs) {
  if (!param || !result) return -1;
  return RunOnce(std::make_shared<WdDoKickout>(param), param, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunGetSyncUpdateList(stSYNC_UPDATE_LIST_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                          int32_t timeoutMs) {
  if (!param || !result) return -1;
  auto c = std::make_shared<WdGetSyncUpdateList>(param);
  // The account has to be set before RunOnce, whose first step builds the URL. Until SetAccount is
  // called on this wrapper the index is 0 and the id empty.
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, param, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunGetServerTime(void* callerRecord, void* result, stWEBDAV_ERROR_INFO* error,
                                      int32_t timeoutMs) {
  if (!result) return -1;
  auto c = std::make_shared<WdGetServerTime>(callerRecord);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, callerRecord, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunShareTakerGetFolderList(stSHARED_FOLDER_LIST_PARAM* param, void* result,
                                                stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!param || !result) return -1;
  auto c = std::make_shared<WdGetFolderListShared>(param);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, param, result, error, timeoutMs, true);
}

// Not repeated after -1: the copy may have been made before the connection failed, and a second
// request could ask for it twice.
int32_t HttpWrapper::RunCopyFileShared(stCOPY_FILE_SHARED_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                       int32_t timeoutMs) {
  if (!param || !result) return -1;
  auto c = std::make_shared<WdCopyFileShared>(param);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, param, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunGetFileLegacyInfo(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                          int32_t timeoutMs) {
  if (!param || !result) return -1;
  auto c = std::make_shared<WdGetFileLegacyInfo>(param);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, param, result, error, timeoutMs, false);
}

int32_t HttpWrapper::RunOlbrixGetList(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error,
                                      int32_t timeoutMs) {
  if (!result) return -1;
  auto c = std::make_shared<WdOlbrixGetList>(callerValue);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, nullptr, result, error, timeoutMs, true);
}

int32_t HttpWrapper::RunCompanyGetList(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error,
                                       int32_t timeoutMs) {
  if (!result) return -1;
  auto c = std::make_shared<WdCompanyGetList>(callerValue);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, nullptr, result, error, timeoutMs, true);
}

// Runs on the general reader: the first try may reuse its connection, the second gives it up.
int32_t HttpWrapper::RunGetAllFolder(stGET_ALL_FOLDER_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                     int32_t timeoutMs) {
  if (!param || !result) return -1;
  auto c = std::make_shared<WdGetAllFolder>(param);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, nullptr, result, error, timeoutMs, true);
}

int32_t HttpWrapper::RunGetAllFileList(stGET_ALL_FILE_LIST_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                       int32_t timeoutMs) {
  if (!param || !result) return -1;
  // The class matters here, since _ProcessProtocolbyHttp casts the command back to it to get the
  // form body.
  auto c = std::make_shared<WdGetAllFileList>(param);
  c->SetAccount(m_dwUserIndex, m_strUserId);
  return RunOnce(c, param, result, error, timeoutMs, true);
}

int32_t HttpWrapper::RunDomainLinkConfig(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error,
                                         int32_t timeoutMs) {
  if (!callerValue || !result) return -1;
  return RunOnce(std::make_shared<WdDomainLinkConfig>(callerValue), nullptr, result, error, timeoutMs, true);
}

int32_t HttpWrapper::RunSharedDomainLinkConfig(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                               int32_t timeoutMs) {
  if (!param || !result) return -1;
  return RunOnce(std::make_shared<WdSharedDomainLinkConfig>(param), nullptr, result, error, timeoutMs, true);
}

// Only a null pointer is refused; an empty group id is passed on to the command.
int32_t HttpWrapper::RunGroupDomainLinkConfig(const std::u16string* groupId, void* result,
                                              stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) {
  if (!groupId || !result) return -1;
  return RunOnce(std::make_shared<WdGroupDomainLinkConfig>(*groupId), nullptr, result, error, timeoutMs, true);
}

// The record has no result header, so the last result code becomes 0 whatever the server said, and
// no session event can follow. Callers have to judge by the return value and the record itself.
int32_t HttpWrapper::RunAclCheck(const std::string* macAddress, void* result, stWEBDAV_ERROR_INFO* error,
                                 int32_t timeoutMs) {
  if (!macAddress || !result) return -1;
  return RunOnce(std::make_shared<WdAclCheck>(*macAddress), nullptr, result, error, timeoutMs, false);
}
