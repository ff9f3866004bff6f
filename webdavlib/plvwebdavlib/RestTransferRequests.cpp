// Upload check, upload, download and the parallel-upload requests.
#include <algorithm>

#include "JsonGetters.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"

// ---- Upload check -------------------------------------------------------------------------------

CheckUploadRequest::CheckUploadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1001, "checkUploadRequest", "POST", kTransportSocket, timeoutMs);
  m_strHost = ApiHost();
}

void CheckUploadRequest::MakeUrl() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  // Both location and id are those of the parent folder. The file itself is named only in the
  // body.
  std::u16string location = Location(p->parentFileId, p->folderPath);
  std::u16string url = u"/rl/{location}/v1/files/{fileId}?service=drive";
  url = ReplacePlaceholder<std::u16string>(url, u"{location}", location);
  url = ReplacePlaceholder<std::u16string>(url, u"{fileId}", p->parentFileId);
  m_strPath = ToAnsi(url);
}

void CheckUploadRequest::MakeHeaders() { m_headerLines.push_back("Content-Type: application/json;charset=UTF-8"); }

void CheckUploadRequest::MakeBody() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  // Either handler may be absent. The body is then still built, with an empty string in place of
  // the process key or the modified time.
  auto h = m_pProcessor->GetHeaderInfoHandler();
  auto u = m_pProcessor->GetUtilHandler();
  Json::Value body(Json::objectValue);
  body["addonKey"] = h ? h->GetProcessUniqueKey() : std::string();
  body["fileName"] = WideToUtf8(p->fileName);
  // The cast names the JsonCpp integer type, so the choice of overload does not depend on how the
  // platform defines 64-bit integers.
  body["fileSize"] = static_cast<Json::Int64>(p->fileSize);
  body["modifiedTime"] = u ? u->FormatIsoTime(p->modifiedTime) : std::string();
  // Only the value 1 is sent as true; 0 and every other number become false.
  body["overwrite"] = p->overwrite == 1;
  m_strBodyText = WriteCompactJson(body);
  m_pBody = reinterpret_cast<const uint8_t*>(m_strBodyText.data());
  m_nBodyLength = static_cast<int32_t>(m_strBodyText.size());
}

void CheckUploadRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stFILE_ACTION_RESULT*>(result);
  JsonGetWString(root, "fileId", u"", r->fileId);
  JsonGetInt64(root, "offset", 0, r->offset);
  std::string url;
  JsonGetString(root, "uploadUrl", "", url);
  // Split here because an upload needs the two apart: the host for the connection, the path for
  // the request. A missing uploadUrl clears both.
  SplitUrlHostPath(url.c_str(), r->uploadHost, r->uploadPath);
}

// ---- Upload ---------------------------------------------------------------------------------------

UploadRequest::UploadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1002, "UploadRequest", "PUT", kTransportSocket, timeoutMs);
  // Uploads go to the host named in the record instead of the one from ApiHost().
  m_strHost = param->host;
  // This is the size of the whole file, while MakeBody supplies the length of one part. With a
  // 10-byte file and a 4-byte part, the total is 10 and the body length 4.
  m_nTotalStreamLength = param->fileSize;
}

void UploadRequest::MakeUrl() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  // The addition starts with '&', so urlPath must already contain a query: "/u?k=1" becomes
  // "/u?k=1&writeMode=none".
  m_strPath = p->urlPath + "&writeMode=" + (p->overwrite != 0 ? "overwrite" : "none");
}

void UploadRequest::MakeHeaders() { m_headerLines.push_back("Content-Type: application/octet-stream"); }

void UploadRequest::MakeBody() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  m_pBody = p->partData;
  m_nBodyLength = p->partLength;
}

void UploadRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  // There are no fields to read after the error check, so its return value is not needed.
  ParseErrorBody(text, result, root);
}

// ---- Download ---------------------------------------------------------------------------------------

DownloadRequest::DownloadRequest(RequestProcessor* processor, stMOVE_PARAM* param, int32_t timeoutMs) {
  Init(processor, param, 1004, "downloadRequest", "GET", kTransportCurl, timeoutMs);
  m_strHost = param->host;
}

void DownloadRequest::MakeUrl() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  m_strPath = p->urlPath;
  // Relies on urlPath already carrying a query, because the extra parameters are joined with '&'.
  if (p->thumbnail != 0) m_strPath += "&resourceType=thumbnail&resourceFormat=w400";
}

void DownloadRequest::MakeHeaders() {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  // A thumbnail is fetched whole, so no Range line is sent for it.
  if (p->thumbnail != 0) return;
  // The longest line needs 13 characters of text, two numbers of up to 20 characters, a dash and
  // the terminator, 55 in all.
  char line[80];
  // Both ends of an HTTP range are inclusive: offset 0 with rangeEnd 1023 asks for 1024 bytes.
  // rangeEnd is thus the position of the last byte, not a length.
  std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld", static_cast<long long>(p->offset),
                static_cast<long long>(p->rangeEnd));
  m_headerLines.push_back(line);
}

void DownloadRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

void DownloadRequest::ParseResponse(const char* text, int32_t length, void* result) {
  // A successful answer is file content and must not be parsed as JSON, so the error check runs
  // only from status 400 upwards.
  if (m_pProcessor->GetErrorInfo().GetHttpStatus() >= 400) {
    Json::Value root;
    if (!ParseErrorBody(text, result, root)) return;
  }
  if (!result) return;
  auto* r = static_cast<stDOWNLOAD_RESULT*>(result);
  // File content may contain zero bytes, so readers must go by this length and not look for a
  // terminator.
  r->bodyLength = length;
  r->body = text;
}

// Hands the received string to the result without copying it. This happens only when ParseResponse
// stored a pointer to this very buffer; after a refused answer, or without a target string, the
// body is left alone.
void DownloadRequest::TakeAnswer(std::string& body, void* result) {
  auto* r = static_cast<stDOWNLOAD_RESULT*>(result);
  if (!r || !r->answer || !r->body || r->body != body.c_str()) return;
  r->answer->swap(body);
  // The pointer is renewed because a short string keeps its characters inside the string object,
  // so their address changes with the swap.
  r->body = r->answer->c_str();
}

// ---- Parallel upload --------------------------------------------------------------------------------

void SplitPathAndQuery(const std::string& url, std::string& path, std::string& query) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    path = url;
    // Emptied explicitly, so that a string the caller used before does not keep an old query.
    query.clear();
  } else {
    path = url.substr(0, q);
    query = url.substr(q + 1);
  }
}

stUPLOAD_URL_PARTS MakeUploadUrlParts(const std::string& host, const std::string& url) {
  stUPLOAD_URL_PARTS parts;
  parts.host = host;
  SplitPathAndQuery(url, parts.path, parts.query);
  return parts;
}

std::string& AppendDecimal(std::string& text, int64_t value) {
  text += std::to_string(value);
  return text;
}

namespace {
// Shared by the four parallel constructors. It reads the record at once, so the pointer must not
// be null and uploadHost must be set by then.
void InitParallel(RequestData& r, ParallelFileInfo* p) {
  r.m_strHost = p->uploadHost;
}
std::string ParallelPath(const ParallelFileInfo* p, const char* name) {
  stUPLOAD_URL_PARTS parts = MakeUploadUrlParts(p->uploadHost, p->uploadUrl);
  // Puts the API name behind the path and the old query after it: "/up/f?k=1" with
  // "parallel-reset.api" gives "/up/f/parallel-reset.api?k=1". The '?' is written in any case,
  // which lets callers append their parameters with '&'.
  return parts.path + "/" + name + "?" + parts.query;
}
}  // namespace

ParallelInitRequest::ParallelInitRequest(RequestProcessor* processor, ParallelFileInfo* param,
                                         int32_t timeoutMs) {
  Init(processor, param, 1005, "parallelInitRequest", "GET", kTransportSocket, timeoutMs);
  InitParallel(*this, param);
}

void ParallelInitRequest::MakeUrl() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  m_strPath = ParallelPath(p, "parallel-upload-init.api");
  m_strPath += std::string("&writeMode=") + (p->overwrite ? "overwrite" : "none");
  m_strPath += "&parallel-part-size=";
  AppendDecimal(m_strPath, p->partSize);
}

void ParallelInitRequest::MakeHeaders() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  std::string line = "X-Upload-Content-Length:";
  // The init call has no body, so the size of the whole file is announced in a header line.
  // push_back copies the finished line.
  m_headerLines.push_back(AppendDecimal(line, p->fileSize));
}

void ParallelInitRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

void ParallelInitRequest::ParseResponse(const char* text, int32_t, void* result) {
  Json::Value root;
  if (!ParseErrorBody(text, result, root)) return;
  auto* r = static_cast<stPARALLEL_INIT_RESULT*>(result);
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  // An answer that is not an object, or lacks the member, yields null and leads to an empty key
  // below.
  const Json::Value key = root.isObject() ? root.get("parallel-key", Json::Value()) : Json::Value();
  // The key is accepted as a number or as text and kept as text, because it later goes into a
  // query; the number 42 becomes "42". Signed is tried before unsigned, so the second branch takes
  // only values too large for a signed 64-bit integer. Objects and arrays have no text form and
  // count as no key.
  if (key.isNull() || key.isObject() || key.isArray())
    r->parallelKey.clear();
  else if (key.isInt64())
    r->parallelKey = std::to_string(key.asInt64());
  else if (key.isUInt64())
    r->parallelKey = std::to_string(key.asUInt64());
  else
    r->parallelKey = key.asString();

  // The server's count must fit the file: at most one part per part size,
  // at least one part. Without a part size no count can be checked, and the
  // answer is refused: no part list is made from it.
  if (p->partSize <= 0) {
    // The HTTP exchange itself succeeded, so the failure has to be recorded here for the caller to
    // see it. Returning now also keeps a part size of 0 out of the division below.
    m_pProcessor->GetErrorInfo().SetSocketError(kSockErrJsonParameter, "ErrRespJosnParamter");
    r->parts.clear();
    return;
  }
  int32_t n = 0;
  JsonGetInt(root, "part-count", 0, n);
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3, and 8 bytes give 2. An empty file
  // gives 0, which is raised to 1.
  const int64_t bound = std::max<int64_t>(1, (p->fileSize + p->partSize - 1) / p->partSize);
  if (n > bound) {
    if (auto log = m_pProcessor->GetLogHandler())
      log->WriteLogA(8, "parallelInitRequest: part-count " + std::to_string(n) + " exceeds " + std::to_string(bound));
    // The bound is below n here, so it fits into 32 bits and the cast loses nothing.
    n = static_cast<int32_t>(bound);
  }
  // Replaces the whole list, so no parts of an earlier answer remain. A count of zero or less
  // gives an empty list.
  r->parts.assign(n > 0 ? static_cast<size_t>(n) : 0, stPARALLEL_PART{});
  const Json::Value info = root.isObject() ? root.get("part-info", Json::Value()) : Json::Value();
  // Reads one number of a part, with 0 as the fallback.
  auto read = [](const Json::Value& e, const char* name) -> uint64_t {
    uint64_t v = 0;
    JsonGetInt64Alt(e, name, 0, v);
    return v;
  };
  for (int32_t j = 0; j < n; ++j) {
    // If part-info is shorter than part-count, or no array at all, the remaining parts stay in the
    // list with their default values. Items are matched by position, not by their part-no.
    if (!info.isArray() || static_cast<Json::ArrayIndex>(j) >= info.size()) continue;
    const Json::Value& e = info[static_cast<Json::ArrayIndex>(j)];
    stPARALLEL_PART& part = r->parts[static_cast<size_t>(j)];
    part.partNo = read(e, "part-no");
    part.startOffset = read(e, "start-offset");
    part.endOffset = read(e, "end-offset");
    part.sizeToWrite = read(e, "size-to-write");
  }
}

ParallelUploadRequest::ParallelUploadRequest(RequestProcessor* processor, ParallelFileInfo* param,
                                             int32_t timeoutMs) {
  Init(processor, param, 1006, "parallelUploadRequest", "PUT", kTransportSocket, timeoutMs);
  InitParallel(*this, param);
}

void ParallelUploadRequest::MakeUrl() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  m_strPath = ParallelPath(p, "parallel-upload.api");
  m_strPath += std::string("&overwrite=") + (p->overwrite ? "true" : "false");
  // The key is text from the server, so it is encoded before it joins the query.
  m_strPath += "&parallel-key=" + QueryEncode(p->parallelKey);
  m_strPath += "&parallel-part-no=";
  // Without a part buffer the number sent is 0, which goes with the empty body MakeBody builds in
  // that case.
  AppendDecimal(m_strPath, p->partBuffer ? p->partBuffer->partNo : 0);
}

void ParallelUploadRequest::MakeHeaders() { m_headerLines.push_back("Content-Type: application/octet-stream"); }

void ParallelUploadRequest::MakeBody() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  // Holding the buffer here keeps it alive while m_pBody points into its data. The assignment
  // comes before the null test, so a missing buffer also replaces a previously held one.
  m_pBodyOwner = p->partBuffer;
  if (!p->partBuffer) {
    m_pBody = nullptr;
    m_nBodyLength = 0;
    return;
  }
  m_pBody = p->partBuffer->data;
  // Holds the length between 0 and the part capacity: a negative value sends nothing, and a larger
  // one is cut to kParallelPartDataMax.
  m_nBodyLength = std::clamp(p->partBuffer->dataLength, 0, kParallelPartDataMax);
}

ParallelRestRequest::ParallelRestRequest(RequestProcessor* processor, ParallelFileInfo* param,
                                         int32_t timeoutMs) {
  Init(processor, param, 1008, "parallelRestRequest", "GET", kTransportSocket, timeoutMs);
  InitParallel(*this, param);
}

void ParallelRestRequest::MakeUrl() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  // Only the key is added to the query; unlike the part and complete calls, a reset sends no
  // overwrite flag.
  m_strPath = ParallelPath(p, "parallel-reset.api") + "&parallel-key=" + QueryEncode(p->parallelKey);
}

void ParallelRestRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}

ParallelCompleteRequest::ParallelCompleteRequest(RequestProcessor* processor, ParallelFileInfo* param,
                                                 int32_t timeoutMs) {
  Init(processor, param, 1009, "parallelCompleteRequest", "GET", kTransportSocket, timeoutMs);
  InitParallel(*this, param);
}

void ParallelCompleteRequest::MakeUrl() {
  auto* p = static_cast<ParallelFileInfo*>(m_pParam);
  m_strPath = ParallelPath(p, "parallel-upload-complete.api");
  m_strPath += std::string("&overwrite=") + (p->overwrite ? "true" : "false");
  // Taken from the parameter record, which must by now hold the key the init answer returned.
  m_strPath += "&parallel-key=" + QueryEncode(p->parallelKey);
}

void ParallelCompleteRequest::MakeBody() {
  m_pBody = nullptr;
  m_nBodyLength = 0;
}
