// Base of the legacy commands: names, host groups, location, path and the
// request-text steps.
#include "HttpCommandGenerator.h"

#include <utility>

#include "LegacyServices.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "TransKey.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "WebDAVProtocol.h"
#include "plat/wcase.h"

namespace {

struct NamedType {
  int32_t type;
  const char16_t* name;
};

// GetCommandName searches this table from the top, so the order of the rows does not matter. The
// numbers have gaps, and a type in use elsewhere may have no row: 303 counts as a storage host
// type below, yet its log name is "Unknown".
constexpr NamedType kNames[] = {
    {0, u"cmdNotWebdav"},
    {1, u"cmdCmsInfo"},
    {2, u"cmdClientVersion"},
    {3, u"cmdClientInfo"},
    {4, u"cmdUserInfo"},
    {5, u"cmdRegister"},
    {8, u"cmdGetDiskSpace"},
    {12, u"cmdCreateFolder"},
    {13, u"cmdCreateFile"},
    {14, u"cmdMove"},
    {15, u"cmdCopy"},
    {16, u"cmdDelete"},
    {17, u"cmdCheckUpload"},
    {18, u"cmdUpload"},
    {19, u"cmdDownload"},
    {21, u"cmdNotify"},
    {22, u"cmdLock"},
    {23, u"cmdUnlock"},
    {24, u"cmdGetWasteCount"},
    {25, u"cmdGetWasteList"},
    {27, u"cmdSetWasteInfo"},
    {29, u"cmdDoKickout"},
    {36, u"cmdGetServerTime"},
    {37, u"cmdSendNoti"},
    {38, u"cmdShareDiskspace"},
    {39, u"cmdShareRootpahtlen"},
    {40, u"cmdShareCreateFolder"},
    {41, u"cmdShareGetProperty"},
    {42, u"cmdShareSetProperty"},
    {43, u"cmdShareGetList"},
    {44, u"cmdShareCheckUpload"},
    {45, u"cmdShareUpload"},
    {46, u"cmdShareDownload"},
    {48, u"cmdShareGiverGetSharingUrl"},
    {49, u"cmdShareTakerGetGiverList"},
    {50, u"cmdShareTakerGetFolderList"},
    {52, u"cmdShareTakerCreateFolder"},
    {61, u"cmdShareTakerGetDiskSpace"},
    {62, u"cmdShareTakerGetRootLength"},
    {63, u"cmdShareTakerLockFile"},
    {64, u"cmdShareTakerUnlockFile"},
    {65, u"cmdShareTakerSendNotify"},
    {77, u"cmdKickoutSession"},
    {200, u"cmdFinWebdav"},
    {301, u"cmdCheckParallelUpload"},
    {302, u"cmdDoParallelUpload"},
    {410, u"cmdMqttGetLoginList"},
    {411, u"cmdMqttDoKickout"},
};
// Pins the number of rows: adding or dropping one stops the build until this figure is changed
// with it.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 48);

// Replaces in place from left to right and never looks again at text it has just put in, so a
// replacement that contains the searched text cannot loop.
void ReplaceAll(std::u16string& text, std::u16string_view what, std::u16string_view with) {
  // An empty search text is found at every position, so the loop below would never end.
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::u16string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

}  // namespace

const char16_t* GetCommandName(int32_t type) {
  for (const auto& n : kNames)
    if (n.type == type) return n.name;
  return u"Unknown";
}

// Decides in GetHost whether a command goes to the storage host. A type left out of the list, such
// as 15, goes to the legacy API host instead.
bool IsStorageHostType(int32_t type) {
  switch (type) {
    case 12: case 13: case 14: case 16: case 17: case 18: case 19: case 29: case 52: case 77:
    case 301: case 302: case 303: case 405:
      return true;
    default:
      return false;
  }
}

bool IsAccessRestrictionType(int32_t type, bool socketPath) {
  switch (type) {
    case 4: case 8: case 36: case 50: case 75: case 76: case 131: case 177: case 178: case 306: case 307:
    case 400: case 401: case 402: case 403: case 404: case 410: case 411:
      return true;
    default:
      (void)socketPath;
      return false;
  }
}

HttpCommandGenerator::HttpCommandGenerator() {
  // The sync database is the one the process already has open: a command
  // never opens or re-points it (another account's file would become the
  // process's database), so without an open database SetLocation finds
  // nothing and the registry's location stays.
  m_strLocation = GetResourceLocation();
}

HttpCommandGenerator::~HttpCommandGenerator() = default;

int HttpCommandGenerator::InterpretResponse(CWebDAVParser*, stRESULT_HEADER*) { return 0; }

// The storage test comes first, then the access check, and the rest falls through to the legacy
// API host: 18 gives the storage host, 460 the access control host, 4 the legacy one.
std::u16string HttpCommandGenerator::GetHost() const {
  if (IsStorageHostType(m_nCommandType)) return GetStorageHostName();
  if (m_nCommandType == cmdAclCheck) return GetAccessControlHost();
  return GetLegacyApiHost();
}

// Overwrites the stored URL with the finished path, so the placeholder is gone after one call. A
// later change of location takes effect only once MakeUrl has written the URL again, which
// MakeRequestHeader does on each attempt.
std::string HttpCommandGenerator::MakePath() {
  std::u16string url = Utf8ToWide(m_strUrl);
  // An empty text, a single space and "0" all count as having no location. With location "5",
  // "/a/rl/{location}/b" becomes "/a/rl/5/b"; without one it becomes "/a/b". In that second case a
  // "{location}" not preceded by "/rl/" stays in the URL as it is.
  if (!m_strLocation.empty() && m_strLocation != u" " && m_strLocation != u"0")
    ReplaceAll(url, u"{location}", m_strLocation);
  else
    ReplaceAll(url, u"/rl/{location}", u"");
  m_strUrl = WideToAnsi(url);
  return m_strUrl;
}

void HttpCommandGenerator::SetLocation(const std::u16string& resourceKey, const std::u16string& path) {
  int32_t code = GetRootResourceLocation(RootLocationPath(m_syncLog, resourceKey, path));
  // A code of 0 means nothing was found, and the location set earlier, at first the constructor's,
  // is kept.
  if (code != 0) m_strLocation = Utf8ToWide(std::to_string(code));
}

// Runs the steps in the order in which the text goes out and gives up with 0 at the first that
// fails, which may leave the protocol holding part of a request.
int HttpCommandGenerator::MakeRequestHeader(CWebDAVProtocol* protocol) {
  // The request text is made afresh from the command's fields for every
  // attempt: a retry sends one header block, not one more per attempt.
  m_strExtraHeader.clear();
  // MakeUrl has to run before MakePath, which fills in the URL that MakeUrl wrote.
  if (!protocol || MakeUrl() == 0) return 0;
  int extra = HasExtraHeader();
  std::string path = MakePath();
  std::string host = WideToUtf8(GetHost());
  if (protocol->MakeRequestHeaderProtocol(m_strMethod.c_str(), path.c_str(), host.c_str(), extra ? 0 : 1) <= 0) {
    CVeskLogger::GetInstance().WarningF(u"[cmd:%d]MakeRequestHeader fail->MakeRequestHeaderProtocol", m_nCommandType);
    return 0;
  }
  m_strExtraHeader += u"trans-key: " + Utf8ToWide(CTransKey::GetInstance().GetValue()) + u"\r\n";
  if (AppendAdditionalHeader(protocol) == 0) {
    CVeskLogger::GetInstance().WarningF(u"[cmd:%d]MakeRequestHeader fail->AppendAdditionalHeader", m_nCommandType);
    return 0;
  }
  if (AppendContent(protocol) == 0) {
    CVeskLogger::GetInstance().WarningF(u"[cmd:%d]MakeRequestHeader fail->AppendContent", m_nCommandType);
    return 0;
  }
  return 1;
}

// Having nothing to add counts as success, because a 0 from here makes MakeRequestHeader drop the
// whole request.
int HttpCommandGenerator::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  if (m_strExtraHeader.empty()) return 1;
  return protocol->AppendHeaderText(WideToUtf8(m_strExtraHeader));
}

// The base sends no body and reports success; a command with a body overrides this, for instance
// to call AppendFormContent.
int HttpCommandGenerator::AppendContent(CWebDAVProtocol*) { return 1; }

// Here empty parameters are a failure, unlike empty header text above: a command that returns this
// value from AppendContent is not sent without its form. The length passed on counts UTF-8 bytes,
// not characters, so it must be taken after the conversion.
int HttpCommandGenerator::AppendFormContent(CWebDAVProtocol* protocol, const char* contentType) {
  if (m_strFormParams.empty()) return 0;
  std::string body = WideToUtf8(m_strFormParams);
  return protocol->AppendBody(contentType, body.data(), static_cast<int32_t>(body.size()));
}
