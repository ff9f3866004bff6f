/*
 * Turns the system's requests for placeholder content into downloads that run on a thread pool.
 * OnFetchData reads the file identity, CreateTask posts a task to a hidden window, and AddTask
 * checks it on that window's thread and puts it on the pending list. One dispatcher thread moves
 * pending tasks to the running list and the pool, where Run fetches the data and OnProgress hands
 * each chunk to the placeholder. Cancels travel through the same window. Init must have bound the
 * window and the managers before a fetch can succeed; Stop fails the fetches it leaves unserved.
 */
#include "Downloader.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "DebugTrace.h"
#include "HybridModule.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "SelfChangeRegistry.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "TransFileList.h"
#include "UiLanguage.h"
#include "plat/alert.h"
#include "plat/desktop.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kReceiverClass[] = u"CDownloadTaskMsgReceiver";
constexpr size_t kPathBlockChars = 2048;  // the 4,096-byte block of message 1002
constexpr uint32_t kCancelWaitMs = 3000;
// Applies to each running task in turn, so a stop with three tasks that do not react can wait
// about three seconds.
constexpr uint32_t kStopWaitMs = 1000;
constexpr int32_t kTransRefusedByProvider = 26;
// Offsets in the placeholder's identity.
constexpr size_t kKeyUnits = 260;
constexpr size_t kFlagsOffset = 3624;
constexpr size_t kPreviousFlagsOffset = 2600;
// Tested in the identity's flags word; a file that carries it is downloaded without the file lock.
constexpr uint32_t kMalwareBit = 0x20000;

enum AlertKind { kAlertLimited, kAlertMalware, kAlertSpace };

// "C:\a\b.txt" gives "C:\a", without a trailing backslash; a path with no backslash comes back
// unchanged.
std::u16string ParentOf(const std::u16string& path) {
  auto slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(0, slash);
}

}  // namespace

// ---- CDownloadTask ------------------------------------------------------------

CDownloadTask::CDownloadTask(const stDOWNLOAD_TASK_PARAM& param, std::shared_ptr<CSockMgr> sockMgr)
    : m_param(param), m_sockMgr(std::move(sockMgr)) {
  // A plain write is enough here because no other thread knows the task yet. Later accesses go
  // through atomic_ref.
  m_param.cancel = false;
}

CDownloadTask::~CDownloadTask() = default;

// Runs on a pool thread and blocks it until the download ends. The closing order matters: the file
// is closed, the task leaves the running list, the finish notice goes out, and last of all the
// task reports done.
void CDownloadTask::Run() {
  {
    // m_started is tested and set under one lock, so either Run or FailUnstarted takes the task,
    // never both, and its fetch is not answered by each of them.
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Failed already as a task that would never run (Stop).
    if (m_started) return;
    m_started = true;
  }
  auto finish = [this] {
    {
      // The flag is set under the lock that Cancel waits with, so the wake-up cannot fall between
      // Cancel's test and its sleep.
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_done = true;
    }
    m_doneCv.notify_all();
  };
  if (!m_sockMgr) {
    // Nothing can fetch it: the fetch is failed rather than left to time out.
    NetThreadResonseCode none;
    bool cancel = false;
    OnProgress(nullptr, m_param.startOffset, 0, kDownloadStatusFailed, m_param.fileSize, m_param.startOffset, none,
               kTransNotInitialized, cancel);
    CDownloader::Instance().RemoveRunning(m_param.localPath);
    finish();
    return;
  }
  // The same flag guards the finish notice below, so a start notice is followed by a finish notice
  // and neither goes out alone.
  if (m_reportFlag) {
    auto notice = std::make_shared<RESPONSE_FILESTART>();
    notice->relativePath = m_param.localPath;
    notice->localPath = m_param.localPath;
    m_sockMgr->OnUploadStarted(notice);
  }
  // The handle shares reading and writing but not deletion, so the file cannot be deleted or
  // renamed until Close below. A failed open does not stop the download.
  if (m_param.lockFlag)
    m_file = plat::File::Open(ToShortPathName(m_param.localPath), plat::faccess::kGenericWrite,
                              plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting,
                              plat::fattr::kNormal);
  // A kept connection of the transfer manager when one is idle.
  std::shared_ptr<CWebDAVController> controller = m_sockMgr->NewTransferConnection();
  {
    // Published under the lock because Cancel, on another thread, uses this pointer to break off
    // the request.
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_controller = controller;
  }
  m_sockMgr->RequestDownload(
      *controller, m_param.resourceKey, m_param.fileSize, m_param.cancel, m_param.startOffset,
      [this](const uint8_t* data, int64_t offset, int64_t length, long status, int64_t total, int64_t next,
             const NetThreadResonseCode& codes, int32_t transErr, bool& cancel) {
        OnProgress(data, offset, length, status, total, next, codes, transErr, cancel);
      });
  {
    // A cancel from now on has no request to break off.
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_controller.reset();
  }
  // A cancelled download's connection is not kept. The cancel may have come
  // between two of its exchanges, with no request to break off, and the
  // next exchange then made the connection sound again.
  if (CancelRequested()) controller->CancelRequest();
  controller.reset();  // back to the idle list when sound
  // A refused last chunk ends the download loop without a failure report:
  // the fetch is failed here so that its reader does not wait for nothing.
  if (m_refused && !m_failureSent) {
    HybridModule::Instance().TransDataToPlaceholder(m_param.connectionKey, m_param.transferKey,
                                                    static_cast<int32_t>(kDownloadStatusFailed), nullptr, 0,
                                                    m_param.startOffset);
  }
  m_file.Close();
  CDownloader::Instance().RemoveRunning(m_param.localPath);
  if (m_reportFlag) {
    auto info = std::make_shared<RESPONSEINFO>();
    info->relativePath = m_param.localPath;
    // Holds the last error OnProgress stored, or the provider's refusal if a chunk was refused.
    info->transErrCode = m_transErr.load();
    info->codes = m_code;
    info->resultText = m_param.resourceKey;
    info->direction = 1;
    m_sockMgr->OnUploadFinished(info);
  }
  // Done only once the finish notice is out: whoever waits for the task
  // (a cancel, Stop) may let its owner go as soon as the wait ends.
  finish();
}

// Passes one chunk, or a final failure, to the placeholder. Status 0 means data; any other status
// is a failure report. Besides the download loop, AddTask and FailUnstarted call it to answer a
// fetch that never ran, with a null buffer, length 0 and a local cancel flag.
void CDownloadTask::OnProgress(const uint8_t* buffer, int64_t offset, int64_t length, long status, int64_t /*total*/,
                               int64_t /*next*/, const NetThreadResonseCode& code, int32_t transErr, bool& cancel) {
  // Once a chunk has been refused the code stays 26, whatever error the download loop reports
  // while it winds down.
  m_transErr.store(m_refused ? kTransRefusedByProvider : transErr);
  m_code = code;
  // Keeps Run from sending a second failure for the same fetch.
  if (status != 0) m_failureSent = true;
  bool accepted = HybridModule::Instance().TransDataToPlaceholder(m_param.connectionKey, m_param.transferKey,
                                                                  static_cast<int32_t>(status), buffer, length, offset);
  // A refused chunk stops the download. The final failure report is always
  // "refused" by the provider; it keeps the download's own error.
  if (!accepted && status == 0) {
    m_refused = true;
    m_transErr.store(kTransRefusedByProvider);
    // The flag may be read or set by another thread at the same moment, hence the atomic store
    // into a plain bool.
    std::atomic_ref<bool>(cancel).store(true);
  }
}

bool CDownloadTask::CancelRequested() { return std::atomic_ref<bool>(m_param.cancel).load(); }

// Returns true only if the task reported done within waitMs; false means it has not started or is
// still running. With 0 it just signals and looks. An unstarted task keeps the flag, so if the
// pool runs it later it starts out cancelled. The wait releases m_stateLock, which Run needs in
// order to finish.
bool CDownloadTask::Cancel(uint32_t waitMs) {
  std::unique_lock<std::mutex> lock(m_stateLock);
  // The running download loop reads the flag as it goes.
  std::atomic_ref<bool>(m_param.cancel).store(true);
  // Not started: no request to cancel and nothing to wait for.
  if (!m_started) return false;
  if (m_controller) m_controller->CancelRequest();
  return m_doneCv.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_done; });
}

// Answers the fetch of a task that will not run. Marking it started makes a later Run return at
// once, and calling this on a task that has started does nothing, so Stop can call it on its whole
// list.
void CDownloadTask::FailUnstarted() {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_started) return;
    m_started = true;
    m_done = true;
  }
  m_doneCv.notify_all();
  NetThreadResonseCode none;
  bool cancel = false;
  OnProgress(nullptr, m_param.startOffset, 0, kDownloadStatusFailed, m_param.fileSize, m_param.startOffset, none,
             kTransCancelled, cancel);
}

// ---- CDownloadTaskMsgReceiver -------------------------------------------------

CDownloadTaskMsgReceiver::~CDownloadTaskMsgReceiver() {
  // Only the owning thread can destroy the window; elsewhere it goes with its thread.
  if (m_hwnd) plat::win::DestroyWindow(m_hwnd);
}

// The window class is registered once per process, while each call makes a new window. Posted
// messages are handled on the thread that created the window, so the thread calling Init has to
// pump messages.
bool CDownloadTaskMsgReceiver::Create() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    plat::win::RegisterWindowClass(kReceiverClass, [](plat::win::Hwnd, uint32_t msg, uintptr_t wParam,
                                                      intptr_t lParam) -> intptr_t {
      CDownloader& downloader = CDownloader::Instance();
      if (msg == kDownloadMsgAddTask || msg == kDownloadMsgCancelPath) {
        // This short-lived receiver only forwards the message to the downloader. It never calls
        // Create, so it has no window to destroy.
        CDownloadTaskMsgReceiver receiver(&downloader);
        return receiver.HandleMessage(msg, wParam, lParam);
      }
      return 0;
    });
  });
  m_hwnd = plat::win::CreateHiddenWindow(kReceiverClass);
  return m_hwnd != 0;
}

// Both messages carry ownership of a heap pointer in wParam. It goes into a smart pointer first,
// so every path out of here frees it.
intptr_t CDownloadTaskMsgReceiver::HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t /*lParam*/) {
  if (msg == kDownloadMsgAddTask) {
    if (wParam) m_owner->AddTask(std::shared_ptr<CDownloadTask>(reinterpret_cast<CDownloadTask*>(wParam)));
    return 0;
  }
  if (msg == kDownloadMsgCancelPath) {
    std::unique_ptr<char16_t[]> block(reinterpret_cast<char16_t*>(wParam));
    if (!block) return 0;
    // The sender zero-fills the block and makes it at least one unit longer than the path, so a
    // terminator is always found.
    std::u16string path(block.get());
    // Can hold up this window's thread for up to three seconds, and tasks posted meanwhile wait
    // behind it.
    m_owner->CancelDownload(path);
    plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, path);
    plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateDir, plat::desktop::kShcnfPathW, ParentOf(path));
    return 0;
  }
  return 0;
}

// ---- CDownloader ----------------------------------------------------------------

CDownloader& CDownloader::Instance() {
  static CDownloader instance;
  return instance;
}

// The pool is made once and kept until destruction, so an Init after a Stop uses the same one.
CDownloader::CDownloader() { m_pool = Harnwick::PoolHandle<Pool>::Make(static_cast<uint64_t>(m_capacity)); }

// The dispatcher is woken and joined before the pool is released, because Dispatch holds a
// reference to the pool for its whole run.
CDownloader::~CDownloader() {
  m_stopped = true;
  NoteChange();
  if (m_dispatcher.joinable()) m_dispatcher.join();
  {
    std::lock_guard<std::mutex> lock(m_bindLock);
    m_receiver.reset();
  }
  m_pending.clear();
  m_running.clear();
  m_pool.Release();
  m_sockMgr.reset();
}

// Can be called again after Stop: it clears the stop flag, replaces the window and starts a
// dispatcher if none is running. If the window cannot be created, no dispatcher is started here
// and CreateTask fails each fetch for want of a window.
void CDownloader::Init(std::shared_ptr<CSockMgr> sockMgr, CTransFileList* transFileList,
                       IDownloaderSyncMgr* syncMgr) {
  // Files are locked only on builds below 19041, and there only while NotLockFileFlag is 0 or
  // absent; a value of 1 gives m_lockFiles = 0.
  if (IsOsBuildAtLeast(19041))
    m_lockFiles = 0;
  else
    m_lockFiles = ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"NotLockFileFlag", 0,
                                    0x20019) == 0
                      ? 1
                      : 0;
  {
    std::lock_guard<std::mutex> lock(m_bindLock);
    m_sockMgr = std::move(sockMgr);
  }
  m_transFileList = transFileList;
  m_syncMgr = syncMgr;
  // Has to be cleared before the thread starts, or Dispatch would leave its loop at once.
  m_stopped = false;

  auto receiver = std::make_unique<CDownloadTaskMsgReceiver>(this);
  bool created = receiver->Create();
  {
    std::lock_guard<std::mutex> lock(m_bindLock);
    m_receiver.reset();
    if (!created) return;
    m_receiver = std::move(receiver);
  }
  if (!m_dispatcherRunning.load()) {
    // A dispatcher that has ended is still joinable, and assigning a new thread over a joinable
    // one would terminate the process.
    if (m_dispatcher.joinable()) m_dispatcher.join();
    m_dispatcherRunning = true;
    m_dispatcher = std::thread([this] { Dispatch(); });
  }
}

plat::win::Hwnd CDownloader::ReceiverWindow() {
  std::lock_guard<std::mutex> lock(m_bindLock);
  return m_receiver ? m_receiver->Hwnd() : 0;
}

// Takes everything it needs out of the callback's data before the task is posted. Input it cannot
// use is answered with a failure at the requested offset, so the reader is not left waiting.
void CDownloader::OnFetchData(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params) {
  if (!info) return;
  const int64_t offset = params ? params->fetch_data.required_file_offset : 0;
  auto fail = [&] {
    HybridModule::Instance().TransDataToPlaceholder(info->connection_key, info->transfer_key,
                                                    static_cast<int32_t>(kDownloadStatusFailed), nullptr, 0, offset);
  };
  if (!info->file_identity || !info->volume_dos_name || !info->normalized_path) {
    fail();
    return;
  }
  // The flags word by the identity's layout; a length of neither layout
  // cannot be read.
  const uint8_t* identity = static_cast<const uint8_t*>(info->file_identity);
  size_t flagsAt;
  if (info->file_identity_length == kExtraInfoLength)
    flagsAt = kFlagsOffset;
  else if (info->file_identity_length == kPreviousExtraInfoLength)
    flagsAt = kPreviousFlagsOffset;
  else {
    DebugTrace(u"fetch of an identity of %d bytes refused", static_cast<int>(info->file_identity_length));
    fail();
    return;
  }
  uint32_t flags = 0;
  // Copied bytewise because the identity is a raw byte block with no promise of alignment.
  std::memcpy(&flags, identity + flagsAt, sizeof flags);
  std::u16string key;
  // The key ends at the first zero unit or after 260 units (520 bytes), so a key that fills its
  // field needs no terminator.
  for (size_t i = 0; i < kKeyUnits; ++i) {
    char16_t c;
    std::memcpy(&c, identity + i * sizeof(char16_t), sizeof c);
    if (c == 0) break;
    key.push_back(c);
  }
  // A volume of "C:" and a normalized path of "\dir\a.txt" give "C:\dir\a.txt".
  std::u16string localPath = std::u16string(info->volume_dos_name) + info->normalized_path;
  CreateTask(key, localPath, info->file_size, offset, info->priority_hint, info->connection_key, info->transfer_key,
             (flags & kMalwareBit) != 0);
}

void CDownloader::CreateTask(const std::u16string& resourceKey, const std::u16string& localPath, int64_t fileSize,
                             int64_t startOffset, uint8_t priority, plat::cf::ConnectionKey connectionKey,
                             plat::cf::TransferKey transferKey, bool malware) {
  stDOWNLOAD_TASK_PARAM param;
  param.resourceKey = resourceKey;
  param.localPath = localPath;
  param.priority = priority;
  param.connectionKey = connectionKey;
  param.transferKey = transferKey;
  param.fileSize = fileSize;
  param.cancel = false;
  param.lockFlag = malware ? 0 : static_cast<uint8_t>(m_lockFiles);
  param.startOffset = startOffset;
  OnDehydrated(localPath);

  std::shared_ptr<CSockMgr> sockMgr;
  {
    std::lock_guard<std::mutex> lock(m_bindLock);
    sockMgr = m_sockMgr;
  }
  // A raw pointer, because it crosses a window message. Once posted it belongs to HandleMessage;
  // if there is no window or the post fails it still belongs here, and is failed and deleted.
  auto* task = new CDownloadTask(param, std::move(sockMgr));
  plat::win::Hwnd hwnd = ReceiverWindow();
  if (!hwnd || !plat::win::PostMessage(hwnd, kDownloadMsgAddTask, reinterpret_cast<uintptr_t>(task), 0)) {
    task->FailUnstarted();
    delete task;
  }
}

// Decides on the receiver window's thread whether a download may start. Every early return answers
// the fetch first, by FailUnstarted or by a refusal, and only accepted tasks reach the pending
// list.
void CDownloader::AddTask(std::shared_ptr<CDownloadTask> task) {
  if (!task) return;
  IDownloaderSyncMgr* mgr = m_syncMgr.load();
  if (m_stopped.load() || !mgr) {
    task->FailUnstarted();
    return;
  }
  const stDOWNLOAD_TASK_PARAM& p = task->Param();
  // Uses the task through a reference, so it must not be called after the task has been moved into
  // the list.
  auto refuse = [&] {
    NetThreadResonseCode none;
    bool cancel = false;
    task->OnProgress(nullptr, 0, 0, kStatusDownloadRefused, p.fileSize, 0, none, 0, cancel);
  };
  if (!mgr->HasEnoughFreeSpace(static_cast<uint64_t>(p.fileSize))) {
    // exchange lets only the first refusal open a box; the flag is cleared when that box closes,
    // so a burst of refused files shows one alert.
    if (!m_spaceAlertShown.exchange(true)) StartAlert(kAlertSpace);
    std::u16string shortPath = ToShortPathName(p.localPath);
    uint32_t attrs = plat::GetFileAttributes(shortPath);
    if (attrs != plat::kInvalidFileAttributes && (attrs & kFileAttributePinned))
      plat::SetFileAttributes(shortPath, attrs & ~kFileAttributePinned);
    refuse();
    return;
  }
  // Only 4 refuses the download. Any other nonzero value raises an alert and lets it go on: 1
  // shows the malware text, 2 the limit text.
  int32_t restriction = mgr->GetDownloadRestriction(p.localPath);
  if (restriction == 4) {
    refuse();
    return;
  }
  if (restriction != 0 && !m_restrictionAlertShown.exchange(true))
    StartAlert(restriction == 1 ? kAlertMalware : kAlertLimited);
  task->SetReportFlag(mgr->IsBeforeMerge() ? 0 : 1);
  // With a root of "C:\Sync", "C:\sync\a\b.txt" becomes "\a\b.txt", the form in which priority
  // paths are looked up.
  std::u16string relative = p.localPath;
  ReplaceAllNoCase(relative, mgr->GetLocalRootPath(), u"");
  bool priority = mgr->IsPriorityPath(relative);
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    task->SetPriorityItem(priority ? 1 : 0);
    // Priority tasks go to the front, so of two that arrive one after the other the later is taken
    // first.
    if (priority)
      m_pending.push_front(std::move(task));
    else
      m_pending.push_back(std::move(task));
  }
  NoteChange();
}

void CDownloader::NoteChange() {
  {
    // The count changes under the lock the waiters test it with; otherwise a change between a
    // waiter's test and its sleep would be lost.
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_changes.fetch_add(1);
  }
  m_wake.notify_all();
}

// The dispatcher's pauses end on a change of the pending list or of the
// count of tasks on the pool (a task that ends, or is dropped unrun, is a
// change), or on a stop.
void CDownloader::WaitForChange(uint64_t seen) {
  std::unique_lock<std::mutex> lock(m_wakeLock);
  m_wake.wait(lock, [&] { return m_changes.load() != seen || m_stopped.load(); });
}

void CDownloader::WaitForRoom(uint64_t atMost) {
  std::unique_lock<std::mutex> lock(m_wakeLock);
  m_wake.wait(lock, [&] { return m_onPool.load() <= atMost || m_stopped.load(); });
}

// Takes one task at a time. A priority task waits for a single free place; an ordinary one is put
// back while priority work is active or the pool is nearly full. With a capacity of 10, ordinary
// tasks start while fewer than 7 are on the pool, and priority tasks while fewer than 10 are.
void CDownloader::Dispatch() {
  Pool& pool = *m_pool.pool;
  while (!m_stopped.load()) {
    // Read before the list is looked at, so a task added just after the look makes WaitForChange
    // return at once.
    const uint64_t seen = m_changes.load();
    std::shared_ptr<CDownloadTask> task;
    {
      std::lock_guard<std::mutex> lock(m_pendingLock);
      if (!m_pending.empty()) {
        task = std::move(m_pending.front());
        m_pending.pop_front();
        // Set under the same lock as the removal, so PendingCount still counts the task while it
        // is on neither list.
        m_inHand = 1;
      }
    }
    if (!task) {
      WaitForChange(seen);
      continue;
    }
    if (task->PriorityItem()) {
      // Holds ordinary tasks back until one of them finds the pool empty, which clears the flag
      // again.
      m_priorityActive = true;
      WaitForRoom(static_cast<uint64_t>(m_capacity - 1));
    } else {
      uint64_t n = m_onPool.load();
      if (m_priorityActive.load() && n == 0) m_priorityActive = false;
      if (m_priorityActive.load() || n >= static_cast<uint64_t>(m_capacity - 3)) {
        WaitForChange(seen);
        {
          std::lock_guard<std::mutex> lock(m_pendingLock);
          // A stop meanwhile has cleared the list: this one goes with it.
          if (!m_stopped.load()) m_pending.push_back(task);
          m_inHand = 0;
        }
        if (m_stopped.load() && task) task->FailUnstarted();
        continue;
      }
    }
    // WaitForRoom also returns on a stop, so the flag is checked again before the task reaches the
    // pool.
    if (m_stopped.load()) {
      m_inHand = 0;
      task->FailUnstarted();
      break;
    }
    {
      // The task joins the running list before m_inHand drops, so it may briefly count twice but
      // is never missing from both counts.
      std::lock_guard<std::mutex> lock(m_runningLock);
      m_running.push_back(task);
    }
    {
      std::lock_guard<std::mutex> lock(m_pendingLock);
      m_inHand = 0;
    }
    const stDOWNLOAD_TASK_PARAM& p = task->Param();
    // Counted from here until the task has returned, or is dropped unrun by
    // a stop: the count's every fall wakes the dispatcher.
    m_onPool.fetch_add(1);
    // A shared_ptr runs its deleter even for a null pointer, so this works as a guard shared with
    // the pool's function. The count falls when the last copy goes, whether the function ran or
    // was cleared from the queue.
    std::shared_ptr<void> onPool(nullptr, [this](void*) {
      m_onPool.fetch_sub(1);
      NoteChange();
    });
    pool.Schedule(Harnwick::CPRIOTaskFunction(p.priority, [task, onPool] { task->Run(); }));
    if (task->ReportFlag())
      if (CTransFileList* list = m_transFileList.load()) list->AddPath(p.localPath, p.fileSize, 2);
  }
  // Comes last, since Init starts a new dispatcher only once this is false.
  m_dispatcherRunning = false;
}

bool CDownloader::OnCancelFetchData(const std::u16string& localPath) {
  plat::win::Hwnd hwnd = ReceiverWindow();
  if (!hwnd) return true;
  // The whole path travels, however long.
  const size_t units = std::max(localPath.size() + 1, kPathBlockChars);
  // The empty parentheses zero the block, which supplies the path's terminator.
  auto* block = new char16_t[units]();
  std::memcpy(block, localPath.data(), localPath.size() * sizeof(char16_t));
  // A posted block is freed by HandleMessage; one that could not be posted is freed here.
  if (!plat::win::PostMessage(hwnd, kDownloadMsgCancelPath, reinterpret_cast<uintptr_t>(block), 0)) delete[] block;
  return true;
}

// Returns true when no running task has this path, and otherwise whether the task ended within
// three seconds.
bool CDownloader::CancelDownload(const std::u16string& localPath) {
  // The wait runs without the list's lock: the task takes itself off the
  // list before it reports done.
  std::shared_ptr<CDownloadTask> task = FindRunning(localPath);
  if (!task) return true;
  return task->Cancel(kCancelWaitMs);
}

// Removes at most one entry, matched without regard to case. It wakes the dispatcher even if
// nothing matched, as happens after Stop has emptied the list.
void CDownloader::RemoveRunning(const std::u16string& localPath) {
  {
    std::lock_guard<std::mutex> lock(m_runningLock);
    for (auto it = m_running.begin(); it != m_running.end(); ++it) {
      if (!*it || !plat::EqualsNoCase((*it)->Param().localPath, localPath)) continue;
      m_running.erase(it);
      break;
    }
  }
  NoteChange();
}

void CDownloader::OnDehydrated(const std::u16string& localPath) {
  IDownloaderSyncMgr* mgr = m_syncMgr.load();
  if (!mgr) return;
  stITEM_INFO info;
  info.kind = 1;
  const size_t n = std::min<size_t>(localPath.size(), 1023);
  std::memcpy(info.fullPath, localPath.data(), n * sizeof(char16_t));
  mgr->GetItemInfo(info);
  if (!IsSyncEngineStarted()) return;
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  item->is_file = 1;
  // The record carries the whole path: one cut to the record's width would
  // name another file.
  if (localPath.size() >= 1024) return;
  std::memcpy(item->path, localPath.data(), localPath.size() * sizeof(char16_t));
  item->last_write_time = info.lastWriteTime;
  item->size = static_cast<int64_t>(info.size);
  CSelfChangeRegistry::Record(std::move(item));
}

void CDownloader::WaitForPriorityDownloads() {
  if (m_priorityActive.load()) m_pool.pool->WaitUntilBelow(0);
}

// The flag is raised first so that Dispatch and AddTask take on nothing more. Both lists are then
// swapped out under their locks and worked on without them.
void CDownloader::Stop() {
  m_stopped = true;
  NoteChange();
  std::deque<std::shared_ptr<CDownloadTask>> pending;
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    pending.swap(m_pending);
  }
  std::vector<std::shared_ptr<CDownloadTask>> running;
  {
    std::lock_guard<std::mutex> lock(m_runningLock);
    running.swap(m_running);
  }
  // The waits run without the list's lock: a task ending takes itself off
  // the list before it reports done.
  {
    std::vector<std::shared_ptr<CDownloadTask>> started;
    // The first pass signals every task without waiting, so they wind down side by side; the
    // second pass then waits for those not yet done.
    for (auto& task : running)
      if (task && task->Cancel(0) == false) started.push_back(task);
    for (auto& task : started) task->Cancel(kStopWaitMs);
  }
  {
    // Clearing the queue destroys the functions that have not run, and with them their guards, so
    // the count on the pool falls too.
    Harnwick::LockPtr<Pool> locked(*m_pool.pool);
    locked->GetScheduler().clear();
  }
  // Every fetch the stop leaves unserved is failed now.
  for (auto& task : pending) task->FailUnstarted();
  for (auto& task : running)
    if (task) task->FailUnstarted();
}

size_t CDownloader::PendingCount() {
  std::lock_guard<std::mutex> lock(m_pendingLock);
  return m_pending.size() + m_inHand;
}

// Returns a shared pointer, so the task stays alive for the caller even if it leaves the list
// right after the lock is released.
std::shared_ptr<CDownloadTask> CDownloader::FindRunning(const std::u16string& localPath) {
  std::lock_guard<std::mutex> lock(m_runningLock);
  for (auto& task : m_running)
    if (task && plat::EqualsNoCase(task->Param().localPath, localPath)) return task;
  return nullptr;
}

size_t CDownloader::RunningCount() {
  std::lock_guard<std::mutex> lock(m_runningLock);
  return m_running.size();
}

// The caller has already set the shown flag; it is cleared when the box closes or if the
// background task cannot start. The malware and limit alerts share one flag, so only one of them
// is up at a time.
void CDownloader::StartAlert(int kind) {
  const char* key = kind == kAlertSpace     ? "IDS_SYNC_FAIL_NOT_ENOUGHSPACE"
                    : kind == kAlertMalware ? "IDS_DOWNLOAD_VIRUS_FILE"
                                            : "IDS_DOWNLOAD_LIMIT_FILE";
  std::atomic<bool>* shown = kind == kAlertSpace ? &m_spaceAlertShown : &m_restrictionAlertShown;
  // The box blocks until it is closed, so it gets its own task instead of stopping the window's
  // thread.
  bool started = plat::ui::RunBackgroundTask([key, shown] {
    std::u16string caption, text;
    LoadLocalizedStringToText("IDS_APP_NAME", caption);
    LoadLocalizedStringToText(key, text);
    plat::ui::MessageBox(0, text, caption, plat::ui::kMbTopmost | plat::ui::kMbSetForeground);
    shown->store(false);
  });
  if (!started) shown->store(false);
}
