#pragma once
// CHVOSyncMgr: the sync engine of one sync root. The controller creates one
// per configured root (one active at a time). It owns the root's directory
// watcher, job queue, merge tree, socket manager, transfer list, the queue
// of finished uploads, two background workers and the four events that
// drive its sync thread, and the run flags and counters every phase reads.
//
// The class is built by feature; each block below names the source file
// that holds its bodies (syncctrl/src/SyncMgr<Feature>.cpp).
//
// Threads: the controller's thread constructs, initialises, suspends,
// resumes and stops the manager; the sync thread alone changes the merge
// tree and runs the sync actions (taking the tree's lock exclusive around
// each structural change, see MergeBase.h); the directory watcher, the push
// handler, the host's requests and the upload pool only queue work and set
// events. Run flags, the run state and the phase are atomics; the stop
// sequence stores the close state before it sets the events, so every
// waiter that wakes sees it.
//
// Stopping: a sync thread that outlives the stop's waits is never killed. A
// manager released through Release() is then left to that thread, which
// frees it when it ends (WaitDetachedManagers tells the controller when the
// last such thread has ended); a manager destroyed directly waits for it.
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "DirWatcher.h"
#include "DownloaderSyncMgr.h"
#include "FileLocker.h"
#include "JobQueue.h"
#include "LocalDeleteManager.h"
#include "MergeBase.h"
#include "MergeJobDispatcher.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncMgrRecords.h"
#include "SyncResults.h"
#include "SyncState.h"
#include "TransFileList.h"
#include "TransferRecords.h"
#include "plat/kobj.h"
#include "plat/process.h"
#include "plat/time.h"

class CHVOSyncCtrl;
class CSyncLogInfo;
class FoldNotPermission;
class HybridModule;
class PriorityJudger;
class SpecialFolderControler;
class SpecialFolderExceptionChecker;
struct stSYNC_LOGIN_INFO;
struct SYNC_LOG_INFO_EX;
struct FIND_FILE_OPTION;

// ---- the background workers (two per manager) --------------------------------
// A queue of items worked off by a thread of its own: each pass applies the
// callback to every queued item in order, outside the worker's lock (on a
// snapshot; items added meanwhile wait for the next pass), and drops those
// it answered true for, then pauses 3,000 ms; the thread ends when the
// queue is empty. Add starts the thread when none runs (joining the one
// that ended before). Stop ends the pause at once and waits up to 3,000 ms
// for the thread; a thread that outlives the wait finishes its callback
// alone and ends, and Join (the destructor) waits for it.
template <class Item>
class CQueuedWorker {
 public:
  using Callback = std::function<bool(const Item&)>;
  explicit CQueuedWorker(Callback callback);
  ~CQueuedWorker();
  CQueuedWorker(const CQueuedWorker&) = delete;
  CQueuedWorker& operator=(const CQueuedWorker&) = delete;

  // Ignored once stopped.
  void Add(Item item);
  void Stop();
  // Waits without limit for a thread that outlived Stop (its pass uses the
  // owner, which waits before it frees what the pass reads).
  void Join();

  // For the state report and tests.
  size_t QueuedCount();
  bool IsIdle() const;
  bool IsStopped() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

// The queue of finished uploads: filled by the upload pool, drained by the
// sync thread.
class CResponseQueue {
 public:
  void Push(std::shared_ptr<RESPONSEINFO> response);
  // False when empty.
  bool Pop(std::shared_ptr<RESPONSEINFO>& out);
  size_t Count();

 private:
  std::mutex m_lock;
  std::deque<std::shared_ptr<RESPONSEINFO>> m_queue;
  size_t m_count = 0;
};

// The determine step's success log: the database writes of one determine,
// committed 1,000 at a time. Only the thread that runs the determine (the
// one that made the batch) opens and closes its transactions: the database
// connection is shared, and a row another thread booked just as the batch
// was finished opened a transaction nobody closed, which kept every later
// write of the connection from the other readers (and from the disk, if the
// program ended) until the next determine.
struct AddSuccessSyncLogTransaction {
  explicit AddSuccessSyncLogTransaction(CSyncLogInfo* db) : m_pSyncLogInfo(db) {}
  // Commits a batch left open.
  void Finish();
  CSyncLogInfo* m_pSyncLogInfo;  // not owned
  int32_t m_nCount = 0;
  std::thread::id m_owner = std::this_thread::get_id();
};

// The pending path set, ordered by the lower-cased path.
struct LowerCasePathLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const;
};
using PendingPathSet = std::map<std::u16string, int32_t, LowerCasePathLess>;

// The update-list entries of a server folder, by resource key.
using UpdateFolderSet = std::multimap<std::u16string, CSockMgr::UpdateEntry>;
// The server folders a selective build asks about: path, resource key.
using RequestFolderList = std::list<std::pair<std::u16string, std::u16string>>;
// Configuration entries as the configuration manager hands them out.
using SyncConfigSet = std::set<_SYNCCONFIG_INFO>;

// A text of the local delete reports: a "Client Delete:" report of the
// process onedrivesetup.exe switches the local delete manager into its
// OneDrive-setup mode.
void CheckOneDriveSetupDeleteText(const std::u16string& text);
// The text after the last "/" or "\", or the whole text without either.
std::u16string GetTextAfterLastSeparator(std::u16string_view path);

namespace HVOSyncUtil {
// Recycles a local item (the single configured root: its contents only),
// tries once more when that failed, and deletes its database row (the
// database may be null). Always 1.
int SHRemoveFile(CSyncLogInfo* db, const std::u16string& path);
}  // namespace HVOSyncUtil

class CHVOSyncMgr : public IDirChangeEvent,
                    public IUploadRunableCallback,
                    public IDownloaderSyncMgr,
                    public ILocalDeleteSyncMgr {
 public:
  // ======== construction and life (SyncMgrLife.cpp) ========
  CHVOSyncMgr();
  // Runs the stop sequence; waits for a sync thread that is still running.
  ~CHVOSyncMgr() override;
  CHVOSyncMgr(const CHVOSyncMgr&) = delete;
  CHVOSyncMgr& operator=(const CHVOSyncMgr&) = delete;

  // The members' start values; the socket manager, the folder-permission
  // check and the download scheduler's binding.
  void InitMembers();
  // 1 when the root was prepared and its sync thread started; 0 otherwise
  // (what exists then is left to the destructor).
  int InitSyncMgr(const stSYNC_MGR_SETTING* setting, CHVOSyncCtrl* ctrl);
  void SuspendSync();
  void ResumeSync();
  // The pause (0) and resume (1) of the monitoring stage.
  void SetAutoSyncState(int resume);
  void StopSync();
  // The controller's way to let go of a manager: stops it and frees it, or,
  // when its sync thread outlived the stop, leaves it to that thread.
  static void Release(CHVOSyncMgr* mgr);
  // Managers left to their threads and not yet freed.
  static int32_t DetachedManagerCount();
  // True once no manager is left to its thread (within `ms`).
  static bool WaitDetachedManagers(uint32_t ms);
  // Hands a login record to the manager's socket manager.
  void UpdateLoginInfo(const stSYNC_LOGIN_INFO* login);

  // ======== queries and utilities (SyncMgrQueries.cpp) ========
  std::u16string GetSyncRootPath();
  const char16_t* GetSyncRootBuffer() const { return m_szLocalRootPath; }
  // PostMessage to the receiver window; 0 without posting while closing or
  // without controller or window.
  int PostToReceiver(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // A delete report for the host (kMsgSyncDeleteReport); the receiver frees
  // the copy it is given.
  void ReportDeletedPath(const std::u16string& text);
  bool HasEnoughFreeSpace(uint64_t needed) override;
  // The rule of HasEnoughFreeSpace: more than 100 MiB free and, less 100
  // MiB, at least the need.
  static bool FreeSpaceSuffices(uint64_t freeBytes, uint64_t needed);
  bool IsLockedByOtherUser(CMergeBase* item);
  bool GetItemInfo(stITEM_INFO& info) override;
  bool GetItemInfoOfJob(const JOB& job, stITEM_INFO& info);
  CMergeBase* InsertSyncItem(const stITEM_INFO& info);
  bool IsBeforeMerge() override;
  // 1 before the merge, 2 when jobs or transfers wait under the folder (the
  // paths found go to `paths`), else 0.
  int GetUploadState(const std::u16string& folder, std::vector<std::u16string>& paths);
  bool IsInTransfer(const std::u16string& path);
  bool IsInTransfer(const CMergeBase& item);
  bool IsLocalDeletePending(const std::u16string& path);
  bool IsPriorityPath(const std::u16string& relativePath) override;
  int RemoveConvertedDelete(CMergeBase* item);
  int GetReadyCount();
  bool IsEmptyFolder(const std::u16string& folder);
  void MarkChildrenFailed(CMergeDir* folder);
  void RetryChildrenOfCreatedFolder(CMergeDir* folder);
  std::u16string GetLocalRootPath() override { return GetSyncRootPath(); }
  bool IsMonitoring() override { return m_bMonitoring.load() != 0; }

  // ======== path lookups (SyncMgrLookups.cpp) ========
  // Paths are relative to the root or local paths below it; "/" counts as "\".
  CMergeDir* FindMergeItem(std::u16string_view path, int create, int32_t source);
  CMergeBase* GetMergeItemByPath(std::u16string_view path);
  // GetMergeItemByPath (path) for a caller that holds `known`, the node
  // GetMergeItemByPath gave for `knownPath` under the same tree lock: the
  // folders of the components both paths share are taken from the known
  // node's parents, only the rest of the path is looked up.
  CMergeBase* GetMergeItemByPathNear(std::u16string_view path, const CMergeBase* known,
                                     std::u16string_view knownPath);
  CMergeDir* FindMergeDir(std::u16string_view path, int create, int32_t source);
  CMergeFile* FindMergeFile(std::u16string_view path, int create, int32_t source);
  // The local path of a path inside the sync configuration, else empty.
  std::u16string GetLocalPathIfSynced(const std::u16string& path, int isFolder);
  int32_t GetIconState(CMergeBase* item);
  int32_t GetDownloadRestriction(const std::u16string& localPath) override;
  void DelSyncLogByPath(const std::u16string& path) override;
  void UnpinNavigationPaneEntry();

  // ======== bookkeeping: states, icons, results (SyncMgrResults.cpp) ========
  void UpdateFileSyncStateAndStatistics(CMergeFile* item, FILE_SYNC state, SCHEDULE action);
  void UpdateDirSyncStateAndStatistics(CMergeDir* item, FILE_SYNC state, SCHEDULE action);
  void ReportItemResult(CMergeBase* item, FILE_SYNC state, int32_t action, int32_t result, int32_t transErr,
                        int32_t subErr, const char16_t* message);
  void ReportSyncResult(const std::u16string& target, int isFolder, int32_t action, int32_t result, int32_t transErr,
                        int32_t subErr, const char16_t* message);
  // Direction 0 the item (and its spread), 1 upwards, 2 downwards.
  void LogResult(CMergeBase* item, int32_t icon, int32_t direction, const RESPONSEINFO* transfer);
  // The icon refresh: the item's row written again with the icon its state
  // gives, spread as LogResult does for `direction`.
  void RefreshItemIcon(CMergeBase* item, int32_t direction, const RESPONSEINFO* transfer);
  void RefreshErrorIcons(CMergeDir* folder);
  void ClearPassedDownMarks(CMergeDir* folder);
  void SyncStateChanged();
  // `onDisk` false: the item's folder is not on the disk, so the item is
  // not either; its records take the identity without an attempt to write
  // it into a placeholder.
  void UpdatePlaceholderIdentity(CMergeBase* item, int force, int providerFlag, bool onDisk = true);
  void PassPermissionToChildren(CMergeDir* folder);
  void RefreshPlaceholderState(CMergeBase* item, int providerFlag);
  void PinTopLevelItems(const std::u16string& folder);
  void WriteSyncLog(const char16_t* format, ...);
  void NotifyAddSyncSettingPath(std::u16string path, std::u16string resourceKey);
  void SetSockBasePath(const std::u16string& path);
  // The success log of the determine step and its batch.
  void AddSuccessSyncLog(CMergeBase* item);
  void EndSuccessSyncLogBatch();
  void SendSyncState(int32_t state, int32_t flag);

  // ======== the manager's own intake (SyncMgrCallbacks.cpp) ========
  int PushJob(const JOB& job) override;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART> notice) override;
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) override;
  int AskDeleteConfirmation(const std::u16string& text, int logout) override;
  int AskOneDriveSetupDeleteConfirmation(const std::u16string& text) override;

  // ======== tree build (SyncMgrBuild.cpp) ========
  int _BuildSyncDataByFullEstimation();
  int _BuildSyncDataBySelectiveEstimation();
  int LoadSyncDataAtLocalAndServer(int32_t listingMode, int32_t selectedOnly);
  void ResetUpdateBaseTime() override;

  // ======== change intake and monitoring (SyncMgrIntake.cpp) ========
  void OnChangeEvent(const stDIR_CHANGE_EVENT* event) override;
  // Changes below a part of the root may have gone unseen: a rebuild request.
  void OnWatchLost(const stDIR_WATCH_LOST* notice) override;
  virtual void AddChangeInfo(const JOB* job);
  void DoMonitoringSync();
  bool ApplyPending(const std::u16string& path);
  bool ApplyUpdateExtraInfo(const std::pair<std::u16string, int32_t>& item);
  // The tree lock held shared for a lookup from another thread; nothing on
  // the sync thread (SyncMgrMonitor.cpp).
  std::shared_lock<std::shared_mutex> LockTreeShared();
  // A Monitor line (category 15, Info), into the running pass's flow when
  // one is open (SyncMgrMonitor.cpp).
  void MonitorLine(const std::u16string& text);
  // The same line from its pieces, joined in one buffer of the thread.
  void MonitorLine(std::initializer_list<std::u16string_view> pieces);
  // The monitoring pass's steps: a paused modify of an item known to every
  // source and unchanged on the disk since; the pending path set worked
  // off; a job's determine step and its action.
  bool IsUnchangedOnAllSides(const std::u16string& path);
  void WorkOffPendingPaths();
  CMergeBase* DetermineJob(JOB& job);
  SYNC_RES RunJobAction(CMergeBase* item, int32_t schedule, bool recurse);

  // ======== change records (SyncMgrChangeRecords.cpp) ========
  // The apply methods and the two actions are virtual: the job pipeline
  // calls them through the object (tests watch which one a job reaches).
  virtual int ApplyChangeInfoAdd(JOB& job);
  virtual int ApplyChangeInfoDel(JOB& job);
  virtual int ApplyChangeInfoRenameOrMove(JOB& job, int mode);
  virtual int ApplyChangeInfoUpdate(JOB& job);
  void AddRequestFolder(RequestFolderList& requests, const std::pair<std::u16string, std::u16string>& entry);
  void QueueRootFolderRename(const std::u16string& oldPath, const std::u16string& newName,
                             const std::u16string& resourceKey, int32_t value);
  // The change records' helpers: whether the record's paths can name an
  // item of the root (a log line when not); the parent lookup with the
  // nearest-ancestor cut (the parent's key goes to `key`); the
  // item-information record of the record's side; the server side's
  // modifier and key; an item's row and tree entry removed.
  bool IsSoundChangeRecord(const JOB& job, const char16_t* method);
  void FindRecordParent(JOB& job, std::u16string& key, const char16_t* notFoundLine, const char16_t* cutLine,
                        bool retryUpwards);
  // `info` is a new record (as constructed): it is filled, not cleared first.
  bool FillRecordInfo(const JOB& job, const std::u16string& parentKey, stITEM_INFO& info);
  void TakeRecordServerData(CMergeBase* item, const JOB& job, const stITEM_INFO& info);
  void StoreRecordIdentity(CMergeBase* item, const JOB& job, const stITEM_INFO& info);
  void TakeFolderMadeAgain(CMergeDir* folder);
  void DropItem(CMergeBase* item);

  // ======== reloads, pending items and reverts (SyncMgrReloads.cpp) ========
  virtual int ApplyChangeInfoReloading(JOB& job);
  virtual int ApplyChangeInfoManualReloading(JOB& job);
  virtual int ApplyChangeInfoReloadingForMqtt(JOB& job);
  virtual int ApplyChangeInfoOfPending(JOB& job);
  virtual int ApplyChangeInfoRevert(JOB& job);
  virtual int ApplyChangeInfoRevertForOneDriveSetup(JOB& job);
  int UpdateItemSource(CMergeBase* item, const stITEM_INFO& info, int32_t source, int exists);
  // The reload twins' body (manual: the user's resync) and the reverts'
  // (setup: the revert after OneDrive setup).
  int ReloadFromBothSides(JOB& job, bool manual);
  int RevertLocalDelete(JOB& job, bool setup);

  // ======== determine and merge (SyncMgrDetermine.cpp) ========
  EXIST_JOB DetermineDirSyncJob(CMergeDir* item, FILE_SYNC& state, SCHEDULE& schedule);
  EXIST_JOB DetermineFileSyncJob(CMergeFile* item, FILE_SYNC& state, SCHEDULE& schedule);
  int DetermineDirState(CMergeDir* item, int recurse, int logFlag);
  int DetermineFileState(CMergeFile* item);
  int DetermineItemState(CMergeBase* item, int recurse);
  void DetermineSyncStateOfSubItems(CMergeDir* folder, int logFlag);
  void DoMergeSync();
  int ConvertCrossRootMove(SCHEDULE schedule, CMergeBase* item);
  int DetectMoveByIdentity(SCHEDULE schedule, CMergeBase* item);
  // A file that the user moved onto a name the server holds with another
  // file this side never had (its placeholder identity names a synced file
  // gone from its own path): the moved file takes a free conflict backup
  // name here, its server copy is to be renamed or moved to it, and the
  // item at the new name is left to the server's file. 1 when done (the
  // item's action is then the download), 0 when the conflict stands.
  int SetMovedFileAside(CMergeFile* item);
  // The item whose move or rename DetectMoveByIdentity last made of
  // `item`'s upload (still scheduled, its record leading to `item`'s path),
  // or null.
  CMergeBase* IdentityMoveSourceOf(CMergeBase* item);
  // The item of the tree, gone here, whose move or rename to the server
  // waits with `item`'s path for its target (its record leads there), or
  // null.
  CMergeBase* WaitingMoveOnto(CMergeBase* item);
  void ForgetSourceBelow(CMergeDir* folder, int32_t source);
  // A folder the decision kept though the server lost it becomes a local
  // folder the server lacks, read again with what it holds.
  void TakeKeptFolderAsLocal(CMergeDir* item);
  // A folder the decision would keep though the server lost it at its
  // place, whose key the server holds at another place in this tree (another
  // client moved or renamed it): given that client's move, to be carried out
  // here. False where the move is not this folder's to follow.
  bool FollowServerMoveOfKeptFolder(CMergeDir* item);
  // Folders of `folder` another client renamed whose notice never came:
  // the listing names the synced folder's key under a new name and no
  // longer under its own. Each is given the other side's rename; the item
  // the listing made of the new name leaves the tree.
  void TakeServerRenamesIn(CMergeDir* folder);
  // Where the server holds a folder's key now, as its parent's listing
  // names it: at the folder's own path, elsewhere (moved, renamed or
  // deleted by another client), or not known (the server did not answer).
  enum class ServerPlace { kAtItsPath, kElsewhere, kUnanswered };
  ServerPlace ServerPlaceOfFolder(CMergeDir* folder);
  void DeleteSyncItem(CMergeBase* item);
  int ConfirmLocalDeleteOfChange(const JOB& job);
  int ConfirmLocalDeleteOfItem(CMergeBase* item);
  bool HoldsUnsentWork(CMergeDir* folder);
  bool HoldsWorkWrittenSince(CMergeDir* folder);
  bool HoldsWork(CMergeDir* folder, bool again);
  // The walk of HoldsWork below one folder, given the synced files moved
  // within the folder it began at, by their new relative paths.
  bool HoldsWorkBelow(CMergeDir* folder, bool again,
                      const std::vector<std::pair<std::u16string, CMergeBase*>>& moved);
  bool HasOnlyPassedDownMark(CMergeBase* item);
  int IsSameVersion(CMergeBase* item, int32_t sourceA, int32_t sourceB);
  int IsJobToSkip(CMergeBase* item);
  int IsMoveLimited(SCHEDULE schedule, CMergeBase* item);
  // The determine steps' helpers: a scheduled path filed with the merge
  // pass; an action or a state change of an item (the latter with the
  // folder counters); why a child of the pass is taken out (0 it stays, 1
  // outside the configuration, 2 an excepted name or place); the tree's
  // placeholder binding.
  void FileMergeJob(CMergeBase* item, SCHEDULE schedule);
  void SetScheduleOf(CMergeBase* item, SCHEDULE schedule);
  void ChangeStateOf(CMergeBase* item, FILE_SYNC state, SCHEDULE schedule);
  int ExclusionOf(CMergeBase* child, const std::u16string& checkPath);
  HybridModule& Hybrid() const;

  // ======== sync actions (SyncMgrActions.cpp) ========
  virtual SYNC_RES SyncFile(CMergeFile* item, int retry);
  virtual SYNC_RES SyncDir(CMergeDir* item, int retry);
  SYNC_RES SyncCopyFile(CMergeFile* item);
  SYNC_RES SyncDownloadFile(CMergeFile* item);
  SYNC_RES SyncCreateDir(CMergeDir* item, int retry);
  int CreateDirNotExsit(const std::u16string& sourceTop, const std::u16string& sourcePath,
                        const std::u16string& targetTop, const std::u16string& targetPath, int includeLast);
  void DelSyncLog(CMergeBase* item);
  SYNC_RES SyncDeleteFile(CMergeFile* item, int retry);
  SYNC_RES SyncDeleteDir(CMergeDir* item, int retry);
  // The actions' shared steps: the icon refresh, the fail-booking (failure
  // log, then the booking), whether a parent may hold a new server item,
  // whether a folder is read-only on the server, how the local file is looked
  // up, one local folder delete attempt.
  void ActionIconRefresh(CMergeBase* item);
  void ActionFailBook(CMergeBase* item, int32_t schedule, int32_t result, int32_t transErr, int32_t subErr);
  bool IsActionParentUsable(CMergeDir* parent);
  bool IsServerReadOnlyFolder(CMergeDir* folder);
  // `local`: the item's local path, as the caller already holds it.
  FIND_FILE_OPTION LocalFindOption(CMergeBase* item, const std::u16string& local);
  int32_t DeleteLocalFolderOnce(CMergeDir* item, const std::u16string& local, int32_t& code);
  // Before a download replaces the local file (SyncMgrKeepLocalEdits.cpp):
  // whether the file on disk is neither the booked version nor the one the
  // decision saw, and keeping such a file as a backup copy (0, or the
  // failure the download books).
  int LocalFileChangedUnseen(CMergeFile* item, const std::u16string& local);
  // `look` (when given) runs once the file is handed over and before the
  // hand-over's last read, which then covers what it saw.
  int32_t KeepUnseenLocalEdit(CMergeFile* item, const std::u16string& local,
                              const std::function<void()>& look = {});
  // The file still of the read version is marked in sync for the download
  // that replaces it; false when it changed since.
  bool ReleaseLocalForReplacement(const std::u16string& local, int64_t size, int64_t stamp,
                                  const std::function<void()>& look = {});
  // An upload refused because the server holds a version its decision did
  // not see: keeps both (SyncMgrKeepLocalEdits.cpp); false when the local
  // file could not be backed up.
  bool KeepLocalBesideUnseenServerVersion(CMergeFile* item);
  // A local delete that finds an edit it did not see uploads the file instead.
  SYNC_RES KeepUnseenEditOverDelete(CMergeFile* item, int retry);
  // A server delete of a file whose server copy is no longer the version the
  // decision saw (another client's, written since): whether that is so, and
  // keeping it (SyncMgrDeletes.cpp).
  // Queues a server-side reload of `path` (a folder's, with `folder`) and
  // wakes the sync thread.
  void QueueServerReload(const std::u16string& path, bool folder);
  bool ServerHoldsUnseenVersion(CMergeFile* item);
  SYNC_RES KeepUnseenServerVersionOverDelete(CMergeFile* item);
  // The same for a folder gone here: what the server's folder (listed by
  // `key`, and its synced folders below as far as needed) holds that the
  // tree never had in sync, and the items the user deleted that go one by
  // one around it (SyncMgrDeletes.cpp).
  enum class ServerFolderSurvey { kAllSeen, kHoldsUnseen, kFailed };
  // One entry of the server's folder to delete, as its listing names it.
  struct ServerDeleteTarget {
    std::u16string serverPath, key, name, parentKey, relative;
    bool folder = false;
  };
  // The files below the deleted folder with a row, by the key it names.
  using SyncedFilesByKey = std::map<std::u16string, CMergeFile*>;
  bool ServerFolderHoldsUnseen(CMergeDir* item, std::vector<ServerDeleteTarget>& synced);
  // A synced folder the user removed here (gone from the disk, its removal
  // told and not yet carried out: among the paths of the delete question, or
  // its answer's job still queued): what its server copy holds against the
  // tree (SurveyServerFolder), kFailed where it is no such folder.
  ServerFolderSurvey SurveyFolderRemovedHere(CMergeDir* item, std::vector<ServerDeleteTarget>& synced);
  ServerFolderSurvey SurveyServerFolder(CMergeDir* folder, const std::u16string& key, const SyncedFilesByKey& deleted,
                                        std::vector<ServerDeleteTarget>& synced);
  ServerFolderSurvey ServerFolderHoldsFile(const std::u16string& key);
  SYNC_RES KeepUnseenServerEntriesOverFolderDelete(CMergeDir* item, const std::vector<ServerDeleteTarget>& synced,
                                                   int retry);
  int32_t DeleteSyncedItemOnServer(const ServerDeleteTarget& item, int retry);
  // A folder moved away here whose server move was refused for a name taken
  // at the target: its copy at the old place goes from the server as a
  // folder deleted here would. True when it went whole.
  bool RemoveFolderLeftByRefusedMove(CMergeDir* item, const std::u16string& key, const std::u16string& parentKey,
                                     int retry);
  // After the engine moved a local folder (SyncMgrMoves.cpp): the changes
  // below it that the tree has not seen, queued under their new paths.
  void RetellChangesBelowMovedFolder(CMergeDir* folder, const std::u16string& relative, const std::u16string& local);
  // The item now at `relative`, read from the disk after a local move record
  // the tree could not take: queued as the watcher would have told it.
  void RetellMovedItem(const std::u16string& relative);

  // ======== moves, conflicts, changed configuration (SyncMgrMoves.cpp, SyncMgrConflicts.cpp,
  // SyncMgrConfigChange.cpp) ========
  SYNC_RES SyncMoveFileAndDir(CMergeBase* item, int retry);
  // SyncMoveFileAndDir, then the item's move record dropped (under the tree
  // lock): the dispatchers' step for a scheduled move.
  SYNC_RES CarryScheduledMove(CMergeBase* item, int retry);
  SYNC_RES SyncMoveLimitationDir(CMergeDir* item, int retry);
  SYNC_RES SyncMoveLimitationFile(CMergeFile* item, int retry);
  SYNC_RES DispatchMoveLimitationDir(CMergeDir* item, int retry);
  SYNC_RES DispatchMoveLimitationFile(CMergeFile* item, int retry);
  SYNC_RES SyncMoveToCopy(CMergeBase* item, int retry);
  SYNC_RES SyncMoveToCopyDelete(CMergeBase* item, int retry);
  SYNC_RES SyncMoveToCopyLocker(CMergeFile* item, int retry);
  void FilterMoveConvertDeleteEvent(CMergeBase* item);
  void SolveSubFileConflict(CMergeFile* item);
  void SolveConflictsOfSubItems(CMergeDir* folder);
  SYNC_RES SyncConflictFile(CMergeFile* item);
  void ApplyConflictSolution(CMergeBase* item, int32_t answer);
  void OnConflictSolution(const char16_t* path, int32_t answer);
  // One queued answer, applied on the sync thread (the question's wait).
  void ApplyQueuedConflictAnswer(const std::u16string& path, int32_t answer);
  void ApplyChangedSyncConfig();
  void ApplyChangedSyncConfigPaths(const std::u16string& previousRoot, const std::u16string& currentRoot,
                                   const SyncConfigSet& previous, const SyncConfigSet& current);
  void MoveSelectedFolders(const std::u16string& previousRoot, const std::u16string& currentRoot,
                           const SyncConfigSet& previous, const SyncConfigSet& current);
  void MoveSelectedFolder(const std::u16string& source, const std::u16string& target, int sameDrive);
  void MoveRootFolder(const std::u16string& previousRoot, const std::u16string& currentRoot,
                      const SyncConfigSet& previous, const SyncConfigSet& current);
  void RemoveDeselectedFolders(const std::u16string& previousRoot, const SyncConfigSet& previous,
                               const SyncConfigSet& current);
  void RemoveFolderExceptKept(const std::u16string& folder, const std::set<std::u16string>& kept);
  void RemoveDeselectedFolder(const std::u16string& path);
  void RemoveDeselectedSharedRoot(const std::u16string& path);
  void RemoveEmptyFolderChain(const std::u16string& folder);

  // ======== item names, move paths, conflict copies (the merge item rules) ========
  static const char16_t* ScheduleName(int32_t value) { return ::ScheduleName(value); }
  static const char16_t* SyncResultName(int32_t value) { return ::SyncResultName(value); }
  static const char16_t* FileSyncStateName(int32_t value) { return ::FileSyncStateName(value); }
  static const char16_t* ExistJobName(int32_t value) { return ::ExistJobName(value); }
  static SYNC_RES SyncResultFromTransfer(int32_t transferError, int32_t subError) {
    return ::SyncResultFromTransfer(transferError, subError);
  }
  static SCHEDULE ScheduleForMoveRecord(const SYNC_MOVE_ADDITIONAL_INFO* record) {
    return ::ScheduleForMoveRecord(record);
  }
  void GetMoveLocalPaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize, char16_t* target,
                         size_t targetSize);
  void GetMoveServerPaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize, char16_t* target,
                          size_t targetSize);
  void GetMoveRelativePaths(CMergeBase* item, int32_t kind, char16_t* current, size_t currentSize,
                            char16_t* target, size_t targetSize);
  void GetMovePathsBySchedule(CMergeBase* item, char16_t* current, size_t currentSize, char16_t* target,
                              size_t targetSize);
  std::u16string FindFreeConflictBackupName(CMergeBase* item);
  std::u16string _MakeConflictBackupName(const std::u16string& path, int32_t attempt);
  int _CopyToConflictBackup(CMergeBase* item);
  bool _IsNewlySharedOnServer(CMergeBase* item);
  bool _IsWritePermissionChanged(CMergeBase* item);
  bool _IsNameChanged(std::u16string_view path, std::u16string_view name);
  void ClearServerPresenceRecursive(CMergeBase* item, int32_t unused);

  // ======== job pipeline (SyncMgrJobPipeline.cpp) ========
  CMergeBase* _DetermineSyncing(JOB& job);
  int _CheckRootFolderDesktopIni(const JOB& job);
  int _KeepLockedFileAsCopy(CMergeBase* item);
  int GuardRootDisplayFolders(const JOB& job);
  SYNC_RES _DoingSync(CMergeBase* item, bool recurse);
  SYNC_RES DoingSyncForPendingDir(CMergeBase* item);
  SYNC_RES SyncChildrenOf(const std::u16string& path, SYNC_RES result);
  SYNC_RES SyncUploadsBelow(const std::u16string& path, SYNC_RES result);
  bool SyncPendingPaths(PendingPathSet& paths);
  int32_t _DispatchCopyFileEvent(CMergeBase* item, int32_t& syncResult, int32_t& subError);
  int32_t _ExceptionCopyFileEventHandler(CMergeBase* item, int32_t& syncResult, int32_t& subError);
  int32_t _NormalCopyFileEventHandler(CMergeBase* item, int32_t& syncResult, int32_t& subError);
  bool _GetServerInfoByResourceKey(CMergeBase* item, std::u16string& serverPath, uint64_t& size, int64_t& localTime,
                                   uint32_t& error);
  // Where the server holds the resource of `key` now, as a path relative to
  // the sync folder (the property request); false when it does not answer
  // or holds no such resource.
  bool ServerPlaceOfKey(const std::u16string& key, stSERVER_FILE_ITEM& info, std::u16string& relative,
                        uint32_t& error);
  SYNC_RES SyncPathAndLog(const std::u16string& relativePath);
  void SyncMovedItemAsNew(CMergeBase* item);
  void ResyncMoveTarget(CMergeBase* item, uint32_t lastError);

  // ======== structural changes (SyncMgrStructure.cpp) ========
  SYNC_RES _DeleteShareFolderOrGroupFolder(CMergeBase* item, int attempts);
  void RefreshSharedFolderInfo();
  void _CheckSharedRootRename();
  void _CheckPublicRootRename();
  void _CheckGroupRootRename();
  void CleanUpMovedRootFolder(CMergeBase* item);
  void _MoveFolder(const std::u16string& previousRoot, const std::u16string& currentRoot, int sameDrive,
                   const SyncConfigSet& previous, const SyncConfigSet& current);
  // One level of the walk: the tops stay fixed, the folders go down.
  void _MoveFolder(const std::u16string& sourceTop, const std::u16string& sourceFolder,
                   const std::u16string& targetTop, const std::u16string& targetFolder, int sameDrive,
                   const SyncConfigSet& excluded, const SyncConfigSet& kept);
  bool _IsExcludedFromMove(const std::u16string& sourceTop, const std::u16string& subFolder,
                           const SyncConfigSet& excluded);
  bool _HasOnlyDesktopIni(const std::u16string& folder);
  bool _IsOnConfiguredPath(const std::u16string& targetFolder, const SyncConfigSet& kept,
                           const std::u16string& targetTop);
  bool _PostProcessMove(CMergeBase* item, FILE_SYNC state);
  bool _PostProcessMoveKeepRows(CMergeBase* item, const std::u16string& unused1, const std::u16string& unused2,
                                FILE_SYNC state);
  // The failure list's entries below a moved folder, listed again under
  // its new path (its rows moved there with their states).
  void _CarryFailureEntriesBelow(const std::u16string& oldRelative, const std::u16string& newRelative);
  void _DeleteDirLogWithEmptyParents(CMergeBase* item);
  static std::u16string BuildMoveTargetPath(const SYNC_MOVE_ADDITIONAL_INFO& record, const std::u16string& relativePath);

  // ======== loaders (SyncMgrLoaders.cpp) ========
  virtual int _LoadingLogFromDB(uint32_t& count, bool selective);
  int _LoadAllLogListFromDB(bool selective, int32_t& longPath, uint32_t& count);
  int _LoadUnsucceededListFromDB(std::set<std::u16string>& failed);
  bool _IsInUnsucceededList(const std::set<std::u16string>& failed, const std::u16string& relativePath);
  void _AddDirFromLog(CMergeDir* parent, const SYNC_LOG_INFO_EX& row, bool selective);
  void _AddFileFromLog(CMergeDir* parent, const SYNC_LOG_INFO_EX& row, bool selective);
  virtual int _LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                               int32_t listingMode, int32_t recursive, int32_t selectedOnly);
  // The form of a user-requested resync: the top-level flag after the others.
  int _LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                       int32_t listingMode, int32_t recursive, int32_t selectedOnly, int32_t topLevel);
  virtual int _LoadingServerSideUpdateFolderListV2();
  int _ApplyUpdateFolderList(UpdateFolderSet& updates);
  bool _TakeRootFromUpdateList(CMergeRootDir* root, UpdateFolderSet& updates);
  bool _GetRequestFolderList(const int64_t& baseTime, SyncConfigSet& sharedFolders, RequestFolderList& requests,
                             bool withoutShared);
  int _CheckSubItemUpdate(CMergeDir* folder, UpdateFolderSet& updates);
  void ReadFileListFlag();
  int _ReloadSubItem(CMergeDir* folder, int32_t source, int32_t recursive);
  int _ReloadSubItemByManualSync(CMergeDir* folder, int32_t source, int32_t recursive, int32_t passThrough);
  int ReloadUnsucceededItem(const std::u16string& relativePath, int32_t recursive);
  virtual int _ReloadServerSideUnsucceededList();
  int _RequestUpdateFolderFromServer(UpdateFolderSet& updates, uint32_t baseHigh, uint32_t baseLow,
                                     int64_t& newBaseTime, int32_t& anyEntry);
  void _UpdateServerFetchDataTimeOnDB();
  virtual void RefreshRootSpecialFolders();
  virtual void RefreshRootSpecialFolder(const std::u16string& name);

  // ======== the sync run (SyncMgrRun.cpp) ========
  static uint32_t _HVOSyncProc(CHVOSyncMgr* mgr);
  int _RunSync();
  int _SelectiveSync();
  void ReportMergePhase();
  void ReportMissingSyncFolders(const std::vector<std::u16string>& paths);
  // Changes may have gone unseen (a watcher overflow or gap, a push
  // reconnect, a login): after its current pass the monitoring loop builds
  // the tree again (selective, falling back to full) and determines and
  // merges it. Any thread.
  void RequestRebuild();
  // ======== requests the server never answered (SyncMgrUnanswered.cpp) ========
  // A server delete or a folder made on the server that failed only because
  // the server did not answer: the item's path is owed, to be decided again
  // once the server answers. Sync thread only.
  void OweToServer(CMergeBase* item);
  // An upload that lost the connection: the file has left the tree, and its
  // path is owed as the others are; once the server answers, the file is
  // decided again while it is still here. Sync thread only.
  void OweUploadToServer(CMergeBase* file);
  // A push notice's reload of a folder whose listing the server failed or
  // did not answer: owed, its job queued again once the server answers.
  // Sync thread only.
  void OweReloadToServer(const std::u16string& folderPath);
  // After a move carried out: the folder it went to owes a reload when the
  // source folder's push reload is owed.
  void OweReloadAlongWithMove(const std::u16string& oldRelative, const std::u16string& newFolder);
  // Owes `path` as `kind`; an owed item (a folder flag) covers an owed upload,
  // and either covers an owed push reload of the same path.
  void OwePath(const std::u16string& path, int32_t kind, const char16_t* line);
  // The paths owed at or below `from` take their place below `to`.
  void MoveOwedPaths(const std::u16string& from, const std::u16string& to);
  // The monitoring loop's wait: no limit while nothing is owed (or the
  // manager is paused), else until the next try is due.
  uint32_t UnansweredRetryWaitMs() const;
  // A try is due (one every 3 seconds at most) and the server answers.
  bool UnansweredRetryReady();
  // Each owed path read from both sides and its action carried out, as a
  // pending path is; a path the server again does not answer stays owed.
  void RetryUnansweredPaths();
  // Sends again the server moves and renames owed (see m_owedMoves).
  void CarryOwedMoves();
  // The owed moves written to the database, and read back for a start
  // (sync thread only).
  void KeepOwedMoves();
  void TakeBackOwedMoves();
  // Whether the folder at `relativePath`, or one above it, is owed to the
  // server: decided again once it answers (sync thread only).
  bool IsOwedToServer(const std::u16string& relativePath) const;
  // Whether `item` stands at a new place whose server move is owed (sync
  // thread only).
  bool OwesMoveOf(CMergeBase* item) const;
  // The item standing here at the new place of the last owed move of the
  // server key `key` (its own key or its rows'); null when no move of it is
  // owed (sync thread only).
  CMergeBase* OwedMovedItemOf(const std::u16string& key);
  // Whether `relativePath` is the new place of an owed move or lies below
  // it (sync thread only).
  bool IsAtOrBelowOwedMove(const std::u16string& relativePath) const;
  // Whether the server answers, asked at once and then once every 3
  // seconds until it does; false when the manager closes first (or has no
  // server connection). `wasAway` tells whether a first ask went unanswered.
  bool WaitUntilTheServerAnswers(bool* wasAway);
  // One pace of the tries (3 seconds); false when the manager closes first.
  bool WaitOnePaceOfTries();
  // Whether the last listing failed with a failure of the server's own (a
  // 5xx) while it may still answer the ask of its time.
  bool ListingFailedByTheServer();
  void ProcessFinishedUploads();
  // Whether `item` is still the tree's item at `path`: the waits for the
  // transfers book the uploads that ended meanwhile, and an upload that
  // lost its connection or found its file gone takes its item out of the
  // tree. Sync thread only.
  bool IsStillTheItemAt(const CMergeBase* item, const std::u16string& path);
  void _ProcessFinishedUpload(std::shared_ptr<RESPONSEINFO> response);
  void _OnTransfersIdle();
  void SendTransferInfo(CMergeBase* item);
  void PostTransferList(const std::vector<stTRANS_FILE_NOTICE>& entries);
  void PostTransferReset();
  void _SendMigrateStateMsg();
  // `byRead`: the failure is that of a server read of the item's path (see
  // BookFailurePath).
  void RecordFailure(CMergeBase* item, bool byRead = false);
  // Every entry the manager writes to the database's failure list goes
  // through here: `byRead` for the failure of a server read of the path (a
  // reload of it), which a later read of the same path that goes through
  // takes back (TakeBackReadFailure) unless the path was listed before it;
  // any other failure of the path keeps the entry until the list's own
  // sweep.
  void BookFailurePath(const std::u16string& relative, bool byRead = false);
  void TakeBackReadFailure(const std::u16string& relative);
  void _WaitForTransFileFinished();
  void BookFinishedDownload(std::shared_ptr<RESPONSEINFO> response);
  void BookFinishedUpload(std::shared_ptr<RESPONSEINFO> response);
  bool TakeBackUploadOfGoneFile(CMergeFile* file);
  void CarryOutUsersMoveOf(CMergeFile* file);
  // Whether another client's move or rename of a file, to be carried out
  // here, moved on the server a version other than the one this client
  // sent last and booked (a save that reached the server after the move,
  // at the old name).
  bool ServerMovedAnotherVersionOf(CMergeFile* file);
  void BookServerCopy(CMergeBase* item, const std::u16string& newResourceKey, int64_t size, int64_t time);
  void ClaimLockForUser(CMergeBase* item, int flag);

  // ======== placeholders, branch state, permissions (SyncMgrPlaceholders.cpp) ========
  void _InitHybridModule();
  void SetStateOfBranch(CMergeDir* folder, int32_t direction, int32_t state, std::u16string oldPrefix,
                        std::u16string newPrefix);
  void ApplyPermissionToBranch(CMergeDir* folder, int32_t permission);
  void ApplyPermissionToFiles(CMergeDir* folder, int32_t permission);
  void ApplyPermissionWithFolderInfo(CMergeDir* folder, int32_t permission);
  void SetReadOnlyByPermission(const std::u16string& localPath, int readOnly);
  void UnregisterMovedRoots(CMergeDir* folder);
  int DeletePathPermanently(const std::u16string& localPath);
  int DeleteLocalPaths(CMergeBase* item, const std::vector<std::u16string>& localPaths);

  // ======== members ========
  // The run flags the controller and every phase read.
  std::atomic<int32_t> m_bRerun{0};  // a resumed manager asks the sync thread to determine and merge again
  CDirWatcher m_dirWatcher;
  FileLocker m_fileLocker;
  std::shared_ptr<SpecialFolderControler> m_spSpecialFolderCtrl;
  std::shared_ptr<SpecialFolderExceptionChecker> m_spSpecialFolderChecker;
  CHVOSyncCtrl* m_pCtrl = nullptr;          // not owned
  CSyncLogInfo* m_pSyncLogInfo = nullptr;   // the controller's facade, not owned
  std::unique_ptr<CJobQueue> m_pJobQueue;
  std::unique_ptr<CMergeRootDir> m_pMergeRoot;
  std::atomic<CMergeBase*> m_pConflictItem{nullptr};  // the item whose conflict question is open
  std::shared_ptr<CSockMgr> m_spSockMgr;
  std::shared_ptr<FoldNotPermission> m_spFoldNotPermission;
  int64_t m_nSyncID = -1;
  std::atomic<int32_t> m_bInit{0};             // tree initialised: what a state report asks of the controller
  int32_t m_bFirstSync = 0;
  int32_t m_bWatcherStarted = 0;
  std::atomic<int32_t> m_bMonitoring{0};       // the first run has merged and waits for jobs
  std::atomic<int32_t> m_bFullSync{1};         // auto-sync: changes are carried out (0: only recorded)
  std::atomic<int32_t> m_bSuspended{0};
  std::atomic<int32_t> m_bFullBuildDone{0};    // a full tree build has run
  std::atomic<int32_t> m_bRerunDone{0};        // determine and merge ran again after a resume
  SyncStateWord m_nRunState{0};                // 0 idle, 1 started, 2 syncing, 5 SYNC_STATE_CLOSE
  std::atomic<int32_t> m_bTreeBuilt{0};
  int32_t m_nProgressStep = 1;
  int32_t m_nProgressCount = 0;
  std::atomic<int32_t> m_ePhase{SYNC_PHASE_NONE};
  CMergeJobDispatcher m_mergeDispatcher;
  // The last move DetectMoveByIdentity made of an upload: the moved item's
  // path and the uploaded item's (sync thread only).
  std::pair<std::u16string, std::u16string> m_identityMove;
  CQueuedWorker<std::u16string> m_pendingWorker;
  CQueuedWorker<std::pair<std::u16string, int32_t>> m_extraInfoWorker;
  char16_t m_szLocalRootPath[2048] = {};
  char16_t m_szServerRootPath[2048] = {};
  plat::KHandle m_hSyncThread;
  plat::ThreadId m_nSyncThreadId = 0;
  plat::KHandle m_hJobEvent;         // auto-reset
  plat::KHandle m_hUploadDoneEvent;  // auto-reset
  plat::KHandle m_hStopEvent;        // auto-reset
  plat::KHandle m_hRunEvent;         // manual reset, signalled while not suspended
  // The paths recorded while paused and the on-demand paths of a selective
  // build; read by the host's ready-count query, so kept under a lock.
  PendingPathSet m_onDemandPaths;
  std::mutex m_onDemandLock;
  std::atomic<int64_t> m_ftFullBuildServerTime{0};  // FILETIME
  std::atomic<int64_t> m_ftUpdateListTime{0};       // FILETIME
  CResponseQueue m_finishedUploads;
  std::vector<std::u16string> m_vecWatchFolders;
  CTransFileList m_transFileList;
  std::vector<std::u16string> m_vecFailedItems;     // move sources the move filter noted
  std::atomic<uint8_t> m_bDeleteQuestionOpen{0};
  // Ends the 100 ms poll of an open delete question at once on stop.
  std::mutex m_questionLock;
  std::condition_variable m_questionWake;
  // Conflict answers from the host's thread (path, answer), under
  // m_questionLock; the sync thread's question wait applies them.
  std::deque<std::pair<std::u16string, int32_t>> m_conflictAnswers;
  std::u16string m_strFileListLabel;
  std::vector<std::u16string> m_vecConvertedDeletes;
  uint8_t m_bDatabaseReset = 0;
  std::shared_ptr<PriorityJudger> m_spPriorityJudger;
  uint8_t m_bMonitorThrottle = 0;
  // Read by every thread that books a row; set and cleared by the determine.
  std::atomic<std::shared_ptr<AddSuccessSyncLogTransaction>> m_spDetermineTxn;
  // Set by the controller's cancel; the configuration-valid flag no step sets.
  std::atomic<int32_t> m_bCancel{0};
  std::atomic<int32_t> m_bConfigValid{0};
  uint8_t m_bAccountChanged = 0;
  int32_t m_nFirstSyncFileJobs = 0;
  int32_t m_nFirstSyncDirJobs = 0;
  int32_t m_nFirstSyncDoneFiles = 0;
  int32_t m_nMergeBatch = 1;
  int32_t m_nMergeBatchCount = 0;
  plat::SystemTime m_tmMergeEnd{};
  // Wake-ups of the monitoring loop's wait (an idle root has none).
  std::atomic<uint64_t> m_nMonitorWakeups{0};
  std::atomic<int32_t> m_bRebuildRequested{0};
  // The owed paths (path, folder flag; kOwedPushReload for a folder whose
  // push reload is owed, kOwedUpload for a file whose upload lost the
  // connection) and the tick of the last try to reach
  // the server for them; set when the loop's wait found the server
  // answering, so that the pass it starts retries them (sync thread only).
  static constexpr int32_t kOwedPushReload = 2;
  static constexpr int32_t kOwedUpload = 3;
  PendingPathSet m_unansweredPaths;
  // Server moves and renames the server did not answer, in the order they
  // were made: the item already stands at its new place here (its rows and
  // its server key kept), and the requests still to send are sent again
  // once the server answers (sync thread only). Until then its rows carry
  // the failed mark and its new path is in the failure list. The list is
  // kept in the database as well: a start before the server answers takes
  // it back before its build, which then knows the item at its new place by
  // its rows as a rebuild while the move is owed does, and the move is sent
  // once the server answers. Forgotten, the item went up as new at its new
  // place and the server's copy came back down at the old one, a name the
  // user had moved away. When the list could not be taken back, the start
  // weighs the item from the disk and the server alone (taken for in sync,
  // the item the server lacked at its new place was taken for deleted there
  // and went to the recycle bin, with all the user wrote in it meanwhile).
  // A request of kind kOwedRemoval is the removal of the item the move
  // replaces at its new place (its server path in from, its key in to, its
  // folder's key in folderKey), sent before the move.
  static constexpr int32_t kOwedRemoval = 100;
  struct OwedMoveRequest {
    std::u16string from, to;
    int32_t kind = 0;
    std::u16string folderKey, name;
    // Without a key: the folder (not made on the server yet) whose key it
    // takes when sent.
    std::u16string folderPath;
  };
  struct OwedMove {
    std::u16string newRelative, oldRelative, itemKey;
    bool isDir = false;
    bool configFollows = true;
    std::vector<OwedMoveRequest> requests;
  };
  std::vector<OwedMove> m_owedMoves;
  // The failure-list entries (lower-cased) that a failed server read wrote
  // where the list had none, and nothing else has written since; under
  // m_readFailureLock, which is held across the database calls so that a
  // booking and a take-back of one path do not cross. Empty at a start: an
  // entry of a read that failed before stays for the build's own reload of
  // the list and its sweep.
  std::set<std::u16string> m_readFailures;
  std::mutex m_readFailureLock;
  uint32_t m_nUnansweredTry = 0;
  uint8_t m_bUnansweredReady = 0;
  // The log flow of the running monitoring pass (empty between passes).
  std::mutex m_monitorFlowLock;
  std::u16string m_strMonitorFlow;

 private:
  // The sync thread's life: running, ended, or left to itself by Release.
  enum ThreadLife : int32_t { kThreadNone = 0, kThreadRunning = 1, kThreadEnded = 2, kThreadDetached = 3 };
  std::atomic<int32_t> m_threadLife{kThreadNone};
  std::atomic<bool> m_stopDone{false};
  // Waits for the sync thread: 10,000 ms, then (with the connections
  // closed) once more; true when it ended.
  bool WaitSyncThreadEnd();
  void CloseHandles();
  friend struct SyncMgrThreadEntry;
};
