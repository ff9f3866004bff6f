// Folder listing and property requests.

#include <string_view>

#include "HttpRespParserImpl.h"
#include "JsonGetters.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"
#include "VeskLogger.h"

ResourceListRequest::ResourceListRequest(RequestProcessor* processor, stRESOURCE_LIST_PARAM* param,
                                         int32_t timeoutMs) {
  Init(processor, param, 1000, "resourceListRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void ResourceListRequest::MakeUrl() {
  auto* p = static_cast<stRESOURCE_LIST_PARAM*>(m_pParam);
  // The location is looked up from both key and path and fills the placeholder in the last step,
  // when the whole text is converted from wide characters.
  std::u16string location = Location(p->resourceKey, p->resourcePath);
  std::u16string url = u"/service/rl/{location}/sync/resource/list";
  // Key and cursor are encoded because a character such as '&' inside them would otherwise start a
  // new query parameter. The limit consists of plain digits and needs no encoding.
  url += u"?resourceKey=" + QueryEncodeWide(p->resourceKey);
  url += u"&cursor=" + QueryEncodeWide(p->cursor);
  url += u"&limit=" + Utf8ToWide(std::to_string(p->limit));
  url += u"&service=drive";
  m_strPath = ToAnsi(ReplacePlaceholder<std::u16string>(url, u"{location}", location));
}

void ResourceListRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

// Works inwards from the error check to the result object and then its entries, returning at the
// first level that is missing. Fields not reached by then keep what the caller's record held.
void ResourceListRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stRESOURCE_LIST_RESULT*>(result);
  // JsonCpp allows lookup by name only on an object or null value, so the type is checked before
  // the lookup. A member that is absent reads as null and ends the parse at the next test.
  if (!root.isObject()) return;
  const Json::Value& res = root["result"];
  if (res.isNull()) return;
  JsonGetWString(res, "nextCursor", u"", r->nextCursor);
  JsonGetWString(res, "groupId", u"", r->groupId);
  JsonGetWString(res, "ownerId", u"", r->ownerId);
  JsonGetWString(res, "ownerType", u"", r->ownerType);
  JsonGetWString(res, "groupFolderType", u"", r->groupFolderType);
  JsonGetWString(res, "resourceLocation", u"", r->resourceLocation);
  if (!res.isObject()) return;
  const Json::Value& items = res["resources"];
  // A missing or empty list leaves the entries of the result record as they were.
  if (!items.isArray() || items.empty()) return;
  const Json::ArrayIndex n = items.size();
  // Sized once before the loop, so the reference to each entry stays valid while it is filled, and
  // entry i matches item i of the answer.
  r->entries.resize(n);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& e = items[i];
    stRESOURCE_ENTRY& d = r->entries[i];
    JsonGetWString(e, "resourceKey", u"", d.resourceKey);
    JsonGetInt64(e, "resourceNo", 0, d.resourceNo);
    JsonGetWString(e, "resourcePath", u"", d.resourcePath);
    JsonGetWString(e, "resourceType", u"", d.resourceType);
    // Values out of range are held to their bounds and the entry kept (left
    // out, it would read as deleted on the server), with one line for it.
    bool bad = false;
    // The four reads share one flag, so an entry with several values out of range still gives a
    // single log line.
    d.size = JsonGetListingSize(e, "resourceSize", bad);
    d.createTime = JsonGetListingTime(e, "createDate", bad);
    d.updateTime = JsonGetListingTime(e, "updateDate", bad);
    d.accessTime = JsonGetListingTime(e, "accessDate", bad);
    // An entry without a key is reported but kept as well. When the key is missing and a value is
    // also out of range, the text names only the missing key. The path must be read before this
    // point because the message quotes it.
    if (bad || d.resourceKey.empty())
      legacyreply::Report(kVeskWarning, 0,
                          std::u16string(u"resourceListRequest entry ") +
                              (d.resourceKey.empty() ? u"without a key" : u"with a size or time out of range") +
                              u": path " + d.resourcePath + u", key " + d.resourceKey);
    JsonGetWString(e, "virus", u"", d.virus);
    JsonGetWString(e, "updateUser", u"", d.updateUser);
    JsonGetBool(e, "isUploaded", false, d.isUploaded);
    JsonGetInt(e, "childFolderCount", 0, d.childFolderCount);
    JsonGetBool(e, "isLocked", false, d.isLocked);
    JsonGetWString(e, "ownership", u"", d.ownership);
    JsonGetWString(e, "permissionId", u"", d.permissionId);
    JsonGetInt64(e, "permissionFolderNo", 0, d.permissionFolderNo);
    JsonGetInt64(e, "shareNo", 0, d.shareNo);
    JsonGetBool(e, "isShareRoot", false, d.isShareRoot);
    // The object test comes first because isMember may only be asked of an object. A linkShare
    // sent as null is treated like one that is absent.
    if (e.isObject() && e.isMember("linkShare") && !e["linkShare"].isNull()) {
      const Json::Value& ls = e["linkShare"];
      stENTRY_LINK_SHARE link;
      JsonGetInt64(ls, "shareNo", 0, link.shareNo);
      JsonGetWString(ls, "linkType", u"", link.linkType);
      // The answer holds a single object while the entry holds a list, so the list is replaced by
      // exactly one element.
      d.linkShares.assign(1, link);
    }
  }
}

GetPropertyRequest::GetPropertyRequest(RequestProcessor* processor, stRESOURCE_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1003, "getPropertyRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void GetPropertyRequest::MakeUrl() {
  auto* p = static_cast<stRESOURCE_PARAM*>(m_pParam);
  std::u16string location = Location(p->resourceKey, p->resourcePath);
  std::u16string url = u"/service/rl/{location}/file/get?resourceKey=" + QueryEncodeWide(p->resourceKey) +
                       u"&service=drive";
  // The parameter is left out altogether when no optional fields are asked for, instead of being
  // sent empty.
  if (!p->optFields.empty()) url += u"&optFields=" + QueryEncodeWide(p->optFields);
  m_strPath = ToAnsi(ReplacePlaceholder<std::u16string>(url, u"{location}", location));
}

void GetPropertyRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

// Fills the flat fields first, then the download address, then the nested objects. The nested part
// needs a real object, hence the second type check halfway down.
void GetPropertyRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stPROPERTY_RESULT*>(result);
  if (!root.isObject()) return;
  const Json::Value& res = root["result"];
  if (res.isNull()) return;
  stSERVER_RESOURCE_INFO& i = r->info;
  JsonGetBool(res, "isProtected", false, i.isProtected);
  JsonGetBool(res, "isThumbnail", false, i.isThumbnail);
  JsonGetBool(res, "isUploaded", false, i.isUploaded);
  JsonGetBool(res, "isPasswordLocked", false, i.isPasswordLocked);
  JsonGetBool(res, "isExif", false, i.isExif);
  // Scratch variable for the reads that deliver an unsigned number, while the record keeps signed
  // ones. Each call passes its own fallback of 0.
  uint64_t u = 0;
  JsonGetInt64Alt(res, "totalFileCount", 0, u);
  i.totalFileCount = static_cast<int64_t>(u);
  JsonGetInt64Alt(res, "totalFolderCount", 0, u);
  i.totalFolderCount = static_cast<int64_t>(u);
  JsonGetInt64Alt(res, "resourceSize", 0, u);
  i.size = static_cast<int64_t>(u);
  JsonGetFileTime(res, "createDate", 0, i.createTime);
  JsonGetFileTime(res, "updateDate", 0, i.updateTime);
  JsonGetFileTime(res, "accessDate", 0, i.accessTime);
  JsonGetInt64(res, "resourceNo", 0, i.resourceNo);
  JsonGetWString(res, "resourceKey", u"", i.resourceKey);
  JsonGetWString(res, "resourcePath", u"", i.path);
  JsonGetWString(res, "resourceType", u"", i.resourceType);
  JsonGetWString(res, "virus", u"", i.virus);
  JsonGetWString(res, "copyright", u"", i.copyright);
  JsonGetWString(res, "updateUser", u"", i.updateUser);
  JsonGetWString(res, "fileType", u"", i.fileType);
  JsonGetWString(res, "folderType", u"", i.folderType);

  std::string url;
  JsonGetString(res, "downloadUrl", "", url);
  // A missing downloadUrl arrives here as an empty string and clears host and path. A text that
  // cannot be split leaves both as they were.
  SplitUrlHostPath(url.c_str(), r->downloadHost, r->downloadPath);

  if (!res.isObject()) return;
  const Json::Value& detail = res["updateUserDetail"];
  if (!detail.isNull()) {
    std::u16string name;
    JsonGetWString(detail, "name", u"", name);
    // Replaces the plain updateUser value read earlier, so this step has to come after that read.
    // Without a name in the detail object the earlier value stands.
    if (!name.empty()) i.updateUser = name;
  }
  const Json::Value& ms = res["memberShare"];
  if (!ms.isNull()) {
    // Allocated only when the server sent the object, so i.memberShare is assigned only for an
    // item that has this share data. The record is filled completely before it is handed over.
    auto m = std::make_shared<_MEMBER_SHARE_INFO>();
    JsonGetInt64(ms, "shareNo", 0, m->shareNo);
    JsonGetInt(ms, "commentCount", 0, m->commentCount);
    JsonGetInt(ms, "shareUserCount", 0, m->shareUserCount);
    JsonGetBool(ms, "isRoot", false, m->isRoot);
    JsonGetFileTime(ms, "shareDate", 0, m->shareDate);
    JsonGetWString(ms, "ownership", u"", m->ownership);
    JsonGetWString(ms, "ownerNick", u"", m->ownerNick);
    JsonGetWString(ms, "ownerId", u"", m->ownerId);
    JsonGetWString(ms, "groupFolderType", u"", m->groupFolderType);
    i.memberShare = std::move(m);
  }
  const Json::Value& ls = res["linkShare"];
  if (!ls.isNull()) {
    // Handled like the member share: no linkShare in the answer means that i.linkShare is not
    // assigned.
    auto l = std::make_shared<_LINK_SHARE_INFO>();
    JsonGetInt64(ls, "shareNo", 0, l->shareNo);
    JsonGetBool(ls, "isSecurity", false, l->isSecurity);
    JsonGetWString(ls, "linkType", u"", l->linkType);
    i.linkShare = std::move(l);
  }
}

// Splits by position alone and does not look at the scheme; a port stays part of the host. For
// "//h/p?q=1" the mark is at 0, the host starts at 2, the next slash is at 3, and the results are
// "h" and "/p?q=1".
bool SplitUrlHostPath(const char* url, std::string& host, std::string& path) {
  if (!url || !*url) {
    host.clear();
    path.clear();
    return true;
  }
  // Accepted: a text of any length without line breaks that holds "//" and,
  // after the first one, another slash.
  std::string_view text(url);
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  size_t mark = text.find("//");
  if (mark == std::string_view::npos) return false;
  size_t start = mark + 2;
  // The search starts behind the double slash, or its second character would be taken for the
  // start of the path. "///p" is therefore accepted with an empty host and path "/p", while "//h"
  // is refused.
  size_t slash = text.find('/', start);
  if (slash == std::string_view::npos) return false;
  // The view still reads the caller's characters while host and path are being written, so url
  // must not point into either of these strings.
  host.assign(text.substr(start, slash - start));
  path.assign(text.substr(slash));
  return true;
}
