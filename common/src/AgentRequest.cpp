// The request client base and the sync program's client.
#include "AgentRequest.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "AgentTrace.h"
#include "LogManager.h"
#include "PlistConfig.h"
#include "VeskLogger.h"
#include "plat/module.h"
#include "plat/process.h"
#include "plat/errors.h"
#include "plat/utf.h"

namespace {

// 51 tries with a 100 ms pause after each failed one add up to 5.1 seconds of pauses, on top of
// the 1,000 ms wait that each open may spend.
constexpr int kOpenAttempts = 51;
constexpr auto kOpenPause = std::chrono::milliseconds(100);

// Serialises the open step of every sync client of the process.
std::mutex& SyncOpenMutex() {
  // Never deleted, so a client used while the process destroys its statics still finds a live
  // mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Splits at `sep` (empty parts kept).
std::vector<std::u16string> Split(const std::u16string& text, char16_t sep) {
  // There is always at least one part: an empty text gives one empty part, and "a:" gives "a" and
  // an empty one. Callers drop those by accepting only parts that split into two pieces.
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::u16string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A UTF-16 text of at most `bytes` bytes at `p`, up to its first NUL.
std::u16string TextWithin(const uint8_t* p, size_t bytes) {
  // An odd last byte is ignored: 7 bytes give 3 units.
  size_t units = bytes / 2;
  std::u16string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Reads blanks, one optional sign and digits up to the first other character: " -12x" gives -12,
// and a text without digits gives 0. Larger magnitudes are held at 2147483647.
int32_t DecimalValue(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    v = v * 10 + (text[i] - u'0');
    // Leaving as soon as the value passes the 32-bit maximum keeps v from overflowing on a long
    // run of digits.
    if (v > 0x7FFFFFFFLL) break;
  }
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  return static_cast<int32_t>(negative ? -v : v);
}

// Mirror of TextWithin: low byte first. No NUL is added, so callers that need one put it in
// themselves.
void AppendText(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

}  // namespace

// ---- Opening --------------------------------------------------------------------------------

AgentPipeHandle OpenOrCreateNamedPipeHandle(std::u16string_view name, uint32_t waitMs, plat::ErrorCode* error) {
  AgentTraceScope scope(u"OpenOrCreateNamedPipeHandle");
  AgentPipeHandle h = plat::PipeClient::Open(name);
  if (!h && plat::PipeClient::WaitForPipe(name, waitMs)) h = plat::PipeClient::Open(name);
  if (error) *error = h ? 0 : plat::LastError();
  return h;
}

// ---- CCommAgentRequest ------------------------------------------------------------------------

CCommAgentRequest::CCommAgentRequest() = default;
CCommAgentRequest::~CCommAgentRequest() = default;

void CCommAgentRequest::SetPipeName(std::u16string_view name) {
  CopyAgentText(m_szPipeName, 1024, name.data(), name.size());
}

AgentPipeHandle CCommAgentRequest::GetNamedPipeHandle(bool retry) {
  int attempts = retry ? kOpenAttempts : 1;
  for (int i = 0; i < attempts; ++i) {
    plat::ErrorCode error = 0;
    AgentPipeHandle h = OpenOrCreateNamedPipeHandle(m_szPipeName, 1000, &error);
    if (h) return h;
    // Only a busy instance is worth waiting for: a pipe that does not exist
    // (its program is not running) fails at once.
    if (error == plat::err::kFileNotFound) return nullptr;
    if (retry) std::this_thread::sleep_for(kOpenPause);
  }
  return nullptr;
}

// The block holds header and body in one piece, so a request goes out in a single WritePipe call.
// A null body with a length sends that many zero bytes. total is set only on success, and
// bodyLength plus the header has to fit 32 bits.
std::unique_ptr<uint8_t[]> CCommAgentRequest::BuildMessage(uint32_t id, uint32_t status, const void* body,
                                                           uint32_t bodyLength, uint32_t* total) const {
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kAgentHeaderSize + bodyLength]);
  if (!out) return nullptr;
  PIPE_MSG_HEADER h{id, static_cast<uint32_t>(m_nSenderKind), status, bodyLength};
  std::memcpy(out.get(), &h, sizeof h);
  if (bodyLength) {
    if (body)
      std::memcpy(out.get() + kAgentHeaderSize, body, bodyLength);
    else
      std::memset(out.get() + kAgentHeaderSize, 0, bodyLength);
  }
  *total = kAgentHeaderSize + bodyLength;
  return out;
}

bool CCommAgentRequest::WritePipe(plat::PipeClient* pipe, const void* bytes, uint32_t count) {
  if (count == 0) return true;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  // One write may take only part of the bytes: if 60 of 100 are accepted, the next call starts at
  // offset 60 with 40 left.
  while (done < count) {
    uint32_t wrote = 0;
    if (!pipe->Write(p + done, count - done, &wrote)) return false;
    done += wrote;
  }
  return pipe->Flush();
}

// Succeeds only when exactly count bytes have arrived; a shorter stream is a failure, with read
// holding what came before it. A count of 0 succeeds without touching the pipe.
bool CCommAgentRequest::ReadPipe(plat::PipeClient* pipe, void* buffer, uint32_t count, uint32_t* read) {
  uint32_t done = 0;
  if (read) *read = 0;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    uint32_t got = 0;
    if (!pipe->Read(p + done, count - done, &got)) {
      if (read) *read = done;
      return false;
    }
    done += got;
  }
  if (read) *read = done;
  return true;
}

// Each call opens its own pipe handle, writes the whole message and, if wantAnswer is 1, reads one
// answer. It returns kAgentOk or a code for the step that failed; callers such as SendSimple
// reduce that code to kAgentExchangeFailed.
int CCommAgentRequest::SendRequest(const void* request, uint32_t size, int wantAnswer, void* answer,
                                   uint32_t* answerSize, bool retry) {
  AgentPipeHandle h = GetNamedPipeHandle(retry);
  if (!h) return kAgentOpenFailed;
  if (size > 0 && !WritePipe(h.get(), request, size)) return kAgentWriteFailed;
  // Without an answer the result says only that the bytes were written, not that the peer acted on
  // them.
  if (wantAnswer != 1) return kAgentOk;
  uint8_t head[kAgentHeaderSize];
  uint32_t got = 0;
  if (!ReadPipe(h.get(), head, kAgentHeaderSize, &got)) return kAgentReadFailed;
  PIPE_MSG_HEADER header;
  // The header is read into a local first, so the caller's buffer is left alone unless the status
  // is kAgentStatusHandled.
  std::memcpy(&header, head, sizeof header);
  if (answer && answerSize && *answerSize >= kAgentHeaderSize && header.status == kAgentStatusHandled) {
    std::memcpy(answer, head, kAgentHeaderSize);
    // The amount read follows from the caller's buffer, not from header.length, so the buffer must
    // be sized to the reply. A buffer of just the header reads nothing more, which GetPid relies
    // on.
    if (!ReadPipe(h.get(), static_cast<uint8_t*>(answer) + kAgentHeaderSize, *answerSize - kAgentHeaderSize, &got))
      return kAgentReadFailed;
    *answerSize = got + kAgentHeaderSize;
    return kAgentOk;
  }
  return kAgentNotHandled;
}

// ---- CHVOSyncAgentRequest ---------------------------------------------------------------------

CHVOSyncAgentRequest::CHVOSyncAgentRequest() {
  m_nSenderKind = kAgentSenderSync;
  SetPipeName(kSyncAgentPipeName);
}

CHVOSyncAgentRequest::~CHVOSyncAgentRequest() = default;

// Unlike the base's open, this one can also start the sync program, at most once per call. After a
// start the loop goes on trying until the new process has created its pipe or the attempts run
// out.
AgentPipeHandle CHVOSyncAgentRequest::GetNamedPipeHandle(bool retry) {
  bool started = false;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Taken anew for each attempt, the lock covers the open and a possible start, and is given up
    // before the pause so that other threads get their turn.
    std::unique_lock<std::mutex> g(SyncOpenMutex());
    plat::ErrorCode error = 0;
    AgentPipeHandle h = OpenOrCreateNamedPipeHandle(m_szPipeName, 1000, &error);
    if (h) return h;
    // The sync program is started only when its pipe does not exist; a busy
    // or slow instance means it runs, and the open is retried.
    if (error == plat::err::kFileNotFound && m_nStartAllowed == 1 && !started) {
      started = true;
      if (!_RunSyncProcess()) return nullptr;
    }
    // With starting not allowed a single attempt is made, even when retry is set. Without retry
    // the call also ends here, even if the program was just started.
    if (!retry || m_nStartAllowed == 0) return nullptr;
    g.unlock();
    std::this_thread::sleep_for(kOpenPause);
  }
  return nullptr;
}

// Starts the program from the folder of the main executable. The result tells only whether the
// process was started; its pipe may come later, which is why GetNamedPipeHandle keeps looping.
bool CHVOSyncAgentRequest::_RunSyncProcess() {
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"[exittest] run sync by pipe");
  WriteLog(LogCategoryDrive, LogLevelInfo, u": Run sync process by pipe");
  std::u16string path = plat::MainExecutableFolder();
  if (path.size() > 1023) path.resize(1023);
  path += u"\\";
  path += u"QBXSync.exe";
  if (path.size() > 1023) path.resize(1023);
  // The value is only checked for the log; the start goes ahead whatever it is.
  std::u16string runType = ReadPlistValue(u"RunVersionConfig", u"RunType", u"");
  if (runType != u"1" && runType != u"2")
    CVeskLogger::GetInstance().WarningF(u"Read RunType failed at CHVOSyncAgentRequest::_RunSyncProcess %s\n",
                                        runType.c_str());
  plat::ProcessStartInfo info;
  info.application = path;
  info.command_line = std::u16string(m_szCommandLine, AgentTextLength(m_szCommandLine, 255));
  plat::Process child;
  bool ok = plat::Process::Start(info, &child);
  // Cleared whether or not the start worked, so a command line serves one start and a later one
  // runs without it unless it is set again.
  std::memset(m_szCommandLine, 0, sizeof m_szCommandLine);
  return ok;
}

int CHVOSyncAgentRequest::SendSimple(uint32_t id, const void* body, uint32_t bodyLength) {
  uint32_t total = 0;
  auto msg = BuildMessage(id, kAgentStatusRequest, body, bodyLength, &total);
  if (!msg) return kAgentNoMemory;
  return SendRequest(msg.get(), total, 0, nullptr, nullptr, true) ? kAgentExchangeFailed : kAgentOk;
}

// For commands whose answer has the same size as the request. The body is both input and output:
// it is sent, then overwritten with the answer's body, and stays as it was on failure.
int CHVOSyncAgentRequest::SendEcho(uint32_t id, void* body, uint32_t bodyLength) {
  uint32_t total = 0;
  auto msg = BuildMessage(id, kAgentStatusRequest, body, bodyLength, &total);
  if (!msg) return kAgentNoMemory;
  std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[total]());
  if (!answer) return kAgentNoMemory;
  uint32_t size = total;
  if (SendRequest(msg.get(), total, 1, answer.get(), &size, true)) return kAgentExchangeFailed;
  std::memcpy(body, answer.get() + kAgentHeaderSize, bodyLength);
  return kAgentOk;
}

int CHVOSyncAgentRequest::GetPid(uint32_t* pid) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetPid");
  uint32_t total = 0;
  auto msg = BuildMessage(PCMD_SYNC_GET_PID, kAgentStatusRequest, nullptr, 0, &total);
  if (!msg) return kAgentNoMemory;
  PIPE_MSG_HEADER answer{};
  uint32_t size = sizeof answer;
  if (SendRequest(msg.get(), total, 1, &answer, &size, true)) return kAgentExchangeFailed;
  // The answer is a bare header whose sender field carries the process id.
  if (pid) *pid = answer.sender;
  return kAgentOk;
}

int CHVOSyncAgentRequest::SendSyncReq(const char16_t* text1, const char16_t* text2, uint32_t id) {
  AgentTraceScope scope(u"%s_%d", u"CHVOSyncAgentRequest::SendSyncReq", static_cast<int>(id));
  auto req = std::make_unique<PIPE_SYNC_REQ>();
  CopyAgentText(req->text1, 2048, text1);
  CopyAgentText(req->text2, 2048, text2);
  return SendSimple(id, req.get(), sizeof *req);
}

int CHVOSyncAgentRequest::SendSyncConfigList(const PIPE_SYNC_CONFIG_ENTRY* entries, const char16_t* text1,
                                             const char16_t* text2, int count) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendSyncConfigList");
  auto list = std::make_unique<PIPE_SYNC_CONFIG_LIST>();
  std::memset(list.get(), 0, sizeof *list);
  // A missing array sends an empty list, and entries beyond kSyncConfigMaxEntries are dropped
  // without an error.
  if (count < 0 || !entries) count = 0;
  if (count > kSyncConfigMaxEntries) count = kSyncConfigMaxEntries;
  list->count = count;
  CopyAgentText(list->text1, 64, text1);
  CopyAgentText(list->text2, 32, text2);
  for (int i = 0; i < count; ++i) std::memcpy(&list->entries[i], &entries[i], sizeof(PIPE_SYNC_CONFIG_ENTRY));
  return SendSimple(PCMD_SYNC_CONFIG, list.get(), sizeof *list);
}

int CHVOSyncAgentRequest::SendLoginInfoReq(const char16_t* email, const char16_t* userId, const char16_t* domain,
                                           int32_t port, const char16_t* cookie, int64_t loginValue,
                                           int32_t value2, int32_t value3, int change, int32_t value4,
                                           int32_t value5, const char16_t* service, int32_t trailing) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendLoginInfoReq");
  auto info = std::make_unique<PIPE_LOGIN_INFO>();
  std::memset(info.get(), 0, sizeof *info);
  CopyAgentText(info->email, 64, email);
  CopyAgentText(info->userId, 64, userId);
  info->loginValue = loginValue;
  CopyAgentText(info->cookie, 3072, cookie);
  CopyAgentText(info->domain, 64, domain);
  info->port = port;
  info->value2 = value2;
  info->value3 = value3;
  info->value4 = value4;
  info->value5 = value5;
  CopyAgentText(info->service, 1024, service);
  info->trailing = trailing;
  // Both commands carry the same record; a change value other than 1 sends the plain login
  // command.
  return SendSimple(change == 1 ? PCMD_SYNC_CHANGE_LOGIN_INFO : PCMD_SYNC_LOGIN_INFO, info.get(), sizeof *info);
}

int CHVOSyncAgentRequest::SendReqSyncFailLog() {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendReqSyncFailLog");
  return SendSimple(PCMD_SYNC_FAIL_LOG, nullptr, 0);
}

int CHVOSyncAgentRequest::SendLogoutEvent() {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendLogoutEvent");
  // Set before sending, so that GetNamedPipeHandle neither starts the program just to log out nor
  // tries more than once.
  m_nStartAllowed = 0;
  return SendSimple(PCMD_SYNC_LOGOUT, nullptr, 0);
}

int CHVOSyncAgentRequest::SendSyncFailErrCode(const char16_t* text, int32_t code1, int32_t code2) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendSyncFailErrCode");
  PIPE_SYNC_ERROR err;
  std::memset(&err, 0, sizeof err);
  CopyAgentText(err.text, 510, text);
  err.code1 = code1;
  err.code2 = code2;
  return SendSimple(PCMD_SYNC_ERROR, &err, sizeof err);
}

int CHVOSyncAgentRequest::SendDiskSpace(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5, int64_t v6,
                                        int64_t v7) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendDiskSpace");
  PIPE_SYNC_DISK_SPACE body{{v1, v2, v3, v4, v5, v6, v7}};
  return SendSimple(PCMD_SYNC_DISK_SPACE, &body, sizeof body);
}

// A zeroed list is sent and the answer overwrites it. Entries are appended, so the vector's
// earlier contents stay.
int CHVOSyncAgentRequest::GetSyncConfig(std::vector<PIPE_SYNC_CONFIG_ENTRY>* entries) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetSyncConfig");
  auto list = std::make_unique<PIPE_SYNC_CONFIG_LIST>();
  std::memset(list.get(), 0, sizeof *list);
  int r = SendEcho(PCMD_SYNC_GET_CONFIG, list.get(), sizeof *list);
  if (r) return r;
  // The count comes from the peer, so it is limited to 0 through kSyncConfigMaxEntries before it
  // bounds the loop over the array.
  int count = list->count;
  if (count < 0) count = 0;
  if (count > kSyncConfigMaxEntries) count = kSyncConfigMaxEntries;
  if (entries)
    for (int i = 0; i < count; ++i) entries->push_back(list->entries[i]);
  return kAgentOk;
}

// Does its own exchange instead of using SendRequest, because the body's length is known only once
// the answer's header has arrived.
int CHVOSyncAgentRequest::GetSyncSetting(stSYNC_SETTING_INFO* setting) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetSyncSetting");
  AgentPipeHandle h = GetNamedPipeHandle(true);
  if (!h) return kAgentOpenFailed;
  PIPE_MSG_HEADER req{PCMD_SYNC_GET_SYNCSETTING, kAgentSenderSync, 0, 0};
  if (!WritePipe(h.get(), &req, sizeof req)) return kAgentWriteFailed;
  PIPE_MSG_HEADER answer;
  uint32_t got = 0;
  if (!ReadPipe(h.get(), &answer, sizeof answer, &got)) return kAgentReadFailed;
  if (answer.status != kAgentStatusHandled || answer.length == 0) return kAgentNotHandled;
  // The length is the peer's word: no answer is larger than a frame.
  if (answer.length > kAgentMaxBody) return kAgentReadFailed;
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[answer.length]);
  if (!body) return kAgentNoMemory;
  if (!ReadPipe(h.get(), body.get(), answer.length, &got)) return kAgentReadFailed;
  if (!setting) return kAgentOk;
  const uint32_t n = answer.length;
  setting->present = body[0] != 0;
  // A body shorter than the fixed part sets present alone; the other fields keep their earlier
  // values.
  if (setting->present && n >= sizeof(PIPE_BODY_SYNC_SETTING)) {
    setting->rootPath = TextWithin(body.get() + offsetof(PIPE_BODY_SYNC_SETTING, rootPath), 2048);
    setting->firstFlag = body[offsetof(PIPE_BODY_SYNC_SETTING, firstFlag)];
    setting->wholeRootFlag = body[offsetof(PIPE_BODY_SYNC_SETTING, wholeRootFlag)];
    // The folder list follows the fixed part and is read only when wholeRootFlag is 0: "A|1:B|0"
    // sets folder A to "1" and B to "0" and leaves other entries of the map alone.
    if (setting->wholeRootFlag == 0 && n > sizeof(PIPE_BODY_SYNC_SETTING)) {
      std::u16string text =
          TextWithin(body.get() + sizeof(PIPE_BODY_SYNC_SETTING), n - sizeof(PIPE_BODY_SYNC_SETTING));
      for (const std::u16string& part : Split(text, u':')) {
        std::vector<std::u16string> pieces = Split(part, u'|');
        if (pieces.size() == 2) setting->folders[pieces[0]] = pieces[1];
      }
    }
  }
  return kAgentOk;
}

// Sends the settings in the layout that GetSyncSetting reads. firstFlag is not passed on and stays
// 0.
int CHVOSyncAgentRequest::SetSyncSetting(const stSYNC_SETTING_INFO& setting) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SetSyncSetting");
  std::vector<uint8_t> body(sizeof(PIPE_BODY_SYNC_SETTING), 0);
  PIPE_BODY_SYNC_SETTING head;
  std::memset(&head, 0, sizeof head);
  CopyAgentText(head.rootPath, 1024, setting.rootPath.c_str(), setting.rootPath.size());
  head.wholeRootFlag = setting.wholeRootFlag;
  std::memcpy(body.data(), &head, sizeof head);
  // Folders "A" and "B" with values "1" and "0" become "A|1:B|0" and a NUL. An empty map is
  // excluded because back() needs at least one unit.
  if (setting.wholeRootFlag == 0 && !setting.folders.empty()) {
    std::u16string text;
    for (const auto& [folder, value] : setting.folders) {
      text += folder;
      text += u'|';
      text += value;
      text += u':';
    }
    text.back() = 0;  // the last ":" becomes the terminating NUL
    AppendText(body, text);
  }
  // A frame the server would have to refuse is not sent at all.
  if (body.size() > kAgentMaxBody) return kAgentExchangeFailed;
  return SendSimple(PCMD_SYNC_SET_SYNCSETTING, body.data(), static_cast<uint32_t>(body.size()));
}

int CHVOSyncAgentRequest::SendOperCurrentSync() {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendOperCurrentSync");
  return SendSimple(PCMD_SYNC_OPER_CURRENT_SYNC, nullptr, 0);
}

int CHVOSyncAgentRequest::GetCurrentSyncState(int32_t* state, int32_t* counter1, int32_t* counter2) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetCurrentSyncState");
  PIPE_SYNC_STATE body{0, 0, 0};
  int r = SendEcho(PCMD_SYNC_GET_SYNC_STATE, &body, sizeof body);
  if (r) return r;
  if (state) *state = body.state;
  if (counter1) *counter1 = body.counter1;
  if (counter2) *counter2 = body.counter2;
  return kAgentOk;
}

int CHVOSyncAgentRequest::GetErrorlogCount() {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetErrorlogCount");
  int32_t count = 0;
  // A failed exchange also gives 0, so callers cannot tell it from a count of 0.
  if (SendEcho(PCMD_SYNC_GET_FAIL_LOG_COUNT, &count, sizeof count)) return 0;
  return count;
}

// Sends the folders and their sub-items as one text, takes a result code from the first four bytes
// of the reply and, for codes 2 and 3, numbers by name from the rest. An empty folder list
// succeeds without contacting the program and leaves code untouched.
int CHVOSyncAgentRequest::IsSyncFolderUnCheck(const std::vector<std::u16string>& folders,
                                              std::map<std::u16string, std::vector<std::u16string>>& subItems,
                                              int32_t* code, std::map<std::u16string, int32_t>* numbers) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::IsSyncFolderUnCheck");
  if (folders.empty()) return kAgentOk;
  std::u16string text;
  for (const std::u16string& folder : folders) {
    if (!text.empty()) text += u':';
    text += folder;
    // The lookup adds an empty entry for a folder that subItems lacks, so the caller's map can
    // grow. Folder "A" with items "x" and "y" gives "A?x?y|0".
    for (const std::u16string& item : subItems[folder]) {
      text += u'?';
      text += item;
    }
    text += u"|0";
  }
  std::vector<uint8_t> body(4, 0);
  AppendText(body, text);
  body.push_back(0);
  body.push_back(0);
  if (body.size() > kAgentMaxBody) return kAgentExchangeFailed;
  // The answer has just the room of the request, as SendEcho copies back body.size() bytes.
  int r = SendEcho(PCMD_SYNC_FOLDER_UNCHECK, body.data(), static_cast<uint32_t>(body.size()));
  if (r) return r;
  int32_t result;
  std::memcpy(&result, body.data(), 4);
  if (code) *code = result;
  if ((result == 2 || result == 3) && numbers) {
    std::u16string answer = TextWithin(body.data() + 4, body.size() - 4);
    for (const std::u16string& part : Split(answer, u':')) {
      std::vector<std::u16string> pieces = Split(part, u'|');
      // "A|7" stores 7 under "A"; a part without exactly one "|" is skipped.
      if (pieces.size() == 2) (*numbers)[pieces[0]] = DecimalValue(pieces[1]);
    }
  }
  return kAgentOk;
}

int CHVOSyncAgentRequest::GetSynchronizationState(int32_t* state) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::GetSynchronizationState");
  int32_t value = 0;
  int r = SendEcho(PCMD_SYNC_GET_SYNCHRONIZATION_STATE, &value, sizeof value);
  if (r) return r;
  if (state) *state = value;
  return kAgentOk;
}

int CHVOSyncAgentRequest::SendNotiInfo(const PIPE_SYNC_NOTI_INFO* info) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendNotiInfo");
  return SendSimple(PCMD_SYNC_NOTI_INFO, info, info ? sizeof(PIPE_SYNC_NOTI_INFO) : 0);
}

int CHVOSyncAgentRequest::ShowMigrateFailedItem() {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::ShowMigrateFailedItem");
  PIPE_MSG_HEADER h{PCMD_SHOW_MIGRATE_FAILED_ITEM, static_cast<uint32_t>(m_nSenderKind), 0, 0};
  return SendRequest(&h, sizeof h, 0, nullptr, nullptr, true) ? kAgentExchangeFailed : kAgentOk;
}

int CHVOSyncAgentRequest::SendAccessRestrictStatus(bool flag) {
  AgentTraceScope scope(u"CHVOSyncAgentRequest::SendAccessRestrictStatus");
  int32_t value = flag ? 1 : 0;
  uint32_t total = 0;
  auto msg = BuildMessage(PCMD_ACCESS_RESTRICT_STATUS, kAgentStatusRequest, &value, sizeof value, &total);
  if (!msg) return kAgentNoMemory;
  // Does not go through SendSimple, because a failure here is logged and returned as a code of its
  // own.
  if (SendRequest(msg.get(), total, 0, nullptr, nullptr, true)) {
    WriteLog(LogCategoryGeneral, LogLevelWarning, u"SendRequest failed");
    return kAgentRestrictSendFailed;
  }
  return kAgentOk;
}
