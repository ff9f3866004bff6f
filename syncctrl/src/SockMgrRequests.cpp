// CSockMgr's request operations: each runs the standard frame around one
// server call on the query or the action session, holding that session's
// lock for the whole operation.
#include "DebugTrace.h"
#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "LogManager.h"
#include "SockMgr.h"
#include "TextConvert.h"

namespace {

// Each operation fills a parameter record, sends it on the action session for changes or the query
// session for reads, and derives its return code from the codes the session then holds. Only
// CopyFile also looks at the request's own return value. Output arguments are written only on code
// 0, except that CopyFile clears newKey beforehand and RequestGetSyncUpdateList fills its outputs
// page by page.
constexpr int32_t kLegacyAnswerRefused = -997;

// Accepts both kinds of slash: "a\b/c" gives "c". A path without one is returned whole, and one
// that ends in a slash gives an empty name.
std::u16string LastComponent(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int32_t CSockMgr::CreateDirectory(const std::u16string& folderPath, const std::u16string& parent,
                                  std::u16string& reply) {
  DebugTrace(u"Start <%s>", folderPath.c_str());
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_actionLock);
  stCREATE_FOLDER_PARAM param;
  param.path = folderPath;
  param.parentKey = parent;
  // The server gets the full path and the bare name: for "/Docs/New" the name is "New", to be
  // created under the parent key.
  param.name = LastComponent(folderPath);
  stCREATE_FOLDER_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pAction->RequestCreateFolder(&param, &result, &error, 70000);
  SockErrorCodes codes = ReadCodes(*m_pAction);
  int32_t code = Finish(u"CreateDirectory", codes);
  if (code == 0) reply = result.resourceKey;
  return code;
}

// A delete travels in the record used for moves. The loosely named arguments mean what the
// assignments below say: text1 is the resource key, text2 the name, and v1 to v4 are overwrite,
// forceDelete, partRequest and resume. The compiler will not notice if two of the integers are
// swapped.
int32_t CSockMgr::HVODeleteFile(const std::u16string& path, const std::u16string& text1, const std::u16string& text2,
                                int32_t v1, int32_t v2, int32_t v3, int32_t v4, const std::u16string& parentKey) {
  DebugTrace(u"HVODeleteFile<%s>", path.c_str());
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_actionLock);
  stMOVE_PARAM param;
  param.locationPath = path;
  param.resourceKey = text1;
  param.name = text2;
  param.parentKey = parentKey;
  param.overwrite = v1;
  param.forceDelete = v2;
  param.partRequest = v3;
  param.resume = v4;
  stFILE_ACTION_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pAction->RequestDelete(&param, &result, &error, 20000);
  return Finish(u"DeleteFile", ReadCodes(*m_pAction));
}

// The keys in text1 and text2 and the name in text3 decide what is copied and where to. source,
// target and label appear only in the trace.
int32_t CSockMgr::CopyFile(const std::u16string& source, const std::u16string& target, std::u16string& newKey,
                           int32_t copyOption, int32_t label, const std::u16string& text1,
                           const std::u16string& text2, const std::u16string& text3) {
  DebugTrace(u"CALL!!");
  DebugTrace(u"%s <%s> ==> <%s>", label == 2 ? u"MOVE" : u"RENAME", source.c_str(), target.c_str());
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_actionLock);
  stCOPY_FILE_SHARED_PARAM param;
  param.overwrite = copyOption;
  param.sourceKey = text1;
  param.targetParentKey = text2;
  param.newName = text3;
  // Prevents a failed copy from leaving an older key with the caller. A refusal by BeginFrame
  // returns earlier and leaves newKey as it was.
  newKey.clear();
  stCOPY_FILE_RESULT result;
  stWEBDAV_ERROR_INFO error;
  int32_t ret = m_pAction->RequestCopyFileShared(&param, &result, &error, 0);
  // Kept in a local, because the socket error may be cleared below before Finish sees it. That
  // needs the same nonzero code in the answer and on the session: 1234 in both clears it, while
  // 1234 against 0 leaves the failure as a socket error.
  SockErrorCodes codes = ReadCodes(*m_pAction);
  // Only an answer that was read counts: a cut answer after status 200
  // carries no new key and stays a failure. The legacy transport records a
  // refusal the server stated in its answer as an exchange it could not
  // interpret; it is the server's answer, classed by its code, so that the
  // caller can tell a source that is gone from a failed connection.
  if (ret != 0 && codes.socketError == kLegacyAnswerRefused && result.header.code != 0 &&
      codes.resultCode == result.header.code)
    codes.socketError = 0;
  int32_t code = Finish(u"CopyFile", codes);
  if (code == 0) newKey = result.resourceKey;
  return code;
}

// Goes straight to the request without BeginFrame. The one text given fills both the key and the
// path of the parameter.
int32_t CSockMgr::HVOGetFolderTotalSize(const std::u16string& folderPath, int64_t& size) {
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  stFILE_SIZE_PARAM param;
  param.resourceKeys = folderPath;
  param.path = folderPath;
  stFILE_SIZE_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pQuery->RequestGetFileSize(&param, &result, &error, 20000);
  int32_t code = Finish(u"HVOGetFolderTotalSize", ReadCodes(*m_pQuery));
  if (code == 0) {
    size = result.totalSize;
    CLogRecord r(LogCategoryGeneral, false, LogLevelInfo);
    r.AppendText(u"[SOCK MGR]Get Folder size return ");
    r.AppendText(Utf8ToWide(std::to_string(size)));
  }
  return code;
}

int32_t CSockMgr::HVOGetProperty(const std::u16string& path, const std::u16string& resourceKey,
                                 stSERVER_RESOURCE_INFO& out) {
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  stRESOURCE_PARAM param{resourceKey, path};
  stPROPERTY_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pQuery->RequestProperty(&param, &result, &error, 20000);
  int32_t code = Finish(u"HVOGetProperty", ReadCodes(*m_pQuery));
  if (code == 0) {
    auto& info = result.info;
    const auto& share = info.memberShare;
    // Starts at 1 to pass over a leading "/". A path with nothing below its first component is
    // left unchanged.
    size_t slash = info.path.size() > 1 ? info.path.find(u'/', 1) : std::u16string::npos;
    if (share && share->ownerId.find(u'@') != std::u16string::npos && slash != std::u16string::npos) {
      // Dots and spaces at the end of the head are removed before the owner id is joined on:
      // "/Team. /a.txt" with owner "@x" becomes "/Team@x/a.txt".
      std::u16string head = info.path.substr(0, slash);
      while (!head.empty() && (head.back() == u'.' || head.back() == u' ')) head.pop_back();
      info.path = head + share->ownerId + info.path.substr(slash);
    }
    out = info;
  }
  return code;
}

int32_t CSockMgr::HVOGetPropertyDetail(const std::u16string& resourceKey, std::u16string& updateUser) {
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  // The detail option travels as a query item of its own: every query value
  // is encoded, so it cannot ride on the key.
  stRESOURCE_PARAM param{resourceKey, u""};
  param.optFields = u"updateUserDetail";
  stPROPERTY_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pQuery->RequestProperty(&param, &result, &error, 20000);
  int32_t code = Finish(u"HVOGetPropertyDetail", ReadCodes(*m_pQuery));
  if (code == 0) updateUser = result.info.updateUser;
  return code;
}

namespace {
// Milliseconds since 1970 as 100 ns units since 1601.
int64_t MillisToFileTime(int64_t ms) { return ms * 10000 + 116444736000000000LL; }
}  // namespace

int32_t CSockMgr::RequestGetServerTime(int64_t& serverTime) {
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  // The account the request carries: the user id (at most 63 characters) and the port.
  struct {
    char16_t userId[64];
    int32_t port;
  } account{};
  {
    // Held only for the copy, so the login data is not locked while the request waits for the
    // server. It is taken inside the query lock; code that needs both must keep that order.
    std::lock_guard<std::mutex> l(m_loginLock);
    // Copies 63 of the 64 characters. The record was zeroed when declared, so the last one stays 0
    // and ends the text even for a user id of full length.
    std::copy(m_login.userId, m_login.userId + 63, account.userId);
    account.port = m_login.port;
  }
  stSERVER_TIME_RESULT result;
  stWEBDAV_ERROR_INFO error;
  m_pQuery->RequestGetServerTime(&account, &result, &error, 20000);
  int32_t code = Finish(u"RequestGetServerTime", ReadCodes(*m_pQuery));
  // Handed on as received, unlike the base time in RequestGetSyncUpdateList, which is converted
  // from milliseconds.
  if (code == 0) serverTime = static_cast<int64_t>(result.serverTime);
  return code;
}

int32_t CSockMgr::RequestGetSyncUpdateList(const std::u16string& folderPath, const std::u16string& folderKey,
                                           int64_t baseTime, int64_t& serverTime,
                                           std::multimap<std::u16string, UpdateEntry>& out) {
  constexpr int32_t kPage = 10000;
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  stSYNC_UPDATE_LIST_PARAM param;
  param.resourceKey = folderKey;
  param.localPath = folderPath;
  param.baseTime = static_cast<FILETIME_VALUE>(baseTime);
  param.startNum = 0;
  param.pagingRow = kPage;
  for (;;) {
    stSYNC_UPDATE_LIST_RESULT page;
    stWEBDAV_ERROR_INFO error;
    m_pQuery->RequestGetSyncUpdateList(&param, &page, &error, 20000);
    SockErrorCodes codes = ReadCodes(*m_pQuery);
    // Classified page by page without Finish, so the failure branch clears the busy state after a
    // connection error and stores the codes itself.
    int32_t code = ClassToTransCode(ClassifyResult(u"RequestGetSyncUpdateList", codes));
    if (code != 0) {
      if (code & kTransConnectionBit) m_nBusy = 0;
      StoreLastCodes(codes);
      return code;
    }
    // A multimap keeps every entry, even several for one resource key. Entries of earlier pages
    // stay in out when a later page fails.
    for (auto& e : page.list)
      out.emplace(e.resourceKey, UpdateEntry{e.resourceKey, e.resourceName, static_cast<int64_t>(e.createTime),
                                             static_cast<int64_t>(e.updateTime)});
    // Set again on each page, so the last page's time is the one that remains. A base time of 1000
    // ms becomes 116444736010000000.
    serverTime = MillisToFileTime(page.serverBaseTime);
    // A short page ends the list. With exactly 10000 entries a second request, starting at 10000,
    // brings an empty page and ends it.
    if (page.list.size() < static_cast<size_t>(kPage)) return 0;
    param.startNum += kPage;
  }
}
