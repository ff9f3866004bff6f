// The commands of the older command API that run over the HTTP readers.
#include "WdHttpCommands.h"

#include <string>

#include "ClientIdentity.h"
#include "HttpRespParser.h"
#include "RequestConvert.h"
#include "TextConvert.h"
#include "WebDAVParser.h"
#include "WebDAVProtocol.h"

namespace {

// Values written with this go into the request as plain UTF-8; the ones that pass through Encode
// are percent-encoded.
std::string U8(const std::u16string& s) { return WideToUtf8(s); }

// Percent-encoded UTF-8; false when the text cannot be encoded (empty included).
bool Encode(const std::u16string& text, std::string& out) {
  // Cleared first so that a failed encoding cannot leave the text of an earlier call in out.
  out.clear();
  return UrlEncodeWide(text.c_str(), out) == 1;
}

}  // namespace

// Routes an answer text to its reader by command type. The kick-out answer is wrapped into an HTTP
// reply built here and read through a parser; every other type goes to HttpRespParser with all
// arguments unchanged. A missing body or result is refused here for the kick-out alone; for other
// types both are passed on as they are.
int InterpretLegacyReply(int32_t type, void* params, void* result, const char* body, int32_t httpStatus,
                         int32_t length) {
  if (type == cmdDoKickout) {
    // The kick-out answer has no reader in the dispatcher: the same reader as
    // the request-text path reads it, from a parser holding the body.
    if (!body || !result) return 0;
    // The body is taken as a C string, so it ends at its first NUL. Neither length nor httpStatus
    // plays a part on this branch; the status line below is fixed at 200.
    std::string text = body;
    // Content-Length is the byte count of the copied text, so header and body agree: a body of 12
    // bytes gives "Content-Length: 12", and the parser can find the body complete within this one
    // buffer.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    CWebDAVParser parser;
    // One position runs through both parser calls over the same buffer: the header step starts at
    // 0 and the body step goes on from the value it left. Setting it back in between would offer
    // the header bytes as body.
    int32_t pos = 0;
    if (parser.ParseHeader(reply.data(), static_cast<int32_t>(reply.size()), &pos) != kParseHeaderComplete) return 0;
    if (parser.AppendBody(reply.data(), static_cast<int32_t>(reply.size()), &pos, true) != kParseBodyComplete) return 0;
    // The parser is a local object, so the reader must take what it needs into result before this
    // returns.
    return InterpretKickoutResponse(&parser, static_cast<stRESULT_HEADER*>(result));
  }
  return HttpRespParser::Instance().InterpretResponse(type, params, result, body, httpStatus, length);
}

// Default reader: hands the parsed body, together with m_pParam, to the dispatcher. Status and
// length go in as 0, so a reader behind it learns nothing of the HTTP status on this path.
int WdHttpCommand::InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) {
  if (!parser) return 0;
  return InterpretLegacyReply(m_nCommandType, m_pParam, result, parser->Body(), 0, 0);
}

// ---- 4 ----
WdUserInfo::WdUserInfo(void* callerValue) {
  m_nCommandType = cmdUserInfo;
  m_strMethod = "GET";
  m_pParam = callerValue;
}
// The URL is fixed text, so this step cannot fail, and a null callerValue does not stop the
// request.
int WdUserInfo::MakeUrl() {
  m_strUrl = "/service/user/get?service=drive";
  return 1;
}

// ---- 8 ----
WdGetDiskSpace::WdGetDiskSpace(const int32_t& spaceKind) : m_nKind(spaceKind) {
  // m_pParam stays null unless SetParams is called, so by default the reader gets no parameter
  // record.
  m_nCommandType = cmdGetDiskSpace;
  m_strMethod = "GET";
}
// Reads the kind through the reference held since construction, so the value at this moment
// counts. Kind 2 gives "/service/rl/{location}/quota/get?option=F&service=drive"; every other
// value leaves the option out.
int WdGetDiskSpace::MakeUrl() {
  m_strUrl = "/service/rl/{location}/quota/get";
  m_strUrl += m_nKind == 2 ? "?option=F&service=drive" : "?service=drive";
  return 1;
}

// ---- 19 ----
WdDownload::WdDownload(stDOWNLOAD_PARAM* param, uint32_t userIndex, const std::string& userId) : m_pDownload(param) {
  m_nCommandType = cmdDownload;
  m_strMethod = "GET";
  // The record is held twice: typed in m_pDownload, from which the request is built, and untyped
  // in m_pParam, which GetParams returns.
  m_pParam = param;
  SetAccount(userIndex, userId);
  // A null record is tolerated here and refused later, when MakeUrl returns 0.
  if (param) SetLocation(param->resourceKey, param->localPath);
}
int WdDownload::MakeUrl() {
  // The old URL is dropped before the record is checked, so a refusal leaves an empty URL instead
  // of one from an earlier call. The commands below that read a record keep the same order.
  m_strUrl.clear();
  if (!m_pDownload) return 0;
  m_strUrl = "/rl/{location}/file/download.api?resourceKey=" + U8(m_pDownload->resourceKey);
  return 1;
}
// The two kinds of download part here. A form download sends no range and returns success without
// running the base step; the other kind writes its start and end from the record first and then
// lets the base class go on.
int WdDownload::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  if (!m_pDownload) return 0;
  if (m_pDownload->formDownload) return 1;
  m_strExtraHeader += u"Range: " +
                      Utf8ToWide(std::to_string(m_pDownload->rangeStart) + "-" + std::to_string(m_pDownload->rangeEnd)) +
                      u"\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}
// Adds a body for a form download only; otherwise it returns 1 and adds nothing. That includes a
// missing record, which MakeUrl refuses. The account given to the constructor enters the form:
// user "u1", index 7 and resource number 42 give "userid=u1&useridx=7&resourceno=42&attachment=1".
int WdDownload::AppendContent(CWebDAVProtocol* protocol) {
  if (!m_pDownload || !m_pDownload->formDownload) return 1;
  m_strFormParams = u"userid=" + Utf8ToWide(m_strUserId) + u"&useridx=" +
                    Utf8ToWide(std::to_string(m_dwUserIndex)) + u"&resourceno=" +
                    Utf8ToWide(std::to_string(m_pDownload->resourceNo)) + u"&attachment=1";
  return AppendFormContent(protocol, "application");
}
// Passes null where the base class would pass m_pParam, so the reader is not handed the download
// record.
int WdDownload::InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) {
  if (!parser) return 0;
  return InterpretLegacyReply(m_nCommandType, nullptr, result, parser->Body(), 0, 0);
}

// ---- 36 ----
WdGetServerTime::WdGetServerTime(void* callerRecord) {
  m_nCommandType = cmdGetServerTime;
  m_strMethod = "GET";
  m_pParam = callerRecord;
}
int WdGetServerTime::MakeUrl() {
  m_strUrl = "/service/sync/getServerTime?service=drive";
  return 1;
}

// ---- 50 ----
WdGetFolderListShared::WdGetFolderListShared(stSHARED_FOLDER_LIST_PARAM* param) {
  m_nCommandType = cmdShareTakerGetFolderList;
  m_strMethod = "GET";
  m_pParam = param;
}
int WdGetFolderListShared::MakeUrl() {
  m_strUrl.clear();
  // The cast relies on m_pParam still pointing to the record type the constructor took. SetParams
  // can replace the pointer but cannot check its type.
  auto* p = static_cast<stSHARED_FOLDER_LIST_PARAM*>(m_pParam);
  if (!p) return 0;
  // Built in UTF-16, because sort and order are wide text, and converted once at the end. A
  // startNum of 0 with a pagingRow of 100 gives "&startNum=0&pagingRow=100".
  std::u16string url = u"/service/v2/shared/list?sort=" + p->sort + u"&order=" + p->order + u"&startNum=" +
                       Utf8ToWide(std::to_string(p->startNum)) + u"&pagingRow=" +
                       Utf8ToWide(std::to_string(p->pagingRow)) + u"&service=drive";
  m_strUrl = WideToAnsi(url);
  return 1;
}

// ---- 75 ----
WdGetFileLegacyInfo::WdGetFileLegacyInfo(stLEGACY_KEY_PARAM* param) {
  m_nCommandType = cmdGetFileLegacyInfo;
  m_strMethod = "GET";
  m_pParam = param;
  // The key goes to SetLocation here and is read from the record again in MakeUrl, so the record
  // should not change between the two.
  if (param) SetLocation(param->resourceKey, param->localPath);
}
int WdGetFileLegacyInfo::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stLEGACY_KEY_PARAM*>(m_pParam);
  if (!p) return 0;
  m_strUrl = "/service/rl/{location}/addon/file/getLegacyInfo?resourceKey=" + U8(p->resourceKey) + "&service=drive";
  return 1;
}

// ---- 77 ----
WdKickoutSession::WdKickoutSession(stKICKOUT_SESSION_PARAM* param) {
  m_nCommandType = cmdKickoutSession;
  m_strMethod = "GET";
  m_pParam = param;
}
// Names one session by two numbers, where WdDoKickout works with client keys: server 3 and session
// 99 give "&kickoutserverid=3&kickoutsessionid=99".
int WdKickoutSession::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stKICKOUT_SESSION_PARAM*>(m_pParam);
  if (!p) return 0;
  m_strUrl = "/session/kickout.api?target=logout&kickoutserverid=" + std::to_string(p->serverId) +
             "&kickoutsessionid=" + std::to_string(p->sessionId);
  return 1;
}

// ---- 131 ----
WdGetSyncUpdateList::WdGetSyncUpdateList(stSYNC_UPDATE_LIST_PARAM* param) {
  m_nCommandType = cmdGetSyncUpdateList;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(param->resourceKey, param->localPath);
}
// Asks for the changes since a base time, which is sent as Unix milliseconds: one second after the
// start of 1970 goes out as "&baseTime=1000". A time that cannot be converted ends in a return of
// 0 with the URL still empty, so the exception does not reach the caller.
int WdGetSyncUpdateList::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stSYNC_UPDATE_LIST_PARAM*>(m_pParam);
  if (!p) return 0;
  int64_t ms = 0;
  try {
    FileTimeToUnixMs(p->baseTime, &ms);
  } catch (const ConvertError&) {
    return 0;  // a base time the server cannot be asked for (before 1970)
  }
  m_strUrl = "/service/rl/{location}/v2/sync/updateList?resourceKey=" + U8(p->resourceKey) +
             "&baseTime=" + std::to_string(ms);
  // Paging is optional. With a pagingRow of 0 or less the URL ends after baseTime, so startNum and
  // the service parameter go out only along with a positive pagingRow. A startNum of 200 and a
  // pagingRow of 100 add "&startNum=200&pagingRow=100&service=drive".
  if (p->pagingRow > 0)
    m_strUrl += "&startNum=" + std::to_string(static_cast<int32_t>(p->startNum)) +
                "&pagingRow=" + std::to_string(p->pagingRow) + "&service=drive";
  return 1;
}

// ---- 177 / 178 ----
WdOlbrixGetList::WdOlbrixGetList(void* callerValue) {
  m_nCommandType = cmdOlbrixGetList;
  m_strMethod = "GET";
  m_pParam = callerValue;
}
int WdOlbrixGetList::MakeUrl() {
  m_strUrl = "/service/addon/group/list?service=drive";
  return 1;
}
WdCompanyGetList::WdCompanyGetList(void* callerValue) {
  m_nCommandType = cmdCompanyGetList;
  m_strMethod = "GET";
  m_pParam = callerValue;
}
int WdCompanyGetList::MakeUrl() {
  m_strUrl = "/service/addon/public-group/list?service=drive";
  return 1;
}

// ---- 306 / 307 ----
WdLockFile::WdLockFile(stLEGACY_KEY_PARAM* param) {
  m_nCommandType = cmdLockFile;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(param->resourceKey, param->localPath);
}
// Takes the same record type as WdLockFileInfo, so the path and the command type are what tell the
// two requests apart.
int WdLockFile::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stLEGACY_KEY_PARAM*>(m_pParam);
  if (!p) return 0;
  m_strUrl = "/service/rl/{location}/file/lock?resourceKey=" + U8(p->resourceKey) + "&service=drive";
  return 1;
}
WdLockFileInfo::WdLockFileInfo(stLEGACY_KEY_PARAM* param) {
  m_nCommandType = cmdLockFileInfo;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(param->resourceKey, param->localPath);
}
int WdLockFileInfo::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stLEGACY_KEY_PARAM*>(m_pParam);
  if (!p) return 0;
  m_strUrl = "/service/rl/{location}/file/getLockInfo?resourceKey=" + U8(p->resourceKey) + "&service=drive";
  return 1;
}

// ---- 400 / 401 / 402 ----
WdDomainLinkConfig::WdDomainLinkConfig(void* callerValue) {
  m_nCommandType = cmdDomainLinkConfig;
  m_strMethod = "POST";
  m_pParam = callerValue;
}
int WdDomainLinkConfig::MakeUrl() {
  m_strUrl = "/service/config/domain/get?service=drive";
  return 1;
}
WdSharedDomainLinkConfig::WdSharedDomainLinkConfig(stLEGACY_KEY_PARAM* param) {
  m_nCommandType = cmdSharedDomainLinkConfig;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(param->resourceKey, param->localPath);
}
// The key is percent-encoded here, so an empty key makes this return 0, where WdLockFile would
// still build a URL.
int WdSharedDomainLinkConfig::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stLEGACY_KEY_PARAM*>(m_pParam);
  std::string key;
  if (!p || !Encode(p->resourceKey, key)) return 0;
  m_strUrl = "/service/rl/{location}/shared/get?resourceKey=" + key + "&service=drive";
  return 1;
}
WdGroupDomainLinkConfig::WdGroupDomainLinkConfig(const std::u16string& groupId) : m_strGroupId(groupId) {
  // The group id was copied into the command, so nothing of the caller's has to stay alive, unlike
  // with the commands that borrow a record.
  m_nCommandType = cmdGroupDomainLinkConfig;
  m_strMethod = "POST";
}
int WdGroupDomainLinkConfig::MakeUrl() {
  m_strUrl.clear();
  std::string id;
  if (!Encode(m_strGroupId, id)) return 0;
  m_strUrl = "/service/rl/{location}/group/get?groupId=" + id +
             "&includeManagers=false&includeMembers=false&service=drive";
  return 1;
}
std::shared_ptr<WdGroupDomainLinkConfig> MakeWdGroupDomainLinkConfig(const std::u16string& groupId) {
  auto c = std::make_shared<WdGroupDomainLinkConfig>(groupId);
  // The result is dropped on purpose of the contract: the returned pointer is not null either way,
  // and a refused id shows as an empty URL, because MakeUrl clears it before encoding.
  c->MakeUrl();
  return c;
}

// ---- 403 / 404 ----
WdGetAllFolder::WdGetAllFolder(stGET_ALL_FOLDER_PARAM* param) {
  m_nCommandType = cmdGetAllFolder;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(param->resourceKey, param->localPath);
}
int WdGetAllFolder::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stGET_ALL_FOLDER_PARAM*>(m_pParam);
  // A key that HasNoSlash rejects is treated like a missing record: no URL and a return of 0.
  if (!p || !HasNoSlash(p->resourceKey)) return 0;
  std::u16string url = u"/service/rl/{location}/sync/folder/list?resourceKey=" + p->resourceKey + u"&startNum=" +
                       Utf8ToWide(std::to_string(p->startNum)) + u"&pagingRow=" +
                       Utf8ToWide(std::to_string(p->pagingRow)) + u"&service=drive";
  m_strUrl = WideToAnsi(url);
  return 1;
}
WdGetAllFileList::WdGetAllFileList(stGET_ALL_FILE_LIST_PARAM* param) {
  m_nCommandType = cmdGetAllFileList;
  m_strMethod = "POST";
  m_pParam = param;
  // One request covers several keys but has one location, so the first key stands for the whole
  // list. The check for an empty list is needed because front() on an empty vector is undefined.
  if (param && !param->resourceKeys.empty()) SetLocation(param->resourceKeys.front(), param->localPath);
}
// The keys are not part of this URL; they travel in the body that FormBody writes. An empty list
// is refused already here, before a body is asked for.
int WdGetAllFileList::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stGET_ALL_FILE_LIST_PARAM*>(m_pParam);
  if (!p || p->resourceKeys.empty()) return 0;
  std::u16string url = u"/service/rl/{location}/sync/file/list?startNum=" + Utf8ToWide(std::to_string(p->startNum)) +
                       u"&pagingRow=" + Utf8ToWide(std::to_string(p->pagingRow)) + u"&service=drive";
  m_strUrl = WideToAnsi(url);
  return 1;
}
// Joins the keys in list order. The separator goes before each key except the first, which is
// recognised by the body still being empty. Without a record the text stays empty, and
// AppendContent turns that into a failure.
std::string WdGetAllFileList::FormBody() const {
  auto* p = static_cast<stGET_ALL_FILE_LIST_PARAM*>(m_pParam);
  std::string body;
  if (!p) return body;
  for (const auto& k : p->resourceKeys) {
    if (!body.empty()) body += '&';
    body += "resourceKey=" + U8(k);
  }
  return body;
}
int WdGetAllFileList::AppendContent(CWebDAVProtocol* protocol) {
  std::string body = FormBody();
  if (body.empty()) return 0;
  // The protocol is used without a null check, so the caller must pass a valid one. The length is
  // narrowed to 32 bits, which limits the body to less than 2 GB.
  return protocol->AppendBody("application/x-www-form-urlencoded;charset=utf-8", body.data(),
                              static_cast<int32_t>(body.size()));
}

// ---- 405 ----
WdCopyFileShared::WdCopyFileShared(stCOPY_FILE_SHARED_PARAM* param) {
  m_nCommandType = cmdCopyFileShared;
  m_strMethod = "GET";
  m_pParam = param;
  // The location follows the folder that receives the copy; the source file is named by its
  // resourceKey in the URL alone.
  if (param) SetLocation(param->targetParentKey, param->targetPath);
}
int WdCopyFileShared::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stCOPY_FILE_SHARED_PARAM*>(m_pParam);
  std::string name;
  // The new name is required: an empty one cannot be encoded, and the copy is then refused with an
  // empty URL.
  if (!p || !Encode(p->newName, name)) return 0;
  m_strUrl = "/rl/{location}/file/copy.api?resourceKey=" + U8(p->sourceKey) + "&toParentKey=" +
             U8(p->targetParentKey) + "&overWrite=" + (p->overwrite ? "true" : "false") +
             "&notify=all&resourceName=" + name;
  return 1;
}
int WdCopyFileShared::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  // The blank line at the end closes the HTTP header block, so another header line has to be put
  // in front of it.
  m_strExtraHeader += u"Content-Type: application/x-www-form-urlencoded\r\nCache-Control: no-cache\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 410 / 411 ----
WdGetLoginList::WdGetLoginList(void* callerRecord) {
  m_nCommandType = cmdGetLoginList;
  m_strMethod = "GET";
  m_pParam = callerRecord;
}
int WdGetLoginList::MakeUrl() {
  m_strUrl = "/service/sync/getLoginList?service=drive";
  return 1;
}
WdDoKickout::WdDoKickout(stDO_KICKOUT_PARAM* param) {
  m_nCommandType = cmdDoKickout;
  m_strMethod = "POST";
  m_pParam = param;
}
// Builds one of two forms, both carrying this client's own key. With kickAll set, the target key
// is not looked at. Otherwise it must be encodable: target "B2" and own key "A1" give
// "/service/sync/kickOut?clientKey=B2&myClientKey=A1&service=drive".
int WdDoKickout::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stDO_KICKOUT_PARAM*>(m_pParam);
  if (!p) return 0;
  std::string own = GetClientId();
  if (p->kickAll) {
    m_strUrl = "/service/sync/kickOut?myClientKey=" + own + "&option=A";
  } else {
    std::string target;
    if (!Encode(p->targetClientKey, target)) return 0;
    m_strUrl = "/service/sync/kickOut?clientKey=" + target + "&myClientKey=" + own;
  }
  m_strUrl += "&service=drive";
  return 1;
}
int WdDoKickout::AppendContent(CWebDAVProtocol* protocol) { return AppendFormContent(protocol, "application"); }
// The parser is at hand here, so the answer goes straight to the kick-out reader.
// InterpretLegacyReply is given the text alone and has to build a parser first.
int WdDoKickout::InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) {
  return InterpretKickoutResponse(parser, result);
}

// ---- 460 ----
WdAclCheck::WdAclCheck(const std::string& macAddress) : m_strMac(macAddress) {
  m_nCommandType = cmdAclCheck;
  m_strMethod = "GET";
}
// An empty address drops the query altogether. A given one is inserted as it stands, so it must
// already be fit for a URL.
int WdAclCheck::MakeUrl() {
  m_strUrl = "/auth/v1/domain-acl/user/check";
  if (!m_strMac.empty()) m_strUrl += "?macAddress=" + m_strMac;
  return 1;
}
