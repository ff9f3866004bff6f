#pragma once
// The sync control interface as the push session meets it: the change intake
// of the active sync manager, the notice record posted to the sync program,
// and the lookups that turn a resource key or an owner id from a notice into
// local paths and names.
//
// The change intake and the notices run on the process-wide instance (its
// active sync manager, the host's main thread), the lookups on the server
// and the process-wide sync database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <set>

#include "AgentRecords.h"  // the pipe records of the item queries
#include "HVOSyncCtrl.h"
#include "HVOSyncMgrLock.h"
#include "JobQueue.h"        // EventChangeInfo
#include "MqttSession.h"     // CSingleton
#include "ServerItems.h"
#include "SyncLogRecords.h"   // OLBRIX_FOLDERTYPE
#include "SyncCtrlExport.h"
#include "SyncEngineRecords.h"  // PIPE_SYNC_NOTI_INFO
#include "SyncRootRegistry.h"

// The lock-information request body: count, entry bytes (count x 2048),
// then the 2048-byte path entries.
using PIPE_REQ_ADDON_LOCK_INFO = PIPE_LOCK_QUERY;
using PIPE_FILE_ADVANCE_INFO = PIPE_FILE_ADVANCE_PART;
inline constexpr uint32_t kLockInfoEntryBytes = 2048;

// How a folder went away or changed on the server; -1 none.
enum DELETE_FOLDER_TYPE : int32_t {
  DELETE_FOLDER_NONE = -1,
  DELETE_FOLDER_SHARED_REMOVED = 10,
  DELETE_FOLDER_PUBLIC_UPDATE = 12,
  DELETE_FOLDER_GROUP_UPDATE = 13,
  DELETE_FOLDER_RENAMED = 14,
};

// A resource's properties as the property request fills them (root kind,
// path, owner id, share number and resource number are what the push session
// reads).
using ComponentInfo = stSERVER_FILE_ITEM;

// The thread message and code with which a notice record reaches the sync
// program's main thread.
inline constexpr uint32_t kSyncNotiThreadMessage = 0x8000 + 500;
inline constexpr uintptr_t kSyncNotiCode = 27;
// The copy-data code of a failed push connect, sent to the main program.
inline constexpr uintptr_t kCopyDataMqttConnectFailed = 50;

// One group or company root as the root lists give it.
struct OwnerRootEntry {
  std::u16string name;      // display name
  std::u16string ownerKey;  // the owner id as the server lists it
};

// The exported control object of the sync engine: one process-wide
// instance (CSingleton<CHVOSyncDLLInterface>::Instance()) that owns, in this
// order, the manager lock, the sync-root registry (published process-wide)
// and the controller, and is destroyed in reverse. Calls that use the active
// sync manager hold the manager lock as readers, calls that create, replace
// or remove it as writers; a call that does not get the lock in time does
// nothing and returns its failure value.
class QBX_SYNCCTRL_API CHVOSyncDLLInterface {
 public:
  CHVOSyncDLLInterface();
  virtual ~CHVOSyncDLLInterface();
  CHVOSyncDLLInterface(const CHVOSyncDLLInterface&) = delete;
  CHVOSyncDLLInterface& operator=(const CHVOSyncDLLInterface&) = delete;

  // ---- Life cycle (no lock) ----
  int InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback);
  void FinalizeSyncCtrl();
  void SetLoginInfo(stSYNC_LOGIN_INFO* login);
  void SetProcessMainThreadID(uint32_t threadId);
  CSyncLogInfo* GetLogInfo();

  // ---- The active manager replaced (writer lock; 0 without it) ----
  int SetAutoSyncList(stSYNC_SETTING* settings, int count);
  int DelAutoSync(int deleteConfig);
  void HVOSetSyncOff(int unused);
  // Always passes the flag to the push session; suspends the active manager
  // under the writer lock when restricted.
  void SyncAccessRestrictStatus(bool restricted);

  // ---- The active manager used (reader lock; the failure value without it) ----
  void HVOOperCurrentSync();
  int GetReadyCount(int64_t index);
  // 0 nothing pending, 1 the manager still builds its tree, 2 jobs or
  // transfers pending under the folder (their paths in `paths`).
  int32_t IsSyncFolderHasUploading(const std::u16string& folder, std::vector<std::u16string>& paths);
  std::u16string FindFolderPathLocalPath(std::u16string& serverPath, int folderType);
  // The reader lock taken and released at once, then the controller's call.
  void DeleteSyncFolderLink();

  // ---- Forwarded to the controller (CancelSync .. IsSyncConfigValid and
  // EventConfSolution hold the reader lock: they use the active manager;
  // without it they answer as without a manager) ----
  void CancelSync(int64_t index);
  void SuspendSync(int64_t index);
  void ResumeSync(int64_t index);
  int HVOGetCurrentSyncState(int64_t& syncId);
  int IsInSynchronization();
  int IsSyncBuildFinish();
  int IsSyncConfigValid();
  int64_t HVOGetFileSize(const std::u16string& serverPath);
  int HVOGetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>* folders);
  void EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll);
  void SetDelDlgState(int state);
  bool IsUnLinkAnotherUserHybridFolder();
  void HVOGetSyncSetting(int& kind, std::u16string* path, bool* allFolders, std::set<_SYNCCONFIG_INFO>* entries);
  void HVOGetSyncSetting(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size);
  void HVOReadSyncSettingOnce();
  bool IsNeedDataMigrate();
  bool IsNeedSharedFolderMigrate();
  int IsSelectConfigListCount();
  int IsSelectedLocalConfig();
  void DataMigrate();
  void SharedFolderMigrate();
  void StopDataMigrate();
  void CheckMigrateFailedItem();
  bool HasMigrateFailedItem();
  // Disconnects the engine's push session.
  void QuitMqtt();
  // Posts (message, wParam, 0) to the receiver window when it exists.
  void SendCopyDataMsg(int message, int wParam);

  // ---- Item queries of the placeholder layer and the other processes
  // (SyncCtrlQueries.cpp). Each holds the manager reader lock (100 ms; 0
  // without it) and the active tree's lock shared for its whole run; no
  // active manager or no node of the path answers 0. ----
  int HDIsMailware(const std::u16string& path);
  int HDHasFileLink(const std::u16string& path);
  // 1 malware, 2 blocked extension, else 0 (folders 0).
  uint32_t HDIsFileLimitDownload(const std::u16string& path);
  uint32_t HDGetFileRestrictedAttribute(std::u16string path, bool asked);
  // The blocked-extension test alone (no lock).
  int HDIsFileLimited(const std::u16string& name);
  // The root path is copied even when the answer is 0 (not monitoring yet).
  int HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info);
  // The pipe form of the attribute query: the record's result field.
  int HDGetHvoFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info);
  // The lock and unlock verdict of a list of items. The request's entry
  // bytes must lie inside its body (the agent server checks that).
  void HDCheckLockInfo(const PIPE_REQ_ADDON_LOCK_INFO* request, PIPE_RES_LOCK_INFO* answer);
  int HDIsFileReadonly(const std::u16string& path);
  int HDIsLimitPublicMove(const std::u16string& src, const std::u16string& dst);
  int HDIsLimitRenameOrMove(std::u16string src, std::u16string dst, bool unused);

  // ---- The manager lock ----
  CHVOSyncMgrAutoLocker LockReader();
  CHVOSyncMgrAutoLocker LockWriter();

  CHVOSyncCtrl& Controller() { return m_ctrl; }
  CSyncRootRegistry& Registry() { return m_registry; }
  CHVOSyncMgrLock& ManagerLock() { return m_lock; }

  // A user's resync request for one path: true when a job was handed to the
  // active manager.
  static bool ProcessManualResync(const std::u16string& path);

  // Hands one resolved change to the active sync manager: false at once for
  // an empty path, and when there is no active manager (or its lock is not
  // had in time) or no configured folder of the root type.
  static bool ProcessMqttFileChangeNotify(EventChangeInfo change, const std::u16string& path,
                                          const std::u16string& secondPath, const std::u16string& resourceKey,
                                          bool isFolder, OLBRIX_FOLDERTYPE type, DELETE_FOLDER_TYPE removal);
  // Posts a copy of the record to the host's main thread (dropped without one).
  static void PostSyncNotiToProcess(const PIPE_SYNC_NOTI_INFO& info);

  // The stored path (below the sync folder, "\" + root folder + ...) of the
  // sync database's record whose resource key is exactly this key.
  static bool GetSyncPathFromDBByResourcekey(const std::u16string& resourceKey, std::u16string& path,
                                             bool& isFolder);
  // The property request; false at once for an empty key.
  static bool GetCompInfoByResourceKey(const std::u16string& resourceKey, ComponentInfo& info,
                                       const std::u16string& extra, uint32_t* error);
  // The shared-with-me roots; true when the request succeeded.
  static bool GetSharedInfo(std::vector<SharingOwnerFolderInfo>& folders);
  // The group (or company) root whose owner key is exactly `ownerKey`: kind 3
  // and text = its cleaned display name + the owner key when that name
  // differs from `knownName` (case ignored), kind 10 when it does not; kind 2
  // (text unchanged) when no root has the key; kind 10 when the list request
  // failed.
  static void GetGroupInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                    EventChangeInfo& kind, std::u16string& text);
  static void GetShareInfoByOwnerId(const std::u16string& ownerKey, const std::u16string& knownName,
                                    EventChangeInfo& kind, std::u16string& text);

 private:
  // The in-process form of the attribute query: 1 with the record untouched
  // without an active monitoring manager or a node; 0 without the lock.
  int HVOGetFileAdvancedAttributes(const std::u16string& path, FileAdvancedInfoWithParent& info);

  CHVOSyncMgrLock m_lock;
  CSyncRootRegistry m_registry;
  CHVOSyncCtrl m_ctrl;
};

// The one instance lives in the engine library: a host that includes this
// header calls the library's, never a copy of its own.
template <>
QBX_SYNCCTRL_API CHVOSyncDLLInterface& CSingleton<CHVOSyncDLLInterface>::GetInstance();
