// The collector client over our collection library.
#include "VeskLogger.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "ClientIdentity.h"
#include "DataFolders.h"
#include "FileOps.h"
#include "ModuleState.h"
#include "OsInfo.h"
#include "PlistConfig.h"
#include "ProxyConfig.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "TimeUtil.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/text.h"

namespace module_state {
// Guards the two texts below. When set, they take the place of the module name and version that
// would otherwise be looked up.
std::mutex g_veskNameLock;
std::u16string g_veskModuleName;
std::u16string g_veskVersion;
// Created by the first GetInstance and read or set under VeskInitMutex.
CVeskLogger* g_vesk = nullptr;
// Recursive because FinishIfStarted holds it while calling Finish, which locks it again. As a
// function-local static it is ready even for calls made during the static initialisation of other
// files.
std::recursive_mutex& VeskInitMutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace module_state

namespace {

using module_state::g_veskNameLock;
using module_state::VeskInitMutex;

// A version set beforehand wins. The lock ends with the inner block, so the lookup of the
// program's version runs without it.
std::string ProgramVersion() {
  {
    std::lock_guard<std::mutex> lock(g_veskNameLock);
    if (!module_state::g_veskVersion.empty()) return WideToUtf8(module_state::g_veskVersion);
  }
  return WideToUtf8(GetMainProgramVersion());
}

std::u16string ModuleFileNameText() {
  {
    std::lock_guard<std::mutex> lock(g_veskNameLock);
    if (!module_state::g_veskModuleName.empty()) return module_state::g_veskModuleName;
  }
  // The address of this variable lies in the module this code is linked into, so a library gets
  // its own path and not that of the host program. The executable's path is used only when that
  // lookup gives nothing.
  static const int anchor = 0;
  std::u16string path = plat::ModulePathOfAddress(&anchor);
  if (path.empty()) path = plat::MainExecutablePath();
  if (path.size() > 1024) path.resize(1024);
  return path;
}

// Set while this thread initialises the client: what the initialisation
// itself logs goes to the (still default) logger without a second Init.
thread_local bool t_initialising = false;

// Key of the batches in CVeskMessageBatch, and the number printed in trace lines.
uint32_t ThreadIdU32() { return static_cast<uint32_t>(plat::CurrentThreadId()); }

}  // namespace

// ---- helpers ------------------------------------------------------------------------

void SplitUtf8Chunks(size_t limit, const std::u16string& text, std::vector<std::string>& pieces) {
  // Earlier content is discarded. An empty text still yields one empty piece, because the last
  // piece is added without a test.
  pieces.clear();
  std::string current;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = text[i];
    size_t units = 1;
    // Joins a valid surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A surrogate without its partner becomes U+FFFD, so the output remains valid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      units = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char b[4];
    size_t n;
    if (cp < 0x80) { b[0] = static_cast<char>(cp); n = 1; }
    else if (cp < 0x800) { b[0] = static_cast<char>(0xC0 | (cp >> 6)); b[1] = static_cast<char>(0x80 | (cp & 0x3F)); n = 2; }
    else if (cp < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (cp >> 12)); b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F)); n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (cp >> 18)); b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); b[3] = static_cast<char>(0x80 | (cp & 0x3F)); n = 4;
    }
    // Tested with the whole character, so no character is split between pieces. A piece stays
    // below the limit: with limit 10, 8 bytes held and a 2-byte character next, the 8 bytes are
    // closed off first.
    if (current.size() + n >= limit) {
      pieces.push_back(std::move(current));
      // The string was moved from; clear gives it a known state before it is filled again.
      current.clear();
    }
    current.append(b, n);
    i += units;
  }
  pieces.push_back(std::move(current));
}

void AppendLastErrorText(std::u16string& text) {
  // Taken first, before the string work below can change the last error.
  uint32_t code = plat::LastError();
  text += u"\r\nError Code:";
  std::string d = std::to_string(code);
  text.append(d.begin(), d.end());
  text += u"\r\nErrorMessage:";
  text += SystemErrorText(code);
}

// Formats twice: once to measure, once to write. A format that fails gives an empty string.
std::string FormatStringA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The measuring pass uses up its argument list, so it runs on a copy and the original is left
  // for the second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n >= 0) {
    // One place more for the terminator, removed again afterwards: "ThreadID(42)" measures 12, is
    // written into 13 and ends as 12.
    out.resize(static_cast<size_t>(n) + 1);
    int m = std::vsnprintf(out.data(), out.size(), format, ap);
    if (m < 0) out.clear();
    else out.resize(static_cast<size_t>(m));
  }
  va_end(ap);
  return out;
}

namespace {
// Formats into a zero-filled buffer of `units` units, cut at units-1.
std::u16string FormatCut(size_t units, const char16_t* format, va_list ap) {
  // The units must be at least 1, since the last one is set to zero below. With 1024, at most 1023
  // units of text come out.
  std::vector<char16_t> buf(units, 0);
  plat::WFormatToV(buf.data(), units, format, ap);
  buf[units - 1] = 0;
  return std::u16string(buf.data());
}
}  // namespace

// ---- CVeskLogger --------------------------------------------------------------------------

CVeskLogger::CVeskLogger() {
  FillMaps();  // constant tables, ready before any send
  // Read once per logger, so changing "uploadlog" takes effect only after a restart of the
  // process.
  m_bUploadTrace = ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"uploadlog", 0) != 0;
}

CVeskLogger::~CVeskLogger() = default;

// Creates the logger on first use and lets one thread initialise it. Only the call that runs Init
// makes use of registerCrash; later calls ignore it until Finish has cleared the flag. A returned
// logger may therefore still be the default one.
CVeskLogger& CVeskLogger::GetInstance(bool registerCrash) {
  std::unique_lock<std::recursive_mutex> lock(VeskInitMutex());
  if (!module_state::g_vesk) module_state::g_vesk = new CVeskLogger;  // lives to process exit
  CVeskLogger& self = *module_state::g_vesk;
  // The thread flag stops a nested call made by Init itself; the running flag sends other threads
  // on without waiting.
  if (self.m_bInitialized || self.m_bInitRunning || t_initialising) return self;
  // Initialisation reads settings and may log; it runs without the lock so
  // that a thread holding a log lock and asking for the client never waits
  // on it. Meanwhile other threads send through the logger as it stands.
  self.m_bInitRunning = true;
  t_initialising = true;
  lock.unlock();
  std::u16string path = ModuleFileNameText();
  bool named = !path.empty();
  if (named) {
    size_t slash = path.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    self.Init(WideToUtf8(name), registerCrash);
  }
  lock.lock();
  // Set even when Init turned back early, so a disabled or versionless client is not tried again
  // at each call. Only a missing module name leaves it open for the next call.
  self.m_bInitialized = named;
  self.m_bInitRunning = false;
  t_initialising = false;
  return self;
}

std::string CVeskLogger::CollectorHost() {
  return WideToUtf8(GetServiceHostName(u"CollectorHost"));
}

// A configured key takes precedence over the built-in one.
std::string CVeskLogger::ProjectKey() {
  std::u16string k = ReadPlistValue(u"AppModuleInfo", u"CollectorProjectKey", u"");
  return k.empty() ? std::string("5d41402abc4b2a76b9719d911017c592") : WideToUtf8(k);
}

namespace {
// The collector keeps its files below the data root (a host folder for it);
// empty when there is no data root.
std::string SpoolRoot() {
  // Without a data root the result is empty, and the callers then leave the library's own log path
  // in place. Otherwise the path is given a closing slash.
  char16_t root[1024] = {};
  if (!CopyDataRootFolderWithSlash(root, 1024)) return {};
  std::string host = plat::HostPathOf(root).string();
  if (!host.empty() && host.back() != '/') host += '/';
  return host;
}
}  // namespace

// A non-zero "logflag" leaves the default logger in place. All text after the first dot is
// compared with "exe", case included: "tool.exe" takes the program path, "tool.dll" or a name
// without a dot the library path.
void CVeskLogger::Init(const std::string& name, bool registerCrash) {
  if (ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"logflag", 0) != 0) return;
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "exe") == 0)
    InitForProgram(name, registerCrash);
  else
    InitForLibrary(name);
}

// Unlike the library path, this one can register crash handling and applies the proxy. Settings
// for the builder have to come before build; the host name and identity are added to the finished
// logger. Without a version nothing is built.
void CVeskLogger::InitForProgram(const std::string& name, bool registerCrash) {
  std::string version = ProgramVersion();
  if (version.empty()) return;
  plat::collector::AppLoggerBuilder builder(CollectorHost(), ProjectKey(), version);
  if (registerCrash) builder.registerCrash();
  CProxyConfig& proxy = CProxyConfig::GetInstance();
  if (proxy.IsEnabled()) builder.setProxy(proxy.BuildProxyUrl());
  std::string root = SpoolRoot();
  if (!root.empty()) builder.setLogRootPath(root);
  std::string processName = (name.empty() ? std::string("Quenbox") : name) + (Is64BitBuild() ? " x64" : " x32");
  builder.addAttribute("ProcessName", processName);
  FillMaps();
  m_logger = builder.build();
  std::string host = plat::HostName();
  // At most 255 bytes of the host name are passed on.
  if (!host.empty()) m_logger.addAttribute("HostName", host.substr(0, 255));
  AddIdentityAttributes();
}

// Sets neither crash handling nor a proxy. A name of one character or none is not reported as
// process name, and no substitute is used.
void CVeskLogger::InitForLibrary(const std::string& name) {
  std::string version = ProgramVersion();
  if (version.empty()) return;
  plat::collector::LoggerBuilder builder(CollectorHost(), ProjectKey(), version);
  std::string root = SpoolRoot();
  if (!root.empty()) builder.setLogRootPath(root);
  if (name.size() > 1) builder.addAttribute("ProcessName", name + (Is64BitBuild() ? " x64" : " x32"));
  FillMaps();
  m_logger = builder.build();
  std::string host = plat::HostName();
  if (!host.empty()) m_logger.addAttribute("HostName", host.substr(0, 255));
  AddIdentityAttributes();
}

// The position in each table is the index callers pass to SendText or SendClickEvent, so entries
// must not be reordered. The sizes 10 and 14 match the range tests there, 0 to 9 and 0 to 13.
// Entry 0, "Logic", also serves for field indexes out of range.
void CVeskLogger::FillMaps() {
  static const char* const fields[10] = {"Logic", "API", "CURL", "Login", "file_system", "sync_error",
                                         "ResourceKey_Error", "Delete_Action", "Unknown", "Migrate"};
  static const char* const clicks[14] = {
      "trayMenu.click.logout", "trayMenu.click.login", "trayMenu.click.syncfolder", "trayMenu.click.webdrive",
      "trayMenu.click.recyclebin", "trayMenu.click.syncpause", "trayMenu.click.syncstart",
      "trayMenu.click.failureitems", "trayMenu.click.settings", "trayMenu.click.mainsettings",
      "trayMenu.click.version", "trayMenu.click.quit", "trayMenu.click.noitce", "trayMenu.click.help"};
  for (int i = 0; i < 10; ++i) m_fieldMaps[i].emplace("FieldCode", fields[i]);
  for (int i = 0; i < 14; ++i) m_clickMaps[i].emplace("clickCode", clicks[i]);
}

// Takes the account's values as they are at this moment; a later account switch does not change
// attributes already set. The mail address goes out scrambled and in hexadecimal, its part after
// the '@' as plain text.
void CVeskLogger::AddIdentityAttributes() {
  m_logger.addAttribute("C_UserID", WideToAnsi(GetRecentAccountId()));
  std::u16string mail = GetAccountMail();
  m_logger.addAttribute("C_UserEmail", BytesToHexUpper(ScrambleStringToBytes(mail)));
  size_t at = mail.find(u'@');
  m_logger.addAttribute("C_UserDomain", WideToAnsi(at == std::u16string::npos ? mail : mail.substr(at + 1)));
  m_logger.addAttribute("C_OSVersion", WideToAnsi(GetWindowsDisplayName()));
  m_logger.addAttribute("C_MQTTClientID", WideToAnsi(GetOwnModulePlistValue()));
}

// Does nothing before initialisation or when called twice. Clearing the flag makes the next
// GetInstance run Init again.
void CVeskLogger::Finish() {
  std::lock_guard<std::recursive_mutex> lock(VeskInitMutex());
  if (!m_bInitialized) return;
  plat::collector::Finish();
  m_bInitialized = false;
}

// Unlike GetInstance, this never creates the logger, so shutting down an unused client costs
// nothing.
void CVeskLogger::FinishIfStarted() {
  std::lock_guard<std::recursive_mutex> lock(VeskInitMutex());
  if (module_state::g_vesk) module_state::g_vesk->Finish();
}

// Takes no lock and does not look at the flag, so it neither waits for another thread nor skips a
// client that was not fully initialised.
void CVeskLogger::ForceFinish() {
  plat::collector::Finish();
  m_bInitialized = false;
}

// Passes on the collector's own result; an unknown severity sends nothing and gives 0.
int CVeskLogger::Call(int severity, const std::string& piece, const VeskAttributes& map) {
  switch (severity) {
    case kVeskFatal: return m_logger.f(piece, map);
    case kVeskError: return m_logger.e(piece, map);
    case kVeskWarning: return m_logger.w(piece, map);
    case kVeskInfo: return m_logger.i(piece, map);
    case kVeskDebug: return m_logger.d(piece, map);
    default: return 0;
  }
}

// An unknown field index falls back to 0, while an unknown severity drops the text. The result is
// true in either case and says nothing about delivery. Long texts go out as several messages with
// the same severity and field.
bool CVeskLogger::SendText(const std::u16string& text, int severity, int fieldIndex) {
  if (fieldIndex < 0 || fieldIndex > 9) fieldIndex = 0;
  if (severity != kVeskFatal && severity != kVeskError && severity != kVeskWarning && severity != kVeskInfo &&
      severity != kVeskDebug)
    return true;
  std::vector<std::string> pieces;
  SplitUtf8Chunks(kVeskPieceLimit, text, pieces);
  for (auto& p : pieces) Call(severity, p, m_fieldMaps[fieldIndex]);
  return true;
}

bool CVeskLogger::SendTextA(const std::string& text, int severity, int fieldIndex) {
  return SendText(Utf8ToWide(text), severity, fieldIndex);
}

// Sends the text whole, without splitting. An index outside 0 to 13 is refused rather than
// replaced, and here the result does reflect what the collector returned.
bool CVeskLogger::SendClickEvent(const std::u16string& text, int clickIndex) {
  if (clickIndex < 0 || clickIndex > 13) return false;
  return m_logger.i(WideToUtf8(text), m_clickMaps[clickIndex]) != 0;
}

// The result is false on every call, so a failing caller can return it directly.
bool CVeskLogger::SendErrorLine(const std::u16string& text) {
  m_logger.e(WideToUtf8(text), m_fieldMaps[0]);
  return false;
}

// The text is taken by value: the error details are added to a copy, and the caller's string stays
// as it was.
void CVeskLogger::SendFatal(std::u16string text, bool appendLastError) {
  if (appendLastError) AppendLastErrorText(text);
  SendText(text, kVeskFatal, 0);
}

void CVeskLogger::SendError(std::u16string text, bool appendLastError) {
  if (appendLastError) AppendLastErrorText(text);
  SendText(text, kVeskError, 0);
}

void CVeskLogger::SendWarning(std::u16string text, bool appendLastError) {
  if (appendLastError) AppendLastErrorText(text);
  SendText(text, kVeskWarning, 0);
}

void CVeskLogger::SendInfo(std::u16string text, bool appendLastError) {
  if (appendLastError) AppendLastErrorText(text);
  SendText(text, kVeskInfo, 0);
}

void CVeskLogger::SendErrorA(const std::string& text) { SendText(Utf8ToWide(text), kVeskError, 0); }

// Without attributes nothing is sent at all.
void CVeskLogger::SendInfoWithAttributes(const std::string& text, VeskAttributes attributes) {
  if (!attributes.empty()) m_logger.i(text, attributes);
}

// While this thread has a batch open, the message is held as kind 2 and End decides whether it
// goes out. The system error text is not stored with it; SendError adds that on sending. The
// formatted text is cut at 2047 units.
void CVeskLogger::ErrorF(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatCut(2048, format, ap);
  va_end(ap);
  CVeskMessageBatch& batch = CVeskMessageBatch::GetInstance();
  if (batch.IsBatching()) {
    batch.AddMessage(text, 2);
    return;
  }
  AppendLastErrorText(text);
  SendText(text, kVeskError, 0);
}

// Works like ErrorF with kind 0 and a cut at 1023 units.
void CVeskLogger::WarningF(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatCut(1024, format, ap);
  va_end(ap);
  CVeskMessageBatch& batch = CVeskMessageBatch::GetInstance();
  if (batch.IsBatching()) {
    batch.AddMessage(text, 0);
    return;
  }
  AppendLastErrorText(text);
  SendText(text, kVeskWarning, 0);
}

// Held as kind 1, which End sends under the file system field. No system error text is added on
// either path, so a format that needs the code must contain it.
void CVeskLogger::FileSystemWarningF(const char16_t* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatCut(1024, format, ap);
  va_end(ap);
  CVeskMessageBatch& batch = CVeskMessageBatch::GetInstance();
  if (batch.IsBatching()) {
    batch.AddMessage(text, 1);
    return;
  }
  SendText(text, kVeskWarning, VeskFieldFileSystem);
}

// Does not look at batches: the message goes out at once, even while warnings and errors of this
// thread are held back.
void CVeskLogger::InfoF(int fieldIndex, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatCut(1024, format, ap);
  va_end(ap);
  SendText(text, kVeskInfo, fieldIndex);
}

void CVeskLogger::WriteUploadTrace(const char16_t* format, ...) {
  // Tested before locking and formatting, so a disabled trace costs almost nothing.
  if (!m_bUploadTrace) return;
  // Keeps the open, seek and write of one line together, so lines from threads sharing this logger
  // do not mix.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatCut(2048, format, ap);
  va_end(ap);
  AppendUploadTraceFile(WideToUtf8(text), "Upload.txt");
}

void CVeskLogger::SetUserId(const char* userId) { m_logger.setUserId(userId ? userId : ""); }

// Null pointers are passed on as empty strings.
int CVeskLogger::AddAttribute(const char* key, const char* value) {
  return m_logger.addAttribute(key ? key : "", value ? value : "");
}

// Adds one line such as "12:34:56.789:ThreadID(42)text". The file is opened and closed for each
// line, and a failure at any step drops the line without notice.
void CVeskLogger::AppendUploadTraceFile(const std::string& text, const std::string& fileName) {
  std::string line = FormatStringA("ThreadID(%d)", static_cast<int>(ThreadIdU32())) + text;
  std::u16string appData = plat::KnownFolderPath(plat::KnownFolder::kLocalAppData);
  if (appData.empty()) return;
  std::u16string base = appData + u"\\Kastelo\\Quenbox";
  // The second folder is used whenever the first does not exist; the Temp folder below the chosen
  // one is created if needed.
  if (!IsExistingDirectory(base)) base = appData + u"\\Harnwick\\Quenbox";
  std::u16string folder = base + u"\\Temp";
  if (!CreateDirectoryTree(folder.c_str())) return;
  plat::File f = plat::File::Open(folder + u"\\" + Utf8ToWide(fileName), plat::faccess::kGenericWrite,
                                  plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenAlways,
                                  plat::fattr::kArchive);
  if (!f) return;
  line = WideToUtf8(GetLocalTimeText(2)) + ":" + line + "\r\n";
  // Opening keeps the existing content and starts at its beginning, so without this seek the new
  // line would overwrite the oldest ones.
  f.Seek(0, plat::fseek::kEnd);
  uint32_t written = 0;
  f.Write(line.data(), static_cast<uint32_t>(line.size()), &written);
}

// ---- CVeskMessageBatch ------------------------------------------------------------------

CVeskMessageBatch& CVeskMessageBatch::GetInstance() {
  // Never deleted, so it can still be used by code that logs while the process exits.
  static CVeskMessageBatch* b = new CVeskMessageBatch;
  return *b;
}

// Answers for the calling thread only; a batch opened by another thread has no effect here.
bool CVeskMessageBatch::IsBatching() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_batches.count(ThreadIdU32()) != 0;
}

// Replaces a batch this thread already has open, together with the messages held in it. Batches do
// not nest.
void CVeskMessageBatch::Begin() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_batches[ThreadIdU32()] = Batch{};
}

// From here on this thread's messages go to the second list, until MergeSecondList keeps or drops
// them. Without an open batch nothing happens.
void CVeskMessageBatch::UseSecondList() {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_batches.find(ThreadIdU32());
  if (it != m_batches.end()) it->second.useSecond = true;
}

// A message is dropped when this thread has no batch, so callers ask IsBatching first. The kinds
// are those End tells apart: 1 for file system warnings, 2 for errors, others for plain warnings.
void CVeskMessageBatch::AddMessage(const std::u16string& text, int32_t kind) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_batches.find(ThreadIdU32());
  if (it == m_batches.end()) return;
  (it->second.useSecond ? it->second.second : it->second.first).push_back({kind, text});
}

// Ends the use of the second list in both cases. With keep its messages follow those of the first
// list in their order; otherwise they are discarded.
void CVeskMessageBatch::MergeSecondList(bool keep) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_batches.find(ThreadIdU32());
  if (it == m_batches.end()) return;
  Batch& b = it->second;
  b.useSecond = false;
  if (keep) b.first.insert(b.first.end(), b.second.begin(), b.second.end());
  b.second.clear();
}

// Returns a copy, so it can be read without the lock. Messages still in the second list are not
// included.
std::vector<CVeskMessageBatch::Message> CVeskMessageBatch::FirstList() {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_batches.find(ThreadIdU32());
  return it == m_batches.end() ? std::vector<Message>() : it->second.first;
}

// Closes this thread's batch and sends or discards the first list. Messages in the second list are
// lost unless they were merged before.
void CVeskMessageBatch::End(bool send) {
  std::vector<Message> taken;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_batches.find(ThreadIdU32());
    if (it == m_batches.end()) return;
    taken = std::move(it->second.first);
    // Removed before sending, and the lock is released with this block: anything logged during the
    // sending then goes out directly and can call IsBatching without blocking on a lock this
    // thread holds.
    m_batches.erase(it);
  }
  if (!send) return;
  CVeskLogger& v = CVeskLogger::GetInstance(false);
  for (auto& m : taken) {
    if (m.kind == 1) {
      v.SendText(m.text, kVeskWarning, VeskFieldFileSystem);  // the text as held, not formatted again
    } else if (m.kind == 2) {
      v.SendError(m.text, true);
    } else {
      v.SendWarning(m.text, true);
    }
  }
}
