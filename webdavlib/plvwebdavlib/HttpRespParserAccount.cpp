// The account and settings replies of the older command API: user
// information, quota, data home, company property, the legacy location of a
// file and the three link-sharing configurations.
#include <string>

#include "HttpRespParser.h"
#include "HttpRespParserImpl.h"
#include "JsonGetters.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/wcase.h"

using namespace legacyreply;

namespace {

// count is passed on as the capacity of dst, so it must match the array's declared length: 64 for
// userId, 260 for cmsDomain, 1024 for the two paths.
void WideMember(const Json::Value& obj, const char* name, char16_t* dst, size_t count) {
  std::u16string text;
  JsonGetWString(obj, name, u"", text);
  BoundedCopy(dst, count, text);
}

// A missing or null member reads as 0 and a non-zero number as 1. A text, array or object makes
// asBool throw, and that exception leaves the calling reader.
int32_t Flag(const Json::Value& obj, const char* name) { return obj[name].asBool() ? 1 : 0; }

// The record never holds any other validity period than 7 days or none.
void NormaliseDays(stLINK_CONFIG_RESULT* result) {
  // 30 and 7 both give 7, while 6, 0 and the default of -1 all give -1, so a period shorter than a
  // week is stored as none.
  result->maxValidityPeriod = result->maxValidityPeriod >= 7 ? 7 : -1;
}

}  // namespace

// Once the envelope is accepted, every field below is assigned whether or not the server sent it,
// so a reused record keeps no older account data. Members that are absent fall back to 0 or the
// default given here.
int HttpRespParser::InterpretResponseGetUserInfo(stUSER_INFO_RESULT* result, const char* body) {
  Json::Value root, r;
  // The null test has to stand first, because the address of the header is taken from result in
  // the same condition.
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetUserInfo", &result->header, body, root, r))
    return 0;
  // The location is a number in the reply but a text in the record. It is read unsigned and then
  // made signed, so 4294967295 would be stored as the text -1.
  int32_t location = static_cast<int32_t>(r["resourceLocation"].asUInt());
  BoundedCopy(result->resourceLocation, 64, Utf8ToWide(std::to_string(location)));
  WideMember(r, "userId", result->userId, 64);
  WideMember(r, "cmsDomain", result->cmsDomain, 260);
  result->userIdx = r["userIdx"].asUInt();
  result->usePrivateFolder = Flag(r, "usePrivateFolder");
  result->isReadOnly = Flag(r, "isReadOnly");
  result->useDocIndex = Flag(r, "useDocIndex");
  result->useDocViewer = Flag(r, "useDocViewer");
  result->useMobileDownload = Flag(r, "useMobileDownload");
  result->isDormant = Flag(r, "isDormant");
  result->isPaidUser = Flag(r, "isPaidUser");
  result->useService = Flag(r, "useOlbrix");
  result->useOneApp = Flag(r, "useOneApp");
  result->isShareAgreed = Flag(r, "isShareAgreed");
  result->isCloudStorage = r["storage"].asString() == "cloud" ? 1 : 0;
  // When share is absent this refers to a null value. Looking up a member of a null value through
  // a const reference gives null again, so the three limits become 0 without a separate test.
  const Json::Value& share = r["share"];
  result->maxShareFolderCount = share["maxShareFolderCount"].asUInt();
  result->maxShareUrlCount = share["maxShareUrlCount"].asUInt();
  result->maxShareUserCount = share["maxShareUserCount"].asUInt();
  // Versioning counts as on unless the server sends a real boolean. A number 0 or a missing member
  // leaves the 1 in place, which is why Flag is not used here.
  result->useVersion = 1;
  result->useMailWeb = 0;
  const Json::Value& version = r["useVersion"];
  if (version.isBool()) result->useVersion = version.asBool() ? 1 : 0;
  result->useExtGroupFileTransfer = r.isMember("useExtGroupFileTransfer") ? Flag(r, "useExtGroupFileTransfer") : 0;
  const Json::Value& services = r["serviceUse"];
  if (services.isObject()) {
    const Json::Value& auth = services["serviceAuth"];
    // serviceAuth is searched as plain text, not split into items: "drive,mail_web" sets the flag,
    // and so does a longer word that contains mail_web.
    if (auth.isString() && auth.asString().find("mail_web") != std::string::npos) result->useMailWeb = 1;
  }
  return 1;
}

// The four main quotas have no presence flag, so a missing one reads as 0, the same as a quota
// that really is 0. The data home and family values below do tell the two apart.
int HttpRespParser::InterpretResponseGetDiskSpace(stDISK_SPACE_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetDiskSpace", &result->header, body, root, r))
    return 0;
  result->totalQuota = r["totalQuota"].asInt64();
  result->usedQuota = r["usedQuota"].asInt64();
  result->unusedQuota = r["unusedQuota"].asInt64();
  result->fileMaxSize = r["fileMaxSize"].asInt64();
  const Json::Value& cycle = r["cycle"];
  result->cycle = cycle["cycle"].asInt();
  result->cycleSize = cycle["size"].asInt64();
  const Json::Value& dataHome = r["dataHomeUsedQuota"];
  // isInt64 is true for whole numbers that fit 64 bits. Null, text or 1.5 clears the flag, and the
  // value is then a plain 0 that callers should not read as usage.
  result->hasDataHomeQuota = dataHome.isInt64() ? 1 : 0;
  result->dataHomeUsedQuota = dataHome.isInt64() ? dataHome.asInt64() : 0;
  const Json::Value& family = r["familyShareQuota"];
  bool hasFamily = family.isInt64();
  result->hasFamilyQuota = hasFamily ? 1 : 0;
  result->familyShareQuota = hasFamily ? family.asInt64() : 0;
  // familyShareQuota alone decides whether the family values are used. A familyUsedQuota sent
  // without it is ignored and stored as -1, which cannot be confused with a real usage of 0.
  result->familyUsedQuota = hasFamily ? r["familyUsedQuota"].asInt64() : -1;
  result->familyUnusedQuota = hasFamily ? r["familyUnusedQuota"].asInt64() : -1;
  return 1;
}

int HttpRespParser::InterpretResponseGetDataHomeInfo(stDATA_HOME_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetDataHomeInfo", &result->header, body, root, r))
    return 0;
  result->homeId = Utf8ToWide(r["homeId"].asString());
  result->expired = Flag(r, "isExpired");
  result->gotoUrl = Utf8ToWide(r["gotoUrl"].asString());
  // Set last, so a rejected reply or a text conversion that throws never reaches this mark.
  result->valid = 1;
  return 1;
}

int HttpRespParser::InterpretResponseGetCompanyProperty(stCOMPANY_PROPERTY_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetCompanyProperty", &result->header, body, root, r))
    return 0;
  JsonGetWString(r, "groupId", u"", result->groupId);
  JsonGetWString(r, "name", u"", result->name);
  JsonGetWString(r, "resourceKey", u"", result->resourceKey);
  JsonGetWString(r, "resourceNo", u"", result->resourceNo);
  JsonGetInt(r, "domainId", 0, result->domainId);
  // The date is stored as the server's number, without the FILETIME conversion that the list
  // readers apply to theirs.
  JsonGetInt64Alt(r, "createDate", 0, result->createDate);
  JsonGetBool(r, "membersOnly", false, result->membersOnly);
  JsonGetBool(r, "linkPermitted", false, result->linkPermitted);
  JsonGetBool(r, "visible", false, result->visible);
  JsonGetWString(r, "status", u"", result->status);
  return 1;
}

int HttpRespParser::InterpretResponseGetFileLegacyInfo(stFILE_LEGACY_INFO_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetFileLegacyInfo", &result->header, body, root, r))
    return 0;
  result->ownerIdx = r["ownerIdx"].asUInt();
  result->ownerIdc = r["ownerIdc"].asUInt();
  // asUInt throws for a number above 4294967295, such as 5000000000, and for a text. The handler
  // reports the whole body and reads the member again as 64 bits, so a large share number does not
  // fail the reply.
  try {
    result->shareNo = r["shareNo"].asUInt();
  } catch (const std::exception&) {
    Report(kVeskError, 0, u"\"root[\"result\"][\"shareNo\"].asUInt()\" Error Msg:\n" + BodyText(body));
    int64_t shareNo = 0;
    JsonGetInt64(r, "shareNo", 0, shareNo);
    result->shareNo = static_cast<uint64_t>(shareNo);
  }
  WideMember(r, "subPath", result->subPath, 1024);
  WideMember(r, "resourcePath", result->resourcePath, 1024);
  std::string type;
  JsonGetString(r, "folderType", "", type);
  // The comparison is case-sensitive, and any other type, or none, ends as 0.
  result->folderType = type == "shared" ? 1 : type == "group" ? 2 : 0;
  return 1;
}

// Each link kind is off unless the server allows it. NormaliseDays works on the field in place, so
// it must follow the read of maxLinkExpiredDays.
void HttpRespParser::ReadLinkOptions(const Json::Value& obj, stLINK_CONFIG_RESULT* result) {
  JsonGetBool(obj, "useOfficeLink", false, result->officeLink);
  JsonGetBool(obj, "useShareLink", false, result->publicLink);
  JsonGetBool(obj, "usePasswordLink", false, result->passwordLink);
  JsonGetBool(obj, "useSecurityLink", false, result->securityLink);
  JsonGetInt(obj, "maxLinkExpiredDays", -1, result->maxValidityPeriod);
  NormaliseDays(result);
}

// Fills the same fields as ReadLinkOptions from the names the group reply uses;
// isShareLinkAvailable, for example, ends in publicLink.
void HttpRespParser::ReadLinkAvailability(const Json::Value& obj, stLINK_CONFIG_RESULT* result) {
  JsonGetBool(obj, "isOfficeLinkAvailable", false, result->officeLink);
  JsonGetBool(obj, "isShareLinkAvailable", false, result->publicLink);
  JsonGetBool(obj, "isPasswordLinkAvailable", false, result->passwordLink);
  JsonGetBool(obj, "isSecurityLinkAvailable", false, result->securityLink);
  JsonGetInt(obj, "maxLinkExpiredDays", -1, result->maxValidityPeriod);
  NormaliseDays(result);
}

int HttpRespParser::InterpretResponseGetDomainLinkConfig(stLINK_CONFIG_RESULT* result, const char* body) {
  Json::Value root;
  if (!result ||
      !ReadEnvelopeChecked("HttpRespParser::InterpretResponseGetDomainLinkConfig", &result->header, body, root))
    return 0;
  const Json::Value& r = root["result"];
  // An empty object is refused, so the caller cannot mistake a reply without settings for one that
  // switches every link kind off. The group reader treats this case differently.
  if (!r.isObject() || r.empty()) return 0;
  ReadLinkOptions(r, result);
  return 1;
}

int HttpRespParser::InterpretResponseGetSharedDomainLinkConfig(stSHARED_LINK_CONFIG_RESULT* result,
                                                               const char* body) {
  Json::Value root;
  if (!result || !ReadEnvelopeChecked("HttpRespParser::InterpretResponseGetSharedDomainLinkConfig", &result->header,
                                      body, root))
    return 0;
  const Json::Value& r = root["result"];
  if (!r.isObject() || r.empty()) return 0;
  // Stored before linkConfig is tested, so a reply without linkConfig returns 0 although
  // useVersion has already changed.
  JsonGetBool(r, "useVersion", true, result->useVersion);
  const Json::Value& config = r["linkConfig"];
  if (!config.isObject() || config.empty()) return 0;
  ReadLinkOptions(config, result);
  return 1;
}

int HttpRespParser::InterpretResponseGetGroupDomainLinkConfig(stLINK_CONFIG_RESULT* result, const char* body) {
  Json::Value root;
  if (!result ||
      !ReadEnvelopeChecked("HttpRespParser::InterpretResponseGetGroupDomainLinkConfig", &result->header, body, root))
    return 0;
  const Json::Value& r = root["result"];
  if (!r.isObject()) return 0;
  // Accepted without touching the link fields: they keep what the caller put there, so the record
  // needs sensible values before the call.
  if (r.empty()) return 1;
  std::string useLink;
  JsonGetString(r, "useLink", "N", useLink);
  // useLink is the master switch, in either letter case. With "N", or when it is missing, the
  // flags in the reply are not read, so isOfficeLinkAvailable true still ends as false.
  if (plat::EqualsNoCase(Utf8ToWide(useLink), u"Y")) {
    ReadLinkAvailability(r, result);
  } else {
    result->officeLink = result->publicLink = result->passwordLink = result->securityLink = false;
    result->maxValidityPeriod = -1;
  }
  return 1;
}
