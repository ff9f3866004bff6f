#pragma once
// The confirmation of local deletes: the paths that disappear from a sync
// folder are collected per burst (one second without a new path), then the
// user is asked through the sync program whether the deletions go to the
// server (delete jobs, kind 2) or are undone (revert jobs, kind 12). While
// OneDrive setup moves the user's folders away, the user is only told and
// the folders are always brought back (kind 13).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "JobQueue.h"
#include "plat/kobj.h"

// What the confirmation needs of a sync manager (CHVOSyncMgr implements it).
class ILocalDeleteSyncMgr {
 public:
  // Answers of AskDeleteConfirmation.
  static constexpr int kAnswerConfirm = 0;
  static constexpr int kAnswerRevert = 1;
  static constexpr int kAnswerDefault = 2;  // no answer: the wait was ended by a stop
  static constexpr int kAnswerNotPut = 3;   // the question could not be put (no receiver window, post failed)

  virtual ~ILocalDeleteSyncMgr() = default;
  // Queues the job and signals the monitoring loop; 1, or 0 when not queued.
  virtual int PushJob(const JOB& job) = 0;
  // Puts the delete question (dialog kind 16, 17 with the logout flag) and
  // waits for the answer: kAnswerConfirm, kAnswerRevert, kAnswerDefault or
  // kAnswerNotPut.
  virtual int AskDeleteConfirmation(const std::u16string& text, int logout) = 0;
  // Shows the OneDrive-setup notice (dialog kind 21) and waits for its
  // acknowledgement; then leaves the OneDrive-setup mode once
  // (CLocalDeleteManager::SetOneDriveSetupMode(0)), whether the notice could
  // be shown or not, and returns what that gave.
  virtual int AskOneDriveSetupDeleteConfirmation(const std::u16string& text) = 0;
  // Clears the sync root's stored server time (update_base_time).
  virtual void ResetUpdateBaseTime() = 0;
  // Deletes the item's row in the sync database.
  virtual void DelSyncLogByPath(const std::u16string& path) = 0;
  // True once the first build, determine and merge pass has ended and the
  // manager waits for jobs.
  virtual bool IsMonitoring() = 0;
};

// The deleted paths of one burst and the question about them.
class CLocalDeleteAction {
 public:
  explicit CLocalDeleteAction(ILocalDeleteSyncMgr* syncMgr);
  virtual ~CLocalDeleteAction();
  CLocalDeleteAction(const CLocalDeleteAction&) = delete;
  CLocalDeleteAction& operator=(const CLocalDeleteAction&) = delete;

  // Adds a path (ignored when empty); it counts towards the threshold
  // unless `uncounted`.
  virtual void AddPath(const std::u16string& path, int uncounted);
  // Asks and queues the jobs. False when the question could not be put:
  // the paths stay for the next attempt.
  virtual bool Execute();

  // True one second after the last addition, once the sync manager (if
  // any) is monitoring.
  bool IsReady();
  bool HoldsPath(std::u16string_view path);
  void RenamePaths(std::u16string_view oldText, std::u16string_view newText);
  // Moves the paths of `other` into this action.
  void TakePathsOf(CLocalDeleteAction& other);
  ILocalDeleteSyncMgr* SyncMgr() const { return m_pSyncMgr; }

  int32_t m_nLogout = 0;
  int32_t m_nRunning = 0;

 protected:
  // The number of top-level items (a folder and what lies in it count as one).
  size_t CountTopLevelItems();
  // The file name of the smallest pending path.
  std::u16string FirstItemName();
  // Pops the smallest pending path; false when none is left.
  bool PopPath(std::u16string* path);
  size_t PendingCount();
  size_t CountedCount();
  void PushJobs(int32_t kind);

  std::mutex m_pathLock;                    // the heaps are renamed from the sync threads
  std::vector<std::u16string> m_pending;    // min-heap: parents first
  ILocalDeleteSyncMgr* m_pSyncMgr;          // not owned
  std::vector<std::u16string> m_counted;    // min-heap of the counted paths
  int64_t m_llLastAddTime = 0;              // process clock (ms) of the last addition; 0 while empty
  int64_t m_llNotPutLogged = 0;             // process clock (ms) of the last "not shown" line; 0: none yet
};

// The deletions OneDrive setup causes: the user is told, the folders come back.
class LocalDeleteActionForOneDriveSetup : public CLocalDeleteAction {
 public:
  using CLocalDeleteAction::CLocalDeleteAction;
  ~LocalDeleteActionForOneDriveSetup() override;
  void AddPath(const std::u16string& path, int uncounted) override;
  bool Execute() override;
};

class CLocalDeleteManager {
 public:
  // The process-wide manager.
  static CLocalDeleteManager& Instance();

  CLocalDeleteManager();
  // Discards the pending actions and waits for the worker to end (an action
  // being executed ends first: its sync manager must end its wait).
  virtual ~CLocalDeleteManager();
  CLocalDeleteManager(const CLocalDeleteManager&) = delete;
  CLocalDeleteManager& operator=(const CLocalDeleteManager&) = delete;

  void AddPaths(const std::u16string& path, ILocalDeleteSyncMgr* syncMgr, int uncounted, int logout);
  bool IsPathPending(std::u16string_view path);
  // Pending, or among the paths of the question being put now.
  bool IsPathHeld(std::u16string_view path);
  // Gives pending paths under the old path (the path itself, or followed by
  // a separator) the new leading text.
  void RenamePendingPaths(std::u16string_view oldText, std::u16string_view newText);
  void ClearAll();
  int32_t SetOneDriveSetupMode(int enter);

  // For tests: whether the worker thread runs.
  bool IsWorkerRunning();

 private:
  static uint32_t WorkerProc(CLocalDeleteManager* self);
  void RunWorker();

  int32_t m_nLogout = 0;
  std::vector<CLocalDeleteAction*> m_actions;  // owned
  CLocalDeleteAction* m_pCurrent = nullptr;    // being executed (owned by the worker)
  std::recursive_mutex m_lock;
  plat::KHandle m_hWorker;
  bool m_bOneDriveSetupMode = false;
  int32_t m_nOneDriveSetupCount = 0;
  // Wakes the worker's pause between passes when the manager goes.
  std::condition_variable_any m_wake;
  bool m_bQuit = false;
};
