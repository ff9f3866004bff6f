// The commands of the older command API that run over the command socket.
#include "WdSocketCommands.h"

#include <vector>

#include "FileOps.h"
#include "HttpRespParser.h"
#include "LogManager.h"
#include "RequestConvert.h"
#include "TextConvert.h"
#include "WdHttpCommands.h"
#include "WebDAVParser.h"
#include "WebDAVProtocol.h"
#include "plat/errors.h"
#include "plat/text.h"
#include "plat/time.h"

namespace {

std::string U8(const std::u16string& s) { return WideToUtf8(s); }

// Fails for empty text as well, so a command that encodes a name this way refuses to build a URL
// without one.
bool Encode(const std::u16string& text, std::string& out) {
  out.clear();
  return UrlEncodeWide(text.c_str(), out) == 1;
}

// Header lines carry flags as a single letter, URLs mostly as whole words, hence two helpers. Any
// nonzero value counts as true.
const char* TF(int32_t v) { return v ? "T" : "F"; }
const char* TrueFalse(int32_t v) { return v ? "true" : "false"; }

// The check commands' date text; false when it cannot be written.
bool DateText(FILETIME_VALUE time, std::string& out) {
  char16_t buf[64] = {};
  if (WriteGetDateFormatString(&time, buf, static_cast<int>(sizeof buf)) == 0) return false;
  // An empty conversion result is also reported as failure, so that no URL goes out with a blank
  // modifytime.
  out = WideToAnsi(buf);
  return !out.empty();
}

}  // namespace

// Maps the notify mode to the letter of the Pnotify header. A mode outside 0 to 3 gives null, and
// the commands that send this header then return 0 from AppendAdditionalHeader, so callers must
// check before building text from it.
const char16_t* NotifyLetter(int32_t mode) {
  switch (mode) {
    case 0: return u"A";
    case 1: return u"O";
    case 2: return u"P";
    case 3: return u"N";
    default: return nullptr;
  }
}

// Adds a slash only where none leads: "a/b" becomes "/a/b", "/a" stays as it is, and an empty path
// becomes "/".
std::u16string EnsureLeadingSlash(const std::u16string& path) {
  if (!path.empty() && path[0] == u'/') return path;
  return u"/" + path;
}

// Socket answers go through the same dispatcher as those of the HTTP commands, selected by command
// type. Status and length are passed as 0.
int WdSocketCommand::InterpretResponse(CWebDAVParser* parser, stRESULT_HEADER* result) {
  if (!parser) return 0;
  return InterpretLegacyReply(m_nCommandType, m_pParam, result, parser->Body(), 0, 0);
}

// ---- 12 ----
WdCreateFolder::WdCreateFolder(stCREATE_FOLDER_PARAM* param) {
  m_nCommandType = cmdCreateFolder;
  m_strMethod = "GET";
  m_pParam = param;
}
// The folder name is percent-encoded and must not be empty; the parent key is written as plain
// UTF-8. A refusal leaves the URL empty, because it is cleared first.
int WdCreateFolder::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stCREATE_FOLDER_PARAM*>(m_pParam);
  std::string name;
  if (!p || !Encode(p->name, name)) return 0;
  m_strUrl = "/rl/{location}/file/mkdir.api?resourceKey=" + U8(p->parentKey) + "&resourceName=" + name;
  return 1;
}
// A missing record and an unknown notify mode both end with null in letter, so one check covers
// the two, and nothing has been added to the header by then.
int WdCreateFolder::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stCREATE_FOLDER_PARAM*>(m_pParam);
  const char16_t* letter = p ? NotifyLetter(p->notifyMode) : nullptr;
  if (!letter) return 0;
  m_strExtraHeader += u"Pnotify: " + std::u16string(letter) + u"\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 16 ----
WdDelete::WdDelete(stMOVE_PARAM* param) {
  m_nCommandType = cmdDelete;
  m_strMethod = "GET";
  m_pParam = param;
}
// Names the target in one of two ways. A resource key, when present, is enough and wins over the
// name; otherwise the parent key and the encoded name are used together.
int WdDelete::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  if (!p) return 0;
  // The parameters common to both forms are built once. lockFree is not among them; it is added
  // only to the form with a resource key.
  std::string tail = std::string("&deleteType=") + SyncStateText(p->deleteKind) +
                     "&notify=" + ServiceFilterText(p->notifyMode) + "&forceDelete=" + BoolToText(p->forceDelete);
  if (!p->resourceKey.empty()) {
    m_strUrl = "/rl/{location}/file/delete.api?resourceKey=" + U8(p->resourceKey) + tail + "&lockFree=" +
               BoolToText(p->lockFree ? 1 : 0);
  } else {
    std::string name;
    if (!Encode(p->name, name)) return 0;
    m_strUrl = "/rl/{location}/file/delete.api?toParentKey=" + U8(p->parentKey) + "&resourceName=" + name + tail;
  }
  return 1;
}
int WdDelete::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  const char16_t* letter = p ? NotifyLetter(p->notifyMode) : nullptr;
  if (!letter) return 0;
  // These lines repeat what the URL says about kind, force and notify in the header's own
  // spelling; a forced delete, for instance, is "force-delete: T".
  m_strExtraHeader += u"delete-type: " + Utf8ToWide(SyncStateText(p->deleteKind)) + u"\r\nforce-delete: " +
                      Utf8ToWide(TF(p->forceDelete)) + u"\r\nPnotify: " + letter + u"\r\n";
  // The lock token is optional. An empty one must leave the whole line out, and the blank line
  // that ends the header block has to come after it, which is why it is added separately below.
  if (!p->lockToken.empty()) m_strExtraHeader += u"If: " + p->lockToken + u"\r\n";
  m_strExtraHeader += u"\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 14 ----
WdMove::WdMove(stMOVE_PARAM* param) {
  m_nCommandType = cmdMove;
  m_strMethod = "GET";
  m_pParam = param;
}
// Source, new parent and new name are all in the URL, so a plain rename also needs the parent key.
// The destination path follows separately in the header.
int WdMove::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  std::string name;
  if (!p || !Encode(p->name, name)) return 0;
  m_strUrl = "/rl/{location}/file/move.api?resourceKey=" + U8(p->resourceKey) + "&toParentKey=" + U8(p->parentKey) +
             "&resourceName=" + name + "&overwrite=" + TrueFalse(p->overwrite) + "&lockFree=" +
             TrueFalse(p->lockFree ? 1 : 0);
  return 1;
}
int WdMove::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  const char16_t* letter = p ? NotifyLetter(p->notifyMode) : nullptr;
  if (!letter) return 0;
  std::u16string target(p->targetPath);
  // A folder destination must end in a slash. Together with EnsureLeadingSlash below, folder "a/b"
  // becomes "/a/b/", and an empty folder path becomes "/" here and stays "/".
  if (p->isFolder && (target.empty() || target.back() != u'/')) target += u'/';
  m_strExtraHeader += u"Destination: " + EnsureLeadingSlash(target) + u"\r\nOverwrite: " +
                      Utf8ToWide(TF(p->overwrite)) + u"\r\nPnotify: " + letter + u"\r\n";
  if (!p->lockToken.empty()) m_strExtraHeader += u"If: " + p->lockToken + u"\r\n";
  m_strExtraHeader += u"\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 17 ----
WdCheckUpload::WdCheckUpload(stMOVE_PARAM* param) {
  m_nCommandType = cmdCheckUpload;
  m_strMethod = "GET";
  m_pParam = param;
}
// Asks whether a file of this size, date and name may be uploaded. Both failures are logged with
// their own text, so the log tells a bad date from a name that could not be encoded.
int WdCheckUpload::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  if (!p) return 0;
  std::string date;
  // Unlike WdCreateFile, which replaces an unusable time by the current one, this command gives up
  // when the date cannot be written.
  if (!DateText(p->modifiedTime, date)) {
    WriteLog(LogCategoryGeneral, LogLevelError, u"CreateVirtualUrl Fail->WideCharToMultiByte", 3);
    return 0;
  }
  std::string name;
  if (!Encode(p->name, name)) {
    WriteLog(LogCategoryGeneral, LogLevelError, u"CreateVirtualUrl Fail->EncodeParam", 3);
    return 0;
  }
  m_strUrl = "/rl/{location}/file/checkupload.api?toParentKey=" + U8(p->parentKey) +
             "&resourceSize=" + std::to_string(p->fileSize) + "&resourceName=" + name + "&writeMode=" +
             OverwriteModeText(p->overwrite) + "&modifytime=" + date;
  return 1;
}
int WdCheckUpload::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stMOVE_PARAM*>(m_pParam);
  if (!p) return 0;
  if (!p->lockToken.empty()) m_strExtraHeader += u"If: " + p->lockToken + u"\r\n";
  // Added even without a lock token: the blank line is what ends the header block.
  m_strExtraHeader += u"\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 13 / 18 ----
WdCreateFile::WdCreateFile(stMOVE_PARAM* param) {
  m_nCommandType = cmdCreateFile;
  m_strMethod = "PUT";
  m_pParam = param;
}
// Builds the upload URL, which WdUpload uses again for the transfer itself. It may change the
// caller's record: an unusable modification time is replaced there.
int WdCreateFile::MakeUrl() {
  m_strUrl.clear();
  auto* p = P();
  if (!p) return 0;
  plat::SystemTime st;
  if (!plat::FileTimeToSystemTime(p->modifiedTime, &st)) {
    // The 64-bit file time is logged as two 32-bit halves, the upper one shifted down by 32 and
    // the lower one cut off by the cast.
    uint64_t ft = p->modifiedTime;
    WriteLog(LogCategoryGeneral, LogLevelError,
             plat::WFormat(u"WdCreateFile:ModifiedDate(High:%u,Low:%u) is wrong.Error:(%u)",
                           static_cast<uint32_t>(ft >> 32), static_cast<uint32_t>(ft), static_cast<uint32_t>(plat::LastError())),
             3);
    // Written back into the record, not just into the URL, so that the modifydate header made
    // later from the same field carries the same time.
    p->modifiedTime = plat::NowFileTime();
  }
  std::string name;
  if (!Encode(p->name, name)) return 0;
  m_strUrl = "/rl/{location}/file/upload.api?toParentKey=" + U8(p->parentKey) + "&resourceName=" + name +
             "&writeMode=" + (p->overwrite ? "overwrite" : "none") + "&resume=" + TrueFalse(p->resume) +
             "&lastModified=" + FileTimeToIsoText(p->modifiedTime) + "&isRetResourceKey=true";
  return 1;
}
// Works out how many bytes the upload announces; the order of the checks decides. A nonzero
// rangeEnd comes first and means either partLength or the whole file. Next, overwrite means the
// whole file even if resume is set too. Only then does resume count: a file of 1000 bytes with an
// offset of 400 announces 600.
int64_t WdCreateFile::UploadContentLength() const {
  auto* p = P();
  if (!p) return 0;
  int64_t size = p->fileSize;
  if (p->rangeEnd != 0) {
    if (p->partRequest) return p->partLength;
    // A negative size is announced as 0, here and in the overwrite case.
    return size < 0 ? 0 : size;
  }
  if (p->overwrite) return size < 0 ? 0 : size;
  if (p->resume) return size - p->offset;
  return size;
}
// Runs after MakeUrl, since modifydate must show the time that step may have replaced. The
// Content-Length comes from UploadContentLength, so the sender has to deliver exactly that many
// bytes.
int WdCreateFile::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = P();
  const char16_t* letter = p ? NotifyLetter(p->notifyMode) : nullptr;
  if (!letter) return 0;
  m_strExtraHeader += u"Content-Length: " + Utf8ToWide(std::to_string(UploadContentLength())) +
                      u"\r\nOverwrite: " + Utf8ToWide(TF(p->overwrite)) + u"\r\nPnotify: " + letter +
                      u"\r\nmodifydate: " + Utf8ToWide(FileTimeToIsoText(p->modifiedTime)) + u"\r\nresume: " +
                      Utf8ToWide(TF(p->resume)) + u"\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

WdUpload::WdUpload(stMOVE_PARAM* param) : WdCreateFile(param) {}
// Changes type and method in place and keeps the URL, so one object serves the create-file step
// first and then the upload.
void WdUpload::TurnIntoUpload() {
  m_nCommandType = cmdUpload;
  m_strMethod = "PUT";
}
int WdUpload::MakeUrl() {
  // The URL is that of the create-file step; made again when it is missing.
  if (!m_strUrl.empty()) return 1;
  return WdCreateFile::MakeUrl();
}
// With requestHead 0 no head is written and 1 is returned, so the step counts as done. A missing
// record falls through to the base class.
int WdUpload::MakeRequestHeader(CWebDAVProtocol* protocol) {
  auto* p = P();
  if (p && p->requestHead == 0) return 1;
  return HttpCommandGenerator::MakeRequestHeader(protocol);
}

// ---- 76 ----
WdGetFileSize::WdGetFileSize(stFILE_SIZE_PARAM* param) {
  m_nCommandType = cmdGetFileSize;
  m_strMethod = "POST";
  m_pParam = param;
}
// Returns 1 even without a record and then leaves the URL untouched; AppendContent is the step
// that refuses the missing record.
int WdGetFileSize::MakeUrl() {
  if (m_pParam) m_strUrl = "/service/rl/{location}/file/getFileSize?sameDepth=false&service=drive";
  return 1;
}
// Turns the "@"-separated key list into a form body: "k1@@k2" becomes
// "resourceKey=k1&resourceKey=k2".
int WdGetFileSize::AppendContent(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stFILE_SIZE_PARAM*>(m_pParam);
  if (!p) return 0;
  std::vector<std::u16string> keys;
  SplitString(std::u16string_view(p->resourceKeys), u"@", keys);
  std::u16string body;
  for (const auto& k : keys) {
    // Empty pieces, as from a doubled or trailing "@", are skipped so that no resourceKey goes out
    // without a value.
    if (k.empty()) continue;
    if (!body.empty()) body += u'&';
    body += u"resourceKey=" + k;
  }
  // Reached with an empty list or one made of separators only; nothing is sent then.
  if (body.empty()) return 0;
  std::string b = WideToUtf8(body);
  return protocol->AppendBody("application/x-www-form-urlencoded;charset=utf-8", b.data(),
                              static_cast<int32_t>(b.size()));
}

// ---- 301 ----
WdCheckParallelUpload::WdCheckParallelUpload(stPARALLEL_CHECK_PARAM* param) {
  m_nCommandType = cmdCheckParallelUpload;
  m_strMethod = "POST";
  m_pParam = param;
}
// Like WdCheckUpload, but the write mode is taken as text from the record and the concurrency is
// sent along. The date and the name must both be usable, otherwise the URL stays empty.
int WdCheckParallelUpload::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stPARALLEL_CHECK_PARAM*>(m_pParam);
  if (!p) return 0;
  std::string date, name;
  if (!DateText(p->modifiedTime, date) || !Encode(p->name, name)) return 0;
  m_strUrl = "/rl/{location}/file/parallel-checkupload.api?toParentKey=" + U8(p->parentKey) +
             "&resourceSize=" + std::to_string(p->fileSize) + "&resourceName=" + name + "&writeMode=" +
             U8(p->writeMode) + "&modifytime=" + date + "&concurrency=" + std::to_string(p->concurrency);
  return 1;
}
int WdCheckParallelUpload::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  m_strExtraHeader += u"Content-Type: application/json\r\nCache-Control: no-cache\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}

// ---- 302 ----
WdDoParallelUpload::WdDoParallelUpload(stPARALLEL_PART_PARAM* param) {
  m_nCommandType = cmdDoParallelUpload;
  m_strMethod = "PUT";
  m_pParam = param;
}
// Describes one part of a parallel upload. The parallel key and server address tie it to the
// whole, and partIndex goes out as instanceid, so the part with index 2 ends in "&instanceid=2".
int WdDoParallelUpload::MakeUrl() {
  m_strUrl.clear();
  auto* p = static_cast<stPARALLEL_PART_PARAM*>(m_pParam);
  std::string name;
  if (!p || !Encode(p->name, name)) return 0;
  m_strUrl = "/rl/{location}/file/parallel-upload.api?toParentKey=" + U8(p->parentKey) + "&resourceName=" + name +
             "&writeMode=" + (p->overwrite ? "overwrite" : "none") + "&lastModified=" +
             FileTimeToIsoText(p->modifiedTime) + "&isRetResourceKey=true&parallelkey=" + U8(p->parallelKey) +
             "&serverIp=" + U8(p->serverAddress) + "&instanceid=" + std::to_string(p->partIndex);
  return 1;
}
int WdDoParallelUpload::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stPARALLEL_PART_PARAM*>(m_pParam);
  if (!p) return 0;
  // The length is that of this part, not of the whole file, so the body sent after this head must
  // be exactly partSize bytes.
  m_strExtraHeader += u"Content-Length: " + Utf8ToWide(std::to_string(p->partSize)) + u"\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}
int WdDoParallelUpload::MakeRequestHeader(CWebDAVProtocol* protocol) {
  auto* p = static_cast<stPARALLEL_PART_PARAM*>(m_pParam);
  // Same rule as in WdUpload: with requestHead 0 the step succeeds without writing a head.
  if (p && p->requestHead == 0) return 1;
  return HttpCommandGenerator::MakeRequestHeader(protocol);
}

// ---- 303 ----
WdParallelUploadRelease::WdParallelUploadRelease(stPARALLEL_RELEASE_PARAM* param) {
  m_nCommandType = cmdParallelUploadRelease;
  m_strMethod = "GET";
  m_pParam = param;
  if (param) SetLocation(u"", param->path);
  // The URL is ready as soon as the object exists. A virtual call in a constructor runs this
  // class's own version, so a class derived from this one would not have its override called here.
  MakeUrl();
}
int WdParallelUploadRelease::MakeUrl() {
  auto* p = static_cast<stPARALLEL_RELEASE_PARAM*>(m_pParam);
  // The URL is not cleared here, so without a record it keeps whatever it held before.
  if (!p) return 0;
  m_strUrl = "/rl/{location}/file/parallel-release.api?parallelkey=" + U8(p->parallelKey) +
             "&serverIp=" + U8(p->serverAddress);
  return 1;
}
int WdParallelUploadRelease::AppendAdditionalHeader(CWebDAVProtocol* protocol) {
  // The text is appended, not assigned, and ends the header block itself; further lines would have
  // to go in before it.
  m_strExtraHeader += u"Content-Type: application/json\r\nCache-Control: no-cache\r\n\r\n";
  return HttpCommandGenerator::AppendAdditionalHeader(protocol);
}
