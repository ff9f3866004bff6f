// File link, move and rename requests.
#include "JsonGetters.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"

namespace {
// Fills the two placeholders in turn, so both link and move/rename paths come from one routine.
// With location "kr1" and id "42", a template ending in "/v1/files/{fileId}/move" becomes
// "/rl/kr1/v1/files/42/move".
std::string FilesPath(const std::string& tmpl, const std::u16string& location, const std::u16string& fileId) {
  std::string url = ReplacePlaceholder<std::string>(tmpl, "{resourceLocation}", WideToUtf8(location));
  return ReplacePlaceholder<std::string>(url, "{fileId}", WideToUtf8(fileId));
}
}  // namespace

ActionFileLinkRequest::ActionFileLinkRequest(RequestProcessor* processor, stLINK_ACTION_PARAM* param,
                                             int32_t timeoutMs) {
  // The action fixes id and verb together: 1 gives POST under 1014, 0 gives GET under 1015, and
  // any other value falls through to DELETE under 1016. MakeBody branches on the verb and
  // ParseResponse on the id, so the pairs must stay as they are.
  if (param->action == 1)
    Init(processor, param, 1014, "CreateFileLinkRequest", "POST", kTransportCurl, timeoutMs);
  else if (param->action == 0)
    Init(processor, param, 1015, "GetFileLinkRequest", "GET", kTransportCurl, timeoutMs);
  else
    Init(processor, param, 1016, "DeleteFileLinkRequest", "DELETE", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void ActionFileLinkRequest::MakeUrl() {
  auto* p = static_cast<stLINK_ACTION_PARAM*>(m_pParam);
  m_strPath = FilesPath("/rl/{resourceLocation}/v1/files/{fileId}/link?service=drive",
                        Location(p->fileId, p->resourcePath), p->fileId);
}

void ActionFileLinkRequest::MakeHeaders() { m_headerLines.push_back("Content-Type: application/json"); }

void ActionFileLinkRequest::MakeBody() {
  auto* p = static_cast<stLINK_ACTION_PARAM*>(m_pParam);
  // Only the create call carries JSON; GET and DELETE go out with a null body of length 0.
  if (m_strMethod != "POST") {
    m_pBody = nullptr;
    m_nBodyLength = 0;
    return;
  }
  Json::Value body(Json::objectValue);
  // Bit 2 counts only while bit 1 is clear: linkFlags 2 gives OFFICE, while 0, 1 and 3 give
  // PUBLIC.
  const bool office = (p->linkFlags & 2) != 0 && (p->linkFlags & 1) == 0;
  body["linkType"] = office ? "OFFICE" : "PUBLIC";
  body["permissionType"] = "WRITE";
  body["linkValidityPeriod"] = p->validityPeriod;
  m_strBodyText = WriteCompactJson(body);
  m_pBody = reinterpret_cast<const uint8_t*>(m_strBodyText.data());
  m_nBodyLength = static_cast<int32_t>(m_strBodyText.size());
}

void ActionFileLinkRequest::ParseResponse(const char* text, int32_t length, void* result) {
  // A delete is answered without a body.
  if (length <= 0 && m_nRequestId == 1016) return;
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stFILE_LINK_RESULT*>(result);
  JsonGetWString(root, "fileName", u"", r->fileName);
  JsonGetString(root, "linkType", "", r->linkType);
  JsonGetWString(root, "linkUrl", u"", r->linkUrl);
  JsonGetBool(root, "useDownload", true, r->useDownload);
  JsonGetString(root, "permissionType", "", r->permissionType);
  JsonGetString(root, "createdTime", "", r->createdTime);
  JsonGetString(root, "expireTime", "None", r->expireTime);
  // The fallback above covers a missing field, this line one sent as an empty string, so after a
  // successful parse expireTime is never empty.
  if (r->expireTime.empty()) r->expireTime = "None";
}

MoveOrRenameRequest::MoveOrRenameRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs) {
  // Id 0 and an empty name are used because one class serves two calls, and which one it is gets
  // decided only in MakeUrl.
  Init(processor, param, 0, "", "POST", kTransportCurl, timeoutMs);
  m_strHost = ApiHost();
}

void MoveOrRenameRequest::MakeUrl() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  // Cleared first so that a repeated call decides afresh. MakeBody reads this flag, so MakeUrl has
  // to run before it.
  m_bIsRename = false;
  std::string tmpl = "/rl/{resourceLocation}/v1/files/{fileId}/move";
  size_t slash = p->currentPath.rfind(u'/');
  // Takes the last path segment: "/docs/a.txt" gives "a.txt", and a path without a slash is used
  // whole.
  std::u16string current = slash == std::u16string::npos ? p->currentPath : p->currentPath.substr(slash + 1);
  // The comparison is exact, so going from "a.txt" to "A.txt" is a rename too. A rename ignores
  // the target folder; a move needs fileName equal to the current name.
  if (p->fileName != current) {
    m_bIsRename = true;
    tmpl = "/rl/{resourceLocation}/v1/files/{fileId}/rename";
  }
  m_strPath = FilesPath(tmpl, Location(p->fileId, p->currentPath), p->fileId);
}

void MoveOrRenameRequest::MakeHeaders() { m_headerLines.push_back("Content-Type: application/json"); }

void MoveOrRenameRequest::MakeBody() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  Json::Value body(Json::objectValue);
  if (m_bIsRename)
    body["fileName"] = WideToUtf8(p->fileName);
  else
    body["toParentFileId"] = WideToUtf8(p->targetParentFileId);
  m_strBodyText = WriteCompactJson(body);
  m_pBody = reinterpret_cast<const uint8_t*>(m_strBodyText.data());
  m_nBodyLength = static_cast<int32_t>(m_strBodyText.size());
}

void MoveOrRenameRequest::ParseResponse(const char* text, int32_t length, void* result) {
  // An empty answer is accepted as it is, without trying to parse it, and leaves the result
  // untouched.
  if (length <= 0) return;
  Json::Value root;
  ParseErrorBody(text, result, root);
}
