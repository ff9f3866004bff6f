#pragma once
// CDownloader: fetches the contents of placeholder files on demand. The
// provider's fetch callback turns a request into a CDownloadTask, which is
// posted to the downloader's hidden window (on the thread that called Init,
// which runs a message loop), queued there, and handed by the dispatcher
// thread to a priority pool of 12 workers. A running task downloads the file
// from its start offset in chunks and passes each chunk straight to the
// placeholder through the provider's TransDataToPlaceholder.
//
// Dispatch: an ordinary task starts while fewer than 9 are queued or running
// on the pool; a task of a priority folder goes to the front of the pending
// list, waits until at most 11 are queued or running, and holds ordinary
// tasks back until the pool is idle.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CWebDAVController.h"
#include "DownloaderSyncMgr.h"
#include "PoolCore.h"
#include "TransferRecords.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/window.h"

class CSockMgr;
class CTransFileList;

// Window messages of the receiver.
inline constexpr uint32_t kDownloadMsgAddTask = 1001;     // wParam: a new CDownloadTask*
inline constexpr uint32_t kDownloadMsgCancelPath = 1002;  // wParam: a char16_t[] path block
// Status of a fetch refused for want of room or by a restriction.
inline constexpr int32_t kStatusDownloadRefused = static_cast<int32_t>(0xC0000363u);
inline constexpr uint32_t kFileAttributePinned = 0x80000;
// The identity layouts a placeholder may carry.
inline constexpr uint32_t kExtraInfoLength = 3736;
inline constexpr uint32_t kPreviousExtraInfoLength = 3232;

struct stDOWNLOAD_TASK_PARAM {
  std::u16string resourceKey;
  std::u16string localPath;
  uint8_t priority = 0;
  plat::cf::ConnectionKey connectionKey = 0;
  plat::cf::TransferKey transferKey = 0;
  int64_t fileSize = 0;
  bool cancel = false;  // read by the download loop; set by cancels (atomically, through std::atomic_ref)
  uint8_t lockFlag = 0;
  int64_t startOffset = 0;
};

class CDownloadTask {
 public:
  CDownloadTask(const stDOWNLOAD_TASK_PARAM& param, std::shared_ptr<CSockMgr> sockMgr);
  virtual ~CDownloadTask();
  CDownloadTask(const CDownloadTask&) = delete;
  CDownloadTask& operator=(const CDownloadTask&) = delete;

  // On a pool worker: the whole download.
  void Run();
  // The download loop's receiver of each chunk and of the final failure.
  void OnProgress(const uint8_t* buffer, int64_t offset, int64_t length, long status, int64_t total, int64_t next,
                  const NetThreadResonseCode& code, int32_t transErr, bool& cancel);

  // From another thread: sets the cancel flag; a task that runs has its
  // request cancelled and is waited for up to `waitMs`. True when it ended
  // in time; false at once for a task that has not started.
  bool Cancel(uint32_t waitMs);
  // Fails the fetch of a task that will never run.
  void FailUnstarted();
  // Whether a cancel came (the flag that the download loop reads).
  bool CancelRequested();

  const stDOWNLOAD_TASK_PARAM& Param() const { return m_param; }
  int32_t TransErr() const { return m_transErr.load(); }
  int32_t ReportFlag() const { return m_reportFlag; }
  void SetReportFlag(int32_t flag) { m_reportFlag = flag; }
  uint8_t PriorityItem() const { return m_priorityItem; }
  void SetPriorityItem(uint8_t flag) { m_priorityItem = flag; }

 private:
  plat::File m_file;
  // The transfer manager's connection while the download runs.
  std::shared_ptr<CWebDAVController> m_controller;
  stDOWNLOAD_TASK_PARAM m_param;
  std::shared_ptr<CSockMgr> m_sockMgr;
  std::atomic<int32_t> m_transErr{0};
  NetThreadResonseCode m_code;
  int32_t m_reportFlag = 0;
  uint8_t m_priorityItem = 0;
  bool m_refused = false;      // the provider refused a chunk
  bool m_failureSent = false;  // the fetch was failed already
  // The done event and what a cancelling thread may read: whether Run has
  // begun (it creates the controller) and ended.
  std::mutex m_stateLock;
  std::condition_variable m_doneCv;
  bool m_started = false;
  bool m_done = false;
};

class CDownloader;

// The hidden window that moves requests onto the Init thread.
class CDownloadTaskMsgReceiver {
 public:
  explicit CDownloadTaskMsgReceiver(CDownloader* owner) : m_owner(owner) {}
  virtual intptr_t HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  virtual ~CDownloadTaskMsgReceiver();
  // The window on the calling thread; false when it cannot be made.
  bool Create();
  plat::win::Hwnd Hwnd() const { return m_hwnd; }

 private:
  CDownloader* m_owner;
  plat::win::Hwnd m_hwnd = 0;
};

class CDownloader {
 public:
  using Pool = Harnwick::PrioPool;

  static CDownloader& Instance();
  virtual ~CDownloader();
  CDownloader(const CDownloader&) = delete;
  CDownloader& operator=(const CDownloader&) = delete;

  void Init(std::shared_ptr<CSockMgr> sockMgr, CTransFileList* transFileList, IDownloaderSyncMgr* syncMgr);
  // The provider's callbacks.
  void OnFetchData(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
  bool OnCancelFetchData(const std::u16string& localPath);
  void OnDehydrated(const std::u16string& localPath);

  void CreateTask(const std::u16string& resourceKey, const std::u16string& localPath, int64_t fileSize,
                  int64_t startOffset, uint8_t priority, plat::cf::ConnectionKey connectionKey,
                  plat::cf::TransferKey transferKey, bool malware);
  void AddTask(std::shared_ptr<CDownloadTask> task);
  bool CancelDownload(const std::u16string& localPath);
  void RemoveRunning(const std::u16string& localPath);
  void WaitForPriorityDownloads();
  void Stop();

  // The pool, for the sync run's wait for idle transfers.
  Pool& GetPool() { return *m_pool.pool; }
  uint8_t LockFiles() const { return static_cast<uint8_t>(m_lockFiles); }
  bool PriorityDownloadActive() const { return m_priorityActive.load(); }
  // Requests not yet handed to the pool (the pending list and the one the
  // dispatcher holds); tasks in the running list.
  size_t PendingCount();
  size_t RunningCount();
  // The first task of the running list with the path (case ignored).
  std::shared_ptr<CDownloadTask> FindRunning(const std::u16string& localPath);
  plat::win::Hwnd ReceiverWindow();

 private:
  friend class CDownloadTaskMsgReceiver;
  CDownloader();

  void Dispatch();
  // A change of the pending list or of the pool's counts ends the dispatcher's waits.
  void NoteChange();
  void WaitForChange(uint64_t seen);
  // Until at most `atMost` tasks are on the pool (or a stop).
  void WaitForRoom(uint64_t atMost);
  void StartAlert(int kind);

  std::unique_ptr<CDownloadTaskMsgReceiver> m_receiver;
  std::atomic<bool> m_restrictionAlertShown{false};
  std::atomic<bool> m_spaceAlertShown{false};
  std::atomic<bool> m_priorityActive{false};
  std::atomic<IDownloaderSyncMgr*> m_syncMgr{nullptr};
  std::atomic<bool> m_stopped{false};
  int32_t m_lockFiles = 0;
  const int32_t m_capacity = 12;
  std::atomic<bool> m_dispatcherRunning{false};
  std::thread m_dispatcher;
  std::shared_ptr<CSockMgr> m_sockMgr;
  std::atomic<CTransFileList*> m_transFileList{nullptr};
  Harnwick::PoolHandle<Pool> m_pool;
  std::mutex m_bindLock;  // the socket manager reference and the receiver
  std::mutex m_pendingLock;
  std::deque<std::shared_ptr<CDownloadTask>> m_pending;
  size_t m_inHand = 0;  // the task the dispatcher holds between its turns
  std::mutex m_runningLock;
  std::vector<std::shared_ptr<CDownloadTask>> m_running;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  std::atomic<uint64_t> m_changes{0};
  // Tasks handed to the pool and not yet returned (queued or running).
  std::atomic<uint64_t> m_onPool{0};
};
