// Collaboration-drive and activity requests, and the drive record helpers.

#include "JsonGetters.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"
#include "plat/text.h"

void CopyGroupDriveInfo(stGROUP_DRIVE_INFO& dst, const stGROUP_DRIVE_INFO& src) {
  if (&dst != &src) dst = src;
}

void MoveGroupDriveInfo(stGROUP_DRIVE_INFO& dst, stGROUP_DRIVE_INFO& src) {
  // Without this, the clearing below would empty the only copy.
  if (&dst == &src) return;
  // Moved-from strings hold unspecified text, so each is cleared to leave the source empty; its
  // number fields keep their values.
  dst = std::move(src);
  for (auto* s : {&src.id, &src.name, &src.resourceKey, &src.resourceType, &src.departmentCode, &src.domainType,
                  &src.ownership, &src.role, &src.iconType, &src.iconUploadPath, &src.folderKind, &src.storage})
    s->clear();
}

void FreeGroupDriveInfo(stGROUP_DRIVE_INFO& info) {
  // Swapping with a temporary gives the memory back, which clear() need not do. Number fields are
  // left alone.
  for (auto* s : {&info.id, &info.name, &info.resourceKey, &info.resourceType, &info.departmentCode,
                  &info.domainType, &info.ownership, &info.role, &info.iconType, &info.iconUploadPath,
                  &info.folderKind, &info.storage})
    std::u16string().swap(*s);
}

// Accepts only ASCII letters and digits. On failure the reason is appended to `logText`, so the
// caller can put its own prefix there first: the key "ab-1" adds " ResourceKey from server is
// invalid,key=ab-1".
bool CheckResourceKey(const std::u16string& key, std::u16string& logText) {
  if (key.empty()) {
    logText += u"\r\nResourceKey from server is null";
    return false;
  }
  bool ok = true;
  for (char16_t c : key)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) ok = false;
  if (ok) return true;
  logText += u" ResourceKey from server is invalid,key=" + key;
  return false;
}

// ---- Drive list -------------------------------------------------------------------------------------

MessageFolderGetListRequest::MessageFolderGetListRequest(RequestProcessor* processor,
                                                         stCOLLABO_DRIVE_LIST_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1012, "messageFolderGetListRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void MessageFolderGetListRequest::MakeUrl() {
  auto* p = static_cast<stCOLLABO_DRIVE_LIST_PARAM*>(m_pParam);
  m_strPath = "/v1/collabo-drives?service=drive";
  // Each id is encoded on its own and the separating commas stay plain, so the ids "a,b" and "c"
  // give "a%2Cb,c". With no ids the parameter is left out.
  if (p && !p->driveIds.empty()) {
    m_strPath += "&collaboDriveIds=";
    for (size_t i = 0; i < p->driveIds.size(); ++i) {
      if (i) m_strPath += ",";
      m_strPath += QueryEncode(p->driveIds[i]);
    }
  }
}

// No body: the processor then subtracts 0 from its count, and with a total of 0 it parses the
// answer right after this one send.
void MessageFolderGetListRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

// `result` must point to a stGROUP_DRIVE_LIST_RESULT. Drives are appended, so entries already in
// the list stay in front. An answer without an array of drives adds nothing and records no error
// here.
void MessageFolderGetListRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stGROUP_DRIVE_LIST_RESULT*>(result);
  // The lookup by name below is valid only on an object or null; jsoncpp rejects it on an array or
  // a plain value.
  if (!root.isObject()) return;
  const Json::Value& drives = root["collaboDrives"];
  if (!drives.isArray()) return;
  auto util = m_pProcessor->GetUtilHandler();
  for (const Json::Value& d : drives) {
    if (d.isNull()) continue;
    stGROUP_DRIVE_INFO info;
    info.marker1 = 1;
    info.marker2 = 0;
    info.marker3 = 1;
    info.shareNo = 0;
    JsonGetInt(d, "domainId", 0, info.domainId);
    JsonGetInt(d, "resourceLocation", 0, info.resourceLocation);
    JsonGetWString(d, "collaboDriveId", u"", info.id);
    JsonGetWString(d, "collaboDriveName", u"", info.name);
    JsonGetWString(d, "rootFileId", u"", info.resourceKey);
    info.resourceType = u"folder";
    info.ownership = u"W";
    JsonGetWString(d, "myRole", u"", info.role);
    JsonGetWString(d, "storage", u"TPFS", info.storage);
    std::u16string type;
    JsonGetWString(d, "type", u"M", type);
    std::u16string log = u"MessageFolderGetList";
    // A bad key is only logged; the drive still goes into the list with the key as received.
    if (!CheckResourceKey(info.resourceKey, log))
      if (auto l = m_pProcessor->GetLogHandler()) l->WriteLog(8, log);
    std::u16string created;
    JsonGetWString(d, "createdTime", u"", created);
    // Without a utility handler or a created time, info.createdTime keeps its initial value.
    if (!created.empty() && util) util->ParseIsoTime(created, &info.createdTime, nullptr);
    // Names are compared in any letter case, so "group" gives D. MESSAGE keeps the service's own
    // spelling, while a name not listed here, such as the fallback M, becomes MESSAGE in capitals.
    if (plat::EqualsNoCaseAscii(type, u"ORGUNIT"))
      info.folderKind = u"G";
    else if (plat::EqualsNoCaseAscii(type, u"GROUP"))
      info.folderKind = u"D";
    else if (plat::EqualsNoCaseAscii(type, u"EXT_GROUP"))
      info.folderKind = u"E";
    else if (plat::EqualsNoCaseAscii(type, u"MESSAGE"))
      info.folderKind = type;
    else
      info.folderKind = u"MESSAGE";
    r->drives.push_back(info);
  }
}

// ---- Link settings of a drive --------------------------------------------------------------------------

MessageFolderDomainLinkConfigRequest::MessageFolderDomainLinkConfigRequest(RequestProcessor* processor,
                                                                           stCOLLABO_DRIVE_PARAM* param,
                                                                           int32_t timeoutMs) {
  Init(processor, param, 1013, "MessageFolderDomainLinkConfigRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void MessageFolderDomainLinkConfigRequest::MakeUrl() {
  auto* p = static_cast<stCOLLABO_DRIVE_PARAM*>(m_pParam);
  auto util = m_pProcessor->GetUtilHandler();
  // The handler's encoder is preferred, and QueryEncodeW is used when no handler is set. An empty
  // id yields an empty path, not a URL that names no drive.
  std::string id = util ? util->UrlEncodeA(p->driveId) : QueryEncodeW(p->driveId);
  if (id.empty()) {
    m_strPath.clear();
    return;
  }
  std::string url = "/rl/{location}/v1/collabo-drives/" + id + "?expandFields=domain-setting&service=drive";
  m_strPath = ReplacePlaceholder<std::string>(url, "{location}", WideToUtf8(Location(u"", p->resourcePath)));
}

void MessageFolderDomainLinkConfigRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

void MessageFolderDomainLinkConfigRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stLINK_CONFIG_RESULT*>(result);
  // Without a boolean useLink the link settings in the caller's result stay untouched.
  if (!root.isObject() || !root["useLink"].isBool()) return;
  // All four are switched off first, so useLink false or a missing domainSetting leaves no link
  // kind on; maxValidityPeriod is not written in that case.
  r->officeLink = r->publicLink = r->passwordLink = r->securityLink = false;
  bool useLink = false;
  JsonGetBool(root, "useLink", false, useLink);
  const Json::Value& ds = root["domainSetting"];
  if (!useLink || !ds.isObject()) return;
  const Json::Value& link = ds["collaboDriveLink"];
  if (link.isObject()) {
    JsonGetBool(link, "useOfficeLink", false, r->officeLink);
    JsonGetBool(link, "usePublicLink", false, r->publicLink);
    JsonGetBool(link, "usePasswordLink", false, r->passwordLink);
    JsonGetBool(link, "useSecurityLink", false, r->securityLink);
  }
  int32_t max = -1;
  JsonGetInt(ds, "maxLinkValidityPeriod", -1, max);
  // Only two outcomes: 30 or 7 gives 7, while 5 or a missing value gives -1.
  r->maxValidityPeriod = max >= 7 ? 7 : -1;
}

// ---- Activity ---------------------------------------------------------------------------------------------

GetActivityListRequest::GetActivityListRequest(RequestProcessor* processor, stACTIVITY_LIST_PARAM* param,
                                               int32_t timeoutMs) {
  Init(processor, param, 1010, "getActivityListRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void GetActivityListRequest::MakeUrl() {
  auto* p = static_cast<stACTIVITY_LIST_PARAM*>(m_pParam);
  std::u16string url = u"/service/rl/{location}/activity/list?resourceKey=" + QueryEncodeWide(p->resourceKey) +
                       u"&pageKey=" + QueryEncodeWide(p->pageKey) + u"&limit=" +
                       Utf8ToWide(std::to_string(p->limit)) + u"&service=drive";
  // Filled in after the values are joined: QueryEncodeWide turns braces into %7B and %7D, so a key
  // cannot pass for the placeholder.
  url = ReplacePlaceholder<std::u16string>(url, u"{location}", Location(p->resourceKey, u""));
  m_strPath = WideToUtf8(url);
}

void GetActivityListRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

void GetActivityListRequest::ParseResponse(const char* text, int32_t, void* result) {
  // Parsed just to look for a service error; the caller, whose `result` must be a std::string,
  // gets the raw text. After an error that text is not assigned.
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  *static_cast<std::string*>(result) = text;
}

GetActivityResourceRequest::GetActivityResourceRequest(RequestProcessor* processor,
                                                       stACTIVITY_RESOURCE_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1011, "getActivityResourceRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void GetActivityResourceRequest::MakeUrl() {
  auto* p = static_cast<stACTIVITY_RESOURCE_PARAM*>(m_pParam);
  // The location comes ready-made in the parameter, instead of being worked out by Location as in
  // the list request, and goes in unencoded.
  std::string url = "/service/rl/{location}/activity/resource/get?ownerId=" + QueryEncode(p->ownerId) +
                    "&resourceType=" + QueryEncode(p->resourceType) + "&resourceNo=" +
                    std::to_string(p->resourceNo) + "&service=drive";
  m_strPath = ReplacePlaceholder<std::string>(url, "{location}", p->location);
}

void GetActivityResourceRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

void GetActivityResourceRequest::ParseResponse(const char* text, int32_t, void* result) {
  // As in the list request, the answer text is handed on as it came, and `root` is dropped after
  // the error check.
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  *static_cast<std::string*>(result) = text;
}
