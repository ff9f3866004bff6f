// The list replies of the older command API: all folders, the files of a
// folder, the change list, the folders shared with the user, the group and
// company drives and the other logged-in clients.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "HttpRespParser.h"
#include "HttpRespParserImpl.h"
#include "JsonGetters.h"
#include "LogManager.h"
#include "RequestConvert.h"
#include "ServerRecordLogger.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/wcase.h"

using namespace legacyreply;

namespace {

// For times outside the folder and file listings. A missing member goes into the conversion as 0
// milliseconds, and no out-of-range mark is kept, unlike ReadEntryTimes.
FILETIME_VALUE MsMember(const Json::Value& obj, const char* name) {
  uint64_t ms = 0;
  JsonGetInt64Alt(obj, name, 0, ms);
  FILETIME_VALUE ft = 0;
  UnixMsToFileTime(ms, &ft);
  return ft;
}

// The three times of a listing entry, held to 1970 .. 9999.
void ReadEntryTimes(const Json::Value& obj, stSERVER_RESOURCE_INFO& e, bool& bad) {
  // One flag runs through all three reads. The caller starts it at false and passes it to
  // ReportBadEntry afterwards, so an entry with several bad times gives a single report.
  e.createTime = JsonGetListingTime(obj, "createDate", bad);
  e.updateTime = JsonGetListingTime(obj, "updateDate", bad);
  e.accessTime = JsonGetListingTime(obj, "accessDate", bad);
}

// One line for an entry the server sent without a key or with values that
// were mended. The entry stays in the listing: left out, it would read as
// deleted on the server and its local copy would go.
void ReportBadEntry(const char16_t* list, const stSERVER_RESOURCE_INFO& e, bool badValues) {
  // Call this after path, key and times are filled, since it tests and prints them. With both
  // faults the text reads "without a key, size or time out of range"; with bad values alone the
  // comma is left out.
  if (!e.resourceKey.empty() && !badValues) return;
  std::u16string what = e.resourceKey.empty() ? u"without a key" : u"";
  if (badValues) what += std::u16string(what.empty() ? u"" : u", ") + u"size or time out of range, held to the bounds";
  Report(kVeskWarning, 0, std::u16string(list) + u" entry " + what + u": path " + e.path + u", key " + e.resourceKey);
}

// The link share of an entry from its "linkShare" member, not null.
void ReadLinkShareValue(const Json::Value& link, stSERVER_RESOURCE_INFO& e) {
  // The record is created before its members are read, because its mere presence marks the entry
  // as link-shared: ShareMark and the file reader test the pointer, not the contents.
  e.linkShare = std::make_shared<_LINK_SHARE_INFO>();
  JsonGetInt64(link, "shareNo", 0, e.linkShare->shareNo);
  JsonGetBool(link, "isSecurity", false, e.linkShare->isSecurity);
  JsonGetWString(link, "linkType", u"", e.linkShare->linkType);
}

// A missing linkShare and an explicit null are treated alike, and both leave the pointer unset.
void ReadLinkShare(const Json::Value& obj, stSERVER_RESOURCE_INFO& e) {
  const Json::Value& link = obj["linkShare"];
  if (link.isNull()) return;
  ReadLinkShareValue(link, e);
}

// A link outweighs a member share unless the entry is the root of that share. Root with link gives
// X and root alone N; a non-root member share gives S, but U once a link is added, the same as a
// link alone.
const char16_t* ShareMark(const stSERVER_RESOURCE_INFO& e) {
  bool link = static_cast<bool>(e.linkShare);
  if (!e.memberShare) return link ? u"U" : u"F";
  if (!e.memberShare->isRoot) return link ? u"U" : u"S";
  return link ? u"X" : u"N";
}

// Number of list elements to read: the server's count, bounded by the array
// it actually sent (a larger count must not make up entries without end).
uint64_t BoundedCount(uint64_t count, const Json::Value& array) {
  // A count of 1000 with 3 elements sent gives 3, a count of 2 gives 2, and a value that is no
  // array gives 0.
  uint64_t size = array.isArray() ? array.size() : 0;
  return std::min(count, size);
}

}  // namespace

// Checks the envelope itself instead of calling the shared steps, so every stage that fails sends
// its own warning with the body. The list is cleared first, so a return of 0 leaves it empty
// instead of holding an earlier answer.
int HttpRespParser::InterpretResponseGetAllFolderList(stSERVER_RESOURCE_LIST_RESULT* result, const char* body) {
  if (!result || !body) return 0;
  result->list.clear();
  std::u16string text = BodyText(body);
  ServerRecordLogger::Instance().AppendFullMessage(u"GetAllFolderList Response Buffer:" + text);
  auto warn = [&](const char16_t* what) { Report(kVeskWarning, 0, what + text); };
  Json::Value root;
  if (!ParseJson(body, root) || !root.isObject()) {
    warn(u"GetAllFolderList phrase error#1=>");
    return 0;
  }
  if (!root.isMember("code")) {
    warn(u"GetAllFolderList error Code=>");
    return 0;
  }
  // Going through asString accepts the code both as a number and as a text. Code and message are
  // stored before the test below, so the caller can still read them when the server refused the
  // command.
  result->header.code = StrToIntChecked(root["code"].asString());
  SetMessage(&result->header, root["message"].asString());
  if (result->header.code != 0) {
    warn(u"GetAllFolderListresponse error=>");
    return 0;
  }
  // A reply without result is an error here, whereas one whose result has no folderList array is
  // accepted as an empty listing.
  if (!root.isMember("result")) {
    warn(u"GetAllFolderList phrase error#2=>");
    return 0;
  }
  const Json::Value& r = root["result"];
  // Looking up a name in a text or number would throw, so a result that is no object is replaced
  // by the shared null value, which then fails the array test.
  const Json::Value& folders = r.isObject() ? r["folderList"] : Json::Value::nullSingleton();
  if (!folders.isArray()) return 1;
  result->list.reserve(folders.size());
  for (const Json::Value& f : folders) {
    if (f.isNull()) continue;
    stSERVER_RESOURCE_INFO e;
    JsonGetInt64(f, "resourceNo", 0, e.resourceNo);
    JsonGetWString(f, "resourceKey", u"", e.resourceKey);
    // The answer is ignored on purpose of keeping the entry: a malformed key is only reported, and
    // the folder stays in the list.
    CheckResourceKey(e.resourceKey, u"InterpretResponseGetList");
    JsonGetWString(f, "resourcePath", u"", e.path);
    e.resourceType = u"folder";
    JsonGetWString(f, "parentResourceKey", u"", e.parentKey);
    bool bad = false;
    ReadEntryTimes(f, e, bad);
    ReportBadEntry(u"GetAllFolderList", e, bad);
    JsonGetWString(f, "copyright", u"", e.copyright);
    JsonGetWString(f, "virus", u"", e.virus);
    JsonGetWString(f, "updateUser", u"", e.updateUser);
    JsonGetBool(f, "isUploaded", false, e.isUploaded);
    JsonGetBool(f, "isPasswordLocked", false, e.isPasswordLocked);
    JsonGetBool(f, "isUrlLink", false, e.isUrlLink);
    JsonGetBool(f, "isLocked", false, e.isLocked);
    const Json::Value& member = f["memberShare"];
    if (!member.isNull()) {
      e.memberShare = std::make_shared<_MEMBER_SHARE_INFO>();
      JsonGetInt64(member, "shareNo", 0, e.memberShare->shareNo);
      JsonGetInt(member, "commentCount", 0, e.memberShare->commentCount);
      JsonGetBool(member, "isRoot", false, e.memberShare->isRoot);
      JsonGetWString(member, "ownership", u"", e.memberShare->ownership);
      JsonGetWString(member, "ownerId", u"", e.memberShare->ownerId);
      JsonGetInt64(member, "permissionId", 0, e.memberShare->permissionId);
    }
    ReadLinkShare(f, e);
    // The root of a member share is known by its permissionId when that is positive. With shareNo
    // 10 and permissionId 25 the entry ends with 25; a folder below the root keeps 10.
    if (e.memberShare && e.memberShare->isRoot && e.memberShare->permissionId > 0)
      e.memberShare->shareNo = e.memberShare->permissionId;
    // Needs both share pointers, so it must come after memberShare and linkShare have been read.
    e.shareMark = ShareMark(e);
    result->list.push_back(std::move(e));
  }
  return 1;
}

// Unlike the folder reader, this one does not clear the list, so entries are appended to whatever
// the record already holds. A result without a fileList array is accepted and adds nothing.
int HttpRespParser::InterpretResponseGetMultiFileList(stSERVER_RESOURCE_LIST_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetMultiFileList", &result->header, body, root, r))
    return 0;
  if (!r.isObject() || !r.isMember("fileList")) return 1;
  const Json::Value& files = r["fileList"];
  if (!files.isArray()) return 1;
  // An entry's members are found in one walk over it, not searched for one
  // by one: a listing reads a dozen of each of its thousands of entries.
  enum {
    // The order must match kNames below exactly, because each constant is the index of its name's
    // slot in m. A new member goes at the same position in both, ahead of kMembers, which gives
    // the array its size, now 15.
    kResourceNo, kResourceKey, kResourceName, kResourceSize, kParentKey, kCreateDate, kUpdateDate, kAccessDate,
    kCopyright, kVirus, kIsUploaded, kIsPasswordLocked, kIsUrlLink, kIsLocked, kLinkShare, kMembers
  };
  // Built on the first call and shared by later ones.
  static const JsonMemberNames kNames{
      "resourceNo", "resourceKey", "resourceName", "resourceSize", "parentResourceKey", "createDate", "updateDate",
      "accessDate", "copyright",   "virus",       "isUploaded",   "isPasswordLocked",  "isUrlLink",  "isLocked",
      "linkShare"};
  const Json::Value* m[kMembers];
  for (const Json::Value& f : files) {
    if (f.isNull()) continue;
    // The slots point into the current entry, so they have to be filled again for each entry
    // before anything is read from m.
    kNames.Find(f, m);
    stSERVER_RESOURCE_INFO e;
    JsonReadInt64(m[kResourceNo], 0, e.resourceNo);
    JsonReadWString(m[kResourceKey], u"", e.resourceKey);
    // For files, path holds only the name the server sent; the folder reader puts the full
    // resourcePath in the same field.
    JsonReadWString(m[kResourceName], u"", e.path);
    e.resourceType = u"file";
    // Shared by the size and the three times, so one report covers whatever was mended in this
    // entry.
    bool bad = false;
    e.size = JsonReadListingSize(m[kResourceSize], bad);
    JsonReadWString(m[kParentKey], u"", e.parentKey);
    e.createTime = JsonReadListingTime(m[kCreateDate], bad);
    e.updateTime = JsonReadListingTime(m[kUpdateDate], bad);
    e.accessTime = JsonReadListingTime(m[kAccessDate], bad);
    ReportBadEntry(u"GetMultiFileList", e, bad);
    JsonReadWString(m[kCopyright], u"", e.copyright);
    JsonReadWString(m[kVirus], u"", e.virus);
    JsonReadBool(m[kIsUploaded], false, e.isUploaded);
    JsonReadBool(m[kIsPasswordLocked], false, e.isPasswordLocked);
    JsonReadBool(m[kIsUrlLink], false, e.isUrlLink);
    JsonReadBool(m[kIsLocked], false, e.isLocked);
    // An entry that is no object is asked by name, as before.
    if (!f.isObject())
      ReadLinkShare(f, e);
    else if (m[kLinkShare])
      ReadLinkShareValue(*m[kLinkShare], e);
    // Must follow both the isUrlLink read and the link share: an entry with a linkShare counts as
    // a link even if the server sent isUrlLink false.
    if (e.linkShare) e.isUrlLink = true;
    result->list.push_back(std::move(e));
  }
  return 1;
}

int HttpRespParser::InterpretResponseGetSyncUpdateList(stSYNC_UPDATE_LIST_RESULT* result, const char* body) {
  Json::Value root;
  if (!result ||
      !ReadEnvelopeChecked("HttpRespParser::InterpretResponseGetSyncUpdateList", &result->header, body, root))
    return 0;
  if (!root.isMember("result")) return 1;
  const Json::Value& r = root["result"];
  int32_t count = 0;
  JsonGetInt(r, "count", 0, count);
  uint64_t base = 0;
  JsonGetInt64Alt(r, "serverBaseTime", 0, base);
  result->serverBaseTime = static_cast<int64_t>(base);
  const Json::Value& updates = r.isObject() ? r["updateList"] : Json::Value::nullSingleton();
  // The sign is tested before the cast. A count of -1 would turn into a huge unsigned number, and
  // BoundedCount would then let the whole array through instead of nothing.
  uint64_t n = count > 0 ? BoundedCount(static_cast<uint64_t>(count), updates) : 0;
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& u = updates[i];
    stSYNC_UPDATE_ENTRY e;
    JsonGetFileTime(u, "createDate", 0, e.createTime);
    JsonGetFileTime(u, "updateDate", 0, e.updateTime);
    JsonGetWString(u, "resourceKey", u"", e.resourceKey);
    JsonGetWString(u, "resourceName", u"", e.resourceName);
    result->list.push_back(std::move(e));
  }
  return 1;
}

int HttpRespParser::InterpretResponseShareTakerGetFolderList(stSERVER_FOLDER_LIST_RESULT* result,
                                                             const char* body) {
  Json::Value root;
  if (!result || !ReadEnvelopeChecked("HttpRespParser::InterpretResponseShareTakerGetFolderList", &result->header,
                                      body, root))
    return 0;
  if (!root.isMember("result")) return 1;
  const Json::Value& r = root["result"];
  // asUInt gives 0 for a missing count, so no items are read then, even if list has some. A
  // negative number or a text makes it throw.
  uint64_t total = r["totalCount"].asUInt();
  const Json::Value& items = r["list"];
  uint64_t n = BoundedCount(total, items);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& it = items[i];
    std::u16string type;
    JsonGetWString(it, "resourceType", u"", type);
    // Skipped items still use up the count: with totalCount 5 and two files among the first five
    // items, three folders are stored.
    if (type != u"folder") continue;
    stSERVER_FOLDER_ITEM e;
    int32_t location = 0;
    JsonGetInt(it, "resourceLocation", 0, location);
    e.resourceLocation = static_cast<uint32_t>(location);
    const Json::Value& member = it["memberShare"];
    bool hasMember = !member.isNull();
    // Without memberShare the share number, ownership and owner id keep the values a new item
    // starts with.
    if (hasMember) {
      int64_t shareNo = 0;
      JsonGetInt64(member, "shareNo", 0, shareNo);
      e.shareNo = static_cast<uint64_t>(shareNo);
    }
    e.resourceNo = static_cast<uint64_t>(it["resourceNo"].asInt64());
    // A fixed value; the reply is not asked for the number of subfolders.
    e.subFolderCount = 1;
    if (hasMember) {
      std::u16string ownership;
      JsonGetWString(member, "ownership", u"R", ownership);
      // "R" or a missing ownership gives 1 and every other text gives 7. The comparison is
      // case-sensitive.
      e.ownership = ownership == u"R" ? 1 : 7;
      std::u16string ownerId;
      JsonGetWString(member, "ownerId", u"0", ownerId);
      BoundedCopy(e.ownerId, 64, ownerId);
    }
    // No modification date is read from this reply, so the field gets the conversion of 0
    // milliseconds; only inviteTime carries a date from the server.
    UnixMsToFileTime(0, &e.modifyTime);
    e.inviteTime = MsMember(it, "inviteDate");
    std::u16string path, name;
    JsonGetWString(it, "resourcePath", u"", path);
    // When no name can be taken from the path, the item is still listed, with the name it started
    // with.
    if (GetParentFolderName(path, name)) BoundedCopy(e.name, 1024, name);
    std::u16string nick;
    JsonGetWString(it, "ownerNickname", u"", nick);
    BoundedCopy(e.ownerNickname, 64, nick);
    JsonGetWString(it, "resourceKey", u"", e.resourceKey);
    e.resourceType = type;
    // The default is lower case here but upper case in the drive list, so an exact comparison
    // between the two would not match.
    JsonGetWString(it, "storage", u"tpfs", e.storage);
    result->list.push_back(std::move(e));
  }
  return 1;
}

int HttpRespParser::InterpretResponseAddonOlbrixGetList(stGROUP_DRIVE_LIST_RESULT* result, const char* body,
                                                        int mode) {
  Json::Value root;
  if (!result ||
      !ReadEnvelopeChecked("HttpRespParser::InterpretResponseAddonOlbrixGetList", &result->header, body, root))
    return 0;
  if (!root.isMember("result")) return 1;
  const Json::Value& list = root["result"];
  if (!list.isArray()) return 1;
  for (const Json::Value& it : list) {
    if (it.isNull()) continue;
    stGROUP_DRIVE_INFO e;
    // Any mode other than 1 is read as group drives. The two replies name the drive's name and the
    // user's role differently, and a missing groupFolderType means O here but M in the other
    // branch.
    if (mode == 1) {
      JsonGetWString(it, "groupFolderType", u"O", e.folderKind);
      JsonGetWString(it, "name", u"", e.name);
      JsonGetWString(it, "userRole", u"", e.role);
    } else {
      JsonGetWString(it, "groupFolderType", u"M", e.folderKind);
      // Company drives are dropped from the group list. The type is compared without regard to
      // case, and an entry without a type counts as M and stays.
      if (plat::EqualsNoCase(e.folderKind, u"O")) continue;
      JsonGetWString(it, "groupFolderName", u"", e.name);
      JsonGetWString(it, "olbrixUserRole", u"", e.role);
    }
    JsonGetWString(it, "groupId", u"", e.id);
    JsonGetWString(it, "storage", u"TPFS", e.storage);
    JsonGetWString(it, "resourceKey", u"", e.resourceKey);
    CheckResourceKey(e.resourceKey, u"InterpretResponseOlbrixGetList");
    JsonGetWString(it, "resourceType", u"folder", e.resourceType);
    JsonGetInt64(it, "resourceNo", 0, e.resourceNo);
    // The three markers are constants of the record, not values from the reply.
    e.marker1 = 1;
    JsonGetInt64(it, "shareNo", 0, e.shareNo);
    e.marker2 = 0;
    JsonGetWString(it, "deptCd", u"", e.departmentCode);
    JsonGetInt(it, "domainId", 0, e.domainId);
    JsonGetWString(it, "domainType", u"", e.domainType);
    JsonGetWString(it, "ownership", u"", e.ownership);
    int32_t location = 0;
    JsonGetInt(it, "resourceLocation", 0, location);
    e.resourceLocation = static_cast<uint32_t>(location);
    JsonGetFileTime(it, "createDate", 0, e.createdTime);
    e.marker3 = 1;
    JsonGetWString(it, "iconType", u"", e.iconType);
    JsonGetWString(it, "iconUploadPath", u"", e.iconUploadPath);
    result->drives.push_back(std::move(e));
  }
  return 1;
}

// Stores the other clients first and then looks for an address that occurs twice. A repeat fails
// the whole reply, unless the address belongs to this machine.
int HttpRespParser::InterpretResponseMqttGetLoginList(stLOGIN_LIST_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseMqttGetLoginList", &result->header, body, root, r))
    return 0;
  // The record holds three entries: more elements than that are not stored.
  uint64_t n = BoundedCount(kLoginListEntries, r);
  // This is the number stored, not the number sent: five elements give 3, and a result that is no
  // array gives 0. Entries from this index on are not written, so readers must stop at count.
  result->count = static_cast<int32_t>(n);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    const Json::Value& it = r[i];
    stLOGIN_ENTRY& e = result->entries[i];
    JsonGetWString(it, "clientIp", u"", e.clientIp);
    JsonGetWString(it, "clientKey", u"", e.clientKey);
    e.loginTime = MsMember(it, "loginDate");
    e.reserved1 = 0;
    e.reserved2 = 0;
  }
  // If the lookup fails the list is empty, no entry counts as the machine's own, and every
  // repeated address is then refused.
  std::vector<std::string> own = GetLocalIpv4Addresses();
  std::vector<std::u16string> recorded;
  for (uint64_t i = 0; i < n; ++i) {
    const std::u16string& ip = result->entries[i].clientIp;
    // The search comes before the entry is recorded, otherwise each address would match itself. If
    // A is a foreign address, a second A is found here and the reply fails; if B is the machine's
    // own, it is never recorded and may appear several times.
    if (std::find(recorded.begin(), recorded.end(), ip) != recorded.end()) {
      std::u16string text = u"Get loginIP repeat:%s";
      AppendLastErrorText(text);
      Report(kVeskError, 0, text);
      // The entries and count are already in the record at this point, so the caller must go by
      // the return value and not by count.
      return 0;
    }
    bool isOwn = false;
    for (const std::string& a : own)
      if (plat::EqualsNoCase(Utf8ToWide(a), ip)) isOwn = true;
    if (!isOwn) recorded.push_back(ip);
  }
  return 1;
}
