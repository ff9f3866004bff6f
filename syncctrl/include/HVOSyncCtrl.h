#pragma once
// CHVOSyncCtrl: the sync engine's control object, one per process, inside
// the exported interface (CHVOSyncDLLInterface). It holds what lives once per
// signed-in user and outlives the per-root sync manager: the login copy, the
// sync database facade, the message receiver through which engine threads
// reach the host's callback, a socket manager for one-off server queries,
// the data migration with its threads, and the one active sync manager.
//
// The controller has no lock of its own: the interface's manager lock
// serialises the replacement of the active manager against its users.
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DataMigrate.h"
#include "ServerItems.h"
#include "SyncConfigManager.h"
#include "SyncCtrlExport.h"
#include "SyncCtrlRecords.h"
#include "SyncLogInfo.h"
#include "SyncNoticeRecords.h"
#include "plat/window.h"

class CHVOSyncMgr;
class CMsgReceiver;
class CSockMgr;
struct PIPE_BODY_SYNC_SETTING;

// The database file of a user, below the user's data folder.
inline constexpr char16_t kSyncDatabaseFile[] = u"\\PLVSyncLog_new.db";
// A data migration's result is posted no sooner than this after its start.
inline constexpr uint32_t kDataMigrateMinMs = 11000;

class QBX_SYNCCTRL_API CHVOSyncCtrl {
 public:
  CHVOSyncCtrl();
  // Finalizes, joins the migration threads left, and frees the rest.
  ~CHVOSyncCtrl();
  CHVOSyncCtrl(const CHVOSyncCtrl&) = delete;
  CHVOSyncCtrl& operator=(const CHVOSyncCtrl&) = delete;

  // ---- Life cycle and settings ----
  // 1 when the controller is ready (database open, receiver window on the
  // calling thread, push session connected), else 0.
  int InitSyncCtrl(const stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback);
  void SetLoginInfo(const stSYNC_LOGIN_INFO* login);
  // 1 when not initialized, else 0; the outcome is in setting->result.
  int SetAutoSyncList(stSYNC_SETTING* setting, int count);
  void DelAutoSync(int deleteConfig);
  void FinalizeSyncCtrl();
  void SetProcessMainThreadID(uint32_t threadId) { m_nMainThreadId.store(threadId); }
  uint32_t GetProcessMainThreadID() const { return m_nMainThreadId.load(); }
  // The host's answer to a delete question: -1 none yet, 1 confirmed, 2 declined.
  void SetDelDlgState(int state) { m_nDelDlgState.store(state); }
  // The answer, reset to -1 by the read.
  int GetDelDlgState() { return m_nDelDlgState.exchange(-1); }
  bool IsInitialized() const { return m_bInitialized.load() != 0; }

  // ---- Control of the active manager (nothing, or 0, without one) ----
  void SuspendSync(int64_t index);
  void ResumeSync(int64_t index);
  void CancelSync(int64_t index);
  void HVOOperCurrentSync();
  void SuspendSyncWhenIpRestrict();
  void EventConfSolution(const stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll);
  void DeleteSyncFolderLink();
  // The answer remembered with apply-to-all for conflicts of a form
  // (kConflictFormBackup or plain); 0 when none.
  ConflictSolution GetRememberedSolution(int32_t form) const;

  // ---- Queries ----
  CHVOSyncMgr* GetActiveSyncMgr() const { return m_pActiveMgr.load(); }
  // Tests that build a manager of their own make it the active one (and
  // take it back before the controller goes): the previous one is returned.
  CHVOSyncMgr* ExchangeActiveSyncMgrForTesting(CHVOSyncMgr* mgr) { return m_pActiveMgr.exchange(mgr); }
  CHVOSyncCallback* GetSyncCallBack() const { return m_pCallback.load(); }
  CSyncLogInfo* GetLogInfo() { return &m_logInfo; }
  plat::win::Hwnd GetReceiverHwnd() const { return m_hReceiver.load(); }
  stSYNC_LOGIN_INFO* GetLoginInfo() { return &m_login; }
  const char16_t* GetUserEmail() const { return m_login.email; }
  const char16_t* GetUserId() const { return m_login.userId; }
  int32_t GetUserIdx() const { return m_login.userIdx; }
  void GetDriveUserName(std::u16string& name) const;
  int GetLastXMLResultCode();
  int GetReadyCount(int64_t index);
  int IsSyncProgress();
  int IsSyncBuildFinish();
  int IsSyncConfigValid();
  int HVOGetCurrentSyncState(int64_t& syncId);
  int HVOIsInSynchronizationState();
  bool IsItemSyncFailed(const std::u16string& path);
  int CheckTheExtension(const std::u16string& name) const;
  int64_t HVOGetFileSize(const std::u16string& serverPath);
  int HVOGetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>* folders);
  void HVOGetSyncSetting(int& kind, std::u16string* path, bool* allFolders, std::set<_SYNCCONFIG_INFO>* entries);
  void HVOGetSyncSetting(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size);
  void HVOReadSyncSettingOnce();
  // The controller's own socket manager (null before the first SetLoginInfo).
  CSockMgr* GetSockMgr() const { return m_pSockMgr.get(); }

  // ---- Progress and notices to the host ----
  void CheckSyncProgress();
  void SendSyncProgress(uint16_t value);
  void SendCallbackMsg(int code, std::any payload);
  void SendMigrateProgess(MIGRATE_PROGRESS* progress);
  void SendSharedFolderMigrateProgess(MIGRATE_PROGRESS* progress);
  void SendMigrateFailedItem(MIGRATE_FAILED_ITEM* item);
  void SendMsgWithMigrateResult(MigrateResult result);
  void SendMsgWithSharedFolderMigrateResult(MigrateResult result);

  // ---- Data migration ----
  bool IsNeedDataMigrate();
  bool IsNeedSharedFolderMigrate();
  int IsSelectConfigListCount();
  int IsSelectLocalConfig();
  void DataMigrate();
  void SharedFolderMigrate();
  void CheckMigrateFailedItem();
  // Stops the running migrations and ends the result pad at once; does not
  // wait (FinalizeSyncCtrl joins).
  void StopDataMigrate();
  bool HasMigrateFailedItem();
  static unsigned DataMigrateProc(CHVOSyncCtrl* self);
  static unsigned SharedFolderMigrateProc(CHVOSyncCtrl* self);
  static unsigned CheckMigrateFailedItemProc(CHVOSyncCtrl* self);
  // The migration object in use (the embedded one unless a test set another).
  ZMTDataMigrate& Migration() { return *m_pMigrate; }

  // ---- Account data reset and clean-up ----
  void DelPersonalAndShared();
  int DelPersonAndSharedLocalFiles(std::list<stSYNC_SHARED_INFO> files, std::list<stSYNC_SHARED_INFO> folders);
  int PersonAndSharedDB();
  // True when the tables were reset.
  bool ResetAllDBData();
  void ClearUselessUploadUrl();
  void ReClearFailedItemIcon(const char16_t* root);
  std::set<std::u16string, std::less<>> ServerFolderRemoved(const std::set<std::u16string, std::less<>>& a,
                                                            const std::set<std::u16string, std::less<>>& b);
  void UnLinkAnotherUserHybridFolder();
  bool IsUnLinkAnotherUserHybridFolder() const { return m_bUnlinking.load(); }
  void HVOSetSyncOff(int unused);

  // ---- Managers that outlived their stop ----
  // A manager whose thread did not end in its stop owns itself from then on;
  // it tells the controller when it is made so and when it ends. The
  // database stays open until the last such manager has ended.
  void OnManagerDetached();
  void OnDetachedManagerEnded();
  int DetachedManagerCount() const { return m_nDetachedManagers.load(); }

 private:
  friend class CHVOSyncCtrlTestAccess;

  // Detaches the active manager and destroys it (its destructor stops it).
  void DestroyActiveManager();
  // Posts to the receiver window; false when there is none or the post failed.
  bool PostToReceiver(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  void StartMigrationThread(std::thread& slot, unsigned (*proc)(CHVOSyncCtrl*), const char16_t* failText);
  void JoinMigrationThreads();
  // Closes the database when it is open and no detached manager uses it.
  void CloseDatabaseIfUnused();

  // Members in the order the controller keeps them.
  std::atomic<int32_t> m_nConflictSolution{CONFLICT_SOLUTION_NONE};        // plain form
  std::atomic<int32_t> m_nFirstSyncConflictSolution{CONFLICT_SOLUTION_NONE};  // backup form
  int32_t m_nReserved = 0;
  std::atomic<CHVOSyncMgr*> m_pActiveMgr{nullptr};  // owned
  std::atomic<CHVOSyncCallback*> m_pCallback{nullptr};
  std::unique_ptr<CMsgReceiver> m_pReceiver;
  std::atomic<plat::win::Hwnd> m_hReceiver{0};
  std::atomic<int32_t> m_bInitialized{0};
  std::atomic<int32_t> m_bDatabaseOpen{0};
  std::atomic<uint16_t> m_nLastProgress{kSyncProgressIdle};
  stSYNC_LOGIN_INFO m_login{};
  CSyncLogInfo m_logInfo;
  std::unique_ptr<CSockMgr> m_pSockMgr;
  std::atomic<uint32_t> m_nMainThreadId{0};
  std::atomic<int32_t> m_nDelDlgState{-1};
  ZMTDataMigrate m_migrate;
  ZMTDataMigrate* m_pMigrate = &m_migrate;
  std::thread m_dataMigrateThread;
  std::thread m_checkFailedItemThread;
  std::thread m_sharedMigrateThread;
  bool m_bDataMigrateStarted = false;
  bool m_bCheckFailedItemStarted = false;
  bool m_bSharedMigrateStarted = false;
  std::atomic<bool> m_bUnlinking{false};

  // Ends a migration thread's result pad (StopDataMigrate).
  std::mutex m_padLock;
  std::condition_variable m_padEnd;
  bool m_bPadStop = false;

  std::atomic<int> m_nDetachedManagers{0};
  std::atomic<bool> m_bCloseWhenDetachedEnd{false};
};
