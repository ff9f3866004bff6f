// CSockMgr: construction, the two sessions, closing, slots, result classes
// and the host callbacks.
#include "SockMgr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "DataFolders.h"
#include "DebugTrace.h"
#include "LegacyServices.h"
#include "PlistConfig.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace {

std::mutex g_settingsLock;
// One copy serves the whole process: each CSockMgr constructor overwrites it, so the manager made
// last decides.
TransferSettings g_settings;
std::mutex g_tempLock;
std::set<std::u16string> g_tempCleaned;  // data folders cleaned by this process

// A value with any character other than a digit, or one above 2 to the 40th (1,099,511,627,776),
// becomes 0. Checking inside the loop stops long input before it overflows.
int64_t ReadSetting(const char16_t* key) {
  std::u16string text = ReadPlistValue(u"NetworkConfig", key, u"4194304");
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;  // not a number
    value = value * 10 + (c - u'0');
    if (value > (int64_t{1} << 40)) return 0;
  }
  return value;
}

// Deletes "<data>\temp\*.tmp" once per process and data folder: uploads
// that are running keep their office copies there.
void CleanTempFolderOnce() {
  std::u16string data = GetDataRootFolder();
  if (data.empty()) return;
  {
    std::lock_guard<std::mutex> g(g_tempLock);
    // The folder is entered before anything is deleted, so a second manager or thread returns here
    // and cannot remove copies made by uploads since started.
    if (!g_tempCleaned.insert(plat::Utf8To16(plat::HostPathOf(data).string())).second) return;
  }
  std::u16string pattern = data + u"\\temp\\*.tmp";
  plat::FindData fd;
  plat::FindHandle h = plat::FindHandle::First(pattern, &fd);
  if (!h) return;
  // Names are collected first and deleted after the search is closed, so the listing is not
  // changed while it is read.
  std::vector<std::u16string> names;
  do {
    if (!(fd.attributes & 0x10)) names.emplace_back(fd.file_name);
  } while (h.Next(&fd));
  h.Close();
  for (auto& n : names) plat::DeleteFile(data + u"\\temp\\" + n);
}

// A field filled to its full width has no closing null, so the width bounds the scan as well.
std::u16string FieldText(const char16_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n]) ++n;
  return std::u16string(field, n);
}

}  // namespace

TransferSettings GetTransferSettings() {
  std::lock_guard<std::mutex> g(g_settingsLock);
  return g_settings;
}

CSockMgr::CSockMgr(IUploadRunableCallback* owner, int32_t poolBase)
    : m_pQuery(std::make_unique<CWebDAVController>()),
      m_pAction(std::make_unique<CWebDAVController>()),
      m_pOwner(owner) {
  std::memset(&m_login, 0, sizeof m_login);
  // A poolBase of 3 gives 10 slots. The pool is made with this number, and GetFreeTransferSlots
  // counts down from it.
  m_nSlotCapacity = poolBase + 7;
  m_nIdleLimit = static_cast<size_t>(m_nSlotCapacity) + kDownloadWorkers;
  m_pool = Harnwick::PoolHandle<FIFOPool>::Make(static_cast<uint64_t>(m_nSlotCapacity));
  TransferSettings s;
  s.fileBuffSizeUp = ReadSetting(u"FileBuffSizeUp");
  s.fileBuffSizeDown = ReadSetting(u"FileBuffSizeDown");
  s.minTempFileSize = ReadSetting(u"MinTempFileSize");
  std::lock_guard<std::mutex> g(g_settingsLock);
  g_settings = s;
}

// The order matters: notices are shut off first, then transfers are cancelled and the workers
// stopped, and the part buffers go last because a running transfer may still hold one. The reset
// here also covers the case where CloseWebdav found no open session and left them.
CSockMgr::~CSockMgr() {
  // Whatever still runs is broken off: its notice would reach an owner that
  // is going away.
  m_bDestroying = true;
  CloseWebdav();
  m_pool.Release();  // stops the workers
  m_pPartBuffers.reset();
}

// Returns 1 when the sessions are open and 0 on failure. If they were already open it also returns
// 1, but the new login and host are not taken over; CloseWebdav has to come first for that.
int32_t CSockMgr::Initialize(const stSYNC_LOGIN_INFO* login, int32_t socketIndex, CHVOSyncCallback* host) {
  DebugTrace(u"Start SockIndex: %d", socketIndex);
  if (!login) return 0;
  std::lock_guard<std::mutex> g(m_sessionLock);
  if (m_nSessionOpen.load()) return 1;
  if (!m_pAction->InitWebDAV(this, static_cast<uint64_t>(socketIndex), 1)) return 0;
  SetStorageHostName(FieldText(login->domain, 64));
  if (!m_pQuery->InitWebDAV(this, static_cast<uint64_t>(socketIndex), 1)) return 0;
  m_nSocketIndex = socketIndex;
  {
    std::lock_guard<std::mutex> l(m_loginLock);
    std::memcpy(&m_login, login, sizeof m_login);
  }
  m_nSessionOpen = 1;
  m_bClosing = false;
  m_pHost = host;
  CleanTempFolderOnce();
  return 1;
}

// Unlike Initialize, this also passes the cookie on, through a static of CWebDAVController and not
// through one session.
void CSockMgr::UpdateLoginInfo(const stSYNC_LOGIN_INFO* login) {
  if (!login) return;
  {
    std::lock_guard<std::mutex> l(m_loginLock);
    std::memcpy(&m_login, login, sizeof m_login);
  }
  CWebDAVController::SetCookie(FieldText(login->cookie, 3072));
}

void CSockMgr::SetBasePath(const std::u16string& path) {
  std::lock_guard<std::mutex> l(m_loginLock);
  // A longer path is cut so that the last unit stays null.
  const size_t n = std::min(path.size(), std::size(m_szBasePath) - 1);
  std::memset(m_szBasePath, 0, sizeof m_szBasePath);
  std::memcpy(m_szBasePath, path.data(), n * sizeof(char16_t));
}

std::u16string CSockMgr::BasePath() {
  std::lock_guard<std::mutex> l(m_loginLock);
  return FieldText(m_szBasePath, std::size(m_szBasePath));
}

// The caller holds m_sessionLock. The open flag is cleared before the transports are taken down,
// so BeginFrame turns new requests away in the meantime.
void CSockMgr::CloseSessions() {
  m_pQuery->Legacy()->DisconnectServer();
  m_pQuery->Rest()->DisconnectServer();
  m_pAction->Legacy()->DisconnectServer();
  m_pAction->Rest()->DisconnectServer();
  m_nSessionOpen = 0;
  m_nBusy = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DebugTrace(u"CloseWebdav");
  m_pQuery->Legacy()->UninitWebDAV();
  m_pQuery->Rest()->UninitWebDAV();
  m_pAction->Legacy()->UninitWebDAV();
  m_pAction->Rest()->UninitWebDAV();
}

int32_t CSockMgr::CloseWebdav() {
  // The part buffers and the sessions go only once no transfer runs. Without
  // a CancelAll before, the manager is closed afterwards but not closing.
  const bool wasClosing = m_bClosing.load();
  CancelAll();
  {
    std::lock_guard<std::mutex> g(m_sessionLock);
    if (m_nSessionOpen.load()) {
      CloseSessions();
      // m_partLock is taken inside m_sessionLock here; taking them in the opposite order elsewhere
      // could deadlock.
      std::lock_guard<std::mutex> p(m_partLock);
      m_pPartBuffers.reset();
    }
  }
  if (!wasClosing) {
    std::lock_guard<std::mutex> g(m_transferLock);
    m_bClosing = false;
  }
  return 1;
}

// Blocks until the other pool tasks have ended. The flag is set and the running transfers are
// stopped under one lock, and both sessions' requests are cancelled before the wait, which would
// otherwise last until each exchange ended by itself.
void CSockMgr::CancelAll() {
  std::vector<IdleTransfer> idle;
  {
    std::lock_guard<std::mutex> g(m_transferLock);
    m_bClosing = true;
    for (CWebDAVController* c : m_transfers) c->StopForGood();
    idle.swap(m_idleTransfers);
  }
  idle.clear();  // their connections end here, outside the lock
  m_pAction->CancelRequest();
  m_pQuery->CancelRequest();
  // Called from a transfer's own task (an owner acting on a finished
  // notice), it waits for every other task: its own ends when it returns.
  m_pool.pool->WaitForOtherTasks();
}

void CSockMgr::EndWorkers() {
  // The guard's release drains the pool and joins the workers; the pool
  // itself stays for the counts and waits that follow, idle.
  m_pool.guard.reset();
}

// Queued tasks count as taken, so the result can be negative: 10 slots with 12 tasks give -2. The
// count is made signed first so that the subtraction does not wrap.
int32_t CSockMgr::GetFreeTransferSlots() {
  auto taken = static_cast<int64_t>(m_pool.pool->BusyAndQueuedCount());
  return static_cast<int32_t>(m_nSlotCapacity - taken);
}

void CSockMgr::WaitForAllTransfers() { m_pool.pool->WaitForOtherTasks(); }

const char* CSockMgr::GetSyncIdentKey() { return CWebDAVController::GetProcessUniqueKey(); }

std::u16string CSockMgr::GetUserId() {
  std::lock_guard<std::mutex> l(m_loginLock);
  return FieldText(m_login.userId, 64);
}

// Kind 7 asks for the result code. Other kinds get the HTTP status, unless it is 0 or 200, when
// m_nThirdCode is given: a status of 404 is returned as it is.
void CSockMgr::GetLastResultCode(int32_t kind, int32_t* out) {
  if (!out) return;
  if (kind == 7) {
    *out = m_nLastResultCode.load();
    return;
  }
  int32_t http = m_nLastHttpStatus.load();
  *out = (http == 0 || http == 200) ? m_nThirdCode : http;
}

int32_t CSockMgr::LastQueryHttpStatus() {
  // The mutex is recursive, so a thread already inside a query may ask for the status.
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  return ReadCodes(*m_pQuery).httpStatus;
}

// The same choice as in GetLastResultCode, made from the caller's codes: {200, 5, 9} gives 9 for
// kind 7 and 5 for other kinds.
void CSockMgr::GetResultCode(const int32_t codes[3], int32_t kind, int32_t* out) {
  if (!out || !codes) return;
  if (kind == 7) {
    *out = codes[2];
    return;
  }
  *out = (codes[0] == 0 || codes[0] == 200) ? codes[1] : codes[0];
}

// The first match wins, so the order of the tests is part of the result. Codes with no socket
// error, HTTP status 500 and result code 12 give class 4 and not 3, because the server's own
// result is looked at before the status.
int32_t CSockMgr::ClassifyResult(const std::u16string& name, const SockErrorCodes& c, int32_t) {
  if (c.socketError == -995) {
    DebugTrace(u"%s fail connection closed", name.c_str());
    return 1;
  }
  if (c.socketError == -998 || c.socketError == -996) return 1;
  // The legacy transport records a cancelled exchange as not sent (-1) with
  // the pseudo status 50: it was stopped, not cut, and is not retried.
  if (c.socketError == -1 && c.httpStatus == 50) return 5;
  if (c.socketError != 0) {
    DebugTrace(u"%s Sock error (%d)", name.c_str(), c.socketError);
    return 2;
  }
  if (c.httpStatus == 50) return 5;
  if (c.resultCode != 0) {
    DebugTrace(u"%s Response error (%d)%s", name.c_str(), c.resultCode, c.resultText.c_str());
    return 4;
  }
  // A status of 0 without a socket error also ends here, as class 3.
  if (c.httpStatus < 200 || c.httpStatus > 207) {
    DebugTrace(u"%s error Http (%d)%s", name.c_str(), c.httpStatus, c.httpText.c_str());
    return 3;
  }
  return 0;
}

int32_t CSockMgr::ClassToTransCode(int32_t resultClass) {
  switch (resultClass) {
    case 0: return kTransOk;
    case 1: return kTransConnClosed;
    case 2: return kTransSocketError;
    case 3: return kTransHttpError;
    case 4: return kTransResultError;
    case 5: return kTransClosing;
    default: return kTransOther;
  }
}

// Returns 0 when the request may go ahead. Closing is tested first, so a manager that is closing
// reports that even if its sessions are already gone.
int32_t CSockMgr::BeginFrame() {
  if (m_bClosing.load()) return kTransClosing;
  if (!m_nSessionOpen.load()) {
    DebugTrace(u"Socket session is not initialized yet.");
    return kTransNotInitialized;
  }
  m_nBusy = 2;
  return 0;
}

SockErrorCodes CSockMgr::ReadCodes(CWebDAVController& session) {
  SockErrorCodes c;
  session.GetLastErrorCodes(c.socketError, c.httpStatus, c.resultCode);
  session.GetLastErrorTexts(c.httpText, c.resultText);
  return c;
}

void CSockMgr::StoreLastCodes(const SockErrorCodes& c) {
  m_nLastHttpStatus.exchange(c.httpStatus);
  m_nLastResultCode.exchange(c.resultCode);
}

// Busy is cleared only for codes that carry the connection bit; other failures leave it set. With
// store false, the codes GetLastResultCode reads stay those of an earlier request.
int32_t CSockMgr::Finish(const std::u16string& name, const SockErrorCodes& c, bool store) {
  int32_t code = ClassToTransCode(ClassifyResult(name, c));
  if (code & kTransConnectionBit) m_nBusy = 0;
  if (store) StoreLastCodes(c);
  return code;
}

void CSockMgr::OnRequestError(uint64_t key, int32_t* code) {
  DebugTrace(u"Start key: %lld", static_cast<long long>(key));
  // Cleared before the checks, so it happens even without a code or a host.
  m_nBusy = 0;
  // Loaded once, so the pointer tested is the pointer called even if m_pHost changes meanwhile.
  CHVOSyncCallback* host = m_pHost.load();
  if (!code || !host) return;
  DebugTrace(u"Server ErrorCode: %d", *code);
  if (*code == 1998 || *code == 2003)
    host->OnNotifyCode(8);
  else if (*code == 2001 || *code == 2002)
    host->OnNotifyCode(9);
}

void CSockMgr::OnRequestNotice(const char16_t* text) {
  CHVOSyncCallback* host = m_pHost.load();
  if (m_bClosing.load() || !host) return;
  // The std::any holds the pointer and not a copy of the text, so a host that needs the text later
  // must copy it.
  host->OnSyncNotify(12, std::any(text));
}

void CSockMgr::OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) {
  if (m_pOwner && !m_bDestroying.load()) m_pOwner->OnUploadStarted(std::move(notice));
}

// Passed on while closing too: a transfer broken off by CancelAll ends with
// its notice, so that the owner books every transfer it started.
void CSockMgr::OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) {
  if (m_bDestroying.load()) return;
  if (m_pOwner) m_pOwner->OnUploadFinished(std::move(notice));
}

// ---- upload sources, wait counters, part buffers ----

std::shared_ptr<CancelToken> CSockMgr::GetUploadSource(const std::u16string& localPath,
                                                       const std::u16string& tempCopy) {
  // The map holds weak references. While a token for the path lives, callers share it and their
  // tempCopy is not used; once it has expired, a new token takes its place.
  std::lock_guard<std::mutex> g(m_uploadSourceLock);
  auto it = m_uploadSources.find(localPath);
  if (it != m_uploadSources.end())
    if (auto live = it->second.lock()) return live;
  return MakeUploadToken(localPath, tempCopy);
}

// The caller holds m_uploadSourceLock, since the map is written here.
std::shared_ptr<CancelToken> CSockMgr::MakeUploadToken(const std::u16string& localPath,
                                                       const std::u16string& tempCopy) {
  auto* raw = new CancelToken;
  raw->localPath = localPath;
  raw->tempCopyPath = tempCopy;
  // The deleter runs ReleaseUploadSource when the last reference goes. It captures the manager, so
  // tokens must not outlive it.
  std::shared_ptr<CancelToken> token(raw, [this](CancelToken* t) { ReleaseUploadSource(t); });
  m_uploadSources[localPath] = token;
  return token;
}

void CSockMgr::ReleaseUploadSource(CancelToken* token) {
  {
    std::lock_guard<std::mutex> g(m_uploadSourceLock);
    auto it = m_uploadSources.find(token->localPath);
    // A newer token of the same path may stand there already.
    if (it != m_uploadSources.end() && it->second.expired()) m_uploadSources.erase(it);
    m_uploadSourceGone.notify_all();
  }
  // The temporary copy goes with the last user of the token, and outside the lock, so that file
  // access does not hold up other uploads.
  if (!token->tempCopyPath.empty()) plat::DeleteFile(token->tempCopyPath);
  delete token;
}

size_t CSockMgr::UploadSourceCount() {
  std::lock_guard<std::mutex> g(m_uploadSourceLock);
  // May briefly include a token whose last reference is gone but whose release has not yet taken
  // the lock.
  return m_uploadSources.size();
}

// The counter is shared with the caller, so RefillUploadWaitBudgets can set it back to kWaitBudget
// while the caller uses it. The list keeps it alive until UnregisterWaitCounter, which finds it by
// pointer and not by value.
std::shared_ptr<std::atomic<int32_t>> CSockMgr::RegisterWaitCounter() {
  auto counter = std::make_shared<std::atomic<int32_t>>(kWaitBudget);
  std::lock_guard<std::mutex> g(m_waitCounterLock);
  m_waitCounters.push_back(counter);
  return counter;
}

void CSockMgr::UnregisterWaitCounter(const std::shared_ptr<std::atomic<int32_t>>& counter) {
  std::lock_guard<std::mutex> g(m_waitCounterLock);
  m_waitCounters.remove(counter);
}

void CSockMgr::RefillUploadWaitBudgets() {
  std::lock_guard<std::mutex> g(m_waitCounterLock);
  for (auto& c : m_waitCounters) c->store(kWaitBudget);
}

// Made on first use. The reference holds until CloseWebdav or the destructor drops the pool, so it
// should not be kept beyond a transfer.
PartBufferPool& CSockMgr::PartBuffers() {
  std::lock_guard<std::mutex> g(m_partLock);
  if (!m_pPartBuffers) m_pPartBuffers = std::make_unique<PartBufferPool>(kPartBufferCount);
  return *m_pPartBuffers;
}

bool CSockMgr::HasPartBuffers() {
  std::lock_guard<std::mutex> g(m_partLock);
  return m_pPartBuffers != nullptr;
}

// All buffers are allocated up front. m_buffers owns them, while m_free only points to those not
// in use.
PartBufferPool::PartBufferPool(size_t count) {
  static_assert(sizeof(Buffer::data) == kPartSize);
  for (size_t i = 0; i < count; ++i) {
    m_buffers.push_back(std::make_unique<Buffer>());
    m_buffers.back()->dataLength = 0;
    m_free.push_back(m_buffers.back().get());
  }
}

std::shared_ptr<PartBufferPool::Buffer> PartBufferPool::Acquire() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Does not wait: when all buffers are out, the caller gets a null pointer and has to handle it.
  if (m_free.empty()) return {};
  Buffer* b = m_free.front();
  m_free.pop_front();
  // The deleter puts the buffer back in the free list and does not free it. It refers to the pool,
  // so the pool has to outlive the buffers handed out.
  return std::shared_ptr<Buffer>(b, [this](Buffer* x) { Release(x); });
}

void PartBufferPool::Release(Buffer* buffer) {
  std::lock_guard<std::mutex> g(m_mutex);
  // The buffer comes back as its user left it. dataLength is zeroed only in the constructor, so
  // the next user has to set it.
  m_free.push_back(buffer);
}
