/*
 * Turns the body of a server's answer into the result record that belongs to the command type.
 * InterpretResponse picks a reader by type, and most readers go through ReadEnvelope, which takes
 * code and message, and then through the stricter steps built on it, ReadEnvelopeChecked and
 * InterpretResultOnly. A reader gives 1 for a usable answer and 0 otherwise, but the record's
 * header may be filled in both cases, so a caller can still see the server's code. JSON values
 * that cannot be converted throw, and InterpretResponse turns that into 0. The report sink and the
 * address source are process-wide hooks that share one lock.
 */
#include "HttpRespParser.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "HttpRespParserImpl.h"
#include "JsonGetters.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "RequestConvert.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "WebDAVParser.h"
#include "plat/sysinfo.h"

namespace {

// Guards both hooks below, which may be replaced on one thread while another is reading an answer.
std::mutex g_hookLock;
HttpRespParser::ReportSink g_reportSink;
HttpRespParser::LocalAddressSource g_addressSource;

}  // namespace

namespace legacyreply {

// The body must not be null and has to end in a zero, since its length is measured here. Success
// only means that the text is JSON: the root may still be an array or a plain value, so callers
// that need an object must test for it.
bool ParseJson(const char* body, Json::Value& root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  // Comments are accepted as before but not kept: no reply is read for them.
  return reader.parse(body, body + std::strlen(body), root, false);
#pragma GCC diagnostic pop
}

// The count is the size of the target in char16_t units with the closing zero included, and must
// be at least 1, as count - 1 would wrap round at 0. A longer text is cut: with a count of 512, a
// text of 600 units leaves 511 and the zero. The cut goes by units, so it can split a surrogate
// pair.
void CopyUtf8(char16_t* dst, size_t count, const std::string& utf8) {
  std::u16string w = Utf8ToWide(utf8);
  size_t n = std::min(w.size(), count - 1);
  std::memcpy(dst, w.data(), n * sizeof(char16_t));
  dst[n] = 0;
}

void SetMessage(stRESULT_HEADER* header, const std::string& utf8) { CopyUtf8(header->message, 512, utf8); }

// A null body gives an empty text, so the logging helpers can be called before the body has been
// checked.
std::u16string BodyText(const char* body) { return body ? Utf8ToWide(body) : std::u16string(); }

void LogText(int level, const std::u16string& text) { WriteLog(LogCategoryGeneral, level, text); }

void LogPair(int level, const char* name, const char* body) {
  LogText(level, Utf8ToWide(name ? name : ""));
  LogText(level, BodyText(body));
}

// Hands a report to the sink if one is set, otherwise to the logger. The sink is copied under the
// lock and called after its release, so that it may itself set a hook or report again without
// blocking on the same mutex.
void Report(int severity, int field, const std::u16string& text) {
  HttpRespParser::ReportSink sink;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    sink = g_reportSink;
  }
  if (sink) {
    sink(severity, field, text);
    return;
  }
  if (severity == kVeskWarning && field == 0) {
    // The text goes in as an argument, not as the format, because it can hold server data with
    // percent signs.
    CVeskLogger::GetInstance().WarningF(u"%s", text.c_str());
    return;
  }
  CVeskLogger::GetInstance().SendText(text, severity, field);
}

}  // namespace legacyreply

using namespace legacyreply;

HttpRespParser& HttpRespParser::Instance() {
  static HttpRespParser instance;
  return instance;
}

// An empty sink sends the reports back to the logger.
void HttpRespParser::SetReportSink(ReportSink sink) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_reportSink = std::move(sink);
}

void HttpRespParser::SetLocalAddressSource(LocalAddressSource source) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_addressSource = std::move(source);
}

std::vector<std::string> GetLocalIpv4Addresses() {
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    // Unlike the report sink, the source runs with the lock held, so it must not call the hook
    // setters or Report.
    if (g_addressSource) return g_addressSource();
  }
  // The machine's own addresses, as a lookup of its host name gives them.
  return plat::HostIpv4Addresses();
}

// The result pointer is cast without a check, so the caller must pass the record that belongs to
// the type; a wrong pairing writes into foreign memory. The params, status and length are used by
// type 19 alone. A type without a case gives 0 and leaves the record untouched.
int HttpRespParser::InterpretResponse(int32_t type, const void* params, void* result, const char* body,
                                      int32_t status, int32_t length) {
  std::u16string scope = PerformanceLog::BeginScope(u"%s_%d", u"HttpRespParser::InterpretResponse", type);
  int r = 0;
  try {
    switch (type) {
      case 4: r = InterpretResponseGetUserInfo(static_cast<stUSER_INFO_RESULT*>(result), body); break;
      case 8: r = InterpretResponseGetDiskSpace(static_cast<stDISK_SPACE_RESULT*>(result), body); break;
      case 12: r = InterpretResponseCreateFolder(static_cast<stCREATE_FOLDER_RESULT*>(result), body); break;
      case 13:
      case 18: r = InterpretResponseUpload(static_cast<stFILE_ACTION_RESULT*>(result), body); break;
      case 14: r = InterpretResponseMove(static_cast<stRESULT_HEADER*>(result), body); break;
      case 16: r = InterpretResponseDelete(static_cast<stRESULT_HEADER*>(result), body); break;
      case 17: r = InterpretResponseCheckUpload(static_cast<stFILE_ACTION_RESULT*>(result), body); break;
      case 19:
        r = InterpretResponseDownload(params, static_cast<stLEGACY_DOWNLOAD_RESULT*>(result), body, status, length);
        break;
      case 36: r = InterpretResponseGetServerTime(static_cast<stSERVER_TIME_RESULT*>(result), body); break;
      case 50:
        r = InterpretResponseShareTakerGetFolderList(static_cast<stSERVER_FOLDER_LIST_RESULT*>(result), body);
        break;
      case 75: r = InterpretResponseGetFileLegacyInfo(static_cast<stFILE_LEGACY_INFO_RESULT*>(result), body); break;
      case 76: r = InterpretResponseFileSize(static_cast<stFILE_SIZE_RESULT*>(result), body); break;
      case 77: r = InterpretResponseLogoutSession(static_cast<stRESULT_HEADER*>(result), body); break;
      case 131: r = InterpretResponseGetSyncUpdateList(static_cast<stSYNC_UPDATE_LIST_RESULT*>(result), body); break;
      case 176:
        r = InterpretResponseGetCompanyProperty(static_cast<stCOMPANY_PROPERTY_RESULT*>(result), body);
        break;
      // Types 177 and 178 share one reader and differ only in its last argument, 0 or 1.
      case 177: r = InterpretResponseAddonOlbrixGetList(static_cast<stGROUP_DRIVE_LIST_RESULT*>(result), body, 0); break;
      case 178: r = InterpretResponseAddonOlbrixGetList(static_cast<stGROUP_DRIVE_LIST_RESULT*>(result), body, 1); break;
      case 301:
        r = InterpretResponseCheckParallelUpload(static_cast<stPARALLEL_CHECK_RESULT*>(result), body);
        break;
      case 302: r = InterpretResponseDoParallelUpload(static_cast<stDO_PARALLEL_RESULT*>(result), body); break;
      case 303: r = InterpretResponseParallelUploadRelease(static_cast<stRESULT_HEADER*>(result), body); break;
      case 304: r = InterpretResponseGetDataHomeInfo(static_cast<stDATA_HOME_RESULT*>(result), body); break;
      case 306: r = InterpretResponseLockFile(static_cast<stRESULT_HEADER*>(result), body); break;
      case 307: r = InterpretResponseLockInfo(static_cast<stLOCK_INFO_RESULT*>(result), body); break;
      case 400: r = InterpretResponseGetDomainLinkConfig(static_cast<stLINK_CONFIG_RESULT*>(result), body); break;
      case 401:
        r = InterpretResponseGetSharedDomainLinkConfig(static_cast<stSHARED_LINK_CONFIG_RESULT*>(result), body);
        break;
      case 402: r = InterpretResponseGetGroupDomainLinkConfig(static_cast<stLINK_CONFIG_RESULT*>(result), body); break;
      case 403:
        r = InterpretResponseGetAllFolderList(static_cast<stSERVER_RESOURCE_LIST_RESULT*>(result), body);
        break;
      case 404:
        r = InterpretResponseGetMultiFileList(static_cast<stSERVER_RESOURCE_LIST_RESULT*>(result), body);
        break;
      case 405: r = InterpretResponseShareTakerCopyFile(static_cast<stCOPY_FILE_RESULT*>(result), body); break;
      case 410: r = InterpretResponseMqttGetLoginList(static_cast<stLOGIN_LIST_RESULT*>(result), body); break;
      case 460: r = InterpretResponseAclCheck(static_cast<stACL_CHECK_RESULT*>(result), body); break;
      default: r = 0; break;
    }
  } catch (const std::exception&) {
    // A member read directly that cannot be converted fails the answer.
    r = 0;
  }
  // Placed after the try block so that the scope is also closed when a reader has thrown.
  PerformanceLog::EndScope(std::move(scope));
  return r;
}

// ---- Envelope ------------------------------------------------------------------------------

int HttpRespParser::ReadEnvelope(const char* name, stRESULT_HEADER* result, const char* body, Json::Value& root) {
  // Takes code and message from the outer object and judges only its form: an answer with a
  // refusal code still gives 1 here. The root stays filled for the caller, who reads "result" from
  // it.
  if (!body || !result) return 0;
  // The object test is needed because looking up a member by name in an array or a number throws
  // in JsonCpp.
  if (!ParseJson(body, root) || !root.isObject()) {
    LogPair(LogLevelError, name, body);
    return 0;
  }
  // Looking up a missing name in a non-const value adds a null member. The first reference stays
  // valid when the second lookup does so.
  const Json::Value& code = root["code"];
  const Json::Value& message = root["message"];
  // Both members must be present and not null: {"code":0} alone fails, while an empty message
  // string passes.
  if (code.isNull() || message.isNull()) {
    LogPair(LogLevelError, name, body);
    return 0;
  }
  // The code may come as a number or as a string, so 1058 and "1058" are both read. An object or
  // array in its place makes asInt throw.
  result->code = code.isString() ? StrToIntChecked(code.asString()) : code.asInt();
  // A message that is not a string is no failure; the record then keeps the message it had.
  if (message.isString()) SetMessage(result, message.asString());
  return 1;
}

// Adds the demand that the code is 0. On a refusal it returns 0, but the record already holds the
// server's code and message for the caller to look at.
int HttpRespParser::ReadEnvelopeChecked(const char* name, stRESULT_HEADER* result, const char* body,
                                        Json::Value& root) {
  if (!ReadEnvelope(name, result, body, root)) return 0;
  if (result->code == 0) return 1;
  LogPair(LogLevelWarning, name, body);
  return 0;
}

// For answers that are worthless without their "result" part: a missing or null one gives 0 even
// though the code in the header is 0. On success the caller reads from resultValue.
int HttpRespParser::InterpretResultOnly(const char* name, stRESULT_HEADER* result, const char* body,
                                        Json::Value& root, Json::Value& resultValue) {
  if (!ReadEnvelopeChecked(name, result, body, root)) return 0;
  // Taken out of the envelope, not copied: a listing's result is most of
  // the reply, and no caller reads it from the envelope afterwards.
  resultValue = Json::Value();
  // The swap leaves a null "result" in the envelope, so nothing may read it from there later.
  resultValue.swap(root["result"]);
  if (resultValue.isNull()) {
    LogPair(LogLevelWarning, name, body);
    return 0;
  }
  return 1;
}

// Reports a bad key and says so in its return value, but changes nothing. The readers below ignore
// that value, so an answer with an odd key still counts as a success. For example "ab12" passes,
// while "ab-12" is reported because of the hyphen.
bool HttpRespParser::CheckResourceKey(std::u16string key, std::u16string context) {
  if (key.empty()) {
    context += u"\r\nResourceKey from server is null";
    Report(kVeskWarning, VeskFieldResourceKeyError, context);
    return false;
  }
  // The whole key must match ^[a-zA-Z0-9]+$ (case-insensitive): a plain
  // scan gives the same answer without a regular-expression engine per key.
  bool valid = std::all_of(key.begin(), key.end(), [](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
  });
  if (valid) return true;
  context += u"ResourceKey from server is invalid,key=";
  context += key;
  Report(kVeskWarning, VeskFieldResourceKeyError, context);
  return false;
}

// ---- Simple replies ------------------------------------------------------------------------

int HttpRespParser::InterpretResponseMove(stRESULT_HEADER* result, const char* body) {
  // The root is needed only by the envelope step: this answer has no content beyond code and
  // message, as with the three readers that follow.
  Json::Value root;
  return ReadEnvelopeChecked("HttpRespParser::InterpretResponseMove", result, body, root);
}

int HttpRespParser::InterpretResponseDelete(stRESULT_HEADER* result, const char* body) {
  Json::Value root;
  return ReadEnvelopeChecked("HttpRespParser::InterpretResponseDelete", result, body, root);
}

int HttpRespParser::InterpretResponseLogoutSession(stRESULT_HEADER* result, const char* body) {
  Json::Value root;
  return ReadEnvelopeChecked("HttpRespParser::InterpretResponseLogoutSession", result, body, root);
}

int HttpRespParser::InterpretResponseParallelUploadRelease(stRESULT_HEADER* result, const char* body) {
  Json::Value root;
  return ReadEnvelopeChecked("HttpRespParser::InterpretResponseParallelUploadRelease", result, body, root);
}

int HttpRespParser::InterpretResponseCreateFolder(stCREATE_FOLDER_RESULT* result, const char* body) {
  Json::Value root;
  // The record is tested before the address of its header is taken, since the envelope step could
  // not recognise a null record from that address in general.
  if (!result || !ReadEnvelopeChecked("HttpRespParser::InterpretResponseCreateFolder", &result->header, body, root))
    return 0;
  JsonGetWString(root["result"], "resourceKey", u"", result->resourceKey);
  CheckResourceKey(result->resourceKey, u"InterpretResponseCreateFolder");
  return 1;
}

int HttpRespParser::InterpretResponseUpload(stFILE_ACTION_RESULT* result, const char* body) {
  Json::Value root;
  if (!result || !ReadEnvelopeChecked("HttpRespParser::InterpretResponseUpload", &result->header, body, root))
    return 0;
  const Json::Value& r = root["result"];
  // An upload answer without a "result" is still a success; the file id then keeps what the caller
  // had in it, and no key is checked.
  if (!r.isNull()) {
    JsonGetWString(r, "resourceKey", u"", result->fileId);
    CheckResourceKey(result->fileId, u"InterpretResponseUpload");
  }
  return 1;
}

int HttpRespParser::InterpretResponseCheckUpload(stFILE_ACTION_RESULT* result, const char* body) {
  Json::Value root;
  // No code check: the server's refusals are answers, not logged here.
  if (!result || !ReadEnvelope("HttpRespParser::InterpretResponseCheckUpload", &result->header, body, root)) return 0;
  if (result->header.code == 0) return 1;
  // Code 1058 is a usable answer that carries a resource key. It stays in the header, so the
  // caller must look there to tell it from a plain 0; any other code gives 0.
  if (result->header.code == 1058) {
    JsonGetWString(root["result"], "resourceKey", u"", result->fileId);
    return 1;
  }
  return 0;
}

int HttpRespParser::InterpretResponseDoParallelUpload(stDO_PARALLEL_RESULT* result, const char* body) {
  Json::Value root;
  if (!result ||
      !ReadEnvelopeChecked("HttpRespParser::InterpretResponseDoParallelUpload", &result->header, body, root))
    return 0;
  const Json::Value& r = root["result"];
  // The key is optional here and is not put through CheckResourceKey.
  if (!r.isNull()) JsonGetWString(r, "resourceKey", u"", result->resourceKey);
  return 1;
}

int HttpRespParser::InterpretResponseCheckParallelUpload(stPARALLEL_CHECK_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseCheckParallelUpload", &result->header, body, root, r))
    return 0;
  JsonGetWString(r, "server-ip", u"", result->serverAddress);
  JsonGetWString(r, "parallel-key", u"", result->parallelKey);
  const Json::Value& info = r["parallel-info"];
  // Without an array there are no parts to add, and the answer still succeeds, so a caller must be
  // ready for an empty list.
  if (info.isArray()) {
    for (const Json::Value& e : info) {
      stPARALLEL_PART_INFO part;
      // A missing number reads as 0, but one of a wrong kind, such as an object, throws. The parts
      // added before it then stay in the record although InterpretResponse returns 0.
      part.instanceId = e["instance-id"].asInt();
      part.startOffset = e["start-offset"].asInt64();
      part.sizeToWrite = e["size-to-write"].asInt64();
      // Appends to whatever the list holds, so the caller has to pass a record with an empty list.
      result->parts.push_back(part);
    }
  }
  return 1;
}

int HttpRespParser::InterpretResponseFileSize(stFILE_SIZE_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result || !InterpretResultOnly("HttpRespParser::InterpretResponseFileSize", &result->header, body, root, r))
    return 0;
  JsonGetInt64(r, "totalSize", 0, result->totalSize);
  return 1;
}

int HttpRespParser::InterpretResponseGetServerTime(stSERVER_TIME_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseGetServerTime", &result->header, body, root, r))
    return 0;
  // A missing time reads as 0, which is the start of 1970 in Unix milliseconds. A negative one
  // cannot be converted and throws, which fails the answer.
  uint64_t ms = r["serverTime"].asUInt64();
  UnixMsToFileTime(ms, &result->serverTime);
  return 1;
}

int HttpRespParser::InterpretResponseShareTakerCopyFile(stCOPY_FILE_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result ||
      !InterpretResultOnly("HttpRespParser::InterpretResponseShareTakerCopyFile", &result->header, body, root, r))
    return 0;
  JsonGetWString(r, "resourceKey", u"", result->resourceKey);
  // The key is only reported when bad; the two numbers after it are read all the same.
  CheckResourceKey(result->resourceKey, u"InterpretResponseShareTakerCopyFile");
  JsonGetInt64(r, "shareNo", 0, result->shareNo);
  JsonGetInt64(r, "resourceNo", 0, result->resourceNo);
  return 1;
}

int HttpRespParser::InterpretResponseLockInfo(stLOCK_INFO_RESULT* result, const char* body) {
  Json::Value root, r;
  if (!result || !InterpretResultOnly("HttpRespParser::InterpretResponseLockInfo", &result->header, body, root, r))
    return 0;
  // A missing "isLocked" reads as false, so such an answer means not locked.
  bool locked = r["isLocked"].asBool();
  result->locked = locked ? 1 : 0;
  // For a file that is not locked, the name, user and time in the record are left as they were;
  // they have a meaning only when locked is 1.
  if (locked) {
    CopyUtf8(result->fileName, 1024, r["resourceName"].asString());
    CopyUtf8(result->lockUserId, 64, r["lockUserId"].asString());
    uint64_t ms = 0;
    JsonGetInt64Alt(r, "lockDate", 0, ms);
    UnixMsToFileTime(ms, &result->lockTime);
  }
  return 1;
}

namespace {

// code and message of the answers read without the envelope step.
void ReadPlainCode(const Json::Value& root, const char* codeName, stRESULT_HEADER* result) {
  // Since asString also gives the text of a number, 3405 and "3405" end up the same. An object or
  // array throws instead, so each caller has to run under a handler for exceptions.
  result->code = StrToIntChecked(root[codeName].asString());
  SetMessage(result, root["message"].asString());
}

}  // namespace

int HttpRespParser::InterpretResponseLockFile(stRESULT_HEADER* result, const char* body) {
  if (!body || !result) return 0;
  Json::Value root;
  if (!ParseJson(body, root)) return 0;
  ReadPlainCode(root, "code", result);
  // Code 3405 is accepted beside 0 and stays in the record, where the caller can tell the two
  // apart.
  return result->code == 0 || result->code == 3405 ? 1 : 0;
}

// Has its own handler for exceptions because it is a free function that does not run inside
// InterpretResponse. The record can already hold a refusal code when 0 comes back.
int InterpretKickoutResponse(const CWebDAVParser* parser, stRESULT_HEADER* result) {
  if (!result || !parser || !parser->HasBody()) return 0;
  try {
    Json::Value root;
    if (!ParseJson(parser->Body(), root)) return 0;
    ReadPlainCode(root, "code", result);
  } catch (const std::exception&) {
    return 0;
  }
  return result->code == 0 ? 1 : 0;
}

int HttpRespParser::InterpretResponseDownload(const void* params, stLEGACY_DOWNLOAD_RESULT* result,
                                              const char* body, int32_t status, int32_t length) {
  // The params are only tested for null and not read here.
  if (!body || !params || !result) return 0;
  // These two statuses bring JSON with the code under "resultcode", not file bytes. For 422 the
  // result is 1 with no data stored, so the caller must look at the header's code before using the
  // buffer.
  if (status == 401 || status == 422) {
    Json::Value root;
    if (!ParseJson(body, root)) return 0;
    ReadPlainCode(root, "resultcode", &result->header);
    if (status == 422) return 1;
    // A 401 answer carries an error body, never file data: the download failed.
    return 0;
  }
  if (length <= 0) {
    LogText(LogLevelWarning, u"Unexpected. content length is 0.");
    return 0;
  }
  // The stored length doubles as the known size of the buffer, which is reused when the answer
  // fits. A buffer of 100 bytes takes an answer of 60 and is from then on known as 60, so a
  // following answer of 80 gets a new block. The old block is released with free, so a buffer
  // brought by the caller must come from malloc.
  if (length > result->dataLength || !result->data) {
    std::free(result->data);
    result->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!result->data) {
      // Keeps pointer and length in step: a null buffer never goes with a length above 0.
      result->dataLength = 0;
      LogText(LogLevelWarning, u"Cannot allocate buffer");
      return 0;
    }
  }
  result->dataLength = length;
  std::memcpy(result->data, body, static_cast<size_t>(length));
  return 1;
}

int HttpRespParser::InterpretResponseAclCheck(stACL_CHECK_RESULT* result, const char* body) {
  if (!body || !result) return 0;
  Json::Value root;
  if (!ParseJson(body, root)) {
    Report(kVeskError, 0, u"\"reader.parse( pHttpBuf, root )\" Error Msg:\n" + BodyText(body));
    return 0;
  }
  // Reading members by name needs an object; other valid JSON counts as an answer that changes
  // nothing in the record.
  if (!root.isObject()) return 1;
  // Each member is taken only if it has the expected type, so a missing or odd one keeps the
  // record's old value rather than throwing. A "checkResult" sent as the string "true", for
  // example, is passed over.
  if (root["macAddress"].isString()) result->macAddress = root["macAddress"].asString();
  if (root["domainAclYn"].isString()) result->domainAclYn = root["domainAclYn"].asString();
  if (root["userIp"].isString()) result->userIp = root["userIp"].asString();
  if (root["checkResult"].isBool()) result->checkResult = root["checkResult"].asBool();
  return 1;
}
